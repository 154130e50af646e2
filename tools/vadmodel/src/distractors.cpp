// Generated non-speech sounds for the speech-activity training and held-out
// recordings. Training frequencies lie on an equal-tempered semitone grid
// (the varied training forms detune them by at most 15 cents, or swing them
// in a vibrato), held-out ones a quarter tone off it; the other held-out
// parameters (chord shapes, click and beep rates, intervals, timbres, noise
// colours) lie in gaps training never draws from, so the held-out figures
// measure how the network generalises between what it saw. Two thirds of the
// tonal training sounds take varied forms (random timbres, shapes, rates),
// so that the network learns the class rather than a grid.
#include "distractors.h"

#include <algorithm>
#include <cmath>

namespace vadmodel {

namespace {

constexpr double kRate = 16000.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kTop = 7600.0;   // harmonics stop below the 8 kHz band edge

// Semitone k above 110 Hz; the held-out grid sits a quarter tone higher.
double grid_freq(double k, bool held_out)
{
    return 110.0 * std::pow(2.0, (k + (held_out ? 0.5 : 0.0)) / 12.0);
}

// A random grid frequency between lo and hi Hz.
double grid_between(Rng& rng, double lo, double hi, bool held_out)
{
    const int k0 = static_cast<int>(std::ceil(12.0 * std::log2(lo / 110.0)));
    const int k1 = static_cast<int>(std::floor(12.0 * std::log2(hi / 110.0)));
    return grid_freq(k0 + static_cast<int>(rng.below(static_cast<uint64_t>(std::max(1, k1 - k0 + 1)))), held_out);
}

double gauss(Rng& rng)
{
    const double u1 = std::max(rng.uniform(), 1e-300), u2 = rng.uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

// Raised-cosine fades of `fade` samples at both ends of x[from, to).
void fade_edges(std::vector<float>& x, size_t from, size_t to, size_t fade)
{
    const size_t len = to - from;
    fade = std::min(fade, len / 2);
    for (size_t i = 0; i < fade; ++i) {
        const float g = static_cast<float>(0.5 - 0.5 * std::cos(kPi * (static_cast<double>(i) + 0.5) / fade));
        x[from + i] *= g;
        x[to - 1 - i] *= g;
    }
}

// Harmonic amplitudes of the timbres: organ-like 1/n, piano-like 1/n^1.5,
// odd harmonics only, reed-like (odd strong, even weak), bright 1/sqrt(n),
// and (held out) a brass-like rise to the third.
enum class Timbre { kOrgan, kPiano, kOdd, kReed, kBright, kBrass };

double harmonic_amp(Timbre t, int h)
{
    switch (t) {
    case Timbre::kOrgan: return 1.0 / h;
    case Timbre::kPiano: return std::pow(static_cast<double>(h), -1.5);
    case Timbre::kOdd: return h % 2 == 1 ? 1.0 / h : 0.0;
    case Timbre::kReed: return (h % 2 == 1 ? 1.0 : 0.3) / h;
    case Timbre::kBright: return 1.0 / std::sqrt(static_cast<double>(h));
    case Timbre::kBrass: return h <= 3 ? h / 3.0 : 3.0 / (h * h) * 3.0;
    }
    return 0.0;
}

Timbre train_timbre(Rng& rng)
{
    static const Timbre t[5] = {Timbre::kOrgan, Timbre::kPiano, Timbre::kOdd, Timbre::kReed, Timbre::kBright};
    return t[rng.below(5)];
}

// Adds a harmonic note of f0 at x[from, to): piano-like notes decay.
void add_note(std::vector<float>& x, size_t from, size_t to, double f0, Timbre t, Rng& rng)
{
    std::vector<double> amp, phase;
    for (int h = 1; h * f0 < kTop && h <= 40; ++h) {
        amp.push_back(harmonic_amp(t, h));
        phase.push_back(rng.uniform(0.0, 2.0 * kPi));
    }
    const double decay = t == Timbre::kPiano ? rng.uniform(2.0, 6.0) : 0.0;   // per second
    for (size_t i = from; i < to; ++i) {
        const double s = static_cast<double>(i - from) / kRate;
        double v = 0.0;
        for (size_t h = 0; h < amp.size(); ++h) v += amp[h] * std::sin(2.0 * kPi * f0 * (h + 1) * s + phase[h]);
        x[i] += static_cast<float>(v * std::exp(-decay * s));
    }
}

// Noise of a colour: the spectral slope in dB per octave (0 white, -3 pink,
// -6 brown, +3 blue, +6 violet), or band-passed white noise.
enum class Colour { kWhite, kPink, kBrown, kBlue, kViolet, kBand };

std::vector<float> coloured_noise(Colour c, double centre, Rng& rng, size_t n)
{
    std::vector<float> x(n);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;   // pink filter state
    double brown = 0, prev = 0, prev_pink = 0;
    // Band-pass (two-pole resonator) for the band colour.
    const double fc = centre, bw = rng.uniform(0.3, 1.0) * centre;
    const double r = std::exp(-kPi * bw / kRate), th = 2.0 * kPi * fc / kRate;
    double y1 = 0, y2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w = gauss(rng);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        const double pink = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
        double v = w;
        switch (c) {
        case Colour::kWhite: v = w; break;
        case Colour::kPink: v = pink; break;
        case Colour::kBrown: brown = 0.998 * brown + w; v = brown; break;
        case Colour::kBlue: v = pink - prev_pink; break;
        case Colour::kViolet: v = w - prev; break;
        case Colour::kBand: {
            const double y = w + 2.0 * r * std::cos(th) * y1 - r * r * y2;
            y2 = y1;
            y1 = y;
            v = y;
            break;
        }
        }
        prev = w;
        prev_pink = pink;
        x[i] = static_cast<float>(v);
    }
    return x;
}

// A decaying click at x[at]: an impulse with a short ringing tail of noise,
// or (keys) a burst of 10 to 30 ms.
void add_click(std::vector<float>& x, size_t at, bool key, Rng& rng)
{
    const double sign = rng.uniform() < 0.5 ? -1.0 : 1.0;
    const double tau = key ? rng.uniform(0.004, 0.012) : rng.uniform(0.0005, 0.003);   // seconds
    const size_t len = std::min(x.size() - at, static_cast<size_t>((key ? 0.03 : 0.012) * kRate));
    if (!key && at < x.size()) x[at] += static_cast<float>(sign * 4.0);
    for (size_t i = key ? 0 : 1; i < len; ++i) {
        x[at + i] += static_cast<float>(gauss(rng) * std::exp(-static_cast<double>(i) / kRate / tau));
    }
}

// A training timbre drawn at random: harmonic amplitudes falling as h^-p
// (p from 0.3 to 2.2), the even ones scaled by 0.05 to 1, each varied by
// about +-3 dB and one harmonic among the 2nd to the 8th raised by up to
// 10 dB (a resonance); at times a decay or a vibrato.
struct Voice {
    std::vector<double> amp;   // by harmonic, 1 first
    double decay = 0.0;        // per second (0: sustained)
    double vib_rate = 0.0, vib_depth = 0.0;   // Hz, share of the frequency
};

Voice random_voice(Rng& rng)
{
    Voice v;
    const double p = rng.uniform(0.3, 2.2), even = rng.uniform() < 0.3 ? rng.uniform(0.05, 0.4) : rng.uniform(0.4, 1.0);
    const int peak = 2 + static_cast<int>(rng.below(7));
    const double peak_gain = rng.uniform() < 0.5 ? std::pow(10.0, rng.uniform(0.0, 10.0) / 20.0) : 1.0;
    const int count = 1 + static_cast<int>(rng.below(40));
    for (int h = 1; h <= count; ++h) {
        double a = std::pow(static_cast<double>(h), -p) * (h % 2 == 0 ? even : 1.0);
        a *= std::pow(10.0, rng.uniform(-3.0, 3.0) / 20.0);
        if (h == peak) a *= peak_gain;
        v.amp.push_back(a);
    }
    if (rng.uniform() < 0.3) v.decay = rng.uniform(1.0, 8.0);
    if (rng.uniform() < 0.4) {
        v.vib_rate = rng.uniform(3.0, 8.0);
        v.vib_depth = rng.uniform(0.002, 0.02);
    }
    return v;
}

// Adds a note of f0 in `voice` at x[from, to), harmonics below kTop.
void add_voice_note(std::vector<float>& x, size_t from, size_t to, double f0, const Voice& voice, Rng& rng)
{
    std::vector<double> amp, phase;
    for (size_t h = 1; h <= voice.amp.size() && h * f0 * (1.0 + voice.vib_depth) < kTop; ++h) {
        amp.push_back(voice.amp[h - 1]);
        phase.push_back(rng.uniform(0.0, 2.0 * kPi));
    }
    const double vib_phase = rng.uniform(0.0, 2.0 * kPi);
    double base = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double s = static_cast<double>(i - from) / kRate;
        const double f = f0 * (1.0 + voice.vib_depth * std::sin(2.0 * kPi * voice.vib_rate * s + vib_phase));
        base += 2.0 * kPi * f / kRate;
        double v = 0.0;
        for (size_t h = 0; h < amp.size(); ++h) v += amp[h] * std::sin(static_cast<double>(h + 1) * base + phase[h]);
        x[i] += static_cast<float>(v * std::exp(-voice.decay * s));
    }
}

// A frequency of the semitone grid between lo and hi Hz, detuned by up to
// `cents` either way.
double detuned_between(Rng& rng, double lo, double hi, double cents)
{
    return grid_between(rng, lo, hi, false) * std::pow(2.0, rng.uniform(-cents, cents) / 1200.0);
}

// The held-out chord shapes (suspended fourth, diminished seventh, stacked
// fourths) and tune scale (minor pentatonic), in semitones above the lowest
// note: the varied training forms never draw them.
const std::vector<int> kHeldChords[3] = {{0, 5, 7}, {0, 3, 6, 9}, {0, 5, 10}};
const std::vector<int> kHeldScale = {0, 3, 5, 7, 10};

bool is_held_out_shape(const std::vector<int>& notes)
{
    return std::find(std::begin(kHeldChords), std::end(kHeldChords), notes) != std::end(kHeldChords) ||
           notes == kHeldScale;
}

// A random set of `count` notes: 0 and distinct others from 1 to `span`
// semitones, sorted, never a held-out shape.
std::vector<int> random_shape(Rng& rng, int count, int span)
{
    for (;;) {
        std::vector<int> notes = {0};
        while (static_cast<int>(notes.size()) < count) {
            const int k = 1 + static_cast<int>(rng.below(static_cast<uint64_t>(span)));
            if (std::find(notes.begin(), notes.end(), k) == notes.end()) notes.push_back(k);
        }
        std::sort(notes.begin(), notes.end());
        if (!is_held_out_shape(notes)) return notes;
    }
}

// The varied training forms of the tonal kinds: random timbres, vibrato,
// detuning, random chord and scale shapes, rates and lengths drawn around
// (never inside) the held-out ranges. false: the kind has none (the fixed
// forms serve).
bool varied_form(DistractorKind kind, Rng& rng, std::vector<float>& x, std::vector<uint8_t>& on)
{
    const size_t n = x.size();
    const size_t fade = static_cast<size_t>(0.005 * kRate);
    switch (kind) {
    case DistractorKind::kTone: {
        // A sine on the grid, with a vibrato at times (its mean frequency
        // stays on the grid).
        Voice v;
        v.amp = {1.0};
        if (rng.uniform() < 0.5) {
            v.vib_rate = rng.uniform(3.0, 8.0);
            v.vib_depth = rng.uniform(0.002, 0.02);
        }
        add_voice_note(x, 0, n, grid_between(rng, 150.0, 4000.0, false), v, rng);
        return true;
    }
    case DistractorKind::kSweep: {
        // A siren swinging 0.2 to 1.1 or 2.3 to 6 times a second, a sine or
        // with harmonics.
        Voice v = random_voice(rng);
        if (rng.uniform() < 0.5) v.amp.resize(1);
        const double fc = detuned_between(rng, 300.0, 2500.0, 15.0), depth = rng.uniform(0.05, 0.45);
        const double rate = rng.uniform() < 0.5 ? rng.uniform(0.2, 1.1) : rng.uniform(2.3, 6.0);
        const bool square = rng.uniform() < 0.3;   // two pitches in turn
        std::vector<double> ph;
        for (size_t h = 0; h < v.amp.size(); ++h) ph.push_back(rng.uniform(0.0, 2.0 * kPi));
        double base = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double m = std::sin(2.0 * kPi * rate * static_cast<double>(i) / kRate);
            const double f = fc * (1.0 + depth * (square ? (m >= 0.0 ? 1.0 : -1.0) : m));
            base += 2.0 * kPi * f / kRate;
            double s = 0.0;
            for (size_t h = 0; h < v.amp.size() && (h + 1) * f < kTop; ++h) {
                s += v.amp[h] * std::sin(static_cast<double>(h + 1) * base + ph[h]);
            }
            x[i] = static_cast<float>(s);
        }
        return true;
    }
    case DistractorKind::kTwoTone: {
        // Two (now and then three) tones, intervals of 1 to 12 or 17 to 28
        // semitones (detuned a little), levels and timbres apart.
        const int tones = rng.uniform() < 0.75 ? 2 : 3;
        double f = detuned_between(rng, 110.0, 1500.0, 15.0);
        for (int t = 0; t < tones; ++t) {
            Voice v = random_voice(rng);
            if (rng.uniform() < 0.6) v.amp.resize(1);
            v.decay = 0.0;
            for (double& a : v.amp) a *= rng.uniform(0.3, 1.0);
            add_voice_note(x, 0, n, f, v, rng);
            const int step = rng.uniform() < 0.6 ? 1 + static_cast<int>(rng.below(12))
                                                 : 17 + static_cast<int>(rng.below(12));
            f *= std::pow(2.0, (step + rng.uniform(-0.15, 0.15)) / 12.0);
        }
        return true;
    }
    case DistractorKind::kBeeps: {
        // Beeps of 10 to 36 or 57 to 300 ms, sine or harmonic, in trains
        // with gaps of 30 to 700 ms.
        Voice v = random_voice(rng);
        if (rng.uniform() < 0.5) v.amp.resize(1);
        v.decay = 0.0;
        const double f = detuned_between(rng, 300.0, 3500.0, 15.0);
        const double secs = rng.uniform() < 0.4 ? rng.uniform(0.010, 0.036) : rng.uniform(0.057, 0.3);
        const size_t len = static_cast<size_t>(secs * kRate);
        const size_t period = len + static_cast<size_t>(rng.uniform(0.03, 0.7) * kRate);
        std::fill(on.begin(), on.end(), 0);
        size_t at = static_cast<size_t>(rng.uniform(0.0, 0.1) * kRate);
        while (at + len <= n) {
            add_voice_note(x, at, at + len, f, v, rng);
            std::fill(on.begin() + static_cast<ptrdiff_t>(at), on.begin() + static_cast<ptrdiff_t>(at + len), 1);
            fade_edges(x, at, at + len, std::min<size_t>(fade, len / 4));
            at += period;
        }
        return true;
    }
    case DistractorKind::kChord: {
        // Chords of 2 to 5 notes of random shapes within an octave (now and
        // then the lowest note doubled an octave down), 0.25 to 2.5 s each,
        // random timbres, notes detuned a few cents, onsets now and then
        // spread (arpeggio).
        size_t at = 0;
        while (at < n) {
            const size_t len = std::min(n - at, static_cast<size_t>(rng.uniform(0.25, 2.5) * kRate));
            const std::vector<int> shape = random_shape(rng, 2 + static_cast<int>(rng.below(4)), 12);
            const Voice v = random_voice(rng);
            const int root = 3 + static_cast<int>(rng.below(26));
            const bool bass = rng.uniform() < 0.25;
            const double spread = rng.uniform() < 0.25 ? rng.uniform(0.02, 0.12) : 0.0;
            for (size_t k = 0; k < shape.size() + (bass ? 1 : 0); ++k) {
                const int semis = k < shape.size() ? root + shape[k] : root - 12;
                const size_t onset = std::min(len, static_cast<size_t>(spread * static_cast<double>(k) * kRate));
                add_voice_note(x, at + onset, at + len, grid_freq(semis, false) * std::pow(2.0, rng.uniform(-8.0, 8.0) / 1200.0), v,
                               rng);
            }
            fade_edges(x, at, at + len, fade);
            at += len;
        }
        return true;
    }
    case DistractorKind::kMelody: {
        // A tune on a random scale of 5 to 8 notes, 60 to 600 ms a note,
        // one timbre, at times over a held chord.
        const int size = 5 + static_cast<int>(rng.below(4));
        const std::vector<int> scale = random_shape(rng, size, 11);
        const int base = 3 + static_cast<int>(rng.below(24));
        const Voice v = random_voice(rng);
        if (rng.uniform() < 0.35) {
            const Voice pad = random_voice(rng);
            const std::vector<int> shape = random_shape(rng, 3, 12);
            for (int k : shape) {
                add_voice_note(x, 0, n, grid_freq(base - 12 + k, false), pad, rng);
            }
            for (float& s : x) s *= static_cast<float>(rng.uniform(0.2, 0.6));
        }
        size_t at = 0;
        while (at < n) {
            const size_t len = std::min(n - at, static_cast<size_t>(rng.uniform(0.06, 0.6) * kRate));
            const int degree = static_cast<int>(rng.below(static_cast<uint64_t>(2 * size)));
            const int semis = scale[static_cast<size_t>(degree % size)] + 12 * (degree / size);
            std::vector<float> note(len, 0.0f);
            add_voice_note(note, 0, len, grid_freq(base + semis, false), v, rng);
            fade_edges(note, 0, len, fade);
            for (size_t i = 0; i < len; ++i) x[at + i] += note[i];
            at += len;
        }
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

const char* distractor_name(DistractorKind kind)
{
    static const char* const names[kDistractorKinds] = {"tone",  "sweep", "two-tone", "beeps", "hum",
                                                        "clicks", "chord", "melody",  "noise"};
    return names[static_cast<int>(kind)];
}

std::vector<float> sine_tone(double freq, double amp, size_t n)
{
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amp * std::sin(2.0 * kPi * freq * i / kRate));
    fade_edges(x, 0, n, static_cast<size_t>(0.005 * kRate));
    return x;
}

std::vector<float> make_distractor(DistractorKind kind, bool held_out, Rng& rng, size_t n)
{
    std::vector<float> x(n, 0.0f);
    std::vector<uint8_t> on(n, 1);   // where the sound is meant to sound (for its level)
    const size_t fade = static_cast<size_t>(0.005 * kRate);
    // Training draws the varied forms of the tonal kinds with odds 2 in 3,
    // the fixed ones otherwise.
    const bool varied = !held_out && rng.uniform() < 2.0 / 3.0 && varied_form(kind, rng, x, on);
    switch (varied ? static_cast<DistractorKind>(-1) : kind) {
    default: break;
    case DistractorKind::kTone: {
        const double f = grid_between(rng, 150.0, 4000.0, held_out);
        const double ph = rng.uniform(0.0, 2.0 * kPi);
        for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(std::sin(2.0 * kPi * f * i / kRate + ph));
        break;
    }
    case DistractorKind::kSweep: {
        double phase = 0.0;
        if (!held_out && rng.uniform() < 0.5) {
            // Gliding at a constant rate in octaves between two frequencies.
            const double f0 = std::exp(rng.uniform(std::log(150.0), std::log(4000.0)));
            const double f1 = std::exp(rng.uniform(std::log(150.0), std::log(4000.0)));
            for (size_t i = 0; i < n; ++i) {
                const double f = f0 * std::pow(f1 / f0, static_cast<double>(i) / static_cast<double>(n));
                phase += 2.0 * kPi * f / kRate;
                x[i] = static_cast<float>(std::sin(phase));
            }
        } else {
            // A siren: the frequency swinging up and down around a centre,
            // 0.3 to 1 or 2.5 to 4 times a second in training, 1.2 to 2.2
            // times held out.
            const double fc = grid_between(rng, 400.0, 2000.0, held_out), depth = rng.uniform(0.15, 0.4);
            const double rate = held_out ? rng.uniform(1.2, 2.2)
                                         : (rng.uniform() < 0.5 ? rng.uniform(0.3, 1.0) : rng.uniform(2.5, 4.0));
            for (size_t i = 0; i < n; ++i) {
                const double f = fc * (1.0 + depth * std::sin(2.0 * kPi * rate * i / kRate));
                phase += 2.0 * kPi * f / kRate;
                x[i] = static_cast<float>(std::sin(phase));
            }
        }
        break;
    }
    case DistractorKind::kTwoTone: {
        // Intervals of 2 to 12 or 17 to 24 semitones in training, 13 to 16
        // held out.
        const int k = 2 + static_cast<int>(rng.below(34));
        const int step = held_out ? 13 + static_cast<int>(rng.below(4))
                                  : (rng.uniform() < 0.6 ? 2 + static_cast<int>(rng.below(11))
                                                         : 17 + static_cast<int>(rng.below(8)));
        const double f1 = grid_freq(k, held_out), f2 = grid_freq(k + step, held_out);
        for (size_t i = 0; i < n; ++i) {
            x[i] = static_cast<float>(std::sin(2.0 * kPi * f1 * i / kRate) +
                                      0.8 * std::sin(2.0 * kPi * f2 * i / kRate + 1.0));
        }
        break;
    }
    case DistractorKind::kBeeps: {
        // Beeps of 15 to 35 or 60 to 250 ms in training, 38 to 55 ms held
        // out; in trains with gaps of 40 to 600 ms.
        const double f = grid_between(rng, 400.0, 3200.0, held_out);
        const double secs = held_out ? rng.uniform(0.038, 0.055)
                                     : (rng.uniform() < 0.4 ? rng.uniform(0.015, 0.035) : rng.uniform(0.06, 0.25));
        const size_t len = static_cast<size_t>(secs * kRate);
        const size_t period = len + static_cast<size_t>(rng.uniform(0.04, 0.6) * kRate);
        std::fill(on.begin(), on.end(), 0);
        size_t at = static_cast<size_t>(rng.uniform(0.0, 0.1) * kRate);
        while (at + len <= n) {
            for (size_t i = at; i < at + len; ++i) {
                x[i] = static_cast<float>(std::sin(2.0 * kPi * f * (i - at) / kRate));
                on[i] = 1;
            }
            fade_edges(x, at, at + len, std::min<size_t>(fade, len / 4));
            at += period;
        }
        break;
    }
    case DistractorKind::kHum: {
        // Training: 50 or 60 Hz with its harmonics falling off at a random
        // rate up to 1.2 or 2 kHz, or odd harmonics only up to 2 kHz. Held
        // out: a transformer buzz, even harmonics only and reaching 3 kHz.
        const double f0 = rng.uniform() < 0.5 ? 50.0 : 60.0;
        const double slope = rng.uniform(0.5, 2.0);
        const bool odd = !held_out && rng.uniform() < 0.4;
        const double top = held_out ? 3000.0 : (odd || rng.uniform() < 0.5 ? 2000.0 : 1200.0);
        for (int h = 1; h * f0 < top; ++h) {
            if ((held_out && h % 2 == 1) || (odd && h % 2 == 0)) continue;
            const double a = held_out ? std::pow(h / 2.0, -0.6) : std::pow(static_cast<double>(h), -slope);
            const double ph = rng.uniform(0.0, 2.0 * kPi);
            for (size_t i = 0; i < n; ++i) x[i] += static_cast<float>(a * std::sin(2.0 * kPi * f0 * h * i / kRate + ph));
        }
        break;
    }
    case DistractorKind::kClicks: {
        // Training: clicks and key presses at random times, 1 to 6 a second,
        // or a regular tick at 1.5 to 7 or 15 to 30 a second. Held out: a
        // regular tick at 8 to 14 a second.
        const bool keys = !held_out && rng.uniform() < 0.5;
        const bool ticks = held_out || rng.uniform() < 0.4;
        if (ticks) {
            const double per_second =
                held_out ? rng.uniform(8.0, 14.0) : (rng.uniform() < 0.5 ? rng.uniform(1.5, 7.0) : rng.uniform(15.0, 30.0));
            const double period = kRate / per_second;
            for (double t = rng.uniform(0.0, period); t < static_cast<double>(n); t += period) {
                add_click(x, static_cast<size_t>(t), keys, rng);
            }
        } else {
            const double rate = rng.uniform(1.0, 6.0);
            for (double t = -std::log(std::max(rng.uniform(), 1e-9)) / rate * kRate; t < static_cast<double>(n);
                 t += -std::log(std::max(rng.uniform(), 1e-9)) / rate * kRate) {
                add_click(x, static_cast<size_t>(t), keys, rng);
            }
        }
        // A click's level is its energy over its own few milliseconds.
        for (size_t i = 0; i < n; ++i) on[i] = std::fabs(x[i]) > 1e-3f;
        break;
    }
    case DistractorKind::kChord: {
        // Chords of 0.4 to 2 s one after another. Training: major, minor,
        // dominant and major seventh and suspended second chords in organ,
        // piano, odd-harmonic, reed-like or bright timbres; held out:
        // suspended fourth, diminished seventh and stacked fourths, brass-like.
        static const std::vector<int> train_shapes[5] = {{0, 4, 7}, {0, 3, 7}, {0, 4, 7, 10}, {0, 4, 7, 11}, {0, 2, 7}};
        size_t at = 0;
        while (at < n) {
            const size_t len = std::min(n - at, static_cast<size_t>(rng.uniform(0.4, 2.0) * kRate));
            const std::vector<int>& shape = held_out ? kHeldChords[rng.below(3)] : train_shapes[rng.below(5)];
            const Timbre t = held_out ? Timbre::kBrass : train_timbre(rng);
            const int root = static_cast<int>(rng.below(25));   // 110 to 440 Hz
            for (const int semis : shape) {
                add_note(x, at, at + len, grid_freq(root + semis, false), t, rng);
            }
            fade_edges(x, at, at + len, fade);
            at += len;
        }
        break;
    }
    case DistractorKind::kMelody: {
        // Training: notes of a major or minor scale, 80 to 500 ms each, organ,
        // piano, odd-harmonic, reed-like or bright timbre. Held out: a minor
        // pentatonic a quarter tone off, 80 to 300 ms notes, brass-like.
        static const int scales[2][7] = {{0, 2, 4, 5, 7, 9, 11}, {0, 2, 3, 5, 7, 8, 10}};
        const int base = 7 + static_cast<int>(rng.below(17));   // 165 to 440 Hz
        const Timbre t = held_out ? Timbre::kBrass : train_timbre(rng);
        const int* scale = scales[rng.below(2)];
        size_t at = 0;
        while (at < n) {
            const size_t len = std::min(n - at, static_cast<size_t>(rng.uniform(0.08, held_out ? 0.3 : 0.5) * kRate));
            const int degree = static_cast<int>(rng.below(held_out ? 10 : 14));
            const int semis = held_out ? kHeldScale[degree % 5] + 12 * (degree / 5) : scale[degree % 7] + 12 * (degree / 7);
            add_note(x, at, at + len, grid_freq(base + semis, held_out), t, rng);
            fade_edges(x, at, at + len, fade);
            at += len;
        }
        break;
    }
    case DistractorKind::kNoise: {
        // Training: white, pink, brown, blue, and bands centred at 250 to 700
        // Hz or 3.5 to 6 kHz; held out: violet, and bands centred at 1 to
        // 2.5 kHz.
        static const Colour train_colours[5] = {Colour::kWhite, Colour::kPink, Colour::kBrown, Colour::kBlue,
                                                Colour::kBand};
        static const Colour held_colours[2] = {Colour::kViolet, Colour::kBand};
        const Colour c = held_out ? held_colours[rng.below(2)] : train_colours[rng.below(5)];
        const double centre = held_out ? rng.uniform(1000.0, 2500.0)
                                       : (rng.uniform() < 0.5 ? rng.uniform(250.0, 700.0) : rng.uniform(3500.0, 6000.0));
        x = coloured_noise(c, centre, rng, n);
        break;
    }
    }
    if (kind != DistractorKind::kBeeps && kind != DistractorKind::kClicks) fade_edges(x, 0, n, fade);
    double energy = 0.0;
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (on[i] == 0) continue;
        energy += static_cast<double>(x[i]) * x[i];
        ++count;
    }
    const double rms = count > 0 ? std::sqrt(energy / static_cast<double>(count)) : 0.0;
    if (rms > 0.0) {
        for (float& v : x) v = static_cast<float>(v / rms);
    }
    return x;
}

}  // namespace vadmodel

// Mixed recordings: utterances of one voice joined with silences of varied
// length, at a varied level, over background noise at a chosen signal-to-noise
// ratio, with a faint noise floor everywhere, and in many of them non-speech
// sounds (tones, beeps, hum, clicks, music, noise bursts) in the pauses, under
// the speech or anywhere; and recordings of such sounds alone. Labels are the
// utterances' places in the mix, where each utterance's clean speech is
// active (the frame labels' material, taken before noise and sounds are
// added), and the distractors' places.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dataset.h"
#include "distractors.h"
#include "frontend.h"
#include "side_file.h"

namespace vadmodel {

namespace {

constexpr int kRate = 16000;
constexpr int kUttsPerFile = 4;
constexpr int kPasses = 5;          // passes over each voice's utterances
constexpr int kTrainSoundOnly = 30; // recordings of distractors alone per kind (training)
constexpr int kHeldSoundOnly = 3;   // the same, held-out forms
constexpr int kHeldDistractedPasses = 2;   // passes of the held-out voice with held-out distractors
constexpr int kNoisyPasses = 1;     // further passes over each training voice in heavy noise

// How a recording's distractors are placed.
enum class Placement {
    kNone,
    kPauses,       // in the silences before, between and after the utterances
    kBackground,   // one sound under the whole recording, well below the speech
    kAnywhere,     // stretches at random places, over speech or not
};
const char* placement_name(Placement p)
{
    switch (p) {
    case Placement::kNone: return "none";
    case Placement::kPauses: return "in pauses";
    case Placement::kBackground: return "background";
    case Placement::kAnywhere: return "anywhere";
    }
    return "";
}

struct Distraction {
    Placement placement = Placement::kNone;
    bool held_out = false;   // the held-out forms of the sounds
};

struct Condition {
    const char* name;
    const char* noise;   // noise file stem, nullptr: the floor only
    double snr_db;
};

// Noise conditions of the training set; the last one is held out.
const Condition kConditions[] = {
    {"floor", nullptr, 0.0},   {"white35", "white", 35.0}, {"white20", "white", 20.0},
    {"white10", "white", 10.0}, {"pink30", "pink", 30.0},   {"pink18", "pink", 18.0},
    {"pink6", "pink", 6.0},     {"brown25", "brown", 25.0}, {"brown10", "brown", 10.0},
    {"pink12", "pink", 12.0},
};
constexpr int kTrainConditions = 9;
constexpr int kHeldOutCondition = 9;

struct Utterance {
    std::string voice;
    bool held_out;
    std::vector<float> samples;
};

int read_samples(const std::string& path, std::vector<float>* out)
{
    audio_data_t audio = {nullptr, 0, 0};
    if (read_wav_file(path.c_str(), &audio) != 0) return -1;
    if (audio.sample_rate != kRate) {
        fprintf(stderr, "vadmodel: %s is not at 16 kHz\n", path.c_str());
        free_audio_data(&audio);
        return -1;
    }
    out->assign(audio.samples, audio.samples + audio.num_samples);
    free_audio_data(&audio);
    return 0;
}

// A WAV file in memory, through libsndfile's virtual I/O: the file is
// written whole or not at all from it (side_file_write).
struct MemoryFile {
    std::vector<unsigned char> bytes;
    sf_count_t at = 0;
};

sf_count_t mem_length(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }

sf_count_t mem_seek(sf_count_t offset, int whence, void* user)
{
    MemoryFile* m = static_cast<MemoryFile*>(user);
    const sf_count_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? mem_length(user) : 0;
    if (base + offset < 0) return -1;
    m->at = base + offset;
    return m->at;
}

sf_count_t mem_read(void* ptr, sf_count_t count, void* user)
{
    MemoryFile* m = static_cast<MemoryFile*>(user);
    const sf_count_t size = mem_length(user);
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - m->at));
    if (n > 0) memcpy(ptr, m->bytes.data() + m->at, static_cast<size_t>(n));
    m->at += n;
    return n;
}

sf_count_t mem_write(const void* ptr, sf_count_t count, void* user)
{
    MemoryFile* m = static_cast<MemoryFile*>(user);
    const size_t end = static_cast<size_t>(m->at + count);
    if (end > m->bytes.size()) m->bytes.resize(end);
    memcpy(m->bytes.data() + m->at, ptr, static_cast<size_t>(count));
    m->at += count;
    return count;
}

sf_count_t mem_tell(void* user) { return static_cast<MemoryFile*>(user)->at; }

// A 16-bit mono WAV of `samples`, whole or not at all: a write that fails (a
// full disk, the file-size limit) leaves what was at `path` as it was.
int write_wav(const std::string& path, const std::vector<float>& samples)
{
    SF_INFO info = {};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SF_VIRTUAL_IO io = {mem_length, mem_seek, mem_read, mem_write, mem_tell};
    MemoryFile mem;
    SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &mem);
    if (f == nullptr) {
        fprintf(stderr, "vadmodel: cannot make %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return -1;
    }
    const sf_count_t n = static_cast<sf_count_t>(samples.size());
    const bool ok = sf_writef_float(f, samples.data(), n) == n;
    if (sf_close(f) != 0 || !ok) {
        fprintf(stderr, "vadmodel: cannot make %s\n", path.c_str());
        return -1;
    }
    if (side_file_write(path.c_str(), mem.bytes.data(), mem.bytes.size()) != 0) {
        fprintf(stderr, "vadmodel: %s is not written\n", path.c_str());
        return -1;
    }
    return 0;
}

// A text file of the data set, whole or not at all.
int write_text(const std::string& path, const std::string& text)
{
    if (side_file_write(path.c_str(), text.data(), text.size()) != 0) {
        fprintf(stderr, "vadmodel: %s is not written\n", path.c_str());
        return -1;
    }
    return 0;
}

double mean_power(const float* x, size_t n)
{
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
    return n > 0 ? s / static_cast<double>(n) : 0.0;
}

// Adds `gain` x a stretch of `noise` starting at `offset` (wrapping) to `mix`.
void add_noise(std::vector<float>* mix, const std::vector<float>& noise, size_t offset, double gain)
{
    for (size_t i = 0; i < mix->size(); ++i) {
        (*mix)[i] += static_cast<float>(gain * noise[(offset + i) % noise.size()]);
    }
}

double noise_power(const std::vector<float>& noise, size_t offset, size_t n)
{
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double v = noise[(offset + i) % noise.size()];
        s += v * v;
    }
    return s / static_cast<double>(n);
}

struct Mixer {
    std::map<std::string, std::vector<float>> noises;
    Rng rng{0x5eed0001};
    Rng sounds{0xd157'ac70'0001};   // the distractors' own draws: the speech layout stays as without them
    Rng held_sounds{0xd157'ac70'4e1d};   // those of the held-out forms: the held-out set stays as it is
                                         // whatever training's sounds draw
    Rng& sound_rng(bool held_out) { return held_out ? held_sounds : sounds; }
    std::string out_dir;
    int counter = 0;

    // Adds a distractor of a random kind over mix[from, to) at `level_db`
    // relative to `ref_power` and records where it sounds.
    void add_distractor(std::vector<float>* mix, size_t from, size_t to, double ref_power, double level_db,
                        bool held_out, std::vector<Stretch>* where, std::vector<std::string>* kinds,
                        int only_kind = -1)
    {
        Rng& r = sound_rng(held_out);
        const auto kind = static_cast<DistractorKind>(only_kind >= 0 ? only_kind : r.below(kDistractorKinds));
        const std::vector<float> d = make_distractor(kind, held_out, r, to - from);
        const double gain = std::sqrt(ref_power * std::pow(10.0, level_db / 10.0));
        for (size_t i = 0; i < d.size(); ++i) (*mix)[from + i] += static_cast<float>(gain * d[i]);
        where->push_back({static_cast<int64_t>(from), static_cast<int64_t>(to)});
        kinds->push_back(distractor_name(kind));
    }

    // Background noise at the condition's ratio to `power`, then the floor,
    // then the clamp to the 16-bit range.
    void finish(std::vector<float>* mix, const Condition& cond, double power)
    {
        if (cond.noise != nullptr) {
            const std::vector<float>& noise = noises[cond.noise];
            const size_t offset = rng.below(noise.size());
            const double pn = noise_power(noise, offset, mix->size());
            const double gain = std::sqrt(power / (pn * std::pow(10.0, cond.snr_db / 10.0)));
            add_noise(mix, noise, offset, gain);
        }
        // A faint white floor (about -70 dBFS) under everything, as in a real recording.
        const std::vector<float>& floor = noises["white"];
        const size_t offset = rng.below(floor.size());
        const double pn = noise_power(floor, offset, mix->size());
        add_noise(mix, floor, offset, 3e-4 / std::sqrt(pn));
        for (float& v : *mix) v = std::clamp(v, -1.0f, 32767.0f / 32768.0f);
    }

    int write(const std::vector<float>& mix, const std::vector<Stretch>& speech, const std::vector<Stretch>& active,
              const std::string& comment, const std::vector<Stretch>& dis, const std::vector<std::string>& kinds,
              const std::string& set, std::string& list)
    {
        char name[64];
        snprintf(name, sizeof name, "%s/%04d", set.c_str(), counter++);
        const std::string wav = out_dir + "/" + name + ".wav";
        const std::string lab = out_dir + "/" + name + ".lab";
        if (write_wav(wav, mix) != 0) return -1;
        std::ostringstream l;
        l << "# speech stretches in samples at 16 kHz: start end; " << comment << "\n";
        for (size_t i = 0; i < dis.size(); ++i) {
            l << "# distractor " << dis[i].start << ' ' << dis[i].end << ' ' << kinds[i] << '\n';
        }
        for (const Stretch& s : active) l << "# active " << s.start << ' ' << s.end << '\n';
        for (const Stretch& s : speech) l << s.start << ' ' << s.end << '\n';
        if (write_text(lab, l.str()) != 0) return -1;
        list += wav + ' ' + lab + '\n';
        return 0;
    }

    // A recording of distractors alone (no speech): 3 to 8 s with one to
    // three sounds, each at -45 to -10 dBFS, over the condition's noise (at
    // its ratio to the loudest sound) and the floor.
    int make_sounds_only(const Condition& cond, bool held_out, int kind, const std::string& set, std::string& list)
    {
        Rng& draw = sound_rng(held_out);
        std::vector<float> mix(static_cast<size_t>(draw.uniform(3.0, 8.0) * kRate), 0.0f);
        std::vector<Stretch> where;
        std::vector<std::string> kinds;
        const int count = 1 + static_cast<int>(draw.below(3));
        double loudest = 0.0;
        for (int i = 0; i < count; ++i) {
            const size_t len = std::min(mix.size(), static_cast<size_t>(draw.uniform(0.3, 4.0) * kRate));
            const size_t from = draw.below(mix.size() - len + 1);
            const double power = std::pow(10.0, draw.uniform(-45.0, -10.0) / 10.0);
            loudest = std::max(loudest, power);
            add_distractor(&mix, from, from + len, power, 0.0, held_out, &where, &kinds, i == 0 ? kind : -1);
        }
        finish(&mix, cond, loudest);
        return write(mix, {}, {}, std::string("voice none, noise ") + cond.name + ", distractors " +
                                  (held_out ? "held-out" : "training") + " alone",
                     where, kinds, set, list);
    }

    int make(const std::vector<const Utterance*>& utts, const Condition& cond, const std::string& set,
             std::string& list, Distraction dis = {})
    {
        std::vector<float> mix;
        std::vector<Stretch> stretches, active;
        auto silence = [&](double lo, double hi) {
            mix.resize(mix.size() + static_cast<size_t>(rng.uniform(lo, hi) * kRate), 0.0f);
        };
        const double file_gain_db = rng.uniform(-18.0, 0.0);
        silence(0.2, 1.5);
        double speech_energy = 0.0;
        size_t speech_samples = 0;
        for (size_t u = 0; u < utts.size(); ++u) {
            if (u > 0) silence(0.15, 1.5);
            const double gain = std::pow(10.0, (file_gain_db + rng.uniform(-3.0, 3.0)) / 20.0);
            const int64_t start = static_cast<int64_t>(mix.size());
            for (float v : utts[u]->samples) mix.push_back(static_cast<float>(gain * v));
            stretches.push_back({start, static_cast<int64_t>(mix.size())});
            const std::vector<Stretch> a = active_stretches(mix.data() + start, utts[u]->samples.size(), start);
            active.insert(active.end(), a.begin(), a.end());
            speech_energy += mean_power(mix.data() + start, utts[u]->samples.size()) *
                             static_cast<double>(utts[u]->samples.size());
            speech_samples += utts[u]->samples.size();
        }
        silence(0.3, 1.5);
        const double speech_power = speech_energy / static_cast<double>(speech_samples);

        std::vector<Stretch> where;
        std::vector<std::string> kinds;
        Rng& draw = sound_rng(dis.held_out);
        switch (dis.placement) {
        case Placement::kNone: break;
        case Placement::kPauses: {
            // Each silence (before, between and after the utterances) holds a
            // sound with odds of 3 in 4, over a random part of it, at -20 to
            // +6 dB against the speech.
            int64_t gap_start = 0;
            for (size_t u = 0; u <= stretches.size(); ++u) {
                const int64_t gap_end = u < stretches.size() ? stretches[u].start : static_cast<int64_t>(mix.size());
                const int64_t len = gap_end - gap_start;
                if (len >= kRate / 10 && draw.uniform() < 0.75) {
                    const int64_t d = static_cast<int64_t>(draw.uniform(0.1, 1.0) * static_cast<double>(len));
                    const int64_t from = gap_start + static_cast<int64_t>(draw.below(static_cast<uint64_t>(len - d + 1)));
                    add_distractor(&mix, static_cast<size_t>(from), static_cast<size_t>(from + d), speech_power,
                                   draw.uniform(-20.0, 6.0), dis.held_out, &where, &kinds);
                }
                if (u < stretches.size()) gap_start = stretches[u].end;
            }
            break;
        }
        case Placement::kBackground:
            add_distractor(&mix, 0, mix.size(), speech_power, draw.uniform(-30.0, -12.0), dis.held_out, &where,
                           &kinds);
            break;
        case Placement::kAnywhere: {
            const int count = 1 + static_cast<int>(draw.below(3));
            for (int i = 0; i < count; ++i) {
                const size_t len = std::min(mix.size(), static_cast<size_t>(draw.uniform(0.2, 3.0) * kRate));
                const size_t from = draw.below(mix.size() - len + 1);
                add_distractor(&mix, from, from + len, speech_power, draw.uniform(-20.0, 0.0), dis.held_out, &where,
                               &kinds);
            }
            break;
        }
        }
        finish(&mix, cond, speech_power);
        std::string comment = "voice " + utts[0]->voice + ", noise " + cond.name;
        if (dis.placement != Placement::kNone) {
            comment += std::string(", distractors ") + (dis.held_out ? "held-out" : "training") + " " +
                       placement_name(dis.placement);
        }
        return write(mix, stretches, active, comment, where, kinds, set, list);
    }
};

// The utterances of one voice, in the order they were read.
std::vector<const Utterance*> voice_utterances(const std::vector<Utterance>& utts, const std::string& voice)
{
    std::vector<const Utterance*> mine;
    for (const Utterance& u : utts) {
        if (u.voice == voice) mine.push_back(&u);
    }
    return mine;
}

// A new order of `mine`: swaps from the back, one draw of `rng` each.
void shuffle(std::vector<const Utterance*>& mine, Rng& rng)
{
    for (size_t i = mine.size(); i > 1; --i) std::swap(mine[i - 1], mine[rng.below(i)]);
}

// The distractors of a training recording with speech: a quarter without
// them, a quarter each with them in the pauses, under the speech or anywhere
// (one draw of `sounds`).
Distraction training_distraction(Rng& sounds)
{
    static const Placement kTrainPlacements[4] = {Placement::kNone, Placement::kPauses, Placement::kBackground,
                                                  Placement::kAnywhere};
    return {kTrainPlacements[sounds.below(4)], false};
}

}  // namespace

// vadmodel mix DATA_DIR: reads DATA_DIR/utterances.txt and the noises made by
// make_utterances.sh and writes DATA_DIR/{train,heldout}/NNNN.{wav,lab} and
// the lists DATA_DIR/train.txt and DATA_DIR/heldout.txt. Each file is written
// whole or not at all (side_file.h), the lists last: a run that fails leaves
// the older lists, and every file it did not reach, as they were.
int run_mix(const std::string& dir)
{
    std::ifstream in(dir + "/utterances.txt");
    if (!in) {
        fprintf(stderr, "vadmodel: cannot open %s/utterances.txt (run make_utterances.sh first)\n",
                dir.c_str());
        return -1;
    }
    std::vector<Utterance> utts;
    std::vector<std::string> voices;
    std::string tag, path;
    int held = 0;
    while (in >> tag >> held >> path) {
        Utterance u{tag, held != 0, {}};
        if (read_samples(path, &u.samples) != 0) return -1;
        if (std::find(voices.begin(), voices.end(), tag) == voices.end()) voices.push_back(tag);
        utts.push_back(std::move(u));
    }
    Mixer mixer;
    mixer.out_dir = dir;
    for (const char* kind : {"white", "pink", "brown"}) {
        if (read_samples(dir + "/noise_" + kind + ".wav", &mixer.noises[kind]) != 0) return -1;
    }
    std::error_code ec;
    for (const char* sub : {"/train", "/heldout"}) {
        std::filesystem::create_directories(dir + sub, ec);
        if (ec) {
            fprintf(stderr, "vadmodel: cannot make %s%s: %s\n", dir.c_str(), sub, ec.message().c_str());
            return -1;
        }
    }
    // The lists are written once every recording is: a run that fails on
    // the way leaves the older lists as they were.
    std::string train, heldout;

    int file_index = 0;
    for (size_t v = 0; v < voices.size(); ++v) {
        std::vector<const Utterance*> mine = voice_utterances(utts, voices[v]);
        const bool voice_held_out = mine.front()->held_out;
        // Passes over the voice's utterances in new orders, then (for a
        // training voice) two files with the held-out noise.
        for (int pass = 0; pass <= kPasses; ++pass) {
            if (pass == kPasses && voice_held_out) break;
            shuffle(mine, mixer.rng);
            for (size_t g = 0; g + kUttsPerFile <= mine.size(); g += kUttsPerFile) {
                std::vector<const Utterance*> group(mine.begin() + g, mine.begin() + g + kUttsPerFile);
                int rc;
                if (pass == kPasses) {
                    if (g >= 2 * kUttsPerFile) break;
                    rc = mixer.make(group, kConditions[kHeldOutCondition], "heldout", heldout);
                } else if (voice_held_out) {
                    rc = mixer.make(group, kConditions[file_index % 10], "heldout", heldout);
                } else {
                    rc = mixer.make(group, kConditions[file_index % kTrainConditions], "train", train,
                                    training_distraction(mixer.sounds));
                }
                if (rc != 0) return -1;
                ++file_index;
            }
        }
    }
    // The held-out voice again with the held-out forms of the distractors,
    // every noise condition; then distractors alone, training and held-out
    // forms, every kind.
    int held_index = 0;
    for (size_t v = 0; v < voices.size(); ++v) {
        std::vector<const Utterance*> mine = voice_utterances(utts, voices[v]);
        if (!mine.front()->held_out) continue;
        for (int pass = 0; pass < kHeldDistractedPasses; ++pass) {
            shuffle(mine, mixer.held_sounds);
            for (size_t g = 0; g + kUttsPerFile <= mine.size(); g += kUttsPerFile, ++held_index) {
                static const Placement kHeldPlacements[3] = {Placement::kPauses, Placement::kBackground,
                                                             Placement::kAnywhere};
                std::vector<const Utterance*> group(mine.begin() + g, mine.begin() + g + kUttsPerFile);
                if (mixer.make(group, kConditions[held_index % 10], "heldout", heldout,
                               {kHeldPlacements[held_index % 3], true}) != 0) {
                    return -1;
                }
            }
        }
    }
    for (int kind = 0; kind < kDistractorKinds; ++kind) {
        for (int i = 0; i < kTrainSoundOnly; ++i) {
            if (mixer.make_sounds_only(kConditions[(kind + i) % kTrainConditions], false, kind, "train", train) != 0) {
                return -1;
            }
        }
        for (int i = 0; i < kHeldSoundOnly; ++i) {
            if (mixer.make_sounds_only(kConditions[(kind * kHeldSoundOnly + i) % 10], true, kind, "heldout", heldout) !=
                0) {
                return -1;
            }
        }
    }
    // Each training voice once more in heavy noise, at signal-to-noise ratios
    // drawn within the training conditions' range (whole dB: white 10 to 20,
    // pink 6 to 18 but not 10 to 14, the held-out condition's neighbourhood,
    // brown 10 to 25), with the training placements of the sounds: speech
    // under the noise is what the network misses most. A mixer of its own
    // draws them, after every other recording, so that the recordings above
    // (the held-out set among them) are those of the mix without these.
    Mixer noisy;
    noisy.rng = Rng(0x5eed'0a15'e001);
    noisy.sounds = Rng(0xd157'ac70'0a15);
    noisy.noises = mixer.noises;
    noisy.out_dir = dir;
    noisy.counter = mixer.counter;
    for (size_t v = 0; v < voices.size(); ++v) {
        std::vector<const Utterance*> mine = voice_utterances(utts, voices[v]);
        if (mine.front()->held_out) continue;
        for (int pass = 0; pass < kNoisyPasses; ++pass) {
            shuffle(mine, noisy.rng);
            for (size_t g = 0; g + kUttsPerFile <= mine.size(); g += kUttsPerFile) {
                static const char* const kColours[3] = {"white", "pink", "brown"};
                const int colour = static_cast<int>(noisy.rng.below(3));
                int snr = 0;
                switch (colour) {
                case 0: snr = 10 + static_cast<int>(noisy.rng.below(11)); break;
                case 1: snr = 6 + static_cast<int>(noisy.rng.below(8)); snr += snr >= 10 ? 5 : 0; break;
                default: snr = 10 + static_cast<int>(noisy.rng.below(16)); break;
                }
                const std::string name = kColours[colour] + std::to_string(snr);
                const Condition cond{name.c_str(), kColours[colour], static_cast<double>(snr)};
                const Distraction dis = training_distraction(noisy.sounds);
                std::vector<const Utterance*> group(mine.begin() + g, mine.begin() + g + kUttsPerFile);
                if (noisy.make(group, cond, "train", train, dis) != 0) return -1;
            }
        }
    }
    mixer.counter = noisy.counter;
    if (write_text(dir + "/train.txt", train) != 0 || write_text(dir + "/heldout.txt", heldout) != 0) return -1;
    fprintf(stderr, "vadmodel: %d recordings in %s\n", mixer.counter, dir.c_str());
    return 0;
}

}  // namespace vadmodel

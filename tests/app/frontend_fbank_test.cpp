// The whole filterbank pipeline: frame counts, padding, silence, a sine
// against a double-precision reference, the fast path against the plain
// stages, refusals and failure handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fbank_plain.h"
#include "frontend.h"
#include "frontend_fixtures.h"

namespace {

using fe_test::ScratchDir;

// Runs the filterbank extraction on made-up signals and one bundled recording, and compares the
// results with a double-precision reference, with the plain stages and with other routes through
// the frontend. Channel and Features release what the frontend hands out, so a test may leave
// early through an ASSERT. A successful extract_fbank needs a statistics file, which tests write
// into a ScratchDir first; tests of the stacked log-mels alone call fe_test::extract_lfr. The
// later tests reach row delivery and kept features through small helpers that each fill in an
// options struct for extract_fbank_with.
const float kLogFloor = -15.942385f;  // ln(2^-23)

// Owns a channel made from the defaults, with the stacking width and step set afterwards. The
// default width of 5 gives 5 x 80 = 400 columns, as many as the statistics file covers. Do not
// copy it: both copies would free the same channel.
struct Channel {
    frontend_config_t* c;
    explicit Channel(int lfr_m = 5, int lfr_n = 1) : c(frontend_channel_init(nullptr))
    {
        c->lfr_m = lfr_m;
        c->lfr_n = lfr_n;
    }
    ~Channel() { frontend_channel_free(c); }
};

// Owns the matrix an extraction fills in. It starts with null data, which free accepts, so a
// refused extraction needs no special care. Do not copy it, or the matrix is freed twice.
struct Features {
    feature_matrix_t m = {nullptr, 0, 0, 0.0f, 0.0f, 0.0f};
    ~Features() { free(m.data); }
    // Rows lie one after the other. The cast comes first so that the product is worked out in
    // size_t and not in int.
    float at(int r, int c) const { return m.data[(size_t)r * m.cols + c]; }
};

// The result only borrows the samples: the vector has to outlive it and must not reallocate
// meanwhile. A rate of 0 stands for an unknown rate, which a channel of any rate accepts.
audio_data_t view(std::vector<float>& s, int rate = 0)
{
    return audio_data_t{s.data(), (int32_t)s.size(), rate};
}

std::vector<float> noise(size_t n, unsigned seed, float amp = 0.2f)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same samples on every run and
        // platform.
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly. Divided by 2^23 they lie in [0, 2), and after
        // subtracting 1 in [-1, 1), so samples stay within plus or minus amp.
        v[i] = amp * ((float)(seed >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

TEST(FrontendFbank, FrameCountFollowsSnippedEdges)
{
    struct Case {
        int samples;
        int rows;  // -1: refused
    };
    // From 400 samples on the count is 1 + (samples - 400) / 160, rounded down: 559 gives 1, 560
    // gives 2, 16000 gives 1 + 97 = 98 and 16161 gives 1 + 98 = 99. From 241 to 399 samples one
    // padded frame is made, and 240 or fewer are refused.
    const Case cases[] = {{0, -1},   {239, -1}, {240, -1}, {241, 1},   {399, 1},
                          {400, 1},  {559, 1},  {560, 2},  {16000, 98}, {16161, 99}};
    ScratchDir dir;
    fe_test::write_identity_cmvn(dir);  // the rows are the stacked log-mels
    Channel ch;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.samples);
        // Makes one sample too many and then shrinks, which keeps the storage. With 0 samples the
        // pointer is therefore still not null, and the refusal has to come from the count.
        std::vector<float> s = noise((size_t)tc.samples + 1, 7);
        s.resize((size_t)tc.samples);
        audio_data_t a = view(s, 16000);
        Features f;
        testing::internal::CaptureStdout();
        int rc = extract_fbank(ch.c, &a, &f.m);
        const std::string out = testing::internal::GetCapturedStdout();
        if (tc.rows < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(f.m.data, nullptr);
            // One line that says why.
            EXPECT_EQ(out, "Error: The audio holds " + std::to_string(tc.samples) +
                               " samples, too few for one analysis frame of 400 samples\n");
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(f.m.rows, tc.rows);
        EXPECT_EQ(f.m.cols, 400);
    }
}

TEST(FrontendFbank, ShortRecordingIsZeroPaddedToOneFrame)
{
    // 241 samples give one frame whose last 159 values are zero: the same
    // features as the 241 samples followed by 159 zeros.
    std::vector<float> s241 = noise(241, 3);
    std::vector<float> s400 = s241;
    s400.resize(400, 0.0f);
    // Width 1 and step 1 switch stacking off: each row is one frame of 80 log-mels.
    Channel ch(1, 1);
    audio_data_t a = view(s241), b = view(s400);
    Features fa, fb;
    ASSERT_EQ(fe_test::extract_lfr(ch.c, &a, &fa.m), 0);
    ASSERT_EQ(fe_test::extract_lfr(ch.c, &b, &fb.m), 0);
    ASSERT_EQ(fa.m.rows, 1);
    ASSERT_EQ(fb.m.rows, 1);
    EXPECT_EQ(memcmp(fa.m.data, fb.m.data, sizeof(float) * 80), 0);
}

TEST(FrontendFbank, DigitalSilenceGivesTheLogFloorEverywhere)
{
    ScratchDir dir;
    fe_test::write_identity_cmvn(dir);
    Channel ch;
    // One second of zeros. Each band's energy is 0 and is raised to 2^-23 before the logarithm,
    // which gives -23 x 0.693147 = -15.942385.
    std::vector<float> s(16000, 0.0f);
    audio_data_t a = view(s, 16000);
    Features f;
    testing::internal::CaptureStdout();
    ASSERT_EQ(extract_fbank(ch.c, &a, &f.m), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("✅ 成功加载CMVN参数: models/am.mvn"), std::string::npos);
    ASSERT_EQ(f.m.rows, 98);
    for (int i = 0; i < f.m.rows * f.m.cols; ++i) {
        ASSERT_NEAR(f.m.data[i], kLogFloor, 1e-5f) << "value " << i;
    }
    EXPECT_NEAR(f.m.min, kLogFloor, 1e-5f);
    EXPECT_NEAR(f.m.max, kLogFloor, 1e-5f);
    EXPECT_NEAR(f.m.mean, kLogFloor, 1e-5f);

    // A constant (DC) signal is silence too once the frame mean is removed.
    std::vector<float> dc(1000, 0.25f);
    audio_data_t b = view(dc);
    Features g;
    ASSERT_EQ(fe_test::extract_lfr(ch.c, &b, &g.m), 0);
    // No value can lie below the floor, so a largest value at the floor puts all the others there
    // too.
    EXPECT_NEAR(g.m.max, kLogFloor, 1e-5f);
}

// The loudest recordings the input check lets through give finite features,
// whatever their shape (the Nyquist-rate square wave gains most from the
// pre-emphasis, a step most from the frame mean's removal, a sine at a bin's
// centre puts its energy into one bin); the samples far beyond it that the
// check refuses give infinite ones.
TEST(FrontendFbank, LoudestSamplesTheInputCheckPassesGiveFiniteFeatures)
{
    Channel ch;
    const float limit = static_cast<float>(WAV_SAMPLE_MAX_MAGNITUDE);
    // Takes its argument by value because view needs a vector it may point into as non-const. It
    // returns a value, so it can use EXPECT but not ASSERT; the check for at least one row keeps a
    // failed extraction from counting as finite.
    auto all_finite = [&](std::vector<float> x) {
        audio_data_t a = view(x, 16000);
        Features f;
        EXPECT_EQ(fe_test::extract_lfr(ch.c, &a, &f.m), 0);
        for (int i = 0; i < f.m.rows * f.m.cols; ++i) {
            if (!std::isfinite(f.m.data[i])) {
                return false;
            }
        }
        return f.m.rows > 0;
    };
    std::vector<float> square(4000), step(4000), sine(4000);
    for (size_t i = 0; i < square.size(); ++i) {
        // The sign flips at every sample, so pre-emphasis adds instead of cancelling: x - 0.97 x
        // (-x) = 1.97 x.
        square[i] = i % 2 == 0 ? limit : -limit;
        step[i] = i % 400 < 200 ? limit : -limit;
        // 100 whole cycles in 400 samples is 4000 Hz at 16 kHz, the centre of bin 100 with bins 40
        // Hz apart.
        sine[i] = limit * static_cast<float>(std::sin(2.0 * M_PI * 100.0 * static_cast<double>(i) / 400.0));
    }
    for (const std::vector<float>* x : {&square, &step, &sine}) {
        EXPECT_TRUE(all_finite(*x));
    }
    // The power spectrum squares the values: about 1e20 squared is 1e40, above the largest float
    // of about 3.4e38.
    std::vector<float> beyond = square;
    for (float& v : beyond) {
        v *= 1e9f;  // about 1e20
    }
    EXPECT_FALSE(all_finite(beyond));
}

// Log-mel energies of `x` worked out plainly in double precision: direct DFT,
// Hamming window, mel bank from the formula, no intermediate rounding.
std::vector<double> reference_log_mel(const std::vector<float>& x, int* frames_out)
{
    // The input must hold at least 400 samples, since nothing is padded here. Bins 0 to 199 are
    // used and the one at half the sample rate is left out. For 4000 samples this gives 3600 / 160
    // + 1 = 23 frames.
    const int L = 400, shift = 160, n_fft = 400, bins = 200, n_mels = 80, rate = 16000;
    const int frames = ((int)x.size() - L) / shift + 1;
    auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
    std::vector<double> bank((size_t)n_mels * bins, 0.0);
    // 80 overlapping bands need 82 edge points, so the mel range is cut into 81 equal steps. Band
    // m starts at step m, peaks at m + 1 and ends at m + 2, where band m + 1 has its peak.
    const double lo = mel(0.0), sp = (mel(8000.0) - lo) / (n_mels + 1);
    for (int m = 0; m < n_mels; ++m) {
        double l = lo + m * sp, c = lo + (m + 1) * sp, r = lo + (m + 2) * sp, sum = 0;
        for (int j = 0; j < bins; ++j) {
            double v = mel((double)j * rate / n_fft), w = 0;
            // The weight rises from 0 at the left edge to 1 at the centre and falls back to 0 at
            // the right edge, in a straight line on the mel scale and not in hertz.
            if (l <= v && v <= c) w = (v - l) / (c - l);
            else if (c < v && v <= r) w = (r - v) / (r - c);
            bank[(size_t)m * bins + j] = w;
            sum += w;
        }
        // Scales the weights of a band to a sum of 1, so its energy is a weighted mean over bins.
        // The test on sum keeps a band that no bin falls into at zeros instead of dividing by 0.
        for (int j = 0; j < bins && sum > 0; ++j) bank[(size_t)m * bins + j] /= sum;
    }
    std::vector<double> out((size_t)frames * n_mels);
    std::vector<double> f(L), p(bins);
    for (int t = 0; t < frames; ++t) {
        double mean = 0;
        for (int j = 0; j < L; ++j) {
            // Brings samples of -1 to 1 to the range of 16-bit values. The log energies depend on
            // this scale, so it has to match the frontend's.
            f[j] = (double)x[(size_t)t * shift + j] * 32768.0;
            mean += f[j];
        }
        mean /= L;
        for (int j = 0; j < L; ++j) f[j] -= mean;
        // Runs from the end so that f[j - 1] still holds its unfiltered value. Going forwards,
        // each step would use a sample already filtered.
        for (int j = L - 1; j > 0; --j) f[j] -= 0.97 * f[j - 1];
        // The first sample has no predecessor and uses itself, which leaves 0.03 of it.
        f[0] -= 0.97 * f[0];
        // Dividing by L - 1 makes the window symmetric: both j = 0 and j = 399 give 0.54 - 0.46 =
        // 0.08.
        for (int j = 0; j < L; ++j) f[j] *= 0.54 - 0.46 * std::cos(2 * M_PI * j / (L - 1));
        for (int k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (int j = 0; j < L; ++j) {
                re += f[j] * std::cos(2 * M_PI * k * j / n_fft);
                im -= f[j] * std::sin(2 * M_PI * k * j / n_fft);
            }
            // This lower limit does not show in the result: weights that add up to 1 turn it into
            // a band energy of 1e-10, and the limit of 2^-23, about 1.2e-7, below still decides.
            p[k] = std::max(re * re + im * im, 1e-10);
        }
        for (int m = 0; m < n_mels; ++m) {
            double e = 0;
            for (int k = 0; k < bins; ++k) e += p[k] * bank[(size_t)m * bins + k];
            out[(size_t)t * n_mels + m] = std::log(std::max(e, std::ldexp(1.0, -23)));
        }
    }
    *frames_out = frames;
    return out;
}

TEST(FrontendFbank, SineMatchesDoublePrecisionReference)
{
    struct Case {
        double hz;
        double amp;
    };
    // Bins are 40 Hz apart. 1000 Hz falls on bin 25 exactly, 437.5 Hz lies between bins 10 and 11
    // and 5123 Hz just above bin 128, so energy that leaks into neighbouring bins is compared as
    // well.
    for (const Case tc : {Case{1000.0, 0.5}, Case{437.5, 0.05}, Case{5123.0, 0.3}}) {
        SCOPED_TRACE(tc.hz);
        std::vector<float> x(4000);
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = (float)(tc.amp * std::sin(2 * M_PI * tc.hz * (double)i / 16000.0 + 0.3));
        }
        int frames = 0;
        std::vector<double> ref = reference_log_mel(x, &frames);
        Channel ch(1, 1);
        audio_data_t a = view(x, 16000);
        Features f;
        ASSERT_EQ(fe_test::extract_lfr(ch.c, &a, &f.m), 0);
        ASSERT_EQ(f.m.rows, frames);
        ASSERT_EQ(f.m.cols, 80);
        double worst = 0;
        int peak_band = 0;
        for (int m = 0; m < 80; ++m) {
            // The first 80 values of ref are frame 0, the same frame in which got_peak is searched
            // for below.
            if (ref[m] > ref[peak_band]) peak_band = m;
            for (int t = 0; t < frames; ++t) {
                worst = std::max(worst, std::fabs(f.at(t, m) - ref[(size_t)t * 80 + m]));
            }
        }
        // Single precision with float mel edges against exact arithmetic.
        EXPECT_LT(worst, 5e-3) << "largest log-energy difference";
        // The loudest band is the one around the tone, in both.
        int got_peak = 0;
        for (int m = 0; m < 80; ++m) {
            if (f.at(0, m) > f.at(0, got_peak)) got_peak = m;
        }
        EXPECT_EQ(got_peak, peak_band);
    }
}

// The stages exactly as listed, one after the other.
std::vector<float> plain_log_mel(const frontend_config_t* c, const std::vector<float>& s, int* frames_out)
{
    std::vector<float> out = test_support::plain_log_mel(c, s.data(), s.size(), frames_out);
    // With no frames the callers would compare nothing and pass, so the count is checked here.
    EXPECT_GT(*frames_out, 0);
    return out;
}

TEST(FrontendFbank, FastPathGivesTheSameBitsAsThePlainStages)
{
    audio_data_t wav = {nullptr, 0, 0};
    ASSERT_EQ(read_wav_file((fe_test::source_root() + "/testsrc/sa1.wav").c_str(), &wav), 0);
    // Copies the samples, so the recording can be freed at once and each case can cut its own
    // length from the copy.
    std::vector<float> s(wav.samples, wav.samples + wav.num_samples);
    free_audio_data(&wav);
    struct Case {
        const char* name;
        int frame_length, frame_shift, n_fft, n_mels;
        float low, high;
        size_t samples;
    };
    // The last case has 160 x 130 + 17 = 20817 samples: 20417 / 160 gives 127, so 128 frames with
    // 97 samples left over. Its high cut-off of 0 goes to both paths as it stands.
    const Case cases[] = {
        {"defaults over the bundled recording", 400, 160, 400, 80, 0.0f, 8000.0f, s.size()},
        {"low cut-off 20 Hz", 400, 160, 400, 80, 20.0f, 8000.0f, 40000},
        {"padded 512-point FFT, 40 bands", 320, 100, 512, 40, 60.0f, 7000.0f, 30011},
        {"more than one block of frames, short tail", 400, 160, 400, 80, 0.0f, 0.0f, 160 * 130 + 17},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Channel ch(1, 1);
        ch.c->frame_length = tc.frame_length;
        ch.c->frame_shift = tc.frame_shift;
        ch.c->n_fft = tc.n_fft;
        ch.c->n_mels = tc.n_mels;
        ch.c->low_freq = tc.low;
        ch.c->high_freq = tc.high;
        // min keeps the end iterator inside the recording when a case asks for more samples than
        // it has.
        std::vector<float> x(s.begin(), s.begin() + (long)std::min(tc.samples, s.size()));
        int frames = 0;
        std::vector<float> plain = plain_log_mel(ch.c, x, &frames);
        audio_data_t a = view(x, 16000);
        Features f;
        ASSERT_EQ(fe_test::extract_lfr(ch.c, &a, &f.m), 0);
        ASSERT_EQ(f.m.rows, frames);
        ASSERT_EQ(f.m.cols, tc.n_mels);
        // Compares bits and not values within a tolerance: reordering float operations in the fast
        // path may change the last bit and fails here.
        EXPECT_EQ(memcmp(f.m.data, plain.data(), plain.size() * sizeof(float)), 0);
    }
}

TEST(FrontendFbank, LastRowsRepeatTheLastFrame)
{
    std::vector<float> s = noise(16000, 11);
    audio_data_t a = view(s);
    Channel one(1, 1), five(5, 1);
    Features mel, lfr;
    ASSERT_EQ(fe_test::extract_lfr(one.c, &a, &mel.m), 0);
    ASSERT_EQ(fe_test::extract_lfr(five.c, &a, &lfr.m), 0);
    // 16000 samples give 98 frames, and with a step of 1 there are as many stacked rows.
    const int T = mel.m.rows;
    ASSERT_EQ(lfr.m.rows, T);
    // Row r stacks frames r to r + 4, so the last four rows reach past the end. With T = 98, row
    // 94 holds frames 94 to 97 and then 97 again, and row 97 holds frame 97 five times.
    for (int r = T - 4; r < T; ++r) {
        for (int k = 0; k < 5; ++k) {
            int src = std::min(r + k, T - 1);
            EXPECT_EQ(memcmp(&lfr.m.data[(size_t)r * 400 + k * 80], &mel.m.data[(size_t)src * 80],
                             80 * sizeof(float)), 0)
                << "row " << r << " block " << k;
        }
    }
}

// Stacked rows made while the frames are computed equal the stacking of the
// whole log-mel matrix (apply_lfr) for every width and step: steps above,
// below and equal to the width, one block of frames and more, and tails that
// leave the last rows padded.
TEST(FrontendFbank, StackingAsComputedEqualsStackingTheWholeMatrix)
{
    struct Case {
        int m, n;
        size_t samples;
    };
    // Steps above the width skip frames: 1/3 uses one in three. 7/6 shares one frame between
    // neighbouring rows. 160 x 64 + 240 samples give exactly 64 frames, while 401 and 400 samples
    // give a single frame, which the padding has to repeat to fill a row.
    const Case cases[] = {{5, 1, 16000}, {7, 6, 16000}, {3, 2, 160 * 130 + 17}, {1, 3, 9000},
                          {4, 4, 160 * 64 + 240}, {2, 5, 401}, {6, 1, 400}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.m) + "/" + std::to_string(tc.n) + " over " + std::to_string(tc.samples));
        std::vector<float> s = noise(tc.samples, 29);
        audio_data_t a = view(s);
        Channel one(1, 1), stacked(tc.m, tc.n);
        Features mel, direct, reference;
        ASSERT_EQ(fe_test::extract_lfr(one.c, &a, &mel.m), 0);
        ASSERT_EQ(fe_test::extract_lfr(stacked.c, &a, &direct.m), 0);
        // Only the width and step of stacked matter here; the frames come from the unstacked
        // extraction.
        ASSERT_EQ(apply_lfr(stacked.c, &mel.m, &reference.m), 0);
        ASSERT_EQ(direct.m.rows, reference.m.rows);
        ASSERT_EQ(direct.m.cols, reference.m.cols);
        EXPECT_EQ(memcmp(direct.m.data, reference.m.data, sizeof(float) * (size_t)direct.m.rows * direct.m.cols), 0);
        // The statistics have to be equal exactly. A mean summed in another order could differ in
        // its last bits.
        EXPECT_EQ(direct.m.min, reference.m.min);
        EXPECT_EQ(direct.m.max, reference.m.max);
        EXPECT_EQ(direct.m.mean, reference.m.mean);
    }
}

TEST(FrontendFbank, RefusesConfigurationsItCannotRun)
{
    struct Case {
        const char* name;
        void (*set)(frontend_config_t*);
    };
    // Each case breaks one setting and leaves the others at their defaults; an FFT of 256 points,
    // for example, is too short for the default frame of 400.
    const Case cases[] = {
        {"frame shift 0", [](frontend_config_t* c) { c->frame_shift = 0; }},
        {"frame length 1", [](frontend_config_t* c) { c->frame_length = 1; }},
        {"FFT shorter than a frame", [](frontend_config_t* c) { c->n_fft = 256; }},
        {"no mel bands", [](frontend_config_t* c) { c->n_mels = 0; }},
        {"LFR step 0", [](frontend_config_t* c) { c->lfr_n = 0; }},
        {"LFR width negative", [](frontend_config_t* c) { c->lfr_m = -2; }},
        {"sample rate 0", [](frontend_config_t* c) { c->sample_rate = 0; }},
    };
    std::vector<float> s = noise(4000, 5);
    audio_data_t a = view(s);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Channel ch;
        // Written straight into the channel, because frontend_config_init ignores zero and
        // negative integers and would put the defaults back.
        tc.set(ch.c);
        Features f;
        testing::internal::CaptureStdout();
        EXPECT_EQ(extract_fbank(ch.c, &a, &f.m), -1);
        std::string out = testing::internal::GetCapturedStdout();
        // A missing statistics file also returns -1, so it is the message that shows the
        // configuration was refused.
        EXPECT_NE(out.find("Error: Invalid frontend configuration"), std::string::npos) << out;
        EXPECT_EQ(f.m.data, nullptr);
    }
}

TEST(FrontendFbank, RefusesAudioOfAnotherSampleRate)
{
    std::vector<float> s = noise(8000, 9);
    Channel ch;  // 16 kHz
    audio_data_t a8 = view(s, 8000);
    // The pointer is only a mark and must not be read or freed. That is why f is a bare matrix and
    // not a Features, whose destructor would free it.
    feature_matrix_t sentinel = {reinterpret_cast<float*>(0x1), 3, 4, 1.0f, 2.0f, 3.0f};
    feature_matrix_t f = sentinel;
    testing::internal::CaptureStdout();
    EXPECT_EQ(extract_fbank(ch.c, &a8, &f), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error: Audio sample rate 8000 Hz does not match the configured 16000 Hz"),
              std::string::npos) << out;
    EXPECT_EQ(memcmp(&f, &sentinel, sizeof(f)), 0) << "output changed on failure";

    // The same audio with a matching channel, or of unknown rate, is accepted.
    ch.c->sample_rate = 8000;
    // Writing the rate directly derives nothing, so the cut-off is lowered by hand to half of
    // 8000.
    ch.c->high_freq = 4000.0f;
    Features g, h;
    EXPECT_EQ(fe_test::extract_lfr(ch.c, &a8, &g.m), 0);
    audio_data_t unknown = view(s, 0);
    EXPECT_EQ(fe_test::extract_lfr(ch.c, &unknown, &h.m), 0);
}

TEST(FrontendFbank, NullArgumentsAreRefused)
{
    std::vector<float> s = noise(1000, 1);
    audio_data_t a = view(s);
    // Claims 1000 samples behind a null pointer, so a check of the count alone would let it
    // through.
    audio_data_t no_samples = {nullptr, 1000, 0};
    Channel ch;
    Features f;
    EXPECT_EQ(extract_fbank(nullptr, &a, &f.m), -1);
    EXPECT_EQ(extract_fbank(ch.c, nullptr, &f.m), -1);
    EXPECT_EQ(extract_fbank(ch.c, &no_samples, &f.m), -1);
    EXPECT_EQ(extract_fbank(ch.c, &a, nullptr), -1);
    EXPECT_EQ(fe_test::extract_lfr(ch.c, &no_samples, &f.m), -1);
}

}  // namespace

namespace {

// Gathers rows as they are handed on: the values joined end to end, the next index expected, and
// whether every index so far came in turn from 0.
struct StreamedRows {
    std::vector<float> values;
    int next = 0;
    bool in_order = true;
};

// ctx has to point to a StreamedRows. The row is copied, so nothing depends on how long the
// pointer stays valid after the call.
void collect_row(void* ctx, const float* values, int index, int cols)
{
    StreamedRows* s = static_cast<StreamedRows*>(ctx);
    // Once an index is out of turn, in_order stays false: the && then skips the comparison and
    // next is no longer advanced.
    s->in_order = s->in_order && index == s->next++;
    s->values.insert(s->values.end(), values, values + cols);
}

// The extraction with one option set.
int extract_rows(const frontend_config_t* ch, const audio_data_t* a, feature_matrix_t* info, fbank_row_fn fn,
                 void* ctx)
{
    // The empty braces leave all other options off. On success info receives the size and
    // statistics of the features, but its data stays null, since the rows go to fn alone.
    fbank_options_t o = {};
    o.row_fn = fn;
    o.row_ctx = ctx;
    return extract_fbank_with(ch, a, info, &o);
}

int extract_kept(const frontend_config_t* ch, const audio_data_t* a, feature_matrix_t* out, fbank_memo_t* memo)
{
    // On success out and the memo point to the same matrix. It belongs to the memo, so callers
    // release it through fbank_memo_free and never through out.
    fbank_options_t o = {};
    o.keep = memo;
    return extract_fbank_with(ch, a, out, &o);
}

int extract_reuse(const frontend_config_t* ch, const audio_data_t* a, feature_matrix_t* out, fbank_memo_t* memo)
{
    // The matrix in out belongs to the caller either way: taken over from the memo when the
    // extraction matches, newly made when it does not. The memo still has to be passed to
    // fbank_memo_free.
    fbank_options_t o = {};
    o.reuse = memo;
    return extract_fbank_with(ch, a, out, &o);
}

// CMVN statistics in the scratch folder's parent (found as "../models/am.mvn").
void write_cmvn(const ScratchDir& dir)
{
    // Shifts run from -3 to 0.99 and scales from 0.5 to 0.899. They differ from column to column,
    // so a row normalised with the wrong column's values shows up. The loader refuses scales that
    // are not positive, so keep them above 0.
    std::vector<float> shifts(400), scales(400);
    for (int i = 0; i < 400; ++i) {
        shifts[i] = -3.0f + 0.01f * (float)i;
        scales[i] = 0.5f + 0.001f * (float)i;
    }
    fe_test::write_text(dir.parent() / "models" / "am.mvn", fe_test::cmvn_text(shifts, scales));
}

}  // namespace

// Rows handed on as they are made carry the same values, statistics and
// console lines as the whole matrix, with the statistics file and without.
TEST(FrontendFbank, RowByRowExtractionEqualsTheWholeMatrix)
{
    struct Case {
        int m, n;
        size_t samples;
        bool cmvn;
    };
    // The widths 5, 7, 1 and 2 give 400, 560, 80 and 160 columns, so rows as wide as the 400
    // statistics, wider and narrower are all covered.
    const Case cases[] = {{5, 1, 16000, true}, {5, 1, 160 * 130 + 17, false}, {7, 6, 16000, true},
                          {1, 3, 9000, true}, {2, 5, 401, true}};
    {
        // Without a statistics file both fail, with the same line.
        ScratchDir dir;
        std::vector<float> s = noise(16000, 7);
        audio_data_t a = view(s, 16000);
        Channel ch;
        Features whole;
        StreamedRows rows;
        feature_matrix_t info = {nullptr, 0, 0, 0.0f, 0.0f, 0.0f};
        testing::internal::CaptureStdout();
        EXPECT_EQ(extract_fbank(ch.c, &a, &whole.m), -1);
        const std::string whole_lines = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        EXPECT_EQ(extract_rows(ch.c, &a, &info, collect_row, &rows), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), whole_lines);
        // Two empty outputs would be equal too, so the expected line is looked for as well.
        EXPECT_NE(whole_lines.find("错误: 找不到CMVN统计文件"), std::string::npos) << whole_lines;
        EXPECT_TRUE(rows.values.empty());
    }
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.m) + "/" + std::to_string(tc.n) + (tc.cmvn ? " with CMVN" : ""));
        ScratchDir dir;
        if (tc.cmvn) {
            write_cmvn(dir);
        } else {
            // These statistics leave the log-mels as they are, so any difference in such a case
            // comes from the way rows are made and not from the normalisation.
            fe_test::write_identity_cmvn(dir);
        }
        std::vector<float> s = noise(tc.samples, 7);
        audio_data_t a = view(s, 16000);
        Channel ch(tc.m, tc.n);
        Features whole;
        testing::internal::CaptureStdout();
        ASSERT_EQ(extract_fbank(ch.c, &a, &whole.m), 0);
        // Taken before the second run, as the console lines of both runs are compared word for
        // word.
        const std::string whole_lines = testing::internal::GetCapturedStdout();
        StreamedRows rows;
        feature_matrix_t info = {nullptr, 0, 0, 0.0f, 0.0f, 0.0f};
        testing::internal::CaptureStdout();
        ASSERT_EQ(extract_rows(ch.c, &a, &info, collect_row, &rows), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), whole_lines);
        EXPECT_TRUE(rows.in_order);
        // No matrix is left behind in info, so there is nothing to free.
        EXPECT_EQ(info.data, nullptr);
        EXPECT_EQ(info.rows, whole.m.rows);
        EXPECT_EQ(info.cols, whole.m.cols);
        ASSERT_EQ(rows.values.size(), (size_t)whole.m.rows * whole.m.cols);
        EXPECT_EQ(memcmp(rows.values.data(), whole.m.data, rows.values.size() * sizeof(float)), 0);
        // Compares the bits of the floats, so even 0 and -0 would count as different.
        EXPECT_EQ(memcmp(&info.min, &whole.m.min, sizeof(float)), 0);
        EXPECT_EQ(memcmp(&info.max, &whole.m.max, sizeof(float)), 0);
        EXPECT_EQ(memcmp(&info.mean, &whole.m.mean, sizeof(float)), 0);
    }
}

TEST(FrontendFbank, RowByRowExtractionRefusesWhatExtractFbankRefuses)
{
    // 100 samples lie below the 241 needed for one padded frame.
    std::vector<float> s = noise(100, 3);
    audio_data_t a = view(s, 16000);
    Channel ch;
    StreamedRows rows;
    feature_matrix_t info = {nullptr, 0, 0, 0.0f, 0.0f, 0.0f};
    testing::internal::CaptureStdout();
    EXPECT_EQ(extract_rows(ch.c, &a, &info, collect_row, &rows), -1);  // shorter than one frame
    EXPECT_EQ(extract_rows(ch.c, &a, &info, nullptr, &rows), -1);
    // Ends the capture and drops the text, as other tests check the wording.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(rows.values.empty());
    EXPECT_EQ(info.rows, 0);
}

// Kept features serve a later extraction only for the same channel, the same
// samples and the same statistics; either way the result and the lines are
// those of extract_fbank.
TEST(FrontendFbank, KeptFeaturesServeOnlyTheSameExtraction)
{
    ScratchDir dir;
    write_cmvn(dir);
    std::vector<float> s = noise(16000, 5);
    audio_data_t a = view(s, 16000);
    Channel ch;
    Features expected;
    testing::internal::CaptureStdout();
    ASSERT_EQ(extract_fbank(ch.c, &a, &expected.m), 0);
    const std::string lines = testing::internal::GetCapturedStdout();
    const size_t bytes = (size_t)expected.m.rows * expected.m.cols * sizeof(float);

    enum Change { kNone, kChannel, kSamples, kStatistics };
    // Each change starts with an empty memo, fills it from the same extraction and only then
    // alters one thing.
    for (Change change : {kNone, kChannel, kSamples, kStatistics}) {
        SCOPED_TRACE(change);
        fbank_memo_t memo = {};
        feature_matrix_t kept = {nullptr, 0, 0, 0.0f, 0.0f, 0.0f};
        testing::internal::CaptureStdout();
        ASSERT_EQ(extract_kept(ch.c, &a, &kept, &memo), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), lines);
        // Because this matrix belongs to the memo, kept is a bare struct: a Features would free it
        // a second time.
        ASSERT_EQ(kept.data, memo.features.data);
        EXPECT_EQ(memcmp(kept.data, expected.m.data, bytes), 0);

        Channel other;
        std::vector<float> copy = s;
        // The copy has equal values at another address and still counts as a change. The memo is
        // matched by where the samples lie, so equal contents are not enough.
        audio_data_t b = change == kSamples ? view(copy, 16000) : a;
        if (change == kChannel) {
            other.c->low_freq = 20.0f;
        }
        if (change == kStatistics) {
            // Rewritten after the features were kept, so the reuse has to notice that the file at
            // the same path no longer holds the same statistics.
            fe_test::write_text(dir.parent() / "models" / "am.mvn",
                                fe_test::cmvn_text(std::vector<float>(400, 1.0f), std::vector<float>(400, 2.0f)));
        }
        Features again, fresh;
        testing::internal::CaptureStdout();
        // A full extraction under the changed conditions gives the values and lines that the reuse
        // has to reproduce.
        ASSERT_EQ(extract_fbank(change == kChannel ? other.c : ch.c, &b, &fresh.m), 0);
        const std::string fresh_lines = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        ASSERT_EQ(extract_reuse(change == kChannel ? other.c : ch.c, &b, &again.m, &memo), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), fresh_lines);
        EXPECT_EQ(again.m.data == kept.data, change == kNone) << "the kept matrix is taken over only when unchanged";
        ASSERT_EQ(again.m.rows, fresh.m.rows);
        EXPECT_EQ(memcmp(again.m.data, fresh.m.data, (size_t)fresh.m.rows * fresh.m.cols * sizeof(float)), 0);
        EXPECT_EQ(memcmp(&again.m.mean, &fresh.m.mean, sizeof(float)), 0);
        if (change == kNone) {
            EXPECT_EQ(memo.features.data, nullptr) << "the memo is emptied when its matrix is taken";
        }
        // Frees the kept matrix where it was not taken over. After a takeover the memo is empty,
        // and the matrix is freed by again.
        fbank_memo_free(&memo);
        if (change == kStatistics) {
            // Puts back the statistics that expected and lines were made with, so that a change
            // listed after this one starts from the same file.
            write_cmvn(dir);
        }
    }
}

// Options that ask for more than one way of delivering the result, or a row
// context without its function, are refused with a line before any work: the
// output and the memos are left as they were. No options at all is the plain
// extraction.
TEST(FrontendFbank, ConflictingOptionsAreRefused)
{
    ScratchDir dir;
    write_cmvn(dir);
    std::vector<float> s = noise(16000, 9);
    audio_data_t a = view(s, 16000);
    Channel ch;
    Features plain;
    testing::internal::CaptureStdout();
    ASSERT_EQ(extract_fbank(ch.c, &a, &plain.m), 0);
    const std::string plain_lines = testing::internal::GetCapturedStdout();

    fbank_memo_t keep = {};
    fbank_memo_t reuse = {};
    StreamedRows rows;
    struct Case {
        const char* name;
        bool skip_cmvn;
        fbank_memo_t* keep;
        fbank_memo_t* reuse;
        fbank_row_fn fn;
        void* ctx;
    };
    // Each case is refused for a pair of settings that do not go together, not for one being
    // wrong. The last sets a row context but no function to pass it to.
    const Case cases[] = {
        {"no CMVN and keep", true, &keep, nullptr, nullptr, nullptr},
        {"no CMVN and rows", true, nullptr, nullptr, collect_row, &rows},
        {"keep and reuse", false, &keep, &reuse, nullptr, nullptr},
        {"keep and rows", false, &keep, nullptr, collect_row, &rows},
        {"reuse and rows", false, nullptr, &reuse, collect_row, &rows},
        {"row context without function", false, nullptr, nullptr, nullptr, &rows},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        fbank_options_t o = {};
        o.skip_cmvn = tc.skip_cmvn;
        o.keep = tc.keep;
        o.reuse = tc.reuse;
        o.row_fn = tc.fn;
        o.row_ctx = tc.ctx;
        // The odd sizes and statistics are marks: a refusal that cleared or filled the output
        // would change them.
        feature_matrix_t out = {nullptr, 7, 8, 1.0f, 2.0f, 3.0f};
        testing::internal::CaptureStdout();
        EXPECT_EQ(extract_fbank_with(ch.c, &a, &out, &o), -1);
        const std::string lines = testing::internal::GetCapturedStdout();
        // rfind with position 0 only looks at the start, so the output has to begin with this
        // text.
        EXPECT_EQ(lines.rfind("Error: The filterbank options", 0), 0u) << lines;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(out.rows, 7);
        EXPECT_EQ(out.cols, 8);
        // keep and rows are shared by all cases, so work begun in one before its refusal would
        // show here.
        EXPECT_EQ(keep.features.data, nullptr);
        EXPECT_TRUE(rows.values.empty());
    }

    Features none;
    testing::internal::CaptureStdout();
    // A null options pointer has to give the same lines and the same bits as extract_fbank.
    ASSERT_EQ(extract_fbank_with(ch.c, &a, &none.m, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), plain_lines);
    ASSERT_EQ(none.m.rows, plain.m.rows);
    EXPECT_EQ(memcmp(none.m.data, plain.m.data, (size_t)plain.m.rows * plain.m.cols * sizeof(float)), 0);
}

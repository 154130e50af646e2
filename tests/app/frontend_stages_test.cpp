// The frontend's stages one by one: mel bank, power spectrum, log-mel, LFR,
// preprocessing, statistics and the framing and window variant.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <random>

#include "frontend.h"

namespace {

// The expected weights come from working the mel triangles by hand, so this case pins the bank's
// absolute values; the next test checks only its shape.
TEST(FrontendMelBank, TinyBankMatchesHandComputedWeights)
{
    // 2 bands over 4 bins of 2 kHz at 16 kHz: mel(8000) = 2840.0, spacing
    // 946.67; bins at mel 0, 1521.4, 2146.1, 2545.7.
    std::vector<float> bank(2 * 4);
    create_tricurvebank(2, 8, 16000, 0.0f, 8000.0f, bank.data());
    // Band 0 spans mel 0 to 1893.3, so only bin 1 lies inside it and its weight normalises to 1.
    // Band 1 spans 946.67 to 2840.0: bins 1, 2 and 3 have heights 0.607, 0.733 and 0.311, and
    // dividing each by their sum 1.651 gives the three values listed.
    const float expected[2][4] = {{0.0f, 1.0f, 0.0f, 0.0f},
                                  {0.0f, 0.36767333f, 0.44398226f, 0.18834441f}};
    for (int m = 0; m < 2; ++m) {
        for (int j = 0; j < 4; ++j) {
            EXPECT_NEAR(bank[m * 4 + j], expected[m][j], 2e-6f) << "band " << m << " bin " << j;
        }
    }
}

// Checks properties that hold for any bank size: no negative weight, rows that sum to 1, a single
// rise and fall, and peaks in band order. The cases vary the band count, FFT size, rate and lower
// edge.
TEST(FrontendMelBank, RowsAreNormalisedTriangles)
{
    struct Case {
        int n_mels, n_fft, rate;
        float low, high;
    };
    for (const Case tc : {Case{80, 400, 16000, 0.0f, 8000.0f}, Case{80, 400, 16000, 20.0f, 8000.0f},
                          Case{40, 512, 8000, 0.0f, 4000.0f}}) {
        SCOPED_TRACE(tc.n_mels);
        const int bins = tc.n_fft / 2;
        // Prefilled with -1 so that an entry the bank builder leaves unwritten fails the
        // non-negative check below.
        std::vector<float> bank((size_t)tc.n_mels * bins, -1.0f);
        create_tricurvebank(tc.n_mels, tc.n_fft, tc.rate, tc.low, tc.high, bank.data());
        int prev_peak = -1;
        for (int m = 0; m < tc.n_mels; ++m) {
            const float* row = &bank[(size_t)m * bins];
            double sum = 0;
            int peak = 0;
            for (int j = 0; j < bins; ++j) {
                ASSERT_GE(row[j], 0.0f);
                sum += row[j];
                // The strict comparison keeps the first of equal maxima, and the slope checks
                // below accept equal neighbours.
                if (row[j] > row[peak]) peak = j;
            }
            // Such a band can fall between two bins and catch neither, leaving an all-zero row. It
            // cannot sum to 1 and has no peak, so it is skipped and prev_peak keeps the value of
            // the last non-empty band.
            if (sum == 0) continue;  // a band narrower than a bin
            EXPECT_NEAR(sum, 1.0, 1e-5) << "band " << m;
            // Rising to the peak, falling after it; peaks move up with the band.
            for (int j = 1; j <= peak; ++j) EXPECT_LE(row[j - 1], row[j]) << m << "/" << j;
            for (int j = peak + 1; j < bins; ++j) EXPECT_LE(row[j], row[j - 1]) << m << "/" << j;
            // Equal peaks are allowed because neighbouring narrow bands can share their strongest
            // bin.
            EXPECT_GE(peak, prev_peak);
            prev_peak = peak;
        }
    }
}

// Compares apply_tricurvebank with a plain sum over all 200 bins. Exact equality is possible
// because adding a zero product leaves a float sum unchanged, so bins outside the band may be
// skipped as long as the others are added in the same order.
TEST(FrontendMelBank, LogEnergiesUseOnlyTheBandsWeights)
{
    std::vector<float> bank(80 * 200);
    create_tricurvebank(80, 400, 16000, 0.0f, 8000.0f, bank.data());
    // Random positive spectra: the sparse sum equals the full-row sum bit for bit.
    std::vector<float> power(3 * 200);
    unsigned s = 42;
    for (float& p : power) {
        s = s * 1664525u + 1013904223u;
        // The top 24 bits of s give a fraction in [0, 1) that a float holds exactly. The exponent
        // runs from -10 to 29, so the values differ widely in size and a changed order of addition
        // is likely to show in the last bits.
        p = std::ldexp((float)(s >> 8) / 16777216.0f, (int)(s % 40) - 10);
    }
    power[5] = 1e-10f;
    std::vector<float> got(3 * 80);
    apply_tricurvebank(power.data(), 3, 80, 400, bank.data(), got.data());
    for (int t = 0; t < 3; ++t) {
        for (int m = 0; m < 80; ++m) {
            float e = 0.0f;
            // Summed in float and in rising bin order on purpose; a double sum or another order
            // could round differently and break the exact comparison.
            for (int j = 0; j < 200; ++j) e += power[t * 200 + j] * bank[m * 200 + j];
            // Energies below 2^-23 are raised to it before the logarithm, which keeps an empty or
            // silent band finite.
            float want = logf(e < 1.1920929e-07f ? 1.1920929e-07f : e);
            ASSERT_EQ(got[t * 80 + m], want) << t << "/" << m;
        }
    }
    // A spectrum at the power floor gives ln(2^-23) in every band.
    std::vector<float> quiet(200, 1e-10f), floor_out(80);
    // Each row sums to 1 or is empty, so the band energy is about 1e-10 or 0. Both lie below 2^-23
    // and end at the same logarithm.
    apply_tricurvebank(quiet.data(), 1, 80, 400, bank.data(), floor_out.data());
    for (float v : floor_out) EXPECT_NEAR(v, -15.942385f, 1e-5f);
}

TEST(FrontendPowerSpectrum, KnownTransforms)
{
    // Only N / 2 = 200 bins are produced, so the Nyquist bin, number 200, is not part of the
    // output.
    const int L = 400, N = 400, bins = 200;
    std::vector<float> frames(3 * L, 0.0f), power(3 * bins);
    frames[0] = 1.0f;                                   // impulse: flat spectrum of 1
    for (int j = 0; j < L; ++j) {                       // cosine at bin 25, amplitude 2
        frames[L + j] = 2.0f * (float)std::cos(2 * M_PI * 25 * j / N);
    }                                                   // frame 2 stays zero: the floor
    ASSERT_EQ(compute_power_spectrum(frames.data(), 3, L, N, power.data()), 0);
    for (int j = 0; j < bins; ++j) {
        EXPECT_NEAR(power[j], 1.0f, 1e-5f) << j;
        // Exact, unlike the impulse check: zero power is replaced by the floor constant itself.
        EXPECT_EQ(power[2 * bins + j], 1e-10f) << j;
    }
    EXPECT_NEAR(power[bins + 25], 400.0f * 400.0f, 1.0f);  // (A N / 2)^2
    EXPECT_LT(power[bins + 24], 1e-3f);
    EXPECT_LT(power[bins + 26], 1e-3f);

    // A frame shorter than the FFT is zero padded: the 200-sample impulse
    // pair in a 256-point FFT has power 2 + 2 cos(2 pi k 100 / 256).
    std::vector<float> shortf(200, 0.0f), p2(128);
    shortf[0] = 1.0f;
    shortf[100] = 1.0f;
    ASSERT_EQ(compute_power_spectrum(shortf.data(), 1, 200, 256, p2.data()), 0);
    for (int k = 0; k < 128; ++k) {
        // The clamp matters where the two impulses cancel: at k = 32 the phase is 12.5 turns, the
        // cosine is -1 and the power is 0, so the floor is expected. At k = 0 they add up to 4.
        double want = std::max(2.0 + 2.0 * std::cos(2 * M_PI * k * 100 / 256.0), 1e-10);
        EXPECT_NEAR(p2[k], want, 1e-5) << k;
    }
    // Refused inputs return -1: a 400-sample frame that does not fit a 256-point FFT, a null input
    // and a frame count of 0.
    EXPECT_EQ(compute_power_spectrum(frames.data(), 1, L, 256, power.data()), -1);
    EXPECT_EQ(compute_power_spectrum(nullptr, 1, L, N, power.data()), -1);
    EXPECT_EQ(compute_power_spectrum(frames.data(), 0, L, N, power.data()), -1);
}

// Block i takes input rows i*n to i*n + m - 1, with indexes past the end replaced by the last row.
// There is one block for each start inside the input, so 7 rows with n = 2 give 4 blocks starting
// at 0, 2, 4 and 6, the last being row 6 three times.
TEST(FrontendLfr, StacksRowsAndRepeatsTheLastOne)
{
    // Input row r holds r*10 + column.
    const int T = 7, d = 2;
    std::vector<float> in(T * d);
    for (int r = 0; r < T; ++r)
        for (int c = 0; c < d; ++c) in[r * d + c] = (float)(r * 10 + c);
    feature_matrix_t input = {in.data(), T, d, 0, 0, 0};
    struct Case {
        int m, n;
        std::vector<std::vector<int>> rows;  // input row of each block
    };
    const Case cases[] = {
        {1, 1, {{0}, {1}, {2}, {3}, {4}, {5}, {6}}},
        {5, 1, {{0, 1, 2, 3, 4}, {1, 2, 3, 4, 5}, {2, 3, 4, 5, 6}, {3, 4, 5, 6, 6},
                {4, 5, 6, 6, 6}, {5, 6, 6, 6, 6}, {6, 6, 6, 6, 6}}},
        {3, 2, {{0, 1, 2}, {2, 3, 4}, {4, 5, 6}, {6, 6, 6}}},
        {2, 3, {{0, 1}, {3, 4}, {6, 6}}},
        {1, 7, {{0}}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << "m=" << tc.m << " n=" << tc.n);
        frontend_config_t* ch = frontend_channel_init(nullptr);
        ch->lfr_m = tc.m;
        ch->lfr_n = tc.n;
        // Starts with a null data pointer; apply_lfr allocates the buffer, and the test frees it
        // at the end of each case.
        feature_matrix_t out = {nullptr, 0, 0, 0, 0, 0};
        ASSERT_EQ(apply_lfr(ch, &input, &out), 0);
        ASSERT_EQ(out.rows, (int)tc.rows.size());
        ASSERT_EQ(out.cols, tc.m * d);
        double sum = 0;
        for (int i = 0; i < out.rows; ++i) {
            for (int k = 0; k < tc.m; ++k) {
                for (int c = 0; c < d; ++c) {
                    // Slot k of a block starts k * d values into its row. For m = 3, n = 2, the
                    // element i = 1, k = 2, c = 1 sits at 6 + 4 + 1 = 11 and must be 41, from
                    // input row 4, column 1.
                    float v = out.data[(size_t)i * out.cols + k * d + c];
                    EXPECT_EQ(v, (float)(tc.rows[i][k] * 10 + c)) << i << "/" << k;
                    sum += v;
                }
            }
        }
        EXPECT_EQ(out.min, 0.0f);
        // The last slot of the last block holds the highest input row used. That need not be row
        // 6: with m = 1 and n = 7 only row 0 is used and the maximum is 1.
        EXPECT_EQ(out.max, (float)(tc.rows.back().back() * 10 + 1));
        EXPECT_FLOAT_EQ(out.mean, (float)(sum / (out.rows * out.cols)));
        free(out.data);
        frontend_channel_free(ch);
    }
}

TEST(FrontendLfr, RefusesMissingInputAndBadSteps)
{
    float v[2] = {1, 2};
    feature_matrix_t input = {v, 1, 2, 0, 0, 0};
    feature_matrix_t out = {nullptr, 0, 0, 0, 0, 0};
    frontend_config_t* ch = frontend_channel_init(nullptr);
    EXPECT_EQ(apply_lfr(ch, nullptr, &out), -1);
    EXPECT_EQ(apply_lfr(nullptr, &input, &out), -1);
    // A step of 0 would never move on through the input, so it has to be refused.
    ch->lfr_n = 0;
    EXPECT_EQ(apply_lfr(ch, &input, &out), -1);
    // Holds after all three refusals, so a caller has nothing to free when the call fails.
    EXPECT_EQ(out.data, nullptr);
    frontend_channel_free(ch);
}

// The raw matrix borrows the caller's samples as one row, while the scaled one is a separate
// buffer multiplied by 32768, for example 0.5 to 16384. The inputs are sums of few powers of two,
// so even the means compare exactly.
TEST(FrontendPreprocess, RawViewAndScaledCopyWithStatistics)
{
    std::vector<float> s = {0.5f, -0.25f, 0.0f, 0.125f};
    audio_data_t a = {s.data(), 4, 16000};
    feature_matrix_t raw = {nullptr, 0, 0, 0, 0, 0}, scaled = raw;
    ASSERT_EQ(preprocess_audio(&a, &raw, &scaled), 0);
    EXPECT_EQ(raw.data, s.data());
    EXPECT_EQ(raw.rows, 1);
    EXPECT_EQ(raw.cols, 4);
    EXPECT_EQ(raw.min, -0.25f);
    EXPECT_EQ(raw.max, 0.5f);
    EXPECT_EQ(raw.mean, 0.09375f);
    ASSERT_NE(scaled.data, s.data());
    const float want[] = {16384.0f, -8192.0f, 0.0f, 4096.0f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(scaled.data[i], want[i]);
    EXPECT_EQ(scaled.min, -8192.0f);
    EXPECT_EQ(scaled.max, 16384.0f);
    EXPECT_EQ(scaled.mean, 3072.0f);
    // Only the scaled copy is freed; raw.data points into the vector s, which frees its own
    // storage.
    free(scaled.data);

    audio_data_t empty = {s.data(), 0, 0}, none = {nullptr, 4, 0};
    EXPECT_EQ(preprocess_audio(&empty, &raw, &scaled), -1);
    EXPECT_EQ(preprocess_audio(&none, &raw, &scaled), -1);
    EXPECT_EQ(preprocess_audio(nullptr, &raw, &scaled), -1);
}

TEST(FrontendStats, EmptyMatrixKeepsItsStatistics)
{
    // With 0 rows there is no first element to start the extremes from and no count to divide by,
    // so the earlier values must survive.
    feature_matrix_t m = {nullptr, 0, 5, 1.0f, 2.0f, 3.0f};
    feature_matrix_update_stats(&m);
    EXPECT_EQ(m.min, 1.0f);
    EXPECT_EQ(m.max, 2.0f);
    EXPECT_EQ(m.mean, 3.0f);
    // The mean of many values is not lost to float rounding.
    std::vector<float> v(1 << 20, 1.0f);
    v[0] = 1e7f;
    feature_matrix_t big = {v.data(), 1 << 10, 1 << 10, 0, 0, 0};
    feature_matrix_update_stats(&big);
    // The sum is 10000000 + 1048575 = 11048575 over 1048576 elements, a mean of about 10.5367.
    EXPECT_FLOAT_EQ(big.mean, (float)((1e7 + (double)((1 << 20) - 1)) / (1 << 20)));
    EXPECT_EQ(big.max, 1e7f);
    EXPECT_EQ(big.min, 1.0f);
}

// Statistics against the plain definition, bit for bit: per row four double
// partial sums (element j into sum j % 4, the tail into the first) added to
// an extended-precision total, minimum and maximum by `<` and `>` in index
// order. Rows of every length around the four-wide steps, and the cases
// where the order of comparisons decides: zeros of both signs as extremes,
// NaN (first or later), infinities.
TEST(FrontendStats, MatchThePlainDefinitionBitForBit)
{
    auto plain = [](const std::vector<float>& v, int rows, int cols, float* lo, float* hi, float* mean) {
        long double total = 0.0L;
        for (int r = 0; r < rows; ++r) {
            const float* row = v.data() + (size_t)r * cols;
            double a[4] = {0.0, 0.0, 0.0, 0.0};
            // Starting from the first element decides the NaN cases: a NaN here stays to the end,
            // since comparisons with it are false, while a later NaN is passed over.
            if (r == 0) *lo = *hi = row[0];
            int j = 0;
            for (; j + 4 <= cols; j += 4)
                for (int k = 0; k < 4; ++k) a[k] += row[j + k];
            // For 7 columns, elements 0 to 3 go into the four sums and elements 4 to 6 all go into
            // a[0].
            for (; j < cols; ++j) a[0] += row[j];
            for (int c = 0; c < cols; ++c) {
                *lo = row[c] < *lo ? row[c] : *lo;
                *hi = row[c] > *hi ? row[c] : *hi;
            }
            // The grouping is part of the definition, because floating-point addition in another
            // order can round differently.
            total += (long double)((a[0] + a[1]) + (a[2] + a[3]));
        }
        *mean = (float)(total / (long double)((size_t)rows * cols));
    };
    // Compares bytes, since == would treat 0.0 and -0.0 as equal and a NaN as different from
    // itself.
    auto same = [](float a, float b) { return memcmp(&a, &b, sizeof(a)) == 0; };
    std::mt19937 rng(3);
    std::normal_distribution<float> value(0.0f, 2.0f);
    const float specials[] = {0.0f, -0.0f, std::nanf(""), INFINITY, -INFINITY};
    for (int cols : {1, 2, 3, 4, 5, 7, 8, 9, 13, 400, 401}) {
        for (int trial = 0; trial < 60; ++trial) {
            const int rows = 1 + trial % 4;
            std::vector<float> v((size_t)rows * cols);
            for (float& x : v) x = value(rng);
            const int kind = trial % 6;  // 0: plain values, else some special values placed
            if (kind == 1) {
                for (float& x : v) x = std::fabs(x);  // minimum near 0: zeros of either sign decide
                v[rng() % v.size()] = 0.0f;
                // This may hit the same index as the line above, and with a single element it
                // must; the later write then wins.
                v[rng() % v.size()] = -0.0f;
            } else if (kind == 2) {
                for (float& x : v) x = -std::fabs(x);
                v[rng() % v.size()] = -0.0f;
                v[rng() % v.size()] = 0.0f;
            } else if (kind >= 3) {
                // Kind 3 places a special value at index 0, where the extremes start; kinds 4 and
                // 5 may put it anywhere. The second write can replace the first.
                v[kind == 3 ? 0 : rng() % v.size()] = specials[rng() % 5];
                v[rng() % v.size()] = specials[rng() % 5];
            }
            float lo = 0, hi = 0, mean = 0;
            plain(v, rows, cols, &lo, &hi, &mean);
            feature_matrix_t m = {v.data(), rows, cols, 0.0f, 0.0f, 0.0f};
            feature_matrix_update_stats(&m);
            ASSERT_TRUE(same(m.min, lo)) << cols << "/" << trial << ": " << m.min << " vs " << lo;
            ASSERT_TRUE(same(m.max, hi)) << cols << "/" << trial << ": " << m.max << " vs " << hi;
            // Any NaN is accepted for the mean, because its sign and payload bits depend on how
            // the sums were formed.
            ASSERT_TRUE(same(m.mean, mean) || (std::isnan(m.mean) && std::isnan(mean))) << cols << "/" << trial;
        }
    }
}

// With snip set, only whole frames count: 1 + (1000 - 400) / 160 = 4, and 399 samples give none.
// Without it the count is the length over the step, rounded: (1000 + 80) / 160 = 6, 79 samples
// give 0 and 80 give 1.
TEST(FrontendKaldiHelpers, StridedFramingCounts)
{
    std::vector<float> s(1000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = (float)i;
    struct Case {
        int count, snip, frames;
    };
    for (const Case tc : {Case{1000, 1, 4}, Case{399, 1, 0}, Case{400, 1, 1}, Case{1000, 0, 6},
                          Case{79, 0, 0}, Case{80, 0, 1}}) {
        SCOPED_TRACE(testing::Message() << tc.count << " snip=" << tc.snip);
        // Starts at -1 so that an expected count of 0 proves the function wrote it.
        int frames = -1;
        float* f = kaldi_get_strided(s.data(), tc.count, 400, 160, tc.snip, &frames);
        EXPECT_EQ(frames, tc.frames);
        if (tc.frames == 0) {
            EXPECT_EQ(f, nullptr);
            continue;
        }
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < frames; ++i) {
            for (int j = 0; j < 400; ++j) {
                int k = i * 160 + j;
                // Frame i starts at sample i * 160, and positions past the input are zero. Without
                // snip, frame 5 of the 1000 samples starts at 800, so its second half is zeros.
                ASSERT_EQ(f[i * 400 + j], k < tc.count ? (float)k : 0.0f) << i << "/" << j;
            }
        }
        free(f);
    }
}

TEST(FrontendKaldiHelpers, WindowProcessingWithoutDither)
{
    const int L = 400;
    std::vector<float> x(L);
    for (int j = 0; j < L; ++j) x[j] = (float)std::sin(0.1 * j) * 1000.0f;
    frontend_config_t* c = frontend_channel_init(nullptr);
    // Dither adds noise, which would make the exact comparison below impossible.
    c->dither = 0.0f;

    // "hamming": DC removal, pre-emphasis, Hamming, as the pipeline does.
    std::vector<float> h = x, ref = x;
    ASSERT_EQ(kaldi_apply_window_processing(h.data(), 1, L, c), 0);
    // A float sum, not a double one, because the result is compared byte for byte.
    float sum = 0.0f;
    for (float v : ref) sum += v;
    for (float& v : ref) v -= sum / (float)L;
    // Runs from the end down so that ref[j - 1] is still the unfiltered sample when it is
    // subtracted.
    for (int j = L - 1; j > 0; --j) ref[j] -= 0.97f * ref[j - 1];
    // The first sample has no predecessor and uses itself, which leaves 0.03 of its value.
    ref[0] -= 0.97f * ref[0];
    // Kept before the window is applied, as the base for the povey check further down.
    std::vector<float> pre = ref;
    for (int j = 0; j < L; ++j) {
        // The angle is computed in double and rounded to float once, before cosf; other rounding
        // could change the last bit.
        ref[j] *= 0.54f - 0.46f * cosf((float)(j * 6.283185307179586 / (L - 1)));
    }
    EXPECT_EQ(memcmp(h.data(), ref.data(), sizeof(float) * L), 0);

    // Any other name: the povey window, zero at both ends.
    strcpy(c->window_type, "povey");
    std::vector<float> p = x;
    ASSERT_EQ(kaldi_apply_window_processing(p.data(), 1, L, c), 0);
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_NEAR(p[L - 1], 0.0f, 1e-3f);
    int mid = L / 2;
    // The middle sample, 200 of 0 to 399, lies just past the window's centre, so the weight is
    // slightly below 1.
    double w = std::pow(0.5 - 0.5 * std::cos(2 * M_PI * mid / (L - 1)), 0.85);
    EXPECT_NEAR(p[mid], pre[mid] * w, std::fabs(pre[mid]) * 1e-5 + 1e-4);

    // With dither the frame changes but stays finite.
    c->dither = 1.0f;
    // All-zero input stays zero through DC removal, pre-emphasis and windowing, so a non-zero
    // output can come only from the dither.
    std::vector<float> d(L, 0.0f);
    srand(1);
    ASSERT_EQ(kaldi_apply_window_processing(d.data(), 1, L, c), 0);
    bool changed = false;
    for (float v : d) {
        ASSERT_TRUE(std::isfinite(v));
        changed = changed || v != 0.0f;
    }
    EXPECT_TRUE(changed);
    // A frame length of 1 is refused; the window formulas divide by L - 1, which would be 0.
    EXPECT_EQ(kaldi_apply_window_processing(d.data(), 1, 1, c), -1);
    frontend_channel_free(c);
}

}  // namespace

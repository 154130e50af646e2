// Long recordings are stacked by two threads: every feature and every
// statistic equals what the single-threaded row-by-row extraction makes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "frontend.h"

namespace {

struct StreamedRows {
    std::vector<float> values;
    int rows = 0;
};

void keep_row(void* ctx, const float* values, int index, int cols)
{
    StreamedRows* s = static_cast<StreamedRows*>(ctx);
    EXPECT_EQ(index, s->rows);
    s->values.insert(s->values.end(), values, values + cols);
    s->rows++;
}

// Speech-like samples: a few tones, noise and a silent stretch.
std::vector<float> recording(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const bool quiet = (i / 8000) % 5 == 3;
        s[i] = quiet ? 0.0f
                     : static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 1375 * t)) +
                           noise(rng);
    }
    return s;
}

TEST(FbankSplit, TwoThreadRowsEqualTheRowByRowExtraction)
{
    struct Case {
        int samples;
        int lfr_m;
        int lfr_n;
    };
    // Row counts below, at and past the split threshold (512 rows), odd
    // counts, and stacking steps that make the halves share frames.
    const Case cases[] = {
        {400 + 160 * 510, 5, 1},  {400 + 160 * 511, 5, 1}, {400 + 160 * 512 + 7, 5, 1},
        {177137, 5, 1},           {400 + 160 * 3001, 7, 3}, {400 + 160 * 2000, 1, 2},
    };
    uint32_t seed = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples, lfr " << c.lfr_m << "/" << c.lfr_n);
        std::vector<float> samples = recording(static_cast<size_t>(c.samples), seed++);
        audio_data_t audio = {samples.data(), c.samples, 16000};
        frontend_config_t overrides = {16000, 400, 160, 80, 400, "hamming", c.lfr_m, c.lfr_n, 0.0f, 8000.0f, 1.0f, 1};
        frontend_config_t* channel = frontend_channel_init(&overrides);
        ASSERT_NE(channel, nullptr);
        testing::internal::CaptureStdout();  // the missing-statistics warnings
        feature_matrix_t whole = {};
        const int rc_whole = extract_fbank(channel, &audio, &whole);
        StreamedRows streamed;
        feature_matrix_t info = {};
        const int rc_rows = extract_fbank_rows(channel, &audio, &info, keep_row, &streamed);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc_whole, 0);
        ASSERT_EQ(rc_rows, 0);
        ASSERT_EQ(whole.rows, streamed.rows);
        ASSERT_EQ(static_cast<size_t>(whole.rows) * static_cast<size_t>(whole.cols), streamed.values.size());
        EXPECT_EQ(memcmp(whole.data, streamed.values.data(), streamed.values.size() * sizeof(float)), 0);
        EXPECT_EQ(memcmp(&whole.min, &info.min, sizeof(float)), 0);
        EXPECT_EQ(memcmp(&whole.max, &info.max, sizeof(float)), 0);
        EXPECT_EQ(memcmp(&whole.mean, &info.mean, sizeof(float)), 0);
        free(whole.data);
        frontend_channel_free(channel);
    }
}

}  // namespace

// Long recordings are made by several threads: every feature and every statistic
// of the whole-matrix and the row-by-row extraction equals the plain stages
// worked one after the other on one thread, stacked by hand; features kept
// for a later extraction and taken over by it are the plain one's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../app/frontend_fixtures.h"
#include "fbank_plain.h"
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

// A fresh empty folder, entered for the life of the object.
class EmptyFolder {
public:
    EmptyFolder()
    {
        char tmpl[] = "/tmp/fbank_split_XXXXXX";
        if (mkdtemp(tmpl) == nullptr || getcwd(old_, sizeof(old_)) == nullptr || chdir(tmpl) != 0) {
            abort();
        }
        dir_ = tmpl;
    }
    ~EmptyFolder()
    {
        if (chdir(old_) == 0) {
            rmdir(dir_.c_str());
        }
    }

private:
    char old_[4096];
    std::string dir_;
};

// The plain log-mel frames stacked into low-frame-rate rows (the last frame
// repeated past the end), with their statistics.
feature_matrix_t plain_stacked(const frontend_config_t* c, const std::vector<float>& s, std::vector<float>* rows)
{
    int frames = 0;
    const std::vector<float> mel = test_support::plain_log_mel(c, s.data(), s.size(), &frames);
    const int n = (frames + c->lfr_n - 1) / c->lfr_n;
    const size_t cols = static_cast<size_t>(c->lfr_m) * static_cast<size_t>(c->n_mels);
    rows->assign(static_cast<size_t>(n) * cols, 0.0f);
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < c->lfr_m; ++k) {
            const int t = std::min(i * c->lfr_n + k, frames - 1);
            memcpy(rows->data() + static_cast<size_t>(i) * cols + static_cast<size_t>(k) * static_cast<size_t>(c->n_mels),
                   mel.data() + static_cast<size_t>(t) * static_cast<size_t>(c->n_mels),
                   sizeof(float) * static_cast<size_t>(c->n_mels));
        }
    }
    feature_matrix_t m = {rows->data(), n, static_cast<int32_t>(cols), 0.0f, 0.0f, 0.0f};
    feature_matrix_update_stats(&m);
    return m;
}

void expect_same_stats(const feature_matrix_t& got, const feature_matrix_t& want)
{
    EXPECT_EQ(memcmp(&got.min, &want.min, sizeof(float)), 0);
    EXPECT_EQ(memcmp(&got.max, &want.max, sizeof(float)), 0);
    EXPECT_EQ(memcmp(&got.mean, &want.mean, sizeof(float)), 0);
}

TEST(FbankSplit, SplitRowsEqualThePlainStages)
{
    struct Case {
        int samples;
        int lfr_m;
        int lfr_n;
    };
    // Row counts below, at and past the split threshold (512 rows), odd
    // counts, and stacking steps that make the halves share frames. The
    // statistics file shifts by 0 and scales by 1 (exact in the
    // normalisation): rows are the stacked log-mel energies.
    EmptyFolder folder;
    fe_test::write_text("models/am.mvn", fe_test::cmvn_text(std::vector<float>(CMVN_DIM, 0.0f),
                                                           std::vector<float>(CMVN_DIM, 1.0f)));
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
        std::vector<float> plain_rows;
        const feature_matrix_t plain = plain_stacked(channel, samples, &plain_rows);
        testing::internal::CaptureStdout();  // the statistics lines
        feature_matrix_t whole = {};
        const int rc_whole = extract_fbank(channel, &audio, &whole);
        StreamedRows streamed;
        feature_matrix_t info = {};
        fbank_options_t by_rows = {};
        by_rows.row_fn = keep_row;
        by_rows.row_ctx = &streamed;
        const int rc_rows = extract_fbank_with(channel, &audio, &info, &by_rows);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc_whole, 0);
        ASSERT_EQ(rc_rows, 0);
        ASSERT_EQ(whole.rows, plain.rows);
        ASSERT_EQ(whole.cols, plain.cols);
        ASSERT_EQ(streamed.rows, plain.rows);
        ASSERT_EQ(streamed.values.size(), plain_rows.size());
        EXPECT_EQ(memcmp(whole.data, plain_rows.data(), plain_rows.size() * sizeof(float)), 0);
        EXPECT_EQ(memcmp(streamed.values.data(), plain_rows.data(), plain_rows.size() * sizeof(float)), 0);
        expect_same_stats(whole, plain);
        expect_same_stats(info, plain);
        free(whole.data);
        frontend_channel_free(channel);
    }
    std::filesystem::remove_all("models");
}

TEST(FbankSplit, KeptAndReusedExtractionsGiveThePlainFeatures)
{
    // With a statistics file, so that rows are normalised as they are made.
    EmptyFolder folder;
    std::vector<float> shifts(CMVN_DIM);
    std::vector<float> scales(CMVN_DIM);
    for (int i = 0; i < CMVN_DIM; ++i) {
        shifts[static_cast<size_t>(i)] = -1.0f + 0.01f * static_cast<float>(i % 37);
        scales[static_cast<size_t>(i)] = 0.5f + 0.003f * static_cast<float>(i % 53);
    }
    fe_test::write_text("models/am.mvn", fe_test::cmvn_text(shifts, scales));
    uint32_t seed = 11;
    // One block of rows, fewer than the split takes, and a split recording.
    for (const int samples : {400 + 160 * 40, 400 + 160 * 300, 400 + 160 * 2999 + 3}) {
        SCOPED_TRACE(samples);
        std::vector<float> rec = recording(static_cast<size_t>(samples), seed++);
        audio_data_t audio = {rec.data(), samples, 16000};
        frontend_config_t* channel = frontend_channel_init(nullptr);
        ASSERT_NE(channel, nullptr);
        testing::internal::CaptureStdout();
        feature_matrix_t plain = {};
        ASSERT_EQ(extract_fbank(channel, &audio, &plain), 0);
        const std::string plain_lines = testing::internal::GetCapturedStdout();
        ASSERT_NE(plain_lines.find("models/am.mvn"), std::string::npos);
        const std::vector<float> want(plain.data, plain.data + static_cast<size_t>(plain.rows) * plain.cols);

        fbank_memo_t memo = {};
        fbank_options_t keep = {};
        keep.keep = &memo;
        feature_matrix_t kept = {};
        testing::internal::CaptureStdout();
        const int rc = extract_fbank_with(channel, &audio, &kept, &keep);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), plain_lines);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(memo.features.data, kept.data);
        EXPECT_EQ(memcmp(kept.data, want.data(), want.size() * sizeof(float)), 0);
        expect_same_stats(kept, plain);

        // Taken over by the later extraction, with the plain one's lines.
        fbank_options_t reuse = {};
        reuse.reuse = &memo;
        feature_matrix_t taken = {};
        testing::internal::CaptureStdout();
        ASSERT_EQ(extract_fbank_with(channel, &audio, &taken, &reuse), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), plain_lines);
        EXPECT_EQ(taken.data, kept.data);
        EXPECT_EQ(memo.features.data, nullptr);
        EXPECT_EQ(memcmp(taken.data, want.data(), want.size() * sizeof(float)), 0);
        expect_same_stats(taken, plain);
        free(taken.data);
        fbank_memo_free(&memo);
        free(plain.data);
        frontend_channel_free(channel);
    }
    // A recording too short for one frame: nothing kept, one error line.
    std::vector<float> short_rec(100, 0.1f);
    audio_data_t audio = {short_rec.data(), 100, 16000};
    frontend_config_t* channel = frontend_channel_init(nullptr);
    fbank_memo_t memo = {};
    fbank_options_t keep = {};
    keep.keep = &memo;
    feature_matrix_t none = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(extract_fbank_with(channel, &audio, &none, &keep), -1);
    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_NE(lines.find("too few for one analysis frame"), std::string::npos) << lines;
    EXPECT_EQ(memo.features.data, nullptr);
    EXPECT_EQ(none.data, nullptr);
    frontend_channel_free(channel);
    std::filesystem::remove_all("models");
}

}  // namespace

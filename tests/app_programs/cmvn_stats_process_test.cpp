// cmvn_stats run as a process: statistics of recordings of sound, checked
// against a reference computed here from the frontend's rows and loaded back
// as the frontend loads them; recordings over which columns do not vary
// (silence) are refused and nothing is written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend.h"
#include "program_fixtures.h"

namespace {

namespace fs = std::filesystem;
using prog_test::contains;
using prog_test::ProjectLayout;

class CmvnStatsProcess : public ::testing::Test {
protected:
    ProjectLayout layout_;
};

// A tone burst over a noise floor: every column varies.
std::vector<float> sound(size_t count)
{
    std::vector<float> s = prog_test::burst(count);
    uint32_t seed = 7;
    for (float& v : s) {
        seed = seed * 1664525u + 1013904223u;
        v += 0.002f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    }
    return s;
}

TEST_F(CmvnStatsProcess, StatisticsOfSoundLoadAndMatchTheirRows)
{
    const std::vector<float> samples = sound(48000);
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/sound.wav", samples));
    const prog_test::RunResult r =
        layout_.run(CMVN_STATS_BIN, {"models/am.mvn", "testsrc/sound.wav"}, layout_.root());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The reference: mean and deviation of each column of the stacked rows.
    audio_data_t audio = {nullptr, 0, 0};
    testing::internal::CaptureStdout();
    ASSERT_EQ(read_wav_file((layout_.root() / "testsrc/sound.wav").c_str(), &audio), 0);
    frontend_config_t* channel = frontend_channel_init(nullptr);
    fbank_options_t lfr_only = {};
    lfr_only.skip_cmvn = true;
    feature_matrix_t rows = {};
    ASSERT_EQ(extract_fbank_with(channel, &audio, &rows, &lfr_only), 0);
    float* shifts = nullptr;
    float* scales = nullptr;
    const int loaded = load_cmvn((layout_.root() / "models/am.mvn").c_str(), &shifts, &scales);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(loaded, 0);
    for (int c = 0; c < CMVN_DIM; ++c) {
        double sum = 0.0, sq = 0.0;
        for (int t = 0; t < rows.rows; ++t) {
            const double v = rows.data[static_cast<size_t>(t) * CMVN_DIM + c];
            sum += v;
            sq += v * v;
        }
        const double mean = sum / rows.rows;
        const double sd = std::sqrt(sq / rows.rows - mean * mean);
        ASSERT_NEAR(shifts[c], -mean, 1e-5 * std::fabs(mean)) << c;
        ASSERT_NEAR(scales[c], 1.0 / sd, 1e-4 / sd) << c;
    }
    free(shifts);
    free(scales);
    free(rows.data);
    frontend_channel_free(channel);
    free_audio_data(&audio);
}

// Silence, alone or beside another silent file: every column is constant.
// The tool says so, on standard error too, exits 1 and writes nothing (a
// previous file stays as it was).
TEST_F(CmvnStatsProcess, SilenceIsRefusedAndNothingIsWritten)
{
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/silence.wav", std::vector<float>(32000, 0.0f)));
    ASSERT_TRUE(prog_test::write_wav(layout_.root() / "testsrc/silence2.wav", std::vector<float>(16000, 0.0f)));
    const struct {
        const char* name;
        std::vector<std::string> wavs;
    } cases[] = {
        {"one silent file", {"testsrc/silence.wav"}},
        {"two silent files", {"testsrc/silence.wav", "testsrc/silence2.wav"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool previous : {false, true}) {
            fs::remove(layout_.root() / "models/am.mvn");
            if (previous) {
                FILE* f = fopen((layout_.root() / "models/am.mvn").c_str(), "w");
                ASSERT_NE(f, nullptr);
                fputs("previous\n", f);
                fclose(f);
            }
            std::vector<std::string> args = {"models/am.mvn"};
            args.insert(args.end(), c.wavs.begin(), c.wavs.end());
            const prog_test::RunResult r = layout_.run(CMVN_STATS_BIN, args, layout_.root());
            EXPECT_EQ(r.status, 1);
            const std::string line = "Error: 400 of 400 columns do not vary over the recordings (column 1 first: "
                                     "standard deviation 0, below 0.0001)";
            EXPECT_TRUE(contains(r.out, line)) << r.out;
            EXPECT_TRUE(contains(r.err, line)) << r.err;
            EXPECT_TRUE(contains(r.out, "models/am.mvn is not written")) << r.out;
            EXPECT_EQ(fs::exists(layout_.root() / "models/am.mvn"), previous);
            if (previous) {
                EXPECT_EQ(prog_test::read_text(layout_.root() / "models/am.mvn"), "previous\n");
            }
        }
    }
}

}  // namespace

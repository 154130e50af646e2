// The encoder API over the bundled models as a streaming user meets it: the
// recording handed to codeflow in blocks of any size (one row, a few, one
// short of the model's block, whole blocks, mixed) gives every frame the
// same output bytes as the whole recording through codeflow_batch. The model
// keeps a window over past rows from one execution to the next, so a short
// block must not leave its padding in that window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend.h"
#include "oru_encoder.h"
#include "../support/quiet_encoder.h"

namespace encoder_blocks {

constexpr int kIn = ORU_ENCODER_INPUT_DIM;
constexpr int kOut = ORU_ENCODER_OUTPUT_DIM;
const std::string kRoot = ORU_SOURCE_DIR;

// The bundled recording's feature rows as vadprobe makes them (the frontend
// finds models/am.mvn from the project root).
const std::vector<float>& sa1_rows()
{
    static std::vector<float> rows;
    if (!rows.empty()) {
        return rows;
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr || chdir(kRoot.c_str()) != 0) {
        return rows;
    }
    testing::internal::CaptureStdout();
    audio_data_t audio = {nullptr, 0, 0};
    frontend_config_t* channel = frontend_channel_init(nullptr);
    feature_matrix_t f = {};
    if (read_wav_file("testsrc/sa1.wav", &audio) == 0 && channel != nullptr && extract_fbank(channel, &audio, &f) == 0 &&
        f.cols == kIn) {
        rows.assign(f.data, f.data + static_cast<size_t>(f.rows) * kIn);
    }
    testing::internal::GetCapturedStdout();
    free(f.data);
    free_audio_data(&audio);
    frontend_channel_free(channel);
    if (chdir(cwd) != 0) {
        rows.clear();
    }
    return rows;
}

// The recording through the encoder in blocks of the sizes of `pattern`, over
// and over; the first block starts the recording (codeflow_batch), the rest
// go on with it (codeflow). A 129-row block is more than codeflow takes: it
// is refused with 7, and the rows then go as 128 and 1. Empty on a failure.
std::vector<float> run_in_blocks(oru_encoder_ctx_t* ctx, const std::vector<float>& rows, const std::vector<int>& pattern,
                                 std::string* why)
{
    const int count = static_cast<int>(rows.size() / kIn);
    std::vector<float> out(static_cast<size_t>(count) * kOut);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int at = 0;
    for (size_t i = 0; at < count; ++i) {
        int n = std::min(pattern[i % pattern.size()], count - at);
        const float* block = rows.data() + static_cast<size_t>(at) * kIn;
        oru_encoder_result_t result = {};
        if (at > 0 && n > 128) {
            if (codeflow(ctx, block, n, &result) != ORU_ENCODER_ERROR_BATCH_TOO_LARGE) {
                *why = "a block of " + std::to_string(n) + " rows was not refused";
                break;
            }
            n = 128;
        }
        const int ret = at == 0 ? codeflow_batch(ctx, block, n, &result) : codeflow(ctx, block, n, &result);
        if (ret != 0 || result.num_frames != n) {
            *why = "block at row " + std::to_string(at) + ": " + oru_encoder_get_last_error(ctx);
            break;
        }
        memcpy(out.data() + static_cast<size_t>(at) * kOut, result.data, sizeof(float) * static_cast<size_t>(n) * kOut);
        at += n;
    }
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    if (at < count) {
        out.clear();
    }
    return out;
}

class EncoderBlocks : public ::testing::TestWithParam<const char*> {};

TEST_P(EncoderBlocks, EveryBlockSizeGivesTheWholeRecordingsBytes)
{
    const std::vector<float>& rows = sa1_rows();
    ASSERT_EQ(rows.size(), static_cast<size_t>(644) * kIn);
    const int count = static_cast<int>(rows.size() / kIn);
    oru_encoder_ctx_t* ctx = test_support::open_quiet_encoder(kRoot + "/models/" + GetParam());
    ASSERT_NE(ctx, nullptr);

    // The reference: the whole recording in one call.
    std::vector<float> whole;
    {
        oru_encoder_result_t result = {};
        testing::internal::CaptureStdout();
        const int ret = codeflow_batch(ctx, rows.data(), count, &result);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(ret, 0) << oru_encoder_get_last_error(ctx);
        whole.assign(result.data, result.data + static_cast<size_t>(count) * kOut);
    }
    // Each pattern over the recording's first `frames` rows (0: all of it). A
    // short block costs the execution of its whole block, so one-row blocks
    // run over the first 300 rows only: past two block boundaries, where the
    // window over past rows must carry the recording's rows; the model is
    // causal, so those frames equal the whole recording's.
    const struct {
        std::vector<int> blocks;
        int frames;
    } patterns[] = {
        {{1}, 300}, {{7}, 0}, {{127}, 0}, {{128}, 0}, {{129}, 0},
        {{5, 128, 1, 129, 64, 127, 2, 128, 300 % 128, 7}, 0},
    };
    for (const auto& p : patterns) {
        const std::vector<int>& pattern = p.blocks;
        const int frames = p.frames > 0 ? std::min(p.frames, count) : count;
        std::string name;
        for (int n : pattern) name += std::to_string(n) + " ";
        SCOPED_TRACE("blocks of " + name + "over " + std::to_string(frames) + " rows");
        std::string why;
        const std::vector<float> prefix(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(frames) * kIn);
        const std::vector<float> got = run_in_blocks(ctx, prefix, pattern, &why);
        ASSERT_EQ(got.size(), static_cast<size_t>(frames) * kOut) << why;
        int differ = 0, first = -1;
        for (int f = 0; f < frames; ++f) {
            const size_t at = static_cast<size_t>(f) * kOut;
            if (memcmp(got.data() + at, whole.data() + at, sizeof(float) * kOut) != 0) {
                differ++;
                first = first < 0 ? f : first;
            }
        }
        EXPECT_EQ(differ, 0) << "of " << frames << " frames; first " << first;
    }
    // A new recording after all that still starts afresh.
    {
        oru_encoder_result_t result = {};
        testing::internal::CaptureStdout();
        const int ret = codeflow_batch(ctx, rows.data(), count, &result);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(memcmp(result.data, whole.data(), whole.size() * sizeof(float)), 0);
    }
    test_support::close_quiet_encoder(ctx);
}

INSTANTIATE_TEST_SUITE_P(BundledModels, EncoderBlocks,
                         ::testing::Values("vad_encoder_host.oru", "vad_encoder_oru.oru"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).find("host") != std::string::npos ? std::string("Host")
                                                                                               : std::string("Accelerator");
                         });

}  // namespace encoder_blocks

// A client of the encoder API (oru_encoder.h) linked through vad_client alone:
// recordings streamed through codeflow in blocks of any size on one context.
// After oru_encoder_start_recording, a second recording gives every frame the
// bytes a fresh context gives it; without the call its first frames carry the
// first recording's rows in the model's window over past rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "oru_encoder.h"
#include "../support/quiet_encoder.h"

namespace {

constexpr int kIn = ORU_ENCODER_INPUT_DIM;
constexpr int kOut = ORU_ENCODER_OUTPUT_DIM;

// Feature rows of a made-up recording: values of normalised features (a few
// units around 0) that change from row to row, different for each seed.
std::vector<float> recording(int rows, uint32_t seed)
{
    std::vector<float> v(static_cast<size_t>(rows) * kIn);
    for (size_t i = 0; i < v.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        const float row = static_cast<float>(i / kIn);
        v[i] = 1.5f * std::sin(row * 0.11f + static_cast<float>(i % kIn) * 0.03f) + noise;
    }
    return v;
}

// The rows through codeflow in blocks of `block` rows, going on with the
// recording the context is running. The outputs, or empty after a failure.
std::vector<float> stream(oru_encoder_ctx_t* ctx, const std::vector<float>& rows, int block, std::string* why)
{
    const int count = static_cast<int>(rows.size() / kIn);
    std::vector<float> out(static_cast<size_t>(count) * kOut);
    testing::internal::CaptureStdout();
    int at = 0;
    while (at < count) {
        const int n = count - at < block ? count - at : block;
        oru_encoder_result_t result = {};
        if (codeflow(ctx, rows.data() + static_cast<size_t>(at) * kIn, n, &result) != 0 || result.num_frames != n) {
            *why = "block at row " + std::to_string(at) + ": " + oru_encoder_get_last_error(ctx);
            break;
        }
        memcpy(out.data() + static_cast<size_t>(at) * kOut, result.data, sizeof(float) * static_cast<size_t>(n) * kOut);
        at += n;
    }
    testing::internal::GetCapturedStdout();
    if (at < count) {
        out.clear();
    }
    return out;
}

int differing_frames(const std::vector<float>& a, const std::vector<float>& b, int* first)
{
    int differ = 0;
    *first = -1;
    for (size_t f = 0; f * kOut < a.size() && f * kOut < b.size(); ++f) {
        if (memcmp(a.data() + f * kOut, b.data() + f * kOut, sizeof(float) * kOut) != 0) {
            differ++;
            *first = *first < 0 ? static_cast<int>(f) : *first;
        }
    }
    return differ;
}

class EncoderClient : public ::testing::TestWithParam<const char*> {};

TEST_P(EncoderClient, SecondRecordingAfterStartRecordingIsAFreshContextsBytes)
{
    const std::string model = std::string(ORU_SOURCE_DIR) + "/models/" + GetParam();
    const std::vector<float> first = recording(300, 1);
    const std::vector<float> second = recording(200, 2);
    // The blocks of the first recording leave an unfinished block (300 =
    // 2 x 128 + 44 at 128, 7 x 37 + 41 at 37) and rows in the model's window.
    for (const int block : {128, 37}) {
        SCOPED_TRACE("blocks of " + std::to_string(block));
        std::string why;
        oru_encoder_ctx_t* fresh = test_support::open_quiet_encoder(model);
        ASSERT_NE(fresh, nullptr);
        const std::vector<float> reference = stream(fresh, second, block, &why);
        test_support::close_quiet_encoder(fresh);
        ASSERT_EQ(reference.size(), second.size() / kIn * kOut) << why;

        for (const bool start : {true, false}) {
            SCOPED_TRACE(start ? "with oru_encoder_start_recording" : "without it");
            oru_encoder_ctx_t* ctx = test_support::open_quiet_encoder(model);
            ASSERT_NE(ctx, nullptr);
            ASSERT_EQ(stream(ctx, first, block, &why).size(), first.size() / kIn * kOut) << why;
            if (start) {
                ASSERT_EQ(oru_encoder_start_recording(ctx), 0) << oru_encoder_get_last_error(ctx);
            }
            const std::vector<float> got = stream(ctx, second, block, &why);
            test_support::close_quiet_encoder(ctx);
            ASSERT_EQ(got.size(), reference.size()) << why;
            int first_differing = -1;
            const int differ = differing_frames(got, reference, &first_differing);
            if (start) {
                EXPECT_EQ(differ, 0) << "first differing frame " << first_differing;
            } else {
                // The first recording's rows (and its unfinished block) stand
                // before the second's: its first frames differ.
                EXPECT_GT(differ, 0);
                EXPECT_EQ(first_differing, 0);
            }
        }
    }
}

// A block is one execution of the model, whose input and output ports hold
// 128 rows in the bundled models: a context asked for larger blocks is
// refused at creation, with the port's line on standard error; 128 and
// fewer are taken.
TEST_P(EncoderClient, BlocksLargerThanTheModelsPortsAreRefused)
{
    const std::string model = std::string(ORU_SOURCE_DIR) + "/models/" + GetParam();
    for (const int rows : {129, 256, 128, 64}) {
        SCOPED_TRACE("max_batch_frames " + std::to_string(rows));
        const oru_encoder_config_t config = {model.c_str(), 1, rows, 0.00047655729576945305f, 0.00047655729576945305f,
                                             0, 0};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        oru_encoder_ctx_t* ctx = oru_encoder_init(&config);
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        if (rows > 128) {
            EXPECT_EQ(ctx, nullptr);
            EXPECT_NE(err.find("不足一个批次"), std::string::npos) << err;
        } else {
            EXPECT_NE(ctx, nullptr) << err;
        }
        test_support::close_quiet_encoder(ctx);
    }
}

INSTANTIATE_TEST_SUITE_P(BundledModels, EncoderClient,
                         ::testing::Values("vad_encoder_host.oru", "vad_encoder_oru.oru", "vad_encoder_legacy.oru"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             const std::string name = info.param;
                             return name.find("host") != std::string::npos     ? std::string("Host")
                                    : name.find("legacy") != std::string::npos ? std::string("Legacy")
                                                                               : std::string("Accelerator");
                         });

}  // namespace

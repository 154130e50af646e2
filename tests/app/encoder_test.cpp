// Encoder inference context over the stand-in API: block splitting, result
// codes, statistics; and the shared utilities (quantisation, softmax, sizes).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../support/quiet_encoder.h"
#include "client_fake_oru.h"
#include "frontend_fixtures.h"
#include "oru_encoder.h"

namespace {

class EncoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_fake_oru.reset();
        model_ = write_fake_model(dir_.file("model.oru"));
        // Filled by member order, so a change in the order of oru_encoder_config_t would shift the
        // values. It keeps a pointer into model_, which therefore has to stay unchanged while
        // config_ is in use.
        config_ = {model_.c_str(), 1, 128, 0.00047655729576945305f, 0.00047655729576945305f, 0, 0};
    }
    // Writes verbose into config_ on each call, so the value of an earlier call does not stay.
    // stdout is kept in out_ for the tests that read it, stderr is dropped, and null comes back
    // when init fails.
    oru_encoder_ctx_t *make(int verbose = 0)
    {
        config_.verbose = verbose;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        oru_encoder_ctx_t *ctx = oru_encoder_init(&config_);
        out_ = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        return ctx;
    }
    static void destroy(oru_encoder_ctx_t *ctx) { test_support::close_quiet_encoder(ctx); }
    // Feature rows whose values are the frame number.
    static std::vector<float> rows(int frames)
    {
        std::vector<float> v(static_cast<size_t>(frames) * 400);
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = static_cast<float>(i / 400);
        }
        return v;
    }
    fe_test::ScratchDir dir_;
    std::string model_;
    oru_encoder_config_t config_ = {};
    std::string out_;
};

TEST_F(EncoderTest, BlocksOf128FramesRunAsOneOr129AsTwo)
{
    struct Case {
        int frames;
        int executions;
        std::vector<int> block_rows;
    };
    for (const Case &c : {Case{128, 1, {128}}, Case{129, 2, {128, 1}}, Case{300, 3, {128, 128, 44}}, Case{5, 1, {5}}}) {
        SCOPED_TRACE(c.frames);
        // The execution count is compared with the case's own number, so it starts from 0 each
        // time.
        g_fake_oru.reset();
        oru_encoder_ctx_t *ctx = make(1);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(oru_encoder_set_debug_level(ctx, 3), 0);
        const std::vector<float> in = rows(c.frames);
        oru_encoder_result_t result = {};
        testing::internal::CaptureStdout();
        ASSERT_EQ(codeflow_batch(ctx, in.data(), c.frames, &result), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_fake_oru.executes, c.executions);
        EXPECT_EQ(g_fake_oru.nonzero_input_rows.size(), c.block_rows.size());
        // An ASSERT, since the loop below indexes the result by frame.
        ASSERT_EQ(result.num_frames, c.frames);
        EXPECT_EQ(result.dims, 248);
        EXPECT_EQ(result.status, 0);
        // The stand-in writes frame number (within its block) + column; scale 1.
        for (int t = 0; t < c.frames; ++t) {
            for (int col : {0, 1, 247}) {
                // Frame 128 is the first row of the second block, but its input holds 128, so
                // column 1 is expected to be 129. Blocks joined in the wrong order or at the wrong
                // offset would fail here.
                ASSERT_FLOAT_EQ(result.data[t * 248 + col], static_cast<float>(t + col)) << t;
            }
        }
        if (c.executions > 1) {
            EXPECT_NE(out.find("✅ 批量推理完成: " + std::to_string(c.frames) + "帧"), std::string::npos);
            EXPECT_NE(out.find("批次 1/" + std::to_string(c.executions) + " 完成: 128帧"), std::string::npos);
            // Several blocks are gathered in batch_output, while a single block is left in
            // output_buffer. Both belong to the context, so result.data must not be used after
            // destroy().
            EXPECT_EQ(result.data, ctx->batch_output);
        } else {
            EXPECT_EQ(result.data, ctx->output_buffer);
        }
        const oru_encoder_perf_stats_t *stats = oru_encoder_get_perf_stats(ctx);
        ASSERT_NE(stats, nullptr);
        // One inference is counted for each block, but frames are counted without the padding: 129
        // frames are 2 inferences and 129 frames, not 256.
        EXPECT_EQ(stats->total_inferences, static_cast<uint64_t>(c.executions));
        EXPECT_EQ(stats->total_frames, static_cast<uint64_t>(c.frames));
        destroy(ctx);
    }
}

// Each codeflow_batch call is one recording: the model's state (a window over
// past rows) is reset once before its first block, whatever the block
// count; one-block calls continue the recording. A failing reset stops the
// call before anything runs.
TEST_F(EncoderTest, EveryBatchStartsTheModelAfresh)
{
    oru_encoder_ctx_t *ctx = make();
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> in = rows(300);
    oru_encoder_result_t result = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(codeflow_batch(ctx, in.data(), 300, &result), 0);
    // Three blocks, 128 + 128 + 44, but one reset: a reset between the blocks would cut the model
    // off from the rows before.
    EXPECT_EQ(g_fake_oru.resets, 1);
    EXPECT_EQ(g_fake_oru.executes, 3);
    EXPECT_EQ(codeflow_batch(ctx, in.data(), 5, &result), 0);
    EXPECT_EQ(g_fake_oru.resets, 2);
    // codeflow goes on with the recording: its 5 rows follow the batch's 5
    // in one block, run from the recording's start again (the short batch
    // left padding in the model's state), not as a new recording of 5 rows.
    const int executes = g_fake_oru.executes;
    EXPECT_EQ(codeflow(ctx, in.data(), 5, &result), 0);
    EXPECT_EQ(g_fake_oru.resets, 3);
    EXPECT_EQ(g_fake_oru.executes, executes + 1);
    ASSERT_FALSE(g_fake_oru.nonzero_input_rows.empty());
    // Both calls' rows, fixture rows 0..4 twice (row 0 holds zeros).
    EXPECT_EQ(g_fake_oru.nonzero_input_rows.back(), 8);
    g_fake_oru.reset_result = ORU_FAIL;
    testing::internal::CaptureStderr();
    // The failed reset gives 5, the same code as a failed execution; the error text tells the two
    // apart.
    EXPECT_EQ(codeflow_batch(ctx, in.data(), 300, &result), 5);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    // Still 3 + 1 + 1 = 5 executions from the calls before, so nothing ran after the failed reset.
    EXPECT_EQ(g_fake_oru.executes, 5);
    EXPECT_STREQ(oru_encoder_get_last_error(ctx), "oRU状态重置失败");
    destroy(ctx);
}

// oru_encoder_start_recording between two recordings streamed through
// codeflow: the model is reset and the unfinished block of the first is
// dropped, so the second's first block holds its own rows only. Without the
// call the second's rows join the first's unfinished block.
TEST_F(EncoderTest, StartRecordingBeginsANewRecordingOnTheContext)
{
    EXPECT_EQ(oru_encoder_start_recording(nullptr), ORU_ENCODER_ERROR_INVALID_INPUT);
    const std::vector<float> in = rows(5);
    // The run without the call is the control: it shows that the rows of the first recording do
    // carry over, so the count of 2 in the other run is due to the call.
    for (const bool start : {false, true}) {
        SCOPED_TRACE(start ? "with the call" : "without the call");
        g_fake_oru.reset();
        oru_encoder_ctx_t *ctx = make();
        ASSERT_NE(ctx, nullptr);
        oru_encoder_result_t result = {};
        testing::internal::CaptureStdout();
        EXPECT_EQ(codeflow(ctx, in.data(), 5, &result), 0);
        // Taken after the first codeflow, so resets made by codeflow itself do not disturb the
        // comparison.
        const int resets = g_fake_oru.resets;
        if (start) {
            EXPECT_EQ(oru_encoder_start_recording(ctx), 0);
            EXPECT_EQ(g_fake_oru.resets, resets + 1);
        }
        const int executes = g_fake_oru.executes;
        EXPECT_EQ(codeflow(ctx, in.data(), 3, &result), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_fake_oru.executes, executes + 1);
        // back() on an empty vector is undefined, so the test has to stop here if nothing was
        // recorded.
        ASSERT_FALSE(g_fake_oru.nonzero_input_rows.empty());
        // Rows 1 and 2 of the second recording (row 0 holds zeros), after the
        // first's rows 1 to 4 when it goes on with the first.
        EXPECT_EQ(g_fake_oru.nonzero_input_rows.back(), start ? 2 : 6);
        destroy(ctx);
    }
    // Refusals: an uninitialised context, a runtime that cannot reset.
    g_fake_oru.reset();
    oru_encoder_ctx_t *ctx = make();
    ASSERT_NE(ctx, nullptr);
    // Clears the flag by hand to reach the refusal; it is set again below so that the next check
    // gets past it to the reset.
    ctx->initialized = 0;
    EXPECT_EQ(oru_encoder_start_recording(ctx), ORU_ENCODER_ERROR_NOT_INITIALIZED);
    ctx->initialized = 1;
    g_fake_oru.reset_result = ORU_FAIL;
    testing::internal::CaptureStderr();
    EXPECT_EQ(oru_encoder_start_recording(ctx), ORU_ENCODER_ERROR_INFERENCE);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(oru_encoder_get_last_error(ctx), "oRU状态重置失败");
    destroy(ctx);
}

TEST_F(EncoderTest, ResultCodesAndLastError)
{
    oru_encoder_ctx_t *ctx = make();
    ASSERT_NE(ctx, nullptr);
    // One row more than a block holds; single values are spoiled and repaired below as the checks
    // go on.
    std::vector<float> in = rows(129);
    oru_encoder_result_t result = {};
    testing::internal::CaptureStdout();
    // A null context, null rows, a null result and a frame count of 0 all give 1. The last three
    // have a context that can keep the message read below.
    EXPECT_EQ(codeflow(nullptr, in.data(), 1, &result), 1);
    EXPECT_EQ(codeflow(ctx, nullptr, 1, &result), 1);
    EXPECT_EQ(codeflow(ctx, in.data(), 1, nullptr), 1);
    EXPECT_EQ(codeflow(ctx, in.data(), 0, &result), 1);
    EXPECT_STREQ(oru_encoder_get_last_error(ctx), "输入参数验证失败");
    // codeflow does not split: 129 frames are more than the 128 of one block and give 7, a
    // different code from a bad argument.
    EXPECT_EQ(codeflow(ctx, in.data(), 129, &result), 7);
    // Row 3, column 17, inside the 5 rows passed next. An infinity is refused like a NaN.
    in[400 * 3 + 17] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(codeflow(ctx, in.data(), 5, &result), 1);
    EXPECT_STREQ(oru_encoder_get_last_error(ctx), "特征数据验证失败");
    // In codeflow_batch the block holding the NaN stops the call.
    in[400 * 3 + 17] = 0.0f;
    // The first value of row 128, so it lies in the second block. The first block has run by the
    // time it is found, which gives one execution; the refused codeflow calls before it added
    // none.
    in[400 * 128] = std::nanf("");
    EXPECT_EQ(codeflow_batch(ctx, in.data(), 129, &result), 1);
    EXPECT_EQ(g_fake_oru.executes, 1);
    in[400 * 128] = 0.0f;
    // A failing execution gives 5 and leaves the context usable.
    g_fake_oru.execute_result = ORU_FAIL;
    // The failed execution is not counted in the statistics, which is why the total below is 2 and
    // not 3.
    EXPECT_EQ(codeflow(ctx, in.data(), 4, &result), 5);
    EXPECT_STREQ(oru_encoder_get_last_error(ctx), "oRU推理执行失败");
    g_fake_oru.execute_result = ORU_SUCCESS;
    EXPECT_EQ(codeflow(ctx, in.data(), 4, &result), 0);
    EXPECT_EQ(oru_encoder_get_perf_stats(ctx)->total_inferences, 2u);  // block 1 of the batch, then this one
    // Uninitialised context.
    ctx->initialized = 0;
    // An uninitialised context gives 6 even though the arguments are good. The statistics cannot
    // be read in this state either: the getter returns null.
    EXPECT_EQ(codeflow(ctx, in.data(), 4, &result), 6);
    EXPECT_EQ(codeflow_batch(ctx, in.data(), 200, &result), 6);
    EXPECT_EQ(oru_encoder_get_perf_stats(ctx), nullptr);
    EXPECT_EQ(oru_encoder_reset_perf_stats(ctx), 6);
    // Set again before the statistics are reset and the context is closed.
    ctx->initialized = 1;
    EXPECT_EQ(oru_encoder_reset_perf_stats(ctx), 0);
    EXPECT_EQ(oru_encoder_get_perf_stats(ctx)->total_inferences, 0u);
    EXPECT_EQ(oru_encoder_reset_perf_stats(nullptr), 1);
    // Level 3 is accepted in the block test above, and 4 is refused.
    EXPECT_EQ(oru_encoder_set_debug_level(ctx, 4), 1);
    EXPECT_EQ(oru_encoder_set_debug_level(nullptr, 1), 1);
    // Without a context there is no stored message, so a fixed text comes back and not null.
    EXPECT_STREQ(oru_encoder_get_last_error(nullptr), "无效的上下文指针");
    testing::internal::GetCapturedStdout();
    destroy(ctx);
}

TEST_F(EncoderTest, InitFailuresGiveNoContext)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(oru_encoder_init(nullptr), nullptr);
    // A copy, so config_ keeps its path for make() below.
    oru_encoder_config_t no_path = config_;
    no_path.model_path = nullptr;
    EXPECT_EQ(oru_encoder_init(&no_path), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("错误：无效的配置参数"), std::string::npos);
    // A refused model is reported at error level with code 4.
    g_fake_oru.init_result = ORU_INVALID_MODEL;
    // Verbose, because the error line is looked for in the stdout text that make() keeps.
    EXPECT_EQ(make(1), nullptr);
    EXPECT_NE(out_.find("Error 4: oRU VAD上下文初始化失败"), std::string::npos) << out_;
    // A refused model leaves no instance running.
    EXPECT_EQ(g_fake_oru.live(), 0);
}

TEST_F(EncoderTest, BufferSizesAndContextInfo)
{
    oru_encoder_ctx_t *ctx = make(1);
    ASSERT_NE(ctx, nullptr);
    // The float buffers take 4 bytes a value, 204800 and 126976 bytes, and the quantised ones 2
    // bytes, 102400 and 63488. All four are multiples of 256, so rounding up to 256 would not
    // change them.
    EXPECT_EQ(ctx->input_size, 128u * 400 * 4);
    EXPECT_EQ(ctx->output_size, 128u * 248 * 4);
    EXPECT_EQ(ctx->q_input_size, 128u * 400 * 2);
    EXPECT_EQ(ctx->q_output_size, 128u * 248 * 2);
    // A verbose init sets log level 2, which lets the INFO line checked next appear.
    EXPECT_EQ(ctx->log_level, 2);
    EXPECT_NE(out_.find("[INFO] oru_encoder_init:"), std::string::npos);
    testing::internal::CaptureStdout();
    oru_encoder_print_context_info(ctx);
    // A null context prints a message into the same capture and reads nothing.
    oru_encoder_print_context_info(nullptr);
    const std::string info = testing::internal::GetCapturedStdout();
    EXPECT_NE(info.find("初始化状态: 已初始化"), std::string::npos);
    EXPECT_NE(info.find("输入缓冲区大小: 204800 字节"), std::string::npos);
    EXPECT_NE(info.find("=== 性能统计 ==="), std::string::npos);
    EXPECT_NE(info.find("无效的上下文指针"), std::string::npos);
    destroy(ctx);
}

TEST_F(EncoderTest, ManyInitAndTeardownCycles)
{
    // 130 rows make two blocks, 128 and 2, so each cycle also goes through the gathering of
    // blocks.
    const std::vector<float> in = rows(130);
    for (int i = 0; i < 100; ++i) {
        oru_encoder_ctx_t *ctx = make();
        ASSERT_NE(ctx, nullptr) << i;
        oru_encoder_result_t result = {};
        testing::internal::CaptureStdout();
        ASSERT_EQ(codeflow_batch(ctx, in.data(), 130, &result), 0);
        testing::internal::GetCapturedStdout();
        destroy(ctx);
    }
    EXPECT_EQ(g_fake_oru.inits, 100);
    EXPECT_EQ(g_fake_oru.deinits, 100);
}

TEST_F(EncoderTest, ValidateResultChecksValuesOnly)
{
    std::vector<float> data = {0.5f, -1.0f, 2.0f, 0.0f};
    // Two frames of two values over a vector that the test owns; the result only points at it.
    oru_encoder_result_t result = {data.data(), 2, 2, 0, 0};
    testing::internal::CaptureStdout();
    // Passes although the test never writes a reference file: the function looks at the values
    // only and says that it compared nothing.
    EXPECT_EQ(oru_encoder_validate_result(&result, "ref.npz", 1e-5f), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  最小值: -1.000000"), std::string::npos);
    EXPECT_NE(out.find("未与基准文件比较"), std::string::npos);
    // The text must not claim a pass that could be taken for a comparison with the reference.
    EXPECT_EQ(out.find("基本验证通过"), std::string::npos);
    // The last of the four values, so the message has to name position 3.
    data[3] = std::numeric_limits<float>::infinity();
    testing::internal::CaptureStdout();
    EXPECT_EQ(oru_encoder_validate_result(&result, "ref.npz", 1e-5f), 1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("❌ 发现无效数据: NaN或Inf在位置 3"), std::string::npos);
    EXPECT_EQ(oru_encoder_validate_result(nullptr, "ref", 0.0f), 1);
    EXPECT_EQ(oru_encoder_validate_result(&result, nullptr, 0.0f), 1);
    EXPECT_EQ(oru_encoder_validate_result(&result, "ref", -1.0f), 1);
    // Valid values but no frames: an empty result is refused, not passed.
    oru_encoder_result_t empty = {data.data(), 0, 2, 0, 0};
    EXPECT_EQ(oru_encoder_validate_result(&empty, "ref", 0.0f), 1);
}

TEST(EncoderUtils, QuantiseTable)
{
    const float scale = 0.5f;
    struct Case {
        float in;
        int16_t out;
    };
    // Inputs are written as multiples of the scale, so 2.5 * 0.5 = 1.25 divides back to 2.5.
    // Halves round away from zero, to 3 and -3. Values beyond the s16 range stop at its ends,
    // infinities too, and NaN gives 0.
    const Case cases[] = {
        {2.5f * scale, 3},   {-2.5f * scale, -3},   {2.4f * scale, 2},     {-2.6f * scale, -3},
        {0.0f, 0},           {32767.0f * scale, 32767}, {1e9f, 32767},     {-32768.0f * scale, -32768},
        {-1e9f, -32768},     {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768}, {std::nanf(""), 0},
    };
    for (const Case &c : cases) {
        // Starts at a value that no case expects, so an output left unwritten is noticed.
        int16_t q = 1234;
        ASSERT_EQ(quantize_float32_to_int16(&c.in, &q, 1, scale), 0);
        EXPECT_EQ(q, c.out) << c.in;
    }
    float f = 1.0f;
    int16_t q = 0;
    // A scale of 0 or below, a count of 0 and a null input are each refused with 1.
    EXPECT_EQ(quantize_float32_to_int16(&f, &q, 1, 0.0f), 1);
    EXPECT_EQ(quantize_float32_to_int16(&f, &q, 1, -1.0f), 1);
    EXPECT_EQ(quantize_float32_to_int16(&f, &q, 0, 1.0f), 1);
    EXPECT_EQ(quantize_float32_to_int16(nullptr, &q, 1, 1.0f), 1);
    // Round trip: dequantise(quantise(x)) is within half a step.
    std::vector<float> in = {-3.3f, -0.26f, 0.0f, 0.24f, 7.77f};
    std::vector<int16_t> mid(in.size());
    std::vector<float> back(in.size());
    ASSERT_EQ(quantize_float32_to_int16(in.data(), mid.data(), in.size(), 0.25f), 0);
    ASSERT_EQ(dequantize_int16_to_float32(mid.data(), back.data(), in.size(), 0.25f), 0);
    for (size_t i = 0; i < in.size(); ++i) {
        // Half of the 0.25 step is 0.125, and the small extra covers float rounding. For example
        // -3.3 / 0.25 = -13.2 becomes -13 and comes back as -3.25, which is 0.05 off.
        EXPECT_LE(std::fabs(back[i] - in[i]), 0.125f + 1e-6f);
    }
    EXPECT_EQ(dequantize_int16_to_float32(mid.data(), back.data(), 1, 0.0f), 1);
}

// The branch-free quantiser against the plain definition (divide, saturate,
// NaN to 0, roundf) on a seeded spread of values: ties, both range ends,
// values just inside and outside them, infinities and NaN.
TEST(EncoderUtils, QuantiseMatchesPlainDefinition)
{
    // The range checks come before the cast because converting a float outside the s16 range is
    // undefined. NaN fails both comparisons and is caught by the third test. 32766.5 rounds to
    // 32767, and 32767.5 is already cut by the first check.
    auto plain = [](float x, float scale) -> int16_t {
        const float v = x / scale;
        if (v > 32767.0f) return 32767;
        if (v < -32768.0f) return -32768;
        if (std::isnan(v)) return 0;
        return static_cast<int16_t>(roundf(v));
    };
    // A fixed seed, so a failing value turns up again on the next run.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> spread(-40000.0f, 40000.0f);
    // Half of up to 70000 is 35000, so the ties also run past both ends of the range.
    std::uniform_int_distribution<int> step(-70000, 70000);
    std::vector<float> in;
    for (int i = 0; i < 200000; ++i) {
        in.push_back(spread(rng));
        in.push_back(static_cast<float>(step(rng)) * 0.5f);  // every half step: the ties
    }
    for (float edge : {32767.0f, 32766.5f, 32767.5f, -32768.0f, -32767.5f, -32768.5f, 0.5f, -0.5f, 0.0f, -0.0f}) {
        in.push_back(edge);
        // The nearest floats on either side of each edge, where a wrong comparison or a wrong
        // rounding of ties would show first.
        in.push_back(std::nextafter(edge, 1e9f));
        in.push_back(std::nextafter(edge, -1e9f));
    }
    in.push_back(std::numeric_limits<float>::infinity());
    in.push_back(-std::numeric_limits<float>::infinity());
    in.push_back(std::nanf(""));
    in.push_back(-std::nanf(""));
    in[3] = std::nanf("");  // NaN inside the wide steps too, not only in the tail
    in[12] = -std::numeric_limits<float>::infinity();
    for (float scale : {1.0f, 0.25f, 0.00047655729576945305f}) {
        std::vector<float> scaled(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            // Multiplying by 1 or 0.25 is exact, so the ties survive the division. With the third
            // scale some may move off the half, which does no harm because both quantisers get the
            // same scaled value.
            scaled[i] = in[i] * scale;
        }
        std::vector<int16_t> q(in.size());
        ASSERT_EQ(quantize_float32_to_int16(scaled.data(), q.data(), q.size(), scale), 0);
        for (size_t i = 0; i < in.size(); ++i) {
            ASSERT_EQ(q[i], plain(scaled[i], scale)) << scaled[i] << " / " << scale;
        }
    }
}

TEST(EncoderUtils, SoftmaxTable)
{
    struct Case {
        float a, b, pa, pb;
    };
    // exp(1000) overflows a float, and two values of exp(-1000) would give 0 / 0, so these rows
    // fail unless the larger value is taken out first. The last row is 3 / (3 + 1) = 0.75 and 1 /
    // 4 = 0.25.
    const Case cases[] = {
        {0.0f, 0.0f, 0.5f, 0.5f},
        {1000.0f, 0.0f, 1.0f, 0.0f},
        {0.0f, 1000.0f, 0.0f, 1.0f},
        {-1000.0f, -1000.0f, 0.5f, 0.5f},
        {std::log(3.0f), 0.0f, 0.75f, 0.25f},
    };
    for (const Case &c : cases) {
        // The 42 in the third column shows whether the function writes past the two values it
        // works on.
        float row[3] = {c.a, c.b, 42.0f};
        apply_softmax_to_vad_logits(row, 1, 3);
        EXPECT_NEAR(row[0], c.pa, 1e-6f) << c.a << " " << c.b;
        EXPECT_NEAR(row[1], c.pb, 1e-6f);
        EXPECT_EQ(row[2], 42.0f);  // the rest of the row stays
    }
    float one[2] = {3.0f, 4.0f};
    // Two rows of one value: taking them for a pair would change both, and reading a second column
    // would leave the row.
    apply_softmax_to_vad_logits(one, 2, 1);  // rows of one value: nothing
    EXPECT_EQ(one[0], 3.0f);
    EXPECT_EQ(one[1], 4.0f);
}

TEST(EncoderUtils, SizesAllocationAndStatistics)
{
    // 128 * 400 * 4 is already a multiple of 256 and stays; 1 goes up to 256 and 3 * 100 to 512. A
    // factor of 0 or below gives 0.
    EXPECT_EQ(calculate_buffer_size(128, 400, 4), 204800u);
    EXPECT_EQ(calculate_buffer_size(1, 1, 1), 256u);
    EXPECT_EQ(calculate_buffer_size(3, 100, 1), 512u);
    EXPECT_EQ(calculate_buffer_size(0, 400, 4), 0u);
    EXPECT_EQ(calculate_buffer_size(128, -1, 4), 0u);
    EXPECT_EQ(calculate_buffer_size(128, 400, 0), 0u);
    EXPECT_EQ(aligned_malloc(0, 256), nullptr);
    EXPECT_EQ(aligned_malloc(10, 0), nullptr);
    // 24 is not a power of two and is refused as an alignment, as 0 is.
    EXPECT_EQ(aligned_malloc(10, 24), nullptr);
    void *p = aligned_malloc(10, 256);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u);
    aligned_free(p);
    // Freeing null does nothing, so cleanup code need not test for it.
    aligned_free(nullptr);

    oru_encoder_perf_stats_t s = {};
    update_perf_stats(&s, 0, 10);  // a zero elapsed time does not divide
    EXPECT_EQ(s.total_inferences, 1u);
    EXPECT_EQ(s.fps, 0.0);
    update_perf_stats(&s, 2000, 10);
    EXPECT_EQ(s.total_frames, 20u);
    // Two inferences took 0 + 2000 microseconds, so the mean is 1 ms, and 20 frames in 2000
    // microseconds are 10000 a second. The rate comes from the totals, not from the last call.
    EXPECT_DOUBLE_EQ(s.avg_time_ms, 1.0);
    EXPECT_DOUBLE_EQ(s.fps, 10000.0);
    EXPECT_EQ(s.last_time_us, 2000u);
    // A call with 0 frames changes nothing; counting it would give 3 inferences.
    update_perf_stats(&s, 5000, 0);  // ignored
    EXPECT_EQ(s.total_inferences, 2u);

    const uint64_t a = get_timestamp_us();
    const uint64_t b = get_timestamp_us();
    // Not a strict comparison, since both calls may fall in the same microsecond.
    EXPECT_LE(a, b);

    const float nan_row[] = {1.0f, std::nanf("")};
    // The NaN is the second value, so a count of 1 passes and a count of 2 fails: only the values
    // counted are looked at.
    EXPECT_EQ(validate_feature_data(nan_row, 1), 0);
    EXPECT_EQ(validate_feature_data(nan_row, 2), 1);
    EXPECT_EQ(validate_feature_data(nullptr, 2), 1);

    testing::internal::CaptureStdout();
    const float v[] = {1.0f, -2.0f, 4.0f};
    print_array_stats("x", v, 3);
    const int16_t qv[] = {1, -2, 4};
    print_quantized_array_stats("q", qv, 3);
    const std::string out = testing::internal::GetCapturedStdout();
    // The mean is (1 - 2 + 4) / 3 = 1. With only three values the "first 5" line stops after the
    // third, and the space before its line break is part of the expected text.
    EXPECT_NE(out.find("x stats: min=-2.000000, max=4.000000, mean=1.000000, size=3\n"), std::string::npos);
    EXPECT_NE(out.find("x first 5 values: 1.000000 -2.000000 4.000000 \n"), std::string::npos);
    EXPECT_NE(out.find("q stats: min=-2, max=4, mean=1.00, size=3\n"), std::string::npos);
}

}  // namespace

// Runtime client: init against the stand-in API (buffers, properties, port
// checks), block execution with quantisation and dequantisation, teardown.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "accmem.h"
#include "client_fake_oru.h"
#include "frontend_fixtures.h"
#include "oru_encoder.h"
#include "oru_model_format.h"
#include "oru_vad.h"

namespace {

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_fake_oru.reset();
        // 1000 is not a multiple of 256, which lets a test tell the size told to the runtime
        // (1000) from the rounded buffer (1024).
        model_ = write_fake_model(dir_.file("model.oru"), 1000);
    }
    oru_vad_ctx_t *init(int context_frames = 1, int max_batch = 128)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        oru_vad_ctx_t *ctx = oru_vad_init(model_.c_str(), context_frames, max_batch);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return ctx;
    }
    // Drops the teardown text; a test that reads this text has to capture around oru_vad_destroy
    // itself.
    static void quiet_destroy(oru_vad_ctx_t *ctx)
    {
        testing::internal::CaptureStdout();
        oru_vad_destroy(ctx);
        testing::internal::GetCapturedStdout();
    }
    // Captures stdout only, so a caller may hold a stderr capture around it to read an error line.
    // The caller releases the result with oru_vad_free_result.
    static oru_vad_result_t *quiet_voxgate(oru_vad_ctx_t *ctx, const float *rows, int n)
    {
        testing::internal::CaptureStdout();
        oru_vad_result_t *r = voxgate(ctx, rows, n);
        testing::internal::GetCapturedStdout();
        return r;
    }
    fe_test::ScratchDir dir_;
    std::string model_;
    std::string out_;
    std::string err_;
};

// Rows whose every value is the frame number (plus `offset`).
std::vector<float> numbered_rows(int frames, float offset = 0.0f)
{
    std::vector<float> rows(static_cast<size_t>(frames) * ORU_VAD_INPUT_DIM);
    for (int t = 0; t < frames; ++t) {
        for (int c = 0; c < ORU_VAD_INPUT_DIM; ++c) {
            rows[static_cast<size_t>(t) * ORU_VAD_INPUT_DIM + c] = static_cast<float>(t) + offset;
        }
    }
    return rows;
}

TEST_F(ClientTest, InitHandsLowMemoryBuffersToTheRuntime)
{
    // The context stays alive until the end of the checks, because accmem_size and accmem_is_low
    // are asked about buffers it still holds.
    oru_vad_ctx_t *ctx = init();
    ASSERT_NE(ctx, nullptr) << err_;
    // The model file of 1000 bytes sits in a 1024-byte, 256-aligned low buffer; the runtime is told 1000.
    EXPECT_EQ(g_fake_oru.model_size_told, 1000u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g_fake_oru.model_addr) % 256, 0u);
    // A lower bound, not an equality: 1000 rounded up to 256 is 1024, and the allocator may report
    // more.
    EXPECT_GE(accmem_size(g_fake_oru.model_addr), 1024u);
    EXPECT_TRUE(accmem_is_low(g_fake_oru.model_addr, 1000));
    EXPECT_EQ(g_fake_oru.init_flags, ORU_INIT_FLAG_NO_ASYNC);
    // Scratch: the reported size is passed on, the buffer is rounded up to 256.
    EXPECT_EQ(g_fake_oru.scratch_size_set, 1000u);
    EXPECT_GE(accmem_size(g_fake_oru.scratch_addr), 1024u);
    EXPECT_TRUE(accmem_is_low(g_fake_oru.persistent_addr, 512));
    EXPECT_EQ(g_fake_oru.perf.ftrt_ratio, 10u);
    EXPECT_EQ(g_fake_oru.perf.fps, 1u);
    EXPECT_EQ(g_fake_oru.affinity.affinity, ORU_MLA_AFFINITY_HARD);
    EXPECT_EQ(g_fake_oru.applies, 1);
    // Port buffers are low memory and bound in the batch.
    ASSERT_EQ(ctx->batch.num_inputs, 1u);
    ASSERT_EQ(ctx->batch.num_outputs, 1u);
    // The batch has to name the very buffer kept in the tensor list, not a second one of the same
    // size.
    EXPECT_EQ(ctx->batch.inputs[0].addr, ctx->input_tensors[0].address);
    // One block of float32 input is 128 * 400 * 4 = 204800 bytes, and one of s16 output is 128 *
    // 248 * 2 = 63488 bytes.
    EXPECT_TRUE(accmem_is_low(ctx->batch.inputs[0].addr, 128 * 400 * 4));
    EXPECT_TRUE(accmem_is_low(ctx->batch.outputs[0].addr, 128 * 248 * 2));
    EXPECT_EQ(ctx->batch.outputs[0].element_type, ORU_ELEMENT_TYPE_S16);
    EXPECT_NE(out_.find("oRU VAD推理上下文初始化成功"), std::string::npos);
    quiet_destroy(ctx);
    // live() is inits minus deinits, so 1 - 1 = 0 shows that teardown ended the one instance.
    EXPECT_EQ(g_fake_oru.live(), 0);
}

TEST_F(ClientTest, ZeroSizedCallerBuffersAreNeitherAllocatedNorSet)
{
    // Scripted before init(), which is where the client sizes its buffers and sets the properties.
    g_fake_oru.scratch_size = 0;
    g_fake_oru.persistent_size = 0;
    oru_vad_ctx_t *ctx = init();
    ASSERT_NE(ctx, nullptr) << err_;
    EXPECT_EQ(ctx->scratch_buffer, nullptr);
    EXPECT_EQ(ctx->persistent_buffer, nullptr);
    // set_ids holds the property ids the client set; neither memory property may be among them
    // when the reported size is 0.
    for (uint32_t id : g_fake_oru.set_ids) {
        EXPECT_NE(id, static_cast<uint32_t>(ORU_PROP_SCRATCH_MEM));
        EXPECT_NE(id, static_cast<uint32_t>(ORU_PROP_PERSISTENT_MEM));
    }
    quiet_destroy(ctx);
}

struct PortCase {
    const char *name;
    std::vector<oru_tensor_info_t> inputs;
    std::vector<oru_tensor_info_t> outputs;
    const char *message;
};

// Each case spoils one side and leaves the other good or empty, so the expected text shows which
// check refused the ports.
TEST_F(ClientTest, InitRefusesPortsThatCannotCarryABlock)
{
    const oru_tensor_info_t good_in = fake_port(0, ORU_ELEMENT_TYPE_FLOAT32, 128, 400);
    const oru_tensor_info_t good_out = fake_port(1, ORU_ELEMENT_TYPE_S16, 128, 248);
    oru_tensor_info_t short_in = good_in;
    // 128 * 400 * 4 = 204800 bytes less one is 204799, the number in the expected message. The
    // aligned size is lowered too, so neither size covers a block.
    short_in.tensor_size -= 1;
    short_in.aligned_size = short_in.tensor_size;
    // The needed size follows the element type: an s16 input needs 128 * 400 * 2 = 102400 bytes,
    // and 127 rows give 101600. The output of 247 columns has 128 * 247 * 2 = 63232 of 63488
    // bytes.
    const std::vector<PortCase> cases = {
        {"s8 input", {fake_port(0, 3, 128, 400)}, {good_out}, "输入端口0元素类型3不受支持"},
        {"s32 input", {fake_port(0, 6, 128, 400)}, {good_out}, "输入端口0元素类型6不受支持"},
        {"input one byte short", {short_in}, {good_out}, "输入端口0大小204799字节不足一个批次"},
        {"input of 127 rows", {fake_port(0, ORU_ELEMENT_TYPE_FLOAT32, 127, 400)}, {good_out}, "不足一个批次"},
        {"s16 input of 127 rows", {fake_port(0, ORU_ELEMENT_TYPE_S16, 127, 400)}, {good_out}, "不足一个批次"},
        {"float output", {good_in}, {fake_port(1, ORU_ELEMENT_TYPE_FLOAT32, 128, 248)}, "输出端口0元素类型1不受支持"},
        {"output of 247 columns", {good_in}, {fake_port(1, ORU_ELEMENT_TYPE_S16, 128, 247)}, "输出端口0大小"},
        {"no output port", {good_in}, {}, "模型缺少输入或输出端口"},
        {"no input port", {}, {good_out}, "模型缺少输入或输出端口"},
    };
    for (const PortCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, since the counters are compared with exactly 1 below.
        g_fake_oru.reset();
        g_fake_oru.inputs = c.inputs;
        g_fake_oru.outputs = c.outputs;
        oru_vad_ctx_t *ctx = init();
        EXPECT_EQ(ctx, nullptr);
        EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
        // The failed init ends its instance.
        EXPECT_EQ(g_fake_oru.inits, 1);
        EXPECT_EQ(g_fake_oru.deinits, 1);
    }
}

// Calls the check directly with a batch of 128 rows, the input width and the output width, so no
// instance is created. It returns 0 when both ports can carry a block and -1 when they cannot.
TEST_F(ClientTest, PortCheckAcceptsFloatOrS16InputAndLargerPorts)
{
    const oru_tensor_info_t out = fake_port(1, ORU_ELEMENT_TYPE_S16, 128, 248);
    const oru_tensor_info_t f32 = fake_port(0, ORU_ELEMENT_TYPE_FLOAT32, 128, 400);
    const oru_tensor_info_t s16 = fake_port(0, ORU_ELEMENT_TYPE_S16, 128, 400);
    // Twice the rows needed: the block size is a lower limit, so a port may be larger.
    const oru_tensor_info_t big = fake_port(0, ORU_ELEMENT_TYPE_FLOAT32, 256, 400);
    EXPECT_EQ(oru_vad_check_ports(&f32, &out, 128, 400, 248), 0);
    EXPECT_EQ(oru_vad_check_ports(&s16, &out, 128, 400, 248), 0);
    EXPECT_EQ(oru_vad_check_ports(&big, &out, 128, 400, 248), 0);
    // The refusals below print to stderr. The first needs 128 * 1200 * 4 = 614400 bytes, and the
    // port has 204800.
    testing::internal::CaptureStderr();
    // Three context frames need rows of 1200 values.
    EXPECT_EQ(oru_vad_check_ports(&f32, &out, 128, 1200, 248), -1);
    // A null port description is refused like a small one, not read.
    EXPECT_EQ(oru_vad_check_ports(nullptr, &out, 128, 400, 248), -1);
    testing::internal::GetCapturedStderr();
}

TEST_F(ClientTest, EachInitFailureEndsTheInstanceAndFreesEverything)
{
    // arrange is a plain function pointer, so its lambdas cannot capture anything; they work
    // because g_fake_oru is global.
    struct Step {
        const char *name;
        void (*arrange)();
        const char *message;
    };
    // The number in each message is the runtime's result code as printed by the client. The last
    // step leaves two input ports of 0 bytes, and the message names port 0.
    const std::vector<Step> steps = {
        {"apply", [] { g_fake_oru.apply_result = ORU_RESOURCE_FAILURE; }, "oRU应用配置失败 (错误码: 7)"},
        {"performance", [] { g_fake_oru.perf_result = ORU_INVALID_PARAMETER; }, "设置客户端性能配置失败 (错误码: 5)"},
        {"tensor info", [] { g_fake_oru.inputs[0].tensor_size = 0; g_fake_oru.inputs.push_back(g_fake_oru.inputs[0]); },
         "输入端口0大小0字节"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        g_fake_oru.reset();
        // Has to come after the reset, which would undo the scripted failure.
        s.arrange();
        EXPECT_EQ(init(), nullptr);
        EXPECT_NE(err_.find(s.message), std::string::npos) << err_;
        EXPECT_EQ(g_fake_oru.live(), 0);
        // Stays 0 only if the instance was ended before any of its buffers was freed, on the
        // failure path as well as in a normal teardown.
        EXPECT_EQ(g_fake_oru.deinit_after_free, 0);
    }
    // A refused oru_init leaves nothing to end.
    g_fake_oru.reset();
    // With no instance started, a deinit would be a mistake, so the deinit count itself is checked
    // here.
    g_fake_oru.init_result = ORU_INVALID_MODEL;
    EXPECT_EQ(init(), nullptr);
    EXPECT_NE(err_.find("oRU初始化失败 (错误码: 9)"), std::string::npos);
    EXPECT_EQ(g_fake_oru.deinits, 0);
    // A failed affinity is only a warning.
    g_fake_oru.reset();
    // Affinity is the one scripted failure here that init survives: a context comes back and
    // stderr holds a warning with the code.
    g_fake_oru.affinity_result = ORU_FAIL;
    oru_vad_ctx_t *ctx = init();
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(err_.find("[警告] 设置MLA亲和性失败 (错误码: 1)，继续执行"), std::string::npos);
    quiet_destroy(ctx);
}

TEST_F(ClientTest, MissingModelFileFailsBeforeTheRuntime)
{
    testing::internal::CaptureStderr();
    // Calls oru_vad_init directly, because init() passes the path in model_.
    EXPECT_EQ(oru_vad_init("no/such/model.oru", 1, 128), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[错误] 无法打开模型文件"), std::string::npos);
    // The file is read before the runtime is started, so this failure leaves no instance to end.
    EXPECT_EQ(g_fake_oru.inits, 0);
    // An empty file holds no model.
    write_fake_model(dir_.file("empty.oru"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(oru_vad_init(dir_.file("empty.oru").c_str(), 1, 128), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("模型文件读取不完整"), std::string::npos);
}

// A model file that cannot be used is named with the reason, after the
// client's own line; the check without a runtime instance also refuses what
// holds no model (no start code, a cut header, a model larger than the file)
// and says nothing about a usable one.
TEST_F(ClientTest, ModelFileFailuresNameTheFileAndTheReason)
{
    // A directory with a model's name has its own reason text, different from that of a missing
    // file.
    std::filesystem::create_directories(dir_.file("folder.oru"));
    write_fake_model(dir_.file("empty.oru"), 0);
    fe_test::write_text(dir_.file("text.oru"), "not a model at all, just some text\n");
    // The start code 8 bytes in (a multiple of four), a whole header after it.
    std::vector<uint8_t> model(8 + 64, 0);
    const uint32_t start = ORU_MODEL_START_CODE;
    uint32_t size = 64;
    memcpy(model.data() + 8, &start, 4);
    // The size field lies 16 bytes after the start code. The file has 8 + 64 = 72 bytes, so 64
    // counts up to the very end and is the largest size that still fits.
    memcpy(model.data() + 8 + 16, &size, 4);
    // An ASSERT inside the lambda returns from the lambda only, so after a failed write the test
    // goes on and fails further down.
    auto write_bytes = [this](const char *name, const std::vector<uint8_t> &bytes) {
        FILE *f = fopen(dir_.file(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        fclose(f);
    };
    write_bytes("offset.oru", model);
    size = 65;  // one byte more than the file holds after the start code
    memcpy(model.data() + 8 + 16, &size, 4);
    write_bytes("short.oru", model);
    // Keeps 39 bytes from the start code on, one less than the 40-byte header. The expected line
    // is about the header, so that check comes before the model size is compared.
    write_bytes("cut_header.oru", std::vector<uint8_t>(model.begin(), model.begin() + 8 + 39));
    // The start code at an offset that is not a multiple of four is not found.
    std::vector<uint8_t> odd(64, 0);
    // The rest of the 64 bytes would leave room for a header, so the offset of 6 is the only
    // reason the start code is missed.
    memcpy(odd.data() + 6, &start, 4);
    write_bytes("odd.oru", odd);
    // "{}" in a line stands for the path. A file with both lines null is the usable one.
    struct Case {
        const char *file;
        const char *load_lines;   // load_oru_model: its lines, or NULL when it loads
        const char *check_line;   // oru_vad_check_model_file: the line after those, or NULL
    };
    // load_oru_model only reads the bytes, so the text file and the damaged models load;
    // oru_vad_check_model_file is what looks at the content.
    const Case cases[] = {
        {"none.oru", "[错误] 无法打开模型文件\n[错误] 模型文件 {}: No such file or directory\n", nullptr},
        {"folder.oru", "[错误] 无法打开模型文件\n[错误] 模型文件 {}: 是一个目录，不是模型文件\n", nullptr},
        {"empty.oru", "[错误] 模型文件读取不完整\n[错误] 模型文件 {}: 文件为空 (0 字节)\n", nullptr},
        {"text.oru", nullptr, "[错误] 模型文件 {} 不是oRU模型: 找不到模型起始码 \"oru2\"\n"},
        {"odd.oru", nullptr, "[错误] 模型文件 {} 不是oRU模型: 找不到模型起始码 \"oru2\"\n"},
        {"cut_header.oru", nullptr, "[错误] 模型文件 {} 不完整: 模型头需要 40 字节，文件中只有 39 字节\n"},
        {"short.oru", nullptr, "[错误] 模型文件 {} 不完整: 模型大小为 65 字节，文件中只有 64 字节\n"},
        {"offset.oru", nullptr, nullptr},
    };
    // Takes the text by value and fills in the first "{}"; each expected text has one at most.
    auto named = [](std::string text, const std::string &path) {
        const size_t at = text.find("{}");
        return at == std::string::npos ? text : text.replace(at, 2, path);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir_.file(c.file);
        // Filled with values that are neither null nor 0, so the checks below prove that a failed
        // load clears both outputs.
        uint8_t *buffer = reinterpret_cast<uint8_t *>(0x1);
        size_t bytes = 7;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int loaded = load_oru_model(path.c_str(), &buffer, &bytes);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        if (c.load_lines != nullptr) {
            EXPECT_EQ(loaded, -1);
            EXPECT_EQ(buffer, nullptr);
            EXPECT_EQ(bytes, 0u);
            // Compares the whole text, so an extra or missing line fails too.
            EXPECT_EQ(err, named(c.load_lines, path));
            EXPECT_EQ(out, "");
        } else {
            // An ASSERT, because a failed load leaves no buffer to free below.
            ASSERT_EQ(loaded, 0) << err;
            EXPECT_EQ(out, "[信息] 成功加载模型: " + path + " (大小: " + std::to_string(bytes) + " 字节)\n");
            accmem_free(buffer);
        }
        // The check reads the file the same way (same lines), quietly when it holds a model.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int checked = oru_vad_check_model_file(path.c_str());
        err = testing::internal::GetCapturedStderr();
        out = testing::internal::GetCapturedStdout();
        const bool usable = c.load_lines == nullptr && c.check_line == nullptr;
        EXPECT_EQ(checked, usable ? 0 : -1);
        EXPECT_EQ(out, "");
        // A file that does not load gives the loader's lines and nothing after them; one that
        // loads but holds no model gives the check's line alone.
        EXPECT_EQ(err, usable ? std::string() : named(c.load_lines != nullptr ? c.load_lines : c.check_line, path));
    }
    EXPECT_EQ(g_fake_oru.inits, 0);
}

TEST_F(ClientTest, DequantisesWithTheReportedScaleAndZeroPoint)
{
    // Set before init(), together with a zero point that is not 0, so that leaving out either one
    // changes the results.
    g_fake_oru.outputs[0].scale = 0.25f;
    g_fake_oru.outputs[0].zero = 4;
    oru_vad_ctx_t *ctx = init();
    ASSERT_NE(ctx, nullptr) << err_;
    const std::vector<float> rows = numbered_rows(3, 10.0f);
    oru_vad_result_t *r = quiet_voxgate(ctx, rows.data(), 3);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->num_frames, 3);
    // q = frame + 10 + column; value = 0.25 (q - 4).
    for (int t = 0; t < 3; ++t) {
        // Columns 0, 1 and 247 cover both ends of a row, where a wrong row width would show. Frame
        // 2, column 247 has q = 2 + 10 + 247 = 259, so the value is 0.25 * 255 = 63.75.
        for (int c : {0, 1, 247}) {
            EXPECT_FLOAT_EQ(r->encoder_output[t * 248 + c], 0.25f * static_cast<float>(t + 10 + c - 4));
        }
    }
    oru_vad_free_result(r);
    quiet_destroy(ctx);
}

TEST_F(ClientTest, WithoutAReportedScaleTheFixedFactorApplies)
{
    // A scale of 0 stands for a port that reports none.
    g_fake_oru.outputs[0].scale = 0.0f;
    g_fake_oru.execute = [](const oru_batch_info_t &batch) {
        auto *q = static_cast<int16_t *>(batch.outputs[0].addr);
        q[0] = 100;
        q[1] = -100;
    };
    oru_vad_ctx_t *ctx = init();
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> rows = numbered_rows(1);
    // Captured here and not through quiet_voxgate, because the line naming the fixed scale is
    // checked.
    testing::internal::CaptureStdout();
    oru_vad_result_t *r = voxgate(ctx, rows.data(), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(r, nullptr);
    // 100 * 0.0000265 = 0.00265, and -100 gives the same with the sign turned.
    EXPECT_FLOAT_EQ(r->encoder_output[0], 0.00265f);
    EXPECT_FLOAT_EQ(r->encoder_output[1], -0.00265f);
    EXPECT_NE(out.find("使用固定scale: 0.0000265000"), std::string::npos);
    EXPECT_EQ(r->vad_probs, nullptr);
    EXPECT_EQ(r->segments, nullptr);
    oru_vad_free_result(r);
    quiet_destroy(ctx);
}

TEST_F(ClientTest, S16InputIsQuantisedWithThePortScaleOrTheConfiguredOne)
{
    struct Case {
        float port_scale;
        int16_t zero;
        float configured;
        float used;
    };
    // The cases are a port scale, no port scale with a configured one instead, and a port scale
    // with a zero point. used is the scale the client has to divide by.
    for (const Case &c : {Case{0.5f, 0, 0.0f, 0.5f}, Case{0.0f, 0, 0.25f, 0.25f}, Case{0.5f, 3, 0.0f, 0.5f}}) {
        SCOPED_TRACE(c.port_scale);
        g_fake_oru.reset();
        g_fake_oru.inputs = {fake_port(0, ORU_ELEMENT_TYPE_S16, 128, 400, c.port_scale, c.zero)};
        oru_vad_ctx_t *ctx = init();
        ASSERT_NE(ctx, nullptr) << err_;
        if (c.configured > 0.0f) {
            // Needs a context, so it comes after init(), and before the rows are quantised.
            ASSERT_EQ(oru_vad_set_input_scale(ctx, c.configured), 0);
        }
        std::vector<float> rows(2 * 400);
        for (size_t i = 0; i < rows.size(); ++i) {
            rows[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * 1.25f;  // -3.75 .. 3.75
        }
        rows[5] = 1e6f;  // saturates
        oru_vad_result_t *r = quiet_voxgate(ctx, rows.data(), 2);
        ASSERT_NE(r, nullptr);
        const std::vector<int16_t> &q = g_fake_oru.last_s16_input;
        ASSERT_EQ(q.size(), 128u * 400u);
        for (size_t i = 0; i < rows.size(); ++i) {
            // lroundf rounds halves away from zero: row value -3.75 at scale 0.5 is -7.5 and gives
            // -8, and with zero point 3 the port holds -5. Index 5 is far beyond the range and has
            // to stop at 32767 whatever the zero point.
            const long expect = i == 5 ? 32767 : lroundf(rows[i] / c.used);
            EXPECT_EQ(q[i], std::min<long>(32767, expect + (i == 5 ? 0 : c.zero))) << i;
        }
        // Rows past the block are zero.
        for (size_t i = rows.size(); i < q.size(); ++i) {
            // The padding is the raw value 0, also in the case whose zero point is 3.
            ASSERT_EQ(q[i], 0) << i;
        }
        oru_vad_free_result(r);
        quiet_destroy(ctx);
    }
}

TEST_F(ClientTest, AShortBlockDoesNotCarryThePreviousBlocksFrames)
{
    oru_vad_ctx_t *ctx = init();
    ASSERT_NE(ctx, nullptr);
    // The offset of 1 makes row 0 non-zero too, so a full block counts 128 rows.
    const std::vector<float> full = numbered_rows(128, 1.0f);
    oru_vad_result_t *r = quiet_voxgate(ctx, full.data(), 128);
    ASSERT_NE(r, nullptr);
    oru_vad_free_result(r);
    const std::vector<float> one = numbered_rows(1, 5.0f);
    // Runs on the same context and so on the same port buffer. If the other 127 rows were not
    // cleared, the second count would be 128 and not 1.
    r = quiet_voxgate(ctx, one.data(), 1);
    ASSERT_NE(r, nullptr);
    oru_vad_free_result(r);
    ASSERT_EQ(g_fake_oru.nonzero_input_rows.size(), 2u);
    EXPECT_EQ(g_fake_oru.nonzero_input_rows[0], 128);
    EXPECT_EQ(g_fake_oru.nonzero_input_rows[1], 1);
    quiet_destroy(ctx);
}

TEST_F(ClientTest, VoxgateRefusesBadArgumentsAndBlocksLargerThanThePorts)
{
    oru_vad_ctx_t *ctx = init();
    ASSERT_NE(ctx, nullptr);
    // 129 rows really exist, so the first refusal is about the port capacity alone.
    const std::vector<float> rows = numbered_rows(129);
    testing::internal::CaptureStderr();
    EXPECT_EQ(voxgate(ctx, rows.data(), 129), nullptr);
    EXPECT_EQ(voxgate(ctx, rows.data(), 0), nullptr);
    EXPECT_EQ(voxgate(ctx, nullptr, 1), nullptr);
    EXPECT_EQ(voxgate(nullptr, rows.data(), 1), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("帧数129超过端口容量128"), std::string::npos);
    EXPECT_NE(err.find("[错误] VAD推理：无效参数"), std::string::npos);
    // The refused calls stop before the runtime is asked to execute.
    EXPECT_EQ(g_fake_oru.executes, 0);
    // A failed execution leaves the context usable.
    g_fake_oru.execute_result = ORU_FAIL;
    testing::internal::CaptureStderr();
    // Works inside the stderr capture because quiet_voxgate takes stdout only.
    EXPECT_EQ(quiet_voxgate(ctx, rows.data(), 2), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[错误] oRU推理失败 (错误码: 1)"), std::string::npos);
    // The scripted failure stays until it is changed, so it is lifted before the context is tried
    // again.
    g_fake_oru.execute_result = ORU_SUCCESS;
    oru_vad_result_t *r = quiet_voxgate(ctx, rows.data(), 2);
    EXPECT_NE(r, nullptr);
    oru_vad_free_result(r);
    quiet_destroy(ctx);
}

TEST_F(ClientTest, ContextStackingTakesCacheAndRepeatsTheLastFrame)
{
    // Three frames of two values: frame t = {t, 10 t}; cache slots {-1,-10}, {-2,-20}, {-3,-30}.
    const float frames[] = {0, 0, 1, 10, 2, 20};
    const float cache[] = {-1, -10, -2, -20, -3, -30};
    float dest[3 * 3 * 2] = {};
    testing::internal::CaptureStdout();
    // Three context frames centre each row on its own frame: row t holds frames t-1, t and t+1.
    // Row 2 needs a frame 3 that does not exist, so frame 2 is repeated. The result has 3 rows of
    // 3 * 2 = 6 values, 18 in all.
    ASSERT_EQ(prepare_oru_input(frames, 3, 3, 2, cache, dest), 0);
    // Row 0: frame -1 (cache slot 1), frame 0, frame 1. Row 2: frames 1, 2, 2.
    const float expect[] = {-2, -20, 0, 0, 1, 10, 0, 0, 1, 10, 2, 20, 1, 10, 2, 20, 2, 20};
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(dest[i], expect[i]) << i;
    }
    // Without a cache frame 0 stands in; one context frame copies the rows.
    ASSERT_EQ(prepare_oru_input(frames, 3, 3, 2, nullptr, dest), 0);
    // The call before left -2 here, so a 0 shows that frame 0 was written in place of the cache.
    EXPECT_EQ(dest[0], 0);
    // With one context frame no neighbour is needed: the cache goes unused and only 3 * 2 = 6
    // values are compared.
    ASSERT_EQ(prepare_oru_input(frames, 3, 1, 2, cache, dest), 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(dest[i], frames[i]);
    }
    // Each call spoils one argument: the frames pointer, the frame count, the context count and
    // the width.
    EXPECT_EQ(prepare_oru_input(nullptr, 3, 1, 2, nullptr, dest), -1);
    EXPECT_EQ(prepare_oru_input(frames, 0, 1, 2, nullptr, dest), -1);
    EXPECT_EQ(prepare_oru_input(frames, 3, 0, 2, nullptr, dest), -1);
    EXPECT_EQ(prepare_oru_input(frames, 3, 1, 0, nullptr, dest), -1);
    testing::internal::GetCapturedStdout();
}

TEST_F(ClientTest, ManyInitAndTeardownCyclesEndEveryInstance)
{
    for (int i = 0; i < 200; ++i) {
        oru_vad_ctx_t *ctx = init();
        ASSERT_NE(ctx, nullptr) << i;
        const std::vector<float> rows = numbered_rows(2);
        oru_vad_result_t *r = quiet_voxgate(ctx, rows.data(), 2);
        ASSERT_NE(r, nullptr);
        oru_vad_free_result(r);
        quiet_destroy(ctx);
    }
    EXPECT_EQ(g_fake_oru.inits, 200);
    EXPECT_EQ(g_fake_oru.deinits, 200);
    EXPECT_EQ(g_fake_oru.deinit_after_free, 0);
}

TEST_F(ClientTest, TeardownEndsTheInstanceBeforeFreeingItsMemory)
{
    oru_vad_ctx_t *ctx = init();
    ASSERT_NE(ctx, nullptr);
    // Captured here because the printed lines are what shows the order of the steps.
    testing::internal::CaptureStdout();
    oru_vad_destroy(ctx);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_fake_oru.deinits, 1);
    EXPECT_EQ(g_fake_oru.deinit_after_free, 0);
    // The handle goes first, the model buffer last.
    const size_t handle = out.find("释放oRU句柄...");
    const size_t inputs = out.find("释放输入张量缓冲区 (1个)...");
    const size_t model = out.find("释放模型缓冲区...");
    ASSERT_NE(handle, std::string::npos);
    // A smaller position in the text means an earlier step: the handle, then the input buffers,
    // then the model buffer.
    EXPECT_LT(handle, inputs);
    EXPECT_LT(inputs, model);
    EXPECT_NE(out.find("oRU VAD推理上下文已释放"), std::string::npos);
    // A null context is accepted and nothing is done with it.
    oru_vad_destroy(nullptr);
}

}  // namespace

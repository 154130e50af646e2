// The network whose second hidden layer sees the first layer's outputs of past
// rows: the integer reference's window worked by hand (order, zeros before a
// recording, reset), the float and quantised windows against each other, the
// weights file that carries it, and the host twin through the encoder context
// (the window across executions and the reset between recordings).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dense_model.h"
#include "oru_encoder.h"
#include "vad_mlp.h"
#include "vad_model_file.h"

using namespace vadmodel;
namespace mw = oru_model_writer;

namespace {

// One first-layer unit passing x0 through (ReLU), a window of three rows
// weighted 1, 2, 4 (oldest first) into one second-layer unit, and logits
// +v and -v of it; every requantisation is the identity (x 16384 >> 14).
QuantNet window_net()
{
    QuantNet q;
    q.hidden = 1;
    q.hidden2 = 1;
    q.past = 3;
    q.w1.assign(kInputDim, 0);
    q.w1[0] = 1;
    q.b1 = {0};
    q.l1 = {16384, 14};
    q.wh = {1, 2, 4};
    q.bh = {0};
    q.lh = {16384, 14};
    q.w2.assign(kOutputDim, 0);
    q.w2[0] = 1;
    q.w2[1] = -1;
    q.b2.assign(kOutputDim, 0);
    q.l2 = {16384, 14};
    return q;
}

// A small float network over `past` rows with fixed pseudo-random weights.
FloatNet random_window_net(int past)
{
    FloatNet net;
    init_float_net(&net, 8, 4, past);
    uint32_t s = 12345;
    auto next = [&s] {
        s = s * 1664525u + 1013904223u;
        return static_cast<float>(s >> 8) / static_cast<float>(1u << 24) - 0.5f;
    };
    for (float& w : net.w1) w = next() * 0.2f;
    for (float& w : net.b1) w = next() * 0.1f + 0.05f;
    for (float& w : net.wh) w = next() * 0.6f;
    for (float& w : net.bh) w = next() * 0.1f + 0.05f;
    for (float& w : net.w2) w = next();
    for (float& w : net.b2) w = next() * 0.1f;
    return net;
}

QuantNet q_of(const FloatNet& net)
{
    QuantNet q;
    EXPECT_EQ(quantise_net(net, &q), 0);
    return q;
}

int count_layers(const mw::ModelDesc& d, uint32_t type)
{
    int n = 0;
    for (const mw::LayerSpec& l : d.layers) n += l.type == type;
    return n;
}

// window_net through the runtime: eight first-layer units (the row stride of
// the window's view is a whole number of 8-byte units) of which unit 0 gives
// x0 + 3 (ReLU), the others 0; the window of three rows weights unit 0 of
// each row 1, 2, 4. Every scale is 2^-10, so a feature v / 1024 is the input
// v and an output v / 1024 the logit v.
QuantNet runtime_window_net()
{
    QuantNet q = window_net();
    q.hidden = 8;
    q.w1.assign(static_cast<size_t>(8) * kInputDim, 0);
    q.w1[0] = 1;
    q.b1 = {3, 0, 0, 0, 0, 0, 0, 0};
    q.wh.assign(3 * 8, 0);
    q.wh[0] = 1, q.wh[8] = 2, q.wh[16] = 4;
    const QScale s{1, 10};
    q.input_scale = q.w1_scale = q.hidden_scale = q.wh_scale = q.hidden2_scale = q.w2_scale = q.output_scale = s;
    return q;
}

// The logit column 0 of every row of one recording through the encoder
// context (one codeflow_batch, blocks of 128 rows).
std::vector<int> encoder_logits(oru_encoder_ctx_t* ctx, const std::vector<int>& x)
{
    std::vector<float> rows(x.size() * kInputDim, 0.0f);
    for (size_t t = 0; t < x.size(); ++t) rows[t * kInputDim] = static_cast<float>(x[t]) / 1024.0f;
    oru_encoder_result_t r{};
    EXPECT_EQ(codeflow_batch(ctx, rows.data(), static_cast<int>(x.size()), &r), ORU_ENCODER_SUCCESS);
    std::vector<int> y(x.size(), -1);
    for (size_t t = 0; t < x.size() && r.data != nullptr; ++t) {
        y[t] = static_cast<int>(r.data[t * kOutputDim] * 1024.0f);
        EXPECT_EQ(r.data[t * kOutputDim + 1], -r.data[t * kOutputDim]) << t;
    }
    return y;
}

std::vector<float> random_rows(size_t n)
{
    std::vector<float> rows(n * kInputDim);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = 2.0f * std::sin(0.37f * static_cast<float>(i) + 0.001f * i * i);
    return rows;
}

}  // namespace

TEST(VadModelWindow, IntegerWindowKnownAnswer)
{
    const QuantNet q = window_net();
    QuantStream s(q);
    std::vector<int16_t> x(kInputDim, 0), y(kOutputDim, 99);
    // Rows 10, 20, 30, 40: 4 x 10 (two zero rows before the first), then
    // 2 x 10 + 4 x 20, 10 + 2 x 20 + 4 x 30, 20 + 2 x 30 + 4 x 40.
    const int16_t in[] = {10, 20, 30, 40};
    const int16_t want[] = {40, 100, 170, 240};
    for (int t = 0; t < 4; ++t) {
        x[0] = in[t];
        s.step(x.data(), y.data());
        EXPECT_EQ(y[0], want[t]) << "row " << t;
        EXPECT_EQ(y[1], -want[t]) << "row " << t;
        for (int c = 2; c < kOutputDim; ++c) ASSERT_EQ(y[c], 0) << c;
    }
    // A negative row enters the window as the ReLU's 0.
    x[0] = -7;
    s.step(x.data(), y.data());
    EXPECT_EQ(y[0], 30 + 2 * 40);
    // A new recording starts from zeros again, as one row alone does.
    s.reset();
    x[0] = 5;
    s.step(x.data(), y.data());
    EXPECT_EQ(y[0], 20);
    std::vector<int16_t> alone(kOutputDim);
    quant_forward(q, x.data(), alone.data());
    EXPECT_EQ(alone, y);
}

// The float window and the quantised one keep the same order and zeros: on
// two recordings of rows the dequantised logits follow the float ones, and
// running the two recordings as one list with positions equals running each
// through its own stream.
TEST(VadModelWindow, FloatAndQuantisedWindowsAgree)
{
    for (int past : {1, 2, 5}) {
        SCOPED_TRACE("past " + std::to_string(past));
        FloatNet net = random_window_net(past);
        const size_t n1 = 23, n2 = 17, n = n1 + n2;
        const std::vector<float> rows = random_rows(n);
        std::vector<uint32_t> position(n);
        for (size_t i = 0; i < n; ++i) position[i] = static_cast<uint32_t>(i < n1 ? i : i - n1);

        // Calibration ranges as the trainer takes them.
        FloatStream cal(net);
        float h_max = 0.0f, h2_max = 0.0f, z_max = 0.0f;
        for (size_t i = 0; i < n; ++i) {
            if (position[i] == 0) cal.reset();
            float z[kLogits];
            cal.step(rows.data() + i * kInputDim, z, &h_max, &h2_max);
            z_max = std::max({z_max, std::fabs(z[0]), std::fabs(z[1])});
            for (int k = 0; k < kInputDim; ++k) net.input_absmax = std::max(net.input_absmax, std::fabs(rows[i * kInputDim + k]));
        }
        ASSERT_GT(h_max, 0.0f);
        ASSERT_GT(h2_max, 0.0f);
        net.hidden_max = h_max;
        net.hidden2_max = h2_max;
        net.logit_absmax = z_max * 1.1f;

        std::vector<float> together(n * kLogits);
        float_forward_rows(net, rows.data(), n, position.data(), together.data(), kLogits);
        std::vector<float> apart(n * kLogits);
        float_forward_rows(net, rows.data(), n1, nullptr, apart.data(), kLogits);
        float_forward_rows(net, rows.data() + n1 * kInputDim, n2, nullptr, apart.data() + n1 * kLogits, kLogits);
        EXPECT_EQ(together, apart);

        QuantNet q;
        ASSERT_EQ(quantise_net(net, &q), 0);
        EXPECT_EQ(q.past, past);
        EXPECT_EQ(q.wh.size(), static_cast<size_t>(4 * 8 * past));
        QuantStream qs(q);
        const float in_scale = static_cast<float>(q.input_scale.value());
        std::vector<int16_t> xq(kInputDim), y(kOutputDim);
        for (size_t i = 0; i < n; ++i) {
            if (position[i] == 0) qs.reset();
            for (int k = 0; k < kInputDim; ++k) xq[k] = quantise_input(rows[i * kInputDim + k], in_scale);
            qs.step(xq.data(), y.data());
            for (int c = 0; c < kLogits; ++c) {
                EXPECT_NEAR(q.output_scale.value() * y[c], together[i * kLogits + c], 0.02 * net.logit_absmax)
                    << "row " << i << " logit " << c;
            }
            if (past == 1) {
                // One row: the stream is the per-row reference, bit for bit.
                std::vector<int16_t> one(kOutputDim);
                quant_forward(q, xq.data(), one.data());
                ASSERT_EQ(one, y) << "row " << i;
            }
        }
    }
}

// A network over past rows is written as version 3 and read back whole; a
// window of 0 or more than 32 rows is refused; the model files cannot hold it
// and the host twin holds it; a network of one row keeps the version 2 file.
TEST(VadModelWindow, WeightsFileCarriesTheWindow)
{
    FloatNet net = random_window_net(4);
    net.input_absmax = 4.0f;
    net.hidden_max = 2.0f;
    net.hidden2_max = 1.5f;
    net.logit_absmax = 3.0f;
    const std::string path = "vadmodel_window.bin";
    ASSERT_EQ(save_float_net(net, path), 0);
    FloatNet back;
    ASSERT_EQ(load_float_net(path, &back), 0);
    EXPECT_EQ(back.past, 4);
    EXPECT_EQ(back.wh, net.wh);
    EXPECT_EQ(back.w2, net.w2);
    EXPECT_EQ(back.hidden2_max, 1.5f);
    const std::vector<float> rows = random_rows(6);
    std::vector<float> a(6 * kLogits), b(6 * kLogits);
    float_forward_rows(net, rows.data(), 6, nullptr, a.data(), kLogits);
    float_forward_rows(back, rows.data(), 6, nullptr, b.data(), kLogits);
    EXPECT_EQ(a, b);

    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes[4], 3);
    ASSERT_EQ(bytes.size(), 44 + 4 * (net.w1.size() + net.b1.size() + net.wh.size() + net.bh.size() +
                                      net.w2.size() + net.b2.size()));
    struct {
        const char* name;
        std::string data;
    } bad[] = {
        {"window of 0 rows", bytes.substr(0, 40) + std::string(4, '\0') + bytes.substr(44)},
        {"window of 33 rows", bytes.substr(0, 40) + std::string("\x21\0\0\0", 4) + bytes.substr(44)},
        {"window of 3 rows (the sizes no longer add up)", bytes.substr(0, 40) + std::string("\x03\0\0\0", 4) +
                                                              bytes.substr(44)},
        {"header cut", bytes.substr(0, 42)},
    };
    for (const auto& c : bad) {
        const std::string p = "vadmodel_window_bad.bin";
        std::ofstream(p, std::ios::binary) << c.data;
        FloatNet n;
        EXPECT_EQ(load_float_net(p, &n), -1) << c.name;
    }

    // The host twin holds it: a FRAMER layer (type 23) before the second
    // hidden layer.
    std::vector<uint8_t> model;
    ASSERT_EQ(model_from_weights(path, ModelKind::kHost, &model), 0);
    EXPECT_EQ(mw::write_model(host_model_desc(dense_net(q_of(back)))).bytes, model);
    EXPECT_EQ(count_layers(host_model_desc(dense_net(q_of(back))), kLayerFramer), 1);

    FloatNet one = random_window_net(1);
    one.input_absmax = 4.0f;
    one.hidden_max = 2.0f;
    one.hidden2_max = 1.5f;
    one.logit_absmax = 3.0f;
    ASSERT_EQ(save_float_net(one, path), 0);
    std::ifstream in1(path, std::ios::binary);
    const std::string bytes1((std::istreambuf_iterator<char>(in1)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes1[4], 2);
    EXPECT_EQ(bytes1.size(), bytes.size() - 4 - 4 * (net.wh.size() - one.wh.size()));
}

// The host twin of runtime_window_net through the encoder context: the
// FRAMER keeps the last two first-layer rows of a block in front of the next
// block, so the window spans two executions; a new recording (a new
// codeflow_batch) starts from zero points, not from the rows before it nor
// from the padding rows of the short block that ended it.
TEST(VadModelWindow, HostTwinCarriesTheWindowAcrossExecutionsAndResetsPerRecording)
{
    const QuantNet q = runtime_window_net();
    const mw::ModelDesc d = host_model_desc(dense_net(q));
    ASSERT_EQ(count_layers(d, kLayerFramer), 1);
    const std::string path = "vadmodel_window_host.oru";
    {
        const std::vector<uint8_t> bytes = mw::write_model(d).bytes;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    const oru_encoder_config_t config = {path.c_str(), 1, kBlockRows, 1.0f / 1024, 1.0f / 1024, 0, 0};
    testing::internal::CaptureStdout();
    oru_encoder_ctx_t* ctx = oru_encoder_init(&config);
    ASSERT_NE(ctx, nullptr) << testing::internal::GetCapturedStdout();

    // Recording A, 130 rows (a full block and 2): x_t = t % 5 + 1, h_t = x_t + 3.
    std::vector<int> a(130);
    for (size_t t = 0; t < a.size(); ++t) a[t] = static_cast<int>(t % 5) + 1;
    const std::vector<int> ya = encoder_logits(ctx, a);
    // Rows 0 and 1 see zero points before the recording: 4 h0 = 4 x 4,
    // 2 h0 + 4 h1 = 8 + 20.
    EXPECT_EQ(ya[0], 16);
    EXPECT_EQ(ya[1], 28);
    // Rows 128 and 129 (the second execution) see rows 126 and 127 of the
    // first: h126..h129 = 5, 6, 7, 8; 5 + 2 x 6 + 4 x 7 = 45, 6 + 14 + 32 = 52.
    EXPECT_EQ(ya[128], 45);
    EXPECT_EQ(ya[129], 52);
    // Every row as the integer reference gives it.
    QuantStream ref(q);
    std::vector<int16_t> xq(kInputDim, 0), yq(kOutputDim);
    for (size_t t = 0; t < a.size(); ++t) {
        xq[0] = static_cast<int16_t>(a[t]);
        ref.step(xq.data(), yq.data());
        ASSERT_EQ(ya[t], yq[0]) << "row " << t;
    }

    // Recording B: h = 8 three times. Without the reset row 0 would see the
    // padding rows of A's last block (h = 3: 3 + 6 + 32 = 41).
    const std::vector<int> yb = encoder_logits(ctx, {5, 5, 5});
    EXPECT_EQ(yb, (std::vector<int>{32, 48, 56}));
    // A recording of exactly one block, then B again: the same answers.
    encoder_logits(ctx, std::vector<int>(kBlockRows, 4));
    EXPECT_EQ(encoder_logits(ctx, {5, 5, 5}), (std::vector<int>{32, 48, 56}));
    oru_encoder_destroy(ctx);
    testing::internal::GetCapturedStdout();
}

// A model with a window over past rows says that it keeps state from block
// to block (its blocks must run in order on one context); the committed
// per-row host twin does not.
TEST(VadModelWindow, ClientTellsAModelThatKeepsState)
{
    const std::string path = "vadmodel_window_state.oru";
    {
        const std::vector<uint8_t> bytes = mw::write_model(host_model_desc(dense_net(runtime_window_net()))).bytes;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    const std::string per_row = std::string(ORU_SOURCE_DIR) + "/models/vad_encoder_host.oru";
    testing::internal::CaptureStdout();
    oru_vad_ctx_t* windowed = oru_vad_init(path.c_str(), 1, kBlockRows);
    oru_vad_ctx_t* plain = oru_vad_init(per_row.c_str(), 1, kBlockRows);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(windowed, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(oru_vad_keeps_state(windowed), 1);
    FloatNet committed;
    ASSERT_EQ(load_float_net(std::string(ORU_SOURCE_DIR) + "/tools/vadmodel/vad_encoder_weights.bin", &committed), 0);
    EXPECT_EQ(oru_vad_keeps_state(plain), committed.past > 1 ? 1 : 0);
    EXPECT_EQ(oru_vad_keeps_state(nullptr), 0);
    testing::internal::CaptureStdout();
    oru_vad_destroy(windowed);
    oru_vad_destroy(plain);
    testing::internal::GetCapturedStdout();
}

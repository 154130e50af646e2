// The speech-activity network's quantisation and its integer reference: known
// answers of the fixed-point steps, the weights file, and the committed
// network against its float form on real features.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frontend.h"
#include "postprocess.h"
#include "vad_mlp.h"
#include "vad_model_file.h"

using namespace vadmodel;

namespace {

const std::string kRoot = ORU_SOURCE_DIR;
const std::string kWeights = kRoot + "/tools/vadmodel/vad_encoder_weights.bin";

// CMVN-normalised feature rows of a recording, as the programs compute them.
std::vector<float> features_of(const std::string& wav, int* rows)
{
    float* shifts = nullptr;
    float* scales = nullptr;
    testing::internal::CaptureStdout();
    const int rc = load_cmvn((kRoot + "/models/am.mvn").c_str(), &shifts, &scales);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    audio_data_t a = {nullptr, 0, 0};
    EXPECT_EQ(read_wav_file(wav.c_str(), &a), 0);
    frontend_config_t* ch = frontend_channel_init(nullptr);
    feature_matrix_t f = {nullptr, 0, 0, 0, 0, 0};
    fbank_options_t lfr_only = {};
    lfr_only.skip_cmvn = true;
    EXPECT_EQ(extract_fbank_with(ch, &a, &f, &lfr_only), 0);
    std::vector<float> out;
    if (rc == 0 && f.cols == kInputDim) {
        out.resize(static_cast<size_t>(f.rows) * kInputDim);
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = (f.data[i] + shifts[i % kInputDim]) * scales[i % kInputDim];
        }
        *rows = f.rows;
    }
    free(f.data);
    free(shifts);
    free(scales);
    frontend_channel_free(ch);
    free_audio_data(&a);
    return out;
}

// Logits of every row, 248 a row: the float network, or the quantised network
// on rows quantised as the client does, dequantised with the output scale.
std::vector<float> logits_of(const FloatNet& net, const QuantNet* q, const std::vector<float>& rows, int n)
{
    std::vector<float> out(static_cast<size_t>(n) * kOutputDim, 0.0f);
    std::vector<int16_t> xq(kInputDim), yq(kOutputDim);
    for (int i = 0; i < n; ++i) {
        const float* x = rows.data() + static_cast<size_t>(i) * kInputDim;
        float* y = out.data() + static_cast<size_t>(i) * kOutputDim;
        if (q == nullptr) {
            float_forward(net, x, y);
            continue;
        }
        const float in_scale = static_cast<float>(q->input_scale.value());
        for (int k = 0; k < kInputDim; ++k) xq[k] = quantise_input(x[k], in_scale);
        quant_forward(*q, xq.data(), yq.data());
        for (int c = 0; c < kOutputDim; ++c) y[c] = static_cast<float>(q->output_scale.value()) * yq[c];
    }
    return out;
}

}  // namespace

TEST(VadModelFixedPoint, RoundShiftAndInputQuantisationKnownAnswers)
{
    struct {
        int64_t p;
        int shift;
        int64_t want;
    } shifts[] = {{3, 1, 2}, {-3, 1, -1}, {5, 0, 5}, {5, -2, 20}, {-6, 2, -1}, {-7, 2, -2},
                  {int64_t{1} << 40, 40, 1}, {(int64_t{1} << 39) - 1, 40, 0}};
    for (const auto& c : shifts) {
        EXPECT_EQ(round_shift(c.p, c.shift), c.want) << c.p << " shifted by " << c.shift;
    }
    const float s = 0.001f;
    struct {
        float x;
        int16_t want;
    } inputs[] = {{2.5f * s, 3}, {-2.5f * s, -3}, {0.4f * s, 0}, {40.0f, 32767}, {-40.0f, -32768},
                  {32767.0f * s, 32767}};
    for (const auto& c : inputs) EXPECT_EQ(quantise_input(c.x, s), c.want) << c.x;
}

TEST(VadModelFixedPoint, ScalesAndMultipliersStayAccurate)
{
    for (double s : {1.4e-4, 1.3e-3, 0.0071, 0.37, 1.9}) {
        const QScale q = make_qscale(s);
        EXPECT_LE(q.q, 30);
        EXPECT_GT(q.step, 0);
        EXPECT_NEAR(q.value(), s, s * 1e-5) << s;
    }
    for (double m : {2.0e-6, 7.1e-4, 0.0123, 0.5, 0.99, 1.0}) {
        const Requant r = make_requant(m);
        EXPECT_GE(r.scale, 16384) << m;
        EXPECT_LE(r.scale, 32767) << m;
        EXPECT_NEAR(std::ldexp(static_cast<double>(r.scale), -r.shift), m, m / 16384.0) << m;
    }
}

namespace {

// The output layer of the tiny networks below: two units in, weights
// {w0, w1} for the silence logit and {w2, w3} for the speech logit.
void tiny_output_layer(QuantNet* q, std::vector<int8_t> w, int32_t b0, int32_t b1, Requant l2)
{
    q->w2.assign(static_cast<size_t>(kOutputDim) * 2, 0);
    std::copy(w.begin(), w.end(), q->w2.begin());
    q->b2.assign(kOutputDim, 0);
    q->b2[0] = b0;
    q->b2[1] = b1;
    q->l2 = l2;
}

// The tiny networks' row (x0 = 100, x1 = -50, the rest 0) through the
// reference; the columns past the two logits stay 0.
std::vector<int16_t> run_tiny(const QuantNet& q)
{
    std::vector<int16_t> x(kInputDim, 0), y(kOutputDim, 99);
    x[0] = 100;
    x[1] = -50;
    quant_forward(q, x.data(), y.data());
    for (int c = 2; c < kOutputDim; ++c) EXPECT_EQ(y[c], 0) << c;
    return y;
}

}  // namespace

// A two-unit network worked by hand: accumulator, bias, ReLU segment,
// requantisation with rounding half up, and the zero columns 2 to 247.
TEST(VadModelReference, TinyNetworkKnownAnswer)
{
    QuantNet q;
    q.hidden = 2;
    q.w1.assign(2 * kInputDim, 0);
    q.w1[0] = 2;                 // unit 0: 2 x0 + x1 + 10
    q.w1[1] = 1;
    q.w1[kInputDim] = -1;        // unit 1: -x0 (negative: ReLU gives 0)
    q.b1 = {10, 0};
    q.l1 = {16384, 15};          // x / 2
    tiny_output_layer(&q, {3, 5, -1, 7}, -40, 0, {32767, 16});
    std::vector<int16_t> y = run_tiny(q);
    // unit 0: 200 - 50 + 10 = 160 -> 80; unit 1: -100 -> 0.
    // logit 0: 3 x 80 - 40 = 200 -> (200 x 32767 + 2^15) >> 16 = 100.
    // logit 1: -80 -> (-80 x 32767 + 2^15) >> 16 = -40.
    EXPECT_EQ(y[0], 100);
    EXPECT_EQ(y[1], -40);

    // Saturation: the accumulator clamps at 2^31 - 1 and the output at 32767.
    std::fill(q.w1.begin(), q.w1.begin() + kInputDim, 127);
    q.b1[0] = INT32_MAX;
    q.l1 = {32767, 0};
    std::vector<int16_t> x(kInputDim, 32767);
    quant_forward(q, x.data(), y.data());
    // unit 0: the sum plus 2^31 - 1 saturates, x32767 gives far more than 32767 -> 32767;
    // logit 0: (3 x 32767 - 40) x 32767 >> 16 = 49128 -> 32767.
    EXPECT_EQ(y[0], 32767);
}

// The same first layer feeding a second hidden layer of two units, worked by
// hand: its own accumulator, bias, ReLU segment and requantisation.
TEST(VadModelReference, SecondHiddenLayerKnownAnswer)
{
    QuantNet q;
    q.hidden = 2;
    q.hidden2 = 2;
    q.w1.assign(2 * kInputDim, 0);
    q.w1[0] = 2;                 // unit 0: 2 x0 + x1 + 10
    q.w1[1] = 1;
    q.w1[kInputDim + 1] = -4;    // unit 1: -4 x1
    q.b1 = {10, 0};
    q.l1 = {16384, 15};          // x / 2
    q.wh = {1, 1,                // unit 0 of the second layer: h0 + h1 - 30
            -1, 0};              // unit 1: -h0 + 5 (negative: 0)
    q.bh = {-30, 5};
    q.lh = {24576, 15};          // x 3/4
    tiny_output_layer(&q, {2, 9, -1, 9}, 0, 7, {16384, 15});   // x / 2
    const std::vector<int16_t> y = run_tiny(q);
    // First layer: 200 - 50 + 10 = 160 -> 80; 200 -> 100.
    // Second: 80 + 100 - 30 = 150 -> 150 x 3/4 = 112.5, rounded half up 113; -80 + 5 < 0 -> 0.
    // Logits: 2 x 113 = 226 -> 113; -113 + 7 = -106 -> -53.
    EXPECT_EQ(y[0], 113);
    EXPECT_EQ(y[1], -53);
}

TEST(VadModelWeights, RoundTripAndRefusals)
{
    FloatNet net;
    init_float_net(&net, 3);
    for (size_t i = 0; i < net.w1.size(); ++i) net.w1[i] = std::sin(static_cast<float>(i)) * 0.1f;
    net.b1 = {0.5f, -0.25f, 1e-7f};
    net.w2 = {1, 2, 3, -4, -5, -6};
    net.b2 = {0.125f, -3.0f};
    net.input_absmax = 4.5f;
    net.hidden_max = 12.0f;
    net.logit_absmax = 30.0f;
    const std::string path = "vadmodel_weights.bin";
    ASSERT_EQ(save_float_net(net, path), 0);
    FloatNet back;
    ASSERT_EQ(load_float_net(path, &back), 0);
    EXPECT_EQ(back.hidden, 3);
    EXPECT_EQ(back.w1, net.w1);
    EXPECT_EQ(back.b1, net.b1);
    EXPECT_EQ(back.w2, net.w2);
    EXPECT_EQ(back.b2, net.b2);
    EXPECT_EQ(back.logit_absmax, 30.0f);

    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct {
        const char* name;
        std::string data;
    } bad[] = {
        {"one byte short", bytes.substr(0, bytes.size() - 1)},
        {"one float too many", bytes + std::string(4, '\0')},
        {"wrong magic", "VADX" + bytes.substr(4)},
        {"hidden 0", bytes.substr(0, 12) + std::string(4, '\0') + bytes.substr(16)},
        {"empty", ""},
    };
    for (const auto& c : bad) {
        const std::string p = "vadmodel_bad.bin";
        std::ofstream(p, std::ios::binary) << c.data;
        FloatNet n;
        EXPECT_EQ(load_float_net(p, &n), -1) << c.name;
    }
    FloatNet uncalibrated = net;
    uncalibrated.hidden_max = 0.0f;
    QuantNet q;
    EXPECT_EQ(quantise_net(uncalibrated, &q), -1);
}

// A weights file with a value that is not a finite number (NaN, an
// infinity) among its weights, biases or calibration ranges: the model
// command's path (model_from_weights) refuses it with one line naming the
// file, the value and its byte offset, and makes no model. The same network
// in memory is refused by the quantisation, naming the weight.
TEST(VadModelWeights, ValuesThatAreNotFiniteNumbersAreRefused)
{
    // Version 3: hidden 4, second hidden 2 over 2 rows. File order after the
    // 44-byte head: w1 1600 values (byte 44), b1 4 (6444), wh 16 (6460),
    // bh 2 (6524), w2 4 (6532), b2 2 (6548); 6556 bytes.
    FloatNet net;
    init_float_net(&net, 4, 2, 2);
    for (size_t i = 0; i < net.w1.size(); ++i) net.w1[i] = std::sin(static_cast<float>(i)) * 0.1f;
    for (size_t i = 0; i < net.wh.size(); ++i) net.wh[i] = std::cos(static_cast<float>(i)) * 0.5f;
    net.b1 = {0.5f, -0.25f, 0.125f, 0.0f};
    net.bh = {0.25f, -0.5f};
    net.w2 = {1, -2, 3, -4};
    net.b2 = {0.125f, -3.0f};
    net.input_absmax = 4.5f;
    net.hidden_max = 12.0f;
    net.hidden2_max = 6.0f;
    net.logit_absmax = 30.0f;
    const std::string path = "vadmodel_not_finite.bin";
    ASSERT_EQ(save_float_net(net, path), 0);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 6556u);
    std::vector<uint8_t> model;
    ASSERT_EQ(model_from_weights(path, ModelKind::kHost, &model), 0);
    ASSERT_FALSE(model.empty());

    constexpr uint32_t kNan = 0x7FC00000u, kInf = 0x7F800000u, kMinusInf = 0xFF800000u;
    struct Case {
        size_t offset;
        uint32_t bits;
        const char* line;   // after "vadmodel: <file>: "
    } cases[] = {
        {44, kNan, "first layer weight 0 (byte 44) is not a finite number (nan)"},
        {6440, kNan, "first layer weight 1599 (byte 6440) is not a finite number (nan)"},
        {6456, kNan, "first layer bias 3 (byte 6456) is not a finite number (nan)"},
        {6480, kInf, "second layer weight 5 (byte 6480) is not a finite number (inf)"},
        {6528, kMinusInf, "second layer bias 1 (byte 6528) is not a finite number (-inf)"},
        {6544, kNan, "output layer weight 3 (byte 6544) is not a finite number (nan)"},
        {6552, kNan, "output layer bias 1 (byte 6552) is not a finite number (nan)"},
        {20, kNan, "the input calibration range is not a finite number (nan)"},
        {36, kInf, "the second hidden calibration range is not a finite number (inf)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string bad = bytes;
        for (int k = 0; k < 4; ++k) bad[c.offset + k] = static_cast<char>(c.bits >> (8 * k));
        const std::string p = "vadmodel_not_finite_bad.bin";
        std::ofstream(p, std::ios::binary) << bad;
        for (const ModelKind kind : {ModelKind::kHost, ModelKind::kAccelerator, ModelKind::kLegacy}) {
            std::vector<uint8_t> out;
            testing::internal::CaptureStderr();
            EXPECT_EQ(model_from_weights(p, kind, &out), -1);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "vadmodel: " + p + ": " + c.line + "\n");
            EXPECT_TRUE(out.empty());
        }
    }

    // In memory: the quantisation names the layer and the weight.
    FloatNet nan_net = net;
    nan_net.wh[7] = std::nanf("");
    QuantNet q;
    testing::internal::CaptureStderr();
    EXPECT_EQ(quantise_net(nan_net, &q), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vadmodel: second layer weight 7 is not a finite number (nan)\n");
    nan_net = net;
    nan_net.w2[0] = -INFINITY;
    testing::internal::CaptureStderr();
    EXPECT_EQ(quantise_net(nan_net, &q), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vadmodel: output layer weight 0 is not a finite number (-inf)\n");
}

// A network of two hidden layers is written as version 2 and read back whole;
// a cut or inconsistent file is refused.
TEST(VadModelWeights, SecondHiddenLayerRoundTripAndRefusals)
{
    FloatNet net;
    init_float_net(&net, 3, 2);
    ASSERT_EQ(net.wh.size(), 6u);
    ASSERT_EQ(net.w2.size(), 4u);
    for (size_t i = 0; i < net.w1.size(); ++i) net.w1[i] = std::cos(static_cast<float>(i)) * 0.1f;
    net.b1 = {0.5f, -0.25f, 1e-7f};
    net.wh = {1, -2, 3, 0.5f, 0.25f, -0.125f};
    net.bh = {0.75f, -1.5f};
    net.w2 = {1, 2, -3, 4};
    net.b2 = {0.125f, -3.0f};
    net.input_absmax = 4.5f;
    net.hidden_max = 12.0f;
    net.hidden2_max = 6.0f;
    net.logit_absmax = 30.0f;
    const std::string path = "vadmodel_weights2.bin";
    ASSERT_EQ(save_float_net(net, path), 0);
    FloatNet back;
    ASSERT_EQ(load_float_net(path, &back), 0);
    EXPECT_EQ(back.hidden, 3);
    EXPECT_EQ(back.hidden2, 2);
    EXPECT_EQ(back.w1, net.w1);
    EXPECT_EQ(back.wh, net.wh);
    EXPECT_EQ(back.bh, net.bh);
    EXPECT_EQ(back.w2, net.w2);
    EXPECT_EQ(back.b2, net.b2);
    EXPECT_EQ(back.hidden2_max, 6.0f);
    // The float forward pass of the read network equals the written one's.
    std::vector<float> x(kInputDim);
    for (int k = 0; k < kInputDim; ++k) x[k] = std::sin(0.3f * static_cast<float>(k));
    float a[kLogits], b[kLogits];
    float_forward(net, x.data(), a);
    float_forward(back, x.data(), b);
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
    QuantNet q;
    ASSERT_EQ(quantise_net(back, &q), 0);
    EXPECT_EQ(q.hidden2, 2);
    EXPECT_EQ(q.wh.size(), 6u);
    EXPECT_EQ(q.w2.size(), static_cast<size_t>(kOutputDim) * 2);

    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string as_v1 = bytes;
    as_v1[4] = 1;   // the same bytes claiming one hidden layer: the sizes no longer add up
    struct {
        const char* name;
        std::string data;
    } bad[] = {
        {"one byte short", bytes.substr(0, bytes.size() - 1)},
        {"second hidden size 0", bytes.substr(0, 32) + std::string(4, '\0') + bytes.substr(36)},
        {"second hidden size 1025", bytes.substr(0, 32) + std::string("\x01\x04\0\0", 4) + bytes.substr(36)},
        {"version 1 header", as_v1},
        {"version 3", bytes.substr(0, 4) + std::string("\x03\0\0\0", 4) + bytes.substr(8)},
        {"header cut", bytes.substr(0, 36)},
    };
    for (const auto& c : bad) {
        const std::string p = "vadmodel_bad2.bin";
        std::ofstream(p, std::ios::binary) << c.data;
        FloatNet n;
        EXPECT_EQ(load_float_net(p, &n), -1) << c.name;
    }
    FloatNet uncalibrated = net;
    uncalibrated.hidden2_max = 0.0f;
    EXPECT_EQ(quantise_net(uncalibrated, &q), -1);
}

// The committed network on the bundled recording: the quantised network's
// frame decisions follow the float network's, and both find the speech.
TEST(VadModelCommitted, QuantisedFollowsFloatOnTheBundledRecording)
{
    FloatNet net;
    QuantNet q;
    ASSERT_EQ(load_float_net(kWeights, &net), 0);
    ASSERT_EQ(quantise_net(net, &q), 0);
    ASSERT_EQ(q.w2.size(), static_cast<size_t>(kOutputDim) * q.last_hidden());
    for (size_t i = 2 * static_cast<size_t>(q.last_hidden()); i < q.w2.size(); ++i) ASSERT_EQ(q.w2[i], 0);

    int n = 0;
    const std::vector<float> rows = features_of(kRoot + "/testsrc/sa1.wav", &n);
    ASSERT_GT(n, 0);
    const std::vector<float> fl = logits_of(net, nullptr, rows, n);
    const std::vector<float> ql = logits_of(net, &q, rows, n);
    int same = 0;
    double worst = 0.0;
    for (int i = 0; i < n; ++i) {
        const float* a = &fl[static_cast<size_t>(i) * kOutputDim];
        const float* b = &ql[static_cast<size_t>(i) * kOutputDim];
        same += speech_decision(a[0], a[1]) == speech_decision(b[0], b[1]);
        worst = std::max({worst, std::fabs(double{a[0]} - b[0]), std::fabs(double{a[1]} - b[1])});
    }
    EXPECT_GE(same, n * 99 / 100);
    EXPECT_LT(worst, 0.02 * net.logit_absmax);
}

// The acceptance on the bundled recording through the post-processing: one
// segment per utterance, starting 500 ms before to 150 ms after it and ending
// 150 ms before to 400 ms after it. A segment closes only after 65 smoothed
// silence frames (which take some 15 frames to turn), so the recording must
// go on for at least 800 ms after its last utterance for the last segment to
// close; the bundled one does.
TEST(VadModelCommitted, BundledRecordingSegmentsMatchItsUtterances)
{
    FloatNet net;
    QuantNet q;
    ASSERT_EQ(load_float_net(kWeights, &net), 0);
    ASSERT_EQ(quantise_net(net, &q), 0);
    int n = 0;
    const std::vector<float> rows = features_of(kRoot + "/testsrc/sa1.wav", &n);
    ASSERT_GT(n, 0);
    std::vector<std::pair<int, int>> truth;
    std::ifstream t(kRoot + "/testsrc/sa1_speech.txt");
    std::string line;
    while (std::getline(t, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        int b = 0, e = 0;
        ASSERT_TRUE(ls >> b >> e);
        truth.emplace_back(b, e);
    }
    ASSERT_EQ(truth.size(), 1u);
    const int last_ms = (n - 1) * 10;
    ASSERT_GE(last_ms - truth.back().second, 800) << "the recording ends too soon after its last utterance";

    const QuantNet* const nets[] = {nullptr, &q};
    for (const QuantNet* which : nets) {
        SCOPED_TRACE(which == nullptr ? "float network" : "quantised network");
        std::vector<float> logits = logits_of(net, which, rows, n);
        encoder_output_t enc = {logits.data(), n, kOutputDim};
        vad_postprocess_config_t config = {0.6f, 1.0f, 10, 20, 15, 15, 40, 10, 65, 16000, 1, nullptr};
        speech_segment_list_t list = {nullptr, 0, 0};
        ASSERT_EQ(speech_segment_list_init(&list, 10), 0);
        testing::internal::CaptureStdout();
        const int rc = vad_postprocess_from_encoder(&enc, &config, &list);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(list.count, 1);
        for (int i = 0; i < list.count; ++i) {
            const int ds = list.items[i].start_ms - truth[i].first;
            const int de = list.items[i].end_ms - truth[i].second;
            EXPECT_GE(ds, -500) << "segment " << i;
            EXPECT_LE(ds, 150) << "segment " << i;
            EXPECT_GE(de, -150) << "segment " << i;
            EXPECT_LE(de, 400) << "segment " << i;
        }
        speech_segment_list_free(&list);
    }
}

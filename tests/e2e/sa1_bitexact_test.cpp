// The bundled recording through the three committed model files over the
// public API: the host twin on the host operators, the accelerator model
// (precompiled jobs) through the adaptor, the HAL, the driver and the
// simulated cores, and the legacy model (the host twin's layers flagged for
// the accelerator, translated by the adaptor and planned by the HAL at load)
// give the same encoder output bytes for every frame; so do the three forms
// of a network whose second hidden layer sees past rows, all equal to the
// integer reference.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <fstream>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "oru_property.h"
#include "dense_model.h"
#include "vad_model_file.h"

namespace {

const std::string kRoot = ORU_SOURCE_DIR;

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The input port's scale of a model file, read through the runtime.
float input_scale(oruh_t h)
{
    oru_tensor_info_t t{};
    t.index = 0;
    t.input_or_output = ORU_TENSOR_MODEL_INPUT;
    return oru_get_property(h, ORU_PROP_TENSOR_INFO, &t) == ORU_SUCCESS ? t.scale : 0.0f;
}

TEST(Sa1BitExact, EveryModelFileGivesTheSameOutputBytesForEveryFrame)
{
    const e2e::Sa1Features &f = e2e::sa1_features(kRoot);
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(f.count, 644);
    e2e::RuntimeRunner host, accel, legacy;
    ASSERT_EQ(host.init(read_file(kRoot + "/models/vad_encoder_host.oru")), 0);
    ASSERT_EQ(accel.init(read_file(kRoot + "/models/vad_encoder_oru.oru")), 0);
    ASSERT_EQ(legacy.init(read_file(kRoot + "/models/vad_encoder_legacy.oru")), 0) << legacy.failed_call();
    // The file alone chooses the path: the host twin offloads nothing, the
    // two accelerator models every one of their layers.
    vadmodel::FloatNet net;
    vadmodel::QuantNet q;
    ASSERT_EQ(vadmodel::load_float_net(kRoot + "/tools/vadmodel/vad_encoder_weights.bin", &net), 0);
    ASSERT_EQ(vadmodel::quantise_net(net, &q), 0);
    EXPECT_EQ(host.offloaded_layers(), 0u);
    EXPECT_EQ(accel.offloaded_layers(), vadmodel::dense_net(q).layers.size());
    EXPECT_EQ(legacy.offloaded_layers(), vadmodel::dense_net(q).layers.size());
    const float scale = input_scale(host.handle());
    ASSERT_GT(scale, 0.0f);
    ASSERT_EQ(input_scale(accel.handle()), scale);
    ASSERT_EQ(input_scale(legacy.handle()), scale);

    const size_t row_bytes = size_t(vadmodel::kOutputDim) * 2;
    int frames = 0, same = 0, first_bad = -1, speech_ahead = 0, same_legacy = 0, first_bad_legacy = -1;
    for (const std::vector<uint8_t> &block :
         e2e::quantised_blocks(f.rows, f.count, vadmodel::kInputDim, scale, vadmodel::kBlockRows)) {
        std::vector<uint8_t> a, b, c;
        ASSERT_EQ(host.run(block, &a), 0);
        ASSERT_EQ(accel.run(block, &b), 0);
        ASSERT_EQ(legacy.run(block, &c), 0);
        ASSERT_EQ(a.size(), row_bytes * vadmodel::kBlockRows);
        ASSERT_EQ(b.size(), a.size());
        ASSERT_EQ(c.size(), a.size());
        for (int r = 0; r < vadmodel::kBlockRows && frames < f.count; ++r, ++frames) {
            const bool eq = std::equal(a.begin() + r * row_bytes, a.begin() + (r + 1) * row_bytes,
                                       b.begin() + r * row_bytes);
            same += eq;
            if (!eq && first_bad < 0) first_bad = frames;
            const bool eq_legacy = std::equal(a.begin() + r * row_bytes, a.begin() + (r + 1) * row_bytes,
                                              c.begin() + r * row_bytes);
            same_legacy += eq_legacy;
            if (!eq_legacy && first_bad_legacy < 0) first_bad_legacy = frames;
            const int16_t silence = int16_t(a[r * row_bytes] | a[r * row_bytes + 1] << 8);
            const int16_t speech = int16_t(a[r * row_bytes + 2] | a[r * row_bytes + 3] << 8);
            speech_ahead += speech > silence;
        }
    }
    EXPECT_EQ(frames, f.count);
    EXPECT_EQ(same, f.count) << "first differing frame " << first_bad;
    EXPECT_EQ(same_legacy, f.count) << "legacy model: first differing frame " << first_bad_legacy;
    // The recording has speech and silence: both logits lead somewhere.
    EXPECT_GT(speech_ahead, f.count / 4);
    EXPECT_LT(speech_ahead, f.count * 3 / 4);
    EXPECT_EQ(host.deinit(), 0);
    EXPECT_EQ(accel.deinit(), 0);
    EXPECT_EQ(legacy.deinit(), 0);
}

// A network over `past` rows with seeded weights, calibrated on `rows` the
// way the trainer calibrates (each recording from zeros).
vadmodel::QuantNet window_net(int past, const std::vector<float> &rows, int count)
{
    using namespace vadmodel;
    FloatNet net;
    init_float_net(&net, 32, 16, past);
    std::mt19937 g(7);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (float &w : net.w1) w = n(g) * 0.05f;
    for (float &w : net.b1) w = 0.1f + n(g) * 0.05f;
    for (float &w : net.wh) w = n(g) * 0.4f / std::sqrt(static_cast<float>(past));
    for (float &w : net.bh) w = 0.1f + n(g) * 0.05f;
    for (float &w : net.w2) w = n(g) * 0.5f;
    for (float &w : net.b2) w = n(g) * 0.1f;
    FloatStream cal(net);
    float h_max = 0.0f, h2_max = 0.0f, z_max = 0.0f;
    for (int i = 0; i < count; ++i) {
        float z[kLogits];
        cal.step(rows.data() + static_cast<size_t>(i) * kInputDim, z, &h_max, &h2_max);
        z_max = std::max({z_max, std::fabs(z[0]), std::fabs(z[1])});
        for (int k = 0; k < kInputDim; ++k) {
            net.input_absmax = std::max(net.input_absmax, std::fabs(rows[static_cast<size_t>(i) * kInputDim + k]));
        }
    }
    net.hidden_max = h_max;
    net.hidden2_max = h2_max;
    net.logit_absmax = z_max * 1.1f;
    QuantNet q;
    EXPECT_EQ(quantise_net(net, &q), 0);
    return q;
}

// The second hidden layer over 4 past rows (32 first-layer units: the
// window's rows lie 64 bytes apart) as host twin, accelerator model (its
// GEMM nodes read the overlapping rows; the FRAMER runs on the host) and
// legacy model, over the bundled recording in blocks of 128 executed one
// after the other: every frame's output bytes equal the integer reference
// over the recording; a reset starts the recording again with the same bytes.
TEST(Sa1BitExact, NetworkOverPastRowsGivesTheReferenceBytesInEveryForm)
{
    using namespace vadmodel;
    const e2e::Sa1Features &f = e2e::sa1_features(kRoot);
    ASSERT_TRUE(f.ok);
    const QuantNet q = window_net(4, f.rows, f.count);
    ASSERT_EQ(q.past, 4);
    const DenseNet dn = dense_net(q);
    oru_model_writer::ModelDesc accel_desc;
    ASSERT_EQ(accel_model_desc(dn, &accel_desc), 0);
    e2e::RuntimeRunner runners[3];
    const char *names[3] = {"host twin", "accelerator model", "legacy model"};
    ASSERT_EQ(runners[0].init(oru_model_writer::write_model(host_model_desc(dn)).bytes), 0);
    ASSERT_EQ(runners[1].init(oru_model_writer::write_model(accel_desc).bytes), 0) << runners[1].failed_call();
    ASSERT_EQ(runners[2].init(oru_model_writer::write_model(legacy_model_desc(dn)).bytes), 0)
        << runners[2].failed_call();
    EXPECT_EQ(runners[0].offloaded_layers(), 0u);
    EXPECT_EQ(runners[1].offloaded_layers(), 3u);   // the FRAMER stays on the host
    EXPECT_EQ(runners[2].offloaded_layers(), 3u);

    // The reference over the recording.
    const float scale = static_cast<float>(q.input_scale.value());
    std::vector<int16_t> want(static_cast<size_t>(f.count) * kOutputDim);
    QuantStream ref(q);
    std::vector<int16_t> xq(kInputDim);
    for (int i = 0; i < f.count; ++i) {
        for (int k = 0; k < kInputDim; ++k) xq[k] = quantise_input(f.rows[static_cast<size_t>(i) * kInputDim + k], scale);
        ref.step(xq.data(), want.data() + static_cast<size_t>(i) * kOutputDim);
    }
    const std::vector<std::vector<uint8_t>> blocks = e2e::quantised_blocks(f.rows, f.count, kInputDim, scale, kBlockRows);
    ASSERT_GT(blocks.size(), 2u);
    for (int m = 0; m < 3; ++m) {
        SCOPED_TRACE(names[m]);
        for (int pass = 0; pass < 2; ++pass) {
            int frames = 0, same = 0, first_bad = -1;
            for (const std::vector<uint8_t> &block : blocks) {
                std::vector<uint8_t> out;
                ASSERT_EQ(runners[m].run(block, &out), 0);
                for (int r = 0; r < kBlockRows && frames < f.count; ++r, ++frames) {
                    bool eq = true;
                    for (int c = 0; c < kOutputDim && eq; ++c) {
                        const size_t at = (static_cast<size_t>(r) * kOutputDim + c) * 2;
                        eq = static_cast<int16_t>(out[at] | out[at + 1] << 8) ==
                             want[static_cast<size_t>(frames) * kOutputDim + c];
                    }
                    same += eq;
                    if (!eq && first_bad < 0) first_bad = frames;
                }
            }
            EXPECT_EQ(same, f.count) << "pass " << pass << ": first differing frame " << first_bad;
            oru_layer_reset_t reset = {ORU_RESET_FLAG_ALL_LAYERS, 0};
            ASSERT_EQ(oru_reset(runners[m].handle(), &reset), ORU_SUCCESS);
        }
        EXPECT_EQ(runners[m].deinit(), 0);
    }
}

}  // namespace

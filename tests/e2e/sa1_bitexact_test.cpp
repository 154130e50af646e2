// The bundled recording through the three committed model files over the
// public API: the host twin on the host operators, the accelerator model
// (precompiled jobs) through the adaptor, the HAL, the driver and the
// simulated cores, and the legacy model (the host twin's layers flagged for
// the accelerator, translated by the adaptor and planned by the HAL at load)
// give the same encoder output bytes for every frame.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "oru_property.h"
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
    ASSERT_GT(f.count, 1000);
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

}  // namespace

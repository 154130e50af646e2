// Long LSTM sequences on the legacy path: a layer the online HAL cannot lay
// out is refused when the model is loaded, with the reason, instead of
// passing the requirements and failing when the model is prepared; the
// shapes it can lay out give the host's bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "legacy_diff.h"
#include "oru_layer.h"
#include "oru_op_recurrent.h"
#include "oru_tensor.h"
#include "rnn_models.h"

namespace lstm_layout {

namespace mw = oru_model_writer;

struct Shape {
    int32_t S, B, H, I;
};

using rnn_models::put;

// One stateful s8 LSTM layer without initial states: x the model input, Y
// the model output.
struct Lstm : rnn_models::Tensors {
    std::vector<uint8_t> input;
    std::mt19937_64 g{99};

    std::vector<uint8_t> values(uint64_t n, int lim)
    {
        std::vector<uint8_t> v(n);
        for (auto &e : v) e = static_cast<uint8_t>(static_cast<int8_t>(-lim + static_cast<int>(g() % (2 * lim + 1))));
        return v;
    }
    explicit Lstm(const Shape &s)
    {
        const int32_t G = 4 * s.H;
        const int16_t x = add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION | ORU_TENSOR_FLAG_MODEL_IO_A,
                              {s.S, s.B, s.I}, ORU_DATA_TYPE_S8);
        input = values(static_cast<uint64_t>(s.S) * s.B * s.I, 40);
        const int16_t w = constant({1, G, s.I}, ORU_DATA_TYPE_S8, values(static_cast<uint64_t>(G) * s.I, 40));
        const int16_t r = constant({1, G, s.H}, ORU_DATA_TYPE_S8, values(static_cast<uint64_t>(G) * s.H, 40));
        std::vector<uint8_t> bias(4 * static_cast<size_t>(G));
        for (int32_t i = 0; i < G; ++i) put<int32_t>(bias, 4 * i, static_cast<int32_t>(g() % 6001) - 3000);
        const int16_t bw = constant({1, G}, ORU_DATA_TYPE_S32, bias);
        const int16_t br = constant({1, G}, ORU_DATA_TYPE_S32, bias);
        const int16_t cell =
            add(mw::TensorKind::kPersistent, ORU_TENSOR_FLAG_PERSISTENT, {1, s.B, s.H}, ORU_DATA_TYPE_S32);
        const int16_t sw = add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {s.B, G}, ORU_DATA_TYPE_S32);
        const int16_t sr = add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {s.B, G}, ORU_DATA_TYPE_S32);
        const int16_t o32 =
            add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {s.S, 1, s.B, s.H}, ORU_DATA_TYPE_S32);
        const int16_t y = add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION | ORU_TENSOR_FLAG_MODEL_IO_B,
                              {s.S, 1, s.B, s.H}, ORU_DATA_TYPE_S8, 3);
        mw::LayerSpec l;
        l.flags = ORU_LAYER_FLAG_STATEFUL;
        l.type = ORU_LAYER_TYPE_LSTM;
        l.inputs = {x, w, r, bw, br, -1, -1, -1, cell, sw, sr, o32, -1};
        l.outputs = {y, -1, -1};
        std::vector<uint8_t> rec(LSTM_OFFLINE_SIZE, 0);
        put<uint16_t>(rec, LSTM_OFFLINE_NUM_NODES, static_cast<uint16_t>(s.H));
        put<uint16_t>(rec, LSTM_OFFLINE_NUM_INPUTS, static_cast<uint16_t>(s.I));
        put<uint32_t>(rec, LSTM_OFFLINE_PARAMS, 15u | 20u << 15 | 15u << 20 | uint32_t(LSTM_DIR_FORWARD) << 25);
        put<int16_t>(rec, LSTM_OFFLINE_SCALE, 3);
        put<int16_t>(rec, LSTM_OFFLINE_SCALE_W, 300);
        put<int16_t>(rec, LSTM_OFFLINE_SCALE_R, 300);
        l.body.assign(rec.begin() + mw::kLayerHeadSize, rec.end());
        d.layers.push_back(l);
        d.model_inputs = {x};
        d.model_outputs = {y};
        finish();
    }
};

// The input product of every step is one repeated node over S x B rows; for
// some shapes (128 steps of batch 3) it is not linked to the step chain and
// ends a job set of its own. The repeat lists were looked for right behind
// it in that job set and the layer failed when the model was prepared; they
// are now found across the job sets and the layer gives the host's bytes,
// over two executions of its state.
TEST(LegacyLstmLong, InputProductInAJobSetOfItsOwnGivesTheHostBytes)
{
    const Shape shapes[] = {
        {128, 3, 64, 256},
        {128, 3, 32, 256},
        {160, 3, 64, 256},
        {127, 3, 64, 256},
        {200, 3, 64, 256},
    };
    for (const Shape &s : shapes) {
        const std::string name = "S " + std::to_string(s.S) + " B " + std::to_string(s.B) + " H " +
                                 std::to_string(s.H) + " I " + std::to_string(s.I);
        Lstm m(s);
        testing::internal::CaptureStdout();
        const legacy_diff::Pair p = legacy_diff::run_both(m.d, {m.input}, 2);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(p.host.result, 0) << name << " host " << p.host.failed_call;
        ASSERT_EQ(p.offload.result, 0) << name << " offload " << p.offload.failed_call << ":\n" << log;
        EXPECT_EQ(p.offload.offloaded, 1u) << name;
        ASSERT_EQ(p.host.outputs.size(), 2u) << name;
        EXPECT_TRUE(p.host.outputs == p.offload.outputs) << name;
        EXPECT_NE(p.host.outputs[0], p.host.outputs[1]) << name << ": the state carried nothing";
    }
}

}  // namespace lstm_layout

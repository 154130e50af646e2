// LSTM and GRU layers on the legacy offload path: a one-layer model runs on
// the host operators and, flagged for the accelerator, through the adaptor's
// translation, the online HAL's step chains and the simulated cores. Over
// sequences of 1, 5 and 300 steps, both directions, batches of 1 and 2 and
// several executions of a stateful layer, the output bytes are the same.
// 4-bit inputs and weights, which the host products do not take, give the
// bytes of the host layer over the same values in 8 bits. Shapes whose rows
// the cores cannot read as the host stores them are refused cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "legacy_diff.h"
#include "oru_layer.h"
#include "oru_op_recurrent.h"
#include "oru_tensor.h"
#include "rnn_models.h"

namespace {

namespace mw = oru_model_writer;

constexpr uint32_t kLayerTypeLstm = ORU_LAYER_TYPE_LSTM;
constexpr uint32_t kLayerTypeGru = ORU_LAYER_TYPE_GRU;

constexpr uint32_t kFlagInterleaved = 0x1000000;  // 4-bit weights stored in interleaved row groups

struct Case {
    const char *name;
    bool lstm;
    int32_t S, B, H, I;
    bool reverse;
    uint32_t in_type;  // ORU_DATA_TYPE_S8 or ORU_DATA_TYPE_S4
    int executions;    // a stateful layer carries its state from one to the next
    uint64_t seed;
    uint32_t wgt_type = ORU_DATA_TYPE_S8;  // of W and R; ORU_DATA_TYPE_S4 for the cores only
    uint32_t r_row_bytes = 0;              // R stored with this row stride (0: rows back to back)
    bool narrow = false;  // x and the weights hold 4-bit values (of whatever stored type)
    int32_t y_batch = 0;  // the batch Y's dims give (0: B, that of x)
};

using rnn_models::bytes_of;
using rnn_models::put;
using Model = rnn_models::Tensors;

std::vector<uint8_t> values(std::mt19937_64 &g, uint64_t n, uint32_t type, int lim) {
    std::vector<int8_t> v(n);
    const int lo = type == ORU_DATA_TYPE_S4 ? -8 : -lim, hi = type == ORU_DATA_TYPE_S4 ? 7 : lim;
    for (auto &e : v) e = (int8_t)(lo + (int)(g() % (uint64_t)(hi - lo + 1)));
    if (type != ORU_DATA_TYPE_S4) return std::vector<uint8_t>(v.begin(), v.end());
    std::vector<uint8_t> p((n + 1) / 2, 0);
    for (uint64_t i = 0; i < n; i++) p[i / 2] |= (uint8_t)((v[i] & 0xF) << (4 * (i % 2)));
    return p;
}

// Weights [rows, columns] as the accelerator stores 4-bit weights: each row
// padded with zeros to whole 16-byte units, then groups of 16 rows laid out
// as rounds of one 4-byte chunk of every row in turn.
std::vector<uint8_t> interleaved_4bit(const std::vector<uint8_t> &packed, uint32_t rows, uint32_t columns,
                                      uint32_t row_bytes) {
    std::vector<uint8_t> padded((size_t)rows * row_bytes, 0);
    for (uint32_t r = 0; r < rows; r++)
        for (uint32_t c = 0; c < columns; c++) {
            const uint64_t i = (uint64_t)r * columns + c;
            const uint8_t v = (uint8_t)((packed[i / 2] >> (4 * (i % 2))) & 0xF);
            padded[(size_t)r * row_bytes + c / 2] |= (uint8_t)(v << (4 * (c % 2)));
        }
    std::vector<uint8_t> out(padded.size());
    uint8_t *dst = out.data();
    for (uint32_t g = 0; g < rows / 16; g++)
        for (uint32_t k = 0; k < row_bytes / 4; k++)
            for (uint32_t j = 0; j < 16; j++, dst += 4) std::memcpy(dst, &padded[(size_t)(g * 16 + j) * row_bytes + 4 * k], 4);
    return out;
}

// The same values in 8 bits.
std::vector<uint8_t> widened(const std::vector<uint8_t> &packed, uint64_t n) {
    std::vector<uint8_t> v(n);
    for (uint64_t i = 0; i < n; i++) v[i] = (uint8_t)(int8_t)((int8_t)(packed[i / 2] << (4 * (1 - i % 2))) >> 4);
    return v;
}

std::vector<uint8_t> biases(std::mt19937_64 &g, uint32_t n) {
    std::vector<uint8_t> b(4 * n);
    for (uint32_t i = 0; i < n; i++) put<int32_t>(b, 4 * i, (int32_t)(g() % 6001) - 3000);
    return b;
}

// W or R [1, rows, columns] of the case's weight type, the values drawn the
// same way for either type so that a 4-bit case and its 8-bit twin hold the
// same numbers. 4-bit weights are stored as the accelerator reads them (rows
// padded to 16-byte units, interleaved), with that row stride; `row_bytes`
// stores 8-bit rows that far apart.
int16_t weights(Model &m, std::mt19937_64 &g, const Case &c, int32_t rows, int32_t columns, uint32_t row_bytes) {
    const uint64_t n = (uint64_t)rows * columns;
    const std::vector<uint8_t> four = c.narrow ? values(g, n, ORU_DATA_TYPE_S4, 0) : std::vector<uint8_t>{};
    std::vector<uint8_t> bytes;
    uint32_t stride = 0, flags = 0;
    if (c.wgt_type == ORU_DATA_TYPE_S4) {
        stride = ((uint32_t)columns / 2 + 15) / 16 * 16;
        bytes = interleaved_4bit(four, (uint32_t)rows, (uint32_t)columns, stride);
        flags = kFlagInterleaved;
    } else {
        const std::vector<uint8_t> eight = c.narrow ? widened(four, n) : values(g, n, ORU_DATA_TYPE_S8, 40);
        stride = row_bytes;
        if (stride == 0) {
            bytes = eight;
        } else {
            bytes.assign((size_t)rows * stride, 0);
            for (int32_t i = 0; i < rows; i++)
                std::memcpy(&bytes[(size_t)i * stride], &eight[(size_t)i * columns], (size_t)columns);
        }
    }
    const int16_t t = m.constant({1, rows, columns}, c.wgt_type, bytes);
    m.d.tensors[t].flags |= flags;
    m.d.tensors[t].size = (uint32_t)bytes.size();
    m.d.tensors[t].row_stride = stride / 8;
    return t;
}

// One LSTM or GRU layer, stateful, without initial states: x is the model
// input, Y the model output.
mw::ModelDesc rnn_model(const Case &c) {
    std::mt19937_64 g(c.seed);
    Model m;
    const int32_t G = (c.lstm ? 4 : 3) * c.H;
    const bool small = c.narrow;
    const int16_t y_zero = 3;
    const int16_t x = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION | ORU_TENSOR_FLAG_MODEL_IO_A,
                            {c.S, c.B, c.I}, c.in_type);
    const int16_t w = weights(m, g, c, G, c.I, 0);
    const int16_t r = weights(m, g, c, G, c.H, c.r_row_bytes);
    const int16_t bw = m.constant({1, G}, ORU_DATA_TYPE_S32, biases(g, G));
    const int16_t br = m.constant({1, G}, ORU_DATA_TYPE_S32, biases(g, G));
    mw::LayerSpec l;
    l.flags = ORU_LAYER_FLAG_STATEFUL;
    std::vector<uint8_t> rec;
    const int32_t scale = 3, shift = 15, scale_w = small ? 2000 : 300, scale_r = 300, q_acc = 20, q_nl = 15;
    int16_t y = -1;
    if (c.lstm) {
        const int16_t cell = m.add(mw::TensorKind::kPersistent, ORU_TENSOR_FLAG_PERSISTENT, {1, c.B, c.H}, ORU_DATA_TYPE_S32);
        const int16_t sw = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {c.B, G}, ORU_DATA_TYPE_S32);
        const int16_t sr = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {c.B, G}, ORU_DATA_TYPE_S32);
        const int16_t o32 =
            m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {c.S, 1, c.B, c.H}, ORU_DATA_TYPE_S32);
        y = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION | ORU_TENSOR_FLAG_MODEL_IO_B,
                  {c.S, 1, c.y_batch != 0 ? c.y_batch : c.B, c.H}, ORU_DATA_TYPE_S8, y_zero);
        l.type = kLayerTypeLstm;
        l.inputs = {x, w, r, bw, br, -1, -1, -1, cell, sw, sr, o32, -1};
        l.outputs = {y, -1, -1};
        rec.assign(LSTM_OFFLINE_SIZE, 0);
        put<uint16_t>(rec, LSTM_OFFLINE_NUM_NODES, (uint16_t)c.H);
        put<uint16_t>(rec, LSTM_OFFLINE_NUM_INPUTS, (uint16_t)c.I);
        const uint32_t dir = c.reverse ? LSTM_DIR_REVERSE : LSTM_DIR_FORWARD;
        put<uint32_t>(rec, LSTM_OFFLINE_PARAMS,
                      (uint32_t)shift | (uint32_t)q_acc << 15 | (uint32_t)q_nl << 20 | dir << 25);
        put<int16_t>(rec, LSTM_OFFLINE_SCALE, (int16_t)scale);
        put<int16_t>(rec, LSTM_OFFLINE_SCALE_W, (int16_t)scale_w);
        put<int16_t>(rec, LSTM_OFFLINE_SCALE_R, (int16_t)scale_r);
    } else {
        const int16_t gx = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {c.B, G}, ORU_DATA_TYPE_S32);
        const int16_t gh = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {c.B, G}, ORU_DATA_TYPE_S32);
        const int16_t o32 =
            m.add(mw::TensorKind::kPersistent, ORU_TENSOR_FLAG_PERSISTENT, {1, 1, c.B, c.H}, ORU_DATA_TYPE_S32);
        y = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION | ORU_TENSOR_FLAG_MODEL_IO_B,
                  {c.S, 1, c.y_batch != 0 ? c.y_batch : c.B, c.H}, ORU_DATA_TYPE_S8, y_zero);
        l.type = kLayerTypeGru;
        l.inputs = {x, w, bw, r, br, -1, gx, gh, o32};
        l.outputs = {y, -1};
        rec.assign(GRU_OFFLINE_SIZE, 0);
        put<uint16_t>(rec, GRU_OFFLINE_NUM_NODES, (uint16_t)c.H);
        put<uint16_t>(rec, GRU_OFFLINE_NUM_INPUTS, (uint16_t)c.I);
        put<int16_t>(rec, GRU_OFFLINE_SCALE, (int16_t)scale);
        put<int16_t>(rec, GRU_OFFLINE_SCALE_W, (int16_t)scale_w);
        put<int16_t>(rec, GRU_OFFLINE_SCALE_R, (int16_t)scale_r);
        put<uint16_t>(rec, GRU_OFFLINE_SCALE_INIT_H, 8192);
        put<uint32_t>(rec, GRU_OFFLINE_PARAMS, (uint32_t)shift | (uint32_t)q_acc << 20 | (uint32_t)q_nl << 25);
        put<uint8_t>(rec, GRU_OFFLINE_FLAGS,
                     (uint8_t)((c.reverse ? GRU_DIR_REVERSE : GRU_DIR_FORWARD) | GRU_LINEAR_BEFORE_RESET));
    }
    l.body.assign(rec.begin() + mw::kLayerHeadSize, rec.end());
    m.d.layers.push_back(l);
    m.d.model_inputs = {x};
    m.d.model_outputs = {y};
    m.finish();
    return m.d;
}

class RnnLegacy : public testing::TestWithParam<Case> {};

TEST_P(RnnLegacy, OffloadGivesTheHostBytes) {
    const Case &c = GetParam();
    std::mt19937_64 g(c.seed + 1);
    const auto input = values(g, (uint64_t)c.S * c.B * c.I, c.in_type, 60);
    const legacy_diff::Pair p = legacy_diff::run_both(rnn_model(c), {input}, c.executions);
    ASSERT_EQ(p.host.result, 0) << p.host.failed_call;
    ASSERT_EQ(p.offload.result, 0) << p.offload.failed_call;
    EXPECT_EQ(p.offload.offloaded, 1u);
    ASSERT_EQ(p.host.outputs.size(), (size_t)c.executions);
    for (int e = 0; e < c.executions; e++) {
        EXPECT_EQ(p.host.outputs[e], p.offload.outputs[e]) << "execution " << e;
        EXPECT_GT(std::set<uint8_t>(p.host.outputs[e].begin(), p.host.outputs[e].end()).size(), 8u);
    }
    if (c.executions > 1) {
        EXPECT_NE(p.host.outputs[0], p.host.outputs[1]) << "the state did not carry over";
    }
}

const Case kCases[] = {
    {"lstm_1", true, 1, 1, 16, 16, false, ORU_DATA_TYPE_S8, 2, 1},
    {"lstm_5_fwd", true, 5, 1, 16, 32, false, ORU_DATA_TYPE_S8, 2, 2},
    {"lstm_5_rev", true, 5, 1, 16, 32, true, ORU_DATA_TYPE_S8, 2, 3},
    {"lstm_5_batch2", true, 5, 2, 32, 16, false, ORU_DATA_TYPE_S8, 2, 4},
    {"lstm_300_fwd", true, 300, 1, 16, 16, false, ORU_DATA_TYPE_S8, 1, 6},
    {"lstm_300_rev", true, 300, 1, 16, 16, true, ORU_DATA_TYPE_S8, 1, 7},
    {"gru_1", false, 1, 1, 16, 16, false, ORU_DATA_TYPE_S8, 2, 11},
    {"gru_5_fwd", false, 5, 1, 16, 32, false, ORU_DATA_TYPE_S8, 2, 12},
    {"gru_5_rev", false, 5, 1, 16, 32, true, ORU_DATA_TYPE_S8, 2, 13},
    {"gru_5_batch2", false, 5, 2, 32, 16, false, ORU_DATA_TYPE_S8, 2, 14},
    {"gru_300_fwd", false, 300, 1, 16, 16, false, ORU_DATA_TYPE_S8, 1, 16},
    {"gru_300_rev", false, 300, 1, 16, 16, true, ORU_DATA_TYPE_S8, 1, 17},
    // Batch 2, one step: gate blocks of 48 values, step-buffer rows 768
    // (LSTM) and 576 (GRU) bytes apart.
    {"lstm_1_batch2_h48_rev", true, 1, 2, 48, 16, true, ORU_DATA_TYPE_S8, 2, 5},
    {"gru_1_batch2_h48_rev", false, 1, 2, 48, 16, true, ORU_DATA_TYPE_S8, 2, 15},
};

auto case_name = [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); };
INSTANTIATE_TEST_SUITE_P(Shapes, RnnLegacy, testing::ValuesIn(kCases), case_name);

// Y's clip range narrower than its element type's (s8 up to 63): the host
// clips every value of Y to it, and as its recurrent product reads the
// previous step's h from Y, the clip carries into every later step; the step
// chain's output node has no clip range and saturates to the type's range.
// The offloaded GRU gives the bytes of the host layer over the same model
// with Y's whole range, and the host form of the narrowed model is no
// reference for it.
TEST(RnnLegacyClipRange, OffloadedGruSaturatesToTheTypeNotToYsRange) {
    for (bool reverse : {false, true}) {
        const Case c{"gru_300_y_max_63", false, 300, 1, 16, 16, reverse, ORU_DATA_TYPE_S8, 2, 18};
        std::mt19937_64 g(c.seed + 1);
        const auto input = values(g, (uint64_t)c.S * c.B * c.I, c.in_type, 60);
        mw::ModelDesc narrowed = rnn_model(c);
        narrowed.tensors[narrowed.model_outputs[0]].max = 63;
        const legacy_diff::Pair p = legacy_diff::run_both(narrowed, {input}, c.executions);
        const legacy_diff::Run whole = legacy_diff::run_model(mw::write_model(rnn_model(c)).bytes, {input}, c.executions);
        ASSERT_EQ(p.host.result, 0) << p.host.failed_call;
        ASSERT_EQ(p.offload.result, 0) << p.offload.failed_call;
        ASSERT_EQ(whole.result, 0) << whole.failed_call;
        EXPECT_EQ(p.offload.offloaded, 1u);
        ASSERT_EQ(whole.outputs.size(), (size_t)c.executions);
        for (int e = 0; e < c.executions; e++) {
            SCOPED_TRACE(testing::Message() << "reverse " << reverse << ", execution " << e);
            EXPECT_EQ(p.offload.outputs[e], whole.outputs[e]);
            EXPECT_NE(p.host.outputs[e], whole.outputs[e]);
            const auto above = [](const std::vector<uint8_t> &v) {
                size_t n = 0;
                for (uint8_t b : v) n += (int8_t)b > 63;
                return n;
            };
            EXPECT_EQ(above(p.host.outputs[e]), 0u);
            EXPECT_GT(above(p.offload.outputs[e]), 0u);
        }
    }
}

// 4-bit inputs and weights: the host products take neither (see the refusal
// below), so the host runs the same values stored in 8 bits. The cores'
// product is the same integer sum, so the bytes are the host's. 4-bit weights
// are stored as the cores read them: rows padded to 16-byte units (an input
// size of 48 gives 24-byte rows padded to 32), in interleaved groups.
class RnnLegacyNarrow : public testing::TestWithParam<Case> {};

TEST_P(RnnLegacyNarrow, GivesTheBytesOfTheHostLayerOverTheSameValuesIn8Bits) {
    const Case &c = GetParam();
    Case wide = c;
    wide.in_type = ORU_DATA_TYPE_S8;
    wide.wgt_type = ORU_DATA_TYPE_S8;
    std::mt19937_64 g(c.seed + 1);
    const uint64_t n = (uint64_t)c.S * c.B * c.I;
    const auto input = values(g, n, c.in_type, 60);
    const auto wide_input = c.in_type == ORU_DATA_TYPE_S4 ? widened(input, n) : input;
    const legacy_diff::Run host = legacy_diff::run_model(mw::write_model(rnn_model(wide)).bytes, {wide_input},
                                                         c.executions);
    const legacy_diff::Run off = legacy_diff::run_model(
        mw::write_model(legacy_diff::offload_form(rnn_model(c))).bytes, {input}, c.executions);
    ASSERT_EQ(host.result, 0) << host.failed_call;
    ASSERT_EQ(off.result, 0) << off.failed_call;
    EXPECT_EQ(off.offloaded, 1u);
    ASSERT_EQ(host.outputs.size(), (size_t)c.executions);
    for (int e = 0; e < c.executions; e++) {
        EXPECT_EQ(host.outputs[e], off.outputs[e]) << "execution " << e;
        EXPECT_GT(std::set<uint8_t>(host.outputs[e].begin(), host.outputs[e].end()).size(), 8u);
    }
}

Case narrow(Case c, uint32_t wgt_type) {
    c.wgt_type = wgt_type;
    c.narrow = true;
    return c;
}

const Case kNarrow[] = {
    narrow({"lstm_5_s4_inputs", true, 5, 1, 16, 32, false, ORU_DATA_TYPE_S4, 2, 21}, ORU_DATA_TYPE_S8),
    narrow({"gru_5_s4_inputs_rev", false, 5, 1, 16, 32, true, ORU_DATA_TYPE_S4, 2, 22}, ORU_DATA_TYPE_S8),
    narrow({"lstm_5_s4_weights_i48", true, 5, 1, 16, 48, false, ORU_DATA_TYPE_S8, 2, 23}, ORU_DATA_TYPE_S4),
    narrow({"lstm_5_s4_weights_i48_rev", true, 5, 1, 16, 48, true, ORU_DATA_TYPE_S8, 1, 24}, ORU_DATA_TYPE_S4),
    narrow({"lstm_1_s4_weights_i64_h32_batch2", true, 1, 2, 32, 64, false, ORU_DATA_TYPE_S8, 2, 25}, ORU_DATA_TYPE_S4),
    narrow({"gru_5_s4_weights_i48", false, 5, 1, 16, 48, false, ORU_DATA_TYPE_S8, 2, 26}, ORU_DATA_TYPE_S4),
    narrow({"gru_5_s4_weights_i48_rev", false, 5, 1, 16, 48, true, ORU_DATA_TYPE_S8, 1, 27}, ORU_DATA_TYPE_S4),
    narrow({"lstm_5_s4_inputs_and_weights", true, 5, 1, 16, 32, false, ORU_DATA_TYPE_S4, 1, 28}, ORU_DATA_TYPE_S4),
    narrow({"gru_5_s4_inputs_and_weights", false, 5, 1, 16, 32, false, ORU_DATA_TYPE_S4, 1, 29}, ORU_DATA_TYPE_S4),
};
INSTANTIATE_TEST_SUITE_P(Table, RnnLegacyNarrow, testing::ValuesIn(kNarrow), case_name);

// The host products take 8- and 16-bit activations only: a model with a
// 4-bit x is refused when it is applied (layer initialisation), by both cells.
TEST(RnnLegacyHost, FourBitInputsAreRefusedAtApply) {
    for (bool lstm : {true, false}) {
        SCOPED_TRACE(lstm ? "LSTM" : "GRU");
        const Case c{"s4", lstm, 5, 1, 16, 32, false, ORU_DATA_TYPE_S4, 1, 30};
        std::mt19937_64 g(31);
        const auto input = values(g, (uint64_t)c.S * c.B * c.I, c.in_type, 60);
        testing::internal::CaptureStdout();
        const legacy_diff::Run host = legacy_diff::run_model(mw::write_model(rnn_model(c)).bytes, {input});
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(host.result, 0);
        EXPECT_EQ(host.failed_call, "oru_apply");
        EXPECT_NE(out.find(std::string(lstm ? "LSTM" : "GRU") + " layer 0: tensors do not hold 5 steps"),
                  std::string::npos)
            << out;
    }
}

// Shapes the accelerator cannot run are refused when the model is initialised,
// with the line that says why, and nothing runs:
// - rows of x, h or the weights that are not whole 16-byte units stored back
//   to back, as the host stores them (a hidden or input size of 24 values):
//   the step's products read such rows 16-byte units apart, so they would
//   misread them (the host computes these layers);
// - several steps with a hidden size that is not a multiple of 16, refused by
//   the HAL's step loop even with R stored in 16-byte row units.
struct Refusal {
    Case c;
    bool host_runs;  // the host computes the layer
    const char *line;
};

class RnnLegacyRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(RnnLegacyRefusal, IsRefusedCleanlyWithItsLine) {
    const Refusal &f = GetParam();
    const Case &c = f.c;
    std::mt19937_64 g(c.seed + 1);
    const auto input = values(g, (uint64_t)c.S * c.B * c.I, c.in_type, 60);
    std::string out;
    const legacy_diff::Run off = legacy_diff::run_offload(rnn_model(c), {input}, &out);
    EXPECT_NE(off.result, 0);
    EXPECT_EQ(off.failed_call, "oru_init");
    EXPECT_TRUE(off.outputs.empty());
    EXPECT_NE(out.find(f.line), std::string::npos) << out;
    if (f.host_runs) {
        const legacy_diff::Run host = legacy_diff::run_model(mw::write_model(rnn_model(c)).bytes, {input});
        EXPECT_EQ(host.result, 0) << host.failed_call;
    }
}

Case r_rows(Case c, uint32_t bytes) {
    c.r_row_bytes = bytes;
    return c;
}

Case y_batch(Case c, int32_t batch) {
    c.y_batch = batch;
    return c;
}

const Refusal kRefusals[] = {
    {{"lstm_1_batch2_h24", true, 1, 2, 24, 16, true, ORU_DATA_TYPE_S8, 1, 5},
     true,
     "LSTM output rows of 24 bytes lie 24 bytes apart, the accelerator reads them 32 bytes apart"},
    {{"gru_1_batch2_h24", false, 1, 2, 24, 16, true, ORU_DATA_TYPE_S8, 1, 15},
     true,
     "GRU output rows of 24 bytes lie 24 bytes apart, the accelerator reads them 32 bytes apart"},
    {{"lstm_1_h24", true, 1, 1, 24, 16, false, ORU_DATA_TYPE_S8, 1, 40},
     true,
     "LSTM recurrent weight rows of 24 bytes lie 24 bytes apart, the accelerator reads them 32 bytes apart"},
    {{"gru_1_i24", false, 1, 1, 16, 24, false, ORU_DATA_TYPE_S8, 1, 41},
     true,
     "GRU input weight rows of 24 bytes lie 24 bytes apart, the accelerator reads them 32 bytes apart"},
    {{"lstm_1_batch2_i24", true, 1, 2, 16, 24, false, ORU_DATA_TYPE_S8, 1, 42},
     true,
     "LSTM input rows of 24 bytes lie 24 bytes apart, the accelerator reads them 32 bytes apart"},
    {{"lstm_5_batch2_h24", true, 5, 2, 24, 16, false, ORU_DATA_TYPE_S8, 1, 43},
     true,
     "LSTM output rows of 24 bytes lie 24 bytes apart, the accelerator reads them 32 bytes apart"},
    // 4-bit weights: the products read K rounded up to 32 values, so 48-byte
    // rows of x lie too close for a batch of 2 (the layer runs with batch 1).
    {narrow({"lstm_1_batch2_s4_weights_i48", true, 1, 2, 16, 48, false, ORU_DATA_TYPE_S8, 1, 46}, ORU_DATA_TYPE_S4),
     false,
     "LSTM input rows of 48 bytes lie 48 bytes apart, the accelerator reads them 64 bytes apart"},
    {r_rows({"lstm_5_h24_r_in_units", true, 5, 1, 24, 16, false, ORU_DATA_TYPE_S8, 1, 44}, 32),
     false,
     "ERR LSTM multi-sequence with input size = 16 output size = 24 is not supported"},
    {r_rows({"gru_5_h24_r_in_units", false, 5, 1, 24, 16, true, ORU_DATA_TYPE_S8, 1, 45}, 32),
     false,
     "ERR GRU multi-sequence with input size = 16 output size = 24 is not supported"},
    // Y whose dims give another batch than x's: the step chains compute x's
    // batch, so a wider Y would keep rows never written (returned with the
    // bytes the caller left there) and a narrower one would take rows past
    // it. The host refuses both too (Y is not the steps' rows end to end).
    {y_batch({"gru_1_batch1_y_batch2", false, 1, 1, 48, 16, false, ORU_DATA_TYPE_S8, 1, 47}, 2),
     false,
     "ERR GRU Y of 96 elements is not 1 steps of batch 1, 48 nodes"},
    {y_batch({"gru_5_batch2_y_batch1", false, 5, 2, 16, 16, true, ORU_DATA_TYPE_S8, 1, 48}, 1),
     false,
     "ERR GRU Y of 80 elements is not 5 steps of batch 2, 16 nodes"},
    {y_batch({"gru_300_batch1_y_batch3", false, 300, 1, 16, 16, false, ORU_DATA_TYPE_S8, 1, 49}, 3),
     false,
     "ERR GRU Y of 14400 elements is not 300 steps of batch 1, 16 nodes"},
    {y_batch({"lstm_1_batch1_y_batch2", true, 1, 1, 48, 16, false, ORU_DATA_TYPE_S8, 1, 50}, 2),
     false,
     "ERR LSTM Y of 96 elements is not 1 steps of batch 1, 48 nodes"},
    {y_batch({"lstm_5_batch2_y_batch1", true, 5, 2, 16, 16, true, ORU_DATA_TYPE_S8, 1, 51}, 1),
     false,
     "ERR LSTM Y of 80 elements is not 5 steps of batch 2, 16 nodes"},
    {y_batch({"lstm_40_batch1_y_batch3", true, 40, 1, 16, 16, false, ORU_DATA_TYPE_S8, 1, 52}, 3),
     false,
     "ERR LSTM Y of 1920 elements is not 40 steps of batch 1, 16 nodes"},
};
INSTANTIATE_TEST_SUITE_P(Table, RnnLegacyRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal> &i) { return std::string(i.param.c.name); });

}  // namespace

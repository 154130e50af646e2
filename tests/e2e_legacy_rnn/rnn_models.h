// Seeded one-layer LSTM and GRU models: x the model input, Y the model
// output, initial states away from the zero point, stateful by the layer flag.
#pragma once

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "oru_layer.h"
#include "oru_model_writer.h"
#include "oru_op_recurrent.h"
#include "oru_tensor.h"

namespace rnn_models {

namespace mw = oru_model_writer;

struct Case {
    std::string name;
    bool lstm, stateful, reverse;
    int32_t S;
    uint64_t seed;
    int32_t H = 16, I = 16;  // hidden size, input size
    // Precompiled form: the steps as one repeat list after the input product
    // of all steps (a forward layer of several steps), else as job sets
    // re-aimed step by step.
    bool repeat_list = false;
    int32_t B = 1;  // batch (kB unless a case sets it)
    // output32 declared without its direction dimension: [S, batch, hidden]
    // for the LSTM, [1, batch, hidden] for the GRU.
    bool out32_3d = false;
    // The LSTM's cell declared without its direction dimension: [batch, hidden].
    bool cell_2d = false;
};

inline void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

constexpr uint32_t kAlign = 64;

inline uint32_t up(uint32_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

template <typename T>
inline void put(std::vector<uint8_t> &rec, uint32_t offset, T v)
{
    std::memcpy(rec.data() + offset, &v, sizeof(v));
}

// Bytes of n elements of the type (4-bit: two per byte, low nibble first).
inline uint32_t bytes_of(uint64_t n, uint32_t type)
{
    switch (type) {
    case ORU_DATA_TYPE_S4: return static_cast<uint32_t>((n + 1) / 2);
    case ORU_DATA_TYPE_S32: return static_cast<uint32_t>(4 * n);
    default: return static_cast<uint32_t>(n);
    }
}

// The tensors of a model being built: scratch and persistent tensors placed
// one after the other on kAlign boundaries, constants placed by the writer.
struct Tensors {
    mw::ModelDesc d;
    uint32_t scratch = 0, persistent = 0;

    int16_t add(mw::TensorKind kind, uint32_t flags, std::vector<int32_t> dims, uint32_t type, int16_t zero = 0)
    {
        mw::TensorSpec t;
        t.kind = kind;
        t.flags = flags;
        t.dims = dims;
        t.data_type = type;
        t.zero = zero;
        if (type == ORU_DATA_TYPE_S32) t.min = -32768, t.max = 32767;
        if (type == ORU_DATA_TYPE_S4) t.min = -8, t.max = 7;
        uint64_t n = 1;
        for (int32_t v : dims) n *= static_cast<uint64_t>(v);
        t.size = bytes_of(n, type);
        if (kind == mw::TensorKind::kScratch) {
            t.mem_offset = scratch = up(scratch);
            scratch += t.size;
        } else if (kind == mw::TensorKind::kPersistent) {
            t.mem_offset = persistent = up(persistent);
            persistent += t.size;
        }
        if (flags & (ORU_TENSOR_FLAG_MODEL_IO_A | ORU_TENSOR_FLAG_MODEL_IO_B)) t.padding_size = kAlign;
        d.tensors.push_back(t);
        return static_cast<int16_t>(d.tensors.size() - 1);
    }
    int16_t constant(std::vector<int32_t> dims, uint32_t type, const std::vector<uint8_t> &bytes, int16_t zero = 0)
    {
        const int16_t i = add(mw::TensorKind::kConstant, ORU_TENSOR_FLAG_CONSTANT, dims, type, zero);
        mw::place_constant(d, d.tensors[i], bytes, kAlign);
        return i;
    }
    // The model's scratch and persistent sizes from what was placed.
    void finish()
    {
        d.scratch_mem_size = up(scratch);
        d.persistent_mem_size = up(persistent);
    }
};

struct Builder : Tensors {
    std::mt19937_64 g;
    explicit Builder(uint64_t seed) : g(seed) {}

    std::vector<uint8_t> s8(uint64_t n, int lim)
    {
        std::vector<uint8_t> v(n);
        for (auto &e : v) e = static_cast<uint8_t>(static_cast<int8_t>(-lim + static_cast<int>(g() % (2 * lim + 1))));
        return v;
    }
    std::vector<uint8_t> s32(uint64_t n, int32_t lim)
    {
        std::vector<uint8_t> v(4 * n);
        for (uint64_t i = 0; i < n; i++)
            put<int32_t>(v, static_cast<uint32_t>(4 * i), -lim + static_cast<int32_t>(g() % (2u * lim + 1u)));
        return v;
    }
};

constexpr int32_t kB = 1;  // the batch of the sweep's cases (Case::B)
constexpr int16_t kYZero = 3;

// Batch rows `row` of `n` rows of B, each of `width` bytes (all of them for row -1).
inline std::vector<uint8_t> rows_of(const std::vector<uint8_t> &v, int32_t B, int32_t row, size_t width)
{
    if (row < 0) return v;
    std::vector<uint8_t> out;
    for (size_t at = static_cast<size_t>(row) * width; at + width <= v.size(); at += static_cast<size_t>(B) * width)
        out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(at),
                   v.begin() + static_cast<std::ptrdiff_t>(at + width));
    return out;
}

// One layer: x the model input, Y the model output; initial states given
// (drawn away from the zero point), stateful by the layer flag. With `row`
// at 0 or above, the model of that one batch row alone: the same weights and
// that row's initial states, batch 1.
inline mw::ModelDesc model(const Case &c, int32_t row = -1)
{
    const int32_t H = c.H, I = c.I;
    const int32_t nb = row < 0 ? c.B : 1;
    Builder m(c.seed);
    const int32_t G = (c.lstm ? 4 : 3) * H;
    const int16_t x = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION | ORU_TENSOR_FLAG_MODEL_IO_A,
                            {c.S, nb, I}, ORU_DATA_TYPE_S8);
    const int16_t w = m.constant({1, G, I}, ORU_DATA_TYPE_S8, m.s8(static_cast<uint64_t>(G) * I, 40));
    const int16_t r = m.constant({1, G, H}, ORU_DATA_TYPE_S8, m.s8(static_cast<uint64_t>(G) * H, 40));
    const int16_t bw = m.constant({1, G}, ORU_DATA_TYPE_S32, m.s32(G, 3000));
    const int16_t br = m.constant({1, G}, ORU_DATA_TYPE_S32, m.s32(G, 3000));
    // Initial h around 40 above Y's zero point: none of it is the zero point.
    std::vector<uint8_t> h0 = m.s8(static_cast<uint64_t>(c.B) * H, 20);
    for (auto &v : h0) v = static_cast<uint8_t>(static_cast<int8_t>(v) + 40 + (static_cast<int8_t>(v) == -40));
    h0 = rows_of(h0, c.B, row, static_cast<size_t>(H));
    const int16_t init_h = m.constant({1, nb, H}, ORU_DATA_TYPE_S8, h0, kYZero);
    const int16_t y = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION | ORU_TENSOR_FLAG_MODEL_IO_B,
                            {c.S, 1, nb, H}, ORU_DATA_TYPE_S8, kYZero);
    mw::LayerSpec l;
    l.flags = c.stateful ? ORU_LAYER_FLAG_STATEFUL : 0;
    std::vector<uint8_t> rec;
    const int32_t scale = 3, shift = 15, scale_w = 300, scale_r = 300, q_acc = 20, q_nl = 15;
    if (c.lstm) {
        std::vector<uint8_t> c0 = m.s32(static_cast<uint64_t>(c.B) * H, 1 << 19);
        for (size_t i = 0; i < c0.size(); i += 4) c0[i] |= 1;  // odd: never 0
        c0 = rows_of(c0, c.B, row, 4 * static_cast<size_t>(H));
        const int16_t init_c = m.constant({1, nb, H}, ORU_DATA_TYPE_S32, c0);
        const int16_t cell =
            m.add(mw::TensorKind::kPersistent, ORU_TENSOR_FLAG_PERSISTENT,
                  c.cell_2d ? std::vector<int32_t>{nb, H} : std::vector<int32_t>{1, nb, H}, ORU_DATA_TYPE_S32);
        const int16_t sw = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {nb, G}, ORU_DATA_TYPE_S32);
        const int16_t sr = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {nb, G}, ORU_DATA_TYPE_S32);
        const int16_t o32 = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION,
                                  c.out32_3d ? std::vector<int32_t>{c.S, nb, H} : std::vector<int32_t>{c.S, 1, nb, H},
                                  ORU_DATA_TYPE_S32);
        l.type = ORU_LAYER_TYPE_LSTM;
        l.inputs = {x, w, r, bw, br, init_h, init_c, -1, cell, sw, sr, o32, -1};
        l.outputs = {y, -1, -1};
        rec.assign(LSTM_OFFLINE_SIZE, 0);
        put<uint16_t>(rec, LSTM_OFFLINE_NUM_NODES, static_cast<uint16_t>(H));
        put<uint16_t>(rec, LSTM_OFFLINE_NUM_INPUTS, static_cast<uint16_t>(I));
        const uint32_t dir = c.reverse ? LSTM_DIR_REVERSE : LSTM_DIR_FORWARD;
        put<uint32_t>(rec, LSTM_OFFLINE_PARAMS,
                      static_cast<uint32_t>(shift) | static_cast<uint32_t>(q_acc) << 15 |
                          static_cast<uint32_t>(q_nl) << 20 | dir << 25);
        put<int16_t>(rec, LSTM_OFFLINE_SCALE, static_cast<int16_t>(scale));
        put<int16_t>(rec, LSTM_OFFLINE_SCALE_W, static_cast<int16_t>(scale_w));
        put<int16_t>(rec, LSTM_OFFLINE_SCALE_R, static_cast<int16_t>(scale_r));
    } else {
        const int16_t gx = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {nb, G}, ORU_DATA_TYPE_S32);
        const int16_t gh = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {nb, G}, ORU_DATA_TYPE_S32);
        const int16_t o32 = m.add(mw::TensorKind::kPersistent, ORU_TENSOR_FLAG_PERSISTENT,
                                  c.out32_3d ? std::vector<int32_t>{1, nb, H} : std::vector<int32_t>{1, 1, nb, H},
                                  ORU_DATA_TYPE_S32);
        l.type = ORU_LAYER_TYPE_GRU;
        l.inputs = {x, w, bw, r, br, init_h, gx, gh, o32};
        l.outputs = {y, -1};
        rec.assign(GRU_OFFLINE_SIZE, 0);
        put<uint16_t>(rec, GRU_OFFLINE_NUM_NODES, static_cast<uint16_t>(H));
        put<uint16_t>(rec, GRU_OFFLINE_NUM_INPUTS, static_cast<uint16_t>(I));
        put<int16_t>(rec, GRU_OFFLINE_SCALE, static_cast<int16_t>(scale));
        put<int16_t>(rec, GRU_OFFLINE_SCALE_W, static_cast<int16_t>(scale_w));
        put<int16_t>(rec, GRU_OFFLINE_SCALE_R, static_cast<int16_t>(scale_r));
        // The initial h in the 32-bit state's Q (20): 2^20 per step of h, over 2^7.
        put<uint16_t>(rec, GRU_OFFLINE_SCALE_INIT_H, 8192);
        put<uint32_t>(rec, GRU_OFFLINE_PARAMS,
                      static_cast<uint32_t>(shift) | 0u << 15 | static_cast<uint32_t>(q_acc) << 20 |
                          static_cast<uint32_t>(q_nl) << 25);
        put<uint8_t>(rec, GRU_OFFLINE_FLAGS,
                     static_cast<uint8_t>((c.reverse ? GRU_DIR_REVERSE : GRU_DIR_FORWARD) | GRU_LINEAR_BEFORE_RESET));
    }
    l.body.assign(rec.begin() + mw::kLayerHeadSize, rec.end());
    m.d.layers.push_back(l);
    m.d.model_inputs = {x};
    m.d.model_outputs = {y};
    m.d.scratch_mem_size = up(m.scratch);
    m.d.persistent_mem_size = up(m.persistent);
    return m.d;
}

// The model input of case `c`: S steps of seeded values in [-60, 60]; with
// `row` at 0 or above, that batch row's part of it.
inline std::vector<uint8_t> seeded_input(const Case &c, int32_t row = -1)
{
    std::mt19937_64 g(c.seed + 1);
    std::vector<uint8_t> input(static_cast<size_t>(c.S) * c.B * c.I);
    for (auto &v : input) v = static_cast<uint8_t>(static_cast<int8_t>(-60 + static_cast<int>(g() % 121)));
    return rows_of(input, c.B, row, static_cast<size_t>(c.I));
}

// LSTM and GRU, stateful and stateless, forward and reverse, one step and
// three; seeded from `seed` on, the next seed after the last one in `*seed`.
inline std::vector<Case> layer_sweep(uint64_t *seed)
{
    std::vector<Case> v;
    for (bool lstm : {true, false})
        for (bool stateful : {true, false})
            for (bool reverse : {false, true})
                for (int32_t S : {1, 3})
                    v.push_back({std::string(lstm ? "lstm" : "gru") + (stateful ? "_stateful" : "_stateless") +
                                     (reverse ? "_rev" : "_fwd") + "_s" + std::to_string(S),
                                 lstm, stateful, reverse, S, (*seed)++});
    return v;
}

}  // namespace rnn_models

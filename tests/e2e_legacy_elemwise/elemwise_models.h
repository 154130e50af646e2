// Model builders shared by the legacy element-wise tests: the case record,
// tensor specs, random operands, the fused-layer properties record and the
// one-layer host model of a case over the model writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "legacy_diff.h"
#include "oru_op_superlayer.h"
#include "oru_tensor.h"

namespace elemwise_models {

namespace mw = oru_model_writer;

enum Kind : uint32_t { ADD = 77, SUB = 78, MUL = 79, MIN = 86, MAX = 87 };
enum Act { NONE, RELU, LINPROG, TANH, SIGMOID, EXP, GELU, SWISH, HARDSWISH };  // RELU: the piecewise-linear program's ReLU form

constexpr uint32_t S8 = ORU_DATA_TYPE_S8, U8 = ORU_DATA_TYPE_U8, S16 = ORU_DATA_TYPE_S16, U16 = ORU_DATA_TYPE_U16,
                   S32 = ORU_DATA_TYPE_S32, S4 = ORU_DATA_TYPE_S4;

constexpr uint32_t kFlagConstant = 0x1, kFlagActivation = 0x4, kFlagModelInput = 0x40000000u,
                   kFlagModelOutput = 0x80000000u;

struct Case {
    std::string name;
    Kind kind;
    uint32_t a_type, b_type, out_type;
    std::vector<int32_t> dims;   // of A, the accumulator and the output
    bool scalar_b = false;       // B one element (a constant), else B has A's dims
    bool b_constant = true;      // B a constant, else a second model input
    bool bias = false;           // a per-column bias of 16 (4-bit output: 32) elements
    Act act = NONE;
    int8_t cu_shift = 0;         // products' shift (MUL)
    int8_t quant_shift = 0;      // with out_type below 32 bits: requantisation x quant_scale >> quant_shift
    int16_t quant_scale = 1;
    int16_t quant_offset = 0;
    int32_t seed = 1;
    bool scalar_first = false;   // with scalar_b: the one-element operand is the layer's first input
    int8_t nl_in_q = 0, nl_out_q = 0;  // a non-linear activation's input and output Q
    std::vector<int32_t> b_shape = {};  // a broadcast second operand; empty: scalar_b decides
};

// Test names and failure lines show a case by its name.
inline void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

inline uint32_t bytes_of(uint32_t type)
{
    switch (type) {
    case S8: case U8: return 1;
    case S16: case U16: return 2;
    default: return 4;
    }
}

inline uint32_t count_of(const std::vector<int32_t> &dims)
{
    uint32_t n = 1;
    for (int32_t d : dims) n *= static_cast<uint32_t>(d);
    return n;
}

inline uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

inline mw::TensorSpec tensor(uint32_t flags, std::vector<int32_t> dims, uint32_t type)
{
    mw::TensorSpec t;
    t.kind = (flags & kFlagConstant) ? mw::TensorKind::kConstant : mw::TensorKind::kScratch;
    t.flags = flags;
    t.dims = std::move(dims);
    t.data_type = type;
    switch (type) {
    case S8: t.min = -128, t.max = 127; break;
    case S4: t.min = -8, t.max = 7; break;
    case U8: t.min = 0, t.max = 255; break;
    case U16: t.min = 0, t.max = -1; break;
    default: t.min = -32768, t.max = 32767; break;
    }
    t.size = type == S4 ? (count_of(t.dims) * 4 + 4) / 8 : count_of(t.dims) * bytes_of(type);
    if (flags & (kFlagModelInput | kFlagModelOutput)) t.padding_size = 64;
    return t;
}

// Random bytes of `n` elements of `type`, values spread over the type's range
// (32-bit values kept to 20 bits, so that sums and products stay meaningful).
inline std::vector<uint8_t> random_elems(uint32_t type, uint32_t n, std::mt19937 &g)
{
    std::vector<uint8_t> out(n * bytes_of(type));
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t v = g();
        if (type == S32) v = static_cast<uint32_t>(static_cast<int32_t>(v) >> 12);
        std::memcpy(out.data() + i * bytes_of(type), &v, bytes_of(type));
    }
    return out;
}

// The signed 8- or 16-bit element at `at`.
inline int64_t signed_elem(const uint8_t *at, uint32_t bytes)
{
    return bytes == 1 ? int64_t(int8_t(at[0])) : int64_t(int16_t(at[0] | at[1] << 8));
}

inline std::vector<uint8_t> props_of(const Case &c)
{
    SuperLayerProps p{};
    const bool quant = c.out_type != S32;
    uint32_t act = ORU_FUSED_ACTIVATION_DISABLED;
    if (c.act == RELU) {
        // Zero below 0, the requantisation at and above it.
        act = ORU_FUSED_ACTIVATION_LIN_PROG;
        p.min_threshold = 0;
        p.max_threshold = INT32_MAX;
        p.mid_scale = p.max_scale = c.quant_scale;
        p.mid_offset = p.max_offset = c.quant_offset;
    }
    if (c.act == LINPROG) {
        // Below -1000 a gentle slope, above 3000 a steep one, between them the requantisation.
        act = ORU_FUSED_ACTIVATION_LIN_PROG;
        p.min_threshold = -1000;
        p.max_threshold = 3000;
        p.min_scale = static_cast<int16_t>(c.quant_scale / 4);
        p.mid_scale = c.quant_scale;
        p.max_scale = static_cast<int16_t>(c.quant_scale * 2);
        p.min_offset = -3;
        p.mid_offset = c.quant_offset;
        p.max_offset = 5;
    }
    switch (c.act) {
    case TANH: act = ORU_FUSED_ACTIVATION_TANH; break;
    case SIGMOID: act = ORU_FUSED_ACTIVATION_SIGMOID; break;
    case EXP: act = ORU_FUSED_ACTIVATION_EXP; break;
    case GELU: act = ORU_FUSED_ACTIVATION_GELU; break;
    case SWISH: act = ORU_FUSED_ACTIVATION_SWISH; break;
    case HARDSWISH: act = ORU_FUSED_ACTIVATION_HARDSWISH; break;
    default: break;
    }
    if (c.act >= TANH) {
        // The accumulator read in Q nl_in_q, the activation's result in Q nl_out_q, then the requantisation.
        p.non_linear_inQ = c.nl_in_q;
        p.non_linear_outQ = c.nl_out_q;
    }
    p.quant_scale = c.quant_scale;
    p.quant_offset = c.quant_offset;
    p.quant_shift = c.quant_shift;
    p.cu_out_r_shift = c.cu_shift;
    p.mode_bits = superlayer_props_make_mode_bits(DEQUANT_MODE_NONE, quant ? 1 : 0, act, INLINE_POOL_NONE);
    std::vector<uint8_t> b(sizeof p);
    std::memcpy(b.data(), &p, sizeof p);
    return b;
}

struct Model {
    mw::ModelDesc desc;
    std::vector<std::vector<uint8_t>> inputs;
};

// The one-layer host model of a case and its model inputs.
inline Model make_model(const Case &c)
{
    std::mt19937 g(static_cast<uint32_t>(c.seed) * 7919u + count_of(c.dims));
    Model m;
    mw::ModelDesc &d = m.desc;
    d.model_name = c.name;
    const uint32_t n = count_of(c.dims);
    std::vector<int16_t> scratch;
    // A
    d.tensors.push_back(tensor(kFlagActivation | kFlagModelInput, c.dims, c.a_type));
    scratch.push_back(0);
    m.inputs.push_back(random_elems(c.a_type, n, g));
    d.model_inputs = {0};
    // B
    const int16_t b = static_cast<int16_t>(d.tensors.size());
    const std::vector<int32_t> b_dims = c.scalar_b ? std::vector<int32_t>{1} : (c.b_shape.empty() ? c.dims : c.b_shape);
    std::vector<uint8_t> b_bytes = random_elems(c.b_type, count_of(b_dims), g);
    if (c.scalar_b) {
        // A small constant keeps a minimum or maximum from being that constant everywhere.
        const bool is_signed = c.b_type == S8 || c.b_type == S16 || c.b_type == S32;
        const int32_t v = is_signed ? static_cast<int32_t>(g() % 17) - 8 : static_cast<int32_t>(g() % 9);
        std::memcpy(b_bytes.data(), &v, b_bytes.size());
    }
    if (c.b_constant) {
        d.tensors.push_back(tensor(kFlagConstant, b_dims, c.b_type));
        mw::place_constant(d, d.tensors.back(), b_bytes, 64);
    } else {
        d.tensors.push_back(tensor(kFlagActivation | kFlagModelInput, b_dims, c.b_type));
        scratch.push_back(b);
        m.inputs.push_back(b_bytes);
        d.model_inputs.push_back(b);
    }
    // Bias
    int16_t bias = -1;
    if (c.bias) {
        bias = static_cast<int16_t>(d.tensors.size());
        // One value per column of the {N, 16} view (32 with a 4-bit tensor).
        const int32_t channels = c.out_type == S4 ? 32 : 16;
        d.tensors.push_back(tensor(kFlagConstant, {channels}, S32));
        std::vector<uint8_t> bb(4 * channels);
        for (int32_t i = 0; i < channels; ++i) {
            const int32_t v = static_cast<int32_t>(g() % 4001) - 2000;
            std::memcpy(bb.data() + 4 * i, &v, 4);
        }
        mw::place_constant(d, d.tensors.back(), bb, 64);
    }
    // Accumulator (when the output is not the accumulator itself) and output
    int16_t acc = -1;
    if (c.out_type != S32) {
        acc = static_cast<int16_t>(d.tensors.size());
        d.tensors.push_back(tensor(kFlagActivation, c.dims, S32));
        scratch.push_back(acc);
    }
    const int16_t out = static_cast<int16_t>(d.tensors.size());
    d.tensors.push_back(tensor(kFlagActivation | kFlagModelOutput, c.dims, c.out_type));
    scratch.push_back(out);
    d.model_outputs = {out};
    mw::lay_out_scratch(d, scratch, 64);

    mw::LayerSpec l;
    l.type = c.kind;
    l.body = props_of(c);
    l.inputs = {0, b, bias, -1, -1, -1, acc};
    if (c.scalar_first) std::swap(l.inputs[0], l.inputs[1]);
    l.outputs = {out};
    d.layers.push_back(std::move(l));
    return m;
}

}  // namespace elemwise_models

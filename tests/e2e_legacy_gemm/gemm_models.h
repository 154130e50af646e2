// Model builders and checks shared by the legacy matrix-product tests: tensor
// specs, operand encodings, the fused-layer properties record, SUPERGEMM
// models over the model writer, and the host-versus-cores comparisons.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "legacy_diff.h"

namespace gemm_models {

namespace mw = oru_model_writer;

enum Elem : uint32_t { kU8 = 2, kS8 = 3, kU16 = 4, kS16 = 5, kS32 = 6, kS4 = 14, kU4 = 15 };

constexpr uint32_t kFlagConstant = 0x1;
constexpr uint32_t kFlagActivation = 0x4;
constexpr uint32_t kFlagInterleaved = 0x1000000;  // weights stored in interleaved groups
constexpr uint32_t kFlagModelInput = 0x40000000;
constexpr uint32_t kFlagModelOutput = 0x80000000;
constexpr uint32_t kLayerSuperGemm = 76;
constexpr uint32_t kLayerMatmul = 17;
constexpr uint32_t kAlign = 64;

inline uint32_t elem_bits(uint32_t t)
{
    return t == kS4 || t == kU4 ? 4 : t == kU8 || t == kS8 ? 8 : t == kU16 || t == kS16 ? 16 : 32;
}

inline size_t bytes_of(uint32_t type, size_t count) { return (count * elem_bits(type) + 7) / 8; }

inline uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

inline void put(std::vector<uint8_t> &b, size_t off, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::vector<int> random_ints(size_t count, int lo, int hi, std::mt19937_64 &g)
{
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<int> v(count);
    for (int &e : v) e = d(g);
    return v;
}

// The values as `type` stores them: little-endian, 4-bit values two to a
// byte, low nibble first.
inline std::vector<uint8_t> encode(uint32_t type, const std::vector<int> &v)
{
    std::vector<uint8_t> b(bytes_of(type, v.size()), 0);
    const uint32_t bits = elem_bits(type);
    for (size_t i = 0; i < v.size(); ++i) {
        if (bits == 4) b[i / 2] |= static_cast<uint8_t>((v[i] & 0xF) << (4 * (i % 2)));
        else put(b, i * bits / 8, static_cast<uint32_t>(v[i]), static_cast<int>(bits / 8));
    }
    return b;
}

// 4-bit weight rows (K / 2 bytes each) as the accelerator stores them: groups
// of 16 rows, each group as rounds of one 4-byte chunk of every row in turn.
inline std::vector<uint8_t> interleave_4bit(const std::vector<uint8_t> &packed, uint32_t rows, uint32_t K)
{
    const uint32_t R = K / 2, chunk = 4, G = 16;
    std::vector<uint8_t> out(packed.size());
    uint8_t *dst = out.data();
    for (uint32_t g = 0; g < rows / G; g++)
        for (uint32_t c = 0; c < R / chunk; c++)
            for (uint32_t j = 0; j < G; j++, dst += chunk)
                std::memcpy(dst, &packed[size_t(g * G + j) * R + c * chunk], chunk);
    return out;
}

// Value range that keeps products of K terms well inside the accumulator.
inline void value_range(uint32_t type, int &lo, int &hi)
{
    switch (type) {
    case kS4: lo = -8, hi = 7; break;
    case kU4: lo = 0, hi = 15; break;
    case kU8: lo = 0, hi = 40; break;
    case kS8: lo = -20, hi = 20; break;
    case kU16: lo = 0, hi = 600; break;
    case kS16: lo = -300, hi = 300; break;
    default: lo = -1000, hi = 1000; break;
    }
}

inline mw::TensorSpec tensor(uint32_t flags, std::vector<int32_t> dims, uint32_t type, int16_t zero = 0)
{
    mw::TensorSpec t;
    t.kind = (flags & kFlagConstant) ? mw::TensorKind::kConstant : mw::TensorKind::kScratch;
    t.flags = flags;
    t.dims = std::move(dims);
    t.data_type = type;
    t.zero = zero;
    switch (type) {
    case kS4: t.min = -8, t.max = 7; break;
    case kU4: t.min = 0, t.max = 15; break;
    case kS8: t.min = -128, t.max = 127; break;
    case kU8: t.min = 0, t.max = 255; break;
    case kU16: t.min = 0, t.max = -1; break;
    default: t.min = -32768, t.max = 32767; break;
    }
    size_t count = 1;
    for (int32_t d : t.dims) count *= static_cast<size_t>(d);
    t.size = static_cast<uint32_t>(bytes_of(type, count));
    if (flags & (kFlagModelInput | kFlagModelOutput)) t.padding_size = kAlign;
    return t;
}

// A one-layer model: tensors added in order; constants get their bytes in
// TENSOR_DATA, scratch tensors are laid one after the other.
struct Builder {
    mw::ModelDesc d;
    std::vector<std::vector<uint8_t>> inputs;  // by model input port
    int16_t add(mw::TensorSpec t, const std::vector<uint8_t> &bytes = {})
    {
        if (t.kind == mw::TensorKind::kConstant) {
            mw::place_constant(d, t, bytes, kAlign);
        } else {
            d.scratch_mem_size = align_up(d.scratch_mem_size, kAlign);
            t.mem_offset = d.scratch_mem_size;
            d.scratch_mem_size = align_up(d.scratch_mem_size + t.size, kAlign);
        }
        const bool input = (t.flags & kFlagModelInput) != 0, output = (t.flags & kFlagModelOutput) != 0;
        d.tensors.push_back(std::move(t));
        const auto n = static_cast<int16_t>(d.tensors.size() - 1);
        if (input) {
            d.model_inputs.push_back(n);
            inputs.push_back(bytes);
        }
        if (output) d.model_outputs.push_back(n);
        return n;
    }
};

// Activation kinds of the fused post-processing.
// The non-linear ones carry the fused activation code of the layer record.
enum class Act { kNone, kLinear, kTanh = 1 + 100, kSigmoid = 2 + 100, kSwish = 3 + 100, kExp = 5 + 100,
                 kGelu = 9 + 100, kHardswish = 10 + 100 };

inline bool non_linear(Act a) { return static_cast<int>(a) > 100; }

struct GemmCase {
    const char *name;
    uint32_t act_type, wgt_type, out_type;
    std::vector<int32_t> batch;  // leading dims of the activation
    int32_t N, K, M;             // activation rows, row length, weight rows
    bool weight_first;           // the weight is input 0
    bool weight_const;           // else a second model input
    int16_t zero_act, zero_wgt;
    Act act;
    bool bias;
    bool transposed;             // layer flag 0x8: output rows are the weight rows
    int8_t in_q = 0, out_q = 0;  // a non-linear activation's input and output Q
    int32_t bias_len = 0;        // values of the bias tensor; 0: one per output column
};

inline std::vector<uint8_t> props_bytes(const GemmCase &c, int8_t q_shift)
{
    std::vector<uint8_t> p(40, 0);
    // DISABLED, LIN_PROG or the non-linear code
    const uint32_t act = non_linear(c.act) ? uint32_t(static_cast<int>(c.act) - 100) : c.act == Act::kNone ? 15u : 0u;
    if (non_linear(c.act)) {
        p[36] = static_cast<uint8_t>(c.in_q);   // non_linear_inQ
        p[37] = static_cast<uint8_t>(c.out_q);  // non_linear_outQ
    }
    if (c.act == Act::kLinear) {
        // Linear segments: below 0 scaled by 1/4, above 2000 clipped.
        put(p, 0, 0, 4);                       // min_threshold
        put(p, 4, 2000, 4);                    // max_threshold
        put(p, 20, 16, 2);                     // min_scale
        put(p, 22, 64, 2);                     // mid_scale
        put(p, 24, 0, 2);                      // max_scale
        put(p, 16, 2000, 4);                   // max_offset
    }
    put(p, 28, 64, 2);  // quant_scale
    put(p, 30, 0, 2);   // quant_offset
    // The linear activation scales the output itself (its shift is the
    // quantisation shift); the quantisation block is on without it.
    const uint32_t quant_on = c.act == Act::kLinear ? 0u : 1u;
    const uint16_t mode = static_cast<uint16_t>((quant_on << 2) | (act << 3));
    put(p, 32, mode, 2);
    p[35] = static_cast<uint8_t>(q_shift);
    return p;
}

// Quantisation shift that brings sums of K products of the case's ranges into
// the output's range.
inline int8_t quant_shift(const GemmCase &c)
{
    // After a non-linear activation: 1.0 in Q out_q becomes 64 (8-bit output) or 16384.
    if (non_linear(c.act))
        return static_cast<int8_t>(c.out_q - (c.out_type == kS8 || c.out_type == kU8 ? 0 : 8));
    int alo, ahi, wlo, whi;
    value_range(c.act_type, alo, ahi);
    value_range(c.wgt_type, wlo, whi);
    const double typical = std::max(std::abs(alo), ahi) * double(std::max(std::abs(wlo), whi)) * std::sqrt(double(c.K));
    const double out_max = c.out_type == kS8 || c.out_type == kU8 ? 100 : 20000;
    int s = 6;  // quant_scale 64
    while (typical * 64 / double(1u << s) > out_max && s < 31) ++s;
    return static_cast<int8_t>(s);
}

// The operands' values, drawn once so that one product can be written with
// different element types.
struct GemmValues {
    std::vector<int> a, w, bias;
};

inline GemmValues make_values(const GemmCase &c, std::mt19937_64 &g)
{
    GemmValues v;
    size_t acount = size_t(c.N) * c.K;
    for (int32_t d : c.batch) acount *= static_cast<size_t>(d);
    int lo, hi;
    value_range(c.act_type, lo, hi);
    v.a = random_ints(acount, lo, hi, g);
    value_range(c.wgt_type, lo, hi);
    v.w = random_ints(size_t(c.M) * c.K, lo, hi, g);
    v.bias = random_ints(size_t(std::max(c.N, c.M)), -3000, 3000, g);
    return v;
}

inline mw::ModelDesc supergemm_model(const GemmCase &c, const GemmValues &v, int8_t q_shift,
                              std::vector<std::vector<uint8_t>> *inputs)
{
    Builder b;
    b.d.model_name = c.name;
    std::vector<int32_t> adims = c.batch;
    adims.push_back(c.N), adims.push_back(c.K);
    const int16_t a = b.add(tensor(kFlagActivation | kFlagModelInput, adims, c.act_type, c.zero_act),
                            encode(c.act_type, v.a));
    // 4-bit weights are stored interleaved.
    const bool interleaved = elem_bits(c.wgt_type) == 4;
    std::vector<uint8_t> wbytes = encode(c.wgt_type, v.w);
    if (interleaved) wbytes = interleave_4bit(wbytes, static_cast<uint32_t>(c.M), static_cast<uint32_t>(c.K));
    const uint32_t wflags = (c.weight_const ? kFlagConstant : kFlagActivation | kFlagModelInput) |
                            (interleaved ? kFlagInterleaved : 0u);
    const int16_t w = b.add(tensor(wflags, {c.M, c.K}, c.wgt_type, c.zero_wgt), wbytes);
    // Both operands non-constant with the weight first: input 0 is the
    // activation, so the product's rows are the weight's.
    const bool swapped = c.weight_first && !c.weight_const;
    const int32_t rows = swapped ? c.M : c.N, cols = swapped ? c.N : c.M;
    int16_t bias = -1;
    const int32_t blen = c.bias_len > 0 ? c.bias_len : cols;
    if (c.bias) {
        std::vector<int> bv(static_cast<size_t>(blen));
        for (int32_t i = 0; i < blen; ++i) bv[static_cast<size_t>(i)] = v.bias[static_cast<size_t>(i) % v.bias.size()];
        bias = b.add(tensor(kFlagConstant, {blen}, kS32), encode(kS32, bv));
    }
    std::vector<int32_t> odims = swapped ? std::vector<int32_t>{} : c.batch;
    if (c.transposed) odims.push_back(cols), odims.push_back(rows);
    else odims.push_back(rows), odims.push_back(cols);
    const int16_t acc = b.add(tensor(kFlagActivation, odims, kS32));
    const int16_t out = b.add(tensor(kFlagActivation | kFlagModelOutput, odims, c.out_type));
    mw::LayerSpec l;
    l.type = kLayerSuperGemm;
    l.flags = c.transposed ? 0x8u : 0u;
    l.body = props_bytes(c, q_shift);
    const int16_t in0 = c.weight_first ? w : a, in1 = c.weight_first ? a : w;
    l.inputs = {in0, in1, bias, -1, -1, -1, acc};
    l.outputs = {out};
    b.d.layers.push_back(std::move(l));
    *inputs = b.inputs;
    return b.d;
}

inline mw::ModelDesc supergemm_model(const GemmCase &c, std::mt19937_64 &g, std::vector<std::vector<uint8_t>> *inputs)
{
    return supergemm_model(c, make_values(c, g), quant_shift(c), inputs);
}

inline void expect_equal_runs(const legacy_diff::Run &host, const legacy_diff::Run &offload)
{
    ASSERT_EQ(host.result, 0) << host.failed_call;
    ASSERT_EQ(offload.result, 0) << offload.failed_call;
    EXPECT_EQ(offload.offloaded, 1u);
    ASSERT_EQ(host.outputs.size(), 1u);
    ASSERT_EQ(offload.outputs.size(), 1u);
    const auto &h = host.outputs[0], &o = offload.outputs[0];
    ASSERT_EQ(h.size(), o.size());
    size_t wrong = 0;
    for (size_t i = 0; i < h.size(); ++i)
        if (h[i] != o[i] && wrong++ < 5) ADD_FAILURE() << "byte " << i << ": " << int(o[i]) << " != host " << int(h[i]);
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(std::set<uint8_t>(h.begin(), h.end()).size(), 3u);
}

inline void expect_same_bytes(const mw::ModelDesc &host, const std::vector<std::vector<uint8_t>> &inputs)
{
    const legacy_diff::Pair p = legacy_diff::run_both(host, inputs);
    expect_equal_runs(p.host, p.offload);
}

// The host computes the case; the accelerator refuses it, before anything
// runs, with `message` on standard output.
inline void expect_offload_refused(const GemmCase &c, uint64_t seed, const char *message)
{
    std::mt19937_64 g(seed);
    std::vector<std::vector<uint8_t>> inputs;
    const mw::ModelDesc host = supergemm_model(c, g, &inputs);
    testing::internal::CaptureStdout();
    const legacy_diff::Pair p = legacy_diff::run_both(host, inputs);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.host.result, 0) << p.host.failed_call;
    EXPECT_NE(p.offload.result, 0);
    EXPECT_NE(out.find(message), std::string::npos) << out;
}

}  // namespace gemm_models

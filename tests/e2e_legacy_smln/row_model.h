// One softmax or layer-norm layer as a model: the row-wise layer over an input
// port, with the host's int32 work buffer, optional gamma and beta constants,
// and one output port.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "oru_model_writer.h"
#include "oru_op_qmath.h"

namespace smln {

namespace mw = oru_model_writer;

constexpr uint32_t kS8 = 3, kU8 = 2, kS16 = 5, kS32 = 6;
constexpr uint32_t kLayerSoftmax = 32, kLayerLayernorm = 83;

inline uint32_t elem_bytes(uint32_t type) { return type == kS32 ? 4 : (type == kS16 ? 2 : 1); }

struct RowModel {
    uint32_t layer_type = kLayerSoftmax;
    std::vector<int32_t> dims;             // input and output shape
    uint32_t in_type = kS8, out_type = kU8;
    int16_t out_zero = 0;
    std::vector<uint8_t> record;            // the whole record, head included (the head is rewritten)
    std::vector<int16_t> gamma;            // layer norm, per column; empty: none
    bool gamma_pairs = false;              // gamma written as the accelerator's {mean 0, scale} pairs
    std::vector<int32_t> beta;             // layer norm, per column; empty: none
};

template <typename R>
std::vector<uint8_t> record_bytes(const R &r)
{
    std::vector<uint8_t> b(sizeof(R));
    std::memcpy(b.data(), &r, sizeof(R));
    return b;
}

// A softmax over `rows` rows of `cols` s8 values to u8 probabilities, with
// the exponent and requantisation steps the replay tests and seeds share.
inline RowModel softmax_rows(int32_t rows, int32_t cols)
{
    Softmax_Offline r{};
    r.exp_in_requant_scale = 512;
    r.exp_in_q = 13;
    r.exp_out_q = 15;
    r.mul_out_requant_scale = 1;
    r.mul_out_requant_shift = 22;
    r.axis = 1;
    RowModel rm;
    rm.dims = {rows, cols};
    rm.in_type = kS8;
    rm.out_type = kU8;
    rm.record = record_bytes(r);
    return rm;
}

inline mw::ModelDesc row_model_desc(const RowModel &m)
{
    constexpr uint32_t kConstant = 0x1, kActivation = 0x4, kIn = 0x40000000, kOut = 0x80000000;
    mw::ModelDesc d;
    d.model_name = "rows";
    uint32_t count = 1;
    for (int32_t v : m.dims) count *= static_cast<uint32_t>(v);
    const int32_t len = m.dims.back();
    auto tensor = [&](uint32_t flags, std::vector<int32_t> dims, uint32_t type, int16_t zero = 0) {
        mw::TensorSpec t;
        t.kind = (flags & kConstant) != 0 ? mw::TensorKind::kConstant : mw::TensorKind::kScratch;
        t.flags = flags;
        uint32_t n = 1;
        for (int32_t v : dims) n *= static_cast<uint32_t>(v);
        t.dims = std::move(dims);
        t.data_type = type;
        t.zero = zero;
        if (type == kU8) t.min = 0, t.max = 255;
        if (type == kS16 || type == kS32) t.min = -32768, t.max = 32767;
        t.size = n * elem_bytes(type);
        return t;
    };
    auto &t = d.tensors;
    t.push_back(tensor(kActivation | kIn, m.dims, m.in_type));             // 0 input
    t.back().padding_size = 64;
    t.push_back(tensor(kActivation | kOut, m.dims, m.out_type, m.out_zero)); // 1 output
    t.back().padding_size = 64;
    mw::LayerSpec l;
    l.type = m.layer_type;
    l.body.assign(m.record.begin() + 16, m.record.end());
    auto place = [&](mw::TensorSpec *spec, const void *p, size_t n) { mw::place_constant(d, *spec, p, n, 64); };
    if (m.layer_type == kLayerSoftmax) {
        t.push_back(tensor(kActivation, m.dims, kS32));                     // 2 work buffer
        l.inputs = {0, -1, 2};
    } else {
        int16_t g = -1, b = -1;
        if (!m.gamma.empty()) {
            g = static_cast<int16_t>(t.size());
            std::vector<int16_t> v;
            for (int16_t x : m.gamma) {
                if (m.gamma_pairs) v.push_back(0);
                v.push_back(x);
            }
            t.push_back(tensor(kConstant, {static_cast<int32_t>(v.size())}, kS16));
            place(&t.back(), v.data(), v.size() * 2);
        }
        if (!m.beta.empty()) {
            b = static_cast<int16_t>(t.size());
            t.push_back(tensor(kConstant, {len}, kS32));
            place(&t.back(), m.beta.data(), m.beta.size() * 4);
        }
        const int16_t work = static_cast<int16_t>(t.size());
        // Long enough for a row of any axis.
        t.push_back(tensor(kActivation, {static_cast<int32_t>(count)}, kS32));
        l.inputs = {0, g, b, work};
    }
    l.outputs = {1};
    d.layers.push_back(l);
    uint32_t scratch = 0;
    for (auto &spec : t) {
        if (spec.kind != mw::TensorKind::kScratch) continue;
        scratch = (scratch + 63u) / 64u * 64u;
        spec.mem_offset = scratch;
        scratch += spec.size + 64;
    }
    d.scratch_mem_size = (scratch + 63u) / 64u * 64u;
    d.model_inputs = {0};
    d.model_outputs = {1};
    return d;
}

}  // namespace smln

// One-layer DIRECTPP models (the post-processing chain alone) for the legacy
// differential tests: an input port widened into the accumulator, an optional
// bias of any length, optional per-channel batch normalisation (scale_1 for
// the host, the PP tensor's pairs for the cores), the quantisation or a
// linear activation, and an output port.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "elemwise_models.h"

namespace elemwise_models {

constexpr uint32_t kFormNwhc = 0x23410;

struct PpCase {
    std::string name;
    uint32_t in_type = S8, out_type = S8;
    std::vector<int32_t> dims;     // of input, accumulator and output
    uint32_t form = 0x43210;       // the tensors' dims_form
    int32_t bias_len = 0;          // 0: no bias
    bool bn = false;               // batch normalisation over dims[1] channels (a PP tensor and scale_1)
    Act act = NONE;
    int16_t quant_scale = 1;
    int8_t quant_shift = 0;
    int16_t quant_offset = 0;
    int32_t seed = 1;
};

inline void PrintTo(const PpCase &c, std::ostream *os) { *os << c.name; }

inline std::vector<uint8_t> directpp_props(const PpCase &c)
{
    Case e;
    e.out_type = c.out_type;
    e.act = c.act;
    e.quant_scale = c.quant_scale;
    e.quant_shift = c.quant_shift;
    e.quant_offset = c.quant_offset;
    std::vector<uint8_t> b = props_of(e);
    if (c.bn) {
        SuperLayerProps p;
        std::memcpy(&p, b.data(), sizeof p);
        const uint32_t act = superlayer_props_activation_type(&p);
        p.mode_bits = superlayer_props_make_mode_bits(DEQUANT_MODE_BN, superlayer_props_quant_en(&p), act,
                                                      INLINE_POOL_NONE);
        p.dequant_shift = 4;
        std::memcpy(b.data(), &p, sizeof p);
    }
    return b;
}

// The host model of a DIRECTPP case and its one input.
inline Model make_directpp_model(const PpCase &c)
{
    std::mt19937 g(static_cast<uint32_t>(c.seed) * 104729u + count_of(c.dims));
    Model m;
    mw::ModelDesc &d = m.desc;
    d.model_name = c.name;
    const uint32_t n = count_of(c.dims);
    std::vector<int16_t> scratch;
    auto place_constant = [&](std::vector<int32_t> dims, uint32_t type, const std::vector<uint8_t> &bytes) {
        d.tensors.push_back(tensor(kFlagConstant, std::move(dims), type));
        mw::place_constant(d, d.tensors.back(), bytes, 64);
        return static_cast<int16_t>(d.tensors.size() - 1);
    };
    auto activation = [&](uint32_t flags, uint32_t type) {
        d.tensors.push_back(tensor(kFlagActivation | flags, c.dims, type));
        d.tensors.back().dims_form = c.form;
        scratch.push_back(static_cast<int16_t>(d.tensors.size() - 1));
        return static_cast<int16_t>(d.tensors.size() - 1);
    };
    const int16_t x = activation(kFlagModelInput, c.in_type);
    d.model_inputs = {x};
    m.inputs.push_back(random_elems(c.in_type, n, g));
    int16_t bias = -1, pp = -1, scale_1 = -1;
    if (c.bias_len > 0) {
        std::vector<uint8_t> bb(4 * static_cast<size_t>(c.bias_len));
        for (int32_t i = 0; i < c.bias_len; ++i) {
            const int32_t v = static_cast<int32_t>(g() % 4001) - 2000;
            std::memcpy(bb.data() + 4 * i, &v, 4);
        }
        bias = place_constant({c.bias_len}, S32, bb);
    }
    if (c.bn) {
        // Per channel a scale for the host (scale_1) and, for the cores, a
        // pair of 16-bit values with the scale in the upper half.
        const int32_t ch = c.dims.size() >= 3 ? c.dims[c.dims.size() - 3] : 1;
        std::vector<uint8_t> scales(2 * static_cast<size_t>(ch)), pairs(4 * static_cast<size_t>(ch), 0);
        for (int32_t k = 0; k < ch; ++k) {
            const int16_t s = static_cast<int16_t>(static_cast<int>(g() % 41) - 20);
            std::memcpy(scales.data() + 2 * k, &s, 2);
            std::memcpy(pairs.data() + 4 * k + 2, &s, 2);
        }
        pp = place_constant({2 * ch}, S16, pairs);
        scale_1 = place_constant({ch}, S16, scales);
    }
    int16_t acc = -1;
    if (c.out_type != S32) acc = activation(0, S32);
    const int16_t out = activation(kFlagModelOutput, c.out_type);
    d.model_outputs = {out};
    mw::lay_out_scratch(d, scratch, 64);

    mw::LayerSpec l;
    l.type = ORU_LAYER_TYPE_DIRECTPP;
    l.body = directpp_props(c);
    l.inputs = {x, bias, pp, -1, scale_1, acc};
    l.outputs = {out};
    d.layers.push_back(std::move(l));
    return m;
}

}  // namespace elemwise_models

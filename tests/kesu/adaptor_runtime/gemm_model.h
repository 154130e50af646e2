// A one-layer precompiled GEMM model written by the model writer: one HW_JOB
// layer whose op is a single GEMM node (4 rows of 64 s8 values times 16
// weight rows of 64 s8 values), with HAL_META, HW_CFGS, VOTING_CYCLES and
// PLATFORM_INFO; the input and output in scratch, the weights constant.
#pragma once

#include <cstdint>
#include <vector>

#include "kesu_hw_cfg_intf.h"
#include "oru_model_writer.h"
#include "oru_test_instance.h"

namespace gemm_model {

namespace mw = oru_model_writer;

// With s8 values a count is also a byte size: 4 x 64 = 256 input bytes, 16 x 64 = 1024 weight
// bytes and 4 x 16 = 64 output bytes. The scratch offsets in model() rest on these.
constexpr uint32_t kN = 4, kM = 16, kK = 64;
constexpr uint32_t kInBytes = kN * kK, kWgtBytes = kM * kK, kOutBytes = kN * kM;

// The link bits are narrowed to eight bits, so a value above 255 loses its upper part.
inline mw::HalSpec hal_spec(uint32_t hw_link_bits = 0)
{
    mw::HalSpec hal;
    mw::HalOpSpec op;
    op.layer_type = 5;  // GEMM_SUPER
    op.nodes_per_list = {1};
    op.link_bits = static_cast<uint8_t>(hw_link_bits);
    mw::GemmMeta g;
    g.flags = 1;
    g.b = 1;
    g.n = kN;
    g.m = kM;
    g.k = kK;
    g.n_splits = 1;
    op.records.push_back(mw::encode_gemm_meta(g));
    mw::HwCfgSpec c;
    c.op_type = 2;  // GEMM
    c.n = kN;
    c.m = kM;
    c.k = kK;
    c.extra = [](Kesu_HW_Config_V6 *cfg, uint32_t) {
        // The strides equal the row lengths, so rows lie back to back. The setters take addresses,
        // hence the named locals.
        const uint32_t in_stride = kK, wgt_stride = kK, out_stride = kM;
        hw_cfg_set_in_row_stride(cfg, &in_stride);
        hw_cfg_set_wgt_row_stride(cfg, &wgt_stride);
        hw_cfg_set_out_row_stride(cfg, &out_stride);
    };
    op.cfgs.push_back(c);
    hal.ops.push_back(op);
    mw::VotingCycles v;
    v.mac_counts = {512};
    v.bus_util = {0.5f};
    v.cycles = {2.5e6f};
    // A caller that resets this field gets a model which the runtime sends down the legacy path.
    hal.voting = v;
    return hal;
}

inline mw::TensorSpec tensor(mw::TensorKind kind, uint32_t flags, std::vector<int32_t> dims, uint32_t offset,
                             uint32_t size)
{
    mw::TensorSpec t;
    t.kind = kind;
    t.flags = flags;
    t.dims = std::move(dims);
    t.mem_offset = offset;
    t.size = size;
    return t;
}

// The weights: a small deterministic pattern.
inline std::vector<int8_t> weights()
{
    std::vector<int8_t> w(kWgtBytes);
    for (uint32_t i = 0; i < kWgtBytes; ++i) {
        // The remainder becomes signed before 5 is taken off, since unsigned arithmetic would
        // wrap. Values stay in -5 to 5: i = 0 gives -5, i = 1 gives 2, i = 2 gives -2.
        w[i] = static_cast<int8_t>(static_cast<int>((i * 7u) % 11u) - 5);
    }
    return w;
}

inline mw::ModelDesc model(const mw::HalSpec &hal, uint32_t layer_flags = 0x80)
{
    mw::ModelDesc d;
    d.kesu_version = 6;
    d.model_name = "gemm_offload";
    d.scratch_mem_size = 512;
    d.platform_info = oru_test::platform_512();
    // The position in this list is the index used by the layer and the model's inputs and outputs.
    // In scratch the input fills bytes 0 to 255 and the output 256 to 319, so they don't overlap
    // and fit in 512.
    d.tensors = {
        tensor(mw::TensorKind::kScratch, 0x4 | 0x40000000, {static_cast<int32_t>(kN), static_cast<int32_t>(kK)}, 0,
               kInBytes),
        tensor(mw::TensorKind::kConstant, 0x1, {static_cast<int32_t>(kM), static_cast<int32_t>(kK)}, 0, kWgtBytes),
        tensor(mw::TensorKind::kScratch, 0x4 | 0x80000000, {static_cast<int32_t>(kN), static_cast<int32_t>(kM)},
               256, kOutBytes),
    };
    const std::vector<int8_t> w = weights();
    d.tensor_data.assign(w.begin(), w.end());
    d.tensor_data.resize(kWgtBytes + 64, 0);
    mw::LayerSpec l;
    l.type = 72;  // HW_JOB
    l.flags = layer_flags;
    // The body is built from the same spec that goes into the description below; the two must
    // agree.
    l.body = mw::hw_job_layer_body(hal, 0, 50 /* GEMM */);
    l.inputs = {0, 1};
    l.outputs = {2};
    d.layers = {l};
    d.model_inputs = {0};
    d.model_outputs = {2};
    d.runtime_info_size = 1024;
    d.hal = hal;
    return d;
}

}  // namespace gemm_model

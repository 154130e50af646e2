// Host models written with the model writer at the parser's limits (layers
// naming as many tensors as the execution-order check judges, model ports,
// descriptors, relocation entries, declared buffer sizes): the load-time
// tests and the load benchmark share them.
#pragma once

#include <cstdint>

#include "kesu_hw_cfg_intf.h"
#include "oru_model_writer.h"

namespace load_models {

namespace mw = oru_model_writer;

inline mw::TensorSpec tensor64(mw::TensorKind kind, uint32_t flags, uint32_t offset)
{
    mw::TensorSpec t;
    t.kind = kind;
    t.flags = flags;
    t.dims = {1, 64};
    t.mem_offset = offset;
    t.size = 64;
    return t;
}

// Marks `d` a model of precompiled accelerator ops `hal`: the platform it
// asks for, the voting table (one step, one MAC count), and sections
// aligned for the constant data the accelerator reads.
inline void precompiled(mw::ModelDesc &d, mw::HalSpec hal)
{
    mw::VotingCycles v;
    v.mac_counts = {512};
    v.bus_util = {0.5f};
    v.cycles = {2.5e6f};
    hal.voting = v;
    d.hal = hal;
    d.kesu_version = 6;
    // No TCM asked for: every core the driver describes can run the model.
    mw::PlatformInfo p;
    p.mac_count = 512;
    d.platform_info = p;
    d.section_alignment = 64;
    d.runtime_info_size = 1024;
}

constexpr uint32_t kModelInput = 0x4 | 0x40000000u, kModelOutput = 0x4 | 0x80000000u;

// `layers` NO_OP layers copying a 64-byte tensor through two scratch places,
// each reading the one before's output (two uses per layer).
inline mw::ModelDesc chain(int32_t layers)
{
    mw::ModelDesc d;
    d.scratch_mem_size = 256;
    d.tensors.push_back(tensor64(mw::TensorKind::kScratch, kModelInput, 0));
    for (int32_t i = 1; i < layers; ++i) {
        d.tensors.push_back(tensor64(mw::TensorKind::kScratch, 0x4, 64 + 64 * static_cast<uint32_t>(i % 2)));
    }
    d.tensors.push_back(tensor64(mw::TensorKind::kScratch, kModelOutput, 192));
    d.layers.resize(static_cast<size_t>(layers));
    for (int32_t i = 0; i < layers; ++i) {
        d.layers[i].inputs = {static_cast<int16_t>(i)};
        d.layers[i].outputs = {static_cast<int16_t>(i + 1)};
    }
    d.model_inputs = {0};
    d.model_outputs = {static_cast<int16_t>(layers)};
    return d;
}

// A first layer copying the input into persistent bytes, then layers 1 to
// `layers` - 1 each reading and writing 128 persistent tensors that all lie
// over those 64 bytes (a NO_OP writes only its first output, which covers
// the bytes every other tensor names), then one copying them to the output:
// 2 + 256 x (layers - 1) + 2 uses.
inline mw::ModelDesc alias(int32_t layers)
{
    constexpr int16_t kTensors = 128;
    mw::ModelDesc d;
    d.scratch_mem_size = 128;
    d.persistent_mem_size = 64;
    d.tensors.push_back(tensor64(mw::TensorKind::kScratch, kModelInput, 0));
    d.tensors.push_back(tensor64(mw::TensorKind::kScratch, kModelOutput, 64));
    for (int16_t k = 0; k < kTensors; ++k) {
        d.tensors.push_back(tensor64(mw::TensorKind::kPersistent, 0x80, 0));
    }
    d.layers.resize(static_cast<size_t>(layers) + 1);
    d.layers[0].inputs = {0};
    d.layers[0].outputs = {2};
    for (int32_t i = 1; i < layers; ++i) {
        for (int16_t k = 0; k < kTensors; ++k) {
            d.layers[i].inputs.push_back(static_cast<int16_t>(2 + k));
            d.layers[i].outputs.push_back(static_cast<int16_t>(2 + k));
        }
    }
    d.layers[layers].inputs = {2};
    d.layers[layers].outputs = {1};
    d.model_inputs = {0};
    d.model_outputs = {1};
    return d;
}

// `descriptors` 64-byte scratch tensors, the last one named by all of
// `ports` model input ports; one NO_OP copies it to the model output (a
// further tensor).
inline mw::ModelDesc ports(int32_t descriptors, int32_t ports)
{
    mw::ModelDesc d;
    d.scratch_mem_size = 128;
    for (int32_t i = 0; i + 1 < descriptors; ++i) {
        d.tensors.push_back(tensor64(mw::TensorKind::kScratch, 0x4, 0));
    }
    d.tensors.push_back(tensor64(mw::TensorKind::kScratch, kModelInput, 0));
    d.tensors.push_back(tensor64(mw::TensorKind::kScratch, kModelOutput, 64));
    const auto in = static_cast<int16_t>(descriptors - 1);
    d.layers.resize(1);
    d.layers[0].inputs = {in};
    d.layers[0].outputs = {static_cast<int16_t>(descriptors)};
    d.model_inputs.assign(static_cast<size_t>(ports), in);
    d.model_outputs = {static_cast<int16_t>(descriptors)};
    return d;
}

// Two NO_OPs copying the input through one 64-byte persistent tensor placed
// at the end of a persistent buffer declared `declared` bytes long.
inline mw::ModelDesc persistent_at_end(uint32_t declared)
{
    mw::ModelDesc d;
    d.scratch_mem_size = 128;
    d.persistent_mem_size = declared;
    d.tensors.push_back(tensor64(mw::TensorKind::kScratch, kModelInput, 0));
    d.tensors.push_back(tensor64(mw::TensorKind::kPersistent, 0x80, declared - 64));
    d.tensors.push_back(tensor64(mw::TensorKind::kScratch, kModelOutput, 64));
    d.layers.resize(2);
    d.layers[0].inputs = {0};
    d.layers[0].outputs = {1};
    d.layers[1].inputs = {1};
    d.layers[1].outputs = {2};
    d.model_inputs = {0};
    d.model_outputs = {2};
    return d;
}

// chain(layers) and a constant tensor no layer names, bound into the
// model's constant data by each of `entries` relocation entries.
inline mw::ModelDesc relocated_chain(int32_t layers, uint32_t entries)
{
    mw::ModelDesc d = chain(layers);
    mw::TensorSpec c = tensor64(mw::TensorKind::kConstant, 0x1, 0);
    d.tensors.push_back(c);
    d.tensor_data.assign(64, 0);
    mw::Relocation r;
    r.input_id_offset = 5;
    r.output_id_offset = 6;
    const auto id = static_cast<uint32_t>(d.tensors.size() - 1);
    r.entries.assign(entries, mw::RelocationEntry{3, id, 4, 0});
    d.relocation = r;
    return d;
}

// `layers` HW_JOB layers all naming one GEMM op whose record lists `lists`
// node lists of one node each, while the op holds one node configuration:
// the op's metadata does not add up, which only a walk of every list shows.
inline mw::ModelDesc hw_jobs_on_one_op(int32_t layers, uint32_t lists)
{
    mw::HalSpec hal;
    mw::HalOpSpec op;
    op.nodes_per_list.assign(lists, 1);
    op.records.push_back(mw::encode_gemm_meta(mw::GemmMeta{}));
    op.cfgs.resize(1);
    hal.ops.push_back(op);
    mw::ModelDesc d;
    d.scratch_mem_size = 128;
    d.tensors.push_back(tensor64(mw::TensorKind::kScratch, kModelInput, 0));
    d.tensors.push_back(tensor64(mw::TensorKind::kScratch, kModelOutput, 64));
    mw::LayerSpec l;
    l.type = 72;  // HW_JOB
    l.flags = 0x80;
    l.body = mw::hw_job_layer_body(hal, 0, 50 /* GEMM */);
    // The layer names the one configuration HW_CFGS holds, so the op is
    // located and its lists are walked before they are found not to add up.
    l.body[4] = 1;
    l.body[5] = l.body[6] = l.body[7] = 0;
    l.inputs = {0};
    l.outputs = {1};
    d.layers.assign(static_cast<size_t>(layers), l);
    d.model_inputs = {0};
    d.model_outputs = {1};
    precompiled(d, hal);
    return d;
}

// `ops` HW_JOB layers in a chain, each one precompiled GEMM op of `nodes`
// nodes; node j multiplies `rows` input rows of 8 s8 values by 8 weight
// rows and writes its `rows` output rows of 8 bytes 16 bytes apart from
// output row j * rows. Each op's output is the next one's input, a tensor of
// [nodes * rows, 8] with rows 16 bytes apart, whose check then judges
// nodes * rows written rows against as many wanted. The model's ports bind
// the caller's buffers, which hold the bytes of their dims and no more: the
// input is [nodes * rows, 16], of which the first op reads the first 8
// bytes of each row, and the last op multiplies by 16 weight rows to write
// whole rows of the [nodes * rows, 16] output.
inline mw::ModelDesc strided_gemm(int32_t ops, uint32_t nodes, uint32_t rows)
{
    constexpr uint32_t kK = 8, kM = 8, kRow = 16;
    const uint32_t out_rows = nodes * rows;
    mw::HalSpec hal;
    for (int32_t o = 0; o < ops; ++o) {
        const uint32_t m = o + 1 == ops ? kRow : kM;
        mw::HalOpSpec op;
        op.layer_type = 5;  // GEMM_SUPER
        op.nodes_per_list = {static_cast<uint16_t>(nodes)};
        mw::GemmMeta g;
        g.flags = 1;
        g.n = out_rows;
        g.m = static_cast<uint16_t>(m);
        g.k = kK;
        g.n_splits = static_cast<uint16_t>(nodes);
        g.n_max = static_cast<uint16_t>(rows);
        op.records.push_back(mw::encode_gemm_meta(g));
        for (uint32_t j = 0; j < nodes; ++j) {
            mw::HwCfgSpec c;
            c.op_type = 2;  // GEMM
            c.n = rows;
            c.m = m;
            c.k = kK;
            const uint64_t first = uint64_t{j} * rows;
            c.extra = [first](Kesu_HW_Config_V6 *cfg, uint32_t) {
                const uint32_t in_stride = kRow, wgt_stride = 16, out_stride = kRow;
                hw_cfg_set_in_row_stride(cfg, &in_stride);
                hw_cfg_set_wgt_row_stride(cfg, &wgt_stride);
                hw_cfg_set_out_row_stride(cfg, &out_stride);
                hw_cfg_set_in_addr(cfg, first * kRow);
                hw_cfg_set_out_addr(cfg, first * kRow);
            };
            op.cfgs.push_back(c);
        }
        hal.ops.push_back(op);
    }
    mw::ModelDesc d;
    const uint32_t bytes = out_rows * kRow;
    d.scratch_mem_size = 2 * bytes;
    // Rows of `width` bytes, 16 bytes apart.
    const auto activation = [&](uint32_t flags, uint32_t offset, uint32_t width) {
        mw::TensorSpec t = tensor64(mw::TensorKind::kScratch, flags, offset);
        t.dims = {static_cast<int32_t>(out_rows), static_cast<int32_t>(width)};
        t.size = bytes;
        t.row_stride = kRow / 8;
        return t;
    };
    d.tensors.push_back(activation(kModelInput, 0, kRow));
    for (int32_t o = 1; o < ops; ++o) {
        d.tensors.push_back(activation(0x4, (o % 2) * bytes, kM));
    }
    d.tensors.push_back(activation(kModelOutput, (ops % 2) * bytes, kRow));
    // 16 weight rows: the last op reads them all, the others the first 8.
    mw::TensorSpec w = tensor64(mw::TensorKind::kConstant, 0x1, 0);
    w.dims = {static_cast<int32_t>(kRow), static_cast<int32_t>(kK)};
    w.size = kRow * 16;
    w.row_stride = 2;
    const auto wid = static_cast<int16_t>(d.tensors.size());
    d.tensors.push_back(w);
    d.tensor_data.assign(kRow * 16 + 64, 1);
    for (int32_t o = 0; o < ops; ++o) {
        mw::LayerSpec l;
        l.type = 72;  // HW_JOB
        l.flags = 0x80;
        l.body = mw::hw_job_layer_body(hal, static_cast<uint32_t>(o), 50 /* GEMM */);
        l.inputs = {static_cast<int16_t>(o), wid};
        l.outputs = {static_cast<int16_t>(o + 1)};
        d.layers.push_back(l);
    }
    d.model_inputs = {0};
    d.model_outputs = {static_cast<int16_t>(ops)};
    precompiled(d, hal);
    return d;
}

}  // namespace load_models

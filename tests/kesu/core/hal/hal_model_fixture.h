// A small precompiled model for the HAL tests: three accelerator ops written by
// the model writer (a GEMM op of two lists, a convolution op with split and
// alignment blocks, an LSTM op with one core record), placed in low memory.
#pragma once

#include <memory>

#include "kesu_hal_metadata.h"
#include "kesu_hw_cfg_intf.h"
#include "oru_model_writer.h"

namespace hal_fixture {

namespace mw = oru_model_writer;

inline mw::HalSpec spec() {
    mw::HalSpec hal;
    mw::HalOpSpec gemm;
    gemm.layer_type = 5;  // GEMM_SUPER
    gemm.nodes_per_list = {4, 2};
    gemm.offset_table = {1, 2};
    mw::GemmMeta gm;
    gm.n = 8;
    gm.m = 16;
    gm.k = 32;
    gm.tile_sizes = {64, 64};
    gemm.records.push_back(mw::encode_gemm_meta(gm));
    for (uint32_t i = 0; i < 6; i++) {
        mw::HwCfgSpec c;
        c.n = 8;
        c.m = 16;
        c.k = 32;
        c.repeat_cnt = i == 5 ? 3 : 0;
        gemm.cfgs.push_back(c);
    }
    hal.ops.push_back(gemm);

    mw::HalOpSpec conv;
    conv.layer_type = 4;  // CONVOLUTION_SUPER
    conv.nodes_per_list = {1};
    mw::ConvMeta cm;
    cm.flags5 = 0x80;          // input needs alignment
    cm.flags6 = 0x02 | 0x04;   // split information, alignment block present
    cm.align_info_offset = 36;
    cm.body.assign(36 + 32, 0);
    cm.body[26] = 1;           // split on H/X
    conv.records.push_back(mw::encode_conv_meta(cm));
    mw::HwCfgSpec cc;
    cc.op_type = 4;  // CONV_OP
    conv.cfgs.push_back(cc);
    hal.ops.push_back(conv);

    mw::HalOpSpec lstm;
    lstm.layer_type = 0;  // LSTM
    lstm.nodes_per_list = {3};
    mw::RecurrentMeta rm;
    rm.num_seq = 4;
    rm.core_op_metadata_size = 28;
    lstm.records.push_back(mw::encode_lstm_meta(rm));
    lstm.records.push_back(mw::encode_elemwise_meta({}));
    hal.ops.push_back(lstm);

    mw::VotingCycles v;
    v.mac_counts = {256, 512};
    v.bus_util = {0.25f, 0.5f};
    v.cycles = {1e6f, 2e6f, 3e6f, 4e6f};
    hal.voting = v;
    return hal;
}

inline mw::ModelImage image(const mw::HalSpec &hal) {
    mw::ModelDesc d;
    d.kesu_version = 6;
    d.hal = hal;
    return mw::write_model(d);
}

// A written model in low memory with its two sections.
struct Model {
    mw::ModelImage img;
    std::unique_ptr<mw::ModelBuffer> buf;
    kesu_hal_section_t hal_meta{}, hw_cfgs{};

    explicit Model(const mw::ModelImage &image) : img(image) { load(); }
    void load() {
        buf = std::make_unique<mw::ModelBuffer>(img.bytes);
        const mw::SectionPlace *m = img.find(mw::kHalMeta);
        const mw::SectionPlace *c = img.find(mw::kHwCfgs);
        hal_meta = {buf->model() + m->data_offset, buf->model() + m->data_offset + m->data_size};
        hw_cfgs = {buf->model() + c->data_offset, buf->model() + c->data_offset + c->data_size};
    }
    HAL_RESULT locate(uint32_t op, kesu_hal_op_src_t *src, int64_t num_override = -1) const {
        const mw::HalOpPlace &p = img.hal_ops[op];
        const uint32_t n = num_override >= 0 ? (uint32_t)num_override : p.num_hw_cfgs;
        return kesu_hal_op_src_locate(&hal_meta, p.meta_offset, &hw_cfgs, p.cfg_offset, n, src);
    }
    // Model offset of a byte inside a section.
    uint32_t meta_at(uint32_t op, uint32_t rel) const {
        return img.find(mw::kHalMeta)->data_offset + img.hal_ops[op].meta_offset + rel;
    }
    uint32_t record_at(uint32_t op, uint32_t rel) const {
        return img.find(mw::kHalMeta)->data_offset + img.hal_ops[op].record_offset + rel;
    }
};

}  // namespace hal_fixture

// Fixtures of the GEMM configurator's tests: a GEMM layer description over
// low-memory buffers, a chain decoder that reads the written nodes back
// through the getters and expands their repeats into jobs, and a plain
// integer reference of the product with its post-processing.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accmem.h"
#include "v6_fixture.h"
#include "kesu_hal_gemm.h"
#include "kesu_hal_legacy.h"
#include "kesu_hal_legacy_utils.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy::gemm_test {

// Low memory and captured output as the other online-HAL tests have them.
using v6_test::LowMem;
using v6_test::out_of;

// A GEMM layer: input [.., N, K], weights [.., M, K], output [.., N, M] (or
// [.., M, N] transposed), signed 8-bit unless told otherwise.
struct GemmLayer {
    kesu_hal_super_op op{};
    kesu_hal_tensor_t in{}, wgt{}, out{};
    std::unique_ptr<LowMem> in_buf, wgt_buf, out_buf, bias_buf, pp_buf;
    std::vector<uint8_t> meta;  // weight metadata, when tiled

    static kesu_hal_tensor_t tensor(const std::vector<uint32_t> &dims, uint8_t type) {
        kesu_hal_tensor_t t{};
        t.ndim = (uint8_t)dims.size();
        t.data_type = type;
        uint64_t n = 1;
        for (size_t i = 0; i < dims.size(); i++) {
            t.dims[i] = dims[i];
            n *= dims[i];
        }
        t.num_elems = (uint32_t)n;
        t.data_size = (uint32_t)(n * get_data_type_size_legacy(type));
        return t;
    }

    GemmLayer(const std::vector<uint32_t> &in_dims, const std::vector<uint32_t> &w_dims, bool transposed = false,
              uint8_t in_type = NPU_HAL_DATATYPE_INT8, uint8_t w_type = NPU_HAL_DATATYPE_INT8,
              uint8_t out_type = NPU_HAL_DATATYPE_INT8) {
        std::vector<uint32_t> out_dims(in_dims.begin(), in_dims.end() - 1);
        const uint32_t M = w_dims.size() >= 2 ? w_dims[w_dims.size() - 2] : 1;
        if (transposed) out_dims.insert(out_dims.end() - 1, M);
        else out_dims.push_back(M);
        in = tensor(in_dims, in_type);
        wgt = tensor(w_dims, w_type);
        out = tensor(out_dims, out_type);
        op.layer.in_tensor = &in;
        op.layer.weight_tensor = &wgt;
        op.layer.out_tensor = &out;
        op.layer.flags.output_transpose = transposed ? 1 : 0;
        op.act.activation_type = HAL_NO_ACTIVATION;
    }

    // Buffers of the given sizes (0: from the tensor sizes with room for row padding).
    void allocate(size_t in_bytes = 0, size_t w_bytes = 0, size_t out_bytes = 0) {
        in_buf = std::make_unique<LowMem>(in_bytes ? in_bytes : in.data_size * 2 + 4096);
        wgt_buf = std::make_unique<LowMem>(w_bytes ? w_bytes : wgt.data_size * 2 + 4096);
        out_buf = std::make_unique<LowMem>(out_bytes ? out_bytes : out.data_size * 4 + 4096);
        in.data = in_buf->p;
        wgt.data = wgt_buf->p;
        out.data = out_buf->p;
    }
    // A bias (and post-processing pairs) of `count` entries.
    void with_bias(uint32_t count) {
        bias_buf = std::make_unique<LowMem>(4u * count + 64);
        op.offset_vector = reinterpret_cast<int32_t *>(bias_buf->p);
    }
    void with_batch_norm(uint32_t count, int8_t shift) {
        pp_buf = std::make_unique<LowMem>(4u * count + 64);
        op.pp_flags.bn_mode = 1;
        op.bn_dequant.bn_param.shift = shift;
        op.pp_buffer.mean_scale_intv = pp_buf->p;
    }
    void with_quant(int16_t scale, int8_t shift, int16_t offset) {
        op.pp_flags.quantize_on = 1;
        op.quantize = hal_quant_param_t{scale, shift, offset};
    }
    // Weight tiles of the given row counts (uncompressed, not interleaved).
    void with_tiles(const std::vector<uint16_t> &rows, uint32_t cols) {
        meta.assign(sizeof(kesu_hal_gemm_wgt_metadata) + rows.size() * sizeof(kesu_hal_tiler_info_t), 0);
        auto *h = reinterpret_cast<kesu_hal_gemm_wgt_metadata *>(meta.data());
        h->num_weight_tiles = (uint16_t)rows.size();
        auto *t = reinterpret_cast<kesu_hal_tiler_info_t *>(h + 1);
        for (size_t i = 0; i < rows.size(); i++) t[i] = {rows[i], (uint16_t)cols, 0, tile_bits(0, 1, 0, 0, 0)};
        wgt.meta_info = meta.data();
        wgt.flags.format = KESU_WGT_FMT_FROM_TILER_INFO;
    }
};

// ---- Chain decoder ---------------------------------------------------------------------------

// One job of a decoded chain: a node's execution with its repeat increments applied.
struct Job {
    uint32_t node, rep;
    uint8_t op_type;
    uint32_t N, K, M;
    uint32_t in, wgt, out, bias, bn;  // addresses from the node's per-node record
    uint8_t reuse_wgts, transposed;
};

// Reads every node of the op's job sets back through the getters and expands
// its repeats; the addresses come from the per-node records (what translation
// writes into the nodes).
inline std::vector<Job> decode_chain(kesu_hal_job_set_t *first) {
    std::vector<Job> jobs;
    uint32_t node = 0;
    for (kesu_hal_job_set_t *s = first; s != nullptr; s = s->next) {
        kesu_config_virt_addr_info_t *r = s->virt_addrs;
        for (uint32_t i = 0; i < s->num_jobs && r != nullptr; i++, r = r->next_virt_addr_info_ptr, node++) {
            const Kesu_HW_Config_V6 *c = r->config_ptr;
            const uint32_t reps = hw_cfg_get_repeat_cnt(c) + 1u;
            const bool wgt_moves = !hw_cfg_get_rpt_wgt_reuse(c);
            for (uint32_t k = 0; k < reps; k++) {
                Job j{};
                j.node = node;
                j.rep = k;
                j.op_type = hw_cfg_get_op_type(c);
                j.N = hw_cfg_get_N(c);
                j.K = hw_cfg_get_K(c);
                j.M = hw_cfg_get_M(c);
                j.in = r->inputAddr + k * hw_cfg_get_in_addr_incr(c);
                j.out = r->outputAddr + k * hw_cfg_get_out_addr_incr(c);
                j.wgt = r->weightAddr + (wgt_moves ? k * hw_cfg_get_wgt_addr_incr(c) : 0);
                j.bias = r->biasAddr + (wgt_moves ? k * hw_cfg_get_bias_addr_incr(c) : 0);
                j.bn = r->batchNormParamAddr + (wgt_moves ? k * hw_cfg_get_bn_addr_incr(c) : 0);
                j.reuse_wgts = get_cfg_reuse_wgts(c);
                j.transposed = kesu_cfg_field_get_bits(c, KESU_CFG_gemm_out_tran) ? 1 : 0;
                jobs.push_back(j);
            }
        }
    }
    return jobs;
}

// ---- Integer reference ------------------------------------------------------------------------

inline int32_t sat32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v; }
// (p + 2^(s-1)) >> s for s > 0, p << -s otherwise, saturated to 32 bits.
inline int32_t shift_sat(int64_t p, int s) {
    if (s > 0) return sat32((p + (int64_t(1) << (s - 1))) >> s);
    return sat32(p * (int64_t(1) << -s));
}

// out[b][n][m] (or [b][m][n] transposed) of signed 8-bit data with their row
// strides; per-channel bias and batch-norm scales per weight batch.
struct Reference {
    uint32_t B, B_wgt, N, M, K;
    uint32_t rsi, rsw, rso;
    bool transposed;
    const int8_t *in, *w;
    const int32_t *bias;         // B_wgt x M, or none
    const int16_t *bn_pairs;     // B_wgt x M pairs {mean, scale}, or none
    int bn_shift;
    bool quant;
    int16_t q_scale;
    int q_shift;
    int16_t q_offset;

    int8_t at(uint32_t b, uint32_t n, uint32_t m) const {
        const uint32_t wb = B_wgt > 1 ? b : 0;
        int64_t acc = 0;
        for (uint32_t k = 0; k < K; k++)
            acc += int64_t(in[(size_t)(b * N + n) * rsi + k]) * w[(size_t)(wb * M + m) * rsw + k];
        int32_t x = (int32_t)acc;
        if (bn_pairs) x = shift_sat(int64_t(x) * bn_pairs[2 * (wb * M + m) + 1], bn_shift);
        if (bias) x = sat32(int64_t(x) + bias[wb * M + m]);
        int64_t v = x;
        if (quant) v = int64_t(shift_sat(int64_t(x) * q_scale, q_shift)) + q_offset;
        return (int8_t)(v < -128 ? -128 : v > 127 ? 127 : v);
    }
    size_t out_index(uint32_t b, uint32_t n, uint32_t m) const {
        return transposed ? (size_t)(b * M + m) * rso + n : (size_t)(b * N + n) * rso + m;
    }
};

}  // namespace hal_legacy::gemm_test

// Buffer extents of matrix nodes: how far past its buffer address each access
// of a GEMM, dot-product or element-wise node reaches, checked against the
// shape the op's record gives (N, M, K, batches) and, for the whole op, against
// the sizes of the buffers bound to it.
//
// A node configuration comes from the model file: a row count, a column count
// or a stride that the record does not allow would make the accelerator read
// or write past the op's tensors. The spans below follow the accelerator's
// operand rules (rows a stride apart or back to back, sub-byte rows rounded up
// to whole bytes, repetitions moved by the address increments); where a rule
// depends on state the HAL does not see they take the larger reach.
#include <algorithm>

#include "kesu_hal_log.h"
#include "kesu_hal_op.h"
#include "kesu_hal_walk.h"
#include "kesu_hw_cfg_intf.h"

namespace {

constexpr uint32_t kNumNodeTypes = 20;  // node operation types 0 .. 19

const char *const kBufName[KESU_HAL_NUM_BUFS] = {"input", "weight", "output", "bias", "post-processing"};

uint64_t bits_to_bytes(uint64_t samples, uint64_t bits) { return (samples * bits + 7) / 8; }

// Bytes from the first row's start to the last row's end: `rows` rows of `row`
// bytes, `stride` apart (0: back to back).
uint64_t rows_span(uint64_t rows, uint64_t row, uint64_t stride) {
    if (rows == 0 || row == 0) return 0;
    if (stride == 0) stride = row;
    return (rows - 1) * stride + row;
}

uint32_t raw(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }

bool is_gemm_type(uint32_t t) { return t <= GEMV_V2_OP; }
bool is_elemwise_type(uint32_t t) {
    return t == 7 || t == 8 || t == 9 || t == GEMM_DIAG_WGT_OP || t == 18 || t == 19;
}

uint64_t in_samples(const Kesu_HW_Config_V6 *cfg) {
    // A dropped half still takes its place in memory.
    const bool drop = raw(cfg, KESU_CFG_act_msb_drop_en) || raw(cfg, KESU_CFG_act_lsb_drop_en);
    return (uint64_t)hw_cfg_get_K(cfg) * (drop ? 2u : 1u);
}

// Weight rows of a matrix node as the accelerator reads them: the padded row
// is read only with interleaved weights.
uint64_t gemm_weight_span(const Kesu_HW_Config_V6 *cfg, uint64_t rows, uint64_t padded_rows) {
    if (raw(cfg, KESU_CFG_wgt_compress_mode) != 0) return hw_cfg_get_wgt_size(cfg);
    const uint64_t w = hw_cfg_get_wgt_bw(cfg), row = bits_to_bytes(hw_cfg_get_K(cfg), w);
    const uint64_t stride = hw_cfg_get_wgt_row_stride(cfg);
    if (!hw_cfg_is_weight_interleave_en(cfg)) return rows_span(rows, row, stride);
    // Groups of G rows, each group stored whole, groups eight times the
    // row-stride field apart (G rows of one row stride: the field of 4-bit
    // weights holds twice the row stride), or back to back.
    const uint64_t G = w <= 4 ? 16 : 8, group = G * row;
    const uint64_t groups = (padded_rows + G - 1) / G;
    return rows_span(groups, group, stride * 8);
}

// The output rows of a matrix node: skipped bytes at the row ends are not written.
uint64_t matrix_output_span(const Kesu_HW_Config_V6 *cfg, uint64_t rows, uint64_t samples) {
    if (raw(cfg, KESU_CFG_loopback_en) && !raw(cfg, KESU_CFG_output_en)) return 0;
    const uint64_t row = bits_to_bytes(samples, hw_cfg_get_out_bw(cfg));
    const uint64_t skip = 8u * ((uint64_t)raw(cfg, KESU_CFG_front_skip_mode_out) + raw(cfg, KESU_CFG_back_skip_mode_out));
    const uint64_t kept = row > skip ? row - skip : 0;
    return rows_span(rows, kept, hw_cfg_get_out_row_stride(cfg));
}

void elemwise_spans(const Kesu_HW_Config_V6 *cfg, kesu_hal_buf_span *s) {
    const uint64_t N = hw_cfg_get_N(cfg), K = hw_cfg_get_K(cfg);
    s->span[KESU_HAL_BUF_IN] = rows_span(N, bits_to_bytes(K, hw_cfg_get_in_bw(cfg)), hw_cfg_get_in_row_stride(cfg));
    // The second operand: a full matrix, one row for all rows, one value per
    // row, or nothing (the constant, or the local buffer).
    const bool is_const = raw(cfg, KESU_CFG_elementwise_const_enable) != 0;
    const bool broadcast = raw(cfg, KESU_CFG_EW_wgt_broadcast_EN) != 0, rpt_row = raw(cfg, KESU_CFG_EW_wgt_rpt_row) != 0;
    const uint64_t w = hw_cfg_get_wgt_bw(cfg);
    if (!is_const && !raw(cfg, KESU_CFG_local_buf_en)) {
        if (broadcast) s->span[KESU_HAL_BUF_WGT] = bits_to_bytes(rpt_row ? K : N, w);
        else if (hw_cfg_get_op_type(cfg) == GEMM_DIAG_WGT_OP || rpt_row) s->span[KESU_HAL_BUF_WGT] = bits_to_bytes(K, w);
        else s->span[KESU_HAL_BUF_WGT] = rows_span(N, bits_to_bytes(K, w), hw_cfg_get_wgt_row_stride(cfg));
    }
    const uint64_t out_row = bits_to_bytes(K, hw_cfg_get_out_bw(cfg));
    if (!(raw(cfg, KESU_CFG_loopback_en) && !raw(cfg, KESU_CFG_output_en)))
        s->span[KESU_HAL_BUF_OUT] = rows_span(N, out_row, hw_cfg_get_out_row_stride(cfg));
    if (hw_cfg_is_bias_en(cfg)) s->span[KESU_HAL_BUF_BIAS] = 4 * K;
    if (hw_cfg_is_pp_buf_set(cfg)) s->span[KESU_HAL_BUF_PP] = 4 * K;
}

// Adds the reach of a repeated node's later runs: each run moves the
// addresses by the node's increments.
void add_repeats(const Kesu_HW_Config_V6 *cfg, kesu_hal_buf_span *s) {
    const uint64_t r = hw_cfg_get_repeat_cnt(cfg);
    if (r == 0) return;
    s->span[KESU_HAL_BUF_IN] += r * hw_cfg_get_in_addr_incr(cfg);
    s->span[KESU_HAL_BUF_OUT] += r * hw_cfg_get_out_addr_incr(cfg);
    if (raw(cfg, KESU_CFG_rpt_wgt_reuse)) return;
    const uint64_t bias_incr = hw_cfg_get_bias_addr_incr(cfg);
    if (s->span[KESU_HAL_BUF_WGT]) s->span[KESU_HAL_BUF_WGT] += r * hw_cfg_get_wgt_addr_incr(cfg);
    if (s->span[KESU_HAL_BUF_BIAS]) s->span[KESU_HAL_BUF_BIAS] += r * bias_incr;
    // Post-processing parameters move by half, one, two or four bias increments.
    if (s->span[KESU_HAL_BUF_PP]) s->span[KESU_HAL_BUF_PP] += r * 4 * bias_incr;
}

bool node_has_buf(const Kesu_HW_Config_V6 *cfg, uint32_t b) {
    switch (b) {
    case KESU_HAL_BUF_WGT: return !hw_cfg_is_elem_const_enabled(cfg);
    case KESU_HAL_BUF_BIAS: return hw_cfg_is_bias_en(cfg) != 0;
    case KESU_HAL_BUF_PP: return hw_cfg_is_pp_buf_set(cfg) != 0;
    default: return true;
    }
}

uint64_t node_offset(const kesu_config_virt_addr_info_t *n, uint32_t b) {
    switch (b) {
    case KESU_HAL_BUF_IN: return n->inputAddr;
    case KESU_HAL_BUF_WGT: return n->weightAddr;
    case KESU_HAL_BUF_OUT: return n->outputAddr;
    case KESU_HAL_BUF_BIAS: return n->biasAddr;
    default: return n->batchNormParamAddr;
    }
}

// The op's tensors as the record describes them, laid out with the first
// node's row strides and widths.
void gemm_record_extents(const kesu_hal_gemm_op_metadata *m, const Kesu_HW_Config_V6 *first, uint64_t ext[]) {
    const uint64_t in_rows = (uint64_t)m->N * std::max<uint32_t>(m->B, 1);
    const uint64_t drop = in_samples(first) > hw_cfg_get_K(first) ? 2 : 1;
    ext[KESU_HAL_BUF_IN] = rows_span(in_rows, bits_to_bytes(drop * m->K, hw_cfg_get_in_bw(first)),
                                     hw_cfg_get_in_row_stride(first));
    // Weights: B_wgt batches of M rows; with interleaved weights whole groups
    // of rows. The builder's tile table states the bytes it laid out.
    const uint64_t w = hw_cfg_get_wgt_bw(first), wrow = bits_to_bytes(m->K, w);
    const uint64_t wstride = hw_cfg_get_wgt_row_stride(first);
    uint64_t wgt = 0;
    if (hw_cfg_is_weight_interleave_en(first)) {
        const uint64_t G = w <= 4 ? 16 : 8;
        wgt = (uint64_t)m->B_wgt * ((m->M + G - 1) / G) * std::max(G * wrow, wstride * 8);
    } else {
        wgt = rows_span((uint64_t)m->M * m->B_wgt, wrow, wstride);
    }
    const auto *tiles = reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(m) + sizeof(*m));
    uint64_t tiled = 0;
    for (uint32_t i = 0; i < m->num_wgt_tiles; i++) tiled += tiles[i];
    ext[KESU_HAL_BUF_WGT] = std::max(wgt, tiled);
    const bool trans = ((m->flags >> 2) & 1u) != 0;
    const uint64_t batches = std::max<uint32_t>(m->B, 1);
    const uint64_t out_rows = (trans ? (uint64_t)m->M : m->N) * batches, out_samples = trans ? m->N : m->M;
    ext[KESU_HAL_BUF_OUT] = rows_span(out_rows, bits_to_bytes(out_samples, hw_cfg_get_out_bw(first)),
                                      hw_cfg_get_out_row_stride(first));
    // Split type 0 moves the bias and post-processing offsets on from batch to batch.
    const uint64_t sets = (m->flags & 3u) == 0 ? std::max<uint32_t>(m->B, m->B_wgt) : 1;
    ext[KESU_HAL_BUF_BIAS] = ext[KESU_HAL_BUF_PP] = 4ull * m->M * std::max<uint64_t>(sets, 1);
}

void elemwise_record_extents(const kesu_hal_elemwise_op_metadata *m, const Kesu_HW_Config_V6 *first, uint64_t ext[]) {
    const uint64_t rows = (uint64_t)m->N * std::max<uint32_t>(m->B, 1), K = m->K;
    ext[KESU_HAL_BUF_IN] = rows_span(rows, bits_to_bytes(K, hw_cfg_get_in_bw(first)), hw_cfg_get_in_row_stride(first));
    const uint64_t w = hw_cfg_get_wgt_bw(first);
    ext[KESU_HAL_BUF_WGT] = std::max({rows_span(rows, bits_to_bytes(K, w), hw_cfg_get_wgt_row_stride(first)),
                                      bits_to_bytes(rows, w), bits_to_bytes(K, w)});
    ext[KESU_HAL_BUF_OUT] = rows_span(rows, bits_to_bytes(K, hw_cfg_get_out_bw(first)), hw_cfg_get_out_row_stride(first));
    ext[KESU_HAL_BUF_BIAS] = ext[KESU_HAL_BUF_PP] = 4 * K;
}

}  // namespace

HAL_RESULT kesu_hal_node_spans(const Kesu_HW_Config_V6 *cfg, kesu_hal_buf_span *s) {
    *s = kesu_hal_buf_span{};
    const uint32_t t = hw_cfg_get_op_type(cfg);
    if (is_gemm_type(t)) {
        const uint64_t N = hw_cfg_get_N(cfg), M_field = hw_cfg_get_M(cfg), pad = raw(cfg, KESU_CFG_co_m_padding);
        const uint64_t M = M_field > pad ? M_field - pad : 0;
        const bool trans = raw(cfg, KESU_CFG_gemm_out_tran) != 0;
        s->span[KESU_HAL_BUF_IN] =
            rows_span(N, bits_to_bytes(in_samples(cfg), hw_cfg_get_in_bw(cfg)), hw_cfg_get_in_row_stride(cfg));
        s->span[KESU_HAL_BUF_WGT] = gemm_weight_span(cfg, M, M + pad);
        s->span[KESU_HAL_BUF_OUT] = matrix_output_span(cfg, trans ? M : N, trans ? N : M);
        if (hw_cfg_is_bias_en(cfg)) s->span[KESU_HAL_BUF_BIAS] = 4 * M;
        if (hw_cfg_is_pp_buf_set(cfg)) s->span[KESU_HAL_BUF_PP] = 4 * M;
    } else if (t == ROW_WISE_DOT_PRODUCT) {
        // N rows of K samples against N weight rows give one row of N results.
        const uint64_t N = hw_cfg_get_N(cfg);
        s->span[KESU_HAL_BUF_IN] =
            rows_span(N, bits_to_bytes(in_samples(cfg), hw_cfg_get_in_bw(cfg)), hw_cfg_get_in_row_stride(cfg));
        s->span[KESU_HAL_BUF_WGT] = gemm_weight_span(cfg, N, N);
        s->span[KESU_HAL_BUF_OUT] = matrix_output_span(cfg, 1, N);
        if (hw_cfg_is_bias_en(cfg)) s->span[KESU_HAL_BUF_BIAS] = 4 * N;
        if (hw_cfg_is_pp_buf_set(cfg)) s->span[KESU_HAL_BUF_PP] = 4 * N;
    } else if (is_elemwise_type(t)) {
        // Softmax and layer norm work in place on rows their op lays out at binding.
        if (hw_cfg_is_softmax_enabled(cfg) || hw_cfg_is_layernorm_enabled(cfg)) return HAL_UNSUPPORTED_FEATURE;
        elemwise_spans(cfg, s);
    } else {
        return HAL_UNSUPPORTED_FEATURE;
    }
    add_repeats(cfg, s);
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_check_node_extents(kesu_hal_job_set_t *job_set, uint32_t num_nodes, uint16_t record_id,
                                       const void *record) {
    if (job_set == nullptr || job_set->virt_addrs == nullptr || record == nullptr) return HAL_FAIL;
    const Kesu_HW_Config_V6 *first = job_set->virt_addrs->config_ptr;
    uint64_t ext[KESU_HAL_NUM_BUFS] = {};
    uint64_t max_n = 0, max_m = 0, max_k = 0;
    if (record_id == GEMM_METADATA_V0) {
        const auto *m = static_cast<const kesu_hal_gemm_op_metadata *>(record);
        gemm_record_extents(m, first, ext);
        max_n = m->N, max_m = m->M, max_k = m->K;
    } else if (record_id == ELEMWISE_METADATA_V0) {
        const auto *m = static_cast<const kesu_hal_elemwise_op_metadata *>(record);
        elemwise_record_extents(m, first, ext);
        max_n = m->N, max_m = UINT64_MAX, max_k = m->K;
    } else {
        return HAL_SUCCESS;
    }
    uint32_t idx = 0;
    for (kesu_hal_node_cursor cur(job_set, num_nodes); !cur.done(); cur.next(), idx++) {
        const Kesu_HW_Config_V6 *cfg = cur.cfg();
        // A type the core has no operator for fails there before any
        // transfer: nothing to bound.
        if (hw_cfg_get_op_type(cfg) >= kNumNodeTypes) continue;
        kesu_hal_buf_span s;
        if (kesu_hal_node_spans(cfg, &s) != HAL_SUCCESS) {
            kesu_hal_err("Node %u of type %u does not belong to a matrix op", idx, hw_cfg_get_op_type(cfg));
            return HAL_UNSUPPORTED_PARAMETER;
        }
        const uint64_t n = hw_cfg_get_N(cfg), k = hw_cfg_get_K(cfg);
        const uint64_t pad = raw(cfg, KESU_CFG_co_m_padding), mf = hw_cfg_get_M(cfg);
        const uint64_t m = mf > pad ? mf - pad : 0;
        if (record_id == ELEMWISE_METADATA_V0 && (n > max_n || k > max_k)) {
            kesu_hal_err("Node %u covers N %llu, K %llu, beyond the op's N %llu, K %llu", idx, (unsigned long long)n,
                         (unsigned long long)k, (unsigned long long)max_n, (unsigned long long)max_k);
            return HAL_UNSUPPORTED_PARAMETER;
        }
        if (n > max_n || k > max_k || m > max_m) {
            kesu_hal_err("Node %u covers N %llu, M %llu, K %llu, beyond the op's N %llu, M %llu, K %llu", idx,
                         (unsigned long long)n, (unsigned long long)m, (unsigned long long)k,
                         (unsigned long long)max_n, (unsigned long long)max_m, (unsigned long long)max_k);
            return HAL_UNSUPPORTED_PARAMETER;
        }
        for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++) {
            if (s.span[b] == 0 || !node_has_buf(cfg, b)) continue;
            const uint64_t end = node_offset(cur.node, b) + s.span[b];
            if (end > ext[b]) {
                kesu_hal_err("Node %u reaches %llu bytes into the op's %s, which holds %llu", idx,
                             (unsigned long long)end, kBufName[b], (unsigned long long)ext[b]);
                return HAL_UNSUPPORTED_PARAMETER;
            }
        }
    }
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_op_calc_extents(kesu_hal_client_op_list *op) {
    for (uint64_t &e : op->buf_extent) e = 0;
    op->extents_known = 0;
    if (op->op_record_id != GEMM_METADATA_V0 && op->op_record_id != ELEMWISE_METADATA_V0) return HAL_SUCCESS;
    if (op->layer_type == KESU_HAL_LSTM || op->layer_type == KESU_HAL_GRU) return HAL_SUCCESS;
    if (op->job_set == nullptr || op->job_set->virt_addrs == nullptr) return HAL_FAIL;
    const kesu_config_virt_addr_info_t *base = op->job_set->virt_addrs;
    for (kesu_hal_node_cursor cur(op->job_set, kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op)); !cur.done();
         cur.next()) {
        kesu_hal_buf_span s;
        if (kesu_hal_node_spans(cur.cfg(), &s) != HAL_SUCCESS) return HAL_SUCCESS;  // a node the rules do not cover
        for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++) {
            if (s.span[b] == 0 || !node_has_buf(cur.cfg(), b)) continue;
            // Binding moves every node by the same delta, taking the first
            // node to the buffer's start.
            const uint64_t off = node_offset(cur.node, b), from = node_offset(base, b);
            if (off < from) {
                kesu_hal_err("Node of layer %u starts %llu bytes before the op's %s", op->layer_index,
                             (unsigned long long)(from - off), kBufName[b]);
                return HAL_UNSUPPORTED_PARAMETER;
            }
            op->buf_extent[b] = std::max(op->buf_extent[b], off - from + s.span[b]);
        }
    }
    op->extents_known = 1;
    return HAL_SUCCESS;
}

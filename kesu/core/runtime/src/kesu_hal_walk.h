// A cursor over the nodes of an op across its job sets, and the checked write
// of one node's buffer offsets, shared by the per-type walks.
#pragma once

#include <cstdint>

#include "kesu_hal_op.h"
#include "kesu_hw_cfg_intf.h"

// It steps as kesu_hal_advance_virt_addr does (a set ends after its num_jobs
// nodes), counting its place in the set instead of searching for the set's end.
struct kesu_hal_node_cursor {
    kesu_hal_job_set_t *set;
    kesu_config_virt_addr_info_t *node;
    uint32_t left;      // nodes the walk may still visit
    uint32_t in_set = 0;  // index of `node` in `set`

    kesu_hal_node_cursor(kesu_hal_job_set_t *s, uint32_t limit)
        : set(s), node(s && s->num_jobs ? s->virt_addrs : nullptr), left(node ? limit : 0) {}
    bool done() const { return left == 0 || node == nullptr; }
    const Kesu_HW_Config_V6 *cfg() const { return node->config_ptr; }
    void next() {
        if (done()) return;
        left--;
        if (++in_set < set->num_jobs) {
            node = node->next_virt_addr_info_ptr;
            return;
        }
        do {
            set = set->next;
        } while (set != nullptr && set->num_jobs == 0);
        node = set ? set->virt_addrs : nullptr;
        in_set = 0;
    }
};

// Weight rows a matrix node computes: its M less the padding row(s) it runs.
inline uint64_t kesu_hal_node_weight_rows(const Kesu_HW_Config_V6 *cfg) {
    const uint64_t m = hw_cfg_get_M(cfg), pad = kesu_cfg_field_get_bits(cfg, KESU_CFG_co_m_padding);
    return m > pad ? m - pad : 0;
}

// Which offsets a walk writes; the others keep their values.
inline constexpr uint32_t KESU_HAL_OFF_IN = 1u << 0, KESU_HAL_OFF_WGT = 1u << 1, KESU_HAL_OFF_OUT = 1u << 2,
                          KESU_HAL_OFF_BIAS = 1u << 3, KESU_HAL_OFF_PP = 1u << 4, KESU_HAL_OFF_ALL = 0x1Fu;

// Writes the offsets named by `which` (64-bit values narrowed through the
// checked conversion). `what` names the walk in the error line.
inline HAL_RESULT kesu_hal_set_node_offsets(kesu_config_virt_addr_info_t *node, uint32_t which, uint64_t in,
                                            uint64_t wgt, uint64_t out, uint64_t bias, uint64_t pp) {
    uint32_t v[5];
    const uint64_t src[5] = {in, wgt, out, bias, pp};
    for (int i = 0; i < 5; i++)
        if ((which >> i) & 1u)
            if (kesu_hal_addr32(src[i], &v[i]) != HAL_SUCCESS) return HAL_FAIL;
    if (which & KESU_HAL_OFF_IN) node->inputAddr = v[0];
    if (which & KESU_HAL_OFF_WGT) node->weightAddr = v[1];
    if (which & KESU_HAL_OFF_OUT) node->outputAddr = v[2];
    if (which & KESU_HAL_OFF_BIAS) node->biasAddr = v[3];
    if (which & KESU_HAL_OFF_PP) node->batchNormParamAddr = v[4];
    return HAL_SUCCESS;
}

// Whether a node reads a weight buffer: pools, direct post-processing, flip
// and rotation read none (the cores run them on the input alone), and an
// element-wise node whose second operand is the constant reads none.
inline bool kesu_hal_node_reads_wgt(const Kesu_HW_Config_V6 *cfg) {
    const uint32_t t = hw_cfg_get_op_type(cfg);
    if (kesu_op_is_pool(t) || t == DIRECT_POST_PROC_OP || t == CV_FLIP_OP || t == CV_ROTATION_OP) return false;
    return !hw_cfg_is_elem_const_enabled(cfg);
}

// The buffers a node accesses (KESU_HAL_OFF_ bits): input and output always,
// weights where the node reads them, bias when enabled, post-processing
// parameters when a buffer is set.
inline uint32_t kesu_hal_node_buf_mask(const Kesu_HW_Config_V6 *cfg) {
    uint32_t m = KESU_HAL_OFF_IN | KESU_HAL_OFF_OUT;
    if (kesu_hal_node_reads_wgt(cfg)) m |= KESU_HAL_OFF_WGT;
    if (hw_cfg_is_bias_en(cfg)) m |= KESU_HAL_OFF_BIAS;
    if (hw_cfg_is_pp_buf_set(cfg)) m |= KESU_HAL_OFF_PP;
    return m;
}

// The offset (KESU_HAL_BUF_ order) of each buffer at the first of the first
// `num_nodes` nodes that accesses it; 0 for a buffer no node accesses. Binding
// takes that node to the buffer's start and moves the others with it: a node
// that does not access a buffer keeps a stale value in its field, which must
// not serve as the base.
inline void kesu_hal_first_user_offsets(kesu_hal_job_set_t *first, uint32_t num_nodes,
                                        uint64_t base[KESU_HAL_NUM_BUFS]) {
    uint32_t found = 0;
    for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++) base[b] = 0;
    for (kesu_hal_node_cursor cur(first, num_nodes); !cur.done() && found != KESU_HAL_OFF_ALL; cur.next()) {
        const uint32_t fresh = kesu_hal_node_buf_mask(cur.cfg()) & ~found;
        const kesu_config_virt_addr_info_t *n = cur.node;
        const uint64_t at[KESU_HAL_NUM_BUFS] = {n->inputAddr, n->weightAddr, n->outputAddr, n->biasAddr,
                                                n->batchNormParamAddr};
        for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++)
            if ((fresh >> b) & 1u) base[b] = at[b];
        found |= fresh;
    }
}

// One node of a softmax or layer-norm op as binding places it, in offsets from
// the start of the input, output, beta and gamma buffers. A row node reads the
// input and writes the output; the column nodes after it work in place on the
// output (`in` and `out` are then the same output offset), reading beta and
// gamma at 4 bytes per column, both from offset `param`.
struct kesu_hal_smln_place {
    kesu_config_virt_addr_info_t *node;
    bool column;
    uint64_t in, out, param;
    uint64_t row_out;  // output offset of the row node the column belongs to
};

// Walks the op's nodes (without its scratch-buffer clear node) in the groups
// binding lays out: one row node, then the op's k column nodes; each group's
// rows follow the previous group's (input: N x input row stride x repeats,
// output: N x repeats x the last node's output row stride).
template <typename F>
HAL_RESULT kesu_hal_softmax_layernorm_walk(kesu_hal_client_op_list *op, kesu_hal_job_set_t *job_set, F &&fn) {
    const uint32_t k = kesu_hal_softmax_layernorm_get_num_k_jobs(op);
    kesu_hal_node_cursor cur(job_set, kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op));
    uint64_t in = 0, out = 0;
    while (!cur.done()) {
        const Kesu_HW_Config_V6 *row = cur.cfg();
        const uint64_t times = (uint64_t)hw_cfg_get_repeat_cnt(row) + 1;
        const uint64_t n = hw_cfg_get_N(row), s_in = hw_cfg_get_in_row_stride(row);
        HAL_RESULT r = fn(kesu_hal_smln_place{cur.node, false, in, out, 0, out});
        if (r != HAL_SUCCESS) return r;
        cur.next();
        uint64_t col = out, param = 0, s_out = hw_cfg_get_out_row_stride(row);
        for (uint32_t j = 0; j < k && !cur.done(); j++, cur.next()) {
            const Kesu_HW_Config_V6 *c = cur.cfg();
            if ((r = fn(kesu_hal_smln_place{cur.node, true, col, col, param, out})) != HAL_SUCCESS) return r;
            const uint64_t kk = hw_cfg_get_K(c);
            col += kk * hw_cfg_get_in_bw(c) / 8;
            param += kk * 4;
            s_out = hw_cfg_get_out_row_stride(c);
        }
        in += n * s_in * times;
        out += n * times * s_out;
    }
    return HAL_SUCCESS;
}

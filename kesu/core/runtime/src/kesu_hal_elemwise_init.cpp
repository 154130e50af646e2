// Element-wise ops of the offline path: the walk that gives every node the
// offsets of the block of the N x K operand it covers.
//
// Rows are tiled in blocks of N_max (nf full blocks, nr residual rows), columns
// in blocks of K_max; a node covers one block or, repeated, up to P =
// max_jobs_per_cfg consecutive blocks in its section's direction. The model
// builder emits the sections in a fixed order: M0 (a leading column block),
// M1 a- and b-sections (the full blocks), M2 (residual rows), M3 (residual
// columns), M4 (the corner).
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hal_walk.h"
#include "kesu_hw_cfg_intf.h"

namespace {

// Bits of the record's flags1. An XDIR bit means that a repeated node of that section runs along
// the columns; when clear, it runs down the rows.
enum : uint8_t {
    M0_PRESENT = 1u << 0,
    M1_ASEC_PRESENT = 1u << 1,
    M1_BSEC_PRESENT = 1u << 2,
    M1_ASEC_XDIR = 1u << 3,
    M1_BSEC_XDIR = 1u << 4,
    M2_PRESENT = 1u << 5,
    M3_PRESENT = 1u << 6,
    M4_PRESENT = 1u << 7,
};

// State of one walk over an op's nodes. Each emit uses up one node, so the order of the calls
// decides which node gets which block. The constructor reads the first node, so the job set must
// have one, and the other nodes are taken to share its strides and widths.
struct ElemWalk {
    kesu_hal_node_cursor cur;
    uint32_t placed = 0;
    // Strides, widths and the weight's shape come from the first node.
    uint64_t s_in, s_w, s_out, in_b, w_b, out_b;
    uint8_t wgt_const, col_bcast, row_bcast;
    uint64_t n_max, k_max, k0 = 0;

    ElemWalk(kesu_hal_job_set_t *set, uint32_t limit, const kesu_hal_elemwise_op_metadata *m) : cur(set, limit) {
        const Kesu_HW_Config_V6 *c = cur.cfg();
        s_in = hw_cfg_get_in_row_stride(c);
        s_w = hw_cfg_get_wgt_row_stride(c);
        s_out = hw_cfg_get_out_row_stride(c);
        in_b = hw_cfg_get_in_bw(c);
        w_b = hw_cfg_get_wgt_bw(c);
        out_b = hw_cfg_get_out_bw(c);
        wgt_const = hw_cfg_is_elem_const_enabled(c);
        col_bcast = hw_cfg_is_elem_col_bcast_enable(c);
        row_bcast = hw_cfg_is_elem_row_bcast_enable(c);
        n_max = m->N_max;
        k_max = m->K_max;
    }

    // The node at row r0 and element column c0 (from the start of the row,
    // leading block included); `skip` moves the node's start back by its front
    // skip count.
    HAL_RESULT emit(uint64_t r0, uint64_t c0, bool leading, bool skip) {
        // Running out of nodes is not an error here; kesu_hal_elemwise_subop_init compares
        // `placed` with the node count to catch the opposite case, nodes left without a block.
        if (cur.done()) return HAL_SUCCESS;
        // A start at column 100 with a front skip of 4 becomes 96; a skip larger than the column
        // gives 0.
        if (skip) {
            const uint64_t f = hw_cfg_get_front_skip_cnt_in(cur.cfg());
            c0 = c0 >= f ? c0 - f : 0;
        }
        // Widths are in bits, hence the division by 8. Row 64 with a stride of 1024 and column 96
        // at 16 bits give 65536 + 192 = 65728.
        const uint64_t in = r0 * s_in + c0 * in_b / 8;
        const uint64_t out = r0 * s_out + c0 * out_b / 8;
        const uint64_t bias = leading ? 0 : c0 * 4;
        uint64_t wgt = 0;
        uint32_t which = KESU_HAL_OFF_IN | KESU_HAL_OFF_OUT | KESU_HAL_OFF_BIAS | KESU_HAL_OFF_PP;
        // A constant operand has no buffer to step through, so the weight bit stays out of
        // `which`. Otherwise a row broadcast depends on the column alone and a column broadcast on
        // the row alone; the row broadcast wins if both are set.
        if (!wgt_const) {
            which |= KESU_HAL_OFF_WGT;
            if (row_bcast)
                wgt = c0 * w_b / 8;
            else if (col_bcast)
                wgt = r0 * w_b / 8;
            else
                wgt = r0 * s_w + c0 * w_b / 8;
        }
        if (kesu_hal_set_node_offsets(cur.node, which, in, wgt, out, bias, bias) != HAL_SUCCESS) return HAL_FAIL;
        placed++;
        cur.next();
        return HAL_SUCCESS;
    }
    uint64_t row(uint64_t block) const { return block * n_max; }
    // Full column blocks start behind the leading one: with k0 = 64 and K_max = 128, block 2
    // starts at column 320.
    uint64_t col(uint64_t block) const { return k0 + block * k_max; }
};

// Returns from the enclosing function on failure, so it fits only functions that return
// HAL_RESULT.
#define EMIT(w, r, c, lead, skip)                                           \
    do {                                                                    \
        if ((w).emit((r), (c), (lead), (skip)) != HAL_SUCCESS) return HAL_FAIL; \
    } while (0)

// Replays the sections in the order in which the nodes were emitted. Adding, dropping or swapping
// one EMIT shifts every later node onto a wrong block. N_max, K_max and max_jobs_per_cfg must not
// be 0, which the caller checks, since they are divisors here.
HAL_RESULT walk_sections(ElemWalk &w, const kesu_hal_elemwise_op_metadata *m) {
    const uint8_t present = m->flags1;
    const uint64_t P = m->max_jobs_per_cfg;
    const uint64_t nf = m->N / m->N_max, nr = m->N % m->N_max;
    uint64_t f0 = 0;
    // The leading block's size is read while the cursor still stands on its first node, before any
    // EMIT moves it on.
    if (present & M0_PRESENT) {
        w.k0 = hw_cfg_get_K(w.cur.cfg());
        f0 = hw_cfg_get_front_skip_cnt_in(w.cur.cfg());
    }
    // Columns left after the leading block, less its front skip. With K = 1000, k0 = 68 and a skip
    // of 4, lead is 64 and width 936; a K_max of 128 then gives 7 full blocks, and P = 4 splits
    // them into one group of 4 and 3 left over.
    const uint64_t lead = w.k0 >= f0 ? w.k0 - f0 : 0;
    const uint64_t width = m->K >= lead ? m->K - lead : 0;
    const uint64_t kf = width / m->K_max;
    const uint64_t kg = kf / P, kl = kf % P, ng = nf / P, nl = nf % P;

    // Runs down the rows at column 0: with 7 full blocks, P = 4 and residual rows, the nodes start
    // at row blocks 0, 4 and 7.
    if (present & M0_PRESENT) {
        for (uint64_t g = 0; g < ng && !w.cur.done(); g++) EMIT(w, w.row(g * P), 0, true, false);
        if (nl) EMIT(w, w.row(ng * P), 0, true, false);
        if (nr) EMIT(w, w.row(nf), 0, true, false);
    }
    const bool a_x = present & M1_ASEC_XDIR, b_x = present & M1_BSEC_XDIR;
    if (present & M1_ASEC_PRESENT) {
        // The a-section takes only whole groups of P blocks; what is left over in its direction
        // goes to the b-section.
        if (a_x) {
            for (uint64_t i = 0; i < nf && !w.cur.done(); i++)
                for (uint64_t g = 0; g < kg && !w.cur.done(); g++) EMIT(w, w.row(i), w.col(g * P), false, false);
        } else {
            for (uint64_t j = 0; j < kf && !w.cur.done(); j++)
                for (uint64_t g = 0; g < ng && !w.cur.done(); g++) EMIT(w, w.row(g * P), w.col(j), false, false);
        }
    }
    if (present & M1_BSEC_PRESENT) {
        if (a_x) {
            if (b_x) {
                // One node per row block takes the leftover columns behind the whole groups.
                if (kl)
                    for (uint64_t i = 0; i < nf && !w.cur.done(); i++) EMIT(w, w.row(i), w.col(kg * P), false, false);
            } else {
                // Here the leftover columns are walked downwards with the short node first. With 7
                // row blocks and P = 4, it covers blocks 0 to 2 and the full group starts at block
                // 3, not at 0.
                for (uint64_t t = 0; t < kl && !w.cur.done(); t++) {
                    const uint64_t c = w.col(kg * P + t);
                    if (nl) EMIT(w, 0, c, false, false);
                    for (uint64_t g = 0; g < ng && !w.cur.done(); g++) EMIT(w, w.row(nl + g * P), c, false, false);
                }
            }
        } else {
            if (!b_x) {
                if (nl)
                    for (uint64_t j = 0; j < kf && !w.cur.done(); j++) EMIT(w, w.row(ng * P), w.col(j), false, false);
            } else {
                // The mirror case: leftover row blocks are walked along the columns, again with
                // the short node first.
                for (uint64_t t = 0; t < nl && !w.cur.done(); t++) {
                    const uint64_t r = w.row(ng * P + t);
                    if (kl) EMIT(w, r, w.col(0), false, false);
                    for (uint64_t g = 0; g < kg && !w.cur.done(); g++) EMIT(w, r, w.col(kl + g * P), false, false);
                }
            }
        }
    }
    // The residual rows also put the short node first, so the full groups start at column block
    // kl.
    if (present & M2_PRESENT) {
        const uint64_t r = w.row(nf);
        if (kl) EMIT(w, r, w.col(0), false, false);
        for (uint64_t g = 0; g < kg && !w.cur.done(); g++) EMIT(w, r, w.col(kl + g * P), false, false);
    }
    const uint64_t c_res = w.col(kf);
    if (present & M3_PRESENT) {
        // Residual columns go down the rows, short node first, and each start is moved back by the
        // node's front skip.
        if (nl) EMIT(w, 0, c_res, false, true);
        for (uint64_t g = 0; g < ng && !w.cur.done(); g++) EMIT(w, w.row(nl + g * P), c_res, false, true);
    }
    if (present & M4_PRESENT) EMIT(w, w.row(nf), c_res, false, true);
    return HAL_SUCCESS;
}

}  // namespace

HAL_RESULT kesu_hal_elemwise_subop_init(kesu_hal_job_set_t *job_set, const kesu_hal_elemwise_op_metadata *meta,
                                        uint32_t num_nodes) {
    KESU_HAL_ENSURE(meta != nullptr && reinterpret_cast<uintptr_t>(meta) % 4 == 0, HAL_FAIL,
                    "GEMM meta is not aligned");
    // Zero values are refused here because walk_sections divides by all three.
    KESU_HAL_ENSURE(meta->K_max != 0 && meta->N_max != 0 && meta->max_jobs_per_cfg != 0, HAL_UNSUPPORTED_PARAMETER,
                    "Element-wise op with K_max %u, N_max %u, max_jobs_per_cfg %u is not supported", meta->K_max,
                    meta->N_max, meta->max_jobs_per_cfg);
    if (job_set == nullptr || job_set->virt_addrs == nullptr) return HAL_FAIL;
    ElemWalk w(job_set, num_nodes, meta);
    if (walk_sections(w, meta) != HAL_SUCCESS) return HAL_FAIL;
    // Fewer blocks than nodes means that the record and the node list disagree. Offsets already
    // written stay in place, so the job set must not be used after this failure.
    KESU_HAL_ENSURE(w.placed >= num_nodes, HAL_FAIL,
                    "update_virt_addr_matrix_op(): Unable to update address for virtual_addr_info of all the jobs");
    return HAL_SUCCESS;
}

// The record id is checked before the cast, as the record is only then known to have this layout.
// The same node count limits both the walk and the extent check.
HAL_RESULT kesu_hal_elemwise_init(kesu_hal_client_op_list *op) {
    KESU_HAL_ENSURE(op->op_record_id == ELEMWISE_METADATA_V0, HAL_FAIL,
                    "Element-wise op without an element-wise record (id %u)", op->op_record_id);
    const auto *meta = static_cast<const kesu_hal_elemwise_op_metadata *>(op->op_record);
    const uint32_t nodes = kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op);
    const HAL_RESULT r = kesu_hal_elemwise_subop_init(op->job_set, meta, nodes);
    if (r != HAL_SUCCESS) return r;
    // Every node must stay inside the tensors the record describes.
    return kesu_hal_check_node_extents(op->job_set, nodes, ELEMWISE_METADATA_V0, meta);
}

// LSTM and GRU ops of the offline path. The op's nodes implement one time
// step as a fixed sequence of sub-operations (two matrix products and a chain
// of element-wise operations), each of one or more nodes. The steps are laid
// out either as one repeat list (node groups, each run for the repeat count +
// 1 of its first node's steps; with the multi-sequence option the input
// product of all steps comes first) or as two alternating job sets re-aimed
// step by step. Stateful layers keep an initialisation job set, detached from
// the op's chain, that loads the initial hidden and cell states.
//
// This file holds what every part of the op shares: the record's fields, the
// buffer tables, the rows each sub-operation is bound to and the rebinding.
// The job sets are built and bound in kesu_hal_recurrent_jobs.cpp, the
// scratch-buffer flags set and walked in kesu_hal_recurrent_scratch.cpp, the
// nodes' reach into the bound buffers in kesu_hal_recurrent_reach.cpp, and
// the runs (state carried between them, the step loop) in
// kesu_hal_recurrent_loop.cpp.
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hal_recurrent.h"
#include "kesu_hal_recurrent_internal.h"
#include "kesu_hw_cfg_intf.h"

namespace kesu_hal_rec {

bool read_rec(const kesu_hal_client_op_list *op, RecInfo *r) {
    if (op->layer_type == KESU_HAL_LSTM && op->op_record_id == LSTM_METADATA_V0) {
        const auto *m = static_cast<const kesu_hal_lstm_op_metadata *>(op->op_record);
        *r = {m->num_seq, m->num_nodes, m->num_input, lstm_meta_num_batch(m), lstm_meta_is_using_rpt_ll(m),
              lstm_meta_is_multi_seq_gemm_opt(m), lstm_meta_is_stateful(m), (uint8_t)(m->flags & 1u), 0,
              m->num_cfg_core_ops, m->num_cfg_init_ops, m->core_op_metadata_size, m->init_op_metadata_size};
    } else if (op->layer_type == KESU_HAL_GRU && op->op_record_id == GRU_METADATA_V0) {
        const auto *m = static_cast<const kesu_hal_gru_op_metadata *>(op->op_record);
        *r = {m->num_seq, m->num_nodes, m->num_input, (uint16_t)(m->batch_word & 0x3FFFu), gru_meta_is_using_rpt_ll(m),
              gru_meta_is_multi_seq_gemm_opt(m), gru_meta_is_stateful(m), (uint8_t)(m->flags & 1u), 0,
              m->num_cfg_core_ops, m->num_cfg_init_ops, m->core_op_metadata_size, m->init_op_metadata_size};
    } else {
        return false;
    }
    r->multi_gemm = r->multi_gemm_bit && r->num_seq >= 2;
    return true;
}

Bufs bufs_of(kesu_hal_client_op_list *op, bool extn) {
    Bufs b{};
    if (op->layer_type == KESU_HAL_LSTM) {
        auto *c = static_cast<kesu_hal_lstm_ctx_extn *>(op->op_info);
        b = {c->base.in, c->base.out, &c->base.init_jobset, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        if (extn) {
            b.x_stride = &c->x_stride, b.h_stride = &c->h_stride;
            b.p_x = c->p_x_virt, b.p_hs = c->p_hs_virt, b.p_c = c->p_c_virt, b.p_h = c->p_h_virt;
        }
    } else {
        auto *c = static_cast<kesu_hal_gru_ctx_extn *>(op->op_info);
        b = {c->base.in, c->base.out, &c->base.init_jobset, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        if (extn) {
            b.x_stride = &c->x_stride, b.h_stride = &c->h_stride;
            b.p_x = c->p_x_virt, b.p_hs = c->p_hs_virt, b.p_c = nullptr, b.p_h = c->p_h_virt;
        }
    }
    return b;
}

void step_layout(const RecInfo &r, const CellShape &sh, StepLayout *l) {
    std::memset(l, 0, sizeof(*l));
    l->first_sub = r.multi_gemm ? 1 : 0;
    l->lead = r.multi_gemm ? r.core_ops[0] : 0;
    for (uint32_t k = l->first_sub; k < sh.core_ops; k++) {
        l->start[k] = l->group;
        l->count[k] = r.core_ops[k];
        l->group += r.core_ops[k];
    }
}

void core_refs(const kesu_hal_client_op_list *op, const RecInfo &r, RefRow *row) {
    const uint64_t n = r.num_nodes;
    if (op->layer_type == KESU_HAL_LSTM) {
        const uint64_t g = 12 * n;
        row[0] = {ref_in(0), ref_in(1), ref_in(3), r.multi_gemm ? ref_in(8) : ref_out(1)};
        row[1] = {r.stateful ? ref_out(0) : ref_in(6), ref_in(2), ref_in(4), ref_out(2)};
        row[2] = {ref_out(1), ref_out(2), kNoRef, ref_out(1)};
        row[3] = {ref_out(1, g), ref_out(2, g), kNoRef, ref_out(1, g)};
        row[4] = {r.stateful ? ref_in(5) : ref_in(7), ref_out(1, 4 * n), kNoRef, ref_out(2)};
        row[5] = {ref_out(1, g), ref_out(1), kNoRef, ref_out(2, 4 * n)};
        row[6] = {ref_out(2), ref_out(2, 4 * n), kNoRef, ref_in(5)};
        row[7] = {ref_in(5), kNoRef, kNoRef, ref_out(2)};
        row[8] = {ref_out(2), ref_out(1, 2 * n), kNoRef, ref_out(0)};
        return;
    }
    const Ref Q = ref_out(1), R = ref_out(2);
    row[0] = {ref_in(0), ref_in(1), ref_in(3), r.multi_gemm ? ref_in(6) : Q};
    row[1] = {r.stateful ? ref_out(0) : ref_in(5), ref_in(2), ref_in(4), R};
    row[2] = {Q, R, kNoRef, Q};
    row[3] = {ref_out(2, 8 * n), ref_out(1, 2 * n), kNoRef, ref_out(2, 8 * n)};
    row[4] = {ref_out(1, 8 * n), ref_out(2, 8 * n), kNoRef, ref_out(1, 8 * n)};
    row[5] = {ref_out(3), Q, kNoRef, ref_out(3)};
    row[6] = {ref_out(3), ref_out(1, 8 * n), kNoRef, ref_out(3)};
    row[7] = {ref_out(1, 8 * n), Q, kNoRef, ref_out(1, 8 * n)};
    row[8] = {ref_out(1, 8 * n), ref_out(3), kNoRef, ref_out(3)};
    row[9] = {ref_out(3), kNoRef, kNoRef, ref_out(0)};
}

void step_refs(const kesu_hal_client_op_list *op, const RecInfo &r, uint32_t t, uint64_t xs, uint64_t hs,
               RefRow *row) {
    const uint64_t n = r.num_nodes;
    const CellShape &sh = shape_of(op);
    // The h of the step before; at step 0 the initial h, or on a stateful
    // layer the state the previous run (or the initialisation jobs) left.
    const Ref h_init = ref_in(op->layer_type == KESU_HAL_LSTM ? 6 : 5);
    const Ref h_prev = t > 0 ? ref_out(0, hs * (t - 1)) : r.stateful ? ref_out(0, state_slot(op, r)) : h_init;
    const Ref x = ref_in(0, xs * t);
    const Ref h_out = ref_out(0, hs * t);
    const uint64_t product = (uint64_t)t * n * r.num_batch * 4 * sh.gates;  // this step's input product
    if (op->layer_type == KESU_HAL_LSTM) {
        const uint64_t g = 12 * n;
        const Ref c0 = t == 0 && !r.stateful ? ref_in(7) : ref_in(5);
        const uint64_t P = r.multi_gemm ? product : 0;
        const uint8_t Pbuf = r.multi_gemm ? 8 : (uint8_t)(kRefOut + 1);
        row[0] = {x, ref_in(1), ref_in(3), ref_out(1)};
        row[1] = {h_prev, ref_in(2), ref_in(4), ref_out(2)};
        row[2] = {{Pbuf, P}, ref_out(2), kNoRef, ref_out(1)};
        row[3] = {{Pbuf, P + g}, ref_out(2, g), kNoRef, ref_out(1, g)};
        row[4] = {c0, ref_out(1, 4 * n), kNoRef, ref_out(2)};
        row[5] = {ref_out(1, g), ref_out(1), kNoRef, ref_out(2, 4 * n)};
        row[6] = {ref_out(2), ref_out(2, 4 * n), kNoRef, ref_in(5)};
        row[7] = {ref_in(5), kNoRef, kNoRef, ref_out(2)};
        row[8] = {ref_out(2), ref_out(1, 2 * n), kNoRef, h_out};
        return;
    }
    const uint64_t P = r.multi_gemm ? product : 0;
    const uint8_t Pbuf = r.multi_gemm ? 6 : (uint8_t)(kRefOut + 1);
    const Ref z = ref_out(2);
    row[0] = {x, ref_in(1), ref_in(3), ref_out(1)};
    row[1] = {h_prev, ref_in(2), ref_in(4), z};
    row[2] = {{Pbuf, P}, z, kNoRef, z};
    row[3] = {ref_out(2, 8 * n), ref_out(2, 2 * n), kNoRef, ref_out(2, 8 * n)};
    row[4] = {{Pbuf, P + 8 * n}, ref_out(2, 8 * n), kNoRef, ref_out(2, 8 * n)};
    row[5] = {ref_out(3), z, kNoRef, ref_out(3)};
    row[6] = {ref_out(3), ref_out(2, 8 * n), kNoRef, ref_out(3)};
    row[7] = {ref_out(2, 8 * n), z, kNoRef, ref_out(2, 8 * n)};
    row[8] = {ref_out(2, 8 * n), ref_out(3), kNoRef, ref_out(3)};
    row[9] = {ref_out(3), kNoRef, kNoRef, h_out};
}

namespace {
uint64_t resolve(const Ref &ref, const Bufs &b) {
    if (ref.buf == kRefNone) return 0;
    return at(ref.buf >= kRefOut ? b.out[ref.buf - kRefOut] : b.in[ref.buf], ref.off);
}
IoRow resolve(const RefRow &r, const Bufs &b) {
    return {resolve(r.in, b), resolve(r.wgt, b), resolve(r.bias, b), resolve(r.out, b)};
}
}  // namespace

void core_rows(const kesu_hal_client_op_list *op, const RecInfo &r, const Bufs &b, IoRow *row) {
    RefRow refs[kMaxCoreOps];
    core_refs(op, r, refs);
    for (uint32_t k = 0; k < shape_of(op).core_ops; k++) row[k] = resolve(refs[k], b);
}

void step_rows(const kesu_hal_client_op_list *op, const RecInfo &r, const Bufs &b, uint32_t t, uint64_t xs,
               uint64_t hs, IoRow *row) {
    RefRow refs[kMaxCoreOps];
    step_refs(op, r, t, xs, hs, refs);
    for (uint32_t k = 0; k < shape_of(op).core_ops; k++) row[k] = resolve(refs[k], b);
}

HAL_RESULT rebind_sub(const kesu_hal_client_op_list *op, kesu_hal_job_set_t *chain, uint32_t skip, uint32_t count,
                      const IoRow &row) {
    kesu_hal_job_set_t from;
    if (kesu_hal_advance_nodes_in_jobset(chain, skip, &from) != HAL_SUCCESS) return HAL_FAIL;
    // The context's buffer table keeps every address once bound, so a 0 in
    // the row is a buffer never bound: the node would keep its
    // initialisation offset, which is no address the driver may use.
    uint32_t missing = 0;
    for (kesu_hal_node_cursor cur(&from, count); !cur.done(); cur.next()) {
        const Kesu_HW_Config_V6 *cfg = cur.cfg();
        if (row.in == 0) missing |= KESU_HAL_OFF_IN;
        if (row.out == 0) missing |= KESU_HAL_OFF_OUT;
        if (row.wgt == 0 && !hw_cfg_is_elem_const_enabled(cfg)) missing |= KESU_HAL_OFF_WGT;
        if (row.bias == 0 && hw_cfg_is_bias_en(cfg)) missing |= KESU_HAL_OFF_BIAS;
    }
    if (kesu_hal_report_never_bound(op, missing) != HAL_SUCCESS) return HAL_FAIL;
    return kesu_hal_super_op_update_io_buffers(count, row.in, row.wgt, row.bias, 0, row.out, &from);
}

HAL_RESULT aim_sub(kesu_config_virt_addr_info_t *first, uint32_t count, uint32_t which, uint64_t in, uint64_t out) {
    if (first == nullptr) return HAL_FAIL;
    const uint64_t b_in = first->inputAddr, b_out = first->outputAddr;
    kesu_config_virt_addr_info_t *n = first;
    for (uint32_t i = 0; i < count; i++, n = n->next_virt_addr_info_ptr) {
        if (n == nullptr) return HAL_FAIL;
        const uint64_t ni = n->inputAddr - b_in + in, no = n->outputAddr - b_out + out;
        if (kesu_hal_set_node_offsets(n, which, ni, 0, no, 0, 0) != HAL_SUCCESS) return HAL_FAIL;
        // The configuration holds the physical address, the host's below 4 GB.
        if ((which & KESU_HAL_OFF_IN) && hw_cfg_set_in_addr(n->config_ptr, n->inputAddr) != HAL_SUCCESS)
            return HAL_FAIL;
        if ((which & KESU_HAL_OFF_OUT) && hw_cfg_set_out_addr(n->config_ptr, n->outputAddr) != HAL_SUCCESS)
            return HAL_FAIL;
    }
    return HAL_SUCCESS;
}

const Kesu_HW_Config_V6 *cfg_at(const kesu_hal_client_op_list *op, uint32_t skip) {
    kesu_hal_job_set_t from;
    if (kesu_hal_advance_nodes_in_jobset(op->job_set, skip, &from) != HAL_SUCCESS || from.virt_addrs == nullptr)
        return nullptr;
    return from.virt_addrs->config_ptr;
}

void x_h_bitwidth(const kesu_hal_client_op_list *op, const StepLayout &l, uint32_t *x_bits, uint32_t *h_bits) {
    const Kesu_HW_Config_V6 *x = cfg_at(op, 0), *h = cfg_at(op, l.lead + l.start[1]);
    *x_bits = x ? hw_cfg_get_in_bw(x) : 8;
    *h_bits = h ? hw_cfg_get_in_bw(h) : 8;
}

void strides(const kesu_hal_client_op_list *op, const RecInfo &r, const StepLayout &l, uint64_t *xs, uint64_t *hs) {
    uint32_t xb = 8, hb = 8;
    x_h_bitwidth(op, l, &xb, &hb);
    *xs = (uint64_t)r.num_input * r.num_batch * xb / 8;
    *hs = (uint64_t)r.num_nodes * r.num_batch * hb / 8;
}

uint64_t state_slot(const kesu_hal_client_op_list *op, const RecInfo &r) {
    if (r.direction) return 0;
    StepLayout l;
    step_layout(r, shape_of(op), &l);
    uint64_t xs = 0, hs = 0;
    strides(op, r, l, &xs, &hs);
    return hs * (r.num_seq - 1u);
}

HAL_RESULT rpt_ll_count_steps(const kesu_hal_client_op_list *op, const RecInfo &r, const StepLayout &l,
                              uint32_t *steps) {
    const uint32_t total = op->num_jobs;
    uint64_t t = 0;
    for (uint32_t pos = l.lead; pos < total; pos += l.group) {
        const Kesu_HW_Config_V6 *cfg = pos + l.group <= total ? cfg_at(op, pos) : nullptr;
        KESU_HAL_ENSURE(cfg != nullptr, HAL_FAIL, "%s op: the repeat list ends inside the node group at node %u",
                        shape_of(op).name, pos);
        t += (uint64_t)hw_cfg_get_repeat_cnt(cfg) + 1;
    }
    (void)r;
    *steps = t > UINT32_MAX ? UINT32_MAX : (uint32_t)t;
    return HAL_SUCCESS;
}

}  // namespace kesu_hal_rec

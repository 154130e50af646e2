// LSTM and GRU ops of the offline path. The op's nodes implement one time
// step as a fixed sequence of sub-operations (two matrix products and a chain
// of element-wise operations), each of one or more nodes. The steps are laid
// out either as one repeat list (node groups, each run for the repeat count +
// 1 of its first node's steps; with the multi-sequence option the input
// product of all steps comes first) or as two alternating job sets re-aimed
// step by step. Stateful layers keep an initialisation job set, detached from
// the op's chain, that loads the initial hidden and cell states.
#include <algorithm>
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

namespace {
const Kesu_HW_Config_V6 *cfg_at(const kesu_hal_client_op_list *op, uint32_t skip) {
    kesu_hal_job_set_t from;
    if (kesu_hal_advance_nodes_in_jobset(op->job_set, skip, &from) != HAL_SUCCESS || from.virt_addrs == nullptr)
        return nullptr;
    return from.virt_addrs->config_ptr;
}
}  // namespace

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

using namespace kesu_hal_rec;

namespace {

// The sub-operation records of the chain, read one after the other inside
// their own byte range.
struct RecordCursor {
    kesu_hal_section_t range;
    const uint8_t *at;
    const void *next(const char *cell, uint32_t sub, uint16_t want) {
        KESU_HAL_ENSURE(at < range.end, nullptr, "%s op: no record for sub-operation %u", cell, sub);
        const uint16_t id = (uint16_t)(at[0] | (at[1] << 8));
        KESU_HAL_ENSURE(id == want, nullptr, "%s op: sub-operation %u needs a %s record, found id %u", cell, sub,
                        want == GEMM_METADATA_V0 ? "GEMM" : "element-wise", id);
        const void *rec = at, *after = nullptr;
        if (kesu_hal_get_next_metadata(&range, rec, &after) != HAL_SUCCESS) return nullptr;
        at = static_cast<const uint8_t *>(after);
        return rec;
    }
};

HAL_RESULT lay_out_sub(kesu_hal_job_set_t *chain, uint32_t skip, uint32_t count, const void *rec, uint16_t id) {
    kesu_hal_job_set_t from;
    if (kesu_hal_advance_nodes_in_jobset(chain, skip, &from) != HAL_SUCCESS) return HAL_FAIL;
    if (id == GEMM_METADATA_V0)
        return kesu_hal_gemm_sub_op_init_n(&from, static_cast<const kesu_hal_gemm_op_metadata *>(rec), count);
    return kesu_hal_elemwise_subop_init(&from, static_cast<const kesu_hal_elemwise_op_metadata *>(rec), count);
}

// Lays out the step sub-operations of the group at node `base` that have more
// than one node, from the records at `recs`: the element-wise records first,
// in the order of the sub-operations, then the GEMM records.
HAL_RESULT lay_out_group(kesu_hal_job_set_t *chain, uint32_t base, const StepLayout &l, const CellShape &sh,
                         RecordCursor recs) {
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t k = l.first_sub; k < sh.core_ops; k++) {
            const bool gemm = k < 2;
            if (gemm != (pass == 1) || l.count[k] < 2) continue;
            const uint16_t id = gemm ? GEMM_METADATA_V0 : ELEMWISE_METADATA_V0;
            const void *rec = recs.next(sh.name, k, id);
            if (rec == nullptr || lay_out_sub(chain, base + l.start[k], l.count[k], rec, id) != HAL_SUCCESS)
                return HAL_FAIL;
        }
    }
    return HAL_SUCCESS;
}

HAL_RESULT recurrent_init(kesu_hal_client_op_list *op) {
    RecInfo r;
    KESU_HAL_ENSURE(read_rec(op, &r), HAL_FAIL, "Recurrent op without its record (id %u)", op->op_record_id);
    const CellShape &sh = shape_of(op);
    KESU_HAL_ENSURE(r.num_seq != 0, HAL_UNSUPPORTED_PARAMETER, "Recurrent op with num_seq 0 is not supported");
    // The alternating job sets run every sub-operation of every step; an
    // input product computed once for all steps needs the repeat list.
    KESU_HAL_ENSURE(!r.multi_gemm || r.rpt_ll, HAL_UNSUPPORTED_FEATURE,
                    "%s op: the multi-sequence GEMM option needs the repeat-list layout", sh.name);
    // A node group repeats its steps with address increments that only move
    // forward through x and h, so a repeat list runs the time steps from the
    // first to the last; a reverse layer of several steps cannot run that way.
    KESU_HAL_ENSURE(!r.rpt_ll || !r.direction || r.num_seq < 2, HAL_UNSUPPORTED_FEATURE,
                    "%s op: a reverse layer of %u steps cannot run as a repeat list (its steps run forward only)",
                    sh.name, r.num_seq);
    const bool init_jobs = has_init_jobs(op, r);
    for (uint32_t k = 0; k < sh.core_ops + 2; k++) {
        const uint8_t nodes = k < sh.core_ops ? r.core_ops[k] : r.init_ops[k - sh.core_ops];
        KESU_HAL_ENSURE(nodes != 0 || (k >= sh.core_ops && !init_jobs), HAL_FAIL,
                        "%s op: sub-operation %u has no node", sh.name, k);
    }
    const uint32_t size = op->layer_type == KESU_HAL_LSTM
                              ? kesu_hal_lstm_get_op_mem(static_cast<const kesu_hal_lstm_op_metadata *>(op->op_record))
                              : kesu_hal_gru_get_op_mem(static_cast<const kesu_hal_gru_op_metadata *>(op->op_record));
    void *ctx = kesu_hal_smm_malloc_algn(&op->hal_ctx->preinit_ctx->smm[HAL_MEM_SECTION_STATIC], size,
                                         alignof(kesu_hal_lstm_ctx_extn));
    KESU_HAL_ENSURE(ctx != nullptr, HAL_FAIL, "Failed to allocate memory");
    std::memset(ctx, 0, size);
    op->op_info = ctx;
    if (r.stateful) {
        // The state carried from run to run, kept apart from the output
        // buffer whose last-step slot the steps read it from.
        const uint32_t bytes = kesu_hal_recurrent_state_mem(r.num_nodes, r.num_batch, 1);
        void *saved = kesu_hal_smm_malloc_algn(&op->hal_ctx->preinit_ctx->smm[HAL_MEM_SECTION_STATIC], bytes, 8);
        KESU_HAL_ENSURE(saved != nullptr, HAL_FAIL, "Failed to allocate memory");
        std::memset(saved, 0, bytes);
        op->rec_saved_state = static_cast<uint8_t *>(saved);
        op->rec_state_saved = 0;
    }
    const bool loop = has_extn(r) && !r.rpt_ll;  // steps run as two alternating job sets
    Bufs b = bufs_of(op, loop);
    if (init_jobs) {
        // The last job set loads the initial states; it runs at reset, or for
        // a GRU that is not stateful before every run.
        kesu_hal_job_set_t *prev = nullptr, *last = op->job_set;
        while (last != nullptr && last->next != nullptr) prev = last, last = last->next;
        KESU_HAL_ENSURE(prev != nullptr || !r.stateful, HAL_FAIL,
                        "%s op: stateful layer without an initialisation job set", sh.name);
        KESU_HAL_ENSURE(prev != nullptr, HAL_UNSUPPORTED_FEATURE,
                        "%s op: a layer that is not stateful needs the initialisation job set that loads its "
                        "32-bit state from the initial h before every run",
                        sh.name);
        KESU_HAL_ENSURE(last->num_jobs == (uint32_t)r.init_ops[0] + r.init_ops[1], HAL_FAIL,
                        "%s op: the initialisation job set has %u nodes, expected %u", sh.name, last->num_jobs,
                        (uint32_t)r.init_ops[0] + r.init_ops[1]);
        prev->next = nullptr;
        *b.init_jobset = last;
        op->num_jobs = (uint16_t)(op->num_jobs - last->num_jobs);
    }

    StepLayout l;
    step_layout(r, sh, &l);
    const uint32_t rec_size =
        op->layer_type == KESU_HAL_LSTM ? kesu_hal_get_lstm_base_meta_size() : kesu_hal_get_gru_base_meta_size();
    const uint8_t *after_rec = static_cast<const uint8_t *>(op->op_record) + rec_size;
    RecordCursor recs{{after_rec, after_rec + r.core_size}, after_rec};
    uint32_t sets = 0;
    if (r.rpt_ll) {
        // The input product of all steps, then every node group alike.
        if (r.multi_gemm) {
            const void *rec = recs.next(sh.name, 0, GEMM_METADATA_V0);
            if (rec == nullptr || lay_out_sub(op->job_set, 0, l.lead, rec, GEMM_METADATA_V0) != HAL_SUCCESS)
                return HAL_FAIL;
        }
        for (uint32_t pos = l.lead; pos + l.group <= op->num_jobs; pos += l.group)
            if (lay_out_group(op->job_set, pos, l, sh, recs) != HAL_SUCCESS) return HAL_FAIL;
    } else {
        for (kesu_hal_job_set_t *s = op->job_set; s != nullptr; s = s->next, sets++) {
            KESU_HAL_ENSURE(s->num_jobs == l.group, HAL_FAIL, "%s op: a step's job set has %u nodes, expected %u",
                            sh.name, s->num_jobs, l.group);
        }
        // The second job set takes the first's addresses when buffers are bound.
        if (lay_out_group(op->job_set, 0, l, sh, recs) != HAL_SUCCESS) return HAL_FAIL;
    }
    if (init_jobs && (r.init_ops[0] > 1 || r.init_ops[1] > 1)) {
        const uint8_t *init_at = after_rec + r.core_size;
        RecordCursor irecs{{init_at, init_at + r.init_size}, init_at};
        for (uint32_t k = 0; k < 2; k++) {
            if (r.init_ops[k] < 2) continue;
            const void *rec = irecs.next(sh.name, sh.core_ops + k, ELEMWISE_METADATA_V0);
            if (rec == nullptr ||
                lay_out_sub(*b.init_jobset, k ? r.init_ops[0] : 0, r.init_ops[k], rec, ELEMWISE_METADATA_V0) !=
                    HAL_SUCCESS)
                return HAL_FAIL;
        }
    }
    if (!loop) return HAL_SUCCESS;
    KESU_HAL_ENSURE(sets == 2, HAL_FAIL, "%s op: %u steps need two job sets, found %u", sh.name, r.num_seq, sets);
    kesu_hal_job_set_t *set = op->job_set;
    for (uint32_t j = 0; j < 2; j++, set = set->next) {
        auto first_of = [&](uint32_t k) { return kesu_hal_advance_virt_addr_list_by(set->virt_addrs, l.start[k]); };
        b.p_x[j] = first_of(sh.x_sub);
        b.p_hs[j] = first_of(sh.hs_sub);
        if (b.p_c) b.p_c[j] = first_of(sh.c_sub);
        b.p_h[j] = first_of(sh.h_sub);
        // These configurations are rewritten between steps.
        for (kesu_hal_node_cursor cur(set, l.group); !cur.done(); cur.next()) kesu_bits_set(&cur.node->flags, 6, 2, 1);
    }
    const Kesu_HW_Config_V6 *x_cfg = b.p_x[0]->config_ptr, *h_cfg = b.p_h[0]->config_ptr;
    *b.x_stride = (uint32_t)((uint64_t)r.num_input * r.num_batch * hw_cfg_get_in_bw(x_cfg) / 8);
    *b.h_stride = (uint32_t)((uint64_t)r.num_nodes * r.num_batch * hw_cfg_get_out_bw(h_cfg) / 8);
    return HAL_SUCCESS;
}

// Rebinds each sub-operation of the group at `base` to its row; a failing
// rebinding is printed, the walk goes on and the first failure is returned.
HAL_RESULT rebind_group(const kesu_hal_client_op_list *op, kesu_hal_job_set_t *chain, uint32_t base,
                        const StepLayout &l, const CellShape &sh,
                        const IoRow *rows) {
    HAL_RESULT result = HAL_SUCCESS;
    for (uint32_t k = l.first_sub; k < sh.core_ops; k++) {
        if (rebind_sub(op, chain, base + l.start[k], l.count[k], rows[k]) != HAL_SUCCESS) {
            kesu_hal_err("kesu_hal_lstm_update_io_buffer failed with result = %x\n", (unsigned)HAL_FAIL);
            if (result == HAL_SUCCESS) result = HAL_FAIL;
        }
    }
    return result;
}

// Repeat-list layout: the input product of all steps (with the option), then
// the per-step rows at the first step of every node group.
HAL_RESULT setio_rpt_ll(kesu_hal_client_op_list *op, const RecInfo &r, const Bufs &b) {
    const CellShape &sh = shape_of(op);
    StepLayout l;
    step_layout(r, sh, &l);
    uint32_t steps = 0;
    if (rpt_ll_count_steps(op, r, l, &steps) != HAL_SUCCESS) return HAL_FAIL;
    KESU_HAL_ENSURE(steps == r.num_seq, HAL_FAIL, "Invalide state curr_seq_num %u num_seq = %u\n", steps, r.num_seq);
    HAL_RESULT result = HAL_SUCCESS;
    if (r.multi_gemm) {
        const uint32_t scratch = b.in[sh.scratch_in];
        KESU_HAL_ENSURE(scratch != 0, HAL_FAIL, "Process scratch memory is not provided");
        if (rebind_sub(op, op->job_set, 0, l.lead, {b.in[0], b.in[1], b.in[3], scratch}) != HAL_SUCCESS) {
            kesu_hal_err("kesu_hal_lstm_update_io_buffer failed with result = %x\n", (unsigned)HAL_FAIL);
            result = HAL_FAIL;
        }
    }
    uint64_t xs = 0, hs = 0;
    strides(op, r, l, &xs, &hs);
    uint32_t t = 0;
    for (uint32_t pos = l.lead; pos + l.group <= op->num_jobs; pos += l.group) {
        IoRow rows[kMaxCoreOps];
        step_rows(op, r, b, t, xs, hs, rows);
        if (rebind_group(op, op->job_set, pos, l, sh, rows) != HAL_SUCCESS && result == HAL_SUCCESS) result = HAL_FAIL;
        kesu_hal_job_set_t from;
        if (kesu_hal_advance_nodes_in_jobset(op->job_set, pos, &from) != HAL_SUCCESS) return HAL_FAIL;
        t += hw_cfg_get_repeat_cnt(from.virt_addrs->config_ptr) + 1u;
    }
    return result;
}

// Two-job-set layout: the step-0 rows on the first job set, copied node by
// node into the second.
HAL_RESULT setio_core_jobs(kesu_hal_client_op_list *op, const RecInfo &r, const Bufs &b) {
    const CellShape &sh = shape_of(op);
    StepLayout l;
    step_layout(r, sh, &l);
    IoRow rows[kMaxCoreOps];
    core_rows(op, r, b, rows);
    HAL_RESULT result = rebind_group(op, op->job_set, 0, l, sh, rows);
    if (r.num_seq >= 2 && op->job_set->next != nullptr) {
        kesu_config_virt_addr_info_t *a = op->job_set->virt_addrs, *c = op->job_set->next->virt_addrs;
        for (uint32_t i = 0; i < l.group && a && c; i++, a = a->next_virt_addr_info_ptr, c = c->next_virt_addr_info_ptr) {
            c->inputAddr = a->inputAddr, c->outputAddr = a->outputAddr;
            c->weightAddr = a->weightAddr, c->biasAddr = a->biasAddr;
        }
    }
    return result;
}

// ---- Scratch-buffer flags ----------------------------------------------------------

// A flag's source: input bit i (i), output bit o (kOut + o) or none.
constexpr uint8_t kOut = 16, kNoFlag = 0xFF;
constexpr uint8_t I(uint8_t i) { return i; }
constexpr uint8_t O(uint8_t o) { return (uint8_t)(kOut + o); }

struct FlagRow {
    uint8_t in, wgt, out;
};

uint8_t flag_of(const kesu_hal_common_metadata *meta, uint8_t src) {
    if (src == kNoFlag) return 0;
    return src >= kOut ? kesu_hal_get_sb_en_flag(meta, 0, src - kOut) : kesu_hal_get_sb_en_flag(meta, 1, src);
}

void core_flag_rows(const kesu_hal_client_op_list *op, bool opt, FlagRow *f) {
    if (op->layer_type == KESU_HAL_LSTM) {
        const uint8_t prod = opt ? I(8) : O(1);
        const FlagRow t[9] = {{I(0), I(1), opt ? I(8) : O(1)}, {I(0), I(2), O(2)}, {prod, O(2), O(1)},
                              {prod, O(2), O(1)},              {I(5), O(1), O(2)}, {O(1), O(1), O(2)},
                              {O(2), O(2), I(5)},              {I(5), kNoFlag, O(2)}, {O(2), O(1), O(0)}};
        std::memcpy(f, t, sizeof(t));
        return;
    }
    const uint8_t prod = opt ? I(6) : O(1);
    const FlagRow t[10] = {{I(0), I(1), prod}, {I(0), I(2), O(2)}, {prod, O(2), O(1)}, {O(2), O(1), O(2)},
                           {prod, O(1), O(1)}, {O(3), O(1), O(3)}, {O(3), O(1), O(3)}, {O(1), O(1), O(1)},
                           {O(1), O(3), O(3)}, {O(3), kNoFlag, O(0)}};
    std::memcpy(f, t, sizeof(t));
}

HAL_RESULT flag_sub(const kesu_hal_client_op_list *op, kesu_hal_job_set_t *chain, uint32_t skip, uint32_t count,
                    const FlagRow &f) {
    kesu_hal_job_set_t from;
    if (kesu_hal_advance_nodes_in_jobset(chain, skip, &from) != HAL_SUCCESS) return HAL_FAIL;
    const kesu_hal_common_metadata *m = op->offline_meta;
    return kesu_hal_hw_cfg_set_ubuf_flags(count, &from, flag_of(m, f.in), flag_of(m, f.wgt), flag_of(m, f.out));
}

HAL_RESULT flag_group(const kesu_hal_client_op_list *op, kesu_hal_job_set_t *chain, uint32_t base,
                      const StepLayout &l, const FlagRow *f) {
    for (uint32_t k = l.first_sub; k < shape_of(op).core_ops; k++) {
        const HAL_RESULT res = flag_sub(op, chain, base + l.start[k], l.count[k], f[k]);
        if (res != HAL_SUCCESS) return res;
    }
    return HAL_SUCCESS;
}

// The initialisation sub-operations read the initial state when one is bound,
// else the state buffer they write.
HAL_RESULT init_jobs_ubuf_sb_init(kesu_hal_client_op_list *op, const RecInfo &r, const Bufs &b) {
    kesu_hal_job_set_t *init = *b.init_jobset;
    if (!has_init_jobs(op, r) || init == nullptr) return HAL_SUCCESS;
    FlagRow f[2];
    if (op->layer_type == KESU_HAL_LSTM) {
        f[0] = {b.in[6] ? I(6) : O(0), kNoFlag, O(0)};
        f[1] = {b.in[7] ? I(7) : I(5), kNoFlag, I(5)};
    } else {
        f[0] = {b.in[5] ? I(5) : O(0), kNoFlag, O(0)};
        f[1] = {b.in[5] ? I(5) : I(3), kNoFlag, I(3)};
    }
    HAL_RESULT res = flag_sub(op, init, 0, r.init_ops[0], f[0]);
    if (res == HAL_SUCCESS) res = flag_sub(op, init, r.init_ops[0], r.init_ops[1], f[1]);
    return res;
}

HAL_RESULT set_io_init_jobs(kesu_hal_client_op_list *op, const RecInfo &r, const Bufs &b) {
    if (!has_init_jobs(op, r) || *b.init_jobset == nullptr) return HAL_SUCCESS;
    const uint64_t off = state_slot(op, r), slot = at(b.out[0], off);
    IoRow init[2];
    if (op->layer_type == KESU_HAL_LSTM) {
        init[0] = {b.in[6] ? b.in[6] : slot, 0, 0, slot};
        init[1] = {b.in[7] ? b.in[7] : b.in[5], 0, 0, b.in[5]};
    } else {
        // Every step keeps its 32-bit hidden state in the one buffer out[3],
        // which the first step reads from its start.
        init[0] = {b.in[5] ? b.in[5] : slot, 0, 0, slot};
        init[1] = {b.in[5] ? b.in[5] : slot, 0, 0, b.out[3]};
    }
    HAL_RESULT result = HAL_SUCCESS;
    for (uint32_t k = 0; k < 2; k++) {
        if (rebind_sub(op, *b.init_jobset, k ? r.init_ops[0] : 0, r.init_ops[k], init[k]) != HAL_SUCCESS) {
            kesu_hal_err("kesu_hal_lstm_update_io_buffer failed with result = %x\n", (unsigned)HAL_FAIL);
            result = HAL_FAIL;
        }
    }
    // Whether an initial state is bound decides where the copies read from.
    if (kesu_hal_op_is_using_ubuf(op) && init_jobs_ubuf_sb_init(op, r, b) != HAL_SUCCESS && result == HAL_SUCCESS)
        result = HAL_FAIL;
    return result;
}

HAL_RESULT recurrent_setio(kesu_hal_client_op_list *op, const io_buffs *inputs, const io_buffs *outputs) {
    RecInfo r;
    if (op->op_info == nullptr || !read_rec(op, &r)) return HAL_FAIL;
    const CellShape &sh = shape_of(op);
    const uint32_t ni = inputs ? inputs->num_buffs : 0, no = outputs ? outputs->num_buffs : 0;
    KESU_HAL_ENSURE(ni <= sh.n_in && no <= sh.n_out, HAL_FAIL, "Number of in/out buffers exceed for %s op", sh.name);
    Bufs b = bufs_of(op, false);
    uint32_t in_new[9], out_new[4];
    std::memcpy(in_new, b.in, sh.n_in * 4);
    std::memcpy(out_new, b.out, sh.n_out * 4);
    for (uint32_t i = 0; i < ni; i++)
        if (inputs->buffs[i].mem_ptr != nullptr &&
            kesu_hal_addr32(reinterpret_cast<uintptr_t>(inputs->buffs[i].mem_ptr), &in_new[i]) != HAL_SUCCESS)
            return HAL_FAIL;
    for (uint32_t i = 0; i < no; i++)
        if (outputs->buffs[i].mem_ptr != nullptr &&
            kesu_hal_addr32(reinterpret_cast<uintptr_t>(outputs->buffs[i].mem_ptr), &out_new[i]) != HAL_SUCCESS)
            return HAL_FAIL;
    std::memcpy(b.in, in_new, sh.n_in * 4);
    std::memcpy(b.out, out_new, sh.n_out * 4);

    HAL_RESULT result = r.rpt_ll ? setio_rpt_ll(op, r, b) : setio_core_jobs(op, r, b);
    if (set_io_init_jobs(op, r, b) != HAL_SUCCESS && result == HAL_SUCCESS) result = HAL_FAIL;
    op->in_tensor_data = b.in[0];
    op->out_tensor_data = b.out[0];
    return result;
}

}  // namespace

HAL_RESULT kesu_hal_lstm_init(kesu_hal_client_op_list *op) { return recurrent_init(op); }
HAL_RESULT kesu_hal_gru_init(kesu_hal_client_op_list *op) { return recurrent_init(op); }
HAL_RESULT kesu_hal_lstm_setio(kesu_hal_client_op_list *op, const io_buffs *in, const io_buffs *out) {
    return recurrent_setio(op, in, out);
}
HAL_RESULT kesu_hal_gru_setio(kesu_hal_client_op_list *op, const io_buffs *in, const io_buffs *out) {
    return recurrent_setio(op, in, out);
}

HAL_RESULT kesu_hal_recurrent_ubuf_sb_init(kesu_hal_client_op_list *op) {
    RecInfo r;
    if (op == nullptr || op->op_info == nullptr || !read_rec(op, &r)) return HAL_FAIL;
    const CellShape &sh = shape_of(op);
    StepLayout l;
    step_layout(r, sh, &l);
    FlagRow f[kMaxCoreOps];
    core_flag_rows(op, r.multi_gemm, f);
    if (r.rpt_ll) {
        uint32_t steps = 0;
        if (rpt_ll_count_steps(op, r, l, &steps) != HAL_SUCCESS) return HAL_FAIL;
        KESU_HAL_ENSURE(steps == r.num_seq, HAL_FAIL, "Invalide state curr_seq_num %u num_seq = %u\n", steps,
                        r.num_seq);
        if (r.multi_gemm && flag_sub(op, op->job_set, 0, l.lead, f[0]) != HAL_SUCCESS) return HAL_FAIL;
        for (uint32_t pos = l.lead; pos + l.group <= op->num_jobs; pos += l.group)
            if (flag_group(op, op->job_set, pos, l, f) != HAL_SUCCESS) return HAL_FAIL;
    } else {
        for (kesu_hal_job_set_t *s = op->job_set; s != nullptr; s = s->next) {
            kesu_hal_job_set_t one = *s;
            one.next = nullptr;
            if (flag_group(op, &one, 0, l, f) != HAL_SUCCESS) return HAL_FAIL;
        }
    }
    return init_jobs_ubuf_sb_init(op, r, bufs_of(op, false));
}

namespace {

// Where a buffer's latest data lies while a recurrent op's jobs run: in
// memory, still with the previous op (x), on the core for the current job, or
// lost with the end of a job that kept it on the core.
enum class Held : uint8_t { Mem, Prev, Core, Lost };

struct ScratchFlow {
    const kesu_hal_client_op_list *op;
    Held buf[2][9];  // [0] inputs (up to 9), [1] outputs (up to 4)
    bool first_job = true;
    uint8_t reads = 0, reads_mem = 0;
    const char *why = nullptr;

    Held *at(const Ref &r) {
        if (r.buf == kRefNone) return nullptr;
        return r.buf >= kRefOut ? &buf[1][r.buf - kRefOut] : &buf[0][r.buf];
    }
    void fail(const char *w) {
        if (why == nullptr) why = w;
    }
    void read(const Ref &r, bool flag) {
        Held *h = at(r);
        if (h == nullptr) return;
        switch (*h) {
        case Held::Prev:
            if (!flag) reads_mem = 1;
            else if (first_job) reads = 1;
            else fail("reads its input from the unified buffer in a later job than the op before it");
            break;
        case Held::Core:
            if (!flag) fail("reads from memory data one of its nodes keeps in the unified buffer");
            break;
        case Held::Mem:
            if (flag) fail("reads from the unified buffer data no earlier node of its job put there");
            break;
        case Held::Lost:
            fail("reads data an earlier job of it left in the unified buffer");
            break;
        }
    }
    void write(const Ref &r, bool flag) {
        if (Held *h = at(r)) *h = flag ? Held::Core : Held::Mem;
    }
    void run(const RefRow &row, const FlagRow &f) {
        const kesu_hal_common_metadata *m = op->offline_meta;
        read(row.in, flag_of(m, f.in));
        read(row.wgt, flag_of(m, f.wgt));
        write(row.out, flag_of(m, f.out));
    }
    void end_job() {
        for (auto &side : buf)
            for (Held &h : side)
                if (h == Held::Core) h = Held::Lost;
        first_job = false;
    }
};

}  // namespace

HAL_RESULT kesu_hal_recurrent_ubuf_io(const kesu_hal_client_op_list *op, uint8_t *reads, uint8_t *writes) {
    RecInfo r;
    if (op == nullptr || reads == nullptr || writes == nullptr || !read_rec(op, &r)) return HAL_FAIL;
    *reads = 0;
    *writes = 0;
    if (!kesu_hal_op_is_using_ubuf(op)) return HAL_SUCCESS;
    const CellShape &sh = shape_of(op);
    const bool lstm = op->layer_type == KESU_HAL_LSTM;
    StepLayout l;
    step_layout(r, sh, &l);
    FlagRow f[kMaxCoreOps];
    core_flag_rows(op, r.multi_gemm, f);
    const bool one_job = r.rpt_ll || r.num_seq < 2;  // otherwise the loop runs one job per step
    const uint32_t steps = r.num_seq < 2 ? 1u : 2u;   // later steps repeat the second
    // The initialisation jobs read the initial state when one is bound, else
    // the state buffer they write: both ways are judged.
    for (int bound = 0; bound < 2; bound++) {
        ScratchFlow s{};
        s.op = op;
        for (auto &side : s.buf)
            for (Held &h : side) h = Held::Mem;
        s.buf[0][0] = Held::Prev;
        if (has_init_jobs(op, r)) {
            const Ref slot = ref_out(0), h0 = ref_in(lstm ? 6 : 5);
            const Ref c0 = lstm ? (bound ? ref_in(7) : ref_in(5)) : (bound ? h0 : slot);
            const FlagRow f0 = {bound ? I(lstm ? 6 : 5) : O(0), kNoFlag, O(0)};
            const FlagRow f1 = lstm ? FlagRow{bound ? I(7) : I(5), kNoFlag, I(5)}
                                    : FlagRow{bound ? I(5) : I(3), kNoFlag, I(3)};
            s.run({bound ? h0 : slot, kNoRef, kNoRef, slot}, f0);
            s.run({c0, kNoRef, kNoRef, lstm ? ref_in(5) : ref_out(3)}, f1);
            s.end_job();
            s.first_job = true;
        }
        if (l.lead != 0) {
            // The input product of every step, before the first step.
            s.run({ref_in(0), ref_in(1), ref_in(3), ref_in(lstm ? 8 : 6)}, f[0]);
            if (!one_job) s.end_job();
        }
        for (uint32_t t = 0; t < steps; t++) {
            RefRow rows[kMaxCoreOps];
            if (r.rpt_ll || t > 0)
                step_refs(op, r, t, 0, 0, rows);
            else
                core_refs(op, r, rows);
            for (uint32_t k = l.first_sub; k < sh.core_ops; k++) s.run(rows[k], f[k]);
            if (!one_job && t + 1 < steps) s.end_job();
        }
        // The op's last job ends here: its output may stay for the next op of
        // the job (the chain check judges that), nothing else it kept survives.
        const Held out = s.buf[1][0];
        s.end_job();
        if (out == Held::Lost) s.fail("loses its output: a job of it kept it in the unified buffer");
        if (r.stateful && (out != Held::Mem || (lstm && s.buf[0][5] != Held::Mem)))
            s.fail("keeps the state it carries to its next run in the unified buffer");
        if (s.why != nullptr) {
            kesu_hal_err("%s layer %u %s\n", sh.name, (unsigned)op->layer_index, s.why);
            return HAL_FAIL;
        }
        *reads = (uint8_t)(*reads | s.reads);
        *writes = out == Held::Core ? 1 : 0;
        if (s.reads && s.reads_mem) {
            kesu_hal_err("%s layer %u reads its input both from the unified buffer and from memory\n", sh.name,
                         (unsigned)op->layer_index);
            return HAL_FAIL;
        }
    }
    return HAL_SUCCESS;
}

uint8_t kesu_hal_is_multi_seq_recurrent_wo_rpt_ll(const kesu_hal_client_op_list *op) {
    RecInfo r;
    if (op == nullptr || op->op_info == nullptr || !read_rec(op, &r)) return 0;
    return r.num_seq >= 2 && !r.rpt_ll ? 1 : 0;
}

namespace {

// Flushes the initial states, flushes and invalidates the state buffers the
// initialisation jobs write, then runs them synchronously.
HAL_RESULT run_init_jobs(kesu_hal_client_op_list *op, const RecInfo &r) {
    Bufs b = bufs_of(op, false);
    kesu_hal_job_set_t *init = *b.init_jobset;
    if (init == nullptr) return HAL_FAIL;
    const uint64_t slot_bytes = (uint64_t)r.num_nodes * r.num_batch * 4;  // covers the widest element
    const uint64_t off = state_slot(op, r);
    HAL_RESULT result = HAL_SUCCESS;
    auto cache = [&](uint64_t addr, uint32_t kind) {
        if (addr != 0 && result == HAL_SUCCESS &&
            kesu_hal_perform_cache_op_buf(reinterpret_cast<void *>((uintptr_t)addr), (uint32_t)slot_bytes, kind) !=
                HAL_SUCCESS)
            result = HAL_FAIL;
    };
    if (op->layer_type == KESU_HAL_LSTM) {
        cache(b.in[6], KESU_HAL_CACHE_FLUSH);
        cache(b.in[7], KESU_HAL_CACHE_FLUSH);
        cache(b.in[5], KESU_HAL_CACHE_FLUSH_INVALIDATE);
        cache(at(b.out[0], off), KESU_HAL_CACHE_FLUSH_INVALIDATE);
    } else {
        cache(b.in[5], KESU_HAL_CACHE_FLUSH);
        cache(at(b.out[0], off), KESU_HAL_CACHE_FLUSH_INVALIDATE);
        cache(b.out[3], KESU_HAL_CACHE_FLUSH_INVALIDATE);
    }
    if (result != HAL_SUCCESS) return result;
    return offload_hw_jobs(op->hal_ctx->kesu_drv_ptr, init, nullptr, nullptr);
}

bool is_recurrent(const kesu_hal_client_op_list *op) {
    return op != nullptr && (op->layer_type == KESU_HAL_LSTM || op->layer_type == KESU_HAL_GRU);
}

// The output's state slot: where the first step reads the carried h.
uint8_t *state_slot_ptr(kesu_hal_client_op_list *op, const RecInfo &r, uint64_t *bytes) {
    StepLayout l;
    step_layout(r, shape_of(op), &l);
    uint64_t xs = 0, hs = 0;
    strides(op, r, l, &xs, &hs);
    *bytes = hs;
    const uint32_t out0 = bufs_of(op, false).out[0];
    if (out0 == 0) return nullptr;  // never bound
    const uint64_t slot = at(out0, state_slot(op, r));
    return reinterpret_cast<uint8_t *>((uintptr_t)slot);
}

}  // namespace

uint32_t kesu_hal_recurrent_state_mem(uint16_t num_nodes, uint16_t num_batch, uint8_t stateful) {
    // 4 bytes an element cover the widest output; 8 more for the alignment.
    return stateful ? (uint32_t)num_nodes * num_batch * 4u + 8u : 0u;
}

namespace {

// The output's state slot the carried state goes to and comes from: null
// while no output is bound; one larger than the carried state is refused.
HAL_RESULT carried_slot(kesu_hal_client_op_list *op, const RecInfo &r, uint8_t **slot, uint64_t *bytes) {
    *slot = state_slot_ptr(op, r, bytes);
    if (*slot == nullptr) return HAL_SUCCESS;
    KESU_HAL_ENSURE(*bytes <= (uint64_t)r.num_nodes * r.num_batch * 4u, HAL_FAIL,
                    "%s op: a state slot of %llu bytes does not fit the carried state", shape_of(op).name,
                    (unsigned long long)*bytes);
    return HAL_SUCCESS;
}

HAL_RESULT before_run_one(kesu_hal_client_op_list *op) {
    RecInfo r;
    if (!is_recurrent(op) || op->op_info == nullptr || !read_rec(op, &r)) return HAL_SUCCESS;
    if (!r.stateful) return has_init_jobs(op, r) ? run_init_jobs(op, r) : HAL_SUCCESS;
    if (!op->rec_state_saved || op->rec_saved_state == nullptr) return HAL_SUCCESS;
    uint64_t bytes = 0;
    uint8_t *slot = nullptr;
    const HAL_RESULT found = carried_slot(op, r, &slot, &bytes);
    if (found != HAL_SUCCESS || slot == nullptr) return found;  // no output bound yet: nothing to carry
    std::memcpy(slot, op->rec_saved_state, bytes);
    return kesu_hal_perform_cache_op_buf(slot, (uint32_t)bytes, KESU_HAL_CACHE_FLUSH);
}

HAL_RESULT after_run_one(kesu_hal_client_op_list *op) {
    RecInfo r;
    if (!is_recurrent(op) || op->op_info == nullptr || !read_rec(op, &r) || !r.stateful ||
        op->rec_saved_state == nullptr)
        return HAL_SUCCESS;
    uint64_t bytes = 0;
    uint8_t *slot = nullptr;
    const HAL_RESULT found = carried_slot(op, r, &slot, &bytes);
    if (found != HAL_SUCCESS || slot == nullptr) return found;  // no output bound yet: nothing to carry
    const HAL_RESULT res = kesu_hal_perform_cache_op_buf(slot, (uint32_t)bytes, KESU_HAL_CACHE_INVALIDATE);
    if (res != HAL_SUCCESS) return res;
    std::memcpy(op->rec_saved_state, slot, bytes);
    op->rec_state_saved = 1;
    return HAL_SUCCESS;
}

// The op and the ops linked behind it, whose job sets its run includes.
constexpr uint32_t kMaxLinked = 1024;

// `one` for the op and each op linked behind it, up to the first failure.
HAL_RESULT each_linked(kesu_hal_client_op_list *op, HAL_RESULT (*one)(kesu_hal_client_op_list *)) {
    uint32_t n = 0;
    for (kesu_hal_client_op_list *o = op; o != nullptr && n < kMaxLinked; o = o->next, n++) {
        const HAL_RESULT r = one(o);
        if (r != HAL_SUCCESS) return r;
    }
    return HAL_SUCCESS;
}

}  // namespace

HAL_RESULT kesu_hal_recurrent_reset(kesu_hal_client_op_list *op) {
    RecInfo r;
    if (op == nullptr || op->op_info == nullptr || !read_rec(op, &r) || !r.stateful) return HAL_SUCCESS;
    op->rec_state_saved = 0;
    const HAL_RESULT res = run_init_jobs(op, r);
    // The initial state is the state carried into the next run, which may
    // bind another output buffer first.
    return res == HAL_SUCCESS ? after_run_one(op) : res;
}

HAL_RESULT kesu_hal_recurrent_before_run(kesu_hal_client_op_list *op) { return each_linked(op, before_run_one); }

HAL_RESULT kesu_hal_recurrent_after_run(kesu_hal_client_op_list *op) { return each_linked(op, after_run_one); }

HAL_RESULT kesu_hal_recurrent_translate_init_jobs(kesu_hal_client_op_list *op) {
    RecInfo r;
    if (op == nullptr || op->op_info == nullptr || !read_rec(op, &r) || !has_init_jobs(op, r)) return HAL_SUCCESS;
    kesu_hal_job_set_t *init = *bufs_of(op, false).init_jobset;
    if (init == nullptr) return HAL_SUCCESS;
    return kesu_hal_translate_va_to_pa_jobset(op->hal_ctx->kesu_drv_ptr, init, KESU_JOB_TRANSLATE_MODE_PARTIAL);
}

// ---- Reach into the bound buffers ----------------------------------------------------

namespace {

constexpr uint32_t kNumNodeTypes = 20;  // node operation types 0 .. 19

struct RecReach {
    uint64_t in[9], out[4];
    bool known;
};

uint64_t *reach_of(RecReach &e, const Ref &ref) {
    if (ref.buf == kRefNone) return nullptr;
    if (ref.buf >= kRefOut) return ref.buf - kRefOut < 4 ? &e.out[ref.buf - kRefOut] : nullptr;
    return ref.buf < 9 ? &e.in[ref.buf] : nullptr;
}

// Adds the reach of `count` nodes from node `skip` of `chain` bound to `row`:
// binding (and the step loop) takes each buffer's first user among them to
// the row's place and moves the others with it. The post-processing
// parameters are not among the op's bound buffers.
HAL_RESULT add_sub_reach(const kesu_hal_client_op_list *op, kesu_hal_job_set_t *chain, uint32_t skip, uint32_t count,
                         const RefRow &row, RecReach &e) {
    kesu_hal_job_set_t from;
    if (kesu_hal_advance_nodes_in_jobset(chain, skip, &from) != HAL_SUCCESS) return HAL_FAIL;
    uint64_t base[KESU_HAL_NUM_BUFS];
    kesu_hal_first_user_offsets(&from, count, base);
    const Ref refs[KESU_HAL_NUM_BUFS] = {row.in, row.wgt, row.out, row.bias, kNoRef};
    for (kesu_hal_node_cursor cur(&from, count); !cur.done(); cur.next()) {
        const Kesu_HW_Config_V6 *cfg = cur.cfg();
        // A type the core has no operator for fails there before any transfer.
        if (hw_cfg_get_op_type(cfg) >= kNumNodeTypes) continue;
        kesu_hal_buf_span s;
        if (kesu_hal_node_spans(cfg, &s) != HAL_SUCCESS) {
            e.known = false;
            return HAL_SUCCESS;
        }
        const uint32_t mask = kesu_hal_node_buf_mask(cfg);
        const kesu_config_virt_addr_info_t *n = cur.node;
        const uint64_t node_at[KESU_HAL_NUM_BUFS] = {n->inputAddr, n->weightAddr, n->outputAddr, n->biasAddr,
                                                     n->batchNormParamAddr};
        for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++) {
            uint64_t *reach = reach_of(e, refs[b]);
            // A buffer the row leaves unbound is refused at binding.
            if (!((mask >> b) & 1u) || s.span[b] == 0 || reach == nullptr) continue;
            KESU_HAL_ENSURE(node_at[b] >= base[b], HAL_UNSUPPORTED_PARAMETER,
                            "%s op of layer %u: a node starts %llu bytes before its sub-operation's buffer",
                            shape_of(op).name, op->layer_index, (unsigned long long)(base[b] - node_at[b]));
            *reach = std::max(*reach, refs[b].off + (node_at[b] - base[b]) + s.span[b]);
        }
    }
    return HAL_SUCCESS;
}

}  // namespace

HAL_RESULT kesu_hal_recurrent_calc_extents(kesu_hal_client_op_list *op) {
    RecInfo r;
    if (op == nullptr || op->op_info == nullptr || !read_rec(op, &r)) return HAL_FAIL;
    const CellShape &sh = shape_of(op);
    StepLayout l;
    step_layout(r, sh, &l);
    RecReach e{};
    e.known = true;
    HAL_RESULT res = HAL_SUCCESS;
    auto add_group = [&](kesu_hal_job_set_t *chain, uint32_t base, const RefRow *rows) {
        for (uint32_t k = l.first_sub; k < sh.core_ops && res == HAL_SUCCESS; k++)
            res = add_sub_reach(op, chain, base + l.start[k], l.count[k], rows[k], e);
    };
    // Every job set of the two-job-set layout takes the same rows.
    auto add_sets = [&](const RefRow *rows) {
        for (kesu_hal_job_set_t *s = op->job_set; s != nullptr && res == HAL_SUCCESS; s = s->next) {
            kesu_hal_job_set_t one = *s;
            one.next = nullptr;
            add_group(&one, 0, rows);
        }
    };
    RefRow rows[kMaxCoreOps];
    if (r.rpt_ll) {
        // The input product of all steps, then each node group at its first
        // step; the group's repetitions move by the node increments, which
        // the node spans count.
        if (r.multi_gemm)
            res = add_sub_reach(op, op->job_set, 0, l.lead,
                                {ref_in(0), ref_in(1), ref_in(3), ref_in((uint8_t)sh.scratch_in)}, e);
        uint64_t xs = 0, hs = 0;
        strides(op, r, l, &xs, &hs);
        uint64_t t = 0;
        for (uint32_t pos = l.lead; pos + l.group <= op->num_jobs && res == HAL_SUCCESS && t <= UINT32_MAX;
             pos += l.group) {
            step_refs(op, r, (uint32_t)t, xs, hs, rows);
            add_group(op->job_set, pos, rows);
            const Kesu_HW_Config_V6 *cfg = cfg_at(op, pos);
            if (cfg == nullptr) return HAL_FAIL;
            t += hw_cfg_get_repeat_cnt(cfg) + 1ull;
        }
    } else {
        core_refs(op, r, rows);
        add_sets(rows);
        if (has_extn(r) && res == HAL_SUCCESS) {
            // The step loop re-aims the x, h and c sub-operations' inputs and
            // the h output: the furthest step reads x and h and writes h in
            // the last slot; a stateful layer's first step reads the state
            // slot, a later c step the cell state in[5].
            Bufs b = bufs_of(op, true);
            const uint64_t last = r.num_seq - 1u;
            rows[sh.x_sub].in = ref_in(0, last * *b.x_stride);
            rows[sh.hs_sub].in = ref_out(0, last * *b.h_stride);
            rows[sh.h_sub].out = ref_out(0, last * *b.h_stride);
            if (sh.c_sub != kNone) rows[sh.c_sub].in = ref_in(5);
            add_sets(rows);
            if (r.stateful && res == HAL_SUCCESS) {
                rows[sh.hs_sub].in = ref_out(0, state_slot(op, r));
                add_sets(rows);
            }
        }
    }
    // The initialisation jobs copy the initial states, or the state buffers
    // onto themselves when none is bound: both are counted.
    kesu_hal_job_set_t *init = *bufs_of(op, false).init_jobset;
    if (has_init_jobs(op, r) && init != nullptr && res == HAL_SUCCESS) {
        const Ref slot = ref_out(0, state_slot(op, r));
        const bool lstm = op->layer_type == KESU_HAL_LSTM;
        const RefRow init_rows[4] = {
            {lstm ? ref_in(6) : ref_in(5), kNoRef, kNoRef, slot},
            {slot, kNoRef, kNoRef, slot},
            {lstm ? ref_in(7) : ref_in(5), kNoRef, kNoRef, lstm ? ref_in(5) : ref_out(3)},
            {lstm ? ref_in(5) : slot, kNoRef, kNoRef, lstm ? ref_in(5) : ref_out(3)},
        };
        for (uint32_t v = 0; v < 4 && res == HAL_SUCCESS; v++) {
            const uint32_t k = v / 2;
            res = add_sub_reach(op, init, k ? r.init_ops[0] : 0, r.init_ops[k], init_rows[v], e);
        }
    }
    if (res != HAL_SUCCESS) return res;
    if (!e.known) return HAL_SUCCESS;
    std::memcpy(op->rec_in_extent, e.in, sizeof(e.in));
    std::memcpy(op->rec_out_extent, e.out, sizeof(e.out));
    op->extents_known = 1;
    return HAL_SUCCESS;
}

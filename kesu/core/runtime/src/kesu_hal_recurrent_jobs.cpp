// LSTM and GRU ops: building the job sets at init (the sub-operation
// records laid over the nodes, the initialisation job set detached, the step
// loop's re-aimed nodes found) and binding the buffers to them.
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hal_recurrent.h"
#include "kesu_hal_recurrent_internal.h"
#include "kesu_hw_cfg_intf.h"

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
    // The clear node that ends a unified-buffer session is set up for ops of
    // one job set run once; the recurrent ops' step layouts and their
    // initialisation jobs have no place for it.
    KESU_HAL_ENSURE(op->offline_meta == nullptr || !meta_is_using_sb_clear_node(op->offline_meta),
                    HAL_UNSUPPORTED_FEATURE,
                    "%s layer %u: a recurrent op cannot end its unified-buffer session with a clear node", sh.name,
                    (unsigned)op->layer_index);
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

}  // namespace

namespace {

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

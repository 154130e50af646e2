// Running LSTM and GRU ops: the initialisation jobs, the state a stateful
// layer carries from run to run (and reset), and the multi-step loop of the
// ops whose steps run as two alternating job sets: each step re-aims the
// input of its x, h and c sub-operations and the output of its h
// sub-operation, then runs through the job queue with at most two steps in
// flight, or synchronously when the client has no queue.
// A forward layer (`direction` clear) runs its time steps from the first to
// the last, a reverse one from the last to the first. Each step reads the h
// of the step run before it; the first step of a stateful layer reads the
// state slot (the last step's slot forward, slot 0 reverse), which is where
// the initialisation jobs put the initial h and where the last step of the
// previous run wrote its h.
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hal_recurrent.h"
#include "kesu_hal_recurrent_internal.h"
#include "kesu_hw_cfg_intf.h"

using namespace kesu_hal_rec;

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
    if (op->rec_reset_pending) {
        // The initialisation jobs put the initial state into the slot of the
        // output bound for this run, where its first step reads it.
        const HAL_RESULT res = run_init_jobs(op, r);
        if (res == HAL_SUCCESS) op->rec_reset_pending = 0;
        return res;
    }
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
    // The initialisation jobs write the output's state slot and the cell
    // state, and the buffers bound now are those of the last run, which the
    // caller may have released since: they run at the start of the next run,
    // over the buffers bound for it. The carried state is dropped now.
    op->rec_state_saved = 0;
    op->rec_reset_pending = 1;
    return HAL_SUCCESS;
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

HAL_RESULT kesu_hal_process_multi_seq_recurrent(kesu_hal_client_op_list *op, kesu_hal_profile_info *profile,
                                                kesu_job_coproc_profile_info *totals) {
    RecInfo r;
    if (!read_rec(op, &r) || !has_extn(r) || op->job_set == nullptr || op->job_set->next == nullptr) return HAL_FAIL;
    const CellShape &sh = shape_of(op);
    Bufs b = bufs_of(op, true);
    kesu_hal_per_client *client = op->hal_ctx;
    kesu_jobQ_t *queue = client->jobQ;
    const bool profiling = (client->client_config.flags &
                            (HAL_CLIENT_CFG_COPROC_PROFILING | HAL_CLIENT_CFG_HALDRA_PROFILING)) != 0;
    kesu_hal_job_set_t *sets[2] = {op->job_set, op->job_set->next};
    kesu_hal_job_set_t *rest = sets[1]->next;
    sets[0]->next = nullptr;
    sets[1]->next = nullptr;
    uint32_t done_cycles[20] = {}, wait_cycles[20] = {};

    // Step-0 addresses of the first job set.
    const uint64_t X = b.p_x[0]->inputAddr, H = b.p_h[0]->outputAddr, H0 = b.p_hs[0]->inputAddr;
    const uint64_t C0 = b.p_c ? b.p_c[0]->inputAddr : 0;
    uint64_t S = 0;
    if (b.p_c) S = r.stateful ? C0 : b.in[5];
    const uint64_t xs = *b.x_stride, hs = *b.h_stride;
    // Every node of a re-aimed sub-operation moves with its first node.
    const uint32_t nx = r.core_ops[sh.x_sub], nhs = r.core_ops[sh.hs_sub], nh = r.core_ops[sh.h_sub];
    const uint32_t nc = b.p_c ? r.core_ops[sh.c_sub] : 0;
    auto aim = [](kesu_config_virt_addr_info_t *first, uint32_t count, uint32_t which, uint64_t in, uint64_t out) {
        return aim_sub(first, count, which, in, out);
    };

    HAL_RESULT result = HAL_SUCCESS;
    uint32_t handles[2] = {0, 0};
    const uint32_t steps = r.num_seq;
    const bool reverse = r.direction != 0;
    const uint64_t state = H + state_slot(op, r);
    for (uint32_t i = 0; i < steps && result == HAL_SUCCESS; i++) {
        const uint32_t j = i % 2, p = reverse ? steps - 1 - i : i;
        const bool first = i == 0;
        const uint64_t h_in = first ? (r.stateful ? state : H0) : H + (uint64_t)(reverse ? p + 1 : p - 1) * hs;
        if (aim(b.p_x[j], nx, KESU_HAL_OFF_IN, X + (uint64_t)p * xs, 0) != HAL_SUCCESS ||
            aim(b.p_hs[j], nhs, KESU_HAL_OFF_IN, h_in, 0) != HAL_SUCCESS ||
            (b.p_c && aim(b.p_c[j], nc, KESU_HAL_OFF_IN, first && !r.stateful ? C0 : S, 0) != HAL_SUCCESS) ||
            aim(b.p_h[j], nh, KESU_HAL_OFF_OUT, 0, H + (uint64_t)p * hs) != HAL_SUCCESS) {
            result = HAL_FAIL;
            break;
        }
        if (kesu_hal_perform_cache_op(sets[j], profile, KESU_HAL_CACHE_FLUSH_INVALIDATE) != HAL_SUCCESS) {
            result = HAL_FAIL;
            break;
        }
        const kesu_job job = {sets[j], profile, client->kesu_drv_ptr};
        // Without a queue every step runs synchronously and nothing is awaited.
        if (kesu_hal_job_queue_push_job(queue, &job, queue != nullptr, &handles[j]) != HAL_SUCCESS) {
            result = HAL_FAIL;
            break;
        }
        if (queue == nullptr) {
            if (profiling) (void)kesu_hal_op_accum_coproc_data(sets[j], totals, profile, done_cycles, wait_cycles);
            continue;
        }
        if (!first) {  // at most two steps in flight
            const uint32_t prev = 1 - j;
            if (kesu_hal_job_queue_wait_for_job(queue, handles[prev], nullptr) != HAL_SUCCESS) result = HAL_FAIL;
            else if (profiling)
                (void)kesu_hal_op_accum_coproc_data(sets[prev], totals, profile, done_cycles, wait_cycles);
            handles[prev] = 0;
        }
    }
    if (queue != nullptr && kesu_hal_job_queue_wait_for_all_jobs(queue) != HAL_SUCCESS) result = HAL_FAIL;

    // The first job set gets back its step-0 addresses; the second keeps its last step's.
    (void)aim(b.p_x[0], nx, KESU_HAL_OFF_IN, X, 0);
    (void)aim(b.p_hs[0], nhs, KESU_HAL_OFF_IN, H0, 0);
    if (b.p_c) (void)aim(b.p_c[0], nc, KESU_HAL_OFF_IN, C0, 0);
    (void)aim(b.p_h[0], nh, KESU_HAL_OFF_OUT, 0, H);
    sets[0]->next = sets[1];
    sets[1]->next = rest;

    if (result == HAL_SUCCESS && profiling && client->p_cb_info && client->p_cb_info->callback) {
        kesu_config_virt_addr_info_t *n = sets[0]->virt_addrs;
        for (uint32_t k = 0; k < sets[0]->num_jobs && k < 10 && n; k++, n = n->next_virt_addr_info_ptr) {
            hal_event_runtime_coproc_info info{};
            info.layer_index = op->layer_index;
            info.node_idx = (uint16_t)k;
            info.total_nodes = op->num_jobs;
            info.linked_list_id = sets[0]->jobset_id;
            info.num_repeat = (uint16_t)(r.num_seq - 1);
            for (uint32_t c = 0; c < 2; c++) {
                info.total_node_done_cycle[c] = done_cycles[c * 10 + k];
                info.total_dma_rd_wait_cycle[c] = wait_cycles[c * 10 + k];
            }
            (void)client->p_cb_info->callback(HAL_EVENT_RUNTIME_COPROC_INFO, &info, client->p_cb_info->user_ptr);
        }
    }
    return result;
}

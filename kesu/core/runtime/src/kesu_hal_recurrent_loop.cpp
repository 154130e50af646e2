// The multi-step loop of LSTM and GRU ops whose steps run as two alternating
// job sets: each step re-aims the input of its x, h and c sub-operations and
// the output of its h sub-operation, then runs through the job queue with at
// most two steps in flight, or synchronously when the client has no queue.
// A forward layer (`direction` clear) runs its time steps from the first to
// the last, a reverse one from the last to the first. Each step reads the h
// of the step run before it; the first step of a stateful layer reads the
// state slot (the last step's slot forward, slot 0 reverse), which is where
// the initialisation jobs put the initial h and where the last step of the
// previous run wrote its h.
#include "kesu_hal_log.h"
#include "kesu_hal_recurrent.h"
#include "kesu_hal_recurrent_internal.h"
#include "kesu_hw_cfg_intf.h"

using namespace kesu_hal_rec;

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

// The context's four-slot job queue. The slots, their signal and the slot
// operations are the common job queue (kesu_hal_jobs.h); this path adds a
// timing record per slot (added to the caller's record when the slot
// finishes) and waits that end after a timeout instead of blocking for ever on
// a completion that never comes.
#include <cstring>
#include <ctime>

#include "kesu_hal_legacy_internal.h"

namespace hal_legacy {
namespace {

uint32_t g_wait_timeout_ms = 60000;

void pause_us(uint32_t us) {
    timespec ts{0, (long)us * 1000L};
    nanosleep(&ts, nullptr);
}

}  // namespace

uint32_t kesu_hal_legacy_set_wait_timeout_ms(uint32_t ms) {
    const uint32_t old = g_wait_timeout_ms;
    g_wait_timeout_ms = ms;
    return old;
}

HAL_RESULT wait_signal_bits(sarn_signal_t *signal, uint32_t mask, bool all, uint32_t *seen) {
    // Polls the signal, sleeping a little longer each time up to 1 ms.
    uint64_t waited_us = 0;
    uint32_t step = 10;
    for (;;) {
        const uint32_t v = sarn_signal_get(signal);
        if (all ? (v & mask) == mask : (v & mask) != 0) {
            if (seen) *seen = v;
            return HAL_SUCCESS;
        }
        if (waited_us >= (uint64_t)g_wait_timeout_ms * 1000u) {
            kesu_hal_err("wait for job completion timed out after %u ms (mask 0x%x, signal 0x%x)", g_wait_timeout_ms,
                         mask, v);
            if (seen) *seen = v;
            return HAL_FAIL;
        }
        pause_us(step);
        waited_us += step;
        if (step < 1000) step *= 2;
    }
}

uint32_t cl1(uint32_t x) { return kesu_hal_cl1(x); }
uint32_t bitmast_to_idx(uint32_t mask) { return kesu_hal_bitmast_to_idx(mask); }
uint32_t jobQ_idx_to_bitmask(uint32_t idx) { return kesu_hal_jobQ_idx_to_bitmask(idx % 32); }
uint32_t jobQ_get_empty_idx(kesu_jobQ_h queue) { return kesu_hal_jobQ_get_empty_idx(queue->queue); }
bool jobQ_is_full_legacy(kesu_jobQ_h queue) { return kesu_hal_jobQ_is_full(queue->queue) != 0; }
void jobQ_cb_fn(void *slot) { kesu_hal_jobQ_cb_fn(slot); }

HAL_RESULT job_queue_init_legacy(kesu_jobQ_h *out, uint32_t q_len, Kesu_HAL_SimpleMemMgr *smm) {
    KESU_HAL_ENSURE(out != nullptr && q_len != 0 && q_len <= KESU_HAL_JOBQ_LEN, HAL_FAIL,
                    " Failed to allocate memory ");
    kesu_jobQ_t *queue = nullptr;
    KESU_HAL_ENSURE(kesu_hal_job_queue_init(&queue, q_len, smm) == ::HAL_SUCCESS, HAL_FAIL,
                    " Failed to allocate memory ");
    auto *q = kesu_hal_smm_new<kesu_jobQ_legacy_t>(smm);
    if (q == nullptr) {
        sarn_signal_destroy(queue->q_signal);
        kesu_hal_err(" Failed to allocate memory ");
        return HAL_FAIL;
    }
    std::memset(q, 0, sizeof(*q));
    q->queue = queue;
    *out = q;
    return HAL_SUCCESS;
}

HAL_RESULT job_queue_deinit_legacy(kesu_jobQ_h queue) {
    if (queue == nullptr || queue->queue == nullptr) return HAL_SUCCESS;
    // A completion still to come would set a bit on the signal: drain first.
    const HAL_RESULT r = job_queue_wait_for_all_jobs_legacy(queue, nullptr);
    if (queue->queue->q_signal != nullptr) sarn_signal_destroy(queue->queue->q_signal);
    queue->queue->q_signal = nullptr;
    queue->queue->q_pushed_jobs = 0;
    return r;
}

HAL_RESULT jobQ_process_finished_job_legacy(kesu_jobQ_h queue, uint32_t idx, kesu_hal_op_debug_info *profile) {
    if (queue == nullptr || queue->queue == nullptr || idx >= queue->queue->q_len) return HAL_FAIL;
    const HAL_RESULT r = from_core(kesu_hal_jobQ_process_finished_job(queue->queue, idx, nullptr));
    if (profile != nullptr) kesu_hal_accumulate_profiling_data(profile, &queue->prof_info[idx]);
    return r;
}

// Gives up on every slot in `mask` after a failed wait: their completions may
// still come, so their signal bits are cleared again when they are reused.
static void abandon_slots(kesu_jobQ_t *q, uint32_t mask) {
    for (uint32_t i = 0; i < q->q_len; i++) {
        const uint32_t bit = kesu_hal_jobQ_idx_to_bitmask(i);
        if ((mask & bit) == 0 || (q->q_pushed_jobs & bit) == 0) continue;
        kesu_hal_err("job queue slot %u abandoned without its completion", i);
        q->q_pushed_jobs &= ~bit;
        q->q[i].job_idx = 0;
        q->q[i].pushed_job_set = nullptr;
    }
}

HAL_RESULT job_queue_wait_for_job_legacy(kesu_jobQ_h queue, kesu_hal_op_debug_info *profile, uint32_t job_handle) {
    if (queue == nullptr || queue->queue == nullptr) return HAL_FAIL;
    kesu_jobQ_t *q = queue->queue;
    if (job_handle == 0 || (job_handle & q->q_pushed_jobs) == 0) return HAL_FAIL;
    uint32_t seen = 0;
    if (wait_signal_bits(q->q_signal, job_handle, false, &seen) != HAL_SUCCESS) {
        abandon_slots(q, job_handle);
        return HAL_FAIL;
    }
    const HAL_RESULT r = jobQ_process_finished_job_legacy(queue, bitmast_to_idx(seen & job_handle), profile);
    sarn_signal_clear(q->q_signal, job_handle);
    return r;
}

HAL_RESULT job_queue_wait_for_any_legacy(kesu_jobQ_h queue, kesu_hal_op_debug_info *profile) {
    if (queue == nullptr || queue->queue == nullptr) return HAL_FAIL;
    kesu_jobQ_t *q = queue->queue;
    if (q->q_pushed_jobs == 0) return HAL_SUCCESS;
    uint32_t seen = 0;
    if (wait_signal_bits(q->q_signal, q->q_pushed_jobs, false, &seen) != HAL_SUCCESS) {
        abandon_slots(q, q->q_pushed_jobs);
        return HAL_FAIL;
    }
    const uint32_t idx = bitmast_to_idx(seen & q->q_pushed_jobs);
    const HAL_RESULT r = jobQ_process_finished_job_legacy(queue, idx, profile);
    sarn_signal_clear(q->q_signal, jobQ_idx_to_bitmask(idx));
    return r;
}

HAL_RESULT job_queue_wait_for_all_jobs_legacy(kesu_jobQ_h queue, kesu_hal_op_debug_info *profile) {
    if (queue == nullptr || queue->queue == nullptr) return HAL_SUCCESS;
    HAL_RESULT result = HAL_SUCCESS;
    while (queue->queue->q_pushed_jobs != 0) {
        const HAL_RESULT r = job_queue_wait_for_any_legacy(queue, profile);
        if (result == HAL_SUCCESS) result = r;
    }
    return result;
}

HAL_RESULT job_queue_push_job_legacy(kesu_jobQ_h queue, const kesu_job_legacy *job, uint8_t use_async,
                                     uint32_t *job_handle) {
    if (job_handle != nullptr) *job_handle = 0;
    KESU_HAL_ENSURE(job != nullptr && job->job_set != nullptr, HAL_FAIL, "Invalid pointer error");
    if (queue == nullptr || queue->queue == nullptr || !use_async)
        return offload_hw_jobs_legacy(job->kesu_ptr, job->job_set, job->p_profile_info_total, nullptr);
    kesu_jobQ_t *q = queue->queue;
    HAL_RESULT awaited = HAL_SUCCESS;
    if (jobQ_is_full_legacy(queue)) awaited = job_queue_wait_for_any_legacy(queue, job->p_profile_info_total);
    const uint32_t idx = jobQ_get_empty_idx(queue);
    if (idx >= q->q_len) return HAL_FAIL;
    // The slot's own timing record; a completion of an abandoned job that
    // arrives late must not count for this one.
    kesu_hal_op_debug_info *slot_prof = &queue->prof_info[idx];
    slot_prof->node_cnt = 0;
    slot_prof->driver_info = kesu_job_debug_info_t{0, 0};
    sarn_signal_clear(q->q_signal, jobQ_idx_to_bitmask(idx));
    const kesu_job slot_job = {job->job_set, slot_prof, job->kesu_ptr};
    // The common queue takes the same first free slot; a refused hand-off
    // leaves it free again.
    const HAL_RESULT r = from_core(kesu_hal_job_queue_push_job(q, &slot_job, 1, job_handle));
    return r != HAL_SUCCESS ? r : awaited;
}

}  // namespace hal_legacy

// The client's asynchronous job queue: set-up and release, submission into
// free slots, and waiting for finished jobs. Slot i is bit 31 - i of the busy
// mask and of the signal; the driver's completion thread only sets the bit.
#include <cstring>

#include "kesu_hal_jobs.h"
#include "kesu_hal_log.h"

// 63 is the largest gap the step to a 64-byte boundary can skip. The terms mirror what
// kesu_hal_job_queue_init carves, so a block added there has to be counted here too.
uint32_t kesu_hal_job_queue_get_mem(uint32_t len) {
    // The allocator is aligned to 64 first; the signal is 16-aligned there.
    return (uint32_t)(63 + kesu_hal_smm_carved<sarn_signal_t>() + kesu_hal_smm_carved<kesu_jobQ_t>() + (uint64_t)len * kesu_hal_smm_carved<kesu_jobQ_node>());
}


// At most 32 slots, since each one owns a bit of a 32-bit mask. *queue is written only on success;
// a failed call leaves it alone and does not give carved bytes back to smm.
HAL_RESULT kesu_hal_job_queue_init(kesu_jobQ_t **queue, uint32_t len, Kesu_HAL_SimpleMemMgr *smm) {
    KESU_HAL_ENSURE(queue != nullptr && smm != nullptr && len != 0 && len <= 32, HAL_FAIL,
                    "Invalid job queue parameters");
    if (kesu_hal_smm_algn(smm, 64) != HAL_SUCCESS) return HAL_FAIL;
    auto *signal = static_cast<sarn_signal_t *>(kesu_hal_smm_malloc_algn(smm, sizeof(sarn_signal_t), 16));
    auto *q = kesu_hal_smm_new<kesu_jobQ_t>(smm);
    auto *slots = kesu_hal_smm_new<kesu_jobQ_node>(smm, len);
    // One check after all three requests is enough: once a request runs past the region, the
    // allocator fails the later ones as well.
    KESU_HAL_ENSURE(signal != nullptr && q != nullptr && slots != nullptr, HAL_FAIL,
                    "Failed to allocate memory for the job queue");
    std::memset(signal, 0, sizeof(*signal));
    KESU_HAL_ENSURE(sarn_signal_init(signal) == 0, HAL_FAIL, "Failed to create the job queue's signal");
    std::memset(q, 0, sizeof(*q));
    q->q_signal = signal;
    q->q_pushed_jobs = 0;
    q->q_len = (uint8_t)len;
    q->q = slots;
    for (uint32_t i = 0; i < len; i++) {
        std::memset(&slots[i], 0, sizeof(slots[i]));
        // The completion callback receives only the slot; this back pointer leads it to the signal
        // and to the slot's index.
        slots[i].jobQ = q;
        if (kesu_init_callback(&slots[i].driver_cb_data, kesu_hal_jobQ_cb_fn, &slots[i]) != kesu_sts_success) {
            // The caller gets no queue to deinit on this path, so the signal has to be destroyed
            // here.
            sarn_signal_destroy(signal);
            kesu_hal_err("Failed to register the job queue's completion callback");
            return HAL_FAIL;
        }
    }
    *queue = q;
    return HAL_SUCCESS;
}

// Returns HAL_FAIL when a job drained here failed, though the queue is torn down all the same. The
// queue's memory stays with the region it was carved from.
HAL_RESULT kesu_hal_job_queue_deinit(kesu_jobQ_t *queue) {
    if (queue == nullptr) return HAL_SUCCESS;
    HAL_RESULT result = HAL_SUCCESS;
    // Jobs still in flight will signal on completion: wait for them before the
    // signal goes away.
    if (queue->q_signal != nullptr) {
        result = kesu_hal_job_queue_wait_for_all_jobs(queue);
        sarn_signal_destroy(queue->q_signal);
    }
    queue->q_signal = nullptr;
    queue->q_pushed_jobs = 0;
    return result;
}

void kesu_hal_jobQ_cb_fn(void *slot) {
    auto *node = static_cast<kesu_jobQ_node *>(slot);
    if (node == nullptr || node->jobQ == nullptr) return;
    // The index is the slot's distance from q[0]: slot 3 sets bit 28, 0x10000000. q_pushed_jobs is
    // left to the client side, which changes it without a lock.
    sarn_signal_set(node->jobQ->q_signal, kesu_hal_jobQ_idx_to_bitmask((uint32_t)(node - node->jobQ->q)));
}

// Counts the ones from the top bit down: 0xE0000000 gives 3, a full mask gives 32.
uint32_t kesu_hal_cl1(uint32_t value) {
    uint32_t n = 0;
    while (n < 32 && (value & (0x80000000u >> n)) != 0) n++;
    return n;
}

// Counts the zeros above the highest set bit, which is the slot index: 0x10000000 gives 3. An
// empty mask gives 32, which kesu_hal_jobQ_process_finished_job rejects as out of range.
uint32_t kesu_hal_bitmast_to_idx(uint32_t mask) {
    uint32_t n = 0;
    while (n < 32 && (mask & (0x80000000u >> n)) == 0) n++;
    return n;
}

// The lowest free slot is the number of leading busy bits: with slots 0 and 2 busy (0xA0000000) it
// is 1.
uint32_t kesu_hal_jobQ_get_empty_idx(const kesu_jobQ_t *queue) { return kesu_hal_cl1(queue->q_pushed_jobs); }

uint8_t kesu_hal_jobQ_is_full(const kesu_jobQ_t *queue) {
    // Bits past q_len are never set, so a full queue of 4 (0xF0000000) yields index 4, equal to
    // its length.
    return kesu_hal_jobQ_get_empty_idx(queue) >= queue->q_len ? 1 : 0;
}

HAL_RESULT kesu_hal_jobQ_process_finished_job(kesu_jobQ_t *queue, uint32_t idx, kesu_hal_job_set_t **job_set) {
    if (queue == nullptr || idx >= queue->q_len) return HAL_FAIL;
    kesu_jobQ_node *slot = &queue->q[idx];
    // The signal showed the completion, so the driver's result is written.
    const uint32_t status = slot->driver_cb_data.exec_result;
    // The stored result keeps the low 16 bits; the check below tests the full status.
    slot->result = (uint16_t)status;
    // The slot is freed before the status is judged, so a failed job does not keep it busy, and
    // its job set is still handed back.
    queue->q_pushed_jobs &= ~kesu_hal_jobQ_idx_to_bitmask(idx);
    if (job_set != nullptr) *job_set = slot->pushed_job_set;
    slot->job_idx = 0;
    slot->pushed_job_set = nullptr;
    KESU_HAL_ENSURE(status == 0, HAL_FAIL, "job in queue slot %u completed with error : %u\n", idx, status);
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_job_queue_wait_for_job(kesu_jobQ_t *queue, uint32_t handle, kesu_hal_job_set_t **job_set) {
    // A handle is the one-bit mask from kesu_hal_job_queue_push_job; it stops being accepted once
    // its job has been collected.
    if (queue == nullptr || handle == 0 || (handle & queue->q_pushed_jobs) == 0) return HAL_FAIL;
    const uint32_t value = sarn_signal_wait(queue->q_signal, handle, 0);
    const uint32_t idx = kesu_hal_bitmast_to_idx(value & handle);
    const HAL_RESULT r = kesu_hal_jobQ_process_finished_job(queue, idx, job_set);
    // A completion bit left set would make the next job in this slot look finished at once.
    sarn_signal_clear(queue->q_signal, handle);
    return r;
}

HAL_RESULT kesu_hal_job_queue_wait_for_any(kesu_jobQ_t *queue) {
    if (queue == nullptr || queue->q_pushed_jobs == 0) return HAL_FAIL;
    const uint32_t value = sarn_signal_wait(queue->q_signal, queue->q_pushed_jobs, 0) & queue->q_pushed_jobs;
    // Of several finished jobs the lowest slot is taken. Only its bit is cleared below, so the
    // others are still signalled for the next call.
    const uint32_t idx = kesu_hal_bitmast_to_idx(value);
    const HAL_RESULT r = kesu_hal_jobQ_process_finished_job(queue, idx, nullptr);
    sarn_signal_clear(queue->q_signal, kesu_hal_jobQ_idx_to_bitmask(idx));
    return r;
}

HAL_RESULT kesu_hal_job_queue_wait_for_all_jobs(kesu_jobQ_t *queue) {
    if (queue == nullptr) return HAL_SUCCESS;
    HAL_RESULT result = HAL_SUCCESS;
    while (queue->q_pushed_jobs != 0)
        if (kesu_hal_job_queue_wait_for_any(queue) != HAL_SUCCESS) result = HAL_FAIL;
    return result;
}

// Without a queue or with use_async 0 the job runs synchronously and *handle stays 0. Otherwise
// *handle names the slot to wait on.
HAL_RESULT kesu_hal_job_queue_push_job(kesu_jobQ_t *queue, const kesu_job *job, uint8_t use_async,
                                       uint32_t *handle) {
    if (handle != nullptr) *handle = 0;
    KESU_HAL_ENSURE(job != nullptr && job->job_set != nullptr, HAL_FAIL, "Invalid pointer error");
    if (queue == nullptr || !use_async)
        return offload_hw_jobs(job->kesu_drv_ptr, job->job_set, job->p_profile_info_total, nullptr);
    HAL_RESULT awaited = HAL_SUCCESS;
    // A full queue blocks until one older job ends. That job's failure becomes the return value
    // even though the new job is queued, so HAL_FAIL with a nonzero handle speaks of the older
    // job.
    if (kesu_hal_jobQ_is_full(queue)) awaited = kesu_hal_job_queue_wait_for_any(queue);
    const uint32_t idx = kesu_hal_jobQ_get_empty_idx(queue);
    if (idx >= queue->q_len) return HAL_FAIL;
    kesu_jobQ_node *slot = &queue->q[idx];
    const uint32_t bit = kesu_hal_jobQ_idx_to_bitmask(idx);
    slot->job_idx = (uint8_t)idx;
    slot->pushed_job_set = job->job_set;
    // Reset before the hand-over, because the driver may write the new result at any time after
    // it.
    slot->driver_cb_data.exec_result = 0;
    queue->q_pushed_jobs |= bit;
    if (offload_hw_jobs(job->kesu_drv_ptr, job->job_set, job->p_profile_info_total, &slot->driver_cb_data) !=
        HAL_SUCCESS) {
        // Not queued: no completion will come for this slot.
        queue->q_pushed_jobs &= ~bit;
        slot->pushed_job_set = nullptr;
        slot->job_idx = 0;
        return HAL_FAIL;
    }
    if (handle != nullptr) *handle = bit;
    return awaited;
}

// Set-up and release of the client's asynchronous job queue.
#include <cstring>

#include "kesu_hal_client.h"
#include "kesu_hal_log.h"

// Publishes the queue through *queue only once every slot is registered, so a failed call leaves
// the caller's pointer untouched. Memory already taken from smm is not given back here.
HAL_RESULT kesu_hal_job_queue_init(kesu_jobQ_t **queue, uint32_t len, Kesu_HAL_SimpleMemMgr *smm) {
    if (queue == nullptr || smm == nullptr || len == 0 || len > 32) {
        kesu_hal_err("Invalid job queue parameters");
        return HAL_FAIL;
    }
    if (kesu_hal_smm_algn(smm, 64) != HAL_SUCCESS) return HAL_FAIL;
    auto *signal = static_cast<sarn_signal_t *>(kesu_hal_smm_malloc_algn(smm, sizeof(sarn_signal_t), 16));
    auto *q = kesu_hal_smm_new<kesu_jobQ_t>(smm);
    auto *slots = kesu_hal_smm_new<kesu_jobQ_node>(smm, len);
    if (signal == nullptr || q == nullptr || slots == nullptr) {
        kesu_hal_err("Failed to allocate memory for the job queue");
        return HAL_FAIL;
    }
    std::memset(signal, 0, sizeof(*signal));
    if (sarn_signal_init(signal) != 0) {
        kesu_hal_err("Failed to create the job queue's signal");
        return HAL_FAIL;
    }
    std::memset(q, 0, sizeof(*q));
    q->q_signal = signal;
    q->q_pushed_jobs = 0;
    // The narrowing loses nothing, as len was limited to 1..32 above.
    q->q_len = (uint8_t)len;
    q->q = slots;
    for (uint32_t i = 0; i < len; i++) {
        std::memset(&slots[i], 0, sizeof(slots[i]));
        // The driver hands back only the slot's address, so this back pointer is how the
        // completion callback reaches the signal and the array base.
        slots[i].jobQ = q;
        if (kesu_init_callback(&slots[i].driver_cb_data, kesu_hal_jobQ_cb_fn, &slots[i]) != kesu_sts_success) {
            sarn_signal_destroy(signal);
            kesu_hal_err("Failed to register the job queue's completion callback");
            return HAL_FAIL;
        }
    }
    *queue = q;
    return HAL_SUCCESS;
}

// Clearing q_signal makes a repeated call harmless while the queue's memory still exists; that
// memory is not released here.
HAL_RESULT kesu_hal_job_queue_deinit(kesu_jobQ_t *queue) {
    if (queue == nullptr) return HAL_SUCCESS;
    if (queue->q_signal != nullptr) sarn_signal_destroy(queue->q_signal);
    queue->q_signal = nullptr;
    queue->q_pushed_jobs = 0;
    return HAL_SUCCESS;
}

void kesu_hal_jobQ_cb_fn(void *slot) {
    auto *node = static_cast<kesu_jobQ_node *>(slot);
    if (node == nullptr || node->jobQ == nullptr) return;
    // Pointer subtraction recovers the slot's index: a callback for &q[3] yields 3, which selects
    // the signal bits to set.
    sarn_signal_set(node->jobQ->q_signal, kesu_hal_jobQ_idx_to_bitmask((uint32_t)(node - node->jobQ->q)));
}

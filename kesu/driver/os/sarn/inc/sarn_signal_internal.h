// Heap state behind a sarn_signal_t. Exposed for diagnostics and white-box
// tests only; users go through the functions of sarn_signal.h.
#pragma once

#include <pthread.h>

#include <cstdint>

struct sarn_signal_internal {
    uint32_t mask;                       // the 32 signal bits
    pthread_mutex_t mt;
    pthread_cond_t condi_can_read_signal;  // a set or clear happened
    pthread_cond_t condi_can_set_signal;   // every waiter has looked at the value
    uint32_t wait_thread_count;            // threads inside sarn_signal_wait
    uint32_t wait_thread_signaled_count;   // of those, the ones that have looked
                                           // at the value of the current generation
    uint64_t generation;                   // bumped by every set and clear
    uint64_t wait_passes;                  // looks at the value taken by waiters,
                                           // every wake-up included (diagnostics)
};

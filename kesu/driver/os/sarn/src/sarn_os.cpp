// Mutexes, threads, time, island and process services of the emulated OS.
#include "sarn_os.h"

#include <time.h>

// Mutex and thread calls go straight to pthreads and hand back its error numbers, while the busy
// wait spins on the monotonic clock. The tick, thread, island and process queries are constant
// stubs that return 0 and leave their arguments untouched.
int sarn_mutex_init(sarn_mutex_t *mutex) { return pthread_mutex_init(mutex, nullptr); }
int sarn_mutex_destroy(sarn_mutex_t *mutex) { return pthread_mutex_destroy(mutex); }
int sarn_mutex_lock(sarn_mutex_t *mutex) { return pthread_mutex_lock(mutex); }
int sarn_mutex_unlock(sarn_mutex_t *mutex) { return pthread_mutex_unlock(mutex); }
int sarn_mutex_try_lock(sarn_mutex_t *mutex) { return pthread_mutex_trylock(mutex); }

int sarn_thread_create(sarn_thread_t *tid, const sarn_thread_attr_t *attr,
                       sarn_thread_func_t func, void *arg)
{
    // Stacks below the minimum (the driver's own 2 KB worker stack, for one)
    // are too small for code running on a host: such threads get the
    // system's default stack instead.
    if (attr == nullptr || attr->stack_size < SARN_THREAD_MIN_STACK_SIZE) {
        return pthread_create(tid, nullptr, func, arg);
    }
    pthread_attr_t pattr;
    int rc = pthread_attr_init(&pattr);
    if (rc != 0) return rc;
    if (attr->stack_addr != nullptr) {
        // The caller owns this stack memory and must keep it valid until the thread has ended.
        rc = pthread_attr_setstack(&pattr, attr->stack_addr, attr->stack_size);
    } else {
        rc = pthread_attr_setstacksize(&pattr, attr->stack_size);
    }
    // A rejected stack setting skips creation, and its error number is returned after the
    // attributes are destroyed.
    if (rc == 0) rc = pthread_create(tid, &pattr, func, arg);
    pthread_attr_destroy(&pattr);
    return rc;
}

int sarn_thread_join(sarn_thread_t tid, int *status)
{
    int rc = pthread_join(tid, nullptr);
    // The thread's own return value is dropped, and the status is 0 even when the join failed, so
    // only the result tells.
    if (status != nullptr) *status = 0;
    return rc;
}

int sarn_thread_get_id(void) { return 0; }
int sarn_thread_get_priority(sarn_thread_t) { return 0; }

void sarn_busywait(uint32_t microseconds)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000000 - 800000 = 200000
        // us.
        const int64_t elapsed_us = static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1000000 +
                                   static_cast<int64_t>(now.tv_nsec - start.tv_nsec) / 1000;
        if (elapsed_us >= static_cast<int64_t>(microseconds)) return;
    }
}

uint64_t sarn_sysclock_get_hw_ticks(void) { return 0; }

int sarn_island_get_status(void) { return 0; }
int sarn_process_get_pid(int *) { return 0; }
int sarn_process_get_id(void) { return 0; }
int sarn_process_attr_get(int, sarn_process_attr_t *) { return 0; }

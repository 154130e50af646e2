// Emulated real-time OS services: mutexes, threads, busy-wait and tick
// counter, island and process queries.
#pragma once

#include <pthread.h>

#include <cstdint>

// ---- Mutexes (plain POSIX mutexes, default attributes, not recursive) ----

typedef pthread_mutex_t sarn_mutex_t;

int sarn_mutex_init(sarn_mutex_t *mutex);
int sarn_mutex_destroy(sarn_mutex_t *mutex);
int sarn_mutex_lock(sarn_mutex_t *mutex);
int sarn_mutex_unlock(sarn_mutex_t *mutex);
// Takes the mutex without blocking: 0 when taken, EBUSY when it is held.
int sarn_mutex_try_lock(sarn_mutex_t *mutex);

// ---- Threads ----

typedef pthread_t sarn_thread_t;
typedef void *(*sarn_thread_func_t)(void *arg);

// Only stack_size and stack_addr take effect; the other fields are kept for
// the callers that fill them.
typedef struct sarn_thread_attr_t {
    char name[16];
    uint8_t tcb_partition;
    uint8_t stid;
    uint16_t priority;
    uint8_t asid;
    uint8_t bus_priority;
    uint16_t timetest_id;
    uint32_t stack_size;
    void *stack_addr;
    uint16_t detach_state;
} sarn_thread_attr_t;

// The stack a thread must at least be given before the caller's stack is used;
// smaller stacks are ignored and the thread gets the system's default stack.
enum { SARN_THREAD_MIN_STACK_SIZE = 16384 };

// Starts `func(arg)` on a new thread and writes its id to `tid`. The caller's
// stack (stack_addr, stack_size) is used only when stack_size is at least
// SARN_THREAD_MIN_STACK_SIZE; a null stack_addr with such a size asks for a
// system stack of that size. `attr` may be null. Returns the POSIX result.
int sarn_thread_create(sarn_thread_t *tid, const sarn_thread_attr_t *attr,
                       sarn_thread_func_t func, void *arg);

// Waits for the thread to end. Returns the POSIX result; `status` (may be
// null) receives 0, no exit status is reported.
int sarn_thread_join(sarn_thread_t tid, int *status);

// Always 0 in this emulation.
int sarn_thread_get_id(void);
int sarn_thread_get_priority(sarn_thread_t tid);

// ---- Time ----

// Spins on the monotonic clock until `microseconds` have passed.
void sarn_busywait(uint32_t microseconds);

// The hardware tick counter; it never advances here (always 0).
uint64_t sarn_sysclock_get_hw_ticks(void);

// ---- Island and process services ----

// Never in island mode: 0.
int sarn_island_get_status(void);

typedef struct sarn_process_attr_t {
    char name[32];
} sarn_process_attr_t;

// These answer 0 and write nothing.
int sarn_process_get_pid(int *pid);
int sarn_process_get_id(void);
int sarn_process_attr_get(int pid, sarn_process_attr_t *attr);

// Emulated 32-bit signals on a POSIX mutex and two condition variables.
//
// A set or clear first waits until every thread inside sarn_signal_wait has
// looked at the value left by the previous change; only then does it change
// the value and wake the waiters again. Each set or clear starts a new
// generation, and a waiter counts itself as having looked only once per
// generation, so a spurious wake-up of a waiter is not counted twice (which
// would otherwise leave the counts unequal and block every later set or clear).
//
// The driver's worker, the simulated cores and a synchronous caller hand every
// job to one another through these waits, so a wait goes through the phases of
// a host hand-off (kesu_host_watch.h): while it watches, the waiter lets go of
// the mutex and watches the generation; while it polls it sleeps in short
// slices, looking at the value between them (a look that finds the same
// generation is not counted again); then it sleeps until it is woken. A wait
// that lasts longer (an idle driver) costs nothing more than a blocked one.
//
// A waiting thread may be cancelled (its sleeps are cancellation points): it
// then leaves the counts as a returning waiter would and lets go of the mutex,
// so that the next set or clear neither waits for it nor finds the mutex held.
#include "sarn_signal.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kesu_host_watch.h"
#include "sarn_signal_internal.h"

namespace {

timespec monotonic_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

timespec add_ns(timespec ts, long ns)
{
    ts.tv_sec += ns / 1000000000L;
    ts.tv_nsec += ns % 1000000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

sarn_signal_internal *state_of(sarn_signal_t *signal, const char *op)
{
    if (signal == nullptr || signal->internal == nullptr) {
        printf("ERROR: %s on an uninitialised signal\n", op);
        fflush(stdout);
        return nullptr;
    }
    return signal->internal;
}

// A setter or clearer cancelled while it waits for the waiters: its wait gave
// the mutex back to it.
void unlock_mutex(void *mt) { pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mt)); }

// Called with mt held: a setter or clearer may change the value only once
// every waiter has seen the current one.
void wait_until_all_waiters_looked(sarn_signal_internal *s)
{
    while (s->wait_thread_count != s->wait_thread_signaled_count) {
        pthread_cond_wait(&s->condi_can_set_signal, &s->mt);
    }
}

// The generation is changed under mt, and read under mt, or without it by a
// watching waiter: those reads and the change are atomic.
uint64_t watched_generation(sarn_signal_internal *s)
{
    return std::atomic_ref<uint64_t>(s->generation).load(std::memory_order_acquire);
}

// Called with mt held after the value changed.
void start_new_generation(sarn_signal_internal *s)
{
    std::atomic_ref<uint64_t>(s->generation).store(s->generation + 1, std::memory_order_release);
    s->wait_thread_signaled_count = 0;
    pthread_cond_broadcast(&s->condi_can_read_signal);
}

// A thread inside sarn_signal_wait: whether (and at which generation) it last
// counted itself as having looked.
struct waiter {
    sarn_signal_internal *s;
    bool counted;
    uint64_t seen_generation;
};

// Called with mt held when a waiter leaves: it no longer counts as waiting,
// nor (when it had counted itself for the current generation) as having
// looked. A setter waits only for the waiters that have not looked.
void leave_wait(sarn_signal_internal *s, bool counted_current)
{
    s->wait_thread_count--;
    if (counted_current) {
        s->wait_thread_signaled_count--;
    } else if (s->wait_thread_signaled_count == s->wait_thread_count) {
        pthread_cond_broadcast(&s->condi_can_set_signal);
    }
}

// Cancellation of a waiting thread: its sleep gave the mutex back to it.
void cancelled_wait(void *arg)
{
    auto *w = static_cast<waiter *>(arg);
    leave_wait(w->s, w->counted && w->seen_generation == w->s->generation);
    pthread_mutex_unlock(&w->s->mt);
}

}  // namespace

int sarn_signal_init(sarn_signal_t *signal)
{
    if (signal == nullptr) {
        printf("ERROR: sarn_signal_init on a null signal\n");
        fflush(stdout);
        return -1;
    }
    auto *s = static_cast<sarn_signal_internal *>(calloc(1, sizeof(sarn_signal_internal)));
    if (s == nullptr) {
        printf("ERROR: failed to allocate memory for a signal\n");
        fflush(stdout);
        signal->internal = nullptr;
        return -1;
    }
    // Waiters sleep in slices against the monotonic clock (see above).
    pthread_condattr_t attr;
    const bool mt_ok = pthread_mutex_init(&s->mt, nullptr) == 0;
    bool read_ok = false, set_ok = false;
    if (mt_ok && pthread_condattr_init(&attr) == 0) {
        read_ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
                  pthread_cond_init(&s->condi_can_read_signal, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (read_ok) set_ok = pthread_cond_init(&s->condi_can_set_signal, nullptr) == 0;
    if (!set_ok) {
        if (read_ok) pthread_cond_destroy(&s->condi_can_read_signal);
        if (mt_ok) pthread_mutex_destroy(&s->mt);
        free(s);
        printf("ERROR: failed to initialise the mutex or condition variables of a signal\n");
        fflush(stdout);
        signal->internal = nullptr;
        return -1;
    }
    signal->internal = s;  // fills the first two 32-bit words
    return 0;
}

void sarn_signal_destroy(sarn_signal_t *signal)
{
    if (signal == nullptr || signal->internal == nullptr) return;
    sarn_signal_internal *s = signal->internal;
    pthread_cond_destroy(&s->condi_can_set_signal);
    pthread_cond_destroy(&s->condi_can_read_signal);
    pthread_mutex_destroy(&s->mt);
    free(s);
    signal->internal = nullptr;
}

uint32_t sarn_signal_wait(sarn_signal_t *signal, uint32_t mask, uint32_t attribute)
{
    sarn_signal_internal *s = state_of(signal, "sarn_signal_wait");
    if (s == nullptr) return 0;
    const bool wait_all = attribute != SARN_SIGNAL_ATTR_WAIT_ANY;

    pthread_mutex_lock(&s->mt);
    if (!wait_all && mask == 0) {
        // No bit could ever satisfy the wait.
        uint32_t value = s->mask;
        pthread_mutex_unlock(&s->mt);
        printf("ERROR: sarn_signal_wait for any bit of an empty mask\n");
        fflush(stdout);
        return value;
    }
    s->wait_thread_count++;
    waiter w = {s, false, 0};
    const kesu_host_wait_t wait = kesu_host_wait_start();
    uint32_t value;
    pthread_cleanup_push(cancelled_wait, &w);
    for (;;) {
        if (!w.counted || w.seen_generation != s->generation) {
            w.counted = true;
            w.seen_generation = s->generation;
            s->wait_thread_signaled_count++;
            if (s->wait_thread_signaled_count == s->wait_thread_count) {
                pthread_cond_broadcast(&s->condi_can_set_signal);
            }
        }
        s->wait_passes++;
        value = s->mask;
        const uint32_t hit = value & mask;
        if (wait_all ? hit == mask : hit != 0) break;
        kesu_host_wait_step(
            wait,
            [s](std::chrono::steady_clock::time_point until) {
                // This waiter has looked at the current generation: setters
                // may go on while it watches without the mutex.
                const uint64_t seen = s->generation;
                pthread_mutex_unlock(&s->mt);
                kesu_host_watch_until([s, seen] { return watched_generation(s) != seen; }, until);
                pthread_mutex_lock(&s->mt);
            },
            [s](std::chrono::microseconds slice) {
                const timespec slice_end = add_ns(monotonic_now(), (long)slice.count() * 1000);
                pthread_cond_timedwait(&s->condi_can_read_signal, &s->mt, &slice_end);
            },
            [s] { pthread_cond_wait(&s->condi_can_read_signal, &s->mt); });
    }
    // This waiter has looked at the current generation, so it leaves both counts.
    leave_wait(s, true);
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&s->mt);
    return value;
}

int sarn_signal_set(sarn_signal_t *signal, uint32_t mask)
{
    sarn_signal_internal *s = state_of(signal, "sarn_signal_set");
    if (s == nullptr) return -1;
    pthread_mutex_lock(&s->mt);
    pthread_cleanup_push(unlock_mutex, &s->mt);
    wait_until_all_waiters_looked(s);
    pthread_cleanup_pop(0);
    s->mask |= mask;
    start_new_generation(s);
    pthread_mutex_unlock(&s->mt);
    return 0;
}

int sarn_signal_clear(sarn_signal_t *signal, uint32_t mask)
{
    sarn_signal_internal *s = state_of(signal, "sarn_signal_clear");
    if (s == nullptr) return -1;
    pthread_mutex_lock(&s->mt);
    pthread_cleanup_push(unlock_mutex, &s->mt);
    wait_until_all_waiters_looked(s);
    pthread_cleanup_pop(0);
    s->mask &= ~mask;
    start_new_generation(s);
    pthread_mutex_unlock(&s->mt);
    return 0;
}

uint32_t sarn_signal_get(sarn_signal_t *signal)
{
    sarn_signal_internal *s = state_of(signal, "sarn_signal_get");
    if (s == nullptr) return 0;
    pthread_mutex_lock(&s->mt);
    uint32_t value = s->mask;
    pthread_mutex_unlock(&s->mt);
    return value;
}

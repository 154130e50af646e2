// Small helpers shared by the framework's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <pthread.h>
#include <time.h>

#include "sarn_signal.h"
#include "sarn_signal_internal.h"

// Runs `fn` on its own thread and reports whether it finished within
// `timeout`. A thread that does not finish is left detached (the test has
// failed by then; the process ends with it).
inline bool finishes_within(std::function<void()> fn, std::chrono::milliseconds timeout)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread t([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    if (f.wait_for(timeout) == std::future_status::ready) {
        t.join();
        return true;
    }
    t.detach();
    return false;
}

// Number of threads inside sarn_signal_wait on `s`.
inline uint32_t waiters_of(sarn_signal_t *s)
{
    pthread_mutex_lock(&s->internal->mt);
    uint32_t n = s->internal->wait_thread_count;
    pthread_mutex_unlock(&s->internal->mt);
    return n;
}

// Blocks until `pred` holds on the signal's state, read under its mutex; false
// when it does not within `timeout` (the test has failed by then). Waiters
// broadcast condi_can_set_signal once all of them have looked at the value;
// the short slices of the timed wait only re-check what changed without one.
template <typename Pred>
bool await_signal_state(sarn_signal_t *s, Pred pred, std::chrono::seconds timeout = std::chrono::seconds(20))
{
    sarn_signal_internal *in = s->internal;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pthread_mutex_lock(&in->mt);
    bool ok = pred(*in);
    while (!ok && std::chrono::steady_clock::now() < deadline) {
        timespec slice{};
        clock_gettime(CLOCK_REALTIME, &slice);
        slice.tv_nsec += 1000000;
        if (slice.tv_nsec >= 1000000000) {
            slice.tv_sec++;
            slice.tv_nsec -= 1000000000;
        }
        pthread_cond_timedwait(&in->condi_can_set_signal, &in->mt, &slice);
        ok = pred(*in);
    }
    pthread_mutex_unlock(&in->mt);
    return ok;
}

// Blocks until `n` threads are inside sarn_signal_wait on `s`.
inline void await_waiters(sarn_signal_t *s, uint32_t n)
{
    ASSERT_TRUE(await_signal_state(s, [n](const sarn_signal_internal &in) { return in.wait_thread_count >= n; }))
        << n << " waiters never arrived";
}

// Blocks until exactly `n` threads are inside sarn_signal_wait on `s` and each
// has looked at the value left by the last set or clear: they have all seen it
// and, not satisfied by it, are blocked in the wait again. A waiter the value
// satisfied would have left the wait, so the test can check deterministically
// that a change woke nobody.
inline void await_waiters_looked(sarn_signal_t *s, uint32_t n)
{
    ASSERT_TRUE(await_signal_state(s, [n](const sarn_signal_internal &in) {
        return in.wait_thread_count == n && in.wait_thread_signaled_count == n;
    })) << "the " << n << " waiters never all looked at the value";
}

// Number of looks at the value taken by the waiters of `s` so far.
inline uint64_t wait_passes_of(sarn_signal_t *s)
{
    pthread_mutex_lock(&s->internal->mt);
    const uint64_t n = s->internal->wait_passes;
    pthread_mutex_unlock(&s->internal->mt);
    return n;
}

// A signal made and released by the test.
struct ScopedSignal {
    sarn_signal_t sig{};
    ScopedSignal() { EXPECT_EQ(0, sarn_signal_init(&sig)); }
    ~ScopedSignal() { sarn_signal_destroy(&sig); }
    sarn_signal_t *get() { return &sig; }
};

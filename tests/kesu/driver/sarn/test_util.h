// Small helpers shared by the framework's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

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

// Blocks until `n` threads are inside sarn_signal_wait on `s`.
inline void await_waiters(sarn_signal_t *s, uint32_t n)
{
    while (waiters_of(s) < n) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// A signal made and released by the test.
struct ScopedSignal {
    sarn_signal_t sig{};
    ScopedSignal() { EXPECT_EQ(0, sarn_signal_init(&sig)); }
    ~ScopedSignal() { sarn_signal_destroy(&sig); }
    sarn_signal_t *get() { return &sig; }
};

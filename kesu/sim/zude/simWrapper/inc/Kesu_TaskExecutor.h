// The worker of a simulated core.
//
// task_executor runs one detached thread per core. It waits for the front of
// the timed-task queue as a host hand-off (kesu_host_watch.h), counted from
// the end of its last task: it may watch the queue without sleeping first
// (jobs follow one another closely, and a sleeping thread is woken tens of
// microseconds late), then sleeps at most 100 microseconds at a time, so that
// it notices a stop request. It runs that task under the core mutex and then,
// still under the mutex, delivers every queued interrupt callback. A task
// stays at the front of its queue after it ran; the scheduler's task removes
// itself as its first step.
// Lock order: the core mutex (recursive) before either queue mutex.
//
// A task queued by a register write (the job dispatch) is queued while the
// writer holds the core mutex. Waking the worker right then would only have it
// block on that mutex and be woken a second time when the writer lets go, so
// the writer's entry point opens a wake_after_unlock scope around its locked
// section: tasks queued inside it wake the worker once the mutex is released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>

#include "Kesu_WrapperAPI.h"
#include "kesu_host_watch.h"

typedef void (*kesu_interrupt_fn_ptr_t)(int32_t irq);

typedef enum task_executor_sts {
    INITIALIZED = 0,
    RUNNING = 1,
    TERMINATING = 2,
    TERMINATED = 3,
} task_executor_sts_t;

// Sleeps `interval` units of `unit`; nothing for 0 or an unknown unit. A sleep
// interrupted by a signal goes on with the remaining time.
void kesu_task_sleep(uint32_t interval, interval_t unit);

// The time kesu_task_sleep sleeps.
timespec kesu_task_delay(uint32_t interval, interval_t unit);

// One queued call: the function, its argument and a delay before the call.
template <typename F, typename P> class task_handler {
public:
    task_handler(F func, P param, uint32_t interval, interval_t i_typ)
        : m_func_ptr(func), m_func_param(param), m_interval(interval), m_i_typ(i_typ) {}

    void task_sleep_for() const { kesu_task_sleep(m_interval, m_i_typ); }
    void run_task() const {
        task_sleep_for();
        m_func_ptr(m_func_param);
    }

    F m_func_ptr;
    P m_func_param;
    uint32_t m_interval;
    interval_t m_i_typ;
};

typedef task_handler<callback_t, void *> kesu_timed_task_t;
typedef task_handler<kesu_interrupt_fn_ptr_t, int32_t> kesu_interrupt_task_t;

template <typename T> class thread_safe_queue {
public:
    void push(const T &item) {
        push_quiet(item);
        notify();
    }
    // Appends without waking a waiter: the caller calls notify() later.
    void push_quiet(const T &item) {
        std::lock_guard<std::mutex> lock(m_mt);
        m_queue.push_back(item);
        m_count.store(m_queue.size(), std::memory_order_release);
    }
    // Wakes one waiter (the element it waits for was pushed before).
    void notify() { m_condi.notify_one(); }
    // Removes the front; false when the queue was empty.
    bool pop() {
        std::lock_guard<std::mutex> lock(m_mt);
        if (m_queue.empty()) {
            return false;
        }
        m_queue.pop_front();
        m_count.store(m_queue.size(), std::memory_order_release);
        return true;
    }
    // Copies the front into `out`; false when the queue is empty.
    bool front(T *out) {
        std::lock_guard<std::mutex> lock(m_mt);
        if (m_queue.empty()) {
            return false;
        }
        *out = m_queue.front();
        return true;
    }
    bool empty() {
        std::lock_guard<std::mutex> lock(m_mt);
        return m_queue.empty();
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(m_mt);
        return m_queue.size();
    }
    // Waits until the queue is not empty or `timeout` has passed (steady clock);
    // copies the front, which stays queued. False on timeout.
    template <typename Rep, typename Period>
    bool wait_and_front(T *out, std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> lock(m_mt);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        if (!m_condi.wait_until(lock, deadline, [this] { return !m_queue.empty(); })) {
            return false;
        }
        *out = m_queue.front();
        return true;
    }

    // Watches the queue without sleeping, yielding the processor between
    // looks, until it is not empty or the steady clock passes `until`; then
    // copies the front as front() does. False when it stayed empty.
    bool watch_and_front(T *out, std::chrono::steady_clock::time_point until) {
        return kesu_host_watch_until([this] { return m_count.load(std::memory_order_acquire) != 0; }, until) &&
               front(out);
    }

private:
    std::mutex m_mt;
    std::condition_variable m_condi;
    std::deque<T> m_queue;
    std::atomic<size_t> m_count{0};  // m_queue.size(), for watch_and_front
};

class task_executor {
public:
    task_executor() = default;
    task_executor(const task_executor &) = delete;
    task_executor &operator=(const task_executor &) = delete;

    // Starts the worker thread (once, from INITIALIZED): 0, or the error of a
    // thread that could not start (the executor is then TERMINATED).
    int start();
    // Asks the worker to end and waits, polling every 10 microseconds, until it
    // has left its loop. Queued tasks and callbacks are not run.
    void stop();
    // The thread body.
    void execute();

    // Queues a task and wakes the worker, or, inside a wake_after_unlock scope
    // of this executor on the calling thread, leaves the wake to the scope's end.
    void add_task(const kesu_timed_task_t &task);
    void add_interrupt(const kesu_interrupt_task_t &irq) { m_callback_queue.push(irq); }
    void remove_task() { m_task_queue.pop(); }
    std::recursive_mutex &get_mutex() { return m_mt; }
    task_executor_sts_t status() const { return m_status.load(); }
    size_t queued_tasks() { return m_task_queue.size(); }

    // Opened before the core mutex is taken and closed after it is released:
    // a task queued inside wakes the worker only when the scope closes.
    class wake_after_unlock {
    public:
        explicit wake_after_unlock(task_executor &ex);
        ~wake_after_unlock();
        wake_after_unlock(const wake_after_unlock &) = delete;
        wake_after_unlock &operator=(const wake_after_unlock &) = delete;

    private:
        task_executor &m_ex;
        task_executor *m_outer;
        bool m_outer_pending;
    };

private:
    std::atomic<task_executor_sts_t> m_status{INITIALIZED};
    std::recursive_mutex m_mt;
    thread_safe_queue<kesu_timed_task_t> m_task_queue;
    thread_safe_queue<kesu_interrupt_task_t> m_callback_queue;
};

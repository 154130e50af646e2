#include "Kesu_TaskExecutor.h"

#include <cerrno>
#include <thread>

#include "kesu_host_watch.h"

timespec kesu_task_delay(uint32_t interval, interval_t unit) {
    timespec ts{0, 0};
    const uint64_t v = interval;
    switch (unit) {
    case MILLISEC:
        ts.tv_sec = static_cast<time_t>(v / 1000);
        ts.tv_nsec = static_cast<long>((v % 1000) * 1000000);
        break;
    case MICROSEC:
        ts.tv_sec = static_cast<time_t>(v / 1000000);
        ts.tv_nsec = static_cast<long>((v % 1000000) * 1000);
        break;
    case NANOSEC:
        ts.tv_sec = static_cast<time_t>(v / 1000000000);
        ts.tv_nsec = static_cast<long>(v % 1000000000);
        break;
    case PICOSEC: {
        const uint64_t sec = v / 1000000000000ull;
        ts.tv_sec = static_cast<time_t>(sec);
        ts.tv_nsec = static_cast<long>((v - sec * 1000000000000ull) / 1000);
        break;
    }
    default:
        break;
    }
    return ts;
}

void kesu_task_sleep(uint32_t interval, interval_t unit) {
    timespec ts = kesu_task_delay(interval, unit);
    if (ts.tv_sec == 0 && ts.tv_nsec == 0) {
        return;
    }
    timespec rem{};
    while (nanosleep(&ts, &rem) != 0 && errno == EINTR) {
        ts = rem;
    }
}

namespace {

// The executor whose wake_after_unlock scope is open on this thread, and
// whether a task was queued inside it.
thread_local task_executor *tls_deferring = nullptr;
thread_local bool tls_wake_pending = false;

} // namespace

void task_executor::add_task(const kesu_timed_task_t &task) {
    if (tls_deferring == this) {
        m_task_queue.push_quiet(task);
        tls_wake_pending = true;
        return;
    }
    m_task_queue.push(task);
}

task_executor::wake_after_unlock::wake_after_unlock(task_executor &ex)
    : m_ex(ex), m_outer(tls_deferring), m_outer_pending(tls_wake_pending) {
    tls_deferring = &ex;
    tls_wake_pending = false;
}

task_executor::wake_after_unlock::~wake_after_unlock() {
    const bool pending = tls_wake_pending;
    tls_deferring = m_outer;
    tls_wake_pending = m_outer_pending;
    if (pending) {
        m_ex.m_task_queue.notify();
    }
}

void task_executor::start() {
    task_executor_sts_t expected = INITIALIZED;
    if (!m_status.compare_exchange_strong(expected, RUNNING)) {
        return;
    }
    std::thread([this] { execute(); }).detach();
}

void task_executor::stop() {
    task_executor_sts_t expected = RUNNING;
    if (!m_status.compare_exchange_strong(expected, TERMINATING)) {
        // Never started: nothing runs; already stopping: wait for the end.
        if (expected == INITIALIZED) {
            m_status.store(TERMINATED);
            return;
        }
    }
    const timespec tenUs{0, 10000};
    while (m_status.load() != TERMINATED) {
        nanosleep(&tenUs, nullptr);
    }
}

void task_executor::execute() {
    constexpr auto kWatchAfterTask = std::chrono::microseconds(500);
    auto watch_until = std::chrono::steady_clock::now() + kWatchAfterTask;
    while (m_status.load() == RUNNING) {
        kesu_timed_task_t task(nullptr, nullptr, 0, MILLISEC);
        bool found = false;
        if (std::chrono::steady_clock::now() < watch_until) {
            Kesu_HostWatch watch;
            if (watch) {
                found = m_task_queue.watch_and_front(&task, watch_until);
                if (!found) continue;
            }
        }
        if (!found && !m_task_queue.wait_and_front(&task, std::chrono::microseconds(100))) {
            continue;
        }
        std::lock_guard<std::recursive_mutex> lock(m_mt);
        task.run_task();
        kesu_interrupt_task_t irq(nullptr, 0, 0, MILLISEC);
        while (m_callback_queue.front(&irq)) {
            irq.run_task();
            m_callback_queue.pop();
        }
        watch_until = std::chrono::steady_clock::now() + kWatchAfterTask;
    }
    // Last access to the executor: after this store the owner may destroy it.
    m_status.store(TERMINATED);
}

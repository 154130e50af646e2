#include "Kesu_TaskExecutor.h"

#include <pthread.h>

#include <cerrno>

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

namespace {

void *execute_thread(void *arg) {
    static_cast<task_executor *>(arg)->execute();
    return nullptr;
}

} // namespace

int task_executor::start() {
    task_executor_sts_t expected = INITIALIZED;
    if (!m_status.compare_exchange_strong(expected, RUNNING)) {
        return 0;
    }
    // A detached POSIX thread: a thread that cannot start is reported by its
    // result (a process at its thread limit), never by an exception, and the
    // executor counts as never started.
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t tid;
        if (rc == 0) {
            rc = pthread_create(&tid, &attr, execute_thread, this);
        }
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        m_status.store(TERMINATED);
    }
    return rc;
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
    // The wait for the next task counts from the end of the last one: jobs
    // follow one another closely, so that is when the worker watches.
    kesu_host_wait_t wait = kesu_host_wait_start();
    while (m_status.load() == RUNNING) {
        kesu_timed_task_t task(nullptr, nullptr, 0, MILLISEC);
        bool found = false;
        const auto sleep = [&](std::chrono::microseconds slice) { found = m_task_queue.wait_and_front(&task, slice); };
        kesu_host_wait_step(
            wait, [&](std::chrono::steady_clock::time_point until) { found = m_task_queue.watch_and_front(&task, until); },
            sleep,
            // The worker looks at its state between sleeps: it never sleeps
            // longer than a slice.
            [&] { sleep(KESU_HOST_POLL_SLICE); });
        if (!found) {
            continue;
        }
        std::lock_guard<std::recursive_mutex> lock(m_mt);
        task.run_task();
        kesu_interrupt_task_t irq(nullptr, 0, 0, MILLISEC);
        while (m_callback_queue.front(&irq)) {
            irq.run_task();
            m_callback_queue.pop();
        }
        wait = kesu_host_wait_start();
    }
    // Last access to the executor: after this store the owner may destroy it.
    m_status.store(TERMINATED);
}

// Callers that leave in the middle: a synchronous caller cancelled while it
// waits for its jobs or while it queues them, and a callback that keeps
// submitting its client's next job while the client closes.
#include <pthread.h>

#include <cerrno>

#include <algorithm>
#include <future>

#include "sarn_signal_internal.h"
#include "sim_driver_fixture.h"

namespace simdrv {
namespace {

// A hang is the failure these tests look for: give up loudly.
template <typename T>
void finish_or_abort(std::future<T> &f, const char *what)
{
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << what << " never returned";
        std::abort();
    }
}

uint32_t free_jobs() { return kesu_job_queue_get_num_enqueued(&kesu_driver_get_context()->jobsPoolQueue); }

struct SyncCaller {
    kesu_ptr h;
    kesu_cmd_execute_job_info_t *first;
    static void *run(void *arg)
    {
        auto *c = static_cast<SyncCaller *>(arg);
        kesu_cmd_execute_t cmd = {};
        cmd.sync_job_info = c->first;
        kesu_execute_sync(c->h, &cmd);
        return nullptr;
    }
};

// The cancelled caller's jobs still complete and go back to the pool; the
// driver's worker goes on completing the jobs of every other client, and the
// cancelled caller's client closes.
TEST_F(SimDriverTest, CancelledSynchronousCallerLeavesTheOtherClientsRunning)
{
    kesu_ptr a = open_client();
    JobMem mem(3 * Job::kBlock);
    std::vector<Job> held(2);
    held[0].build(mem, 0, 1, 70);
    held[1].build(mem, 1, 1, 71);
    core_log().hold({70});
    SyncCaller caller = {a, link_jobs(held)};
    pthread_t t;
    ASSERT_EQ(0, pthread_create(&t, nullptr, SyncCaller::run, &caller));
    ASSERT_TRUE(core_log().wait_started(70));
    // Past the first half millisecond the caller sleeps, where it may be
    // cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(0, pthread_cancel(t));
    core_log().release_all();
    std::future<void> joined = std::async(std::launch::async, [t] { pthread_join(t, nullptr); });
    finish_or_abort(joined, "the cancelled caller");

    Job other;
    other.build(mem, 2, 2, 80);
    std::future<kesu_sts_t> ran = std::async(std::launch::async, [&] { return run_sync(h_, &other.info); });
    finish_or_abort(ran, "another client's EXECUTE");
    EXPECT_EQ(kesu_sts_success, ran.get());
    EXPECT_TRUE(other.output_ok());
    EXPECT_TRUE(held[0].output_ok());
    EXPECT_TRUE(held[1].output_ok());
    EXPECT_TRUE(wait_driver([](kesu_driver_context *) { return free_jobs() == KESU_MAX_JOBS; }))
        << "the cancelled caller's jobs are back in the pool";
    kesu_driver_client_context *ca = context_of(a);
    ASSERT_NE(nullptr, ca);
    EXPECT_TRUE(wait_client(ca, [](kesu_driver_client_context *c) { return c->numJobsEnqueued == 0; }));
    handles_.erase(std::find(handles_.begin(), handles_.end(), a));
    std::future<kesu_sts_t> closed = std::async(std::launch::async, [a] { return kesu_close(a); });
    finish_or_abort(closed, "the close of the cancelled caller's client");
    EXPECT_EQ(kesu_sts_success, closed.get());
}

// A waiter of a signal that has not yet looked at the signal's value (one
// woken by the last change and not yet run): while it is there, every set or
// clear of the signal waits for it.
class UnlookedWaiter {
public:
    explicit UnlookedWaiter(sarn_signal_t *signal) : s_(signal->internal)
    {
        pthread_mutex_lock(&s_->mt);
        s_->wait_thread_count++;
        pthread_mutex_unlock(&s_->mt);
    }
    ~UnlookedWaiter() { leave(); }
    UnlookedWaiter(const UnlookedWaiter &) = delete;
    UnlookedWaiter &operator=(const UnlookedWaiter &) = delete;
    // It leaves as a waiter that never looked: the setters go on.
    void leave()
    {
        if (s_ == nullptr) return;
        pthread_mutex_lock(&s_->mt);
        s_->wait_thread_count--;
        if (s_->wait_thread_signaled_count == s_->wait_thread_count) pthread_cond_broadcast(&s_->condi_can_set_signal);
        pthread_mutex_unlock(&s_->mt);
        s_ = nullptr;
    }

private:
    sarn_signal_internal *s_;
};

// Whether some thread holds the mutex now.
bool held(sarn_mutex_t *m)
{
    if (pthread_mutex_trylock(m) == EBUSY) return true;
    pthread_mutex_unlock(m);
    return false;
}

// A synchronous caller cancelled while it queues its job, at the one place
// there where it waits (the set of the driver signal, under the client queue's
// mutex): it is cancelled only in its wait for the job, which still runs and
// goes back to the pool; the worker, every other client and a new open go on.
TEST_F(SimDriverTest, SynchronousCallerCancelledWhileQueueingLeavesEveryClientRunning)
{
    kesu_ptr a = open_client();
    kesu_driver_client_context *ca = context_of(a);
    ASSERT_NE(nullptr, ca);
    JobMem mem(2 * Job::kBlock);
    Job job;
    job.build(mem, 0, 1, 60);
    ASSERT_TRUE(wait_driver([](kesu_driver_context *) { return free_jobs() == KESU_MAX_JOBS; }));
    UnlookedWaiter unlooked(&kesu_driver_get_context()->signal);
    SyncCaller caller = {a, &job.info};
    pthread_t t;
    ASSERT_EQ(0, pthread_create(&t, nullptr, SyncCaller::run, &caller));
    // The caller holds its client queue's mutex while its set of the driver
    // signal waits for the unlooked waiter.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!held(&ca->jobQueue.mutex) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(held(&ca->jobQueue.mutex)) << "the caller never reached the queueing";
    ASSERT_EQ(0, pthread_cancel(t));
    // Time for the cancellation to act wherever the caller lets it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unlooked.leave();
    std::future<void> joined = std::async(std::launch::async, [t] { pthread_join(t, nullptr); });
    finish_or_abort(joined, "the cancelled caller");

    Job other;
    other.build(mem, 1, 2, 80);
    std::future<kesu_sts_t> ran = std::async(std::launch::async, [&] { return run_sync(h_, &other.info); });
    finish_or_abort(ran, "another client's EXECUTE");
    EXPECT_EQ(kesu_sts_success, ran.get());
    EXPECT_TRUE(other.output_ok());
    EXPECT_TRUE(job.output_ok()) << "the cancelled caller's job ran";
    EXPECT_TRUE(wait_driver([](kesu_driver_context *) { return free_jobs() == KESU_MAX_JOBS; }));
    std::future<kesu_sts_t> opened = std::async(std::launch::async, [] {
        kesu_ptr h = nullptr;
        const kesu_sts_t rc = kesu_open(nullptr, &h);
        return rc == kesu_sts_success ? kesu_close(h) : rc;
    });
    finish_or_abort(opened, "a new open and its close");
    EXPECT_EQ(kesu_sts_success, opened.get());
    handles_.erase(std::find(handles_.begin(), handles_.end(), a));
    std::future<kesu_sts_t> closed = std::async(std::launch::async, [a] { return kesu_close(a); });
    finish_or_abort(closed, "the close of the cancelled caller's client");
    EXPECT_EQ(kesu_sts_success, closed.get());
}

// A callback that submits its client's next job until it is refused, while
// the client closes: the close waits for the jobs it let in, the first
// submission after the close began is refused, and the close returns.
struct Resubmit {
    kesu_ptr h = nullptr;
    Job *job = nullptr;
    kesu_async_data_t data = {};
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::promise<void> ended;

    static void callback(void *arg)
    {
        auto *r = static_cast<Resubmit *>(arg);
        kesu_cmd_execute_t cmd = {};
        cmd.async_job_info.async_data_ptr = &r->data;
        cmd.async_job_info.job_info = &r->job->info;
        if (kesu_execute_async(r->h, &cmd) == kesu_sts_success) {
            r->accepted++;
        } else {
            r->refused++;
            r->ended.set_value();
        }
    }
};

TEST_F(SimDriverTest, CallbackSubmittingDuringItsClientsCloseIsRefusedAndTheCloseReturns)
{
    kesu_ptr a = open_client();
    handles_.pop_back();  // closed below
    JobMem mem(Job::kBlock);
    Job job;
    job.build(mem, 0, 1, 90);
    Resubmit r;
    r.h = a;
    r.job = &job;
    r.data = {{Resubmit::callback, &r}, 5};
    std::future<void> ended = r.ended.get_future();
    ASSERT_EQ(kesu_sts_success, run_async(a, &job.info, &r.data));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (r.accepted < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GE(r.accepted.load(), 20);
    std::future<kesu_sts_t> closed = std::async(std::launch::async, [a] { return kesu_close(a); });
    finish_or_abort(closed, "the close of the resubmitting client");
    EXPECT_EQ(kesu_sts_success, closed.get());
    finish_or_abort(ended, "the callback chain");
    EXPECT_EQ(1, r.refused.load());
    EXPECT_EQ(0u, r.data.exec_result);
    EXPECT_EQ(KESU_MAX_JOBS, free_jobs());
}

}  // namespace
}  // namespace simdrv

// An asynchronous job whose callback cannot get a thread of its own (no
// memory for its record, no memory for the framework's copy, no thread): the
// client still gets its callback, once, with the job's result, and the job
// and the client are released as usual.
#include "../sim/sim_driver_fixture.h"
#include "fail_inject.h"

namespace simdrv {
namespace {

// One asynchronous job of one node; returns the callbacks seen within 10 s.
int run_one(kesu_ptr h, JobMem &mem, uint32_t id, kesu_async_data_t *data, AsyncWaiter *w)
{
    Job job;
    job.build(mem, 0, 1, id);
    kesu_cmd_execute_t cmd = {};
    cmd.async_job_info.async_data_ptr = data;
    cmd.async_job_info.job_info = &job.info;
    EXPECT_EQ(kesu_sts_success, kesu_execute_async(h, &cmd));
    w->wait_for(1, 10);
    EXPECT_TRUE(job.output_ok());
    std::lock_guard<std::mutex> g(w->m);
    return w->done;
}

TEST_F(SimDriverTest, CallbackWhoseThreadCannotStartStillReachesTheClient)
{
    JobMem mem(Job::kBlock);
    const pthread_t worker = kesu_driver_get_context()->threadId;
    // The worker's own allocations and thread starts for one completion: the
    // callback's record, the framework's copy of it, its thread.
    {
        AsyncWaiter w;
        kesu_async_data_t data = {{AsyncWaiter::callback, &w}, 9};
        failinject::count(failinject::kAlloc, worker);
        failinject::count(failinject::kThread, worker);
        EXPECT_EQ(1, run_one(h_, mem, 50, &data, &w));
        EXPECT_EQ(2, failinject::counted(failinject::kAlloc));
        EXPECT_EQ(1, failinject::counted(failinject::kThread));
        failinject::disarm();
    }
    struct Case {
        failinject::Kind kind;
        int nth;
        const char *what;
    };
    const Case cases[] = {
        {failinject::kAlloc, 0, "the callback's record"},
        {failinject::kAlloc, 1, "the framework's copy"},
        {failinject::kThread, 0, "the callback's thread"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AsyncWaiter w;
        kesu_async_data_t data = {{AsyncWaiter::callback, &w}, 9};
        failinject::arm(c.kind, c.nth, worker);
        testing::internal::CaptureStdout();
        const int callbacks = run_one(h_, mem, 60 + c.nth, &data, &w);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(failinject::fired(c.kind));
        failinject::disarm();
        EXPECT_EQ(1, callbacks) << out;
        EXPECT_EQ(0u, data.exec_result);
        EXPECT_TRUE(contains(out, "deferred")) << out;
        // The job goes back to the pool once its callback has run.
        EXPECT_TRUE(wait_driver([](kesu_driver_context *ctx) {
            return kesu_job_queue_get_num_enqueued(&ctx->jobsPoolQueue) == KESU_MAX_JOBS;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> g(w.m);
        EXPECT_EQ(1, w.done) << "one callback per job";
    }
    close_all();  // the client closes: nothing of it is left waiting
}

// The callbacks of a command of two jobs start on the callback thread once
// both jobs have completed; one whose thread cannot start runs there instead.
TEST_F(SimDriverTest, GroupCallbackWhoseThreadCannotStartRunsOnTheCallbackThread)
{
    JobMem mem(2 * Job::kBlock);
    std::vector<Job> jobs(2);
    jobs[0].build(mem, 0, 1, 70);
    jobs[1].build(mem, 1, 1, 71);
    AsyncWaiter w;
    kesu_async_data_t data = {{AsyncWaiter::callback, &w}, 9};
    failinject::arm(failinject::kThread, 0, kesu_driver_get_context()->callbackThreadId);
    testing::internal::CaptureStdout();
    ASSERT_EQ(kesu_sts_success, run_async(h_, link_jobs(jobs), &data));
    const bool both = w.wait_for(2, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(failinject::fired(failinject::kThread));
    failinject::disarm();
    EXPECT_TRUE(both) << out;
    EXPECT_TRUE(contains(out, "deferred")) << out;
    EXPECT_EQ(0u, data.exec_result);
    EXPECT_TRUE(jobs[0].output_ok());
    EXPECT_TRUE(jobs[1].output_ok());
    {
        std::lock_guard<std::mutex> g(w.m);
        EXPECT_EQ(2, w.done) << "one callback per job";
    }
    close_all();
}

}  // namespace
}  // namespace simdrv

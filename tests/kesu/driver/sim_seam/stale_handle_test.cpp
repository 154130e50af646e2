// An EXECUTE that looked its handle up just before the handle's close: the
// close waits for it (it runs on its own client), and it never reaches the
// client that a later open places in the same context; a call after the
// close is refused.
#include <chrono>
#include <future>
#include <thread>

#include "../sim/sim_driver_fixture.h"
#include "copy_seam.h"

namespace simdrv {
namespace {

// Holds the caller when it reads the job record `at` until released.
struct Hold {
    const void *at = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool reached = false;
    bool released = false;

    static void hook(const void *src, void *arg)
    {
        auto *h = static_cast<Hold *>(arg);
        if (src != h->at) return;
        std::unique_lock<std::mutex> l(h->m);
        h->reached = true;
        h->cv.notify_all();
        h->cv.wait_for(l, std::chrono::seconds(20), [h] { return h->released; });
    }
    bool wait_reached()
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [this] { return reached; });
    }
    void release()
    {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
};

TEST_F(SimDriverTest, CallThatOutlivesItsHandlesCloseNeverReachesTheNextClient)
{
    kesu_ptr a = open_client();
    handles_.pop_back();  // closed below
    kesu_driver_client_context *slot = context_of(a);
    ASSERT_NE(nullptr, slot);
    JobMem mem(Job::kBlock);
    Job job;
    job.build(mem, 0, 1, 30);
    Hold hold;
    hold.at = &job.info;
    set_copy_hook(Hold::hook, &hold);
    std::future<kesu_sts_t> stale = std::async(std::launch::async, [&] { return run_sync(a, &job.info); });
    ASSERT_TRUE(hold.wait_reached());
    std::future<kesu_sts_t> closed = std::async(std::launch::async, [a] { return kesu_close(a); });
    // The close may not finish while the call it let in is under way.
    const bool closed_early = closed.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    kesu_ptr b = nullptr;
    if (closed_early) {
        EXPECT_EQ(kesu_sts_success, closed.get());
        b = open_client();
        EXPECT_EQ(slot, context_of(b)) << "the new client takes the freed context";
        ADD_FAILURE() << "the close finished while a call on its handle was under way";
    }
    hold.release();
    ASSERT_EQ(std::future_status::ready, stale.wait_for(std::chrono::seconds(20)));
    // The call the close let in ran on its own client, before the close ended.
    EXPECT_EQ(kesu_sts_success, stale.get());
    EXPECT_TRUE(job.output_ok());
    set_copy_hook(nullptr, nullptr);
    if (!closed_early) {
        ASSERT_EQ(std::future_status::ready, closed.wait_for(std::chrono::seconds(20)));
        EXPECT_EQ(kesu_sts_success, closed.get());
        b = open_client();
        EXPECT_EQ(slot, context_of(b)) << "the new client takes the freed context";
    }
    // The new client is untouched: no job, nothing queued, nothing run.
    kesu_driver_client_context *cb = context_of(b);
    ASSERT_NE(nullptr, cb);
    EXPECT_TRUE(wait_driver([](kesu_driver_context *ctx) {
        return kesu_job_queue_get_num_enqueued(&ctx->jobsPoolQueue) == KESU_MAX_JOBS;
    }));
    EXPECT_EQ(0u, cb->numJobsEnqueued);
    EXPECT_EQ(0u, kesu_job_queue_get_num_enqueued(&cb->jobQueue));
    EXPECT_EQ(1u, core_log().count()) << "only the old client's job ran";
    // A call on the closed handle is refused at once.
    EXPECT_NE(kesu_sts_success, run_sync(a, &job.info));
}

}  // namespace
}  // namespace simdrv

// An asynchronous EXECUTE whose chain is longer than the job pool: its jobs go
// back to the pool while the command is still being read, so one command may
// take more jobs than the pool holds.
#include <chrono>
#include <thread>

#include "../sim/sim_driver_fixture.h"
#include "copy_seam.h"
#include "sarn_vyx.h"

namespace simdrv {
namespace {

// Stalls the caller before it reads the records named in `at` until every job
// taken so far has completed and is back in the pool.
struct Stall {
    std::vector<const void *> at;
    std::atomic<int> stalls{0};
    std::atomic<bool> timed_out{false};

    static void hook(const void *src, void *arg)
    {
        auto *s = static_cast<Stall *>(arg);
        bool hit = false;
        for (const void *p : s->at) hit = hit || p == src;
        if (!hit) return;
        s->stalls++;
        kesu_job_queue_t *pool = &kesu_driver_get_context()->jobsPoolQueue;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (kesu_job_queue_get_num_enqueued(pool) != KESU_MAX_JOBS) {
            if (std::chrono::steady_clock::now() > deadline) {
                s->timed_out = true;
                return;
            }
            std::this_thread::yield();
        }
    }
};

TEST_F(SimDriverTest, AsyncCommandLongerThanThePoolRunsEveryJob)
{
    constexpr uint32_t kJobs = 100;
    JobMem mem(kJobs * Job::kBlock);
    std::vector<Job> jobs(kJobs);
    for (uint32_t i = 0; i < kJobs; i++) jobs[i].build(mem, i, 1, i);
    AsyncWaiter waiter;
    kesu_async_data_t data = {{AsyncWaiter::callback, &waiter}, 7};
    Stall stall;
    stall.at = {&jobs[40].info, &jobs[80].info};
    kesu_cmd_execute_job_info_t *first = link_jobs(jobs);
    set_copy_hook(Stall::hook, &stall);
    const kesu_sts_t rc = run_async(h_, first, &data);
    set_copy_hook(nullptr, nullptr);
    EXPECT_EQ(kesu_sts_success, rc);
    EXPECT_EQ(2, stall.stalls.load());
    EXPECT_FALSE(stall.timed_out.load());
    ASSERT_TRUE(waiter.wait_for(kJobs));
    close_all();  // waits for every job and callback
    EXPECT_EQ((int)kJobs, waiter.done);
    EXPECT_EQ(0u, data.exec_result);
    for (uint32_t i = 0; i < kJobs; i++) EXPECT_TRUE(jobs[i].output_ok()) << i;
    EXPECT_EQ(static_cast<size_t>(kJobs), core_log().count());
}

}  // namespace
}  // namespace simdrv

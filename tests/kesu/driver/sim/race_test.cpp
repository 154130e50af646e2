// Completions from both cores racing the worker: every job must complete,
// none may be lost between the worker's wait and its clearing of the bits.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "sim_driver_fixture.h"

namespace simdrv {
namespace {

TEST_F(SimDriverTest, CompletionsRacingTheClearAreNeverLost)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    std::vector<kesu_ptr> clients = {h_};
    for (int t = 1; t < kThreads; t++) clients.push_back(open_client());
    JobMem mem(kThreads * 2 * Job::kBlock);
    std::atomic<int> failures{0};
    std::mutex finished_m;
    std::condition_variable finished_cv;
    int finished = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                std::vector<Job> jobs(2);
                // One job on each core, so the two done interrupts land close together.
                jobs[0].build(mem, 2 * t, 1, 10 + 40 * t, seq_core(0, true));
                jobs[1].build(mem, 2 * t + 1, 1, 30 + 40 * t, seq_core(1, true));
                if (run_sync(clients[t], link_jobs(jobs)) != kesu_sts_success || !jobs[0].output_ok() ||
                    !jobs[1].output_ok())
                    failures++;
            }
            std::lock_guard<std::mutex> g(finished_m);
            finished++;
            finished_cv.notify_all();
        });
    }
    // A lost completion leaves its EXECUTE waiting for ever: give up loudly
    // (the bound only stops a hang; every thread's end is signalled).
    bool all_finished;
    {
        std::unique_lock<std::mutex> l(finished_m);
        all_finished = finished_cv.wait_for(l, std::chrono::seconds(120), [&] { return finished == kThreads; });
    }
    if (!all_finished) {
        ADD_FAILURE() << "jobs never completed";
        std::abort();
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(static_cast<size_t>(kThreads * kRounds * 2), core_log().count());
}

}  // namespace
}  // namespace simdrv

// The first open on the simulated cores starts four threads: a worker per
// core, the callback thread and the driver's worker. When any of them cannot
// start, the open fails with a line, the process goes on, and nothing of the
// driver or of the cores is left running; the next open starts afresh.
#include "../sim/sim_driver_fixture.h"
#include "fail_inject.h"
#include "live_threads.h"

namespace simdrv {
namespace {

using failinject::live_threads;

// A stopped core's worker is detached: it leaves the process shortly after
// its stop has returned.
bool threads_back_to(int baseline)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (live_threads() > baseline) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One open and close without failures: the thread starts the open made.
int64_t clean_cycle()
{
    failinject::count(failinject::kThread);
    kesu_ptr h = nullptr;
    const kesu_sts_t rc = kesu_open(nullptr, &h);
    const int64_t threads = failinject::counted(failinject::kThread);
    failinject::disarm();
    EXPECT_EQ(kesu_sts_success, rc);
    EXPECT_NE(nullptr, kesu_platform_sim_core(0));
    EXPECT_NE(nullptr, kesu_platform_sim_core(1));
    EXPECT_EQ(0, kesu_close(h));
    return threads;
}

TEST(SimDriverStartup, EachThreadStartOfTheOpenFailingFailsTheOpenCleanly)
{
    clean_cycle();
    // The first close's detached workers may still be on their way out: the
    // baseline is the fewest threads seen over a short while after it.
    int baseline = live_threads();
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        baseline = std::min(baseline, live_threads());
    }
    ASSERT_GT(baseline, 0);
    const int64_t threads = clean_cycle();
    ASSERT_EQ(4, threads) << "a worker per core, the callback thread, the driver's worker";
    EXPECT_TRUE(threads_back_to(baseline));
    for (int64_t n = 0; n < threads; n++) {
        SCOPED_TRACE(testing::Message() << "thread start " << n << " of " << threads);
        kesu_ptr h = nullptr;
        kesu_sts_t rc = kesu_sts_success;
        failinject::arm(failinject::kThread, n);
        testing::internal::CaptureStdout();
        rc = kesu_open(nullptr, &h);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(failinject::fired(failinject::kThread));
        failinject::disarm();
        if (rc == kesu_sts_success) {
            ADD_FAILURE() << "the open succeeded without the thread\n" << out;
            std::abort();
        }
        EXPECT_TRUE(contains(out, "Err: kesu driver init")) << out;
        EXPECT_FALSE(kesu_driver_is_running());
        EXPECT_TRUE(threads_back_to(baseline)) << live_threads() << " threads, " << baseline << " before\n" << out;
        if (n < 2) {
            EXPECT_TRUE(contains(out, "worker thread could not start")) << out;
        }
    }
    // The failed starts left nothing behind: a full cycle works as before.
    EXPECT_EQ(threads, clean_cycle());
    EXPECT_TRUE(threads_back_to(baseline));
}

}  // namespace
}  // namespace simdrv

// The first open starts the driver: its signals, mutexes, the handle table,
// the client's own signal, the callback thread and the worker thread. When
// any of them cannot be had, the open fails with a line and nothing of the
// driver is left running; a later open starts it afresh.
#include "driver_test_util.h"
#include "fail_inject.h"
#include "live_threads.h"

namespace {

using failinject::live_threads;

struct Cycle {
    int64_t allocs;
    int64_t threads;
};

// One open and close without failures, counting what the open takes.
Cycle clean_cycle()
{
    failinject::count(failinject::kAlloc, pthread_self());
    failinject::arm(failinject::kThread, -1);
    kesu_ptr h = nullptr;
    const kesu_sts_t rc = kesu_open(nullptr, &h);
    const Cycle c = {failinject::counted(failinject::kAlloc), failinject::counted(failinject::kThread)};
    failinject::disarm();
    EXPECT_EQ(kesu_sts_success, rc);
    EXPECT_TRUE(kesu_driver_is_running());
    EXPECT_EQ(0, kesu_close(h));
    return c;
}

TEST(DriverStartup, EachFailedAllocationOrThreadStartFailsTheOpenAndLeavesNothingRunning)
{
    // The first open of the process also registers the devices, for good
    // (and a sanitizer's own thread may start with the first threads).
    clean_cycle();
    const int baseline = live_threads();
    ASSERT_GT(baseline, 0);
    const Cycle cycle = clean_cycle();
    // The signals of the driver, its 64 jobs and the client, and the handle
    // table; the worker and the callback thread.
    EXPECT_GE(cycle.allocs, 67);
    EXPECT_EQ(2, cycle.threads);
    EXPECT_EQ(baseline, live_threads());

    struct Case {
        failinject::Kind kind;
        int64_t calls;
        const char *name;
    };
    const Case cases[] = {{failinject::kAlloc, cycle.allocs, "allocation"},
                          {failinject::kThread, cycle.threads, "thread start"}};
    for (const Case &c : cases) {
        for (int64_t n = 0; n < c.calls; n++) {
            SCOPED_TRACE(testing::Message() << c.name << " " << n << " of " << c.calls);
            FakePlatform &p = fake_platform();
            const int inits = p.init_calls;
            const int deinits = p.deinit_calls;
            kesu_ptr h = nullptr;
            kesu_sts_t rc = kesu_sts_success;
            failinject::arm(c.kind, n, c.kind == failinject::kAlloc ? pthread_self() : 0);
            const std::string out = stdout_of([&] { rc = kesu_open(nullptr, &h); });
            const bool fired = failinject::fired(c.kind);
            failinject::disarm();
            EXPECT_TRUE(fired);
            if (rc == kesu_sts_success) {
                // A driver that started without what it needs cannot be
                // stopped either: give up loudly.
                ADD_FAILURE() << "the open succeeded without its " << c.name << "\n" << out;
                std::abort();
            }
            EXPECT_TRUE(contains(out, "Err") || contains(out, "ERROR")) << "no line names the failure:\n" << out;
            EXPECT_FALSE(kesu_driver_is_running());
            EXPECT_EQ(0u, kesu_driver_get_context()->num_clients);
            EXPECT_EQ(baseline, live_threads()) << out;
            // The platform, when it was started, was stopped again.
            EXPECT_GE(p.deinit_calls - deinits, p.init_calls - inits);
        }
    }
    // Nothing of the failed starts stays behind: a full cycle works as before.
    const Cycle again = clean_cycle();
    EXPECT_EQ(cycle.allocs, again.allocs);
    EXPECT_EQ(cycle.threads, again.threads);
    EXPECT_EQ(baseline, live_threads());
}

}  // namespace

// Signal groups of the device-invocation framework.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sarn_vyx.h"
#include "test_devices.h"

using namespace std::chrono_literals;

namespace {

// A group of one signal for a made-up client handle (no device needed).
struct GroupWithSignal {
    int client;
    int group = -1, sig = -1;
    explicit GroupWithSignal(int client_handle) : client(client_handle)
    {
        int remote = -1;
        EXPECT_EQ(0, sarn_vyx_signal_group_create(client, &group, &remote));
        EXPECT_EQ(group, remote);
        EXPECT_EQ(0, sarn_vyx_signal_create(group, &sig, &remote));
        EXPECT_EQ(sig, remote);
    }
    ~GroupWithSignal() { sarn_vyx_signal_group_destroy(client); }
};

struct SignalCounts {
    uint32_t waiting = 0;  // threads registered in the wait
    int pending = 0;       // wake-ups posted and not yet taken
};

SignalCounts counts_of(int sig)
{
    SignalCounts c;
    EXPECT_EQ(0, sarn_vyx_signal_counts(sig, &c.waiting, &c.pending));
    return c;
}

// Blocks until `n` threads are registered in the wait of `sig` with no wake-up
// posted: none of them can return before the next set. False after 20 s.
bool await_blocked_waiters(int sig, uint32_t n)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        const SignalCounts c = counts_of(sig);
        if (c.waiting == n && c.pending == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
}

}  // namespace

TEST(SarnVyxSignal, SetWakesEveryWaiterOnceAndHighSignalsDoNotBlock)
{
    GroupWithSignal g(90001);
    EXPECT_GE(g.group, 1000);
    EXPECT_LE(g.group, 1127);
    EXPECT_GE(g.sig, 2000);
    EXPECT_LE(g.sig, 4047);
    EXPECT_EQ(0, sarn_vyx_signal_poll(g.sig));

    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++) {
        waiters.emplace_back([&] {
            EXPECT_EQ(0, sarn_vyx_signal_wait(g.sig));
            woken++;
        });
    }
    EXPECT_TRUE(await_blocked_waiters(g.sig, 3));
    EXPECT_EQ(0, woken.load());
    EXPECT_EQ(0, sarn_vyx_signal_set(g.sig));
    EXPECT_EQ(0, sarn_vyx_signal_set(g.sig));  // already high: no extra wake-ups
    for (auto &t : waiters) t.join();
    EXPECT_EQ(3, woken.load());
    // One wake-up per waiter, all taken: none left for a later waiter.
    const SignalCounts after = counts_of(g.sig);
    EXPECT_EQ(0u, after.waiting);
    EXPECT_EQ(0, after.pending);
    EXPECT_EQ(1, sarn_vyx_signal_poll(g.sig));
    EXPECT_EQ(0, sarn_vyx_signal_wait(g.sig));  // high: returns at once

    // After a clear, a waiter blocks again until the next set: the second set
    // above left no stray wake-up behind.
    EXPECT_EQ(0, sarn_vyx_signal_clear(g.sig));
    EXPECT_EQ(0, sarn_vyx_signal_poll(g.sig));
    std::atomic<bool> done{false};
    std::thread late([&] {
        sarn_vyx_signal_wait(g.sig);
        done = true;
    });
    EXPECT_TRUE(await_blocked_waiters(g.sig, 1));
    EXPECT_FALSE(done.load());
    sarn_vyx_signal_set(g.sig);
    late.join();
    EXPECT_TRUE(done.load());
}

TEST(SarnVyxSignal, UnknownHandlesAreRefused)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sarn_vyx_signal_set(1));
    EXPECT_EQ(-1, sarn_vyx_signal_wait(1));
    EXPECT_EQ(-1, sarn_vyx_signal_clear(1));
    EXPECT_EQ(-1, sarn_vyx_signal_poll(1));
    EXPECT_EQ(-1, sarn_vyx_signal_counts(1, nullptr, nullptr));
    int local = 0, remote = 0;
    EXPECT_EQ(-1, sarn_vyx_signal_create(5, &local, &remote));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("*** Invalid signal handle"));
    EXPECT_NE(std::string::npos, out.find("*** Invalid VYX signal group handle"));
}

TEST(SarnVyxSignal, GroupHoldsAtMostAHundredSignals)
{
    GroupWithSignal g(90002);
    int local = 0, remote = 0;
    for (int i = 1; i < 100; i++) ASSERT_EQ(0, sarn_vyx_signal_create(g.group, &local, &remote)) << i;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sarn_vyx_signal_create(g.group, &local, &remote));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("*** Could not create sarn_vyx_signal"));
}

// Group handles run through 1000..1127 and then start again; a wrapped handle
// must never alias a group that is still alive.
TEST(SarnVyxSignal, WrappedGroupHandlesDoNotAliasLiveGroups)
{
    GroupWithSignal keep(90003);
    for (int i = 0; i < 300; i++) {
        int group = -1, remote = -1;
        ASSERT_EQ(0, sarn_vyx_signal_group_create(90004, &group, &remote));
        EXPECT_NE(keep.group, group) << i;
        ASSERT_EQ(0, sarn_vyx_signal_group_destroy(90004));
    }
    EXPECT_EQ(0, sarn_vyx_signal_poll(keep.sig));  // still there
}

// Closing a handle destroys its client's group; a close of a client without
// a group only reports that none was found.
TEST(SarnVyxSignal, CloseDestroysTheClientsGroup)
{
    ASSERT_EQ(fake_driver().inits.load(), fake_driver().deinits.load());
    const int h = sarn_vyx_open(kTestDevice);
    ASSERT_GT(h, 0);
    int group = -1, sig = -1, remote = -1;
    ASSERT_EQ(0, sarn_vyx_signal_group_create(h, &group, &remote));
    ASSERT_EQ(0, sarn_vyx_signal_create(group, &sig, &remote));
    ASSERT_EQ(0, sarn_vyx_close(h));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sarn_vyx_signal_poll(sig));
    EXPECT_EQ(0, sarn_vyx_signal_group_destroy(h));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("\nCould not find signal group\n"));
}

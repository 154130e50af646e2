// 32-bit signals: wait any and all, wake-ups across threads, set, clear and
// get, and the hand-shake that keeps a set followed by a clear from being lost.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kesu_host_watch.h"
#include "sarn_signal.h"
#include "sarn_signal_internal.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// Waiters watch for a change without sleeping while the process's budget of
// watchers has room, which depends on the machine: the tests that hand values
// between threads run once with no watcher and once with every waiter
// watching.
struct WatchBudget {
    explicit WatchBudget(int budget) : before(kesu_host_watch_set_budget(budget)) {}
    ~WatchBudget() { kesu_host_watch_set_budget(before); }
    int before;
};
constexpr int kWatchBudgets[] = {0, 64};

}  // namespace

TEST(SarnSignal, InitStartsClearAndDestroyZeroesTheHandle)
{
    sarn_signal_t sig;
    sig.signals = 0xAAAAAAAA;
    sig.waiting = 0xBBBBBBBB;
    ASSERT_EQ(0, sarn_signal_init(&sig));
    ASSERT_NE(nullptr, sig.internal);
    EXPECT_EQ(0u, sarn_signal_get(&sig));
    EXPECT_EQ(0u, sig.internal->wait_thread_count);
    EXPECT_EQ(0u, sig.internal->wait_thread_signaled_count);
    sarn_signal_destroy(&sig);
    EXPECT_EQ(0u, sig.signals);
    EXPECT_EQ(0u, sig.waiting);
}

TEST(SarnSignal, SetClearAndGet)
{
    ScopedSignal s;
    EXPECT_EQ(0, sarn_signal_set(s.get(), 0xF0));
    EXPECT_EQ(0, sarn_signal_set(s.get(), 0x0F000000));
    EXPECT_EQ(0x0F0000F0u, sarn_signal_get(s.get()));
    EXPECT_EQ(0, sarn_signal_clear(s.get(), 0x30));
    EXPECT_EQ(0x0F0000C0u, sarn_signal_get(s.get()));
    EXPECT_EQ(0, sarn_signal_clear(s.get(), 0xFFFFFFFF));
    EXPECT_EQ(0u, sarn_signal_get(s.get()));
}

// Waits that are already satisfied return the whole value and clear nothing.
TEST(SarnSignal, SatisfiedWaitReturnsWholeValueAndClearsNothing)
{
    struct Case {
        uint32_t value, mask, attribute;
    };
    const Case cases[] = {
        {0x5, 0x4, SARN_SIGNAL_ATTR_WAIT_ANY},
        {0x5, 0x6, SARN_SIGNAL_ATTR_WAIT_ANY},   // one of two bits is enough
        {0x83, 0x3, SARN_SIGNAL_ATTR_WAIT_ALL},  // other bits come back too
        {0xFFFFFFFF, 0x80000000, SARN_SIGNAL_ATTR_WAIT_ANY},
        {0xFFFFFFFF, 0xFFFFFFFF, SARN_SIGNAL_ATTR_WAIT_ALL},
        {0x0, 0x0, SARN_SIGNAL_ATTR_WAIT_ALL},   // every bit of nothing is set
        {0x3, 0x3, 7},                            // any non-zero attribute means all
    };
    for (const Case &c : cases) {
        ScopedSignal s;
        sarn_signal_set(s.get(), c.value);
        EXPECT_EQ(c.value, sarn_signal_wait(s.get(), c.mask, c.attribute))
            << std::hex << c.value << " " << c.mask << " " << c.attribute;
        EXPECT_EQ(c.value, sarn_signal_get(s.get()));
    }
}

TEST(SarnSignal, SetFromAnotherThreadWakesWaiter)
{
    ScopedSignal s;
    std::atomic<uint32_t> seen{0};
    std::thread waiter([&] { seen = sarn_signal_wait(s.get(), 0x100, SARN_SIGNAL_ATTR_WAIT_ANY); });
    await_waiters(s.get(), 1);
    sarn_signal_set(s.get(), 0x1);  // not the awaited bit
    // The waiter has looked at 0x1 and is blocked in the wait again.
    await_waiters_looked(s.get(), 1);
    EXPECT_EQ(0u, seen.load());
    sarn_signal_set(s.get(), 0x100);
    waiter.join();
    EXPECT_EQ(0x101u, seen.load());
    EXPECT_EQ(0x101u, sarn_signal_get(s.get()));  // wait clears nothing
    EXPECT_EQ(0u, waiters_of(s.get()));
}

TEST(SarnSignal, WaitAllReturnsOnlyWhenEveryBitIsSet)
{
    ScopedSignal s;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> seen{0};
    std::thread waiter([&] {
        seen = sarn_signal_wait(s.get(), 0x3, SARN_SIGNAL_ATTR_WAIT_ALL);
        done = true;
    });
    await_waiters(s.get(), 1);
    sarn_signal_set(s.get(), 0x1);
    await_waiters_looked(s.get(), 1);  // saw 0x1 and waits on
    EXPECT_FALSE(done.load());
    sarn_signal_set(s.get(), 0x80000000);
    await_waiters_looked(s.get(), 1);  // saw 0x80000001 and waits on
    EXPECT_FALSE(done.load());
    sarn_signal_set(s.get(), 0x2);
    waiter.join();
    EXPECT_EQ(0x80000003u, seen.load());
    EXPECT_EQ(0x80000003u, sarn_signal_get(s.get()));
}

// A set followed at once by a clear of the same bit must still wake a thread
// that was waiting for that bit: the clear waits until the waiter has looked.
TEST(SarnSignal, SetFollowedByClearStillWakesWaiter)
{
    for (const int budget : kWatchBudgets) {
        SCOPED_TRACE(budget);
        WatchBudget watch(budget);
        ScopedSignal s;
        constexpr int kRounds = 200;
        std::atomic<int> woken{0};
        std::thread waiter([&] {
            for (int i = 0; i < kRounds; i++) {
                uint32_t v = sarn_signal_wait(s.get(), 0x1, SARN_SIGNAL_ATTR_WAIT_ANY);
                if (v & 0x1) woken++;
                // Count each pulse once: wait for its clear before waiting again.
                while (sarn_signal_get(s.get()) & 0x1) std::this_thread::yield();
            }
        });
        const bool finished = finishes_within(
            [&] {
                for (int i = 0; i < kRounds; i++) {
                    await_waiters(s.get(), 1);
                    sarn_signal_set(s.get(), 0x1);
                    sarn_signal_clear(s.get(), 0x1);
                }
            },
            10s);
        ASSERT_TRUE(finished);
        waiter.join();
        EXPECT_EQ(kRounds, woken.load());
        EXPECT_EQ(0u, sarn_signal_get(s.get()));
    }
}

// A waiter woken without any set or clear (a spurious wake-up) must not count
// as a second look at the value; otherwise every later set blocks for good.
TEST(SarnSignal, SpuriousWakeupDoesNotBlockLaterSetOrClear)
{
    ScopedSignal s;
    std::thread waiter([&] { sarn_signal_wait(s.get(), 0x1, SARN_SIGNAL_ATTR_WAIT_ANY); });
    await_waiters(s.get(), 1);
    for (int i = 0; i < 3; i++) {
        const uint64_t passes = wait_passes_of(s.get());
        pthread_mutex_lock(&s.get()->internal->mt);
        pthread_cond_broadcast(&s.get()->internal->condi_can_read_signal);
        pthread_mutex_unlock(&s.get()->internal->mt);
        // The waiter woke, looked at the unchanged value once more and is
        // blocked in the wait again (it looks only while holding the mutex).
        ASSERT_TRUE(await_signal_state(
            s.get(), [passes](const sarn_signal_internal &in) { return in.wait_passes >= passes + 1; }))
            << "the waiter never woke";
    }
    ASSERT_TRUE(finishes_within(
        [&] {
            sarn_signal_set(s.get(), 0x2);
            sarn_signal_clear(s.get(), 0x2);
            sarn_signal_set(s.get(), 0x2);
        },
        5s));
    EXPECT_EQ(1u, waiters_of(s.get()));
    sarn_signal_set(s.get(), 0x1);
    waiter.join();
    EXPECT_EQ(0x3u, sarn_signal_get(s.get()));
}

// A waiter looks at the value every 100 microseconds during the first 10 ms of
// its wait, then sleeps until it is woken. Either way a set followed at once
// by a clear still wakes it, its periodic looks never count as looks at a new
// value (a later set or clear is not held up), and a long wait stops looking.
TEST(SarnSignal, WaiterInsideOrBeyondItsResponsiveWindowWakesOnSetThenClear)
{
    for (const auto delay : {1ms, 40ms}) {
        ScopedSignal s;
        std::atomic<uint32_t> seen{0};
        std::thread waiter([&] { seen = sarn_signal_wait(s.get(), 0x4, SARN_SIGNAL_ATTR_WAIT_ANY); });
        await_waiters(s.get(), 1);
        std::this_thread::sleep_for(delay);
        if (delay > 10ms) {
            // Past the window the waiter is asleep for good: no more looks.
            const uint64_t passes = wait_passes_of(s.get());
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(passes, wait_passes_of(s.get()));
        }
        ASSERT_TRUE(finishes_within(
            [&] {
                sarn_signal_set(s.get(), 0x1);  // not the awaited bit
                sarn_signal_set(s.get(), 0x4);
                sarn_signal_clear(s.get(), 0x4);
            },
            5s))
            << "a periodic look was taken for a look at a new value";
        waiter.join();
        EXPECT_EQ(0x5u, seen.load()) << delay.count() << " ms";
        EXPECT_EQ(0x1u, sarn_signal_get(s.get()));
        EXPECT_EQ(0u, waiters_of(s.get()));
        EXPECT_EQ(0u, s.get()->internal->wait_thread_signaled_count);
    }
}

TEST(SarnSignal, UnusableCallsAreRefusedWithoutBlocking)
{
    sarn_signal_t never_made{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sarn_signal_set(&never_made, 1));
    EXPECT_EQ(-1, sarn_signal_clear(&never_made, 1));
    EXPECT_EQ(0u, sarn_signal_get(&never_made));
    EXPECT_EQ(0u, sarn_signal_wait(&never_made, 1, SARN_SIGNAL_ATTR_WAIT_ANY));
    EXPECT_EQ(-1, sarn_signal_init(nullptr));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("ERROR: sarn_signal_set on an uninitialised signal"));

    // Waiting for any bit of nothing could never end.
    ScopedSignal s;
    sarn_signal_set(s.get(), 0x40);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0x40u, sarn_signal_wait(s.get(), 0, SARN_SIGNAL_ATTR_WAIT_ANY));
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("ERROR: sarn_signal_wait for any bit of an empty mask"));
}

// Several threads set, clear and wait on one signal at once. Each pinger sets
// its request bit and waits for its answer bit; its ponger waits for the
// request, clears it and answers. Two setters feed a wait-all thread, which
// answers each on its own bit. Noise threads set and clear further bits all
// the while, with waiters that wake on every one of them. A lost wake-up or a
// miscount shows as a hang, caught by the time limit.
TEST(SarnSignal, StressSettersClearersAndWaiters)
{
    for (const int budget : kWatchBudgets) {
        SCOPED_TRACE(budget);
        WatchBudget watch(budget);
        ScopedSignal s;
        sarn_signal_t *sig = s.get();
        constexpr int kPairs = 4;
        constexpr int kRounds = 300;
        constexpr uint32_t kNoise = 0x00FF0000;
        constexpr uint32_t kAllA = 1u << 24, kAllB = 1u << 25, kAckA = 1u << 26, kAckB = 1u << 27;
        constexpr uint32_t kStop = 1u << 31;

        std::atomic<int> all_seen{0};
        std::atomic<int> noise_wakeups{0};
        const bool finished = finishes_within(
            [&] {
                std::vector<std::thread> workers;
                std::vector<std::thread> listeners;
                for (int k = 0; k < kPairs; k++) {
                    const uint32_t req = 1u << k, ack = 1u << (8 + k);
                    workers.emplace_back([=] {
                        for (int i = 0; i < kRounds; i++) {
                            sarn_signal_set(sig, req);
                            sarn_signal_wait(sig, ack, SARN_SIGNAL_ATTR_WAIT_ANY);
                            sarn_signal_clear(sig, ack);
                        }
                    });
                    workers.emplace_back([=] {
                        for (int i = 0; i < kRounds; i++) {
                            sarn_signal_wait(sig, req, SARN_SIGNAL_ATTR_WAIT_ANY);
                            sarn_signal_clear(sig, req);
                            sarn_signal_set(sig, ack);
                        }
                    });
                }
                workers.emplace_back([&] {
                    for (int i = 0; i < kRounds; i++) {
                        uint32_t v = sarn_signal_wait(sig, kAllA | kAllB, SARN_SIGNAL_ATTR_WAIT_ALL);
                        if ((v & (kAllA | kAllB)) == (kAllA | kAllB)) all_seen++;
                        sarn_signal_clear(sig, kAllA | kAllB);
                        sarn_signal_set(sig, kAckA | kAckB);
                    }
                });
                for (uint32_t bits : {kAllA | kAckA, kAllB | kAckB}) {
                    const uint32_t request = bits & (kAllA | kAllB), answer = bits & (kAckA | kAckB);
                    workers.emplace_back([=] {
                        for (int i = 0; i < kRounds; i++) {
                            sarn_signal_set(sig, request);
                            sarn_signal_wait(sig, answer, SARN_SIGNAL_ATTR_WAIT_ANY);
                            sarn_signal_clear(sig, answer);
                        }
                    });
                }
                for (int j = 0; j < 2; j++) {
                    const uint32_t bit = 1u << (16 + j);
                    workers.emplace_back([=] {
                        for (int i = 0; i < kRounds; i++) {
                            sarn_signal_set(sig, bit);
                            sarn_signal_clear(sig, bit);
                        }
                    });
                    listeners.emplace_back([&] {
                        for (;;) {
                            uint32_t v = sarn_signal_wait(sig, kNoise | kStop, SARN_SIGNAL_ATTR_WAIT_ANY);
                            if (v & kStop) return;
                            noise_wakeups++;
                            std::this_thread::yield();
                        }
                    });
                }
                for (auto &t : workers) t.join();
                sarn_signal_set(sig, kStop);
                for (auto &t : listeners) t.join();
                sarn_signal_clear(sig, kStop);
            },
            120s);
        ASSERT_TRUE(finished);
        EXPECT_EQ(kRounds, all_seen.load());
        EXPECT_GT(noise_wakeups.load(), 0);
        EXPECT_EQ(0u, sarn_signal_get(sig));
        EXPECT_EQ(0u, waiters_of(sig));
    }
}

// The budget of watchers: never more places at once than the budget, a place
// given back is free again, and the machine's own budget leaves no watcher on
// two processors.
TEST(SarnSignal, WatchBudgetGrantsAtMostItsPlaces)
{
    {
        WatchBudget watch(2);
        Kesu_HostWatch a, b, c;
        EXPECT_TRUE(a);
        EXPECT_TRUE(b);
        EXPECT_FALSE(c);
    }
    {
        WatchBudget watch(1);
        { Kesu_HostWatch a; EXPECT_TRUE(a); }
        Kesu_HostWatch again;
        EXPECT_TRUE(again);
    }
    {
        WatchBudget watch(0);
        Kesu_HostWatch none;
        EXPECT_FALSE(none);
    }
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int processors = CPU_COUNT(&set);
    EXPECT_EQ(kesu_host_watch_budget(), (processors - 1) / 2) << processors << " processors";
}

// A waiter cancelled in its sleep (a few milliseconds in, while it polls, and
// past the poll window, while it blocks) leaves the signal as a returning
// waiter would: not counted, the mutex free, so that a set neither waits for
// it nor blocks; another waiter is still woken.
TEST(SarnSignal, CancelledWaiterLeavesNoCountNorMutexBehind)
{
    for (const auto sleep_before_cancel : {3ms, 30ms}) {
        SCOPED_TRACE(sleep_before_cancel.count());
        WatchBudget watch(0);
        ScopedSignal s;
        sarn_signal_t *sig = s.get();
        std::atomic<uint32_t> other_seen{0};
        std::thread other([&] { other_seen = sarn_signal_wait(sig, 0x2, SARN_SIGNAL_ATTR_WAIT_ANY); });
        pthread_t t;
        ASSERT_EQ(0, pthread_create(
                         &t, nullptr,
                         [](void *arg) -> void * {
                             sarn_signal_wait(static_cast<sarn_signal_t *>(arg), 0x1, SARN_SIGNAL_ATTR_WAIT_ANY);
                             return nullptr;
                         },
                         sig));
        await_waiters(sig, 2);
        std::this_thread::sleep_for(sleep_before_cancel);
        ASSERT_EQ(0, pthread_cancel(t));
        ASSERT_EQ(0, pthread_join(t, nullptr));
        EXPECT_TRUE(finishes_within([&] { EXPECT_EQ(1u, waiters_of(sig)); }, 2000ms)) << "the mutex is held";
        if (!finishes_within([&] { sarn_signal_set(sig, 0x2); }, 2000ms)) {
            // The other waiter can never be woken: give up loudly.
            ADD_FAILURE() << "a set waits for the cancelled waiter";
            std::abort();
        }
        other.join();
        EXPECT_EQ(0x2u, other_seen.load());
        EXPECT_EQ(0u, waiters_of(sig));
        EXPECT_TRUE(finishes_within([&] { sarn_signal_clear(sig, 0x2); }, 2000ms));
    }
}

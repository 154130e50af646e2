// The interrupt table: registration, enabling, triggering, acknowledgement
// and the three "PROBLEM" lines.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sarn_interrupt.h"
#include "sarn_vyx.h"
#include "test_devices.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

std::string trigger_output(int number)
{
    testing::internal::CaptureStdout();
    triggerInterrupt(number);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(SarnInterrupt, FreshRegistrationIsAcknowledgedAndDeliversAfterEnable)
{
    ScopedSignal s;
    ASSERT_EQ(0, sarn_interrupt_register(245, s.get(), 0x6));
    EXPECT_EQ("\nPROBLEM --- THIS INTERRUPT IS NOT ENABLED: 245\n", trigger_output(245));
    EXPECT_EQ(0u, sarn_signal_get(s.get()));

    ASSERT_EQ(0, sarn_interrupt_enable(245));
    EXPECT_EQ("", trigger_output(245));
    EXPECT_EQ(0x6u, sarn_signal_get(s.get()));
}

TEST(SarnInterrupt, SecondTriggerWithoutAcknowledgeIsDropped)
{
    ScopedSignal s;
    ASSERT_EQ(0, sarn_interrupt_register(377, s.get(), 0x10));
    ASSERT_EQ(0, sarn_interrupt_enable(377));
    EXPECT_EQ("", trigger_output(377));
    EXPECT_EQ(0x10u, sarn_signal_get(s.get()));
    sarn_signal_clear(s.get(), 0x10);

    EXPECT_EQ("\nPROBLEM --- THIS INTERRUPT IS NOT ACKNOWLEDGED: 377\n", trigger_output(377));
    EXPECT_EQ(0u, sarn_signal_get(s.get()));  // the bits are set once only

    EXPECT_EQ(0, sarn_interrupt_acknowledge(377));
    EXPECT_EQ("", trigger_output(377));
    EXPECT_EQ(0x10u, sarn_signal_get(s.get()));
}

TEST(SarnInterrupt, UnregisteredNumbersAreReported)
{
    EXPECT_EQ("\nPROBLEM --- THIS INTERRUPT IS NOT REGISTERED: 9999\n", trigger_output(9999));
    EXPECT_EQ(1, sarn_interrupt_enable(9999));
    EXPECT_EQ(33, sarn_interrupt_acknowledge(9999));
    EXPECT_EQ(0, sarn_interrupt_deregister(9999));
}

TEST(SarnInterrupt, RegisterWithoutSignalIsRefused)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sarn_interrupt_register(600, nullptr, 1));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("ERROR: "));
    EXPECT_EQ(1, sarn_interrupt_enable(600));
}

// A driver that starts again registers its numbers again, possibly with a new
// signal; the old entry (enabled and not acknowledged) must not shadow it.
TEST(SarnInterrupt, RegisteringANumberAgainReplacesItsEntry)
{
    ScopedSignal first, second;
    ASSERT_EQ(0, sarn_interrupt_register(246, first.get(), 0x1));
    ASSERT_EQ(0, sarn_interrupt_enable(246));
    triggerInterrupt(246);  // left unacknowledged
    EXPECT_EQ(0x1u, sarn_signal_get(first.get()));

    ASSERT_EQ(0, sarn_interrupt_register(246, second.get(), 0x2));
    EXPECT_EQ("\nPROBLEM --- THIS INTERRUPT IS NOT ENABLED: 246\n", trigger_output(246));
    ASSERT_EQ(0, sarn_interrupt_enable(246));
    EXPECT_EQ("", trigger_output(246));
    EXPECT_EQ(0x2u, sarn_signal_get(second.get()));
    EXPECT_EQ(0x1u, sarn_signal_get(first.get()));
}

// The table holds 1024 entries; once full, new numbers are refused while
// known numbers can still be registered again. Stopping the framework (the
// last close) forgets every registration, so no entry survives into the next
// start.
TEST(SarnInterrupt, FullTableRefusesAndFrameworkStopForgetsEntries)
{
    ScopedSignal s;
    int registered = 0;
    int first_refused = -1;
    for (int n = 10000; n < 10000 + SARN_INTERRUPT_TABLE_SIZE + 1; n++) {
        testing::internal::CaptureStdout();
        const int rc = sarn_interrupt_register(n, s.get(), 1);
        std::string out = testing::internal::GetCapturedStdout();
        if (rc == 0) {
            registered++;
        } else {
            first_refused = n;
            EXPECT_NE(std::string::npos, out.find("ERROR: interrupt table full"));
            break;
        }
    }
    ASSERT_GT(first_refused, 0);
    EXPECT_LE(registered, SARN_INTERRUPT_TABLE_SIZE);
    EXPECT_EQ(0, sarn_interrupt_register(10000, s.get(), 4));  // known number: replaced
    ASSERT_EQ(0, sarn_interrupt_enable(10000));
    triggerInterrupt(10000);
    EXPECT_EQ(4u, sarn_signal_get(s.get()));

    // One open and close cycle of the framework stops it.
    ASSERT_EQ(fake_driver().inits.load(), fake_driver().deinits.load()) << "a device is left open";
    const int h = sarn_vyx_open(kTestDevice);
    ASSERT_GT(h, 0);
    ASSERT_EQ(0, sarn_vyx_close(h));
    EXPECT_EQ("\nPROBLEM --- THIS INTERRUPT IS NOT REGISTERED: 10000\n", trigger_output(10000));
    EXPECT_EQ(0, sarn_interrupt_register(first_refused, s.get(), 1));
}

// Simulated cores trigger from their own threads while a driver thread waits,
// handles and acknowledges: every trigger that finds its interrupt
// acknowledged sets the bits, and none is lost or doubled.
TEST(SarnInterrupt, TriggersFromCoreThreadsReachTheDriverThread)
{
    ScopedSignal s;
    constexpr int kCores = 2, kRounds = 300;
    const int numbers[kCores] = {247, 378};
    for (int c = 0; c < kCores; c++) {
        ASSERT_EQ(0, sarn_interrupt_register(numbers[c], s.get(), 1 << c));
        ASSERT_EQ(0, sarn_interrupt_enable(numbers[c]));
    }
    sarn_signal_t handled;
    ASSERT_EQ(0, sarn_signal_init(&handled));

    std::atomic<int> delivered[kCores] = {0, 0};
    const bool finished = finishes_within(
        [&] {
            std::thread driver([&] {
                int left = kCores * kRounds;
                while (left > 0) {
                    uint32_t v = sarn_signal_wait(s.get(), 0x3, SARN_SIGNAL_ATTR_WAIT_ANY);
                    for (int c = 0; c < kCores; c++) {
                        if (v & (1u << c)) {
                            sarn_signal_clear(s.get(), 1u << c);
                            delivered[c]++;
                            left--;
                            sarn_interrupt_acknowledge(numbers[c]);
                            sarn_signal_set(&handled, 1u << c);
                        }
                    }
                }
            });
            std::vector<std::thread> cores;
            for (int c = 0; c < kCores; c++) {
                cores.emplace_back([&, c] {
                    for (int i = 0; i < kRounds; i++) {
                        triggerInterrupt(numbers[c]);
                        // Like a job slot: the next completion comes only
                        // after the driver has handled this one.
                        sarn_signal_wait(&handled, 1u << c, SARN_SIGNAL_ATTR_WAIT_ANY);
                        sarn_signal_clear(&handled, 1u << c);
                    }
                });
            }
            for (auto &t : cores) t.join();
            driver.join();
        },
        60s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(kRounds, delivered[0].load());
    EXPECT_EQ(kRounds, delivered[1].load());
    sarn_signal_destroy(&handled);
}

// The hand-off watching's policy: the switch, the places the machine's idle
// time leaves in auto mode, and which mode lets a waiter watch.
#include <gtest/gtest.h>

#include <sched.h>

#include <memory>
#include <vector>

#include "kesu_host_watch.h"

namespace {

struct ScopedMode {
    explicit ScopedMode(kesu_host_watch_mode_t mode) : before(kesu_host_watch_set_mode(mode)) {}
    ~ScopedMode() { kesu_host_watch_set_mode(before); }
    kesu_host_watch_mode_t before;
};

}  // namespace

TEST(HostWatch, SwitchValues)
{
    const struct {
        const char *text;
        int mode;
    } cases[] = {
        {"off", KESU_HOST_WATCH_OFF}, {"0", KESU_HOST_WATCH_OFF},   {"on", KESU_HOST_WATCH_ON},
        {"1", KESU_HOST_WATCH_ON},    {"auto", KESU_HOST_WATCH_AUTO}, {"", -1},
        {"yes", -1},                  {"Off", -1},                  {"on ", -1},
        {nullptr, -1},
    };
    for (const auto &c : cases) EXPECT_EQ(c.mode, kesu_host_watch_parse_mode(c.text)) << (c.text ? c.text : "null");
}

// Places for watchers: half the processors that were idle between two
// samples, in whole processors.
TEST(HostWatch, IdlePlacesAreHalfTheIdleProcessors)
{
    const struct {
        uint64_t idle, total;
        int processors;
        int places;
    } cases[] = {
        {0, 800, 8, 0},     // all busy
        {800, 800, 8, 4},   // all idle
        {400, 800, 8, 2},   // four idle
        {300, 800, 8, 1},   // three idle
        {199, 800, 8, 0},   // not quite two idle
        {200, 200, 2, 1},   // two idle processors
        {100, 200, 2, 0},   // one
        {0, 0, 8, 0},       // no time passed
        {900, 800, 8, 0},   // inconsistent sample
        {800, 800, 0, 0},   // no processor count
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.places, kesu_host_watch_idle_places(c.idle, c.total, c.processors))
            << c.idle << "/" << c.total << " on " << c.processors;
}

// Off never watches; on watches within the machine's budget; a test's budget
// watches whatever the mode.
TEST(HostWatch, ModesAndTheTestBudget)
{
    {
        ScopedMode off(KESU_HOST_WATCH_OFF);
        Kesu_HostWatch none;
        EXPECT_FALSE(none);
        const int before = kesu_host_watch_set_budget(1);
        EXPECT_EQ(-1, before);
        {
            Kesu_HostWatch a, b;
            EXPECT_TRUE(a);
            EXPECT_FALSE(b);
        }
        EXPECT_EQ(1, kesu_host_watch_set_budget(before));
        Kesu_HostWatch again;
        EXPECT_FALSE(again);
    }
    {
        ScopedMode on(KESU_HOST_WATCH_ON);
        const int budget = kesu_host_watch_budget();
        std::vector<std::unique_ptr<Kesu_HostWatch>> places;
        for (int i = 0; i < budget + 2; i++) places.push_back(std::make_unique<Kesu_HostWatch>());
        int granted = 0;
        for (auto &p : places) granted += *p ? 1 : 0;
        EXPECT_EQ(budget, granted);
    }
    {
        // Auto never grants more than the machine's budget.
        ScopedMode a(KESU_HOST_WATCH_AUTO);
        const int budget = kesu_host_watch_budget();
        std::vector<std::unique_ptr<Kesu_HostWatch>> places;
        for (int i = 0; i < budget + 2; i++) places.push_back(std::make_unique<Kesu_HostWatch>());
        int granted = 0;
        for (auto &p : places) granted += *p ? 1 : 0;
        EXPECT_LE(granted, budget);
    }
}

// The phases of one wait: watch (with a place) until the watch window ends,
// then slices of sleep until the poll window ends, then a blocking sleep.
TEST(HostWatch, WaitStepsThroughWatchPollAndBlock)
{
    const int before = kesu_host_watch_set_budget(64);
    const auto now = std::chrono::steady_clock::now();
    const struct {
        std::chrono::microseconds age;
        char phase;
    } cases[] = {{std::chrono::microseconds(0), 'w'},
                 {std::chrono::microseconds(400), 'w'},
                 {std::chrono::microseconds(600), 'p'},
                 {std::chrono::microseconds(9000), 'p'},
                 {std::chrono::microseconds(11000), 'b'}};
    for (const auto &c : cases) {
        // The step is taken at a fixed time, so a stall of the test's own
        // thread (a loaded machine, a sanitizer) cannot move it to another phase.
        const kesu_host_wait_t wait = {now - c.age};
        char phase = '?';
        kesu_host_wait_step(
            wait, now,
            [&](std::chrono::steady_clock::time_point until) {
                phase = 'w';
                EXPECT_EQ(wait.start + KESU_HOST_WATCH_WINDOW, until);
            },
            [&](std::chrono::microseconds slice) {
                phase = 'p';
                EXPECT_EQ(KESU_HOST_POLL_SLICE, slice);
            },
            [&] { phase = 'b'; });
        EXPECT_EQ(c.phase, phase) << c.age.count() << " us into the wait";
    }
    kesu_host_watch_set_budget(0);
    char phase = '?';
    const kesu_host_wait_t fresh = kesu_host_wait_start();
    kesu_host_wait_step(
        fresh, fresh.start, [&](std::chrono::steady_clock::time_point) { phase = 'w'; },
        [&](std::chrono::microseconds) { phase = 'p'; }, [&] { phase = 'b'; });
    EXPECT_EQ('p', phase) << "without a place the watch phase sleeps a slice";
    kesu_host_watch_set_budget(before);
}

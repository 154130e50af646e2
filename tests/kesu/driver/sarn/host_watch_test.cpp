// The hand-off watching's policy: the switch, the places the machine's idle
// time leaves in auto mode, and which mode lets a waiter watch.
#include <gtest/gtest.h>

#include <sched.h>

#include <map>
#include <memory>
#include <string>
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

// ---- The auto policy's sampler, on a machine of the test's own ----

namespace {

// The files and the affinity mask the sampler sees.
struct FakeMachine {
    std::map<std::string, std::string> files;
    cpu_set_t mask;
    bool mask_known = true;
};
FakeMachine g_machine;

bool fake_read(const char *path, std::string *out)
{
    const auto it = g_machine.files.find(path);
    if (it == g_machine.files.end()) return false;
    *out = it->second;
    return true;
}

bool fake_affinity(cpu_set_t *set)
{
    *set = g_machine.mask;
    return g_machine.mask_known;
}

const kesu_host_watch_source_t kFake = {fake_read, fake_affinity};

cpu_set_t cpus(std::initializer_list<int> list)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : list) CPU_SET(c, &set);
    return set;
}

cpu_set_t cpu_range(int first, int last)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = first; c <= last; c++) CPU_SET(c, &set);
    return set;
}

// /proc/stat of a machine whose processor k has spent busy[k] ticks working
// (user and system halves) and idle[k] idle (with a tenth of it in I/O wait).
std::string proc_stat(const std::vector<uint64_t> &busy, const std::vector<uint64_t> &idle)
{
    uint64_t b = 0, i = 0;
    for (size_t k = 0; k < busy.size(); k++) {
        b += busy[k];
        i += idle[k];
    }
    std::string s = "cpu  " + std::to_string(b) + " 0 0 " + std::to_string(i) + " 0 0 0 0 0 0\n";
    for (size_t k = 0; k < busy.size(); k++) {
        const uint64_t wait = idle[k] / 10;
        s += "cpu" + std::to_string(k) + " " + std::to_string(busy[k] / 2) + " 0 " +
             std::to_string(busy[k] - busy[k] / 2) + " " + std::to_string(idle[k] - wait) + " " +
             std::to_string(wait) + " 0 0 0 0 0\n";
    }
    return s + "intr 12345 0 0\nctxt 999\n";
}

// A machine of `n` processors at its start: each has worked 1000 ticks and
// idled 1000, none in a control group of its own; the process may run on all.
void fresh_machine(int n)
{
    g_machine.files.clear();
    g_machine.files["/proc/stat"] = proc_stat(std::vector<uint64_t>(n, 1000), std::vector<uint64_t>(n, 1000));
    g_machine.files["/proc/loadavg"] = "0.50 0.40 0.30 1/300 4242\n";
    g_machine.files["/proc/self/cgroup"] = "0::/\n";
    g_machine.mask = cpu_range(0, n - 1);
    g_machine.mask_known = true;
}

// The machine one second (100 ticks a processor) later, with processor k idle
// for idle_ticks[k] of them.
void one_second_later(const std::vector<uint64_t> &idle_ticks)
{
    std::vector<uint64_t> busy, idle;
    for (uint64_t t : idle_ticks) {
        busy.push_back(1000 + 100 - t);
        idle.push_back(1000 + t);
    }
    g_machine.files["/proc/stat"] = proc_stat(busy, idle);
}

}  // namespace

TEST(HostWatchSampler, ParsesThePerProcessorLinesOfTheMask)
{
    const std::string modern = "cpu  40 0 40 120 0 0 0 0 0 0\n"
                               "cpu0 10 0 10 70 10 0 0 0 5 0\n"
                               "cpu1 30 0 30 30 0 1 1 1 0 0\n"
                               "intr 1 2 3\n";
    const struct {
        const char *what;
        std::string text;
        cpu_set_t mask;
        bool ok;
        uint64_t idle, total;
        int processors;
    } cases[] = {
        {"both processors", modern, cpus({0, 1}), true, 110, 193, 2},
        {"the mask's processor only", modern, cpus({1}), true, 30, 93, 1},
        {"guest time not counted twice", modern, cpus({0}), true, 80, 100, 1},
        {"a processor the file does not list", modern, cpus({5}), false, 0, 0, 0},
        {"four numbers (old kernels)", "cpu  1 2 3 4\ncpu0 10 0 10 80\n", cpus({0}), true, 80, 100, 1},
        {"seven numbers", "cpu0 10 0 10 70 10 0 0\n", cpus({0}), true, 80, 100, 1},
        {"no newline at the end", "cpu0 10 0 10 80", cpus({0}), true, 80, 100, 1},
        {"empty", "", cpus({0}), false, 0, 0, 0},
        {"only the machine's line", "cpu  10 0 10 80 0 0 0 0\n", cpus({0}), false, 0, 0, 0},
        {"three numbers", "cpu0 10 0 10\n", cpus({0}), false, 0, 0, 0},
        {"letters", "cpu0 a b c d\n", cpus({0}), false, 0, 0, 0},
        {"a word after the numbers", "cpu0 10 0 10 80 x\n", cpus({0}), false, 0, 0, 0},
        {"garbage", "\x01\x02 not a stat file\n", cpus({0}), false, 0, 0, 0},
        {"a broken line beside the mask", "cpu0 10 0 10 80\ncpu1 x\n", cpus({0}), true, 80, 100, 1},
    };
    for (const auto &c : cases) {
        uint64_t idle = 7, total = 7;
        int processors = 7;
        EXPECT_EQ(c.ok, kesu_host_watch_parse_stat(c.text.c_str(), c.mask, &idle, &total, &processors)) << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(c.idle, idle) << c.what;
        EXPECT_EQ(c.total, total) << c.what;
        EXPECT_EQ(c.processors, processors) << c.what;
    }
}

TEST(HostWatchSampler, ControlGroupLimits)
{
    const struct {
        const char *text;
        int64_t milli;
    } cases[] = {{"max 100000\n", -1},   {"150000 100000\n", 1500}, {"50000 100000", 500},
                 {"200000 50000\n", 4000}, {"-1 100000", -1},        {"100000 0\n", -1},
                 {"", -1},                 {"garbage\n", -1},        {"100000\n", -1},
                 {"100000 100000 7\n", -1}};
    for (const auto &c : cases) EXPECT_EQ(c.milli, kesu_host_watch_parse_cpu_max(c.text)) << "\"" << c.text << "\"";
    EXPECT_EQ(8, kesu_host_watch_usable(8, -1));
    EXPECT_EQ(1, kesu_host_watch_usable(8, 1500));
    EXPECT_EQ(2, kesu_host_watch_usable(8, 2999));
    EXPECT_EQ(4, kesu_host_watch_usable(4, 16000));
    EXPECT_EQ(1, kesu_host_watch_usable(8, 200)) << "at least one";
}

// Two samples one second apart: half the idle processors of the mask watch.
TEST(HostWatchSampler, CountsIdleTimeOnTheAffinityMaskOnly)
{
    const std::vector<uint64_t> two_idle = {100, 100, 0, 0, 0, 0, 0, 0};  // 0-1 idle, 2-7 busy
    const struct {
        const char *what;
        cpu_set_t mask;
        std::vector<uint64_t> idle;
        int places;
    } cases[] = {
        {"busy mask beside idle processors", cpu_range(2, 7), two_idle, 0},
        {"the whole machine", cpu_range(0, 7), two_idle, 1},
        {"the idle pair", cpus({0, 1}), two_idle, 1},
        {"one idle processor of the mask", cpu_range(1, 7), two_idle, 0},
        {"all idle", cpu_range(0, 7), std::vector<uint64_t>(8, 100), 4},
        {"exactly two processors' idle time", cpu_range(0, 3), {50, 50, 50, 50}, 1},
        {"just under two", cpu_range(0, 3), {50, 50, 50, 49}, 0},
        {"exactly four", cpu_range(0, 7), {50, 50, 50, 50, 50, 50, 50, 50}, 2},
        {"just under four", cpu_range(0, 7), {50, 50, 50, 50, 50, 50, 50, 49}, 1},
    };
    for (const auto &c : cases) {
        fresh_machine(8);
        g_machine.mask = c.mask;
        Kesu_HostWatchSampler sampler(&kFake);
        sampler.sample();
        one_second_later(c.idle);
        EXPECT_EQ(c.places, sampler.sample()) << c.what;
    }
}

// The first sample has nothing to compare with: the processors of the mask
// that no runnable thread takes now.
TEST(HostWatchSampler, FirstSampleCountsRunnableThreads)
{
    const struct {
        const char *loadavg;
        cpu_set_t mask;
        int places;
    } cases[] = {
        {"0.5 0.4 0.3 1/300 42\n", cpu_range(0, 7), 3},  // only this thread runs
        {"0.5 0.4 0.3 5/300 42\n", cpu_range(0, 7), 1},
        {"0.5 0.4 0.3 1/300 42\n", cpus({2, 3}), 0},
        {"0.5 0.4 0.3 9/300 42\n", cpu_range(0, 7), 0},
        {"garbage\n", cpu_range(0, 7), 0},
        {"", cpu_range(0, 7), 0},
    };
    for (const auto &c : cases) {
        fresh_machine(8);
        g_machine.mask = c.mask;
        g_machine.files["/proc/loadavg"] = c.loadavg;
        Kesu_HostWatchSampler sampler(&kFake);
        EXPECT_EQ(c.places, sampler.sample()) << c.loadavg;
    }
}

// Files the sampler cannot use leave no place, now and at the next sample.
TEST(HostWatchSampler, UnusableFilesLeaveNoPlace)
{
    const struct {
        const char *what;
        const char *stat;  // null: unreadable
        bool mask_known;
    } cases[] = {
        {"unreadable", nullptr, true}, {"empty", "", true}, {"garbage", "cpu0 x y\n", true},
        {"mask unknown", "", false},
    };
    for (const auto &c : cases) {
        fresh_machine(8);
        Kesu_HostWatchSampler sampler(&kFake);
        sampler.sample();
        one_second_later(std::vector<uint64_t>(8, 100));
        if (c.stat == nullptr) g_machine.files.erase("/proc/stat");
        else if (c.mask_known) g_machine.files["/proc/stat"] = c.stat;
        g_machine.mask_known = c.mask_known;
        EXPECT_EQ(0, sampler.sample()) << c.what;
        // A good sample after a bad one has nothing to compare with.
        fresh_machine(8);
        g_machine.files["/proc/loadavg"] = "9 9 9 9/300 1\n";
        EXPECT_EQ(0, sampler.sample()) << c.what;
    }
    // Old-format lines (four numbers) serve as well as new ones.
    fresh_machine(4);
    g_machine.files["/proc/stat"] = "cpu  0 0 0 0\ncpu0 0 0 10 10\ncpu1 0 0 10 10\ncpu2 0 0 10 10\ncpu3 0 0 10 10\n";
    Kesu_HostWatchSampler sampler(&kFake);
    sampler.sample();
    g_machine.files["/proc/stat"] = "cpu  0 0 0 0\ncpu0 0 0 10 110\ncpu1 0 0 10 110\ncpu2 0 0 110 10\ncpu3 0 0 10 110\n";
    EXPECT_EQ(1, sampler.sample());
}

// A control group's quota caps the processors the process may use, and what
// it leaves beside the group's own use caps the watchers.
TEST(HostWatchSampler, ControlGroupQuota)
{
    const struct {
        const char *what;
        std::map<std::string, std::string> files;
        uint64_t used_us;  // the group's use over the second between the samples
        int budget;
        int places;
    } cases[] = {
        {"no group file", {}, 0, 3, 4},
        {"no limit", {{"/proc/self/cgroup", "0::/job\n"}, {"/sys/fs/cgroup/job/cpu.max", "max 100000\n"}}, 0, 3, 4},
        {"two processors, unused",
         {{"/proc/self/cgroup", "0::/job\n"}, {"/sys/fs/cgroup/job/cpu.max", "200000 100000\n"}},
         0,
         0,
         1},
        {"two processors, one and a half used",
         {{"/proc/self/cgroup", "0::/job\n"}, {"/sys/fs/cgroup/job/cpu.max", "200000 100000\n"}},
         1500000,
         0,
         0},
        {"six processors, two used",
         {{"/proc/self/cgroup", "0::/job/step\n"},
          {"/sys/fs/cgroup/job/step/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/job/cpu.max", "600000 100000\n"}},
         2000000,
         2,
         2},
        {"older hierarchy, three processors",
         {{"/proc/self/cgroup", "4:memory:/x\n3:cpu,cpuacct:/grp\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/grp/cpu.cfs_quota_us", "300000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/grp/cpu.cfs_period_us", "100000\n"}},
         0,
         1,
         1},
        {"older hierarchy, no limit",
         {{"/proc/self/cgroup", "3:cpu,cpuacct:/grp\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/grp/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/grp/cpu.cfs_period_us", "100000\n"}},
         0,
         3,
         4},
    };
    for (const auto &c : cases) {
        fresh_machine(8);
        for (const auto &f : c.files) g_machine.files[f.first] = f.second;
        // The group's use, where the unified hierarchy's limit is set.
        std::string stat_file;
        for (const auto &f : c.files)
            if (f.first.find("cpu.max") != std::string::npos && f.second.compare(0, 3, "max") != 0)
                stat_file = f.first.substr(0, f.first.size() - 7) + "cpu.stat";
        if (!stat_file.empty()) g_machine.files[stat_file] = "usage_usec 5000000\nuser_usec 1\n";
        Kesu_HostWatchSampler sampler(&kFake);
        EXPECT_EQ(c.budget, sampler.budget()) << c.what;
        sampler.sample();
        one_second_later(std::vector<uint64_t>(8, 100));
        if (!stat_file.empty())
            g_machine.files[stat_file] = "usage_usec " + std::to_string(5000000 + c.used_us) + "\nuser_usec 1\n";
        EXPECT_EQ(c.places, sampler.sample()) << c.what;
    }
}

// Numbers no real group gives but that parse: a quota of more processors than
// an int counts, a use over the interval that overflows its thousandths, an
// interval whose ticks overflow its microseconds. The arithmetic does not
// overflow (UndefinedBehaviorSanitizer watches the signed part) and such a
// group counts as unlimited: the places are those of the idle time alone.
TEST(HostWatchSampler, OddControlGroupNumbersCountAsNoLimit)
{
    // Every processor idle over the interval: four places without a limit.
    // `ticks` per processor, all idle; the first processor takes `extra` more.
    auto idle_stat = [](uint64_t ticks, uint64_t extra) {
        std::string s = "cpu  0 0 0 0 0 0 0 0 0 0\n";
        for (int k = 0; k < 8; k++) {
            s += "cpu" + std::to_string(k) + " 1000 0 0 " + std::to_string(1000 + ticks + (k == 0 ? extra : 0)) +
                 " 0 0 0 0 0 0\n";
        }
        return s;
    };
    // 129551483629662181 ticks: times 10^6 they wrap to 832 in 64 bits, which
    // over 100 ticks a second and 8 processors would be one microsecond.
    const uint64_t wrap_ticks = 129551483629662181ull;
    const struct {
        const char *what;
        const char *cpu_max;
        uint64_t used_us;  // the group's use between the samples
        uint64_t ticks;    // per processor between the samples
        uint64_t extra;
        int places = 4;
    } cases[] = {
        {"a quota of 9 * 10^15 processors", "9000000000000000 1\n", 0, 100, 0},
        {"a quota of 9 * 10^15 processors, half used", "9000000000000000 1\n", 4500000000000000000ull / 1000, 100, 0},
        {"a use whose thousandths overflow", "200000 100000\n", 18000000000000000000ull, 100, 0},
        {"a use that wraps to a negative rate", "1000000000000000 1\n", 9500000000000000ull, wrap_ticks / 8,
         wrap_ticks % 8},
        // A quota of four processors used by half of what it allows, over a
        // plain second: a limit that fits is still applied.
        {"four processors, two used: two left, one watcher", "400000 100000\n", 2000000, 100, 0, 1},
    };
    for (const auto &c : cases) {
        fresh_machine(8);
        g_machine.files["/proc/self/cgroup"] = "0::/job\n";
        g_machine.files["/sys/fs/cgroup/job/cpu.max"] = c.cpu_max;
        g_machine.files["/sys/fs/cgroup/job/cpu.stat"] = "usage_usec 5000000\n";
        g_machine.files["/proc/stat"] = idle_stat(0, 0);
        Kesu_HostWatchSampler sampler(&kFake);
        sampler.sample();
        g_machine.files["/proc/stat"] = idle_stat(c.ticks, c.extra);
        g_machine.files["/sys/fs/cgroup/job/cpu.stat"] = "usage_usec " + std::to_string(5000000 + c.used_us) + "\n";
        EXPECT_EQ(c.places, sampler.sample()) << c.what;
    }
}

// Waiting for a hand-off between threads, on the host that runs the emulated
// device.
//
// The driver's worker, the simulated cores and a synchronous caller hand every
// job to one another, and a thread that sleeps through the wait is woken tens
// of microseconds after the hand-off (more on a loaded machine). Every such
// wait goes through the same three phases (kesu_host_wait_step):
//   1. watch: for its first half millisecond the thread looks for the hand-off
//      without sleeping, yielding its processor between rounds of looks, when
//      the watching policy gives it a place (below);
//   2. poll: up to 10 ms into the wait it sleeps in slices of 100 microseconds,
//      looking between them;
//   3. block: then it sleeps until it is woken.
//
// Watching pays only on processors that would otherwise idle: on a machine busy
// with other work a watcher takes time from the threads it waits for. So the
// threads of a process share a budget of watchers, (processors the process may
// use - 1) / 2 at once (none with two processors), where the processors it may
// use are those of its affinity mask, no more than its control group's CPU
// quota allows; the switch KESU_HOST_WATCH (environment, read once) chooses
// the policy:
//   auto (the default): watch only while processors the process may use are
//        idle. Their idle time is sampled from the per-processor lines of
//        /proc/stat at most every 50 ms; at most half of those idle
//        processors watch, within the budget and within what the control
//        group's quota leaves beside the group's own use;
//   on:  watch within the budget whatever the machine's load;
//   off: never watch (every wait polls, then blocks).
// A thread refused a place waits as it would have without the watching.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

// ---- Policy ----

typedef enum kesu_host_watch_mode_t {
    KESU_HOST_WATCH_OFF = 0,
    KESU_HOST_WATCH_ON = 1,
    KESU_HOST_WATCH_AUTO = 2,
} kesu_host_watch_mode_t;

// The name of the switch in the environment.
#define KESU_HOST_WATCH_ENV "KESU_HOST_WATCH"

// The mode in force: the switch's value at first use (auto when it is unset;
// an unknown value prints one line and counts as auto).
kesu_host_watch_mode_t kesu_host_watch_mode();
// Replaces the mode (tests, benchmarks); returns the mode it replaced.
kesu_host_watch_mode_t kesu_host_watch_set_mode(kesu_host_watch_mode_t mode);
// "off", "on" or "auto" (also "0" and "1"): the mode, or -1 for anything else.
int kesu_host_watch_parse_mode(const char *text);

// Auto mode: how many watchers the machine's idle time leaves room for, given
// the idle and total processor time between two samples and the number of
// processors online (half the idle processors, rounded down).
int kesu_host_watch_idle_places(uint64_t idle_delta, uint64_t total_delta, int processors);

// ---- The auto policy's sampler ----

// What the sampler reads: the real files and the affinity mask, or a test's.
typedef struct kesu_host_watch_source_t {
    // The contents of a file: false when it cannot be read.
    bool (*read_file)(const char *path, std::string *out);
    // The processors the process may run on: false when unknown.
    bool (*affinity)(cpu_set_t *set);
} kesu_host_watch_source_t;

// The files of the machine and the process's own affinity mask.
const kesu_host_watch_source_t *kesu_host_watch_system_source();

// Idle and total processor time (clock ticks) of the processors of `mask`,
// from their "cpuN" lines of /proc/stat text (4 to 10 numbers a line: older
// kernels give fewer; idle counts idle and I/O wait). False when no processor
// of the mask has a line, or when one of them has a line that cannot be read.
bool kesu_host_watch_parse_stat(const char *text, const cpu_set_t &mask, uint64_t *idle, uint64_t *total,
                                int *processors);

// A control group's CPU limit in thousandths of a processor, from the text of
// its cpu.max ("max 100000", "150000 100000"), or -1 when it sets none (or
// cannot be read).
int64_t kesu_host_watch_parse_cpu_max(const char *text);

// The processors that a quota of `quota_milli` thousandths (-1: none) leaves
// of `processors`, in whole processors and at least one.
int kesu_host_watch_usable(int processors, int64_t quota_milli);

// The sampler of the auto policy: one per process (the policy's own), or a
// test's on a source of its own.
class Kesu_HostWatchSampler {
public:
    explicit Kesu_HostWatchSampler(const kesu_host_watch_source_t *source) : m_source(source) {}
    // Takes a sample: the places for watchers it leaves. With an earlier
    // sample: half the processors of the affinity mask that were idle since
    // then, no more than the control group's quota left beside the group's
    // use; the first: half the usable processors that nothing runs on now.
    // 0 when the files cannot be read.
    int sample();
    // The budget of watchers: (usable processors - 1) / 2.
    int budget();

private:
    const kesu_host_watch_source_t *m_source;
    bool m_have_prev = false;
    uint64_t m_prev_idle = 0;
    uint64_t m_prev_total = 0;
    bool m_have_usage = false;
    uint64_t m_prev_usage_us = 0;
};

// Takes a place: true when the caller may watch now (it then calls
// kesu_host_watch_end when it stops watching).
bool kesu_host_watch_begin();
void kesu_host_watch_end();

// The budget of the machine, and a replacement of it for tests: while a
// replacement is in force every waiter watches within it, whatever the mode
// and the machine's load; a negative value returns to the machine's budget
// and the mode. The setter returns the replacement it replaced (-1: none).
int kesu_host_watch_budget();
int kesu_host_watch_set_budget(int budget);

// A place in the budget for the lifetime of the object, when one is free.
class Kesu_HostWatch {
public:
    Kesu_HostWatch() : m_on(kesu_host_watch_begin()) {}
    ~Kesu_HostWatch()
    {
        if (m_on) kesu_host_watch_end();
    }
    Kesu_HostWatch(const Kesu_HostWatch &) = delete;
    Kesu_HostWatch &operator=(const Kesu_HostWatch &) = delete;
    explicit operator bool() const { return m_on; }

private:
    bool m_on;
};

// ---- The wait ----

constexpr std::chrono::microseconds KESU_HOST_WATCH_WINDOW{500};  // watch phase
constexpr std::chrono::microseconds KESU_HOST_POLL_SLICE{100};    // one sleep of the poll phase
constexpr std::chrono::milliseconds KESU_HOST_POLL_WINDOW{10};    // end of the poll phase

// Looks at `ready()` until it is true (then returns true) or the steady clock
// passes `until` (false), yielding the processor between rounds of looks.
template <typename Ready>
bool kesu_host_watch_until(Ready &&ready, std::chrono::steady_clock::time_point until)
{
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (ready()) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        sched_yield();
    }
}

// One wait, from its start (the phases count from there).
typedef struct kesu_host_wait_t {
    std::chrono::steady_clock::time_point start;
} kesu_host_wait_t;

inline kesu_host_wait_t kesu_host_wait_start() { return kesu_host_wait_t{std::chrono::steady_clock::now()}; }

// One step of a wait whose hand-off has not come yet; the caller looks again
// after it. In the watch phase, with a place: watch(until) looks without
// sleeping up to `until`, the end of the phase. In the poll phase, or in the
// watch phase without a place: sleep(KESU_HOST_POLL_SLICE) sleeps at most that
// long. After it: block() sleeps until woken (a thread that must look at
// something else now and then may sleep a slice there too). `now` is the time
// the step is taken at.
template <typename Watch, typename Sleep, typename Block>
void kesu_host_wait_step(const kesu_host_wait_t &wait, std::chrono::steady_clock::time_point now, Watch &&watch,
                         Sleep &&sleep, Block &&block)
{
    const auto watch_end = wait.start + KESU_HOST_WATCH_WINDOW;
    if (now < watch_end) {
        Kesu_HostWatch place;
        if (place) {
            watch(watch_end);
            return;
        }
    }
    if (now < wait.start + KESU_HOST_POLL_WINDOW) {
        sleep(KESU_HOST_POLL_SLICE);
        return;
    }
    block();
}

template <typename Watch, typename Sleep, typename Block>
void kesu_host_wait_step(const kesu_host_wait_t &wait, Watch &&watch, Sleep &&sleep, Block &&block)
{
    kesu_host_wait_step(wait, std::chrono::steady_clock::now(), std::forward<Watch>(watch), std::forward<Sleep>(sleep),
                        std::forward<Block>(block));
}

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
// run on - 1) / 2 at once (none on a machine of two processors), and the
// switch KESU_HOST_WATCH (environment, read once) chooses the policy:
//   auto (the default): watch only while the machine has idle processors. The
//        share of idle processor time is sampled from /proc/stat at most every
//        50 ms; at most half the idle processors watch, within the budget;
//   on:  watch within the budget whatever the machine's load;
//   off: never watch (every wait polls, then blocks).
// A thread refused a place waits as it would have without the watching.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstdint>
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

// Watching for a hand-off without sleeping, on the host that runs the
// emulated device.
//
// The driver's worker, the simulated cores and a synchronous caller hand every
// job to one another, and a thread that sleeps through the wait is woken tens
// of microseconds after the hand-off (more on a loaded machine). A thread that
// expects a hand-off soon may instead watch for it, yielding its processor
// between looks. That pays only on processors that would otherwise idle, so
// the threads of a process share a budget of watchers: (processors the
// process may run on - 1) / 2 at once, none on a machine of two processors.
// A thread refused by the budget waits as it would have without it.
#pragma once

#include <sched.h>

#include <chrono>

// Takes a place in the budget: true when the caller may watch (it then calls
// kesu_host_watch_end when it stops watching).
bool kesu_host_watch_begin();
void kesu_host_watch_end();

// The budget, and a replacement of it (tests make every waiter watch, or
// none, whatever the machine); the setter returns the budget it replaced.
int kesu_host_watch_budget();
int kesu_host_watch_set_budget(int budget);

// The watch itself: looks at `ready()` until it is true (then returns true)
// or the steady clock passes `until` (false), yielding the processor between
// rounds of looks.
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

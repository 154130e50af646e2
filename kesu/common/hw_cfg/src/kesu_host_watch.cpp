/*
 * Keeps a process-wide watcher count and its limit in two atomics, the limit worked out on first
 * use.
 */
#include "kesu_host_watch.h"

#include <sched.h>

#include <atomic>

namespace {

std::atomic<int> g_watchers{0};
std::atomic<int> g_budget{-1};  // -1: not worked out yet

int processors_available()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed query counts as one processor, giving a budget of 0.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

}  // namespace

int kesu_host_watch_budget()
{
    int budget = g_budget.load(std::memory_order_relaxed);
    if (budget < 0) {
        int expected = -1;
        budget = (processors_available() - 1) / 2;
        // If another thread stored a budget first, the exchange fails and leaves that value in
        // expected.
        if (!g_budget.compare_exchange_strong(expected, budget, std::memory_order_relaxed)) budget = expected;
    }
    return budget;
}

int kesu_host_watch_set_budget(int budget)
{
    const int before = kesu_host_watch_budget();
    // A stored negative would read as not worked out.
    g_budget.store(budget < 0 ? 0 : budget, std::memory_order_relaxed);
    return before;
}

bool kesu_host_watch_begin()
{
    const int budget = kesu_host_watch_budget();
    int n = g_watchers.load(std::memory_order_relaxed);
    while (n < budget) {
        // A failed exchange reloads n, so the limit is checked again.
        if (g_watchers.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

void kesu_host_watch_end() { g_watchers.fetch_sub(1, std::memory_order_relaxed); }

#include "kesu_host_watch.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kModeUnset = -1;
constexpr std::chrono::milliseconds kSampleInterval{50};

std::atomic<int> g_watchers{0};
std::atomic<int> g_budget{-1};    // the machine's budget; -1: not worked out yet
std::atomic<int> g_override{-1};  // a test's replacement of it; -1: none
std::atomic<int> g_mode{kModeUnset};

// Auto mode: the places the last sample of the machine's idle time left, and
// when the next sample is due (steady clock, nanoseconds since its epoch).
std::atomic<int> g_idle_places{0};
std::atomic<int64_t> g_next_sample_ns{0};
std::mutex g_sample_lock;  // the sampler's previous reading (try-locked only)
uint64_t g_prev_idle = 0;
uint64_t g_prev_total = 0;
bool g_have_prev = false;

int processors_available()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

int processors_online()
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

// Reads the first bytes of a file of /proc into `buf` (NUL-terminated): its
// length, or 0 when it cannot be read.
size_t read_proc(const char *path, char *buf, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    return (size_t)n;
}

// The machine's idle and total processor time so far, from the first line of
// /proc/stat ("cpu user nice system idle iowait irq softirq steal ...").
bool read_cpu_times(uint64_t *idle, uint64_t *total)
{
    char buf[256];
    if (read_proc("/proc/stat", buf, sizeof buf) == 0 || strncmp(buf, "cpu ", 4) != 0) return false;
    uint64_t v[8] = {};
    const char *p = buf + 4;
    for (int i = 0; i < 8; i++) {
        char *end = nullptr;
        v[i] = strtoull(p, &end, 10);
        if (end == p) return false;
        p = end;
    }
    *idle = v[3] + v[4];
    *total = 0;
    for (uint64_t x : v) *total += x;
    return true;
}

// Runnable threads of the whole machine at this moment (the fourth field of
// /proc/loadavg, "running/total"), or -1.
int read_runnable()
{
    char buf[128];
    if (read_proc("/proc/loadavg", buf, sizeof buf) == 0) return -1;
    const char *slash = strchr(buf, '/');
    if (slash == nullptr) return -1;
    const char *p = slash;
    while (p > buf && p[-1] != ' ') p--;
    return atoi(p);
}

// Auto mode: takes a new sample when one is due (one thread at a time; the
// others go on with the last one) and returns the places it leaves.
int idle_places()
{
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t due = g_next_sample_ns.load(std::memory_order_relaxed);
    if (now < due) return g_idle_places.load(std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(g_sample_lock, std::try_to_lock);
    if (!lock.owns_lock()) return g_idle_places.load(std::memory_order_relaxed);
    due = g_next_sample_ns.load(std::memory_order_relaxed);
    if (now < due) return g_idle_places.load(std::memory_order_relaxed);
    g_next_sample_ns.store(now + std::chrono::duration_cast<std::chrono::nanoseconds>(kSampleInterval).count(),
                           std::memory_order_relaxed);
    const int online = processors_online();
    int places = 0;
    uint64_t idle = 0, total = 0;
    if (read_cpu_times(&idle, &total)) {
        if (g_have_prev && total > g_prev_total) {
            places = kesu_host_watch_idle_places(idle - g_prev_idle, total - g_prev_total, online);
        } else {
            // No earlier sample to compare with: the processors that nothing
            // runs on at this moment (this thread runs).
            const int runnable = read_runnable();
            if (runnable > 0 && runnable < online) places = (online - runnable) / 2;
        }
        g_prev_idle = idle;
        g_prev_total = total;
        g_have_prev = true;
    }
    g_idle_places.store(places, std::memory_order_relaxed);
    return places;
}

}  // namespace

int kesu_host_watch_parse_mode(const char *text)
{
    if (text == nullptr) return -1;
    if (strcmp(text, "off") == 0 || strcmp(text, "0") == 0) return KESU_HOST_WATCH_OFF;
    if (strcmp(text, "on") == 0 || strcmp(text, "1") == 0) return KESU_HOST_WATCH_ON;
    if (strcmp(text, "auto") == 0) return KESU_HOST_WATCH_AUTO;
    return -1;
}

kesu_host_watch_mode_t kesu_host_watch_mode()
{
    int mode = g_mode.load(std::memory_order_relaxed);
    if (mode == kModeUnset) {
        const char *text = getenv(KESU_HOST_WATCH_ENV);
        int parsed = KESU_HOST_WATCH_AUTO;
        if (text != nullptr && text[0] != '\0') {
            parsed = kesu_host_watch_parse_mode(text);
            if (parsed < 0) {
                fprintf(stderr, "%s=%s: not off, on or auto; auto is used\n", KESU_HOST_WATCH_ENV, text);
                parsed = KESU_HOST_WATCH_AUTO;
            }
        }
        int expected = kModeUnset;
        mode = g_mode.compare_exchange_strong(expected, parsed, std::memory_order_relaxed) ? parsed : expected;
    }
    return (kesu_host_watch_mode_t)mode;
}

kesu_host_watch_mode_t kesu_host_watch_set_mode(kesu_host_watch_mode_t mode)
{
    const kesu_host_watch_mode_t before = kesu_host_watch_mode();
    g_mode.store(mode, std::memory_order_relaxed);
    return before;
}

int kesu_host_watch_idle_places(uint64_t idle_delta, uint64_t total_delta, int processors)
{
    if (total_delta == 0 || processors <= 0 || idle_delta > total_delta) return 0;
    // Whole idle processors, halved: the hand-off partners of the watchers
    // (and of other processes' watchers) need the other half.
    const uint64_t idle_processors = idle_delta * (uint64_t)processors / total_delta;
    return (int)(idle_processors / 2);
}

int kesu_host_watch_budget()
{
    int budget = g_budget.load(std::memory_order_relaxed);
    if (budget < 0) {
        int expected = -1;
        budget = (processors_available() - 1) / 2;
        if (!g_budget.compare_exchange_strong(expected, budget, std::memory_order_relaxed)) budget = expected;
    }
    return budget;
}

int kesu_host_watch_set_budget(int budget)
{
    return g_override.exchange(budget < 0 ? -1 : budget, std::memory_order_relaxed);
}

bool kesu_host_watch_begin()
{
    int places = g_override.load(std::memory_order_relaxed);
    if (places < 0) {
        switch (kesu_host_watch_mode()) {
        case KESU_HOST_WATCH_OFF:
            return false;
        case KESU_HOST_WATCH_ON:
            places = kesu_host_watch_budget();
            break;
        case KESU_HOST_WATCH_AUTO: {
            const int budget = kesu_host_watch_budget();
            if (budget == 0) return false;
            const int idle = idle_places();
            places = idle < budget ? idle : budget;
            break;
        }
        }
    }
    int n = g_watchers.load(std::memory_order_relaxed);
    while (n < places) {
        if (g_watchers.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

void kesu_host_watch_end() { g_watchers.fetch_sub(1, std::memory_order_relaxed); }

#include "kesu_host_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr int kModeUnset = -1;
constexpr std::chrono::milliseconds kSampleInterval{50};

std::atomic<int> g_watchers{0};
std::atomic<int> g_budget{-1};    // the machine's budget; -1: not worked out yet
std::atomic<int> g_override{-1};  // a test's replacement of it; -1: none
std::atomic<int> g_mode{kModeUnset};

// Auto mode: the places the last sample left, and when the next sample is due
// (steady clock, nanoseconds since its epoch).
std::atomic<int> g_idle_places{0};
std::atomic<int64_t> g_next_sample_ns{0};
std::mutex g_sample_lock;  // the policy's sampler (try-locked only)

bool system_read_file(const char *path, std::string *out)
{
    // Enough for the per-processor lines of /proc/stat on large machines.
    constexpr size_t kMax = 1 << 20;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0 || out->size() >= kMax) break;
        out->append(buf, (size_t)n);
    }
    close(fd);
    return true;
}

bool system_affinity(cpu_set_t *set)
{
    CPU_ZERO(set);
    return sched_getaffinity(0, sizeof *set, set) == 0;
}

const kesu_host_watch_source_t kSystemSource = {system_read_file, system_affinity};

// An unsigned decimal number at p (after blanks), p moved past it: false when
// there is none.
bool parse_number(const char *&p, uint64_t *v)
{
    while (*p == ' ' || *p == '\t') p++;
    if (*p < '0' || *p > '9') return false;
    char *end = nullptr;
    errno = 0;
    *v = strtoull(p, &end, 10);
    if (errno != 0) return false;
    p = end;
    return true;
}

// Calls f(line) for each line of the text, without its newline.
template <typename F>
void for_each_line(const std::string &text, F &&f)
{
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t eol = text.find('\n', pos);
        f(text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos));
        if (eol == std::string::npos) break;
        pos = eol + 1;
    }
}

// The value of `key` in a file of "key value" lines (cpu.stat), or false.
bool keyed_value(const std::string &text, const char *key, uint64_t *v)
{
    const size_t len = strlen(key);
    bool found = false;
    for_each_line(text, [&](const std::string &line) {
        if (found || line.size() <= len || line.compare(0, len, key) != 0 || line[len] != ' ') return;
        const char *p = line.c_str() + len;
        found = parse_number(p, v);
    });
    return found;
}

// The control group's CPU limit (thousandths of a processor, -1: none) and,
// where it can be read, the group's processor time so far (microseconds).
struct Quota {
    int64_t milli = -1;
    bool have_usage = false;
    uint64_t usage_us = 0;
};

// The group's path in the unified hierarchy ("0::/path") and for the cpu
// controller of the older one ("N:cpu,cpuacct:/path"), from /proc/self/cgroup.
void cgroup_paths(const std::string &text, std::string *unified, std::string *cpu)
{
    for_each_line(text, [&](const std::string &line) {
        const size_t c1 = line.find(':');
        const size_t c2 = c1 == std::string::npos ? std::string::npos : line.find(':', c1 + 1);
        if (c2 == std::string::npos) return;
        const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
        const std::string path = line.substr(c2 + 1);
        if (path.empty() || path[0] != '/') return;
        if (line.compare(0, c1, "0") == 0 && controllers.empty()) *unified = path;
        if (("," + controllers + ",").find(",cpu,") != std::string::npos) *cpu = path;
    });
}

// The parent of a group's path ("/a/b" -> "/a", "/a" -> "/"); false at the root.
bool parent_path(std::string *path)
{
    if (*path == "/") return false;
    const size_t slash = path->rfind('/');
    *path = slash == 0 || slash == std::string::npos ? "/" : path->substr(0, slash);
    return true;
}

std::string join(const char *root, const std::string &path, const char *file)
{
    std::string s = root;
    if (path != "/") s += path;
    return s + "/" + file;
}

// The tightest limit of the group and its ancestors, and the use of the group
// that sets it.
Quota read_quota(const kesu_host_watch_source_t *src)
{
    Quota q;
    std::string text, unified, cpu;
    if (!src->read_file("/proc/self/cgroup", &text)) return q;
    cgroup_paths(text, &unified, &cpu);
    if (!unified.empty()) {
        std::string path = unified;
        for (int depth = 0; depth < 64; depth++) {
            std::string max;
            if (src->read_file(join("/sys/fs/cgroup", path, "cpu.max").c_str(), &max)) {
                const int64_t milli = kesu_host_watch_parse_cpu_max(max.c_str());
                if (milli >= 0 && (q.milli < 0 || milli < q.milli)) {
                    q.milli = milli;
                    std::string stat;
                    q.have_usage = src->read_file(join("/sys/fs/cgroup", path, "cpu.stat").c_str(), &stat) &&
                                   keyed_value(stat, "usage_usec", &q.usage_us);
                }
            }
            if (!parent_path(&path)) break;
        }
    }
    if (q.milli < 0 && !cpu.empty()) {
        for (const char *root : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
            std::string quota, period;
            if (!src->read_file(join(root, cpu, "cpu.cfs_quota_us").c_str(), &quota) ||
                !src->read_file(join(root, cpu, "cpu.cfs_period_us").c_str(), &period))
                continue;
            while (!quota.empty() && isspace((unsigned char)quota.back())) quota.pop_back();
            q.milli = kesu_host_watch_parse_cpu_max((quota + " " + period).c_str());
            std::string usage;
            uint64_t ns = 0;
            if (q.milli >= 0 && src->read_file(join(root, cpu, "cpuacct.usage").c_str(), &usage)) {
                const char *p = usage.c_str();
                q.have_usage = parse_number(p, &ns);
                q.usage_us = ns / 1000;
            }
            break;
        }
    }
    return q;
}

// Runnable threads of the whole machine at this moment (the fourth field of
// /proc/loadavg, "running/total"), or -1.
int read_runnable(const kesu_host_watch_source_t *src)
{
    std::string text;
    if (!src->read_file("/proc/loadavg", &text)) return -1;
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return -1;
    size_t start = slash;
    while (start > 0 && text[start - 1] != ' ') start--;
    const char *p = text.c_str() + start;
    uint64_t v = 0;
    if (!parse_number(p, &v) || *p != '/' || v > 1000000) return -1;
    return (int)v;
}

Kesu_HostWatchSampler &policy_sampler()
{
    static Kesu_HostWatchSampler sampler(&kSystemSource);
    return sampler;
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
    // The sample reads files, where a waiting thread could be cancelled:
    // it is taken whole, and the thread is cancelled in its wait instead.
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    const int places = policy_sampler().sample();
    pthread_setcancelstate(cancel_state, nullptr);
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
        int cancel_state = PTHREAD_CANCEL_ENABLE;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);  // as for a sample
        budget = policy_sampler().budget();
        pthread_setcancelstate(cancel_state, nullptr);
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

const kesu_host_watch_source_t *kesu_host_watch_system_source() { return &kSystemSource; }

bool kesu_host_watch_parse_stat(const char *text, const cpu_set_t &mask, uint64_t *idle, uint64_t *total,
                                int *processors)
{
    *idle = 0;
    *total = 0;
    *processors = 0;
    if (text == nullptr) return false;
    for (const char *line = text; *line != '\0';) {
        const char *eol = strchr(line, '\n');
        const char *next = eol != nullptr ? eol + 1 : line + strlen(line);
        // "cpuN" lines only: the first line ("cpu ") is the whole machine's.
        if (strncmp(line, "cpu", 3) == 0 && line[3] >= '0' && line[3] <= '9') {
            const char *p = line + 3;
            uint64_t cpu = 0;
            if (!parse_number(p, &cpu)) return false;
            if (cpu < CPU_SETSIZE && CPU_ISSET((int)cpu, &mask)) {
                // user nice system idle [iowait irq softirq steal [guest
                // guest_nice]]; guest time is counted in user time already.
                uint64_t v[10] = {};
                int n = 0;
                while (n < 10 && parse_number(p, &v[n])) n++;
                while (*p == ' ' || *p == '\t' || *p == '\r') p++;
                if (n < 4 || (*p != '\n' && *p != '\0')) return false;
                uint64_t sum = 0;
                for (int i = 0; i < n && i < 8; i++) sum += v[i];
                *idle += v[3] + (n > 4 ? v[4] : 0);
                *total += sum;
                ++*processors;
            }
        }
        line = next;
    }
    return *processors > 0;
}

int64_t kesu_host_watch_parse_cpu_max(const char *text)
{
    if (text == nullptr) return -1;
    const char *p = text;
    while (*p == ' ' || *p == '\t') p++;
    // "max", or the older hierarchy's -1: no limit.
    if (*p == 'm' || *p == '-') return -1;
    uint64_t quota = 0, period = 0;
    if (!parse_number(p, &quota) || !parse_number(p, &period) || period == 0 || quota > UINT64_MAX / 1000)
        return -1;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    if (*p != '\0') return -1;
    const uint64_t milli = quota * 1000 / period;
    return milli > (uint64_t)INT64_MAX ? -1 : (int64_t)milli;
}

int kesu_host_watch_usable(int processors, int64_t quota_milli)
{
    int usable = processors > 0 ? processors : 1;
    if (quota_milli >= 0 && quota_milli / 1000 < usable) usable = (int)(quota_milli / 1000);
    return usable > 0 ? usable : 1;
}

int Kesu_HostWatchSampler::budget()
{
    cpu_set_t mask;
    const int processors = m_source->affinity(&mask) ? CPU_COUNT(&mask) : 1;
    return (kesu_host_watch_usable(processors, read_quota(m_source).milli) - 1) / 2;
}

namespace {

// The whole processors the group's quota leaves beside the group's own use
// over the interval of `total_delta` ticks of `processors` processors (each
// processor's line advances by the time that passed). False when the quota
// sets no limit, and when a number does not fit the arithmetic (a quota of
// more processors than an int counts, a use or an interval whose
// microseconds or thousandths overflow 64 bits): numbers no real group
// gives, so such a group counts as unlimited.
bool quota_left(const Quota &quota, bool have_prev_usage, uint64_t prev_usage_us, uint64_t total_delta,
                int processors, int *left)
{
    if (quota.milli < 0 || processors <= 0) return false;
    uint64_t used_milli = 0;
    if (quota.have_usage && have_prev_usage && quota.usage_us >= prev_usage_us) {
        const long tck = sysconf(_SC_CLK_TCK);
        const uint64_t ticks_per_s = tck > 0 ? (uint64_t)tck : 100;
        if (total_delta > UINT64_MAX / 1000000u) return false;
        const uint64_t elapsed_us = total_delta * 1000000u / ticks_per_s / (uint64_t)processors;
        const uint64_t used_us = quota.usage_us - prev_usage_us;
        if (elapsed_us > 0) {
            if (used_us > UINT64_MAX / 1000) return false;
            used_milli = used_us * 1000 / elapsed_us;
        }
    }
    const uint64_t left_milli = used_milli < (uint64_t)quota.milli ? (uint64_t)quota.milli - used_milli : 0;
    if (left_milli / 1000 > (uint64_t)INT_MAX) return false;
    *left = (int)(left_milli / 1000);
    return true;
}

}  // namespace

int Kesu_HostWatchSampler::sample()
{
    cpu_set_t mask;
    std::string stat;
    uint64_t idle = 0, total = 0;
    int processors = 0;
    if (!m_source->affinity(&mask) || !m_source->read_file("/proc/stat", &stat) ||
        !kesu_host_watch_parse_stat(stat.c_str(), mask, &idle, &total, &processors)) {
        m_have_prev = false;
        m_have_usage = false;
        return 0;
    }
    const Quota quota = read_quota(m_source);
    int places = 0;
    if (m_have_prev && total > m_prev_total && idle >= m_prev_idle) {
        const uint64_t total_delta = total - m_prev_total;
        places = kesu_host_watch_idle_places(idle - m_prev_idle, total_delta, processors);
        int left = 0;
        if (quota_left(quota, m_have_usage, m_prev_usage_us, total_delta, processors, &left) && left / 2 < places)
            places = left / 2;
    } else {
        // No earlier sample to compare with: the usable processors that
        // nothing runs on at this moment (this thread runs).
        const int usable = kesu_host_watch_usable(processors, quota.milli);
        const int runnable = read_runnable(m_source);
        if (runnable > 0 && runnable < usable) places = (usable - runnable) / 2;
    }
    m_have_prev = true;
    m_prev_idle = idle;
    m_prev_total = total;
    m_have_usage = quota.have_usage;
    m_prev_usage_us = quota.usage_us;
    return places;
}

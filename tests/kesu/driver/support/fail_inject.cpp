/*
 * Counts allocations and thread starts and makes one chosen call fail. Each __wrap_ function,
 * reached through the linker's symbol wrapping, asks take() first, then either returns the failure
 * or passes the call on to its __real_ counterpart. The counters, one per kind, are shared with
 * the functions the tests call.
 */
#include "fail_inject.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);
int __real_pthread_create(pthread_t *tid, const pthread_attr_t *attr, void *(*fn)(void *), void *arg);
// operator new(size_t, const std::nothrow_t &), by its symbol.
void *__real__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &tag) noexcept;
}

namespace failinject {
namespace {

struct Counter {
    bool active = false;
    pthread_t thread = 0;
    int64_t calls = 0;
    int64_t fail_at = -1;  // -1: never
    bool fired = false;
};

// The tests arm and read the counters while the driver's threads run: one
// lock around every access (the calls it guards are few).
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Counter g_counter[2];

// True when this call of the kind must fail.
bool take(Kind kind)
{
    pthread_mutex_lock(&g_lock);
    Counter &c = g_counter[kind];
    bool fail = false;
    if (c.active && (c.thread == 0 || pthread_equal(c.thread, pthread_self()))) {
        // Compared before the increment, so the numbering starts at 0: with fail_at 1 the first
        // matching call passes, the second fails, and the third passes because calls is then 2.
        fail = c.calls == c.fail_at;
        c.calls++;
        if (fail) c.fired = true;
    }
    pthread_mutex_unlock(&g_lock);
    return fail;
}

}  // namespace

void count(Kind kind, pthread_t thread) { arm(kind, -1, thread); }

void arm(Kind kind, int64_t nth, pthread_t thread)
{
    pthread_mutex_lock(&g_lock);
    // Replacing the whole counter also resets calls and fired, while the other kind keeps its
    // state.
    g_counter[kind] = Counter{true, thread, 0, nth, false};
    pthread_mutex_unlock(&g_lock);
}

int64_t counted(Kind kind)
{
    pthread_mutex_lock(&g_lock);
    const int64_t n = g_counter[kind].calls;
    pthread_mutex_unlock(&g_lock);
    return n;
}

bool fired(Kind kind)
{
    pthread_mutex_lock(&g_lock);
    const bool f = g_counter[kind].fired;
    pthread_mutex_unlock(&g_lock);
    return f;
}

void disarm()
{
    pthread_mutex_lock(&g_lock);
    g_counter[kAlloc] = Counter{};
    g_counter[kThread] = Counter{};
    pthread_mutex_unlock(&g_lock);
}

}  // namespace failinject

extern "C" void *__wrap_malloc(size_t size)
{
    // malloc, calloc and nothrow new draw on one kAlloc sequence, so the nth allocation is counted
    // across all three.
    return failinject::take(failinject::kAlloc) ? nullptr : __real_malloc(size);
}

extern "C" void *__wrap_calloc(size_t n, size_t size)
{
    return failinject::take(failinject::kAlloc) ? nullptr : __real_calloc(n, size);
}

extern "C" void *__wrap__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &tag) noexcept
{
    return failinject::take(failinject::kAlloc) ? nullptr : __real__ZnwmRKSt9nothrow_t(size, tag);
}

extern "C" int __wrap_pthread_create(pthread_t *tid, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
    // pthread_create reports errors through its return value, so the injected failure returns
    // EAGAIN and leaves errno and *tid alone.
    return failinject::take(failinject::kThread) ? EAGAIN : __real_pthread_create(tid, attr, fn, arg);
}

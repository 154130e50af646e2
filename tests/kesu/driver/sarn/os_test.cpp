// Mutexes, threads, time, memory, cache and address services.
#include <gtest/gtest.h>

#include <errno.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "accmem.h"
#include "sarn_mem.h"
#include "sarn_os.h"
#include "test_devices.h"

namespace {

// Exercises the sarn layer's basic services one by one: busy waiting, calls with fixed answers,
// mutexes, thread creation, address lookup, cache cleaning and static mappings. The busy-wait test
// times itself with now_us, the monotonic clock in whole microseconds. The stack test starts
// threads on record_stack_address, which leaves the address of one of its locals in
// g_local_address, and compares that with the memory it handed over. The cache test reads the fake
// driver's counters before and after each call.
uint64_t now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

std::atomic<uintptr_t> g_local_address{0};

// A local lives on the running thread's stack, so its address tells which stack that is. The 7
// written through arg shows that the body ran with the caller's argument, and the null result is
// what join reports as status 0.
void *record_stack_address(void *arg)
{
    int local = 0;
    g_local_address = reinterpret_cast<uintptr_t>(&local);
    *static_cast<int *>(arg) = 7;
    return nullptr;
}

}  // namespace

TEST(SarnTime, BusyWaitLastsAtLeastTheAskedTime)
{
    for (uint32_t us : {0u, 1u, 100u, 2000u}) {
        const uint64_t start = now_us();
        sarn_busywait(us);
        // Cutting both readings to whole microseconds cannot make a long enough wait look short,
        // since us is whole too: from 10.9 to 110.9 reads as 110 - 10 = 100.
        const uint64_t elapsed = now_us() - start;
        EXPECT_GE(elapsed, us) << us;
        EXPECT_LT(elapsed, us + 200000u) << us;  // and returns (generous for sanitizers)
    }
}

TEST(SarnTime, FixedAnswers)
{
    EXPECT_EQ(0u, sarn_sysclock_get_hw_ticks());
    EXPECT_EQ(0, sarn_thread_get_id());
    EXPECT_EQ(0, sarn_thread_get_priority(pthread_self()));
    EXPECT_EQ(0, sarn_island_get_status());
    EXPECT_EQ(0, sarn_process_get_id());
    int pid = 1234;
    EXPECT_EQ(0, sarn_process_get_pid(&pid));
    EXPECT_EQ(1234, pid);  // writes nothing
    sarn_process_attr_t attr = {"unchanged"};
    EXPECT_EQ(0, sarn_process_attr_get(0, &attr));
    EXPECT_STREQ("unchanged", attr.name);
}

TEST(SarnMutex, LockUnlockAndTryLock)
{
    sarn_mutex_t m;
    ASSERT_EQ(0, sarn_mutex_init(&m));
    ASSERT_EQ(0, sarn_mutex_lock(&m));
    int other = -1;
    // The attempt comes from a second thread while this one holds the lock, so it tests contention
    // between threads and not relocking by the owner.
    std::thread t([&] { other = sarn_mutex_try_lock(&m); });
    t.join();
    EXPECT_EQ(EBUSY, other);
    ASSERT_EQ(0, sarn_mutex_unlock(&m));
    std::thread t2([&] {
        other = sarn_mutex_try_lock(&m);
        // The thread that took the lock gives it back itself, so the mutex is free when it is
        // destroyed below.
        if (other == 0) sarn_mutex_unlock(&m);
    });
    t2.join();
    EXPECT_EQ(0, other);
    EXPECT_EQ(0, sarn_mutex_destroy(&m));
}

// Stacks below 16 KB (the driver's 2 KB worker stack) are ignored: the thread
// runs on a system stack. A large enough stack is used as given.
TEST(SarnThread, StackIsUsedOnlyFromSixteenKilobytes)
{
    struct Case {
        size_t size;
        bool used;
    };
    const Case cases[] = {{2048, false}, {SARN_THREAD_MIN_STACK_SIZE - 1, false}, {1u << 20, true}};
    for (const Case &c : cases) {
        // aligned_alloc is given a multiple of the alignment: 2048 becomes (2048 + 4095) / 4096 *
        // 4096 = 4096. The attributes still carry the unrounded size, which is the one under test.
        void *stack = aligned_alloc(4096, (c.size + 4095) / 4096 * 4096);
        ASSERT_NE(nullptr, stack);
        sarn_thread_attr_t attr = {};
        snprintf(attr.name, sizeof(attr.name), "sarn_test");
        attr.priority = 20;
        attr.stack_size = static_cast<uint32_t>(c.size);
        attr.stack_addr = stack;
        sarn_thread_t tid;
        int ran = 0;
        // Cleared for each case, so that an address left by the previous thread cannot decide this
        // one.
        g_local_address = 0;
        ASSERT_EQ(0, sarn_thread_create(&tid, &attr, record_stack_address, &ran)) << c.size;
        int status = -1;
        // Join comes before the checks and the free: only then has the thread finished writing ran
        // and stopped using the stack.
        EXPECT_EQ(0, sarn_thread_join(tid, &status));
        EXPECT_EQ(0, status);
        EXPECT_EQ(7, ran);
        const uintptr_t lo = reinterpret_cast<uintptr_t>(stack);
        const uintptr_t at = g_local_address.load();
        // The address must fall in [lo, lo + size) for the large stack and outside it for the
        // small ones.
        EXPECT_EQ(c.used, at >= lo && at < lo + c.size) << c.size;
        free(stack);
    }
    // No attributes at all: default thread.
    sarn_thread_t tid;
    int ran = 0;
    ASSERT_EQ(0, sarn_thread_create(&tid, nullptr, record_stack_address, &ran));
    EXPECT_EQ(0, sarn_thread_join(tid, nullptr));
    EXPECT_EQ(7, ran);
}

// Host addresses below 4 GB are the physical addresses; at or above 4 GB
// there is none (0), never a truncated address.
TEST(SarnMem, PhysicalAddressLookups)
{
    void *low = accmem_alloc(256, 64);
    ASSERT_NE(nullptr, low);
    const uintptr_t low_addr = reinterpret_cast<uintptr_t>(low);
    struct Case {
        uintptr_t va;
        uint64_t pa;
    };
    // The expected values change at exactly 4 GB: 0xFFFFFFFF still maps to itself, 1 << 32 is the
    // first address to give 0.
    const Case cases[] = {
        {low_addr, low_addr},
        {low_addr + 255, low_addr + 255},
        {0xFFFFFFC0u, 0xFFFFFFC0u},
        {0xFFFFFFFFu, 0xFFFFFFFFu},
        {uintptr_t{1} << 32, 0},
        {(uintptr_t{1} << 32) + 0x1000, 0},  // would truncate to 0x1000
        {uintptr_t{0x7FFF12345678}, 0},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(static_cast<uint32_t>(c.pa), sarn_lookup_physaddr(c.va)) << std::hex << c.va;
        EXPECT_EQ(c.pa, sarn_lookup_physaddr_64(c.va)) << std::hex << c.va;
        EXPECT_EQ(c.pa, sarn_lookup_physaddr2(c.va)) << std::hex << c.va;
        std::string out = testing::internal::GetCapturedStdout();
        // A lookup must print something exactly when it has no address to give; a successful one
        // stays silent.
        EXPECT_EQ(c.pa == 0, !out.empty()) << std::hex << c.va << ": " << out;
    }
    int on_stack = 0;  // the host stack lies above 4 GB on this host
    // The stack's place depends on the host, so the check is skipped where the variable does lie
    // low.
    if (!accmem_is_low(&on_stack, sizeof(on_stack))) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(uint64_t{0}, sarn_lookup_physaddr_64(reinterpret_cast<uintptr_t>(&on_stack)));
        testing::internal::GetCapturedStdout();
    }
    accmem_free(low);
}

// Data-cache operations go to the platform's stubs (flush 1, invalidate 2 in
// the fakes, so the sum shows both ran); other caches and unknown operations
// do nothing.
TEST(SarnMem, CacheCleanDispatch)
{
    struct Case {
        int op, type;
        int flushes, invalidates, result;
    };
    const Case cases[] = {
        {SARN_MEM_CACHE_FLUSH, SARN_MEM_DCACHE, 1, 0, 1},
        {SARN_MEM_CACHE_INVALIDATE, SARN_MEM_DCACHE, 0, 1, 2},
        {SARN_MEM_CACHE_FLUSH_INVALIDATE, SARN_MEM_DCACHE, 1, 1, 3},
        {SARN_MEM_CACHE_FLUSH_ALL, SARN_MEM_DCACHE, 1, 0, 1},
        {SARN_MEM_CACHE_FLUSH_INVALIDATE_ALL, SARN_MEM_DCACHE, 1, 1, 3},
        {SARN_MEM_CACHE_TABLE_FLUSH_INVALIDATE, SARN_MEM_DCACHE, 1, 1, 3},
        {6, SARN_MEM_DCACHE, 0, 0, 0},
        {-1, SARN_MEM_DCACHE, 0, 0, 0},
        {SARN_MEM_CACHE_FLUSH, SARN_MEM_ICACHE, 0, 0, 0},
        {SARN_MEM_CACHE_FLUSH_INVALIDATE, 2, 0, 0, 0},
    };
    for (const Case &c : cases) {
        FakeDriverCounters &f = fake_driver();
        // The counters keep running across cases, so each case compares the growth since these
        // readings.
        const int flushes = f.flushes, invalidates = f.invalidates;
        // Zeroed so that the address and size checks below cannot pass on what an earlier case
        // left.
        f.last_cache_addr = 0;
        f.last_cache_size = 0;
        EXPECT_EQ(c.result, sarn_mem_cache_clean(0x12345640u, 128, c.op, c.type)) << c.op << "/" << c.type;
        EXPECT_EQ(c.flushes, f.flushes - flushes) << c.op << "/" << c.type;
        EXPECT_EQ(c.invalidates, f.invalidates - invalidates) << c.op << "/" << c.type;
        if (c.result != 0) {
            EXPECT_EQ(0x12345640u, f.last_cache_addr.load());
            EXPECT_EQ(128u, f.last_cache_size.load());
        }
    }
}

TEST(SarnMem, StaticMappingsAreTheIdentity)
{
    uintptr_t va = 0;
    EXPECT_EQ(0, sarn_mem_map_static_query(&va, 0x0AB00000u, 0x10000, 0, 0));
    EXPECT_EQ(uintptr_t{0x0AB00000u}, va);
    EXPECT_EQ(-1, sarn_mem_map_static_query(nullptr, 0x0AB00000u, 0x10000, 0, 0));

    // Both handles start out pointing at attr, whose first field is 1, so a call that replaced a
    // handle or cleared that field would fail the closing checks.
    sarn_mem_region_attr_t attr = {1, 2, 3};
    sarn_mem_pool_t pool = &attr;
    sarn_mem_region_t region = &attr;
    EXPECT_EQ(0, sarn_mem_pool_attach("pool", &pool));
    EXPECT_EQ(0, sarn_mem_region_create(&region, 64, pool, &attr));
    EXPECT_EQ(0, sarn_mem_region_attr_get(region, &attr));
    sarn_mem_region_attr_init(&attr);
    EXPECT_EQ(&attr, pool);  // nothing written
    EXPECT_EQ(&attr, region);
    EXPECT_EQ(uintptr_t{1}, attr.virtaddr);
}

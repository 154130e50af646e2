// The flat entry points of a simulated core with its worker thread: jobs started
// by register writes, interrupts delivered to the driver's callbacks, stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "kesu_derva_hw_simulator.h"
#include "kesu_host_watch.h"
#include "sim_fixture.h"

namespace {

using namespace simtest;
using namespace std::chrono_literals;

// Driver side: every interrupt number delivered, in order, with its thread.
struct IrqLog {
    std::mutex mt;
    std::condition_variable cv;
    std::vector<int32_t> irqs;
    std::vector<std::thread::id> threads;

    void add(int32_t irq) {
        {
            std::lock_guard<std::mutex> lock(mt);
            irqs.push_back(irq);
            threads.push_back(std::this_thread::get_id());
        }
        cv.notify_all();
    }
    bool waitCount(size_t n, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock<std::mutex> lock(mt);
        return cv.wait_for(lock, timeout, [&] { return irqs.size() >= n; });
    }
    std::vector<int32_t> get() {
        std::lock_guard<std::mutex> lock(mt);
        return irqs;
    }
};

IrqLog g_log;
void onIrq(int32_t irq) { g_log.add(irq); }

// A fake core model whose nodes can be held at a gate and that records the
// thread each node ran on.
struct GatedCore : FakeCore {
    std::mutex mt;
    std::condition_variable cv;
    bool open = true;
    std::atomic<int> entered{0};
    std::atomic<bool> *writeReturned = nullptr;
    bool sawWriteReturned = false;
    std::thread::id thread;

    Kesu_RESULT runNode(Kesu_HW_Config_V6 &cfg, int16_t *lut, uint32_t *saved,
                        const Kesu_NodeOperands &ops) override {
        ++entered;
        thread = std::this_thread::get_id();
        if (writeReturned != nullptr) {
            // A synchronous start would hold the writer inside the write: this
            // wait would then time out.
            const auto end = std::chrono::steady_clock::now() + 2s;
            while (!writeReturned->load() && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(100us);
            }
            sawWriteReturned = writeReturned->load();
        }
        std::unique_lock<std::mutex> lock(mt);
        cv.wait(lock, [&] { return open; });
        return FakeCore::runNode(cfg, lut, saved, ops);
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mt);
            open = true;
        }
        cv.notify_all();
    }
};

struct EntryPointTest : testing::Test {
    kesu_derva_core_sim_ctx_t ctx = nullptr;
    GatedCore *core = nullptr;
    LowMem mem;
    uint32_t cfgUnits[4] = {};

    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_log.mt);
            g_log.irqs.clear();
            g_log.threads.clear();
        }
        ctx = kesu_derva_hw_simulator_init(0, onIrq, 244, onIrq, 245, onIrq, 246, onIrq, 247, onIrq, 248);
        ASSERT_NE(ctx, nullptr);
        kesu_derva_wrapper_t *a = kesu_derva_hw_simulator_adapter(ctx);
        auto c = std::make_unique<GatedCore>();
        core = c.get();
        {
            std::lock_guard<std::recursive_mutex> lock(a->get_mutex());
            a->slaveHandle->setNodeRunner(std::move(c));
        }
        for (uint32_t s = 0; s < 4; ++s) {
            const uint32_t off = 0x1000 * (s + 1);
            set(mem.node(off, 10 * (s + 1), off + 0x200, off + 0x400), KESU_CFG_IRQ_enable, 1);
            cfgUnits[s] = mem.units64(off);
        }
    }
    void TearDown() override {
        if (ctx != nullptr) {
            core->release();
            kesu_derva_hw_simulator_deinit(ctx);
            kesu_derva_hw_simulator_release(ctx);
        }
    }

    // Nodes run so far, read under the core mutex (the worker runs nodes under it).
    std::vector<uint32_t> ids() {
        std::lock_guard<std::recursive_mutex> lock(kesu_derva_hw_simulator_adapter(ctx)->get_mutex());
        return core->ids();
    }
    // Waits until n nodes have run (5 s at most). The worker runs a node and
    // decides on its interrupts under the core mutex that ids() takes, so
    // once the count is seen, those interrupts are delivered or dropped.
    bool waitRuns(size_t n) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (ids().size() < n) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            std::this_thread::sleep_for(50us);
        }
        return true;
    }
    void enableDone() {
        for (int32_t irq = 244; irq <= 248; ++irq) {
            kesu_derva_hw_simulator_enable_interrupt(ctx, irq);
        }
    }
    void w(uint32_t off, uint32_t v) { kesu_derva_hw_simulator_reg_write32(ctx, off, v); }
    void program(uint32_t slot, uint32_t prio = 0) {
        w(jobSlotReg(JOB_CFG_ACCESS_ID, slot), 0);
        w(jobSlotReg(JOB_CFG_ADDR, slot), cfgUnits[slot]);
        w(jobSlotReg(JOB_CTRL, slot), 1);
        w(jobSlotReg(JOB_PRIORITY, slot), prio);
        w(jobSlotReg(JOB_GO, slot), 1);
    }
};

TEST_F(EntryPointTest, IdentificationRegistersAndNullHandle) {
    EXPECT_EQ(kesu_derva_hw_simulator_reg_read32(ctx, HW_VERSION), 0x60000000u);
    EXPECT_EQ(kesu_derva_hw_simulator_reg_read32(ctx, SUBSYS_CFG), 0x612u);
    EXPECT_EQ(kesu_derva_hw_simulator_reg_read32(nullptr, HW_VERSION), 0u);
    kesu_derva_hw_simulator_reg_write32(nullptr, INTR_EN, 1);
    kesu_derva_hw_simulator_enable_interrupt(nullptr, 245);
    kesu_derva_hw_simulator_disable_interrupt(nullptr, 245);
    kesu_derva_hw_simulator_core_power_ctl(ctx, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kesu_derva_hw_simulator_reg_read32(ctx, 0x3000), 0u);
    w(INTR_STATUS, 5);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("KESU_DERVA_HW_SIMULATOR_INFO reg_read32:"), std::string::npos);
    EXPECT_NE(out.find("ERROR: failed to read offset 12288"), std::string::npos);
    EXPECT_NE(out.find("ERROR: failed to write offset 4100 value 5"), std::string::npos);
    EXPECT_EQ(kesu_derva_hw_simulator_reg_read32(ctx, INTR_STATUS), 0u);
}

TEST_F(EntryPointTest, CacheStubs) {
    EXPECT_EQ(kesu_cache_simulator_virt_to_phys(0x12345678u), 0x12345678u);
    EXPECT_EQ(kesu_cache_simulator_flush(0x1000, 64), 0);
    EXPECT_EQ(kesu_cache_simulator_invalidate(0x1000, 64), 0);
    EXPECT_EQ(kesu_cache_simulator_reverse_flush(0x1000, 64, CACHE_SIMULATOR_REVERSE_FLUSH_HARD), 0);
}

TEST_F(EntryPointTest, RegisterWriteReturnsBeforeTheJobRuns) {
    enableDone();
    std::atomic<bool> returned{false};
    core->writeReturned = &returned;
    program(0);
    returned = true;
    ASSERT_TRUE(g_log.waitCount(1));
    EXPECT_TRUE(core->sawWriteReturned);
    EXPECT_NE(core->thread, std::this_thread::get_id());
    EXPECT_EQ(g_log.get(), (std::vector<int32_t>{245}));
    EXPECT_NE(g_log.threads[0], std::this_thread::get_id());
    EXPECT_EQ(kesu_derva_hw_simulator_reg_read32(ctx, INTR_STATUS) & 0xF, 1u);
}

TEST_F(EntryPointTest, RegisterAccessWaitsForTheRunningJob) {
    enableDone();
    core->open = false;
    program(0);
    while (core->entered.load() == 0) {
        std::this_thread::sleep_for(50us);
    }
    std::atomic<bool> readDone{false};
    std::thread reader([&] {
        kesu_derva_hw_simulator_reg_read32(ctx, INTR_STATUS);
        readDone = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(readDone.load());
    core->release();
    reader.join();
    EXPECT_TRUE(readDone.load());
    ASSERT_TRUE(g_log.waitCount(1));
}

TEST_F(EntryPointTest, QueuedJobsEachDeliverTheirInterruptInOrder) {
    enableDone();
    core->open = false;
    program(0);
    while (core->entered.load() == 0) {
        std::this_thread::sleep_for(50us);
    }
    // Programmed while job 1 runs: the writes wait for it, then queue. The
    // release waits until the driver thread is running, then a while for its
    // first write to reach the held core.
    std::atomic<bool> started{false};
    std::thread driver([&] {
        started = true;
        program(2);
        program(1, 1);
    });
    while (!started.load()) {
        std::this_thread::sleep_for(50us);
    }
    std::this_thread::sleep_for(20ms);
    core->release();
    driver.join();
    ASSERT_TRUE(g_log.waitCount(3));
    EXPECT_EQ(g_log.get(), (std::vector<int32_t>{245, 247, 246}));
    EXPECT_EQ(ids(), (std::vector<uint32_t>{10, 30, 20}));
}

TEST_F(EntryPointTest, InterruptsDroppedWhileDisabled) {
    // Each step waits for the job itself, not for a time: on a loaded
    // machine a job may run later than any fixed sleep.
    program(0);
    ASSERT_TRUE(waitRuns(1));
    kesu_derva_hw_simulator_enable_interrupt(ctx, 245);
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(g_log.get().empty()); // not delivered late
    program(0);
    ASSERT_TRUE(g_log.waitCount(1));
    kesu_derva_hw_simulator_disable_interrupt(ctx, 245);
    program(0);
    ASSERT_TRUE(waitRuns(3));
    EXPECT_EQ(g_log.get(), (std::vector<int32_t>{245}));
}

TEST_F(EntryPointTest, UnacknowledgedInterruptIsRaisedAgainByTheNextCompletion) {
    // The simulator does not gate on the status bit: each completion raises the
    // done interrupt; the status bit stays until the driver clears it, and
    // dropping a re-trigger that was not acknowledged is the receiver's choice.
    enableDone();
    program(0);
    ASSERT_TRUE(g_log.waitCount(1));
    program(0);
    ASSERT_TRUE(g_log.waitCount(2));
    EXPECT_EQ(g_log.get(), (std::vector<int32_t>{245, 245}));
    EXPECT_EQ(kesu_derva_hw_simulator_reg_read32(ctx, INTR_STATUS) & 0xF, 1u);
    w(INTR_CLEAR, 1);
    EXPECT_EQ(kesu_derva_hw_simulator_reg_read32(ctx, INTR_STATUS) & 0xF, 0u);
}

TEST_F(EntryPointTest, GeneralInterruptFollowsDoneWhenEnabled) {
    enableDone();
    w(INTR_EN, 0x1);
    program(0);
    ASSERT_TRUE(g_log.waitCount(2));
    EXPECT_EQ(g_log.get(), (std::vector<int32_t>{245, 244}));
}

TEST_F(EntryPointTest, FailedJobStillReleasesItsWaiter) {
    enableDone();
    core->results[10] = KESU_HW_SPEC_VIOLATION;
    program(0);
    ASSERT_TRUE(g_log.waitCount(1));
    EXPECT_EQ(g_log.get(), (std::vector<int32_t>{245}));
    const uint32_t st = kesu_derva_hw_simulator_reg_read32(ctx, INTR_STATUS);
    EXPECT_EQ(st, 0x1u | INTR_NODE_FAIL_MASK | 0x1000u);
}

TEST_F(EntryPointTest, EnableAndDisableBookkeeping) {
    kesu_derva_wrapper_t *a = kesu_derva_hw_simulator_adapter(ctx);
    testing::internal::CaptureStdout();
    kesu_derva_hw_simulator_enable_interrupt(ctx, 245);
    kesu_derva_hw_simulator_enable_interrupt(ctx, 245); // one entry
    kesu_derva_hw_simulator_disable_interrupt(ctx, 245); // disabled
    kesu_derva_hw_simulator_disable_interrupt(ctx, 245);
    kesu_derva_hw_simulator_enable_interrupt(ctx, 999);
    kesu_derva_hw_simulator_disable_interrupt(ctx, -1);
    {
        std::lock_guard<std::recursive_mutex> lock(a->get_mutex());
        a->generateInterrupt(0, 5);
        a->generateInterrupt(1, 6);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("disableInterrupt:"), std::string::npos);
    EXPECT_NE(out.find("Interrupt not enabled, disable skipped, drvIrqId=245"), std::string::npos);
    EXPECT_NE(out.find("enableInterrupt:"), std::string::npos);
    EXPECT_NE(out.find("WARNING: unsupported IRQ, drvIrqId=999"), std::string::npos);
    EXPECT_NE(out.find("WARNING: unsupported IRQ, drvIrqId=4294967295"), std::string::npos);
    EXPECT_NE(out.find("unsupported interrupt, app_dsp=0, interruptId=5"), std::string::npos);
    EXPECT_NE(out.find("unsupported interrupt, app_dsp=1, interruptId=6"), std::string::npos);
    program(0);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(g_log.get().empty());
}

TEST_F(EntryPointTest, ShutDownWithJobsQueued) {
    enableDone();
    kesu_derva_wrapper_t *a = kesu_derva_hw_simulator_adapter(ctx);
    core->open = false;
    program(0);
    while (core->entered.load() == 0) {
        std::this_thread::sleep_for(50us);
    }
    // Jobs 2-4 queue behind the running job (the writes wait for it).
    std::thread driver([&] {
        program(1);
        program(2);
        program(3);
    });
    std::thread stopper([&] { kesu_derva_hw_simulator_deinit(ctx); });
    while (a->executor().status() != TERMINATING) {
        std::this_thread::sleep_for(50us);
    }
    core->release();
    stopper.join();
    driver.join();
    EXPECT_EQ(a->executor().status(), TERMINATED);
    // The running job finishes and delivers its interrupt; the queued ones
    // never run.
    EXPECT_EQ(ids(), (std::vector<uint32_t>{10}));
    EXPECT_EQ(g_log.get(), (std::vector<int32_t>{245}));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ids().size(), 1u);
    // Register access still works on a stopped core.
    w(INTR_CLEAR, 0xF);
    EXPECT_EQ(kesu_derva_hw_simulator_reg_read32(ctx, INTR_STATUS) & 0xF, 0u);
    program(0);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ids().size(), 1u);
}

// ---------------------------------------------------------------------------
// The worker on its own

TEST(TaskExecutor, DelayOfEachUnit) {
    struct Case {
        uint32_t interval;
        interval_t unit;
        long sec, nsec;
    };
    const Case cases[] = {
        {0, MILLISEC, 0, 0},
        {1500, MILLISEC, 1, 500000000},
        {2500001, MICROSEC, 2, 500001000},
        {1000000001, NANOSEC, 1, 1},
        {1500000000, PICOSEC, 0, 1500000},
        {4000000000u, PICOSEC, 0, 4000000},
        {7, static_cast<interval_t>(0), 0, 0},
    };
    for (const Case &k : cases) {
        const timespec ts = kesu_task_delay(k.interval, k.unit);
        EXPECT_EQ(ts.tv_sec, k.sec) << k.interval;
        EXPECT_EQ(ts.tv_nsec, k.nsec) << k.interval;
    }
}

struct Counter {
    task_executor *ex;
    std::atomic<int> runs{0};
    int removeAfter;
};

void countTask(void *p) {
    auto *c = static_cast<Counter *>(p);
    if (++c->runs == c->removeAfter) {
        c->ex->remove_task();
    }
}

TEST(TaskExecutor, TaskThatDoesNotRemoveItselfRunsAgain) {
    task_executor ex;
    Counter c{&ex, {0}, 5};
    ex.start();
    ex.add_task(kesu_timed_task_t(countTask, &c, 0, MICROSEC));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (ex.queued_tasks() != 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100us);
    }
    ex.stop();
    EXPECT_EQ(c.runs.load(), 5);
    EXPECT_EQ(ex.status(), TERMINATED);
}

void runOnce(void *p) {
    auto *c = static_cast<Counter *>(p);
    c->ex->remove_task();
    ++c->runs;
}

bool waitForRuns(const Counter &c, int n) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (c.runs.load() < n && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50us);
    }
    return c.runs.load() == n;
}

// A task queued while the core mutex is held (as a job-start register write
// does) runs only after the mutex is released, whether its wake is deferred to
// the end of the scope or not; scopes nest and each defers only its own
// executor's wakes.
TEST(TaskExecutor, TaskQueuedInsideAWakeAfterUnlockScopeRunsAfterIt) {
    task_executor a, b;
    Counter ca{&a, {0}, 0}, cb{&b, {0}, 0};
    a.start();
    b.start();
    {
        const task_executor::wake_after_unlock wakeA(a);
        std::lock_guard<std::recursive_mutex> lockA(a.get_mutex());
        {
            const task_executor::wake_after_unlock wakeB(b);
            a.add_task(kesu_timed_task_t(runOnce, &ca, 0, MICROSEC));
            b.add_task(kesu_timed_task_t(runOnce, &cb, 0, MICROSEC));
        }
        // b's scope has closed and its mutex was never held: its task runs.
        EXPECT_TRUE(waitForRuns(cb, 1));
        std::this_thread::sleep_for(2ms);
        EXPECT_EQ(ca.runs.load(), 0);
        EXPECT_EQ(a.queued_tasks(), 1u);
    }
    EXPECT_TRUE(waitForRuns(ca, 1));
    // Outside any scope a task wakes the worker at once, as before.
    b.add_task(kesu_timed_task_t(runOnce, &cb, 0, MICROSEC));
    EXPECT_TRUE(waitForRuns(cb, 2));
    a.stop();
    b.stop();
}

// Tasks handed over one at a time, with gaps shorter and longer than the
// half millisecond the worker watches its queue after a task: every one runs,
// whether the worker watches (a budget of watchers with room) or sleeps.
TEST(TaskExecutor, TasksHandedOverOneAtATimeRunWhetherTheWorkerWatchesOrSleeps) {
    for (const int budget : {0, 64}) {
        SCOPED_TRACE(budget);
        const int before = kesu_host_watch_set_budget(budget);
        task_executor ex;
        Counter c{&ex, {0}, 0};
        ex.start();
        const std::chrono::microseconds gaps[] = {0us, 50us, 400us, 600us, 2ms};
        int n = 0;
        for (int round = 0; round < 8; round++) {
            for (const auto gap : gaps) {
                std::this_thread::sleep_for(gap);
                ex.add_task(kesu_timed_task_t(runOnce, &c, 0, MICROSEC));
                ASSERT_TRUE(waitForRuns(c, ++n)) << "task " << n << " after a gap of " << gap.count() << " us";
            }
        }
        ex.stop();
        EXPECT_EQ(ex.status(), TERMINATED);
        kesu_host_watch_set_budget(before);
    }
}

TEST(TaskExecutor, StopOfIdleWorkerReturnsPromptly) {
    task_executor ex;
    ex.start();
    EXPECT_EQ(ex.status(), RUNNING);
    const auto t0 = std::chrono::steady_clock::now();
    ex.stop();
    EXPECT_EQ(ex.status(), TERMINATED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ex.stop(); // a second stop returns at once
}

} // namespace

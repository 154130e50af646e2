// Jobs end to end: EXECUTE through the client library, the driver's worker
// thread, the simulated cores' slots and their done interrupts.
#include <future>

#include "sim_driver_fixture.h"

namespace simdrv {
namespace {

TEST_F(SimDriverTest, RegistersAfterStart)
{
    // Unified-buffer split: 256 KB at 0 for core 0, 512 KB at 256 KB for core 1.
    EXPECT_EQ(0x80000400u, kesu_reg_read32(0, KESU_REG_SCRATCH_BUF_CTL));
    EXPECT_EQ(0x80000800u, kesu_reg_read32(1, KESU_REG_SCRATCH_BUF_CTL));
    EXPECT_EQ(0x1F8000u, kesu_reg_read32(0, KESU_REG_SCRATCH_BUF_ADDR));
    EXPECT_EQ(0x1F9000u, kesu_reg_read32(1, KESU_REG_SCRATCH_BUF_ADDR));
    for (uint32_t core = 0; core < 2; core++) {
        EXPECT_EQ(0xF0u, kesu_reg_read32(core, KESU_REG_QUEUE_ALLOC) & 0xF0u) << core;
        EXPECT_EQ(KESU_INTR_EN_VALUE, kesu_reg_read32(core, KESU_REG_INTR_EN)) << core;
        EXPECT_EQ(core, kesu_reg_read32(core, KESU_REG_CORE_ID) & 3u) << core;
    }
    const kesu_driver_context *ctx = kesu_driver_get_context();
    EXPECT_EQ(0u, ctx->pollingMode) << "every interrupt registered and enabled";
    const uint32_t done0[4] = {245, 246, 247, 248};
    const uint32_t done1[4] = {377, 378, 379, 380};
    for (uint32_t j = 0; j < 4; j++) {
        EXPECT_EQ(done0[j], ctx->cores[0].interruptNumJobDone[j]);
        EXPECT_EQ(done1[j], ctx->cores[1].interruptNumJobDone[j]);
    }
    EXPECT_EQ(244u, ctx->cores[0].interruptNumGeneral);
    EXPECT_EQ(376u, ctx->cores[1].interruptNumGeneral);
    kesu_core_info_t info = {};
    EXPECT_EQ(kesu_sts_success, kesu_platform_get_core_info(1, &info));
    EXPECT_EQ(0x60010000u, info.hw_version);
    EXPECT_EQ(kesu_sts_invalid_value, kesu_platform_get_core_info(2, &info));
}

TEST_F(SimDriverTest, SyncChainsOfOneToThreeNodesOnBothCores)
{
    JobMem mem(8 * Job::kBlock);
    uint32_t id = 100;
    size_t block = 0;
    for (uint32_t core = 0; core < 2; core++) {
        for (uint32_t nodes = 1; nodes <= 3; nodes++) {
            Job job;
            job.build(mem, block++ % 8, nodes, id, seq_core(core, true));
            EXPECT_EQ(kesu_sts_success, run_sync(h_, &job.info)) << core << "/" << nodes;
            EXPECT_TRUE(job.output_ok()) << core << "/" << nodes;
            for (uint32_t k = 0; k < nodes; k++)
                EXPECT_EQ(std::vector<uint32_t>{core}, core_log().cores_of(id + k)) << "node " << id + k;
            id += 10;
        }
    }
    const kesu_driver_context *ctx = kesu_driver_get_context();
    EXPECT_EQ(0u, ctx->totalNumEnqueuedHW);
    EXPECT_EQ(0u, kesu_reg_read32(0, KESU_REG_INTR_STATUS) & 0xFu) << "done bits cleared at completion";
    EXPECT_EQ(0u, kesu_reg_read32(1, KESU_REG_INTR_STATUS) & 0xFu);
}

TEST_F(SimDriverTest, AsyncChainsOnBothCoresRunTheirCallbacks)
{
    JobMem mem(6 * Job::kBlock);
    std::vector<Job> jobs(6);
    for (uint32_t i = 0; i < 6; i++) jobs[i].build(mem, i, 1 + i % 3, 20 + 10 * i, seq_core(i % 2, true));
    AsyncWaiter waiter;
    kesu_async_data_t data = {};
    data.cb_data = {AsyncWaiter::callback, &waiter};
    data.exec_result = 77;
    ASSERT_EQ(kesu_sts_success, run_async(h_, link_jobs(jobs), &data));
    ASSERT_TRUE(waiter.wait_for(6)) << "every job's callback ran";
    for (uint32_t i = 0; i < 6; i++) {
        EXPECT_TRUE(jobs[i].output_ok()) << i;
        EXPECT_EQ(std::vector<uint32_t>{i % 2}, core_log().cores_of(jobs[i].first_id)) << i;
    }
    EXPECT_EQ(0u, data.exec_result);
    // The close waits for every job and callback of the client.
    close_all();
    EXPECT_EQ(6, waiter.done);
}

// An asynchronous job's timings are written back to its debug record before
// its callback runs: the callback (after which the client may reuse the
// record) sees the final values.
TEST_F(SimDriverTest, AsyncJobDebugRecordIsCompleteWhenItsCallbackRuns)
{
    struct Seen {
        AsyncWaiter waiter;
        const kesu_job_debug_info_t *record = nullptr;
        kesu_job_debug_info_t at_callback{};
        static void callback(void *arg)
        {
            auto *s = static_cast<Seen *>(arg);
            s->at_callback = *s->record;
            AsyncWaiter::callback(&s->waiter);
        }
    };
    JobMem mem(Job::kBlock);
    std::vector<Job> jobs(1);
    jobs[0].build(mem, 0, 2, 30);
    kesu_job_debug_info_t record{1000000u, 1000000u};
    jobs[0].info.job_debug_info_ptr = &record;
    Seen seen;
    seen.record = &record;
    kesu_async_data_t data = {{Seen::callback, &seen}, 0};
    // The order of the write-back and the callback is proved through the copy
    // seam (sim_seam/debug_record_order_test.cpp): the platform's tick counter
    // stands still, so the times added here are 0.
    ASSERT_EQ(kesu_sts_success, run_async(h_, link_jobs(jobs), &data));
    ASSERT_TRUE(seen.waiter.wait_for(1));
    close_all();  // waits for the job and its callback
    EXPECT_EQ(seen.at_callback.exec_time_us_in_hw, record.exec_time_us_in_hw);
    EXPECT_EQ(seen.at_callback.exec_time_us_in_drv, record.exec_time_us_in_drv);
}

TEST_F(SimDriverTest, NineJobsInOneCommandWaitForFreeSlots)
{
    JobMem mem(9 * Job::kBlock);
    std::vector<Job> jobs(9);
    for (uint32_t i = 0; i < 9; i++) jobs[i].build(mem, i, 2, 10 * i + 1);
    EXPECT_EQ(kesu_sts_success, run_sync(h_, link_jobs(jobs)));
    for (uint32_t i = 0; i < 9; i++) EXPECT_TRUE(jobs[i].output_ok()) << i;
    EXPECT_EQ(18u, core_log().count());
}

TEST_F(SimDriverTest, SixtyFiveJobsExhaustThePoolAndTheDriverRecovers)
{
    JobMem mem(65 * Job::kBlock);
    std::vector<Job> jobs(65);
    for (uint32_t i = 0; i < 65; i++) jobs[i].build(mem, i, 1, i);
    testing::internal::CaptureStdout();
    const kesu_sts_t rc = run_sync(h_, link_jobs(jobs));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kesu_sts_full, rc) << "the 65th job finds the pool empty";
    EXPECT_TRUE(contains(out, "Err: get job ctx(execute)")) << out;
    // The 64 jobs taken before still ran and are back in the pool.
    for (uint32_t i = 0; i < 64; i++) EXPECT_TRUE(jobs[i].output_ok()) << i;
    EXPECT_EQ(64u, core_log().count());
    EXPECT_EQ(64u, kesu_job_queue_get_num_enqueued(&kesu_driver_get_context()->jobsPoolQueue));
    // The whole pool serves the next command again.
    jobs.resize(64);
    for (uint32_t i = 0; i < 64; i++) jobs[i].build(mem, i, 1, 100 + i);
    EXPECT_EQ(kesu_sts_success, run_sync(h_, link_jobs(jobs)));
    for (uint32_t i = 0; i < 64; i++) EXPECT_TRUE(jobs[i].output_ok()) << i;
}

TEST_F(SimDriverTest, SixtyFiveAsyncJobsFromTwoClients)
{
    kesu_ptr h2 = open_client();
    JobMem mem(65 * Job::kBlock);
    std::vector<Job> a(40), b(25);
    for (uint32_t i = 0; i < 40; i++) a[i].build(mem, i, 1, i);
    for (uint32_t i = 0; i < 25; i++) b[i].build(mem, 40 + i, 1, 100 + i);
    AsyncWaiter wa, wb;
    kesu_async_data_t da = {{AsyncWaiter::callback, &wa}, 5};
    kesu_async_data_t db = {{AsyncWaiter::callback, &wb}, 5};
    // Hold every node of the first command, whichever core takes it, so that
    // no job completes and the pool cannot refill between the commands.
    core_log().hold_range(0, 40);
    testing::internal::CaptureStdout();
    const kesu_sts_t ra = run_async(h_, link_jobs(a), &da);
    const kesu_sts_t rb = run_async(h2, link_jobs(b), &db);
    const std::string out = testing::internal::GetCapturedStdout();
    core_log().release_all();
    EXPECT_EQ(kesu_sts_success, ra);
    EXPECT_EQ(kesu_sts_full, rb);
    EXPECT_TRUE(contains(out, "Err: get job ctx(execute)")) << out;
    ASSERT_TRUE(wa.wait_for(40));
    ASSERT_TRUE(wb.wait_for(24)) << "the jobs queued before the failing record run";
    close_all();
    EXPECT_EQ(24, wb.done);
    EXPECT_EQ(64u, kesu_job_queue_get_num_enqueued(&kesu_driver_get_context()->jobsPoolQueue));
}

TEST_F(SimDriverTest, CoreChoiceWithAndWithoutAffinity)
{
    JobMem mem(4 * Job::kBlock);
    struct Row {
        uint8_t seq;
        uint32_t core;
    } rows[] = {
        {seq_core(0, true), 0},
        {seq_core(1, true), 1},
        {static_cast<uint8_t>(KESU_SEQ_AFFINITY | (3u << KESU_SEQ_CORESEL_SHIFT)), 1},
        {seq_core(0, false), 0},
        {seq_core(1, false), 1},  // coresel 2 prefers core 1
        {static_cast<uint8_t>(1u << KESU_SEQ_CORESEL_SHIFT), 0},
    };
    uint32_t id = 50;
    for (const Row &r : rows) {
        Job job;
        job.build(mem, 0, 1, id, r.seq);
        EXPECT_EQ(kesu_sts_success, run_sync(h_, &job.info));
        EXPECT_EQ(std::vector<uint32_t>{r.core}, core_log().cores_of(id)) << "seq 0x" << std::hex << (int)r.seq;
        id++;
    }
}

TEST_F(SimDriverTest, AffinityWaitsForItsCoreWhileTheOtherIsIdle)
{
    // Five jobs for core 0 with affinity: the fifth waits for a free slot of
    // core 0 even though core 1 has room.
    JobMem mem(5 * Job::kBlock);
    std::vector<Job> jobs(5);
    for (uint32_t i = 0; i < 5; i++) jobs[i].build(mem, i, 1, 60 + i, seq_core(0, true));
    // The first job is held in core 0 until all five are queued: core 0
    // cannot free a slot before the worker has placed the other three, so the
    // fifth finds it full. (While the core holds a node the worker may itself
    // wait for the core's registers; it reads nothing else of the driver.)
    core_log().hold({60});
    kesu_driver_client_context *c = context_of(h_);
    std::future<kesu_sts_t> rc = std::async(std::launch::async, [&] { return run_sync(h_, link_jobs(jobs)); });
    EXPECT_TRUE(core_log().wait_started(60));
    EXPECT_TRUE(wait_client(c, [](kesu_driver_client_context *cc) { return cc->numJobsEnqueued == 5; }));
    core_log().release_all();
    EXPECT_EQ(kesu_sts_success, rc.get());
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(std::vector<uint32_t>{0}, core_log().cores_of(60 + i)) << i;
    EXPECT_LT(core_log().index_of(-60), core_log().index_of(64)) << "the fifth job waited for a slot of core 0";
}

TEST_F(SimDriverTest, UnpinnedJobsBalanceOverBothCores)
{
    // Two clients, each one long job without affinity: the second goes to the
    // idle core.
    kesu_ptr h2 = open_client();
    JobMem mem(2 * Job::kBlock);
    Job a, b;
    a.build(mem, 0, 1, 70, seq_core(0, false), 50);
    b.build(mem, 1, 1, 71, seq_core(0, false), 10);
    core_log().hold({70});
    AsyncWaiter w;
    kesu_async_data_t da = {{AsyncWaiter::callback, &w}, 5};
    kesu_async_data_t db = {{AsyncWaiter::callback, &w}, 5};
    ASSERT_EQ(kesu_sts_success, run_async(h_, &a.info, &da));
    // The first job is on its core before the second arrives.
    ASSERT_TRUE(core_log().wait_started(70));
    ASSERT_EQ(kesu_sts_success, run_async(h2, &b.info, &db));
    EXPECT_TRUE(w.wait_for(1)) << "the second job runs while the first is held";
    core_log().release_all();
    ASSERT_TRUE(w.wait_for(2));
    EXPECT_EQ(std::vector<uint32_t>{0}, core_log().cores_of(70));
    EXPECT_EQ(std::vector<uint32_t>{1}, core_log().cores_of(71)) << "core 0 has more node configurations outstanding";
}

TEST_F(SimDriverTest, ScratchSessionJobsWithAffinityStayOnTheirCoreWhileTheOtherIsBusy)
{
    // Another client keeps core 1 busy with a short job; a client's three
    // jobs of a scratch session carry affinity to core 0 (as the HAL sets it
    // on every node that uses the scratch buffer) and many node
    // configurations each: they all run on core 0, however much it has
    // outstanding.
    kesu_ptr h2 = open_client();
    JobMem mem(4 * Job::kBlock);
    Job busy1;
    busy1.build(mem, 0, 1, 81, seq_core(1, true), 1);
    core_log().hold({81});
    AsyncWaiter wb;
    kesu_async_data_t db = {{AsyncWaiter::callback, &wb}, 5};
    ASSERT_EQ(kesu_sts_success, run_async(h2, &busy1.info, &db));
    ASSERT_TRUE(core_log().wait_started(81));
    std::vector<Job> session(3);
    for (uint32_t i = 0; i < 3; i++) session[i].build(mem, 1 + i, 1, 90 + i, seq_core(0, true), 40);
    EXPECT_EQ(kesu_sts_success, run_sync(h_, link_jobs(session)));
    core_log().release_all();
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(std::vector<uint32_t>{0}, core_log().cores_of(90 + i)) << i;
    ASSERT_TRUE(wb.wait_for(1));
}

TEST_F(SimDriverTest, OneClientsJobsWithoutAffinitySpreadOverBothCores)
{
    // One client's jobs without affinity are placed by the cores' outstanding
    // node configurations, not kept on the core of the client's last job.
    constexpr uint32_t kJobs = 60;
    JobMem mem(kJobs * Job::kBlock);
    std::vector<Job> jobs(kJobs);
    for (uint32_t i = 0; i < kJobs; i++) jobs[i].build(mem, i, 1, 300 + i, seq_core(0, false));
    // The first job is held on its core: the second finds core 0 with more
    // node configurations outstanding than core 1.
    core_log().hold({300});
    AsyncWaiter w;
    kesu_async_data_t data = {{AsyncWaiter::callback, &w}, 5};
    ASSERT_EQ(kesu_sts_success, run_async(h_, link_jobs(jobs), &data));
    EXPECT_TRUE(core_log().wait_started(301)) << "the second job runs while the first is held";
    core_log().release_all();
    ASSERT_TRUE(w.wait_for((int)kJobs));
    EXPECT_EQ(std::vector<uint32_t>{0}, core_log().cores_of(300));
    EXPECT_EQ(std::vector<uint32_t>{1}, core_log().cores_of(301));
    uint32_t per_core[2] = {0, 0};
    for (uint32_t i = 0; i < kJobs; i++) {
        const std::vector<uint32_t> cores = core_log().cores_of(300 + i);
        ASSERT_EQ(1u, cores.size()) << i;
        per_core[cores[0]]++;
        EXPECT_TRUE(jobs[i].output_ok()) << i;
    }
    EXPECT_GT(per_core[0], 0u);
    EXPECT_GT(per_core[1], 0u);
}

TEST_F(SimDriverTest, FailingNodeMakesExecuteReturnNonZeroAndNothingHangs)
{
    JobMem mem(4 * Job::kBlock);
    core_log().failing.insert(201);
    Job bad, good;
    bad.build(mem, 0, 3, 200, seq_core(1, true));
    good.build(mem, 1, 2, 210, seq_core(1, true));
    EXPECT_NE(kesu_sts_success, run_sync(h_, &bad.info));
    EXPECT_EQ(0u, kesu_reg_read32(1, KESU_REG_INTR_STATUS) & (0xF000u | KESU_INTR_NODE_FAIL))
        << "the failure bits are cleared";
    // The core and the slot serve the next job.
    EXPECT_EQ(kesu_sts_success, run_sync(h_, &good.info));
    EXPECT_TRUE(good.output_ok());
    // Asynchronous: the result word says 1 and the callback runs.
    Job bad2;
    bad2.build(mem, 2, 2, 200, seq_core(0, true));
    AsyncWaiter w;
    kesu_async_data_t d = {{AsyncWaiter::callback, &w}, 0};
    ASSERT_EQ(kesu_sts_success, run_async(h_, &bad2.info, &d));
    ASSERT_TRUE(w.wait_for(1));
    EXPECT_EQ(1u, d.exec_result);
    // A failing job among good ones of one command.
    std::vector<Job> mixed(3);
    mixed[0].build(mem, 0, 1, 220);
    mixed[1].build(mem, 1, 2, 200);
    mixed[2].build(mem, 3, 1, 230);
    EXPECT_EQ(1, (int)run_sync(h_, link_jobs(mixed)));
    EXPECT_TRUE(mixed[0].output_ok());
    EXPECT_TRUE(mixed[2].output_ok());
}

TEST_F(SimDriverTest, DefaultCoreModelFailsTheJobWithoutHanging)
{
    // Without the recording model the core refuses every node: the job still
    // completes, as a failure.
    close_all();
    ASSERT_EQ(kesu_sts_success, kesu_open(nullptr, &h_));
    handles_.push_back(h_);
    JobMem mem(2 * Job::kBlock);
    Job a, b;
    a.build(mem, 0, 2, 10, seq_core(0, true));
    b.build(mem, 1, 1, 20, seq_core(1, true));
    EXPECT_NE(kesu_sts_success, run_sync(h_, &a.info));
    EXPECT_NE(kesu_sts_success, run_sync(h_, &b.info));
    EXPECT_EQ(0u, kesu_driver_get_context()->totalNumEnqueuedHW);
}

TEST_F(SimDriverTest, OpenCloseOpenThenJobsOnBothCoresWithoutProblemLines)
{
    testing::internal::CaptureStdout();
    close_all();
    open_first();
    close_all();
    open_first();
    JobMem mem(8 * Job::kBlock);
    std::vector<Job> jobs(8);
    for (uint32_t i = 0; i < 8; i++) jobs[i].build(mem, i, 1 + i % 3, 100 + 10 * i, seq_core(i % 2, true));
    const kesu_sts_t rc = run_sync(h_, link_jobs(jobs));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kesu_sts_success, rc);
    for (uint32_t i = 0; i < 8; i++) EXPECT_TRUE(jobs[i].output_ok()) << i;
    EXPECT_FALSE(contains(out, "PROBLEM")) << out;
}

TEST_F(SimDriverTest, SyncJobBlocksItsClientAndGateWaitsForIdleHardware)
{
    JobMem mem(3 * Job::kBlock);
    std::vector<Job> jobs(3);
    jobs[0].build(mem, 0, 1, 120, seq_core(0, true) | KESU_SEQ_SYNC);
    jobs[1].build(mem, 1, 1, 121, seq_core(1, true));
    jobs[2].build(mem, 2, 1, 122, seq_core(0, true) | KESU_SEQ_GATE);
    core_log().hold({120});
    kesu_driver_client_context *c = context_of(h_);
    std::future<kesu_sts_t> rc = std::async(std::launch::async, [&] { return run_sync(h_, link_jobs(jobs)); });
    // While the sync job is in hardware the client is blocked with both other jobs queued.
    EXPECT_TRUE(wait_driver([c](kesu_driver_context *) {
        return c->schedBlock && c->numEnqueuedHW == 1 && kesu_job_queue_get_num_enqueued(&c->jobQueue) == 2;
    }));
    core_log().release_all();
    EXPECT_EQ(kesu_sts_success, rc.get());
    CoreLog &log = core_log();
    EXPECT_LT(log.index_of(-120), log.index_of(121)) << "the job after a sync job starts only after it completed";
    EXPECT_LT(log.index_of(-121), log.index_of(122)) << "a gate job starts only when its client has none in hardware";
    EXPECT_GE(log.index_of(121), 0);
    EXPECT_GE(log.index_of(122), 0);
}

TEST_F(SimDriverTest, PollingModeCompletesJobsWithoutInterrupts)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    sarn_mutex_lock(&ctx->mutex);
    ctx->pollingMode = 1;
    sarn_mutex_unlock(&ctx->mutex);
    const int32_t irqs[2][5] = {{244, 245, 246, 247, 248}, {376, 377, 378, 379, 380}};
    for (uint32_t core = 0; core < 2; core++)
        for (int32_t irq : irqs[core]) kesu_derva_hw_simulator_disable_interrupt(kesu_platform_sim_core(core), irq);
    JobMem mem(4 * Job::kBlock);
    std::vector<Job> jobs(4);
    for (uint32_t i = 0; i < 4; i++) jobs[i].build(mem, i, 2, 130 + 10 * i, seq_core(i % 2, true));
    EXPECT_EQ(kesu_sts_success, run_sync(h_, link_jobs(jobs)));
    for (uint32_t i = 0; i < 4; i++) EXPECT_TRUE(jobs[i].output_ok()) << i;
    EXPECT_EQ(0u, kesu_reg_read32(0, KESU_REG_INTR_STATUS) & 0xFu) << "status bits cleared through INTR_CLEAR";
    EXPECT_EQ(0u, kesu_reg_read32(1, KESU_REG_INTR_STATUS) & 0xFu);
}

}  // namespace
}  // namespace simdrv

namespace simdrv {
namespace {

// Callbacks that wait for the test; each notes whether its client's close had
// already returned when it finished.
struct GatedCallback {
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool open = false;
    std::atomic<bool> close_returned{false};
    std::atomic<int> finished{0};
    std::atomic<int> finished_after_close{0};
    static void callback(void *arg)
    {
        auto *g = static_cast<GatedCallback *>(arg);
        std::unique_lock<std::mutex> l(g->m);
        g->entered++;
        g->cv.notify_all();
        g->cv.wait(l, [g] { return g->open; });
        if (g->close_returned) g->finished_after_close++;
        g->finished++;
    }
};

TEST_F(SimDriverTest, CloseWaitsForRunningCallbacks)
{
    JobMem mem(2 * Job::kBlock);
    std::vector<Job> jobs(2);
    jobs[0].build(mem, 0, 1, 30, seq_core(0, true));
    jobs[1].build(mem, 1, 1, 31, seq_core(1, true));
    GatedCallback gate;
    kesu_async_data_t data = {{GatedCallback::callback, &gate}, 5};
    ASSERT_EQ(kesu_sts_success, run_async(h_, link_jobs(jobs), &data));
    {
        std::unique_lock<std::mutex> l(gate.m);
        ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(20), [&] { return gate.entered == 2; }));
    }
    kesu_driver_client_context *c = context_of(h_);
    kesu_ptr h = h_;
    handles_.clear();
    std::future<int> closed = std::async(std::launch::async, [&gate, h] {
        const int rc = kesu_close(h);
        gate.close_returned = true;
        return rc;
    });
    // The close has begun (it now waits for the callbacks): let them finish.
    EXPECT_TRUE(wait_driver([c](kesu_driver_context *) {
        sarn_mutex_lock(&c->mutex);
        const bool closing = c->state == kesu_context_state_deinitializing;
        sarn_mutex_unlock(&c->mutex);
        return closing;
    }));
    {
        std::lock_guard<std::mutex> l(gate.m);
        gate.open = true;
        gate.cv.notify_all();
    }
    EXPECT_EQ(0, closed.get());
    EXPECT_EQ(2, gate.finished.load());
    EXPECT_EQ(0, gate.finished_after_close.load()) << "close returned while a callback still ran";
}

}  // namespace
}  // namespace simdrv

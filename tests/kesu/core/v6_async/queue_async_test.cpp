// Process through the context's job queue with completions on the fake
// driver's threads: slots bounded by four, failures drained and reported,
// waits that end after the timeout, software steps after their hardware jobs.
#include <atomic>
#include <mutex>
#include "v6_fixture.h"

namespace hal_legacy::v6_test {
namespace {

class V6Async : public V6Test {
protected:
    Ctx ctx;
    Layer l;
    Op op;
    void build(std::vector<uint16_t> sets) {
        plan().sets = std::move(sets);
        ASSERT_EQ(op.build(l, KESU_HAL_GEMM_SUPER, ctx.h), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_register(op.h), HAL_SUCCESS);
    }
    void TearDown() override {
        kesu_hal_legacy_set_wait_timeout_ms(60000);
        V6Test::TearDown();
    }
};

TEST_F(V6Async, SixJobSetsNeverHaveMoreThanFourInFlight) {
    build({1, 1, 1, 1, 1, 1});
    std::atomic<int> running{0}, peak{0};
    fake::set_async_delay_us(2000);
    fake::on_execute([&](const kesu_cmd_execute_job_info_t *) {
        const int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {}
        --running;
    });
    kesu_hal_op_debug_info prof{};
    ASSERT_EQ(kesu_hal_process_legacy(op.h, &prof), HAL_SUCCESS);
    EXPECT_EQ(fake::count(fake::Service::kExecuteAsync), 6u);
    EXPECT_EQ(ctx.h->jobQ->queue->q_pushed_jobs, 0u);
    EXPECT_EQ(prof.node_cnt, 6u);
    EXPECT_LE(peak.load(), 4);
}

TEST_F(V6Async, FailuresAreReportedAfterTheQueueDrains) {
    struct Case {
        const char *name;
        bool refuse_hand_off;
    } cases[] = {{"job completes with an error", false}, {"driver refuses the hand-off", true}};
    build({1, 1, 1, 1, 1});
    for (const Case &c : cases) {
        fake::reset();
        if (c.refuse_hand_off)
            fake::fail_next(fake::Service::kExecuteAsync, kesu_sts_failure);
        else
            fake::set_exec_result(3);
        HAL_RESULT r = HAL_SUCCESS;
        out_of([&] { r = kesu_hal_process_legacy(op.h, nullptr); });
        EXPECT_EQ(r, HAL_FAIL) << c.name;
        EXPECT_EQ(ctx.h->jobQ->queue->q_pushed_jobs, 0u) << c.name;
        fake::wait_async_idle();
    }
    // The queue works normally afterwards.
    fake::reset();
    EXPECT_EQ(kesu_hal_process_legacy(op.h, nullptr), HAL_SUCCESS);
}

TEST_F(V6Async, AWaitEndsAfterTheTimeout) {
    build({1, 1, 1});
    kesu_hal_legacy_set_wait_timeout_ms(20);
    fake::set_async_delay_us(300000);
    HAL_RESULT r = HAL_SUCCESS;
    const std::string out = out_of([&] { r = kesu_hal_process_legacy(op.h, nullptr); });
    EXPECT_EQ(r, HAL_FAIL);
    EXPECT_NE(out.find("ERR wait for job completion timed out"), std::string::npos);
    EXPECT_EQ(ctx.h->jobQ->queue->q_pushed_jobs, 0u);
    // The late completions of the abandoned jobs do not disturb the next run.
    fake::wait_async_idle();
    kesu_hal_legacy_set_wait_timeout_ms(60000);
    fake::set_async_delay_us(0);
    EXPECT_EQ(kesu_hal_process_legacy(op.h, nullptr), HAL_SUCCESS);
    EXPECT_EQ(ctx.h->jobQ->queue->q_pushed_jobs, 0u);
}

TEST_F(V6Async, SoftwareStepReadsWhatTheHardwareJobsBeforeItWrote) {
    LowMem gate_out(64), aligned(64);
    kesu_hal_gru_align_sw_op_t j{};
    j.op.sw_job_type = SW_JOB_GRU_DATA_ALIGNMENT;
    j.num_nodes = 4;
    j.zt_16 = gate_out.p;
    j.zt_16_align = aligned.p;
    j.rt_16 = gate_out.p + 16;
    j.rt_16_align = aligned.p + 16;
    j.ht = j.ht_align = aligned.p + 32;
    j.ht_h = j.ht_h_align = aligned.p + 48;
    plan().software = {false, false, true};
    plan().sw_list = &j.op;
    build({1, 1, 1});
    fake::set_async_delay_us(5000);
    // The three hardware jobs may complete on the fake driver's threads at
    // once; their writes to the shared gate buffer take turns.
    std::mutex gate_mu;
    fake::on_execute([&](const kesu_cmd_execute_job_info_t *) {
        std::lock_guard<std::mutex> lock(gate_mu);
        std::memset(gate_out.p, 0x5A, 8);
    });
    ASSERT_EQ(kesu_hal_process_legacy(op.h, nullptr), HAL_SUCCESS);
    for (int i = 0; i < 8; i++) EXPECT_EQ(aligned.p[i], 0x5A) << i;
}

// A wait object of the multi-sequence loops: the driver completes its job on
// a thread of its own with a status; a job that failed fails the wait, and the
// next job's wait sees only its own status.
TEST_F(V6Async, AnAsynchronousJobThatCompletesWithAnErrorFailsItsWait) {
    build({1});
    Ctx actx(1);
    kesu_hal_async_job_t job{};
    ASSERT_EQ(kesu_hal_async_init_job(&job, 2u), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_async_set_async_handle(actx.h, &job), HAL_SUCCESS);
    const struct {
        uint32_t status;
        HAL_RESULT expected;
    } cases[] = {{0, HAL_SUCCESS}, {5, HAL_FAIL}, {0, HAL_SUCCESS}};
    uint32_t done[2][10] = {}, wait[2][10] = {};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        fake::set_exec_result(c.status);
        fake::set_async_delay_us(2000);
        ASSERT_EQ(offload_hw_jobs_async(kDrv, op.h->job_set, nullptr, nullptr, &job, nullptr, done, wait), HAL_SUCCESS);
        HAL_RESULT r = HAL_SUCCESS;
        const std::string out = out_of([&] { r = kesu_hal_async_wait(&job); });
        EXPECT_EQ(r, c.expected);
        if (c.status != 0) {
            EXPECT_NE(out.find("completed with error : 5"), std::string::npos) << out;
        }
        EXPECT_EQ(sarn_signal_get(&static_cast<kesu_hal_async *>(job.async_handle)->signal) & 2u, 0u);
        fake::wait_async_idle();
    }
    EXPECT_EQ(fake::count(fake::Service::kExecuteAsync), 3u);
}

TEST_F(V6Async, ContextDeinitWaitsForJobsInFlight) {
    build({1, 1, 1});
    fake::set_async_delay_us(5000);
    const kesu_job_legacy job{op.h->job_set, nullptr, kDrv};
    uint32_t handle = 0;
    ASSERT_EQ(job_queue_push_job_legacy(ctx.h->jobQ, &job, 1, &handle), HAL_SUCCESS);
    EXPECT_EQ(handle, jobQ_idx_to_bitmask(0));
    EXPECT_EQ(kesu_hal_ctx_deinit(ctx.h), HAL_SUCCESS);
    EXPECT_EQ(ctx.h->jobQ->queue->q_pushed_jobs, 0u);
    ctx.h->jobQ = nullptr;  // already released
}

}  // namespace
}  // namespace hal_legacy::v6_test

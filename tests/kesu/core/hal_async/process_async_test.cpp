// Process through the asynchronous job queue: completions arrive on the
// driver's completion threads, in or out of submission order; failures of a
// submission or of a completed job make process fail with the queue drained;
// de-initialisation waits for jobs in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "hal_op_fixture.h"
#include "hal_test_util.h"
#include "kesu_hal_process.h"

namespace {

using namespace hal_op_fixture;
namespace fake = kesu_fake_driver;

class HalProcessAsync : public FakeDriverTest {
protected:
    void TearDown() override {
        fake::wait_async_idle();
        FakeDriverTest::TearDown();
    }
};

mw::HalOpSpec softmax_op(uint32_t sets) {
    std::vector<uint16_t> lists(sets, 1);
    std::vector<mw::HwCfgSpec> cfgs;
    for (uint32_t i = 0; i < sets; i++) cfgs.push_back(node(7, 2, 2, 2, 0, 16, 16, 16));  // element-wise nodes
    return op_spec(KESU_HAL_SOFTMAX, std::move(lists), {mw::encode_softmax_meta()}, std::move(cfgs));
}

struct LowBuf {
    void *p;
    explicit LowBuf(size_t n) : p(accmem_alloc(n, 64)) { std::memset(p, 0, n); }
    ~LowBuf() { accmem_free(p); }
};

// Builds a client with asynchronous execution and one bound, committed op.
struct AsyncOp {
    Harness h;
    LowBuf in{256}, out{256};
    kesu_hal_client_op_list *op = nullptr;
    void build(uint32_t sets, uint32_t flags = HAL_CLIENT_CFG_ENABLE_ASYNC) {
        mw::HalSpec hal;
        hal.ops.push_back(softmax_op(sets));
        h.build_all(hal, flags);
        if (testing::Test::HasFatalFailure()) return;
        op = h.ops[0];
        io_buff ib[1] = {{in.p, 0}};
        io_buff ob[1] = {{out.p, 0}};
        io_buffs ins = {1, ib}, outs = {1, ob};
        ASSERT_EQ(kesu_hal_op_set_io(op, &ins, &outs), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_commit(op), HAL_SUCCESS);
    }
    bool queue_empty() const {
        kesu_jobQ_t *q = h.client->jobQ;
        return q->q_pushed_jobs == 0 && sarn_signal_get(q->q_signal) == 0;
    }
};

// Records the jobs the accelerator runs, optionally holding some back so that
// completions arrive out of order.
struct Recorder {
    std::mutex mu;
    std::vector<const void *> finished;
    std::atomic<int> running{0}, most_running{0};
    void attach(uint32_t slow_first_us) {
        fake::on_execute([this, slow_first_us](const kesu_cmd_execute_job_info_t *job) {
            const int now = ++running;
            int seen = most_running.load();
            while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
            }
            // The slow job finishes only after some later job has (bounded wait).
            if (slow_first_us && job->virt_addr_info_head_ptr == slow_node) {
                for (uint32_t waited = 0; waited < slow_first_us; waited += 1000) {
                    {
                        std::lock_guard<std::mutex> lock(mu);
                        if (!finished.empty()) break;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(1000));
                }
            }
            {
                std::lock_guard<std::mutex> lock(mu);
                finished.push_back(job->virt_addr_info_head_ptr);
            }
            --running;
        });
    }
    const void *slow_node = nullptr;
};

TEST_F(HalProcessAsync, CompletionsInOrderAndOutOfOrder) {
    for (bool out_of_order : {false, true}) {
        SCOPED_TRACE(out_of_order ? "out of order" : "in order");
        fake::reset();
        AsyncOp a;
        a.build(6);
        if (HasFatalFailure()) return;
        Recorder rec;
        rec.slow_node = a.op->job_set->virt_addrs;  // the first job set's job
        rec.attach(out_of_order ? 5000000 : 0);
        if (!out_of_order) fake::set_async_delay_us(500);
        ASSERT_EQ(kesu_hal_process(a.op, nullptr), HAL_SUCCESS);
        // Process returns only after all six have finished.
        std::lock_guard<std::mutex> lock(rec.mu);
        EXPECT_EQ(rec.finished.size(), 6u);
        EXPECT_EQ(fake::count(fake::Service::kExecuteAsync), 6u);
        EXPECT_EQ(fake::count(fake::Service::kExecuteSync), 0u);
        EXPECT_LE(rec.most_running.load(), 4) << "at most four jobs in flight";
        if (out_of_order) {
            EXPECT_NE(rec.finished.front(), rec.slow_node) << "a later job finished before the first";
        }
        EXPECT_TRUE(a.queue_empty());
    }
}

TEST_F(HalProcessAsync, OneJobSetRunsSynchronously) {
    AsyncOp a;
    a.build(1);
    if (HasFatalFailure()) return;
    ASSERT_EQ(kesu_hal_process(a.op, nullptr), HAL_SUCCESS);
    EXPECT_EQ(fake::count(fake::Service::kExecuteSync), 1u);
    EXPECT_EQ(fake::count(fake::Service::kExecuteAsync), 0u);
}

TEST_F(HalProcessAsync, FailureAtEachStepFailsAndDrainsTheQueue) {
    struct Case {
        const char *name;
        std::function<void()> inject;
        size_t submitted;
    } cases[] = {
        {"first submission", [] { fake::fail_next(fake::Service::kExecuteAsync, kesu_sts_full); }, 1},
        // The fifth push waits for a slot, finds the first job failed, and
        // nothing after it is submitted.
        {"completion result", [] { fake::set_exec_result(6); }, 5},
        {"cache operation", [] { fake::fail_next(fake::Service::kPerformCacheOps, kesu_sts_failure); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        AsyncOp a;
        a.build(6, HAL_CLIENT_CFG_ENABLE_ASYNC | HAL_CLIENT_CFG_COPROC_PROFILING);
        if (HasFatalFailure()) return;
        fake::set_async_delay_us(200);
        c.inject();
        const std::string text = capture_stdout([&] { EXPECT_EQ(kesu_hal_process(a.op, nullptr), HAL_FAIL); });
        EXPECT_NE(text.find("ERR "), std::string::npos);
        EXPECT_EQ(fake::count(fake::Service::kExecuteAsync), c.submitted);
        EXPECT_TRUE(a.queue_empty());
        fake::wait_async_idle();
        EXPECT_TRUE(a.queue_empty()) << "no completion arrives after process";
    }
}

TEST_F(HalProcessAsync, ALaterSubmissionFailureKeepsTheEarlierJobsDrained) {
    AsyncOp a;
    a.build(3);
    if (HasFatalFailure()) return;
    fake::set_async_delay_us(2000);
    // The second submission is refused while the first job is still running.
    kesu_jobQ_t *q = a.h.client->jobQ;
    kesu_job job0 = {a.op->job_set, nullptr, a.h.client->kesu_drv_ptr};
    uint32_t handle = 0;
    ASSERT_EQ(kesu_hal_job_queue_push_job(q, &job0, 1, &handle), HAL_SUCCESS);
    EXPECT_EQ(handle, 0x80000000u);
    fake::fail_next(fake::Service::kExecuteAsync, kesu_sts_full);
    kesu_job job1 = {a.op->job_set->next, nullptr, a.h.client->kesu_drv_ptr};
    uint32_t handle1 = 1;
    capture_stdout([&] { EXPECT_EQ(kesu_hal_job_queue_push_job(q, &job1, 1, &handle1), HAL_FAIL); });
    EXPECT_EQ(handle1, 0u);
    EXPECT_EQ(q->q_pushed_jobs, 0x80000000u) << "the refused job holds no slot";
    // Slot 0 busy, slot 1 free: the next push takes slot 1.
    ASSERT_EQ(kesu_hal_job_queue_push_job(q, &job1, 1, &handle1), HAL_SUCCESS);
    EXPECT_EQ(handle1, 0x40000000u);
    kesu_hal_job_set_t *done = nullptr;
    ASSERT_EQ(kesu_hal_job_queue_wait_for_job(q, handle1, &done), HAL_SUCCESS);
    EXPECT_EQ(done, a.op->job_set->next);
    EXPECT_EQ(kesu_hal_job_queue_wait_for_all_jobs(q), HAL_SUCCESS);
    EXPECT_TRUE(a.queue_empty());
}

TEST_F(HalProcessAsync, DeinitWaitsForJobsInFlight) {
    auto a = std::make_unique<AsyncOp>();
    a->build(2);
    if (HasFatalFailure()) return;
    fake::set_async_delay_us(20000);
    kesu_jobQ_t *q = a->h.client->jobQ;
    for (kesu_hal_job_set_t *s = a->op->job_set; s != nullptr; s = s->next) {
        kesu_job job = {s, nullptr, a->h.client->kesu_drv_ptr};
        ASSERT_EQ(kesu_hal_job_queue_push_job(q, &job, 1, nullptr), HAL_SUCCESS);
    }
    EXPECT_EQ(q->q_pushed_jobs, 0xC0000000u);
    ASSERT_EQ(kesu_hal_client_deinit(a->h.client), HAL_SUCCESS);
    a->h.client = nullptr;
    // Both completions were delivered before the signal went away.
    EXPECT_EQ(fake::completion_thread_ids().size(), 2u);
    EXPECT_EQ(q->q_pushed_jobs, 0u);
    EXPECT_EQ(q->q_signal, nullptr);
}

}  // namespace

// Completions of asynchronous jobs reach the HAL's job queue from the driver's
// completion thread: the slot's bit is set on the queue's signal, and nothing
// else is touched there.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "accmem.h"
#include "kesu_fake_driver.h"
#include "kesu_hal_client.h"

namespace {

namespace fake = kesu_fake_driver;

// Submits jobs straight to the fake driver with completion data taken from the HAL queue's slots,
// then checks the signal bits, the stored results and the completing threads. The fixture builds a
// client with asynchronous execution enabled, which gives it a job queue. Each test points a
// command at a slot, submits it, waits on the slot's bit and then waits for the driver to go idle
// before looking at the rest.
std::string this_thread_text() {
    std::ostringstream o;
    o << std::this_thread::get_id();
    return o.str();
}

class JobQueueCompletion : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        hal_client_config cfg{};
        cfg.flags = HAL_CLIENT_CFG_ENABLE_ASYNC;
        // The order matters: the pre-initialisation must be finalized before it reports the total
        // size and alignment, and the client is then built in a block of that size.
        ASSERT_EQ(kesu_hal_preinit_init(&cfg, reinterpret_cast<kesu_ptr>(9), pre_mem_, &pre_), HAL_SUCCESS);
        kesu_hal_preinit_finalize(pre_);
        uint32_t total = 0, align = 0;
        ASSERT_EQ(kesu_hal_preinit_get_total_mem(pre_, &total, &align), HAL_SUCCESS);
        block_ = accmem_alloc(total, align);
        ASSERT_EQ(kesu_hal_client_init(&cfg, block_, pre_, &client_), HAL_SUCCESS);
        ASSERT_NE(client_->jobQ, nullptr);
    }
    void TearDown() override {
        // Completions write to the queue's slots and signal, so they must have ended before the
        // client is taken down and its block freed.
        fake::wait_async_idle();
        kesu_hal_client_deinit(client_);
        accmem_free(block_);
        fake::reset();
    }

    alignas(8) uint8_t pre_mem_[sizeof(hal_client_preinit_t)];
    hal_client_preinit_t *pre_ = nullptr;
    void *block_ = nullptr;
    kesu_hal_per_client *client_ = nullptr;
};

TEST_F(JobQueueCompletion, EachSlotCompletesOnItsOwnThread) {
    kesu_jobQ_t *q = client_->jobQ;
    fake::set_async_delay_us(200);
    fake::set_exec_result(0);
    kesu_cmd_execute_job_info_t jobs[4] = {};
    kesu_cmd_execute_t cmds[4] = {};
    uint32_t all = 0;
    for (uint32_t i = 0; i < 4; i++) {
        // A different opCount in each job keeps the four records distinct.
        jobs[i].opCount = i + 1;
        cmds[i].async_job_info.async_data_ptr = &q->q[i].driver_cb_data;
        cmds[i].async_job_info.job_info = &jobs[i];
        // Slot 0 maps to the top bit and slot 1 to the one below, so four slots give 0xF0000000.
        all |= kesu_hal_jobQ_idx_to_bitmask(i);
        ASSERT_EQ(kesu_execute_async(client_->kesu_drv_ptr, &cmds[i]), kesu_sts_success);
    }
    EXPECT_EQ(sarn_signal_wait(q->q_signal, all, SARN_SIGNAL_ATTR_WAIT_ALL) & all, all);
    // The signal bits show that the results were delivered; waiting for idle as well lets the
    // driver's threads finish before their ids are read.
    fake::wait_async_idle();
    const std::vector<std::string> threads = fake::completion_thread_ids();
    ASSERT_EQ(threads.size(), 4u);
    for (const std::string &t : threads) EXPECT_NE(t, this_thread_text());
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(q->q[i].driver_cb_data.exec_result, 0u);
    EXPECT_EQ(fake::count(fake::Service::kExecuteAsync), 4u);
    // These jobs bypassed the queue's push and wait functions, so the test clears the bits itself.
    sarn_signal_clear(q->q_signal, all);
}

TEST_F(JobQueueCompletion, FailedJobReportsItsStatus) {
    kesu_jobQ_t *q = client_->jobQ;
    fake::set_exec_result(6);
    kesu_cmd_execute_job_info_t job{};
    kesu_cmd_execute_t cmd{};
    cmd.async_job_info.async_data_ptr = &q->q[2].driver_cb_data;
    cmd.async_job_info.job_info = &job;
    // Submission succeeds even though the job will fail; the status 6 shows up only in the slot's
    // exec_result, after the bit is set.
    ASSERT_EQ(kesu_execute_async(client_->kesu_drv_ptr, &cmd), kesu_sts_success);
    const uint32_t bit = kesu_hal_jobQ_idx_to_bitmask(2);
    EXPECT_EQ(sarn_signal_wait(q->q_signal, bit, SARN_SIGNAL_ATTR_WAIT_ANY) & bit, bit);
    fake::wait_async_idle();
    EXPECT_EQ(q->q[2].driver_cb_data.exec_result, 6u);
    sarn_signal_clear(q->q_signal, bit);
}

TEST_F(JobQueueCompletion, ScriptedSubmissionFailureDeliversNothing) {
    kesu_jobQ_t *q = client_->jobQ;
    fake::fail_next(fake::Service::kExecuteAsync, kesu_sts_full);
    kesu_cmd_execute_job_info_t job{};
    kesu_cmd_execute_t cmd{};
    cmd.async_job_info.async_data_ptr = &q->q[0].driver_cb_data;
    cmd.async_job_info.job_info = &job;
    EXPECT_EQ(kesu_execute_async(client_->kesu_drv_ptr, &cmd), kesu_sts_full);
    fake::wait_async_idle();
    // A refused submission starts no completion thread, so waiting on the slot's bit here would
    // never end; the test reads the signal without waiting.
    EXPECT_EQ(sarn_signal_get(q->q_signal), 0u);
    EXPECT_TRUE(fake::completion_thread_ids().empty());
}

}  // namespace

// Asynchronous hand-over of a job set: the execute record is taken at
// submission, the completion arrives on the driver's thread at the queue slot
// whose completion data was passed.
#include <gtest/gtest.h>

#include <atomic>

#include "accmem.h"
#include "kesu_fake_driver.h"
#include "kesu_hal_op.h"

namespace {

namespace fake = kesu_fake_driver;

// Hands a two-node job set to the driver with the completion data of queue slot 1 and checks what
// the accelerator was given. The client is built first, since its queue supplies the slot and the
// signal. A hook copies fields of the execute record, and the test compares them with the job set
// only after the slot's bit has arrived and the driver is idle.
TEST(OffloadAsync, RecordIsTakenAtSubmissionAndTheSlotCompletes) {
    fake::reset();
    hal_client_config cfg{};
    cfg.flags = HAL_CLIENT_CFG_ENABLE_ASYNC;
    alignas(8) uint8_t pre_mem[sizeof(hal_client_preinit_t)];
    hal_client_preinit_t *pre = nullptr;
    ASSERT_EQ(kesu_hal_preinit_init(&cfg, reinterpret_cast<kesu_ptr>(9), pre_mem, &pre), HAL_SUCCESS);
    kesu_hal_preinit_finalize(pre);
    uint32_t total = 0, align = 0;
    ASSERT_EQ(kesu_hal_preinit_get_total_mem(pre, &total, &align), HAL_SUCCESS);
    void *block = accmem_alloc(total, align);
    kesu_hal_per_client *client = nullptr;
    ASSERT_EQ(kesu_hal_client_init(&cfg, block, pre, &client), HAL_SUCCESS);
    ASSERT_NE(client->jobQ, nullptr);

    auto *cfgs = static_cast<Kesu_HW_Config_V6 *>(accmem_alloc(2 * sizeof(Kesu_HW_Config_V6), 64));
    // The two records form a linked list that matches num_jobs, each pointing at its own hardware
    // configuration.
    kesu_config_virt_addr_info_t recs[2] = {};
    recs[0].config_ptr = &cfgs[0];
    recs[0].next_virt_addr_info_ptr = &recs[1];
    recs[1].config_ptr = &cfgs[1];
    // This byte of the first configuration is expected back as the record's sequencer_cfg.
    cfgs[0].bytes[2] = 0x83;
    kesu_hal_job_set_t set{};
    set.num_jobs = 2;
    set.virt_addrs = recs;
    set.job_list = 0x4444;
    set.driver_job_id = 17;

    // The hook can run on a driver thread while the test thread continues, hence atomics.
    std::atomic<uint32_t> ops{0}, head{0}, id{0}, seq{0};
    fake::set_async_delay_us(500);  // completes after offload_hw_jobs has returned
    fake::on_execute([&](const kesu_cmd_execute_job_info_t *job) {
        ops = job->opCount;
        head = job->kesu_config_head_phys_addr;
        id = job->job_info_private.job_id;
        seq = job->job_info_private.sequencer_cfg;
    });
    kesu_jobQ_t *q = client->jobQ;
    kesu_hal_profile_info prof{};
    // Passing completion data selects the asynchronous service, as the two execute counts below
    // confirm.
    ASSERT_EQ(offload_hw_jobs(client->kesu_drv_ptr, &set, &prof, &q->q[1].driver_cb_data), HAL_SUCCESS);
    const uint32_t bit = kesu_hal_jobQ_idx_to_bitmask(1);
    EXPECT_EQ(sarn_signal_wait(q->q_signal, bit, SARN_SIGNAL_ATTR_WAIT_ANY) & bit, bit);
    fake::wait_async_idle();
    EXPECT_EQ(ops.load(), 2u);
    EXPECT_EQ(head.load(), 0x4444u);
    EXPECT_EQ(id.load(), 17u);
    EXPECT_EQ(seq.load(), 0x83u);
    EXPECT_EQ(prof.node_cnt, 2u);
    EXPECT_EQ(fake::count(fake::Service::kExecuteAsync), 1u);
    EXPECT_EQ(fake::count(fake::Service::kExecuteSync), 0u);

    // The client lives in block, so it is de-initialised before that memory is freed.
    kesu_hal_client_deinit(client);
    accmem_free(cfgs);
    accmem_free(block);
    fake::reset();
}

}  // namespace

// EXECUTE on a client that is no longer open: a caller that looked its handle
// up before a concurrent close finished reaches the closed context.
#include "driver_test_util.h"

class ExecuteState : public DriverTest {};

TEST_F(ExecuteState, ClosedClientTakesNoJob)
{
    open_client();  // keeps the driver running
    kesu_ptr a = open_client();
    kesu_driver_client_context *c = context_of(a);
    ASSERT_NE(nullptr, c);
    close_client(a);
    ASSERT_EQ(kesu_context_state_none, c->state);

    LowMem cfg(128);
    kesu_cmd_execute_job_info_t info = {};
    info.opCount = 1;
    info.kesu_config_head_phys_addr = cfg.addr32() / 16;
    // A complete asynchronous command: only the client's state refuses it.
    kesu_async_data_t data = {{[](void *) {}, nullptr}, 0};
    kesu_cmd_execute_t cmd = {};
    cmd.async_job_info.async_data_ptr = &data;
    cmd.async_job_info.job_info = &info;
    kesu_sts_t rc = kesu_sts_success;
    const std::string out = stdout_of([&] { rc = kesu_sw_sched_driver_execute_job(c, &cmd, 1); });
    EXPECT_EQ(kesu_sts_full, rc);
    EXPECT_TRUE(contains(out, "Err: get job ctx(execute)")) << out;
    EXPECT_EQ((uint32_t)KESU_MAX_JOBS, kesu_job_queue_get_num_enqueued(&kesu_driver_get_context()->jobsPoolQueue))
        << "no job left the pool";
    EXPECT_EQ(0u, c->numJobsEnqueued);
}

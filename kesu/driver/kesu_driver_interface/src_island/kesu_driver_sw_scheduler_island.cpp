// EXECUTE: the command records are copied in and checked; jobs run once the
// software scheduler and its worker thread stand, until then the command is
// answered as not supported.
#include "kesu_driver.h"

kesu_sts_t kesu_sw_sched_driver_execute_job(kesu_driver_client_context *c, const kesu_cmd_execute_t *user_cmd,
                                            uint32_t async)
{
    kesu_cmd_execute_t cmd;
    if (sarn_vyx_copy_from_user(c->clientHandle, &cmd, user_cmd, sizeof(cmd)) != 0 || user_cmd == nullptr) {
        kesu_driver_log("Err: cmd_execute copy");
        return kesu_sts_invalid_value;
    }
    const kesu_cmd_execute_job_info_t *user_info = async ? cmd.async_job_info.job_info : cmd.sync_job_info;
    kesu_cmd_execute_job_info_t info;
    if (user_info == nullptr || sarn_vyx_copy_from_user(c->clientHandle, &info, user_info, sizeof(info)) != 0) {
        kesu_driver_log("Err: cmd_execute info copy");
        return kesu_sts_invalid_value;
    }
    kesu_driver_log("Err: no job scheduler");
    return kesu_sts_not_supported;
}

// Profiling: per-job time stamps (ticks of 19.2 MHz), the client's driver
// times, the hardware debug mode of both cores, and the per-core statistics
// fed by the clients' coprocessor records.
#include "kesu_driver.h"

namespace {

constexpr uint32_t kHwDebugModeBit = 1u << 1;

// Keeps the low 32 bits of the counter, which is enough because only differences between two
// stamps are used.
uint32_t ticks(void) { return (uint32_t)sarn_sysclock_get_hw_ticks(); }

// Multiplies before dividing so that short spans keep their precision: 48 ticks give 48000 / 19200
// = 2 us, where dividing first would give 0. The result rounds down.
uint32_t ticks_to_us(const kesu_sw_profiling_data_t &p) { return (p.end - p.start) * 1000u / 19200u; }

// Two independent reasons keep the mode on, so dropping one of them must not switch it off while
// the other remains.
bool debug_mode_wanted(const kesu_driver_context *ctx)
{
    return ctx->haldraProfilingInfo.dbgModeEnable != 0 || ctx->hwProfReqCnt != 0;
}

// The registers are written under a temporary power reference on both cores. When the switch-on
// fails there is nothing to undo here, since the scheduler has already released the cores it took.
kesu_sts_t set_debug_mode(uint32_t enable)
{
    const kesu_sts_t rc = kesu_sw_sched_set_cores_power(1);
    if (rc != kesu_sts_success) return rc;
    for (uint32_t core = 0; core < KESU_NUM_CORES; core++)
        kesu_sched_update_cores_hw_debug_ctrl(enable ? kHwDebugModeBit : 0, enable ? 0 : kHwDebugModeBit, core);
    kesu_sw_sched_set_cores_power(0);
    return kesu_sts_success;
}

}  // namespace

void kesu_profiling_job_start(kesu_job_t *job, kesu_sw_profiling_mode_t mode)
{
    // The execute stamp serves only the client's debug record, so the record's pointer must be set
    // on the job before this call. The core stamp is taken regardless.
    if (mode == kesu_sw_profiling_mode_execute && job->debugInfoPtr == nullptr) return;
    job->swProfiling[mode].start = ticks();
}

void kesu_profiling_job_end(kesu_job_t *job, kesu_sw_profiling_mode_t mode)
{
    if (job->debugInfoPtr == nullptr) return;
    job->swProfiling[mode].end = ticks();
}

// Adds this job's times to the totals already in the client's record, so both end stamps must be
// taken first. A second call for the same run would count it twice, which is why job completion
// clears debugInfoPtr after an early copy.
void kesu_profiling_copy_job_info(kesu_job_t *job)
{
    if (job->debugInfoPtr == nullptr || job->pContext == nullptr) return;
    const int32_t h = job->pContext->clientHandle;
    kesu_job_debug_info_t info;
    if (sarn_vyx_copy_from_user(h, &info, job->debugInfoPtr, sizeof(info)) != 0) {
        kesu_driver_log("Err: cpy job dbg info");
        return;
    }
    info.exec_time_us_in_hw += ticks_to_us(job->swProfiling[kesu_sw_profiling_mode_core]);
    info.exec_time_us_in_drv += ticks_to_us(job->swProfiling[kesu_sw_profiling_mode_execute]);
    if (sarn_vyx_copy_to_user(h, job->debugInfoPtr, &info, sizeof(info)) != 0)
        kesu_driver_log("Err: cpy job dbg info to user");
}

void kesu_profiling_set_job_debug_ptr(kesu_job_t *job, const kesu_cmd_execute_job_info_t *info)
{
    job->debugInfoPtr = info->job_debug_info_ptr;
}

kesu_sts_t kesu_profiling_coproc_enable(void)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    if (ctx->hwDbgModeEn || !debug_mode_wanted(ctx)) return kesu_sts_success;
    const kesu_sts_t rc = set_debug_mode(1);
    if (rc != kesu_sts_success) return rc;
    // Set only after both cores were written, so a failed attempt leaves the flag clear and a
    // later call tries again.
    ctx->hwDbgModeEn = 1;
    kesu_driver_log("Kesu HW DBG mode enabled");
    return kesu_sts_success;
}

kesu_sts_t kesu_profiling_coproc_disable(void)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    // Does nothing while either reason for the mode remains, so callers must first withdraw their
    // own request.
    if (!ctx->hwDbgModeEn || debug_mode_wanted(ctx)) return kesu_sts_success;
    const kesu_sts_t rc = set_debug_mode(0);
    if (rc != kesu_sts_success) return rc;
    ctx->hwDbgModeEn = 0;
    kesu_driver_log("Kesu HW DBG mode disabled");
    return kesu_sts_success;
}

kesu_sts_t kesu_profiling_set_coproc_data(kesu_driver_client_context *c, const kesu_job_coproc_profile_info_t *user)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    kesu_job_coproc_profile_info_t info;
    if (sarn_vyx_copy_from_user(c->clientHandle, &info, user, sizeof(info)) != 0) {
        kesu_driver_log("Err: Err: KESU_JOB_COPROC_PROFILE_DATA copy");
        return kesu_sts_invalid_value;
    }
    // The context mutex comes before the client mutex, the order the worker also uses during
    // dispatch. Taking them the other way round could deadlock.
    sarn_mutex_lock(&ctx->mutex);
    sarn_mutex_lock(&c->mutex);
    for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
        kesu_dbg_per_core_stats_t &s = ctx->haldraProfilingInfo.dbgStats[core];
        s.total_num_ml_jobs = safe_addition_uint32(s.total_num_ml_jobs, info.node_count[core]);
        s.total_job_cycles = safe_addition_uint32(s.total_job_cycles, info.total_node_done_cycle[core]);
        s.total_dma_rd_wait_cycles =
            safe_addition_uint32(s.total_dma_rd_wait_cycles, info.total_dma_rd_wait_cycle[core]);
    }
    sarn_mutex_unlock(&c->mutex);
    sarn_mutex_unlock(&ctx->mutex);
    return kesu_sts_success;
}

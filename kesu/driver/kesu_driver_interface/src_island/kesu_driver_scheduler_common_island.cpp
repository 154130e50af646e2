// Scheduler services shared by the invocation handlers: reference-counted core
// power, the clients' power requests, the clock information query, the
// clients' job queues and the hardware debug control.
#include "kesu_driver.h"
#include "kesu_driver_platform.h"
#include "kesu_driver_services.h"

// Takes one power reference; each successful call needs a matching kesu_sched_core_power_off. Only
// the step from 0 to 1 touches the hardware. The mutex is held across that step, so a second
// caller cannot return before the core is up.
kesu_sts_t kesu_sched_core_power_on(uint32_t core)
{
    if (core >= KESU_NUM_CORES) return kesu_sts_invalid_value;
    kesu_derva_core_t &c = kesu_driver_get_context()->cores[core];
    sarn_mutex_lock(&c.mutex);
    kesu_sts_t rc = kesu_sts_success;
    if (c.powerStateCtr == 0) {
        rc = kesu_platform_enable_core_power_common(core);
        if (rc == kesu_sts_success) kesu_reg_write32(core, KESU_REG_INTR_EN, KESU_INTR_EN_VALUE);
    }
    // A failed switch-on leaves the count at 0, so the next call tries the hardware again.
    if (rc == kesu_sts_success) c.powerStateCtr++;
    sarn_mutex_unlock(&c.mutex);
    return rc;
}

kesu_sts_t kesu_sched_core_power_off(uint32_t core)
{
    if (core >= KESU_NUM_CORES) return kesu_sts_invalid_value;
    kesu_derva_core_t &c = kesu_driver_get_context()->cores[core];
    sarn_mutex_lock(&c.mutex);
    kesu_sts_t rc = kesu_sts_success;
    // An unmatched release is refused here, which keeps the unsigned counter from wrapping below
    // 0.
    if (c.powerStateCtr == 0) {
        kesu_driver_log("Err: core %u power is already off", core);
        rc = kesu_sts_invalid_state;
    } else {
        // Only the last holder switches the core off: going from 3 to 2 changes just the count.
        // The reference is given up even if the platform call fails, so the next power-on goes
        // through the platform again.
        if (c.powerStateCtr == 1) rc = kesu_platform_disable_core_power_common(core);
        c.powerStateCtr--;
    }
    sarn_mutex_unlock(&c.mutex);
    return rc;
}

bool kesu_sched_is_core_power_on(uint32_t core)
{
    if (core >= KESU_NUM_CORES) return false;
    kesu_derva_core_t &c = kesu_driver_get_context()->cores[core];
    sarn_mutex_lock(&c.mutex);
    // A snapshot only: another thread may change the state once the mutex is released. A caller
    // that needs the core to stay on must hold a reference.
    const bool on = c.powerStateCtr != 0;
    sarn_mutex_unlock(&c.mutex);
    return on;
}

// Switching on is all or nothing, while switching off visits both cores whatever happens and
// reports the last failure.
kesu_sts_t kesu_sw_sched_set_cores_power(uint32_t enable)
{
    kesu_sts_t rc = kesu_sts_success;
    for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
        const kesu_sts_t r = enable ? kesu_sched_core_power_on(core) : kesu_sched_core_power_off(core);
        if (r != kesu_sts_success) {
            // Leave no core on after a failed switch-on.
            if (enable) {
                // The failing core took no reference, so only those before it are released: a
                // failure on core 1 releases core 0.
                for (uint32_t k = 0; k < core; k++) kesu_sched_core_power_off(k);
                return r;
            }
            rc = r;
        }
    }
    return rc;
}

// power_enabled makes repeated requests harmless: a client holds at most one reference per core
// through this path. Both directions pick cores by nonzero kpps, so a vote must not change between
// zero and nonzero while power is enabled, or the references would no longer balance.
kesu_sts_t kesu_sw_sched_set_power_mode(kesu_driver_client_context *c, uint32_t enable)
{
    // A closing client is still accepted so that it can give its power back.
    if (c->state != kesu_context_state_committed && c->state != kesu_context_state_deinitializing) {
        kesu_driver_log("Err: set_power_manage: bad state");
        return kesu_sts_invalid_state;
    }
    sarn_mutex_lock(&c->mutex);
    if (enable && !c->power_enabled) {
        for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
            if (!c->clientVotes.votes[core].kpps) continue;
            kesu_sched_core_power_on(core);
            kesu_lpm_tcm_vote();
        }
        c->power_enabled = 1;
    } else if (!enable && c->power_enabled) {
        for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
            if (!c->clientVotes.votes[core].kpps) continue;
            // Undoes the switch-on in reverse: the vote goes before the core's power reference.
            kesu_lpm_tcm_devote();
            kesu_sched_core_power_off(core);
        }
        c->power_enabled = 0;
    }
    sarn_mutex_unlock(&c->mutex);
    return kesu_sts_success;
}

kesu_sts_t kesu_sw_sched_client_init(kesu_driver_client_context *c)
{
    // Must start at 0, because the client counts as idle only when this and its enqueued jobs are
    // both 0.
    c->numCallbacksRunning = 0;
    return kesu_job_queue_init(&c->jobQueue, 0, KESU_SIG_CLIENT_JOB);
}

void kesu_sw_sched_client_deinit(kesu_driver_client_context *c) { kesu_job_queue_deinit(&c->jobQueue); }

void kesu_sw_sched_init_early(void) { kesu_driver_get_context()->hwSchedCtx.hwSchInfo = 0; }

// Changes only the masked bits, and a bit in both masks ends up cleared. With 0x5 in the register,
// enabling 0x2 writes 0x7 and disabling it again writes 0x5. The core must be powered, as
// set_debug_mode ensures.
void kesu_sched_update_cores_hw_debug_ctrl(uint32_t enable_mask, uint32_t disable_mask, uint32_t core)
{
    const uint32_t v = kesu_reg_read32(core, KESU_REG_HW_DEBUG_CTRL);
    kesu_reg_write32(core, KESU_REG_HW_DEBUG_CTRL, (v | enable_mask) & ~disable_mask);
}

kesu_sts_t kesu_sched_set_kade_enable_state(uint32_t enable)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    // An id of 0 means the clock is not available, so no clock call is made with it.
    if (ctx->coreHmVorlId == 0) {
        kesu_driver_log("Warn: No ID for Core HM VORL");
        return kesu_sts_failure;
    }
    const int rc = enable ? Clock_EnableEx(ctx->clockHandle, ctx->coreHmVorlId)
                          : Clock_DisableEx(ctx->clockHandle, ctx->coreHmVorlId);
    if (rc != 0) {
        kesu_driver_log("Warn: set KADE enable state[%u][%u]\n", enable, (unsigned)rc);
        return kesu_sts_failure;
    }
    return kesu_sts_success;
}

// Gathers what can be read and returns success even when some clocks cannot; their fields stay 0.
kesu_sts_t kesu_sched_get_clk_info(kesu_clock_info_t *info)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    *info = kesu_clock_info_t{};
    for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
        const uint32_t id = ctx->coreClockId[core];
        uint32_t enabled = 0;
        // Cores whose clock is unknown, unreadable or switched off do not take part in the
        // maximum.
        if (id == 0 || Clock_IsEnabled(ctx->clockHandle, id, &enabled) != 0 || !enabled) continue;
        uint32_t hz = 0;
        if (Clock_GetFrequency(ctx->clockHandle, id, &hz) != 0) kesu_driver_log("Warn: get core clk %u freq\n", core);
        else if (hz > info->core_clk_freq_hz) info->core_clk_freq_hz = hz;
    }
    const auto frequency = [ctx](uint32_t id) {
        uint32_t hz = 0;
        if (id == 0 || Clock_GetFrequency(ctx->clockHandle, id, &hz) != 0) return 0u;
        return hz;
    };
    info->pemra_clk_freq_hz = frequency(ctx->pemraClockId);
    info->hw_sched_clk_freq_hz = frequency(ctx->hwSchedClockId);
    // The NoC clocks are measured only while this enable holds. If it fails, their entries keep
    // the 0 set at the start.
    if (kesu_sched_set_kade_enable_state(1) == kesu_sts_success) {
        for (uint32_t k = 0; k < KESU_NUM_NOC_CLOCKS; k++) {
            uint32_t hz = 0;
            if (Clock_MeasureFrequencyEx(ctx->clockHandle, ctx->nocClockId[k], &hz) != 0) {
                kesu_driver_log("Warn: measure clock frequency[%u]\n", k);
                info->noc_clock_freq_hz[k] = 0;
                // Leaves only the loop, so the disable below still runs; the entries after the
                // failed one remain 0.
                break;
            }
            info->noc_clock_freq_hz[k] = hz;
        }
        kesu_sched_set_kade_enable_state(0);
    }
    return kesu_sts_success;
}

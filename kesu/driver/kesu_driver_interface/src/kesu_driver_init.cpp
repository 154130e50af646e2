// Start and stop of the driver: the static context and its companion, the
// cores' identification, clock ids, power-manager and low-power registrations,
// the unified-buffer split and the pool of jobs.
#include <cstring>

#include "kesu_driver.h"
#include "kesu_driver_platform.h"
#include "kesu_driver_services.h"

namespace {

kesu_driver_context g_context;
kesu_driver_context_non_island g_context_non_island;
// Written only under the framework's open/close lock, read by opens under it.
bool g_running = false;
// The worker thread runs from a start that got that far until the stop.
bool g_thread_started = false;
// So does the callback thread, started just before it.
bool g_callback_thread_started = false;

// Clock and power-domain names of the target chip, by role.
const char *const kCorePowerNames[KESU_NUM_CORES] = {"kesu_core0_gdsc", "kesu_core1_gdsc"};
const char *const kCoreClockNames[KESU_NUM_CORES] = {"kesu_core0_clk", "kesu_core1_clk"};
const char *const kPemraClockName = "pemra_core_clk";
const char *const kNocClockNames[KESU_NUM_NOC_CLOCKS] = {"kesu_noc_axi_clk", "kesu_noc_ahb_clk", "kesu_noc_cfg_clk"};
const char *const kCoreHmVorlName = "kesu_ss_gdsc";

constexpr uint32_t kCore0UbufKB = 256;
constexpr uint32_t kCore1UbufKB = 512;

kesu_sts_t init_clock_ids(kesu_driver_context *ctx)
{
    KESU_DRIVER_ENSURE(Clock_Attach(&ctx->clockHandle, "kesu") == 0, kesu_sts_failure,
                       "Err: Attach core power clk[%u]\n", 0u);
    int rc = 0;
    for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
        rc |= Clock_GetId(ctx->clockHandle, kCorePowerNames[core], &ctx->corePowerClockId[core]);
        rc |= Clock_GetId(ctx->clockHandle, kCoreClockNames[core], &ctx->coreClockId[core]);
    }
    rc |= Clock_GetId(ctx->clockHandle, kPemraClockName, &ctx->pemraClockId);
    rc |= Clock_GetId(ctx->clockHandle, kCoreHmVorlName, &ctx->coreHmVorlId);
    for (uint32_t k = 0; k < KESU_NUM_NOC_CLOCKS; k++)
        rc |= Clock_GetId(ctx->clockHandle, kNocClockNames[k], &ctx->nocClockId[k]);
    KESU_DRIVER_ENSURE(rc == 0, kesu_sts_failure, "Err: Init clk ids[%u]\n", (unsigned)rc);
    return kesu_sts_success;
}

// Reads each core's identification with the core powered on.
kesu_sts_t init_cores(kesu_driver_context *ctx)
{
    for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
        kesu_derva_core_t &c = ctx->cores[core];
        c.coreAllowed = 1;
        if (sarn_mutex_init(&c.mutex) != 0) return kesu_sts_failure;
        const kesu_sts_t rc = kesu_sched_core_power_on(core);
        if (rc != kesu_sts_success) return rc;
        c.coreHwVersion = kesu_reg_read32(core, KESU_REG_HW_VERSION);
        c.coreId = (uint8_t)(kesu_reg_read32(core, KESU_REG_CORE_ID) & 3u);
        ctx->pNonIsland->ssCfg.regVal = kesu_reg_read32(core, KESU_REG_SUBSYS_CFG);
        kesu_sched_core_power_off(core);
    }
    return ss_cfg_num_cores(ctx->pNonIsland->ssCfg) == KESU_NUM_CORES ? kesu_sts_success : kesu_sts_invalid_value;
}

kesu_sts_t init_ubuf(kesu_driver_context *ctx)
{
    const uint32_t size[KESU_NUM_CORES] = {kCore0UbufKB, kCore1UbufKB};
    const uint32_t offset[KESU_NUM_CORES] = {0, kCore0UbufKB * 1024u};
    for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
        kesu_sts_t rc = kesu_sched_core_power_on(core);
        if (rc != kesu_sts_success) return rc;
        rc = kesu_mem_set_ubuf(core, size[core], offset[core]);
        kesu_sched_core_power_off(core);
        if (rc != kesu_sts_success) return rc;
        ctx->cores[core].coreSbBufKB = (uint16_t)size[core];
    }
    return kesu_sts_success;
}

kesu_sts_t init_job_pool(kesu_driver_context *ctx)
{
    kesu_sts_t rc = kesu_job_queue_init(&ctx->jobsPoolQueue, 0, 0);
    for (uint32_t i = 0; i < KESU_MAX_JOBS && rc == kesu_sts_success; i++) {
        kesu_job_t *job = &ctx->jobsPool[i];
        job->id = (uint8_t)i;
        if (sarn_signal_init(&job->sarnSignal) != 0) return kesu_sts_no_memory;
        kesu_job_queue_enqueue(&ctx->jobsPoolQueue, job);
    }
    return rc;
}

kesu_sts_t init_steps(kesu_driver_context *ctx)
{
    kesu_sts_t rc = init_clock_ids(ctx);
    if (rc == kesu_sts_success) rc = init_cores(ctx);
    if (rc == kesu_sts_success) {
        kesu_sw_sched_init_early();
        kesu_platform_config_llc();
        ctx->haldraProfilingInfo.clkBwInfo.num_cores = KESU_NUM_CORES;
        for (uint32_t core = 0; core < KESU_NUM_CORES; core++)
            ctx->haldraProfilingInfo.dbgStats[core].version = ctx->cores[core].coreHwVersion;
        rc = kesu_vote_kolt_register();
    }
    if (rc == kesu_sts_success) rc = kesu_lpm_init_register_sleep_drv();
    if (rc == kesu_sts_success) rc = kesu_lpm_init_register_gux();
    if (rc == kesu_sts_success) rc = init_ubuf(ctx);
    if (rc == kesu_sts_success) rc = init_job_pool(ctx);
    if (rc == kesu_sts_success) {
        rc = kesu_init_callback_thread();
        if (rc == kesu_sts_success) g_callback_thread_started = true;
    }
    if (rc == kesu_sts_success) {
        rc = kesu_init_driver_thread();
        if (rc == kesu_sts_success) g_thread_started = true;
    }
    return rc;
}

}  // namespace

kesu_driver_context *kesu_driver_get_context(void) { return &g_context; }

bool kesu_driver_is_running(void) { return g_running; }

int kesu_init_driver(void)
{
    kesu_driver_context *ctx = &g_context;
    g_running = false;
    memset(static_cast<void *>(ctx), 0, sizeof(*ctx));
    memset(static_cast<void *>(&g_context_non_island), 0, sizeof(g_context_non_island));
    ctx->pNonIsland = &g_context_non_island;
    ctx->dspId = 0;
    // Every resource of the start is checked: a driver without its signal
    // would have a worker that never blocks and callers that never return.
    // What a failed start took is released by the stop that follows it
    // (kesu_driver_stop), which the framework calls when the open fails.
    kesu_sts_t rc = kesu_sts_success;
    if (sarn_signal_init(&ctx->signal) != 0 || sarn_mutex_init(&ctx->mutex) != 0) rc = kesu_sts_no_memory;
    KESU_DRIVER_ENSURE(rc == kesu_sts_success, -1, "Err: kesu driver init [%u]\n", (unsigned)rc);
    sarn_signal_clear(&ctx->signal, 0xFFFFFFFFu);
    KESU_DRIVER_ENSURE(kesu_platform_init() == 0, kesu_sts_failure, "Err: kesu driver init [%u]\n",
                       (unsigned)kesu_sts_failure);
    rc = init_steps(ctx);
    KESU_DRIVER_ENSURE(rc == kesu_sts_success, -1, "Err: kesu driver init [%u]\n", (unsigned)rc);
    g_running = true;
    return 0;
}

void kesu_driver_stop(void)
{
    kesu_driver_context *ctx = &g_context;
    g_running = false;
    // The worker programs the cores: it ends before they stop.
    if (g_thread_started) kesu_deinit_driver_thread();
    g_thread_started = false;
    // No completion comes any more: the callbacks still queued run now.
    if (g_callback_thread_started) kesu_deinit_callback_thread();
    g_callback_thread_started = false;
    kesu_platform_deinit();
    // The next start zeroes the context: release what it holds first.
    for (kesu_job_t &job : ctx->jobsPool)
        if (job.sarnSignal.raw != 0) sarn_signal_destroy(&job.sarnSignal);

    if (ctx->callbackSignal.raw != 0) sarn_signal_destroy(&ctx->callbackSignal);
    if (ctx->signal.raw != 0) sarn_signal_destroy(&ctx->signal);
}

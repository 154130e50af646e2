// Platform operations shared by every platform: core count, core power
// domains and the translation of a client's buffer address.
#include "kesu_driver.h"
#include "kesu_driver_platform.h"
#include "kesu_driver_services.h"
#include "sarn_mem.h"
#include "sarn_os.h"

// Gives the driver its core count, switches core power domains through the clock service using the
// handle and clock ids in the driver context, translates buffer addresses, and supplies the fixed
// figures of the two simulated cores. Failures are mostly logged here and reported as a status, or
// as address 0.
uint32_t kesu_platform_get_core_count_common(void) { return KESU_NUM_CORES; }

kesu_sts_t kesu_platform_enable_core_power_common(uint32_t core)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    // The range test must come first, since core indexes corePowerClockId in the second half.
    if (core >= KESU_NUM_CORES || Clock_EnableEx(ctx->clockHandle, ctx->corePowerClockId[core]) != 0) {
        kesu_driver_log("Err: Enable power domain[%d]\n", (int)core);
        return kesu_sts_failure;
    }
    return kesu_sts_success;
}

kesu_sts_t kesu_platform_disable_core_power_common(uint32_t core)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    if (core >= KESU_NUM_CORES || Clock_DisableEx(ctx->clockHandle, ctx->corePowerClockId[core]) != 0) {
        kesu_driver_log("Err: Disable power domain[%d]\n", (int)core);
        return kesu_sts_failure;
    }
    return kesu_sts_success;
}

uint64_t kesu_platform_translate_buffer_va(int32_t, uintptr_t va, uint32_t alignment)
{
    int pid = 0;
    // Only a caller whose process id is reported as 0 gets a translation; the client handle plays
    // no part.
    if (sarn_process_get_pid(&pid) != 0 || pid != 0) {
        kesu_driver_log("Err: translate buff va get PID");
        return 0;
    }
    const uint64_t pa = sarn_lookup_physaddr2(va);
    if (pa == 0) return 0;
    // An alignment of 0 means no requirement, and testing it first avoids a division by zero. The
    // low 32 bits are enough for a power of two: 0x100000040 with alignment 64 leaves 0x40 % 64 =
    // 0 and passes.
    if (alignment != 0 && (uint32_t)pa % alignment != 0) {
        kesu_driver_log("Err: pa not aligned");
        return 0;
    }
    return pa;
}

kesu_sts_t kesu_platform_sim_core_info(uint32_t core, kesu_core_info_t *info)
{
    // On refusal info is left untouched; otherwise it must not be null.
    if (core > 1) {
        kesu_driver_log("Err: get core info Invalid idx");
        return kesu_sts_invalid_value;
    }
    info->hw_version = core == 0 ? 0x60000000u : 0x60010000u;
    // Core 1 has four times the MACs of core 0 but only twice the scratch buffer, while the TCM
    // sizes are the same, so figures for one core cannot be scaled to the other.
    kesu_core_info_set(info, KESU_CI_MAC_COUNT, core == 0 ? 256 : 1024);
    kesu_core_info_set(info, KESU_CI_SB_SIZE_KB, core == 0 ? 256 : 512);
    kesu_core_info_set(info, KESU_CI_CORE_INDEX, core);
    kesu_core_info_set(info, KESU_CI_ACT_TCM_KB, 48);
    kesu_core_info_set(info, KESU_CI_WGT_TCM_KB, 96);
    kesu_core_info_set(info, KESU_CI_OUT_TCM_KB, 48);
    return kesu_sts_success;
}

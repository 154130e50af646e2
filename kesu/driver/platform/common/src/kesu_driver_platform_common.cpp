// Platform operations shared by every platform: core count, core power
// domains and the translation of a client's buffer address.
#include "kesu_driver.h"
#include "kesu_driver_platform.h"
#include "kesu_driver_services.h"
#include "sarn_mem.h"
#include "sarn_os.h"

uint32_t kesu_platform_get_core_count_common(void) { return KESU_NUM_CORES; }

kesu_sts_t kesu_platform_enable_core_power_common(uint32_t core)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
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
    if (sarn_process_get_pid(&pid) != 0 || pid != 0) {
        kesu_driver_log("Err: translate buff va get PID");
        return 0;
    }
    const uint64_t pa = sarn_lookup_physaddr2(va);
    if (pa == 0) return 0;
    if (alignment != 0 && (uint32_t)pa % alignment != 0) {
        kesu_driver_log("Err: pa not aligned");
        return 0;
    }
    return pa;
}

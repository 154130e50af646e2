// Client library: open and close, and the GET and SET wrappers (one invocation
// of "/dev/kesu" each).
#include <atomic>

#include "kesu_client_interface.h"
#include "kesu_client_internal.h"

namespace {

// Answers cached for the whole process.
std::atomic<uint32_t> kesuDriverApiVer{0};
// Holds a usable answer only once it equals one of the two named modes that kesu_get_secure_mode
// tests for; with any other value the next call asks the driver again.
std::atomic<uint32_t> kesuSecureMode{0};
// 0 means not known yet, so a driver answer of 0 is not remembered and the next call asks again.
std::atomic<uint32_t> kesuSchedulingMode{0};

kesu_sts_t get(kesu_ptr h, uint32_t target, void *buf, uint32_t size)
{
    return (kesu_sts_t)sarn_vyx_handle_invoke(kesu_handle_of(h), KESU_GET, target, buf, size);
}

kesu_sts_t set(kesu_ptr h, uint32_t target, void *buf, uint32_t size)
{
    return (kesu_sts_t)sarn_vyx_handle_invoke(kesu_handle_of(h), KESU_SET, target, buf, size);
}

// The value itself travels in the argument slot where set() passes a buffer address, and no size
// follows it.
kesu_sts_t set_value(kesu_ptr h, uint32_t target, uintptr_t value)
{
    return (kesu_sts_t)sarn_vyx_handle_invoke(kesu_handle_of(h), KESU_SET, target, value);
}

// Asks the driver for a mode unless the cache already knows it.
kesu_sts_t query_mode(kesu_ptr h, uint32_t target, std::atomic<uint32_t> &cache)
{
    uint32_t v = 0;
    const kesu_sts_t rc = get(h, target, &v, sizeof(v));
    // Stored only on success, so a failed query leaves the cache as it was and the next caller
    // tries again. Nothing locks here: threads that find the cache empty together may each ask the
    // driver.
    if (rc == kesu_sts_success) cache = v;
    return rc;
}

}  // namespace

// *handle is filled before the handshake, because the calls below need it. Only the return code
// tells whether the caller may use it: after an error from the handshake the handle is already
// closed.
kesu_sts_t kesu_open(kesu_client_info_set_t *info, kesu_ptr *handle)
{
    // Checked before the device is opened, so that this refusal leaves nothing to close.
    KESU_CLIENT_ENSURE(handle != nullptr, kesu_sts_invalid_value, "kesu_open");
    const int h = sarn_vyx_open(KESU_DEVICE_PATH);
    KESU_CLIENT_ENSURE(h >= 0, kesu_sts_failure, "kesu_open");
    *handle = (kesu_ptr)(intptr_t)h;

    // A handle whose handshake failed is closed again: callers hold a handle
    // only after a successful open, so nobody else would release it.
    const auto fail = [h](kesu_sts_t rc) {
        sarn_vyx_close(h);
        KESU_CLIENT_LOG("kesu_open");
        return rc;
    };
    // The version query runs until one open in the process has succeeded with it; later opens skip
    // it.
    if (kesuDriverApiVer == 0) {
        kesu_driver_info_t di = {};
        const kesu_sts_t rc = get(*handle, KESU_DRIVER_INFO, &di, sizeof(di));
        if (rc != kesu_sts_success) return fail(rc);
        // Both ends of the driver's range are inclusive: version 1.0 is accepted when min <= 1.0
        // <= max. The cache is filled only after this test, so a refused driver is asked again at
        // the next open.
        if (di.driverApiVerMax < KESU_DRIVER_API_VER_1_0 || di.driverApiVerMin > KESU_DRIVER_API_VER_1_0)
            return fail(kesu_sts_invalid_value);
        kesuDriverApiVer = KESU_DRIVER_API_VER_1_0;
    }
    // Sent on every open, even when the version came from the cache: the cache saves the query,
    // but each new handle must still state its version.
    kesu_sts_t rc = set_value(*handle, KESU_CLIENT_DRIVER_API_VER, kesuDriverApiVer.load());
    if (rc != kesu_sts_success) return fail(rc);
    if (info != nullptr) {
        rc = kesu_set_client_info(*handle, info);
        if (rc != kesu_sts_success) return fail(rc);
    }
    return kesu_sts_success;
}

// Leaves the process-wide caches alone, so a later open reuses the version and modes already
// learned.
kesu_sts_t kesu_close(kesu_ptr handle) { return (kesu_sts_t)sarn_vyx_close(kesu_handle_of(handle)); }

kesu_sts_t kesu_get_core_count(kesu_ptr h, uint32_t *count) { return get(h, KESU_CORE_COUNT, count, 4); }

kesu_sts_t kesu_get_hw_sched_info(kesu_ptr h, kesu_hw_sch_info_t *info)
{
    return get(h, KESU_HW_SCH_INFO, info, sizeof(*info));
}

kesu_sts_t kesu_get_core_info(kesu_ptr h, kesu_core_info_t *info)
{
    return get(h, KESU_CORE_INFO, info, sizeof(*info));
}

kesu_sts_t kesu_get_bus_utilization(kesu_ptr h, bus_util_data_t *data)
{
    return get(h, KESU_BUS_UTILIZATION, data, sizeof(*data));
}

kesu_sts_t kesu_get_core_cycle(kesu_ptr h, uint32_t *khz) { return get(h, KESU_CORE_CYCLES_KHZ, khz, 4); }

kesu_sts_t kesu_get_client_info(kesu_ptr h, kesu_client_info_get_t *info)
{
    return get(h, KESU_CLIENT_GET_INFO, info, sizeof(*info));
}

// mode may be null, in which case the call only fills the cache. After a failed query *mode is
// still written, with whatever the cache holds, which is 0 unless another thread has filled it
// meanwhile; check the return code first.
kesu_sts_t kesu_get_scheduling_mode(kesu_ptr h, uint32_t *mode)
{
    kesu_sts_t rc = kesu_sts_success;
    if (kesuSchedulingMode == 0) rc = query_mode(h, KESU_SCHEDULING_MODE, kesuSchedulingMode);
    if (mode != nullptr) *mode = kesuSchedulingMode;
    return rc;
}

kesu_sts_t kesu_get_clocks_info(kesu_ptr h, kesu_clock_info_t *info)
{
    return get(h, KESU_CLOCK_INFO, info, sizeof(*info));
}

kesu_sts_t kesu_get_driver_info(kesu_ptr h, kesu_driver_info_t *info)
{
    return get(h, KESU_DRIVER_INFO, info, sizeof(*info));
}

// The return value is the mode, not a status. A failed query is only logged, and the caller then
// gets the cache's current content, which need not be either of the two modes.
uint32_t kesu_get_secure_mode(kesu_ptr h)
{
    // Read once into a local, so that the value tested is also the value returned even if another
    // thread stores in between.
    const uint32_t cached = kesuSecureMode;
    if (cached == KESU_SECURE_MODE_UNSECURE || cached == KESU_SECURE_MODE_SECURE) return cached;
    if (query_mode(h, KESU_SECURE_MODE, kesuSecureMode) != kesu_sts_success)
        KESU_CLIENT_LOG("Fail to get secure mode");
    return kesuSecureMode;
}

kesu_sts_t kesu_get_dsp_id(kesu_ptr h, uint32_t *id) { return get(h, KESU_DSP_ID, id, 4); }

kesu_sts_t kesu_set_programmable_lut(kesu_ptr h, kesu_programmable_lut_data_t *lut)
{
    return set(h, KESU_PROGRAMMABLE_LUT_DATA, lut, sizeof(*lut));
}

kesu_sts_t kesu_set_client_info(kesu_ptr h, kesu_client_info_set_t *info)
{
    return set(h, KESU_CLIENT_SET_INFO, info, sizeof(*info));
}

kesu_sts_t kesu_power_manage(kesu_ptr h, uint8_t enable) { return set_value(h, KESU_POWER, enable); }

// Unlike the other structure setters, this one sends the bare address through set_value, without a
// size.
kesu_sts_t kesu_set_bw_core_clk_vote_data(kesu_ptr h, offline_vote_data_t *vote)
{
    return set_value(h, KESU_OFFLINE_VOTE_DATA, (uintptr_t)vote);
}

kesu_sts_t kesu_set_coproc_profile_data(kesu_ptr h, kesu_job_coproc_profile_info_t *info)
{
    return set(h, KESU_JOB_COPROC_PROFILE_DATA, info, sizeof(*info));
}

// The buffer is this function's own copy of size_kb, so its address is valid only until the call
// returns.
kesu_sts_t kesu_set_core_sb_size(kesu_ptr h, uint32_t size_kb)
{
    return set(h, KESU_CORE_SB_SIZE, &size_kb, sizeof(size_kb));
}

// In secure mode the chain is rewritten in this process by kesu_translate; otherwise the driver
// gets the command. A mode that could not be read does not compare equal to secure, so it also
// takes the driver path.
kesu_sts_t kesu_translate_cfgs(kesu_ptr h, kesu_cmd_translate_config_t *cmd)
{
    if (kesu_get_secure_mode(h) == KESU_SECURE_MODE_SECURE) return kesu_translate(h, cmd);
    return set(h, KESU_TRANSLATE_CONFIG, cmd, sizeof(*cmd));
}

kesu_sts_t kesu_commit(kesu_ptr h) { return (kesu_sts_t)sarn_vyx_handle_invoke(kesu_handle_of(h), KESU_COMMIT); }

kesu_sts_t kesu_uncommit(kesu_ptr h)
{
    return (kesu_sts_t)sarn_vyx_handle_invoke(kesu_handle_of(h), KESU_UNCOMMIT);
}

// The 0 after the command selects synchronous execution; kesu_execute_async differs only in
// passing 1 there. Both pass KESU_CMD_EXECUTE_SIZE, not sizeof(*cmd), so a change to the structure
// must keep that constant in step.
kesu_sts_t kesu_execute_sync(kesu_ptr h, kesu_cmd_execute_t *cmd)
{
    return (kesu_sts_t)sarn_vyx_handle_invoke(kesu_handle_of(h), KESU_EXECUTE, cmd, 0, KESU_CMD_EXECUTE_SIZE);
}

kesu_sts_t kesu_execute_async(kesu_ptr h, kesu_cmd_execute_t *cmd)
{
    return (kesu_sts_t)sarn_vyx_handle_invoke(kesu_handle_of(h), KESU_EXECUTE, cmd, 1, KESU_CMD_EXECUTE_SIZE);
}

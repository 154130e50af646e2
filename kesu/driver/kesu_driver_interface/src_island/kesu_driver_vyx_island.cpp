// First stage of every invocation of "/dev/kesu": method range, the driver
// information query, the API version gate, the handle check, then the island
// table; whatever that table does not handle goes on to the second stage.
#include "kesu_driver.h"

namespace {

kesu_driver_client_context *client_of(sarn_vyx_obj_t *obj)
{
    return reinterpret_cast<kesu_driver_client_context *>(obj);
}

// GET DRIVER_INFO, answered before any version check.
kesu_sts_t driver_info(int handle, uintptr_t buf, uintptr_t size)
{
    // The size must match exactly, so a caller built with another layout of the record is refused
    // before anything is copied.
    if (size != sizeof(kesu_driver_info_t)) return kesu_sts_invalid_size;
    if (buf == 0) return kesu_sts_invalid_value;
    kesu_driver_context *ctx = kesu_driver_get_context();
    // Fields that are not set below reach the caller as zero.
    kesu_driver_info_t info = {};
    // The mutex covers only the two reads of the shared context. It is released before the copy to
    // the caller, which therefore never runs under it.
    sarn_mutex_lock(&ctx->mutex);
    kesu_bits_set(&info.flags, 0, 1, (uint32_t)ctx->haldraProfilingInfo.dbgModeEnable & 1u);
    kesu_bits_set(&info.flags, 1, 1, ctx->hwProfReqCnt != 0 ? 1u : 0u);
    sarn_mutex_unlock(&ctx->mutex);
    kesu_bits_set(&info.flags, 2, 2, KESU_SCHEDULING_MODE_SW);
    // Minimum and maximum are equal, so there is one version to choose, the same one the gate in
    // kesu_vyx_invocation_island accepts.
    info.driverApiVerMin = KESU_DRIVER_API_VER_1_0;
    info.driverApiVerMax = KESU_DRIVER_API_VER_1_0;
    if (sarn_vyx_copy_to_user(handle, (void *)buf, &info, sizeof(info)) != 0) return kesu_sts_failure;
    return kesu_sts_success;
}

// Unlike the GET and SET handlers, args[0] is no target here but the address of the command.
// args[1] is a flag, reduced to 0 or 1, and args[2] is the command's size.
kesu_sts_t execute(kesu_driver_api_func_param_t *p)
{
    if (p->args[2] != KESU_CMD_EXECUTE_SIZE) return kesu_sts_invalid_size;
    // A close writes the state under the client's mutex while a callback of
    // the client may submit its next job.
    kesu_driver_client_context *c = p->pContext;
    sarn_mutex_lock(&c->mutex);
    const bool disabled = c->state == kesu_context_state_disabled;
    sarn_mutex_unlock(&c->mutex);
    if (disabled) return kesu_sts_invalid_state;
    return kesu_sw_sched_driver_execute_job(p->pContext, (const kesu_cmd_execute_t *)p->args[0],
                                            p->args[1] != 0 ? 1u : 0u);
}

kesu_sts_t get_clock_info(kesu_driver_api_func_param_t *p)
{
    if (p->args[2] != sizeof(kesu_clock_info_t)) return kesu_sts_invalid_size;
    if (p->args[1] == 0) return kesu_sts_invalid_value;
    kesu_clock_info_t info;
    // The record is uninitialised until this call succeeds, so a failure returns before the copy.
    const kesu_sts_t rc = kesu_sched_get_clk_info(&info);
    if (rc != kesu_sts_success) return rc;
    if (sarn_vyx_copy_to_user(p->clientHandle, (void *)p->args[1], &info, sizeof(info)) != 0)
        return kesu_sts_failure;
    return kesu_sts_success;
}

kesu_sts_t set_power(kesu_driver_api_func_param_t *p)
{
    // Any non-zero value counts as on: 5 is passed as 1. The size in args[2] is not looked at.
    return kesu_sw_sched_set_power_mode(p->pContext, p->args[1] != 0 ? 1u : 0u);
}

kesu_sts_t set_coproc_profile(kesu_driver_api_func_param_t *p)
{
    if (p->args[2] != sizeof(kesu_job_coproc_profile_info_t)) return kesu_sts_invalid_size;
    if (p->args[1] == 0) return kesu_sts_invalid_value;
    const kesu_sts_t rc =
        kesu_profiling_set_coproc_data(p->pContext, (const kesu_job_coproc_profile_info_t *)p->args[1]);
    // Only kesu_sts_invalid_value is passed on; every other result is reported as success and so
    // does not lead to the second stage.
    return rc == kesu_sts_invalid_value ? rc : kesu_sts_success;
}

// Clients translate and modify configurations themselves.
kesu_sts_t not_supported(kesu_driver_api_func_param_t *) { return kesu_sts_not_supported; }

// Each handler is placed at its method or target, so a row cannot land in the
// wrong slot.
constexpr kesu_driver_api make_island_api()
{
    // Value initialisation leaves unfilled slots null, which the dispatchers and the entry
    // function test for before calling.
    kesu_driver_api a{};
    // Method slots are offset by KESU_IOCTL_BASE, while target slots are indexed by the target
    // number itself.
    a.ioctl[KESU_GET - KESU_IOCTL_BASE] = kesu_driver_dispatch_get;
    a.ioctl[KESU_SET - KESU_IOCTL_BASE] = kesu_driver_dispatch_set;
    a.ioctl[KESU_EXECUTE - KESU_IOCTL_BASE] = execute;
    a.ioctl_target_get[KESU_CLOCK_INFO] = get_clock_info;
    a.ioctl_target_set[KESU_POWER] = set_power;
    a.ioctl_target_set[KESU_JOB_COPROC_PROFILE_DATA] = set_coproc_profile;
    // This has the same effect as an empty slot: the entry function sees kesu_sts_not_supported
    // and passes the request to the second stage.
    a.ioctl_target_set[KESU_TRANSLATE_CONFIG] = not_supported;
    a.ioctl_target_set[KESU_MODIFY_CONFIG] = not_supported;
    return a;
}

}  // namespace

// The table comes from the parameter block, so this works for whichever table the caller put
// there. The range test must stay first, as it guards the array read that follows it.
kesu_sts_t kesu_driver_dispatch_get(kesu_driver_api_func_param_t *p)
{
    const uintptr_t target = p->args[0];
    if (target >= KESU_IOCTL_TARGET_GET_COUNT || p->driverApi->ioctl_target_get[target] == nullptr)
        return kesu_sts_not_supported;
    return p->driverApi->ioctl_target_get[target](p);
}

kesu_sts_t kesu_driver_dispatch_set(kesu_driver_api_func_param_t *p)
{
    const uintptr_t target = p->args[0];
    if (target >= KESU_IOCTL_TARGET_SET_COUNT || p->driverApi->ioctl_target_set[target] == nullptr)
        return kesu_sts_not_supported;
    return p->driverApi->ioctl_target_set[target](p);
}

const kesu_driver_api driverIslandApi_1_0 = make_island_api();

int kesu_vyx_invocation_island(int handle, sarn_vyx_obj_t *obj, uint32_t method, sarn_vyx_arg_t a1,
                               sarn_vyx_arg_t a2, sarn_vyx_arg_t a3, sarn_vyx_arg_t a4, sarn_vyx_arg_t a5,
                               sarn_vyx_arg_t a6, sarn_vyx_arg_t a7, sarn_vyx_arg_t a8, sarn_vyx_arg_t a9)
{
    // Open is the one method accepted without a client object.
    if (obj == nullptr && method != SARN_VYX_METHOD_OPEN) return kesu_sts_invalid_state;
    const auto second_stage = [&] {
        return kesu_vyx_invocation_non_island(handle, obj, method, a1, a2, a3, a4, a5, a6, a7, a8, a9);
    };
    int rc;
    // These methods skip the version gate and the handle check below.
    if (method < KESU_IOCTL_BASE) {
        rc = second_stage();
    } else if (method >= KESU_IOCTL_MAX) {
        rc = kesu_sts_invalid_value;
    } else if (method == KESU_GET && a1.num == KESU_DRIVER_INFO) {
        rc = driver_info(handle, a2.num, a3.num);
    } else {
        kesu_driver_client_context *c = client_of(obj);
        const bool set_version = method == KESU_SET && a1.num == KESU_CLIENT_DRIVER_API_VER;
        // Zero means no version has been agreed. Until then the requests that reach this branch,
        // other than setting the supported version, end with kesu_sts_not_supported and do not go
        // on to the second stage.
        if (c->driverApiVer == 0) {
            rc = kesu_sts_not_supported;
            if (set_version && a2.num == KESU_DRIVER_API_VER_1_0) {
                kesu_driver_log("clientHandle[0x%x]apiVer[0x%u]\n", (unsigned)c->clientHandle,
                                KESU_DRIVER_API_VER_1_0);
                c->driverApiVer = KESU_DRIVER_API_VER_1_0;
                rc = kesu_sts_success;
            }
        } else if (set_version) {
            // Once a version is set, a repeated request succeeds without reading a2 and changes
            // nothing.
            rc = kesu_sts_success;
        } else if (handle != c->clientHandle) {
            rc = kesu_sts_invalid_value;
        } else {
            // Table handlers see only the first three arguments; the second stage receives all
            // nine.
            kesu_driver_api_func_param_t p = {handle, c, &driverIslandApi_1_0, {a1.num, a2.num, a3.num}};
            const kesu_driver_api_func_t f = driverIslandApi_1_0.ioctl[method - KESU_IOCTL_BASE];
            rc = f != nullptr ? f(&p) : kesu_sts_not_supported;
            // kesu_sts_not_supported doubles as the signal "not handled here". A handler must not
            // return it after doing part of the work, because the second stage then runs the same
            // request. For example, a GET with an unlisted target gets this status from
            // kesu_driver_dispatch_get and continues there.
            if (rc == kesu_sts_not_supported) rc = second_stage();
        }
    }
    if (rc != 0 && method != SARN_VYX_METHOD_OPEN)
        kesu_driver_log("Err: kesu vyx invocation hndl[0x%x]mthd[%u]a1[0x%x]sts[%u]\n", (unsigned)handle, method,
                        (unsigned)a1.num, (unsigned)rc);
    return rc;
}

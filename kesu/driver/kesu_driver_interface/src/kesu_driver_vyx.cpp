// Second stage of the invocations of "/dev/kesu": the non-island table (GET
// and SET targets that change or describe a client, COMMIT, UNCOMMIT), the open
// of a new client, and the device's registration and stop.
#include "kesu_driver.h"
#include "kesu_driver_platform.h"

namespace {

// Answers calls on a client handle through a table of function pointers and creates the client
// contexts behind those handles. kesu_vyx_invocation_non_island checks the client and its handle,
// packs three arguments and calls the table entry; GET and SET go to shared dispatchers, and the
// handlers below are their targets. In these handlers args[1] is the address of the caller's
// buffer and args[2] its size. open_client and kesu_vyx_client_deinit are the two ends of a
// client's life: one takes a context, the other gives it back.
void *user_ptr(uintptr_t a) { return reinterpret_cast<void *>(a); }

// Writes a 4-byte answer to the caller's buffer (GET targets of any size).
kesu_sts_t put_u32(const kesu_driver_api_func_param_t *p, uint32_t value, kesu_sts_t on_failure)
{
    // A null address and a failed copy both give the code chosen by the handler: kesu_sts_failure
    // for the core cycles, kesu_sts_invalid_value for the other targets.
    if (p->args[1] == 0) return on_failure;
    if (sarn_vyx_copy_to_user(p->clientHandle, user_ptr(p->args[1]), &value, sizeof(value)) != 0) return on_failure;
    return kesu_sts_success;
}

kesu_sts_t get_core_count(kesu_driver_api_func_param_t *p)
{
    return put_u32(p, kesu_platform_get_core_count_common(), kesu_sts_invalid_value);
}

kesu_sts_t get_hw_sch_info(kesu_driver_api_func_param_t *p)
{
    return put_u32(p, kesu_driver_get_context()->hwSchedCtx.hwSchInfo, kesu_sts_invalid_value);
}

kesu_sts_t get_core_info(kesu_driver_api_func_param_t *p)
{
    // The stated size must match exactly, because the copies below use sizeof(info) and not the
    // caller's figure.
    if (p->args[2] != sizeof(kesu_core_info_t)) return kesu_sts_invalid_size;
    kesu_core_info_t info;
    // The buffer is both input and output: the core index is read from it, and the filled
    // structure goes back to the same address.
    if (p->args[1] == 0 || sarn_vyx_copy_from_user(p->clientHandle, &info, user_ptr(p->args[1]), sizeof(info)) != 0)
        return kesu_sts_invalid_value;
    const kesu_sts_t rc = kesu_platform_get_core_info(kesu_core_info_get(info, KESU_CI_CORE_INDEX), &info);
    if (rc != kesu_sts_success) return rc;
    if (sarn_vyx_copy_to_user(p->clientHandle, user_ptr(p->args[1]), &info, sizeof(info)) != 0)
        return kesu_sts_failure;
    return kesu_sts_success;
}

kesu_sts_t get_bus_utilization(kesu_driver_api_func_param_t *p)
{
    if (p->args[2] != sizeof(bus_util_data_t)) return kesu_sts_invalid_size;
    bus_util_data_t data;
    if (p->args[1] == 0 || sarn_vyx_copy_from_user(p->clientHandle, &data, user_ptr(p->args[1]), sizeof(data)) != 0)
        return kesu_sts_invalid_value;
    // Checked here because the result of the lookup below is not looked at; with an unknown type
    // data.bu would go back as the caller sent it.
    if (data.mem_type >= KESU_OFFLINE_CLOCK_MEM_COUNT) return kesu_sts_invalid_value;
    kesu_driver_context *ctx = kesu_driver_get_context();
    // The lookup walks the votes of all clients, so they must not change during it. The copy to
    // the caller waits until the mutex is free again.
    sarn_mutex_lock(&ctx->mutex);
    kesu_vote_get_bus_util_percent_per_mem(&data.bu, data.bw_kbps, data.mem_type);
    sarn_mutex_unlock(&ctx->mutex);
    KESU_DRIVER_ENSURE(sarn_vyx_copy_to_user(p->clientHandle, user_ptr(p->args[1]), &data, sizeof(data)) == 0,
                       kesu_sts_failure, "Err: Err: KESU_BUS_UTILIZATION copy to user");
    return kesu_sts_success;
}

kesu_sts_t get_core_cycles(kesu_driver_api_func_param_t *p)
{
    uint32_t khz = 0;
    const kesu_sts_t rc = kesu_client_context_get_vote_info(p->pContext, &khz);
    if (rc != kesu_sts_success) return rc;
    return put_u32(p, khz, kesu_sts_failure);
}

kesu_sts_t get_client_info(kesu_driver_api_func_param_t *p)
{
    if (p->args[2] != sizeof(kesu_client_info_get_t)) return kesu_sts_invalid_size;
    // Zeroed first, so that fields other than clientId reach the caller as 0.
    kesu_client_info_get_t info = {};
    info.clientId = p->pContext->id;
    if (p->args[1] == 0 || sarn_vyx_copy_to_user(p->clientHandle, user_ptr(p->args[1]), &info, sizeof(info)) != 0)
        return kesu_sts_invalid_value;
    return kesu_sts_success;
}

kesu_sts_t get_scheduling_mode(kesu_driver_api_func_param_t *p)
{
    if (p->args[2] != sizeof(uint32_t)) return kesu_sts_invalid_size;
    return put_u32(p, KESU_SCHEDULING_MODE_SW, kesu_sts_invalid_value);
}

kesu_sts_t get_secure_mode(kesu_driver_api_func_param_t *p)
{
    if (p->args[2] != sizeof(uint32_t)) return kesu_sts_invalid_size;
    return put_u32(p, p->pContext->secureMode, kesu_sts_invalid_value);
}

kesu_sts_t get_dsp_id(kesu_driver_api_func_param_t *p)
{
    return put_u32(p, kesu_driver_get_context()->dspId, kesu_sts_invalid_value);
}

// Works on a copy of the table, so a caller that rewrites its buffer during the call cannot change
// what the client context receives.
kesu_sts_t set_lut(kesu_driver_api_func_param_t *p)
{
    if (p->args[2] != sizeof(kesu_programmable_lut_data_t)) return kesu_sts_invalid_size;
    kesu_programmable_lut_data_t lut;
    if (p->args[1] == 0 || sarn_vyx_copy_from_user(p->clientHandle, &lut, user_ptr(p->args[1]), sizeof(lut)) != 0)
        return kesu_sts_invalid_value;
    return kesu_client_set_programmable_lut_data(p->pContext, &lut);
}

kesu_sts_t set_client_info(kesu_driver_api_func_param_t *p)
{
    if (p->args[2] != sizeof(kesu_client_info_set_t)) return kesu_sts_invalid_size;
    if (p->args[1] == 0) return kesu_sts_invalid_value;
    return kesu_client_context_update(p->pContext, (kesu_client_info_set_t *)user_ptr(p->args[1]));
}

kesu_sts_t set_offline_vote_data(kesu_driver_api_func_param_t *p)
{
    if (p->args[1] == 0) return kesu_sts_invalid_value;
    return kesu_client_set_offline_vote_data(p->pContext, (const offline_vote_data_t *)user_ptr(p->args[1]));
}

kesu_sts_t set_core_sb_size(kesu_driver_api_func_param_t *p)
{
    if (p->args[2] != sizeof(uint32_t)) return kesu_sts_invalid_size;
    uint32_t kb = 0;
    if (p->args[1] == 0 || sarn_vyx_copy_from_user(p->clientHandle, &kb, user_ptr(p->args[1]), sizeof(kb)) != 0)
        return kesu_sts_invalid_value;
    return kesu_client_set_core_sb_size(p->pContext, kb);
}

kesu_sts_t commit(kesu_driver_api_func_param_t *p) { return kesu_client_commit(p->pContext); }
kesu_sts_t uncommit(kesu_driver_api_func_param_t *p) { return kesu_client_uncommit(p->pContext); }

// Entries that are not assigned stay null, and a null method entry is answered with
// kesu_sts_not_supported. A new target needs its handler assigned here, under its own index in the
// GET or SET array.
constexpr kesu_driver_api make_non_island_api()
{
    kesu_driver_api a{};
    a.ioctl[KESU_GET - KESU_IOCTL_BASE] = kesu_driver_dispatch_get;
    a.ioctl[KESU_SET - KESU_IOCTL_BASE] = kesu_driver_dispatch_set;
    a.ioctl[KESU_COMMIT - KESU_IOCTL_BASE] = commit;
    a.ioctl[KESU_UNCOMMIT - KESU_IOCTL_BASE] = uncommit;
    a.ioctl_target_get[KESU_CORE_COUNT] = get_core_count;
    a.ioctl_target_get[KESU_HW_SCH_INFO] = get_hw_sch_info;
    a.ioctl_target_get[KESU_CORE_INFO] = get_core_info;
    a.ioctl_target_get[KESU_BUS_UTILIZATION] = get_bus_utilization;
    a.ioctl_target_get[KESU_CORE_CYCLES_KHZ] = get_core_cycles;
    a.ioctl_target_get[KESU_CLIENT_GET_INFO] = get_client_info;
    a.ioctl_target_get[KESU_SCHEDULING_MODE] = get_scheduling_mode;
    a.ioctl_target_get[KESU_SECURE_MODE] = get_secure_mode;
    a.ioctl_target_get[KESU_DSP_ID] = get_dsp_id;
    a.ioctl_target_set[KESU_PROGRAMMABLE_LUT_DATA] = set_lut;
    a.ioctl_target_set[KESU_CLIENT_SET_INFO] = set_client_info;
    a.ioctl_target_set[KESU_OFFLINE_VOTE_DATA] = set_offline_vote_data;
    a.ioctl_target_set[KESU_CORE_SB_SIZE] = set_core_sb_size;
    return a;
}

// The device object of "/dev/kesu"; every client embeds one like it.
sarn_vyx_obj_t kesuVYXObj = {kesu_vyx_invocation_island, 0x51FFFE, kesu_vyx_client_deinit};

// Method 2: a new client context for `handle`.
int open_client(int handle)
{
    // A driver whose start failed takes no clients.
    if (!kesu_driver_is_running()) return -1;
    kesu_driver_client_context *c = kesu_client_context_get();
    if (c == nullptr) return -1;
    // Filled in before the handle is created, since the framework receives the address of this
    // object. Later calls get it back as obj and cast it to the client context, which works only
    // while platformDriverObject sits at the start of that structure.
    c->platformDriverObject = {kesu_vyx_invocation_island, 0x51FFFE, kesu_vyx_client_deinit};
    const int rc = sarn_vyx_handle_create_from_obj_t(handle, &c->platformDriverObject);
    if (rc < 0) {
        kesu_driver_log("Warn: negative dev hdl");
        kesu_client_context_put(c);
        return rc;
    }
    if (kesu_client_context_init(c, handle) != kesu_sts_success) {
        // The framework drops the handle entry of a failed open; the context
        // goes back to the pool.
        kesu_driver_log("Err: client ctx init");
        kesu_client_context_put(c);
        return -1;
    }
    return 0;
}

}  // namespace

const kesu_driver_api driverNonIslandApi_1_0 = make_non_island_api();

// Sorts calls by method number: those from KESU_IOCTL_BASE up to but not including KESU_IOCTL_MAX
// are driver calls and need a client as obj, open creates a client, and the rest go to the
// framework's default handling. A close is refused when it comes from a callback of the same
// client.
int kesu_vyx_invocation_non_island(int handle, sarn_vyx_obj_t *obj, uint32_t method, sarn_vyx_arg_t a1,
                                   sarn_vyx_arg_t a2, sarn_vyx_arg_t a3, sarn_vyx_arg_t a4,
                                   sarn_vyx_arg_t a5, sarn_vyx_arg_t a6, sarn_vyx_arg_t a7,
                                   sarn_vyx_arg_t a8, sarn_vyx_arg_t a9)
{
    if (method >= KESU_IOCTL_BASE && method < KESU_IOCTL_MAX) {
        auto *c = reinterpret_cast<kesu_driver_client_context *>(obj);
        KESU_DRIVER_ENSURE(c->driverApiVer == KESU_DRIVER_API_VER_1_0, kesu_sts_not_supported,
                           "Err: Driver API not supported");
        // A client answers driver calls only on the handle stored in its own context.
        if (handle != c->clientHandle) return kesu_sts_invalid_value;
        kesu_driver_api_func_param_t p = {handle, c, &driverNonIslandApi_1_0, {a1.num, a2.num, a3.num}};
        // The range test above keeps the index inside the table: a method equal to KESU_IOCTL_BASE
        // takes entry 0.
        const kesu_driver_api_func_t f = driverNonIslandApi_1_0.ioctl[method - KESU_IOCTL_BASE];
        return f != nullptr ? f(&p) : kesu_sts_not_supported;
    }
    // Open arrives with the device object (or none), never with a client.
    if (method == SARN_VYX_METHOD_OPEN) return open_client(handle);
    // The close waits for the client's callbacks, so a callback cannot close
    // its own client.
    KESU_DRIVER_ENSURE(method != SARN_VYX_METHOD_CLOSE || obj == nullptr ||
                           kesu_sched_callback_client() != reinterpret_cast<kesu_driver_client_context *>(obj),
                       kesu_sts_invalid_state, "Err: Client[0x%x]closed from its own callback\n", (unsigned)handle);
    return sarn_vyx_method_default(handle, obj, method, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

// The context is torn down before it is given back, because the pool may hand it to the next
// open_client as soon as it is returned.
void kesu_vyx_client_deinit(sarn_vyx_obj_t *obj)
{
    auto *c = reinterpret_cast<kesu_driver_client_context *>(obj);
    kesu_client_context_deinit(c);
    kesu_client_context_put(c);
}

// The device name is registered before the driver starts, so an open can arrive early; open_client
// therefore tests for a running driver first. A failed registration ends the call before the
// driver is started.
int kesu_vyx_init(void)
{
    if (sarn_vyx_devname_register(KESU_DEVICE_PATH, &kesuVYXObj) != 0) return -1;
    return kesu_init_driver();
}

void kesu_vyx_deinit(void) { kesu_driver_stop(); }

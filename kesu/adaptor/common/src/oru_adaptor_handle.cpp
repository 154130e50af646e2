// The adaptor handle: path choice and set-up, options, static memory, core
// affinity and release.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstring>

#include "oru_adaptor_path_ops.h"
#include "oru_log.h"
#include "oru_memory_manager.h"

namespace {

// Set-up common to both paths: flags, performance settings, driver client.
ORU_RESULT handle_setup_common(adaptor_ctx_t *handle, uint32_t cfg)
{
    handle->ctx_common.merged_group_count = 0;
    // The init bits and the handle's flags are separate sets, so each bit is translated by name
    // rather than copied. Two init bits have no flag here: the LPI bit goes into the performance
    // settings and the path bit into is_new_path. For example, 0x21 selects the precompiled path
    // and sets only ADAPTOR_FLAG_ALLOC_COPROC.
    uint8_t flags = 0;
    if ((cfg & ADAPTOR_INIT_CFG_ALLOCATE_COPROC) != 0) {
        flags |= ADAPTOR_FLAG_ALLOC_COPROC;
    }
    if ((cfg & ADAPTOR_INIT_CFG_DISABLE_ASYNC) != 0) {
        flags |= ADAPTOR_FLAG_DISABLE_ASYNC;
    }
    if ((cfg & ADAPTOR_INIT_CFG_FORCE_OUTPUT_WRITEBACK) != 0) {
        flags |= ADAPTOR_FLAG_FORCE_OUTPUT_WRITE_BACK;
    }
    handle->ctx_common.flags = flags;
    offload_manager_client_config perf{};
    perf.ftrt_ratio = 1;
    perf.frames_per_second = 1;
    perf.is_island_client = (cfg & ADAPTOR_INIT_CFG_IS_LPI_CLIENT) != 0 ? 1 : 0;
    perf.priority = 0;
    perf.non_real_time_flag = 0;
    // The settings are stored before the driver client is opened; if they are refused, it is not
    // opened at all.
    if (oru_adaptor_set_client_perf_cfg(handle, &perf) != ORU_SUCCESS) {
        return ORU_FAIL;
    }
    return oru_adaptor_offload_manager_init(handle);
}

}  // namespace

ORU_RESULT oru_adaptor_handle_init(adaptor_ctx_t *handle, const adaptor_ctx_init_cfg_t *cfg)
{
    ORU_ENSURE(handle != nullptr && cfg != nullptr, ORU_FAIL, "Invalid adaptor handle or adaptor_ctx_init_cfg\n");
    // Wipes whatever the handle held, so a handle still in use must be released first. Options,
    // static memory and affinity can only be set after this call. The zeroes also give the release
    // below known values in fields that no step has reached.
    memset(handle, 0, sizeof(*handle));
    // Set before anything else because the steps below and the release on failure branch on it.
    handle->is_new_path = (cfg->flags & ADAPTOR_INIT_CFG_IS_NEW_PATH) != 0;
    ORU_RESULT ret = ORU_SUCCESS;
    if (!handle->is_new_path) {
        ret = oru_adaptor_init_hal_cycles_calc_ctx_legacy(handle);
        if (ret != ORU_SUCCESS) {
            printf("Failed to initialize hal_cycles_calc_ctx for offline voting\n");
        }
    }
    if (ret == ORU_SUCCESS) {
        ret = handle_setup_common(handle, cfg->flags);
    }
    // The precompiled path's own step comes after the driver client is open, whereas the legacy
    // evaluation context is made before it.
    if (ret == ORU_SUCCESS && handle->is_new_path) {
        ret = oru_adaptor_preinit_new(handle);
    }
    if (ret != ORU_SUCCESS) {
        // Runs whichever step failed, so the release functions must cope with parts that were
        // never set up. The step's own error code is replaced by ORU_FAIL.
        oru_adaptor_handle_deinit(handle);
        return ORU_FAIL;
    }
    return ORU_SUCCESS;
}

// Each path releases its parts in the order they were set up, not in reverse. The results of the
// releases are ignored, so one failing does not stop the next, and the caller gets success for any
// non-null handle. The handle itself is neither cleared nor freed.
ORU_RESULT oru_adaptor_handle_deinit(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    if (handle->is_new_path) {
        oru_adaptor_offload_manager_deinit(handle);
        oru_adaptor_preinit_deinit_new(handle);
    } else {
        oru_adaptor_deinit_hal_cycles_calc_ctx_legacy(handle);
        oru_adaptor_offload_manager_deinit(handle);
    }
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_set_handle(adaptor_ctx_t *handle, const adaptor_ctx_set_cfg_t *cfg)
{
    ORU_ENSURE(handle != nullptr && cfg != nullptr, ORU_FAIL, "Invalid adaptor handle or adaptor_ctx_cfg\n");
    // The option is checked before info, so an unknown option is reported as such even when info
    // is null.
    if (cfg->option != ADAPTOR_SET_HANDLE_OPTION_EVENT_CFG && cfg->option != ADAPTOR_SET_HANDLE_OPTION_BUFFER_MEM_TYPE) {
        printf("Failed to set adaptor handle given option as: %d\n", static_cast<int>(cfg->option));
        return ORU_FAIL;
    }
    ORU_ENSURE(cfg->info != nullptr, ORU_FAIL,
               "Invalid oru_event_config when setting adaptor handle's event_cfg_ptr\n");
    if (cfg->option == ADAPTOR_SET_HANDLE_OPTION_EVENT_CFG) {
        // Only the pointer is kept, so the caller's event configuration must stay alive while the
        // handle uses it. The memory types below are copied instead.
        handle->ctx_common.event_cfg_ptr = static_cast<oru_event_config_t *>(cfg->info);
        return ORU_SUCCESS;
    }
    const auto *types = static_cast<const adaptor_buffer_mem_types_t *>(cfg->info);
    handle->ctx_common.oru_buffer_mem_types = *types;
    // A single buffer outside TCM makes this false: scratch and persistent in TCM with the model
    // elsewhere stores 0 on the precompiled path.
    const bool all_tcm = types->scratch_mem_type == ORU_MEM_TYPE_TCM &&
                         types->persistent_mem_type == ORU_MEM_TYPE_TCM && types->model_mem_type == ORU_MEM_TYPE_TCM;
    if (handle->is_new_path) {
        handle->ctx_custom.ctx_new.hal_bw_mem_type = all_tcm ? 1 : 0;
        return ORU_SUCCESS;
    }
    return oru_adaptor_set_legacy_mem_type(handle, all_tcm);
}

ORU_RESULT oru_adaptor_set_memory(adaptor_ctx_t *handle, void *memory, uint32_t size)
{
    ORU_ENSURE(handle != nullptr && memory != nullptr && size != 0, ORU_FAIL,
               "Invalid adaptor handle, memory ptr or size of memory\n");
    return oru_memory_manager_init(&handle->ctx_common.mem_mgr, memory, size);
}

ORU_RESULT oru_adaptor_disable_ubuf(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    // Adds to the flags made at set-up without disturbing them; here only a new
    // oru_adaptor_handle_init resets them.
    handle->ctx_common.flags |= ADAPTOR_FLAG_UBUF_DISABLED;
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_set_mla_affinity(adaptor_ctx_t *handle, oru_mla_affinity_t *affinity)
{
    ORU_ENSURE(handle != nullptr && affinity != nullptr, ORU_FAIL, "Invalid adaptor handle or mla affinity\n");
    uint32_t count = 0;
    ORU_RESULT ret = oru_adaptor_offload_manager_get_property(handle, OFFLOAD_PROPERTY_CORE_COUNT, &count);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "Cannot get number of cores\n");
    // With one core there is nothing to choose, so the caller's request is ignored and the handle
    // is pinned to the core the driver reports.
    if (count == 1) {
        oru_mla_core_info_ext_t info;
        memset(&info, 0, sizeof(info));
        ret = oru_adaptor_offload_manager_get_property(handle, OFFLOAD_PROPERTY_CORE_INFO, &info);
        ORU_ENSURE(ret == ORU_SUCCESS, ret, "Cannot get core info\n");
        handle->ctx_common.mla_affinity.affinity = ORU_MLA_AFFINITY_HARD;
        // core_selection is a mask with one bit per core: id 1 gives 2. Masking with 31 keeps the
        // shift within the 32-bit word.
        handle->ctx_common.mla_affinity.core_selection = 1u << (info.id & 31u);
        return ORU_SUCCESS;
    }
    handle->ctx_common.mla_affinity = *affinity;
    const uint32_t sel = affinity->core_selection;
    // Refuses a mask naming a core that does not exist. With 2 cores, 3 >> 2 is 0 and passes,
    // while 4 >> 2 is 1 and is refused. The count < 32 test comes first because shifting a 32-bit
    // value by 32 or more is undefined.
    if (sel != 0 && count < 32 && (sel >> count) != 0) {
        printf("Incorrect core selection\n");
        return ORU_FAIL;
    }
    // A mask naming every core is stored as 0, the same as no selection: with 2 cores, 3 + 1
    // equals 1 << 2. The affinity kind stays as the caller gave it.
    if (count < 32 && sel + 1 == (1u << count)) {
        handle->ctx_common.mla_affinity.core_selection = 0;
    }
    return ORU_SUCCESS;
}

// Gives the affinity as stored, which may differ from what was set: a mask of all cores reads back
// as 0, and on a single core the result is hard affinity to that core.
ORU_RESULT oru_adaptor_get_mla_affinity(adaptor_ctx_t *handle, oru_mla_affinity_t *affinity)
{
    ORU_ENSURE(handle != nullptr && affinity != nullptr, ORU_FAIL, "Invalid adaptor handle or mla affinity\n");
    *affinity = handle->ctx_common.mla_affinity;
    return ORU_SUCCESS;
}

// The offload manager's control of the open driver client: client information,
// commit and uncommit, power, unified-buffer size, debug features, memory
// validation, and the check of vote data before it is sent.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstring>

#include "kesu_client_interface.h"
#include "oru_adaptor.h"
#include "oru_adaptor_paths.h"
#include "oru_log.h"

namespace {

// Drives an open client on behalf of the adaptor handle and translates the handle's settings into
// the driver's form. Functions that use the client first pass through driver_open, which wants
// both the stored pointer and the open flag. copy_client_info rebuilds the full driver settings
// from the handle; it serves opening, updating and committing alike, so they agree on the mapping.
// Commit and uncommit record their outcome in the handle's flags. Memory validation and the vote
// check need no handle.
bool driver_open(const adaptor_ctx_t *handle)
{
    return handle != nullptr && handle->ctx_common.driver_handle != nullptr &&
           (handle->ctx_common.flags & ADAPTOR_FLAG_DRIVER_OPEN) != 0;
}

// ORU priority 3 (high) is the driver's 0; the default 0 its 3 (very low).
uint8_t map_client_priority(uint8_t priority)
{
    // Between the ends, 2 becomes 1 and 1 becomes 2. The range test also sends values above 3 to
    // the driver's 3; without it, 3 - 4 would wrap to 255 in the uint8_t.
    return priority >= 1 && priority <= 3 ? static_cast<uint8_t>(3 - priority) : uint8_t{3};
}

// The values 1 and 2 pass through and name a single core. Anything else, including 3 with both
// bits set, becomes 0.
uint16_t map_core_selection(uint32_t selection)
{
    return selection == 1 ? 1 : selection == 2 ? 2 : 0;
}

}  // namespace

// Overwrites info completely, so the caller may pass it uninitialised. The handle must not be
// null; it is not checked here.
void copy_client_info(const adaptor_ctx_t *handle, kesu_client_info_set_t *info)
{
    // Fields not assigned below must reach the driver as zero rather than as stack contents.
    memset(info, 0, sizeof(*info));
    const offload_manager_client_config &perf = handle->ctx_common.client_perf_cfg;
    info->frames_per_second = static_cast<uint16_t>(perf.frames_per_second);
    info->ftrt_ratio = perf.ftrt_ratio;
    info->priority = map_client_priority(perf.priority);
    uint16_t flags = 0;
    if (perf.non_real_time_flag != 0) {
        flags |= KESU_CIS_NON_REALTIME_CLIENT;
    }
    if (perf.is_island_client != 0) {
        flags |= KESU_CIS_IS_ISLAND_CLIENT;
    }
    const oru_mla_affinity_t &aff = handle->ctx_common.mla_affinity;
    if (aff.affinity == ORU_MLA_AFFINITY_HARD) {
        flags |= KESU_CIS_CORE_AFFINITY;
    }
    // The core selection is passed on even without hard affinity; only KESU_CIS_CORE_AFFINITY
    // tells the two cases apart.
    flags = static_cast<uint16_t>(flags | (map_core_selection(aff.core_selection) << KESU_CIS_CORE_SEL_SHIFT));
    // The flag is read at the moment of the copy, so setting it later has no effect until the
    // client information is sent again.
    if ((handle->ctx_common.flags & ADAPTOR_FLAG_ALLOC_COPROC) != 0) {
        flags |= KESU_CIS_DRV_PROFILE_EN;
    }
    info->flags = flags;
}

ORU_RESULT oru_adaptor_offload_manager_set_client_info(adaptor_ctx_t *handle)
{
    ORU_ENSURE(driver_open(handle), ORU_FAIL, "Invalid adaptor handle\n");
    kesu_client_info_set_t info;
    copy_client_info(handle, &info);
    // Sends the whole set built from the handle, not just the setting that changed.
    ORU_ENSURE(kesu_set_client_info(handle->ctx_common.driver_handle, &info) == kesu_sts_success, ORU_FAIL,
               "Failed to set client info\n");
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_commit(adaptor_ctx_t *handle)
{
    ORU_ENSURE(driver_open(handle), ORU_FAIL, "Invalid adaptor handle\n");
    // The settings are sent again before the commit, so the jobs are committed under what the
    // handle holds now. If the driver refuses them, nothing is committed and the flag stays as it
    // was.
    kesu_client_info_set_t info;
    copy_client_info(handle, &info);
    ORU_ENSURE(kesu_set_client_info(handle->ctx_common.driver_handle, &info) == kesu_sts_success, ORU_FAIL,
               "Failed to set client info when committing\n");
    const kesu_sts_t sts = kesu_commit(handle->ctx_common.driver_handle);
    ORU_ENSURE(sts == kesu_sts_success, ORU_FAIL, "Failed to commit jobs to Kesu sts 0x%x\n",
               static_cast<unsigned>(sts));
    // Set only once the driver has accepted the commit. While it is set,
    // oru_adaptor_set_client_perf_cfg takes over nothing but the priority.
    handle->ctx_common.flags |= ADAPTOR_FLAG_COMMITTED;
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_uncommit(adaptor_ctx_t *handle)
{
    ORU_ENSURE(driver_open(handle), ORU_FAIL, "Invalid adaptor handle\n");
    const kesu_sts_t sts = kesu_uncommit(handle->ctx_common.driver_handle);
    ORU_ENSURE(sts == kesu_sts_success, ORU_FAIL, "Failed to remove commit from Kesu sts 0x%x\n",
               static_cast<unsigned>(sts));
    // Drops only the committed bit: the client stays open and can be committed again. After a
    // failed uncommit this is not reached and the handle still counts as committed.
    handle->ctx_common.flags = static_cast<uint8_t>(handle->ctx_common.flags & ~ADAPTOR_FLAG_COMMITTED);
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_set_power(adaptor_ctx_t *handle, bool enable)
{
    ORU_ENSURE(driver_open(handle), ORU_FAIL, "Invalid adaptor handle\n");
    const kesu_sts_t sts = kesu_power_manage(handle->ctx_common.driver_handle, enable ? 1 : 0);
    ORU_ENSURE(sts == kesu_sts_success, ORU_FAIL, "Failed to set power for Kesu sts 0x%x\n",
               static_cast<unsigned>(sts));
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_update_ubuf_size(adaptor_ctx_t *handle, uint32_t size_kb)
{
    ORU_ENSURE(driver_open(handle), ORU_FAIL, "Invalid adaptor handle\n");
    const kesu_sts_t sts = kesu_set_core_sb_size(handle->ctx_common.driver_handle, size_kb);
    ORU_ENSURE(sts == kesu_sts_success, ORU_FAIL, "failed to set core ubuf size, sts 0x%x\n",
               static_cast<unsigned>(sts));
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_config_kesu_debug_features(oru_kesu_debug_feature_cfg_t *)
{
    const kesu_sts_t sts = kesu_config_debug_features();
    ORU_ENSURE(sts == kesu_sts_success, ORU_FAIL, "failed to set driver debug cfg, sts 0x%x\n",
               static_cast<unsigned>(sts));
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_validate_memory(void *address, uint32_t size)
{
    return kesu_validate_memory(reinterpret_cast<uintptr_t>(address), size) == kesu_sts_success ? ORU_SUCCESS
                                                                                                 : ORU_FAIL;
}

// Returns 1 for usable data and 0 otherwise, unlike the ORU_RESULT functions around it.
// hard_affinity_core_idx takes no part in the decision; it is only printed.
int check_vote_data_is_valid(const offline_vote_data_t *vote_data, int step, int hard_affinity_core_idx)
{
    if (vote_data == nullptr) {
        printf("vote_data is NULL\n");
        return 0;
    }
    // The step indexes the arrays below, so it must be checked before the first access, and the
    // short message here prints no step data.
    if (step < 0 || step >= static_cast<int>(KESU_BU_STEPS)) {
        printf("Invalid voting data:\n");
        return 0;
    }
    const uint8_t bu = vote_data->bus_util_steps[step];
    // Bus utilisation is a percentage from 1 to 100, so 0 and 101 both fail, as does a bandwidth
    // of zero. oru_adaptor_fraction_to_percent can yield up to 255, so values over 100 are caught
    // here.
    if (bu >= 1 && bu <= 100 && vote_data->bw_kbps != 0) {
        return 1;
    }
    printf("Invalid voting data:\n");
    printf("mem_type: %d, bw_kbps: %u, bu_idx: %d, bu: %u, hard_affinity_core_idx: %d\n",
           static_cast<int>(vote_data->mem_type), vote_data->bw_kbps, step, static_cast<unsigned>(bu),
           hard_affinity_core_idx);
    for (int core = 0; core < 2; ++core) {
        printf("core_idx: %d, cycles_khz: %u\n", core, vote_data->cycles_khz[step][core]);
    }
    return 0;
}

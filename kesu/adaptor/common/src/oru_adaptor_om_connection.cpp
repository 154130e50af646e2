// The offload manager's driver connection: opening and closing the driver
// client, and the queries of the driver's cores and clocks.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstring>

#include "kesu_client_interface.h"
#include "oru_adaptor.h"
#include "oru_adaptor_paths.h"
#include "oru_log.h"

// Opens and closes the driver client that an adaptor handle owns, and answers core and clock
// queries through it. Init builds the client information from the handle, opens the driver and
// stores two things in ctx_common: the driver pointer and ADAPTOR_FLAG_DRIVER_OPEN. Deinit and the
// property query rely on that state, so init must have succeeded before a property can be read.
// Deinit resets both, after which the handle can be opened again.
ORU_RESULT oru_adaptor_offload_manager_init(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    // A second init keeps the client already open and does not resend its settings; later changes
    // reach the driver through oru_adaptor_offload_manager_set_client_info.
    if ((handle->ctx_common.flags & ADAPTOR_FLAG_DRIVER_OPEN) != 0 && handle->ctx_common.driver_handle != nullptr) {
        return ORU_SUCCESS;
    }
    kesu_client_info_set_t info;
    // Performance and affinity settings must be in the handle before this point to take effect at
    // open.
    copy_client_info(handle, &info);
    kesu_ptr driver = nullptr;
    const kesu_sts_t sts = kesu_open(&info, &driver);
    if (sts != kesu_sts_success) {
        printf("failed to open kesu driver sts 0x%x\n", static_cast<unsigned>(sts));
        handle->ctx_common.driver_handle = nullptr;
        return ORU_FAIL;
    }
    handle->ctx_common.driver_handle = driver;
    handle->ctx_common.flags |= ADAPTOR_FLAG_DRIVER_OPEN;
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_deinit(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    if ((handle->ctx_common.flags & ADAPTOR_FLAG_DRIVER_OPEN) != 0 && handle->ctx_common.driver_handle != nullptr) {
        // The result of the close is not looked at: the handle is reset and success returned
        // either way.
        kesu_close(handle->ctx_common.driver_handle);
    }
    handle->ctx_common.driver_handle = nullptr;
    // Clears the committed and coprocessor flags along with the open flag, so a reopened client
    // starts uncommitted. The performance and affinity settings stay in the handle.
    handle->ctx_common.flags = 0;
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_get_property(adaptor_ctx_t *handle, offload_manager_property property,
                                                    void *record)
{
    // The type behind record depends on the property and cannot be checked here: a uint32_t for
    // cycles and count, the matching structure for core and clock information.
    ORU_ENSURE(handle != nullptr && handle->ctx_common.driver_handle != nullptr && record != nullptr, ORU_FAIL,
               "Invalid adaptor handle or param\n");
    kesu_ptr driver = handle->ctx_common.driver_handle;
    switch (property) {
    case OFFLOAD_PROPERTY_CORE_CYCLES: {
        uint32_t khz = 0;
        const kesu_sts_t sts = kesu_get_core_cycle(driver, &khz);
        ORU_ENSURE(sts == kesu_sts_success, ORU_FAIL, "failed to get workload info sts: 0x%x\n",
                   static_cast<unsigned>(sts));
        // Turns the clock into cycles per frame: 1,000,000 kHz at 30 fps gives 33,333,333. The
        // product is formed in 64 bits because it outgrows 32 bits from 4,294,968 kHz on. An fps
        // of 0 counts as 1, which avoids a division by zero.
        const uint32_t fps = handle->ctx_common.client_perf_cfg.frames_per_second;
        *static_cast<uint32_t *>(record) =
            static_cast<uint32_t>(static_cast<uint64_t>(khz) * 1000u / (fps == 0 ? 1u : fps));
        return ORU_SUCCESS;
    }
    case OFFLOAD_PROPERTY_CORE_COUNT: {
        uint32_t count = 0;
        const kesu_sts_t sts = kesu_get_core_count(driver, &count);
        ORU_ENSURE(sts == kesu_sts_success, ORU_FAIL, "failed to obtain Kesu Core Count %u sts 0x%x\n", count,
                   static_cast<unsigned>(sts));
        *static_cast<uint32_t *>(record) = count;
        return ORU_SUCCESS;
    }
    case OFFLOAD_PROPERTY_CORE_INFO: {
        auto *out = static_cast<oru_mla_core_info_ext_t *>(record);
        // The record is input as well as output: the caller sets id to choose the core. Only the
        // low two bits count, so an id of 5 asks for core 1.
        const uint32_t core = out->id & 3u;
        kesu_core_info_t info;
        memset(&info, 0, sizeof(info));
        // The core index travels inside the same structure the driver fills, so it must be set
        // after the memset and before the query.
        kesu_core_info_set(&info, KESU_CI_CORE_INDEX, core);
        const kesu_sts_t sts = kesu_get_core_info(driver, &info);
        ORU_ENSURE(sts == kesu_sts_success, ORU_FAIL, "failed to obtain Kesu Core info core %u sts 0x%x\n", core,
                   static_cast<unsigned>(sts));
        out->version = info.hw_version;
        out->mac_count = static_cast<uint16_t>(kesu_core_info_get(info, KESU_CI_MAC_COUNT));
        out->input_tcm_size = static_cast<uint16_t>(kesu_core_info_get(info, KESU_CI_ACT_TCM_KB));
        out->weight_tcm_size = static_cast<uint16_t>(kesu_core_info_get(info, KESU_CI_WGT_TCM_KB));
        out->output_tcm_size = static_cast<uint16_t>(kesu_core_info_get(info, KESU_CI_OUT_TCM_KB));
        out->ubuf_size = static_cast<uint16_t>(kesu_core_info_get(info, KESU_CI_SB_SIZE_KB));
        return ORU_SUCCESS;
    }
    case OFFLOAD_PROPERTY_CLOCK_INFO: {
        kesu_clock_info_t clocks;
        memset(&clocks, 0, sizeof(clocks));
        const kesu_sts_t sts = kesu_get_clocks_info(driver, &clocks);
        ORU_ENSURE(sts == kesu_sts_success, ORU_FAIL, "failed to obtain Kesu Clock info sts 0x%x\n",
                   static_cast<unsigned>(sts));
        auto *out = static_cast<oru_mla_clock_info_t *>(record);
        out->core_clk_freq_hz = clocks.core_clk_freq_hz;
        out->pemra_clk_freq_hz = clocks.pemra_clk_freq_hz;
        out->hw_sched_clk_freq_hz = clocks.hw_sched_clk_freq_hz;
        out->ddr_freq_khz = clocks.ddr_freq_khz;
        // Must agree with the number of entries the loop below copies.
        out->num_clk_freq = 3;
        for (uint32_t i = 0; i < 3; ++i) {
            out->noc_clock_freq_hz[i] = clocks.noc_clock_freq_hz[i];
        }
        return ORU_SUCCESS;
    }
    }
    // Reached only for a property with no case above, since each case returns.
    printf("adaptor_offload_manager_get_property: unspported property\n");
    return ORU_FAIL;
}

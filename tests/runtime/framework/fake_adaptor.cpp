/*
 * Answers the offload manager's calls from one global record that a test configures beforehand and
 * reads afterwards. A successful init stores that record's address as the driver handle, property
 * queries fail until a handle is there, and deinit takes it away again. Reset comes first, since
 * it overwrites both the configured results and the counters.
 */
#include "fake_adaptor.h"

#include <cstring>

#include "oru_adaptor_offload_manager.h"
#include "oru_model_parser.h"

FakeAdaptor g_fake_adaptor;

void fake_adaptor_reset()
{
    g_fake_adaptor = FakeAdaptor{};
    for (uint32_t i = 0; i < 2; ++i) {
        g_fake_adaptor.cores[i] = oru_mla_core_info_ext_t{i, 6, 512, 64, 64, 64, 128};
    }
    memset(&mla_info, 0, sizeof(mla_info));
}

ORU_RESULT oru_adaptor_offload_manager_init(adaptor_ctx_t *handle)
{
    ++g_fake_adaptor.init_calls;
    // A failing init is counted but leaves the context without a handle, so open_handles stays
    // unchanged.
    if (g_fake_adaptor.init_result != ORU_SUCCESS) {
        return g_fake_adaptor.init_result;
    }
    handle->ctx_common.driver_handle = &g_fake_adaptor;
    handle->ctx_common.flags |= ADAPTOR_FLAG_DRIVER_OPEN;
    ++g_fake_adaptor.open_handles;
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_deinit(adaptor_ctx_t *handle)
{
    ++g_fake_adaptor.deinit_calls;
    // Deinit without an open handle, such as after a failed init or a second time, must not push
    // open_handles below zero.
    if (handle->ctx_common.driver_handle != nullptr) {
        --g_fake_adaptor.open_handles;
    }
    handle->ctx_common.driver_handle = nullptr;
    handle->ctx_common.flags = 0;
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_get_property(adaptor_ctx_t *handle, offload_manager_property property,
                                                    void *record)
{
    if (handle == nullptr || handle->ctx_common.driver_handle == nullptr || record == nullptr) {
        return ORU_FAIL;
    }
    if (property == OFFLOAD_PROPERTY_CORE_COUNT) {
        if (g_fake_adaptor.count_result != ORU_SUCCESS) {
            return g_fake_adaptor.count_result;
        }
        *static_cast<uint32_t *>(record) = g_fake_adaptor.core_count;
        return ORU_SUCCESS;
    }
    if (property == OFFLOAD_PROPERTY_CORE_INFO) {
        if (g_fake_adaptor.info_result != ORU_SUCCESS) {
            return g_fake_adaptor.info_result;
        }
        auto *info = static_cast<oru_mla_core_info_ext_t *>(record);
        // The low two bits pick the core, read before the copy overwrites the id: 5 gives core 1,
        // while 2 and 3 fail.
        const uint32_t core = info->id & 3u;
        if (core >= 2) {
            return ORU_FAIL;
        }
        *info = g_fake_adaptor.cores[core];
        info->id = core;
        return ORU_SUCCESS;
    }
    return ORU_FAIL;
}

// The hand-off operators reach these through the dispatch tables; the loader
// tests never run them.
ORU_RESULT oru_adaptor_offload_manager_cache_op(void *, uint32_t, bool, bool, bool)
{
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_reset_new(oru_op_layer *)
{
    return ORU_FAIL;
}

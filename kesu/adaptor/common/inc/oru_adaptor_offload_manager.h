// The offload adaptor's offload manager: its single connection to the
// accelerator driver client, used by the runtime for the one-time core query
// and by the adaptor paths for commits, power, votes and cache maintenance.
#pragma once

#include <cstdint>

#include "oru_adaptor_ctx.h"
#include "oru_result.h"

struct oru_op_layer;

typedef enum offload_manager_property {
    OFFLOAD_PROPERTY_CORE_CYCLES = 0,
    OFFLOAD_PROPERTY_CORE_COUNT = 1,   // record: uint32_t core count
    OFFLOAD_PROPERTY_CORE_INFO = 2,    // record: oru_mla_core_info_ext_t, id names the core
    OFFLOAD_PROPERTY_CLOCK_INFO = 3,
} offload_manager_property;

ORU_RESULT oru_adaptor_offload_manager_init(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_offload_manager_deinit(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_offload_manager_commit(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_offload_manager_uncommit(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_offload_manager_set_client_info(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_offload_manager_set_power(adaptor_ctx_t *handle, bool enable);
ORU_RESULT oru_adaptor_offload_manager_get_property(adaptor_ctx_t *handle, offload_manager_property property,
                                                    void *record);
ORU_RESULT oru_adaptor_offload_manager_validate_memory(void *address, uint32_t size);
ORU_RESULT oru_adaptor_offload_manager_cache_op(void *address, uint32_t size, bool flush, bool invalidate,
                                                bool validate);

// Layer resets of the two adaptor paths, called by the reset entry of an
// accelerator layer (HW_JOB on the precompiled-configuration path).
ORU_RESULT oru_adaptor_reset_new(struct oru_op_layer *layer);
ORU_RESULT oru_adaptor_reset_legacy(struct oru_op_layer *layer);

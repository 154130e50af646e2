// The offload adaptor's offload manager: its single connection to the
// accelerator driver client, used by the runtime for the one-time core query,
// commits, power, cache maintenance and the registration of its buffers, and
// by the adaptor paths for votes. The adaptor's other entries are in
// oru_adaptor.h.
#pragma once

#include <cstdint>

#include "oru_adaptor_ctx.h"
#include "oru_property.h"
#include "oru_result.h"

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
// Registration of the caller's buffers with the driver client: types 0 to 2
// (scratch, persistent, model) through set_buffer_info, I/O buffers (type 3)
// through set_io_buffer_info, which always answers 0; the clears forget one
// type's registrations or all of them.
ORU_RESULT oru_adaptor_offload_manager_set_buffer_info(void *address, uint32_t size, uint32_t type);
ORU_RESULT oru_adaptor_offload_manager_set_io_buffer_info(void *address, uint32_t size);
ORU_RESULT oru_adaptor_offload_manager_clear_all_buffer_info(void);
ORU_RESULT oru_adaptor_offload_manager_clear_buffer_info(uint32_t buffer);
// The memory this instance's accelerator jobs may touch, registered for its
// own driver client (buffer types as above, and type 4 for what the HAL
// carves for its nodes: their configurations and completion packets; type
// ADAPTOR_BUFFER_TYPE_ALL releases every region of the client). A type with
// ADAPTOR_BUFFER_READ_ONLY set registers memory the jobs may read but not
// write (node configurations, constant data, input ports); releasing a type
// releases both kinds. A handle without an open driver client has nothing to
// register: 0.
inline constexpr uint32_t ADAPTOR_BUFFER_TYPE_IO = 3;
inline constexpr uint32_t ADAPTOR_BUFFER_TYPE_HAL = 4;
inline constexpr uint32_t ADAPTOR_BUFFER_TYPE_ALL = 0xFFFFFFFFu;
inline constexpr uint32_t ADAPTOR_BUFFER_READ_ONLY = 0x80000000u;
ORU_RESULT oru_adaptor_offload_manager_register_client_buffer(adaptor_ctx_t *handle, uint32_t type, void *address,
                                                              uint64_t size);
ORU_RESULT oru_adaptor_offload_manager_release_client_buffers(adaptor_ctx_t *handle, uint32_t type);

ORU_RESULT oru_adaptor_offload_manager_config_kesu_debug_features(oru_kesu_debug_feature_cfg_t *record);

// Offload manager of a build without the accelerator offload path.
//
// Host-only models never reach these entries. A model that needs the
// accelerator is refused with ORU_MLA_NOT_AVAILABLE when the runtime first tries
// to open the driver client. The definitions are weak so that the offload path,
// or a test's fake, replaces them at link time.
#include <cstdio>

#include "oru_adaptor_offload_manager.h"

namespace {

ORU_RESULT not_available(const char *what)
{
    printf("Accelerator offload is not available in this build (%s)\n", what);
    return ORU_MLA_NOT_AVAILABLE;
}

}  // namespace

__attribute__((weak)) ORU_RESULT oru_adaptor_offload_manager_init(adaptor_ctx_t *)
{
    return not_available("driver client");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_offload_manager_deinit(adaptor_ctx_t *)
{
    return ORU_SUCCESS;  // nothing was opened
}

__attribute__((weak)) ORU_RESULT oru_adaptor_offload_manager_commit(adaptor_ctx_t *)
{
    return not_available("commit");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_offload_manager_uncommit(adaptor_ctx_t *)
{
    return not_available("uncommit");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_offload_manager_set_client_info(adaptor_ctx_t *)
{
    return not_available("client information");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_offload_manager_set_power(adaptor_ctx_t *, bool)
{
    return not_available("power");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_offload_manager_get_property(adaptor_ctx_t *, offload_manager_property,
                                                                          void *)
{
    return not_available("property");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_offload_manager_validate_memory(void *, uint32_t)
{
    return not_available("memory validation");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_offload_manager_cache_op(void *, uint32_t, bool, bool, bool)
{
    return not_available("cache operation");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_reset_new(oru_op_layer *)
{
    return not_available("layer reset");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_reset_legacy(oru_op_layer *)
{
    return not_available("layer reset");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_offload_manager_config_kesu_debug_features(oru_kesu_debug_feature_cfg_t *)
{
    return not_available("debug features");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_execute(adaptor_ctx_t *, oru_op_layer *)
{
    return not_available("execute");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_update_io_buffer(adaptor_ctx_t *, oru_op_layer *)
{
    return not_available("I/O update");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_get_offload_info(adaptor_ctx_t *, oru_op_layer *, oru_mla_offload_info_t *)
{
    return not_available("offload information");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_disable_ubuf(adaptor_ctx_t *)
{
    return not_available("unified buffer");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_update_ubuf_size(adaptor_ctx_t *, uint32_t)
{
    return not_available("unified buffer");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_set_mla_affinity(adaptor_ctx_t *, oru_mla_affinity_t *)
{
    return not_available("core affinity");
}

__attribute__((weak)) ORU_RESULT oru_adaptor_get_mla_affinity(adaptor_ctx_t *, oru_mla_affinity_t *)
{
    return not_available("core affinity");
}


// Link-seam stand-ins for the offload adaptor entries that the execution
// loop and the property handlers call, for test programs that link the
// runtime without exercising those paths. Every entry reports failure, so a
// test that reaches one by mistake sees it.
#include "oru_adaptor_offload_manager.h"

ORU_RESULT oru_adaptor_offload_manager_commit(adaptor_ctx_t *)
{
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_offload_manager_uncommit(adaptor_ctx_t *)
{
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_offload_manager_set_power(adaptor_ctx_t *, bool)
{
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_offload_manager_cache_op(void *, uint32_t, bool, bool, bool)
{
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_offload_manager_config_kesu_debug_features(oru_kesu_debug_feature_cfg_t *)
{
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_execute(adaptor_ctx_t *, oru_op_layer *)
{
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_update_io_buffer(adaptor_ctx_t *, oru_op_layer *)
{
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_get_offload_info(adaptor_ctx_t *, oru_op_layer *, oru_mla_offload_info_t *)
{
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_disable_ubuf(adaptor_ctx_t *)
{
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_update_ubuf_size(adaptor_ctx_t *, uint32_t)
{
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_set_mla_affinity(adaptor_ctx_t *, oru_mla_affinity_t *)
{
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_get_mla_affinity(adaptor_ctx_t *, oru_mla_affinity_t *)
{
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_set_client_perf_cfg(adaptor_ctx_t *, offload_manager_client_config *)
{
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_get_client_perf_cfg(adaptor_ctx_t *, offload_manager_client_config *)
{
    return ORU_FAIL;
}

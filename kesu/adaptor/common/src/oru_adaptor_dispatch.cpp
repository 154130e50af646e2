// The adaptor entry points that dispatch on the handle's path.
#include <cstdio>

#include "oru_adaptor.h"
#include "oru_log.h"

ORU_RESULT oru_adaptor_execute(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    return handle->is_new_path ? oru_adaptor_execute_new(handle, layer) : oru_adaptor_execute_legacy(handle, layer);
}

ORU_RESULT oru_adaptor_update_io_buffer(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    return handle->is_new_path ? oru_adaptor_update_io_buffer_new(handle, layer)
                               : oru_adaptor_update_io_buffer_legacy(handle, layer);
}

ORU_RESULT oru_adaptor_init_layer(adaptor_ctx_t *handle, oru_op_layer *layer, void *scratch)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    return handle->is_new_path ? oru_adaptor_init_layer_new(handle, layer)
                               : oru_adaptor_init_layer_legacy(handle, layer, scratch);
}

ORU_RESULT oru_adaptor_set_jobs(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    return handle->is_new_path ? oru_adaptor_set_jobs_new(handle, layer) : oru_adaptor_set_jobs_legacy(handle, layer);
}

ORU_RESULT oru_adaptor_deinit_layer(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    return handle->is_new_path ? oru_adaptor_deinit_layer_new(handle, layer)
                               : oru_adaptor_deinit_layer_legacy(handle, layer);
}

ORU_RESULT oru_adaptor_get_offload_info(adaptor_ctx_t *handle, oru_op_layer *layer, oru_mla_offload_info_t *info)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    return handle->is_new_path ? oru_adaptor_get_offload_info_new(handle, layer, info)
                               : oru_adaptor_get_offload_info_legacy(handle, layer, info);
}

ORU_RESULT oru_adaptor_init_hal_client(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    return handle->is_new_path ? oru_adaptor_init_hal_client_new(handle) : oru_adaptor_init_hal_ctx_legacy(handle);
}

ORU_RESULT oru_adaptor_deinit_hal_client(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    return handle->is_new_path ? oru_adaptor_deinit_hal_client_new(handle) : oru_adaptor_deinit_hal_ctx_legacy(handle);
}

ORU_RESULT oru_adaptor_link_layers(adaptor_ctx_t *handle, oru_op_layer *prev, oru_op_layer *cur)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    return handle->is_new_path ? oru_adaptor_link_layers_new(handle, prev, cur)
                               : oru_adaptor_link_layers_legacy(handle, prev, cur);
}

// The adaptor entry points that reach the handle's path, each through the
// path's ops table.
#include <cstdio>

#include "oru_adaptor_path_ops.h"
#include "oru_log.h"

// Refuses a null handle and otherwise passes the call on to the ops table chosen by the handle's
// is_new_path, handing back the path's result unchanged. Callers therefore never test the path
// themselves. The choice is read from the handle at every call, so oru_adaptor_handle_init must
// come first. Layer and info pointers go through unchecked, which leaves their validation to the
// path.
ORU_RESULT oru_adaptor_execute(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    return oru_adaptor_path(handle)->execute(handle, layer);
}

ORU_RESULT oru_adaptor_update_io_buffer(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    return oru_adaptor_path(handle)->update_io_buffer(handle, layer);
}

ORU_RESULT oru_adaptor_init_layer(adaptor_ctx_t *handle, oru_op_layer *layer, void *scratch)
{
    // The check has to come before oru_adaptor_path, which reads is_new_path through the pointer.
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    // The table entry takes scratch on both paths, although oru_adaptor_init_layer_new has no such
    // parameter.
    return oru_adaptor_path(handle)->init_layer(handle, layer, scratch);
}

ORU_RESULT oru_adaptor_set_jobs(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    return oru_adaptor_path(handle)->set_jobs(handle, layer);
}

ORU_RESULT oru_adaptor_deinit_layer(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    return oru_adaptor_path(handle)->deinit_layer(handle, layer);
}

ORU_RESULT oru_adaptor_get_offload_info(adaptor_ctx_t *handle, oru_op_layer *layer, oru_mla_offload_info_t *info)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    return oru_adaptor_path(handle)->get_offload_info(handle, layer, info);
}

ORU_RESULT oru_adaptor_init_hal_client(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    return oru_adaptor_path(handle)->init_hal_client(handle);
}

ORU_RESULT oru_adaptor_deinit_hal_client(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    // oru_adaptor_handle_deinit does not call this entry directly.
    return oru_adaptor_path(handle)->deinit_hal_client(handle);
}

ORU_RESULT oru_adaptor_link_layers(adaptor_ctx_t *handle, oru_op_layer *prev, oru_op_layer *cur)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    // One handle serves both layers, so prev and cur are always linked by the same path.
    return oru_adaptor_path(handle)->link_layers(handle, prev, cur);
}

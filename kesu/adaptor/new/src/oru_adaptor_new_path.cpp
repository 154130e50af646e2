// The ops table of the precompiled-configuration path.
#include "oru_adaptor_path_ops.h"

namespace {

// The precompiled-configuration path does not use the adaptor's scratch
// section.
ORU_RESULT init_layer(adaptor_ctx_t *handle, oru_op_layer *layer, void * /*scratch*/)
{
    return oru_adaptor_init_layer_new(handle, layer);
}

}  // namespace

const oru_adaptor_path_ops oru_adaptor_ops_precompiled = {
    .init_hal_client = oru_adaptor_init_hal_client_new,
    .deinit_hal_client = oru_adaptor_deinit_hal_client_new,
    .init_layer = init_layer,
    .link_layers = oru_adaptor_link_layers_new,
    .set_jobs = oru_adaptor_set_jobs_new,
    .execute = oru_adaptor_execute_new,
    .update_io_buffer = oru_adaptor_update_io_buffer_new,
    .get_offload_info = oru_adaptor_get_offload_info_new,
    .deinit_layer = oru_adaptor_deinit_layer_new,
};

// The ops table of the legacy path: its HAL client is the online HAL's
// context.
#include "oru_adaptor_path_ops.h"

const oru_adaptor_path_ops oru_adaptor_ops_legacy = {
    .init_hal_client = oru_adaptor_init_hal_ctx_legacy,
    .deinit_hal_client = oru_adaptor_deinit_hal_ctx_legacy,
    .init_layer = oru_adaptor_init_layer_legacy,
    .link_layers = oru_adaptor_link_layers_legacy,
    .set_jobs = oru_adaptor_set_jobs_legacy,
    .execute = oru_adaptor_execute_legacy,
    .update_io_buffer = oru_adaptor_update_io_buffer_legacy,
    .get_offload_info = oru_adaptor_get_offload_info_legacy,
    .deinit_layer = oru_adaptor_deinit_layer_legacy,
};

// The two paths behind the adaptor's entry points. Each path exports one
// constant ops table (the precompiled-configuration path's and the legacy
// path's); the entry points reach a handle's path through its table alone,
// as a device driver calls through the hardware ops it picked. Below the
// tables, each path's own steps that the adaptor's common part and the other
// files of the path call. Only the adaptor includes this header; the runtime
// uses oru_adaptor.h.
#pragma once

#include <cstdint>

#include "oru_adaptor.h"
#include "oru_adaptor_ctx.h"
#include "oru_layer.h"
#include "oru_property.h"
#include "oru_result.h"
#include "oru_tensor.h"

// ---- Ops tables ------------------------------------------------------------------

typedef struct oru_adaptor_path_ops {
    ORU_RESULT (*init_hal_client)(adaptor_ctx_t *handle);
    ORU_RESULT (*deinit_hal_client)(adaptor_ctx_t *handle);
    // `scratch`: the adaptor's scratch section.
    ORU_RESULT (*init_layer)(adaptor_ctx_t *handle, oru_op_layer *layer, void *scratch);
    ORU_RESULT (*link_layers)(adaptor_ctx_t *handle, oru_op_layer *prev, oru_op_layer *cur);
    ORU_RESULT (*set_jobs)(adaptor_ctx_t *handle, oru_op_layer *layer);
    ORU_RESULT (*execute)(adaptor_ctx_t *handle, oru_op_layer *layer);
    ORU_RESULT (*update_io_buffer)(adaptor_ctx_t *handle, oru_op_layer *layer);
    ORU_RESULT (*get_offload_info)(adaptor_ctx_t *handle, oru_op_layer *layer, oru_mla_offload_info_t *info);
    ORU_RESULT (*deinit_layer)(adaptor_ctx_t *handle, oru_op_layer *layer);
} oru_adaptor_path_ops;

extern const oru_adaptor_path_ops oru_adaptor_ops_precompiled;
extern const oru_adaptor_path_ops oru_adaptor_ops_legacy;

// The table of the handle's path, as oru_adaptor_handle_init chose it (a
// zeroed handle is on the legacy path).
inline const oru_adaptor_path_ops *oru_adaptor_path(const adaptor_ctx_t *handle)
{
    return handle->is_new_path ? &oru_adaptor_ops_precompiled : &oru_adaptor_ops_legacy;
}

// ---- Precompiled-configuration path ----------------------------------------------

ORU_RESULT oru_adaptor_preinit_new(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_preinit_deinit_new(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_init_hal_client_new(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_deinit_hal_client_new(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_init_layer_new(adaptor_ctx_t *handle, oru_op_layer *layer);
ORU_RESULT oru_adaptor_link_layers_new(adaptor_ctx_t *handle, oru_op_layer *prev, oru_op_layer *cur);
uint32_t acquire_merged_group_id(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_set_jobs_new(adaptor_ctx_t *handle, oru_op_layer *layer);
ORU_RESULT oru_adaptor_execute_new(adaptor_ctx_t *handle, oru_op_layer *layer);
ORU_RESULT oru_adaptor_update_io_buffer_new(adaptor_ctx_t *handle, oru_op_layer *layer);
ORU_RESULT oru_adaptor_get_offload_info_new(adaptor_ctx_t *handle, oru_op_layer *layer, oru_mla_offload_info_t *info);
ORU_RESULT oru_adaptor_deinit_layer_new(adaptor_ctx_t *handle, oru_op_layer *layer);
// HAL events to the adaptor (user pointer: the adaptor handle).
int32_t oru_adaptor_hal_events_callback(uint32_t event_id, void *event_data, void *user_ptr);

// ---- Legacy path (layers translated for the online-configured HAL) -----------------

// Evaluation context of the votes, at handle set-up and release.
ORU_RESULT oru_adaptor_init_hal_cycles_calc_ctx_legacy(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_deinit_hal_cycles_calc_ctx_legacy(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_init_hal_ctx_legacy(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_deinit_hal_ctx_legacy(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_init_layer_legacy(adaptor_ctx_t *handle, oru_op_layer *layer, void *scratch);
ORU_RESULT oru_adaptor_deinit_layer_legacy(adaptor_ctx_t *handle, oru_op_layer *layer);
ORU_RESULT oru_adaptor_link_layers_legacy(adaptor_ctx_t *handle, oru_op_layer *prev, oru_op_layer *cur);
uint32_t acquire_merged_group_id_legacy(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_set_jobs_legacy(adaptor_ctx_t *handle, oru_op_layer *layer);
ORU_RESULT oru_adaptor_execute_legacy(adaptor_ctx_t *handle, oru_op_layer *layer);
ORU_RESULT oru_adaptor_update_io_buffer_legacy(adaptor_ctx_t *handle, oru_op_layer *layer);
// 1 when the layer's input 0 and input 1 reach the HAL as weight and input.
bool is_input_swap_required(const oru_op_layer *layer, const oru_tensor_online *input0,
                            const oru_tensor_online *input1);
ORU_RESULT oru_adaptor_get_offload_info_legacy(adaptor_ctx_t *handle, oru_op_layer *layer,
                                               oru_mla_offload_info_t *info);
// The memory kind the votes count: TCM when all three caller buffers are TCM.
ORU_RESULT oru_adaptor_set_legacy_mem_type(adaptor_ctx_t *handle, bool all_tcm);
int32_t oru_adaptor_hal_events_callback_legacy(uint32_t event_id, void *event_data, void *user_ptr);

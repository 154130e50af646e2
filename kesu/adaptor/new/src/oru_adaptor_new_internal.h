// Helpers shared by the files of the precompiled-configuration path.
#pragma once

#include "brell_ctx.h"
#include "kesu_hal_process.h"
#include "oru_adaptor_path_ops.h"
#include "oru_hw_layer.h"

// The layer's adaptor state (the layer is a HW_JOB layer's HwOp).
inline adaptor_op_ctx_new_t *oru_adaptor_op_ctx(oru_op_layer *layer)
{
    return &reinterpret_cast<HwOp *>(layer)->adaptor_context;
}

inline kesu_hal_client_op_list *oru_adaptor_hal_op(oru_op_layer *layer)
{
    return static_cast<kesu_hal_client_op_list *>(oru_adaptor_op_ctx(layer)->hal_op_handle);
}

// Where the layer's HAL metadata and node configurations lie, checked against
// the instance's HAL_META and HW_CFGS. HAL_FAIL when the layer is not an
// accelerator layer or its offsets leave the sections.
HAL_RESULT oru_adaptor_layer_src(const oru_op_layer *layer, kesu_hal_op_src_t *src);

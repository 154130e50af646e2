// MATMUL (layer type 17): a batched matrix product of two tensors (either or
// both activations) into an int32 output, with an optional bias added by the
// element-wise core.
//
// The layer records (tensor order, model file record, online object) are in
// oru_records_elem.h, which the adaptor's legacy translation reads too.
#pragma once

#include <cstdint>

#include "oru_layer.h"
#include "oru_op_registry.h"
#include "oru_op_superelem.h"
#include "oru_records_elem.h"
#include "oru_result.h"
#include "oru_tensor.h"

ORU_RESULT matmul_load(oru_op_layer *layer);
ORU_RESULT matmul_init(oru_op_layer *layer);
ORU_RESULT matmul_load2(oru_op_layer *layer);
ORU_RESULT matmul_forward(oru_op_layer *layer);
uint32_t matmul_online_size(const oru_op_layer_offline *record, uint32_t input_count);

inline constexpr oru_op_row oru_op_row_matmul = {
    .type = ORU_LAYER_TYPE_MATMUL,
    .init = matmul_init,
    .load = matmul_load,
    .forward = matmul_forward,
    .load2 = matmul_load2,
    .reset = nullptr,
    .online_size = matmul_online_size,
    .writes = oru_op_writes_none,
};

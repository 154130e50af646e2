// SUPERGEMM (layer type 76): a batched matrix product into a 32-bit
// accumulator, finished by the fused-layer post-processing chain.
//
// The layer records (tensor order, model file record, online object) are in
// oru_records_elem.h, which the adaptor's legacy translation reads too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_op_gemm.h"
#include "oru_op_registry.h"
#include "oru_op_superlayer.h"
#include "oru_records_elem.h"
#include "oru_result.h"

ORU_RESULT supergemm_load(oru_op_layer *layer);
ORU_RESULT supergemm_init(oru_op_layer *layer);
ORU_RESULT supergemm_load2(oru_op_layer *layer);
ORU_RESULT supergemm_forward(oru_op_layer *layer);
uint32_t supergemm_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- registration row (placed by type in oru_op_tables.cpp) ----------------

// SUPERGEMM: its 32-bit accumulator.
ORU_OP_WRITTEN_INPUTS(oru_op_writes_supergemm, SUPERGEMM_TENSOR_OUTPUT32)

inline constexpr oru_op_row oru_op_row_supergemm = {
    .type = ORU_LAYER_TYPE_SUPERGEMM_v5,
    .init = supergemm_init,
    .load = supergemm_load,
    .forward = supergemm_forward,
    .load2 = supergemm_load2,
    .reset = nullptr,
    .online_size = supergemm_online_size,
    .writes = oru_op_writes_supergemm,
};

// SUPERGEMM (layer type 76): a batched matrix product into a 32-bit
// accumulator, finished by the fused-layer post-processing chain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_op_gemm.h"
#include "oru_op_registry.h"
#include "oru_op_superlayer.h"
#include "oru_result.h"

typedef enum supergemm_tensor_order {
    SUPERGEMM_TENSOR_A = 0,
    SUPERGEMM_TENSOR_B = 1,
    SUPERGEMM_TENSOR_BIAS = 2,
    SUPERGEMM_TENSOR_PP = 3,
    SUPERGEMM_TENSOR_SCALE_0 = 4,
    SUPERGEMM_TENSOR_SCALE_1 = 5,
    SUPERGEMM_TENSOR_OUTPUT32 = 6,
    SUPERGEMM_TENSOR_MAX = 7,
} supergemm_tensor_order;

// GRAPH record of type 76 (56 bytes).
typedef struct SuperGemm_Offline {
    oru_op_layer_offline layer;
    SuperLayerProps props;
} SuperGemm_Offline;

static_assert(sizeof(SuperGemm_Offline) == 56, "SuperGemm_Offline is 56 bytes");
static_assert(offsetof(SuperGemm_Offline, props) == 16);

// Online object: the props copied by load, the product description filled by
// init and the kernels picked by load2.
typedef struct SuperGemm {
    oru_op_layer layer;
    SuperLayerProps props;
    gemm_info_t gemm_info;
    Gemm_Helpers helpers;
} SuperGemm;

ORU_RESULT supergemm_load(oru_op_layer *layer);
ORU_RESULT supergemm_init(oru_op_layer *layer);
ORU_RESULT supergemm_load2(oru_op_layer *layer);
ORU_RESULT supergemm_forward(oru_op_layer *layer);
uint32_t supergemm_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- registration row (placed by type in oru_op_tables.cpp) ----------------

inline constexpr oru_op_row oru_op_row_supergemm = {
    .type = ORU_LAYER_TYPE_SUPERGEMM_v5,
    .init = supergemm_init,
    .load = supergemm_load,
    .forward = supergemm_forward,
    .load2 = supergemm_load2,
    .reset = nullptr,
    .online_size = supergemm_online_size,
};

// DIRECTPP: the post-processing chain alone, applied to an input tensor
// widened into the accumulator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_op_registry.h"
#include "oru_op_superlayer_props.h"
#include "oru_result.h"

// ---- DIRECTPP -----------------------------------------------------------------

typedef enum DIRECTPP_INPUTS {
    DIRECTPP_INPUT = 0,
    DIRECTPP_BIAS = 1,
    DIRECTPP_PP = 2,
    DIRECTPP_SCALE_0 = 3,
    DIRECTPP_SCALE_1 = 4,
    DIRECTPP_OUTPUT32 = 5,
    DIRECTPP_INPUT_COUNT = 6,
} DIRECTPP_INPUTS;

typedef struct DirectPP_Offline {
    oru_op_layer_offline layer;
    SuperLayerProps props;
} DirectPP_Offline;

static_assert(sizeof(DirectPP_Offline) == 56, "DirectPP_Offline is 56 bytes");
static_assert(offsetof(DirectPP_Offline, props) == 16);

ORU_RESULT directpp_init(oru_op_layer *layer);
ORU_RESULT directpp_load(oru_op_layer *layer);
ORU_RESULT directpp_forward(oru_op_layer *layer);
uint32_t directpp_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- registration row (placed by type in oru_op_tables.cpp) ----------------

// DIRECTPP widens its input into its 32-bit accumulator.
ORU_OP_WRITTEN_INPUTS(oru_op_writes_directpp, DIRECTPP_OUTPUT32)

inline constexpr oru_op_row oru_op_row_directpp = {
    .type = ORU_LAYER_TYPE_DIRECTPP,
    .init = directpp_init,
    .load = directpp_load,
    .forward = directpp_forward,
    .load2 = nullptr,
    .reset = nullptr,
    .online_size = directpp_online_size,
    .writes = oru_op_writes_directpp,
};

// The tensor positions of the layer types whose operators read a fixed
// tensor order: how many inputs and outputs a layer of the type may name,
// and, for the fused types, where the bias and the two scale vectors of the
// post-processing chain sit. One statement for every reader: the model check
// refuses a layer that names a tensor past its type's positions (no path
// reads it, so the model would run as if it were absent), and the host
// operators and the adaptor's translation check the chain's tensors alike.
#pragma once

#include <cstdint>

#include "oru_layer.h"
#include "oru_log.h"
#include "oru_records_conv.h"
#include "oru_records_elem.h"
#include "oru_records_pool.h"
#include "oru_records_qmath.h"
#include "oru_records_recurrent.h"
#include "oru_result.h"
#include "oru_tensor.h"

typedef struct oru_layer_slots {
    uint32_t type;
    uint8_t inputs;   // input positions the type defines
    uint8_t outputs;  // output positions the type defines
    int8_t bias;      // input position of the chain's bias, -1 for none
    int8_t scale_0;   // input positions of the chain's scale vectors, -1 for none
    int8_t scale_1;
} oru_layer_slots;

inline constexpr oru_layer_slots oru_layer_slots_table[] = {
    {ORU_LAYER_TYPE_LSTM, LSTM_VANILLA_NUM_INPUTS, 3, -1, -1, -1},
    {ORU_LAYER_TYPE_GRU, GRU_INPUT_OUTPUT32 + 1, 2, -1, -1, -1},
    // MATMUL: A, B and the optional bias; the product alone, no chain.
    {ORU_LAYER_TYPE_MATMUL, 3, 1, -1, -1, -1},
    {ORU_LAYER_TYPE_SOFTMAX, SOFTMAX_OUTPUT_32 + 1, 1, -1, -1, -1},
    {ORU_LAYER_TYPE_GLOBAL_AVERAGE_POOL, 1, 1, -1, -1, -1},
    // DIRECTPP: input, bias, PP, scale 0, scale 1, accumulator.
    {ORU_LAYER_TYPE_DIRECTPP, 6, 1, 1, 3, 4},
    {ORU_LAYER_TYPE_SUPERCONV_v5, SUPERCONV_TENSOR_MAX, 1, SUPERCONV_TENSOR_BIAS, SUPERCONV_TENSOR_SCALE_0,
     SUPERCONV_TENSOR_SCALE_1},
    {ORU_LAYER_TYPE_SUPERGEMM_v5, SUPERGEMM_TENSOR_MAX, 1, SUPERGEMM_TENSOR_BIAS, SUPERGEMM_TENSOR_SCALE_0,
     SUPERGEMM_TENSOR_SCALE_1},
    {ORU_LAYER_TYPE_SUPERADD_v5, SUPERELEM_TENSOR_MAX, 1, SUPERELEM_TENSOR_BIAS, SUPERELEM_TENSOR_SCALE_0,
     SUPERELEM_TENSOR_SCALE_1},
    {ORU_LAYER_TYPE_SUPERSUB_v5, SUPERELEM_TENSOR_MAX, 1, SUPERELEM_TENSOR_BIAS, SUPERELEM_TENSOR_SCALE_0,
     SUPERELEM_TENSOR_SCALE_1},
    {ORU_LAYER_TYPE_SUPERMUL_v5, SUPERELEM_TENSOR_MAX, 1, SUPERELEM_TENSOR_BIAS, SUPERELEM_TENSOR_SCALE_0,
     SUPERELEM_TENSOR_SCALE_1},
    {ORU_LAYER_TYPE_SUPERDECONV_v5, SUPERDECONV_TENSOR_MAX, 1, SUPERDECONV_TENSOR_BIAS, SUPERDECONV_TENSOR_SCALE_0,
     SUPERDECONV_TENSOR_SCALE_1},
    {ORU_LAYER_TYPE_SUPERAVGPOOL_v5, SUPERPOOL_TENSOR_MAX, 1, SUPERPOOL_TENSOR_BIAS, SUPERPOOL_TENSOR_SCALE_0,
     SUPERPOOL_TENSOR_SCALE_1},
    {ORU_LAYER_TYPE_SUPERMAXPOOL_v5, SUPERPOOL_TENSOR_MAX, 1, SUPERPOOL_TENSOR_BIAS, SUPERPOOL_TENSOR_SCALE_0,
     SUPERPOOL_TENSOR_SCALE_1},
    {ORU_LAYER_TYPE_LAYERNORM_v5, LAYERNORM_OUTPUT_32 + 1, 1, -1, -1, -1},
    {ORU_LAYER_TYPE_SUPERSCALE, SUPERSCALE_INPUT_TENSOR_MAX, SUPERSCALE_OUTPUT_TENSOR_MAX, SUPERSCALE_TENSOR_BIAS,
     SUPERSCALE_TENSOR_SCALE_0, SUPERSCALE_TENSOR_SCALE_1},
    {ORU_LAYER_TYPE_SUPERMIN, SUPERELEM_TENSOR_MAX, 1, SUPERELEM_TENSOR_BIAS, SUPERELEM_TENSOR_SCALE_0,
     SUPERELEM_TENSOR_SCALE_1},
    {ORU_LAYER_TYPE_SUPERMAX, SUPERELEM_TENSOR_MAX, 1, SUPERELEM_TENSOR_BIAS, SUPERELEM_TENSOR_SCALE_0,
     SUPERELEM_TENSOR_SCALE_1},
};

// The positions of `type`, or NULL for a type whose operator takes a
// variable tensor list (or has no operator): those are not bounded here.
inline const oru_layer_slots *oru_layer_slots_of(uint32_t type)
{
    for (const oru_layer_slots &s : oru_layer_slots_table) {
        if (s.type == type) {
            return &s;
        }
    }
    return nullptr;
}

// Element type of a tensor given by position, 0 when it is absent.
inline uint32_t oru_layer_slot_data_type(const oru_tensor *t)
{
    return (t == nullptr || t->offline_tensor == nullptr) ? 0u : oru_tensor_offline_get_data_type(t->offline_tensor);
}

// The chain reads the bias as int32 values and the scales as int16 values
// (the convolutions read scale_0 as int16 weight zero points): a tensor of
// another element type in one of these positions would be read beyond its
// end, or, where a path does not read the position, ignored while the other
// path refuses it. Absent tensors pass.
inline ORU_RESULT check_superlayer_tensor_types(const oru_tensor *bias, const oru_tensor *scale_0,
                                                const oru_tensor *scale_1)
{
    ORU_ENSURE(bias == nullptr || oru_layer_slot_data_type(bias) == ORU_DATA_TYPE_S32, ORU_INVALID_PARAMETER,
               "Invalid bias data type %u, expected s32\n", oru_layer_slot_data_type(bias));
    ORU_ENSURE(scale_0 == nullptr || oru_layer_slot_data_type(scale_0) == ORU_DATA_TYPE_S16, ORU_INVALID_PARAMETER,
               "Invalid scale_0 data type %u, expected s16\n", oru_layer_slot_data_type(scale_0));
    ORU_ENSURE(scale_1 == nullptr || oru_layer_slot_data_type(scale_1) == ORU_DATA_TYPE_S16, ORU_INVALID_PARAMETER,
               "Invalid scale_1 data type %u, expected s16\n", oru_layer_slot_data_type(scale_1));
    return ORU_SUCCESS;
}

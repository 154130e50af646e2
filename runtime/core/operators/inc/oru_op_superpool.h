// Fused pooling layers: SUPERMAXPOOL (type 82; optional padding by a fixed
// value, and an incremental form that produces one output column per
// execution from a circular input buffer) and SUPERAVGPOOL (type 81; padded
// positions counted or not, and a global form for windows covering the whole
// input). Both pool into a 32-bit accumulator and finish through the
// post-processing chain.
//
// The layer records (tensor order, model file record, online object) are in
// oru_records_pool.h, which the adaptor's legacy translation reads too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_op_poollike.h"
#include "oru_op_registry.h"
#include "oru_op_superlayer.h"
#include "oru_records_pool.h"
#include "oru_result.h"
#include "oru_tensor.h"

// The members for (input, output) type; 1 (helpers unset) for other pairs.
ORU_RESULT assign_maxpool_fptrs(uint32_t input_type, uint32_t output_type, Maxpool_Helpers *helpers);

ORU_RESULT assign_averagepool_fptrs(uint32_t input_type, uint32_t output_type, Averagepool_Helpers *helpers);

// saturating sum + offset x count.
int32_t q_muladd_accu_type(int32_t sum, int16_t offset, uint16_t count);

bool check_is_global_avgpool(const oru_op_layer *layer);

// Pools every image of input into the s32 accumulator. 0, or 1 for tensors
// the geometry does not fit.
ORU_RESULT averagepool_calc(const oru_tensor *input, oru_tensor *accumulator, int32_t inverse_norm,
                            bool count_include_pad, const Averagepool_Helpers *helpers, const int32_t *kernel,
                            const int32_t *stride, const int32_t *padding_start, const int32_t *padding_end,
                            int32_t skip_div);

ORU_RESULT supermaxpool_load(oru_op_layer *layer);
ORU_RESULT supermaxpool_init(oru_op_layer *layer);
ORU_RESULT supermaxpool_load2(oru_op_layer *layer);
ORU_RESULT supermaxpool_forward(oru_op_layer *layer);
ORU_RESULT supermaxpool_reset(oru_op_layer *layer);
uint32_t supermaxpool_online_size(const oru_op_layer_offline *record, uint32_t input_count);

ORU_RESULT superavgpool_load(oru_op_layer *layer);
ORU_RESULT superavgpool_init(oru_op_layer *layer);
ORU_RESULT superavgpool_load2(oru_op_layer *layer);
ORU_RESULT superavgpool_forward(oru_op_layer *layer);
uint32_t superavgpool_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- registration rows (placed by type in oru_op_tables.cpp) ---------------

// The fused pooling layers: their 32-bit accumulator.
ORU_OP_WRITTEN_INPUTS(oru_op_writes_superpool, SUPERPOOL_TENSOR_OUTPUT32)

inline constexpr oru_op_row oru_op_row_supermaxpool = {
    .type = ORU_LAYER_TYPE_SUPERMAXPOOL_v5, .init = supermaxpool_init, .load = supermaxpool_load,
    .forward = supermaxpool_forward, .load2 = supermaxpool_load2, .reset = supermaxpool_reset,
    .online_size = supermaxpool_online_size,
    .writes = oru_op_writes_superpool,
};
inline constexpr oru_op_row oru_op_row_superavgpool = {
    .type = ORU_LAYER_TYPE_SUPERAVGPOOL_v5, .init = superavgpool_init, .load = superavgpool_load,
    .forward = superavgpool_forward, .load2 = superavgpool_load2, .reset = nullptr,
    .online_size = superavgpool_online_size,
    .writes = oru_op_writes_superpool,
};

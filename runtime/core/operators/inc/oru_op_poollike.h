// Pool-like layers that combine many input elements into fewer without a
// reduction axis: GLOBAL_AVERAGE_POOL (the mean of every channel's plane),
// MAX_OUT (the larger of two channel halves) and the element-wise MAX and MIN
// of several broadcast inputs. MAX_OUT, MAX and MIN treat their data as int32.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_op_registry.h"
#include "oru_records_pool.h"
#include "oru_result.h"
#include "oru_tensor.h"

// ---- records ---------------------------------------------------------------

typedef struct MinMax_Offline {
    oru_op_layer_offline layer;
    int32_t num_inputs;
    int32_t padding;
} MinMax_Offline;
static_assert(sizeof(MinMax_Offline) == 24);

// ---- online objects ----------------------------------------------------------

void globalavgpool_calc_sum_s8_s8(void *output, const void *input, const globalavgpool_geometry *g,
                                  int32_t inverse_norm, int32_t skip_div);
void globalavgpool_calc_sum_s16_s16(void *output, const void *input, const globalavgpool_geometry *g,
                                    int32_t inverse_norm, int32_t skip_div);
void globalavgpool_calc_sum_s32_s32(void *output, const void *input, const globalavgpool_geometry *g,
                                    int32_t inverse_norm, int32_t skip_div);
void globalavgpool_calc_sum_s8_s32(void *output, const void *input, const globalavgpool_geometry *g,
                                   int32_t inverse_norm, int32_t skip_div);
void globalavgpool_calc_sum_s16_s32(void *output, const void *input, const globalavgpool_geometry *g,
                                    int32_t inverse_norm, int32_t skip_div);

// The summing kernel for an (input, output) type pair; 1 (helpers unset) for
// other pairs.
ORU_RESULT assign_global_averagepool_fptrs(uint32_t input_type, uint32_t output_type, Globalavgpool_Helpers *helpers);

// 65536 / plane (truncating) for planes up to 65536 positions, else 0 (the
// kernels then divide by the plane size directly). plane must be positive.
int32_t globalavgpool_inverse_norm(int64_t plane);

typedef struct GlobalAveragePool {
    oru_op_layer layer;
    int32_t inverse_norm;
    Globalavgpool_Helpers fptr;
} GlobalAveragePool;

typedef struct MaxOut {
    oru_op_layer layer;
    int32_t frame_index;  // calls seen
} MaxOut;

// MAX and MIN: the object is followed by the per-input lists, strides first
// (5 int32 per input, padded to 8 bytes), then the data positions (5 pointers
// per input).
typedef struct MinMax {
    oru_op_layer layer;
    int32_t num_inputs;
    int32_t *strides;
    const uint8_t **data;
} MinMax;

// ---- entries -------------------------------------------------------------------

ORU_RESULT globalavgpool_load(oru_op_layer *layer);
ORU_RESULT globalavgpool_init(oru_op_layer *layer);
ORU_RESULT globalavgpool_load2(oru_op_layer *layer);
ORU_RESULT globalavgpool_forward(oru_op_layer *layer);
uint32_t globalavgpool_online_size(const oru_op_layer_offline *record, uint32_t input_count);

ORU_RESULT maxout_load(oru_op_layer *layer);
ORU_RESULT maxout_init(oru_op_layer *layer);
ORU_RESULT maxout_forward(oru_op_layer *layer);
uint32_t maxout_online_size(const oru_op_layer_offline *record, uint32_t input_count);

ORU_RESULT min_max_load(oru_op_layer *layer);
ORU_RESULT min_max_init(oru_op_layer *layer);
ORU_RESULT max_forward(oru_op_layer *layer);
ORU_RESULT min_forward(oru_op_layer *layer);
uint32_t min_max_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- registration rows ---------------------------------------------------------

inline constexpr oru_op_row oru_op_row_globalavgpool = {
    .type = ORU_LAYER_TYPE_GLOBAL_AVERAGE_POOL, .init = globalavgpool_init, .load = globalavgpool_load,
    .forward = globalavgpool_forward, .load2 = globalavgpool_load2, .reset = nullptr,
    .online_size = globalavgpool_online_size,
    .writes = oru_op_writes_none,
};
inline constexpr oru_op_row oru_op_row_maxout = {
    .type = ORU_LAYER_TYPE_MAX_OUT, .init = maxout_init, .load = maxout_load, .forward = maxout_forward,
    .load2 = nullptr, .reset = nullptr, .online_size = maxout_online_size, .writes = oru_op_writes_none,
};
inline constexpr oru_op_row oru_op_row_max = {
    .type = ORU_LAYER_TYPE_MAX, .init = min_max_init, .load = min_max_load, .forward = max_forward,
    .load2 = nullptr, .reset = nullptr, .online_size = min_max_online_size, .writes = oru_op_writes_none,
};
inline constexpr oru_op_row oru_op_row_min = {
    .type = ORU_LAYER_TYPE_MIN, .init = min_max_init, .load = min_max_load, .forward = min_forward,
    .load2 = nullptr, .reset = nullptr, .online_size = min_max_online_size, .writes = oru_op_writes_none,
};

// Fused pooling layers: SUPERMAXPOOL (type 82; optional padding by a fixed
// value, and an incremental form that produces one output column per
// execution from a circular input buffer) and SUPERAVGPOOL (type 81; padded
// positions counted or not, and a global form for windows covering the whole
// input). Both pool into a 32-bit accumulator and finish through the
// post-processing chain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_op_pooling_param.h"
#include "oru_op_poollike.h"
#include "oru_op_registry.h"
#include "oru_op_superlayer.h"
#include "oru_result.h"
#include "oru_tensor.h"

typedef enum superpool_tensor_order {
    SUPERPOOL_TENSOR_IN = 0,
    SUPERPOOL_TENSOR_BIAS = 1,
    SUPERPOOL_TENSOR_PP = 2,
    SUPERPOOL_TENSOR_SCALE_0 = 3,
    SUPERPOOL_TENSOR_SCALE_1 = 4,
    SUPERPOOL_TENSOR_OUTPUT32 = 5,
    SUPERPOOL_TENSOR_MAX = 6,
} superpool_tensor_order;

// GRAPH record of types 81 and 82 (80 bytes).
typedef struct SuperPool_Offline {
    oru_op_layer_offline layer;
    SuperLayerProps props;
    uint8_t ndim;
    uint8_t count_include_pad;
    int16_t padded_value;
    uint8_t kernel[3];
    uint8_t stride[3];
    uint8_t dilation[3];
    uint8_t padding_start[3];
    uint8_t padding_end[3];
    uint8_t mem_pad[5];
} SuperPool_Offline;

static_assert(sizeof(SuperPool_Offline) == 80, "SuperPool_Offline is 80 bytes");
static_assert(offsetof(SuperPool_Offline, props) == 16);
static_assert(offsetof(SuperPool_Offline, ndim) == 56);
static_assert(offsetof(SuperPool_Offline, padded_value) == 58);
static_assert(offsetof(SuperPool_Offline, kernel) == 60);
static_assert(offsetof(SuperPool_Offline, stride) == 63);
static_assert(offsetof(SuperPool_Offline, dilation) == 66);
static_assert(offsetof(SuperPool_Offline, padding_start) == 69);
static_assert(offsetof(SuperPool_Offline, padding_end) == 72);
static_assert(offsetof(SuperPool_Offline, mem_pad) == 75);

// One pass of a max-pool kernel: n images of c channels; output rows
// [0, out_h) and columns [out_w0, out_w1); window taps kh x kw with their
// steps; byte strides of N, C, H, W of the input and the accumulator. With
// `padded`, taps outside the input read `pad_value`; with `circular_w`, the
// taps of output column out_w0 start at input column `w_start` and wrap
// around the in_w columns.
typedef struct maxpool_pass {
    int32_t n, c, out_h, out_w0, out_w1;
    int32_t in_h, in_w;
    int32_t kh, kw, sh, sw, dh, dw, ph, pw;
    int64_t in_stride[4];
    int64_t out_stride[4];
    int32_t padded;
    int32_t pad_value;
    int32_t circular_w;
    int32_t w_start;
} maxpool_pass;

typedef void (*maxpool_init_fn)(int64_t count, void *data);
typedef void (*maxpool_impl_fn)(const maxpool_pass *pass, const uint8_t *input, uint8_t *output);
typedef struct Maxpool_Helpers {
    maxpool_impl_fn _maxpool_impl;
    maxpool_init_fn _maxpool_init_tensor;
    maxpool_impl_fn _maxpool_padding_impl;
} Maxpool_Helpers;

// The members for (input, output) type; 1 (helpers unset) for other pairs.
ORU_RESULT assign_maxpool_fptrs(uint32_t input_type, uint32_t output_type, Maxpool_Helpers *helpers);

typedef struct SuperMaxPool {
    oru_op_layer layer;
    int32_t frame_index;
    PoolingParam param;
    uint8_t need_padding;
    int16_t pool_pad_value;
    Maxpool_Helpers fptr;
    SuperLayerProps props;
} SuperMaxPool;

// Average pooling of one element type into an s32 accumulator.
typedef void (*averagepool_sum_fn)(int32_t *sum, const uint8_t *element);
typedef void (*averagepool_div_fn)(uint8_t *output, int32_t sum, uint16_t count);
typedef void (*averagepool_inv_fn)(uint8_t *output, int32_t sum, int32_t inverse_norm);
typedef struct Averagepool_Helpers {
    averagepool_sum_fn _calc_sum_averagepool;
    averagepool_div_fn _calc_output_averagepool_div;
    averagepool_inv_fn _calc_output_averagepool_div_inv_norm;
} Averagepool_Helpers;

ORU_RESULT assign_averagepool_fptrs(uint32_t input_type, uint32_t output_type, Averagepool_Helpers *helpers);

typedef struct SuperAvgPool {
    oru_op_layer layer;
    PoolingParam param;
    bool count_include_pad;
    int32_t inverse_norm;
    bool is_global_avgpool;
    union {
        Globalavgpool_Helpers global_avgpool_fptr;
        Averagepool_Helpers avgpool_fptr;
    };
    SuperLayerProps props;
} SuperAvgPool;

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

inline constexpr oru_op_row oru_op_row_supermaxpool = {
    .type = ORU_LAYER_TYPE_SUPERMAXPOOL_v5, .init = supermaxpool_init, .load = supermaxpool_load,
    .forward = supermaxpool_forward, .load2 = supermaxpool_load2, .reset = supermaxpool_reset,
    .online_size = supermaxpool_online_size,
};
inline constexpr oru_op_row oru_op_row_superavgpool = {
    .type = ORU_LAYER_TYPE_SUPERAVGPOOL_v5, .init = superavgpool_init, .load = superavgpool_load,
    .forward = superavgpool_forward, .load2 = superavgpool_load2, .reset = nullptr,
    .online_size = superavgpool_online_size,
};

// Layer records of the fused pooling layers SUPERMAXPOOL (type 82) and
// SUPERAVGPOOL (type 81): tensor order, the model file record, the online
// objects and the kernel slots they hold (the global average pool's with them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_records_superlayer.h"
#include "oru_tensor.h"

// Geometry of a global average pool: n images of ch channels of h x w
// positions; strides in elements of each tensor, taken from its layout.
typedef struct globalavgpool_geometry {
    int32_t n, ch, h, w;
    int64_t in_n, in_c, in_h, in_w;
    int64_t out_n, out_c;
} globalavgpool_geometry;

// Sums each channel's h x w values in 64 bits; the output is the sum when
// skip_div is set, else (sum x inverse_norm) >> 16, or sum / (h x w) floored
// when the plane is too large for a 16-bit inverse norm (inverse_norm 0);
// saturated to the output type.
typedef void (*globalavgpool_fn)(void *output, const void *input, const globalavgpool_geometry *g,
                                 int32_t inverse_norm, int32_t skip_div);
typedef struct Globalavgpool_Helpers {
    globalavgpool_fn _calc_globalavgpool;
} Globalavgpool_Helpers;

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

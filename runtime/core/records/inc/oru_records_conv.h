// Layer records of SUPERCONV (type 75) and SUPERDECONV (type 80): tensor
// order, the model file record and the online object the load builds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_records_gemm.h"
#include "oru_records_superlayer.h"
#include "oru_result.h"
#include "oru_tensor.h"

// ---- SUPERCONV ------------------------------------------------------------------

typedef enum superconv_tensor_order {
    SUPERCONV_TENSOR_IN = 0,
    SUPERCONV_TENSOR_WGT = 1,
    SUPERCONV_TENSOR_BIAS = 2,
    SUPERCONV_TENSOR_PP = 3,
    SUPERCONV_TENSOR_SCALE_0 = 4,
    SUPERCONV_TENSOR_SCALE_1 = 5,
    SUPERCONV_TENSOR_OUTPUT32 = 6,
    SUPERCONV_TENSOR_COL = 7,     // patch matrix (optional)
    SUPERCONV_TENSOR_UPDATE = 8,  // one output column (incremental layers)
    SUPERCONV_TENSOR_MAX = 9,
} superconv_tensor_order;

// GRAPH record of type 75 (120 bytes).
typedef struct SuperConv_Offline {
    oru_op_layer_offline layer;
    PoolingParam param;
    SuperLayerProps props;
} SuperConv_Offline;

static_assert(sizeof(SuperConv_Offline) == 120, "SuperConv_Offline is 120 bytes");
static_assert(offsetof(SuperConv_Offline, param) == 16);
static_assert(offsetof(SuperConv_Offline, props) == 80);

// Direct grouped kernel: (input, accumulator, weight, neg_wgt_zero, conv,
// cin_per_group, cout_per_group); 0 or 1.
typedef ORU_RESULT (*conv2d_intf)(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                  const int16_t *neg_wgt_zero, const PoolingParam *conv, uint32_t cin_per_group,
                                  uint32_t cout_per_group);
// Depth-wise kernel: (input, accumulator, weight, neg_wgt_zero, conv); 0 or 1.
typedef ORU_RESULT (*conv_depthwise_helper_intf)(const oru_tensor *input, oru_tensor *output,
                                                 const oru_tensor *kernel, const int16_t *neg_wgt_zero,
                                                 const PoolingParam *conv);

typedef struct Conv_Helpers {
    conv2d_intf _conv2d;
    conv_depthwise_helper_intf _conv_depthwise_helper_intf;
} Conv_Helpers;

typedef struct SuperConv {
    oru_op_layer layer;
    PoolingParam param;
    int32_t frame_index;  // incremental executions since init or reset (kept within one period)
    uint32_t cin_per_group;
    uint32_t cout_per_group;
    SuperLayerProps props;
    Conv_Helpers fptr;
} SuperConv;

// ---- SUPERDECONV ----------------------------------------------------------------

typedef enum superdeconv_tensor_order {
    SUPERDECONV_TENSOR_IN = 0,
    SUPERDECONV_TENSOR_WGT = 1,
    SUPERDECONV_TENSOR_BIAS = 2,
    SUPERDECONV_TENSOR_PP = 3,
    SUPERDECONV_TENSOR_SCALE_0 = 4,
    SUPERDECONV_TENSOR_SCALE_1 = 5,
    SUPERDECONV_TENSOR_OUTPUT32 = 6,
    SUPERDECONV_TENSOR_UPDATE = 7,                 // scratch for one scattered product
    SUPERDECONV_TENSOR_INPUT_EXT_INDICES_W = 8,    // s32 input column per extended output column
    SUPERDECONV_TENSOR_INPUT_EXT_INDICES_H = 9,    // s32 input row per extended output row
    SUPERDECONV_TENSOR_WEIGHT_SUM = 10,            // s32 weight sums over input channels
    SUPERDECONV_TENSOR_MAX = 11,
} superdeconv_tensor_order;

// Window geometry of a transposed convolution (80 bytes, model file). Axis 1
// runs along H (dims[2]) and axis 2 along W (dims[3]) of an [N, C, H, W]
// tensor. The host kernels read kernel, stride, dilation and padding_start of
// axes 1 and 2; the other fields are carried for the accelerator.
typedef struct PoolingParamConvT {
    int16_t ndim;
    int16_t group;
    int32_t kernel[3];
    int32_t stride[3];
    int32_t dilation[3];
    int32_t padding_start[3];
    int32_t padding_end[3];
    int32_t output_padding[3];
    int32_t padding;
} PoolingParamConvT;

static_assert(sizeof(PoolingParamConvT) == 80, "PoolingParamConvT is 80 bytes");
static_assert(offsetof(PoolingParamConvT, group) == 2);
static_assert(offsetof(PoolingParamConvT, kernel) == 4);
static_assert(offsetof(PoolingParamConvT, stride) == 16);
static_assert(offsetof(PoolingParamConvT, dilation) == 28);
static_assert(offsetof(PoolingParamConvT, padding_start) == 40);
static_assert(offsetof(PoolingParamConvT, padding_end) == 52);
static_assert(offsetof(PoolingParamConvT, output_padding) == 64);
static_assert(offsetof(PoolingParamConvT, padding) == 76);

// GRAPH record of type 80 (136 bytes).
typedef struct SuperDeConv_Offline {
    oru_op_layer_offline layer;
    PoolingParamConvT param;
    SuperLayerProps props;
} SuperDeConv_Offline;

static_assert(sizeof(SuperDeConv_Offline) == 136, "SuperDeConv_Offline is 136 bytes");
static_assert(offsetof(SuperDeConv_Offline, param) == 16);
static_assert(offsetof(SuperDeConv_Offline, props) == 96);

// update_output: out[t * step] += update[t] for t < M * N.
typedef void (*update_output_intf)(int32_t *out, const int32_t *update, int32_t M, int32_t N, int32_t step);
// The input zero-point correction of one scattered product.
typedef void (*sum_col_a_convt_intf)(const gemm_info_t *g, const Gemm_Helpers *helpers);
// 64-bit dot product of an input pixel's channels with one tap's weights.
typedef int64_t (*convt_dot_intf)(const void *pixel, const void *weights, int32_t len);
// Adds len pixel values to *acc with saturation.
typedef void (*convt_row_sum_intf)(int32_t *acc, const void *pixel, int32_t len);

typedef struct ConvTranspose_Helpers {
    update_output_intf _update_output;
    sum_col_a_convt_intf _sum_col_a_convt;
    convt_dot_intf _dot;
    convt_row_sum_intf _row_sum_inplace;
} ConvTranspose_Helpers;

typedef struct SuperDeConv {
    oru_op_layer layer;
    SuperLayerProps props;
    PoolingParamConvT param;
    ConvTranspose_Helpers convtrans_helpers;
    Gemm_Helpers gemm_helpers;
} SuperDeConv;

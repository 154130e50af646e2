// SUPERDECONV (layer type 80): a transposed convolution into a 32-bit
// accumulator, computed either as scattered matrix products (one per input
// pixel and kernel tap) or as a direct convolution over index maps, finished
// by the fused-layer post-processing chain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_op_gemm.h"
#include "oru_op_registry.h"
#include "oru_op_superlayer.h"
#include "oru_result.h"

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

ORU_RESULT superdeconv_load(oru_op_layer *layer);
ORU_RESULT superdeconv_init(oru_op_layer *layer);
ORU_RESULT superdeconv_load2(oru_op_layer *layer);
ORU_RESULT superdeconv_forward(oru_op_layer *layer);
uint32_t superdeconv_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- registration row (placed by type in oru_op_tables.cpp) ----------------

inline constexpr oru_op_row oru_op_row_superdeconv = {
    .type = ORU_LAYER_TYPE_SUPERDECONV_v5,
    .init = superdeconv_init,
    .load = superdeconv_load,
    .forward = superdeconv_forward,
    .load2 = superdeconv_load2,
    .reset = nullptr,
    .online_size = superdeconv_online_size,
};

// Scatter form: every input pixel times every tap's weights, added into the
// accumulator at the output pixel it lands on. 0 or the failing product's code.
ORU_RESULT convtranspose_gemm(const oru_tensor *input, const oru_tensor *weight, oru_tensor *update, oru_tensor *acc,
                              const int16_t *neg_wgt_zero, const PoolingParamConvT *param,
                              const ConvTranspose_Helpers *convtrans_helpers, const Gemm_Helpers *gemm_helpers);
// Gather form over the index maps (negative entries: inserted or padded).
ORU_RESULT convtranspose_conv(const oru_tensor *input, const oru_tensor *weight, oru_tensor *acc,
                              const oru_tensor *weight_sum, const int16_t *neg_wgt_zero, const oru_tensor *map_w,
                              const oru_tensor *map_h, const PoolingParamConvT *param,
                              const ConvTranspose_Helpers *convtrans_helpers);

void update_output_s32(int32_t *out, const int32_t *update, int32_t M, int32_t N, int32_t step);
void sum_col_A_s32_s8(const gemm_info_t *g, const Gemm_Helpers *helpers);
void sum_interleave_weight_s32_s8(int32_t *dst, const void *src, int32_t N, int32_t M, int32_t K,
                                  int32_t dst_stride_1, int32_t dst_stride_2, int32_t src_stride_1,
                                  int32_t src_stride_2, int32_t zero);
// Layout check of the host kernels; 0 when offloaded or when the layouts fit.
ORU_RESULT check_superdeconv_layout(const oru_tensor *x, const oru_tensor *w, const oru_tensor *output,
                                    const oru_tensor *weight_sum, bool offloaded);

// Weight-tensor flag: s8 weights stored in interleaved row pairs.
#define ORU_TENSOR_FLAG_INTERLEAVED_WEIGHT 0x1000000u

// SUPERDECONV (layer type 80): a transposed convolution into a 32-bit
// accumulator, computed either as scattered matrix products (one per input
// pixel and kernel tap) or as a direct convolution over index maps, finished
// by the fused-layer post-processing chain.
//
// The layer records (tensor order, model file record, online object) are in
// oru_records_conv.h, which the adaptor's legacy translation reads too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_op_gemm.h"
#include "oru_op_registry.h"
#include "oru_op_superlayer.h"
#include "oru_records_conv.h"
#include "oru_result.h"

ORU_RESULT superdeconv_load(oru_op_layer *layer);
ORU_RESULT superdeconv_init(oru_op_layer *layer);
ORU_RESULT superdeconv_load2(oru_op_layer *layer);
ORU_RESULT superdeconv_forward(oru_op_layer *layer);
uint32_t superdeconv_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- registration row (placed by type in oru_op_tables.cpp) ----------------

// SUPERDECONV: its 32-bit accumulator and the scratch of one scattered product.
ORU_OP_WRITTEN_INPUTS(oru_op_writes_superdeconv, SUPERDECONV_TENSOR_OUTPUT32, SUPERDECONV_TENSOR_UPDATE)

inline constexpr oru_op_row oru_op_row_superdeconv = {
    .type = ORU_LAYER_TYPE_SUPERDECONV_v5,
    .init = superdeconv_init,
    .load = superdeconv_load,
    .forward = superdeconv_forward,
    .load2 = superdeconv_load2,
    .reset = nullptr,
    .online_size = superdeconv_online_size,
    .writes = oru_op_writes_superdeconv,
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

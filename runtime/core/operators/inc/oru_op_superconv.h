// SUPERCONV (layer type 75): grouped, depth-wise or point-wise 2-D
// convolution of an activation into a 32-bit accumulator, finished by the
// fused-layer post-processing chain. The host picks one of five kernels: a
// direct grouped kernel, a depth-wise kernel, a point-wise kernel on the
// matrix-product front end, an im2col kernel (patch matrix plus product) and
// an incremental im2col kernel for streaming layers that receive one new
// input column per execution.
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

ORU_RESULT superconv_load(oru_op_layer *layer);
ORU_RESULT superconv_init(oru_op_layer *layer);
ORU_RESULT superconv_load2(oru_op_layer *layer);
ORU_RESULT superconv_forward(oru_op_layer *layer);
ORU_RESULT superconv_reset(oru_op_layer *layer);
uint32_t superconv_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- registration row (placed by type in oru_op_tables.cpp) ----------------

// SUPERCONV: its 32-bit accumulator, its patch matrix and the update column.
ORU_OP_WRITTEN_INPUTS(oru_op_writes_superconv, SUPERCONV_TENSOR_OUTPUT32, SUPERCONV_TENSOR_COL,
                      SUPERCONV_TENSOR_UPDATE)

inline constexpr oru_op_row oru_op_row_superconv = {
    .type = ORU_LAYER_TYPE_SUPERCONV_v5,
    .init = superconv_init,
    .load = superconv_load,
    .forward = superconv_forward,
    .load2 = superconv_load2,
    .reset = superconv_reset,
    .online_size = superconv_online_size,
    .writes = oru_op_writes_superconv,
};

// ---- geometry predicates and checks ----------------------------------------

// Window 1x1, stride 1, dilation 1 and no padding on axes 1 and 2.
bool is_1x1_conv(const PoolingParam *conv);
// group > 1 and group = x dims[1] = w dims[0] = output dims[1], w dims[1] = 1.
bool is_depthwise_conv(int32_t group, const oru_op_layer *layer);
// 0 when the layouts suit the host kernels (always for offloaded layers).
ORU_RESULT check_superconv_layout(const oru_tensor *x, const oru_tensor *w, const oru_tensor *output,
                                  bool depthwise, bool offloaded);
// 0 when a kernel exists for the (input, weight) element types.
ORU_RESULT check_superconv_datatype(uint32_t input_type, uint32_t weight_type, bool depthwise, bool incremental,
                                    bool offloaded);

// The window of a convolution-family layer along its two spatial axes
// (H then W): kernel, stride, dilation, padding before and after.
struct conv_window_t {
    int64_t k[2], s[2], d[2], ps[2], pe[2];
    bool transposed;
};
// Output extent a window makes over `in` positions along axis `a`:
// (in + ps + pe - d(k - 1) - 1) / s + 1, or for a transposed window
// (in - 1)s + d(k - 1) + 1 - ps - pe; 0 when the record makes none (a step,
// dilation or window below 1, a window longer than the padded input).
int64_t conv_window_extent(const conv_window_t *w, int a, int64_t in);
// The extents a window makes over the input x are the accumulator's rows and
// columns, and the output's after inline pooling `pool_mode` (a pooled axis
// keeps the whole windows of two). `check_w` false leaves the columns, which
// an incremental layer streams, unchecked. Otherwise one line naming the
// layer and the two shapes, and 1.
ORU_RESULT check_window_extents(const char *type, const oru_op_layer *layer, const oru_tensor *x,
                                const oru_tensor *acc, const oru_tensor *out, const conv_window_t *w,
                                uint32_t pool_mode, bool check_w);

// ---- kernels ---------------------------------------------------------------

ORU_RESULT conv2d_chan_first_s8_s8_default(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                           const int16_t *neg_wgt_zero, const PoolingParam *conv,
                                           uint32_t cin_per_group, uint32_t cout_per_group);
ORU_RESULT conv2d_chan_first_s16_s8_default(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                            const int16_t *neg_wgt_zero, const PoolingParam *conv,
                                            uint32_t cin_per_group, uint32_t cout_per_group);
ORU_RESULT conv2d_chan_first_s16_s16_default(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                             const int16_t *neg_wgt_zero, const PoolingParam *conv,
                                             uint32_t cin_per_group, uint32_t cout_per_group);
ORU_RESULT conv2d_chan_first_s32_s8_default(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                            const int16_t *neg_wgt_zero, const PoolingParam *conv,
                                            uint32_t cin_per_group, uint32_t cout_per_group);

ORU_RESULT conv_depthwise_s8_s8_default(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                        const int16_t *neg_wgt_zero, const PoolingParam *conv);
ORU_RESULT conv_depthwise_s16_s8_default(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                         const int16_t *neg_wgt_zero, const PoolingParam *conv);
ORU_RESULT conv_depthwise_s16_s16_default(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                          const int16_t *neg_wgt_zero, const PoolingParam *conv);
ORU_RESULT conv_depthwise_s32_s8_default(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                         const int16_t *neg_wgt_zero, const PoolingParam *conv);

// Point-wise convolution as one product per batch and group; 0, or the first
// failing product's code (1 for fewer than 4 output dims, more than 8 input
// dims or no batch).
ORU_RESULT conv_1x1_default(const oru_op_layer *layer, const oru_tensor *input, oru_tensor *output,
                            const oru_tensor *kernel, const int16_t *neg_wgt_zero, const PoolingParam *conv);
// Patch matrix per batch and group, then one product; 0 or the first failure.
ORU_RESULT conv2d_with_im2col_default(const oru_tensor *input, oru_tensor *col, oru_tensor *output,
                                      const oru_tensor *kernel, const int16_t *neg_wgt_zero, const PoolingParam *conv);
// One output column (out_h positions x all output channels) into `update`
// from the circular input window starting at column frame_base.
ORU_RESULT conv2d_with_im2col_incremental_default(const oru_op_layer *layer, const oru_tensor *input, oru_tensor *col,
                                                  oru_tensor *update, const oru_tensor *kernel,
                                                  const int16_t *neg_wgt_zero, const PoolingParam *conv,
                                                  int32_t output_h, int32_t output_w, int32_t frame_base);

ORU_RESULT im2col(const oru_tensor *input, oru_tensor *col, int32_t output_w, int32_t output_h,
                  const PoolingParam *conv, int32_t group, int64_t batch_offset);
ORU_RESULT im2col_incremental(const oru_tensor *input, oru_tensor *col, const PoolingParam *conv,
                              int32_t start_frame, int32_t output_h, int32_t group);
void set_gemm_info_conv_im2col(gemm_info_t *gemm_info, const PoolingParam *conv, oru_tensor *col,
                               const oru_tensor *kernel, int32_t output_h, bool is_incremental);
// Copies M x N elements of the output's element size from data to output
// element M x N x last_frame; 1 when that range lies outside the output.
ORU_RESULT conv_im2col_update_output(int32_t M, int32_t N, int32_t last_frame, const void *data, oru_tensor *output);

// The post-processing chain that turns a fused layer's 32-bit accumulator
// into its output: batch normalisation, dequantisation or bias; an
// activation; quantisation, piecewise-linear activation or per-channel PReLU;
// optional inline 2x1, 1x2 or 2x2 pooling.
//
// Tensors are online tensors, any of which may be NULL. Channel vectors
// (bias, scale_0, scale_1) of C elements are applied cyclically to runs of C
// accumulator values, so the channels must be the innermost dimension; a
// one-element vector applies to every value.
#pragma once

#include <cstdint>

#include "oru_op_superlayer_props.h"
#include "oru_result.h"
#include "oru_tensor.h"

// ---- the chain -----------------------------------------------------------------

// The whole chain over num_elems accumulator values from element `offset` of
// output32; the results go to the same element offset of the output (or, with
// inline pooling, pooled into the output). is_incremental non-zero suppresses
// inline pooling. 0 or the first failing stage's code.
ORU_RESULT apply_pp(oru_tensor *output, oru_tensor *output32, const oru_tensor *scale_0, const oru_tensor *scale_1,
                    const oru_tensor *bias, const SuperLayerProps *props, int32_t is_incremental, uint32_t offset,
                    uint32_t num_elems);

// Stage 1 by dequant_mode: batch normalisation (modes 1, 3), dequantisation
// (mode 2) or bias compensation (mode 0).
ORU_RESULT apply_bn_block(oru_tensor *output32, const oru_tensor *scale, const oru_tensor *bias,
                          const SuperLayerProps *props, uint32_t offset, uint32_t num_elems);
ORU_RESULT apply_bn(oru_tensor *output32, const oru_tensor *scale, const oru_tensor *bias,
                    const SuperLayerProps *props, uint32_t offset, uint32_t num_elems);
ORU_RESULT apply_dequant(oru_tensor *output32, const oru_tensor *bias, const SuperLayerProps *props, uint32_t offset,
                         uint32_t num_elems);
ORU_RESULT apply_bias_compensation(oru_tensor *output32, const oru_tensor *bias, uint32_t offset,
                                   uint32_t num_elems);

// groups runs of `channels` values: x = sat32(round_shift(x * scale[k], shift))
// then, with a bias, the saturating sum with bias[k].
void batchnormalize(int32_t *data, const int16_t *scale, const int32_t *bias, int32_t shift, int32_t groups,
                    int32_t channels);
// groups runs of `channels` values: the saturating sum with bias[k].
void bias_compensation(int32_t *data, const int32_t *bias, int32_t groups, int32_t channels);

// Stage 2: the nonlinear activation in place on the accumulator range.
ORU_RESULT apply_nonlinear_block(oru_tensor *output32, const SuperLayerProps *props, uint32_t offset,
                                 uint32_t num_elems);

// Stage 3: quantisation, piecewise-linear activation or PReLU of n values of
// `input` (s32) from element `offset` into `destination` at the same element
// offset, in the element type of `final_output` (which sets the clip range).
ORU_RESULT apply_quant_block(const oru_tensor *input, oru_tensor *destination, const oru_tensor *final_output,
                             const oru_tensor *scale_0, const oru_tensor *scale_1, const SuperLayerProps *props,
                             uint32_t offset, uint32_t num_elems);

// Pools the values that lie densely packed, in the output's element type, at
// the start of `input` (laid out as input's dims) into `output`.
ORU_RESULT apply_inline_pooling(const oru_tensor *input, oru_tensor *output, uint32_t mode);

// ---- quantisation entry points and pooling kernels ---------------------------

ORU_RESULT q_vector_quantize_common_s32_s8(int8_t *out, const int32_t *in, int32_t offset_out, int32_t scale,
                                           int32_t shift, int32_t clip_min, int32_t clip_max, int32_t len);
ORU_RESULT q_vector_quantize_common_s32_s16(int16_t *out, const int32_t *in, int32_t offset_out, int32_t scale,
                                            int32_t shift, int32_t clip_min, int32_t clip_max, int32_t len);
ORU_RESULT q_vector_quantize_common_s32_s32(int32_t *out, const int32_t *in, int32_t offset_out, int32_t scale,
                                            int32_t shift, int32_t clip_min, int32_t clip_max, int32_t len);
ORU_RESULT q_vector_quantize_common_s32_u8(uint8_t *out, const int32_t *in, int32_t offset_out, int32_t scale,
                                           int32_t shift, int32_t clip_min, int32_t clip_max, int32_t len);
ORU_RESULT q_vector_quantize_common_s32_u16(uint16_t *out, const int32_t *in, int32_t offset_out, int32_t scale,
                                            int32_t shift, int32_t clip_min, int32_t clip_max, int32_t len);

// out[c] = max (or rounded mean) over the kernel_size windows in[0..k-1][c].
void inline_maxpool_s8(int8_t *out, const int8_t *const *in, int32_t len, int32_t kernel_size);
void inline_avgpool_s8(int8_t *out, const int8_t *const *in, int32_t len, int32_t kernel_size);
void inline_maxpool_s16(int16_t *out, const int16_t *const *in, int32_t len, int32_t kernel_size);
void inline_avgpool_s16(int16_t *out, const int16_t *const *in, int32_t len, int32_t kernel_size);
void inline_maxpool_s32(int32_t *out, const int32_t *const *in, int32_t len, int32_t kernel_size);
void inline_avgpool_s32(int32_t *out, const int32_t *const *in, int32_t len, int32_t kernel_size);

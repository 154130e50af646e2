// The integer matrix-product front end shared by every host operator with a
// matrix product: the typed product kernels and row-sum corrections, the
// helper selection and the bias addition offered beside it. The description
// of one product C = A x B-transposed (gemm_info_t) and the helper slots are
// in oru_records_gemm.h.
#pragma once

#include <cstdint>

#include "oru_records_gemm.h"
#include "oru_result.h"
#include "oru_tensor.h"

// Picks the helpers for the element types of A and B as they stand in the
// product (each operand is read with its own type); 1 when no helpers fit.
ORU_RESULT get_gemm_helpers(const oru_tensor *A, const oru_tensor *B, Gemm_Helpers *helpers);
// The product and its zero-point corrections; 0 or 1.
ORU_RESULT do_gemm_with_helpers(const gemm_info_t *gemm_info, const Gemm_Helpers *helpers);
// get_gemm_helpers then do_gemm_with_helpers; 1 when no helpers fit.
ORU_RESULT do_gemm(const gemm_info_t *gemm_info);
// Hook for an optimised product kernel: none in this system (always 1).
ORU_RESULT do_gemm_asm(void);
// Adds a 32-bit bias to a 32-bit output in place with saturation.
ORU_RESULT gemm_add_bias(oru_tensor *output, const oru_tensor *bias);

// Product kernels, named by accumulator, A and B element types.
void dw_igemm_s32_s8_s8_default(int32_t N, int32_t M, int32_t K, const void *A, int32_t a_stride_h, const void *B,
                                int32_t b_stride_w, int32_t *C, int32_t c_stride_h, int32_t c_stride_w,
                                int8_t accum_r_shift);
void dw_igemm_s32_s8_s16_default(int32_t N, int32_t M, int32_t K, const void *A, int32_t a_stride_h, const void *B,
                                 int32_t b_stride_w, int32_t *C, int32_t c_stride_h, int32_t c_stride_w,
                                 int8_t accum_r_shift);
void dw_igemm_s32_s16_s8_default(int32_t N, int32_t M, int32_t K, const void *A, int32_t a_stride_h, const void *B,
                                 int32_t b_stride_w, int32_t *C, int32_t c_stride_h, int32_t c_stride_w,
                                 int8_t accum_r_shift);
void dw_igemm_s32_s16_s16_default(int32_t N, int32_t M, int32_t K, const void *A, int32_t a_stride_h,
                                  const void *B, int32_t b_stride_w, int32_t *C, int32_t c_stride_h,
                                  int32_t c_stride_w, int8_t accum_r_shift);
void dw_igemm_s32_s32_s8_default(int32_t N, int32_t M, int32_t K, const void *A, int32_t a_stride_h, const void *B,
                                 int32_t b_stride_w, int32_t *C, int32_t c_stride_h, int32_t c_stride_w,
                                 int8_t accum_r_shift);
// s8 weights as the first operand of an s32 activation (operands exchanged).
void dw_igemm_s32_s8_s32_default(int32_t N, int32_t M, int32_t K, const void *A, int32_t a_stride_h, const void *B,
                                 int32_t b_stride_w, int32_t *C, int32_t c_stride_h, int32_t c_stride_w,
                                 int8_t accum_r_shift);

// Row-sum corrections by source element type.
void sum_row_col_s8_default(int32_t *C, const void *src, int32_t loop_1, int32_t loop_2, int32_t K,
                            int32_t dst_stride_1, int32_t dst_stride_2, int32_t src_stride_1, int32_t src_stride_2,
                            int32_t zero, const int16_t *neg_wgt_zero);
void sum_row_col_s16_default(int32_t *C, const void *src, int32_t loop_1, int32_t loop_2, int32_t K,
                             int32_t dst_stride_1, int32_t dst_stride_2, int32_t src_stride_1, int32_t src_stride_2,
                             int32_t zero, const int16_t *neg_wgt_zero);
void sum_row_col_s32_default(int32_t *C, const void *src, int32_t loop_1, int32_t loop_2, int32_t K,
                             int32_t dst_stride_1, int32_t dst_stride_2, int32_t src_stride_1, int32_t src_stride_2,
                             int32_t zero, const int16_t *neg_wgt_zero);

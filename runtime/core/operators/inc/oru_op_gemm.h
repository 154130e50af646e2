// The integer matrix-product front end shared by every host operator with a
// matrix product: the description of one product C = A x B-transposed, the
// typed product kernels and row-sum corrections, the helper selection and the
// bias addition offered beside it.
//
// Element k of row i of A lies at A + offset_a + i * a_stride_h + k * (element
// size), element k of row j of B at B + offset_b + j * b_stride_w + k *
// (element size); C(i, j) is element i * c_stride_h + j * c_stride_w after
// C + offset_c. C always holds 4-byte elements.
#pragma once

#include <cstdint>

#include "oru_result.h"
#include "oru_tensor.h"

typedef struct gemm_info_t {
    bool transa;  // carried; the kernels read none of the three
    bool transb;
    bool transc;
    int32_t M;  // rows of B (columns of C)
    int32_t N;  // rows of A (rows of C)
    int32_t K;  // length of each row of A and of B (at least 1)
    oru_tensor *A;
    oru_tensor *B;
    oru_tensor *C;
    int64_t offset_a;  // byte offsets added to the three data addresses
    int64_t offset_b;
    int64_t offset_c;
    int32_t a_stride_h;  // bytes between rows of A
    int32_t a_stride_w;  // bytes between elements of a row of A (row sums)
    int32_t b_stride_h;  // bytes between elements of a row of B (row sums)
    int32_t b_stride_w;  // bytes between rows of B
    int32_t c_stride_h;  // elements of C between rows
    int32_t c_stride_w;  // elements of C between columns
    const int16_t *neg_wgt_zero;  // optional negated weight zero point per weight channel
    int8_t accum_r_shift;  // rounding right shift of every sum before saturation
} gemm_info_t;

// Product kernel: C(i, j) = sat32(round_shift(sum_k A(i, k) * B(j, k))) for
// i < N, j < M, written (not added).
typedef void (*dw_igemm_intf)(int32_t N, int32_t M, int32_t K, const void *A, int32_t a_stride_h, const void *B,
                              int32_t b_stride_w, int32_t *C, int32_t c_stride_h, int32_t c_stride_w,
                              int8_t accum_r_shift);

// Row-sum correction: for each of loop_1 source rows, sum its K elements and
// correct loop_2 destinations: dst -= zero * sum, or with neg_wgt_zero
// dst += sum * neg_wgt_zero[l] (32-bit, wrapping).
typedef void (*sum_row_col_intf)(int32_t *C, const void *src, int32_t loop_1, int32_t loop_2, int32_t K,
                                 int32_t dst_stride_1, int32_t dst_stride_2, int32_t src_stride_1,
                                 int32_t src_stride_2, int32_t zero, const int16_t *neg_wgt_zero);

typedef struct Gemm_Helpers {
    sum_row_col_intf _sum_row_col_A;
    sum_row_col_intf _sum_row_col_B;
    dw_igemm_intf _dw_igemm;
} Gemm_Helpers;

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

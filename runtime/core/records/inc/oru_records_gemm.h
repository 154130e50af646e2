// The description of one integer matrix product C = A x B-transposed and
// the kernel slots picked for it, as the online objects of the layers with a
// matrix product hold them.
//
// Element k of row i of A lies at A + offset_a + i * a_stride_h + k * (element
// size), element k of row j of B at B + offset_b + j * b_stride_w + k *
// (element size); C(i, j) is element i * c_stride_h + j * c_stride_w after
// C + offset_c. C always holds 4-byte elements.
#pragma once

#include <cstdint>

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

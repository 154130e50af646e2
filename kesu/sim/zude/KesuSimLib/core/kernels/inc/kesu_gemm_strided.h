// Byte-strided matrix-multiply kernels of the simulator's kernel library and
// the zero-point row-sum correction.
//
// All operands of A, B and src are byte addresses read at the member's element
// types without alignment assumptions; strides of A, B and src count bytes,
// strides of C count elements of the result type and those of dst int32_t
// values. No kernel checks its buffers.
//
// dw_igemm_interleave_<C>_<A>_<B>: C = A × B (M × K by K × N) with the rows of
// A taken two at a time from a two-row interleaved layout (blocks of 4
// elements of row 2p, then 4 of row 2p+1; the K mod 4 remaining elements of
// row 2p, then those of row 2p+1; an odd last row is a plain row). s32
// members keep the low 32 bits of every product and sum; s64 members are exact.
//
// sum_row_col_<T>: for each of loop_1 lines, subtracts zero × (sum of K
// elements of src, 32-bit wrap) from loop_2 values of dst (32-bit wrap).
//
// dw_igemm_roi_<C>_<A>_<B>: M rows of A against rows of B in a circular walk
// (16-bit walk indices set once per call from in_row_start/out_row_start);
// 40-bit wrapping accumulator (32 bits for odd steps with is_4bit_wgt) that
// starts at the rounding constant, a rounding right shift by r_shift unless
// row_sum_en, s32 results saturated signed or unsigned as is_out_signed says,
// s64 results unchanged; messages for accumulators out of range (only for
// K <= 0) and "Overflow issue" for any result outside the signed 32-bit range.
//
// dw_igemm_roi_lsb_msb_<C>_<A>_<B>: the same with one 16-bit half of each B
// element (widened to 32 bits): the upper half with act_lsb_drop_en, else the
// lower half with act_msb_drop_en, else a message per step and nothing added.
#pragma once

#include <cstdint>

#include "kesu_kernel_types.h"
#include "kesu_sim_types.h"

// Type triples (result, A element, B element): results s32, s64; A u8, s8,
// u16, s16; B u8, s8, u16, s16, u32, s32.
#define KESU_STRIDED_B_(X, TC, TA) X(TC, TA, u8) X(TC, TA, s8) X(TC, TA, u16) X(TC, TA, s16) X(TC, TA, u32) X(TC, TA, s32)
#define KESU_STRIDED_A_(X, TC) \
    KESU_STRIDED_B_(X, TC, u8) KESU_STRIDED_B_(X, TC, s8) KESU_STRIDED_B_(X, TC, u16) KESU_STRIDED_B_(X, TC, s16)
#define KESU_STRIDED_GEMM_TYPE_TRIPLES(X) KESU_STRIDED_A_(X, s32) KESU_STRIDED_A_(X, s64)

// Element types of the row-sum correction.
#define KESU_SUM_ROW_COL_TYPES(X) X(u8) X(s8) X(u16) X(s16) X(s32)

#define KESU_DW_IGEMM_INTERLEAVE_DECLARE_(TC, TA, TB)                                                              \
    void dw_igemm_interleave_##TC##_##TA##_##TB(int M, int N, int K, const uint8_t *A, int a_stride_h,             \
                                                int a_stride_w, const uint8_t *B, int b_stride_h, int b_stride_w,  \
                                                TC *C, int c_stride_h, int c_stride_w);
#define KESU_DW_IGEMM_ROI_DECLARE_(TC, TA, TB)                                                                     \
    void dw_igemm_roi_##TC##_##TA##_##TB(int M, int N, int K, const uint8_t *A, int a_stride_h, int a_stride_w,    \
                                         const uint8_t *B, int b_stride_h, int b_stride_w, TC *C, int c_stride_h,  \
                                         int c_stride_w, uint8_t in_row_start, uint8_t out_row_start,              \
                                         uint8_t r_shift, bool is_out_signed, bool is_4bit_wgt, bool row_sum_en);
#define KESU_DW_IGEMM_ROI_LSB_MSB_DECLARE_(TC, TA, TB)                                                             \
    void dw_igemm_roi_lsb_msb_##TC##_##TA##_##TB(int M, int N, int K, const uint8_t *A, int a_stride_h,            \
                                                 int a_stride_w, const uint8_t *B, int b_stride_h, int b_stride_w, \
                                                 TC *C, int c_stride_h, int c_stride_w, uint8_t in_row_start,      \
                                                 uint8_t out_row_start, uint8_t r_shift, bool is_out_signed,       \
                                                 bool is_4bit_wgt, bool act_lsb_drop_en, bool act_msb_drop_en,     \
                                                 bool row_sum_en);
#define KESU_SUM_ROW_COL_DECLARE_(T)                                                                          \
    void sum_row_col_##T(int32_t *dst, const int8_t *src, int loop_1, int loop_2, int K, int dst_stride_1,    \
                         int dst_stride_2, int src_stride_1, int src_stride_2, int zero);

KESU_STRIDED_GEMM_TYPE_TRIPLES(KESU_DW_IGEMM_INTERLEAVE_DECLARE_)
KESU_STRIDED_GEMM_TYPE_TRIPLES(KESU_DW_IGEMM_ROI_DECLARE_)
KESU_STRIDED_GEMM_TYPE_TRIPLES(KESU_DW_IGEMM_ROI_LSB_MSB_DECLARE_)
KESU_SUM_ROW_COL_TYPES(KESU_SUM_ROW_COL_DECLARE_)

// Dispatch: the member for a (result, A, B) type triple or an element type,
// results passed untyped; a null pointer when the family has no such member.
typedef void (*dw_igemm_interleave_kernel_t)(int M, int N, int K, const uint8_t *A, int a_stride_h, int a_stride_w,
                                             const uint8_t *B, int b_stride_h, int b_stride_w, void *C,
                                             int c_stride_h, int c_stride_w);
typedef void (*dw_igemm_roi_kernel_t)(int M, int N, int K, const uint8_t *A, int a_stride_h, int a_stride_w,
                                      const uint8_t *B, int b_stride_h, int b_stride_w, void *C, int c_stride_h,
                                      int c_stride_w, uint8_t in_row_start, uint8_t out_row_start, uint8_t r_shift,
                                      bool is_out_signed, bool is_4bit_wgt, bool row_sum_en);
typedef void (*dw_igemm_roi_lsb_msb_kernel_t)(int M, int N, int K, const uint8_t *A, int a_stride_h, int a_stride_w,
                                              const uint8_t *B, int b_stride_h, int b_stride_w, void *C,
                                              int c_stride_h, int c_stride_w, uint8_t in_row_start,
                                              uint8_t out_row_start, uint8_t r_shift, bool is_out_signed,
                                              bool is_4bit_wgt, bool act_lsb_drop_en, bool act_msb_drop_en,
                                              bool row_sum_en);
typedef void (*sum_row_col_kernel_t)(int32_t *dst, const int8_t *src, int loop_1, int loop_2, int K,
                                     int dst_stride_1, int dst_stride_2, int src_stride_1, int src_stride_2,
                                     int zero);

dw_igemm_interleave_kernel_t dw_igemm_interleave_kernel_lookup(kesu_elem_type c, kesu_elem_type a, kesu_elem_type b);
dw_igemm_roi_kernel_t dw_igemm_roi_kernel_lookup(kesu_elem_type c, kesu_elem_type a, kesu_elem_type b);
dw_igemm_roi_lsb_msb_kernel_t dw_igemm_roi_lsb_msb_kernel_lookup(kesu_elem_type c, kesu_elem_type a,
                                                                 kesu_elem_type b);
sum_row_col_kernel_t sum_row_col_kernel_lookup(kesu_elem_type t);

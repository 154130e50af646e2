// Element-wise kernels of the simulated accelerator core: add and subtract,
// multiply (or pack, in interleave mode), minimum and maximum.
//
// Every kernel computes N rows of K results. Input rows are K consecutive
// elements, row r at r × in1_row_stride bytes from pIn; output rows are K
// consecutive int32_t, row r at r × K × 4 bytes from pOut. Input and output
// rows follow a circular walk from in_row_start / out_row_start (the first
// row at the start index as given, each later one the previous plus one
// modulo N). The second operand takes one of four forms:
//   const_val_enable              scalar: `wgt` for every element
//   broadcast_en && !rpt_row      per-row value: element r of pWgt for the
//                                 r-th processed row
//   broadcast_en && rpt_row       repeated row: element i of pWgt for element i
//                                 of every row
//   otherwise                     full rows: row r at r × in2_row_stride bytes
// The weight side is indexed by the processing count r and never wraps.
// With is_pp_enabled every result is saturated to s32, else to the output type
// (minimum and maximum: the low 32 bits); a narrower result is sign- or
// zero-extended to 32 bits, a u32 result stored as its bit pattern.
//
// audio_nn_add_sub_<I>_<W>_<O>: operand + input (is_op_add) or operand − input;
//   invert_const_sign negates the scalar, per-row value or repeated row.
// audio_nn_mpy_<I>_<W>_<O>: input × operand, then a rounding right shift by
//   `shift` (0: none); invert_const_sign negates the scalar within the weight
//   type and the broadcast operands exactly; is_gemm_diag_op makes one weight
//   row serve every row. interleave_en packs the operand above the input
//   element's bits instead (same-width input and weight only; the other
//   members print an error line and write nothing).
// audio_nn_min_max_<T>_<T>_<T>: the smaller (is_op_min) or larger of input and
//   operand as exact 64-bit values; invert_const_sign negates the scalar only.
//
// The kernels check no buffer; the caller provides input and output rows up to
// index max(start, N - 1) and the operand's N values, K values or N rows.
#pragma once

#include <cstdint>

#include "kesu_kernel_types.h"
#include "kesu_sim_types.h"

// The eight signedness combinations of (input, weight, output) for one set of
// widths, in the order s-s-s, s-s-u, s-u-s, s-u-u, u-s-s, u-s-u, u-u-s, u-u-u.
#define KESU_EW_SIGN_COMBOS_(X, SI, UI, SW, UW, SO, UO) \
    X(SI, SW, SO) X(SI, SW, UO) X(SI, UW, SO) X(SI, UW, UO) X(UI, SW, SO) X(UI, SW, UO) X(UI, UW, SO) X(UI, UW, UO)

// Add and subtract: input, weight and output of one width (8, 16, 32 bits).
#define KESU_ADD_SUB_TYPE_TRIPLES(X)                        \
    KESU_EW_SIGN_COMBOS_(X, s8, u8, s8, u8, s8, u8)         \
    KESU_EW_SIGN_COMBOS_(X, s16, u16, s16, u16, s16, u16)   \
    KESU_EW_SIGN_COMBOS_(X, s32, u32, s32, u32, s32, u32)

// Multiply: ten width combinations (input / weight / output bits).
#define KESU_MPY_TYPE_TRIPLES(X)                            \
    KESU_EW_SIGN_COMBOS_(X, s8, u8, s8, u8, s8, u8)         \
    KESU_EW_SIGN_COMBOS_(X, s8, u8, s8, u8, s16, u16)       \
    KESU_EW_SIGN_COMBOS_(X, s8, u8, s16, u16, s16, u16)     \
    KESU_EW_SIGN_COMBOS_(X, s8, u8, s16, u16, s32, u32)     \
    KESU_EW_SIGN_COMBOS_(X, s16, u16, s8, u8, s16, u16)     \
    KESU_EW_SIGN_COMBOS_(X, s16, u16, s8, u8, s32, u32)     \
    KESU_EW_SIGN_COMBOS_(X, s16, u16, s16, u16, s16, u16)   \
    KESU_EW_SIGN_COMBOS_(X, s16, u16, s16, u16, s32, u32)   \
    KESU_EW_SIGN_COMBOS_(X, s16, u16, s32, u32, s32, u32)   \
    KESU_EW_SIGN_COMBOS_(X, s32, u32, s16, u16, s32, u32)

// Minimum and maximum: one type for input, weight and output.
#define KESU_MIN_MAX_TYPES(X) X(s8) X(s16) X(s32) X(u8) X(u16) X(u32)

#define KESU_ADD_SUB_DECLARE_(I, W, O)                                                                             \
    void audio_nn_add_sub_##I##_##W##_##O(const I *pIn, const W *pWgt, W wgt, int32_t *pOut, int32_t N, int32_t K, \
                                          uint32_t in1_row_stride, uint32_t in2_row_stride, uint16_t in_row_start, \
                                          uint16_t out_row_start, bool const_val_enable, bool invert_const_sign,   \
                                          bool is_pp_enabled, bool is_op_add, bool broadcast_en, bool rpt_row);
#define KESU_MPY_DECLARE_(I, W, O)                                                                                 \
    void audio_nn_mpy_##I##_##W##_##O(const I *pIn, const W *pWgt, W wgt, int32_t *pOut, int32_t N, int32_t K,     \
                                      uint32_t in1_row_stride, uint32_t in2_row_stride, uint16_t in_row_start,     \
                                      uint16_t out_row_start, bool const_val_enable, int32_t shift,                \
                                      bool is_pp_enabled, bool invert_const_sign, bool interleave_en,              \
                                      bool is_gemm_diag_op, bool broadcast_en, bool rpt_row);
#define KESU_MIN_MAX_DECLARE_(T)                                                                                   \
    void audio_nn_min_max_##T##_##T##_##T(const T *pIn, const T *pWgt, T wgt, int32_t *pOut, int32_t N, int32_t K, \
                                          uint32_t in1_row_stride, uint32_t in2_row_stride, uint16_t in_row_start, \
                                          uint16_t out_row_start, bool const_val_enable, bool is_pp_enabled,       \
                                          bool is_op_min, bool broadcast_en, bool rpt_row, bool invert_const_sign);

KESU_ADD_SUB_TYPE_TRIPLES(KESU_ADD_SUB_DECLARE_)
KESU_MPY_TYPE_TRIPLES(KESU_MPY_DECLARE_)
KESU_MIN_MAX_TYPES(KESU_MIN_MAX_DECLARE_)

// Dispatch: the member for an (input, weight, output) type triple (minimum and
// maximum: one type), with its buffers passed untyped and the scalar as the
// operator's 32-bit operand word, narrowed to the member's weight type; a null
// pointer when the family has no such member.
typedef void (*audio_nn_add_sub_kernel_t)(const void *pIn, const void *pWgt, uint32_t wgt_word, int32_t *pOut,
                                          int32_t N, int32_t K, uint32_t in1_row_stride, uint32_t in2_row_stride,
                                          uint16_t in_row_start, uint16_t out_row_start, bool const_val_enable,
                                          bool invert_const_sign, bool is_pp_enabled, bool is_op_add,
                                          bool broadcast_en, bool rpt_row);
typedef void (*audio_nn_mpy_kernel_t)(const void *pIn, const void *pWgt, uint32_t wgt_word, int32_t *pOut, int32_t N,
                                      int32_t K, uint32_t in1_row_stride, uint32_t in2_row_stride,
                                      uint16_t in_row_start, uint16_t out_row_start, bool const_val_enable,
                                      int32_t shift, bool is_pp_enabled, bool invert_const_sign, bool interleave_en,
                                      bool is_gemm_diag_op, bool broadcast_en, bool rpt_row);
typedef void (*audio_nn_min_max_kernel_t)(const void *pIn, const void *pWgt, uint32_t wgt_word, int32_t *pOut,
                                          int32_t N, int32_t K, uint32_t in1_row_stride, uint32_t in2_row_stride,
                                          uint16_t in_row_start, uint16_t out_row_start, bool const_val_enable,
                                          bool is_pp_enabled, bool is_op_min, bool broadcast_en, bool rpt_row,
                                          bool invert_const_sign);

audio_nn_add_sub_kernel_t audio_nn_add_sub_kernel_lookup(kesu_elem_type in, kesu_elem_type wgt, kesu_elem_type out);
audio_nn_mpy_kernel_t audio_nn_mpy_kernel_lookup(kesu_elem_type in, kesu_elem_type wgt, kesu_elem_type out);
audio_nn_min_max_kernel_t audio_nn_min_max_kernel_lookup(kesu_elem_type type);

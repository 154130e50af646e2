// Matrix-multiply kernels of the simulated accelerator core.
//
// npu_gemm_<O>_<W>_<I>: M weight rows (K elements of W each, consecutive) times
// N input rows (K elements of I each, consecutive) into N output rows of M
// elements of O. Per output the accelerator's accumulator starts at the
// rounding offset 2^(rShift-1) (bit 0 of outputRndSatCtrl, rShift non-zero),
// wraps to 40 bits after every product (32 bits on the odd weight rows when
// offsetToNxtKrnlWgts is 16, the 4-bit-weight mode), is shifted right
// arithmetically by rShift unless asymmetric_wgt_en, and is converted to O:
// s64 unchanged, s32 saturated, u32 the signed saturation's bit pattern, u16
// the low 16 bits. Input and output rows follow a circular walk modulo N from
// in_row_start and out_row_start (a start of N or more serves the first row
// only). isOutSigned is not read by this family.
//
// npu_gemm_msb_lsb_<O>_<W>_<I>: the same with one 16-bit half of every
// activation (the element taken as 32 bits): the upper half with dropLsb, else
// the lower half (zero-extended) with dropMsb; with neither, every element
// prints a message and contributes nothing. Accumulators outside their range
// before the shift print a message (only possible for K = 0). The conversion
// saturates signed or unsigned to the output width as isOutSigned says.
//
// Shift counts of 64 or more (rShift up to 255) go through npu_l64_shift,
// which counts modulo 64.
// The kernels check no buffer; the caller provides M·K weights and the input
// and output rows up to index max(start, N - 1).
#pragma once

#include <cstdint>

#include "kesu_kernel_types.h"
#include "kesu_sim_types.h"

// Type triples (output, weight, input) of both families: outputs s64, s32,
// u16, u32; weights s8, s16, u8, u16; inputs s8, s16, s32, u8, u16, u32.
#define KESU_GEMM_INPUTS_(X, O, W) X(O, W, s8) X(O, W, s16) X(O, W, s32) X(O, W, u8) X(O, W, u16) X(O, W, u32)
#define KESU_GEMM_WEIGHTS_(X, O) \
    KESU_GEMM_INPUTS_(X, O, s8) KESU_GEMM_INPUTS_(X, O, s16) KESU_GEMM_INPUTS_(X, O, u8) KESU_GEMM_INPUTS_(X, O, u16)
#define KESU_GEMM_TYPE_TRIPLES(X) \
    KESU_GEMM_WEIGHTS_(X, s64) KESU_GEMM_WEIGHTS_(X, s32) KESU_GEMM_WEIGHTS_(X, u16) KESU_GEMM_WEIGHTS_(X, u32)

#define KESU_GEMM_DECLARE_(O, W, I)                                                                           \
    void npu_gemm_##O##_##W##_##I(uint32_t M, uint32_t N, uint32_t K, const W *pWgt, const I *pIn, O *pOut,   \
                                  uint8_t outputRndSatCtrl, uint8_t rShift, uint8_t offsetToNxtKrnlWgts,      \
                                  bool isOutSigned, uint16_t in_row_start, uint16_t out_row_start,            \
                                  uint8_t asymmetric_wgt_en);
#define KESU_GEMM_MSB_LSB_DECLARE_(O, W, I)                                                                     \
    void npu_gemm_msb_lsb_##O##_##W##_##I(uint32_t M, uint32_t N, uint32_t K, const W *pWgt, const I *pIn,      \
                                          O *pOut, uint8_t outputRndSatCtrl, uint8_t rShift,                    \
                                          uint8_t offsetToNxtKrnlWgts, bool isOutSigned, uint16_t in_row_start, \
                                          uint16_t out_row_start, uint8_t dropMsb, uint8_t dropLsb,             \
                                          uint8_t asymmetric_wgt_en);

KESU_GEMM_TYPE_TRIPLES(KESU_GEMM_DECLARE_)
KESU_GEMM_TYPE_TRIPLES(KESU_GEMM_MSB_LSB_DECLARE_)

// Dispatch: the member for an (output, weight, input) type triple, with its
// buffers passed untyped; a null pointer when the family has no such member.
// Chosen once per node, then called.
typedef void (*npu_gemm_kernel_t)(uint32_t M, uint32_t N, uint32_t K, const void *pWgt, const void *pIn, void *pOut,
                                  uint8_t outputRndSatCtrl, uint8_t rShift, uint8_t offsetToNxtKrnlWgts,
                                  bool isOutSigned, uint16_t in_row_start, uint16_t out_row_start,
                                  uint8_t asymmetric_wgt_en);
typedef void (*npu_gemm_msb_lsb_kernel_t)(uint32_t M, uint32_t N, uint32_t K, const void *pWgt, const void *pIn,
                                          void *pOut, uint8_t outputRndSatCtrl, uint8_t rShift,
                                          uint8_t offsetToNxtKrnlWgts, bool isOutSigned, uint16_t in_row_start,
                                          uint16_t out_row_start, uint8_t dropMsb, uint8_t dropLsb,
                                          uint8_t asymmetric_wgt_en);

npu_gemm_kernel_t npu_gemm_kernel_lookup(kesu_elem_type out, kesu_elem_type wgt, kesu_elem_type in);
npu_gemm_msb_lsb_kernel_t npu_gemm_msb_lsb_kernel_lookup(kesu_elem_type out, kesu_elem_type wgt, kesu_elem_type in);

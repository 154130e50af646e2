// Row-wise dot-product kernels of the simulated core.
//
// audio_nn_dot_product_<W>_<I>_x32: for each of num_filters rows i, weight row
// i (filter_size elements of W, rows in2_row_stride bytes apart) times input
// row r_in (elements of I, rows in1_row_stride bytes apart), summed exactly in
// a 40-bit wrapping accumulator (32-bit on odd rows with is_4bit_wgt), seeded
// with 2^(rShift-1) when bit 0 of outputRndSatCtrl and rShift are set. Input
// and output rows walk circularly from in_row_start and out_row_start, both
// taken modulo num_filters. dropLsbMsb bit 0 uses the upper 16 bits of each
// input element, bit 1 (alone) its lower 16 bits, zero-extended.
// Row-sum mode (row_sun_en) stores the raw accumulator as 64 bits; otherwise
// the accumulator is shifted right by rShift and stored as 32 bits, saturated
// (bit 1 of outputRndSatCtrl) or truncated, to the signed or unsigned range
// by is_out_signed; a value outside that range prints "overflow %lld".
#pragma once

#include "kesu_sim_types.h"

#define KESU_DOTPROD_INPUTS_(X, W) X(W, s8) X(W, s16) X(W, s32) X(W, u8) X(W, u16) X(W, u32)
#define KESU_DOTPROD_TYPE_PAIRS(X) \
    KESU_DOTPROD_INPUTS_(X, s8) KESU_DOTPROD_INPUTS_(X, s16) KESU_DOTPROD_INPUTS_(X, u8) KESU_DOTPROD_INPUTS_(X, u16)

#define KESU_DOTPROD_DECLARE_(W, I)                                                                            \
    void audio_nn_dot_product_##W##_##I##_x32(const W *pWgt, const I *pIn, int32_t *pOut, u32 num_filters,     \
                                              u32 filter_size, u32 outputRndSatCtrl, s8 is_out_signed,         \
                                              u32 in1_row_stride, u32 in2_row_stride, u8 in_row_start,         \
                                              u8 out_row_start, u8 rShift, bool is_4bit_wgt, bool row_sun_en, \
                                              u8 dropLsbMsb);
KESU_DOTPROD_TYPE_PAIRS(KESU_DOTPROD_DECLARE_)
#undef KESU_DOTPROD_DECLARE_

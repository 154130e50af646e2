// Depth-wise convolution kernels of the simulated core.
//
// npu_dw_conv: for each of N im2col rows (`in_row` elements apart) and each of
// C channels, the product of the channel's kernel (`taps` weights, rows
// `wgt_row` elements apart) with the channel's samples of the window. The
// window of a row holds its channels in slices of `slice_chans` channels:
// slice s, then tap t, then channel within the slice. The accumulator is the
// one of the matrix-multiply kernels (kesu_gemm.h): rounding offset, 40-bit
// wrap, right shift by rShift unless asymmetric_wgt_en, s32 saturated or s64
// unchanged; output row n holds C results. It equals the matrix product of
// the same rows with kernels expanded to every channel (zeros elsewhere), at
// the cost of one channel instead of all of them.
#pragma once

#include <cstdint>

#include "kesu_kernel_types.h"
#include "kesu_sim_types.h"

typedef void (*npu_dw_conv_kernel_t)(uint32_t C, uint32_t N, uint32_t taps, uint32_t slice_chans,
                                     uint32_t wgt_row, uint32_t in_row, const void *pWgt, const void *pIn,
                                     void *pOut, uint8_t outputRndSatCtrl, uint8_t rShift,
                                     uint8_t asymmetric_wgt_en);

// The kernel for an (output s32 or s64, weight, input 8- or 16-bit) type
// triple; null for any other.
npu_dw_conv_kernel_t npu_dw_conv_kernel_lookup(kesu_elem_type out, kesu_elem_type wgt, kesu_elem_type in);

// The non-linear activation unit of the simulated core.
//
// npu_cubic_spline scales and offsets one 32-bit input into a 16.16 table
// coordinate: the integer part picks a row of a coefficient table (rows of
// four signed 16-bit values C3, C2, C1, C0) and the fraction feeds the row's
// cubic. Inputs outside the table take asymptotic values; the result may be
// negated (odd functions), offset and shifted down. The coefficient tables are
// the ones of common/cubic (cubic_tables.h), shared with the host maths
// library.
//
// The npu_*_x32_o32_cubic family are the unit's fixed activations in 32-bit
// fixed point, each one call of the evaluator with constant parameters:
// (x, inputQFactor = fraction bits of x, outputShiftFactor) -> value.
#pragma once

#include "kesu_sim_types.h"

s32 npu_cubic_spline(s32 x, s8 residualShiftFactor, const s16 *LUTable, s8 LUTSize, s8 inputShiftFactor,
                     s16 inputScaleQ13, s8 symmetry, s16 xoffset, s8 exponent, s8 cubicInterp, s32 outputOffset,
                     s32 asymtoticOutputValMin, s32 asymtoticOutputValMax, s8 variable_max,
                     s8 variable_max_source, s16 outputShiftFactor, u8 forceLutAddr);

s32 npu_tanh_x32_o32_cubic(s32 x, s16 inputQFactor, s16 outputShiftFactor);
s32 npu_sigmoid_x32_o32_cubic(s32 x, s16 inputQFactor, s16 outputShiftFactor);
s32 npu_swish_x32_o32_cubic(s32 x, s16 inputQFactor, s16 outputShiftFactor);
s32 npu_hardswish_x32_o32_cubic(s32 x, s16 inputQFactor, s16 outputShiftFactor);
s32 npu_gelu_x32_o32_cubic(s32 x, s16 inputQFactor, s16 outputShiftFactor);
s32 npu_elu_x32_o32_cubic(s32 x, s16 inputQFactor, s16 outputShiftFactor);
s32 npu_inverse_mq_x32_o32_cubic(s32 x, s16 inputQFactor, s16 outputShiftFactor);
s32 npu_softplus_x32_o32_cubic(s32 x, s16 inputQFactor, s16 outputShiftFactor);

// Twins that only forward; the exponent and the hard-swish polynomial exist
// only in this form.
s32 npu_tanh_x32_o32_cubic_test(s32 x, s16 inputQFactor, s16 outputShiftFactor);
s32 npu_sigmoid_x32_o32_cubic_test(s32 x, s16 inputQFactor, s16 outputShiftFactor);
s32 npu_swish_x32_o32_cubic_test(s32 x, s16 inputQFactor, s16 outputShiftFactor);
s32 npu_hardswish_x32_o32_cubic_test(s32 x, s16 inputQFactor, s16 outputShiftFactor);
s32 npu_gelu_x32_o32_cubic_test(s32 x, s16 inputQFactor, s16 outputShiftFactor);
s32 npu_elu_x32_o32_cubic_test(s32 x, s16 inputQFactor, s16 outputShiftFactor);
s32 npu_inverse_mq_x32_o32_cubic_test(s32 x, s16 inputQFactor, s16 outputShiftFactor);
s32 npu_softplus_x32_o32_cubic_test(s32 x, s16 inputQFactor, s16 outputShiftFactor);
s32 npu_exp_x32_o32_cubic_test(s32 x, s16 inputQFactor, s16 outputShiftFactor);
s32 npu_hardswish_x32_o32_poly_test(s32 x, s16 inputQFactor, s16 outputShiftFactor);

// x^3 with 32-bit wrapping products; npu_cube_vec stores the cube of *in at *out.
s32 npu_cube(s32 x);
void npu_cube_vec(const s32 *in, s32 *out);

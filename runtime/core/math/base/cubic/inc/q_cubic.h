// Piecewise-cubic activation evaluator and the fixed activations built on it
// (sigmoid, tanh, exponential, GELU, swish, hard swish) on 32-bit fixed point.
// The coefficient tables are shared with the accelerator simulator
// (cubic_tables.h).
#ifndef Q_CUBIC_H
#define Q_CUBIC_H

#include <stdint.h>

// One evaluation. LUTSize, inputShiftFactor, exponent, cubicInterp and
// linearMax are used as signed 8-bit values, symmetry as an unsigned 8-bit
// value (255: odd symmetry, other non-zero values: even symmetry),
// inputScaleQ13 and xoffset as signed 16-bit values.
int32_t q_cubic_spline(int32_t x, int32_t residualShiftFactor, const int16_t* LUTable, int32_t LUTSize,
                       int32_t inputShiftFactor, int32_t inputScaleQ13, int32_t symmetry, int32_t xoffset,
                       int32_t exponent, int32_t cubicInterp, int32_t outputOffset, int32_t asymtoticOutputValMin,
                       int32_t asymtoticOutputValMax, int32_t outputShiftFactor, int32_t linearMax);

// Two evaluations with shared parameters (linearMax 0); the last flag is not read.
void cubic_spline_dual(int32_t x1, int32_t x2, int32_t residualShiftFactor, const int16_t* LUTable,
                       int32_t LUTSize, int32_t inputShiftFactor, int32_t inputScaleQ13, int32_t symmetry,
                       int32_t xoffset, int32_t exponent, int32_t cubicInterp, int32_t outputOffset,
                       int32_t asymtoticOutputValMin, int32_t asymtoticOutputValMax, int32_t outputShiftFactor,
                       int32_t* out1, int32_t* out2, int32_t unused);

// Vector activations (out may equal in). Sigmoid, tanh and exponential take the
// output shift; GELU, swish and hard swish take the output Q.
void q_sigmoid_x32_o32_cubic(int32_t* out, const int32_t* in, int32_t inputQFactor, int32_t outputShiftFactor,
                             int32_t len);
void q_tanh_x32_o32_cubic(int32_t* out, const int32_t* in, int32_t inputQFactor, int32_t outputShiftFactor,
                          int32_t len);
void q_exp_x32_o32_cubic(int32_t* out, const int32_t* in, int32_t inputQFactor, int32_t outputShiftFactor,
                         int32_t len);
// Stores the result in *out when out is not NULL, and returns it.
int32_t q_exp_x32_o32_cubic_scalar(int32_t* out, int32_t x, int32_t inputQFactor, int32_t outputShiftFactor);
void q_gelu_x32_o32_cubic(int32_t* out, const int32_t* in, int32_t inputQFactor, int32_t outputQFactor,
                          int32_t len);
void q_swish_x32_o32_cubic(int32_t* out, const int32_t* in, int32_t inputQFactor, int32_t outputQFactor,
                           int32_t len);
void q_hardswish_x32_o32_cubic(int32_t* out, const int32_t* in, int32_t inputQFactor, int32_t outputQFactor,
                               int32_t len);

#endif  // Q_CUBIC_H

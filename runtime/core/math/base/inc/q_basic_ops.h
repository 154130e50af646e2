// Scalar saturating fixed-point operators of the host operator library, with
// the 32-bit square root, logarithm, division and power built on them.
//
// Q arguments count fractional bits; "iq" arguments count integer bits (a value
// x stands for x / 2^(31 - iq)). Shift distances are total: every distance,
// however large or negative, gives a defined saturated or sign result.
#ifndef Q_BASIC_OPS_H
#define Q_BASIC_OPS_H

#include <stdint.h>

// Saturating basic operators.
int16_t q_s16_add_s16_s16_sat_default(int32_t a, int32_t b);
int32_t q_s32_add_s32_s32_sat_default(int32_t a, int32_t b);
int32_t q_s32_sub_s32_s32_sat_default(int32_t a, int32_t b);
int32_t q_s32_mult_s16_s16_shift_sat_default(int32_t a, int32_t b);
int32_t q_s32_shl_s32_sat_default(int32_t x, int32_t n);
int32_t q_s32_shr_s32_sat_default(int32_t x, int32_t n);
uint32_t q_u32_abs_s32_sat_default(int32_t x);
int16_t q_s16_round_s32_sat_default(int32_t x);
int16_t q_s16_norm_s32_default(int32_t x);
int32_t q_s32_mult_s32_s16_rnd_sat_default(int32_t x, int32_t v);
int64_t q_s64_mult_s32_s16_shift_default(int32_t x, int32_t v, int32_t n);
int64_t q_s64_mult_s32_u32_shift_default(int32_t x, uint32_t u, int32_t n);

// Square root.
int32_t q_sqrt_basic_compute_default(int32_t x, int32_t Qin, int32_t Qout);
int32_t q_sqrt_compute_default(int32_t x, int32_t iqIn, int32_t iqOut);
int32_t q_dw_sqrt_default(int32_t x, int32_t inQ, int32_t outQ);
int32_t q_dw_sqrt_basic_default(int32_t x, int32_t inQ, int32_t outQ);
void q_vector_sqrt_default(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t len);
void q_vector_sqrt_inplace_default(int32_t* vec, int32_t inQ, int32_t outQ, int32_t len);

// Logarithm (lnConst 11356, ln 2 in Q14, gives the natural logarithm).
int32_t q_log_compute_default(int32_t x, int32_t iqIn, int32_t iqOut, int32_t lnConst);
int32_t q_scalar_log_default(int32_t x, int32_t inQ, int32_t outQ);
void q_vector_log_default(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t floor,
                          int32_t len);
void q_vector_log_inplace_default(int32_t* vec, int32_t inQ, int32_t outQ, int32_t floor, int32_t len);

// Division: floor(|num| x 2^Q / |den|) with the sign, saturated. A zero
// denominator saturates with the sign of the numerator (0 for a zero numerator).
int32_t q_divide_int32_qx_default(int32_t num, int32_t den, int32_t Q);
int32_t q_divide_qx_default(int32_t num, int32_t den, int32_t Q);
void q_vector_div_scalar_inplace_default(int32_t* vec, int32_t s, int32_t Q, int32_t len);
void q_vector_div_vector_inplace_default(int32_t* a, const int32_t* b, int32_t Q, int32_t len);

// Power a^b: a in Q qin, b in Q16, result in Q qout, stored in *out (when out
// is not NULL) and returned. 0^0 is 1.
int32_t q_scalar_pow_default(int32_t* out, int32_t a, int32_t b, int32_t qin, int32_t qout);
void q_vector_pow_vector_default(int32_t* out, const int32_t* a, const int32_t* b, int32_t qin, int32_t qout,
                                 int32_t len);

#endif  // Q_BASIC_OPS_H

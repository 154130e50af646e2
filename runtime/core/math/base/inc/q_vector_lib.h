// Vector routines of the fixed-point maths library: element-wise add, subtract,
// multiply and shift, requantisation and piecewise functions, reductions,
// extremes, conversions and the activations. Lengths are signed element counts;
// a length of 0 or less does nothing. Output arrays may equal an input array of
// the same type. A scalar argument named with a narrow type is first truncated
// to that type; "wide" results are exact sums in an s32 output.
#ifndef Q_VECTOR_LIB_H
#define Q_VECTOR_LIB_H

#include <stdint.h>

#include "q_basic_ops.h"

// ---- requantisation and piecewise functions (s32 input)
void q_vector_quantize_s32_s8_default(int8_t* out, const int32_t* in, int32_t offset, int32_t scale, int32_t q,
                                      int32_t min, int32_t max, int32_t len);
// min and max are 32-bit whatever the output type; clipping at this type's own limits means
// passing -32768 and 32767.
void q_vector_quantize_s32_s16_default(int16_t* out, const int32_t* in, int32_t offset, int32_t scale, int32_t q,
                                       int32_t min, int32_t max, int32_t len);
void q_vector_quantize_s32_u8_default(uint8_t* out, const int32_t* in, int32_t offset, int32_t scale, int32_t q,
                                      int32_t min, int32_t max, int32_t len);
void q_vector_quantize_s32_u16_default(uint16_t* out, const int32_t* in, int32_t offset, int32_t scale, int32_t q,
                                       int32_t min, int32_t max, int32_t len);
void q_vector_quantize_s32_s32_default(int32_t* out, const int32_t* in, int32_t offset, int32_t scale, int32_t q,
                                       int32_t min, int32_t max, int32_t len);
// offset_out comes before offset_in. Both are int32_t, so swapping them compiles without
// complaint.
void q_vector_quantize_offset_s8_s32_default(int32_t* out, const int8_t* in, int32_t offset_out, int32_t offset_in,
                                             int32_t scale, int32_t q, int32_t min, int32_t max, int32_t len);
void q_vector_quantize_offset_s16_s32_default(int32_t* out, const int16_t* in, int32_t offset_out,
                                              int32_t offset_in, int32_t scale, int32_t q, int32_t min, int32_t max,
                                              int32_t len);

// One list for the five output types below keeps their signatures identical. Two thresholds split
// the input into three pieces with an offset and a scale each, while q and the clip bounds are
// shared.
#define Q_MIN_MAX_ARGS                                                                                         \
    const int32_t *in, int32_t min_threshold, int32_t max_threshold, int32_t min_offset, int32_t mid_offset, \
        int32_t max_offset, int32_t min_scale, int32_t mid_scale, int32_t max_scale, int32_t q, int32_t clip_min, \
        int32_t clip_max, int32_t len
// Twelve int32_t arguments follow in, so the compiler cannot catch two of them changing places.
void q_vector_min_max_s32_s8_default(int8_t* out, Q_MIN_MAX_ARGS);
void q_vector_min_max_s32_s16_default(int16_t* out, Q_MIN_MAX_ARGS);
void q_vector_min_max_s32_s32_default(int32_t* out, Q_MIN_MAX_ARGS);
void q_vector_min_max_s32_u8_default(uint8_t* out, Q_MIN_MAX_ARGS);
void q_vector_min_max_s32_u16_default(uint16_t* out, Q_MIN_MAX_ARGS);
#undef Q_MIN_MAX_ARGS

// PReLU: min_scale and max_scale are per-element slopes.
#define Q_PRELU_ARGS                                                                                           \
    const int32_t *in, int32_t min_threshold, int32_t max_threshold, int32_t min_offset, int32_t mid_offset, \
        int32_t max_offset, const int16_t *min_scale, int32_t mid_scale, const int16_t *max_scale, int32_t q,  \
        int32_t clip_min, int32_t clip_max, int32_t len
// min_scale and max_scale must each hold len values, as the slope may differ from element to
// element; mid_scale is one value for the whole vector.
void q_vector_prelu_s32_s8_default(int8_t* out, Q_PRELU_ARGS);
void q_vector_prelu_s32_s16_default(int16_t* out, Q_PRELU_ARGS);
void q_vector_prelu_s32_s32_default(int32_t* out, Q_PRELU_ARGS);
void q_vector_prelu_s32_u8_default(uint8_t* out, Q_PRELU_ARGS);
void q_vector_prelu_s32_u16_default(uint16_t* out, Q_PRELU_ARGS);
#undef Q_PRELU_ARGS

// The outer pieces take two coefficients each, c1 and c0, and the middle piece three, c2 to c0.
// The arguments run min, max, mid, which is not the order of the input range.
void min_max_quadratic_default(int32_t* out, const int32_t* in, int32_t min_x, int32_t max_x, int32_t c1_min,
                               int32_t c0_min, int32_t c1_max, int32_t c0_max, int32_t c2_mid, int32_t c1_mid,
                               int32_t c0_mid, int32_t reserved, int32_t input_shift, int32_t output_shift,
                               int32_t len);

// ---- addition and subtraction
void q_vector_add_s32_s32_scalar_s32_default(int32_t* out, const int32_t* a, int32_t s, int32_t len);
// Truncation of s wraps: 40000 arrives as 40000 - 65536 = -25536.
void q_vector_add_s16_s16_scalar_s16_default(int16_t* out, const int16_t* a, int32_t s, int32_t len);
// An s of 200 becomes -56 here, so the elements go down instead of up.
void q_vector_add_s8_s8_scalar_s8_default(int8_t* out, const int8_t* a, int32_t s, int32_t len);
// The sum of two 16-bit values lies between -65536 and 65534, so the 32-bit output holds it
// exactly.
void q_vector_add_s16_s16_scalar_s32_default(int32_t* out, const int16_t* a, int32_t s, int32_t len);
void q_vector_add_s8_s8_scalar_s32_default(int32_t* out, const int8_t* a, int32_t s, int32_t len);
// s is taken as unsigned 16-bit, so -1 counts as 65535. The largest sum is 131070.
void q_vector_add_u16_u16_scalar_s32_default(int32_t* out, const uint16_t* a, int32_t s, int32_t len);
void q_vector_add_u8_u8_scalar_s32_default(int32_t* out, const uint8_t* a, int32_t s, int32_t len);
void q_vector_add_s32_s32_vector_s32_default(int32_t* out, const int32_t* a, const int32_t* b, int32_t len);
void q_vector_add_s8_s8_vector_s32_default(int32_t* out, const int8_t* a, const int8_t* b, int32_t len);
void q_vector_add_s16_s16_vector_s32_default(int32_t* out, const int16_t* a, const int16_t* b, int32_t len);
void q_vector_add_s32_vector_s32_inplace_default(int32_t* a, const int32_t* b, int32_t len);
// The result has to go back into 16 bits, and 30000 + 10000 = 40000 does not fit. Where the exact
// sum matters, use the variant with the 32-bit output.
void q_vector_add_s16_vector_s16_inplace_default(int16_t* a, const int16_t* b, int32_t len);
void q_vector_add_s8_vector_s8_inplace_default(int8_t* a, const int8_t* b, int32_t len);
void q_vector_add_s32_scalar_s32_inplace_default(int32_t* a, int32_t s, int32_t len);
void q_vector_sub_s32_s32_vector_s32_default(int32_t* out, const int32_t* a, const int32_t* b, int32_t len);
void q_vector_sub_s16_s16_vector_s32_default(int32_t* out, const int16_t* a, const int16_t* b, int32_t len);
// 8-bit differences run from -255 to 255, beyond int8_t, hence the 32-bit output.
void q_vector_sub_s8_s8_vector_s32_default(int32_t* out, const int8_t* a, const int8_t* b, int32_t len);
void q_vector_sub_s32_s32_scalar_s32_default(int32_t* out, const int32_t* a, int32_t s, int32_t len);
// s = 128 truncates to -128, so subtracting it from 0 gives 128 and not -128.
void q_vector_sub_s8_s8_scalar_s32_default(int32_t* out, const int8_t* a, int32_t s, int32_t len);
void q_vector_sub_s16_s16_scalar_s32_default(int32_t* out, const int16_t* a, int32_t s, int32_t len);
// Here the scalar is the left operand: s = 5 and a[i] = 3 give 2, where the vector-minus-scalar
// form gives -2.
void q_scalar_sub_s8_s8_vector_s32_default(int32_t* out, int32_t s, const int8_t* a, int32_t len);
void q_scalar_sub_s16_s16_vector_s32_default(int32_t* out, int32_t s, const int16_t* a, int32_t len);
void q_scalar_sub_s32_s32_vector_s32_default(int32_t* out, int32_t s, const int32_t* a, int32_t len);
void q_vector_sub_vector_sat_inplace_default(int32_t* a, const int32_t* b, int32_t len);
void q_vector_sub_scalar_default(int32_t* out, const int32_t* a, int32_t s, int32_t len);

// ---- multiplication (q: right shift; a non-positive q shifts left with saturation)
void q_vector_mul_s32_s32_scalar_s32_default(int32_t* out, const int32_t* a, int32_t s, int32_t q, int32_t len);
// The rnd variants round in the right shift instead of dropping the low bits: a product of 7 with
// q = 2 is 1.75 and gives 2, against 1 without rounding.
void q_vector_mul_s32_s32_scalar_s32_rnd_default(int32_t* out, const int32_t* a, int32_t s, int32_t q,
                                                 int32_t len);
// The unsigned scalar leaves room for multipliers from 2^31 up; 0x80000000 stays positive here and
// would be negative as int32_t.
void q_vector_mul_s32_u32_scalar_s32_rnd_default(int32_t* out, const int32_t* a, uint32_t s, int32_t q,
                                                 int32_t len);
void q_vector_mul_s32_s16_scalar_s32_rnd_default(int32_t* out, const int32_t* a, int32_t s, int32_t q,
                                                 int32_t len);
void q_vector_mul_s32_s8_scalar_s32_rnd_default(int32_t* out, const int32_t* a, int32_t s, int32_t q, int32_t len);
void q_vector_mul_s16_s32_scalar_s32_rnd_default(int32_t* out, const int16_t* a, int32_t s, int32_t q,
                                                 int32_t len);
// The largest product, -128 x -128 = 16384, is far inside 32 bits, so overflow can arise from a
// left shift alone.
void q_vector_mul_s8_s8_scalar_s32_default(int32_t* out, const int8_t* a, int32_t s, int32_t q, int32_t len);
void q_vector_mul_s8_u16_scalar_s32_default(int32_t* out, const int8_t* a, int32_t s, int32_t q, int32_t len);
void q_vector_mul_s8_s16_scalar_s32_default(int32_t* out, const int8_t* a, int32_t s, int32_t q, int32_t len);
void q_vector_mul_s16_s8_scalar_s32_default(int32_t* out, const int16_t* a, int32_t s, int32_t q, int32_t len);
void q_vector_mul_s16_s16_scalar_s32_default(int32_t* out, const int16_t* a, int32_t s, int32_t q, int32_t len);
// The extreme product, -32768 x 65535 = -2147450880, still just fits int32_t before the shift.
void q_vector_mul_s16_u16_scalar_s32_default(int32_t* out, const int16_t* a, int32_t s, int32_t q, int32_t len);
void q_vector_mul_s32_scalar_s32_inplace_default(int32_t* a, int32_t s, int32_t q, int32_t len);
// With two Q15 values, q = 15 brings the product back to Q15: 32767 x 32767 >> 15 = 32766.
void q_vector_mul_s16_scalar_s16_inplace_default(int16_t* a, int32_t s, int32_t q, int32_t len);
void q_vector_mul_s8_scalar_s8_inplace_default(int8_t* a, int32_t s, int32_t q, int32_t len);
// Full products can reach 2^62, so q has to bring them back to 32 bits. Two Q16 values with q = 16
// stay in Q16: 1.5 x 2.0 is 98304 x 131072 >> 16 = 196608, or 3.0.
void q_vector_mul_s32_s32_vector_s32_default(int32_t* out, const int32_t* a, const int32_t* b, int32_t q,
                                             int32_t len);
void q_vector_mul_s32_s32_vector_s32_rnd_default(int32_t* out, const int32_t* a, const int32_t* b, int32_t q,
                                                 int32_t len);
void q_vector_mul_s16_s16_vector_s16_rnd_default(int16_t* out, const int16_t* a, const int16_t* b, int32_t q,
                                                 int32_t len);
void q_vector_mul_s8_s8_vector_s8_rnd_default(int8_t* out, const int8_t* a, const int8_t* b, int32_t q,
                                              int32_t len);
void q_vector_mul_s16_s8_vector_s32_default(int32_t* out, const int16_t* a, const int8_t* b, int32_t q,
                                            int32_t len);
void q_vector_mul_s16_s16_vector_s32_default(int32_t* out, const int16_t* a, const int16_t* b, int32_t q,
                                             int32_t len);
void q_vector_mul_s8_s8_vector_s32_default(int32_t* out, const int8_t* a, const int8_t* b, int32_t q, int32_t len);
void q_vector_mul_s32_s8_vector_s32_rnd_default(int32_t* out, const int32_t* a, const int8_t* b, int32_t q,
                                                int32_t len);
void q_vector_mul_vector_s32_s32_s16_default(int32_t* out, const int32_t* a, const int16_t* b, int32_t q,
                                             int32_t len);
void q_vector_mul_vector_inplace_default(int32_t* a, const int32_t* b, int32_t q, int32_t len);
void q_scalar_mul_inplace_default(int32_t* value, int32_t b, int32_t q);
int32_t q_dw_s32_multiply_s32_s32_default(int32_t a, int32_t b, int32_t q);
int16_t q_dw_s16_multiply_s16_s16_default(int32_t a, int32_t b, int32_t q);
int8_t q_dw_s8_multiply_s8_s8_default(int32_t a, int32_t b, int32_t q);
void q_vector_muladd_s8_s8_vector_s8_default(int8_t* out, const int8_t* a, const int8_t* b, int32_t zero_a,
                                             int32_t len);
void q_vector_muladd_s8_s8_scalar_s8_default(int8_t* out, const int8_t* a, int32_t s, int32_t zero_a, int32_t len);
// A positive q divides by 2^q with rounding, so 7 with q = 2 gives 2; q = -2 multiplies by 4 and
// gives 28.
void q_vector_shift_s32_rnd_default(int32_t* out, const int32_t* a, int32_t q, int32_t len);

// ---- reductions, extremes and conversions
int32_t q_vector_sum_default(const int32_t* vec, int32_t len);
// The sum cannot overflow: fewer than 2^31 elements of at most 2^31 in size stay below 2^62.
int64_t q_vector_sum_s32_s64_default(const int32_t* vec, int32_t len);
// One product can reach 2^62, and two of that size already exceed int64_t, so the values need
// headroom that grows with len.
int64_t q_vector_dot_s32_s32_out_s64_default(const int32_t* a, const int32_t* b, int32_t len);
int64_t q_vector_dot_s8_s8_out_s64_default(const int8_t* a, const int8_t* b, int32_t len);
int64_t q_vector_dot_s16_s8_out_s64_default(const int16_t* a, const int8_t* b, int32_t len);
// Products of at most 2^30 over fewer than 2^31 elements stay below 2^61, so 16-bit inputs need no
// such headroom.
int64_t q_vector_dot_s16_s16_out_s64_default(const int16_t* a, const int16_t* b, int32_t len);
// accumulator is added to, not overwritten, so it must be set before the first row. From zero,
// 2^24 additions of -128 reach exactly -2^31, the lower end of int32_t.
void q_vector_row_sum_s8_out_s32_inplace_default(int32_t* accumulator, const int8_t* vec, int32_t len);
void q_vector_row_sum_s16_out_s32_inplace_default(int32_t* accumulator, const int16_t* vec, int32_t len);
// The largest element; the first element when len is 1, 0 when len is 0 or less.
int8_t q_vector_get_max_s8_default(const int8_t* vec, int32_t len);
// A result of 0 can also mean an empty vector, so test len first if the two must be told apart.
int16_t q_vector_get_max_s16_default(const int16_t* vec, int32_t len);
int32_t q_vector_get_max_s32_default(const int32_t* vec, int32_t len);
// s acts as a lower bound: s = 0 turns negative elements into 0 and keeps the rest.
void q_vector_max_scalar_default(int32_t* out, const int32_t* a, int32_t s, int32_t len);
void q_vector_min_vector_s8_s8_s32_default(int32_t* out, const int8_t* a, const int8_t* b, int32_t len);
void q_vector_min_vector_s16_s16_s32_default(int32_t* out, const int16_t* a, const int16_t* b, int32_t len);
void q_vector_min_vector_s32_s32_s32_default(int32_t* out, const int32_t* a, const int32_t* b, int32_t len);
void q_vector_max_vector_s8_s8_s32_default(int32_t* out, const int8_t* a, const int8_t* b, int32_t len);
void q_vector_max_vector_s16_s16_s32_default(int32_t* out, const int16_t* a, const int16_t* b, int32_t len);
void q_vector_max_vector_s32_s32_s32_default(int32_t* out, const int32_t* a, const int32_t* b, int32_t len);
// s = 200 becomes -56 in 8 bits, so it caps the vector at -56 instead of leaving it alone.
void q_vector_min_scalar_s8_s8_s32_default(int32_t* out, const int8_t* a, int32_t s, int32_t len);
void q_vector_min_scalar_s16_s16_s32_default(int32_t* out, const int16_t* a, int32_t s, int32_t len);
void q_vector_min_scalar_s32_s32_s32_default(int32_t* out, const int32_t* a, int32_t s, int32_t len);
// s = 128 truncates to -128, the lowest 8-bit value, so the elements come out unchanged.
void q_vector_max_scalar_s8_s8_s32_default(int32_t* out, const int8_t* a, int32_t s, int32_t len);
void q_vector_max_scalar_s16_s16_s32_default(int32_t* out, const int16_t* a, int32_t s, int32_t len);
void q_vector_max_scalar_s32_s32_s32_default(int32_t* out, const int32_t* a, int32_t s, int32_t len);
// in comes first and out second in the three conversions, the reverse of the element-wise routines
// above. Values outside -32768 to 32767 have no 16-bit equivalent.
void q_vector_conv_x32_x16_default(const int32_t* in, int16_t* out, int32_t len);
void q_vector_conv_x16_x32_default(const int16_t* in, int32_t* out, int32_t len);
void q_vector_conv_x8_x32_default(const int8_t* in, int32_t* out, int32_t len);

// ---- activations through the cubic-spline evaluator (s32 in and out)
void q_sigmoid_compute_helper(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t len);
// outQ is a Q format, while q_sigmoid_x32_o32_cubic takes a right shift from Q31: outQ 15
// corresponds to a shift of 16.
void q_vector_sigmoid_default(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t len);
void q_vector_sigmoid_inplace_default(int32_t* vec, int32_t inQ, int32_t outQ, int32_t len);
void q_tanh_compute_helper(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t len);
// tanh leaves the evaluator in Q30, one bit less than sigmoid, so outQ 15 corresponds to a shift
// of 15.
void q_vector_tanh_default(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t len);
void q_vector_tanh_inplace_default(int32_t* vec, int32_t inQ, int32_t outQ, int32_t len);
void q_exp_compute_helper(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t len);
// exp(x) x 2^outQ must stay below 2^31 to fit the output: with outQ = 16 that limits x to about
// 10.39.
void q_vector_exp_default(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t len);
void q_vector_exp_inplace_default(int32_t* vec, int32_t inQ, int32_t outQ, int32_t len);
int32_t q_exp_compute_scalar_default(int32_t* out, int32_t x, int32_t inQ, int32_t outQ);
void q_scalar_exp_inplace_default(int32_t* value, int32_t inQ, int32_t outQ);
void q_gelu_compute_default(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t len);
void q_vector_gelu_inplace_default(int32_t* vec, int32_t inQ, int32_t outQ, int32_t len);
// Below -8 the evaluator gives 0, so the small negative tail of swish ends there.
void q_vector_swish_inplace_default(int32_t* vec, int32_t inQ, int32_t outQ, int32_t len);
// Hard swish is 0 up to -3, x from 3 on and x (x + 3) / 6 between, so 1.0 gives about 2/3.
void q_vector_hardswish_inplace_default(int32_t* vec, int32_t inQ, int32_t outQ, int32_t len);

#endif  // Q_VECTOR_LIB_H

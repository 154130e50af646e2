// Scalar saturating operators, square root, logarithm, division and power.
#include "q_basic_ops.h"

#include "q_cubic.h"
#include "q_fxp_internal.h"

using namespace q_fxp;

// Performs scalar fixed-point arithmetic on 32-bit integers, clamping at the type limits instead
// of wrapping. The small operators at the top are the steps from which the larger functions are
// built. The polynomial square root, the logarithm and the division normalise their operands by
// counting spare sign bits, work on the mantissas and then shift to the requested format; the
// power multiplies a logarithm by the exponent and passes it to the cubic exponential. Formats are
// given either as fractional bits Q or as integer bits iq, with iq = 31 - Q.
int16_t q_s16_add_s16_s16_sat_default(int32_t a, int32_t b) {
    return sat16(static_cast<int64_t>(static_cast<int16_t>(a)) + static_cast<int16_t>(b));
}

int32_t q_s32_add_s32_s32_sat_default(int32_t a, int32_t b) { return sat32(static_cast<int64_t>(a) + b); }

int32_t q_s32_sub_s32_s32_sat_default(int32_t a, int32_t b) { return sat32(static_cast<int64_t>(a) - b); }

// Doubling the Q15 x Q15 product gives Q31. Only -32768 x -32768 saturates, as its doubled product
// is 2^31.
int32_t q_s32_mult_s16_s16_shift_sat_default(int32_t a, int32_t b) {
    return sat32(static_cast<int64_t>(static_cast<int16_t>(a)) * static_cast<int16_t>(b) * 2);
}

int32_t q_s32_shl_s32_sat_default(int32_t x, int32_t n32) { return q_fxp::shl_sat32(x, n32); }

int32_t q_s32_shr_s32_sat_default(int32_t x, int32_t n32) { return q_fxp::shr_sat32(x, n32); }

// The magnitude of INT32_MIN is clamped to 2^31 - 1, so the result still fits the signed 32-bit
// casts in the division and the power.
uint32_t q_u32_abs_s32_sat_default(int32_t x) {
    if (x == INT32_MIN) return 0x7fffffffu;
    return static_cast<uint32_t>(x < 0 ? -x : x);
}

int16_t q_s16_round_s32_sat_default(int32_t x) {
    return static_cast<int16_t>(q_s32_add_s32_s32_sat_default(x, 0x8000) >> 16);
}

// Counts the left shifts that leave the sign unchanged: 1 gives 30, 2^30 gives 0. Zero would count
// 31 and is mapped to 0.
int16_t q_s16_norm_s32_default(int32_t x) {
    if (x == 0) return 0;
    return static_cast<int16_t>(__builtin_clrsb(x));
}

// Gives x * v / 2^15, rounded, from an unsigned low and a signed high half of x. With x = 65536
// and v = 16384 the low part is 0 and the high part 1 * 16384 * 2 = 32768.
int32_t q_s32_mult_s32_s16_rnd_sat_default(int32_t x, int32_t v32) {
    const int16_t v = static_cast<int16_t>(v32);
    // Low half: at most 65535 x 32768 in magnitude, which fits 32 bits.
    int32_t low = static_cast<int32_t>(x & 0xffff) * v;
    low = q_s32_add_s32_s32_sat_default(low, 0x4000);
    low = q_s32_shr_s32_sat_default(low, 15);
    return q_s32_add_s32_s32_sat_default(low, q_s32_mult_s16_s16_shift_sat_default(v, x >> 16));
}

int64_t q_s64_mult_s32_s16_shift_default(int32_t x, int32_t v, int32_t n32) {
    const int32_t n = static_cast<int16_t>(n32);
    const int64_t p = static_cast<int64_t>(x) * static_cast<int16_t>(v);
    if (n > 15) return shl_sat64(p, n - 16);
    return asr64(p, 16 - n);
}

int64_t q_s64_mult_s32_u32_shift_default(int32_t x, uint32_t u, int32_t n32) {
    const int32_t n = static_cast<int16_t>(n32);
    const int64_t p = static_cast<int64_t>(x) * static_cast<int64_t>(u);
    if (n > 31) return shl_sat64(p, n - 32);
    return asr64(p, 32 - n);
}

// ---------------------------------------------------------------- square root

int32_t q_sqrt_basic_compute_default(int32_t x, int32_t Qin, int32_t Qout) {
    if (x <= 0) return 0;
    // The integer root of x in Q Qin carries Qin / 2 fractional bits; an odd
    // Qin is first made even by dropping one bit of x. The final shift then
    // takes the root from Q (Qin >> 1) to Q Qout.
    if (Qin & 1) x >>= 1;
    Qout = Qout - (static_cast<int16_t>(Qin) >> 1);
    uint32_t v = static_cast<uint32_t>(x);
    // Bitwise root: bit runs down the powers of four from the largest not above v. For v = 36 it
    // takes 16, 4 and 1, r goes 16, 12, 6, and 6 is the root.
    uint32_t bit = 1u << 30;
    while (bit > v) bit >>= 2;
    uint32_t r = 0;
    while (bit != 0) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return q_s32_shl_s32_sat_default(static_cast<int32_t>(r), Qout);
}

// Writes the value as 4^e * m / 2^29, with m / 2^29 from 1 up to 4, so the root is 2^e times that
// of the mantissa. For 4.0 in Q16 (x = 2^18, iqIn = 15), e is 1 and m is 2^29.
int32_t q_sqrt_compute_default(int32_t x, int32_t iqIn, int32_t iqOut) {
    if (x < 1) return 0;
    const int32_t e = static_cast<int16_t>(iqIn - q_s16_norm_s32_default(x) - 1) >> 1;
    const int32_t m = q_s32_shl_s32_sat_default(x, iqIn - 2 * e - 2);
    const int16_t h = q_s16_round_s32_sat_default(m);
    // Horner steps in m and its upper half h; each shift by 2 restores the scale after a multiply
    // by h. At m = 2^29 t ends at about 2^29, which stands for 1.0.
    int32_t t = q_s32_add_s32_s32_sat_default(q_s32_mult_s32_s16_rnd_sat_default(m, 293), -55290762);
    t = q_s32_shl_s32_sat_default(q_s32_mult_s32_s16_rnd_sat_default(t, h), 2);
    t = q_s32_mult_s32_s16_rnd_sat_default(q_s32_add_s32_s32_sat_default(t, 354655825), h);
    t = q_s32_add_s32_s32_sat_default(q_s32_shl_s32_sat_default(t, 2), 232705337);
    // Half a unit of the final right shift. When that shift goes left instead, the distance here
    // is negative and the term becomes 0.
    t = q_s32_add_s32_s32_sat_default(t, q_s32_shl_s32_sat_default(1, iqOut - e - 3));
    return q_s32_shl_s32_sat_default(t, e - iqOut + 2);
}

int32_t q_dw_sqrt_default(int32_t x, int32_t inQ, int32_t outQ) {
    return q_sqrt_compute_default(x, 31 - static_cast<int16_t>(inQ), 31 - static_cast<int16_t>(outQ));
}

int32_t q_dw_sqrt_basic_default(int32_t x, int32_t inQ, int32_t outQ) {
    return q_sqrt_basic_compute_default(x, inQ, outQ);
}

void q_vector_sqrt_default(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t len) {
    for (int32_t i = 0; i < len; ++i) out[i] = q_sqrt_compute_default(in[i], 31 - inQ, 31 - outQ);
}

void q_vector_sqrt_inplace_default(int32_t* vec, int32_t inQ, int32_t outQ, int32_t len) {
    q_vector_sqrt_default(vec, vec, inQ, outQ, len);
}

// ---------------------------------------------------------------- logarithm

int32_t q_log_compute_default(int32_t x, int32_t iqIn, int32_t iqOut, int32_t lnConst) {
    if (x <= 0) return INT32_MIN;
    // The value is 2^e * m / 2^29, so its logarithm is e plus that of a mantissa from 1 up to 2.
    // For 4.0 in Q16 n is 12, e is 2 and m is 2^29.
    const int32_t n = q_s16_norm_s32_default(x);
    const int32_t m = q_s32_shl_s32_sat_default(x, n - 1);
    const int16_t h = q_s16_round_s32_sat_default(m);
    // Base-2 logarithm of the normalised mantissa.
    int32_t t = q_s32_add_s32_s32_sat_default(q_s32_mult_s32_s16_rnd_sat_default(m, 6030), -627477998);
    t = q_s32_mult_s32_s16_rnd_sat_default(t, h);
    t = q_s32_add_s32_s32_sat_default(q_s32_shl_s32_sat_default(t, 2), 1728033536);
    const int32_t l = q_s32_add_s32_s32_sat_default(
        q_s32_shl_s32_sat_default(q_s32_mult_s32_s16_rnd_sat_default(t, h), 2), -1199351058);
    // Integer base-2 exponent, normalised.
    const int32_t e = static_cast<int16_t>(iqIn - 1 - n);
    // e is shifted up fully before the multiply to keep precision; k is taken back out in the last
    // shift.
    const int32_t k = q_s16_norm_s32_default(e);
    const int32_t en = q_s32_shl_s32_sat_default(e, k);
    const int32_t b = q_s32_mult_s32_s16_rnd_sat_default(l, lnConst);
    const int32_t c = q_s32_mult_s32_s16_rnd_sat_default(en, lnConst);
    const int32_t frac = q_s32_shl_s32_sat_default(
        q_s32_add_s32_s32_sat_default(b, q_s32_shl_s32_sat_default(1, iqOut - 4)), 3 - iqOut);
    return q_s32_add_s32_s32_sat_default(frac, q_s32_shl_s32_sat_default(c, 32 - iqOut - k));
}

int32_t q_scalar_log_default(int32_t x, int32_t inQ, int32_t outQ) {
    return q_log_compute_default(x, 31 - inQ, 31 - outQ, 11356);
}

void q_vector_log_default(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t floor,
                          int32_t len) {
    for (int32_t i = 0; i < len; ++i)
        out[i] = in[i] < floor ? 0 : q_log_compute_default(in[i], 31 - inQ, 31 - outQ, 11356);
}

void q_vector_log_inplace_default(int32_t* vec, int32_t inQ, int32_t outQ, int32_t floor, int32_t len) {
    q_vector_log_default(vec, vec, inQ, outQ, floor, len);
}

// ---------------------------------------------------------------- division

int32_t q_divide_int32_qx_default(int32_t num, int32_t den, int32_t Q) {
    if (num == 0) return 0;
    if (den == 0) return -1;  // a non-zero numerator over zero: -1 whatever its sign
    const bool negative = (num < 0) != (den < 0);
    const int32_t n0 = static_cast<int32_t>(q_u32_abs_s32_sat_default(num));
    const int32_t d0 = static_cast<int32_t>(q_u32_abs_s32_sat_default(den));
    const int32_t a = q_s16_norm_s32_default(n0);
    const int32_t b = q_s16_norm_s32_default(d0);
    // With both magnitudes shifted up to the top bit, their ratio lies between 1/2 and 2, so Q + b
    // - a + 1 quotient bits are enough.
    const int64_t d = q_s32_shl_s32_sat_default(d0, b);
    int64_t rem = q_s32_shl_s32_sat_default(n0, a);
    int32_t quot = 0;
    // For 1 / 2 in Q4, a = 30 and b = 29 give 4 steps, and quot runs 1, 2, 4, 8, which is 0.5. A
    // count of 0 or less leaves quot at 0.
    const int32_t steps = static_cast<int16_t>(static_cast<int64_t>(Q) + b - a + 1);
    // Both operands are normalised, so the remainder stays below 2d < 2^32.
    for (int32_t i = 0; i < steps && quot != INT32_MAX; ++i) {
        quot = q_s32_shl_s32_sat_default(quot, 1);
        if (rem >= d) {
            quot = q_s32_add_s32_s32_sat_default(quot, 1);
            rem -= d;
        }
        rem *= 2;
    }
    return negative ? -quot : quot;
}

// A zero denominator takes the general path: the quotient routine gives -1,
// negated for a negative numerator, so -1 for a positive and +1 for a
// negative numerator.
int32_t q_divide_qx_default(int32_t num, int32_t den, int32_t Q) {
    if (num == 0) return 0;
    const uint32_t an = q_u32_abs_s32_sat_default(num);
    const uint32_t ad = q_u32_abs_s32_sat_default(den);
    int32_t r;
    if (an == ad)
        r = Q == 31 ? INT32_MAX : q_s32_shl_s32_sat_default(1, Q);
    else
        r = q_divide_int32_qx_default(static_cast<int32_t>(an), static_cast<int32_t>(ad), Q);
    return (num < 0) != (den < 0) ? -r : r;
}

void q_vector_div_scalar_inplace_default(int32_t* vec, int32_t s, int32_t Q, int32_t len) {
    for (int32_t i = 0; i < len; ++i) vec[i] = q_divide_qx_default(vec[i], s, Q);
}

void q_vector_div_vector_inplace_default(int32_t* a, const int32_t* b, int32_t Q, int32_t len) {
    for (int32_t i = 0; i < len; ++i) a[i] = q_divide_qx_default(a[i], b[i], Q);
}

// ---------------------------------------------------------------- power

int32_t q_scalar_pow_default(int32_t* out, int32_t a, int32_t b, int32_t qin, int32_t qout) {
    int32_t r;
    // A negative base with a fractional exponent, and a zero base with any
    // exponent of 0 or more (0^0 included), give 0.
    if ((a < 0 && (b & 0xffff) != 0) || (b >= 0 && a == 0)) {
        r = 0;
    } else {
        // b is Q16, so the logarithm is taken in Q16 as well and the product is shifted back by
        // 16.
        const int32_t l = q_scalar_log_default(static_cast<int32_t>(q_u32_abs_s32_sat_default(a)), qin, 16);
        const int32_t p = sat32((static_cast<int64_t>(l) * b) >> 16);
        r = q_exp_x32_o32_cubic_scalar(nullptr, p, 16, 30 - qout);
        // Bit 16 of b is the parity of the integer exponent: -2 to the power 3.0 (0x30000) is
        // negated, to the power 2.0 (0x20000) it is not.
        if (a < 0 && (b & 0x10000) != 0) r = neg_sat32(r);
    }
    if (out != nullptr) *out = r;
    return r;
}

void q_vector_pow_vector_default(int32_t* out, const int32_t* a, const int32_t* b, int32_t qin, int32_t qout,
                                 int32_t len) {
    for (int32_t i = 0; i < len; ++i) q_scalar_pow_default(&out[i], a[i], b[i], qin, qout);
}

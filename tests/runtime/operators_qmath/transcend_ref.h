// Plain references of the fixed-point exponential, natural logarithm, square
// root and power, written from their defining rules with 64-bit arithmetic and
// explicit saturation (no call into the maths library under test). The
// element-wise, softmax and log-softmax expectations are built on them; each
// is anchored by answers worked by hand in transcend_ref_test.cpp.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tref {

inline int32_t sat32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
inline int16_t sat16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }

// Saturating shifts with the shift count taken as s16.
inline int32_t shl(int32_t x, int32_t n32);
inline int32_t shr(int32_t x, int32_t n32)
{
    const int32_t n = static_cast<int16_t>(n32);
    if (n == 0 || x == 0) return x;
    if (n < 0) return n < -30 ? (x > 0 ? INT32_MAX : INT32_MIN) : shl(x, -n);
    if (n > 30) return x < 0 ? -1 : 0;
    return static_cast<int32_t>(static_cast<int64_t>(x) >> n);
}
inline int32_t shl(int32_t x, int32_t n32)
{
    const int32_t n = static_cast<int16_t>(n32);
    if (n == 0 || x == 0) return x;
    if (n < 0) return n < -30 ? (x < 0 ? -1 : 0) : shr(x, -n);
    if (n > 30) return x > 0 ? INT32_MAX : INT32_MIN;
    return sat32(static_cast<int64_t>(x) * (int64_t{1} << n));
}
inline int32_t add(int32_t a, int32_t b) { return sat32(static_cast<int64_t>(a) + b); }
// x * v / 2^15, rounded half up, saturated.
inline int32_t mulr(int32_t x, int16_t v) { return sat32((static_cast<int64_t>(x) * v + 0x4000) >> 15); }
inline int16_t round16(int32_t x) { return static_cast<int16_t>(add(x, 0x8000) >> 16); }
// Left shifts that bring x to [0x40000000, 0x7fffffff] (or the negative
// counterpart); 0 for 0.
inline int32_t norm(int32_t x)
{
    if (x == 0) return 0;
    if (x == -1) return 31;
    int64_t v = x;
    int32_t n = 0;
    if (v > 0) {
        while (v < 0x40000000) { v *= 2; ++n; }
    } else {
        while (v >= -0x40000000) { v *= 2; ++n; }
    }
    return n;
}

// e^x, x in Q in_q, result in Q out_q: x times log2(e) (11818 in Q13) in
// Q16; its integer part moves the output shift, its fraction t evaluates
// 2^t = (1293 t^3 + 3682 t^2 + 11407 t + 16385) / 2^14 in Q30.
inline int32_t exp(int32_t x, int32_t in_q, int32_t out_q)
{
    int32_t v = sat32((static_cast<int64_t>(x) * 11818) >> 13);
    const int32_t in_shift = static_cast<int8_t>(in_q - 16);
    v = in_shift > 0 ? (v >> std::min(in_shift, 31)) : shl(v, -in_shift);
    const int32_t whole = std::clamp(v >> 16, -31, 31);
    const int32_t out_shift = std::clamp((30 - out_q) - whole, 0, 31);
    const int64_t r = v & 0xFFFF;
    const int16_t m = sat16(static_cast<int16_t>((1293 * r) >> 16) + int64_t{3682});
    const int64_t w = sat32(11407 * r + (int64_t{16385} << 16));
    const int32_t y = sat32(static_cast<int64_t>(static_cast<uint16_t>((r * r) >> 16)) * m + w);
    return shr(y, out_shift);
}

// ln(x), x in Q in_q, result in Q out_q; 0x80000000 for x <= 0. The base-2
// logarithm of the normalised mantissa by its polynomial, plus the exponent,
// both times ln 2 (11356 in Q14).
inline int32_t log(int32_t x, int32_t in_q, int32_t out_q)
{
    if (x <= 0) return INT32_MIN;
    const int32_t iq_in = 31 - in_q, iq_out = 31 - out_q;
    const int32_t n = norm(x);
    const int32_t m = shl(x, n - 1);
    const int16_t h = round16(m);
    int32_t t = mulr(add(mulr(m, 6030), -627477998), h);
    t = add(shl(t, 2), 1728033536);
    const int32_t l = add(shl(mulr(t, h), 2), -1199351058);
    const int32_t e = static_cast<int16_t>(iq_in - 1 - n);
    const int32_t k = norm(e);
    const int32_t en = shl(e, k);
    const int32_t b = mulr(l, 11356);
    const int32_t c = mulr(en, 11356);
    return add(shl(add(b, shl(1, iq_out - 4)), 3 - iq_out), shl(c, 32 - iq_out - k));
}

// sqrt(x), x in Q in_q, result in Q out_q; 0 for x < 1. The root of the
// normalised mantissa by its polynomial, times 2 to half the exponent.
inline int32_t sqrt(int32_t x, int32_t in_q, int32_t out_q)
{
    if (x < 1) return 0;
    const int32_t iq_in = 31 - in_q, iq_out = 31 - out_q;
    const int32_t e = static_cast<int16_t>(iq_in - norm(x) - 1) >> 1;
    const int32_t m = shl(x, iq_in - 2 * e - 2);
    const int16_t h = round16(m);
    int32_t t = add(mulr(m, 293), -55290762);
    t = shl(mulr(t, h), 2);
    t = mulr(add(t, 354655825), h);
    t = add(shl(t, 2), 232705337);
    t = add(t, shl(1, iq_out - e - 3));
    return shl(t, e - iq_out + 2);
}

// a^b, a in Q qin, b in Q16, result in Q qout: exp(b ln |a|), negated for a
// negative a and an odd whole exponent; 0 for a negative a with a
// fractional exponent and for 0 to a non-negative power.
inline int32_t pow(int32_t a, int32_t b, int32_t qin, int32_t qout)
{
    if ((a < 0 && (b & 0xFFFF) != 0) || (b >= 0 && a == 0)) return 0;
    const int32_t magnitude = a == INT32_MIN ? INT32_MAX : (a < 0 ? -a : a);
    const int32_t l = log(magnitude, qin, 16);
    const int32_t p = sat32((static_cast<int64_t>(l) * b) >> 16);
    const int32_t r = exp(p, 16, qout);
    return (a < 0 && (b & 0x10000) != 0) ? -r : r;
}

}  // namespace tref

// Private helpers of the fixed-point maths library: saturation to the integer
// widths and the 64-bit shift rules shared by the vector routines. Shift
// distances may come from model files, so every shift is total: a right shift
// of 63 or more gives the sign, a left shift saturates.
#ifndef Q_FXP_INTERNAL_H
#define Q_FXP_INTERNAL_H

#include <stdint.h>

#include <limits>

namespace q_fxp {

template <typename T>
inline T sat_to(int64_t v) {
    constexpr int64_t lo = std::numeric_limits<T>::min();
    constexpr int64_t hi = std::numeric_limits<T>::max();
    return static_cast<T>(v < lo ? lo : (v > hi ? hi : v));
}

inline int32_t sat32(int64_t v) { return sat_to<int32_t>(v); }
inline int16_t sat16(int64_t v) { return sat_to<int16_t>(v); }
inline int8_t sat8(int64_t v) { return sat_to<int8_t>(v); }

// p shifted left by n >= 0, saturated to the 64-bit range.
inline int64_t shl_sat64(int64_t p, int64_t n) {
    if (p == 0 || n == 0) return p;
    if (n >= 63) return p > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    if (p > (std::numeric_limits<int64_t>::max() >> n)) return std::numeric_limits<int64_t>::max();
    if (p < (std::numeric_limits<int64_t>::min() >> n)) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(static_cast<uint64_t>(p) << n);
}

// Arithmetic right shift by n >= 0; 63 or more leaves the sign.
inline int64_t asr64(int64_t p, int64_t n) { return p >> (n >= 63 ? 63 : n); }

// Arithmetic right shift of a 32-bit value by n >= 0; 31 or more leaves the sign.
inline int32_t asr32(int32_t v, int64_t n) { return v >> (n >= 31 ? 31 : n); }

// round-shift: for q > 0, (p + 2^(q-1)) >> q (rounding half up), for q <= 0,
// p << -q with saturation.
inline int64_t round_shift(int64_t p, int64_t q) {
    if (q <= 0) return shl_sat64(p, -q);
    if (q >= 63) return p >> 63;
    // (p + 2^(q-1)) >> q without the addition's overflow.
    return (p >> q) + ((p >> (q - 1)) & 1);
}

// trunc-shift: for q > 0, p >> q (arithmetic), for q <= 0, p << -q with saturation.
inline int64_t trunc_shift(int64_t p, int64_t q) {
    if (q <= 0) return shl_sat64(p, -q);
    return asr64(p, q);
}

inline int64_t add_sat64(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return a > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

// Negation that maps the most negative value to the largest positive one.
inline int32_t neg_sat32(int32_t v) { return v == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : -v; }

inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Saturating 32-bit shifts with the distance read as a signed 16-bit value: a
// negative distance shifts the other way; beyond 30 a left shift saturates
// and a right shift leaves the sign.
inline int32_t shr_sat32(int32_t x, int32_t n32);

inline int32_t shl_sat32(int32_t x, int32_t n32) {
    const int32_t n = static_cast<int16_t>(n32);
    if (n == 0 || x == 0) return x;
    if (n < 0) {
        if (n < -30) return x < 0 ? -1 : 0;
        return shr_sat32(x, -n);
    }
    if (n > 30) return x > 0 ? INT32_MAX : INT32_MIN;
    // Doubling n times saturates as soon as a doubling would change the sign.
    if (x > (INT32_MAX >> n)) return INT32_MAX;
    if (x < (INT32_MIN >> n)) return INT32_MIN;
    return static_cast<int32_t>(static_cast<uint32_t>(x) << n);
}

inline int32_t shr_sat32(int32_t x, int32_t n32) {
    const int32_t n = static_cast<int16_t>(n32);
    if (n == 0 || x == 0) return x;
    if (n < 0) {
        if (n < -30) return x > 0 ? INT32_MAX : INT32_MIN;
        return shl_sat32(x, -n);
    }
    if (n > 30) return x < 0 ? -1 : 0;
    return x >> n;
}

}  // namespace q_fxp

#endif  // Q_FXP_INTERNAL_H

// Vector routines. Each family is one template over its element types; the
// named entry points below pick the member.
#include "q_vector_lib.h"

#include <type_traits>

#include "host_clones.h"
#include "q_cubic.h"
#include "q_fxp_internal.h"

using namespace q_fxp;

namespace {

// ---------------------------------------------------------------- requantisation

template <typename TOut>
inline __attribute__((always_inline)) void quantize(TOut* out, const int32_t* in, int32_t offset, int32_t scale,
                                                    int32_t q, int32_t min, int32_t max, int32_t len) {
    // The scale counts as a signed 16-bit value: only its low half is used, so 65535 acts as -1.
    const int64_t s = static_cast<int16_t>(scale);
    if (q >= 1 && q <= 62) {
        // The usual shifts: |in x s| < 2^46, so the rounding shift and the
        // offset stay far inside 64 bits and the saturating steps below never
        // act. The same results without a branch per value.
        const int64_t off = offset;
        for (int32_t i = 0; i < len; ++i) {
            const int64_t p = in[i] * s;
            // Adding bit q - 1 of the product rounds half up: p = 5 with q = 1 gives 3, p = -5
            // gives -2. The offset is added after the shift, so it is in output units.
            const int64_t r = (p >> q) + ((p >> (q - 1)) & 1) + off;
            // The cast narrows without a check, so min and max must themselves lie in the range of
            // TOut.
            out[i] = static_cast<TOut>(r < min ? min : (r > max ? max : r));
        }
        return;
    }
    // Reached for q of 0 or less, where the product is shifted left, and for q of 63 or more,
    // where only its sign is left. A left shift can reach the 64-bit limits, so the offset is
    // added with saturation.
    for (int32_t i = 0; i < len; ++i) {
        const int64_t p = add_sat64(round_shift(in[i] * s, q), offset);
        out[i] = static_cast<TOut>(p < min ? min : (p > max ? max : p));
    }
}

// Requantises narrow inputs with an offset on each side. The scale keeps its full 32 bits here,
// unlike in quantize, and each step saturates to 32 bits before the next. With in = 10, offset_in
// = 2, scale = 3, q = 1 and offset_out = 5 it computes 8, then 24 >> 1 = 12, then 17, and clamps
// that to min and max.
template <typename TIn>
void quantize_offset(int32_t* out, const TIn* in, int32_t offset_out, int32_t offset_in, int32_t scale, int32_t q,
                     int32_t min, int32_t max, int32_t len) {
    for (int32_t i = 0; i < len; ++i) {
        const int32_t v = sat32(static_cast<int64_t>(in[i]) - offset_in);
        const int32_t p = sat32(round_shift(static_cast<int64_t>(v) * scale, q));
        const int32_t r = sat32(static_cast<int64_t>(p) + offset_out);
        out[i] = r < min ? min : (r > max ? max : r);
    }
}

// Piecewise linear: MinScale/MaxScale are either one s16 value or per-element
// s16 slopes (PReLU).
struct OneScale {
    int16_t v;
    // The index is ignored, so piecewise can read min_scale[i] in the same way for a single slope
    // and for an array of slopes.
    int16_t operator[](int32_t) const { return v; }
};
// Holds only the pointer: the caller's slope array must stay valid during the call and have an
// entry for each element whose segment uses it.
struct ScaleArray {
    const int16_t* v;
    int16_t operator[](int32_t i) const { return v[i]; }
};

// Shared body of the min-max and PReLU entry points. Each value takes the slope and offset of its
// segment, then goes through the rounding shift and the clamp. Both comparisons are strict, so a
// value equal to a threshold belongs to the middle segment; if the thresholds cross, the lower
// test wins.
template <typename TOut, typename Scales>
inline __attribute__((always_inline)) void piecewise(TOut* out, const int32_t* in, int32_t min_threshold, int32_t max_threshold, int32_t min_offset,
               int32_t mid_offset, int32_t max_offset, Scales min_scale, int32_t mid_scale, Scales max_scale,
               int32_t q, int32_t clip_min, int32_t clip_max, int32_t len) {
    const int16_t mid = static_cast<int16_t>(mid_scale);
    if (q >= 1 && q <= 62) {
        // The usual shifts, as in quantize: |x x scale| < 2^47, so the
        // rounding shift and the offset stay far inside 64 bits and the
        // saturating steps of the general loop never act. The segment is
        // picked without a branch per value, so the loop vectorises.
        for (int32_t i = 0; i < len; ++i) {
            const int32_t x = in[i];
            const bool below = x < min_threshold;
            const bool above = x > max_threshold;
            const int64_t scale = below ? min_scale[i] : (above ? max_scale[i] : mid);
            const int64_t offset = below ? min_offset : (above ? max_offset : mid_offset);
            const int64_t p = x * scale;
            const int64_t r = (p >> q) + ((p >> (q - 1)) & 1) + offset;
            out[i] = static_cast<TOut>(r < clip_min ? clip_min : (r > clip_max ? clip_max : r));
        }
        return;
    }
    // Same choice of segment for the other shift distances. A q of 0 or less shifts left and can
    // reach the 64-bit limits, hence the saturating addition of the offset.
    for (int32_t i = 0; i < len; ++i) {
        const int32_t x = in[i];
        int16_t scale;
        int32_t offset;
        if (x < min_threshold) {
            scale = min_scale[i];
            offset = min_offset;
        } else if (x > max_threshold) {
            scale = max_scale[i];
            offset = max_offset;
        } else {
            scale = mid;
            offset = mid_offset;
        }
        const int64_t p = add_sat64(round_shift(static_cast<int64_t>(x) * scale, q), offset);
        out[i] = static_cast<TOut>(p < clip_min ? clip_min : (p > clip_max ? clip_max : p));
    }
}

// ---------------------------------------------------------------- add and subtract

// out = sat(a + b) in the output type, or the exact sum for an s32 output of
// narrower operands ("wide").
template <typename TOut, typename TA, typename TB>
inline __attribute__((always_inline)) void add_vec(TOut* out, const TA* a, const TB* b, int32_t len) {
    if constexpr (std::is_same_v<TOut, int32_t> && std::is_same_v<TA, int32_t> && std::is_same_v<TB, int32_t>) {
        // 32-bit saturating sum without widening: the wrapped sum overflowed
        // exactly when both operands' signs differ from its sign, and then the
        // result is the limit on the operands' side. Vectorises as it stands.
        for (int32_t i = 0; i < len; ++i) {
            const int32_t x = a[i];
            const int32_t y = b[i];
            // Added as unsigned because signed overflow is undefined in C++. For x = INT32_MAX and
            // y = 1, r wraps to INT32_MIN, overflow becomes -1 and limit INT32_MAX, so the mask
            // picks INT32_MAX.
            const int32_t r = static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
            const int32_t overflow = ((x ^ r) & (y ^ r)) >> 31;  // -1 or 0
            const int32_t limit = (x >> 31) ^ INT32_MAX;           // INT32_MIN for x < 0
            out[i] = (r & ~overflow) | (limit & overflow);
        }
    } else {
        // For an s32 output the operands here have 8 or 16 bits, so the clamp never acts; for s8
        // and s16 outputs it does the saturation.
        for (int32_t i = 0; i < len; ++i) out[i] = sat_to<TOut>(static_cast<int64_t>(a[i]) + b[i]);
    }
}

// The scalar is first cut to TS and then added: with a signed 8-bit TS, s = 300 acts as 44. The
// sum is formed in 64 bits, so two 32-bit extremes reach the clamp without overflow.
template <typename TOut, typename TA, typename TS>
void add_scalar(TOut* out, const TA* a, int32_t s, int32_t len) {
    const int64_t sv = static_cast<TS>(s);
    for (int32_t i = 0; i < len; ++i) out[i] = sat_to<TOut>(a[i] + sv);
}

// Widening a[i] first makes the whole subtraction 64-bit, so INT32_MIN - 1 reaches the clamp
// intact and gives INT32_MIN. Narrow operands with an s32 output never need the clamp.
template <typename TOut, typename TA, typename TB>
void sub_vec(TOut* out, const TA* a, const TB* b, int32_t len) {
    for (int32_t i = 0; i < len; ++i) out[i] = sat_to<TOut>(static_cast<int64_t>(a[i]) - b[i]);
}

// Stores the exact difference of 8- and 16-bit elements, so no saturation is needed. With a 32-bit
// TA the subtraction could overflow; that width has its own loop in
// q_vector_sub_s32_s32_scalar_s32_default.
template <typename TA>
void sub_scalar_wide(int32_t* out, const TA* a, int32_t s, int32_t len) {
    const int32_t sv = static_cast<TA>(s);
    for (int32_t i = 0; i < len; ++i) out[i] = a[i] - sv;
}

template <typename TA>
void scalar_sub_wide(int32_t* out, int32_t s, const TA* a, int32_t len) {
    const int32_t sv = static_cast<TA>(s);
    for (int32_t i = 0; i < len; ++i) out[i] = sv - a[i];
}

// ---------------------------------------------------------------- multiply

// shl-sat(a x b, -q): 32-bit product shifted by the saturating 32-bit operator.
inline int32_t mul_shl_sat(int32_t p, int32_t q) {
    // A q above 0 becomes a right shift that rounds down, so p = -5 with q = 1 gives -3, and a q
    // below 0 a saturating left shift. The negation is done in unsigned arithmetic because
    // -INT32_MIN would overflow, and the operator reads only the low 16 bits of the distance.
    return q_s32_shl_s32_sat_default(p, static_cast<int32_t>(0u - static_cast<uint32_t>(q)));
}

// The product is formed in 32 bits, which holds for the types in use: the largest magnitude, 32768
// x 65535 = 2147450880, is still below 2^31. A 32-bit TA or TS would need mul_scalar_64.
template <typename TA, typename TS>
void mul_scalar_shl(int32_t* out, const TA* a, int32_t s, int32_t q, int32_t len) {
    const int32_t sv = static_cast<TS>(s);
    for (int32_t i = 0; i < len; ++i) out[i] = mul_shl_sat(a[i] * sv, q);
}

// Element-wise form of mul_scalar_shl, limited to 8- and 16-bit operands for the same reason:
// their largest product, 2^30, fits.
template <typename TA, typename TB>
void mul_vec_shl(int32_t* out, const TA* a, const TB* b, int32_t q, int32_t len) {
    for (int32_t i = 0; i < len; ++i) out[i] = mul_shl_sat(static_cast<int32_t>(a[i]) * b[i], q);
}

// s is 64 bits wide so that an unsigned 32-bit scalar keeps its value; its product with a 32-bit
// element still stays below 2^63 in magnitude. Round picks the shift at compile time: p = 7 with q
// = 2 gives 2 when rounding and 1 when not.
template <bool Round, typename TA>
void mul_scalar_64(int32_t* out, const TA* a, int64_t s, int32_t q, int32_t len) {
    for (int32_t i = 0; i < len; ++i) {
        const int64_t p = static_cast<int64_t>(a[i]) * s;
        out[i] = sat32(Round ? round_shift(p, q) : trunc_shift(p, q));
    }
}

template <bool Round, typename TA, typename TB>
void mul_vec_64(int32_t* out, const TA* a, const TB* b, int32_t q, int32_t len) {
    for (int32_t i = 0; i < len; ++i) {
        const int64_t p = static_cast<int64_t>(a[i]) * b[i];
        out[i] = sat32(Round ? round_shift(p, q) : trunc_shift(p, q));
    }
}

// Narrow rounding multiply: rounding right shift (or saturating left shift) of
// the product, saturated to the element type.
template <typename T>
void mul_vec_narrow_rnd(T* out, const T* a, const T* b, int32_t q, int32_t len) {
    for (int32_t i = 0; i < len; ++i) out[i] = sat_to<T>(round_shift(static_cast<int64_t>(a[i]) * b[i], q));
}

// In-place form with a scalar factor, which is cut to the element type first. The shift comes
// before the clamp, so in s8 100 x 2 with q = 1 gives 100; clamping the product to 127 first would
// lose it.
template <typename T>
void mul_scalar_narrow_rnd_inplace(T* a, int32_t s, int32_t q, int32_t len) {
    const int64_t sv = static_cast<T>(s);
    for (int32_t i = 0; i < len; ++i) a[i] = sat_to<T>(round_shift(a[i] * sv, q));
}

// ---------------------------------------------------------------- reductions and extremes

template <typename TA, typename TB>
int64_t dot(const TA* a, const TB* b, int32_t len) {
    uint64_t acc = 0;  // wraps rather than overflows on pathological lengths
    // A product of two 32-bit values is at most 2^62 in magnitude, so each term is exact; only the
    // running sum is taken modulo 2^64.
    for (int32_t i = 0; i < len; ++i) acc += static_cast<uint64_t>(static_cast<int64_t>(a[i]) * b[i]);
    return static_cast<int64_t>(acc);
}

// Adds vec to the value already in *acc and clamps after each element, so the result depends on
// the order: from 0, the elements INT32_MAX, 1, -1 end at INT32_MAX - 1, not at INT32_MAX. A len
// of 0 leaves *acc as it was.
template <typename T>
void row_sum(int32_t* acc, const T* vec, int32_t len) {
    int32_t s = *acc;
    for (int32_t i = 0; i < len; ++i) s = sat32(static_cast<int64_t>(s) + vec[i]);
    *acc = s;
}

template <typename T>
T get_max(const T* vec, int32_t len) {
    // An empty vector gives 0, which a caller cannot tell from a real maximum of 0. The test also
    // keeps vec[0] from being read when there is none.
    if (len <= 0) return 0;
    // Starting from the first element, not from 0, gives the right answer for all-negative data.
    T m = vec[0];
    for (int32_t i = 1; i < len; ++i)
        if (vec[i] > m) m = vec[i];
    return m;
}

// Max is a compile-time switch between the larger and the smaller element. Results are widened to
// s32 with their value unchanged, so nothing is clamped.
template <bool Max, typename T>
void extreme_vec(int32_t* out, const T* a, const T* b, int32_t len) {
    for (int32_t i = 0; i < len; ++i) out[i] = Max ? (a[i] > b[i] ? a[i] : b[i]) : (a[i] < b[i] ? a[i] : b[i]);
}

template <bool Max, typename T>
void extreme_scalar(int32_t* out, const T* a, int32_t s, int32_t len) {
    // The scalar is cut to the element type before comparing, so for s8 elements s = 200 acts as
    // -56.
    const T sv = static_cast<T>(s);
    for (int32_t i = 0; i < len; ++i) out[i] = Max ? (a[i] > sv ? a[i] : sv) : (a[i] < sv ? a[i] : sv);
}

template <typename TIn>
void widen(const TIn* in, int32_t* out, int32_t len) {
    for (int32_t i = 0; i < len; ++i) out[i] = in[i];
}

// a - zero truncated to s16; only the low 16 bits count, so the difference
// is formed modulo 2^32 and a zero point from a model cannot overflow it.
inline int16_t low16_diff(int32_t a, int32_t zero) {
    return static_cast<int16_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(zero));
}

// Shift of the quadratic: a negative distance (bit 7 of the low byte) is a
// left shift by its magnitude, otherwise an arithmetic right shift.
inline int32_t quad_shift(int32_t v, int32_t shift) {
    const int32_t d = static_cast<int8_t>(shift);
    // Distances run from -128 to 127, beyond the width of v: a left shift then saturates and asr32
    // leaves the sign. A shift byte of 254 means -2, so v = 3 becomes 12.
    return d < 0 ? q_s32_shl_s32_sat_default(v, -d) : asr32(v, d);
}

}  // namespace

// ---------------------------------------------------------------- requantisation

// The requantisations to 8 and 16 bits follow every product layer; their
// 64-bit steps vectorise only with 64-bit vector shifts, so they are built per
// instruction set too and the loader picks the widest the processor has.
// Integer results are the same in every copy.
#define Q_VECTOR_CLONES HOST_CLONES("arch=x86-64-v4", "default")

// TOut is deduced from out, so the entry points of this family differ only in the element type and
// in whether clones are built.
Q_VECTOR_CLONES void q_vector_quantize_s32_s8_default(int8_t* out, const int32_t* in, int32_t offset, int32_t scale, int32_t q,
                                      int32_t min, int32_t max, int32_t len) {
    quantize(out, in, offset, scale, q, min, max, len);
}
Q_VECTOR_CLONES void q_vector_quantize_s32_s16_default(int16_t* out, const int32_t* in, int32_t offset,
                                                       int32_t scale, int32_t q, int32_t min, int32_t max,
                                                       int32_t len) {
    quantize(out, in, offset, scale, q, min, max, len);
}
void q_vector_quantize_s32_u8_default(uint8_t* out, const int32_t* in, int32_t offset, int32_t scale, int32_t q,
                                      int32_t min, int32_t max, int32_t len) {
    quantize(out, in, offset, scale, q, min, max, len);
}
void q_vector_quantize_s32_u16_default(uint16_t* out, const int32_t* in, int32_t offset, int32_t scale, int32_t q,
                                       int32_t min, int32_t max, int32_t len) {
    quantize(out, in, offset, scale, q, min, max, len);
}
void q_vector_quantize_s32_s32_default(int32_t* out, const int32_t* in, int32_t offset, int32_t scale, int32_t q,
                                       int32_t min, int32_t max, int32_t len) {
    quantize(out, in, offset, scale, q, min, max, len);
}
void q_vector_quantize_offset_s8_s32_default(int32_t* out, const int8_t* in, int32_t offset_out, int32_t offset_in,
                                             int32_t scale, int32_t q, int32_t min, int32_t max, int32_t len) {
    quantize_offset(out, in, offset_out, offset_in, scale, q, min, max, len);
}
void q_vector_quantize_offset_s16_s32_default(int32_t* out, const int16_t* in, int32_t offset_out,
                                              int32_t offset_in, int32_t scale, int32_t q, int32_t min, int32_t max,
                                              int32_t len) {
    quantize_offset(out, in, offset_out, offset_in, scale, q, min, max, len);
}

// Generates the single-slope entry points. Both outer slopes are cut to their low 16 bits and
// wrapped in OneScale, and TOut fixes the output type; the macro is removed again once the five
// functions exist.
#define Q_MIN_MAX_DEF(name, TOut)                                                                               \
    Q_VECTOR_CLONES void name(TOut* out, const int32_t* in, int32_t min_threshold, int32_t max_threshold, int32_t min_offset,   \
              int32_t mid_offset, int32_t max_offset, int32_t min_scale, int32_t mid_scale, int32_t max_scale,  \
              int32_t q, int32_t clip_min, int32_t clip_max, int32_t len) {                                     \
        piecewise(out, in, min_threshold, max_threshold, min_offset, mid_offset, max_offset,                    \
                  OneScale{static_cast<int16_t>(min_scale)}, mid_scale, OneScale{static_cast<int16_t>(max_scale)}, \
                  q, clip_min, clip_max, len);                                                                  \
    }
Q_MIN_MAX_DEF(q_vector_min_max_s32_s8_default, int8_t)
Q_MIN_MAX_DEF(q_vector_min_max_s32_s16_default, int16_t)
Q_MIN_MAX_DEF(q_vector_min_max_s32_s32_default, int32_t)
Q_MIN_MAX_DEF(q_vector_min_max_s32_u8_default, uint8_t)
Q_MIN_MAX_DEF(q_vector_min_max_s32_u16_default, uint16_t)
#undef Q_MIN_MAX_DEF

#define Q_PRELU_DEF(name, TOut)                                                                                 \
    void name(TOut* out, const int32_t* in, int32_t min_threshold, int32_t max_threshold, int32_t min_offset,   \
              int32_t mid_offset, int32_t max_offset, const int16_t* min_scale, int32_t mid_scale,              \
              const int16_t* max_scale, int32_t q, int32_t clip_min, int32_t clip_max, int32_t len) {           \
        piecewise(out, in, min_threshold, max_threshold, min_offset, mid_offset, max_offset,                    \
                  ScaleArray{min_scale}, mid_scale, ScaleArray{max_scale}, q, clip_min, clip_max, len);          \
    }
Q_PRELU_DEF(q_vector_prelu_s32_s8_default, int8_t)
Q_PRELU_DEF(q_vector_prelu_s32_s16_default, int16_t)
Q_PRELU_DEF(q_vector_prelu_s32_s32_default, int32_t)
Q_PRELU_DEF(q_vector_prelu_s32_u8_default, uint8_t)
Q_PRELU_DEF(q_vector_prelu_s32_u16_default, uint16_t)
#undef Q_PRELU_DEF

void min_max_quadratic_default(int32_t* out, const int32_t* in, int32_t min_x, int32_t max_x, int32_t c1_min,
                               int32_t c0_min, int32_t c1_max, int32_t c0_max, int32_t c2_mid, int32_t c1_mid,
                               int32_t c0_mid, int32_t /*reserved*/, int32_t input_shift, int32_t output_shift,
                               int32_t len) {
    // Outside min_x to max_x the output is the line c0 + (c1 * x >> 11). Between them it is c0_mid
    // + (c2_mid * y >> 11), where s is x shifted by input_shift and y is s * (s + c1_mid) shifted
    // by output_shift. With both shifts 0, x = 100, c1_mid = 0, c2_mid = 2048 and c0_mid = 5, y is
    // 10000 and the result 10005.
    for (int32_t i = 0; i < len; ++i) {
        const int32_t x = in[i];
        int32_t slope, offset, y;
        if (x < min_x) {
            slope = c1_min;
            offset = c0_min;
            y = x;
        } else if (x > max_x) {
            slope = c1_max;
            offset = c0_max;
            y = x;
        } else {
            // The cast keeps the low 16 bits without clamping, so input_shift has to bring the
            // whole middle range into s16: x = 40000 becomes 20000 with a shift of 1 but -25536
            // with none.
            const int16_t s = static_cast<int16_t>(quad_shift(x, input_shift));
            // Only the low 16 bits of c1_mid + s are kept, so the sum may wrap.
            const int16_t c = static_cast<int16_t>(static_cast<uint32_t>(c1_mid) + static_cast<uint32_t>(s));
            y = quad_shift(static_cast<int32_t>(s) * c, output_shift);
            slope = c2_mid;
            offset = c0_mid;
        }
        // Slopes are Q11, 2048 standing for 1.0, and only their low 16 bits count. The offset is
        // added after the shift, in 64 bits, so the sum is clamped instead of wrapping.
        out[i] = sat32(offset + ((static_cast<int64_t>(static_cast<int16_t>(slope)) * y) >> 11));
    }
}

// ---------------------------------------------------------------- add and subtract

void q_vector_add_s32_s32_scalar_s32_default(int32_t* out, const int32_t* a, int32_t s, int32_t len) {
    add_scalar<int32_t, int32_t, int32_t>(out, a, s, len);
}
void q_vector_add_s16_s16_scalar_s16_default(int16_t* out, const int16_t* a, int32_t s, int32_t len) {
    add_scalar<int16_t, int16_t, int16_t>(out, a, s, len);
}
void q_vector_add_s8_s8_scalar_s8_default(int8_t* out, const int8_t* a, int32_t s, int32_t len) {
    add_scalar<int8_t, int8_t, int8_t>(out, a, s, len);
}
// Input and scalar are s16 but the output is s32, so the exact sum is stored and 32767 + 1 gives
// 32768.
void q_vector_add_s16_s16_scalar_s32_default(int32_t* out, const int16_t* a, int32_t s, int32_t len) {
    add_scalar<int32_t, int16_t, int16_t>(out, a, s, len);
}
void q_vector_add_s8_s8_scalar_s32_default(int32_t* out, const int8_t* a, int32_t s, int32_t len) {
    add_scalar<int32_t, int8_t, int8_t>(out, a, s, len);
}
// The scalar is read as unsigned: s = -1 is added as 65535.
void q_vector_add_u16_u16_scalar_s32_default(int32_t* out, const uint16_t* a, int32_t s, int32_t len) {
    add_scalar<int32_t, uint16_t, uint16_t>(out, a, s, len);
}
void q_vector_add_u8_u8_scalar_s32_default(int32_t* out, const uint8_t* a, int32_t s, int32_t len) {
    add_scalar<int32_t, uint8_t, uint8_t>(out, a, s, len);
}
Q_VECTOR_CLONES void q_vector_add_s32_s32_vector_s32_default(int32_t* out, const int32_t* a, const int32_t* b,
                                                         int32_t len) {
    add_vec(out, a, b, len);
}
void q_vector_add_s8_s8_vector_s32_default(int32_t* out, const int8_t* a, const int8_t* b, int32_t len) {
    add_vec(out, a, b, len);
}
void q_vector_add_s16_s16_vector_s32_default(int32_t* out, const int16_t* a, const int16_t* b, int32_t len) {
    add_vec(out, a, b, len);
}
// The bias of every product row: built per instruction set as the requantisations.
Q_VECTOR_CLONES void q_vector_add_s32_vector_s32_inplace_default(int32_t* a, const int32_t* b, int32_t len) {
    add_vec(a, a, b, len);
}
// Output and first operand are the same array, which works because add_vec reads element i before
// writing it and needs no earlier element again.
void q_vector_add_s16_vector_s16_inplace_default(int16_t* a, const int16_t* b, int32_t len) { add_vec(a, a, b, len); }
void q_vector_add_s8_vector_s8_inplace_default(int8_t* a, const int8_t* b, int32_t len) { add_vec(a, a, b, len); }
void q_vector_add_s32_scalar_s32_inplace_default(int32_t* a, int32_t s, int32_t len) {
    add_scalar<int32_t, int32_t, int32_t>(a, a, s, len);
}
void q_vector_sub_s32_s32_vector_s32_default(int32_t* out, const int32_t* a, const int32_t* b, int32_t len) {
    sub_vec(out, a, b, len);
}
void q_vector_sub_s16_s16_vector_s32_default(int32_t* out, const int16_t* a, const int16_t* b, int32_t len) {
    sub_vec(out, a, b, len);
}
void q_vector_sub_s8_s8_vector_s32_default(int32_t* out, const int8_t* a, const int8_t* b, int32_t len) {
    sub_vec(out, a, b, len);
}
// The scalar keeps its full 32 bits and the difference is clamped, unlike in the 8- and 16-bit
// forms below, which cut the scalar and store the exact difference.
void q_vector_sub_s32_s32_scalar_s32_default(int32_t* out, const int32_t* a, int32_t s, int32_t len) {
    for (int32_t i = 0; i < len; ++i) out[i] = sat32(static_cast<int64_t>(a[i]) - s);
}
void q_vector_sub_s8_s8_scalar_s32_default(int32_t* out, const int8_t* a, int32_t s, int32_t len) {
    sub_scalar_wide(out, a, s, len);
}
void q_vector_sub_s16_s16_scalar_s32_default(int32_t* out, const int16_t* a, int32_t s, int32_t len) {
    sub_scalar_wide(out, a, s, len);
}
void q_scalar_sub_s8_s8_vector_s32_default(int32_t* out, int32_t s, const int8_t* a, int32_t len) {
    scalar_sub_wide(out, s, a, len);
}
void q_scalar_sub_s16_s16_vector_s32_default(int32_t* out, int32_t s, const int16_t* a, int32_t len) {
    scalar_sub_wide(out, s, a, len);
}
void q_scalar_sub_s32_s32_vector_s32_default(int32_t* out, int32_t s, const int32_t* a, int32_t len) {
    // Wraps modulo 2^32, as the 32-bit subtraction of the element type does.
    for (int32_t i = 0; i < len; ++i)
        out[i] = static_cast<int32_t>(static_cast<uint32_t>(s) - static_cast<uint32_t>(a[i]));
}
void q_vector_sub_vector_sat_inplace_default(int32_t* a, const int32_t* b, int32_t len) { sub_vec(a, a, b, len); }
void q_vector_sub_scalar_default(int32_t* out, const int32_t* a, int32_t s, int32_t len) {
    q_vector_sub_s32_s32_scalar_s32_default(out, a, s, len);
}

// ---------------------------------------------------------------- multiply

void q_vector_mul_s32_s32_scalar_s32_default(int32_t* out, const int32_t* a, int32_t s, int32_t q, int32_t len) {
    // Rounds down where the _rnd form rounds half up: a = -3, s = 1, q = 1 gives -2 here and -1
    // there.
    mul_scalar_64<false>(out, a, s, q, len);
}
void q_vector_mul_s32_s32_scalar_s32_rnd_default(int32_t* out, const int32_t* a, int32_t s, int32_t q,
                                                 int32_t len) {
    mul_scalar_64<true>(out, a, s, q, len);
}
void q_vector_mul_s32_u32_scalar_s32_rnd_default(int32_t* out, const int32_t* a, uint32_t s, int32_t q,
                                                 int32_t len) {
    // Widened from unsigned, so a scale of 0x80000000 stays +2^31 instead of turning negative.
    mul_scalar_64<true>(out, a, static_cast<int64_t>(s), q, len);
}
void q_vector_mul_s32_s16_scalar_s32_rnd_default(int32_t* out, const int32_t* a, int32_t s, int32_t q,
                                                 int32_t len) {
    // Only the low 16 bits of s count, read as signed; the elements keep their full width, so the
    // 64-bit product is still needed.
    mul_scalar_64<true>(out, a, static_cast<int16_t>(s), q, len);
}
void q_vector_mul_s32_s8_scalar_s32_rnd_default(int32_t* out, const int32_t* a, int32_t s, int32_t q, int32_t len) {
    mul_scalar_64<true>(out, a, static_cast<int8_t>(s), q, len);
}
void q_vector_mul_s16_s32_scalar_s32_rnd_default(int32_t* out, const int16_t* a, int32_t s, int32_t q,
                                                 int32_t len) {
    mul_scalar_64<true>(out, a, s, q, len);
}
// The 8- and 16-bit products go through the 32-bit shift operator, so this group rounds down,
// without the half-up rounding of the _rnd forms.
void q_vector_mul_s8_s8_scalar_s32_default(int32_t* out, const int8_t* a, int32_t s, int32_t q, int32_t len) {
    mul_scalar_shl<int8_t, int8_t>(out, a, s, q, len);
}
void q_vector_mul_s8_u16_scalar_s32_default(int32_t* out, const int8_t* a, int32_t s, int32_t q, int32_t len) {
    // A negative s is read as a large unsigned factor: -1 multiplies by 65535.
    mul_scalar_shl<int8_t, uint16_t>(out, a, s, q, len);
}
void q_vector_mul_s8_s16_scalar_s32_default(int32_t* out, const int8_t* a, int32_t s, int32_t q, int32_t len) {
    mul_scalar_shl<int8_t, int16_t>(out, a, s, q, len);
}
void q_vector_mul_s16_s8_scalar_s32_default(int32_t* out, const int16_t* a, int32_t s, int32_t q, int32_t len) {
    mul_scalar_shl<int16_t, int8_t>(out, a, s, q, len);
}
void q_vector_mul_s16_s16_scalar_s32_default(int32_t* out, const int16_t* a, int32_t s, int32_t q, int32_t len) {
    mul_scalar_shl<int16_t, int16_t>(out, a, s, q, len);
}
void q_vector_mul_s16_u16_scalar_s32_default(int32_t* out, const int16_t* a, int32_t s, int32_t q, int32_t len) {
    mul_scalar_shl<int16_t, uint16_t>(out, a, s, q, len);
}
// Rounds half up, while q_vector_mul_vector_inplace_default below rounds down; the names do not
// show the difference.
void q_vector_mul_s32_scalar_s32_inplace_default(int32_t* a, int32_t s, int32_t q, int32_t len) {
    mul_scalar_64<true>(a, a, s, q, len);
}
void q_vector_mul_s16_scalar_s16_inplace_default(int16_t* a, int32_t s, int32_t q, int32_t len) {
    mul_scalar_narrow_rnd_inplace(a, s, q, len);
}
void q_vector_mul_s8_scalar_s8_inplace_default(int8_t* a, int32_t s, int32_t q, int32_t len) {
    mul_scalar_narrow_rnd_inplace(a, s, q, len);
}
void q_vector_mul_s32_s32_vector_s32_default(int32_t* out, const int32_t* a, const int32_t* b, int32_t q,
                                             int32_t len) {
    mul_vec_64<false>(out, a, b, q, len);
}
void q_vector_mul_s32_s32_vector_s32_rnd_default(int32_t* out, const int32_t* a, const int32_t* b, int32_t q,
                                                 int32_t len) {
    mul_vec_64<true>(out, a, b, q, len);
}
void q_vector_mul_s16_s16_vector_s16_rnd_default(int16_t* out, const int16_t* a, const int16_t* b, int32_t q,
                                                 int32_t len) {
    mul_vec_narrow_rnd(out, a, b, q, len);
}
void q_vector_mul_s8_s8_vector_s8_rnd_default(int8_t* out, const int8_t* a, const int8_t* b, int32_t q,
                                              int32_t len) {
    mul_vec_narrow_rnd(out, a, b, q, len);
}
void q_vector_mul_s16_s8_vector_s32_default(int32_t* out, const int16_t* a, const int8_t* b, int32_t q,
                                            int32_t len) {
    mul_vec_shl(out, a, b, q, len);
}
void q_vector_mul_s16_s16_vector_s32_default(int32_t* out, const int16_t* a, const int16_t* b, int32_t q,
                                             int32_t len) {
    mul_vec_shl(out, a, b, q, len);
}
void q_vector_mul_s8_s8_vector_s32_default(int32_t* out, const int8_t* a, const int8_t* b, int32_t q, int32_t len) {
    mul_vec_shl(out, a, b, q, len);
}
void q_vector_mul_s32_s8_vector_s32_rnd_default(int32_t* out, const int32_t* a, const int8_t* b, int32_t q,
                                                int32_t len) {
    mul_vec_64<true>(out, a, b, q, len);
}
// Rounds half up like the _rnd form above, although its name does not say so.
void q_vector_mul_vector_s32_s32_s16_default(int32_t* out, const int32_t* a, const int16_t* b, int32_t q,
                                             int32_t len) {
    mul_vec_64<true>(out, a, b, q, len);
}
void q_vector_mul_vector_inplace_default(int32_t* a, const int32_t* b, int32_t q, int32_t len) {
    mul_vec_64<false>(a, a, b, q, len);
}
void q_scalar_mul_inplace_default(int32_t* value, int32_t b, int32_t q) {
    *value = sat32(trunc_shift(static_cast<int64_t>(*value) * b, q));
}
// q is read as a signed 16-bit value, so 65537 acts as 1, whereas q_scalar_mul_inplace_default
// uses q in full. Both round down.
int32_t q_dw_s32_multiply_s32_s32_default(int32_t a, int32_t b, int32_t q) {
    return sat32(trunc_shift(static_cast<int64_t>(a) * b, static_cast<int16_t>(q)));
}
// Clamps twice: the 32-bit shift saturates first, then the result is limited to the s16 range, so
// 300 x 300 with q = 0 gives 32767.
int16_t q_dw_s16_multiply_s16_s16_default(int32_t a, int32_t b, int32_t q) {
    return sat16(mul_shl_sat(static_cast<int16_t>(a) * static_cast<int16_t>(b), q));
}
int8_t q_dw_s8_multiply_s8_s8_default(int32_t a, int32_t b, int32_t q) {
    return sat8(mul_shl_sat(static_cast<int8_t>(a) * static_cast<int8_t>(b), q));
}
// Adds b[i] * (a[i] - zero_a) to what out already holds, so the caller has to set out first. The
// product is clamped to s8 but the addition wraps modulo 256: out = 100 plus a clamped 127 gives
// -29.
void q_vector_muladd_s8_s8_vector_s8_default(int8_t* out, const int8_t* a, const int8_t* b, int32_t zero_a,
                                             int32_t len) {
    for (int32_t i = 0; i < len; ++i) {
        const int16_t d = low16_diff(a[i], zero_a);
        const int8_t p = sat8(static_cast<int32_t>(b[i]) * d);
        out[i] = static_cast<int8_t>(static_cast<uint8_t>(out[i]) + static_cast<uint8_t>(p));
    }
}
void q_vector_muladd_s8_s8_scalar_s8_default(int8_t* out, const int8_t* a, int32_t s, int32_t zero_a, int32_t len) {
    const int32_t sv = static_cast<int8_t>(s);
    for (int32_t i = 0; i < len; ++i) {
        const int16_t d = low16_diff(a[i], zero_a);
        // The product of an s8 and an s16 value is at most 2^22 in magnitude, so 32 bits hold it
        // before the clamp.
        const int8_t p = sat8(sv * d);
        out[i] = static_cast<int8_t>(static_cast<uint8_t>(out[i]) + static_cast<uint8_t>(p));
    }
}
// Rescales without a factor: q above 0 divides by 2^q, rounding half up, and q below 0 multiplies,
// with clamping. For a = 6, q = 2 gives 2 and q = -2 gives 24.
void q_vector_shift_s32_rnd_default(int32_t* out, const int32_t* a, int32_t q, int32_t len) {
    for (int32_t i = 0; i < len; ++i) out[i] = sat32(round_shift(a[i], q));
}

// ---------------------------------------------------------------- reductions, extremes, conversions

int32_t q_vector_sum_default(const int32_t* vec, int32_t len) {
    int32_t s = 0;
    // Uses the running clamp of row_sum, so once a limit is hit the result may differ from the
    // exact sum clamped at the end; q_vector_sum_s32_s64_default gives the exact sum.
    row_sum(&s, vec, len);
    return s;
}
int64_t q_vector_sum_s32_s64_default(const int32_t* vec, int32_t len) {
    int64_t s = 0;
    // No clamp is needed: fewer than 2^31 elements of at most 2^31 in magnitude stay below 2^62.
    for (int32_t i = 0; i < len; ++i) s += vec[i];
    return s;
}
int64_t q_vector_dot_s32_s32_out_s64_default(const int32_t* a, const int32_t* b, int32_t len) { return dot(a, b, len); }
int64_t q_vector_dot_s8_s8_out_s64_default(const int8_t* a, const int8_t* b, int32_t len) { return dot(a, b, len); }
int64_t q_vector_dot_s16_s8_out_s64_default(const int16_t* a, const int8_t* b, int32_t len) { return dot(a, b, len); }
int64_t q_vector_dot_s16_s16_out_s64_default(const int16_t* a, const int16_t* b, int32_t len) {
    return dot(a, b, len);
}
// The accumulator is read as well as written, so the caller sets its start value and can carry the
// sum over several calls.
void q_vector_row_sum_s8_out_s32_inplace_default(int32_t* accumulator, const int8_t* vec, int32_t len) {
    row_sum(accumulator, vec, len);
}
void q_vector_row_sum_s16_out_s32_inplace_default(int32_t* accumulator, const int16_t* vec, int32_t len) {
    row_sum(accumulator, vec, len);
}
int8_t q_vector_get_max_s8_default(const int8_t* vec, int32_t len) { return get_max(vec, len); }
int16_t q_vector_get_max_s16_default(const int16_t* vec, int32_t len) { return get_max(vec, len); }
int32_t q_vector_get_max_s32_default(const int32_t* vec, int32_t len) { return get_max(vec, len); }
void q_vector_max_scalar_default(int32_t* out, const int32_t* a, int32_t s, int32_t len) {
    extreme_scalar<true>(out, a, s, len);
}
void q_vector_min_vector_s8_s8_s32_default(int32_t* out, const int8_t* a, const int8_t* b, int32_t len) {
    extreme_vec<false>(out, a, b, len);
}
void q_vector_min_vector_s16_s16_s32_default(int32_t* out, const int16_t* a, const int16_t* b, int32_t len) {
    extreme_vec<false>(out, a, b, len);
}
void q_vector_min_vector_s32_s32_s32_default(int32_t* out, const int32_t* a, const int32_t* b, int32_t len) {
    extreme_vec<false>(out, a, b, len);
}
void q_vector_max_vector_s8_s8_s32_default(int32_t* out, const int8_t* a, const int8_t* b, int32_t len) {
    extreme_vec<true>(out, a, b, len);
}
void q_vector_max_vector_s16_s16_s32_default(int32_t* out, const int16_t* a, const int16_t* b, int32_t len) {
    extreme_vec<true>(out, a, b, len);
}
void q_vector_max_vector_s32_s32_s32_default(int32_t* out, const int32_t* a, const int32_t* b, int32_t len) {
    extreme_vec<true>(out, a, b, len);
}
void q_vector_min_scalar_s8_s8_s32_default(int32_t* out, const int8_t* a, int32_t s, int32_t len) {
    extreme_scalar<false>(out, a, s, len);
}
void q_vector_min_scalar_s16_s16_s32_default(int32_t* out, const int16_t* a, int32_t s, int32_t len) {
    extreme_scalar<false>(out, a, s, len);
}
void q_vector_min_scalar_s32_s32_s32_default(int32_t* out, const int32_t* a, int32_t s, int32_t len) {
    extreme_scalar<false>(out, a, s, len);
}
void q_vector_max_scalar_s8_s8_s32_default(int32_t* out, const int8_t* a, int32_t s, int32_t len) {
    extreme_scalar<true>(out, a, s, len);
}
void q_vector_max_scalar_s16_s16_s32_default(int32_t* out, const int16_t* a, int32_t s, int32_t len) {
    extreme_scalar<true>(out, a, s, len);
}
void q_vector_max_scalar_s32_s32_s32_default(int32_t* out, const int32_t* a, int32_t s, int32_t len) {
    extreme_scalar<true>(out, a, s, len);
}
// Clamps instead of cutting bits, so 40000 becomes 32767. Here and in the two widening routines
// below the input pointer comes before the output pointer, unlike in the arithmetic routines
// above.
void q_vector_conv_x32_x16_default(const int32_t* in, int16_t* out, int32_t len) {
    for (int32_t i = 0; i < len; ++i) out[i] = sat16(in[i]);
}
// The value is kept, sign included; elements grow from 2 to 4 bytes, so in and out cannot be the
// same buffer.
void q_vector_conv_x16_x32_default(const int16_t* in, int32_t* out, int32_t len) { widen(in, out, len); }
void q_vector_conv_x8_x32_default(const int8_t* in, int32_t* out, int32_t len) { widen(in, out, len); }

// ---------------------------------------------------------------- activations

void q_sigmoid_compute_helper(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t len) {
    // The cubic sigmoid takes its output format as 31 - outQ, while tanh and exp pass 30 - outQ
    // and gelu, swish and hardswish pass outQ itself; the conversions cannot be exchanged between
    // them.
    q_sigmoid_x32_o32_cubic(out, in, inQ, 31 - outQ, len);
}
void q_vector_sigmoid_default(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t len) {
    q_sigmoid_compute_helper(out, in, inQ, outQ, len);
}
// Passes the same array as output and input, so it relies on q_sigmoid_x32_o32_cubic being able to
// work in place.
void q_vector_sigmoid_inplace_default(int32_t* vec, int32_t inQ, int32_t outQ, int32_t len) {
    q_sigmoid_compute_helper(vec, vec, inQ, outQ, len);
}
void q_tanh_compute_helper(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t len) {
    q_tanh_x32_o32_cubic(out, in, inQ, 30 - outQ, len);
}
void q_vector_tanh_default(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t len) {
    q_tanh_compute_helper(out, in, inQ, outQ, len);
}
void q_vector_tanh_inplace_default(int32_t* vec, int32_t inQ, int32_t outQ, int32_t len) {
    q_tanh_compute_helper(vec, vec, inQ, outQ, len);
}
void q_exp_compute_helper(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t len) {
    q_exp_x32_o32_cubic(out, in, inQ, 30 - outQ, len);
}
void q_vector_exp_default(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t len) {
    q_exp_compute_helper(out, in, inQ, outQ, len);
}
void q_vector_exp_inplace_default(int32_t* vec, int32_t inQ, int32_t outQ, int32_t len) {
    q_exp_compute_helper(vec, vec, inQ, outQ, len);
}
int32_t q_exp_compute_scalar_default(int32_t* out, int32_t x, int32_t inQ, int32_t outQ) {
    return q_exp_x32_o32_cubic_scalar(out, x, inQ, 30 - outQ);
}
// The old *value is passed as the argument and its address as the output; the returned value is
// not used.
void q_scalar_exp_inplace_default(int32_t* value, int32_t inQ, int32_t outQ) {
    q_exp_x32_o32_cubic_scalar(value, *value, inQ, 30 - outQ);
}
// outQ goes through unconverted, and the same holds for the in-place gelu, swish and hardswish
// below.
void q_gelu_compute_default(int32_t* out, const int32_t* in, int32_t inQ, int32_t outQ, int32_t len) {
    q_gelu_x32_o32_cubic(out, in, inQ, outQ, len);
}
void q_vector_gelu_inplace_default(int32_t* vec, int32_t inQ, int32_t outQ, int32_t len) {
    q_gelu_x32_o32_cubic(vec, vec, inQ, outQ, len);
}
void q_vector_swish_inplace_default(int32_t* vec, int32_t inQ, int32_t outQ, int32_t len) {
    q_swish_x32_o32_cubic(vec, vec, inQ, outQ, len);
}
void q_vector_hardswish_inplace_default(int32_t* vec, int32_t inQ, int32_t outQ, int32_t len) {
    q_hardswish_x32_o32_cubic(vec, vec, inQ, outQ, len);
}

// Sigmoid and tanh of the recurrent references, evaluated here from the
// piecewise-cubic rule itself (scale, symmetry, segment, cubic, offset and
// output shift, all in 64-bit arithmetic with explicit saturation) over the
// shared coefficient tables, without calling the maths library under test.
#pragma once

#include <algorithm>
#include <cstdint>

#include "cubic_tables.h"

namespace splineref {

inline int32_t sat32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
inline int16_t sat16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }

// x << n saturated (n >= 0), or x >> -n arithmetically.
inline int32_t shift_left(int32_t x, int32_t n)
{
    if (n >= 0) {
        return sat32(static_cast<int64_t>(x) * (int64_t{1} << std::min(n, 32)));
    }
    return x >> std::min(-n, 31);
}

// One evaluation of an odd-symmetric table of `rows` segments, each 2^16
// wide in f (the input brought to Q 16 + log2(1 / segment width)).
inline int32_t odd_spline(int32_t x, const int16_t *table, int32_t rows, int32_t residual, int32_t input_shift,
                          int32_t output_offset, int32_t output_max, int32_t output_shift)
{
    int32_t f = input_shift > 0 ? (x >> std::min(input_shift, 31)) : shift_left(x, -input_shift);
    bool negate = false;
    if (f < 0) {
        f = sat32(-static_cast<int64_t>(f));
        negate = true;
    }
    const int32_t index = f >> 16;
    int64_t y;
    if (index >= rows) {
        y = output_max;
    } else {
        const int16_t *c = table + 4 * index;
        const int64_t r = (f & 0xFFFF) >> residual;
        const int16_t m = sat16(static_cast<int16_t>((c[0] * r) >> 16) + static_cast<int64_t>(c[1]));
        const int64_t w = sat32(c[2] * r + (static_cast<int64_t>(c[3]) << 16));
        y = sat32(static_cast<int64_t>(static_cast<uint16_t>((r * r) >> 16)) * m + w);
    }
    if (negate) {
        y = -y;
    }
    const int32_t sum = sat32(y + output_offset);
    return output_shift >= 0 ? sum >> std::min(output_shift, 31) : shift_left(sum, -output_shift);
}

// sigmoid(x), x in Q qin, result in Q qout: the table holds sigmoid - 0.5
// over 0.25-wide segments (f in Q18), the raw result is Q31 with 0.5 added.
inline int32_t sigmoid(int32_t x, int32_t qin, int32_t qout)
{
    return odd_spline(x, sigmoid_LUT_symmetric_range8_Q15_36, 36, 2, qin - 18, 0x40000000, 0x3fffffff, 31 - qout);
}

// tanh(x), x in Q qin, result in Q qout: 0.125-wide segments (f in Q19), the
// raw result is Q30.
inline int32_t tanh(int32_t x, int32_t qin, int32_t qout)
{
    return odd_spline(x, tanh_LUT_0_to_4pt5_36, 36, 3, qin - 19, 0, 0x3fffffff, 30 - qout);
}

}  // namespace splineref

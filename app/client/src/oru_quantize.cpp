// 16-bit quantisation of the encoder's input and output values.
#include "oru_quantize.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// One value: inside the 16-bit range the truncated value t and the exact
// remainder v - t give roundf's result (half away from zero); outside it the
// value saturates; NaN becomes 0.
inline int16_t quantize_one(float v)
{
    float c = v < 32767.0f ? v : 32767.0f;
    c = c > -32768.0f ? c : -32768.0f;
    const int32_t t = static_cast<int32_t>(c);
    const float rem = c - static_cast<float>(t);
    const int32_t q = t + (rem >= 0.5f ? 1 : 0) - (rem <= -0.5f ? 1 : 0);
    return static_cast<int16_t>(v == v ? q : 0);
}

}  // namespace

int quantize_float32_to_int16(const float *input, int16_t *output, size_t count, float scale)
{
    if (input == nullptr || output == nullptr || count == 0 || !(scale > 0.0f)) {
        return 1;
    }
    size_t i = 0;
#if defined(__SSE2__)
    // Eight values a step, the same operations as quantize_one lane by lane:
    // min/max take the second operand for NaN exactly as the ternaries do.
    const __m128 s = _mm_set1_ps(scale);
    const __m128 hi = _mm_set1_ps(32767.0f);
    const __m128 lo = _mm_set1_ps(-32768.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 neg_half = _mm_set1_ps(-0.5f);
    for (; i + 8 <= count; i += 8) {
        __m128i q[2];
        for (int h = 0; h < 2; ++h) {
            const __m128 v = _mm_div_ps(_mm_loadu_ps(input + i + 4 * h), s);
            const __m128 c = _mm_max_ps(_mm_min_ps(v, hi), lo);
            const __m128i t = _mm_cvttps_epi32(c);
            const __m128 rem = _mm_sub_ps(c, _mm_cvtepi32_ps(t));
            // Compare masks are -1 where true: subtracting the "up" mask adds one.
            __m128i r = _mm_sub_epi32(t, _mm_castps_si128(_mm_cmpge_ps(rem, half)));
            r = _mm_add_epi32(r, _mm_castps_si128(_mm_cmple_ps(rem, neg_half)));
            q[h] = _mm_and_si128(r, _mm_castps_si128(_mm_cmpord_ps(v, v)));
        }
        // Every lane is inside the 16-bit range: the saturating pack is exact.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(output + i), _mm_packs_epi32(q[0], q[1]));
    }
#endif
    for (; i < count; ++i) {
        output[i] = quantize_one(input[i] / scale);
    }
    return 0;
}

int dequantize_int16_to_float32(const int16_t *input, float *output, size_t count, float scale)
{
    if (input == nullptr || output == nullptr || count == 0 || !(scale > 0.0f)) {
        return 1;
    }
    for (size_t i = 0; i < count; ++i) {
        output[i] = static_cast<float>(input[i]) * scale;
    }
    return 0;
}

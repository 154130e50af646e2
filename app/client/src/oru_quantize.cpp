// 16-bit quantisation of the encoder's input and output values.
#include "oru_quantize.h"

#include <cmath>
#include <cstring>

#include "host_clones.h"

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

// The quantiser is built for the host's vector units: one copy per
// instruction set below, the loader picking the widest the processor has.
// Division, comparisons and conversions are exact lane by lane, so every copy
// gives the same values.
#define QUANTIZE_CLONES HOST_CLONES("arch=x86-64-v4", "avx2", "default")

QUANTIZE_CLONES int quantize_float32_to_int16(const float *input, int16_t *output, size_t count, float scale)
{
    if (input == nullptr || output == nullptr || count == 0 || !(scale > 0.0f)) {
        return 1;
    }
    // Sixteen values a step, the same operations as quantize_one lane by lane:
    // a comparison of NaN is false, so the selections treat it exactly as the
    // ternaries do, and the ordered-lane mask then makes it 0.
    typedef float floats_t __attribute__((vector_size(64)));
    typedef int32_t ints_t __attribute__((vector_size(64)));
    typedef int16_t shorts_t __attribute__((vector_size(32)));
    const floats_t zero = {};
    const floats_t hi = zero + 32767.0f;
    const floats_t lo = zero - 32768.0f;
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        floats_t x;
        memcpy(&x, input + i, sizeof(x));
        const floats_t v = x / scale;
        floats_t c = v < hi ? v : hi;
        c = c > lo ? c : lo;
        const ints_t t = __builtin_convertvector(c, ints_t);
        const floats_t rem = c - __builtin_convertvector(t, floats_t);
        // Comparisons give -1 where true: subtracting the "up" mask adds one.
        ints_t q = t - (rem >= 0.5f) + (rem <= -0.5f);
        q &= (v == v);
        // Every lane is inside the 16-bit range: the narrowing is exact.
        const shorts_t narrow = __builtin_convertvector(q, shorts_t);
        memcpy(output + i, &narrow, sizeof(narrow));
    }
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

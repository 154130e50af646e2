// 16-bit quantisation of the encoder's input and output values.
#include "oru_quantize.h"

#include <cmath>

int quantize_float32_to_int16(const float *input, int16_t *output, size_t count, float scale)
{
    if (input == nullptr || output == nullptr || count == 0 || !(scale > 0.0f)) {
        return 1;
    }
    for (size_t i = 0; i < count; ++i) {
        const float v = input[i] / scale;
        if (v > 32767.0f) {
            output[i] = 32767;
        } else if (v < -32768.0f) {
            output[i] = -32768;
        } else if (std::isnan(v)) {
            output[i] = 0;  // no value to keep; converting NaN would be undefined
        } else {
            output[i] = static_cast<int16_t>(roundf(v));
        }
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

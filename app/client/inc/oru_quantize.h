// 16-bit quantisation of float values by a scale, shared by the runtime
// client (which quantises the encoder's input) and the encoder context.
#pragma once

#include <cstddef>
#include <cstdint>

// value / scale rounded half away from zero and saturated to 16 bits (NaN
// becomes 0). 0, or 1 for a NULL array, a count of 0 or a scale not above 0.
int quantize_float32_to_int16(const float *input, int16_t *output, size_t count, float scale);
// value x scale. 0, or 1 on the same conditions.
int dequantize_int16_to_float32(const int16_t *input, float *output, size_t count, float scale);

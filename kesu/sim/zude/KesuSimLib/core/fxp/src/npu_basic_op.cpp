// Out-of-line members of the fixed-point primitive library.
#include "npu_basic_op.h"

#include <cstring>

namespace {

template <typename T>
void store_element(void *base, uint32 index, T value)
{
    std::memcpy(static_cast<unsigned char *>(base) + static_cast<size_t>(index) * sizeof(T), &value, sizeof(T));
}

}  // namespace

void per_row_mean(const int64 *inputPtr, void *outputPtr, uint8 bitWidth, bool outputType, uint8 shift,
                  uint16 mean_scale, uint32 rows)
{
    if (bitWidth != 8 && bitWidth != 16 && bitWidth != 32) return;
    for (uint32 r = 0; r < rows; ++r) {
        // The product of a 64-bit sum and a 16-bit scale is formed exactly, so
        // that a large row sum saturates instead of wrapping.
        const __int128 prod = static_cast<__int128>(inputPtr[r]) * mean_scale;
        const __int128 shifted = prod >> (shift > 127 ? 127 : shift);
        int64 m;
        if (shifted > INT64_MAX) {
            m = INT64_MAX;
        } else if (shifted < INT64_MIN) {
            m = INT64_MIN;
        } else {
            m = static_cast<int64>(shifted);
        }
        switch (bitWidth) {
        case 8:
            if (outputType) store_element<int8>(outputPtr, r, npu_s8_saturate_s64(m));
            else store_element<uint8>(outputPtr, r, npu_u8_saturate_s64(m));
            break;
        case 16:
            if (outputType) store_element<int16>(outputPtr, r, npu_s16_saturate_s64(m));
            else store_element<uint16>(outputPtr, r, npu_u16_saturate_s64(m));
            break;
        default:
            if (outputType) store_element<int32>(outputPtr, r, npu_s32_saturate_s64(m));
            else store_element<uint32>(outputPtr, r, npu_u32_saturate_s64(m));
            break;
        }
    }
}

// Copy kernels of the transposed framer: one entry of `dim` elements written
// down a column of the window, `step` elements apart.
#include <cstring>

#include "oru_op_streaming.h"

namespace {

template <typename T>
void copy_strided(uint8_t *dst, const uint8_t *src, int32_t dim, int32_t step)
{
    for (int32_t i = 0; i < dim; ++i) {
        memcpy(dst + static_cast<size_t>(i) * static_cast<size_t>(step) * sizeof(T), src + static_cast<size_t>(i) * sizeof(T),
               sizeof(T));
    }
}

}  // namespace

void framer_copy_data_s8(uint8_t *dst, const uint8_t *src, int32_t dim, int32_t step)
{
    copy_strided<int8_t>(dst, src, dim, step);
}

void framer_copy_data_s16(uint8_t *dst, const uint8_t *src, int32_t dim, int32_t step)
{
    copy_strided<int16_t>(dst, src, dim, step);
}

void framer_copy_data_s32(uint8_t *dst, const uint8_t *src, int32_t dim, int32_t step)
{
    copy_strided<int32_t>(dst, src, dim, step);
}

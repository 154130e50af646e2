// Layout casts of the loop-back path.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kesu_conv_write.h"
#include "kesu_interface.h"

// Returns 0 once the rows are copied or sliced, or 1 with the matrix untouched when the strides
// disagree.
int Kesu_Interface::conv_tensor2matrix(u8 *tensor, u8 *matrix, u16 Y, u16 X, u16 channels, u16 bits, u32 src_stride,
                                       u32 dst_stride, u32 slice_stride, u8 channel_first)
{
    const u32 Q = kesu_chans_per_slice(bits);
    // Rows that stay in one block keep their byte order. The copy length is src_stride, so a
    // smaller dst_stride would let each row overwrite the tail of the one before.
    if (channels <= Q || channel_first) {
        for (u64 y = 0; y < Y; y++) std::memcpy(matrix + y * dst_stride, tensor + y * src_stride, src_stride);
        return 0;
    }
    const u64 slices = channels / Q;
    // Slices must fill a destination row exactly: 16 channels with Q = 8 make two slices, so
    // dst_stride must be twice slice_stride.
    if (u64(dst_stride) != u64(slice_stride) * slices) {
        std::printf("ZUDE: ERROR: %s:%d row_stride_dst_bytes %u don't match with slice_stride_bytes * num_chan_slices %u\n",
                    "conv_tensor2matrix", __LINE__, dst_stride, static_cast<u32>(u64(slice_stride) * slices));
        std::fflush(stdout);
        return 1;
    }
    kesu_conv_channel_slice(matrix, tensor, channels, X, Y, static_cast<u8>(bits), src_stride, slice_stride,
                            dst_stride);
    return 0;
}

int Kesu_Interface::conv_matrix2tensor(u8 *matrix, u8 *tensor, u16 rows, u16 columns, u16 padding, u16 bits,
                                       u32 src_stride, u32 cast_slice_size, u32 dst_row_size, u32 dst_stride)
{
    (void)columns, (void)padding, (void)bits;
    const u64 l = std::min(src_stride, dst_row_size);
    // Rounds up, so a partial last slice counts: 100 bytes in slices of 32 give 4. A slice size of
    // 0 selects the plain row copy.
    const u64 slices = cast_slice_size ? (u64(dst_row_size) + cast_slice_size - 1) / cast_slice_size : 0;
    if (cast_slice_size != 0 && slices > 1) {
        // Each row in slices of cast_slice_size bytes; the source is read contiguously.
        const u8 *src = matrix;
        u8 *dst = tensor;
        for (u64 r = 0; r < rows; r++) {
            for (u64 s = 0; s < slices; s++) {
                // The last slice takes only what remains of the row: with l = 100, 100 - 96 = 4
                // bytes.
                const u64 n = s + 1 < slices ? cast_slice_size : (l > cast_slice_size * (slices - 1)
                                                                      ? l - cast_slice_size * (slices - 1) : 0);
                std::memcpy(dst + s * cast_slice_size, src, n);
                src += n;
            }
            // Advances by whole slices, 128 bytes in that example, not by dst_stride; the 28 bytes
            // after the tail keep their old contents.
            dst += u64(cast_slice_size) * slices;
        }
        return 0;
    }
    for (u64 r = 0; r < rows; r++) std::memcpy(tensor + r * dst_stride, matrix + r * src_stride, l);
    return 0;
}

int Kesu_Interface::remove_Co_pad_local_output(u8 *tensor, u8 bits, u16 channels, u16 kept, u16 X, u16 Y)
{
    if (kept >= channels) return 0;
    // With 8 channels of 16 bits and 5 kept, pixel 1 moves from byte 16 to byte 10; the ranges
    // overlap, hence memmove.
    const u64 pixel = (u64(channels) * bits + 7) / 8, keep = (u64(kept) * bits + 7) / 8;
    // In place: each pixel moves to a lower (or the same) place, front to back.
    for (u64 p = 0; p < u64(X) * Y; p++) std::memmove(tensor + p * keep, tensor + p * pixel, keep);
    return 0;
}

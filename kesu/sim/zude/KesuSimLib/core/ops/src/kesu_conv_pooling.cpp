// Pooling nodes, inline pooling of convolution outputs and the padded image
// both pooling and im2col work on.
#include <cstring>
#include <memory>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "kesu_conv_op.h"
#include "kesu_ops_log.h"
#include "kesu_util.h"

namespace {

// Inline-pooling windows (x by y) and average shifts, indexed by mode - 1.
constexpr u8 kInlineX[3] = {2, 1, 2};
constexpr u8 kInlineY[3] = {1, 2, 2};
// Each shift is the base-2 logarithm of the tap count in the matching window, so the three tables
// must be changed together.
constexpr u8 kInlineShift[3] = {1, 1, 2};

// Building the value byte by byte needs no alignment and does not depend on the host's byte order.
// At most 8 bytes fit the result.
u64 load_le(const u8 *p, u32 bytes)
{
    u64 v = 0;
    for (u32 i = 0; i < bytes; i++) v |= u64(p[i]) << (8 * i);
    return v;
}

// Taps of a window axis: the whole kernel, or with global pooling and a
// dilation above 1 one tap per dilation step.
u16 window_taps(u16 kernel, u16 dilation, bool global) { return global && dilation > 1 ? (kernel + dilation - 1) / dilation : kernel; }

}  // namespace

// Writes H rows of W pixels without gaps, from source rows R bytes apart. H and W must already
// include the padding on both sides. Sample widths have to be whole bytes.
void Kesu_Conv_Op::pad_image(const u8 *actv, u32 R, u8 *padded, u32 H, u32 W)
{
    const u64 B = actBitwidthLocal / 8, Bp = u64(Ci) * B, row = u64(W) * Bp;
    const u8 bw = static_cast<u8>(B);
    if (!is_repeat_padding_on) {
        for (u64 r = 0; r < padding_top; r++)
            Kesu_Util::bufset_var_bw(padded + r * row, pad_value, static_cast<u32>(u64(W) * Ci), bw);
        for (u64 r = 0; r < Yi; r++) {
            u8 *d = padded + (padding_top + r) * row;
            Kesu_Util::bufset_var_bw(d, pad_value, u32(padding_left) * Ci, bw);
            // Just the Xi pixels are copied, so bytes between the end of a row and the next stride
            // never reach the padded image.
            std::memcpy(d + padding_left * Bp, actv + r * R, Xi * Bp);
            Kesu_Util::bufset_var_bw(d + (padding_left + u64(Xi)) * Bp, pad_value, u32(padding_right) * Ci, bw);
        }
        for (u64 r = padding_top + u64(Yi); r < H; r++)
            Kesu_Util::bufset_var_bw(padded + r * row, pad_value, static_cast<u32>(u64(W) * Ci), bw);
        return;
    }
    for (u64 r = 0; r < H; r++) {
        u64 q = r < padding_top ? 0 : r - padding_top;
        // Rows outside the image repeat the nearest edge row. With a top padding of 1, Yi 3 and H
        // 5 the source rows are 0, 0, 1, 2, 2. Xi and Yi must be at least 1 here, because the last
        // row and pixel are found by subtracting 1.
        if (q >= Yi) q = Yi - 1u;
        const u8 *s = actv + q * R;
        u8 *d = padded + r * row;
        for (u64 x = 0; x < padding_left; x++) std::memcpy(d + x * Bp, s, Bp);
        std::memcpy(d + padding_left * Bp, s, Xi * Bp);
        for (u64 x = 0; x < padding_right; x++) std::memcpy(d + (padding_left + Xi + x) * Bp, s + (Xi - 1u) * Bp, Bp);
    }
}

// Gathers the taps of one window next to each other, row by row with channels interleaved, so the
// consumer no longer has to deal with dilation. The input pointer already stands at the window's
// first column; just the starting row is passed as an index.
int Kesu_Conv_Op::copy_a_kernel(u8 *dst, const u8 *in, u16 im_y, u16 im_chans, u16 kernel_x, u16 kernel_y,
                                u16 dilation_x, u16 dilation_y, int, u16 startWidthIdx, u32 widthStrideLen,
                                u16 elem_size)
{
    const bool global = is_global_pool_on != 0;
    const u16 tx = window_taps(kernel_x, dilation_x, global), ty = window_taps(kernel_y, dilation_y, global);
    const u64 tap = u64(im_chans) * elem_size;
    for (u64 r = 0; r < ty; r++) {
        // The row index wraps at the image height, so im_y must not be 0. Columns do not wrap.
        const u64 row = (startWidthIdx + r * dilation_y) % im_y;
        const u8 *s = in + row * widthStrideLen;
        for (u64 c = 0; c < tx; c++, dst += tap) std::memcpy(dst, s + c * dilation_x * tap, tap);
    }
    return 0;
}

// Reduces a window to one value per channel: pool type 0 takes the maximum, any other the sum or
// scaled average. Samples are channel-interleaved, and in_row_stride is in bytes.
int Kesu_Conv_Op::pool_a_kernel(const u8 *in, u8 *out, u32 in_row_stride, u16 inByteWidth, u16 outByteWidth,
                                bool is_signed, u16 num_chans, u16 pool_wndx_size, u16 pool_wndy_size, u8 pool_type,
                                u16 avg_pool_scale)
{
    const u32 bits = 8u * inByteWidth;
    for (u64 c = 0; c < num_chans; c++) {
        s64 smax = INT32_MIN;
        u64 umax = 0;
        u64 sum = 0;
        for (u64 y = 0; y < pool_wndy_size; y++)
            for (u64 x = 0; x < pool_wndx_size; x++) {
                const u8 *p = in + y * in_row_stride + (x * num_chans + c) * inByteWidth;
                u64 v = load_le(p, inByteWidth);
                // Sign extension fills the bits above the sample, so 0xFE in 8 bits becomes -2.
                // The unsigned sum then wraps to the right two's complement value. The width test
                // avoids a shift by 64.
                if (is_signed && bits < 64 && ((v >> (bits - 1)) & 1)) v |= ~u64(0) << bits;
                if (is_signed) smax = static_cast<s64>(v) > smax ? static_cast<s64>(v) : smax;
                else umax = v > umax ? v : umax;
                sum += v;
            }
        u32 result;
        if (pool_type == 0) {
            result = is_signed ? static_cast<u32>(static_cast<s32>(smax)) : static_cast<u32>(umax);
        } else if (avg_pool_scale == 0) {
            // A scale of 0 means no averaging: the plain sum is stored.
            result = static_cast<u32>(sum);
        } else if (is_signed) {
            // The scale is a fraction of 65536, and adding 0x8000 rounds to nearest. A sum of 10
            // over 4 taps with scale 16384 gives (163840 + 32768) >> 16 = 3.
            result = static_cast<u32>((static_cast<s64>(sum) * avg_pool_scale + 0x8000) >> 16);
        } else {
            result = static_cast<u32>((sum * avg_pool_scale + 0x8000) >> 16);
        }
        for (u32 b = 0; b < outByteWidth; b++) out[c * outByteWidth + b] = static_cast<u8>(result >> (8 * b));
    }
    return 0;
}

// Brings the input to interleaved layout, pads it, then lets copy_a_kernel collect each window and
// pool_a_kernel reduce it. Results are 4 bytes per channel whatever the input width, so out must
// hold Yo * Xo * Ci * 4 bytes.
Kesu_RESULT Kesu_Conv_Op::pooling(const u8 *actv, u8 *out)
{
    const u32 B = actBitwidthLocal / 8u;
    KESU_OP_ENSURE(B <= 2, KESU_UNSUPPORTED_PARAMETER, "pooling", "Pooling bytewidth %u not supported \n", B);
    const u64 Bp = u64(Ci) * B;
    u32 R = row_stride_in_local != 0 ? row_stride_in_local : static_cast<u32>(Xi * Bp);
    std::unique_ptr<u8[]> deslice;
    if (in_chan_slice_first && Ci >= kesu_chans_per_slice(actBitwidthLocal)) {
        // The desliced copy keeps R as its row stride, so pad_image can use the same R for either
        // source.
        deslice = std::make_unique<u8[]>(u64(Yi) * R);
        conv_actv_channel_deslice(deslice.get(), actv, Ci, Xi, Yi, actBitwidthLocal, R, m_slice_stride_in_local, R);
        actv = deslice.get();
    }
    const u32 H = u32(Yi) + padding_top + padding_bottom, W = u32(Xi) + padding_left + padding_right;
    auto padded = std::make_unique<u8[]>(u64(H) * W * Bp);
    std::memset(padded.get(), 0, u64(H) * W * Bp);
    pad_image(actv, R, padded.get(), H, W);

    const bool global = is_global_pool_on != 0;
    const u16 tx = window_taps(Kx, dilate_x, global), ty = window_taps(Ky, dilate_y, global);
    const u8 type = operationType == AVGPOOL_OP ? 1 : 0;
    // One window's taps, copied out for each output position.
    std::vector<u8> window(u64(tx) * ty * Bp);
    u8 *pTemp = window.data();
    for (u64 i = 0; i < Yo; i++) {
        const u16 t = static_cast<u16>((i * strd_y) % H);
        for (u64 j = 0; j < Xo; j++) {
            copy_a_kernel(pTemp, padded.get() + j * strd_x * Bp, static_cast<u16>(H), Ci, Kx, Ky, dilate_x, dilate_y,
                          0, t, static_cast<u32>(W * Bp), static_cast<u16>(B));
            // The collected taps are packed, so the window's row stride is tx * Bp and not that of
            // the image.
            pool_a_kernel(pTemp, out, static_cast<u32>(tx * Bp), static_cast<u16>(B), 4, inputType != 0, Ci, tx, ty,
                          type, avg_pool_scale_inv);
            out += 4 * u64(Ci);
        }
    }
    return KESU_SUCCESS;
}

// Division truncates: an Xo of 7 pooled by 2 becomes 3 and the last column is dropped. Modes
// outside the tables leave the size unchanged.
void Kesu_Conv_Op::update_conv_inline_output_dims(u16 *Xo_updated, u16 *Yo_updated) const
{
    if (inline_pooling_mode == CONV_NO_INLINE_POOLING || inline_pooling_mode > CONV_INLINE_POOLING_2_2) {
        *Xo_updated = Xo, *Yo_updated = Yo;
        return;
    }
    *Xo_updated = static_cast<u16>(Xo / kInlineX[inline_pooling_mode - 1]);
    *Yo_updated = static_cast<u16>(Yo / kInlineY[inline_pooling_mode - 1]);
}

// Pools the finished output in place through a scratch buffer, then shrinks Xo, Yo and the local
// row stride to match. It must run once per output, since a second call would pool the reduced
// image again.
Kesu_RESULT Kesu_Conv_Op::inline_pooling(u8 *outPtr)
{
    if (inline_pooling_mode == CONV_NO_INLINE_POOLING) return KESU_SUCCESS;
    KESU_OP_ENSURE(outBitwidthLocal != 32, KESU_UNSUPPORTED_PARAMETER, "inline_pooling",
                   "Output bitwidth %u invalid for inline pooling\n", outBitwidth);
    const u32 m = inline_pooling_mode - 1u;
    const u32 x = kInlineX[m], y = kInlineY[m];
    // The average factor is 32768 for 2 taps and 16384 for 4. A shift of 0 would give 65536, which
    // does not fit 16 bits.
    const u16 scale = static_cast<u16>(1u << (16 - kInlineShift[m]));
    u16 Xp = 0, Yp = 0;
    update_conv_inline_output_dims(&Xp, &Yp);
    // Rows are taken as packed, with no gap between them.
    const u64 Bo = outBitwidthLocal / 8, P = u64(Co) * Bo, row = u64(Xo) * P;
    // The extra byte keeps the allocation non-empty when a pooled extent is 0.
    auto pooled = std::make_unique<u8[]>(u64(Xp) * Yp * P + 1);
    std::memset(pooled.get(), 0, u64(Xp) * Yp * P + 1);
    u8 *dst = pooled.get();
    for (u64 r = 0; r < Yp; r++)
        for (u64 c = 0; c < Xp; c++, dst += P)
            pool_a_kernel(outPtr + r * y * row + c * x * P, dst, static_cast<u32>(row), static_cast<u16>(Bo),
                          static_cast<u16>(Bo), outputType != 0, Co, static_cast<u16>(x), static_cast<u16>(y),
                          inline_pooling_type, scale);
    std::memcpy(outPtr, pooled.get(), u64(Xp) * Yp * P);
    Xo = Xp, Yo = Yp;
    row_stride_out_local = static_cast<u32>((u64(outBitwidthLocal) * Co * Xo + 7) / 8);
    return KESU_SUCCESS;
}

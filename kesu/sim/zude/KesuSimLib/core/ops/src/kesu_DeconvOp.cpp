// Transposed convolution: zero insertion, repeat padding on the stride grid
// and the stride limit.
#include "kesu_deconv_op.h"

#include <cstring>
#include <memory>

#include "DazevADOd_V6_config.h"
#include "kesu_ops_log.h"
#include "kesu_util.h"

namespace {

// Prepares the input of a transposed convolution so that it can be processed with unit strides.
// The base constructor has already replaced Xi and Yi with the expanded extents, so this class
// keeps the original ones beside them. Zero insertion spreads the original pixels over the
// expanded grid, and repeat padding then surrounds a grid with copies of its edge pixels at the
// same stride spacing.
u64 ceil8(u64 bits) { return (bits + 7) / 8; }

}  // namespace

Kesu_Deconv_Op::Kesu_Deconv_Op(const void *pCfg) : Kesu_Conv_Op(pCfg)
{
    const auto *cfg = static_cast<const Kesu_HW_Config_V6 *>(pCfg);
    // Read from the configuration again because Xi and Yi no longer hold the source size: 4 pixels
    // at stride 2 are m_im_x = 4 but Xi = 7.
    m_im_x = static_cast<u16>(kesu_cfg_field_get_bits(cfg, KESU_CFG_in_x) + 1);
    m_im_y = static_cast<u16>(kesu_cfg_field_get_bits(cfg, KESU_CFG_in_y) + 1);
    m_inputbytewidth = static_cast<u8>((actBitwidthLocal + 7) / 8);
    m_deconv_slice_stride_in_local =
        static_cast<u32>(ceil8(u64(kesu_chans_per_slice(actBitwidthLocal)) * m_im_x * actBitwidthLocal));
    m_deconv_row_stride_in_local = static_cast<u32>(ceil8(u64(Ci) * m_im_x * actBitwidthLocal));
}

// The limit is tested on the configured strides; strd_x and strd_y are already 1 at this point.
Kesu_RESULT Kesu_Deconv_Op::constraints_check()
{
    if (const Kesu_RESULT r = common_conv_family_constraints_check(); r != KESU_SUCCESS) return r;
    KESU_OP_ENSURE(m_deconv_stride_x <= 8 && m_deconv_stride_y <= 8, KESU_HW_SPEC_VIOLATION, "constraints_check",
                   "Deconv stride Sx=%u or Sy=%u exceeds max support stride of %u\n", m_deconv_stride_x,
                   m_deconv_stride_y, 8u);
    return KESU_SUCCESS;
}

void Kesu_Deconv_Op::get_original_deconv_dim(u16 *x, u16 *y)
{
    *x = m_im_x;
    *y = m_im_y;
}

// Expands m_im_x by m_im_y pixels from inPtr into Yi rows of R bytes at outPtr. For a sliced input
// inPtr is overwritten with its interleaved form, so the caller loses the original layout. A 2 x 2
// one-channel 8-bit input a b c d at stride 2 becomes the rows a z b, z z z, c z d, where z is
// pad_value.
void Kesu_Deconv_Op::deconv_activation_zero_insertion(u8 *inPtr, u8 *outPtr)
{
    const u64 sx = m_deconv_stride_x, sy = m_deconv_stride_y, B = m_inputbytewidth, P = u64(Ci) * B;
    u64 R = ceil8(u64(actBitwidthLocal) * Ci * Xi);
    if (Ci >= 8) R = (R + 7) / 8 * 8;
    const u32 S = kesu_chans_per_slice(actBitwidthLocal);
    const bool sliced = in_chan_slice_first && Ci >= S;
    if (sliced) {
        const u32 stride = static_cast<u32>(ceil8(u64(m_im_x) * S * actBitwidthLocal));
        const u32 row = (Ci / S) * stride;
        // The layout change goes through scratch because reordering in place would overwrite bytes
        // not yet read.
        auto scratch = std::make_unique<u8[]>(u64(row) * m_im_y);
        conv_actv_channel_deslice(scratch.get(), inPtr, Ci, m_im_x, m_im_y, actBitwidthLocal, row, stride, row);
        std::memcpy(inPtr, scratch.get(), u64(row) * m_im_y);
    }
    const u64 in_row = u64(m_im_x) * P;
    for (u64 r = 0; r < m_im_y; r++) {
        u8 *d = outPtr + r * sy * R;
        const u8 *s = inPtr + r * in_row;
        // Stops before the last pixel, which has no gap after it; that makes the row (m_im_x - 1)
        // * sx + 1 = Xi pixels long.
        for (u64 x = 0; x + 1 < m_im_x; x++) {
            std::memcpy(d, s + x * P, P);
            Kesu_Util::bufset_var_bw(d + P, pad_value, static_cast<u32>((sx - 1) * Ci), static_cast<u8>(B));
            d += sx * P;
        }
        std::memcpy(d, s + (m_im_x - 1u) * P, P);
        // Fills the sy - 1 rows below each source row except the last, so exactly Yi rows are
        // written.
        if (r + 1 < m_im_y)
            Kesu_Util::bufset_var_bw(outPtr + (r * sy + 1) * R, pad_value, static_cast<u32>(R * (sy - 1) / B),
                                     static_cast<u8>(B));
    }
    // Restores the slice layout, now with strides for the expanded Xi and Yi.
    if (sliced) {
        const u32 stride = static_cast<u32>(ceil8(u64(S) * Xi * actBitwidthLocal));
        const u32 row = (Ci / S) * stride;
        auto scratch = std::make_unique<u8[]>(u64(row) * Yi);
        conv_actv_channel_slice(scratch.get(), outPtr, Ci, Xi, Yi, actBitwidthLocal, row, stride, row);
        std::memcpy(outPtr, scratch.get(), u64(row) * Yi);
    }
}

// The caller supplies rpt_pad_actv, with room for the new extents including the padding, and gets
// the same pointer back in outPtr. The whole buffer is filled first, since later steps write only
// the rows and columns that lie on the stride grid.
void Kesu_Deconv_Op::deconv_activation_rpt_pad(const u8 *inpActPtr, u8 *rpt_pad_actv, u16 im_y, u16 im_x,
                                               u16 rpt_pad_new_im_y, u16 rpt_pad_new_im_x, u16 im_chans,
                                               u8 /*actvBitWidth*/, u8 **outPtr, u16 deconv_pad_value)
{
    const u64 B = m_inputbytewidth, P = u64(im_chans) * B, W = rpt_pad_new_im_x, row = W * P;
    const u64 sx = m_deconv_stride_x, sy = m_deconv_stride_y;
    Kesu_Util::bufset_var_bw(rpt_pad_actv, deconv_pad_value, static_cast<u32>(u64(rpt_pad_new_im_y) * W * im_chans),
                             static_cast<u8>(B));
    // A padded row built from source row q: replicas of its edge pixels on
    // the stride grid, the row itself in the middle.
    auto build = [&](u64 dst_row, u64 q) {
        u8 *d = rpt_pad_actv + dst_row * row;
        const u8 *s = inpActPtr + q * u64(im_x) * P;
        // With padding_left = 3 and sx = 2 the only replica lands in column 1; columns 0 and 2
        // keep the pad value and the source starts at column 3.
        for (u64 k = sx; k <= padding_left; k += sx) std::memcpy(d + (padding_left - k) * P, s, P);
        std::memcpy(d + padding_left * P, s, u64(im_x) * P);
        const u8 *last = s + (u64(im_x) - 1) * P;
        for (u64 k = sx; k <= padding_right; k += sx) std::memcpy(d + (padding_left + im_x - 1 + k) * P, last, P);
    };
    // Rows above and below repeat the first and last source row at multiples of sy. They pass
    // through build too, so the corners get replicas as well.
    for (u64 k = sy; k <= padding_top; k += sy) build(padding_top - k, 0);
    for (u64 r = 0; r < im_y; r++) build(padding_top + r, r);
    for (u64 k = sy; k <= padding_bottom; k += sy) build(padding_top + im_y - 1 + k, im_y - 1u);
    *outPtr = rpt_pad_actv;
}

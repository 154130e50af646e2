// Hardware limits of the convolution family, the force-slice channel padding,
// the activation-memory footprints and the channel-slice conversions.
#include <algorithm>
#include <cstring>

#include "DazevADOd_V6_config.h"
#include "kesu_conv_op.h"
#include "kesu_ops_log.h"

namespace {

// Decides whether a decoded convolution-family node fits the hardware, sizes its activation memory
// and converts activations between interleaved and sliced channel layouts. The checks read members
// set by the constructor and stop at the first violation, so later tests may rely on earlier ones.
// They belong before apply_Cin_force_slice_padding, because they add the forced padding to Ci
// themselves. The size functions work from their arguments, and both slice conversions share one
// routine.
bool is_pool(u8 t) { return kesu_op_is_pool(t); }
bool is_vision(u8 t) { return kesu_op_is_vision(t); }
bool has_kernels(u8 t) { return kesu_op_has_kernels(t); }

u64 align16(u64 n) { return (n + 15) / 16 * 16; }
u64 ceil8(u64 bits) { return (bits + 7) / 8; }

// Extent of a dilated kernel axis.
u32 dilated(u32 k, u32 d) { return k + (k - 1) * (d - 1); }

}  // namespace

// Limits shared by the operators of the family; Kesu_Deconv_Op calls it directly. actBitwidthLocal
// is the storage width and may only be 4, 8 or 16, while actBitwidth is the nominal width and may
// also be 3, 6, 10 or 12.
Kesu_RESULT Kesu_Conv_Op::common_conv_family_constraints_check()
{
    const char *fn = "common_conv_family_constraints_check";
    const u8 type = operationType;
    const u32 S = kesu_chans_per_slice(actBitwidth);
    KESU_OP_ENSURE(actBitwidthLocal == 4 || actBitwidthLocal == 8 || actBitwidthLocal == 16, KESU_HW_SPEC_VIOLATION, fn,
                   "Activation bitwidth %u is invalid\n", actBitwidthLocal);
    switch (actBitwidth) {
    case 3: case 4: case 6: case 8: case 10: case 12: case 16: break;
    default:
        KESU_OP_ERROR(fn, "Invalid new activation bitwidth %u \n", actBitwidth);
        return KESU_HW_SPEC_VIOLATION;
    }
    // Ci is either at most 4 or a whole number of slices. With 8 channels per slice, 3, 8 and 24
    // pass while 6 and 12 are refused.
    KESU_OP_ENSURE((Ci <= S || Ci % S == 0) && (Ci >= S || Ci <= 4) && Ci <= 2048, KESU_HW_SPEC_VIOLATION, fn,
                   "In channels %u not supported\n", Ci);
    // Pooling below one slice needs forced slicing; a vision node is excused only with a single
    // channel.
    KESU_OP_ENSURE(!sub_slice_mode || m_force_slice_mode_on || (!is_pool(type) && (!is_vision(type) || Ci == 1)),
                   KESU_HW_SPEC_VIOLATION, fn, "Force slice mode is not enabled for sub slice mode\n");
    KESU_OP_ENSURE(!has_kernels(type) || wgtBitwidthLocal == 4 || wgtBitwidthLocal == 8 || wgtBitwidthLocal == 16,
                   KESU_HW_SPEC_VIOLATION, fn, "Weight bitwidth %u is invalid\n", wgtBitwidthLocal);
    // A nonzero co_padding waives the multiple of 16.
    KESU_OP_ENSURE(wgtBitwidth != 4 || num_kernels % 16 == 0 || co_padding != 0, KESU_HW_SPEC_VIOLATION, fn,
                   "Number of kernels %u is not a multiple of 16 for 4-bit weight\n", num_kernels);
    KESU_OP_ENSURE(wgtBitwidth != 4 || weight_interleave_on, KESU_HW_SPEC_VIOLATION, fn,
                   "4-bit weight not in interleaved format\n");
    // Limits the dilated extent, not the kernel itself: a kernel of 3 with dilation 63 spans 3 + 2
    // * 62 = 127 and passes, with dilation 64 it spans 129 and fails.
    KESU_OP_ENSURE(dilated(Kx, dilate_x) <= 127 && dilated(Ky, dilate_y) <= 127, KESU_HW_SPEC_VIOLATION, fn,
                   "Invalid Conv dimenions dilation_x %u dilation_y %u\n", dilate_x, dilate_y);
    KESU_OP_ENSURE(!is_group_conv || wgtBitwidth != 4 || num_kernels_grp % 16 == 0, KESU_HW_SPEC_VIOLATION, fn,
                   "Invalid num_kernels_grp %u. Number of kernels per group should be multiple of 16 for 4 bit "
                   "weight\n",
                   num_kernels_grp);
    KESU_OP_ENSURE(!is_DW_conv || wgtBitwidth != 4, KESU_HW_SPEC_VIOLATION, fn,
                   "Weight bitwidth %u invalid for depthwise convolution\n", 4u);
    KESU_OP_ENSURE(!has_kernels(type) || !sub_slice_mode || (!is_DW_conv && type != TRANS_CONV_OP) ||
                       m_force_slice_mode_on,
                   KESU_HW_SPEC_VIOLATION, fn, "Force slice mode is not enabled for sub slice mode\n");
    KESU_OP_ENSURE(m_front_skip_out_bytes % 8 == 0 || outBitwidth == 4 || outBitwidth == 8 || outBitwidth == 16,
                   KESU_HW_SPEC_VIOLATION, fn, "Out ROI is invalid for outbitwidth %u\n", outBitwidth);
    // Transposed convolution is exempt; its Xi and Yi hold the zero-inserted extents, not the
    // source size. Pooling is exempt from the kernel limit only.
    KESU_OP_ENSURE(type == TRANS_CONV_OP || (Xi <= 4096 && Yi <= 2048 && (is_pool(type) || num_kernels <= 2048)),
                   KESU_HW_SPEC_VIOLATION, fn, "Input X or Y dimension exceeds maximum support dimension\n");
    // The limit is 0xC000 = 49152 bytes with rows rounded up to 16. For Xo = 100, Co = 16 and 8
    // bits a row takes 1600 bytes, so 30 rows (48000) fit and 31 (49600) do not. Streaming lifts
    // the limit.
    KESU_OP_ENSURE(!(output_comp_packed_write_en || loopback_format_cast_en) || actv_streaming_on ||
                       u64(Yo) * align16(u64(Xo) * Co * outBitwidth / 8) <= 0xC000,
                   KESU_HW_SPEC_VIOLATION, fn, "For BFMC output packed compression, output size should fit TCM size\n");
    // A window wider or taller than the padded input has no output position:
    // its extent would wrap to a huge output size.
    const bool windows = type == CONV_OP || is_pool(type) || type == CONV_DEPTHWISE_OP || type == TRANS_CONV_OP;
    // Global pooling ignores dilation here just as get_conv_out_size does; otherwise a valid
    // full-plane window would seem to exceed the input.
    const bool global = is_pool(type) && is_global_pool_on;
    const u32 ext_x = global ? Kx : dilated(Kx, dilate_x), ext_y = global ? Ky : dilated(Ky, dilate_y);
    KESU_OP_ENSURE(!windows || (ext_x <= u32(Xi) + padding_left + padding_right &&
                                ext_y <= u32(Yi) + padding_top + padding_bottom),
                   KESU_HW_SPEC_VIOLATION, fn, "Kernel extent %u x %u exceeds the padded input\n", ext_x, ext_y);
    // Kernel counts the computation writes must match the output channels:
    // a grouped node writes num_groups x num_kernels_grp channels per pixel,
    // a depth-wise node one kernel per (padded) input channel.
    KESU_OP_ENSURE(!is_group_conv || (num_groups != 0 && Ci % num_in_chans_grp == 0 &&
                                      u32(num_groups) * num_kernels_grp == num_kernels),
                   KESU_HW_SPEC_VIOLATION, fn,
                   "Group conv of %u input channels in groups of %u with %u kernels each does not give %u "
                   "kernels\n",
                   Ci, num_in_chans_grp, num_kernels_grp, num_kernels);
    // With 3 input channels and a forced padding of 5 the node must have 8 kernels.
    KESU_OP_ENSURE(!is_DW_conv || num_kernels == Ci + m_Ci_force_padding, KESU_HW_SPEC_VIOLATION, fn,
                   "Depthwise conv of %u input channels has %u kernels\n", Ci + m_Ci_force_padding, num_kernels);
    return kept_channel_slices_check();
}

// Also the only check a direct post-processing node goes through.
Kesu_RESULT Kesu_Conv_Op::kept_channel_slices_check() const
{
    // The write-back cuts the kept channels into n = kept / Q slices of Q;
    // 12 kept channels in slices of 8 would leave channels 8 to 11 out of
    // memory while the node succeeds. Such a node is refused instead.
    const u32 Q = kesu_chans_per_slice(outBitwidth), kept = std::min<u32>(m_Co_no_padding, Co);
    // Channel-first output is exempt, and so is anything up to one slice, which needs no cutting.
    KESU_OP_ENSURE(m_channel_first_out_en || kept <= Q || kept % Q == 0, KESU_HW_SPEC_VIOLATION, "constraints_check",
                   "%u kept output channels are not whole slices of %u channels\n", kept, Q);
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_Conv_Op::constraints_check()
{
    const u8 type = operationType;
    // Returns early because the kernel and window limits below do not apply to a node without
    // either.
    if (type == DIRECT_POST_PROC_OP) return kept_channel_slices_check();
    if (const Kesu_RESULT r = common_conv_family_constraints_check(); r != KESU_SUCCESS) return r;
    const char *fn = "constraints_check";
    // Reports the flag the constructor set when it could not derive a kernel depth.
    KESU_OP_ENSURE(!m_wgt_chans_invalid, KESU_HW_SPEC_VIOLATION, fn, "Weight channel code %u has no weight layout\n",
                   static_cast<unsigned>(wgt_channels));
    KESU_OP_ENSURE(!is_pool(type) || Ci >= kesu_chans_per_slice(actBitwidth) || m_force_slice_mode_on,
                   KESU_HW_SPEC_VIOLATION, fn, "Input channels of %u is not support for pooling\n", Ci);
    // A 16 x 16 window is the largest square allowed; 17 x 16 = 272 is refused. A global window is
    // not limited here.
    KESU_OP_ENSURE(type != AVGPOOL_OP || is_global_pool_on || u32(Kx) * Ky <= 256, KESU_HW_SPEC_VIOLATION, fn,
                   "Kernel size Kx*Ky exceeds 256 for avg pooling\n");
    KESU_OP_ENSURE(is_pool(type) || inline_pooling_mode == CONV_NO_INLINE_POOLING || outBitwidth != 32,
                   KESU_HW_SPEC_VIOLATION, fn, "Output bitwidth %u invalid for inline pooling\n", 32u);
    return KESU_SUCCESS;
}

// Call it once, after the checks: the padding is not cleared, so a second call would take Ci from
// 3 to 8 and then to 13. The row stride, and for pooling the kernel size, depend on Ci and must
// follow it.
void Kesu_Conv_Op::apply_Cin_force_slice_padding()
{
    if (m_Ci_force_padding == 0) return;
    Ci = static_cast<u16>(Ci + m_Ci_force_padding);
    row_stride_in_local = static_cast<u32>(ceil8(u64(Ci) * Xi * actBitwidthLocal));
    if (is_pool(operationType)) kernel_size = u64(Ky) * Kx * Ci;
}

// Bytes for the whole input, with rows rounded up to an even count. For 10 x 5 pixels, 16 channels
// of 8 bits and left padding 1, a slice row is 88 bytes rounded to 96, there are 16 * 8 / 64 = 2
// slices and 6 rows, so 1152 bytes.
u32 Kesu_Conv_Op::get_conv_actv_in_HW_TCM_size_actv_static(u16 in_x, u16 in_y, u16 in_channels, u16 in_bit_width,
                                                           u16 left_pad_x_val)
{
    const u64 rows = (u64(in_y) + 1) / 2 * 2;
    // Less than one slice is stored interleaved, so the row is sized from the real channel count.
    if (in_channels < kesu_chans_per_slice(in_bit_width))
        return static_cast<u32>(align16(u64(in_channels) * in_x * in_bit_width / 8) * rows);
    // An odd left padding costs one extra 8-byte unit per slice row.
    const u64 row = align16(8 * u64(in_x) + ((left_pad_x_val & 1) ? 8 : 0));
    return static_cast<u32>(row * (u64(in_channels) * in_bit_width / 64) * rows);
}

// Streaming needs only the rows under the dilated kernel plus one, never more than the input has
// before rounding to even. Kernel 3 with dilation 2 spans 5 rows, so 6 are held.
u32 Kesu_Conv_Op::get_conv_actv_in_HW_TCM_min_size_actv_streaming(u16 in_x, u16 in_y, u16 kernel_y, u16 dilation_y,
                                                                  u16 in_channels, u16 in_bit_width,
                                                                  u16 left_pad_x_val)
{
    const u64 ky = dilation_y > 1 ? u64(kernel_y) + (u64(kernel_y) - 1) * (dilation_y - 1) : kernel_y;
    u64 rows = in_y < ky + 1 ? in_y : ky + 1;
    rows = (rows + 1) / 2 * 2;
    u64 row;
    if (in_channels < kesu_chans_per_slice(in_bit_width))
        row = align16(u64(in_channels) * in_x * in_bit_width / 8);
    else
        row = align16(8 * u64(in_x) + ((left_pad_x_val & 1) ? 8 : 0)) * (u64(in_channels) * in_bit_width / 64);
    return static_cast<u32>(row * rows);
}

// Sizes one output row across its slices; the output height plays no part.
u32 Kesu_Conv_Op::get_conv_actv_out_HW_TCM_size(u16 out_x, u16 out_channels, u16 out_bit_width, u16 wgt_bit_width)
{
    const u32 Q = kesu_chans_per_slice(out_bit_width);
    if (out_channels < Q) return static_cast<u32>(align16(u64(out_channels) * out_x * out_bit_width / 8));
    u64 row;
    if (out_bit_width > 8 && out_bit_width <= 16) row = align16(u64(out_x) * 8);
    else if (out_bit_width <= 4) row = align16(u64(out_x) * 4);
    else row = align16(u64(out_x) * 8 * ((out_bit_width + 7) / 8));
    u64 slices = out_channels / Q;
    // At most 4 slices are counted, or 8 with 4-bit weights. For out_x = 10 and 64 channels of 8
    // bits in slices of 8, a slice row is 80 bytes and the result 320, or 640 with 4-bit weights.
    const u64 cap = wgt_bit_width == 4 ? 8 : 4;
    if (slices > cap) slices = cap;
    return static_cast<u32>(row * slices);
}

// The stride comes from the configuration alone; the two size arguments are ignored.
u32 Kesu_Conv_Op::get_conv_slice_stride_in(const void *pCfg, u16, u16)
{
    return kesu_cfg_field_get_bits(static_cast<const Kesu_HW_Config_V6 *>(pCfg), KESU_CFG_chan_slice_stride_in) * 8u;
}

namespace {

// One direction of the slice conversion: `slice` true cuts interleaved rows
// into slices, false gathers slices back into interleaved rows.
void convert_slices(u8 *dst, const u8 *src, u16 num_chans, u16 X, u16 Y, u8 bitwidth, u32 row_stride_src,
                    u32 slice_stride, u32 row_stride_dst, bool slice)
{
    // Strides are in bytes, and dst and src must not overlap because the pieces are moved with
    // memcpy.
    const u64 S = kesu_chans_per_slice(bitwidth);
    // Up to one slice both layouts are the same, so whole rows are copied and slice_stride is not
    // used.
    if (num_chans <= S) {
        const u64 row = ceil8(u64(num_chans) * X * bitwidth);
        for (u64 y = 0; y < Y; y++) std::memcpy(dst + y * row_stride_dst, src + y * row_stride_src, row);
        return;
    }
    // E is the bytes one pixel occupies in one slice. For 16 channels of 8 bits in slices of 8, E
    // is 8 and pixel is 16. The slice count truncates, so channels beyond the last whole slice
    // would not be copied; the common check admits only whole slices here.
    const u64 E = S * bitwidth / 8, pixel = u64(num_chans) * bitwidth / 8, slices = num_chans / S;
    for (u64 y = 0; y < Y; y++) {
        const u8 *s = src + y * row_stride_src;
        u8 *d = dst + y * row_stride_dst;
        for (u64 i = 0; i < slices; i++)
            for (u64 k = 0; k < X; k++) {
                // In that example, pixel 1 of slice 1 sits at byte 16 + 8 = 24 of the interleaved
                // row and at slice_stride + 8 of the sliced one.
                if (slice) std::memcpy(d + i * slice_stride + k * E, s + k * pixel + i * E, E);
                else std::memcpy(d + k * pixel + i * E, s + i * slice_stride + k * E, E);
            }
    }
}

}  // namespace

// slice_stride applies to dst here, since dst is the sliced side. The result is always 0.
s8 Kesu_Conv_Op::conv_actv_channel_slice(u8 *dst, const u8 *src, u16 num_chans, u16 X, u16 Y, u8 bitwidth,
                                         u32 row_stride_src, u32 slice_stride, u32 row_stride_dst)
{
    convert_slices(dst, src, num_chans, X, Y, bitwidth, row_stride_src, slice_stride, row_stride_dst, true);
    return 0;
}

// The inverse direction, so slice_stride now describes src.
s8 Kesu_Conv_Op::conv_actv_channel_deslice(u8 *dst, const u8 *src, u16 num_chans, u16 X, u16 Y, u8 bitwidth,
                                           u32 row_stride_src, u32 slice_stride, u32 row_stride_dst)
{
    convert_slices(dst, src, num_chans, X, Y, bitwidth, row_stride_src, slice_stride, row_stride_dst, false);
    return 0;
}

// These three do nothing for an ordinary convolution, and Kesu_Deconv_Op defines its own. The
// output pointers are left untouched, so a caller must not expect values from them.
void Kesu_Conv_Op::deconv_activation_rpt_pad(const u8 *, u8 *, u16, u16, u16, u16, u16, u8, u8 **, u16) {}
void Kesu_Conv_Op::deconv_activation_zero_insertion(u8 *, u8 *) {}
void Kesu_Conv_Op::get_original_deconv_dim(u16 *, u16 *) {}

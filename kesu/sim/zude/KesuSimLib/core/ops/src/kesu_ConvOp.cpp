// Geometry decoding of the convolution-family operator.
#include "kesu_conv_op.h"

#include "DazevADOd_V6_config.h"
#include "kesu_ops_log.h"
#include "kesu_util.h"

namespace {

// Reads the configuration bit fields of a convolution-family node and derives its geometry:
// extents, kernel, padding, output size and strides. The constructor relies on Kesu_Operator
// having decoded the operation type, bit widths and skip counts first, then fills the members in
// dependency order, so a later step may read what an earlier one stored or changed. It cannot
// return a failure; a weight channel code it cannot use is only flagged, and constraints_check
// turns the flag into a refusal. Kesu_Deconv_Op builds on the result.
u32 field(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }

bool is_pool(u8 t) { return kesu_op_is_pool(t); }
bool is_vision_or_pp(u8 t) { return kesu_op_is_vision(t) || kesu_op_family_of(t) == KESU_OP_FAMILY_POST_PROC; }

u64 ceil8(u64 bits) { return (bits + 7) / 8; }

}  // namespace

// Returns how many channels to add to Ci and leaves Ci itself alone; apply_Cin_force_slice_padding
// adds them later. With forced slicing, 3 input channels of a pooling node give 8 - 3 = 5, but 0
// if co_padding is already 5.
u16 Kesu_Conv_Op::get_ci_force_padding(bool force_slice_mode_on, u16 Ci, u8 actBitwidth, u8 operationType,
                                       u8 co_padding, bool is_DW_conv)
{
    const u32 S = kesu_chans_per_slice(actBitwidth);
    const bool wide = actBitwidth > 8 && actBitwidth <= 16;
    if (force_slice_mode_on && Ci < S) {
        if (is_pool(operationType) || is_vision_or_pp(operationType)) {
            return co_padding == 8 - Ci ? 0 : static_cast<u16>(8 - Ci);
        }
        return is_DW_conv ? static_cast<u16>(8 - Ci) : 0;
    }
    // Reached only without forced slicing or with at least one whole slice: 4 channels of 9 to 16
    // bits grow to 8.
    if (Ci == 4 && wide && (is_pool(operationType) || is_vision_or_pp(operationType) || is_DW_conv)) return 4;
    return 0;
}

// Sizes one axis; padding is the sum of both sides. A convolution with input 224, kernel 3, stride
// 2 and padding 2 gives (224 + 2 - 2 - 1) / 2 + 1 = 112. The result is narrowed to 16 bits, so a
// window larger than the padded input wraps instead of failing here.
u16 Kesu_Conv_Op::get_conv_out_size(int input, int kernel, int stride, int padding, int dilation,
                                    u8 inline_pool_scale_rshft, u8 operationType, bool is_global_pool)
{
    // A global window covers the whole plane, so dilation must not widen it.
    if (is_global_pool && is_pool(operationType) && dilation > 1) dilation = 1;
    long long size;
    if (operationType == TRANS_CONV_OP) {
        // The (input - 1) * (stride - 1) term counts the inserted samples. The constructor passes
        // an already expanded input with stride 1, which makes the term zero, so the gaps are not
        // counted twice.
        size = (long long)input + (long long)(input - 1) * (stride - 1) + padding - (long long)dilation * (kernel - 1);
    } else {
        size = ((long long)input + padding - (long long)dilation * (kernel - 1) - 1) / (stride == 0 ? 1 : stride) + 1;
    }
    u16 out = static_cast<u16>(size);
    if (inline_pool_scale_rshft) out = static_cast<u16>(out >> 1);
    return out;
}

void Kesu_Conv_Op::get_padding_values(const void *pCfg, u8 *pad_left, u8 *pad_right, u8 *pad_top, u8 *pad_bottom)
{
    const auto *cfg = static_cast<const Kesu_HW_Config_V6 *>(pCfg);
    *pad_left = static_cast<u8>(field(cfg, KESU_CFG_conv_padding_l_val));
    *pad_right = static_cast<u8>(field(cfg, KESU_CFG_conv_padding_r_val));
    *pad_top = static_cast<u8>(field(cfg, KESU_CFG_conv_padding_t_val));
    *pad_bottom = static_cast<u8>(field(cfg, KESU_CFG_conv_padding_b_val));
}

// For Xo = 10 this gives 40 bytes up to 4 bits, 80 at 8 bits, 80 at 16 bits (4 channels of 2
// bytes) and 320 at 32 bits.
u32 Kesu_Conv_Op::channel_first_slice_stride_out(u8 outBitwidth, u16 Xo)
{
    const u32 bytes = (outBitwidth + 7u) / 8u;
    if (outBitwidth > 8 && outBitwidth <= 16) return Xo * 4u * bytes;
    if (outBitwidth > 4) return Xo * 8u * bytes;
    return Xo * 4u;
}

Kesu_Conv_Op::Kesu_Conv_Op(const void *pCfg) : Kesu_Operator(pCfg)
{
    const auto *cfg = static_cast<const Kesu_HW_Config_V6 *>(pCfg);
    const u8 type = operationType;
    const u32 S = kesu_chans_per_slice(actBitwidth);

    // Extents, strides and dilations are stored minus one, hence each + 1.
    Xi = static_cast<u16>(field(cfg, KESU_CFG_in_x) + 1);
    Yi = static_cast<u16>(field(cfg, KESU_CFG_in_y) + 1);
    Ci = static_cast<u16>(Kesu_Util::decode_in_channels(static_cast<u16>(field(cfg, KESU_CFG_in_channels))));
    Kx = static_cast<u16>(field(cfg, KESU_CFG_kernel_x) + 1);
    Ky = static_cast<u16>(field(cfg, KESU_CFG_kernel_y) + 1);
    is_DW_conv = (type == CONV_OP || type == TRANS_CONV_OP) && wgt_channels == 0;

    if (!is_pool(type) && !is_vision_or_pp(type)) {
        if (wgt_channels == 3) {
            Kc = Ci;
        } else if (wgt_channels == 1) {
            is_group_conv = 1;
            num_in_chans_grp = static_cast<u16>(8 * (field(cfg, KESU_CFG_num_in_chans_grp) + 1));
            Kc = num_in_chans_grp;
            // The division truncates; the common check later refuses a Ci that is not a multiple
            // of the group size.
            num_groups = static_cast<u16>(Ci / num_in_chans_grp);
            num_kernels_grp = static_cast<u16>(8 * (field(cfg, KESU_CFG_num_kernels_grp) + 1));
        } else if (!is_DW_conv) {
            // The node is refused by constraints_check: no weight layout fits it.
            KESU_OP_ERROR("Kesu_Conv_Op", "Wrong weight chans [%u]\n", wgt_channels);
            m_wgt_chans_invalid = true;
        }
    }
    m_channel_first_out_en = channel_first_out_en;
    is_global_pool_on = static_cast<u8>(is_pool(type) ? field(cfg, KESU_CFG_global_pooling_mode) : 0);
    if (is_pool(type) && is_global_pool_on) {
        // The global window is the input plane, whatever kernel extents were configured.
        Kx = Xi, Ky = Yi;
        kernel_size = u64(Xi) * Yi * Ci;
    } else if (is_pool(type)) {
        kernel_size = u64(Kx) * Ky * Ci;
    } else {
        kernel_size = u64(Kx) * Ky * Kc;
    }
    m_no_channel_slicing_in = field(cfg, KESU_CFG_no_channel_slicing_in) != 0;
    in_chan_slice_first = m_no_channel_slicing_in ? 0 : 1;
    sub_slice_mode = Ci < S ? 1 : 0;

    get_padding_values(pCfg, &padding_left, &padding_right, &padding_top, &padding_bottom);
    // The m_deconv_ copies keep the configured stride, because strd_x and strd_y drop to 1 for a
    // transposed convolution while zero insertion still needs the real step.
    strd_x = m_deconv_stride_x = static_cast<u8>(field(cfg, KESU_CFG_stride_x) + 1);
    strd_y = m_deconv_stride_y = static_cast<u8>(field(cfg, KESU_CFG_stride_y) + 1);
    pad_value = static_cast<u16>(field(cfg, KESU_CFG_conv_Padding_zero));
    dilate_x = static_cast<u8>(field(cfg, KESU_CFG_dilation_x) + 1);
    dilate_y = static_cast<u8>(field(cfg, KESU_CFG_dilation_y) + 1);
    co_padding = co_m_padding;
    m_force_slice_mode_on = force_slice_mode != 0;

    if (type == TRANS_CONV_OP) {
        // The zero-inserted input: (extent - 1) * stride + 1, then unit strides.
        Yi = static_cast<u16>(field(cfg, KESU_CFG_in_y) * strd_y + 1);
        // A field of 3 (4 pixels) with stride 2 gives 3 * 2 + 1 = 7. This has to precede the
        // output size and row strides, which are computed from the expanded extents.
        Xi = static_cast<u16>(field(cfg, KESU_CFG_in_x) * strd_x + 1);
        strd_x = strd_y = 1;
        transpose_conv = 1;
    }

    // Needs is_DW_conv and co_padding, so both are decoded above.
    m_Ci_force_padding = get_ci_force_padding(m_force_slice_mode_on, Ci, actBitwidth, type, co_padding, is_DW_conv);
    if (m_Ci_force_padding != 0 && Ci == 4 && actBitwidth > 8 && actBitwidth <= 16) in_chan_slice_first = 0;

    const u16 padded_in = static_cast<u16>(Ci + m_Ci_force_padding);
    if (type >= DIRECT_POST_PROC_OP && type <= CV_ROTATION_OP) {
        Xo = Xi, Yo = Yi, Co = padded_in;
    } else {
        Yo = get_conv_out_size(Yi, Ky, strd_y, padding_top + padding_bottom, dilate_y, 0, type, is_global_pool_on);
        Xo = get_conv_out_size(Xi, Kx, strd_x, padding_left + padding_right, dilate_x, 0, type, is_global_pool_on);
        Co = static_cast<u16>(8 * (field(cfg, KESU_CFG_num_kernels) + 1));
    }
    // These branches override the size chosen above: without kernels that set the channel count,
    // Co follows the padded input channels. Rotation also swaps the two output axes.
    if (is_pool(type) || type == DIRECT_POST_PROC_OP) {
        Co = padded_in;
        m_weights_present = 0;
    } else if (type == CV_FLIP_OP) {
        Xo = Xi, Yo = Yi, Co = padded_in, m_weights_present = 0;
    } else if (type == CV_SCALING_OP) {
        Co = padded_in;
    } else if (type == CV_ROTATION_OP) {
        Xo = Yi, Yo = Xi, Co = padded_in, m_weights_present = 0;
    }

    m_Co_no_padding = Co;
    // m_Co_no_padding is the number of channels kept. With Co = 16 and co_padding = 4, a plain
    // convolution drops both counts to 12; a depth-wise, grouped, interleaved, pooling or vision
    // node keeps Co at 16 and lowers only m_Co_no_padding. A padding of Co or more changes
    // neither.
    if (co_padding != 0) {
        const bool plain = !is_DW_conv && !is_group_conv && !weight_interleave_on && !is_pool(type) &&
                           !is_vision_or_pp(type);
        if (plain && co_padding < Co) {
            Co = m_Co_no_padding = static_cast<u16>(Co - co_padding);
        } else if (co_padding < Co) {
            m_Co_no_padding = static_cast<u16>(Co - co_padding);
        }
    }
    num_kernels = Co;

    // Kernels are padded to a multiple of Kxfac weights: 16 for 8-bit storage, 8 for 16-bit. A 3 x
    // 3 x 3 kernel has 27 weights, 27 % 16 = 11, so 5 are added to reach 32.
    Kxfac = static_cast<u16>(wgtBitwidth < 5 ? 32 : 128 / (wgtBitwidthLocal ? wgtBitwidthLocal : 8));
    kernel_padding = static_cast<u16>(kernel_size % Kxfac ? Kxfac - kernel_size % Kxfac : 0);

    num_in_chans_per_slice = static_cast<u16>(S);
    m_slice_stride_in = m_chan_slice_stride_in = field(cfg, KESU_CFG_chan_slice_stride_in) * 8u;
    num_out_chans_per_slice = static_cast<u16>(kesu_chans_per_slice(outBitwidth));
    // Channel-first output derives its stride from Xo and ignores the configured one, so Xo must
    // be final here.
    if (m_channel_first_out_en) {
        slice_stride_out = channel_first_slice_stride_out(outBitwidth, Xo);
    } else {
        slice_stride_out = field(cfg, KESU_CFG_chan_slice_stride_out) * 8u;
    }

    inline_pooling_mode = static_cast<u8>(field(cfg, KESU_CFG_inline_pooling_mode));
    inline_pooling_type = static_cast<u8>(field(cfg, KESU_CFG_inline_pooling_type));
    is_repeat_padding_on = static_cast<u8>(field(cfg, KESU_CFG_rpt_padding));
    actv_streaming_on = static_cast<u8>(field(cfg, KESU_CFG_streaming_mode));
    loopback_format_cast_en = field(cfg, KESU_CFG_lb_format_cast_en) != 0;
    output_comp_packed_write_en = packed_row_wr;

    // Bits are rounded up to whole bytes: 3 channels x 5 pixels x 4 bits = 60 bits take 8 bytes.
    // Ci is still without its forced padding, so row_stride_in_local is recomputed when that is
    // applied.
    row_stride_out_local = static_cast<u32>(ceil8(u64(Co) * outBitwidthLocal * Xo));
    row_stride_in_local = static_cast<u32>(ceil8(u64(Ci) * Xi * actBitwidthLocal));

    if (!sub_slice_mode) {
        m_slice_stride_in_local = static_cast<u32>(ceil8(u64(S) * Xi * actBitwidthLocal));
        // A skip above one 8-byte unit cannot be expressed on a channel-sliced
        // input; the common check refuses such a node.
        m_front_skip_in_slice_mode_bytes = static_cast<u8>(8 * front_skip_cnt_in);
    } else {
        m_slice_stride_in_local = m_slice_stride_in;
        m_front_skip_in_subslice_mode_samples = static_cast<u8>(front_skip_cnt_in << in_skip_lshift());
    }
    m_front_skip_out_bytes = field(cfg, KESU_CFG_front_skip_mode_out) ? 8 : 0;

    // Row reversal is dropped for a packed row that fits in a single slice.
    if (packed_row_wr && m_Co_no_padding <= num_out_chans_per_slice) row_reverse_wr = 0;
    if (packed_row_rd && Ci <= num_in_chans_per_slice) row_reverse_rd = 0;
}

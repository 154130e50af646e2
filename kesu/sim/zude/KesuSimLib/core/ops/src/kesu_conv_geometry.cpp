// Convolution geometry: output dimensions and the byte sizes of convolution
// inputs and outputs, in memory and in the core's buffers. Every size is formed
// in 64-bit arithmetic; one that does not fit 32 bits is KESU_UTIL_BAD_SIZE.
#include <algorithm>
#include <cstdio>

#include "DazevADOd_V6_config.h"
#include "kesu_conv_op.h"
#include "kesu_cv_op.h"
#include "kesu_deconv_op.h"
#include "kesu_hw_rows.h"
#include "kesu_util.h"

namespace {

// The bound itself already counts as too large, so a result equal to KESU_UTIL_BAD_SIZE can be
// read as the error and not as a real size.
u32 fit(u64 v) { return v >= KESU_UTIL_BAD_SIZE ? KESU_UTIL_BAD_SIZE : static_cast<u32>(v); }
u64 ceil8(u64 bits) { return (bits + 7) / 8; }
u32 raw(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }

bool conv_family(u8 t) { return kesu_op_is_tensor_in(t); }

}  // namespace

// In slice-first layout a row is spread over slices that start stride bytes apart, so its extent
// is the strides before the last whole slice plus the payload of one slice. With ch 24, P 8, Q 8,
// X 10, w 8 and a stride of 96 that is 96 * 2 + 80 = 272 bytes. Fewer channels than one slice are
// sized as packed data, and P of 0 takes the same path, which keeps the division valid.
u32 get_conv_last_in_row_size(const Kesu_Conv_Op *op, u16 X, bool external)
{
    const u64 w = external ? op->actBitwidth : op->actBitwidthLocal;
    // Force-padding channels are counted for the core's local copy; the external layout holds just
    // Ci channels.
    const u64 ch = external ? op->Ci : u64(op->Ci) + op->m_Ci_force_padding;
    const u64 stride = external ? op->m_slice_stride_in : op->m_slice_stride_in_local;
    const u64 P = op->num_in_chans_per_slice;
    const u64 Q = kesu_chans_per_slice(static_cast<u32>(w));
    if (P != 0 && ch >= P) return fit(stride * (ch / P - 1) + ceil8(Q * X * w));
    return fit(ceil8(ch * X * w));
}

u32 Kesu_Util::get_conv_in_row_size(const Kesu_Conv_Op *op, bool external)
{
    // For a transposed convolution Xi is the width after zero insertion. Dividing by the stride
    // and rounding up recovers the stored width: 5 columns at stride 2 grow to 9, and (9 + 1) / 2
    // is 5 again.
    const u16 X = op->operationType == TRANS_CONV_OP
                      ? static_cast<u16>((op->Xi + op->m_deconv_stride_x - 1) / op->m_deconv_stride_x)
                      : op->Xi;
    if (op->in_chan_slice_first) return get_conv_last_in_row_size(op, X, external);
    const u64 w = external ? op->actBitwidth : op->actBitwidthLocal;
    const u64 row = ceil8(u64(op->Ci) * X * w);
    // An empty packed row reports 1 byte. The slice-first return above has no such floor.
    return fit(row == 0 ? 1 : row);
}

// The same two layouts as get_conv_in_row_size, but m_im_x is used directly, without dividing by
// the stride, and the local slice stride has its own field.
u32 Kesu_Util::get_deconv_in_row_size(const Kesu_Deconv_Op *op, bool external)
{
    const u64 X = op->m_im_x;
    const u64 w = external ? op->actBitwidth : op->actBitwidthLocal;
    if (op->in_chan_slice_first) {
        const u64 ch = external ? op->Ci : u64(op->Ci) + op->m_Ci_force_padding;
        const u64 stride = external ? op->m_slice_stride_in : op->m_deconv_slice_stride_in_local;
        const u64 P = op->num_in_chans_per_slice, Q = kesu_chans_per_slice(static_cast<u32>(w));
        if (P != 0 && ch >= P) return fit(stride * (ch / P - 1) + ceil8(Q * X * w));
        return fit(ceil8(ch * X * w));
    }
    const u64 row = ceil8(u64(op->Ci) * X * w);
    return fit(row == 0 ? 1 : row);
}

// Each result takes 4 bytes here, whatever the final output width. Padding channels add to the
// size just when slice mode is forced and Co is below 8.
u32 Kesu_Util::get_conv_local_output_size(const Kesu_Conv_Op *op)
{
    u64 ch = op->Co;
    if (op->m_force_slice_mode_on && op->Co <= 7) ch += op->m_Ci_force_padding;
    return fit(4 * ch * op->Xo * op->Yo);
}

// Fills out with channels, Xo and Yo, worked out from the raw configuration. For a type outside
// the convolution family it returns without writing, so the caller must have given out a defined
// value beforehand.
void Kesu_Util::getOutDim(u16 out[3], const void *pCfg)
{
    const auto *cfg = static_cast<const Kesu_HW_Config_V6 *>(pCfg);
    const u8 type = static_cast<u8>(raw(cfg, KESU_CFG_operationType));
    if (!conv_family(type)) return;

    // Extents, strides and dilations are stored as value minus one, so a raw 0 means 1.
    const u32 Xi = raw(cfg, KESU_CFG_in_x) + 1, Yi = raw(cfg, KESU_CFG_in_y) + 1;
    u32 sx = raw(cfg, KESU_CFG_stride_x) + 1, sy = raw(cfg, KESU_CFG_stride_y) + 1;
    u32 Kx = raw(cfg, KESU_CFG_kernel_x) + 1, Ky = raw(cfg, KESU_CFG_kernel_y) + 1;
    const u32 dx = raw(cfg, KESU_CFG_dilation_x) + 1, dy = raw(cfg, KESU_CFG_dilation_y) + 1;
    u8 left, right, top, bottom;
    Kesu_Conv_Op::get_padding_values(pCfg, &left, &right, &top, &bottom);
    const u8 pool_mode = static_cast<u8>(raw(cfg, KESU_CFG_inline_pooling_mode));
    // Bit 0 of the mode pools along x and bit 1 along y, which agrees with the window tables of
    // inline pooling: mode 1 is 2 by 1, mode 2 is 1 by 2, mode 3 is 2 by 2.
    const u8 px = pool_mode & 1, py = (pool_mode >> 1) & 1;
    const u16 Ci = static_cast<u16>(decode_in_channels(static_cast<u16>(raw(cfg, KESU_CFG_in_channels))));
    // Kernels are configured in groups of 8; the surplus is taken off again through co_m_padding
    // at the end. A raw value of 1 with a padding of 3 gives 16 - 3 = 13 channels.
    const u32 Co = 8 * (raw(cfg, KESU_CFG_num_kernels) + 1);
    const bool pool = type == MAXPOOL_OP || type == AVGPOOL_OP;
    const bool global = pool && raw(cfg, KESU_CFG_global_pooling_mode);
    const u8 in_bits = decode_hw_cfg_bit_width(static_cast<u8>(raw(cfg, KESU_CFG_inputBitWidth)));
    const u8 p = static_cast<u8>(raw(cfg, KESU_CFG_co_m_padding));
    const bool force = raw(cfg, KESU_CFG_force_slice_mode) != 0;

    u32 ch = (pool || type == DIRECT_POST_PROC_OP) ? Ci : Co;
    u32 width = Xi, height = Yi;
    if (type == TRANS_CONV_OP) {
        // Zero insertion puts stride - 1 zeros between neighbours, so 4 columns at stride 2 become
        // 7. The stride is then used up and must be 1 for the size formula below.
        width = (Xi - 1) * sx + 1, height = (Yi - 1) * sy + 1;
        sx = sy = 1;
    }
    if (global) Kx = Xi, Ky = Yi;
    const bool dw = (type == CONV_OP || type == TRANS_CONV_OP) && raw(cfg, KESU_CFG_wgt_channels) == 0;
    const u16 P = Kesu_Conv_Op::get_ci_force_padding(force, Ci, in_bits, type, p, dw);

    u16 Xo, Yo;
    switch (type) {
    case DIRECT_POST_PROC_OP:
    case CV_FLIP_OP:
        ch = Ci + P, Xo = static_cast<u16>(width), Yo = static_cast<u16>(height);
        break;
    case CV_ROTATION_OP:
        ch = Ci + P, Xo = static_cast<u16>(height), Yo = static_cast<u16>(width);
        break;
    case CV_SCALING_OP: {
        ch = Ci + P;
        // The configuration carries one scaled extent. CV_cfg_param picks the axis it belongs to,
        // and the other axis keeps its input extent plus padding.
        const u16 n = static_cast<u16>(raw(cfg, KESU_CFG_scale_Xo_Yo) + 1);
        if (raw(cfg, KESU_CFG_CV_cfg_param) != 0) Yo = n, Xo = static_cast<u16>(left + right + width);
        else Xo = n, Yo = static_cast<u16>(top + bottom + height);
        Kesu_CV_Op::update_CV_scale_out_dims(&Xo, &Yo, static_cast<u8>(sx), static_cast<u8>(sy), px, py);
        break;
    }
    default:
        Xo = Kesu_Conv_Op::get_conv_out_size(static_cast<int>(width), static_cast<int>(Kx), static_cast<int>(sx),
                                             left + right, static_cast<int>(dx), px, type, global);
        Yo = Kesu_Conv_Op::get_conv_out_size(static_cast<int>(height), static_cast<int>(Ky), static_cast<int>(sy),
                                             top + bottom, static_cast<int>(dy), py, type, global);
        // Pooling output follows the input channels, so it includes their force padding;
        // convolution output follows the kernel count and does not.
        if (pool) ch += P;
        break;
    }
    if (p != 0) {
        std::printf("process_CFF_inputs(): co_m_padding = %d", p);
        // Subtracting only when p is smaller keeps the unsigned channel count from wrapping.
        // Otherwise ch stays as it is.
        if (p < ch) {
            ch -= p;
        } else if (!force && type != CV_FLIP_OP && type != CV_SCALING_OP && type != CV_ROTATION_OP) {
            std::printf("validate_Kesu6_CFF(): ERROR: outDim[0] %d <= pHWCfg->co_m_padding %d\n", static_cast<int>(ch), p);
        }
        std::fflush(stdout);
    }
    out[0] = static_cast<u16>(ch), out[1] = Xo, out[2] = Yo;
}

u32 Kesu_Util::get_conv_input_size(const void *op_or_cfg, u8 type, bool external, bool is_cfg)
{
    // A raw configuration is first turned into a temporary operator, and the second call runs with
    // is_cfg false, so the recursion is one level deep.
    if (is_cfg) {
        const std::unique_ptr<Kesu_Conv_Op> tmp = kesu_make_conv_family_op(op_or_cfg);
        return get_conv_input_size(tmp.get(), type, external, false);
    }
    const auto *op = static_cast<const Kesu_Conv_Op *>(op_or_cfg);
    u64 ch = op->Ci;
    if (!external && op->Ci < 8) ch += op->m_Ci_force_padding;
    u64 X = op->Xi, Y = op->Yi;
    if (type == TRANS_CONV_OP) {
        X = (X + op->m_deconv_stride_x - 1) / op->m_deconv_stride_x;
        Y = (Y + op->m_deconv_stride_y - 1) / op->m_deconv_stride_y;
    }
    u64 L, S;
    if (!external) {
        L = op->in_chan_slice_first ? get_conv_last_in_row_size(op, static_cast<u16>(X), false)
                                    : ceil8(ch * X * op->actBitwidthLocal);
        // The local row stride is never taken smaller than a packed row, even if the configured
        // stride is.
        const u64 packed = ceil8(u64(op->Xi) * ch * op->actBitwidthLocal);
        S = packed > op->row_stride_in_local ? packed : op->row_stride_in_local;
    } else {
        // An input circular buffer is read past its wrap point.
        if (op->circ_buf_rows_delta_in != 0) {
            // The extra rows are the smaller of the start index and the delta: a start row of 3
            // with a delta of 2 adds 2 rows.
            Y += op->row_start_idx_in < op->circ_buf_rows_delta_in ? op->row_start_idx_in : op->circ_buf_rows_delta_in;
        }
        S = op->row_stride_in;
        L = op->in_chan_slice_first ? get_conv_last_in_row_size(op, static_cast<u16>(X), true)
                                    : ceil8(u64(op->actBitwidth) * ch * X);
    }
    // The error value has to be passed on before any arithmetic, or it would turn into an ordinary
    // looking size.
    if (L == KESU_UTIL_BAD_SIZE) return KESU_UTIL_BAD_SIZE;
    if (L == 0) L = 1;
    // Without a stride the rows lie back to back, so one row's length serves as the distance.
    if (S == 0) S = L;
    const u64 T = Y * S;
    const bool decompress = (op->misc_ctrl_param & KESU_MISC_ACT_DECMPRS_EN) != 0;
    if (op->sub_slice_mode || !decompress) {
        // The HAL's reach check sizes the same fetch with the same rule.
        const u64 U = external && op->in_chan_slice_first
                          ? (op->Ci / kesu_chans_per_slice(op->actBitwidthLocal)) * u64(op->m_slice_stride_in)
                          : 0;
        return fit(kesu_hw_conv_in_fetch(Y, S, L, op->m_front_skip_in_slice_mode_bytes, op->sub_slice_mode != 0, U));
    }
    const u64 F = op->front_skip_bytes;
    // Compressed rows take whole strides. The front skip is added when it and the bound for the
    // compressed last row together reach the stride: with F 16, a bound of 120 and S 128, 136 >=
    // 128, so the size is T + 16.
    return fit(F + bfmc_compressed_bound_unrounded(L) >= S ? T + F : T);
}

u32 Kesu_Util::get_conv_output_size(const void *pCfg, u16 ch, u16 Xo, u16 Yo)
{
    const auto *cfg = static_cast<const Kesu_HW_Config_V6 *>(pCfg);
    const std::unique_ptr<Kesu_Conv_Op> tmp = kesu_make_conv_family_op(pCfg);
    const Kesu_Conv_Op &op = *tmp;
    const u32 L32 = get_conv_last_out_row_size(kesu_util_node_fields(*cfg), Xo, ch);
    // The size error takes precedence over an empty output, which needs 0 bytes.
    if (L32 == KESU_UTIL_BAD_SIZE || Yo == 0) return L32 == KESU_UTIL_BAD_SIZE ? L32 : 0;
    const u64 L = L32;
    const u8 out_code = static_cast<u8>(raw(cfg, KESU_CFG_outputBitWidth));
    const u64 w = decode_hw_cfg_bit_width(out_code);
    const u64 Q = kesu_chans_per_slice(static_cast<u32>(w));
    const u64 F = op.m_front_skip_out_bytes;

    // The stride field counts units of 8 bytes.
    u64 S = u64(raw(cfg, KESU_CFG_row_stride_out)) * 8;
    if (S == 0 && Yo > 1) S = ceil8(u64(ch) * Xo * w) + F;
    // Rows without a stride lie back to back, each after the front skip; a
    // single such row still takes its bytes (the write-back writes them), so
    // the whole rows hold at least that.
    const u64 T = u64(Yo) * (S != 0 ? S : ceil8(u64(ch) * Xo * w) + F);
    // The last row needs just its own extent, not a full stride. For 4 rows with S 128 and L 100,
    // A is 484 while T is 512.
    const u64 A = u64(Yo - 1) * S + L;

    u64 base = A;
    if (op.packed_row_wr) {
        const u8 type = op.operationType;
        const bool in_chans = type == MAXPOOL_OP || type == AVGPOOL_OP || type == DIRECT_POST_PROC_OP;
        const u64 c = in_chans ? op.Ci : 8 * (u64(raw(cfg, KESU_CFG_num_kernels)) + 1);
        const u64 p = op.co_m_padding;
        const u64 chp = c > p ? c - p : 0;
        const u64 Qp = (1u << out_code) == 16 ? 4 : 8;
        // Packed row writes are sized in whole rows while the channels fill less than two slices.
        // With Qp of 8, chp from 0 to 15 selects T and 16 keeps A.
        if (chp <= Qp || chp / Qp == 1) base = T;
    }
    // The last row's slices may reach past whole rows (slices wider than the
    // row stride): the write-back writes up to there, after the front skip,
    // so the size does too.
    u64 size = base + F;
    if (Yo == 1) {
        const u64 Qpp = kesu_chans_per_slice(op.outBitwidthLocal);
        // U spans the whole slices of a single row, so U - slice_stride_out is where the last one
        // starts. With 16 channels, 8 per slice and a slice stride of 64, U is 128 and the last
        // slice starts at 64.
        const u64 U = (op.m_Co_no_padding / Qpp) * op.slice_stride_out;
        if (U > S && !op.m_channel_first_out_en)
            size = std::max<u64>(size, F + ceil8(w * Xo * Q) + U - op.slice_stride_out);
    }
    return fit(size);
}

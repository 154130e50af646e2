// Bit widths, skip counts and tensor sizes of the simulated core.
//
// All sizes are formed in 64-bit arithmetic; a result that does not fit the
// 32-bit size the callers use is refused with KESU_UTIL_BAD_SIZE.
#include "kesu_util.h"

#include "kesu_util_log.h"

namespace {

// Operation-type families, as masks over 1 << type.
constexpr u64 kSliceGeometryFamily = 0x3D470;  // 4, 5, 6, 10, 12, 14, 15, 16, 17
constexpr u64 kInputSkipWidthFamily = 0x39470;  // the same without 14
constexpr u64 kElementwiseFamily = 0xC2380;     // 7, 8, 9, 13, 18, 19

bool in_family(u8 op_type, u64 mask)
{
    // The range check comes first because shifting a 64-bit value by 64 or more is undefined; such
    // types belong to no family.
    return op_type < 64 && ((u64(1) << op_type) & mask) != 0;
}

// Channels per slice of a width: 4 for 9- to 16-bit samples, else 8.
u32 channels_per_slice(u32 bits)
{
    return (bits > 8 && bits <= 16) ? 4 : 8;
}

u64 ceil_div8(u64 bits) { return (bits + 7) / 8; }

// A size equal to the error value is refused as well, so a caller can tell a real size from a
// failure.
u32 fit_or_refuse(u64 size, const char *func, int line)
{
    KESU_UTIL_ENSURE(size < KESU_UTIL_BAD_SIZE, KESU_UTIL_BAD_SIZE, func, line, "size %llu does not fit 32 bits\n",
                     static_cast<unsigned long long>(size));
    return static_cast<u32>(size);
}

struct DecodedWidths {
    u8 in, wgt, out;
};

DecodedWidths decode_widths(const Kesu_Util_Node_Fields &cfg)
{
    return {Kesu_Util::decode_hw_cfg_bit_width(cfg.inputBitWidth), Kesu_Util::decode_hw_cfg_bit_width(cfg.weightBitWidth),
            Kesu_Util::decode_hw_cfg_bit_width(cfg.outputBitWidth)};
}

}  // namespace

u8 Kesu_Util::decode_hw_cfg_bit_width(u8 code)
{
    switch (code) {
    case THREE_BITS: return MAPPED_THREE_BITS;
    case SIX_BITS: return MAPPED_SIX_BITS;
    case TEN_BITS: return MAPPED_TEN_BITS;
    case TWELVE_BITS: return MAPPED_TWELVE_BITS;
    case FOUR_BITS:
    case EIGHT_BITS:
    case SIXTEEN_BITS:
    // For these four codes the width is two to the power of the code; the widths above are not
    // powers of two and need mapped values.
    case THIRTY_TWO_BITS: return static_cast<u8>(1u << code);
    // An unknown code decodes to 0, which makes the skip sizes computed from that width 0 too.
    default: return 0;
    }
}

// Odd codes count in eights and even codes in ones: 1 gives 8, 3 gives 16, 0 gives 1 and 6 gives
// 4.
u32 Kesu_Util::decode_in_channels(u16 code)
{
    if (code & 1) return 8u * (code / 2u + 1u);
    return code / 2u + 1u;
}

// Returns 1, which doubles the skip count, when a relevant width is below 5 bits. Which widths
// matter depends on the family: input alone, all three, or input and weight; type 14 falls under
// the last rule.
u8 Kesu_Util::get_in_skip_cnt_lshift(u8 in_bits, u8 wgt_bits, u8 out_bits, u8 op_type)
{
    if (in_family(op_type, kInputSkipWidthFamily)) return in_bits < 5 ? 1 : 0;
    if (in_family(op_type, kElementwiseFamily)) return (in_bits < 5 || wgt_bits < 5 || out_bits < 5) ? 1 : 0;
    return (in_bits < 5 || wgt_bits < 5) ? 1 : 0;
}

u8 Kesu_Util::get_in_skip_cnt_lshift(u16 width_word, u8 op_type)
{
    // The rule is applied to 1 << code, not to the decoded width.
    const u32 in = 1u << (width_word & 7);
    // The word holds the input code in bits 0 to 2, output in 3 to 5 and weight in 6 to 8. The
    // largest result, 1 << 7, still fits the u8 parameters.
    const u32 out = 1u << ((width_word >> 3) & 7);
    const u32 wgt = 1u << ((width_word >> 6) & 7);
    return get_in_skip_cnt_lshift(static_cast<u8>(in), static_cast<u8>(wgt), static_cast<u8>(out), op_type);
}

u8 Kesu_Util::get_out_skip_cnt_lshift(u16 width_word, u8 op_type)
{
    // Only elementwise types shift the output count, and here only the exact 4-bit code counts,
    // not every narrow width.
    if (!in_family(op_type, kElementwiseFamily)) return 0;
    const u32 in = width_word & 7, out = (width_word >> 3) & 7, wgt = (width_word >> 6) & 7;
    return (in == FOUR_BITS || out == FOUR_BITS || wgt == FOUR_BITS) ? 1 : 0;
}

u32 Kesu_Util::get_front_skip_cnt_in(const Kesu_Util_Node_Fields &cfg)
{
    const DecodedWidths w = decode_widths(cfg);
    const u32 f = cfg.front_skip_cnt_in & 0xF;
    const u32 s = get_in_skip_cnt_lshift(w.in, w.wgt, w.out, cfg.operationType);
    // Count 3 on a 4-bit input is doubled to 6 samples, or 24 bits, which makes 3 bytes.
    const u64 skip_bits = u64(w.in) * (f << s);
    if (!in_family(cfg.operationType, kSliceGeometryFamily)) return static_cast<u32>(skip_bits / 8);

    const u32 ch = decode_in_channels(cfg.in_channels);
    // With fewer channels than one slice holds, the skip is counted in packed bits and rounded up,
    // whereas the other families round down.
    if (ch < channels_per_slice(w.in)) return static_cast<u32>(ceil_div8(skip_bits));

    // A channel-sliced input skips whole 8-byte units, and only one of them.
    KESU_UTIL_ENSURE((f & ~1u) == 0, KESU_UTIL_BAD_SIZE, "get_front_skip_cnt_in", 520,
                     "Conv front_skip_cnt_in is greater than given %u \n\n", f);
    return 8 * f;
}

u32 Kesu_Util::get_back_skip_cnt_in(const Kesu_Util_Node_Fields &cfg)
{
    // The slice families have no back skip, whatever the field says.
    if (in_family(cfg.operationType, kSliceGeometryFamily)) return 0;
    const DecodedWidths w = decode_widths(cfg);
    const u32 b = cfg.back_skip_cnt_in & 0xF;
    const u32 s = get_in_skip_cnt_lshift(w.in, w.wgt, w.out, cfg.operationType);
    return static_cast<u32>(u64(w.in) * (b << s) / 8);
}

u32 Kesu_Util::get_matrix_size(u32 rows, u32 cols, u16 bits, u32 stride, u8 skip)
{
    const u64 full_row = ceil_div8(u64(cols) * bits);
    // Tested before the subtraction below, which would otherwise wrap, and before the empty case,
    // so an oversized skip is refused even for zero rows.
    KESU_UTIL_ENSURE(skip <= full_row, KESU_UTIL_BAD_SIZE, "get_matrix_size", __LINE__,
                     "skip of %u bytes exceeds the row of %llu bytes\n", skip,
                     static_cast<unsigned long long>(full_row));
    if (rows == 0) return 0;
    // Three rows of ten 12-bit samples have 15 bytes each: a stride of 16 gives 15 + 16 * 2 = 47,
    // and a stride of up to 15 gives 45.
    const u64 r = full_row - skip;
    // A stride larger than the row: every row but the last counts at the stride.
    const u64 size = r < stride ? r + u64(stride) * (rows - 1) : r * rows;
    return fit_or_refuse(size, "get_matrix_size", __LINE__);
}

u32 get_conv_last_out_row_size(const Kesu_Util_Node_Fields &cfg, u32 X, u32 ch)
{
    const u64 w = Kesu_Util::decode_hw_cfg_bit_width(cfg.outputBitWidth);
    const u64 packed = ceil_div8(w * X * ch);
    if (cfg.channel_first_out_en) return fit_or_refuse(packed, "get_conv_last_out_row_size", __LINE__);

    const u64 Q = channels_per_slice(static_cast<u32>(w));
    const u64 slice_row = ceil_div8(w * Q * X);
    // The field counts units of 8 bytes.
    u64 S = u64(cfg.chan_slice_stride_out) * 8;
    // A stride shorter than one pixel of a slice means slices packed back to back.
    const u64 slice_pixel = w > 4 ? Q * ceil_div8(w) : 4;
    if (S < slice_pixel) S = slice_row;

    if (ch > Q || (ch == Q && cfg.co_m_padding == 0)) {
        // The last slice adds just its own row, not a full stride. For 8-bit output with X = 10
        // and 16 channels, a slice row is 80 bytes; a stride of 96 gives 80 + 96 = 176.
        return fit_or_refuse(slice_row + S * (ch / Q - 1), "get_conv_last_out_row_size", __LINE__);
    }
    return fit_or_refuse(packed, "get_conv_last_out_row_size", __LINE__);
}

u32 Kesu_Util::get_conv_slice_stride_in(const Kesu_Util_Node_Fields &cfg, u16, u16)
{
    return u32(cfg.chan_slice_stride_in) * 8;
}

u16 Kesu_Util::get_conv_out_circ_buf_row_delta(const Kesu_Util_Node_Fields &cfg, u16 Yo)
{
    if (cfg.operationType == CV_FLIP_OP || cfg.operationType == CV_SCALING_OP ||
        cfg.operationType == CV_ROTATION_OP) {
        return 0;
    }
    // A delta applies only once output has moved past row 0, or when packed writing produces more
    // than one row.
    if (cfg.curr_row_idx_out != 0 || (cfg.packed_row_wr && Yo > 1)) {
        // Joins the 9-bit delta from its two fields: low bit 1 and upper part 5 give 11.
        return static_cast<u16>((cfg.out_circ_buf_rows_delta_bit0 & 1) |
                                (u16(cfg.out_circ_buf_rows_delta_bit1to8) << 1));
    }
    return 0;
}

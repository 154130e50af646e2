// The vision operator: decoding of the vision mode, the scaling tables, the
// flip output skip, the limits and the node's processing.
#include "kesu_cv_op.h"

#include <cstring>

#include "DazevADOd_V6_config.h"
#include "kesu_cff_util.h"
#include "kesu_deconv_op.h"
#include "kesu_ops_log.h"

namespace {

// Reads one field of the packed node record as raw bits; `pCfg` must point to a complete
// `Kesu_HW_Config_V6`, because the cast checks nothing.
u32 field(const void *pCfg, kesu_cfg_field f)
{
    return kesu_cfg_field_get_bits(static_cast<const Kesu_HW_Config_V6 *>(pCfg), f);
}

// Rounds up: 7 over 2 gives 4, and 0 stays 0. The divisor must not be zero; the callers here
// divide only by strides above 1.
u16 ceil_div(u32 v, u32 d) { return static_cast<u16>((v + d - 1) / d); }

}  // namespace

// Any type other than transposed convolution and the three vision types falls through to the plain
// convolution operator, with no error for a type outside the family, so callers must pass only
// nodes of this family.
std::unique_ptr<Kesu_Conv_Op> kesu_make_conv_family_op(const void *pCfg)
{
    const u8 type = static_cast<u8>(field(pCfg, KESU_CFG_operationType));
    if (type == TRANS_CONV_OP) return std::make_unique<Kesu_Deconv_Op>(pCfg);
    if (type >= CV_FLIP_OP && type <= CV_ROTATION_OP) return std::make_unique<Kesu_CV_Op>(pCfg);
    return std::make_unique<Kesu_Conv_Op>(pCfg);
}

// Runs after the base has decoded the geometry, and overwrites the parts that differ for vision
// nodes. The order inside matters: the mode is read before the flip skip is computed, and the
// scaling axis is chosen before the tables and output size are built from it.
Kesu_CV_Op::Kesu_CV_Op(const void *pCfg) : Kesu_Conv_Op(pCfg)
{
    const u8 type = operationType;
    // Flips and rotations have no kernels of their own, yet the weight width still forms part of
    // the selector `Process` builds, so it is pinned to 8.
    if (type == CV_FLIP_OP || type == CV_ROTATION_OP) wgtBitwidthLocal = 8;
    m_CV_user_mode = static_cast<u8>(field(pCfg, KESU_CFG_CV_cfg_param));
    if (type == CV_FLIP_OP) {
        // Only bit 0 mirrors within a row: modes 1 and 3 become LR_FLIP, while 0 and 2 become a
        // plain copy, the row order being handled outside the kernel.
        m_cv_op_param = (m_CV_user_mode & 1) ? LR_FLIP : NO_OP;
        weight_interleave_on = 0;
        num_kernels = 0;
        m_front_skip_out_bytes = compute_front_skip_out();
    } else if (type == CV_ROTATION_OP) {
        m_cv_op_param = ROT_TRANSPOSE;
        // A transpose swaps the extents: an input 320 wide and 240 high gives an output 240 wide
        // and 320 high.
        Xo = Yi, Yo = Xi;
        num_kernels = 0;
        weight_interleave_on = 0;
    } else if (type == CV_SCALING_OP) {
        m_cv_op_param = (m_CV_user_mode & 1) ? SCALE_VERTICAL : SCALE_HORIZONTAL;
        prepare_scaling_op(pCfg);
        weight_interleave_on = 0;
    }
    // Must come last, since rotation and scaling have just replaced the `Xo` this stride is
    // computed from.
    if (m_channel_first_out_en) slice_stride_out = channel_first_slice_stride_out(outBitwidth, Xo);
}

// Needs `m_cv_op_param` set beforehand, as it decides which axis receives the scaled size. With a
// ratio of 0x18000 (1.5 lines), the positions 0x8000, 0x20000 and 0x38000 give centers 0, 2, 3 and
// phases 8, 0, 8.
void Kesu_CV_Op::prepare_scaling_op(const void *pHwCfg)
{
    num_kernels = 16;
    m_scale_ratio = field(pHwCfg, KESU_CFG_scale_ratio);
    // The field holds the scaled extent minus one, hence the inclusive loop and the `n + 1` sizes
    // below.
    const u32 n = field(pHwCfg, KESU_CFG_scale_Xo_Yo);
    m_kernel_centers.clear(), m_kernel_phase.clear();
    m_kernel_centers.reserve(n + 1), m_kernel_phase.reserve(n + 1);
    // Entry i: the integer part of 0.5 + i * ratio and the top four bits of
    // its fraction (at most 2^12 entries of an 18-bit ratio: no overflow).
    u32 stride_val = 0x8000;
    for (u32 i = 0; i <= n; i++) {
        m_kernel_centers.push_back(stride_val >> 16);
        m_kernel_phase.push_back(static_cast<u8>((stride_val >> 12) & 15));
        stride_val += m_scale_ratio;
    }
    // The unscaled axis keeps its padded size.
    if (m_cv_op_param == SCALE_VERTICAL) {
        Yo = static_cast<u16>(n + 1);
        Xo = static_cast<u16>(padding_left + padding_right + Xi);
    } else {
        Xo = static_cast<u16>(n + 1);
        Yo = static_cast<u16>(padding_top + padding_bottom + Yi);
    }
    kernel_padding = 1;
}

// Uses the user mode and the base's decoded skip. With 8-bit samples, 3 skipped and `Xi` 100, the
// span is 103 bytes, 7 past a boundary, so 9 bytes are returned. The outer modulo turns 16 into 0
// when the span is already aligned.
u8 Kesu_CV_Op::compute_front_skip_out()
{
    if (operationType != CV_FLIP_OP || m_force_slice_mode_on || Ci != 1) return m_front_skip_out_bytes;
    const u32 s = m_front_skip_in_subslice_mode_samples, w = actBitwidth, m = m_CV_user_mode;
    if (m == 1 || m == 3) {
        // A skipped row off a byte is refused by constraints_check.
        const u32 t = w >= 8 ? (s + Xi) * w / 8 : Xi + s * w / 8;
        return static_cast<u8>((16 - t % 16) % 16);
    }
    // Mode 2 leaves each row unmirrored, so the output skip is just the input skip in bytes: 3
    // samples of 16 bits give 6.
    if (m == 2) return static_cast<u8>(s * w / 8);
    return m_front_skip_out_bytes;
}

// Updates both extents in place, stride first and then the pooling shift, which rounds down: 7
// with stride 2 and shift 1 becomes 4, then 2. Strides of 0 or 1 leave the extent alone, which
// also avoids a division by zero.
void Kesu_CV_Op::update_CV_scale_out_dims(u16 *X_o, u16 *Y_o, u8 strd_x, u8 strd_y, u8 pool_rshft_x, u8 pool_rshft_y)
{
    if (strd_x > 1) {
        *X_o = ceil_div(*X_o, strd_x);
        if (*X_o == 0) *X_o = 1;
    }
    if (pool_rshft_x) *X_o = static_cast<u16>(*X_o >> pool_rshft_x);
    if (strd_y > 1) {
        *Y_o = ceil_div(*Y_o, strd_y);
        if (*Y_o == 0) *Y_o = 1;
    }
    if (pool_rshft_y) *Y_o = static_cast<u16>(*Y_o >> pool_rshft_y);
}

// Width and row stride change together because the kernel call and the decimation use both. The
// stride comes from the current `Xo`, so call this again after `Xo` changes.
void Kesu_CV_Op::update_out_local_bitwidth(u8 bitwidth)
{
    outBitwidthLocal = bitwidth;
    row_stride_out_local = static_cast<u32>((u64(Co) * Xo * bitwidth + 7) / 8);
}

// Returns the first failure, so the vision limits are tested only on nodes that pass the family's
// checks.
Kesu_RESULT Kesu_CV_Op::constraints_check()
{
    if (const Kesu_RESULT r = common_conv_family_constraints_check(); r != KESU_SUCCESS) return r;
    const char *fn = "constraints_check";
    const bool ci_ok = Ci == 1 || Ci == 2 || Ci == 3 || Ci == 4 || Ci == 8;
    switch (operationType) {
    case CV_FLIP_OP:
        KESU_OP_ENSURE(actBitwidthLocal == 8, KESU_HW_SPEC_VIOLATION, fn, "Activation bitwidth %u invalid\n",
                       actBitwidthLocal);
        KESU_OP_ENSURE(ci_ok, KESU_HW_SPEC_VIOLATION, fn, "Activation Ci %u invalid\n", Ci);
        // A left-right flip of one channel places its output after the
        // skipped samples and the row; that span must end on a byte.
        KESU_OP_ENSURE(m_force_slice_mode_on || Ci != 1 || (m_CV_user_mode != 1 && m_CV_user_mode != 3) ||
                           (u32(m_front_skip_in_subslice_mode_samples) + Xi) * actBitwidth % 8 == 0,
                       KESU_HW_SPEC_VIOLATION, fn,
                       "No support in C-sim: skip_count * bit-width is not multiple of 8-bits for FLIP op\n");
        break;
    case CV_ROTATION_OP:
        KESU_OP_ENSURE(m_cv_op_param != NO_OP, KESU_HW_SPEC_VIOLATION, fn, "Invalid CV ROTATION mode\n");
        KESU_OP_ENSURE(actBitwidthLocal == 8, KESU_HW_SPEC_VIOLATION, fn, "Activation bitwidth %u invalid\n",
                       actBitwidthLocal);
        KESU_OP_ENSURE(ci_ok, KESU_HW_SPEC_VIOLATION, fn, "Activation Ci %u invalid\n", Ci);
        KESU_OP_ENSURE(!out_compression_en, KESU_UNSUPPORTED_PARAMETER, fn,
                       "CV Rotation does not support output compression\n");
        KESU_OP_ENSURE(Xi <= 384, KESU_HW_SPEC_VIOLATION, fn, "Activation Xi %u invalid\n", Xi);
        break;
    case CV_SCALING_OP: {
        KESU_OP_ENSURE(m_cv_op_param != NO_OP, KESU_HW_SPEC_VIOLATION, fn, "Invalid CV SCALING mode\n");
        KESU_OP_ENSURE(actBitwidthLocal == 8, KESU_HW_SPEC_VIOLATION, fn, "Activation bitwidth %u invalid\n",
                       actBitwidthLocal);
        // The scaled axis is neither pooled nor strided.
        const bool vertical = m_cv_op_param == SCALE_VERTICAL;
        const bool pooled = vertical ? (inline_pooling_mode == CONV_INLINE_POOLING_1_2 ||
                                        inline_pooling_mode == CONV_INLINE_POOLING_2_2)
                                     : (inline_pooling_mode == CONV_INLINE_POOLING_2_1 ||
                                        inline_pooling_mode == CONV_INLINE_POOLING_2_2);
        // The other axis may still be strided: vertical scaling accepts `strd_x` of 2 but refuses
        // `strd_y` of 2.
        KESU_OP_ENSURE(!pooled && (vertical ? strd_y : strd_x) <= 1, KESU_HW_SPEC_VIOLATION, fn,
                       "inline_pooling_mode %u invalid\n", inline_pooling_mode);
        // Each of the 16 kernels holds four taps: a longer kernel would read
        // the next kernel's taps, and past the last kernel.
        const u16 taps = vertical ? Ky : Kx;
        KESU_OP_ENSURE(taps <= 4, KESU_HW_SPEC_VIOLATION, fn, "Scaling kernel of %u taps exceeds 4\n", taps);
        // A kernel longer than the padded scaled axis has no position that
        // fits: it would read lines past the input's last one.
        const u32 padded = vertical ? u32(Yi) + padding_top + padding_bottom : u32(Xi) + padding_left + padding_right;
        KESU_OP_ENSURE(taps <= padded, KESU_HW_SPEC_VIOLATION, fn,
                       "Scaling kernel of %u taps exceeds the padded scaled axis of %u\n", taps, padded);
        break;
    }
    default: break;
    }
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_CV_Op::Process(void *inputPtr, void *wgtPtr, void *outputPtr)
{
    const bool scaling = operationType == CV_SCALING_OP;
    // Must precede the selector and the kernel call, which both take the widened output format.
    if (scaling) update_out_local_bitwidth(32);
    const u64 selector = u64(wgtBitwidthLocal) | u64(weightType) << 8 | u64(outBitwidthLocal) << 16 |
                         u64(outputType) << 24 | u64(actBitwidthLocal) << 32 | u64(inputType) << 40;
    kesu_op_txt_dump(inputPtr, u64(Ci) * Xi * Yi, actBitwidthLocal, inputType != 0, "CV OP input", INPUT_DUMP,
                     static_cast<u16>(Ci > 7 ? Ci : Ci * Xi));
    // The result is held until the end, so the output width is restored even when no kernel serves
    // the combination.
    const u32 r = Kesu_CV_Op_Process_Impl(selector, Yi, Xi, Ci, Yo, Xo, Co, inputPtr, wgtPtr, outputPtr,
                                          row_stride_in_local, row_stride_out_local, m_cv_op_param,
                                          m_kernel_centers, m_kernel_phase, padding_bottom, padding_top, padding_left,
                                          padding_right, static_cast<s16>(pad_value), Kx, Ky, is_repeat_padding_on);
    if (scaling && (MAC_out_R_shift_On || strd_x > 1 || strd_y > 1)) {
        // Stride decimation and Q8 rounding of the 32-bit results, in place:
        // a destination never passes its source.
        u16 xo = Xo, yo = Yo;
        // Pooling shifts are passed as 0 because only strides are applied here.
        update_CV_scale_out_dims(&xo, &yo, strd_x, strd_y, 0, 0);
        auto *base = static_cast<u8 *>(outputPtr);
        // Source rows keep the full width while destination rows are packed to the decimated one:
        // `Co` 3, `Xo` 8 and stride 2 give 96 and 48 bytes. Both loops must run upwards, or unread
        // samples would be overwritten.
        const u64 src_row = row_stride_out_local, dst_row = (u64(Co) * xo * outBitwidthLocal + 7) / 8;
        for (u64 y = 0; y < yo; y++) {
            const u8 *src = base + y * strd_y * src_row;
            u8 *dst = base + y * dst_row;
            for (u64 x = 0; x < xo; x++)
                for (u64 c = 0; c < Co; c++) {
                    s32 v;
                    std::memcpy(&v, src + (x * strd_x * Co + c) * 4, 4);
                    // The sum is widened to 64 bits so that adding 128 cannot overflow near the
                    // largest 32-bit value. 384 (1.5) becomes 2 and -384 becomes -1.
                    if (MAC_out_R_shift_On) v = static_cast<s32>((s64(v) + 128) >> 8);  // rounding half up
                    std::memcpy(dst + (x * Co + c) * 4, &v, 4);
                }
        }
        // The operator keeps the decimated size, which the dump and the stride update below rely
        // on.
        Xo = xo, Yo = yo;
    }
    kesu_op_txt_dump(outputPtr, u64(Co) * Xo * Yo, outBitwidthLocal, outputType != 0, "CV OP output", OUTPUT_DUMP,
                     static_cast<u16>(Co > 7 ? Co : Co * Xo));
    // Follows the dump, which still reads 32-bit samples. The width returns to the output's own,
    // rounded up to whole bytes (4 gives 8), though the buffer itself still holds 32-bit results.
    if (scaling) update_out_local_bitwidth(static_cast<u8>(8 * ((outBitwidth + 7) / 8)));
    return static_cast<Kesu_RESULT>(r);
}

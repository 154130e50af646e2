// The row-wise dot-product operator: decoding, checks and kernel choice.
#include "kesu_dotprod_op.h"

#include "DazevADOd_V6_config.h"
#include "kesu_dotprod_kernels.h"
#include "kesu_cff_util.h"
#include "kesu_ops_log.h"

// Multiplies each of N input rows with the weight row of the same index and leaves one 32-bit sum
// per row. The constructor derives the row length, the skipped samples and the byte strides;
// constraints_check is to pass before Process, which uses K - K_skip as an unsigned length.
// Process dumps the operands, and dot_product picks a kernel typed by sign and width of weight and
// input and runs it.
Kesu_DotProd_Op::Kesu_DotProd_Op(const void *pCfg) : Kesu_Operator(pCfg)
{
    const auto *cfg = static_cast<const Kesu_HW_Config_V6 *>(pCfg);
    const u32 shift = in_skip_lshift();
    K = kesu_cfg_field_get_bits(cfg, KESU_CFG_K) * 2u;
    M = N = kesu_cfg_field_get_bits(cfg, KESU_CFG_N);
    // Skip counts are scaled to samples: front 1 and back 2 with a shift of 3 give K_skip = 24 and
    // front_K_skip = 8.
    K_skip = (u32(front_skip_cnt_in) + back_skip_cnt_in) << shift;
    front_K_skip = u32(front_skip_cnt_in) << shift;
    m_in_pre_skip = front_skip_cnt_in;
    m_back_skip_cnt = back_skip_cnt_in;
    const bool drop = is_act_msb_drop_en || is_act_lsb_drop_en;
    // Clamped so that a skip larger than the row gives a size of 0 rather than a wrapped one.
    const u64 kept = K > K_skip ? K - K_skip : 0;
    // Dropping bits doubles the input row: 64 samples of 16 bits take 64 * 16 / 8 * 2 = 256 bytes,
    // which matches the 4-byte samples dot_product then selects.
    m_in1_row_size = static_cast<u32>(kept * actBitwidthLocal / 8 * (drop ? 2 : 1));
    m_in2_row_size = static_cast<u32>(kept * wgtBitwidthLocal / 8);
    // Bit 0 stands for LSB drop and bit 1 for MSB drop, so both together give 3.
    m_dropLsbMsbCntrl = static_cast<u8>((is_act_lsb_drop_en ? 1 : 0) | (is_act_msb_drop_en ? 2 : 0));
    // Post-processing counts as enabled as soon as one of activation, quantization, scaling or
    // bias is in use.
    m_is_pp_enabled = !(actv_sel == DISABLE_ACT && !kesu_cfg_field_get_bits(cfg, KESU_CFG_quantization_en) &&
                        BN_Scaling_mode == 0 && !bias_on);
    m_asymmetric_wgt_en = asymmetric_wgt_en;
    m_BN_Scaling_mode = BN_Scaling_mode;
    m_in_row_start = static_cast<u8>(row_start_idx_in);
    m_out_row_start = static_cast<u8>(row_start_idx_out);
    // The N results form a single output row.
    row_stride_out_local = static_cast<u32>(u64(outBitwidthLocal) * N / 8);
}

Kesu_RESULT Kesu_DotProd_Op::constraints_check()
{
    if (const Kesu_RESULT r = check_row_widths(); r != KESU_SUCCESS) return r;
    KESU_OP_ENSURE(wgtBitwidth != 4, KESU_HW_SPEC_VIOLATION, "constraints_check",
                   "4-bit weight not support for RWDP\n");
    KESU_OP_ENSURE(front_K_skip <= 31, KESU_HW_SPEC_VIOLATION, "constraints_check", "invalid front skip bytes %u\n",
                   front_K_skip);
    // Compares the very pair whose difference Process takes as row length.
    return check_skip_within_row(K_skip, K);
}

Kesu_RESULT Kesu_DotProd_Op::Process(void *inputPtr, void *wgtPtr, void *outputPtr)
{
    // Skipped samples are not part of the buffers, so they are left out of the dump count.
    const u64 samples = u64(K - K_skip) * N;
    kesu_op_txt_dump(inputPtr, samples, actBitwidthLocal, inputType != 0, "Dot product OP input", INPUT_DUMP);
    kesu_op_txt_dump(wgtPtr, samples, wgtBitwidthLocal, weightType != 0, "Dot product OP weight", WEIGHT_DUMP);
    const Kesu_RESULT r = dot_product(inputPtr, wgtPtr, outputPtr);
    // The node leaves one 32-bit result per row: N of them.
    kesu_op_txt_dump(outputPtr, N, 32, true, "Dot product OP output", OUTPUT_DUMP);
    return r;
}

namespace {

// Common signature for all kernels; the untyped pointers let one variable hold any of them.
typedef void (*dotprod_kernel_t)(const void *pWgt, const void *pIn, int32_t *pOut, u32 num_filters,
                                 u32 filter_size, u32 outputRndSatCtrl, s8 is_out_signed, u32 in1_row_stride,
                                 u32 in2_row_stride, u8 in_row_start, u8 out_row_start, u8 rShift, bool is_4bit_wgt,
                                 bool row_sun_en, u8 dropLsbMsb);

#define KESU_DOTPROD_CASE_(W, I)                                                                                 \
    if (wgt_signed == std::is_signed_v<W> && wgt_bytes == sizeof(W) && in_signed == std::is_signed_v<I> &&       \
        in_bytes == sizeof(I)) {                                                                                 \
        return [](const void *pWgt, const void *pIn, int32_t *pOut, u32 n, u32 k, u32 ctrl, s8 sgn, u32 s1,       \
                  u32 s2, u8 r0, u8 o0, u8 sh, bool w4, bool rs, u8 drop) {                                      \
            audio_nn_dot_product_##W##_##I##_x32(static_cast<const W *>(pWgt), static_cast<const I *>(pIn), pOut, \
                                                 n, k, ctrl, sgn, s1, s2, r0, o0, sh, w4, rs, drop);             \
        };                                                                                                       \
    }

// The first pair matching in sign and byte size wins; nullptr means the list has no such pair.
dotprod_kernel_t dotprod_kernel(bool wgt_signed, unsigned wgt_bytes, bool in_signed, unsigned in_bytes)
{
    KESU_DOTPROD_TYPE_PAIRS(KESU_DOTPROD_CASE_)
    return nullptr;
}
#undef KESU_DOTPROD_CASE_

}  // namespace

Kesu_RESULT Kesu_DotProd_Op::dot_product(void *pIn, void *pWgt, void *pOut)
{
    // With a zero stride all rows would start at the same address, so more than one row is
    // refused.
    if (m_in1_row_size == 0 && N > 1) return KESU_FAIL;

    // The shift and the rounding control change together: 8 with 3, or 0 with 2.
    const u8 rShift = MAC_out_R_shift_On ? 8 : 0;
    const u32 rndSat = MAC_out_R_shift_On ? 3 : 2;
    // Post-processing forces a signed result, whatever the output type says.
    const s8 is_out_signed = (m_is_pp_enabled || outputType) ? 1 : 0;
    // Row sums are requested only for asymmetric weights, and then only if the zero point is
    // nonzero or the scaling mode is 3.
    const bool row_sum = m_asymmetric_wgt_en && (weight_zero_point != 0 || m_BN_Scaling_mode == 3);

    if (wgtBitwidthLocal != 8 && wgtBitwidthLocal != 16) return KESU_SUCCESS;

    unsigned in_bytes;
    u8 drop = m_dropLsbMsbCntrl;
    // Picks the stored sample size, not the nominal width: 16-bit input uses 2 bytes, or 4 when
    // bits are dropped.
    if (actBitwidthLocal == 8) {
        in_bytes = 1;
    } else if (actBitwidthLocal == 16 && m_dropLsbMsbCntrl == 0) {
        in_bytes = 2, drop = 0;
    } else if (actBitwidthLocal == 16) {
        in_bytes = 4;
    } else {
        const char *in_s = inputType ? "signed" : "unsigned";
        const char *wgt_s = weightType ? "signed" : "unsigned";
        KESU_OP_ERROR("dot_product", "Invalid bitwidth combination Act: %u Wgt: %u Out: %u for %s input and %s weights\n",
                      actBitwidth, wgtBitwidth, outBitwidthLocal, in_s, wgt_s);
        return KESU_UNSUPPORTED_PARAMETER;
    }
    const dotprod_kernel_t kernel = dotprod_kernel(weightType != 0, wgtBitwidthLocal / 8u, inputType != 0, in_bytes);
    kernel(pWgt, pIn, static_cast<int32_t *>(pOut), N, K - K_skip, rndSat, is_out_signed, m_in1_row_size,
           m_in2_row_size, m_in_row_start, m_out_row_start, rShift, wgtBitwidth == 4, row_sum, drop);
    return KESU_SUCCESS;
}

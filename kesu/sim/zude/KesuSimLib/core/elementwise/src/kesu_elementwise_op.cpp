// Decoding and checks of element-wise nodes.
#include "kesu_elementwise_op.h"

#include <algorithm>

#include "DazevADOd_V6_config.h"
#include "kesu_ops_log.h"

namespace {

// Unpacks a node's configuration bits into the operator's members once, then tests those members
// against the element-wise unit's limits. The constructor reports no error: it keeps an
// out-of-range value or gives it a harmless default, and constraints_check turns it into a result
// code. Both work on the same members, so decoding a field differently also changes what the check
// accepts. Process does not run the check itself, so a caller has to run it first. K and m_K_skip
// must be decoded before the row sizes, which are computed through kept().
u32 field(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }

constexpr u32 kTcmBytes = 49152;
constexpr u32 kWgtTcmBytes = 98304;

}  // namespace

Kesu_Elementwise_Op::Kesu_Elementwise_Op(const void *pCfg) : Kesu_Operator(pCfg)
{
    const auto *cfg = static_cast<const Kesu_HW_Config_V6 *>(pCfg);
    // The field holds half the samples of a row, so K is even: a field of 32 gives rows of 64
    // samples.
    K = 2 * field(cfg, KESU_CFG_K);
    N = field(cfg, KESU_CFG_N);
    const u8 s = in_skip_lshift();
    // Front and back skips are summed in configuration units and then scaled to samples: a front
    // count of 1, a back count of 3 and a shift of 2 give (1 + 3) << 2 = 16 skipped samples.
    m_K_skip = (u32(front_skip_cnt_in) + back_skip_cnt_in) << s;
    m_front_K_skip = static_cast<u8>(front_skip_cnt_in << s);

    m_elementwise_const_enable = field(cfg, KESU_CFG_elementwise_const_enable) != 0;
    m_is_softmax_enabled = field(cfg, KESU_CFG_softmax_en) != 0;
    m_is_row_based_en = field(cfg, KESU_CFG_row_based_en) != 0;
    m_elem_wgt_broadcast_en = field(cfg, KESU_CFG_EW_wgt_broadcast_EN) != 0;
    m_layer_norm_en = field(cfg, KESU_CFG_Layer_norm_en) != 0;
    m_elem_wgt_rpt_row = field(cfg, KESU_CFG_EW_wgt_rpt_row) != 0;
    m_local_buf_en = field(cfg, KESU_CFG_local_buf_en) != 0;
    m_elem_direct_out_en = field(cfg, KESU_CFG_elementwise_direct_output_en) != 0;
    m_actv_stream_en = field(cfg, KESU_CFG_streaming_mode) != 0;
    m_is_local_const_en = field(cfg, KESU_CFG_use_local_const) != 0;
    m_constant_neg_en = static_cast<u8>(field(cfg, KESU_CFG_constant_neg_en));
    m_is_intv_en = field(cfg, KESU_CFG_input_interleave_en) != 0;
    // A whole-buffer softmax on an add node adds its single maximum as a scalar.
    if (operationType == ELEMENTWISE_ADD && m_is_softmax_enabled && !m_is_row_based_en)
        m_elementwise_const_enable = true;

    // One enabled stage is enough to turn post-processing on, and layer norm does so by itself.
    // The dispatchers clear the flag again when direct output is selected.
    m_is_pp_enabled = actv_sel != DISABLE_ACT || m_layer_norm_en || field(cfg, KESU_CFG_quantization_en) ||
                      field(cfg, KESU_CFG_PP_sq_en) || field(cfg, KESU_CFG_bias_en) || BN_Scaling_mode != 0;

    // Sizes in bytes of the kept samples only: K 64 with 16 skipped at 16 bits gives 48 * 16 / 8 =
    // 96. Process computes m_in2_row_size again, because the weight staging width can change after
    // construction.
    row_stride_out_local = kept() * outBitwidthLocal / 8;
    m_in1_row_size = kept() * actBitwidthLocal / 8;
    m_in2_row_size = kept() * wgtBitwidthLocal / 8;
    m_in_row_start = static_cast<u16>(field(cfg, KESU_CFG_curr_row_idx_in));
    m_out_row_start = static_cast<u16>(field(cfg, KESU_CFG_curr_row_idx_out));

    // The select field is 4 bits wide but the table has four entries; a value
    // past it is refused by constraints_check and selects no shift here.
    m_mult_shift_sel = static_cast<u8>(field(cfg, KESU_CFG_elewise_mult_shift_sel));
    m_elementwise_mul_shift = m_mult_shift_sel < 4 ? m_Elementwise_Mult_RShift_Shift[m_mult_shift_sel] : 0;

    m_scalar_const = field(cfg, KESU_CFG_EW_scalar_const);
    m_is_gemm_diag_op = operationType == GEMM_DIAG_WGT_OP;
    m_is_mean_shift_sel = field(cfg, KESU_CFG_mean_shift_sel) != 0;
    m_lNorm_mean_scale = static_cast<u16>(field(cfg, KESU_CFG_layerNorm_mean_scale));
}

// Looks only at decoded members and touches no buffer, so it can run before the operands are
// staged.
Kesu_RESULT Kesu_Elementwise_Op::constraints_check()
{
    const char *fn = "constraints_check";
    const u32 in = actBitwidthLocal, wgt = wgtBitwidthLocal;
    if (operationType == ELEMENTWISE_MUL || operationType == GEMM_DIAG_WGT_OP) {
        // These six width pairs are the ones for which elementwise_mul picks a kernel output
        // width; a pair added here needs a case there too.
        const bool ok = (in == 8 && (wgt == 8 || wgt == 16)) || (in == 16 && (wgt == 8 || wgt == 16 || wgt == 32)) ||
                        (in == 32 && wgt == 16);
        KESU_OP_ENSURE(ok, KESU_HW_SPEC_VIOLATION, fn, "Input/weight bitwidth invalid\n");
    } else {
        KESU_OP_ENSURE(in == wgt, KESU_HW_SPEC_VIOLATION, fn, "Inputs and weight bitwidth must be same for %u\n",
                       operationType);
        KESU_OP_ENSURE(in == 8 || in == 16 || in == 32, KESU_HW_SPEC_VIOLATION, fn,
                       "Inputs bitwidth %u not supported for %u\n", in, operationType);
    }
    // K must fill whole 128-bit groups of the narrowest of the three elements: with an 8-bit input
    // and a 32-bit output q is 128 / 8 = 16, with 16 bits throughout it is 8. The test of
    // actBitwidth against zero has to stay ahead of the division by it. For 16-bit input the upper
    // limit is 393216 / 16 = 24576 samples.
    const u32 q = 128 / std::min({in, wgt, u32(outBitwidthLocal)});
    KESU_OP_ENSURE(K % q == 0 && K >= 16 && actBitwidth != 0 && K <= 393216u / actBitwidth, KESU_HW_SPEC_VIOLATION, fn,
                   "invalid K %u \n", K);
    const u32 nmax = (actBitwidth == 32 && !m_actv_stream_en) ? 768 : 1023;
    KESU_OP_ENSURE(N <= nmax, KESU_HW_SPEC_VIOLATION, fn, "N %u is greater than Nmax %u\n", N, nmax);
    // Sizes count the full K, skipped samples included, in 64 bits so the products cannot wrap. N
    // 64 by K 512 takes 32768 bytes at 8 bits and fits, but 65536 at 16 bits and does not.
    // Streaming lifts the input limit, and the output limit holds only with loopback on.
    const u64 in_size = u64(N) * K * actBitwidth / 8, out_size = u64(N) * K * outBitwidth / 8;
    KESU_OP_ENSURE((in_size <= kTcmBytes || m_actv_stream_en) && (out_size <= kTcmBytes || !loopback_on),
                   KESU_MEMORY_BOUND_ERROR, fn, "Input size %u or out_size %u is greater than TCM size of %u \n",
                   u32(in_size), u32(out_size), kTcmBytes);
    if (m_is_softmax_enabled) {
        KESU_OP_ENSURE(!m_is_row_based_en || N <= 64, KESU_HW_SPEC_VIOLATION, fn,
                       "For row based softmax mode N cannot be greater than 64 but given N is %u\n", N);
        KESU_OP_ENSURE(in == 8 || in == 16, KESU_HW_SPEC_VIOLATION, fn, "Activation bitwidth %u invalid for softmax\n",
                       in);
    } else if (!m_layer_norm_en && !m_elementwise_const_enable && m_actv_stream_en && !m_local_buf_en) {
        // The later assignments override the earlier ones, so a broadcast form wins over the
        // diagonal one. At 8 bits with N 100 and K 2048 a full array needs 204800 bytes and is
        // refused, one repeated row needs 2048, and one value per row needs 100.
        u64 wsize = u64(N) * K * wgtBitwidth / 8;
        if (m_is_gemm_diag_op) wsize = u64(K) * wgtBitwidth / 8;
        if (m_elem_wgt_broadcast_en) wsize = m_elem_wgt_rpt_row ? u64(K) * wgtBitwidth / 8 : u64(N) * wgtBitwidth / 8;
        KESU_OP_ENSURE(wsize <= kWgtTcmBytes, KESU_MEMORY_BOUND_ERROR, fn,
                       "Weight size %u is greater than weight TCM size  %u for activation streaming mode\n", u32(wsize),
                       kWgtTcmBytes);
    }
    // An interleaved multiply takes its operand as whole rows, which the one
    // prepared value per row of a row-mode softmax or layer norm cannot give.
    KESU_OP_ENSURE(!((m_is_softmax_enabled || m_layer_norm_en) && m_is_row_based_en && m_is_intv_en &&
                     (operationType == ELEMENTWISE_MUL || operationType == GEMM_DIAG_WGT_OP)),
                   KESU_HW_SPEC_VIOLATION, fn,
                   "row based softmax/layernorm operand cannot be used with interleaved multiply\n");
    KESU_OP_ENSURE(!m_layer_norm_en || (BN_on != 1 && BN_on != 2), KESU_HW_SPEC_VIOLATION, fn,
                   "BN scale and dequant scale cannot be turned on with layernorm enable\n");
    // Row-mode layer norm keeps one sum per row in a table of 64 entries.
    KESU_OP_ENSURE(!m_layer_norm_en || !m_is_row_based_en || N <= kRowSumEntries, KESU_HW_SPEC_VIOLATION, fn,
                   "For row based layernorm mode N cannot be greater than %u but given N is %u\n", kRowSumEntries, N);
    KESU_OP_ENSURE(m_front_K_skip < 32, KESU_HW_SPEC_VIOLATION, fn, "invalid front skip bytes %u\n", m_front_K_skip);
    // The comparison is strict so that kept() is at least 1 for the kernels and the row sums: K 16
    // with 16 samples skipped is refused.
    KESU_OP_ENSURE(m_K_skip < K, KESU_HW_SPEC_VIOLATION, fn, "skip of %u samples leaves nothing of the row of %u\n",
                   m_K_skip, K);
    KESU_OP_ENSURE(m_mult_shift_sel < 4, KESU_HW_SPEC_VIOLATION, fn,
                   "multiplier shift select %u is not one of the four shifts\n", m_mult_shift_sel);
    // The kernels walk rows circularly from the first rows; a start past the
    // staged rows would index outside them.
    KESU_OP_ENSURE(N == 0 || (m_in_row_start < N && m_out_row_start < N), KESU_MEMORY_BOUND_ERROR, fn,
                   "first input row %u or output row %u is not below N %u\n", m_in_row_start, m_out_row_start, N);
    return KESU_SUCCESS;
}

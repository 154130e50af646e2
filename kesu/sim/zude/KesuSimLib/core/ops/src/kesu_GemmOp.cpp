// The matrix-multiply operator.
#include "kesu_gemm_op.h"

#include "DazevADOd_V6_config.h"
#include "kesu_cff_util.h"
#include "kesu_ops_log.h"

// Multiplies N input rows by M weight rows over K - K_skip columns. The constructor derives these
// sizes and the output stride, and constraints_check is to pass before Process, since the column
// count is an unsigned difference. Process dumps both operands and passes the sizes on to
// matrix_mult.
Kesu_GEMM_Op::Kesu_GEMM_Op(const void *pCfg) : Kesu_Operator(pCfg)
{
    const auto *cfg = static_cast<const Kesu_HW_Config_V6 *>(pCfg);
    const u32 shift = in_skip_lshift();
    K = kesu_cfg_field_get_bits(cfg, KESU_CFG_K) * 2u;
    N = kesu_cfg_field_get_bits(cfg, KESU_CFG_N);
    m_padding = co_m_padding;
    // A padding larger than the weight rows leaves none (never a wrapped count).
    const u32 m2 = kesu_cfg_field_get_bits(cfg, KESU_CFG_M) * 2u;
    M = m2 > m_padding ? m2 - m_padding : 0;
    front_K_skip = u32(front_skip_cnt_in) << shift;
    K_skip = (u32(front_skip_cnt_in) + back_skip_cnt_in) << shift;
    gemm_trans_en = static_cast<u8>(kesu_cfg_field_get_bits(cfg, KESU_CFG_gemm_out_tran));
    // A transposed output row holds N samples, otherwise M: 10 samples of 4 bits take (40 + 7) / 8
    // = 5 bytes.
    const u64 rows = gemm_trans_en ? N : M;
    row_stride_out_local = static_cast<u32>((rows * outBitwidthLocal + 7) / 8);
}

Kesu_RESULT Kesu_GEMM_Op::constraints_check()
{
    if (const Kesu_RESULT r = check_row_widths(); r != KESU_SUCCESS) return r;
    KESU_OP_ENSURE(front_K_skip <= 31, KESU_HW_SPEC_VIOLATION, "constraints_check", "invalid front skip bytes %u\n",
                   front_K_skip);
    // 4-bit weights are accepted only in interleaved form.
    KESU_OP_ENSURE(wgtBitwidth != 4 || weight_interleave_on, KESU_HW_SPEC_VIOLATION, "constraints_check",
                   "4-bit weight not in interleaved format\n");
    KESU_OP_ENSURE(!out_compression_en || operationType != GEMM_V2_OP, KESU_HW_SPEC_VIOLATION, "constraints_check",
                   "GEMM does not support output compression\n");
    return check_skip_within_row(K_skip, K);
}

Kesu_RESULT Kesu_GEMM_Op::Process(void *inputPtr, void *wgtPtr, void *outputPtr)
{
    const u32 cols = K - K_skip;
    kesu_op_txt_dump(inputPtr, u64(cols) * N, actBitwidthLocal, inputType != 0, "GEMM OP input", INPUT_DUMP);
    kesu_op_txt_dump(wgtPtr, u64(cols) * M, wgtBitwidthLocal, weightType != 0, "GEMM OP weight", WEIGHT_DUMP);
    const Kesu_RESULT r = matrix_mult(wgtPtr, inputPtr, outputPtr, M, N, cols);
    // The output is dumped as 32-bit values, and only after success, because a failed run may
    // leave it unwritten.
    if (r == KESU_SUCCESS) kesu_op_txt_dump(outputPtr, u64(N) * M, 32, true, "GEMM OP output", OUTPUT_DUMP);
    return r;
}

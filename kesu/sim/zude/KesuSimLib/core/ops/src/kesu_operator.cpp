// Node decoding and the common checks of every simulated operator.
#include "kesu_operator.h"

#include <cstring>

#include "DazevADOd_V6_config.h"
#include "kesu_ops_log.h"
#include "kesu_util.h"

namespace {

// Exclusive upper bound for the scale address computed in the constructor.
constexpr u64 kAccelSpace = u64(1) << 32;

u32 field(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }

u8 *host_ptr(u64 addr) { return reinterpret_cast<u8 *>(static_cast<uintptr_t>(addr)); }

// Rounds up to whole bytes: 4 becomes 8, 10 and 12 become 16, and 8 stays 8.
u8 local_width(u8 bits) { return static_cast<u8>((bits + 7) / 8 * 8); }


}  // namespace

// Scales are needed when bit 0 of the mode is set, so for modes 1 and 3, or for the two PRELU
// activations in mode 0. Mode 2 does not use them, even with PRELU. The constructor, getBnSize and
// read_bias_scales share this answer, so a change affects address checking, sizing and transfer
// together.
bool kesu_scale_buffer_in_use(u8 BN_Scaling_mode, u8 actv_sel)
{
    return (BN_Scaling_mode & 1) != 0 || ((actv_sel == PRELU || actv_sel == PROG_PRELU) && BN_Scaling_mode == 0);
}

// Decoding cannot return an error: an unusable address is noted in m_bad_address and an
// inexpressible skip in front_skip_bytes, and constraints_check_common reports both. pCfg must not
// be null and must outlive the operator, because only the pointer is kept and output_addr reads
// through it later. The order matters too, since later steps use the operation type, bit widths
// and scaling mode decoded first.
Kesu_Operator::Kesu_Operator(const void *pCfg)
{
    const auto *cfg = static_cast<const Kesu_HW_Config_V6 *>(pCfg);
    m_pCfg = pCfg;

    operationType = static_cast<u8>(field(cfg, KESU_CFG_operationType));
    actBitwidth = Kesu_Util::decode_hw_cfg_bit_width(static_cast<u8>(field(cfg, KESU_CFG_inputBitWidth)));
    wgtBitwidth = Kesu_Util::decode_hw_cfg_bit_width(static_cast<u8>(field(cfg, KESU_CFG_weightBitWidth)));
    outBitwidth = Kesu_Util::decode_hw_cfg_bit_width(static_cast<u8>(field(cfg, KESU_CFG_outputBitWidth)));
    // Local widths describe samples in the staging buffers, where each one fills whole bytes; the
    // plain widths describe them as packed in memory.
    actBitwidthLocal = local_width(actBitwidth);
    wgtBitwidthLocal = local_width(wgtBitwidth);
    outBitwidthLocal = local_width(outBitwidth);
    inputType = static_cast<u8>(field(cfg, KESU_CFG_inputType));
    weightType = static_cast<u8>(field(cfg, KESU_CFG_weightType));
    outputType = static_cast<u8>(field(cfg, KESU_CFG_outputType));

    // Input and output strides are stored in units of 8 bytes, so a field of 3 means 24. The local
    // copies are starting values: read_input_rows replaces the input one for GEMM nodes.
    row_stride_in = row_stride_in_local = field(cfg, KESU_CFG_row_stride_in) * 8u;
    row_stride_out = row_stride_out_local = field(cfg, KESU_CFG_row_stride_out) * 8u;
    // Weight strides count 16-byte units. A result of 0 makes read_weight_rows treat the rows or
    // groups as packed back to back.
    row_stride_wgt = row_stride_wgt_local = field(cfg, KESU_CFG_row_stride_wgt) * 16u;

    // Bytes 3..6 form the 32 control bits.
    miscCtrlFlags = kesu_cfg_bits_get(cfg, 3 * 8, 32);
    misc_ctrl_param = static_cast<miscCtrlCfgType>(kesu_cfg_bits_get(cfg, 124 * 8, 8));

    asymmetric_wgt_en = static_cast<u8>(field(cfg, KESU_CFG_asymmetric_wgt_en));
    is_act_msb_drop_en = field(cfg, KESU_CFG_act_msb_drop_en) != 0;
    is_act_lsb_drop_en = field(cfg, KESU_CFG_act_lsb_drop_en) != 0;
    // The cast to s16 keeps negative zero points. Both members receive the same value here, and
    // matrix_mult tests weight_zero_point to choose 64-bit accumulators.
    weight_zero_point = weight_zero = static_cast<s16>(kesu_cfg_field_get(cfg, KESU_CFG_weight_zero_point));
    BN_Scaling_mode = BN_on = static_cast<u8>(field(cfg, KESU_CFG_BN_Scaling_mode));
    out_compression_en = field(cfg, KESU_CFG_out_cmprs_en) != 0;
    // The configuration holds a disable bit, so the meaning is inverted: a clear field turns
    // interleaving on.
    weight_interleave_on = field(cfg, KESU_CFG_weight_interleave_dis) ? 0 : 1;
    row_reverse_wr = static_cast<u8>(field(cfg, KESU_CFG_dma_wr_row_reverse));
    row_reverse_rd = static_cast<u8>(field(cfg, KESU_CFG_dma_rd_row_reverse));
    bias_on = static_cast<u8>(field(cfg, KESU_CFG_bias_en));
    reuse_weights = static_cast<u8>(field(cfg, KESU_CFG_reuse_wgts));
    node_repeat_count = static_cast<u16>(field(cfg, KESU_CFG_job_rpt_cnt));
    wgt_comprsd_size = compr_wgt_size_bytes = field(cfg, KESU_CFG_weightMatrixSize);
    loopback_on = static_cast<u8>(field(cfg, KESU_CFG_loopback_en));
    // Output can be suppressed only together with loop-back. Without loop-back a clear output
    // enable is ignored and write_output still writes.
    output_write_dis = (loopback_on && !field(cfg, KESU_CFG_output_en)) ? 1 : 0;
    MAC_out_R_shift_On = static_cast<u8>(field(cfg, KESU_CFG_MAC_out_R_shift_On));
    is_local_buf_en = field(cfg, KESU_CFG_local_buf_en) != 0;
    // The offset counts units of 96 bytes, so a field of 2 places the weights 192 bytes into the
    // staging buffer passed to read_weight_rows.
    m_wgt_tcm_offset = field(cfg, KESU_CFG_wgt_tcm_offset) * 96u;
    // read_bias_scales applies this one offset, in units of 32 bytes, to both the bias and the
    // scale buffer.
    m_bias_tcm_offset = field(cfg, KESU_CFG_bias_tcm_offset) * 32u;
    dequant_scale = static_cast<s16>(kesu_cfg_field_get(cfg, KESU_CFG_dequant_scale));
    // The field is signed and counts steps of four bits: -2 becomes a shift of -8.
    bn_q_fmt_shift = static_cast<s8>(kesu_cfg_field_get(cfg, KESU_CFG_BN_shift_r) * 4);
    actv_inp_shift_fac = static_cast<u8>(field(cfg, KESU_CFG_actv_inp_shift_fac));
    co_m_padding = static_cast<u8>(field(cfg, KESU_CFG_co_m_padding));
    elem_direct_out_en = field(cfg, KESU_CFG_elementwise_direct_output_en) != 0;
    pp_sq_en = field(cfg, KESU_CFG_PP_sq_en) != 0;
    mean_scale = static_cast<u16>(field(cfg, KESU_CFG_layerNorm_mean_scale));
    mean_en = field(cfg, KESU_CFG_mean_en) != 0;
    sqrt_en = field(cfg, KESU_CFG_sqrt_en) != 0;
    mean_shift_sel = field(cfg, KESU_CFG_mean_shift_sel) != 0;
    force_slice_mode = static_cast<u8>(field(cfg, KESU_CFG_force_slice_mode));
    is_row_mode = field(cfg, KESU_CFG_row_based_en) != 0;
    is_layernorm_en = field(cfg, KESU_CFG_Layer_norm_en) != 0;
    reciprocal_shift_sel = field(cfg, KESU_CFG_reciprocal_shift_sel) != 0;
    wgt_channels = static_cast<u8>(field(cfg, KESU_CFG_wgt_channels));
    quant_shift_r = static_cast<u8>(field(cfg, KESU_CFG_Quant_shift_r));
    quant_offset = static_cast<s16>(kesu_cfg_field_get(cfg, KESU_CFG_quantizationOffset));
    quant_scale = static_cast<s16>(kesu_cfg_field_get(cfg, KESU_CFG_quantizationScale));
    act_func_out_shft_fac = static_cast<u8>(field(cfg, KESU_CFG_act_func_out_shft_fac));
    actv_sel = static_cast<u8>(field(cfg, KESU_CFG_actv_sel));
    front_skip_cnt_in = static_cast<u8>(field(cfg, KESU_CFG_front_skip_cnt_in));
    // Read by position rather than by field name: four bits from bit 172, giving 0 to 15.
    back_skip_cnt_in = static_cast<u8>(kesu_cfg_bits_get(cfg, 21 * 8 + 4, 4));
    // The length comes from the destination array, so resizing that array also changes how much of
    // the configuration is copied.
    std::memcpy(actvConfig.bytes, cfg->bytes + 64, sizeof(actvConfig.bytes));
    BMFC_transpose_en = field(cfg, KESU_CFG_BFMC_transpose_en) != 0;
    packed_row_wr = field(cfg, KESU_CFG_packed_row_wr) != 0;
    packed_row_rd = field(cfg, KESU_CFG_packed_row_rd) != 0;
    BFMC_sparsity_value_1 = static_cast<u8>(field(cfg, KESU_CFG_BFMC_sparsity_value_1));
    channel_first_out_en = field(cfg, KESU_CFG_channel_first_out_en) != 0;
    front_skip_bytes = Kesu_Util::get_front_skip_cnt_in(kesu_util_node_fields(*cfg));

    // For CV_SCALING_OP these fields are left undecoded, and the row indices and circular-buffer
    // deltas keep their initial values.
    if (operationType != CV_SCALING_OP) {
        row_start_idx_in = static_cast<u16>(field(cfg, KESU_CFG_curr_row_idx_in));
        row_start_idx_out = static_cast<u16>(field(cfg, KESU_CFG_curr_row_idx_out));
        circ_buf_rows_delta_in = static_cast<u16>(field(cfg, KESU_CFG_activ_circ_buf_rows_delta));
        circ_buf_rows_delta_out = static_cast<u16>(field(cfg, KESU_CFG_out_circ_buf_rows_delta));
    }
    if (kesu_is_matrix_type(operationType)) {
        // Front and back counts are added before scaling: counts of 1 and 2 with a shift of 2 give
        // 12 samples. The shift depends on the widths and operation type set above.
        k_skip_gemm = static_cast<u8>((front_skip_cnt_in + back_skip_cnt_in) << in_skip_lshift());
        // Transposed output starts at row 0 whatever its start index says. Both start rows copy
        // indices decoded in the block above, so this block must stay after it.
        out_row_start = field(cfg, KESU_CFG_gemm_out_tran) ? 0 : row_start_idx_out;
        in_row_start = row_start_idx_in;
    }

    // Operand addresses. A host address serves as the accelerator's physical
    // address, so only the low 32 bits may be used: address-space bits above
    // them are refused, never dropped.
    const bool upper_in = field(cfg, KESU_CFG_in_csid) || field(cfg, KESU_CFG_act_csid_upper);
    const bool upper_out = field(cfg, KESU_CFG_out_csid) || field(cfg, KESU_CFG_out_csid_upper);
    // An element-wise constant replaces the weight operand, so its address-space bits are not
    // checked and weightBuf stays null.
    const bool wgt_is_scalar =
        kesu_is_elementwise_type(operationType) && field(cfg, KESU_CFG_elementwise_const_enable);
    const bool upper_wgt = !wgt_is_scalar && (field(cfg, KESU_CFG_wgt_csid) || field(cfg, KESU_CFG_wgt_csid_upper));
    const bool upper_bias = field(cfg, KESU_CFG_bias_csid) || field(cfg, KESU_CFG_bias_csid_upper);
    // Only the first offending operand is recorded, in the order input, output, weight, bias.
    if (upper_in) m_bad_address = "input";
    else if (upper_out) m_bad_address = "output";
    else if (upper_wgt) m_bad_address = "weight";
    else if (upper_bias) m_bad_address = "bias";

    // Addresses are stored in 16-byte units, and widening to u64 before the multiplication keeps
    // the high bits.
    inputBuf = host_ptr(u64(field(cfg, KESU_CFG_inputAddr)) * 16);
    outputBuf = host_ptr(u64(field(cfg, KESU_CFG_outputAddr)) * 16);
    weightBuf = wgt_is_scalar ? nullptr : host_ptr(u64(field(cfg, KESU_CFG_weightAddr)) * 16);
    const u64 bias = u64(field(cfg, KESU_CFG_biasAddr)) * 32;
    biasBuf = host_ptr(bias);
    // The scale address is relative to the bias address and may lie below it, hence the signed
    // arithmetic: a bias at 0x1000 with an offset of -2 gives 0xFC0.
    const s64 scale = static_cast<s64>(bias) + kesu_cfg_field_get(cfg, KESU_CFG_scaleBufOffset) * 32;
    // An address outside the space leaves scaleBuf untouched. It counts as an error only if the
    // node uses scales, and it does not replace an operand already recorded.
    if (scale >= 0 && static_cast<u64>(scale) < kAccelSpace) {
        scaleBuf = host_ptr(static_cast<u64>(scale));
    } else if (kesu_scale_buffer_in_use(BN_Scaling_mode, actv_sel) && m_bad_address == nullptr) {
        m_bad_address = "scale";
    }
}

u8 Kesu_Operator::in_skip_lshift() const
{
    return Kesu_Util::get_in_skip_cnt_lshift(actBitwidth, wgtBitwidth, outBitwidth, operationType);
}

// The base version accepts any configuration and does not run constraints_check_common, which has
// to be called separately.
Kesu_RESULT Kesu_Operator::constraints_check() { return KESU_SUCCESS; }

Kesu_RESULT Kesu_Operator::Process(void *, void *, void *) { return KESU_SUCCESS; }

Kesu_RESULT Kesu_Operator::inline_pooling(u8 *) { return KESU_SUCCESS; }

// The checks run in order and the first failure decides the result code. Addresses set by the
// constructor are multiples of 16 and 32, so the alignment checks matter for pointers replaced
// afterwards; null passes them.
Kesu_RESULT Kesu_Operator::constraints_check_common(const void *)
{
    KESU_OP_ENSURE(reinterpret_cast<uintptr_t>(inputBuf) % 16 == 0, KESU_MEMORY_NOT_ALIGNED, "constraints_check_common",
                   "Input pointer %p is not aligned \n", static_cast<void *>(inputBuf));
    KESU_OP_ENSURE(reinterpret_cast<uintptr_t>(biasBuf) % 32 == 0, KESU_MEMORY_NOT_ALIGNED, "constraints_check_common",
                   "Bias pointer %p is not aligned \n", static_cast<void *>(biasBuf));
    KESU_OP_ENSURE(!loopback_on || !out_compression_en, KESU_HW_SPEC_VIOLATION, "constraints_check_common",
                   "HW does not support encoding and loopback together\n");
    // m_bad_address is null when this check passes, so it is only formatted as text when it names
    // an operand.
    KESU_OP_ENSURE(m_bad_address == nullptr, KESU_HW_SPEC_VIOLATION, "constraints_check_common",
                   "%s address lies outside the 32-bit accelerator space\n", m_bad_address);
    KESU_OP_ENSURE(front_skip_bytes != KESU_UTIL_BAD_SIZE, KESU_HW_SPEC_VIOLATION, "constraints_check_common",
                   "front skip of %u cannot be expressed for a channel-sliced input\n", front_skip_cnt_in);
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_Operator::check_row_widths() const
{
    KESU_OP_ENSURE(actBitwidthLocal == 4 || actBitwidthLocal == 8 || actBitwidthLocal == 16, KESU_UNSUPPORTED_PARAMETER,
                   "constraints_check", "Activation bitwidth %u is invalid\n", actBitwidthLocal);
    // The local width hides the exact one, so it is checked separately: 5 bits round up to a valid
    // 8 but are refused here, while 10 and 12 pass as 16.
    switch (actBitwidth) {
    case 3: case 4: case 6: case 8: case 10: case 12: case 16: break;
    default:
        KESU_OP_ERROR("constraints_check", "Invalid new activation bitwidth %u \n", actBitwidth);
        return KESU_UNSUPPORTED_PARAMETER;
    }
    // Unlike activations, outputs may be 32 bits wide, and only the rounded width is tested.
    KESU_OP_ENSURE(outBitwidthLocal == 4 || outBitwidthLocal == 8 || outBitwidthLocal == 16 || outBitwidthLocal == 32,
                   KESU_UNSUPPORTED_PARAMETER, "constraints_check", "Output bitwidth %u is invalid\n",
                   outBitwidthLocal);
    return KESU_SUCCESS;
}

// A skip equal to the row is accepted and leaves no samples: for a row of 8, a skip of 8 passes
// and 9 fails.
Kesu_RESULT Kesu_Operator::check_skip_within_row(u32 skip, u32 row) const
{
    // Skips that swallow the whole row would leave a negative row length.
    KESU_OP_ENSURE(skip <= row, KESU_HW_SPEC_VIOLATION, "constraints_check",
                   "skip of %u samples exceeds the row of %u\n", skip, row);
    return KESU_SUCCESS;
}

// The address is decoded afresh from the configuration, so redirecting outputBuf does not change
// the result. The pointer itself is used only when there is no configuration.
u64 Kesu_Operator::output_addr() const
{
    if (m_pCfg == nullptr) return reinterpret_cast<uintptr_t>(outputBuf);
    return u64(field(static_cast<const Kesu_HW_Config_V6 *>(m_pCfg), KESU_CFG_outputAddr)) * 16;
}

// Node configuration accessors of flags, control and sequencing, and of the scratch-buffer flags.
#include "kesu_hw_cfg_access_internal.h"

using namespace hw_cfg_access;

// Both values are masked rather than checked, so core 5 is stored as 1 and affinity 2 as 0. The
// selector counts for the two readers below only while affinity is nonzero.
void hw_cfg_set_core_sel_affinity(hw_cfg_t cfg, uint32_t core, uint32_t affinity) {
    wr(cfg, KESU_CFG_coresel, core & 3u);
    wr(cfg, KESU_CFG_affinity, affinity & 1u);
}

// Without affinity the stored selector is ignored and core 0 is reported, so a selector left from
// earlier has no effect on the answer.
uint8_t hw_cfg_get_core_id(const Kesu_HW_Config_V6 *cfg) {
    return rd(cfg, KESU_CFG_affinity) ? (uint8_t)rd(cfg, KESU_CFG_coresel) : (uint8_t)KESU_CORE_0;
}

// Bit 1 of the selector, together with affinity, asks for the second core type, so selectors 2 and
// 3 do and 0 and 1 do not. With a null info the answer comes from that bit alone, which is how the
// TCM size checks in the packing and streaming setters call it. With info given, its queried flag
// must be set, or the result is KESU_CORE_SMALL.
kesu_hal_core_type hw_cfg_get_core_type(const Kesu_HW_Config_V6 *cfg, const kesu_hal_core_type_info *info) {
    const bool hard_core1 = rd(cfg, KESU_CFG_affinity) && (rd(cfg, KESU_CFG_coresel) & 2u);
    if (info == nullptr) return hard_core1 ? KESU_CORE_BIG : KESU_CORE_SMALL;
    KESU_HAL_ENSURE(info->is_mac_count_queried, KESU_CORE_SMALL, "get_core_type. core info is not updated");
    // Entry 1 is used only if num_cores has bit 1 set; selector 2 with num_cores 1 falls back to
    // entry 0.
    if (hard_core1 && (info->num_cores & 2u)) return info->core_type[1];
    return info->core_type[0];
}

void hw_cfg_set_sync_gate_bits(hw_cfg_t cfg, uint32_t sync, uint32_t gate) {
    wr(cfg, KESU_CFG_sync, sync & 1u);
    wr(cfg, KESU_CFG_gate, gate & 1u);
}

HAL_RESULT hw_cfg_set_full_offload(hw_cfg_t cfg) {
    wr(cfg, KESU_CFG_full_offload, 1);
    return HAL_SUCCESS;
}
uint8_t hw_cfg_is_full_offload_set(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_full_offload); }

// The last-node flag and the interrupt enable move together. Passing 0 clears both but leaves the
// link field as it was, so a link still has to come from hw_cfg_set_nextCfg.
void hw_cfg_set_last_node(hw_cfg_t cfg, uint8_t is_last) {
    wr(cfg, KESU_CFG_last_node, is_last ? 1 : 0);
    wr(cfg, KESU_CFG_IRQ_enable, is_last ? 1 : 0);
    if (is_last) wr(cfg, KESU_CFG_nextCfgPtr, 0);
}

void set_cfg_last_node(hw_cfg_t cfg) { hw_cfg_set_last_node(cfg, 1); }

// The link is kept in units of 64 bytes, so a field value of 3 reads back as 192.
uint32_t hw_cfg_get_nextCfg(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_nextCfgPtr) * 64u; }

// An encoded value is already in field units, while a plain one is a byte address handled with a
// unit of 64. Linking also undoes hw_cfg_set_last_node, so whichever of the two is called last
// decides whether the node ends the chain.
HAL_RESULT hw_cfg_set_nextCfg(hw_cfg_t cfg, const uint64_t *value, uint8_t is_encoded) {
    if (value == nullptr) return refuse_null("hw_cfg_set_nextCfg");
    HAL_RESULT r;
    if (is_encoded)
        r = set_scaled(cfg, KESU_CFG_nextCfgPtr, *value, 1, "nextCfg");
    else
        r = set_address(cfg, KESU_CFG_nextCfgPtr, *value, 64, "nextCfg address");
    // The flags are cleared only once the link is accepted; a refused value leaves the node's
    // last-node and interrupt settings unchanged.
    if (r != HAL_SUCCESS) return r;
    wr(cfg, KESU_CFG_last_node, 0);
    wr(cfg, KESU_CFG_IRQ_enable, 0);
    return HAL_SUCCESS;
}

// The repeat lock joins the plain lock only for a node with a nonzero repeat count that also ends
// its repeat list. Both fields are read here, so they must be set beforehand, or
// hw_cfg_reset_rpt_arb_lock must be called after they are.
void hw_cfg_set_arb_lock(hw_cfg_t cfg) {
    wr(cfg, KESU_CFG_arb_lock_en, 1);
    if (rd(cfg, KESU_CFG_job_rpt_cnt) != 0 && rd(cfg, KESU_CFG_rpt_list_end)) wr(cfg, KESU_CFG_rpt_ARB_lock_en, 1);
}

// Applies the repeat condition of hw_cfg_set_arb_lock again, for repeat fields written after the
// lock was taken. It can only raise the bit; when the condition fails the old value stays.
void hw_cfg_reset_rpt_arb_lock(hw_cfg_t cfg) {
    if (rd(cfg, KESU_CFG_arb_lock_en) && rd(cfg, KESU_CFG_job_rpt_cnt) != 0 && rd(cfg, KESU_CFG_rpt_list_end))
        wr(cfg, KESU_CFG_rpt_ARB_lock_en, 1);
}

// Ids 0 to 63 are accepted. A larger one is refused with HAL_HW_SPEC_VIOLATION, not the HAL_FAIL
// that hw_cfg_set_node_id returns, and the field keeps its value.
HAL_RESULT hw_cfg_set_client_id(hw_cfg_t cfg, uint32_t id) {
    KESU_HAL_ENSURE(id < 64, HAL_HW_SPEC_VIOLATION, "Client id [%u] exceed range\n", id);
    wr(cfg, KESU_CFG_clientID, id);
    return HAL_SUCCESS;
}

HAL_RESULT hw_cfg_set_node_id(hw_cfg_t cfg, uint32_t id) {
    KESU_HAL_ENSURE(id < 1024, HAL_FAIL, "Invalid node_id %u\n", id);
    wr(cfg, KESU_CFG_nodeID, id);
    return HAL_SUCCESS;
}

uint8_t hw_cfg_is_bias_en(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_bias_en); }
void hw_cfg_set_bias_en(hw_cfg_t cfg) { wr(cfg, KESU_CFG_bias_en, 1); }

// Only bit 0 of the scaling mode counts: modes 1 and 3 give 1, while mode 2, which
// kesu_hal_set_dequant_param writes, gives 0 unless one of the two PRELU selectors is set.
uint8_t hw_cfg_is_pp_buf_set(const Kesu_HW_Config_V6 *cfg) {
    const uint32_t sel = rd(cfg, KESU_CFG_actv_sel);
    return sel == PRELU || sel == PROG_PRELU || (rd(cfg, KESU_CFG_BN_Scaling_mode) & 1u);
}

uint8_t bw_cfg_is_BN_enabled(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_BN_Scaling_mode) & 1u; }
uint8_t hw_cfg_is_act_enabled(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_actv_sel) != DISABLE_ACT; }

// Judged by the values and not by the quantization_en bit: scale 1, offset 0 and shift 0 read as
// not enabled even if that bit is set.
uint8_t hw_cfg_is_quant_enabled(const Kesu_HW_Config_V6 *cfg) {
    return rds(cfg, KESU_CFG_quantizationScale) != 1 || rds(cfg, KESU_CFG_quantizationOffset) != 0 ||
           rd(cfg, KESU_CFG_Quant_shift_r) != 0;
}

uint8_t hw_cfg_is_loopback_en(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_loopback_en); }

// Turning loopback on also takes the arbitration lock, so the repeat fields should be in place
// first. Turning it off does not release a lock taken earlier.
void hw_cfg_set_loopback_params(hw_cfg_t cfg, uint8_t loopback_en, uint8_t output_write_en, uint8_t format) {
    wr(cfg, KESU_CFG_loopback_en, loopback_en & 1u);
    wr(cfg, KESU_CFG_output_en, output_write_en & 1u);
    wr(cfg, KESU_CFG_loopback_format, format & 1u);
    if (loopback_en & 1u) hw_cfg_set_arb_lock(cfg);
}

void hw_cfg_set_output_write_en(hw_cfg_t cfg, uint8_t enable) { wr(cfg, KESU_CFG_output_en, enable & 1u); }
void set_cfg_reuse_wgts(hw_cfg_t cfg, uint8_t reuse) { wr(cfg, KESU_CFG_reuse_wgts, reuse & 1u); }
uint8_t get_cfg_reuse_wgts(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_reuse_wgts); }
// The field is a disable bit, so a stored 0 means interleaving is on.
uint8_t hw_cfg_is_weight_interleave_en(const Kesu_HW_Config_V6 *cfg) {
    return rd(cfg, KESU_CFG_weight_interleave_dis) == 0;
}
void set_cfg_weight_interleave_dis(hw_cfg_t cfg, uint8_t disable) {
    wr(cfg, KESU_CFG_weight_interleave_dis, disable & 1u);
}
// Takes the opposite sense to set_cfg_weight_interleave_dis: 1 here stores 0 in the disable bit.
void set_cfg_weight_param(hw_cfg_t cfg, uint8_t interleave_on) {
    wr(cfg, KESU_CFG_weight_interleave_dis, (interleave_on & 1u) ? 0 : 1);
}
void hw_cfg_enable_interleave_mode(hw_cfg_t cfg) { wr(cfg, KESU_CFG_input_interleave_en, 1); }
void set_cfg_gemm_out_trans(hw_cfg_t cfg, uint8_t transposed) { wr(cfg, KESU_CFG_gemm_out_tran, transposed & 1u); }
void hw_cfg_set_wgt_disable_params(hw_cfg_t cfg) { wr(cfg, KESU_CFG_wgt_TCM_bypass_dis, 1); }

// Clearing works for every operation, but setting takes effect only for convolution types and is
// otherwise dropped without an error. The operation type must therefore be written before this
// call.
void hw_cfg_set_back_skip_mode_out(hw_cfg_t cfg, uint8_t flag) {
    if (flag == 0)
        wr(cfg, KESU_CFG_back_skip_mode_out, 0);
    else if (type_is_conv(op_type(cfg)))
        wr(cfg, KESU_CFG_back_skip_mode_out, 1);
}

// A nonzero flag is refused for GEMM and row-wise dot product. For other types outside the
// convolution family the call succeeds but writes nothing.
HAL_RESULT hw_cfg_set_front_skip_mode_out(hw_cfg_t cfg, uint8_t flag) {
    const uint32_t t = op_type(cfg);
    KESU_HAL_ENSURE(flag == 0 || !(type_is_gemm(t) || t == ROW_WISE_DOT_PRODUCT), HAL_FAIL,
                  "hw_cfg_set_front_skip_mode_out: front_skip_mode_out for GEMM/RWDP is not supported");
    if (type_is_conv(t)) wr(cfg, KESU_CFG_front_skip_mode_out, flag & 1u);
    return HAL_SUCCESS;
}

HAL_RESULT hw_cfg_set_conv_padding_mode(hw_cfg_t cfg, uint32_t mode) {
    KESU_HAL_ENSURE(mode <= 1, HAL_FAIL, "invalid padding mode \n");
    wr(cfg, KESU_CFG_rpt_padding, mode);
    return HAL_SUCCESS;
}

// The caller's enum is translated case by case, so its numbering need not match that of the field.
// An unknown mode fails before anything is written.
HAL_RESULT hw_cfg_set_wgt_compress_mode(hw_cfg_t cfg, compression_mode_t mode) {
    wgt_compress_mode_t m;
    switch (mode) {
    case NO_COMPRESSION: m = KESU_NO_COMPRESSION; break;
    case DBNC_COMPRESSION: m = KESU_DBNC_COMPRESSION; break;
    case BFMC_V3_COMPRESSION: m = KESU_BFMC_V3_COMPRESSION; break;
    default: kesu_hal_err("invalid weight compression type\n"); return HAL_FAIL;
    }
    wr(cfg, KESU_CFG_wgt_compress_mode, m);
    return HAL_SUCCESS;
}

// The GEMM check comes before the first write, so a refused call changes nothing.
HAL_RESULT hw_cfg_set_compression_params(hw_cfg_t cfg, uint8_t in_decompress, uint8_t out_compress,
                                         uint8_t bfmc_transpose, uint8_t bfmc_sparsity_value) {
    KESU_HAL_ENSURE(!out_compress || op_type(cfg) != GEMM_V2_OP, HAL_FAIL, "Output compression not supported for GEMM");
    wr(cfg, KESU_CFG_act_decmprs_en, in_decompress & 1u);
    wr(cfg, KESU_CFG_out_cmprs_en, out_compress & 1u);
    // The two BFMC arguments count only if the weight mode is already BFMC V3, so
    // hw_cfg_set_wgt_compress_mode has to run first; in other modes they are ignored.
    if (rd(cfg, KESU_CFG_wgt_compress_mode) == KESU_BFMC_V3_COMPRESSION) {
        wr(cfg, KESU_CFG_BFMC_transpose_en, bfmc_transpose & 1u);
        wr(cfg, KESU_CFG_BFMC_sparsity_value_1, bfmc_sparsity_value);
    }
    return HAL_SUCCESS;
}

void hw_cfg_get_compression_params(const Kesu_HW_Config_V6 *cfg, uint8_t *in_decompress, uint8_t *out_compress) {
    if (in_decompress) *in_decompress = (uint8_t)rd(cfg, KESU_CFG_act_decmprs_en);
    if (out_compress) *out_compress = (uint8_t)rd(cfg, KESU_CFG_out_cmprs_en);
}

// Rows are read packed when the input row stride is exactly one row of K input
// elements and no input elements are skipped.
static bool input_rows_contiguous(const Kesu_HW_Config_V6 *cfg) {
    // K is stored in pairs of elements, hence the factor of two: a field value of 8 at 8 bits
    // gives 8 * 2 * 8 / 8 = 16 bytes.
    const uint64_t row_bytes = (uint64_t)rd(cfg, KESU_CFG_K) * 2u * hw_cfg_get_in_bw(cfg) / 8u;
    return hw_cfg_get_in_row_stride(cfg) == row_bytes && cfg->bytes[21] == 0;
}

// For GEMM and element-wise nodes a request is followed only where the matching compression is on;
// otherwise packing is worked out from strides and sizes. Other types take both requests as given.
// Operation type, compression flags, dimensions, bit widths, strides and core selection must all
// be set before this call.
HAL_RESULT hw_cfg_set_packing_mode(hw_cfg_t cfg, packed_row_format_t rd_req, packed_row_format_t wr_req) {
    const uint32_t t = op_type(cfg);
    uint32_t packed_rd = 0, packed_wr = 0;
    if (type_is_gemm(t) || type_is_elemwise(t)) {
        if (rd(cfg, KESU_CFG_act_decmprs_en))
            packed_rd = rd_req == PACKED_ROW_FMT_ENABLE;
        else
            packed_rd = input_rows_contiguous(cfg);
        // Only element-wise nodes get a computed write side; for GEMM packed_wr stays 0 whatever
        // was requested.
        if (type_is_elemwise(t)) {
            if (rd(cfg, KESU_CFG_out_cmprs_en)) {
                packed_wr = wr_req == PACKED_ROW_FMT_ENABLE;
            } else {
                const uint64_t row_bytes = (uint64_t)rd(cfg, KESU_CFG_K) * 2u * hw_cfg_get_out_bw(cfg) / 8u;
                // The whole output must also fit the TCM of the selected core type. With N 4, K
                // field 8 and 8-bit output a row is 16 bytes and the total 64, so writes are
                // packed if the stride is 16, nothing is skipped and 64 bytes fit.
                const uint64_t total = (uint64_t)rd(cfg, KESU_CFG_N) * row_bytes;
                packed_wr = hw_cfg_get_out_row_stride(cfg) == row_bytes && cfg->bytes[21] == 0 &&
                            total <= get_tcm_output_size(hw_cfg_get_core_type(cfg, nullptr));
            }
        }
    } else {
        packed_rd = rd_req == PACKED_ROW_FMT_ENABLE;
        packed_wr = wr_req == PACKED_ROW_FMT_ENABLE;
    }
    wr(cfg, KESU_CFG_packed_row_rd, packed_rd);
    wr(cfg, KESU_CFG_packed_row_wr, packed_wr);
    return HAL_SUCCESS;
}

void hw_cfg_get_packing_mode(const Kesu_HW_Config_V6 *cfg, uint8_t *rd_packed, uint8_t *wr_packed) {
    if (rd_packed) *rd_packed = (uint8_t)rd(cfg, KESU_CFG_packed_row_rd);
    if (wr_packed) *wr_packed = (uint8_t)rd(cfg, KESU_CFG_packed_row_wr);
}

// One bit per buffer: input in bit 0, weights in bit 1, batch norm and bias in bit 2, output in
// bit 3. Input and output set alone give 9.
void kesu_hw_cfg_set_mem_type(hw_cfg_t cfg, hw_cfg_mem_type m) {
    const uint32_t v = (m.in_mem_type & 1u) | ((m.wgt_mem_type & 1u) << 1) | ((m.bn_bias_mem_type & 1u) << 2) |
                       ((m.out_mem_type & 1u) << 3);
    wr(cfg, KESU_CFG_client_burst_sel, v);
    kesu_hal_dbg("kesu_hw_cfg_set_mem_type(): client burst sel = %d\n", (int)v);
}

hw_cfg_mem_type kesu_hw_cfg_get_mem_type(const Kesu_HW_Config_V6 *cfg) {
    const uint32_t v = rd(cfg, KESU_CFG_client_burst_sel);
    // The braces fill the struct by position, so their order must follow its member order and
    // match the bits packed by kesu_hw_cfg_set_mem_type.
    return hw_cfg_mem_type{(uint8_t)(v & 1u), (uint8_t)((v >> 1) & 1u), (uint8_t)((v >> 2) & 1u),
                           (uint8_t)((v >> 3) & 1u)};
}

// ---- Scratch-buffer flags ------------------------------------------------------

HAL_RESULT hw_cfg_set_ubuf_sb_flags(hw_cfg_t cfg, uint8_t in_rd, uint8_t wgt_rd, uint8_t out_wr) {
    const uint32_t t = op_type(cfg);
    KESU_HAL_ENSURE(t != ROW_WISE_DOT_PRODUCT && t < NNHW_OPERATION_TYPE_COUNT, HAL_FAIL,
                  "hw_cfg_set_ubuf_sb_flags(): Invalid op type %d\n", (int)t);
    wr(cfg, KESU_CFG_scratch_buf_rd_en, in_rd & 1u);
    wr(cfg, KESU_CFG_scratch_buf_wgt_rd_en, wgt_rd & 1u);
    wr(cfg, KESU_CFG_scratch_buf_wr_en, out_wr & 1u);
    // The lock is taken whatever the flags are, even if all three are 0.
    hw_cfg_set_arb_lock(cfg);
    return HAL_SUCCESS;
}

// Refused only when a clear is asked for, the repeat count is nonzero and a scratch-buffer flag is
// on. The check sees the fields as they are now, so set the repeat count and those flags first.
HAL_RESULT hw_cfg_set_ubuf_sb_clear_flag(hw_cfg_t cfg, uint8_t clear) {
    const bool uses_ubuf = rd(cfg, KESU_CFG_scratch_buf_rd_en) || rd(cfg, KESU_CFG_scratch_buf_wgt_rd_en) ||
                           rd(cfg, KESU_CFG_scratch_buf_wr_en);
    KESU_HAL_ENSURE(!clear || rd(cfg, KESU_CFG_job_rpt_cnt) == 0 || !uses_ubuf, HAL_FAIL,
                  "hw_cfg_set_ubuf_sb_clear_flag(): Clear flag is being set for a repeat node using ubuf");
    wr(cfg, KESU_CFG_scratch_buf_clear, clear & 1u);
    return HAL_SUCCESS;
}

// Node configuration accessors of the element-wise operand controls.
#include "kesu_hw_cfg_access_internal.h"

using namespace hw_cfg_access;

uint8_t hw_cfg_get_elem_const_enable(const Kesu_HW_Config_V6 *cfg) {
    return (uint8_t)rd(cfg, KESU_CFG_elementwise_const_enable);
}
uint8_t hw_cfg_is_elemwise_wgt_scalar(const Kesu_HW_Config_V6 *cfg) { return hw_cfg_get_elem_const_enable(cfg); }
uint8_t hw_cfg_is_wgt_scale_en(const Kesu_HW_Config_V6 *cfg) { return hw_cfg_get_elem_const_enable(cfg); }
// Reports 0 for operations that are not element-wise, whatever the bit holds; the getters above
// return the raw bit.
uint8_t hw_cfg_is_elem_const_enabled(const Kesu_HW_Config_V6 *cfg) {
    return type_is_elemwise(op_type(cfg)) ? hw_cfg_get_elem_const_enable(cfg) : 0;
}
void hw_cfg_set_elem_const_enable(hw_cfg_t cfg, const uint8_t *flag) {
    if (flag != nullptr) wr(cfg, KESU_CFG_elementwise_const_enable, *flag & 1u);
}

// One enable bit and one direction bit describe both broadcasts: direction 0 means column and 1
// means row, so this and the row query cannot both be true.
uint8_t hw_cfg_is_elem_col_bcast_enable(const Kesu_HW_Config_V6 *cfg) {
    return type_is_elemwise(op_type(cfg)) && rd(cfg, KESU_CFG_EW_wgt_broadcast_EN) && !rd(cfg, KESU_CFG_EW_wgt_rpt_row);
}
uint8_t hw_cfg_is_elem_row_bcast_enable(const Kesu_HW_Config_V6 *cfg) {
    return type_is_elemwise(op_type(cfg)) && rd(cfg, KESU_CFG_EW_wgt_broadcast_EN) && rd(cfg, KESU_CFG_EW_wgt_rpt_row);
}

// Broadcasting is switched on in either case; the argument only picks row (1) or column (0).
void hw_cfg_set_broadcast_params(hw_cfg_t cfg, uint8_t rpt_row) {
    wr(cfg, KESU_CFG_EW_wgt_broadcast_EN, 1);
    wr(cfg, KESU_CFG_EW_wgt_rpt_row, rpt_row & 1u);
}

// Overwrites all of these controls at once, including streaming_mode and the constant enable. The
// streaming setters and hw_cfg_set_saved_param write some of the same fields, so they must come
// after this call to have effect.
void hw_cfg_set_ctrl_param(hw_cfg_t cfg, const elemwise_cu_params_t *p) {
    if (p == nullptr) return;
    wr(cfg, KESU_CFG_EW_wgt_broadcast_EN, p->wgt_broadcast_en & 1u);
    wr(cfg, KESU_CFG_EW_wgt_rpt_row, p->wgt_rpt_row_en & 1u);
    wr(cfg, KESU_CFG_input_interleave_en, p->input_interleave_en & 1u);
    wr(cfg, KESU_CFG_Layer_norm_en, p->layernorm_en & 1u);
    wr(cfg, KESU_CFG_local_buf_en, p->use_local_buf & 1u);
    wr(cfg, KESU_CFG_row_based_en, p->row_based_op_en & 1u);
    wr(cfg, KESU_CFG_softmax_en, p->softmax_en & 1u);
    wr(cfg, KESU_CFG_elementwise_direct_output_en, p->ew_direct_output_en & 1u);
    wr(cfg, KESU_CFG_reciprocal_shift_sel, p->reciprocal_shift_sel & 1u);
    // Stored without the one-bit mask used for the flags around it, as it carries a value.
    wr(cfg, KESU_CFG_layerNorm_mean_scale, p->mean_scale);
    wr(cfg, KESU_CFG_mean_en, p->mean_en & 1u);
    wr(cfg, KESU_CFG_sqrt_en, p->sqrt_en & 1u);
    wr(cfg, KESU_CFG_mean_shift_sel, p->mean_shift_sel & 1u);
    wr(cfg, KESU_CFG_param_div_en, p->param_div_en & 1u);
    wr(cfg, KESU_CFG_streaming_mode, p->streaming_mode & 1u);
    wr(cfg, KESU_CFG_elementwise_const_enable, p->ew_const_en & 1u);
    wr(cfg, KESU_CFG_constant_neg_en, p->constant_neg_en & 1u);
    wr(cfg, KESU_CFG_PP_sq_en, p->square_en & 1u);
}

// Only raises enables: a zero selection leaves earlier settings in place. Output selection 1
// stores 1 in the max-or-sum selector and 2 stores 0, while 0 and 3 write nothing.
void hw_cfg_set_saved_param(hw_cfg_t cfg, const saved_param_config_t *s) {
    if (s == nullptr) return;
    const uint32_t out = s->saved_param_out & 3u;
    if (out == 1 || out == 2) {
        wr(cfg, KESU_CFG_enable_out_max_or_sum, 1);
        wr(cfg, KESU_CFG_output_max_sum_sel, out == 1 ? 1 : 0);
        // Reads the repeat fields, so these must be set before an output selection is made.
        hw_cfg_set_arb_lock(cfg);
    }
    if ((s->saved_param_in & 3u) != 0) {
        wr(cfg, KESU_CFG_elementwise_const_enable, 1);
        wr(cfg, KESU_CFG_use_local_const, 1);
    }
}

// Bytes of an N x K matrix of `bits`-wide elements, rounded up to whole bytes.
static uint64_t matrix_bytes(const Kesu_HW_Config_V6 *cfg, uint32_t bits) {
    // Adding 7 before the division rounds up: N 3 with K field 1 at 3 bits is 18 bits, which gives
    // 3 bytes.
    const uint64_t n = rd(cfg, KESU_CFG_N), k = (uint64_t)rd(cfg, KESU_CFG_K) * 2u;
    return (n * k * bits + 7u) / 8u;
}

// The weight matrix must fit the weight TCM of the selected core type, unless the caller passes 0
// to skip the check. Dimensions, weight width and core selection must be set first; a refusal
// leaves streaming_mode unchanged.
HAL_RESULT hw_cfg_set_elem_actv_str(hw_cfg_t cfg, uint8_t non_bcast_or_scalar) {
    KESU_HAL_ENSURE(!non_bcast_or_scalar || matrix_bytes(cfg, hw_cfg_get_wgt_bw(cfg)) <=
                                              get_tcm_weight_size(hw_cfg_get_core_type(cfg, nullptr)),
                  HAL_FAIL, "Elementwise Activation Streaming: Weight Matrix exceeding TCM SIZE");
    wr(cfg, KESU_CFG_streaming_mode, 1);
    return HAL_SUCCESS;
}

// The mirror case: here the input matrix has to fit its TCM, and there is no argument to skip the
// check.
HAL_RESULT hw_cfg_set_elem_wgt_str(hw_cfg_t cfg) {
    KESU_HAL_ENSURE(matrix_bytes(cfg, hw_cfg_get_in_bw(cfg)) <= get_tcm_input_size(hw_cfg_get_core_type(cfg, nullptr)),
                  HAL_FAIL, "Elementwise Weight Streaming: Actv Matrix exceeding TCM SIZE");
    wr(cfg, KESU_CFG_streaming_mode, 0);
    return HAL_SUCCESS;
}

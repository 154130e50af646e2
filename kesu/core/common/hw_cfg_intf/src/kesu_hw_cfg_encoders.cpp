// Encoders of the post-processing parameters: batch norm, dequantisation,
// activation and output quantisation.
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hw_cfg_rules_internal.h"

using namespace kesu_rules;

namespace {

// Accepts only multiples of four from -8 to 20. The shift is stored divided by 4, so these become
// -2 to 5 with no remainder lost.
bool valid_scale_shift(int32_t shift) {
    switch (shift) {
    case -8:
    case -4:
    case 0:
    case 4:
    case 8:
    case 12:
    case 16:
    case 20: return true;
    default: return false;
    }
}

// The shift is printed as unsigned, so a refused -3 appears in the log as 4294967293.
HAL_RESULT refuse_shift(int32_t shift) {
    kesu_hal_err("invalid BN/dequant shift shift = [%u]\n", (unsigned)shift);
    return HAL_FAIL;
}

bool linear_selector(uint32_t sel) { return in_set(sel, {0, 6, 8, 12, 13}); }

// The shift keeps its low five bits. Linear activations write the same Quant_shift_r field, so
// using both would let the later call overwrite the earlier shift.
void set_quant(hw_cfg_t cfg, int32_t scale, int32_t offset, uint32_t shift) {
    wr(cfg, KESU_CFG_quantizationScale, scale);
    wr(cfg, KESU_CFG_quantizationOffset, offset);
    wr(cfg, KESU_CFG_Quant_shift_r, shift & 31u);
    wr(cfg, KESU_CFG_quantization_en, 1);
}

// Identity quantisation only for an add or subtract whose input and output
// widths differ.
void add_sub_rule(hw_cfg_t cfg, uint32_t t) {
    // In the other cases the quantisation fields keep whatever they held.
    if ((t == ELEMENTWISE_ADD || t == ELEMENTWISE_SUB) && hw_cfg_get_in_bw(cfg) != hw_cfg_get_out_bw(cfg))
        set_quant(cfg, 1, 0, 0);
}

}  // namespace

// The shift is checked before any write, so a refused call leaves the mode alone as well. A shift
// of -8 is stored as -2.
HAL_RESULT kesu_hal_set_bn_params(hw_cfg_t cfg, uint32_t mode, int32_t shift) {
    if (!valid_scale_shift(shift)) return refuse_shift(shift);
    wr(cfg, KESU_CFG_BN_Scaling_mode, mode & 3u);
    wr(cfg, KESU_CFG_BN_shift_r, shift / 4);
    return HAL_SUCCESS;
}

// Shares the mode and shift fields with kesu_hal_set_bn_params, so the later of the two calls
// wins. Mode 2 has bit 0 clear, and bw_cfg_is_BN_enabled reports 0 for it.
HAL_RESULT kesu_hal_set_dequant_param(hw_cfg_t cfg, const hal_dequant_param *param) {
    KESU_HAL_ENSURE(param != nullptr, HAL_FAIL, "Invalid pointer error");
    if (!valid_scale_shift(param->shift)) return refuse_shift(param->shift);
    wr(cfg, KESU_CFG_BN_Scaling_mode, 2);
    wr(cfg, KESU_CFG_dequant_scale, param->scale);
    wr(cfg, KESU_CFG_BN_shift_r, param->shift / 4);
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_set_activation_params(hw_cfg_t cfg, const hal_activation_param *param) {
    KESU_HAL_ENSURE(param != nullptr, HAL_FAIL, "Invalid pointer error");
    // Disabled before the type is looked at, so a type or Q refused further down leaves no earlier
    // activation running.
    wr(cfg, KESU_CFG_actv_sel, DISABLE_ACT);
    if (param->activation_type == HAL_NO_ACTIVATION) return HAL_SUCCESS;
    // Clears bytes 64 to 90, 27 in all, so that fields the new type does not write cannot carry
    // over from an earlier one. It has to precede all the writes below.
    std::memset(cfg->bytes + 64, 0, 91 - 64);  // the whole activation block, extn_cfg_en included
    const hal_linear_act_param &l = param->linear_act;
    const hal_non_linear_act_param &nl = param->non_linear_act;
    const auto thresholds_and_offsets = [&] {
        wr(cfg, KESU_CFG_minInpValue, l.min_value);
        wr(cfg, KESU_CFG_maxInpValue, l.max_value);
        wr(cfg, KESU_CFG_minYIntercept, l.min_offset);
        wr(cfg, KESU_CFG_midYIntercept, l.mid_offset);
        wr(cfg, KESU_CFG_maxYIntercept, l.max_offset);
    };
    // Non-linear selector, input shift added to inQ (4 bits, wraps) and the
    // output shift base less outQ (5 bits). The unit shifts its input right by
    // the field less 3 (-3 to 12) to reach the table's own Q, so the field
    // holds one input Q per value: inQ + in_add from 16 to 31. Any other inQ
    // would wrap onto a Q sixteen away and give a plainly wrong activation, and
    // an outQ above the output base would wrap onto a shift near 31; both are
    // refused with the block left cleared and the selector disabled.
    const auto non_linear = [&](uint32_t sel, uint32_t in_add, int32_t out_base) -> HAL_RESULT {
        // SIGMOID adds 1, so it takes inQ 15 to 30: 15 becomes 16 and is stored as 0, 30 becomes
        // 31 and is stored as 15. HARDSWISH adds 9 and takes 7 to 22.
        const int32_t in_lo = 16 - (int32_t)in_add, in_hi = 31 - (int32_t)in_add;
        KESU_HAL_ENSURE((int32_t)nl.inQ >= in_lo && (int32_t)nl.inQ <= in_hi, HAL_FAIL,
                      "ERR activation input Q %u outside %d..%d for activation %d\n", (unsigned)nl.inQ, (int)in_lo,
                      (int)in_hi, (int)param->activation_type);
        KESU_HAL_ENSURE((int32_t)nl.outQ <= out_base, HAL_FAIL, "ERR activation output Q %u above %d for activation %d\n",
                      (unsigned)nl.outQ, (int)out_base, (int)param->activation_type);
        wr(cfg, KESU_CFG_actv_sel, sel);
        wr(cfg, KESU_CFG_actv_inp_shift_fac, (nl.inQ + in_add) & 15u);
        // The check above keeps the difference from going negative. SIGMOID has base 31, so outQ
        // 15 gives a shift of 16; for HARDSWISH, with base 24, outQ 24 gives 0.
        wr(cfg, KESU_CFG_act_func_out_shft_fac, (uint32_t)(out_base - nl.outQ) & 31u);
        return HAL_SUCCESS;
    };
    switch (param->activation_type) {
    case HAL_ACT_MIN_MAX:
        wr(cfg, KESU_CFG_actv_sel, LIN_PROG_MIN_MAX);
        thresholds_and_offsets();
        wr(cfg, KESU_CFG_minSlope, l.min_scale);
        wr(cfg, KESU_CFG_midSlope, l.mid_scale);
        wr(cfg, KESU_CFG_maxSlope, l.max_scale);
        wr(cfg, KESU_CFG_Quant_shift_r, l.scale_shift & 31u);
        return HAL_SUCCESS;
    case HAL_ACT_RELU:
        wr(cfg, KESU_CFG_actv_sel, RELU);
        wr(cfg, KESU_CFG_Quant_shift_r, l.scale_shift & 31u);
        return HAL_SUCCESS;
    // Unlike the min-max case, no slopes are taken from the parameter. hw_cfg_is_pp_buf_set
    // returns 1 for this selector.
    case HAL_ACT_PRELU:
        wr(cfg, KESU_CFG_actv_sel, PROG_PRELU);
        thresholds_and_offsets();
        wr(cfg, KESU_CFG_Quant_shift_r, l.scale_shift & 31u);
        return HAL_SUCCESS;
    case HAL_ACT_TANH: return non_linear(TANH, 0, 30);
    case HAL_ACT_SIGMOID: return non_linear(SIGMOID, 1, 31);
    case HAL_ACT_EXP: return non_linear(EXPONENT, 3, 30);
    case HAL_ACT_GELU: return non_linear(GELU, 0, 28);
    case HAL_ACT_SWISH: return non_linear(SWISH, 2, 26);
    case HAL_ACT_HARDSWISH: return non_linear(HARDSWISH_Q20, 9, 24);
    default: kesu_hal_err("Invalid activation function %d\n", (int)param->activation_type); return HAL_FAIL;
    }
}

// Returns 2 for a non-linear selector, 1 for a linear one and 0 for the rest, such as 11 and 14.
// The second list is the one that kesu_hal_set_quant_params bars from explicit quantisation.
uint8_t kesu_hal_get_activation_type(const Kesu_HW_Config_V6 *cfg) {
    const uint32_t sel = rd(cfg, KESU_CFG_actv_sel);
    if (in_set(sel, {1, 2, 3, 4, 5, 7, 9, 10})) return 2;
    if (linear_selector(sel)) return 1;
    return 0;
}

// The first matching rule decides: linear activation, flip or rotation, explicit parameters,
// scaling default, then the general default. It reads the selector, bias, scaling mode, widths and
// output type, so it belongs after the calls that set them.
HAL_RESULT kesu_hal_set_quant_params(hw_cfg_t cfg, const hal_quant_param *param) {
    const uint32_t sel = rd(cfg, KESU_CFG_actv_sel);
    const uint32_t t = type_of(cfg);
    // With a linear activation a null parameter succeeds and writes nothing, which preserves the
    // shift the activation stored.
    if (linear_selector(sel)) {
        KESU_HAL_ENSURE(param == nullptr, HAL_FAIL, "Quantization block cannot be enabled along with linear activation");
        return HAL_SUCCESS;
    }
    if (t == CV_FLIP_OP || t == CV_ROTATION_OP) {
        // An explicit identity is tolerated, but it is not written and the enable bit is not
        // raised.
        KESU_HAL_ENSURE(param == nullptr || (param->scale == 1 && param->offset == 0 && param->shift == 0), HAL_FAIL,
                      "Quantization block cannot be enabled for CV flip and rotation Ops");
        return HAL_SUCCESS;
    }
    if (param != nullptr) {
        set_quant(cfg, param->scale, param->offset, (uint32_t)param->shift);
        return HAL_SUCCESS;
    }
    if (t == CV_SCALING_OP) {
        // Without parameters, scaling gets a right shift of 6 if the weight type is nonzero and 8
        // otherwise.
        set_quant(cfg, 1, 0, hw_cfg_get_wgt_type(cfg) ? 6 : 8);
        return HAL_SUCCESS;
    }
    // An element-wise node without bias, scaling mode or any of the listed selectors goes through
    // add_sub_rule, as does a 32-bit output of nonzero type. An 8-bit add with 16-bit output thus
    // gets identity quantisation, while 8-bit to 8-bit writes nothing. Everything else gets the
    // identity.
    const bool plain_ew = is_ew(t) && !hw_cfg_is_bias_en(cfg) && rd(cfg, KESU_CFG_BN_Scaling_mode) == 0 &&
                          !in_set(sel, {1, 2, 3, 4, 5, 7, 9, 10, 11, 14});
    const bool out_s32 = hw_cfg_get_out_bw(cfg) == 32 && hw_cfg_get_out_type(cfg);
    if (plain_ew || out_s32)
        add_sub_rule(cfg, t);
    else
        set_quant(cfg, 1, 0, 0);
    return HAL_SUCCESS;
}

// Cycle estimate of one node: its parameters read through the accessors, the
// family's model, the repeat factor, and the node-information payload.
#include "kesu_hal_cycle_calc.h"
#include "kesu_hal_log.h"
#include "kesu_hw_cfg_rules.h"

namespace {

uint32_t field(const Kesu_HW_Config_V6 *c, kesu_cfg_field f) { return kesu_cfg_field_get_bits(c, f); }

// The values are placed by position, so their order must follow the members of kesu_cycle_bus_t.
// Utilisations are passed on as given; the models raise the low ones themselves.
kesu_cycle_bus_t bus_of(uint32_t rd_delay, uint32_t done_delay, float bus_util, float concurrent_rd,
                        float concurrent_wr, uint32_t transaction_size) {
    return {(float)rd_delay, (float)done_delay, bus_util, concurrent_rd, concurrent_wr, (float)transaction_size};
}

// Fields every family fills: type, widths, activation kind, core and repeat.
void fill_common(const Kesu_HW_Config_V6 *node, kesu_hal_core_type core, uint8_t loopback,
                 hal_event_kesu_node_info_t *info) {
    // Fields are set one by one and nothing is cleared, so those belonging to the other family
    // keep whatever the caller had in them.
    info->hw_op_type = hw_cfg_get_op_type(node);
    info->act_dw = hw_cfg_get_in_bw(node);
    info->wgt_dw = hw_cfg_get_wgt_bw(node);
    info->output_dw = hw_cfg_get_out_bw(node);
    // The two flags are not complements: selector 11 and values from 14 up set neither.
    const uint32_t sel = field(node, KESU_CFG_actv_sel);
    info->linear_act = (sel == 0 || sel == 6 || sel == 8 || sel == 12 || sel == 13) ? 1 : 0;
    info->non_linear_act = ((sel >= 1 && sel <= 5) || sel == 7 || sel == 9 || sel == 10) ? 1 : 0;
    info->core_type = (uint16_t)(core & 3u);
    // This is the stored count, whereas finish() multiplies by the count plus one.
    info->repeat = hw_cfg_get_repeat_cnt(node);
    info->loopback = loopback & 1u;
}

HAL_RESULT finish(const Kesu_HW_Config_V6 *node, float cycles, uint64_t *result) {
    // A stored count of 0 means one run. The count is widened before the addition, so the largest
    // 32-bit count cannot wrap to 0. The estimate is truncated before it is multiplied: 1000.7
    // cycles with a count of 3 give 1000 * 4 = 4000.
    const uint64_t reps = (uint64_t)hw_cfg_get_repeat_cnt(node) + 1u;
    *result = kesu_hal_cycles_mul_sat(kesu_hal_cycles_to_u64(cycles), reps);
    // Success does not depend on the estimate: a NaN or negative one is reported as 0 cycles.
    return HAL_SUCCESS;
}

// The parameters the element-wise and matrix models share, and the fields of
// the node information both families fill.
template <typename In>
void read_matrix(const Kesu_HW_Config_V6 *node, kesu_hal_core_type core, uint8_t loopback, In *in) {
    // Works for both input structs because they use the same member names. Members that only one
    // family has are left at the zero set by the caller's `in{}` and filled in afterwards.
    in->core = core;
    in->N = hw_cfg_get_N(node);
    in->K = hw_cfg_get_K(node);
    in->A = hw_cfg_get_in_bw(node);
    in->W = hw_cfg_get_wgt_bw(node);
    in->O = hw_cfg_get_out_bw(node);
    in->bias = hw_cfg_is_bias_en(node);
    in->bn = hw_cfg_is_pp_buf_set(node);
    in->loopback = loopback ? 1 : 0;
}

template <typename In>
void fill_matrix(const Kesu_HW_Config_V6 *node, const In &in, uint8_t loopback, hal_event_kesu_node_info_t *info) {
    // Takes its values from the model input where it can, so the payload shows what the estimate
    // was based on. M is left to the caller, since only the matrix product has one.
    fill_common(node, (kesu_hal_core_type)in.core, loopback, info);
    info->info_type = 1;
    info->N = in.N;
    info->K = in.K;
    info->bias = in.bias;
    info->BN = in.bn;
}

// Only the node and the result are required. node_info may be null, in which case the callers skip
// the payload.
bool args_ok(const Kesu_HW_Config_V6 *node, const uint64_t *result, const char *who) {
    if (node != nullptr && result != nullptr) return true;
    kesu_hal_err("%s(): missing node or result", who);
    return false;
}

}  // namespace

// The flags are derived after read_matrix(), the payload is filled if requested, and finish()
// writes the result last. On failure *result is not touched.
HAL_RESULT kesu_hal_get_core_cycles_elemwise(const Kesu_HW_Config_V6 *node, uint32_t rd_delay, uint32_t done_delay,
                                             float bus_util, float concurrent_rd, float concurrent_wr,
                                             uint32_t transaction_size, uint64_t *result, uint8_t loopback,
                                             kesu_hal_core_type core_type, hal_event_kesu_node_info_t *node_info) {
    if (!args_ok(node, result, "kesu_hal_get_core_cycles_elemwise")) return HAL_FAIL;
    kesu_cycle_elem_in_t in{};
    read_matrix(node, core_type, loopback, &in);
    in.constant = hw_cfg_is_elem_const_enabled(node);
    // Every operation that is not a multiplication is costed as an addition, which changes the
    // lane formula in the model.
    in.add = hw_cfg_is_elemwise_op_mul(node) ? 0 : 1;
    // Needs in.bias and in.bn, so read_matrix() has to run first. Any one of the four stages is
    // enough to apply the post-processing lane cap.
    in.pp = (hw_cfg_is_quant_enabled(node) || hw_cfg_is_act_enabled(node) || in.bias || in.bn) ? 1 : 0;
    const kesu_cycle_bus_t bus = bus_of(rd_delay, done_delay, bus_util, concurrent_rd, concurrent_wr, transaction_size);
    if (node_info != nullptr) {
        fill_matrix(node, in, loopback, node_info);
        // Written explicitly because the payload type is shared with the matrix product, where M
        // carries a value.
        node_info->M = 0;
        node_info->enable_constant = in.constant;
        node_info->pp_en = in.pp;
    }
    return finish(node, cycle_elem_cycles_calc(&bus, &in), result);
}

// Same sequence as the element-wise entry point, with M and the two matrix-only flags read after
// the shared parameters.
HAL_RESULT kesu_hal_get_core_cycles_gemm(const Kesu_HW_Config_V6 *node, uint32_t rd_delay, uint32_t done_delay,
                                         float bus_util, float concurrent_rd, float concurrent_wr,
                                         uint32_t transaction_size, uint64_t *result, uint8_t loopback,
                                         kesu_hal_core_type core_type, hal_event_kesu_node_info_t *node_info) {
    if (!args_ok(node, result, "kesu_hal_get_core_cycles_gemm")) return HAL_FAIL;
    kesu_cycle_gemm_in_t in{};
    read_matrix(node, core_type, loopback, &in);
    in.M = hw_cfg_get_M(node);
    in.rwdp = hw_cfg_is_rwdp_op_type(node);
    in.interleaved = hw_cfg_is_weight_interleave_en(node);
    const kesu_cycle_bus_t bus = bus_of(rd_delay, done_delay, bus_util, concurrent_rd, concurrent_wr, transaction_size);
    if (node_info != nullptr) {
        fill_matrix(node, in, loopback, node_info);
        node_info->M = in.M;
        node_info->RWDP = in.rwdp;
        node_info->interleaved_wgt = in.interleaved;
    }
    return finish(node, cycle_gemm_cycles_calc(&bus, &in), result);
}

HAL_RESULT kesu_hal_get_core_cycles_conv(const Kesu_HW_Config_V6 *node, uint32_t rd_delay, uint32_t done_delay,
                                         float bus_util, float concurrent_rd, float concurrent_wr,
                                         uint32_t transaction_size, uint64_t *result, uint8_t loopback,
                                         const CYCLE_CONV_CONTEXT *ctx, kesu_hal_core_type core_type,
                                         hal_event_kesu_node_info_t *node_info) {
    if (!args_ok(node, result, "kesu_hal_get_core_cycles_conv")) return HAL_FAIL;
    // Checked here so that missing tables are reported as a failure. The model on its own would
    // return 0 cycles for them, which looks like a valid estimate.
    KESU_HAL_ENSURE(ctx != nullptr, HAL_FAIL, "kesu_hal_get_core_cycles_conv(): missing convolution tables");
    conv_user_inputs_t g{};
    // The geometry comes from this decoder, while widths and enable flags are read directly from
    // the node. If decoding fails, neither the result nor the payload has been written.
    if (kesu_hw_cfg_update_conv_params(node, &g) != HAL_SUCCESS) return HAL_FAIL;
    // The decoded geometry is positive on every valid node; negative values of
    // a broken one count as 0 rather than wrapping.
    const auto u = [](int32_t v) { return v < 0 ? 0u : (uint32_t)v; };
    kesu_cycle_conv_in_t in{};
    // Passed on unclamped; the model treats a type above the big core as big, whereas the payload
    // keeps only the low two bits.
    in.core = core_type;
    in.a = hw_cfg_get_in_bw(node);
    in.wg = hw_cfg_get_wgt_bw(node);
    in.o = hw_cfg_get_out_bw(node);
    in.Ci = u(g.in_ch);
    in.Xi = u(g.in_x);
    in.Yi = u(g.in_y);
    in.Ko = u(g.ko);
    in.Kc = u(g.k_ch);
    in.Kx = u(g.kx);
    in.Ky = u(g.ky);
    in.Sx = u(g.s_x);
    in.Sy = u(g.s_y);
    in.dx = g.dilated_x;
    in.dy = g.dilated_y;
    in.pad_top = g.pad_y_t;
    in.pad_bottom = g.pad_y_b;
    in.pad_left = g.pad_x_l;
    in.pad_right = g.pad_x_r;
    in.streaming = g.act_streaming;
    in.bn = hw_cfg_is_pp_buf_set(node);
    in.bias = hw_cfg_is_bias_en(node);
    in.act = hw_cfg_is_act_enabled(node);
    // The decoded switches are reduced to 0 or 1 before they reach the model and the payload.
    in.pooling = g.pooling_en ? 1 : 0;
    in.transposed = g.transpose_conv ? 1 : 0;
    in.inline_x = g.inline_x_enable ? 1 : 0;
    in.inline_y = g.inline_y_enable ? 1 : 0;
    const kesu_cycle_bus_t bus = bus_of(rd_delay, done_delay, bus_util, concurrent_rd, concurrent_wr, transaction_size);
    if (node_info != nullptr) {
        fill_common(node, core_type, loopback, node_info);
        // 0 marks a convolution payload; the two matrix families write 1. A reader needs this to
        // know which of the fields were filled.
        node_info->info_type = 0;
        node_info->Xi = in.Xi;
        node_info->Yi = in.Yi;
        node_info->Ci = in.Ci;
        node_info->Kx = in.Kx;
        node_info->Ky = in.Ky;
        node_info->Kc = in.Kc;
        node_info->Ko = in.Ko;
        node_info->Xd = in.dx;
        node_info->Yd = in.dy;
        node_info->Xs = in.Sx;
        node_info->Ys = in.Sy;
        // The payload has one 8-bit sum per axis, so how the padding splits between the two sides
        // cannot be read from it.
        node_info->pad_x = (uint8_t)(in.pad_left + in.pad_right);
        node_info->pad_y = (uint8_t)(in.pad_top + in.pad_bottom);
        // The channel order is only reported: it goes straight from the decoded geometry to the
        // payload and is not an input of the model.
        node_info->channel_first_format = g.channel_first;
        node_info->activation_stream = g.act_streaming;
        node_info->inline_x = in.inline_x;
        node_info->inline_y = in.inline_y;
        node_info->pooling_en = in.pooling;
        node_info->transpose_conv = in.transposed;
        node_info->bias = in.bias;
        node_info->BN = in.bn;
    }
    return finish(node, cycle_conv_cycles_calc(ctx, &bus, &in), result);
}

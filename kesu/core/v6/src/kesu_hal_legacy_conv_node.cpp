// Convolution-family node writer: the per-node cut of a layer's working
// description, the node configuration written from it, the image operations'
// parameters, and the local-forwarding checks at a convolution seam.
#include <algorithm>
#include <cstring>

#include "kesu_hal_legacy_conv.h"
#include "kesu_hal_legacy_conv_internal.h"
#include "kesu_hal_legacy_internal.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy {
namespace {

bool mid_width(uint32_t b) { return b >= 9 && b <= 16; }
// Returns 1 when the inline pooling type halves X. Types 1 and 2 shrink X alone, 3 and 4 shrink Y
// alone, 5 and 6 shrink both, so type 5 gives 1 from both this and y_shift. Step 5 of
// init_hw_job_conv_op encodes the same grouping as its pooling mode, so the two must change
// together.
uint8_t x_shift(const ConvCfgType *c) {
    const uint32_t m = c->in_line_pool_type;
    return (m == 1 || m == 2 || m == 5 || m == 6) ? 1 : 0;
}
uint8_t y_shift(const ConvCfgType *c) { return (c->in_line_pool_type >= 3 && c->in_line_pool_type <= 6) ? 1 : 0; }

// Derives the node's output X and Y from its input size and pads. It has to run after the axis
// cuts, since it reads the inputDim and pad values they wrote. Kernel, stride and dilation come
// unchanged from the layer copy.
void recompute_out(ConvCfgType *j, uint8_t trans) {
    j->outputDim[1] = (uint16_t)conv_out_dim(j->inputDim[1], j->wgtDim[2], j->stride[0], j->pad_x[0] + j->pad_x[1],
                                             j->dilation[0], x_shift(j), trans);
    j->outputDim[2] = (uint16_t)conv_out_dim(j->inputDim[2], j->wgtDim[3], j->stride[1], j->pad_y[0] + j->pad_y[1],
                                             j->dilation[1], y_shift(j), trans);
}

// Cut of one axis: size and pads of split `idx` of `n`.
void cut_axis(uint16_t n, uint16_t idx, uint16_t first, uint16_t mid, uint16_t last, const int8_t full_pad[2],
              uint16_t *size, int8_t pad[2]) {
    // An unsplit axis takes the layer's pads and leaves *size alone, so the size already copied
    // from the full description stands.
    if (n <= 1) {
        pad[0] = full_pad[0];
        pad[1] = full_pad[1];
        return;
    }
    if (idx == 0) {
        *size = first;
        // Outer pads go to the outer pieces and inner edges get none. With pads {1,1} and three
        // pieces the results are {1,0}, {0,0} and {0,1}.
        pad[0] = full_pad[0];
        pad[1] = 0;
    } else if (idx + 1 == n) {
        *size = last;
        pad[0] = 0;
        pad[1] = full_pad[1];
    } else {
        *size = mid;
        pad[0] = pad[1] = 0;
    }
}

// Logs and hands back the code so that a caller can refuse in one return statement. The text goes
// through "%s", so a percent sign in it is printed as it stands.
HAL_RESULT fail(HAL_RESULT r, const char *what) {
    kesu_hal_err("%s", what);
    return r;
}

// Copies the activation parameters member by member because the two sides use different struct
// types. p starts zeroed, so for MIN_MAX and PRELU inQ and outQ stay 0 and the source's non-linear
// values are not read.
hal_activation_param to_rules(const hal_activation_param_t &a) {
    hal_activation_param p{};
    p.activation_type = (int32_t)a.activation_type;
    p.linear_act.min_value = a.linear_act.min_value;
    p.linear_act.max_value = a.linear_act.max_value;
    p.linear_act.min_scale = a.linear_act.min_scale;
    p.linear_act.mid_scale = a.linear_act.mid_scale;
    p.linear_act.max_scale = a.linear_act.max_scale;
    p.linear_act.min_offset = a.linear_act.min_offset;
    p.linear_act.mid_offset = a.linear_act.mid_offset;
    p.linear_act.max_offset = a.linear_act.max_offset;
    p.linear_act.scale_shift = a.linear_act.scale_shift;
    if (a.activation_type != HAL_ACT_MIN_MAX && a.activation_type != HAL_ACT_PRELU) {
        p.non_linear_act.inQ = a.non_linear_act.inQ;
        p.non_linear_act.outQ = a.non_linear_act.outQ;
    }
    return p;
}

}  // namespace

// ---- Per-node description --------------------------------------------------------------------

void update_X_split_cfg(uint16_t n, uint16_t idx, const ConvCfgType *full, const Conv_split_local_info *p,
                        ConvCfgType *j) {
    // The plan's in_* sizes describe whichever single axis is split, which is why the X and Y
    // variants read the same three fields. For a split on both axes they hold the Y sizes, and the
    // xin_* fields hold X.
    cut_axis(n, idx, p->in_first_split_size, p->in_split_size, p->in_last_split_size, full->pad_x, &j->inputDim[1],
             j->pad_x);
}

void update_Y_split_cfg(uint16_t n, uint16_t idx, const ConvCfgType *full, const Conv_split_local_info *p,
                        ConvCfgType *j) {
    cut_axis(n, idx, p->in_first_split_size, p->in_split_size, p->in_last_split_size, full->pad_y, &j->inputDim[2],
             j->pad_y);
}

// Builds the description of node idx of n in *j from the layer's. The sizes and pads are cut
// first, the output size follows from them, and the repeat count is settled last because it can
// revoke the weight hand-over. *rpt is written for idx 0 and 1 of the single-axis splits; in other
// cases the caller's value stays and is still tested at the end, so it must be initialised.
HAL_RESULT update_conv_cfg_for_split_job(uint16_t n, uint16_t idx, const ConvCfgType *full,
                                         const Conv_split_local_info *p, ConvCfgType *j, uint8_t *rpt,
                                         const Data_BitWidth_Type *bw) {
    // Starting from a full copy means a field not touched below keeps the layer's value. That
    // includes wgt_reuse on nodes after the first, which is how the middle and last nodes inherit
    // the reuse setting.
    std::memcpy(j, full, sizeof(*j));
    // Weight reuse through the chain: the first node loads, the middle ones
    // reuse, the last releases.
    if (n <= 1) {
        j->wgt_reuse = 0;
        j->reuse_wgts_to_next_node = 0;
    } else if (idx == 0) {
        j->wgt_reuse = 0;
        j->reuse_wgts_to_next_node = full->wgt_reuse;
    } else if (idx + 1 < n) {
        j->reuse_wgts_to_next_node = full->wgt_reuse;
    } else {
        j->reuse_wgts_to_next_node = 0;
    }
    const uint8_t trans = 0;
    switch (p->conv_split_type) {
    case ACTV_SPLIT_ON_H_X:
    case ACTV_SPLIT_ON_X_C_O: update_X_split_cfg(n, idx, full, p, j); break;
    case ACTV_SPLIT_ON_W_Y: update_Y_split_cfg(n, idx, full, p, j); break;
    case ACTV_SPLIT_ON_X_Y: {
        // X runs fastest in the node order, and the floor of 1 keeps the divisions valid when no X
        // splits are recorded. With n = 6 and b = 3, node 4 is Y piece 1 of 2, the last, and X
        // piece 1 of 3, a middle one, so it keeps the bottom pad and has no side pads.
        const uint16_t b = (uint16_t)std::max<uint32_t>(p->x_split.num_splits, 1);
        cut_axis((uint16_t)(n / b), (uint16_t)(idx / b), p->in_first_split_size, p->in_split_size,
                 p->in_last_split_size, full->pad_y, &j->inputDim[2], j->pad_y);
        cut_axis(b, (uint16_t)(idx % b), p->xin_first_xy_split_size, p->xin_xy_split_size, p->xin_last_xy_split_size,
                 full->pad_x, &j->inputDim[1], j->pad_x);
        break;
    }
    case ACTV_SPLIT_GLOBAL_AVG_POOL:
        if (idx == 0) {
            // The window is shortened together with the input, so the first stage still pools over
            // its whole height. Its output size stays the layer's, as recompute_out is skipped for
            // this split.
            j->inputDim[2] = p->in_split_size;
            j->wgtDim[3] = p->in_split_size;
        } else {
            // The second stage averages the partial results of the first.
            j->inputDim[1] = 1;
            // Each partial result becomes one row of a one-column input, with a window of the same
            // height. A num_actv_splits of 3 gives four rows and a 1 by 4 window, which reduces to
            // a single output pixel.
            j->inputDim[2] = (uint16_t)(p->num_actv_splits + 1);
            j->wgtDim[2] = 1;
            j->wgtDim[3] = j->inputDim[2];
            // The copied strides belong to the layer's full-width rows. They are cleared, and the
            // output size is set, before update_conv_row_size runs on the new shape.
            j->align_info.in_row_stride = 0;
            j->align_info.out_row_stride = 0;
            const uint8_t ib = hw_cfg_get_bw(bw->inputBitWidth), ob = hw_cfg_get_bw(bw->outputBitWidth);
            j->outputDim[1] = 1;
            j->outputDim[2] = 1;
            const HAL_RESULT r = update_conv_row_size(j, ib, ob, j->sub_slice_mode);
            if (r != HAL_SUCCESS) return r;
        }
        break;
    default: break;
    }
    if (p->conv_split_type != ACTV_SPLIT_GLOBAL_AVG_POOL) recompute_out(j, trans);
    if (p->conv_split_type == ACTV_SPLIT_ON_H_X || p->conv_split_type == ACTV_SPLIT_ON_W_Y ||
        p->conv_split_type == ACTV_SPLIT_ON_X_C_O) {
        // The first two nodes carry the repeat counts of a single-axis split: idx 0 asks with
        // first flag 1, idx 1 with 0. Later nodes do not compute one.
        if (idx == 0) *rpt = (uint8_t)get_X_Y_split_rpt_node_count(1, p->num_actv_splits, p->X_Y_split_rpt_node_mode);
        else if (idx == 1) *rpt = (uint8_t)get_X_Y_split_rpt_node_count(0, p->num_actv_splits, p->X_Y_split_rpt_node_mode);
    }
    // A node that repeats does not pass its weights on, whatever the chain rule above decided.
    if (*rpt != 0) j->reuse_wgts_to_next_node = 0;
    return HAL_SUCCESS;
}

// ---- Node writing -----------------------------------------------------------------------------

HAL_RESULT set_CV_op_cfg_params(Kesu_HW_Config_V6 *cfg, const ConvCfgType *j, const kesu_hal_cv_param *cv) {
    if (cv == nullptr) return fail(HAL_FAIL, "CV params are not set");
    const uint32_t t = hw_cfg_get_op_type(cfg);
    if (t == CV_FLIP_OP) {
        const uint8_t m = cv->flip_param.flip_mode;
        // Mode 1 sets the CV parameter, mode 2 reverses the written rows and mode 3 does both.
        if (m == 1 || m == 3) kesu_cfg_field_set(cfg, KESU_CFG_CV_cfg_param, 1);
        if (m == 2 || m == 3) kesu_cfg_field_set(cfg, KESU_CFG_dma_wr_row_reverse, 1);
        if (m != 1) kesu_cfg_field_set(cfg, KESU_CFG_dma_rd_row_reverse, 0);
    } else if (t == CV_ROTATION_OP) {
        const uint8_t m = cv->rotate_param.rotate_mode;
        kesu_cfg_field_set(cfg, KESU_CFG_CV_cfg_param, 0);
        if (m == 2) {
            // A half turn is a flip of both axes.
            hw_cfg_set_op_type(cfg, CV_FLIP_OP);
            kesu_cfg_field_set(cfg, KESU_CFG_CV_cfg_param, 1);
            kesu_cfg_field_set(cfg, KESU_CFG_dma_wr_row_reverse, 1);
        } else if (m == 1) {
            // The two quarter turns remain rotations and differ in the side that is reversed: mode
            // 1 reverses rows as they are read, mode 3 as they are written.
            kesu_cfg_field_set(cfg, KESU_CFG_dma_rd_row_reverse, 1);
        } else if (m == 3) {
            kesu_cfg_field_set(cfg, KESU_CFG_dma_wr_row_reverse, 1);
        }
    } else if (t == CV_SCALING_OP) {
        const auto &s = cv->scaling_param;
        kesu_cfg_field_set(cfg, KESU_CFG_CV_cfg_param, s.scaling_mode);
        // The field holds the size less one; a size of 0 is written as 0 rather than wrapping.
        kesu_cfg_field_set(cfg, KESU_CFG_scale_Xo_Yo, s.scale_out_size > 0 ? s.scale_out_size - 1u : 0u);
        // The 18-bit field holds ratios below 4.0; a larger one is refused, not cut.
        if (!kesu_cfg_field_fits(KESU_CFG_scale_ratio, s.scale_ratio))
            return fail(HAL_UNSUPPORTED_PARAMETER, "CV scale_ratio does not fit the node's 18-bit field");
        kesu_cfg_field_set(cfg, KESU_CFG_scale_ratio, s.scale_ratio);
    }
    // Fills the output up to eight channels, so three channels need a padding of 5. This runs
    // after step 7 of init_hw_job_conv_op and replaces any Co_padding written there.
    if (j->outputDim[0] < 8) kesu_cfg_field_set(cfg, KESU_CFG_co_m_padding, 8u - j->outputDim[0]);
    return HAL_SUCCESS;
}

// Writes one hardware node from a->job, the description already cut for this node, while a->full
// supplies whole-layer values such as slice strides and circular buffer rows. The checks before
// step 1 leave cfg untouched; a failure after it returns with the node partly written, so the
// caller must not use cfg unless the result is HAL_SUCCESS. A zero bias or batch-norm address
// passes the alignment checks and means that no address is written.
HAL_RESULT init_hw_job_conv_op(Kesu_HW_Config_V6 *cfg, const conv_node_args_t *a) {
    KESU_HAL_ENSURE(reinterpret_cast<uintptr_t>(cfg) % 64 == 0, HAL_MEMORY_NOT_ALIGNED,
                    "Error pCfg %p is not aligned\n\n", static_cast<void *>(cfg));
    KESU_HAL_ENSURE(a->bias_addr % 32 == 0, HAL_MEMORY_NOT_ALIGNED, "Error p_bias %p is not aligned to %d bytes\n",
                    host_ptr((uint32_t)a->bias_addr), 32);
    if (a->layer == nullptr) return HAL_FAIL;
    const ConvCfgType *j = a->job;
    const uint32_t t = a->layer_type, op = a->op_type;
    const uint8_t ib = hw_cfg_get_bw(a->bw->inputBitWidth), ob = hw_cfg_get_bw(a->bw->outputBitWidth);
    const uint8_t wb = hw_cfg_get_bw(a->bw->weightBitWidth);
    const bool is_conv = t == KESU_HAL_CONVOLUTION_SUPER || t == KESU_HAL_CONVTRANSPOSE_SUPER;
    if (is_conv && wb <= 4 && !a->wgt_interleave)
        return fail(HAL_UNSUPPORTED_PARAMETER,
                    "init_hw_job_conv_op(): non-interleaved weight format not allowed for 4-bit weights");
    KESU_HAL_ENSURE(a->compression_type != BFMC_V1_COMPRESSION && a->compression_type != BFMC_V2_COMPRESSION, HAL_FAIL,
                    "invalid weight compression type %d\n\n", (int)a->compression_type);
    KESU_HAL_ENSURE(a->bn_addr % 32 == 0, HAL_MEMORY_NOT_ALIGNED, "Error BN buffer %p is not aligned to %d bytes\n",
                    host_ptr((uint32_t)a->bn_addr), 32);
    // In sub-slice mode the skip is counted in samples: 4 bytes are 4 samples at 8 bits but 2 at
    // 16 bits. Otherwise the byte count itself is held to the limit of 15, although step 6 writes
    // just a flag for it. The floor of 1 avoids a division by zero.
    const uint32_t preskip = j->sub_slice_mode ? a->in_preskip_bytes * 8u / std::max<uint32_t>(ib, 1) : a->in_preskip_bytes;
    KESU_HAL_ENSURE(preskip <= 15, HAL_HW_SPEC_VIOLATION,
                    "set_conv_cfg_params(): Conv ROI ERROR: pre_skip_samples %d > %d\n\n", (int)preskip, 15);
    const bool pool = op == MAXPOOL_OP || op == AVGPOOL_OP;
    const bool dpp = op == DIRECT_POST_PROC_OP;
    const bool cv = op == CV_FLIP_OP || op == CV_SCALING_OP || op == CV_ROTATION_OP;
    const kesu_hal_super_op &so = a->layer->super_op;
    HAL_RESULT r;
// Converts a core result to this namespace's HAL_RESULT and leaves the function on failure. It
// relies on the local r.
#define CONV_TRY(expr)                                      \
    do {                                                    \
        if ((r = from_core(expr)) != HAL_SUCCESS) return r; \
    } while (0)

    // 1. Identity.
    kesu_hw_cfg_init(cfg, 1);
    // The type has to be in the node before step 8, where set_CV_op_cfg_params reads it back.
    CONV_TRY(hw_cfg_set_op_type(cfg, op));
    CONV_TRY(hw_cfg_set_node_id(cfg, a->node_id));
    set_cfg_weight_param(cfg, a->wgt_interleave);

    // 2. Geometry.
    const uint32_t Ci = j->inputDim[0], Xi = j->inputDim[1], Yi = j->inputDim[2];
    if (j->global_pool_on && pool) kesu_cfg_field_set(cfg, KESU_CFG_global_pooling_mode, 1);
    kesu_cfg_field_set(cfg, KESU_CFG_in_x, Xi - 1u);
    kesu_cfg_field_set(cfg, KESU_CFG_in_y, Yi - 1u);
    // Two encodings share this field. Counts above 4 are stored as Ci / 4 - 1, so 16 gives 3;
    // counts up to 4 as 2 * Ci - 2, so 3 gives 4. check_matrix2tensor_map_conv tells them apart by
    // the low bit, which is odd for the first form when Ci is a multiple of 8.
    kesu_cfg_field_set(cfg, KESU_CFG_in_channels, Ci > 4 ? Ci / 4 - 1 : 2 * Ci - 2);
    uint32_t kernels = (op == CV_FLIP_OP || op == CV_ROTATION_OP) ? Ci : j->wgtDim[0];
    // Pooling and direct post-processing keep the channel count, so the output count is taken from
    // the input.
    if (pool || dpp) kernels = Ci;
    // The field counts groups of eight less one, so three kernels are raised to 8 and stored as 0.
    // When Co_padding is given it must itself bring the sum to at least 8, because the subtraction
    // below is unsigned.
    if (kernels < 8) kernels += j->Co_padding_on ? j->Co_padding : 8 - kernels;
    if (op != CV_SCALING_OP) kesu_cfg_field_set(cfg, KESU_CFG_num_kernels, kernels / 8 - 1);

    // 3. Kernel channels and size.
    if (j->is_depthwise) {
        kesu_cfg_field_set(cfg, KESU_CFG_wgt_channels, 0);
    } else if (Ci == j->wgtDim[1]) {
        kesu_cfg_field_set(cfg, KESU_CFG_wgt_channels, 3);
    } else if (j->num_groups >= 2) {
        kesu_cfg_field_set(cfg, KESU_CFG_wgt_channels, 1);
        // Counts are per group, in eights, less one. With 64 inputs, 128 kernels and 4 groups the
        // fields are 1 and 3. A group needs at least eight input channels and eight kernels, or
        // the unsigned subtraction wraps.
        kesu_cfg_field_set(cfg, KESU_CFG_num_in_chans_grp, Ci / j->num_groups / 8 - 1);
        kesu_cfg_field_set(cfg, KESU_CFG_num_kernels_grp, (uint32_t)j->wgtDim[0] / j->num_groups / 8 - 1);
    } else if (op == CONV_OP || op == TRANS_CONV_OP) {
        kesu_hal_err("set_conv_cfg_params(): ERROR: Wrong weight chans %d %d\n\n", (int)Ci, (int)j->wgtDim[1]);
        return HAL_UNSUPPORTED_PARAMETER;
    }
    // Both sides must be at most 64 for either field to be written; a larger window, as global
    // pooling can have, leaves both alone.
    if (!dpp && j->wgtDim[2] <= 64 && j->wgtDim[3] <= 64) {
        kesu_cfg_field_set(cfg, KESU_CFG_kernel_x, j->wgtDim[2] - 1u);
        kesu_cfg_field_set(cfg, KESU_CFG_kernel_y, j->wgtDim[3] - 1u);
    }

    // 4. Dilation, padding value, stride.
    if (!dpp) {
        kesu_cfg_field_set(cfg, KESU_CFG_dilation_x, j->dilation[0] - 1u);
        kesu_cfg_field_set(cfg, KESU_CFG_dilation_y, j->dilation[1] - 1u);
        if (j->pad_value != 0) kesu_cfg_field_set(cfg, KESU_CFG_conv_Padding_zero, (uint16_t)j->pad_value);
        // In sub-slice mode an X dilation is folded into the kernel width and the dilation field
        // is cleared. These writes replace the plain values set above, so they must stay after
        // them. Y dilation keeps its own field.
        if (j->sub_slice_mode && j->dilation[0] > 1) {
            kesu_cfg_field_set(cfg, KESU_CFG_dilation_x, 0);
            kesu_cfg_field_set(cfg, KESU_CFG_kernel_x, conv_window(j->wgtDim[2], j->dilation[0]));
        }
        kesu_cfg_field_set(cfg, KESU_CFG_stride_x, j->stride[0] - 1u);
        kesu_cfg_field_set(cfg, KESU_CFG_stride_y, j->stride[1] - 1u);
    }

    // 5. Inline pooling and the input's channel form.
    if (j->in_line_pool_type != 0) {
        const uint32_t m = j->in_line_pool_type;
        // The low bit selects the pooling type and the pair selects the axes: 1 for X, 2 for Y, 3
        // for both. Type 5 is written as type 1, mode 3.
        kesu_cfg_field_set(cfg, KESU_CFG_inline_pooling_type, m & 1u);
        kesu_cfg_field_set(cfg, KESU_CFG_inline_pooling_mode, m <= 2 ? 1 : m <= 4 ? 2 : 3);
    }
    kesu_cfg_field_set(cfg, KESU_CFG_no_channel_slicing_in, j->in_channel_slice_on ? 0 : 1);

    // 6. Skips, strides, padding.
    kesu_cfg_field_set(cfg, KESU_CFG_front_skip_cnt_in, j->sub_slice_mode ? preskip : (a->in_preskip_bytes ? 1 : 0));
    const uint32_t out_stride = 8u * j->align_info.out_row_stride, in_stride = 8u * j->align_info.in_row_stride;
    CONV_TRY(hw_cfg_set_out_row_stride(cfg, &out_stride));
    CONV_TRY(hw_cfg_set_in_row_stride(cfg, &in_stride));
    CONV_TRY(hw_cfg_set_front_skip_mode_out(cfg, a->out_preskip_bytes ? 1 : 0));
    if (!pool) {
        // The stride is one kernel's bytes rounded up to 16, then doubled for interleaved weights
        // of 4 bits or less. A 3 by 3 kernel of 8 channels at 4 bits takes 36 bytes, rounds to 48
        // and is written as 96. Transposed layers use conv_kernel_chans because a narrow input
        // makes them store whole slices.
        const uint32_t chans = t == KESU_HAL_CONVTRANSPOSE_SUPER ? conv_kernel_chans(j, true, ib) : j->wgtDim[1];
        uint32_t row = (uint32_t)(((uint64_t)j->wgtDim[2] * chans * j->wgtDim[3] * wb + 7) / 8);
        row = (row + 15) / 16 * 16;
        if (a->wgt_interleave && wb <= 4) row *= 2;
        CONV_TRY(hw_cfg_set_wgt_row_stride(cfg, &row));
    }
    kesu_cfg_field_set(cfg, KESU_CFG_conv_padding_l_val, (uint32_t)j->pad_x[0]);
    kesu_cfg_field_set(cfg, KESU_CFG_conv_padding_r_val, (uint32_t)j->pad_x[1]);
    kesu_cfg_field_set(cfg, KESU_CFG_conv_padding_t_val, (uint32_t)j->pad_y[0]);
    kesu_cfg_field_set(cfg, KESU_CFG_conv_padding_b_val, (uint32_t)j->pad_y[1]);

    // 7. Weight reuse, streaming, channel padding.
    if (!pool && !dpp) {
        if (j->wgt_reuse) {
            set_cfg_reuse_wgts(cfg, 1);
            // The repeat form of reuse has meaning just for a node that repeats, so it is skipped
            // when the count is 0.
            if (a->repeat_count) hw_cfg_set_rpt_wgt_reuse(cfg, j->rpt_wgt_reuse);
        }
        if (j->reuse_wgts_to_next_node) hw_cfg_set_arb_lock(cfg);
    }
    kesu_cfg_field_set(cfg, KESU_CFG_streaming_mode, j->input_streaming_on);
    if (j->Co_padding_on) kesu_cfg_field_set(cfg, KESU_CFG_co_m_padding, j->Co_padding);

    // 8. Average pooling scale; image parameters.
    uint32_t window = j->global_pool_on ? Xi * Yi : (uint32_t)j->wgtDim[2] * j->wgtDim[3];
    if (window == 0) window = 1;
    // The inverse window area in 16-bit fixed point, truncated: a 3 by 3 window gives 7281. An
    // area of 1 would need 65536, one more than 16 bits hold, hence 65535.
    if (op == AVGPOOL_OP)
        kesu_cfg_field_set(cfg, KESU_CFG_avg_pool_scale_inv, window == 1 ? 65535u : (uint32_t)(65536.0 / window));
    if (cv && (r = set_CV_op_cfg_params(cfg, j, a->cv)) != HAL_SUCCESS) return r;

    // 9. Sub-slice input and the output's channel form. A one-channel flip
    // that mirrors its rows (a rotation by a half turn is written as one)
    // takes force-slice mode too: without it the core moves its output rows
    // up to 15 bytes on, past the output's start and end.
    const bool one_chan_flip = (op == CV_FLIP_OP || op == CV_ROTATION_OP) && Ci == 1;
    // The type is read from cfg because a half turn has been rewritten as a flip by now, while op
    // still says rotation. A flip that just reverses written rows leaves the CV parameter unset
    // and does not count as mirroring.
    const bool mirrors =
        hw_cfg_get_op_type(cfg) == CV_FLIP_OP && kesu_cfg_field_get_bits(cfg, KESU_CFG_CV_cfg_param) != 0;
    if (j->sub_slice_mode && (pool || op == TRANS_CONV_OP || cv || j->is_depthwise) && (!one_chan_flip || mirrors))
        kesu_cfg_field_set(cfg, KESU_CFG_force_slice_mode, 1);
    kesu_cfg_field_set(cfg, KESU_CFG_channel_first_out_en, j->out_channel_slice_on ? 0 : 1);

    // 10. Incremental rows.
    if (j->is_incremental) {
        const Conv_incremental_info_legacy &inc = a->full->incr_info;
        // The circular buffers must hold at least the rows this node handles, otherwise the
        // unsigned differences below would wrap. A buffer of 10 rows with 6 read gives a delta of
        // 4.
        if (inc.full_out_w < j->outputDim[2] || inc.full_in_w < Yi) return HAL_FAIL;
        kesu_cfg_field_set(cfg, KESU_CFG_activ_circ_buf_rows_delta, inc.full_in_w - Yi);
        kesu_cfg_field_set(cfg, KESU_CFG_out_circ_buf_rows_delta, inc.full_out_w - j->outputDim[2]);
    }

    // 11. Weight size.
    uint32_t wsize = 0;
    if (!pool && !dpp) {
        // Reused weights are not fetched again, so their size is 0. Compressed weights use the
        // size supplied by the caller; plain ones are computed in 64 bits, so 64 kernels of 288
        // elements at 8 bits give 18432 bytes. Step 14 uses the value again as the weight step
        // between repetitions.
        if (j->wgt_reuse) wsize = 0;
        else if (a->compression_type == DBNC_COMPRESSION || a->compression_type == BFMC_V3_COMPRESSION)
            wsize = a->compressed_wgt_size;
        else if (is_conv)
            wsize = (uint32_t)((uint64_t)j->wgtDim[0] * a->kernel_elems * wb / 8);
        CONV_TRY(hw_cfg_set_wgt_size(cfg, &wsize));
    }

    // 12. Widths, bias, zero point, flags.
    set_cfg_bw_param(cfg, a->bw);
    if (a->bias_addr != 0) CONV_TRY(hw_cfg_set_bias_addr(cfg, a->bias_addr));
    const int16_t wzero = a->wgt ? a->wgt->zero : 0;
    // The zero point is stored negated. bn_mode 3 turns the asymmetric path on even when the zero
    // point is 0.
    if (wzero != 0 || so.pp_flags.bn_mode == 3) {
        CONV_TRY(set_cfg_wgt_zero_point(cfg, -(int32_t)wzero));
        kesu_cfg_field_set(cfg, KESU_CFG_asymmetric_wgt_en, 1);
    }
    // Activation and quantisation start switched off and step 13 sets up the ones the layer uses,
    // so these writes must come before it.
    kesu_cfg_field_set(cfg, KESU_CFG_actv_sel, DISABLE_ACT);
    kesu_cfg_field_set(cfg, KESU_CFG_quantization_en, 0);
    kesu_cfg_field_set(cfg, KESU_CFG_bias_en, j->bias_on);
    CONV_TRY(hw_cfg_set_conv_padding_mode(cfg, j->padding_mode));
    CONV_TRY(hw_cfg_set_wgt_compress_mode(cfg, j->wgt_reuse ? NO_COMPRESSION : (compression_mode_t)a->compression_type));

    // 13. Batch norm or PReLU, average-pool dequantisation, activation, quantisation.
    if (j->BN_on || j->prelu_on) {
        if ((r = from_core(kesu_hal_set_bn_params(cfg, so.pp_flags.bn_mode, so.bn_dequant.bn_param.shift))) != HAL_SUCCESS)
            return r;
        if (a->bn_addr != 0) CONV_TRY(hw_cfg_set_pp_buf_addr(cfg, a->bn_addr));
    } else if (op == AVGPOOL_OP) {
        hal_dequant_param dq{};
        // Scale and shift together form 1 / window. An area of 4 gives 16384 with shift 16; an
        // area of 2 would give 32768, which does not fit int16_t, so 8 with shift 4 is used
        // instead.
        if (window == 1) dq.scale = 1, dq.shift = 0;
        else if (window == 2) dq.scale = 8, dq.shift = 4;
        else dq.scale = (int16_t)(uint32_t)(65536.0 / window), dq.shift = 16;
        CONV_TRY(kesu_hal_set_dequant_param(cfg, &dq));
    }
    // Written after the average-pool scale with the same setter, so in this mode the layer's own
    // dequantisation values are the ones that stand.
    if (so.pp_flags.bn_mode == 2) {
        hal_dequant_param dq{};
        dq.scale = so.bn_dequant.dequant_param.scale;
        dq.shift = so.bn_dequant.dequant_param.shift;
        CONV_TRY(kesu_hal_set_dequant_param(cfg, &dq));
    }
    if (so.act.activation_type != HAL_NO_ACTIVATION) {
        const hal_activation_param act = to_rules(so.act);
        CONV_TRY(kesu_hal_set_activation_params(cfg, &act));
    }
    if (so.pp_flags.quantize_on) {
        hal_quant_param q{};
        q.scale = so.quantize.scale;
        q.shift = so.quantize.shift;
        q.offset = so.quantize.offset;
        CONV_TRY(kesu_hal_set_quant_params(cfg, &q));
    }
    if (j->cu_shift != 0) CONV_TRY(hw_cfg_set_cu_r_shift_on(cfg, j->cu_shift));

    // 14. Repeated node.
    if (a->repeat_count != 0) {
        const Conv_split_local_info *p = a->plan;
        // When output channels are split, the repetitions read the same input and step through
        // weights, output and the per-channel data at 4 bytes a channel. With an output X of 16,
        // 32 channels each and 8-bit output, the output step is 512 and the last two are 128.
        // Other splits step through input and output and keep their weights. a->plan must be set
        // whenever repeat_count is not 0.
        if (p->conv_split_type == ACTV_SPLIT_ON_C_O) {
            const uint32_t per = p->num_out_chan_per_split;
            CONV_TRY(set_cfg_repeat_job_params(cfg, a->repeat_count, 0, wsize,
                                               (uint32_t)(((uint64_t)j->outputDim[1] * per * ob + 7) / 8),
                                               4u * per, 4u * per, 1, 1));
        } else {
            CONV_TRY(set_cfg_repeat_job_params(cfg, a->repeat_count, p->next_split_offset_in, 0,
                                               p->next_split_offset_out, 0, 0, 1, 1));
        }
    }

    // 15. Last node, channel-slice strides.
    if (a->is_last) set_cfg_last_node(cfg);
    uint32_t slice_in = 0;
    if (j->in_channel_slice_on && !j->sub_slice_mode) {
        // Sub-slice input has no slices to step over, so its stride stays 0.
        slice_in = a->full->slice_stride_in;
        if (a->plan && a->plan->conv_split_type == ACTV_SPLIT_GLOBAL_AVG_POOL && a->is_last)
            slice_in = (uint32_t)(((uint64_t)a->full->inputDim[1] * ib * conv_chan_slice(ib) + 7) / 8);
    }
    CONV_TRY(hw_cfg_set_conv_slice_strides(cfg, slice_in, a->full->slice_stride_out));

    // 16. Compression, packing, unified buffer.
    const kesu_hal_base_layer_t &b = so.layer;
    CONV_TRY(hw_cfg_set_compression_params(cfg, b.in_tensor->flags.compression_en, b.out_tensor->flags.compression_en,
                                           a->bfmc_transpose, a->sparsity_value));
    CONV_TRY(hw_cfg_set_packing_mode(cfg, j->packed_rd ? PACKED_ROW_FMT_ENABLE : PACKED_ROW_FMT_DISABLE,
                                     j->packed_wr ? PACKED_ROW_FMT_ENABLE : PACKED_ROW_FMT_DISABLE));
    CONV_TRY(hw_cfg_set_ubuf_sb_flags(cfg, a->ubuf_in, a->ubuf_wgt, a->ubuf_out));
#undef CONV_TRY
    (void)mid_width;
    return HAL_SUCCESS;
}

// ---- Local forwarding at a seam -----------------------------------------------------------------

uint8_t check_tensor2matrix_map_conv(Kesu_HW_Config_V6 *x, const Kesu_HW_Config_V6 *y) {
    if (x == nullptr || y == nullptr || hw_cfg_get_repeat_cnt(x) != 0) return 0;
    const uint32_t code = kesu_cfg_field_get_bits(y, KESU_CFG_inputBitWidth);
    // K is stored halved. With a field of 32 and width code 3, K is 64 and k_scaled 512, so x must
    // have an output row stride of 512 and exactly N output rows: one convolution row per matrix
    // row.
    const uint64_t N = kesu_cfg_field_get_bits(y, KESU_CFG_N), K = 2ull * kesu_cfg_field_get_bits(y, KESU_CFG_K);
    const uint64_t k_scaled = K << code;
    if (N * k_scaled > get_tcm_output_size(KESU_CORE_SMALL)) return 0;
    uint16_t xo = 0, yo = 0;
    if (kesu_hal_get_conv_out_X_Y(x, &xo, &yo) != ::HAL_SUCCESS) return 0;
    if (k_scaled != hw_cfg_get_out_row_stride(x) || yo != N) return 0;
    kesu_cfg_field_set(x, KESU_CFG_lb_format_cast_en, 1);
    return 1;
}

// The opposite seam, matrix node x feeding convolution y. Here it is y that must not repeat, while
// the cast flag and slice size still go on x, the producer, and only once all checks have passed.
uint8_t check_matrix2tensor_map_conv(Kesu_HW_Config_V6 *x, const Kesu_HW_Config_V6 *y) {
    if (x == nullptr || y == nullptr || hw_cfg_get_repeat_cnt(y) != 0) return 0;
    const uint32_t Xi = kesu_cfg_field_get_bits(y, KESU_CFG_in_x) + 1u;
    const uint32_t Yi = kesu_cfg_field_get_bits(y, KESU_CFG_in_y) + 1u;
    const uint32_t v = kesu_cfg_field_get_bits(y, KESU_CFG_in_channels);
    // Undoes the in_channels encoding of step 2: code 3 is odd and gives 16 channels, code 4 is
    // even and gives 3.
    const uint32_t chans = (v & 1u) ? 4u * (v + 1u) : v / 2u + 1u;
    const uint32_t bits = 1u << kesu_cfg_field_get_bits(y, KESU_CFG_inputBitWidth);
    if (get_conv_activation_in_HW_TCM_size(Xi, Yi, chans, bits, 0) > get_tcm_input_size(KESU_CORE_SMALL)) return 0;
    if (hw_cfg_get_out_row_stride(x) != hw_cfg_get_in_row_stride(y) || Yi != kesu_cfg_field_get_bits(x, KESU_CFG_N))
        return 0;
    kesu_cfg_field_set(x, KESU_CFG_lb_format_cast_en, 1);
    const uint32_t bytes = (bits + 7) / 8;
    // Bytes of one X position within a slice: 4 at 4 bits, 8 at 8 bits, and 8 at 16 bits, where
    // four channels are counted instead of eight. The field is in units of 8 bytes, so an Xi of 14
    // gives 14 at 8 bits and 7 at 4 bits.
    const uint32_t pos = (bits >= 9 && bits <= 16) ? 4 * bytes : bits > 4 ? 8 * bytes : 4;
    kesu_cfg_field_set(x, KESU_CFG_slice_size, Xi * pos / 8);
    return 1;
}

}  // namespace hal_legacy

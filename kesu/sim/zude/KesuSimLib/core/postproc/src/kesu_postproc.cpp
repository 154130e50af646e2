// Post-processing: the members taken from the operator and the pipeline.
#include "kesu_postproc.h"

#include <cstring>

#include "DazevADOd_V6_config.h"
#include "kesu_cff_util.h"
#include "kesu_conv_op.h"
#include "kesu_dotprod_op.h"
#include "kesu_gemm_op.h"
#include "kesu_ops_log.h"
#include "kesu_util.h"

namespace {

// The activation configuration occupies bytes 64 to 90 of the node record; its
// fields are read through the record's field table.
constexpr u32 kActvConfigByte = 64;

// Pastes the activation bytes into an otherwise zeroed node record, so that the field reader,
// which takes a whole record, can be used on them. Ask it for activation fields: the bytes around
// the copied range stay zero and say nothing about the node.
struct ActvRecord {
    Kesu_HW_Config_V6 cfg{};
    explicit ActvRecord(const activationCfgTypeV6 &a) { std::memcpy(cfg.bytes + kActvConfigByte, a.bytes, sizeof a.bytes); }
    s64 get(kesu_cfg_field f) const { return kesu_cfg_field_get(&cfg, f); }
};

// Decides whether the constructor loads the skip counts and the circular start rows. For other
// types these members keep the values they were declared with.
bool is_row_type(u8 type)
{
    return kesu_is_matrix_type(type) || kesu_is_elementwise_type(type) || type == ROW_WISE_DOT_PRODUCT;
}

// Selectors whose piecewise-linear form is applied by the quantiser.
bool is_min_max_act(u8 sel)
{
    return sel == LIN_PROG_MIN_MAX || sel == RELU || sel == HARD_TANH_Q20 || sel == RELU6_Q20 || sel == PRELU ||
           sel == PROG_PRELU;
}

// Selectors for which the constructor decodes the non-linear view of the activation record.
// DISABLE_ACT is in this list too, although apply_activation then leaves the accumulators alone.
bool has_nonlinear_view(u8 sel)
{
    return sel == TANH || sel == SIGMOID || sel == SWISH || sel == PROG_LUT || sel == EXPONENT || sel == GELU ||
           sel == HARDSWISH_Q20 || sel == QUADRATIC || sel == GEN_CUBIC_SEL_LUT_ACT || sel == DISABLE_ACT;
}

// The shift that turns the operator's skip counts into sample counts. The constructor and
// elementwise_shape both take it from here, so that the trimmed shape and the skip members agree.
u8 skip_lshift(const Kesu_Operator &op)
{
    return Kesu_Util::get_in_skip_cnt_lshift(op.actBitwidth, op.wgtBitwidth, op.outBitwidth, op.operationType);
}

}  // namespace

Kesu_PP_Shape Kesu_POSTPROC::shape_of(const Kesu_Operator &op)
{
    Kesu_PP_Shape s;
    // The concrete operator class decides the shape, not operationType. An operator that matches
    // none of the three casts gets the default shape.
    if (const auto *g = dynamic_cast<const Kesu_GEMM_Op *>(&op)) {
        s.dim_n = s.dim_input_n = g->N;
        s.dim_m_c = s.dim_m_c_no_co_pad = g->M;
        s.K = g->K;
    } else if (const auto *d = dynamic_cast<const Kesu_DotProd_Op *>(&op)) {
        s.dim_n = 1;
        // The N results form one row of N columns, so scaling and bias pick a separate word for
        // each result. The input still has N rows, because asymm_quant sums one input row per
        // result.
        s.dim_m_c = s.dim_input_n = s.dim_m_c_no_co_pad = d->N;
        s.K = d->K;
    } else if (const auto *c = dynamic_cast<const Kesu_Conv_Op *>(&op)) {
        // Output pixels become rows and channels become columns: a 4 x 3 output gives 12 rows, and
        // each channel uses the same scale and bias word in all of them.
        s.dim_n = s.dim_input_n = u32(c->Xo) * c->Yo;
        s.dim_m_c = c->Co;
        s.dim_m_c_no_co_pad = c->m_Co_no_padding;
        s.K = static_cast<u32>(c->kernel_size);
        s.K_DW_Conv_zero_padding = c->kernel_padding;
        s.m_num_groups = c->num_groups == 0 ? 1 : c->num_groups;
    }
    return s;
}

Kesu_PP_Shape Kesu_POSTPROC::elementwise_shape(const Kesu_Operator &op, u32 N, u32 K)
{
    // Cut to 8 bits just as k_skip is in the constructor. With front 2, back 2 and a shift of 1
    // the skip is (2 + 2) << 1 = 8, so K = 64 leaves 56 columns.
    const u32 skip = u8((u32(op.front_skip_cnt_in) + op.back_skip_cnt_in) << skip_lshift(op));
    Kesu_PP_Shape s;
    s.dim_n = s.dim_input_n = N;
    // A skip as large as K gives an empty row instead of an unsigned wrap to a huge count.
    s.dim_m_c = s.dim_m_c_no_co_pad = s.K = K > skip ? K - skip : 0;
    return s;
}

// Dereferences the operator before any member is set, so op must not be null.
Kesu_POSTPROC::Kesu_POSTPROC(Kesu_Operator *op) : Kesu_POSTPROC(op, shape_of(*op)) {}

// Copies the settings the stages need into members. Process still reads flags such as bias_on,
// asymmetric_wgt_en and miscCtrlFlags from the operator passed to it, so that operator must
// describe the same node as this one.
Kesu_POSTPROC::Kesu_POSTPROC(Kesu_Operator *op, const Kesu_PP_Shape &shape)
{
    dequant_scale = op->dequant_scale;
    bn_q_fmt_shift = op->bn_q_fmt_shift;
    quant_shift_r = op->quant_shift_r;
    quant_offset = op->quant_offset;
    quant_scale = op->quant_scale;
    act_func_out_shft_fac = op->act_func_out_shft_fac;
    actv_inp_shift_fac = op->actv_inp_shift_fac;
    co_m_padding = op->co_m_padding;
    elem_direct_out_en = op->elem_direct_out_en;
    pp_sq_en = op->pp_sq_en;
    mean_scale = op->mean_scale;
    mean_en = op->mean_en;
    sqrt_en = op->sqrt_en;
    is_layernorm_en = op->is_layernorm_en;
    reciprocal_shift_sel = op->reciprocal_shift_sel;
    mean_shift_sel = op->mean_shift_sel;
    wgt_channels = op->wgt_channels;
    operationType = op->operationType;
    is_row_mode = kesu_is_elementwise_type(operationType) && op->is_row_mode;
    bn_mode = op->BN_on;
    actv_sel = op->actv_sel;
    outputType = op->outputType != 0;
    inputType = op->inputType != 0;
    act_bit_width = op->actBitwidth;
    out_bit_width = op->outBitwidth;
    wgt_bit_width = op->wgtBitwidth;
    act_lsb_drop_en = op->is_act_lsb_drop_en;
    act_msb_drop_en = op->is_act_msb_drop_en;
    gemm_out_trans_en = (op->miscCtrlFlags & KESU_CTRL_GEMM_OUT_TRAN) != 0;
    weight_zero = op->weight_zero_point;
    // The asymmetric-weight correction shifts by this after it has added its term: an accumulator
    // of 1000 and a term of 24 give 1024 >> 8 = 4. Shifting first would lose low bits that the
    // term can still carry over.
    finalRshift = (op->MAC_out_R_shift_On && op->wgtBitwidth != 4) ? 8 : 0;

    dim_n = shape.dim_n;
    dim_m_c = shape.dim_m_c;
    K = shape.K;
    dim_input_n = shape.dim_input_n;
    dim_m_c_no_co_pad = shape.dim_m_c_no_co_pad;
    K_DW_Conv_zero_padding = shape.K_DW_Conv_zero_padding;
    // asymm_quant divides by the group count, so a zero in a shape supplied by the caller must
    // become one.
    m_num_groups = shape.m_num_groups == 0 ? 1 : shape.m_num_groups;

    if (is_row_type(operationType)) {
        const u8 lshift = skip_lshift(*op);
        k_skip = u8((u32(op->front_skip_cnt_in) + op->back_skip_cnt_in) << lshift);
        // Unlike k_skip, this counts the front samples alone.
        front_k_skip = u8(u32(op->front_skip_cnt_in) << lshift);
        const bool narrow = op->actBitwidth <= 4 || op->wgtBitwidth <= 4 || op->outBitwidth <= 4;
        // A byte offset into the bias and scale buffers, at four bytes per word. A front skip of 3
        // gives 12 bytes, or 24 when one of the widths is 4 bits or less, as each count then
        // stands for two samples.
        bias_scale_pre_skip = u8(u32(op->front_skip_cnt_in) * 4u * (narrow ? 2u : 1u));
        // Start rows of circular buffers. asymm_quant wraps them with a modulo: start 2 of 4 rows
        // visits rows 2, 3, 0, 1.
        curr_row_idx_in = u8(op->row_start_idx_in);
        curr_row_idx_out = u8(op->row_start_idx_out);
    }

    const bool quant_en = (op->miscCtrlFlags & KESU_CTRL_QUANTIZATION_EN) != 0;
    min_max_on = is_min_max_act(actv_sel);
    // Selects the quantiser's path with one scale and one offset for all elements. A
    // piecewise-linear selector takes precedence: its segments are applied even when the
    // quantisation flag is set. min_max_on must therefore be known first.
    quant_en_min_max_off = quant_en && !min_max_on;

    const ActvRecord a(op->actvConfig);
    // With quantisation on and no piecewise-linear selector the quantiser works from quant_scale
    // and quant_offset, so the segments need no decoding.
    if (min_max_on || !quant_en) {
        linearActCfg.minInpValue = s32(a.get(KESU_CFG_minInpValue));
        linearActCfg.maxInpValue = s32(a.get(KESU_CFG_maxInpValue));
        linearActCfg.minSlope = s16(a.get(KESU_CFG_minSlope));
        linearActCfg.midSlope = s16(a.get(KESU_CFG_midSlope));
        linearActCfg.maxSlope = s16(a.get(KESU_CFG_maxSlope));
        linearActCfg.minYIntercept = s32(a.get(KESU_CFG_minYIntercept));
        linearActCfg.midYIntercept = s32(a.get(KESU_CFG_midYIntercept));
        linearActCfg.maxYIntercept = s32(a.get(KESU_CFG_maxYIntercept));
        linearActCfg.reserved = u8(a.get(KESU_CFG_linAct_reserved));
        linearActCfg.extn_cfg_en = u8(a.get(KESU_CFG_extn_cfg_en));
    }
    // Read from the same record as the segments above. With quantisation off, both views can be
    // filled for one node.
    if (has_nonlinear_view(actv_sel)) {
        NonlinearActvCFGTypeV5 &n = nonLinearActCfg;
        n.residualShiftFactor = u8(a.get(KESU_CFG_residualShiftFactor));
        n.symmetry = u8(a.get(KESU_CFG_symmetry));
        n.exponent = u8(a.get(KESU_CFG_exponent));
        n.cubicMode = u8(a.get(KESU_CFG_cubicMode));
        n.LUTSize = u8(a.get(KESU_CFG_LUTSize));
        n.inputScaleQ13 = u16(a.get(KESU_CFG_inputScaleQ13));
        n.outputValMax = s32(a.get(KESU_CFG_outputValMax));
        n.outputValMin = s32(a.get(KESU_CFG_outputValMin));
        n.outputOffset = s32(a.get(KESU_CFG_outputOffset));
        n.xOffset = s16(a.get(KESU_CFG_xOffset));
        n.var_max_en = u8(a.get(KESU_CFG_var_max_en));
        n.var_max_src = u8(a.get(KESU_CFG_var_max_src));
        n.lut_sel = u8(a.get(KESU_CFG_lut_sel));
        n.cubic_coef_c0 = s16(a.get(KESU_CFG_cubic_coef_c0));
        n.cubic_coef_c1 = s16(a.get(KESU_CFG_cubic_coef_c1));
        n.cubic_coef_c2 = s16(a.get(KESU_CFG_cubic_coef_c2));
        n.cubic_coef_c3 = s16(a.get(KESU_CFG_cubic_coef_c3));
    }
}

// The flag counts for element-wise types alone. The answer also steers other stages: matrix_clip
// drops its non-linear clipping, and min_max_quant stores 32-bit values or skips its clip.
bool Kesu_POSTPROC::is_direct_output() const
{
    return elem_direct_out_en && kesu_is_elementwise_type(operationType);
}

bool Kesu_POSTPROC::is_nonlinear_act() const
{
    // The range test relies on the numeric order of the selector constants: a new value placed
    // between TANH and EXPONENT would count as non-linear. matrix_clip uses the result to clip
    // negative values to zero for unsigned outputs.
    return (actv_sel >= TANH && actv_sel <= EXPONENT) || actv_sel == GELU || actv_sel == HARDSWISH_Q20 ||
           actv_sel == QUADRATIC || actv_sel == GEN_CUBIC_SEL_LUT_ACT;
}

void Kesu_POSTPROC::pp_intermediate_debug_dump(const void *buf, const char *title, u8 width, bool sign) const
{
    kesu_op_txt_dump(buf, u64(dim_m_c) * dim_n, width, sign, title, PP_DUMP);
}

// Rounds the output width up to whole bytes: 4 gives 8, 12 gives 16, 32 stays 32. The direct
// buffer is sized with this while matrix_clip writes by outBitwidthLocal, so the two widths must
// agree.
u8 Kesu_POSTPROC::out_local_bits() const { return u8((out_bit_width + 7) / 8 * 8); }

// Runs the stages in place on outputPtr, which holds the accumulators on entry and the results on
// return. The order is fixed, since each stage expects the format the one before it leaves. The
// first failing stage ends the run, and outputPtr then keeps whatever the earlier stages wrote.
Kesu_RESULT Kesu_POSTPROC::Process(Kesu_Operator *op_cfg, void *inputPtr, void *outputPtr, u32 *saved_param_reg,
                                   u16 *saved_reciprocal_fifo, void *offsetPtr, void *scaleBufPtr,
                                   const s16 *progLutPtr)
{
    auto *acc = static_cast<s32 *>(outputPtr);
    const u8 *bias = static_cast<const u8 *>(offsetPtr);
    const u8 *scale = static_cast<const u8 *>(scaleBufPtr);
    const u64 count = u64(dim_n) * dim_m_c;

    // 1. Element-wise direct output: the node's result is the clipped raw sum;
    // the stages below only feed the saved parameters.
    u8 *direct = nullptr;
    // Kept in locals because dim_n can be reassigned further down, while the last copy must use
    // the shape the direct result was built with.
    const u32 direct_rows = dim_n, direct_cols = dim_m_c;
    if (is_direct_output()) {
        const u8 local = out_local_bits();
        direct = m_allocator.allocate(count * local / 8);
        // This one case keeps the low bits instead of saturating: with 8 bits an accumulator of
        // 300 becomes 44, where matrix_clip would give 255.
        const bool cut = operationType == ELEMENTWISE_MIN && !outputType &&
                         (op_cfg->miscCtrlFlags & KESU_CTRL_ELEMENTWISE_CONST_ENABLE) &&
                         (op_cfg->miscCtrlFlags & KESU_CTRL_CONSTANT_NEG_EN);
        if (!cut) {
            // Has to happen before the later stages overwrite the accumulators, as the direct
            // result is made from the raw values.
            matrix_clip(op_cfg, acc, direct);
        } else if (local == 8 || local == 16) {
            // The accumulators are cut to their low bits, in the result and in place.
            for (u64 i = 0; i < count; ++i) {
                acc[i] = local == 8 ? s32(u8(acc[i])) : s32(u16(acc[i]));
                if (local == 8) direct[i] = u8(acc[i]);
                else std::memcpy(direct + 2 * i, &acc[i], 2);
            }
        }
        // The direct buffer is laid out in whole local widths, but the closing copy counts
        // out_bit_width bits per element. The two sizes match for multiples of 8; with 12 bits,
        // stored as 16, the copy would stop short.
        KESU_OP_ENSURE(out_bit_width % 8 == 0, KESU_HW_SPEC_VIOLATION, "Process",
                       " For elementwise direct output cases, %u bits direct output(unaligned) is not supported \n",
                       out_bit_width);
        // Unsigned 32-bit results are capped at 2^31 - 1: a word with its top bit set, such as
        // 0xFFFFFFFF, becomes 0x7FFFFFFF.
        if (out_bit_width == 32 && !outputType) matrix_clip_u31(reinterpret_cast<s32 *>(direct), count);
        pp_intermediate_debug_dump(direct, "Elem_direct_out_en matrix clip output", out_local_bits(), outputType);
    }

    // 2. Element-wise nodes skip the biases and scales of their skipped front samples.
    if (kesu_is_elementwise_type(operationType)) {
        // A null pointer is left null, so that the checks in the later stages can still detect a
        // missing buffer. After the move, column 0 of the trimmed shape meets the word of the
        // first sample kept.
        if (bias) bias += bias_scale_pre_skip;
        if (scale) scale += bias_scale_pre_skip;
    }

    // 3. Asymmetric-weight correction (64-bit accumulators to 32-bit ones).
    if (bn_mode == 3 || (op_cfg->asymmetric_wgt_en && weight_zero != 0)) {
        // Mode 3 enters here even when weight_zero is 0, because its zero points come from the
        // scale words, one per output.
        Kesu_RESULT r;
        // Convolutions sum over the im2col matrix, in which each output pixel has its own run of
        // activations; the other types sum over the input itself.
        if (operationType == CONV_OP || operationType == TRANS_CONV_OP) {
            const auto *conv = dynamic_cast<const Kesu_Conv_Op *>(op_cfg);
            KESU_OP_ENSURE(conv != nullptr && conv->im2col_out_matrix != nullptr, KESU_FAIL, "Process",
                           "no im2col matrix for the asymmetric-weight correction\n");
            // With wgt_channels at 0 each channel gets its own activation sum. Otherwise all
            // outputs of a group share the sum of one row.
            r = wgt_channels == 0 ? asymm_quant_dw(acc, conv->im2col_out_matrix, scale)
                                  : asymm_quant(acc, conv->im2col_out_matrix, scale);
        } else {
            r = asymm_quant(acc, inputPtr, scale);
        }
        if (r != KESU_SUCCESS) return r;
        pp_intermediate_debug_dump(acc, "Asymmetric quantization block output", 32, true);
    }

    // 4. Scaling; 5. bias; 6. activation.
    if (bn_mode != 0 || pp_sq_en) {
        // In mode 3 the same word serves twice: its low half was the zero point in step 3, and its
        // high half is the multiplier here. Squaring enters even with bn_mode 0 and needs no
        // buffer.
        if (const Kesu_RESULT r = scaling(acc, scale); r != KESU_SUCCESS) return r;
        pp_intermediate_debug_dump(acc, "Scaling block output", 32, true);
    }
    // The bias is added after scaling and is not scaled itself: 10 scaled by 2 with a bias of 5
    // gives 25, not 30.
    if (op_cfg->bias_on) {
        if (const Kesu_RESULT r = add_offset(acc, bias); r != KESU_SUCCESS) return r;
        pp_intermediate_debug_dump(acc, "Bias block output", 32, true);
    }
    if (actv_sel != DISABLE_ACT) {
        // Must come before min_max_quant: for piecewise-linear selectors this call may rewrite
        // linearActCfg, which the quantiser then applies.
        if (const Kesu_RESULT r = apply_activation(acc, progLutPtr); r != KESU_SUCCESS) return r;
        pp_intermediate_debug_dump(acc, "Activation function block output", 32, true);
    }

    // 7. Quantisation (in place, to the local output width); 8. transpose.
    // Both dumps show the results as stored: one per local output width.
    if (const Kesu_RESULT r = min_max_quant(op_cfg, acc, outputPtr, scale); r != KESU_SUCCESS) return r;
    pp_intermediate_debug_dump(outputPtr, "Final output after minmax block", out_local_bits(), outputType);
    if (gemm_out_trans_en) {
        // Follows quantisation because it moves elements of the stored output width. dim_n and
        // dim_m_c keep their values from before the transpose.
        gemm_transpose(op_cfg, static_cast<u8 *>(outputPtr));
        pp_intermediate_debug_dump(outputPtr, "Output after GEMM transpose", out_local_bits(), outputType);
    }

    // 9. Inline pooling of the convolution family (vision types included).
    switch (operationType) {
    case CONV_OP:
    case MAXPOOL_OP:
    case AVGPOOL_OP:
    case CONV_DEPTHWISE_OP:
    case TRANS_CONV_OP:
    case CV_FLIP_OP:
    case CV_SCALING_OP:
    case CV_ROTATION_OP:
        (void)op_cfg->inline_pooling(static_cast<u8 *>(outputPtr));
        // Pooling can change the output size, so the row count is taken again from the operator
        // for the reductions that follow: 8 x 8 pooled to 4 x 4 means 16 rows instead of 64.
        if (const auto *conv = dynamic_cast<const Kesu_Conv_Op *>(op_cfg)) dim_n = u32(conv->Xo) * conv->Yo;
        break;
    default:
        break;
    }

    // 10. Saved-parameter reductions.
    if (const Kesu_RESULT r = saved_buf_process(op_cfg, outputPtr, saved_param_reg, saved_reciprocal_fifo);
        r != KESU_SUCCESS) {
        // Leaving here skips step 11, so a direct-output node then holds the staged values in
        // outputPtr, not its direct result.
        return r;
    }

    // 11. The direct output replaces whatever the stages left.
    if (direct != nullptr) std::memcpy(outputPtr, direct, u64(direct_rows) * direct_cols * out_bit_width / 8);
    return KESU_SUCCESS;
}

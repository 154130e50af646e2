// The post-processing unit of the simulated core.
//
// After an operator has left its raw accumulators in the core's output staging
// buffer (dim_n rows of dim_m_c signed 32-bit values, or 64-bit ones before the
// asymmetric-weight correction), Process corrects asymmetric weights, scales,
// adds biases, applies the activation, quantises or saturates to the output
// width (rewriting the buffer in place at the local output width), optionally
// transposes, lets convolution operators pool in line and finally reduces the
// result into the two saved-parameter registers and the core's FIFO.
//
// The job runner builds one object per node from the node's operator and calls
// Process once. Element-wise operators give their row shape explicitly
// (Kesu_POSTPROC::elementwise_shape); the matrix, convolution-family and
// dot-product operators are recognised by their class.
#pragma once

#include "kesu_managed_buffer.h"
#include "kesu_operator.h"
#include "kesu_result.h"
#include "kesu_sim_types.h"

// The linear (piecewise) view of the 27-byte activation configuration.
struct LinQuadActvCfgTypeV6 {
    s32 minInpValue = 0;
    s32 maxInpValue = 0;
    s16 minSlope = 0, midSlope = 0, maxSlope = 0;
    s32 minYIntercept = 0, midYIntercept = 0, maxYIntercept = 0;
    u8 reserved = 0;
    u8 extn_cfg_en = 0;
};

// The non-linear view of the activation configuration, unpacked into plain
// members (outputValMin joined from its two packed pieces).
struct NonlinearActvCFGTypeV5 {
    u8 residualShiftFactor = 0;
    u8 symmetry = 0;
    u8 exponent = 0;
    u8 cubicMode = 0;
    u8 LUTSize = 0;
    u16 inputScaleQ13 = 0;
    s32 outputValMax = 0, outputValMin = 0, outputOffset = 0;
    s16 xOffset = 0;
    u8 var_max_en = 0, var_max_src = 0, lut_sel = 0;
    s16 cubic_coef_c0 = 0, cubic_coef_c1 = 0, cubic_coef_c2 = 0, cubic_coef_c3 = 0;
};

// Shape of a node's output as post-processing walks it.
struct Kesu_PP_Shape {
    u32 dim_n = 0;                   // output rows
    u32 dim_m_c = 0;                 // values per row
    u32 K = 0;                       // activations per input row (kernel size for convolutions)
    u32 dim_input_n = 0;             // input rows (output pixels for convolutions)
    u32 dim_m_c_no_co_pad = 0;       // values per row without padding channels
    u32 K_DW_Conv_zero_padding = 0;  // padding positions of a kernel
    u16 m_num_groups = 1;
};

class Kesu_POSTPROC {
public:
    // The shape is taken from the operator's class (matrix, convolution family,
    // dot product); other operators leave it empty.
    explicit Kesu_POSTPROC(Kesu_Operator *op);
    Kesu_POSTPROC(Kesu_Operator *op, const Kesu_PP_Shape &shape);

    Kesu_POSTPROC(const Kesu_POSTPROC &) = delete;
    Kesu_POSTPROC &operator=(const Kesu_POSTPROC &) = delete;

    static Kesu_PP_Shape shape_of(const Kesu_Operator &op);
    // N rows of K elements (skipped elements included) of an element-wise node.
    static Kesu_PP_Shape elementwise_shape(const Kesu_Operator &op, u32 N, u32 K);

    // The pipeline. progLutPtr is the programmable activation table (rows of
    // four 16-bit coefficients). 0, 6 for an unaligned element-wise direct
    // output, or the code of a failing stage.
    Kesu_RESULT Process(Kesu_Operator *op_cfg, void *inputPtr, void *outputPtr, u32 *saved_param_reg,
                        u16 *saved_reciprocal_fifo, void *offsetPtr, void *scaleBufPtr, const s16 *progLutPtr);

    // ---- stages ---------------------------------------------------------
    Kesu_RESULT scaling(s32 *acc, const u8 *scaleBuf);
    Kesu_RESULT add_offset(s32 *acc, const u8 *biasBuf);
    Kesu_RESULT apply_activation(s32 *acc, const s16 *progLutPtr);
    void non_lin_activation(s32 *acc, s8 residualShiftFactor, const s16 *LUTable, s8 LUTSize, s8 inputShiftFactor,
                            s16 inputScaleQ13, s8 symmetry, s16 xoffset, s8 exponent, s8 cubicInterp,
                            s32 outputOffset, s32 outMin, s32 outMax, s8 variable_max, s8 variable_max_source,
                            s16 outputShiftFactor, u64 count, u8 forceLutAddr);
    Kesu_RESULT min_max_quant(Kesu_Operator *op, const s32 *in, void *out, const u8 *scaleBuf);
    Kesu_RESULT matrix_clip(Kesu_Operator *op, const s32 *in, void *out);
    static void matrix_clip_u31(s32 *elems, u64 count);
    void gemm_transpose(Kesu_Operator *op, u8 *out);
    // Text dump of a stage's dim_m_c x dim_n results into the post-processing
    // dump, while the input and output text dumps are open.
    void pp_intermediate_debug_dump(const void *buf, const char *title, u8 width, bool sign) const;

    // Asymmetric-weight correction: 64-bit accumulators of dst become 32-bit
    // ones with the zero-point term added (general and depth-wise forms).
    Kesu_RESULT asymm_quant(void *dst, const void *src, const u8 *zero_buf);
    Kesu_RESULT asymm_quant_dw(void *dst, const void *src, const u8 *zero_buf);

    // Saved-parameter reductions into the registers and the FIFO.
    Kesu_RESULT saved_buf_process(Kesu_Operator *op, const void *out, u32 *saved_param_reg, u16 *fifo);
    static u32 sqrt_digit_by_digit(u32 x);

    // Unused by the pipeline: packing of sub-byte or sub-word samples into a
    // bit stream, widening to 32 bits, and the (empty) constraint check.
    static void pack_unaligned_data(u8 width, u32 count, void *buf);
    void sign_extendX_32bits(void *buf, u8 width);
    Kesu_RESULT constraints_check() { return KESU_SUCCESS; }

    // ---- members copied or derived from the operator ------------------------
    s16 dequant_scale = 0;
    s8 bn_q_fmt_shift = 0;
    u8 quant_shift_r = 0;
    s16 quant_offset = 0, quant_scale = 0;
    u8 act_func_out_shft_fac = 0, actv_inp_shift_fac = 0;
    u8 co_m_padding = 0;
    bool elem_direct_out_en = false;
    bool pp_sq_en = false;
    u16 mean_scale = 0;
    bool mean_en = false, sqrt_en = false;
    bool is_layernorm_en = false;
    bool reciprocal_shift_sel = false, mean_shift_sel = false;
    u8 wgt_channels = 0;
    bool is_row_mode = false;
    u8 bn_mode = 0;
    u8 operationType = 0;
    u8 actv_sel = 0;
    bool outputType = false, inputType = false;
    u8 act_bit_width = 0, out_bit_width = 0, wgt_bit_width = 0;
    u8 act_lsb_drop_en = 0, act_msb_drop_en = 0;
    u8 gemm_out_trans_en = 0;
    s16 weight_zero = 0;
    u8 finalRshift = 0;
    u32 dim_n = 0, dim_m_c = 0, K = 0, dim_input_n = 0, dim_m_c_no_co_pad = 0, K_DW_Conv_zero_padding = 0;
    u16 m_num_groups = 1;
    u8 k_skip = 0, front_k_skip = 0, bias_scale_pre_skip = 0;
    u8 curr_row_idx_in = 0, curr_row_idx_out = 0;
    bool min_max_on = false;
    bool quant_en_min_max_off = false;
    LinQuadActvCfgTypeV6 linearActCfg{};
    NonlinearActvCFGTypeV5 nonLinearActCfg{};
    ManagedBufferAllocator m_allocator;

private:
    bool is_direct_output() const;
    bool is_nonlinear_act() const;
    u8 out_local_bits() const;
};


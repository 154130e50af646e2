// Base of every simulated operator.
//
// The constructor decodes one 128-byte node configuration into plain members
// in the units the simulator computes with (bytes, decoded bit widths, flags),
// so that operators, the tensor interface and post-processing never touch the
// packed bit fields again. Every field is read through the node-record field
// table shared with the HAL. The base also carries the common constraint check
// applied to every node and `matrix_mult`, which picks one typed GEMM kernel
// for the operator's widths and signedness.
#pragma once

#include <cstdint>

#include "kesu_managed_buffer.h"
#include "kesu_result.h"
#include "kesu_sim_enums.h"
#include "kesu_sim_types.h"

struct Kesu_HW_Config_V6;

// The 32 control bits of configuration bytes 3 to 6, little-endian.
typedef u32 CtrlFlagsType_V6;
// The control byte 124 (`misc_ctrl_cfg`).
typedef u8 miscCtrlCfgType;
// The activation configuration, bytes 64 to 90, copied byte for byte.
struct activationCfgTypeV6 {
    u8 bytes[27];
};

// Bit positions inside CtrlFlagsType_V6.
enum : u32 {
    KESU_CTRL_LOOPBACK_EN = 1u << 13,
    KESU_CTRL_OUTPUT_EN = 1u << 14,
    KESU_CTRL_REUSE_WGTS = 1u << 15,
    KESU_CTRL_ENABLE_OUT_MIN = 1u << 16,
    KESU_CTRL_ENABLE_OUT_MAX_OR_SUM = 1u << 17,
    KESU_CTRL_OUTPUT_MAX_SUM_SEL = 1u << 18,
    KESU_CTRL_GEMM_OUT_TRAN = 1u << 19,
    KESU_CTRL_PARAM_DIV_EN = 1u << 20,
    KESU_CTRL_ELEMENTWISE_CONST_ENABLE = 1u << 21,
    KESU_CTRL_CONSTANT_NEG_EN = 1u << 22,
    KESU_CTRL_QUANTIZATION_EN = 1u << 24,
    KESU_CTRL_PP_SQ_EN = 1u << 28,
    KESU_CTRL_ASYMMETRIC_WGT_EN = 1u << 29,
    KESU_CTRL_WEIGHT_INTERLEAVE_DIS = 1u << 30,
    KESU_CTRL_BIAS_EN = 1u << 31,
};
// Bit positions inside miscCtrlCfgType.
enum : u8 {
    KESU_MISC_OUT_CMPRS_EN = 1u << 0,
    KESU_MISC_ACT_DECMPRS_EN = 1u << 1,
    KESU_MISC_ACT_MSB_DROP_EN = 1u << 3,
    KESU_MISC_ACT_LSB_DROP_EN = 1u << 4,
};

class Kesu_Operator {
public:
    explicit Kesu_Operator(const void *pCfg);
    virtual ~Kesu_Operator() = default;

    // The accelerator address the node writes its output to. The output may
    // be staged in a host copy (outputBuf) at another alignment; a compressed
    // stream lays its blocks out by the address it is written to, so it takes
    // this one.
    u64 output_addr() const;

    Kesu_Operator(const Kesu_Operator &) = delete;
    Kesu_Operator &operator=(const Kesu_Operator &) = delete;

    // Operator-specific limits; the base accepts every node.
    virtual Kesu_RESULT constraints_check();
    // The computation on the core's staging buffers; the base computes nothing.
    virtual Kesu_RESULT Process(void *inputPtr, void *wgtPtr, void *outputPtr);
    // Pooling performed inside post-processing; the base does nothing.
    virtual Kesu_RESULT inline_pooling(u8 *outPtr);

    // Checks every node must pass before its buffers are staged: 0, 2 (an
    // unaligned input or bias address) or 6 (loop-back with output
    // compression, an address outside the 32-bit accelerator space).
    Kesu_RESULT constraints_check_common(const void *pCfg);

    // inRows rows of wgtRows accumulators: for every input row and weight row
    // the dot product over `cols` elements, through the GEMM kernel chosen for
    // the operator's widths and signedness. A combination no kernel serves
    // leaves the output untouched. Always 0.
    Kesu_RESULT matrix_mult(void *wgtPtr, void *inputPtr, void *outputPtr, u32 wgtRows, u32 inRows, u32 cols);

    // ---- decoded configuration ------------------------------------------
    u8 operationType = 0;
    u8 actBitwidth = 0, wgtBitwidth = 0, outBitwidth = 0;
    u8 actBitwidthLocal = 0, wgtBitwidthLocal = 0, outBitwidthLocal = 0;
    u8 inputType = 0, weightType = 0, outputType = 0;
    u32 row_stride_in = 0, row_stride_in_local = 0;
    u32 row_stride_out = 0, row_stride_out_local = 0;
    u32 row_stride_wgt = 0, row_stride_wgt_local = 0;
    u8 asymmetric_wgt_en = 0;
    u8 k_skip_gemm = 0;
    u16 out_row_start = 0;
    u16 in_row_start = 0;
    bool is_act_msb_drop_en = false, is_act_lsb_drop_en = false;
    s16 weight_zero_point = 0, weight_zero = 0;
    u8 BN_Scaling_mode = 0, BN_on = 0;
    bool out_compression_en = false;
    u8 *inputBuf = nullptr, *outputBuf = nullptr, *weightBuf = nullptr;
    u8 *biasBuf = nullptr;
    u8 *scaleBuf = nullptr;
    u8 weight_interleave_on = 0;
    u8 row_reverse_wr = 0, row_reverse_rd = 0;
    CtrlFlagsType_V6 miscCtrlFlags = 0;
    u8 bias_on = 0;
    u8 reuse_weights = 0;
    u16 node_repeat_count = 0;
    u32 wgt_comprsd_size = 0, compr_wgt_size_bytes = 0;
    u32 saved_param_reg[2] = {0, 0};
    u8 loopback_on = 0;
    u8 output_write_dis = 0;
    miscCtrlCfgType misc_ctrl_param = 0;
    u16 row_start_idx_in = 0, row_start_idx_out = 0;
    u16 circ_buf_rows_delta_in = 0, circ_buf_rows_delta_out = 0;
    u8 MAC_out_R_shift_On = 0;
    bool is_local_buf_en = false;
    u32 m_wgt_tcm_offset = 0;
    u32 m_bias_tcm_offset = 0;
    s16 dequant_scale = 0;
    s8 bn_q_fmt_shift = 0;
    u8 actv_inp_shift_fac = 0;
    u8 co_m_padding = 0;
    bool elem_direct_out_en = false;
    bool pp_sq_en = false;
    u16 mean_scale = 0;
    bool mean_en = false, sqrt_en = false, mean_shift_sel = false;
    u8 force_slice_mode = 0;
    bool is_row_mode = false, is_layernorm_en = false;
    bool reciprocal_shift_sel = false;
    u8 wgt_channels = 0;
    u8 quant_shift_r = 0;
    s16 quant_offset = 0, quant_scale = 0;
    u8 act_func_out_shft_fac = 0;
    u8 actv_sel = 0;
    u8 front_skip_cnt_in = 0, back_skip_cnt_in = 0;
    activationCfgTypeV6 actvConfig{};
    bool BMFC_transpose_en = false, packed_row_wr = false, packed_row_rd = false;
    u8 BFMC_sparsity_value_1 = 0;
    bool channel_first_out_en = false;
    u32 front_skip_bytes = 0;
    ManagedBufferAllocator m_allocator;
    // The node configuration the operator was built from; it outlives the operator.
    const void *m_pCfg = nullptr;

    // Set by the decoder when an operand address cannot be formed as a 32-bit
    // accelerator address (address-space bits set, or a scale address outside
    // [0, 4 GB)); constraints_check_common refuses such a node.
    const char *m_bad_address = nullptr;

protected:
    // Skip shift of the node (0 or 1: sub-byte data counts skipped samples in pairs).
    u8 in_skip_lshift() const;
    // Checks shared by the row operators (matrix, dot product): activation and
    // output widths the core computes with (5 on failure), and skips that fit
    // their row (6 on failure). Each prints its line as constraints_check.
    Kesu_RESULT check_row_widths() const;
    Kesu_RESULT check_skip_within_row(u32 skip, u32 row) const;
};

// True for the matrix operation types 0 to 3.
inline bool kesu_is_matrix_type(u8 type) { return type <= GEMV_V2_OP; }
// True for the element-wise operation types 7, 8, 9, 13, 18 and 19.
inline bool kesu_is_elementwise_type(u8 type) { return kesu_op_is_elemwise(type); }
// True when the node uses its batch-norm (scale) buffer: the low bit of the
// scaling mode, or a PReLU activation with scaling mode 0.
bool kesu_scale_buffer_in_use(u8 BN_Scaling_mode, u8 actv_sel);

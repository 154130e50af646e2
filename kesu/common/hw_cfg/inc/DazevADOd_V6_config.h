// The Kesu node configuration record `Kesu_HW_Config_V6` and its field table.
//
// A node configuration is 128 bytes of packed little-endian bit fields. Record
// bit n is bit (n mod 8) of byte (n div 8); a field of width w at bit n occupies
// record bits n .. n+w-1, least significant bit first, so a field that crosses a
// byte boundary continues in the low bits of the next byte. Signed fields are
// two's complement. Records start on a 64-byte boundary in memory (the
// next-configuration pointer counts 64-byte units).
//
// Every field is described once, in KESU_HW_CFG_FIELDS below. The HAL, the
// driver and the simulator read and write the record only through this table,
// so the three cannot disagree on a position or width.
//
// Usage:
//
//     const Kesu_HW_Config_V6 *cfg = ...;
//     uint32_t op   = kesu_cfg_field_get_bits(cfg, KESU_CFG_operationType); // raw bits
//     int64_t scale = kesu_cfg_field_get(cfg, KESU_CFG_quantizationScale);  // sign-extended
//     kesu_cfg_field_set(cfg_rw, KESU_CFG_N, 16);   // writes the low 10 bits only
//
// `kesu_cfg_field_get` sign-extends signed fields and zero-extends the others;
// `kesu_cfg_field_get_bits` always returns the stored bits unsigned;
// `kesu_cfg_field_set` stores the low `width` bits of the value and leaves every
// other bit of the record untouched (range checks are the caller's business;
// `kesu_cfg_field_fits` answers whether a value is representable).
//
// Views. Several regions of the record are unions read one way or another
// depending on the operation type. Each field names its group (the union it
// belongs to, or KESU_CFG_GRP_NONE for fields every node has) and the views of
// that group in which it exists (a bit mask). Which view applies to a node is
// decided by its reader from the operation type. Within every view of a group
// the fields tile the group's bits exactly; the common fields and the groups
// tile all 1024 bits of the record. Both properties are checked at compile time
// (kesu_hw_cfg_fields.cpp) and again by the unit tests.
//
// Values stored in units: addresses of input, output and weights in 16-byte
// units; bias, post-processing and coprocessor-packet addresses in 32-byte
// units; `nextCfgPtr` in 64-byte units; row strides (input, output, channel
// slice) in 8-byte units, the weight row stride in 16-byte units; M and K
// halved; repeat increments in 16-byte units (bias and coprocessor increments
// in 32-byte units). Fields described as "minus 1" hold the quantity less one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kesu_hw_cfg_types.h"

// The record. A byte array: records may sit anywhere in a caller's buffer, and
// every access goes through the field table at explicit bit positions.
struct Kesu_HW_Config_V6 {
    uint8_t bytes[128];
};
static_assert(sizeof(Kesu_HW_Config_V6) == 128, "node configuration is 128 bytes");
static_assert(alignof(Kesu_HW_Config_V6) == 1, "node configuration is read at any address");

typedef Kesu_HW_Config_V6 AUDIO_NN_HW_CONFIG;
// The accessors take the record through this pointer type.
typedef Kesu_HW_Config_V6 *hw_cfg_t;

inline constexpr uint32_t KESU_HW_CFG_SIZE = 128;
inline constexpr uint32_t KESU_HW_CFG_BITS = 1024;
inline constexpr uint32_t KESU_HW_CFG_ALIGN = 64;

// ---- Groups (unions) and their views -------------------------------------

enum kesu_cfg_group : uint8_t {
    KESU_CFG_GRP_NONE = 0,        // present on every node
    KESU_CFG_GRP_OP_PARAMS,       // bytes 8-15  `opParamsCfg`
    KESU_CFG_GRP_DATA_BUF_REG,    // bytes 16-23 `dataBufRegSelCfg`
    KESU_CFG_GRP_SCALE_BUF,       // bytes 24-26 `scaleBuf`
    KESU_CFG_GRP_SHIFT_MISC,      // byte 28 bits 6-7 of `shiftMiscParam`
    KESU_CFG_GRP_WGT_ADDR,        // bytes 47-50 `wgtAddr_CV_EVScalar`
    KESU_CFG_GRP_WGT_SIZE,        // bytes 51-53 `wgtsSize_poolParam`
    KESU_CFG_GRP_ACTV,            // bytes 64-90 (bit 6) `actvConfig`
    KESU_CFG_GRP_STRIDE,          // bytes 93-103 `stride_param`
    KESU_CFG_GRP_CIRC_BUF,        // byte 117 bit 6 - byte 119 `misc_param_circ_buf_scale`
    KESU_CFG_GRP_COUNT
};

// View bits, per group.
// opParamsCfg: GEMM, element-wise, row-wise dot product, direct post-processing
// and invalid types read `gemmElementWiseParams`; the convolution family reads
// `convParams`.
inline constexpr uint8_t KESU_CFG_V_GEMM_EW = 1, KESU_CFG_V_CONV_PARAMS = 2;
// dataBufRegSelCfg: non-convolution, convolution, CV scaling.
inline constexpr uint8_t KESU_CFG_V_DB_NONCONV = 1, KESU_CFG_V_DB_CONV = 2,
                         KESU_CFG_V_DB_SCALING = 4;
// scaleBuf: signed offset of the post-processing buffer, or the dequantisation
// scale (when `BN_Scaling_mode` is 2).
inline constexpr uint8_t KESU_CFG_V_SCALE_OFFSET = 1, KESU_CFG_V_DQ_SCALE = 2;
// shiftMiscParam byte 28 bits 6-7: `non_conv_param` or `conv_param`.
inline constexpr uint8_t KESU_CFG_V_SM_NONCONV = 1, KESU_CFG_V_SM_CONV = 2;
// wgtAddr_CV_EVScalar: weight address (`wgtAddr_CVmode`) or element-wise scalar.
inline constexpr uint8_t KESU_CFG_V_WGT_ADDR = 1, KESU_CFG_V_EW_SCALAR = 2;
// wgtsSize_poolParam: weight size or pooling parameters.
inline constexpr uint8_t KESU_CFG_V_WGT_SIZE = 1, KESU_CFG_V_POOL = 2;
// actvConfig: linear selectors (0, 6, 8, 12, 13) or non-linear ones.
inline constexpr uint8_t KESU_CFG_V_LINEAR_ACT = 1, KESU_CFG_V_NONLINEAR_ACT = 2;
// stride_param: `stride_param_NonConv` or `stride_param_Conv`.
inline constexpr uint8_t KESU_CFG_V_ST_NONCONV = 1, KESU_CFG_V_ST_CONV = 2;
// misc_param_circ_buf_scale: circular-buffer deltas, or the CV scaling ratio.
inline constexpr uint8_t KESU_CFG_V_CB_NONSCALING = 1, KESU_CFG_V_CB_SCALING = 2;

// All view bits of each group (index = kesu_cfg_group).
inline constexpr uint8_t kesu_cfg_group_views[KESU_CFG_GRP_COUNT] = {0, 3, 7, 3, 3, 3, 3, 3, 3, 3};

// ---- The field table --------------------------------------------------------
//
// X(name, byte, bit, width, signed, group, views)
//
// Notes on particular fields:
// - `in_channels`: an odd code c means 4c+4 channels (8 .. 2048), an even code
//   c means c/2+1 channels (1 .. 256).
// - `scaleBufOffset` (bytes 24-26, stored as `bits0to15` and the signed
//   `bits16to23`): signed offset, in 32-byte units, of the post-processing
//   buffer from `biasAddr`.
// - `BN_shift_r`: batch-norm or dequantisation shift divided by 4, 4-bit two's
//   complement.
// - `weightBitWidth` occupies bits 29.6, 29.7 and 30.0.
// - `weightMatrixSize` is stored as `wgt_size_bytes_bits0to15` and
//   `wgt_size_bytes_bits16to23`; `outputValMin` as `outputValMin_bit0to3` and
//   `outputValMin_bit4to31`; `xOffset` as `xOffset_bit0to3` and
//   `xOffset_bit4to15`; `num_in_chans_grp` as `num_in_chans_grp_bits0to1` and
//   `num_in_chans_grp_bits2to4`; `out_circ_buf_rows_delta` as
//   `out_circ_buf_rows_delta_bit0` and `out_circ_buf_rows_delta_bit1to8`;
//   `scale_ratio` as `scale_ratio_bit0to9` and `scale_ratio_bit10to17`. Each is
//   one contiguous field here.
// - `BNAddr_increment_bias_incr_scale`: the batch-norm (post-processing)
//   address increment per repetition as a multiple of `bias_addr_incr`:
//   code 0 none (no increment), 1 once, 2 twice, 3 four times. Code 0 means NO
//   increment; it does not mean half the bias increment.
// - Reserved fields whose name appears in more than one union carry the union's
//   name as a prefix (`opParams_reserved`, `DQ_scale_reserved`, ...).
#define KESU_HW_CFG_FIELDS(X)                                                              \
    /* bytes 0-7: operation, memory hints, sequencing, control flags */                    \
    X(operationType, 0, 0, 6, 0, KESU_CFG_GRP_NONE, 0)                                     \
    X(DSP_ID, 0, 6, 2, 0, KESU_CFG_GRP_NONE, 0)                                            \
    X(CFG_LLC_mode, 1, 0, 2, 0, KESU_CFG_GRP_NONE, 0)                                      \
    X(actv_LLC_mode, 1, 2, 2, 0, KESU_CFG_GRP_NONE, 0)                                     \
    X(wgt_LLC_mode, 1, 4, 2, 0, KESU_CFG_GRP_NONE, 0)                                      \
    X(out_LLC_mode, 1, 6, 2, 0, KESU_CFG_GRP_NONE, 0)                                      \
    X(gate, 2, 0, 1, 0, KESU_CFG_GRP_NONE, 0)                                              \
    X(sync, 2, 1, 1, 0, KESU_CFG_GRP_NONE, 0)                                              \
    X(affinity, 2, 2, 1, 0, KESU_CFG_GRP_NONE, 0)                                          \
    X(coresel, 2, 3, 2, 0, KESU_CFG_GRP_NONE, 0)                                           \
    X(core_reserved, 2, 5, 2, 0, KESU_CFG_GRP_NONE, 0)                                     \
    X(full_offload, 2, 7, 1, 0, KESU_CFG_GRP_NONE, 0)                                      \
    X(jobCompCoProcWrEnable, 3, 0, 1, 0, KESU_CFG_GRP_NONE, 0)                             \
    X(arb_lock_en, 3, 1, 1, 0, KESU_CFG_GRP_NONE, 0)                                       \
    X(last_node, 3, 2, 1, 0, KESU_CFG_GRP_NONE, 0)                                         \
    X(IRQ_enable, 3, 3, 1, 0, KESU_CFG_GRP_NONE, 0)                                        \
    X(pd_id, 3, 4, 2, 0, KESU_CFG_GRP_NONE, 0)                                             \
    X(wgt_compress_mode, 3, 6, 2, 0, KESU_CFG_GRP_NONE, 0)                                 \
    X(client_burst_sel, 4, 0, 4, 0, KESU_CFG_GRP_NONE, 0)                                  \
    X(streaming_mode, 4, 4, 1, 0, KESU_CFG_GRP_NONE, 0)                                    \
    X(loopback_en, 4, 5, 1, 0, KESU_CFG_GRP_NONE, 0)                                       \
    X(output_en, 4, 6, 1, 0, KESU_CFG_GRP_NONE, 0)                                         \
    X(reuse_wgts, 4, 7, 1, 0, KESU_CFG_GRP_NONE, 0)                                        \
    X(enable_out_min, 5, 0, 1, 0, KESU_CFG_GRP_NONE, 0)                                    \
    X(enable_out_max_or_sum, 5, 1, 1, 0, KESU_CFG_GRP_NONE, 0)                             \
    X(output_max_sum_sel, 5, 2, 1, 0, KESU_CFG_GRP_NONE, 0)                                \
    X(gemm_out_tran, 5, 3, 1, 0, KESU_CFG_GRP_NONE, 0)                                     \
    X(param_div_en, 5, 4, 1, 0, KESU_CFG_GRP_NONE, 0)                                      \
    X(elementwise_const_enable, 5, 5, 1, 0, KESU_CFG_GRP_NONE, 0)                          \
    X(constant_neg_en, 5, 6, 1, 0, KESU_CFG_GRP_NONE, 0)                                   \
    X(use_local_const, 5, 7, 1, 0, KESU_CFG_GRP_NONE, 0)                                   \
    X(quantization_en, 6, 0, 1, 0, KESU_CFG_GRP_NONE, 0)                                   \
    X(loopback_format, 6, 1, 1, 0, KESU_CFG_GRP_NONE, 0)                                   \
    X(BN_Scaling_mode, 6, 2, 2, 0, KESU_CFG_GRP_NONE, 0)                                   \
    X(PP_sq_en, 6, 4, 1, 0, KESU_CFG_GRP_NONE, 0)                                          \
    X(asymmetric_wgt_en, 6, 5, 1, 0, KESU_CFG_GRP_NONE, 0)                                 \
    X(weight_interleave_dis, 6, 6, 1, 0, KESU_CFG_GRP_NONE, 0)                             \
    X(bias_en, 6, 7, 1, 0, KESU_CFG_GRP_NONE, 0)                                           \
    X(actv_sel, 7, 0, 4, 0, KESU_CFG_GRP_NONE, 0)                                          \
    X(actv_inp_shift_fac, 7, 4, 4, 0, KESU_CFG_GRP_NONE, 0)                                \
    /* bytes 8-15: gemmElementWiseParams */                                                \
    X(N, 8, 0, 10, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_GEMM_EW)                          \
    X(M, 9, 2, 12, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_GEMM_EW)                          \
    X(K, 10, 6, 15, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_GEMM_EW)                         \
    X(reserved_bit, 12, 5, 1, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_GEMM_EW)               \
    X(input_interleave_en, 12, 6, 1, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_GEMM_EW)        \
    X(elewise_mult_shift_sel, 12, 7, 4, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_GEMM_EW)     \
    X(Layer_norm_en, 13, 3, 1, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_GEMM_EW)              \
    X(opParams_reserved, 13, 4, 1, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_GEMM_EW)          \
    X(local_buf_en, 13, 5, 1, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_GEMM_EW)               \
    X(row_based_en, 13, 6, 1, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_GEMM_EW)               \
    X(softmax_en, 13, 7, 1, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_GEMM_EW)                 \
    X(elementwise_direct_output_en, 14, 0, 1, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_GEMM_EW) \
    X(opParams_reserved_1, 14, 1, 15, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_GEMM_EW)       \
    /* bytes 8-15: convParams */                                                           \
    X(in_channels, 8, 0, 9, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_CONV_PARAMS)             \
    X(num_kernels, 9, 1, 8, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_CONV_PARAMS)             \
    X(in_x, 10, 1, 12, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_CONV_PARAMS)                  \
    X(in_y, 11, 5, 11, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_CONV_PARAMS)                  \
    X(wgt_channels, 13, 0, 2, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_CONV_PARAMS)           \
    X(kernel_x, 13, 2, 6, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_CONV_PARAMS)               \
    X(kernel_y, 14, 0, 6, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_CONV_PARAMS)               \
    X(stride_y, 14, 6, 4, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_CONV_PARAMS)               \
    X(stride_x, 15, 2, 4, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_CONV_PARAMS)               \
    X(inline_pooling_type, 15, 6, 1, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_CONV_PARAMS)    \
    X(no_channel_slicing_in, 15, 7, 1, 0, KESU_CFG_GRP_OP_PARAMS, KESU_CFG_V_CONV_PARAMS)  \
    /* bytes 16-23: dataBufRegSelCfg */                                                    \
    X(curr_row_idx_in, 16, 0, 9, 0, KESU_CFG_GRP_DATA_BUF_REG,                             \
      KESU_CFG_V_DB_NONCONV | KESU_CFG_V_DB_CONV)                                          \
    X(curr_row_idx_out, 17, 1, 9, 0, KESU_CFG_GRP_DATA_BUF_REG,                            \
      KESU_CFG_V_DB_NONCONV | KESU_CFG_V_DB_CONV)                                          \
    X(scale_Xo_Yo, 16, 0, 12, 0, KESU_CFG_GRP_DATA_BUF_REG, KESU_CFG_V_DB_SCALING)         \
    X(scaling_reserved1, 17, 4, 6, 0, KESU_CFG_GRP_DATA_BUF_REG, KESU_CFG_V_DB_SCALING)    \
    X(dataBuf_reserved_1, 18, 2, 8, 0, KESU_CFG_GRP_DATA_BUF_REG, KESU_CFG_V_DB_NONCONV)   \
    X(dilation_y, 18, 2, 4, 0, KESU_CFG_GRP_DATA_BUF_REG,                                  \
      KESU_CFG_V_DB_CONV | KESU_CFG_V_DB_SCALING)                                          \
    X(dilation_x, 18, 6, 4, 0, KESU_CFG_GRP_DATA_BUF_REG,                                  \
      KESU_CFG_V_DB_CONV | KESU_CFG_V_DB_SCALING)                                          \
    X(reciprocal_shift_sel, 19, 2, 1, 0, KESU_CFG_GRP_DATA_BUF_REG, 7)                     \
    X(scratch_buf_wgt_rd_en, 19, 3, 1, 0, KESU_CFG_GRP_DATA_BUF_REG, 7)                    \
    X(row_stride_wgt, 19, 4, 12, 0, KESU_CFG_GRP_DATA_BUF_REG, 7)                          \
    X(front_skip_cnt_in, 21, 0, 4, 0, KESU_CFG_GRP_DATA_BUF_REG, 7)                        \
    X(back_skip_cnt_in, 21, 4, 4, 0, KESU_CFG_GRP_DATA_BUF_REG, KESU_CFG_V_DB_NONCONV)     \
    X(reserved_3, 22, 0, 16, 0, KESU_CFG_GRP_DATA_BUF_REG, KESU_CFG_V_DB_NONCONV)          \
    X(conv_padding_l_val, 21, 4, 5, 0, KESU_CFG_GRP_DATA_BUF_REG,                          \
      KESU_CFG_V_DB_CONV | KESU_CFG_V_DB_SCALING)                                          \
    X(conv_padding_r_val, 22, 1, 5, 0, KESU_CFG_GRP_DATA_BUF_REG,                          \
      KESU_CFG_V_DB_CONV | KESU_CFG_V_DB_SCALING)                                          \
    X(conv_padding_t_val, 22, 6, 5, 0, KESU_CFG_GRP_DATA_BUF_REG,                          \
      KESU_CFG_V_DB_CONV | KESU_CFG_V_DB_SCALING)                                          \
    X(conv_padding_b_val, 23, 3, 5, 0, KESU_CFG_GRP_DATA_BUF_REG,                          \
      KESU_CFG_V_DB_CONV | KESU_CFG_V_DB_SCALING)                                          \
    /* bytes 24-26: scaleBuf */                                                            \
    X(scaleBufOffset, 24, 0, 24, 1, KESU_CFG_GRP_SCALE_BUF, KESU_CFG_V_SCALE_OFFSET)       \
    X(dequant_scale, 24, 0, 16, 1, KESU_CFG_GRP_SCALE_BUF, KESU_CFG_V_DQ_SCALE)            \
    X(DQ_scale_reserved, 26, 0, 8, 0, KESU_CFG_GRP_SCALE_BUF, KESU_CFG_V_DQ_SCALE)         \
    /* bytes 27-28: shiftMiscParam */                                                      \
    X(BN_shift_r, 27, 0, 4, 1, KESU_CFG_GRP_NONE, 0)                                       \
    X(act_func_out_shft_fac, 27, 4, 5, 0, KESU_CFG_GRP_NONE, 0)                            \
    X(Quant_shift_r, 28, 1, 5, 0, KESU_CFG_GRP_NONE, 0)                                    \
    X(EW_wgt_broadcast_EN, 28, 6, 1, 0, KESU_CFG_GRP_SHIFT_MISC, KESU_CFG_V_SM_NONCONV)    \
    X(EW_wgt_rpt_row, 28, 7, 1, 0, KESU_CFG_GRP_SHIFT_MISC, KESU_CFG_V_SM_NONCONV)         \
    X(inline_pooling_mode, 28, 6, 2, 0, KESU_CFG_GRP_SHIFT_MISC, KESU_CFG_V_SM_CONV)       \
    /* bytes 29-30: miscParamCfg */                                                        \
    X(inputBitWidth, 29, 0, 3, 0, KESU_CFG_GRP_NONE, 0)                                    \
    X(outputBitWidth, 29, 3, 3, 0, KESU_CFG_GRP_NONE, 0)                                   \
    X(weightBitWidth, 29, 6, 3, 0, KESU_CFG_GRP_NONE, 0)                                   \
    X(inputType, 30, 1, 1, 0, KESU_CFG_GRP_NONE, 0)                                        \
    X(outputType, 30, 2, 1, 0, KESU_CFG_GRP_NONE, 0)                                       \
    X(weightType, 30, 3, 1, 0, KESU_CFG_GRP_NONE, 0)                                       \
    X(wgt_TCM_bypass_dis, 30, 4, 1, 0, KESU_CFG_GRP_NONE, 0)                               \
    X(front_skip_mode_out, 30, 5, 1, 0, KESU_CFG_GRP_NONE, 0)                              \
    X(back_skip_mode_out, 30, 6, 1, 0, KESU_CFG_GRP_NONE, 0)                               \
    X(MAC_out_R_shift_On, 30, 7, 1, 0, KESU_CFG_GRP_NONE, 0)                               \
    /* bytes 31-63: dataBufs, weights, quantisation, chaining */                           \
    X(jobCompCoProcTcmAddr, 31, 0, 27, 0, KESU_CFG_GRP_NONE, 0)                            \
    X(coproc_csid, 34, 3, 2, 0, KESU_CFG_GRP_NONE, 0)                                      \
    X(dma_rd_row_reverse, 34, 5, 1, 0, KESU_CFG_GRP_NONE, 0)                               \
    X(biasAddr, 34, 6, 27, 0, KESU_CFG_GRP_NONE, 0)                                        \
    X(bias_csid, 38, 1, 2, 0, KESU_CFG_GRP_NONE, 0)                                        \
    X(dma_wr_row_reverse, 38, 3, 1, 0, KESU_CFG_GRP_NONE, 0)                               \
    X(wgt_csid_upper, 38, 4, 2, 0, KESU_CFG_GRP_NONE, 0)                                   \
    X(out_csid_upper, 38, 6, 2, 0, KESU_CFG_GRP_NONE, 0)                                   \
    X(data_access_LSID, 39, 0, 4, 0, KESU_CFG_GRP_NONE, 0)                                 \
    X(outputAddr, 39, 4, 28, 0, KESU_CFG_GRP_NONE, 0)                                      \
    X(out_csid, 43, 0, 2, 0, KESU_CFG_GRP_NONE, 0)                                         \
    X(inputAddr, 43, 2, 28, 0, KESU_CFG_GRP_NONE, 0)                                       \
    X(in_csid, 46, 6, 2, 0, KESU_CFG_GRP_NONE, 0)                                          \
    X(weightAddr, 47, 0, 28, 0, KESU_CFG_GRP_WGT_ADDR, KESU_CFG_V_WGT_ADDR)                \
    X(wgt_csid, 50, 4, 2, 0, KESU_CFG_GRP_WGT_ADDR, KESU_CFG_V_WGT_ADDR)                   \
    X(CV_cfg_param, 50, 6, 2, 0, KESU_CFG_GRP_WGT_ADDR, KESU_CFG_V_WGT_ADDR)               \
    X(EW_scalar_const, 47, 0, 32, 0, KESU_CFG_GRP_WGT_ADDR, KESU_CFG_V_EW_SCALAR)          \
    X(weightMatrixSize, 51, 0, 24, 0, KESU_CFG_GRP_WGT_SIZE, KESU_CFG_V_WGT_SIZE)          \
    X(avg_pool_scale_inv, 51, 0, 16, 0, KESU_CFG_GRP_WGT_SIZE, KESU_CFG_V_POOL)            \
    X(global_pooling_mode, 53, 0, 1, 0, KESU_CFG_GRP_WGT_SIZE, KESU_CFG_V_POOL)            \
    X(pool_reserved, 53, 1, 7, 0, KESU_CFG_GRP_WGT_SIZE, KESU_CFG_V_POOL)                  \
    X(quantizationScale, 54, 0, 16, 1, KESU_CFG_GRP_NONE, 0)                               \
    X(quantizationOffset, 56, 0, 16, 1, KESU_CFG_GRP_NONE, 0)                              \
    X(weight_zero_point, 58, 0, 16, 1, KESU_CFG_GRP_NONE, 0)                               \
    X(nextCfgPtr, 60, 0, 26, 0, KESU_CFG_GRP_NONE, 0)                                      \
    X(nextCfgPtr_csid, 63, 2, 2, 0, KESU_CFG_GRP_NONE, 0)                                  \
    X(nextCfgPtr_csid_upper, 63, 4, 2, 0, KESU_CFG_GRP_NONE, 0)                            \
    X(bias_csid_upper, 63, 6, 2, 0, KESU_CFG_GRP_NONE, 0)                                  \
    /* bytes 64-90: linearActCfg */                                                        \
    X(minInpValue, 64, 0, 32, 1, KESU_CFG_GRP_ACTV, KESU_CFG_V_LINEAR_ACT)                 \
    X(maxInpValue, 68, 0, 32, 1, KESU_CFG_GRP_ACTV, KESU_CFG_V_LINEAR_ACT)                 \
    X(minSlope, 72, 0, 16, 1, KESU_CFG_GRP_ACTV, KESU_CFG_V_LINEAR_ACT)                    \
    X(midSlope, 74, 0, 16, 1, KESU_CFG_GRP_ACTV, KESU_CFG_V_LINEAR_ACT)                    \
    X(maxSlope, 76, 0, 16, 1, KESU_CFG_GRP_ACTV, KESU_CFG_V_LINEAR_ACT)                    \
    X(minYIntercept, 78, 0, 32, 1, KESU_CFG_GRP_ACTV, KESU_CFG_V_LINEAR_ACT)               \
    X(midYIntercept, 82, 0, 32, 1, KESU_CFG_GRP_ACTV, KESU_CFG_V_LINEAR_ACT)               \
    X(maxYIntercept, 86, 0, 32, 1, KESU_CFG_GRP_ACTV, KESU_CFG_V_LINEAR_ACT)               \
    X(linAct_reserved, 90, 0, 7, 0, KESU_CFG_GRP_ACTV, KESU_CFG_V_LINEAR_ACT)              \
    /* bytes 64-90: nonLinearActCfg */                                                     \
    X(cubic_coef_c0, 64, 0, 16, 1, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)            \
    X(cubic_coef_c1, 66, 0, 16, 1, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)            \
    X(cubic_coef_c2, 68, 0, 16, 1, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)            \
    X(cubic_coef_c3, 70, 0, 16, 1, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)            \
    X(residualShiftFactor, 72, 0, 2, 0, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)       \
    X(symmetry, 72, 2, 2, 0, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)                  \
    X(exponent, 72, 4, 1, 0, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)                  \
    X(cubicMode, 72, 5, 1, 0, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)                 \
    X(LUTSize, 72, 6, 6, 0, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)                   \
    X(inputScaleQ13, 73, 4, 16, 0, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)            \
    X(outputValMax, 75, 4, 32, 1, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)             \
    X(outputValMin, 79, 4, 32, 1, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)             \
    X(outputOffset, 83, 4, 32, 1, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)             \
    X(xOffset, 87, 4, 16, 1, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)                  \
    X(lut_sel, 89, 4, 3, 0, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)                   \
    X(var_max_en, 89, 7, 1, 0, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)                \
    X(var_max_src, 90, 0, 1, 0, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)               \
    X(reserved_end, 90, 1, 6, 0, KESU_CFG_GRP_ACTV, KESU_CFG_V_NONLINEAR_ACT)              \
    X(extn_cfg_en, 90, 7, 1, 0, KESU_CFG_GRP_NONE, 0)                                      \
    /* bytes 91-127: identity, strides, packing, repeat, misc */                           \
    X(nodeID, 91, 0, 10, 0, KESU_CFG_GRP_NONE, 0)                                          \
    X(clientID, 92, 2, 6, 0, KESU_CFG_GRP_NONE, 0)                                         \
    X(row_stride_in, 93, 0, 18, 0, KESU_CFG_GRP_STRIDE, 3)                                 \
    X(row_stride_out, 95, 2, 18, 0, KESU_CFG_GRP_STRIDE, 3)                                \
    X(stride_reserved1, 97, 4, 28, 0, KESU_CFG_GRP_STRIDE, KESU_CFG_V_ST_NONCONV)          \
    X(stride_reserved2, 101, 0, 8, 0, KESU_CFG_GRP_STRIDE, KESU_CFG_V_ST_NONCONV)          \
    X(stride_reserved3, 102, 0, 16, 0, KESU_CFG_GRP_STRIDE, KESU_CFG_V_ST_NONCONV)         \
    X(chan_slice_stride_in, 97, 4, 13, 0, KESU_CFG_GRP_STRIDE, KESU_CFG_V_ST_CONV)         \
    X(chan_slice_stride_out, 99, 1, 13, 0, KESU_CFG_GRP_STRIDE, KESU_CFG_V_ST_CONV)        \
    X(num_in_chans_grp, 100, 6, 5, 0, KESU_CFG_GRP_STRIDE, KESU_CFG_V_ST_CONV)             \
    X(num_kernels_grp, 101, 3, 5, 0, KESU_CFG_GRP_STRIDE, KESU_CFG_V_ST_CONV)              \
    X(conv_Padding_zero, 102, 0, 16, 0, KESU_CFG_GRP_STRIDE, KESU_CFG_V_ST_CONV)           \
    X(BFMC_transpose_en, 104, 0, 1, 0, KESU_CFG_GRP_NONE, 0)                               \
    X(rpt_padding, 104, 1, 1, 0, KESU_CFG_GRP_NONE, 0)                                     \
    X(co_m_padding, 104, 2, 4, 0, KESU_CFG_GRP_NONE, 0)                                    \
    X(packed_row_wr, 104, 6, 1, 0, KESU_CFG_GRP_NONE, 0)                                   \
    X(packed_row_rd, 104, 7, 1, 0, KESU_CFG_GRP_NONE, 0)                                   \
    X(BFMC_sparsity_value_1, 105, 0, 8, 0, KESU_CFG_GRP_NONE, 0)                           \
    X(job_rpt_cnt, 106, 0, 8, 0, KESU_CFG_GRP_NONE, 0)                                     \
    X(inp_addr_incr, 107, 0, 20, 0, KESU_CFG_GRP_NONE, 0)                                  \
    X(wgt_addr_incr, 109, 4, 20, 0, KESU_CFG_GRP_NONE, 0)                                  \
    X(out_addr_incr, 112, 0, 20, 0, KESU_CFG_GRP_NONE, 0)                                  \
    X(rpt_wgt_reuse, 114, 4, 1, 0, KESU_CFG_GRP_NONE, 0)                                   \
    X(rpt_ARB_lock_en, 114, 5, 1, 0, KESU_CFG_GRP_NONE, 0)                                 \
    /* code 0: no batch-norm increment (not half the bias increment) */                   \
    X(BNAddr_increment_bias_incr_scale, 114, 6, 2, 0, KESU_CFG_GRP_NONE, 0)                \
    X(bias_addr_incr, 115, 0, 8, 0, KESU_CFG_GRP_NONE, 0)                                  \
    X(coproc_add_incr, 116, 0, 8, 0, KESU_CFG_GRP_NONE, 0)                                 \
    X(rpt_list_start, 117, 0, 1, 0, KESU_CFG_GRP_NONE, 0)                                  \
    X(rpt_list_end, 117, 1, 1, 0, KESU_CFG_GRP_NONE, 0)                                    \
    X(mean_en, 117, 2, 1, 0, KESU_CFG_GRP_NONE, 0)                                         \
    X(sqrt_en, 117, 3, 1, 0, KESU_CFG_GRP_NONE, 0)                                         \
    X(force_slice_mode, 117, 4, 1, 0, KESU_CFG_GRP_NONE, 0)                                \
    X(mean_shift_sel, 117, 5, 1, 0, KESU_CFG_GRP_NONE, 0)                                  \
    X(activ_circ_buf_rows_delta, 117, 6, 9, 0, KESU_CFG_GRP_CIRC_BUF, KESU_CFG_V_CB_NONSCALING) \
    X(out_circ_buf_rows_delta, 118, 7, 9, 0, KESU_CFG_GRP_CIRC_BUF, KESU_CFG_V_CB_NONSCALING) \
    X(scale_ratio, 117, 6, 18, 0, KESU_CFG_GRP_CIRC_BUF, KESU_CFG_V_CB_SCALING)            \
    X(wgt_tcm_offset, 120, 0, 10, 0, KESU_CFG_GRP_NONE, 0)                                 \
    X(bias_tcm_offset, 121, 2, 6, 0, KESU_CFG_GRP_NONE, 0)                                 \
    X(slice_size, 122, 0, 12, 0, KESU_CFG_GRP_NONE, 0)                                     \
    X(lb_format_cast_en, 123, 4, 1, 0, KESU_CFG_GRP_NONE, 0)                               \
    X(channel_first_out_en, 123, 5, 1, 0, KESU_CFG_GRP_NONE, 0)                            \
    X(loadable_LUT_id, 123, 6, 2, 0, KESU_CFG_GRP_NONE, 0)                                 \
    X(out_cmprs_en, 124, 0, 1, 0, KESU_CFG_GRP_NONE, 0)                                    \
    X(act_decmprs_en, 124, 1, 1, 0, KESU_CFG_GRP_NONE, 0)                                  \
    X(par_wr_dis, 124, 2, 1, 0, KESU_CFG_GRP_NONE, 0)                                      \
    X(act_msb_drop_en, 124, 3, 1, 0, KESU_CFG_GRP_NONE, 0)                                 \
    X(act_lsb_drop_en, 124, 4, 1, 0, KESU_CFG_GRP_NONE, 0)                                 \
    X(scratch_buf_rd_en, 124, 5, 1, 0, KESU_CFG_GRP_NONE, 0)                               \
    X(scratch_buf_wr_en, 124, 6, 1, 0, KESU_CFG_GRP_NONE, 0)                               \
    X(scratch_buf_clear, 124, 7, 1, 0, KESU_CFG_GRP_NONE, 0)                               \
    X(coproc_csid_upper, 125, 0, 2, 0, KESU_CFG_GRP_NONE, 0)                               \
    X(act_csid_upper, 125, 2, 2, 0, KESU_CFG_GRP_NONE, 0)                                  \
    X(CFG_access_lsid, 125, 4, 4, 0, KESU_CFG_GRP_NONE, 0)                                 \
    X(layerNorm_mean_scale, 126, 0, 16, 0, KESU_CFG_GRP_NONE, 0)

// Field ids: KESU_CFG_<field name>.
enum kesu_cfg_field : uint16_t {
#define KESU_CFG_X_ENUM(name, byte, bit, width, sgn, grp, views) KESU_CFG_##name,
    KESU_HW_CFG_FIELDS(KESU_CFG_X_ENUM)
#undef KESU_CFG_X_ENUM
    KESU_CFG_FIELD_COUNT
};

struct kesu_cfg_field_desc {
    const char *name;
    uint16_t bit;     // record bit of the least significant bit: 8 * byte + bit
    uint8_t width;    // 1 .. 32
    uint8_t is_signed;
    uint8_t group;    // kesu_cfg_group
    uint8_t views;    // view bits of the group in which the field exists (0 for GRP_NONE)
};

inline constexpr kesu_cfg_field_desc kesu_cfg_fields[KESU_CFG_FIELD_COUNT] = {
#define KESU_CFG_X_DESC(name, byte, bit, width, sgn, grp, views) \
    {#name, (uint16_t)((byte) * 8 + (bit)), (width), (sgn), (grp), (views)},
    KESU_HW_CFG_FIELDS(KESU_CFG_X_DESC)
#undef KESU_CFG_X_DESC
};

inline constexpr const kesu_cfg_field_desc &kesu_cfg_field_info(kesu_cfg_field f) {
    return kesu_cfg_fields[f];
}

// ---- Raw access ---------------------------------------------------------

// Reads `width` (1..32) bits starting at record bit `bit`, unsigned.
inline uint32_t kesu_cfg_bits_get(const Kesu_HW_Config_V6 *cfg, uint32_t bit, uint32_t width) {
    const uint32_t first = bit >> 3;
    const uint32_t shift = bit & 7u;
    const uint32_t nbytes = (shift + width + 7u) >> 3;  // at most 5
    uint64_t acc = 0;
    for (uint32_t i = 0; i < nbytes; i++) acc |= (uint64_t)cfg->bytes[first + i] << (8 * i);
    const uint64_t mask = (width >= 32) ? 0xFFFFFFFFull : ((1ull << width) - 1u);
    return (uint32_t)((acc >> shift) & mask);
}

// Writes the low `width` (1..32) bits of `value` at record bit `bit`; every other
// bit of the record keeps its value.
inline void kesu_cfg_bits_set(Kesu_HW_Config_V6 *cfg, uint32_t bit, uint32_t width, uint32_t value) {
    const uint32_t first = bit >> 3;
    const uint32_t shift = bit & 7u;
    const uint32_t nbytes = (shift + width + 7u) >> 3;
    const uint64_t mask = ((width >= 32) ? 0xFFFFFFFFull : ((1ull << width) - 1u)) << shift;
    const uint64_t v = ((uint64_t)value << shift) & mask;
    for (uint32_t i = 0; i < nbytes; i++) {
        const uint8_t m = (uint8_t)(mask >> (8 * i));
        cfg->bytes[first + i] = (uint8_t)((cfg->bytes[first + i] & ~m) | ((uint8_t)(v >> (8 * i)) & m));
    }
}

// The stored bits of a field, unsigned.
inline uint32_t kesu_cfg_field_get_bits(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) {
    const kesu_cfg_field_desc &d = kesu_cfg_fields[f];
    return kesu_cfg_bits_get(cfg, d.bit, d.width);
}

// The value of a field: sign-extended when the field is signed, else zero-extended.
inline int64_t kesu_cfg_field_get(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) {
    const kesu_cfg_field_desc &d = kesu_cfg_fields[f];
    const uint32_t raw = kesu_cfg_bits_get(cfg, d.bit, d.width);
    if (d.is_signed && (raw >> (d.width - 1)) & 1u) return (int64_t)raw - ((int64_t)1 << d.width);
    return (int64_t)raw;
}

// Stores the low `width` bits of `value` (two's complement for negative values).
inline void kesu_cfg_field_set(Kesu_HW_Config_V6 *cfg, kesu_cfg_field f, int64_t value) {
    const kesu_cfg_field_desc &d = kesu_cfg_fields[f];
    kesu_cfg_bits_set(cfg, d.bit, d.width, (uint32_t)(uint64_t)value);
}

// Smallest and largest value a field holds (by its signedness and width).
inline constexpr int64_t kesu_cfg_field_min(kesu_cfg_field f) {
    return kesu_cfg_fields[f].is_signed ? -((int64_t)1 << (kesu_cfg_fields[f].width - 1)) : 0;
}
inline constexpr int64_t kesu_cfg_field_max(kesu_cfg_field f) {
    return kesu_cfg_fields[f].is_signed ? ((int64_t)1 << (kesu_cfg_fields[f].width - 1)) - 1
                                        : ((int64_t)1 << kesu_cfg_fields[f].width) - 1;
}
// True when `value` can be stored in the field without loss.
inline constexpr bool kesu_cfg_field_fits(kesu_cfg_field f, int64_t value) {
    return value >= kesu_cfg_field_min(f) && value <= kesu_cfg_field_max(f);
}

// The 16-bit width word of bytes 29-30 (see Data_BitWidth_Type).
inline uint16_t kesu_cfg_get_bw_word(const Kesu_HW_Config_V6 *cfg) {
    return (uint16_t)kesu_cfg_bits_get(cfg, 29 * 8, 16);
}

// Name of a field ("" for an id out of range), and the id of a name (-1 when unknown).
const char *kesu_cfg_field_name(uint32_t f);
int kesu_cfg_field_find(const char *name);

// ---- Compile-time checks of the table -----------------------------------

namespace kesu_cfg_check {

// Every field lies inside the record, has a width of 1..32, a valid group and
// views that belong to its group.
constexpr bool fields_well_formed() {
    for (const auto &d : kesu_cfg_fields) {
        if (d.width < 1 || d.width > 32) return false;
        if (d.bit + d.width > KESU_HW_CFG_BITS) return false;
        if (d.group >= KESU_CFG_GRP_COUNT) return false;
        if (d.group == KESU_CFG_GRP_NONE ? d.views != 0
                                         : (d.views == 0 || (d.views & ~kesu_cfg_group_views[d.group]) != 0))
            return false;
    }
    return true;
}

// The bits claimed by one group (the union of all its fields); for GRP_NONE the
// common fields. Returns false when two common fields overlap.
constexpr bool group_bits(uint8_t group, std::array<uint8_t, KESU_HW_CFG_BITS> &bits) {
    for (auto &b : bits) b = 0;
    for (const auto &d : kesu_cfg_fields) {
        if (d.group != group) continue;
        for (uint32_t i = d.bit; i < d.bit + d.width; i++) {
            if (group == KESU_CFG_GRP_NONE && bits[i]) return false;
            bits[i] = 1;
        }
    }
    return true;
}

// Within each view of each group the fields do not overlap and cover exactly the
// group's bits.
constexpr bool views_tile_groups() {
    for (uint8_t g = 1; g < KESU_CFG_GRP_COUNT; g++) {
        std::array<uint8_t, KESU_HW_CFG_BITS> region{};
        group_bits(g, region);
        for (uint8_t v = 1; v != 0 && v <= kesu_cfg_group_views[g]; v = (uint8_t)(v << 1)) {
            if (!(kesu_cfg_group_views[g] & v)) continue;
            std::array<uint8_t, KESU_HW_CFG_BITS> seen{};
            for (const auto &d : kesu_cfg_fields) {
                if (d.group != g || !(d.views & v)) continue;
                for (uint32_t i = d.bit; i < d.bit + d.width; i++) {
                    if (seen[i]) return false;  // overlap inside one view
                    seen[i] = 1;
                }
            }
            if (seen != region) return false;  // a view leaves a hole in its group
        }
    }
    return true;
}

// Common fields and the groups' regions are disjoint and together cover all
// 1024 bits of the record.
constexpr bool record_fully_covered() {
    std::array<uint8_t, KESU_HW_CFG_BITS> all{};
    if (!group_bits(KESU_CFG_GRP_NONE, all)) return false;
    for (uint8_t g = 1; g < KESU_CFG_GRP_COUNT; g++) {
        std::array<uint8_t, KESU_HW_CFG_BITS> region{};
        group_bits(g, region);
        for (uint32_t i = 0; i < KESU_HW_CFG_BITS; i++) {
            if (region[i] && all[i]) return false;
            all[i] |= region[i];
        }
    }
    for (auto b : all)
        if (!b) return false;
    return true;
}

constexpr uint32_t bit_of(kesu_cfg_field f) { return kesu_cfg_fields[f].bit; }

}  // namespace kesu_cfg_check

// The whole-table checks (fields_well_formed, views_tile_groups,
// record_fully_covered) are asserted once, in kesu_hw_cfg_fields.cpp, so that
// every includer does not pay for them at compile time.
// Positions that the driver and the simulator rely on (byte * 8 + bit).
static_assert(kesu_cfg_check::bit_of(KESU_CFG_operationType) == 0);
static_assert(kesu_cfg_check::bit_of(KESU_CFG_IRQ_enable) == 3 * 8 + 3);
static_assert(kesu_cfg_check::bit_of(KESU_CFG_biasAddr) == 34 * 8 + 6);
static_assert(kesu_cfg_check::bit_of(KESU_CFG_outputAddr) == 39 * 8 + 4);
static_assert(kesu_cfg_check::bit_of(KESU_CFG_inputAddr) == 43 * 8 + 2);
static_assert(kesu_cfg_check::bit_of(KESU_CFG_weightAddr) == 47 * 8);
static_assert(kesu_cfg_check::bit_of(KESU_CFG_nextCfgPtr) == 60 * 8);
static_assert(kesu_cfg_check::bit_of(KESU_CFG_nodeID) == 91 * 8);
static_assert(kesu_cfg_check::bit_of(KESU_CFG_job_rpt_cnt) == 106 * 8);
static_assert(kesu_cfg_check::bit_of(KESU_CFG_layerNorm_mean_scale) == 126 * 8);

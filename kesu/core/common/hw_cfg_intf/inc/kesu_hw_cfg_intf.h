// Accessors of the node configuration record (Kesu_HW_Config_V6).
//
// Every part of the HAL reads and writes node configurations only through these
// functions; they go through the field table of DazevADOd_V6_config.h.
//
// - `hw_cfg_get_...` return a field in natural units (addresses, strides and
//   increments in bytes, halved dimensions doubled, "minus 1" fields plus 1).
//   They have no side effects and print nothing, except the N, M and K getters
//   on convolution-family nodes and the core-type getter given core information
//   that has not been queried.
// - `hw_cfg_is_...` answer 1 or 0.
// - `hw_cfg_set_...` take natural units, check that the value can be encoded and
//   write only the bits of their fields. A value that cannot be stored without
//   loss prints one "ERR " line and returns HAL_FAIL (HAL_HW_SPEC_VIOLATION for a
//   client id), leaving the record unchanged.
// - `set_cfg_...` write a flag or field without checks.
//
// Addresses are passed as 64-bit host values; an address at or above 4 GB is
// refused through the low-memory allocator's checked conversion, never truncated.
#pragma once

#include <cstdint>

#include "DazevADOd_V6_config.h"
#include "kesu_hw_cfg_types.h"

// ---- Record, sizes and hardware limits ---------------------------------------

// Zeroes all 128 bytes (whatever `extn_cfg` says).
void kesu_hw_cfg_init(hw_cfg_t cfg, uint8_t extn_cfg);
// Size of one configuration: always 128 bytes.
uint32_t hw_cfg_get_cfg_size(uint8_t extn_cfg);
uint32_t kesu_hal_get_cfg_size(const Kesu_HW_Config_V6 *cfg);
// Every record carries the extension: always 1.
uint8_t hw_cfg_is_extn_cfg_set(const Kesu_HW_Config_V6 *cfg);
// Size of one coprocessor completion packet: 32 bytes.
uint32_t kesu_hw_get_coproc_size(void);

uint32_t get_tcm_input_size(kesu_hal_core_type core);   // 49152
uint32_t get_tcm_weight_size(kesu_hal_core_type core);  // 98304
uint32_t get_tcm_output_size(kesu_hal_core_type core);  // 49152
uint8_t round_bitwidth(uint8_t bw);                     // 3->4, 6->8, 10 and 12->16
uint16_t get_gemm_k_max(kesu_hal_core_type core, uint8_t in_bw);
uint16_t get_gemv_k_max(kesu_hal_core_type core, uint8_t in_bw);
uint8_t get_gemm_k_factor(uint8_t wgt_bw);
uint8_t get_gemm_k_min(uint8_t wgt_bw);
uint16_t get_gemm_n_max(kesu_hal_core_type core);
uint8_t get_gemm_n_fac_by_tcm_size(kesu_hal_core_type core);
uint8_t get_gemm_n_fac_by_actv_bw(uint8_t actv_bw);
uint8_t get_gemm_m_min(uint8_t wgt_bw);
uint16_t get_gemm_m_max(uint8_t wgt_bw);
uint16_t get_elemwise_n_max(uint8_t bw);
uint8_t get_elemwise_k_factor(uint8_t in_bw, uint8_t wgt_bw, uint8_t out_bw, uint8_t wgt_is_scalar);
uint32_t get_k_max_by_row_stride(uint8_t in_bw, uint8_t wgt_bw, uint8_t out_bw);
uint16_t get_elemwise_k_max(uint8_t in_bw);
uint8_t get_row_size_factor(uint8_t bw);

// ---- Addresses, dimensions, strides ------------------------------------------

uint32_t hw_cfg_get_in_addr(const Kesu_HW_Config_V6 *cfg);
uint32_t hw_cfg_get_out_addr(const Kesu_HW_Config_V6 *cfg);
uint32_t hw_cfg_get_wgt_addr(const Kesu_HW_Config_V6 *cfg);
// Multiples of 16 below 4 GB.
HAL_RESULT hw_cfg_set_in_addr(hw_cfg_t cfg, uint64_t addr);
HAL_RESULT hw_cfg_set_out_addr(hw_cfg_t cfg, uint64_t addr);
HAL_RESULT hw_cfg_set_wgt_addr(hw_cfg_t cfg, uint64_t addr);

// Multiple of 32 below 4 GB; a non-zero address also sets `bias_en`.
HAL_RESULT hw_cfg_set_bias_addr(hw_cfg_t cfg, uint64_t addr);
// The bias address when `bias_en` is set, else 0.
uint32_t hw_cfg_get_bias_addr(const Kesu_HW_Config_V6 *cfg);

// Post-processing (batch-norm or PReLU) buffer: stored as a signed 24-bit offset
// in 32-byte units from the bias buffer, or in the bias field itself when that is
// 0. Set the bias address first on a node that has both.
HAL_RESULT hw_cfg_set_pp_buf_addr(hw_cfg_t cfg, uint64_t addr);
uint32_t hw_cfg_get_pp_buf_addr(const Kesu_HW_Config_V6 *cfg);

// Coprocessor completion packet: multiple of 32 below 4 GB; the write enable
// becomes (address != 0).
HAL_RESULT hw_cfg_set_coproc_addr(hw_cfg_t cfg, uint64_t addr);
void set_cfg_jobCompCoProcTcmAddr(hw_cfg_t cfg, uint32_t addr);
void set_cfg_jobCompCoProcWrEnable(hw_cfg_t cfg, uint8_t enable);

// N, M and K of non-convolution nodes; refused on convolution-family nodes.
uint16_t hw_cfg_get_N(const Kesu_HW_Config_V6 *cfg);
uint32_t hw_cfg_get_M(const Kesu_HW_Config_V6 *cfg);
uint32_t hw_cfg_get_K(const Kesu_HW_Config_V6 *cfg);
HAL_RESULT hw_cfg_set_N(hw_cfg_t cfg, uint32_t n);
HAL_RESULT hw_cfg_set_M(hw_cfg_t cfg, uint32_t m);  // even
HAL_RESULT hw_cfg_set_K(hw_cfg_t cfg, uint32_t k);  // even
// No checks: N = rows, K = cols / 2, M = wgt_rows / 2 (element-wise nodes:
// rows / 2, or 1 for fewer than 2 rows).
void hw_cfg_set_matrix_dims(hw_cfg_t cfg, uint32_t in_rows, uint32_t in_cols, uint32_t wgt_rows);

uint16_t hw_cfg_get_row_idx_in(const Kesu_HW_Config_V6 *cfg);
uint16_t hw_cfg_get_row_idx_out(const Kesu_HW_Config_V6 *cfg);
HAL_RESULT hw_cfg_set_row_idx_in(hw_cfg_t cfg, uint32_t idx);   // below 512
HAL_RESULT hw_cfg_set_row_idx_out(hw_cfg_t cfg, uint32_t idx);  // below 512

uint32_t hw_cfg_get_in_row_stride(const Kesu_HW_Config_V6 *cfg);
uint32_t hw_cfg_get_out_row_stride(const Kesu_HW_Config_V6 *cfg);
// Multiples of 8 on convolution-family nodes, of 16 on all others.
HAL_RESULT hw_cfg_set_in_row_stride(hw_cfg_t cfg, const uint32_t *stride);
HAL_RESULT hw_cfg_set_out_row_stride(hw_cfg_t cfg, const uint32_t *stride);
uint32_t hw_cfg_get_wgt_row_stride(const Kesu_HW_Config_V6 *cfg);
HAL_RESULT hw_cfg_set_wgt_row_stride(hw_cfg_t cfg, const uint32_t *stride);  // multiple of 16
// Multiples of 8; a stride that cannot be stored leaves both fields unchanged.
HAL_RESULT hw_cfg_set_conv_slice_strides(hw_cfg_t cfg, uint32_t in_stride, uint32_t out_stride);
void hw_cfg_get_conv_slice_strides(const Kesu_HW_Config_V6 *cfg, uint32_t *in_stride, uint32_t *out_stride);

uint32_t hw_cfg_get_wgt_size(const Kesu_HW_Config_V6 *cfg);
HAL_RESULT hw_cfg_set_wgt_size(hw_cfg_t cfg, const uint32_t *size);  // below 2^24
// The element-wise scalar constant (overwrites the weight address).
void hw_cfg_set_scalar_const(hw_cfg_t cfg, uint32_t value);
HAL_RESULT set_cfg_wgt_zero_point(hw_cfg_t cfg, int32_t zero_point);  // signed 16 bits, refused beyond
// 0 on CV_SCALING_OP nodes (the scaling ratio lives there).
uint16_t hw_cfg_get_in_circ_buf_rows_delta(const Kesu_HW_Config_V6 *cfg);
uint16_t hw_cfg_get_out_circ_buf_rows_delta(const Kesu_HW_Config_V6 *cfg);

// ---- Operation type, bit widths, shifts --------------------------------------

uint8_t hw_cfg_get_op_type(const Kesu_HW_Config_V6 *cfg);
HAL_RESULT hw_cfg_set_op_type(hw_cfg_t cfg, uint32_t op_type);  // below 20
uint8_t hw_cfg_is_op_gemm_diag(const Kesu_HW_Config_V6 *cfg);   // type 13
uint8_t hw_cfg_is_rwdp_op_type(const Kesu_HW_Config_V6 *cfg);   // type 13 (the estimator's RWDP flag)
uint8_t hw_cfg_is_elemwise_op_mul(const Kesu_HW_Config_V6 *cfg);  // 8 or 13
uint8_t hw_cfg_is_gemm_op_type(const Kesu_HW_Config_V6 *cfg);     // 0..3
uint8_t hw_cfg_is_conv_op_type(const Kesu_HW_Config_V6 *cfg);     // 4 5 6 10 12 15 16 17
uint8_t hw_cfg_is_elemwise_op_type(const Kesu_HW_Config_V6 *cfg); // 7 8 9 13 18 19
uint8_t hw_cfg_is_softmax_enabled(const Kesu_HW_Config_V6 *cfg);
uint8_t hw_cfg_is_layernorm_enabled(const Kesu_HW_Config_V6 *cfg);

// Width in bits of a Data_BitWidth code; a code above 7 is reported and gives 4.
uint8_t hw_cfg_get_bw(uint32_t code);
uint8_t hw_cfg_get_in_bw(const Kesu_HW_Config_V6 *cfg);
uint8_t hw_cfg_get_out_bw(const Kesu_HW_Config_V6 *cfg);
uint8_t hw_cfg_get_wgt_bw(const Kesu_HW_Config_V6 *cfg);
uint8_t hw_cfg_get_in_type(const Kesu_HW_Config_V6 *cfg);
uint8_t hw_cfg_get_out_type(const Kesu_HW_Config_V6 *cfg);
uint8_t hw_cfg_get_wgt_type(const Kesu_HW_Config_V6 *cfg);
// Widths 3, 4, 6, 8, 10, 12, 16, 32 bits; signedness 1 signed.
HAL_RESULT hw_cfg_set_in_bw(hw_cfg_t cfg, uint32_t bits, uint32_t is_signed);
HAL_RESULT hw_cfg_set_out_bw(hw_cfg_t cfg, uint32_t bits, uint32_t is_signed);
HAL_RESULT hw_cfg_set_wgt_bw(hw_cfg_t cfg, uint32_t bits, uint32_t is_signed);
// Copies the three codes and signedness bits (not gemm_out_r_shift_on).
void set_cfg_bw_param(hw_cfg_t cfg, const Data_BitWidth_Type *bw);
// Compute-unit right shift: GEMM and convolution 0 or 8, element-wise 0, 7, 15, 16.
HAL_RESULT hw_cfg_set_cu_r_shift_on(hw_cfg_t cfg, uint32_t shift);

// ---- Flags, control, sequencing ------------------------------------------------

void hw_cfg_set_core_sel_affinity(hw_cfg_t cfg, uint32_t core, uint32_t affinity);
uint8_t hw_cfg_get_core_id(const Kesu_HW_Config_V6 *cfg);
kesu_hal_core_type hw_cfg_get_core_type(const Kesu_HW_Config_V6 *cfg, const kesu_hal_core_type_info *info);
void hw_cfg_set_sync_gate_bits(hw_cfg_t cfg, uint32_t sync, uint32_t gate);
HAL_RESULT hw_cfg_set_full_offload(hw_cfg_t cfg);
uint8_t hw_cfg_is_full_offload_set(const Kesu_HW_Config_V6 *cfg);
// Last node: `last_node` and `IRQ_enable` = is_last; a last node's next pointer
// is cleared (its csid bits are kept).
void hw_cfg_set_last_node(hw_cfg_t cfg, uint8_t is_last);
void set_cfg_last_node(hw_cfg_t cfg);
uint32_t hw_cfg_get_nextCfg(const Kesu_HW_Config_V6 *cfg);
// `*value` is a 26-bit encoded pointer when `is_encoded`, else a byte address
// (multiple of 64, below 4 GB). Clears `last_node` and `IRQ_enable`.
HAL_RESULT hw_cfg_set_nextCfg(hw_cfg_t cfg, const uint64_t *value, uint8_t is_encoded);
void hw_cfg_set_arb_lock(hw_cfg_t cfg);
void hw_cfg_reset_rpt_arb_lock(hw_cfg_t cfg);
HAL_RESULT hw_cfg_set_client_id(hw_cfg_t cfg, uint32_t id);  // below 64, else HAL_HW_SPEC_VIOLATION
HAL_RESULT hw_cfg_set_node_id(hw_cfg_t cfg, uint32_t id);    // below 1024
uint8_t hw_cfg_is_bias_en(const Kesu_HW_Config_V6 *cfg);
void hw_cfg_set_bias_en(hw_cfg_t cfg);
uint8_t hw_cfg_is_pp_buf_set(const Kesu_HW_Config_V6 *cfg);
uint8_t bw_cfg_is_BN_enabled(const Kesu_HW_Config_V6 *cfg);
uint8_t hw_cfg_is_act_enabled(const Kesu_HW_Config_V6 *cfg);
uint8_t hw_cfg_is_quant_enabled(const Kesu_HW_Config_V6 *cfg);
uint8_t hw_cfg_is_loopback_en(const Kesu_HW_Config_V6 *cfg);
void hw_cfg_set_loopback_params(hw_cfg_t cfg, uint8_t loopback_en, uint8_t output_write_en, uint8_t format);
void hw_cfg_set_output_write_en(hw_cfg_t cfg, uint8_t enable);
void set_cfg_reuse_wgts(hw_cfg_t cfg, uint8_t reuse);
uint8_t get_cfg_reuse_wgts(const Kesu_HW_Config_V6 *cfg);
uint8_t hw_cfg_is_weight_interleave_en(const Kesu_HW_Config_V6 *cfg);
void set_cfg_weight_interleave_dis(hw_cfg_t cfg, uint8_t disable);
void set_cfg_weight_param(hw_cfg_t cfg, uint8_t interleave_on);
void hw_cfg_enable_interleave_mode(hw_cfg_t cfg);
void set_cfg_gemm_out_trans(hw_cfg_t cfg, uint8_t transposed);
void hw_cfg_set_wgt_disable_params(hw_cfg_t cfg);
// A non-zero flag is written on convolution-family nodes only; matrix-product
// and other nodes keep the bit clear.
void hw_cfg_set_back_skip_mode_out(hw_cfg_t cfg, uint8_t flag);
HAL_RESULT hw_cfg_set_front_skip_mode_out(hw_cfg_t cfg, uint8_t flag);
HAL_RESULT hw_cfg_set_conv_padding_mode(hw_cfg_t cfg, uint32_t mode);  // 0 zero, 1 repeat
HAL_RESULT hw_cfg_set_wgt_compress_mode(hw_cfg_t cfg, compression_mode_t mode);
HAL_RESULT hw_cfg_set_compression_params(hw_cfg_t cfg, uint8_t in_decompress, uint8_t out_compress,
                                         uint8_t bfmc_transpose, uint8_t bfmc_sparsity_value);
void hw_cfg_get_compression_params(const Kesu_HW_Config_V6 *cfg, uint8_t *in_decompress, uint8_t *out_compress);
HAL_RESULT hw_cfg_set_packing_mode(hw_cfg_t cfg, packed_row_format_t rd_req, packed_row_format_t wr_req);
void hw_cfg_get_packing_mode(const Kesu_HW_Config_V6 *cfg, uint8_t *rd, uint8_t *wr);
void kesu_hw_cfg_set_mem_type(hw_cfg_t cfg, hw_cfg_mem_type mem_type);
hw_cfg_mem_type kesu_hw_cfg_get_mem_type(const Kesu_HW_Config_V6 *cfg);

// ---- Element-wise operand controls ------------------------------------------

uint8_t hw_cfg_get_elem_const_enable(const Kesu_HW_Config_V6 *cfg);
uint8_t hw_cfg_is_elemwise_wgt_scalar(const Kesu_HW_Config_V6 *cfg);
uint8_t hw_cfg_is_wgt_scale_en(const Kesu_HW_Config_V6 *cfg);
uint8_t hw_cfg_is_elem_const_enabled(const Kesu_HW_Config_V6 *cfg);  // element-wise nodes only
void hw_cfg_set_elem_const_enable(hw_cfg_t cfg, const uint8_t *flag);
uint8_t hw_cfg_is_elem_col_bcast_enable(const Kesu_HW_Config_V6 *cfg);
uint8_t hw_cfg_is_elem_row_bcast_enable(const Kesu_HW_Config_V6 *cfg);
void hw_cfg_set_broadcast_params(hw_cfg_t cfg, uint8_t rpt_row);
void hw_cfg_set_ctrl_param(hw_cfg_t cfg, const elemwise_cu_params_t *params);
void hw_cfg_set_saved_param(hw_cfg_t cfg, const saved_param_config_t *saved);
HAL_RESULT hw_cfg_set_elem_actv_str(hw_cfg_t cfg, uint8_t non_bcast_or_scalar);
HAL_RESULT hw_cfg_set_elem_wgt_str(hw_cfg_t cfg);

// ---- Convolution fields ------------------------------------------------------------

// Kernel size, or the input plane for a global max or average pool.
void hw_cfg_conv_get_kernel_x_y(const Kesu_HW_Config_V6 *cfg, uint32_t *kx, uint32_t *ky);
void hw_cfg_conv_get_dilation_x_y(const Kesu_HW_Config_V6 *cfg, uint32_t *dx, uint32_t *dy);
uint8_t hw_cfg_conv_get_inline_pooling_mode(const Kesu_HW_Config_V6 *cfg);
// Batch-norm or dequantisation shift in bits: 4 times the signed 4-bit field.
void hw_cfg_conv_get_scale_shift(const Kesu_HW_Config_V6 *cfg, int16_t *shift);

// ---- Skip counts ---------------------------------------------------------------------

// Counts are stored in units of one element, or of two when a 3- or 4-bit operand
// takes part (convolution: the input; element-wise: input, weights and output;
// other types: input and weights).
uint32_t hw_cfg_get_front_skip_cnt_in(const Kesu_HW_Config_V6 *cfg);
uint32_t hw_cfg_get_back_skip_cnt_in(const Kesu_HW_Config_V6 *cfg);
void hw_cfg_get_skip_cnt_in(const Kesu_HW_Config_V6 *cfg, uint32_t *front, uint32_t *back);
void hw_cfg_set_skip_cnt_in(hw_cfg_t cfg, uint32_t front, uint32_t back);

// ---- Repeat (super node) fields -----------------------------------------------

uint8_t hw_cfg_get_repeat_cnt(const Kesu_HW_Config_V6 *cfg);
HAL_RESULT hw_cfg_set_repeat_cnt(hw_cfg_t cfg, const uint8_t *count);
uint8_t hw_cfg_get_rpt_wgt_reuse(const Kesu_HW_Config_V6 *cfg);
void hw_cfg_set_rpt_wgt_reuse(hw_cfg_t cfg, uint8_t reuse);
void hw_cfg_get_repeat_start_end_params(const Kesu_HW_Config_V6 *cfg, uint8_t *start, uint8_t *end);
uint32_t hw_cfg_get_in_addr_incr(const Kesu_HW_Config_V6 *cfg);
uint32_t hw_cfg_get_out_addr_incr(const Kesu_HW_Config_V6 *cfg);
uint32_t hw_cfg_get_wgt_addr_incr(const Kesu_HW_Config_V6 *cfg);
// Multiples of 16 below 16 MB.
HAL_RESULT hw_cfg_set_in_addr_incr(hw_cfg_t cfg, const uint32_t *incr);
HAL_RESULT hw_cfg_set_out_addr_incr(hw_cfg_t cfg, const uint32_t *incr);
HAL_RESULT hw_cfg_set_wgt_addr_incr(hw_cfg_t cfg, const uint32_t *incr);
uint32_t hw_cfg_get_bias_addr_incr(const Kesu_HW_Config_V6 *cfg);
HAL_RESULT hw_cfg_set_bias_addr_incr(hw_cfg_t cfg, const uint32_t *incr);  // multiple of 32, below 8192
uint32_t hw_cfg_get_coproc_addr_incr(const Kesu_HW_Config_V6 *cfg);
HAL_RESULT hw_cfg_set_coproc_addr_incr(hw_cfg_t cfg, uint32_t incr);       // multiple of 32, below 8192
// Batch-norm increment: 0, 1, 2 or 4 times the bias increment (see the field
// table); used only when the selector is 13 or BN_Scaling_mode is odd.
uint32_t hw_cfg_get_bn_addr_incr(const Kesu_HW_Config_V6 *cfg);
HAL_RESULT hw_cfg_set_bn_addr_incr(hw_cfg_t cfg, const uint32_t *incr);
// All repeat fields at once. Every value is checked before anything is written.
HAL_RESULT set_cfg_repeat_job_params(hw_cfg_t cfg, uint32_t rpt_cnt, uint32_t in_incr, uint32_t wgt_incr,
                                     uint32_t out_incr, uint32_t bias_incr, uint32_t bn_incr,
                                     uint8_t is_start, uint8_t is_end);

// ---- Scratch-buffer flags ------------------------------------------------------

HAL_RESULT hw_cfg_set_ubuf_sb_flags(hw_cfg_t cfg, uint8_t in_rd, uint8_t wgt_rd, uint8_t out_wr);
HAL_RESULT hw_cfg_set_ubuf_sb_clear_flag(hw_cfg_t cfg, uint8_t clear);

// Utilities shared by the configurators of the online-configured HAL: data
// types and widths, the records a configurator carves (job sets, op entries,
// per-node records, coprocessor packets), tensor descriptions, layer-type
// mapping, walks over node lists and job sets, joining of sub-ops, the loopback
// decision at the seam of two linked ops, the sub-job driver through which the
// recurrent and normalisation configurators build their GEMM and element-wise
// parts; node buffer sizes and the cache-flag optimisation; re-basing of
// element-wise and GEMM chains and the stand-alone element-wise layer entries.
#pragma once

#include <cstdint>

#include "kesu_hal_legacy.h"
#include "kesu_hw_cfg_types.h"

namespace hal_legacy {

// The step a sub-job builder performs.
typedef enum : uint8_t { GET_REQ = 0, INIT = 1, INIT_COMPLETE = 2, REINIT = 3 } buf_update_type_t;

typedef struct {
    uint16_t num_hw_jobs;
    uint16_t num_sw_jobs;
} num_jobs_t;

// Optional context of an element-wise op (its entry's op_info).
typedef struct {
    uint32_t job1_process_scratch_mem_size;
    uint32_t job2_process_scratch_mem_size;
    uint32_t inp1_data_size;
    uint32_t inp2_data_size;
    num_jobs_t num_jobs_list[3];
} kesu_hal_elemop_ctx_t;

// The request record of an element-wise job: the layer description (its input
// is the first operand, its weight the second) and the node-wide extras.
typedef struct {
    const elemwise_cu_params_t *p_cu_param;  // none: no compute-unit controls
    kesu_hal_super_op *p_op;
    const saved_param_config_t *saved_param;  // none: no saved parameters
    kesu_hal_core_type core_type;
    void *p_tile_info;
    uint8_t force_extn_cfg : 1;
    uint8_t extn_cfg_rqrd : 1;
    uint8_t in_cmpr_en : 1;
    uint8_t out_cmpr_en : 1;
    uint8_t in_packed_row_mode : 1;
    uint8_t out_packed_row_mode : 1;
    // A SUB whose operands were exchanged to keep a broadcast operand second:
    // the node adds the negated second operand (first minus second).
    uint8_t negate_second : 1;
    // A job of a softmax or layer norm: that layer lays out, sizes and
    // checks the buffers its jobs read and write.
    uint8_t outer_sized : 1;
} elemwise_op;
typedef elemwise_op elemwise_op_t;

// The GEMM and element-wise builders, reached by the sub-job driver and the
// element-wise layer entries through the dispatch table (kesu_hal_sub_builders).
typedef HAL_RESULT (*kesu_hal_elemwise_get_req_fn)(elemwise_op *rec, kesu_hal_op_req *req, KESU_HAL_LAYER_TYPE type,
                                                   uint8_t is_subop);
typedef HAL_RESULT (*kesu_hal_elemwise_init_fn)(kesu_hal_cfg *op, KESU_HAL_LAYER_TYPE type, elemwise_op *rec,
                                                Kesu_HAL_SimpleMemMgr *smm, Kesu_HAL_SimpleMemMgr *smm_cfg,
                                                Kesu_HAL_SimpleMemMgr *smm_coproc, kesu_hal_op_req *req,
                                                uint16_t *num_hw_jobs, uint8_t is_subop,
                                                kesu_hal_op_kesu_info *kesu_info);
typedef HAL_RESULT (*kesu_hal_gemm_get_req_fn)(void *gemm, kesu_hal_op_req *req, KESU_HAL_LAYER_TYPE type,
                                               uint8_t is_subop, uint8_t is_ext_cfg_en);
typedef HAL_RESULT (*kesu_hal_gemm_init_sub_op_fn)(void *gemm, kesu_hal_op_req *req, Kesu_HAL_SimpleMemMgr *smm,
                                                   Kesu_HAL_SimpleMemMgr *smm_cfg, Kesu_HAL_SimpleMemMgr *smm_coproc,
                                                   kesu_hal_cfg *op, KESU_HAL_LAYER_TYPE type, uint16_t *num_hw_jobs,
                                                   uint8_t is_subop, kesu_hal_op_kesu_info *kesu_info,
                                                   uint8_t is_ext_cfg_en);

// ---- Data types and widths ----------------------------------------------------------------

// Width code and sign of a HAL data type; HAL_UNSUPPORTED_PARAMETER above 15.
HAL_RESULT get_bitwidth_sign(uint8_t data_type, Data_BitWidth *code, uint8_t *is_signed);
// Fills input, then weight, then output; the first failing conversion stops.
HAL_RESULT kesu_hal_set_data_bw_type(uint8_t in_type, uint8_t wgt_type, uint8_t out_type, Data_BitWidth_Type *bw);
bool kesu_hal_is_not_supported_bw(uint8_t bits);
uint8_t kesu_hal_get_bitwidth_from_tensor(const kesu_hal_tensor_t *tensor);
uint8_t get_hal_data_type_bit_width(uint32_t data_type);
// N = second-to-last dimension, K = last of the input, M = second-to-last of
// the weight; a tensor with fewer dimensions counts the missing ones as 1.
// Any pointer may be none. HAL_FAIL for a missing tensor that is asked for or
// a dimension that does not fit 16 bits.
HAL_RESULT get_matrix_dims_op(const kesu_hal_tensor_t *input, const kesu_hal_tensor_t *weight, uint16_t *N, uint16_t *K,
                              uint16_t *M);
HAL_RESULT get_matrix_dims(const kesu_hal_base_layer_t *layer, uint16_t *N, uint16_t *K, uint16_t *M);
// Every node is written in its full 128-byte form.
bool kesu_hal_actv_rqrd_extn_cfg(const void *act);
bool kesu_hal_bn_addr_rqrd_extn_cfg(const void *layer);
bool kesu_hal_is_extn_cfg_rqrd(const void *layer);
bool kesu_hal_is_tensor_quantizable(const kesu_hal_tensor_t *tensor);
bool is_extn_cfg_req_act_type(uint32_t activation_type);

// ---- Records a configurator carves ----------------------------------------------------------

// Cuts the chain from `head` into job sets (hardware) or wraps a software list.
kesu_hal_job_set_t *create_job_set(Kesu_HAL_SimpleMemMgr *smm, uint8_t list_type, uint16_t num_nodes, void *head);
kesu_hal_client_op_list_legacy *create_client_op_list(Kesu_HAL_SimpleMemMgr *smm, uint8_t layer_type,
                                                      uint16_t num_nodes, uint32_t in_addr, uint32_t out_addr);
void update_client_op_ptrs_legacy(kesu_hal_client_op_list_legacy *entry, uint32_t in, uint32_t out, uint32_t wgt);
HAL_RESULT kesu_hal_cache_info_init(int32_t num_nodes, Kesu_HAL_SimpleMemMgr *smm, kesu_cache_clean_t flags,
                                    kesu_config_virt_addr_info_t **first, Kesu_HW_Config_V6 *first_cfg);
HAL_RESULT kesu_hal_set_HW_model_buffers(kesu_config_virt_addr_info_t *rec, uint32_t wgt, uint32_t bias, uint32_t bn);
Kesu_HW_Config_V6 *get_HW_cfg(const kesu_hal_job_set_t *job_set);
uint32_t kesu_hal_virt_ptr_info_get_req(uint32_t n);
void update_layer_static_mem(uint16_t num_nodes, uint16_t num_job_sets, kesu_hal_op_req *op_req, uint8_t extn_cfg,
                             uint8_t is_subop);
uint32_t kesu_hal_coproc_get_mem(uint32_t num_nodes);
HAL_RESULT kesu_hal_coproc_init(kesu_hal_cfg *op, Kesu_HAL_SimpleMemMgr *smm);

// ---- Tensor descriptions ------------------------------------------------------------------------

// HAL_FAIL (nothing written) when the element count or the byte size does not fit 32 bits.
HAL_RESULT kesu_hal_update_tensor(kesu_hal_tensor_t *tensor, uint8_t ndim, uint8_t type, kesu_hal_tensor_flags flags,
                                  const uint32_t *dims, void *data, uint8_t cache_op_hints_set, uint8_t cache_op_flush,
                                  uint8_t cache_op_invalidate, uint8_t tensor_mem_type, uint8_t is_model_io,
                                  uint8_t use_ubuf_sb);
uint8_t kesu_hal_get_cache_flags(const kesu_hal_tensor_t *tensor);
HAL_RESULT kesu_hal_udpate_cache_flags(kesu_cache_clean_t *flags, const kesu_hal_tensor_t *input,
                                       const kesu_hal_tensor_t *weight, const kesu_hal_tensor_t *output);
// Fields of kesu_cache_clean_t.
inline constexpr uint32_t KESU_CACHE_WEIGHT_SHIFT = 0, KESU_CACHE_INPUT_SHIFT = 2, KESU_CACHE_OUTPUT_SHIFT = 4;
inline uint8_t cache_field(kesu_cache_clean_t f, uint32_t shift) { return (uint8_t)((f >> shift) & 3u); }
inline void set_cache_field(kesu_cache_clean_t *f, uint32_t shift, uint32_t v) {
    *f = (kesu_cache_clean_t)((*f & ~(3u << shift)) | ((v & 3u) << shift));
}

// ---- Layer types and regions of interest ------------------------------------------------------

// 255 for a type without a node operation.
uint8_t map_HAL_layer_to_HW_op_type(uint32_t type, const kesu_hal_tensor_t *input);
HAL_RESULT validate_roi(const kesu_hal_roi_info_t *roi);
bool kesu_hal_has_roi(const kesu_hal_roi_info_t *roi);

// ---- Walks ---------------------------------------------------------------------------------------

kesu_config_virt_addr_info_t *kesu_hal_advance_virt_addr_list_by_legacy(kesu_config_virt_addr_info_t *rec, uint16_t n);
// The next record; past a job set's last record the next job set's first.
// HAL_FAIL when there is none.
HAL_RESULT kesu_hal_advance_virt_addr_legacy(kesu_hal_job_set_t **job_set, kesu_config_virt_addr_info_t **rec);
HAL_RESULT kesu_hal_advance_nodes_in_jobset_legacy(const kesu_hal_job_set_t *view, uint16_t n, kesu_hal_job_set_t *dest);
HAL_RESULT kesu_hal_get_hw_sw_job_info(uint8_t *is_curr_op_split, const kesu_hal_job_set_t *job_set,
                                       const num_jobs_t *list, uint16_t op_idx, kesu_config_virt_addr_info_t **rec);
Kesu_HW_Config_V6 *kesu_hal_get_hw_cfg_ptr_legacy(const kesu_hal_job_set_t *job_set);
Kesu_HW_Config_V6 *get_last_hw_job_cfg(kesu_hal_job_set_t *first);
kesu_config_virt_addr_info_t *get_last_virt_addr(kesu_hal_job_set_t *first);

// ---- Fused-op description ------------------------------------------------------------------------

int32_t *get_bias_buf(const kesu_hal_super_op *op);
bool is_bias_enabled(const kesu_hal_super_op *op);
void *get_bn_buf(const kesu_hal_super_op *op);
bool is_bn_enabled(const kesu_hal_super_op *op);
void *get_prelu_buf(const kesu_hal_super_op *op);
bool is_prelu_enabled(const kesu_hal_super_op *op);
HAL_RESULT kesu_hal_update_super_op(kesu_hal_super_op *op, kesu_hal_tensor_t *input, kesu_hal_tensor_t *weight,
                                    kesu_hal_tensor_t *output, int32_t *bias, const kesu_hal_BN_dequant_param_t *bn,
                                    void *bn_scale_buf, void *prelu_scale_buf, const hal_quant_param_t *quant,
                                    const hal_activation_param_t *act, uint8_t cu_shift, kesu_hal_layer_flags_t flags,
                                    uint8_t is_awm_enbled, const kesu_hal_roi_info_t *roi, uint8_t session_type);
// The post-processing of a node from the fused-op description, in the order the
// encoders need (after the bias address): activation, batch norm (bn_mode 1 or
// 3) or dequantisation (2), and requantisation (the type's default when off).
HAL_RESULT kesu_hal_set_super_op_pp_params(Kesu_HW_Config_V6 *cfg, const kesu_hal_super_op *op);

// ---- Sub-ops, loopback, the sub-job driver ------------------------------------------------------

HAL_RESULT kesu_hal_join_sub_ops(kesu_hal_cfg *op1, kesu_hal_cfg *op2);
void enable_output_local_fwd(Kesu_HW_Config_V6 *last_cfg1, kesu_hal_cfg *op2, uint32_t out_addr1, uint32_t in_addr2,
                             kesu_hal_client_op_list_legacy *last_entry1, uint8_t keep_output);
HAL_RESULT kesu_hal_call_get_req_init(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE type,
                                      Kesu_HAL_SimpleMemMgr *smm, Kesu_HAL_SimpleMemMgr *smm_cfg,
                                      Kesu_HAL_SimpleMemMgr *smm_coproc, kesu_hal_op_req *op_req,
                                      buf_update_type_t step, uint16_t *num_hw_jobs, uint8_t is_sub_op,
                                      uint8_t extn_cfg);

// ---- Node buffer sizes and the cache-flag optimisation ----------------------------------------

// Sizes of a node's buffers; HAL_FAIL (sizes left as they were) when a size
// cannot be computed or does not fit 32 bits.
HAL_RESULT kesu_hal_update_tensor_size(kesu_config_virt_addr_info_t *rec);
// 64-bit so that no product wraps; UINT64_MAX when the skip exceeds the row.
uint64_t kesu_hal_get_matrix_size(uint32_t rows, uint32_t cols, uint32_t bits, uint32_t stride, uint32_t skip);
uint64_t kesu_hal_get_buffer_size_rpt_cnt(uint32_t rows, uint32_t cols, uint32_t bits, uint32_t stride, uint32_t skip,
                                          uint32_t count, uint32_t incr);
uint8_t kesu_hal_get_out_skip_cnt_lshift(uint32_t packed_width_codes, uint32_t op_type);
// Convolution spans; UINT64_MAX when the node's fields make no span.
uint64_t kesu_hal_get_conv_in_matrix_size(const Kesu_HW_Config_V6 *cfg);
uint64_t kesu_hal_get_conv_out_matrix_size(const Kesu_HW_Config_V6 *cfg, uint32_t channels, uint32_t width,
                                           uint32_t height);
uint64_t kesu_hal_get_conv_last_in_row_size(const Kesu_HW_Config_V6 *cfg, uint32_t width);
uint64_t kesu_hal_get_conv_last_out_row_size(const Kesu_HW_Config_V6 *cfg, uint32_t width, uint32_t channels);
// All ones after its line when the front skip cannot be encoded.
uint32_t kesu_hal_get_front_skip_cnt_in(const Kesu_HW_Config_V6 *cfg);
bool is_x_split(const Kesu_HW_Config_V6 *cfg, uint32_t width, uint32_t in_row_stride);
void kesu_hal_transconv_remove_output_overlap(const Kesu_HW_Config_V6 *cfg, uint32_t *h_overlap_out,
                                              uint32_t *w_overlap_out);

inline constexpr uint32_t KESU_HAL_CACHE_OPT_BYTES_PER_NODE = 42;
inline constexpr uint32_t KESU_HAL_CACHE_OPT_MAX_NODES = 16384;
inline constexpr uint32_t KESU_HAL_CACHE_OPT_INIT_SCRATCH = 1024;

HAL_RESULT update_hw_buffer_sizes_op(kesu_hal_cfg *op);
HAL_RESULT kesu_hal_get_scratch_size_cache_flags_update(kesu_hal_cfg *op, uint32_t *size);
// HAL_FAIL when the scratch is smaller than the size above.
HAL_RESULT kesu_hal_op_cache_flags_update(kesu_hal_cfg *op, void *scratch, uint32_t scratch_size);
HAL_RESULT kesu_hal_op_cache_flags_update_int(kesu_hal_cfg *op, void *scratch, uint32_t scratch_size, int32_t *total);
void kesu_hal_ubuf_sb_get_flags(const kesu_hal_base_layer_t *layer, uint8_t *input, uint8_t *weight, uint8_t *output);

// ---- Re-basing and the element-wise layer entries -----------------------------------------------

HAL_RESULT kesu_hal_elemwise_reinit(uint32_t in1, uint32_t in2, uint32_t out, uint16_t num_nodes,
                                    kesu_hal_job_set_t *view);
HAL_RESULT hal_gemm_update_wgt_buffers(uint16_t num_nodes, uint32_t wgt, kesu_hal_job_set_t *view);
HAL_RESULT hal_gemm_update_io_buffers(uint16_t num_nodes, uint32_t in, uint32_t out, kesu_hal_job_set_t *view);
HAL_RESULT hal_gemm_update_buffers(uint16_t num_nodes, uint32_t in, uint32_t wgt, uint32_t out,
                                   kesu_hal_job_set_t *view);

// The constraints every layer type shares: unknown types and the global average
// pool are refused with 4 ("ERR unsupported Layer N"); softmax and layer norm
// pass; any other layer whose weight is DBNC-compressed in a 3-, 6-, 10- or
// 12-bit type is refused with 5 (that codec does not take those widths).
HAL_RESULT kesu_hal_common_constraint_check(const void *layer, KESU_HAL_LAYER_TYPE type);

// Operand order of an element-wise layer: true when the input and the weight
// must be exchanged (the input does not have the output's shape, the weight does).
bool assign_tensors(const kesu_hal_super_op *op);
// Exchanges an element-wise description's input and weight together with
// their row strides and skips: each operand keeps the rows of its own tensor
// wherever it stands.
void exchange_elemwise_operands(kesu_hal_super_op *op);
HAL_RESULT set_scalar_tensor(kesu_hal_tensor_t *tensor, kesu_hal_tensor_t *dest);
HAL_RESULT kesu_hal_elemop_get_req(kesu_hal_super_op *op, kesu_hal_op_req *req, KESU_HAL_LAYER_TYPE type);
HAL_RESULT kesu_hal_elemop_init(kesu_hal_cfg *op, kesu_hal_super_op *desc, void *static_mem, kesu_hal_op_req *req,
                                KESU_HAL_LAYER_TYPE type, kesu_hal_op_kesu_info *kesu_info);
HAL_RESULT kesu_hal_elemop_init_complete(kesu_hal_cfg *op, kesu_hal_super_op *desc, kesu_hal_op_req *req);
HAL_RESULT kesu_hal_elemop_reinit(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                                  kesu_hal_reinit_type kind, void *arg);
HAL_RESULT kesu_hal_elem_update_io_buffer(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                                          kesu_hal_update_in_out_buffers *bufs);

}  // namespace hal_legacy

// The softmax and layer-norm configurators of the online-configured HAL.
//
// Both layers work row by row (the last input dimension is the row of K
// elements, the dimensions before it count the rows R) with two element-wise
// jobs that the element-wise configurator builds:
//   softmax     job 1 adds the negated row maximum, dequantises, takes the
//               exponent (16-bit result) and saves the reciprocal of each row's
//               sum; job 2 multiplies by that reciprocal and requantises;
//   layer norm  job 1 subtracts the row mean and saves the reciprocal of the
//               row's deviation; job 2 multiplies by it, applies the per-column
//               gamma and beta and requantises.
// The rows go in row jobs of Rj rows (at most 64, and as many as fit the input
// memory); the two nodes of a row job repeat over the full row jobs, and one
// more pair of nodes takes the residual rows. Job 1 loops its result back into
// job 2 inside the core, unless a layer norm with gamma and long rows splits
// job 2 into blocks of 512 columns, which then work in place on the output.
#pragma once

#include <cstdint>

#include "kesu_hal_legacy_utils.h"

namespace hal_legacy {

typedef struct {
    kesu_hal_base_layer_t layer;  // input and output; cu_shift is job 2's right shift
    uint8_t inQ, outQ;            // Q factors of job 1's exponent
    uint16_t in_shift : 5;
    uint16_t out_shift : 5;
    uint16_t is_matrix_mode : 1;  // one softmax over all elements instead of per row
    uint16_t reserved : 5;
    int16_t in_scale;  // with in_shift: dequantisation of the input in job 1
    int16_t out_scale, out_offset;  // with out_shift: requantisation of the output in job 2
    uint32_t input_row_stride, output_row_stride;  // bytes; 0: K elements packed
} kesu_hal_softmax;
typedef kesu_hal_softmax kesu_hal_softmax_t;

typedef struct {
    int16_t wgt_mean;
    int16_t gamma_scale;
} gamma_scale_t;

typedef struct {
    kesu_hal_base_layer_t layer;
    gamma_scale_t *gamma_scale_intv;  // per column, or none
    int32_t *beta_offset;             // per column
    uint16_t inv_m;                   // reciprocal of the row length (mean scale)
    int16_t requant_offset, requant_scale;
    uint8_t requant_shift;
    uint8_t in_quant_shift;
    int16_t in_quant_offset, in_quant_scale;
    uint32_t shift_gamma : 5;
    uint32_t mode : 1;  // root-mean-square norm
    uint32_t is_matrix_mode : 1;
    uint32_t inv_m_shift : 1;
    uint32_t reserved : 24;
    uint32_t input_row_stride, output_row_stride;  // bytes; 0: K elements packed
} kesu_hal_layernorm;
typedef kesu_hal_layernorm kesu_hal_layernorm_t;

// Rows of one row job and the split of the layer into row jobs.
typedef struct {
    uint32_t R, K;                 // rows and row length
    uint32_t in_bw, out_bw;        // bits
    uint32_t Rj;                   // rows per job; 0 when a row does not fit one job
    uint32_t full_jobs, res_rows;  // floor(R / Rj), R mod Rj
    uint32_t s_in, s_out;          // row strides in bytes
    uint32_t n_k;                  // layer norm: job-2 column blocks (1: no split)
    bool k_split;
} kesu_hal_sm_ln_plan_t;

inline constexpr uint32_t KESU_HAL_SM_LN_MAX_ROWS = 64;
inline constexpr uint32_t KESU_HAL_LN_K_BLOCK = 512;
// The longest row one job takes (49152 bytes at 16 bits) in blocks of 512.
inline constexpr uint32_t KESU_HAL_MAX_K_BLOCKS_SM_LN = 48;

typedef HAL_RESULT (*kesu_hal_sm_ln_job_fn)(kesu_hal_cfg *op, void *desc, Kesu_HAL_SimpleMemMgr *p_smm,
                                            Kesu_HAL_SimpleMemMgr *p_smm_cfg, Kesu_HAL_SimpleMemMgr *p_smm_coproc,
                                            kesu_hal_op_req *p_op_req, buf_update_type_t type,
                                            const kesu_hal_roi_info_t *p_roi);

// ---- Entry points (dispatch rows of types 2 and 13) ------------------------------------------

HAL_RESULT kesu_hal_softmax_get_req(kesu_hal_softmax_t *softmax, kesu_hal_op_req *p_op_req);
HAL_RESULT kesu_hal_layernorm_get_req(kesu_hal_layernorm_t *layernorm, kesu_hal_op_req *p_op_req);
HAL_RESULT kesu_hal_softmax_init_legacy(kesu_hal_cfg *op, kesu_hal_softmax_t *softmax, void *static_memory,
                                        kesu_hal_op_req *p_op_req);
HAL_RESULT kesu_hal_layernorm_init_legacy(kesu_hal_cfg *op, kesu_hal_layernorm_t *layernorm, void *static_memory,
                                          kesu_hal_op_req *p_op_req);
HAL_RESULT kesu_hal_softmax_init_complete(kesu_hal_cfg *op, kesu_hal_softmax_t *softmax);
HAL_RESULT kesu_hal_layernorm_init_complete(kesu_hal_cfg *op, kesu_hal_layernorm_t *layernorm);

// ---- Steps ------------------------------------------------------------------------------------

HAL_RESULT kesu_hal_sm_ln_common_get_req(void *desc, KESU_HAL_LAYER_TYPE type, kesu_hal_op_req *p_op_req);
HAL_RESULT kesu_hal_sm_ln_common_init(kesu_hal_cfg *op, void *desc, KESU_HAL_LAYER_TYPE type, void *static_memory,
                                      kesu_hal_op_req *p_op_req);
// Rows per job, row strides and the layer-norm K split of a description.
// HAL_HW_SPEC_VIOLATION (Rj 0) when one row does not fit a job.
HAL_RESULT kesu_hal_sm_ln_get_plan(const void *desc, KESU_HAL_LAYER_TYPE type, kesu_hal_sm_ln_plan_t *plan);
// n_k column blocks of job 2 (and whether a residual block ends them).
uint32_t get_num_k_splits(const kesu_hal_layernorm_t *layernorm, uint32_t num_rows, uint32_t num_elems,
                          bool *is_splitting_needed, bool *is_res_needed);

HAL_RESULT kesu_hal_softmax_configure_job1(kesu_hal_cfg *op, void *softmax, Kesu_HAL_SimpleMemMgr *p_smm,
                                           Kesu_HAL_SimpleMemMgr *p_smm_cfg, Kesu_HAL_SimpleMemMgr *p_smm_coproc,
                                           kesu_hal_op_req *p_op_req, buf_update_type_t type,
                                           const kesu_hal_roi_info_t *p_roi);
HAL_RESULT kesu_hal_softmax_configure_job2(kesu_hal_cfg *op, void *softmax, Kesu_HAL_SimpleMemMgr *p_smm,
                                           Kesu_HAL_SimpleMemMgr *p_smm_cfg, Kesu_HAL_SimpleMemMgr *p_smm_coproc,
                                           kesu_hal_op_req *p_op_req, buf_update_type_t type,
                                           const kesu_hal_roi_info_t *p_roi);
HAL_RESULT kesu_hal_layernorm_configure_job1(kesu_hal_cfg *op, void *layernorm, Kesu_HAL_SimpleMemMgr *p_smm,
                                             Kesu_HAL_SimpleMemMgr *p_smm_cfg, Kesu_HAL_SimpleMemMgr *p_smm_coproc,
                                             kesu_hal_op_req *p_op_req, buf_update_type_t type,
                                             const kesu_hal_roi_info_t *p_roi);
HAL_RESULT kesu_hal_layernorm_configure_job2(kesu_hal_cfg *op, void *layernorm, Kesu_HAL_SimpleMemMgr *p_smm,
                                             Kesu_HAL_SimpleMemMgr *p_smm_cfg, Kesu_HAL_SimpleMemMgr *p_smm_coproc,
                                             kesu_hal_op_req *p_op_req, buf_update_type_t type,
                                             const kesu_hal_roi_info_t *p_roi);

// Re-binding of a softmax or layer-norm op's nodes (also their init completion).
HAL_RESULT kesu_hal_sm_ln_common_update_io_buf(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                                               uint32_t input, uint32_t output);
HAL_RESULT kesu_hal_sm_ln_common_reinit(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                                        kesu_hal_update_in_out_buffers *bufs);

}  // namespace hal_legacy

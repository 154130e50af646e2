// The element-wise configurator of the online-configured HAL: add, subtract,
// multiply, minimum and maximum over an N-row by K-column grid, with optional
// per-column bias, batch norm or dequantisation, activation, PReLU and
// requantisation, written as a chain of node configurations that covers the
// grid in tiles.
//
// Requirements (kesu_hal_elemwise_get_req) plan the chain in counting mode and
// add its memory to the request; init (kesu_hal_elemwise_init_legacy) plans it
// again in building mode over memory of that size. Both go through the same
// planner (update_elemwise_layer_static_mem), which visits the sections of the
// grid in chain order:
//   M0  the first columns up to the first 16-byte boundary (front skip only),
//   M1  the full blocks of Nmax rows by Kmax columns,
//   M2  the residual rows over the full column blocks,
//   M3  the residual columns over the full row blocks,
//   M4  the residual rows by the residual columns;
// groups of up to 256 equal jobs along one direction become one repeat node.
//
// The second operand (the description's weight) is either a full operand of the
// input's shape, a row of K values repeated for every row (1 x K), one value
// per row (N x 1), or a single element. A single element is a constant written
// into the node: its tensor's `data` field holds the value itself (the layer
// entries rewrite it so), and a scalar without data is the constant 0; it is
// never read as an address. A one-element operand of a job whose compute-unit
// controls ask for weight broadcast stays a per-row operand.
#pragma once

#include <cstdint>

#include "kesu_hal_legacy_utils.h"

namespace hal_legacy {

typedef struct {
    uint32_t row_stride_in, row_stride_wgt, row_stride_out;  // bytes
} elemwise_roi_info_t;

typedef struct {
    uint32_t in_bw : 7;
    uint32_t in_datatype : 1;
    uint32_t wgt_bw : 7;
    uint32_t wgt_datatype : 1;
    uint32_t out_bw : 7;
    uint32_t out_datatype : 1;
    uint32_t reserved : 8;
} elem_data_bitwidth_type;

// How the second operand meets the grid.
typedef enum : uint8_t {
    ELEM_WGT_FULL = 0,       // one value per element, rows of its own stride
    ELEM_WGT_SCALAR = 1,     // one constant in the node
    ELEM_WGT_ROW_BCAST = 2,  // one row of K values for every row
    ELEM_WGT_PER_ROW = 3,    // one value per row
} elem_wgt_form_t;

// The working record, built from the request by every entry point.
typedef struct {
    elemwise_roi_info_t row_stride_info;
    elem_data_bitwidth_type data_bitwidth_type;
    Data_BitWidth_Type bw_codes;  // the node's width codes and sign bits
    elemwise_op *p_elem_op;
    KESU_HAL_LAYER_TYPE layer_type;
    uint32_t N, K;
    uint32_t wgt_scalar_data;  // the constant of a scalar second operand
    uint16_t extn_cfg_rqrd : 1;
    uint16_t is_matrix_op : 1;
    uint16_t is_wgt_scalar : 1;
    uint16_t is_subop : 1;
    uint16_t bias_on : 1;
    uint16_t BN_on : 1;
    uint16_t prelu_on : 1;
    uint16_t back_skip_cnt : 5;
    uint8_t front_skip_cnt : 5;
    uint8_t wgt_form;  // elem_wgt_form_t
    uint32_t node_id;  // nodes of the chain after building
    bool in_use_ubuf_sb, wgt_use_ubuf_sb, out_use_ubuf_sb;
} Elemwise_op_info_t;

typedef struct {
    uint8_t Kmin;
    uint8_t Kxfactor;
    uint16_t Kmax;
} Kesu_ELEM_K_Dim_Limits_t;

// The split plan; the section flags are filled by the planner.
typedef struct {
    uint16_t num_splits, Kmax, Kmin, Kxfac, Nmax, max_jobs_per_cfg;
    bool M0_present, M1_present, M1_xdir_present, M1_asec_present, M1_b1_present, M1_b2_present, M2_present,
        M3_present, M4_present;
} elemwise_split_cfg_t;

typedef struct {
    uint32_t inp_addr_incr, wgt_addr_incr, out_addr_incr, bias_addr_incr, bn_addr_incr;
    uint8_t job_rpt_cnt;
    uint8_t rpt_wgt_reuse : 1;
    uint8_t unused : 7;
} elemwise_repeat_node_info_t;

// The request of one node.
typedef struct {
    elemwise_repeat_node_info_t repeat_node_info;
    elemwise_roi_info_t row_stride_info;  // 0 fields: the working record's strides
    uint16_t N, K;
    uint16_t back_skip_cnt : 5;
    uint16_t front_skip_cnt : 5;
    uint16_t reserved : 6;
    uint8_t cfg_size;
    uint32_t node_id;
} Elemwise_cfg_info_t;

// One node of the plan: its rows per job, first row, first column of its
// address (counted from the row start, front skip of the layer included), its
// width with both skips, and its jobs along N (dir 1) or K (dir 2).
typedef struct {
    uint32_t row0, rows;
    uint32_t col0, width;
    uint32_t front, back;
    uint32_t jobs;
    uint8_t dir;
    uint8_t section;  // 0..4 for M0..M4
} elemwise_node_geom_t;

// Byte offsets of a node's buffers from the start of each buffer.
typedef struct {
    uint64_t in, wgt, out, bias, bn;
} elemwise_node_offsets_t;

// ---- Entry points -------------------------------------------------------------------------

HAL_RESULT kesu_hal_elemwise_get_req(elemwise_op *p_elem_op, kesu_hal_op_req *p_op_req, KESU_HAL_LAYER_TYPE layer_type,
                                     uint8_t is_subop);
HAL_RESULT kesu_hal_elemwise_init_legacy(kesu_hal_cfg *op, KESU_HAL_LAYER_TYPE layer_type, elemwise_op *p_elem_op,
                                         Kesu_HAL_SimpleMemMgr *p_smm, Kesu_HAL_SimpleMemMgr *p_smm_cfg,
                                         Kesu_HAL_SimpleMemMgr *p_smm_coproc, kesu_hal_op_req *p_op_req,
                                         uint16_t *p_num_hw_jobs, uint8_t is_subop, kesu_hal_op_kesu_info *p_kesu_info);
HAL_RESULT kesu_hal_elemwise_init_complete(kesu_hal_cfg *op, void *p_in1, void *p_in2, void *p_out);
void kesu_hal_elemwise_op_kesu_info(kesu_hal_op_kesu_info *p_kesu_info, const elemwise_split_cfg_t *p_split_cfg,
                                    uint32_t num_hw_cfgs, uint8_t max_rpts);
uint8_t kesu_hal_check_elemwise_offload_limit(void);

// ---- Steps ------------------------------------------------------------------------------------

HAL_RESULT populate_elemwise_info(Elemwise_op_info_t *info, elemwise_op *p_elem_op, KESU_HAL_LAYER_TYPE layer_type,
                                  uint8_t is_subop);
HAL_RESULT elemwise_get_dims(Elemwise_op_info_t *info, const kesu_hal_super_op *op);
// Limits for the widths alone (K 0) or for the record's K (front and back skip).
void kesu_hal_get_elemwise_k_limits(Elemwise_op_info_t *info, Kesu_ELEM_K_Dim_Limits_t *limits, bool k_known);
HAL_RESULT kesu_hal_elemwise_error_checks(const Elemwise_op_info_t *info);
HAL_RESULT kesu_hal_elemwise_get_splits(Elemwise_op_info_t *info, const Kesu_ELEM_K_Dim_Limits_t *limits,
                                        elemwise_split_cfg_t *split);

// Visits the plan's nodes in chain order (fills the section flags). `fn`
// returns HAL_SUCCESS to go on; its first failure ends the walk and is returned.
typedef HAL_RESULT (*elemwise_node_fn)(const elemwise_node_geom_t *g, void *ctx);
HAL_RESULT kesu_hal_elemwise_plan_nodes(const Elemwise_op_info_t *info, elemwise_split_cfg_t *split,
                                        elemwise_node_fn fn, void *ctx);
// The byte offsets of a node's first job and the request of its node.
void kesu_hal_elemwise_node_offsets(const Elemwise_op_info_t *info, const elemwise_split_cfg_t *split,
                                    const elemwise_node_geom_t *g, elemwise_node_offsets_t *off);
void kesu_hal_elemwise_node_request(const Elemwise_op_info_t *info, const elemwise_split_cfg_t *split,
                                    const elemwise_node_geom_t *g, Elemwise_cfg_info_t *cfg_info);

// Counting mode (p_smm_cfg and p_smm none): adds the chain's needs to p_op_req
// and refuses a plan whose nodes could not be written. Building mode: writes
// the chain from p_smm_cfg (p_smm when that is none); *first receives the first
// node and info->node_id the node count.
HAL_RESULT update_elemwise_layer_static_mem(Elemwise_op_info_t *info, elemwise_split_cfg_t *split,
                                            kesu_hal_op_req *p_op_req, Kesu_HAL_SimpleMemMgr *p_smm_cfg,
                                            Kesu_HAL_SimpleMemMgr *p_smm, Kesu_HW_Config_V6 **first);
// Writes one node (64-byte aligned).
HAL_RESULT kesu_hal_elemwise_init_hw_job(Kesu_HW_Config_V6 *cfg, const Elemwise_op_info_t *info,
                                         const Elemwise_cfg_info_t *cfg_info);

}  // namespace hal_legacy

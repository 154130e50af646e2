// The GEMM configurator of the online-configured HAL: a KESU_HAL_GEMM_SUPER
// layer (matrix product with optional bias, batch norm or dequantisation,
// activation, PReLU and requantisation) becomes a chain of node
// configurations.
//
// Terms: the input has N rows of K elements, the weights M rows of K elements,
// each output row M values (N rows) or, transposed, N values (M rows); B is the
// batch count of the input and B_wgt that of the weights.
//
// Requirements (kesu_hal_gemm_op_get_req) check the description, plan the
// splits, choose the chain layout and size the chain exactly: they walk the
// same node sequence that init writes (kesu_hal_gemm_walk_chain), so the
// memory they ask for is the memory init carves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kesu_hal_legacy.h"
#include "kesu_hal_legacy_utils.h"

namespace hal_legacy {

// ---- Weight format and metadata ---------------------------------------------------------

typedef enum : uint8_t {
    KESU_WGT_FMT_NONE = 0,
    KESU_WGT_FMT_INTRLV = 1,
    KESU_WGT_FMT_FROM_TILER_INFO = 2,
} kesu_hal_wgt_format_type;

// The weight tensor's metadata: this header, then num_weight_tiles tile
// records in tile order (the tiles of one batch after another). Header and
// tiles lie where the model puts them, at any byte address: both are packed,
// so their fields are read byte-wise whatever the address.
typedef struct __attribute__((packed)) {
    uint16_t num_weight_tiles;
    uint16_t reserved;
} kesu_hal_gemm_wgt_metadata;
static_assert(sizeof(kesu_hal_gemm_wgt_metadata) == 4, "metadata header is 4 bytes");
static_assert(alignof(kesu_hal_gemm_wgt_metadata) == 1, "metadata header is read at any byte address");

// One weight tile (12 bytes). `bits`: is_offloadable bit 0,
// offset_from_end_of_prev_tile bits 1-8 (bytes of padding before the tile),
// wgt_intrlv_mode bits 9-10 (0: interleaved), wgt_compression_type bits 11-13
// (compression_mode_t), bfmc_transpose_en bit 14, bfmc_sparsity_value bits 15-22.
typedef struct __attribute__((packed)) {
    uint16_t num_rows;
    uint16_t num_cols;
    uint32_t compressed_size;
    uint32_t bits;
} kesu_hal_tiler_info_t;
static_assert(sizeof(kesu_hal_tiler_info_t) == 12, "tile record is 12 bytes");
static_assert(alignof(kesu_hal_tiler_info_t) == 1, "tile records are read at any byte address");
static_assert(offsetof(kesu_hal_tiler_info_t, compressed_size) == 4 && offsetof(kesu_hal_tiler_info_t, bits) == 8,
              "tile record layout");

inline uint32_t tile_offset_from_prev(const kesu_hal_tiler_info_t *t) { return (t->bits >> 1) & 0xFFu; }
inline uint32_t tile_intrlv_mode(const kesu_hal_tiler_info_t *t) { return (t->bits >> 9) & 3u; }
inline uint32_t tile_compression(const kesu_hal_tiler_info_t *t) { return (t->bits >> 11) & 7u; }
inline uint32_t tile_bfmc_transpose(const kesu_hal_tiler_info_t *t) { return (t->bits >> 14) & 1u; }
inline uint32_t tile_bfmc_sparsity(const kesu_hal_tiler_info_t *t) { return (t->bits >> 15) & 0xFFu; }
inline uint32_t tile_bits(uint32_t offset_from_prev, uint32_t intrlv_mode, uint32_t compression,
                          uint32_t bfmc_transpose, uint32_t sparsity) {
    return ((offset_from_prev & 0xFFu) << 1) | ((intrlv_mode & 3u) << 9) | ((compression & 7u) << 11) |
           ((bfmc_transpose & 1u) << 14) | ((sparsity & 0xFFu) << 15);
}
inline const kesu_hal_tiler_info_t *kesu_hal_gemm_tiles(const kesu_hal_gemm_wgt_metadata *meta) {
    return reinterpret_cast<const kesu_hal_tiler_info_t *>(meta + 1);
}

// ---- The planner's records --------------------------------------------------------------

typedef struct {
    uint32_t front_skip_cnt_in_wgt : 5;
    uint32_t back_skip_cnt_in_wgt : 5;
    uint32_t front_skip_cnt_out : 5;
    uint32_t back_skip_cnt_out : 5;
    uint32_t reserved : 12;
    uint32_t row_stride_in, row_stride_wgt, row_stride_out;  // bytes
} gemm_roi_info_t;

typedef struct {
    uint32_t in_bw : 7;
    uint32_t in_datatype : 1;
    uint32_t wgt_bw : 7;
    uint32_t wgt_datatype : 1;
    uint32_t out_bw : 7;
    uint32_t out_datatype : 1;
    uint32_t reserved : 8;
} gemm_data_bitwidth_type;

typedef struct {
    uint8_t Kmin;
    uint8_t Kxfactor;
    uint16_t Kmax_GEMV;
    uint16_t Kmax_GEMM;
} Kesu_GEMM_K_Dim_Limits_t;

// The planner's working record, built from the description by every entry point.
typedef struct {
    gemm_roi_info_t roi_info;
    gemm_data_bitwidth_type data_bitwidth_type;
    Data_BitWidth_Type bw_codes;  // the node's width codes and signs
    kesu_hal_core_type core_type;
    const kesu_hal_gemm_wgt_metadata *wgt_meta;  // none: untiled weights
    const hal_activation_param_t *p_act_param;
    const kesu_hal_BN_dequant_param_t *p_bn_deQ_param;
    const hal_quant_param_t *p_quant_param;
    const kesu_hal_pp_flags_t *pp_flags;
    uint32_t N, M, K;
    uint16_t B, B_wgt;
    uint16_t weight_zero;
    uint32_t out_row_size_bytes;
    kesu_hal_wgt_format_type wgtFmt;
    uint16_t extn_cfg_rqrd : 1;
    uint16_t in_cmpr_en : 1;
    uint16_t out_cmpr_en : 1;
    uint16_t in_packed_row_mode : 1;
    uint16_t out_packed_row_mode : 1;
    uint16_t back_skip_mode_out : 1;
    uint16_t m_padding : 4;
    uint16_t back_skip_cnt_in_wgt : 5;
    uint16_t reserved : 1;
    uint8_t bias_on : 1;
    uint8_t BN_on : 1;
    uint8_t prelu_on : 1;
    uint8_t per_chan_Q_on : 1;
    uint8_t gemm_out_trans : 1;
    uint8_t asymmetric_wgt_en : 1;
    uint8_t reuse_wgt_from_prev_node : 1;
    uint8_t wgt_interleave_on : 1;
    uint8_t cu_shift : 4;
    uint8_t reserved1 : 4;
    uint8_t in_use_ubuf_sb, wgt_use_ubuf_sb, out_use_ubuf_sb;
    uint16_t num_nodes;
    uint8_t N_min_wgt_disable;
} GEMM_op_info_t;

typedef struct {
    uint8_t force_wgt_bypass_disable : 1;
    uint8_t opt_N_wgt_bypass_disable : 1;  // never set
    uint8_t reserved : 6;
} wgt_bypass_disable_t;

// The split plan.
typedef struct {
    uint16_t N_splits, M_splits, N_res, M_res, N_max, M_max, M_max_for_wgt_reuse;
    wgt_bypass_disable_t wgt_bypass_disable;
} GEMM_split_cfg_t;

// The chain layouts.
typedef enum : uint8_t {
    GEMM_LAYOUT_RPT_WITHIN_BATCH = 0,    // repeat along N inside each batch
    GEMM_LAYOUT_RPT_ACROSS_BATCH = 1,    // repeat along the batch
    GEMM_LAYOUT_MULTIBATCH_TILED = 2,    // per-batch weight tiles, repeat along N
} kesu_hal_gemm_layout_t;

// The per-node request handed to the node writer.
typedef struct {
    uint32_t inp_addr_incr : 24, reserved : 8;
    uint32_t wgt_addr_incr : 24, rpt_wgt_reuse : 1, unused : 7;
    uint32_t out_addr_incr : 24, job_rpt_cnt : 8;
    uint16_t bias_addr_incr;
    uint16_t bn_addr_incr;
} repeat_node_info_t;

typedef struct {
    repeat_node_info_t repeat_node_info;
    const kesu_hal_tiler_info_t *p_tile_info;  // the node's tile, or none
    uint16_t N, K, M;  // rows, row length, weight rows
    uint8_t cfg_size;  // 64 or 128 bytes
    uint8_t reuse_wgt_from_prev_node : 1;
    uint8_t wgt_interleave_on : 1;
    uint8_t wgt_bypass_disable : 1;
    uint8_t reserved : 5;
} GEMM_cfg_info_t;

// Everything init needs to know about one node of the chain: the writer's
// request and where the node's first job reads and writes, as byte offsets
// from the input, weight, output and post-processing (bias, batch-norm or
// PReLU) buffers.
typedef struct {
    GEMM_cfg_info_t cfg;
    uint32_t in_off, wgt_off, out_off, pp_off;
    uint16_t batch;     // batch of the first job
    uint16_t row0;      // first input row of the first job, within its batch
    uint16_t m_block;   // M block (or tile) of the node, counted over the chain
    uint16_t m_row0;    // first weight row of the block, within its batch
    uint8_t kept;       // the block's weights stay in the core (weight reuse reported)
    uint8_t streams;    // the block's weights do not fit the core (weight streaming reported)
} kesu_hal_gemm_node_plan_t;

typedef HAL_RESULT (*kesu_hal_gemm_node_fn)(const kesu_hal_gemm_node_plan_t *node, void *user);

// The whole plan of a description: working record, splits and layout.
typedef struct {
    GEMM_op_info_t info;
    GEMM_split_cfg_t split;
    Kesu_GEMM_K_Dim_Limits_t k_limits;
    kesu_hal_gemm_layout_t layout;
    uint8_t no_repeat;  // repeat increments do not fit: every group becomes single-job nodes
    uint32_t num_cfgs_rpt_on_N, num_cfgs_rpt_on_B;
} kesu_hal_gemm_plan_t;

// ---- Planner ----------------------------------------------------------------------------

uint8_t get_Nmin_wgt_disable(kesu_hal_core_type core);
HAL_RESULT kesu_hal_get_gemm_k_limits(uint8_t inBW, uint8_t wgtBW, kesu_hal_core_type core_type,
                                      Kesu_GEMM_K_Dim_Limits_t *k_limits);
HAL_RESULT get_gemm_matrix_dims_op(const kesu_hal_tensor_t *p_in, const kesu_hal_tensor_t *p_weight,
                                   GEMM_op_info_t *p_gemm_info);
HAL_RESULT update_gemm_roi(GEMM_op_info_t *p_gemm_info, const kesu_hal_super_op *p_gemm,
                           const Kesu_GEMM_K_Dim_Limits_t *p_k_limits);
HAL_RESULT npu_hal_error_checks_matmul(const GEMM_op_info_t *p_gemm_info, const Kesu_GEMM_K_Dim_Limits_t *p_k_limits);
HAL_RESULT npu_hal_wgt_fmt_checks_matmul(const kesu_hal_tensor_t *p_weight, const kesu_hal_gemm_wgt_metadata *weight_meta);
HAL_RESULT hal_gemm_row_size_checks(const GEMM_op_info_t *p_gemm_info, const Kesu_GEMM_K_Dim_Limits_t *p_k_limits);
HAL_RESULT split_actv(GEMM_split_cfg_t *p_split_cfg, const GEMM_op_info_t *p_gemm_info,
                      const Kesu_GEMM_K_Dim_Limits_t *p_k_limits);
HAL_RESULT split_wgt(GEMM_split_cfg_t *p_split_cfg, const GEMM_op_info_t *p_gemm_info, uint16_t limit);
HAL_RESULT GEMM_split(GEMM_split_cfg_t *p_split_cfg, const GEMM_op_info_t *p_gemm_info,
                      const Kesu_GEMM_K_Dim_Limits_t *p_k_limits);
uint32_t num_cfgs_rpt_on_N(const GEMM_op_info_t *p_gemm_info, const GEMM_split_cfg_t *p_split_cfg);
uint32_t num_cfgs_rpt_on_B(const GEMM_op_info_t *p_gemm_info, const GEMM_split_cfg_t *p_split_cfg);

// Builds the whole plan (working record, checks when `check` is set, splits,
// layout). `is_ext_cfg_en` forces 128-byte nodes.
HAL_RESULT kesu_hal_gemm_plan(const kesu_hal_super_op *gemm, uint8_t is_ext_cfg_en, uint8_t check,
                              kesu_hal_gemm_plan_t *plan);

// Calls `fn` on every node of the planned chain in chain order; the first
// failure stops the walk and is returned.
HAL_RESULT kesu_hal_gemm_walk_chain(const kesu_hal_gemm_plan_t *plan, kesu_hal_gemm_node_fn fn, void *user);

// ---- Node writer, entry points ----------------------------------------------------------

// Writes one node (addresses excepted) from the working record and the request.
HAL_RESULT init_hw_job_gemm_op(Kesu_HW_Config_V6 *pCfg, const GEMM_op_info_t *p_gemm_info,
                               const kesu_hal_super_op *p_gemm, const GEMM_cfg_info_t *p_cfg_info);

HAL_RESULT kesu_hal_gemm_op_get_req(void *gemm, kesu_hal_op_req *p_op_req, KESU_HAL_LAYER_TYPE layer_type,
                                    uint8_t is_subop, uint8_t is_ext_cfg_en);
HAL_RESULT kesu_hal_gemm_op_init(kesu_hal_cfg *op, kesu_hal_super_op *gemm, void *static_memory,
                                 kesu_hal_op_req *p_op_req, KESU_HAL_LAYER_TYPE layer_type,
                                 kesu_hal_op_kesu_info *p_kesu_info);
HAL_RESULT kesu_hal_gemm_op_init_sub_op(void *gemm, kesu_hal_op_req *op_req, Kesu_HAL_SimpleMemMgr *p_smm,
                                        Kesu_HAL_SimpleMemMgr *p_smm_cfg, Kesu_HAL_SimpleMemMgr *p_smm_coproc,
                                        kesu_hal_cfg *p_op, KESU_HAL_LAYER_TYPE layer_type, uint16_t *p_num_hw_jobs,
                                        uint8_t is_subop, kesu_hal_op_kesu_info *p_kesu_info, uint8_t is_ext_cfg_en);
HAL_RESULT kesu_hal_gemm_op_init_complete(const kesu_hal_tensor_t *p_in, const kesu_hal_tensor_t *p_weight,
                                          const int32_t *p_bias, const kesu_hal_tensor_t *p_out,
                                          kesu_hal_op_req *op_req, kesu_hal_cfg *p_op, const void *weight_meta);
HAL_RESULT kesu_hal_gemm_subop_init_complete(const kesu_hal_tensor_t *p_in, const kesu_hal_tensor_t *p_weight,
                                             const int32_t *p_bias, const kesu_hal_tensor_t *p_out,
                                             const void *weight_meta, uint16_t num_hw_cfgs,
                                             kesu_hal_job_set_t *job_set);
// The address the first node of a GEMM chain reads its weights from: the
// weight tensor's data, past the first tile's offset when the weights lie in
// tiles (`weight_meta`, NULL for untiled weights).
HAL_RESULT kesu_hal_gemm_first_wgt_addr(const kesu_hal_tensor_t *p_weight, const void *weight_meta, uint32_t *addr);
HAL_RESULT kesu_hal_gemm_op_kesu_info(kesu_hal_op_kesu_info *kesu_info, uint32_t num_hw_nodes, uint8_t weight_reuse,
                                      uint8_t hw_cfg_extn_en, uint8_t wgt_steaming_en, uint8_t repeat_count,
                                      uint32_t num_split_on_N, uint32_t num_split_on_M, uint8_t repeate_on_N,
                                      uint8_t repeate_on_B);

}  // namespace hal_legacy

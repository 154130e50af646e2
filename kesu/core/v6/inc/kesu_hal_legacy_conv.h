// The convolution family of the online-configured HAL: convolution, transposed
// convolution, max, average and global average pooling, per-channel
// post-processing and the three image operations (flip, scaling, rotation).
//
// - The tiling planner cuts a layer into nodes that fit the core's on-chip
//   buffers (input 48 KB, weights 96 KB, output 48 KB): along X, along Y, X
//   inside Y, along the output channels, or a two-stage global average pool.
// - The configurator validates a layer description, sizes its static memory
//   and process scratch, and writes the node chain, job sets and op record.
// - The node writer fills one node configuration from the per-node cut.
// - The run-time part re-binds buffers across the splits, copies rows through
//   the process scratch when a buffer's rows are not densely packed, and moves
//   the row indices of incremental (frame-streaming) layers on every run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kesu_hal_conv_types.h"
#include "kesu_hal_legacy.h"
#include "kesu_hal_legacy_utils.h"
#include "kesu_hw_cfg_types.h"

namespace hal_legacy {

// ---- Layer descriptions (filled by the adaptor's translation) ----------------------

// Index 1 of each array is X, index 2 is Y; index 0 is read only for `kernel`.
typedef struct {
    int16_t ndim;
    int16_t group;
    int32_t kernel[3];
    int32_t stride[3];    // low byte; 0 counts as 1
    int32_t dilation[3];  // low byte
    int32_t padding_start[3];
    int32_t padding_end[3];
    int16_t pool_pad_value;  // pooling types pad with this, others with the input's zero
    uint8_t front_skip_bytes_in;
    uint8_t front_skip_bytes_out;
    uint32_t slice_stride_in;  // bytes; 0 = computed
    uint32_t row_stride_in;    // bytes, multiple of 8; 0 = computed
    uint32_t slice_stride_out;
    uint32_t row_stride_out;
    uint8_t padding_type : 2;  // 0 edge, 1 repeat
    uint8_t reserved : 6;
} kesu_hal_conv_pool_param;

typedef struct {
    kesu_hal_super_op super_op;
    kesu_hal_conv_pool_param param;
} kesu_hal_super_op_conv;

typedef union {
    struct {
        uint8_t flip_mode;
    } flip_param;
    struct {
        uint8_t rotate_mode;
    } rotate_param;
    struct {
        uint8_t scaling_mode;
        uint16_t scale_out_size;
        uint32_t scale_ratio;
    } scaling_param;
} kesu_hal_cv_param;

// The image operations: the convolution description followed by their parameters.
typedef struct {
    kesu_hal_super_op super_op;
    kesu_hal_conv_pool_param param;
    kesu_hal_cv_param cv_param;
} kesu_hal_super_op_cv;

// Weight metadata (the weight tensor's meta_info). Tiled weights are followed
// by `num_wgt_tiles` 12-byte tile records, one per output-channel split: rows
// and columns (u16 each), the compressed size (u32), and a word of bits
// is_offloadable:1, offset_from_end_of_prev_tile:8, wgt_intrlv_mode:2,
// wgt_compression_type:3, bfmc_transpose_en:1, bfmc_sparsity_value:8.
// The header lies where the model puts it, at any byte address: packed, its
// fields are read byte-wise whatever the address.
typedef struct __attribute__((packed)) {
    uint32_t compressed_size;
    uint16_t row_pad_bytes;
    uint8_t chan_slice_format : 1;
    uint8_t wgt_compression_type : 3;  // compression_mode_t
    uint8_t wgt_intrlv_mode : 2;
    uint8_t bfmc_transpose_en : 1;
    uint8_t reserved : 1;
    uint8_t num_wgt_tiles;
    uint8_t bfmc_sparsity_value;
    uint8_t pad[3];
} kesu_hal_conv_wgt_metadata;
static_assert(sizeof(kesu_hal_conv_wgt_metadata) == 12, "weight metadata is 12 bytes, tiles follow it");
static_assert(alignof(kesu_hal_conv_wgt_metadata) == 1, "weight metadata is read at any byte address");
static_assert(offsetof(kesu_hal_conv_wgt_metadata, row_pad_bytes) == 4 &&
                  offsetof(kesu_hal_conv_wgt_metadata, num_wgt_tiles) == 7 &&
                  offsetof(kesu_hal_conv_wgt_metadata, bfmc_sparsity_value) == 8,
              "weight metadata layout");

// One tile record behind the weight metadata, decoded.
typedef struct {
    uint32_t compressed_size;
    uint8_t wgt_intrlv_mode;
    uint8_t wgt_compression_type;
    uint8_t bfmc_transpose_en;
    uint8_t bfmc_sparsity_value;
} conv_wgt_tile_t;
inline constexpr uint32_t KESU_HAL_CONV_TILE_RECORD_SIZE = 12;
// Tile `idx` of the metadata (no bounds beyond num_wgt_tiles are checked by the caller).
conv_wgt_tile_t conv_wgt_tile(const kesu_hal_conv_wgt_metadata *meta, uint32_t idx);

// ---- Planner records ---------------------------------------------------------------

// Row geometry of a layer (sizes in bytes, strides in 8-byte units).
typedef struct {
    uint16_t Yi, Xi, Yo;
    uint8_t stride_x, stride_y;
    uint32_t in_row_size : 18;
    uint32_t in_row_stride : 14;
    uint32_t out_row_size : 18;
    uint32_t out_row_stride : 14;
    uint32_t in_scratch_offset;
    uint32_t out_scratch_offset;
    // Bytes of the client's input and output from the addresses the HAL was
    // given (front skip included): the bounds of the row copies between them
    // and the process scratch.
    uint32_t in_client_bytes;
    uint32_t out_client_bytes;
} Conv_row_align_info_legacy;

// State of an incremental layer (the record both paths share: row counts, the
// output row of the current run, the first-frame flag, and the accelerator
// address of the circular input buffer).
typedef ::Conv_incremental_info Conv_incremental_info_legacy;

// The working description of one layer (and a per-node copy of it).
typedef struct {
    uint32_t wgt_reuse : 1;
    uint32_t input_streaming_on : 1;
    uint32_t is_depthwise : 1;
    uint32_t is_incremental : 1;
    uint32_t offload_out_bitw_limit : 4;
    uint32_t bias_on : 1;
    uint32_t BN_on : 1;
    uint32_t prelu_on : 1;
    uint32_t in_line_pool_type : 3;
    uint32_t preserve_out : 1;
    uint32_t in_buf_need_align : 1;
    uint32_t out_buf_need_align : 1;
    uint32_t split_info_present : 1;
    uint32_t align_info_present : 1;
    uint32_t no_output_loopback : 1;
    uint32_t dual_core_split_on : 1;
    uint32_t in_channel_slice_on : 1;
    uint32_t wgt_compression_on : 1;
    uint32_t reuse_wgts_to_next_node : 1;
    uint32_t global_pool_on : 1;
    uint32_t sub_slice_mode : 1;
    uint32_t Co_padding_on : 1;
    uint32_t rpt_wgt_reuse : 1;
    uint32_t cu_shift : 4;
    uint16_t inputDim[3];  // channels, X, Y
    uint16_t wgtDim[4];    // kernels, kernel channels, kernel X, kernel Y
    uint8_t stride[2];     // X, Y
    uint8_t dilation[2];
    int8_t pad_x[2];  // start, end
    int8_t pad_y[2];
    int16_t pad_value;
    uint16_t outputDim[3];  // channels, Xo, Yo
    uint16_t num_groups;
    uint8_t Co_padding;
    uint8_t out_channel_slice_on : 1;
    uint8_t rpt_list_start : 1;
    uint8_t rpt_list_end : 1;
    uint8_t padding_mode : 2;
    uint8_t packed_rd : 1;
    uint8_t packed_wr : 1;
    uint8_t reserved : 1;
    Conv_row_align_info_legacy align_info;
    Conv_incremental_info_legacy incr_info;
    uint32_t slice_stride_in, slice_stride_out;  // bytes, 0 = not given
} ConvCfgType;

// The X cut inside each Y split.
typedef struct {
    uint32_t num_splits : 8;
    uint32_t next_split_offset_out1 : 24;
    uint32_t next_split_offset_out;
    uint32_t next_split_offset_in1;
    uint32_t next_split_offset_in;
} Conv_XY_split_Xsplit_info_legacy;

// The plan.
typedef struct {
    uint32_t next_split_offset_out1;
    uint32_t next_split_offset_out;
    uint32_t next_split_offset_in1;
    uint32_t next_split_offset_in;
    uint16_t Xi, Yi;
    uint8_t pad_x[2], pad_y[2];
    uint8_t num_actv_splits;      // splits - 1
    uint8_t num_out_chan_splits;  // output-channel splits - 1
    uint8_t conv_split_type;      // ConvActvSplitType
    int16_t Xi_Xo_delta;
    Conv_XY_split_Xsplit_info_legacy x_split;
    uint32_t num_out_chan_per_split;
    uint8_t Co_split_repeat_count;
    uint8_t X_Y_split_rpt_node_mode;  // 0 to 4
    uint16_t in_first_split_size, in_split_size, in_last_split_size;
    uint16_t in_pool_y_split_size, in_pool_y_split_size_level2;
    uint16_t xin_first_xy_split_size, xin_xy_split_size, xin_last_xy_split_size;
} Conv_split_local_info;

// ---- The op record (the op entry's op_info) ----------------------------------------

// The split record kept in the op record: the first 32 bytes of the plan with
// the layer's Xi, Yi and pads.
typedef struct {
    uint32_t next_split_offset_out1;
    uint32_t next_split_offset_out;
    uint32_t next_split_offset_in1;
    uint32_t next_split_offset_in;
    uint16_t Xi, Yi;
    uint8_t pad_x[2], pad_y[2];
    uint8_t num_actv_splits;
    uint8_t num_out_chan_splits;
    uint8_t conv_split_type;
    uint8_t reserved;
    int16_t Xo_Xi_delta;  // Xi - Xo
    uint16_t reserved2;
} Conv_split_info_legacy;
static_assert(sizeof(Conv_split_info_legacy) == 32, "split record: 32 bytes");

// An 8-byte head; the sub-records follow it at byte offsets counted from its end:
// split record at 0 (when present), X-in-Y record at 32 (ACTV_SPLIT_ON_X_Y),
// row-alignment record at `align_info_offset`, incremental record at `incrml_info_offset`.
typedef struct {
    uint32_t flags;  // CONV_INFO_* bits: the working description's first 32 bits
    uint8_t align_info_offset;
    uint8_t incrml_info_offset;
    uint16_t reserved2;
} Conv_info_t;

// Bits of Conv_info_t::flags (the order of ConvCfgType's first word).
enum : uint32_t {
    CONV_INFO_WGT_REUSE = 1u << 0,
    CONV_INFO_INPUT_STREAMING_ON = 1u << 1,
    CONV_INFO_IS_DEPTHWISE = 1u << 2,
    CONV_INFO_IS_INCREMENTAL = 1u << 3,
    CONV_INFO_BIAS_ON = 1u << 8,
    CONV_INFO_BN_ON = 1u << 9,
    CONV_INFO_PRELU_ON = 1u << 10,
    CONV_INFO_IN_BUF_NEED_ALIGN = 1u << 15,
    CONV_INFO_OUT_BUF_NEED_ALIGN = 1u << 16,
    CONV_INFO_SPLIT_INFO_PRESENT = 1u << 17,
    CONV_INFO_ALIGN_INFO_PRESENT = 1u << 18,
    CONV_INFO_NO_OUTPUT_LOOPBACK = 1u << 19,
    CONV_INFO_DUAL_CORE_SPLIT_ON = 1u << 20,
    CONV_INFO_IN_CHANNEL_SLICE_ON = 1u << 21,
    CONV_INFO_WGT_COMPRESSION_ON = 1u << 22,
    CONV_INFO_USE_PREV_NODE_WGTS = 1u << 23,
    CONV_INFO_GLOBAL_POOL_ON = 1u << 24,
    CONV_INFO_SUB_SLICE_MODE = 1u << 25,
    CONV_INFO_CO_PADDING_ON = 1u << 26,
    CONV_INFO_RPT_WGT_REUSE = 1u << 27,
};
// The first 32 bits of a working description as the op record keeps them.
uint32_t conv_cfg_flag_word(const ConvCfgType *cfg);
uint32_t compute_hal_conv_info_size(const ConvCfgType *cfg, const Conv_split_local_info *plan, uint16_t num_nodes);

// ---- Planner ----------------------------------------------------------------------

uint8_t conv_chan_slice(uint32_t bits);  // 4 for 9 to 16 bits, else 8
uint32_t conv_window(uint32_t kernel, uint32_t dilation);
// One output extent; 0 (quietly) when the geometry yields none.
uint32_t conv_out_dim(int32_t extent, int32_t kernel, int32_t stride, int32_t padding, int32_t dilation,
                      uint8_t pool_shift, uint8_t transposed);

uint32_t get_conv_activation_out_HW_TCM_size(uint32_t out_x, uint32_t out_y, uint32_t out_chans, uint32_t out_bits,
                                             uint8_t loopback, uint32_t in_bits, uint32_t wgt_bits, uint8_t pool,
                                             uint8_t packed_wr, const ConvCfgType *cfg);
uint32_t get_conv_actv_in_HW_TCM_min_size_actv_streaming(uint32_t x, uint32_t y, uint32_t ky, uint32_t dil_y,
                                                         uint32_t chans, uint32_t bits, uint32_t start_pad_x);

uint32_t split_conv_actv_on_x_dim(ConvCfgType *cfg, uint8_t in_bits, uint8_t out_bits, uint8_t wgt_bits,
                                  Conv_split_local_info *plan, uint8_t streaming, uint32_t layer_type,
                                  kesu_hal_core_type core);
uint32_t split_conv_actv_y_dim(ConvCfgType *cfg, uint8_t in_bits, uint8_t out_bits, uint8_t wgt_bits,
                               Conv_split_local_info *plan, uint32_t layer_type, kesu_hal_core_type core);
uint32_t split_global_avg_pool(ConvCfgType *cfg, uint8_t in_bits, Conv_split_local_info *plan,
                               kesu_hal_core_type core);
uint32_t conv_split(ConvCfgType *cfg, uint8_t in_bits, uint8_t out_bits, uint8_t wgt_bits,
                    Conv_split_local_info *plan, uint32_t layer_type, kesu_hal_core_type core,
                    uint32_t *total_hw_jobs);
uint32_t check_activation_streaming(ConvCfgType *cfg, uint8_t in_bits, uint8_t out_bits, uint8_t wgt_bits,
                                    uint32_t kernel_bytes, Conv_split_local_info *plan, uint32_t layer_type,
                                    const kesu_hal_conv_wgt_metadata *wgt_meta, kesu_hal_core_type core,
                                    uint32_t *total_hw_jobs);
uint32_t conv_X_Y_split_rpt_node_check(ConvCfgType *cfg, Conv_split_local_info *plan);
uint32_t get_X_Y_split_rpt_node_count(uint8_t first_node, uint32_t num_actv_splits, uint32_t mode);
HAL_RESULT update_conv_row_size(ConvCfgType *cfg, uint8_t in_bits, uint8_t out_bits, uint8_t sub_slice);
HAL_RESULT compute_chan_slice_strides(ConvCfgType *cfg, uint8_t in_bits, uint8_t out_bits, uint8_t *extn_needed);

// The whole plan choice of a layer: global average pool, streaming and
// output-channel plans, then the activation split. Returns the node count (0:
// no plan, *err says why); `who` names the caller in its lines.
uint32_t conv_plan_layer(ConvCfgType *cfg, uint8_t in_bits, uint8_t out_bits, uint8_t wgt_bits, uint32_t kernel_bytes,
                         Conv_split_local_info *plan, uint32_t layer_type, const kesu_hal_tensor_t *wgt,
                         kesu_hal_core_type core, uint32_t *total_hw_jobs, HAL_RESULT *err, const char *who);

// ---- Configurator -------------------------------------------------------------------

HAL_RESULT get_conv_dims_op(const kesu_hal_super_op_conv *conv, uint32_t layer_type, ConvCfgType *cfg,
                            Data_BitWidth_Type *bw);
HAL_RESULT conv_error_checks(const kesu_hal_super_op_conv *conv, uint32_t layer_type, const ConvCfgType *cfg,
                             uint8_t in_bits, uint8_t out_bits, uint8_t wgt_bits);
uint16_t get_num_job_sets(const Conv_split_local_info *plan, uint16_t num_nodes);
HAL_RESULT kesu_hal_conv_op_get_mem(kesu_hal_super_op_conv *conv, uint32_t layer_type, kesu_hal_op_req *req);
HAL_RESULT kesu_hal_conv_op_init(kesu_hal_cfg *op, kesu_hal_super_op_conv *conv, uint32_t layer_type,
                                 void *static_mem, kesu_hal_op_req *req, kesu_hal_op_kesu_info *kesu_info);
HAL_RESULT kesu_hal_conv_init_complete_legacy(kesu_hal_cfg *op, kesu_hal_super_op_conv *conv, uint32_t layer_type,
                                              kesu_hal_op_req *req, void *process_scratch);
HAL_RESULT conv_op_link_bufs(kesu_hal_cfg *op2, kesu_hal_client_op_list_legacy *op1_entry, uint32_t scratch_size);
HAL_RESULT kesu_hal_conv_op_kesu_info(const ConvCfgType *cfg, const Conv_split_local_info *plan, uint16_t num_nodes,
                                      kesu_hal_op_kesu_info *info);

// ---- Node writer ---------------------------------------------------------------------

typedef struct {
    uint32_t op_type;  // NNHW_Operation_Type
    const ConvCfgType *job;   // the per-node description
    const ConvCfgType *full;  // the layer's description
    const kesu_hal_tensor_t *wgt;
    uint64_t bias_addr;
    uint64_t bn_addr;  // batch-norm or PReLU buffer, 0 none
    const Data_BitWidth_Type *bw;
    uint8_t wgt_interleave;
    uint16_t node_id;
    uint8_t compression_type;  // compression_mode_t
    uint32_t kernel_elems;
    uint8_t in_preskip_bytes, out_preskip_bytes;
    uint8_t is_last;
    const kesu_hal_super_op_conv *layer;
    uint32_t layer_type;
    const Conv_split_local_info *plan;
    uint8_t repeat_count;
    uint32_t compressed_wgt_size;
    uint8_t bfmc_transpose, sparsity_value;
    const kesu_hal_cv_param *cv;  // image layers only
    uint8_t ubuf_in, ubuf_wgt, ubuf_out;
} conv_node_args_t;

void update_X_split_cfg(uint16_t num_nodes, uint16_t idx, const ConvCfgType *full, const Conv_split_local_info *plan,
                        ConvCfgType *job);
void update_Y_split_cfg(uint16_t num_nodes, uint16_t idx, const ConvCfgType *full, const Conv_split_local_info *plan,
                        ConvCfgType *job);
HAL_RESULT update_conv_cfg_for_split_job(uint16_t num_nodes, uint16_t idx, const ConvCfgType *full,
                                         const Conv_split_local_info *plan, ConvCfgType *job, uint8_t *repeat_count,
                                         const Data_BitWidth_Type *bw);
HAL_RESULT init_hw_job_conv_op(Kesu_HW_Config_V6 *cfg, const conv_node_args_t *a);
HAL_RESULT set_CV_op_cfg_params(Kesu_HW_Config_V6 *cfg, const ConvCfgType *job, const kesu_hal_cv_param *cv);
uint8_t check_tensor2matrix_map_conv(Kesu_HW_Config_V6 *op1_last, const Kesu_HW_Config_V6 *op2_first);
uint8_t check_matrix2tensor_map_conv(Kesu_HW_Config_V6 *op1_last, const Kesu_HW_Config_V6 *op2_first);

// ---- Run-time updates -----------------------------------------------------------------

uint8_t *get_conv_cfg_info_legacy(Conv_info_t *info, uint8_t offset);
void conv_split_offset_update_legacy(const Conv_split_info_legacy *split, int64_t *in, int64_t *out, uint16_t counter,
                                     uint16_t repeat);
void conv_XY_split_offset_update_legacy(const Conv_split_info_legacy *split, const Conv_XY_split_Xsplit_info_legacy *x,
                                        int64_t *in, int64_t *out, uint16_t counter);
HAL_RESULT update_conv_cfg_buffers_legacy(const Kesu_HW_Config_V6 *first_cfg, uint32_t in, uint32_t wgt, uint32_t out,
                                          Conv_info_t *info, kesu_config_virt_addr_info_t *first_rec,
                                          kesu_hal_job_set_t *job_set);
HAL_RESULT init_conv_bufs_legacy(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view);
HAL_RESULT reset_incremental_conv_state_legacy(Conv_incremental_info_legacy *inc, uint16_t yin);
HAL_RESULT kesu_hal_conv_reset_legacy(kesu_hal_client_op_list_legacy *entry, Kesu_HW_Config_V6 *first_cfg);
kesu_hal_client_op_list_legacy *get_conv_client_op(kesu_hal_client_op_list_legacy *entry);
kesu_config_virt_addr_info_t *get_job_virt_addr(kesu_hal_job_set_t *view, const kesu_hal_client_op_list_legacy *entry);
HAL_RESULT prepare_conv_in_out_bufs_legacy(kesu_hal_job_set_t *view, kesu_hal_client_op_list_legacy *first,
                                           kesu_hal_cfg *op);
// The row copies between the client's buffers and the process scratch
// (`scratch_size` bytes) are bounded by both: a copy that would pass the end
// of either fails the layer with a line and copies nothing.
HAL_RESULT copy_conv_out2client_buf(kesu_hal_job_set_t *view, kesu_hal_client_op_list_legacy *first,
                                    const void *process_scratch, uint32_t scratch_size);
HAL_RESULT align_conv_buffers(Kesu_HW_Config_V6 *first_cfg, kesu_hal_client_op_list_legacy *entry,
                              void *process_scratch, uint32_t scratch_size, Conv_info_t *info);
// Copies `rows` output rows of `entry`'s layer from the scratch (`src_room`
// bytes from `hw_src`) to the client's output at byte `dst_offset` (within
// the record's out_client_bytes).
HAL_RESULT copy_conv_out_buffers(const kesu_hal_client_op_list_legacy *entry, void *client_dst, uint64_t dst_offset,
                                 const void *hw_src, uint64_t src_room, Conv_info_t *info, uint16_t rows);

// Records of an entry's op record, or none.
Conv_info_t *conv_info_of(const kesu_hal_client_op_list_legacy *entry);
Conv_row_align_info_legacy *conv_align_info_of(Conv_info_t *info);
Conv_incremental_info_legacy *conv_incremental_info_of(Conv_info_t *info);

// The dispatch entries of the family (row entries and chain steps).
HAL_RESULT kesu_hal_conv_row_get_req(void *layer, KESU_HAL_LAYER_TYPE type, kesu_hal_op_req *req);
HAL_RESULT kesu_hal_conv_row_init(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE type, void *static_mem,
                                  kesu_hal_op_req *req, kesu_hal_op_kesu_info *info);
HAL_RESULT kesu_hal_conv_row_init_complete(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE type,
                                           kesu_hal_op_req *req, void *scratch);
HAL_RESULT kesu_hal_conv_row_update_io(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *entry,
                                       kesu_hal_job_set_t *view, kesu_hal_update_in_out_buffers *bufs);
HAL_RESULT kesu_hal_conv_row_reinit_scratch(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *entry,
                                            kesu_hal_job_set_t *view);
HAL_RESULT kesu_hal_conv_row_reset(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view);
HAL_RESULT kesu_hal_conv_prepare_chain(kesu_hal_cfg *op);
HAL_RESULT kesu_hal_conv_copy_out_chain(kesu_hal_cfg *op);
bool kesu_hal_conv_is_incremental(const kesu_hal_client_op_list_legacy *entry);
bool kesu_hal_conv_in_buf_need_align(const kesu_hal_client_op_list_legacy *entry);
bool kesu_hal_conv_out_buf_need_align(const kesu_hal_client_op_list_legacy *entry);
bool kesu_hal_conv_no_output_loopback(const kesu_hal_client_op_list_legacy *entry);

}  // namespace hal_legacy

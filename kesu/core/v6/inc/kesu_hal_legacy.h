// The online-configured ("legacy") HAL: layers described at initialisation
// time are turned into chains of node configurations by per-type
// configurators, linked, registered with the driver and run per inference.
//
// Calling order (the adaptor's legacy HAL manager): kesu_hal_get_ctx_mem_size,
// kesu_hal_ctx_init, kesu_hal_ctx_register_evt_cb; per layer kesu_hal_get_req,
// kesu_hal_op_init_legacy, kesu_hal_op_init_complete, kesu_hal_set_hal_ctx;
// kesu_hal_link_legacy between consecutive layers; kesu_hal_op_register per
// chain head; per inference kesu_hal_process_legacy and kesu_hal_op_reinit;
// kesu_hal_ctx_deinit at the end.
//
// The HAL never allocates: the context, each op's static memory and the
// process scratch are the caller's, carved with bump allocators. Every
// operation runs on the caller's thread; the driver's completion threads only
// set signal bits.
//
// This path numbers its results differently from the HAL's common floor
// (kesu/core/common, whose numbering the offline path shares) from 4 upward,
// so its records and operations live in namespace hal_legacy, whose HAL_RESULT
// hides the common one inside it. Node-configuration accessors and the common
// job operations return the common type; their codes are passed up unchanged
// (from_core).
#pragma once

#include <cstddef>
#include <cstdint>

#include "DazevADOd_V6_config.h"
#include "kesu_client_interface.h"
#include "kesu_hal_jobs.h"
#include "kesu_hal_layer_types.h"
#include "kesu_hal_smm.h"
#include "sarn_signal.h"

namespace hal_legacy {

typedef enum : uint32_t {
    HAL_SUCCESS = 0,
    HAL_FAIL = 1,
    HAL_MEMORY_NOT_ALIGNED = 2,
    HAL_MEMORY_BOUND_ERROR = 3,
    HAL_UNSUPPORTED_LAYER = 4,
    HAL_UNSUPPORTED_PARAMETER = 5,
    HAL_HW_SPEC_VIOLATION = 6,
    HAL_LINKING_ERROR = 7,
} HAL_RESULT;

// A code of the node-configuration accessors or the common job operations, unchanged.
inline HAL_RESULT from_core(::HAL_RESULT r) { return (HAL_RESULT)(uint32_t)r; }

// ---- Layer descriptions (filled by the adaptor's translation) ----------------------

typedef enum : uint8_t {
    NPU_HAL_DATATYPE_INT3 = 0,
    NPU_HAL_DATATYPE_INT4 = 1,
    NPU_HAL_DATATYPE_INT6 = 2,
    NPU_HAL_DATATYPE_INT8 = 3,
    NPU_HAL_DATATYPE_INT10 = 4,
    NPU_HAL_DATATYPE_INT12 = 5,
    NPU_HAL_DATATYPE_INT16 = 6,
    NPU_HAL_DATATYPE_INT32 = 7,
    NPU_HAL_DATATYPE_UINT3 = 8,
    NPU_HAL_DATATYPE_UINT4 = 9,
    NPU_HAL_DATATYPE_UINT6 = 10,
    NPU_HAL_DATATYPE_UINT8 = 11,
    NPU_HAL_DATATYPE_UINT10 = 12,
    NPU_HAL_DATATYPE_UINT12 = 13,
    NPU_HAL_DATATYPE_UINT16 = 14,
    NPU_HAL_DATATYPE_UINT32 = 15,
} kesu_hal_datatype;

typedef enum : uint8_t { KESU_CORE_SOFT_AFFINITY = 0, KESU_CORE_HARD_AFFINITY = 1 } kesu_hal_core_affinity;

typedef enum : uint8_t {
    UBUF_SB_SESSION_NONE_LAYER = 0,
    UBUF_SB_SESSION_START_LAYER = 1,
    UBUF_SB_SESSION_MIDDLE_LAYER = 2,
    UBUF_SB_SESSION_END_LAYER = 3,
} hal_layer_type_in_ubuf_sb_session;

// In-memory records below use their natural layout (no file or driver format).
typedef struct {
    uint32_t disable_dual_core_mode : 1;
    uint32_t output_transpose : 1;
    uint32_t gate : 1;
    uint32_t sync : 1;
    uint32_t core_affinity_type : 1;  // kesu_hal_core_affinity
    uint32_t core_selection : 2;      // kesu_hal_core_id
    uint32_t disable_async : 1;
    uint32_t is_incremental : 1;
    uint32_t reserved : 23;
} kesu_hal_layer_flags_t;

typedef struct {
    uint32_t format : 3;
    uint32_t hw_reformat : 3;
    uint32_t compression_en : 1;
    uint32_t non_const : 1;
    uint32_t packed_row_mode : 2;
    uint32_t reserved : 22;
} kesu_hal_tensor_flags;

typedef struct {
    uint8_t ndim;
    uint8_t data_type;  // kesu_hal_datatype
    kesu_hal_tensor_flags flags;
    uint32_t dims[5];
    int16_t zero;
    int32_t step_size;
    uint8_t step_size_q;
    uint32_t data_size;
    void *data;
    uint32_t num_elems;  // 1 marks a scalar
    void *meta_info;
    uint16_t cache_op_hints_set : 1;
    uint16_t cache_op_flush : 1;
    uint16_t cache_op_invalidate : 1;
    uint16_t tensor_mem_type : 2;
    uint16_t is_model_io : 1;
    uint16_t use_ubuf_sb : 1;
    uint16_t reserved : 9;
} kesu_hal_tensor_t;

// The head of every layer description.
typedef struct {
    kesu_hal_layer_flags_t flags;
    kesu_hal_tensor_t *in_tensor;
    kesu_hal_tensor_t *weight_tensor;  // none when the layer has no weight
    kesu_hal_tensor_t *out_tensor;
    uint32_t cu_shift : 5;
    uint32_t layer_index : 16;
    uint32_t in_wgt_intv_en : 1;
    uint32_t ubuf_sb_session_layer_type : 2;  // hal_layer_type_in_ubuf_sb_session
    uint32_t reserved : 8;
} kesu_hal_base_layer_t;
typedef kesu_hal_base_layer_t kesu_hal_base_layer;

// The fused-op description (GEMM, element-wise; the convolution family wraps it).
typedef struct {
    uint32_t bn_mode : 2;
    uint32_t pool_type : 3;
    uint32_t quantize_on : 1;
    uint32_t reserved : 26;
} kesu_hal_pp_flags_t;

typedef union {
    struct {
        int16_t scale;
        int8_t shift;
    } dequant_param;
    struct {
        int8_t shift;
    } bn_param;
} kesu_hal_BN_dequant_param_t;

typedef struct {
    int32_t min_value, max_value;
    int16_t min_scale, mid_scale, max_scale;
    int32_t min_offset, mid_offset, max_offset;
    uint8_t scale_shift;
} kesu_hal_min_max_act_param_t;

typedef struct {
    uint8_t inQ, outQ;
} kesu_hal_non_linear_activation_t;

typedef struct {
    uint32_t activation_type;  // kesu_hal_activation_type_t
    union {
        kesu_hal_min_max_act_param_t linear_act;
        kesu_hal_non_linear_activation_t non_linear_act;
    };
} hal_activation_param_t;

typedef struct {
    int16_t scale;
    int8_t shift;
    int16_t offset;
} hal_quant_param_t;

typedef union {
    void *mean_scale_intv;
    void *prelu_scales_intv;
} bn_prelu_pp_buf_t;

typedef struct {
    uint32_t row_stride_in, row_stride_wgt, row_stride_out;
    uint8_t front_skip_in_bytes, back_skip_in_bytes, front_skip_wgt_bytes, back_skip_wgt_bytes,
        front_skip_out_bytes, back_skip_out_bytes;
} kesu_hal_roi_info_t;

typedef struct {
    uint8_t row_tiles_in, row_tiles_wgt, col_tiles_in;
    uint8_t repeat_list_start : 1, repeat_list_end : 1, loop_back_en : 1, reserved : 5;
    uint16_t row_size_split_in, col_size_split_in, row_size_split_wgt;
    uint8_t row_overlap_size_in, col_overlap_size_in;
    uint16_t row_size_begin_split_in, col_size_begin_split_in, row_size_begin_split_wgt;
    uint16_t row_size_end_split_in, col_size_end_split_in, row_size_end_split_wgt;
} kesu_hal_split_rpt_list_info_t;

typedef struct {
    kesu_hal_base_layer_t layer;
    kesu_hal_pp_flags_t pp_flags;
    kesu_hal_BN_dequant_param_t bn_dequant;
    int32_t *offset_vector;  // bias, or none
    hal_activation_param_t act;
    hal_quant_param_t quantize;
    bn_prelu_pp_buf_t pp_buffer;
    uint32_t offset_mem_type : 1;
    uint32_t pp_buf_mem_type : 1;
    uint32_t reserved : 30;
    kesu_hal_roi_info_t roi;
    kesu_hal_split_rpt_list_info_t split_rpt_list;
} kesu_hal_super_op;
typedef kesu_hal_super_op kesu_hal_super_op_t;

// ---- Requirements, op records, chains ----------------------------------------------

typedef struct {
    uint16_t op_idx;
    uint16_t async_handling_required : 1;
    uint16_t alloc_coproc_mem : 1;
    uint16_t haldra_enabled : 1;
    uint16_t reserved : 13;
    uint32_t static_mem_size;
    uint32_t init_scratch_mem_size;
    uint32_t process_scratch_size;
    uint32_t cfg_mem_size;
    uint32_t coproc_mem_size;
} kesu_hal_op_req;
typedef kesu_hal_op_req kesu_hal_op_req_t;

typedef struct {
    uint32_t get_max_size : 1;
    uint32_t reserved : 31;
} get_req_params;

// One op of a chain.
typedef struct kesu_hal_client_op_list_legacy {
    uint8_t layer_type;  // KESU_HAL_LAYER_TYPE
    uint16_t job_set_idx;  // the op's first job set in the chain's list
    uint16_t job_idx;      // the op's first node inside that job set
    uint16_t runtime_update_flag_global : 1;
    uint16_t pending_reset : 1;
    uint16_t enable_input_weight_update : 1;
    uint16_t enable_output_update : 1;
    uint16_t in_mem_type : 1;
    uint16_t wgt_mem_type : 1;
    uint16_t out_mem_type : 1;
    uint16_t offset_mem_type : 1;
    uint16_t pp_buf_mem_type : 1;
    uint16_t coproc_enabled : 1;
    uint16_t haldra_enabled : 1;
    uint16_t node_info_sent : 1;
    uint16_t using_sb_clear_node : 1;
    uint16_t ubuf_sessio_layer_type : 2;
    uint16_t operands_exchanged : 1;  // element-wise: the nodes take the weight as first operand
    uint16_t layer_index;
    uint16_t reserved1;
    uint16_t num_jobs;  // hardware nodes of the op
    uint32_t in_tensor_data;  // accelerator addresses
    uint32_t wgt_tensor_data;
    uint32_t out_tensor_data;
    void *op_info;  // per-type information
    struct kesu_hal_client_op_list_legacy *next;
} kesu_hal_client_op_list_legacy;

// The timing record of a run: the common profile record (kesu_hal_jobs.h).
typedef kesu_hal_profile_info kesu_hal_op_debug_info;

typedef struct {
    kesu_async_data_t kesu_async_data;
    void *async_handle;  // the context's asynchronous block
    uint32_t job_mask;
    kesu_hal_op_debug_info profile_info;
} kesu_hal_async_job_t;

typedef struct {
    sarn_signal_t signal;
    uint8_t padding[64];
} kesu_hal_async;

// The job queue of the context: the common job queue, and the timing
// record each slot's job fills while it is in flight.
typedef struct {
    kesu_jobQ_t *queue;
    kesu_hal_op_debug_info prof_info[KESU_HAL_JOBQ_LEN];
} kesu_jobQ_legacy_t;
typedef kesu_jobQ_legacy_t *kesu_jobQ_h;

typedef struct {
    kesu_hal_async *async;  // none without asynchronous processing
    kesu_hal_event_cb *p_cb_info;
    kesu_jobQ_legacy_t *jobQ;
} kesu_hal_per_client_legacy;
typedef kesu_hal_per_client_legacy *kesu_hal_ctx_t;

// The op record; an op handle is its address (in the op's static memory).
typedef struct kesu_hal_cfg {
    kesu_hal_job_set_t *job_set;
    kesu_hal_client_op_list_legacy *op_list;  // a sub-op's node count instead (no entry)
    uint16_t num_job_sets;
    uint16_t num_layers;
    void *process_scratch_mem;
    uint32_t process_scratch_mem_size : 28;
    uint32_t process_scratch_mem_type : 1;
    uint32_t disable_async_jobs : 1;
    uint32_t registered : 1;  // the chain's nodes are translated for the driver (op_register)
    uint32_t linked_member : 1;  // linked behind another op's chain: that chain's head runs and updates it
    ::kesu_ptr kesu_ptr;  // driver client
    kesu_hal_ctx_t hal_ctx_ptr;
} kesu_hal_cfg;
typedef kesu_hal_cfg *kesu_hal_t;

// Bytes reserved at the end of an op's static memory for its op record.
inline constexpr uint32_t KESU_HAL_OP_RECORD_RESERVE = (sizeof(kesu_hal_cfg) + 15u) / 16u * 16u;

typedef struct {
    uint8_t weight_reuse : 1;
    uint8_t hw_cfg_extn_en : 1;
    uint8_t act_steaming_en : 1;
    uint8_t wgt_steaming_en : 1;
    uint8_t is_split_info_updated : 1;
    uint8_t reserved : 3;
    uint8_t num_hw_nodes;
    uint8_t repeat_count;
    union {
        struct {
            uint8_t num_split_on_N, num_split_on_M;
            uint8_t repeate_on_N : 1, repeate_on_M : 1, repeate_on_B : 1, reserved : 5;
        } gemm_split_info;
        struct {
            uint8_t num_split_on_N, num_split_on_K;
            uint8_t repeate_on_N : 1, repeate_on_K : 1, reserved : 6;
        } elemwise_split_info;
        struct {
            uint8_t num_split_on_X, num_split_on_Y, num_split_on_Co;
            uint8_t repeate_on_X : 1, repeate_on_Y : 1, repeate_on_Co : 1, reserved : 5;
        } conv_split_info;
        struct {
            uint8_t is_gemm_job_split : 1, is_elem_job_split : 1, reserved : 6;
        } rnn_split_info;
    } split_info;
} kesu_hal_op_kesu_info;

typedef struct {
    uint32_t save_op1_outputs : 1;
    uint32_t disable_data_link : 1;
    uint32_t reserved : 30;
} kesu_hal_link_flags;

typedef struct {
    uint16_t op_idx;
    uint16_t free_op1_scratch : 1;
    uint16_t free_op2_scratch : 1;
    uint16_t out_loopback_on : 1;
    uint16_t out_write_back_on : 1;
    uint16_t reserved : 12;
} kesu_hal_link_info;

typedef struct {
    uint8_t is_mac_count_queried : 1;
    uint8_t num_cores : 2;
    uint8_t reserved : 5;
    kesu_hal_core_type core_type[2];
    uint16_t sb_size_kb[2];
} kesu_hal_core_type_legacy_info;

// MAC counts of the core types.
enum : uint32_t { KESU_CORE_SMALL_MAC = 256, KESU_CORE_MID_MAC = 512, KESU_CORE_BIG_MAC = 1024 };

// ---- Re-init and software jobs --------------------------------------------------------

typedef enum : uint32_t {
    NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS = 0,
    NPU_HAL_UPDATE_PROCESS_SCRATCH_MEM = 1,
    NPU_HAL_UPDATE_RESET_OP = 2,
} kesu_hal_reinit_type;

typedef struct {
    uint16_t op_idx;
    uint8_t num_in_bufs, num_wgt_bufs, num_out_bufs;
    void **in_tensor_data_buf;
    void **wgt_tensor_data_buf;
    void **out_tensor_data_buf;
} kesu_hal_update_in_out_buffers;

typedef struct {
    void *scratch_mem;
    uint32_t scratch_size;
} kesu_hal_update_scratch;

typedef struct {
    int16_t op_idx;  // -1: every op of the chain
    int16_t reserved;
} kesu_hal_reset_op;

typedef enum : uint32_t {
    SW_JOB_GEMM = 0,
    SW_JOB_GEMM_PREPROC = 1,
    SW_JOB_GEMM_POSTPROC = 2,
    SW_JOB_ELEMWISE_ADD = 3,
    SW_JOB_ELEMWISE_SUB = 4,
    SW_JOB_ELEMWISE_MUL = 5,
    SW_JOB_LSTM_DATA_ALIGNMENT = 6,
    SW_JOB_GRU_DATA_ALIGNMENT = 7,
} HAL_SW_JOB_TYPE;

typedef struct SW_JOB_base_t {
    uint32_t sw_job_type;  // HAL_SW_JOB_TYPE
    uint8_t wait_for_hw_jobs;
    struct SW_JOB_base_t *next;
} SW_JOB_base_t;

typedef struct {
    SW_JOB_base_t op;
    uint16_t num_nodes;          // 32-bit values per gate row in the input
    uint16_t num_nodes_aligned;  // per gate row in the output
    uint16_t num_batch;
    void *in_ptr[2];
    void *out_ptr[2];
} kesu_hal_lstm_align_sw_op_t;

typedef struct {
    SW_JOB_base_t op;
    int32_t num_nodes;
    uint16_t num_batch;
    void *zt_16, *zt_16_align;
    void *rt_16, *rt_16_align;
    void *ht, *ht_align;
    void *ht_h, *ht_h_align;
} kesu_hal_gru_align_sw_op_t;

// One hardware job handed to the queue.
typedef struct {
    kesu_hal_job_set_t *job_set;
    kesu_hal_op_debug_info *p_profile_info_total;
    ::kesu_ptr kesu_ptr;
} kesu_job_legacy;

// ---- Bump allocator (the common allocator, under this path's names) -----------------

void kesu_hal_smm_init_legacy(Kesu_HAL_SimpleMemMgr *smm, void *start, uint32_t size);
// Aligned up (the gap counted as used); none for size 0 or past the region.
void *kesu_hal_smm_malloc_algn_legacy(Kesu_HAL_SimpleMemMgr *smm, uint32_t size, uint32_t alignment);
HAL_RESULT kesu_hal_smm_algn_legacy(Kesu_HAL_SimpleMemMgr *smm, uint32_t alignment);
uint32_t kesu_hal_smm_malloc_algn_size_legacy(uint32_t size, uint32_t alignment);

// The three regions of an op's static memory as a configurator carves them:
// configurations from its start, coprocessor packets behind them, the other
// records up to (not into) the op record's reserve at the end. HAL_FAIL when
// the sizes do not fit together.
HAL_RESULT kesu_hal_static_mem_regions(void *static_mem, const kesu_hal_op_req *op_req,
                                       Kesu_HAL_SimpleMemMgr *cfg_smm, Kesu_HAL_SimpleMemMgr *coproc_smm,
                                       Kesu_HAL_SimpleMemMgr *rec_smm);

// ---- Context --------------------------------------------------------------------------

uint32_t kesu_hal_get_async_memory(void);
uint32_t kesu_hal_get_event_cb_memory(void);
uint32_t job_queue_get_mem_legacy(uint32_t q_len);
uint32_t kesu_hal_async_get_req_jobs(uint32_t n);
// Bytes of the context block (flags bit 0: asynchronous processing).
uint32_t kesu_hal_get_ctx_mem_size(uint32_t flags);
// Builds the context in the caller's zeroed block of kesu_hal_get_ctx_mem_size bytes.
HAL_RESULT kesu_hal_ctx_init(uint32_t flags, kesu_hal_ctx_t handle);
HAL_RESULT kesu_hal_ctx_register_evt_cb(kesu_hal_ctx_t handle, kesu_hal_event_callback_t callback, void *user_ptr);
// Waits for jobs still in flight, then destroys the signals.
HAL_RESULT kesu_hal_ctx_deinit(kesu_hal_ctx_t handle);

HAL_RESULT kesu_hal_async_init(void **handle, Kesu_HAL_SimpleMemMgr *smm);
HAL_RESULT kesu_hal_async_deinit(kesu_hal_async *async);
HAL_RESULT kesu_hal_event_cb_init(kesu_hal_event_cb **out, Kesu_HAL_SimpleMemMgr *smm);
HAL_RESULT kesu_hal_async_init_job(kesu_hal_async_job_t *job, uint32_t wait_mask);
HAL_RESULT kesu_hal_async_set_async_handle(kesu_hal_ctx_t ctx, kesu_hal_async_job_t *job);
// Waits (with the wait timeout) for every bit of the job's mask, then clears them;
// fails when the wait timed out or the driver completed the job with an error.
HAL_RESULT kesu_hal_async_wait(kesu_hal_async_job_t *job);
void kesu_hal_cb_fn(void *job);
bool kesu_hal_is_async_enabled(void);

// ---- Job queue ------------------------------------------------------------------------

HAL_RESULT job_queue_init_legacy(kesu_jobQ_h *out, uint32_t q_len, Kesu_HAL_SimpleMemMgr *smm);
HAL_RESULT job_queue_deinit_legacy(kesu_jobQ_h queue);
// Without a queue or with use_async 0 the job runs synchronously. Otherwise it
// goes into the first free slot (waiting for one job first when all are busy);
// a hand-off the driver refuses leaves the slot free and gives HAL_FAIL.
HAL_RESULT job_queue_push_job_legacy(kesu_jobQ_h queue, const kesu_job_legacy *job, uint8_t use_async,
                                     uint32_t *job_handle);
HAL_RESULT job_queue_wait_for_job_legacy(kesu_jobQ_h queue, kesu_hal_op_debug_info *profile, uint32_t job_handle);
HAL_RESULT job_queue_wait_for_any_legacy(kesu_jobQ_h queue, kesu_hal_op_debug_info *profile);
// Finishes every job in flight; HAL_FAIL when any failed or a wait timed out
// (the queue is empty either way).
HAL_RESULT job_queue_wait_for_all_jobs_legacy(kesu_jobQ_h queue, kesu_hal_op_debug_info *profile);
bool jobQ_is_full_legacy(kesu_jobQ_h queue);
HAL_RESULT jobQ_process_finished_job_legacy(kesu_jobQ_h queue, uint32_t idx, kesu_hal_op_debug_info *profile);
uint32_t cl1(uint32_t x);
uint32_t jobQ_get_empty_idx(kesu_jobQ_h queue);
uint32_t jobQ_idx_to_bitmask(uint32_t idx);
uint32_t bitmast_to_idx(uint32_t mask);
void jobQ_cb_fn(void *slot);

// How long a wait for a completion may last before it fails (milliseconds;
// default 60 s). Returns the previous value.
uint32_t kesu_hal_legacy_set_wait_timeout_ms(uint32_t ms);

// ---- Requirements, op init, link, register ---------------------------------------------

HAL_RESULT kesu_hal_get_req_int(void *layer, KESU_HAL_LAYER_TYPE layer_type, kesu_hal_op_req *op_req,
                                ::kesu_ptr kesu_ptr);
HAL_RESULT kesu_hal_get_req(void *layer, KESU_HAL_LAYER_TYPE layer_type, kesu_hal_op_req *op_req,
                            ::kesu_ptr kesu_ptr, const get_req_params *params);
HAL_RESULT kesu_hal_op_init_legacy(kesu_hal_t *halh, void *layer, KESU_HAL_LAYER_TYPE layer_type,
                                   void *static_memory, kesu_hal_op_req *op_req, kesu_hal_op_kesu_info *kesu_info,
                                   ::kesu_ptr kesu_ptr);
HAL_RESULT kesu_hal_op_init_complete(kesu_hal_t halh, void *layer, KESU_HAL_LAYER_TYPE layer_type,
                                     kesu_hal_op_req *op_req, void *process_scratch,
                                     uint8_t process_scratch_mem_type);
HAL_RESULT kesu_hal_set_hal_ctx(kesu_hal_t halh, kesu_hal_ctx_t ctx);
HAL_RESULT kesu_hal_set_driver_handle(kesu_hal_t halh, ::kesu_ptr kesu_ptr);
// Appends the single op halh2 to the chain headed by halh1. HAL_LINKING_ERROR
// leaves both exactly as they were.
HAL_RESULT kesu_hal_link_legacy(kesu_hal_t halh1, kesu_hal_t halh2, kesu_hal_link_flags flags,
                                kesu_hal_link_info *link_info);
HAL_RESULT kesu_hal_op_register(kesu_hal_t halh);

// ---- Process, re-init, reset ------------------------------------------------------------

// Runs the chain once. Every failure (driver, cache maintenance, software job,
// queue) is reported after the jobs in flight were drained.
HAL_RESULT kesu_hal_process_legacy(kesu_hal_t halh, kesu_hal_op_debug_info *profile_info);
HAL_RESULT kesu_hal_op_reinit(kesu_hal_t halh, kesu_hal_reinit_type reinit_type, void *new_param);
HAL_RESULT kesu_hal_op_reinit_io_bufs(kesu_hal_t halh, kesu_hal_update_in_out_buffers *bufs);
HAL_RESULT kesu_hal_op_update_io_bufs(kesu_hal_t op, kesu_hal_update_in_out_buffers *bufs);
// Checks every entry from `first` on before changing anything.
HAL_RESULT kesu_hal_reinit_scratch_mem(kesu_hal_t op, const kesu_hal_update_scratch *scratch,
                                       kesu_hal_client_op_list_legacy *first);
HAL_RESULT kesu_hal_op_reset_legacy(kesu_hal_t halh, const kesu_hal_reset_op *reset);
void reset_ops(kesu_hal_t op);
bool is_reset_pending(const kesu_hal_client_op_list_legacy *entry);

HAL_RESULT offload_hw_jobs_legacy(::kesu_ptr kesu_ptr, kesu_hal_job_set_t *job_set, kesu_hal_op_debug_info *profile,
                                  kesu_async_data_t *async_data);
HAL_RESULT offload_hw_jobs_async(::kesu_ptr kesu_ptr, kesu_hal_job_set_t *job_set, kesu_hal_op_debug_info *profile,
                                 kesu_hal_client_op_list_legacy *entry, kesu_hal_async_job_t *async_job,
                                 kesu_job_coproc_profile_info_t *totals, uint32_t done_cycles[2][10],
                                 uint32_t wait_cycles[2][10]);
HAL_RESULT kesu_hal_perform_cache_op_legacy(kesu_hal_job_set_t *job_sets, kesu_hal_op_debug_info *profile,
                                            uint32_t cache_op);
HAL_RESULT kesu_hal_perform_cache_op_buf_legacy(void *addr, uint32_t size, uint32_t flags);
kesu_config_virt_addr_info_t *kesu_hal_set_cache_flags(kesu_config_virt_addr_info_t *first, uint16_t n);
HAL_RESULT kesu_hal_accum_coproc_data(kesu_hal_job_set_t *job_set, kesu_job_coproc_profile_info_t *totals,
                                      kesu_hal_op_debug_info *profile, uint32_t done_cycles[2][10],
                                      uint32_t wait_cycles[2][10]);
void kesu_hal_process_profile_start_legacy(kesu_hal_op_debug_info *p);
void kesu_hal_process_profile_end_legacy(kesu_hal_op_debug_info *p);
void kesu_hal_cache_flush_profile_start_legacy(kesu_hal_op_debug_info *p);
void kesu_hal_cache_flush_profile_end_legacy(kesu_hal_op_debug_info *p);
void kesu_hal_coproc_profile_start_legacy(kesu_hal_op_debug_info *p);
void kesu_hal_coproc_profile_end_legacy(kesu_hal_op_debug_info *p);
void kesu_hal_accumulate_profiling_data(kesu_hal_op_debug_info *acc, const kesu_hal_op_debug_info *inst);
// Runs a software job list; the first failing job's code (the rest still run).
HAL_RESULT sw_job_list_process(SW_JOB_base_t *first, uint16_t count, void *input, void *output, void *scratch);
void kesu_hal_data_set_zero_legacy(void *data, int32_t count, int32_t zero_point, uint32_t data_type);
uint32_t coproc_get_job_done_cycles_legacy(const uint8_t *packet);
uint32_t coproc_get_dma_rd_wait_cycles_legacy(const uint8_t *packet);
uint32_t coproc_get_core_id_legacy(const uint8_t *packet);

// ---- Shared helpers of the path (op-wide settings, walking, core information) ----------

uint32_t get_data_type_size_legacy(uint32_t data_type);
HAL_RESULT kesu_hal_update_core_type_info(::kesu_ptr kesu_ptr);
HAL_RESULT kesu_hal_get_core_type(uint8_t affinity, uint8_t core_selection, kesu_hal_core_type *type);
HAL_RESULT kesu_hal_get_core_id(uint8_t affinity, uint8_t core_selection, uint8_t *core_idx);
// The process-wide core information (read only), and a reset for tests.
const kesu_hal_core_type_legacy_info *kesu_hal_core_info_legacy(void);
void kesu_hal_core_info_forget_for_test(void);

HAL_RESULT kesu_hal_set_scheduler_flags(const kesu_hal_base_layer_t *layer, kesu_hal_job_set_t *job_sets);
HAL_RESULT kesu_hal_op_update_kesu_info(kesu_hal_t op, kesu_hal_op_kesu_info *info);
HAL_RESULT kesu_hal_update_mem_types(kesu_hal_t op, const void *layer, KESU_HAL_LAYER_TYPE type);
HAL_RESULT kesu_hal_set_full_offload_mode(kesu_hal_job_set_t *job_sets);
HAL_RESULT kesu_hal_set_client_id(kesu_hal_t op);
HAL_RESULT kesu_hal_set_sync_gate_bits(kesu_hal_job_set_t *job_sets);
HAL_RESULT kesu_hal_translate_va_to_pa_jobset_legacy(::kesu_ptr kesu_ptr, kesu_hal_job_set_t *job_set,
                                                     uint32_t mode);
// Translates the hardware job sets covering `num_nodes` nodes from `job_set` on.
HAL_RESULT kesu_hal_virtual_to_physical_addr(kesu_hal_t op, kesu_hal_job_set_t *job_set, uint32_t num_nodes,
                                             uint32_t mode);
// A copy of the job set at the entry's job_set_idx, moved to its job_idx-th node.
HAL_RESULT kesu_hal_get_job_set_from_op_list(kesu_hal_job_set_t *view, kesu_hal_job_set_t *first,
                                             const kesu_hal_client_op_list_legacy *entry);
kesu_hal_client_op_list_legacy *kesu_hal_get_last_op_entry(kesu_hal_t op, uint32_t *count);
kesu_hal_job_set_t *get_last_job_set(kesu_hal_job_set_t *first, uint32_t *count);
// The entry's input and output, replaced by the first given ones that differ.
// HAL_FAIL for a buffer at or above 4 GB.
HAL_RESULT get_updated_bufs(const kesu_hal_client_op_list_legacy *entry, const kesu_hal_update_in_out_buffers *bufs,
                            uint32_t *input, uint32_t *output, bool *changed);

// Unified-buffer scratch-buffer sessions (the clear node of a session's end).
HAL_RESULT kesu_hal_ubuf_sb_init(const kesu_hal_base_layer_t *layer, const kesu_hal_op_req *op_req,
                                 void *static_mem, kesu_hal_t op);
void kesu_hal_ubuf_sb_get_mem(const kesu_hal_base_layer_t *layer, kesu_hal_op_req *op_req,
                              uint8_t last_node_repeated);
HAL_RESULT kesu_hal_ubuf_sb_clear_job_set_io(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *job_set,
                                             uint32_t address);
uint32_t kesu_hal_get_num_jobs_wo_sb_clean_job(const kesu_hal_client_op_list_legacy *entry);
bool kesu_hal_is_op_using_ubuf(const kesu_hal_client_op_list_legacy *entry);

}  // namespace hal_legacy

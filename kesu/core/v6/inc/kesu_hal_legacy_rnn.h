// The recurrent configurators of the online-configured HAL: one LSTM or GRU
// layer becomes one op whose step chain is built from GEMM and element-wise
// sub-jobs (through the sub-job driver), and the run-time updates of such ops:
// buffer re-binding, the state reset, the host-driven loop over the sequence
// steps of a multi-sequence layer and the linking predicates.
//
// One LSTM step is nine jobs: x·W and h(t-1)·R (GEMM), then the gates, the
// cell update and the output h(t) (element-wise). One GRU step is ten jobs.
// The step buffers (x·W and h·R results, 32-bit) hold per batch row the gate
// blocks in the order of kesu_hal_lstm_gate_seq_t (LSTM) or z, r, n (GRU).
//
// Several sequence steps run as a loop over the step chain in the process
// step: direction 0 (forward) runs steps 0..S-1 and its first step reads the
// state slot S-1; direction 1 (reverse) runs S-1..0 and its first step reads
// slot 0. The state reset writes the initial state into that slot.
#pragma once

#include <cstdint>

#include "kesu_hal_legacy.h"
#include "kesu_hal_legacy_utils.h"

namespace hal_legacy {

typedef enum : uint8_t { DIR_FORWARD = 0, DIR_REVERSE = 1 } kesu_hal_direction;

typedef enum : uint8_t {
    KESU_HAL_LSTM_GATE_IN = 0,
    KESU_HAL_LSTM_GATE_OUT = 1,
    KESU_HAL_LSTM_GATE_FORGET = 2,
    KESU_HAL_LSTM_GATE_CELL = 3,
} kesu_hal_lstm_gate_seq_t;

// ---- Layer descriptions (filled by the adaptor's translation) -------------------------

// LSTM: in_tensor x [S, B, input], weight_tensor W [4H, input], out_tensor
// Y [S, directions, B, H] (also h(t-1) of the second product).
typedef struct {
    kesu_hal_base_layer layer;
    int32_t *bias_W;
    kesu_hal_tensor_t *weight_R;
    int32_t *bias_R;
    kesu_hal_tensor_t *output_R;  // h·R, 32-bit, last dimension 4H
    kesu_hal_tensor_t *cell;      // c, 32-bit
    kesu_hal_tensor_t *output_W;  // x·W, 32-bit
    kesu_hal_tensor_t *output32;  // scaling of a 32-bit output
    kesu_hal_tensor_t *initial_h, *initial_c;  // optional
    uint16_t requant_scale, requant_scale_w, requant_scale_r;
    uint8_t requant_shift, requant_shift_w, requant_shift_r;
    uint8_t q_accurate;
    uint8_t q_nonlinear;
    uint8_t direction : 1;  // kesu_hal_direction
    uint8_t bias_w_mem_type : 2;
    uint8_t bias_r_mem_type : 2;
    uint8_t stateless : 1;  // every run starts from the initial states
    uint8_t reserved : 2;
} kesu_hal_lstm;
typedef kesu_hal_lstm kesu_hal_lstm_t;

// GRU: step buffers g_x and g_h hold per batch row z, r, n (3H 32-bit values).
typedef struct {
    kesu_hal_base_layer layer;
    int32_t *bias_W;
    kesu_hal_tensor_t *g_x;
    kesu_hal_tensor_t *weight_R;
    int32_t *bias_R;
    kesu_hal_tensor_t *g_h;
    kesu_hal_tensor_t *Ht;         // 32-bit state [S, directions, B, H]
    kesu_hal_tensor_t *initial_h;  // optional
    uint16_t requant_scale, requant_scale_w, requant_scale_r, requant_scale_init_h;
    uint8_t requant_shift, requant_shift_w, requant_shift_r, requant_shift_init_h;
    uint8_t q_accurate;
    uint8_t q_nonlinear;  // must be 15
    uint8_t direction : 1;
    uint8_t bias_w_mem_type : 2;
    uint8_t bias_r_mem_type : 2;
    uint8_t stateless : 1;  // every run starts from the initial state
    uint8_t reserved : 2;
} kesu_hal_gru;
typedef kesu_hal_gru kesu_hal_gru_t;

// ---- Op information -------------------------------------------------------------------

typedef enum : uint8_t {
    LSTM_IN = 0, LSTM_WGT_W = 1, LSTM_WGT_R = 2, LSTM_CELL = 3, LSTM_INIT_H = 4, LSTM_INIT_C = 5,
} lstm_io_bufs_in_idx_t;
typedef enum : uint8_t {
    LSTM_OUT = 0, LSTM_OUT_W = 1, LSTM_OUT_R = 2, LSTM_OUT_32 = 3, LSTM_OUT_SCRATCH_BUF = 4,
} lstm_io_bufs_out_idx_t;

typedef struct {
    uint32_t in[6];
    uint32_t out[5];
} lstm_io_bufs_t;

inline constexpr uint32_t KESU_HAL_RNN_MAX_JOBS = 11;

typedef struct {
    num_jobs_t num_jobs_list[KESU_HAL_RNN_MAX_JOBS];  // entries 0..8: nodes of jobs 1..9
    lstm_io_bufs_t lstm_bufs;
    int32_t out_zero, cell_zero;
    uint16_t num_nodes;  // H
    uint16_t num_input;
    uint16_t num_seq;
    uint32_t num_batch : 14;
    uint32_t is_using_rpt_ll : 1;
    uint32_t is_async_enabled : 1;
    uint32_t input_dtype : 4;
    uint32_t direction : 1;
    uint32_t pending_reset : 1;
    uint32_t is_using_multi_seq_gemm_opt : 1;
    uint32_t stateless : 1;  // reset before every run; else the state is carried (behind the information)
    uint32_t out_dtype : 4;
    uint32_t cell_dtype : 4;
} kesu_hal_lstm_ctx_t;

// Behind the LSTM context of a multi-sequence layer: strides, the x-reading,
// h(t-1)-reading and h(t)-writing nodes of the chain built at init [0] and of
// its copy [1], and the wait objects of the asynchronous loop.
typedef struct {
    uint32_t x_stride, h_stride;
    Kesu_HW_Config_V6 *p_x_hw_cfg[2], *p_hs_hw_cfg[2], *p_h_hw_cfg[2];
    kesu_config_virt_addr_info_t *p_x_virt[2], *p_hs_virt[2], *p_h_virt[2];
    kesu_hal_async_job_t async_jobs[2];
} kesu_hal_lstm_ctx_extn_legacy;

typedef enum : uint8_t { GRU_IN = 0, GRU_WGT_W = 1, GRU_WGT_R = 2, GRU_INIT_H = 3 } gru_io_bufs_in_idx_t;
typedef enum : uint8_t { GRU_OUT = 0, GRU_GX = 1, GRU_GH = 2, GRU_HT = 3 } gru_io_bufs_out_idx_t;

typedef struct {
    uint32_t in[4];
    uint32_t out[4];
} gru_io_bufs_t;

typedef struct {
    uint16_t num_nodes;  // H
    uint16_t num_seq;
    num_jobs_t num_jobs_list[KESU_HAL_RNN_MAX_JOBS];  // entries 0..9: nodes of jobs 1..10
    gru_io_bufs_t gru_io_bufs;
    uint16_t num_batch;
    uint16_t requant_scale;  // of the initial state
    uint8_t out_dtype : 4;
    uint8_t pending_reset : 1;
    uint8_t direction : 1;
    uint8_t is_async_enabled : 1;
    uint8_t stateless : 1;  // reset before every run; else the state is carried (behind the information)
    uint8_t requant_shift;  // of the initial state
    int32_t out_zero;
} kesu_hal_gru_ctx_t;

typedef struct {
    uint32_t x_stride, h_stride, h32_stride;
    kesu_hal_async_job_t async_jobs[2];  // not used by the GRU
} kesu_hal_gru_ctx_extn_legacy;

// Step-buffer positions of the GRU cell.
typedef struct {
    void *zt_16, *zt_16_align;
    void *rt_16, *rt_16_align;
    void *ht, *ht_align;
    void *ht_h, *ht_h_align;
} kesu_gru_bufs_t;

// Grouping of the steps of a forward multi-sequence LSTM in repeat lists.
typedef struct {
    uint8_t max_rpt_count;
    uint8_t res_rpt_count;
    uint32_t max_rpt_seq_jobs;
    uint32_t res_seq_jobs;
} kesu_hal_lstm_split_info;

// ---- LSTM configurator ----------------------------------------------------------------

HAL_RESULT kesu_hal_lstm_get_req(kesu_hal_lstm *lstm, kesu_hal_op_req *op_req);
HAL_RESULT kesu_hal_lstm_init_legacy(kesu_hal_cfg *op, kesu_hal_lstm *lstm, void *static_mem, kesu_hal_op_req *op_req);
HAL_RESULT kesu_hal_lstm_init_complete(kesu_hal_cfg *op, kesu_hal_lstm *lstm, kesu_hal_op_req *op_req);
HAL_RESULT kesu_hal_lstm_reinit(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                                kesu_hal_reinit_type type, void *param);
HAL_RESULT kesu_hal_lstm_buf_update(kesu_hal_lstm *lstm, const lstm_io_bufs_t *bufs, kesu_hal_job_set_t *view,
                                    const kesu_hal_lstm_ctx_t *ctx, buf_update_type_t step);
bool is_lstm_multi_seq_gemm_opt_enabled(uint32_t num_seq, uint32_t direction);
bool kesu_hal_lstm_is_sw_job_req(uint32_t num_nodes);
bool kesu_hal_lstm_is_async_proc_enabled(void);
void kesu_hal_lstm_get_split_info(uint32_t num_seq, kesu_hal_lstm_split_info *info);
uint32_t kesu_hal_lstm_scratch_size_gemm_opt(uint32_t num_nodes, uint32_t num_seq, uint32_t num_batch);
// Copies n consecutive per-node records and their configurations into one
// ended chain; none when an allocation fails.
kesu_config_virt_addr_info_t *kesu_hal_copy_per_seq_jobs(kesu_config_virt_addr_info_t *first, uint32_t n,
                                                         Kesu_HAL_SimpleMemMgr *smm, Kesu_HAL_SimpleMemMgr *smm_cfg);

// ---- GRU configurator -----------------------------------------------------------------

HAL_RESULT kesu_hal_gru_get_req(kesu_hal_gru *gru, kesu_hal_op_req *op_req);
HAL_RESULT kesu_hal_gru_init_legacy(kesu_hal_cfg *op, kesu_hal_gru *gru, void *static_mem, kesu_hal_op_req *op_req);
HAL_RESULT kesu_hal_gru_init_complete(kesu_hal_cfg *op, kesu_hal_gru *gru, kesu_hal_op_req *op_req);
HAL_RESULT kesu_hal_gru_reinit(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                               kesu_hal_reinit_type type, void *param);
HAL_RESULT kesu_hal_gru_buf_update(kesu_hal_gru *gru, const gru_io_bufs_t *bufs, kesu_hal_job_set_t *view,
                                   const num_jobs_t *num_jobs_list, uint32_t num_nodes, buf_update_type_t step);
// One-step views of the input, the output and a 32-bit state that holds a
// slot per step. A state of one slot (updated in place by every step) is left
// as it is by the first; the second undoes the view of a state with a slot per
// step only (the configurator itself restores the originals it saved).
void kesu_hal_gru_set_seq_num(kesu_hal_gru *gru, uint32_t num_seq);
void kesu_hal_gru_reset_seq_num(kesu_hal_gru *gru, uint32_t num_seq);
bool kesu_hal_gru_is_sw_job_req(uint32_t num_nodes);
bool kesu_hal_gru_is_async_proc_enabled(void);

// ---- Run-time updates -------------------------------------------------------------------

// Refuses, with a line, an LSTM or GRU whose whole-sequence input or output
// (every step's) or initial states reach past the 4 GB the cores address;
// other types pass.
HAL_RESULT kesu_hal_rnn_seq_bufs_fit(const kesu_hal_client_op_list_legacy *e);
// Refuses, with a line, an LSTM or GRU whose bound initial states (the bytes
// the state reset reads from them) reach past the 4 GB the cores address;
// other types, and states not bound, pass.
HAL_RESULT kesu_hal_rnn_init_states_fit(const kesu_hal_client_op_list_legacy *e);
// Places the step-k addresses of one LSTM step chain from `first` on; an
// address past the 4 GB the cores address is refused, nothing placed.
HAL_RESULT kesu_hal_lstm_buf_update_per_seq(kesu_config_virt_addr_info_t *first, uint32_t num_seq, uint32_t num_nodes,
                                            uint32_t step, uint32_t x_stride, uint32_t h_stride,
                                            const lstm_io_bufs_t *bufs, bool gemm_opt, uint32_t w_out_stride);
// Binds the repeat-list chains of a forward multi-sequence LSTM: step 0's
// chain, then each group's chain with the plan of its first step; HAL_FAIL
// when the groups do not add up to the sequence.
HAL_RESULT kesu_hal_multi_seq_rpt_ll_lstm_update_buf(kesu_hal_lstm_ctx_t *ctx, kesu_hal_job_set_t *view,
                                                     const lstm_io_bufs_t *bufs);
// Builds the repeat-list chains of a forward multi-sequence LSTM behind the
// step chain: one copy per group of up to 256 steps with its repeat fields;
// the first copy joins the current job set, later ones get job sets of their own.
HAL_RESULT kesu_hal_lstm_create_multi_seq_jobset(kesu_hal_cfg *op, kesu_hal_lstm_ctx_t *ctx, bool gemm_opt,
                                                 Kesu_HAL_SimpleMemMgr *smm, Kesu_HAL_SimpleMemMgr *smm_cfg);
HAL_RESULT kesu_hal_lstm_merge_jobs(kesu_hal_cfg *op, kesu_config_virt_addr_info_t *copy, uint32_t num_nodes,
                                    bool own_job_set, Kesu_HAL_SimpleMemMgr *smm);
HAL_RESULT kesu_hal_lstm_update_io_buffer(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                                          kesu_hal_update_in_out_buffers *bufs);
HAL_RESULT kesu_hal_lstm_reinit_process_scratch(kesu_hal_job_set_t *view, kesu_hal_client_op_list_legacy *entry,
                                                void *scratch, uint32_t size);
HAL_RESULT kesu_hal_lstm_reset_legacy(kesu_hal_client_op_list_legacy *entry);
HAL_RESULT kesu_hal_lstm_reset_state(kesu_hal_lstm_ctx_t *ctx);
// Refuses (with a line) an LSTM whose tensors do not hold what the state
// reset copies: the initial states, the cell state and Y's state slot, as
// the op's nodes, batch and steps size them. Called once the context is set.
HAL_RESULT kesu_hal_lstm_check_state_tensors(const kesu_hal_lstm *l, const kesu_hal_lstm_ctx_t *ctx);
HAL_RESULT kesu_hal_process_multi_seq_lstm_legacy(kesu_hal_cfg *op, kesu_hal_op_debug_info *profile,
                                                  kesu_job_coproc_profile_info_t *totals);
bool kesu_hal_is_multi_seq_lstm_wo_rpt_ll_legacy(const kesu_hal_client_op_list_legacy *entry);
bool kesu_hal_lstm_is_linking_possible(const kesu_hal_client_op_list_legacy *entry, uint32_t prev_out);

HAL_RESULT kesu_hal_gru_update_io_buffer(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                                         kesu_hal_update_in_out_buffers *bufs);
HAL_RESULT kesu_hal_gru_reset_legacy(kesu_hal_client_op_list_legacy *entry);
HAL_RESULT kesu_hal_gru_reset_state(kesu_hal_gru_ctx_t *ctx);
// The same for a GRU: its initial h, Y's state slot and the 32-bit state's.
HAL_RESULT kesu_hal_gru_check_state_tensors(const kesu_hal_gru *g, kesu_hal_gru_ctx_t *ctx);
HAL_RESULT kesu_hal_process_multi_seq_gru_legacy(kesu_hal_cfg *op, kesu_hal_op_debug_info *profile,
                                                 kesu_job_coproc_profile_info_t *totals);
bool kesu_hal_is_multi_seq_gru(const kesu_hal_client_op_list_legacy *entry);
bool kesu_hal_gru_is_linking_possible(const kesu_hal_client_op_list_legacy *entry, uint32_t prev_out);

// The per-node cycle tables of the multi-sequence loops cover this many nodes per core.
inline constexpr uint32_t KESU_HAL_MULTI_SEQ_EVENT_NODES = 10;
void kesu_hal_multi_seq_send_coproc_event_legacy(kesu_hal_job_set_t *first, const kesu_hal_event_cb *cb,
                                                 uint16_t layer_index, uint32_t done_cycles[2][10],
                                                 uint32_t wait_cycles[2][10], uint16_t repeat_count);

// ---- Dispatch-table entries of the two types ------------------------------------------

HAL_RESULT kesu_hal_rnn_row_get_req(void *layer, KESU_HAL_LAYER_TYPE type, kesu_hal_op_req *op_req);
HAL_RESULT kesu_hal_rnn_row_init(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE type, void *static_mem,
                                 kesu_hal_op_req *op_req, kesu_hal_op_kesu_info *kesu_info);
HAL_RESULT kesu_hal_rnn_row_init_complete(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE type,
                                          kesu_hal_op_req *op_req, void *scratch);
HAL_RESULT kesu_hal_rnn_row_reinit_bufs(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *entry,
                                        kesu_hal_job_set_t *view, kesu_hal_update_in_out_buffers *bufs);
HAL_RESULT kesu_hal_rnn_row_update_io(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *entry,
                                      kesu_hal_job_set_t *view, kesu_hal_update_in_out_buffers *bufs);
HAL_RESULT kesu_hal_lstm_row_reinit_scratch(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *entry,
                                            kesu_hal_job_set_t *view);
HAL_RESULT kesu_hal_rnn_row_reset(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view);
HAL_RESULT kesu_hal_rnn_row_reset_state(kesu_hal_client_op_list_legacy *entry);
// After a successful run of the op list: stateful LSTM and GRU ops keep the
// state their last step left (others: nothing).
HAL_RESULT kesu_hal_rnn_after_run(kesu_hal_client_op_list_legacy *entry);
bool kesu_hal_rnn_row_is_linking_possible(const kesu_hal_client_op_list_legacy *entry, uint32_t in_addr);
bool kesu_hal_rnn_row_is_multi_seq(const kesu_hal_client_op_list_legacy *entry);
HAL_RESULT kesu_hal_rnn_row_process_multi_seq(kesu_hal_cfg *op, kesu_hal_op_debug_info *profile,
                                              kesu_job_coproc_profile_info_t *totals);
uint8_t kesu_hal_lstm_bias_mem_type(const void *layer);
uint8_t kesu_hal_gru_bias_mem_type(const void *layer);

}  // namespace hal_legacy

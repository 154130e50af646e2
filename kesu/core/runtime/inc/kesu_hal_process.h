// Running a committed op of the offline path: binding its buffers, running its
// job sets (through the client's asynchronous job queue when there is
// something to overlap), profiling with the coprocessor's completion packets
// (HAL event 4098 to the client's callback) and resetting stateful ops.
//
// Calling order: after kesu_hal_op_commit, any number of times:
// kesu_hal_op_set_io (before each kesu_hal_process when buffers move),
// kesu_hal_process, kesu_hal_op_reset. All of it runs on the caller's thread;
// the driver's completion thread only sets bits on the job queue's signal.
#pragma once

#include <cstdint>

#include "kesu_hal_op.h"

typedef enum { MEMORY_TYPE_DDR = 0, MEMORY_TYPE_TCM = 1, MEMORY_TYPE_UBUF_SB = 2 } mem_type_t;

// One buffer passed to set-I/O (a host address below 4 GB).
typedef struct {
    void *mem_ptr;
    uint32_t mem_type;  // mem_type_t
} io_buff;

// Buffers of a super op, inputs in the order input, weight, bias,
// post-processing; output 0 is the output.
typedef struct {
    uint8_t num_buffs;
    io_buff *buffs;
} io_buffs;

// HAL events to the client's callback.
enum : uint32_t {
    HAL_EVENT_KESU_NODE_INFO = 4096,
    HAL_EVENT_OFFLINE_CLK_BW_CALC_INFO = 4097,
    HAL_EVENT_RUNTIME_COPROC_INFO = 4098,
};

// Payload of HAL_EVENT_RUNTIME_COPROC_INFO, one per node (28 bytes).
#pragma pack(push, 1)
typedef struct {
    uint16_t layer_index;
    uint16_t node_idx;        // the node's position in its op, from 0
    uint16_t total_nodes;     // the op's node count
    uint16_t linked_list_id;  // the job set's id
    uint16_t num_repeat;
    uint16_t hw_op_type;      // not filled (0)
    uint32_t total_node_done_cycle[2];     // in the entry of the core that ran the node
    uint32_t total_dma_rd_wait_cycle[2];
} hal_event_runtime_coproc_info;
#pragma pack(pop)
static_assert(sizeof(hal_event_runtime_coproc_info) == 28);
static_assert(offsetof(hal_event_runtime_coproc_info, total_node_done_cycle) == 12);
static_assert(offsetof(hal_event_runtime_coproc_info, total_dma_rd_wait_cycle) == 20);

typedef kesu_job_coproc_profile_info_t kesu_job_coproc_profile_info;

// ---- Run -------------------------------------------------------------------------

// Binds the op's buffers (by layer type). A buffer the op's nodes need that was
// never bound (input, output; weight unless constant; bias when enabled;
// post-processing parameters when set) is refused before anything moves.
// A committed op is re-translated so the driver's configurations carry the
// new addresses. 0, 1 on failure, 7 for unsupported types.
HAL_RESULT kesu_hal_op_set_io(kesu_hal_client_op_list *op, const io_buffs *inputs, const io_buffs *outputs);
// Checks the sizes of the buffers about to be bound (bytes, in the order
// kesu_hal_op_set_io takes them; 0 for a size not known) against how far the
// op's nodes reach into each. Only ops whose extents the HAL knows (GEMM,
// element-wise, convolution-family, softmax and layer-norm ops) are checked. One "ERR " line and
// HAL_UNSUPPORTED_PARAMETER when a buffer is too small.
HAL_RESULT kesu_hal_op_check_buffer_sizes(const kesu_hal_client_op_list *op, const uint64_t *in_sizes, uint32_t n_in,
                                          const uint64_t *out_sizes, uint32_t n_out);
// Prints a line for each buffer in `missing` (KESU_HAL_OFF_ bits) that the op
// needs but never had bound; HAL_FAIL when there is one, else HAL_SUCCESS.
HAL_RESULT kesu_hal_report_never_bound(const kesu_hal_client_op_list *op, uint32_t missing);
// Runs the chain headed by `op` and waits for all of it. HAL_FAIL when any
// cache operation, submission or completed job failed; the job queue is empty
// on return either way.
HAL_RESULT kesu_hal_process(kesu_hal_client_op_list *op, kesu_hal_profile_info *profile);
// Recurrent ops reload their initial state, incremental convolutions restart
// at their first frame; others nothing.
HAL_RESULT kesu_hal_op_reset(kesu_hal_client_op_list *op);

// ---- Steps of set-I/O and process ---------------------------------------------------

HAL_RESULT kesu_hal_super_op_set_io_buffers(kesu_hal_client_op_list *op, const io_buffs *inputs,
                                            const io_buffs *outputs);
// Moves every address of the first `num_nodes` nodes by (new - the first node's
// current address); 0 keeps an address.
HAL_RESULT kesu_hal_super_op_update_io_buffers(uint32_t num_nodes, uint64_t input, uint64_t weight, uint64_t bias,
                                               uint64_t pp, uint64_t output, kesu_hal_job_set_t *first);
HAL_RESULT prepare_conv_in_out_bufs(kesu_hal_client_op_list *op);
void kesu_hal_data_set_zero(void *buf, uint32_t count, int32_t zero_point, uint32_t hal_datatype);

// ---- Profiling ------------------------------------------------------------------------

void kesu_hal_process_profile_start(kesu_hal_profile_info *profile);
void kesu_hal_process_profile_end(kesu_hal_profile_info *profile);
void kesu_hal_coproc_profile_start(kesu_hal_profile_info *profile);
void kesu_hal_coproc_profile_end(kesu_hal_profile_info *profile);
uint32_t coproc_get_job_done_cycles(const uint8_t *packet);
uint32_t coproc_get_dma_rd_wait_cycles(const uint8_t *packet);
uint32_t coproc_get_core_id(const uint8_t *packet);
// Adds one job set's cycles (at most 10 nodes) to the totals and to the
// per-core tables at [core x 10 + node position].
HAL_RESULT kesu_hal_op_accum_coproc_data(const kesu_hal_job_set_t *job_set, kesu_job_coproc_profile_info *totals,
                                         kesu_hal_profile_info *profile, uint32_t *done_cycles,
                                         uint32_t *wait_cycles);

// ---- Job queue --------------------------------------------------------------------

// One submission.
typedef struct {
    kesu_hal_job_set_t *job_set;
    kesu_hal_profile_info *p_profile_info_total;
    kesu_ptr kesu_drv_ptr;  // driver client
} kesu_job;

// Submits the job: asynchronously into a free slot (waiting for one finished
// job first when all are busy) or, without a queue or asynchronous use,
// synchronously. *handle receives the slot's bit (0 for synchronous jobs).
// HAL_FAIL when the submission failed (no slot stays busy for it) or the job
// awaited to free a slot had failed.
HAL_RESULT kesu_hal_job_queue_push_job(kesu_jobQ_t *queue, const kesu_job *job, uint8_t use_async,
                                       uint32_t *handle);
// Waits for the job of `handle` and releases its slot; HAL_FAIL when it failed.
HAL_RESULT kesu_hal_job_queue_wait_for_job(kesu_jobQ_t *queue, uint32_t handle, kesu_hal_job_set_t **job_set);
HAL_RESULT kesu_hal_job_queue_wait_for_any(kesu_jobQ_t *queue);
// Waits until no job is in flight; HAL_FAIL when any of them failed.
HAL_RESULT kesu_hal_job_queue_wait_for_all_jobs(kesu_jobQ_t *queue);
uint32_t kesu_hal_jobQ_get_empty_idx(const kesu_jobQ_t *queue);
uint8_t kesu_hal_jobQ_is_full(const kesu_jobQ_t *queue);
HAL_RESULT kesu_hal_jobQ_process_finished_job(kesu_jobQ_t *queue, uint32_t idx, kesu_hal_job_set_t **job_set);
// The number of the highest set bit counted from bit 31 (32 for none).
uint32_t kesu_hal_bitmast_to_idx(uint32_t mask);
// The number of leading one bits from bit 31.
uint32_t kesu_hal_cl1(uint32_t value);

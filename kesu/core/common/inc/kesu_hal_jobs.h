// What both HAL paths hand to the driver and how: the job set and its
// submission (synchronous or through the client's four-slot asynchronous job
// queue), translation of a job set's configurations, cache maintenance of its
// nodes, the run's timing record and coprocessor profiling of a job set, and
// the byte counter of one node.
//
// The precompiled path (kesu/core/runtime) and the online-configured path
// (kesu/core/v6) both build on these; neither path's own records appear here.
// All of it runs on the caller's thread; the driver's completion thread only
// sets a slot's bit on the job queue's signal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DazevADOd_V6_config.h"
#include "kesu_client_interface.h"
#include "kesu_driver_types.h"
#include "kesu_hal_smm.h"
#include "kesu_hw_cfg_types.h"
#include "sarn_signal.h"

// ---- Records ---------------------------------------------------------------------

// One list of nodes that the driver runs as one job.
typedef struct kesu_hal_job_set_t {
    uint8_t job_list_type;  // 0 hardware nodes, 1 software job list
    uint8_t reserved;
    uint16_t num_jobs;      // nodes in the list
    union {
        uint32_t job_list;  // hardware: first configuration's physical address, 16-byte units
        void *sw_job_list;  // software job list
    };
    kesu_config_virt_addr_info_t *virt_addrs;  // first per-node record of the list
    uint32_t driver_job_id;
    uint16_t jobset_id;
    struct kesu_hal_job_set_t *next;
} kesu_hal_job_set_t;

// The profile record a caller may pass to a run; times in microseconds.
typedef struct {
    uint64_t hal_execution_time;
    uint64_t reserved0;  // start ticks of the cache flush
    uint64_t reserved1;  // start ticks of the coprocessor pass
    uint64_t hal_coproc_time;
    uint64_t flush_time;
    uint32_t node_cnt;   // nodes submitted
    kesu_job_debug_info_t driver_info;  // filled by the driver
} kesu_hal_profile_info;

// HAL events to the client's callback (event id, payload, user pointer).
typedef int32_t (*kesu_hal_event_callback_t)(uint32_t event_id, void *event_data, void *user_ptr);

// The HAL event-callback block.
typedef struct {
    kesu_hal_event_callback_t callback;
    void *user_ptr;
    int32_t curr_linked_list_id;  // number given to the next committed job set
    int32_t reserved;
} kesu_hal_event_cb;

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

// Cache-maintenance kinds passed to the driver.
enum : uint32_t { KESU_HAL_CACHE_FLUSH = 1, KESU_HAL_CACHE_INVALIDATE = 2, KESU_HAL_CACHE_FLUSH_INVALIDATE = 3 };

// Node ids run 0 .. 1023 and wrap.
inline constexpr uint32_t KESU_HAL_NODE_ID_COUNT = 1024;

// ---- Hand-over to the driver ----------------------------------------------------------

// Checked narrowing of a host address or offset to a 32-bit accelerator address.
HAL_RESULT kesu_hal_addr32(uint64_t addr, uint32_t *out);

// Submits one job set: synchronously, or with `async_data` asynchronously.
// 0, or 1 after the driver's status is printed.
HAL_RESULT offload_hw_jobs(kesu_ptr driver, kesu_hal_job_set_t *job_set, kesu_hal_profile_info *profile,
                           kesu_async_data_t *async_data);
// Translates the job set's configurations for the driver (KESU_JOB_TRANSLATE_MODE_...):
// job_list receives the first configuration's physical address and, in default
// mode, driver_job_id the driver's job id.
HAL_RESULT kesu_hal_translate_va_to_pa_jobset(kesu_ptr driver, kesu_hal_job_set_t *job_set, uint32_t mode);

// ---- Cache maintenance ------------------------------------------------------------------

// Before a run: every node's coprocessor packets are zeroed and maintained with
// `kind`; a node whose hw_cfg cache flag is set has its configuration flushed.
HAL_RESULT kesu_hal_perform_cache_op(kesu_hal_job_set_t *job_set, kesu_hal_profile_info *profile, uint32_t kind);
HAL_RESULT kesu_hal_perform_cache_op_buf(void *addr, uint32_t size, uint32_t kind);
void kesu_hal_cache_flush_profile_start(kesu_hal_profile_info *profile);
void kesu_hal_cache_flush_profile_end(kesu_hal_profile_info *profile);

// ---- Profiling ------------------------------------------------------------------------

void kesu_hal_process_profile_start(kesu_hal_profile_info *profile);
void kesu_hal_process_profile_end(kesu_hal_profile_info *profile);
void kesu_hal_coproc_profile_start(kesu_hal_profile_info *profile);
void kesu_hal_coproc_profile_end(kesu_hal_profile_info *profile);
uint32_t coproc_get_job_done_cycles(const uint8_t *packet);
uint32_t coproc_get_dma_rd_wait_cycles(const uint8_t *packet);
uint32_t coproc_get_core_id(const uint8_t *packet);
// Sums one node's packets over its repetitions into *done and *wait and gives
// the core that ran it. Fails (with a line that starts with `who`) for an
// invalid packet address or core id.
HAL_RESULT kesu_hal_node_coproc_cycles(const kesu_config_virt_addr_info_t *node, const char *who, uint32_t *core,
                                       uint32_t *done, uint32_t *wait);
// Adds one job set's cycles (at most 10 nodes) to the totals and to the
// per-core tables at [core x 10 + node position].
HAL_RESULT kesu_hal_op_accum_coproc_data(const kesu_hal_job_set_t *job_set, kesu_job_coproc_profile_info *totals,
                                         kesu_hal_profile_info *profile, uint32_t *done_cycles,
                                         uint32_t *wait_cycles);

// ---- The asynchronous job queue -------------------------------------------------------

struct kesu_jobQ_t;

// One slot of the job queue.
typedef struct kesu_jobQ_node {
    uint8_t job_idx;
    uint16_t result;                   // the driver's status of the last job that finished here
    struct kesu_jobQ_t *jobQ;          // back pointer
    kesu_async_data_t driver_cb_data;  // completion callback and its argument (the slot)
    kesu_hal_job_set_t *pushed_job_set;
} kesu_jobQ_node;

typedef struct kesu_jobQ_t {
    sarn_signal_t *q_signal;   // completion bits, slot i at bit 31 - i
    uint32_t q_pushed_jobs;    // busy slots, slot i at bit 31 - i
    uint8_t q_len;
    kesu_jobQ_node *q;
} kesu_jobQ_t;

// Slots of the asynchronous job queue.
inline constexpr uint32_t KESU_HAL_JOBQ_LEN = 4;

// One submission.
typedef struct {
    kesu_hal_job_set_t *job_set;
    kesu_hal_profile_info *p_profile_info_total;
    kesu_ptr kesu_drv_ptr;  // driver client
} kesu_job;

// Memory of a job queue of `len` slots, including its 64-byte alignment gap.
uint32_t kesu_hal_job_queue_get_mem(uint32_t len);
HAL_RESULT kesu_hal_job_queue_init(kesu_jobQ_t **queue, uint32_t len, Kesu_HAL_SimpleMemMgr *smm);
HAL_RESULT kesu_hal_job_queue_deinit(kesu_jobQ_t *queue);
// Completion callback of a slot, run on the driver's completion thread: sets the
// slot's bit on the queue's signal and nothing else.
void kesu_hal_jobQ_cb_fn(void *slot);
inline uint32_t kesu_hal_jobQ_idx_to_bitmask(uint32_t idx) { return 0x80000000u >> idx; }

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

// ---- Byte counter -----------------------------------------------------------------------
//
// Each node adds its input and output bytes once per repetition, and its
// weight, bias and post-processing bytes once unless it reuses the previous
// node's weights, plus once more per repetition unless it keeps them across
// its repetitions. Sizes come from the node record (64-bit arithmetic).

typedef enum { MEMORY_TYPE_DDR = 0, MEMORY_TYPE_TCM = 1, MEMORY_TYPE_UBUF_SB = 2 } mem_type_t;

// Counters by memory type (mem_type_t).
inline constexpr uint32_t TOTAL_MEM_TYPES = 3;
// Cycle results [memory class][core]: the memory class is 1 when input, weight
// and output of the op all lie in TCM; the core index is 1 for core id 2.
inline constexpr uint32_t KESU_CYCLE_CORES = 2;

// Adds one node's bytes to BW, each buffer under the memory type its bit in
// `mem_types` gives (in 0, wgt 1, out 2, offset 3, pp_buf 4). `loopback_en` is
// the node's loopback bit: a looped-back node with its output write disabled
// moves no output bytes.
HAL_RESULT kesu_hal_get_bw_mem_types(const kesu_config_virt_addr_info_t *p_virt_addrs, uint8_t mem_types,
                                     uint64_t BW[TOTAL_MEM_TYPES], uint8_t loopback_en);

// Records the offline path carves from the client's memory.
//
// In-memory records: natural 64-bit layouts with full-width host pointers,
// always sized with sizeof, so that the pre-sizing of an op and the carving at
// op initialisation agree by construction.
#pragma once

#include <cstdint>

#include "DazevADOd_V6_config.h"
#include "kesu_client_interface.h"
#include "kesu_hal_metadata.h"
#include "kesu_driver_types.h"
#include "sarn_signal.h"

struct kesu_hal_per_client;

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

// The buffers of a super op, in binding order of the op's offsets.
enum : uint32_t {
    KESU_HAL_BUF_IN = 0,
    KESU_HAL_BUF_WGT = 1,
    KESU_HAL_BUF_OUT = 2,
    KESU_HAL_BUF_BIAS = 3,
    KESU_HAL_BUF_PP = 4,
    KESU_HAL_NUM_BUFS = 5,
};

// The op handle.
typedef struct kesu_hal_client_op_list {
    uint8_t layer_type;  // KESU_HAL_LAYER_TYPE
    uint8_t mem_types;   // in 0, wgt 1, out 2, offset 3, pp_buf 4 (memory types of the buffers last bound)
    uint8_t is_op_committed;
    uint8_t bound_bufs;  // buffers bound at least once: KESU_HAL_OFF_ bits (in 0, wgt 1, out 2, bias 3, pp 4)
    uint16_t layer_index;
    uint16_t num_jobs;   // nodes of the op, all job sets
    uint32_t in_tensor_data;   // device addresses of the buffers last bound
    uint32_t wgt_tensor_data;
    uint32_t out_tensor_data;
    const kesu_hal_common_metadata *offline_meta;
    const void *op_record;     // the op-type record after the common record (checked at op init)
    uint16_t op_record_id;     // its metadata id
    kesu_hal_job_set_t *job_set;
    struct kesu_hal_per_client *hal_ctx;
    void *op_info;  // type-specific state
    struct kesu_hal_client_op_list *next;
    // Bytes the op's nodes reach into each bound buffer (KESU_HAL_BUF_ order),
    // valid when extents_known is set (ops whose nodes the extent rules cover).
    uint64_t buf_extent[KESU_HAL_NUM_BUFS];
    // LSTM and GRU ops bind their buffers by index (inputs and outputs in the
    // order given): bytes their nodes reach into each, valid with extents_known.
    uint64_t rec_in_extent[9];
    uint64_t rec_out_extent[4];
    uint8_t extents_known;
} kesu_hal_client_op_list;

// Link flags between two ops.
typedef struct {
    uint8_t bits;  // output_write_en 0, disable_loopback 1
} link_prop_in;
inline constexpr uint8_t LINK_PROP_OUTPUT_WRITE_EN = 1u << 0;
inline constexpr uint8_t LINK_PROP_DISABLE_LOOPBACK = 1u << 1;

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

// Buffer tables of the recurrent ops (device addresses), with the extension
// used when the steps run as two alternating job sets.
typedef struct {
    uint32_t in[9];
    uint32_t out[3];
    kesu_hal_job_set_t *init_jobset;
} kesu_hal_lstm_ctx;

typedef struct {
    kesu_hal_lstm_ctx base;
    uint32_t x_stride;
    uint32_t h_stride;
    kesu_config_virt_addr_info_t *p_x_virt[2];
    kesu_config_virt_addr_info_t *p_hs_virt[2];
    kesu_config_virt_addr_info_t *p_c_virt[2];
    kesu_config_virt_addr_info_t *p_h_virt[2];
} kesu_hal_lstm_ctx_extn;

typedef struct {
    uint32_t in[7];
    uint32_t out[4];
    kesu_hal_job_set_t *init_jobset;
} kesu_hal_gru_ctx;

typedef struct {
    kesu_hal_gru_ctx base;
    uint32_t x_stride;
    uint32_t h_stride;
    uint32_t h32_stride;
    kesu_config_virt_addr_info_t *p_x_virt[2];
    kesu_config_virt_addr_info_t *p_hs_virt[2];
    kesu_config_virt_addr_info_t *p_h_virt[2];
} kesu_hal_gru_ctx_extn;

// ---- The asynchronous job queue --------------------------------------------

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

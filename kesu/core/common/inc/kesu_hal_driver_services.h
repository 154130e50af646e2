// The driver client services the HAL calls, and the records they take.
//
// The driver client library implements these; HAL and adaptor unit tests link
// the fake driver of tests/support instead (a link seam). Records that the
// driver copies byte for byte keep their fixed layouts; records that stay in
// host memory hold native pointers and are sized with sizeof.
#pragma once

#include <cstdint>

#include "kesu_virt_addr_info.h"

// Result of every driver service.
typedef enum {
    KESU_STS_SUCCESS = 0,
    KESU_STS_FAILURE = 1,
    KESU_STS_FULL = 2,
    KESU_STS_NO_MEMORY = 3,
    KESU_STS_INVALID_VALUE = 4,
    KESU_STS_INVALID_PARAM_SIZE = 5,
    KESU_STS_INVALID_STATE = 6,
    KESU_STS_RETRY = 7,
    KESU_STS_TIMEOUT = 8,
    KESU_STS_NOT_SUPPORTED = 9,
} kesu_sts_t;

// The client handle: the invocation framework's integer handle, kept in a
// pointer-sized slot.
typedef uintptr_t kesu_ptr;

// Client information the driver keeps (8 bytes, copied to the driver).
typedef struct {
    uint16_t frames_per_second;
    uint16_t ftrt_ratio;
    uint8_t priority;  // 0 high .. 3 very low
    uint8_t unused;
    uint16_t flags;    // non_realtime_client 0, drv_profile_en 1, core_sel 2-3, core_affinity 4,
                       // haldra_enabled 5, is_island_client 6, debug_is_secure 7
} kesu_client_info_set_t;
static_assert(sizeof(kesu_client_info_set_t) == 8);

// The driver's id of a client (4 bytes).
typedef struct {
    uint8_t clientId;  // below 64
    uint8_t unused[3];
} kesu_client_info_get_t;
static_assert(sizeof(kesu_client_info_get_t) == 4);

typedef enum {
    KESU_JOB_TRANSLATE_MODE_DEFAULT = 0,
    KESU_JOB_TRANSLATE_MODE_PARTIAL = 1,
} kesu_job_translate_mode_t;

// Translation of a job's chain of per-node records.
typedef struct {
    kesu_config_virt_addr_info_t *virt_addr_info_head_ptr;
    uint32_t num_nodes;                 // partial mode: nodes to translate
    uint32_t kesu_job_translate_mode;   // kesu_job_translate_mode_t
    uint32_t kesu_config_head_phys_addr;  // out: first configuration, 16-byte units
    uint32_t job_id;                    // out (default mode)
} kesu_cmd_translate_config_t;

// Completion of an asynchronous job: the driver writes `exec_result`, then calls
// cb_data[0] (a kesu_async_cb_t) with cb_data[1] on a thread of its own.
typedef void (*kesu_async_cb_t)(void *arg);
typedef struct {
    uintptr_t cb_data[2];
    uint32_t exec_result;
} kesu_async_data_t;

// Driver times of one job, filled by a synchronous execute when asked.
typedef struct {
    uint32_t exec_time_us_in_hw;
    uint32_t exec_time_us_in_drv;
} kesu_job_debug_info;

// One job handed to EXECUTE.
typedef struct kesu_cmd_execute_job_info_t {
    uint32_t opCount;                      // nodes in the chain
    uint32_t kesu_config_head_phys_addr;   // from the translation, 16-byte units
    kesu_config_virt_addr_info_t *virt_addr_info_head_ptr;
    kesu_job_debug_info *job_debug_info_ptr;  // or none
    struct kesu_cmd_execute_job_info_t *next_job_info;  // none
    uint32_t job_id;
    uint8_t sequencer_cfg;                 // the first node's sequencer byte
    uint8_t spare[3];
} kesu_cmd_execute_job_info_t;

typedef struct {
    kesu_async_data_t *async_data_ptr;
    kesu_cmd_execute_job_info_t *job_info;
} kesu_cmd_execute_async_job_info_t;

typedef union {
    kesu_cmd_execute_job_info_t *sync_job_info;
    kesu_cmd_execute_async_job_info_t async_job_info;
} kesu_cmd_execute_t;

// One range of a cache-maintenance chain.
typedef struct kesu_cmd_cache_op_t {
    struct kesu_cmd_cache_op_t *p_next;
    void *va;
    uint32_t size;
    uint32_t flags;  // bit 0 flush, bit 1 invalidate, bit 2 validate only
} kesu_cmd_cache_op_t;

// Coprocessor profiling totals per core (24 bytes).
typedef struct {
    uint32_t node_count[2];
    uint32_t total_node_done_cycle[2];
    uint32_t total_dma_rd_wait_cycle[2];
} kesu_job_coproc_profile_info_t;
static_assert(sizeof(kesu_job_coproc_profile_info_t) == 24);

kesu_sts_t kesu_open(const kesu_client_info_set_t *info, kesu_ptr *handle);
kesu_sts_t kesu_close(kesu_ptr handle);
kesu_sts_t kesu_get_client_info(kesu_ptr handle, kesu_client_info_get_t *info);
kesu_sts_t kesu_translate_cfgs(kesu_ptr handle, kesu_cmd_translate_config_t *cmd);
kesu_sts_t kesu_init_callback(kesu_async_data_t *data, kesu_async_cb_t callback, void *arg);
kesu_sts_t kesu_execute_sync(kesu_ptr handle, kesu_cmd_execute_t *cmd);
kesu_sts_t kesu_execute_async(kesu_ptr handle, kesu_cmd_execute_t *cmd);
kesu_sts_t kesu_perform_cache_ops(kesu_cmd_cache_op_t *chain);
kesu_sts_t kesu_set_coproc_profile_data(kesu_ptr handle, kesu_job_coproc_profile_info_t *info);

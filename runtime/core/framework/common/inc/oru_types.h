// Small records shared by the runtime, the operators and the offload adaptor.
#pragma once

#include <cstdint>

#include "oru_result.h"

// Memory kind of a caller buffer.
typedef enum ORU_MEM_TYPE {
    ORU_MEM_TYPE_DDR = 1,
    ORU_MEM_TYPE_LLC = 2,
    ORU_MEM_TYPE_TCM = 3,
} ORU_MEM_TYPE;

// A caller buffer: the model buffer, the scratch or the persistent buffer.
typedef struct oru_memory_info_t {
    void *addr;
    uint32_t memory_size;
    ORU_MEM_TYPE memory_type;
} oru_memory_info_t;

typedef struct oru_version_t {
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
} oru_version_t;

#define ORU_RUNTIME_VERSION_MAJOR 5
#define ORU_RUNTIME_VERSION_MINOR 7
#define ORU_RUNTIME_VERSION_PATCH 0

// The accelerator generation the runtime drives.
#define ORU_RUNTIME_KESU_VERSION 6

typedef enum ORU_MLA_AFFINITY_TYPE {
    ORU_MLA_AFFINITY_SOFT = 0,
    ORU_MLA_AFFINITY_HARD = 1,
} ORU_MLA_AFFINITY_TYPE;

// Core affinity: a bit mask of accelerator cores and whether it binds.
typedef struct oru_mla_affinity_t {
    uint32_t core_selection;
    ORU_MLA_AFFINITY_TYPE affinity;
} oru_mla_affinity_t;

// One accelerator core as the driver describes it (sizes in KB).
typedef struct oru_mla_core_info_ext_t {
    uint32_t id;
    uint32_t version;
    uint16_t mac_count;
    uint16_t input_tcm_size;
    uint16_t weight_tcm_size;
    uint16_t output_tcm_size;
    uint16_t ubuf_size;
} oru_mla_core_info_ext_t;

typedef enum ORU_INFO_ACQUIRED_STATE {
    ORU_INFO_NOT_ACQUIRED = 0,
    ORU_INFO_LAST_ACQUIRED_FAIL = 1,
    ORU_INFO_ACQUIRED_SUCCESS = 2,
} ORU_INFO_ACQUIRED_STATE;

#define ORU_MAX_MLA_CORES 2

// Process-wide accelerator core information, queried once from the driver.
typedef struct oru_mla_info_t {
    ORU_INFO_ACQUIRED_STATE state;
    uint32_t num_cores;
    oru_mla_core_info_ext_t core_info[ORU_MAX_MLA_CORES];
} oru_mla_info_t;

// Bump allocator over a caller-provided block.
typedef struct oru_memory_manager_t {
    uint8_t *base;
    uint8_t *top;
    uint8_t *current;
    uint32_t total_size;
} oru_memory_manager_t;

// The last failure recorded for an instance.
typedef struct oru_err_info_t {
    uint16_t err_code;
    uint32_t line_number;
    const char *file_name;
} oru_err_info_t;

// Event delivery: the callback the client registered and the enabled events.
typedef ORU_RESULT (*oru_event_callback_func)(uint32_t event_id, const void *event_data, void *user_ptr);

typedef struct oru_event_handler_info_t {
    oru_event_callback_func callback;
    void *user_ptr;
} oru_event_handler_info_t;

typedef struct oru_event_config_t {
    oru_event_handler_info_t handler;
    uint32_t flags;
} oru_event_config_t;

// Log verbosity of an instance; 0 prints no progress lines.
typedef uint32_t ORU_LOG_LEVEL;

// Events an instance delivers to the callback its client registered: ids,
// enable bits, event records and the two delivery handlers used by the
// execution loop and the offload adaptor.
#pragma once

#include <cstdint>

#include "oru_api_types.h"
#include "oru_layer.h"
#include "oru_types.h"

struct brell_ctx_t;

// Public events.
typedef enum ORU_EVENT {
    ORU_EVENT_LAYER_DUMP = 0,
    ORU_EVENT_LAYER_START = 1,
    ORU_EVENT_LAYER_END = 2,
    ORU_EVENT_EXEC_START = 3,
    ORU_EVENT_EXEC_END = 4,
} ORU_EVENT;

// Internal events (5 is never delivered).
typedef enum ORU_INT_EVENT {
    ORU_INT_EVENT_HIDDEN = 5,
    ORU_INT_EVENT_OFFLOAD_PROFILING = 6,
    ORU_INT_EVENT_OFFLOAD_OP_INFO = 7,
    ORU_INT_EVENT_OFFLOAD_COPROC_INFO = 8,
    ORU_INT_EVENT_POWER_TOGGLE = 9,
} ORU_INT_EVENT;

// Enable bits of oru_event_config_t.flags.
#define ORU_EVENT_FLAG_LAYER_DUMP 0x1u
#define ORU_EVENT_FLAG_LAYER_START 0x2u
#define ORU_EVENT_FLAG_LAYER_END 0x4u
#define ORU_EVENT_FLAG_OFFLOAD_PROFILING 0x8u
#define ORU_EVENT_FLAG_OFFLOAD_OP_INFO 0x10u
#define ORU_EVENT_FLAG_OFFLOAD_COPROC_INFO 0x20u
#define ORU_EVENT_FLAG_POWER_TOGGLE 0x40u
#define ORU_EVENT_FLAG_EXEC_START 0x80u
#define ORU_EVENT_FLAG_EXEC_END 0x100u

// Phases of the power-toggle event.
typedef enum ORU_POWER_TOGGLE_PROFILING_EVENT {
    POWER_ENABLE_START = 0,
    POWER_ENABLE_END = 1,
    POWER_DISABLE_START = 2,
    POWER_DISABLE_END = 3,
} ORU_POWER_TOGGLE_PROFILING_EVENT;

// Event 0: one output tensor of a layer that has just run.
typedef struct oru_layer_dump_info_t {
    uint32_t execution_count;
    uint32_t layer_index;
    uint32_t tensor_size;
    uint32_t tensor_index;
    char *name;
    uint8_t *data;
} oru_layer_dump_info_t;

// Events 1 and 2.
typedef struct oru_layer_execution_info_t {
    uint32_t execution_count;
    uint32_t layer_index;
    uint32_t layer_type;
} oru_layer_execution_info_t;

// Event 6.
typedef struct oru_offloaded_layer_profiling_info_t {
    uint32_t layer_index;
    uint32_t hal_execution_time;
    uint32_t kesu_execution_time;
    uint32_t driver_execution_time;
    uint32_t cache_flush_time;
    uint32_t node_count;
} oru_offloaded_layer_profiling_info_t;

// Event 7: how the accelerator splits one legacy-path layer.
typedef enum ORU_OFFLOAD_LAYER_TYPE {
    ORU_OFFLOAD_LAYER_TYPE_GEMM = 0,
    ORU_OFFLOAD_LAYER_TYPE_CONV = 1,
    ORU_OFFLOAD_LAYER_TYPE_ELEMWISE = 2,
} ORU_OFFLOAD_LAYER_TYPE;

typedef struct oru_offload_op_info_t {
    uint32_t layer_index;
    uint8_t hw_cfg_extn_en;
    ORU_OFFLOAD_LAYER_TYPE info_type;
    union {
        struct {
            uint8_t num_split_on_N;
            uint8_t num_split_on_M;
            uint8_t repeat_on_N : 1;
            uint8_t repeat_on_M : 1;
            uint8_t repeat_on_B : 1;
            uint8_t reserved : 5;
        } gemm;
        struct {
            uint8_t num_split_on_N;
            uint8_t num_split_on_K;
            uint8_t repeat_on_N : 1;
            uint8_t repeat_on_K : 1;
            uint8_t reserved : 6;
        } elemwise;
        struct {
            uint8_t num_split_on_X;
            uint8_t num_split_on_Y;
            uint8_t num_split_on_Co;
            uint8_t repeat_on_X : 1;
            uint8_t repeat_on_Y : 1;
            uint8_t repeat_on_Co : 1;
            uint8_t reserved : 5;
        } conv;
    } split_info;
    uint8_t act_steaming_en;
    uint8_t wgt_steaming_en;
    uint8_t num_hw_nodes;
    uint8_t repeat_count;
    uint8_t weight_reuse;
} oru_offload_op_info_t;

// The event interface oru_get_interface hands out for ORU_INTERFACE_EVENT.
typedef struct oru_event_interface_t {
    oru_interface_t base;
    ORU_RESULT (*register_callback)(oruh_t handle, oru_event_callback_func callback, void *user_ptr);
    ORU_RESULT (*enable_event)(oruh_t handle, uint32_t event_id);
    ORU_RESULT (*disable_event)(oruh_t handle, uint32_t event_id);
} oru_event_interface_t;

// The enable bit of an event id; 0 for an id that cannot be enabled (5, above 9).
uint32_t oru_event_enable_bit(uint32_t event_id);

// Delivers events 3, 4 and 9 of an instance.
void model_callback_handler(struct brell_ctx_t *ctx, uint32_t event, const void *data);
// Delivers events 0, 1, 2, 6 and 7 of a layer's instance.
void layer_callback_handler(const oru_op_layer *layer, uint32_t event, const void *data);

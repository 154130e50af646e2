// Records of the public Oru API shared by the runtime, its clients and the
// offload adaptor: the instance handle, interfaces, I/O batches and reset
// requests.
#pragma once

#include <cstdint>

#include "oru_types.h"

// The instance handle a client holds: the address of one slot of the model's
// handle table; the slot holds the instance context.
typedef struct oruh_slot_t *oruh_t;

// Init flags of oru_init.
#define ORU_INIT_FLAG_LPI_CLIENT 0x1u
#define ORU_INIT_FLAG_NO_LAYER_LINKING 0x8u
#define ORU_INIT_FLAG_FORCE_OUTPUT_WRITE_BACK 0x10u
#define ORU_INIT_FLAG_NO_ASYNC 0x20u
#define ORU_INIT_FLAG_NO_CACHE_OPT 0x40u
#define ORU_INIT_FLAG_ALLOC_COPROC 0x100u

// Head of every interface oru_get_interface hands out.
typedef struct oru_interface_t {
    uint32_t interface_id;
    uint32_t flags;
} oru_interface_t;

typedef enum ORU_INTERFACE_ID {
    ORU_INTERFACE_DEFAULT = 0,
    ORU_INTERFACE_EVENT = 1,
} ORU_INTERFACE_ID;

// One caller buffer bound to a model input or output port.
typedef struct oru_buffer_info_t {
    uint32_t index;          // port
    void *addr;
    uint32_t buffer_size;
    uint32_t element_type;
    ORU_MEM_TYPE memory_type;
} oru_buffer_info_t;

// One batch of oru_execute.
typedef struct oru_batch_info_t {
    oru_buffer_info_t *inputs;
    uint32_t num_inputs;
    oru_buffer_info_t *outputs;
    uint32_t num_outputs;
} oru_batch_info_t;

// Argument of oru_reset.
#define ORU_RESET_FLAG_ALL_LAYERS 0x1u
#define ORU_RESET_FLAG_ONE_LAYER 0x2u

typedef struct oru_layer_reset_t {
    uint32_t flags;
    uint32_t reset_layer_idx;
} oru_layer_reset_t;

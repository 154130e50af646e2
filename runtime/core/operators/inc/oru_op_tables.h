// The per-layer-type dispatch tables through which the runtime reaches the
// host operators: {init, load} and {forward, load2, reset} per ORU_LAYER_TYPE.
// An empty (NULL) entry means the type has no such step.
#pragma once

#include "oru_layer.h"
#include "oru_result.h"

typedef ORU_RESULT (*oru_op_layer_fn)(oru_op_layer *layer);

typedef struct oru_op_init_fptr_t {
    oru_op_layer_fn init;
    oru_op_layer_fn load;
} oru_op_init_fptr_t;

typedef struct oru_op_exec_fptr_t {
    oru_op_layer_fn forward;
    oru_op_layer_fn load2;
    oru_op_layer_fn reset;
} oru_op_exec_fptr_t;

extern oru_op_init_fptr_t oru_op_init_fptr_table[ORU_LAYER_TYPE_NUM_LAYERS];
extern oru_op_exec_fptr_t oru_op_exec_fptr_table[ORU_LAYER_TYPE_NUM_LAYERS];

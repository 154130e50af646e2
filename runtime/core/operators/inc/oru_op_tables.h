// The per-layer-type dispatch tables through which the runtime reaches the
// host operators: {init, load} and {forward, load2, reset} per ORU_LAYER_TYPE,
// indexed by the type code. They are filled at compile time from the
// registration rows (oru_op_registry.h) and stay writable only so that tests
// can put a fake row in place. An empty (NULL) entry means the type has no
// such step; a type whose operator is not built has an empty row.
//
// Contract of the entries (each takes the layer object and returns an
// ORU_RESULT):
// - load: called for every layer when the layers are laid out, once for the
//   memory plan and again at apply, each time on a zero-filled object whose
//   header is filled (type, flags, layer_index, tensor counts and arrays,
//   oru_context, offline_layer_ptr). It writes `size` (the whole object,
//   rounded to 8; the memory plan reserves the same), copies or decodes the
//   record, checks what it can without running the layer and returns 0 or a
//   failure. Both calls must give the same result. It never relies on init.
// - init: once per layer at apply, after all loads; skipped for layers
//   flagged 0x80 except NO_OP. Checks tensors and parameters, precomputes and
//   resets run state. An empty entry counts as success.
// - load2: once per layer not flagged 0x80, at the first execution, before
//   any forward. Picks the type's kernels; an empty entry counts as success.
// - forward: once per layer and batch unless the layer carries 0x400 (the
//   adaptor runs it). Returns 0 to go on, ORU_NEED_MORE (2) to end the pass
//   over the layers for this batch without an error, or a failure.
// - reset: called by oru_reset for types that have the entry; clears the
//   layer's streaming or recurrent state.
#pragma once

#include <cstdint>

#include "oru_layer.h"
#include "oru_op_registry.h"
#include "oru_result.h"

typedef struct oru_op_init_fptr_t {
    oru_op_layer_fn init;
    oru_op_layer_fn load;
} oru_op_init_fptr_t;

typedef struct oru_op_exec_fptr_t {
    oru_op_layer_fn forward;
    oru_op_layer_fn load2;
    oru_op_layer_fn reset;
} oru_op_exec_fptr_t;

// Both refer to the arrays built from the registry in oru_op_tables.cpp.
extern oru_op_init_fptr_t (&oru_op_init_fptr_table)[ORU_LAYER_TYPE_NUM_LAYERS];
extern oru_op_exec_fptr_t (&oru_op_exec_fptr_table)[ORU_LAYER_TYPE_NUM_LAYERS];

// Test hook: replaces the rows of `type` (a NULL row pointer leaves that
// table's row alone) and hands back the previous rows when asked, so a test
// can put them back. 1 for a type above the tables.
ORU_RESULT oru_op_tables_install_row(uint32_t type, const oru_op_init_fptr_t *init_row,
                                     const oru_op_exec_fptr_t *exec_row, oru_op_init_fptr_t *saved_init_row,
                                     oru_op_exec_fptr_t *saved_exec_row);

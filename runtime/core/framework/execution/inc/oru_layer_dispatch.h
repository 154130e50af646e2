// Dispatch of one layer to its type's entries in the operator tables.
#pragma once

#include "oru_layer.h"
#include "oru_result.h"

// Runs the type's load entry. A type above the table or an empty entry fails
// with 1; on success the layer gets ORU_LAYER_FLAG_MODEL_IO when any of its
// tensors is a model input or output.
ORU_RESULT oru_op_layer_load(oru_op_layer *layer);

// Runs the type's init entry at apply. A layer offloaded to the accelerator
// (flag 0x80) is skipped unless it is a NO_OP; a type above the table or an
// empty entry gives 0.
ORU_RESULT oru_op_layer_init(oru_op_layer *layer);
// True when the layer's type has a reset entry.
bool oru_op_layer_is_resettable(const oru_op_layer *layer);
// Runs the type's reset entry; 1 for a type above the table or without entry.
ORU_RESULT oru_op_layer_reset(oru_op_layer *layer);

// Runs the type's load2 entry (the first execution, layers without flag
// 0x80). A type above the table or an empty entry gives 0.
ORU_RESULT oru_op_layer_load2(oru_op_layer *layer);
// Runs the type's forward entry: 1 for a type above the table, 1 with the
// not-implemented line for an empty entry.
ORU_RESULT oru_op_layer_forward(oru_op_layer *layer);

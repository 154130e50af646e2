// Dispatch of one layer to its type's entries in the operator tables.
#pragma once

#include "oru_layer.h"
#include "oru_result.h"

// Runs the type's load entry. A type above the table or an empty entry fails
// with 1; on success the layer gets ORU_LAYER_FLAG_MODEL_IO when any of its
// tensors is a model input or output.
ORU_RESULT oru_op_layer_load(oru_op_layer *layer);

// Size of the online object each layer type builds at load. The memory plan
// reserves exactly these sizes for the online layer area, so a type's load
// entry must write the same size into the object's `size`.
#pragma once

#include <cstdint>

#include "oru_layer.h"

// Size in bytes (a multiple of 8) of the online object built for `record`
// with `input_count` inputs.
typedef uint32_t (*oru_op_online_size_fn)(const oru_op_layer_offline *record, uint32_t input_count);

// One row per layer type; NULL for a type that has no online object.
extern oru_op_online_size_fn oru_op_online_size_table[ORU_LAYER_TYPE_NUM_LAYERS];

// The bare layer header rounded to 8: the row of every type whose operator
// does not add fields of its own yet.
uint32_t oru_op_online_size_header_only(const oru_op_layer_offline *record, uint32_t input_count);

// The size for a record; 0 for a type without online object or above the table.
uint32_t oru_op_layer_online_size(const oru_op_layer_offline *record, uint32_t input_count);

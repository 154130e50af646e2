// Size of the online object each layer type builds at load, read from the
// registration rows (oru_op_registry.h). The memory plan reserves exactly
// these sizes for the online layer area, so a type's load entry must write the
// same size into the object's `size`.
#pragma once

#include <cstdint>

#include "oru_layer.h"
#include "oru_op_registry.h"

// The size for a record; 0 for a type without online object or above the table.
uint32_t oru_op_layer_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// Bytes an LSTM or GRU layer keeps behind its object for the state it carries
// from call to call (a copy of the first and last time slots of its output
// Y, described by `y`); 0 for other types. The memory plan adds them to the
// object's size, as the type's load does.
uint32_t oru_op_layer_state_size(const oru_op_layer_offline *record, const oru_tensor_offline *y);

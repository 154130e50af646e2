// Size of the online object each layer type builds at load, read from the
// registration rows (oru_op_registry.h). The memory plan reserves exactly
// these sizes for the online layer area, so a type's load entry must write the
// same size into the object's `size`.
#pragma once

#include <cstdint>

#include "oru_layer.h"
#include "oru_model_format.h"
#include "oru_op_registry.h"

// The size for a record; 0 for a type without online object or above the table.
uint32_t oru_op_layer_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// Bytes a stateful LSTM or GRU layer keeps right behind its object (at the
// object's size rounded up to 8) for the state it carries from call to call:
// a copy of the first and last time slots of its output Y, described by `y`.
// 0 for a stateless layer and for other types. The memory plan reserves
// these bytes after the object and the loader hands them to the layer with
// oru_op_layer_bind_state; `header` is the model's (it decides, with the
// record, whether the layer is stateful).
uint32_t oru_op_layer_state_size(const oru_op_layer_offline *record, const oru_model_header *header,
                                 const oru_tensor_offline *y);

// The input a stateful LSTM or GRU layer keeps from one call to the next
// besides Y's slots: the LSTM's cell state, the GRU's 32-bit hidden state,
// which the next call reads as it left them. -1 for a stateless layer and
// for other types. `header` is the model's, as for oru_op_layer_state_size.
int32_t oru_op_layer_kept_state_input(const oru_op_layer_offline *record, const oru_model_header *header);

// Gives a loaded layer the state area of oru_op_layer_state_size bytes at `area`.
void oru_op_layer_bind_state(oru_op_layer *layer, uint8_t *area, uint32_t bytes);

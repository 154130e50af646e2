// The rank check the host operators make before they walk a tensor's dims,
// slots or strides by its ndim: those arrays hold five entries, while the
// descriptor's 4-bit ndim field can claim up to 15.
#pragma once

#include "oru_layer.h"
#include "oru_tensor.h"

// True when every input and output tensor of the layer that has a descriptor
// has at most ORU_TENSOR_MAX_DIMS dims. Missing tensors are left to the
// operator's own checks.
inline bool oru_op_layer_ranks_usable(const oru_op_layer *layer)
{
    return oru_tensor_ranks_are_usable(layer->input_tensors, layer->input_count) &&
           oru_tensor_ranks_are_usable(layer->output_tensors, layer->output_count);
}

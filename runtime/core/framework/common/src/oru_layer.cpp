// Accessors of the online layer header.
#include "oru_layer.h"

// Reads tensor counts, tensors and the skippable state from an online layer header, answering -1
// or null when the layer is null or an index is out of range.
int32_t oru_op_layer_get_input_count(const oru_op_layer *layer)
{
    return layer == nullptr ? -1 : layer->input_count;
}

int32_t oru_op_layer_get_output_count(const oru_op_layer *layer)
{
    return layer == nullptr ? -1 : layer->output_count;
}

oru_tensor *oru_op_layer_get_input(const oru_op_layer *layer, int32_t index)
{
    if (layer == nullptr || layer->input_tensors == nullptr || index < 0 || index >= layer->input_count) {
        return nullptr;
    }
    return layer->input_tensors[index];
}

oru_tensor *oru_op_layer_get_output(const oru_op_layer *layer, int32_t index)
{
    if (layer == nullptr || layer->output_tensors == nullptr || index < 0 || index >= layer->output_count) {
        return nullptr;
    }
    return layer->output_tensors[index];
}

// Has three answers: 1, 0, and -1 when the layer or its context is missing, so using the result as
// a plain truth value would take the error for a yes.
int32_t oru_op_layer_is_skippable(const oru_op_layer *layer)
{
    if (layer == nullptr || layer->oru_context == nullptr) {
        return -1;
    }
    if ((layer->type == ORU_LAYER_TYPE_NO_OP && (layer->flags & ORU_LAYER_FLAG_NO_OP_SKIPPABLE) != 0) ||
        (layer->flags & ORU_LAYER_FLAG_SKIPPABLE) != 0) {
        return 1;
    }
    return 0;
}

// Dispatch of the two execution-time entries of a layer's type.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>

#include "oru_layer_dispatch.h"
#include "oru_log.h"
#include "oru_op_tables.h"

ORU_RESULT oru_op_layer_load2(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const uint32_t type = layer->type;
    if (type >= ORU_LAYER_TYPE_NUM_LAYERS || oru_op_exec_fptr_table[type].load2 == nullptr) {
        return ORU_SUCCESS;
    }
    return oru_op_exec_fptr_table[type].load2(layer);
}

ORU_RESULT oru_op_layer_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const uint32_t type = layer->type;
    if (type >= ORU_LAYER_TYPE_NUM_LAYERS) {
        return ORU_FAIL;
    }
    ORU_ENSURE(oru_op_exec_fptr_table[type].forward != nullptr, ORU_FAIL,
               "layer index: %u, type %u not implemented\n", static_cast<unsigned>(layer->layer_index), type);
    return oru_op_exec_fptr_table[type].forward(layer);
}

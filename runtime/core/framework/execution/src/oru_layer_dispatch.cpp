// Failure lines print the system's own texts, kept word for word (spelling included).
#include "oru_layer_dispatch.h"

#include <cstdio>

#include "oru_log.h"
#include "oru_op_tables.h"

// Runs the load, init and reset steps of a layer through function tables indexed by its type. Load
// also scans the layer's tensors and flags a layer that touches model input or output, which the
// rebinding of caller buffers later uses to pick the offloaded layers to update. A missing load
// function is an error, while a missing init means there is nothing to do.
static bool layer_touches_model_io(const oru_op_layer *layer)
{
    for (int32_t i = 0; i < layer->input_count; ++i) {
        const oru_tensor_online *t = layer->input_tensors[i];
        if (t != nullptr && t->offline_tensor != nullptr && oru_tensor_offline_is_model_io(t->offline_tensor)) {
            return true;
        }
    }
    for (int32_t i = 0; i < layer->output_count; ++i) {
        const oru_tensor_online *t = layer->output_tensors[i];
        if (t != nullptr && t->offline_tensor != nullptr && oru_tensor_offline_is_model_io(t->offline_tensor)) {
            return true;
        }
    }
    return false;
}

ORU_RESULT oru_op_layer_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const uint32_t type = layer->type;
    // The range test comes first so that an out-of-range type never indexes the table.
    ORU_ENSURE(type < ORU_LAYER_TYPE_NUM_LAYERS && oru_op_init_fptr_table[type].load != nullptr, ORU_FAIL,
               "load function is missing for layer index %d type %d\n", layer->layer_index, static_cast<int>(type));
    const ORU_RESULT ret = oru_op_init_fptr_table[type].load(layer);
    ORU_ENSURE(ret == ORU_SUCCESS, ret,
               "load function failed for layer index %d type %d\n", layer->layer_index, static_cast<int>(type));
    if (layer_touches_model_io(layer)) {
        // Without this bit update_adaptor_layers skips the layer, and an offloaded one would not
        // be told of a moved buffer.
        layer->flags |= ORU_LAYER_FLAG_MODEL_IO;
    }
    return ORU_SUCCESS;
}

ORU_RESULT oru_op_layer_init(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const uint32_t type = layer->type;
    // An offloaded layer succeeds here without its type's init being called.
    if (oru_layer_is_offloaded(layer->flags, type)) {
        return ORU_SUCCESS;
    }
    if (type >= ORU_LAYER_TYPE_NUM_LAYERS || oru_op_init_fptr_table[type].init == nullptr) {
        return ORU_SUCCESS;
    }
    return oru_op_init_fptr_table[type].init(layer);
}

bool oru_op_layer_is_resettable(const oru_op_layer *layer)
{
    // Also covers null and out-of-range types, so oru_op_layer_reset can index the table after
    // this one test.
    return layer != nullptr && layer->type < ORU_LAYER_TYPE_NUM_LAYERS &&
           oru_op_exec_fptr_table[layer->type].reset != nullptr;
}

ORU_RESULT oru_op_layer_reset(oru_op_layer *layer)
{
    if (!oru_op_layer_is_resettable(layer)) {
        // A layer without a reset function fails here, so the reset entries ask
        // oru_op_layer_is_resettable first and skip it.
        return ORU_FAIL;
    }
    return oru_op_exec_fptr_table[layer->type].reset(layer);
}

// The default init, the assertion and record and tensor helpers shared by the
// host operators.
#include "oru_op_common.h"

#include <cstdio>

ORU_RESULT oru_op_layer_init_base(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    if (oru_op_layer_get_input(layer, 0) == nullptr || oru_op_layer_get_output(layer, 0) == nullptr) {
        return ORU_FAIL;
    }
    return ORU_SUCCESS;
}

void oru_op_assert_failed(const char *condition_text)
{
    printf("assert(%s) FAILED\n", condition_text);
}

const oru_op_layer_offline *oru_op_get_record(const oru_op_layer *layer, size_t min_size)
{
    if (layer == nullptr || layer->offline_layer_ptr == nullptr) {
        return nullptr;
    }
    const oru_op_layer_offline *record = layer->offline_layer_ptr;
    if (record->size < 0 || static_cast<size_t>(record->size) < min_size) {
        return nullptr;
    }
    return record;
}

uint32_t oru_op_tensor_elem_bytes(const oru_tensor *t)
{
    if (t == nullptr || t->offline_tensor == nullptr) {
        return 0;
    }
    const uint32_t bits = oru_tensor_offline_get_elem_size_in_bits(t->offline_tensor);
    return (bits % 8u == 0) ? bits / 8u : 0;
}

uint32_t oru_op_tensor_elements(const oru_tensor *t)
{
    if (t == nullptr || t->offline_tensor == nullptr) {
        return 0;
    }
    return oru_tensor_offline_get_elements(t->offline_tensor);
}

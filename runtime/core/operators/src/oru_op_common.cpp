// The default init, the assertion and record and tensor helpers shared by the
// host operators.
#include "oru_op_common.h"

#include <cstdio>

#include "oru_log.h"

// Gives the host operators their shared entry checks and tensor queries: a layer passes init when
// it has a first input and a first output, and its record is handed out only when long enough. The
// record, element size and element count helpers turn a missing layer, record or tensor into null
// or 0, so their callers test one result. The layout helpers read the tensor's descriptor at once,
// so they must run after it is known to exist.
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
    // The signed size is tested for a negative value first, because -1 cast to size_t would become
    // huge and pass the minimum.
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
    // A width that is not a whole number of bytes gives 0, like a missing tensor: 16 bits give 2,
    // 4 bits give 0.
    return (bits % 8u == 0) ? bits / 8u : 0;
}

uint32_t oru_op_tensor_elements(const oru_tensor *t)
{
    if (t == nullptr || t->offline_tensor == nullptr) {
        return 0;
    }
    return oru_tensor_offline_get_elements(t->offline_tensor);
}

// ---- layouts the host walks follow ---------------------------------------------

bool oru_op_tensor_packed_layout(const oru_tensor *t)
{
    const oru_tensor_offline *d = t->offline_tensor;
    const uint32_t n = oru_tensor_offline_get_ndim(d);
    if (n > ORU_TENSOR_MAX_DIMS || oru_tensor_offline_is_csf(d)) {
        return false;
    }
    uint32_t packed[ORU_TENSOR_MAX_DIMS] = {0, 0, 0, 0, 0};
    uint32_t own[ORU_TENSOR_MAX_DIMS] = {0, 0, 0, 0, 0};
    oru_tensor_offline_get_strides(d, packed);
    oru_tensor_offline_get_non_csf_strides(d, own);
    for (uint32_t i = 0; i < n; ++i) {
        // A dimension of 1 is not stepped along, so its stride may differ without moving a value.
        if (d->dims[i] != 1 && packed[i] != own[i]) {
            return false;
        }
    }
    return true;
}

ORU_RESULT oru_op_host_rows_packed(const oru_op_layer *layer, const oru_tensor *in, const oru_tensor *out)
{
    // An offloaded layer passes unchecked, since the host row walk does not run for it.
    if ((layer->flags & ORU_LAYER_FLAG_OFFLOAD) != 0) {
        return ORU_SUCCESS;
    }
    ORU_ENSURE(oru_op_tensor_packed_layout(in) && oru_op_tensor_packed_layout(out), ORU_FAIL,
               "Layer %u: its input or output has a row stride or channel slices the host row walk does not follow.\n",
               static_cast<unsigned>(layer->layer_index));
    return ORU_SUCCESS;
}

bool oru_op_tensors_same_order(const oru_tensor *t, const oru_tensor *ref)
{
    return oru_tensor_offline_same_order(t->offline_tensor, ref->offline_tensor);
}

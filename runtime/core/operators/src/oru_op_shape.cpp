// RESHAPE, SHAPE, SQUEEZE and UNSQUEEZE: the data keeps its bytes (copied when
// input and output lie apart); only the descriptors differ.
// Failure lines print the system's own texts, kept word for word.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "oru_log.h"
#include "oru_op_shape.h"
#include "oru_os.h"

namespace {

uint64_t tensor_bytes(const oru_tensor *t)
{
    return oru_tensor_offline_get_size_in_bytes(t->offline_tensor);
}

// Copies the input's bytes to the output when they lie apart, never more than
// the output holds.
void copy_whole_tensor(const oru_tensor *input, oru_tensor *output)
{
    if (input->data != output->data) {
        memscpy(output->data, tensor_bytes(output), input->data, tensor_bytes(input));
    }
}

// The forward of the layers that only relabel: the bytes move unchanged.
ORU_RESULT copy_forward(oru_op_layer *layer)
{
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    if (!oru_op_tensor_usable(input) || !oru_op_tensor_usable(output)) {
        return ORU_FAIL;
    }
    copy_whole_tensor(input, output);
    return ORU_SUCCESS;
}

// The types that only relabel keep the data's bytes: the output holds as
// many as the input, no fewer (the copy would be cut short) and no more (the
// rest would never be written). `type` names the layer type in the line.
ORU_RESULT check_same_bytes(const char *type, const oru_tensor *input, const oru_tensor *output)
{
    const uint64_t in_bytes = tensor_bytes(input);
    const uint64_t out_bytes = tensor_bytes(output);
    ORU_ENSURE(in_bytes == out_bytes, ORU_FAIL, "%s size mismatch: input %" PRIu64 " bytes, output %" PRIu64 " bytes.\n",
               type, in_bytes, out_bytes);
    return ORU_SUCCESS;
}

// Loads of the types whose object is the header alone.
ORU_RESULT header_only_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    layer->size = static_cast<int16_t>(oru_op_online_size_header_only(layer->offline_layer_ptr, 0));
    return ORU_SUCCESS;
}

// Loads SQUEEZE and UNSQUEEZE, whose records and objects share one layout.
template <typename Record, typename Object>
ORU_RESULT axes_flags_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const oru_op_layer_offline *head = oru_op_get_record(layer, sizeof(Record));
    if (head == nullptr) {
        return ORU_FAIL;
    }
    Record rec;
    memcpy(&rec, head, sizeof(rec));
    Object *obj = reinterpret_cast<Object *>(layer);
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(Object));
    obj->axes_flags = rec.axes_flags;
    obj->padding = rec.padding;
    return ORU_SUCCESS;
}

}  // namespace

uint32_t squeeze_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(Squeeze);
}

uint32_t unsqueeze_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(Unsqueeze);
}

// ---- RESHAPE ------------------------------------------------------------------

ORU_RESULT reshape_load(oru_op_layer *layer)
{
    return header_only_load(layer);
}

ORU_RESULT reshape_init(oru_op_layer *layer)
{
    if (oru_op_layer_init_base(layer) != ORU_SUCCESS) {
        return ORU_FAIL;
    }
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    const oru_tensor *output = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(input->offline_tensor != nullptr && output->offline_tensor != nullptr, ORU_FAIL,
               "Invalid tensors: %p, %p.\n", static_cast<const void *>(input), static_cast<const void *>(output));
    ORU_ENSURE(!oru_tensor_offline_is_csf(input->offline_tensor) && !oru_tensor_offline_is_csf(output->offline_tensor),
               ORU_FAIL, "Doesn't support channel slice");
    ORU_ENSURE(oru_op_layer_get_input(layer, 1) != nullptr, ORU_FAIL, "Shape tensor is null.");
    return check_same_bytes("Reshape", input, output);
}

ORU_RESULT reshape_forward(oru_op_layer *layer)
{
    return copy_forward(layer);
}

// ---- SQUEEZE ------------------------------------------------------------------

ORU_RESULT squeeze_load(oru_op_layer *layer)
{
    return axes_flags_load<Squeeze_Offline, Squeeze>(layer);
}

ORU_RESULT squeeze_init(oru_op_layer *layer)
{
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(input != nullptr && output != nullptr && input->offline_tensor != nullptr &&
                   output->offline_tensor != nullptr,
               ORU_FAIL, "Input or output is null.");
    const Squeeze *sq = reinterpret_cast<const Squeeze *>(layer);
    const uint32_t flags = static_cast<uint32_t>(sq->axes_flags);
    const uint32_t in_rank = oru_op_tensor_ndim(input);
    for (uint32_t d = 0; d < 32; ++d) {
        if ((flags & (1u << d)) == 0) {
            continue;
        }
        // A removed dimension must exist and be 1.
        const bool is_one = d < ORU_TENSOR_MAX_DIMS && d < in_rank && input->offline_tensor->dims[d] == 1;
        ORU_ENSURE(is_one, ORU_FAIL, "Invalid params: %d, %d.\n", sq->axes_flags, static_cast<int>(1u << d));
    }
    if (check_same_bytes("Squeeze", input, output) != ORU_SUCCESS) {
        return ORU_FAIL;
    }
    // Dropping to rank 2 names the remaining two dimensions in the layout the
    // data already has. The output descriptor lives in the model, which other
    // instances share: it is relabelled here once, and only when it differs,
    // so repeated inits and executions never write it again.
    const uint32_t out_rank = oru_op_tensor_ndim(output);
    if (in_rank > 2 && out_rank == 2) {
        uint32_t form = output->offline_tensor->dims_form;
        if (input->offline_tensor->dims_form == ORU_DIMS_FORM_NWHC) {
            form = ORU_DIMS_FORM_NCWH;
        } else if (input->offline_tensor->dims_form == ORU_DIMS_FORM_NHWC) {
            form = ORU_DIMS_FORM_DEFAULT;
        }
        if (output->offline_tensor->dims_form != form) {
            output->offline_tensor->dims_form = form;
        }
    }
    return ORU_SUCCESS;
}

ORU_RESULT squeeze_forward(oru_op_layer *layer)
{
    return copy_forward(layer);
}

// ---- UNSQUEEZE ----------------------------------------------------------------

ORU_RESULT unsqueeze_load(oru_op_layer *layer)
{
    return axes_flags_load<Unsqueeze_Offline, Unsqueeze>(layer);
}

ORU_RESULT unsqueeze_init(oru_op_layer *layer)
{
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    const oru_tensor *output = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(input != nullptr && output != nullptr && input->offline_tensor != nullptr &&
                   output->offline_tensor != nullptr,
               ORU_FAIL, "Input or output is null.");
    return check_same_bytes("Unsqueeze", input, output);
}

ORU_RESULT unsqueeze_forward(oru_op_layer *layer)
{
    return copy_forward(layer);
}

// ---- SHAPE ----------------------------------------------------------------------

ORU_RESULT shape_load(oru_op_layer *layer)
{
    return header_only_load(layer);
}

ORU_RESULT shape_init(oru_op_layer *layer)
{
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    const oru_tensor *output = oru_op_layer_get_output(layer, 0);
    // One 32- or 64-bit entry per input dimension.
    const bool valid = input != nullptr && output != nullptr && input->offline_tensor != nullptr &&
                       output->offline_tensor != nullptr &&
                       oru_tensor_offline_rank_is_usable(input->offline_tensor) &&
                       oru_op_tensor_elements(output) == oru_op_tensor_ndim(input) &&
                       (oru_op_tensor_elem_bytes(output) == 4 || oru_op_tensor_elem_bytes(output) == 8);
    ORU_ENSURE(valid, ORU_FAIL, "Invalid input/output tensors.");
    return ORU_SUCCESS;
}

ORU_RESULT shape_forward(oru_op_layer *layer)
{
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    if (input == nullptr || input->offline_tensor == nullptr || !oru_op_tensor_usable(output)) {
        return ORU_FAIL;
    }
    const uint32_t rank = oru_op_tensor_ndim(input);
    const uint32_t elem = oru_op_tensor_elem_bytes(output);
    if (rank > ORU_TENSOR_MAX_DIMS || oru_op_tensor_elements(output) < rank || (elem != 4 && elem != 8)) {
        return ORU_FAIL;
    }
    for (uint32_t d = 0; d < rank; ++d) {
        const int32_t dim = input->offline_tensor->dims[d];
        if (elem == 8) {
            const int64_t wide = dim;
            memcpy(output->data + 8u * d, &wide, sizeof(wide));
        } else {
            memcpy(output->data + 4u * d, &dim, sizeof(dim));
        }
    }
    return ORU_SUCCESS;
}

// FLOW_CONTROL lets the rest of the network run only on a delay-and-stride
// schedule of calls; NO_OP copies its input to its output.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <climits>
#include <cstdio>
#include <cstring>

#include "oru_op_common.h"
#include "oru_log.h"
#include "oru_op_streaming.h"
#include "oru_os.h"

uint32_t flowcontrol_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(FlowControl);
}

uint32_t no_op_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(oru_op_layer);
}

ORU_RESULT flowcontrol_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const oru_op_layer_offline *head = oru_op_get_record(layer, sizeof(FlowControl_Offline));
    ORU_ENSURE(head != nullptr, ORU_FAIL,
               "Bad pointer in flowcontrol_load: flowcontrol_offline %p\n",
               static_cast<const void *>(layer->offline_layer_ptr));
    FlowControl_Offline rec;
    memcpy(&rec, head, sizeof(rec));
    FlowControl *fc = reinterpret_cast<FlowControl *>(layer);
    layer->size = static_cast<int16_t>(flowcontrol_online_size(head, 0));
    fc->delay = rec.delay;
    fc->stride = rec.stride;
    // The schedule divides by the stride and counts calls up to the delay.
    ORU_ENSURE(rec.stride > 0 && rec.delay >= 0, ORU_FAIL,
               "Flow control layer %d: invalid delay %d or stride %d\n", layer->layer_index, rec.delay, rec.stride);
    return ORU_SUCCESS;
}

ORU_RESULT flowcontrol_init(oru_op_layer *layer)
{
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    const oru_tensor *output = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(input != nullptr && output != nullptr && input->data == output->data, ORU_FAIL,
               "Invalid input or output pointer.\n");
    reinterpret_cast<FlowControl *>(layer)->frame_index = 0;
    return ORU_SUCCESS;
}

ORU_RESULT flowcontrol_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    FlowControl *fc = reinterpret_cast<FlowControl *>(layer);
    if (fc->stride <= 0 || fc->delay < 0) {
        return ORU_FAIL;
    }
    // Past the delay only the count modulo the stride matters, so the count
    // never overflows.
    if (fc->frame_index == INT32_MAX) {
        fc->frame_index = fc->delay + (INT32_MAX - fc->delay) % fc->stride;
    }
    ++fc->frame_index;
    if (fc->frame_index < fc->delay || (fc->frame_index - fc->delay) % fc->stride != 0) {
        return ORU_NEED_MORE;
    }
    return ORU_SUCCESS;
}

ORU_RESULT flowcontrol_reset(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    reinterpret_cast<FlowControl *>(layer)->frame_index = 0;
    return ORU_SUCCESS;
}

ORU_RESULT no_op_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    layer->size = static_cast<int16_t>(no_op_online_size(layer->offline_layer_ptr, 0));
    // A NO_OP that runs copies the output's size from the input: the input
    // must hold at least that much.
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    const oru_tensor *output = oru_op_layer_get_output(layer, 0);
    if ((layer->flags & ORU_LAYER_FLAG_NO_OP_SKIPPABLE) == 0 && input != nullptr && output != nullptr &&
        input->offline_tensor != nullptr && output->offline_tensor != nullptr) {
        const uint64_t in_bytes = oru_tensor_offline_get_size_in_bytes(input->offline_tensor);
        const uint64_t out_bytes = oru_tensor_offline_get_size_in_bytes(output->offline_tensor);
        ORU_ENSURE(out_bytes <= in_bytes, ORU_FAIL,
                   "No-op layer %d: output of %llu bytes is larger than its input of %llu bytes\n",
                   layer->layer_index, static_cast<unsigned long long>(out_bytes),
                   static_cast<unsigned long long>(in_bytes));
        // The copy writes the output's dims' bytes, and the bytes the output
        // takes are judged as written: a recorded size beyond them would be
        // read by later layers as written when nothing wrote it.
        const uint64_t out_extent = oru_tensor_offline_get_extent(output->offline_tensor);
        ORU_ENSURE(out_extent <= out_bytes, ORU_FAIL,
                   "No-op layer %d: output records %llu bytes, more than the %llu bytes it copies\n",
                   layer->layer_index, static_cast<unsigned long long>(out_extent),
                   static_cast<unsigned long long>(out_bytes));
    }
    return ORU_SUCCESS;
}

ORU_RESULT no_op_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    if ((layer->flags & ORU_LAYER_FLAG_NO_OP_SKIPPABLE) != 0) {
        return ORU_SUCCESS;
    }
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(input != nullptr && output != nullptr && input->offline_tensor != nullptr &&
               output->offline_tensor != nullptr && input->data != nullptr && output->data != nullptr, ORU_FAIL,
               "Invalid tensors: %p, %p.\n", static_cast<const void *>(input), static_cast<const void *>(output));
    if (input->data != output->data) {
        memscpy(output->data, oru_tensor_offline_get_size_in_bytes(output->offline_tensor), input->data,
                oru_tensor_offline_get_size_in_bytes(input->offline_tensor));
    }
    return ORU_SUCCESS;
}

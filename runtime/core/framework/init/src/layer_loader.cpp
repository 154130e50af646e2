// Building the online layers from the GRAPH and LAYER_IO sections, binding the
// descriptors to online tensors and building the model's I/O lists.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdint>
#include <cstdio>

#include "oru_layer_dispatch.h"
#include "oru_log.h"
#include "oru_model_parser.h"
#include "oru_op_sizes.h"

namespace {

// Layer flags that only the runtime sets: the model-I/O mark (the load entry's
// dispatch), the group head, last-member and skippable-member marks (the
// adaptor's linking) and the low-power-island mark (this load). A stored
// skippable mark is allowed only on an accelerator layer (the graph checks
// refuse it elsewhere); there the linking sets it again on every layer it
// folds into an earlier job, and a layer it does not fold runs.
constexpr uint32_t kRuntimeOnlyLayerFlags = ORU_LAYER_FLAG_MODEL_IO | ORU_LAYER_FLAG_GROUP_HEAD |
                                            ORU_LAYER_FLAG_GROUP_LAST | ORU_LAYER_FLAG_SKIPPABLE |
                                            ORU_LAYER_FLAG_LPI_CLIENT;

// The online tensor numbered `id`; NULL for -1 (absent) or a number the list
// does not hold.
oru_tensor_online *online_tensor_by_id(const brell_ctx_t *ctx, int32_t id)
{
    const oru_list_interface_t *list = ctx->online_tensors;
    if (id < 0 || list == nullptr || static_cast<uint32_t>(id) >= list->count) {
        return nullptr;
    }
    return online_tensor_list_get_element_ptr(list, static_cast<uint32_t>(id));
}

// A stateful recurrent layer's state area lies right behind its object, at
// the object's size rounded up to 8, as the memory plan reserved it; `*pos`
// moves past it.
ORU_RESULT place_state_area(const brell_ctx_t *ctx, oru_op_layer *layer, uint8_t *area_end, uint8_t **pos)
{
    const oru_tensor_online *y = layer->output_count > 0 ? layer->output_tensors[0] : nullptr;
    const uint32_t bytes = y != nullptr && y->offline_tensor != nullptr
                               ? oru_op_layer_state_size(layer->offline_layer_ptr, ctx->oru_model.oru_header,
                                                         y->offline_tensor)
                               : 0;
    if (bytes == 0) {
        return ORU_SUCCESS;
    }
    const uint64_t start = (static_cast<uint64_t>(layer->size) + 7u) / 8u * 8u;
    uint8_t *const object = reinterpret_cast<uint8_t *>(layer);
    if (static_cast<uint64_t>(area_end - object) < start + bytes) {
        printf("Layer index %d of type %u has no room for the %u bytes of state it carries\n", layer->layer_index,
               layer->type, bytes);
        printf("Failed to load oru layers.\n");
        return ORU_RESOURCE_FAILURE;
    }
    oru_op_layer_bind_state(layer, object + start, bytes);
    *pos = object + start + bytes;
    return ORU_SUCCESS;
}

}  // namespace

ORU_RESULT load_oru_layers(brell_ctx_t *ctx, uint32_t area_size)
{
    ORU_ENSURE(ctx != nullptr && ctx->layers != nullptr && ctx->online_tensors != nullptr &&
               ctx->oru_model.oru_graph != nullptr, ORU_FAIL,
               "Failed to load oru layers.\n");
    const oru_model_info *model = &ctx->oru_model;
    oru_op_layerList *list = ctx->layers;
    const uint32_t layer_num = model->oru_graph->layer_num;
    uint8_t *const area_start = reinterpret_cast<uint8_t *>(list);
    uint8_t *const area_end = area_start + area_size;
    const uint64_t head = sizeof(oru_op_layerList) + static_cast<uint64_t>(layer_num) * sizeof(oru_op_layer *);
    if (list->count < 0 || static_cast<uint32_t>(list->count) < layer_num || head > area_size) {
        printf("Online layer area of %u bytes cannot list %u layers\n", area_size, layer_num);
        printf("Failed to load oru layers.\n");
        return ORU_RESOURCE_FAILURE;
    }
    uint8_t *pos = area_start + head;
    const auto *record = oru_section_graph_first_layer(model->oru_graph);

    for (uint32_t i = 0; i < layer_num; ++i) {
        const int32_t layer_index = record->layer_index;
        const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, layer_index);
        if (io == nullptr) {
            printf("No layer io entry for layer index %d\n", layer_index);
            printf("Failed to load oru layers.\n");
            return ORU_INVALID_MODEL;
        }
        const uint32_t inputs = io->input_count;
        const uint32_t outputs = io->output_count;
        if (inputs > INT16_MAX || outputs > INT16_MAX) {
            printf("Layer index %d has %u inputs and %u outputs, more than a layer can hold\n", layer_index, inputs,
                   outputs);
            printf("Failed to load oru layers.\n");
            return ORU_INVALID_MODEL;
        }
        const uint64_t arrays = static_cast<uint64_t>(inputs + outputs) * sizeof(oru_tensor_online *);
        if (static_cast<uint64_t>(area_end - pos) < arrays + sizeof(oru_op_layer)) {
            printf("Online layer area of %u bytes is too small for layer index %d\n", area_size, layer_index);
            printf("Failed to load oru layers.\n");
            return ORU_RESOURCE_FAILURE;
        }
        auto **input_tensors = reinterpret_cast<oru_tensor_online **>(pos);
        oru_tensor_online **output_tensors = input_tensors + inputs;
        auto *layer = reinterpret_cast<oru_op_layer *>(output_tensors + outputs);

        for (uint32_t k = 0; k < inputs; ++k) {
            input_tensors[k] = online_tensor_by_id(ctx, io->index[k]);
        }
        for (uint32_t k = 0; k < outputs; ++k) {
            output_tensors[k] = online_tensor_by_id(ctx, io->index[inputs + k]);
        }
        layer->input_tensors = input_tensors;
        layer->output_tensors = output_tensors;
        layer->input_count = static_cast<int16_t>(inputs);
        layer->output_count = static_cast<int16_t>(outputs);
        layer->type = record->type;
        // Group membership comes only from the adaptor's linking, and the
        // model-I/O and low-power-island marks only from this load: a record
        // cannot carry them in.
        layer->flags = record->flags & ~kRuntimeOnlyLayerFlags;
        layer->offline_layer_ptr = record;
        layer->layer_index = static_cast<uint16_t>(layer_index);
        layer->oru_context = ctx;

        const ORU_RESULT ret = oru_op_layer_load(layer);
        if (ret != ORU_SUCCESS) {
            printf("layer load failed, ret = %d, type = %u, index = %d\n", ret, record->type, layer_index);
            printf("Failed to load oru layers.\n");
            return ret;
        }
        // The load wrote the object's size; the object must lie inside the area.
        if (layer->size < static_cast<int16_t>(sizeof(oru_op_layer)) ||
            static_cast<uint64_t>(area_end - reinterpret_cast<uint8_t *>(layer)) < static_cast<uint64_t>(layer->size)) {
            printf("Layer index %d of type %u has online size %d outside the layer area\n", layer_index, record->type,
                   layer->size);
            printf("Failed to load oru layers.\n");
            return ORU_RESOURCE_FAILURE;
        }
        if ((ctx->status_flags & BRELL_STATUS_LPI_CLIENT) != 0) {
            layer->flags |= ORU_LAYER_FLAG_LPI_CLIENT;
        }
        list->layers[layer_index] = layer;
        pos = reinterpret_cast<uint8_t *>(layer) + layer->size;
        const ORU_RESULT placed = place_state_area(ctx, layer, area_end, &pos);
        if (placed != ORU_SUCCESS) {
            return placed;
        }
        record = reinterpret_cast<const oru_op_layer_offline *>(reinterpret_cast<const uint8_t *>(record) + record->size);
    }
    return ORU_SUCCESS;
}

ORU_RESULT initialize_online_tensors(brell_ctx_t *ctx)
{
    if (ctx == nullptr || ctx->online_tensors == nullptr ||
        (ctx->oru_model.offline_tensor_list.data == nullptr && ctx->oru_model.offline_tensor_list.count != 0)) {
        printf("Invalid tensor lists\n");
        return ORU_FAIL;
    }
    const oru_list_interface_t *offline = &ctx->oru_model.offline_tensor_list;
    oru_list_interface_t *online = ctx->online_tensors;
    ORU_ENSURE(offline->count == online->count, ORU_FAIL, "Offline tensors and online tensors number doesn't match\n");
    for (uint32_t i = 0; i < offline->count; ++i) {
        oru_tensor_offline *descriptor = offline_tensor_list_get_element_ptr(offline, i);
        ORU_ENSURE(descriptor->index < online->count, ORU_INVALID_MODEL,
                   "Tensor descriptor %u has index %u outside the %u tensors\n", i, descriptor->index, online->count);
        online_tensor_list_get_element_ptr(online, descriptor->index)->offline_tensor = descriptor;
    }
    return ORU_SUCCESS;
}

namespace {

ORU_RESULT build_io_list(brell_ctx_t *ctx, uint32_t section, const oru_op_layer_io *io, bool outputs,
                         oru_list_interface_t **list_out)
{
    uint8_t *memory = get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, section);
    if (memory == nullptr) {
        ORU_RUNTIME_ERROR("tensor_ptr_list == NULL", ORU_RESOURCE_FAILURE);
        return ORU_RESOURCE_FAILURE;
    }
    const uint32_t count = io == nullptr ? 0 : (outputs ? io->output_count : io->input_count);
    const uint32_t first = (io == nullptr || !outputs) ? 0 : io->input_count;
    if (oru_list_calculate_total_size(count, sizeof(oru_tensor_online *)) >
        get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, section)) {
        ORU_RUNTIME_ERROR("tensor_ptr_list == NULL", ORU_RESOURCE_FAILURE);
        return ORU_RESOURCE_FAILURE;
    }
    auto *list = reinterpret_cast<oru_list_interface_t *>(memory);
    oru_list_init(list, count, sizeof(oru_tensor_online *), memory + sizeof(oru_list_interface_t));
    for (uint32_t i = 0; i < count; ++i) {
        oru_tensor_online *t = online_tensor_by_id(ctx, io->index[first + i]);
        ORU_ENSURE(t != nullptr, ORU_FAIL,
                   outputs ? "Failed to get model output tensor [%u]\n" : "Failed to get model input tensor [%u]\n", i);
        *online_tensor_ptr_list_get_element_ptr(list, i) = t;
    }
    *list_out = list;
    return ORU_SUCCESS;
}

}  // namespace

ORU_RESULT initialize_io_tensor(brell_ctx_t *ctx)
{
    if (ctx == nullptr) {
        return ORU_FAIL;
    }
    const oru_op_layer_io *io = get_layer_io(ctx->oru_model.oru_layer_io, -1);
    ORU_RESULT ret = build_io_list(ctx, ORU_PERSISTENT_MEM_SECTION_INPUT_TENSOR, io, false, &ctx->model_input_tensors);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    return build_io_list(ctx, ORU_PERSISTENT_MEM_SECTION_OUTPUT_TENSOR, io, true, &ctx->model_output_tensors);
}

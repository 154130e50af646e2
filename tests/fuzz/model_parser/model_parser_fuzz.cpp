// libFuzzer target: arbitrary bytes as a model buffer through validation,
// parsing, tensor arithmetic, online tensor binding and layer loading.
// Built by scripts/fuzz-model-parser.sh (clang only; not part of CI).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fake_adaptor.h"
#include "oru_model_parser.h"
#include "oru_op_tables.h"

namespace {

ORU_RESULT fuzz_load(oru_op_layer *layer)
{
    layer->size = static_cast<int16_t>(sizeof(oru_op_layer));
    return ORU_SUCCESS;
}

void exercise_descriptor(const oru_tensor_offline *t)
{
    uint32_t strides[5] = {};
    int32_t dims[5] = {};
    uint8_t inv[5] = {};
    volatile uint64_t sink = oru_tensor_offline_get_size_in_bytes(t);
    oru_tensor_offline_get_strides(t, strides);
    oru_tensor_offline_get_non_csf_strides(t, strides);
    oru_tensor_offline_get_broadcast_strides(t, 5, strides);
    oru_tensor_offline_get_csf_dims(t, strides);
    oru_tensor_offline_get_csf_strides(t, strides);
    oru_tensor_offline_expand_dims(t, 5, dims);
    oru_tensor_offline_get_inv_slots(t, inv);
    sink += static_cast<uint64_t>(oru_tensor_offline_is_same_shape(t, t));
    (void)sink;
}

void load_layers(brell_ctx_t *ctx)
{
    const oru_model_info &m = ctx->oru_model;
    const uint32_t total = m.offline_tensor_list.count;
    void *online = calloc(1, oru_list_calculate_total_size(total, sizeof(oru_tensor_online)));
    ctx->online_tensors = static_cast<oru_list_interface_t *>(online);
    oru_list_init(ctx->online_tensors, total, sizeof(oru_tensor_online),
                  static_cast<uint8_t *>(online) + sizeof(oru_list_interface_t));
    if (initialize_online_tensors(ctx) == ORU_SUCCESS) {
        // The area the plan would give: head, tensor pointers and one object per record.
        const uint32_t layer_num = m.oru_graph->layer_num;
        uint64_t area = sizeof(oru_op_layerList) + static_cast<uint64_t>(layer_num) * sizeof(oru_op_layer *);
        const auto *rec = reinterpret_cast<const uint8_t *>(m.oru_graph) + sizeof(oru_section_graph);
        for (uint32_t i = 0; i < layer_num; ++i) {
            const auto *head = reinterpret_cast<const oru_op_layer_offline *>(rec);
            const oru_op_layer_io *io = get_layer_io(m.oru_layer_io, head->layer_index);
            area += (static_cast<uint64_t>(io->input_count) + io->output_count) * sizeof(oru_tensor_online *) +
                    sizeof(oru_op_layer);
            rec += head->size;
        }
        if (area < (1u << 24)) {
            void *layers = calloc(1, area);
            ctx->layers = static_cast<oru_op_layerList *>(layers);
            ctx->layers->count = static_cast<int32_t>(layer_num);
            load_oru_layers(ctx, static_cast<uint32_t>(area));
            free(layers);
        }
    }
    free(online);
    ctx->online_tensors = nullptr;
    ctx->layers = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (uint32_t t = 0; t < ORU_LAYER_TYPE_NUM_LAYERS; ++t) {
        oru_op_init_fptr_table[t].load = fuzz_load;
    }
    fake_adaptor_reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) {
        return 0;
    }
    // An exact-size copy at a 256-byte boundary, so overreads are caught and
    // the alignment check passes for models at the buffer start.
    const size_t alloc = (size + 255) & ~static_cast<size_t>(255);
    auto *buffer = static_cast<uint8_t *>(aligned_alloc(256, alloc == 0 ? 256 : alloc));
    uint8_t *copy = buffer + (alloc - size);  // ends where the allocation ends
    if (size > 0) {
        memcpy(copy, data, size);
    }
    // Keep the model start aligned when the input length is a multiple of 256.
    uint8_t *start = (alloc == size) ? buffer : copy;
    oru_model_header *header = nullptr;
    if (validate_model(start, static_cast<uint32_t>(size), &header) == ORU_SUCCESS) {
        auto *ctx = static_cast<brell_ctx_t *>(calloc(1, sizeof(brell_ctx_t)));
        ctx->oru_model.oru_header = header;
        ctx->oru_parser = oru_model_parser_create(start, static_cast<uint32_t>(size));
        if (ctx->oru_parser != nullptr && setup_model_info(ctx) == ORU_SUCCESS) {
            const oru_list_interface_t &list = ctx->oru_model.offline_tensor_list;
            for (uint32_t i = 0; i < list.count; ++i) {
                exercise_descriptor(offline_tensor_list_get_element_ptr(&list, i));
            }
            load_layers(ctx);
        }
        oru_model_parser_free(ctx->oru_parser);
        free(ctx);
    }
    free(buffer);
    return 0;
}

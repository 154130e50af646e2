// Every tensor a layer names must have bytes for the relocation to bind: its
// own home (a `mem_offset` other than ORU_TENSOR_NO_DATA), the caller's buffer
// of the model input or output it is listed as, or an address the relocation
// table binds to it. A tensor with none of these keeps a NULL data pointer; a
// host operator would read or write through it at its first execution, and
// the offload adaptor would hand its nodes address 0. Judged once at parse
// for every slot of every layer, by one rule for every type and path: each
// slot a layer is given is one it may touch.
#include <cstdio>
#include <cstdlib>

#include "oru_log.h"
#include "oru_mem_buffer.h"
#include "oru_model_parser.h"

namespace {

// Per tensor number: 1 when something gives it bytes.
uint8_t *bound_tensors(const oru_model_info *model, uint32_t total)
{
    auto *bound = static_cast<uint8_t *>(calloc(total == 0 ? 1 : total, 1));
    if (bound == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < total; ++i) {
        const oru_tensor_offline *d = offline_tensor_list_get_element_ptr(&model->offline_tensor_list, i);
        if (d->mem_offset != ORU_TENSOR_NO_DATA && d->index < total) {
            bound[d->index] = 1;
        }
    }
    const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, -1);
    for (uint32_t n = 0; io != nullptr && n < static_cast<uint32_t>(io->input_count) + io->output_count; ++n) {
        if (io->index[n] >= 0 && static_cast<uint32_t>(io->index[n]) < total) {
            bound[io->index[n]] = 1;
        }
    }
    const oru_section_relocation *rel = model->oru_relocation_section;
    if (rel != nullptr) {
        // Sizes checked with the section (validate_relocation); the relocation
        // itself refuses an entry whose value names no buffer.
        const auto *table = reinterpret_cast<const oru_relocation_table *>(reinterpret_cast<const uint8_t *>(rel) +
                                                                           sizeof(oru_section_relocation));
        for (uint32_t e = 0; e < table->count; ++e) {
            const oru_relocation_entry &entry = table->entries[e];
            if (entry.rel_loc.buf_id == ORU_RELOCATION_BUFFER_ONLINE_TENSORS && entry.rel_loc.buf_offset < total) {
                bound[entry.rel_loc.buf_offset] = 1;
            }
        }
    }
    return bound;
}

}  // namespace

ORU_RESULT validate_layer_tensor_bytes(const oru_model_info *model)
{
    const uint32_t total = model->offline_tensor_list.count;
    uint8_t *bound = bound_tensors(model, total);
    ORU_ENSURE(bound != nullptr, ORU_RESOURCE_FAILURE, "Failed to allocate the layer tensor check\n");
    const ORU_RESULT ret = for_each_record(model, [&](const oru_op_layer_offline *rec) {
        const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, rec->layer_index);
        if (io == nullptr) {
            return ORU_SUCCESS;  // the loader refuses a layer without its entry
        }
        for (uint32_t k = 0; k < static_cast<uint32_t>(io->input_count) + io->output_count; ++k) {
            const int32_t id = io->index[k];
            if (id < 0 || static_cast<uint32_t>(id) >= total || bound[id] != 0) {
                continue;  // absent, or a number the tensor list refuses
            }
            const bool input = k < io->input_count;
            printf("Layer %d (type %u) names tensor %d as its %s %u, which has no data to bind\n", rec->layer_index,
                   rec->type, id, input ? "input" : "output", input ? k : k - io->input_count);
            return ORU_INVALID_MODEL;
        }
        return ORU_SUCCESS;
    });
    free(bound);
    return ret;
}

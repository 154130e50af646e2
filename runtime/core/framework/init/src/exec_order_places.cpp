// Where each tensor's bytes lie while the model runs, for the execution-order
// check: its home buffer and range in the memory plan, the caller's buffer a
// model input or output is bound to at each run, or the place a relocation
// entry binds it to. Each tensor spans the bytes the relocation binds for it
// (tensor_extent), whatever size its descriptor records: a recorded size
// below its dims' bytes, 0 among them, still binds (and the caller's port
// still holds) every byte of its dims.
#include "exec_order.h"
#include "oru_mem_plan.h"

namespace exec_order {

namespace {

// The bytes the relocation binds for `d`. Dims whose element count does not
// fit 32 bits have no extent the relocation accepts (the tensor checks refuse
// them with their own line): the recorded size stands in until then. A
// tensor of an element type outside the table is refused before any is
// placed when a layer names it (check_named_types); one no layer names is
// never judged.
uint64_t bound_extent(const oru_tensor_offline *d)
{
    if (!oru_tensor_offline_elements_fit(d) || !oru_tensor_offline_type_is_known(d)) {
        return d->size;
    }
    return tensor_extent(d);
}

}  // namespace

// Places of every tensor number, from its descriptor and the model's I/O
// lists; the relocation table's entries that rebind a tensor have the last word.
ORU_RESULT place_tensors(const oru_model_info *model, Place *places, uint32_t total)
{
    for (uint32_t i = 0; i < total; ++i) {
        const oru_tensor_offline *d = offline_tensor_list_get_element_ptr(&model->offline_tensor_list, i);
        // Constant data is not judged; a constant or a tensor without data
        // keeps its extent for a caller's buffer or a relocation to bind it.
        const uint64_t extent = bound_extent(d);
        Place p = {kSpaceNone, 0, 0, extent};
        if ((d->flags & ORU_TENSOR_FLAG_CONSTANT) == 0) {
            if (d->mem_offset != ORU_TENSOR_NO_DATA) {
                p.lo = d->mem_offset;
                p.hi = static_cast<uint64_t>(d->mem_offset) + extent;
                if ((d->flags & ORU_TENSOR_FLAG_PERSISTENT) != 0) {
                    p.space = kSpacePersistent;
                } else if ((d->flags & ORU_TENSOR_FLAG_ACTIVATION) != 0) {
                    p.space = kSpaceScratch;
                }
            }
        }
        places[d->index] = p;  // distinct and below the total: checked with the tensor metadata
    }
    // The caller's buffers replace the plan's home of the listed model I/O
    // tensors at every run.
    const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, -1);
    for (uint32_t n = 0; io != nullptr && n < static_cast<uint32_t>(io->input_count) + io->output_count; ++n) {
        const int32_t id = io->index[n];
        if (id < 0 || static_cast<uint32_t>(id) >= total || places[id].hi <= places[id].lo ||
            places[id].space == kSpaceInput || places[id].space == kSpaceOutput) {
            continue;
        }
        const bool input = n < io->input_count;
        const uint64_t size = places[id].hi - places[id].lo;
        places[id] = {input ? static_cast<uint32_t>(kSpaceInput) : static_cast<uint32_t>(kSpaceOutput),
                      input ? n : n - io->input_count, 0, size};
    }
    const oru_section_relocation *rel = model->oru_relocation_section;
    if (rel == nullptr) {
        return ORU_SUCCESS;
    }
    // Sizes checked with the section (validate_relocation).
    const auto *table = reinterpret_cast<const oru_relocation_table *>(reinterpret_cast<const uint8_t *>(rel) +
                                                                       sizeof(oru_section_relocation));
    constexpr uint32_t kScratchBuffer = 0, kPersistentBuffer = 1, kTensorList = 3, kTensorData = 4;
    for (uint32_t e = 0; e < table->count; ++e) {
        const oru_relocation_entry &entry = table->entries[e];
        if (entry.rel_loc.buf_id != kTensorList || entry.rel_loc.buf_offset >= total) {
            continue;  // a word patched elsewhere, or no tensor: the relocation itself judges it
        }
        const uint32_t id = entry.rel_loc.buf_offset;
        Place &p = places[id];
        const uint64_t size = p.hi - p.lo;
        const uint32_t value = entry.rel_value.buf_id;
        const uint64_t at = entry.rel_value.buf_offset;
        if (value == kScratchBuffer) {
            p = {kSpaceScratch, 0, at, at + size};
        } else if (value == kPersistentBuffer) {
            p = {kSpacePersistent, 0, at, at + size};
        } else if (value == kTensorData) {
            p = {kSpaceNone, 0, 0, 0};
        } else if (value >= rel->input_id_offset && value - rel->input_id_offset < (io ? io->input_count : 0u)) {
            p = {kSpaceInput, value - rel->input_id_offset, at, at + size};
        } else if (value >= rel->output_id_offset && value - rel->output_id_offset < (io ? io->output_count : 0u)) {
            p = {kSpaceOutput, value - rel->output_id_offset, at, at + size};
        } else {
            p = {kSpaceOwn, id, 0, size};
        }
    }
    return ORU_SUCCESS;
}

}  // namespace exec_order

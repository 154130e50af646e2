// Where each tensor's bytes lie while the model runs, for the execution-order
// check: its home buffer and range in the memory plan, the caller's buffer a
// model input or output is bound to at each run, or the place a relocation
// entry binds it to. Each tensor spans the bytes the relocation binds for it
// (tensor_extent), whatever size its descriptor records: a recorded size
// below its dims' bytes, 0 among them, still binds (and the caller's port
// still holds) every byte of its dims. A relocation buffer id is resolved
// as the runtime resolves it (oru_relocation_resolve_id). Two judgements of
// places live here too: no layer writes a caller's input buffer, and no
// accelerator layer names a tensor the relocation table binds into a
// caller's buffer.
#include <cstdio>
#include <cstdlib>

#include "exec_order.h"
#include "oru_mem_buffer.h"
#include "oru_mem_plan.h"

namespace exec_order {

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
    for (uint32_t e = 0; e < table->count; ++e) {
        const oru_relocation_entry &entry = table->entries[e];
        if (entry.rel_loc.buf_id != ORU_RELOCATION_BUFFER_ONLINE_TENSORS || entry.rel_loc.buf_offset >= total) {
            continue;  // a word patched elsewhere, or no tensor: the relocation itself judges it
        }
        const uint32_t id = entry.rel_loc.buf_offset;
        Place &p = places[id];
        const uint64_t size = p.hi - p.lo;
        const uint64_t at = entry.rel_value.buf_offset;
        const oru_relocation_id_target value = oru_relocation_resolve_id(model, entry.rel_value.buf_id);
        if (value.kind == ORU_RELOCATION_ID_MODEL_INPUT || value.kind == ORU_RELOCATION_ID_MODEL_OUTPUT) {
            p = {value.kind == ORU_RELOCATION_ID_MODEL_INPUT ? static_cast<uint32_t>(kSpaceInput)
                                                             : static_cast<uint32_t>(kSpaceOutput),
                 value.port, at, at + size};
            continue;
        }
        const uint32_t fixed = value.kind == ORU_RELOCATION_ID_FIXED ? entry.rel_value.buf_id : UINT32_MAX;
        if (fixed == ORU_RELOCATION_BUFFER_SCRATCH_TENSOR) {
            p = {kSpaceScratch, 0, at, at + size};
        } else if (fixed == ORU_RELOCATION_BUFFER_PERSISTENT_TENSOR) {
            p = {kSpacePersistent, 0, at, at + size};
        } else if (fixed == ORU_RELOCATION_BUFFER_TENSOR_DATA) {
            p = {kSpaceNone, 0, 0, 0};
        } else {
            p = {kSpaceOwn, id, 0, size};  // no buffer the relocation accepts: it refuses the entry at apply
        }
    }
    return ORU_SUCCESS;
}

// A model input is the caller's: no layer may write the bytes of its buffer,
// whether the layer names the input's tensor or a tensor the relocation table
// binds into that buffer.
ORU_RESULT check_input_writes(const Access *acc, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        const Access &a = acc[i];
        if (!a.write || a.why != kWritten || a.place.space != kSpaceInput) {
            continue;
        }
        printf("Layer %d writes tensor %d, which lies in the caller's buffer of model input %u\n", a.layer, a.tensor,
               a.place.id);
        return ORU_INVALID_MODEL;
    }
    return ORU_SUCCESS;
}

// An accelerator layer's nodes are bound to its tensors' places when it is
// prepared; at execute only the layers that name a model input or output
// tensor are bound anew to the caller's buffers. A tensor the relocation
// table binds into a caller's buffer follows each new buffer for the host
// operators, which read the bound address at every run, but an accelerator
// layer naming it would go on reading or writing the place it had at apply:
// such a layer is refused.
ORU_RESULT check_accelerator_port_relocations(const oru_model_info *model, uint32_t total)
{
    const oru_section_relocation *rel = model->oru_relocation_section;
    if (rel == nullptr) {
        return ORU_SUCCESS;
    }
    const auto *table = reinterpret_cast<const oru_relocation_table *>(reinterpret_cast<const uint8_t *>(rel) +
                                                                       sizeof(oru_section_relocation));
    // Per tensor number: 1 + the entry that last binds it, when that entry
    // binds it into a caller's buffer; else 0.
    auto *into_port = static_cast<uint32_t *>(calloc(total == 0 ? 1 : total, sizeof(uint32_t)));
    if (into_port == nullptr) {
        printf("Failed to allocate execution table check\n");
        return ORU_RESOURCE_FAILURE;
    }
    const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, -1);
    bool any = false;
    for (uint32_t e = 0; e < table->count; ++e) {
        const oru_relocation_entry &entry = table->entries[e];
        if (entry.rel_loc.buf_id != ORU_RELOCATION_BUFFER_ONLINE_TENSORS || entry.rel_loc.buf_offset >= total) {
            continue;
        }
        const oru_relocation_id_target value = oru_relocation_resolve_id(model, entry.rel_value.buf_id);
        const bool port = value.kind == ORU_RELOCATION_ID_MODEL_INPUT || value.kind == ORU_RELOCATION_ID_MODEL_OUTPUT;
        // A port's own tensor bound to the start of its own buffer is where
        // the I/O list binds it anyway: the layers naming it are bound anew
        // at execute as model I/O layers.
        const uint32_t listed = port && io != nullptr ? (value.kind == ORU_RELOCATION_ID_MODEL_INPUT
                                                             ? value.port
                                                             : static_cast<uint32_t>(io->input_count) + value.port)
                                                      : 0;
        const bool own_place = port && io != nullptr && entry.rel_value.buf_offset == 0 &&
                               io->index[listed] == static_cast<int32_t>(entry.rel_loc.buf_offset);
        into_port[entry.rel_loc.buf_offset] = port && !own_place ? e + 1 : 0;
        any = any || (port && !own_place);
    }
    const ORU_RESULT ret = !any ? ORU_SUCCESS : for_each_record(model, [&](const oru_op_layer_offline *rec) {
        const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, rec->layer_index);
        if (io == nullptr || (rec->type != ORU_LAYER_TYPE_HW_JOB && !oru_layer_is_offloaded(rec->flags, rec->type))) {
            return ORU_SUCCESS;
        }
        for (uint32_t k = 0; k < static_cast<uint32_t>(io->input_count) + io->output_count; ++k) {
            const int32_t id = io->index[k];
            if (id < 0 || static_cast<uint32_t>(id) >= total || into_port[id] == 0) {
                continue;
            }
            const oru_relocation_entry &entry = table->entries[into_port[id] - 1];
            const oru_relocation_id_target port = oru_relocation_resolve_id(model, entry.rel_value.buf_id);
            printf("Layer %d runs on the accelerator and names tensor %d, which relocation entry %u binds into the "
                   "caller's buffer of model %s %u: the layer's nodes would keep the place the tensor had at apply\n",
                   rec->layer_index, id, into_port[id] - 1,
                   port.kind == ORU_RELOCATION_ID_MODEL_INPUT ? "input" : "output", port.port);
            return ORU_INVALID_MODEL;
        }
        return ORU_SUCCESS;
    });
    free(into_port);
    return ret;
}

}  // namespace exec_order

// Where each tensor's bytes lie while the model runs, for the execution-order
// check: its home buffer and range in the memory plan, the caller's buffer a
// model input or output is bound to at each run, or the place a relocation
// entry binds it to. Each tensor spans the bytes the relocation binds for it
// (tensor_extent), whatever size its descriptor records: a recorded size
// below its dims' bytes, 0 among them, still binds (and the caller's port
// still holds) every byte of its dims. A relocation buffer id is resolved
// as the runtime resolves it (oru_relocation_resolve_id). Three judgements of
// places live here too: no layer writes a caller's input buffer, and no
// accelerator layer names a tensor the relocation table binds into a
// caller's buffer; and no relocation entry patches a word into bytes a layer
// reads as data.
#include <algorithm>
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

// The bytes of `d`, from its place's start, that a layer reads or writes:
// a tensor of a dense layout holds its elements in its dims' bytes, and a
// recorded size past them (an alignment's room) is never written, so a model
// output or a reader whose bytes lie there would get whatever the buffer held.
// `plain` for a layer that reads and writes plain elements whatever the
// tensor's flags (a host operator, which neither stores nor decodes
// compressed streams); for the others a tensor of a data format spans what
// the relocation binds (streams up to its recorded size). Tensors of other
// layouts (rows at a stride, skipped bytes, channel slices) span what the
// relocation binds.
uint64_t touched_extent(const oru_tensor_offline *d, bool plain)
{
    if (oru_tensor_offline_has_dense_layout(d) && (plain || oru_tensor_offline_is_dense(d))) {
        return oru_tensor_offline_get_size_in_bytes(d);
    }
    return bound_extent(d);
}

// Places of every tensor number, from its descriptor and the model's I/O
// lists; the relocation table's entries that rebind a tensor have the last word.
ORU_RESULT place_tensors(const oru_model_info *model, Place *places, uint32_t total)
{
    for (uint32_t i = 0; i < total; ++i) {
        const oru_tensor_offline *d = offline_tensor_list_get_element_ptr(&model->offline_tensor_list, i);
        // Constant data is placed but not judged; a tensor without data
        // keeps its extent for a caller's buffer or a relocation to bind it.
        const uint64_t extent = bound_extent(d);
        Place p = {kSpaceNone, 0, 0, extent};
        if ((d->flags & ORU_TENSOR_FLAG_CONSTANT) != 0) {
            if (d->mem_offset != ORU_TENSOR_NO_DATA) {
                p = {kSpaceConstant, 0, d->mem_offset, static_cast<uint64_t>(d->mem_offset) + extent};
            }
        } else {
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
            p = {kSpaceConstant, 0, at, at + size};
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

namespace {

// The place a word patch of `entry` writes: the 4 bytes at its target offset
// in the buffer its target id names; kSpaceNone for a target the relocation
// itself refuses (no buffer, a shared or undefined id, a model input).
Place patched_place(const oru_model_info *model, const oru_relocation_entry &entry)
{
    const oru_relocation_id_target target = oru_relocation_resolve_id(model, entry.rel_loc.buf_id);
    const uint64_t lo = entry.rel_loc.buf_offset;
    const uint64_t hi = lo + sizeof(uint32_t);
    if (target.kind == ORU_RELOCATION_ID_MODEL_OUTPUT) {
        return {kSpaceOutput, target.port, lo, hi};
    }
    if (target.kind != ORU_RELOCATION_ID_FIXED) {
        return {kSpaceNone, 0, 0, 0};
    }
    switch (entry.rel_loc.buf_id) {
    case ORU_RELOCATION_BUFFER_SCRATCH_TENSOR:
        return {kSpaceScratch, 0, lo, hi};
    case ORU_RELOCATION_BUFFER_PERSISTENT_TENSOR:
        return {kSpacePersistent, 0, lo, hi};
    case ORU_RELOCATION_BUFFER_TENSOR_DATA:
        return {kSpaceConstant, 0, lo, hi};
    default:
        return {kSpaceNone, 0, 0, 0};
    }
}

// Bytes a layer reads as data, and who reads them.
struct Read {
    Place place;
    int32_t layer, tensor;
};

bool read_less(const Read &a, const Read &b)
{
    if (a.place.space != b.place.space) {
        return a.place.space < b.place.space;
    }
    if (a.place.id != b.place.id) {
        return a.place.id < b.place.id;
    }
    if (a.place.lo != b.place.lo) {
        return a.place.lo < b.place.lo;
    }
    return a.layer != b.layer ? a.layer < b.layer : a.tensor < b.tensor;  // the line names the same reader every time
}

// Every read the word patches are judged against: what a run layer reads,
// keeps as its state or carries as its output (the uses the execution order
// check judges), and every constant a run layer names as an input (the
// constant data is read only). *count reads in `out`, which holds room for
// u.n uses and every name of a record.
void gather_reads(const oru_model_info *model, const Uses &u, Read *out, uint64_t room, uint64_t *count)
{
    for (uint32_t i = 0; i < u.n; ++i) {
        const Access &a = u.acc[i];
        if (runs(a) && (!a.write || a.state || a.carried) && a.place.lo < a.place.hi) {
            out[(*count)++] = {a.place, a.layer, a.tensor};
        }
    }
    for_each_record(model, [&](const oru_op_layer_offline *rec) {
        const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, rec->layer_index);
        const bool skipped = rec->type == ORU_LAYER_TYPE_NO_OP && (rec->flags & ORU_LAYER_FLAG_NO_OP_SKIPPABLE) != 0;
        if (io == nullptr || u.first_pos[rec->layer_index] == kNeverRuns || skipped) {
            return ORU_SUCCESS;  // not run: reads nothing
        }
        for (uint32_t k = 0; k < io->input_count && *count < room; ++k) {
            const int32_t id = io->index[k];
            if (id >= 0 && static_cast<uint32_t>(id) < u.total && u.places[id].space == kSpaceConstant &&
                u.places[id].lo < u.places[id].hi) {
                out[(*count)++] = {u.places[id], rec->layer_index, id};
            }
        }
        return ORU_SUCCESS;
    });
}

}  // namespace

// The table patches its words at apply and again at every execution that
// binds new caller buffers, each time with the addresses of this instance's
// buffers. A layer reading such a word as data would compute with an address:
// its results would follow where the caller's buffers lie, and in the model's
// constant data, which every instance on one model buffer shares, one
// instance's binding would change what the others read. A word may go only
// into bytes no layer reads as data.
ORU_RESULT check_word_patches(const oru_model_info *model, const Uses &u)
{
    const oru_section_relocation *rel = model->oru_relocation_section;
    if (rel == nullptr) {
        return ORU_SUCCESS;
    }
    const auto *table = reinterpret_cast<const oru_relocation_table *>(reinterpret_cast<const uint8_t *>(rel) +
                                                                       sizeof(oru_section_relocation));
    bool any = false;
    for (uint32_t e = 0; e < table->count && !any; ++e) {
        any = table->entries[e].rel_loc.buf_id != ORU_RELOCATION_BUFFER_ONLINE_TENSORS;
    }
    if (!any) {
        return ORU_SUCCESS;
    }
    uint64_t names = 0;
    for_each_record(model, [&](const oru_op_layer_offline *rec) {
        const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, rec->layer_index);
        names += io == nullptr ? 0 : io->input_count;
        return ORU_SUCCESS;
    });
    const uint64_t room = static_cast<uint64_t>(u.n) + names;
    auto *reads = static_cast<Read *>(calloc(room == 0 ? 1 : room, sizeof(Read)));
    // Per read in sorted order: the read of the largest end among it and the
    // reads before it in its space.
    auto *reach = static_cast<uint64_t *>(calloc(room == 0 ? 1 : room, sizeof(uint64_t)));
    if (reads == nullptr || reach == nullptr) {
        free(reads);
        free(reach);
        printf("Failed to allocate execution table check\n");
        return ORU_RESOURCE_FAILURE;
    }
    uint64_t n = 0;
    gather_reads(model, u, reads, room, &n);
    std::sort(reads, reads + n, read_less);
    for (uint64_t i = 0; i < n; ++i) {
        const bool continues = i > 0 && same_space(reads[i - 1].place, reads[i].place);
        reach[i] = continues && reads[reach[i - 1]].place.hi >= reads[i].place.hi ? reach[i - 1] : i;
    }
    ORU_RESULT ret = ORU_SUCCESS;
    for (uint32_t e = 0; e < table->count && ret == ORU_SUCCESS; ++e) {
        const oru_relocation_entry &entry = table->entries[e];
        if (entry.rel_loc.buf_id == ORU_RELOCATION_BUFFER_ONLINE_TENSORS) {
            continue;  // binds a tensor, writes no word
        }
        const Place word = patched_place(model, entry);
        if (word.space == kSpaceNone) {
            continue;
        }
        // The last read of the word's space that starts before the word
        // ends; among it and the reads before it, the one reaching furthest.
        const Read probe = {{word.space, word.id, word.hi, word.hi}, 0, 0};
        const uint64_t after = static_cast<uint64_t>(std::lower_bound(reads, reads + n, probe, read_less) - reads);
        if (after == 0 || !same_space(reads[after - 1].place, word)) {
            continue;
        }
        const Read &r = reads[reach[after - 1]];
        if (r.place.hi <= word.lo) {
            continue;
        }
        printf("Relocation entry %u patches a word into bytes %llu to %llu of %s, which layer %d reads as data "
               "(tensor %d)\n",
               e, static_cast<unsigned long long>(word.lo), static_cast<unsigned long long>(word.hi - 1),
               space_name(word.space), r.layer, r.tensor);
        ret = ORU_INVALID_MODEL;
    }
    free(reads);
    free(reach);
    return ret;
}

}  // namespace exec_order

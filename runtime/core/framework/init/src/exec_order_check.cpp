// What the execution table leaves unwritten, judged by the bytes each tensor
// occupies (its home buffer and range in the memory plan, or the caller's
// buffer it is bound to at each run), in running order.
//
// Two descriptors may name the same bytes (a window over a history buffer, a
// view of another layer's output), so a check by tensor number would miss a
// reader whose bytes come from a layer that never runs, or from one that runs
// after it. The rules:
//   - every byte of each model output is written by a layer that runs;
//   - a layer may read scratch bytes (and the caller's output buffer) that a
//     layer writes only once a layer that ran earlier in the same execution
//     wrote them;
//   - persistent bytes carry state from one execution to the next: a layer
//     may read them when one that ran earlier wrote them, when it writes them
//     itself or when a run layer keeps them as its state (an input its type
//     writes); bytes that only a layer running later writes as its output,
//     or only a layer that never runs, are refused;
//   - persistent bytes no layer names as written carry what the buffer
//     holds and are not judged; scratch bytes no layer writes are refused
//     (they hold another execution's or the caller's leftovers);
//   - an accelerator layer's inputs that its own nodes write before any of
//     them reads them (a recurrent op's cell state loaded by its
//     initialisation jobs, its scratch input of precomputed products; the HAL
//     says which from the op's metadata) count as written by that layer;
//   - an accelerator layer (other than a recurrent one) neither reads nor
//     writes the inputs its type's host operator writes (its accumulator and
//     working tensors): its nodes keep those values on the core;
//   - model inputs are the caller's; constant data is the model's;
//   - a layer of a type that streams when marked incremental writes one
//     window of its output per execution (a column of a convolution or a
//     pool, a framer's entry, the accelerator's rows of a circular buffer)
//     and keeps the rest from the executions before: its output must lie in
//     the persistent buffer. In the caller's output buffer or in scratch the
//     other windows are never written in that execution (the caller's bytes,
//     or another execution's scratch), so such a layer is refused.
// A NO_OP marked skippable is transparent, as the adaptor's linking treats
// it: the loop skips it, and it is judged as a view that passes its input on
// (its input read where it stands, its outputs written there).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kesu_hal_metadata.h"
#include "oru_hw_layer.h"
#include "oru_log.h"
#include "oru_model_parser.h"

namespace {

// Where a tensor's bytes lie while the model runs.
enum ByteSpace : uint32_t {
    kSpaceNone = 0,     // no data, constant data or an unknown home: not judged
    kSpaceInput,        // a caller's input buffer: given by the caller
    kSpaceOutput,       // a caller's output buffer (id = port)
    kSpaceScratch,      // the scratch buffer's runtime-tensor section
    kSpacePersistent,   // the persistent buffer's tensor section
    kSpaceOwn,          // bytes only this tensor names (id = tensor number)
};

struct Place {
    uint32_t space;
    uint32_t id;
    uint64_t lo, hi;
};

// One tensor named by one layer.
struct Access {
    uint32_t pos;       // execution table entry; kNeverRuns for a layer the table does not run
    int32_t layer;
    int32_t tensor;
    bool write;
    bool state;         // an input its type writes
    bool window;        // an output the layer writes a window of per execution (incremental)
    Place place;
};

constexpr uint32_t kNeverRuns = 0xFFFFFFFFu;

// Uses of tensors by layers (each layer's counted once) the check judges at
// most: a read is compared with every write.
constexpr uint32_t kMostJudgedUses = 1u << 16;

bool same_space(const Place &a, const Place &b)
{
    return a.space == b.space && a.id == b.id;
}

const char *space_name(uint32_t space)
{
    switch (space) {
    case kSpaceOutput:
        return "the caller's output buffer";
    case kSpaceScratch:
        return "the scratch buffer";
    case kSpacePersistent:
        return "the persistent buffer";
    default:
        return "the tensor's own bytes";
    }
}

// Places of every tensor number, from its descriptor and the model's I/O
// lists; the relocation table's entries that rebind a tensor have the last word.
ORU_RESULT place_tensors(const oru_model_info *model, Place *places, uint32_t total)
{
    for (uint32_t i = 0; i < total; ++i) {
        const oru_tensor_offline *d = offline_tensor_list_get_element_ptr(&model->offline_tensor_list, i);
        // Constant data is not judged; a constant or a tensor without data
        // keeps its size for a caller's buffer or a relocation to bind it.
        Place p = {kSpaceNone, 0, 0, d->size};
        if ((d->flags & ORU_TENSOR_FLAG_CONSTANT) == 0) {
            if (d->mem_offset != ORU_TENSOR_NO_DATA) {
                p.lo = d->mem_offset;
                p.hi = static_cast<uint64_t>(d->mem_offset) + d->size;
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

bool writes_input(uint32_t type, uint32_t position)
{
    uint32_t count = 0;
    const uint32_t *positions = oru_layer_written_inputs(type, &count);
    for (uint32_t k = 0; k < count; ++k) {
        if (positions[k] == position) {
            return true;
        }
    }
    return false;
}

// Whether the layer runs on the accelerator (flag 0x80) in a plan that leaves
// the inputs its type's host operator writes (its 32-bit accumulator, column
// or update buffers) untouched: the nodes keep such values on the core, so
// those inputs are neither read nor written. The recurrent types' plans keep
// their state and working memory in the inputs the host names.
bool accelerator_ignores_host_written_inputs(const oru_op_layer_offline *rec)
{
    return (rec->flags & ORU_LAYER_FLAG_OFFLOAD) != 0 && rec->type != ORU_LAYER_TYPE_NO_OP &&
           rec->type != ORU_LAYER_TYPE_LSTM && rec->type != ORU_LAYER_TYPE_GRU;
}

// The inputs (bit i: input i) an accelerator layer's own nodes write before
// they read them; 0 for other layers and for an op the HAL cannot locate
// (refused when the adaptor loads it).
uint32_t self_written_inputs(const oru_model_info *model, const oru_op_layer_offline *rec)
{
    if (rec->type != ORU_LAYER_TYPE_HW_JOB || rec->size < static_cast<int32_t>(sizeof(oru_op_layer_hw_offline)) ||
        model->oru_hal_meta_section == nullptr || model->oru_hw_cfgs_section == nullptr) {
        return 0;
    }
    oru_op_layer_hw_offline hw;
    memcpy(&hw, rec, sizeof(hw));
    const kesu_hal_section_t meta = {model->oru_hal_meta_section, model->oru_hal_meta_section + model->hal_meta_size};
    const kesu_hal_section_t cfgs = {model->oru_hw_cfgs_section,
                                     model->oru_hw_cfgs_section + model->oru_hw_cfgs_size};
    kesu_hal_op_src_t src;
    if (kesu_hal_op_src_locate(&meta, hw.offset_to_hal_op_meta, &cfgs, hw.offset_to_hw_cfgs, hw.num_hw_cfgs, &src) !=
        HAL_SUCCESS) {
        return 0;
    }
    return kesu_hal_op_self_written_inputs(&src);
}

// A layer that writes one window of its output per execution: the types
// whose host operator or accelerator plan streams when the record is marked
// incremental (the host convolution, max pool, max-out and framer; the
// accelerator's convolutions and pools, whose nodes write a circular buffer's
// rows). The other types ignore the mark and write their whole output; the
// host average pool always averages the whole window.
bool writes_output_window(const oru_op_layer_offline *rec)
{
    if ((rec->flags & ORU_LAYER_FLAG_INCREMENTAL) == 0) {
        return false;
    }
    switch (rec->type) {
    case ORU_LAYER_TYPE_SUPERCONV_v5:
    case ORU_LAYER_TYPE_SUPERMAXPOOL_v5:
    case ORU_LAYER_TYPE_MAX_OUT:
    case ORU_LAYER_TYPE_FRAMER:
        return true;
    case ORU_LAYER_TYPE_SUPERAVGPOOL_v5:
        return (rec->flags & ORU_LAYER_FLAG_OFFLOAD) != 0;
    default:
        return false;
    }
}

// Appends what layer `rec` names (while fewer than `room` uses are held), at
// table entry `pos`, each tensor once as read and once as written; `stamps`
// holds, per tensor, the last layer (+ 1) that named it as read (first half)
// and as written (second half).
void add_accesses(const oru_model_info *model, const oru_op_layer_offline *rec, uint32_t pos, const Place *places,
                  uint32_t total, uint32_t *stamps, uint32_t room, Access *out, uint32_t *count)
{
    const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, rec->layer_index);
    if (io == nullptr) {
        return;  // the loader refuses a layer without its entry
    }
    const uint32_t stamp = static_cast<uint32_t>(rec->layer_index) + 1;
    const uint32_t self_written = self_written_inputs(model, rec);
    const bool host_inputs_idle = accelerator_ignores_host_written_inputs(rec);
    for (uint32_t k = 0; k < static_cast<uint32_t>(io->input_count) + io->output_count && *count < room; ++k) {
        const int32_t id = io->index[k];
        if (id < 0 || static_cast<uint32_t>(id) >= total || places[id].space == kSpaceNone ||
            places[id].hi <= places[id].lo) {
            continue;
        }
        const bool output = k >= io->input_count;
        const bool host_written = !output && writes_input(rec->type, k);
        if (host_written && host_inputs_idle) {
            continue;  // neither read nor written as the layer runs
        }
        const bool state = host_written || (!output && k < 32 && ((self_written >> k) & 1u) != 0);
        const bool write = output || state;
        uint32_t &seen = stamps[(write ? total : 0) + static_cast<uint32_t>(id)];
        if (seen == stamp) {
            // Named twice: a state input counts as the stronger kind.
            for (uint32_t j = *count; state && j > 0 && out[j - 1].layer == rec->layer_index; --j) {
                if (out[j - 1].tensor == id && out[j - 1].write) {
                    out[j - 1].state = true;
                }
            }
            continue;
        }
        seen = stamp;
        const bool window = output && writes_output_window(rec);
        out[(*count)++] = {pos, rec->layer_index, id, write, state, window, places[id]};
    }
}

// The bytes of [lo, hi) in `where` that the accesses accepted by `counts`
// write, as sorted disjoint spans in `spans` (room for every access); returns
// their number.
template <typename Fn>
uint32_t written_spans(const Access *acc, uint32_t n, const Place &where, uint64_t lo, uint64_t hi, Fn counts,
                       Place *spans)
{
    uint32_t m = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const Access &a = acc[i];
        if (a.write && same_space(a.place, where) && a.place.lo < hi && a.place.hi > lo && counts(a)) {
            spans[m] = a.place;
            spans[m].lo = a.place.lo > lo ? a.place.lo : lo;
            spans[m].hi = a.place.hi < hi ? a.place.hi : hi;
            ++m;
        }
    }
    qsort(spans, m, sizeof(Place), [](const void *x, const void *y) {
        const uint64_t a = static_cast<const Place *>(x)->lo, b = static_cast<const Place *>(y)->lo;
        return a < b ? -1 : (a > b ? 1 : 0);
    });
    uint32_t k = 0;
    for (uint32_t i = 0; i < m; ++i) {
        if (k > 0 && spans[i].lo <= spans[k - 1].hi) {
            spans[k - 1].hi = spans[i].hi > spans[k - 1].hi ? spans[i].hi : spans[k - 1].hi;
        } else {
            spans[k++] = spans[i];
        }
    }
    return k;
}

// The first byte of [from, to) outside the sorted disjoint spans; `to` when none.
uint64_t first_gap(const Place *spans, uint32_t m, uint64_t from, uint64_t to)
{
    uint64_t at = from;
    for (uint32_t i = 0; i < m && at < to; ++i) {
        if (spans[i].hi <= at) {
            continue;
        }
        if (spans[i].lo > at) {
            break;
        }
        at = spans[i].hi;
    }
    return at < to ? at : to;
}

// A layer that writes byte `at` of `where` and is accepted by `which`; NULL when none.
template <typename Fn>
const Access *writer_of(const Access *acc, uint32_t n, const Place &where, uint64_t at, Fn which)
{
    for (uint32_t i = 0; i < n; ++i) {
        const Access &a = acc[i];
        if (a.write && same_space(a.place, where) && a.place.lo <= at && at < a.place.hi && which(a)) {
            return &a;
        }
    }
    return nullptr;
}

bool runs(const Access &a)
{
    return a.pos != kNeverRuns;
}

bool never_runs(const Access &a)
{
    return a.pos == kNeverRuns;
}

ORU_RESULT check_model_outputs(const oru_model_info *model, const Access *acc, uint32_t n, const Place *places,
                               uint32_t total, Place *spans)
{
    const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, -1);
    for (uint32_t k = 0; io != nullptr && k < io->output_count; ++k) {
        const int32_t id = io->index[io->input_count + k];
        if (id < 0 || static_cast<uint32_t>(id) >= total || places[id].hi <= places[id].lo) {
            continue;
        }
        const Place &p = places[id];
        const uint32_t m = written_spans(acc, n, p, p.lo, p.hi, runs, spans);
        const uint64_t at = first_gap(spans, m, p.lo, p.hi);
        if (at == p.hi) {
            continue;
        }
        const Access *unrun = writer_of(acc, n, p, at, never_runs);
        if (unrun == nullptr) {
            printf("Model output %u (tensor %d) is written by no layer: its byte %llu is never written\n", k, id,
                   static_cast<unsigned long long>(at - p.lo));
        } else {
            printf("Model output %u (tensor %d) is written only by layer %d, which the execution table never runs "
                   "(its byte %llu)\n",
                   k, id, unrun->layer, static_cast<unsigned long long>(at - p.lo));
        }
        return ORU_INVALID_MODEL;
    }
    return ORU_SUCCESS;
}

// An incremental layer that runs writes one window of its output per
// execution: the rest must be kept from the executions before, which only the
// persistent buffer does.
ORU_RESULT check_incremental_outputs(const Access *acc, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        const Access &a = acc[i];
        if (!a.window || !runs(a) || (a.place.space != kSpaceOutput && a.place.space != kSpaceScratch)) {
            continue;
        }
        printf("Layer %d writes its output (tensor %d) one window per execution (incremental) into %s, which does "
               "not keep the other windows from one execution to the next\n",
               a.layer, a.tensor, space_name(a.place.space));
        return ORU_INVALID_MODEL;
    }
    return ORU_SUCCESS;
}

ORU_RESULT refuse_read(const Access &r, uint64_t at, const Access *acc, uint32_t n)
{
    const unsigned long long byte = at - r.place.lo;
    const Access *later = writer_of(acc, n, r.place, at, runs);
    const Access *unrun = writer_of(acc, n, r.place, at, never_runs);
    if (later != nullptr) {
        printf("Layer %d (execution table entry %u) reads tensor %d, whose byte %llu (%s) layer %d writes only "
               "at entry %u, after it\n",
               r.layer, r.pos, r.tensor, byte, space_name(r.place.space), later->layer, later->pos);
    } else if (unrun != nullptr) {
        printf("Layer %d (execution table entry %u) reads tensor %d, which only layer %d writes, and the execution "
               "table never runs layer %d (its byte %llu, %s)\n",
               r.layer, r.pos, r.tensor, unrun->layer, unrun->layer, byte, space_name(r.place.space));
    } else {
        printf("Layer %d (execution table entry %u) reads tensor %d, whose byte %llu (%s) no layer writes\n",
               r.layer, r.pos, r.tensor, byte, space_name(r.place.space));
    }
    return ORU_INVALID_MODEL;
}

// Every read of a run layer, in running order. `spans` has room for twice
// the accesses.
ORU_RESULT check_reads(const Access *acc, uint32_t n, Place *spans)
{
    for (uint32_t i = 0; i < n; ++i) {
        const Access &r = acc[i];
        if (r.write || r.pos == kNeverRuns || r.place.space == kSpaceInput) {
            continue;
        }
        const bool persistent = r.place.space == kSpacePersistent;
        // Written earlier in this execution; persistent bytes also by the
        // reader itself (its previous execution) or kept as a run layer's state.
        const auto before = [&](const Access &a) {
            return a.pos < r.pos || (persistent && runs(a) && (a.layer == r.layer || a.state));
        };
        // Persistent bytes no layer names as written carry what the buffer
        // holds and are not judged; every other byte read must be written
        // (scratch no layer writes holds leftovers).
        Place *covered = spans;
        Place *needed = spans + n;
        const uint32_t c = written_spans(acc, n, r.place, r.place.lo, r.place.hi, before, covered);
        uint32_t m = 1;
        needed[0] = r.place;
        if (persistent || r.place.space == kSpaceOwn) {
            m = written_spans(acc, n, r.place, r.place.lo, r.place.hi, [](const Access &) { return true; }, needed);
        }
        for (uint32_t k = 0; k < m; ++k) {
            const uint64_t at = first_gap(covered, c, needed[k].lo, needed[k].hi);
            if (at != needed[k].hi) {
                return refuse_read(r, at, acc, n);
            }
        }
    }
    return ORU_SUCCESS;
}

}  // namespace

ORU_RESULT validate_exec_table_writes(const oru_model_info *model)
{
    const uint32_t total = model->offline_tensor_list.count;
    const oru_section_exec_table *exec = model->oru_exec_table;
    const uint32_t layer_num = model->oru_graph->layer_num;
    // Per layer: its record and the first table entry that runs it. A layer
    // run again later reads what it read the first time and more, and its
    // writes count from the first entry: the first entry decides.
    auto *record_of = static_cast<const oru_op_layer_offline **>(
        calloc(layer_num == 0 ? 1 : layer_num, sizeof(const oru_op_layer_offline *)));
    auto *first_pos = static_cast<uint32_t *>(calloc(layer_num == 0 ? 1 : layer_num, sizeof(uint32_t)));
    auto *places = static_cast<Place *>(calloc(total == 0 ? 1 : total, sizeof(Place)));
    auto *stamps = static_cast<uint32_t *>(calloc(total == 0 ? 2 : 2 * static_cast<uint64_t>(total), sizeof(uint32_t)));
    Access *acc = nullptr;
    Place *spans = nullptr;
    ORU_RESULT ret = ORU_SUCCESS;
    if (record_of == nullptr || first_pos == nullptr || places == nullptr || stamps == nullptr) {
        printf("Failed to allocate execution table check\n");
        ret = ORU_RESOURCE_FAILURE;
    }
    uint64_t names = 0;
    if (ret == ORU_SUCCESS) {
        for_each_record(model, [&](const oru_op_layer_offline *rec) {
            record_of[rec->layer_index] = rec;  // distinct and in range: checked with the records
            const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, rec->layer_index);
            if (io != nullptr) {
                names += static_cast<uint64_t>(io->input_count) + io->output_count;
            }
            return ORU_SUCCESS;
        });
        for (uint32_t l = 0; l < layer_num; ++l) {
            first_pos[l] = kNeverRuns;
        }
        for (uint32_t i = exec->layer_num; i > 0; --i) {
            first_pos[exec->layer_id[i - 1]] = i - 1;  // in range: checked with the table
        }
        ret = place_tensors(model, places, total);
    }
    // Room for one use past the most judged (a layer's uses are appended whole).
    const uint64_t room = names < kMostJudgedUses + 1 ? names : kMostJudgedUses + 1;
    if (ret == ORU_SUCCESS) {
        acc = static_cast<Access *>(calloc(room == 0 ? 1 : room, sizeof(Access)));
        spans = static_cast<Place *>(calloc(room == 0 ? 2 : 2 * room, sizeof(Place)));
        if (acc == nullptr || spans == nullptr) {
            printf("Failed to allocate execution table check\n");
            ret = ORU_RESOURCE_FAILURE;
        }
    }
    uint32_t n = 0;
    if (ret == ORU_SUCCESS) {
        // In running order (a read is reported at the first entry it fails),
        // then the layers the table never runs.
        for (uint32_t i = 0; i < exec->layer_num + layer_num && n <= kMostJudgedUses; ++i) {
            const uint32_t l = i < exec->layer_num ? static_cast<uint32_t>(exec->layer_id[i]) : i - exec->layer_num;
            const oru_op_layer_offline *rec = record_of[l];
            const bool first = i < exec->layer_num ? first_pos[l] == i : first_pos[l] == kNeverRuns;
            if (rec == nullptr || !first) {
                continue;
            }
            add_accesses(model, rec, first_pos[l], places, total, stamps, static_cast<uint32_t>(room), acc, &n);
        }
        // Every read is compared with every write of its bytes: the work is bounded.
        if (n > kMostJudgedUses) {
            printf("Model layers name more than %u tensors (each layer's counted once), more than the execution "
                   "order check judges\n",
                   kMostJudgedUses);
            ret = ORU_INVALID_MODEL;
        }
    }
    if (ret == ORU_SUCCESS) {
        ret = check_incremental_outputs(acc, n);
    }
    if (ret == ORU_SUCCESS) {
        ret = check_model_outputs(model, acc, n, places, total, spans);
    }
    if (ret == ORU_SUCCESS) {
        ret = check_reads(acc, n, spans);
    }
    free(spans);
    free(acc);
    free(stamps);
    free(places);
    free(first_pos);
    free(record_of);
    return ret;
}

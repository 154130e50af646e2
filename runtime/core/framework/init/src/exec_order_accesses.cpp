// What each layer reads and writes, for the execution-order check: every
// tensor a layer names, once as read and once as written, at the execution
// table entry that first runs it, with its place; the inputs a layer's type
// writes (its state) and those its nodes write before they read them count
// as written, the inputs an accelerator plan leaves on the core as neither.
#include <algorithm>
#include <cstring>

#include "exec_order.h"
#include "kesu_hal_metadata.h"
#include "oru_hw_layer.h"
#include "oru_op_sizes.h"

namespace exec_order {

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
    return oru_layer_is_offloaded(rec->flags, rec->type) && rec->type != ORU_LAYER_TYPE_LSTM &&
           rec->type != ORU_LAYER_TYPE_GRU;
}

namespace {

// What the HAL reads of accelerator layer `rec`'s op; nothing for other layers
// and for an op the HAL cannot locate (refused when the adaptor loads it).
// Many layers may name one op: its metadata is walked once and the facts kept
// in `masks`.
OpFacts op_facts(const oru_model_info *model, const oru_op_layer_offline *rec, OpMasks *masks)
{
    if (rec->type != ORU_LAYER_TYPE_HW_JOB || rec->size < static_cast<int32_t>(sizeof(oru_op_layer_hw_offline)) ||
        model->oru_hal_meta_section == nullptr || model->oru_hw_cfgs_section == nullptr) {
        return OpFacts{};
    }
    oru_op_layer_hw_offline hw;
    memcpy(&hw, rec, sizeof(hw));
    const std::array<uint32_t, 3> op = {hw.offset_to_hal_op_meta, hw.offset_to_hw_cfgs, hw.num_hw_cfgs};
    const auto known = masks->find(op);
    if (known != masks->end()) {
        return known->second;
    }
    OpFacts &facts = (*masks)[op];
    const kesu_hal_section_t meta = {model->oru_hal_meta_section, model->oru_hal_meta_section + model->hal_meta_size};
    const kesu_hal_section_t cfgs = {model->oru_hw_cfgs_section,
                                     model->oru_hw_cfgs_section + model->oru_hw_cfgs_size};
    kesu_hal_op_src_t src;
    if (kesu_hal_op_src_locate(&meta, hw.offset_to_hal_op_meta, &cfgs, hw.offset_to_hw_cfgs, hw.num_hw_cfgs, &src) ==
        HAL_SUCCESS) {
        facts.self_written = kesu_hal_op_self_written_inputs(&src);
        uint8_t is_output = 0;
        facts.kept = kesu_hal_op_kept_state(&src, &is_output);
        facts.kept_is_output = is_output != 0;
    }
    return facts;
}

}  // namespace

// The inputs (bit i: input i) an accelerator layer's own nodes write before
// they read them; 0 for other layers.
uint32_t self_written_inputs(const oru_model_info *model, const oru_op_layer_offline *rec, OpMasks *masks)
{
    return op_facts(model, rec, masks).self_written;
}

int32_t kept_state_slot(const oru_model_info *model, const oru_op_layer_offline *rec, const oru_op_layer_io *io,
                        OpMasks *masks)
{
    if (io == nullptr) {
        return -1;
    }
    if (rec->type != ORU_LAYER_TYPE_HW_JOB) {
        return oru_op_layer_kept_state_input(rec, model->oru_header);
    }
    const OpFacts facts = op_facts(model, rec, masks);
    if (facts.kept < 0) {
        return -1;
    }
    return facts.kept_is_output ? io->input_count + facts.kept : facts.kept;
}

namespace {

// A layer that writes one window of its output per execution (the rule the
// adaptor's output check also follows).
bool writes_output_window(const oru_op_layer_offline *rec)
{
    return oru_layer_writes_output_window(rec->flags, rec->type);
}

// Whether a NO_OP marked skippable leaves its output `out` as its input `in`
// holds it: the same bytes in the same place, as a view of its input. The
// loop skips such a layer, so only then does its output hold what a NO_OP
// that ran would have given it.
bool passes_input_on(const Place &in, const Place &out)
{
    return in.space != kSpaceNone && in.space != kSpaceConstant && same_space(in, out) && in.lo == out.lo &&
           out.hi <= in.hi;
}

}  // namespace

// Appends what layer `rec` names (while fewer than `room` uses are held), at
// table entry `pos`, each tensor once as read and once as written; `stamps`
// holds, per tensor, the last layer (+ 1) that named it as read (first half)
// and as written (second half).
//
// A NO_OP writes only its first output (a copy of its first input). One
// marked skippable is not run at all: it reads nothing, and an output that
// is its input's bytes in the same place is left to that input's writers (the
// layers around it are judged as if it were not there); any other output it
// names is written by nothing.
void add_accesses(const oru_model_info *model, const oru_op_layer_offline *rec, uint32_t pos, const Place *places,
                  const oru_tensor_offline *const *by_id, uint32_t total, uint32_t *stamps, uint32_t room, Access *out, uint32_t *count, OpMasks *masks)
{
    const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, rec->layer_index);
    if (io == nullptr) {
        return;  // the loader refuses a layer without its entry
    }
    const uint32_t stamp = static_cast<uint32_t>(rec->layer_index) + 1;
    const uint32_t self_written = self_written_inputs(model, rec, masks);
    const bool host_inputs_idle = accelerator_ignores_host_written_inputs(rec);
    const bool accelerator = rec->type == ORU_LAYER_TYPE_HW_JOB || oru_layer_is_offloaded(rec->flags, rec->type);
    const bool no_op = rec->type == ORU_LAYER_TYPE_NO_OP;
    const bool skipped = no_op && (rec->flags & ORU_LAYER_FLAG_NO_OP_SKIPPABLE) != 0;
    const int32_t first_input = io->input_count > 0 ? io->index[0] : -1;
    const Place none = {kSpaceNone, 0, 0, 0};
    const Place &source =
        first_input >= 0 && static_cast<uint32_t>(first_input) < total ? places[first_input] : none;
    for (uint32_t k = 0; k < static_cast<uint32_t>(io->input_count) + io->output_count && *count < room; ++k) {
        const int32_t id = io->index[k];
        if (id < 0 || static_cast<uint32_t>(id) >= total || places[id].space == kSpaceNone ||
            places[id].space == kSpaceConstant || places[id].hi <= places[id].lo) {
            continue;
        }
        const bool output = k >= io->input_count;
        if (skipped && (!output || (k == io->input_count && passes_input_on(source, places[id])))) {
            continue;  // not run: reads nothing; a view of its input is its input's bytes
        }
        const bool host_written = !output && writes_input(rec->type, k);
        if (host_written && host_inputs_idle) {
            continue;  // neither read nor written as the layer runs
        }
        const bool state = host_written || (!output && k < 32 && ((self_written >> k) & 1u) != 0);
        const bool write = output || state;
        uint32_t why = kWritten;
        if (skipped) {
            why = kSkippedNoOp;
        } else if (no_op && output && k != io->input_count) {
            why = kNoOpLaterOutput;
        }
        uint32_t &seen = stamps[(write ? total : 0) + static_cast<uint32_t>(id)];
        if (seen == stamp) {
            // Named twice: a state input counts as the stronger kind. (A
            // NO_OP's first output comes before the others it names.)
            for (uint32_t j = *count; state && j > 0 && out[j - 1].layer == rec->layer_index; --j) {
                if (out[j - 1].tensor == id && out[j - 1].write) {
                    out[j - 1].state = true;
                }
            }
            continue;
        }
        seen = stamp;
        const bool window = output && writes_output_window(rec);
        // A framer moves the entries of its window along and adds the new
        // ones: whatever its mode, it keeps its output from the executions
        // before.
        const bool carried = window || (output && rec->type == ORU_LAYER_TYPE_FRAMER);
        // What the layer touches of the tensor's place: a host operator
        // reads and writes the plain elements alone.
        Place touched = places[id];
        if (by_id[id] != nullptr) {
            touched.hi = touched.lo + std::min(touched.hi - touched.lo, touched_extent(by_id[id], !accelerator));
        }
        out[(*count)++] = {why == kWritten ? pos : kNeverRuns, rec->layer_index, id, write, state, window, carried,
                           why, accelerator, touched};
    }
}


}  // namespace exec_order

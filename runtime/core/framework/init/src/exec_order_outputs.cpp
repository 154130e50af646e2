// The judgement of the model outputs for the execution-order check: every
// byte of each model output is written by a layer that runs; a layer that
// writes one window of its output per execution keeps the others in the
// persistent buffer; and a tensor a layer writes lays its elements out
// without two on one byte.
#include <cstdio>
#include <cstdlib>

#include "exec_order.h"
#include "oru_op_sizes.h"

namespace exec_order {

namespace {

// Whether layer `rec` lays out what it writes by the dims form of the
// tensor. A HW_JOB layer's nodes write the bytes their configurations name
// (judged against the tensor by the node checks), the accelerator's matrix
// products planned at load write their output rows densely in the order of
// the dims, and a NO_OP copies its input's bytes: none reads the form.
bool writes_by_dims_form(const oru_op_layer_offline *rec)
{
    if (rec->type == ORU_LAYER_TYPE_HW_JOB || rec->type == ORU_LAYER_TYPE_NO_OP) {
        return false;
    }
    const bool gemm = rec->type == ORU_LAYER_TYPE_SUPERGEMM_v5 || rec->type == ORU_LAYER_TYPE_MATMUL;
    return !(gemm && oru_layer_is_offloaded(rec->flags, rec->type));
}

// Two dims of more than one element that the dims form puts in one slot:
// both step through memory by the same stride, so their elements lie over
// one another and the tensor's bytes past their reach are never written.
// False when there are none (dims[0], dims[1] untouched).
bool tied_dims(const oru_tensor_offline *d, uint32_t dims[2])
{
    if (!oru_tensor_offline_rank_is_usable(d)) {
        return false;  // refused by the tensor checks
    }
    const uint32_t n = oru_tensor_offline_get_ndim(d);
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = i + 1; j < n; ++j) {
            if (d->dims[i] > 1 && d->dims[j] > 1 &&
                oru_tensor_offline_get_slot(d, 5 - n + i) == oru_tensor_offline_get_slot(d, 5 - n + j)) {
                dims[0] = i;
                dims[1] = j;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

const oru_tensor_offline **descriptors_by_number(const oru_model_info *model)
{
    const uint32_t total = model->offline_tensor_list.count;
    auto *by_id = static_cast<const oru_tensor_offline **>(calloc(total == 0 ? 1 : total, sizeof(void *)));
    if (by_id == nullptr) {
        printf("Failed to allocate execution table check\n");
        return nullptr;
    }
    for (uint32_t i = 0; i < total; ++i) {
        const oru_tensor_offline *d = offline_tensor_list_get_element_ptr(&model->offline_tensor_list, i);
        by_id[d->index] = d;
    }
    return by_id;
}

// Every tensor a layer writes (its outputs and the inputs its type writes)
// holds each element on bytes of its own, as the layer lays them out by the
// tensor's dims form: otherwise the layer writes elements over one another
// and leaves the bytes past their reach as they were, whichever path runs
// it. The descriptors are the model's: judged whether or not the table runs
// the layer.
ORU_RESULT check_written_layouts(const oru_model_info *model)
{
    const uint32_t total = model->offline_tensor_list.count;
    const oru_tensor_offline **by_id = descriptors_by_number(model);
    if (by_id == nullptr) {
        return ORU_RESOURCE_FAILURE;
    }
    const ORU_RESULT ret = for_each_record(model, [&](const oru_op_layer_offline *rec) {
        const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, rec->layer_index);
        if (io == nullptr || !writes_by_dims_form(rec)) {
            return ORU_SUCCESS;  // the loader refuses a layer without its entry
        }
        for (uint32_t k = 0; k < static_cast<uint32_t>(io->input_count) + io->output_count; ++k) {
            const int32_t id = io->index[k];
            const bool written = k >= io->input_count ||
                                 (writes_input(rec->type, k) && !accelerator_ignores_host_written_inputs(rec));
            if (!written || id < 0 || static_cast<uint32_t>(id) >= total) {
                continue;
            }
            const oru_tensor_offline *d = by_id[id];
            uint32_t dims[2];
            if (d == nullptr || !tied_dims(d, dims)) {
                continue;
            }
            printf("Layer %d (type %u) writes tensor %d, whose dims form 0x%x puts its dims %u and %u (of %d and %d "
                   "elements) in one slot: its elements lie over one another\n",
                   rec->layer_index, rec->type, id, d->dims_form, dims[0], dims[1], d->dims[dims[0]], d->dims[dims[1]]);
            return ORU_INVALID_MODEL;
        }
        return ORU_SUCCESS;
    });
    free(by_id);
    return ret;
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
    case kSpaceConstant:
        return "the model's constant data";
    default:
        return "the tensor's own bytes";
    }
}

// Why layer `a.layer`, which names the bytes as written, does not write them.
void print_not_written(const Access &a)
{
    switch (a.why) {
    case kSkippedNoOp:
        printf("a NO_OP marked skippable, which the loop skips, and its output is not its input's bytes in the same "
               "place");
        break;
    case kNoOpLaterOutput:
        printf("a NO_OP, which writes only its first output");
        break;
    default:
        printf("which the execution table never runs");
        break;
    }
}

// Every byte of each model output port is written by a layer that runs.
static ORU_RESULT check_output_ports(const oru_op_layer_io *io, const oru_tensor_offline *const *by_id, const Access *acc,
                              uint32_t n, uint32_t total, const SpaceIndex &index)
{
    for (uint32_t k = 0; k < io->output_count; ++k) {
        const int32_t id = io->index[io->input_count + k];
        if (id < 0 || static_cast<uint32_t>(id) >= total || by_id[id] == nullptr) {
            continue;  // the I/O lists refuse a port without its tensor
        }
        // The caller's buffer of port k, whatever a relocation entry makes of
        // the port's tensor: a tensor moved elsewhere (another port, scratch,
        // constant data) leaves the caller's buffer to the layers that write
        // port k itself. The caller takes the port's elements: for a dense
        // layout its dims' bytes (which a host writer of a tensor flagged
        // compressed writes plain; a node writing streams into it spans the
        // whole extent, these bytes among them).
        const uint64_t extent = touched_extent(by_id[id], true);
        if (extent == 0) {
            printf("Model output %u (tensor %d) spans no bytes: no layer can be shown to write it\n", k, id);
            return ORU_INVALID_MODEL;
        }
        const Place p = {kSpaceOutput, k, 0, extent};
        const uint64_t at = first_reached(index, p, kTreeWritten, kValueNever);
        if (at == p.hi) {
            continue;
        }
        const Access *unrun = writer_of(acc, n, p, at, never_runs);
        if (unrun == nullptr) {
            printf("Model output %u (tensor %d) is written by no layer: its byte %llu is never written\n", k, id,
                   static_cast<unsigned long long>(at - p.lo));
        } else {
            printf("Model output %u (tensor %d) is written only by layer %d, ", k, id, unrun->layer);
            print_not_written(*unrun);
            printf(" (its byte %llu)\n", static_cast<unsigned long long>(at - p.lo));
        }
        return ORU_INVALID_MODEL;
    }
    return ORU_SUCCESS;
}

ORU_RESULT check_model_outputs(const oru_model_info *model, const Access *acc, uint32_t n, uint32_t total,
                               const SpaceIndex &index)
{
    const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, -1);
    // A HW_JOB layer's outputs after its first are its op's working buffers
    // (products, states): which of their bytes the nodes store is not judged,
    // so none may be a model output, whose every byte the caller takes.
    if (io != nullptr) {
        const ORU_RESULT ret = for_each_record(model, [&](const oru_op_layer_offline *rec) {
            const oru_op_layer_io *lio = get_layer_io(model->oru_layer_io, rec->layer_index);
            if (rec->type != ORU_LAYER_TYPE_HW_JOB || lio == nullptr) {
                return ORU_SUCCESS;
            }
            for (int32_t j = 1; j < lio->output_count; ++j) {
                const int32_t id = lio->index[lio->input_count + j];
                for (uint32_t k = 0; id >= 0 && k < io->output_count; ++k) {
                    if (io->index[io->input_count + k] == id) {
                        printf("Model output %u (tensor %d) is output %d of layer %d, a HW_JOB layer, whose outputs "
                               "after its first are its op's working buffers\n",
                               k, id, j, rec->layer_index);
                        return ORU_INVALID_MODEL;
                    }
                }
            }
            return ORU_SUCCESS;
        });
        if (ret != ORU_SUCCESS) {
            return ret;
        }
    }
    if (io == nullptr || io->output_count == 0) {
        return ORU_SUCCESS;
    }
    const oru_tensor_offline **by_id = descriptors_by_number(model);
    if (by_id == nullptr) {
        return ORU_RESOURCE_FAILURE;
    }
    const ORU_RESULT ret = check_output_ports(io, by_id, acc, n, total, index);
    free(by_id);
    return ret;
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

// A layer that keeps its output from one execution to the next (a
// framer's history) may not write a model output: the caller's buffer takes
// the tensor's place at every run, so what the layer carries would come from
// whatever the caller's buffer held.
ORU_RESULT check_carried_outputs(const Access *acc, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        const Access &a = acc[i];
        if (!a.carried || !runs(a) || a.place.space != kSpaceOutput) {
            continue;
        }
        printf("Layer %d keeps its output (tensor %d) from one execution to the next, but that tensor is model "
               "output %u, whose bytes the caller's buffer replaces at every run\n",
               a.layer, a.tensor, a.place.id);
        return ORU_INVALID_MODEL;
    }
    return ORU_SUCCESS;
}

// A stateful recurrent layer that runs keeps its cell state (LSTM) or its
// 32-bit hidden state (GRU) in one of its tensors from one execution to the
// next (a HW_JOB layer's recurrent op likewise, in the buffer its metadata
// names), and its next execution reads it as it was left: only the persistent
// buffer keeps bytes between executions. In scratch the next execution would
// start from whatever the caller's scratch then holds (the state is lost, the
// output follows the caller's memory); a caller's buffer is the caller's.
ORU_RESULT check_kept_states(const oru_model_info *model, const Uses &u)
{
    OpMasks masks;
    return for_each_record(model, [&](const oru_op_layer_offline *rec) {
        const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, rec->layer_index);
        const int32_t k = kept_state_slot(model, rec, io, &masks);
        if (k < 0 || k >= io->input_count + io->output_count || u.first_pos[rec->layer_index] == kNeverRuns) {
            return ORU_SUCCESS;  // no kept state, or a layer that never runs (its own checks judge the slots)
        }
        const int32_t id = io->index[k];
        if (id < 0 || static_cast<uint32_t>(id) >= u.total) {
            return ORU_SUCCESS;  // absent: the layer refuses itself
        }
        // The persistent buffer keeps it. No layer may write constant data or
        // a caller's input buffer at all, and a relocation to a buffer it does
        // not accept is refused at apply: those checks name such a place.
        const Place &p = u.places[id];
        if (p.space != kSpaceScratch && p.space != kSpaceOutput) {
            return ORU_SUCCESS;
        }
        const bool output = k >= io->input_count;
        printf("Layer %d (type %u) is stateful and keeps its state in tensor %d, its %s %d, from one execution "
               "to the next, but that tensor lies in %s, which does not keep it\n",
               rec->layer_index, rec->type, id, output ? "output" : "input", output ? k - io->input_count : k,
               space_name(p.space));
        return ORU_INVALID_MODEL;
    });
}

}  // namespace exec_order

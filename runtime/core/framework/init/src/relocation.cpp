// Online areas carved from the persistent buffer at apply, tensor relocation
// and the relocation table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "accmem.h"
#include "oru_mem_buffer.h"
#include "oru_mem_plan.h"
#include "oru_model_parser.h"
#include "oru_op_streaming.h"

// The bytes a tensor takes from its data address: one rule, shared with the
// adaptor's translation, which hands the same bytes to the HAL.
uint64_t tensor_extent(const oru_tensor_offline *d) { return oru_tensor_offline_get_extent(d); }

namespace {

// The three ranges of relocation buffer ids: the fixed buffers, the model
// inputs and the model outputs, [begin, end) each.
struct relocation_id_range {
    oru_relocation_id_kind kind;
    const char *what;
    uint64_t begin, end;
};

// The ranges of a model with a RELOCATION section and its own LAYER_IO
// entry; false (and only the fixed range filled) without either.
bool relocation_id_ranges(const oru_model_info *model, relocation_id_range (&ranges)[3])
{
    ranges[0] = {ORU_RELOCATION_ID_FIXED, "the fixed buffers", 0, ORU_RELOCATION_BUFFER_FIXED_NUM};
    ranges[1] = {ORU_RELOCATION_ID_MODEL_INPUT, "the model inputs", 0, 0};
    ranges[2] = {ORU_RELOCATION_ID_MODEL_OUTPUT, "the model outputs", 0, 0};
    const oru_section_relocation *reloc = model->oru_relocation_section;
    const oru_op_layer_io *io = model->oru_layer_io == nullptr ? nullptr : get_layer_io(model->oru_layer_io, -1);
    if (reloc == nullptr || io == nullptr) {
        return false;
    }
    ranges[1].begin = reloc->input_id_offset;
    ranges[1].end = static_cast<uint64_t>(reloc->input_id_offset) + io->input_count;
    ranges[2].begin = reloc->output_id_offset;
    ranges[2].end = static_cast<uint64_t>(reloc->output_id_offset) + io->output_count;
    return true;
}

bool in_range(const relocation_id_range &r, uint64_t id)
{
    return id >= r.begin && id < r.end;
}

// Refuses entry `n` of `what` (a relocation table or a CACHE_OP record)
// naming `id` when the id lies in two ranges: it would name two buffers.
ORU_RESULT refuse_shared_id(const oru_model_info *model, const char *what, uint32_t n, uint32_t id)
{
    if (oru_relocation_resolve_id(model, id).kind != ORU_RELOCATION_ID_SHARED) {
        return ORU_SUCCESS;
    }
    relocation_id_range ranges[3];
    relocation_id_ranges(model, ranges);
    const relocation_id_range *first = nullptr, *second = nullptr;
    for (const relocation_id_range &r : ranges) {
        if (!in_range(r, id)) {
            continue;
        }
        (first == nullptr ? first : second) = &r;
        if (second != nullptr) {
            break;
        }
    }
    printf("%s %u names relocation buffer id %u, which names both one of %s (ids %llu to %llu) and one of %s (ids "
           "%llu to %llu)\n",
           what, n, id, first->what, static_cast<unsigned long long>(first->begin),
           static_cast<unsigned long long>(first->end - 1), second->what,
           static_cast<unsigned long long>(second->begin), static_cast<unsigned long long>(second->end - 1));
    return ORU_INVALID_MODEL;
}

}  // namespace

oru_relocation_id_target oru_relocation_resolve_id(const oru_model_info *model, uint32_t id)
{
    relocation_id_range ranges[3];
    relocation_id_ranges(model, ranges);
    oru_relocation_id_target target = {ORU_RELOCATION_ID_UNDEFINED, 0};
    for (const relocation_id_range &r : ranges) {
        if (!in_range(r, id)) {
            continue;
        }
        if (target.kind != ORU_RELOCATION_ID_UNDEFINED) {
            return {ORU_RELOCATION_ID_SHARED, 0};
        }
        target = {r.kind, r.kind == ORU_RELOCATION_ID_FIXED ? 0 : static_cast<uint32_t>(id - r.begin)};
    }
    return target;
}

ORU_RESULT oru_relocation_check_ids(const oru_model_info *model)
{
    const oru_section_relocation *reloc = model->oru_relocation_section;
    const oru_op_layer_io *io = model->oru_layer_io == nullptr ? nullptr : get_layer_io(model->oru_layer_io, -1);
    if (reloc == nullptr || io == nullptr) {
        return ORU_SUCCESS;
    }
    // Ranges that overlap are harmless until something names an id they
    // share: the table's entries and the CACHE_OP records name buffer ids.
    const auto *table = reinterpret_cast<const oru_relocation_table *>(reinterpret_cast<const uint8_t *>(reloc) +
                                                                       sizeof(oru_section_relocation));
    for (uint32_t e = 0; e < table->count; ++e) {
        const oru_relocation_entry &entry = table->entries[e];
        for (const uint32_t id : {entry.rel_loc.buf_id, entry.rel_value.buf_id}) {
            const ORU_RESULT ret = refuse_shared_id(model, "Relocation entry", e, id);
            if (ret != ORU_SUCCESS) {
                return ret;
            }
        }
    }
    const ORU_RESULT ret = for_each_record(model, [&](const oru_op_layer_offline *rec) {
        if (rec->type != ORU_LAYER_TYPE_CACHE_OP || rec->size < static_cast<int32_t>(sizeof(Cache_Op_Offline))) {
            return ORU_SUCCESS;  // the load judges a record too short for its count
        }
        const auto *bytes = reinterpret_cast<const uint8_t *>(rec);
        uint32_t count = 0;
        memcpy(&count, bytes + offsetof(Cache_Op_Offline, total_num_cache_ops), sizeof(count));
        const uint64_t fit = (static_cast<uint64_t>(rec->size) - sizeof(Cache_Op_Offline)) /
                             sizeof(oru_cache_operation_entry);
        for (uint32_t k = 0; k < count && k < fit; ++k) {
            oru_cache_operation_entry c;
            memcpy(&c, bytes + sizeof(Cache_Op_Offline) + static_cast<uint64_t>(k) * sizeof(c), sizeof(c));
            char what[64];
            snprintf(what, sizeof(what), "Layer %d (CACHE_OP): its entry", static_cast<int>(rec->layer_index));
            const ORU_RESULT r = refuse_shared_id(model, what, k, c.buf_id);
            if (r != ORU_SUCCESS) {
                return r;
            }
        }
        return ORU_SUCCESS;
    });
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    // A word the table patches into a model input's buffer would change the
    // caller's input at every run that binds a new buffer.
    for (uint32_t e = 0; e < table->count; ++e) {
        const oru_relocation_id_target target = oru_relocation_resolve_id(model, table->entries[e].rel_loc.buf_id);
        if (target.kind == ORU_RELOCATION_ID_MODEL_INPUT) {
            printf("Relocation entry %u writes a word into the caller's buffer of model input %u\n", e, target.port);
            return ORU_INVALID_MODEL;
        }
    }
    return ORU_SUCCESS;
}

namespace {

// True when `p` suits the tensor's elements: their kernels read and write
// them in place, so an address must be a multiple of the element size.
bool is_aligned_for(const oru_tensor_offline *d, const uint8_t *p)
{
    const uint32_t bits = oru_tensor_offline_get_elem_size_in_bits(d);
    const uint32_t bytes = bits >= 8 ? bits / 8 : 1;
    return reinterpret_cast<uintptr_t>(p) % bytes == 0;
}

// Binds `tensor` (number `id`) to home + mem_offset after the bound and
// alignment checks.
ORU_RESULT bind_tensor(oru_tensor_online *tensor, uint32_t id, uint8_t *home, uint32_t home_size)
{
    const oru_tensor_offline *d = tensor->offline_tensor;
    if (d->mem_offset == ORU_TENSOR_NO_DATA) {
        tensor->data = nullptr;
        return ORU_SUCCESS;
    }
    // Dims whose element count does not fit 32 bits would make every size
    // formed from them wrap: such a tensor has no extent that can be checked.
    if (home == nullptr || !oru_tensor_offline_elements_fit(d) ||
        static_cast<uint64_t>(d->mem_offset) + tensor_extent(d) > home_size) {
        printf("Online tensor out of bounds! Id: %d\n", static_cast<int>(id));
        return ORU_INVALID_MODEL;
    }
    if (!is_aligned_for(d, home + d->mem_offset)) {
        printf("Online tensor misaligned! Id: %d\n", static_cast<int>(id));
        return ORU_INVALID_MODEL;
    }
    tensor->data = home + d->mem_offset;
    return ORU_SUCCESS;
}

uint32_t online_tensor_count(const brell_ctx_t *ctx)
{
    return ctx->online_tensors == nullptr ? 0 : ctx->online_tensors->count;
}

// What a relocation buffer id stands for, as check_relocation_entry and
// zero_persistent_tensors judge an entry.
enum class relocation_buffer_kind { scratch_tensors, persistent_tensors, none, tensor_list, constant_data, model_io };

struct relocation_buffer {
    relocation_buffer_kind kind;
    uint64_t size;  // bytes behind the id that an entry may address
};

// Bytes of a model input or output that stay valid whichever buffer is bound
// to it: its home at apply holds the tensor's extent, a caller's buffer at
// execute at least its dense size.
uint64_t model_io_extent(const oru_tensor_online *t)
{
    if (t == nullptr || t->offline_tensor == nullptr) {
        return 0;
    }
    const uint64_t extent = tensor_extent(t->offline_tensor);
    const uint64_t dense = oru_tensor_offline_get_size_in_bytes(t->offline_tensor);
    return extent < dense ? extent : dense;
}

// The port's tensor of a model input or output id, NULL for any other id.
const oru_tensor_online *port_tensor_of(const brell_ctx_t *ctx, const oru_relocation_id_target &target)
{
    const oru_list_interface_t *list = target.kind == ORU_RELOCATION_ID_MODEL_INPUT    ? ctx->model_input_tensors
                                       : target.kind == ORU_RELOCATION_ID_MODEL_OUTPUT ? ctx->model_output_tensors
                                                                                        : nullptr;
    if (list == nullptr || target.port >= list->count) {
        return nullptr;
    }
    return online_tensor_ptr_list_get_element(list, target.port);
}

relocation_buffer resolve_relocation_buffer(const brell_ctx_t *ctx, uint32_t id)
{
    const oru_relocation_id_target target = oru_relocation_resolve_id(&ctx->oru_model, id);
    if (target.kind == ORU_RELOCATION_ID_MODEL_INPUT || target.kind == ORU_RELOCATION_ID_MODEL_OUTPUT) {
        return {relocation_buffer_kind::model_io, model_io_extent(port_tensor_of(ctx, target))};
    }
    if (target.kind != ORU_RELOCATION_ID_FIXED) {
        return {relocation_buffer_kind::none, 0};
    }
    switch (id) {
    case ORU_RELOCATION_BUFFER_SCRATCH_TENSOR:
        return {relocation_buffer_kind::scratch_tensors,
                get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH, ORU_SCRATCH_MEM_SECTION_RUNTIME_TENSOR)};
    case ORU_RELOCATION_BUFFER_PERSISTENT_TENSOR:
        return {relocation_buffer_kind::persistent_tensors,
                get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT,
                                         ORU_PERSISTENT_MEM_SECTION_PERSISTENT_TENSOR)};
    case ORU_RELOCATION_BUFFER_ONLINE_TENSORS:
        return {relocation_buffer_kind::tensor_list,
                sizeof(oru_list_interface_t) +
                    static_cast<uint64_t>(online_tensor_count(ctx)) * sizeof(oru_tensor_online)};
    case ORU_RELOCATION_BUFFER_TENSOR_DATA:
        return {relocation_buffer_kind::constant_data, ctx->oru_model.tensor_data_size};
    default:
        return {relocation_buffer_kind::none, 0};
    }
}

// The layer that writes each online tensor, found in one walk over the
// layers: one that has it among its outputs (as_output) comes first, else
// the first that writes it through one of its inputs (the state and scratch
// inputs of the recurrent layers); no layer when none writes it.
struct tensor_writer {
    const oru_op_layer *layer;
    bool as_output;
};

// Indexed by online tensor number; NULL when it cannot be allocated.
tensor_writer *find_tensor_writers(const brell_ctx_t *ctx)
{
    const uint32_t count = online_tensor_count(ctx);
    auto *writers = static_cast<tensor_writer *>(calloc(count == 0 ? 1 : count, sizeof(tensor_writer)));
    if (writers == nullptr || ctx->layers == nullptr || count == 0) {
        return writers;
    }
    const oru_tensor_online *first = online_tensor_list_get_element_ptr(ctx->online_tensors, 0);
    const auto number_of = [&](const oru_tensor_online *t) -> int64_t {
        if (t == nullptr || t < first) {
            return -1;
        }
        const auto k = static_cast<uint64_t>(t - first);
        return k < count ? static_cast<int64_t>(k) : -1;
    };
    for (int32_t i = 0; i < ctx->layers->count; ++i) {
        const oru_op_layer *layer = ctx->layers->layers[i];
        if (layer == nullptr) {
            continue;
        }
        for (int32_t n = 0; n < layer->output_count; ++n) {
            const int64_t k = number_of(oru_op_layer_get_output(layer, n));
            if (k >= 0 && !writers[k].as_output) {
                writers[k] = {layer, true};
            }
        }
        uint32_t written = 0;
        const uint32_t *positions = oru_layer_written_inputs(layer->type, &written);
        for (uint32_t w = 0; w < written; ++w) {
            const int64_t k = number_of(oru_op_layer_get_input(layer, static_cast<int32_t>(positions[w])));
            if (k >= 0 && writers[k].layer == nullptr) {
                writers[k] = {layer, false};
            }
        }
    }
    return writers;
}

// An entry that binds online tensor `n` to `value`: the tensor must lie
// wholly inside the value buffer, never on the runtime's own records, and a
// tensor some layer writes never inside the model's constant data.
// `writers` (find_tensor_writers) is NULL once the instance is applied: the
// layers, the tensors and what each buffer id stands for are those apply
// judged the table with, so the verdict on writers stands.
ORU_RESULT check_tensor_binding(const brell_ctx_t *ctx, uint32_t n, const oru_relocation_entry &e,
                                const tensor_writer *writers)
{
    const uint32_t id = e.rel_loc.buf_offset;
    if (id >= online_tensor_count(ctx)) {
        printf("Relocation entry %u names tensor %u outside the %u tensors\n", n, id, online_tensor_count(ctx));
        return ORU_INVALID_MODEL;
    }
    const oru_tensor_online *t = online_tensor_list_get_element_ptr(ctx->online_tensors, id);
    if (t == nullptr || t->offline_tensor == nullptr) {
        printf("Relocation entry %u names tensor %u, which has no descriptor\n", n, id);
        return ORU_INVALID_MODEL;
    }
    const relocation_buffer value = resolve_relocation_buffer(ctx, e.rel_value.buf_id);
    if (value.kind == relocation_buffer_kind::tensor_list) {
        printf("Relocation entry %u binds tensor %u onto the runtime's tensor list\n", n, id);
        return ORU_INVALID_MODEL;
    }
    const bool constant = value.kind == relocation_buffer_kind::constant_data && writers != nullptr;
    const bool as_output = constant && writers[id].as_output;
    const oru_op_layer *writer = constant ? writers[id].layer : nullptr;
    if (writer != nullptr && as_output) {
        printf("Relocation entry %u binds tensor %u, a layer output, into the model's constant data\n", n, id);
        return ORU_INVALID_MODEL;
    }
    if (writer != nullptr) {
        printf("Relocation entry %u binds tensor %u, which layer %u writes, into the model's constant data\n", n, id,
               static_cast<unsigned>(writer->layer_index));
        return ORU_INVALID_MODEL;
    }
    const uint8_t *address = ctx->relocation_buffer_array[e.rel_value.buf_id] + e.rel_value.buf_offset;
    if (!is_aligned_for(t->offline_tensor, address)) {
        printf("Relocation entry %u binds tensor %u at %u bytes into buffer %u, misaligned for its elements\n", n,
               id, e.rel_value.buf_offset, e.rel_value.buf_id);
        return ORU_INVALID_MODEL;
    }
    const uint64_t extent = tensor_extent(t->offline_tensor);
    if (static_cast<uint64_t>(e.rel_value.buf_offset) + extent > value.size) {
        printf("Relocation entry %u binds tensor %u (%llu bytes) at %u bytes into buffer %u of %llu bytes, "
               "outside it\n",
               n, id, static_cast<unsigned long long>(extent), e.rel_value.buf_offset, e.rel_value.buf_id,
               static_cast<unsigned long long>(value.size));
        return ORU_INVALID_MODEL;
    }
    return ORU_SUCCESS;
}

// Checks one entry against the buffers it names; on success *value is the
// address to store.
ORU_RESULT check_relocation_entry(const brell_ctx_t *ctx, uint32_t n, const oru_relocation_entry &e, uint8_t **value,
                                  const tensor_writer *writers)
{
    const uint32_t count = brell_get_relocation_buffer_count(ctx);
    if (e.rel_value.buf_id >= count || e.rel_loc.buf_id >= count) {
        printf("Relocation entry %u names a buffer outside the %u buffers\n", n, count);
        return ORU_INVALID_MODEL;
    }
    uint8_t *src = ctx->relocation_buffer_array[e.rel_value.buf_id];
    if (src == nullptr) {
        printf("SRC buffer is NULL\n");
        return ORU_FAIL;
    }
    uint8_t *dst = ctx->relocation_buffer_array[e.rel_loc.buf_id];
    if (dst == nullptr) {
        printf("DST buffer is NULL\n");
        return ORU_FAIL;
    }
    if (e.rel_value.buf_offset > resolve_relocation_buffer(ctx, e.rel_value.buf_id).size) {
        printf("Relocation entry %u points %u bytes into buffer %u, outside it\n", n, e.rel_value.buf_offset,
               e.rel_value.buf_id);
        return ORU_INVALID_MODEL;
    }
    *value = src + e.rel_value.buf_offset;
    if (e.rel_loc.buf_id == ORU_RELOCATION_BUFFER_ONLINE_TENSORS) {
        return check_tensor_binding(ctx, n, e, writers);
    }
    if (static_cast<uint64_t>(e.rel_loc.buf_offset) + sizeof(uint32_t) >
        resolve_relocation_buffer(ctx, e.rel_loc.buf_id).size) {
        printf("Relocation entry %u writes %u bytes into buffer %u, outside it\n", n, e.rel_loc.buf_offset,
               e.rel_loc.buf_id);
        return ORU_INVALID_MODEL;
    }
    // The word written is a 32-bit accelerator address.
    uint32_t addr32 = 0;
    if (accmem_to_addr32(*value, &addr32) != 0) {
        printf("Relocation entry %u has a value above 4 GB\n", n);
        return ORU_INVALID_MODEL;
    }
    return ORU_SUCCESS;
}

// Layer types whose host operator computes each output element from the
// input element at the same place, so that an output bound exactly onto its
// input is computed right: FLOW_CONTROL works only that way, NO_OP then has
// nothing to copy, the one-input element-wise types read an element before
// they write it.
bool works_in_place(uint32_t type)
{
    switch (type) {
    case ORU_LAYER_TYPE_FLOW_CONTROL:
    case ORU_LAYER_TYPE_NO_OP:
    case ORU_LAYER_TYPE_RELU:
    case ORU_LAYER_TYPE_TANH:
    case ORU_LAYER_TYPE_SIGMOID:
    case ORU_LAYER_TYPE_CLIP:
    case ORU_LAYER_TYPE_LOG:
    case ORU_LAYER_TYPE_SQRT:
    case ORU_LAYER_TYPE_EXP:
        return true;
    default:
        return false;
    }
}

// Whether a tensor of these flags lives in the persistent tensor section (the
// home relocate_tensors binds it to).
bool is_persistent_home(uint32_t flags)
{
    return (flags & ORU_TENSOR_FLAG_CONSTANT) == 0 &&
           (flags & (ORU_TENSOR_FLAG_PERSISTENT | ORU_TENSOR_FLAG_ACTIVATION)) != ORU_TENSOR_FLAG_ACTIVATION &&
           (flags & ORU_TENSOR_FLAG_PERSISTENT) != 0;
}

// The bytes a bound tensor occupies, [begin, end); empty without data.
struct byte_range {
    uintptr_t begin;
    uintptr_t end;
};

byte_range bound_range(const oru_tensor_online *t)
{
    if (t == nullptr || t->data == nullptr || t->offline_tensor == nullptr) {
        return {0, 0};
    }
    const auto begin = reinterpret_cast<uintptr_t>(t->data);
    return {begin, begin + static_cast<uintptr_t>(tensor_extent(t->offline_tensor))};
}

// Input `in` and output `out` of a layer of `type` may share bytes only as
// one tensor bound exactly onto the other, and only for a type that works in
// place.
bool may_share(uint32_t type, const byte_range &in, const byte_range &out)
{
    if (in.begin >= in.end || out.begin >= out.end || in.end <= out.begin || out.end <= in.begin) {
        return true;
    }
    return works_in_place(type) && in.begin == out.begin && in.end == out.end;
}

// Layer types whose accelerator form works on the very tensors the host
// operator writes among its inputs: the adaptor hands an LSTM's cell state,
// product buffers and 32-bit output, a GRU's gate products and 32-bit state,
// to the cores, which write them while they read the layer's other inputs
// (a reset copies the initial state into the state tensor). The other
// types' accumulators stay the host's: the cores keep their own.
bool offload_writes_written_inputs(uint32_t type)
{
    return type == ORU_LAYER_TYPE_LSTM || type == ORU_LAYER_TYPE_GRU;
}

}  // namespace

ORU_RESULT check_layer_overlaps(const brell_ctx_t *ctx)
{
    if (ctx == nullptr || ctx->layers == nullptr) {
        return ORU_SUCCESS;
    }
    for (int32_t i = 0; i < ctx->layers->count; ++i) {
        const oru_op_layer *layer = ctx->layers->layers[i];
        if (layer == nullptr || layer->type == ORU_LAYER_TYPE_HW_JOB) {
            continue;
        }
        // The host operator of an offloaded layer never runs: the accelerator
        // reads its inputs and writes its outputs through its own buffers.
        // Its written inputs are judged below where the cores write them.
        const bool offloaded = (layer->flags & (ORU_LAYER_FLAG_OFFLOAD | ORU_LAYER_FLAG_ADAPTOR_EXEC)) != 0;
        if (offloaded && !offload_writes_written_inputs(layer->type)) {
            continue;
        }
        // Every output against every input.
        for (int32_t o = 0; o < layer->output_count && !offloaded; ++o) {
            const oru_tensor_online *out = oru_op_layer_get_output(layer, o);
            for (int32_t n = 0; n < layer->input_count; ++n) {
                const oru_tensor_online *in = oru_op_layer_get_input(layer, n);
                if (may_share(layer->type, bound_range(in), bound_range(out))) {
                    continue;
                }
                printf("Layer %u (type %u): its input %d (tensor %d) and its output %d (tensor %d) share bytes, "
                       "which the layer cannot compute in place\n",
                       static_cast<unsigned>(layer->layer_index), layer->type, n,
                       static_cast<int>(in->offline_tensor->index), o, static_cast<int>(out->offline_tensor->index));
                return ORU_INVALID_MODEL;
            }
        }
        // Every input the layer writes (its state, scratch or accumulator)
        // against every other input: the operator (or the cores) writes it
        // while it still reads the others.
        uint32_t written = 0;
        const uint32_t *positions = oru_layer_written_inputs(layer->type, &written);
        for (uint32_t w = 0; w < written; ++w) {
            const auto at = static_cast<int32_t>(positions[w]);
            if (at >= layer->input_count) {
                continue;
            }
            const oru_tensor_online *state = oru_op_layer_get_input(layer, at);
            for (int32_t n = 0; n < layer->input_count; ++n) {
                const oru_tensor_online *in = oru_op_layer_get_input(layer, n);
                if (n == at || may_share(layer->type, bound_range(in), bound_range(state))) {
                    continue;
                }
                printf("Layer %u (type %u): its input %d (tensor %d), which it writes, and its input %d (tensor %d) "
                       "share bytes, which the layer cannot compute in place\n",
                       static_cast<unsigned>(layer->layer_index), layer->type, at,
                       static_cast<int>(state->offline_tensor->index), n,
                       static_cast<int>(in->offline_tensor->index));
                return ORU_INVALID_MODEL;
            }
        }
    }
    return ORU_SUCCESS;
}

ORU_RESULT assign_memory_online_layers(brell_ctx_t *ctx)
{
    uint8_t *addr =
        get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, ORU_PERSISTENT_MEM_SECTION_ONLINE_LAYER);
    const uint32_t size =
        get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, ORU_PERSISTENT_MEM_SECTION_ONLINE_LAYER);
    if (addr == nullptr || ctx->oru_model.oru_graph == nullptr) {
        printf("Failed to get mem section addr for online layer. Required memory size: %u.\n", size);
        return ORU_RESOURCE_FAILURE;
    }
    memset(addr, 0, size);
    ctx->layers = reinterpret_cast<oru_op_layerList *>(addr);
    ctx->layers->count = static_cast<int32_t>(ctx->oru_model.oru_graph->layer_num);
    return ORU_SUCCESS;
}

ORU_RESULT assign_memory_online_tensors(brell_ctx_t *ctx)
{
    uint8_t *addr =
        get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, ORU_PERSISTENT_MEM_SECTION_ONLINE_TENSOR);
    const uint32_t size =
        get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, ORU_PERSISTENT_MEM_SECTION_ONLINE_TENSOR);
    if (addr == nullptr || ctx->oru_model.tensors_meta == nullptr) {
        printf("Failed to get mem section addr for online tensors. Required memory size: %u.\n", size);
        return ORU_RESOURCE_FAILURE;
    }
    memset(addr, 0, size);
    auto *list = reinterpret_cast<oru_list_interface_t *>(addr);
    oru_list_init(list, ctx->oru_model.tensors_meta->total, sizeof(oru_tensor_online),
                  addr + sizeof(oru_list_interface_t));
    ctx->online_tensors = list;
    return ORU_SUCCESS;
}

ORU_RESULT assign_memory_relocation_buffer_array(brell_ctx_t *ctx)
{
    if (ctx->oru_model.oru_relocation_section == nullptr) {
        return ORU_SUCCESS;
    }
    uint8_t *addr = get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT,
                                             ORU_PERSISTENT_MEM_SECTION_RELOCATION_BUFFER_ARRAY);
    const uint32_t size = get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT,
                                                   ORU_PERSISTENT_MEM_SECTION_RELOCATION_BUFFER_ARRAY);
    if (addr == nullptr) {
        printf("Failed to get mem section addr for relocation buffer array. Required memory size: %u.\n", size);
        return ORU_RESOURCE_FAILURE;
    }
    memset(addr, 0, size);
    ctx->relocation_buffer_array = reinterpret_cast<uint8_t **>(addr);
    return ORU_SUCCESS;
}

ORU_RESULT duplicate_hw_cfgs(brell_ctx_t *ctx)
{
    if ((ctx->flags & BRELL_FLAG_MODEL_OWNER) != 0 || (ctx->flags & BRELL_FLAG_USES_MLA) == 0 ||
        ctx->oru_model.oru_hw_cfgs_section == nullptr) {
        return ORU_SUCCESS;
    }
    uint8_t *copy = get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT,
                                             ORU_PERSISTENT_MEM_SECTION_DUPLICATED_HW_CFG);
    const uint32_t size = ctx->oru_model.oru_hw_cfgs_size;
    if (copy == nullptr || get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT,
                                                    ORU_PERSISTENT_MEM_SECTION_DUPLICATED_HW_CFG) < size) {
        printf("Failed to get mem section addr for hw_cfgs. Required memory size: %u.\n", size);
        store_err_info(ctx, ORU_RESOURCE_FAILURE, __LINE__, __FILE__);
        return ORU_RESOURCE_FAILURE;
    }
    memcpy(copy, ctx->oru_model.oru_hw_cfgs_section, size);
    return ORU_SUCCESS;
}

ORU_RESULT relocate_constant_tensors(brell_ctx_t *ctx)
{
    const uint32_t count = online_tensor_count(ctx);
    for (uint32_t i = 0; i < count; ++i) {
        oru_tensor_online *t = online_tensor_list_get_element_ptr(ctx->online_tensors, i);
        if (t == nullptr || t->offline_tensor == nullptr) {
            store_err_info(ctx, ORU_INVALID_PARAMETER, __LINE__, __FILE__);
            return ORU_INVALID_PARAMETER;
        }
        if ((t->offline_tensor->flags & ORU_TENSOR_FLAG_CONSTANT) == 0) {
            continue;
        }
        const ORU_RESULT ret = bind_tensor(t, i, ctx->oru_model.tensor_data_start, ctx->oru_model.tensor_data_size);
        if (ret != ORU_SUCCESS) {
            store_err_info(ctx, ret, __LINE__, __FILE__);
            return ret;
        }
    }
    return ORU_SUCCESS;
}

ORU_RESULT zero_persistent_tensors(brell_ctx_t *ctx)
{
    if (ctx == nullptr || ctx->online_tensors == nullptr) {
        return ORU_FAIL;
    }
    const uint32_t count = online_tensor_count(ctx);
    // The relocation table, applied after layer init, may bind further
    // tensors into the section: their bytes start from zero as well.
    const oru_section_relocation *reloc = ctx->oru_model.oru_relocation_section;
    const oru_relocation_table *table =
        reloc == nullptr ? nullptr
                         : reinterpret_cast<const oru_relocation_table *>(reinterpret_cast<const uint8_t *>(reloc) +
                                                                          sizeof(oru_section_relocation));
    const uint32_t entries = table == nullptr ? 0 : table->count;
    const uint64_t most = static_cast<uint64_t>(count) + entries;
    auto *ranges = static_cast<byte_range *>(calloc(most == 0 ? 1 : most, sizeof(byte_range)));
    if (ranges == nullptr) {
        printf("Failed to allocate the persistent tensor ranges\n");
        return ORU_RESOURCE_FAILURE;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const oru_tensor_online *t = online_tensor_list_get_element_ptr(ctx->online_tensors, i);
        if (t == nullptr || t->offline_tensor == nullptr || !is_persistent_home(t->offline_tensor->flags)) {
            continue;
        }
        const byte_range r = bound_range(t);
        if (r.begin < r.end) {
            ranges[n++] = r;
        }
    }
    uint8_t *section =
        get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, ORU_PERSISTENT_MEM_SECTION_PERSISTENT_TENSOR);
    const uint64_t section_size =
        get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, ORU_PERSISTENT_MEM_SECTION_PERSISTENT_TENSOR);
    for (uint32_t k = 0; k < entries && section != nullptr; ++k) {
        const oru_relocation_entry &e = table->entries[k];
        // Entries the table's checks would refuse are left to them.
        if (e.rel_loc.buf_id != ORU_RELOCATION_BUFFER_ONLINE_TENSORS || e.rel_loc.buf_offset >= count ||
            resolve_relocation_buffer(ctx, e.rel_value.buf_id).kind != relocation_buffer_kind::persistent_tensors) {
            continue;
        }
        const oru_tensor_online *t = online_tensor_list_get_element_ptr(ctx->online_tensors, e.rel_loc.buf_offset);
        if (t == nullptr || t->offline_tensor == nullptr) {
            continue;
        }
        const uint64_t end = static_cast<uint64_t>(e.rel_value.buf_offset) + tensor_extent(t->offline_tensor);
        if (e.rel_value.buf_offset < end && end <= section_size) {
            const auto base = reinterpret_cast<uintptr_t>(section);
            ranges[n++] = {base + e.rel_value.buf_offset, base + static_cast<uintptr_t>(end)};
        }
    }
    // In address order, overlapping and touching ranges joined: each byte is
    // written once, so the work is the tensors' bytes, not their count.
    qsort(ranges, n, sizeof(byte_range), [](const void *a, const void *b) {
        const uintptr_t x = static_cast<const byte_range *>(a)->begin, y = static_cast<const byte_range *>(b)->begin;
        return x < y ? -1 : x > y ? 1 : 0;
    });
    uintptr_t begin = 0, end = 0;
    for (uint32_t i = 0; i <= n; ++i) {
        if (i < n && end != 0 && ranges[i].begin <= end) {
            end = ranges[i].end > end ? ranges[i].end : end;
            continue;
        }
        if (end != 0) {
            memset(reinterpret_cast<void *>(begin), 0, end - begin);
        }
        if (i < n) {
            begin = ranges[i].begin;
            end = ranges[i].end;
        }
    }
    free(ranges);
    return ORU_SUCCESS;
}

ORU_RESULT relocate_tensors(brell_ctx_t *ctx)
{
    if (ctx == nullptr || ctx->online_tensors == nullptr) {
        return ORU_FAIL;
    }
    const uint32_t count = online_tensor_count(ctx);
    for (uint32_t i = 0; i < count; ++i) {
        oru_tensor_online *t = online_tensor_list_get_element_ptr(ctx->online_tensors, i);
        if (t == nullptr || t->offline_tensor == nullptr) {
            store_err_info(ctx, ORU_FAIL, __LINE__, __FILE__);
            return ORU_FAIL;
        }
        const uint32_t flags = t->offline_tensor->flags;
        uint8_t *home = nullptr;
        uint32_t home_size = 0;
        if ((flags & ORU_TENSOR_FLAG_CONSTANT) != 0) {
            home = ctx->oru_model.tensor_data_start;
            home_size = ctx->oru_model.tensor_data_size;
        } else if ((flags & (ORU_TENSOR_FLAG_PERSISTENT | ORU_TENSOR_FLAG_ACTIVATION)) == ORU_TENSOR_FLAG_ACTIVATION) {
            home = get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH, ORU_SCRATCH_MEM_SECTION_RUNTIME_TENSOR);
            home_size = get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH,
                                                 ORU_SCRATCH_MEM_SECTION_RUNTIME_TENSOR);
        } else if ((flags & ORU_TENSOR_FLAG_PERSISTENT) != 0) {
            home = get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT,
                                            ORU_PERSISTENT_MEM_SECTION_PERSISTENT_TENSOR);
            home_size = get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT,
                                                 ORU_PERSISTENT_MEM_SECTION_PERSISTENT_TENSOR);
        } else {
            printf("Invalid oru tensor type.\n");
            return ORU_FAIL;
        }
        const ORU_RESULT ret = bind_tensor(t, i, home, home_size);
        if (ret != ORU_SUCCESS) {
            store_err_info(ctx, ret, __LINE__, __FILE__);
            return ret;
        }
    }
    const ORU_RESULT ret = check_layer_overlaps(ctx);
    if (ret != ORU_SUCCESS) {
        store_err_info(ctx, ret, __LINE__, __FILE__);
    }
    return ret;
}

ORU_RESULT brell_initialize_relocation_mapping(brell_ctx_t *ctx)
{
    const oru_section_relocation *reloc = ctx->oru_model.oru_relocation_section;
    if (reloc == nullptr) {
        return ORU_SUCCESS;
    }
    ORU_RESULT ret = ORU_SUCCESS;
    auto set = [&](uint32_t id, uint8_t *address) {
        const ORU_RESULT r = brell_set_buffer_addr(ctx, id, address);
        if (r != ORU_SUCCESS && ret == ORU_SUCCESS) {
            ret = r;
        }
    };
    // Every id as the one resolution names it; ids the model does not define,
    // and ids two ranges share, stay NULL, so an entry naming one is refused.
    const uint32_t count = brell_get_relocation_buffer_count(ctx);
    for (uint32_t id = 0; id < count; ++id) {
        const oru_relocation_id_target target = oru_relocation_resolve_id(&ctx->oru_model, id);
        uint8_t *address = nullptr;
        if (target.kind == ORU_RELOCATION_ID_MODEL_INPUT || target.kind == ORU_RELOCATION_ID_MODEL_OUTPUT) {
            const oru_tensor_online *t = port_tensor_of(ctx, target);
            address = t == nullptr ? nullptr : t->data;
        } else if (target.kind != ORU_RELOCATION_ID_FIXED) {
            address = nullptr;
        } else if (id == ORU_RELOCATION_BUFFER_SCRATCH_TENSOR) {
            address = get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH, ORU_SCRATCH_MEM_SECTION_RUNTIME_TENSOR);
        } else if (id == ORU_RELOCATION_BUFFER_PERSISTENT_TENSOR) {
            address = get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT,
                                               ORU_PERSISTENT_MEM_SECTION_PERSISTENT_TENSOR);
        } else if (id == ORU_RELOCATION_BUFFER_ONLINE_TENSORS) {
            address = reinterpret_cast<uint8_t *>(ctx->online_tensors);
        } else if (id == ORU_RELOCATION_BUFFER_TENSOR_DATA) {
            address = ctx->oru_model.tensor_data_start;
        }
        set(id, address);
    }
    if (ret != ORU_SUCCESS) {
        printf("Fail to initialize relocation buffer array\n");
        return ret;
    }
    ctx->relocation_table = reinterpret_cast<oru_relocation_table *>(
        reinterpret_cast<uint8_t *>(ctx->oru_model.oru_relocation_section) + sizeof(oru_section_relocation));
    return ORU_SUCCESS;
}

ORU_RESULT relocate_tensors_from_table(brell_ctx_t *ctx, const oru_relocation_table *table)
{
    if (table == nullptr) {
        printf("Table is NULL\n");
        return ORU_FAIL;
    }
    if (ctx == nullptr || ctx->relocation_buffer_array == nullptr) {
        printf("Failed to get buffer array\n");
        return ORU_FAIL;
    }
    // Which layer writes each tensor is found once per table, not once per
    // entry; after apply the verdict apply gave on it stands (and a run
    // that binds new buffers allocates nothing).
    tensor_writer *writers = nullptr;
    if ((ctx->status_flags & BRELL_STATUS_APPLIED) == 0) {
        writers = find_tensor_writers(ctx);
        if (writers == nullptr) {
            printf("Failed to allocate the relocation table check\n");
            store_err_info(ctx, ORU_RESOURCE_FAILURE, __LINE__, __FILE__);
            return ORU_RESOURCE_FAILURE;
        }
    }
    // Every entry is checked first, so a refused table changes nothing.
    for (uint32_t n = 0; n < table->count; ++n) {
        uint8_t *value = nullptr;
        const ORU_RESULT ret = check_relocation_entry(ctx, n, table->entries[n], &value, writers);
        if (ret != ORU_SUCCESS) {
            free(writers);
            store_err_info(ctx, ret, __LINE__, __FILE__);
            return ret;
        }
    }
    free(writers);
    for (uint32_t n = 0; n < table->count; ++n) {
        const oru_relocation_entry &e = table->entries[n];
        uint8_t *value = ctx->relocation_buffer_array[e.rel_value.buf_id] + e.rel_value.buf_offset;
        if (e.rel_loc.buf_id == ORU_RELOCATION_BUFFER_ONLINE_TENSORS) {
            online_tensor_list_get_element_ptr(ctx->online_tensors, e.rel_loc.buf_offset)->data = value;
            continue;
        }
        uint32_t word = 0;
        accmem_to_addr32(value, &word);
        memcpy(ctx->relocation_buffer_array[e.rel_loc.buf_id] + e.rel_loc.buf_offset, &word, sizeof(word));
    }
    return ORU_SUCCESS;
}

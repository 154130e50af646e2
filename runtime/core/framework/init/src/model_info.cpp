// Parsing the sections of a validated model into the instance's model info,
// with the checks that keep every later access inside the model's sections.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oru_hw_layer.h"
#include "oru_log.h"
#include "oru_mem_plan.h"
#include "oru_model_parser.h"
#include "oru_op_registry.h"

namespace {

// Sections read as records of 32-bit words (or wider): their data must start
// at a 4-byte boundary of the (8-byte aligned) model.
bool section_is_structured(uint32_t type)
{
    switch (type) {
    case ORU_SECTION_TYPE_EXEC_TABLE:
    case ORU_SECTION_TYPE_TENSOR_META:
    case ORU_SECTION_TYPE_STRING:
    case ORU_SECTION_TYPE_GRAPH:
    case ORU_SECTION_TYPE_LAYER_IO:
    case ORU_SECTION_TYPE_RELOCATION:
    case ORU_SECTION_TYPE_RUNTIME_INFO:
    case ORU_SECTION_TYPE_HAL_META:
    case ORU_SECTION_TYPE_HW_CFGS:
    case ORU_SECTION_TYPE_VOTING_CYCLES:
    case ORU_SECTION_TYPE_PLATFORM_INFO:
        return true;
    default:
        return false;
    }
}

// Marks `index` in `seen`; false when it was already marked.
bool mark_once(uint8_t *seen, uint32_t index)
{
    if (seen[index] != 0) {
        return false;
    }
    seen[index] = 1;
    return true;
}

}  // namespace

ORU_RESULT setup_oru_model_info(brell_ctx_t *ctx)
{
    oru_model_info *model = &ctx->oru_model;
    uint8_t *base = reinterpret_cast<uint8_t *>(model->oru_header);
    const uint32_t section_num = model->oru_header->section_num;
    const auto *sections = reinterpret_cast<const oru_section_header *>(base + ORU_MODEL_HEADER_SIZE);
    uint32_t graph_size = 0;

    for (uint32_t i = 0; i < section_num; ++i) {
        const oru_section_header s = sections[i];
        ORU_ENSURE(s.type < ORU_SECTION_TYPE_NUM, ORU_INVALID_MODEL, "Unrecognized model section: %u\n", s.type);
        ORU_ENSURE(!section_is_structured(s.type) || (s.data_offset & 3u) == 0, ORU_INVALID_MODEL,
                   "Model section of type %u at offset %u is not 4-byte aligned\n", s.type, s.data_offset);
        uint8_t *addr = base + s.data_offset;
        switch (s.type) {
        case ORU_SECTION_TYPE_EXEC_TABLE:
            model->oru_exec_table = reinterpret_cast<oru_section_exec_table *>(addr);
            model->exec_table_size = s.data_size;
            break;
        case ORU_SECTION_TYPE_TENSOR_META:
            model->tensors_meta = reinterpret_cast<oru_section_tensor_meta *>(addr);
            model->tensor_meta_size = s.data_size;
            break;
        case ORU_SECTION_TYPE_TENSOR_DATA:
            model->tensor_data_start = addr;
            model->tensor_data_size = s.data_size;
            break;
        case ORU_SECTION_TYPE_STRING:
            model->oru_string_section = reinterpret_cast<oru_section_string *>(addr);
            model->string_section_size = s.data_size;
            break;
        case ORU_SECTION_TYPE_GRAPH:
            model->oru_graph = reinterpret_cast<oru_section_graph *>(addr);
            graph_size = s.data_size;
            break;
        case ORU_SECTION_TYPE_LAYER_IO:
            model->oru_layer_io = reinterpret_cast<oru_section_layer_io *>(addr);
            model->layer_io_size = s.data_size;
            break;
        case ORU_SECTION_TYPE_RELOCATION:
            model->oru_relocation_section = reinterpret_cast<oru_section_relocation *>(addr);
            model->relocation_section_size = s.data_size;
            break;
        case ORU_SECTION_TYPE_RUNTIME_INFO:
            model->oru_runtime_blob = addr;
            model->oru_runtime_blob_size = s.data_size;
            break;
        case ORU_SECTION_TYPE_HAL_META:
            model->oru_hal_meta_section = addr;
            model->hal_meta_size = s.data_size;
            break;
        case ORU_SECTION_TYPE_HW_CFGS:
            model->oru_hw_cfgs_section = addr;
            model->oru_hw_cfgs_size = s.data_size;
            break;
        case ORU_SECTION_TYPE_PLATFORM_INFO:
            model->platform_info = reinterpret_cast<oru_section_platform_info *>(addr);
            model->platform_info_size = s.data_size;
            break;
        default:
            // INIT, RESET, INTEGRITY, VOTING_CYCLES (through the section index) and DEBUG.
            break;
        }
    }

    if (section_num == 0 || model->oru_graph == nullptr || model->oru_exec_table == nullptr ||
        model->oru_runtime_blob == nullptr || graph_size < sizeof(oru_section_graph)) {
        printf("Invalid oru model\n");
        store_err_info(ctx, ORU_FAIL, __LINE__, __FILE__);
        return ORU_FAIL;
    }
    const uint64_t heads = static_cast<uint64_t>(model->oru_graph->layer_num) * sizeof(oru_op_layer_offline);
    if (graph_size - sizeof(oru_section_graph) < heads) {
        printf("Invalid layer size\n");
        store_err_info(ctx, ORU_FAIL, __LINE__, __FILE__);
        return ORU_FAIL;
    }
    model->offline_layer_size = graph_size - static_cast<uint32_t>(sizeof(oru_section_graph));
    if (model->tensors_meta != nullptr && model->tensor_meta_size >= sizeof(oru_section_tensor_meta)) {
        oru_list_init(&model->offline_tensor_list, model->tensors_meta->total, sizeof(oru_tensor_offline),
                      reinterpret_cast<uint8_t *>(oru_section_tensor_meta_descriptors(model->tensors_meta)));
    }
    return ORU_SUCCESS;
}

ORU_RESULT initialize_tensor_meta(brell_ctx_t *ctx)
{
    oru_model_info *model = &ctx->oru_model;
    oru_section_tensor_meta *meta = model->tensors_meta;
    if (meta == nullptr || model->tensor_meta_size < sizeof(oru_section_tensor_meta) ||
        model->tensor_meta_size !=
            sizeof(oru_section_tensor_meta) + static_cast<uint64_t>(meta->total) * sizeof(oru_tensor_offline)) {
        printf("Invalid tensor metadata\n");
        return ORU_FAIL;
    }
    const uint32_t total = meta->total;
    uint64_t sum = 0;
    for (uint32_t k = 0; k < ORU_TENSOR_TYPE_NUM; ++k) {
        sum += meta->tensor_count[k];
    }
    ORU_ENSURE(sum == total, ORU_INVALID_MODEL,
               "Tensor metadata counts %u + %u + %u do not add up to %u tensors\n", meta->tensor_count[0],
               meta->tensor_count[1], meta->tensor_count[2], total);
    oru_tensor_offline *descriptors = oru_section_tensor_meta_descriptors(meta);
    uint32_t running = 0;
    for (uint32_t k = 0; k < ORU_TENSOR_TYPE_NUM; ++k) {
        model->tensors[k] = meta->tensor_count[k] != 0 ? descriptors + running : nullptr;
        model->tensor_count[k] = meta->tensor_count[k];
        running += meta->tensor_count[k];
    }

    // Each descriptor's index numbers its online tensor: all must be distinct
    // and below the total.
    auto *seen = static_cast<uint8_t *>(calloc(total == 0 ? 1 : total, 1));
    ORU_ENSURE(seen != nullptr, ORU_RESOURCE_FAILURE, "Failed to allocate tensor index check\n");
    ORU_RESULT ret = ORU_SUCCESS;
    for (uint32_t i = 0; i < total; ++i) {
        const uint32_t index = descriptors[i].index;
        if (index >= total) {
            printf("Tensor descriptor %u has index %u outside the %u tensors\n", i, index, total);
            ret = ORU_INVALID_MODEL;
            break;
        }
        if (!mark_once(seen, index)) {
            printf("Tensor index %u is used by two descriptors\n", index);
            ret = ORU_INVALID_MODEL;
            break;
        }
    }
    free(seen);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    oru_list_init(&model->offline_tensor_list, total, sizeof(oru_tensor_offline),
                  reinterpret_cast<uint8_t *>(descriptors));
    return ORU_SUCCESS;
}

namespace {

ORU_RESULT validate_graph_records(const oru_model_info *model)
{
    const uint32_t layer_num = model->oru_graph->layer_num;
    const uint64_t area = model->offline_layer_size;
    const uint8_t *records = reinterpret_cast<const uint8_t *>(oru_section_graph_first_layer(model->oru_graph));
    // layer_index is a 16-bit signed number: at most 32768 distinct layers.
    ORU_ENSURE(layer_num <= 32768u, ORU_INVALID_MODEL,
               "Model has %u layers, more than layer indices can number\n", layer_num);
    auto *seen = static_cast<uint8_t *>(calloc(layer_num == 0 ? 1 : layer_num, 1));
    ORU_ENSURE(seen != nullptr, ORU_RESOURCE_FAILURE, "Failed to allocate layer index check\n");
    ORU_RESULT ret = ORU_SUCCESS;
    uint64_t pos = 0;
    for (uint32_t i = 0; i < layer_num; ++i) {
        if (pos + sizeof(oru_op_layer_offline) > area) {
            printf("Layer record %u lies outside the graph section\n", i);
            ret = ORU_INVALID_MODEL;
            break;
        }
        const auto *rec = reinterpret_cast<const oru_op_layer_offline *>(records + pos);
        if (rec->size < static_cast<int32_t>(sizeof(oru_op_layer_offline)) || (rec->size & 3) != 0 ||
            pos + static_cast<uint64_t>(rec->size) > area) {
            printf("Layer record %u has invalid size %d\n", i, rec->size);
            ret = ORU_INVALID_MODEL;
            break;
        }
        if (rec->layer_index < 0 || static_cast<uint32_t>(rec->layer_index) >= layer_num ||
            !mark_once(seen, static_cast<uint32_t>(rec->layer_index))) {
            printf("Layer record %u has invalid or repeated layer index %d\n", i, rec->layer_index);
            ret = ORU_INVALID_MODEL;
            break;
        }
        pos += static_cast<uint64_t>(rec->size);
    }
    free(seen);
    return ret;
}

// A tensor has one data address: each execution binds it to the caller's
// buffer of the last port that names it, so a tensor named by two output
// ports (or by an input and an output port) leaves the other port's buffer
// unwritten, or has its layers read the caller's output buffer as an input.
// Such a model is refused. Entry 0 lies inside its section (checked before).
ORU_RESULT validate_model_outputs_distinct(const oru_model_info *model)
{
    const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, -1);
    const uint32_t total = model->offline_tensor_list.count;
    if (io == nullptr || io->output_count == 0) {
        return ORU_SUCCESS;
    }
    // Per tensor: 1 + the port list position that first names it.
    auto *named = static_cast<uint32_t *>(calloc(total == 0 ? 1 : total, sizeof(uint32_t)));
    ORU_ENSURE(named != nullptr, ORU_RESOURCE_FAILURE, "Failed to allocate model output check\n");
    ORU_RESULT ret = ORU_SUCCESS;
    const uint32_t ids = static_cast<uint32_t>(io->input_count) + io->output_count;
    for (uint32_t n = 0; n < ids && ret == ORU_SUCCESS; ++n) {
        const int32_t id = io->index[n];
        if (id < 0) {
            continue;  // an absent tensor: refused when the I/O lists are built
        }
        const uint32_t before = named[id];
        if (before == 0) {
            named[id] = n + 1;
            continue;
        }
        if (n < io->input_count) {
            continue;  // an input port after another: both ports' buffers are the caller's input
        }
        const uint32_t other = before - 1;
        const bool input = other < io->input_count;
        printf("Model output %u names tensor %d, which model %s %u names too: a tensor is bound to one caller "
               "buffer\n",
               n - io->input_count, id, input ? "input" : "output", input ? other : other - io->input_count);
        ret = ORU_INVALID_MODEL;
    }
    free(named);
    return ret;
}

ORU_RESULT validate_layer_io(const oru_model_info *model)
{
    const oru_section_layer_io *io = model->oru_layer_io;
    const uint32_t layer_num = model->oru_graph->layer_num;
    if (io == nullptr) {
        if (layer_num == 0) {
            return ORU_SUCCESS;
        }
        printf("Model with %u layers has no layer io section\n", layer_num);
        return ORU_INVALID_MODEL;
    }
    const uint64_t size = model->layer_io_size;
    if (size < sizeof(oru_section_layer_io) ||
        sizeof(oru_section_layer_io) + static_cast<uint64_t>(io->entry_count) * sizeof(uint32_t) > size) {
        printf("Layer io section of %u bytes cannot hold its entry table\n", model->layer_io_size);
        return ORU_INVALID_MODEL;
    }
    ORU_ENSURE(io->entry_count >= static_cast<uint64_t>(layer_num) + 1, ORU_INVALID_MODEL,
               "Layer io section has %u entries for %u layers and the model\n", io->entry_count, layer_num);
    const uint32_t total = model->offline_tensor_list.count;
    const auto *base = reinterpret_cast<const uint8_t *>(io);
    for (uint32_t e = 0; e < io->entry_count; ++e) {
        const uint64_t off = io->offsets[e];
        ORU_ENSURE((off & 1u) == 0 && off + sizeof(oru_op_layer_io) <= size, ORU_INVALID_MODEL,
                   "Layer io entry %u at offset %u lies outside its section\n", e, io->offsets[e]);
        const auto *entry = reinterpret_cast<const oru_op_layer_io *>(base + off);
        const uint64_t ids = static_cast<uint64_t>(entry->input_count) + entry->output_count;
        ORU_ENSURE(off + sizeof(oru_op_layer_io) + ids * sizeof(int16_t) <= size, ORU_INVALID_MODEL,
                   "Layer io entry %u at offset %u lies outside its section\n", e, io->offsets[e]);
        for (uint64_t k = 0; k < ids; ++k) {
            const int32_t id = entry->index[k];
            ORU_ENSURE(id >= -1 && id < static_cast<int64_t>(total), ORU_INVALID_MODEL,
                       "Layer io entry %u names tensor %d outside the %u tensors\n", e, id, total);
        }
    }
    return validate_model_outputs_distinct(model);
}

ORU_RESULT validate_exec_table(const oru_model_info *model)
{
    const oru_section_exec_table *exec = model->oru_exec_table;
    const uint64_t size = model->exec_table_size;
    if (size < sizeof(oru_section_exec_table) ||
        sizeof(oru_section_exec_table) + static_cast<uint64_t>(exec->layer_num) * sizeof(int16_t) > size) {
        printf("Execution table of %u bytes cannot hold its layer ids\n", model->exec_table_size);
        return ORU_INVALID_MODEL;
    }
    const uint32_t layer_num = model->oru_graph->layer_num;
    for (uint32_t i = 0; i < exec->layer_num; ++i) {
        const int32_t id = exec->layer_id[i];
        ORU_ENSURE(id >= 0 && static_cast<uint32_t>(id) < layer_num, ORU_INVALID_MODEL,
                   "Execution table entry %u names layer %d outside the %u layers\n", i, id, layer_num);
    }
    return ORU_SUCCESS;
}

ORU_RESULT validate_relocation(const oru_model_info *model)
{
    if (model->oru_relocation_section == nullptr) {
        return ORU_SUCCESS;
    }
    const uint64_t size = model->relocation_section_size;
    const uint64_t head = sizeof(oru_section_relocation) + sizeof(oru_relocation_table);
    ORU_ENSURE(size >= head, ORU_INVALID_MODEL,
               "Relocation section of %u bytes is too small\n", model->relocation_section_size);
    const auto *table = reinterpret_cast<const oru_relocation_table *>(
        reinterpret_cast<const uint8_t *>(model->oru_relocation_section) + sizeof(oru_section_relocation));
    ORU_ENSURE(head + static_cast<uint64_t>(table->count) * sizeof(oru_relocation_entry) <= size, ORU_INVALID_MODEL,
               "Relocation table of %u entries does not fit its section\n", table->count);
    return oru_relocation_check_ids(model);
}

// No layer may write into the model's constant data: every tensor a layer
// writes (its outputs and the inputs its type writes) must have a home of its
// own. Whichever path runs the layer (host operator, precompiled nodes or
// nodes planned at load), its results would otherwise land on weights.
ORU_RESULT validate_layer_writes(const oru_model_info *model)
{
    const uint32_t total = model->offline_tensor_list.count;
    // Constant flag by tensor number (the descriptors' numbers are distinct
    // and below the total: checked with the tensor metadata).
    auto *constant = static_cast<uint8_t *>(calloc(total == 0 ? 1 : total, 1));
    ORU_ENSURE(constant != nullptr, ORU_RESOURCE_FAILURE, "Failed to allocate constant tensor check\n");
    for (uint32_t i = 0; i < total; ++i) {
        const oru_tensor_offline *d = offline_tensor_list_get_element_ptr(&model->offline_tensor_list, i);
        if ((d->flags & ORU_TENSOR_FLAG_CONSTANT) != 0) {
            constant[d->index] = 1;
        }
    }
    auto refuse_constant = [&](const oru_op_layer_offline *rec, int32_t id, const char *role, uint32_t n) {
        if (id < 0 || constant[id] == 0) {
            return ORU_SUCCESS;
        }
        printf("Layer %d (type %u) writes tensor %d, its %s %u, which is constant data of the model\n",
               rec->layer_index, rec->type, id, role, n);
        return ORU_INVALID_MODEL;
    };
    const ORU_RESULT ret = for_each_record(model, [&](const oru_op_layer_offline *rec) {
        const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, rec->layer_index);
        if (io == nullptr) {
            return ORU_SUCCESS;  // the loader refuses a layer without its entry
        }
        for (uint32_t n = 0; n < io->output_count; ++n) {
            const ORU_RESULT r = refuse_constant(rec, io->index[io->input_count + n], "output", n);
            if (r != ORU_SUCCESS) {
                return r;
            }
        }
        uint32_t count = 0;
        const uint32_t *positions = oru_layer_written_inputs(rec->type, &count);
        for (uint32_t k = 0; k < count; ++k) {
            if (positions[k] >= io->input_count) {
                continue;
            }
            const ORU_RESULT r = refuse_constant(rec, io->index[positions[k]], "input", positions[k]);
            if (r != ORU_SUCCESS) {
                return r;
            }
        }
        return ORU_SUCCESS;
    });
    free(constant);
    return ret;
}

// A model whose header declares no accelerator gets no adaptor: a layer that
// only the adaptor can prepare or run would fail at its first execution or
// reset without saying why, so such a model is refused here with the reason.
ORU_RESULT validate_accelerator_layers(const brell_ctx_t *ctx)
{
    if ((ctx->flags & BRELL_FLAG_USES_MLA) != 0) {
        return ORU_SUCCESS;
    }
    const oru_model_info *model = &ctx->oru_model;
    const oru_model_header *header = model->oru_header;
    uint32_t major = 0;
    uint32_t minor = 0;
    get_compiler_version(header, &major, &minor);
    const bool old_builder = major == 5 && minor <= 5;
    return for_each_record(model, [&](const oru_op_layer_offline *rec) {
        const bool offloaded = oru_layer_is_offloaded(rec->flags, rec->type);
        const bool adaptor_run = (rec->flags & ORU_LAYER_FLAG_ADAPTOR_EXEC) != 0;
        if (!offloaded && !adaptor_run && rec->type != ORU_LAYER_TYPE_HW_JOB) {
            return ORU_SUCCESS;
        }
        if (old_builder) {
            printf("Layer %d (type %u, flags 0x%x) runs on the accelerator, but the model header declares no "
                   "accelerator (platform flag 0x%x without bit 0)\n",
                   rec->layer_index, rec->type, rec->flags, header->platform_flag);
        } else {
            printf("Layer %d (type %u, flags 0x%x) runs on the accelerator, but the model header declares no "
                   "accelerator (kesu version 0)\n",
                   rec->layer_index, rec->type, rec->flags);
        }
        return ORU_INVALID_MODEL;
    });
}

// Each HW_JOB layer's op owns its node configurations: binding writes the
// layer's tensors into them (and, for an instance that owns the model, into
// the model's own HW_CFGS). Two layers naming nodes in common would each
// bind them to their own tensors, the later binding redirecting the other
// layer's nodes, so that layer's outputs would never be written; such a
// model is refused with both layers named.
ORU_RESULT validate_hw_job_nodes(const oru_model_info *model)
{
    struct Nodes {
        uint64_t lo, hi;
        int16_t layer;
    };
    uint32_t count = 0;
    for_each_record(model, [&](const oru_op_layer_offline *rec) {
        count += rec->type == ORU_LAYER_TYPE_HW_JOB ? 1u : 0u;
        return ORU_SUCCESS;
    });
    if (count < 2) {
        return ORU_SUCCESS;
    }
    auto *nodes = static_cast<Nodes *>(calloc(count, sizeof(Nodes)));
    ORU_ENSURE(nodes != nullptr, ORU_RESOURCE_FAILURE, "Failed to allocate the accelerator layer check\n");
    uint32_t n = 0;
    for_each_record(model, [&](const oru_op_layer_offline *rec) {
        if (rec->type != ORU_LAYER_TYPE_HW_JOB || rec->size < static_cast<int32_t>(sizeof(oru_op_layer_hw_offline))) {
            return ORU_SUCCESS;  // a record too short for its op is refused when the layer loads
        }
        oru_op_layer_hw_offline hw;
        memcpy(&hw, rec, sizeof(hw));
        const uint64_t lo = hw.offset_to_hw_cfgs;
        const uint64_t hi = lo + static_cast<uint64_t>(hw.num_hw_cfgs) * ORU_HW_CFG_SIZE;
        if (hi > lo) {
            nodes[n++] = {lo, hi, rec->layer_index};
        }
        return ORU_SUCCESS;
    });
    qsort(nodes, n, sizeof(Nodes), [](const void *x, const void *y) {
        const Nodes &a = *static_cast<const Nodes *>(x), &b = *static_cast<const Nodes *>(y);
        return a.lo < b.lo ? -1 : (a.lo > b.lo ? 1 : a.layer - b.layer);
    });
    ORU_RESULT ret = ORU_SUCCESS;
    // Sorted by their first node, each range meets a later one exactly when
    // it meets the next; the one reaching furthest so far is the one to meet.
    uint32_t furthest = 0;
    for (uint32_t i = 1; i < n && ret == ORU_SUCCESS; ++i) {
        if (nodes[i].lo < nodes[furthest].hi) {
            const Nodes &a = nodes[furthest], &b = nodes[i];
            printf("Layers %d and %d both name the node configuration at HW_CFGS byte %llu: each would bind that "
                   "op's nodes to its own tensors\n",
                   a.layer, b.layer, static_cast<unsigned long long>(b.lo));
            ret = ORU_INVALID_MODEL;
        } else if (nodes[i].hi > nodes[furthest].hi) {
            furthest = i;
        }
    }
    free(nodes);
    return ret;
}

// The execution loop skips every layer marked skippable (0x200). Only the
// adaptor's linking may fold a layer into an earlier accelerator job, and it
// marks the layers it folds itself; a stored mark elsewhere would leave the
// layer's outputs as the caller gave them while the run reports success. On
// an accelerator layer the stored mark is dropped at load and the linking
// decides; on any other layer the model is refused.
// The loop hands a layer marked 0x400 to the adaptor, which runs it through
// the op it made when it prepared the layer: only an accelerator layer gets
// one (and the mark with it), and a HW_JOB layer, which has no host entry to
// run, names the adaptor as its runner. On any other layer the adaptor would
// commit and run an op that was never made, so the model is refused.
ORU_RESULT validate_runtime_marks(const oru_model_info *model)
{
    return for_each_record(model, [&](const oru_op_layer_offline *rec) {
        const bool accelerator = oru_layer_is_offloaded(rec->flags, rec->type);
        if ((rec->flags & ORU_LAYER_FLAG_SKIPPABLE) != 0 && !accelerator) {
            printf("Layer %d (type %u, flags 0x%x) is marked skippable, but only an accelerator layer linked into an "
                   "earlier job may be skipped\n",
                   rec->layer_index, rec->type, rec->flags);
            return ORU_INVALID_MODEL;
        }
        if ((rec->flags & ORU_LAYER_FLAG_ADAPTOR_EXEC) != 0 && !accelerator && rec->type != ORU_LAYER_TYPE_HW_JOB) {
            printf("Layer %d (type %u, flags 0x%x) is marked to run on the offload adaptor, but the adaptor prepares "
                   "no op for it\n",
                   rec->layer_index, rec->type, rec->flags);
            return ORU_INVALID_MODEL;
        }
        return ORU_SUCCESS;
    });
}

}  // namespace

// Each layer type's registration row says which of its inputs it writes
// (state, scratch or its 32-bit accumulator); a type without row writes none.
const uint32_t *oru_layer_written_inputs(uint32_t type, uint32_t *count)
{
    const oru_op_row *row = oru_op_registry_row(type);
    if (row == nullptr) {
        *count = 0;
        return nullptr;
    }
    *count = row->writes.count;
    return row->writes.positions;
}

ORU_RESULT validate_oru_graph(brell_ctx_t *ctx)
{
    const oru_model_info *model = &ctx->oru_model;
    ORU_ENSURE(model->oru_graph != nullptr && model->oru_exec_table != nullptr, ORU_FAIL, "Invalid oru model\n");
    ORU_RESULT ret = validate_graph_records(model);
    if (ret == ORU_SUCCESS) {
        ret = validate_layer_io(model);
    }
    if (ret == ORU_SUCCESS) {
        ret = validate_layer_writes(model);
    }
    if (ret == ORU_SUCCESS) {
        ret = validate_accelerator_layers(ctx);
    }
    if (ret == ORU_SUCCESS) {
        ret = validate_hw_job_nodes(model);
    }
    if (ret == ORU_SUCCESS) {
        ret = validate_exec_table(model);
    }
    if (ret == ORU_SUCCESS) {
        ret = validate_relocation(model);
    }
    if (ret == ORU_SUCCESS) {
        ret = validate_runtime_marks(model);
    }
    if (ret == ORU_SUCCESS) {
        ret = validate_layer_tensor_bytes(model);
    }
    if (ret == ORU_SUCCESS) {
        ret = validate_exec_table_writes(model);
    }
    return ret;
}

ORU_RESULT extract_model_name(brell_ctx_t *ctx)
{
    oru_model_info *model = &ctx->oru_model;
    if (model->oru_header == nullptr) {
        ORU_RUNTIME_ERROR("model_header == NULL", ORU_FAIL);
        return ORU_FAIL;
    }
    const oru_section_string *strings = model->oru_string_section;
    if (strings == nullptr) {
        ctx->model_name = nullptr;
        return ORU_SUCCESS;
    }
    const uint64_t size = model->string_section_size;
    ORU_ENSURE(size >= sizeof(oru_section_string), ORU_INVALID_MODEL,
               "The string section of %u bytes is too small\n", model->string_section_size);
    ORU_ENSURE(strings->string_num != 0 && strings->clob_size != 0, ORU_INVALID_MODEL,
               "The clob of string section cannot be empty\n");
    const uint32_t id = model->oru_header->model_name_string_id;
    ORU_ENSURE(id < strings->string_num, ORU_INVALID_MODEL,
               "The model name string id %u is bigger than the string num %u of the string section\n", id,
               strings->string_num);
    const uint64_t clob_start = sizeof(oru_section_string) + static_cast<uint64_t>(strings->string_num) * sizeof(oru_string_item);
    const uint64_t clob_end = clob_start + strings->clob_size;
    ORU_ENSURE(clob_end <= size, ORU_INVALID_MODEL,
               "The string section of %u bytes cannot hold %u strings and a %u-byte clob\n",
               model->string_section_size, strings->string_num, strings->clob_size);
    const uint64_t offset = strings->items[id].string_offset;
    ORU_ENSURE(offset >= clob_start && offset < clob_end, ORU_INVALID_MODEL,
               "The model name string at offset %u lies outside the clob\n", strings->items[id].string_offset);
    const char *name = reinterpret_cast<const char *>(strings) + offset;
    ORU_ENSURE(memchr(name, '\0', clob_end - offset) != nullptr, ORU_INVALID_MODEL,
               "The model name string is not NUL-terminated\n");
    ctx->model_name = name;
    return ORU_SUCCESS;
}

ORU_RESULT setup_model_info(brell_ctx_t *ctx)
{
    ORU_ENSURE(ctx != nullptr, ORU_FAIL, "invalid brell_ctx - NULL passed\n");
    ORU_RESULT ret = setup_oru_model_info(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to parse oru model\n");
    ret = check_oru_model_mla_requirement(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to check if the oru model requires mla usage\n");
    ret = initialize_tensor_meta(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to parse the oru tensors\n");
    ret = validate_oru_graph(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to check the oru graph\n");
    ret = validate_model_tensors(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to check the oru tensors\n");
    ret = extract_model_name(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to parse the model strings\n");
    return ORU_SUCCESS;
}

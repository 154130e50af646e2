// Memory plan: section sizes and alignments of the caller's scratch and
// persistent buffers, and their layout.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oru_mem_buffer.h"
#include "oru_log.h"
#include "oru_mem_plan.h"
#include "oru_model_parser.h"
#include "oru_offload_prep.h"
#include "oru_op_sizes.h"

namespace {

// Sections holding pointer records start at a pointer boundary.
constexpr uint16_t kPointerAlignment = alignof(void *);

// An alignment of 0 or 1 returns the value as it is, which also keeps the division away from zero.
// Other alignments need not be powers of two: 100 rounded to 64 gives 163 / 64 = 2, times 64 =
// 128.
uint64_t round_up(uint64_t value, uint64_t alignment)
{
    return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

// The list header is counted even for zero entries, so the input and output sections are never
// empty. The count is widened before the multiplication so the product cannot wrap at 32 bits.
uint64_t pointer_list_size(uint32_t count)
{
    return sizeof(oru_list_interface_t) + static_cast<uint64_t>(count) * sizeof(oru_tensor_online *);
}

// Entries of the relocation buffer array: the fixed ids and every model input
// and output id, whichever reaches furthest.
uint64_t relocation_buffer_count(const oru_model_info *model)
{
    const oru_section_relocation *reloc = model->oru_relocation_section;
    // With no relocation section the array has no entries, and get_memory_req pairs the zero size
    // with a start alignment of 1.
    if (reloc == nullptr) {
        return 0;
    }
    const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, -1);
    const uint64_t inputs = io == nullptr ? 0 : io->input_count;
    const uint64_t outputs = io == nullptr ? 0 : io->output_count;
    uint64_t count = ORU_RELOCATION_BUFFER_FIXED_NUM;
    // Offset plus count is one past the last id: an offset of 10 with 3 outputs uses ids 10 to 12
    // and needs 13 entries. The array is indexed by id, so the furthest range decides its length,
    // not the sum of the ranges.
    if (reloc->output_id_offset + outputs > count) {
        count = reloc->output_id_offset + outputs;
    }
    if (reloc->input_id_offset + inputs > count) {
        count = reloc->input_id_offset + inputs;
    }
    return count;
}

// One row of the plan, held here until get_memory_req copies it into the context's narrower
// arrays.
struct SectionPlan {
    // Kept in 64 bits so that store_size can refuse an oversized section instead of truncating it.
    uint64_t size;
    // The section's offset is rounded up to this boundary.
    uint16_t start_alignment;
    // The end of the section, not its size alone, is rounded up to this; the next section is
    // placed from there.
    uint16_t size_alignment;
};

// The adaptor sections, measured by loading the layers into temporary heap
// copies of the online layer area and the online tensor list.
ORU_RESULT measure_adaptor_memory(brell_ctx_t *ctx)
{
    oru_mem_config_t *cfg = &ctx->mem_cfg;
    // Both sizes are read back from the configuration, so get_memory_req must have stored them
    // before this runs.
    const uint32_t layer_size = cfg->persistent_mem_section_size[ORU_PERSISTENT_MEM_SECTION_ONLINE_LAYER];
    const uint32_t tensor_size = cfg->persistent_mem_section_size[ORU_PERSISTENT_MEM_SECTION_ONLINE_TENSOR];
    // A size of 0 is how calculate_total_layer_size reports a refusal; it skips the allocation and
    // ends the plan here.
    void *layers = layer_size == 0 ? nullptr : calloc(1, layer_size);
    ORU_ENSURE(layers != nullptr, ORU_RESOURCE_FAILURE, "Failed to allocate online layer list\n");
    // The area must hold at least the list header, which is written into it below.
    void *tensors = tensor_size < sizeof(oru_list_interface_t) ? nullptr : calloc(1, tensor_size);
    if (tensors == nullptr) {
        printf("Failed to allocate tmp online tensor list\n");
        free(layers);
        return ORU_RESOURCE_FAILURE;
    }
    // The loading steps work through the context, so it points at the temporary copies until the
    // measurement ends.
    ctx->layers = static_cast<oru_op_layerList *>(layers);
    ctx->layers->count = static_cast<int32_t>(ctx->oru_model.oru_graph->layer_num);
    auto *list = static_cast<oru_list_interface_t *>(tensors);
    // The records start right behind the header, the same layout the online tensor section was
    // sized for, so `total` records fill the area exactly.
    oru_list_init(list, ctx->oru_model.tensors_meta->total, sizeof(oru_tensor_online),
                  static_cast<uint8_t *>(tensors) + sizeof(oru_list_interface_t));
    ctx->online_tensors = list;

    // Each step builds on the one before and runs only if that succeeded. A failure falls through
    // to the common release below instead of returning early.
    ORU_RESULT ret = initialize_online_tensors(ctx);
    if (ret == ORU_SUCCESS) {
        ret = relocate_constant_tensors(ctx);
        if (ret != ORU_SUCCESS) {
            printf("Fail to relocate constant tensors\n");
        }
    }
    if (ret == ORU_SUCCESS) {
        ret = load_oru_layers(ctx, layer_size);
        if (ret != ORU_SUCCESS) {
            printf("fail to load oru layers\n");
        }
    }
    if (ret == ORU_SUCCESS) {
        ret = ctx->is_new_path ? get_adaptor_memory_req_new(ctx) : get_adaptor_memory_req_legacy(ctx);
        if (ret != ORU_SUCCESS) {
            printf("Fail to query for adaptor memory req\n");
        }
    }
    // The context must not keep addresses of heap memory that is about to be freed, whether the
    // measurement succeeded or not.
    ctx->layers = nullptr;
    ctx->online_tensors = nullptr;
    free(tensors);
    free(layers);
    return ret;
}

// The configuration holds 32-bit sizes: 4294967295 bytes is still accepted, one more is refused.
// On refusal the slot keeps its old value.
ORU_RESULT store_size(uint32_t *slot, uint64_t size)
{
    ORU_ENSURE(size <= UINT32_MAX, ORU_INVALID_MODEL,
               "Memory section of %llu bytes is too large\n", static_cast<unsigned long long>(size));
    *slot = static_cast<uint32_t>(size);
    return ORU_SUCCESS;
}

// Fills one row per section, copies the rows into the configuration and, for a model that uses the
// accelerator, measures the adaptor's needs last. The four alignment arrays must already be
// allocated; plan_memory does that.
ORU_RESULT get_memory_req(brell_ctx_t *ctx)
{
    const oru_model_info *model = &ctx->oru_model;
    const oru_model_header *header = model->oru_header;
    oru_mem_config_t *cfg = &ctx->mem_cfg;
    // The possible results are 8, 64 and 256, so narrowing to 16 bits loses nothing.
    const uint16_t a = static_cast<uint16_t>(get_alignment_requriement(header));
    const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, -1);
    // Without an entry for the model itself (index -1) it counts as having no inputs and no
    // outputs.
    const uint32_t inputs = io == nullptr ? 0 : io->input_count;
    const uint32_t outputs = io == nullptr ? 0 : io->output_count;
    const uint32_t tensors = model->tensors_meta == nullptr ? 0 : model->tensors_meta->total;
    const bool owner = (ctx->flags & BRELL_FLAG_MODEL_OWNER) != 0;
    const bool relocation = model->oru_relocation_section != nullptr;

    // Zeroed first, so a section without a row below would get size 0 and take no room.
    SectionPlan persistent[ORU_PERSISTENT_MEM_SECTION_NUM] = {};
    SectionPlan scratch[ORU_SCRATCH_MEM_SECTION_NUM] = {};
    persistent[ORU_PERSISTENT_MEM_SECTION_PERSISTENT_TENSOR] = {header->persistent_mem_size, a, 64};
    persistent[ORU_PERSISTENT_MEM_SECTION_ONLINE_LAYER] = {calculate_total_layer_size(ctx), kPointerAlignment, 1};
    persistent[ORU_PERSISTENT_MEM_SECTION_ONLINE_TENSOR] = {
        sizeof(oru_list_interface_t) + static_cast<uint64_t>(tensors) * sizeof(oru_tensor_online), kPointerAlignment,
        1};
    persistent[ORU_PERSISTENT_MEM_SECTION_INPUT_TENSOR] = {pointer_list_size(inputs), kPointerAlignment, 1};
    persistent[ORU_PERSISTENT_MEM_SECTION_OUTPUT_TENSOR] = {pointer_list_size(outputs), kPointerAlignment, 1};
    // The context structure is itself planned as a section of the persistent buffer.
    persistent[ORU_PERSISTENT_MEM_SECTION_BRELL_CTX] = {sizeof(brell_ctx_t), alignof(brell_ctx_t), 8};
    scratch[ORU_SCRATCH_MEM_SECTION_RUNTIME_TENSOR] = {header->scratch_mem_size, a, 1};
    persistent[ORU_PERSISTENT_MEM_SECTION_RELOCATION_BUFFER_ARRAY] = {
        relocation_buffer_count(model) * sizeof(uint8_t *), relocation ? kPointerAlignment : uint16_t{1}, 1};
    // Only an instance that does not own the model reserves room for its own copy of the hardware
    // configurations; for an owner the section is empty.
    persistent[ORU_PERSISTENT_MEM_SECTION_DUPLICATED_HW_CFG] = {owner ? 0 : model->oru_hw_cfgs_size, a, 64};
    // Both adaptor sections start out empty here, because their needs are not known until the
    // layers have been loaded.
    persistent[ORU_PERSISTENT_MEM_SECTION_ADAPTOR_STATIC_MEM] = {0, 1, 1};
    scratch[ORU_SCRATCH_MEM_SECTION_ADAPTOR_TENSOR] = {0, 1, 64};

    for (uint32_t s = 0; s < ORU_PERSISTENT_MEM_SECTION_NUM; ++s) {
        ORU_RESULT ret = store_size(&cfg->persistent_mem_section_size[s], persistent[s].size);
        if (ret != ORU_SUCCESS) {
            return ret;
        }
        cfg->persistent_start_alignment[s] = persistent[s].start_alignment;
        cfg->persistent_size_alignment[s] = persistent[s].size_alignment;
    }
    for (uint32_t s = 0; s < ORU_SCRATCH_MEM_SECTION_NUM; ++s) {
        ORU_RESULT ret = store_size(&cfg->scratch_mem_section_size[s], scratch[s].size);
        if (ret != ORU_SUCCESS) {
            return ret;
        }
        cfg->scratch_start_alignment[s] = scratch[s].start_alignment;
        cfg->scratch_size_alignment[s] = scratch[s].size_alignment;
    }
    // This has to follow the two loops: the measurement reads the stored layer and tensor sizes,
    // and the loops would overwrite any section size set before them.
    if ((ctx->flags & BRELL_FLAG_USES_MLA) != 0) {
        return measure_adaptor_memory(ctx);
    }
    return ORU_SUCCESS;
}

// Places the sections one after another in index order, so the numbering of the sections fixes
// their order in memory. Offsets count from the start of the buffer.
ORU_RESULT layout_buffer(brell_ctx_t *ctx, uint32_t buffer_type, uint32_t sections, const uint32_t *sizes,
                         const uint16_t *start_alignment, const uint16_t *size_alignment, uint32_t *offsets)
{
    uint64_t running = 0;
    for (uint32_t s = 0; s < sections; ++s) {
        if (!calculate_mem_offset(&running, sizes[s], start_alignment[s], size_alignment[s], &offsets[s])) {
            printf("Memory plan of buffer type %u passes 4 GB\n", buffer_type);
            return ORU_INVALID_MODEL;
        }
    }
    // One more model alignment is added behind the last section. The sum is formed in 64 bits, so
    // the limit check below sees the true value.
    const uint64_t planned = running + get_alignment_requriement(ctx->oru_model.oru_header);
    // The caller is asked for the planned size plus the base alignment.
    ORU_ENSURE(planned + ORU_MEM_BUFFER_BASE_ALIGNMENT <= UINT32_MAX, ORU_INVALID_MODEL,
               "Memory plan of buffer type %u passes 4 GB\n", buffer_type);
    ctx->oru_mem_buffer[buffer_type].memory_size = static_cast<uint32_t>(planned);
    return ORU_SUCCESS;
}

// Each buffer is laid out on its own from offset 0. Sizes and alignments for both must be final by
// now, including what the adaptor measurement changed.
ORU_RESULT layout_memory(brell_ctx_t *ctx)
{
    oru_mem_config_t *cfg = &ctx->mem_cfg;
    ORU_RESULT ret = layout_buffer(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH, ORU_SCRATCH_MEM_SECTION_NUM,
                                   cfg->scratch_mem_section_size, cfg->scratch_start_alignment,
                                   cfg->scratch_size_alignment, cfg->scratch_mem_section_offset);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    return layout_buffer(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, ORU_PERSISTENT_MEM_SECTION_NUM,
                         cfg->persistent_mem_section_size, cfg->persistent_start_alignment,
                         cfg->persistent_size_alignment, cfg->persistent_mem_section_offset);
}

// Also used when only some of the arrays could be allocated, since free accepts NULL. Clearing the
// pointers keeps a repeated call from freeing them twice.
void free_alignment_arrays(oru_mem_config_t *cfg)
{
    free(cfg->scratch_start_alignment);
    free(cfg->persistent_start_alignment);
    free(cfg->scratch_size_alignment);
    free(cfg->persistent_size_alignment);
    cfg->scratch_start_alignment = nullptr;
    cfg->persistent_start_alignment = nullptr;
    cfg->scratch_size_alignment = nullptr;
    cfg->persistent_size_alignment = nullptr;
}

}  // namespace

// The result serves as start alignment for the tensor and hardware configuration sections, and
// layout_buffer adds it once more to each buffer's total.
uint32_t get_alignment_requriement(const oru_model_header *header)
{
    if (header == nullptr) {
        return 64;
    }
    switch (header->kesu_version) {
    case 0:
        return 8;
    case 1:
    case 2:
        return 256;
    case 3: {
        uint32_t major = 0;
        uint32_t minor = 0;
        get_compiler_version(header, &major, &minor);
        // For this version the compiler decides: 1.x and 2.12 give 256, while 2.13 and 3.0 give
        // 64.
        return (major < 2 || (major == 2 && minor < 13)) ? 256 : 64;
    }
    default:
        return 64;
    }
}

namespace {

// The descriptor of each tensor number, in `by_index` (room for the list's
// count; NULL where none). The list keeps the descriptors in file order, each
// naming the tensor it describes; the loader binds them by that index (a
// later descriptor of the same index wins), and so does this.
void index_offline_tensors(const oru_model_info *model, const oru_tensor_offline **by_index)
{
    const uint32_t total = model->offline_tensor_list.count;
    for (uint32_t i = 0; i < total; ++i) {
        const oru_tensor_offline *t = offline_tensor_list_get_element_ptr(&model->offline_tensor_list, i);
        // The array has one slot per descriptor, so an index at or above the count would write
        // past its end and is passed over.
        if (t->index < total) {
            by_index[t->index] = t;
        }
    }
}

}  // namespace

// Adds up the list header, one pointer per layer and, for each layer, its tensor pointers, its
// object and any recurrent state. Returns 0 when there is no graph, a layer type has no size,
// memory runs out or the total passes 32 bits.
uint32_t calculate_total_layer_size(const brell_ctx_t *ctx)
{
    const oru_model_info *model = &ctx->oru_model;
    const oru_section_graph *graph = model->oru_graph;
    if (graph == nullptr) {
        return 0;
    }
    const uint32_t layer_num = graph->layer_num;
    uint64_t total = sizeof(oru_op_layerList) + static_cast<uint64_t>(layer_num) * sizeof(oru_op_layer *);
    const uint8_t *first = reinterpret_cast<const uint8_t *>(graph) + sizeof(oru_section_graph);
    // Looked up once per layer: one pass over the descriptors, not one per layer.
    const uint32_t tensors = model->offline_tensor_list.count;
    // At least one element is requested, because calloc may return NULL for zero elements and that
    // would look like a failure.
    auto *by_index = static_cast<const oru_tensor_offline **>(
        calloc(tensors == 0 ? 1 : tensors, sizeof(const oru_tensor_offline *)));
    ORU_ENSURE(by_index != nullptr, 0, "Failed to allocate the layer area plan\n");
    index_offline_tensors(model, by_index);
    uint64_t seen = 0;
    // Records vary in length, so `seen` is a byte position, and the walk ends at the layer count
    // or the end of the area, whichever comes first.
    for (uint32_t i = 0; i < layer_num && seen < model->offline_layer_size; ++i) {
        const auto *record = reinterpret_cast<const oru_op_layer_offline *>(first + seen);
        // The loader sizes each layer from the LAYER_IO entry of its layer
        // index; the plan takes the same entry so both agree.
        const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, record->layer_index);
        const uint32_t inputs = io == nullptr ? 0 : io->input_count;
        const uint32_t outputs = io == nullptr ? 0 : io->output_count;
        const uint32_t object = oru_op_layer_online_size(record, inputs);
        if (object == 0) {
            free(by_index);
            printf("Invalid layer type: %d.\n", static_cast<int>(record->type));
            return 0;
        }
        // With 8-byte pointers, 2 inputs, 1 output and a 100-byte object add 3 * 8 + 100 = 124
        // bytes.
        total += static_cast<uint64_t>(inputs + outputs) * sizeof(oru_tensor_online *) + object;
        // A stateful recurrent layer carries its state right behind its object.
        const int16_t y_id = io != nullptr && outputs != 0 ? io->index[inputs] : -1;
        // The first output's id stands right behind the input ids. An absent (-1) or out-of-range
        // id gives no descriptor, and then no state is counted.
        const oru_tensor_offline *y =
            y_id >= 0 && static_cast<uint32_t>(y_id) < tensors ? by_index[static_cast<uint32_t>(y_id)] : nullptr;
        const uint32_t state = y != nullptr ? oru_op_layer_state_size(record, model->oru_header, y) : 0;
        if (state != 0) {
            // The state starts at the next multiple of 8 behind the object: an object of 100 bytes
            // and a state of 32 add 104 - 100 + 32 = 36.
            total += (object + 7u) / 8u * 8u - object + state;
        }
        // A size of zero would leave the position where it is, and a negative one would become a
        // huge step in the unsigned sum.
        if (record->size <= 0) {
            break;
        }
        seen += static_cast<uint32_t>(record->size);
    }
    free(by_index);
    ORU_ENSURE(total <= UINT32_MAX, 0,
               "Online layer area of %llu bytes is too large\n", static_cast<unsigned long long>(total));
    return static_cast<uint32_t>(total);
}

// Places one section and moves `running` to its end. With `running` at 100, a size of 50 and both
// alignments 64, the section starts at 128, ends at 178, and `running` becomes 192.
bool calculate_mem_offset(uint64_t *running, uint32_t size, uint32_t start_alignment, uint32_t size_alignment,
                          uint32_t *offset)
{
    // An empty section uses neither bytes nor alignment padding; its offset is just the current
    // position, which the next section may share.
    if (size == 0) {
        *offset = static_cast<uint32_t>(*running);
        return *running <= UINT32_MAX;
    }
    const uint64_t start = round_up(*running, start_alignment);
    *running = round_up(start + size, size_alignment);
    *offset = static_cast<uint32_t>(start);
    // The start never lies beyond the rounded end, so a true result also means the 32-bit offset
    // was not cut off.
    return *running <= UINT32_MAX;
}

// The alignment arrays live only for the length of this call; the section sizes, the offsets and
// the two buffer sizes are what remains in the context.
ORU_RESULT plan_memory(brell_ctx_t *ctx)
{
    if (ctx == nullptr || ctx->oru_model.oru_header == nullptr) {
        return ORU_FAIL;
    }
    oru_mem_config_t *cfg = &ctx->mem_cfg;
    cfg->scratch_start_alignment = static_cast<uint16_t *>(calloc(ORU_SCRATCH_MEM_SECTION_NUM, sizeof(uint16_t)));
    cfg->persistent_start_alignment =
        static_cast<uint16_t *>(calloc(ORU_PERSISTENT_MEM_SECTION_NUM, sizeof(uint16_t)));
    cfg->scratch_size_alignment = static_cast<uint16_t *>(calloc(ORU_SCRATCH_MEM_SECTION_NUM, sizeof(uint16_t)));
    cfg->persistent_size_alignment =
        static_cast<uint16_t *>(calloc(ORU_PERSISTENT_MEM_SECTION_NUM, sizeof(uint16_t)));
    // Preset for the case where one of the four allocations failed and neither planning step runs.
    ORU_RESULT ret = ORU_RESOURCE_FAILURE;
    if (cfg->scratch_start_alignment != nullptr && cfg->persistent_start_alignment != nullptr &&
        cfg->scratch_size_alignment != nullptr && cfg->persistent_size_alignment != nullptr) {
        // Sizes come before layout, since the offsets are computed from the stored sizes and
        // alignments.
        ret = get_memory_req(ctx);
        if (ret == ORU_SUCCESS) {
            ret = layout_memory(ctx);
        }
    } else {
        printf("Failed to allocate memory alignment arrays\n");
    }
    free_alignment_arrays(cfg);
    return ret;
}

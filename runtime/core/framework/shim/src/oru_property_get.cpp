// oru_get_property: what a client or a tool asks of an instance, of its
// model and of the accelerator.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "brell_ctx.h"
#include "oru_adaptor.h"
#include "oru_adaptor_tensor_streams.h"
#include "oru_handle.h"
#include "oru_internal.h"
#include "oru_log.h"
#include "oru_mem_buffer.h"
#include "oru_mem_plan.h"
#include "oru_model_parser.h"
#include "oru_property.h"

namespace {

// Answers property queries by filling a record the caller owns. oru_get_property_internal turns
// the handle into a context, casts the untyped record to the type its property id implies and
// passes both to one handler. It forwards NULL contexts and records unchecked, so the handlers
// test the pointers they use before reading them. Small lookup helpers return NULL for an index
// out of range, and the handler turns that into its own error code. Core queries use the
// accelerator information from get_mla_info and need no instance, while tensor details are refused
// until the instance is applied.
bool uses_mla(const brell_ctx_t *ctx)
{
    return (ctx->flags & BRELL_FLAG_USES_MLA) != 0;
}

// Gate for the handlers that report tensor details or workload; they fail while this bit is clear.
bool applied(const brell_ctx_t *ctx)
{
    return (ctx->status_flags & BRELL_STATUS_APPLIED) != 0;
}

// Rounds up to the next multiple of alignment, which must not be zero because it is a divisor. For
// example 100 with alignment 64 gives (100 + 63) / 64 = 2, times 64 = 128, while 128 stays 128.
// The sum is done in 64 bits, so sizes near the 32-bit limit do not wrap.
uint64_t round_up(uint64_t value, uint32_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// Model input or output number `index` (NULL outside the list).
const oru_tensor_online *model_io_tensor(const oru_list_interface_t *list, uint32_t index)
{
    // The index comes from the caller's record, so it is checked against the list before the
    // element is fetched.
    if (list == nullptr || index >= list->count) {
        return nullptr;
    }
    return online_tensor_ptr_list_get_element(list, index);
}

// Same contract as model_io_tensor, but over the context's own list of online tensors, whose
// elements are reached by address rather than stored as pointers.
const oru_tensor_online *online_tensor(const brell_ctx_t *ctx, uint32_t index)
{
    if (ctx->online_tensors == nullptr || index >= ctx->online_tensors->count) {
        return nullptr;
    }
    return online_tensor_list_get_element_ptr(ctx->online_tensors, index);
}

// Picks the tensor by kind and index, then combines its offline description (size, dims, type,
// scaling) with the online data address. The kind also decides where the alignment comes from and
// whether the size is rounded. An unknown kind leaves t NULL and ends in the same ORU_FAIL as a
// bad index.
ORU_RESULT get_tensor_info(const brell_ctx_t *ctx, oru_tensor_info_t *info)
{
    if (ctx == nullptr || info == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    ORU_ENSURE(applied(ctx), ORU_FAIL, "Tensor information is available once the instance is applied\n");
    const oru_tensor_online *t = nullptr;
    uint32_t alignment = 1;
    bool round = true;
    switch (info->input_or_output) {
    case ORU_TENSOR_MODEL_INPUT:
        t = model_io_tensor(ctx->model_input_tensors, info->index);
        break;
    case ORU_TENSOR_MODEL_OUTPUT:
        t = model_io_tensor(ctx->model_output_tensors, info->index);
        // Outputs take their alignment from the model header rather than from the tensor, which is
        // why the descriptor lookup below skips them.
        alignment = get_alignment_requriement(ctx->oru_model.oru_header);
        break;
    case ORU_TENSOR_ONLINE:
        t = online_tensor(ctx, info->index);
        // Online tensors report their plain size as aligned_size: 100 bytes with alignment 64
        // stays 100, where a model input would report 128.
        round = false;
        break;
    default:
        break;
    }
    if (t == nullptr || t->offline_tensor == nullptr) {
        ORU_RUNTIME_ERROR("tensor == NULL", ORU_FAIL);
        return ORU_FAIL;
    }
    const oru_tensor_offline *d = t->offline_tensor;
    if (info->input_or_output != ORU_TENSOR_MODEL_OUTPUT) {
        // A descriptor without a buffer alignment asks for none.
        alignment = oru_tensor_offline_get_padding_size(d);
        // Replacing 0 with 1 also keeps round_up from dividing by zero; with 1 the size comes back
        // unchanged.
        if (alignment == 0) {
            alignment = 1;
        }
    }
    const uint64_t bytes = oru_tensor_offline_get_size_in_bytes(d);
    info->tensor_size = static_cast<uint32_t>(bytes);
    info->aligned_size = static_cast<uint32_t>(round ? round_up(bytes, alignment) : bytes);
    info->alignment = alignment;
    info->num_dims = oru_tensor_offline_get_ndim(d);
    // Copies every dimension slot, not just the first num_dims, and clears the strides so that
    // slots the stride helpers below do not fill read as 0.
    for (uint32_t i = 0; i < ORU_TENSOR_MAX_DIMS; ++i) {
        info->dims[i] = static_cast<uint32_t>(d->dims[i]);
        info->stride[i] = 0;
    }
    info->element_type = static_cast<uint16_t>(oru_tensor_offline_get_data_type(d));
    // The real value of one quantisation step: step_size x 2^-Q.
    info->scale = std::ldexp(static_cast<float>(d->step_size), -static_cast<int>(oru_tensor_offline_get_step_size_q(d)));
    info->zero = d->zero;
    info->address = t->data;
    // Must come after the general copy: for a CSF tensor the dimension count and dims written
    // above are replaced by the CSF ones.
    if (oru_tensor_offline_is_csf(d)) {
        info->num_dims = CSF_TENSOR_DIM_NUM;
        oru_tensor_offline_get_csf_dims(d, info->dims);
        oru_tensor_offline_get_csf_strides(d, info->stride);
    } else {
        oru_tensor_offline_get_non_csf_strides(d, info->stride);
    }
    // Bit 0 says what the bytes are: a tensor flagged compressed that a layer
    // writes plain holds plain elements.
    if (oru_adaptor_tensor_holds_streams(&ctx->oru_model, d)) {
        info->flags |= ORU_TENSOR_INFO_FLAG_COMPRESSED;
    } else {
        info->flags &= static_cast<uint16_t>(~ORU_TENSOR_INFO_FLAG_COMPRESSED);
    }
    return ORU_SUCCESS;
}

// Narrower than get_tensor_info: it accepts only model inputs and outputs, does not require the
// instance to be applied, and reports the size without rounding. A bad kind or index gives
// ORU_INVALID_PARAMETER here, not ORU_FAIL.
ORU_RESULT get_tensor_size_info(const brell_ctx_t *ctx, oru_tensor_size_info_t *info)
{
    if (ctx == nullptr || info == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    const oru_list_interface_t *list = nullptr;
    if (info->input_or_output == ORU_TENSOR_MODEL_INPUT) {
        list = ctx->model_input_tensors;
    } else if (info->input_or_output == ORU_TENSOR_MODEL_OUTPUT) {
        list = ctx->model_output_tensors;
    } else {
        return ORU_INVALID_PARAMETER;
    }
    const oru_tensor_online *t = model_io_tensor(list, info->index);
    if (t == nullptr || t->offline_tensor == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    info->size = static_cast<uint32_t>(oru_tensor_offline_get_size_in_bytes(t->offline_tensor));
    return ORU_SUCCESS;
}

// Counts from the parsed model rather than from the context's tensor lists. Any kind other than
// ORU_TENSOR_MODEL_INPUT is answered with the output count.
ORU_RESULT get_ports_num(const brell_ctx_t *ctx, oru_ports_info_t *info)
{
    if (ctx == nullptr || info == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    // Layer index -1 asks for the model's own inputs or outputs instead of those of one layer. The
    // result is signed, and a negative count is refused before the cast would turn it into a huge
    // unsigned size.
    const int32_t count = info->input_or_output == ORU_TENSOR_MODEL_INPUT
                              ? get_layer_input_tensor_count(&ctx->oru_model, -1)
                              : get_layer_output_tensor_count(&ctx->oru_model, -1);
    ORU_ENSURE(count >= 0, ORU_INVALID_PARAMETER, "Model has no list of its inputs and outputs\n");
    info->size = static_cast<uint32_t>(count);
    return ORU_SUCCESS;
}

// Reads the model header directly, so a context whose model has no header is refused like a NULL
// argument. Three answers are single bits of model_flag: with 9 (binary 1001), model_type is 0
// (bit 2), compressed_model is 1 (bit 0) and fallback_enabled is 1 (bit 3).
ORU_RESULT get_model_meta_info(const brell_ctx_t *ctx, oru_model_meta_info_t *info)
{
    if (ctx == nullptr || info == nullptr || ctx->oru_model.oru_header == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    const oru_model_header *h = ctx->oru_model.oru_header;
    info->model_type = (h->model_flag >> 2) & 1u;
    info->target_type = h->model_target;
    info->kesu_ver = h->kesu_version;
    info->model_size = h->model_size;
    // The graph is optional here: without one the layer count is 0 and the call still succeeds.
    info->layer_count = ctx->oru_model.oru_graph == nullptr ? 0 : ctx->oru_model.oru_graph->layer_num;
    info->compressed_model = h->model_flag & 1u;
    info->fallback_enabled = (h->model_flag >> 3) & 1u;
    info->scratch_io = 1;
    return ORU_SUCCESS;
}

ORU_RESULT get_client_perf_cfg(brell_ctx_t *ctx, oru_client_perf_config_t *info)
{
    if (ctx == nullptr || info == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    // The adaptor fills a local copy first, so a failure leaves the caller's record untouched.
    offload_manager_client_config cfg{};
    const ORU_RESULT ret = oru_adaptor_get_client_perf_cfg(&ctx->adaptor_handle, &cfg);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    info->ftrt_ratio = cfg.ftrt_ratio;
    info->fps = cfg.frames_per_second;
    info->priority = static_cast<oru_client_priority>(cfg.priority);
    // As with tensor flags, only the non-real-time bit changes and the remaining bits stay as the
    // caller set them.
    if (cfg.non_real_time_flag != 0) {
        info->flags |= ORU_CLIENT_PERF_FLAG_NON_REAL_TIME;
    } else {
        info->flags &= ~ORU_CLIENT_PERF_FLAG_NON_REAL_TIME;
    }
    return ORU_SUCCESS;
}

// The core information of core `id`; NULL with *ret set when unavailable.
const oru_mla_core_info_ext_t *find_core(uint32_t id, ORU_RESULT *ret)
{
    // Having no accelerator information and having zero cores are treated alike, as
    // ORU_MLA_NOT_AVAILABLE; a wrong id on a present accelerator is ORU_FAIL.
    const oru_mla_info_t *info = get_mla_info();
    if (info == nullptr || info->num_cores == 0) {
        printf("Can't retrieve MLA information\n");
        *ret = ORU_MLA_NOT_AVAILABLE;
        return nullptr;
    }
    // Ids count from 0, so with 2 cores only 0 and 1 pass. The second bound keeps the index below
    // ORU_MAX_MLA_CORES even if num_cores reports more.
    if (id >= info->num_cores || id >= ORU_MAX_MLA_CORES) {
        printf("Core ID provided is not within range of number of cores available\n");
        *ret = ORU_FAIL;
        return nullptr;
    }
    return &info->core_info[id];
}

// The core a property record names by its id: NULL with *ret set for a NULL
// record or a core that is not there.
template <typename Info>
const oru_mla_core_info_ext_t *core_of(const Info *info, ORU_RESULT *ret)
{
    // Has to precede find_core, whose argument is read from the record. The template lets both
    // core record types share this check, as it needs nothing but an id member.
    if (info == nullptr) {
        *ret = ORU_INVALID_PARAMETER;
        return nullptr;
    }
    return find_core(info->id, ret);
}

ORU_RESULT get_mla_core_info(oru_mla_core_info_t *info)
{
    ORU_RESULT ret = ORU_SUCCESS;
    // The record is input and output at once: its id selects the core, the other fields receive
    // the answer. ret matters only when core is NULL.
    const oru_mla_core_info_ext_t *core = core_of(info, &ret);
    if (core == nullptr) {
        return ret;
    }
    info->version = core->version;
    info->mac = core->mac_count;
    return ORU_SUCCESS;
}

ORU_RESULT get_mla_core_info_ext(oru_mla_core_info_ext_t *info)
{
    ORU_RESULT ret = ORU_SUCCESS;
    const oru_mla_core_info_ext_t *core = core_of(info, &ret);
    if (core == nullptr) {
        return ret;
    }
    // Copied field by field, although both sides have the same type, so the id the caller wrote
    // stays as it was.
    info->version = core->version;
    info->mac_count = core->mac_count;
    info->input_tcm_size = core->input_tcm_size;
    info->weight_tcm_size = core->weight_tcm_size;
    info->output_tcm_size = core->output_tcm_size;
    info->ubuf_size = core->ubuf_size;
    return ORU_SUCCESS;
}

ORU_RESULT get_mla_num(uint32_t *count)
{
    if (count == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    const oru_mla_info_t *info = get_mla_info();
    // Missing accelerator information is a valid answer here, 0 cores with ORU_SUCCESS, whereas
    // find_core reports it as an error. Callers can therefore use this query to probe for an
    // accelerator.
    if (info == nullptr) {
        printf("Can't retrieve MLA information\n");
        *count = 0;
        return ORU_SUCCESS;
    }
    *count = info->num_cores;
    return ORU_SUCCESS;
}

ORU_RESULT get_mla_affinity(brell_ctx_t *ctx, oru_mla_affinity_t *affinity)
{
    if (ctx == nullptr || affinity == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    // The adaptor is asked only when the instance was set to use the MLA; otherwise the record is
    // left unwritten.
    ORU_ENSURE(uses_mla(ctx), ORU_MLA_NOT_AVAILABLE, "MLA usage not enabled, can't retrieve MLA affinity\n");
    return oru_adaptor_get_mla_affinity(&ctx->adaptor_handle, affinity);
}

// Counts the layers flagged for execution by the adaptor, going by layer flags alone without
// asking the adaptor. An instance that does not use the MLA gets ORU_MLA_NOT_AVAILABLE and no
// counts.
ORU_RESULT get_offload_summary(const brell_ctx_t *ctx, oru_mla_offload_summary_t *info)
{
    if (ctx == nullptr || info == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    if (!uses_mla(ctx)) {
        return ORU_MLA_NOT_AVAILABLE;
    }
    info->offload_cnt = 0;
    info->reject_cnt = 0;
    // The NULL test sits in the loop condition, so a context without a layer list reports zero
    // offloaded layers and succeeds. Empty slots in the list are skipped.
    for (int32_t i = 0; ctx->layers != nullptr && i < ctx->layers->count; ++i) {
        const oru_op_layer *layer = ctx->layers->layers[i];
        if (layer != nullptr && (layer->flags & ORU_LAYER_FLAG_ADAPTOR_EXEC) != 0) {
            ++info->offload_cnt;
        }
    }
    return ORU_SUCCESS;
}

// Reports whole-buffer sizes next to the sizes of selected sections inside them, all taken from
// the memory plan helpers. Each section id belongs to one buffer type, so scratch sections must be
// asked with s and persistent ones with p.
ORU_RESULT get_memory_info(const brell_ctx_t *ctx, oru_memory_footprint_info_t *info)
{
    if (ctx == nullptr || info == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    const uint32_t s = ORU_MEM_BUFFER_TYPE_SCRATCH;
    const uint32_t p = ORU_MEM_BUFFER_TYPE_PERSISTENT;
    info->model_buf_size = get_oru_mem_buffer_size(ctx, ORU_MEM_BUFFER_TYPE_MODEL);
    info->scratch_total = get_oru_mem_buffer_size(ctx, s);
    info->persistent_total = get_oru_mem_buffer_size(ctx, p);
    info->scratch_tensor = get_oru_mem_section_size(ctx, s, ORU_SCRATCH_MEM_SECTION_RUNTIME_TENSOR);
    info->adaptor_scratch_mem = get_oru_mem_section_size(ctx, s, ORU_SCRATCH_MEM_SECTION_ADAPTOR_TENSOR);
    info->persistent_tensor = get_oru_mem_section_size(ctx, p, ORU_PERSISTENT_MEM_SECTION_PERSISTENT_TENSOR);
    info->adaptor_persistent_mem = get_oru_mem_section_size(ctx, p, ORU_PERSISTENT_MEM_SECTION_ADAPTOR_STATIC_MEM);
    // The runtime's own bookkeeping is spread over four persistent sections and reported as one
    // sum; a new section of that sort has to be added here to be counted.
    info->runtime_ctx_mem = get_oru_mem_section_size(ctx, p, ORU_PERSISTENT_MEM_SECTION_ONLINE_LAYER) +
                            get_oru_mem_section_size(ctx, p, ORU_PERSISTENT_MEM_SECTION_BRELL_CTX) +
                            get_oru_mem_section_size(ctx, p, ORU_PERSISTENT_MEM_SECTION_INPUT_TENSOR) +
                            get_oru_mem_section_size(ctx, p, ORU_PERSISTENT_MEM_SECTION_OUTPUT_TENSOR);
    return ORU_SUCCESS;
}

ORU_RESULT get_workload_info(brell_ctx_t *ctx, oru_mla_workload_info_t *info)
{
    if (ctx == nullptr || info == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    // Both conditions share ORU_FAIL, so the caller cannot tell an instance without MLA use from
    // one that is not applied yet.
    if (!uses_mla(ctx) || !applied(ctx)) {
        return ORU_FAIL;
    }
    return oru_adaptor_offload_manager_get_property(&ctx->adaptor_handle, OFFLOAD_PROPERTY_CORE_CYCLES,
                                                    &info->mla_cycles);
}

// A negative count is ruled out before the cast; otherwise -1 would become 4294967295 and let
// nearly any index through. The slot itself may hold NULL, so callers test the result in either
// case.
oru_op_layer *layer_at(const brell_ctx_t *ctx, uint32_t index)
{
    if (ctx->layers == nullptr || ctx->layers->count < 0 || index >= static_cast<uint32_t>(ctx->layers->count)) {
        return nullptr;
    }
    return ctx->layers->layers[index];
}

ORU_RESULT get_layer_offload_info(brell_ctx_t *ctx, oru_mla_offload_info_t *info)
{
    if (ctx == nullptr || info == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    if (!uses_mla(ctx)) {
        return ORU_MLA_NOT_AVAILABLE;
    }
    oru_op_layer *layer = layer_at(ctx, info->index);
    if (layer == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    // The type is filled in for layers that are not offloaded too; for those the call ends
    // successfully with is_offloaded 0 and the adaptor is not asked for details.
    info->layer_type = layer->type;
    if ((layer->flags & ORU_LAYER_FLAG_ADAPTOR_EXEC) == 0) {
        info->is_offloaded = 0;
        return ORU_SUCCESS;
    }
    // Set before the adaptor call, so the flag reads 1 even if fetching the details fails; the
    // return code tells whether the rest of the record is usable.
    info->is_offloaded = 1;
    return oru_adaptor_get_offload_info(&ctx->adaptor_handle, layer, info);
}

// HW_JOB records keep the type the layer was compiled from at byte 16.
constexpr uint32_t kHwJobOriginalTypeOffset = 16;

// Unlike get_layer_offload_info this needs neither MLA use nor the adaptor, since both answers
// come from the layer itself.
ORU_RESULT get_layer_info(const brell_ctx_t *ctx, oru_layer_info_t *info)
{
    if (ctx == nullptr || info == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    const oru_op_layer *layer = layer_at(ctx, info->index);
    if (layer == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    info->type = layer->type;
    const oru_op_layer_offline *record = layer->offline_layer_ptr;
    // A HW_JOB layer reports its original type only if the record is long enough to hold it: 16 +
    // 4 = 20 bytes. A shorter or missing record leaves the answer at HW_JOB.
    if (layer->type == ORU_LAYER_TYPE_HW_JOB && record != nullptr &&
        record->size >= static_cast<int32_t>(kHwJobOriginalTypeOffset + sizeof(uint32_t))) {
        // The field is reached as raw bytes at a fixed offset, and memcpy reads it without
        // assuming alignment or a matching struct.
        memcpy(&info->type, reinterpret_cast<const uint8_t *>(record) + kHwJobOriginalTypeOffset, sizeof(uint32_t));
    }
    info->is_offloaded = (layer->flags & ORU_LAYER_FLAG_ADAPTOR_EXEC) != 0 ? 1 : 0;
    return ORU_SUCCESS;
}

ORU_RESULT get_clock_info(brell_ctx_t *ctx, oru_mla_clock_info_t *info)
{
    if (ctx == nullptr || info == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    // The adaptor writes straight into the caller's record, so the fields should be relied on only
    // when the result is ORU_SUCCESS.
    const ORU_RESULT ret =
        oru_adaptor_offload_manager_get_property(&ctx->adaptor_handle, OFFLOAD_PROPERTY_CLOCK_INFO, info);
    if (ret != ORU_SUCCESS) {
        printf("Can't retrieve MLA clock information\n");
    }
    return ret;
}

// Describes one online tensor for dumping its contents. It shares the applied check and the error
// path of get_tensor_info, but reports slice and row strides instead of one stride per dimension,
// and no aligned size.
ORU_RESULT get_dump_tensor_info(const brell_ctx_t *ctx, oru_dump_tensor_info_t *info)
{
    if (ctx == nullptr || info == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    if (!applied(ctx)) {
        return ORU_FAIL;
    }
    const oru_tensor_online *t = online_tensor(ctx, info->index);
    if (t == nullptr || t->offline_tensor == nullptr) {
        ORU_RUNTIME_ERROR("tensor == NULL", ORU_FAIL);
        return ORU_FAIL;
    }
    const oru_tensor_offline *d = t->offline_tensor;
    for (uint32_t i = 0; i < ORU_TENSOR_MAX_DIMS; ++i) {
        info->dims[i] = d->dims[i];
    }
    info->ndims = oru_tensor_offline_get_ndim(d);
    info->data_type = static_cast<int>(oru_tensor_offline_get_data_type(d));
    // Asks what the buffer actually holds, as get_tensor_info does, because a tensor flagged
    // compressed may hold plain elements.
    info->is_data_compressed = oru_adaptor_tensor_holds_streams(&ctx->oru_model, d) ? 1 : 0;
    info->dims_form = d->dims_form;
    // Both strides are stored as eight times the helper's value, so 32 becomes 256; readers of the
    // record must use the scaled unit.
    info->slice_stride = oru_tensor_offline_get_slice_stride(d) * 8u;
    info->row_stride = oru_tensor_offline_get_row_stride(d) * 8u;
    // Hands out the live buffer address, not a copy, so later writes to the tensor show through
    // it.
    info->data = t->data;
    return ORU_SUCCESS;
}

ORU_RESULT get_model_platform_info(const brell_ctx_t *ctx, oru_model_platform_info_t *info)
{
    // The two missing pointers give different codes: ORU_INVALID_PARAMETER for the record,
    // ORU_FAIL for the instance. A model without a platform section also ends in ORU_FAIL.
    if (info == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    ORU_ENSURE(ctx != nullptr, ORU_FAIL, "Model info not available\n");
    const oru_section_platform_info *platform = ctx->oru_model.platform_info;
    ORU_ENSURE(platform != nullptr, ORU_FAIL, "Model platform info not available\n");
    info->input_tcm_size = platform->input_tcm_size;
    info->weight_tcm_size = platform->weight_tcm_size;
    info->output_tcm_size = platform->output_tcm_size;
    return ORU_SUCCESS;
}

// Head of the VOTING_CYCLES section.
constexpr uint32_t kVotingCyclesHeadSize = 16;

// Checks that count four-byte elements starting at offset end within the section. Offset 16 with 8
// elements ends at 48, so a section of 48 bytes passes and one of 47 does not. Widening to 64 bits
// matters: an offset near the 32-bit limit would otherwise wrap to a small sum and pass.
bool array_inside(uint32_t offset, uint64_t count, uint32_t section_size)
{
    return static_cast<uint64_t>(offset) + count * 4u <= section_size;
}

// Validates the voting cycles section and returns pointers into it, copying nothing, so the
// results last only as long as the section's memory. The head holds two one-byte counts at bytes 0
// and 1, then three 32-bit offsets at 4, 8 and 12, measured from the section start.
ORU_RESULT get_cycle_table(const brell_ctx_t *ctx, oru_offline_cycle_table_info_t *info)
{
    if (ctx == nullptr || info == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    if (!ctx->is_new_path) {
        return ORU_UNSUPPORTED_PROP;
    }
    uint8_t *section = brell_get_voting_cycles(ctx);
    const uint32_t size = oru_model_parser_get_section_size(ctx->oru_parser, ORU_SECTION_TYPE_VOTING_CYCLES);
    ORU_ENSURE(section != nullptr, ORU_FAIL, "Model has no voting cycles table\n");
    // The head must be known to fit before its counts and offsets are read just below.
    ORU_ENSURE(size >= kVotingCyclesHeadSize, ORU_INVALID_MODEL,
               "Voting cycles table of %u bytes is too small\n", size);
    const uint8_t mac_num = section[0];
    const uint8_t bu_num = section[1];
    uint32_t mac_offset = 0;
    uint32_t bu_offset = 0;
    uint32_t cycles_offset = 0;
    memcpy(&mac_offset, section + 4, sizeof(uint32_t));
    memcpy(&bu_offset, section + 8, sizeof(uint32_t));
    memcpy(&cycles_offset, section + 12, sizeof(uint32_t));
    // The cycles array has one entry for each pair of bu and mac: 3 and 4 give 12 entries, or 48
    // bytes. The record is filled only after all three arrays pass, so a malformed section leaves
    // it untouched.
    ORU_ENSURE(array_inside(mac_offset, mac_num, size) && array_inside(bu_offset, bu_num, size) &&
               array_inside(cycles_offset, static_cast<uint64_t>(bu_num) * mac_num, size), ORU_INVALID_MODEL,
               "Voting cycles table reaches past its section\n");
    info->num_mac_count = mac_num;
    info->num_bu_count = bu_num;
    info->mac_data = reinterpret_cast<uint32_t *>(section + mac_offset);
    info->bu_data = reinterpret_cast<float *>(section + bu_offset);
    info->cycles_data = reinterpret_cast<float *>(section + cycles_offset);
    return ORU_SUCCESS;
}

}  // namespace

ORU_RESULT oru_get_property_internal(oruh_t handle, uint32_t property_id, void *record)
{
    // A NULL context is not refused here, because the runtime version, model alignment and MLA
    // core queries work without an instance. The record's real type cannot be checked, so the
    // caller must pass the one that belongs to property_id.
    brell_ctx_t *ctx = oruh_manager_get_oru_instance(handle);
    switch (property_id) {
    case ORU_PROP_SCRATCH_MEM:
    case ORU_PROP_PERSISTENT_MEM: {
        if (ctx == nullptr || record == nullptr) {
            return ORU_INVALID_PARAMETER;
        }
        auto *info = static_cast<oru_memory_info_t *>(record);
        // Only memory_size is written; whatever else the caller stored in the record stays.
        info->memory_size = oru_get_caller_buffer_size(ctx, property_id == ORU_PROP_SCRATCH_MEM
                                                                ? ORU_MEM_BUFFER_TYPE_SCRATCH
                                                                : ORU_MEM_BUFFER_TYPE_PERSISTENT);
        return ORU_SUCCESS;
    }
    case ORU_PROP_TENSOR_INFO:
        return get_tensor_info(ctx, static_cast<oru_tensor_info_t *>(record));
    case ORU_PROP_PORTS_NUM:
        return get_ports_num(ctx, static_cast<oru_ports_info_t *>(record));
    case ORU_PROP_ORURT_INFO: {
        if (record == nullptr) {
            return ORU_INVALID_PARAMETER;
        }
        auto *info = static_cast<oru_rt_info_t *>(record);
        info->version = get_runtime_version();
        info->flags = ORU_RUNTIME_INFO_FLAGS;
        return ORU_SUCCESS;
    }
    case ORU_PROP_MODEL_ALIGNMENT:
        if (record == nullptr) {
            return ORU_INVALID_PARAMETER;
        }
        *static_cast<uint32_t *>(record) = ORU_MODEL_ALIGNMENT;
        return ORU_SUCCESS;
    case ORU_PROP_MODEL_META_INFO:
        return get_model_meta_info(ctx, static_cast<oru_model_meta_info_t *>(record));
    case ORU_PROP_CLIENT_PERF_CFG:
        return get_client_perf_cfg(ctx, static_cast<oru_client_perf_config_t *>(record));
    case ORU_PROP_MLA_CORE_INFO:
        return get_mla_core_info(static_cast<oru_mla_core_info_t *>(record));
    case ORU_PROP_MLA_NUM:
        return get_mla_num(static_cast<uint32_t *>(record));
    case ORU_PROP_MLA_AFFINITY:
        return get_mla_affinity(ctx, static_cast<oru_mla_affinity_t *>(record));
    case ORU_PROP_MODEL_NAME:
        // The record is the address of a string pointer and receives the instance's own pointer,
        // not a copy, so the caller must not free it. A model without a name is logged, yet still
        // answered with NULL and ORU_SUCCESS.
        if (ctx == nullptr || record == nullptr) {
            return ORU_INVALID_PARAMETER;
        }
        *static_cast<const char **>(record) = ctx->model_name;
        if (ctx->model_name == nullptr) {
            printf("Model name is NULL\n");
        }
        return ORU_SUCCESS;
    case ORU_PROP_LEGACY_TENSOR_SIZE_INFO:
        return get_tensor_size_info(ctx, static_cast<oru_tensor_size_info_t *>(record));
    case ORU_PROP_LEGACY_MLA_OFFLOAD_SUMMARY:
        return get_offload_summary(ctx, static_cast<oru_mla_offload_summary_t *>(record));
    case ORU_INT_PROP_MEMORY_INFO:
        return get_memory_info(ctx, static_cast<oru_memory_footprint_info_t *>(record));
    case ORU_INT_PROP_MLA_WORKLOAD_INFO:
        return get_workload_info(ctx, static_cast<oru_mla_workload_info_t *>(record));
    case ORU_INT_PROP_MLA_LAYER_OFFLOAD_INFO:
        return get_layer_offload_info(ctx, static_cast<oru_mla_offload_info_t *>(record));
    case ORU_INT_PROP_LAYER_INFO:
        return get_layer_info(ctx, static_cast<oru_layer_info_t *>(record));
    case ORU_INT_PROP_MLA_CLOCK_INFO:
        return get_clock_info(ctx, static_cast<oru_mla_clock_info_t *>(record));
    case ORU_INT_PROP_DUMP_TENSOR_INFO:
        return get_dump_tensor_info(ctx, static_cast<oru_dump_tensor_info_t *>(record));
    case ORU_INT_PROP_MLA_CORE_INFO_EXT:
        return get_mla_core_info_ext(static_cast<oru_mla_core_info_ext_t *>(record));
    case ORU_INT_PROP_MODEL_PLATFORM_INFO:
        return get_model_platform_info(ctx, static_cast<oru_model_platform_info_t *>(record));
    case ORU_INT_PROP_CYCLE_TABLE:
        return get_cycle_table(ctx, static_cast<oru_offline_cycle_table_info_t *>(record));
    default:
        return ORU_UNSUPPORTED_PROP;
    }
}

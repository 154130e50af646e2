// Legacy path per layer: initialisation (translation, requirements, static
// memory, op init and completion), linking, job registration, execution,
// re-binding after a new scratch buffer, offload information and release.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstring>

#include "kesu_hal_legacy_reach.h"
#include "oru_adaptor_legacy_internal.h"
#include "oru_adaptor_paths.h"
#include "oru_event.h"
#include "oru_log.h"
#include "oru_memory_manager.h"

using namespace hal_legacy;

namespace {

kesu_hal_ctx_t hal_ctx(const adaptor_ctx_t *handle)
{
    return static_cast<kesu_hal_ctx_t>(handle->ctx_custom.ctx_legacy.hal_ctx.memory);
}

bool op_info_enabled(const adaptor_ctx_t *handle)
{
    const oru_event_config_t *events = handle->ctx_common.event_cfg_ptr;
    return events != nullptr && (events->flags & ORU_EVENT_FLAG_OFFLOAD_OP_INFO) != 0;
}

// The op's static memory holds its node configurations from its start, the
// completion packets behind them, then the HAL's own records: the jobs read
// the first and write the second; the records are registered nowhere.
ORU_RESULT register_node_memory(adaptor_ctx_t *handle, uint8_t *static_mem, const kesu_hal_op_req &op_req)
{
    if (static_mem == nullptr) return ORU_SUCCESS;
    ORU_RESULT ret = ORU_SUCCESS;
    if (op_req.cfg_mem_size != 0)
        ret = oru_adaptor_offload_manager_register_client_buffer(
            handle, ADAPTOR_BUFFER_TYPE_HAL | ADAPTOR_BUFFER_READ_ONLY, static_mem, op_req.cfg_mem_size);
    if (ret == ORU_SUCCESS && op_req.coproc_mem_size != 0)
        ret = oru_adaptor_offload_manager_register_client_buffer(handle, ADAPTOR_BUFFER_TYPE_HAL,
                                                                 static_mem + op_req.cfg_mem_size,
                                                                 op_req.coproc_mem_size);
    return ret;
}

// Steps of the initialisation after the translation; the caller frees it.
ORU_RESULT init_translated_layer(adaptor_ctx_t *handle, oru_op_layer *layer, void *scratch,
                                 const adaptor_translate &translation)
{
    const unsigned index = layer->layer_index;
    // The HAL configures a global average pool but cannot re-bind its input
    // and output, which every execution and every new preparation does: such
    // a layer would be accepted here and then fail each run. Refuse it now.
    ORU_ENSURE(translation.type != KESU_HAL_GLOBAL_AVERAGE_POOL, ORU_FAIL,
               "Layer %u: global average pool cannot have its buffers re-bound on the accelerator, refused\n", index);
    auto *octx = static_cast<adaptor_op_ctx_legacy_t *>(oru_memory_manager_aligned_alloc(
        &handle->ctx_common.mem_mgr, sizeof(adaptor_op_ctx_legacy_t), ORU_ADAPTOR_LEGACY_OP_CTX_ALIGN));
    ORU_ENSURE(octx != nullptr, ORU_RESOURCE_FAILURE, "Error allocating kesu_context memory for layer %u\n", index);
    memset(octx, 0, sizeof(*octx));
    layer->kesu_context = octx;

    kesu_hal_op_req op_req;
    memset(&op_req, 0, sizeof(op_req));
    ORU_ENSURE(kesu_hal_get_req(translation.hal_layer, translation.type, &op_req, handle->ctx_common.driver_handle,
                                nullptr) == hal_legacy::HAL_SUCCESS,
               ORU_FAIL, "Error getting layer %u memory requirements\n", index);
    octx->mem_req.scratch_size = op_req.process_scratch_size;
    octx->mem_req.static_size = op_req.static_mem_size;

    uint8_t *static_mem = nullptr;
    if (op_req.static_mem_size != 0) {
        static_mem = static_cast<uint8_t *>(oru_memory_manager_aligned_alloc(
            &handle->ctx_common.mem_mgr, op_req.static_mem_size, ORU_ADAPTOR_LEGACY_STATIC_ALIGN));
        ORU_ENSURE(static_mem != nullptr, ORU_RESOURCE_FAILURE, "Error allocating hal static memory for layer %u\n", index);
        memset(static_mem, 0, op_req.static_mem_size);
    }
    octx->static_memory = static_mem;

    const bool with_info = op_info_enabled(handle);
    kesu_hal_op_kesu_info hal_info;
    memset(&hal_info, 0, sizeof(hal_info));
    kesu_hal_t op = nullptr;
    ORU_ENSURE(kesu_hal_op_init_legacy(&op, translation.hal_layer, translation.type, static_mem, &op_req,
                                       with_info ? &hal_info : nullptr,
                                       handle->ctx_common.driver_handle) == hal_legacy::HAL_SUCCESS &&
                   op != nullptr,
               ORU_FAIL, "Error in kesu_hal_op_init_legacy for layer %u\n", index);
    octx->hal_handle = op;
    if (with_info) {
        oru_offload_op_info_t info;
        memset(&info, 0, sizeof(info));
        info.layer_index = index;
        offload_op_info_translation(&info, &hal_info, &translation);
        layer_callback_handler(layer, ORU_INT_EVENT_OFFLOAD_OP_INFO, &info);
    }
    layer->flags |= ORU_LAYER_FLAG_ADAPTOR_EXEC;
    ORU_ENSURE(op_req.process_scratch_size == 0 || scratch != nullptr, ORU_FAIL,
               "process mem required but NULL buffer given for layer %u\n", index);
    const uint8_t scratch_type = static_cast<uint8_t>(handle->ctx_common.oru_buffer_mem_types.scratch_mem_type);
    void *hal_scratch = scratch == nullptr ? nullptr : oru_adaptor_legacy_scratch_addr(scratch);
    ORU_ENSURE(kesu_hal_op_init_complete(op, translation.hal_layer, translation.type, &op_req, hal_scratch,
                                         scratch_type) == hal_legacy::HAL_SUCCESS,
               ORU_FAIL, "Error in kesu_hal_op_init_complete for layer %u\n", index);
    // The plan follows the layer's record; its tensors may be smaller than
    // the record makes the nodes touch. Nothing runs before this check.
    ORU_RESULT reach = oru_adaptor_legacy_check_reach(layer, op, hal_scratch, op_req.process_scratch_size);
    if (reach != ORU_SUCCESS) return reach;
    reach = register_node_memory(handle, static_mem, op_req);
    if (reach != ORU_SUCCESS) return reach;
    if (hal_ctx(handle) != nullptr) {
        ORU_ENSURE(kesu_hal_set_hal_ctx(op, hal_ctx(handle)) == hal_legacy::HAL_SUCCESS, ORU_FAIL,
                   "Error in setting HAL context for layer %u\n", index);
    }
    octx->flags |= ADAPTOR_OP_CTX_FLAG_INITIALISED;
    return ORU_SUCCESS;
}

}  // namespace

ORU_RESULT oru_adaptor_init_layer_legacy(adaptor_ctx_t *handle, oru_op_layer *layer, void *scratch)
{
    ORU_ENSURE(handle != nullptr && layer != nullptr, ORU_FAIL, "Invalid adaptor handle or oru layer\n");
    // An op context from an earlier preparation belonged to memory that is
    // carved again now.
    layer->kesu_context = nullptr;
    adaptor_translate translation;
    ORU_RESULT ret = oru_adaptor_legacy_translate(handle, layer, (handle->ctx_common.flags & ADAPTOR_FLAG_UBUF_DISABLED) != 0,
                                                  &translation);
    if (ret == ORU_SUCCESS) {
        ret = init_translated_layer(handle, layer, scratch, translation);
    }
    adaptor_translate_deinit(&translation);
    return ret;
}

ORU_RESULT offload_op_info_translation(oru_offload_op_info_t *info, const kesu_hal_op_kesu_info *hal_info,
                                       const adaptor_translate *translation)
{
    if (info == nullptr || hal_info == nullptr || translation == nullptr) {
        return ORU_FAIL;
    }
    switch (translation->type) {
    case KESU_HAL_GEMM_SUPER:
        info->info_type = ORU_OFFLOAD_LAYER_TYPE_GEMM;
        info->split_info.gemm.num_split_on_N = hal_info->split_info.gemm_split_info.num_split_on_N;
        info->split_info.gemm.num_split_on_M = hal_info->split_info.gemm_split_info.num_split_on_M;
        info->split_info.gemm.repeat_on_N = hal_info->split_info.gemm_split_info.repeate_on_N;
        info->split_info.gemm.repeat_on_M = hal_info->split_info.gemm_split_info.repeate_on_M;
        info->split_info.gemm.repeat_on_B = hal_info->split_info.gemm_split_info.repeate_on_B;
        break;
    case KESU_HAL_ADD_SUPER:
    case KESU_HAL_SUB_SUPER:
    case KESU_HAL_MUL_SUPER:
        info->info_type = ORU_OFFLOAD_LAYER_TYPE_ELEMWISE;
        info->split_info.elemwise.num_split_on_N = hal_info->split_info.elemwise_split_info.num_split_on_N;
        info->split_info.elemwise.num_split_on_K = hal_info->split_info.elemwise_split_info.num_split_on_K;
        info->split_info.elemwise.repeat_on_N = hal_info->split_info.elemwise_split_info.repeate_on_N;
        info->split_info.elemwise.repeat_on_K = hal_info->split_info.elemwise_split_info.repeate_on_K;
        break;
    case KESU_HAL_CONVOLUTION_SUPER:
    case KESU_HAL_CONVTRANSPOSE_SUPER:
    case KESU_HAL_MAX_POOL_SUPER:
    case KESU_HAL_AVERAGE_POOL_SUPER:
    case KESU_HAL_PER_CHAN_POST_PROC_SUPER:
        info->info_type = ORU_OFFLOAD_LAYER_TYPE_CONV;
        info->split_info.conv.num_split_on_X = hal_info->split_info.conv_split_info.num_split_on_X;
        info->split_info.conv.num_split_on_Y = hal_info->split_info.conv_split_info.num_split_on_Y;
        info->split_info.conv.num_split_on_Co = hal_info->split_info.conv_split_info.num_split_on_Co;
        info->split_info.conv.repeat_on_X = hal_info->split_info.conv_split_info.repeate_on_X;
        info->split_info.conv.repeat_on_Y = hal_info->split_info.conv_split_info.repeate_on_Y;
        info->split_info.conv.repeat_on_Co = hal_info->split_info.conv_split_info.repeate_on_Co;
        break;
    default:
        break;
    }
    info->act_steaming_en = hal_info->act_steaming_en;
    info->hw_cfg_extn_en = hal_info->hw_cfg_extn_en;
    info->num_hw_nodes = hal_info->num_hw_nodes;
    info->repeat_count = hal_info->repeat_count;
    info->weight_reuse = hal_info->weight_reuse;
    info->wgt_steaming_en = hal_info->wgt_steaming_en;
    return ORU_SUCCESS;
}

adaptor_op_ctx_legacy_t *oru_adaptor_op_ctx_get_head(adaptor_op_ctx_legacy_t *octx)
{
    return octx != nullptr && octx->head_ctx != nullptr ? octx->head_ctx : octx;
}

bool is_op_linked(const adaptor_op_ctx_legacy_t *octx)
{
    return octx != nullptr && octx->head_ctx != nullptr;
}

uint32_t acquire_merged_group_id_legacy(adaptor_ctx_t *handle)
{
    return handle->ctx_common.merged_group_count++;
}

ORU_RESULT oru_adaptor_link_layers_legacy(adaptor_ctx_t *handle, oru_op_layer *prev, oru_op_layer *cur)
{
    ORU_ENSURE(handle != nullptr && prev != nullptr && cur != nullptr, ORU_FAIL,
               "Invalid adaptor handle, prev_layer, or cur_layer\n");
    adaptor_op_ctx_legacy_t *pctx = oru_adaptor_legacy_op_ctx(prev);
    adaptor_op_ctx_legacy_t *cctx = oru_adaptor_legacy_op_ctx(cur);
    if (!oru_adaptor_legacy_op_initialised(pctx) || !oru_adaptor_legacy_op_initialised(cctx)) {
        return ORU_FAIL;
    }
    adaptor_op_ctx_legacy_t *head = oru_adaptor_op_ctx_get_head(pctx);
    // A layer whose nodes keep its output on the core (a scratch-buffer
    // session) never store it: only the next layer of its job reads it, from
    // there. When anything else reads the tensor from memory (a model output
    // port, another layer, another input of the next layer) the pair is not
    // linked, and the session check refuses the instance.
    if (hal_legacy::kesu_hal_op_keeps_output_on_core_legacy(pctx->hal_handle) &&
        oru_adaptor_output_read_elsewhere(prev, cur)) {
        printf("Layer %u keeps its output in a scratch-buffer session, but its output is read from memory as well\n",
               static_cast<unsigned>(prev->layer_index));
        return ORU_SUCCESS;
    }
    // The first layer's output stays in memory when the adaptor forces it,
    // when the layer asks for it (0x800, 0x1000), and whenever anything other
    // than the next layer's first input reads it (a model output port,
    // another layer, another input of the next layer): linked without it,
    // the pair would never store the bytes those readers read.
    kesu_hal_link_flags flags;
    memset(&flags, 0, sizeof(flags));
    if ((handle->ctx_common.flags & ADAPTOR_FLAG_FORCE_OUTPUT_WRITE_BACK) != 0 ||
        (prev->flags & (ORU_LAYER_FLAG_KEEP_OUTPUT_A | ORU_LAYER_FLAG_KEEP_OUTPUT_B)) != 0 ||
        oru_adaptor_output_read_elsewhere(prev, cur)) {
        flags.save_op1_outputs = 1;
    }
    flags.disable_data_link = 0;
    if (kesu_hal_link_legacy(head->hal_handle, cctx->hal_handle, flags, &cctx->link_info) != hal_legacy::HAL_SUCCESS) {
        return ORU_SUCCESS;
    }
    if (pctx->head_ctx != nullptr) {
        prev->flags &= ~ORU_LAYER_FLAG_GROUP_LAST;
    } else {
        prev->flags |= ORU_LAYER_FLAG_GROUP_HEAD;
        pctx->link_info.op_idx = 0;
        pctx->merged_group = acquire_merged_group_id_legacy(handle);
    }
    cur->flags |= ORU_LAYER_FLAG_GROUP_LAST | ORU_LAYER_FLAG_SKIPPABLE;
    cctx->head_ctx = head;
    cctx->merged_group = pctx->merged_group;
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_set_jobs_legacy(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    adaptor_op_ctx_legacy_t *octx = oru_adaptor_legacy_op_ctx(layer);
    ORU_ENSURE(handle != nullptr && octx != nullptr, ORU_FAIL, "Invalid adaptor handle, layer, or Kesu context\n");
    if (!oru_adaptor_legacy_op_initialised(octx)) {
        return ORU_SUCCESS;
    }
    // Only the linking marks a layer as the last member of a group, and a
    // linked member runs with its group's head, whose registration covers its
    // jobs. A layer carrying the mark without being linked still runs on its
    // own: left unregistered, it would hand the driver a job never translated.
    if ((layer->flags & ORU_LAYER_FLAG_GROUP_LAST) != 0) {
        ORU_ENSURE(is_op_linked(octx), ORU_FAIL,
                   "Layer %u is marked as the last member of a linked group but is not linked\n",
                   static_cast<unsigned>(layer->layer_index));
        return ORU_SUCCESS;
    }
    return kesu_hal_op_register(octx->hal_handle) == hal_legacy::HAL_SUCCESS ? ORU_SUCCESS : ORU_FAIL;
}

ORU_RESULT oru_adaptor_execute_legacy(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    adaptor_op_ctx_legacy_t *octx = oru_adaptor_legacy_op_ctx(layer);
    ORU_ENSURE(handle != nullptr && octx != nullptr && octx->hal_handle != nullptr, ORU_FAIL,
               "Invalid adaptor handle, oru layer, Kesu context, input, or output\n");
    hal_legacy::HAL_RESULT sts = hal_legacy::HAL_SUCCESS;
    if (oru_adaptor_profiling_enabled(handle)) {
        kesu_hal_op_debug_info profile;
        memset(&profile, 0, sizeof(profile));
        sts = kesu_hal_process_legacy(octx->hal_handle, &profile);
        oru_adaptor_deliver_profiling(handle, layer, &profile);
    } else {
        sts = kesu_hal_process_legacy(octx->hal_handle, nullptr);
    }
    ORU_ENSURE(sts == hal_legacy::HAL_SUCCESS, ORU_FAIL, "Failed to execute layer %u on kesu\n",
               static_cast<unsigned>(layer->layer_index));
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_get_offload_info_legacy(adaptor_ctx_t *handle, oru_op_layer *layer,
                                               oru_mla_offload_info_t *info)
{
    const adaptor_op_ctx_legacy_t *octx = oru_adaptor_legacy_op_ctx(layer);
    ORU_ENSURE(handle != nullptr && octx != nullptr && info != nullptr, ORU_FAIL,
               "Invalid adaptor handle, layer, Kesu context, or offload_info\n");
    oru_adaptor_fill_group_info(layer, octx->merged_group, info);
    info->is_loopback = octx->link_info.out_loopback_on;
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_deinit_layer_legacy(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    ORU_ENSURE(handle != nullptr && layer != nullptr, ORU_FAIL, "Invalid adaptor handle or layer\n");
    // The op context and the static memory belong to the adaptor's static
    // memory, which goes with the persistent buffer.
    layer->kesu_context = nullptr;
    return ORU_SUCCESS;
}

// Precompiled path at apply and per run: the HAL client in the adaptor's static
// memory, op initialisation with the first I/O binding, linking, bandwidth,
// commit, execution, I/O re-binding, offload information, release, and the
// HAL's events.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstring>

#include "kesu_hal_bw.h"
#include "kesu_hal_client.h"
#include "oru_adaptor_tensor_grid.h"
#include "oru_adaptor_new_internal.h"
#include "oru_adaptor_paths.h"
#include "oru_event.h"
#include "oru_handle.h"
#include "oru_log.h"
#include "oru_memory_manager.h"

namespace {

// Most tensors one side of an accelerator layer binds.
constexpr int32_t kMaxIoTensors = 9;

kesu_hal_per_client *hal_client(const adaptor_ctx_t *handle)
{
    return static_cast<kesu_hal_per_client *>(handle->ctx_custom.ctx_new.hal_per_client_handle);
}

// 1 when the tensor's home buffer lies in TCM.
uint32_t io_mem_type(const adaptor_ctx_t *handle, const oru_tensor_offline *t)
{
    const adaptor_buffer_mem_types_t &types = handle->ctx_common.oru_buffer_mem_types;
    ORU_MEM_TYPE home = types.scratch_mem_type;
    if (t != nullptr && (t->flags & ORU_TENSOR_FLAG_CONSTANT) != 0) {
        home = types.model_mem_type;
    } else if (t != nullptr && (t->flags & ORU_TENSOR_FLAG_PERSISTENT) != 0) {
        home = types.persistent_mem_type;
    }
    return home == ORU_MEM_TYPE_TCM ? MEMORY_TYPE_TCM : MEMORY_TYPE_DDR;
}

void fill_io(const adaptor_ctx_t *handle, oru_tensor_online **tensors, int32_t count, io_buff *buffs)
{
    for (int32_t i = 0; i < count; ++i) {
        buffs[i] = io_buff{nullptr, 0};
        const oru_tensor_online *t = tensors == nullptr ? nullptr : tensors[i];
        if (t != nullptr) {
            buffs[i].mem_ptr = t->data;
            buffs[i].mem_type = io_mem_type(handle, t->offline_tensor);
        }
    }
}

// The byte sizes of the tensors as the HAL bounds their nodes, 0 where there
// is none.
void fill_sizes(oru_tensor_online **tensors, int32_t count, uint64_t *sizes)
{
    for (int32_t i = 0; i < count; ++i) {
        const oru_tensor_online *t = tensors == nullptr ? nullptr : tensors[i];
        const oru_tensor_offline *d = t != nullptr ? t->offline_tensor : nullptr;
        sizes[i] = d == nullptr ? 0 : oru_adaptor_tensor_bytes(d);
    }
}

// The output tensor as the HAL's output check sees it.
kesu_hal_out_tensor out_tensor_of(const oru_op_layer *layer, const oru_tensor_online *t)
{
    kesu_hal_out_tensor o{};
    if (t == nullptr || t->offline_tensor == nullptr) return o;
    const oru_tensor_offline *d = t->offline_tensor;
    o.size = d->size;
    // The runtime's execution-order check judges a window output (in the
    // persistent buffer, the rest carried from the executions before).
    o.window = oru_layer_writes_output_window(layer->flags, layer->type) ? 1 : 0;
    if (!oru_tensor_offline_type_is_known(d) || !oru_tensor_offline_rank_is_usable(d)) return o;
    const uint32_t type = oru_tensor_offline_get_data_type(d);
    o.elem_bits = oru_tensor_offline_get_elem_size_in_bits(d);
    o.is_signed = type == ORU_DATA_TYPE_S4 || type == ORU_DATA_TYPE_S8 || type == ORU_DATA_TYPE_S16 ||
                          type == ORU_DATA_TYPE_S32
                      ? 1
                  : type == ORU_DATA_TYPE_U4 || type == ORU_DATA_TYPE_U8 || type == ORU_DATA_TYPE_U16 ||
                          type == ORU_DATA_TYPE_U32
                      ? 0
                      : 2;
    // The tensor's unified-buffer flag is not judged here: on this path the
    // op's records alone say whether its nodes leave the output on the core
    // (the HAL's check knows), and with the flag alone they store it to memory.
    // The compressed flag does not exempt the tensor: its nodes are judged on
    // what they store, plain rows as plain elements and compressed streams
    // on the plain bytes they encode.
    o.compressed = (d->flags & ORU_TENSOR_FLAG_COMPRESSED) != 0 ? 1 : 0;
    // A tensor of no elements has no bytes to write.
    o.in_memory = oru_tensor_offline_get_elements(d) == 0 || oru_adaptor_element_grid(d, &o.elems) ? 1 : 0;
    return o;
}

bool op_initialised(oru_op_layer *layer)
{
    return (oru_adaptor_op_ctx(layer)->flags & ADAPTOR_OP_CTX_FLAG_INITIALISED) != 0;
}

}  // namespace

ORU_RESULT oru_adaptor_init_hal_client_new(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    adaptor_ctx_new_t *n = &handle->ctx_custom.ctx_new;
    // A client left by an earlier preparation that failed goes first: its ops
    // went with the layers, which apply loads again, and the new client is
    // carved from the same memory.
    if (n->hal_per_client_handle != nullptr) {
        const ORU_RESULT ret = oru_adaptor_deinit_hal_client_new(handle);
        if (ret != ORU_SUCCESS) {
            return ret;
        }
    }
    if (n->hal_client_mem.size == 0) {
        return ORU_SUCCESS;
    }
    void *mem = oru_memory_manager_aligned_alloc(&handle->ctx_common.mem_mgr, n->hal_client_mem.size,
                                                 n->hal_client_mem.alignment);
    ORU_ENSURE(mem != nullptr, ORU_FAIL, "Error allocating memory for hal ctx\n");
    memset(mem, 0, n->hal_client_mem.size);
    hal_client_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    const uint8_t flags = handle->ctx_common.flags;
    const oru_mla_affinity_t &aff = handle->ctx_common.mla_affinity;
    cfg.flags = HAL_CLIENT_CFG_FULL_OFFLOAD_IN_OP | HAL_CLIENT_CFG_ENABLE_LINKING;
    if (handle->ctx_common.client_perf_cfg.priority == 3) {
        cfg.flags |= HAL_CLIENT_CFG_FULL_OFFLOAD_ACROSS_OPS;
    }
    if (aff.affinity == ORU_MLA_AFFINITY_HARD) {
        cfg.flags |= HAL_CLIENT_CFG_CORE_AFFINITY;
    }
    cfg.flags |= (aff.core_selection & 7u) << HAL_CLIENT_CFG_CORE_ID_SHIFT;
    if ((flags & ADAPTOR_FLAG_DISABLE_ASYNC) == 0) {
        cfg.flags |= HAL_CLIENT_CFG_ENABLE_ASYNC;
    }
    if ((flags & ADAPTOR_FLAG_ALLOC_COPROC) != 0) {
        cfg.flags |= HAL_CLIENT_CFG_COPROC_PROFILING;
    }
    if ((flags & ADAPTOR_FLAG_UBUF_DISABLED) != 0) {
        cfg.flags |= HAL_CLIENT_CFG_DISABLE_UBUF;
    }
    cfg.callback = oru_adaptor_hal_events_callback;
    cfg.user_ptr = handle;
    kesu_hal_per_client *client = nullptr;
    auto *preinit = static_cast<hal_client_preinit_t *>(n->hal_preinit_handle);
    const HAL_RESULT sts = kesu_hal_client_init(&cfg, mem, preinit, &client);
    ORU_ENSURE(sts == HAL_SUCCESS, ORU_FAIL, "Fail to initialize client handle, sts=%d\n", static_cast<int>(sts));
    n->hal_per_client_handle = client;
    // Of the client's block the jobs write only the completion packets at its
    // start; the HAL's records behind them are registered nowhere.
    const uint64_t packets = preinit->mem_per_section[HAL_MEM_SECTION_COPROC];
    if (packets != 0) {
        return oru_adaptor_offload_manager_register_client_buffer(handle, ADAPTOR_BUFFER_TYPE_HAL, mem, packets);
    }
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_deinit_hal_client_new(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    kesu_hal_per_client *client = hal_client(handle);
    if (client == nullptr) {
        return ORU_SUCCESS;
    }
    handle->ctx_custom.ctx_new.hal_per_client_handle = nullptr;
    oru_adaptor_offload_manager_release_client_buffers(handle, ADAPTOR_BUFFER_TYPE_HAL);
    ORU_ENSURE(kesu_hal_client_deinit(client) == HAL_SUCCESS, ORU_FAIL, "Fail to deinit hal ctx\n");
    return ORU_SUCCESS;
}

namespace {

// The applied instance that owns the model buffer of `ctx` (found in the
// buffer's handle table), and its layer of the given index; NULL otherwise.
// Called with manager_mutex held.
oru_op_layer *owner_layer(const brell_ctx_t *ctx, uint32_t layer_index, const brell_ctx_t **owner)
{
    const oruh_manager_t *m = ctx->handle_manager;
    if (m == nullptr || m->instances == nullptr) {
        return nullptr;
    }
    const brell_ctx_t *o = nullptr;
    for (uint32_t i = 0; i < m->capacity && o == nullptr; ++i) {
        const brell_ctx_t *c = m->instances[i];
        if (c != nullptr && c != ctx && (c->flags & BRELL_FLAG_MODEL_OWNER) != 0) {
            o = c;
        }
    }
    if (o == nullptr || (o->status_flags & BRELL_STATUS_APPLIED) == 0 || o->layers == nullptr ||
        !o->adaptor_handle.is_new_path) {
        return nullptr;
    }
    *owner = o;
    for (int32_t i = 0; i < o->layers->count; ++i) {
        oru_op_layer *l = o->layers->layers[i];
        if (l != nullptr && l->layer_index == layer_index && l->type == ORU_LAYER_TYPE_HW_JOB) {
            return l;
        }
    }
    return nullptr;
}

// An instance that does not own the model works on a copy of the model's
// node configurations taken at its apply, when the owner may already have
// linked its ops in the model's own. The layer's last node gets back the
// bits the owner's linking changed there, so that this instance starts from
// the model's own configurations and links (or not) by its own flags.
void restore_model_link_bits(const oru_op_layer *layer, const kesu_hal_op_src_t &src)
{
    const brell_ctx_t *ctx = layer->oru_context;
    if (ctx == nullptr || (ctx->flags & BRELL_FLAG_MODEL_OWNER) != 0 || src.hw_cfgs.begin == nullptr) {
        return;
    }
    const brell_ctx_t *owner = nullptr;
    bool found = false;
    uint8_t bits = 0;
    uint64_t offset = 0;
    if (oru_mutex_lock_os(&manager_mutex) != 0) {
        return;
    }
    oru_op_layer *ol = owner_layer(ctx, layer->layer_index, &owner);
    const bool initialised = ol != nullptr && (oru_adaptor_op_ctx(ol)->flags & ADAPTOR_OP_CTX_FLAG_INITIALISED) != 0;
    const kesu_hal_client_op_list *op = initialised ? oru_adaptor_hal_op(ol) : nullptr;
    const uint8_t *owner_cfgs = owner == nullptr ? nullptr : brell_get_hw_cfg(owner);
    Kesu_HW_Config_V6 *edited = nullptr;
    if (op != nullptr && owner_cfgs != nullptr && kesu_hal_op_link_own_bits(op, &bits, &edited)) {
        // The same node of this instance's copy: at the place of the owner's
        // configurations where the owner's linking edited it.
        const auto *at = reinterpret_cast<const uint8_t *>(edited);
        found = at >= owner_cfgs &&
                static_cast<uint64_t>(at - owner_cfgs) + sizeof(Kesu_HW_Config_V6) <= owner->oru_model.oru_hw_cfgs_size;
        offset = found ? static_cast<uint64_t>(at - owner_cfgs) : 0;
    }
    oru_mutex_unlock_os(&manager_mutex);
    const auto *end = static_cast<const uint8_t *>(src.hw_cfgs.end);
    const auto *base = static_cast<const uint8_t *>(src.hw_cfgs.begin);
    if (found && offset + sizeof(Kesu_HW_Config_V6) <= static_cast<uint64_t>(end - base)) {
        kesu_hal_restore_link_bits(reinterpret_cast<Kesu_HW_Config_V6 *>(const_cast<uint8_t *>(base) + offset), bits);
    }
}

}  // namespace

ORU_RESULT oru_adaptor_init_layer_new(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    ORU_ENSURE(handle != nullptr && layer != nullptr, ORU_FAIL, "Invalid adaptor handle or oru layer\n");
    adaptor_op_ctx_new_t *octx = oru_adaptor_op_ctx(layer);
    ORU_ENSURE((octx->flags & ADAPTOR_OP_CTX_FLAG_INITIALISED) == 0, ORU_FAIL, "Layer already initialized\n");
    octx->flags = static_cast<uint8_t>(octx->flags & ~ADAPTOR_OP_CTX_FLAG_OUTPUT_JUDGED);
    kesu_hal_op_src_t src;
    HAL_RESULT sts = hal_client(handle) == nullptr ? HAL_FAIL : oru_adaptor_layer_src(layer, &src);
    kesu_hal_client_op_list *op = nullptr;
    if (sts == HAL_SUCCESS) {
        restore_model_link_bits(layer, src);
        sts = kesu_hal_op_init(hal_client(handle), &src, layer->layer_index, &op);
    }
    ORU_ENSURE(sts == HAL_SUCCESS, ORU_FAIL, "Fail to initialize layer %u, sts=%d\n",
               static_cast<unsigned>(layer->layer_index), static_cast<int>(sts));
    octx->hal_op_handle = op;
    octx->head_ctx = nullptr;
    const ORU_RESULT ret = oru_adaptor_update_io_buffer_new(handle, layer);
    if (ret != ORU_SUCCESS) {
        printf("Fail to initialize IO buffers\n");
        octx->hal_op_handle = nullptr;
        return ret;
    }
    layer->flags |= ORU_LAYER_FLAG_ADAPTOR_EXEC;
    octx->flags |= ADAPTOR_OP_CTX_FLAG_INITIALISED;
    return ORU_SUCCESS;
}

uint32_t acquire_merged_group_id(adaptor_ctx_t *handle)
{
    return handle->ctx_common.merged_group_count++;
}

ORU_RESULT oru_adaptor_link_layers_new(adaptor_ctx_t *handle, oru_op_layer *prev, oru_op_layer *cur)
{
    ORU_ENSURE(handle != nullptr && prev != nullptr && cur != nullptr, ORU_FAIL,
               "Invalid adaptor handle, prev_layer, or cur_layer\n");
    if (!op_initialised(prev) || !op_initialised(cur)) {
        return ORU_SUCCESS;
    }
    adaptor_op_ctx_new_t *pctx = oru_adaptor_op_ctx(prev);
    adaptor_op_ctx_new_t *cctx = oru_adaptor_op_ctx(cur);
    adaptor_op_ctx_new_t *head = pctx->head_ctx != nullptr ? pctx->head_ctx : pctx;
    // An op that keeps its output in the unified buffer never stores it: the
    // next op of its job reads it from there, and nothing may read the
    // tensor's bytes from memory (a model output port, another layer, another
    // input of the next op), which would find them never written. Left
    // unlinked, the op is refused by the HAL's unified-buffer chain check.
    if (kesu_hal_op_keeps_output_in_ubuf(static_cast<kesu_hal_client_op_list *>(pctx->hal_op_handle)) &&
        oru_adaptor_output_read_elsewhere(prev, cur)) {
        printf("Layer %u keeps its output in the unified buffer, but its output is read from memory as well\n",
               static_cast<unsigned>(prev->layer_index));
        return ORU_FAIL;
    }
    link_prop_in prop{0};
    if ((handle->ctx_common.flags & ADAPTOR_FLAG_FORCE_OUTPUT_WRITE_BACK) != 0 ||
        oru_adaptor_output_read_elsewhere(prev, cur)) {
        prop.bits |= LINK_PROP_OUTPUT_WRITE_EN;
    }
    uint8_t decision = KESU_HAL_LINK_NONE;
    const HAL_RESULT sts = kesu_hal_link(static_cast<kesu_hal_client_op_list *>(head->hal_op_handle),
                                         static_cast<kesu_hal_client_op_list *>(cctx->hal_op_handle), &prop,
                                         &decision);
    if (sts != HAL_SUCCESS) {
        return ORU_FAIL;
    }
    if (decision == KESU_HAL_LINK_NONE) {
        return ORU_SUCCESS;
    }
    if (pctx->head_ctx != nullptr) {
        prev->flags &= ~ORU_LAYER_FLAG_GROUP_LAST;
    } else {
        prev->flags |= ORU_LAYER_FLAG_GROUP_HEAD;
        pctx->merged_group = acquire_merged_group_id(handle);
    }
    cctx->merged_group = pctx->merged_group;
    cur->flags |= ORU_LAYER_FLAG_GROUP_LAST | ORU_LAYER_FLAG_SKIPPABLE;
    cctx->head_ctx = head;
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_evaluate_layer_bw_new(adaptor_ctx_t *handle, oru_op_layer *layer, uint64_t *bytes)
{
    ORU_ENSURE(handle != nullptr && layer != nullptr && bytes != nullptr, ORU_FAIL,
               "Invalid adaptor handle or layer\n");
    uint64_t bw[TOTAL_MEM_TYPES] = {0, 0, 0};
    ORU_ENSURE(oru_adaptor_hal_op(layer) != nullptr && kesu_hal_op_calc_bw(oru_adaptor_hal_op(layer), bw) == HAL_SUCCESS,
               ORU_FAIL, "Failed to evaluate bw\n");
    *bytes = bw[handle->ctx_custom.ctx_new.hal_bw_mem_type == 1 ? MEMORY_TYPE_TCM : MEMORY_TYPE_DDR];
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_set_jobs_new(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    ORU_ENSURE(handle != nullptr && layer != nullptr, ORU_FAIL, "Invalid adaptor handle, layer\n");
    ORU_ENSURE(oru_adaptor_hal_op(layer) != nullptr && kesu_hal_op_commit(oru_adaptor_hal_op(layer)) == HAL_SUCCESS,
               ORU_FAIL, "Fail to commit layer, %d\n", static_cast<int>(layer->layer_index));
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_update_io_buffer_new(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    ORU_ENSURE(handle != nullptr && layer != nullptr, ORU_FAIL, "Invalid layer or adaptor handle\n");
    ORU_ENSURE(layer->input_count <= kMaxIoTensors, ORU_FAIL, "Input count %d, exceeds max supported tensor count %d\n",
               static_cast<int>(layer->input_count), static_cast<int>(kMaxIoTensors));
    ORU_ENSURE(layer->output_count <= kMaxIoTensors, ORU_FAIL,
               "Output count %d, exceeds max supported tensor count %d\n", static_cast<int>(layer->output_count),
               static_cast<int>(kMaxIoTensors));
    kesu_hal_client_op_list *op = oru_adaptor_hal_op(layer);
    ORU_ENSURE(op != nullptr, ORU_FAIL, "Invalid layer or adaptor handle\n");
    io_buff in_buffs[kMaxIoTensors] = {};
    io_buff out_buffs[kMaxIoTensors] = {};
    const int32_t n_in = layer->input_count < 0 ? 0 : layer->input_count;
    const int32_t n_out = layer->output_count < 0 ? 0 : layer->output_count;
    fill_io(handle, layer->input_tensors, n_in, in_buffs);
    fill_io(handle, layer->output_tensors, n_out, out_buffs);
    const io_buffs inputs = {static_cast<uint8_t>(n_in), in_buffs};
    const io_buffs outputs = {static_cast<uint8_t>(n_out), out_buffs};
    // The model's node configurations must stay inside the tensors they are
    // bound to: a corrupt model is refused here, before the accelerator runs it.
    uint64_t in_sizes[kMaxIoTensors] = {};
    uint64_t out_sizes[kMaxIoTensors] = {};
    fill_sizes(layer->input_tensors, n_in, in_sizes);
    fill_sizes(layer->output_tensors, n_out, out_sizes);
    ORU_ENSURE(kesu_hal_op_check_buffer_sizes(op, in_sizes, static_cast<uint32_t>(n_in), out_sizes,
                                              static_cast<uint32_t>(n_out)) == HAL_SUCCESS,
               ORU_FAIL, "Layer %u does not fit its tensors\n", static_cast<unsigned>(layer->layer_index));
    adaptor_op_ctx_new_t *octx = oru_adaptor_op_ctx(layer);
    if ((octx->flags & ADAPTOR_OP_CTX_FLAG_OUTPUT_JUDGED) == 0) {
        const kesu_hal_out_tensor out = out_tensor_of(layer, n_out > 0 ? layer->output_tensors[0] : nullptr);
        ORU_ENSURE(n_out == 0 || kesu_hal_op_check_output(op, &out) == HAL_SUCCESS, ORU_FAIL,
                   "Layer %u does not write its output whole\n", static_cast<unsigned>(layer->layer_index));
        octx->flags |= ADAPTOR_OP_CTX_FLAG_OUTPUT_JUDGED;
    }
    ORU_ENSURE(kesu_hal_op_set_io(op, &inputs, &outputs) == HAL_SUCCESS, ORU_FAIL, "Fail to update IO buffers\n");
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_execute_new(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    ORU_ENSURE(handle != nullptr && layer != nullptr && oru_adaptor_hal_op(layer) != nullptr, ORU_FAIL,
               "Invalid adaptor handle, or oru layer\n");
    HAL_RESULT sts = HAL_SUCCESS;
    if (oru_adaptor_profiling_enabled(handle)) {
        kesu_hal_profile_info profile;
        memset(&profile, 0, sizeof(profile));
        sts = kesu_hal_process(oru_adaptor_hal_op(layer), &profile);
        oru_adaptor_deliver_profiling(handle, layer, &profile);
    } else {
        sts = kesu_hal_process(oru_adaptor_hal_op(layer), nullptr);
    }
    ORU_ENSURE(sts == HAL_SUCCESS, ORU_FAIL, "Failed to execute layer %u on kesu\n",
               static_cast<unsigned>(layer->layer_index));
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_get_offload_info_new(adaptor_ctx_t *handle, oru_op_layer *layer, oru_mla_offload_info_t *info)
{
    ORU_ENSURE(handle != nullptr && layer != nullptr && info != nullptr, ORU_FAIL,
               "Invalid adaptor handle, layer, Kesu context, or offload_info\n");
    oru_adaptor_fill_group_info(layer, oru_adaptor_op_ctx(layer)->merged_group, info);
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_deinit_layer_new(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    ORU_ENSURE(handle != nullptr && layer != nullptr, ORU_FAIL, "Invalid adaptor handle or layer\n");
    adaptor_op_ctx_new_t *octx = oru_adaptor_op_ctx(layer);
    // The op's linking edited its last node where its nodes lie: the model's
    // own configurations when this instance owns the model. They get back the
    // model's own bits, so that the instance owning the model next starts
    // from them.
    const kesu_hal_client_op_list *op = oru_adaptor_hal_op(layer);
    uint8_t bits = 0;
    Kesu_HW_Config_V6 *edited = nullptr;
    if (op != nullptr && kesu_hal_op_link_own_bits(op, &bits, &edited)) {
        kesu_hal_restore_link_bits(edited, bits);
    }
    octx->hal_op_handle = nullptr;
    octx->head_ctx = nullptr;
    octx->flags = static_cast<uint8_t>(octx->flags & ~(ADAPTOR_OP_CTX_FLAG_INITIALISED | ADAPTOR_OP_CTX_FLAG_OUTPUT_JUDGED));
    return ORU_SUCCESS;
}

int32_t oru_adaptor_hal_events_callback(uint32_t event_id, void *event_data, void *user_ptr)
{
    return oru_adaptor_hal_event_forward(event_id, event_data, user_ptr, false);
}

// Apply: the instance context moves into the persistent buffer and the
// network is built there.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oru_event.h"
#include "oru_handle.h"
#include "oru_instance.h"
#include "oru_layer_dispatch.h"
#include "oru_log.h"
#include "oru_mem_buffer.h"
#include "oru_mem_plan.h"
#include "oru_model_parser.h"
#include "oru_offload_prep.h"

namespace {

bool plan_needs_buffer(const brell_ctx_t *ctx, uint32_t buffer_type)
{
    const uint32_t sections = buffer_type == ORU_MEM_BUFFER_TYPE_SCRATCH
                                  ? static_cast<uint32_t>(ORU_SCRATCH_MEM_SECTION_NUM)
                                  : static_cast<uint32_t>(ORU_PERSISTENT_MEM_SECTION_NUM);
    for (uint32_t s = 0; s < sections; ++s) {
        if (get_oru_mem_section_size(ctx, buffer_type, s) != 0) {
            return true;
        }
    }
    return false;
}

ORU_RESULT clone_brell_ctx(brell_ctx_t *dst, const brell_ctx_t *src)
{
    if (dst == nullptr || src == nullptr) {
        return ORU_FAIL;
    }
    memcpy(dst, src, sizeof(brell_ctx_t));
    return ORU_SUCCESS;
}

// Moves the heap context into persistent section 4 and points the handle's
// slot at the copy; on failure the heap context stays the live one.
ORU_RESULT oru_context_assign_buffer(oruh_t handle, brell_ctx_t **ctx_io)
{
    brell_ctx_t *old_ctx = *ctx_io;
    auto *new_ctx = reinterpret_cast<brell_ctx_t *>(
        get_oru_mem_section_addr(old_ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, ORU_PERSISTENT_MEM_SECTION_BRELL_CTX));
    if (new_ctx == nullptr) {
        ORU_RUNTIME_ERROR("brell_ctx_new == NULL", ORU_RESOURCE_FAILURE);
        return ORU_RESOURCE_FAILURE;
    }
    ORU_ENSURE(clone_brell_ctx(new_ctx, old_ctx) == ORU_SUCCESS, ORU_FAIL, "fail to clone oru context\n");
    ORU_ENSURE(remove_brell_ctx_from_container(old_ctx) == ORU_SUCCESS, ORU_FAIL, "fail to remove old oru context\n");
    if (add_brell_ctx_to_container(new_ctx) != ORU_SUCCESS) {
        printf("fail to add cloned oru context\n");
        add_brell_ctx_to_container(old_ctx);
        return ORU_FAIL;
    }
    const ORU_RESULT ret = oruh_manager_update(new_ctx->handle_manager, handle, new_ctx);
    if (ret != ORU_SUCCESS) {
        ORU_RUNTIME_ERROR("ret", ret);
        remove_brell_ctx_from_container(new_ctx);
        add_brell_ctx_to_container(old_ctx);
        return ret;
    }
    free(old_ctx);
    new_ctx->status_flags |= BRELL_STATUS_IN_PERSISTENT;
    *ctx_io = new_ctx;
    return ORU_SUCCESS;
}

ORU_RESULT init_layers(brell_ctx_t *ctx)
{
    for (int32_t i = 0; i < ctx->layers->count; ++i) {
        oru_op_layer *layer = ctx->layers->layers[i];
        if (layer == nullptr) {
            continue;
        }
        const ORU_RESULT ret = oru_op_layer_init(layer);
        if (ret != ORU_SUCCESS) {
            printf("layer init failed, ret = %d, type = %u, index = %u\n", static_cast<int>(ret), layer->type,
                   static_cast<unsigned>(layer->layer_index));
            printf("failed to initialize layers\n");
            return ret;
        }
    }
    return ORU_SUCCESS;
}

ORU_RESULT set_up_relocation(brell_ctx_t *ctx)
{
    if (ctx->oru_model.oru_relocation_section == nullptr) {
        return ORU_SUCCESS;
    }
    ORU_RESULT ret = assign_memory_relocation_buffer_array(ctx);
    if (ret == ORU_SUCCESS) {
        ret = brell_initialize_relocation_mapping(ctx);
    }
    // The table is applied here as well, so that its words are right even
    // when the caller's first buffers are the planned ones.
    // Each step prints its own line when it fails.
    if (ret == ORU_SUCCESS) {
        ret = relocate_tensors_from_table(ctx, ctx->relocation_table);
    }
    // The table may have bound tensors anew.
    if (ret == ORU_SUCCESS) {
        ret = check_layer_overlaps(ctx);
    }
    return ret;
}

void mark_offloaded_outputs_for_dump(brell_ctx_t *ctx)
{
    for (int32_t i = 0; i < ctx->layers->count; ++i) {
        const oru_op_layer *layer = ctx->layers->layers[i];
        if (layer == nullptr || (layer->flags & ORU_LAYER_FLAG_OFFLOAD) == 0) {
            continue;
        }
        for (int32_t n = 0; n < layer->output_count; ++n) {
            oru_tensor_online *t = oru_op_layer_get_output(layer, n);
            if (t != nullptr && t->offline_tensor != nullptr) {
                t->offline_tensor->flags |= ORU_TENSOR_FLAG_DUMP;
            }
        }
    }
}

}  // namespace

ORU_RESULT do_apply(oruh_t handle)
{
    brell_ctx_t *ctx = oruh_manager_get_oru_instance(handle);
    ORU_ENSURE(ctx != nullptr, ORU_INVALID_HANDLE, "oru_apply: invalid oru handle %p\n", static_cast<void *>(handle));
    if ((ctx->status_flags & BRELL_STATUS_APPLIED) != 0) {
        return ORU_SUCCESS;
    }
    ORU_ENSURE(oru_get_user_buffer(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT) != nullptr ||
               !plan_needs_buffer(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT), ORU_RESOURCE_FAILURE,
               "Persistent memory is not provided\n");
    ORU_ENSURE(oru_get_user_buffer(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH) != nullptr ||
               !plan_needs_buffer(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH), ORU_RESOURCE_FAILURE,
               "Scratch memory is not provided\n");
    // The instance owning the model edits the model's node configurations
    // from op init to commit; any other instance copies them here. One apply
    // at a time, so that a copy never catches an edit half done.
    const model_nodes_lock lock;
    ORU_ENSURE(lock.held, ORU_FAIL, "Failed to lock the model's node configurations\n");
    // A failed earlier apply may already have moved the context.
    if ((ctx->status_flags & BRELL_STATUS_IN_PERSISTENT) == 0) {
        const ORU_RESULT ret = oru_context_assign_buffer(handle, &ctx);
        ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to assign buffer and clone oru context\n");
    }
    ORU_RESULT ret = load_network(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to load network\n");
    // Every layer type runs on a low-power-island client: nothing to refuse.
    ret = relocate_tensors(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "Online tensor relocation failed\n");
    // The persistent tensors start from zero, not from what the caller's
    // buffer held: bytes no layer writes (an accelerator layer's state slots
    // its nodes may read) then never follow the caller's memory. Only the
    // bytes the tensors are bound to: a section declared larger than they
    // reach is left untouched. Layer init below sets the states it keeps.
    ret = zero_persistent_tensors(ctx);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    ret = init_layers(ctx);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    ret = set_up_relocation(ctx);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    if ((ctx->event_cfg.flags & ORU_EVENT_FLAG_LAYER_DUMP) != 0) {
        mark_offloaded_outputs_for_dump(ctx);
    }
    ret = ctx->is_new_path ? offload_prepare_new(ctx) : offload_prepare_legacy(ctx);
    if (ret != ORU_SUCCESS) {
        // What op init and linking edited in the model's node configurations
        // goes back to the model's own bits: an instance that applies later
        // starts from them, whether or not this one is kept.
        if (ctx->is_new_path) {
            release_offloaded_layers(ctx);
        }
        printf("failed to prepare for offloading\n");
        return ret;
    }
    ctx->status_flags &= ~BRELL_STATUS_EXECUTED;
    ctx->status_flags |= BRELL_STATUS_APPLIED;
    return ORU_SUCCESS;
}

ORU_RESULT oru_apply_internal(oruh_t handle)
{
    ORU_ENSURE(handle != nullptr, ORU_INVALID_HANDLE, "oru_apply: invalid oru handle %p\n", static_cast<void *>(handle));
    return do_apply(handle);
}

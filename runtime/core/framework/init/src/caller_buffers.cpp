// The caller's scratch and persistent buffers.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstring>

#include "oru_event.h"
#include "oru_log.h"
#include "oru_mem_buffer.h"
#include "oru_mem_plan.h"
#include "oru_offload_prep.h"

namespace {

// After apply a new scratch buffer moves every scratch tensor: bind the
// tensors again, re-apply the relocation table and re-bind the adaptor.
ORU_RESULT rebind_scratch(brell_ctx_t *ctx)
{
    ORU_RESULT ret = relocate_tensors(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "Online tensor relocation failed\n");
    if (ctx->oru_model.oru_relocation_section != nullptr) {
        ret = brell_initialize_relocation_mapping(ctx);
        if (ret == ORU_SUCCESS) {
            ret = relocate_tensors_from_table(ctx, ctx->relocation_table);
        }
        ORU_ENSURE(ret == ORU_SUCCESS, ret, "Fail to relocate tensors after a new scratch buffer\n");
    }
    return ctx->is_new_path ? oru_kesu_reset_scratch_buffer_new(ctx) : oru_kesu_reset_scratch_buffer_legacy(ctx);
}

}  // namespace

uint32_t oru_get_caller_buffer_size(const brell_ctx_t *ctx, uint32_t buffer_type)
{
    if (ctx == nullptr ||
        (buffer_type != ORU_MEM_BUFFER_TYPE_SCRATCH && buffer_type != ORU_MEM_BUFFER_TYPE_PERSISTENT)) {
        return 0;
    }
    return get_oru_mem_buffer_size(ctx, buffer_type) + ORU_MEM_BUFFER_BASE_ALIGNMENT;
}

ORU_RESULT oru_set_caller_buffer(brell_ctx_t *ctx, uint32_t buffer_type, const oru_memory_info_t *info)
{
    if (ctx == nullptr || info == nullptr ||
        (buffer_type != ORU_MEM_BUFFER_TYPE_SCRATCH && buffer_type != ORU_MEM_BUFFER_TYPE_PERSISTENT)) {
        return ORU_INVALID_PARAMETER;
    }
    const bool scratch = buffer_type == ORU_MEM_BUFFER_TYPE_SCRATCH;
    ORU_ENSURE(info->addr != nullptr &&
               info->memory_size >= oru_get_caller_buffer_size(ctx, buffer_type), ORU_RESOURCE_FAILURE,
               scratch ? "Not enough scratch memory is provided\n" : "Not enough persistent memory is provided\n");
    const bool was_set = oru_get_user_buffer(ctx, buffer_type) != nullptr;
    ORU_ENSURE(scratch || !was_set, ORU_FAIL, "Cannot update persistent memory once it has been set\n");
    if (scratch && was_set && ctx->user_buffer[buffer_type].addr == info->addr) {
        return ORU_SUCCESS;
    }
    if ((ctx->event_cfg.flags & ORU_EVENT_FLAG_LAYER_DUMP) != 0) {
        memset(info->addr, 0, info->memory_size);
    }
    oru_save_user_buffer(ctx, buffer_type, info);
    ORU_RESULT ret = set_oru_mem_buffer(ctx, buffer_type, ORU_MEM_BUFFER_BASE_ALIGNMENT, info->memory_type, info->addr);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    if (scratch && (ctx->status_flags & BRELL_STATUS_APPLIED) != 0) {
        ret = rebind_scratch(ctx);
        // A failure part way leaves the layers split between the two buffers:
        // the instance runs again only once a scratch buffer is bound in full.
        if (ret != ORU_SUCCESS) {
            ctx->status_flags |= BRELL_STATUS_SCRATCH_UNBOUND;
        } else {
            ctx->status_flags &= ~BRELL_STATUS_SCRATCH_UNBOUND;
        }
    }
    return ret;
}

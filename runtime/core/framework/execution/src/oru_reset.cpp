// Resetting the state of one layer or of every resettable layer.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>

#include "brell_ctx.h"
#include "oru_execution.h"
#include "oru_handle.h"
#include "oru_layer_dispatch.h"
#include "oru_log.h"

// The layers of an instance whose apply failed are partly set up (some
// initialised, some prepared by the adaptor, some not): there is nothing a
// reset may safely touch.
ORU_RESULT oru_reset_internal(oruh_t handle, const oru_layer_reset_t *reset_info)
{
    brell_ctx_t *ctx = oruh_manager_get_oru_instance(handle);
    ORU_ENSURE(ctx != nullptr && reset_info != nullptr && ctx->layers != nullptr && ctx->layers->count >= 0 &&
               reset_info->reset_layer_idx < static_cast<uint32_t>(ctx->layers->count), ORU_INVALID_PARAMETER,
               "Invalid brell_ctx or reset info\n");
    ORU_ENSURE((ctx->status_flags & BRELL_STATUS_APPLIED) != 0, ORU_INVALID_PARAMETER,
               "oru_reset: the instance is not applied (its apply failed); nothing is reset\n");
    oru_op_layer *layer = ctx->layers->layers[reset_info->reset_layer_idx];
    if (layer == nullptr || !oru_op_layer_is_resettable(layer)) {
        return ORU_SUCCESS;
    }
    const ORU_RESULT ret = oru_op_layer_reset(layer);
    if (ret != ORU_SUCCESS) {
        ctx->status_flags |= BRELL_STATUS_RESET_FAILED;
    }
    return ret;
}

// A failure leaves the instance unable to run until a later reset of every
// layer succeeds.
ORU_RESULT oru_reset_all_layers_internal(oruh_t handle)
{
    brell_ctx_t *ctx = oruh_manager_get_oru_instance(handle);
    ORU_ENSURE(ctx != nullptr && ctx->layers != nullptr, ORU_INVALID_PARAMETER,
               "Invalid brell_ctx to reset in lpi mode\n");
    ORU_ENSURE((ctx->status_flags & BRELL_STATUS_APPLIED) != 0, ORU_INVALID_PARAMETER,
               "oru_reset: the instance is not applied (its apply failed); nothing is reset\n");
    for (int32_t i = 0; i < ctx->layers->count; ++i) {
        oru_op_layer *layer = ctx->layers->layers[i];
        if (layer == nullptr || !oru_op_layer_is_resettable(layer)) {
            continue;
        }
        const ORU_RESULT ret = oru_op_layer_reset(layer);
        if (ret != ORU_SUCCESS) {
            ctx->status_flags |= BRELL_STATUS_RESET_FAILED;
            printf("Failed to reset layer %d\n", static_cast<int>(i));
            return ret;
        }
    }
    ctx->status_flags &= ~BRELL_STATUS_RESET_FAILED;
    return ORU_SUCCESS;
}

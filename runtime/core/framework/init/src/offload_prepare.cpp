// Offload preparation. Accelerator layers need the offload adaptor's layer
// preparation, which this runtime does not carry yet: a model that uses the
// accelerator is refused with ORU_MLA_NOT_AVAILABLE at each step, and a
// host-only model passes every step untouched.
#include "oru_offload_prep.h"

#include <cstdio>

namespace {

ORU_RESULT refuse_offload(const brell_ctx_t *ctx, const char *step)
{
    if (ctx == nullptr || (ctx->flags & BRELL_FLAG_USES_MLA) == 0) {
        return ORU_SUCCESS;
    }
    printf("Offloading accelerator layers is not available (%s)\n", step);
    return ORU_MLA_NOT_AVAILABLE;
}

}  // namespace

ORU_RESULT initialize_adaptor_ctx(brell_ctx_t *ctx)
{
    return refuse_offload(ctx, "adaptor set-up");
}

ORU_RESULT deinit_adaptor_ctx(brell_ctx_t *ctx)
{
    if (ctx != nullptr) {
        ctx->layers = nullptr;
    }
    return ORU_SUCCESS;
}

ORU_RESULT get_adaptor_memory_req_new(brell_ctx_t *ctx)
{
    return refuse_offload(ctx, "adaptor memory");
}

ORU_RESULT get_adaptor_memory_req_legacy(brell_ctx_t *ctx)
{
    return refuse_offload(ctx, "adaptor memory");
}

ORU_RESULT offload_prepare_new(brell_ctx_t *ctx)
{
    return refuse_offload(ctx, "offload preparation");
}

ORU_RESULT offload_prepare_legacy(brell_ctx_t *ctx)
{
    return refuse_offload(ctx, "offload preparation");
}

ORU_RESULT oru_kesu_reset_scratch_buffer_new(brell_ctx_t *ctx)
{
    return refuse_offload(ctx, "scratch re-binding");
}

ORU_RESULT oru_kesu_reset_scratch_buffer_legacy(brell_ctx_t *ctx)
{
    return refuse_offload(ctx, "scratch re-binding");
}

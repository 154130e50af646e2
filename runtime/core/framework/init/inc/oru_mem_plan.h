// Steps of the memory plan that load_network uses at apply: each assigns a
// planned persistent section to the instance.
#pragma once

#include "brell_ctx.h"
#include "oru_result.h"

// Zeroes persistent section 1 and points ctx->layers at it with the layer count.
ORU_RESULT assign_memory_online_layers(brell_ctx_t *ctx);
// Zeroes persistent section 7 and initialises ctx->online_tensors over it.
ORU_RESULT assign_memory_online_tensors(brell_ctx_t *ctx);
// Copies HW_CFGS into persistent section 8 when the instance does not own the model.
ORU_RESULT duplicate_hw_cfgs(brell_ctx_t *ctx);

// The runtime's side of offloading accelerator layers: what init, the memory
// plan, apply, a new scratch buffer and deinit ask of the offload adaptor.
// Every function answers 0 at once for a model that does not use the
// accelerator (instance flag 0x8 clear).
#pragma once

#include "brell_ctx.h"
#include "oru_result.h"

ORU_RESULT initialize_adaptor_ctx(brell_ctx_t *ctx);
ORU_RESULT deinit_adaptor_ctx(brell_ctx_t *ctx);
// Releases the ops of the layers an apply initialised: their linking's edits
// of the model's node configurations are undone (an apply that failed leaves
// the model's configurations as it found them). Called with
// model_nodes_mutex held.
void release_offloaded_layers(brell_ctx_t *ctx);
// Fill persistent section 5 and scratch section 1 (sizes and alignments of
// ctx->mem_cfg) from the layers of the trial load.
ORU_RESULT get_adaptor_memory_req_new(brell_ctx_t *ctx);
ORU_RESULT get_adaptor_memory_req_legacy(brell_ctx_t *ctx);
ORU_RESULT offload_prepare_new(brell_ctx_t *ctx);
ORU_RESULT offload_prepare_legacy(brell_ctx_t *ctx);
ORU_RESULT oru_kesu_reset_scratch_buffer_new(brell_ctx_t *ctx);
ORU_RESULT oru_kesu_reset_scratch_buffer_legacy(brell_ctx_t *ctx);

// Executing an applied instance: the walk over the execution table, the
// binding of the caller's I/O buffers per batch, cache maintenance around
// accelerator layers while layers are dumped, and accelerator power.
#pragma once

#include <cstdint>

#include "brell_ctx.h"
#include "oru_api_types.h"
#include "oru_io_batch.h"
#include "oru_layer.h"
#include "oru_result.h"

// Binds the caller buffers of one batch to the model's input and output
// tensors. Every entry is checked before anything changes, so a refused
// batch leaves the previous bindings in place.
ORU_RESULT brell_update_io_tensors_execution(brell_ctx_t *ctx, const void *batch,
                                             const oru_io_tensor_interface_t *tensor_interface);

// 0 for a usable caller buffer; 5 for a NULL address or a buffer smaller than
// the tensor, 10 for an address not 8-byte aligned.
ORU_RESULT is_valid_tensor(const void *address, uint32_t buffer_size, uint64_t expected_size);

// Powers the accelerator on or off around a run, with the power-toggle events.
void toggle_power(brell_ctx_t *ctx, bool on);

typedef enum oru_cache_op_t {
    ORU_CACHE_OP_FLUSH = 0,
    ORU_CACHE_OP_INVALIDATE = 1,
} oru_cache_op_t;

ORU_RESULT cache_flush_layer_inputs(const oru_op_layer *layer);
ORU_RESULT cache_invalidate_layer_outputs(const oru_op_layer *layer);
// One maintenance operation per contiguous range the tensor occupies: the
// whole tensor when dense, else one per row (or per channel slice).
ORU_RESULT perform_cache_op_for_tensor(const oru_tensor *tensor, oru_cache_op_t operation);
ORU_RESULT perform_cache_flush_for_addr(void *address, uint32_t size);
ORU_RESULT perform_cache_invalidate_for_addr(void *address, uint32_t size);

// ---- internal entries behind the public API -----------------------------------

// Runs an applied instance over `batch_count` batches; a NULL interface means
// oru_io_batch_default_interface over an array of oru_batch_info_t.
ORU_RESULT oru_execute_internal(oruh_t handle, oru_batch_info_t *batches, uint32_t batch_count,
                                const oru_io_batch_interface_t *batch_interface);
ORU_RESULT oru_reset_internal(oruh_t handle, const oru_layer_reset_t *reset_info);
ORU_RESULT oru_reset_all_layers_internal(oruh_t handle);

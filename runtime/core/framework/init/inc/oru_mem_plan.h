// Memory plan of the caller's scratch and persistent buffers, the caller
// buffers themselves, the online areas carved from them at apply, and tensor
// and table relocation.
#pragma once

#include <cstdint>

#include "brell_ctx.h"
#include "oru_result.h"

// Model alignment unit A of a model (8, 64 or 256).
uint32_t get_alignment_requriement(const oru_model_header *header);

// Bytes of the online layer area: the list head, the tensor pointer arrays
// and every layer's online object; 0 when a layer type has no online object.
uint32_t calculate_total_layer_size(const brell_ctx_t *ctx);

// Section sizes, then their layout; the four alignment arrays live only
// during the call.
ORU_RESULT plan_memory(brell_ctx_t *ctx);

// Running-offset placement of one section: an empty section takes no space
// and reports the running offset. False when the result passes 32 bits.
bool calculate_mem_offset(uint64_t *running, uint32_t size, uint32_t start_alignment, uint32_t size_alignment,
                          uint32_t *offset);

// The caller's scratch (type 0) or persistent (type 1) buffer: the set side
// of the buffer properties. Size needed: planned size + 64.
ORU_RESULT oru_set_caller_buffer(brell_ctx_t *ctx, uint32_t buffer_type, const oru_memory_info_t *info);
uint32_t oru_get_caller_buffer_size(const brell_ctx_t *ctx, uint32_t buffer_type);

// Zeroes persistent section 1 and points ctx->layers at it with the layer count.
ORU_RESULT assign_memory_online_layers(brell_ctx_t *ctx);
// Zeroes persistent section 7 and initialises ctx->online_tensors over it.
ORU_RESULT assign_memory_online_tensors(brell_ctx_t *ctx);
// Zeroes persistent section 6 (models with a RELOCATION section).
ORU_RESULT assign_memory_relocation_buffer_array(brell_ctx_t *ctx);
// Copies HW_CFGS into persistent section 8 when the instance does not own the model.
ORU_RESULT duplicate_hw_cfgs(brell_ctx_t *ctx);

// Bytes a tensor occupies from its data address, as the relocation binds it:
// the recorded size, or the dense size of its dims (the reach of its rows,
// for a matrix whose rows overlap) when that is larger; a compressed tensor
// occupies exactly its recorded size. For dims whose element count fits 32
// bits and an element type of the type table.
uint64_t tensor_extent(const oru_tensor_offline *d);

// Binds constant tensors to TENSOR_DATA (the memory plan's trial load).
ORU_RESULT relocate_constant_tensors(brell_ctx_t *ctx);
// Binds every online tensor to its home section, then checks the layers'
// bindings (check_layer_overlaps).
ORU_RESULT relocate_tensors(brell_ctx_t *ctx);
// Zeroes the bytes each bound persistent tensor occupies (the extent it was
// bound with), each byte once however many tensors share it; the rest of the
// persistent tensor section is left as the caller's buffer holds it.
ORU_RESULT zero_persistent_tensors(brell_ctx_t *ctx);
// Refuses a host-run layer whose input and output share bytes, or an input
// it writes (oru_layer_written_inputs) and another of its inputs, unless its
// operator works in place and the one is bound exactly onto the other; an
// offloaded LSTM or GRU (whose written inputs the cores write) by the second
// rule.
ORU_RESULT check_layer_overlaps(const brell_ctx_t *ctx);
// What a relocation buffer id names: one of the fixed buffers (the id is
// the ORU_RELOCATION_BUFFER_ID), the caller's buffer of a model input or
// output port, nothing the model defines, or two of these at once (the id
// lies in two of the ranges: fixed 0 to 4, the inputs from the section's
// input id offset, the outputs from its output id offset).
enum oru_relocation_id_kind : uint32_t {
    ORU_RELOCATION_ID_FIXED,
    ORU_RELOCATION_ID_MODEL_INPUT,
    ORU_RELOCATION_ID_MODEL_OUTPUT,
    ORU_RELOCATION_ID_UNDEFINED,
    ORU_RELOCATION_ID_SHARED,
};

struct oru_relocation_id_target {
    oru_relocation_id_kind kind;
    uint32_t port;  // the model input or output port
};

// Resolves a relocation buffer id from the RELOCATION section's id offsets
// and the model's port counts (its own LAYER_IO entry). The one resolution
// the memory plan's buffer array, the rebinding of ports at execute, the
// relocation checks and the execution order check all use. Stored models
// may carry ranges that overlap; an id they share resolves to
// ORU_RELOCATION_ID_SHARED, which no buffer stands behind.
oru_relocation_id_target oru_relocation_resolve_id(const oru_model_info *model, uint32_t id);

// Refuses a model whose relocation table or CACHE_OP records name an id two
// ranges share (it would name two buffers), or whose table patches a word
// into a model input's buffer, the caller's. The table must fit its section
// and the GRAPH records theirs (checked before).
ORU_RESULT oru_relocation_check_ids(const oru_model_info *model);

// Fills the relocation buffer array and points ctx->relocation_table at the table.
ORU_RESULT brell_initialize_relocation_mapping(brell_ctx_t *ctx);
// Applies a relocation table; every entry is checked before any is applied.
ORU_RESULT relocate_tensors_from_table(brell_ctx_t *ctx, const oru_relocation_table *table);

// Locating, validating and parsing a model held in the caller's buffer, the
// accelerator requirement of a model, and building the online layers and the
// model's input and output lists.
#pragma once

#include <cstdint>

#include "brell_ctx.h"
#include "oru_model_format.h"
#include "oru_model_info.h"
#include "oru_os.h"
#include "oru_result.h"

// Smallest model: the header.
#define ORU_MODEL_HEADER_SIZE 40u

// Locates the model in [buffer, buffer + size) and validates it; on success
// *model_out is the model start.
ORU_RESULT validate_model(uint8_t *buffer, uint32_t size, oru_model_header **model_out);

// Start-code scan at every 4-byte step; returns the model start and sets *size to
// the bytes from there to the end of the buffer, or NULL.
uint8_t *extract_oru_model_from_buffer(uint8_t *buffer, uint32_t *size);

// Header and section-table checks of a located model with `size` bytes left.
// Besides the version, alignment and size checks, every section must lie
// inside the model (ORU_INVALID_MODEL otherwise).
ORU_RESULT validate_oru_model(const uint8_t *model, uint32_t size);

// Heap section index over a validated model; NULL on failure.
oru_parser_instance_t *oru_model_parser_create(uint8_t *buffer, uint32_t size);

// Section parsing into ctx->oru_model (the header pointer must be set).
ORU_RESULT setup_oru_model_info(brell_ctx_t *ctx);

// Section parsing, accelerator requirement, tensor metadata, graph checks and
// the model name, in that order.
ORU_RESULT setup_model_info(brell_ctx_t *ctx);

ORU_RESULT initialize_tensor_meta(brell_ctx_t *ctx);

// Checks of the GRAPH records, the LAYER_IO entries and the execution table
// against each other and against the tensor count, so that loading and
// executing the model stay inside its sections.
ORU_RESULT validate_oru_graph(brell_ctx_t *ctx);

// What the execution table leaves unwritten, judged by the bytes each tensor
// occupies, in running order (exec_order_check.cpp).
ORU_RESULT validate_exec_table_writes(const oru_model_info *model);

// Checks of the tensor descriptors against the layers that name them: the
// positions a layer type defines, the recorded sizes, the model I/O marks.
// Makes, for a model that passes, the table of tensors that hold
// compressed streams (oru_model_info.tensor_streams).
ORU_RESULT validate_model_tensors(brell_ctx_t *ctx);

// Every tensor a layer names has bytes to bind: a home of its own, a
// caller's port, or an address from the relocation table
// (layer_tensor_bytes.cpp).
ORU_RESULT validate_layer_tensor_bytes(const oru_model_info *model);

// Calls fn(record) for each GRAPH record in file order (the records have been
// checked to lie inside the section); stops at the first failure.
template <typename Fn>
inline ORU_RESULT for_each_record(const oru_model_info *model, Fn fn)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(oru_section_graph_first_layer(model->oru_graph));
    uint64_t pos = 0;
    for (uint32_t i = 0; i < model->oru_graph->layer_num; ++i) {
        const auto *rec = reinterpret_cast<const oru_op_layer_offline *>(bytes + pos);
        const ORU_RESULT ret = fn(rec);
        if (ret != ORU_SUCCESS) {
            return ret;
        }
        pos += static_cast<uint64_t>(rec->size);
    }
    return ORU_SUCCESS;
}


// The input positions a layer of `type` writes besides its outputs (the
// recurrent layers' cell state, product scratch and 32-bit hidden state);
// *count is 0 and the result NULL for every other type.
const uint32_t *oru_layer_written_inputs(uint32_t type, uint32_t *count);

ORU_RESULT extract_model_name(brell_ctx_t *ctx);

// ---- accelerator requirement and core information --------------------------

extern oru_mla_info_t mla_info;
extern oru_mutex_t mla_info_mutex;

ORU_RESULT check_oru_model_mla_requirement(brell_ctx_t *ctx);
ORU_RESULT query_mla_info_from_driver(void);
// The core information, queried from the driver until one query succeeds;
// NULL while the query fails.
const oru_mla_info_t *get_mla_info(void);
// Index of the highest set bit of a core selection mask, -1 for 0.
int32_t get_core_id(uint32_t core_selection);

// ---- online layers and tensors -------------------------------------------------

// Lays out the online layers in the area that starts with ctx->layers (its
// count already set) and spans `area_size` bytes, calling each type's load.
// Needs ctx->online_tensors bound to the descriptors.
ORU_RESULT load_oru_layers(brell_ctx_t *ctx, uint32_t area_size);

// Binds every descriptor to the online tensor numbered by its index.
ORU_RESULT initialize_online_tensors(brell_ctx_t *ctx);

// Builds the model input and output lists in persistent sections 2 and 3.
ORU_RESULT initialize_io_tensor(brell_ctx_t *ctx);

// At apply: online layers and tensors, node-configuration copy, layer loading
// and the I/O lists, in persistent memory.
ORU_RESULT load_network(brell_ctx_t *ctx);

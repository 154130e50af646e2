// Hand-off layers: CACHE_OP cleans or invalidates listed ranges of relocation
// buffers through the offload manager; HW_JOB binds an accelerator layer's
// precompiled node configurations and HAL metadata, and its reset goes to the
// offload adaptor.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstring>

#include "brell_ctx.h"
#include "oru_adaptor.h"
#include "oru_log.h"
#include "oru_op_common.h"
#include "oru_op_streaming.h"

namespace {

// The record and its entries, checked: present, at least one entry, all
// entries inside the record, each with a size and an operation.
const Cache_Op_Offline *cache_op_checked_record(const oru_op_layer *layer)
{
    const int layer_index = layer == nullptr ? -1 : layer->layer_index;
    const oru_op_layer_offline *head = oru_op_get_record(layer, sizeof(Cache_Op_Offline));
    uint32_t count = 0;
    if (head != nullptr) {
        memcpy(&count, reinterpret_cast<const uint8_t *>(head) + offsetof(Cache_Op_Offline, total_num_cache_ops),
               sizeof(count));
    }
    if (head == nullptr || count == 0 ||
        sizeof(Cache_Op_Offline) + static_cast<uint64_t>(count) * sizeof(oru_cache_operation_entry) >
            static_cast<uint64_t>(head->size)) {
        printf("Invalid offline data of cache op: layer %d.\n", layer_index);
        return nullptr;
    }
    const uint8_t *entries = reinterpret_cast<const uint8_t *>(head) + sizeof(Cache_Op_Offline);
    for (uint32_t i = 0; i < count; ++i) {
        oru_cache_operation_entry e;
        memcpy(&e, entries + static_cast<size_t>(i) * sizeof(e), sizeof(e));
        ORU_ENSURE(e.size != 0 && (e.flags & (ORU_CACHE_OP_FLUSH | ORU_CACHE_OP_INVALIDATE)) != 0, nullptr,
                   "Invalid parameter of cache op: layer %d, entry %d.\n", layer_index, static_cast<int>(i));
    }
    return reinterpret_cast<const Cache_Op_Offline *>(head);
}

// Address of relocation buffer `id` of the instance; NULL when the instance
// has no such buffer.
uint8_t *cache_op_buffer_addr(const brell_ctx_t *ctx, uint32_t id)
{
    if (ctx == nullptr || ctx->relocation_buffer_array == nullptr) {
        return nullptr;
    }
    const uint32_t count = get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT,
                                                    ORU_PERSISTENT_MEM_SECTION_RELOCATION_BUFFER_ARRAY) /
                           static_cast<uint32_t>(sizeof(uint8_t *));
    return id < count ? ctx->relocation_buffer_array[id] : nullptr;
}

}  // namespace

uint32_t cache_op_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(oru_op_layer);
}

uint32_t hw_op_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(HwOp);
}

ORU_RESULT cache_op_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    layer->size = static_cast<int16_t>(cache_op_online_size(layer->offline_layer_ptr, 0));
    return cache_op_checked_record(layer) != nullptr ? ORU_SUCCESS : ORU_FAIL;
}

ORU_RESULT cache_op_init(oru_op_layer *layer)
{
    return cache_op_checked_record(layer) != nullptr ? ORU_SUCCESS : ORU_FAIL;
}

ORU_RESULT cache_op_forward(oru_op_layer *layer)
{
    const Cache_Op_Offline *rec = cache_op_checked_record(layer);
    if (rec == nullptr) {
        return ORU_FAIL;
    }
    uint32_t count = 0;
    memcpy(&count, &rec->total_num_cache_ops, sizeof(count));
    const uint8_t *entries = reinterpret_cast<const uint8_t *>(rec) + sizeof(Cache_Op_Offline);
    for (uint32_t i = 0; i < count; ++i) {
        oru_cache_operation_entry e;
        memcpy(&e, entries + static_cast<size_t>(i) * sizeof(e), sizeof(e));
        uint8_t *base = cache_op_buffer_addr(layer->oru_context, e.buf_id);
        ORU_ENSURE(base != nullptr && e.size != 0, ORU_FAIL,
                   "Cache op layer %d, entry %u: buffer %u has no address\n", layer->layer_index, i, e.buf_id);
        // The first failing entry ends the walk; its code is the result.
        const ORU_RESULT ret = oru_adaptor_offload_manager_cache_op(base + e.buf_offset, e.size,
                                                                    (e.flags & ORU_CACHE_OP_FLUSH) != 0,
                                                                    (e.flags & ORU_CACHE_OP_INVALIDATE) != 0, false);
        ORU_ENSURE(ret == ORU_SUCCESS, ret,
                   "Cache op layer %d, entry %u failed with %d\n", layer->layer_index, i, static_cast<int>(ret));
    }
    return ORU_SUCCESS;
}

ORU_RESULT hw_op_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    layer->size = static_cast<int16_t>(hw_op_online_size(layer->offline_layer_ptr, 0));
    const brell_ctx_t *ctx = layer->oru_context;
    const oru_op_layer_offline *head = oru_op_get_record(layer, sizeof(oru_op_layer_hw_offline));
    uint8_t *hal_meta = brell_get_hal_meta(ctx);
    uint8_t *hw_cfgs = brell_get_hw_cfg(ctx);
    ORU_ENSURE(head != nullptr && hal_meta != nullptr && hw_cfgs != nullptr, ORU_FAIL,
               "invalid hw op parameters, layer ID: %u.\n", static_cast<unsigned>(layer->layer_index));
    oru_op_layer_hw_offline rec;
    memcpy(&rec, head, sizeof(rec));
    // The layer's node configurations and metadata must lie inside their sections.
    const uint64_t cfg_end = static_cast<uint64_t>(rec.offset_to_hw_cfgs) +
                             static_cast<uint64_t>(rec.num_hw_cfgs) * ORU_HW_CFG_SIZE;
    ORU_ENSURE(rec.num_hw_cfgs != 0 && cfg_end <= ctx->oru_model.oru_hw_cfgs_size &&
               rec.offset_to_hal_op_meta < ctx->oru_model.hal_meta_size, ORU_FAIL,
               "invalid hw op parameters, layer ID: %u.\n", static_cast<unsigned>(layer->layer_index));
    HwOp *op = reinterpret_cast<HwOp *>(layer);
    op->hw_cfgs = hw_cfgs + rec.offset_to_hw_cfgs;
    op->hal_meta = hal_meta + rec.offset_to_hal_op_meta;
    return ORU_SUCCESS;
}

ORU_RESULT hw_op_reset(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    return oru_adaptor_reset_new(layer);
}

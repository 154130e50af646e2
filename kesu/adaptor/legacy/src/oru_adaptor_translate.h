// Translation of a runtime layer into the online-configured HAL's layer
// description: one zeroed heap block holding the HAL layer record of the
// layer's HAL type followed by the HAL tensor records it points to. The block
// lives for one HAL call (requirements, op init) and is then released.
#pragma once

#include <cstdint>

#include "kesu_hal_legacy.h"
#include "oru_adaptor_ctx.h"
#include "oru_layer.h"
#include "oru_result.h"

typedef struct adaptor_translate {
    oru_op_layer *oru_layer;                          // set by the caller
    hal_legacy::kesu_hal_base_layer_t *hal_layer;     // the block; NULL until translated
    KESU_HAL_LAYER_TYPE type;                         // the HAL layer type chosen
    oru_mla_affinity_t mla_affinity;                  // set by the caller
    uint32_t size;                                    // the block's size in bytes
    bool disable_async;                               // set by the caller
    bool disable_ubuf;                                // set by the caller
    adaptor_buffer_mem_types_t oru_buffer_mem_types;  // set by the caller
} adaptor_translate;

// The address a layer's nodes take a tensor's data from: an activation's data
// less its front skip, any other tensor's data as bound. The translation and
// every re-binding of a layer's buffers (before a run, after a new scratch
// buffer) give the HAL this address, so that a run reads what the applied op
// was planned on. adaptor_node_front_skip gives the bytes taken off.
inline uint32_t adaptor_node_front_skip(const oru_tensor_offline *d)
{
    if (d == nullptr || (d->flags & ORU_TENSOR_FLAG_ACTIVATION) == 0) return 0;
    return oru_tensor_offline_get_front_skip_cnt(d);
}
inline uint8_t *adaptor_node_data(const oru_tensor *t)
{
    if (t == nullptr || t->data == nullptr) return t != nullptr ? t->data : nullptr;
    return t->data - adaptor_node_front_skip(t->offline_tensor);
}
// Chooses the HAL layer type, allocates the block and fills it. 0 on success;
// 1 for a NULL record, an unsupported layer type or a failed check, 7 when the
// block cannot be allocated, 5 for an untranslatable tensor element type.
ORU_RESULT adaptor_translate_layer(adaptor_translate *translation);
// Frees the block (safe on a record never translated or already released).
void adaptor_translate_deinit(adaptor_translate *translation);

// Precompiled path, memory planning: the HAL pre-initialisation at handle
// set-up, each accelerator layer's pre-sizing, finalisation and the total
// memory of the HAL client.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kesu_hal_client.h"
#include "oru_adaptor_new_internal.h"
#include "oru_adaptor_tensor_streams.h"
#include "oru_log.h"

// Plans the HAL client's memory in a fixed order: create a planning handle from the adaptor's
// flags, feed it layers, finalise it, then read the total size and alignment. The handle and its
// backing memory are kept in the adaptor context, and the finalised flag there separates the
// phases: layers are accepted before it is set, the total is given out after. The layer step
// relies on a lookup that turns a layer's offline record into the HAL's op source and fails for a
// layer that is not a HW job or whose record is too short.
HAL_RESULT oru_adaptor_layer_src(const oru_op_layer *layer, kesu_hal_op_src_t *src)
{
    if (layer == nullptr || layer->type != ORU_LAYER_TYPE_HW_JOB || layer->offline_layer_ptr == nullptr ||
        layer->offline_layer_ptr->size < static_cast<int32_t>(sizeof(oru_op_layer_hw_offline))) {
        return HAL_FAIL;
    }
    const brell_ctx_t *ctx = layer->oru_context;
    const uint8_t *meta = brell_get_hal_meta(ctx);
    const uint8_t *cfgs = brell_get_hw_cfg(ctx);
    if (meta == nullptr || cfgs == nullptr) {
        return HAL_FAIL;
    }
    oru_op_layer_hw_offline rec;
    // The size test above ensures a whole record is there to copy. The local copy also means the
    // offline data need not be aligned for the struct.
    memcpy(&rec, layer->offline_layer_ptr, sizeof(rec));
    // A section is a begin and end pair with the end one past the last byte, so 256 bytes of
    // metadata run from meta to meta + 256. The locator gets these limits along with the record's
    // offsets.
    const kesu_hal_section_t hal_meta = {meta, meta + ctx->oru_model.hal_meta_size};
    const kesu_hal_section_t hw_cfgs = {cfgs, cfgs + ctx->oru_model.oru_hw_cfgs_size};
    const HAL_RESULT sts = kesu_hal_op_src_locate(&hal_meta, rec.offset_to_hal_op_meta, &hw_cfgs,
                                                  rec.offset_to_hw_cfgs, rec.num_hw_cfgs, src);
    // The HAL lets a node decompress its input only when that tensor holds
    // compressed activations (not when a layer writes it plain, whatever its
    // flag), and holds every node reading it to decompress them then.
    const oru_tensor *in = layer->input_count > 0 && layer->input_tensors != nullptr ? layer->input_tensors[0] : nullptr;
    // Only input 0 is consulted, and src is touched only after the locator has succeeded. A layer
    // without inputs keeps what the locator left there.
    if (sts == HAL_SUCCESS && in != nullptr && oru_adaptor_tensor_holds_streams(&ctx->oru_model, in->offline_tensor)) {
        src->input_compressed = 1;
    }
    return sts;
}

ORU_RESULT oru_adaptor_preinit_new(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    ORU_ENSURE((handle->ctx_common.flags & ADAPTOR_FLAG_PREINIT_FINALISED) == 0, ORU_FAIL,
               "Preinit already completed\n");
    const uint32_t size = kesu_hal_preinit_get_mem();
    ORU_ENSURE(size != 0, ORU_FAIL, "Invalid handle size\n");
    // The HAL builds its planning state inside this block and returns its own handle to it. Both
    // pointers are kept, because free() needs the one calloc returned.
    void *mem = calloc(1, size);
    ORU_ENSURE(mem != nullptr, ORU_FAIL, "Invalid handle\n");
    hal_client_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    const uint8_t flags = handle->ctx_common.flags;
    // Async has the opposite sense to the other two flags: it is on unless disabled. With only
    // ADAPTOR_FLAG_DISABLE_ASYNC and ADAPTOR_FLAG_ALLOC_COPROC set, cfg.flags ends up as
    // HAL_CLIENT_CFG_COPROC_PROFILING alone.
    if ((flags & ADAPTOR_FLAG_DISABLE_ASYNC) == 0) {
        cfg.flags |= HAL_CLIENT_CFG_ENABLE_ASYNC;
    }
    if ((flags & ADAPTOR_FLAG_ALLOC_COPROC) != 0) {
        cfg.flags |= HAL_CLIENT_CFG_COPROC_PROFILING;
    }
    if ((flags & ADAPTOR_FLAG_UBUF_DISABLED) != 0) {
        cfg.flags |= HAL_CLIENT_CFG_DISABLE_UBUF;
    }
    hal_client_preinit_t *pre = nullptr;
    if (kesu_hal_preinit_init(&cfg, handle->ctx_common.driver_handle, mem, &pre) != HAL_SUCCESS) {
        printf("Fail to preinitialze HAL\n");
        free(mem);
        return ORU_FAIL;
    }
    // Stored only once the HAL has accepted the block, so a failed start leaves the context's
    // pointers as they were.
    handle->ctx_custom.ctx_new.hal_preinit_mem = mem;
    handle->ctx_custom.ctx_new.hal_preinit_handle = pre;
    return ORU_SUCCESS;
}

// Adds one layer to the plan. It must run after oru_adaptor_preinit_new, which supplies the
// planning handle, and before finalisation.
ORU_RESULT oru_adaptor_layer_preinit_new(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    ORU_ENSURE(handle != nullptr && layer != nullptr, ORU_FAIL, "Invalid adaptor handle or oru layer\n");
    ORU_ENSURE((handle->ctx_common.flags & ADAPTOR_FLAG_PREINIT_FINALISED) == 0, ORU_FAIL,
               "Preinit already completed\n");
    auto *pre = static_cast<hal_client_preinit_t *>(handle->ctx_custom.ctx_new.hal_preinit_handle);
    ORU_ENSURE(pre != nullptr, ORU_FAIL, "Invalid adaptor handle or oru layer\n");
    kesu_hal_op_src_t src;
    HAL_RESULT sts = oru_adaptor_layer_src(layer, &src);
    if (sts == HAL_SUCCESS && src.op_meta != nullptr && src.op_meta->layer_type == KESU_HAL_GLOBAL_AVERAGE_POOL) {
        // Its first nodes write in place into the input, so its buffers cannot
        // be bound again for the next execution (the legacy path's line).
        printf("Layer %u: global average pool cannot have its buffers re-bound on the accelerator, refused\n",
               static_cast<unsigned>(layer->layer_index));
        return ORU_FAIL;
    }
    // A failed lookup skips the HAL call and falls through, so the check below reports both kinds
    // of failure with the status that caused them.
    if (sts == HAL_SUCCESS) {
        sts = kesu_hal_op_preinit(pre, &src);
    }
    ORU_ENSURE(sts == HAL_SUCCESS, ORU_FAIL, "Fail to preinit layer, sts=%d\n", static_cast<int>(sts));
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_preinit_finalize_new(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    auto *pre = static_cast<hal_client_preinit_t *>(handle->ctx_custom.ctx_new.hal_preinit_handle);
    ORU_ENSURE(pre != nullptr && kesu_hal_preinit_finalize(pre) == HAL_SUCCESS, ORU_FAIL,
               "Fail to finalize preinit\n");
    // Set only after the HAL has finalised. From here on further layers are refused and the memory
    // request is accepted.
    handle->ctx_common.flags |= ADAPTOR_FLAG_PREINIT_FINALISED;
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_preinit_get_memory_req_new(adaptor_ctx_t *handle, adaptor_mem_req_t *req)
{
    ORU_ENSURE(handle != nullptr && req != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    ORU_ENSURE((handle->ctx_common.flags & ADAPTOR_FLAG_PREINIT_FINALISED) != 0, ORU_FAIL, "Preinit not completed\n");
    auto *pre = static_cast<hal_client_preinit_t *>(handle->ctx_custom.ctx_new.hal_preinit_handle);
    uint32_t size = 0;
    uint32_t alignment = 0;
    ORU_ENSURE(pre != nullptr && kesu_hal_preinit_get_total_mem(pre, &size, &alignment) == HAL_SUCCESS, ORU_FAIL,
               "Fail to retrieve total memory\n");
    // The requirement is kept in the context as well as returned. On failure neither copy is
    // changed.
    handle->ctx_custom.ctx_new.hal_client_mem = {size, alignment};
    *req = handle->ctx_custom.ctx_new.hal_client_mem;
    return ORU_SUCCESS;
}

// Ends planning by releasing the block and dropping the HAL handle that belonged to it. Read the
// memory requirement first, since that call needs the handle. A repeated call does nothing more,
// because free() accepts null.
ORU_RESULT oru_adaptor_preinit_deinit_new(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    free(handle->ctx_custom.ctx_new.hal_preinit_mem);
    handle->ctx_custom.ctx_new.hal_preinit_mem = nullptr;
    handle->ctx_custom.ctx_new.hal_preinit_handle = nullptr;
    return ORU_SUCCESS;
}

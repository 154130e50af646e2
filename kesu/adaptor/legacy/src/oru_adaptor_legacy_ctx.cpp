// Legacy path: the vote evaluation context, the memory requirement of each
// layer, the HAL context in the adaptor's static memory, and the HAL's events.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oru_adaptor_legacy_internal.h"
#include "oru_adaptor_paths.h"
#include "oru_log.h"
#include "oru_memory_manager.h"

using namespace hal_legacy;

namespace {

// Turns the HAL's raw figures into what the layer asks of the adaptor, with room for alignment.
// For example, 1000 bytes of scratch and 4096 of static memory become 1032 and 4196; no scratch
// stays 0, while static memory of 0 still becomes 100, since the op context has to be carved too.
hal_mem_req calculate_mem_req(uint32_t process_scratch, uint32_t static_memory)
{
    hal_mem_req req;
    // oru_adaptor_legacy_scratch_addr may move the start up by as much as 31 bytes; the extra 32
    // keep the full size behind the rounded address.
    req.scratch_size = process_scratch != 0 ? process_scratch + ORU_ADAPTOR_LEGACY_SCRATCH_ALIGN : 0;
    req.static_size = static_memory + ORU_ADAPTOR_LEGACY_STATIC_ALLOWANCE;
    return req;
}

// What one layer's share of the static memory needs beyond its allowance on
// this build: the op context, the gap before it and the gap before the
// 64-byte-aligned static memory.
constexpr uint32_t per_layer_shortfall()
{
    // Each gap is taken at its worst, alignment minus one. With an alignment of 8 and a context of
    // 120 bytes, the need is 7 + 120 + 63 = 190, which leaves a shortfall of 90 over the allowance
    // of 100.
    const uint32_t need = (ORU_ADAPTOR_LEGACY_OP_CTX_ALIGN - 1) + static_cast<uint32_t>(sizeof(adaptor_op_ctx_legacy_t)) +
                          (ORU_ADAPTOR_LEGACY_STATIC_ALIGN - 1);
    // The comparison keeps the unsigned subtraction from wrapping when the allowance already
    // suffices.
    return need > ORU_ADAPTOR_LEGACY_STATIC_ALLOWANCE ? need - ORU_ADAPTOR_LEGACY_STATIC_ALLOWANCE : 0;
}

}  // namespace

ORU_RESULT oru_adaptor_init_hal_cycles_calc_ctx_legacy(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    // Zeroed memory starts the byte and cycle accumulators at 0.
    auto *ectx = static_cast<cycles_bw_evaluation_ctx_t *>(calloc(1, sizeof(cycles_bw_evaluation_ctx_t)));
    ORU_ENSURE(ectx != nullptr, ORU_FAIL, "Failed to allocate cycles_bw_evaluation_ctx for offline voting\n");
    if (kesu_hal_init_cycle_calc_handle(&ectx->hal_cycles_calc_ctx, calloc, free) != ::HAL_SUCCESS) {
        free(ectx);
        return ORU_FAIL;
    }
    // The handle gets the context only after the HAL accepted it, so a failed call leaves the
    // handle's field as it was.
    handle->ctx_custom.ctx_legacy.cycles_bw_evaluation_ctx = ectx;
    return ORU_SUCCESS;
}

// Can be called repeatedly: the pointer is cleared after the release, and a null one counts as
// success.
ORU_RESULT oru_adaptor_deinit_hal_cycles_calc_ctx_legacy(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    cycles_bw_evaluation_ctx_t *ectx = oru_adaptor_legacy_eval_ctx(handle);
    if (ectx == nullptr) {
        return ORU_SUCCESS;
    }
    // The HAL's handle is reachable only through ectx, so it goes before the block is freed.
    if (ectx->hal_cycles_calc_ctx != nullptr) {
        kesu_hal_deinit_cycle_calc_handle(ectx->hal_cycles_calc_ctx);
    }
    free(ectx);
    handle->ctx_custom.ctx_legacy.cycles_bw_evaluation_ctx = nullptr;
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_legacy_translate(const adaptor_ctx_t *handle, oru_op_layer *layer, bool disable_ubuf,
                                        adaptor_translate *translation)
{
    // Cleared before the first return, because callers run adaptor_translate_deinit on the block
    // even when the port check refuses the layer.
    memset(translation, 0, sizeof(*translation));
    const ORU_RESULT slots = oru_adaptor_legacy_check_port_slots(layer);
    if (slots != ORU_SUCCESS) {
        return slots;
    }
    translation->oru_layer = layer;
    translation->mla_affinity = handle->ctx_common.mla_affinity;
    translation->disable_async = (handle->ctx_common.flags & ADAPTOR_FLAG_DISABLE_ASYNC) != 0;
    translation->disable_ubuf = disable_ubuf;
    translation->oru_buffer_mem_types = handle->ctx_common.oru_buffer_mem_types;
    const ORU_RESULT ret = adaptor_translate_layer(translation);
    // Success without a HAL layer is turned into a failure here, since the callers pass hal_layer
    // straight on to the HAL.
    if (ret == ORU_SUCCESS && translation->hal_layer == nullptr) {
        printf("Error translating layer %u to hal layer\n", static_cast<unsigned>(layer->layer_index));
        return ORU_FAIL;
    }
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "Error translating layer %u to hal layer\n",
               static_cast<unsigned>(layer->layer_index));
    return ORU_SUCCESS;
}

// A layer that already has an op context is answered from the figures stored at its
// initialisation. Otherwise it is translated, queried and planned on trial, and only then counted
// in the shared HAL context state, which oru_adaptor_get_hal_ctx_size_legacy reads afterwards. A
// second call before the layer has an op context counts it again.
ORU_RESULT oru_adaptor_layer_get_mem_req_legacy(adaptor_ctx_t *handle, oru_op_layer *layer, hal_mem_req *req)
{
    ORU_ENSURE(handle != nullptr && layer != nullptr && req != nullptr, ORU_FAIL,
               "Invalid adaptor handle or oru layer or mem req\n");
    const adaptor_op_ctx_legacy_t *octx = oru_adaptor_legacy_op_ctx(layer);
    // The stored figures are the HAL's raw ones, so the padding is added once and not on top of
    // itself.
    if (octx != nullptr) {
        *req = calculate_mem_req(octx->mem_req.scratch_size, octx->mem_req.static_size);
        return ORU_SUCCESS;
    }
    adaptor_translate translation;
    ORU_RESULT ret = oru_adaptor_legacy_translate(handle, layer, false, &translation);
    if (ret != ORU_SUCCESS) {
        adaptor_translate_deinit(&translation);
        return ret;
    }
    kesu_hal_op_req op_req;
    memset(&op_req, 0, sizeof(op_req));
    get_req_params params;
    memset(&params, 0, sizeof(params));
    params.get_max_size = handle->ctx_common.mla_affinity.affinity != ORU_MLA_AFFINITY_HARD ? 1 : 0;
    const hal_legacy::HAL_RESULT sts = kesu_hal_get_req(translation.hal_layer, translation.type, &op_req,
                                            handle->ctx_common.driver_handle, &params);
    // Released before the results are checked, so the returns below have no translation to clean
    // up.
    adaptor_translate_deinit(&translation);
    ORU_ENSURE(sts == hal_legacy::HAL_SUCCESS, ORU_FAIL, "Error getting layer %u memory requirements\n",
               static_cast<unsigned>(layer->layer_index));
    // The request carries process scratch and static memory only; a need for init scratch could
    // not be passed on, so the layer is refused.
    ORU_ENSURE(op_req.init_scratch_mem_size == 0, ORU_FAIL, "init scratch mem unsupported for layer %u\n",
               static_cast<unsigned>(layer->layer_index));
    // Runs before the shared state changes, so a refused layer leaves the context flags and the
    // layer count alone.
    ret = oru_adaptor_legacy_trial_plan(handle, layer);
    if (ret != ORU_SUCCESS) return ret;
    hal_ctx_t *hal_ctx = &handle->ctx_custom.ctx_legacy.hal_ctx;
    // The flag is only ever set here: one layer with asynchronous handling sets it for the context
    // that all layers share.
    if (op_req.async_handling_required) {
        hal_ctx->flags |= 1u;
    }
    // The size follows from the flags collected so far and replaces the previous value; it is not
    // a sum over the layers.
    hal_ctx->size = kesu_hal_get_ctx_mem_size(hal_ctx->flags);
    ++handle->ctx_custom.ctx_legacy.sized_layers;
    *req = calculate_mem_req(op_req.process_scratch_size, op_req.static_mem_size);
    return ORU_SUCCESS;
}

// With a context of 1000 bytes, 3 sized layers and a shortfall of 90 each, the result is 1000 + 63
// + 270 = 1333.
ORU_RESULT oru_adaptor_get_hal_ctx_size_legacy(adaptor_ctx_t *handle, uint32_t *size)
{
    ORU_ENSURE(handle != nullptr && size != nullptr, ORU_FAIL, "Invalid adaptor handle or size\n");
    const adaptor_ctx_legacy_t &l = handle->ctx_custom.ctx_legacy;
    if (l.hal_ctx.size == 0) {
        *size = 0;
        return ORU_SUCCESS;
    }
    // The context's own alignment gap and each layer's shortfall (above).
    const uint64_t total = static_cast<uint64_t>(l.hal_ctx.size) + (ORU_ADAPTOR_LEGACY_HAL_CTX_ALIGN - 1) +
                           static_cast<uint64_t>(l.sized_layers) * per_layer_shortfall();
    // The sum is formed in 64 bits, so a total beyond 32 bits is caught before the narrowing
    // below.
    ORU_ENSURE(total <= UINT32_MAX, ORU_FAIL, "HAL context size %llu is too large\n",
               static_cast<unsigned long long>(total));
    *size = static_cast<uint32_t>(total);
    return ORU_SUCCESS;
}

// Needs the size and flags gathered by oru_adaptor_layer_get_mem_req_legacy, and has to run before
// the layers are initialised: they attach to this context and register their node memory, which
// the release below would otherwise drop.
ORU_RESULT oru_adaptor_init_hal_ctx_legacy(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    hal_ctx_t *hal_ctx = &handle->ctx_custom.ctx_legacy.hal_ctx;
    // A context left by an earlier preparation that failed goes first: it is
    // carved again from the same memory.
    if (hal_ctx->memory != nullptr) {
        // The result can be ignored, as the call clears hal_ctx->memory even when the HAL reports
        // a failure.
        oru_adaptor_deinit_hal_ctx_legacy(handle);
    }
    // The layers' node memory is registered anew as each layer is set up.
    oru_adaptor_offload_manager_release_client_buffers(handle, ADAPTOR_BUFFER_TYPE_HAL);
    if (hal_ctx->size != 0) {
        void *mem =
            oru_memory_manager_aligned_alloc(&handle->ctx_common.mem_mgr, hal_ctx->size, ORU_ADAPTOR_LEGACY_HAL_CTX_ALIGN);
        ORU_ENSURE(mem != nullptr, ORU_FAIL, "Error allocating memory for hal ctx\n");
        memset(mem, 0, hal_ctx->size);
        // A context that cannot be built fails the set-up: the ops would run
        // without their job queue and event registration.
        ORU_ENSURE(kesu_hal_ctx_init(hal_ctx->flags, static_cast<kesu_hal_ctx_t>(mem)) == hal_legacy::HAL_SUCCESS, ORU_FAIL,
                   "Error initializing hal ctx\n");
        // Stored only after the HAL built the context, so the deinit never sees one that failed to
        // build.
        hal_ctx->memory = mem;
    }
    // Memory can be null here only when the context size is 0, since a failed allocation or set-up
    // has already returned.
    if (hal_ctx->memory == nullptr) {
        // A model without accelerator layers sized none: it runs on the host
        // and needs no HAL context.
        if (handle->ctx_custom.ctx_legacy.sized_layers == 0) {
            return ORU_SUCCESS;
        }
        printf("Invalid adaptor handle, hal_ctx_ptr for hal event registration\n");
        printf("failed to register HAL events callback\n");
        return ORU_FAIL;
    }
    // The handle is passed as the callback's user pointer, so it must stay valid while the context
    // is registered. If this fails, the memory stays recorded and a later deinit or init tears the
    // context down.
    ORU_ENSURE(kesu_hal_ctx_register_evt_cb(static_cast<kesu_hal_ctx_t>(hal_ctx->memory),
                                            oru_adaptor_hal_events_callback_legacy, handle) == hal_legacy::HAL_SUCCESS,
               ORU_FAIL, "failed to register HAL events callback\n");
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_deinit_hal_ctx_legacy(adaptor_ctx_t *handle)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    hal_ctx_t *hal_ctx = &handle->ctx_custom.ctx_legacy.hal_ctx;
    if (hal_ctx->memory == nullptr) {
        return ORU_SUCCESS;
    }
    const hal_legacy::HAL_RESULT sts = kesu_hal_ctx_deinit(static_cast<kesu_hal_ctx_t>(hal_ctx->memory));
    // Cleared whatever the HAL answered, so a second call does nothing. The block itself is not
    // freed here, as it was carved from the memory manager.
    hal_ctx->memory = nullptr;
    return sts == hal_legacy::HAL_SUCCESS ? ORU_SUCCESS : ORU_FAIL;
}

// user_ptr is the adaptor handle given at registration in oru_adaptor_init_hal_ctx_legacy.
int32_t oru_adaptor_hal_events_callback_legacy(uint32_t event_id, void *event_data, void *user_ptr)
{
    return oru_adaptor_hal_event_forward(event_id, event_data, user_ptr, true);
}

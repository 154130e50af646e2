// Legacy path: cache-flag optimisation of each chain (which nodes must clean
// or invalidate which buffers), through a scratch block the runtime provides.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>

#include "kesu_hal_legacy_utils.h"
#include "oru_adaptor_legacy_internal.h"
#include "oru_log.h"

using namespace hal_legacy;

// Cache-flag work on a layer takes two calls: this one reports how many scratch bytes the HAL
// wants, then oru_adaptor_layer_cache_size_calc_legacy gets a buffer of that size. Both go to the
// HAL handle of the linked group's head, so a linked member is answered for through its head.
ORU_RESULT oru_adaptor_get_layer_cache_scratch_size_legacy(adaptor_ctx_t *handle, oru_op_layer *layer,
                                                           uint32_t *size)
{
    adaptor_op_ctx_legacy_t *octx = oru_adaptor_legacy_op_ctx(layer);
    // A null layer gives a null octx, so this test also covers the layer->layer_index read in the
    // failure line below.
    ORU_ENSURE(handle != nullptr && octx != nullptr && size != nullptr, ORU_FAIL,
               "Invalid adaptor handle, layer, Kesu context, or size address\n");
    *size = 0;
    // The initialised test comes first, so an op without a completed set-up never reaches the HAL;
    // the call then fails with *size left at 0.
    const bool ok = oru_adaptor_legacy_op_initialised(octx) &&
                    kesu_hal_get_scratch_size_cache_flags_update(oru_adaptor_op_ctx_get_head(octx)->hal_handle, size) ==
                        hal_legacy::HAL_SUCCESS;
    ORU_ENSURE(ok, ORU_FAIL, "Failed to get required cache flag size for layer %u\n",
               static_cast<unsigned>(layer->layer_index));
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_layer_cache_size_calc_legacy(adaptor_ctx_t *handle, oru_op_layer *layer, uint32_t size,
                                                    void *buffer)
{
    adaptor_op_ctx_legacy_t *octx = oru_adaptor_legacy_op_ctx(layer);
    ORU_ENSURE(handle != nullptr && octx != nullptr, ORU_FAIL, "Invalid adaptor handle, layer, or Kesu context\n");
    // A null buffer is accepted only together with size 0.
    ORU_ENSURE(size == 0 || buffer != nullptr, ORU_FAIL, "Scratch buffer for cache update is NULL\n");
    // An op context hangs on the layer before its HAL handle exists, so a set-up that stopped half
    // way ends here, as success with nothing updated.
    if (!oru_adaptor_legacy_op_initialised(octx)) {
        return ORU_SUCCESS;
    }
    ORU_ENSURE(kesu_hal_op_cache_flags_update(oru_adaptor_op_ctx_get_head(octx)->hal_handle, buffer, size) ==
                   hal_legacy::HAL_SUCCESS,
               ORU_FAIL, "Failed to update cache flags for layer %u\n", static_cast<unsigned>(layer->layer_index));
    return ORU_SUCCESS;
}

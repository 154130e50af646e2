// Layer reset of the legacy path (called by the resettable operators: the
// recurrent layers, fused convolution and pooling). Kept alone in its file:
// the operator test bench supplies its own.
#include <cstdio>

#include "oru_adaptor_legacy_internal.h"
#include "oru_log.h"

ORU_RESULT oru_adaptor_reset_legacy(oru_op_layer *layer)
{
    adaptor_op_ctx_legacy_t *octx = oru_adaptor_legacy_op_ctx(layer);
    ORU_ENSURE(octx != nullptr && octx->hal_handle != nullptr, ORU_FAIL, "Invalid oru layer or Kesu context\n");
    hal_legacy::kesu_hal_reset_op reset;
    reset.op_idx = static_cast<int16_t>(octx->link_info.op_idx);
    reset.reserved = 0;
    ORU_ENSURE(hal_legacy::kesu_hal_op_reset_legacy(oru_adaptor_op_ctx_get_head(octx)->hal_handle, &reset) ==
                   hal_legacy::HAL_SUCCESS,
               ORU_FAIL, "Error resetting layer %u\n", static_cast<unsigned>(layer->layer_index));
    return ORU_SUCCESS;
}

// The legacy path (layers translated into HAL layer descriptions at load time)
// is not built yet: every layer-level request of a legacy model is refused.
#include <cstdio>

#include "oru_adaptor.h"

ORU_RESULT oru_adaptor_legacy_refuse_layer(const oru_op_layer *layer)
{
    printf("Accelerator layer %d needs the legacy offload path (no HAL_META, HW_CFGS and VOTING_CYCLES), "
           "which is not available\n",
           layer == nullptr ? -1 : static_cast<int>(layer->layer_index));
    return ORU_MLA_NOT_AVAILABLE;
}

// Layer reset of the precompiled path (called by the HW_JOB layer's reset).
// Kept alone in its file: the operator test bench supplies its own.
#include <cstdio>

#include "oru_adaptor_new_internal.h"
#include "oru_log.h"

ORU_RESULT oru_adaptor_reset_new(oru_op_layer *layer)
{
    ORU_ENSURE(layer != nullptr && oru_adaptor_hal_op(layer) != nullptr, ORU_FAIL,
               "Invalid oru layer or Kesu context\n");
    return kesu_hal_op_reset(oru_adaptor_hal_op(layer)) == HAL_SUCCESS ? ORU_SUCCESS : ORU_FAIL;
}

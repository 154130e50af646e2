// Layer reset of the legacy path. Kept alone in its file: the operator test
// bench supplies its own.
#include "oru_adaptor.h"

ORU_RESULT oru_adaptor_reset_legacy(oru_op_layer *layer)
{
    return oru_adaptor_legacy_refuse_layer(layer);
}

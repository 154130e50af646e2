// Stand-in entry of a build without the offload path (oru_adaptor_standin.h).
#include "oru_adaptor_offload_manager.h"
#include "oru_adaptor_standin.h"

ORU_RESULT oru_adaptor_reset_legacy(oru_op_layer *)
{
    return oru_adaptor_standin_refuse("layer reset");
}

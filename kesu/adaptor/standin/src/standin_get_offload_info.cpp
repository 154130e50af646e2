// Stand-in entry of a build without the offload path (oru_adaptor_standin.h).
#include "oru_adaptor_offload_manager.h"
#include "oru_adaptor_standin.h"

ORU_RESULT oru_adaptor_get_offload_info(adaptor_ctx_t *, oru_op_layer *, oru_mla_offload_info_t *)
{
    return oru_adaptor_standin_refuse("offload information");
}

// Stand-in entry of a build without the offload path (oru_adaptor_standin.h).
#include "oru_adaptor_offload_manager.h"
#include "oru_adaptor_standin.h"

ORU_RESULT oru_adaptor_set_mla_affinity(adaptor_ctx_t *, oru_mla_affinity_t *)
{
    return oru_adaptor_standin_refuse("core affinity");
}

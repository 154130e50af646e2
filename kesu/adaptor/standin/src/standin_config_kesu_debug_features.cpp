// Stand-in entry of a build without the offload path (oru_adaptor_standin.h).
#include "oru_adaptor_offload_manager.h"
#include "oru_adaptor_standin.h"

ORU_RESULT oru_adaptor_offload_manager_config_kesu_debug_features(oru_kesu_debug_feature_cfg_t *)
{
    return oru_adaptor_standin_refuse("debug features");
}

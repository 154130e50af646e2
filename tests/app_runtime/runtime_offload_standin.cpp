// Stand-in offload manager for builds without the offload adaptor: the
// one-time core query fails, so the runtime treats every model as host-only.
#if defined(APP_RUNTIME_STANDIN_OFFLOAD_MANAGER)
#include "oru_adaptor_offload_manager.h"

ORU_RESULT oru_adaptor_offload_manager_init(adaptor_ctx_t *)
{
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_offload_manager_deinit(adaptor_ctx_t *)
{
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_get_property(adaptor_ctx_t *, offload_manager_property, void *)
{
    return ORU_FAIL;
}
#endif

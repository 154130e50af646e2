// Client performance settings kept in the adaptor handle. They are plain
// bookkeeping: stored at any time, sent to the driver client when it is open.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>

#include "oru_adaptor.h"
#include "oru_log.h"

ORU_RESULT oru_adaptor_set_client_perf_cfg(adaptor_ctx_t *handle, offload_manager_client_config *cfg)
{
    ORU_ENSURE(handle != nullptr && cfg != nullptr, ORU_FAIL, "Invalid adaptor handle or perf cfg\n");
    offload_manager_client_config next = handle->ctx_common.client_perf_cfg;
    if ((handle->ctx_common.flags & ADAPTOR_FLAG_COMMITTED) != 0) {
        next.priority = cfg->priority;  // a committed client changes only its priority
    } else {
        next = *cfg;
    }
    if (next.priority > 3) {
        printf("Unsupported client priority %d, using default priority\n", next.priority);
        next.priority = 0;
    }
    if (next.frames_per_second == 0) {
        printf("Unsupported fps %u, using default fps\n", next.frames_per_second);
        next.frames_per_second = 1;
    }
    if (next.ftrt_ratio == 0) {
        printf("Unsupported ftrt_ratio %u, using default ftrt_ratio\n", next.ftrt_ratio);
        next.ftrt_ratio = 1;
    }
    handle->ctx_common.client_perf_cfg = next;
    if ((handle->ctx_common.flags & ADAPTOR_FLAG_DRIVER_OPEN) != 0) {
        return oru_adaptor_offload_manager_set_client_info(handle);
    }
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_get_client_perf_cfg(adaptor_ctx_t *handle, offload_manager_client_config *cfg)
{
    ORU_ENSURE(handle != nullptr && cfg != nullptr, ORU_FAIL, "Invalid adaptor handle or perf cfg\n");
    *cfg = handle->ctx_common.client_perf_cfg;
    return ORU_SUCCESS;
}

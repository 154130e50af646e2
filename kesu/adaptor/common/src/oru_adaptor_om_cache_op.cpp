// Cache maintenance of one range through the driver client. Kept alone in its
// file: the operator test bench supplies its own.
#include "kesu_client_interface.h"
#include "oru_adaptor_offload_manager.h"

ORU_RESULT oru_adaptor_offload_manager_cache_op(void *address, uint32_t size, bool flush, bool invalidate,
                                                bool validate)
{
    kesu_cmd_cache_op_t op{};
    op.p_next = nullptr;
    op.va = static_cast<uint8_t *>(address);
    op.size = size;
    op.flags = validate ? 4u : ((flush ? 1u : 0u) | (invalidate ? 2u : 0u));
    return kesu_perform_cache_ops(&op) == kesu_sts_success ? ORU_SUCCESS : ORU_FAIL;
}

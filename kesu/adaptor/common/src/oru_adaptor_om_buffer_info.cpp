// The offload manager's registration of the caller's accelerator buffers with
// the driver client: the process-wide buffer information (nothing in this
// system calls it yet) and the memory each instance's jobs may touch.
#include "kesu_client_interface.h"
#include "oru_adaptor_offload_manager.h"
#include "oru_log.h"

namespace {

// Buffer types a caller may register (scratch, persistent, model); the I/O
// type is registered only through oru_adaptor_offload_manager_set_io_buffer_info.
constexpr uint32_t kCallerBufferTypes = 3;
constexpr uint32_t kIoBufferType = 3;
// Every type the driver keeps registrations of.
constexpr uint32_t kDriverBufferTypes = 5;

}  // namespace

ORU_RESULT oru_adaptor_offload_manager_set_buffer_info(void *address, uint32_t size, uint32_t type)
{
    if (type >= kCallerBufferTypes) {
        return ORU_FAIL;
    }
    return kesu_set_buffer_info(type, address, size) == kesu_sts_success ? ORU_SUCCESS : ORU_FAIL;
}

ORU_RESULT oru_adaptor_offload_manager_set_io_buffer_info(void *address, uint32_t size)
{
    // An I/O buffer the driver refuses is only left unregistered.
    kesu_set_buffer_info(kIoBufferType, address, size);
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_clear_all_buffer_info(void)
{
    ORU_RESULT ret = ORU_SUCCESS;
    for (uint32_t type = 0; type < kDriverBufferTypes; ++type) {
        if (kesu_clear_buffer_info(type) != kesu_sts_success) {
            ret = ORU_FAIL;
        }
    }
    return ret;
}

ORU_RESULT oru_adaptor_offload_manager_clear_buffer_info(uint32_t buffer)
{
    return kesu_clear_buffer_info(buffer) == kesu_sts_success ? ORU_SUCCESS : ORU_FAIL;
}

ORU_RESULT oru_adaptor_offload_manager_register_client_buffer(adaptor_ctx_t *handle, uint32_t type, void *address,
                                                              uint64_t size)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    if ((handle->ctx_common.flags & ADAPTOR_FLAG_DRIVER_OPEN) == 0 || handle->ctx_common.driver_handle == nullptr) {
        return ORU_SUCCESS;
    }
    static_assert(ADAPTOR_BUFFER_READ_ONLY == KESU_BUFFER_READ_ONLY, "one bit marks a read-only region");
    const kesu_sts_t sts = kesu_register_client_buffer(handle->ctx_common.driver_handle, type, address, size);
    ORU_ENSURE(sts == kesu_sts_success, ORU_FAIL, "failed to register buffer type %u, sts 0x%x\n", type,
               static_cast<unsigned>(sts));
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_release_client_buffers(adaptor_ctx_t *handle, uint32_t type)
{
    ORU_ENSURE(handle != nullptr, ORU_FAIL, "Invalid adaptor handle\n");
    if ((handle->ctx_common.flags & ADAPTOR_FLAG_DRIVER_OPEN) == 0 || handle->ctx_common.driver_handle == nullptr) {
        return ORU_SUCCESS;
    }
    kesu_release_client_buffers(handle->ctx_common.driver_handle, type);
    return ORU_SUCCESS;
}

// The offload manager's registration of the caller's accelerator buffers with
// the driver client (nothing in this system calls it yet).
#include "kesu_client_interface.h"
#include "oru_adaptor_offload_manager.h"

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

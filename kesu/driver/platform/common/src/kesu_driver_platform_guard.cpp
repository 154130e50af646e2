// The client library's registration of the memory a client's jobs may touch,
// passed to the platform's memory guard of the cores. Kept apart from the rest
// of the client library so that a stand-in of the library can take these
// calls as they are.
#include <cstdio>

#include "kesu_client_interface.h"
#include "kesu_driver_platform.h"

namespace {

const kesu_platform_mem_guard_ops *g_guard = nullptr;

constexpr uint64_t kAccAddrLimit = 1ull << 32;

uint64_t owner_of(kesu_ptr handle) { return (uint64_t)(uintptr_t)handle; }

}  // namespace

void kesu_platform_set_mem_guard(const kesu_platform_mem_guard_ops *ops) { __atomic_store_n(&g_guard, ops, __ATOMIC_RELEASE); }

const kesu_platform_mem_guard_ops *kesu_platform_mem_guard(void) { return __atomic_load_n(&g_guard, __ATOMIC_ACQUIRE); }

kesu_sts_t kesu_register_client_buffer(kesu_ptr handle, uint32_t type, const void *ptr, uint64_t size)
{
    if (handle == nullptr || ptr == nullptr || size == 0) {
        printf("Register buffer: type %u, %llu bytes at %p\n", type, (unsigned long long)size, ptr);
        fflush(stdout);
        return kesu_sts_invalid_value;
    }
    // Without a guard on the platform there is nothing to confine.
    const kesu_platform_mem_guard_ops *guard = kesu_platform_mem_guard();
    if (guard == nullptr) return kesu_sts_success;
    const uint64_t begin = (uint64_t)(uintptr_t)ptr;
    if (begin >= kAccAddrLimit || size > kAccAddrLimit - begin) {
        printf("Register buffer: type %u, %llu bytes at %p lie outside accelerator memory\n", type,
               (unsigned long long)size, ptr);
        fflush(stdout);
        return kesu_sts_invalid_value;
    }
    if (guard->add_region(owner_of(handle), type, begin, size) != 0) {
        printf("Register buffer: the platform refused type %u, %llu bytes at %p\n", type, (unsigned long long)size,
               ptr);
        fflush(stdout);
        return kesu_sts_failure;
    }
    return kesu_sts_success;
}

kesu_sts_t kesu_release_client_buffers(kesu_ptr handle, uint32_t type)
{
    const kesu_platform_mem_guard_ops *guard = kesu_platform_mem_guard();
    if (guard != nullptr && handle != nullptr) guard->remove_regions(owner_of(handle), type);
    return kesu_sts_success;
}

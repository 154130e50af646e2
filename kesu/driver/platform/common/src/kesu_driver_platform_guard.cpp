// The client library's registration of the memory a client's jobs may touch,
// passed to the platform's memory guard of the cores. Kept apart from the rest
// of the client library so that a stand-in of the library can take these
// calls as they are. The driver keeps its own account of the same regions
// and chain claims, so that EXECUTE refuses a job of a confined client that
// would start outside the client's memory: the cores' guard can confine the
// transfers of a claimed chain, but not the read of a head nobody claimed.
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kesu_client_interface.h"
#include "kesu_driver_platform.h"

namespace {

const kesu_platform_mem_guard_ops *g_guard = nullptr;

constexpr uint64_t kAccAddrLimit = 1ull << 32;

uint64_t owner_of(kesu_ptr handle) { return (uint64_t)(uintptr_t)handle; }

// The driver's account of the guard's regions and chain claims.
struct OwnedRegion {
    uint32_t type;
    uint64_t begin, end;  // end: one past the last byte
};

struct Claims {
    std::mutex lock;
    std::unordered_map<uint64_t, std::vector<OwnedRegion>> regions;  // by owner
    std::unordered_map<uint64_t, uint64_t> chains;                   // head -> owner
};

Claims &claims()
{
    static Claims c;
    return c;
}

void claims_add(uint64_t owner, uint32_t type, uint64_t begin, uint64_t size)
{
    Claims &c = claims();
    std::lock_guard<std::mutex> hold(c.lock);
    c.regions[owner].push_back({type & ~KESU_BUFFER_READ_ONLY, begin, begin + size});
}

void claims_remove(uint64_t owner, uint32_t type)
{
    Claims &c = claims();
    std::lock_guard<std::mutex> hold(c.lock);
    if (type == KESU_BUFFER_TYPE_ALL) {
        c.regions.erase(owner);
        for (auto it = c.chains.begin(); it != c.chains.end();) it = it->second == owner ? c.chains.erase(it) : std::next(it);
        return;
    }
    auto it = c.regions.find(owner);
    if (it == c.regions.end()) return;
    type &= ~KESU_BUFFER_READ_ONLY;
    std::erase_if(it->second, [type](const OwnedRegion &r) { return r.type == type; });
    if (it->second.empty()) c.regions.erase(it);
}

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
    claims_add(owner_of(handle), type, begin, size);
    return kesu_sts_success;
}

kesu_sts_t kesu_release_client_buffers(kesu_ptr handle, uint32_t type)
{
    const kesu_platform_mem_guard_ops *guard = kesu_platform_mem_guard();
    if (guard != nullptr && handle != nullptr) {
        guard->remove_regions(owner_of(handle), type);
        claims_remove(owner_of(handle), type);
    }
    return kesu_sts_success;
}

void kesu_platform_mem_guard_forget(uint64_t owner)
{
    const kesu_platform_mem_guard_ops *guard = kesu_platform_mem_guard();
    if (guard != nullptr) guard->remove_regions(owner, KESU_BUFFER_TYPE_ALL);
    claims_remove(owner, KESU_BUFFER_TYPE_ALL);
}

void kesu_platform_mem_guard_claim_chain(uint64_t owner, uint64_t head)
{
    const kesu_platform_mem_guard_ops *guard = kesu_platform_mem_guard();
    if (guard == nullptr) return;
    guard->bind_chain(owner, head);
    Claims &c = claims();
    std::lock_guard<std::mutex> hold(c.lock);
    // A later claim of the same head replaces the earlier one, as in the guard.
    c.chains[head] = owner;
}

kesu_sts_t kesu_platform_check_job_head(uint64_t owner, uint64_t head)
{
    if (kesu_platform_mem_guard() == nullptr) return kesu_sts_success;
    Claims &c = claims();
    std::lock_guard<std::mutex> hold(c.lock);
    const auto owned = c.regions.find(owner);
    if (owned == c.regions.end()) return kesu_sts_success;
    const auto chain = c.chains.find(head);
    const char *why = nullptr;
    if (chain == c.chains.end() || chain->second != owner) {
        why = "is no chain the client translated";
    } else {
        why = "lies outside the client's memory";
        for (const OwnedRegion &r : owned->second) {
            if (head >= r.begin && head < r.end && KESU_HW_CFG_SIZE <= r.end - head) {
                why = nullptr;
                break;
            }
        }
    }
    if (why == nullptr) return kesu_sts_success;
    printf("Err: job head 0x%llx of client 0x%llx %s\n", (unsigned long long)head, (unsigned long long)owner, why);
    fflush(stdout);
    return kesu_sts_invalid_value;
}

// Failure lines print the system's own texts, kept word for word (spelling included).
#include "oru_memory_manager.h"
#include "oru_log.h"

#include <cstdio>
#include <cstring>

// Hands out pieces of a caller's buffer by moving a current pointer from base towards top. The
// buffer stays the caller's; nothing here allocates or releases it. Pieces carry no record of
// their size, so they must be given back in reverse order, with the size passed in by the caller.
ORU_RESULT oru_memory_manager_init(oru_memory_manager_t *manager, void *buffer, uint32_t size)
{
    ORU_ENSURE(manager != nullptr && buffer != nullptr && size != 0, ORU_FAIL,
               "NULL pointer or invalid size %u\n", size);
    manager->base = static_cast<uint8_t *>(buffer);
    manager->current = manager->base;
    manager->top = manager->base + size;
    manager->total_size = size;
    return ORU_SUCCESS;
}

void oru_memory_manager_deinit(oru_memory_manager_t *manager)
{
    if (manager != nullptr) {
        // A zeroed manager has a null current, so later allocations are refused until it is
        // initialised again.
        memset(manager, 0, sizeof(*manager));
    }
}

void *oru_memory_manager_aligned_alloc(oru_memory_manager_t *manager, uint32_t size, uint32_t alignment)
{
    ORU_ENSURE(manager != nullptr && manager->current != nullptr && manager->top != nullptr && size != 0, nullptr,
               "NULL meminfo or invalid size %u\n", size);
    ORU_ENSURE(alignment != 0 && (alignment & (alignment - 1)) == 0, nullptr,
               "Alignment %u is not a power of two\n", alignment);
    // Address arithmetic in 64 bits: never wraps past the block's end.
    const uintptr_t current = reinterpret_cast<uintptr_t>(manager->current);
    const uintptr_t top = reinterpret_cast<uintptr_t>(manager->top);
    // With current at 0x1005, size 16 and alignment 8, the piece starts at 0x1008 and current
    // moves to 0x1018.
    const uintptr_t start = (current + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
    ORU_ENSURE(start >= current && start <= top && top - start >= size, nullptr, "Aligned buffer out of bounds\n");
    manager->current = manager->base + (start - reinterpret_cast<uintptr_t>(manager->base)) + size;
    return manager->base + (start - reinterpret_cast<uintptr_t>(manager->base));
}

void *oru_memory_manager_alloc(oru_memory_manager_t *manager, uint32_t size)
{
    return oru_memory_manager_aligned_alloc(manager, size, 1);
}

ORU_RESULT oru_memory_manager_free(oru_memory_manager_t *manager, uint32_t size)
{
    ORU_ENSURE(manager != nullptr && manager->current != nullptr &&
               static_cast<uintptr_t>(manager->current - manager->base) >= size, ORU_FAIL,
               "buffer out of bounds\n");
    // Takes back only the size given, not padding skipped for alignment: freeing those 16 bytes
    // returns current to 0x1008, not 0x1005.
    manager->current -= size;
    return ORU_SUCCESS;
}

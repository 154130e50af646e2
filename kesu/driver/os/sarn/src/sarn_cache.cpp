// Data-cache maintenance, forwarded to the simulated platform's cache stubs.
// Kept apart from the other memory services so that only users of cache
// maintenance need the simulator's platform layer at link time.
#include "sarn_mem.h"

// Cache stubs of the simulated platform (defined by the simulator's platform
// layer with unmangled names).
extern "C" {
int kesu_cache_simulator_flush(uintptr_t vaddr, size_t size);
int kesu_cache_simulator_invalidate(uintptr_t vaddr, size_t size);
}

int sarn_mem_cache_clean(uintptr_t addr, size_t size, int op, int type)
{
    if (type != SARN_MEM_DCACHE) return 0;
    switch (op) {
    case SARN_MEM_CACHE_FLUSH:
    case SARN_MEM_CACHE_FLUSH_ALL:
        return kesu_cache_simulator_flush(addr, size);
    case SARN_MEM_CACHE_INVALIDATE:
        return kesu_cache_simulator_invalidate(addr, size);
    case SARN_MEM_CACHE_FLUSH_INVALIDATE:
    case SARN_MEM_CACHE_FLUSH_INVALIDATE_ALL:
    case SARN_MEM_CACHE_TABLE_FLUSH_INVALIDATE: {
        int rc = kesu_cache_simulator_flush(addr, size);
        return rc + kesu_cache_simulator_invalidate(addr, size);
    }
    default:
        return 0;
    }
}

// Memory, cache and physical-address services of the simulated platform.
// Host addresses below 4 GB serve unchanged as the accelerator's physical
// addresses; an address at or above 4 GB has no physical address.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum sarn_mem_cache_op_t {
    SARN_MEM_CACHE_FLUSH = 0,
    SARN_MEM_CACHE_INVALIDATE = 1,
    SARN_MEM_CACHE_FLUSH_INVALIDATE = 2,
    SARN_MEM_CACHE_FLUSH_ALL = 3,
    SARN_MEM_CACHE_FLUSH_INVALIDATE_ALL = 4,
    SARN_MEM_CACHE_TABLE_FLUSH_INVALIDATE = 5,
} sarn_mem_cache_op_t;

typedef enum sarn_mem_cache_type_t {
    SARN_MEM_ICACHE = 0,
    SARN_MEM_DCACHE = 1,
} sarn_mem_cache_type_t;

// Physical address of a host address: the address itself below 4 GB, 0 (with
// a line printed) at or above 4 GB.
uint32_t sarn_lookup_physaddr(uintptr_t vaddr);
uint64_t sarn_lookup_physaddr_64(uintptr_t vaddr);
uint64_t sarn_lookup_physaddr2(uintptr_t vaddr);

// Data-cache maintenance through the simulated platform's cache stubs:
// operations 0 and 3 flush, 1 invalidates, 2, 4 and 5 flush then invalidate.
// Any other cache type or operation does nothing and returns 0. The result is
// the platform's (the sum of both for flush and invalidate).
int sarn_mem_cache_clean(uintptr_t addr, size_t size, int op, int type);

typedef void *sarn_mem_pool_t;
typedef void *sarn_mem_region_t;
typedef struct sarn_mem_region_attr_t {
    uintptr_t virtaddr;
    uint64_t physaddr;
    size_t size;
} sarn_mem_region_attr_t;

// Static mappings are the identity: writes `paddr` to `*vaddr` and returns 0.
// The size, cache attribute and permissions are ignored.
int sarn_mem_map_static_query(uintptr_t *vaddr, uint64_t paddr, size_t size,
                              int cache_attr, int perm);

// Pools and regions are not needed on this platform: 0, nothing written.
int sarn_mem_pool_attach(const char *name, sarn_mem_pool_t *pool);
int sarn_mem_region_create(sarn_mem_region_t *region, size_t size, sarn_mem_pool_t pool,
                           const sarn_mem_region_attr_t *attr);
int sarn_mem_region_attr_get(sarn_mem_region_t region, sarn_mem_region_attr_t *attr);
void sarn_mem_region_attr_init(sarn_mem_region_attr_t *attr);


// Physical-address and memory-map services of the simulated platform. Host
// addresses below 4 GB are the accelerator's physical addresses; anything at
// or above 4 GB has none and is refused, never truncated.
#include "sarn_mem.h"

#include "accmem.h"

uint32_t sarn_lookup_physaddr(uintptr_t vaddr)
{
    uint32_t pa = 0;
    if (accmem_addr_to_addr32(static_cast<uint64_t>(vaddr), &pa) != 0) return 0;
    return pa;
}

uint64_t sarn_lookup_physaddr_64(uintptr_t vaddr) { return sarn_lookup_physaddr(vaddr); }

uint64_t sarn_lookup_physaddr2(uintptr_t vaddr) { return sarn_lookup_physaddr(vaddr); }

int sarn_mem_map_static_query(uintptr_t *vaddr, uint64_t paddr, size_t, int, int)
{
    if (vaddr == nullptr) return -1;
    *vaddr = static_cast<uintptr_t>(paddr);
    return 0;
}

int sarn_mem_pool_attach(const char *, sarn_mem_pool_t *) { return 0; }

int sarn_mem_region_create(sarn_mem_region_t *, size_t, sarn_mem_pool_t,
                           const sarn_mem_region_attr_t *)
{
    return 0;
}

int sarn_mem_region_attr_get(sarn_mem_region_t, sarn_mem_region_attr_t *) { return 0; }

void sarn_mem_region_attr_init(sarn_mem_region_attr_t *) {}

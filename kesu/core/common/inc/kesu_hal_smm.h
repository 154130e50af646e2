// Kesu_HAL_SimpleMemMgr: the HAL's bump allocator over caller memory.
//
// Blocks are handed out one after the other and never freed individually. The
// used size counts every byte taken, alignment gaps included; a request past
// the region's size fails, and the allocator stays failed (the grown used size
// makes every later request fail too), so a sizing error surfaces at the first
// request that does not fit.
#pragma once

#include <cstdint>

#include "kesu_hw_cfg_types.h"

typedef struct {
    uint8_t *mem;        // next free address
    int32_t alloc_size;  // bytes the region holds
    int32_t used_size;   // bytes handed out, alignment gaps included
} Kesu_HAL_SimpleMemMgr;

// Sets up `smm` over [start, start + size). Nothing for a missing allocator.
void kesu_hal_smm_init(Kesu_HAL_SimpleMemMgr *smm, void *start, uint32_t size);

// A block of `size` bytes starting on a multiple of `alignment` (0 counts as 1);
// its size is rounded up to the alignment. An unaligned current position prints
// "ERR potential hole created" and the gap up to the boundary is skipped and
// counted as used. None for a missing allocator, a size of 0, or a request past
// the region (with the "Using more memory than allocated" line).
void *kesu_hal_smm_malloc_algn(Kesu_HAL_SimpleMemMgr *smm, uint32_t size, uint32_t alignment);

// Moves the position up to the next multiple of `alignment`, counting the gap as
// used. Past the region it prints the over-use line and returns HAL_FAIL (the
// position moves all the same, so later requests fail).
HAL_RESULT kesu_hal_smm_algn(Kesu_HAL_SimpleMemMgr *smm, uint32_t alignment);

// `size` rounded up to a multiple of `alignment` (0 counts as 1), in 64 bits.
uint64_t kesu_hal_smm_malloc_algn_size(uint64_t size, uint32_t alignment);

// Bytes a record of type T takes when carved at its natural alignment after any
// other record (every record's size is a multiple of its alignment): what a
// memory requirement counts for it.
template <typename T>
constexpr uint64_t kesu_hal_smm_carved() {
    static_assert(sizeof(T) % alignof(T) == 0);
    return sizeof(T);
}

// Carves one record of type T at its natural alignment.
template <typename T>
inline T *kesu_hal_smm_new(Kesu_HAL_SimpleMemMgr *smm, uint32_t count = 1) {
    return static_cast<T *>(kesu_hal_smm_malloc_algn(smm, (uint32_t)(sizeof(T) * count), alignof(T)));
}

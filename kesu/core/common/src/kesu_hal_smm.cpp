// The HAL's bump allocator.
#include "kesu_hal_smm.h"

#include <climits>

#include "kesu_hal_log.h"

namespace {

// Works by remainder, so the alignment need not be a power of two, and 0 counts as 1. Address 70
// with alignment 64 leaves 6, giving a gap of 58.
uint64_t gap_to(uintptr_t addr, uint32_t alignment) {
    const uint64_t a = alignment ? alignment : 1;
    const uint64_t r = addr % a;
    return r ? a - r : 0;
}

// Adds `bytes` to the used size; false (after the over-use line) when the
// region is exceeded. The used size saturates instead of wrapping.
bool take(Kesu_HAL_SimpleMemMgr *smm, uint64_t bytes) {
    const uint64_t used = (uint64_t)(smm->used_size < 0 ? 0 : smm->used_size) + bytes;
    // Stored before the check, so a refused request still counts and the error line shows the size
    // that was asked for.
    smm->used_size = used > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)used;
    KESU_HAL_ENSURE(used <= (uint64_t)(smm->alloc_size < 0 ? 0 : smm->alloc_size), false,
                    "Error Using more memory than allocated. Alloc %u, used %u\n", (unsigned)smm->alloc_size,
                    (unsigned)smm->used_size);
    return true;
}

}  // namespace

void kesu_hal_smm_init(Kesu_HAL_SimpleMemMgr *smm, void *start, uint32_t size) {
    if (smm == nullptr) return;
    smm->mem = static_cast<uint8_t *>(start);
    // The sizes are signed 32-bit, so a larger region is capped at INT32_MAX bytes.
    smm->alloc_size = size > (uint32_t)INT32_MAX ? INT32_MAX : (int32_t)size;
    smm->used_size = 0;
}

uint64_t kesu_hal_smm_malloc_algn_size(uint64_t size, uint32_t alignment) {
    const uint64_t a = alignment ? alignment : 1;
    // 64-bit arithmetic keeps a 32-bit size from wrapping here: 100 at alignment 64 gives 163 / 64
    // * 64 = 128.
    return (size + a - 1) / a * a;
}

void *kesu_hal_smm_malloc_algn(Kesu_HAL_SimpleMemMgr *smm, uint32_t size, uint32_t alignment) {
    if (smm == nullptr || size == 0) return nullptr;
    const uint64_t gap = gap_to(reinterpret_cast<uintptr_t>(smm->mem), alignment);
    if (gap != 0) kesu_hal_err("potential hole created");
    const uint64_t rounded = kesu_hal_smm_malloc_algn_size(size, alignment);
    // Gap and rounded size are charged together, and mem moves only once they fit.
    if (!take(smm, gap + rounded)) return nullptr;
    uint8_t *block = smm->mem + gap;
    smm->mem = block + rounded;
    return block;
}

// Charges the skipped bytes without the hole message; a following kesu_hal_smm_malloc_algn of the
// same alignment then finds no gap.
HAL_RESULT kesu_hal_smm_algn(Kesu_HAL_SimpleMemMgr *smm, uint32_t alignment) {
    if (smm == nullptr) return HAL_FAIL;
    const uint64_t gap = gap_to(reinterpret_cast<uintptr_t>(smm->mem), alignment);
    smm->mem += gap;
    return take(smm, gap) ? HAL_SUCCESS : HAL_FAIL;
}

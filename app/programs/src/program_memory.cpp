// Heap settings of the program processes.
#include "program_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

// Largest block the allocator may take from the heap instead of a mapping of
// its own (the allocator's upper bound for this setting on 64-bit hosts).
const int kHeapBlockLimit = 32 << 20;
// Freed memory at the top of the heap stays for the next stage below this.
const int kKeepFreed = 1 << 30;
const uintptr_t kHugePage = (uintptr_t)2 << 20;

}  // namespace

void program_memory_setup(size_t reserve_bytes)
{
    if (mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit) == 0 || mallopt(M_TRIM_THRESHOLD, kKeepFreed) == 0) {
        return;
    }
    if (reserve_bytes == 0 || reserve_bytes > (size_t)INT32_MAX) {
        return;
    }
    // One growth of the heap by the reserve: the next allocation extends it
    // with that much padding, which is then marked and handed back unused.
    if (mallopt(M_TOP_PAD, (int)reserve_bytes) == 0) {
        return;
    }
    void* probe = malloc(1 << 20);  // more than a fresh heap has free
    const uintptr_t top = (uintptr_t)sbrk(0);
    if (probe != nullptr && top != (uintptr_t)-1) {
        const uintptr_t start = ((uintptr_t)probe + kHugePage - 1) & ~(kHugePage - 1);
        if (top > start + kHugePage) {
            // Advice only: without huge pages the heap works as before.
            (void)madvise((void*)start, top - start, MADV_HUGEPAGE);
        }
    }
    free(probe);
    mallopt(M_TOP_PAD, 128 << 10);
}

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
// Room left below the boundary for the filler's own header and the header
// of the free space after it.
const uintptr_t kFillerSlack = 64;
// The blocks held below the advised heap (see program_memory_setup).
void* g_held[2];

}  // namespace

void program_memory_setup(size_t reserve_bytes)
{
    if (mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit) == 0 || mallopt(M_TRIM_THRESHOLD, kKeepFreed) == 0) {
        return;
    }
    // Every thread allocates from this one heap: a thread's arena of its own
    // would be fresh memory, faulted in a 4 KiB page at a time, while the
    // heap's advised stretches come as huge pages and are reused once freed.
    // The programs' threads allocate a few large blocks, not many small ones,
    // so they hardly ever wait for each other on the one heap.
    (void)mallopt(M_ARENA_MAX, 1);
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
    if (probe == nullptr || top == (uintptr_t)-1) {
        free(probe);
        mallopt(M_TOP_PAD, 128 << 10);
        return;
    }
    // The free space after the probe starts with a header the allocator has
    // already written. A 2 MiB stretch with any page touched before the advice
    // can never become one huge page: every later first touch in it costs a
    // fault per 4 KiB. So a filler block takes the space up to the next 2 MiB
    // boundary (the header after it lands in the stretch already touched),
    // and both blocks stay allocated and untouched for the whole run: every
    // later allocation, small or large, comes from the advised stretches.
    // Untouched, the two cost address space only.
    const uintptr_t free_start = (uintptr_t)probe + malloc_usable_size(probe);
    uintptr_t start = (free_start + kHugePage - 1) & ~(kHugePage - 1);
    if (start - free_start < kFillerSlack) {
        start += kHugePage;
    }
    void* filler = malloc(start - free_start - kFillerSlack);
    if (filler != nullptr && (uintptr_t)filler < free_start) {
        // Served from memory freed before: it holds nothing back.
        free(filler);
        filler = nullptr;
    }
    g_held[0] = probe;
    g_held[1] = filler;
    if (top > start + kHugePage) {
        // Advice only: without huge pages the heap works as before.
        (void)madvise((void*)start, top - start, MADV_HUGEPAGE);
    }
    mallopt(M_TOP_PAD, 128 << 10);
}

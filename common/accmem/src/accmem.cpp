/*
 * Gives each request its own anonymous mapping in low memory and records it in one table keyed by
 * the address handed out. Freeing and size queries look up that exact address, so a pointer into
 * the middle of a block counts as unknown. One mutex guards the table, while the address checks at
 * the end use no shared state.
 */
#include "accmem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace {

constexpr uint64_t k4G = uint64_t{1} << 32;

// A block: the whole mapping and the size the caller asked for.
struct Block {
    // Can lie below the address handed out when the alignment exceeds a page, so munmap needs it
    // kept.
    void *map_base;
    size_t map_size;
    size_t size;
};

std::mutex g_lock;
std::unordered_map<uintptr_t, Block> &blocks()
{
    // Never destroyed, so a free from a static destructor at exit still finds its entry.
    static auto *m = new std::unordered_map<uintptr_t, Block>();  // lives for the process
    return *m;
}

size_t page_size()
{
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : 4096;
}

}  // namespace

void *accmem_alloc(size_t size, size_t align)
{
    const size_t page = page_size();
    if (align == 0) align = page;
    if ((align & (align - 1)) != 0) {
        printf("accmem: alignment %zu is not a power of two\n", align);
        return nullptr;
    }
    if (size == 0 || size > k4G / 2) {
        printf("accmem: cannot allocate %zu bytes below 4 GB\n", size);
        return nullptr;
    }
    // Pages are already page-aligned; larger alignments over-map and use an
    // aligned address inside the mapping.
    size_t extra = align > page ? align : 0;
    // With 4096-byte pages, size 5000 and align 8192 give 17287 / 4096 * 4096 = 16384 bytes; a
    // base of 0x40001000 then yields the block at 0x40002000.
    size_t map_size = (size + extra + page - 1) / page * page;
    void *base = mmap(nullptr, map_size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (base == MAP_FAILED) {
        printf("accmem: no memory below 4 GB for %zu bytes\n", size);
        return nullptr;
    }
    uintptr_t p = (reinterpret_cast<uintptr_t>(base) + align - 1) & ~(uintptr_t)(align - 1);
    if (static_cast<uint64_t>(p) + size > k4G) {
        munmap(base, map_size);
        printf("accmem: mapping for %zu bytes ended above 4 GB\n", size);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_lock);
    blocks()[p] = Block{base, map_size, size};
    return reinterpret_cast<void *>(p);
}

void accmem_free(void *ptr)
{
    if (!ptr) return;
    Block b;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = blocks().find(reinterpret_cast<uintptr_t>(ptr));
        if (it == blocks().end()) {
            printf("accmem: %p was not allocated here\n", ptr);
            return;
        }
        b = it->second;
        // Erase before unmapping: once unmapped, the address may be reused by another thread,
        // whose new entry must not be the one removed.
        blocks().erase(it);
    }
    munmap(b.map_base, b.map_size);
}

size_t accmem_size(const void *ptr)
{
    if (!ptr) return 0;
    std::lock_guard<std::mutex> g(g_lock);
    auto it = blocks().find(reinterpret_cast<uintptr_t>(ptr));
    return it == blocks().end() ? 0 : it->second.size;
}

int accmem_addr_to_addr32(uint64_t addr, uint32_t *out)
{
    if (addr >= k4G) {
        printf("accmem: address 0x%llx lies above 4 GB and has no accelerator address\n",
               static_cast<unsigned long long>(addr));
        return -1;
    }
    if (out) *out = static_cast<uint32_t>(addr);
    return 0;
}

int accmem_to_addr32(const void *ptr, uint32_t *out)
{
    return accmem_addr_to_addr32(reinterpret_cast<uintptr_t>(ptr), out);
}

bool accmem_is_low(const void *ptr, size_t size)
{
    uint64_t a = reinterpret_cast<uintptr_t>(ptr);
    // Subtracting avoids overflow in a + size: at 0xFFFFF000, 4096 bytes pass and 4097 fail.
    return a < k4G && size <= k4G - a;
}

// A caller's buffer held to exactly its bytes: below 4 GB, 16-byte aligned,
// ending at most 15 bytes before a no-access page, the bytes between its end
// and the page poisoned for the address sanitizer and holding a fill, so a
// read or write past the buffer faults or shows.
#pragma once

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "accmem.h"

namespace hal_legacy::v6_sim {

constexpr size_t kPage = 4096;

// `size` bytes below 4 GB, 16-byte aligned, ending at most 15 bytes before a
// no-access page; those bytes are poisoned (and hold the fill).
class Guarded {
public:
    Guarded(size_t size, uint8_t fill) : size_(size) {
        const size_t span = (std::max<size_t>(size, 1) + 15) / 16 * 16;
        pages_ = (span + kPage - 1) / kPage * kPage;
        map_ = static_cast<uint8_t *>(accmem_alloc(pages_ + kPage, kPage));
        p_ = map_ + pages_ - span;
        std::memset(map_, fill, pages_);
        EXPECT_EQ(mprotect(map_ + pages_, kPage, PROT_NONE), 0);
        ASAN_POISON_MEMORY_REGION(p_ + size_, span - size_);
    }
    ~Guarded() {
        mprotect(map_ + pages_, kPage, PROT_READ | PROT_WRITE);
        ASAN_UNPOISON_MEMORY_REGION(map_, pages_);
        accmem_free(map_);
    }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    uint8_t *data() const { return p_; }
    // Whether the bytes between the tensor's end and the no-access page
    // still hold `fill`.
    bool tail_holds(uint8_t fill) const {
        const size_t span = (std::max<size_t>(size_, 1) + 15) / 16 * 16;
        ASAN_UNPOISON_MEMORY_REGION(p_ + size_, span - size_);
        bool same = true;
        for (size_t i = size_; i < span; i++) same = same && p_[i] == fill;
        ASAN_POISON_MEMORY_REGION(p_ + size_, span - size_);
        return same;
    }

private:
    uint8_t *map_ = nullptr, *p_ = nullptr;
    size_t size_ = 0, pages_ = 0;
};

}  // namespace hal_legacy::v6_sim

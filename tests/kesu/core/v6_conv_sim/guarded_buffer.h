// A buffer in low memory between guard bytes, for tests that hand the
// simulated cores exactly `n` bytes and check nothing was written around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "accmem.h"

namespace hal_legacy {

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

// `n` bytes in low memory with `kGuard` guard bytes before and after them.
struct Guarded {
    uint8_t *block = nullptr;
    size_t n = 0;
    explicit Guarded(size_t size) : n(size) {
        block = static_cast<uint8_t *>(accmem_alloc(n + 2 * kGuard, 64));
        std::memset(block, kGuardByte, n + 2 * kGuard);
    }
    ~Guarded() { accmem_free(block); }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    uint8_t *p() const { return block + kGuard; }
    bool guards_intact() const {
        for (size_t i = 0; i < kGuard; i++)
            if (block[i] != kGuardByte || block[kGuard + n + i] != kGuardByte) return false;
        return true;
    }
};

}  // namespace hal_legacy

// Buffers at the top of the 4 GB the cores address: the pages just below
// 4 GB, mapped for one test, and places in them whose bytes end exactly at the
// top (last byte 0xFFFFFFFF) or a given number of bytes past it. A host whose
// memory there is taken (the address sanitizer keeps its shadow there) cannot
// place them; the tests skip then.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace hal_legacy::v6_sim {

inline constexpr uint64_t kCoreSpaceTop = uint64_t{1} << 32;

class CoreSpaceTop {
public:
    // Maps at least `bytes` bytes ending at the top.
    explicit CoreSpaceTop(uint64_t bytes) {
        const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
        len_ = (bytes + page - 1) / page * page;
        void *want = reinterpret_cast<void *>((uintptr_t)(kCoreSpaceTop - len_));
        void *p = mmap(want, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED) return;
        if (p != want) {
            munmap(p, len_);
            return;
        }
        base_ = static_cast<uint8_t *>(p);
    }
    CoreSpaceTop(const CoreSpaceTop &) = delete;
    CoreSpaceTop &operator=(const CoreSpaceTop &) = delete;
    ~CoreSpaceTop() {
        if (base_ != nullptr) munmap(base_, len_);
    }

    bool mapped() const { return base_ != nullptr; }

    // The place of `n` bytes whose last byte lies `past` bytes after the
    // top's last byte (0: it is 0xFFFFFFFF). Only the bytes below the top
    // are memory; the rest is an address for the HAL to refuse.
    void *ending(uint64_t n, uint64_t past = 0) const {
        return reinterpret_cast<void *>((uintptr_t)(kCoreSpaceTop - n + past));
    }
    // Fills the mapped bytes (so that stale bytes of an earlier run show).
    void fill(uint8_t v) const { std::memset(base_, v, len_); }

private:
    uint8_t *base_ = nullptr;
    uint64_t len_ = 0;
};

}  // namespace hal_legacy::v6_sim

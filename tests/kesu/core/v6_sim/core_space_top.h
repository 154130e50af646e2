// Buffers at the top of the 4 GB the cores address: the pages just below
// 4 GB, mapped for one test, and places in them whose bytes end exactly at the
// top (last byte 0xFFFFFFFF) or a given number of bytes past it. A host whose
// memory there is taken (the address sanitizer keeps its shadow there) cannot
// place them; the tests skip then.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kesu_hal_legacy.h"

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

// Which buffer of an op a re-binding names.
enum class Buf { In, Wgt, Out };

// Re-binds one buffer of op 0 of `op` to `to` through kesu_hal_op_reinit or
// kesu_hal_op_update_io_bufs; *line receives what the call printed.
inline HAL_RESULT rebind_one(kesu_hal_t op, Buf which, void *to, bool through_reinit, std::string *line) {
    void *list[1] = {to};
    kesu_hal_update_in_out_buffers u{};
    u.in_tensor_data_buf = u.wgt_tensor_data_buf = u.out_tensor_data_buf = list;
    (which == Buf::In ? u.num_in_bufs : which == Buf::Wgt ? u.num_wgt_bufs : u.num_out_bufs) = 1;
    testing::internal::CaptureStdout();
    const HAL_RESULT r = through_reinit ? kesu_hal_op_reinit(op, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u)
                                        : kesu_hal_op_update_io_bufs(op, &u);
    *line = testing::internal::GetCapturedStdout();
    return r;
}

}  // namespace hal_legacy::v6_sim

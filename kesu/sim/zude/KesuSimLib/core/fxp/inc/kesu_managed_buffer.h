// Owner of an operator's scratch arrays: each array is zero-filled when handed
// out and lives until the allocator is destroyed.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "kesu_sim_types.h"

class ManagedBufferAllocator {
public:
    ManagedBufferAllocator() = default;
    ManagedBufferAllocator(const ManagedBufferAllocator &) = delete;
    ManagedBufferAllocator &operator=(const ManagedBufferAllocator &) = delete;

    // A zero-filled array of `bytes` bytes (at least one byte is allocated).
    u8 *allocate(size_t bytes)
    {
        const size_t n = bytes == 0 ? 1 : bytes;
        // Filled with one memset: a value-initialised array may compile to a
        // byte loop, which an instrumented build checks byte by byte.
        m_buffers.push_back(std::make_unique_for_overwrite<u8[]>(n));
        std::memset(m_buffers.back().get(), 0, n);
        return m_buffers.back().get();
    }
    size_t count() const { return m_buffers.size(); }

private:
    std::vector<std::unique_ptr<u8[]>> m_buffers;
};

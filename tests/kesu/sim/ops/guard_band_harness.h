// Guard-band harness: checks that a node's memory footprints (opMemSizes) are
// exactly the bytes its operand transfers touch.
//
// Every operand gets a region of simulated memory (below 4 GB) of exactly its
// footprint, with guard bytes of a known pattern directly before and after.
// Transfers run through a recording memory port, so every byte a read or a
// write touches is known; a region is exact when its accesses start at its
// first byte, end at its last byte and never leave it, and the guard bytes
// still hold their pattern afterwards. Written for the matrix transfers; the
// full operand reads and write-backs use the same harness.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "accmem.h"
#include "kesu_operand_io.h"
#include "kesu_sim_types.h"

namespace gb {

constexpr size_t kGuard = 64;
constexpr u8 kGuardByte = 0xA5;

// Simulated memory of one operand: `size` bytes at a 64-byte aligned base
// between two guard bands. A region of size 0 has no memory and base 0.
class Region {
public:
    Region(std::string name, size_t size, std::mt19937_64 &g) : m_name(std::move(name)), m_size(size)
    {
        if (size == 0) return;
        m_block = static_cast<u8 *>(accmem_alloc(size + 2 * kGuard, 64));
        EXPECT_NE(m_block, nullptr);
        std::memset(m_block, kGuardByte, size + 2 * kGuard);
        for (size_t i = 0; i < size; i++) m_block[kGuard + i] = static_cast<u8>(g());
    }
    ~Region() { accmem_free(m_block); }
    Region(const Region &) = delete;
    Region &operator=(const Region &) = delete;

    u8 *base() const { return m_block ? m_block + kGuard : nullptr; }
    uint64_t addr() const { return reinterpret_cast<uintptr_t>(base()); }
    size_t size() const { return m_size; }
    const std::string &name() const { return m_name; }
    bool contains(const u8 *p, size_t n) const { return m_block && p >= base() && p + n <= base() + m_size; }
    // True when [p, p + n) shares a byte with the region or its guard bands.
    bool overlaps(const u8 *p, size_t n) const
    {
        return m_block && n != 0 && p < m_block + m_size + 2 * kGuard && p + n > m_block;
    }
    bool guards_intact() const
    {
        if (!m_block) return true;
        for (size_t i = 0; i < kGuard; i++)
            if (m_block[i] != kGuardByte || m_block[kGuard + m_size + i] != kGuardByte) return false;
        return true;
    }

private:
    std::string m_name;
    size_t m_size;
    u8 *m_block = nullptr;
};

// A memory port that logs every access and then performs it.
class RecordingPort : public Kesu_MemPort {
public:
    struct Access {
        const u8 *addr;
        size_t bytes;
        bool write;
    };
    void read(void *dst, const u8 *src, size_t bytes) override
    {
        log.push_back({src, bytes, false});
        if (bytes != 0) std::memcpy(dst, src, bytes);
    }
    void write(u8 *dst, const void *src, size_t bytes) override
    {
        log.push_back({dst, bytes, true});
        if (bytes != 0) std::memcpy(dst, src, bytes);
    }
    std::vector<Access> log;
};

class Harness {
public:
    explicit Harness(uint64_t seed) : m_rng(seed) {}

    Region &add(const std::string &name, size_t size)
    {
        m_regions.push_back(std::make_unique<Region>(name, size, m_rng));
        return *m_regions.back();
    }
    RecordingPort port;

    // Every access lies inside one region; each region is touched exactly over
    // its footprint, by reads or by writes as `written` says (a region of size 0
    // is never touched); every guard band is intact.
    void expect_exact(const std::vector<std::pair<const Region *, bool>> &expected) const
    {
        expect_inside_regions();
        for (const auto &[r, written] : expected) {
            SCOPED_TRACE(r->name());
            const u8 *lo = nullptr, *hi = nullptr;
            for (const auto &a : port.log) {
                if (!r->overlaps(a.addr, a.bytes)) continue;
                EXPECT_EQ(a.write, written) << "a " << (a.write ? "write" : "read") << " of this operand";
                if (lo == nullptr || a.addr < lo) lo = a.addr;
                if (hi == nullptr || a.addr + a.bytes > hi) hi = a.addr + a.bytes;
            }
            if (r->size() == 0) {
                EXPECT_EQ(lo, nullptr) << "an operand without footprint was touched";
                continue;
            }
            ASSERT_NE(lo, nullptr) << "footprint of " << r->size() << " bytes, nothing touched";
            EXPECT_EQ(lo - r->base(), 0) << "first byte touched";
            EXPECT_EQ(size_t(hi - r->base()), r->size()) << "bytes up to the last one touched, footprint "
                                                         << r->size();
            EXPECT_TRUE(r->guards_intact());
        }
        for (const auto &r : m_regions) EXPECT_TRUE(r->guards_intact()) << r->name();
    }

    // For operands whose bytes depend on the data (compressed streams): every
    // access of the region lies inside it, starts at its first byte, and is a
    // read or a write as `written` says; guard bands intact.
    void expect_within(const std::vector<std::pair<const Region *, bool>> &expected) const
    {
        expect_inside_regions();
        for (const auto &[r, written] : expected) {
            SCOPED_TRACE(r->name());
            const u8 *lo = nullptr;
            for (const auto &a : port.log) {
                if (!r->overlaps(a.addr, a.bytes)) continue;
                EXPECT_EQ(a.write, written) << "a " << (a.write ? "write" : "read") << " of this operand";
                if (lo == nullptr || a.addr < lo) lo = a.addr;
            }
            if (r->size() != 0 && lo != nullptr) {
                EXPECT_EQ(lo - r->base(), 0) << "first byte touched";
            }
        }
        for (const auto &r : m_regions) EXPECT_TRUE(r->guards_intact()) << r->name();
    }

private:
    void expect_inside_regions() const
    {
        for (const auto &a : port.log) {
            if (a.bytes == 0) continue;  // a transfer of no bytes touches nothing
            bool inside = false;
            for (const auto &r : m_regions) inside = inside || r->contains(a.addr, a.bytes);
            EXPECT_TRUE(inside) << (a.write ? "write" : "read") << " of " << a.bytes << " bytes outside every region";
        }
    }

    std::mt19937_64 m_rng;
    std::vector<std::unique_ptr<Region>> m_regions;
};

}  // namespace gb

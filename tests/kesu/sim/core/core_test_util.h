// Run-one-node harness of the core model: a core, a block of memory below
// 4 GB holding the operands, and element-wise node records built over it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "accmem.h"
#include "kesu_core.h"
#include "ops_test_util.h"

namespace coretest {

// Offsets of the operands inside the harness memory.
constexpr u32 kIn = 0x0000, kWgt = 0x8000, kOut = 0x10000, kBias = 0x18000, kScale = 0x19000;
constexpr u32 kMemBytes = 0x20000;

struct Harness {
    Kesu_Core core{0};
    u8 *mem = nullptr;
    s16 lut[256] = {};

    Harness()
    {
        mem = static_cast<u8 *>(accmem_alloc(kMemBytes, 4096));
        EXPECT_NE(mem, nullptr);
        std::memset(mem, 0, kMemBytes);
    }
    ~Harness() { accmem_free(mem); }
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    u64 addr(u32 off) const { return reinterpret_cast<uintptr_t>(mem) + off; }
    // Points the node's operands at the harness memory (weights only when given).
    void place(opt::Node &n, bool weights = true, u32 in = kIn, u32 out = kOut)
    {
        n.set(KESU_CFG_inputAddr, static_cast<int64_t>(addr(in) / 16));
        n.set(KESU_CFG_outputAddr, static_cast<int64_t>(addr(out) / 16));
        if (weights) n.set(KESU_CFG_weightAddr, static_cast<int64_t>(addr(kWgt) / 16));
        n.set(KESU_CFG_biasAddr, static_cast<int64_t>(addr(kBias) / 32));
    }
    Kesu_RESULT run(const opt::Node &n, u32 *saved = nullptr, const localTensorPtrs *local = nullptr)
    {
        return core.Process_job(n.ptr(), lut, saved, local);
    }
    void put(u32 off, const std::vector<u8> &bytes) { std::memcpy(mem + off, bytes.data(), bytes.size()); }
    std::vector<u8> get(u32 off, u32 n) const { return std::vector<u8>(mem + off, mem + off + n); }
    s32 out32(u32 i) const
    {
        s32 v;
        std::memcpy(&v, mem + kOut + 4 * i, 4);
        return v;
    }
};

// An element-wise node of N rows of K samples.
inline opt::Node ew_node(u32 type, u32 N, u32 K, u32 in_bits = 8, bool in_signed = true, u32 wgt_bits = 8,
                         bool wgt_signed = true, u32 out_bits = 32, bool out_signed = true)
{
    opt::Node n(type, in_bits, in_signed, wgt_bits, wgt_signed, out_bits, out_signed);
    n.set(KESU_CFG_N, N).set(KESU_CFG_K, K / 2);
    return n;
}

}  // namespace coretest

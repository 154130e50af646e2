// Shared helpers of the simulator operator tests: node records written through
// the HAL's accessors, seeded random data, stdout capture and the accelerator's
// wrap-arounds spelled out in plain arithmetic.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_sim_types.h"

namespace opt {

using rng = std::mt19937_64;

// A zeroed node record of the given type, widths and signedness.
struct Node {
    alignas(64) Kesu_HW_Config_V6 cfg{};

    Node(u32 type, u32 in_bits, bool in_signed, u32 wgt_bits, bool wgt_signed, u32 out_bits, bool out_signed)
    {
        kesu_hw_cfg_init(&cfg, 0);
        EXPECT_EQ(hw_cfg_set_op_type(&cfg, type), HAL_SUCCESS);
        EXPECT_EQ(hw_cfg_set_in_bw(&cfg, in_bits, in_signed), HAL_SUCCESS);
        EXPECT_EQ(hw_cfg_set_wgt_bw(&cfg, wgt_bits, wgt_signed), HAL_SUCCESS);
        EXPECT_EQ(hw_cfg_set_out_bw(&cfg, out_bits, out_signed), HAL_SUCCESS);
        set(KESU_CFG_actv_sel, DISABLE_ACT);
    }
    // Matrix dimensions: N input rows, M weight rows (even), K samples per row (even).
    Node &dims(u32 N, u32 M, u32 K)
    {
        EXPECT_EQ(hw_cfg_set_N(&cfg, N), HAL_SUCCESS);
        EXPECT_EQ(hw_cfg_set_M(&cfg, M), HAL_SUCCESS);
        EXPECT_EQ(hw_cfg_set_K(&cfg, K), HAL_SUCCESS);
        return *this;
    }
    // A field with no HAL setter of its own.
    Node &set(kesu_cfg_field f, int64_t v)
    {
        kesu_cfg_field_set(&cfg, f, v);
        return *this;
    }
    u32 get(kesu_cfg_field f) const { return kesu_cfg_field_get_bits(&cfg, f); }
    const void *ptr() const { return &cfg; }
};

// Captures what the code under test prints on stdout.
class StdoutCapture {
public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    std::string text() { return done_ ? text_ : (done_ = true, text_ = testing::internal::GetCapturedStdout()); }
    ~StdoutCapture() { text(); }

private:
    bool done_ = false;
    std::string text_;
};

// Low `bits` bits of v, sign-extended.
inline int64_t wrap_signed(int64_t v, int bits)
{
    const uint64_t m = (uint64_t(1) << bits) - 1;
    const uint64_t low = static_cast<uint64_t>(v) & m;
    return (low >> (bits - 1)) & 1 ? static_cast<int64_t>(low) - static_cast<int64_t>(m) - 1
                                   : static_cast<int64_t>(low);
}

inline int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// n random elements of `bytes` bytes each.
inline std::vector<u8> random_bytes(rng &g, size_t n)
{
    std::vector<u8> v(n);
    for (auto &b : v) b = static_cast<u8>(g());
    return v;
}

// Element j of a little-endian buffer of `bytes`-byte elements, sign- or zero-extended.
inline int64_t elem(const std::vector<u8> &buf, size_t j, unsigned bytes, bool is_signed)
{
    uint64_t v = 0;
    std::memcpy(&v, buf.data() + j * bytes, bytes);
    if (is_signed && bytes < 8 && ((v >> (8 * bytes - 1)) & 1)) v |= ~uint64_t(0) << (8 * bytes);
    return static_cast<int64_t>(v);
}

}  // namespace opt

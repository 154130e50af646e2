// Shared helpers of the kernel tests: seeded random elements that favour the
// ends of their range, the accelerator's wrap-arounds and saturations spelled
// out in plain arithmetic, and stdout capture for the kernels' messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "kesu_sim_types.h"

namespace kt {

using rng = std::mt19937_64;

// A random element of T: a quarter of the draws are the type's minimum or
// maximum (or one inside them), the rest uniform over the whole range.
template <typename T>
T random_elem(rng &g)
{
    using L = std::numeric_limits<T>;
    const uint64_t pick = g() % 16;
    if (pick == 0) return L::min();
    if (pick == 1) return L::max();
    if (pick == 2) return static_cast<T>(L::min() + 1);
    if (pick == 3) return static_cast<T>(L::max() - 1);
    return static_cast<T>(g());
}

template <typename T>
std::vector<T> random_vec(rng &g, size_t n)
{
    std::vector<T> v(n);
    for (auto &e : v) e = random_elem<T>(g);
    return v;
}

// Low `bits` bits, sign-extended from the top one, written out with a mask
// and a subtraction.
inline int64_t wrap_signed(int64_t v, int bits)
{
    const uint64_t m = (uint64_t(1) << bits) - 1;
    uint64_t low = static_cast<uint64_t>(v) & m;
    if (low & (uint64_t(1) << (bits - 1))) return static_cast<int64_t>(low) - static_cast<int64_t>(m) - 1;
    return static_cast<int64_t>(low);
}

inline int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Saturation to the range of T (signed or unsigned), as a 64-bit value.
template <typename T>
int64_t sat_to(int64_t v)
{
    return clamp64(v, static_cast<int64_t>(std::numeric_limits<T>::min()),
                   static_cast<int64_t>(std::numeric_limits<T>::max()));
}

template <typename T>
constexpr const char *type_name()
{
    if constexpr (std::is_same_v<T, s8>) return "s8";
    else if constexpr (std::is_same_v<T, s16>) return "s16";
    else if constexpr (std::is_same_v<T, s32>) return "s32";
    else if constexpr (std::is_same_v<T, s64>) return "s64";
    else if constexpr (std::is_same_v<T, u8>) return "u8";
    else if constexpr (std::is_same_v<T, u16>) return "u16";
    else return "u32";
}

// Captures what the code under test prints on standard output.
struct stdout_capture {
    stdout_capture() { testing::internal::CaptureStdout(); }
    std::string take()
    {
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

inline size_t count_of(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

}  // namespace kt

// Vector routines: every family on odd lengths against plain references written
// here, with a guard element after each output to catch overruns.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "q_vector_lib.h"

namespace {

constexpr int32_t kLen = 13;  // odd, and not a multiple of any unroll width
constexpr int32_t kGuard = 0x5a5a5a5a;

int64_t clampv(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
template <typename T>
int64_t satT(int64_t v) {
    return clampv(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}
// Reference shifts in 128 bits, clamped to 64 (the routines saturate their
// left shifts to the 64-bit range before narrowing).
int64_t clamp128(__int128 v) { return v > INT64_MAX ? INT64_MAX : (v < INT64_MIN ? INT64_MIN : static_cast<int64_t>(v)); }
int64_t rshift(int64_t p, int q) {
    return q > 0 ? clamp128((static_cast<__int128>(p) + (__int128{1} << (q - 1))) >> q)
                 : clamp128(static_cast<__int128>(p) << -q);
}
int64_t tshift(int64_t p, int q) { return q > 0 ? p >> q : clamp128(static_cast<__int128>(p) << -q); }

// Inputs that include both ends of each type, zero, -1 and random values.
template <typename T>
std::vector<T> sample(uint32_t seed, int32_t n = kLen) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int64_t> d(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    std::vector<T> v(n);
    for (int32_t i = 0; i < n; ++i) v[i] = static_cast<T>(d(rng));
    v[0] = std::numeric_limits<T>::max();
    v[1] = std::numeric_limits<T>::min();
    v[2] = 0;
    if (std::numeric_limits<T>::is_signed) v[3] = static_cast<T>(-1);
    return v;
}

// Output buffer with a guard after kLen elements.
template <typename T>
struct Out {
    std::vector<T> v = std::vector<T>(kLen + 1, static_cast<T>(kGuard));
    T* data() { return v.data(); }
    T operator[](int i) const { return v[i]; }
    bool guard_intact() const { return v[kLen] == static_cast<T>(kGuard); }
};

TEST(VectorQuantise, RoundsHalfUpAndClips) {
    const int32_t in[kLen] = {3, -3, 5, -5, 1000, -1000, 0, 1, -1, 7, INT32_MAX, INT32_MIN, 2};
    Out<int32_t> o;
    q_vector_quantize_s32_s32_default(o.data(), in, 0, 1, 1, INT32_MIN, INT32_MAX, kLen);
    EXPECT_EQ(o[0], 2);   // 3/2 rounds half up
    EXPECT_EQ(o[1], -1);  // -3/2 rounds half up
    EXPECT_EQ(o[2], 3);
    EXPECT_EQ(o[3], -2);
    EXPECT_TRUE(o.guard_intact());

    Out<int8_t> o8;
    q_vector_quantize_s32_s8_default(o8.data(), in, 10, 3, 2, -100, 100, kLen);
    Out<uint8_t> ou8;
    q_vector_quantize_s32_u8_default(ou8.data(), in, 10, 0x10003, 2, 0, 255, kLen);  // scale taken as s16: 3
    Out<int16_t> o16;
    q_vector_quantize_s32_s16_default(o16.data(), in, -7, -300, -2, -32768, 32767, kLen);  // left shift by 2
    Out<uint16_t> ou16;
    q_vector_quantize_s32_u16_default(ou16.data(), in, 5, 1, 0, 0, 65535, kLen);
    for (int i = 0; i < kLen; ++i) {
        EXPECT_EQ(o8[i], clampv(rshift(int64_t{in[i]} * 3, 2) + 10, -100, 100)) << i;
        EXPECT_EQ(ou8[i], clampv(rshift(int64_t{in[i]} * 3, 2) + 10, 0, 255)) << i;
        EXPECT_EQ(o16[i], clampv(int64_t{in[i]} * -300 * 4 - 7, -32768, 32767)) << i;
        EXPECT_EQ(ou16[i], clampv(int64_t{in[i]} + 5, 0, 65535)) << i;
    }
    EXPECT_TRUE(o8.guard_intact() && ou8.guard_intact() && o16.guard_intact() && ou16.guard_intact());
}

TEST(VectorQuantise, ShiftsFromModelFilesAreTotal) {
    const int32_t in[3] = {-5, 5, INT32_MIN};
    int32_t o[3];
    q_vector_quantize_s32_s32_default(o, in, 0, 32767, 100, INT32_MIN, INT32_MAX, 3);  // right by 100: the sign
    EXPECT_EQ(o[0], -1);
    EXPECT_EQ(o[1], 0);
    q_vector_quantize_s32_s32_default(o, in, 0, 32767, -100, INT32_MIN, INT32_MAX, 3);  // left by 100: saturates
    EXPECT_EQ(o[0], INT32_MIN);
    EXPECT_EQ(o[1], INT32_MAX);
    EXPECT_EQ(o[2], INT32_MIN);
    q_vector_quantize_s32_s32_default(o, in, INT32_MAX, 32767, -100, INT32_MIN, INT32_MAX, 3);
    EXPECT_EQ(o[1], INT32_MAX);  // saturated product plus offset stays saturated
}

TEST(VectorQuantise, WithInputAndOutputOffsets) {
    const auto a8 = sample<int8_t>(1);
    const auto a16 = sample<int16_t>(2);
    Out<int32_t> o8, o16;
    q_vector_quantize_offset_s8_s32_default(o8.data(), a8.data(), 100, -3, 70000, 3, -1000000, 1000000, kLen);
    q_vector_quantize_offset_s16_s32_default(o16.data(), a16.data(), INT32_MAX, 5, INT32_MIN, 1, INT32_MIN,
                                             INT32_MAX, kLen);
    for (int i = 0; i < kLen; ++i) {
        const int64_t p8 = satT<int32_t>(rshift((int64_t{a8[i]} + 3) * 70000, 3));
        EXPECT_EQ(o8[i], clampv(satT<int32_t>(p8 + 100), -1000000, 1000000)) << i;
        const int64_t p16 = satT<int32_t>(rshift((int64_t{a16[i]} - 5) * INT32_MIN, 1));
        EXPECT_EQ(o16[i], satT<int32_t>(p16 + INT32_MAX)) << i;
    }
    EXPECT_TRUE(o8.guard_intact() && o16.guard_intact());
}

// Every shift a model may carry (left, none, the usual right shifts, 62 and
// beyond), extreme scales and offsets, long runs of values with both ends of
// the 32-bit range: the same results as the plain 128-bit reference.
TEST(VectorQuantise, AllShiftsScalesAndOffsetsMatchTheReference) {
    constexpr int32_t kRun = 203;
    const auto in = sample<int32_t>(41, kRun);
    for (int32_t q : {-3, -1, 0, 1, 2, 13, 24, 31, 32, 45, 61, 62, 63, 64, 100}) {
        for (int32_t scale : {1, -1, 3, 20000, 32767, -32768, 0x12345}) {
            for (int32_t offset : {0, -7, INT32_MAX, INT32_MIN}) {
                std::vector<int16_t> o16(kRun);
                std::vector<int8_t> o8(kRun);
                std::vector<int32_t> o32(kRun);
                q_vector_quantize_s32_s16_default(o16.data(), in.data(), offset, scale, q, -32768, 32767, kRun);
                q_vector_quantize_s32_s8_default(o8.data(), in.data(), offset, scale, q, -100, 127, kRun);
                q_vector_quantize_s32_s32_default(o32.data(), in.data(), offset, scale, q, INT32_MIN, INT32_MAX, kRun);
                const int64_t s16 = static_cast<int16_t>(scale);
                for (int32_t i = 0; i < kRun; ++i) {
                    // A right shift of 63 or more leaves the sign, as the library documents.
                    const int64_t product = int64_t{in[i]} * s16;
                    const int64_t shifted = q >= 63 ? product >> 63 : rshift(product, q);
                    const int64_t p = clamp128(static_cast<__int128>(shifted) + offset);
                    ASSERT_EQ(o16[i], clampv(p, -32768, 32767)) << "q " << q << " scale " << scale << " at " << i;
                    ASSERT_EQ(o8[i], clampv(p, -100, 127)) << "q " << q << " scale " << scale << " at " << i;
                    ASSERT_EQ(o32[i], clampv(p, INT32_MIN, INT32_MAX)) << "q " << q << " scale " << scale << " at " << i;
                }
            }
        }
    }
}

// Saturating 32-bit sums over long runs (the vectorised loop and its tail):
// both limits, sums just inside and just outside them.
TEST(VectorAddSub, SaturatingS32SumsOverLongRuns) {
    for (int32_t n : {4, 7, 64, 203}) {  // sample() fills at least four values
        auto a = sample<int32_t>(50 + n, n);
        auto b = sample<int32_t>(90 + n, n);
        if (n > 6) {
            a[4] = INT32_MAX; b[4] = 1;
            a[5] = INT32_MIN; b[5] = -1;
            a[6] = INT32_MAX - 5; b[6] = 5;
        }
        std::vector<int32_t> x = a;
        q_vector_add_s32_vector_s32_inplace_default(x.data(), b.data(), n);
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(x[i], satT<int32_t>(int64_t{a[i]} + b[i])) << n << " at " << i;
        }
    }
}

TEST(VectorPiecewise, MinMaxAndPreluPickTheRegionScale) {
    const int32_t in[kLen] = {-100, -10, -9, 0, 9, 10, 11, 100, -50000, 50000, 3, -3, 1};
    Out<int32_t> o;
    // Low region (x < -9): x * 1/4, middle: x * 1, high (x > 10): x * 2 + 5.
    q_vector_min_max_s32_s32_default(o.data(), in, -9, 10, 1, 0, 5, 8192, 0x10000 + 32767, 16384, 15, -20000,
                                     20000, kLen);
    Out<int16_t> o16;
    q_vector_min_max_s32_s16_default(o16.data(), in, -9, 10, 1, 0, 5, 8192, 32767, 16384, 15, -300, 300, kLen);
    std::vector<int16_t> lo(kLen), hi(kLen);
    for (int i = 0; i < kLen; ++i) {
        lo[i] = static_cast<int16_t>(1000 * i);
        hi[i] = static_cast<int16_t>(-700 * i);
    }
    Out<uint8_t> ou8;
    q_vector_prelu_s32_u8_default(ou8.data(), in, -9, 10, 1, 0, 5, lo.data(), 32767, hi.data(), 15, 0, 255, kLen);
    for (int i = 0; i < kLen; ++i) {
        const int32_t x = in[i];
        const int64_t s = x < -9 ? 8192 : (x > 10 ? 16384 : 32767);
        const int64_t off = x < -9 ? 1 : (x > 10 ? 5 : 0);
        const int64_t p = rshift(x * s, 15) + off;
        EXPECT_EQ(o[i], clampv(p, -20000, 20000)) << i;
        EXPECT_EQ(o16[i], clampv(p, -300, 300)) << i;
        const int64_t ps = x < -9 ? lo[i] : (x > 10 ? hi[i] : 32767);
        EXPECT_EQ(ou8[i], clampv(rshift(x * ps, 15) + off, 0, 255)) << i;
    }
    EXPECT_TRUE(o.guard_intact() && o16.guard_intact() && ou8.guard_intact());
}

// Every shift a model may carry, the three regions with extreme slopes and
// offsets, long runs with both ends of the 32-bit range (the vectorised loop
// and its tail): min/max and PReLU match the plain 128-bit reference.
TEST(VectorPiecewise, AllShiftsSlopesAndOffsetsMatchTheReference) {
    constexpr int32_t kRun = 203;
    auto in = sample<int32_t>(77, kRun);
    for (int32_t i = 4; i < kRun; i += 3) {
        in[i] = in[i] % 200;  // plenty of values in and around the middle region
    }
    std::vector<int16_t> lo(kRun), hi(kRun);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int32_t> d16(-32768, 32767);
    for (int32_t i = 0; i < kRun; ++i) {
        lo[i] = static_cast<int16_t>(d16(rng));
        hi[i] = static_cast<int16_t>(d16(rng));
    }
    lo[0] = hi[1] = -32768;
    lo[1] = hi[0] = 32767;
    const int32_t min_th = -50;
    const int32_t max_th = 60;
    for (int32_t q : {-3, 0, 1, 2, 15, 31, 32, 46, 61, 62, 63, 64}) {
        for (int32_t slope : {-32768, -1, 3, 32767}) {
            for (int32_t offset : {0, -7, INT32_MAX, INT32_MIN}) {
                const int32_t min_off = offset;
                const int32_t mid_off = static_cast<int32_t>(-int64_t{offset} / 3);
                const int32_t max_off = offset / 2 + 11;
                std::vector<int16_t> o16(kRun);
                std::vector<int32_t> o32(kRun);
                std::vector<int8_t> p8(kRun);
                q_vector_min_max_s32_s16_default(o16.data(), in.data(), min_th, max_th, min_off, mid_off, max_off,
                                                 slope, 1000, -slope, q, -32768, 32767, kRun);
                q_vector_min_max_s32_s32_default(o32.data(), in.data(), min_th, max_th, min_off, mid_off, max_off,
                                                 slope, 1000, -slope, q, INT32_MIN, INT32_MAX, kRun);
                q_vector_prelu_s32_s8_default(p8.data(), in.data(), min_th, max_th, min_off, mid_off, max_off,
                                              lo.data(), slope, hi.data(), q, -100, 127, kRun);
                for (int32_t i = 0; i < kRun; ++i) {
                    const int32_t x = in[i];
                    const int region = x < min_th ? 0 : (x > max_th ? 2 : 1);
                    const int64_t off = region == 0 ? min_off : (region == 2 ? max_off : mid_off);
                    const int64_t s = region == 0 ? static_cast<int16_t>(slope)
                                                  : (region == 2 ? static_cast<int16_t>(-slope) : 1000);
                    const auto at = [&](int64_t scale) {
                        const int64_t product = int64_t{x} * scale;
                        const int64_t shifted = q >= 63 ? product >> 63 : rshift(product, q);
                        return clamp128(static_cast<__int128>(shifted) + off);
                    };
                    const int64_t ps = region == 0 ? lo[i] : (region == 2 ? hi[i] : static_cast<int16_t>(slope));
                    ASSERT_EQ(o16[i], clampv(at(s), -32768, 32767)) << "q " << q << " slope " << slope << " at " << i;
                    ASSERT_EQ(o32[i], clampv(at(s), INT32_MIN, INT32_MAX)) << "q " << q << " slope " << slope;
                    ASSERT_EQ(p8[i], clampv(at(ps), -100, 127)) << "q " << q << " slope " << slope << " at " << i;
                }
            }
        }
    }
}

TEST(VectorPiecewise, QuadraticWorkedByHand) {
    // Middle: s = x >> 1, y = s * (c1 + s), then y << 2 (shift -2 encoded as
    // 0xfe), slope 2048 (1.0 after >> 11), offset 7.
    const int32_t in[5] = {-200, 10, 40, 300, -6};
    int32_t out[5];
    min_max_quadratic_default(out, in, -100, 100, 4096, 1, 1024, 2, 2048, 3, 7, 12345, 1, 0xfe, 5);
    EXPECT_EQ(out[0], 1 + ((4096 * -200) >> 11));  // low region: 1 + (-400)
    EXPECT_EQ(out[1], 7 + 5 * (3 + 5) * 4);          // s = 5
    EXPECT_EQ(out[2], 7 + 20 * (3 + 20) * 4);
    EXPECT_EQ(out[3], 2 + ((1024 * 300) >> 11));   // high region
    EXPECT_EQ(out[4], 7 + (-3) * (3 - 3) * 4);
}

TEST(VectorAddSub, SaturatingAndWideMembers) {
    const auto a32 = sample<int32_t>(3), b32 = sample<int32_t>(4);
    const auto a16 = sample<int16_t>(5), b16 = sample<int16_t>(6);
    const auto a8 = sample<int8_t>(7), b8 = sample<int8_t>(8);
    const auto au16 = sample<uint16_t>(9);
    const auto au8 = sample<uint8_t>(10);
    const int32_t s = 0x12345ff;  // truncates to 0x45ff (s16), -1 (s8), 0x45ff (u16), 0xff (u8)
    Out<int32_t> r[16];
    Out<int16_t> r16;
    Out<int8_t> r8;
    q_vector_add_s32_s32_scalar_s32_default(r[0].data(), a32.data(), INT32_MAX - 5, kLen);
    q_vector_add_s16_s16_scalar_s16_default(r16.data(), a16.data(), s, kLen);
    q_vector_add_s8_s8_scalar_s8_default(r8.data(), a8.data(), s, kLen);
    q_vector_add_s16_s16_scalar_s32_default(r[1].data(), a16.data(), s, kLen);
    q_vector_add_s8_s8_scalar_s32_default(r[2].data(), a8.data(), s, kLen);
    q_vector_add_u16_u16_scalar_s32_default(r[3].data(), au16.data(), s, kLen);
    q_vector_add_u8_u8_scalar_s32_default(r[4].data(), au8.data(), s, kLen);
    q_vector_add_s32_s32_vector_s32_default(r[5].data(), a32.data(), b32.data(), kLen);
    q_vector_add_s8_s8_vector_s32_default(r[6].data(), a8.data(), b8.data(), kLen);
    q_vector_add_s16_s16_vector_s32_default(r[7].data(), a16.data(), b16.data(), kLen);
    q_vector_sub_s32_s32_vector_s32_default(r[8].data(), a32.data(), b32.data(), kLen);
    q_vector_sub_s16_s16_vector_s32_default(r[9].data(), a16.data(), b16.data(), kLen);
    q_vector_sub_s8_s8_vector_s32_default(r[10].data(), a8.data(), b8.data(), kLen);
    q_vector_sub_s32_s32_scalar_s32_default(r[11].data(), a32.data(), -7, kLen);
    q_vector_sub_s8_s8_scalar_s32_default(r[12].data(), a8.data(), s, kLen);
    q_vector_sub_s16_s16_scalar_s32_default(r[13].data(), a16.data(), s, kLen);
    q_scalar_sub_s16_s16_vector_s32_default(r[14].data(), s, a16.data(), kLen);
    q_scalar_sub_s32_s32_vector_s32_default(r[15].data(), INT32_MIN, a32.data(), kLen);
    for (int i = 0; i < kLen; ++i) {
        EXPECT_EQ(r[0][i], satT<int32_t>(int64_t{a32[i]} + INT32_MAX - 5));
        EXPECT_EQ(r16[i], satT<int16_t>(a16[i] + 0x45ff));
        EXPECT_EQ(r8[i], satT<int8_t>(a8[i] - 1));
        EXPECT_EQ(r[1][i], a16[i] + 0x45ff);
        EXPECT_EQ(r[2][i], a8[i] - 1);
        EXPECT_EQ(r[3][i], au16[i] + 0x45ff);
        EXPECT_EQ(r[4][i], au8[i] + 0xff);
        EXPECT_EQ(r[5][i], satT<int32_t>(int64_t{a32[i]} + b32[i]));
        EXPECT_EQ(r[6][i], a8[i] + b8[i]);
        EXPECT_EQ(r[7][i], a16[i] + b16[i]);
        EXPECT_EQ(r[8][i], satT<int32_t>(int64_t{a32[i]} - b32[i]));
        EXPECT_EQ(r[9][i], a16[i] - b16[i]);
        EXPECT_EQ(r[10][i], a8[i] - b8[i]);
        EXPECT_EQ(r[11][i], satT<int32_t>(int64_t{a32[i]} + 7));
        EXPECT_EQ(r[12][i], a8[i] + 1);
        EXPECT_EQ(r[13][i], a16[i] - 0x45ff);
        EXPECT_EQ(r[14][i], 0x45ff - a16[i]);
        EXPECT_EQ(r[15][i], static_cast<int32_t>(0x80000000u - static_cast<uint32_t>(a32[i])));  // wraps
    }
    for (auto& o : r) EXPECT_TRUE(o.guard_intact());
    EXPECT_TRUE(r16.guard_intact() && r8.guard_intact());

    // In-place members.
    auto x32 = a32;
    auto x16 = a16;
    auto x8 = a8;
    q_vector_add_s32_vector_s32_inplace_default(x32.data(), b32.data(), kLen);
    q_vector_add_s16_vector_s16_inplace_default(x16.data(), b16.data(), kLen);
    q_vector_add_s8_vector_s8_inplace_default(x8.data(), b8.data(), kLen);
    for (int i = 0; i < kLen; ++i) {
        EXPECT_EQ(x32[i], r[5][i]);
        EXPECT_EQ(x16[i], satT<int16_t>(a16[i] + b16[i]));
        EXPECT_EQ(x8[i], satT<int8_t>(a8[i] + b8[i]));
    }
    x32 = a32;
    q_vector_sub_vector_sat_inplace_default(x32.data(), b32.data(), kLen);
    for (int i = 0; i < kLen; ++i) EXPECT_EQ(x32[i], r[8][i]);
    x32 = a32;
    q_vector_add_s32_scalar_s32_inplace_default(x32.data(), INT32_MIN, kLen);
    Out<int32_t> sub;
    q_vector_sub_scalar_default(sub.data(), a32.data(), 1, kLen);
    for (int i = 0; i < kLen; ++i) {
        EXPECT_EQ(x32[i], satT<int32_t>(int64_t{a32[i]} + INT32_MIN));
        EXPECT_EQ(sub[i], satT<int32_t>(int64_t{a32[i]} - 1));
    }
}

TEST(VectorMultiply, RoundingTruncatingAndSaturatingMembers) {
    const auto a32 = sample<int32_t>(11), b32 = sample<int32_t>(12);
    const auto a16 = sample<int16_t>(13), b16 = sample<int16_t>(14);
    const auto a8 = sample<int8_t>(15), b8 = sample<int8_t>(16);
    for (int q : {-3, 0, 1, 7, 15, 31, 40}) {
        Out<int32_t> r[12];
        q_vector_mul_s32_s32_scalar_s32_default(r[0].data(), a32.data(), -12345, q, kLen);
        q_vector_mul_s32_s32_scalar_s32_rnd_default(r[1].data(), a32.data(), -12345, q, kLen);
        q_vector_mul_s32_u32_scalar_s32_rnd_default(r[2].data(), a32.data(), 0xfffffff0u, q, kLen);
        q_vector_mul_s32_s16_scalar_s32_rnd_default(r[3].data(), a32.data(), 0x18000, q, kLen);  // -32768
        q_vector_mul_s32_s8_scalar_s32_rnd_default(r[4].data(), a32.data(), 0x1ff, q, kLen);     // -1
        q_vector_mul_s16_s32_scalar_s32_rnd_default(r[5].data(), a16.data(), 100000, q, kLen);
        q_vector_mul_s8_u16_scalar_s32_default(r[6].data(), a8.data(), 0xffff, q, kLen);
        q_vector_mul_s16_s16_scalar_s32_default(r[7].data(), a16.data(), -32768, q, kLen);
        q_vector_mul_s32_s32_vector_s32_default(r[8].data(), a32.data(), b32.data(), q, kLen);
        q_vector_mul_s32_s32_vector_s32_rnd_default(r[9].data(), a32.data(), b32.data(), q, kLen);
        q_vector_mul_s16_s8_vector_s32_default(r[10].data(), a16.data(), b8.data(), q, kLen);
        q_vector_mul_vector_s32_s32_s16_default(r[11].data(), a32.data(), b16.data(), q, kLen);
        Out<int16_t> n16;
        Out<int8_t> n8;
        q_vector_mul_s16_s16_vector_s16_rnd_default(n16.data(), a16.data(), b16.data(), q, kLen);
        q_vector_mul_s8_s8_vector_s8_rnd_default(n8.data(), a8.data(), b8.data(), q, kLen);
        // shl-sat(p, -q) on a 32-bit product: saturating shift right without rounding.
        auto shl_sat = [](int64_t p, int q) { return q >= 0 ? p >> (q > 31 ? 31 : q) : satT<int32_t>(p << -q); };
        auto rnd = [](int64_t p, int q) { return q >= 63 ? p >> 63 : rshift(p, q); };
        for (int i = 0; i < kLen; ++i) {
            EXPECT_EQ(r[0][i], satT<int32_t>(tshift(int64_t{a32[i]} * -12345, q))) << q << " " << i;
            EXPECT_EQ(r[1][i], satT<int32_t>(rnd(int64_t{a32[i]} * -12345, q))) << q << " " << i;
            EXPECT_EQ(r[2][i], satT<int32_t>(rnd(int64_t{a32[i]} * 0xfffffff0ll, q))) << q << " " << i;
            EXPECT_EQ(r[3][i], satT<int32_t>(rnd(int64_t{a32[i]} * -32768, q))) << q << " " << i;
            EXPECT_EQ(r[4][i], satT<int32_t>(rnd(-int64_t{a32[i]}, q))) << q << " " << i;
            EXPECT_EQ(r[5][i], satT<int32_t>(rnd(int64_t{a16[i]} * 100000, q))) << q << " " << i;
            EXPECT_EQ(r[6][i], shl_sat(int64_t{a8[i]} * 0xffff, q)) << q << " " << i;
            EXPECT_EQ(r[7][i], shl_sat(int64_t{a16[i]} * -32768, q)) << q << " " << i;
            EXPECT_EQ(r[8][i], satT<int32_t>(tshift(int64_t{a32[i]} * b32[i], q))) << q << " " << i;
            EXPECT_EQ(r[9][i], satT<int32_t>(rnd(int64_t{a32[i]} * b32[i], q))) << q << " " << i;
            EXPECT_EQ(r[10][i], shl_sat(int64_t{a16[i]} * b8[i], q)) << q << " " << i;
            EXPECT_EQ(r[11][i], satT<int32_t>(rnd(int64_t{a32[i]} * b16[i], q))) << q << " " << i;
            EXPECT_EQ(n16[i], satT<int16_t>(rnd(int64_t{a16[i]} * b16[i], q))) << q << " " << i;
            EXPECT_EQ(n8[i], satT<int8_t>(rnd(int64_t{a8[i]} * b8[i], q))) << q << " " << i;
        }
        for (auto& o : r) EXPECT_TRUE(o.guard_intact());
        EXPECT_TRUE(n16.guard_intact() && n8.guard_intact());
    }
    // In-place and scalar forms agree with their out-of-place twins.
    auto x32 = a32;
    auto x16 = a16;
    auto x8 = a8;
    Out<int32_t> ref32;
    q_vector_mul_s32_scalar_s32_inplace_default(x32.data(), 777, 5, kLen);
    q_vector_mul_s32_s32_scalar_s32_rnd_default(ref32.data(), a32.data(), 777, 5, kLen);
    q_vector_mul_s16_scalar_s16_inplace_default(x16.data(), 0x10003, 1, kLen);  // s taken as 3
    q_vector_mul_s8_scalar_s8_inplace_default(x8.data(), -2, -1, kLen);
    for (int i = 0; i < kLen; ++i) {
        EXPECT_EQ(x32[i], ref32[i]);
        EXPECT_EQ(x16[i], satT<int16_t>((a16[i] * 3 + 1) >> 1));
        EXPECT_EQ(x8[i], satT<int8_t>(a8[i] * -4));
    }
    x32 = a32;
    q_vector_mul_vector_inplace_default(x32.data(), b32.data(), 20, kLen);
    for (int i = 0; i < kLen; ++i) EXPECT_EQ(x32[i], satT<int32_t>((int64_t{a32[i]} * b32[i]) >> 20));
    int32_t v = -7;
    q_scalar_mul_inplace_default(&v, 3, 1);
    EXPECT_EQ(v, -11);  // -21 >> 1, no rounding
    EXPECT_EQ(q_dw_s32_multiply_s32_s32_default(INT32_MAX, INT32_MAX, 0), INT32_MAX);
    EXPECT_EQ(q_dw_s32_multiply_s32_s32_default(-7, 3, 1), -11);
    EXPECT_EQ(q_dw_s32_multiply_s32_s32_default(5, 3, 0x10001), 7);  // q taken as s16: 1
    EXPECT_EQ(q_dw_s16_multiply_s16_s16_default(-32768, -32768, 0), 32767);
    EXPECT_EQ(q_dw_s16_multiply_s16_s16_default(300, 300, 4), 5625);
    EXPECT_EQ(q_dw_s8_multiply_s8_s8_default(-128, 127, 7), -127);
    EXPECT_EQ(q_dw_s8_multiply_s8_s8_default(0x180, 2, 0), -128);  // a taken as s8: -128
}

TEST(VectorMultiply, MulAddWrapsTheByteSum) {
    int8_t out[3] = {120, -128, 0};
    const int8_t a[3] = {10, 5, -128};
    const int8_t b[3] = {1, -1, 127};
    q_vector_muladd_s8_s8_vector_s8_default(out, a, b, 0, 3);
    EXPECT_EQ(static_cast<uint8_t>(out[0]), 130);  // 120 + 10 wraps to 0x82
    EXPECT_EQ(out[1], 123);                        // -128 - 5 wraps
    EXPECT_EQ(out[2], -128);                       // 127 x -128 saturates to -128
    int8_t o2[3] = {0, 0, 0};
    q_vector_muladd_s8_s8_scalar_s8_default(o2, a, 0x103, 4, 3);  // scalar 3, zero point 4
    EXPECT_EQ(o2[0], 18);
    EXPECT_EQ(o2[1], 3);
    EXPECT_EQ(o2[2], -128);
    // A zero point at the end of the range: only the low 16 bits of a - zero count.
    int8_t o3[1] = {0};
    const int8_t a3[1] = {1};
    q_vector_muladd_s8_s8_scalar_s8_default(o3, a3, 1, INT32_MIN, 1);  // d = (s16)(1 + 2^31) = 1
    EXPECT_EQ(o3[0], 1);
}

TEST(VectorMultiply, ShiftRoundsAndSaturates) {
    const int32_t a[5] = {5, -5, 3, INT32_MAX, -1};
    int32_t o[5];
    q_vector_shift_s32_rnd_default(o, a, 1, 5);
    EXPECT_EQ(o[0], 3);
    EXPECT_EQ(o[1], -2);
    EXPECT_EQ(o[2], 2);
    EXPECT_EQ(o[4], 0);
    q_vector_shift_s32_rnd_default(o, a, -2, 5);
    EXPECT_EQ(o[0], 20);
    EXPECT_EQ(o[3], INT32_MAX);
    q_vector_shift_s32_rnd_default(o, a, 0, 5);
    EXPECT_EQ(o[3], INT32_MAX);
    q_vector_shift_s32_rnd_default(o, a, 200, 5);
    EXPECT_EQ(o[1], -1);
    EXPECT_EQ(o[0], 0);
}

TEST(VectorReduce, SumsDotsMaximaAndConversions) {
    const auto a32 = sample<int32_t>(21), b32 = sample<int32_t>(22);
    const auto a16 = sample<int16_t>(23), b16 = sample<int16_t>(24);
    const auto a8 = sample<int8_t>(25), b8 = sample<int8_t>(26);
    int64_t sat = 0, wide = 0, d8 = 0, d168 = 0, d16 = 0;
    uint64_t d32 = 0;  // products of full-range s32 values may exceed 64 bits when summed: wraps
    int64_t rs8 = 7, rs16 = 7;
    for (int i = 0; i < kLen; ++i) {
        sat = satT<int32_t>(sat + a32[i]);
        wide += a32[i];
        d32 += static_cast<uint64_t>(int64_t{a32[i]} * b32[i]);
        d8 += a8[i] * b8[i];
        d168 += a16[i] * b8[i];
        d16 += int64_t{a16[i]} * b16[i];
        rs8 = satT<int32_t>(rs8 + a8[i]);
        rs16 = satT<int32_t>(rs16 + a16[i]);
    }
    EXPECT_EQ(q_vector_sum_default(a32.data(), kLen), sat);
    EXPECT_EQ(q_vector_sum_s32_s64_default(a32.data(), kLen), wide);
    EXPECT_EQ(q_vector_sum_s32_s64_default(a32.data(), 0), 0);
    EXPECT_EQ(q_vector_dot_s32_s32_out_s64_default(a32.data(), b32.data(), kLen), static_cast<int64_t>(d32));
    EXPECT_EQ(q_vector_dot_s8_s8_out_s64_default(a8.data(), b8.data(), kLen), d8);
    EXPECT_EQ(q_vector_dot_s16_s8_out_s64_default(a16.data(), b8.data(), kLen), d168);
    EXPECT_EQ(q_vector_dot_s16_s16_out_s64_default(a16.data(), b16.data(), kLen), d16);
    int32_t acc8 = 7, acc16 = 7, accmax = INT32_MAX - 1;
    q_vector_row_sum_s8_out_s32_inplace_default(&acc8, a8.data(), kLen);
    q_vector_row_sum_s16_out_s32_inplace_default(&acc16, a16.data(), kLen);
    q_vector_row_sum_s8_out_s32_inplace_default(&accmax, a8.data(), 1);  // +127 saturates
    EXPECT_EQ(acc8, rs8);
    EXPECT_EQ(acc16, rs16);
    EXPECT_EQ(accmax, INT32_MAX);

    const int8_t m8[5] = {-5, -3, -100, -4, -3};
    const int16_t m16[3] = {-1, 7, 6};
    const int32_t m32[3] = {INT32_MIN, INT32_MIN + 1, INT32_MIN};
    EXPECT_EQ(q_vector_get_max_s8_default(m8, 5), -3);
    EXPECT_EQ(q_vector_get_max_s8_default(m8, 1), -5);
    EXPECT_EQ(q_vector_get_max_s8_default(m8, 0), 0);  // nothing is read
    EXPECT_EQ(q_vector_get_max_s16_default(m16, 3), 7);
    EXPECT_EQ(q_vector_get_max_s32_default(m32, 3), INT32_MIN + 1);

    Out<int32_t> mn[6], mx[7];
    q_vector_min_vector_s8_s8_s32_default(mn[0].data(), a8.data(), b8.data(), kLen);
    q_vector_min_vector_s16_s16_s32_default(mn[1].data(), a16.data(), b16.data(), kLen);
    q_vector_min_vector_s32_s32_s32_default(mn[2].data(), a32.data(), b32.data(), kLen);
    q_vector_min_scalar_s8_s8_s32_default(mn[3].data(), a8.data(), 0x1f0, kLen);  // -16
    q_vector_min_scalar_s16_s16_s32_default(mn[4].data(), a16.data(), 0x12345, kLen);
    q_vector_min_scalar_s32_s32_s32_default(mn[5].data(), a32.data(), -9, kLen);
    q_vector_max_vector_s8_s8_s32_default(mx[0].data(), a8.data(), b8.data(), kLen);
    q_vector_max_vector_s16_s16_s32_default(mx[1].data(), a16.data(), b16.data(), kLen);
    q_vector_max_vector_s32_s32_s32_default(mx[2].data(), a32.data(), b32.data(), kLen);
    q_vector_max_scalar_s8_s8_s32_default(mx[3].data(), a8.data(), 0x1f0, kLen);
    q_vector_max_scalar_s16_s16_s32_default(mx[4].data(), a16.data(), 0x12345, kLen);
    q_vector_max_scalar_s32_s32_s32_default(mx[5].data(), a32.data(), -9, kLen);
    q_vector_max_scalar_default(mx[6].data(), a32.data(), 0, kLen);
    for (int i = 0; i < kLen; ++i) {
        EXPECT_EQ(mn[0][i], std::min<int32_t>(a8[i], b8[i]));
        EXPECT_EQ(mn[1][i], std::min<int32_t>(a16[i], b16[i]));
        EXPECT_EQ(mn[2][i], std::min(a32[i], b32[i]));
        EXPECT_EQ(mn[3][i], std::min<int32_t>(a8[i], -16));
        EXPECT_EQ(mn[4][i], std::min<int32_t>(a16[i], 0x2345));
        EXPECT_EQ(mn[5][i], std::min(a32[i], -9));
        EXPECT_EQ(mx[0][i], std::max<int32_t>(a8[i], b8[i]));
        EXPECT_EQ(mx[1][i], std::max<int32_t>(a16[i], b16[i]));
        EXPECT_EQ(mx[2][i], std::max(a32[i], b32[i]));
        EXPECT_EQ(mx[3][i], std::max<int32_t>(a8[i], -16));
        EXPECT_EQ(mx[4][i], std::max<int32_t>(a16[i], 0x2345));
        EXPECT_EQ(mx[5][i], std::max(a32[i], -9));
        EXPECT_EQ(mx[6][i], std::max(a32[i], 0));
    }
    for (auto& o : mn) EXPECT_TRUE(o.guard_intact());
    for (auto& o : mx) EXPECT_TRUE(o.guard_intact());

    Out<int16_t> c16;
    Out<int32_t> w16, w8;
    q_vector_conv_x32_x16_default(a32.data(), c16.data(), kLen);
    q_vector_conv_x16_x32_default(a16.data(), w16.data(), kLen);
    q_vector_conv_x8_x32_default(a8.data(), w8.data(), kLen);
    for (int i = 0; i < kLen; ++i) {
        EXPECT_EQ(c16[i], satT<int16_t>(a32[i]));
        EXPECT_EQ(w16[i], a16[i]);
        EXPECT_EQ(w8[i], a8[i]);
    }
    EXPECT_TRUE(c16.guard_intact() && w16.guard_intact() && w8.guard_intact());
}

TEST(VectorLengths, ZeroAndNegativeLengthsTouchNothing) {
    Out<int32_t> o;
    const int32_t a[1] = {5};
    for (int32_t len : {0, -1, INT32_MIN}) {
        q_vector_add_s32_s32_scalar_s32_default(o.data(), a, 1, len);
        q_vector_quantize_s32_s32_default(o.data(), a, 0, 1, 0, INT32_MIN, INT32_MAX, len);
        q_vector_sigmoid_default(o.data(), a, 16, 16, len);
        q_vector_gelu_inplace_default(o.data(), 16, 16, len);
        EXPECT_EQ(q_vector_sum_default(a, len), 0);
    }
    EXPECT_EQ(o[0], static_cast<int32_t>(kGuard));
}

}  // namespace

// Scalar saturating operators: hand-worked edge tables and randomised
// comparison against plain 64-bit reference arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "q_basic_ops.h"

namespace {

// Needs lo <= hi. Callers work out the value in 64 bits first, so the true result reaches the
// clamp instead of a wrapped one.
int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
int32_t ref_sat32(int64_t v) { return static_cast<int32_t>(clamp64(v, INT32_MIN, INT32_MAX)); }

// Reference shift left by doubling with saturation, as written out by hand.
int32_t ref_shl(int64_t x, int n) {
    // The range is tested after each doubling, so x leaves 32 bits by one step at most and cannot
    // overflow 64. For x = -3, n = 30, the 29th doubling gives -1610612736, which still fits; the
    // 30th gives -3221225472 and returns INT32_MIN.
    for (int i = 0; i < n; ++i) {
        x *= 2;
        if (x > INT32_MAX) return INT32_MAX;
        if (x < INT32_MIN) return INT32_MIN;
    }
    return static_cast<int32_t>(x);
}

// Results are widened to 64 bits so that 16-bit and 32-bit operators fit one function pointer type
// and share one table.
struct Binary {
    const char* what;
    int64_t (*fn)(int32_t, int32_t);
    int32_t a, b;
    int64_t expected;
};

int64_t add16(int32_t a, int32_t b) { return q_s16_add_s16_s16_sat_default(a, b); }
int64_t add32(int32_t a, int32_t b) { return q_s32_add_s32_s32_sat_default(a, b); }
int64_t sub32(int32_t a, int32_t b) { return q_s32_sub_s32_s32_sat_default(a, b); }
// The product is doubled: -32768 x -32768 x 2 is 2^31, one more than INT32_MAX, and is the only
// operand pair that saturates.
int64_t mult16(int32_t a, int32_t b) { return q_s32_mult_s16_s16_shift_sat_default(a, b); }
// A negative count turns shl into a right shift and shr into a left shift, so each operator is
// tested in both directions.
int64_t shl(int32_t a, int32_t b) { return q_s32_shl_s32_sat_default(a, b); }
int64_t shr(int32_t a, int32_t b) { return q_s32_shr_s32_sat_default(a, b); }
// Expected values follow a x b / 2^15 with halves rounded up: 3 x 16384 gives 1.5 and so 2, while
// -3 x 16384 gives -1.5 and so -1.
int64_t mulr(int32_t a, int32_t b) { return q_s32_mult_s32_s16_rnd_sat_default(a, b); }

TEST(BasicOps, BinaryEdgeTable) {
    // Counts past the word width must collapse to the sign: 5 by -40 gives 0 and -5 gives -1.
    // Where only low halves count, 0x10003 acts as 3, so 1 becomes 8, and 0x18000 acts as -32768,
    // a factor of -1.
    const Binary cases[] = {
        {"add16 saturates up", add16, 32767, 1, 32767},
        {"add16 saturates down", add16, -32768, -1, -32768},
        {"add16 uses the low halves", add16, 0x10005, 0x20003, 8},
        {"add16 negative", add16, -5, 3, -2},
        {"add32 saturates up", add32, INT32_MAX, 1, INT32_MAX},
        {"add32 saturates down", add32, INT32_MIN, -1, INT32_MIN},
        {"add32 plain", add32, -7, 3, -4},
        {"sub32 saturates up", sub32, INT32_MAX, -1, INT32_MAX},
        {"sub32 saturates down", sub32, INT32_MIN, 1, INT32_MIN},
        {"sub32 of min from zero", sub32, 0, INT32_MIN, INT32_MAX},
        {"mult16 min x min", mult16, -32768, -32768, 0x7fffffff},
        {"mult16 doubles", mult16, 3, -5, -30},
        {"mult16 min x max", mult16, -32768, 32767, -2147418112},
        {"shl overflow at one doubling", shl, 0x40000000, 1, 0x7fffffff},
        {"shl -1 by 31", shl, -1, 31, INT32_MIN},
        {"shl 5 by -40", shl, 5, -40, 0},
        {"shl -5 by -40", shl, -5, -40, -1},
        {"shl by 0", shl, -123, 0, -123},
        {"shl of 0 by 31", shl, 0, 31, 0},
        {"shl by 30 fits", shl, 1, 30, 0x40000000},
        {"shl by 30 saturates", shl, 2, 30, INT32_MAX},
        {"shl negative by 30 fits", shl, -2, 30, INT32_MIN},
        {"shl negative by 30 saturates", shl, -3, 30, INT32_MIN},
        {"shl takes n as s16", shl, 1, 0x10003, 8},
        {"shl by -3 shifts right", shl, -9, -3, -2},
        {"shr arithmetic", shr, -9, 3, -2},
        {"shr by 31", shr, -9, 31, -1},
        {"shr positive by 31", shr, 9, 31, 0},
        {"shr by -31 saturates", shr, 9, -31, INT32_MAX},
        {"shr negative by -31 saturates", shr, -9, -31, INT32_MIN},
        {"shr by -2 shifts left", shr, 3, -2, 12},
        {"shr by 0", shr, INT32_MIN, 0, INT32_MIN},
        {"mulr half", mulr, 1000, 16384, 500},
        {"mulr rounds half up", mulr, 3, 16384, 2},
        {"mulr rounds negative half up", mulr, -3, 16384, -1},
        {"mulr min x min saturates", mulr, INT32_MIN, -32768, INT32_MAX},
        {"mulr takes v as s16", mulr, 1 << 20, 0x18000, -(1 << 20)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.a, c.b), c.expected) << c.what;
}

TEST(BasicOps, UnaryEdgeTable) {
    // The magnitude 2^31 would fit the unsigned result, but the operator is expected to saturate
    // at the signed maximum.
    EXPECT_EQ(q_u32_abs_s32_sat_default(INT32_MIN), 0x7fffffffu);
    EXPECT_EQ(q_u32_abs_s32_sat_default(-5), 5u);
    EXPECT_EQ(q_u32_abs_s32_sat_default(INT32_MAX), 0x7fffffffu);

    EXPECT_EQ(q_s16_round_s32_sat_default(0x7fffffff), 0x7fff);  // saturates before the shift
    EXPECT_EQ(q_s16_round_s32_sat_default(0x00018000), 2);       // tie rounds up
    // One below the tie: 0x17fff + 0x8000 = 0x1ffff, and shifting right by 16 leaves 1.
    EXPECT_EQ(q_s16_round_s32_sat_default(0x00017fff), 1);
    EXPECT_EQ(q_s16_round_s32_sat_default(-0x8000), 0);          // -0.5 rounds up to 0
    EXPECT_EQ(q_s16_round_s32_sat_default(-0x8001), -1);
    EXPECT_EQ(q_s16_round_s32_sat_default(INT32_MIN), -32768);

    // Zero has no normalising shift, so its result is fixed at 0 by convention. For -1 the answer
    // is 31, because -1 x 2^31 is exactly INT32_MIN.
    EXPECT_EQ(q_s16_norm_s32_default(0), 0);
    EXPECT_EQ(q_s16_norm_s32_default(-1), 31);
    EXPECT_EQ(q_s16_norm_s32_default(0x40000000), 0);
    EXPECT_EQ(q_s16_norm_s32_default(1), 30);
    EXPECT_EQ(q_s16_norm_s32_default(INT32_MAX), 0);
    EXPECT_EQ(q_s16_norm_s32_default(INT32_MIN), 0);
    // The negative range reaches one further than the positive: -0x40000000 doubles to exactly
    // INT32_MIN and still fits, while -0x40000001 in the next check would not.
    EXPECT_EQ(q_s16_norm_s32_default(-0x40000000), 1);
    EXPECT_EQ(q_s16_norm_s32_default(-0x40000001), 0);
}

TEST(BasicOps, WideMultipliesShiftBothWaysWithoutUndefinedShifts) {
    // x * v * 2^(n - 16)
    EXPECT_EQ(q_s64_mult_s32_s16_shift_default(1000, 3, 16), 3000);
    // The net shift is 18 - 16 = 2 to the left, so 3000 becomes 12000; with 14 it is 2 to the
    // right, so -3000 becomes -750.
    EXPECT_EQ(q_s64_mult_s32_s16_shift_default(1000, 3, 18), 12000);
    EXPECT_EQ(q_s64_mult_s32_s16_shift_default(-1000, 3, 14), -750);
    EXPECT_EQ(q_s64_mult_s32_s16_shift_default(-1, 1, 0), -1);       // arithmetic, no rounding
    EXPECT_EQ(q_s64_mult_s32_s16_shift_default(-7, 3, -200), -1);    // right by 216: the sign
    EXPECT_EQ(q_s64_mult_s32_s16_shift_default(7, 3, -200), 0);
    EXPECT_EQ(q_s64_mult_s32_s16_shift_default(7, 3, 200), INT64_MAX);  // left by 184 saturates
    EXPECT_EQ(q_s64_mult_s32_s16_shift_default(-7, 3, 200), INT64_MIN);
    // x * u * 2^(n - 32), u unsigned
    EXPECT_EQ(q_s64_mult_s32_u32_shift_default(-2, 0xffffffffu, 32), -2 * int64_t{0xffffffff});
    // 3 x 2^31 / 2^32 is 1.5, which is cut to 1 without rounding.
    EXPECT_EQ(q_s64_mult_s32_u32_shift_default(3, 0x80000000u, 0), 1);
    EXPECT_EQ(q_s64_mult_s32_u32_shift_default(3, 0x80000000u, 33), int64_t{3} << 32);
}

TEST(BasicOps, RandomisedAgainstPlain64BitArithmetic) {
    // The fixed seed makes a failing case come up again on the next run.
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    // The range passes 31 on both sides, so counts wider than the word are drawn too.
    std::uniform_int_distribution<int32_t> shift(-40, 40);
    for (int i = 0; i < 200000; ++i) {
        // Mix full-range values with small ones so that both regimes are hit.
        const int32_t a = (i & 1) ? any(rng) : any(rng) >> (i % 31);
        // Bits 0 and 1 of i pick the regimes of a and b independently, giving all four mixes. At i
        // = 5, a is full range and b is shifted right by 5. The moduli keep both shift counts
        // below 32.
        const int32_t b = (i & 2) ? any(rng) : any(rng) >> (i % 29);
        const int32_t n = shift(rng);
        const int16_t a16 = static_cast<int16_t>(a), b16 = static_cast<int16_t>(b);
        ASSERT_EQ(q_s32_add_s32_s32_sat_default(a, b), ref_sat32(int64_t{a} + b));
        ASSERT_EQ(q_s32_sub_s32_s32_sat_default(a, b), ref_sat32(int64_t{a} - b));
        ASSERT_EQ(q_s16_add_s16_s16_sat_default(a, b), clamp64(int64_t{a16} + b16, -32768, 32767));
        ASSERT_EQ(q_s32_mult_s16_s16_shift_sat_default(a, b), ref_sat32(int64_t{a16} * b16 * 2));
        // Shift left: doubling with saturation; right: floor division by 2^n.
        const int32_t l = n == 0 || a == 0 ? a
                          : n > 0          ? (n > 30 ? (a > 0 ? INT32_MAX : INT32_MIN) : ref_shl(a, n))
                                           : (n < -30 ? (a < 0 ? -1 : 0) : static_cast<int32_t>(a >> -n));
        // Zero is settled first in l, since the n > 30 branch would turn it into INT32_MIN. That
        // branch needs no loop: at n = 31 even 1 saturates, and -1 lands exactly on INT32_MIN.
        ASSERT_EQ(q_s32_shl_s32_sat_default(a, n), l) << a << " " << n;
        // Negating the count must give the same result, so l serves both operators.
        ASSERT_EQ(q_s32_shr_s32_sat_default(a, -n), l) << a << " " << n;
        ASSERT_EQ(q_u32_abs_s32_sat_default(a), a == INT32_MIN ? 0x7fffffffu : static_cast<uint32_t>(a < 0 ? -int64_t{a} : a));
        ASSERT_EQ(q_s16_round_s32_sat_default(a), static_cast<int16_t>(ref_sat32(int64_t{a} + 0x8000) >> 16));
        // norm: the shift that brings a non-zero x into [2^30, 2^31) or [-2^31, -2^30).
        const int16_t k = q_s16_norm_s32_default(a);
        // No shift brings zero into either range. Both 0 and -1 have their exact results checked
        // in UnaryEdgeTable.
        if (a != 0 && a != -1) {
            // Shifting in 64 bits keeps the high bits, so a k that is too large shows up as out of
            // range.
            const int64_t m = int64_t{a} << k;
            ASSERT_TRUE((m >= 0x40000000 && m <= INT32_MAX) || (m >= INT32_MIN && m < -0x40000000)) << a;
        }
        // x * v / 2^15 rounded half up, within one unit of the exact value
        // (the low and high partial products round separately).
        const double exact = static_cast<double>(a) * b16 / 32768.0;
        // Only INT32_MIN x -32768 goes out of range here, giving 2^31, which is clamped to
        // INT32_MAX.
        const double clamped = exact > INT32_MAX ? INT32_MAX : (exact < INT32_MIN ? INT32_MIN : exact);
        ASSERT_NEAR(q_s32_mult_s32_s16_rnd_sat_default(a, b), clamped, 1.0) << a << " " << b16;
        // Wide multiplies against 128-bit arithmetic.
        const __int128 p16 = static_cast<__int128>(a) * b16;
        // Left shifts saturate to the 64-bit range.
        const __int128 s16 = n >= 0 ? p16 * (__int128{1} << n) : p16 >> (-n);
        // The product stays below 2^47 and n is at most 40, so the shifted value fits 128 bits and
        // the clamp sees it exactly.
        const int64_t w16 = s16 > INT64_MAX ? INT64_MAX : (s16 < INT64_MIN ? INT64_MIN : static_cast<int64_t>(s16));
        // The operator scales by 2^(count - 16), so passing n + 16 leaves a net shift of n.
        ASSERT_EQ(q_s64_mult_s32_s16_shift_default(a, b16, n + 16), w16);
        const __int128 pu = static_cast<__int128>(a) * static_cast<uint32_t>(b);
        // Only right shifts are compared here. The product's magnitude is below 2^63, so the cast
        // to 64 bits loses nothing, and n + 32 cancels the operator's built-in shift.
        if (n <= 0) {
            ASSERT_EQ(q_s64_mult_s32_u32_shift_default(a, static_cast<uint32_t>(b), n + 32),
                      static_cast<int64_t>(pu >> -n));
        }
    }
}

}  // namespace

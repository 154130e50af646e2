// Fixed-point primitives: edge tables per family, hand-worked known answers,
// and randomised comparisons against plain wide arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "npu_basic_op.h"

namespace {

// Checks fixed-point primitives in three ways: tables of edge values run through one shared loop,
// answers written out by hand, and seeded random inputs compared with exact 64-bit or 128-bit
// arithmetic. Besides their return values, saturating primitives report through npu_giOverflow and
// npu_saturate_flag, and a later in-range call leaves a raised flag standing. So clear_flags has
// to run before the first call whose flags are asserted, and a group of calls after it is judged
// by what the whole group left behind. ref_clamp turns an exact reference value into the saturated
// result expected from a primitive.
void clear_flags()
{
    npu_giOverflow = 0;
    // The saved flag is reset too, because the set, clear and pop test expects it to start at 0
    // whatever earlier tests in the process left in it.
    npu_giOldOverflow = 0;
    npu_saturate_flag = 0;
}

// Reference saturation of an exact value to [lo, hi].
int64 ref_clamp(__int128 v, int64 lo, int64 hi)
{
    // The 128-bit argument lets callers pass full 32 x 32 or scaled products and sums that have
    // not wrapped. Both limits are 64-bit, so once these two comparisons have passed, the final
    // cast loses nothing.
    if (v < lo) return lo;
    if (v > hi) return hi;
    return static_cast<int64>(v);
}

// One saturating conversion with its inclusive limits. The limits serve both as the probe points
// and as the expected results, so a new row needs no further test code.
struct SatCase {
    const char *name;
    // Results are widened to int64 so that signed and unsigned primitives share one signature. An
    // unsigned 0xFFFFFFFF then compares as 4294967295 and not as -1.
    std::function<int64(int64)> fn;
    int64 lo, hi;
    // Whether a clamp raises npu_giOverflow in addition to npu_saturate_flag. In this table only
    // the s32 row does; l_saturate has the same limits but leaves the overflow flag at 0.
    bool sets_o;
};

// ---------------------------------------------------------------------------
// Saturating conversions
// ---------------------------------------------------------------------------

TEST(NpuSaturate, ClampsAtBothEndsOfEveryWidthAndSetsTheRightFlags)
{
    const std::vector<SatCase> cases = {
        {"s3", [](int64 x) { return int64(npu_s3_saturate_s64(x)); }, -4, 3, false},
        {"s4", [](int64 x) { return int64(npu_s4_saturate_s64(x)); }, -8, 7, false},
        {"s6", [](int64 x) { return int64(npu_s6_saturate_s64(x)); }, -32, 31, false},
        {"s8", [](int64 x) { return int64(npu_s8_saturate_s64(x)); }, -128, 127, false},
        {"s10", [](int64 x) { return int64(npu_s10_saturate_s64(x)); }, -512, 511, false},
        {"s12", [](int64 x) { return int64(npu_s12_saturate_s64(x)); }, -2048, 2047, false},
        {"s16", [](int64 x) { return int64(npu_s16_saturate_s64(x)); }, -32768, 32767, false},
        {"s32", [](int64 x) { return int64(npu_s32_saturate_s64(x)); }, MIN_32, MAX_32, true},
        {"u3", [](int64 x) { return int64(npu_u3_saturate_s64(x)); }, 0, 7, false},
        {"u4", [](int64 x) { return int64(npu_u4_saturate_s64(x)); }, 0, 15, false},
        {"u6", [](int64 x) { return int64(npu_u6_saturate_s64(x)); }, 0, 63, false},
        {"u8", [](int64 x) { return int64(npu_u8_saturate_s64(x)); }, 0, 255, false},
        {"u10", [](int64 x) { return int64(npu_u10_saturate_s64(x)); }, 0, 1023, false},
        {"u12", [](int64 x) { return int64(npu_u12_saturate_s64(x)); }, 0, 4095, false},
        {"u16", [](int64 x) { return int64(npu_u16_saturate_s64(x)); }, 0, 65535, false},
        {"u31", [](int64 x) { return int64(npu_u31_saturate_s64(x)); }, 0, 0x7FFFFFFF, false},
        {"u32", [](int64 x) { return int64(npu_u32_saturate_s64(x)); }, 0, 0xFFFFFFFF, false},
        {"l_saturate", [](int64 x) { return int64(npu_l_saturate(x)); }, MIN_32, MAX_32, false},
        {"saturate", [](int64 x) { return int64(npu_saturate(x)); }, -32768, 32767, false},
        {"l_unsigned", [](int64 x) { return int64(npu_l_unsigned_saturate(x)); }, 0, 0xFFFFFFFF, false},
        {"unsigned", [](int64 x) { return int64(npu_unsigned_saturate(x)); }, 0, 65535, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both limits, their inner neighbours and zero must come back unchanged with no flag
        // raised. For s3 that means -4, 3, -3, 2 and 0.
        for (int64 x : {c.lo, c.hi, c.lo + 1, c.hi - 1, int64(0)}) {
            if (x < c.lo || x > c.hi) continue;
            // Cleared for each probe, since a flag raised by one input would otherwise still be
            // standing when the next one is checked.
            clear_flags();
            EXPECT_EQ(c.fn(x), x);
            EXPECT_EQ(npu_saturate_flag, 0);
            EXPECT_EQ(npu_giOverflow, 0);
        }
        // For the unsigned rows lo - 1 is -1, so this also covers negative inputs becoming 0.
        // INT64_MIN has 32 zero low bits: a conversion that narrowed to 32 bits before comparing
        // would see 0 and miss the clamp.
        for (int64 x : {c.lo - 1, INT64_MIN}) {
            clear_flags();
            EXPECT_EQ(c.fn(x), c.lo) << x;
            EXPECT_EQ(npu_saturate_flag, 1);
            EXPECT_EQ(npu_giOverflow, c.sets_o ? 1 : 0);
        }
        // The low 32 bits of INT64_MAX are all ones, which a premature narrowing would read as -1.
        // The largest limit here is 0xFFFFFFFF, so hi + 1 cannot overflow int64.
        for (int64 x : {c.hi + 1, INT64_MAX}) {
            clear_flags();
            EXPECT_EQ(c.fn(x), c.hi) << x;
            EXPECT_EQ(npu_saturate_flag, 1);
            EXPECT_EQ(npu_giOverflow, c.sets_o ? 1 : 0);
        }
    }
}

// With an unsigned source there is no lower limit to cross, so the pairs carry just the upper one.
// UINT64_MAX is the telling probe: read as signed it would be -1 and clamp to 0 in place of the
// upper limit.
TEST(NpuSaturate, UnsignedSourcesClampOnlyAbove)
{
    const std::vector<std::pair<std::function<uint64(uint64)>, uint64>> cases = {
        {[](uint64 x) { return uint64(npu_u3_saturate_u64(x)); }, 7},
        {[](uint64 x) { return uint64(npu_u4_saturate_u64(x)); }, 15},
        {[](uint64 x) { return uint64(npu_u6_saturate_u64(x)); }, 63},
        {[](uint64 x) { return uint64(npu_u8_saturate_u64(x)); }, 255},
        {[](uint64 x) { return uint64(npu_u10_saturate_u64(x)); }, 1023},
        {[](uint64 x) { return uint64(npu_u12_saturate_u64(x)); }, 4095},
        {[](uint64 x) { return uint64(npu_u16_saturate_u64(x)); }, 65535},
    };
    for (const auto &[fn, hi] : cases) {
        // One reset per pair is enough because the order does the rest: the two in-range calls
        // must leave the flag at 0 before the two clamping calls raise it.
        clear_flags();
        EXPECT_EQ(fn(0), 0u);
        EXPECT_EQ(fn(hi), hi);
        EXPECT_EQ(npu_saturate_flag, 0);
        EXPECT_EQ(fn(hi + 1), hi);
        EXPECT_EQ(fn(UINT64_MAX), hi);
        EXPECT_EQ(npu_saturate_flag, 1);
        EXPECT_EQ(npu_giOverflow, 0);
    }
}

// Literal results that do not depend on the table or its loop. The steps between two resets form a
// sequence, so 100 must leave the flag at 0 before 200 clamps to 127 and raises it.
TEST(NpuSaturate, KnownAnswers)
{
    clear_flags();
    EXPECT_EQ(npu_s8_saturate_s64(100), 100);
    EXPECT_EQ(npu_saturate_flag, 0);
    EXPECT_EQ(npu_s8_saturate_s64(200), 127);
    EXPECT_EQ(npu_saturate_flag, 1);
    clear_flags();
    EXPECT_EQ(npu_s8_saturate_s64(-200), -128);
    EXPECT_EQ(npu_saturate_flag, 1);

    EXPECT_EQ(npu_u8_saturate_s64(-1), 0);
    EXPECT_EQ(npu_u8_saturate_u64(300), 255);
    // 2^32 is the first value above the unsigned 32-bit range, and 2^31 below is the first above
    // the 31-bit one.
    EXPECT_EQ(npu_l_unsigned_saturate(int64(1) << 32), 0xFFFFFFFFu);
    EXPECT_EQ(npu_u31_saturate_s64(int64(1) << 31), 0x7FFFFFFFu);

    clear_flags();
    // The same input 2^31 goes through two conversions with equal results but different flags:
    // npu_s32_saturate_s64 raises both, npu_l_saturate only the saturation flag. Swapping one for
    // the other would change what a caller sees in npu_giOverflow.
    EXPECT_EQ(npu_s32_saturate_s64(int64(1) << 31), MAX_32);
    EXPECT_EQ(npu_giOverflow, 1);
    EXPECT_EQ(npu_saturate_flag, 1);
    clear_flags();
    EXPECT_EQ(npu_l_saturate(int64(1) << 31), MAX_32);
    EXPECT_EQ(npu_giOverflow, 0);
    EXPECT_EQ(npu_saturate_flag, 1);

    clear_flags();
    // Narrowing to 16 bits from a 32-bit source raises the overflow flag, unlike the s16
    // conversion from a 64-bit source in the table above.
    EXPECT_EQ(npu_s16_saturate_s32(40000), 32767);
    EXPECT_EQ(npu_giOverflow, 1);
}

// ---------------------------------------------------------------------------
// Additions and subtractions
// ---------------------------------------------------------------------------

TEST(NpuAdd, NarrowSaturatingSumsMatchExactArithmetic)
{
    // One saturating sum or difference. Operands are 32-bit for every result width, so a narrow
    // row such as s3 is also tried with operands far outside its own range.
    struct AddCase {
        const char *name;
        std::function<int64(int32, int32)> fn;
        int64 lo, hi;
        int sign;  // +1 add, -1 sub
    };
    const std::vector<AddCase> cases = {
        {"s3", [](int32 a, int32 b) { return int64(npu_s3_add_s32_s32_sat(a, b)); }, -4, 3, 1},
        {"s4", [](int32 a, int32 b) { return int64(npu_s4_add_s32_s32_sat(a, b)); }, -8, 7, 1},
        {"s6", [](int32 a, int32 b) { return int64(npu_s6_add_s32_s32_sat(a, b)); }, -32, 31, 1},
        {"s8", [](int32 a, int32 b) { return int64(npu_s8_add_s32_s32_sat(a, b)); }, -128, 127, 1},
        {"s10", [](int32 a, int32 b) { return int64(npu_s10_add_s32_s32_sat(a, b)); }, -512, 511, 1},
        {"s12", [](int32 a, int32 b) { return int64(npu_s12_add_s32_s32_sat(a, b)); }, -2048, 2047, 1},
        {"s16", [](int32 a, int32 b) { return int64(npu_s16_add_s32_s32_sat(a, b)); }, -32768, 32767, 1},
        {"u3", [](int32 a, int32 b) { return int64(npu_u3_add_s32_s32_sat(a, b)); }, 0, 7, 1},
        {"u4", [](int32 a, int32 b) { return int64(npu_u4_add_s32_s32_sat(a, b)); }, 0, 15, 1},
        {"u6", [](int32 a, int32 b) { return int64(npu_u6_add_s32_s32_sat(a, b)); }, 0, 63, 1},
        {"u8", [](int32 a, int32 b) { return int64(npu_u8_add_s32_s32_sat(a, b)); }, 0, 255, 1},
        {"u10", [](int32 a, int32 b) { return int64(npu_u10_add_s32_s32_sat(a, b)); }, 0, 1023, 1},
        {"u12", [](int32 a, int32 b) { return int64(npu_u12_add_s32_s32_sat(a, b)); }, 0, 4095, 1},
        {"u16", [](int32 a, int32 b) { return int64(npu_u16_add_s32_s32_sat(a, b)); }, 0, 65535, 1},
        {"u32", [](int32 a, int32 b) { return int64(npu_u32_add_s32_s32_sat(a, b)); }, 0, 0xFFFFFFFF, 1},
        {"s32", [](int32 a, int32 b) { return int64(npu_s32_add_s32_s32_sat(a, b)); }, MIN_32, MAX_32, 1},
        {"s8sub", [](int32 a, int32 b) { return int64(npu_s8_sub_s32_s32_sat(a, b)); }, -128, 127, -1},
        {"s16sub", [](int32 a, int32 b) { return int64(npu_s16_sub_s32_s32_sat(a, b)); }, -32768, 32767, -1},
        {"s32sub", [](int32 a, int32 b) { return int64(npu_s32_sub_s32_s32_sat(a, b)); }, MIN_32, MAX_32, -1},
    };
    // A fixed seed gives the same sequence on every run, so a failing pair can be reproduced.
    std::mt19937_64 rng(12345);
    std::vector<std::pair<int32, int32>> inputs = {
        {MAX_32, MAX_32}, {MIN_32, MIN_32}, {MAX_32, MIN_32}, {MIN_32, 1}, {MAX_32, -1}, {0, 0}, {-1, 1}, {3, 5},
    };
    // Each round picks a width of 1 to 32 bits and draws both operands at that width. Full-width
    // draws alone would saturate the narrow types nearly every time and hardly test their in-range
    // sums.
    for (int i = 0; i < 2000; ++i) {
        const int bits = 1 + static_cast<int>(rng() % 32);
        // The arithmetic right shift keeps the top bits with their sign. With bits = 8 the shift
        // is 56 and the result lies in -128 to 127; with bits = 32 it can be any int32.
        const auto draw = [&] { return static_cast<int32>(static_cast<int64>(rng()) >> (64 - bits)); };
        inputs.emplace_back(draw(), draw());
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[a, b] : inputs) {
            // One operand is widened before the operation, so MAX_32 + MAX_32 gives 4294967294
            // here and does not wrap.
            const int64 exact = c.sign > 0 ? int64(a) + b : int64(a) - b;
            clear_flags();
            ASSERT_EQ(c.fn(a, b), ref_clamp(exact, c.lo, c.hi)) << a << " " << b;
            // The saturation flag must be raised exactly when the true sum lies outside the
            // limits. A sum that lands on a limit is not a saturation.
            ASSERT_EQ(npu_saturate_flag, (exact < c.lo || exact > c.hi) ? 1 : 0);
        }
    }
}

// The calls up to the first overflow check form one group: several of them clamp, yet
// npu_giOverflow must still be 0 at the end while npu_saturate_flag is 1. The signed 16-bit forms
// raise the overflow flag, so they come after a reset of their own.
TEST(NpuAdd, SameWidthOperands)
{
    clear_flags();
    EXPECT_EQ(npu_s4_add_s4_s4_sat(7, 1), 7);
    EXPECT_EQ(npu_s4_sub_s4_s4_sat(-8, 1), -8);
    EXPECT_EQ(npu_s8_add_s8_s8_sat(127, 127), 127);
    EXPECT_EQ(npu_s8_sub_s8_s8_sat(-128, 127), -128);
    EXPECT_EQ(npu_s8_add_s8_s8_sat(-100, 50), -50);
    EXPECT_EQ(npu_u4_add_u4_u4_sat(15, 1), 15);
    EXPECT_EQ(npu_u4_sub_u4_u4_sat(0, 1), 0);
    EXPECT_EQ(npu_u8_add_u8_u8_sat(200, 100), 255);
    EXPECT_EQ(npu_u8_sub_u8_u8_sat(100, 200), 0);
    EXPECT_EQ(npu_u16_add_u16_u16_sat(65535, 65535), 65535);
    EXPECT_EQ(npu_u16_sub_u16_u16_sat(1, 2), 0);
    EXPECT_EQ(npu_u32_add_u32_u32_sat(0xFFFFFFFFu, 1), 0xFFFFFFFFu);
    EXPECT_EQ(npu_u32_sub_u32_u32_sat(0, 0xFFFFFFFFu), 0u);
    // An in-range difference placed after clamping calls; the saturation flag checked below stays
    // at 1, as in-range results do not lower it.
    EXPECT_EQ(npu_u32_sub_u32_u32_sat(0xFFFFFFFFu, 1), 0xFFFFFFFEu);
    EXPECT_EQ(npu_giOverflow, 0);
    EXPECT_EQ(npu_saturate_flag, 1);

    clear_flags();
    EXPECT_EQ(npu_s16_add_s16_s16_sat(32767, 1), 32767);
    EXPECT_EQ(npu_giOverflow, 1);
    clear_flags();
    EXPECT_EQ(npu_s16_sub_s16_s16_sat(-32768, 1), -32768);
    EXPECT_EQ(npu_giOverflow, 1);
    EXPECT_EQ(npu_s16_add_s16_s16_sat(-5, 3), -2);
}

// These forms do not clamp. Results either wrap at their own width, as 32767 + 1 becomes -32768,
// or are exact because the result type is wider than the operands.
TEST(NpuAdd, WrappingAndExactForms)
{
    EXPECT_EQ(npu_s16_add_s16_s16(32767, 1), -32768);
    EXPECT_EQ(npu_s16_sub_s16_s16(-32768, 1), 32767);
    EXPECT_EQ(npu_s32_add_s32_s32(MAX_32, 1), MIN_32);
    EXPECT_EQ(npu_s32_sub_s32_s32(MIN_32, 1), MAX_32);
    EXPECT_EQ(npu_s64_add_s32_s32(MAX_32, MAX_32), 2 * int64(MAX_32));
    // The unsigned operand must be zero-extended: -1 + 4294967295 is 4294967294. Sign extension
    // would make it -1 and the sum -2.
    EXPECT_EQ(npu_s64_add_s32_u32(-1, 0xFFFFFFFFu), int64(0xFFFFFFFE));
    EXPECT_EQ(npu_s64_add_s64_s32(INT64_MAX, 1), INT64_MIN);
    EXPECT_EQ(npu_s64_add_s64_s64(INT64_MIN, -1), INT64_MAX);
    EXPECT_EQ(u64_add_u64_u64(UINT64_MAX, 2), 1u);
    EXPECT_EQ(npu_s64_sub_s64_s64(INT64_MIN, 1), INT64_MAX);
    // Two unsigned operands give a signed result, so the difference can go below zero and is not
    // taken modulo 2^32.
    EXPECT_EQ(npu_s64_sub_u32_u32(0, 0xFFFFFFFFu), -int64(0xFFFFFFFF));

    // The int32 + int16 sum wraps at 32 bits, then saturates to 16.
    clear_flags();
    // MAX_32 + 1 becomes MIN_32 before the narrowing, which is why a positive sum ends at the
    // negative limit.
    EXPECT_EQ(npu_s16_add_s32_s16_sat(MAX_32, 1), -32768);
    EXPECT_EQ(npu_giOverflow, 1);
    EXPECT_EQ(npu_s16_add_s32_s16_sat(100, -200), -100);
}

// ---------------------------------------------------------------------------
// Logic, abs, neg, min, max and halves
// ---------------------------------------------------------------------------

TEST(NpuLogic, AbsNegMinMaxAndEdgesOfTheNegativeRange)
{
    EXPECT_EQ(npu_s16_and_s16_s16(0x0F0F, 0x00FF), 0x000F);
    EXPECT_EQ(npu_s32_and_s32_s32(-1, 0x1234), 0x1234);
    EXPECT_EQ(npu_s16_complement_s16(0), -1);

    clear_flags();
    // Four ordinary values that must leave the overflow flag at 0, ahead of the one input in each
    // width whose negation does not fit.
    EXPECT_EQ(npu_u16_abs_s16_sat(-5), 5);
    EXPECT_EQ(npu_s16_neg_s16_sat(-5), 5);
    EXPECT_EQ(npu_s32_neg_s32_sat(7), -7);
    EXPECT_EQ(npu_u32_abs_s32_sat(-7), 7u);
    EXPECT_EQ(npu_giOverflow, 0);
    // The magnitude 32768 would fit an unsigned 16-bit result, but the primitive stops at 32767.
    // It reports this through the overflow flag alone.
    EXPECT_EQ(npu_u16_abs_s16_sat(-32768), 32767);
    EXPECT_EQ(npu_giOverflow, 1);
    EXPECT_EQ(npu_saturate_flag, 0);
    clear_flags();
    EXPECT_EQ(npu_s16_neg_s16_sat(-32768), 32767);
    EXPECT_EQ(npu_giOverflow, 1);
    clear_flags();
    EXPECT_EQ(npu_s32_neg_s32_sat(MIN_32), MAX_32);
    EXPECT_EQ(npu_giOverflow, 1);
    EXPECT_EQ(npu_saturate_flag, 0);
    clear_flags();
    // The 32-bit absolute value raises both flags for MIN_32, while the 32-bit negation just above
    // raises only the overflow flag.
    EXPECT_EQ(npu_u32_abs_s32_sat(MIN_32), uint32(MAX_32));
    EXPECT_EQ(npu_giOverflow, 1);
    EXPECT_EQ(npu_saturate_flag, 1);

    EXPECT_EQ(npu_s16_min_s16_s16(-3, 2), -3);
    EXPECT_EQ(npu_s16_max_s16_s16(-3, 2), 2);
    EXPECT_EQ(npu_s32_min_s32_s32(MIN_32, MAX_32), MIN_32);
    EXPECT_EQ(npu_s32_max_s32_s32(MIN_32, MAX_32), MAX_32);
}

// In the 64-bit extracts, h means bits 16 to 31, not the top of the word: 0x12345678ABCD gives
// 0x5678, and the 0x1234 above it is dropped. Low halves lose everything above them too, and the
// target type decides the sign, so 0xFFFF reads as -1 or 65535.
TEST(NpuHalves, ExtractAndDeposit)
{
    EXPECT_EQ(npu_s16_extract_s32_h(int32(0x8001FFFFu)), int16(0x8001));
    EXPECT_EQ(npu_s16_extract_s32_l(0x1234FFFF), -1);
    EXPECT_EQ(npu_u16_extract_s32_l(0x1234FFFF), 0xFFFF);
    EXPECT_EQ(npu_s32_extract_s64_l(int64(0x1FFFFFFFF)), -1);
    EXPECT_EQ(npu_u32_extract_s64_l(int64(0x1FFFFFFFF)), 0xFFFFFFFFu);
    EXPECT_EQ(npu_s16_extract_s64_l(int64(0x12345678ABCD)), int16(0xABCD));
    EXPECT_EQ(npu_s16_extract_s64_h(int64(0x12345678ABCD)), 0x5678);
    EXPECT_EQ(npu_s32_deposit_s16_l(-2), -2);
    // -2 is 0xFFFE as a 16-bit pattern; it moves to the upper half and the lower half is zero.
    EXPECT_EQ(npu_s32_deposit_s16_h(-2), int32(0xFFFE0000u));

    // Rounding ties: 0x8000 below the kept half rounds up.
    EXPECT_EQ(npu_s16_extract_s64_h_rnd(0x00018000), 2);
    EXPECT_EQ(npu_s16_extract_s64_h_rnd(0x00017FFF), 1);
    // Rounding adds 0x8000 and then shifts right by 16. For -0x8000 the sum is 0, and for -0x8001
    // it is -1, which stays -1 after the shift.
    EXPECT_EQ(npu_s16_extract_s64_h_rnd(-0x8000), 0);
    EXPECT_EQ(npu_s16_round_s32_sat(-0x8000), 0);
    EXPECT_EQ(npu_s16_round_s32_sat(-0x8001), -1);

    // The same input, wrapping versus saturating rounding addition.
    clear_flags();
    // This is 0x7FFF8000, the smallest 32-bit input whose rounding addition reaches 2^31. Wrapping
    // leaves 0x8000 in the upper half, or -32768; saturating holds the sum at MAX_32, whose upper
    // half is 32767.
    const int64 v = (int64(1) << 31) - (int64(1) << 15);
    EXPECT_EQ(npu_s16_extract_s64_h_rnd(v), -32768);
    EXPECT_EQ(npu_giOverflow, 0);
    EXPECT_EQ(npu_s16_round_s32_sat(int32(v)), 32767);
    EXPECT_EQ(npu_giOverflow, 1);
    EXPECT_EQ(npu_saturate_flag, 1);

    clear_flags();
    // 2^40 has zeros in bits 16 to 31, so a plain extract would give 0. The expected 0x7FFF is the
    // upper half of the value clamped to 32 bits.
    EXPECT_EQ(npu_s16_extract_s64_h_sat(int64(1) << 40), 0x7FFF);
    EXPECT_EQ(npu_giOverflow, 1);
}

// ---------------------------------------------------------------------------
// Multiplications and multiply-accumulate
// ---------------------------------------------------------------------------

TEST(NpuMult, KnownAnswersAndSaturation)
{
    // The extreme operands of each signedness still fit their 32-bit results, so these products
    // need no saturation.
    EXPECT_EQ(npu_s32_mult_s16_s16(-32768, -32768), 1 << 30);
    EXPECT_EQ(npu_s32_mult_s16_u16(-32768, 65535), -32768 * 65535);
    EXPECT_EQ(npu_u32_mult_u16_u16(65535, 65535), 65535u * 65535u);

    clear_flags();
    // The shift in these names doubles the product: 3 x 4 gives 24.
    EXPECT_EQ(npu_s32_mult_s16_s16_shift_sat(3, 4), 24);
    EXPECT_EQ(npu_s32_mult_s16_s16_shift_sat(-32768, 32767), -2 * 32768 * 32767);
    EXPECT_EQ(npu_giOverflow, 0);
    // -32768 squared is 2^30 and doubles to 2^31, one above MAX_32. No other pair of 16-bit
    // operands overflows after doubling.
    EXPECT_EQ(npu_s32_mult_s16_s16_shift_sat(-32768, -32768), MAX_32);
    EXPECT_EQ(npu_giOverflow, 1);
    EXPECT_EQ(npu_saturate_flag, 1);
    EXPECT_EQ(npu_s16_mult_s16_s16_shift_sat(-32768, -32768), 32767);
    // 2^14 x 2^14 doubles to 2^29, and its upper 16 bits hold 2^13 = 8192.
    EXPECT_EQ(npu_s16_mult_s16_s16_shift_sat(16384, 16384), 8192);

    EXPECT_EQ(npu_s64_mult_s32_s32(MIN_32, MIN_32), int64(1) << 62);
    EXPECT_EQ(npu_s64_mult_s32_u32(MIN_32, 0xFFFFFFFFu), int64(MIN_32) * 0xFFFFFFFFll);
    EXPECT_EQ(npu_s64_mult_u32_s16(0xFFFFFFFFu, -32768), -32768ll * 0xFFFFFFFFll);

    // A positive count shifts the product left and a negative one shifts it right, rounding down:
    // 15 << 2 is 60 and -15 >> 1 is -8.
    EXPECT_EQ(npu_s64_mult_s16_s16_shift(3, 5, 2), 60);
    EXPECT_EQ(npu_s64_mult_s16_s16_shift(-3, 5, -1), -8);
    EXPECT_EQ(npu_s64_mult_s16_u16_shift(-1, 65535, 0), -65535);
    EXPECT_EQ(npu_s64_mult_u16_u16_shift(65535, 65535, 1), 2ll * 65535 * 65535);
    // With a 32-bit and a 16-bit operand the count is relative to a right shift by 16. A count of
    // 16 therefore returns the whole product, and 0 returns 3 x 2^20 >> 16 = 48.
    EXPECT_EQ(npu_s64_mult_s32_s16_shift(1 << 20, 3, 16), 3ll << 20);
    EXPECT_EQ(npu_s64_mult_s32_s16_shift(1 << 20, 3, 0), 3ll << 4);
    EXPECT_EQ(npu_s64_mult_s32_u16_shift(-(1 << 20), 3, 0), -(3ll << 4));
    EXPECT_EQ(npu_s64_mult_u32_s16_shift(1u << 20, -3, 0), -(3ll << 4));
    // With two 32-bit operands the built-in right shift is 32, so 2^32 comes back whole for a
    // count of 32 and as 1 for a count of 0.
    EXPECT_EQ(npu_s64_mult_s32_s32_shift(1 << 30, 4, 32), 1ll << 32);
    EXPECT_EQ(npu_s64_mult_s32_s32_shift(1 << 30, 4, 0), 1);
    EXPECT_EQ(npu_s64_mult_s32_u32_shift(-1, 0x80000000u, 1), -1);

    // Rounded upper word: 0.5 rounds up, -0.5 rounds up to 0.
    EXPECT_EQ(npu_s32_mult_s32_s32_rnd_sat(1 << 16, 1 << 15), 1);
    EXPECT_EQ(npu_s32_mult_s32_s32_rnd_sat(-(1 << 16), 1 << 15), 0);
    EXPECT_EQ(npu_s32_mult_s32_s32_rnd_sat(MIN_32, MIN_32), 1 << 30);
    // The 32 x 16 rounded form adds 0x4000 and shifts right by 15, so 16384 acts as one half. 1000
    // gives 500, 1 gives 0.5 rounded up to 1, and -1 gives -0.5 rounded up to 0.
    EXPECT_EQ(npu_s32_mult_s32_s16_rnd_sat(1000, 16384), 500);
    EXPECT_EQ(npu_s32_mult_s32_s16_rnd_sat(1, 16384), 1);
    EXPECT_EQ(npu_s32_mult_s32_s16_rnd_sat(-1, 16384), 0);
    clear_flags();
    // 2^46 >> 15 is 2^31, one more than the result type can hold.
    EXPECT_EQ(npu_s32_mult_s32_s16_rnd_sat(MIN_32, -32768), MAX_32);
    EXPECT_EQ(npu_giOverflow, 1);
}

// Full-width random operands are compared with the same formulas in 128-bit arithmetic, where no
// intermediate value can wrap. The references also record the scaling and rounding each primitive
// has to keep.
TEST(NpuMult, RandomisedAgainstWideArithmetic)
{
    std::mt19937_64 rng(777);
    // Scales by 2^s for either sign of s. The positive side multiplies, because left-shifting a
    // negative value was undefined before C++20; the negative side rounds towards minus infinity,
    // so -15 with s = -1 gives -8.
    const auto shr_floor = [](__int128 v, int s) -> __int128 { return s >= 0 ? v * (__int128(1) << s) : v >> -s; };
    for (int i = 0; i < 20000; ++i) {
        const int32 a = static_cast<int32>(rng());
        const int32 b = static_cast<int32>(rng());
        const uint32 ub = static_cast<uint32>(rng());
        const int16 a16 = static_cast<int16>(rng());
        const int16 b16 = static_cast<int16>(rng());
        const uint16 ub16 = static_cast<uint16>(rng());
        // Counts from -16 to 16, so shifts in both directions and a count of zero are drawn.
        const int16 sh = static_cast<int16>(static_cast<int>(rng() % 33) - 16);

        ASSERT_EQ(npu_s64_mult_s32_s16(a, b16), int64(__int128(a) * b16));
        ASSERT_EQ(npu_s64_mult_s32_u16(a, ub16), int64(__int128(a) * ub16));
        // The primitive's built-in right shift of 16 is folded into the count, which then runs
        // from -32 to 0. The next check folds in 32 in the same way, while the 16 x 16 form has no
        // built-in shift.
        ASSERT_EQ(npu_s64_mult_s32_s16_shift(a, b16, sh), int64(shr_floor(__int128(a) * b16, sh - 16)));
        ASSERT_EQ(npu_s64_mult_s32_s32_shift(a, b, sh), int64(shr_floor(__int128(a) * b, sh - 32)));
        ASSERT_EQ(npu_s64_mult_s16_s16_shift(a16, b16, sh), int64(shr_floor(__int128(a16) * b16, sh)));

        // (p + 2^31) >> 32 in exact arithmetic.
        ASSERT_EQ(npu_s32_mult_s32_s32_rnd_sat(a, b), int32((__int128(a) * b + (__int128(1) << 31)) >> 32));

        // The lp forms: plain formula over the halves, each term shifted on its own.
        const int64 ah = a >> 16, al = a & 0xFFFF, bh = b >> 16, bl = b & 0xFFFF;
        // The cross products are scaled and brought down 16 bits before the high product is added,
        // and the product of the two low halves is left out. The result can therefore differ from
        // the full 32 x 32 product checked above. Low halves are taken as unsigned: -1 splits into
        // -1 and 65535.
        const __int128 mid = shr_floor(shr_floor(ah * bl + al * bh, sh), -16);
        ASSERT_EQ(npu_s64_mult_lp_s32_s32_shift(a, b, sh), int64(mid + shr_floor(__int128(ah) * bh, sh)));
        // The unsigned operand has a zero-filled upper half of 0 to 65535, where the signed
        // version has a signed one.
        const int64 ubh = ub >> 16, ubl = ub & 0xFFFF;
        const __int128 umid = shr_floor(shr_floor(ah * ubl + al * ubh, sh), -16);
        ASSERT_EQ(npu_s64_mult_lp_s32_u32_shift(a, ub, sh), int64(umid + shr_floor(__int128(ah) * ubh, sh)));

        // 32 x 16 rounded product: the exact rounded quotient, clamped.
        const __int128 exact_q15 = (__int128(a) * b16 + 0x4000) >> 15;
        const int32 got = npu_s32_mult_s32_s16_rnd_sat(a, b16);
        ASSERT_EQ(got, int32(ref_clamp(exact_q15, MIN_32, MAX_32)));

        // Multiply-accumulate against exact arithmetic.
        ASSERT_EQ(npu_s32_mac_s32_s16_s16_sat(a, a16, b16), int32(ref_clamp(__int128(a) + a16 * b16, MIN_32, MAX_32)));
        // The subtracting form doubles its product and the adding form does not. The two are not
        // mirror images, so one cannot replace the other with a negated operand.
        ASSERT_EQ(npu_s32_msu_s32_s16_s16_sat(a, a16, b16),
                  int32(ref_clamp(__int128(a) - 2 * __int128(a16) * b16, MIN_32, MAX_32)));
        // Multiplying by 256 takes the starting accumulator well beyond 32 bits, so a primitive
        // that narrowed it would fail.
        ASSERT_EQ(npu_s64_mac_s64_s16_s16_shift(int64(a) * 256, a16, b16, sh),
                  int64(__int128(a) * 256 + shr_floor(__int128(a16) * b16, sh)));
    }
}

// Small numbers that show the scaling: the adding form gives 10 + 12 = 22, the subtracting form 10
// - 2 x 12 = -14.
TEST(NpuMac, KnownAnswers)
{
    EXPECT_EQ(npu_s32_mac_s32_s16_s16_sat(10, 3, 4), 22);
    EXPECT_EQ(npu_s32_msu_s32_s16_s16_sat(10, 3, 4), -14);
    clear_flags();
    EXPECT_EQ(npu_s32_mac_s32_s16_s16_sat(MAX_32, 1, 1), MAX_32);
    EXPECT_EQ(npu_giOverflow, 1);
    // 2·a·b = 2^31 is formed exactly: 0 - 2^31 fits, -1 - 2^31 saturates.
    EXPECT_EQ(npu_s32_msu_s32_s16_s16_sat(0, -32768, -32768), MIN_32);
    // MAX_32 - 2^31 is exactly -1. Clamping the doubled product to MAX_32 before subtracting would
    // give 0.
    EXPECT_EQ(npu_s32_msu_s32_s16_s16_sat(MAX_32, -32768, -32768), -1);

    // The accumulator 0x8000 is half a unit of the upper 16 bits; adding another 0x8000 carries
    // into them and gives 1.
    EXPECT_EQ(npu_s16_mac_s32_s16_s16_sat_rnd(0x8000, 1, 0), 1);
    EXPECT_EQ(npu_s16_msu_s32_s16_s16_sat_rnd(0, 1, 0x4000), 0);  // -0.5 rounds up to 0

    // The product is doubled, 5 + 24 = 29. In the next call a count of -2 reduces 12 to 3, giving
    // 8.
    EXPECT_EQ(npu_s64_mac_s64_s16_s16_s1(5, 3, 4), 29);
    EXPECT_EQ(npu_s64_mac_s64_s16_s16_shift(5, 3, 4, -2), 8);
    // Without saturation the 64-bit accumulator wraps from its maximum to its minimum.
    EXPECT_EQ(npu_s64_mac_s64_s16_s16_shift(INT64_MAX, 1, 1, 0), INT64_MIN);
    clear_flags();
    // The saturating form returns 64 bits but clamps to the 32-bit range, so an accumulator of
    // -2^40 comes back as MIN_32.
    EXPECT_EQ(npu_s64_mac_s64_s16_s16_shift_sat(MAX_32, 2, 2, 0), int64(MAX_32));
    EXPECT_EQ(npu_s64_mac_s64_s16_s16_shift_sat(-(int64(1) << 40), 2, 2, 0), int64(MIN_32));
    EXPECT_EQ(npu_giOverflow, 1);

    // Low half: 16384 * 0x8000 >> 15 = 16384; high half: 16384 * 1 = 16384.
    EXPECT_EQ(npu_s32_mls_s32_s16_sat(0x00018000, 16384), 32768);
}

// ---------------------------------------------------------------------------
// Shifts
// ---------------------------------------------------------------------------

TEST(NpuShift, PlainShiftsAtZeroAndFullWidth)
{
    EXPECT_EQ(npu_s16_shl_s16(5, 0), 5);
    EXPECT_EQ(npu_s16_shl_s16(1, 15), -32768);
    EXPECT_EQ(npu_s16_shl_s16(3, 15), -32768);  // wraps
    // A count equal to the width empties the value; it is not taken modulo 16.
    EXPECT_EQ(npu_s16_shl_s16(1, 16), 0);
    EXPECT_EQ(npu_s16_shr_s16(-32768, 15), -1);
    EXPECT_EQ(npu_s16_shr_s16(32767, 15), 0);
    EXPECT_EQ(npu_s16_shr_s16(-7, 1), -4);
    // A negative count reverses the direction. Right shifts round down, so -7 by one place is -4
    // and not -3.
    EXPECT_EQ(npu_s16_shl_s16(-7, -1), -4);
    EXPECT_EQ(npu_s16_shr_s16(3, -2), 12);
    EXPECT_EQ(npu_s32_shl_s32(1, 31), MIN_32);
    EXPECT_EQ(npu_s32_shl_s32(MAX_32, 1), -2);
    EXPECT_EQ(npu_s32_shr_s32(MIN_32, 31), -1);
    EXPECT_EQ(npu_s32_shr_s32(MAX_32, 31), 0);
    EXPECT_EQ(npu_s32_shr_s32(-7, 0), -7);
    EXPECT_EQ(npu_s32_shl_s32(-7, -1), -4);
    EXPECT_EQ(npu_s32_shr_s32(3, -4), 48);

    EXPECT_EQ(npu_l64_shift(-5, -1), -3);
    // The 64-bit shifter counts modulo 64 in both directions.
    EXPECT_EQ(npu_l64_shift(1, 63), INT64_MIN);
    EXPECT_EQ(npu_l64_shift(1, 64), 1);
    // 65 mod 64 is 1, so the value is only doubled. Callers cannot rely on a large count to clear
    // the result.
    EXPECT_EQ(npu_l64_shift(1, 65), 2);
    EXPECT_EQ(npu_l64_shift(3, 32767), INT64_MIN);  // 32767 mod 64 = 63
    EXPECT_EQ(npu_l64_shift(-8, -64), -8);
    EXPECT_EQ(npu_l64_shift(-8, -65), -4);
    EXPECT_EQ(npu_l64_shift(7, -32768), 7);         // 32768 mod 64 = 0
    EXPECT_EQ(npu_l64_shift(INT64_MIN, -63), -1);
    EXPECT_EQ(npu_l64_shift(-3, 0), -3);
    // This shift is checked for counts from -63 to 63 only, so nothing here fixes how it treats
    // larger ones.
    EXPECT_EQ(npu_s64_shl_s64(1, 63), INT64_MIN);
    EXPECT_EQ(npu_s64_shl_s64(INT64_MIN, -63), -1);
    EXPECT_EQ(npu_s64_shl_s64(INT64_MAX, -63), 0);
    EXPECT_EQ(npu_s64_shl_s64(-3, 0), -3);

    // Half the divisor is added before the shift: (5 + 1) >> 1 is 3 and (-5 + 1) >> 1 is -2, so
    // ties go upwards.
    EXPECT_EQ(npu_l64_round_rshift(5, 1), 3);
    EXPECT_EQ(npu_l64_round_rshift(-5, 1), -2);
    // A zero count has no half to add and must return the value untouched.
    EXPECT_EQ(npu_l64_round_rshift(123456789, 0), 123456789);
    // Adding the rounding half to INT64_MAX in 64 bits would wrap to a negative number; the exact
    // answer is 2^63 >> 1 = 2^62.
    EXPECT_EQ(npu_l64_round_rshift(INT64_MAX, 1), int64(1) << 62);
    EXPECT_EQ(npu_l64_round_rshift(INT64_MAX, 63), 1);
    EXPECT_EQ(npu_l64_round_rshift(INT64_MIN, 63), -1);
}

TEST(NpuShift, SaturatingThirtyTwoBitShifts)
{
    // One shift with its result and the expected state of both flags, s for npu_saturate_flag and
    // o for npu_giOverflow. They are listed separately because some rows raise only the first.
    struct Case {
        int32 a;
        int16 shift;
        bool left;  // shl or shr
        int32 expect;
        int s, o;
    };
    // Reaching a limit exactly is not saturation: -0x40000000 doubled is MIN_32 with both flags at
    // 0, while the positive counterpart overflows by one. Zero never saturates, even by 40 places.
    // A right shift by 31 requested as a negative left count raises the saturation flag alone,
    // whereas npu_s32_shr_s32_sat by 40 raises none.
    const Case cases[] = {
        {0x40000000, 1, true, MAX_32, 1, 1},
        {-0x40000000, 1, true, MIN_32, 0, 0},
        {1, 30, true, 1 << 30, 0, 0},
        {1, 31, true, MAX_32, 1, 1},
        {-1, 31, true, MIN_32, 1, 1},
        {0, 40, true, 0, 0, 0},
        {12345, 0, true, 12345, 0, 0},
        {-7, -1, true, -4, 0, 0},
        {-7, -30, true, -1, 0, 0},
        {-7, -31, true, -1, 1, 0},
        {7, -31, true, 0, 1, 0},
        {-7, 40, false, -1, 0, 0},
        {7, 40, false, 0, 0, 0},
        {MIN_32, 30, false, -2, 0, 0},
        {1, -30, false, 1 << 30, 0, 0},
        {1, -31, false, MAX_32, 1, 1},
        {-1, -31, false, MIN_32, 1, 1},
        {3, -29, false, 3 << 29, 0, 0},
        {3, -30, false, MAX_32, 1, 1},
    };
    for (const auto &c : cases) {
        clear_flags();
        const int32 got = c.left ? npu_s32_shl_s32_sat(c.a, c.shift) : npu_s32_shr_s32_sat(c.a, c.shift);
        EXPECT_EQ(got, c.expect) << c.a << (c.left ? " << " : " >> ") << c.shift;
        EXPECT_EQ(npu_saturate_flag, c.s) << c.a << " " << c.shift;
        EXPECT_EQ(npu_giOverflow, c.o) << c.a << " " << c.shift;
    }

    EXPECT_EQ(npu_s32_shl_s32_rnd_sat(5, -1), 3);
    EXPECT_EQ(npu_s32_shl_s32_rnd_sat(-5, -1), -2);
    EXPECT_EQ(npu_s32_shl_s32_rnd_sat(6, -2), 2);  // 1.5 rounds up
    EXPECT_EQ(npu_s32_shl_s32_rnd_sat(-6, -2), -1);  // -1.5 rounds up
    // 2^30 / 2^31 is exactly one half and rounds up to 1. MAX_32 / 2^32 in the next line lies just
    // below one half and gives 0.
    EXPECT_EQ(npu_s32_shl_s32_rnd_sat(1 << 30, -31), 1);
    EXPECT_EQ(npu_s32_shl_s32_rnd_sat(MAX_32, -32), 0);
    EXPECT_EQ(npu_s32_shl_s32_rnd_sat(3, 2), 12);
}

// Compares with an exact 128-bit shift that is then clamped. Counts stay within 30 places each
// way, clear of the 31-place right shift whose flag has its own row in the table above.
TEST(NpuShift, SaturatingThirtyTwoBitShiftsMatchExactClamp)
{
    std::mt19937_64 rng(99);
    for (int i = 0; i < 20000; ++i) {
        // A right shift of 32 to 63 leaves signed values of 32 down to 1 bits. Small values are
        // needed for the long left shifts to give some results in range.
        const int32 a = static_cast<int32>(static_cast<int64>(rng()) >> (32 + rng() % 32));
        const int s = static_cast<int>(rng() % 61) - 30;  // -30..30
        const __int128 exact = s >= 0 ? __int128(a) * (int64(1) << s) : __int128(a) >> -s;
        clear_flags();
        ASSERT_EQ(npu_s32_shl_s32_sat(a, int16(s)), int32(ref_clamp(exact, MIN_32, MAX_32))) << a << " " << s;
        // Read before the next shift call, so the flag belongs to npu_s32_shl_s32_sat alone.
        ASSERT_EQ(npu_giOverflow, (exact > MAX_32 || exact < MIN_32) ? 1 : 0);
        // A right shift by -s must equal a left shift by s, so the same reference serves both.
        ASSERT_EQ(npu_s32_shr_s32_sat(a, int16(-s)), int32(ref_clamp(exact, MIN_32, MAX_32)));
        // Rounding applies to right shifts only, and the half 2^(-s-1) needs -s to be at least 1.
        // For a = 5 and s = -1 it is (5 + 1) >> 1 = 3.
        if (s < 0) {
            const int64 rounded = int64((__int128(a) + (__int128(1) << (-s - 1))) >> -s);
            ASSERT_EQ(npu_s32_shl_s32_rnd_sat(a, int16(s)), rounded);
            // The 64-bit rounding shift takes a positive right count and has to agree with the
            // 32-bit one for the same input.
            const int32 r64 = static_cast<int32>(npu_l64_round_rshift(a, uint8(-s)));
            ASSERT_EQ(r64, rounded);
        }
    }
}

// The 16-bit shifts report a clamp through npu_giOverflow and leave npu_saturate_flag at 0 in
// every row, so the case has a single flag column. Code that watches only the saturation flag
// would miss these clamps.
TEST(NpuShift, SaturatingSixteenBitShiftsSetOnlyOverflow)
{
    struct Case {
        int16 a;
        int16 shift;
        bool left;
        int16 expect;
        int o;
    };
    // As with 32 bits, -0x4000 doubled lands on -32768 exactly and raises nothing, while 0x4000
    // doubled is 32768 and clamps.
    const Case cases[] = {
        {0x4000, 1, true, 32767, 1},
        {-0x4000, 1, true, -32768, 0},
        {1, 14, true, 16384, 0},
        {1, 15, true, 32767, 1},
        {-1, 20, true, -32768, 1},
        {0, 20, true, 0, 0},
        {-9, -2, true, -3, 0},
        {-9, -15, true, -1, 0},
        {9, 15, false, 0, 0},
        {-9, 15, false, -1, 0},
        {3, -3, false, 24, 0},
        {3, -15, false, 32767, 1},
        {-3, -15, false, -32768, 1},
        {100, 0, false, 100, 0},
    };
    for (const auto &c : cases) {
        clear_flags();
        const int16 got = c.left ? npu_s16_shl_s16_sat(c.a, c.shift) : npu_s16_shr_s16_sat(c.a, c.shift);
        EXPECT_EQ(got, c.expect) << c.a << (c.left ? " << " : " >> ") << c.shift;
        EXPECT_EQ(npu_giOverflow, c.o);
        EXPECT_EQ(npu_saturate_flag, 0);
    }
    EXPECT_EQ(npu_s16_shl_s16_sat_rnd(5, -1), 3);
    EXPECT_EQ(npu_s16_shl_s16_sat_rnd(-5, -1), -2);
    // 16384 / 2^15 is one half and rounds up; 32767 / 2^16 is just below one half and rounds to 0.
    EXPECT_EQ(npu_s16_shl_s16_sat_rnd(16384, -15), 1);
    EXPECT_EQ(npu_s16_shl_s16_sat_rnd(32767, -16), 0);
    EXPECT_EQ(npu_s16_shl_s16_sat_rnd(3, 2), 12);
}

// ---------------------------------------------------------------------------
// Normalisation
// ---------------------------------------------------------------------------

TEST(NpuNorm, KnownAnswersAndReferenceLoop)
{
    // The count is how many left shifts keep the value in 32 bits. 1 can move 30 places to 2^30,
    // while -1 can move 31 because MIN_32 itself is allowed. Zero is given the count 0.
    EXPECT_EQ(npu_s16_norm_s32(1), 30);
    EXPECT_EQ(npu_s16_norm_s32(-1), 31);
    EXPECT_EQ(npu_s16_norm_s32(0), 0);
    EXPECT_EQ(npu_s16_norm_s32(MAX_32), 0);
    EXPECT_EQ(npu_s16_norm_s32(MIN_32), 0);
    EXPECT_EQ(npu_s16_norm_s16(1), 14);
    EXPECT_EQ(npu_s16_norm_s16(-1), 15);
    EXPECT_EQ(npu_s16_norm_s16(0), 0);
    EXPECT_EQ(npu_s16_norm_s64(1), 30);
    // For a 64-bit input the target is still the 32-bit range, so a large value gets a negative
    // count, meaning a right shift: 2^40 needs 10 places to come down to 2^30.
    EXPECT_EQ(npu_s16_norm_s64(int64(1) << 40), -10);
    EXPECT_EQ(npu_s16_norm_s64(-1), 31);
    EXPECT_EQ(npu_s16_norm_s64(0), 0);
    EXPECT_EQ(npu_s16_norm_s64(INT64_MIN), -32);
    // Counts the leading one bits, so 0xF0000000 has 4, -1 has 32 and a non-negative number such
    // as 5 has none.
    EXPECT_EQ(npu_s32_cl1_s32(int32(0xF0000000u)), 4);
    EXPECT_EQ(npu_s32_cl1_s32(-1), 32);
    EXPECT_EQ(npu_s32_cl1_s32(5), 0);

    std::mt19937_64 rng(5);
    for (int i = 0; i < 5000; ++i) {
        const int32 a = static_cast<int32>(static_cast<int64>(rng()) >> (32 + rng() % 32));
        // Zero stays zero however often it is doubled, so the loop below has no count for it. Both
        // skipped values are covered by the literal checks above.
        if (a == 0 || a == -1) continue;
        int n = 0;
        int64 v = a;
        // Doubles in 64 bits, where a step past the 32-bit range can be seen before it is taken
        // and does not wrap.
        while (v * 2 <= MAX_32 && v * 2 >= MIN_32 && (v > 0 ? v < LONGWORD_HALF : v >= -int64(LONGWORD_HALF))) {
            v *= 2;
            ++n;
        }
        ASSERT_EQ(npu_s16_norm_s32(a), n) << a;
        const int64 w = static_cast<int64>(rng()) >> (rng() % 64);
        if (w == 0) continue;
        // Checked by its property, not against a second algorithm: shifted by k the value must fit
        // 32 bits, and doubled once more it must not. For 2^40, k is -10, giving 2^30 and then
        // 2^31.
        const int16 k = npu_s16_norm_s64(w);
        const __int128 shifted = k >= 0 ? __int128(w) * (int64(1) << k) : __int128(w) >> -k;
        ASSERT_TRUE(shifted >= MIN_32 && shifted <= MAX_32) << w;
        const __int128 once_more = shifted * 2;
        ASSERT_TRUE(once_more > MAX_32 || once_more < MIN_32) << w;
    }
}

// ---------------------------------------------------------------------------
// Flags
// ---------------------------------------------------------------------------

TEST(NpuFlags, SetClearPopAndComparisons)
{
    clear_flags();
    EXPECT_EQ(npu_isOverflow(), 0);
    // Setting returns the previous state, here 0, and not the new one.
    EXPECT_EQ(npu_setOverflow(), 0);
    EXPECT_EQ(npu_isOverflow(), 1);
    EXPECT_EQ(npu_giOldOverflow, 0);
    // Clearing returns the flag it removed and also stores it in npu_giOldOverflow. The pop below
    // depends on that: it returns the current 0 and puts the saved 1 back.
    EXPECT_EQ(npu_clearOverflow(), 1);
    EXPECT_EQ(npu_giOldOverflow, 1);
    EXPECT_EQ(npu_isOverflow(), 0);
    EXPECT_EQ(npu_popOverflow(), 0);
    EXPECT_EQ(npu_isOverflow(), 1);
    EXPECT_EQ(npu_changed(3, 3), 0);
    EXPECT_EQ(npu_changed(3, 4), 1);
    // -1 stands for no new value and keeps the current one; 9 replaces it.
    EXPECT_EQ(npu_change_if_valid(7, -1), 7);
    EXPECT_EQ(npu_change_if_valid(7, 9), 9);
}

// The flags must be separate for each thread, or a clamp in one worker would show up as an
// overflow in another. One thread saturates while a second stays in range, and the calling thread
// does no arithmetic at all.
TEST(NpuFlags, EachWorkerThreadKeepsItsOwnFlags)
{
    clear_flags();
    // Starting at -1 makes a later 0 proof that the second thread really stored its flags.
    int seen_sat = -1, seen_ovf = -1;
    // Every i from 1 upwards is at least 2^32 after the shift and clamps. The flags are checked
    // inside the lambda because another thread would read its own copies.
    std::thread saturating([] {
        for (int i = 0; i < 100000; ++i) (void)npu_s32_saturate_s64(int64(i) << 32);
        EXPECT_EQ(npu_saturate_flag, 1);
        EXPECT_EQ(npu_giOverflow, 1);
    });
    std::thread clean([&] {
        for (int i = 0; i < 100000; ++i) (void)npu_s32_saturate_s64(i);
        seen_sat = npu_saturate_flag;
        seen_ovf = npu_giOverflow;
    });
    // Both joins must come before the stored values are read, as the second thread writes them
    // through references to locals of this test.
    saturating.join();
    clean.join();
    EXPECT_EQ(seen_sat, 0);
    EXPECT_EQ(seen_ovf, 0);
    EXPECT_EQ(npu_saturate_flag, 0);
}

// ---------------------------------------------------------------------------
// Accumulator wrap-arounds
// ---------------------------------------------------------------------------

TEST(NpuAccumulator, WrapArounds)
{
    // The 28-bit value of all ones is -1 when read as signed and 2^28 - 1 when unsigned.
    EXPECT_EQ(npu_handle_28bit_acc_overflow((int64(1) << 28) - 1, true), -1);
    EXPECT_EQ(npu_handle_28bit_acc_overflow((int64(1) << 28) - 1, false), (int64(1) << 28) - 1);
    // 3 x 2^27 is 2^28 + 2^27. Dropping 2^28 leaves 2^27, which is the sign bit of a 28-bit
    // number, so the signed reading is -2^27.
    EXPECT_EQ(npu_handle_28bit_acc_overflow(3 * (int64(1) << 27), false), int64(1) << 27);
    EXPECT_EQ(npu_handle_28bit_acc_overflow(3 * (int64(1) << 27), true), -(int64(1) << 27));
    EXPECT_EQ(npu_handle_28bit_acc_overflow(-5, true), -5);
    // 2^32 is the sign bit of a 33-bit accumulator and turns negative, while the value one below
    // it is the largest that stays unchanged.
    EXPECT_EQ(npu_handle_33bit_acc_overflow(int64(1) << 32), -(int64(1) << 32));
    EXPECT_EQ(npu_handle_33bit_acc_overflow((int64(1) << 32) - 1), (int64(1) << 32) - 1);
    EXPECT_EQ(npu_handle_38bit_acc_overflow(int64(1) << 37), -(int64(1) << 37));
    EXPECT_EQ(npu_handle_41bit_acc_overflow(int64(1) << 41), 0);
    EXPECT_EQ(npu_handle_41bit_acc_overflow(-(int64(1) << 40)), -(int64(1) << 40));

    // 40-bit narrowing of a 48-bit accumulator.
    const int64 max40 = (int64(1) << 39) - 1, min40 = -(int64(1) << 39);
    // Unlike the other widths this one saturates. Wrapping 2^45 at 40 bits would give 0, so the
    // expected limit tells the two behaviours apart.
    EXPECT_EQ(npu_handle_48bit_signed_acc_overflow(int64(1) << 45), max40);
    EXPECT_EQ(npu_handle_48bit_signed_acc_overflow(-(int64(1) << 45)), min40);
    EXPECT_EQ(npu_handle_48bit_signed_acc_overflow(5), 5);
    EXPECT_EQ(npu_handle_48bit_signed_acc_overflow(-5), -5);
    EXPECT_EQ(npu_handle_48bit_signed_acc_overflow(max40), max40);
    EXPECT_EQ(npu_handle_48bit_signed_acc_overflow(max40 - 1), max40 - 1);
    EXPECT_EQ(npu_handle_48bit_signed_acc_overflow(min40), min40);
    EXPECT_EQ(npu_handle_48bit_signed_acc_overflow(min40 - 1), min40);

    std::mt19937_64 rng(3);
    for (int i = 0; i < 20000; ++i) {
        const int64 x = static_cast<int64>(rng());
        for (int n : {33, 38, 41}) {
            // Reference: the value modulo 2^n, taken into the signed range.
            const int64 mod = int64(uint64(x) & ((uint64(1) << n) - 1));
            // Residues in the upper half stand for negative numbers. With n = 33 and x = 2^32 the
            // residue is 2^32, and subtracting 2^33 gives -2^32.
            const int64 ref = mod >= (int64(1) << (n - 1)) ? mod - (int64(1) << n) : mod;
            const int64 got = n == 33 ? npu_handle_33bit_acc_overflow(x)
                              : n == 38 ? npu_handle_38bit_acc_overflow(x)
                                        : npu_handle_41bit_acc_overflow(x);
            ASSERT_EQ(got, ref) << n << " " << x;
        }
        // The smallest shift of 16 leaves a 48-bit signed value, the widest this helper is
        // compared on. Larger shifts supply values that already fit 40 bits.
        const int64 y = x >> (16 + rng() % 48);  // within ±2^47
        ASSERT_EQ(npu_handle_48bit_signed_acc_overflow(y), ref_clamp(y, min40, max40)) << y;
    }
}

// ---------------------------------------------------------------------------
// Per-row mean
// ---------------------------------------------------------------------------

TEST(NpuPerRowMean, ScalesShiftsSaturatesAndStoresPerElementType)
{
    // Each sum is multiplied by 0x8000 and shifted right by 23, which divides it by 256. 1000
    // gives 3.9, stored as 3, and -1000 gives -3.9, stored as -4, because the shift rounds down.
    const int64 sums[] = {1000, -1000};
    int8 s8out[2] = {0x55, 0x55};
    per_row_mean(sums, s8out, 8, true, 23, 0x8000, 2);
    EXPECT_EQ(s8out[0], 3);
    EXPECT_EQ(s8out[1], -4);

    uint8 u8out[2] = {0x55, 0x55};
    per_row_mean(sums, u8out, 8, false, 23, 0x8000, 2);
    EXPECT_EQ(u8out[0], 3);
    // The same negative mean clamps to 0 when the output is unsigned.
    EXPECT_EQ(u8out[1], 0);

    // An element width of 12 bits must store nothing, so all eight bytes keep their fill pattern.
    uint8 untouched[8];
    std::memset(untouched, 0xAB, sizeof untouched);
    per_row_mean(sums, untouched, 12, true, 23, 0x8000, 2);
    for (uint8 b : untouched) EXPECT_EQ(b, 0xAB);

    const int64 big[] = {int64(1) << 40, -(int64(1) << 40), INT64_MAX, 123456};
    int16 s16out[4];
    per_row_mean(big, s16out, 16, true, 18, 0xFFFF, 4);
    EXPECT_EQ(s16out[0], 32767);
    EXPECT_EQ(s16out[1], -32768);
    EXPECT_EQ(s16out[2], 32767);  // the product is formed exactly, never wraps
    // 123456 x 65535 >> 18 is 30863, which fits 16 bits, so this row shows the scaling without a
    // clamp.
    EXPECT_EQ(s16out[3], int16((int64(123456) * 0xFFFF) >> 18));

    uint32 u32out[4];
    per_row_mean(big, u32out, 32, false, 18, 0xFFFF, 4);
    EXPECT_EQ(u32out[0], 0xFFFFFFFFu);
    EXPECT_EQ(u32out[1], 0u);
    int32 s32out[4];
    per_row_mean(big, s32out, 32, true, 23, 1, 4);
    // With a scale of 1 the result is the bare shift: 2^40 >> 23 is 2^17, and 123456 >> 23 is 0.
    EXPECT_EQ(s32out[0], 1 << 17);
    EXPECT_EQ(s32out[1], -(1 << 17));
    EXPECT_EQ(s32out[3], 0);
    uint16 u16out[1];
    // The last argument limits how many rows are stored. It has to be 1 here, since the output has
    // one element although there are two sums. 1000 x 100 without a shift is 100000 and clamps to
    // 65535.
    per_row_mean(sums, u16out, 16, false, 0, 100, 1);
    EXPECT_EQ(u16out[0], 65535);
}

}  // namespace

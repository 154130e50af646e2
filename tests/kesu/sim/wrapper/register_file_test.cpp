/*
 * Checks a single register first and then the file that finds registers by offset. Fields are
 * addressed by mask, and their position is the mask's trailing-zero count, so that count is
 * compared with an independent reference before the field tests build on it. The file tests cover
 * the life of an entry: added with a power-on value, written, reset, replaced and removed.
 * Messages are compared as exact text from captured stdout, so a change of wording breaks them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "RegisterFile.h"

namespace {

using Reg = Register<unsigned int>;
using RegFile = RegisterFile<unsigned int>;

// The five-step binary search for the trailing-zero count, as a reference.
unsigned referenceCtz(uint32_t x) {
    // Each step asks whether the lowest set bit is in the lower part of what remains and, if so,
    // shifts it up, until it stands at bit 31. For x = 6 the steps 16, 8, 4 and 2 apply and 1
    // doesn't: count goes 32, 16, 8, 4, 2 and the result is 1. Bits shifted out at the top are
    // above the lowest one and don't matter.
    const uint32_t masks[] = {0x0000FFFF, 0x00FF00FF, 0x0F0F0F0F, 0x33333333, 0x55555555};
    const unsigned steps[] = {16, 8, 4, 2, 1};
    unsigned count = 32;
    for (int i = 0; i < 5; ++i) {
        if ((x & masks[i]) != 0) {
            x <<= steps[i];
            count -= steps[i];
        }
    }
    // Zero passes no test and is never shifted, so it needs its own answer, the word width.
    return x != 0 ? count - 1 : 32;
}

TEST(Register, CountTrailingZerosKnownValues) {
    Reg r(0, "RW", 0);
    struct Case { uint32_t x; unsigned ctz; };
    const Case cases[] = {{0, 32}, {1, 0}, {0x80000000u, 31}, {6, 1}, {0x30, 4}, {0xFFFFFFFFu, 0}, {0x00010000, 16}};
    for (const Case &c : cases) {
        EXPECT_EQ(r.countTrailingZeros(c.x), c.ctz) << std::hex << c.x;
    }
}

TEST(Register, CountTrailingZerosMatchesBinarySearch) {
    Reg r(0, "RW", 0);
    // The fixed seed gives the same numbers on every run, so a failure can be repeated.
    std::mt19937 rng(17);
    for (int i = 0; i < 20000; ++i) {
        uint32_t x = rng();
        x &= ~0u << (rng() % 32); // spread the lowest set bit over all positions
        ASSERT_EQ(r.countTrailingZeros(x), referenceCtz(x)) << std::hex << x;
    }
    // Random values may miss a position; single bits cover all 32 for certain.
    for (unsigned b = 0; b < 32; ++b) {
        ASSERT_EQ(r.countTrailingZeros(1u << b), referenceCtz(1u << b));
    }
}

TEST(Register, FieldAccessByMask) {
    struct Case {
        uint32_t value, mask, fieldVal;
        uint32_t get;    // getField(mask) on value
        uint32_t stored; // value after setField(mask, fieldVal)
    };
    // Reading masks the value and shifts it down: 0x25 & 0x30 = 0x20, shifted by 4, is 2. Writing
    // shifts the field value up, cuts it to the mask and keeps the other bits: 0x05 | 0x30 = 0x35.
    // Mask 0 has a count of 32, and shifting a 32-bit value by 32 is undefined in C++, so it can't
    // go through the plain shift.
    const Case cases[] = {
        {0x25, 0x30, 3, 2, 0x35},
        {0x25, 0x30, 5, 2, 0x15},             // 5 << 4 = 0x50: only field value 1 fits the mask
        {0x11, 0x11, 0, 0x11, 0x00},          // a mask with gaps keeps its gaps
        {0xDEADBEEF, 0, 0xFFFFFFFF, 0, 0xDEADBEEF}, // mask 0: reads 0, writes nothing
        {0, 0x0F000000, 0x13, 0, 0x03000000}, // upper bit of the field value dropped
        {0xFFFFFFFF, 0x80000000, 0, 1, 0x7FFFFFFF},
        {0x12345678, 0xFFFFFFFF, 0xCAFEF00D, 0x12345678, 0xCAFEF00D},
        {0x80000F0F, 0x0000FF00, 0xAB, 0x0F, 0x8000AB0F},
    };
    for (const Case &c : cases) {
        Reg r(c.value, "RW", 0);
        EXPECT_EQ(r.getField(c.mask), c.get) << std::hex << c.value << " " << c.mask;
        r.setField(c.mask, c.fieldVal);
        uint32_t v = 0;
        r.getValue(&v);
        EXPECT_EQ(v, c.stored) << std::hex << c.value << " " << c.mask << " " << c.fieldVal;
        EXPECT_TRUE(r.fieldIsEqual(c.mask, r.getField(c.mask)));
    }
    Reg r(0x25, "RW", 0);
    EXPECT_TRUE(r.fieldIsEqual(0x30, 2));
    // The comparison value is the field's value shifted down to bit 0, so the unshifted 0x20
    // doesn't match.
    EXPECT_FALSE(r.fieldIsEqual(0x30, 0x20));
}

TEST(Register, GetValueToleratesNullPointer) {
    Reg r(7, "R", 7);
    // A null destination is ignored, and the register can still be read afterwards.
    r.getValue(nullptr);
    uint32_t v = 0;
    r.getValue(&v);
    EXPECT_EQ(v, 7u);
}

TEST(Register, AccessStringAnywhere) {
    // The letters R and W are looked for separately at any position, so order and other characters
    // make no difference, and an empty string grants neither.
    struct Case { const char *rw; bool readable, writable; };
    const Case cases[] = {{"R", true, false}, {"RW", true, true}, {"W", false, true},
                          {"", false, false}, {"WR", true, true}, {"xRx", true, false}};
    for (const Case &c : cases) {
        Reg r(0, c.rw, 0);
        EXPECT_EQ(r.isReadable(), c.readable) << '"' << c.rw << '"';
        EXPECT_EQ(r.isWritable(), c.writable) << '"' << c.rw << '"';
    }
}

class RegisterFileTest : public testing::Test {
protected:
    RegFile rf;
};

TEST_F(RegisterFileTest, PowerOnValueWriteAndReset) {
    rf.addReg(0x40, "RW", 0x300);
    EXPECT_EQ(rf.regRead(0x40), 0x300u);
    rf.regWrite(0x40, 7);
    EXPECT_EQ(rf.regRead(0x40), 7u);
    rf.reset();
    EXPECT_EQ(rf.regRead(0x40), 0x300u);
}

// The access string is information for the caller and not a lock: regWrite() stores even into a
// register marked "R". Code that wants the restriction has to ask isWritable() first.
TEST_F(RegisterFileTest, WriteIgnoresAccessString) {
    rf.addReg(0x4, "R", 0);
    rf.regWrite(0x4, 0xABCD);
    EXPECT_EQ(rf.regRead(0x4), 0xABCDu);
    EXPECT_TRUE(rf.isReadable(0x4));
    EXPECT_FALSE(rf.isWritable(0x4));
}

TEST_F(RegisterFileTest, FieldOperationsThroughFile) {
    rf.addReg(0x100, "RW", 0x25);
    EXPECT_EQ(rf.regFieldRead(0x100, 0x30), 2u);
    rf.regFieldWrite(0x100, 0x30, 3);
    EXPECT_EQ(rf.regRead(0x100), 0x35u);
    EXPECT_TRUE(rf.regFieldIsEqual(0x100, 0x30, 3));
    EXPECT_FALSE(rf.regFieldIsEqual(0x100, 0x30, 2));
}

TEST_F(RegisterFileTest, UnknownOffsetReportsAndChangesNothing) {
    rf.addReg(0x10, "RW", 1);
    struct Case {
        const char *expected;
        // A plain function pointer is enough because the lambdas capture nothing and get the file
        // as an argument.
        void (*op)(RegFile &);
    };
    const Case cases[] = {
        {"Error: regRead: [50]: Invalid register address 0x1010\n",
         [](RegFile &f) { EXPECT_EQ(f.regRead(0x1010), 0u); }},
        {"Error: regWrite: [65]: Invalid register address 0xabc0\n", [](RegFile &f) { f.regWrite(0xABC0, 5); }},
        {"Error: isReadable: [78]: Invalid register address 0x0\n",
         [](RegFile &f) { EXPECT_FALSE(f.isReadable(0)); }},
        {"Error: isWritable: [92]: Invalid register address 0xffffffff\n",
         [](RegFile &f) { EXPECT_FALSE(f.isWritable(0xFFFFFFFF)); }},
        {"Error: regFieldRead: [107]: Invalid register address 0x14\n",
         [](RegFile &f) { EXPECT_EQ(f.regFieldRead(0x14, 0xF), 0u); }},
        {"Error: regFieldWrite: [121]: Invalid register address 0x14\n",
         [](RegFile &f) { f.regFieldWrite(0x14, 0xF, 3); }},
        {"Error: regFieldIsEqual: [135]: Invalid register address 0x14\n",
         [](RegFile &f) { EXPECT_FALSE(f.regFieldIsEqual(0x14, 0xF, 0)); }},
        {"Error: removeReg: [188]: Trying to remove a non-existent register!\n",
         [](RegFile &f) { f.removeReg(0x14); }},
    };
    for (const Case &c : cases) {
        // Capturing per case shows that each operation prints its one message and nothing else;
        // the bracketed numbers are part of the compared text.
        testing::internal::CaptureStdout();
        c.op(rf);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    }
    // No lookup added an entry, and the one register is untouched.
    for (uint32_t a : {0u, 0x14u, 0x1010u, 0xABC0u, 0xFFFFFFFFu}) {
        // A lookup that created missing entries, as operator[] of a standard map does, would show
        // up here.
        EXPECT_FALSE(rf.isValidReg(a)) << std::hex << a;
    }
    EXPECT_EQ(rf.regRead(0x10), 1u);
}

TEST_F(RegisterFileTest, IsValidRegPrintsNothing) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(rf.isValidReg(0x20));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(RegisterFileTest, AddAtOccupiedOffsetWarnsOnceAndReplaces) {
    rf.addReg(0x8, "R", 0x612);
    rf.regWrite(0x8, 0x999);
    testing::internal::CaptureStdout();
    rf.addReg(0x8, "RW", 0x77);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: addReg: [148]: Adding another register at the same address. The older one will be lost!\n");
    // Replacing drops the old entry whole: the written 0x999 and the "R" access are gone, and the
    // new power-on value counts.
    EXPECT_EQ(rf.regRead(0x8), 0x77u);
    EXPECT_TRUE(rf.isWritable(0x8));
}

TEST_F(RegisterFileTest, RemoveThenAddAgainIsSilent) {
    rf.addReg(0x0, "R", 0x60000000);
    rf.removeReg(0x0);
    EXPECT_FALSE(rf.isValidReg(0x0));
    testing::internal::CaptureStdout();
    rf.addReg(0x0, "R", 0x61000000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(rf.regRead(0x0), 0x61000000u);
    // Reset must go back to the value of the second addReg(), not to that of the removed register.
    rf.reset();
    EXPECT_EQ(rf.regRead(0x0), 0x61000000u);
}

TEST(RegisterArrays, OverlappingElementsReplacedWithWarning) {
    RegFile rf;
    testing::internal::CaptureStdout();
    // Steps 8 and 4: (0,2) and (1,0) meet at 0x208.
    rf.addReg2D(0x200, "RW", 3, 0, 1, 0, 2, 8, 4);
    // The first row covers 0x200, 0x204 and 0x208, the second 0x208, 0x20C and 0x210. Index bounds
    // are inclusive, so one offset is shared and exactly one warning is expected.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Warning: addReg: [148]: Adding another register at the same address. The older one will be lost!\n");
}

TEST(RegisterFileLifecycle, RemoveAllLeavesEmptyFile) {
    RegFile rf;
    // Indices 0 to 63 with step 4 fill offsets 0 to 0xFC; the loop below probes up to 0x1FC, past
    // the end of the array.
    rf.addReg1D(0, "RW", 1, 0, 63, 4);
    rf.removeAllRegs();
    for (uint32_t a = 0; a < 0x200; a += 4) {
        ASSERT_FALSE(rf.isValidReg(a));
    }
    rf.reset(); // nothing to reset: no effect, no message
}

} // namespace

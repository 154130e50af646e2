// Register types that override the virtual operations. Kept in their own file:
// the plain register types are not used here, so the compiler has no reason to
// guess these overrides for them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "RegisterFile.h"

namespace {

using Reg = Register<unsigned int>;
using RegFile = RegisterFile<unsigned int>;

// A register whose stored value is kept inverted: field access must go through
// the overridden getValue and setValue.
class InvertedRegister : public Reg {
public:
    InvertedRegister() : Reg(0, "RW", 0) {}
    void getValue(unsigned int *pVal) override { *pVal = ~raw; }
    void setValue(unsigned int val) override { raw = ~val; }
    unsigned int raw = ~0x25u;
};

TEST(Register, FieldAccessUsesVirtualValueOperations) {
    InvertedRegister r;
    EXPECT_EQ(r.getField(0x30), 2u);
    r.setField(0x30, 3);
    EXPECT_EQ(r.raw, ~0x35u);
}

// Records every addReg call, in order.
class RecordingRegisterFile : public RegFile {
public:
    void addReg(uint32_t addr, const std::string &rwCtl, unsigned int porVal) override {
        added.push_back(addr);
        RegFile::addReg(addr, rwCtl, porVal);
    }
    std::vector<uint32_t> added;
};

TEST(RegisterArrays, OneDimensional) {
    RecordingRegisterFile rf;
    rf.addReg1D(0x100, "RW", 9, 2, 4, 8);
    EXPECT_EQ(rf.added, (std::vector<uint32_t>{0x110, 0x118, 0x120}));
    for (uint32_t a : {0x110u, 0x118u, 0x120u}) {
        EXPECT_EQ(rf.regRead(a), 9u);
        EXPECT_TRUE(rf.isWritable(a));
    }
    rf.added.clear();
    rf.addReg1D(0x100, "RW", 9, 2, 1, 8);
    EXPECT_TRUE(rf.added.empty());
}

TEST(RegisterArrays, OneDimensionalUpToTopIndexEnds) {
    RecordingRegisterFile rf;
    rf.addReg1D(0x0, "R", 1, 0xFFFFFFFEu, 0xFFFFFFFFu, 4);
    EXPECT_EQ(rf.added, (std::vector<uint32_t>{0xFFFFFFF8u, 0xFFFFFFFCu}));
}

TEST(RegisterArrays, TwoDimensionalOuterFirst) {
    RecordingRegisterFile rf;
    rf.addReg2D(0x1000, "R", 5, 0, 1, 0, 2, 0x100, 4);
    EXPECT_EQ(rf.added, (std::vector<uint32_t>{0x1000, 0x1004, 0x1008, 0x1100, 0x1104, 0x1108}));
    for (uint32_t a : rf.added) {
        EXPECT_EQ(rf.regRead(a), 5u);
        EXPECT_FALSE(rf.isWritable(a));
    }
    rf.added.clear();
    rf.addReg2D(0x1000, "R", 5, 1, 0, 0, 2, 0x100, 4);
    rf.addReg2D(0x1000, "R", 5, 0, 1, 3, 2, 0x100, 4);
    EXPECT_TRUE(rf.added.empty());
}

} // namespace

/*
 * Checks the control-register table returned by Kesu_ctlRegMap() and the register file that
 * Kesu_createCtlRegs() fills for a core. The table tests walk the entries directly for order,
 * access strings, block sizes and names. The fixture tests take a newly built core and compare its
 * valid offsets, access flags and power-on values with the table or with literals written here.
 * The remaining tests build their own register files to cover a non-default core number or
 * version, and the packing of fields and addresses. Literals repeat values that the header also
 * defines, so a change to the register layout has to be made here as well.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "Kesu_CtlRegs.h"

namespace {

using namespace Kesu_Regs;
using RegFile = RegisterFile<unsigned int>;

// Bound of the validity sweep, in bytes. It lies well past 0x812C, the highest offset the table
// may hold, so stray registers above the last block are caught too.
constexpr uint32_t kWindowBytes = 0x10000;

// GoogleTest constructs a new fixture for each TEST_F, so values one test writes into core0 can't
// reach another.
class CtlRegMapTest : public testing::Test {
protected:
    void SetUp() override { Kesu_createCtlRegs(core0, 0, 0); }
    RegFile core0;
};

TEST(CtlRegMapTable, CountsOrderAndAccess) {
    const auto &map = Kesu_ctlRegMap();
    ASSERT_EQ(map.size(), KESU_CTL_REG_COUNT);
    // The literal pins the size separately from the constant: changing the table and
    // KESU_CTL_REG_COUNT together still fails here. The access counts below add up to it, 89 + 73
    // = 162.
    ASSERT_EQ(map.size(), 162u);
    int readOnly = 0, readWrite = 0;
    for (size_t i = 0; i < map.size(); ++i) {
        EXPECT_EQ(map[i].offset % 4, 0u) << std::hex << map[i].offset;
        EXPECT_LE(map[i].offset, 0x812Cu);
        if (i > 0) {
            // Strict less-than covers both rules at once: equal neighbours fail just as descending
            // ones do.
            EXPECT_LT(map[i - 1].offset, map[i].offset) << "ascending, no duplicates at " << i;
        }
        std::string access = map[i].access;
        if (access == "R") {
            ++readOnly;
        } else if (access == "RW") {
            ++readWrite;
        } else {
            ADD_FAILURE() << "access " << access;
        }
    }
    EXPECT_EQ(readOnly, 89);
    EXPECT_EQ(readWrite, 73);
}

// Sorts offsets into ranges, where the order of the branches matters because each relies on the
// earlier ones having taken the lower offsets. Slot registers occupy the first 0x24 bytes of each
// 0x1000 page from 0x4000 to 0x7FFF: 0x6004 & 0xFFF is 4, so it counts as a slot register, while
// 0x4024 gives 0x24 and counts as global. Nine words in four pages make the 36 expected below.
TEST(CtlRegMapTable, FiveBlocks) {
    std::map<std::string, int> blocks;
    for (const auto &r : Kesu_ctlRegMap()) {
        uint32_t o = r.offset;
        if (o < 0x1000) {
            ++blocks["ident"];
        } else if (o < 0x4000) {
            ++blocks["interrupts"];
        } else if (o < 0x8000 && (o & 0xFFF) <= 0x20) {
            ++blocks["slots"];
        } else if (o < 0x8000) {
            ++blocks["global"];
        } else {
            ++blocks["debug"];
        }
    }
    EXPECT_EQ(blocks["ident"], 3);
    EXPECT_EQ(blocks["interrupts"], 8);
    EXPECT_EQ(blocks["slots"], 36);
    EXPECT_EQ(blocks["global"], 39);
    EXPECT_EQ(blocks["debug"], 76);
}

TEST(CtlRegMapTable, NamesSitAtTheirOffsets) {
    // Holds two keys per named entry: the plain name, and the name with its page number. emplace
    // leaves an existing key alone and the table ascends, so a plain name keeps its lowest offset.
    // A name may recur in another page but not within one.
    std::map<std::string, uint32_t> byName;
    for (const auto &r : Kesu_ctlRegMap()) {
        if (!r.name.empty()) {
            EXPECT_TRUE(byName.emplace(r.name + "@" + std::to_string(r.offset / JOB_SLOT_STRIDE), r.offset).second);
            byName.emplace(r.name, r.offset); // first occurrence (slot 0 for slot registers)
        }
    }
    const std::pair<const char *, uint32_t> named[] = {
        {"HW_VERSION", HW_VERSION}, {"CORE_ID", CORE_ID}, {"SUBSYS_CFG", SUBSYS_CFG},
        {"INTR_EN", INTR_EN}, {"INTR_STATUS", INTR_STATUS}, {"INTR_CLEAR", INTR_CLEAR},
        {"INTR2_EN", INTR2_EN}, {"INTR2_STATUS", INTR2_STATUS}, {"INTR2_CLEAR", INTR2_CLEAR},
        {"JOB_CTRL", JOB_CTRL}, {"JOB_GO", JOB_GO}, {"JOB_PRIORITY", JOB_PRIORITY},
        {"JOB_STATUS", JOB_STATUS}, {"JOB_LAST_NODE", JOB_LAST_NODE}, {"JOB_CFG_ADDR", JOB_CFG_ADDR},
        {"JOB_CFG_ACCESS_ID", JOB_CFG_ACCESS_ID}, {"JOB_SAVED_PARAM_0", JOB_SAVED_PARAM_0},
        {"JOB_SAVED_PARAM_1", JOB_SAVED_PARAM_1}, {"QUEUE_ALLOC", QUEUE_ALLOC}, {"JOBS_RESET", JOBS_RESET},
        {"AHB_LUT_LOAD_EN", AHB_LUT_LOAD_EN}, {"AHB_LUT_DATA", AHB_LUT_DATA},
        {"AHB_LUT_STATUS", AHB_LUT_STATUS}, {"LUT_ADDR_0", LUT_ADDR_0}, {"LUT_ACCESS_ID_0", LUT_ACCESS_ID_0},
        {"LUT_ADDR_3", LUT_ADDR_3}, {"LUT_ACCESS_ID_3", LUT_ACCESS_ID_3}, {"LUT_STATUS", LUT_STATUS},
        {"LUT_STATUS_CLR", LUT_STATUS_CLR}, {"SCRATCH_BUF_CTL", SCRATCH_BUF_CTL},
        {"SCRATCH_BUF_ADDR", SCRATCH_BUF_ADDR}, {"LLC_CFG_0", LLC_CFG_0}, {"LLC_CFG_2", LLC_CFG_2},
        {"LLC_CFG_3", LLC_CFG_3}, {"LLC_CFG_4", LLC_CFG_4}, {"HW_DEBUG_CTRL", HW_DEBUG_CTRL},
        {"CFG_DATA_0", CFG_DATA_0}, {"CFG_DATA_31", CFG_DATA_0 + 4 * 31}, {"UBUF_TAG_INFO", UBUF_TAG_INFO},
        {"UBUF_TAG_START", UBUF_TAG_START}, {"UBUF_TAG_END", UBUF_TAG_END}, {"CUR_NODE", CUR_NODE},
    };
    for (const auto &[name, offset] : named) {
        // Must come before the lookup: operator[] would insert a missing name with offset 0,
        // hiding the real cause of the failure.
        ASSERT_TRUE(byName.count(name)) << name;
        EXPECT_EQ(byName[name], offset) << name;
    }
    // Slot pages start at 0x4000, so page 6 is slot 2, and the table has to agree with
    // jobSlotReg() on 0x6004.
    EXPECT_EQ(byName["JOB_GO@6"], 0x6004u);
    EXPECT_EQ(jobSlotReg(JOB_GO, 2), 0x6004u);
    EXPECT_EQ(jobSlotReg(JOB_CFG_ADDR, 3), 0x7014u);
}

TEST_F(CtlRegMapTest, PowerOnValuesOfNewCore) {
    const std::pair<uint32_t, uint32_t> expected[] = {
        {0x0000, 0x60000000}, {0x0004, 0}, {0x0008, 0x612}, {0x4000, 1}, {0x5000, 1}, {0x6000, 1},
        {0x7000, 1}, {0x4024, 0xFF}, {0x8000, 0xFF}, {0x402C, 0x2200}, {0x4030, 3}, {0x4034, 3},
        {0x4038, 0x88}, {0x403C, 0x300}, {0x4040, 0x300}, {0x4044, 0x300}, {0x4048, 0x300},
        {0x404C, 0x300}, {0x4050, 1}, {0x40AC, 0x7610}, {0x80B4, 0xF}, {0x8008, 1}, {0x800C, 1},
        {0x8010, 0}, {0x8014, 1}, {0x4004, 0}, {0x1000, 0}, {0x8124, 0}, {0x812C, 0},
    };
    for (const auto &[offset, value] : expected) {
        ASSERT_TRUE(core0.isValidReg(offset)) << std::hex << offset;
        EXPECT_EQ(core0.regRead(offset), value) << std::hex << offset;
    }
    // The same 0x612 read through its field masks: 2, 1 and 6 from the lowest digit up.
    EXPECT_EQ(core0.regFieldRead(SUBSYS_CFG, SUBSYS_CFG_NUM_CORES_MASK), 2u);
    EXPECT_EQ(core0.regFieldRead(SUBSYS_CFG, SUBSYS_CFG_NUM_HW_SCHED_MASK), 1u);
    EXPECT_EQ(core0.regFieldRead(SUBSYS_CFG, SUBSYS_CFG_UBUF_SIZE_MASK), 6u);
}

TEST_F(CtlRegMapTest, WindowHoldsExactlyTheMap) {
    std::set<uint32_t> listed;
    for (const auto &r : Kesu_ctlRegMap()) {
        listed.insert(r.offset);
    }
    int valid = 0;
    for (uint32_t a = 0; a < kWindowBytes; a += 4) {
        bool isValid = core0.isValidReg(a);
        EXPECT_EQ(isValid, listed.count(a) == 1) << std::hex << a;
        valid += isValid;
    }
    EXPECT_EQ(valid, 162);
    // 0x4002 is unaligned, which the sweep in steps of 4 never visits. 0x5024, 0x6024 and 0x7024
    // show that the global register at 0x4024 isn't repeated in the other slot pages.
    for (uint32_t a : {0x000Cu, 0x1010u, 0x3000u, 0x4400u, 0x5024u, 0x6024u, 0x7024u, 0x8130u, 0x4002u}) {
        EXPECT_FALSE(core0.isValidReg(a)) << std::hex << a;
    }
}

TEST_F(CtlRegMapTest, DriverWritableRegistersAreReadWrite) {
    std::set<uint32_t> driverWritable = {INTR_EN, INTR_CLEAR, QUEUE_ALLOC, LUT_ADDR_0, LUT_ADDR_1, LUT_ADDR_2,
                                         LUT_ADDR_3, LUT_ACCESS_ID_0, LUT_ACCESS_ID_1, LUT_ACCESS_ID_2,
                                         LUT_ACCESS_ID_3, LUT_STATUS_CLR, SCRATCH_BUF_CTL, SCRATCH_BUF_ADDR,
                                         LLC_CFG_0, LLC_CFG_1, LLC_CFG_2, LLC_CFG_3, LLC_CFG_4, HW_DEBUG_CTRL,
                                         JOBS_RESET, AHB_LUT_LOAD_EN, AHB_LUT_DATA};
    for (uint32_t slot = 0; slot < NUM_JOB_SLOTS; ++slot) {
        for (uint32_t reg : {JOB_CTRL, JOB_GO, JOB_PRIORITY, JOB_CFG_ADDR, JOB_CFG_ACCESS_ID}) {
            driverWritable.insert(jobSlotReg(reg, slot));
        }
    }
    for (uint32_t a : driverWritable) {
        EXPECT_TRUE(core0.isReadable(a)) << std::hex << a;
        EXPECT_TRUE(core0.isWritable(a)) << std::hex << a;
    }
    // These read back but report as not writable. The flag doesn't stop regFieldWrite(), which the
    // field test below uses to change UBUF_TAG_INFO and CUR_NODE.
    std::set<uint32_t> simulatorOnly = {HW_VERSION, CORE_ID, SUBSYS_CFG, INTR_STATUS, INTR2_STATUS,
                                        AHB_LUT_STATUS, LUT_STATUS, UBUF_TAG_INFO, UBUF_TAG_START,
                                        UBUF_TAG_END, CUR_NODE};
    for (uint32_t slot = 0; slot < NUM_JOB_SLOTS; ++slot) {
        for (uint32_t reg : {JOB_STATUS, JOB_LAST_NODE, JOB_SAVED_PARAM_0, JOB_SAVED_PARAM_1}) {
            simulatorOnly.insert(jobSlotReg(reg, slot));
        }
    }
    for (uint32_t i = 0; i < CFG_DATA_COUNT; ++i) {
        simulatorOnly.insert(CFG_DATA_0 + 4 * i);
    }
    for (uint32_t a : simulatorOnly) {
        EXPECT_TRUE(core0.isReadable(a)) << std::hex << a;
        EXPECT_FALSE(core0.isWritable(a)) << std::hex << a;
    }
}

TEST_F(CtlRegMapTest, ResetRestoresEveryPowerOnValue) {
    uint32_t v = 0x13579BDF;
    for (const auto &r : Kesu_ctlRegMap()) {
        core0.regWrite(r.offset, v);
        // Gives successive registers different values; the unsigned arithmetic wraps modulo 2^32.
        v = v * 1664525u + 1013904223u;
    }
    core0.reset();
    for (const auto &r : Kesu_ctlRegMap()) {
        // Comparing with the table's porVal works because core0 was built with version 0 and core
        // number 0. A core with its own number or version resets to those instead, as the next
        // test shows.
        EXPECT_EQ(core0.regRead(r.offset), r.porVal) << std::hex << r.offset;
    }
}

TEST(CtlRegMapBuild, CoreNumberAndVersionSurviveReset) {
    RegFile core1;
    testing::internal::CaptureStdout();
    Kesu_createCtlRegs(core1, 0, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // building never warns
    EXPECT_EQ(core1.regRead(CORE_ID), 1u);
    EXPECT_EQ(core1.regRead(HW_VERSION), 0x60000000u);
    EXPECT_FALSE(core1.isWritable(CORE_ID));
    // Writes a different number first, so the 1 expected after reset() isn't just a value nobody
    // touched.
    core1.regWrite(CORE_ID, 5);
    core1.reset();
    EXPECT_EQ(core1.regRead(CORE_ID), 1u);

    RegFile custom;
    // A nonzero version is used as given, whereas 0 selects the default 0x60000000 seen on core1.
    Kesu_createCtlRegs(custom, 0x61000000, 0);
    EXPECT_EQ(custom.regRead(HW_VERSION), 0x61000000u);
    EXPECT_FALSE(custom.isWritable(HW_VERSION));
    EXPECT_EQ(custom.regRead(CORE_ID), 0u);
    custom.reset();
    EXPECT_EQ(custom.regRead(HW_VERSION), 0x61000000u);
}

TEST(CtlRegMapFields, AddressUnitsAndMasks) {
    // Addresses are in units of 64 bytes: 0x03FFFFFF * 64 = 0xFFFFFFC0. One unit more reaches
    // 2^32, which a 32-bit shift would lose.
    EXPECT_EQ(unitsToAddr64(0x03FFFFFF), 0xFFFFFFC0ull);
    EXPECT_EQ(unitsToAddr64(0x04000000), 0x100000000ull); // bits above 32 come from value >> 26
    RegFile rf;
    Kesu_createCtlRegs(rf, 0, 0);
    rf.regWrite(SCRATCH_BUF_CTL, 0x80000010);
    EXPECT_EQ(rf.regFieldRead(SCRATCH_BUF_CTL, SCRATCH_BUF_CTL_EN_MASK), 1u);
    EXPECT_EQ(rf.regFieldRead(SCRATCH_BUF_CTL, SCRATCH_BUF_CTL_SIZE_MASK), 0x10u);
    // Field values are passed unshifted and moved to the mask's position: 0x2A lands as 0x2A0. The
    // second write must keep those bits, giving 0x2A1.
    rf.regFieldWrite(UBUF_TAG_INFO, UBUF_TAG_INFO_CLIENT_MASK, 0x2A);
    rf.regFieldWrite(UBUF_TAG_INFO, UBUF_TAG_INFO_VALID_MASK, 1);
    EXPECT_EQ(rf.regRead(UBUF_TAG_INFO), 0x2A1u);
    // The job field starts at bit 24, so 1 << 2 becomes 0x04000000, and the node id then fills the
    // low ten bits.
    rf.regFieldWrite(CUR_NODE, CUR_NODE_JOB_MASK, 1u << 2);
    rf.regFieldWrite(CUR_NODE, NODE_ID_MASK, 0x3FF);
    EXPECT_EQ(rf.regRead(CUR_NODE), 0x040003FFu);
    rf.regFieldWrite(LUT_STATUS, LUT_STATUS_ID_MASK, 3);
    EXPECT_EQ(rf.regRead(LUT_STATUS), 0x30u);
}

} // namespace

// Nodes through the real wrapper, walker and core model: jobs started by
// register writes as the driver starts them, results read back from memory.
#include <string>

#include "sim_fixture.h"

namespace {

using namespace simtest;

constexpr uint32_t kIn = 0x8000, kOut = 0x9000, kIn2 = 0xA000;

struct CoreModelTest : testing::Test {
    Core c;
    LowMem mem;
    CoreModelTest() { c.w->setNodeRunner(Kesu_makeCoreNodeRunner(0)); }
    void runJob(uint32_t offset) {
        c.program(0, mem.units64(offset));
        c.master.runAll();
    }
    // An 8-bit signed add of 2 rows of 16 samples and a scalar.
    Kesu_HW_Config_V6 *addNode(uint32_t off, uint32_t id, uint32_t in, uint32_t out, uint32_t scalar) {
        Kesu_HW_Config_V6 *n = mem.node(off, id, in, out);
        set(n, KESU_CFG_N, 2);
        set(n, KESU_CFG_K, 8);
        for (kesu_cfg_field f : {KESU_CFG_inputBitWidth, KESU_CFG_weightBitWidth, KESU_CFG_outputBitWidth}) {
            set(n, f, 3); // 8 bits
        }
        set(n, KESU_CFG_inputType, 1);
        set(n, KESU_CFG_weightType, 1);
        set(n, KESU_CFG_outputType, 1);
        set(n, KESU_CFG_actv_sel, 15);
        set(n, KESU_CFG_elementwise_const_enable, 1);
        set(n, KESU_CFG_EW_scalar_const, scalar);
        return n;
    }
};

TEST_F(CoreModelTest, ElementwiseNodeComputesIntoMemory) {
    for (uint32_t i = 0; i < 32; ++i) {
        mem.base[kIn + i] = static_cast<uint8_t>(i);
    }
    set(addNode(0, 1, kIn, kOut, 5), KESU_CFG_IRQ_enable, 1);
    runJob(0);
    for (uint32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(mem.base[kOut + i], i + 5) << i;
    }
    EXPECT_EQ(c.master.doneIds(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(c.rd(INTR_STATUS) & INTR_NODE_FAIL_MASK, 0u);
}

TEST_F(CoreModelTest, LoopBackChainOfTwoNodes) {
    for (uint32_t i = 0; i < 32; ++i) {
        mem.base[kIn + i] = static_cast<uint8_t>(2 * i);
        mem.base[kIn2 + i] = 0x77; // the second node's input in memory is not used
        mem.base[kOut + i] = 0x11;
    }
    Kesu_HW_Config_V6 *a = addNode(0x000, 1, kIn, kOut, 1);
    set(a, KESU_CFG_loopback_en, 1);
    set(a, KESU_CFG_arb_lock_en, 1);
    Kesu_HW_Config_V6 *b = addNode(0x080, 2, kIn2, kOut, static_cast<uint32_t>(-3) & 0xFF);
    set(b, KESU_CFG_IRQ_enable, 1);
    mem.link(0x000, 0x080);
    runJob(0);
    for (uint32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(static_cast<int8_t>(mem.base[kOut + i]), static_cast<int8_t>(2 * i + 1 - 3)) << i;
    }
    EXPECT_EQ(c.master.doneIds(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(c.rd(INTR_STATUS) & INTR_NODE_FAIL_MASK, 0u);
}

TEST_F(CoreModelTest, RefusedNodeFailsTheJob) {
    Kesu_HW_Config_V6 *n = addNode(0, 1, kIn, kOut, 1);
    set(n, KESU_CFG_K, 12); // 24 samples: not a multiple of 16
    set(n, KESU_CFG_IRQ_enable, 1);
    testing::internal::CaptureStdout();
    runJob(0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("invalid K 24"), std::string::npos);
    EXPECT_EQ(c.master.doneIds(), (std::vector<uint32_t>{1}));
    EXPECT_NE(c.rd(INTR_STATUS) & INTR_NODE_FAIL_MASK, 0u);
}

} // namespace

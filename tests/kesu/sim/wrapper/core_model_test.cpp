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

// An element-wise node's output rows hold only its kept samples: the walker
// moves no byte of the output's footprint before the first row's kept
// samples or after the last row's (bytes that may lie outside the caller's
// tensor, such as the skipped samples padding a 3-byte output to its 16-byte
// unit), and the bytes between kept samples keep what memory held. Windows
// and sums worked by hand; a scalar added to every sample.
TEST_F(CoreModelTest, ElementwiseOutputMovesOnlyTheKeptSamplesSpan) {
    struct Case {
        const char *name;
        uint32_t widthCode;     // 2: 4 bits, 3: 8 bits, 4: 16 bits (all three operands)
        uint32_t N, K;          // K in samples
        uint32_t front, back;   // skip fields (pairs of samples below 5 bits)
        uint32_t strideUnits;   // output and input row stride in 8-byte units (0: rows K samples apart)
        uint32_t first, end;    // the output bytes moved, from the node's output address
    } cases[] = {
        {"s8 1x16, 13 skipped at the back (3 kept)", 3, 1, 16, 0, 13, 0, 0, 3},
        {"s8 2x16 at stride 32, 2 at the front and 5 at the back", 3, 2, 16, 2, 5, 4, 2, 43},
        {"s8 3x16 back to back, 1 at the back", 3, 3, 16, 0, 1, 0, 0, 47},
        {"s16 1x16, 3 at the back", 4, 1, 16, 0, 3, 0, 0, 26},
        {"s16 2x16 at stride 48, 1 at the front", 4, 2, 16, 1, 0, 6, 2, 80},
        {"s4 1x32, 2 at the front and 6 at the back (pairs)", 2, 1, 32, 1, 3, 0, 1, 13},
        {"s8 1x16, no skip: the whole row", 3, 1, 16, 0, 0, 0, 0, 16},
    };
    const uint8_t kFill = 0xA5;
    const int32_t kScalar = 3;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        const uint32_t bits = 1u << cs.widthCode;
        const uint32_t row = cs.K * bits / 8, stride = cs.strideUnits != 0 ? cs.strideUnits * 8 : row;
        const uint32_t shift = bits < 5 ? 1 : 0, f = cs.front << shift, kept = cs.K - ((cs.front + cs.back) << shift);
        for (uint32_t i = 0; i < 256; ++i) {
            // Nibbles of 0 to 4 and 0 to 2: no sum saturates at any width.
            mem.base[kIn + i] = static_cast<uint8_t>(i % 5 | (i % 3) << 4);
            mem.base[kOut + i] = kFill;
        }
        Kesu_HW_Config_V6 *n = addNode(0, 1, kIn, kOut, kScalar);
        set(n, KESU_CFG_N, cs.N);
        set(n, KESU_CFG_K, cs.K / 2);
        for (kesu_cfg_field fl : {KESU_CFG_inputBitWidth, KESU_CFG_weightBitWidth, KESU_CFG_outputBitWidth}) {
            set(n, fl, cs.widthCode);
        }
        set(n, KESU_CFG_front_skip_cnt_in, cs.front);
        set(n, KESU_CFG_back_skip_cnt_in, cs.back);
        set(n, KESU_CFG_row_stride_in, cs.strideUnits);
        set(n, KESU_CFG_row_stride_out, cs.strideUnits);
        set(n, KESU_CFG_IRQ_enable, 1);
        c.master.accesses.clear();
        c.master.irqs.clear();
        testing::internal::CaptureStdout();
        runJob(0);
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(c.rd(INTR_STATUS) & INTR_NODE_FAIL_MASK, 0u) << printed;
        // Every transfer touching the output's 16-byte units lies in the window.
        const uint64_t out = mem.addr(kOut), units = (uint64_t(cs.N - 1) * stride + row + 15) / 16 * 16;
        bool wrote = false;
        for (const auto &a : c.master.accesses) {
            if (a.addr + a.size <= out || a.addr >= out + units) continue;
            EXPECT_GE(a.addr, out + cs.first) << (a.write ? "write" : "read") << " of " << a.size;
            EXPECT_LE(a.addr + a.size, out + cs.end) << (a.write ? "write" : "read") << " of " << a.size;
            wrote = wrote || a.write;
        }
        EXPECT_TRUE(wrote);
        // Kept samples hold their sums, every other byte its fill.
        std::vector<uint8_t> want(256, kFill);
        for (uint32_t r = 0; r < cs.N; ++r) {
            for (uint32_t k = f; k < f + kept; ++k) {
                const uint32_t bit = r * stride * 8 + k * bits;
                if (bits == 4) {
                    const int v = (mem.base[kIn + bit / 8] >> (bit % 8)) & 0xF;
                    const int sum = (v + kScalar) & 0xF;
                    uint8_t &b = want[bit / 8];
                    // A kept sample's byte holds no fill: the bits after the
                    // last kept sample in its byte are 0.
                    if (k == f || bit % 8 == 0) b = (k == f && bit % 8 != 0) ? (b & 0x0F) : 0;
                    b = static_cast<uint8_t>((b & ~(0xF << (bit % 8))) | (sum << (bit % 8)));
                } else if (bits == 8) {
                    want[bit / 8] = static_cast<uint8_t>(static_cast<int8_t>(mem.base[kIn + bit / 8]) + kScalar);
                } else {
                    int16_t v;
                    std::memcpy(&v, mem.base + kIn + bit / 8, 2);
                    v = static_cast<int16_t>(v + kScalar);
                    std::memcpy(&want[bit / 8], &v, 2);
                }
            }
        }
        EXPECT_EQ(std::vector<uint8_t>(mem.base + kOut, mem.base + kOut + 256), want);
    }
}

} // namespace

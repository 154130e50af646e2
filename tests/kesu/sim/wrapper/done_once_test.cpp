// A job raises its done interrupt once, however many of its nodes ask for it
// and however the job ends.
#include <string>

#include "sim_fixture.h"

namespace {

using namespace simtest;

constexpr uint32_t kDoneIn = 0x8000, kDoneOut = 0x9000;

using DoneIrqs = std::vector<std::pair<uint32_t, uint32_t>>;

struct DoneOnceTest : testing::Test {
    Core c;
    LowMem mem;
    Kesu_HW_Config_V6 *node(uint32_t off, uint32_t id) { return mem.node(off, id, kDoneIn, kDoneOut + 16 * id); }
};

TEST_F(DoneOnceTest, EachJobRaisesDoneOnce) {
    struct Case {
        const char *name;
        bool irq1, irq2;  // IRQ_enable of nodes 1 and 2
        bool cyclic;      // node 2 links back to node 1
        bool fail2;       // node 2 fails
        size_t executed;  // node executions
        uint32_t status;  // INTR_STATUS after the job
    };
    const uint32_t failed = 0x1u | INTR_NODE_FAIL_MASK | 0x1000u;
    const Case cases[] = {
        {"failure after an interrupt-enabled node", true, false, false, true, 2, failed},
        {"cyclic chain with an interrupt-enabled node", true, false, true, false, KESU_MAX_NODES_PER_JOB, failed},
        {"cyclic chain, both nodes interrupt-enabled", true, true, true, false, KESU_MAX_NODES_PER_JOB, failed},
        {"two interrupt-enabled nodes", true, true, false, false, 2, 0x1u},
        {"failing interrupt-enabled last node", false, true, false, true, 2, failed},
    };
    // Done and both general-interrupt paths enabled for job 1: each would be
    // raised again by a second done of the job.
    c.wr(INTR_EN, 0x1);
    c.wr(INTR2_EN, 0x1);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c.master.irqs.clear();
        c.fake->seen.clear();
        c.fake->results.clear();
        c.wr(INTR_CLEAR, 0xFFFFFFFF);
        c.wr(INTR2_CLEAR, 0xFFFFFFFF);
        set(node(0x000, 1), KESU_CFG_IRQ_enable, k.irq1 ? 1 : 0);
        set(node(0x080, 2), KESU_CFG_IRQ_enable, k.irq2 ? 1 : 0);
        mem.link(0x000, 0x080);
        if (k.cyclic) {
            mem.link(0x080, 0x000);
        }
        if (k.fail2) {
            c.fake->results[2] = KESU_FAIL;
        }
        testing::internal::CaptureStdout();
        c.program(0, mem.units64(0));
        EXPECT_EQ(c.master.runAll(), 1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.fake->seen.size(), k.executed);
        EXPECT_EQ(c.master.irqs, (DoneIrqs{{1, 1}, {1, 5}, {0, 5}}));
        EXPECT_EQ(c.rd(INTR_STATUS), k.status);
        EXPECT_EQ(c.rd(INTR2_STATUS), k.status);
        EXPECT_TRUE(c.w->jobSlot(0).jobDoneStatus);

        // The slot's next job raises its own done.
        c.master.irqs.clear();
        c.fake->results.clear();
        c.wr(INTR_CLEAR, 0xFFFFFFFF);
        c.wr(INTR2_CLEAR, 0xFFFFFFFF);
        set(node(0x100, 3), KESU_CFG_IRQ_enable, 1);
        c.program(0, mem.units64(0x100));
        c.master.runAll();
        EXPECT_EQ(c.master.irqs, (DoneIrqs{{1, 1}, {1, 5}, {0, 5}}));
        EXPECT_EQ(c.rd(INTR_STATUS), 0x1u);
    }
}

// Two jobs run in one pass of the worker (slot 1's job queued behind slot 0's):
// each raises its own done once, the first even though it raised it early.
TEST_F(DoneOnceTest, QueuedJobsEachRaiseTheirOwnDone) {
    set(node(0x000, 1), KESU_CFG_IRQ_enable, 1);
    set(node(0x080, 2), KESU_CFG_IRQ_enable, 1);
    mem.link(0x000, 0x080);
    set(node(0x100, 3), KESU_CFG_IRQ_enable, 1);
    c.program(0, mem.units64(0));
    c.program(1, mem.units64(0x100));
    EXPECT_EQ(c.master.runAll(), 2);
    EXPECT_EQ(c.fake->ids(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(c.master.doneIds(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(c.rd(INTR_STATUS), 0x3u);
}

} // namespace

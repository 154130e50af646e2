// The node walker over chains built in low memory, with a fake core model.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "Kesu_MemGuard.h"
#include "kesu_cff_util.h"
#include "sim_fixture.h"

namespace {

using namespace simtest;

// Offsets inside the fixture's low memory.
constexpr uint32_t kIn = 0x8000, kOut = 0x9000, kCoproc = 0xA000;

// Holds one simulated core and the low memory its chains live in, built anew for each test. A test
// lays out nodes at fixed offsets, links them and runs the job, then checks three things:
// registers and interrupts on the core, bytes in low memory, and what the fake core model noted in
// c.fake->seen.
struct WalkerTest : testing::Test {
    Core c;
    LowMem mem;
    // Runs the chain at `offset` as job 1 (slot 0).
    void runJob(uint32_t offset, uint32_t slot = 0) {
        // Tests that need jobs queued behind one another call program() for several slots and then
        // runAll() once, instead of using this helper.
        c.program(slot, mem.units64(offset));
        c.master.runAll();
    }
    // Nodes made here share the input at kIn, while the ID picks a 16-byte output place: node 3
    // writes at offset 0x9030. Chained nodes therefore don't overwrite each other's output.
    Kesu_HW_Config_V6 *node(uint32_t off, uint32_t id) { return mem.node(off, id, kIn, kOut + 16 * id); }
    uint32_t intr() { return c.rd(INTR_STATUS); }
};

TEST_F(WalkerTest, ChainOfThreeRaisesOneDoneAfterTheLast) {
    for (uint32_t i = 0; i < 16; ++i) {
        mem.base[kIn + i] = static_cast<uint8_t>(i);
    }
    // Nodes 1 and 2 don't request an interrupt, so the single done expected below can come only
    // from node 3.
    node(0x000, 1);
    node(0x080, 2);
    set(node(0x100, 3), KESU_CFG_IRQ_enable, 1);
    mem.link(0x000, 0x080);
    mem.link(0x080, 0x100);
    runJob(0);
    EXPECT_EQ(c.fake->ids(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(c.master.irqs, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}}));
    EXPECT_EQ(intr(), 0x1u);
    EXPECT_EQ(c.rd(INTR2_STATUS), 0x1u);
    EXPECT_EQ(c.rd(JOB_LAST_NODE), 3u);
    EXPECT_EQ(c.rd(CUR_NODE), (1u << 24) | 3u);
    // Output written back: the fake adds one to every input byte.
    for (uint32_t id = 1; id <= 3; ++id) {
        // Input byte 5 holds 5, so each output holds 6. The nodes all read kIn rather than the
        // previous node's output, which is why node 3 gives 6 and not 8.
        EXPECT_EQ(mem.base[kOut + 16 * id + 5], 6) << id;
    }
}

// The job's done interrupt arrives whatever the enable registers hold. The further entries {1, 5}
// and {0, 5} appear only once bit 0 is set in INTR_EN and INTR2_EN.
TEST_F(WalkerTest, GeneralInterruptOnlyWithItsEnableBit) {
    set(node(0, 1), KESU_CFG_IRQ_enable, 1);
    c.wr(INTR_EN, 0x5E0); // the driver's value: no job bit
    runJob(0);
    EXPECT_EQ(c.master.irqs, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}}));
    // Dropping the first run's entries lets the second comparison list exactly what one job
    // raises.
    c.master.irqs.clear();
    c.wr(INTR_EN, 0x1);
    c.wr(INTR2_EN, 0x1);
    runJob(0);
    EXPECT_EQ(c.master.irqs, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 5}, {0, 5}}));
}

// A repeat count of 2 means three runs: the first plus two repetitions. The done interrupt belongs
// to the whole node, so it appears once and not three times.
TEST_F(WalkerTest, RepeatedNodeRunsWithIncrementsAndOneInterrupt) {
    Kesu_HW_Config_V6 *n = node(0, 7);
    set(n, KESU_CFG_IRQ_enable, 1);
    set(n, KESU_CFG_job_rpt_cnt, 2);
    set(n, KESU_CFG_inp_addr_incr, 1);
    set(n, KESU_CFG_out_addr_incr, 2);
    set(n, KESU_CFG_jobCompCoProcWrEnable, 1);
    set(n, KESU_CFG_jobCompCoProcTcmAddr, mem.addr(kCoproc) / 32);
    set(n, KESU_CFG_coproc_add_incr, 1);
    runJob(0);
    ASSERT_EQ(c.fake->seen.size(), 3u);
    const uint32_t in0 = static_cast<uint32_t>(mem.addr(kIn) / 16);
    const uint32_t out0 = static_cast<uint32_t>(mem.addr(kOut + 16 * 7) / 16);
    for (uint32_t r = 0; r < 3; ++r) {
        // Addresses count 16-byte units. Input advances by 1 unit and output by 2, so the outputs
        // of the three runs start at offsets 0x9070, 0x9090 and 0x90B0.
        EXPECT_EQ(c.fake->seen[r].inputAddr, in0 + r);
        EXPECT_EQ(c.fake->seen[r].outputAddr, out0 + 2 * r);
        // Completion records at successive 32-byte places carry the repetition.
        EXPECT_EQ(mem.base[kCoproc + 32 * r + 0], 0x11);
        EXPECT_EQ(mem.base[kCoproc + 32 * r + 1], r);
    }
    EXPECT_EQ(c.master.doneIds(), (std::vector<uint32_t>{1}));
}

// A fake core model that notes how many interrupts had been raised when each
// node started.
struct IrqNotingCore : FakeCore {
    // Not owned. It must be set before the first node runs, because runNode() follows it without a
    // null check.
    const ManualMaster *master = nullptr;
    std::vector<size_t> irqsAtStart;
    Kesu_RESULT runNode(Kesu_HW_Config_V6 &cfg, int16_t *lut, uint32_t *saved, const Kesu_NodeOperands &ops) override {
        // The count is taken before the node runs, so an interrupt raised on completion of this
        // same node is not included.
        irqsAtStart.push_back(master->irqs.size());
        // Passing the call on keeps the base class's records and output, which the test reads
        // through c.fake.
        return FakeCore::runNode(cfg, lut, saved, ops);
    }
};

// The repeat count on the list's start node drives the whole list: a count of 1 gives two passes
// over nodes 1 to 3, after which the chain goes on to node 4.
TEST_F(WalkerTest, RepeatedListRunsTwiceThenContinues) {
    auto noting = std::make_unique<IrqNotingCore>();
    // The raw pointer has to be taken before the unique_ptr is moved into the walker; afterwards
    // noting is empty.
    IrqNotingCore *core = noting.get();
    core->master = &c.master;
    // c.fake must name the core that will really run the nodes, otherwise the checks below would
    // look at the replaced one.
    c.fake = core;
    c.w->setNodeRunner(std::move(noting));
    Kesu_HW_Config_V6 *s = node(0x000, 1);
    set(s, KESU_CFG_job_rpt_cnt, 1);
    set(s, KESU_CFG_rpt_list_start, 1);
    set(s, KESU_CFG_inp_addr_incr, 4);
    set(node(0x080, 2), KESU_CFG_inp_addr_incr, 8);
    Kesu_HW_Config_V6 *e = node(0x100, 3);
    set(e, KESU_CFG_rpt_list_end, 1);
    set(e, KESU_CFG_IRQ_enable, 1);
    Kesu_HW_Config_V6 *x = node(0x180, 4);
    set(x, KESU_CFG_IRQ_enable, 1);
    set(x, KESU_CFG_inp_addr_incr, 8); // fresh repeat state: no increment
    mem.link(0x000, 0x080);
    mem.link(0x080, 0x100);
    mem.link(0x100, 0x180);
    runJob(0);
    EXPECT_EQ(c.fake->ids(), (std::vector<uint32_t>{1, 2, 3, 1, 2, 3, 4}));
    const uint32_t in0 = static_cast<uint32_t>(mem.addr(kIn) / 16);
    // In the second pass node 1 moves by its own 4 units, node 2 by its own 8, and node 3, with no
    // increment set, stays at in0. Node 4 stands outside the list and also reads in0.
    const std::vector<uint32_t> inputs = {in0, in0, in0, in0 + 4, in0 + 8, in0, in0};
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(c.fake->seen[i].inputAddr, inputs[i]) << i;
    }
    // The list's end node raises the job's done only on the last repetition,
    // before node 4 runs; node 4's request finds it raised: one done per job.
    EXPECT_EQ(core->irqsAtStart, (std::vector<size_t>{0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(c.master.doneIds(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(c.rd(JOB_LAST_NODE), 4u);
}

TEST_F(WalkerTest, BatchNormAddressKeepsItsOwnIncrement) {
    struct Case {
        uint32_t scaleSel;
        int32_t offsets[3]; // scaleBufOffset seen at repetitions 0-2
    };
    // biasAddr B0, offset 100, bias increment 6: the scales advance by 3, 6, 12
    // or 24 units per repetition, the bias by 6.
    const Case cases[] = {
        {0, {100, 97, 94}}, {1, {100, 100, 100}}, {2, {100, 106, 112}}, {3, {100, 118, 136}}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.scaleSel);
        // One fixture serves all four cases, so old entries have to go or the count of three would
        // fail from the second case on.
        c.fake->seen.clear();
        Kesu_HW_Config_V6 *n = node(0, 1);
        set(n, KESU_CFG_job_rpt_cnt, 2);
        set(n, KESU_CFG_actv_sel, 12);
        set(n, KESU_CFG_biasAddr, mem.addr(0x4000) / 32);
        set(n, KESU_CFG_scaleBufOffset, 100);
        set(n, KESU_CFG_bias_addr_incr, 6);
        set(n, KESU_CFG_BNAddr_increment_bias_incr_scale, k.scaleSel);
        runJob(0);
        ASSERT_EQ(c.fake->seen.size(), 3u);
        const uint32_t b0 = static_cast<uint32_t>(mem.addr(0x4000) / 32);
        for (uint32_t r = 0; r < 3; ++r) {
            EXPECT_EQ(c.fake->seen[r].biasAddr, b0 + 6 * r);
            // The scale offset is relative to the bias address, which itself moves by 6, so it
            // changes by the scale step minus 6. Selector 0 gives 3 - 6 = -3, hence 100, 97, 94;
            // selector 1 cancels out; selector 3 gives 24 - 6 = 18, hence 100, 118, 136.
            EXPECT_EQ(c.fake->seen[r].scaleBufOffset, k.offsets[r]);
        }
    }
}

// The first run uses offset 2^23 - 10 = 8388598. For the repetition, selector 3 moves the scales
// by 4 * 200 = 800 and the bias by 200, so the offset would grow by 600 to 8389198, above 2^23 -
// 1, the largest signed 24-bit value. The job ends there, after one run.
TEST_F(WalkerTest, BatchNormOffsetOutOfRangeFailsTheJob) {
    Kesu_HW_Config_V6 *n = node(0, 1);
    set(n, KESU_CFG_job_rpt_cnt, 1);
    set(n, KESU_CFG_BN_Scaling_mode, 1);
    set(n, KESU_CFG_scaleBufOffset, (1 << 23) - 10);
    set(n, KESU_CFG_bias_addr_incr, 200);
    set(n, KESU_CFG_BNAddr_increment_bias_incr_scale, 3);
    testing::internal::CaptureStdout();
    runJob(0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.fake->seen.size(), 1u);
    // The node never asked for an interrupt; the failure itself makes the job report done.
    EXPECT_EQ(c.master.doneIds(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(intr(), 0x1u | INTR_NODE_FAIL_MASK | 0x1000u);
}

// A failing node ends its own job at once: node 3 never runs, although it is the one that requests
// the interrupt. The done for job 2 is raised all the same, so whoever waits for the job is woken
// and finds the error bits.
TEST_F(WalkerTest, FailingNodeRaisesDoneWithErrorBits) {
    node(0x000, 1);
    Kesu_HW_Config_V6 *bad = node(0x080, 2);
    set(bad, KESU_CFG_jobCompCoProcWrEnable, 1);
    set(bad, KESU_CFG_jobCompCoProcTcmAddr, mem.addr(kCoproc) / 32);
    set(node(0x100, 3), KESU_CFG_IRQ_enable, 1);
    mem.link(0x000, 0x080);
    mem.link(0x080, 0x100);
    // Results are keyed by node ID, so only node 2 fails.
    c.fake->results[2] = KESU_MEMORY_NOT_ALIGNED;
    // Job 2 (slot 1) fails; the job queued behind it still runs.
    node(0x200, 9);
    set(mem.cfgAt(0x200), KESU_CFG_IRQ_enable, 1);
    c.program(1, mem.units64(0));
    c.program(2, mem.units64(0x200));
    c.master.runAll();
    EXPECT_EQ(c.fake->ids(), (std::vector<uint32_t>{1, 2, 9}));
    EXPECT_EQ(c.master.doneIds(), (std::vector<uint32_t>{2, 3}));
    // Bits 0x2 and 0x4 are the dones of slots 1 and 2. The job failure bit is 0x1000 shifted by
    // the slot, so slot 1 gives 0x2000; slot 2 has none.
    EXPECT_EQ(intr(), 0x2u | 0x4u | INTR_NODE_FAIL_MASK | 0x2000u);
    EXPECT_EQ(c.rd(INTR2_STATUS), intr());
    // The upper half of the record's first byte has one bit per slot: 0x1 for slot 0, 0x2 for slot
    // 1 as here, and 0x8 for slot 3.
    EXPECT_EQ(mem.base[kCoproc], 0x21); // the failing node's record was written
    EXPECT_TRUE(c.w->jobSlot(1).jobDoneStatus);
    // The register names the last node that succeeded, so node 2, which failed, leaves it at 1.
    EXPECT_EQ(c.rd(jobSlotReg(JOB_LAST_NODE, 1)), 1u);

    // The driver clears the bits; the slot's next job succeeds and leaves its
    // failure bit clear.
    c.wr(INTR_CLEAR, 0x2 | 0x2000 | INTR_NODE_FAIL_MASK);
    // Without this node 2 would fail again, as its result stays registered under its ID.
    c.fake->results.clear();
    c.program(1, mem.units64(0));
    c.master.runAll();
    EXPECT_EQ(intr() & (INTR_JOB_FAIL_MASK | INTR_NODE_FAIL_MASK), 0u);
}

// Node 2 links back to node 1, so no end is ever found. The walker gives up after
// KESU_MAX_NODES_PER_JOB node runs and fails the job, which keeps a bad chain from holding the
// core forever.
TEST_F(WalkerTest, CyclicChainEndsAsFailedJob) {
    node(0x000, 1);
    node(0x080, 2);
    mem.link(0x000, 0x080);
    mem.link(0x080, 0x000);
    // Output is captured before the run because the walker's message is part of what is checked.
    testing::internal::CaptureStdout();
    runJob(0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("without reaching its end"), std::string::npos);
    EXPECT_EQ(c.fake->seen.size(), KESU_MAX_NODES_PER_JOB);
    EXPECT_EQ(c.master.doneIds(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(intr(), 0x1u | INTR_NODE_FAIL_MASK | 0x1000u);
}

TEST_F(WalkerTest, TransfersOutsideAcceleratorMemoryFailTheNode) {
    struct Case {
        const char *name;
        kesu_cfg_field field;
        int64_t value;
        // Byte counts in the order input, output, weight, bias, batch-norm scales. In each case
        // the named operand is the one that leaves the address range. Input, for example, starts
        // at (2^28 - 1) * 16 = 0xFFFFFFF0, and 32 bytes from there end 16 bytes past 4 GB. Bias
        // counts in 32-byte units, so 64 bytes from 0xFFFFFFE0 end 32 bytes past it.
        tensor_sizes_bytes_t sizes;
    };
    const Case cases[] = {
        // 16 bytes from 8 bytes below 4 GB.
        {"input", KESU_CFG_inputAddr, (int64_t{1} << 28) - 1, {32, 16, 0, 0, 0}},
        {"output", KESU_CFG_outputAddr, (int64_t{1} << 28) - 1, {16, 32, 0, 0, 0}},
        {"weight", KESU_CFG_weightAddr, (int64_t{1} << 28) - 1, {16, 16, 64, 0, 0}},
        {"bias", KESU_CFG_biasAddr, (int64_t{1} << 27) - 1, {16, 16, 0, 64, 0}},
        // Negative scale offset: below address 0.
        {"BN", KESU_CFG_scaleBufOffset, -1, {16, 16, 0, 0, 16}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c.fake->seen.clear();
        c.master.irqs.clear();
        // Status bits stay set until cleared, and the exact comparison at the end of the loop
        // needs them to come from this case alone.
        c.wr(INTR_CLEAR, 0xFFFFFFFF);
        Kesu_HW_Config_V6 *n = node(0, 1);
        set(n, KESU_CFG_IRQ_enable, 1);
        set(n, k.field, k.value);
        c.fake->sizes[1] = k.sizes;
        testing::internal::CaptureStdout();
        runJob(0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("lies outside accelerator memory"), std::string::npos) << out;
        // The range check comes before the core model is called, so a refused node leaves no
        // entry.
        EXPECT_TRUE(c.fake->seen.empty());
        EXPECT_EQ(c.master.doneIds(), (std::vector<uint32_t>{1}));
        EXPECT_EQ(intr(), 0x1u | INTR_NODE_FAIL_MASK | 0x1000u);
    }
}

TEST_F(WalkerTest, UnreadableConfigurationFailsTheJob) {
    // Job address 0: nothing to read there.
    testing::internal::CaptureStdout();
    // No node can be read here, so nothing could have requested an interrupt; the job still ends
    // with a done and both failure bits.
    c.program(0, 0);
    c.master.runAll();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(c.fake->seen.empty());
    EXPECT_EQ(c.master.doneIds(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(intr() & 0x1080u, 0x1080u);
}

// An operand that the flags rule out reaches the core model as absent. Reusing weights drops bias
// and batch-norm data along with the weights, a constant operand drops only the weights, and
// loopback drops the output unless output_en is set too.
TEST_F(WalkerTest, OperandReadsFollowTheNodeFlags) {
    struct Case {
        const char *name;
        std::vector<std::pair<kesu_cfg_field, int64_t>> fields;
        bool in, wgt, out, bias, bn;
    };
    // Every size is nonzero, so a missing operand can be blamed on the flags and not on an empty
    // transfer.
    const tensor_sizes_bytes_t all{16, 16, 32, 32, 32};
    const std::vector<Case> cases = {
        {"everything", {}, true, true, true, true, true},
        {"reuse weights", {{KESU_CFG_reuse_wgts, 1}}, true, false, true, false, false},
        {"constant operand", {{KESU_CFG_elementwise_const_enable, 1}}, true, false, true, true, true},
        {"loopback without output enable", {{KESU_CFG_loopback_en, 1}}, true, true, false, true, true},
        {"loopback with output enable", {{KESU_CFG_loopback_en, 1}, {KESU_CFG_output_en, 1}},
         true, true, true, true, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c.fake->seen.clear();
        // The node has to start from a fresh configuration in every case. If reuse_wgts survived
        // from the second case, the third would lose its bias.
        Kesu_HW_Config_V6 *n = node(0, 1);
        set(n, KESU_CFG_weightAddr, mem.addr(0x5000) / 16);
        set(n, KESU_CFG_biasAddr, mem.addr(0x6000) / 32);
        for (auto &f : k.fields) {
            set(n, f.first, f.second);
        }
        c.fake->sizes[1] = all;
        runJob(0);
        // This must be an ASSERT: going on with an empty list would index past its end.
        ASSERT_EQ(c.fake->seen.size(), 1u);
        const SeenNode &s = c.fake->seen[0];
        EXPECT_EQ(s.hasIn, k.in);
        EXPECT_EQ(s.hasWgt, k.wgt);
        EXPECT_EQ(s.hasOut, k.out);
        EXPECT_EQ(s.hasBias, k.bias);
        EXPECT_EQ(s.hasBn, k.bn);
    }
}

// Node 1 keeps its output inside the core instead of writing it back, and node 2 takes it from
// there. Both sides show as a missing operand: node 1 has no output and node 2 no input.
TEST_F(WalkerTest, LoopbackWithArbitrationLockSkipsNextInput) {
    Kesu_HW_Config_V6 *a = node(0x000, 1);
    set(a, KESU_CFG_loopback_en, 1);
    set(a, KESU_CFG_arb_lock_en, 1);
    mem.base[kOut + 16 * 1] = 0x55; // untouched: node 1 writes nothing back
    node(0x080, 2);
    mem.link(0x000, 0x080);
    runJob(0);
    ASSERT_EQ(c.fake->seen.size(), 2u);
    EXPECT_TRUE(c.fake->seen[0].hasIn);
    EXPECT_FALSE(c.fake->seen[0].hasOut);
    EXPECT_FALSE(c.fake->seen[1].hasIn);
    EXPECT_EQ(mem.base[kOut + 16 * 1], 0x55);
}

// Loopback hands a node's output to the next node of its own job only: a
// job ended by a looping node, whether that node failed or was the last,
// leaves the next job's first node (another client's, perhaps) reading its
// input from memory.
TEST_F(WalkerTest, LoopbackNeverReachesTheNextJob) {
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "the looping node fails" : "the looping node ends its job");
        c.fake->seen.clear();
        // The second round needs the same node to succeed, so the failure registered in the first
        // has to go.
        c.fake->results.clear();
        Kesu_HW_Config_V6 *a = node(0x000, 1);
        set(a, KESU_CFG_loopback_en, 1);
        set(a, KESU_CFG_arb_lock_en, 1);
        set(a, KESU_CFG_IRQ_enable, 1);
        if (fails) c.fake->results[1] = KESU_HW_SPEC_VIOLATION;
        set(node(0x200, 9), KESU_CFG_IRQ_enable, 1);
        // Both jobs are queued before anything runs, so job 2 follows job 1 on the same walker and
        // would see any loopback state left behind.
        c.program(1, mem.units64(0));
        c.program(2, mem.units64(0x200));
        c.master.runAll();
        ASSERT_EQ(c.fake->seen.size(), 2u);
        // Index 1 is node 9, the first node of the second job. Its input must be present although
        // the node run just before it had loopback and the lock set.
        EXPECT_TRUE(c.fake->seen[1].hasIn);
        c.wr(INTR_CLEAR, 0xFFFFFFFFu);
    }
}

TEST_F(WalkerTest, SavedParametersPerEntryAndClearedPerJob) {
    for (uint32_t id = 1; id <= 2; ++id) {
        set(node(0x80 * (id - 1), id), KESU_CFG_enable_out_max_or_sum, 1);
    }
    mem.link(0x000, 0x080);
    // The second round is what proves the clearing: if entries survived a job, its nodes would
    // start from the values left by the first round.
    for (int round = 0; round < 2; ++round) {
        c.fake->seen.clear();
        runJob(0);
        ASSERT_EQ(c.fake->seen.size(), 2u);
        // Each node has its own entry, zero at the start of every job.
        EXPECT_TRUE(c.fake->seen[0].savedParam);
        EXPECT_EQ(c.fake->seen[0].saved0, 0u);
        EXPECT_EQ(c.fake->seen[1].saved0, 0u);
        EXPECT_EQ(c.rd(JOB_SAVED_PARAM_0), 1u);
        EXPECT_EQ(c.rd(JOB_SAVED_PARAM_1), 2u);
    }
    // Without saved parameters no array is handed out.
    c.fake->seen.clear();
    // This node doesn't set enable_out_max_or_sum, the flag that makes the walker pass an array.
    node(0x200, 5);
    runJob(0x200);
    EXPECT_FALSE(c.fake->seen[0].savedParam);
}

// Clearing happens per job and not per repetition, so a repeated node finds what its previous run
// left and can accumulate: 0, then 1, then 2.
TEST_F(WalkerTest, RepeatedNodeFindsItsOwnSavedEntry) {
    Kesu_HW_Config_V6 *n = node(0, 1);
    set(n, KESU_CFG_enable_out_max_or_sum, 1);
    set(n, KESU_CFG_job_rpt_cnt, 2);
    runJob(0);
    ASSERT_EQ(c.fake->seen.size(), 3u);
    for (uint32_t r = 0; r < 3; ++r) {
        EXPECT_EQ(c.fake->seen[r].saved0, r); // the fake adds one per run
    }
}

TEST_F(WalkerTest, ProgrammableTableLoadedOncePerId) {
    int16_t *table = reinterpret_cast<int16_t *>(mem.base + 0x7000);
    // The pattern makes the position visible: the last entry must read 1000 + 255 = 1255, which
    // shows that the whole table was loaded.
    for (int i = 0; i < 256; ++i) {
        table[i] = static_cast<int16_t>(1000 + i);
    }
    // Table addresses count 64-byte units. The register is the one for table 2, matching the
    // loadable_LUT_id set below.
    c.wr(LUT_ADDR_2, static_cast<uint32_t>(mem.addr(0x7000) / 64));
    Kesu_HW_Config_V6 *a = node(0x000, 1);
    set(a, KESU_CFG_actv_sel, 14);
    set(a, KESU_CFG_lut_sel, 4);
    set(a, KESU_CFG_loadable_LUT_id, 2);
    runJob(0);
    EXPECT_EQ(c.rd(LUT_STATUS), 0x21u);
    EXPECT_EQ(c.w->progLut()[255], 1255);
    // Loaded already: a second node with the same id does not read again.
    table[0] = 7;
    set(a, KESU_CFG_actv_sel, 4);
    runJob(0);
    // Memory now holds 7 in the first entry, so reading 1000 proves that the loaded copy was kept.
    EXPECT_EQ(c.w->progLut()[0], 1000);
    // With table fetches disabled the register-loaded table is used.
    c.wr(LUT_STATUS_CLR, 1);
    // Bit 17 turns table fetches off. As the loaded status was cleared just before, this bit is
    // what keeps the next run from reading the table again. Nothing was loaded through registers
    // in this test, so the table then in use starts with 0.
    c.wr(HW_DEBUG_CTRL, 1u << 17);
    runJob(0);
    EXPECT_EQ(c.rd(LUT_STATUS), 0u);
    EXPECT_EQ(c.w->progLut()[0], 0);
}

TEST_F(WalkerTest, CompletionRecordBytes) {
    Kesu_HW_Config_V6 *n = node(0, 0x2A5);
    set(n, KESU_CFG_clientID, 0x2D);
    set(n, KESU_CFG_jobCompCoProcWrEnable, 1);
    set(n, KESU_CFG_jobCompCoProcTcmAddr, mem.addr(kCoproc) / 32);
    // The 0xEE filling tells bytes the walker leaves alone from bytes it writes as 0.
    std::memset(mem.base + kCoproc, 0xEE, 32);
    Core core1(1);
    // The second core shares the fixture's buffer model.
    core1.w->setUbuf(&c.ubuf);
    core1.wr(HW_DEBUG_CTRL, 2);
    core1.program(3, mem.units64(0)); // job 4 on core 1
    core1.master.runAll();
    const uint8_t *r = mem.base + kCoproc;
    EXPECT_EQ(r[0], 0x81);
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(r[2], 0x0A);
    EXPECT_EQ(r[5], 0x01);
    EXPECT_EQ(r[3], 0xEE); // not written
    EXPECT_EQ(r[24], 0xEE);
    // With ID 0x2A5 in bits 12 to 21 and client 0x2D in bits 22 to 27, byte 26 is 0x6A and byte 27
    // is 0x0B. Byte 24 keeps its filling, so the checks look only at bits 12 and up.
    const uint32_t word = r[24] | (r[25] << 8) | (r[26] << 16) | (static_cast<uint32_t>(r[27]) << 24);
    EXPECT_EQ((word >> 12) & 0x3FF, 0x2A5u);
    EXPECT_EQ((word >> 22) & 0x3F, 0x2Du);
    EXPECT_EQ(r[27] & 0xF0, 0);
    EXPECT_EQ(r[31], 0x40);
}

// A node that writes to the scratch buffer leaves a tag naming its client and output address, and
// its output doesn't reach memory. A later node with the clear flag invalidates the tag once it
// has run.
TEST_F(WalkerTest, ScratchTagAndClearAfterNode) {
    // The window's base is given in 64-byte units.
    c.wr(SCRATCH_BUF_ADDR, 0x07E00000 / 64);
    c.wr(SCRATCH_BUF_CTL, 0x80000010);
    Kesu_HW_Config_V6 *a = node(0x000, 1);
    set(a, KESU_CFG_scratch_buf_wr_en, 1);
    set(a, KESU_CFG_clientID, 3);
    runJob(0);
    const uint64_t outAddr = mem.addr(kOut + 16);
    EXPECT_EQ(c.rd(UBUF_TAG_INFO), 1u | (3u << 4));
    // The tag covers whole 64-byte lines, so the output address is rounded down: offset 0x9010
    // lies in the line that starts 16 bytes earlier.
    EXPECT_EQ(c.rd(UBUF_TAG_START), static_cast<uint32_t>((outAddr & ~63ull) >> 6));
    EXPECT_EQ(mem.base[kOut + 16], 0); // kept in the scratch buffer
    set(a, KESU_CFG_scratch_buf_clear, 1);
    runJob(0);
    ubuf_tag_t tag{};
    c.ubuf.get_tag(SB_0, &tag);
    EXPECT_EQ(tag.valid, 0u);
}

TEST_F(WalkerTest, NodeTheCoreModelRefusesFailsTheJobButCompletes) {
    // The real core model refuses the fixture's node: an add of K 0.
    c.w->setNodeRunner(Kesu_makeCoreNodeRunner(0));
    set(node(0, 1), KESU_CFG_IRQ_enable, 1);
    testing::internal::CaptureStdout();
    runJob(0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("invalid K 0"), std::string::npos);
    EXPECT_EQ(c.master.doneIds(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(intr(), 0x1u | INTR_NODE_FAIL_MASK | 0x1000u);
    // A refusal by the core model must not leave the slot pending, so the slot counts as done
    // while the status bits carry the failure.
    EXPECT_TRUE(c.w->jobSlot(0).jobDoneStatus);
}

// Test vectors with their files open: operands are read as the node reads
// them, after the walker's checks. A node whose input lies outside the job's
// memory fails with the walker's line (no read at its address); an input in
// the scratch-buffer window is dumped from the window, not from host memory
// at its address.
struct WalkerVectorsTest : WalkerTest {
    std::string dir;
    void SetUp() override {
        // mkdtemp() writes the chosen name over the six X characters, so it needs a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/walker_cff_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(CFF_UTIL::getInstance()->open_cff_files((dir + "/inputs.cff").c_str(), (dir + "/output.cff").c_str()),
                  0);
    }
    void TearDown() override {
        // The recorder is one instance for the whole process. Left open, it would go on recording
        // the nodes of later tests; it is closed before its directory is deleted.
        CFF_UTIL::getInstance()->close_cff_files();
        std::system(("rm -rf " + dir).c_str());
    }
    // Closing first brings buffered text to disk, and it ends recording for both files. Call this
    // after the last job of a test. A file that is missing or empty gives an empty string.
    std::string vectors(const char *name) {
        CFF_UTIL::getInstance()->close_cff_files();
        std::ifstream in(dir + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // One row of 16 eight-bit samples in and out.
    Kesu_HW_Config_V6 *row_node(uint32_t off, uint32_t id, uint32_t inOff, uint32_t outOff) {
        // Unlike node(), this takes the output offset from the caller, so that one node can read
        // exactly where another wrote.
        Kesu_HW_Config_V6 *n = mem.node(off, id, inOff, outOff);
        set(n, KESU_CFG_N, 1);
        set(n, KESU_CFG_K, 8);
        set(n, KESU_CFG_inputBitWidth, 3);
        set(n, KESU_CFG_outputBitWidth, 3);
        return n;
    }
};

// Builds the text expected for 16 bytes at addr: an address line of at least eight hex digits with
// a trailing space, then two 64-bit words. The format has to match the recorder's output character
// for character.
std::string block(uint64_t addr, const uint8_t *bytes) {
    char line[32];
    std::snprintf(line, sizeof line, "@%08llx \n", static_cast<unsigned long long>(addr));
    std::string b = line;
    for (int w = 0; w < 2; ++w) {
        unsigned long long word = 0;
        // Bytes are taken from the highest index down, which makes each word little-endian: bytes
        // 0x40 to 0x47 print as 4746454443424140.
        for (int i = 7; i >= 0; --i) word = word << 8 | bytes[8 * w + i];
        std::snprintf(line, sizeof line, "%016llx\n", word);
        b += line;
    }
    return b;
}

TEST_F(WalkerVectorsTest, InputOutsideTheJobsMemoryFailsBeforeAnyRead) {
    constexpr uint64_t kOwner = 0x7A11;
    ASSERT_EQ(kesu_derva_mem_guard_add(kOwner, 0, mem.addr(0), mem.size), 0);
    // The chain is known by the address of its first node, so this must be the address the job is
    // started with.
    kesu_derva_mem_guard_bind_chain(kOwner, mem.addr(0));
    Kesu_HW_Config_V6 *n = row_node(0, 1, kIn, kOut);
    set(n, KESU_CFG_inputAddr, 0x10);   // address 0x100
    testing::internal::CaptureStdout();
    runJob(0);
    const std::string out = testing::internal::GetCapturedStdout();
    // Guard entries aren't part of the fixture, so the test takes its own out again before
    // checking results.
    kesu_derva_mem_guard_remove(kOwner, KESU_DERVA_MEM_GUARD_ALL_TYPES);
    EXPECT_NE(out.find("input transfer of 16 bytes at 0x100 lies outside the job's memory"), std::string::npos) << out;
    EXPECT_TRUE(c.fake->seen.empty());
    EXPECT_EQ(intr() & INTR_NODE_FAIL_MASK, INTR_NODE_FAIL_MASK);
    // An empty file shows that the input wasn't dumped before the check refused it.
    EXPECT_EQ(vectors("inputs.cff"), "");
}

TEST_F(WalkerVectorsTest, ScratchWindowOperandsComeFromTheWindow) {
    c.wr(SCRATCH_BUF_ADDR, 0x07E00000 / 64);
    c.wr(SCRATCH_BUF_CTL, 0x80000010);
    for (int i = 0; i < 16; ++i) mem.base[kIn + i] = static_cast<uint8_t>(0x40 + i);
    // This filling stands for stale host memory: if it turned up as node 2's input, the window had
    // been bypassed.
    std::memset(mem.base + kOut, 0xCC, 16);
    // Node 1 writes in + 1 into the window at kOut; node 2 reads it there.
    Kesu_HW_Config_V6 *a = row_node(0x000, 1, kIn, kOut);
    set(a, KESU_CFG_scratch_buf_wr_en, 1);
    Kesu_HW_Config_V6 *b = row_node(0x080, 2, kOut, kOut + 0x100);
    set(b, KESU_CFG_scratch_buf_rd_en, 1);
    set(b, KESU_CFG_scratch_buf_clear, 1);   // leaves no open window behind
    for (Kesu_HW_Config_V6 *n : {a, b}) set(n, KESU_CFG_weightAddr, mem.addr(0x5000) / 16);
    mem.link(0x000, 0x080);
    runJob(0);
    ASSERT_EQ(c.fake->ids(), (std::vector<uint32_t>{1, 2}));
    // 0x40 + 1 from node 1, read through the window; host memory at the same address would have
    // given 0xCC.
    EXPECT_EQ(c.fake->seen[1].in0, 0x41);
    EXPECT_EQ(mem.base[kOut], 0xCC);   // the window kept node 1's output
    uint8_t plus1[16], plus2[16];
    for (int i = 0; i < 16; ++i) plus1[i] = static_cast<uint8_t>(0x41 + i), plus2[i] = static_cast<uint8_t>(0x42 + i);
    const std::string in = vectors("inputs.cff");
    EXPECT_NE(in.find(block(mem.addr(kIn), mem.base + kIn)), std::string::npos) << in;
    // Node 2's input is recorded under its memory address but with the window's bytes, 0x41 to
    // 0x50.
    EXPECT_NE(in.find(block(mem.addr(kOut), plus1)), std::string::npos) << in;
    const std::string out = vectors("output.cff");
    EXPECT_NE(out.find(block(mem.addr(kOut), plus1)), std::string::npos) << out;
    // Node 2 writes to ordinary memory, and two passes through the fake turn 0x40 into 0x42.
    EXPECT_NE(out.find(block(mem.addr(kOut + 0x100), plus2)), std::string::npos) << out;
}

} // namespace

// Register sequences of the simulator wrapper: job dispatch, activation-table
// loading, interrupt-status clearing, reset and scratch-buffer control.
#include <functional>
#include <string>

#include "sim_fixture.h"

namespace {

using namespace simtest;

// One single-node job per slot: node id 10 * (slot + 1), done interrupt set.
struct Jobs {
    // Slot s gets its own 4 KiB stretch, so no node overlaps another: slot 0 has its configuration
    // at 0x1000, input at 0x1200 and output at 0x1400, and slot 3 ends well below the default
    // 0x20000 bytes.
    LowMem mem;
    // Node addresses in 64-byte units, the form that JOB_CFG_ADDR takes.
    uint32_t cfg[4];
    Jobs() {
        for (uint32_t s = 0; s < 4; ++s) {
            const uint32_t off = 0x1000 * (s + 1);
            // link is not called, so the next pointer stays zero from the memset and the walk ends
            // after this one node.
            Kesu_HW_Config_V6 *c = mem.node(off, 10 * (s + 1), off + 0x200, off + 0x400);
            set(c, KESU_CFG_IRQ_enable, 1);
            cfg[s] = mem.units64(off);
        }
    }
};

struct DispatchCase {
    const char *name;
    // Steps may also check the state between writes, which is lost once the tasks have run.
    std::function<void(Core &, Jobs &)> steps; // register writes (tasks may be run in between)
    std::vector<uint32_t> nodesRun;           // node ids in the order run
    std::vector<uint32_t> doneIrqs;           // done interrupts raised
};

TEST(SimWrapperDispatch, RegisterSequences) {
    const std::vector<DispatchCase> cases = {
        {"one job", [](Core &c, Jobs &j) { c.program(0, j.cfg[0]); }, {10}, {1}},
        {"job queued while another slot is programmed runs once",
         [](Core &c, Jobs &j) {
             // Programming slot 1 while the task of slot 0 is still queued must not start slot 0 a
             // second time, so node 10 appears once.
             c.program(0, j.cfg[0]);
             c.program(1, j.cfg[1]);
         },
         {10, 20},
         {1, 2}},
        {"three slots programmed before the task runs",
         [](Core &c, Jobs &j) {
             // Slot 2 is taken at once because nothing else is queued. The search then goes on
             // from the slot after it and wraps round: 3, then 0, although slot 0 was programmed
             // before slot 3.
             c.program(2, j.cfg[2]);
             c.program(0, j.cfg[0]);
             c.program(3, j.cfg[3]);
         },
         {30, 40, 10},
         {3, 4, 1}},
        {"go without advance enable waits for the control write",
         [](Core &c, Jobs &j) {
             // The registers are written one by one because program always sets advance enable in
             // JOB_CTRL. Without it the go write only marks the job pending and adds no task; the
             // later control write of 1 adds it.
             c.wr(jobSlotReg(JOB_CFG_ADDR, 0), j.cfg[0]);
             c.wr(jobSlotReg(JOB_CTRL, 0), 0);
             c.wr(jobSlotReg(JOB_GO, 0), 1);
             EXPECT_TRUE(c.master.tasks.empty());
             EXPECT_TRUE(c.w->jobSlot(0).jobPending);
             c.wr(jobSlotReg(JOB_CTRL, 0), 1);
             EXPECT_EQ(c.master.tasks.size(), 1u);
         },
         {10},
         {1}},
        {"second go for the queued job runs it once",
         [](Core &c, Jobs &j) {
             // The second go finds the job queued but not yet started. It sets only runJobAgain,
             // adds no second task, and the node still runs a single time.
             c.program(0, j.cfg[0]);
             c.wr(jobSlotReg(JOB_GO, 0), 1);
             EXPECT_TRUE(c.w->jobSlot(0).runJobAgain);
             EXPECT_FALSE(c.w->jobSlot(0).jobPending);
             EXPECT_FALSE(c.w->jobSlot(0).jobProgress);
             EXPECT_EQ(c.master.tasks.size(), 1u);
         },
         {10},
         {1}},
        {"clear with advance enable still set is refused",
         [](Core &c, Jobs &j) {
             c.program(0, j.cfg[0]);
             // 0x101 asks for the clear (0x100) while keeping advance enable (bit 0). The clear is
             // ignored, so the job stays queued and runs.
             c.wr(jobSlotReg(JOB_CTRL, 0), 0x101);
             EXPECT_FALSE(c.w->jobSlot(0).jobDoneStatus);
         },
         {10},
         {1}},
        {"cleared job does not run",
         [](Core &c, Jobs &j) {
             c.program(0, j.cfg[0]);
             // 0x100 alone drops advance enable in the same write, so the clear is accepted and
             // the slot counts as done before any task has run.
             c.wr(jobSlotReg(JOB_CTRL, 0), 0x100);
             EXPECT_TRUE(c.w->jobSlot(0).jobDoneStatus);
             EXPECT_EQ(c.rd(JOB_STATUS) & 0x111u, 0u);
         },
         {},
         {}},
        {"equal priorities: first after the finished job",
         [](Core &c, Jobs &j) {
             // Slot 0 is picked first because it is alone when its go arrives. Slots 1 and 3 then
             // tie at priority 1, and the search from the slot after 0 meets 1 first, although 3
             // was programmed earlier.
             c.program(0, j.cfg[0]);
             c.program(3, j.cfg[3], 1);
             c.program(1, j.cfg[1], 1);
         },
         {10, 20, 40},
         {1, 2, 4}},
        {"higher priority first",
         [](Core &c, Jobs &j) {
             // Slot 0 keeps its turn despite priority 0, since it was already scheduled when the
             // others arrived. Priority decides only among the waiting slots: 3 with priority 2,
             // then 1 with priority 1.
             c.program(0, j.cfg[0]);
             c.program(1, j.cfg[1], 1);
             c.program(3, j.cfg[3], 2);
         },
         {10, 40, 20},
         {1, 4, 2}},
    };
    // Each case builds a new wrapper and new memory, so no slot state, interrupt or queued task
    // carries over to the next one.
    for (const DispatchCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        Core c;
        Jobs j;
        tc.steps(c, j);
        // runAll gives up after 64 passes, so a task that never removes itself shows up as a
        // non-empty task queue below instead of hanging the test.
        c.master.runAll();
        EXPECT_EQ(c.fake->ids(), tc.nodesRun);
        // Done interrupt ids count from 1, so slot s raises s + 1: slots 2, 3, 0 give 3, 4, 1.
        EXPECT_EQ(c.master.doneIds(), tc.doneIrqs);
        EXPECT_TRUE(c.master.tasks.empty());
        EXPECT_FALSE(c.w->jobsQueueRunningValue());
        // Slots that were never programmed must read as done too, so the check covers all four in
        // every case.
        for (uint32_t s = 0; s < 4; ++s) {
            EXPECT_TRUE(c.w->jobSlot(s).jobDoneStatus) << "slot " << s;
        }
    }
}

TEST(SimWrapperDispatch, SlotReprogrammedAfterCompletionRunsAgain) {
    Core c;
    Jobs j;
    for (int round = 0; round < 3; ++round) {
        c.program(0, j.cfg[0]);
        c.master.runAll();
    }
    EXPECT_EQ(c.fake->ids(), (std::vector<uint32_t>{10, 10, 10}));
    // The status bit of slot 0 stays set over the rounds because nothing clears it; a bit left set
    // does not stop the next run.
    EXPECT_EQ(c.rd(INTR_STATUS) & INTR_JOB_DONE_MASK, 1u);
    EXPECT_EQ(c.rd(jobSlotReg(JOB_LAST_NODE, 0)), 10u);
}

TEST(SimWrapperDispatch, OnlyOtherSlotWithoutAdvanceEnableIsNotStarted) {
    Core c;
    Jobs j;
    c.program(0, j.cfg[0]);
    // Slot 2 has a job waiting but no advance enable, so when slot 0 finishes there is no slot
    // that may start, and the queue must stop instead of waiting for it.
    c.wr(jobSlotReg(JOB_CFG_ADDR, 2), j.cfg[2]);
    c.wr(jobSlotReg(JOB_CTRL, 2), 0);
    c.wr(jobSlotReg(JOB_GO, 2), 1);
    c.master.runAll();
    EXPECT_EQ(c.fake->ids(), (std::vector<uint32_t>{10}));
    EXPECT_FALSE(c.w->jobsQueueRunningValue());
    // Jobs are numbered from 1 here: the finished job is P = 1, so the next position is 1 mod 4 +
    // 1 = 2. It moves on even though no job was started.
    EXPECT_EQ(c.w->nextJobValue(), 2); // P mod 4 + 1
}

TEST(SimWrapperRegisters, ExternalAccessChecks) {
    Core c;
    // Starts at a non-zero value so that the 0 checked below proves the refused read wrote to it.
    uint32_t v = 7;
    EXPECT_FALSE(c.w->regWrite(INTR_STATUS, 1, KESU_REG_WRITE_EXTERNAL));
    EXPECT_EQ(c.rd(INTR_STATUS), 0u);
    EXPECT_TRUE(c.w->regWrite(INTR_STATUS, 1, KESU_REG_INTERNAL));
    EXPECT_EQ(c.rd(INTR_STATUS), 1u);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(c.w->regRead(0x3000, &v, KESU_REG_READ_EXTERNAL));
    EXPECT_FALSE(c.w->regWrite(0x3000, 1, KESU_REG_WRITE_EXTERNAL));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(v, 0u);
    EXPECT_NE(out.find("Invalid register address 0x3000"), std::string::npos);
}

TEST(SimWrapperRegisters, InterruptClear) {
    struct Case {
        uint32_t clearReg, statusReg, status, write, expect;
    };
    // A 1 bit in the written word clears the same status bit, and the other bits stay: 0x83 with
    // 0x3 leaves 0x80. Bits that are not set may be written without effect, as in the last row.
    const Case cases[] = {
        {INTR_CLEAR, INTR_STATUS, 0x83, 0x3, 0x80},
        {INTR_CLEAR, INTR_STATUS, 0xF08F, 0xF00F, 0x80},
        {INTR2_CLEAR, INTR2_STATUS, 0x85, 0x1, 0x84},
        {INTR_CLEAR, INTR_STATUS, 0x0, 0xFFFFFFFF, 0x0},
    };
    for (const Case &k : cases) {
        Core c;
        c.w->regWrite(k.statusReg, k.status, KESU_REG_INTERNAL);
        EXPECT_TRUE(c.wr(k.clearReg, k.write));
        EXPECT_EQ(c.rd(k.statusReg), k.expect);
        // The clear register keeps the written word; it does not fall back to zero after acting.
        EXPECT_EQ(c.rd(k.clearReg), k.write);
    }
}

TEST(SimWrapperRegisters, ActivationTableLoad) {
    Core c;
    c.wr(AHB_LUT_DATA, 0x00020001); // loading not enabled: ignored
    EXPECT_EQ(c.w->progLut()[0], 0);
    // Bit 0 is the load enable and bit 4 the data enable; data words are taken only with both set.
    // Turning the load enable on also raises the busy bit.
    c.wr(AHB_LUT_LOAD_EN, 0x11);
    EXPECT_EQ(c.rd(AHB_LUT_STATUS), 1u);
    for (uint32_t i = 0; i < 128; ++i) {
        // One data word fills two entries, so 128 words fill all 256. Busy must hold until the
        // last word is in and drop right after it.
        EXPECT_EQ(c.rd(AHB_LUT_STATUS), 1u) << i;
        const uint32_t lo = 2 * i, hi = 0x8000 | (2 * i + 1);
        // The low half goes to the even entry and the high half to the odd one after it: i = 1
        // writes 0x80030002, giving entry 2 = 0x0002 and entry 3 = 0x8003.
        c.wr(AHB_LUT_DATA, lo | (hi << 16));
    }
    EXPECT_EQ(c.rd(AHB_LUT_STATUS), 0u);
    for (uint32_t i = 0; i < 256; ++i) {
        // Odd entries carry the top bit, so both sides are compared as unsigned 16-bit values and
        // a sign cannot disturb the match.
        const uint16_t want = (i % 2) ? static_cast<uint16_t>(0x8000 | i) : static_cast<uint16_t>(i);
        EXPECT_EQ(static_cast<uint16_t>(c.w->progLut()[i]), want) << i;
    }
    c.wr(AHB_LUT_DATA, 0x0000BEEF); // 129th write: starts again at entry 0
    EXPECT_EQ(static_cast<uint16_t>(c.w->progLut()[0]), 0xBEEF);
    // The same word overwrites entry 1 with its zero high half, while entry 2 keeps its value from
    // the first load: wrapping round does not clear the table.
    EXPECT_EQ(c.w->progLut()[1], 0);
    EXPECT_EQ(c.w->progLut()[2], 2);

    // Load enable off mid-load: the index restarts and the busy bit clears.
    c.wr(AHB_LUT_LOAD_EN, 0x10);
    EXPECT_EQ(c.rd(AHB_LUT_STATUS), 0u);
    // Entry 0 held 0xBEEF until here, so reading 0 shows that the rising load enable did the
    // clearing.
    c.wr(AHB_LUT_LOAD_EN, 0x11); // on again: table cleared
    EXPECT_EQ(c.w->progLut()[0], 0);
    c.wr(AHB_LUT_LOAD_EN, 0x01); // data enable off: data ignored
    c.wr(AHB_LUT_DATA, 0x00050004);
    EXPECT_EQ(c.w->progLut()[0], 0);

    // Clearing the table status clears the table and the loaded id.
    c.w->regWrite(LUT_STATUS, 0x31, KESU_REG_INTERNAL);
    c.wr(AHB_LUT_LOAD_EN, 0x11);
    // Non-zero entries, so that the zeros checked after the status clear mean something.
    c.wr(AHB_LUT_DATA, 0x00070006);
    c.wr(LUT_STATUS_CLR, 1);
    EXPECT_EQ(c.rd(LUT_STATUS), 0u);
    EXPECT_EQ(c.w->progLut()[0], 0);
    EXPECT_EQ(c.w->progLut()[1], 0);
}

TEST(SimWrapperRegisters, JobsResetReturnsToPowerOn) {
    Core c;
    Jobs j;
    // These writes move registers and table away from their power-on values, so that the reset has
    // something visible to undo.
    c.wr(QUEUE_ALLOC, 0xF0);
    c.wr(INTR_EN, 0x5E0);
    c.wr(AHB_LUT_LOAD_EN, 0x11);
    c.wr(AHB_LUT_DATA, 0x12345678);
    c.program(0, j.cfg[0]); // queued, not yet run
    c.wr(JOBS_RESET, 1);
    EXPECT_EQ(c.rd(QUEUE_ALLOC), 0xFFu);
    EXPECT_EQ(c.rd(INTR_EN), 0u);
    // Power-on has advance enable set, so a slot can be started after a reset with no control
    // write.
    EXPECT_EQ(c.rd(JOB_CTRL), 1u);
    EXPECT_EQ(c.rd(JOB_STATUS), 0u);
    EXPECT_EQ(c.rd(JOBS_RESET), 1u); // holds the written value
    EXPECT_EQ(c.w->progLut()[0], 0);
    EXPECT_FALSE(c.w->jobsQueueRunningValue());
    EXPECT_EQ(c.w->nextJobValue(), 1);
    EXPECT_TRUE(c.w->jobSlot(0).jobDoneStatus);
    EXPECT_TRUE(c.w->jobSlot(0).advEnable);
    EXPECT_EQ(c.w->ubufConfig().ubuf_start_addr, 0x07E00000u);
    EXPECT_EQ(c.w->ubufConfig().ubuf_size, 0xC0000u);
    // The queued task still runs once and stops at once.
    EXPECT_EQ(c.master.runAll(), 1);
    // The reset dropped the job but not its task: the pass finds nothing to do, runs no node and
    // raises no interrupt.
    EXPECT_TRUE(c.fake->seen.empty());
    EXPECT_TRUE(c.master.irqs.empty());
    // A write of 0 to the reset register resets nothing.
    c.wr(QUEUE_ALLOC, 0xF0);
    c.wr(JOBS_RESET, 0);
    EXPECT_EQ(c.rd(QUEUE_ALLOC), 0xF0u);
}

TEST(SimWrapperRegisters, ScratchBufferControl) {
    Core c;
    // SCRATCH_BUF_ADDR counts in 64-byte units, so the value 0x100 used first means address
    // 0x4000, far below the buffer.
    const uint32_t ubufUnits = 0x07E00000 / 64;
    sb_mem_stats_t stats{};

    // Outside the unified buffer: refused, nothing recorded.
    testing::internal::CaptureStdout();
    c.wr(SCRATCH_BUF_ADDR, 0x100);
    // Bit 31 enables the scratch buffer and the low bits give its size in 256-byte units: 0x10 is
    // 4096 bytes, 0x20 is 8192.
    c.wr(SCRATCH_BUF_CTL, 0x80000010);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Ubuf initialization failed"), std::string::npos);
    EXPECT_EQ(c.w->ubufConfig().sb_config.sb_size, 0u);
    EXPECT_EQ(c.w->ubufConfig().sb_config.sb_start_addr, 0u);

    // Inside: configured.
    c.wr(SCRATCH_BUF_ADDR, ubufUnits);
    c.wr(SCRATCH_BUF_CTL, 0x80000010);
    EXPECT_EQ(c.w->ubufConfig().sb_config.enable, 1u);
    EXPECT_EQ(c.w->ubufConfig().sb_config.sb_size, 4096u);
    EXPECT_EQ(c.w->ubufConfig().sb_config.sb_start_addr, 0x07E00000u);

    // Open a window; the same size and start again does not reconfigure.
    uint8_t data[64] = {1, 2, 3};
    ASSERT_EQ(c.ubuf.memWrite(SB_0, 0x1000, data, 64, 5, true), UBUF_SUCCESS);
    c.wr(SCRATCH_BUF_CTL, 0x00000010); // disable: only the flag
    EXPECT_EQ(c.w->ubufConfig().sb_config.enable, 0u);
    EXPECT_EQ(c.w->ubufConfig().sb_config.sb_size, 4096u);
    c.wr(SCRATCH_BUF_CTL, 0x80000010);
    c.ubuf.get_mem_stats(SB_0, &stats);
    // The count of the 64 bytes written earlier survives disabling and enabling, which shows that
    // the buffer was not set up afresh.
    EXPECT_EQ(stats.total_sb_write_bytes, 64u);

    // A new size while the window is open is refused and the old one kept, so
    // the retry after the clear does reconfigure.
    testing::internal::CaptureStdout();
    c.wr(SCRATCH_BUF_CTL, 0x80000020);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Ubuf initialization failed"), std::string::npos);
    EXPECT_EQ(c.w->ubufConfig().sb_config.sb_size, 4096u);
    // Closes the window opened with id 5; a size change is accepted only after this.
    c.ubuf.clear(SB_0, 5);
    c.wr(SCRATCH_BUF_CTL, 0x80000020);
    EXPECT_EQ(c.w->ubufConfig().sb_config.sb_size, 8192u);
    ubuf_tag_t tag{};
    c.ubuf.get_tag(SB_0, &tag);
    EXPECT_EQ(tag.client_id, 0u); // fresh configuration
}

TEST(SimWrapperMemory, ReadFailurePrintsWhateverTheTraceLevel) {
    Core c;
    int8_t buf[4];
    testing::internal::CaptureStdout();
    // The failed copy is reported as zero bytes read, and memWrite reports the same failure as
    // false.
    EXPECT_EQ(c.w->memRead(0, 4, buf), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Fatal Error: memRead: ["), std::string::npos);
    EXPECT_NE(out.find("Bytes read 0 Expected data 4"), std::string::npos);
    EXPECT_FALSE(c.w->memWrite(0, 4, buf));
}

} // namespace

namespace {

using namespace simtest;

TEST(SimWrapperAdapters, SynchronousAdapterRunsTheJobInsideTheGoWrite) {
    LowMem mem;
    set(mem.node(0, 42, 0x200, 0x400), KESU_CFG_IRQ_enable, 1);
    Kesu_AdapterWrapper adapter(0, nullptr);
    KesuUbuf ubuf;
    adapter.slaveHandle->setUbuf(&ubuf);
    auto fake = std::make_unique<FakeCore>();
    // Ownership of the fake moves to the wrapper below, so a plain pointer is kept to look at it
    // afterwards.
    FakeCore *seen = fake.get();
    adapter.slaveHandle->setNodeRunner(std::move(fake));
    // No control write is needed, because advance enable is set at power-on.
    EXPECT_TRUE(adapter.RegWrite(JOB_CFG_ADDR, mem.units64(0)));
    // Nothing here runs tasks by hand: the node must have run by the time this write returns.
    EXPECT_TRUE(adapter.RegWrite(JOB_GO, 1));
    EXPECT_EQ(seen->ids(), (std::vector<uint32_t>{42}));
    uint32_t status = 0;
    EXPECT_TRUE(adapter.RegRead(INTR_STATUS, &status));
    EXPECT_EQ(status, 1u);
    EXPECT_FALSE(adapter.RegWrite(INTR_STATUS, 0)); // read-only from outside
    EXPECT_FALSE(adapter.slaveHandle->jobsQueueRunningValue());
}

TEST(SimWrapperTraces, DispatchTracesAtDebugLevel) {
    LowMem mem;
    mem.node(0, 1, 0x200, 0x400);
    kesuParam param;
    param.traceLevel = KESU_TRACE_DEBUG;
    param.traceRegWrites = true;
    testing::internal::CaptureStdout();
    Core c(0, &param);
    c.program(0, mem.units64(0));
    c.master.runAll();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Debug Info: Kesu_SimWrapper: ["), std::string::npos);
    EXPECT_NE(out.find("<KESU6_HW> Successfully created Kesu register map"), std::string::npos);
    EXPECT_NE(out.find("<KESU6_HW> Scheduling Job1 at the start"), std::string::npos);
    EXPECT_NE(out.find("<KESU6_HW> Executing Job 1 now!"), std::string::npos);
    EXPECT_NE(out.find("<KESU6_HW> All jobs in the queue are completed"), std::string::npos);
    // The line break directly before the function name proves that no level prefix was printed.
    EXPECT_NE(out.find("\nregWrite: ["), std::string::npos); // register traces: empty prefix
    EXPECT_NE(out.find("<KESU6_HW> WRITE RegAddr 0x4004, value 0x1"), std::string::npos);

    // At trace level 4 the debug lines are silent.
    param.traceLevel = KESU_TRACE_INFO;
    param.traceRegWrites = false;
    testing::internal::CaptureStdout();
    Core quiet(0, &param);
    quiet.program(0, mem.units64(0));
    quiet.master.runAll();
    // The reset logs at info level, so this gives the quiet wrapper a line that must still appear
    // at level 4.
    quiet.wr(JOBS_RESET, 1);
    const std::string out4 = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out4.find("Debug Info"), std::string::npos);
    EXPECT_NE(out4.find("Info: checkJobsReset: ["), std::string::npos);
}

} // namespace

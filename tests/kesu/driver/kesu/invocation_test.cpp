// The invocation entry of "/dev/kesu": the API version gate, then every GET
// and SET target and method with its sizes, null buffers and answers; the
// register values behind core information, the scratch-buffer split and the
// look-up tables.
#include <cstring>

#include "driver_test_util.h"

namespace {

// Goes to the entry directly, past the client library, so that wrong sizes and null buffers reach
// the driver unchanged. GET and SET take the target in a1, the buffer or value in a2 and the size
// in a3; EXECUTE takes its buffer in a1.
int invoke(int h, uint32_t method, uintptr_t a1 = 0, uintptr_t a2 = 0, uintptr_t a3 = 0)
{
    return sarn_vyx_handle_invoke(h, method, a1, a2, a3);
}

}  // namespace

using Invocation = DriverTest;

TEST_F(Invocation, VersionGate)
{
    // Opened by path and not through kesu_open, which would already have agreed on an API version
    // and left the gate open.
    const int h = sarn_vyx_open(KESU_DEVICE_PATH);
    ASSERT_GE(h, SARN_VYX_FIRST_HANDLE);
    handles_.push_back((kesu_ptr)(intptr_t)h);
    alignas(8) uint8_t buf[64] = {};

    kesu_driver_info_t di = {};
    EXPECT_EQ(0, invoke(h, KESU_GET, KESU_DRIVER_INFO, (uintptr_t)&di, sizeof(di))) << "answered before the gate";
    EXPECT_EQ(KESU_DRIVER_API_VER_1_0, di.driverApiVerMin);
    EXPECT_EQ(KESU_DRIVER_API_VER_1_0, di.driverApiVerMax);
    EXPECT_EQ((uint32_t)KESU_SCHEDULING_MODE_SW, kesu_driver_info_sched_mode(di));
    EXPECT_EQ(0u, kesu_driver_info_hw_prof_enabled(di));
    // Size and buffer are checked separately: 8 fails with a good buffer, while 12 is the right
    // size and fails on the null pointer.
    EXPECT_EQ(kesu_sts_invalid_size, invoke(h, KESU_GET, KESU_DRIVER_INFO, (uintptr_t)&di, 8));
    EXPECT_EQ(kesu_sts_invalid_value, invoke(h, KESU_GET, KESU_DRIVER_INFO, 0, 12));

    EXPECT_EQ(kesu_sts_not_supported, invoke(h, KESU_GET, KESU_CORE_COUNT, (uintptr_t)buf, 4));
    EXPECT_EQ(kesu_sts_not_supported, invoke(h, KESU_COMMIT));
    // A refused version leaves the gate shut, so the client still has to send an acceptable one.
    EXPECT_EQ(kesu_sts_not_supported, invoke(h, KESU_SET, KESU_CLIENT_DRIVER_API_VER, 0x20000));
    std::string out = stdout_of([&] { EXPECT_EQ(0, invoke(h, KESU_SET, KESU_CLIENT_DRIVER_API_VER, 0x10000)); });
    EXPECT_TRUE(contains(out, "apiVer[0x65536]")) << out;
    // 0x20000 was refused above but returns 0 here: once a version has been agreed, a later one is
    // no longer compared.
    out = stdout_of([&] { EXPECT_EQ(0, invoke(h, KESU_SET, KESU_CLIENT_DRIVER_API_VER, 0x20000)); });
    EXPECT_EQ("", out) << "a repeated version is accepted without a line";
    // The same query that was not supported before the version was set.
    EXPECT_EQ(0, invoke(h, KESU_GET, KESU_CORE_COUNT, (uintptr_t)buf, 4));
    EXPECT_EQ(2u, *reinterpret_cast<uint32_t *>(buf));
}

// Every method and target: size, null buffer and plain answer.
TEST_F(Invocation, TargetTable)
{
    kesu_ptr ph = open_client();
    const int h = kesu_handle_of(ph);
    struct Row {
        uint32_t method;
        uint32_t target;
        bool null_buf;
        uintptr_t size;
        int result;
    };
    // A missing buffer answers 4, a wrong size 5, a wrong client state 6 and a refused target 9.
    // Null rows mostly carry a valid size, so that the size check cannot answer first. The client
    // never receives vote data, which is why commit gives 6. The translate and modify targets give
    // 9 even with their proper sizes.
    const Row rows[] = {
        // GET
        {KESU_GET, KESU_CORE_COUNT, false, 1, 0},
        {KESU_GET, KESU_CORE_COUNT, true, 4, 4},
        {KESU_GET, KESU_HW_SCH_INFO, false, 4, 0},
        {KESU_GET, KESU_HW_SCH_INFO, true, 4, 4},
        {KESU_GET, KESU_CORE_INFO, false, 11, 5},
        {KESU_GET, KESU_CORE_INFO, true, 12, 4},
        {KESU_GET, KESU_CORE_INFO, false, 12, 0},
        {KESU_GET, KESU_BUS_UTILIZATION, false, 13, 5},
        {KESU_GET, KESU_BUS_UTILIZATION, true, 12, 4},
        {KESU_GET, KESU_BUS_UTILIZATION, false, 12, 0},
        {KESU_GET, KESU_CORE_CYCLES_KHZ, false, 4, 6},  // not committed
        {KESU_GET, KESU_CLIENT_GET_INFO, false, 8, 5},
        {KESU_GET, KESU_CLIENT_GET_INFO, true, 4, 4},
        {KESU_GET, KESU_CLIENT_GET_INFO, false, 4, 0},
        {KESU_GET, KESU_SCHEDULING_MODE, false, 8, 5},
        {KESU_GET, KESU_SCHEDULING_MODE, true, 4, 4},
        {KESU_GET, KESU_SCHEDULING_MODE, false, 4, 0},
        {KESU_GET, KESU_CLOCK_INFO, false, 27, 5},
        {KESU_GET, KESU_CLOCK_INFO, true, 28, 4},
        {KESU_GET, KESU_CLOCK_INFO, false, 28, 0},
        {KESU_GET, KESU_DRIVER_INFO, false, 12, 0},
        {KESU_GET, KESU_SECURE_MODE, false, 2, 5},
        {KESU_GET, KESU_SECURE_MODE, true, 4, 4},
        {KESU_GET, KESU_SECURE_MODE, false, 4, 0},
        {KESU_GET, KESU_DSP_ID, true, 4, 4},
        {KESU_GET, KESU_DSP_ID, false, 4, 0},
        {KESU_GET, 11, false, 4, 9},
        {KESU_GET, 12, false, 4, 9},
        // SET (buffers)
        {KESU_SET, KESU_PROGRAMMABLE_LUT_DATA, false, 8, 5},
        {KESU_SET, KESU_PROGRAMMABLE_LUT_DATA, true, sizeof(kesu_programmable_lut_data_t), 4},
        {KESU_SET, KESU_PROGRAMMABLE_LUT_DATA, false, sizeof(kesu_programmable_lut_data_t), 0},
        {KESU_SET, KESU_CLIENT_SET_INFO, false, 7, 5},
        {KESU_SET, KESU_CLIENT_SET_INFO, true, 8, 4},
        {KESU_SET, KESU_CLIENT_SET_INFO, false, 8, 0},
        {KESU_SET, KESU_OFFLINE_VOTE_DATA, true, 0, 4},
        {KESU_SET, KESU_JOB_COPROC_PROFILE_DATA, false, 23, 5},
        {KESU_SET, KESU_JOB_COPROC_PROFILE_DATA, true, 24, 4},
        {KESU_SET, KESU_JOB_COPROC_PROFILE_DATA, false, 24, 0},
        {KESU_SET, KESU_TRANSLATE_CONFIG, false, sizeof(kesu_cmd_translate_config_t), 9},
        {KESU_SET, KESU_MODIFY_CONFIG, false, sizeof(kesu_cmd_modify_config_t), 9},
        {KESU_SET, KESU_CORE_SB_SIZE, false, 8, 5},
        {KESU_SET, KESU_CORE_SB_SIZE, true, 4, 4},
        {KESU_SET, 9, false, 4, 9},
        // Methods
        {KESU_COMMIT, 0, false, 0, 6},
        {KESU_UNCOMMIT, 0, false, 0, 6},
        {KESU_EXECUTE, 0, false, 4, 5},
        {KESU_EXECUTE, 0, true, KESU_CMD_EXECUTE_SIZE, 4},
        {KESU_IOCTL_MAX, 0, false, 0, 4},
    };
    for (const Row &r : rows) {
        // A fresh zeroed buffer per row keeps one answer from becoming the next row's input. It
        // must stay at least as large as the biggest size that is expected to succeed.
        alignas(64) uint8_t buf[128] = {};
        const uintptr_t a2 = r.null_buf ? 0 : (uintptr_t)buf;
        // No row expects -2, so it cannot be mistaken for an answer.
        int rc = -2;
        // EXECUTE has no target; its buffer takes that place, and the target column is ignored.
        if (r.method == KESU_EXECUTE)
            rc = invoke(h, r.method, a2, 0, r.size);
        else
            rc = invoke(h, r.method, r.target, a2, r.size);
        EXPECT_EQ(r.result, rc) << "method " << r.method << " target " << r.target << " size " << r.size
                                << (r.null_buf ? " null" : "");
    }
    // SET targets that take a value.
    EXPECT_EQ(kesu_sts_invalid_state, invoke(h, KESU_SET, KESU_POWER, 1)) << "power before commit";
    // The open has already set a version, so this is a repeat and is accepted.
    EXPECT_EQ(0, invoke(h, KESU_SET, KESU_CLIENT_DRIVER_API_VER, 0x10000));
    // A handle that does not own the object is refused.
    kesu_driver_client_context *c = context_of(ph);
    // Calls the inner entry with a valid object but a foreign handle. The two must belong
    // together; a null object, tried next, is told apart by its own code.
    EXPECT_EQ(kesu_sts_invalid_value,
              kesu_vyx_invocation_island(h + 1000, &c->platformDriverObject, KESU_GET, {nullptr}, {nullptr},
                                         {nullptr}, {nullptr}, {nullptr}, {nullptr}, {nullptr}, {nullptr},
                                         {nullptr}));
    EXPECT_EQ(kesu_sts_invalid_state,
              kesu_vyx_invocation_island(h, nullptr, KESU_GET, {nullptr}, {nullptr}, {nullptr}, {nullptr},
                                         {nullptr}, {nullptr}, {nullptr}, {nullptr}, {nullptr}));
}

TEST_F(Invocation, AnswersOfTheQueries)
{
    kesu_ptr h = open_client();
    uint32_t v = 0;
    ASSERT_EQ(0, kesu_get_core_count(h, &v));
    EXPECT_EQ(2u, v);
    ASSERT_EQ(0, kesu_get_dsp_id(h, &v));
    EXPECT_EQ(0u, v);
    kesu_hw_sch_info_t sch = {};
    // Preset to a nonzero value, so the 0 below must have been written by the call.
    sch.regVal = 7;
    ASSERT_EQ(0, kesu_get_hw_sched_info(h, &sch));
    EXPECT_EQ(0u, sch.regVal);

    kesu_core_info_t ci = {};
    // The structure carries both question and answer: the caller sets the core index, and the
    // driver fills in the rest.
    kesu_core_info_set(&ci, KESU_CI_CORE_INDEX, 1);
    ASSERT_EQ(0, kesu_get_core_info(h, &ci));
    EXPECT_EQ(0x60010000u, ci.hw_version);
    EXPECT_EQ(1024u, kesu_core_info_get(ci, KESU_CI_MAC_COUNT));
    EXPECT_EQ(1u, kesu_core_info_get(ci, KESU_CI_CORE_INDEX));
    EXPECT_EQ(512u, kesu_core_info_get(ci, KESU_CI_SB_SIZE_KB));
    EXPECT_EQ(48u, kesu_core_info_get(ci, KESU_CI_ACT_TCM_KB));
    EXPECT_EQ(96u, kesu_core_info_get(ci, KESU_CI_WGT_TCM_KB));
    EXPECT_EQ(48u, kesu_core_info_get(ci, KESU_CI_OUT_TCM_KB));
    // With two cores the valid indexes are 0 and 1, so 2 is the first one refused.
    kesu_core_info_set(&ci, KESU_CI_CORE_INDEX, 2);
    EXPECT_EQ(kesu_sts_invalid_value, kesu_get_core_info(h, &ci));

    kesu_clock_info_t clk;
    // Filled with a pattern so that the zeros compared below must come from the driver.
    memset(&clk, 0xAB, sizeof(clk));
    ASSERT_EQ(0, kesu_get_clocks_info(h, &clk));
    const kesu_clock_info_t zero = {};
    EXPECT_EQ(0, memcmp(&zero, &clk, sizeof(clk))) << "the clock stubs report no frequency";
}

// Start-up splits the unified buffer 256/512 KB; CORE_SB_SIZE moves the split.
TEST_F(Invocation, ScratchBufferSplitRegisters)
{
    kesu_ptr h = open_client();
    FakePlatform &p = fake_platform();
    // The control value is the top bit plus the share in KB times 4: 256 * 4 = 0x400 for core 0
    // and 512 * 4 = 0x800 for core 1.
    EXPECT_EQ(0x80000400u, p.reg(0, KESU_REG_SCRATCH_BUF_CTL));
    EXPECT_EQ(0x80000800u, p.reg(1, KESU_REG_SCRATCH_BUF_CTL));
    EXPECT_EQ(0x1F8000u, p.reg(0, KESU_REG_SCRATCH_BUF_ADDR));
    // Addresses count in units of 64 bytes. Core 1 starts after core 0's 256 KB: 256 * 1024 / 64 =
    // 0x1000, added to 0x1F8000.
    EXPECT_EQ(0x1F9000u, p.reg(1, KESU_REG_SCRATCH_BUF_ADDR));
    EXPECT_EQ((uint32_t)KESU_INTR_EN_VALUE, p.reg(0, KESU_REG_INTR_EN)) << "written at power-up";

    {
        // Drops the entries recorded during start-up. The braces end the lock before the driver
        // call below, which adds to this same list.
        std::lock_guard<std::mutex> g(p.lock);
        p.sb_ctl_clients.clear();
    }
    ASSERT_EQ(0, kesu_set_core_sb_size(h, 128));
    {
        // Both cores' new shares are asked for by this client, and nothing after.
        std::lock_guard<std::mutex> g(p.lock);
        // One entry per core. Setting core 0's share also rewrites core 1's, since the two divide
        // one buffer.
        ASSERT_EQ(2u, p.sb_ctl_clients.size());
        EXPECT_GE(p.sb_ctl_clients[0], 0);
        EXPECT_EQ(p.sb_ctl_clients[0], p.sb_ctl_clients[1]);
        EXPECT_EQ(-1, p.sb_config_client);
    }
    EXPECT_EQ(0x80000000u + 128 * 4, p.reg(0, KESU_REG_SCRATCH_BUF_CTL));
    // Core 1 gets what is left of 768 KB: 768 - 128 = 640.
    EXPECT_EQ(0x80000000u + 640 * 4, p.reg(1, KESU_REG_SCRATCH_BUF_CTL));
    // The start of core 1 moves along with the split: 128 * 1024 / 64 = 0x800, giving 0x1F8800.
    EXPECT_EQ(0x1F8000u + 128 * 1024 / 64, p.reg(1, KESU_REG_SCRATCH_BUF_ADDR));
    EXPECT_EQ(128u, kesu_driver_get_context()->cores[0].coreSbBufKB);
    EXPECT_EQ(640u, kesu_driver_get_context()->cores[1].coreSbBufKB);

    // 768 KB is the whole buffer and the largest size accepted; 769 is refused. For an empty share
    // the register is 0, without the top bit.
    ASSERT_EQ(0, kesu_set_core_sb_size(h, 768));
    EXPECT_EQ(0u, p.reg(1, KESU_REG_SCRATCH_BUF_CTL)) << "core 1 keeps no share";
    const std::string out = stdout_of([&] { EXPECT_EQ(kesu_sts_invalid_value, kesu_set_core_sb_size(h, 769)); });
    EXPECT_TRUE(contains(out, "Err: INVALID SB size to set [769] KB")) << out;
    // Read after the refused call as well, so neither the accepted sizes nor the refusal may leave
    // the core's power count raised.
    EXPECT_EQ(0u, kesu_driver_get_context()->cores[0].powerStateCtr) << "power released";
}

TEST_F(Invocation, ProgrammableLookUpTable)
{
    kesu_ptr h = open_client();
    LowMem table(256, 64);
    kesu_programmable_lut_data_t lut = {table.p, 2};
    FakePlatform &p = fake_platform();
    // Forgets the writes made at start-up, so the exact comparisons below see this call alone.
    p.clear_writes();
    ASSERT_EQ(0, kesu_set_programmable_lut(h, &lut));
    // Both cores must receive the table, with one write to each register checked.
    for (uint32_t core = 0; core < 2; core++) {
        EXPECT_EQ(std::vector<uint32_t>{1}, p.writes_to(core, KESU_REG_LUT_STATUS_CLR));
        // The register takes the address without its low six bits, so the table has to start on a
        // 64-byte boundary or part of its address would be lost.
        EXPECT_EQ(std::vector<uint32_t>{table.addr32() >> 6}, p.writes_to(core, 0x4070));
        EXPECT_EQ(std::vector<uint32_t>{0x10}, p.writes_to(core, 0x4074)) << "secure client, DSP 0";
    }
    // Setting a table that is already set succeeds and only warns.
    std::string out = stdout_of([&] { EXPECT_EQ(0, kesu_set_programmable_lut(h, &lut)); });
    EXPECT_TRUE(contains(out, "Warn: Overwriting lut[2]")) << out;

    lut.lutId = 4;
    out = stdout_of([&] { EXPECT_EQ(kesu_sts_invalid_value, kesu_set_programmable_lut(h, &lut)); });
    EXPECT_TRUE(contains(out, "Err: Invalid lutId: [4]")) << out;
    // Eight bytes past the table's start is off the 64-byte boundary, so the address is refused.
    kesu_programmable_lut_data_t odd = {table.bytes() + 8, 0};
    out = stdout_of([&] { EXPECT_EQ(kesu_sts_invalid_value, kesu_set_programmable_lut(h, &odd)); });
    EXPECT_TRUE(contains(out, "Err: Bad lutAddr")) << out;
}

TEST_F(Invocation, CoprocessorProfileAddsToCoreStatistics)
{
    kesu_ptr h = open_client();
    // Each pair holds one value per core: jobs, job cycles and read wait cycles.
    kesu_job_coproc_profile_info_t rec = {{3, 4}, {100, 200}, {7, 8}};
    kesu_haldra_info_t &info = kesu_driver_get_context()->haldraProfilingInfo;
    ASSERT_EQ(0, kesu_set_coproc_profile_data(h, &rec));
    // Sent twice to show that records add up: core 0 has 2 * 3 = 6 jobs, core 1 has 2 * 200 = 400
    // cycles and 2 * 8 = 16 wait cycles. Storing the last record instead would give half of that.
    ASSERT_EQ(0, kesu_set_coproc_profile_data(h, &rec));
    EXPECT_EQ(6u, info.dbgStats[0].total_num_ml_jobs);
    EXPECT_EQ(400u, info.dbgStats[1].total_job_cycles);
    EXPECT_EQ(16u, info.dbgStats[1].total_dma_rd_wait_cycles);
    EXPECT_EQ(0x60010000u, info.dbgStats[1].version);
}

TEST_F(Invocation, ProfilingRequestSwitchesHardwareDebugMode)
{
    kesu_client_info_set_t info = client_info(0, KESU_CIS_DRV_PROFILE_EN);
    kesu_ptr h = open_client(&info);
    kesu_driver_info_t di = {};
    ASSERT_EQ(0, kesu_get_driver_info(h, &di));
    // The request is already reported after the open, while the line about the hardware mode is
    // looked for in the output of the commit.
    EXPECT_EQ(1u, kesu_driver_info_hw_prof_enabled(di));
    // Needed only because a commit without vote data is refused.
    offline_vote_data_t v = vote_data(1000, 1000);
    ASSERT_EQ(0, kesu_set_bw_core_clk_vote_data(h, &v));
    std::string out = stdout_of([&] { ASSERT_EQ(0, kesu_commit(h)); });
    EXPECT_TRUE(contains(out, "Kesu HW DBG mode enabled")) << out;
    // Only the bit with value 2 is compared; the others in this register are not this test's
    // concern.
    EXPECT_EQ(2u, fake_platform().reg(0, KESU_REG_HW_DEBUG_CTRL) & 2u);
    EXPECT_EQ(2u, fake_platform().reg(1, KESU_REG_HW_DEBUG_CTRL) & 2u);
    // Closed while still committed: the close itself has to switch the mode off, without an
    // uncommit before it.
    out = stdout_of([&] { close_client(h); });
    EXPECT_TRUE(contains(out, "Kesu HW DBG mode disabled")) << out;
    EXPECT_EQ(0u, fake_platform().reg(0, KESU_REG_HW_DEBUG_CTRL) & 2u);
}

// Cores that do not report two cores make the driver's start, and with it the
// first open, fail; the next start with sound cores opens again.
TEST_F(Invocation, StartFailsWhenCoresDoNotReportTwoCores)
{
    FakePlatform &p = fake_platform();
    // Differs from the sound value 0x602 in the lowest bit alone, which is enough to make the
    // start fail.
    p.subsys_cfg = 0x603;
    kesu_ptr h = nullptr;
    kesu_sts_t rc = kesu_sts_success;
    const std::string out = stdout_of([&] { rc = kesu_open(nullptr, &h); });
    // Restored at once, because the last open in this test needs a driver that can start.
    p.subsys_cfg = 0x602;
    EXPECT_EQ(kesu_sts_failure, rc);
    EXPECT_TRUE(contains(out, "Err: kesu driver init [4]")) << out;
    EXPECT_FALSE(kesu_driver_is_running()) << "the failed open stopped the driver again";
    // Shows that the failed start left nothing behind that would block a new one.
    open_client();
    EXPECT_TRUE(kesu_driver_is_running());
}

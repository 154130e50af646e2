// Votes: bus utilisation by clock level and bandwidth, the offline update
// (step choice, per-frame scaling, limits), the core request to the power
// manager, withdrawal on uncommit and close, and the TCM vote count.
#include "driver_test_util.h"

namespace {

uint32_t bus_util(kesu_ptr h, uint32_t mem, uint32_t bw_kbps)
{
    bus_util_data_t d = {mem, bw_kbps, 0};
    EXPECT_EQ(0, kesu_get_bus_utilization(h, &d));
    return d.bu;
}

// Client flags binding a client to core 0.
constexpr uint16_t kCore0 = KESU_CIS_CORE_AFFINITY;

}  // namespace

class Votes : public DriverTest {
protected:
    // Opens a client with the given flags, sets its vote data and commits.
    kesu_ptr committed(uint32_t clock_khz, uint16_t flags = kCore0, uint32_t bw_kbps = 0, kesu_sts_t expect = kesu_sts_success)
    {
        kesu_client_info_set_t info = client_info(0, flags);
        kesu_ptr h = open_client(&info);
        offline_vote_data_t v = vote_data(bw_kbps, clock_khz);
        EXPECT_EQ(0, kesu_set_bw_core_clk_vote_data(h, &v));
        EXPECT_EQ(expect, kesu_commit(h));
        return h;
    }
};

TEST_F(Votes, BusUtilisationTable)
{
    kesu_ptr h = open_client();
    struct Row {
        uint32_t mem, bw;
        uint32_t percent;
    };
    // No committed client: level 3.
    const Row level3[] = {{0, 1000000, 10}, {0, 2000000, 10}, {0, 2500000, 20}, {0, 6000000, 30},
                          {0, 9000000, 30}, {1, 0, 63},       {1, 9000000, 63}};
    for (const Row &r : level3) EXPECT_EQ(r.percent, bus_util(h, r.mem, r.bw)) << r.mem << " " << r.bw;

    // 700 MHz committed on core 0: level 4.
    committed(700000);
    const Row level4[] = {{0, 2500000, 10}, {0, 3500000, 20}, {0, 9000000, 20}, {1, 0, 76}};
    for (const Row &r : level4) EXPECT_EQ(r.percent, bus_util(h, r.mem, r.bw)) << r.mem << " " << r.bw;

    // Committed bandwidth counts with the asked one.
    kesu_ptr b = committed(1000, kCore0, 2000000);
    EXPECT_EQ(10u, bus_util(h, 0, 1000000)) << "3 million kbps at level 4";
    EXPECT_EQ(20u, bus_util(h, 0, 1500000)) << "3.5 million kbps at level 4";
    bus_util_data_t bad = {2, 0, 0};
    EXPECT_EQ(kesu_sts_invalid_value, kesu_get_bus_utilization(h, &bad));
    close_client(b);
}

// The step is the highest used one not above the percent; clock and
// bandwidth scale by ratio / 10 x frames per second.
TEST_F(Votes, OfflineUpdateTable)
{
    kesu_ptr h = open_client();
    kesu_driver_client_context *c = context_of(h);
    offline_vote_data_t v = vote_data(1000, 0);
    v.bus_util_steps[0] = 10;
    v.bus_util_steps[1] = 30;
    v.cycles_khz[0][0] = 100;
    v.cycles_khz[1][0] = 200;
    v.cycles_khz[1][1] = 900;
    ASSERT_EQ(0, kesu_set_bw_core_clk_vote_data(h, &v));
    struct Row {
        uint32_t ddr_percent;
        uint16_t ratio, fps;
        uint16_t flags;  // client flags: affinity and core selection
        uint32_t slot;
        uint32_t clock, bw;
    };
    const Row rows[] = {
        {20, 10, 1, 0, KESU_VOTE_SLOT_ANY, 100, 1000},
        {5, 10, 1, 0, KESU_VOTE_SLOT_ANY, 100, 1000},   // below every threshold: step 0
        {40, 10, 1, 0, KESU_VOTE_SLOT_ANY, 200, 1000},
        {40, 20, 30, 0, KESU_VOTE_SLOT_ANY, 12000, 60000},
        {40, 15, 3, 0, KESU_VOTE_SLOT_ANY, 900, 4500},
        {40, 10, 1, kCore0, KESU_VOTE_SLOT_CORE0, 200, 1000},
        {40, 10, 1, kCore0 | (2u << KESU_CIS_CORE_SEL_SHIFT), KESU_VOTE_SLOT_CORE1, 900, 1000},
    };
    for (const Row &r : rows) {
        kesu_client_info_set_t info = client_info(0, r.flags, r.ratio, r.fps);
        ASSERT_EQ(0, kesu_set_client_info(h, &info));
        kesu_derva_core_votes_t totals = {};
        const uint32_t bu[2] = {r.ddr_percent, 0};
        ASSERT_EQ(0, kesu_vote_update_offline(c, &totals, bu));
        const kesu_derva_vote_t &got = c->clientVotes.votes[r.slot];
        EXPECT_EQ(1u, got.kpps) << r.ddr_percent;
        EXPECT_EQ(r.clock, got.ml_clock_vote_khz) << r.ddr_percent << " " << r.ratio << " " << r.fps;
        EXPECT_EQ(r.bw, got.ddr_bw_kbps) << r.ratio << " " << r.fps;
        EXPECT_EQ(r.clock, totals.votes[r.slot].ml_clock_vote_khz) << "the totals take the new votes";
        kesu_vote_update_client(c, nullptr, 0);
    }
    // TCM data votes TCM bandwidth.
    v.mem_type = KESU_OFFLINE_CLOCK_MEM_TCM;
    c->pNonIsland->offline_vote = v;
    kesu_derva_core_votes_t totals = {};
    const uint32_t bu[2] = {0, 63};
    ASSERT_EQ(0, kesu_vote_update_offline(c, &totals, bu));
    EXPECT_EQ(1000u, c->clientVotes.votes[KESU_VOTE_SLOT_CORE1].tcm_bw_kbps);
    EXPECT_EQ(0u, c->clientVotes.votes[KESU_VOTE_SLOT_CORE1].ddr_bw_kbps);
    EXPECT_EQ(900u, c->clientVotes.votes[KESU_VOTE_SLOT_CORE1].ml_clock_vote_khz) << "step 1 at 63 percent";
    kesu_vote_update_client(c, nullptr, 0);
}

// A commit that would take a core above 806.4 MHz is refused; the other
// client's and the driver's votes stay as they were, and the refused client
// can still be closed cleanly. Non-real-time clients are not checked.
TEST_F(Votes, CoreLimitRefusesCommit)
{
    kesu_ptr a = committed(500000);
    kesu_derva_core_votes_t before = kesu_driver_get_context()->coreVotes;
    kesu_ptr b = nullptr;
    const std::string out = stdout_of([&] { b = committed(400000, kCore0, 0, kesu_sts_failure); });
    EXPECT_TRUE(contains(out, "Err: Core[0]vote[900000]exceeds limit")) << out;
    EXPECT_EQ(kesu_context_state_initialized, context_of(b)->state);
    EXPECT_EQ(0, memcmp(&before, &kesu_driver_get_context()->coreVotes, sizeof(before)));
    EXPECT_EQ(500000u, context_of(a)->clientVotes.votes[0].ml_clock_vote_khz);
    close_client(b);
    EXPECT_EQ(500000u, kesu_driver_get_context()->coreVotes.votes[0].ml_clock_vote_khz);

    kesu_ptr nrt = committed(400000, kCore0 | KESU_CIS_NON_REALTIME_CLIENT);
    EXPECT_EQ(900000u, kesu_driver_get_context()->coreVotes.votes[0].ml_clock_vote_khz);
    uint32_t khz = 0;
    ASSERT_EQ(0, kesu_get_core_cycle(nrt, &khz));
    EXPECT_EQ(400000u, khz);

    // Withdrawal on uncommit and on close.
    ASSERT_EQ(0, kesu_uncommit(nrt));
    EXPECT_EQ(500000u, kesu_driver_get_context()->coreVotes.votes[0].ml_clock_vote_khz);
    close_client(a);
    EXPECT_EQ(0u, kesu_driver_get_context()->coreVotes.votes[0].ml_clock_vote_khz);
}

TEST_F(Votes, TotalLimitOverThreeSlots)
{
    committed(800000, kCore0);
    committed(800000, kCore0 | (2u << KESU_CIS_CORE_SEL_SHIFT));
    const std::string out = stdout_of([&] { committed(100000, 0, 0, kesu_sts_failure); });
    EXPECT_TRUE(contains(out, "Err: Total vote[1700000]exceeds limit")) << out;
}

// The clock asked of the power manager is the next level at or above the vote
// (in hertz), raised for performance clients; the bandwidth in bytes per
// second saturates instead of wrapping.
TEST_F(Votes, CoreRequestTable)
{
    struct Row {
        uint32_t clk_khz, ddr_kbps;
        uint32_t hz, bw;
    };
    const Row rows[] = {
        {500000, 0, 537600000, 0},           {307200, 1, 307200000, 1000},
        {307201, 4000000, 441600000, 4000000000u}, {900000, 5000000, 806400000, 0xFFFFFFFFu},
        {0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu},
    };
    for (const Row &r : rows) {
        kesu_derva_vote_t v = {r.ddr_kbps, 0, 0, r.clk_khz, 1};
        uint32_t hz = 1, bw = 1;
        kesu_vote_core_request(&v, &hz, &bw);
        EXPECT_EQ(r.hz, hz) << r.clk_khz;
        EXPECT_EQ(r.bw, bw) << r.ddr_kbps;
    }
    // A committed client at performance level 5 lifts every clock request to the top.
    kesu_client_info_set_t info = client_info(0, kCore0, kesu_ftrt_ratio_word(false, 5, 10));
    kesu_ptr h = open_client(&info);
    offline_vote_data_t v = vote_data(0, 1000);
    ASSERT_EQ(0, kesu_set_bw_core_clk_vote_data(h, &v));
    ASSERT_EQ(0, kesu_commit(h));
    kesu_derva_vote_t vote = {0, 0, 0, 500000, 1};
    uint32_t hz = 0, bw = 0;
    kesu_vote_core_request(&vote, &hz, &bw);
    EXPECT_EQ(806400000u, hz);
}

TEST_F(Votes, TcmVoteCount)
{
    open_client();
    EXPECT_EQ(0u, kesu_lpm_tcm_vote_count());
    const std::string out = stdout_of([] { kesu_lpm_tcm_devote(); });
    EXPECT_TRUE(contains(out, "Err: Devote TCM, vote is already 0")) << out;
    EXPECT_EQ(0u, kesu_lpm_tcm_vote_count());
    kesu_lpm_tcm_vote();
    kesu_lpm_tcm_vote();
    EXPECT_EQ(1u, kesu_driver_get_context()->sleep_gux_node_vote);
    kesu_lpm_tcm_devote();
    EXPECT_EQ(1u, kesu_driver_get_context()->sleep_gux_node_vote);
    kesu_lpm_tcm_devote();
    EXPECT_EQ(0u, kesu_lpm_tcm_vote_count());
    EXPECT_EQ(0u, kesu_driver_get_context()->sleep_gux_node_vote);
}

// Power follows the client's core votes and takes one TCM vote per core.
TEST_F(Votes, PowerFollowsCoreVotes)
{
    kesu_ptr h = committed(1000, kCore0);
    ASSERT_EQ(0, kesu_power_manage(h, 1));
    EXPECT_EQ(1u, kesu_driver_get_context()->cores[0].powerStateCtr);
    EXPECT_EQ(0u, kesu_driver_get_context()->cores[1].powerStateCtr);
    EXPECT_EQ(1u, kesu_lpm_tcm_vote_count());
    ASSERT_EQ(0, kesu_power_manage(h, 1)) << "a second enable does nothing";
    EXPECT_EQ(1u, kesu_driver_get_context()->cores[0].powerStateCtr);
    close_client(h);  // close powers the client's cores off
    EXPECT_EQ(0u, kesu_lpm_tcm_vote_count());
    EXPECT_EQ(0u, kesu_driver_get_context()->cores[0].powerStateCtr);
}

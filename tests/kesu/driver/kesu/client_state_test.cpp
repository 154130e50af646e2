// Client contexts: the state machine of one client as a table of steps, the
// client-information rules, the priority lists and the pool of 32.
#include <functional>

#include "driver_test_util.h"

namespace {

// The clients of one priority list, head first.
std::vector<kesu_driver_client_context *> list_of(uint32_t priority)
{
    std::vector<kesu_driver_client_context *> v;
    // The links are followed without a lock, so this may only run while no other thread opens,
    // closes or moves a client. The result is a snapshot and does not follow later changes.
    for (kesu_driver_client_context *c = kesu_driver_get_context()->clientPriorityList[priority]; c != nullptr;
         c = c->pNext)
        v.push_back(c);
    return v;
}

}  // namespace

using ClientState = DriverTest;

// The steps run in order on one client, and a row relies on the state left by the rows before it:
// vote data must precede the commit, and the commit must precede power and core cycles. Moving a
// row changes what the later ones should expect.
TEST_F(ClientState, StateMachineTable)
{
    kesu_client_info_set_t info = client_info(1);
    kesu_ptr h = open_client(&info);
    // Taken while the handle is still valid. The context belongs to the driver's pool, so it can
    // be inspected after the close, when the handle no longer leads to it.
    kesu_driver_client_context *c = context_of(h);
    ASSERT_NE(nullptr, c);
    offline_vote_data_t good = vote_data(1000, 100000);
    offline_vote_data_t bad = good;
    // Differs from the good data in the first step alone, so the refusal can only come from there.
    bad.bus_util_steps[0] = KESU_BU_STEP_UNUSED;
    kesu_client_info_set_t core_sel3 = client_info(1, 3u << KESU_CIS_CORE_SEL_SHIFT);
    // Written by the core cycles steps and checked after the loop. It starts at 0 so that a query
    // which succeeds without answering is noticed.
    uint32_t khz = 0;

    // The actions capture by reference, so the handle, the vote data and khz must outlive the
    // table.
    struct Step {
        const char *name;
        std::function<kesu_sts_t()> action;
        kesu_sts_t result;
        const char *line;
        kesu_client_state_t state;
    };
    const Step steps[] = {
        {"commit without vote data", [&] { return kesu_commit(h); }, kesu_sts_invalid_state,
         "Err: Invalid commit state", kesu_context_state_initialized},
        {"uncommit while initialized", [&] { return kesu_uncommit(h); }, kesu_sts_invalid_state,
         "Err: Invalid uncommit state", kesu_context_state_initialized},
        {"vote data without a first step", [&] { return kesu_set_bw_core_clk_vote_data(h, &bad); },
         kesu_sts_invalid_value, "Err: Invalid bu step 0", kesu_context_state_initialized},
        {"vote data", [&] { return kesu_set_bw_core_clk_vote_data(h, &good); }, kesu_sts_success, "",
         kesu_context_state_initialized},
        {"core cycles before commit", [&] { return kesu_get_core_cycle(h, &khz); }, kesu_sts_invalid_state, "",
         kesu_context_state_initialized},
        {"power before commit", [&] { return kesu_power_manage(h, 1); }, kesu_sts_invalid_state,
         "Err: set_power_manage: bad state", kesu_context_state_initialized},
        {"commit", [&] { return kesu_commit(h); }, kesu_sts_success, "Commit[0]", kesu_context_state_committed},
        {"commit again", [&] { return kesu_commit(h); }, kesu_sts_invalid_state, "Err: Invalid commit state",
         kesu_context_state_committed},
        {"vote data after commit", [&] { return kesu_set_bw_core_clk_vote_data(h, &good); },
         kesu_sts_invalid_state, "Err: Invalid set offline vote data state 4", kesu_context_state_committed},
        {"core cycles", [&] { return kesu_get_core_cycle(h, &khz); }, kesu_sts_success, "",
         kesu_context_state_committed},
        {"power on", [&] { return kesu_power_manage(h, 1); }, kesu_sts_success, "", kesu_context_state_committed},
        {"power off", [&] { return kesu_power_manage(h, 0); }, kesu_sts_success, "", kesu_context_state_committed},
        {"uncommit", [&] { return kesu_uncommit(h); }, kesu_sts_success, "", kesu_context_state_initialized},
        {"uncommit again", [&] { return kesu_uncommit(h); }, kesu_sts_invalid_state, "Err: Invalid uncommit state",
         kesu_context_state_initialized},
        {"core selection 3", [&] { return kesu_set_client_info(h, &core_sel3); }, kesu_sts_not_supported,
         "Err: Invalid coresel", kesu_context_state_initialized},
    };
    for (const Step &s : steps) {
        // No step expects this code, so a result that was not assigned cannot pass for a right
        // one.
        kesu_sts_t rc = kesu_sts_failure;
        const std::string out = stdout_of([&] { rc = s.action(); });
        EXPECT_EQ(s.result, rc) << s.name;
        EXPECT_TRUE(contains(out, s.line)) << s.name << ": " << out;
        // Read from the context itself, because a refused call could return the right code and
        // still have changed the state.
        EXPECT_EQ(s.state, c->state) << s.name;
    }
    EXPECT_EQ(100000u, khz) << "the committed clock vote";

    // Close: the context returns to the pool and leaves its list.
    close_client(h);
    EXPECT_FALSE(c->in_use);
    EXPECT_TRUE(list_of(1).empty());
}

// Three values travel in one word: a flag, a performance level and a ratio. The driver takes them
// apart, replaces zero ratio and fps by 1 and caps the level at 5.
TEST_F(ClientState, ClientInfoRatiosAndPerformanceLevels)
{
    struct Case {
        uint16_t ftrt;
        uint16_t fps;
        uint16_t ratio;
        uint16_t stored_fps;
        uint8_t level;
        uint16_t perf_bits;
    };
    // The bits depend on the flag and on whether a level is given, not on how high it is: with the
    // flag set, levels 3 and 7 both give 0x14 and level 0 gives 0x0C; with it clear, levels 2 and
    // 7 both give 0x10.
    const Case cases[] = {
        {0, 0, 1, 1, 0, 0},                                   // zeros are stored as 1
        {kesu_ftrt_ratio_word(false, 7, 20), 30, 20, 30, 5, 0x10},  // level above 5 stored as 5
        {kesu_ftrt_ratio_word(true, 7, 10), 1, 10, 1, 5, 0x14},
        {kesu_ftrt_ratio_word(true, 0, 10), 1, 10, 1, 0, 0x0C},
        {kesu_ftrt_ratio_word(true, 3, 10), 1, 10, 1, 3, 0x14},
        {kesu_ftrt_ratio_word(false, 2, 10), 1, 10, 1, 2, 0x10},
    };
    kesu_ptr h = open_client();
    kesu_driver_client_context *c = context_of(h);
    // One client takes all rows, so a set must fully replace the previous one. The row with level
    // 0 follows one that stored 5, and would fail if old level or flag bits stayed behind.
    for (const Case &k : cases) {
        kesu_client_info_set_t info = client_info(0, 0, k.ftrt, k.fps);
        ASSERT_EQ(kesu_sts_success, kesu_set_client_info(h, &info));
        EXPECT_EQ(k.ratio, c->pNonIsland->ftrtRatio) << k.ftrt;
        EXPECT_EQ(k.stored_fps, c->pNonIsland->fps) << k.ftrt;
        EXPECT_EQ(k.level, c->pNonIsland->perfLevel) << k.ftrt;
        EXPECT_EQ(k.perf_bits, c->flags & KESU_CLIENT_FLAG_PERF_MASK) << k.ftrt;
    }
    // Core selection 2 is accepted, whereas the state table above has 3 refused as not supported.
    kesu_client_info_set_t info = client_info(0, KESU_CIS_CORE_AFFINITY | (2u << KESU_CIS_CORE_SEL_SHIFT));
    ASSERT_EQ(kesu_sts_success, kesu_set_client_info(h, &info));
    EXPECT_EQ(2u, c->core_sel);
    EXPECT_EQ(1u, c->core_affinity);
}

// A new client of equal thread priority goes ahead of the older one; an
// invalid priority is refused and the client keeps its place.
TEST_F(ClientState, PriorityListsKeepOrderAndRefuseInvalidPriority)
{
    kesu_client_info_set_t p2 = client_info(2);
    kesu_ptr a = open_client(&p2);
    kesu_ptr b = open_client(&p2);
    kesu_ptr c = open_client(&p2);
    // Opened as a, b, c, the list reads c, b, a from its head.
    ASSERT_EQ((std::vector<kesu_driver_client_context *>{context_of(c), context_of(b), context_of(a)}), list_of(2));
    EXPECT_EQ(255u, context_of(a)->threadPriority);

    kesu_client_info_set_t p4 = client_info(4);
    std::string out = stdout_of([&] { EXPECT_EQ(kesu_sts_invalid_value, kesu_set_client_info(b, &p4)); });
    EXPECT_TRUE(contains(out, "Warn: Invalid priority[4]")) << out;
    // b is still between c and a. Had it been unlinked and put back, it would now stand at the
    // head, so the priority is checked before the list is touched.
    EXPECT_EQ((std::vector<kesu_driver_client_context *>{context_of(c), context_of(b), context_of(a)}), list_of(2));
    EXPECT_EQ(2u, context_of(b)->priority);

    // A client with queued jobs may not move.
    context_of(b)->numJobsEnqueued = 1;
    kesu_client_info_set_t p0 = client_info(0);
    out = stdout_of([&] { EXPECT_EQ(kesu_sts_invalid_state, kesu_set_client_info(b, &p0)); });
    EXPECT_TRUE(contains(out, "Err: Client may not update priority while executing jobs")) << out;
    // The count was only set by hand. Left at 1, it would make the move below fail as well.
    context_of(b)->numJobsEnqueued = 0;
    EXPECT_EQ(3u, list_of(2).size());

    ASSERT_EQ(kesu_sts_success, kesu_set_client_info(b, &p0));
    EXPECT_EQ((std::vector<kesu_driver_client_context *>{context_of(b)}), list_of(0));
    // b leaves from the middle, so c must now link directly to a.
    EXPECT_EQ((std::vector<kesu_driver_client_context *>{context_of(c), context_of(a)}), list_of(2));
}

TEST_F(ClientState, PoolHoldsThirtyTwoClients)
{
    // The fixture keeps the handles in handles_, which is how one from the middle can be closed
    // below.
    for (int i = 0; i < KESU_MAX_CLIENTS; i++) open_client();
    EXPECT_EQ(32u, kesu_driver_get_context()->num_clients);
    kesu_ptr h = nullptr;
    kesu_sts_t rc = kesu_sts_success;
    const std::string out = stdout_of([&] { rc = kesu_open(nullptr, &h); });
    EXPECT_EQ(kesu_sts_failure, rc);
    EXPECT_TRUE(contains(out, "Err: Get client failed, num clients [32]")) << out;
    // The freed context is taken again.
    const uint8_t id = context_of(handles_[5])->id;
    // Exactly one context is free after this, so the next open has to return it. Its id was read
    // beforehand, because the closed handle can no longer be looked up.
    close_client(handles_[5]);
    kesu_ptr again = open_client();
    EXPECT_EQ(id, context_of(again)->id);
}

TEST_F(ClientState, ClientInfoQueryAndOpenWithInfo)
{
    kesu_client_info_set_t info = client_info(3, KESU_CIS_NON_REALTIME_CLIENT | KESU_CIS_HALDRA_ENABLED);
    kesu_ptr h = open_client(&info);
    // The open writes into the caller's structure, so a caller who reuses it passes on the changed
    // flags, not the ones first set.
    EXPECT_EQ(0, info.flags & KESU_CIS_HALDRA_ENABLED) << "the driver reports its own monitor setting back";
    kesu_client_info_get_t got = {};
    ASSERT_EQ(kesu_sts_success, kesu_get_client_info(h, &got));
    EXPECT_EQ(context_of(h)->id, got.clientId);
    EXPECT_EQ(3u, context_of(h)->priority);
    EXPECT_TRUE(context_of(h)->flags & KESU_CLIENT_FLAG_NON_REALTIME);

    // An open whose client information is refused leaves no client behind.
    kesu_client_info_set_t bad = client_info(0, 3u << KESU_CIS_CORE_SEL_SHIFT);
    kesu_ptr h2 = nullptr;
    // The code of the refused client information reaches the caller, not the general failure that
    // a full pool gives.
    EXPECT_EQ(kesu_sts_not_supported, kesu_open(&bad, &h2));
    // Only h is counted: the context taken for the second open went back to the pool.
    EXPECT_EQ(1u, kesu_driver_get_context()->num_clients);
}

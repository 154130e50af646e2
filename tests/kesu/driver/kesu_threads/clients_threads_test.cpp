// Many clients at once on their own threads: open, client information, vote
// data, commit, queries, power, uncommit and close must leave the driver's
// totals, lists and pool exactly as they were.
#include <atomic>
#include <thread>

#include "driver_test_util.h"

// Eight threads each run twenty rounds of a client's whole life against one shared driver, while a
// client opened beforehand stays open throughout. The threads only count their failures. After
// joining them, the main thread checks that count, then reads the driver's context, which must
// show one client and no votes left, and closes the last client.
TEST(DriverThreads, ClientsOnManyThreadsLeaveNothingBehind)
{
    kesu_ptr keeper = nullptr;  // keeps the driver running between the rounds
    ASSERT_EQ(0, kesu_open(nullptr, &keeper));
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &failures] {
            for (int r = 0; r < kRounds; r++) {
                // Threads 0 to 7 pass 0, 1, 2, 3, 0, 1, 2, 3, so two threads share each value; odd
                // threads also OR in 2 << 2 = 8.
                kesu_client_info_set_t info =
                    client_info((uint8_t)(t % 4), (uint16_t)(KESU_CIS_CORE_AFFINITY | ((t & 1) ? 2u << 2 : 0u)));
                kesu_ptr h = nullptr;
                if (kesu_open(&info, &h) != 0) {
                    failures++;
                    continue;
                }
                offline_vote_data_t v = vote_data(1000, 1000);
                bus_util_data_t bu = {0, 1000, 0};
                uint32_t khz = 0;
                uint32_t sb = 256;
                // The first failing call skips the rest of the chain, so a round counts one
                // failure here; the close below still runs.
                if (kesu_set_bw_core_clk_vote_data(h, &v) != 0 || kesu_commit(h) != 0 ||
                    kesu_get_bus_utilization(h, &bu) != 0 || kesu_get_core_cycle(h, &khz) != 0 || khz != 1000 ||
                    kesu_power_manage(h, 1) != 0 || kesu_set_core_sb_size(h, sb) != 0 ||
                    kesu_power_manage(h, 0) != 0 || kesu_uncommit(h) != 0)
                    failures++;
                if (kesu_close(h) != 0) failures++;
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    kesu_driver_context *ctx = kesu_driver_get_context();
    // The one client left is keeper.
    EXPECT_EQ(1u, ctx->num_clients);
    const kesu_derva_core_votes_t zero = {};
    EXPECT_EQ(0, memcmp(&zero.votes, &ctx->coreVotes.votes, sizeof(zero.votes)));
    EXPECT_EQ(0u, kesu_lpm_tcm_vote_count());
    EXPECT_EQ(0u, ctx->cores[0].powerStateCtr);
    EXPECT_EQ(0u, ctx->cores[1].powerStateCtr);
    EXPECT_EQ(0, kesu_close(keeper));
}

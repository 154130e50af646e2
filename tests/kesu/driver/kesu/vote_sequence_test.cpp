// Random sequences of commit, uncommit and close over a few clients whose
// clocks follow the bus utilisation, so that some commits and withdrawals are
// refused while the other clients' votes are re-evaluated. After every step
// the core totals must be the sum of the committed votes, and once every
// client has closed they must be zero.
#include <random>

#include "driver_test_util.h"

namespace {

// Per slot and field, the sum of the committed clients' in-use votes.
kesu_derva_core_votes_t committed_sum()
{
    kesu_derva_core_votes_t sum = {};
    for (const kesu_driver_client_context &c : kesu_driver_get_context()->clients) {
        if (!c.in_use || c.clientVotes.state != kesu_vote_state_committed) continue;
        for (uint32_t s = 0; s < KESU_NUM_VOTE_SLOTS; s++) {
            const kesu_derva_vote_t &v = c.clientVotes.votes[s];
            if (!v.kpps) continue;
            sum.votes[s].ddr_bw_kbps += v.ddr_bw_kbps;
            sum.votes[s].tcm_bw_kbps += v.tcm_bw_kbps;
            sum.votes[s].pemra_ddr_bw_kbps += v.pemra_ddr_bw_kbps;
            sum.votes[s].ml_clock_vote_khz += v.ml_clock_vote_khz;
            sum.votes[s].kpps += v.kpps;
        }
    }
    return sum;
}

::testing::AssertionResult totals_match(const char *when)
{
    const kesu_derva_core_votes_t want = committed_sum();
    const kesu_derva_core_votes_t &got = kesu_driver_get_context()->coreVotes;
    for (uint32_t s = 0; s < KESU_NUM_VOTE_SLOTS; s++) {
        if (memcmp(&want.votes[s], &got.votes[s], sizeof(kesu_derva_vote_t)) != 0)
            return ::testing::AssertionFailure()
                   << when << ": slot " << s << " total " << got.votes[s].ml_clock_vote_khz << " kHz / "
                   << got.votes[s].ddr_bw_kbps << " kbps, committed votes " << want.votes[s].ml_clock_vote_khz
                   << " kHz / " << want.votes[s].ddr_bw_kbps << " kbps";
    }
    // A client counts as committed exactly when its votes do.
    for (const kesu_driver_client_context &c : kesu_driver_get_context()->clients) {
        if (!c.in_use) continue;
        const bool state = c.state == kesu_context_state_committed;
        const bool votes = c.clientVotes.state == kesu_vote_state_committed;
        if (state != votes)
            return ::testing::AssertionFailure() << when << ": client " << (unsigned)c.id << " state " << c.state
                                                 << " with vote state " << c.clientVotes.state;
    }
    return ::testing::AssertionSuccess();
}

// Two used steps: 10 percent and up, 20 percent and up (DDR above 2 million
// kbps at clock level 3), with a higher clock on the second.
offline_vote_data_t stepped_vote_data(std::mt19937 &rng)
{
    static const uint32_t kBw[] = {400000, 800000, 1200000};
    static const uint32_t kLow[] = {100000, 200000, 300000};
    static const uint32_t kHigh[] = {300000, 500000, 700000};
    offline_vote_data_t v = vote_data(kBw[rng() % 3], 0);
    v.bus_util_steps[1] = 20;
    const uint32_t low = kLow[rng() % 3];
    const uint32_t high = kHigh[rng() % 3];
    v.cycles_khz[0][0] = v.cycles_khz[0][1] = low;
    v.cycles_khz[1][0] = v.cycles_khz[1][1] = high;
    return v;
}

kesu_client_info_set_t random_info(std::mt19937 &rng)
{
    static const uint16_t kFlags[] = {0, KESU_CIS_CORE_AFFINITY, KESU_CIS_CORE_AFFINITY | (2u << 2)};
    return client_info(0, kFlags[rng() % 3]);
}

}  // namespace

class VoteSequences : public DriverTest {};

TEST_F(VoteSequences, TotalsStayTheSumOfCommittedVotes)
{
    constexpr int kSequences = 300;
    constexpr int kSteps = 16;
    constexpr int kClients = 4;
    std::mt19937 rng(20240611u);
    int refused = 0;
    int broken = 0;
    int left_over = 0;
    std::string first;  // the first broken step (reported after the output is released)
    testing::internal::CaptureStdout();
    for (int seq = 0; seq < kSequences; seq++) {
        kesu_ptr h[kClients] = {};
        for (int i = 0; i < kClients; i++) {
            kesu_client_info_set_t info = random_info(rng);
            h[i] = open_client(&info);
            offline_vote_data_t v = stepped_vote_data(rng);
            EXPECT_EQ(0, kesu_set_bw_core_clk_vote_data(h[i], &v));
        }
        bool seq_broken = false;
        for (int step = 0; step < kSteps; step++) {
            const int i = (int)(rng() % kClients);
            const uint32_t op = rng() % 5;
            std::string what;
            if (op < 3) {
                what = "commit";
                if (kesu_commit(h[i]) != kesu_sts_success) refused++;
            } else if (op == 3) {
                what = "uncommit";
                kesu_uncommit(h[i]);
            } else {
                what = "close and reopen";
                close_client(h[i]);
                kesu_client_info_set_t info = random_info(rng);
                h[i] = open_client(&info);
                offline_vote_data_t v = stepped_vote_data(rng);
                EXPECT_EQ(0, kesu_set_bw_core_clk_vote_data(h[i], &v));
            }
            const ::testing::AssertionResult ok = totals_match(
                ("sequence " + std::to_string(seq) + " step " + std::to_string(step) + " " + what + " of client " +
                 std::to_string(i))
                    .c_str());
            if (!ok && !seq_broken) {
                seq_broken = true;
                broken++;
                if (first.empty()) first = ok.message();
            }
        }
        for (kesu_ptr x : h) close_client(x);
        // The last close stops the driver; its totals stay for inspection.
        const kesu_derva_core_votes_t zero = {};
        if (memcmp(&zero.votes, &kesu_driver_get_context()->coreVotes.votes, sizeof(zero.votes)) != 0) left_over++;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, broken) << "sequences with totals other than the committed votes; first: " << first;
    EXPECT_EQ(0, left_over) << "sequences leaving totals after every client closed";
    EXPECT_GT(refused, 0) << "the sequences include refused commits";
}

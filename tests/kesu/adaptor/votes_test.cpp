// The clock and bandwidth votes of the precompiled path, from a VOTING_CYCLES
// table written by the model writer, sent to the fake driver.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "kesu_fake_driver.h"
#include "oru_adaptor.h"
#include "oru_model_writer.h"

namespace {

namespace fd = kesu_fake_driver;
namespace mw = oru_model_writer;

// One row of the table: the votes table to encode, the byte count and core setup to commit it
// with, and the vote the fake driver should then hold. Refused rows leave the expected values
// empty, since they are not compared.
struct VoteCase {
    const char *name;
    std::vector<uint32_t> macs;        // table columns
    std::vector<float> bu;             // steps
    // Row by row, one value in Hz per column: with two columns, {1e6, 2e6, 3e6, 4e6} gives step 0
    // 1000 and 2000 kHz, and step 1 3000 and 4000.
    std::vector<float> cycles;         // steps x columns
    uint64_t bytes;
    oru_mla_affinity_t affinity;
    uint32_t core1_macs;               // core 0 has 512
    bool accepted;
    std::vector<uint8_t> percent;      // expected steps (rest unused)
    std::vector<std::array<uint32_t, 2>> khz;
    uint32_t bw_kbps;
};

// Each row starts from a reset driver and a new adaptor handle, so neither the vote nor the call
// count can come from an earlier row.
TEST(AdaptorVotes, TableOfCases)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // An empty core mask with soft affinity leaves both cores in the vote, each taking the column
    // that equals its own MAC count. A core with no such column gets 0, as core 1 does with 256
    // MACs against a lone 512 column.
    const oru_mla_affinity_t soft{0, ORU_MLA_AFFINITY_SOFT};
    const VoteCase cases[] = {
        {"two steps, two columns", {512, 1024}, {0.25f, 0.5f}, {1e6f, 2e6f, 3e6f, 4e6f}, 5000, soft, 1024, true,
         {25, 50}, {{1000, 2000}, {3000, 4000}}, 5},
        {"no steps: only the bandwidth", {512}, {}, {}, 1, soft, 512, true, {}, {}, 1},
        {"core without a matching column", {512}, {0.5f}, {1500.2f}, 1000, soft, 256, true, {50}, {{2, 0}}, 1},
        {"hard affinity to core 1", {512}, {0.5f}, {1e6f}, 1000, {2, ORU_MLA_AFFINITY_HARD}, 512, true, {50},
         {{0, 1000}}, 1},
        {"0.125 rounds to 13 percent", {512}, {0.125f}, {0.f}, 1000, soft, 512, true, {13}, {{0, 0}}, 1},
        {"2^24 + 1 bytes count as 2^24", {512}, {}, {}, (1u << 24) + 1, soft, 512, true, {}, {}, 16778},
        {"0.004 is 0 percent: refused", {512}, {0.004f}, {1e6f}, 1000, soft, 512, false, {}, {}, 0},
        {"no bandwidth: refused", {512}, {0.5f}, {1e6f}, 0, soft, 512, false, {}, {}, 0},
        {"non-finite fraction refused", {512}, {nan}, {1e6f}, 1000, soft, 512, false, {}, {}, 0},
        {"negative cycles refused", {512}, {0.5f}, {-5.f}, 1000, soft, 512, false, {}, {}, 0},
        {"cycles beyond 32 bits refused", {512}, {0.5f}, {1e10f}, 1000, soft, 512, false, {}, {}, 0},
        {"both cores with hard affinity refused", {512}, {0.5f}, {1e6f}, 1000, {3, ORU_MLA_AFFINITY_HARD}, 512,
         false, {}, {}, 0},
    };
    for (const VoteCase &c : cases) {
        SCOPED_TRACE(c.name);
        fd::reset();
        fd::set_core_mac_count(1, c.core1_macs);
        adaptor_ctx_t h{};
        ASSERT_EQ(oru_adaptor_offload_manager_init(&h), ORU_SUCCESS);
        // Written after init, so that the row's affinity is the one in force at the commit. Hard
        // affinity to mask 2 votes for core 1 alone, and core 0 stays at 0.
        h.ctx_common.mla_affinity = c.affinity;
        mw::VotingCycles v;
        v.mac_counts = c.macs;
        v.bus_util = c.bu;
        v.cycles = c.cycles;
        const std::vector<uint8_t> table = mw::encode_voting_cycles(v);
        // gtest allows one stdout capture at a time, so it is closed right after the call, before
        // any check can leave the round.
        testing::internal::CaptureStdout();
        const ORU_RESULT r = oru_adaptor_offload_manager_commit_cycles_bw_new(&h, c.bytes, table.data(),
                                                                             static_cast<uint32_t>(table.size()));
        const std::string out = testing::internal::GetCapturedStdout();
        if (!c.accepted) {
            EXPECT_EQ(r, ORU_FAIL) << out;
            // A refusal has to come before the driver is called: no partly filled vote may be
            // sent.
            EXPECT_EQ(fd::count(fd::Service::kSetVoteData), 0u);
            oru_adaptor_offload_manager_deinit(&h);
            continue;
        }
        ASSERT_EQ(r, ORU_SUCCESS) << out;
        const offline_vote_data_t vote = fd::last_vote_data();
        // Bytes become kB rounded up: 1 byte votes 1, and 16777216 bytes vote 16778.
        EXPECT_EQ(vote.bw_kbps, c.bw_kbps);
        EXPECT_EQ(vote.mem_type, 0u);
        // Walks every step slot of the vote, not just those in the table, so leftovers in unused
        // slots are caught: they must hold the unused mark and 0 kHz for both cores.
        for (uint32_t b = 0; b < KESU_BU_STEPS; ++b) {
            const uint8_t want = b < c.percent.size() ? c.percent[b] : KESU_BU_STEP_UNUSED;
            EXPECT_EQ(vote.bus_util_steps[b], want) << "step " << b;
            for (uint32_t core = 0; core < 2; ++core) {
                const uint32_t k = b < c.khz.size() ? c.khz[b][core] : 0;
                EXPECT_EQ(vote.cycles_khz[b][core], k) << "step " << b << " core " << core;
            }
        }
        oru_adaptor_offload_manager_deinit(&h);
    }
}

// All the cases share one handle and one driver log, so the single count at the end covers every
// refusal.
TEST(AdaptorVotes, RefusesTablesTheSectionCannotHold)
{
    fd::reset();
    adaptor_ctx_t h{};
    ASSERT_EQ(oru_adaptor_offload_manager_init(&h), ORU_SUCCESS);
    struct Case {
        const char *name;
        // Applied to a valid one-step, one-column table, so each case differs from an accepted one
        // in a single respect.
        std::function<void(mw::VotingCycles &)> edit;
        // Size passed to the adaptor instead of the real one; without a value the encoded table's
        // own size is used.
        std::optional<uint32_t> size;
    };
    const Case cases[] = {
        {"13 steps", [](mw::VotingCycles &v) {
             // The cycles grow along with the steps (13 x 1 column), which keeps the table
             // consistent and leaves the step count as the only reason to refuse it.
             v.bus_util.assign(13, 0.5f);
             v.cycles.assign(13, 1e6f);
         }, std::nullopt},
        {"cycles offset past the end", [](mw::VotingCycles &v) { v.cycles_data_offset = 4000; }, std::nullopt},
        {"section shorter than its head", [](mw::VotingCycles &) {}, 12u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mw::VotingCycles v;
        v.mac_counts = {512};
        v.bus_util = {0.5f};
        v.cycles = {1e6f};
        c.edit(v);
        const std::vector<uint8_t> table = mw::encode_voting_cycles(v);
        testing::internal::CaptureStdout();
        const ORU_RESULT r = oru_adaptor_offload_manager_commit_cycles_bw_new(
            &h, 1000, table.data(), c.size ? *c.size : static_cast<uint32_t>(table.size()));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, ORU_FAIL);
        // The message ties the refusal to filling the vote from the table, since ORU_FAIL alone
        // could come from another step.
        EXPECT_NE(out.find("Failed at filling voting data"), std::string::npos) << out;
    }
    EXPECT_EQ(fd::count(fd::Service::kSetVoteData), 0u);
    oru_adaptor_offload_manager_deinit(&h);
}

}  // namespace

// Jobs whose nodes ask for the done interrupt more than once reach the driver
// with one done: no interrupt arrives unacknowledged, the job completes as a
// failure where it failed, and the core serves the next job.
#include <string>

#include "sim_driver_fixture.h"

namespace simdrv {
namespace {

size_t count_of(const std::string &s, const std::string &part)
{
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) n++;
    return n;
}

TEST_F(SimDriverTest, JobsAskingForDoneMoreThanOnceCompleteOnce)
{
    struct Case {
        const char *name;
        bool cyclic;        // the last node links back to the first
        bool fail_second;   // the second node fails
        size_t executed;    // node executions in the core
    };
    const Case cases[] = {
        {"failure after an interrupt-enabled node", false, true, 2},
        {"cyclic chain with interrupt-enabled nodes", true, false, KESU_MAX_NODES_PER_JOB},
    };
    JobMem mem(2 * Job::kBlock);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        core_log().reset();
        Job bad;
        bad.build(mem, 0, 2, 40, seq_core(0, true));
        // Both nodes ask for the done interrupt (the builder marks the last).
        kesu_cfg_field_set(bad.cfg(0), KESU_CFG_IRQ_enable, 1);
        if (k.cyclic)
            kesu_cfg_field_set(bad.cfg(1), KESU_CFG_nextCfgPtr, static_cast<int64_t>(mem.addr(bad.off) / 64));
        if (k.fail_second) core_log().failing.insert(41);
        testing::internal::CaptureStdout();
        const kesu_sts_t rc = run_sync(h_, &bad.info);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(kesu_sts_success, rc);
        EXPECT_EQ(k.executed, core_log().count());
        EXPECT_EQ(0u, count_of(out, "NOT ACKNOWLEDGED")) << out.substr(0, 2000);
        EXPECT_EQ(0u, count_of(out, "PROBLEM")) << out.substr(0, 2000);

        // The core and the slot serve the next job, which completes normally.
        core_log().reset();
        Job good;
        good.build(mem, 1, 2, 50, seq_core(0, true));
        testing::internal::CaptureStdout();
        EXPECT_EQ(kesu_sts_success, run_sync(h_, &good.info));
        const std::string next = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(good.output_ok());
        EXPECT_FALSE(contains(next, "PROBLEM")) << next;
    }
}

}  // namespace
}  // namespace simdrv

/*
 * Checks how a client's performance settings are stored in an adaptor context and read back.
 * Out-of-range fields are replaced one by one while the call still succeeds, a committed context
 * takes over only a new priority, and null arguments are refused. The contexts are plain zeroed
 * structs, with no driver set up.
 */
#include <gtest/gtest.h>

#include "oru_adaptor.h"

namespace {

offload_manager_client_config cfg(uint16_t ftrt, uint32_t fps, uint8_t priority, uint8_t nrt)
{
    offload_manager_client_config c{};
    c.ftrt_ratio = ftrt;
    c.frames_per_second = fps;
    c.priority = priority;
    c.non_real_time_flag = nrt;
    return c;
}

}  // namespace

TEST(AdaptorPerfCfg, StoresValidSettingsAndDefaultsInvalidOnes)
{
    struct Case {
        offload_manager_client_config in;
        offload_manager_client_config stored;
    };
    // Each invalid row spoils one field only, so the other three must come back unchanged:
    // priority 4 becomes 0, yet ratio 4 and fps 100 stay.
    const Case cases[] = {
        {cfg(4, 100, 3, 1), cfg(4, 100, 3, 1)},
        {cfg(4, 100, 4, 0), cfg(4, 100, 0, 0)},  // priority above high: default
        {cfg(4, 0, 2, 0), cfg(4, 1, 2, 0)},      // fps 0: 1
        {cfg(0, 30, 1, 0), cfg(1, 30, 1, 0)},    // ftrt ratio 0: 1
    };
    for (const Case &c : cases) {
        adaptor_ctx_t h{};
        offload_manager_client_config in = c.in;
        ASSERT_EQ(oru_adaptor_set_client_perf_cfg(&h, &in), ORU_SUCCESS);
        offload_manager_client_config out{};
        ASSERT_EQ(oru_adaptor_get_client_perf_cfg(&h, &out), ORU_SUCCESS);
        EXPECT_EQ(out.ftrt_ratio, c.stored.ftrt_ratio);
        EXPECT_EQ(out.frames_per_second, c.stored.frames_per_second);
        EXPECT_EQ(out.priority, c.stored.priority);
        EXPECT_EQ(out.non_real_time_flag, c.stored.non_real_time_flag);
    }
}

TEST(AdaptorPerfCfg, CommittedClientChangesOnlyItsPriority)
{
    adaptor_ctx_t h{};
    offload_manager_client_config first = cfg(2, 50, 1, 0);
    ASSERT_EQ(oru_adaptor_set_client_perf_cfg(&h, &first), ORU_SUCCESS);
    // The flag is set by hand, and only after the first settings are stored, since from here on
    // the setter keeps all but the priority.
    h.ctx_common.flags |= ADAPTOR_FLAG_COMMITTED;
    offload_manager_client_config second = cfg(8, 200, 3, 1);
    ASSERT_EQ(oru_adaptor_set_client_perf_cfg(&h, &second), ORU_SUCCESS);
    // Ratio 2, fps 50 and flag 0 remain from the first call; priority 3 comes from the second.
    EXPECT_EQ(h.ctx_common.client_perf_cfg.ftrt_ratio, 2);
    EXPECT_EQ(h.ctx_common.client_perf_cfg.frames_per_second, 50u);
    EXPECT_EQ(h.ctx_common.client_perf_cfg.priority, 3);
    EXPECT_EQ(h.ctx_common.client_perf_cfg.non_real_time_flag, 0);
}

TEST(AdaptorPerfCfg, RefusesNullArguments)
{
    adaptor_ctx_t h{};
    offload_manager_client_config c = cfg(1, 1, 0, 0);
    EXPECT_EQ(oru_adaptor_set_client_perf_cfg(nullptr, &c), ORU_FAIL);
    EXPECT_EQ(oru_adaptor_set_client_perf_cfg(&h, nullptr), ORU_FAIL);
    EXPECT_EQ(oru_adaptor_get_client_perf_cfg(&h, nullptr), ORU_FAIL);
}

// The fake driver's translation works as the driver's client library does, so
// HAL tests that commit job sets see what the real driver would write.
#include <gtest/gtest.h>

#include "accmem.h"
#include "hal_test_util.h"
#include "kesu_fake_driver.h"
#include "kesu_hw_cfg_intf.h"

namespace {

namespace fake = kesu_fake_driver;

// Checks the fake driver that other HAL tests rely on: translating a chain of configurations,
// cache operations and scripted failures. A Chain builds up to three linked nodes, each with a
// configuration and buffer addresses; translation walks the links and writes the addresses into
// the configurations, where the tests read them back. The call log and the scripted failures are
// shared by all tests, so each one resets the fake first.
const kesu_ptr kOne = reinterpret_cast<kesu_ptr>(1);

struct Chain {
    Kesu_HW_Config_V6 *cfgs;
    kesu_config_virt_addr_info_t nodes[3]{};
    uint8_t *buf;
    // Takes 1 to 3 nodes, the size of the nodes array. Memory comes from accmem because the
    // addresses are cut to 32 bits below and must survive that. Node i has its input at 256 * i
    // and its output 128 bytes later, while all nodes share the weights at 2048 and the bias at
    // 3072.
    explicit Chain(uint32_t n) {
        cfgs = static_cast<Kesu_HW_Config_V6 *>(accmem_alloc(n * 128, 64));
        buf = static_cast<uint8_t *>(accmem_alloc(4096, 64));
        for (uint32_t i = 0; i < n; i++) {
            kesu_hw_cfg_init(&cfgs[i], 1);
            hw_cfg_set_op_type(&cfgs[i], GEMM_V2_OP);
            hw_cfg_set_node_id(&cfgs[i], 10 + i);
            hw_cfg_set_output_write_en(&cfgs[i], 1);
            nodes[i].config_ptr = &cfgs[i];
            nodes[i].inputAddr = (uint32_t)(uintptr_t)(buf + 256 * i);
            nodes[i].outputAddr = (uint32_t)(uintptr_t)(buf + 256 * i + 128);
            nodes[i].weightAddr = (uint32_t)(uintptr_t)(buf + 2048);
            nodes[i].biasAddr = (uint32_t)(uintptr_t)(buf + 3072);
            // The last node keeps its null link, which ends the walk.
            if (i + 1 < n) nodes[i].next_virt_addr_info_ptr = &nodes[i + 1];
        }
    }
    ~Chain() {
        accmem_free(cfgs);
        accmem_free(buf);
    }
};

TEST(FakeDriver, TranslatesAChainAsTheDriverDoes) {
    fake::reset();
    Chain c(3);
    // In default mode the count of 0 stands for the whole chain. The last two members are results
    // that the call fills in.
    kesu_cmd_translate_config_t cmd{c.nodes, 0, KESU_JOB_TRANSLATE_MODE_DEFAULT, 0, 0};
    ASSERT_EQ(kesu_translate_cfgs(reinterpret_cast<kesu_ptr>(7), &cmd), kesu_sts_success);
    // The head address is returned in units of 16 bytes; nothing is lost, as the configurations
    // start on a 64-byte boundary.
    EXPECT_EQ(cmd.kesu_config_head_phys_addr, (uint32_t)(uintptr_t)c.cfgs / 16);
    // The job takes the id of the last node, 10 + 2 = 12.
    EXPECT_EQ(cmd.job_id, 12u);
    for (uint32_t i = 0; i < 3; i++) {
        const Kesu_HW_Config_V6 *cfg = &c.cfgs[i];
        EXPECT_EQ(hw_cfg_get_in_addr(cfg), c.nodes[i].inputAddr);
        EXPECT_EQ(hw_cfg_get_out_addr(cfg), c.nodes[i].outputAddr);
        EXPECT_EQ(hw_cfg_get_wgt_addr(cfg), c.nodes[i].weightAddr);
        EXPECT_EQ(kesu_cfg_field_get_bits(cfg, KESU_CFG_biasAddr) * 32, c.nodes[i].biasAddr);
        EXPECT_EQ(hw_cfg_get_nextCfg(cfg), i < 2 ? (uint32_t)(uintptr_t)&c.cfgs[i + 1] : 0u);
        // Only the last configuration raises an interrupt, so a job signals once, at its end.
        EXPECT_EQ(kesu_cfg_field_get_bits(cfg, KESU_CFG_IRQ_enable), i == 2 ? 1u : 0u);
    }
    const auto log = fake::calls_of(fake::Service::kTranslateCfgs);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].handle, reinterpret_cast<kesu_ptr>(7));
    EXPECT_EQ(log[0].ptr, c.nodes);
}

TEST(FakeDriver, PartialTranslationAndRefusals) {
    fake::reset();
    Chain c(3);
    // Partial mode translates the first 2 nodes only and sets no interrupt, not even on the last
    // one it reaches.
    kesu_cmd_translate_config_t part{c.nodes, 2, KESU_JOB_TRANSLATE_MODE_PARTIAL, 0, 0};
    ASSERT_EQ(kesu_translate_cfgs(kOne, &part), kesu_sts_success);
    EXPECT_EQ(hw_cfg_get_in_addr(&c.cfgs[1]), c.nodes[1].inputAddr);
    EXPECT_EQ(hw_cfg_get_in_addr(&c.cfgs[2]), 0u);
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(kesu_cfg_field_get_bits(&c.cfgs[i], KESU_CFG_IRQ_enable), 0u);

    // Unlike default mode, partial mode refuses a count of 0.
    kesu_cmd_translate_config_t zero{c.nodes, 0, KESU_JOB_TRANSLATE_MODE_PARTIAL, 0, 0};
    EXPECT_EQ(kesu_translate_cfgs(kOne, &zero), kesu_sts_failure);
    kesu_cmd_translate_config_t mode{c.nodes, 0, 2, 0, 0};
    EXPECT_EQ(kesu_translate_cfgs(kOne, &mode), kesu_sts_failure);
    c.nodes[1].inputAddr = 0;
    kesu_cmd_translate_config_t missing{c.nodes, 0, KESU_JOB_TRANSLATE_MODE_DEFAULT, 0, 0};
    EXPECT_EQ(kesu_translate_cfgs(kOne, &missing), kesu_sts_failure);
    // Restores a valid input address first, so that the cycle is the only reason left for the
    // refusal.
    c.nodes[1].inputAddr = c.nodes[0].inputAddr;
    c.nodes[2].next_virt_addr_info_ptr = &c.nodes[0];  // a cycle is refused, not walked for ever
    const std::string out = capture_stdout([&] { EXPECT_EQ(kesu_translate_cfgs(kOne, &missing), kesu_sts_failure); });
    EXPECT_NE(out.find("walked past"), std::string::npos);
    fake::fail_next(fake::Service::kTranslateCfgs, kesu_sts_timeout);
    EXPECT_EQ(kesu_translate_cfgs(kOne, &part), kesu_sts_timeout);
}

TEST(FakeDriver, CacheOperationsAreLoggedPerEntryAndStopAtAFailure) {
    fake::reset();
    uint8_t a[64], b[64], d[64];
    kesu_cmd_cache_op_t e3{nullptr, d, 64, 3};
    kesu_cmd_cache_op_t e2{&e3, b, 64, 2};
    // Linked as e1, e2, e3, so one call from e1 makes three log entries.
    kesu_cmd_cache_op_t e1{&e2, a, 64, 1};
    EXPECT_EQ(kesu_perform_cache_ops(&e1), kesu_sts_success);
    EXPECT_EQ(fake::count(fake::Service::kPerformCacheOps), 3u);
    fake::reset();
    // Scripts two failures. The first stops the walk at e1, which is still logged, so the count is
    // 1; the second stays pending for the next call.
    fake::fail_next(fake::Service::kPerformCacheOps, kesu_sts_failure, 2);
    EXPECT_EQ(kesu_perform_cache_ops(&e1), kesu_sts_failure);
    EXPECT_EQ(fake::count(fake::Service::kPerformCacheOps), 1u);
    EXPECT_EQ(kesu_perform_cache_ops(nullptr), kesu_sts_failure);  // the second scripted failure
    // With no scripted failure left, an empty list succeeds.
    EXPECT_EQ(kesu_perform_cache_ops(nullptr), kesu_sts_success);
}

}  // namespace

// The cycle and bandwidth estimator over chains the GEMM configurator wrote:
// bytes against the layer's own tensor sizes, cycles against the node model
// of each written node, on the core the fake driver reports.
#include <cstdlib>

#include "gemm_fixture.h"
#include "kesu_fake_driver.h"
#include "kesu_hal_legacy_estimator.h"

namespace hal_legacy::gemm_test {
namespace {

namespace fake = kesu_fake_driver;
const kesu_ptr kDrv = reinterpret_cast<kesu_ptr>(7);

class EstimatorOverGemm : public testing::Test {
protected:
    kesu_hal_cycle_clk_info_t *cyc = nullptr;
    void SetUp() override {
        fake::reset();
        fake::set_core_mac_count(0, 1024);
        fake::set_core_mac_count(1, 1024);
        kesu_hal_core_info_forget_for_test();
        ASSERT_EQ(kesu_hal_update_core_type_info(kDrv), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_init_cycle_calc_handle(&cyc, calloc, free), ::HAL_SUCCESS);
    }
    void TearDown() override {
        kesu_hal_deinit_cycle_calc_handle(cyc);
        kesu_hal_core_info_forget_for_test();
    }
};

TEST_F(EstimatorOverGemm, OneNodeMovesEachTensorOnceAndTakesItsModelledCycles) {
    // 16 x 64 by 32 x 64, 8-bit, with a bias: one node of the whole product.
    GemmLayer l({16, 64}, {32, 64});
    l.allocate();
    l.with_bias(32);
    kesu_hal_op_req req{};
    ASSERT_EQ(kesu_hal_get_req(&l.op, KESU_HAL_GEMM_SUPER, &req, kDrv, nullptr), HAL_SUCCESS);
    LowMem mem(req.static_mem_size);
    kesu_hal_t op = nullptr;
    kesu_hal_op_kesu_info info{};
    ASSERT_EQ(kesu_hal_op_init_legacy(&op, &l.op, KESU_HAL_GEMM_SUPER, mem.p, &req, &info, kDrv), HAL_SUCCESS);
    ASSERT_NE(op, nullptr);
    ASSERT_NE(op->op_list, nullptr);
    ASSERT_EQ(op->op_list->num_jobs, 1);

    uint64_t BW[TOTAL_MEM_TYPES] = {};
    ASSERT_EQ(kesu_hal_calc_bw(op, -1, BW), HAL_SUCCESS);
    EXPECT_EQ(BW[MEMORY_TYPE_DDR], 16u * 64u + 32u * 64u + 16u * 32u + 4u * 32u);
    EXPECT_EQ(BW[MEMORY_TYPE_TCM], 0u);

    const Kesu_HW_Config_V6 *node = op->job_set->virt_addrs->config_ptr;
    const kesu_hal_core_type core = KESU_CORE_BIG;  // both cores have 1024 MACs
    uint64_t want = 0;
    ASSERT_EQ(kesu_hal_get_core_cycles_gemm(node, 100, 100, 0.5f, 0.25f, 0.25f, 256, &want, 0, core, nullptr),
              ::HAL_SUCCESS);
    const float util[3] = {0.5f, 0.5f, 0.0f};
    uint64_t c[3][2];
    ASSERT_EQ(kesu_hal_calc_cycle(op, -1, util, c, cyc), HAL_SUCCESS);
    ASSERT_GT(want, 0u);
    EXPECT_EQ(c[0][0] + c[0][1], want);
    EXPECT_EQ(c[1][0] + c[1][1], 0u);
}

}  // namespace
}  // namespace hal_legacy::gemm_test

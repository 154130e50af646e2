// The bytes a node moves between memory and the core: a node after one that
// loops its output back into the core takes its input from there and reads
// none from memory; a node that loops back without storing writes none.
// Spans worked by hand for 4 rows of 32 8-bit samples, rows packed.
#include <gtest/gtest.h>

#include "kesu_hal_node_spans.h"
#include "kesu_hw_cfg_intf.h"

namespace {

constexpr uint32_t kSpanGemm = 2, kSpanAdd = 7;

// A node of 4 rows of 32 signed 8-bit samples (a GEMM of 16 weight rows);
// an addition takes a constant as its second operand.
Kesu_HW_Config_V6 span_node(uint32_t type) {
    Kesu_HW_Config_V6 c{};
    EXPECT_EQ(hw_cfg_set_op_type(&c, type), HAL_SUCCESS);
    EXPECT_EQ(hw_cfg_set_N(&c, 4), HAL_SUCCESS);
    EXPECT_EQ(hw_cfg_set_K(&c, 32), HAL_SUCCESS);
    EXPECT_EQ(hw_cfg_set_in_bw(&c, 8, 1), HAL_SUCCESS);
    EXPECT_EQ(hw_cfg_set_out_bw(&c, 8, 1), HAL_SUCCESS);
    if (type == kSpanGemm) {
        EXPECT_EQ(hw_cfg_set_M(&c, 16), HAL_SUCCESS);
        EXPECT_EQ(hw_cfg_set_wgt_bw(&c, 8, 1), HAL_SUCCESS);
        set_cfg_weight_interleave_dis(&c, 1);
    } else {
        const uint8_t on = 1;
        hw_cfg_set_elem_const_enable(&c, &on);
    }
    return c;
}

TEST(NodeMemSpans, AnInputFedByTheLoopBackIsNotReadFromMemory) {
    const Kesu_HW_Config_V6 plain = span_node(kSpanAdd);
    Kesu_HW_Config_V6 looping = span_node(kSpanAdd), looping_stored = span_node(kSpanAdd);
    hw_cfg_set_loopback_params(&looping, 1, 0, 1);
    hw_cfg_set_loopback_params(&looping_stored, 1, 1, 1);
    struct Case {
        const char *what;
        uint32_t type;
        const Kesu_HW_Config_V6 *prev;
        uint64_t in, out;
    } cases[] = {
        // 4 x 32 bytes in and out.
        {"addition, first of its chain", kSpanAdd, nullptr, 128, 128},
        {"addition after a node that stores", kSpanAdd, &plain, 128, 128},
        {"addition after a loop-back", kSpanAdd, &looping, 0, 128},
        {"addition after a loop-back that also stores", kSpanAdd, &looping_stored, 0, 128},
        // GEMM: 4 x 16 outputs.
        {"GEMM after a node that stores", kSpanGemm, &plain, 128, 64},
        {"GEMM after a loop-back", kSpanGemm, &looping, 0, 64},
    };
    for (const Case &c : cases) {
        const Kesu_HW_Config_V6 cfg = span_node(c.type);
        kesu_hal_buf_span all{}, mem{};
        ASSERT_EQ(kesu_hal_node_spans(&cfg, &all), HAL_SUCCESS) << c.what;
        ASSERT_EQ(kesu_hal_node_mem_spans(&cfg, c.prev, &mem), HAL_SUCCESS) << c.what;
        EXPECT_EQ(mem.span[KESU_HAL_BUF_IN], c.in) << c.what;
        EXPECT_EQ(mem.span[KESU_HAL_BUF_OUT], c.out) << c.what;
        // Only the input changes.
        EXPECT_EQ(mem.span[KESU_HAL_BUF_WGT], all.span[KESU_HAL_BUF_WGT]) << c.what;
        EXPECT_EQ(all.span[KESU_HAL_BUF_IN], 128u) << c.what;
        EXPECT_EQ(kesu_hal_node_input_looped_back(c.prev), c.in == 0) << c.what;
    }
    // The looping node itself stores nothing, and reads its own input.
    kesu_hal_buf_span s{};
    ASSERT_EQ(kesu_hal_node_mem_spans(&looping, &plain, &s), HAL_SUCCESS);
    EXPECT_EQ(s.span[KESU_HAL_BUF_IN], 128u);
    EXPECT_EQ(s.span[KESU_HAL_BUF_OUT], 0u);
}

}  // namespace

// Which buffers binding asks for, by node type: a weight only where the cores
// read one (not for pools, direct post-processing, flip and rotation, nor for
// an element-wise node whose second operand is the constant).
#include <gtest/gtest.h>

#include "kesu_hal_walk.h"
#include "kesu_hw_cfg_intf.h"

namespace {

TEST(BindingBuffers, WeightOnlyWhereTheNodeReadsOne)
{
    const struct Row {
        uint32_t type;
        bool elem_const;
        bool weight;
    } rows[] = {
        {GEMM_V2_OP, false, true},        {GEMV_V2_OP, false, true},
        {CONV_OP, false, true},           {CONV_DEPTHWISE_OP, false, true},
        {TRANS_CONV_OP, false, true},     {CV_SCALING_OP, false, true},
        {ELEMENTWISE_ADD, false, true},   {ELEMENTWISE_ADD, true, false},
        {GEMM_DIAG_WGT_OP, false, true},  {MAXPOOL_OP, false, false},
        {AVGPOOL_OP, false, false},       {DIRECT_POST_PROC_OP, false, false},
        {CV_FLIP_OP, false, false},       {CV_ROTATION_OP, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << r.type << (r.elem_const ? " with the constant" : ""));
        Kesu_HW_Config_V6 cfg;
        kesu_hw_cfg_init(&cfg, 1);
        ASSERT_EQ(hw_cfg_set_op_type(&cfg, r.type), HAL_SUCCESS);
        if (r.elem_const) kesu_cfg_field_set(&cfg, KESU_CFG_elementwise_const_enable, 1);
        const uint32_t mask = kesu_hal_node_buf_mask(&cfg);
        EXPECT_EQ((mask & KESU_HAL_OFF_WGT) != 0, r.weight);
        EXPECT_EQ(mask & (KESU_HAL_OFF_IN | KESU_HAL_OFF_OUT), KESU_HAL_OFF_IN | KESU_HAL_OFF_OUT);
    }
}

}  // namespace

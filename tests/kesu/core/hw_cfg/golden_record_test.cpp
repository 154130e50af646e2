// Whole node configurations built field by field through the accessors, compared
// byte for byte with records worked out by hand from the bit layout.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "kesu_hw_cfg_intf.h"

namespace {

// Expected record: all zero except the listed bytes.
Kesu_HW_Config_V6 expect_bytes(const std::map<int, uint8_t> &nonzero) {
    Kesu_HW_Config_V6 e;
    std::memset(e.bytes, 0, sizeof(e.bytes));
    for (const auto &[i, v] : nonzero) e.bytes[i] = v;
    return e;
}

std::string diff(const Kesu_HW_Config_V6 &got, const Kesu_HW_Config_V6 &want) {
    std::string s;
    char line[64];
    for (int i = 0; i < 128; i++)
        if (got.bytes[i] != want.bytes[i]) {
            std::snprintf(line, sizeof(line), "byte %d: got 0x%02X want 0x%02X\n", i, got.bytes[i], want.bytes[i]);
            s += line;
        }
    return s;
}

}  // namespace

// A matrix product node. By hand:
//   operationType 2                               -> byte 0  = 0x02
//   actv_sel 15                                   -> byte 7  = 0x0F
//   bias_en (from the bias address)               -> byte 6  = 0x80
//   N 16 at bit 64                                -> byte 8  = 0x10
//   M 64 -> field 32 at bit 74 (byte 9 bit 2)     -> byte 9  = 0x80
//   K 256 -> field 128 at bit 86 (byte 10 bit 6)  -> 128 << 6 = 0x2000 -> byte 11 = 0x20
//   widths: in 8 signed (code 3), out 16 signed (code 4), wgt 8 signed (code 3)
//     byte 29 = 3 | 4 << 3 | (3 & 3) << 6 = 0xE3; byte 30 = (3 >> 2) | 1<<1 | 1<<2 | 1<<3 = 0x0E
//   bias 0x40000 -> field 0x2000 at bit 278 (34.6): 0x2000 << 6 = 0x80000 -> byte 36 = 0x08
//   out 0x20000 -> field 0x2000 at bit 316 (39.4): 0x2000 << 4 = 0x20000 -> byte 41 = 0x02
//   in 0x10000 -> field 0x1000 at bit 346 (43.2): 0x1000 << 2 = 0x4000 -> byte 44 = 0x40
//   wgt 0x30000 -> field 0x3000 at byte 47 -> byte 48 = 0x30
//   weight size 0x012345 -> bytes 51..53 = 45 23 01
//   quantizationScale 1 -> byte 54 = 0x01; quantizationOffset -2 -> bytes 56, 57 = FE FF
//   next 0x12340 -> field 0x48D at byte 60 -> bytes 60, 61 = 8D 04
//   nodeID 5 -> byte 91 = 0x05; clientID 3 at 92.2 -> byte 92 = 0x0C
//   in row stride 256 -> field 32 at byte 93 -> 0x20
//   out row stride 512 -> field 64 at 95.2: 64 << 2 = 0x100 -> byte 96 = 0x01
TEST(KesuCfgGolden, MatrixProductNode) {
    Kesu_HW_Config_V6 c;
    kesu_hw_cfg_init(&c, 1);
    ASSERT_EQ(hw_cfg_set_op_type(&c, GEMM_V2_OP), HAL_SUCCESS);
    kesu_cfg_field_set(&c, KESU_CFG_actv_sel, DISABLE_ACT);
    ASSERT_EQ(hw_cfg_set_N(&c, 16), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_M(&c, 64), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_K(&c, 256), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_in_bw(&c, 8, 1), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_out_bw(&c, 16, 1), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_wgt_bw(&c, 8, 1), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_bias_addr(&c, 0x40000), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_out_addr(&c, 0x20000), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_in_addr(&c, 0x10000), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_wgt_addr(&c, 0x30000), HAL_SUCCESS);
    const uint32_t wsize = 0x012345;
    ASSERT_EQ(hw_cfg_set_wgt_size(&c, &wsize), HAL_SUCCESS);
    kesu_cfg_field_set(&c, KESU_CFG_quantizationScale, 1);
    kesu_cfg_field_set(&c, KESU_CFG_quantizationOffset, -2);
    const uint64_t next = 0x12340;
    ASSERT_EQ(hw_cfg_set_nextCfg(&c, &next, 0), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_node_id(&c, 5), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_client_id(&c, 3), HAL_SUCCESS);
    const uint32_t s_in = 256, s_out = 512;
    ASSERT_EQ(hw_cfg_set_in_row_stride(&c, &s_in), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_out_row_stride(&c, &s_out), HAL_SUCCESS);

    const Kesu_HW_Config_V6 want = expect_bytes({{0, 0x02},  {6, 0x80},  {7, 0x0F},  {8, 0x10},  {9, 0x80},
                                                 {11, 0x20}, {29, 0xE3}, {30, 0x0E}, {36, 0x08}, {41, 0x02},
                                                 {44, 0x40}, {48, 0x30}, {51, 0x45}, {52, 0x23}, {53, 0x01},
                                                 {54, 0x01}, {56, 0xFE}, {57, 0xFF}, {60, 0x8D}, {61, 0x04},
                                                 {91, 0x05}, {92, 0x0C}, {93, 0x20}, {96, 0x01}});
    EXPECT_EQ(diff(c, want), "");

    // And the getters give the natural units back.
    EXPECT_EQ(hw_cfg_get_N(&c), 16);
    EXPECT_EQ(hw_cfg_get_M(&c), 64u);
    EXPECT_EQ(hw_cfg_get_K(&c), 256u);
    EXPECT_EQ(hw_cfg_get_in_addr(&c), 0x10000u);
    EXPECT_EQ(hw_cfg_get_out_addr(&c), 0x20000u);
    EXPECT_EQ(hw_cfg_get_wgt_addr(&c), 0x30000u);
    EXPECT_EQ(hw_cfg_get_bias_addr(&c), 0x40000u);
    EXPECT_EQ(hw_cfg_get_nextCfg(&c), 0x12340u);
    EXPECT_EQ(hw_cfg_get_in_row_stride(&c), 256u);
    EXPECT_EQ(hw_cfg_get_out_row_stride(&c), 512u);
    EXPECT_EQ(hw_cfg_get_in_bw(&c), 8);
    EXPECT_EQ(hw_cfg_get_out_bw(&c), 16);
    EXPECT_EQ(hw_cfg_get_wgt_size(&c), 0x012345u);
}

// A repeated convolution node that ends its chain. By hand:
//   operationType 4 -> byte 0 = 0x04; last node + IRQ -> byte 3 = 0x0C
//   BN_Scaling_mode 1 at 6.2 -> byte 6 = 0x04
//   widths: in 8 unsigned (3), out 8 signed (3), wgt 8 signed (3); shift 8 -> MAC_out_R_shift_On
//     byte 29 = 3 | 3 << 3 | 3 << 6 = 0xDB; byte 30 = 1<<2 | 1<<3 | 1<<7 = 0x8C
//   post-processing buffer 0x8000 with no bias -> bias field 0x400 at 34.6:
//     0x400 << 6 = 0x10000 -> byte 36 = 0x01 (bias_en stays clear)
//   channel-slice strides 64, 128 -> 8 at 97.4 (byte 97 = 0x80), 16 at 99.1 (byte 99 = 0x20)
//   repeat padding -> byte 104 = 0x02
//   repeat: count 3 (byte 106); in 0x100 -> 0x10 (byte 107); wgt 0x200 -> 0x20 at 109.4:
//     0x200 -> byte 110 = 0x02; out 0x40 -> 4 (byte 112); bias 64 -> 2 (byte 115);
//     batch norm 128 = 2 x bias -> code 2 at 114.6 -> byte 114 = 0x80; start, end -> byte 117 = 0x03
TEST(KesuCfgGolden, RepeatedConvolutionLastNode) {
    Kesu_HW_Config_V6 c;
    kesu_hw_cfg_init(&c, 0);
    ASSERT_EQ(hw_cfg_set_op_type(&c, CONV_OP), HAL_SUCCESS);
    kesu_cfg_field_set(&c, KESU_CFG_BN_Scaling_mode, 1);
    ASSERT_EQ(hw_cfg_set_in_bw(&c, 8, 0), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_out_bw(&c, 8, 1), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_wgt_bw(&c, 8, 1), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_cu_r_shift_on(&c, 8), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_pp_buf_addr(&c, 0x8000), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_conv_slice_strides(&c, 64, 128), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_conv_padding_mode(&c, 1), HAL_SUCCESS);
    ASSERT_EQ(set_cfg_repeat_job_params(&c, 3, 0x100, 0x200, 0x40, 64, 128, 1, 1), HAL_SUCCESS);
    set_cfg_last_node(&c);

    const Kesu_HW_Config_V6 want =
        expect_bytes({{0, 0x04},   {3, 0x0C},   {6, 0x04},   {29, 0xDB},  {30, 0x8C},  {36, 0x01},  {97, 0x80},
                      {99, 0x20},  {104, 0x02}, {106, 0x03}, {107, 0x10}, {110, 0x02}, {112, 0x04}, {114, 0x80},
                      {115, 0x02}, {117, 0x03}});
    EXPECT_EQ(diff(c, want), "");

    EXPECT_EQ(hw_cfg_get_bias_addr(&c), 0u);
    EXPECT_EQ(hw_cfg_get_pp_buf_addr(&c), 0x8000u);
    EXPECT_EQ(hw_cfg_get_bn_addr_incr(&c), 128u);
    EXPECT_EQ(hw_cfg_get_bias_addr_incr(&c), 64u);
    EXPECT_EQ(hw_cfg_get_in_addr_incr(&c), 0x100u);
    EXPECT_EQ(hw_cfg_get_wgt_addr_incr(&c), 0x200u);
    EXPECT_EQ(hw_cfg_get_out_addr_incr(&c), 0x40u);
    uint32_t si = 0, so = 0;
    hw_cfg_get_conv_slice_strides(&c, &si, &so);
    EXPECT_EQ(si, 64u);
    EXPECT_EQ(so, 128u);
    uint8_t st = 0, en = 0;
    hw_cfg_get_repeat_start_end_params(&c, &st, &en);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(en, 1);
}

// An element-wise multiply by a scalar constant that saves its row maxima. By hand:
//   operationType 8 -> byte 0 = 0x08
//   arb_lock_en (from the saved parameter) -> byte 3 = 0x02
//   elementwise_const_enable, enable_out_max_or_sum, output_max_sum_sel -> byte 5 = 0x26
//   N 3 -> byte 8 = 0x03; M = 3 / 2 = 1 at bit 74 -> byte 9 = 0x04;
//   K 64 -> field 32 at bit 86: 32 << 6 = 0x800 -> byte 11 = 0x08
//   shift 15 -> elewise_mult_shift_sel 2 at 12.7 -> byte 13 bit 0 -> byte 13 = 0x01
//   widths: in 16 signed (4), out 8 unsigned (3), wgt 32 signed (5)
//     byte 29 = 4 | 3 << 3 | (5 & 3) << 6 = 0x5C; byte 30 = (5 >> 2) | 1<<1 | 1<<3 = 0x0B
//   scalar 0xDEADBEEF -> bytes 47..50 = EF BE AD DE
TEST(KesuCfgGolden, ElementwiseScalarMultiply) {
    Kesu_HW_Config_V6 c;
    kesu_hw_cfg_init(&c, 1);
    ASSERT_EQ(hw_cfg_set_op_type(&c, ELEMENTWISE_MUL), HAL_SUCCESS);
    hw_cfg_set_matrix_dims(&c, 3, 64, 999);  // the weight rows do not count on element-wise nodes
    ASSERT_EQ(hw_cfg_set_in_bw(&c, 16, 1), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_out_bw(&c, 8, 0), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_wgt_bw(&c, 32, 1), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_cu_r_shift_on(&c, 15), HAL_SUCCESS);
    const uint8_t on = 1;
    hw_cfg_set_elem_const_enable(&c, &on);
    hw_cfg_set_scalar_const(&c, 0xDEADBEEF);
    const saved_param_config_t saved{1, 0};
    hw_cfg_set_saved_param(&c, &saved);

    const Kesu_HW_Config_V6 want =
        expect_bytes({{0, 0x08},  {3, 0x02},  {5, 0x26},  {8, 0x03},  {9, 0x04},  {11, 0x08}, {13, 0x01},
                      {29, 0x5C}, {30, 0x0B}, {47, 0xEF}, {48, 0xBE}, {49, 0xAD}, {50, 0xDE}});
    EXPECT_EQ(diff(c, want), "");
    EXPECT_EQ(hw_cfg_is_elem_const_enabled(&c), 1);
    EXPECT_EQ(hw_cfg_get_wgt_bw(&c), 32);
}

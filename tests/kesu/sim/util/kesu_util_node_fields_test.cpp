#include "DazevADOd_V6_config.h"
#include "kesu_util.h"

#include <gtest/gtest.h>

#include <cstring>

// The simulator reads its node fields through the same table the HAL writes
// with: values written field by field come back unchanged, the circular-buffer
// delta split into its low bit and the rest.
TEST(KesuUtilNodeFields, ReadsWhatTheFieldTableWrote)
{
    Kesu_HW_Config_V6 cfg;
    memset(&cfg, 0xFF, sizeof cfg);  // neighbours all ones: no field may leak into another
    kesu_cfg_field_set(&cfg, KESU_CFG_operationType, CONV_OP);
    kesu_cfg_field_set(&cfg, KESU_CFG_inputBitWidth, SIXTEEN_BITS);
    kesu_cfg_field_set(&cfg, KESU_CFG_outputBitWidth, EIGHT_BITS);
    kesu_cfg_field_set(&cfg, KESU_CFG_weightBitWidth, FOUR_BITS);
    kesu_cfg_field_set(&cfg, KESU_CFG_in_channels, 0x155);
    kesu_cfg_field_set(&cfg, KESU_CFG_front_skip_cnt_in, 9);
    kesu_cfg_field_set(&cfg, KESU_CFG_back_skip_cnt_in, 6);
    kesu_cfg_field_set(&cfg, KESU_CFG_channel_first_out_en, 0);
    kesu_cfg_field_set(&cfg, KESU_CFG_chan_slice_stride_in, 0x1ABC);
    kesu_cfg_field_set(&cfg, KESU_CFG_chan_slice_stride_out, 0x0123);
    kesu_cfg_field_set(&cfg, KESU_CFG_co_m_padding, 5);
    kesu_cfg_field_set(&cfg, KESU_CFG_curr_row_idx_out, 0x1FE);
    kesu_cfg_field_set(&cfg, KESU_CFG_packed_row_wr, 0);
    kesu_cfg_field_set(&cfg, KESU_CFG_out_circ_buf_rows_delta, 0x14B);  // 1 0100 101 1

    const Kesu_Util_Node_Fields n = kesu_util_node_fields(cfg);
    EXPECT_EQ(n.operationType, CONV_OP);
    EXPECT_EQ(n.inputBitWidth, SIXTEEN_BITS);
    EXPECT_EQ(n.outputBitWidth, EIGHT_BITS);
    EXPECT_EQ(n.weightBitWidth, FOUR_BITS);
    EXPECT_EQ(n.in_channels, 0x155);
    EXPECT_EQ(n.front_skip_cnt_in, 9);
    EXPECT_EQ(n.back_skip_cnt_in, 6);
    EXPECT_EQ(n.channel_first_out_en, 0);
    EXPECT_EQ(n.chan_slice_stride_in, 0x1ABC);
    EXPECT_EQ(n.chan_slice_stride_out, 0x0123);
    EXPECT_EQ(n.co_m_padding, 5);
    EXPECT_EQ(n.curr_row_idx_out, 0x1FE);
    EXPECT_EQ(n.packed_row_wr, 0);
    EXPECT_EQ(n.out_circ_buf_rows_delta_bit0, 1);
    EXPECT_EQ(n.out_circ_buf_rows_delta_bit1to8, 0xA5);
}

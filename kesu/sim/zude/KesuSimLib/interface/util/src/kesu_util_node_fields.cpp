/*
 * Copies a chosen set of fields out of a packed node configuration into a plain struct, fetching
 * each by its field id and narrowing it to the member's width.
 */
#include "DazevADOd_V6_config.h"
#include "kesu_util.h"

Kesu_Util_Node_Fields kesu_util_node_fields(const Kesu_HW_Config_V6 &cfg)
{
    auto raw = [&cfg](kesu_cfg_field f) { return kesu_cfg_field_get_bits(&cfg, f); };
    const uint32_t delta = raw(KESU_CFG_out_circ_buf_rows_delta);
    Kesu_Util_Node_Fields n;
    // The casts here and below keep only the low 8 or 16 bits, without a range check or an error.
    n.operationType = static_cast<u8>(raw(KESU_CFG_operationType));
    n.inputBitWidth = static_cast<u8>(raw(KESU_CFG_inputBitWidth));
    n.outputBitWidth = static_cast<u8>(raw(KESU_CFG_outputBitWidth));
    n.weightBitWidth = static_cast<u8>(raw(KESU_CFG_weightBitWidth));
    n.in_channels = static_cast<u16>(raw(KESU_CFG_in_channels));
    n.front_skip_cnt_in = static_cast<u8>(raw(KESU_CFG_front_skip_cnt_in));
    n.back_skip_cnt_in = static_cast<u8>(raw(KESU_CFG_back_skip_cnt_in));
    n.channel_first_out_en = static_cast<u8>(raw(KESU_CFG_channel_first_out_en));
    n.chan_slice_stride_in = static_cast<u16>(raw(KESU_CFG_chan_slice_stride_in));
    n.chan_slice_stride_out = static_cast<u16>(raw(KESU_CFG_chan_slice_stride_out));
    n.co_m_padding = static_cast<u8>(raw(KESU_CFG_co_m_padding));
    n.curr_row_idx_out = static_cast<u16>(raw(KESU_CFG_curr_row_idx_out));
    n.packed_row_wr = static_cast<u8>(raw(KESU_CFG_packed_row_wr));
    // The delta is stored in two parts, rebuilt as bit0 + 2 * bit1to8: 5 gives 1 and 2, 511 gives
    // 1 and 255.
    n.out_circ_buf_rows_delta_bit0 = static_cast<u8>(delta & 1u);
    n.out_circ_buf_rows_delta_bit1to8 = static_cast<u8>(delta >> 1);
    return n;
}

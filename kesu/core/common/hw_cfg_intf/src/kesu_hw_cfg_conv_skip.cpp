// Node configuration accessors of the convolution window fields and the input skip counts.
#include "kesu_hw_cfg_access_internal.h"

using namespace hw_cfg_access;

namespace {

// Skip counts are kept in units of two elements when a narrow (3- or 4-bit)
// operand takes part.
uint32_t skip_cnt_scale(const Kesu_HW_Config_V6 *cfg) {
    // The result is a shift amount: 1 for units of two elements, 0 for single elements.
    const uint32_t t = op_type(cfg);
    const bool in_narrow = hw_cfg_get_in_bw(cfg) < 5;
    const bool wgt_narrow = hw_cfg_get_wgt_bw(cfg) < 5;
    const bool out_narrow = hw_cfg_get_out_bw(cfg) < 5;
    // Which widths matter depends on the operation: convolution looks at the input alone,
    // element-wise at input, weight and output, the rest at input and weight. A 4-bit output
    // therefore changes the unit only for element-wise nodes.
    if (type_is_conv(t)) return in_narrow ? 1 : 0;
    if (type_is_elemwise(t)) return (in_narrow || wgt_narrow || out_narrow) ? 1 : 0;
    return (in_narrow || wgt_narrow) ? 1 : 0;
}

}  // namespace

// Sizes are stored less one. Global pooling ignores the kernel fields and spans the whole input,
// so in_x 6 gives a kernel width of 7. Either pointer may be null.
void hw_cfg_conv_get_kernel_x_y(const Kesu_HW_Config_V6 *cfg, uint32_t *kx, uint32_t *ky) {
    const uint32_t t = op_type(cfg);
    const bool global = (t == MAXPOOL_OP || t == AVGPOOL_OP) && rd(cfg, KESU_CFG_global_pooling_mode);
    if (kx) *kx = (global ? rd(cfg, KESU_CFG_in_x) : rd(cfg, KESU_CFG_kernel_x)) + 1u;
    if (ky) *ky = (global ? rd(cfg, KESU_CFG_in_y) : rd(cfg, KESU_CFG_kernel_y)) + 1u;
}

void hw_cfg_conv_get_dilation_x_y(const Kesu_HW_Config_V6 *cfg, uint32_t *dx, uint32_t *dy) {
    if (dx) *dx = rd(cfg, KESU_CFG_dilation_x) + 1u;
    if (dy) *dy = rd(cfg, KESU_CFG_dilation_y) + 1u;
}

uint8_t hw_cfg_conv_get_inline_pooling_mode(const Kesu_HW_Config_V6 *cfg) {
    return (uint8_t)rd(cfg, KESU_CFG_inline_pooling_mode);
}

// Undoes the division by 4 made when the encoders store a shift: 20 is kept as 5 and read back as
// 20.
void hw_cfg_conv_get_scale_shift(const Kesu_HW_Config_V6 *cfg, int16_t *shift) {
    // The field is a signed 4-bit count of 4-bit steps (stored 15 means -4).
    if (shift) *shift = (int16_t)(rds(cfg, KESU_CFG_BN_shift_r) * 4);
}

// ---- Skip counts ---------------------------------------------------------------------

uint32_t hw_cfg_get_front_skip_cnt_in(const Kesu_HW_Config_V6 *cfg) {
    // With a narrow operand a field value of 3 means 6 elements.
    return rd(cfg, KESU_CFG_front_skip_cnt_in) << skip_cnt_scale(cfg);
}

uint32_t hw_cfg_get_back_skip_cnt_in(const Kesu_HW_Config_V6 *cfg) {
    return rd(cfg, KESU_CFG_back_skip_cnt_in) << skip_cnt_scale(cfg);
}

void hw_cfg_get_skip_cnt_in(const Kesu_HW_Config_V6 *cfg, uint32_t *front, uint32_t *back) {
    if (front) *front = hw_cfg_get_front_skip_cnt_in(cfg);
    if (back) *back = hw_cfg_get_back_skip_cnt_in(cfg);
}

// Operation type and bit widths must be set first, since they choose the unit. Each field keeps
// four bits, so the largest count that reads back unchanged is 15, or 30 with a narrow operand,
// where an odd count rounds down: 7 is stored as 3 and reads as 6.
void hw_cfg_set_skip_cnt_in(hw_cfg_t cfg, uint32_t front, uint32_t back) {
    const uint32_t s = skip_cnt_scale(cfg);
    wr(cfg, KESU_CFG_front_skip_cnt_in, ((front & 0xFFu) >> s) & 0xFu);
    wr(cfg, KESU_CFG_back_skip_cnt_in, ((back & 0xFFu) >> s) & 0xFu);
}

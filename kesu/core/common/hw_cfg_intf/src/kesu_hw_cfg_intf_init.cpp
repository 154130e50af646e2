// Node configuration initialiser, sizes and the fixed hardware limits that the
// configurators plan their splits against.
#include <cstring>

#include "kesu_hw_cfg_intf.h"

void kesu_hw_cfg_init(hw_cfg_t cfg, uint8_t extn_cfg) {
    (void)extn_cfg;  // every record carries the extension
    // A null record is skipped without an error. On any other record every field starts at zero,
    // which also means a repeat count of 0.
    if (cfg != nullptr) std::memset(cfg->bytes, 0, sizeof(cfg->bytes));
}

uint32_t hw_cfg_get_cfg_size(uint8_t extn_cfg) {
    (void)extn_cfg;
    return KESU_HW_CFG_SIZE;
}

uint32_t kesu_hal_get_cfg_size(const Kesu_HW_Config_V6 *cfg) {
    (void)cfg;
    return KESU_HW_CFG_SIZE;
}

uint8_t hw_cfg_is_extn_cfg_set(const Kesu_HW_Config_V6 *cfg) {
    (void)cfg;
    return 1;
}

uint32_t kesu_hw_get_coproc_size(void) { return 32; }

uint32_t get_tcm_input_size(kesu_hal_core_type core) {
    (void)core;
    return 49152;
}

uint32_t get_tcm_weight_size(kesu_hal_core_type core) {
    (void)core;
    return 98304;
}

uint32_t get_tcm_output_size(kesu_hal_core_type core) {
    (void)core;
    return 49152;
}

// Maps packed widths to the width they occupy: 3 to 4, 6 to 8, 10 and 12 to 16. Any other value
// comes back unchanged, so 5 stays 5 and callers need their own default case.
uint8_t round_bitwidth(uint8_t bw) {
    switch (bw) {
    case 3: return 4;
    case 6: return 8;
    case 10:
    case 12: return 16;
    default: return bw;
    }
}

uint16_t get_gemm_k_max(kesu_hal_core_type core, uint8_t in_bw) {
    (void)core;
    // The width is compared as given, without round_bitwidth, so 3 or 6 bits gets the lower limit.
    return (in_bw == 4 || in_bw == 8) ? 6144 : 3072;
}

uint16_t get_gemv_k_max(kesu_hal_core_type core, uint8_t in_bw) {
    (void)core;
    return (in_bw == 4 || in_bw == 8) ? 8192 : 6144;
}

// Factor times width is 128 bits for 4, 8 and 16 bits: 32 * 4, 16 * 8, 8 * 16.
uint8_t get_gemm_k_factor(uint8_t wgt_bw) {
    if (wgt_bw == 4) return 32;
    if (wgt_bw == 8) return 16;
    return 8;
}

uint8_t get_gemm_k_min(uint8_t wgt_bw) { return wgt_bw == 4 ? 32 : 16; }

uint16_t get_gemm_n_max(kesu_hal_core_type core) {
    (void)core;
    return 384;
}

uint8_t get_gemm_n_fac_by_tcm_size(kesu_hal_core_type core) { return core == KESU_CORE_BIG ? 16 : 8; }

uint8_t get_gemm_n_fac_by_actv_bw(uint8_t actv_bw) { return actv_bw == 4 ? 16 : 8; }

uint8_t get_gemm_m_min(uint8_t wgt_bw) { return wgt_bw == 4 ? 16 : 8; }

// Both limits are multiples of get_gemm_m_min for the same width: 8176 = 511 * 16 and 8184 = 1023
// * 8.
uint16_t get_gemm_m_max(uint8_t wgt_bw) { return wgt_bw == 4 ? 8176 : 8184; }

uint16_t get_elemwise_n_max(uint8_t bw) {
    const uint8_t r = round_bitwidth(bw);
    return (r == 4 || r == 8 || r == 16) ? 1023 : 768;
}

uint8_t get_elemwise_k_factor(uint8_t in_bw, uint8_t wgt_bw, uint8_t out_bw, uint8_t wgt_is_scalar) {
    uint8_t smallest = in_bw < out_bw ? in_bw : out_bw;
    // A scalar weight does not narrow the choice. With 16 in, 8 out and 4-bit weights the factor
    // is 128 / 4 = 32, but 128 / 8 = 16 when the weight is scalar.
    if (!wgt_is_scalar && wgt_bw < smallest) smallest = wgt_bw;
    if (smallest == 0) return 2;  // no width to divide by: the smallest factor
    const uint32_t f = 128u / smallest;
    return (uint8_t)(f < 2 ? 2 : f);
}

uint32_t get_k_max_by_row_stride(uint8_t in_bw, uint8_t wgt_bw, uint8_t out_bw) {
    (void)wgt_bw;
    // The widest operand sets the limit: 8 in and 16 out gives 524160 / 16 = 32760. Two zero
    // widths return 0 instead of dividing by zero.
    const uint8_t largest = in_bw > out_bw ? in_bw : out_bw;
    if (largest == 0) return 0;
    return 524160u / largest;
}

uint16_t get_elemwise_k_max(uint8_t in_bw) {
    const uint8_t r = round_bitwidth(in_bw);
    if (r == 4 || r == 8) return 49152;
    if (r == 16) return 24576;
    return 12288;
}

uint8_t get_row_size_factor(uint8_t bw) {
    const uint8_t r = round_bitwidth(bw);
    if (r == 4) return 32;
    if (r == 8) return 16;
    if (r == 16) return 8;
    return 4;
}

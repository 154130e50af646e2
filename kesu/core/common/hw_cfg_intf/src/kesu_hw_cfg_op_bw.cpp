// Node configuration accessors of the operation type and its families, operand bit widths and the compute-unit shift.
#include "kesu_hw_cfg_access_internal.h"

using namespace hw_cfg_access;

uint8_t hw_cfg_get_op_type(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)op_type(cfg); }

// A type at or beyond NNHW_OPERATION_TYPE_COUNT is refused before the write, so the record keeps
// its old type.
HAL_RESULT hw_cfg_set_op_type(hw_cfg_t cfg, uint32_t t) {
    KESU_HAL_ENSURE(t < NNHW_OPERATION_TYPE_COUNT, HAL_FAIL, "Invalid operationType %u\n", t);
    wr(cfg, KESU_CFG_operationType, t);
    return HAL_SUCCESS;
}

uint8_t hw_cfg_is_op_gemm_diag(const Kesu_HW_Config_V6 *cfg) { return op_type(cfg) == GEMM_DIAG_WGT_OP; }
uint8_t hw_cfg_is_rwdp_op_type(const Kesu_HW_Config_V6 *cfg) { return op_type(cfg) == GEMM_DIAG_WGT_OP; }
// GEMM_DIAG_WGT_OP counts as a multiplication here as well as being its own family in the two
// predicates above, so callers that need to tell them apart must test for the diagonal type too.
uint8_t hw_cfg_is_elemwise_op_mul(const Kesu_HW_Config_V6 *cfg) {
    const uint32_t t = op_type(cfg);
    return t == ELEMENTWISE_MUL || t == GEMM_DIAG_WGT_OP;
}
uint8_t hw_cfg_is_gemm_op_type(const Kesu_HW_Config_V6 *cfg) { return type_is_gemm(op_type(cfg)); }
uint8_t hw_cfg_is_conv_op_type(const Kesu_HW_Config_V6 *cfg) { return type_is_conv(op_type(cfg)); }
uint8_t hw_cfg_is_elemwise_op_type(const Kesu_HW_Config_V6 *cfg) { return type_is_elemwise(op_type(cfg)); }
uint8_t hw_cfg_is_softmax_enabled(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_softmax_en); }
uint8_t hw_cfg_is_layernorm_enabled(const Kesu_HW_Config_V6 *cfg) {
    return (uint8_t)rd(cfg, KESU_CFG_Layer_norm_en);
}

// Takes a width code, not a number of bits, and looks it up in the table that bw_code searches in
// reverse. A code above 7 logs an error and yields 4, so callers always get a usable width.
uint8_t hw_cfg_get_bw(uint32_t code) {
    KESU_HAL_ENSURE(code <= 7, 4, "hw_cfg_get_bw() ERROR: unsupported bit width %d \n\n", (int)code);
    return kesu_data_bitwidth_bits[code];
}

uint8_t hw_cfg_get_in_bw(const Kesu_HW_Config_V6 *cfg) { return hw_cfg_get_bw(rd(cfg, KESU_CFG_inputBitWidth)); }
uint8_t hw_cfg_get_out_bw(const Kesu_HW_Config_V6 *cfg) { return hw_cfg_get_bw(rd(cfg, KESU_CFG_outputBitWidth)); }
uint8_t hw_cfg_get_wgt_bw(const Kesu_HW_Config_V6 *cfg) { return hw_cfg_get_bw(rd(cfg, KESU_CFG_weightBitWidth)); }
uint8_t hw_cfg_get_in_type(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_inputType); }
uint8_t hw_cfg_get_out_type(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_outputType); }
uint8_t hw_cfg_get_wgt_type(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_weightType); }

// Data_BitWidth code of a width in bits, or -1.
static int bw_code(uint32_t bits) {
    // Scans the eight codes upwards, so the lowest one wins if a width is listed twice.
    for (int c = 0; c < 8; c++)
        if (kesu_data_bitwidth_bits[c] == bits) return c;
    return -1;
}

// Writes an operand's width code and signedness; a width without a code is
// refused with " <name>: <bits> is not supported." and nothing is written.
static HAL_RESULT set_width(hw_cfg_t cfg, kesu_cfg_field width, kesu_cfg_field type, const char *name, uint32_t bits,
                            uint32_t is_signed) {
    // Kept signed so that the -1 of bw_code can be told from a real code before anything is
    // written.
    const int code = bw_code(bits);
    KESU_HAL_ENSURE(code >= 0, HAL_FAIL, " %s: %u is not supported.\n", name, bits);
    wr(cfg, width, code);
    // Only the lowest bit counts: a value of 2 would be stored as 0.
    wr(cfg, type, is_signed & 1u);
    return HAL_SUCCESS;
}

HAL_RESULT hw_cfg_set_in_bw(hw_cfg_t cfg, uint32_t bits, uint32_t is_signed) {
    return set_width(cfg, KESU_CFG_inputBitWidth, KESU_CFG_inputType, "in_bit_width", bits, is_signed);
}

HAL_RESULT hw_cfg_set_out_bw(hw_cfg_t cfg, uint32_t bits, uint32_t is_signed) {
    return set_width(cfg, KESU_CFG_outputBitWidth, KESU_CFG_outputType, "out_bit_width", bits, is_signed);
}

// The check reads the operation type and input width already in the record, so both have to be set
// before a 32-bit weight width. For ELEMENTWISE_MUL, 32 bits passes only when the input code is
// SIXTEEN_BITS.
HAL_RESULT hw_cfg_set_wgt_bw(hw_cfg_t cfg, uint32_t bits, uint32_t is_signed) {
    // 32-bit weights have a code, so this refusal comes only after the width's.
    KESU_HAL_ENSURE(bits != 32 || op_type(cfg) != ELEMENTWISE_MUL || rd(cfg, KESU_CFG_inputBitWidth) == SIXTEEN_BITS,
                    HAL_FAIL, " wgt_bit_width: %u is not supported for MUL\n", bits);
    return set_width(cfg, KESU_CFG_weightBitWidth, KESU_CFG_weightType, "wgt_bit_width", bits, is_signed);
}

// Copies codes as they are, where the setters above take widths in bits. There is no refusal:
// values are cut to 3 bits for widths and 1 bit for signedness. A null argument leaves the record
// alone.
void set_cfg_bw_param(hw_cfg_t cfg, const Data_BitWidth_Type *bw) {
    if (bw == nullptr) return;
    wr(cfg, KESU_CFG_inputBitWidth, bw->inputBitWidth & 7u);
    wr(cfg, KESU_CFG_outputBitWidth, bw->outputBitWidth & 7u);
    wr(cfg, KESU_CFG_weightBitWidth, bw->weightBitWidth & 7u);
    wr(cfg, KESU_CFG_inputType, bw->inputType & 1u);
    wr(cfg, KESU_CFG_outputType, bw->outputType & 1u);
    wr(cfg, KESU_CFG_weightType, bw->weightType & 1u);
}

// The meaning of the shift depends on the operation type in the record, so the type must be set
// first. Matrix and convolution types have an on/off flag, elementwise types a four-way selector.
HAL_RESULT hw_cfg_set_cu_r_shift_on(hw_cfg_t cfg, uint32_t shift) {
    const uint32_t t = op_type(cfg);
    if (t >= NNHW_OPERATION_TYPE_COUNT) return HAL_SUCCESS;
    if (type_is_gemm(t) || type_is_conv(t)) {
        // A shift of 8 is refused for 4-bit weights, so the weight width must be in the record
        // before this call. Changing the width later does not repeat the check.
        const bool ok = shift == 0 || (shift == 8 && hw_cfg_get_wgt_bw(cfg) != 4);
        KESU_HAL_ENSURE(ok, HAL_FAIL, "Invalid cu_shift %u\n", shift);
        wr(cfg, KESU_CFG_MAC_out_R_shift_On, shift == 8 ? 1 : 0);
        return HAL_SUCCESS;
    }
    if (type_is_elemwise(t)) {
        // The selector is an index, not the shift itself: 0, 7, 15 and 16 are stored as 0, 1, 2
        // and 3. Any other shift is refused before the write.
        uint32_t sel;
        switch (shift) {
        case 0: sel = 0; break;
        case 7: sel = 1; break;
        case 15: sel = 2; break;
        case 16: sel = 3; break;
        default: kesu_hal_err("Invalid cu_shift %u\n", shift); return HAL_FAIL;
        }
        wr(cfg, KESU_CFG_elewise_mult_shift_sel, sel);
        return HAL_SUCCESS;
    }
    return HAL_SUCCESS;  // row-wise dot product and direct post-processing: no shift
}

// Node configuration accessors of addresses, matrix dimensions, row and slice strides and the weight size.
#include "kesu_hw_cfg_access_internal.h"

using namespace hw_cfg_access;

// Converts between byte or element values and the unit-scaled fields of a node record: addresses
// are held in 16- or 32-byte units, M and K in pairs, strides in 8- or 16-byte units. Getters
// multiply the field back up; setters built on set_address or set_scaled write only after the unit
// and field width have been checked, so a refusal leaves the field as it was. The void setters
// write directly and report nothing. N, M, K and the row strides depend on the operation type
// already in the record, so that must be set first. The bias and post-processing buffer addresses
// share state and are order-dependent too.
uint32_t hw_cfg_get_in_addr(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_inputAddr) * 16u; }
uint32_t hw_cfg_get_out_addr(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_outputAddr) * 16u; }
uint32_t hw_cfg_get_wgt_addr(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_weightAddr) * 16u; }

HAL_RESULT hw_cfg_set_in_addr(hw_cfg_t cfg, uint64_t addr) {
    return set_address(cfg, KESU_CFG_inputAddr, addr, 16, "in_addr");
}
HAL_RESULT hw_cfg_set_out_addr(hw_cfg_t cfg, uint64_t addr) {
    return set_address(cfg, KESU_CFG_outputAddr, addr, 16, "out_addr");
}
HAL_RESULT hw_cfg_set_wgt_addr(hw_cfg_t cfg, uint64_t addr) {
    return set_address(cfg, KESU_CFG_weightAddr, addr, 16, "wgt_addr");
}

// A non-zero address also switches bias_en on; a zero address is stored but leaves bias_en as it
// was. Call this before hw_cfg_set_pp_buf_addr, whose offset is relative to the biasAddr present
// at that moment: changing biasAddr later moves the post-processing address with it.
HAL_RESULT hw_cfg_set_bias_addr(hw_cfg_t cfg, uint64_t addr) {
    const HAL_RESULT r = set_address(cfg, KESU_CFG_biasAddr, addr, 32, "bias_addr");
    if (r == HAL_SUCCESS && addr != 0) wr(cfg, KESU_CFG_bias_en, 1);
    return r;
}

uint32_t hw_cfg_get_bias_addr(const Kesu_HW_Config_V6 *cfg) {
    // The enable bit decides, not the field: without a bias, biasAddr may be holding the
    // post-processing buffer address, which must not be reported as a bias.
    return rd(cfg, KESU_CFG_bias_en) ? rd(cfg, KESU_CFG_biasAddr) * 32u : 0u;
}

// Stores the post-processing buffer as a signed distance from the bias buffer, in 32-byte units.
// With the bias at 0x2000 (field 0x100) and this buffer at 0x1F00 (0xF8 units), the offset is -8,
// and hw_cfg_get_pp_buf_addr adds the two back to 0xF8 * 32 = 0x1F00.
HAL_RESULT hw_cfg_set_pp_buf_addr(hw_cfg_t cfg, uint64_t addr) {
    if (addr % 32 != 0) return refuse_unit("pp_buf address", 32);
    uint32_t a32 = 0;
    if (accmem_addr_to_addr32(addr, &a32) != 0) return HAL_FAIL;
    const uint32_t bias_field = rd(cfg, KESU_CFG_biasAddr);
    if (bias_field != 0) {
        // Both operands are widened to signed 64 bits so that a buffer below the bias gives a
        // negative offset instead of wrapping.
        const int64_t offset = (int64_t)(a32 / 32u) - (int64_t)bias_field;
        KESU_HAL_ENSURE(kesu_cfg_field_fits(KESU_CFG_scaleBufOffset, offset), HAL_FAIL,
                      "Batchnorm to bias offset requires more than 24 bits 0x%llx:%u\n",
                      (unsigned long long)((uint64_t)bias_field * 32u), a32);
        wr(cfg, KESU_CFG_scaleBufOffset, offset);
        return HAL_SUCCESS;
    }
    // No bias buffer: the post-processing buffer takes the bias field itself.
    wr(cfg, KESU_CFG_scaleBufOffset, 0);
    // bias_en is left alone, so hw_cfg_get_bias_addr does not turn this address into a bias. The
    // zero offset written beforehand makes the getter's sum come out as exactly this address.
    wr(cfg, KESU_CFG_biasAddr, a32 / 32u);
    return HAL_SUCCESS;
}

uint32_t hw_cfg_get_pp_buf_addr(const Kesu_HW_Config_V6 *cfg) {
    const uint32_t mode = rd(cfg, KESU_CFG_BN_Scaling_mode);
    const uint32_t sel = rd(cfg, KESU_CFG_actv_sel);
    const bool prelu = sel == PRELU || sel == PROG_PRELU;
    // An address is reported only when bit 0 of the scaling mode is set, or when a PRELU selection
    // is combined with mode 0. Any other combination returns 0, even if the address fields are
    // filled.
    if (!((mode & 1u) || (prelu && mode == 0))) return 0;
    const int64_t units = rds(cfg, KESU_CFG_scaleBufOffset) + (int64_t)rd(cfg, KESU_CFG_biasAddr);
    return (uint32_t)((uint64_t)units * 32u);  // 32-bit accelerator address arithmetic
}

HAL_RESULT hw_cfg_set_coproc_addr(hw_cfg_t cfg, uint64_t addr) {
    const HAL_RESULT r = set_address(cfg, KESU_CFG_jobCompCoProcTcmAddr, addr, 32, "coproc_addr");
    // Address and write enable move together: address 0 turns the write off, and a refused address
    // leaves both fields untouched.
    if (r == HAL_SUCCESS) wr(cfg, KESU_CFG_jobCompCoProcWrEnable, addr != 0 ? 1 : 0);
    return r;
}

// Unlike hw_cfg_set_coproc_addr, this neither checks alignment nor touches the enable bit; the
// division drops any remainder below 32 bytes.
void set_cfg_jobCompCoProcTcmAddr(hw_cfg_t cfg, uint32_t addr) { wr(cfg, KESU_CFG_jobCompCoProcTcmAddr, addr / 32u); }
void set_cfg_jobCompCoProcWrEnable(hw_cfg_t cfg, uint8_t enable) {
    wr(cfg, KESU_CFG_jobCompCoProcWrEnable, enable & 1u);
}

uint16_t hw_cfg_get_N(const Kesu_HW_Config_V6 *cfg) {
    // A convolution node gets an error line and 0, so callers should check the operation type
    // before taking 0 as a dimension.
    KESU_HAL_ENSURE(!type_is_conv(op_type(cfg)), 0, "Cannot get N, M, K params for CONV op\n");
    return (uint16_t)rd(cfg, KESU_CFG_N);
}

uint32_t hw_cfg_get_M(const Kesu_HW_Config_V6 *cfg) {
    KESU_HAL_ENSURE(!type_is_conv(op_type(cfg)), 0, "Cannot get N, M, K params for CONV op\n");
    return rd(cfg, KESU_CFG_M) * 2u;
}

uint32_t hw_cfg_get_K(const Kesu_HW_Config_V6 *cfg) {
    KESU_HAL_ENSURE(!type_is_conv(op_type(cfg)), 0, "Cannot get N, M, K params for CONV op\n");
    return rd(cfg, KESU_CFG_K) * 2u;
}

static HAL_RESULT refuse_conv_nmk() {
    kesu_hal_err("Cannot set N, M, K params for CONV op\n");
    return HAL_FAIL;
}

HAL_RESULT hw_cfg_set_N(hw_cfg_t cfg, uint32_t n) {
    if (type_is_conv(op_type(cfg))) return refuse_conv_nmk();
    return set_scaled(cfg, KESU_CFG_N, n, 1, "N");
}

HAL_RESULT hw_cfg_set_M(hw_cfg_t cfg, uint32_t m) {
    // M is stored halved, so an odd value would lose its last row: 8 is stored as 4, while 7 is
    // refused.
    if (m % 2 != 0) return refuse_unit("M", 2);
    if (type_is_conv(op_type(cfg))) return refuse_conv_nmk();
    return set_scaled(cfg, KESU_CFG_M, m, 2, "M");
}

HAL_RESULT hw_cfg_set_K(hw_cfg_t cfg, uint32_t k) {
    if (k % 2 != 0) return refuse_unit("K", 2);
    if (type_is_conv(op_type(cfg))) return refuse_conv_nmk();
    return set_scaled(cfg, KESU_CFG_K, k, 2, "K");
}

// Writes all three dimensions without the checks of the single setters: an odd in_cols is rounded
// down, and convolution nodes are not refused. For element-wise operations wgt_rows is ignored and
// M follows in_rows, with a floor of 1 so that a single row does not encode as 0; 6 rows give 3.
// The operation type must already be set.
void hw_cfg_set_matrix_dims(hw_cfg_t cfg, uint32_t in_rows, uint32_t in_cols, uint32_t wgt_rows) {
    wr(cfg, KESU_CFG_N, in_rows);
    wr(cfg, KESU_CFG_K, in_cols / 2u);
    if (type_is_elemwise(op_type(cfg)))
        wr(cfg, KESU_CFG_M, in_rows < 2 ? 1u : in_rows / 2u);
    else
        wr(cfg, KESU_CFG_M, wgt_rows / 2u);
}

uint16_t hw_cfg_get_row_idx_in(const Kesu_HW_Config_V6 *cfg) { return (uint16_t)rd(cfg, KESU_CFG_curr_row_idx_in); }
uint16_t hw_cfg_get_row_idx_out(const Kesu_HW_Config_V6 *cfg) {
    return (uint16_t)rd(cfg, KESU_CFG_curr_row_idx_out);
}
HAL_RESULT hw_cfg_set_row_idx_in(hw_cfg_t cfg, uint32_t idx) {
    return set_scaled(cfg, KESU_CFG_curr_row_idx_in, idx, 1, "row_idx_in");
}
HAL_RESULT hw_cfg_set_row_idx_out(hw_cfg_t cfg, uint32_t idx) {
    return set_scaled(cfg, KESU_CFG_curr_row_idx_out, idx, 1, "row_idx_out");
}

uint32_t hw_cfg_get_in_row_stride(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_row_stride_in) * 8u; }
uint32_t hw_cfg_get_out_row_stride(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_row_stride_out) * 8u; }

static HAL_RESULT set_row_stride(hw_cfg_t cfg, kesu_cfg_field f, const uint32_t *stride, const char *msg,
                                 const char *what) {
    if (stride == nullptr) return refuse_null(what);
    // The field counts 8-byte units for every operation, but non-convolution nodes must be aligned
    // to 16 bytes. A stride of 24 is therefore stored as 3 on a convolution and refused on a
    // matrix node.
    const uint32_t unit = type_is_conv(op_type(cfg)) ? 8u : 16u;
    KESU_HAL_ENSURE(*stride % unit == 0, HAL_FAIL, msg, *stride);
    return set_scaled(cfg, f, *stride, 8, what);
}

HAL_RESULT hw_cfg_set_in_row_stride(hw_cfg_t cfg, const uint32_t *stride) {
    return set_row_stride(cfg, KESU_CFG_row_stride_in, stride, "Invalid input row stride %x\n\n", "in_row_stride");
}
HAL_RESULT hw_cfg_set_out_row_stride(hw_cfg_t cfg, const uint32_t *stride) {
    return set_row_stride(cfg, KESU_CFG_row_stride_out, stride, "Invalid output row stride %x\n\n",
                          "out_row_stride");
}

uint32_t hw_cfg_get_wgt_row_stride(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_row_stride_wgt) * 16u; }

HAL_RESULT hw_cfg_set_wgt_row_stride(hw_cfg_t cfg, const uint32_t *stride) {
    if (stride == nullptr) return refuse_null("hw_cfg_set_wgt_row_stride");
    KESU_HAL_ENSURE(*stride % 16u == 0, HAL_FAIL, "Invalid weight row stride %x\n\n", *stride);
    return set_scaled(cfg, KESU_CFG_row_stride_wgt, *stride, 16, "wgt_row_stride");
}

HAL_RESULT hw_cfg_set_conv_slice_strides(hw_cfg_t cfg, uint32_t in_stride, uint32_t out_stride) {
    // Both strides are checked for unit and width before either is written, so a refusal never
    // leaves the node with one new and one old stride.
    if (in_stride % 8u != 0 || out_stride % 8u != 0) return refuse_unit("slice_stride_in/slice_stride_out", 8);
    if (!kesu_cfg_field_fits(KESU_CFG_chan_slice_stride_in, in_stride / 8u))
        return refuse_range("slice_stride_in", in_stride / 8u, KESU_CFG_chan_slice_stride_in);
    if (!kesu_cfg_field_fits(KESU_CFG_chan_slice_stride_out, out_stride / 8u))
        return refuse_range("slice_stride_out", out_stride / 8u, KESU_CFG_chan_slice_stride_out);
    wr(cfg, KESU_CFG_chan_slice_stride_in, in_stride / 8u);
    wr(cfg, KESU_CFG_chan_slice_stride_out, out_stride / 8u);
    return HAL_SUCCESS;
}

void hw_cfg_get_conv_slice_strides(const Kesu_HW_Config_V6 *cfg, uint32_t *in_stride, uint32_t *out_stride) {
    // Either output pointer may be null when the caller needs only the other stride.
    if (in_stride) *in_stride = rd(cfg, KESU_CFG_chan_slice_stride_in) * 8u;
    if (out_stride) *out_stride = rd(cfg, KESU_CFG_chan_slice_stride_out) * 8u;
}

uint32_t hw_cfg_get_wgt_size(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_weightMatrixSize); }

HAL_RESULT hw_cfg_set_wgt_size(hw_cfg_t cfg, const uint32_t *size) {
    if (size == nullptr) return refuse_null("hw_cfg_set_wgt_size");
    return set_scaled(cfg, KESU_CFG_weightMatrixSize, *size, 1, "wgt_size");
}

void hw_cfg_set_scalar_const(hw_cfg_t cfg, uint32_t value) { wr(cfg, KESU_CFG_EW_scalar_const, value); }

// The node holds the negated weight zero point in 16 signed bits: a weight
// zero point of -32768 has a negation it cannot hold, and would be read back
// as the opposite value.
HAL_RESULT set_cfg_wgt_zero_point(hw_cfg_t cfg, int32_t zero_point) {
    // The value is stored exactly as passed, so the caller does the negation. Negating a zero
    // point of -32768 gives 32768, one above the signed 16-bit maximum, and is refused here.
    if (!kesu_cfg_field_fits(KESU_CFG_weight_zero_point, zero_point))
        return refuse_range("weight zero point", static_cast<uint64_t>(static_cast<int64_t>(zero_point)),
                            KESU_CFG_weight_zero_point);
    wr(cfg, KESU_CFG_weight_zero_point, zero_point);
    return HAL_SUCCESS;
}

uint16_t hw_cfg_get_in_circ_buf_rows_delta(const Kesu_HW_Config_V6 *cfg) {
    // Scaling nodes report 0 whatever the field holds; the output getter follows the same rule.
    if (op_type(cfg) == CV_SCALING_OP) return 0;
    return (uint16_t)rd(cfg, KESU_CFG_activ_circ_buf_rows_delta);
}

uint16_t hw_cfg_get_out_circ_buf_rows_delta(const Kesu_HW_Config_V6 *cfg) {
    if (op_type(cfg) == CV_SCALING_OP) return 0;
    return (uint16_t)rd(cfg, KESU_CFG_out_circ_buf_rows_delta);
}

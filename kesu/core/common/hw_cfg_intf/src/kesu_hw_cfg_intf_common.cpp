// Node configuration field accessors: natural units in, encoded fields out,
// every access through the field table.
#include "accmem.h"
#include "kesu_hal_log.h"
#include "kesu_hw_cfg_intf.h"

namespace {

// rd returns a field as its raw unsigned bits and serves flags, codes, counts and addresses. A
// field that can be negative, such as scaleBufOffset or BN_shift_r, has to go through rds instead,
// or a negative value would come back as a large positive one.
inline uint32_t rd(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }
inline int64_t rds(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get(cfg, f); }
// Reports nothing back, so a value that may be too wide has to be masked or tested with
// kesu_cfg_field_fits before it gets here.
inline void wr(hw_cfg_t cfg, kesu_cfg_field f, int64_t v) { kesu_cfg_field_set(cfg, f, v); }

inline bool type_is_gemm(uint32_t t) { return t < 4; }
inline bool type_is_conv(uint32_t t) { return kesu_op_is_windowed(t); }
inline bool type_is_elemwise(uint32_t t) { return kesu_op_is_elemwise(t); }
inline uint32_t op_type(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_operationType); }

// Logs and hands back HAL_FAIL in one step, so that a setter can write `return refuse_unit(...)`
// ahead of its first write and leave the record unchanged.
HAL_RESULT refuse_unit(const char *what, uint32_t unit) {
    kesu_hal_err("Invalid %s - not multiple of %u. Cannot be encoded in CFG without data loss.\n", what, unit);
    return HAL_FAIL;
}

// A value (already in the field's units) too large for its field.
HAL_RESULT refuse_range(const char *what, uint64_t value, kesu_cfg_field f) {
    kesu_hal_err("Invalid %s - %llu does not fit in %u bits. Cannot be encoded in CFG without data loss.\n", what,
                 (unsigned long long)value, (unsigned)kesu_cfg_fields[f].width);
    return HAL_FAIL;
}

HAL_RESULT refuse_null(const char *fn) {
    kesu_hal_err("%s: no value given", fn);
    return HAL_FAIL;
}

// Stores `bytes / unit` in an unsigned field after checking the unit and the
// field's width.
HAL_RESULT set_scaled(hw_cfg_t cfg, kesu_cfg_field f, uint64_t bytes, uint32_t unit, const char *what) {
    // The remainder is tested before dividing because the division would silently drop it: 100
    // bytes in units of 16 would be stored as 6 and read back as 96.
    if (bytes % unit != 0) return refuse_unit(what, unit);
    const uint64_t enc = bytes / unit;
    // The range test is on the encoded value, not on the byte count. For example, 4096 bytes in
    // units of 16 only need a field that can hold 256. Callers with plain counts pass a unit of 1,
    // which leaves just this test.
    if (!kesu_cfg_field_fits(f, (int64_t)enc)) return refuse_range(what, enc, f);
    wr(cfg, f, (int64_t)enc);
    return HAL_SUCCESS;
}

// A buffer address: a multiple of `unit`, below 4 GB (checked conversion).
HAL_RESULT set_address(hw_cfg_t cfg, kesu_cfg_field f, uint64_t addr, uint32_t unit, const char *what) {
    // Alignment is tested on the full 64-bit address, so a misaligned address is reported as such
    // before the 32-bit conversion is tried.
    if (addr % unit != 0) return refuse_unit(what, unit);
    uint32_t a32 = 0;
    // A non-zero result means the address has no 32-bit form. Nothing has been written to the
    // record at this point.
    if (accmem_addr_to_addr32(addr, &a32) != 0) return HAL_FAIL;
    // set_scaled divides by the unit and also checks the field width, so an address below 4 GB can
    // still be refused if its field is too narrow.
    return set_scaled(cfg, f, a32, unit, what);
}

// Skip counts are kept in units of two elements when a narrow (3- or 4-bit)
// operand takes part.
uint32_t skip_cnt_scale(const Kesu_HW_Config_V6 *cfg) {
    // The result is a shift amount, 0 or 1, worked out from the operation type and bit widths now
    // in the record. Those must therefore be set before skip counts are written, and must not
    // change between a write and a read: a stored 3 means 3 elements at shift 0 but 6 at shift 1.
    const uint32_t t = op_type(cfg);
    const bool in_narrow = hw_cfg_get_in_bw(cfg) < 5;
    const bool wgt_narrow = hw_cfg_get_wgt_bw(cfg) < 5;
    const bool out_narrow = hw_cfg_get_out_bw(cfg) < 5;
    // Which operands count depends on the type: windowed operations look at the input only,
    // element-wise ones at input, weight and output, and the rest at input and weight.
    if (type_is_conv(t)) return in_narrow ? 1 : 0;
    if (type_is_elemwise(t)) return (in_narrow || wgt_narrow || out_narrow) ? 1 : 0;
    return (in_narrow || wgt_narrow) ? 1 : 0;
}

// Decides whether a batch-norm increment is stored and reported at all. It is narrower than
// hw_cfg_is_pp_buf_set: plain PRELU with bit 0 of the scaling mode clear has a post-processing
// buffer there, but no increment here.
bool bn_incr_applies(const Kesu_HW_Config_V6 *cfg) {
    return rd(cfg, KESU_CFG_actv_sel) == PROG_PRELU || (rd(cfg, KESU_CFG_BN_Scaling_mode) & 1u);
}

// Scale code of the batch-norm increment for a non-zero bias increment: only the
// ratios 0, 1, 2 and 4 can be expressed. Returns -1 for any other ratio.
int bn_scale_code(uint64_t bn_incr, uint64_t bias_incr) {
    // The codes are not the ratios themselves: code 3 stands for 4 times. With a bias increment of
    // 64, the increments 0, 64, 128 and 256 give codes 0, 1, 2 and 3, while 192 gives -1.
    // hw_cfg_get_bn_addr_incr holds the reverse table, and the two must stay in step.
    if (bn_incr == 0) return 0;
    if (bn_incr == bias_incr) return 1;
    if (bn_incr == 2 * bias_incr) return 2;
    if (bn_incr == 4 * bias_incr) return 3;
    return -1;
}

HAL_RESULT refuse_bn_ratio(uint64_t bn_incr, uint64_t bias_incr) {
    kesu_hal_err("Invalid bn_addr_incr %llu - not 0, 1, 2 or 4 times bias_addr_incr %llu. "
                 "Cannot be encoded in CFG without data loss.\n",
                 (unsigned long long)bn_incr, (unsigned long long)bias_incr);
    return HAL_FAIL;
}

// Works out the bias increment field and the scale code for a pair of byte
// increments, the way the repeat parameters store them. With a zero bias
// increment the post-processing buffer is reached through the bias field, so the
// batch-norm increment goes there with code 1 (3 when it is 0).
HAL_RESULT encode_bias_bn_incr(uint64_t bias_incr, uint64_t bn_incr, uint32_t *bias_field, uint32_t *code) {
    // Only the bias increment needs a unit and width check in this branch, because the batch-norm
    // increment is not stored itself, just its ratio to the bias increment. The outputs are
    // written after the last check, so a refusal leaves them alone.
    if (bias_incr != 0) {
        if (bias_incr % 32 != 0) return refuse_unit("bias_addr_incr", 32);
        if (!kesu_cfg_field_fits(KESU_CFG_bias_addr_incr, (int64_t)(bias_incr / 32)))
            return refuse_range("bias_addr_incr", bias_incr / 32, KESU_CFG_bias_addr_incr);
        const int c = bn_scale_code(bn_incr, bias_incr);
        if (c < 0) return refuse_bn_ratio(bn_incr, bias_incr);
        *bias_field = (uint32_t)(bias_incr / 32);
        *code = (uint32_t)c;
        return HAL_SUCCESS;
    }
    // Example for a zero bias increment: a batch-norm increment of 96 gives field 3 with code 1,
    // and reading back gives 3 * 32 * 1 = 96. The bias increment getter then also reports 96,
    // since both share this field.
    if (bn_incr % 32 != 0) return refuse_unit("bn_addr_incr", 32);
    if (!kesu_cfg_field_fits(KESU_CFG_bias_addr_incr, (int64_t)(bn_incr / 32)))
        return refuse_range("bn_addr_incr", bn_incr / 32, KESU_CFG_bias_addr_incr);
    *bias_field = (uint32_t)(bn_incr / 32);
    *code = bn_incr == 0 ? 3u : 1u;
    return HAL_SUCCESS;
}

}  // namespace

// ---- Addresses, dimensions, strides ------------------------------------------

uint32_t hw_cfg_get_in_addr(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_inputAddr) * 16u; }
// Address fields hold 16-byte units, so 0x1000 is stored as 0x100 and multiplied back here. The
// bias and co-processor addresses use 32-byte units instead.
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

// Call this before hw_cfg_set_pp_buf_addr, which stores its address as an offset from the bias
// field. Changing the bias address afterwards moves the post-processing address by the same
// amount.
HAL_RESULT hw_cfg_set_bias_addr(hw_cfg_t cfg, uint64_t addr) {
    const HAL_RESULT r = set_address(cfg, KESU_CFG_biasAddr, addr, 32, "bias_addr");
    // A non-zero address switches the bias on, but a zero address does not switch it off: bias_en
    // keeps whatever value it had.
    if (r == HAL_SUCCESS && addr != 0) wr(cfg, KESU_CFG_bias_en, 1);
    return r;
}

uint32_t hw_cfg_get_bias_addr(const Kesu_HW_Config_V6 *cfg) {
    // A disabled bias reads as 0 even if the field is not 0, because without a bias buffer the
    // field may hold the post-processing buffer address.
    return rd(cfg, KESU_CFG_bias_en) ? rd(cfg, KESU_CFG_biasAddr) * 32u : 0u;
}

// The post-processing buffer has no absolute address field. It is kept as a signed offset from
// biasAddr, in 32-byte units, so that biasAddr plus offset always gives the buffer.
HAL_RESULT hw_cfg_set_pp_buf_addr(hw_cfg_t cfg, uint64_t addr) {
    if (addr % 32 != 0) return refuse_unit("pp_buf address", 32);
    uint32_t a32 = 0;
    if (accmem_addr_to_addr32(addr, &a32) != 0) return HAL_FAIL;
    const uint32_t bias_field = rd(cfg, KESU_CFG_biasAddr);
    if (bias_field != 0) {
        // Both terms are widened to signed 64 bits so that a buffer below the bias gives a
        // negative offset. With the bias at 0x2000 (field 256) and the buffer at 0x1000 (128
        // units), the offset is -128.
        const int64_t offset = (int64_t)(a32 / 32u) - (int64_t)bias_field;
        if (!kesu_cfg_field_fits(KESU_CFG_scaleBufOffset, offset)) {
            kesu_hal_err("Batchnorm to bias offset requires more than 24 bits 0x%llx:%u\n",
                         (unsigned long long)((uint64_t)bias_field * 32u), a32);
            return HAL_FAIL;
        }
        wr(cfg, KESU_CFG_scaleBufOffset, offset);
        return HAL_SUCCESS;
    }
    // No bias buffer: the post-processing buffer takes the bias field itself.
    wr(cfg, KESU_CFG_scaleBufOffset, 0);
    // With offset 0 and the address in the bias field, the getter's sum still yields the buffer
    // address. bias_en is not touched, so hw_cfg_get_bias_addr does not take this for a bias
    // buffer unless the flag was set elsewhere.
    wr(cfg, KESU_CFG_biasAddr, a32 / 32u);
    return HAL_SUCCESS;
}

uint32_t hw_cfg_get_pp_buf_addr(const Kesu_HW_Config_V6 *cfg) {
    const uint32_t mode = rd(cfg, KESU_CFG_BN_Scaling_mode);
    const uint32_t sel = rd(cfg, KESU_CFG_actv_sel);
    const bool prelu = sel == PRELU || sel == PROG_PRELU;
    // The buffer is reported only when bit 0 of the scaling mode is set, or for a PReLU activation
    // with mode 0. In other cases the result is 0, whatever the address fields hold.
    if (!((mode & 1u) || (prelu && mode == 0))) return 0;
    // Undoes both storage forms of hw_cfg_set_pp_buf_addr: offset -128 plus bias field 256 gives
    // 128 units, or 0x1000, and with no bias buffer the offset is 0 and the field is the address.
    const int64_t units = rds(cfg, KESU_CFG_scaleBufOffset) + (int64_t)rd(cfg, KESU_CFG_biasAddr);
    return (uint32_t)((uint64_t)units * 32u);  // 32-bit accelerator address arithmetic
}

// The write enable follows the address: non-zero turns it on and zero turns it off. A refused
// address leaves both fields as they were.
HAL_RESULT hw_cfg_set_coproc_addr(hw_cfg_t cfg, uint64_t addr) {
    const HAL_RESULT r = set_address(cfg, KESU_CFG_jobCompCoProcTcmAddr, addr, 32, "coproc_addr");
    if (r == HAL_SUCCESS) wr(cfg, KESU_CFG_jobCompCoProcWrEnable, addr != 0 ? 1 : 0);
    return r;
}

// Unlike hw_cfg_set_coproc_addr, this changes the address alone, so the enable needs its own call.
// The address has to be a multiple of 32, as the division drops any remainder.
void set_cfg_jobCompCoProcTcmAddr(hw_cfg_t cfg, uint32_t addr) { wr(cfg, KESU_CFG_jobCompCoProcTcmAddr, addr / 32u); }
void set_cfg_jobCompCoProcWrEnable(hw_cfg_t cfg, uint8_t enable) {
    wr(cfg, KESU_CFG_jobCompCoProcWrEnable, enable & 1u);
}

// Windowed operations have no N, M and K, so the three getters log and return 0 for them. A caller
// can't tell that 0 from a stored 0 without checking the operation type.
uint16_t hw_cfg_get_N(const Kesu_HW_Config_V6 *cfg) {
    if (type_is_conv(op_type(cfg))) {
        kesu_hal_err("Cannot get N, M, K params for CONV op\n");
        return 0;
    }
    return (uint16_t)rd(cfg, KESU_CFG_N);
}

uint32_t hw_cfg_get_M(const Kesu_HW_Config_V6 *cfg) {
    if (type_is_conv(op_type(cfg))) {
        kesu_hal_err("Cannot get N, M, K params for CONV op\n");
        return 0;
    }
    // M and K are stored as half their value, so only even sizes can be held: 64 is stored as 32.
    return rd(cfg, KESU_CFG_M) * 2u;
}

uint32_t hw_cfg_get_K(const Kesu_HW_Config_V6 *cfg) {
    if (type_is_conv(op_type(cfg))) {
        kesu_hal_err("Cannot get N, M, K params for CONV op\n");
        return 0;
    }
    return rd(cfg, KESU_CFG_K) * 2u;
}

static HAL_RESULT refuse_conv_nmk() {
    kesu_hal_err("Cannot set N, M, K params for CONV op\n");
    return HAL_FAIL;
}

// Needs the operation type to be set first, because the windowed test reads it from the record.
// The same holds for M and K.
HAL_RESULT hw_cfg_set_N(hw_cfg_t cfg, uint32_t n) {
    if (type_is_conv(op_type(cfg))) return refuse_conv_nmk();
    return set_scaled(cfg, KESU_CFG_N, n, 1, "N");
}

HAL_RESULT hw_cfg_set_M(hw_cfg_t cfg, uint32_t m) {
    // Parity is tested before the operation type, so an odd value on a windowed operation is
    // reported as a unit error.
    if (m % 2 != 0) return refuse_unit("M", 2);
    if (type_is_conv(op_type(cfg))) return refuse_conv_nmk();
    return set_scaled(cfg, KESU_CFG_M, m, 2, "M");
}

HAL_RESULT hw_cfg_set_K(hw_cfg_t cfg, uint32_t k) {
    if (k % 2 != 0) return refuse_unit("K", 2);
    if (type_is_conv(op_type(cfg))) return refuse_conv_nmk();
    return set_scaled(cfg, KESU_CFG_K, k, 2, "K");
}

// Writes all three sizes with no unit, range or operation type refusal. The caller must pass even
// column and weight row counts that fit, and must have set the operation type, which decides what
// goes into M.
void hw_cfg_set_matrix_dims(hw_cfg_t cfg, uint32_t in_rows, uint32_t in_cols, uint32_t wgt_rows) {
    wr(cfg, KESU_CFG_N, in_rows);
    wr(cfg, KESU_CFG_K, in_cols / 2u);
    // For element-wise types M follows the input rows and wgt_rows is ignored. A single row would
    // halve to 0, so it is raised to 1: in_rows 1 stores M as 1, and in_rows 8 stores 4.
    if (type_is_elemwise(op_type(cfg)))
        wr(cfg, KESU_CFG_M, in_rows < 2 ? 1u : in_rows / 2u);
    else
        wr(cfg, KESU_CFG_M, wgt_rows / 2u);
}

uint16_t hw_cfg_get_row_idx_in(const Kesu_HW_Config_V6 *cfg) { return (uint16_t)rd(cfg, KESU_CFG_curr_row_idx_in); }
uint16_t hw_cfg_get_row_idx_out(const Kesu_HW_Config_V6 *cfg) {
    return (uint16_t)rd(cfg, KESU_CFG_curr_row_idx_out);
}
// Row indices are plain counts, so the unit is 1 and only the field width can cause a refusal.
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
    // The null test comes before the operation type is read or the pointer followed. `what`
    // doubles as the name in the message.
    if (stride == nullptr) return refuse_null(what);
    // The field always counts 8-byte units, but only windowed operations may use every multiple of
    // 8; the others need multiples of 16. A stride of 24 is thus accepted for a convolution and
    // stored as 3, but refused for a GEMM.
    const uint32_t unit = type_is_conv(op_type(cfg)) ? 8u : 16u;
    if (*stride % unit != 0) {
        kesu_hal_err(msg, *stride);
        return HAL_FAIL;
    }
    return set_scaled(cfg, f, *stride, 8, what);
}

HAL_RESULT hw_cfg_set_in_row_stride(hw_cfg_t cfg, const uint32_t *stride) {
    return set_row_stride(cfg, KESU_CFG_row_stride_in, stride, "Invalid input row stride %x\n\n", "in_row_stride");
}
HAL_RESULT hw_cfg_set_out_row_stride(hw_cfg_t cfg, const uint32_t *stride) {
    return set_row_stride(cfg, KESU_CFG_row_stride_out, stride, "Invalid output row stride %x\n\n",
                          "out_row_stride");
}

// Weight strides are kept in 16-byte units, unlike the 8-byte units of the input and output
// strides, so the raw fields can't be compared directly.
uint32_t hw_cfg_get_wgt_row_stride(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_row_stride_wgt) * 16u; }

HAL_RESULT hw_cfg_set_wgt_row_stride(hw_cfg_t cfg, const uint32_t *stride) {
    if (stride == nullptr) return refuse_null("hw_cfg_set_wgt_row_stride");
    if (*stride % 16u != 0) {
        kesu_hal_err("Invalid weight row stride %x\n\n", *stride);
        return HAL_FAIL;
    }
    return set_scaled(cfg, KESU_CFG_row_stride_wgt, *stride, 16, "wgt_row_stride");
}

HAL_RESULT hw_cfg_set_conv_slice_strides(hw_cfg_t cfg, uint32_t in_stride, uint32_t out_stride) {
    if (in_stride % 8u != 0 || out_stride % 8u != 0) return refuse_unit("slice_stride_in/slice_stride_out", 8);
    // Both strides are checked before either is written, so a refused output stride doesn't leave
    // a new input stride next to an old output stride.
    if (!kesu_cfg_field_fits(KESU_CFG_chan_slice_stride_in, in_stride / 8u))
        return refuse_range("slice_stride_in", in_stride / 8u, KESU_CFG_chan_slice_stride_in);
    if (!kesu_cfg_field_fits(KESU_CFG_chan_slice_stride_out, out_stride / 8u))
        return refuse_range("slice_stride_out", out_stride / 8u, KESU_CFG_chan_slice_stride_out);
    wr(cfg, KESU_CFG_chan_slice_stride_in, in_stride / 8u);
    wr(cfg, KESU_CFG_chan_slice_stride_out, out_stride / 8u);
    return HAL_SUCCESS;
}

void hw_cfg_get_conv_slice_strides(const Kesu_HW_Config_V6 *cfg, uint32_t *in_stride, uint32_t *out_stride) {
    // Either pointer may be null when the caller wants just one of the two strides.
    if (in_stride) *in_stride = rd(cfg, KESU_CFG_chan_slice_stride_in) * 8u;
    if (out_stride) *out_stride = rd(cfg, KESU_CFG_chan_slice_stride_out) * 8u;
}

uint32_t hw_cfg_get_wgt_size(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_weightMatrixSize); }

HAL_RESULT hw_cfg_set_wgt_size(hw_cfg_t cfg, const uint32_t *size) {
    if (size == nullptr) return refuse_null("hw_cfg_set_wgt_size");
    return set_scaled(cfg, KESU_CFG_weightMatrixSize, *size, 1, "wgt_size");
}

// The 32 bits go in unchanged, with no conversion or scaling, so the caller supplies the constant
// in the form the operation expects.
void hw_cfg_set_scalar_const(hw_cfg_t cfg, uint32_t value) { wr(cfg, KESU_CFG_EW_scalar_const, value); }

void set_cfg_wgt_zero_point(hw_cfg_t cfg, int32_t zero_point) { wr(cfg, KESU_CFG_weight_zero_point, zero_point); }

uint16_t hw_cfg_get_in_circ_buf_rows_delta(const Kesu_HW_Config_V6 *cfg) {
    // For CV_SCALING_OP the field is not read and 0 is reported, whatever it holds. The output
    // getter follows the same rule.
    if (op_type(cfg) == CV_SCALING_OP) return 0;
    return (uint16_t)rd(cfg, KESU_CFG_activ_circ_buf_rows_delta);
}

uint16_t hw_cfg_get_out_circ_buf_rows_delta(const Kesu_HW_Config_V6 *cfg) {
    if (op_type(cfg) == CV_SCALING_OP) return 0;
    return (uint16_t)rd(cfg, KESU_CFG_out_circ_buf_rows_delta);
}

// ---- Operation type, bit widths, shifts --------------------------------------

uint8_t hw_cfg_get_op_type(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)op_type(cfg); }

// Set the type early: it steers many other accessors here, among them the sizes, row strides, skip
// counts, shift, packing and broadcast queries. Changing it later does not adjust fields already
// written.
HAL_RESULT hw_cfg_set_op_type(hw_cfg_t cfg, uint32_t t) {
    if (t >= NNHW_OPERATION_TYPE_COUNT) {
        kesu_hal_err("Invalid operationType %u\n", t);
        return HAL_FAIL;
    }
    wr(cfg, KESU_CFG_operationType, t);
    return HAL_SUCCESS;
}

uint8_t hw_cfg_is_op_gemm_diag(const Kesu_HW_Config_V6 *cfg) { return op_type(cfg) == GEMM_DIAG_WGT_OP; }
uint8_t hw_cfg_is_rwdp_op_type(const Kesu_HW_Config_V6 *cfg) { return op_type(cfg) == GEMM_DIAG_WGT_OP; }
uint8_t hw_cfg_is_elemwise_op_mul(const Kesu_HW_Config_V6 *cfg) {
    const uint32_t t = op_type(cfg);
    // GEMM_DIAG_WGT_OP counts as a multiplication here too, so this can be true when the type is
    // not ELEMENTWISE_MUL.
    return t == ELEMENTWISE_MUL || t == GEMM_DIAG_WGT_OP;
}
uint8_t hw_cfg_is_gemm_op_type(const Kesu_HW_Config_V6 *cfg) { return type_is_gemm(op_type(cfg)); }
uint8_t hw_cfg_is_conv_op_type(const Kesu_HW_Config_V6 *cfg) { return type_is_conv(op_type(cfg)); }
uint8_t hw_cfg_is_elemwise_op_type(const Kesu_HW_Config_V6 *cfg) { return type_is_elemwise(op_type(cfg)); }
uint8_t hw_cfg_is_softmax_enabled(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_softmax_en); }
uint8_t hw_cfg_is_layernorm_enabled(const Kesu_HW_Config_V6 *cfg) {
    return (uint8_t)rd(cfg, KESU_CFG_Layer_norm_en);
}

uint8_t hw_cfg_get_bw(uint32_t code) {
    // The table has eight entries, so a larger code would read past its end. It is logged and
    // answered with 4 bits, as the return type leaves no room for an error.
    if (code > 7) {
        kesu_hal_err("hw_cfg_get_bw() ERROR: unsupported bit width %d \n\n", (int)code);
        return 4;
    }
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
    // Searches the same table that hw_cfg_get_bw reads, so a width accepted here reads back
    // unchanged. Should two codes share a width, the lower one is chosen.
    for (int c = 0; c < 8; c++)
        if (kesu_data_bitwidth_bits[c] == bits) return c;
    return -1;
}

// Takes a width in bits, not a code. An unsupported width is refused before either field is
// written, so width and signedness always change together.
HAL_RESULT hw_cfg_set_in_bw(hw_cfg_t cfg, uint32_t bits, uint32_t is_signed) {
    const int code = bw_code(bits);
    if (code < 0) {
        kesu_hal_err(" in_bit_width: %u is not supported.\n", bits);
        return HAL_FAIL;
    }
    wr(cfg, KESU_CFG_inputBitWidth, code);
    wr(cfg, KESU_CFG_inputType, is_signed & 1u);
    return HAL_SUCCESS;
}

HAL_RESULT hw_cfg_set_out_bw(hw_cfg_t cfg, uint32_t bits, uint32_t is_signed) {
    const int code = bw_code(bits);
    if (code < 0) {
        kesu_hal_err(" out_bit_width: %u is not supported.\n", bits);
        return HAL_FAIL;
    }
    wr(cfg, KESU_CFG_outputBitWidth, code);
    wr(cfg, KESU_CFG_outputType, is_signed & 1u);
    return HAL_SUCCESS;
}

HAL_RESULT hw_cfg_set_wgt_bw(hw_cfg_t cfg, uint32_t bits, uint32_t is_signed) {
    const int code = bw_code(bits);
    if (code < 0) {
        kesu_hal_err(" wgt_bit_width: %u is not supported.\n", bits);
        return HAL_FAIL;
    }
    // A 32-bit weight in ELEMENTWISE_MUL is accepted only next to a 16-bit input. The operation
    // type and input width are read from the record, so both must be set before this call.
    if (bits == 32 && op_type(cfg) == ELEMENTWISE_MUL && rd(cfg, KESU_CFG_inputBitWidth) != SIXTEEN_BITS) {
        kesu_hal_err(" wgt_bit_width: %u is not supported for MUL\n", bits);
        return HAL_FAIL;
    }
    wr(cfg, KESU_CFG_weightBitWidth, code);
    wr(cfg, KESU_CFG_weightType, is_signed & 1u);
    return HAL_SUCCESS;
}

// Takes encoded widths, not bits, and skips the tests of the single setters, including the one for
// 32-bit weights in a multiplication. The masks keep each code to three bits and each type to one.
// A null pointer changes nothing.
void set_cfg_bw_param(hw_cfg_t cfg, const Data_BitWidth_Type *bw) {
    if (bw == nullptr) return;
    wr(cfg, KESU_CFG_inputBitWidth, bw->inputBitWidth & 7u);
    wr(cfg, KESU_CFG_outputBitWidth, bw->outputBitWidth & 7u);
    wr(cfg, KESU_CFG_weightBitWidth, bw->weightBitWidth & 7u);
    wr(cfg, KESU_CFG_inputType, bw->inputType & 1u);
    wr(cfg, KESU_CFG_outputType, bw->outputType & 1u);
    wr(cfg, KESU_CFG_weightType, bw->weightType & 1u);
}

// How the shift is stored depends on the type: GEMM and windowed operations have an on/off bit,
// element-wise ones a selector. Set the operation type and weight width first.
HAL_RESULT hw_cfg_set_cu_r_shift_on(hw_cfg_t cfg, uint32_t shift) {
    const uint32_t t = op_type(cfg);
    // A type outside the known range is not an error here: the call succeeds and writes nothing,
    // whatever the shift.
    if (t >= NNHW_OPERATION_TYPE_COUNT) return HAL_SUCCESS;
    if (type_is_gemm(t) || type_is_conv(t)) {
        // The single bit can express only a shift of 0 or 8, and 8 is refused with 4-bit weights.
        // The weight width is read from the record, so widening or narrowing the weights later is
        // not checked again.
        const bool ok = shift == 0 || (shift == 8 && hw_cfg_get_wgt_bw(cfg) != 4);
        if (!ok) {
            kesu_hal_err("Invalid cu_shift %u\n", shift);
            return HAL_FAIL;
        }
        wr(cfg, KESU_CFG_MAC_out_R_shift_On, shift == 8 ? 1 : 0);
        return HAL_SUCCESS;
    }
    if (type_is_elemwise(t)) {
        // The selector is a code and not the shift itself: 0, 7, 15 and 16 become 0, 1, 2 and 3,
        // and any other shift is refused.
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

// ---- Flags, control, sequencing ------------------------------------------------

void hw_cfg_set_core_sel_affinity(hw_cfg_t cfg, uint32_t core, uint32_t affinity) {
    wr(cfg, KESU_CFG_coresel, core & 3u);
    wr(cfg, KESU_CFG_affinity, affinity & 1u);
}

uint8_t hw_cfg_get_core_id(const Kesu_HW_Config_V6 *cfg) {
    // coresel has meaning only while affinity is set. Without affinity the node is reported as
    // belonging to KESU_CORE_0, even if coresel holds something else.
    return rd(cfg, KESU_CFG_affinity) ? (uint8_t)rd(cfg, KESU_CFG_coresel) : (uint8_t)KESU_CORE_0;
}

kesu_hal_core_type hw_cfg_get_core_type(const Kesu_HW_Config_V6 *cfg, const kesu_hal_core_type_info *info) {
    // True only for a node that is bound by affinity and has bit 1 set in its core selection.
    const bool hard_core1 = rd(cfg, KESU_CFG_affinity) && (rd(cfg, KESU_CFG_coresel) & 2u);
    // Without core information the type is assumed from the binding alone: big for a node bound
    // through bit 1, small otherwise. The packing and streaming checks in this code take this
    // path, so their buffer limits follow the affinity fields, which must be set before them.
    if (info == nullptr) return hard_core1 ? KESU_CORE_BIG : KESU_CORE_SMALL;
    // The core table can't be relied on until it has been queried, so the smaller core is reported
    // after logging.
    if (!info->is_mac_count_queried) {
        kesu_hal_err("get_core_type. core info is not updated");
        return KESU_CORE_SMALL;
    }
    // Entry 1 is used only if bit 1 of num_cores is set as well: with 1 core the lookup falls back
    // to entry 0, with 2 it can use entry 1.
    if (hard_core1 && (info->num_cores & 2u)) return info->core_type[1];
    return info->core_type[0];
}

void hw_cfg_set_sync_gate_bits(hw_cfg_t cfg, uint32_t sync, uint32_t gate) {
    wr(cfg, KESU_CFG_sync, sync & 1u);
    wr(cfg, KESU_CFG_gate, gate & 1u);
}

HAL_RESULT hw_cfg_set_full_offload(hw_cfg_t cfg) {
    wr(cfg, KESU_CFG_full_offload, 1);
    return HAL_SUCCESS;
}
uint8_t hw_cfg_is_full_offload_set(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_full_offload); }

// The last-node flag and the interrupt enable move together, so the end of a chain raises the
// interrupt and an inner node does not.
void hw_cfg_set_last_node(hw_cfg_t cfg, uint8_t is_last) {
    wr(cfg, KESU_CFG_last_node, is_last ? 1 : 0);
    wr(cfg, KESU_CFG_IRQ_enable, is_last ? 1 : 0);
    // The last node must not point onward, so its link is cleared. With is_last 0 the link stays
    // as it is, and hw_cfg_set_nextCfg has to supply one if it is missing.
    if (is_last) wr(cfg, KESU_CFG_nextCfgPtr, 0);
}

void set_cfg_last_node(hw_cfg_t cfg) { hw_cfg_set_last_node(cfg, 1); }

uint32_t hw_cfg_get_nextCfg(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_nextCfgPtr) * 64u; }

// Counterpart of hw_cfg_set_last_node: linking a node makes it an inner one. Whichever of the two
// calls comes later decides the flags.
HAL_RESULT hw_cfg_set_nextCfg(hw_cfg_t cfg, const uint64_t *value, uint8_t is_encoded) {
    if (value == nullptr) return refuse_null("hw_cfg_set_nextCfg");
    HAL_RESULT r;
    // An encoded value is already in 64-byte units and is stored as given after a width check. A
    // plain address is divided: 0x1000 is stored as 0x40. Passing the wrong flag would put the
    // link off by a factor of 64.
    if (is_encoded)
        r = set_scaled(cfg, KESU_CFG_nextCfgPtr, *value, 1, "nextCfg");
    else
        r = set_address(cfg, KESU_CFG_nextCfgPtr, *value, 64, "nextCfg address");
    // The flags change only once the link is stored, so a refused link leaves a last node still
    // marked as last.
    if (r != HAL_SUCCESS) return r;
    wr(cfg, KESU_CFG_last_node, 0);
    wr(cfg, KESU_CFG_IRQ_enable, 0);
    return HAL_SUCCESS;
}

void hw_cfg_set_arb_lock(hw_cfg_t cfg) {
    wr(cfg, KESU_CFG_arb_lock_en, 1);
    // The repeat lock is added only on the node that ends a repeat list and has a non-zero repeat
    // count. If those fields are written later, hw_cfg_reset_rpt_arb_lock makes up for it.
    if (rd(cfg, KESU_CFG_job_rpt_cnt) != 0 && rd(cfg, KESU_CFG_rpt_list_end)) wr(cfg, KESU_CFG_rpt_ARB_lock_en, 1);
}

// Run after the repeat fields change, so that a lock taken earlier also covers the repeat. It only
// ever sets the bit: if the node no longer ends a list, an earlier repeat lock stays.
void hw_cfg_reset_rpt_arb_lock(hw_cfg_t cfg) {
    if (rd(cfg, KESU_CFG_arb_lock_en) && rd(cfg, KESU_CFG_job_rpt_cnt) != 0 && rd(cfg, KESU_CFG_rpt_list_end))
        wr(cfg, KESU_CFG_rpt_ARB_lock_en, 1);
}

HAL_RESULT hw_cfg_set_client_id(hw_cfg_t cfg, uint32_t id) {
    if (id >= 64) {
        kesu_hal_err("Client id [%u] exceed range\n", id);
        // This limit has its own result code rather than HAL_FAIL, so callers should compare with
        // HAL_SUCCESS instead of testing for HAL_FAIL.
        return HAL_HW_SPEC_VIOLATION;
    }
    wr(cfg, KESU_CFG_clientID, id);
    return HAL_SUCCESS;
}

HAL_RESULT hw_cfg_set_node_id(hw_cfg_t cfg, uint32_t id) {
    // Valid ids are 0 to 1023; 1024 is the first one refused.
    if (id >= 1024) {
        kesu_hal_err("Invalid node_id %u\n", id);
        return HAL_FAIL;
    }
    wr(cfg, KESU_CFG_nodeID, id);
    return HAL_SUCCESS;
}

uint8_t hw_cfg_is_bias_en(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_bias_en); }
void hw_cfg_set_bias_en(hw_cfg_t cfg) { wr(cfg, KESU_CFG_bias_en, 1); }

uint8_t hw_cfg_is_pp_buf_set(const Kesu_HW_Config_V6 *cfg) {
    const uint32_t sel = rd(cfg, KESU_CFG_actv_sel);
    // PRELU counts here with any scaling mode, while hw_cfg_get_pp_buf_addr also wants mode 0 or
    // bit 0 set. A true result here can therefore go with an address of 0.
    return sel == PRELU || sel == PROG_PRELU || (rd(cfg, KESU_CFG_BN_Scaling_mode) & 1u);
}

uint8_t bw_cfg_is_BN_enabled(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_BN_Scaling_mode) & 1u; }
uint8_t hw_cfg_is_act_enabled(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_actv_sel) != DISABLE_ACT; }

uint8_t hw_cfg_is_quant_enabled(const Kesu_HW_Config_V6 *cfg) {
    // Quantization counts as off only for the identity setting: scale 1, offset 0 and shift 0. A
    // scale of 0 is not neutral and reads as enabled. Scale and offset are read signed.
    return rds(cfg, KESU_CFG_quantizationScale) != 1 || rds(cfg, KESU_CFG_quantizationOffset) != 0 ||
           rd(cfg, KESU_CFG_Quant_shift_r) != 0;
}

uint8_t hw_cfg_is_loopback_en(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_loopback_en); }

void hw_cfg_set_loopback_params(hw_cfg_t cfg, uint8_t loopback_en, uint8_t output_write_en, uint8_t format) {
    wr(cfg, KESU_CFG_loopback_en, loopback_en & 1u);
    wr(cfg, KESU_CFG_output_en, output_write_en & 1u);
    wr(cfg, KESU_CFG_loopback_format, format & 1u);
    // Turning loopback on also takes the arbitration lock. Turning it off later does not release
    // the lock.
    if (loopback_en & 1u) hw_cfg_set_arb_lock(cfg);
}

void hw_cfg_set_output_write_en(hw_cfg_t cfg, uint8_t enable) { wr(cfg, KESU_CFG_output_en, enable & 1u); }
void set_cfg_reuse_wgts(hw_cfg_t cfg, uint8_t reuse) { wr(cfg, KESU_CFG_reuse_wgts, reuse & 1u); }
uint8_t get_cfg_reuse_wgts(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_reuse_wgts); }
uint8_t hw_cfg_is_weight_interleave_en(const Kesu_HW_Config_V6 *cfg) {
    // The record stores a disable bit, so the sense is inverted: 0 means interleaving is on.
    // set_cfg_weight_param takes the enable sense, set_cfg_weight_interleave_dis the stored one.
    return rd(cfg, KESU_CFG_weight_interleave_dis) == 0;
}
void set_cfg_weight_interleave_dis(hw_cfg_t cfg, uint8_t disable) {
    wr(cfg, KESU_CFG_weight_interleave_dis, disable & 1u);
}
void set_cfg_weight_param(hw_cfg_t cfg, uint8_t interleave_on) {
    wr(cfg, KESU_CFG_weight_interleave_dis, (interleave_on & 1u) ? 0 : 1);
}
void hw_cfg_enable_interleave_mode(hw_cfg_t cfg) { wr(cfg, KESU_CFG_input_interleave_en, 1); }
void set_cfg_gemm_out_trans(hw_cfg_t cfg, uint8_t transposed) { wr(cfg, KESU_CFG_gemm_out_tran, transposed & 1u); }
void hw_cfg_set_wgt_disable_params(hw_cfg_t cfg) { wr(cfg, KESU_CFG_wgt_TCM_bypass_dis, 1); }

void hw_cfg_set_back_skip_mode_out(hw_cfg_t cfg, uint8_t flag) {
    // Clearing works for any operation type, but setting takes effect only on windowed ones. On
    // other types a non-zero flag is ignored without a message, so the type must be set first.
    if (flag == 0)
        wr(cfg, KESU_CFG_back_skip_mode_out, 0);
    else if (type_is_conv(op_type(cfg)))
        wr(cfg, KESU_CFG_back_skip_mode_out, 1);
}

HAL_RESULT hw_cfg_set_front_skip_mode_out(hw_cfg_t cfg, uint8_t flag) {
    const uint32_t t = op_type(cfg);
    // Only a non-zero flag is refused for these types, so callers can pass 0 for every node
    // without checking the type.
    if (flag != 0 && (type_is_gemm(t) || t == ROW_WISE_DOT_PRODUCT)) {
        kesu_hal_err("hw_cfg_set_front_skip_mode_out: front_skip_mode_out for GEMM/RWDP is not supported");
        return HAL_FAIL;
    }
    // Types that are neither refused nor windowed, such as element-wise ones, get success although
    // nothing is stored.
    if (type_is_conv(t)) wr(cfg, KESU_CFG_front_skip_mode_out, flag & 1u);
    return HAL_SUCCESS;
}

HAL_RESULT hw_cfg_set_conv_padding_mode(hw_cfg_t cfg, uint32_t mode) {
    if (mode > 1) {
        kesu_hal_err("invalid padding mode \n");
        return HAL_FAIL;
    }
    wr(cfg, KESU_CFG_rpt_padding, mode);
    return HAL_SUCCESS;
}

HAL_RESULT hw_cfg_set_wgt_compress_mode(hw_cfg_t cfg, compression_mode_t mode) {
    wgt_compress_mode_t m;
    // The interface enum and the field's enum are separate, so the mapping is spelled out and
    // doesn't rely on equal numbers. Call this before hw_cfg_set_compression_params, which reads
    // the stored mode.
    switch (mode) {
    case NO_COMPRESSION: m = KESU_NO_COMPRESSION; break;
    case DBNC_COMPRESSION: m = KESU_DBNC_COMPRESSION; break;
    case BFMC_V3_COMPRESSION: m = KESU_BFMC_V3_COMPRESSION; break;
    default: kesu_hal_err("invalid weight compression type\n"); return HAL_FAIL;
    }
    wr(cfg, KESU_CFG_wgt_compress_mode, m);
    return HAL_SUCCESS;
}

HAL_RESULT hw_cfg_set_compression_params(hw_cfg_t cfg, uint8_t in_decompress, uint8_t out_compress,
                                         uint8_t bfmc_transpose, uint8_t bfmc_sparsity_value) {
    // Checked before any write, so a refusal also leaves the input decompression flag as it was.
    if (out_compress && op_type(cfg) == GEMM_V2_OP) {
        kesu_hal_err("Output compression not supported for GEMM");
        return HAL_FAIL;
    }
    wr(cfg, KESU_CFG_act_decmprs_en, in_decompress & 1u);
    wr(cfg, KESU_CFG_out_cmprs_en, out_compress & 1u);
    // The transpose flag and sparsity value are stored only in BFMC V3 mode. In other modes both
    // arguments are dropped and the fields keep their earlier contents.
    if (rd(cfg, KESU_CFG_wgt_compress_mode) == KESU_BFMC_V3_COMPRESSION) {
        wr(cfg, KESU_CFG_BFMC_transpose_en, bfmc_transpose & 1u);
        wr(cfg, KESU_CFG_BFMC_sparsity_value_1, bfmc_sparsity_value);
    }
    return HAL_SUCCESS;
}

void hw_cfg_get_compression_params(const Kesu_HW_Config_V6 *cfg, uint8_t *in_decompress, uint8_t *out_compress) {
    if (in_decompress) *in_decompress = (uint8_t)rd(cfg, KESU_CFG_act_decmprs_en);
    if (out_compress) *out_compress = (uint8_t)rd(cfg, KESU_CFG_out_cmprs_en);
}

// Rows are read packed when the input row stride is exactly one row of K input
// elements and no input elements are skipped.
static bool input_rows_contiguous(const Kesu_HW_Config_V6 *cfg) {
    // K is stored halved, hence the factor 2. A K field of 32 means 64 elements: 64 bytes per row
    // at 8 bits, 32 bytes at 4 bits. The product is 64 bits wide so it can't overflow.
    const uint64_t row_bytes = (uint64_t)rd(cfg, KESU_CFG_K) * 2u * hw_cfg_get_in_bw(cfg) / 8u;
    // Byte 21 is read straight from the record and not through the field table, so a change of the
    // record layout must update this index, here and in hw_cfg_set_packing_mode.
    return hw_cfg_get_in_row_stride(cfg) == row_bytes && cfg->bytes[21] == 0;
}

// For GEMM and element-wise types packing is mostly derived from the record, and the requests
// count only where compression is on. Call this after the sizes, bit widths, strides, skip counts,
// compression flags and core affinity are set; later changes to them do not update the result.
HAL_RESULT hw_cfg_set_packing_mode(hw_cfg_t cfg, packed_row_format_t rd_req, packed_row_format_t wr_req) {
    const uint32_t t = op_type(cfg);
    uint32_t packed_rd = 0, packed_wr = 0;
    if (type_is_gemm(t) || type_is_elemwise(t)) {
        // With decompression on, the caller's request decides. Otherwise the request is ignored
        // and the layout alone decides, so a GEMM or element-wise input with gaps between rows is
        // never marked packed.
        if (rd(cfg, KESU_CFG_act_decmprs_en))
            packed_rd = rd_req == PACKED_ROW_FMT_ENABLE;
        else
            packed_rd = input_rows_contiguous(cfg);
        // GEMM types skip this block, so packed_wr stays 0 for them whatever wr_req says.
        if (type_is_elemwise(t)) {
            if (rd(cfg, KESU_CFG_out_cmprs_en)) {
                packed_wr = wr_req == PACKED_ROW_FMT_ENABLE;
            } else {
                const uint64_t row_bytes = (uint64_t)rd(cfg, KESU_CFG_K) * 2u * hw_cfg_get_out_bw(cfg) / 8u;
                const uint64_t total = (uint64_t)rd(cfg, KESU_CFG_N) * row_bytes;
                // An uncompressed output is packed only if the rows touch, byte 21 is 0 and the
                // whole output fits the core's output buffer. With N 16 and rows of 64 bytes, the
                // total compared is 1024 bytes. The core type is the assumed one, as no core
                // information is passed.
                packed_wr = hw_cfg_get_out_row_stride(cfg) == row_bytes && cfg->bytes[21] == 0 &&
                            total <= get_tcm_output_size(hw_cfg_get_core_type(cfg, nullptr));
            }
        }
    } else {
        // The remaining types, windowed ones included, take both requests as given, with no check
        // against strides or sizes.
        packed_rd = rd_req == PACKED_ROW_FMT_ENABLE;
        packed_wr = wr_req == PACKED_ROW_FMT_ENABLE;
    }
    wr(cfg, KESU_CFG_packed_row_rd, packed_rd);
    wr(cfg, KESU_CFG_packed_row_wr, packed_wr);
    return HAL_SUCCESS;
}

void hw_cfg_get_packing_mode(const Kesu_HW_Config_V6 *cfg, uint8_t *rd_packed, uint8_t *wr_packed) {
    if (rd_packed) *rd_packed = (uint8_t)rd(cfg, KESU_CFG_packed_row_rd);
    if (wr_packed) *wr_packed = (uint8_t)rd(cfg, KESU_CFG_packed_row_wr);
}

void kesu_hw_cfg_set_mem_type(hw_cfg_t cfg, hw_cfg_mem_type m) {
    // One bit per buffer: input is bit 0, weights bit 1, bias and batch-norm bit 2, output bit 3.
    // Types 1, 0, 1, 1 in that order give 1 + 4 + 8 = 13. kesu_hw_cfg_get_mem_type unpacks the
    // same order.
    const uint32_t v = (m.in_mem_type & 1u) | ((m.wgt_mem_type & 1u) << 1) | ((m.bn_bias_mem_type & 1u) << 2) |
                       ((m.out_mem_type & 1u) << 3);
    wr(cfg, KESU_CFG_client_burst_sel, v);
    kesu_hal_dbg("kesu_hw_cfg_set_mem_type(): client burst sel = %d\n", (int)v);
}

hw_cfg_mem_type kesu_hw_cfg_get_mem_type(const Kesu_HW_Config_V6 *cfg) {
    const uint32_t v = rd(cfg, KESU_CFG_client_burst_sel);
    return hw_cfg_mem_type{(uint8_t)(v & 1u), (uint8_t)((v >> 1) & 1u), (uint8_t)((v >> 2) & 1u),
                           (uint8_t)((v >> 3) & 1u)};
}

// ---- Element-wise operand controls ------------------------------------------

uint8_t hw_cfg_get_elem_const_enable(const Kesu_HW_Config_V6 *cfg) {
    return (uint8_t)rd(cfg, KESU_CFG_elementwise_const_enable);
}
uint8_t hw_cfg_is_elemwise_wgt_scalar(const Kesu_HW_Config_V6 *cfg) { return hw_cfg_get_elem_const_enable(cfg); }
uint8_t hw_cfg_is_wgt_scale_en(const Kesu_HW_Config_V6 *cfg) { return hw_cfg_get_elem_const_enable(cfg); }
uint8_t hw_cfg_is_elem_const_enabled(const Kesu_HW_Config_V6 *cfg) {
    // The flag is reported only for element-wise types. The three getters above return it for any
    // type.
    return type_is_elemwise(op_type(cfg)) ? hw_cfg_get_elem_const_enable(cfg) : 0;
}
void hw_cfg_set_elem_const_enable(hw_cfg_t cfg, const uint8_t *flag) {
    // A null pointer means no change, not disable.
    if (flag != nullptr) wr(cfg, KESU_CFG_elementwise_const_enable, *flag & 1u);
}

uint8_t hw_cfg_is_elem_col_bcast_enable(const Kesu_HW_Config_V6 *cfg) {
    // Column and row broadcast share one enable bit, with EW_wgt_rpt_row choosing between them, so
    // at most one of the two queries is true.
    return type_is_elemwise(op_type(cfg)) && rd(cfg, KESU_CFG_EW_wgt_broadcast_EN) && !rd(cfg, KESU_CFG_EW_wgt_rpt_row);
}
uint8_t hw_cfg_is_elem_row_bcast_enable(const Kesu_HW_Config_V6 *cfg) {
    return type_is_elemwise(op_type(cfg)) && rd(cfg, KESU_CFG_EW_wgt_broadcast_EN) && rd(cfg, KESU_CFG_EW_wgt_rpt_row);
}

void hw_cfg_set_broadcast_params(hw_cfg_t cfg, uint8_t rpt_row) {
    wr(cfg, KESU_CFG_EW_wgt_broadcast_EN, 1);
    wr(cfg, KESU_CFG_EW_wgt_rpt_row, rpt_row & 1u);
}

// Overwrites every field listed, including with zeros. Call it before hw_cfg_set_broadcast_params,
// hw_cfg_set_saved_param and the streaming setters, or it will undo the broadcast, constant and
// streaming bits they set.
void hw_cfg_set_ctrl_param(hw_cfg_t cfg, const elemwise_cu_params_t *p) {
    if (p == nullptr) return;
    wr(cfg, KESU_CFG_EW_wgt_broadcast_EN, p->wgt_broadcast_en & 1u);
    wr(cfg, KESU_CFG_EW_wgt_rpt_row, p->wgt_rpt_row_en & 1u);
    wr(cfg, KESU_CFG_input_interleave_en, p->input_interleave_en & 1u);
    wr(cfg, KESU_CFG_Layer_norm_en, p->layernorm_en & 1u);
    wr(cfg, KESU_CFG_local_buf_en, p->use_local_buf & 1u);
    wr(cfg, KESU_CFG_row_based_en, p->row_based_op_en & 1u);
    wr(cfg, KESU_CFG_softmax_en, p->softmax_en & 1u);
    wr(cfg, KESU_CFG_elementwise_direct_output_en, p->ew_direct_output_en & 1u);
    wr(cfg, KESU_CFG_reciprocal_shift_sel, p->reciprocal_shift_sel & 1u);
    // Unlike its neighbours this is a value and not a flag, so it is passed on without a one-bit
    // mask.
    wr(cfg, KESU_CFG_layerNorm_mean_scale, p->mean_scale);
    wr(cfg, KESU_CFG_mean_en, p->mean_en & 1u);
    wr(cfg, KESU_CFG_sqrt_en, p->sqrt_en & 1u);
    wr(cfg, KESU_CFG_mean_shift_sel, p->mean_shift_sel & 1u);
    wr(cfg, KESU_CFG_param_div_en, p->param_div_en & 1u);
    wr(cfg, KESU_CFG_streaming_mode, p->streaming_mode & 1u);
    wr(cfg, KESU_CFG_elementwise_const_enable, p->ew_const_en & 1u);
    wr(cfg, KESU_CFG_constant_neg_en, p->constant_neg_en & 1u);
    wr(cfg, KESU_CFG_PP_sq_en, p->square_en & 1u);
}

void hw_cfg_set_saved_param(hw_cfg_t cfg, const saved_param_config_t *s) {
    if (s == nullptr) return;
    const uint32_t out = s->saved_param_out & 3u;
    // Only 1 and 2 select an output; 0 and 3 write nothing. Earlier settings are not cleared, so
    // this call can switch saving on but not off.
    if (out == 1 || out == 2) {
        wr(cfg, KESU_CFG_enable_out_max_or_sum, 1);
        wr(cfg, KESU_CFG_output_max_sum_sel, out == 1 ? 1 : 0);
        hw_cfg_set_arb_lock(cfg);
    }
    // Any non-zero input code has the same effect: the operand becomes a constant taken from local
    // storage. Both bits are set together.
    if ((s->saved_param_in & 3u) != 0) {
        wr(cfg, KESU_CFG_elementwise_const_enable, 1);
        wr(cfg, KESU_CFG_use_local_const, 1);
    }
}

// Bytes of an N x K matrix of `bits`-wide elements, rounded up to whole bytes.
static uint64_t matrix_bytes(const Kesu_HW_Config_V6 *cfg, uint32_t bits) {
    const uint64_t n = rd(cfg, KESU_CFG_N), k = (uint64_t)rd(cfg, KESU_CFG_K) * 2u;
    // Adding 7 before dividing rounds up: N 3 and K 2 at 3 bits make 18 bits, and (18 + 7) / 8
    // gives 3 bytes where plain division would give 2.
    return (n * k * bits + 7u) / 8u;
}

HAL_RESULT hw_cfg_set_elem_actv_str(hw_cfg_t cfg, uint8_t non_bcast_or_scalar) {
    // With activations streaming, the weight matrix must fit the weight buffer whole. It is sized
    // as N x K with the weight bit width, so the sizes, width and affinity must be set first. A
    // zero flag skips the test.
    if (non_bcast_or_scalar &&
        matrix_bytes(cfg, hw_cfg_get_wgt_bw(cfg)) > get_tcm_weight_size(hw_cfg_get_core_type(cfg, nullptr))) {
        kesu_hal_err("Elementwise Activation Streaming: Weight Matrix exceeding TCM SIZE");
        return HAL_FAIL;
    }
    // The same bit serves both streaming directions, 1 for activations and 0 for weights, so the
    // later of the two calls wins.
    wr(cfg, KESU_CFG_streaming_mode, 1);
    return HAL_SUCCESS;
}

HAL_RESULT hw_cfg_set_elem_wgt_str(hw_cfg_t cfg) {
    // Mirror image of the activation case: with weights streaming, the N x K input matrix has to
    // fit the input buffer. There is no flag to skip the test.
    if (matrix_bytes(cfg, hw_cfg_get_in_bw(cfg)) > get_tcm_input_size(hw_cfg_get_core_type(cfg, nullptr))) {
        kesu_hal_err("Elementwise Weight Streaming: Actv Matrix exceeding TCM SIZE");
        return HAL_FAIL;
    }
    wr(cfg, KESU_CFG_streaming_mode, 0);
    return HAL_SUCCESS;
}

// ---- Convolution fields ------------------------------------------------------------

void hw_cfg_conv_get_kernel_x_y(const Kesu_HW_Config_V6 *cfg, uint32_t *kx, uint32_t *ky) {
    const uint32_t t = op_type(cfg);
    const bool global = (t == MAXPOOL_OP || t == AVGPOOL_OP) && rd(cfg, KESU_CFG_global_pooling_mode);
    // With global pooling the window is the whole input, so the size comes from in_x and in_y
    // rather than the kernel fields. All of them hold the size minus one: a stored 2 means 3.
    if (kx) *kx = (global ? rd(cfg, KESU_CFG_in_x) : rd(cfg, KESU_CFG_kernel_x)) + 1u;
    if (ky) *ky = (global ? rd(cfg, KESU_CFG_in_y) : rd(cfg, KESU_CFG_kernel_y)) + 1u;
}

void hw_cfg_conv_get_dilation_x_y(const Kesu_HW_Config_V6 *cfg, uint32_t *dx, uint32_t *dy) {
    // Dilation is also stored minus one, so a field of 0 means a dilation of 1.
    if (dx) *dx = rd(cfg, KESU_CFG_dilation_x) + 1u;
    if (dy) *dy = rd(cfg, KESU_CFG_dilation_y) + 1u;
}

uint8_t hw_cfg_conv_get_inline_pooling_mode(const Kesu_HW_Config_V6 *cfg) {
    return (uint8_t)rd(cfg, KESU_CFG_inline_pooling_mode);
}

void hw_cfg_conv_get_scale_shift(const Kesu_HW_Config_V6 *cfg, int16_t *shift) {
    // The field is a signed 4-bit count of 4-bit steps (stored 15 means -4).
    if (shift) *shift = (int16_t)(rds(cfg, KESU_CFG_BN_shift_r) * 4);
}

// ---- Skip counts ---------------------------------------------------------------------

uint32_t hw_cfg_get_front_skip_cnt_in(const Kesu_HW_Config_V6 *cfg) {
    // Scales the stored count back to elements: with a 4-bit input, a stored 3 is shifted by one
    // and gives 6. The shift is worked out anew on each read.
    return rd(cfg, KESU_CFG_front_skip_cnt_in) << skip_cnt_scale(cfg);
}

uint32_t hw_cfg_get_back_skip_cnt_in(const Kesu_HW_Config_V6 *cfg) {
    return rd(cfg, KESU_CFG_back_skip_cnt_in) << skip_cnt_scale(cfg);
}

void hw_cfg_get_skip_cnt_in(const Kesu_HW_Config_V6 *cfg, uint32_t *front, uint32_t *back) {
    if (front) *front = hw_cfg_get_front_skip_cnt_in(cfg);
    if (back) *back = hw_cfg_get_back_skip_cnt_in(cfg);
}

void hw_cfg_set_skip_cnt_in(hw_cfg_t cfg, uint32_t front, uint32_t back) {
    const uint32_t s = skip_cnt_scale(cfg);
    // Counts are cut to fit without a message. The caller must stay within 15 elements, or with
    // narrow operands within 30 and even: there 6 is stored as 3 and reads back as 6, while 7
    // would also be stored as 3.
    wr(cfg, KESU_CFG_front_skip_cnt_in, ((front & 0xFFu) >> s) & 0xFu);
    wr(cfg, KESU_CFG_back_skip_cnt_in, ((back & 0xFFu) >> s) & 0xFu);
}

// ---- Repeat (super node) fields -----------------------------------------------

uint8_t hw_cfg_get_repeat_cnt(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_job_rpt_cnt); }

HAL_RESULT hw_cfg_set_repeat_cnt(hw_cfg_t cfg, const uint8_t *count) {
    if (count == nullptr) return refuse_null("hw_cfg_set_repeat_cnt");
    wr(cfg, KESU_CFG_job_rpt_cnt, *count);
    // Must follow the write of the count, because the repeat lock depends on the new value.
    hw_cfg_reset_rpt_arb_lock(cfg);
    return HAL_SUCCESS;
}

uint8_t hw_cfg_get_rpt_wgt_reuse(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_rpt_wgt_reuse); }

void hw_cfg_set_rpt_wgt_reuse(hw_cfg_t cfg, uint8_t reuse) {
    wr(cfg, KESU_CFG_rpt_wgt_reuse, reuse & 1u);
    if (rd(cfg, KESU_CFG_rpt_list_end)) wr(cfg, KESU_CFG_rpt_ARB_lock_en, 1);
}

void hw_cfg_get_repeat_start_end_params(const Kesu_HW_Config_V6 *cfg, uint8_t *start, uint8_t *end) {
    // The start and end bits may be left over from an earlier setup, since
    // set_cfg_repeat_job_params doesn't write them for a count of 0. They are therefore reported
    // as 0 when nothing repeats.
    const bool repeated = rd(cfg, KESU_CFG_job_rpt_cnt) != 0;
    if (start) *start = repeated ? (uint8_t)rd(cfg, KESU_CFG_rpt_list_start) : 0;
    if (end) *end = repeated ? (uint8_t)rd(cfg, KESU_CFG_rpt_list_end) : 0;
}

uint32_t hw_cfg_get_in_addr_incr(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_inp_addr_incr) * 16u; }
uint32_t hw_cfg_get_out_addr_incr(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_out_addr_incr) * 16u; }
uint32_t hw_cfg_get_wgt_addr_incr(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_wgt_addr_incr) * 16u; }

HAL_RESULT hw_cfg_set_in_addr_incr(hw_cfg_t cfg, const uint32_t *incr) {
    if (incr == nullptr) return refuse_null("hw_cfg_set_in_addr_incr");
    return set_scaled(cfg, KESU_CFG_inp_addr_incr, *incr, 16, "in_addr_incr");
}
HAL_RESULT hw_cfg_set_out_addr_incr(hw_cfg_t cfg, const uint32_t *incr) {
    if (incr == nullptr) return refuse_null("hw_cfg_set_out_addr_incr");
    return set_scaled(cfg, KESU_CFG_out_addr_incr, *incr, 16, "out_addr_incr");
}
HAL_RESULT hw_cfg_set_wgt_addr_incr(hw_cfg_t cfg, const uint32_t *incr) {
    if (incr == nullptr) return refuse_null("hw_cfg_set_wgt_addr_incr");
    return set_scaled(cfg, KESU_CFG_wgt_addr_incr, *incr, 16, "wgt_addr_incr");
}

uint32_t hw_cfg_get_bias_addr_incr(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_bias_addr_incr) * 32u; }

// The batch-norm increment is stored as a multiple of this one, so changing this changes both:
// with code 2, going from 64 to 96 moves the batch-norm increment from 128 to 192. Set the bias
// increment first, then the batch-norm one.
HAL_RESULT hw_cfg_set_bias_addr_incr(hw_cfg_t cfg, const uint32_t *incr) {
    if (incr == nullptr) return refuse_null("hw_cfg_set_bias_addr_incr");
    return set_scaled(cfg, KESU_CFG_bias_addr_incr, *incr, 32, "bias_addr_incr");
}

uint32_t hw_cfg_get_coproc_addr_incr(const Kesu_HW_Config_V6 *cfg) {
    return rd(cfg, KESU_CFG_coproc_add_incr) * 32u;
}

HAL_RESULT hw_cfg_set_coproc_addr_incr(hw_cfg_t cfg, uint32_t incr) {
    // Stored in 32-byte units: a multiple of 16 alone would lose its low bit.
    return set_scaled(cfg, KESU_CFG_coproc_add_incr, incr, 32, "coproc_addr_incr");
}

uint32_t hw_cfg_get_bn_addr_incr(const Kesu_HW_Config_V6 *cfg) {
    if (!bn_incr_applies(cfg)) return 0;
    // Indexed by the scale code from bn_scale_code. Code 3 with a bias field of 0, which stands
    // for two zero increments, still gives 0 * 4 = 0.
    static const uint32_t times[4] = {0, 1, 2, 4};
    return hw_cfg_get_bias_addr_incr(cfg) * times[rd(cfg, KESU_CFG_BNAddr_increment_bias_incr_scale)];
}

HAL_RESULT hw_cfg_set_bn_addr_incr(hw_cfg_t cfg, const uint32_t *incr) {
    if (incr == nullptr) return refuse_null("hw_cfg_set_bn_addr_incr");
    // Succeeds without storing anything when no batch-norm increment applies, so the activation
    // and scaling mode must be set before this call.
    if (!bn_incr_applies(cfg)) return HAL_SUCCESS;
    uint32_t bias_field = 0, code = 0;
    // The ratio is measured against the increment now in the record. If an earlier call put a
    // batch-norm increment into an empty bias field, the next call is measured against that value,
    // so write the bias increment again before changing it.
    const HAL_RESULT r = encode_bias_bn_incr(hw_cfg_get_bias_addr_incr(cfg), *incr, &bias_field, &code);
    if (r != HAL_SUCCESS) return r;
    wr(cfg, KESU_CFG_bias_addr_incr, bias_field);
    wr(cfg, KESU_CFG_BNAddr_increment_bias_incr_scale, code);
    return HAL_SUCCESS;
}

HAL_RESULT set_cfg_repeat_job_params(hw_cfg_t cfg, uint32_t rpt_cnt, uint32_t in_incr, uint32_t wgt_incr,
                                     uint32_t out_incr, uint32_t bias_incr, uint32_t bn_incr, uint8_t is_start,
                                     uint8_t is_end) {
    // An increment that does not apply is dropped here, so it can't cause a ratio refusal for a
    // value that would not be used.
    if (!bn_incr_applies(cfg)) bn_incr = 0;
    // Check everything first so that a refusal leaves the record as it was.
    if (!kesu_cfg_field_fits(KESU_CFG_job_rpt_cnt, rpt_cnt)) return refuse_range("job_rpt_cnt", rpt_cnt, KESU_CFG_job_rpt_cnt);
    // The three increments share the 16-byte unit, so one table drives both the checking loop and
    // the writing loop, which keeps the two in step.
    const struct {
        uint32_t bytes;
        kesu_cfg_field f;
        const char *what;
    } incrs[3] = {{in_incr, KESU_CFG_inp_addr_incr, "in_addr_incr"},
                  {wgt_incr, KESU_CFG_wgt_addr_incr, "wgt_addr_incr"},
                  {out_incr, KESU_CFG_out_addr_incr, "out_addr_incr"}};
    for (const auto &i : incrs) {
        if (i.bytes % 16u != 0) return refuse_unit(i.what, 16);
        if (!kesu_cfg_field_fits(i.f, i.bytes / 16u)) return refuse_range(i.what, i.bytes / 16u, i.f);
    }
    uint32_t bias_field = 0, code = 0;
    // Only computes into locals, which makes it the last of the checks. All writes to the record
    // come after it.
    const HAL_RESULT r = encode_bias_bn_incr(bias_incr, bn_incr, &bias_field, &code);
    if (r != HAL_SUCCESS) return r;

    wr(cfg, KESU_CFG_job_rpt_cnt, rpt_cnt);
    for (const auto &i : incrs) wr(cfg, i.f, i.bytes / 16u);
    wr(cfg, KESU_CFG_bias_addr_incr, bias_field);
    wr(cfg, KESU_CFG_BNAddr_increment_bias_incr_scale, code);
    // Start and end are left untouched for a count of 0. hw_cfg_get_repeat_start_end_params hides
    // such leftovers.
    if (rpt_cnt != 0) {
        wr(cfg, KESU_CFG_rpt_list_start, is_start & 1u);
        wr(cfg, KESU_CFG_rpt_list_end, is_end & 1u);
    }
    // Comes last because it reads the count and end flag just written. It adds the repeat lock if
    // the node was already locked, for example by loopback or scratch-buffer setup.
    hw_cfg_reset_rpt_arb_lock(cfg);
    return HAL_SUCCESS;
}

// ---- Scratch-buffer flags ------------------------------------------------------

HAL_RESULT hw_cfg_set_ubuf_sb_flags(hw_cfg_t cfg, uint8_t in_rd, uint8_t wgt_rd, uint8_t out_wr) {
    const uint32_t t = op_type(cfg);
    if (t == ROW_WISE_DOT_PRODUCT || t >= NNHW_OPERATION_TYPE_COUNT) {
        kesu_hal_err("hw_cfg_set_ubuf_sb_flags(): Invalid op type %d\n", (int)t);
        return HAL_FAIL;
    }
    wr(cfg, KESU_CFG_scratch_buf_rd_en, in_rd & 1u);
    wr(cfg, KESU_CFG_scratch_buf_wgt_rd_en, wgt_rd & 1u);
    wr(cfg, KESU_CFG_scratch_buf_wr_en, out_wr & 1u);
    // The lock is taken even when all three flags are 0, and nothing here releases it again.
    hw_cfg_set_arb_lock(cfg);
    return HAL_SUCCESS;
}

HAL_RESULT hw_cfg_set_ubuf_sb_clear_flag(hw_cfg_t cfg, uint8_t clear) {
    // A node uses the buffer if it reads inputs or weights from it or writes outputs to it. The
    // flags and the repeat count are read from the record, so set them before asking for a clear.
    const bool uses_ubuf = rd(cfg, KESU_CFG_scratch_buf_rd_en) || rd(cfg, KESU_CFG_scratch_buf_wgt_rd_en) ||
                           rd(cfg, KESU_CFG_scratch_buf_wr_en);
    // Clearing is refused only for a repeated node that uses the buffer. A request of 0 always
    // succeeds. The order matters: the test is not repeated if a repeat count is added after the
    // clear flag.
    if (clear && rd(cfg, KESU_CFG_job_rpt_cnt) != 0 && uses_ubuf) {
        kesu_hal_err("hw_cfg_set_ubuf_sb_clear_flag(): Clear flag is being set for a repeat node using ubuf");
        return HAL_FAIL;
    }
    wr(cfg, KESU_CFG_scratch_buf_clear, clear & 1u);
    return HAL_SUCCESS;
}

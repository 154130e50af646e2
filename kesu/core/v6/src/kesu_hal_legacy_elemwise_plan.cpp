// Element-wise configurator, planning half: the working record, the K limits,
// the checks of requirements, the split and the section planner that visits
// the nodes of the chain in order, with each node's geometry and offsets.
#include <algorithm>
#include <cstring>

#include "kesu_hal_legacy_elemwise.h"
#include "kesu_hal_legacy_internal.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy {
namespace {

constexpr uint32_t kMaxJobsPerCfg = 256;

uint32_t bytes_of(uint32_t elems, uint32_t bits) { return (uint32_t)(((uint64_t)elems * bits + 7u) / 8u); }
uint32_t round16(uint32_t v) { return (v + 15u) / 16u * 16u; }

// The last two dimensions of a tensor (a missing one counts as 1); false when
// any dimension before them is not 1.
bool two_dims(const kesu_hal_tensor_t *t, uint32_t *rows, uint32_t *cols) {
    const uint32_t nd = t->ndim > 5 ? 5 : t->ndim;
    *cols = nd >= 1 ? t->dims[nd - 1] : 1;
    *rows = nd >= 2 ? t->dims[nd - 2] : 1;
    for (uint32_t i = 0; i + 2 < nd; i++)
        if (t->dims[i] != 1) return false;
    return true;
}

// R (product of all input dimensions but the last) and L (the last).
void rows_and_len(const kesu_hal_tensor_t *t, uint64_t *R, uint32_t *L) {
    const uint32_t nd = t->ndim > 5 ? 5 : t->ndim;
    *L = nd >= 1 ? t->dims[nd - 1] : 1;
    uint64_t r = 1;
    for (uint32_t i = 0; i + 1 < nd; i++) r *= t->dims[i];
    *R = r;
}

uint32_t dims_not_one(const kesu_hal_tensor_t *t) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < t->ndim && i < 5; i++) n += t->dims[i] != 1;
    return n;
}

// Skip bytes as elements of the given width.
uint32_t skip_elems(uint8_t bytes, uint32_t bits) { return bits ? (uint32_t)bytes * 8u / bits : 0; }

// The skips of the three operands in elements (a constant has none of its
// own); false when they differ.
bool same_skips(const Elemwise_op_info_t *info, uint8_t in_bytes, uint8_t wgt_bytes, uint8_t out_bytes,
                uint32_t *elems) {
    const elem_data_bitwidth_type &bw = info->data_bitwidth_type;
    const uint32_t in = skip_elems(in_bytes, bw.in_bw);
    const uint32_t wgt = info->is_wgt_scalar ? in : skip_elems(wgt_bytes, bw.wgt_bw);
    *elems = in;
    return in == wgt && in == skip_elems(out_bytes, bw.out_bw);
}

// The nodes stage every operand's rows whole, from the row's start to the
// last column they span, back skip included (they fetch and put back whole
// 16-byte units). That padding fills the narrowest operand's last unit, but
// takes a wider one (an output wider than the inputs) further: past its
// row's room (its stride, at least the row's last unit), and so past the
// caller's tensor in its last row. Such a layer is refused with the
// operand, its row's bytes and the nodes' reach into the row.
bool rows_reach_inside(const Elemwise_op_info_t *info, uint32_t cols) {
    const kesu_hal_base_layer_t &l = info->p_elem_op->p_op->layer;
    const elem_data_bitwidth_type &bw = info->data_bitwidth_type;
    const elemwise_roi_info_t &s = info->row_stride_info;
    const bool wgt_rows = info->wgt_form == ELEM_WGT_FULL || info->wgt_form == ELEM_WGT_ROW_BCAST;
    const uint32_t kept = info->front_skip_cnt + info->K;
    const struct {
        const kesu_hal_tensor_t *t;
        uint32_t bits, stride;
        const char *name;
    } ops[] = {{l.in_tensor, bw.in_bw, s.row_stride_in, "input"},
               {l.out_tensor, bw.out_bw, s.row_stride_out, "output"},
               {wgt_rows ? l.weight_tensor : nullptr, bw.wgt_bw, s.row_stride_wgt, "second operand"}};
    for (const auto &o : ops) {
        // A compressed tensor's rows are streams, judged by its room check.
        if (o.t == nullptr || o.t->flags.compression_en) continue;
        const uint64_t row = bytes_of(kept, o.bits), reach = bytes_of(cols, o.bits);
        if (reach <= std::max<uint64_t>(o.stride, round16((uint32_t)row))) continue;
        kesu_hal_err("ERR kesu_hal_elemwise_get_splits(): layer %d: its nodes stage rows of %u columns (back skip "
                     "%u), reaching %llu bytes into a row of the %s, which holds %llu",
                     (int)info->layer_type, cols, info->back_skip_cnt, (unsigned long long)reach, o.name,
                     (unsigned long long)row);
        return false;
    }
    return true;
}

HAL_RESULT populate_fail(HAL_RESULT r) {
    kesu_hal_err("ERR populate_elemwise_info() failed");
    return r;
}

// The node's requantisation shift is a 5-bit field: the shift of the
// quantisation block, or of the linear segments when a linear activation
// requantises instead. The host shifts by the full value (a negative one to
// the left), so a shift the field cannot hold is refused, not wrapped.
HAL_RESULT check_quant_shift(const kesu_hal_super_op *op, KESU_HAL_LAYER_TYPE layer_type) {
    const uint32_t act = op->act.activation_type;
    int32_t shift = 0;
    const char *what = nullptr;
    if (act == HAL_ACT_MIN_MAX || act == HAL_ACT_RELU || act == HAL_ACT_PRELU) {
        shift = (int8_t)op->act.linear_act.scale_shift;
        what = "linear activation shift";
    } else if (op->pp_flags.quantize_on) {
        shift = op->quantize.shift;
        what = "quantisation shift";
    }
    if (what == nullptr || (shift >= 0 && shift <= 31)) return HAL_SUCCESS;
    kesu_hal_err("ERR populate_elemwise_info(): layer %d %s %d outside 0..31\n", (int)layer_type, what, (int)shift);
    return HAL_UNSUPPORTED_PARAMETER;
}

}  // namespace

// ---- Working record ----------------------------------------------------------------------

HAL_RESULT elemwise_get_dims(Elemwise_op_info_t *info, const kesu_hal_super_op *op) {
    const kesu_hal_tensor_t *in = op->layer.in_tensor;
    const kesu_hal_roi_info_t &roi = op->roi;
    const elem_data_bitwidth_type &bw = info->data_bitwidth_type;
    uint32_t fs_in = 0, bs_in = 0;
    // The nodes skip whole elements: a skip that ends inside an element of
    // its operand would be counted as the whole elements below it, moving
    // the row's reads and writes off by its last bytes.
    const struct {
        uint8_t bytes;
        uint32_t bits;
        bool used;
        const char *what;
    } skips[] = {{roi.front_skip_in_bytes, bw.in_bw, true, "front skip of the input"},
                 {roi.front_skip_wgt_bytes, bw.wgt_bw, !info->is_wgt_scalar, "front skip of the second operand"},
                 {roi.front_skip_out_bytes, bw.out_bw, true, "front skip of the output"},
                 {roi.back_skip_in_bytes, bw.in_bw, true, "back skip of the input"},
                 {roi.back_skip_wgt_bytes, bw.wgt_bw, !info->is_wgt_scalar, "back skip of the second operand"},
                 {roi.back_skip_out_bytes, bw.out_bw, true, "back skip of the output"}};
    for (const auto &k : skips) {
        if (!k.used || k.bits == 0 || ((uint32_t)k.bytes * 8u) % k.bits == 0) continue;
        kesu_hal_err("ERR elemwise_get_dims() %s of %u bytes does not end on an element of %u bits\n", k.what,
                     (unsigned)k.bytes, (unsigned)k.bits);
        return HAL_UNSUPPORTED_PARAMETER;
    }
    if (!same_skips(info, roi.front_skip_in_bytes, roi.front_skip_wgt_bytes, roi.front_skip_out_bytes, &fs_in)) {
        kesu_hal_err("ERR elemwise_get_dims() front_skip_cnt of in, wgt and out must be same");
        kesu_hal_err("ERR elemwise_get_dims() failed");
        return HAL_FAIL;
    }
    // The node's skip fields hold at most 15 units (of two elements for 4-bit data).
    const uint32_t unit = (bw.in_bw <= 4 || bw.wgt_bw <= 4 || bw.out_bw <= 4) ? 2u : 1u;
    if (fs_in > 15u * unit || fs_in % unit != 0) {
        kesu_hal_err("ERR elemwise_get_dims() front skip of %u elements cannot be encoded", fs_in);
        kesu_hal_err("ERR elemwise_get_dims() failed");
        return HAL_UNSUPPORTED_PARAMETER;
    }
    info->front_skip_cnt = fs_in;
    uint64_t R = 1;
    uint32_t L = 1;
    rows_and_len(in, &R, &L);
    if (!info->is_matrix_op) {
        info->N = 1;
        info->K = in->num_elems;
        return HAL_SUCCESS;
    }
    if (!same_skips(info, roi.back_skip_in_bytes, roi.back_skip_wgt_bytes, roi.back_skip_out_bytes, &bs_in)) {
        kesu_hal_err("ERR elemwise_get_dims() back_skip_cnt of in, wgt and out must be same");
        kesu_hal_err("ERR elemwise_get_dims() failed");
        return HAL_FAIL;
    }
    KESU_HAL_ENSURE(R <= UINT32_MAX, HAL_FAIL, "ERR elemwise_get_dims() failed");
    info->K = L;
    info->N = (uint32_t)R;
    return HAL_SUCCESS;
}

namespace {
bool elemwise_widths_run(KESU_HAL_LAYER_TYPE layer_type, uint32_t in, uint32_t wgt) {
    if (layer_type == KESU_HAL_MUL_SUPER || layer_type == KESU_HAL_DIAG_GEMM)
        return (in == 8 && (wgt == 8 || wgt == 16)) || (in == 16 && (wgt == 8 || wgt == 16 || wgt == 32)) ||
               (in == 32 && wgt == 16);
    return in == wgt && (in == 8 || in == 16 || in == 32);
}
}  // namespace

HAL_RESULT populate_elemwise_info(Elemwise_op_info_t *info, elemwise_op *p_elem_op, KESU_HAL_LAYER_TYPE layer_type,
                                  uint8_t is_subop) {
    if (info == nullptr || p_elem_op == nullptr || p_elem_op->p_op == nullptr) return populate_fail(HAL_FAIL);
    std::memset(info, 0, sizeof(*info));
    const kesu_hal_super_op *op = p_elem_op->p_op;
    const kesu_hal_tensor_t *in = op->layer.in_tensor, *w = op->layer.weight_tensor, *out = op->layer.out_tensor;
    if (in == nullptr || w == nullptr || out == nullptr) return populate_fail(HAL_FAIL);
    info->layer_type = layer_type;
    info->p_elem_op = p_elem_op;
    info->is_subop = is_subop & 1u;
    HAL_RESULT r = check_quant_shift(op, layer_type);
    if (r != HAL_SUCCESS) return populate_fail(r);
    r = kesu_hal_set_data_bw_type(in->data_type, w->data_type, out->data_type, &info->bw_codes);
    if (r != HAL_SUCCESS) return populate_fail(r);
    elem_data_bitwidth_type &bw = info->data_bitwidth_type;
    bw.in_bw = get_hal_data_type_bit_width(in->data_type);
    bw.in_datatype = info->bw_codes.inputType;
    bw.wgt_bw = get_hal_data_type_bit_width(w->data_type);
    bw.wgt_datatype = info->bw_codes.weightType;
    bw.out_bw = get_hal_data_type_bit_width(out->data_type);
    bw.out_datatype = info->bw_codes.outputType;
    // The pairs of operand widths the cores run: a product takes 8x8, 8x16,
    // 16x8, 16x16, 16x32 and 32x16; every other operation takes two operands
    // of one width of 8, 16 or 32 bits. A node of any other pair is refused
    // when it runs, after the core has read its operands at widths that do
    // not match the caller's buffers, so it is refused here.
    KESU_HAL_ENSURE(elemwise_widths_run(layer_type, bw.in_bw, bw.wgt_bw), populate_fail(HAL_UNSUPPORTED_PARAMETER),
                    "ERR populate_elemwise_info(): layer %d takes a %u-bit input with a %u-bit second operand, a "
                    "pair of operand widths the cores do not run",
                    (int)layer_type, (unsigned)bw.in_bw, (unsigned)bw.wgt_bw);

    // The unit's minimum and maximum compare operands of one width and one
    // signedness; a node of any other pair fails on the cores.
    KESU_HAL_ENSURE((layer_type != KESU_HAL_MIN_SUPER && layer_type != KESU_HAL_MAX_SUPER) ||
                        (bw.in_bw == bw.wgt_bw && bw.in_datatype == bw.wgt_datatype),
                    populate_fail(HAL_UNSUPPORTED_PARAMETER),
                    "ERR populate_elemwise_info(): layer %d compares a %s %u-bit input with a %s %u-bit second "
                    "operand; the cores compare operands of one width and signedness",
                    (int)layer_type, bw.in_datatype ? "signed" : "unsigned", (unsigned)bw.in_bw,
                    bw.wgt_datatype ? "signed" : "unsigned", (unsigned)bw.wgt_bw);
    // A node decodes streams only on its first operand (the input); its
    // second is read as plain elements. The layer entries put a compressed
    // operand first where the operation commutes and the shapes allow; one
    // that still stands second (beside another compressed operand, as a
    // broadcast one, or a SUB's first beside a full second, which the node
    // takes exchanged) is refused.
    KESU_HAL_ENSURE(!w->flags.compression_en, populate_fail(HAL_UNSUPPORTED_PARAMETER),
                    "ERR populate_elemwise_info(): layer %d would read a compressed tensor as the node's second "
                    "operand, which the cores read plain",
                    (int)layer_type);
    // A one-element operand of a job that broadcasts per row stays per row.
    const elemwise_cu_params_t *cu = p_elem_op->p_cu_param;
    const bool cu_bcast = cu != nullptr && cu->wgt_broadcast_en;
    info->is_wgt_scalar = w->num_elems == 1 && !cu_bcast;
    // "scalar op tensor" has no node form: the unit's constant is always the
    // second operand. The layer entries put a scalar second before they get here.
    KESU_HAL_ENSURE(in->num_elems != 1 || w->num_elems == 1, populate_fail(HAL_UNSUPPORTED_PARAMETER),
                    "ERR populate_elemwise_info(): the first operand is a single element and the second is not; "
                    "layer %d takes a constant only as its second operand",
                    (int)layer_type);
    info->bias_on = is_bias_enabled(op);
    info->BN_on = op->pp_flags.bn_mode & 1u;
    info->prelu_on = is_prelu_enabled(op);

    // How the second operand meets the grid: from the controls, or its shape.
    uint64_t R = 1;
    uint32_t L = 1;
    rows_and_len(in, &R, &L);
    uint32_t wr = 1, wc = 1;
    if (info->is_wgt_scalar) {
        info->wgt_form = ELEM_WGT_SCALAR;
    } else if (cu_bcast) {
        info->wgt_form = cu->wgt_rpt_row_en ? ELEM_WGT_ROW_BCAST : ELEM_WGT_PER_ROW;
    } else if (w->num_elems == in->num_elems) {
        info->wgt_form = ELEM_WGT_FULL;
    } else if (w->ndim < 2) {
        // A broadcast operand states how it meets the rows by its shape:
        // 1 x K (one row for every row) or N x 1 (one value per row).
        kesu_hal_err("ERR populate_elemwise_info(): second operand of %u elements has %u dimension(s); a broadcast "
                     "operand must be 1 x %u or %llu x 1",
                     w->num_elems, (unsigned)w->ndim, L, (unsigned long long)R);
        return populate_fail(HAL_UNSUPPORTED_PARAMETER);
    } else if (layer_type != KESU_HAL_DIAG_GEMM && two_dims(w, &wr, &wc) && wr == 1 && wc == L) {
        info->wgt_form = ELEM_WGT_ROW_BCAST;
    } else if (layer_type != KESU_HAL_DIAG_GEMM && two_dims(w, &wr, &wc) && wc == 1 && wr == R) {
        info->wgt_form = ELEM_WGT_PER_ROW;
    } else {
        kesu_hal_err("ERR populate_elemwise_info(): second operand of %u elements broadcasts neither as 1 x %u nor "
                     "as %llu x 1", w->num_elems, L, (unsigned long long)R);
        return populate_fail(HAL_UNSUPPORTED_PARAMETER);
    }

    // Matrix form (rows of the last dimension) or one row of every element.
    Kesu_ELEM_K_Dim_Limits_t lim{};
    kesu_hal_get_elemwise_k_limits(info, &lim, false);
    const bool bcast = info->wgt_form == ELEM_WGT_ROW_BCAST || info->wgt_form == ELEM_WGT_PER_ROW;
    if (R < 2) {
        info->is_matrix_op = 0;
    } else if (kesu_hal_has_roi(&op->roi) || info->bias_on || info->BN_on || bcast) {
        // A broadcast operand follows the rows: they cannot be flattened.
        info->is_matrix_op = 1;
    } else {
        info->is_matrix_op = dims_not_one(in) <= 2 && L % 16 == 0 && L >= lim.Kmin && L <= lim.Kmax;
    }
    if ((r = elemwise_get_dims(info, op)) != HAL_SUCCESS) return populate_fail(r);

    if (info->is_wgt_scalar) info->wgt_scalar_data = (uint32_t)reinterpret_cast<uintptr_t>(w->data);
    info->extn_cfg_rqrd = p_elem_op->force_extn_cfg ? 1 : (kesu_hal_is_extn_cfg_rqrd(op) ? 1 : 0);

    const kesu_hal_roi_info_t &roi = op->roi;
    elemwise_roi_info_t &s = info->row_stride_info;
    s.row_stride_in = roi.row_stride_in ? roi.row_stride_in : round16(bytes_of(info->K, bw.in_bw));
    s.row_stride_out = roi.row_stride_out ? roi.row_stride_out : round16(bytes_of(info->K, bw.out_bw));
    if (!info->is_wgt_scalar) {
        if (roi.row_stride_wgt) s.row_stride_wgt = roi.row_stride_wgt;
        else if (cu_bcast) s.row_stride_wgt = 0;
        else s.row_stride_wgt = round16(bytes_of(info->K, bw.wgt_bw));
    }
    uint8_t ui = 0, uw = 0, uo = 0;
    kesu_hal_ubuf_sb_get_flags(&op->layer, &ui, &uw, &uo);
    info->in_use_ubuf_sb = ui, info->wgt_use_ubuf_sb = uw, info->out_use_ubuf_sb = uo;
    return HAL_SUCCESS;
}

// ---- Limits, checks, split -----------------------------------------------------------------

void kesu_hal_get_elemwise_k_limits(Elemwise_op_info_t *info, Kesu_ELEM_K_Dim_Limits_t *lim, bool k_known) {
    const elem_data_bitwidth_type &bw = info->data_bitwidth_type;
    const uint8_t in = round_bitwidth(bw.in_bw), wgt = round_bitwidth(bw.wgt_bw), out = round_bitwidth(bw.out_bw);
    const uint32_t kx = get_elemwise_k_factor(in, wgt, out, info->is_wgt_scalar);
    uint32_t kmax = get_elemwise_k_max(in);
    if (get_elemwise_k_max(out) < kmax) kmax = get_elemwise_k_max(out);
    if (get_k_max_by_row_stride(in, wgt, out) < kmax) kmax = get_k_max_by_row_stride(in, wgt, out);
    if (info->N > 1 && (info->bias_on || info->BN_on || info->prelu_on) && kmax > 512) kmax = 512;
    kmax -= kmax % kx;
    lim->Kxfactor = (uint8_t)kx;
    lim->Kmin = (uint8_t)(kx > 16 ? kx : 16);
    if (k_known) {
        uint32_t keff = info->K + info->front_skip_cnt;
        if (keff % kx != 0) {
            info->back_skip_cnt = kx - keff % kx;
            keff += info->back_skip_cnt;
        }
        if (keff < kmax) kmax = keff;
    }
    lim->Kmax = (uint16_t)kmax;
}

HAL_RESULT kesu_hal_elemwise_error_checks(const Elemwise_op_info_t *info) {
    const elem_data_bitwidth_type &bw = info->data_bitwidth_type;
    const elemwise_roi_info_t &s = info->row_stride_info;
    const elemwise_cu_params_t *cu = info->p_elem_op->p_cu_param;
    auto at_least_16 = [](uint32_t stride, uint32_t bits, const char *bytes_fmt, const char *elems_fmt) {
        const uint32_t elems = bits ? (uint32_t)((uint64_t)stride * 8u / bits) : 0;
        if (elems >= 16) return true;
        kesu_hal_err(bytes_fmt, stride, bits);
        kesu_hal_err(elems_fmt, elems, 16);
        return false;
    };
    if (!at_least_16(s.row_stride_in, bw.in_bw, "ERR kesu_hal_elemwise_error_checks(): row_stride_bytes(in=%u), in_bw: (%u)\n",
                     "ERR kesu_hal_elemwise_error_checks(): row_stride_elems(in=%u) should be at least %d\n"))
        return HAL_FAIL;
    // A full second operand is read row by row at its own stride.
    const bool full_wgt = info->wgt_form == ELEM_WGT_FULL && !(cu != nullptr && cu->wgt_broadcast_en);
    if (full_wgt &&
        !at_least_16(s.row_stride_wgt, bw.wgt_bw, "ERR kesu_hal_elemwise_error_checks(): row_stride_bytes(wgt=%u), wgt_bw: (%u)\n",
                     "ERR kesu_hal_elemwise_error_checks(): row_stride_elems(wgt=: %u) should be at least %d\n"))
        return HAL_FAIL;
    if (!at_least_16(s.row_stride_out, bw.out_bw, "ERR kesu_hal_elemwise_error_checks(): row_stride_bytes(out=%u), out_bw: (%u)\n",
                     "ERR kesu_hal_elemwise_error_checks(): row_stride_elems(out=: %u) should be at least %d\n"))
        return HAL_FAIL;
    KESU_HAL_ENSURE(s.row_stride_in % 16 == 0, HAL_FAIL,
                    "ERR kesu_hal_elemwise_error_checks(): row_stride(in: %u) must be a multiple of 16\n",
                    s.row_stride_in);
    KESU_HAL_ENSURE(info->is_wgt_scalar || s.row_stride_wgt % 16 == 0, HAL_FAIL,
                    "ERR kesu_hal_elemwise_error_checks(): row_stride(wgt: %u) must be a multiple of 16\n",
                    s.row_stride_wgt);
    KESU_HAL_ENSURE(s.row_stride_out % 16 == 0, HAL_FAIL,
                    "ERR kesu_hal_elemwise_error_checks(): row_stride(out: %u) must be a multiple of 16\n",
                    s.row_stride_out);
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_elemwise_get_splits(Elemwise_op_info_t *info, const Kesu_ELEM_K_Dim_Limits_t *lim,
                                        elemwise_split_cfg_t *split) {
    std::memset(split, 0, sizeof(*split));
    const uint32_t kmax = lim->Kmax, kx = lim->Kxfactor, fs = info->front_skip_cnt;
    KESU_HAL_ENSURE(kmax != 0 && kx != 0, HAL_FAIL, "ERR kesu_hal_elemwise_get_splits: no column limit for the widths");
    // The residual columns behind the front-skip section and the full blocks.
    uint32_t rest = info->K;
    if (fs != 0 && fs + info->K > kmax) {
        uint32_t w0 = lim->Kmin - fs;
        const uint32_t m = (info->K - w0) % kmax;
        if (m >= 1 && m <= 15) w0 = 2u * lim->Kmin - fs;
        rest = info->K - w0;
    } else if (fs != 0) {
        rest = 0;
    }
    uint32_t kres = rest % kmax;
    uint32_t bs = kres % kx != 0 ? kx - kres % kx : 0;
    if (rest == 0) bs = info->back_skip_cnt;  // the front-skip section takes the whole row
    kres += bs;
    KESU_HAL_ENSURE(
        kres <= kmax, HAL_FAIL,
        "ERR kesu_hal_elemwise_get_splits: K_res + back_skip_cnt (%u) must not be greater than max value %u\n", kres,
        kmax);
    info->back_skip_cnt = bs;
    if (!rows_reach_inside(info, fs + info->K + bs)) return HAL_UNSUPPORTED_PARAMETER;
    // A row that one node spans whole (a front-skip section taking the row,
    // or a row no wider than a block) runs only when that node is at least
    // the cores' narrowest; the cores refuse a narrower node when it runs.
    const bool one_section = fs != 0 ? rest == 0 : info->K <= kmax;
    const uint64_t width = (uint64_t)fs + info->K + bs;
    KESU_HAL_ENSURE(!one_section || width >= lim->Kmin, HAL_FAIL,
                    "ERR kesu_hal_elemwise_get_splits: a row of %u columns with front skip %u and back skip %u spans "
                    "%llu columns, fewer than the %u a node takes\n",
                    info->K, fs, bs, (unsigned long long)width, (unsigned)lim->Kmin);
    const uint32_t in_bytes = info->data_bitwidth_type.in_bw / 8u ? info->data_bitwidth_type.in_bw / 8u : 1u;
    uint32_t nmax = get_tcm_input_size(info->p_elem_op->core_type) / (in_bytes * kmax);
    const uint32_t nlim = get_elemwise_n_max(info->data_bitwidth_type.in_bw);
    if (nmax > nlim) nmax = nlim;
    // Row blocks of a per-row operand start on its 16-byte units.
    const uint32_t wbits = info->data_bitwidth_type.wgt_bw ? info->data_bitwidth_type.wgt_bw : 8u;
    const uint32_t g = 128u / wbits ? 128u / wbits : 1u;
    if (info->wgt_form == ELEM_WGT_PER_ROW && info->N > nmax && nmax >= g) nmax -= nmax % g;
    if (nmax == 0) nmax = 1;
    split->Nmax = (uint16_t)nmax;
    split->num_splits = (uint16_t)((info->N + nmax - 1) / nmax);
    split->Kmax = (uint16_t)kmax;
    split->Kmin = lim->Kmin;
    split->Kxfac = (uint16_t)kx;
    split->max_jobs_per_cfg = kMaxJobsPerCfg;
    return HAL_SUCCESS;
}

// ---- Section planner --------------------------------------------------------------------------

namespace {

struct Emitter {
    elemwise_node_fn fn;
    void *ctx;
    HAL_RESULT r = HAL_SUCCESS;
    void node(uint8_t sec, uint32_t row0, uint32_t rows, uint32_t col0, uint32_t width, uint32_t front,
              uint32_t back, uint32_t jobs, uint8_t dir) {
        if (r != HAL_SUCCESS || jobs == 0 || rows == 0) return;
        const elemwise_node_geom_t g{row0, rows, col0, width, front, back, jobs, jobs > 1 ? dir : (uint8_t)0, sec};
        r = fn(&g, ctx);
    }
};

constexpr uint8_t kAlongN = 1, kAlongK = 2;

}  // namespace

HAL_RESULT kesu_hal_elemwise_plan_nodes(const Elemwise_op_info_t *info, elemwise_split_cfg_t *split,
                                        elemwise_node_fn fn, void *ctx) {
    const uint32_t N = info->N, K = info->K, fs = info->front_skip_cnt, bs = info->back_skip_cnt;
    const uint32_t kmax = split->Kmax, kmin = split->Kmin, nmax = split->Nmax, G = kMaxJobsPerCfg;
    if (kmax == 0 || nmax == 0) return HAL_FAIL;
    Emitter e{fn, ctx};
    // Columns: the front-skip section M0, then full blocks of kmax from colbase.
    uint32_t w0 = 0, width0 = 0, back0 = 0;
    // The front-skip section takes the whole row when it fits one block.
    if (fs != 0 && fs + K > kmax) {
        w0 = kmin - fs;
        const uint32_t m = (K - w0) % kmax;
        if (m >= 1 && m <= 15) w0 = 2u * kmin - fs;
        width0 = fs + w0;
    } else if (fs != 0) {
        w0 = K;
        width0 = fs + K + bs;
        back0 = bs;
    }
    const uint32_t colbase = fs != 0 ? fs + w0 : 0;
    const uint32_t rest = K - w0;
    const uint32_t nK = rest / kmax, Kr = rest % kmax;
    const uint32_t nN = N / nmax, Nr = N % nmax;

    split->M0_present = fs != 0;
    if (split->M0_present) {
        for (uint32_t i = 0; i < nN / G; i++) e.node(0, i * G * nmax, nmax, 0, width0, fs, back0, G, kAlongN);
        e.node(0, (nN / G) * G * nmax, nmax, 0, width0, fs, back0, nN % G, kAlongN);
        e.node(0, nN * nmax, Nr, 0, width0, fs, back0, 1, 0);
    }

    // M1: the cheaper of the x- and y-direction arrangements (x on ties).
    auto ceil_div = [](uint32_t a, uint32_t b) { return (a + b - 1) / b; };
    const uint32_t b1x = nK % G ? nN : 0, b2x = (nK % G) * ceil_div(nN, G);
    const uint32_t b1y = nN % G ? nK : 0, b2y = (nN % G) * ceil_div(nK, G);
    const bool x_b2 = b2x < b1x, y_b2 = b2y < b1y;
    const uint32_t cx = nN * (nK / G) + (x_b2 ? b2x : b1x), cy = nK * (nN / G) + (y_b2 ? b2y : b1y);
    split->M1_present = (cx <= cy ? cx : cy) != 0;
    auto col = [&](uint32_t c) { return colbase + c * kmax; };
    if (split->M1_present && cx <= cy) {
        split->M1_xdir_present = true;
        split->M1_asec_present = nK >= G;
        for (uint32_t r = 0; r < nN; r++)
            for (uint32_t a = 0; a < nK / G; a++) e.node(1, r * nmax, nmax, col(a * G), kmax, 0, 0, G, kAlongK);
        const uint32_t c0 = nK / G * G, left = nK % G;
        if (left != 0 && !x_b2) {
            split->M1_b1_present = true;
            for (uint32_t r = 0; r < nN; r++) e.node(1, r * nmax, nmax, col(c0), kmax, 0, 0, left, kAlongK);
        } else if (left != 0) {
            split->M1_b2_present = true;
            for (uint32_t c = c0; c < nK; c++) {
                e.node(1, 0, nmax, col(c), kmax, 0, 0, nN % G, kAlongN);
                for (uint32_t i = 0; i < nN / G; i++) e.node(1, (nN % G + i * G) * nmax, nmax, col(c), kmax, 0, 0, G, kAlongN);
            }
        }
    } else if (split->M1_present) {
        split->M1_asec_present = nN >= G;
        for (uint32_t c = 0; c < nK; c++)
            for (uint32_t a = 0; a < nN / G; a++) e.node(1, a * G * nmax, nmax, col(c), kmax, 0, 0, G, kAlongN);
        const uint32_t r0 = nN / G * G, left = nN % G;
        if (left != 0 && !y_b2) {
            split->M1_b1_present = true;
            for (uint32_t c = 0; c < nK; c++) e.node(1, r0 * nmax, nmax, col(c), kmax, 0, 0, left, kAlongN);
        } else if (left != 0) {
            split->M1_b2_present = true;
            for (uint32_t r = r0; r < nN; r++) {
                e.node(1, r * nmax, nmax, col(0), kmax, 0, 0, nK % G, kAlongK);
                for (uint32_t i = 0; i < nK / G; i++) e.node(1, r * nmax, nmax, col(nK % G + i * G), kmax, 0, 0, G, kAlongK);
            }
        }
    }

    // M2: the residual rows over the full column blocks.
    split->M2_present = Nr != 0 && nK != 0;
    if (split->M2_present) {
        e.node(2, nN * nmax, Nr, col(0), kmax, 0, 0, nK % G, kAlongK);
        for (uint32_t i = 0; i < nK / G; i++) e.node(2, nN * nmax, Nr, col(nK % G + i * G), kmax, 0, 0, G, kAlongK);
    }

    // M3 and M4: the residual columns, widened to kmin by starting earlier.
    if (Kr != 0) {
        uint32_t start = col(nK), width = Kr + bs, front = 0;
        if (width < kmin) {
            const uint32_t shortfall = kmin - width;
            KESU_HAL_ENSURE(start >= shortfall, HAL_UNSUPPORTED_PARAMETER,
                            "ERR kesu_hal_elemwise_plan_nodes: residual of %u columns is narrower than %u and has no "
                            "columns before it",
                            Kr, kmin);
            start -= shortfall, front = shortfall, width = kmin;
        }
        split->M3_present = nN != 0;
        e.node(3, 0, nmax, start, width, front, bs, nN % G, kAlongN);
        for (uint32_t i = 0; i < nN / G; i++) e.node(3, (nN % G + i * G) * nmax, nmax, start, width, front, bs, G, kAlongN);
        split->M4_present = Nr != 0;
        e.node(4, nN * nmax, Nr, start, width, front, bs, 1, 0);
    }
    return e.r;
}

void kesu_hal_elemwise_node_offsets(const Elemwise_op_info_t *info, const elemwise_split_cfg_t *,
                                    const elemwise_node_geom_t *g, elemwise_node_offsets_t *off) {
    const elem_data_bitwidth_type &bw = info->data_bitwidth_type;
    const elemwise_roi_info_t &s = info->row_stride_info;
    *off = elemwise_node_offsets_t{};
    off->in = (uint64_t)g->row0 * s.row_stride_in + (uint64_t)g->col0 * bw.in_bw / 8u;
    off->out = (uint64_t)g->row0 * s.row_stride_out + (uint64_t)g->col0 * bw.out_bw / 8u;
    switch (info->wgt_form) {
    case ELEM_WGT_FULL: off->wgt = (uint64_t)g->row0 * s.row_stride_wgt + (uint64_t)g->col0 * bw.wgt_bw / 8u; break;
    case ELEM_WGT_ROW_BCAST: off->wgt = (uint64_t)g->col0 * bw.wgt_bw / 8u; break;
    case ELEM_WGT_PER_ROW: off->wgt = (uint64_t)g->row0 * bw.wgt_bw / 8u; break;
    default: break;
    }
    // Bias and post-processing values of the node's first kept column.
    const uint64_t first_col = (uint64_t)g->col0 + g->front - info->front_skip_cnt;
    if (info->bias_on) off->bias = 4u * first_col;
    if (info->BN_on || info->prelu_on) off->bn = 4u * first_col;
}

void kesu_hal_elemwise_node_request(const Elemwise_op_info_t *info, const elemwise_split_cfg_t *split,
                                    const elemwise_node_geom_t *g, Elemwise_cfg_info_t *c) {
    const elem_data_bitwidth_type &bw = info->data_bitwidth_type;
    const elemwise_roi_info_t &s = info->row_stride_info;
    std::memset(c, 0, sizeof(*c));
    c->N = (uint16_t)g->rows;
    c->K = (uint16_t)g->width;
    c->front_skip_cnt = g->front & 31u;
    c->back_skip_cnt = g->back & 31u;
    c->cfg_size = (uint8_t)hw_cfg_get_cfg_size(info->extn_cfg_rqrd || g->jobs > 1);
    elemwise_repeat_node_info_t &rp = c->repeat_node_info;
    if (g->jobs <= 1) return;
    rp.job_rpt_cnt = (uint8_t)(g->jobs - 1);
    const uint32_t nmax = split->Nmax, kmax = split->Kmax;
    if (g->dir == 1) {
        rp.inp_addr_incr = nmax * s.row_stride_in;
        rp.out_addr_incr = nmax * s.row_stride_out;
        if (info->wgt_form == ELEM_WGT_FULL) rp.wgt_addr_incr = nmax * s.row_stride_wgt;
        if (info->wgt_form == ELEM_WGT_PER_ROW) rp.wgt_addr_incr = nmax * bw.wgt_bw / 8u;
    } else {
        rp.inp_addr_incr = kmax * bw.in_bw / 8u;
        rp.out_addr_incr = kmax * bw.out_bw / 8u;
        if (info->wgt_form == ELEM_WGT_FULL || info->wgt_form == ELEM_WGT_ROW_BCAST)
            rp.wgt_addr_incr = kmax * bw.wgt_bw / 8u;
        if (info->bias_on) rp.bias_addr_incr = 4u * kmax;
        if (info->BN_on || info->prelu_on) rp.bn_addr_incr = 4u * kmax;
    }
}

}  // namespace hal_legacy

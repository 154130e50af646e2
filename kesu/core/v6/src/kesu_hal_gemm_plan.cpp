// GEMM configurator: the working record built from a layer description, the
// checks of requirements, the split planner and the choice of chain layout.
#include <cstring>

#include "kesu_hal_gemm.h"
#include "kesu_hal_legacy_internal.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy {
namespace {

// The planner stores N, M and B in uint16_t fields, so the dimensions are compared with this limit
// before they are narrowed.
constexpr uint32_t kU16 = 0xFFFFu;

// The sum is formed in 64 bits; 0 stays 0, 16 stays 16 and 17 becomes 32.
uint32_t round_up16(uint64_t v) { return (uint32_t)((v + 15u) / 16u * 16u); }
// A partly used last byte counts as a whole one: 12 bits take 2 bytes.
uint32_t bytes_of_bits(uint64_t bits) { return (uint32_t)((bits + 7u) / 8u); }

// Product of the dimensions before the last two (1 for fewer than three).
uint64_t leading_product(const kesu_hal_tensor_t *t) {
    // Writing the bound as i + 2 < ndim keeps the unsigned arithmetic from wrapping when ndim is 0
    // or 1; the loop is then skipped and the product stays 1.
    uint64_t p = 1;
    for (uint32_t i = 0; i + 2 < t->ndim; i++) p *= t->dims[i];
    return p;
}

// Logs the value and hands back the result code, so a caller can report and leave in one return
// statement.
HAL_RESULT refuse_range(const char *what, uint64_t value) {
    kesu_hal_err("kesu_hal_gemm: %s of %llu does not fit its 16-bit field", what, (unsigned long long)value);
    return HAL_UNSUPPORTED_PARAMETER;
}

// A repeat increment the node can hold: a multiple of `unit` whose count of
// units fits the field.
bool incr_fits(uint64_t bytes, uint32_t unit, kesu_cfg_field f) {
    // With a unit of 16, 40 bytes are refused for the remainder of 8, while 48 bytes give a count
    // of 3, which is then tested against the field. A step of 0 passes the remainder test and is
    // tested as a count of 0.
    return bytes % unit == 0 && kesu_cfg_field_fits(f, (int64_t)(bytes / unit));
}

// The node's requantisation shift is a 5-bit field: the shift of the
// quantisation block, or of the linear segments when a linear activation
// requantises instead. The host shifts by the full value (a negative one to
// the left), so a shift the field cannot hold is refused, not wrapped.
HAL_RESULT check_quant_shift(const kesu_hal_super_op *g) {
    // The activation type is looked at first: for these three types the shift of the quantisation
    // block is not examined, even when quantize_on is set.
    const uint32_t act = g->act.activation_type;
    if (act == HAL_ACT_MIN_MAX || act == HAL_ACT_RELU || act == HAL_ACT_PRELU) {
        // The cast reads the low byte as signed, so a stored 0xFF becomes -1 and is refused rather
        // than passing as 255.
        const int32_t shift = (int8_t)g->act.linear_act.scale_shift;
        KESU_HAL_ENSURE(shift >= 0 && shift <= 31, HAL_UNSUPPORTED_PARAMETER,
                        "ERR kesu_hal_gemm: linear activation shift %d outside 0..31\n", (int)shift);
    } else if (g->pp_flags.quantize_on && (g->quantize.shift < 0 || g->quantize.shift > 31)) {
        kesu_hal_err("ERR kesu_hal_gemm: quantisation shift %d outside 0..31\n", (int)g->quantize.shift);
        return HAL_UNSUPPORTED_PARAMETER;
    }
    return HAL_SUCCESS;
}

}  // namespace

// The same threshold holds for each core type. build_info() copies it into the record, and
// GEMM_split() compares the full and the residual N split with it.
uint8_t get_Nmin_wgt_disable(kesu_hal_core_type) { return 16; }

// The minimum and the step of K follow from the weight width, the two maxima from the core type
// and the input width. Kmax_GEMV applies when one input row runs at a time, Kmax_GEMM otherwise.
HAL_RESULT kesu_hal_get_gemm_k_limits(uint8_t inBW, uint8_t wgtBW, kesu_hal_core_type core_type,
                                      Kesu_GEMM_K_Dim_Limits_t *k_limits) {
    if (k_limits == nullptr) return HAL_FAIL;
    k_limits->Kmin = get_gemm_k_min(wgtBW);
    k_limits->Kxfactor = get_gemm_k_factor(wgtBW);
    k_limits->Kmax_GEMV = get_gemv_k_max(core_type, inBW);
    k_limits->Kmax_GEMM = get_gemm_k_max(core_type, inBW);
    return HAL_SUCCESS;
}

// Reads K from the last dimension of both tensors, N and M from the one before it, and multiplies
// the rest into batch counts. gemm_out_trans must already be set in the record, because it decides
// whether batches are folded into rows. The record is written only at the end, so a refusal leaves
// its dimensions as they were.
HAL_RESULT get_gemm_matrix_dims_op(const kesu_hal_tensor_t *p_in, const kesu_hal_tensor_t *p_weight,
                                   GEMM_op_info_t *p) {
    if (p_in == nullptr || p_weight == nullptr || p == nullptr) return HAL_FAIL;
    KESU_HAL_ENSURE(p_in->ndim >= 1 && p_in->ndim <= 5 && p_weight->ndim >= 1 && p_weight->ndim <= 5,
                    HAL_UNSUPPORTED_PARAMETER,
                    "get_gemm_matrix_dims_op() input and weight need 1 to 5 dimensions (%u, %u)", (unsigned)p_in->ndim,
                    (unsigned)p_weight->ndim);
    // The check above guarantees at least one dimension, so the index ndim - 1 cannot wrap.
    const uint32_t K = p_in->dims[p_in->ndim - 1], Kw = p_weight->dims[p_weight->ndim - 1];
    KESU_HAL_ENSURE(K == Kw, HAL_FAIL,
                    "get_gemm_matrix_dims_op() the last dimension (K) of p_in & p__weight are not equal (%u vs %u)\n",
                    K, Kw);
    // A one-dimensional tensor counts as a single row, which gives M or N the value 1.
    const uint64_t M = p_weight->ndim >= 2 ? p_weight->dims[p_weight->ndim - 2] : 1;
    uint64_t N = p_in->ndim >= 2 ? p_in->dims[p_in->ndim - 2] : 1;
    uint64_t B = leading_product(p_in);
    const uint64_t B_wgt = leading_product(p_weight);
    // The range tests run on the wide values; narrowing first would let a batch count of 65537
    // pass as 1.
    if (K > kU16) return refuse_range("K", K);
    if (M > kU16) return refuse_range("M", M);
    if (N > kU16) return refuse_range("N", N);
    if (B > kU16) return refuse_range("batch count", B);
    if (B_wgt > kU16) return refuse_range("weight batch count", B_wgt);
    KESU_HAL_ENSURE(N != 0 && M != 0 && B != 0, HAL_UNSUPPORTED_PARAMETER,
                    "get_gemm_matrix_dims_op() empty matrix (N %llu, M %llu, batch %llu)", (unsigned long long)N,
                    (unsigned long long)M, (unsigned long long)B);
    // Since B is not zero here, this also refuses a weight batch count of 0, so later code may
    // divide by B_wgt.
    KESU_HAL_ENSURE(B_wgt == 1 || B_wgt == B, HAL_FAIL,
                    "get_gemm_matrix_dims_op() Batch size of weight should be equal to Batch size of actv or 1 (%u vs "
                    "%u)\n",
                    (unsigned)B_wgt, (unsigned)B);
    // Shared weights and rows written in order: the batch is more rows.
    if (B > 1 && B_wgt == 1 && !p->gemm_out_trans) {
        // Four batches of 100 rows become one batch of 400. The product needs its own range test,
        // as 300 batches of 300 rows pass singly but give 90000. With a transposed output N is the
        // length of an output row, so folding would change the shape of the result.
        N *= B;
        B = 1;
        if (N > kU16) return refuse_range("N x batch", N);
    }
    p->K = K;
    p->M = (uint32_t)M;
    p->N = (uint32_t)N;
    p->B = (uint16_t)B;
    p->B_wgt = (uint16_t)B_wgt;
    return HAL_SUCCESS;
}

// Turns the byte skips of the region into element counts, widens K to the row length the node
// works on and fills in the row strides. It needs the dimensions, the bit widths and the K limits,
// so it runs after those are set; from here on K includes the skipped elements.
HAL_RESULT update_gemm_roi(GEMM_op_info_t *p, const kesu_hal_super_op *g, const Kesu_GEMM_K_Dim_Limits_t *lim) {
    const kesu_hal_roi_info_t &roi = g->roi;
    const uint32_t in_bw = p->data_bitwidth_type.in_bw, wgt_bw = p->data_bitwidth_type.wgt_bw;
    const uint32_t out_bw = p->data_bitwidth_type.out_bw;
    // Skips are compared in elements because the widths may differ: 8 bytes of 8-bit input and 4
    // bytes of 4-bit weights both skip 8 elements.
    const uint32_t front_in = roi.front_skip_in_bytes * 8u / in_bw, front_wgt = roi.front_skip_wgt_bytes * 8u / wgt_bw;
    KESU_HAL_ENSURE(front_in == front_wgt, HAL_FAIL,
                    "update_gemm_roi(): front_skip_cnt_in (%u) and front_skip_cnt_wgt (%u) must be same\n", front_in,
                    front_wgt);
    // The back skips of the region are only checked for agreement; the count that is used is
    // worked out below from K and Kxfactor.
    const uint32_t back_in = roi.back_skip_in_bytes * 8u / in_bw, back_wgt = roi.back_skip_wgt_bytes * 8u / wgt_bw;
    KESU_HAL_ENSURE(back_in == back_wgt, HAL_FAIL,
                    "update_gemm_roi(): back_skip_cnt_in (%u) and back_skip_cnt_wgt (%u) must be same\n", back_in,
                    back_wgt);
    KESU_HAL_ENSURE(roi.front_skip_out_bytes == 0, HAL_HW_SPEC_VIOLATION,
                    "update_gemm_roi(): Front skip cnt OUT is always 0 for GEMM / RWDP");
    // The node holds at most 31 skipped elements in front of a row.
    KESU_HAL_ENSURE(front_in <= 31, HAL_HW_SPEC_VIOLATION,
                    "update_gemm_roi(): front skip of %u elements exceeds the node's 31", front_in);
    p->roi_info.front_skip_cnt_in_wgt = front_in;
    // Skipped elements still belong to the row, so they count towards the step, the limits and the
    // default strides of K.
    p->K += front_in;
    p->back_skip_cnt_in_wgt = 0;
    // K is padded up to a multiple of Kxfactor. With K 100, a front skip of 4 and a factor of 32,
    // 104 leaves 8, so 24 elements are added and K becomes 128. A factor of 0 is kept out of the
    // modulo.
    if (lim->Kxfactor != 0 && p->K % lim->Kxfactor != 0) {
        p->back_skip_cnt_in_wgt = (uint16_t)(lim->Kxfactor - p->K % lim->Kxfactor);
        p->K += p->back_skip_cnt_in_wgt;
    }
    // Transposing swaps the output shape: its rows then hold N elements instead of M.
    const uint32_t out_len = p->gemm_out_trans ? p->N : p->M;
    // Output rows must end on a 16-byte boundary or 8 bytes short of one. At 8 bits, 24 elements
    // leave a remainder of 8, so the skip mode is set and the row counts as 32 bytes; 20 elements
    // leave 4 and are refused.
    p->out_row_size_bytes = (uint32_t)((uint64_t)out_bw * out_len / 8u);
    const uint32_t rem = p->out_row_size_bytes % 16u;
    p->back_skip_mode_out = 0;
    if (rem == 8) {
        p->back_skip_mode_out = 1;
        p->out_row_size_bytes += 8;
    } else if (rem != 0) {
        // An output row the node cannot end: refused rather than written short.
        kesu_hal_err("update_gemm_back_skip_cnt: back_skip_cnt_out (%u) must be either 0 or 8bytes\n", 16u - rem);
        return HAL_HW_SPEC_VIOLATION;
    }
    // A stride of 0 in the region means tightly packed rows rounded up to 16 bytes. The default
    // uses the padded K, so 40 elements of 4 bits take 20 bytes and get a stride of 32. A stride
    // given by the caller is taken as it is.
    p->roi_info.row_stride_in = roi.row_stride_in ? roi.row_stride_in : round_up16(bytes_of_bits((uint64_t)in_bw * p->K));
    p->roi_info.row_stride_wgt =
        roi.row_stride_wgt ? roi.row_stride_wgt : round_up16(bytes_of_bits((uint64_t)wgt_bw * p->K));
    p->roi_info.row_stride_out =
        roi.row_stride_out ? roi.row_stride_out : round_up16(bytes_of_bits((uint64_t)out_bw * out_len));
    return HAL_SUCCESS;
}

// Expects the record as update_gemm_roi() leaves it, with K already including front and back
// skips, since the limits apply to that length.
HAL_RESULT npu_hal_error_checks_matmul(const GEMM_op_info_t *p, const Kesu_GEMM_K_Dim_Limits_t *lim) {
    const uint32_t in_bw = p->data_bitwidth_type.in_bw, wgt_bw = p->data_bitwidth_type.wgt_bw;
    const uint32_t out_bw = p->data_bitwidth_type.out_bw;
    KESU_HAL_ENSURE(!kesu_hal_is_not_supported_bw((uint8_t)in_bw), HAL_FAIL,
                    "npu_hal_error_checks_matmul(): actv_bit_width: %u is not supported.\n", in_bw);
    KESU_HAL_ENSURE(!kesu_hal_is_not_supported_bw((uint8_t)wgt_bw), HAL_FAIL,
                    "npu_hal_error_checks_matmul(): wgt_bit_width: %u is not supported.\n", wgt_bw);
    KESU_HAL_ENSURE(!kesu_hal_is_not_supported_bw((uint8_t)out_bw), HAL_FAIL,
                    "npu_hal_error_checks_matmul(): out_bit_width: %u is not supported.\n", out_bw);
    const uint32_t out_rows = p->gemm_out_trans ? p->M : p->N, out_len = p->gemm_out_trans ? p->N : p->M;
    const uint32_t factor = get_row_size_factor((uint8_t)out_bw);
    // A single output row has no successor whose start must be aligned, so its length is exempt
    // from the factor.
    KESU_HAL_ENSURE(out_rows <= 1 || out_len % factor == 0, HAL_FAIL,
                    p->gemm_out_trans ? "out_row_stride: N x out_byte_width (%u x %d) is not multiple of %d\n"
                                      : "out_row_stride: M x out_byte_width (%u x %d) is not multiple of %d\n",
                    out_len, (int)((out_bw + 7) / 8), 16);
    // Only the larger vector limit can be tested here; whether the matrix limit applies depends on
    // N_max, so GEMM_split() tests that at its end.
    KESU_HAL_ENSURE(p->K <= lim->Kmax_GEMV, HAL_FAIL,
                    "update_gemm_back_skip_cnt: K with skip_cnt (%u) must not be greater than max value %u\n", p->K,
                    (unsigned)lim->Kmax_GEMV);
    // The factor is tested for 0 first, which keeps the modulo from dividing by zero.
    KESU_HAL_ENSURE(lim->Kxfactor != 0 && p->K % lim->Kxfactor == 0, HAL_FAIL, "K %u is not multiple of Kxfac %u\n",
                    p->K, (unsigned)lim->Kxfactor);
    KESU_HAL_ENSURE(p->K >= lim->Kmin, HAL_FAIL, "K %u is less than Kmin %u\n", p->K, (unsigned)lim->Kmin);
    const uint32_t wgt_bytes = (uint32_t)((uint64_t)wgt_bw * p->K / 8u);
    KESU_HAL_ENSURE(wgt_bytes <= p->roi_info.row_stride_wgt, HAL_FAIL,
                    "update_gemm_back_skip_cnt: wgt Keffective (%u) in bytes must fit in row_stride %u\n", wgt_bytes,
                    p->roi_info.row_stride_wgt);
    // Input rows may overlap (a stride below the row: a window over past
    // rows, row n read from n strides on): the node only reads them, and the
    // input reaches (N - 1) strides and a row. Weight and output rows must
    // not overlap (checked above and below).
    KESU_HAL_ENSURE(p->out_row_size_bytes <= p->roi_info.row_stride_out, HAL_FAIL,
                    "update_gemm_back_skip_cnt: out row size (%u) in bytes must fit in row_stride %u\n",
                    p->out_row_size_bytes, p->roi_info.row_stride_out);
    const uint32_t m_min = get_gemm_m_min((uint8_t)wgt_bw);
    KESU_HAL_ENSURE(p->M >= m_min, HAL_FAIL, "M %u is less than Mmin %u (wgt_bw %u)\n", p->M, m_min, wgt_bw);
    return HAL_SUCCESS;
}

HAL_RESULT npu_hal_wgt_fmt_checks_matmul(const kesu_hal_tensor_t *p_weight, const kesu_hal_gemm_wgt_metadata *meta) {
    if (p_weight == nullptr) return HAL_FAIL;
    // The layout matters only for 4-bit weights; other widths pass whatever their format is.
    if (kesu_hal_get_bitwidth_from_tensor(p_weight) != 4) return HAL_SUCCESS;
    switch (p_weight->flags.format) {
    case KESU_WGT_FMT_INTRLV: return HAL_SUCCESS;
    // The tensor format leaves the layout to the tiles here, so each one is asked, and one tile
    // with a non-zero mode refuses the whole operation. A tile count of 0 passes this loop and is
    // refused by check_tiles().
    case KESU_WGT_FMT_FROM_TILER_INFO:
        KESU_HAL_ENSURE(meta != nullptr, HAL_FAIL, "4-bit weights must be interleaved, weight_meta can't be NULL.");
        for (uint32_t t = 0; t < meta->num_weight_tiles; t++)
            KESU_HAL_ENSURE(tile_intrlv_mode(&kesu_hal_gemm_tiles(meta)[t]) == 0, HAL_FAIL,
                            "Weight tile is not interleaved. 4-b weight tiles must be interleaved for GEMM");
        return HAL_SUCCESS;
    default:
        kesu_hal_err("Weights are not interleaved. 4-b weights must be interleaved for GEMM");
        return HAL_FAIL;
    }
}

HAL_RESULT hal_gemm_row_size_checks(const GEMM_op_info_t *p, const Kesu_GEMM_K_Dim_Limits_t *lim) {
    const uint32_t wgt_bw = p->data_bitwidth_type.wgt_bw;
    // The stride is compared with Kmin in elements: 16 bytes hold 32 weights of 4 bits. A width of
    // 0 yields 0 elements instead of a division by zero.
    const uint32_t elems = wgt_bw ? (uint32_t)((uint64_t)p->roi_info.row_stride_wgt * 8u / wgt_bw) : 0;
    if (elems < lim->Kmin) {
        kesu_hal_err("hal_gemm_row_size_checks(): row_stride_bytes(wgt=%u), wgt_bw: (%u)\n", p->roi_info.row_stride_wgt,
                     wgt_bw);
        kesu_hal_err("hal_gemm_row_size_checks(): row_stride_elems(wgt=: %u) should be at least %u\n", elems,
                     (unsigned)lim->Kmin);
        return HAL_FAIL;
    }
    // Pairing each stride with its own message lets one loop report which of the three tensors is
    // misaligned.
    const struct {
        uint32_t stride;
        const char *fmt;
    } rows[3] = {{p->roi_info.row_stride_in, "hal_gemm_row_size_checks(): row_stride(in: %u) must be a multiple of %d\n"},
                 {p->roi_info.row_stride_wgt, "hal_gemm_row_size_checks(): row_stride(wgt: %u) must be a multiple of %d\n"},
                 {p->roi_info.row_stride_out, "hal_gemm_row_size_checks(): row_stride(out: %u) must be a multiple of %d\n"}};
    for (const auto &r : rows) KESU_HAL_ENSURE(r.stride % 16 == 0, HAL_FAIL, r.fmt, r.stride, 16);
    return HAL_SUCCESS;
}

// ---- Split planner ------------------------------------------------------------------------

HAL_RESULT split_actv(GEMM_split_cfg_t *s, const GEMM_op_info_t *p, const Kesu_GEMM_K_Dim_Limits_t *lim) {
    // Here N_splits equals N and no residue is left. GEMM_split() later sees N_max of 1 and
    // applies the vector limit to K.
    if (p->K > lim->Kmax_GEMM && p->K <= lim->Kmax_GEMV) {
        // Rows too long for the matrix form run one by one as vector products.
        s->N_max = 1;
        s->N_res = 0;
        s->N_splits = (uint16_t)p->N;
        return HAL_SUCCESS;
    }
    // Widths below 8 bits divide to 0 and are counted as one byte per element, so 4-bit input is
    // sized as if it were 8-bit.
    const uint32_t in_bytes = p->data_bitwidth_type.in_bw / 8u ? p->data_bitwidth_type.in_bw / 8u : 1u;
    const uint64_t row_bytes = (uint64_t)in_bytes * p->K;
    if (row_bytes == 0) return HAL_FAIL;
    const uint16_t fit = (uint16_t)(get_tcm_input_size(p->core_type) / row_bytes);
    const uint32_t fac = get_gemm_n_fac_by_actv_bw((uint8_t)p->data_bitwidth_type.in_bw);
    // The rows that fit are rounded down to the factor of the input width: 65 rows with a factor
    // of 4 give 64. Fewer rows than one factor fall back to a single row, not to 0.
    uint32_t nmax = fit < fac ? 1u : fit / fac * fac;
    if (nmax > p->N) nmax = p->N;
    if (nmax > get_gemm_n_max(p->core_type)) nmax = get_gemm_n_max(p->core_type);
    // Under a transposed output each N split writes a stretch of N_max elements of every output
    // row, so a cut must fall on the row size factor. With nmax 20 and a factor of 16 the split
    // shrinks to 16. If N fits whole there is no cut and no rounding.
    if (p->N > nmax) {
        const uint32_t nxfac =
            (p->gemm_out_trans && p->M > 1) ? get_row_size_factor((uint8_t)p->data_bitwidth_type.out_bw) : 1u;
        nmax = nmax / nxfac * nxfac;
        KESU_HAL_ENSURE(nmax >= nxfac, HAL_FAIL, "split_actv(): Nmax_split (%u) should be atleast Nxfac (%u)\n", nmax,
                        nxfac);
    }
    if (nmax == 0) return HAL_FAIL;
    s->N_max = (uint16_t)nmax;
    // N_splits counts the residue as a split of its own: N 100 with nmax 32 gives 4 splits, three
    // full ones and one of 4 rows.
    s->N_res = (uint16_t)(p->N % nmax);
    s->N_splits = (uint16_t)((p->N + nmax - 1) / nmax);
    return HAL_SUCCESS;
}

// Cuts the weight rows into pieces no larger than the limit or the stream maximum, rounded down to
// a step. For M 1000, a limit of 300, a maximum of 512 and a step of 8, M_max is 296, M_res 112
// and M_splits 4.
HAL_RESULT split_wgt(GEMM_split_cfg_t *s, const GEMM_op_info_t *p, uint16_t limit) {
    const uint32_t m_max = get_gemm_m_max((uint8_t)p->data_bitwidth_type.wgt_bw);
    const uint32_t mstream = p->M < m_max ? p->M : m_max;
    uint32_t msplit = limit < mstream ? limit : mstream;
    uint32_t mxfac = 8;
    if (msplit < p->M) {
        const uint32_t f = get_row_size_factor((uint8_t)p->data_bitwidth_type.out_bw);
        // Without transposition a cut in M falls inside each output row, so a row size factor
        // above 8 becomes the step. With transposition M counts output rows and the step of 8 is
        // enough.
        if (f > 8 && !p->gemm_out_trans) mxfac = f;
        // A limit smaller than one step would round down to 0. The limit is dropped in that case
        // and the stream maximum used, and the split fails only if that is too small as well.
        if (msplit < mxfac) {
            msplit = mstream;
            KESU_HAL_ENSURE(msplit >= mxfac, HAL_FAIL, "split_wgt(): Mmax_split (%u) should be atleast Mxfac (%u)\n",
                            mstream, mxfac);
        }
    } else if (msplit < 8) {
        kesu_hal_err("split_wgt(): Mmax_split (%u) should be atleast Mxfac (%u)\n", msplit, 8u);
        return HAL_FAIL;
    }
    // The rounding also applies when M fits whole: M 20 with a step of 8 gives a piece of 16 and a
    // residue of 4.
    const uint32_t mmax = msplit / mxfac * mxfac;
    s->M_max = (uint16_t)mmax;
    s->M_res = (uint16_t)(p->M % mmax);
    s->M_splits = (uint16_t)((p->M + mmax - 1) / mmax);
    return HAL_SUCCESS;
}

// Chooses how N and M are cut so that input and weights fit the core's local memory. Weight tiles
// fix the cuts in M; otherwise a small input is cut in M only if M exceeds the stream maximum. A
// large input is cut in N alone if the weights fit, and if not the cheaper of two trials decides.
// K is checked last, since its limit depends on N_max.
HAL_RESULT GEMM_split(GEMM_split_cfg_t *s, const GEMM_op_info_t *p, const Kesu_GEMM_K_Dim_Limits_t *lim) {
    std::memset(s, 0, sizeof(*s));
    s->N_splits = s->M_splits = 1;
    s->N_max = (uint16_t)p->N;
    s->M_max = (uint16_t)p->M;
    const uint32_t wgt_bw = p->data_bitwidth_type.wgt_bw;
    const uint64_t k_bytes = (uint64_t)p->K * wgt_bw / 8u;
    // A K of 0 ends here, before it can become a divisor.
    if (k_bytes == 0) return HAL_FAIL;
    uint32_t reuse_rows = (uint16_t)(get_tcm_weight_size(p->core_type) / k_bytes);
    // The row count is both the test for keeping all weights in place and the limit handed to
    // split_wgt(), so the cap of 512 can force a cut in M even when more rows would fit.
    if ((p->bias_on || p->BN_on || p->prelu_on || p->per_chan_Q_on) && reuse_rows > 512) reuse_rows = 512;
    s->M_max_for_wgt_reuse = (uint16_t)reuse_rows;

    const uint32_t in_bytes = p->data_bitwidth_type.in_bw / 8u ? p->data_bitwidth_type.in_bw / 8u : 1u;
    const uint64_t I = (uint64_t)p->N * p->K * in_bytes;
    const uint64_t W = (uint64_t)p->K * p->M * wgt_bw / 8u;
    const bool big_input = p->N > get_gemm_n_max(p->core_type) || I > get_tcm_input_size(p->core_type);
    // Rows longer than the matrix form takes always run in the vector form.
    const bool gemv_rows = p->K > lim->Kmax_GEMM;
    const uint32_t m_max = get_gemm_m_max((uint8_t)wgt_bw);
    bool act = false;
    HAL_RESULT r = HAL_SUCCESS;
    if (p->wgt_meta != nullptr) {
        const kesu_hal_gemm_wgt_metadata *meta = p->wgt_meta;
        if (meta->num_weight_tiles == 0) return HAL_FAIL;
        // The tile count covers all weight batches, which is why num_cfgs_rpt_on_B() divides it by
        // B_wgt. M_max is taken from the first tile alone, though tiles may differ in size.
        s->M_splits = meta->num_weight_tiles;
        s->M_max = kesu_hal_gemm_tiles(meta)[0].num_rows;
        act = big_input || gemv_rows;
    } else if (!big_input) {
        if (p->M > m_max) r = split_wgt(s, p, (uint16_t)m_max);
        act = gemv_rows;
    } else if (p->M <= s->M_max_for_wgt_reuse && W <= get_tcm_weight_size(p->core_type)) {
        // The weights stay in place while the input passes through in N splits, so M is left
        // whole.
        act = true;
    } else {
        // The trials work on copies, so a failed or rejected one leaves no traces in the plan.
        GEMM_split_cfg_t ta = *s, tw = *s;
        const bool act_ok = p->M <= m_max && split_actv(&ta, p, lim) == HAL_SUCCESS;
        const bool wgt_ok = split_wgt(&tw, p, s->M_max_for_wgt_reuse) == HAL_SUCCESS;
        // Cutting N reads the weights once per N split, cutting M reads the input once per M
        // split. With W 2, I 4, three N splits and two M splits both cost 10, and the tie goes to
        // cutting N alone. The cost of a failed trial is not used, because the flags are tested
        // first.
        const uint64_t cost_act = (uint64_t)ta.N_splits * W + I, cost_wgt = (uint64_t)tw.M_splits * I + W;
        if (act_ok && (!wgt_ok || cost_act <= cost_wgt)) {
            act = true;
        } else {
            r = split_wgt(s, p, s->M_max_for_wgt_reuse);
            // Cutting M does not make the input smaller, so N is cut as well and both splits
            // apply.
            act = true;
        }
    }
    if (r != HAL_SUCCESS) return r;
    if (act) {
        if ((r = split_actv(s, p, lim)) != HAL_SUCCESS) return r;
        // One short split is enough to set the flag for the whole operation: N 100 in splits of 32
        // leaves 4 rows, which is below the threshold of 16.
        if (s->N_max <= p->N_min_wgt_disable || (s->N_res > 0 && s->N_res <= p->N_min_wgt_disable))
            s->wgt_bypass_disable.force_wgt_bypass_disable = 1;
    }
    // An operation with N of 1 also gets the vector limit here, even if split_actv() never ran.
    const uint32_t kmax = s->N_max == 1 ? lim->Kmax_GEMV : lim->Kmax_GEMM;
    KESU_HAL_ENSURE(p->K <= kmax, HAL_FAIL, "K %u is greater than Kmax %u (act_bw %u, wgt_bw %u)\n", p->K, kmax,
                    (unsigned)p->data_bitwidth_type.in_bw, wgt_bw);
    return HAL_SUCCESS;
}

// One node repeats over at most 256 full N splits, and the residue needs a node of its own because
// its size differs. With 300 splits, the last one short, 299 full ones take 2 nodes and the
// residue 1; two batches make 6, times the M splits.
uint32_t num_cfgs_rpt_on_N(const GEMM_op_info_t *p, const GEMM_split_cfg_t *s) {
    const uint32_t F = s->N_splits - (s->N_res > 0 ? 1u : 0u);
    const uint32_t per_block = ((F + 255u) / 256u + (s->N_res > 0 ? 1u : 0u)) * p->B;
    return per_block * s->M_splits;
}

// One node repeats over at most 256 batches for a fixed N split and weight tile. 300 batches, 2 N
// splits and 3 tiles take 2 x 2 x 3 = 12 nodes.
uint32_t num_cfgs_rpt_on_B(const GEMM_op_info_t *p, const GEMM_split_cfg_t *s) {
    const uint32_t tiles = p->wgt_meta ? p->wgt_meta->num_weight_tiles / (p->B_wgt ? p->B_wgt : 1u) : s->M_splits;
    return (p->B + 255u) / 256u * s->N_splits * tiles;
}

// ---- The whole plan -----------------------------------------------------------------------

namespace {

// Steps 1 to 5 and 8 and 9 of the working record; the checks when `check`.
HAL_RESULT build_info(const kesu_hal_super_op *g, uint8_t is_ext_cfg_en, uint8_t check, kesu_hal_gemm_plan_t *plan) {
    GEMM_op_info_t *p = &plan->info;
    std::memset(p, 0, sizeof(*p));
    HAL_RESULT r = validate_roi(&g->roi);
    if (r != HAL_SUCCESS) return r;
    if ((r = check_quant_shift(g)) != HAL_SUCCESS) return r;
    const kesu_hal_tensor_t *in = g->layer.in_tensor, *w = g->layer.weight_tensor, *out = g->layer.out_tensor;
    KESU_HAL_ENSURE(in != nullptr && w != nullptr && out != nullptr, HAL_FAIL,
                    "kesu_hal_gemm: input, weight and output tensors are required");
    // A null meta_info means untiled weights; otherwise the tile list replaces the planner's own
    // cuts in M.
    p->wgt_meta = static_cast<const kesu_hal_gemm_wgt_metadata *>(w->meta_info);
    p->weight_zero = (uint16_t)w->zero;
    kesu_hal_core_type core = KESU_CORE_SMALL;
    if ((r = kesu_hal_get_core_type(g->layer.flags.core_affinity_type, g->layer.flags.core_selection, &core)) !=
        HAL_SUCCESS)
        return r;
    p->core_type = core;
    p->N_min_wgt_disable = get_Nmin_wgt_disable(core);
    p->in_cmpr_en = in->flags.compression_en;
    p->out_cmpr_en = out->flags.compression_en;
    p->in_packed_row_mode = in->flags.packed_row_mode & 1u;
    p->out_packed_row_mode = out->flags.packed_row_mode & 1u;
    // Only the low four bits are kept, so 18 becomes 2.
    p->cu_shift = g->layer.cu_shift & 15u;
    // Must be set before get_gemm_matrix_dims_op() and update_gemm_roi() below, which both read
    // it.
    p->gemm_out_trans = g->layer.flags.output_transpose;
    p->wgtFmt = (kesu_hal_wgt_format_type)w->flags.format;
    p->wgt_interleave_on = w->flags.format == KESU_WGT_FMT_INTRLV;
    kesu_hal_ubuf_sb_get_flags(&g->layer, &p->in_use_ubuf_sb, &p->wgt_use_ubuf_sb, &p->out_use_ubuf_sb);
    // The record keeps pointers into the layer description, so that description must outlive the
    // plan.
    p->p_act_param = &g->act;
    p->p_bn_deQ_param = &g->bn_dequant;
    p->p_quant_param = &g->quantize;
    p->pp_flags = &g->pp_flags;

    KESU_HAL_ENSURE(kesu_hal_set_data_bw_type(in->data_type, w->data_type, out->data_type, &p->bw_codes) == HAL_SUCCESS,
                    HAL_FAIL, "ERROR: kesu_hal_set_data_bw_type() failed\n");
    p->data_bitwidth_type.in_bw = hw_cfg_get_bw(p->bw_codes.inputBitWidth);
    p->data_bitwidth_type.in_datatype = p->bw_codes.inputType;
    p->data_bitwidth_type.wgt_bw = hw_cfg_get_bw(p->bw_codes.weightBitWidth);
    p->data_bitwidth_type.wgt_datatype = p->bw_codes.weightType;
    p->data_bitwidth_type.out_bw = hw_cfg_get_bw(p->bw_codes.outputBitWidth);
    p->data_bitwidth_type.out_datatype = p->bw_codes.outputType;
    // The limits need the bit widths found just above, and update_gemm_roi() needs Kxfactor from
    // them to pad K.
    kesu_hal_get_gemm_k_limits((uint8_t)p->data_bitwidth_type.in_bw, (uint8_t)p->data_bitwidth_type.wgt_bw, core,
                               &plan->k_limits);

    if ((r = get_gemm_matrix_dims_op(in, w, p)) != HAL_SUCCESS ||
        (r = update_gemm_roi(p, g, &plan->k_limits)) != HAL_SUCCESS) {
        if (check) kesu_hal_err("kesu_hal_gemm_op_get_req() failed");
        return r;
    }
    // Without `check` only the requirement checks are skipped; the tests made while building the
    // record still refuse. A failed check is reported as HAL_FAIL whatever code it returned.
    if (check) {
        KESU_HAL_ENSURE(npu_hal_error_checks_matmul(p, &plan->k_limits) == HAL_SUCCESS, HAL_FAIL,
                        "Failed npu_hal_error_checks_matmul (N: %u, M: %u, K: %u, inputBitWidth: %d, weightBitWidth: "
                        "%d, outputBitWidth: %d)\n",
                        p->N, p->M, p->K, (int)p->data_bitwidth_type.in_bw, (int)p->data_bitwidth_type.wgt_bw,
                        (int)p->data_bitwidth_type.out_bw);
        KESU_HAL_ENSURE(npu_hal_wgt_fmt_checks_matmul(w, p->wgt_meta) == HAL_SUCCESS, HAL_FAIL,
                        "Failed npu_hal_wgt_fmt_checks_matmul");
    }
    p->bias_on = is_bias_enabled(g);
    // Only the low bit counts, so modes 1 and 3 both turn batch norm on; mode 3 also sets
    // asymmetric_wgt_en below, even with a weight zero point of 0.
    p->BN_on = g->pp_flags.bn_mode & 1u;
    p->prelu_on = g->act.activation_type == HAL_ACT_PRELU;
    p->asymmetric_wgt_en = w->zero != 0 || g->pp_flags.bn_mode == 3;
    p->extn_cfg_rqrd = is_ext_cfg_en ? 1 : (kesu_hal_is_extn_cfg_rqrd(g) ? 1 : 0);
    return HAL_SUCCESS;
}

// Tiles that do not cover the weights exactly (per batch) cannot be walked.
HAL_RESULT check_tiles(const GEMM_op_info_t *p) {
    const kesu_hal_gemm_wgt_metadata *meta = p->wgt_meta;
    if (meta == nullptr) return HAL_SUCCESS;
    const uint32_t n = meta->num_weight_tiles;
    // The tiles lie batch after batch, so six tiles for two weight batches are 0 to 2 and 3 to 5;
    // a count that does not divide would mix rows of two batches.
    KESU_HAL_ENSURE(n != 0 && n % p->B_wgt == 0, HAL_UNSUPPORTED_PARAMETER,
                    "kesu_hal_gemm: %u weight tiles do not divide into %u weight batches", n, (unsigned)p->B_wgt);
    const uint32_t per_batch = n / p->B_wgt;
    for (uint32_t b = 0; b < p->B_wgt; b++) {
        uint64_t rows = 0;
        for (uint32_t t = 0; t < per_batch; t++) {
            const kesu_hal_tiler_info_t &tile = kesu_hal_gemm_tiles(meta)[b * per_batch + t];
            KESU_HAL_ENSURE(
                tile.num_rows != 0 && tile.num_rows <= get_gemm_m_max((uint8_t)p->data_bitwidth_type.wgt_bw),
                HAL_UNSUPPORTED_PARAMETER, "kesu_hal_gemm: weight tile %u has %u rows", b * per_batch + t,
                (unsigned)tile.num_rows);
            rows += tile.num_rows;
        }
        // With M 96, tiles of 40, 40 and 16 rows pass, and a sum of 95 or 97 is refused.
        KESU_HAL_ENSURE(rows == p->M, HAL_UNSUPPORTED_PARAMETER,
                        "kesu_hal_gemm: the weight tiles of batch %u hold %llu rows, not M %u", b,
                        (unsigned long long)rows, p->M);
    }
    return HAL_SUCCESS;
}

// Within-batch repeats advance by N_max rows; across-batch repeats by a batch.
bool within_incr_fit(const kesu_hal_gemm_plan_t *plan) {
    const GEMM_op_info_t &p = plan->info;
    const uint64_t in = (uint64_t)plan->split.N_max * p.roi_info.row_stride_in;
    // With a transposed output the next split starts N_max elements further along the same rows:
    // 32 elements of 8 bits are a step of 32 bytes, or 2 units. Otherwise it starts N_max whole
    // rows further on.
    const uint64_t out = p.gemm_out_trans ? (uint64_t)plan->split.N_max * p.data_bitwidth_type.out_bw / 8u
                                          : (uint64_t)plan->split.N_max * p.roi_info.row_stride_out;
    return incr_fits(in, 16, KESU_CFG_inp_addr_incr) && incr_fits(out, 16, KESU_CFG_out_addr_incr);
}

bool across_incr_fit(const kesu_hal_gemm_plan_t *plan) {
    const GEMM_op_info_t &p = plan->info;
    const uint64_t in = (uint64_t)p.N * p.roi_info.row_stride_in;
    const uint64_t out = (uint64_t)(p.gemm_out_trans ? p.M : p.N) * p.roi_info.row_stride_out;
    const bool per_batch = p.B_wgt >= 2;
    // Shared weights are read again from the same address for each batch, hence a step of 0.
    const uint64_t wgt = per_batch ? (uint64_t)p.M * p.roi_info.row_stride_wgt : 0;
    // Each of the M rows takes 4 bytes, and the field counts units of 32 bytes, so M must be a
    // multiple of 8: M 24 gives 3 units, while M 20 gives 80 bytes and rules the repeat out.
    const uint64_t pp = 4ull * p.M;
    bool ok = incr_fits(in, 16, KESU_CFG_inp_addr_incr) && incr_fits(out, 16, KESU_CFG_out_addr_incr) &&
              incr_fits(wgt, 16, KESU_CFG_wgt_addr_incr);
    // Per-batch post-processing buffers move by a batch's rows; the batch-norm
    // step rides on the bias step, or takes the bias field when there is no bias.
    if (per_batch && (p.bias_on || p.BN_on || p.prelu_on)) ok = ok && incr_fits(pp, 32, KESU_CFG_bias_addr_incr);
    return ok;
}

}  // namespace

// Builds the plan in a fixed order: the working record, the tile check, the split, the node counts
// and then the layout, each step reading what the earlier ones stored. The plan is cleared first,
// so after a failure it may be partly filled and only the result code tells whether it can be
// used.
HAL_RESULT kesu_hal_gemm_plan(const kesu_hal_super_op *gemm, uint8_t is_ext_cfg_en, uint8_t check,
                              kesu_hal_gemm_plan_t *plan) {
    if (gemm == nullptr || plan == nullptr) return HAL_FAIL;
    std::memset(plan, 0, sizeof(*plan));
    HAL_RESULT r = build_info(gemm, is_ext_cfg_en, check, plan);
    if (r != HAL_SUCCESS) return r;
    GEMM_op_info_t &p = plan->info;
    // Runs before the split, which takes the tile count and the size of the first tile without
    // testing that they cover M.
    if ((r = check_tiles(&p)) != HAL_SUCCESS) return r;
    if (GEMM_split(&plan->split, &p, &plan->k_limits) != HAL_SUCCESS) return HAL_FAIL;
    const GEMM_split_cfg_t &s = plan->split;
    plan->num_cfgs_rpt_on_N = num_cfgs_rpt_on_N(&p, &s);
    // The 0 means not computed. It cannot win the comparison below by accident, because with B
    // above 1 the walk over N needs at least one node per batch and so more than one.
    plan->num_cfgs_rpt_on_B = plan->num_cfgs_rpt_on_N > 1 ? num_cfgs_rpt_on_B(&p, &s) : 0;
    const bool tiled = p.wgt_meta != nullptr;
    // Repeating over batches is chosen for untiled per-batch weights with N whole, or for shared
    // weights when it takes fewer nodes. Eight batches with two full N splits and M whole need 8
    // nodes within batches but 2 across them. Equal counts stay within the batch.
    if ((!tiled && p.B_wgt > 1 && s.N_splits == 1) ||
        (p.B_wgt == 1 && p.B > 1 && plan->num_cfgs_rpt_on_B < plan->num_cfgs_rpt_on_N))
        plan->layout = GEMM_LAYOUT_RPT_ACROSS_BATCH;
    else if (tiled && p.B_wgt > 1)
        plan->layout = GEMM_LAYOUT_MULTIBATCH_TILED;
    else
        plan->layout = GEMM_LAYOUT_RPT_WITHIN_BATCH;
    // A repeat whose increments the node cannot hold is not used: the batches
    // run as nodes of their own, and groups of N splits as single-job nodes.
    if (plan->layout == GEMM_LAYOUT_RPT_ACROSS_BATCH && !across_incr_fit(plan))
        plan->layout = tiled && p.B_wgt > 1 ? GEMM_LAYOUT_MULTIBATCH_TILED : GEMM_LAYOUT_RPT_WITHIN_BATCH;
    // Tested after the fallback above, so a plan that has just left the across-batch layout has
    // its within-batch steps checked too.
    if (plan->layout != GEMM_LAYOUT_RPT_ACROSS_BATCH && !within_incr_fit(plan)) plan->no_repeat = 1;
    return HAL_SUCCESS;
}

}  // namespace hal_legacy

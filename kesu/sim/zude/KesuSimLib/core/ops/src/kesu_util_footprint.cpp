// Per-node memory footprints: the bytes every operand of a node occupies in the
// accelerator's memory, from the node configuration alone.
//
// Every size is formed in 64-bit arithmetic; one that does not fit 32 bits (or
// rests on a size that was refused) is reported as KESU_UTIL_BAD_SIZE.
#include <algorithm>
#include <initializer_list>

#include "DazevADOd_V6_config.h"
#include "kesu_operator.h"
#include "kesu_util.h"
#include "kesu_ops_log.h"
#include "kesu_hw_rows.h"

namespace {

u32 raw(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }

// A size from 64-bit arithmetic, or KESU_UTIL_BAD_SIZE when it is negative,
// does not fit, or any operand it came from was refused.
u32 fit(s64 v, std::initializer_list<u32> from = {})
{
    for (u32 f : from)
        if (f == KESU_UTIL_BAD_SIZE) return KESU_UTIL_BAD_SIZE;
    if (v < 0 || v >= s64(KESU_UTIL_BAD_SIZE)) return KESU_UTIL_BAD_SIZE;
    return static_cast<u32>(v);
}

// `rows` rows of `cols` samples of `bits` bits, `skip` bytes of each row not
// moved, with row stride `stride`, by the rows rule `span` (shared with the
// HAL's reach checks).
u32 rows_size(uint64_t (*span)(uint64_t, uint64_t, uint64_t), u32 rows, u32 cols, u16 bits, u32 stride, u8 skip)
{
    const u64 full_row = (u64(cols) * bits + 7) / 8;
    KESU_OP_ENSURE(skip <= full_row, KESU_UTIL_BAD_SIZE, "opMemSizes",
                   "skip of %u bytes exceeds the row of %llu bytes\n", skip, static_cast<unsigned long long>(full_row));
    return fit(s64(span(rows, full_row - skip, stride)));
}

// Weight rows.
u32 matrix_size(u32 rows, u32 cols, u16 bits, u32 stride, u8 skip)
{
    return rows_size(kesu_hw_rows_span, rows, cols, bits, stride, skip);
}

// Input and output rows: the operand readers and writers take row r at
// r x stride, so rows longer than their stride overlap rather than lie back
// to back.
u32 act_size(u32 rows, u32 cols, u16 bits, u32 stride, u8 skip)
{
    return rows_size(kesu_hw_act_rows_span, rows, cols, bits, stride, skip);
}

u32 bounded(u32 s) { return s == KESU_UTIL_BAD_SIZE ? s : fit(s64(Kesu_Util::bfmc_compressed_bound(s))); }

struct NodeView {
    u8 type;
    u32 N, Mf, K;
    u8 win, wout, wwgt;
    u64 Sin, Sout, Sw;
    bool interleaved, scale_in_use, bias_en;
    u8 O;
    bool wgt_compressed;
    u32 Wc;
    u32 p;
    bool packed_rd, packed_wr, act_decmprs, out_cmprs;
};

NodeView view_of(const Kesu_HW_Config_V6 *cfg)
{
    NodeView v{};
    v.type = static_cast<u8>(raw(cfg, KESU_CFG_operationType));
    v.N = raw(cfg, KESU_CFG_N);
    v.Mf = raw(cfg, KESU_CFG_M);
    v.K = raw(cfg, KESU_CFG_K) * 2u;
    u32 in_code = raw(cfg, KESU_CFG_inputBitWidth);
    const bool drop = raw(cfg, KESU_CFG_act_msb_drop_en) || raw(cfg, KESU_CFG_act_lsb_drop_en);
    // Matrix and dot-product activations with a dropped half are twice as wide in memory.
    if (drop && (v.type <= GEMV_V2_OP || v.type == ROW_WISE_DOT_PRODUCT)) in_code += 1;
    v.win = Kesu_Util::decode_hw_cfg_bit_width(static_cast<u8>(in_code));
    v.wout = Kesu_Util::decode_hw_cfg_bit_width(static_cast<u8>(raw(cfg, KESU_CFG_outputBitWidth)));
    v.wwgt = Kesu_Util::decode_hw_cfg_bit_width(static_cast<u8>(raw(cfg, KESU_CFG_weightBitWidth)));
    v.interleaved = raw(cfg, KESU_CFG_weight_interleave_dis) == 0;
    v.Sin = u64(raw(cfg, KESU_CFG_row_stride_in)) * 8;
    v.Sout = u64(raw(cfg, KESU_CFG_row_stride_out)) * 8;
    // Element-wise weights are read row by row whatever the interleave flag
    // says: their rows lie a full row stride apart, as the reader takes them.
    v.Sw = kesu_hw_wgt_row_stride(raw(cfg, KESU_CFG_row_stride_wgt),
                                  v.interleaved && !kesu_is_elementwise_type(v.type), v.wwgt);
    const u8 bn = static_cast<u8>(raw(cfg, KESU_CFG_BN_Scaling_mode));
    const u8 act = static_cast<u8>(raw(cfg, KESU_CFG_actv_sel));
    v.scale_in_use = (bn & 1) || ((act == PRELU || act == PROG_PRELU) && bn == 0);
    v.bias_en = raw(cfg, KESU_CFG_bias_en) != 0;
    const u32 skips = raw(cfg, KESU_CFG_front_skip_mode_out) + raw(cfg, KESU_CFG_back_skip_mode_out);
    v.O = static_cast<u8>((skips * 8) << Kesu_Util::get_out_skip_cnt_lshift(kesu_cfg_get_bw_word(cfg), v.type));
    v.wgt_compressed = raw(cfg, KESU_CFG_wgt_compress_mode) != 0;
    v.Wc = raw(cfg, KESU_CFG_weightMatrixSize);
    v.p = raw(cfg, KESU_CFG_co_m_padding);
    v.packed_rd = raw(cfg, KESU_CFG_packed_row_rd) != 0;
    v.packed_wr = raw(cfg, KESU_CFG_packed_row_wr) != 0;
    v.act_decmprs = raw(cfg, KESU_CFG_act_decmprs_en) != 0;
    v.out_cmprs = raw(cfg, KESU_CFG_out_cmprs_en) != 0;
    return v;
}

// Input of GEMM and dot-product nodes, including the compressed forms.
u32 matrix_input_size(const NodeView &v)
{
    const u32 in = act_size(v.N, v.K, v.win, static_cast<u32>(v.Sin), 0);
    if (in == KESU_UTIL_BAD_SIZE || !v.act_decmprs) return in;
    return fit(s64(kesu_hw_matrix_compressed_in_span(in, v.N, v.Sin, u64(v.win) * v.K / 8, v.packed_rd)));
}

// Element-wise input or output: a compressed tensor of rows `row_bytes` long.
u32 elementwise_compressed(u32 size, u32 N, u64 stride, u64 row_bytes, bool packed)
{
    if (size == KESU_UTIL_BAD_SIZE) return size;
    return fit(s64(kesu_hw_elemwise_compressed_span(size, N, stride, row_bytes, packed)));
}

void gemm_sizes(const Kesu_HW_Config_V6 *cfg, const NodeView &v, tensor_sizes_bytes_t *s)
{
    const u32 M2 = v.Mf * 2;
    const u32 Mr = v.interleaved ? M2 : (M2 > v.p ? M2 - v.p : 0);
    s->inSize = matrix_input_size(v);
    const bool tran = raw(cfg, KESU_CFG_gemm_out_tran) != 0;
    u32 out = tran ? act_size(Mr, v.N, v.wout, static_cast<u32>(v.Sout), v.O)
                   : act_size(v.N, Mr, v.wout, static_cast<u32>(v.Sout), v.O);
    if (v.p != 0 && v.interleaved && !v.out_cmprs) {
        out = fit((s64(out) + 15 - s64(u64(v.wout) * v.p / 8)) & ~s64(15), {out});
    }
    if (v.type == GEMV_V2_OP && v.out_cmprs && v.packed_wr) out = bounded(out);
    s->outSize = out;
    s->wgtSize = v.wgt_compressed ? v.Wc : matrix_size(Mr, v.K, v.wwgt, static_cast<u32>(v.Sw), 0);
    const u32 channels = M2 > v.p ? M2 - v.p : 0;
    s->biasSize = v.bias_en ? 4 * channels : 0;
    s->bnSize = v.scale_in_use ? 4 * channels : 0;
}

void dotprod_sizes(const NodeView &v, tensor_sizes_bytes_t *s)
{
    s->inSize = matrix_input_size(v);
    u32 out = act_size(1, v.N, v.wout, static_cast<u32>(v.Sout), v.O);
    if (v.out_cmprs && v.packed_wr) out = bounded(out);
    s->outSize = out;
    s->wgtSize = v.wgt_compressed ? v.Wc : matrix_size(v.N, v.K, v.wwgt, static_cast<u32>(v.Sw), 0);
    s->biasSize = v.bias_en ? 4 * v.N : 0;
    s->bnSize = v.scale_in_use ? 4 * v.N : 0;
}

void elementwise_sizes(const Kesu_HW_Config_V6 *cfg, const NodeView &v, tensor_sizes_bytes_t *s)
{
    const u32 in = act_size(v.N, v.K, v.win, static_cast<u32>(v.Sin), 0);
    s->inSize = v.act_decmprs ? elementwise_compressed(in, v.N, v.Sin, u64(v.win) * v.K / 8, v.packed_rd) : in;
    const u32 out = act_size(v.N, v.K, v.wout, static_cast<u32>(v.Sout), 0);
    s->outSize = v.out_cmprs ? elementwise_compressed(out, v.N, v.Sout, u64(v.wout) * v.K / 8, v.packed_wr) : out;

    const bool broadcast = raw(cfg, KESU_CFG_EW_wgt_broadcast_EN) != 0;
    const bool rpt_row = raw(cfg, KESU_CFG_EW_wgt_rpt_row) != 0;
    u32 wgt;
    if (v.wgt_compressed) wgt = v.Wc;
    else if (broadcast && rpt_row) wgt = matrix_size(1, v.K, v.wwgt, static_cast<u32>(v.Sw), 0);
    else if (broadcast) wgt = matrix_size(1, v.N, v.wwgt, static_cast<u32>(v.Sw), 0);
    else wgt = matrix_size(v.type == GEMM_DIAG_WGT_OP ? 1 : v.N, v.K, v.wwgt, static_cast<u32>(v.Sw), 0);
    const bool no_wgt = raw(cfg, KESU_CFG_Layer_norm_en) || raw(cfg, KESU_CFG_softmax_en) ||
                        raw(cfg, KESU_CFG_elementwise_const_enable);
    s->wgtSize = no_wgt ? 0 : wgt;
    s->biasSize = v.bias_en ? 4 * v.K : 0;
    s->bnSize = v.scale_in_use ? 4 * v.K : 0;
}

u64 round16(u64 v) { return (v + 15) / 16 * 16; }

// A convolution-family node's output dims (channels, width, height) into
// `dims`, and the bytes of its rows as the node lays them out (before the
// 16-byte unit a plain output is staged on).
u32 conv_output_bytes(const Kesu_HW_Config_V6 *cfg, u16 dims[3])
{
    Kesu_Util::getOutDim(dims, cfg);
    const u16 D = Kesu_Util::get_conv_out_circ_buf_row_delta(kesu_util_node_fields(*cfg), dims[2]);
    return Kesu_Util::get_conv_output_size(cfg, dims[0], dims[1], static_cast<u16>(dims[2] + D));
}

// Convolution family: the geometry of the node's operator decides every size.
int conv_sizes(const Kesu_HW_Config_V6 *cfg, const NodeView &v, tensor_sizes_bytes_t *s)
{
    const Kesu_Util_Node_Fields fields = kesu_util_node_fields(*cfg);
    const u32 front = Kesu_Util::get_front_skip_cnt_in(fields);
    KESU_OP_ENSURE(front != KESU_UTIL_BAD_SIZE, 1, "opMemSizes",
                   "front skip of operation type %u cannot be expressed\n", v.type);
    const u32 Ci = Kesu_Util::decode_in_channels(fields.in_channels);
    const u32 Qin = (v.win > 8 && v.win <= 16) ? 4 : 8;
    u32 in = Kesu_Util::get_conv_input_size(cfg, v.type, true, true);
    const bool single_slice = raw(cfg, KESU_CFG_no_channel_slicing_in) || Ci / Qin == 1;
    if (in != KESU_UTIL_BAD_SIZE && v.act_decmprs)
        in = fit(s64(kesu_hw_conv_compressed_in_span(in, front & 0xFF, v.packed_rd && single_slice, Ci < Qin)));
    s->inSize = in;

    u16 dims[3] = {0, 0, 0};
    u32 out = conv_output_bytes(cfg, dims);
    const u32 ch = dims[0], Yo = dims[2];
    if (out != KESU_UTIL_BAD_SIZE) {
        u64 o = out;
        if (!v.out_cmprs) {
            o = round16(o);
        } else {
            const u64 E = raw(cfg, KESU_CFG_front_skip_mode_out) ? 8 : 0;
            if (o < v.Sout * Yo) o = v.Sout * Yo + E;
            const u32 Q = (v.wout > 8 && v.wout <= 16) ? 4 : 8;
            const u32 n = ch > Q ? ch / Q : 1;
            const bool channel_first = raw(cfg, KESU_CFG_channel_first_out_en) != 0;
            o = kesu_hw_conv_compressed_out_span(o, E, n > 1 && !(v.p != 0 && v.interleaved), v.packed_wr,
                                                 channel_first || n == 1);
            // One stream per row or per slice: the last one may take the
            // stream bound of its unit, past its plain bytes.
            if (!(v.packed_wr && (channel_first || n == 1))) {
                const u64 Xo = dims[1];
                const u64 S = v.Sout != 0 ? v.Sout : (u64(ch) * Xo * v.wout + 7) / 8 + E;
                const u64 slices = channel_first ? 1 : n;
                const u64 q = slices == 1 ? ch : Q;
                const u64 L = (Xo * q * v.wout + 7) / 8;
                const u64 T = u64(raw(cfg, KESU_CFG_chan_slice_stride_out)) * 8;
                const u64 end = v.packed_wr ? kesu_hw_conv_out_streams_end(E, Yo, S, 0, slices * T)
                                            : kesu_hw_conv_out_streams_end(E, Yo, S, (slices - 1) * T, L);
                if (end > o) o = end;
            }
        }
        out = fit(s64(o));
    }
    s->outSize = out;

    u64 cw;
    const bool no_wgt = v.type == MAXPOOL_OP || v.type == AVGPOOL_OP || v.type == DIRECT_POST_PROC_OP ||
                        v.type == CV_FLIP_OP || v.type == CV_ROTATION_OP;
    if (no_wgt || v.type == CV_SCALING_OP) {
        cw = ch;
    } else {
        cw = 8 * (u64(raw(cfg, KESU_CFG_num_kernels)) + 1);
        if (v.p != 0 && !v.interleaved) cw = cw > v.p ? cw - v.p : 0;
    }
    if (no_wgt) {
        s->wgtSize = 0;
    } else if (!v.wgt_compressed && v.Sw != 0) {
        s->wgtSize = v.type == CV_SCALING_OP ? 64 : fit(s64(v.Sw * ((v.interleaved && v.p) ? cw + v.p : cw)));
    } else {
        s->wgtSize = (v.type == CV_SCALING_OP && v.Wc == 0) ? 64 : v.Wc;
    }
    // Weights that are not decoded (modes 0 and 3) give the scaling kernel its
    // table of 64 stored bytes: stage at least that, or the reader runs past
    // the staged copy.
    const u32 wgt_mode = raw(cfg, KESU_CFG_wgt_compress_mode);
    if (v.type == CV_SCALING_OP && (wgt_mode == 0 || wgt_mode == 3) && s->wgtSize < 64) s->wgtSize = 64;
    s->biasSize = v.bias_en ? fit(s64(4 * cw)) : 0;
    s->bnSize = v.scale_in_use ? fit(s64(4 * cw)) : 0;
    return 0;
}


}  // namespace

u64 Kesu_Util::bfmc_compressed_bound_unrounded(u64 s) { return kesu_hw_bfmc_bound_unrounded(s); }

u64 Kesu_Util::bfmc_compressed_bound(u64 s) { return kesu_hw_bfmc_bound(s); }

int Kesu_Util::opMemSizes(const void *pCfg, tensor_sizes_bytes_t *sizes, const void *pPrevCfg)
{
    const auto *cfg = static_cast<const Kesu_HW_Config_V6 *>(pCfg);
    *sizes = tensor_sizes_bytes_t{};
    const NodeView v = view_of(cfg);
    int result = 0;
    if (v.type <= GEMV_V2_OP) {
        gemm_sizes(cfg, v, sizes);
    } else if (v.type == ROW_WISE_DOT_PRODUCT) {
        dotprod_sizes(v, sizes);
    } else if (kesu_is_elementwise_type(v.type)) {
        elementwise_sizes(cfg, v, sizes);
    } else if (v.type < NNHW_OPERATION_TYPE_COUNT) {
        result = conv_sizes(cfg, v, sizes);
    }
    const u32 all[] = {sizes->inSize, sizes->outSize, sizes->wgtSize, sizes->biasSize, sizes->bnSize};
    for (u32 s : all) {
        if (s == KESU_UTIL_BAD_SIZE) {
            KESU_OP_ERROR("opMemSizes", "a footprint of operation type %u does not fit 32 bits\n", v.type);
            result = 1;
            break;
        }
    }
    // A looped-back input comes from the previous node inside the core.
    if (pPrevCfg != nullptr &&
        kesu_cfg_field_get_bits(static_cast<const Kesu_HW_Config_V6 *>(pPrevCfg), KESU_CFG_loopback_en)) {
        sizes->inSize = 0;
    }
    return result;
}

void Kesu_Util::opOutWindow(const void *pCfg, u32 outSize, u32 *first, u32 *end)
{
    const auto *cfg = static_cast<const Kesu_HW_Config_V6 *>(pCfg);
    *first = 0;
    *end = outSize;
    const NodeView v = view_of(cfg);
    if (v.out_cmprs) return;
    if (v.type > GEMV_V2_OP && v.type != ROW_WISE_DOT_PRODUCT && !kesu_is_elementwise_type(v.type) &&
        v.type < NNHW_OPERATION_TYPE_COUNT) {
        // A convolution-family node's plain output is staged on its 16-byte
        // unit, but the node stores only the rows its geometry gives.
        u16 dims[3] = {0, 0, 0};
        const u32 rows = conv_output_bytes(cfg, dims);
        if (rows != KESU_UTIL_BAD_SIZE) *end = std::min(rows, outSize);
        return;
    }
    if (!kesu_is_elementwise_type(v.type)) return;
    // The skip counts as the element-wise writer takes them: samples, in
    // pairs when any operand is narrower than 5 bits.
    const u32 shift = get_in_skip_cnt_lshift(v.win, v.wwgt, v.wout, v.type);
    const u64 front = u64(raw(cfg, KESU_CFG_front_skip_cnt_in)) << shift;
    const u64 skip = front + (u64(raw(cfg, KESU_CFG_back_skip_cnt_in)) << shift);
    if (v.N == 0 || skip >= v.K) {
        *end = 0;
        return;
    }
    // Row r's kept samples touch bytes [b0, b1) of the row, rows `stride`
    // bytes apart (K samples apart when no stride is given).
    const u64 b0 = front * v.wout / 8, b1 = ((v.K - skip + front) * v.wout + 7) / 8;
    const u64 stride = v.Sout != 0 ? v.Sout : (u64(v.K) * v.wout + 7) / 8;
    const u64 last = u64(v.N - 1) * stride + b1;
    *end = static_cast<u32>(std::min<u64>(last, outSize));
    *first = static_cast<u32>(std::min<u64>(b0, *end));
}

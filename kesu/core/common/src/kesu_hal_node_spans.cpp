// Buffer spans of accelerator nodes: how far past its buffer address each
// access of a GEMM, dot-product, element-wise, softmax, layer-norm or
// convolution-family node reaches.
//
// The spans follow the accelerator's operand rules (rows a stride apart or
// back to back, sub-byte rows rounded up to whole bytes, channel slices a
// slice stride apart, circular row buffers, repetitions moved by the address
// increments); where a rule depends on state the HAL does not see they take
// the larger reach. Compressed matrix and element-wise operands reach as far
// as the core's footprint of their streams, compressed or packed
// convolution-family activations as far as the core's footprint from an upper
// bound of their plain rows. A scaling node of a mode above 1 is not covered.
#include "kesu_hal_node_spans.h"

#include <algorithm>

#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"
#include "kesu_hw_rows.h"

namespace {

uint64_t bits_to_bytes(uint64_t samples, uint64_t bits) { return (samples * bits + 7) / 8; }

// Bytes from the first row's start to the last row's end of an activation
// operand: `rows` rows of `row` bytes, `stride` apart (0: back to back); the
// activation readers step by the stride, so rows may overlap (a window over
// past rows).
uint64_t rows_span(uint64_t rows, uint64_t row, uint64_t stride) { return kesu_hw_act_rows_span(rows, row, stride); }

// Weight rows of a matrix or element-wise node as the core reads them: the
// rule of the core's footprints (rows longer than their stride are read back
// to back, rows x row bytes).
uint64_t wgt_rows_span(uint64_t rows, uint64_t row, uint64_t stride) { return kesu_hw_rows_span(rows, row, stride); }

uint32_t raw(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }

bool is_gemm_type(uint32_t t) { return t <= GEMV_V2_OP; }
bool is_elemwise_type(uint32_t t) { return kesu_op_is_elemwise(t); }

uint64_t in_samples(const Kesu_HW_Config_V6 *cfg) {
    // A dropped half still takes its place in memory.
    const bool drop = raw(cfg, KESU_CFG_act_msb_drop_en) || raw(cfg, KESU_CFG_act_lsb_drop_en);
    return (uint64_t)hw_cfg_get_K(cfg) * (drop ? 2u : 1u);
}

// Input rows of a matrix or dot-product node, plain or read compressed.
uint64_t matrix_input_span(const Kesu_HW_Config_V6 *cfg, uint64_t rows) {
    const uint64_t bits = hw_cfg_get_in_bw(cfg), samples = in_samples(cfg), stride = hw_cfg_get_in_row_stride(cfg);
    const uint64_t plain = rows_span(rows, bits_to_bytes(samples, bits), stride);
    if (!raw(cfg, KESU_CFG_act_decmprs_en)) return plain;
    return kesu_hw_matrix_compressed_in_span(plain, rows, stride, samples * bits / 8, raw(cfg, KESU_CFG_packed_row_rd));
}

// Weight rows of a matrix node as the accelerator reads them: the padded row
// is read only with interleaved weights.
uint64_t gemm_weight_span(const Kesu_HW_Config_V6 *cfg, uint64_t rows, uint64_t padded_rows) {
    if (raw(cfg, KESU_CFG_wgt_compress_mode) != 0) return hw_cfg_get_wgt_size(cfg);
    const uint64_t w = hw_cfg_get_wgt_bw(cfg), row = bits_to_bytes(hw_cfg_get_K(cfg), w);
    const uint64_t stride = hw_cfg_get_wgt_row_stride(cfg);
    if (!hw_cfg_is_weight_interleave_en(cfg)) return wgt_rows_span(rows, row, stride);
    // Groups of G rows, each group stored whole, groups eight times the
    // row-stride field apart (G rows of one row stride: the field of 4-bit
    // weights holds twice the row stride), or back to back.
    const uint64_t G = w <= 4 ? 16 : 8, group = G * row;
    const uint64_t groups = (padded_rows + G - 1) / G;
    return rows_span(groups, group, stride * 8);
}

// What a node stores into its output buffer: the grid of plain rows it
// writes (`plain`), or only how far a stream it writes reaches.
struct OutGrid {
    kesu_hal_byte_grid grid{};
    bool plain = false;
    bool empty = false;  // rows of nothing, or no rows: the node stores no byte
};

// `rows` activation rows of `row` bytes, `stride` apart (0: back to back),
// after `first` bytes; the span of such rows is the end of the grid.
uint64_t set_rows(OutGrid *o, uint64_t first, uint64_t rows, uint64_t row, uint64_t stride) {
    o->grid = kesu_hal_byte_grid{first, row, {rows, 1, 1}, {stride ? stride : row, 0, 0}};
    o->plain = rows != 0 && row != 0;
    o->empty = !o->plain;
    return o->plain ? kesu_hal_grid_end(o->grid) : 0;
}

// A matrix output written as one compressed stream (packed rows) takes at
// most the stream bound; what it stores is then no plain grid. Written as one
// stream per row, each row's stream may take the room the stream bound gives
// it past the row's place.
uint64_t compressed_output_span(const Kesu_HW_Config_V6 *cfg, uint64_t plain, OutGrid *o) {
    if (!raw(cfg, KESU_CFG_out_cmprs_en)) return plain;
    if (!raw(cfg, KESU_CFG_packed_row_wr)) {
        const uint64_t rows = o->grid.count[0], row = o->grid.piece;
        return std::max(plain, o->grid.first + kesu_hw_bfmc_rows_room(rows, row, o->grid.stride[0], false));
    }
    o->plain = false;
    o->empty = false;
    return kesu_hw_bfmc_bound(plain);
}

// The output rows of a matrix node: skipped bytes at the row ends are not
// written (the front skip is left at the start of every row).
uint64_t matrix_output_span(const Kesu_HW_Config_V6 *cfg, uint64_t rows, uint64_t samples, OutGrid *o) {
    if (!kesu_hal_node_stores_output(cfg)) return 0;
    const uint64_t row = bits_to_bytes(samples, hw_cfg_get_out_bw(cfg));
    const uint64_t front = 8u * (uint64_t)raw(cfg, KESU_CFG_front_skip_mode_out);
    const uint64_t skip = front + 8u * raw(cfg, KESU_CFG_back_skip_mode_out);
    const uint64_t kept = row > skip ? row - skip : 0;
    const uint64_t plain = rows_span(rows, kept, hw_cfg_get_out_row_stride(cfg));
    // Rows back to back lie a kept row apart; the front skip then opens the
    // first row only.
    set_rows(o, kept == 0 ? 0 : front, rows, kept, hw_cfg_get_out_row_stride(cfg));
    return plain;
}

// The samples of each row an element-wise node computes: the input's skip
// counts (in pairs of samples when any of its widths is below 5 bits) leave
// out `front` samples at the start and the back count at the end; `kept` is
// what remains (0 when the skips take the whole row, which the core refuses).
void elemwise_kept_samples(const Kesu_HW_Config_V6 *cfg, uint64_t *front, uint64_t *kept) {
    const bool narrow = hw_cfg_get_in_bw(cfg) < 5 || hw_cfg_get_wgt_bw(cfg) < 5 || hw_cfg_get_out_bw(cfg) < 5;
    const uint32_t shift = narrow ? 1 : 0;
    const uint64_t K = hw_cfg_get_K(cfg);
    *front = (uint64_t)raw(cfg, KESU_CFG_front_skip_cnt_in) << shift;
    const uint64_t skip = *front + ((uint64_t)raw(cfg, KESU_CFG_back_skip_cnt_in) << shift);
    *kept = K > skip ? K - skip : 0;
}

void elemwise_spans(const Kesu_HW_Config_V6 *cfg, kesu_hal_buf_span *s, OutGrid *o) {
    const uint64_t N = hw_cfg_get_N(cfg), K = hw_cfg_get_K(cfg);
    {
        const uint64_t bits = hw_cfg_get_in_bw(cfg), stride = hw_cfg_get_in_row_stride(cfg);
        const uint64_t plain = rows_span(N, bits_to_bytes(K, bits), stride);
        s->span[KESU_HAL_BUF_IN] = raw(cfg, KESU_CFG_act_decmprs_en)
                                       ? kesu_hw_elemwise_compressed_span(plain, N, stride, K * bits / 8,
                                                                          raw(cfg, KESU_CFG_packed_row_rd))
                                       : plain;
    }
    // The second operand: a full matrix, one row for all rows, one value per
    // row, or nothing (the constant, or the local buffer).
    const bool is_const = raw(cfg, KESU_CFG_elementwise_const_enable) != 0;
    const bool broadcast = raw(cfg, KESU_CFG_EW_wgt_broadcast_EN) != 0, rpt_row = raw(cfg, KESU_CFG_EW_wgt_rpt_row) != 0;
    const uint64_t w = hw_cfg_get_wgt_bw(cfg);
    if (!is_const && !raw(cfg, KESU_CFG_local_buf_en)) {
        if (broadcast) s->span[KESU_HAL_BUF_WGT] = bits_to_bytes(rpt_row ? K : N, w);
        else if (hw_cfg_get_op_type(cfg) == GEMM_DIAG_WGT_OP || rpt_row) s->span[KESU_HAL_BUF_WGT] = bits_to_bytes(K, w);
        else s->span[KESU_HAL_BUF_WGT] = wgt_rows_span(N, bits_to_bytes(K, w), hw_cfg_get_wgt_row_stride(cfg));
    }
    if (kesu_hal_node_stores_output(cfg)) {
        const uint64_t bits = hw_cfg_get_out_bw(cfg), stride = hw_cfg_get_out_row_stride(cfg);
        const uint64_t row = bits_to_bytes(K, bits);
        // The reach is the whole rows the core stages; of each row it stores
        // only the bytes its kept samples touch, at their place in the row.
        const uint64_t plain = rows_span(N, row, stride);
        uint64_t front = 0, kept = 0;
        elemwise_kept_samples(cfg, &front, &kept);
        const uint64_t first = front * bits / 8, end = bits_to_bytes(front + kept, bits);
        set_rows(o, first, kept == 0 ? 0 : N, end - first, stride ? stride : row);
        if (raw(cfg, KESU_CFG_out_cmprs_en)) {
            // Each row's stream encodes the row from its start up to its last
            // kept sample, the skipped front samples as zeros: that is the
            // row whose stream needs room, from the row's start.
            set_rows(o, 0, kept == 0 ? 0 : N, end, stride ? stride : row);
            o->plain = o->empty = false;
            const bool packed = raw(cfg, KESU_CFG_packed_row_wr) != 0;
            // The core's footprint of the streams, and at least the room the
            // largest streams the rows can need take.
            s->span[KESU_HAL_BUF_OUT] =
                std::max(kesu_hw_elemwise_compressed_span(plain, N, stride, K * bits / 8, packed),
                         o->grid.first + kesu_hw_bfmc_rows_room(o->grid.count[0], o->grid.piece, stride, packed));
        } else {
            s->span[KESU_HAL_BUF_OUT] = plain;
        }
    }
    if (hw_cfg_is_bias_en(cfg)) s->span[KESU_HAL_BUF_BIAS] = 4 * K;
    if (hw_cfg_is_pp_buf_set(cfg)) s->span[KESU_HAL_BUF_PP] = 4 * K;
}

bool is_softmax_layernorm(const Kesu_HW_Config_V6 *cfg) {
    return hw_cfg_is_softmax_enabled(cfg) || hw_cfg_is_layernorm_enabled(cfg);
}

bool is_conv_type(uint32_t t) { return kesu_op_is_tensor_in(t); }

// The nodes a GEMM or element-wise record describes.
bool is_matrix_node(const Kesu_HW_Config_V6 *cfg) {
    const uint32_t t = hw_cfg_get_op_type(cfg);
    return is_gemm_type(t) || t == ROW_WISE_DOT_PRODUCT || (is_elemwise_type(t) && !is_softmax_layernorm(cfg));
}

uint64_t chans_per_slice(uint64_t bits) { return (bits > 8 && bits <= 16) ? 4 : 8; }
uint64_t local_width(uint64_t bits) { return (bits + 7) / 8 * 8; }

// The geometry a convolution-family node computes with, as the core derives
// it from the fields.
struct ConvGeometry {
    uint64_t X, Y;       // input extent as read (a transposed convolution reads its own, not the zero-inserted one)
    uint64_t Ci;         // input channels
    uint64_t Xo, Yo;     // output extent after inline pooling
    uint64_t Co;         // output channels (weight rows, bias and post-processing entries)
    uint64_t Co_out;     // channels written per pixel
    uint64_t Co_kept;    // channels written without the padding
    uint64_t wgt_cols;   // weight row samples (0: no weights)
    bool interleaved;    // input channels interleaved (not in slices)
    bool sub_slice;      // fewer input channels than a slice
};

uint64_t conv_out_size(uint64_t in, uint64_t k, uint64_t stride, uint64_t pad, uint64_t dil, bool transposed) {
    const int64_t i = (int64_t)in, kk = (int64_t)k, s = (int64_t)stride, p = (int64_t)pad, d = (int64_t)dil;
    const int64_t v = transposed ? i + (i - 1) * (s - 1) + p - d * (kk - 1) : (i + p - d * (kk - 1) - 1) / s + 1;
    return (uint16_t)v;  // the core keeps 16 bits
}

ConvGeometry conv_geometry(const Kesu_HW_Config_V6 *cfg) {
    ConvGeometry g{};
    const uint32_t t = hw_cfg_get_op_type(cfg);
    const uint64_t w = hw_cfg_get_in_bw(cfg), S = chans_per_slice(w);
    const bool pool = t == MAXPOOL_OP || t == AVGPOOL_OP;
    const bool vision_pp = t >= DIRECT_POST_PROC_OP && t <= CV_ROTATION_OP;
    const uint32_t wgt_channels = raw(cfg, KESU_CFG_wgt_channels);
    const bool dw = (t == CONV_OP || t == TRANS_CONV_OP) && wgt_channels == 0;
    const bool group = !pool && !vision_pp && wgt_channels == 1;
    g.X = raw(cfg, KESU_CFG_in_x) + 1ull;
    g.Y = raw(cfg, KESU_CFG_in_y) + 1ull;
    g.Ci = kesu_hal_decode_in_channels(raw(cfg, KESU_CFG_in_channels));
    uint64_t Kx = raw(cfg, KESU_CFG_kernel_x) + 1ull, Ky = raw(cfg, KESU_CFG_kernel_y) + 1ull;
    uint64_t sx = raw(cfg, KESU_CFG_stride_x) + 1ull, sy = raw(cfg, KESU_CFG_stride_y) + 1ull;
    uint64_t dx = raw(cfg, KESU_CFG_dilation_x) + 1ull, dy = raw(cfg, KESU_CFG_dilation_y) + 1ull;
    const uint64_t pad_x = raw(cfg, KESU_CFG_conv_padding_l_val) + raw(cfg, KESU_CFG_conv_padding_r_val);
    const uint64_t pad_y = raw(cfg, KESU_CFG_conv_padding_t_val) + raw(cfg, KESU_CFG_conv_padding_b_val);
    uint64_t Xi = g.X, Yi = g.Y;
    if (t == TRANS_CONV_OP) {
        Xi = raw(cfg, KESU_CFG_in_x) * sx + 1, Yi = raw(cfg, KESU_CFG_in_y) * sy + 1;
        sx = sy = 1;
    }
    const bool global = pool && raw(cfg, KESU_CFG_global_pooling_mode) != 0;
    if (global) Kx = Xi, Ky = Yi, dx = dy = 1;
    uint64_t kernel_channels = 1;
    if (wgt_channels == 3) kernel_channels = g.Ci;
    else if (group) kernel_channels = 8 * (raw(cfg, KESU_CFG_num_in_chans_grp) + 1ull);

    // Channels added to a pixel in force-slice mode.
    const bool force_slice = raw(cfg, KESU_CFG_force_slice_mode) != 0;
    const uint64_t co_padding = raw(cfg, KESU_CFG_co_m_padding);
    const bool mid = w > 8 && w <= 16;
    uint64_t force_pad = 0;
    if (force_slice && g.Ci < S) {
        if (pool || vision_pp) force_pad = co_padding == 8 - g.Ci ? 0 : 8 - g.Ci;
        else if (dw) force_pad = 8 - g.Ci;
    } else if (g.Ci == 4 && mid && (pool || vision_pp || dw)) {
        force_pad = 4;
    }
    g.sub_slice = g.Ci < S;
    g.interleaved = raw(cfg, KESU_CFG_no_channel_slicing_in) != 0 || (force_pad != 0 && g.Ci == 4 && mid);

    const uint64_t padded_in = g.Ci + force_pad;
    if (t == CV_SCALING_OP) {
        // One side is scaled to scale_Xo_Yo + 1 samples, the other keeps its
        // padded extent; the strides and the inline pooling then reduce both.
        const uint64_t n = raw(cfg, KESU_CFG_scale_Xo_Yo) + 1ull;
        g.Co = padded_in;
        if (raw(cfg, KESU_CFG_CV_cfg_param) != 0) g.Yo = n, g.Xo = pad_x + Xi;
        else g.Xo = n, g.Yo = pad_y + Yi;
        g.Xo = (uint16_t)g.Xo, g.Yo = (uint16_t)g.Yo;  // the core keeps 16 bits
        // Strides keep every s-th scaled sample (at least one), before any
        // inline pooling.
        if (sx > 1) g.Xo = std::max<uint64_t>((g.Xo + sx - 1) / sx, 1);
        if (sy > 1) g.Yo = std::max<uint64_t>((g.Yo + sy - 1) / sy, 1);
    } else if (vision_pp) {
        g.Xo = Xi, g.Yo = Yi, g.Co = padded_in;
        if (t == CV_ROTATION_OP) g.Xo = Yi, g.Yo = Xi;
    } else {
        g.Yo = conv_out_size(Yi, Ky, sy, pad_y, dy, t == TRANS_CONV_OP);
        g.Xo = conv_out_size(Xi, Kx, sx, pad_x, dx, t == TRANS_CONV_OP);
        g.Co = pool ? padded_in : 8 * (raw(cfg, KESU_CFG_num_kernels) + 1ull);
    }
    g.Co_kept = g.Co;
    if (co_padding != 0 && co_padding < g.Co) {
        const bool plain = !dw && !group && raw(cfg, KESU_CFG_weight_interleave_dis) != 0 && !pool && !vision_pp;
        if (plain) g.Co -= co_padding;
        g.Co_kept = g.Co_kept - co_padding;
    }
    // A grouped convolution writes its groups' kernels for every pixel.
    g.Co_out = g.Co;
    if (group && kernel_channels != 0)
        g.Co_out = 8 * (raw(cfg, KESU_CFG_num_kernels_grp) + 1ull) * (g.Ci / kernel_channels);
    g.Co_kept = std::min(g.Co_kept, g.Co_out);
    // Inline pooling is a post-processing step, which flips and rotations
    // skip: they write the whole image whatever the field holds.
    static const uint64_t kInlineX[3] = {2, 1, 2}, kInlineY[3] = {1, 2, 2};
    const uint32_t inline_mode = raw(cfg, KESU_CFG_inline_pooling_mode);
    const bool pooled = t != CV_FLIP_OP && t != CV_ROTATION_OP;
    if (pooled && inline_mode >= 1 && inline_mode <= 3)
        g.Xo /= kInlineX[inline_mode - 1], g.Yo /= kInlineY[inline_mode - 1];

    if (kesu_op_has_kernels(t)) {
        const uint64_t wb = hw_cfg_get_wgt_bw(cfg), wl = local_width(wb);
        const uint64_t Kxfac = wb < 5 ? 32 : 128 / (wl ? wl : 8);
        const uint64_t kernel = Kx * Ky * kernel_channels;
        g.wgt_cols = kernel + (kernel % Kxfac ? Kxfac - kernel % Kxfac : 0);
        if (!dw && force_slice) g.wgt_cols = (Kx * Ky * S + Kxfac - 1) / Kxfac * Kxfac;
    }
    return g;
}

// Front skip of the sub-slice input, in samples: the field counts pairs of
// samples below 5 bits (of input, or of input or weights for direct
// post-processing).
uint64_t subslice_front_samples(const Kesu_HW_Config_V6 *cfg) {
    const uint32_t t = hw_cfg_get_op_type(cfg);
    const uint64_t w = hw_cfg_get_in_bw(cfg), front = raw(cfg, KESU_CFG_front_skip_cnt_in);
    const bool pairs = w < 5 || (t == DIRECT_POST_PROC_OP && hw_cfg_get_wgt_bw(cfg) < 5);
    return front << (pairs ? 1 : 0);
}

// Bytes the core skips at the start of the output. A one-channel flip outside
// force-slice mode sets its own: a left-right flip (mode 1 or 3) moves its
// rows so that the input row, front skip included, ends on a 16-byte
// boundary; a top-bottom one (mode 2) skips what the input skips.
uint64_t output_front_skip(const Kesu_HW_Config_V6 *cfg, const ConvGeometry &g) {
    const uint64_t F = raw(cfg, KESU_CFG_front_skip_mode_out) ? 8 : 0;
    if (hw_cfg_get_op_type(cfg) != CV_FLIP_OP || raw(cfg, KESU_CFG_force_slice_mode) || g.Ci != 1) return F;
    const uint64_t s = subslice_front_samples(cfg), w = hw_cfg_get_in_bw(cfg);
    switch (raw(cfg, KESU_CFG_CV_cfg_param)) {
    case 1:
    case 3: {
        const uint64_t t = w >= 8 ? (s + g.X) * w / 8 : g.X + s * w / 8;
        return (16 - t % 16) % 16;
    }
    case 2: return s * w / 8;
    default: return F;
    }
}

// Spans of a convolution-family node; HAL_UNSUPPORTED_FEATURE for the forms
// whose transfers follow other rules.
// A convolution-family node's output rows: `rows` rows (a circular buffer's
// all) `stride` apart after `F` bytes of front skip, each of `n` slices of
// `L` bytes `slice_out` apart (one slice for channel-first rows or channels
// that fill no more than one).
struct ConvOut {
    uint64_t F, stride, n, L, slice_out, rows;
    bool channel_first;
};

ConvOut conv_out(const Kesu_HW_Config_V6 *cfg, const ConvGeometry &g) {
    ConvOut co{};
    const uint64_t w = hw_cfg_get_out_bw(cfg), Q = chans_per_slice(w), C = g.Co_kept;
    co.F = output_front_skip(cfg, g);
    co.channel_first = raw(cfg, KESU_CFG_channel_first_out_en) != 0;
    co.stride = hw_cfg_get_out_row_stride(cfg) ? hw_cfg_get_out_row_stride(cfg) : bits_to_bytes(C * g.Xo, w) + co.F;
    co.n = (!co.channel_first && C > Q) ? C / Q : 1;
    co.L = bits_to_bytes(g.Xo * (co.n > 1 ? Q : C), w);
    uint32_t slice_out = 0;
    hw_cfg_get_conv_slice_strides(cfg, nullptr, &slice_out);
    co.slice_out = slice_out;
    co.rows = g.Yo + hw_cfg_get_out_circ_buf_rows_delta(cfg);
    return co;
}

HAL_RESULT conv_spans(const Kesu_HW_Config_V6 *cfg, kesu_hal_buf_span *s, OutGrid *o) {
    const uint32_t t = hw_cfg_get_op_type(cfg);
    const bool act_compressed = (kesu_cfg_bits_get(cfg, 124 * 8, 8) & 2u) != 0;
    // A scaling mode above 1: the kernel scales by its low bit, the output
    // extent follows the whole value; no reach is given for it.
    if (t == CV_SCALING_OP && raw(cfg, KESU_CFG_CV_cfg_param) > 1) return HAL_UNSUPPORTED_FEATURE;
    const ConvGeometry g = conv_geometry(cfg);

    // Input: Y rows (of a circular buffer of Y + delta rows, any of which a
    // later frame starts at) a row stride apart.
    {
        const uint64_t w = hw_cfg_get_in_bw(cfg), S = chans_per_slice(w);
        const uint64_t front = raw(cfg, KESU_CFG_front_skip_cnt_in);
        const uint64_t Re = bits_to_bytes(g.X * g.Ci, w);
        uint64_t row = 0;
        if (g.sub_slice) {
            row = bits_to_bytes(g.X * g.Ci + subslice_front_samples(cfg), w);
        } else if (g.interleaved) {
            row = 8 * front + Re;
        } else {
            uint32_t slice_in = 0;
            hw_cfg_get_conv_slice_strides(cfg, &slice_in, nullptr);
            row = 8 * front + (g.Ci / S - 1) * slice_in + bits_to_bytes(g.X * S, w);
        }
        const uint64_t stride = hw_cfg_get_in_row_stride(cfg) ? hw_cfg_get_in_row_stride(cfg) : Re;
        const uint64_t rows = g.Y + hw_cfg_get_in_circ_buf_rows_delta(cfg);
        s->span[KESU_HAL_BUF_IN] = rows_span(rows, row, stride);
        if (act_compressed) {
            // The core stages the input's compressed footprint: whole rows
            // (every row's stream may fill its stride) and the front skip,
            // or the bound of one stream; taken from an upper bound of the
            // plain rows, since the rule only grows with them.
            const uint64_t F = 8 * front;
            const uint64_t row_stride = hw_cfg_get_in_row_stride(cfg) ? hw_cfg_get_in_row_stride(cfg) : std::max(Re, row);
            const uint64_t plain = std::max(s->span[KESU_HAL_BUF_IN], rows * row_stride + F);
            const bool one_stream = raw(cfg, KESU_CFG_packed_row_rd) &&
                                    (raw(cfg, KESU_CFG_no_channel_slicing_in) || g.Ci / S == 1);
            s->span[KESU_HAL_BUF_IN] = std::max(plain, kesu_hw_conv_compressed_in_span(plain, F, one_stream, g.Ci < S));
        }
    }
    // Output: Yo rows (of a circular buffer likewise) after the front skip,
    // each in slices of Q channels a slice stride apart, or channel-first.
    if (kesu_hal_node_stores_output(cfg) && g.Yo != 0) {
        const ConvOut co = conv_out(cfg, g);
        const uint64_t F = co.F, stride = co.stride, n = co.n, L = co.L, slice_out = co.slice_out, rows = co.rows;
        const bool channel_first = co.channel_first;
        o->grid = kesu_hal_byte_grid{F, L, {rows, n, 1}, {stride, slice_out, 0}};
        // A circular buffer of more rows than the node writes: which rows a
        // frame writes depends on the frame, so only the reach is known.
        o->plain = L != 0 && hw_cfg_get_out_circ_buf_rows_delta(cfg) == 0;
        s->span[KESU_HAL_BUF_OUT] = F + (rows - 1) * stride + (n - 1) * slice_out + L;
        const bool packed = raw(cfg, KESU_CFG_packed_row_wr) != 0;
        if (raw(cfg, KESU_CFG_out_cmprs_en) || packed) {
            o->plain = false;
            // Packed rows fill each slice up to the slice stride, and a
            // compressed output may take whole rows and more: the core's
            // footprint of the output from an upper bound of its plain rows
            // (the rule only grows with them), counting the stage-1 bytes and
            // the stream bound whenever rows are packed.
            const uint64_t plain = std::max(s->span[KESU_HAL_BUF_OUT], rows * stride + F);
            if (!raw(cfg, KESU_CFG_out_cmprs_en)) {
                s->span[KESU_HAL_BUF_OUT] = (plain + 15) / 16 * 16;
            } else {
                const uint64_t floor = (uint64_t)hw_cfg_get_out_row_stride(cfg) * rows + F;
                s->span[KESU_HAL_BUF_OUT] = kesu_hw_conv_compressed_out_span(std::max(plain, floor), F, false, packed, true);
                // One stream per row or per slice: the last one may take the
                // stream bound of its unit, past its plain bytes.
                if (!(packed && (channel_first || n == 1))) {
                    const uint64_t end = packed ? kesu_hw_conv_out_streams_end(F, rows, stride, 0, n * slice_out)
                                                : kesu_hw_conv_out_streams_end(F, rows, stride, (n - 1) * slice_out, L);
                    s->span[KESU_HAL_BUF_OUT] = std::max(s->span[KESU_HAL_BUF_OUT], end);
                }
            }
        }
    }
    // Weights: one row per output channel (interleaved in groups of rows, or
    // a row stride apart), or the compressed stream as stored.
    if (g.wgt_cols != 0) {
        const uint64_t w = hw_cfg_get_wgt_bw(cfg), row = bits_to_bytes(g.wgt_cols, w);
        const uint64_t stride = hw_cfg_get_wgt_row_stride(cfg);
        const uint32_t mode = raw(cfg, KESU_CFG_wgt_compress_mode);
        if (mode == 1 || mode == 2) {
            s->span[KESU_HAL_BUF_WGT] = hw_cfg_get_wgt_size(cfg);  // the stream as stored
        } else if (raw(cfg, KESU_CFG_weight_interleave_dis) == 0) {
            const uint64_t G = w <= 4 ? 16 : 8, group = G * row;
            s->span[KESU_HAL_BUF_WGT] = rows_span((g.Co + G - 1) / G, group, stride * 8);
        } else {
            s->span[KESU_HAL_BUF_WGT] = rows_span(g.Co, row, stride);
        }
    }
    if (t == CV_SCALING_OP) {
        // The kernel table: sixteen kernels of four 8-bit taps read as
        // stored, or the weight size the node states when that is larger.
        const bool stored = raw(cfg, KESU_CFG_wgt_compress_mode) != 0 || hw_cfg_get_wgt_row_stride(cfg) == 0;
        s->span[KESU_HAL_BUF_WGT] = std::max<uint64_t>(64, stored ? hw_cfg_get_wgt_size(cfg) : 0);
    }
    if (hw_cfg_is_bias_en(cfg)) s->span[KESU_HAL_BUF_BIAS] = 4 * g.Co;
    if (hw_cfg_is_pp_buf_set(cfg)) s->span[KESU_HAL_BUF_PP] = 4 * g.Co;
    return HAL_SUCCESS;
}

// Adds the reach of a repeated node's later runs: each run moves the
// addresses by the node's increments.
void add_repeats(const Kesu_HW_Config_V6 *cfg, kesu_hal_buf_span *s, OutGrid *o) {
    const uint64_t r = hw_cfg_get_repeat_cnt(cfg);
    if (r == 0) return;
    s->span[KESU_HAL_BUF_IN] += r * hw_cfg_get_in_addr_incr(cfg);
    s->span[KESU_HAL_BUF_OUT] += r * hw_cfg_get_out_addr_incr(cfg);
    // Later runs store the same grid moved by the increment (over the same
    // bytes when it is 0).
    if (hw_cfg_get_out_addr_incr(cfg) != 0) o->grid.count[2] = r + 1, o->grid.stride[2] = hw_cfg_get_out_addr_incr(cfg);
    if (raw(cfg, KESU_CFG_rpt_wgt_reuse)) return;
    const uint64_t bias_incr = hw_cfg_get_bias_addr_incr(cfg);
    if (s->span[KESU_HAL_BUF_WGT]) s->span[KESU_HAL_BUF_WGT] += r * hw_cfg_get_wgt_addr_incr(cfg);
    if (s->span[KESU_HAL_BUF_BIAS]) s->span[KESU_HAL_BUF_BIAS] += r * bias_incr;
    // Post-processing parameters move by half, one, two or four bias increments.
    if (s->span[KESU_HAL_BUF_PP]) s->span[KESU_HAL_BUF_PP] += r * 4 * bias_incr;
}

// The spans of a node and the grid of what it stores: one walk of the
// operand rules serves both the reach checks and the output cover.
HAL_RESULT node_spans(const Kesu_HW_Config_V6 *cfg, kesu_hal_buf_span *s, OutGrid *o) {
    *s = kesu_hal_buf_span{};
    *o = OutGrid{};
    const uint32_t t = hw_cfg_get_op_type(cfg);
    if (is_gemm_type(t)) {
        const uint64_t N = hw_cfg_get_N(cfg), M_field = hw_cfg_get_M(cfg), pad = raw(cfg, KESU_CFG_co_m_padding);
        const uint64_t M = M_field > pad ? M_field - pad : 0;
        const bool trans = raw(cfg, KESU_CFG_gemm_out_tran) != 0;
        s->span[KESU_HAL_BUF_IN] = matrix_input_span(cfg, N);
        s->span[KESU_HAL_BUF_WGT] = gemm_weight_span(cfg, M, M + pad);
        s->span[KESU_HAL_BUF_OUT] = matrix_output_span(cfg, trans ? M : N, trans ? N : M, o);
        // Only the vector form writes its output as one compressed stream.
        if (t == GEMV_V2_OP) s->span[KESU_HAL_BUF_OUT] = compressed_output_span(cfg, s->span[KESU_HAL_BUF_OUT], o);
        if (hw_cfg_is_bias_en(cfg)) s->span[KESU_HAL_BUF_BIAS] = 4 * M;
        if (hw_cfg_is_pp_buf_set(cfg)) s->span[KESU_HAL_BUF_PP] = 4 * M;
    } else if (t == ROW_WISE_DOT_PRODUCT) {
        // N rows of K samples against N weight rows give one row of N results.
        const uint64_t N = hw_cfg_get_N(cfg);
        s->span[KESU_HAL_BUF_IN] = matrix_input_span(cfg, N);
        s->span[KESU_HAL_BUF_WGT] = gemm_weight_span(cfg, N, N);
        s->span[KESU_HAL_BUF_OUT] = compressed_output_span(cfg, matrix_output_span(cfg, 1, N, o), o);
        if (hw_cfg_is_bias_en(cfg)) s->span[KESU_HAL_BUF_BIAS] = 4 * N;
        if (hw_cfg_is_pp_buf_set(cfg)) s->span[KESU_HAL_BUF_PP] = 4 * N;
    } else if (is_elemwise_type(t)) {
        elemwise_spans(cfg, s, o);
        // Softmax and layer norm prepare their second operand from the input.
        if (is_softmax_layernorm(cfg)) s->span[KESU_HAL_BUF_WGT] = 0;
    } else if (is_conv_type(t)) {
        const HAL_RESULT r = conv_spans(cfg, s, o);
        if (r != HAL_SUCCESS) return r;
    } else {
        return HAL_UNSUPPORTED_FEATURE;
    }
    add_repeats(cfg, s, o);
    return HAL_SUCCESS;
}

}  // namespace

bool kesu_hal_node_stores_output(const Kesu_HW_Config_V6 *cfg) {
    return !(kesu_cfg_field_get_bits(cfg, KESU_CFG_loopback_en) && !kesu_cfg_field_get_bits(cfg, KESU_CFG_output_en));
}

HAL_RESULT kesu_hal_node_spans(const Kesu_HW_Config_V6 *cfg, kesu_hal_buf_span *s) {
    OutGrid o;
    return node_spans(cfg, s, &o);
}

bool kesu_hal_node_input_looped_back(const Kesu_HW_Config_V6 *prev) {
    return prev != nullptr && kesu_cfg_field_get_bits(prev, KESU_CFG_loopback_en) != 0;
}

HAL_RESULT kesu_hal_node_mem_spans(const Kesu_HW_Config_V6 *cfg, const Kesu_HW_Config_V6 *prev, kesu_hal_buf_span *s) {
    const HAL_RESULT r = kesu_hal_node_spans(cfg, s);
    if (r == HAL_SUCCESS && kesu_hal_node_input_looped_back(prev)) s->span[KESU_HAL_BUF_IN] = 0;
    return r;
}

bool kesu_hal_node_out_grid(const Kesu_HW_Config_V6 *cfg, kesu_hal_byte_grid *grid) {
    kesu_hal_buf_span s;
    OutGrid o;
    if (node_spans(cfg, &s, &o) != HAL_SUCCESS || !(o.plain || o.empty) || !kesu_hal_node_stores_output(cfg))
        return false;
    // A node of no rows (or rows of no bytes) stores nothing: an empty grid,
    // not an unknown one, so that the output it was to fill is judged.
    *grid = o.plain ? o.grid : kesu_hal_byte_grid{};
    return true;
}

bool kesu_hal_node_stream_grid(const Kesu_HW_Config_V6 *cfg, kesu_hal_byte_grid *grid) {
    if (!raw(cfg, KESU_CFG_out_cmprs_en) || raw(cfg, KESU_CFG_packed_row_wr) || !kesu_hal_node_stores_output(cfg))
        return false;
    // Rows of a circular buffer go where the frame puts them.
    if (is_conv_type(hw_cfg_get_op_type(cfg)) && hw_cfg_get_out_circ_buf_rows_delta(cfg) != 0) return false;
    kesu_hal_buf_span s;
    OutGrid o;
    if (node_spans(cfg, &s, &o) != HAL_SUCCESS) return false;
    // The streams start where the plain rows (or slices) would, one each, and
    // encode the bytes those would hold; a node of no rows writes none.
    *grid = o.empty || kesu_hal_grid_end(o.grid) == 0 ? kesu_hal_byte_grid{} : o.grid;
    return true;
}

bool kesu_hal_node_stream_rows(const Kesu_HW_Config_V6 *cfg, kesu_hal_stream_rows *rows) {
    *rows = kesu_hal_stream_rows{};
    if (!raw(cfg, KESU_CFG_out_cmprs_en) || !kesu_hal_node_stores_output(cfg)) return false;
    const uint32_t t = hw_cfg_get_op_type(cfg);
    kesu_hal_buf_span s;
    OutGrid o;
    // A GEMM node of the matrix form and a rotation store their rows plain
    // whatever the flag.
    if ((!is_matrix_node(cfg) && !is_elemwise_type(t) && !is_conv_type(t)) || t == GEMM_V2_OP ||
        t == CV_ROTATION_OP || node_spans(cfg, &s, &o) != HAL_SUCCESS)
        return false;
    rows->packed = raw(cfg, KESU_CFG_packed_row_wr) != 0;
    rows->repeats = hw_cfg_get_repeat_cnt(cfg);
    rows->repeat_stride = hw_cfg_get_out_addr_incr(cfg);
    if (is_conv_type(t)) {
        const ConvGeometry g = conv_geometry(cfg);
        if (g.Yo == 0) return false;
        const ConvOut co = conv_out(cfg, g);
        rows->rows = co.rows;
        if (rows->packed && (co.channel_first || co.n == 1)) {
            // One stream for the whole output.
            rows->row = co.rows * co.stride;
            rows->rows_fit = true;
        } else if (rows->packed) {
            // One stream per row, of all its slices.
            rows->row = co.n * co.slice_out;
            rows->stride = co.stride;
            rows->rows_fit = co.rows == 1 || kesu_hw_bfmc_bound_unrounded(rows->row) <= co.stride;
        } else {
            // One stream per channel slice: each must end before the next
            // slice of its row, the last before the next row.
            rows->slices = true;
            rows->row = co.L;
            const uint64_t bound = kesu_hw_bfmc_bound_unrounded(co.L), before_last = (co.n - 1) * co.slice_out;
            const uint64_t last_gap = co.stride > before_last ? co.stride - before_last : 0;
            rows->stride = co.n > 1 && (co.rows == 1 || co.slice_out < last_gap) ? co.slice_out : last_gap;
            rows->rows_fit = (co.n == 1 || bound <= co.slice_out) && (co.rows == 1 || bound <= last_gap);
        }
        if (rows->row == 0) return false;
        rows->stream = kesu_hw_bfmc_bound_unrounded(rows->row);
        // The reach of one run: the spans count the later runs on top.
        rows->run = s.span[KESU_HAL_BUF_OUT] - rows->repeats * rows->repeat_stride;
    } else {
        rows->stride = hw_cfg_get_out_row_stride(cfg);
        // The rows of the bytes each row's stream encodes (plain, an
        // element-wise node's skipped samples are not stored; compressed, the
        // row from its start to its last kept sample).
        if (o.empty) return false;
        rows->rows = o.grid.count[0];
        rows->row = o.grid.piece;
        if (rows->rows == 0 || rows->row == 0) return false;
        rows->stream = kesu_hw_bfmc_bound_unrounded(rows->packed ? rows->rows * rows->row : rows->row);
        rows->run = o.grid.first + kesu_hw_bfmc_rows_room(rows->rows, rows->row, rows->stride, rows->packed);
        rows->rows_fit = kesu_hw_bfmc_rows_fit(rows->rows, rows->row, rows->stride, rows->packed);
    }
    // Each repetition writes its rows again, moved by the output increment:
    // its streams must end before the next repetition's rows begin, which
    // would write over them.
    const bool runs_fit = rows->repeats == 0 || rows->repeat_stride == 0 || rows->run <= rows->repeat_stride;
    rows->fit = rows->rows_fit && runs_fit;
    rows->room = rows->run + rows->repeats * rows->repeat_stride;
    return true;
}

bool kesu_hal_node_read_grid(const Kesu_HW_Config_V6 *cfg, uint32_t buf, kesu_hal_byte_grid *grid) {
    if (!is_matrix_node(cfg) || (buf != KESU_HAL_BUF_IN && buf != KESU_HAL_BUF_WGT)) return false;
    const uint32_t t = hw_cfg_get_op_type(cfg);
    const bool elemwise = is_elemwise_type(t);
    const uint64_t N = hw_cfg_get_N(cfg), K = hw_cfg_get_K(cfg);
    kesu_hal_byte_grid g{};
    uint64_t incr = 0;
    if (buf == KESU_HAL_BUF_IN) {
        if (raw(cfg, KESU_CFG_act_decmprs_en)) return false;
        // Activation rows: a stride of 0 puts them back to back.
        const uint64_t row = bits_to_bytes(elemwise ? K : in_samples(cfg), hw_cfg_get_in_bw(cfg));
        const uint64_t stride = hw_cfg_get_in_row_stride(cfg);
        g = kesu_hal_byte_grid{0, row, {N, 1, 1}, {stride ? stride : row, 0, 0}};
        incr = hw_cfg_get_in_addr_incr(cfg);
    } else {
        const uint64_t w = hw_cfg_get_wgt_bw(cfg), stride = hw_cfg_get_wgt_row_stride(cfg);
        // Weight rows lie a stride apart only when the stride exceeds the row.
        auto rows = [&](uint64_t n, uint64_t row) {
            return kesu_hal_byte_grid{0, row, {n, 1, 1}, {row < stride ? stride : row, 0, 0}};
        };
        if (elemwise) {
            if (raw(cfg, KESU_CFG_elementwise_const_enable) || raw(cfg, KESU_CFG_local_buf_en)) return false;
            const bool broadcast = raw(cfg, KESU_CFG_EW_wgt_broadcast_EN) != 0;
            const bool rpt_row = raw(cfg, KESU_CFG_EW_wgt_rpt_row) != 0;
            if (broadcast) g = rows(1, bits_to_bytes(rpt_row ? K : N, w));
            else if (t == GEMM_DIAG_WGT_OP || rpt_row) g = rows(1, bits_to_bytes(K, w));
            else g = rows(N, bits_to_bytes(K, w));
        } else {
            if (raw(cfg, KESU_CFG_wgt_compress_mode) != 0 || hw_cfg_is_weight_interleave_en(cfg)) return false;
            uint64_t M = N;  // a dot-product node reads one weight row per input row
            if (is_gemm_type(t)) {
                const uint64_t M_field = hw_cfg_get_M(cfg), pad = raw(cfg, KESU_CFG_co_m_padding);
                M = M_field > pad ? M_field - pad : 0;
            }
            g = rows(M, bits_to_bytes(K, w));
        }
        if (!raw(cfg, KESU_CFG_rpt_wgt_reuse)) incr = hw_cfg_get_wgt_addr_incr(cfg);
    }
    // Later runs of a repeated node read the same rows moved by the increment.
    const uint64_t r = hw_cfg_get_repeat_cnt(cfg);
    if (r != 0 && incr != 0) g.count[2] = r + 1, g.stride[2] = incr;
    if (g.piece == 0 || g.count[0] == 0) return false;
    *grid = g;
    return true;
}

uint64_t kesu_hal_grid_end(const kesu_hal_byte_grid &g) {
    if (g.piece == 0 || g.count[0] == 0 || g.count[1] == 0 || g.count[2] == 0) return 0;
    uint64_t end = g.first + g.piece;
    for (int d = 0; d < 3; d++) end += (g.count[d] - 1) * g.stride[d];
    return end;
}

namespace {
// Pieces a cover walks at most: a grid of more (a tensor of millions of
// rows) leaves the cover unknown rather than taking seconds.
constexpr uint64_t kMaxCoverPieces = 1u << 20;

uint64_t grid_pieces(const kesu_hal_byte_grid &g) {
    uint64_t n = 1;
    for (uint64_t c : g.count) {
        if (c != 0 && n > kMaxCoverPieces / c) return kMaxCoverPieces + 1;
        n *= c;
    }
    return n;
}

// The same bytes in as few pieces as the levels allow: a level that steps
// by the piece lays its pieces back to back (one longer piece), one that
// steps by 0 lays them over each other (one piece). A cover then works in
// proportion to the runs of bytes, not to the elements or rows in them.
kesu_hal_byte_grid joined(kesu_hal_byte_grid g) {
    for (bool again = true; again;) {
        again = false;
        for (int d = 0; d < 3; d++) {
            if (g.count[d] == 0) return g;  // no pieces
            if (g.count[d] == 1 || (g.stride[d] != 0 && g.stride[d] != g.piece)) continue;
            if (g.stride[d] != 0) {
                if (g.count[d] > UINT64_MAX / g.piece) continue;
                g.piece *= g.count[d];
            }
            g.count[d] = 1;
            again = true;
        }
    }
    return g;
}

}  // namespace

namespace {
thread_local uint64_t grid_overlap_steps = 0;
}  // namespace

uint64_t kesu_hal_grid_overlap_steps(void) { return grid_overlap_steps; }

bool kesu_hal_grid_overlaps(const kesu_hal_byte_grid &g) {
    if (g.piece == 0) return false;
    // Levels of more than one piece, innermost (smallest stride) first: when
    // each steps past all that the levels inside it span, no two pieces
    // meet.
    std::pair<uint64_t, uint64_t> lv[3];  // {stride, count}
    uint32_t n = 0;
    for (int d = 0; d < 3; d++) {
        if (g.count[d] == 0) return false;
        if (g.count[d] > 1) lv[n++] = {g.stride[d], g.count[d]};
    }
    for (uint32_t i = 1; i < n; i++)
        for (uint32_t j = i; j > 0 && lv[j] < lv[j - 1]; j--) std::swap(lv[j], lv[j - 1]);
    uint64_t span = g.piece;
    bool apart = true;
    for (uint32_t i = 0; i < n && apart; i++) {
        apart = lv[i].first >= span;
        const uint64_t more = lv[i].second - 1;
        span = lv[i].first != 0 && more > (UINT64_MAX - span) / lv[i].first ? UINT64_MAX : span + more * lv[i].first;
    }
    if (apart) return false;
    // Two pieces meet at once when a level steps by less than a piece, and
    // two levels of one stride (dims a layout gives one place) put pieces
    // on the same start: no walk needed.
    for (uint32_t i = 0; i < n; i++)
        if (lv[i].first < g.piece || (i > 0 && lv[i].first == lv[i - 1].first)) return true;
    // Levels that interleave may still leave every piece its own bytes; a
    // grid of more pieces than a cover walks is taken to overlap. Two pieces
    // meet when some difference of their indices, d_k in (-count_k, count_k)
    // and not all 0, moves a start by less than a piece: for each difference
    // of the other levels, the level of most pieces has its best d solved
    // directly (the two whole numbers nearest the one that cancels the
    // others), so the work grows with the pieces of the other levels only.
    if (grid_pieces(g) > kMaxCoverPieces) return true;
    uint32_t most = 0;
    for (uint32_t i = 1; i < n; i++)
        if (lv[i].second > lv[most].second) most = i;
    std::pair<uint64_t, uint64_t> other[2] = {{0, 1}, {0, 1}};  // {stride, count}
    for (uint32_t i = 0, o = 0; i < n; i++)
        if (i != most) other[o++] = lv[i];
    using wide = __int128;
    const wide s = static_cast<wide>(lv[most].first), reach = static_cast<wide>(lv[most].second) - 1;
    const wide piece = static_cast<wide>(g.piece);
    const wide a1 = static_cast<wide>(other[0].second) - 1, a2 = static_cast<wide>(other[1].second) - 1;
    for (wide d2 = -a2; d2 <= a2; d2++) {
        for (wide d1 = -a1; d1 <= a1; d1++) {
            ++grid_overlap_steps;
            const wide t = d1 * static_cast<wide>(other[0].first) + d2 * static_cast<wide>(other[1].first);
            if (d1 == 0 && d2 == 0) continue;  // one level alone steps by at least a piece (checked above)
            // d in [-reach, reach] nearest -t / s: its floor and the next.
            wide d = s == 0 ? 0 : -t / s;
            if (s != 0 && d * s > -t) d -= 1;
            for (wide c = d; c <= d + 1; c++) {
                const wide k = c < -reach ? -reach : (c > reach ? reach : c);
                const wide at = k * s + t;
                if (at < piece && -at < piece) return true;
            }
        }
    }
    return false;
}

namespace {
using Run = kesu_hal_cover::Run;

// The grid's pieces, moved by `at`, as runs along its level of most pieces
// (one run per piece of the other levels). Pieces of a run that meet or
// overlap (a stride up to the piece) are one longer piece.
template <typename F>
void grid_runs(uint64_t at, const kesu_hal_byte_grid &grid, F &&emit) {
    const kesu_hal_byte_grid g = joined(grid);
    if (g.piece == 0 || g.count[0] == 0 || g.count[1] == 0 || g.count[2] == 0) return;
    int a = 0;
    for (int d = 1; d < 3; d++)
        if (g.count[d] > g.count[a]) a = d;
    const int b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;
    Run r{0, g.piece, g.stride[a], g.count[a]};
    if (r.count == 1 || r.stride <= r.len) r = Run{0, (r.count - 1) * r.stride + r.len, 0, 1};
    for (uint64_t k = 0; k < g.count[c]; k++)
        for (uint64_t j = 0; j < g.count[b]; j++) {
            r.begin = at + g.first + j * g.stride[b] + k * g.stride[c];
            emit(r);
        }
}

// Runs as few as the same bytes allow: runs of single pieces that overlap
// or meet are one piece, and runs of the same piece length, stride and phase
// (begin modulo stride) whose pieces overlap or follow on are one run. The
// runs are sorted by address within each group, which takes time in the
// number of runs, not of pieces.
void join_runs_of(std::vector<Run> &runs) {
    for (Run &r : runs)
        if (r.count == 1) r.stride = 0;
    const auto phase = [](const Run &r) { return r.stride == 0 ? 0 : r.begin % r.stride; };
    std::sort(runs.begin(), runs.end(), [&](const Run &x, const Run &y) {
        if (x.stride != y.stride) return x.stride < y.stride;
        if (x.stride == 0) return x.begin < y.begin;
        if (x.len != y.len) return x.len < y.len;
        const uint64_t px = phase(x), py = phase(y);
        return px != py ? px < py : x.begin < y.begin;
    });
    size_t out = 0;
    for (size_t i = 0; i < runs.size(); i++) {
        const Run &r = runs[i];
        if (out != 0) {
            Run &last = runs[out - 1];
            if (r.stride == 0 && last.stride == 0 && r.begin <= last.begin + last.len) {
                last.len = std::max(last.len, r.begin + r.len - last.begin);
                continue;
            }
            if (r.stride != 0 && r.stride == last.stride && r.len == last.len && phase(r) == phase(last)) {
                // Both on one lattice: r's first piece is index (r.begin -
                // last.begin) / stride of last's.
                const uint64_t first = (r.begin - last.begin) / r.stride;
                if (first <= last.count) {
                    last.count = std::max(last.count, first + r.count);
                    continue;
                }
            }
        }
        runs[out++] = r;
    }
    runs.resize(out);
}

uint64_t pieces_of(const std::vector<Run> &runs) {
    uint64_t n = 0;
    for (const Run &r : runs) n += r.count;
    return n;
}

// Whether every piece of `w` lies inside a piece of `c`, both strided runs
// of one stride: w's pieces sit at one place within c's pieces, and w's rows
// are among c's.
bool run_holds(const Run &c, const Run &w) {
    if (c.stride != w.stride || c.stride == 0 || w.begin < c.begin) return false;
    const uint64_t first = (w.begin - c.begin) / c.stride, within = (w.begin - c.begin) % c.stride;
    return within + w.len <= c.len && first + w.count <= c.count;
}

// Wanted runs of the grid, joined, less those a written run of the same
// stride holds whole (judged by their pattern, without a walk). `written`
// is joined, so runs of one stride lie together.
std::vector<Run> wanted_runs(const kesu_hal_byte_grid &wanted, const std::vector<Run> &written) {
    std::vector<Run> want;
    grid_runs(0, wanted, [&](const Run &r) { want.push_back(r); });
    join_runs_of(want);
    const auto by_stride = [](const Run &r, uint64_t stride) { return r.stride < stride; };
    size_t out = 0;
    for (const Run &w : want) {
        bool held = false;
        if (w.stride != 0) {
            // Runs of one stride differ in row length and phase; a few are
            // tried, more are left to the walk.
            auto it = std::lower_bound(written.begin(), written.end(), w.stride, by_stride);
            for (int tries = 0; it != written.end() && it->stride == w.stride && tries < 8 && !held; ++it, ++tries)
                held = run_holds(*it, w);
        }
        if (!held) want[out++] = w;
    }
    want.resize(out);
    return want;
}

// The union of runs' pieces as disjoint intervals in address order: the runs'
// next pieces are kept in a heap by address, so the walk takes each piece
// at most once, in logarithmic time in the number of runs (a run steps over
// its pieces inside an interval at once).
class IntervalWalk {
public:
    explicit IntervalWalk(const std::vector<Run> &runs) : runs_(runs) {
        heap_.reserve(runs.size());
        for (uint32_t i = 0; i < runs.size(); i++) heap_.push_back({runs[i].begin, i, 0});
        std::make_heap(heap_.begin(), heap_.end(), Later{});
    }
    // The next interval [*b, *e); false when none is left.
    bool next(uint64_t *b, uint64_t *e) {
        if (heap_.empty()) return false;
        *b = heap_.front().at;
        *e = *b;
        while (!heap_.empty() && heap_.front().at <= *e) {
            Next &top = heap_.front();
            const Run &r = runs_[top.run];
            *e = std::max(*e, top.at + r.len);
            std::pop_heap(heap_.begin(), heap_.end(), Later{});
            Next &moved = heap_.back();
            if (++moved.i < r.count) {
                moved.at = r.begin + moved.i * r.stride;
                // Pieces that end inside the interval so far add nothing:
                // the run steps past them at once.
                if (moved.at + r.len <= *e) moved.i += (*e - moved.at - r.len) / r.stride + 1;
            }
            if (moved.i < r.count) {
                moved.at = r.begin + moved.i * r.stride;
                std::push_heap(heap_.begin(), heap_.end(), Later{});
            } else {
                heap_.pop_back();
            }
        }
        return true;
    }

private:
    struct Next {
        uint64_t at;
        uint32_t run;
        uint64_t i;
    };
    struct Later {
        bool operator()(const Next &x, const Next &y) const { return x.at > y.at; }
    };
    const std::vector<Run> &runs_;
    std::vector<Next> heap_;
};
}  // namespace

bool kesu_hal_cover::add(uint64_t at, const kesu_hal_byte_grid &grid) {
    if (grid.piece == 0) return true;
    // The limit counts the grid as given, whatever joining saves.
    if (grid_pieces(grid) > kMaxCoverPieces || pieces_ > 4 * kMaxCoverPieces) return false;
    grid_runs(at, grid, [&](const Run &r) {
        // A piece that meets the single piece before it extends it: rows
        // written back to back in order stay one run.
        if (r.count == 1 && !runs_.empty()) {
            Run &last = runs_.back();
            if (last.count == 1 && r.begin >= last.begin && r.begin <= last.begin + last.len) {
                last.len = std::max(last.len, r.begin + r.len - last.begin);
                return;
            }
        }
        runs_.push_back(r);
        pieces_ += r.count;
        joined_ = false;
    });
    return true;
}

void kesu_hal_cover::join_runs() {
    if (joined_) return;
    join_runs_of(runs_);
    joined_ = true;
}

uint64_t kesu_hal_cover::walk_cost(const kesu_hal_byte_grid &wanted) {
    if (wanted.piece == 0) return 0;
    join_runs();
    const std::vector<Run> want = wanted_runs(wanted, runs_);
    return want.empty() ? 0 : pieces_of(runs_) + pieces_of(want);
}

bool kesu_hal_cover::covers(const kesu_hal_byte_grid &wanted, uint64_t *gap) {
    if (wanted.piece == 0) return true;
    join_runs();
    const std::vector<Run> want = wanted_runs(wanted, runs_);
    if (want.empty()) return true;
    // Both unions in address order: each wanted interval must lie inside one
    // written interval (written intervals are disjoint and do not meet).
    IntervalWalk w(want), c(runs_);
    uint64_t cb = 0, ce = 0, wb = 0, we = 0;
    bool have = c.next(&cb, &ce);
    while (w.next(&wb, &we)) {
        while (have && ce <= wb) have = c.next(&cb, &ce);
        uint64_t first = UINT64_MAX;
        if (!have || cb > wb) first = wb;
        else if (ce < we) first = ce;
        if (first == UINT64_MAX) continue;
        if (gap != nullptr) *gap = first;
        return false;
    }
    return true;
}

bool kesu_hal_node_is_matrix(const Kesu_HW_Config_V6 *cfg) { return is_matrix_node(cfg); }

bool kesu_hal_node_stores_nothing(const Kesu_HW_Config_V6 *cfg) {
    if (!is_conv_type(hw_cfg_get_op_type(cfg)) || !kesu_hal_node_stores_output(cfg)) return false;
    const ConvGeometry g = conv_geometry(cfg);
    return g.Xo == 0 || g.Yo == 0 || g.Co_kept == 0;
}

bool kesu_hal_node_has_buf(const Kesu_HW_Config_V6 *cfg, uint32_t b) {
    switch (b) {
    case KESU_HAL_BUF_WGT: return !hw_cfg_is_elem_const_enabled(cfg);
    case KESU_HAL_BUF_BIAS: return hw_cfg_is_bias_en(cfg) != 0;
    case KESU_HAL_BUF_PP: return hw_cfg_is_pp_buf_set(cfg) != 0;
    default: return true;
    }
}

uint64_t kesu_hal_node_in_samples(const Kesu_HW_Config_V6 *cfg) { return in_samples(cfg); }

bool kesu_hal_node_cmpr_slices_fit(const Kesu_HW_Config_V6 *cfg, kesu_hal_cmpr_slices *geo) {
    kesu_hal_cmpr_slices g{};
    if (geo != nullptr) *geo = g;
    // A packed row is one stream that starts at the row: only a stream per
    // slice needs the slices inside the row.
    if (!is_conv_type(hw_cfg_get_op_type(cfg)) || !raw(cfg, KESU_CFG_act_decmprs_en) ||
        raw(cfg, KESU_CFG_no_channel_slicing_in) || raw(cfg, KESU_CFG_packed_row_rd))
        return true;
    const uint64_t w = hw_cfg_get_in_bw(cfg), Q = chans_per_slice(w);
    const uint64_t ci = kesu_hal_decode_in_channels(raw(cfg, KESU_CFG_in_channels));
    g.slices = ci / Q;
    if (g.slices < 2) return true;
    uint32_t slice_in = 0;
    hw_cfg_get_conv_slice_strides(cfg, &slice_in, nullptr);
    g.slice_stride = slice_in;
    // A row stride of 0 means rows back to back, each the packed samples of
    // all channels of the row.
    g.row_stride = hw_cfg_get_in_row_stride(cfg);
    if (g.row_stride == 0) g.row_stride = (ci * (raw(cfg, KESU_CFG_in_x) + 1ull) * w + 7) / 8;
    if (geo != nullptr) *geo = g;
    return g.slice_stride != 0 && g.slices * g.slice_stride <= g.row_stride;
}

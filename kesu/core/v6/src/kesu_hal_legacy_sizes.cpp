// Byte spans of the input, weight and output buffers of one node, read from its
// configuration. They drive the cache maintenance before a job set is handed to
// the driver. Every product is taken in 64 bits; a span that cannot be computed
// (a front skip that cannot be encoded, a skip longer than its row, a kernel
// larger than its input) is kSpanError and fails the node's sizing.
#include "kesu_hal_legacy_internal.h"
#include "kesu_hal_legacy_utils.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy {
namespace {

// Any value above UINT32_MAX fails the final check in kesu_hal_update_tensor_size, so this
// sentinel needs no separate test there.
constexpr uint64_t kSpanError = UINT64_MAX;

uint32_t f(const Kesu_HW_Config_V6 *c, kesu_cfg_field id) { return kesu_cfg_field_get_bits(c, id); }
uint32_t type_of(const Kesu_HW_Config_V6 *c) { return f(c, KESU_CFG_operationType); }
bool is_ew(uint32_t t) { return kesu_op_is_elemwise(t); }
bool is_conv(uint32_t t) { return kesu_op_is_tensor_in(t); }

// The sentinel is tested before the sum because it would wrap otherwise: UINT64_MAX + 64 is 63,
// which would pass for a small valid span.
uint64_t add(uint64_t a, uint64_t b) { return (a == kSpanError || b == kSpanError) ? kSpanError : a + b; }
uint64_t mul(uint64_t a, uint64_t b) { return (a == kSpanError || b == kSpanError) ? kSpanError : a * b; }

// Interleaved 4-bit weights take half the configured stride: a configured 64 counts as 32 bytes
// per row.
uint32_t wgt_row_stride(const Kesu_HW_Config_V6 *c) {
    uint32_t s = hw_cfg_get_wgt_row_stride(c);
    if (hw_cfg_is_weight_interleave_en(c) && hw_cfg_get_wgt_bw(c) == 4) s /= 2;
    return s;
}

bool compressed(const Kesu_HW_Config_V6 *c) { return f(c, KESU_CFG_wgt_compress_mode) != 0; }

// Slice width of the channel-sliced layout: 4 channels of 16-bit data, else 8.
uint32_t slice_of(uint32_t bits) { return bits == 16 ? 4 : 8; }

// The field holds a code, not a count. Callers that also need bit 0 of the raw code read the field
// themselves.
uint32_t in_channels(const Kesu_HW_Config_V6 *c) { return kesu_hal_decode_in_channels(f(c, KESU_CFG_in_channels)); }

// Extent of the dilated kernel and the stride along one direction.
void kernel_along(const Kesu_HW_Config_V6 *c, bool x, uint32_t *extent, uint32_t *stride, uint32_t *kernel,
                  uint32_t *dilation) {
    // A kernel of 3 with dilation 2 covers (3 - 1) * 2 + 1 = 5 elements, and a kernel of 0 counts
    // as extent 1. The stride fields hold the stride minus one. extent and stride must be
    // non-null; kernel and dilation are optional.
    uint32_t kx = 0, ky = 0, dx = 0, dy = 0;
    hw_cfg_conv_get_kernel_x_y(c, &kx, &ky);
    hw_cfg_conv_get_dilation_x_y(c, &dx, &dy);
    const uint32_t k = x ? kx : ky, d = x ? dx : dy;
    if (kernel) *kernel = k;
    if (dilation) *dilation = d;
    *extent = (k > 0 ? k - 1 : 0) * d + 1;
    *stride = (x ? f(c, KESU_CFG_stride_x) : f(c, KESU_CFG_stride_y)) + 1;
}

uint64_t matrix_node_output(const Kesu_HW_Config_V6 *c, uint32_t rows, uint32_t cols, uint32_t out, uint32_t t,
                            uint32_t repeats) {
    const bool tran = f(c, KESU_CFG_gemm_out_tran) != 0;
    uint64_t stride = hw_cfg_get_out_row_stride(c);
    // Without a configured stride, a row is its data rounded up to 16 bytes: 20 columns of 8 bits
    // give 32. A transposed output has `rows` elements per row, so the other dimension is used.
    if (stride == 0) stride = ((tran ? (uint64_t)rows * out / 8 : (uint64_t)out * cols / 8) + 15) / 16 * 16;
    const uint32_t words = Data_BitWidth_Type_to_word(Data_BitWidth_Type{
        (uint8_t)f(c, KESU_CFG_inputBitWidth), (uint8_t)f(c, KESU_CFG_outputBitWidth),
        (uint8_t)f(c, KESU_CFG_weightBitWidth), 0, 0, 0, 0});
    // The skip is in bytes: 8, or 16 when the shift is 1.
    const uint32_t skip = f(c, KESU_CFG_back_skip_mode_out) ? 8u << kesu_hal_get_out_skip_cnt_lshift(words, t) : 0u;
    // The derived stride is 64 bits wide and must be checked before the cast below cuts it to 32.
    if (stride > UINT32_MAX) return kSpanError;
    return kesu_hal_get_buffer_size_rpt_cnt(tran ? cols : rows, tran ? rows : cols, out, (uint32_t)stride, skip, repeats,
                                            hw_cfg_get_out_addr_incr(c));
}

}  // namespace

// The last row counts only its data, not its full stride. With 4 rows of 10 bytes, a skip of 2 and
// a stride of 16, the span is 16 * 3 + 8 = 56. A stride no larger than the row, including 0, means
// packed rows: 8 * 4 = 32.
uint64_t kesu_hal_get_matrix_size(uint32_t rows, uint32_t cols, uint32_t bits, uint32_t stride, uint32_t skip) {
    const uint64_t full = (uint64_t)cols * bits / 8;
    // Without this test full - skip would wrap. It comes before the test for zero rows, so an
    // overlong skip is an error even for an empty matrix.
    if (skip > full) return kSpanError;
    if (rows == 0) return 0;
    const uint64_t row = full - skip;
    return row >= stride ? row * rows : (uint64_t)stride * (rows - 1) + row;
}

// Each repeat starts incr bytes after the previous one, so only the start of the last one is
// added: a matrix of 56 bytes, incr 64 and count 3 give 56 + 128 = 184. A count of 0 or 1 is a
// single matrix.
uint64_t kesu_hal_get_buffer_size_rpt_cnt(uint32_t rows, uint32_t cols, uint32_t bits, uint32_t stride, uint32_t skip,
                                          uint32_t count, uint32_t incr) {
    const uint64_t m = kesu_hal_get_matrix_size(rows, cols, bits, stride, skip);
    return count > 1 ? add(m, (uint64_t)incr * (count - 1)) : m;
}

uint8_t kesu_hal_get_out_skip_cnt_lshift(uint32_t words, uint32_t op_type) {
    const uint32_t in = words & 7u, out = (words >> 3) & 7u, wgt = (words >> 6) & 7u;
    // For element-wise types any 4-bit operand doubles the skip; for the others only the output
    // width matters.
    if (is_ew(op_type)) return (in == FOUR_BITS || out == FOUR_BITS || wgt == FOUR_BITS) ? 1 : 0;
    return out == FOUR_BITS ? 1 : 0;
}

uint64_t kesu_hal_get_conv_last_in_row_size(const Kesu_HW_Config_V6 *c, uint32_t width) {
    const uint32_t code = f(c, KESU_CFG_in_channels), ch = in_channels(c), bits = hw_cfg_get_in_bw(c);
    const uint32_t g = slice_of(bits);
    // An even code with fewer channels than one slice means the channels of a pixel lie together,
    // so the row is plain width times channels.
    if ((code & 1u) == 0 && ch < g) return (uint64_t)width * ch * bits / 8;
    // Full strides cover all slices but the last, which adds one row of 8 bytes per pixel (32 for
    // 32-bit data). For 16 channels of 8 bits, width 10 and a stride field of 20, that is 1 * 160
    // + 80 = 240.
    return (uint64_t)(ch / g - 1) * f(c, KESU_CFG_chan_slice_stride_in) * 8 + (uint64_t)width * (bits == 32 ? 32 : 8);
}

uint32_t kesu_hal_get_front_skip_cnt_in(const Kesu_HW_Config_V6 *c) {
    const uint32_t code = f(c, KESU_CFG_in_channels), ch = in_channels(c), bytes = hw_cfg_get_in_bw(c) / 8;
    const uint32_t cnt = f(c, KESU_CFG_front_skip_cnt_in);
    // With at most 7 bytes per pixel the count is in elements; otherwise it is in units of 8 bytes
    // and may only be 0 or 1.
    if ((code & 1u) == 0 && ch * bytes <= 7) return cnt * bytes;
    KESU_HAL_ENSURE(cnt <= 1, UINT32_MAX, "kesu_hal_get_front_skip_cnt_in: ERROR: Conv front_skip_cnt_in ");
    return cnt * 8;
}

// Decides which way repeats walk over the input. An increment shorter than one row (one slice
// stride in the sliced layout) stays within the row, so the split is along x; otherwise it is
// along y. With a slice stride of 160 bytes, 80 means x and 160 means y. The width is not used.
bool is_x_split(const Kesu_HW_Config_V6 *c, uint32_t, uint32_t in_row_stride) {
    const uint64_t unit = f(c, KESU_CFG_no_channel_slicing_in) ? in_row_stride : (uint64_t)f(c, KESU_CFG_chan_slice_stride_in) * 8;
    return hw_cfg_get_in_addr_incr(c) < unit;
}

uint64_t kesu_hal_get_conv_in_matrix_size(const Kesu_HW_Config_V6 *c) {
    const uint32_t t = type_of(c), rpt = hw_cfg_get_repeat_cnt(c);
    const bool trans = t == TRANS_CONV_OP;
    const uint32_t in_stride = hw_cfg_get_in_row_stride(c);
    // The in_y and in_x fields hold the size minus one.
    uint64_t rows = (uint64_t)f(c, KESU_CFG_in_y) + 1 + hw_cfg_get_in_circ_buf_rows_delta(c);
    uint64_t width = (uint64_t)f(c, KESU_CFG_in_x) + 1;
    if (rpt != 0 && hw_cfg_get_in_addr_incr(c) != 0) {
        uint32_t extent = 0, stride = 0;
        if (is_x_split(c, (uint32_t)width, in_stride)) {
            kernel_along(c, true, &extent, &stride, nullptr, nullptr);
            const uint32_t s = trans ? 1 : stride;
            // Neighbouring repeats share the columns the kernel still needs. With width 10, extent
            // 3, stride 1 and 3 repeats, the overlap is 2 and the total is 10 + 8 * 3 = 34.
            const uint64_t overlap = extent > s ? extent - s : (trans ? 1 : 0);
            if (overlap > width) return kSpanError;
            width += (width - overlap) * rpt;
        } else {
            kernel_along(c, false, &extent, &stride, nullptr, nullptr);
            // Signed, because a kernel larger than the input makes the number of new rows per
            // repeat negative; that is refused below before it is cast back.
            int64_t l;
            if (trans)
                l = extent == 1 ? (int64_t)rows - 1 : (int64_t)rows - extent + 1;
            else
                l = extent > stride ? (int64_t)stride + (int64_t)rows - extent : (int64_t)rows;
            if (l < 0) return kSpanError;
            rows += (uint64_t)l * rpt;
        }
    }
    const uint64_t last = f(c, KESU_CFG_no_channel_slicing_in)
                              ? (uint64_t)in_channels(c) * width * hw_cfg_get_in_bw(c) / 8
                              : kesu_hal_get_conv_last_in_row_size(c, (uint32_t)width);
    const uint32_t front = kesu_hal_get_front_skip_cnt_in(c);
    if (front == UINT32_MAX || rows == 0) return kSpanError;
    // As in the matrix case, the last row adds only its own bytes. A zero stride falls back to the
    // row size.
    return last + front + (in_stride ? in_stride : last) * (rows - 1);
}

// Turns the input overlap of neighbouring pieces into output rows or columns. At most one result
// is non-zero, the one along the split direction, and either pointer may be null.
void kesu_hal_transconv_remove_output_overlap(const Kesu_HW_Config_V6 *c, uint32_t *h_overlap_out,
                                              uint32_t *w_overlap_out) {
    if (h_overlap_out) *h_overlap_out = 0;
    if (w_overlap_out) *w_overlap_out = 0;
    if (hw_cfg_get_in_addr_incr(c) == 0) return;
    const bool x = is_x_split(c, f(c, KESU_CFG_in_x) + 1, hw_cfg_get_in_row_stride(c));
    uint32_t extent = 0, stride = 0, kernel = 0, dil = 0;
    kernel_along(c, x, &extent, &stride, &kernel, &dil);
    uint32_t overlap_in;
    if (type_of(c) == TRANS_CONV_OP)
        overlap_in = extent == 1 ? 1 : extent - 1;
    else
        overlap_in = extent > stride ? extent - stride : 0;
    const uint32_t mode = hw_cfg_conv_get_inline_pooling_mode(c);
    const uint8_t shift = x ? (mode == 1 || mode == 3) : (mode == 2 || mode == 3);
    // The overlap goes through the output-size formula as if it were an input of its own. Zero is
    // kept apart so that no overlap gives no output.
    const uint32_t out = overlap_in == 0 ? 0
                                         : kesu_hal_get_conv_out_dim((int32_t)overlap_in, (int32_t)kernel, (int32_t)stride,
                                                                     0, (int32_t)dil, shift, type_of(c) == TRANS_CONV_OP);
    if (x && w_overlap_out) *w_overlap_out = out;
    if (!x && h_overlap_out) *h_overlap_out = out;
}

uint64_t kesu_hal_get_conv_last_out_row_size(const Kesu_HW_Config_V6 *c, uint32_t width, uint32_t channels) {
    const uint32_t bits = hw_cfg_get_out_bw(c), g = slice_of(bits);
    if (channels < g || f(c, KESU_CFG_channel_first_out_en)) return (uint64_t)width * channels * bits / 8;
    const uint64_t row = (uint64_t)width * (bits == 32 ? 32 : 8);
    const uint64_t slice = (uint64_t)f(c, KESU_CFG_chan_slice_stride_out) * 8;
    // A slice stride shorter than a row, including 0, counts as packed slices. With 24 channels of
    // 8 bits and width 10, a stride of 96 bytes gives 80 + 2 * 96 = 272, and 0 gives 240.
    return row + (uint64_t)(channels / g - 1) * (slice > row ? slice : row);
}

uint64_t kesu_hal_get_conv_out_matrix_size(const Kesu_HW_Config_V6 *c, uint32_t channels, uint32_t width,
                                           uint32_t height) {
    const uint32_t rpt = hw_cfg_get_repeat_cnt(c);
    const bool trans = type_of(c) == TRANS_CONV_OP, in_incr = hw_cfg_get_in_addr_incr(c) != 0;
    uint64_t w = width, h = (uint64_t)height + hw_cfg_get_out_circ_buf_rows_delta(c);
    uint32_t h_ov = 0, w_ov = 0;
    if (trans) kesu_hal_transconv_remove_output_overlap(c, &h_ov, &w_ov);
    if (rpt != 0 && in_incr) {
        const bool x = is_x_split(c, f(c, KESU_CFG_in_x) + 1, hw_cfg_get_in_row_stride(c));
        uint64_t &dim = x ? w : h;
        const uint32_t ov = x ? w_ov : h_ov;
        if (trans) {
            if (ov > dim) return kSpanError;
            // The shared part counts once: a size of 20, overlap 4 and 2 repeats give 20 + 16 * 2
            // = 52. Other convolutions, below, simply multiply.
            dim += (dim - ov) * rpt;
        } else {
            dim *= (uint64_t)rpt + 1;
        }
    } else if (trans && in_incr) {
        // A transposed node without repeats but with an input increment drops the overlap from its
        // own output.
        if (w_ov > w || h_ov > h) return kSpanError;
        w -= w_ov;
        h -= h_ov;
    }
    uint64_t ch = channels;
    // Repeats that advance the weights produce further output channels.
    if (rpt != 0 && hw_cfg_get_wgt_addr_incr(c) != 0) ch *= (uint64_t)rpt + 1;
    // An empty height must return here, since h - 1 below would wrap.
    if (w > UINT32_MAX || ch > UINT32_MAX || h == 0) return h == 0 ? 0 : kSpanError;
    const uint64_t last = kesu_hal_get_conv_last_out_row_size(c, (uint32_t)w, (uint32_t)ch);
    uint64_t stride = hw_cfg_get_out_row_stride(c);
    if (stride == 0 && h > 1) stride = (ch * w * hw_cfg_get_out_bw(c) / 8 + 15) / 16 * 16;
    return last + (f(c, KESU_CFG_front_skip_mode_out) ? 8 : 0) + stride * (h - 1);
}

// Picks the span formulas by operation type and writes the record only once all three spans fit 32
// bits, so a failure leaves its sizes untouched.
HAL_RESULT kesu_hal_update_tensor_size(kesu_config_virt_addr_info_t *rec) {
    if (rec == nullptr || rec->config_ptr == nullptr) return HAL_FAIL;
    const Kesu_HW_Config_V6 *c = rec->config_ptr;
    const uint32_t t = type_of(c);
    const uint32_t in = hw_cfg_get_in_bw(c), wgt = hw_cfg_get_wgt_bw(c), out = hw_cfg_get_out_bw(c);
    const uint32_t repeats = hw_cfg_get_repeat_cnt(c) + 1u;
    const uint32_t in_stride = hw_cfg_get_in_row_stride(c), out_stride = hw_cfg_get_out_row_stride(c);
    const uint32_t back = hw_cfg_get_back_skip_cnt_in(c);
    // M and K are stored halved: a field of 16 means 32 elements.
    const uint32_t N = f(c, KESU_CFG_N), M = 2 * f(c, KESU_CFG_M), K = 2 * f(c, KESU_CFG_K);
    uint64_t si = 0, sw = 0, so = 0;
    if (t <= GEMV_V2_OP) {
        si = kesu_hal_get_buffer_size_rpt_cnt(N, K, in, in_stride, in * back / 8, repeats, hw_cfg_get_in_addr_incr(c));
        so = matrix_node_output(c, N, M, out, t, repeats);
        // The size of compressed weights does not follow from their dimensions, so the configured
        // size is used.
        sw = compressed(c) ? hw_cfg_get_wgt_size(c)
                           : kesu_hal_get_buffer_size_rpt_cnt(M, K, wgt, wgt_row_stride(c), wgt * back / 8, repeats,
                                                              hw_cfg_get_wgt_addr_incr(c));
    } else if (is_ew(t)) {
        // With a zero increment every repeat uses the same buffer, so it counts once.
        si = mul(kesu_hal_get_matrix_size(N, K, in, in_stride, 0), hw_cfg_get_in_addr_incr(c) ? repeats : 1);
        so = mul(kesu_hal_get_matrix_size(N, K, out, out_stride, 0), hw_cfg_get_out_addr_incr(c) ? repeats : 1);
        if (!hw_cfg_is_elem_const_enabled(c)) {
            // A diagonal weight is a single row of K values, whatever N is.
            sw = compressed(c) ? hw_cfg_get_wgt_size(c)
                               : kesu_hal_get_matrix_size(t == GEMM_DIAG_WGT_OP ? 1 : N, K, wgt, wgt_row_stride(c), 0);
            sw = mul(sw, hw_cfg_get_wgt_addr_incr(c) ? repeats : 1);
        }
    } else if (t == ROW_WISE_DOT_PRODUCT) {
        si = kesu_hal_get_matrix_size(N, K, in, in_stride, in * back / 8);
        sw = compressed(c) ? hw_cfg_get_wgt_size(c) : kesu_hal_get_matrix_size(N, K, wgt, wgt_row_stride(c), wgt * back / 8);
        so = matrix_node_output(c, 1, N, out, t, 1);
    } else if (is_conv(t)) {
        uint16_t ox = 0, oy = 0;
        kesu_hal_get_conv_out_X_Y(c, &ox, &oy);
        const uint32_t ch = kesu_hal_get_conv_out_channels(c);
        si = kesu_hal_get_conv_in_matrix_size(c);
        so = kesu_hal_get_conv_out_matrix_size(c, ch, ox, oy);
        if (t == CV_ROTATION_OP && !compressed(c)) {
            sw = 64;
        } else if (t != MAXPOOL_OP && t != AVGPOOL_OP && t != DIRECT_POST_PROC_OP) {
            const uint32_t ws = wgt_row_stride(c);
            // Uncompressed weights with a stride take one row per output channel; otherwise the
            // configured size applies.
            sw = (!compressed(c) && ws != 0) ? (uint64_t)ws * ch : hw_cfg_get_wgt_size(c);
            if (repeats > 1 && hw_cfg_get_wgt_addr_incr(c) != 0) sw *= repeats;
        }
    }
    KESU_HAL_ENSURE(si <= UINT32_MAX && sw <= UINT32_MAX && so <= UINT32_MAX, HAL_FAIL,
                    "kesu_hal_update_tensor_size(): node of type %u has buffer spans that cannot be sized", t);
    rec->inputSize = (uint32_t)si;
    rec->weightSize = (uint32_t)sw;
    rec->outputSize = (uint32_t)so;
    return HAL_SUCCESS;
}

}  // namespace hal_legacy

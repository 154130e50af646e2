// Convolution tiling planner: how one convolution-family layer is cut into
// nodes that fit the core's on-chip buffers, and the layer's row and
// channel-slice strides. Works only on the working description and a plan;
// trial plans run on copies so that a rejected alternative changes nothing.
#include <algorithm>
#include <cstring>

#include "kesu_hal_legacy_conv.h"
#include "kesu_hal_legacy_internal.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy {
namespace {

// Every counting loop of the planner stops here: sizes never exceed 4096.
constexpr uint32_t kLoopBound = 8192;

uint64_t align16(uint64_t v) { return (v + 15) / 16 * 16; }
uint64_t align8(uint64_t v) { return (v + 7) / 8 * 8; }
// Turns a bit count into whole bytes, rounding up: 12 bits take 2 bytes.
uint64_t ceil8(uint64_t bits) { return (bits + 7) / 8; }
// Values of 9 to 16 bits are grouped 4 channels to a slice by conv_chan_slice(), other widths 8,
// so at 16 bits a slice column takes 8 bytes, as it does at 8 bits.
bool mid_width(uint32_t b) { return b >= 9 && b <= 16; }
// Saturates instead of wrapping: a size beyond 32 bits must still compare as too large for a
// buffer, not come back as a small number that seems to fit.
uint32_t u32_of(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v; }

// Types 5 and 6 count here and in y_pooling(), so they halve both the columns and the rows; 1 and
// 2 halve only columns, 3 and 4 only rows.
bool x_pooling(const ConvCfgType *c) {
    const uint32_t m = c->in_line_pool_type;
    return m == 1 || m == 2 || m == 5 || m == 6;
}
bool y_pooling(const ConvCfgType *c) { return c->in_line_pool_type >= 3 && c->in_line_pool_type <= 6; }
bool is_pool_type(uint32_t t) { return kesu_hal_layer_is_pool(t); }
bool is_trans(uint32_t t) { return t == KESU_HAL_CONVTRANSPOSE_SUPER; }

// The transposed output extent without the clamp at 0: the overlap of two
// transposed splits can produce a negative count, which the offsets subtract.
int64_t trans_out_signed(int64_t extent, int64_t kernel, int64_t stride, int64_t padding, int64_t dilation) {
    // The extent after stride - 1 zeros go between neighbouring inputs: 4 inputs at stride 2
    // become 4 + 3 * 1 = 7. With kernel 3 and no padding, 1 input gives 1 - 2 = -1, the negative
    // case that must survive here.
    const int64_t zi = extent + (extent - 1) * (stride - 1);
    return zi + padding - (kernel - 1) * dilation;
}

uint32_t tcm_in(kesu_hal_core_type core) { return get_tcm_input_size(core); }
uint32_t tcm_out(kesu_hal_core_type core) { return get_tcm_output_size(core); }

// ---- X split ------------------------------------------------------------------------

struct XGeom {
    // W is the kernel width after dilation, step the input advance of one output position, and
    // overlap the columns two neighbouring splits both read. Xi is the input width, and maxpad the
    // larger of the two paddings, used where a size must hold at either edge.
    int32_t W, step, overlap, Xi, Kx, sx, dx, pad0, pad1, maxpad;
    uint8_t shift, trans;
    bool co_pad;  // the output channels are padded on the core
    uint32_t e;   // output-channel bytes that Co padding keeps aligned
};

int32_t x_out(const XGeom &g, int32_t S, int32_t stride, int32_t pad, uint8_t shift) {
    return (int32_t)conv_out_dim(S, g.Kx, stride, pad, g.dx, shift, g.trans);
}

// Output columns by which a split of `size` input columns (start padding
// `pad`) moves the output on to the next split. A transposed split also
// makes the columns of its overlap with the next split, which that split
// makes again (and overwrites): they are not counted.
int64_t x_split_advance(const XGeom &g, int32_t size, int32_t pad) {
    if (!g.trans) return x_out(g, size, g.step, pad, g.shift);
    // Without padding or pooling this comes to (size - overlap) * stride: 10 columns, overlap 2,
    // kernel 3, stride 2 give 17 - 1 = 16 output columns.
    return (int64_t)conv_out_dim(size, g.Kx, g.sx, pad, g.dx, g.shift, 1) -
           trans_out_signed(g.overlap, g.Kx, g.sx, 0, g.dx);
}

// A node starts its output on a 16-byte boundary plus a skip of 0 or 8
// bytes, so the split after this one can start only where the output bytes
// before it are a multiple of 8. That holds by itself for whole slices of 8
// channels; with padded output channels the split sizes are chosen for it.
bool x_advance_aligned(const XGeom &g, int32_t size, int32_t pad) {
    if (!g.co_pad) return true;
    const int64_t cols = x_split_advance(g, size, pad);
    // A negative advance is refused before the cast to unsigned, which would turn it into a huge
    // column count.
    return cols >= 0 && (g.e * (uint64_t)cols) % 8 == 0;
}

// Aligns S down so that (S - overlap) is a multiple of the step.
int32_t align_step(const XGeom &g, int32_t S) {
    // Below the overlap the remainder would be zero or negative and could raise S, so such a size
    // is handed back as it is and left for the callers' range checks to reject.
    if (S < g.overlap) return S;
    // With overlap 3 and step 2, a size of 10 becomes 10 - 7 % 2 = 9, which advances the input by
    // 6 columns, three whole steps.
    return S - (S - g.overlap) % g.step;
}

// The largest first split of at most `first` columns that ends where a whole
// number of steps (after the start padding) ends: the next split then starts
// on the step grid of the layer's outputs.
int32_t align_first(const XGeom &g, int32_t first) {
    // The remainder is taken twice because it can be negative when the split is smaller than the
    // overlap. With start padding 1, overlap 1, step 2 and first 9, r is 1 and the split becomes
    // 8.
    const int32_t r = ((g.pad0 + first - g.overlap) % g.step + g.step) % g.step;
    return first - r;
}

// Steps 4 to 6: pooling and Co-padding adjustments, then the first split.
void x_adjust(const ConvCfgType *c, const XGeom &g, int32_t *S, int32_t *first) {
    // In-line pooling halves the output, rounding down, so an odd count of unpooled columns would
    // lose one at the seam between splits. The size shrinks until the count is even, or drops
    // below W, which the caller rejects.
    if (x_pooling(c))
        for (uint32_t i = 0; i < kLoopBound && *S >= g.W && (x_out(g, *S, g.sx, 0, 0) & 1); i++) (*S)--;
    // S can reach 0 here when no size lands on the 8-byte grid; the caller checks for that after
    // this function returns.
    if (c->Co_padding_on)
        for (uint32_t i = 0; i < kLoopBound && *S > 0 && !x_advance_aligned(g, *S, 0); i++) (*S)--;
    // delta is what the first split gives up so that the next one starts on the stride grid, start
    // padding included. With padding 1, S 9, overlap 1 and step 2 it is 9 % 2 = 1, so the first
    // split has 8 columns.
    int32_t delta = *S > 0 ? (g.pad0 + *S - g.overlap) % g.step : 0;
    if (delta < 0) delta = 0;
    // The first split needs an even unpooled output too, so delta keeps growing until that holds;
    // if it reaches S, first becomes 0 and the caller gives up.
    if (x_pooling(c))
        for (uint32_t i = 0; i < kLoopBound && delta < *S && (x_out(g, *S - delta, g.sx, g.maxpad, 0) & 1); i++) delta++;
    *first = *S - delta;
    if (c->Co_padding_on) {
        // Lowering a size one column at a time leaves it off the step grid
        // (a middle split would advance the input by S - overlap columns
        // while its outputs take whole steps); a size on the grid with the
        // same outputs is the smallest one of them.
        *S = align_step(g, *S);
        // Each retry goes through align_first(), so the byte alignment is searched only among
        // sizes that keep the next split on the stride grid.
        for (uint32_t i = 0; i < kLoopBound && *first > 0 && !x_advance_aligned(g, *first, g.pad0); i++)
            *first = align_first(g, *first - 1);
    }
}

// Step 7: the split count; false (after its line) when the splits cannot advance.
bool x_count(const XGeom &g, int32_t S, int32_t *first, int32_t *last, uint32_t *count, bool *rewritten) {
    // The second pass runs only after the odd-sized split has moved to the front, to recount with
    // the new first size; the rewritten flag stops a second move.
    for (uint32_t pass = 0; pass < 2; pass++) {
        if (S >= g.Xi) {
            *count = 1;
            *last = g.Xi;
            *first = g.Xi;
            return true;
        }
        // Each split has to bring in at least one column beyond the overlap, otherwise the
        // remainder below would never shrink.
        KESU_HAL_ENSURE(S - g.overlap > 0 && *first - g.overlap > 0, false,
                        "split_conv_actv_on_x_dim(): cannot split, split size %d overlap %d\n", S, g.overlap);
        // R is what the later splits still have to read, including the overlap they share with the
        // first one. For Xi 20, first 8 and overlap 2 it is 14.
        int32_t R = g.Xi - *first + g.overlap;
        // The remaining columns plus the end padding do not fill one window, so they produce no
        // output and the first split is also the last.
        if (R + g.pad1 < g.W) {
            *count = 1;
            *last = *first;
            return true;
        }
        // Counts the first split and the final one; the loop adds one for each full split between
        // them. With S 8, R 14 and overlap 2, one turn leaves R 8 and n 3: the splits start at
        // columns 0, 6 and 12 and end at 20.
        uint32_t n = 2;
        bool cut_short = false;
        for (uint32_t i = 0; R > S; i++) {
            if (i >= kLoopBound) return false;
            R = R - S + g.overlap;
            // After a full split the tail may be too short for a window. That full split then
            // becomes the last one, and n is not raised for a split that would output nothing.
            if (R + g.pad1 < g.W) {
                *last = S;
                cut_short = true;
                break;
            }
            n++;
        }
        if (!cut_short) *last = R;
        *count = n;
        // The differing split moves to the front so that the rest can repeat.
        if (!*rewritten && n >= 3 && *first == S && *last != S && g.pad1 == 0 && (*last - g.overlap) % g.step == 0 &&
            x_advance_aligned(g, *last, g.pad0)) {
            *rewritten = true;
            *first = *last;
            // Recounting with the short split first makes the rest equal. With Xi 18, S 8, overlap
            // 2 and step 1, the sizes 8, 8, 6 become 6, 8, 8, which
            // conv_X_Y_split_rpt_node_check() can partly fold into a repeat.
            continue;
        }
        return true;
    }
    return true;
}

}  // namespace

// ---- Shared rules -----------------------------------------------------------------------

uint8_t conv_chan_slice(uint32_t bits) { return mid_width(bits) ? 4 : 8; }

uint32_t conv_window(uint32_t kernel, uint32_t dilation) {
    // The span of a dilated kernel: kernel 3 at dilation 2 covers 3 + 1 * 2 = 5 positions.
    // Dilation 0 counts as 1, and a kernel of 0 gives 0, which both split functions refuse.
    return kernel == 0 ? 0 : kernel + (dilation > 0 ? dilation - 1 : 0) * (kernel - 1);
}

// `padding` is the total added to the extent, so a caller asking about one split passes only the
// padding that split really has. A result of 0 means no output position fits or the arguments are
// out of range.
uint32_t conv_out_dim(int32_t extent, int32_t kernel, int32_t stride, int32_t padding, int32_t dilation,
                      uint8_t pool_shift, uint8_t transposed) {
    if (stride <= 0 || extent <= 0 || kernel <= 0) return 0;
    int64_t out;
    if (!transposed) {
        const int64_t w = conv_window((uint32_t)kernel, (uint32_t)std::max(dilation, 1));
        if ((int64_t)extent + padding < w) return 0;
        // Extent 10 with padding 1, window 3 and stride 2 gives 8 / 2 + 1 = 5. The check above is
        // needed because a negative numerator would truncate toward zero and could still yield 1.
        out = ((int64_t)extent + padding - w) / stride + 1;
    } else {
        out = trans_out_signed(extent, kernel, stride, padding, std::max(dilation, 1));
        if (out <= 0) return 0;
    }
    // Pooling rounds down, so 5 positions become 2; this is why the planner looks for even counts
    // before pooling.
    if (pool_shift) out >>= pool_shift;
    return (uint32_t)std::min<int64_t>(out, UINT32_MAX);
}

// Estimates the output buffer bytes a node needs. With lb set all rows and slices count; otherwise
// mostly two rows and a capped number of slices do. `cfg` may be null, which means no streaming
// and not depthwise.
uint32_t get_conv_activation_out_HW_TCM_size(uint32_t X, uint32_t Y, uint32_t C, uint32_t ob, uint8_t lb,
                                             uint32_t ib, uint32_t wb, uint8_t pool, uint8_t packed_wr,
                                             const ConvCfgType *cfg) {
    const bool streaming = cfg != nullptr && cfg->input_streaming_on;
    const uint64_t R = align16((uint64_t)X * C * ob / 8);
    if (packed_wr) return u32_of(streaming && !lb ? R * 2 : R * Y);
    // Without lb, at most two rows are held, whatever the height; the pooling and depthwise case
    // further down puts all rows back.
    uint64_t rows = lb ? Y : (Y < 2 ? 1 : 2);
    const uint32_t s = conv_chan_slice(ob);
    if (C < s) return u32_of(R * rows);
    const uint64_t l = C / s;
    // Without lb the slices counted are capped at 16 for weights of up to 4 bits and at 8
    // otherwise. With 100 columns, 64 channels and 8-bit output and weights: 8 slices * 800 bytes
    // * 2 rows = 12800.
    const uint64_t slices = lb ? l : std::min<uint64_t>(l, wb <= 4 ? 16 : 8);
    const uint64_t r = align16((uint64_t)X * s * ob / 8);
    const bool dw = cfg != nullptr && cfg->is_depthwise;
    // Pooling and depthwise layers with 16-bit input and an output outside 9 to 16 bits need every
    // row counted, unless the input is streamed.
    if ((pool || dw) && !mid_width(ob) && ib == 16 && !streaming) rows = Y;
    return u32_of(slices * r * rows);
}

uint32_t get_conv_actv_in_HW_TCM_min_size_actv_streaming(uint32_t X, uint32_t Y, uint32_t ky, uint32_t dil_y,
                                                         uint32_t C, uint32_t b, uint32_t start_pad_x) {
    const uint64_t kyw = conv_window(ky, dil_y);
    // 15 rounds a slice row up to 16 bytes; an odd start padding adds 8 bytes before that
    // rounding. Ten 8-bit columns take 80 bytes per slice row with even padding, but 96 with odd
    // padding.
    const uint64_t extra = (start_pad_x & 1u) ? 23 : 15;
    const uint64_t bytes = (b + 7) / 8;
    uint64_t row;
    if (!mid_width(b) && C > 7)
        row = ((extra + (uint64_t)X * (b <= 4 ? 4 : 8 * bytes)) & ~(uint64_t)15) * (C / 8);
    else if (mid_width(b) && C >= 4)
        row = ((extra + (uint64_t)X * 4 * bytes) & ~(uint64_t)15) * (C / 4);
    else
        row = align16(ceil8((uint64_t)X * C * b));
    // When streaming, the buffer needs one window of rows plus one more, or the whole input if
    // that is shorter than a window. The count is then made even: a window of 4 rows gives 5, then
    // 6.
    uint64_t rows = Y < kyw ? Y : kyw + 1;
    rows = (rows + 1) & ~(uint64_t)1;
    return u32_of(rows * row);
}

// ---- X split --------------------------------------------------------------------------------

uint32_t split_conv_actv_on_x_dim(ConvCfgType *c, uint8_t in_bits, uint8_t out_bits, uint8_t wgt_bits,
                                  Conv_split_local_info *plan, uint8_t streaming, uint32_t layer_type,
                                  kesu_hal_core_type core) {
    XGeom g{};
    g.trans = is_trans(layer_type);
    g.Kx = c->wgtDim[2];
    g.dx = std::max<int32_t>(c->dilation[0], 1);
    g.sx = std::max<int32_t>(c->stride[0], 1);
    g.W = (int32_t)conv_window((uint32_t)g.Kx, (uint32_t)g.dx);
    // A transposed layer outputs for every input column, so its splits can move by single columns;
    // its stride matters only for the output offsets.
    g.step = g.trans ? 1 : g.sx;
    // A transposed layer keeps an overlap of 1 even with a window of one column. Where the step
    // reaches the window size, other layers share no columns at all.
    g.overlap = g.trans ? 1 : 0;
    if (g.step < g.W) g.overlap = g.W - g.step;
    g.Xi = c->inputDim[1];
    g.pad0 = c->pad_x[0];
    g.pad1 = c->pad_x[1];
    g.maxpad = std::max(g.pad0, g.pad1);
    g.shift = x_pooling(c) ? 1 : 0;
    const uint32_t Ci = c->inputDim[0], Co = c->outputDim[0];
    const uint32_t in_slice = conv_chan_slice(in_bits), out_slice = conv_chan_slice(out_bits);
    // When the input is stored in channel slices, moving one column skips only that slice's
    // channels, not all Ci; the input offsets at the end rely on this.
    const uint32_t cps = (c->in_channel_slice_on && Ci >= in_slice) ? in_slice : Ci;
    g.e = c->out_channel_slice_on ? (uint32_t)ceil8((uint64_t)std::min(out_slice, Co) * out_bits) : Co;
    g.co_pad = c->Co_padding_on != 0;
    const uint8_t pool = is_pool_type(layer_type);
    const uint32_t Yi = c->inputDim[2], Yo = c->outputDim[2];

    // Starts from the largest size worth trying, always below the full width. When two windows
    // fit, a whole window is left for another split: width 100 and window 3 start at 97.
    int32_t S = g.Xi >= 2 * g.W ? g.Xi - g.W : g.Xi - 1;
    S = align_step(g, S);
    if (S < g.W || g.W <= 0) return 0;
    for (uint32_t i = 0;; i++) {
        if (i >= kLoopBound) return 0;
        const uint64_t in_bytes =
            streaming ? get_conv_actv_in_HW_TCM_min_size_actv_streaming((uint32_t)S, Yi, (uint32_t)g.Kx,
                                                                        c->dilation[1], Ci, in_bits, (uint32_t)g.pad0)
                      : get_conv_activation_in_HW_TCM_size((uint32_t)S, Yi, Ci, in_bits, (uint32_t)g.pad0);
        // A middle split has no padding, but the edge splits do, so the output is sized with the
        // larger padding to cover them as well.
        const uint32_t xo = x_out(g, S, g.sx, g.maxpad, g.shift);
        const uint32_t out_bytes =
            get_conv_activation_out_HW_TCM_size(xo, Yo, Co, out_bits, 0, in_bits, wgt_bits, pool, c->packed_wr, c);
        if (in_bytes <= tcm_in(core) && out_bytes <= tcm_out(core)) break;
        // S is already on the grid, so S - 1 aligned down is exactly one step smaller; the search
        // tries every aligned size until both buffers fit.
        S = align_step(g, S - 1);
        if (S < g.W) return 0;
    }
    int32_t first = 0, last = 0;
    uint32_t count = 0;
    bool rewritten = false;
    // The adjustments only lower S, which is why the buffer fit found above is not tested again.
    x_adjust(c, g, &S, &first);
    // With padded output channels no split may fit: the sizes whose outputs
    // end on the 8-byte grid can be too large for a node, or a start padding
    // and stride can put every split's output start off the grid (a
    // transposed layer's splits start their outputs at a fixed offset past a
    // multiple of its stride).
    KESU_HAL_ENSURE(!g.co_pad || (S >= g.W && first > 0), 0,
                    "split_conv_actv_on_x_dim(): no column split that fits a node starts each job's output on an "
                    "8-byte boundary (%u output channels padded to %u)\n",
                    Co, Co + c->Co_padding);
    if (S < g.W || first <= 0 || !x_count(g, S, &first, &last, &count, &rewritten)) return 0;

    // Balance the splits over two cores: the smallest split size that keeps
    // the same (even) count.
    if (c->dual_core_split_on && count % 2 == 0 && last < S) {
        uint32_t kept_count = count;
        // Begins near an even share. For Xi 100, overlap 2, step 1 and count 4 the trial is 2 + 1
        // + 24 = 27: four such splits cover 27 + 3 * 25 = 102 columns, while 26 would cover only
        // 98.
        int32_t kept_S = S, trial = align_step(g, g.overlap + 1 + (g.Xi - g.overlap) / (int32_t)count);
        for (uint32_t i = 0; i < kLoopBound; i++) {
            if (trial == kept_S || trial < g.W) break;
            int32_t s2 = trial, f2 = 0, l2 = 0;
            uint32_t n2 = 0;
            // The trial gets its own flag and sizes, so a size that changes the count leaves the
            // accepted plan untouched.
            bool rw2 = rewritten;
            x_adjust(c, g, &s2, &f2);
            if (s2 < g.W || f2 <= 0 || !x_count(g, s2, &f2, &l2, &n2, &rw2) || n2 != kept_count) break;
            kept_S = s2;
            trial = align_step(g, s2 - 1);
        }
        S = kept_S;
        // The sizes are worked out afresh from the kept S, so the flag is cleared to let x_count()
        // move the odd split to the front again if that applies.
        rewritten = false;
        x_adjust(c, g, &S, &first);
        if (!x_count(g, S, &first, &last, &count, &rewritten)) return 0;
    }
    // conv_split() stores the count less one in 8 bits, so 256 is the most that can be recorded.
    KESU_HAL_ENSURE(count <= 256, 0, "split_conv_actv_on_x_dim(): num_splits %d over the limit\n", (int)count);

    // Offsets between the splits.
    const uint64_t m = c->out_channel_slice_on ? std::min(out_slice, Co) : Co;
    // Only the first split sees the start padding, so its output advance differs from the others
    // and it gets offsets of its own, the ones ending in 1.
    const int64_t out_first = x_split_advance(g, first, g.pad0);
    const int64_t out_mid = x_split_advance(g, S, 0);
    plan->next_split_offset_out1 = u32_of(ceil8(m * (uint64_t)std::max<int64_t>(out_first, 0) * out_bits));
    plan->next_split_offset_out = u32_of(ceil8(m * (uint64_t)std::max<int64_t>(out_mid, 0) * out_bits));
    // The next split starts `overlap` columns before the end of this one, since it reads those
    // columns again.
    plan->next_split_offset_in1 = u32_of(ceil8((uint64_t)(first - g.overlap) * cps * in_bits));
    plan->next_split_offset_in = u32_of(ceil8((uint64_t)(S - g.overlap) * cps * in_bits));
    plan->in_first_split_size = (uint16_t)first;
    plan->in_split_size = (uint16_t)S;
    plan->in_last_split_size = (uint16_t)last;
    return count;
}

// ---- Y split ------------------------------------------------------------------------------------

uint32_t split_conv_actv_y_dim(ConvCfgType *c, uint8_t in_bits, uint8_t out_bits, uint8_t wgt_bits,
                               Conv_split_local_info *plan, uint32_t layer_type, kesu_hal_core_type core) {
    const uint8_t trans = is_trans(layer_type);
    const int32_t Ky = c->wgtDim[3], dy = std::max<int32_t>(c->dilation[1], 1), sy = std::max<int32_t>(c->stride[1], 1);
    const int32_t W = (int32_t)conv_window((uint32_t)Ky, (uint32_t)dy);
    const uint8_t shift = y_pooling(c) ? 1 : 0;
    const int32_t pad0 = c->pad_y[0], pad1 = c->pad_y[1], pad = std::max(pad0, pad1);
    const int32_t Yi = c->inputDim[2];
    const uint32_t Ci = c->inputDim[0], Co = c->outputDim[0];
    int32_t step, overlap;
    uint32_t width = c->inputDim[1];
    auto in_fits = [&](uint32_t w, uint32_t rows) {
        return get_conv_activation_in_HW_TCM_size(w, rows, Ci, in_bits, (uint32_t)c->pad_x[0]) <= tcm_in(core);
    };
    if (W <= 0) return 0;
    if (trans) {
        step = 1;
        overlap = W >= 2 ? W - 1 : 1;
        // Only non-transposed layers may have their width cut as well, so here one window of rows
        // at full width has to fit.
        KESU_HAL_ENSURE(in_fits(width, (uint32_t)W), 0,
                        "split_conv_actv_y_dim(): ERROR actv size more than TCM for Y = ky_wnd_size %d \n\n", W);
    } else {
        step = sy;
        overlap = step < W ? W - step : 0;
        if (!in_fits(width, (uint32_t)W)) {
            // Cut the width first: an X split of W rows.
            Conv_split_local_info xp;
            std::memcpy(&xp, plan, sizeof(xp));
            // The X split reads the height from the layer description, so the height is set to one
            // window for the call. It must be restored before the check below, which can return.
            const uint16_t saved = c->inputDim[2];
            c->inputDim[2] = (uint16_t)W;
            const uint32_t nx = split_conv_actv_on_x_dim(c, in_bits, out_bits, wgt_bits, &xp, 0, layer_type, core);
            c->inputDim[2] = saved;
            KESU_HAL_ENSURE(nx != 0, 0,
                            "split_conv_actv_y_dim(): ERROR actv size more than TCM for Y = ky_wnd_size %d \n\n", W);
            // The column split goes into the x_split fields, because the plan's ordinary offsets
            // and sizes will hold the row split.
            plan->x_split.num_splits = nx & 0xFFu;
            plan->x_split.next_split_offset_out1 = xp.next_split_offset_out1 & 0xFFFFFFu;
            plan->x_split.next_split_offset_out = xp.next_split_offset_out;
            plan->x_split.next_split_offset_in1 = xp.next_split_offset_in1;
            plan->x_split.next_split_offset_in = xp.next_split_offset_in;
            plan->xin_first_xy_split_size = xp.in_first_split_size;
            plan->xin_xy_split_size = xp.in_split_size;
            plan->xin_last_xy_split_size = xp.in_last_split_size;
            // From here on rows are fitted for the narrowed width, which lets L grow beyond one
            // window.
            width = xp.in_split_size;
        }
    }
    // Starts at one window, already known to fit, and adds rows until the next one would overflow
    // the input buffer or the input ends.
    int32_t L = W;
    for (uint32_t i = 0; i < kLoopBound && L < Yi && in_fits(width, (uint32_t)L + 1); i++) L++;
    const uint32_t out_rows = conv_out_dim(L, Ky, step, pad, dy, shift, trans);
    KESU_HAL_ENSURE(out_rows != 0, 0, "split_conv_actv_y_dim(): Error Conv out size %d \n\n", 0);
    const uint32_t whole_out = get_conv_activation_out_HW_TCM_size(c->outputDim[1], c->outputDim[2], Co, out_bits, 0,
                                                                   in_bits, wgt_bits, is_pool_type(layer_type),
                                                                   c->packed_wr, c);
    KESU_HAL_ENSURE(whole_out <= tcm_out(core), 0, "split_conv_actv_y_dim(): out_size_tcm %u> 48 KB\n", whole_out);
    // 1 means that cutting rows gains nothing; conv_split() then tries columns instead, as it also
    // does for 0.
    if (L >= Yi) return 1;
    if (shift)
        for (uint32_t i = 0; i < kLoopBound && L >= W && (conv_out_dim(L, Ky, step, 0, dy, 0, trans) & 1u); i++) L--;

    // Row strides are kept in units of 8 bytes. They must be set before this point, as
    // update_conv_row_size() does, because all row offsets are built from them.
    const int64_t in_stride = 8 * (int64_t)c->align_info.in_row_stride;
    const int64_t out_stride = 8 * (int64_t)c->align_info.out_row_stride;
    int32_t I = 0, delta = 0, S = 0, last = 0;
    uint32_t count = 0;
    // Steps 7 and 8 for a split of L rows; false when no plan exists.
    auto plan_rows = [&](int32_t rows) -> bool {
        I = (rows - overlap) - ((rows - overlap) % step);
        KESU_HAL_ENSURE(I > 0, false, "split_conv_actv_y_dim(): cannot split, rows %d overlap %d\n", rows, overlap);
        // Shortens the first split so that the second starts on the stride grid. With I 8, start
        // padding 1 and step 2, delta is 1: the first split has 8 rows and the next begins at row
        // 7.
        delta = (I + pad0) % step;
        if (shift)
            for (uint32_t i = 0; i < kLoopBound && delta < rows && (conv_out_dim(rows - delta, Ky, step, 0, dy, 0, trans) & 1u);
                 i++)
                delta++;
        S = I + overlap;
        if (S < W || I - delta <= 0) return false;
        int64_t p = I - delta;
        count = 1;
        last = S;
        // p is the row where the next split starts; one is needed only while rows remain beyond
        // the overlap. For 20 rows with S 9, I 8, overlap 1 and delta 1, p goes 7, 15, 23, giving
        // 3 splits with 5 rows in the last.
        for (uint32_t i = 0; p < Yi - overlap; i++) {
            if (i >= kLoopBound) return false;
            if (Yi - p <= S) {
                last = (int32_t)(Yi - p);
                // Even with the end padding the tail cannot fill a window, so no split is made for
                // it and the previous one, of S rows, stays the last.
                if (last + pad1 < W) {
                    last = S;
                    break;
                }
            }
            p += I;
            count++;
        }
        return true;
    };
    if (!plan_rows(L)) return 0;
    // Same balancing as for columns: with an even count and a short last split, smaller splits
    // spread the rows more evenly without adding any.
    if (c->dual_core_split_on && count % 2 == 0 && last < S) {
        const uint32_t kept_count = count;
        int32_t kept_L = L, trial = overlap + 1 + (Yi - overlap) / (int32_t)count;
        for (uint32_t i = 0; i < kLoopBound; i++) {
            if (trial >= kept_L || trial < W) break;
            if (!plan_rows(trial) || count != kept_count) break;
            kept_L = trial;
            trial = S - 1;
        }
        // plan_rows() writes I, delta, S, last and count directly, and the final trial may have
        // been a rejected one. Planning again from kept_L puts the accepted values back.
        if (!plan_rows(kept_L)) return 0;
    }
    int64_t mid_rows = conv_out_dim(S, Ky, step, 0, dy, shift, trans);
    int64_t first_rows = conv_out_dim(S - delta, Ky, step, pad0, dy, shift, trans);
    // For a transposed layer the real stride sets the output rows, and the rows made by the
    // overlap are taken off, since the next split makes them again.
    if (trans) {
        mid_rows = conv_out_dim(S, Ky, sy, 0, dy, shift, 1);
        first_rows = conv_out_dim(S - delta, Ky, sy, pad0, dy, shift, 1);
        const int64_t ov = trans_out_signed(overlap, Ky, sy, 0, dy);
        mid_rows -= ov;
        first_rows -= ov;
    }
    plan->next_split_offset_in1 = u32_of((uint64_t)(I - delta) * (uint64_t)in_stride);
    plan->next_split_offset_in = u32_of((uint64_t)I * (uint64_t)in_stride);
    plan->next_split_offset_out = u32_of((uint64_t)std::max<int64_t>(mid_rows, 0) * (uint64_t)out_stride);
    plan->next_split_offset_out1 = u32_of((uint64_t)std::max<int64_t>(first_rows, 0) * (uint64_t)out_stride);
    plan->in_first_split_size = (uint16_t)(S - delta);
    plan->in_split_size = (uint16_t)S;
    plan->in_last_split_size = (uint16_t)last;
    return count;
}

// ---- Repeat nodes -----------------------------------------------------------------------------

uint32_t conv_X_Y_split_rpt_node_check(ConvCfgType *c, Conv_split_local_info *p) {
    p->X_Y_split_rpt_node_mode = 0;
    // num_actv_splits holds the count less one, so it has to be set before this call.
    const uint32_t n = (uint32_t)p->num_actv_splits + 1;
    // Repeating relies on one fixed advance per split, so a split in both directions is excluded.
    // So are buffers that need realigning and an output offset above the limit.
    if (p->conv_split_type == ACTV_SPLIT_ON_X_Y || n < 2 || p->next_split_offset_out > 0xFFFFF0u ||
        c->in_buf_need_align || c->out_buf_need_align)
        return 0;
    const bool x = p->conv_split_type == ACTV_SPLIT_ON_H_X || p->conv_split_type == ACTV_SPLIT_ON_X_C_O;
    const bool start_pad = x ? c->pad_x[0] != 0 : c->pad_y[0] != 0;
    const bool end_pad = x ? c->pad_x[1] != 0 : c->pad_y[1] != 0;
    // The last split can join the repeat only if it has the middle size and no end padding, since
    // padding would make its node differ.
    const bool last_same = p->in_last_split_size == p->in_split_size && !end_pad;
    uint32_t mode = 0, repeats = 0;
    bool aligned;
    if (p->in_first_split_size == p->in_split_size && !start_pad) {
        // Each repeat saves a node. With 5 splits, mode 1 leaves 1 node, modes 2 and 3 leave 2,
        // and mode 4, where both ends differ, leaves 3.
        if (last_same) mode = 1, repeats = n - 1;
        else if (n > 2) mode = 3, repeats = n - 2;
        aligned = p->next_split_offset_in1 % 16 == 0 && p->next_split_offset_in % 16 == 0 &&
                  p->next_split_offset_out1 % 16 == 0 && p->next_split_offset_out % 16 == 0;
    } else {
        if (last_same) {
            if (n > 2) mode = 2, repeats = n - 2;
        } else if (n > 3) {
            mode = 4, repeats = n - 3;
        }
        // The offsets after the first split are not checked here, because in modes 2 and 4 that
        // split has its own node and the repeat uses only the middle offsets.
        aligned = p->next_split_offset_in % 16 == 0 && p->next_split_offset_out % 16 == 0;
    }
    if (!aligned || repeats == 0) return 0;
    p->X_Y_split_rpt_node_mode = (uint8_t)mode;
    return repeats;
}

// With n as the split count less one, the result equals the repeats found by
// conv_X_Y_split_rpt_node_check(). Modes 1 and 3 repeat from the first node, modes 2 and 4 from a
// later one; the other node gets 0.
uint32_t get_X_Y_split_rpt_node_count(uint8_t first_node, uint32_t n, uint32_t mode) {
    switch (mode) {
    case 1: return first_node ? n : 0;
    case 2: return first_node ? 0 : (n >= 1 ? n - 1 : 0);
    case 3: return first_node ? (n >= 1 ? n - 1 : 0) : 0;
    case 4: return first_node ? 0 : (n >= 2 ? n - 2 : 0);
    default: return 0;
    }
}

// ---- Activation split ----------------------------------------------------------------------------

uint32_t conv_split(ConvCfgType *c, uint8_t in_bits, uint8_t out_bits, uint8_t wgt_bits, Conv_split_local_info *p,
                    uint32_t layer_type, kesu_hal_core_type core, uint32_t *total) {
    p->conv_split_type = ACTV_NO_SPLIT;
    p->num_actv_splits = 0;
    p->next_split_offset_in = 0;
    p->next_split_offset_out = 0;
    p->X_Y_split_rpt_node_mode = 0;
    const uint32_t Ci = c->inputDim[0], Xi = c->inputDim[1], Yi = c->inputDim[2];
    const uint32_t Co = c->outputDim[0], Xo = c->outputDim[1], Yo = c->outputDim[2];
    const uint8_t pool = is_pool_type(layer_type);
    // When input and output both fit as they are, the layer stays one node and the plan keeps the
    // no-split values set above.
    if (get_conv_activation_in_HW_TCM_size(Xi, Yi, Ci, in_bits, (uint32_t)c->pad_x[0]) <= tcm_in(core) &&
        get_conv_activation_out_HW_TCM_size(Xo, Yo, Co, out_bits, 0, in_bits, wgt_bits, pool, c->packed_wr, c) <=
            tcm_out(core)) {
        if (total) *total = 1;
        return 1;
    }
    uint32_t splits = 0;
    auto try_x = [&](uint32_t *n) {
        Conv_split_local_info xp;
        // The column split works on a copy and is taken over only if it succeeds; on failure the
        // split count stays 0 and the check further down reports it.
        std::memcpy(&xp, p, sizeof(xp));
        *n = split_conv_actv_on_x_dim(c, in_bits, out_bits, wgt_bits, &xp, 0, layer_type, core);
        if (*n != 0) {
            std::memcpy(p, &xp, sizeof(xp));
            p->conv_split_type = ACTV_SPLIT_ON_H_X;
        }
    };
    if (Yo > 1) {
        const uint32_t ny = split_conv_actv_y_dim(c, in_bits, out_bits, wgt_bits, p, layer_type, core);
        if (ny >= 2) {
            splits = ny;
            p->conv_split_type = ACTV_SPLIT_ON_W_Y;
            if (p->x_split.num_splits > 1) {
                p->conv_split_type = ACTV_SPLIT_ON_X_Y;
                // Each row split is run once per column split, so the total is their product.
                splits = ny * p->x_split.num_splits;
            } else if (ny > 2) {
                // With more than two row splits a column split may need fewer. It replaces the row
                // plan only if strictly smaller, so a tie stays with rows.
                Conv_split_local_info xp;
                std::memcpy(&xp, p, sizeof(xp));
                const uint32_t nx = split_conv_actv_on_x_dim(c, in_bits, out_bits, wgt_bits, &xp, 0, layer_type, core);
                if (nx != 0 && nx < ny) {
                    std::memcpy(p, &xp, sizeof(xp));
                    p->conv_split_type = ACTV_SPLIT_ON_H_X;
                    splits = nx;
                }
            }
        } else {
            try_x(&splits);
        }
    } else {
        try_x(&splits);
    }
    KESU_HAL_ENSURE(splits != 0 && splits - 1 <= 255, 0, "conv_split(): ERROR: split_conv_actv num_splits %d\n",
                    (int)splits - 1);
    // Stored before the repeat check, which reads both this count and the split type.
    p->num_actv_splits = (uint8_t)(splits - 1);
    const uint32_t repeats = conv_X_Y_split_rpt_node_check(c, p);
    // `total` receives the number of splits, while the return value is the number of nodes left
    // after folding the repeats.
    if (total) *total = splits;
    return splits - repeats;
}

// ---- Global average pool ---------------------------------------------------------------------------

uint32_t split_global_avg_pool(ConvCfgType *c, uint8_t in_bits, Conv_split_local_info *p, kesu_hal_core_type core) {
    const uint32_t Kx = c->wgtDim[2], Ky = c->wgtDim[3], Ci = c->inputDim[0], Xi = c->inputDim[1];
    KESU_HAL_ENSURE(Kx <= 256, 0, "split_global_avg_pool(): Avg pool split not possible kernel_x %d\n", (int)Kx);
    uint32_t k = 1;
    // Finds the largest divisor of the kernel height whose part kernel has at most 256 elements.
    // For a 16 by 32 kernel, 32 rows give 512 and fail, 16 give 256, so k is 16 with 2 splits. If
    // none qualifies, k stays 1.
    for (uint32_t r = Ky; r >= 2; r--)
        if (Ky % r == 0 && Kx * r <= 256) {
            k = r;
            break;
        }
    const uint32_t splits = Ky / k;
    const uint64_t cb = ceil8((uint64_t)in_bits * Ci);
    // Each split reads k input rows and writes a single output cell with all channels, so the
    // output moves on by one cell's bytes, rounded up to 8.
    const uint64_t off_in = align8(cb * Xi) * k, off_out = align8(cb);
    // Two inputs have to fit: the k rows of one split, and the column of `splits` partial results.
    const bool fits = k <= 256 && get_conv_activation_in_HW_TCM_size(Xi, k, Ci, in_bits, 0) <= tcm_in(core) &&
                      splits <= 256 && get_conv_activation_in_HW_TCM_size(1, splits, Ci, in_bits, 0) <= tcm_in(core);
    KESU_HAL_ENSURE(fits, 0, "split_global_avg_pool(): Avg pool split not possible, in_split_size %d\n", (int)k);
    // The splits are planned as one repeated node, whose offsets must be multiples of 16;
    // otherwise 0 is returned without a message.
    if (off_in % 16 != 0 || off_out % 16 != 0) return 0;
    p->conv_split_type = ACTV_SPLIT_GLOBAL_AVG_POOL;
    p->num_actv_splits = (uint8_t)(splits - 1);
    p->next_split_offset_in = p->next_split_offset_in1 = u32_of(off_in);
    p->next_split_offset_out = p->next_split_offset_out1 = u32_of(off_out);
    p->X_Y_split_rpt_node_mode = 1;
    p->in_first_split_size = p->in_split_size = p->in_last_split_size = (uint16_t)k;
    // This changes the layer description itself, not just the plan, and is done only once every
    // check has passed.
    c->input_streaming_on = 1;
    return 2;
}

// ---- Strides ------------------------------------------------------------------------------------------

HAL_RESULT update_conv_row_size(ConvCfgType *c, uint8_t in_bits, uint8_t out_bits, uint8_t sub_slice) {
    // Input rows are rounded to 16 bytes, or to 8 when channel slices are used; output rows are
    // always rounded to 8.
    const uint64_t A = (sub_slice || c->in_channel_slice_on) ? 8 : 16;
    const uint32_t Ci = c->inputDim[0], Xi = c->inputDim[1], Yi = c->inputDim[2];
    const uint32_t Co = c->outputDim[0], Xo = c->outputDim[1], Yo = c->outputDim[2];
    const uint64_t in_bytes = ceil8((uint64_t)Xi * Ci * in_bits);
    // The result counts 8-byte units: a row of 100 bytes becomes 112 bytes or 14 units at a
    // rounding of 16, and 104 bytes or 13 units at 8.
    const uint64_t in_units = (in_bytes + A - 1) / A * A / 8;
    const uint64_t out_bytes = ceil8((uint64_t)Co * Xo * out_bits);
    const uint64_t out_units = (out_bytes + 7) / 8;
    // A layer with a single row never uses its stride, so the range limit is waived for it.
    KESU_HAL_ENSURE((8 * in_units <= 0x1FFFF || Yi <= 1) && (out_units <= 0x3FFF || Yo <= 1), HAL_HW_SPEC_VIOLATION,
                    "update_conv_row_size(): Conv row strides out of range (17-bits) in_row_stride %u, out_row_stride "
                    "%u\n",
                    u32_of(in_units), u32_of(out_units));
    // Read before anything is written: 0 means the caller gave no stride, and the tests below need
    // to know that after the fields are filled in.
    const uint32_t given_in = c->align_info.in_row_stride, given_out = c->align_info.out_row_stride;
    c->align_info.in_row_size = (uint32_t)(in_bytes & 0x3FFFFu);
    c->align_info.out_row_size = (uint32_t)(out_bytes & 0x3FFFFu);
    // A given stride must cover a full row and keep every row start on the rounding unit.
    KESU_HAL_ENSURE(given_in == 0 || (given_in >= in_units && (8u * given_in) % A == 0), HAL_HW_SPEC_VIOLATION,
                    "update_conv_row_size(): Client provided Conv row stride invalid  in_row_stride %u, out_row_stride "
                    "%u\n",
                    8u * given_in, u32_of(in_units));
    KESU_HAL_ENSURE(given_out == 0 || given_out >= out_units, HAL_HW_SPEC_VIOLATION,
                    "update_conv_row_size(): Client provided Conv row stride invalid  in_row_stride %u, out_row_stride "
                    "%u\n",
                    8u * given_in, u32_of(in_units));
    // A stride the caller gives is where the caller's rows lie: the nodes
    // read and write them there. Only computed strides (rows rounded up to
    // the node's unit) differ from the caller's rows back to back, which the
    // process scratch then realigns.
    if (given_in == 0) c->align_info.in_row_stride = (uint32_t)std::min<uint64_t>(in_units, 0x3FFF);
    // With 100-byte rows and a stride of 112, tightly packed rows would be read from the wrong
    // place from the second row on. The flag also stops the split from being folded into repeated
    // nodes.
    if (given_in == 0 && in_bytes != 8ull * c->align_info.in_row_stride && Yi >= 2) c->in_buf_need_align = 1;
    if (given_out == 0) c->align_info.out_row_stride = (uint32_t)std::min<uint64_t>(out_units, 0x3FFF);
    if (given_out == 0 && 8ull * c->align_info.out_row_stride != out_bytes && Yo > 1) c->out_buf_need_align = 1;
    return HAL_SUCCESS;
}

HAL_RESULT compute_chan_slice_strides(ConvCfgType *c, uint8_t in_bits, uint8_t out_bits, uint8_t *extn) {
    const uint32_t si = conv_chan_slice(in_bits), so = conv_chan_slice(out_bits);
    // With fewer channels than one slice there is no slice to step over, so the stride is left as
    // it came.
    if (c->inputDim[0] >= si) {
        // One slice of the full width: 100 columns of 8 channels at 8 bits need 800 bytes. A
        // stride of 0 is filled with this; a larger one from the caller is kept and a smaller one
        // refused.
        const uint64_t need = ceil8((uint64_t)c->inputDim[1] * si * in_bits);
        if (c->slice_stride_in == 0) {
            c->slice_stride_in = u32_of(need);
        } else if (c->slice_stride_in < need) {
            kesu_hal_err("compute_chan_slice_strides(): Client provided Conv row stride invalid chan_slice_stride_in %u, "
                         "HAL chan_slice_stride_in %u\n",
                         c->slice_stride_in, u32_of(need));
            return HAL_HW_SPEC_VIOLATION;
        }
        // Set when the input or the output has at least one whole slice, and never cleared here,
        // so the caller has to start it at 0. It may be null.
        if (extn) *extn = 1;
    }
    if (c->outputDim[0] >= so) {
        const uint64_t need = ceil8((uint64_t)c->outputDim[1] * so * out_bits);
        if (c->slice_stride_out == 0) {
            c->slice_stride_out = u32_of(need);
        } else if (c->slice_stride_out < need) {
            kesu_hal_err("compute_chan_slice_strides(): Client provided Conv out row stride invalid slice_stride_out %u, "
                         "HAL slice_stride_out %u\n",
                         c->slice_stride_out, u32_of(need));
            return HAL_HW_SPEC_VIOLATION;
        }
        if (extn) *extn = 1;
    }
    return HAL_SUCCESS;
}

}  // namespace hal_legacy

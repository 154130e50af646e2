// CONV1D: load, init checks, kernel selection and the four forms.
//
// Every form computes y = sum over the taps and the group's input channels of
// x' * (w - wz), x' the input value inside the input and the input's zero
// point on padded taps (the input zero point is not subtracted; its constant
// term belongs to the bias). The direct and depth-wise forms start from the
// output's zero point; the product forms write the sums themselves.
#include "oru_op_conv1d.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "oru_log.h"
#include "oru_op_common.h"
#include "oru_op_gemm.h"

namespace {

// Convolves s8 input with s8 weights into s32 sums along one spatial axis. Control runs through
// load, which copies the record and derives the group, then init, which turns away shapes the
// forms cannot walk, then load2, which sets the kernel pointers, and finally forward, which picks
// a form and adds bias and relu to its result. The forms share one output layout, value (n, o, co)
// at (n * width + o) * channels + co, which is why one closing step serves them all. The
// depth-wise and direct forms fail if load2 has not set their pointers.
constexpr uint32_t kConv1dForm = ORU_DIMS_FORM_NCWH;       // N, W, C in memory for rank 3
// With the channels innermost, the weights of one tap lie side by side, so the depth-wise form can
// handle a whole tap with one call over the channels.
constexpr uint32_t kConv1dDwWeightForm = ORU_DIMS_FORM_NHWC;  // K, C in memory

// Adds modulo 2^32: both terms are reduced to uint32_t, where overflow is defined, so INT32_MAX
// plus 1 gives INT32_MIN and no signed overflow occurs.
inline int32_t wrap_add(int32_t a, int64_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Holds when the group count, at least 2, equals the input channels, the output channels and the
// weight's first dimension, with one weight channel per group. A one-channel convolution has group
// 1 and so takes one of the other forms. The rank tests come first because dims[1] is read after
// them.
bool is_depthwise(const Conv1d *op, const oru_tensor *x, const oru_tensor *w, const oru_tensor *y)
{
    if (op->group < 2 || oru_op_tensor_ndim(x) < 2 || oru_op_tensor_ndim(w) < 2 || oru_op_tensor_ndim(y) < 2) {
        return false;
    }
    return op->group == x->offline_tensor->dims[1] && op->group == w->offline_tensor->dims[0] &&
           op->group == y->offline_tensor->dims[1] && w->offline_tensor->dims[1] == 1;
}

// Under these conditions output position o reads input position o and nothing else, so the input
// rows can enter the matrix product without being copied.
bool is_1x1(const Conv1d *op)
{
    return op->kernel == 1 && op->stride == 1 && op->dilation == 1 && op->pad_left == 0 && op->pad_right == 0;
}

// Must run before any accumulation, since the direct and depth-wise forms add to what the output
// already holds. It covers the whole tensor, all batches included.
void fill_zero_point(oru_tensor *y)
{
    int32_t *d = reinterpret_cast<int32_t *>(y->data);
    const uint32_t n = oru_op_tensor_elements(y);
    for (uint32_t i = 0; i < n; ++i) {
        d[i] = y->offline_tensor->zero;
    }
}

// The forms index dims[0] to dims[2], so a tensor of another rank is turned away before those
// reads.
bool rank3_usable(const oru_tensor *t)
{
    return oru_op_tensor_usable(t) && oru_op_tensor_ndim(t) == 3;
}

// Sizes every form relies on, checked once at init so that no form reads or
// writes outside its tensors.
ORU_RESULT check_geometry(const Conv1d *op, oru_op_layer *layer, const oru_tensor *x, const oru_tensor *w,
                          const oru_tensor *y, bool depthwise)
{
    ORU_ENSURE(rank3_usable(x) && rank3_usable(w) && rank3_usable(y) &&
               oru_op_tensor_data_type(y) == ORU_DATA_TYPE_S32 && op->kernel >= 1 && op->stride >= 1 &&
               op->dilation >= 1, ORU_FAIL,
               "Conv1d needs rank-3 input, weight and int32 output and a positive kernel, stride and dilation.\n");
    const int32_t *xd = x->offline_tensor->dims, *wd = w->offline_tensor->dims, *yd = y->offline_tensor->dims;
    // The forms loop over the output's batches and read the input batch of the same number, so the
    // output may have fewer batches but not more. The channel comparison is skipped for depth-wise
    // layers because is_depthwise has already matched their channels, and their weight has 1 in
    // the place where xd[1] is expected here.
    ORU_ENSURE(yd[0] <= xd[0] && wd[2] == op->kernel &&
               (depthwise || (wd[0] == yd[1] && wd[1] == xd[1])), ORU_FAIL,
               "Conv1d weight [%d, %d, %d] does not fit input channels %d, output channels %d, kernel %d.\n", wd[0],
               wd[1], wd[2], xd[1], yd[1], op->kernel);
    // The bias is optional: a layer with two inputs, or with a null third one, passes. A bias that
    // is present needs one s32 value per output channel and may hold more.
    if (oru_op_layer_get_input_count(layer) > 2) {
        const oru_tensor *bias = oru_op_layer_get_input(layer, 2);
        ORU_ENSURE(bias == nullptr || (oru_op_tensor_usable(bias) &&
                                       oru_op_tensor_data_type(bias) == ORU_DATA_TYPE_S32 &&
                                       oru_op_tensor_elements(bias) >= static_cast<uint32_t>(yd[1])), ORU_FAIL,
                   "Conv1d bias does not cover the %d output channels.\n", yd[1]);
    }
    if (depthwise) {
        return ORU_SUCCESS;
    }
    // The tests from here on follow the order in which conv1d_forward picks a form. If one order
    // changes, the other must too, or a layer is checked for one form and run with another.
    if (is_1x1(op)) {
        // The 1x1 form makes one product row per input position but steps between output batches
        // by the output width, so unequal widths would misplace the results.
        ORU_ENSURE(yd[2] == xd[2], ORU_FAIL, "Conv1d 1x1 output width %d differs from the input's %d.\n", yd[2],
                   xd[2]);
        return ORU_SUCCESS;
    }
    if (oru_op_layer_get_input_count(layer) > 3 || oru_op_layer_get_output_count(layer) > 1) {
        const oru_tensor *col = oru_op_layer_get_input(layer, 3);
        // One buffer row holds all taps of one output position for one group: kernel 3 with 16
        // channels and group 1 needs 48 values.
        const int64_t row = static_cast<int64_t>(op->kernel) * (xd[1] / op->group);
        // The buffer has to cover one batch and one group only, because conv1d_forward_with_im2col
        // refills it before each product. Its element size must equal the input's, as the values
        // are copied over as they are.
        ORU_ENSURE(oru_op_tensor_usable(col) && oru_op_tensor_ndim(col) >= 2 &&
                   oru_op_tensor_elem_bytes(col) == oru_op_tensor_elem_bytes(x) &&
                   col->offline_tensor->dims[0] == row && col->offline_tensor->dims[1] == yd[2] &&
                   static_cast<int64_t>(oru_op_tensor_elements(col)) >= row * yd[2], ORU_FAIL,
                   "Conv1d column buffer must hold %d rows of %lld values.\n", yd[2], static_cast<long long>(row));
    }
    return ORU_SUCCESS;
}

// A stored group of 0 or less counts as 1, which keeps the divisions and group loops below valid.
int32_t group_count(const Conv1d *op)
{
    return op->group < 1 ? 1 : op->group;
}

// The product of the 1x1 and im2col forms: N rows of K s8 activation values
// (rows a_stride_h bytes apart) times the group's M = C_out / group weight
// rows of K, into output rows of C_out int32 values.
gemm_info_t conv1d_gemm_info(const Conv1d *op, const oru_tensor *activation, const oru_tensor *w, oru_tensor *y,
                             int32_t n, int32_t k, int32_t a_stride_h)
{
    gemm_info_t g{};
    g.N = n;
    g.K = k;
    // For group 2 and 8 output channels M is 4, the number of output channels one product fills.
    g.M = y->offline_tensor->dims[1] / group_count(op);
    g.A = const_cast<oru_tensor *>(activation);
    g.B = const_cast<oru_tensor *>(w);
    g.C = y;
    g.a_stride_h = a_stride_h;
    g.a_stride_w = 1;
    // The weights lie in memory as M rows of K values. A step of 1 along K and of K along M lets
    // the product read them transposed, with no reordered copy.
    g.b_stride_h = 1;
    g.b_stride_w = g.K;
    // The row step is the full channel count, not M, so the groups' results land side by side
    // within the same output row.
    g.c_stride_h = y->offline_tensor->dims[1];
    g.c_stride_w = 1;
    return g;
}

// One group's product for batch n: weights from row gi * M, results from
// channel gi * M of the batch's output rows.
ORU_RESULT conv1d_group_gemm(gemm_info_t *g, const oru_tensor *y, int32_t n, int32_t gi)
{
    const int64_t batch = static_cast<int64_t>(y->offline_tensor->dims[2]) * y->offline_tensor->dims[1];
    // A weight takes one byte, so this count of values is also a byte offset.
    g->offset_b = static_cast<int64_t>(gi) * g->M * g->K;
    // The factor 4 turns a count of int32 values into bytes: batch 1 of an output with width 10
    // and 8 channels starts at 80 * 4 = 320 for group 0.
    g->offset_c = (n * batch + static_cast<int64_t>(gi) * g->M) * 4;
    return do_gemm(g);
}

}  // namespace

// Handles one tap over a run of channels, adding to the sums already in out. A weight of 5 with
// weight zero point 1 and an input of 3 adds 12.
void conv1d_muladd_vector_s8_s8_s32(int32_t *out, const int8_t *w, const int8_t *x, int32_t wz, int32_t len)
{
    for (int32_t c = 0; c < len; ++c) {
        // The subtraction is done in 64 bits so that a large zero point cannot overflow it;
        // wrap_add then reduces the product to 32 bits.
        out[c] = wrap_add(out[c], (static_cast<int64_t>(w[c]) - wz) * x[c]);
    }
}

// Counterpart for a tap that falls on padding, where one input value stands for all the channels.
void conv1d_muladd_scalar_s8_s8_s32(int32_t *out, const int8_t *w, int32_t xv, int32_t wz, int32_t len)
{
    for (int32_t c = 0; c < len; ++c) {
        out[c] = wrap_add(out[c], (static_cast<int64_t>(w[c]) - wz) * xv);
    }
}

uint32_t conv1d_online_size(const oru_op_layer_offline *record, uint32_t input_count)
{
    (void)record;
    (void)input_count;
    return ORU_OP_OBJECT_SIZE(Conv1d);
}

ORU_RESULT conv1d_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    Conv1d *op = reinterpret_cast<Conv1d *>(layer);
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(Conv1d));
    const oru_op_layer_offline *record = oru_op_get_record(layer, sizeof(Conv1d_Offline));
    // The length is checked against the whole Conv1d_Offline before the cast, because the fields
    // below are read straight from the record.
    ORU_ENSURE(record != nullptr, ORU_FAIL, "CONV1D record too short.\n");
    const Conv1d_Offline *rec = reinterpret_cast<const Conv1d_Offline *>(record);
    op->kernel = rec->kernel;
    op->stride = rec->stride;
    op->dilation = rec->dilation;
    op->pad_left = rec->pad_left;
    op->pad_right = rec->pad_right;
    op->conv_flags = rec->conv_flags;
    const oru_tensor *x = oru_op_layer_get_input(layer, 0);
    const oru_tensor *w = oru_op_layer_get_input(layer, 1);
    const oru_tensor *y = oru_op_layer_get_output(layer, 0);
    // Of the output only the pointer is tested, as its descriptor is not read here; conv1d_init
    // tests that descriptor before using it.
    ORU_ENSURE(x != nullptr && w != nullptr && y != nullptr && x->offline_tensor != nullptr &&
               w->offline_tensor != nullptr, ORU_FAIL, "Input, output or weight is null.\n");
    // Dimension 1 of the weight is the divisor of the group count below, so 0 has to be turned
    // away first.
    ORU_ENSURE(oru_op_tensor_ndim(x) >= 2 && oru_op_tensor_ndim(w) >= 2 && w->offline_tensor->dims[1] != 0,
               ORU_FAIL, "Conv1d weight dimension 1 must be a non-zero group size.\n");
    // The record carries no group, so it is derived: 32 input channels over a weight dimension of
    // 1 give 32, and over 32 give 1.
    op->group = static_cast<int16_t>(x->offline_tensor->dims[1] / w->offline_tensor->dims[1]);
    return ORU_SUCCESS;
}

// Tests run from pointers to element types, group kind, layouts and sizes, each step relying on
// the ones before it. It needs the fields conv1d_load has set.
ORU_RESULT conv1d_init(oru_op_layer *layer)
{
    const ORU_RESULT base = oru_op_layer_init_base(layer);
    if (base != ORU_SUCCESS) {
        return base;
    }
    Conv1d *op = reinterpret_cast<Conv1d *>(layer);
    const oru_tensor *x = oru_op_layer_get_input(layer, 0);
    const oru_tensor *w = oru_op_layer_get_input(layer, 1);
    const oru_tensor *y = oru_op_layer_get_output(layer, 0);
    if (x == nullptr || w == nullptr || y == nullptr || x->offline_tensor == nullptr ||
        w->offline_tensor == nullptr || y->offline_tensor == nullptr) {
        return ORU_FAIL;
    }
    const uint32_t xt = oru_op_tensor_data_type(x), wt = oru_op_tensor_data_type(w);
    ORU_ENSURE(xt == ORU_DATA_TYPE_S8 && wt == ORU_DATA_TYPE_S8, ORU_FAIL,
               "Invalid activation weight data type mix for conv1d: %d, %d\n", static_cast<int>(xt),
               static_cast<int>(wt));
    const bool depthwise = is_depthwise(op, x, w, y);
    // A group of 0, which comes from a weight with more channels than the input, passes this line
    // and is turned away by check_geometry, where the two channel counts must be equal.
    ORU_ENSURE(depthwise || op->group <= 1, ORU_FAIL,
               "Invalid superconv type, group conv or depthwise conv with multiple multipliers are not supported.\n");
    const uint32_t xf = x->offline_tensor->dims_form, wf = w->offline_tensor->dims_form;
    const uint32_t yf = y->offline_tensor->dims_form;
    if (depthwise) {
        // The weight's form differs from the input's and output's here, because the depth-wise
        // loop expects the channels of one tap to be contiguous.
        ORU_ENSURE(xf == kConv1dForm && yf == kConv1dForm && wf == kConv1dDwWeightForm, ORU_FAIL,
                   "Depthwise conv input %x, output %x or weight %x is in wrong layout.\n", xf, yf, wf);
    } else {
        ORU_ENSURE(xf == kConv1dForm && yf == kConv1dForm && wf == kConv1dForm, ORU_FAIL,
                   "Input %x, output %x or weight %x is in wrong layout.\n", xf, yf, wf);
    }
    return check_geometry(op, layer, x, w, y, depthwise);
}

// Sets the two multiply-add kernels for a depth-wise layer and the direct form for other s8
// layers. Layers that will run as 1x1 or through the column buffer get the direct form as well,
// but conv1d_forward tests for those cases before it looks at the pointer. Input of another type
// leaves the pointers as they were.
ORU_RESULT conv1d_load2(oru_op_layer *layer)
{
    const oru_tensor *x = oru_op_layer_get_input(layer, 0);
    if (x == nullptr || x->offline_tensor == nullptr) {
        return ORU_FAIL;
    }
    Conv1d *op = reinterpret_cast<Conv1d *>(layer);
    if (oru_op_tensor_data_type(x) == ORU_DATA_TYPE_S8) {
        if (is_depthwise(op, x, oru_op_layer_get_input(layer, 1), oru_op_layer_get_output(layer, 0))) {
            op->fptr._vector_muladd_vector = conv1d_muladd_vector_s8_s8_s32;
            op->fptr._vector_muladd_scalar = conv1d_muladd_scalar_s8_s8_s32;
        } else {
            op->fptr._conv1d = conv1d_chan_first_s8_s8;
        }
    }
    return ORU_SUCCESS;
}

// Computes one output value at a time by walking the taps and, within a tap, the input channels.
// It needs no column buffer and accepts group 1 only, since a weight row spans all input channels.
ORU_RESULT conv1d_chan_first_s8_s8(const Conv1d *op, const oru_tensor *x, const oru_tensor *w, oru_tensor *y)
{
    if (!rank3_usable(x) || !rank3_usable(w) || !rank3_usable(y) || op->group != 1) {
        return ORU_FAIL;
    }
    for (const oru_tensor *t : {x, w, static_cast<const oru_tensor *>(y)}) {
        if (t->offline_tensor->dims_form != kConv1dForm) {
            return ORU_FAIL;
        }
    }
    const int32_t cin = x->offline_tensor->dims[1], win = x->offline_tensor->dims[2];
    const int32_t cout = y->offline_tensor->dims[1], wout = y->offline_tensor->dims[2];
    const int32_t xz = x->offline_tensor->zero, wz = w->offline_tensor->zero;
    const int8_t *xd = reinterpret_cast<const int8_t *>(x->data);
    const int8_t *wd = reinterpret_cast<const int8_t *>(w->data);
    int32_t *yd = reinterpret_cast<int32_t *>(y->data);
    fill_zero_point(y);
    for (int32_t n = 0; n < y->offline_tensor->dims[0]; ++n) {
        for (int32_t o = 0; o < wout; ++o) {
            for (int32_t co = 0; co < cout; ++co) {
                // Starts from the zero point that fill_zero_point has just written, not from 0.
                int32_t acc = yd[(static_cast<int64_t>(n) * wout + o) * cout + co];
                for (int32_t t = 0; t < op->kernel; ++t) {
                    // The input position under tap t. With stride 2, dilation 1 and left padding
                    // 1, output 0 reads positions -1, 0 and 1, the first being padding, and output
                    // 3 reads 5, 6 and 7. It is computed in 64 bits so that large strides do not
                    // overflow.
                    const int64_t i = static_cast<int64_t>(o) * op->stride + static_cast<int64_t>(t) * op->dilation -
                                      op->pad_left;
                    const bool inside = i >= 0 && i < win;
                    // With an input zero point of 0 a padded tap adds nothing, so its channel loop
                    // can be skipped.
                    if (!inside && xz == 0) {
                        continue;
                    }
                    const int8_t *wt = wd + (static_cast<int64_t>(co) * op->kernel + t) * cin;
                    const int8_t *xp = xd + (static_cast<int64_t>(n) * win + i) * cin;
                    for (int32_t c = 0; c < cin; ++c) {
                        acc = wrap_add(acc, (static_cast<int64_t>(wt[c]) - wz) * (inside ? xp[c] : xz));
                    }
                }
                yd[(static_cast<int64_t>(n) * wout + o) * cout + co] = acc;
            }
        }
    }
    return ORU_SUCCESS;
}

// Runs each tap over all channels at once through the kernels set by conv1d_load2, and fails if
// either is missing. No sum crosses channels, so the input, weight and output runs advance
// together.
ORU_RESULT conv1d_forward_depthwise(Conv1d *op, const oru_tensor *x, const oru_tensor *w, oru_tensor *y)
{
    if (oru_op_tensor_ndim(x) == 0 || oru_op_tensor_ndim(w) == 0 || oru_op_tensor_ndim(y) == 0 ||
        op->fptr._vector_muladd_vector == nullptr || op->fptr._vector_muladd_scalar == nullptr) {
        return ORU_FAIL;
    }
    const int32_t channels = y->offline_tensor->dims[1];
    const int32_t win = x->offline_tensor->dims[2], wout = y->offline_tensor->dims[2];
    const int32_t xz = x->offline_tensor->zero, wz = w->offline_tensor->zero;
    const int8_t *xd = reinterpret_cast<const int8_t *>(x->data);
    const int8_t *wd = reinterpret_cast<const int8_t *>(w->data);
    int32_t *yd = reinterpret_cast<int32_t *>(y->data);
    fill_zero_point(y);
    for (int32_t n = 0; n < y->offline_tensor->dims[0]; ++n) {
        for (int32_t o = 0; o < wout; ++o) {
            int32_t *out = yd + (static_cast<int64_t>(n) * wout + o) * channels;
            for (int32_t t = 0; t < op->kernel; ++t) {
                const int64_t i =
                    static_cast<int64_t>(o) * op->stride + static_cast<int64_t>(t) * op->dilation - op->pad_left;
                // Weights are stored tap by tap: with 8 channels, tap 2 starts at value 16.
                const int8_t *wt = wd + static_cast<int64_t>(t) * channels;
                if (i >= 0 && i < win) {
                    op->fptr._vector_muladd_vector(out, wt, xd + (static_cast<int64_t>(n) * win + i) * channels, wz,
                                                   channels);
                } else if (xz != 0) {
                    // Padding to the left and to the right both end up here, and with a zero point
                    // of 0 neither needs a call.
                    op->fptr._vector_muladd_scalar(out, wt, xz, wz, channels);
                }
            }
        }
    }
    return ORU_SUCCESS;
}

// Feeds the input to the product in place: one row per position, K channels taken from it, and a
// row step of all input channels so that the other groups' channels are passed over.
ORU_RESULT conv1d_1x1_forward(Conv1d *op, const oru_tensor *x, const oru_tensor *w, oru_tensor *y)
{
    const int32_t cin = x->offline_tensor->dims[1], win = x->offline_tensor->dims[2];
    gemm_info_t g = conv1d_gemm_info(op, x, w, y, win, cin / group_count(op), cin);
    for (int32_t n = 0; n < y->offline_tensor->dims[0]; ++n) {
        for (int32_t gi = 0; gi < group_count(op); ++gi) {
            // Counts values, which for s8 are bytes. With width 10 and 8 channels in 2 groups,
            // batch 1 and group 1 start at 80 + 4 = 84.
            g.offset_a = static_cast<int64_t>(n) * win * cin + static_cast<int64_t>(gi) * g.K;
            const ORU_RESULT r = conv1d_group_gemm(&g, y, n, gi);
            // The first failing product ends the loop; results of earlier groups and batches stay
            // in the output.
            if (r != ORU_SUCCESS) {
                return r;
            }
        }
    }
    return ORU_SUCCESS;
}

// Copies, for one batch and one group, the input values under the kernel at each output position
// into consecutive rows, so that the convolution becomes a plain matrix product. dst only moves
// forward and leaves no gap, so a row takes exactly kernel * cg bytes, the length check_geometry
// demands of the buffer.
ORU_RESULT conv1d_im2col(const Conv1d *op, const oru_tensor *x, oru_tensor *col, int32_t n, int32_t g)
{
    const int32_t cin = x->offline_tensor->dims[1], win = x->offline_tensor->dims[2];
    const int32_t cg = cin / (op->group < 1 ? 1 : op->group);
    const int32_t rows = col->offline_tensor->dims[1];
    const int8_t *xd = reinterpret_cast<const int8_t *>(x->data);
    int8_t *dst = reinterpret_cast<int8_t *>(col->data);
    // Padding is copied from a block of 64 zero-point channels.
    int8_t pad[64];
    memset(pad, static_cast<int8_t>(x->offline_tensor->zero), sizeof(pad));
    for (int32_t o = 0; o < rows; ++o) {
        for (int32_t t = 0; t < op->kernel; ++t) {
            const int64_t i = static_cast<int64_t>(o) * op->stride + static_cast<int64_t>(t) * op->dilation -
                              op->pad_left;
            if (i >= 0 && i < win) {
                // Copies the group's channels of one position, skipping those of the groups before
                // it.
                memcpy(dst, xd + (static_cast<int64_t>(n) * win + i) * cin + static_cast<int64_t>(g) * cg,
                       static_cast<size_t>(cg));
            } else {
                // A group of 100 channels takes 64 bytes and then the remaining 36, so the source
                // block is not read past its end.
                for (int32_t c = 0; c < cg; c += 64) {
                    memcpy(dst + c, pad, static_cast<size_t>(cg - c < 64 ? cg - c : 64));
                }
            }
            dst += cg;
        }
    }
    return ORU_SUCCESS;
}

// Fills the column buffer and multiplies it, once for each batch and group. The buffer is shared
// by all rounds, so the product has to follow its own fill before the next one overwrites it.
ORU_RESULT conv1d_forward_with_im2col(Conv1d *op, const oru_tensor *x, const oru_tensor *w, oru_tensor *col,
                                      oru_tensor *y)
{
    if (!rank3_usable(x) || x->offline_tensor->dims_form != kConv1dForm || !oru_op_tensor_usable(col) ||
        oru_op_tensor_ndim(col) < 2) {
        return ORU_FAIL;
    }
    const int32_t row = col->offline_tensor->dims[0];
    // The buffer's row length serves as both K and the row step, as its rows are packed without
    // gaps.
    gemm_info_t g = conv1d_gemm_info(op, col, w, y, col->offline_tensor->dims[1], row, row);
    for (int32_t n = 0; n < y->offline_tensor->dims[0]; ++n) {
        for (int32_t gi = 0; gi < group_count(op); ++gi) {
            const ORU_RESULT filled = conv1d_im2col(op, x, col, n, gi);
            if (filled != ORU_SUCCESS) {
                return filled;
            }
            const ORU_RESULT r = conv1d_group_gemm(&g, y, n, gi);
            if (r != ORU_SUCCESS) {
                return r;
            }
        }
    }
    return ORU_SUCCESS;
}

// Tries the forms from the most specific to the most general, then applies the bias and relu that
// none of them applies itself. The bias goes first so that relu acts on the complete sum.
ORU_RESULT conv1d_forward(oru_op_layer *layer)
{
    Conv1d *op = reinterpret_cast<Conv1d *>(layer);
    oru_tensor *x = oru_op_layer_get_input(layer, 0);
    oru_tensor *w = oru_op_layer_get_input(layer, 1);
    oru_tensor *y = oru_op_layer_get_output(layer, 0);
    if (!oru_op_tensor_usable(x) || !oru_op_tensor_usable(w) || !oru_op_tensor_usable(y)) {
        return ORU_FAIL;
    }
    ORU_RESULT r;
    bool post_on_failure = false;
    if (is_depthwise(op, x, w, y)) {
        r = conv1d_forward_depthwise(op, x, w, y);
    } else if (is_1x1(op)) {
        r = conv1d_1x1_forward(op, x, w, y);
    } else if (oru_op_layer_get_input_count(layer) > 3 || oru_op_layer_get_output_count(layer) > 1) {
        // This form finishes what it computed before reporting a failure.
        r = conv1d_forward_with_im2col(op, x, w, oru_op_layer_get_input(layer, 3), y);
        post_on_failure = true;
    } else if (oru_op_layer_get_input_count(layer) < 2 || op->fptr._conv1d == nullptr) {
        r = ORU_FAIL;
    } else {
        r = op->fptr._conv1d(op, x, w, y);
    }
    if (r != ORU_SUCCESS && !post_on_failure) {
        return r;
    }
    const int32_t cout = y->offline_tensor->dims[1];
    // Batches and positions are treated alike as rows of cout values, so a bias value reaches its
    // channel in all of them.
    const int32_t rows = y->offline_tensor->dims[0] * y->offline_tensor->dims[2];
    int32_t *yd = reinterpret_cast<int32_t *>(y->data);
    const oru_tensor *bias = oru_op_layer_get_input_count(layer) > 2 ? oru_op_layer_get_input(layer, 2) : nullptr;
    // A bias tensor without data is skipped and does not count as a failure.
    if (bias != nullptr && bias->data != nullptr) {
        add_bias(yd, reinterpret_cast<const int32_t *>(bias->data), cout, rows);
    }
    if ((op->conv_flags & CONV1D_FLAG_RELU) != 0) {
        relu(yd, yd, cout * rows, y->offline_tensor->zero);
    }
    // Still holds the form's own result, so a failed column-buffer run is reported although the
    // steps above have run.
    return r;
}

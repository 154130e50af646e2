// SUPERCONV: load, init checks, kernel selection, forward and reset of the
// fused 2-D convolution.
// Failure lines print the system's own texts, kept word for word.
#include "oru_op_superconv.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "oru_adaptor.h"
#include "oru_log.h"
#include "oru_op_common.h"
#include "oru_op_postproc_shared.h"

namespace {

bool layout_is_one_of_three(uint32_t form)
{
    return form == ORU_DIMS_FORM_NWHC || form == ORU_DIMS_FORM_NHWC || form == ORU_DIMS_FORM_NCWH;
}

// The accumulator: the output when it is s32 and no inline pooling is asked,
// else input 6.
oru_tensor *conv_accumulator(oru_op_layer *layer, const SuperLayerProps *props)
{
    // With inline pooling the convolution result is larger than the output, so even an s32 output
    // cannot hold it. The returned tensor may be null; check_host_geometry and superconv_forward
    // test for that before they use it.
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (out != nullptr && oru_op_tensor_data_type(out) == ORU_DATA_TYPE_S32 &&
        superlayer_props_inline_pooling_mode(props) == INLINE_POOL_NONE) {
        return out;
    }
    return oru_op_layer_get_input(layer, SUPERCONV_TENSOR_OUTPUT32);
}

// Only in the per-channel asymmetric mode is scale_0 read as int16 values, one for each output
// channel; in other modes the kernels receive null. The cast does not look at the tensor's type,
// which check_host_geometry verifies along with the element count.
const int16_t *negated_weight_zeros(oru_op_layer *layer, const SuperLayerProps *props)
{
    const oru_tensor *scale_0 = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_SCALE_0);
    if (scale_0 != nullptr && superlayer_props_dequant_mode(props) == DEQUANT_MODE_BN_AND_WEIGHTMEAN_PERCHANNEL_ASYM) {
        return reinterpret_cast<const int16_t *>(scale_0->data);
    }
    return nullptr;
}

// The ways a host layer can be computed. Depthwise and Direct go through function pointers set by
// superconv_load2, while the other three call a fixed kernel that works on matrix products.
enum class ConvForm { Depthwise, Pointwise, Direct, Im2col, Incremental };

// The order of the tests matters: depthwise wins even if a patch tensor is present, and a 1x1
// window with a patch tensor runs as Im2col or Incremental, not as Pointwise. Init and forward
// both call this, so the geometry that was checked is that of the kernel that runs.
ConvForm pick_form(oru_op_layer *layer, const SuperConv *op)
{
    if (is_depthwise_conv(op->param.group, layer)) {
        return ConvForm::Depthwise;
    }
    if (oru_op_layer_get_input(layer, SUPERCONV_TENSOR_COL) == nullptr) {
        return is_1x1_conv(&op->param) ? ConvForm::Pointwise : ConvForm::Direct;
    }
    return (layer->flags & ORU_LAYER_FLAG_INCREMENTAL) != 0 ? ConvForm::Incremental : ConvForm::Im2col;
}

// The geometry each host kernel relies on, checked once so that no kernel
// reads or writes outside its tensors and every per-channel vector is read
// in the layout the kernel assumes.
ORU_RESULT check_host_geometry(oru_op_layer *layer, const SuperConv *op, ConvForm form, oru_tensor *x,
                               oru_tensor *w, oru_tensor *acc)
{
    const PoolingParam &p = op->param;
    // Later reads go through the accumulator's descriptor and dims, so this comes first. The upper
    // rank of 5 is the same limit that superconv_forward applies.
    ORU_ENSURE(acc != nullptr && oru_op_tensor_usable(acc) && oru_op_tensor_data_type(acc) == ORU_DATA_TYPE_S32 &&
               oru_op_tensor_ndim(acc) >= 1 && oru_op_tensor_ndim(acc) <= 5, ORU_FAIL,
               "Invalid output32 tensor.\n");
    // With inline pooling the accumulator holds the convolution before the
    // 2x1, 1x2 or 2x2 windows; its geometry against the pooled output was
    // checked with the post-processing record. Otherwise it holds one value
    // per output element.
    if (superlayer_props_inline_pooling_mode(&op->props) == INLINE_POOL_NONE) {
        const uint32_t out_count = oru_op_tensor_elements(oru_op_layer_get_output(layer, 0));
        ORU_ENSURE(oru_op_tensor_elements(acc) == out_count, ORU_FAIL,
                   "SUPERCONV accumulator holds %u values for an output of %u\n", oru_op_tensor_elements(acc),
                   out_count);
    }
    // The channel count is the third dimension from the back, which holds for accumulators with or
    // without a batch dimension. The weight's first dimension must equal it, since that dimension
    // counts the filters over all groups.
    const int32_t cout = oru_op_tensor_dim_from_back(acc, 3);
    ORU_ENSURE(oru_op_tensor_ndim(w) >= 4 && w->offline_tensor->dims[0] == cout &&
               p.stride[1] >= 1 && p.stride[2] >= 1 && p.dilation[1] >= 1 && p.dilation[2] >= 1, ORU_FAIL,
               "SUPERCONV weight or window does not fit the output channels (%d)\n", cout);
    const int16_t *nwz = negated_weight_zeros(layer, &op->props);
    // The kernels read one int16 per output channel from this pointer, so a shorter or differently
    // typed tensor would be read past its end or misinterpreted.
    if (nwz != nullptr) {
        const oru_tensor *s0 = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_SCALE_0);
        ORU_ENSURE(oru_op_tensor_data_type(s0) == ORU_DATA_TYPE_S16 &&
                   oru_op_tensor_elements(s0) >= static_cast<uint32_t>(cout), ORU_FAIL,
                   "SUPERCONV weight zero points do not cover the output channels\n");
    }
    // Heights are second from the back and widths last in the dims order, whatever the memory
    // layout in dims_form says.
    const int32_t kh = oru_op_tensor_dim_from_back(w, 2), kw = oru_op_tensor_dim_from_back(w, 1);
    const int32_t xh = oru_op_tensor_dim_from_back(x, 2), xw = oru_op_tensor_dim_from_back(x, 1);
    const int32_t ho = oru_op_tensor_dim_from_back(acc, 2), wo = oru_op_tensor_dim_from_back(acc, 1);
    const uint32_t af = acc->offline_tensor->dims_form;
    const uint32_t xf = x->offline_tensor->dims_form;
    const uint32_t wf = w->offline_tensor->dims_form;
    switch (form) {
    case ConvForm::Depthwise:
        // Strided access honours every layout; only the batch must fit.
        ORU_ENSURE(oru_op_tensor_dim_from_back(acc, 4) <= oru_op_tensor_dim_from_back(x, 4), ORU_FAIL,
                   "SUPERCONV output batch exceeds the input's\n");
        return ORU_SUCCESS;
    case ConvForm::Direct:
        ORU_ENSURE(xf == ORU_DIMS_FORM_NWHC && wf == ORU_DIMS_FORM_NWHC && af == ORU_DIMS_FORM_NWHC &&
                   oru_op_tensor_ndim(x) == 4 && oru_op_tensor_ndim(acc) == 4, ORU_FAIL,
                   "SUPERCONV direct kernel needs 4-dim input, weight and accumulator in NWHC\n");
        // Each batch written to the accumulator needs an input batch to read, hence the upper
        // bound. The weight's second dimension must match the input channels per group worked out
        // in superconv_init.
        ORU_ENSURE(acc->offline_tensor->dims[0] <= x->offline_tensor->dims[0] &&
                   w->offline_tensor->dims[1] == static_cast<int32_t>(op->cin_per_group), ORU_FAIL,
                   "SUPERCONV direct kernel geometry does not fit\n");
        return ORU_SUCCESS;
    case ConvForm::Pointwise: {
        // One product per batch and group reads pixels as rows of channels:
        // input and accumulator keep channels innermost in the same pixel order.
        const bool chan_inner = (xf == ORU_DIMS_FORM_NWHC || xf == ORU_DIMS_FORM_NHWC) && af == xf;
        // A 1x1 window maps each input pixel to the output pixel at the same place, so heights,
        // widths and batches must agree. The weight's input channels must be adjacent elements,
        // and the groups together may not read more channels than the input has.
        ORU_ENSURE(chan_inner && oru_op_tensor_ndim(acc) >= 4 && xh == ho && xw == wo &&
                   oru_op_tensor_stride_from_back(w, 3) == static_cast<int64_t>(oru_op_tensor_elem_bytes(w)) &&
                   oru_op_tensor_dim_from_back(acc, 4) == oru_op_tensor_dim_from_back(x, 4) &&
                   static_cast<int64_t>(p.group) * w->offline_tensor->dims[1] <= oru_op_tensor_dim_from_back(x, 3),
                   ORU_FAIL, "SUPERCONV point-wise kernel needs channels innermost in input and output alike\n");
        return ORU_SUCCESS;
    }
    case ConvForm::Im2col:
    case ConvForm::Incremental: {
        oru_tensor *col = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_COL);
        ORU_ENSURE(xf == ORU_DIMS_FORM_NWHC && wf == ORU_DIMS_FORM_NWHC && af == ORU_DIMS_FORM_NWHC &&
                   oru_op_tensor_ndim(x) >= 3 && oru_op_tensor_ndim(x) <= 5, ORU_FAIL,
                   "SUPERCONV im2col kernels need input, weight and accumulator in NWHC\n");
        // k is the number of values in one patch: 16 channels under a 3x3 window give 144. Im2col
        // needs one patch for every output pixel, so 64 rows for an 8x8 output, while Incremental
        // computes one output column at a time and needs only 8.
        const int64_t k = static_cast<int64_t>(p.kernel[0]) * p.kernel[1] * p.kernel[2];
        const int64_t rows = form == ConvForm::Im2col ? static_cast<int64_t>(ho) * wo : ho;
        // Incremental accepts a patch matrix with spare rows, whereas Im2col wants the exact
        // count. The batch test is also for Im2col only and makes sure that every input batch has
        // an accumulator batch to go to.
        ORU_ENSURE(p.kernel[0] == static_cast<int32_t>(op->cin_per_group) && p.kernel[1] == kh &&
                   p.kernel[2] == kw && oru_op_tensor_usable(col) && oru_op_tensor_ndim(col) >= 2 &&
                   col->offline_tensor->dims[0] == k &&
                   (form == ConvForm::Im2col ? col->offline_tensor->dims[1] == rows
                                             : col->offline_tensor->dims[1] >= rows) &&
                   static_cast<int64_t>(oru_op_tensor_elements(col)) >= k * rows &&
                   static_cast<int64_t>(p.group) * p.kernel[0] <= oru_op_tensor_dim_from_back(x, 3) &&
                   (form == ConvForm::Incremental ||
                    oru_op_tensor_dim_from_back(x, 4) <= oru_op_tensor_dim_from_back(acc, 4)), ORU_FAIL,
                   "SUPERCONV patch matrix does not fit the window (%lld values per row, %lld rows)\n",
                   static_cast<long long>(k), static_cast<long long>(rows));
        if (form == ConvForm::Incremental) {
            oru_tensor *update = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_UPDATE);
            // The update tensor receives one output column, that is height times channels int32
            // values. The window must span fewer columns than the input holds, and the lowest
            // window must end inside the input because this form has no padding: 8 output rows
            // with stride 1 and a 3-row kernel reach row 9, so at least 10 input rows are needed.
            ORU_ENSURE(oru_op_tensor_usable(update) && oru_op_tensor_data_type(update) == ORU_DATA_TYPE_S32 &&
                       static_cast<int64_t>(oru_op_tensor_elements(update)) >= static_cast<int64_t>(ho) * cout &&
                       static_cast<int64_t>(kw - 1) * p.dilation[2] < xw &&
                       static_cast<int64_t>(ho - 1) * p.stride[1] + static_cast<int64_t>(kh - 1) * p.dilation[1] <
                           xh, ORU_FAIL,
                       "SUPERCONV incremental window or update tensor does not fit\n");
        }
        return ORU_SUCCESS;
    }
    }
    return ORU_SUCCESS;
}

}  // namespace

// Stride, dilation and padding have to be neutral as well as the kernel size, because the
// point-wise kernel pairs each output pixel with the input pixel at the same position. Only
// entries 1 and 2, height and width, are tested; entry 0 does not count.
bool is_1x1_conv(const PoolingParam *conv)
{
    return conv->kernel[1] == 1 && conv->kernel[2] == 1 && conv->stride[1] == 1 && conv->stride[2] == 1 &&
           conv->dilation[1] == 1 && conv->dilation[2] == 1 && conv->padding_start[1] == 0 &&
           conv->padding_start[2] == 0 && conv->padding_end[1] == 0 && conv->padding_end[2] == 0;
}

// True only if every channel is its own group with a single filter. Group 8 with an 8x1x3x3 weight
// qualifies, but a 16x1x3x3 weight with two filters per channel does not. Group 1 never counts as
// depthwise, and missing tensors or ranks below 2 give false instead of an error.
bool is_depthwise_conv(int32_t group, const oru_op_layer *layer)
{
    const oru_tensor *x = oru_op_layer_get_input(layer, 0);
    const oru_tensor *w = oru_op_layer_get_input(layer, 1);
    const oru_tensor *y = oru_op_layer_get_output(layer, 0);
    if (group <= 1 || x == nullptr || w == nullptr || y == nullptr || x->offline_tensor == nullptr ||
        w->offline_tensor == nullptr || y->offline_tensor == nullptr || oru_op_tensor_ndim(x) < 2 ||
        oru_op_tensor_ndim(w) < 2 || oru_op_tensor_ndim(y) < 2) {
        return false;
    }
    return group == x->offline_tensor->dims[1] && group == w->offline_tensor->dims[0] &&
           group == y->offline_tensor->dims[1] && w->offline_tensor->dims[1] == 1;
}

// Tests the memory layouts for host kernels and accepts any layout for offloaded layers. This is a
// coarse first gate: check_host_geometry later narrows the layouts to what the chosen kernel can
// read.
ORU_RESULT check_superconv_layout(const oru_tensor *x, const oru_tensor *w, const oru_tensor *output,
                                  bool depthwise, bool offloaded)
{
    if (offloaded) {
        return ORU_SUCCESS;
    }
    const uint32_t xf = x->offline_tensor->dims_form;
    const uint32_t wf = w->offline_tensor->dims_form;
    if (depthwise) {
        // A depthwise weight is accepted in one packing only, while the input may use any of the
        // three common forms.
        ORU_ENSURE(layout_is_one_of_three(xf) && wf == 0x23140u, ORU_FAIL,
                   "Dims form is not supported for s/w depthwise conv");
        return ORU_SUCCESS;
    }
    ORU_ENSURE(layout_is_one_of_three(output->offline_tensor->dims_form) && layout_is_one_of_three(xf) &&
               layout_is_one_of_three(wf), ORU_FAIL, "Dims form is not supported for s/w.");
    return ORU_SUCCESS;
}

// Screens the input and weight types for each of four cases. On the host, passing here is not
// enough: superconv_init still asks whether a kernel exists for the pair, and refuses for example
// s32 input with s16 weights in a depthwise layer, which this function lets through.
ORU_RESULT check_superconv_datatype(uint32_t input_type, uint32_t weight_type, bool depthwise, bool incremental,
                                    bool offloaded)
{
    const uint32_t S4 = ORU_DATA_TYPE_S4, S8 = ORU_DATA_TYPE_S8, S16 = ORU_DATA_TYPE_S16, S32 = ORU_DATA_TYPE_S32;
    const uint32_t x = input_type, w = weight_type;
    bool ok;
    const char *fmt;
    if (offloaded && depthwise) {
        ok = (w == S8 && x != S32) || (x == S16 && w == S16);
        fmt = "Invalid activation weight data type mix for offloaded depthwise conv: %d, %d\n";
    } else if (offloaded) {
        ok = ((w == S8 || w == S4) && x != S32) || (x == S16 && w == S16);
        fmt = "Invalid activation weight data type mix for offloaded conv: %d, %d\n";
    } else if (depthwise) {
        ok = (w == S8 && x != S4) || (w == S16 && x != S4 && x != S8);
        fmt = "Invalid activation weight data type mix for sw depthwise conv: %d, %d\n";
    } else {
        // An incremental layer passes with any pair at this point; for host layers
        // get_gemm_helpers makes the real decision during init.
        ok = incremental || (w == S8 && x != S4) || (x == S16 && w == S16);
        fmt = "Invalid activation weight data type mix for sw conv: %d, %d\n";
    }
    if (!ok) {
        printf(fmt, static_cast<int>(x), static_cast<int>(w));
        return ORU_FAIL;
    }
    return ORU_SUCCESS;
}

// Computes the output size along one axis, where a is 0 for height and 1 for width. The result is
// 0 when the window yields no output or the parameters are out of range, so callers can test for a
// value of at least 1.
int64_t conv_window_extent(const conv_window_t *w, int a, int64_t in)
{
    const int64_t k = w->k[a], s = w->s[a], d = w->d[a], ps = w->ps[a], pe = w->pe[a];
    if (in < 1 || k < 1 || s < 1 || d < 1) {
        return 0;
    }
    // Record values are any int32: each step is checked for overflow, and an
    // extent past int32 is none.
    int64_t span = 0;
    int64_t v = 0;
    // The span is the distance from the first to the last kernel element: 2 for a kernel of 3
    // without dilation, 4 with a dilation of 2.
    if (__builtin_mul_overflow(d, k - 1, &span)) {
        return 0;
    }
    if (w->transposed) {
        // Transposed case: 16 inputs with stride 2, kernel 4 and padding 1 on both sides give 15 *
        // 2 + 3 + 1 - 2 = 32 outputs.
        if (__builtin_mul_overflow(in - 1, s, &v) || __builtin_add_overflow(v, span + 1 - ps - pe, &v)) {
            return 0;
        }
    } else {
        const int64_t padded = in + ps + pe;
        // Rejects a window longer than the padded input before dividing. C++ division truncates
        // toward zero, so a slightly negative numerator would otherwise come out as one output.
        if (padded - 1 < span) {
            return 0;
        }
        // For 32 inputs with padding 1 on both sides, kernel 3 and stride 2, this is (34 - 2 - 1)
        // / 2 + 1 = 16.
        v = (padded - span - 1) / s + 1;
    }
    return v >= 1 && v <= INT32_MAX ? v : 0;
}

// Compares the size the window produces with the accumulator, and that size after pooling with the
// output. The width is compared only when check_w is set, because a streaming layer takes its
// columns from a ring and not from one full-width pass.
ORU_RESULT check_window_extents(const char *type, const oru_op_layer *layer, const oru_tensor *x,
                                const oru_tensor *acc, const oru_tensor *out, const conv_window_t *w,
                                uint32_t pool_mode, bool check_w)
{
    uint32_t fh = 1, fw = 1;
    // If pool_factors does not recognise the mode, both factors go back to 1, so the output is
    // compared with the unpooled extent and the divisions below never see a leftover value.
    if (pool_mode != INLINE_POOL_NONE && !oru_postproc::pool_factors(pool_mode, &fh, &fw)) {
        fh = fw = 1;
    }
    const int64_t ih = oru_op_tensor_dim_from_back(x, 2), iw = oru_op_tensor_dim_from_back(x, 1);
    const int64_t eh = conv_window_extent(w, 0, ih), ew = conv_window_extent(w, 1, iw);
    const int64_t ah = oru_op_tensor_dim_from_back(acc, 2), aw = oru_op_tensor_dim_from_back(acc, 1);
    const int64_t oh = oru_op_tensor_dim_from_back(out, 2), ow = oru_op_tensor_dim_from_back(out, 1);
    // The integer division drops an incomplete last window: 7 rows pooled by 2 must give an output
    // of 3 rows.
    const bool rows = eh >= 1 && ah == eh && oh == eh / fh;
    const bool cols = !check_w || (ew >= 1 && aw == ew && ow == ew / fw);
    if (rows && cols) {
        return ORU_SUCCESS;
    }
    char pooled[64] = "";
    if (fh * fw > 1) {
        snprintf(pooled, sizeof(pooled), " (%lld x %lld after inline pooling)", static_cast<long long>(eh / fh),
                 static_cast<long long>(ew / fw));
    }
    printf("%s layer %u: its window over a %lld x %lld input makes %lld x %lld outputs%s, its accumulator holds "
           "%lld x %lld and its output %lld x %lld\n",
           type, static_cast<unsigned>(layer->layer_index), static_cast<long long>(ih), static_cast<long long>(iw),
           static_cast<long long>(eh), static_cast<long long>(ew), pooled, static_cast<long long>(ah),
           static_cast<long long>(aw), static_cast<long long>(oh), static_cast<long long>(ow));
    return ORU_FAIL;
}

// The operator object has a fixed size whatever the record holds or however many inputs there are,
// so both arguments are ignored.
uint32_t superconv_online_size(const oru_op_layer_offline *record, uint32_t input_count)
{
    (void)record;
    (void)input_count;
    return ORU_OP_OBJECT_SIZE(SuperConv);
}

// Fills the operator object from its record. The layer pointer is itself the start of a SuperConv,
// so the storage behind it must have the size that superconv_online_size reports.
ORU_RESULT superconv_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    SuperConv *op = reinterpret_cast<SuperConv *>(layer);
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(SuperConv));
    const oru_op_layer_offline *record = oru_op_get_record(layer, sizeof(SuperConv_Offline));
    // The record lookup is given the full record size, and the null test stands before the props
    // are read, so a short record stops here and the copy below stays inside it.
    ORU_ENSURE(record != nullptr &&
               superlayer_props_read(record, offsetof(SuperConv_Offline, props), &op->props) == ORU_SUCCESS, ORU_FAIL,
               "SUPERCONV record too short.\n");
    memcpy(&op->param, reinterpret_cast<const uint8_t *>(record) + offsetof(SuperConv_Offline, param),
           sizeof(op->param));
    return ORU_SUCCESS;
}

// Validates in stages, and the order counts: ranks before dims are read, group sizes before the
// geometry check that compares against them, and the chosen form before its kernel tests.
// Offloaded layers leave early because the later stages describe host kernels only.
ORU_RESULT superconv_init(oru_op_layer *layer)
{
    const ORU_RESULT base = oru_op_layer_init_base(layer);
    if (base != ORU_SUCCESS) {
        return base;
    }
    SuperConv *op = reinterpret_cast<SuperConv *>(layer);
    oru_tensor *x = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_IN);
    oru_tensor *w = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_WGT);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(x != nullptr && w != nullptr && out != nullptr, ORU_FAIL, "Input, weight or output is null.\n");
    // The stream position of an incremental layer starts at the first column; superconv_reset puts
    // it back to the same place.
    op->frame_index = 0;
    ORU_ENSURE(oru_op_tensor_ndim(x) >= 1, ORU_FAIL, "Invalid input ndim.\n");
    // The group sizes are read from the weight's dims by its rank.
    ORU_ENSURE(oru_op_layer_ranks_usable(layer), ORU_FAIL, "Invalid tensor dimensions.\n");
    const bool offloaded = (layer->flags & ORU_LAYER_FLAG_OFFLOAD) != 0;
    const bool incremental = (layer->flags & ORU_LAYER_FLAG_INCREMENTAL) != 0;
    const bool depthwise = is_depthwise_conv(op->param.group, layer);
    if (check_superconv_layout(x, w, out, depthwise, offloaded) != ORU_SUCCESS) {
        puts("Invalid layout.");
        return ORU_FAIL;
    }
    if (check_superconv_datatype(oru_op_tensor_data_type(x), oru_op_tensor_data_type(w), depthwise, incremental,
                                 offloaded) != ORU_SUCCESS) {
        puts("Invalid datatype.");
        return ORU_FAIL;
    }
    const int32_t group = op->param.group;
    // Ruled out before the modulo operations below, which would divide by zero.
    ORU_ENSURE(group != 0, ORU_FAIL, "Conv layers cannot have 0 number of groups.\n");
    const uint32_t n = oru_op_tensor_ndim(w);
    const int32_t *wd = w->offline_tensor->dims;
    // A single group takes its channel counts straight from the weight, and a weight of lower rank
    // counts as having one filter or one channel.
    if (group == 1) {
        op->cout_per_group = static_cast<uint32_t>(n >= 4 ? wd[n - 4] : 1);
        op->cin_per_group = static_cast<uint32_t>(n >= 4 ? wd[n - 3] : (n == 3 ? wd[0] : 1));
    } else {
        const int32_t c = oru_op_tensor_ndim(x) <= 2 ? 1 : oru_op_tensor_dim_from_back(x, 3);
        // The tests run from left to right, so a negative group or a weight of low rank is refused
        // before its dims are used. An input with 32 channels in 4 groups needs 8 channels per
        // filter, and a 64x8x3x3 weight then gives 16 outputs per group.
        ORU_ENSURE(group > 0 && c % group == 0 && n >= 4 && wd[n - 4] % group == 0 && c / group == wd[n - 3],
                   ORU_FAIL, "Invalid number of groups.\n");
        op->cout_per_group = static_cast<uint32_t>(wd[n - 4] / group);
        op->cin_per_group = static_cast<uint32_t>(wd[n - 3]);
    }
    // acc is whichever tensor the kernel will write, possibly the output itself, while out32 is
    // always the separate input slot. The checks below need both.
    oru_tensor *acc = conv_accumulator(layer, &op->props);
    oru_tensor *out32 = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_OUTPUT32);
    const oru_tensor *bias = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_BIAS);
    const oru_tensor *scale_0 = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_SCALE_0);
    const oru_tensor *scale_1 = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_SCALE_1);
    if (!offloaded &&
        check_superlayer_mode(&op->props, out, acc, scale_0, scale_1, bias) != ORU_SUCCESS) {
        puts("Unsupported superlayer.");
        return ORU_FAIL;
    }
    // A plain offloaded layer is done here. An incremental one continues to the streaming limits
    // first, since those apply on the host and when offloaded alike.
    if (offloaded && !incremental) {
        return ORU_SUCCESS;
    }
    const bool pooling = superlayer_props_inline_pooling_mode(&op->props) != INLINE_POOL_NONE;
    if (incremental) {
        const uint32_t on = oru_op_tensor_ndim(out);
        // The batch dimension exists only from rank 4 upwards, so smaller outputs count as a
        // single batch.
        const bool multi_batch = on >= 4 && on <= 8 && oru_op_tensor_dim_from_back(out, 4) > 1;
        const PoolingParam &p = op->param;
        const bool padded = p.padding_start[1] != 0 || p.padding_start[2] != 0 || p.padding_end[1] != 0 ||
                            p.padding_end[2] != 0;
        ORU_ENSURE(!multi_batch && !padded && !pooling, ORU_FAIL,
                   "Multi-batch, padding and inline pooling not supported in incremental.\n");
        if (offloaded) {
            return ORU_SUCCESS;
        }
    }
    ORU_ENSURE(!(is_1x1_conv(&op->param) && pooling && out32 == nullptr), ORU_FAIL,
               "1x1 conv output32 tensor is null.\n");
    // In exactly these cases conv_accumulator cannot return the output, so the separate s32 tensor
    // has to exist.
    if (oru_op_tensor_data_type(out) != ORU_DATA_TYPE_S32 || pooling) {
        ORU_ENSURE(out32 != nullptr && out32->offline_tensor != nullptr && oru_op_tensor_ndim(out32) >= 1 &&
                   oru_op_tensor_ndim(out32) <= 4, ORU_FAIL, "Invalid output32 tensor.\n");
    }
    const int32_t inputs = oru_op_layer_get_input_count(layer);
    // More than seven inputs means that a patch tensor is supplied. Patches are gathered from the
    // input into it, so both must have elements of the same width.
    if (inputs > 7) {
        const oru_tensor *col = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_COL);
        ORU_ENSURE(col != nullptr, ORU_FAIL, "Superconv im2col sw implementation requires 6 tensors.\n");
        ORU_ENSURE(oru_tensor_offline_get_elem_size(col->offline_tensor) ==
                       oru_tensor_offline_get_elem_size(x->offline_tensor), ORU_FAIL,
                   "x and col elem_size don't match.\n");
    }
    if (incremental) {
        // The incremental form also needs the update tensor, which holds the newly computed column
        // until it is stored in the accumulator.
        ORU_ENSURE(inputs > 8, ORU_FAIL, "Incremental superconv im2col sw implementation requires 7 tensors\n");
        ORU_ENSURE(oru_op_layer_get_input(layer, SUPERCONV_TENSOR_UPDATE) != nullptr, ORU_FAIL,
                   "Update tensor is null.\n");
    }
    const ConvForm form = pick_form(layer, op);
    if (form == ConvForm::Pointwise || form == ConvForm::Im2col || form == ConvForm::Incremental) {
        // The product-based forms need product kernels for the type pair.
        Gemm_Helpers helpers;
        ORU_ENSURE(get_gemm_helpers(x, w, &helpers) == ORU_SUCCESS, ORU_FAIL,
                   "Invalid activation weight data type mix for sw conv: %d, %d\n",
                   static_cast<int>(oru_op_tensor_data_type(x)), static_cast<int>(oru_op_tensor_data_type(w)));
    } else {
        const uint32_t xt = oru_op_tensor_data_type(x), wt = oru_op_tensor_data_type(w);
        // These are the same pairs for which superconv_load2 has a kernel, so a pair accepted here
        // finds one there. A kernel added in one place has to be added in the other.
        const bool kernel_exists = (wt == ORU_DATA_TYPE_S8 && (xt == ORU_DATA_TYPE_S8 || xt == ORU_DATA_TYPE_S16 ||
                                                               xt == ORU_DATA_TYPE_S32)) ||
                                   (wt == ORU_DATA_TYPE_S16 && xt == ORU_DATA_TYPE_S16);
        ORU_ENSURE(kernel_exists, ORU_FAIL, "Invalid activation weight data type mix for sw conv: %d, %d\n",
                   static_cast<int>(xt), static_cast<int>(wt));
    }
    const ORU_RESULT r = check_host_geometry(layer, op, form, x, w, acc);
    if (r != ORU_SUCCESS) {
        return r;
    }
    // Every kernel takes its extents from the tensors: the record's window
    // must make exactly them (the columns of an incremental layer stream).
    const PoolingParam &p = op->param;
    conv_window_t win{};
    // The kernel size comes from the weight's dims, not from the record. The zero initialiser
    // leaves transposed unset, so conv_window_extent takes its ordinary convolution branch.
    win.k[0] = oru_op_tensor_dim_from_back(w, 2), win.k[1] = oru_op_tensor_dim_from_back(w, 1);
    for (int a = 0; a < 2; ++a) {
        // Entry 0 of the record's arrays is skipped, so window axis 0 takes entry 1 for height and
        // axis 1 takes entry 2 for width.
        win.s[a] = p.stride[a + 1], win.d[a] = p.dilation[a + 1];
        win.ps[a] = p.padding_start[a + 1], win.pe[a] = p.padding_end[a + 1];
    }
    return check_window_extents("SUPERCONV", layer, x, acc, out, &win,
                                superlayer_props_inline_pooling_mode(&op->props), !incremental);
}

// Picks the kernel pointer that superconv_forward later calls for the Depthwise and Direct forms.
// Offloaded layers get no pointer, as their work is not done by these kernels.
ORU_RESULT superconv_load2(oru_op_layer *layer)
{
    oru_tensor *x = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_IN);
    oru_tensor *w = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_WGT);
    if (x == nullptr || w == nullptr) {
        return ORU_FAIL;
    }
    if ((layer->flags & ORU_LAYER_FLAG_OFFLOAD) != 0) {
        return ORU_SUCCESS;
    }
    SuperConv *op = reinterpret_cast<SuperConv *>(layer);
    const uint32_t xt = oru_op_tensor_data_type(x), wt = oru_op_tensor_data_type(w);
    const bool w8 = wt == ORU_DATA_TYPE_S8, w16 = wt == ORU_DATA_TYPE_S16;
    if (is_depthwise_conv(op->param.group, layer)) {
        conv_depthwise_helper_intf k = nullptr;
        if (xt == ORU_DATA_TYPE_S8 && w8) {
            k = conv_depthwise_s8_s8_default;
        } else if (xt == ORU_DATA_TYPE_S16 && w8) {
            k = conv_depthwise_s16_s8_default;
        } else if (xt == ORU_DATA_TYPE_S32 && w8) {
            k = conv_depthwise_s32_s8_default;
        } else if (xt == ORU_DATA_TYPE_S16 && w16) {
            k = conv_depthwise_s16_s16_default;
        }
        // The pointer is stored even when it is null. Forward tests it before the call, so a layer
        // whose types have no kernel fails instead of jumping through null.
        op->fptr._conv_depthwise_helper_intf = k;
        return k != nullptr ? ORU_SUCCESS : ORU_FAIL;
    }
    // Forward calls the point-wise and incremental kernels by name, so there is no pointer to
    // choose.
    if (is_1x1_conv(&op->param) || (layer->flags & ORU_LAYER_FLAG_INCREMENTAL) != 0) {
        return ORU_SUCCESS;
    }
    // This choice is also made for a layer that has a patch tensor, although forward calls the
    // pointer only in the Direct form.
    conv2d_intf k = nullptr;
    if (xt == ORU_DATA_TYPE_S8 && w8) {
        k = conv2d_chan_first_s8_s8_default;
    } else if (xt == ORU_DATA_TYPE_S16 && w8) {
        k = conv2d_chan_first_s16_s8_default;
    } else if (xt == ORU_DATA_TYPE_S16 && w16) {
        k = conv2d_chan_first_s16_s16_default;
    } else if (xt == ORU_DATA_TYPE_S32 && w8) {
        k = conv2d_chan_first_s32_s8_default;
    }
    op->fptr._conv2d = k;
    return k != nullptr ? ORU_SUCCESS : ORU_FAIL;
}

// Starts a new stream: the next incremental frame goes to column 0 again. On the host, the values
// already in the accumulator are not cleared. Offloaded layers hand the rest of the reset to the
// adaptor.
ORU_RESULT superconv_reset(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    reinterpret_cast<SuperConv *>(layer)->frame_index = 0;
    if ((layer->flags & ORU_LAYER_FLAG_OFFLOAD) != 0) {
        return oru_adaptor_reset_legacy(layer);
    }
    return ORU_SUCCESS;
}

// Runs the chosen kernel into the accumulator and then lets apply_pp turn the int32 values into
// the output. Most forms process the whole accumulator, whereas an incremental call computes and
// post-processes a single column. Extents come from the accumulator, which init has already
// matched against the record's window.
ORU_RESULT superconv_forward(oru_op_layer *layer)
{
    oru_tensor *x = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_IN);
    oru_tensor *w = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_WGT);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (x == nullptr || w == nullptr || out == nullptr) {
        return ORU_FAIL;
    }
    SuperConv *op = reinterpret_cast<SuperConv *>(layer);
    const int16_t *nwz = negated_weight_zeros(layer, &op->props);
    oru_tensor *acc = conv_accumulator(layer, &op->props);
    if (acc == nullptr || acc->offline_tensor == nullptr) {
        return ORU_FAIL;
    }
    const uint32_t k = oru_op_tensor_ndim(acc);
    if (k > 5) {
        return ORU_FAIL;
    }
    const int32_t out_h = oru_op_tensor_dim_from_back(acc, 2);
    const int32_t out_w = oru_op_tensor_dim_from_back(acc, 1);
    const int32_t channels = oru_op_tensor_dim_from_back(acc, 3);
    // By default post-processing covers the entire accumulator; the incremental case narrows the
    // range to the column it has just written.
    uint32_t offset = 0;
    uint32_t count = oru_op_tensor_elements(acc);
    oru_tensor *col = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_COL);
    ORU_RESULT r = ORU_FAIL;
    switch (pick_form(layer, op)) {
    case ConvForm::Depthwise:
        r = op->fptr._conv_depthwise_helper_intf != nullptr
                ? op->fptr._conv_depthwise_helper_intf(x, acc, w, nwz, &op->param)
                : ORU_FAIL;
        break;
    case ConvForm::Pointwise:
        r = conv_1x1_default(layer, x, acc, w, nwz, &op->param);
        break;
    case ConvForm::Direct:
        r = op->fptr._conv2d != nullptr
                ? op->fptr._conv2d(x, acc, w, nwz, &op->param, op->cin_per_group, op->cout_per_group)
                : ORU_FAIL;
        break;
    case ConvForm::Im2col:
        r = conv2d_with_im2col_default(x, col, acc, w, nwz, &op->param);
        break;
    case ConvForm::Incremental: {
        oru_tensor *update = oru_op_layer_get_input(layer, SUPERCONV_TENSOR_UPDATE);
        // Besides the missing tensor, this keeps a width of zero away from the modulo by out_w
        // below.
        if (update == nullptr || out_w < 1) {
            return ORU_FAIL;
        }
        // The input's width acts as a ring of columns. The base is where this frame's window
        // begins: with stride 2 and a ring of 5, frame 4 starts at 8 % 5 = 3. The product is taken
        // in 64 bits before the remainder.
        const int32_t ring = oru_op_tensor_ndim(x) == 0 ? 0 : oru_op_tensor_dim_from_back(x, 1);
        const int32_t frame_base =
            ring > 0 ? static_cast<int32_t>((static_cast<int64_t>(op->frame_index) * op->param.stride[2]) % ring) : 0;
        r = conv2d_with_im2col_incremental_default(layer, x, col, update, w, nwz, &op->param, out_h, out_w,
                                                   frame_base);
        if (r != ORU_SUCCESS) {
            return r;
        }
        // The output columns form a ring too: with a width of 4, frame 5 overwrites column 1. The
        // value is saved before the counter moves on, because the offset below needs the column of
        // this frame.
        const int32_t column = op->frame_index % out_w;
        r = conv_im2col_update_output(channels, out_h, column, update->data, acc);
        if (r != ORU_SUCCESS) {
            return r;
        }
        // The column and the window base repeat every out_w x ring frames:
        // the counter stays within that period so it never overflows.
        const int64_t period = static_cast<int64_t>(out_w) * (ring > 0 ? ring : 1);
        // The counter advances only after the kernel and the column update have succeeded, so a
        // failure in either leaves the layer at the same frame. With 4 output columns and a ring
        // of 6 the period is 24, and frame 23 is followed by 0.
        op->frame_index = static_cast<int32_t>((static_cast<int64_t>(op->frame_index) + 1) % period);
        // Offset and count are in elements. In NWHC order a column's rows and channels lie
        // together, so with 8 rows and 16 channels column 3 starts at 384 and covers 128 values.
        offset = static_cast<uint32_t>(column) * static_cast<uint32_t>(out_h) * static_cast<uint32_t>(channels);
        count = static_cast<uint32_t>(out_h) * static_cast<uint32_t>(channels);
        break;
    }
    }
    if (r != ORU_SUCCESS) {
        return r;
    }
    // Reached only if the kernel succeeded, so a failed convolution is never converted into
    // output. If the output is itself the accumulator, both arguments are the same tensor.
    return apply_pp(out, acc, oru_op_layer_get_input(layer, SUPERCONV_TENSOR_SCALE_0),
                    oru_op_layer_get_input(layer, SUPERCONV_TENSOR_SCALE_1),
                    oru_op_layer_get_input(layer, SUPERCONV_TENSOR_BIAS), &op->props,
                    static_cast<int32_t>(layer->flags & ORU_LAYER_FLAG_INCREMENTAL), offset, count);
}

// SUPERDECONV: load, init checks, kernel selection and forward of the
// transposed convolution.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include "oru_op_superdeconv.h"

#include <cstdio>
#include <cstring>

#include "oru_log.h"
#include "oru_op_common.h"
#include "oru_op_superconv.h"
#include "q_vector_lib.h"

namespace {

// Gives the s8 dot product the untyped signature of the _dot helper, so superdeconv_load2 can pick
// a routine by input type and the kernels need no type switch. The sum comes back in 64 bits.
int64_t dot_s8_s8(const void *pixel, const void *weights, int32_t len)
{
    return q_vector_dot_s8_s8_out_s64_default(static_cast<const int8_t *>(pixel), static_cast<const int8_t *>(weights),
                                              len);
}

// The counterpart for s16 input. The weights stay s8, the one weight type superdeconv_load2
// accepts.
int64_t dot_s16_s8(const void *pixel, const void *weights, int32_t len)
{
    return q_vector_dot_s16_s8_out_s64_default(static_cast<const int16_t *>(pixel),
                                               static_cast<const int8_t *>(weights), len);
}

// Adds into acc rather than overwriting it, so the caller must have set acc to its starting value.
void row_sum_s8(int32_t *acc, const void *pixel, int32_t len)
{
    q_vector_row_sum_s8_out_s32_inplace_default(acc, static_cast<const int8_t *>(pixel), len);
}

void row_sum_s16(int32_t *acc, const void *pixel, int32_t len)
{
    q_vector_row_sum_s16_out_s32_inplace_default(acc, static_cast<const int16_t *>(pixel), len);
}

// The accumulator: the output when it is s32 and no inline pooling is asked,
// else the output32 input.
oru_tensor *deconv_accumulator(oru_op_layer *layer, const SuperLayerProps *props)
{
    // Returning the output itself means the kernel's raw sums and the post-processed result share
    // one buffer. The result is null when the output does not qualify and the layer has no
    // output32 input; superdeconv_forward tests for that.
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (out != nullptr && oru_op_tensor_data_type(out) == ORU_DATA_TYPE_S32 &&
        superlayer_props_inline_pooling_mode(props) == INLINE_POOL_NONE) {
        return out;
    }
    return oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_OUTPUT32);
}

// A longer tensor passes, since count is a lower bound. The data pointer is not looked at, so
// callers that read or write the values test it themselves.
bool holds_s32(const oru_tensor *t, uint64_t count)
{
    return t != nullptr && t->offline_tensor != nullptr && oru_op_tensor_data_type(t) == ORU_DATA_TYPE_S32 &&
           oru_op_tensor_elements(t) >= count;
}

// The gather form's tensors against the geometry: weights [Cout, C, kH, kW],
// weight sums [Cout, x, kH, kW], maps long enough and every non-negative map
// entry inside the input.
ORU_RESULT check_gather_form(const oru_tensor *in, const oru_tensor *wgt, const oru_tensor *acc,
                             const oru_tensor *wsum, const oru_tensor *map_w, const oru_tensor *map_h,
                             const PoolingParamConvT *p)
{
    // Positions count from the end starting at 1: width 1, height 2, channels 3, batch 4. This
    // gives the same extents whether or not a leading batch dimension is present.
    const int32_t c = oru_op_tensor_dim_from_back(in, 3);
    const int32_t hi = oru_op_tensor_dim_from_back(in, 2);
    const int32_t wi = oru_op_tensor_dim_from_back(in, 1);
    const int32_t cout = oru_op_tensor_dim_from_back(acc, 3);
    const int32_t ho = oru_op_tensor_dim_from_back(acc, 2);
    const int32_t wo = oru_op_tensor_dim_from_back(acc, 1);
    // Slot 1 of the window arrays is the height and slot 2 the width; slot 0 is not used here.
    const int32_t kh = p->kernel[1];
    const int32_t kw = p->kernel[2];
    // This form handles a single image, hence the batch of 1. Kernel and dilation of at least 1
    // also keep the map lengths computed below from falling under the output extents.
    ORU_ENSURE(map_w != nullptr && map_h != nullptr && kh >= 1 && kw >= 1 && p->dilation[1] >= 1 &&
               p->dilation[2] >= 1 && oru_op_tensor_dim_from_back(in, 4) == 1 && oru_op_tensor_ndim(wgt) == 4 &&
               wgt->offline_tensor->dims[0] == cout && wgt->offline_tensor->dims[1] == c &&
               wgt->offline_tensor->dims[2] == kh && wgt->offline_tensor->dims[3] == kw &&
               oru_op_tensor_ndim(wsum) == 4 && oru_op_tensor_data_type(wsum) == ORU_DATA_TYPE_S32 &&
               wsum->offline_tensor->dims[0] == cout && wsum->offline_tensor->dims[2] == kh &&
               wsum->offline_tensor->dims[3] == kw, ORU_FAIL,
               "SUPERDECONV gather form does not fit: kernel %dx%d, %d channels, %d output channels\n", kh, kw, c,
               cout);
    // A map needs an entry for the last output position plus the offset of the last tap. With wo =
    // 8, kw = 3 and dilation 2 that is 8 + 2 * 2 = 12 entries, the last index being 7 + 4 = 11.
    // The product is taken in 64 bits so that a large dilation cannot overflow.
    const int64_t need_w = static_cast<int64_t>(wo) + static_cast<int64_t>(kw - 1) * p->dilation[2];
    const int64_t need_h = static_cast<int64_t>(ho) + static_cast<int64_t>(kh - 1) * p->dilation[1];
    // Length and data pointers are settled before the loops below read the maps.
    ORU_ENSURE(holds_s32(map_w, static_cast<uint64_t>(need_w)) && holds_s32(map_h, static_cast<uint64_t>(need_h)) &&
               map_w->data != nullptr && map_h->data != nullptr, ORU_FAIL,
               "SUPERDECONV index maps too short: need %lld and %lld entries\n", static_cast<long long>(need_w),
               static_cast<long long>(need_h));
    // The maps are checked here once and trusted by every execution: only
    // the model's constant data keeps the values checked.
    ORU_ENSURE(oru_op_tensor_is_constant(map_w) && oru_op_tensor_is_constant(map_h), ORU_FAIL,
               "SUPERDECONV index maps must be constant data (tensors %u and %u)\n", map_w->offline_tensor->index,
               map_h->offline_tensor->index);
    const int32_t *mw = reinterpret_cast<const int32_t *>(map_w->data);
    const int32_t *mh = reinterpret_cast<const int32_t *>(map_h->data);
    // Only the upper bound is tested: with wi = 10 an entry of 10 fails, while -1 passes. Entries
    // past need_w are not examined.
    for (int64_t i = 0; i < need_w; ++i) {
        ORU_ENSURE(mw[i] < wi, ORU_FAIL,
                   "SUPERDECONV column index %d at %lld outside the input width %d\n", mw[i],
                   static_cast<long long>(i), wi);
    }
    for (int64_t i = 0; i < need_h; ++i) {
        ORU_ENSURE(mh[i] < hi, ORU_FAIL,
                   "SUPERDECONV row index %d at %lld outside the input height %d\n", mh[i], static_cast<long long>(i),
                   hi);
    }
    return ORU_SUCCESS;
}

// The scatter form's tensors: weights [Cout, Cin, kH, kW], a batch either of
// 1 or directly outside the channels, and an update tensor for one product.
ORU_RESULT check_scatter_form(const oru_tensor *in, const oru_tensor *wgt, const oru_tensor *acc,
                              const oru_tensor *update)
{
    // The batch matters here because the update tensor must hold one value per image and output
    // channel: batch 2 with 16 output channels needs at least 32 s32 values.
    const int32_t batch = oru_op_tensor_dim_from_back(in, 4);
    const int32_t cout = oru_op_tensor_dim_from_back(acc, 3);
    // holds_s32 comes before the data test and also rejects a missing update tensor, so
    // update->data is not read through a null pointer. The count is multiplied in 64 bits.
    ORU_ENSURE(oru_op_tensor_ndim(wgt) == 4 && wgt->offline_tensor->dims[0] == cout &&
               wgt->offline_tensor->dims[1] == oru_op_tensor_dim_from_back(in, 3) &&
               oru_op_tensor_dim_from_back(acc, 4) == batch &&
               (batch == 1 || in->offline_tensor->dims_form == 0x21430u) &&
               holds_s32(update, static_cast<uint64_t>(batch) * static_cast<uint64_t>(cout)) &&
               update->data != nullptr, ORU_FAIL,
               "SUPERDECONV scatter form does not fit: batch %d, %d input and %d output channels\n", batch,
               oru_op_tensor_dim_from_back(in, 3), cout);
    return ORU_SUCCESS;
}

}  // namespace

// The presence of weight_sum decides which rule applies: with it, all four tensors must be NWHC;
// without it, the weights must have form 0x21430 and input and output must agree on one of two
// forms. x, w and output must be non-null and carry their offline descriptors.
ORU_RESULT check_superdeconv_layout(const oru_tensor *x, const oru_tensor *w, const oru_tensor *output,
                                    const oru_tensor *weight_sum, bool offloaded)
{
    // An offloaded layer does not run the host kernels, so their layout limits do not apply to it.
    if (offloaded) {
        return ORU_SUCCESS;
    }
    const uint32_t xf = x->offline_tensor->dims_form;
    const uint32_t wf = w->offline_tensor->dims_form;
    const uint32_t of = output->offline_tensor->dims_form;
    if (weight_sum != nullptr) {
        ORU_ENSURE(xf == ORU_DIMS_FORM_NWHC && wf == ORU_DIMS_FORM_NWHC && of == ORU_DIMS_FORM_NWHC &&
                   weight_sum->offline_tensor->dims_form == ORU_DIMS_FORM_NWHC, ORU_FAIL,
                   "Dims form is not supported for deconv s/w using conv impl.\n");
        return ORU_SUCCESS;
    }
    // Input and output have to match each other: NWHC input with a 0x21430 output is refused.
    const bool ok = (xf == 0x21430u && wf == 0x21430u && of == 0x21430u) ||
                    (xf == ORU_DIMS_FORM_NWHC && wf == 0x21430u && of == ORU_DIMS_FORM_NWHC);
    ORU_ENSURE(ok, ORU_FAIL, "Dims form is not supported for deconv s/w using gemm impl.\n");
    return ORU_SUCCESS;
}

// The size is fixed, so neither the record nor the input count is consulted. superdeconv_load
// stores the same value in layer->size.
uint32_t superdeconv_online_size(const oru_op_layer_offline *record, uint32_t input_count)
{
    (void)record;
    (void)input_count;
    return ORU_OP_OBJECT_SIZE(SuperDeConv);
}

// Copies the props and the window parameters from the record into the object. superdeconv_init and
// superdeconv_forward work from these copies, so this has to succeed before either runs.
ORU_RESULT superdeconv_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    SuperDeConv *op = reinterpret_cast<SuperDeConv *>(layer);
    // The size field is 16 bits wide, so the object size has to stay within int16_t.
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(SuperDeConv));
    const oru_op_layer_offline *record = oru_op_get_record(layer, sizeof(SuperDeConv_Offline));
    // The null test comes first and stops the evaluation, so the props are read only from a record
    // at least as long as SuperDeConv_Offline.
    ORU_ENSURE(record != nullptr &&
               superlayer_props_read(record, offsetof(SuperDeConv_Offline, props), &op->props) == ORU_SUCCESS, ORU_FAIL,
               "SUPERDECONV record too short.\n");
    // A byte copy from an offset puts no alignment demand on the record.
    memcpy(&op->param, reinterpret_cast<const uint8_t *>(record) + offsetof(SuperDeConv_Offline, param),
           sizeof(op->param));
    return ORU_SUCCESS;
}

// Runs the cheap null, rank and layout checks first, lets offloaded layers leave, and then proves
// the tensors against the geometry for the host kernels. The form chosen here must agree with the
// one superdeconv_forward derives from the same inputs.
ORU_RESULT superdeconv_init(oru_op_layer *layer)
{
    const ORU_RESULT base = oru_op_layer_init_base(layer);
    if (base != ORU_SUCCESS) {
        return base;
    }
    SuperDeConv *op = reinterpret_cast<SuperDeConv *>(layer);
    oru_tensor *in = oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_IN);
    oru_tensor *wgt = oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_WGT);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(in != nullptr && wgt != nullptr && out != nullptr, ORU_FAIL, "Input, weight or output is null.\n");
    oru_tensor *acc = deconv_accumulator(layer, &op->props);
    if (oru_op_tensor_ndim(in) == 0) {
        printf("Invalid input ndim");
        fflush(stdout);
        return ORU_FAIL;
    }
    const bool offloaded = (layer->flags & ORU_LAYER_FLAG_OFFLOAD) != 0;
    oru_tensor *wsum = oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_WEIGHT_SUM);
    if (check_superdeconv_layout(in, wgt, out, wsum, offloaded) != ORU_SUCCESS) {
        return ORU_FAIL;
    }
    // From here on the checks concern what the host kernels touch: accumulator, zero points, maps,
    // update tensor and window.
    if (offloaded) {
        return ORU_SUCCESS;
    }
    if (check_superlayer_mode(&op->props, out, acc, oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_SCALE_0),
                              oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_SCALE_1),
                              oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_BIAS)) != ORU_SUCCESS) {
        puts("Unsupported superlayer.");
        return ORU_FAIL;
    }
    // The kernels index the accumulator, the maps and the per-channel zero
    // points by the geometry; everything they reach must exist.
    ORU_ENSURE(oru_op_tensor_data_type(acc) == ORU_DATA_TYPE_S32 && oru_op_tensor_ndim(acc) >= 3 &&
               oru_op_tensor_ndim(acc) <= 4 && oru_op_tensor_elements(out) == oru_op_tensor_elements(acc), ORU_FAIL,
               "SUPERDECONV accumulator does not fit: %u values for an output of %u\n", oru_op_tensor_elements(acc),
               oru_op_tensor_elements(out));
    const oru_tensor *scale_0 = oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_SCALE_0);
    // In this mode scale_0 carries s16 weight zero points, which superdeconv_forward hands to the
    // kernel as nwz. One value per output channel is required, so 32 output channels need at least
    // 32 values. A missing scale_0 passes and leaves nwz null.
    if (superlayer_props_dequant_mode(&op->props) == DEQUANT_MODE_BN_AND_WEIGHTMEAN_PERCHANNEL_ASYM &&
        scale_0 != nullptr &&
        (oru_op_tensor_data_type(scale_0) != ORU_DATA_TYPE_S16 ||
         oru_op_tensor_elements(scale_0) < static_cast<uint32_t>(oru_op_tensor_dim_from_back(acc, 3)))) {
        puts("SUPERDECONV weight zero points do not cover the output channels");
        return ORU_FAIL;
    }
    oru_tensor *map_w = oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_INPUT_EXT_INDICES_W);
    oru_tensor *map_h = oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_INPUT_EXT_INDICES_H);
    // Any one of the three tensors marks the layer as gather form, so a half-supplied set is
    // rejected instead of being taken for the scatter form. Missing weight sums are caught just
    // below, missing maps in check_gather_form.
    const bool gather = wsum != nullptr || map_w != nullptr || map_h != nullptr;
    ORU_RESULT r = ORU_FAIL;
    if (gather) {
        ORU_ENSURE(wsum != nullptr, ORU_FAIL, "SUPERDECONV index maps without weight sums\n");
        r = check_gather_form(in, wgt, acc, wsum, map_w, map_h, &op->param);
    } else {
        r = check_scatter_form(in, wgt, acc, oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_UPDATE));
    }
    if (r != ORU_SUCCESS) {
        return r;
    }
    // Both forms take the output extents from the accumulator: the record's
    // transposed window must make exactly them (the gather form's taps are the
    // record's kernel, the scattered form's the weight's).
    const PoolingParamConvT &p = op->param;
    conv_window_t win{};
    win.transposed = true;
    // In the window, index 0 is the height and index 1 the width. For weights [Cout, Cin, kH, kW],
    // position 2 from the back is kH and position 1 is kW.
    win.k[0] = gather ? p.kernel[1] : oru_op_tensor_dim_from_back(wgt, 2);
    win.k[1] = gather ? p.kernel[2] : oru_op_tensor_dim_from_back(wgt, 1);
    // The record's arrays start one slot earlier than the window's: a = 0 takes slot 1, the
    // height, and a = 1 takes slot 2, the width.
    for (int a = 0; a < 2; ++a) {
        win.s[a] = p.stride[a + 1], win.d[a] = p.dilation[a + 1];
        win.ps[a] = p.padding_start[a + 1], win.pe[a] = p.padding_end[a + 1];
    }
    return check_window_extents("SUPERDECONV", layer, in, acc, out, &win,
                                superlayer_props_inline_pooling_mode(&op->props), true);
}

// Fills the helper tables from the tensor types. The weights are s8 in both cases, so only the dot
// product and the row sum depend on the input type, s8 or s16.
ORU_RESULT superdeconv_load2(oru_op_layer *layer)
{
    oru_tensor *in = oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_IN);
    oru_tensor *wgt = oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_WGT);
    if (in == nullptr || wgt == nullptr) {
        return ORU_FAIL;
    }
    SuperDeConv *op = reinterpret_cast<SuperDeConv *>(layer);
    ConvTranspose_Helpers &h = op->convtrans_helpers;
    ORU_ENSURE(oru_op_tensor_data_type(wgt) == ORU_DATA_TYPE_S8, ORU_FAIL, "Unspported weight type for super deconv\n");
    h._update_output = update_output_s32;
    h._sum_col_a_convt = sum_col_A_s32_s8;
    if (oru_op_tensor_data_type(in) == ORU_DATA_TYPE_S8) {
        h._dot = dot_s8_s8;
        h._row_sum_inplace = row_sum_s8;
    } else if (oru_op_tensor_data_type(in) == ORU_DATA_TYPE_S16) {
        h._dot = dot_s16_s8;
        h._row_sum_inplace = row_sum_s16;
    } else {
        puts("Unspported input type for super deconv");
        return ORU_FAIL;
    }
    // Fetched for the gather form too, so a type pair without gemm helpers fails the load
    // whichever form the layer uses.
    ORU_ENSURE(get_gemm_helpers(in, wgt, &op->gemm_helpers) == ORU_SUCCESS, ORU_FAIL,
               "Failed to get gemm helpers for super deconv\n");
    return ORU_SUCCESS;
}

// Runs in two stages: a kernel writes raw s32 sums to the accumulator, then apply_pp turns them
// into the output. It relies on superdeconv_load2 having filled both helper tables.
ORU_RESULT superdeconv_forward(oru_op_layer *layer)
{
    oru_tensor *in = oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_IN);
    oru_tensor *wgt = oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_WGT);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (in == nullptr || wgt == nullptr || out == nullptr) {
        return ORU_FAIL;
    }
    SuperDeConv *op = reinterpret_cast<SuperDeConv *>(layer);
    const oru_tensor *scale_0 = oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_SCALE_0);
    // Stays null unless the per-channel asymmetric mode is set and scale_0 exists, because in
    // other modes scale_0 does not hold s16 zero points.
    const int16_t *nwz = nullptr;
    if (scale_0 != nullptr &&
        superlayer_props_dequant_mode(&op->props) == DEQUANT_MODE_BN_AND_WEIGHTMEAN_PERCHANNEL_ASYM) {
        nwz = reinterpret_cast<const int16_t *>(scale_0->data);
    }
    oru_tensor *acc = deconv_accumulator(layer, &op->props);
    if (acc == nullptr) {
        return ORU_FAIL;
    }
    oru_tensor *update = oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_UPDATE);
    oru_tensor *map_w = oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_INPUT_EXT_INDICES_W);
    oru_tensor *map_h = oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_INPUT_EXT_INDICES_H);
    oru_tensor *wsum = oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_WEIGHT_SUM);
    // The gather form takes precedence when all three of its tensors exist, even if an update
    // tensor is also present. Without them the update tensor is required as scratch space for the
    // scatter form.
    const bool gather = map_w != nullptr && map_h != nullptr && wsum != nullptr;
    if (update == nullptr && !gather) {
        return ORU_FAIL;
    }
    ORU_ENSURE(oru_op_tensor_ndim(acc) <= 5, ORU_FAIL, "Invalid output32 tensor dimension\n");
    const ORU_RESULT r = gather ? convtranspose_conv(in, wgt, acc, wsum, nwz, map_w, map_h, &op->param,
                                                     &op->convtrans_helpers)
                                : convtranspose_gemm(in, wgt, update, acc, nwz, &op->param, &op->convtrans_helpers,
                                                     &op->gemm_helpers);
    if (r != ORU_SUCCESS) {
        return r;
    }
    // Must follow the kernel, since it reads the finished accumulator. When the accumulator is the
    // output itself, source and destination are the same tensor.
    return apply_pp(out, acc, scale_0, oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_SCALE_1),
                    oru_op_layer_get_input(layer, SUPERDECONV_TENSOR_BIAS), &op->props, 0, 0,
                    oru_op_tensor_elements(out));
}

// Legacy layer translation of the convolution family: convolution, transposed
// convolution, max and average pooling, global average pooling, per-channel
// post-processing and image scaling.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstring>

#include "oru_adaptor_translate_internal.h"
#include "oru_log.h"

namespace adaptor_tr {

namespace {

// DIRECTPP's accumulator input: the host widens its input into it and runs
// the post-processing over it.
constexpr int32_t DIRECTPP_ACCUMULATOR = 5;

using hal_legacy::kesu_hal_super_op_conv;
using hal_legacy::kesu_hal_super_op_cv;

// Slots of the HAL tensors behind the record: input first, weight second,
// output last.
struct conv_slots {
    hal_tensor *in, *weight, *out;
};

conv_slots slots_of(adaptor_translate *tr, uint32_t record_size, uint32_t count)
{
    hal_tensor *s = block_slots(tr, record_size);
    return conv_slots{&s[0], &s[1], &s[count - 1]};
}

const oru_tensor *input(const adaptor_translate *tr, int32_t i) { return oru_op_layer_get_input(tr->oru_layer, i); }
const oru_tensor *output0(const adaptor_translate *tr) { return oru_op_layer_get_output(tr->oru_layer, 0); }

bool is_conv_weight_form(uint32_t f)
{
    return f == ORU_DIMS_FORM_NWHC || f == ORU_DIMS_FORM_NHWC || f == ORU_DIMS_FORM_NCWH;
}

// The props of a layer kept only in its GRAPH record (the 40 bytes after the
// record head); 1 when the record is missing or too short.
ORU_RESULT record_props(const oru_op_layer *layer, SuperLayerProps *props)
{
    const oru_op_layer_offline *rec = layer->offline_layer_ptr;
    ORU_ENSURE(rec != nullptr && rec->size >= 0 &&
                   static_cast<uint64_t>(rec->size) >= sizeof(oru_op_layer_offline) + sizeof(SuperLayerProps),
               ORU_FAIL, "Layer %u has no post-processing properties in its record\n", layer->layer_index);
    std::memcpy(props, reinterpret_cast<const uint8_t *>(rec) + sizeof(oru_op_layer_offline), sizeof(*props));
    return ORU_SUCCESS;
}

// The host computes into a layer's accumulator, when it is not the output,
// and takes the extents of the window from it; the cores write the output
// directly (whose extents the HAL checks against the record). An accumulator
// of other rows or columns than the record makes over the input would have
// the host compute something else: the layer is refused, as the host refuses
// it. The extents are the node's own rule (strides and dilations of 0 taken
// as 1); the columns of an incremental layer stream and are not checked.
ORU_RESULT check_accumulator(const adaptor_translate *tr, const char *type, const oru_tensor *acc, int32_t kh,
                             int32_t kw, const PoolingParam *p, bool transposed)
{
    const oru_tensor *in = input(tr, 0), *out = output0(tr);
    if (acc == nullptr || acc == out || acc->offline_tensor == nullptr) return ORU_SUCCESS;
    int32_t xd[4], ad[4];
    oru_tensor_offline_expand_dims(in->offline_tensor, 4, xd);
    oru_tensor_offline_expand_dims(acc->offline_tensor, 4, ad);
    const bool incremental = (tr->oru_layer->flags & ORU_LAYER_FLAG_INCREMENTAL) != 0;
    uint32_t want[2] = {0, 0};
    for (int a = 0; a < 2; ++a) {
        const int64_t k = a == 0 ? kh : kw;
        const int64_t s = p->stride[a + 1] == 0 ? 1 : p->stride[a + 1];
        const int64_t d = p->dilation[a + 1] == 0 ? 1 : p->dilation[a + 1];
        int64_t pad = static_cast<int64_t>(p->padding_start[a + 1]) + p->padding_end[a + 1];
        // A transposed window pads by (k - 1) d - p on each side.
        if (transposed) pad = 2 * (k - 1) * d - pad;
        if (s > 0xFF || d > 0xFF || pad < INT32_MIN || pad > INT32_MAX) return ORU_SUCCESS;  // refused by the HAL
        want[a] = hal_legacy::conv_out_dim(xd[2 + a], static_cast<int32_t>(k), static_cast<int32_t>(s),
                                           static_cast<int32_t>(pad), static_cast<int32_t>(d), 0, transposed ? 1 : 0);
    }
    const bool rows = static_cast<uint32_t>(ad[2]) == want[0];
    const bool cols = incremental || static_cast<uint32_t>(ad[3]) == want[1];
    ORU_ENSURE(rows && cols, ORU_FAIL,
               "%s layer %u: its accumulator of %d x %d is not the %u x %u that its record makes over its %d x %d "
               "input\n",
               type, static_cast<unsigned>(tr->oru_layer->layer_index), ad[2], ad[3], want[0], want[1], xd[2], xd[3]);
    return ORU_SUCCESS;
}

// The cores read one bias value per output channel from the bias address;
// the host adds the tensor's values (one value to every channel). A bias of
// another count than the channels would be read past its tensor or computed
// differently: it is refused.
ORU_RESULT check_bias_channels(const adaptor_translate *tr, const char *type, const oru_tensor *bias, int32_t channels)
{
    if (bias == nullptr || bias->offline_tensor == nullptr) return ORU_SUCCESS;
    const uint32_t n = oru_tensor_offline_get_elements(bias->offline_tensor);
    ORU_ENSURE(channels > 0 && n == static_cast<uint32_t>(channels), ORU_FAIL,
               "%s layer %u: a bias of %u values over %d output channels; the accelerator adds one per channel\n",
               type, static_cast<unsigned>(tr->oru_layer->layer_index), n, channels);
    return ORU_SUCCESS;
}

// Extent of a tensor's innermost dimension with more than one element (1
// when there is none): the channels a per-channel vector runs over on the
// host, which applies a vector of C values to runs of C values in memory.
int32_t innermost_extent(const oru_tensor_offline *t)
{
    const uint32_t n = oru_tensor_offline_get_ndim(t);
    if (n > ORU_TENSOR_MAX_DIMS) return 0;
    int32_t extent = 1, best_slot = -1;
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t slot = static_cast<int32_t>(oru_tensor_offline_get_slot(t, 5u - n + i));
        if (t->dims[i] != 1 && slot > best_slot) best_slot = slot, extent = t->dims[i];
    }
    return extent;
}

// A window of no taps, steps of zero or more than two axes has no meaning
// for the host, which refuses the layer; the nodes would take zero as one.
// The same layer is refused here.
ORU_RESULT check_window_fields(const adaptor_translate *tr, const char *type, const PoolingParam *p, bool kernel)
{
    bool ok = p->ndim <= 2;
    for (int a = 1; a <= 2; ++a) ok = ok && p->stride[a] >= 1 && p->dilation[a] >= 1 && (!kernel || p->kernel[a] >= 1);
    ORU_ENSURE(ok, ORU_FAIL,
               "%s layer %u: window of %d axes, kernel %d x %d, stride %d x %d, dilation %d x %d has no extent\n", type,
               static_cast<unsigned>(tr->oru_layer->layer_index), static_cast<int>(p->ndim),
               static_cast<int>(p->kernel[1]), static_cast<int>(p->kernel[2]), static_cast<int>(p->stride[1]),
               static_cast<int>(p->stride[2]), static_cast<int>(p->dilation[1]), static_cast<int>(p->dilation[2]));
    return ORU_SUCCESS;
}

// Groups of a convolution: one, or a count dividing the input and output
// channels with the weight holding the input channels of one group (the
// host refuses any other count).
ORU_RESULT check_groups(const adaptor_translate *tr, const char *type, int32_t group, const int32_t xd[4],
                        const int32_t wd[4], bool transposed)
{
    bool ok = group >= 1;
    if (ok && group > 1 && !transposed) ok = xd[1] % group == 0 && wd[0] % group == 0 && xd[1] / group == wd[1];
    ORU_ENSURE(ok, ORU_FAIL, "%s layer %u: %d groups over %d input channels and a %d x %d weight\n", type,
               static_cast<unsigned>(tr->oru_layer->layer_index), static_cast<int>(group), xd[1], wd[0], wd[1]);
    return ORU_SUCCESS;
}

// Convolution and transposed convolution: the shared checks and translation.
ORU_RESULT translate_conv_common(adaptor_translate *tr, uint32_t record_size, uint32_t slot_count,
                                 const SuperLayerProps *props, const PoolingParam *pool, bool transposed)
{
    const oru_tensor *in = input(tr, 0), *w = input(tr, 1), *out = output0(tr);
    ORU_ENSURE(in != nullptr && w != nullptr && out != nullptr, ORU_FAIL, "Invalid input/output/weight tensors\n");
    ORU_ENSURE(is_hw_dims_form(out->offline_tensor->dims_form) && is_conv_weight_form(w->offline_tensor->dims_form) &&
                   is_hw_dims_form(in->offline_tensor->dims_form),
               ORU_FAIL, "Dims form is not supported for h/w.\n");
    const char *type = transposed ? "SUPERDECONV" : "SUPERCONV";
    int32_t wd[4], xd[4];
    oru_tensor_offline_expand_dims(w->offline_tensor, 4, wd);
    oru_tensor_offline_expand_dims(in->offline_tensor, 4, xd);
    ORU_RESULT r = check_window_fields(tr, type, pool, false);
    if (r == ORU_SUCCESS) r = check_groups(tr, type, pool->group, xd, wd, transposed);
    if (r == ORU_SUCCESS) r = check_bias_channels(tr, type, input(tr, 2), wd[0]);
    if (r != ORU_SUCCESS) return r;
    auto *rec = reinterpret_cast<kesu_hal_super_op_conv *>(tr->hal_layer);
    const conv_slots s = slots_of(tr, record_size, slot_count);
    const superlayer_io io{in, w, out, input(tr, 2), input(tr, 3), s.in, s.weight, s.out};
    r = init_hal_superlayer(&rec->super_op, tr, props, &io);
    if (r != ORU_SUCCESS) return r;
    set_conv_params(&rec->param, pool, in->offline_tensor->zero, in, out, s.in, s.out);
    // The host's accumulator: input 6, unless the output is s32 and nothing is pooled.
    const bool pooled = superlayer_props_inline_pooling_mode(props) != INLINE_POOL_NONE;
    const bool out_is_acc = oru_tensor_offline_get_data_type(out->offline_tensor) == ORU_DATA_TYPE_S32 && !pooled;
    return check_accumulator(tr, transposed ? "SUPERDECONV" : "SUPERCONV", out_is_acc ? out : input(tr, 6), wd[2],
                             wd[3], pool, transposed);
}

// A window of ndim axes: kernel as given, strides and dilations 1, no padding.
PoolingParam unit_window(int16_t ndim, int32_t k0, int32_t k1, int32_t k2)
{
    PoolingParam p{};
    p.ndim = ndim;
    p.group = 1;
    p.kernel[0] = k0, p.kernel[1] = k1, p.kernel[2] = k2;
    for (int i = 0; i < 3; ++i) p.stride[i] = p.dilation[i] = 1;
    return p;
}

}  // namespace

ORU_RESULT translate_superconv(adaptor_translate *tr, uint32_t record_size)
{
    const auto *layer = reinterpret_cast<const SuperConv *>(tr->oru_layer);
    return translate_conv_common(tr, record_size, 10, &layer->props, &layer->param, false);
}

ORU_RESULT translate_superdeconv(adaptor_translate *tr, uint32_t record_size)
{
    const auto *layer = reinterpret_cast<const SuperDeConv *>(tr->oru_layer);
    // The transposed window begins with the fields of the plain one.
    PoolingParam pool{};
    pool.ndim = layer->param.ndim;
    pool.group = layer->param.group;
    for (int i = 0; i < 3; ++i) {
        pool.kernel[i] = layer->param.kernel[i];
        pool.stride[i] = layer->param.stride[i];
        pool.dilation[i] = layer->param.dilation[i];
        pool.padding_start[i] = layer->param.padding_start[i];
        pool.padding_end[i] = layer->param.padding_end[i];
    }
    return translate_conv_common(tr, record_size, 12, &layer->props, &pool, true);
}

ORU_RESULT translate_superpool(adaptor_translate *tr, uint32_t record_size)
{
    const oru_tensor *in = input(tr, 0), *out = output0(tr);
    ORU_ENSURE(in != nullptr && out != nullptr, ORU_FAIL, "Invalid input/output tensors\n");
    ORU_ENSURE(oru_tensor_offline_is_csf(in->offline_tensor) && is_hw_dims_form(out->offline_tensor->dims_form),
               ORU_FAIL, "Dims form not supported for h/w\n");
    const SuperLayerProps *props;
    const PoolingParam *pool;
    int16_t pad_value;
    if (tr->oru_layer->type == ORU_LAYER_TYPE_SUPERMAXPOOL_v5) {
        const auto *layer = reinterpret_cast<const SuperMaxPool *>(tr->oru_layer);
        props = &layer->props, pool = &layer->param, pad_value = layer->pool_pad_value;
    } else {
        const auto *layer = reinterpret_cast<const SuperAvgPool *>(tr->oru_layer);
        props = &layer->props, pool = &layer->param, pad_value = in->offline_tensor->zero;
    }
    int32_t xd[4];
    oru_tensor_offline_expand_dims(in->offline_tensor, 4, xd);
    const char *type = tr->oru_layer->type == ORU_LAYER_TYPE_SUPERMAXPOOL_v5 ? "SUPERMAXPOOL" : "SUPERAVGPOOL";
    ORU_RESULT r = check_window_fields(tr, type, pool, true);
    if (r == ORU_SUCCESS) r = check_no_inline_pooling(tr->oru_layer, *props, type);
    if (r == ORU_SUCCESS) r = check_bias_channels(tr, type, input(tr, 1), xd[1]);
    if (r != ORU_SUCCESS) return r;
    auto *rec = reinterpret_cast<kesu_hal_super_op_conv *>(tr->hal_layer);
    const conv_slots s = slots_of(tr, record_size, 7);
    const superlayer_io io{in, nullptr, out, input(tr, 1), input(tr, 2), s.in, nullptr, s.out};
    r = init_hal_superlayer(&rec->super_op, tr, props, &io);
    if (r != ORU_SUCCESS) return r;
    set_conv_params(&rec->param, pool, pad_value, in, out, s.in, s.out);
    // The host's accumulator: the output when it is s32, else input 5.
    const bool out_is_acc = oru_tensor_offline_get_data_type(out->offline_tensor) == ORU_DATA_TYPE_S32;
    return check_accumulator(tr, tr->oru_layer->type == ORU_LAYER_TYPE_SUPERMAXPOOL_v5 ? "SUPERMAXPOOL" : "SUPERAVGPOOL",
                             out_is_acc ? out : input(tr, 5), pool->kernel[1], pool->kernel[2], pool, false);
}

ORU_RESULT translate_global_avgpool(adaptor_translate *tr, uint32_t record_size)
{
    const oru_tensor *in = input(tr, 0), *out = output0(tr);
    ORU_ENSURE(in != nullptr && out != nullptr, ORU_FAIL, "Invalid input/output tensors\n");
    ORU_ENSURE(oru_tensor_offline_is_csf(in->offline_tensor) && oru_tensor_offline_is_csf(out->offline_tensor),
               ORU_FAIL, "Dims form not supported for h/w\n");
    auto *rec = reinterpret_cast<kesu_hal_super_op_conv *>(tr->hal_layer);
    init_hal_basic_layer_props(&rec->super_op.layer, tr, 0);
    const conv_slots s = slots_of(tr, record_size, 2);
    const uint32_t r = static_cast<uint32_t>(init_hal_core_tensor(s.in, in, tr)) |
                       static_cast<uint32_t>(init_hal_core_tensor(s.out, out, tr));
    rec->super_op.layer.in_tensor = s.in;
    rec->super_op.layer.out_tensor = s.out;
    const oru_tensor_offline *d = in->offline_tensor;
    const uint32_t n = oru_tensor_offline_get_ndim(d);
    const int32_t H = n >= 2 ? d->dims[n - 2] : 1;
    const int32_t W = n >= 1 ? d->dims[n - 1] : 1;
    const PoolingParam pool = unit_window(2, 1, H, W);
    set_conv_params(&rec->param, &pool, d->zero, in, out, s.in, s.out);
    return static_cast<ORU_RESULT>(r);
}

ORU_RESULT translate_directpp(adaptor_translate *tr, uint32_t record_size)
{
    const oru_tensor *in = input(tr, 0), *out = output0(tr);
    ORU_ENSURE(in != nullptr && out != nullptr, ORU_FAIL, "Invalid input/output tensors\n");
    SuperLayerProps props;
    ORU_RESULT r = record_props(tr->oru_layer, &props);
    if (r != ORU_SUCCESS) return r;
    auto *rec = reinterpret_cast<kesu_hal_super_op_conv *>(tr->hal_layer);
    const conv_slots s = slots_of(tr, record_size, 7);
    const oru_tensor *pp = input(tr, 2);
    const superlayer_io io{in, nullptr, out, input(tr, 1), pp, s.in, nullptr, s.out};
    r = init_hal_superlayer(&rec->super_op, tr, &props, &io);
    if (r != ORU_SUCCESS) return r;
    if (pp == nullptr) {
        // Without per-channel parameters the values form P channels of a plane.
        const uint32_t out_type = oru_tensor_offline_get_data_type(out->offline_tensor);
        const uint32_t P = (out_type == ORU_DATA_TYPE_S16 || out_type == ORU_DATA_TYPE_U16) ? 4u : 8u;
        const uint32_t E = oru_tensor_offline_get_elements(out->offline_tensor);
        // The cores add the bias per channel of that plane, value k to every
        // P-th value from k; the host adds a bias of C values to runs of C.
        // The two agree only for a bias of P values.
        const oru_tensor *bias = input(tr, 1);
        const uint32_t C = bias != nullptr ? oru_tensor_offline_get_elements(bias->offline_tensor) : P;
        ORU_ENSURE(C == P, ORU_FAIL,
                   "DIRECTPP layer %u: a bias of %u values without a PP tensor; the accelerator adds it over %u "
                   "channels\n",
                   tr->oru_layer->layer_index, C, P);
        // The host adds it per channel of the output and of its accumulator:
        // their innermost values must be those P channels (the host refuses
        // the layer otherwise, and so must the accelerator).
        if (bias != nullptr) {
            const oru_tensor *acc = input(tr, DIRECTPP_ACCUMULATOR);
            for (const oru_tensor *t : {out, acc}) {
                if (t == nullptr || t->offline_tensor == nullptr) continue;
                const bool sliced = oru_tensor_offline_is_csf(t->offline_tensor);
                const int32_t inner = innermost_extent(t->offline_tensor);
                ORU_ENSURE(!sliced && inner == static_cast<int32_t>(P), ORU_FAIL,
                           "DIRECTPP layer %u: a bias of %u values over %s channels of %d values; the accelerator "
                           "adds it over %u\n",
                           tr->oru_layer->layer_index, C, sliced ? "sliced" : "innermost", inner, P);
            }
        }
        // The plane's rows hold P values each: a last row that is not full
        // would be read past the input and written past the output.
        ORU_ENSURE(E % P == 0, ORU_FAIL,
                   "DIRECTPP layer %u: %u values without a PP tensor do not fill whole rows of the accelerator's "
                   "%u channels\n",
                   tr->oru_layer->layer_index, E, P);
        for (hal_tensor *t : {s.in, s.out}) {
            t->ndim = 4;
            t->dims[0] = 1, t->dims[1] = P, t->dims[2] = (E + P - 1) / P, t->dims[3] = 1;
            t->dims[4] = 0;
        }
    } else {
        // With per-channel parameters the cores read one bias value per
        // channel of the [N, C, H, W] tensors.
        int32_t od[4];
        oru_tensor_offline_expand_dims(out->offline_tensor, 4, od);
        r = check_bias_channels(tr, "DIRECTPP", input(tr, 1), od[1]);
        if (r != ORU_SUCCESS) return r;
    }
    const PoolingParam pool = unit_window(3, 1, 1, 1);
    set_conv_params(&rec->param, &pool, 0, in, out, s.in, s.out);
    return ORU_SUCCESS;
}

ORU_RESULT translate_superscale(adaptor_translate *tr, uint32_t record_size)
{
    const oru_tensor *in = input(tr, 0), *w = input(tr, 1), *out = output0(tr);
    ORU_ENSURE(in != nullptr && w != nullptr && out != nullptr, ORU_FAIL, "Invalid input/output/weight tensors\n");
    ORU_ENSURE(is_hw_dims_form(in->offline_tensor->dims_form) && is_hw_dims_form(out->offline_tensor->dims_form),
               ORU_FAIL, "Dims form is not supported for h/w.\n");
    const oru_op_layer_offline *head = tr->oru_layer->offline_layer_ptr;
    ORU_ENSURE(head != nullptr && head->size >= 0 && static_cast<uint64_t>(head->size) >= sizeof(SuperScale_Offline),
               ORU_FAIL, "Layer %u has no scaling record\n", tr->oru_layer->layer_index);
    SuperScale_Offline scale;
    std::memcpy(&scale, head, sizeof(scale));

    auto *rec = reinterpret_cast<kesu_hal_super_op_cv *>(tr->hal_layer);
    const conv_slots s = slots_of(tr, record_size, 8);
    const superlayer_io io{in, w, out, input(tr, 2), input(tr, 3), s.in, s.weight, s.out};
    const ORU_RESULT r = init_hal_superlayer(&rec->super_op, tr, &scale.props, &io);
    if (r != ORU_SUCCESS) return r;
    rec->super_op.layer.flags.disable_dual_core_mode = 1;
    rec->super_op.layer.flags.output_transpose = 0;

    int32_t wd[4];
    oru_tensor_offline_expand_dims(w->offline_tensor, 4, wd);
    PoolingParam pool = unit_window(2, wd[1], wd[2], wd[3]);
    // The filter bank's 4-tap phases run as a 3-tap window padded by one.
    for (int i = 0; i < 3; ++i) {
        if (pool.kernel[i] == 4) {
            pool.kernel[i] = 3;
            pool.padding_start[i] = pool.padding_end[i] = 1;
        }
    }
    set_conv_params(&rec->param, &pool, in->offline_tensor->zero, in, out, s.in, s.out);

    int32_t od[5];
    oru_tensor_offline_expand_dims(out->offline_tensor, 5, od);
    rec->cv_param.scaling_param.scaling_mode = scale.scaling_mode;
    rec->cv_param.scaling_param.scale_out_size = static_cast<uint16_t>(scale.scaling_mode != 0 ? od[4] : od[3]);
    rec->cv_param.scaling_param.scale_ratio = scale.scale_ratio;
    return ORU_SUCCESS;
}

}  // namespace adaptor_tr

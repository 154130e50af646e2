// SUPERMAXPOOL and SUPERAVGPOOL: pooling into the 32-bit accumulator, then
// the post-processing chain. Tensors are addressed through the byte strides
// of their own layouts (NWHC, NHWC or NCWH). Failure lines print the system's
// own texts, kept word for word.
#include "oru_op_superpool.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "oru_adaptor.h"
#include "oru_log.h"
#include "oru_op_common.h"
#include "oru_op_superconv.h"

namespace {

// Byte strides of N, C, H, W (0 where the tensor has no such dim) and the
// extents (1 where missing).
void nchw_of(const oru_tensor *t, int64_t *strides, int32_t *dims)
{
    // A 3-dim tensor has no batch axis: for k = 0, back is 4, which is more than n, so that stride
    // stays 0 and stepping along N never moves the pointer.
    const uint32_t n = oru_op_tensor_ndim(t);
    uint32_t s[ORU_TENSOR_MAX_DIMS] = {0, 0, 0, 0, 0};
    oru_tensor_offline_get_strides(t->offline_tensor, s);
    for (uint32_t k = 0; k < 4; ++k) {
        // The axes are counted from the end (N is 4 back, W is 1 back), so one formula serves 3, 4
        // and 5 dims. With 5 dims the leading one is left out: n - back is 1 for N.
        const uint32_t back = 4 - k;
        strides[k] = (back <= n && n <= ORU_TENSOR_MAX_DIMS) ? s[n - back] : 0;
        dims[k] = oru_op_tensor_dim_from_back(t, back);
    }
}

// Both init functions apply this test to the input and the output only when the layer is not
// offloaded. Any other form, the default one included, is refused for the host kernels.
bool host_dims_form(const oru_tensor *t)
{
    const uint32_t f = t->offline_tensor->dims_form;
    return f == ORU_DIMS_FORM_NWHC || f == ORU_DIMS_FORM_NHWC || f == ORU_DIMS_FORM_NCWH;
}

// Tensors are walked by byte offsets, so the element is copied out with memcpy. A cast to T* would
// bring in the alignment and aliasing rules that a plain byte pointer does not meet.
template <typename T>
T load_as(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}

// Saturates instead of wrapping: with int8_t, 300 is stored as 127 and -200 as -128. The value
// comes in as 64 bits so that a product or quotient can be clamped before it is narrowed.
template <typename T>
void store_as(uint8_t *p, int64_t v)
{
    const int64_t lo = std::numeric_limits<T>::min();
    const int64_t hi = std::numeric_limits<T>::max();
    const T t = static_cast<T>(v < lo ? lo : (v > hi ? hi : v));
    memcpy(p, &t, sizeof(T));
}

// ---- max-pool kernels ------------------------------------------------------------

template <typename TI, typename TO>
void maxpool_init_tensor(int64_t count, void *data)
{
    // The fill value is the lowest value of the input type, not of the output type: an int8_t
    // input over a 32-bit accumulator starts at -128. Every input value is at least that large, so
    // the fill never hides a real maximum.
    TO *out = static_cast<TO *>(data);
    for (int64_t i = 0; i < count; ++i) {
        out[i] = static_cast<TO>(std::numeric_limits<TI>::min());
    }
}

// The maximum of each output element over its window. The window's columns
// and rows are placed once per output position (a byte offset into the image,
// or -1 in the padding); then each channel runs over them with its running
// maximum in a register, one read and one write of the output element. The
// maximum does not depend on the order of the taps.
template <typename TI, typename TO>
void maxpool_run(const maxpool_pass *p, const uint8_t *input, uint8_t *output)
{
    // The record's kernel extents are 8-bit: a window's columns and rows fit.
    constexpr int32_t kMaxTaps = 256;
    // The col and row arrays below have a fixed size; a larger kernel would write past their end.
    // The function then returns with the output just as the init routine left it.
    if (p->kw > kMaxTaps || p->kh > kMaxTaps) {
        return;
    }
    // The pad value is narrowed to the input type first and only then widened, so padding competes
    // in the maximum as a value the input itself could hold.
    const TO pad = static_cast<TO>(static_cast<TI>(p->pad_value));
    // A tap's byte offset is col[kw] + row[kh]. Offsets inside the image are never negative, which
    // leaves -1 free to mark a padded column or row.
    int64_t col[kMaxTaps], row[kMaxTaps];
    for (int32_t n = 0; n < p->n; ++n) {
        for (int32_t ow = p->out_w0; ow < p->out_w1; ++ow) {
            bool inside = true;
            for (int32_t kw = 0; kw < p->kw; ++kw) {
                // In circular mode the column comes from the frame's start and not from ow. With
                // in_w 4, w_start 3, kw 3 and dw 1 the taps read columns 3, 0 and 1. Otherwise ow
                // 0 with pw 1 starts at column -1, which is padding.
                const int32_t iw = p->circular_w != 0 ? (p->w_start + kw * p->dw) % p->in_w
                                                      : ow * p->sw + kw * p->dw - p->pw;
                const bool in = iw >= 0 && iw < p->in_w;
                inside = inside && in;
                col[kw] = in ? iw * p->in_stride[3] : -1;
            }
            for (int32_t oh = 0; oh < p->out_h; ++oh) {
                // Starts from the result for the columns, which holds for every row of this output
                // column, and is then narrowed by the rows. When it stays true, the channel loop
                // needs no test of col and row per tap.
                bool all_inside = inside;
                for (int32_t kh = 0; kh < p->kh; ++kh) {
                    const int32_t ih = oh * p->sh + kh * p->dh - p->ph;
                    const bool in = ih >= 0 && ih < p->in_h;
                    all_inside = all_inside && in;
                    row[kh] = in ? ih * p->in_stride[2] : -1;
                }
                const uint8_t *image = input + n * p->in_stride[0];
                // The output column ow is an absolute position in the accumulator, also in the
                // incremental form, so callers pass the accumulator's base pointer and choose the
                // columns through out_w0 and out_w1.
                uint8_t *o = output + n * p->out_stride[0] + oh * p->out_stride[2] + ow * p->out_stride[3];
                for (int32_t c = 0; c < p->c; ++c) {
                    const uint8_t *i = image + c * p->in_stride[1];
                    uint8_t *oc = o + c * p->out_stride[1];
                    // The running maximum starts from what the output already holds. The init
                    // routine must therefore have filled these elements beforehand, or values of
                    // an earlier pass would take part in the maximum.
                    TO m = load_as<TO>(oc);
                    for (int32_t kw = 0; kw < p->kw; ++kw) {
                        for (int32_t kh = 0; kh < p->kh; ++kh) {
                            // The sentinel is tested before the load, so a padded tap never forms
                            // an address. A window that touches the padding takes pad for those
                            // taps and real elements for the others.
                            const TO v = all_inside || (col[kw] >= 0 && row[kh] >= 0)
                                             ? static_cast<TO>(load_as<TI>(i + (col[kw] + row[kh])))
                                             : pad;
                            m = v > m ? v : m;
                        }
                    }
                    memcpy(oc, &m, sizeof(TO));
                }
            }
        }
    }
}

}  // namespace

// Defines the three entry points for one pair of types. The plain and the padding variant run the
// same kernel; what differs is the pass they receive, whose ph, pw and pad_value are set only when
// the layer has padding.
#define ORU_MAXPOOL_MEMBERS(suffix, TI, TO)                                                              \
    void maxpool_init_tensor_##suffix(int64_t count, void *data) { maxpool_init_tensor<TI, TO>(count, data); } \
    void maxpool_impl_##suffix(const maxpool_pass *p, const uint8_t *in, uint8_t *out)                  \
    {                                                                                                    \
        maxpool_run<TI, TO>(p, in, out);                                                                 \
    }                                                                                                    \
    void maxpool_padding_impl_##suffix(const maxpool_pass *p, const uint8_t *in, uint8_t *out)          \
    {                                                                                                    \
        maxpool_run<TI, TO>(p, in, out);                                                                 \
    }

// The first type is the input element and the second the output element; accu_type stands for the
// 32-bit accumulator. Pairs that narrow, such as 16-bit input to 8-bit output, have no kernel.
ORU_MAXPOOL_MEMBERS(s8_s8, int8_t, int8_t)
ORU_MAXPOOL_MEMBERS(s16_s16, int16_t, int16_t)
ORU_MAXPOOL_MEMBERS(s8_accu_type, int8_t, int32_t)
ORU_MAXPOOL_MEMBERS(s16_accu_type, int16_t, int32_t)
ORU_MAXPOOL_MEMBERS(accu_type_accu_type, int32_t, int32_t)

ORU_RESULT assign_maxpool_fptrs(uint32_t input_type, uint32_t output_type, Maxpool_Helpers *h)
{
    // Fills the table only when a pair matches. On failure the pointers keep their earlier values,
    // which matters to supermaxpool_load2: it ignores the result and relies on the table having
    // been emptied by the load.
    if (h == nullptr) {
        return ORU_FAIL;
    }
// The macro returns from the enclosing function, so each test below ends the search. The do/while
// wrapper makes it a single statement that takes a semicolon.
#define ORU_MAXPOOL_PICK(suffix)                                 \
    do {                                                         \
        h->_maxpool_impl = maxpool_impl_##suffix;                \
        h->_maxpool_init_tensor = maxpool_init_tensor_##suffix;  \
        h->_maxpool_padding_impl = maxpool_padding_impl_##suffix; \
        return ORU_SUCCESS;                                      \
    } while (0)
    if (input_type == ORU_DATA_TYPE_S16 && output_type == ORU_DATA_TYPE_S16) {
        ORU_MAXPOOL_PICK(s16_s16);
    }
    if (input_type == ORU_DATA_TYPE_S16 && output_type == ORU_DATA_TYPE_S32) {
        ORU_MAXPOOL_PICK(s16_accu_type);
    }
    // For 32-bit input the output type is not looked at: the kernel chosen here always writes
    // 32-bit elements.
    if (input_type == ORU_DATA_TYPE_S32) {
        ORU_MAXPOOL_PICK(accu_type_accu_type);
    }
    if (input_type == ORU_DATA_TYPE_S8 && output_type == ORU_DATA_TYPE_S8) {
        ORU_MAXPOOL_PICK(s8_s8);
    }
    if (input_type == ORU_DATA_TYPE_S8 && output_type == ORU_DATA_TYPE_S32) {
        ORU_MAXPOOL_PICK(s8_accu_type);
    }
#undef ORU_MAXPOOL_PICK
    return ORU_FAIL;
}

// ---- SUPERMAXPOOL ------------------------------------------------------------------

namespace {

// Copies the window from the record into the layer's own parameters. In all these arrays index 1
// is the H axis and index 2 the W axis, as the kernels use them; the host kernels here do not walk
// index 0.
void param_from_record(const SuperPool_Offline *rec, PoolingParam *param, bool with_dilation)
{
    *param = PoolingParam{};
    param->ndim = rec->ndim;
    param->group = 1;
    for (int a = 0; a < 3; ++a) {
        param->kernel[a] = rec->kernel[a];
        param->stride[a] = rec->stride[a];
        // Average pooling passes false: its kernel has no dilation, so the record's values are
        // replaced by 1 and not carried along.
        param->dilation[a] = with_dilation ? rec->dilation[a] : 1;
        param->padding_start[a] = rec->padding_start[a];
        param->padding_end[a] = rec->padding_end[a];
    }
}

// Gives null when no record of the full struct size can be had, so callers test the result before
// they read a field.
const SuperPool_Offline *pool_record(const oru_op_layer *layer)
{
    return reinterpret_cast<const SuperPool_Offline *>(oru_op_get_record(layer, sizeof(SuperPool_Offline)));
}

// A 32-bit output is pooled into directly, even if a separate accumulator tensor is attached.
// superlayer_pick_accumulator, used for average pooling, prefers the separate tensor. Init and
// forward must both use this function, or init would validate a different tensor from the one
// written.
oru_tensor *maxpool_accumulator(oru_op_layer *layer)
{
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (out != nullptr && oru_op_tensor_data_type(out) == ORU_DATA_TYPE_S32) {
        return out;
    }
    return oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_OUTPUT32);
}

bool types_supported(const oru_tensor *in, const oru_tensor *out)
{
    const uint32_t ti = oru_op_tensor_data_type(in);
    const uint32_t to = oru_op_tensor_data_type(out);
    // The output test is a range over the type codes and so depends on their numeric order. The
    // input is held to the three signed types for which sum and maximum routines exist.
    return (ti == ORU_DATA_TYPE_S8 || ti == ORU_DATA_TYPE_S16 || ti == ORU_DATA_TYPE_S32) && to >= ORU_DATA_TYPE_U8 &&
           to <= ORU_DATA_TYPE_S32;
}

bool pool_dims_fit(const oru_tensor *in, const oru_tensor *out)
{
    const uint32_t ni = oru_op_tensor_ndim(in);
    const uint32_t no = oru_op_tensor_ndim(out);
    return ni >= 3 && ni <= 5 && no >= 3 && no <= 5 && in->offline_tensor->dims[1] == out->offline_tensor->dims[1];
}

// The whole window of the last output position lies inside the input.
bool window_fits(int32_t out, int32_t in, int32_t k, int32_t stride, int32_t dilation)
{
    // With out 3, stride 2, k 3 and dilation 1 the last tap ends at 2 * 2 + 2 * 1 + 1 = 7, so an
    // input of 7 passes and one of 6 does not. The products are 64-bit so large extents cannot
    // wrap. An empty output passes.
    return out < 1 || static_cast<int64_t>(out - 1) * stride + static_cast<int64_t>(k - 1) * dilation + 1 <= in;
}

}  // namespace

// The record and its offset do not matter: the online object has a fixed size, the same one that
// the load writes into the layer.
uint32_t supermaxpool_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(SuperMaxPool);
}

// Turns the record into the online object: window, pad value and props are copied, and the kernel
// table is left empty. supermaxpool_init checks these values against the tensors, and
// supermaxpool_load2 picks the kernels.
ORU_RESULT supermaxpool_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(SuperMaxPool));
    const SuperPool_Offline *rec = pool_record(layer);
    ORU_ENSURE(rec != nullptr, ORU_FAIL, "Invalid parameters: %p.\n", static_cast<void *>(layer));
    SuperMaxPool *op = reinterpret_cast<SuperMaxPool *>(layer);
    param_from_record(rec, &op->param, true);
    op->pool_pad_value = rec->padded_value;
    // One non-zero pad at either end of any of the three axes selects the padded path for the
    // whole layer. That also turns off the check that windows lie inside the input, and bars the
    // incremental form.
    op->need_padding = 0;
    for (int a = 0; a < 3; ++a) {
        if (rec->padding_start[a] != 0 || rec->padding_end[a] != 0) {
            op->need_padding = 1;
        }
    }
    op->props = rec->props;
    // Empty pointers are the sign that no kernel has been chosen; supermaxpool_forward fails on
    // them instead of calling through them.
    op->fptr = Maxpool_Helpers{};
    return ORU_SUCCESS;
}

// Checks everything the kernels take for granted, since they test no extents themselves. Most
// tensor checks apply to host layers only; the window parameters, data types and dims are checked
// for offloaded layers too.
ORU_RESULT supermaxpool_init(oru_op_layer *layer)
{
    // The base step comes first because the tensor lookups below are made only on a layer it has
    // accepted.
    const ORU_RESULT base = oru_op_layer_init_base(layer);
    if (base != ORU_SUCCESS) {
        return base;
    }
    SuperMaxPool *op = reinterpret_cast<SuperMaxPool *>(layer);
    oru_tensor *in = oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_IN);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(oru_op_tensor_usable(in) && oru_op_tensor_usable(out), ORU_FAIL, "Input or output tensor is null.");
    ORU_ENSURE(superlayer_props_inline_pooling_mode(&op->props) == INLINE_POOL_NONE, ORU_FAIL,
               "Inline pooling is not supported.");
    // An offloaded layer skips the checks of the accumulator and of the dims forms, so for such a
    // layer acc may be null here without causing a failure.
    const bool host = (layer->flags & ORU_LAYER_FLAG_OFFLOAD) == 0;
    oru_tensor *acc = maxpool_accumulator(layer);
    if (host) {
        // The post-processing props are checked against the same accumulator that forward will
        // fill, so a missing or non-32-bit accumulator already ends here for host layers.
        ORU_ENSURE(check_superlayer_mode(&op->props, out, acc, oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_SCALE_0),
                                         oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_SCALE_1),
                                         oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_BIAS)) == ORU_SUCCESS,
                   ORU_FAIL, "Unsupported superlayer.");
    }
    // A reference and not a copy: the checks below read the same values that forward will later
    // put into its pass.
    const PoolingParam &p = op->param;
    // Windows of zero taps or steps of zero have no meaning; refused with the
    // other bad geometry.
    ORU_ENSURE(p.ndim <= 2 && p.dilation[1] >= 1 && p.dilation[2] >= 1 && p.kernel[1] >= 1 && p.kernel[2] >= 1 &&
                   p.stride[1] >= 1 && p.stride[2] >= 1,
               ORU_FAIL, "Invalid parameters: %p.\n", static_cast<void *>(layer));
    // In this form each forward call yields one output column, and the input's W axis serves as a
    // circular buffer. The conditions that follow exist because such a window wraps and has no
    // edge at which padding could be placed.
    const bool incremental = (layer->flags & ORU_LAYER_FLAG_INCREMENTAL) != 0;
    ORU_ENSURE(!incremental || op->need_padding == 0, ORU_FAIL, "Don't support padding in incremental.");
    // The incremental form advances one input column per output column.
    ORU_ENSURE(!incremental || p.stride[2] == 1, ORU_FAIL, "Incremental pooling needs a W stride of 1: %d.\n",
               p.stride[2]);
    ORU_ENSURE(types_supported(in, out), ORU_FAIL, "Unsupported input or output data_type.");
    ORU_ENSURE(!host || (host_dims_form(in) && host_dims_form(out)), ORU_FAIL, "Dims form not supported");
    ORU_ENSURE(pool_dims_fit(in, out), ORU_FAIL, "Invalid input or output dims");
    if (host) {
        ORU_ENSURE(acc != nullptr && oru_op_tensor_usable(acc) && pool_dims_fit(in, acc) &&
                       oru_op_tensor_elements(acc) == oru_op_tensor_elements(out),
                   ORU_FAIL, "Invalid input or output dims");
        // The kernels walk the accumulator's images and the input's channels:
        // both tensors must hold the same images of the same channels, or
        // one would be read or written beyond its end.
        const int32_t in_n = oru_op_tensor_dim_from_back(in, 4), acc_n = oru_op_tensor_dim_from_back(acc, 4);
        // The pass takes its batch count from the accumulator and its channel count from the
        // input, so equality here is what keeps both pointers within their tensors.
        const int32_t in_c = oru_op_tensor_dim_from_back(in, 3), acc_c = oru_op_tensor_dim_from_back(acc, 3);
        ORU_ENSURE(in_n == acc_n && in_c == acc_c, ORU_FAIL,
                   "Input and output differ in batch or channels: %d x %d and %d x %d.\n", in_n, in_c, acc_n, acc_c);
        // An incremental layer hands one accumulator column at a time to the
        // chain, which must be one contiguous run: W outermost, one image.
        ORU_ENSURE(!incremental || (acc->offline_tensor->dims_form == ORU_DIMS_FORM_NWHC &&
                                    out->offline_tensor->dims_form == ORU_DIMS_FORM_NWHC &&
                                    oru_op_tensor_dim_from_back(acc, 4) == 1 &&
                                    (oru_op_tensor_ndim(acc) < 5 || acc->offline_tensor->dims[0] == 1)),
                   ORU_FAIL, "Incremental pooling needs one NWHC image.\n");
        // Padded layers skip this test because their windows may start before the input or end
        // after it; the kernel replaces those taps with the pad value.
        if (op->need_padding == 0) {
            // Without padding every window must lie inside the input.
            const int32_t ih = oru_op_tensor_dim_from_back(in, 2), iw = oru_op_tensor_dim_from_back(in, 1);
            const int32_t oh = oru_op_tensor_dim_from_back(acc, 2), ow = oru_op_tensor_dim_from_back(acc, 1);
            // The incremental form needs just one window to fit the circular buffer, hence an
            // output count of 1: a kernel of 3 with dilation 2 needs 2 * 2 + 1 = 5 columns. The
            // number of output columns does not matter, as the start wraps round.
            const bool fits = window_fits(oh, ih, p.kernel[1], p.stride[1], p.dilation[1]) &&
                              (incremental ? window_fits(1, iw, p.kernel[2], 1, p.dilation[2])
                                           : window_fits(ow, iw, p.kernel[2], p.stride[2], p.dilation[2]));
            ORU_ENSURE(fits, ORU_FAIL, "Pooling windows exceed the input: %d x %d from %d x %d.\n", oh, ow, ih, iw);
        }
        // The kernels take the output extents from the accumulator: the
        // record's window must make exactly them (the columns of an
        // incremental layer stream).
        conv_window_t win{};
        // The window struct has two axes, H at 0 and W at 1, while the parameters keep them at 1
        // and 2; hence the shift by one.
        for (int a = 0; a < 2; ++a) {
            win.k[a] = p.kernel[a + 1], win.s[a] = p.stride[a + 1], win.d[a] = p.dilation[a + 1];
            win.ps[a] = p.padding_start[a + 1], win.pe[a] = p.padding_end[a + 1];
        }
        // The last argument is false for an incremental layer, whose output width does not follow
        // from the input width: the input holds only the columns buffered at the moment.
        const ORU_RESULT extents = check_window_extents("SUPERMAXPOOL", layer, in, acc, out, &win, INLINE_POOL_NONE,
                                                        !incremental);
        if (extents != ORU_SUCCESS) {
            return extents;
        }
    }
    // Frame 0 maps to column 0 of both the output and the circular input, so a stream has to start
    // from here or from supermaxpool_reset.
    op->frame_index = 0;
    return ORU_SUCCESS;
}

ORU_RESULT supermaxpool_load2(oru_op_layer *layer)
{
    const oru_tensor *in = oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_IN);
    if (layer == nullptr || in == nullptr) {
        return ORU_FAIL;
    }
    // The kernel is always picked for 32-bit output, whatever the layer's output type, since
    // pooling goes to the accumulator and apply_pp produces the final type. An input type without
    // a kernel goes unreported here: the table stays empty and forward fails.
    SuperMaxPool *op = reinterpret_cast<SuperMaxPool *>(layer);
    (void)assign_maxpool_fptrs(oru_op_tensor_data_type(in), ORU_DATA_TYPE_S32, &op->fptr);
    return ORU_SUCCESS;
}

ORU_RESULT supermaxpool_reset(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    // Returns an incremental layer to its first column. The accumulator is left as it is, because
    // each forward call fills the column it is about to write.
    reinterpret_cast<SuperMaxPool *>(layer)->frame_index = 0;
    // A pool offloaded per layer keeps its window state on the accelerator.
    if ((layer->flags & ORU_LAYER_FLAG_OFFLOAD) != 0) {
        // The host's counter is already cleared at this point, and the caller gets the
        // accelerator's own result.
        return oru_adaptor_reset_legacy(layer);
    }
    return ORU_SUCCESS;
}

namespace {

// Fills the accumulator and reports the element range it wrote.
void maxpool_setup_and_impl(SuperMaxPool *op, const oru_tensor *in, oru_tensor *acc, uint32_t *offset, uint32_t *size)
{
    // Builds one pass and takes one of three routes: padded, plain, or a single incremental
    // column. Each route fills its output range before the kernel runs, because the kernel
    // continues from the values it finds there.
    const PoolingParam &p = op->param;
    maxpool_pass pass{};
    int32_t in_dims[4];
    int32_t out_dims[4];
    nchw_of(in, pass.in_stride, in_dims);
    nchw_of(acc, pass.out_stride, out_dims);
    // The batch count is read from the accumulator and the channel count from the input; for host
    // layers init has made sure that both tensors agree on them.
    pass.n = out_dims[0];
    pass.c = in_dims[1];
    pass.out_h = out_dims[2];
    pass.in_h = in_dims[2];
    pass.in_w = in_dims[3];
    pass.kh = p.kernel[1];
    pass.kw = p.kernel[2];
    pass.sh = p.stride[1];
    pass.sw = p.stride[2];
    pass.dh = p.dilation[1];
    pass.dw = p.dilation[2];
    *offset = 0;
    *size = oru_op_tensor_elements(acc);
    // Testing padding first is sound because init refuses a layer that is both padded and
    // incremental.
    if (op->need_padding != 0) {
        pass.padded = 1;
        pass.pad_value = op->pool_pad_value;
        // Only the start pads are passed on, as they shift the first window. The end pads need no
        // field: a tap past the input's extent is recognised by its index, and the output extents
        // already account for them.
        pass.ph = p.padding_start[1];
        pass.pw = p.padding_start[2];
        pass.out_w0 = 0;
        pass.out_w1 = out_dims[3];
        op->fptr._maxpool_init_tensor(*size, acc->data);
        op->fptr._maxpool_padding_impl(&pass, in->data, acc->data);
        return;
    }
    // A plain layer computes all columns in one call; its ph and pw stay 0 from the zeroed pass.
    if ((op->layer.flags & ORU_LAYER_FLAG_INCREMENTAL) == 0) {
        pass.out_w0 = 0;
        pass.out_w1 = out_dims[3];
        op->fptr._maxpool_init_tensor(*size, acc->data);
        op->fptr._maxpool_impl(&pass, in->data, acc->data);
        return;
    }
    // Incremental: one output column from the circular input buffer; the
    // window starts at the frame's column and wraps around the buffer.
    const int32_t column = op->frame_index % out_dims[3];
    // Strides are in bytes, while the range reported to the chain is in elements. With 32-bit
    // elements, H 4 and C 8, a packed NWHC column is 128 bytes, so column_elems is 32.
    const int64_t elem = oru_op_tensor_elem_bytes(acc);
    const int64_t column_elems = pass.out_stride[3] / elem;
    // Input and output positions wrap separately. With 6 input and 4 output columns, frame 5
    // writes output column 1 and starts its window at input column 5, continuing at column 0.
    pass.circular_w = 1;
    pass.w_start = op->frame_index % pass.in_w;
    pass.out_w0 = column;
    pass.out_w1 = column + 1;
    // Only this frame's column is refilled, so the other columns keep the results of earlier
    // frames. The fill can be one run because init demands a single NWHC image, whose columns are
    // contiguous.
    op->fptr._maxpool_init_tensor(column_elems, acc->data + column * pass.out_stride[3]);
    op->fptr._maxpool_impl(&pass, in->data, acc->data);
    *size = static_cast<uint32_t>(column_elems);
    *offset = static_cast<uint32_t>(column_elems * column);
}

}  // namespace

// Pools into the accumulator, then lets the chain turn the freshly written range into the final
// output. It needs the kernels picked by supermaxpool_load2 and, for its extents, the checks made
// in supermaxpool_init.
ORU_RESULT supermaxpool_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    SuperMaxPool *op = reinterpret_cast<SuperMaxPool *>(layer);
    oru_tensor *in = oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_IN);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (!oru_op_tensor_usable(in) || !oru_op_tensor_usable(out)) {
        return ORU_FAIL;
    }
    // Must be the same choice as in init; when the output is 32-bit, acc and out are one tensor
    // and the chain works in place.
    oru_tensor *acc = maxpool_accumulator(layer);
    if (!oru_op_tensor_usable(acc) || op->fptr._maxpool_impl == nullptr) {
        return ORU_FAIL;
    }
    // These come back as an element range of the accumulator: all of it, or a single column. For a
    // column of 32 elements at frame 1 the chain receives offset 32 and size 32.
    uint32_t offset = 0;
    uint32_t size = 0;
    maxpool_setup_and_impl(op, in, acc, &offset, &size);
    const ORU_RESULT r = apply_pp(out, acc, oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_SCALE_0),
                                  oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_SCALE_1),
                                  oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_BIAS), &op->props,
                                  static_cast<int32_t>(layer->flags & ORU_LAYER_FLAG_INCREMENTAL), offset, size);
    // Advances after the chain has run, since the current frame's column was taken from the old
    // value. It advances even when the chain reports a failure, so the next call moves on to the
    // next column.
    ++op->frame_index;
    return r;
}

// ---- average-pool routines -----------------------------------------------------------

int32_t q_muladd_accu_type(int32_t sum, int16_t offset, uint16_t count)
{
    // The product and the sum are formed in 64 bits and then clamped, so a large zero point times
    // many pad taps saturates and does not wrap. With sum 100, offset -128 and count 2 the result
    // is -156.
    const int64_t v = static_cast<int64_t>(sum) + static_cast<int64_t>(offset) * count;
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

namespace {

// Adds through uint32_t, because a signed overflow would be undefined behaviour; a sum beyond 32
// bits wraps.
template <typename TI>
void avg_sum(int32_t *sum, const uint8_t *element)
{
    *sum = static_cast<int32_t>(static_cast<uint32_t>(*sum) + static_cast<uint32_t>(load_as<TI>(element)));
}

// Integer division truncates toward zero: -10 over 4 gives -2. A count of 0 stores 0 and avoids
// the division.
template <typename TO>
void avg_div(uint8_t *output, int32_t sum, uint16_t count)
{
    store_as<TO>(output, count == 0 ? 0 : sum / static_cast<int32_t>(count));
}

// The inverse norm is a fraction with 16 fractional bits: for 1/4 it is 16384, and a sum of 10
// gives 163840 >> 16 = 2. The shift rounds down, so -10 gives -3, unlike the truncating division
// above.
template <typename TO>
void avg_div_inv(uint8_t *output, int32_t sum, int32_t inverse_norm)
{
    store_as<TO>(output, (static_cast<int64_t>(sum) * inverse_norm) >> 16);
}

}  // namespace

// Named functions are needed for two reasons: the helper table holds plain pointers, and
// averagepool_calc compares those pointers to find out the element type. A new element type that
// is to be summed inline needs a branch there as well.
void averagepool_calc_sum_s8(int32_t *s, const uint8_t *e) { avg_sum<int8_t>(s, e); }
void averagepool_calc_sum_s16(int32_t *s, const uint8_t *e) { avg_sum<int16_t>(s, e); }
void averagepool_calc_sum_accu_type(int32_t *s, const uint8_t *e) { avg_sum<int32_t>(s, e); }
// The suffix names the type written to the output, not that of the input. The average is clamped
// to that type when stored.
void averagepool_calc_output_div_s8(uint8_t *o, int32_t s, uint16_t c) { avg_div<int8_t>(o, s, c); }
void averagepool_calc_output_div_s16(uint8_t *o, int32_t s, uint16_t c) { avg_div<int16_t>(o, s, c); }
void averagepool_calc_output_div_accu_type(uint8_t *o, int32_t s, uint16_t c) { avg_div<int32_t>(o, s, c); }
void averagepool_calc_output_div_inv_norm_s8(uint8_t *o, int32_t s, int32_t n) { avg_div_inv<int8_t>(o, s, n); }
void averagepool_calc_output_div_inv_norm_s16(uint8_t *o, int32_t s, int32_t n) { avg_div_inv<int16_t>(o, s, n); }
void averagepool_calc_output_div_inv_norm_accu_type(uint8_t *o, int32_t s, int32_t n)
{
    avg_div_inv<int32_t>(o, s, n);
}

// The input type selects how elements are summed, the output type how an average is stored. The
// two choices are independent, so any supported input goes with any supported output.
ORU_RESULT assign_averagepool_fptrs(uint32_t input_type, uint32_t output_type, Averagepool_Helpers *h)
{
    if (h == nullptr) {
        return ORU_FAIL;
    }
    // The sum routine is stored before the output type is examined, so an unsupported output type
    // returns failure with that one pointer already set.
    switch (input_type) {
    case ORU_DATA_TYPE_S16: h->_calc_sum_averagepool = averagepool_calc_sum_s16; break;
    case ORU_DATA_TYPE_S32: h->_calc_sum_averagepool = averagepool_calc_sum_accu_type; break;
    case ORU_DATA_TYPE_S8: h->_calc_sum_averagepool = averagepool_calc_sum_s8; break;
    default: return ORU_FAIL;
    }
    switch (output_type) {
    case ORU_DATA_TYPE_S8:
        h->_calc_output_averagepool_div = averagepool_calc_output_div_s8;
        h->_calc_output_averagepool_div_inv_norm = averagepool_calc_output_div_inv_norm_s8;
        return ORU_SUCCESS;
    case ORU_DATA_TYPE_S16:
        h->_calc_output_averagepool_div = averagepool_calc_output_div_s16;
        h->_calc_output_averagepool_div_inv_norm = averagepool_calc_output_div_inv_norm_s16;
        return ORU_SUCCESS;
    case ORU_DATA_TYPE_S32:
        h->_calc_output_averagepool_div = averagepool_calc_output_div_accu_type;
        h->_calc_output_averagepool_div_inv_norm = averagepool_calc_output_div_inv_norm_accu_type;
        return ORU_SUCCESS;
    default:
        return ORU_FAIL;
    }
}

namespace {

// Number of windows along an axis: starts from -pad_start while below
// extent + pad_end - k + 1, step stride.
int32_t window_count(int32_t extent, int32_t k, int32_t stride, int32_t pad_start, int32_t pad_end)
{
    // With extent 5, k 3, stride 2 and one pad on each side the span is 5 + 1 + 1 - 3 = 4, which
    // gives 4 / 2 + 1 = 3 windows. A remainder is dropped: no window starts where it would run
    // past the end pad.
    const int64_t span = static_cast<int64_t>(extent) + pad_start + pad_end - k;
    // A window larger than the padded extent, or a stride below 1, counts as no window; this also
    // keeps the division away from zero.
    return span < 0 || stride < 1 ? 0 : static_cast<int32_t>(span / stride + 1);
}

}  // namespace

namespace {

// Strides (bytes) and extents of input and accumulator in NCHW order, and the
// window's geometry.
struct AvgPoolGeometry {
    // Indices 0 to 3 are N, C, H and W whatever the memory layout, as filled by nchw_of: i for the
    // input, o for the accumulator, s for byte strides and d for extents.
    int64_t is[4], os[4];
    int32_t id[4], od[4];
    // The start pads place the windows. The end pads serve only to work out the expected output
    // extents and to tell whether the layer has padding at all.
    int32_t kH, kW, sH, sW, pHs, pHe, pWs, pWe;
};

// The window sums and averages of averagepool_calc, with the element sum
// given as a callable: the standard element types sum inline, so the
// innermost loop makes no call per element.
template <typename SumElement>
void averagepool_planes(const oru_tensor *input, oru_tensor *accumulator, int32_t inverse_norm,
                        bool count_include_pad, const Averagepool_Helpers *helpers, const AvgPoolGeometry &g,
                        int32_t skip_div, SumElement sum_element)
{
    const int64_t *is = g.is, *os = g.os;
    const int32_t *id = g.id, *od = g.od;
    const int32_t kH = g.kH, kW = g.kW, sH = g.sH, sW = g.sW, pHs = g.pHs, pHe = g.pHe, pWs = g.pWs, pWe = g.pWe;
    const int32_t H = id[2], W = id[3];
    // Without any padding no window can be partial, since averagepool_calc has matched the output
    // extents to the window count; this short-circuits the edge tests.
    const bool any_padding = pHs != 0 || pHe != 0 || pWs != 0 || pWe != 0;
    // This is the full number of taps, counted in or out of the padding. It is the divisor for
    // complete windows and for partial ones that include the padding.
    const int32_t window = kH * kW;
    // The input's zero point is the stored number that stands for a real 0, so it is the value a
    // pad tap contributes.
    const int16_t zero = input->offline_tensor->zero;
    for (int32_t n = 0; n < id[0]; ++n) {  // every image of the batch
        for (int32_t c = 0; c < id[1]; ++c) {
            const uint8_t *plane = input->data + n * is[0] + c * is[1];
            uint8_t *out_plane = accumulator->data + n * os[0] + c * os[1];
            for (int32_t ow = 0; ow < od[3]; ++ow) {
                const int32_t x0 = ow * sW - pWs;
                for (int32_t oh = 0; oh < od[2]; ++oh) {
                    const int32_t y0 = oh * sH - pHs;
                    uint8_t *o = out_plane + oh * os[2] + ow * os[3];
                    // Tells whether the window sticks out on any side. With H 5, kH 3, sH 2 and
                    // pHs 1 the windows start at -1, 1 and 3: the first and the last are partial,
                    // the middle one is not.
                    const bool partial = any_padding && (y0 < 0 || y0 + kH > H || x0 < 0 || x0 + kW > W);
                    int32_t sum = 0;
                    int32_t count = 0;
                    // Positions in the padding are skipped before an address is formed. count ends
                    // up as the number of real elements and equals window when the window is not
                    // partial.
                    for (int32_t y = y0; y < y0 + kH; ++y) {
                        for (int32_t x = x0; x < x0 + kW; ++x) {
                            if (y < 0 || y >= H || x < 0 || x >= W) {
                                continue;
                            }
                            sum_element(&sum, plane + y * is[2] + x * is[3]);
                            ++count;
                        }
                    }
                    // Partial windows average over their real elements only. With a 2 x 2 window,
                    // 3 elements inside and a sum of 30, the result is 30 / 3 = 10; when the
                    // division is left for later, 30 * 4 / 3 = 40 is stored, which a later
                    // division by 4 brings back to 10.
                    if (partial && !count_include_pad) {
                        if (count == 0) {
                            // A window wholly in the padding averages nothing:
                            // it gives the input's zero point.
                            store_as<int32_t>(o, zero);
                        } else if (skip_div != 0) {
                            // The later scale divides every window by the full
                            // window size; scale this sum to match, so the
                            // result is still its own average.
                            store_as<int32_t>(o, static_cast<int64_t>(sum) * window / count);
                        } else {
                            // Here the divisor changes from window to window, so the precomputed
                            // inverse norm, which is meant for the full window, cannot be used.
                            helpers->_calc_output_averagepool_div(o, sum, static_cast<uint16_t>(count));
                        }
                        continue;
                    }
                    // With the padding counted in, each missing tap adds the zero point: a sum of
                    // 30 over 3 of 4 taps with zero -2 becomes 28. The window is then complete and
                    // takes the common path below.
                    if (partial) {
                        sum = q_muladd_accu_type(sum, zero, static_cast<uint16_t>(window - count));
                    }
                    // The raw sum is kept for the scale of the post-processing chain; dividing
                    // here too would apply the average twice.
                    if (skip_div != 0) {
                        store_as<int32_t>(o, sum);
                    } else if (inverse_norm > 0) {
                        helpers->_calc_output_averagepool_div_inv_norm(o, sum, inverse_norm);
                    } else {
                        // Windows beyond a 16-bit inverse norm divide directly (floor).
                        const int64_t s = sum;
                        // Integer division alone would truncate toward zero, so negative sums are
                        // handled separately: for -10 and a window of 4, -((10 + 3) / 4) is -3,
                        // the same rounding as the shift in the inverse norm path.
                        store_as<int32_t>(o, s >= 0 ? s / window : -((-s + window - 1) / window));
                    }
                }
            }
        }
    }
}

}  // namespace

ORU_RESULT averagepool_calc(const oru_tensor *input, oru_tensor *accumulator, int32_t inverse_norm,
                            bool count_include_pad, const Averagepool_Helpers *helpers, const int32_t *kernel,
                            const int32_t *stride, const int32_t *padding_start, const int32_t *padding_end,
                            int32_t skip_div)
{
    // Validates the tensors and the geometry, then runs the window loops with the matching sum
    // routine. Nothing is written to the accumulator when it returns ORU_FAIL.
    if (!oru_op_tensor_usable(input) || !oru_op_tensor_usable(accumulator) || helpers == nullptr ||
        helpers->_calc_sum_averagepool == nullptr) {
        return ORU_FAIL;
    }
    AvgPoolGeometry g;
    nchw_of(input, g.is, g.id);
    nchw_of(accumulator, g.os, g.od);
    g.kH = kernel[1], g.kW = kernel[2], g.sH = stride[1], g.sW = stride[2];
    g.pHs = padding_start[1], g.pHe = padding_end[1], g.pWs = padding_start[2], g.pWe = padding_end[2];
    // The loops run over the accumulator's H and W and the input's N and C without further bounds
    // checks, so these equalities are what keep the writes inside the accumulator. The lower
    // bounds on kernel and stride also rule out a division by zero.
    if (g.kH < 1 || g.kW < 1 || g.sH < 1 || g.sW < 1 || g.od[0] != g.id[0] || g.od[1] != g.id[1] ||
        g.od[2] != window_count(g.id[2], g.kH, g.sH, g.pHs, g.pHe) ||
        g.od[3] != window_count(g.id[3], g.kW, g.sW, g.pWs, g.pWe)) {
        return ORU_FAIL;
    }
    // The element type is chosen once, by the sum the helpers carry.
    const averagepool_sum_fn sum = helpers->_calc_sum_averagepool;
    // A generic lambda, so each callable passed to it yields its own instance of
    // averagepool_planes with the sum compiled in.
    const auto run = [&](auto sum_element) {
        averagepool_planes(input, accumulator, inverse_norm, count_include_pad, helpers, g, skip_div, sum_element);
    };
    if (sum == averagepool_calc_sum_s8) {
        run([](int32_t *s, const uint8_t *e) { avg_sum<int8_t>(s, e); });
    } else if (sum == averagepool_calc_sum_s16) {
        run([](int32_t *s, const uint8_t *e) { avg_sum<int16_t>(s, e); });
    } else if (sum == averagepool_calc_sum_accu_type) {
        run([](int32_t *s, const uint8_t *e) { avg_sum<int32_t>(s, e); });
    } else {
        // A sum routine other than the three above still works; it is called through its pointer
        // for every element.
        run(sum);
    }
    return ORU_SUCCESS;
}

// ---- SUPERAVGPOOL ------------------------------------------------------------------

bool check_is_global_avgpool(const oru_op_layer *layer)
{
    const oru_tensor *in = oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_IN);
    if (layer == nullptr || in == nullptr || in->offline_tensor == nullptr || in->offline_tensor->zero != 0) {
        return false;
    }
    // Reads the parameters copied by superavgpool_load, so the answer is meaningful only after
    // that step.
    const SuperAvgPool *op = reinterpret_cast<const SuperAvgPool *>(layer);
    int32_t dims[5];
    // Expanding to 5 dims puts H at index 3 and W at index 4 whatever the tensor's own rank, so
    // the kernel can be compared without looking at ndim. A 7 x 7 input with a 7 x 7 kernel and no
    // padding is global; the stride plays no part, as there is only one window.
    oru_tensor_offline_expand_dims(in->offline_tensor, 5, dims);
    const PoolingParam &p = op->param;
    return p.kernel[0] == 1 && p.kernel[1] == dims[3] && p.kernel[2] == dims[4] && p.padding_start[1] == 0 &&
           p.padding_start[2] == 0 && p.padding_end[1] == 0 && p.padding_end[2] == 0;
}

uint32_t superavgpool_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(SuperAvgPool);
}

// Copies the record into the online object. The global flag and the inverse norm are not set here,
// because they need the tensors or a checked window; superavgpool_init fills them in.
ORU_RESULT superavgpool_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(SuperAvgPool));
    const SuperPool_Offline *rec = pool_record(layer);
    ORU_ENSURE(rec != nullptr, ORU_FAIL, "Invalid parameters: %p.\n", static_cast<void *>(layer));
    SuperAvgPool *op = reinterpret_cast<SuperAvgPool *>(layer);
    op->count_include_pad = rec->count_include_pad != 0;
    // Happens before the zero checks below, so a refused layer already holds the copied window.
    // Those checks use the record's own values.
    param_from_record(rec, &op->param, false);
    op->props = rec->props;
    // averagepool_calc refuses a table without a sum routine, so a layer whose routines were never
    // picked fails in forward and makes no call through an empty pointer.
    op->avgpool_fptr = Averagepool_Helpers{};
    // Every window entry and step divides or advances; zero is refused here.
    ORU_ENSURE(rec->kernel[0] != 0 && rec->kernel[1] != 0 && rec->kernel[2] != 0 && rec->stride[1] != 0 &&
                   rec->stride[2] != 0,
               ORU_FAIL, "Invalid pooling kernel or stride: %u x %u x %u, %u x %u.\n", rec->kernel[0], rec->kernel[1],
               rec->kernel[2], rec->stride[1], rec->stride[2]);
    return ORU_SUCCESS;
}

// Validates the layer and derives the two values the later steps depend on, is_global_avgpool and
// inverse_norm. It must run after the load, which supplies the parameters, and before
// superavgpool_load2, which reads the flag.
ORU_RESULT superavgpool_init(oru_op_layer *layer)
{
    const ORU_RESULT base = oru_op_layer_init_base(layer);
    if (base != ORU_SUCCESS) {
        return base;
    }
    SuperAvgPool *op = reinterpret_cast<SuperAvgPool *>(layer);
    oru_tensor *in = oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_IN);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(oru_op_tensor_usable(in) && oru_op_tensor_usable(out), ORU_FAIL, "Input or output tensor is null.");
    const uint32_t mode = superlayer_props_inline_pooling_mode(&op->props);
    ORU_ENSURE(mode == INLINE_POOL_NONE, ORU_FAIL, "Unsupported pooling mode: %u.\n", mode);
    const bool host = (layer->flags & ORU_LAYER_FLAG_OFFLOAD) == 0;
    // Null props mean that inline pooling is not considered, which the mode check above has
    // already excluded. A separate accumulator is preferred; without one a 32-bit output serves,
    // and otherwise acc is null.
    oru_tensor *acc = superlayer_pick_accumulator(oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_OUTPUT32), out, nullptr);
    if (host) {
        ORU_ENSURE(check_superlayer_mode(&op->props, out, acc, oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_SCALE_0),
                                         oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_SCALE_1),
                                         oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_BIAS)) == ORU_SUCCESS,
                   ORU_FAIL, "Unsupported superlayer.");
    }
    ORU_ENSURE(types_supported(in, out), ORU_FAIL, "Unsupported input or output data_type %d, %d\n",
               oru_op_tensor_data_type(in), oru_op_tensor_data_type(out));
    ORU_ENSURE(!host || (host_dims_form(in) && host_dims_form(out)), ORU_FAIL, "Dims form not supported");
    // Narrower than max pooling, which also takes 3 dims. The check is made for offloaded layers
    // as well.
    const uint32_t ndim = oru_op_tensor_ndim(in);
    ORU_ENSURE(ndim == 4 || ndim == 5, ORU_FAIL, "Invalid input ndim: %d.\n", ndim);
    const PoolingParam &p = op->param;
    // The product is formed in 64 bits, so three kernel extents cannot overflow before the test
    // for a positive value.
    const int64_t window = static_cast<int64_t>(p.kernel[0]) * p.kernel[1] * p.kernel[2];
    ORU_ENSURE(window > 0 && p.stride[1] > 0 && p.stride[2] > 0, ORU_FAIL, "Invalid pooling kernel or stride.\n");
    // Decides which kernel family is picked in load2 and called in forward. It is stored once, so
    // both steps follow the same branch.
    op->is_global_avgpool = check_is_global_avgpool(layer);
    // Worked out once per layer, as the full window is the same at every position.
    // averagepool_planes uses it only when it is positive and divides directly otherwise.
    op->inverse_norm = globalavgpool_inverse_norm(window);
    if (host) {
        // The accumulator holds one s32 value per window of every image.
        int64_t is[4], os[4];
        int32_t id[4], od[4];
        nchw_of(in, is, id);
        ORU_ENSURE(oru_op_tensor_usable(acc) && oru_op_tensor_elem_bytes(acc) == 4, ORU_FAIL,
                   "Invalid input or output dims");
        nchw_of(acc, os, od);
        // For a global layer the single window is known, so one H x W position is enough.
        // Otherwise the extents must be the window counts: height 7 with kernel 3, stride 2 and no
        // padding needs (7 - 3) / 2 + 1 = 3 rows. averagepool_calc repeats this test on each run.
        const bool fits = od[0] == id[0] && od[1] == id[1] &&
                          (op->is_global_avgpool
                               ? od[2] * od[3] == 1
                               : od[2] == window_count(id[2], p.kernel[1], p.stride[1], p.padding_start[1],
                                                       p.padding_end[1]) &&
                                     od[3] == window_count(id[3], p.kernel[2], p.stride[2], p.padding_start[2],
                                                           p.padding_end[2]));
        // The chain is later given the output's element count as its range over the accumulator,
        // so both tensors must hold the same number of elements.
        ORU_ENSURE(fits && oru_op_tensor_elements(acc) == oru_op_tensor_elements(out), ORU_FAIL,
                   "Invalid input or output dims");
    }
    return ORU_SUCCESS;
}

ORU_RESULT superavgpool_load2(oru_op_layer *layer)
{
    const oru_tensor *in = oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_IN);
    if (layer == nullptr || in == nullptr) {
        return ORU_FAIL;
    }
    SuperAvgPool *op = reinterpret_cast<SuperAvgPool *>(layer);
    // The flag comes from superavgpool_init; run before it, this could pick routines for the wrong
    // branch. Both branches ask for 32-bit output because the averages go to the accumulator, not
    // to the layer's final type.
    if (op->is_global_avgpool) {
        (void)assign_global_averagepool_fptrs(oru_op_tensor_data_type(in), ORU_DATA_TYPE_S32, &op->global_avgpool_fptr);
    } else {
        (void)assign_averagepool_fptrs(oru_op_tensor_data_type(in), ORU_DATA_TYPE_S32, &op->avgpool_fptr);
    }
    return ORU_SUCCESS;
}

// Averages into the accumulator, by one window per channel or by a sliding window, then runs the
// chain over all of it. It keeps no state between calls, unlike the incremental form of max
// pooling.
ORU_RESULT superavgpool_forward(oru_op_layer *layer)
{
    if (layer == nullptr || pool_record(layer) == nullptr) {
        return ORU_FAIL;
    }
    SuperAvgPool *op = reinterpret_cast<SuperAvgPool *>(layer);
    oru_tensor *in = oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_IN);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (!oru_op_tensor_usable(in) || !oru_op_tensor_usable(out)) {
        return ORU_FAIL;
    }
    // Repeats the choice made in init with the same arguments, so the tensor written here is the
    // one whose extents were checked there.
    oru_tensor *acc = superlayer_pick_accumulator(oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_OUTPUT32), out, nullptr);
    if (!oru_op_tensor_usable(acc)) {
        return ORU_FAIL;
    }
    // With a dequant mode set, the pooling stores undivided sums and leaves the division to the
    // chain's scale; without one there is no later scale, so the average has to be finished here.
    const int32_t skip_div = superlayer_props_dequant_mode(&op->props) != DEQUANT_MODE_NONE ? 1 : 0;
    if (op->is_global_avgpool) {
        if (op->global_avgpool_fptr._calc_globalavgpool == nullptr) {
            return ORU_FAIL;
        }
        // Each step from the input's own layout: image n starts C x H x W
        // elements after image n - 1 whatever the channel placement.
        globalavgpool_geometry g{};
        int64_t is[4];
        int32_t id[4];
        nchw_of(in, is, id);
        // nchw_of gives byte strides, while the global routine steps in elements; dividing by the
        // element size converts them. For 16-bit NHWC input with 8 channels the W stride of 16
        // bytes becomes 8.
        const int64_t eb = oru_op_tensor_elem_bytes(in);
        g.n = id[0];
        g.ch = id[1];
        g.h = id[2];
        g.w = id[3];
        g.in_n = is[0] / eb;
        g.in_c = is[1] / eb;
        g.in_h = is[2] / eb;
        g.in_w = is[3] / eb;
        // The results lie packed, one value per channel and image after image: with 8 channels,
        // image 2 starts at element 16 of the accumulator.
        g.out_n = g.ch;
        g.out_c = 1;
        op->global_avgpool_fptr._calc_globalavgpool(acc->data, in->data, &g, op->inverse_norm, skip_div);
    } else {
        // The dilation is not passed on; the load has set it to 1 for this layer type.
        const PoolingParam &p = op->param;
        const ORU_RESULT r = averagepool_calc(in, acc, op->inverse_norm, op->count_include_pad, &op->avgpool_fptr,
                                              p.kernel, p.stride, p.padding_start, p.padding_end, skip_div);
        // Stops before the chain, which would otherwise process an accumulator that was not
        // filled.
        if (r != ORU_SUCCESS) {
            return r;
        }
    }
    // The incremental flag and the offset are 0 and the size is the full output: average pooling
    // always finishes the complete tensor in one call.
    return apply_pp(out, acc, oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_SCALE_0),
                    oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_SCALE_1),
                    oru_op_layer_get_input(layer, SUPERPOOL_TENSOR_BIAS), &op->props, 0, 0,
                    oru_op_tensor_elements(out));
}

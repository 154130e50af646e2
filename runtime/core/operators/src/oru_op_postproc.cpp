// The fused layers' props validation, the post-processing chain and DIRECTPP.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include "oru_op_superlayer.h"

#include <cstdio>
#include <cstring>

#include "oru_log.h"
#include "oru_op_common.h"
#include "oru_os.h"
#include "q_vector_lib.h"

namespace {

constexpr int32_t kS32Min = INT32_MIN;
constexpr int32_t kS32Max = INT32_MAX;

// Memory slot of dim i of an n-dim tensor: a larger slot lies further inside.
uint32_t dim_slot(const oru_tensor_offline *t, uint32_t n, uint32_t i)
{
    return oru_tensor_offline_get_slot(t, 5u - n + i);
}

// Extent of the innermost dimension with more than one element (1 when there
// is none, 0 for an unusable descriptor).
int32_t innermost_extent(const oru_tensor_offline *t)
{
    const uint32_t n = oru_tensor_offline_get_ndim(t);
    if (n > ORU_TENSOR_MAX_DIMS) {
        return 0;
    }
    int32_t extent = 1;
    int32_t best_slot = -1;
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t slot = static_cast<int32_t>(dim_slot(t, n, i));
        if (t->dims[i] != 1 && slot > best_slot) {
            best_slot = slot;
            extent = t->dims[i];
        }
    }
    return extent;
}

// A channel vector of `count` elements is applied cyclically to the tensor's
// values; it means one value per channel only when it has one element or when
// the channels (the innermost dimension) have exactly `count` elements.
bool honours_channel_vector(const oru_tensor *t, uint32_t count)
{
    if (count <= 1 || t == nullptr || t->offline_tensor == nullptr) {
        return true;
    }
    if (oru_tensor_offline_is_csf(t->offline_tensor)) {
        return false;
    }
    return static_cast<uint32_t>(innermost_extent(t->offline_tensor)) == count;
}

// Geometry of a tensor as inline pooling sees it: channels C = dims[n-3]
// innermost, then the middle axis H = dims[n-2], then the outer axis
// W = dims[n-1]; every dimension before them is a batch dimension.
struct PoolGeometry {
    uint64_t batch;
    uint64_t c;
    uint64_t h;
    uint64_t w;
};

bool pool_geometry(const oru_tensor_offline *t, PoolGeometry *g)
{
    const uint32_t n = oru_tensor_offline_get_ndim(t);
    if (n > ORU_TENSOR_MAX_DIMS) {
        return false;
    }
    auto dim = [&](int32_t i) -> uint64_t { return i >= 0 ? static_cast<uint64_t>(static_cast<uint32_t>(t->dims[i])) : 1u; };
    const int32_t ni = static_cast<int32_t>(n);
    g->c = dim(ni - 3);
    g->h = dim(ni - 2);
    g->w = dim(ni - 1);
    g->batch = 1;
    for (int32_t i = 0; i < ni - 3; ++i) {
        g->batch *= dim(i);
    }
    return true;
}

// The pooling walk assumes channels innermost, then the middle axis, then the
// outer axis, then the batch: true when the tensor's layout stores its
// non-trivial dimensions in that order.
bool pool_layout_ok(const oru_tensor_offline *t)
{
    const uint32_t n = oru_tensor_offline_get_ndim(t);
    if (n > ORU_TENSOR_MAX_DIMS || oru_tensor_offline_is_csf(t)) {
        return false;
    }
    // Rank of each dim in the required order: C 0 (innermost), H 1, W 2, batch 3.
    auto rank = [&](uint32_t i) -> int32_t {
        const int32_t back = static_cast<int32_t>(n) - 1 - static_cast<int32_t>(i);
        return back == 2 ? 0 : (back == 1 ? 1 : (back == 0 ? 2 : 3));
    };
    for (uint32_t a = 0; a < n; ++a) {
        for (uint32_t b = 0; b < n; ++b) {
            if (t->dims[a] == 1 || t->dims[b] == 1 || rank(a) >= rank(b)) {
                continue;
            }
            // a must lie further inside than b.
            if (dim_slot(t, n, a) <= dim_slot(t, n, b)) {
                return false;
            }
        }
    }
    return true;
}

// Window factors of an inline pooling mode along the middle and outer axes.
bool pool_factors(uint32_t mode, uint32_t *fh, uint32_t *fw)
{
    switch (mode) {
    case INLINE_POOL_2x1_AVGPOOL:
    case INLINE_POOL_2x1_MAXPOOL:
        *fh = 2;
        *fw = 1;
        return true;
    case INLINE_POOL_1x2_AVGPOOL:
    case INLINE_POOL_1x2_MAXPOOL:
        *fh = 1;
        *fw = 2;
        return true;
    case INLINE_POOL_2x2_AVGPOOL:
    case INLINE_POOL_2x2_MAXPOOL:
        *fh = 2;
        *fw = 2;
        return true;
    default:
        return false;
    }
}

// The pooled output must have the input's channels and batch and fit the
// windows inside the input.
bool pool_geometry_matches(const oru_tensor_offline *in, const oru_tensor_offline *out, uint32_t mode)
{
    PoolGeometry gi{};
    PoolGeometry go{};
    uint32_t fh = 0;
    uint32_t fw = 0;
    if (!pool_factors(mode, &fh, &fw) || !pool_geometry(in, &gi) || !pool_geometry(out, &go)) {
        return false;
    }
    return gi.c == go.c && gi.batch == go.batch && gi.h >= fh * go.h && gi.w >= fw * go.w;
}

// Channel count of a pair of channel vectors applied together: each must have
// one element or the common count. 0 when they disagree or one is empty.
uint32_t common_channels(const oru_tensor *a, const oru_tensor *b)
{
    const uint32_t ca = a != nullptr ? oru_op_tensor_elements(a) : 1u;
    const uint32_t cb = b != nullptr ? oru_op_tensor_elements(b) : 1u;
    if (ca == 0 || cb == 0) {
        return 0;
    }
    const uint32_t c = ca > cb ? ca : cb;
    if ((ca != 1 && ca != c) || (cb != 1 && cb != c)) {
        return 0;
    }
    return c;
}

// 1 element or a count dividing n (a count of 0 never passes).
bool count_divides(const oru_tensor *t, uint32_t n)
{
    const uint32_t c = oru_op_tensor_elements(t);
    return c == 1 || (c != 0 && n % c == 0);
}

// Both the output and the accumulator must take the vector per channel.
bool vector_layout_ok(const oru_tensor *output, const oru_tensor *output32, const oru_tensor *vec)
{
    if (vec == nullptr) {
        return true;
    }
    const uint32_t c = oru_op_tensor_elements(vec);
    return honours_channel_vector(output, c) && honours_channel_vector(output32, c);
}

const char *const kLayoutText = "Sorry, currently we only supports NDC/NWHC/NHWC formats";

// x -> clip(x) in the output's type, written densely from element `offset`:
// the conversion that brings a result left in the accumulator to the output.
template <typename TOut>
void convert_range(TOut *out, const int32_t *in, int32_t clip_min, int32_t clip_max, int32_t len)
{
    for (int32_t i = 0; i < len; ++i) {
        const int32_t x = in[i];
        out[i] = static_cast<TOut>(x < clip_min ? clip_min : (x > clip_max ? clip_max : x));
    }
}

struct OutputFormat {
    uint32_t width;
    int32_t clip_min;
    int32_t clip_max;
};

bool output_format(const oru_tensor *final_output, OutputFormat *f)
{
    const oru_tensor_offline *d = final_output->offline_tensor;
    switch (oru_tensor_offline_get_data_type(d)) {
    case ORU_DATA_TYPE_U8:
    case ORU_DATA_TYPE_S8:
        *f = OutputFormat{1, d->min, d->max};
        return true;
    case ORU_DATA_TYPE_U16:
        *f = OutputFormat{2, 0, 65535};
        return true;
    case ORU_DATA_TYPE_S16:
        *f = OutputFormat{2, d->min, d->max};
        return true;
    case ORU_DATA_TYPE_S32:
        *f = OutputFormat{4, kS32Min, kS32Max};
        return true;
    default:
        return false;
    }
}

// The range [offset, offset + n) of elements `width` bytes wide lies inside t.
bool range_inside(const oru_tensor *t, uint32_t width, uint32_t offset, uint32_t n)
{
    const uint64_t bytes = oru_tensor_offline_get_size_in_bytes(t->offline_tensor);
    return (static_cast<uint64_t>(offset) + n) * width <= bytes;
}

// Writes the accumulator's values unchanged but clipped to the output type's
// range (the "no quantisation" form of the last stage).
ORU_RESULT apply_convert_block(const oru_tensor *input, oru_tensor *destination, const oru_tensor *final_output,
                               uint32_t offset, uint32_t n)
{
    ORU_ENSURE(oru_op_tensor_usable(input) && oru_op_tensor_usable(destination) &&
               oru_op_tensor_usable(final_output), ORU_FAIL,
               "input or output tensor are empty\n");
    OutputFormat f{};
    ORU_ENSURE(output_format(final_output, &f), ORU_FAIL, "Output quantization data type not supported");
    ORU_ENSURE(range_inside(input, 4, offset, n) && range_inside(destination, f.width, offset, n), ORU_FAIL,
               "Post-processing range outside the tensors\n");
    const int32_t *in = reinterpret_cast<const int32_t *>(input->data) + offset;
    uint8_t *out = destination->data + static_cast<uint64_t>(offset) * f.width;
    const int32_t len = static_cast<int32_t>(n);
    switch (f.width) {
    case 1:
        if (oru_op_tensor_data_type(final_output) == ORU_DATA_TYPE_U8) {
            convert_range(reinterpret_cast<uint8_t *>(out), in, f.clip_min, f.clip_max, len);
        } else {
            convert_range(reinterpret_cast<int8_t *>(out), in, f.clip_min, f.clip_max, len);
        }
        break;
    case 2:
        if (oru_op_tensor_data_type(final_output) == ORU_DATA_TYPE_U16) {
            convert_range(reinterpret_cast<uint16_t *>(out), in, f.clip_min, f.clip_max, len);
        } else {
            convert_range(reinterpret_cast<int16_t *>(out), in, f.clip_min, f.clip_max, len);
        }
        break;
    default:
        if (reinterpret_cast<const uint8_t *>(in) != out) {
            memmove(out, in, static_cast<size_t>(n) * 4u);
        }
        break;
    }
    return ORU_SUCCESS;
}

template <typename T>
void maxpool(T *out, const T *const *in, int32_t len, int32_t kernel_size)
{
    for (int32_t c = 0; c < len; ++c) {
        T m = in[0][c];
        for (int32_t k = 1; k < kernel_size; ++k) {
            if (in[k][c] > m) {
                m = in[k][c];
            }
        }
        out[c] = m;
    }
}

template <typename T>
void avgpool(T *out, const T *const *in, int32_t len, int32_t kernel_size)
{
    const int32_t shift = kernel_size / 2;
    const int64_t round = shift > 0 ? (int64_t{1} << (shift - 1)) : 0;
    for (int32_t c = 0; c < len; ++c) {
        int64_t sum = 0;
        for (int32_t k = 0; k < kernel_size; ++k) {
            sum += in[k][c];
        }
        out[c] = static_cast<T>((sum + round) >> shift);
    }
}

template <typename T>
void pool_walk(const uint8_t *in, uint8_t *out, const PoolGeometry &gi, const PoolGeometry &go, uint32_t fh,
               uint32_t fw, bool average)
{
    const uint64_t e = sizeof(T);
    const uint64_t p = e * gi.c;          // input pixel
    const uint64_t r = p * gi.h;          // input row (outer axis step)
    const uint64_t b_in = r * gi.w;       // input image
    const uint64_t p_out = e * go.c;
    const uint64_t r_out = p_out * go.h;
    const uint64_t b_out = r_out * go.w;
    const int32_t k = static_cast<int32_t>(fh * fw);
    const int32_t len = static_cast<int32_t>(go.c);
    for (uint64_t b = 0; b < go.batch; ++b) {
        for (uint64_t w = 0; w < go.w; ++w) {
            for (uint64_t h = 0; h < go.h; ++h) {
                const uint8_t *base = in + b * b_in + w * fw * r + h * fh * p;
                const T *win[4];
                int32_t nwin = 0;
                win[nwin++] = reinterpret_cast<const T *>(base);
                if (fh == 2) {
                    win[nwin++] = reinterpret_cast<const T *>(base + p);
                }
                if (fw == 2) {
                    win[nwin++] = reinterpret_cast<const T *>(base + r);
                    if (fh == 2) {
                        win[nwin++] = reinterpret_cast<const T *>(base + r + p);
                    }
                }
                T *dst = reinterpret_cast<T *>(out + b * b_out + w * r_out + h * p_out);
                if (average) {
                    avgpool<T>(dst, win, len, k);
                } else {
                    maxpool<T>(dst, win, len, k);
                }
            }
        }
    }
}

}  // namespace

// ---- props -------------------------------------------------------------------

ORU_RESULT superlayer_props_read(const oru_op_layer_offline *record, uint32_t offset, SuperLayerProps *props)
{
    if (record == nullptr || props == nullptr || record->size < 0 ||
        static_cast<uint64_t>(record->size) < static_cast<uint64_t>(offset) + sizeof(SuperLayerProps)) {
        return ORU_FAIL;
    }
    memcpy(props, reinterpret_cast<const uint8_t *>(record) + offset, sizeof(SuperLayerProps));
    return ORU_SUCCESS;
}

oru_tensor *superlayer_pick_accumulator(oru_tensor *output32, oru_tensor *output, const SuperLayerProps *props)
{
    if (output32 != nullptr) {
        return output32;
    }
    const bool pooling = props != nullptr && superlayer_props_inline_pooling_mode(props) != INLINE_POOL_NONE;
    if (output != nullptr && oru_op_tensor_data_type(output) == ORU_DATA_TYPE_S32 && !pooling) {
        return output;
    }
    return nullptr;
}

// ---- validation ----------------------------------------------------------------

ORU_RESULT check_superlayer_mode(const SuperLayerProps *props, const oru_tensor *output, const oru_tensor *output32,
                                 const oru_tensor *scale_0, const oru_tensor *scale_1, const oru_tensor *bias)
{
    ORU_ENSURE(props != nullptr, ORU_INVALID_PARAMETER, "SuperLayerProps is empty\n");
    ORU_ENSURE(output != nullptr && output->offline_tensor != nullptr, ORU_FAIL, "output is empty\n");
    ORU_ENSURE(output32 != nullptr && output32->offline_tensor != nullptr, ORU_FAIL, "output32 is empty\n");
    ORU_ENSURE(oru_op_tensor_data_type(output32) == ORU_DATA_TYPE_S32, ORU_FAIL, "Invalid output32 tensor.\n");
    const uint32_t n = oru_op_tensor_elements(output);
    const uint32_t mode = superlayer_props_dequant_mode(props);
    const uint32_t act = superlayer_props_activation_type(props);
    const bool prelu = act == ORU_FUSED_ACTIVATION_PRELU || act == ORU_FUSED_ACTIVATION_PRELU_PROG;

    // The chain reads the bias as int32 values and the scales as int16 values
    // (the convolutions read scale_0 as int16 weight zero points): another
    // element type would be read beyond the tensor's end.
    ORU_ENSURE(bias == nullptr || oru_op_tensor_data_type(bias) == ORU_DATA_TYPE_S32, ORU_INVALID_PARAMETER,
               "Invalid bias data type %u, expected s32\n", oru_op_tensor_data_type(bias));
    ORU_ENSURE(scale_0 == nullptr || oru_op_tensor_data_type(scale_0) == ORU_DATA_TYPE_S16, ORU_INVALID_PARAMETER,
               "Invalid scale_0 data type %u, expected s16\n", oru_op_tensor_data_type(scale_0));
    ORU_ENSURE(scale_1 == nullptr || oru_op_tensor_data_type(scale_1) == ORU_DATA_TYPE_S16, ORU_INVALID_PARAMETER,
               "Invalid scale_1 data type %u, expected s16\n", oru_op_tensor_data_type(scale_1));
    if (bias != nullptr) {
        // The bias is added per channel in every mode.
        ORU_ENSURE(count_divides(bias, n), ORU_INVALID_PARAMETER, "invalide channel size for BN\n");
        ORU_ENSURE(vector_layout_ok(output, output32, bias), ORU_FAIL, "%s\n", kLayoutText);
    }
    if (mode == DEQUANT_MODE_BN) {
        ORU_ENSURE(scale_1 != nullptr, ORU_INVALID_PARAMETER, "empty SCALE_1 for BN\n");
        ORU_ENSURE(count_divides(scale_1, n), ORU_INVALID_PARAMETER, "invalide channel size of SCALE_1 for BN\n");
        ORU_ENSURE(oru_tensor_offline_get_ndim(output->offline_tensor) != 2 ||
                   output->offline_tensor->dims_form == ORU_DIMS_FORM_DEFAULT, ORU_FAIL,
                   "%s\n", kLayoutText);
    }
    if (mode == DEQUANT_MODE_BN_AND_WEIGHTMEAN_PERCHANNEL_ASYM) {
        ORU_ENSURE(scale_0 != nullptr && scale_1 != nullptr, ORU_INVALID_PARAMETER,
                   "scale_0 or scale_1 is not set for per-channel asymmetrically quantizatized weight\n");
        ORU_ENSURE(count_divides(scale_1, n), ORU_INVALID_PARAMETER, "invalide channel size of SCALE_1 for BN\n");
    }
    if (mode == DEQUANT_MODE_BN || mode == DEQUANT_MODE_BN_AND_WEIGHTMEAN_PERCHANNEL_ASYM) {
        ORU_ENSURE(!prelu, ORU_FAIL, "Cannot support BN and Prelu in the same pipeline\n");
        // Batch normalisation scales and biases per channel together.
        ORU_ENSURE(vector_layout_ok(output, output32, scale_1), ORU_FAIL, "%s\n", kLayoutText);
        ORU_ENSURE(common_channels(scale_1, bias) != 0, ORU_INVALID_PARAMETER,
                   "invalide channel size of SCALE_1 for BN\n");
    } else if (prelu) {
        ORU_ENSURE(scale_0 != nullptr && scale_1 != nullptr, ORU_INVALID_PARAMETER,
                   "empty SCALE_0 or SCALE_1 for per-channel Quant\n");
        ORU_ENSURE(count_divides(scale_0, n), ORU_INVALID_PARAMETER,
                   "invalide channel size of SCALE_0 for per-channel Quant\n");
        ORU_ENSURE(count_divides(scale_1, n) && common_channels(scale_0, scale_1) != 0, ORU_INVALID_PARAMETER,
                   "invalide channel size of SCALE_1 for per-channel Quant\n");
        ORU_ENSURE(vector_layout_ok(output, output32, scale_0) && vector_layout_ok(output, output32, scale_1), ORU_FAIL,
                   "%s\n", kLayoutText);
    }
    if ((act == ORU_FUSED_ACTIVATION_SWISH || act == ORU_FUSED_ACTIVATION_GELU ||
         act == ORU_FUSED_ACTIVATION_HARDSWISH) &&
        props->non_linear_inQ != props->non_linear_outQ) {
        printf("Invalid gelu/swish/hardswish Input/output Q factor: %d, %d, they need to be same\n",
               props->non_linear_inQ, props->non_linear_outQ);
        return ORU_INVALID_PARAMETER;
    }
    const uint32_t pool = superlayer_props_inline_pooling_mode(props);
    if (pool != INLINE_POOL_NONE) {
        const uint32_t out_type = oru_op_tensor_data_type(output);
        if (pool == INLINE_POOL_MAX || output32 == output ||
            (out_type != ORU_DATA_TYPE_S8 && out_type != ORU_DATA_TYPE_S16 && out_type != ORU_DATA_TYPE_S32)) {
            puts("Inline pooling mode not supported");
            return ORU_INVALID_PARAMETER;
        }
        ORU_ENSURE(pool_layout_ok(output->offline_tensor) && pool_layout_ok(output32->offline_tensor), ORU_FAIL,
                   "%s\n", kLayoutText);
        ORU_ENSURE(pool_geometry_matches(output32->offline_tensor, output->offline_tensor, pool), ORU_INVALID_PARAMETER,
                   "Inline pooling geometry mismatch\n");
    }
    return ORU_SUCCESS;
}

// ---- stage 1 -------------------------------------------------------------------

void batchnormalize(int32_t *data, const int16_t *scale, const int32_t *bias, int32_t shift, int32_t groups,
                    int32_t channels)
{
    for (int32_t g = 0; g < groups; ++g) {
        int32_t *d = data + static_cast<int64_t>(g) * channels;
        q_vector_mul_vector_s32_s32_s16_default(d, d, scale, shift, channels);
        if (bias != nullptr) {
            q_vector_add_s32_vector_s32_inplace_default(d, bias, channels);
        }
    }
}

void bias_compensation(int32_t *data, const int32_t *bias, int32_t groups, int32_t channels)
{
    for (int32_t g = 0; g < groups; ++g) {
        q_vector_add_s32_vector_s32_inplace_default(data + static_cast<int64_t>(g) * channels, bias, channels);
    }
}

namespace {

// Adds a bias of C elements (or one element, to every value) to the groups of
// C values of [data, data + n).
void add_channel_bias(int32_t *data, const oru_tensor *bias, uint32_t channels, uint32_t n)
{
    const int32_t *b = reinterpret_cast<const int32_t *>(bias->data);
    const int32_t groups = static_cast<int32_t>(n / channels);
    if (oru_op_tensor_elements(bias) == 1) {
        q_vector_add_s32_scalar_s32_inplace_default(data, b[0], groups * static_cast<int32_t>(channels));
    } else {
        bias_compensation(data, b, groups, static_cast<int32_t>(channels));
    }
}

bool range_ok_s32(const oru_tensor *t, uint32_t offset, uint32_t n)
{
    ORU_ENSURE(range_inside(t, 4, offset, n), false, "Post-processing range outside output32\n");
    return true;
}

}  // namespace

ORU_RESULT apply_bn(oru_tensor *output32, const oru_tensor *scale, const oru_tensor *bias,
                    const SuperLayerProps *props, uint32_t offset, uint32_t num_elems)
{
    ORU_ENSURE(oru_op_tensor_usable(output32) && oru_op_tensor_usable(scale), ORU_FAIL,
               "output32 or bn scale is empty\n");
    const uint32_t channels = common_channels(scale, bias != nullptr && oru_op_tensor_usable(bias) ? bias : nullptr);
    ORU_ENSURE(channels != 0, ORU_FAIL, "invalide channel size of SCALE_1 for BN\n");
    if (!range_ok_s32(output32, offset, num_elems)) {
        return ORU_FAIL;
    }
    int32_t *data = reinterpret_cast<int32_t *>(output32->data) + offset;
    const int16_t *s = reinterpret_cast<const int16_t *>(scale->data);
    const int32_t groups = static_cast<int32_t>(num_elems / channels);
    const int32_t shift = props != nullptr ? props->dequant_shift : 0;
    if (oru_op_tensor_elements(scale) == channels) {
        batchnormalize(data, s, nullptr, shift, groups, static_cast<int32_t>(channels));
    } else {
        // One scale for every value.
        q_vector_mul_s32_s16_scalar_s32_rnd_default(data, data, s[0], shift, groups * static_cast<int32_t>(channels));
    }
    if (bias != nullptr && oru_op_tensor_usable(bias)) {
        add_channel_bias(data, bias, channels, num_elems);
    }
    return ORU_SUCCESS;
}

ORU_RESULT apply_dequant(oru_tensor *output32, const oru_tensor *bias, const SuperLayerProps *props, uint32_t offset,
                         uint32_t num_elems)
{
    ORU_ENSURE(oru_op_tensor_usable(output32) && props != nullptr, ORU_FAIL, "output32 is empty\n");
    if (!range_ok_s32(output32, offset, num_elems)) {
        return ORU_FAIL;
    }
    int32_t *data = reinterpret_cast<int32_t *>(output32->data) + offset;
    q_vector_quantize_s32_s32_default(data, data, 0, props->dequant_scale, props->dequant_shift, kS32Min, kS32Max,
                                      static_cast<int32_t>(num_elems));
    return apply_bias_compensation(output32, bias, offset, num_elems);
}

ORU_RESULT apply_bias_compensation(oru_tensor *output32, const oru_tensor *bias, uint32_t offset,
                                   uint32_t num_elems)
{
    if (bias == nullptr) {
        return ORU_SUCCESS;
    }
    ORU_ENSURE(oru_op_tensor_usable(output32) && oru_op_tensor_usable(bias), ORU_FAIL, "output32/bias is empty\n");
    const uint32_t channels = oru_op_tensor_elements(bias);
    ORU_ENSURE(channels != 0, ORU_FAIL, "invalide channel size for BN\n");
    if (!range_ok_s32(output32, offset, num_elems)) {
        return ORU_FAIL;
    }
    add_channel_bias(reinterpret_cast<int32_t *>(output32->data) + offset, bias, channels, num_elems);
    return ORU_SUCCESS;
}

ORU_RESULT apply_bn_block(oru_tensor *output32, const oru_tensor *scale, const oru_tensor *bias,
                          const SuperLayerProps *props, uint32_t offset, uint32_t num_elems)
{
    ORU_ENSURE(props != nullptr, ORU_FAIL, "SuperLayerProps is empty\n");
    switch (superlayer_props_dequant_mode(props)) {
    case DEQUANT_MODE_BN:
    case DEQUANT_MODE_BN_AND_WEIGHTMEAN_PERCHANNEL_ASYM:
        return apply_bn(output32, scale, bias, props, offset, num_elems);
    case DEQUANT_MODE_DEQUANT:
        return apply_dequant(output32, bias, props, offset, num_elems);
    default:
        return apply_bias_compensation(output32, bias, offset, num_elems);
    }
}

// ---- stage 2 -------------------------------------------------------------------

ORU_RESULT apply_nonlinear_block(oru_tensor *output32, const SuperLayerProps *props, uint32_t offset,
                                 uint32_t num_elems)
{
    ORU_ENSURE(props != nullptr, ORU_FAIL, "SuperLayerProps is empty\n");
    const uint32_t act = superlayer_props_activation_type(props);
    ORU_ENSURE(act != ORU_FUSED_ACTIVATION_LUT_PROG && act != ORU_FUSED_ACTIVATION_QUADRATIC &&
               act != ORU_FUSED_ACTIVATION_GENERIC_CUBIC, ORU_FAIL,
               "Activation not supported\n");
    ORU_ENSURE(oru_op_tensor_usable(output32), ORU_FAIL, "output32 is empty\n");
    if (!range_ok_s32(output32, offset, num_elems)) {
        return ORU_FAIL;
    }
    int32_t *data = reinterpret_cast<int32_t *>(output32->data) + offset;
    const int32_t in_q = props->non_linear_inQ;
    const int32_t out_q = props->non_linear_outQ;
    const int32_t len = static_cast<int32_t>(num_elems);
    switch (act) {
    case ORU_FUSED_ACTIVATION_TANH:
        q_vector_tanh_inplace_default(data, in_q, out_q, len);
        break;
    case ORU_FUSED_ACTIVATION_SIGMOID:
        q_vector_sigmoid_inplace_default(data, in_q, out_q, len);
        break;
    case ORU_FUSED_ACTIVATION_SWISH:
        q_vector_swish_inplace_default(data, in_q, out_q, len);
        break;
    case ORU_FUSED_ACTIVATION_EXP:
        q_vector_exp_inplace_default(data, in_q, out_q, len);
        break;
    case ORU_FUSED_ACTIVATION_GELU:
        q_vector_gelu_inplace_default(data, in_q, out_q, len);
        break;
    case ORU_FUSED_ACTIVATION_HARDSWISH:
        q_vector_hardswish_inplace_default(data, in_q, out_q, len);
        break;
    default:
        break;
    }
    return ORU_SUCCESS;
}

// ---- stage 3 -------------------------------------------------------------------

ORU_RESULT q_vector_quantize_common_s32_s8(int8_t *out, const int32_t *in, int32_t offset_out, int32_t scale,
                                           int32_t shift, int32_t clip_min, int32_t clip_max, int32_t len)
{
    q_vector_quantize_s32_s8_default(out, in, offset_out, scale, shift, clip_min, clip_max, len);
    return ORU_SUCCESS;
}

ORU_RESULT q_vector_quantize_common_s32_s16(int16_t *out, const int32_t *in, int32_t offset_out, int32_t scale,
                                            int32_t shift, int32_t clip_min, int32_t clip_max, int32_t len)
{
    q_vector_quantize_s32_s16_default(out, in, offset_out, scale, shift, clip_min, clip_max, len);
    return ORU_SUCCESS;
}

ORU_RESULT q_vector_quantize_common_s32_s32(int32_t *out, const int32_t *in, int32_t offset_out, int32_t scale,
                                            int32_t shift, int32_t clip_min, int32_t clip_max, int32_t len)
{
    q_vector_quantize_s32_s32_default(out, in, offset_out, scale, shift, clip_min, clip_max, len);
    return ORU_SUCCESS;
}

ORU_RESULT q_vector_quantize_common_s32_u8(uint8_t *out, const int32_t *in, int32_t offset_out, int32_t scale,
                                           int32_t shift, int32_t clip_min, int32_t clip_max, int32_t len)
{
    q_vector_quantize_s32_u8_default(out, in, offset_out, scale, shift, clip_min, clip_max, len);
    return ORU_SUCCESS;
}

ORU_RESULT q_vector_quantize_common_s32_u16(uint16_t *out, const int32_t *in, int32_t offset_out, int32_t scale,
                                            int32_t shift, int32_t clip_min, int32_t clip_max, int32_t len)
{
    q_vector_quantize_s32_u16_default(out, in, offset_out, scale, shift, clip_min, clip_max, len);
    return ORU_SUCCESS;
}

namespace {

// The routines of one output type.
template <typename TOut>
struct QuantFamily;

#define ORU_QUANT_FAMILY(T, suffix)                                                                       \
    template <>                                                                                           \
    struct QuantFamily<T> {                                                                               \
        static ORU_RESULT quantize(T *o, const int32_t *i, int32_t off, int32_t s, int32_t q, int32_t lo, \
                                   int32_t hi, int32_t n)                                                 \
        {                                                                                                 \
            return q_vector_quantize_common_s32_##suffix(o, i, off, s, q, lo, hi, n);                      \
        }                                                                                                 \
        static constexpr auto prelu = q_vector_prelu_s32_##suffix##_default;                              \
        static constexpr auto min_max = q_vector_min_max_s32_##suffix##_default;                          \
    };
ORU_QUANT_FAMILY(int8_t, s8)
ORU_QUANT_FAMILY(uint8_t, u8)
ORU_QUANT_FAMILY(int16_t, s16)
ORU_QUANT_FAMILY(uint16_t, u16)
ORU_QUANT_FAMILY(int32_t, s32)
#undef ORU_QUANT_FAMILY

template <typename TOut>
ORU_RESULT quant_typed(const int32_t *in, TOut *out, const oru_tensor *scale_0, const oru_tensor *scale_1,
                       const SuperLayerProps *p, const OutputFormat &f, uint32_t n)
{
    using F = QuantFamily<TOut>;
    const uint32_t act = superlayer_props_activation_type(p);
    const int32_t len = static_cast<int32_t>(n);
    switch (act) {
    case ORU_FUSED_ACTIVATION_LIN_PROG:
        F::min_max(out, in, p->min_threshold, p->max_threshold, p->min_offset, p->mid_offset, p->max_offset,
                   p->min_scale, p->mid_scale, p->max_scale, p->quant_shift, f.clip_min, f.clip_max, len);
        return ORU_SUCCESS;
    case ORU_FUSED_ACTIVATION_PRELU:
    case ORU_FUSED_ACTIVATION_PRELU_PROG: {
        ORU_ENSURE(oru_op_tensor_usable(scale_0) && oru_op_tensor_usable(scale_1), ORU_FAIL,
                   "scale_0 or scale_1 tensor are empty for QUANT_MODE_PERCHANNEL\n");
        const uint32_t channels = common_channels(scale_0, scale_1);
        ORU_ENSURE(channels != 0, ORU_FAIL, "invalide channel size of SCALE_1 for per-channel Quant\n");
        const bool prog = act == ORU_FUSED_ACTIVATION_PRELU_PROG;
        const int32_t min_off = prog ? p->min_offset : 0;
        const int32_t mid_off = prog ? p->mid_offset : 0;
        const int32_t max_off = prog ? p->max_offset : 0;
        const int16_t *s0 = reinterpret_cast<const int16_t *>(scale_0->data);
        const int16_t *s1 = reinterpret_cast<const int16_t *>(scale_1->data);
        const bool s0_all = oru_op_tensor_elements(scale_0) == channels;
        const bool s1_all = oru_op_tensor_elements(scale_1) == channels;
        const uint32_t pixels = n / channels;
        for (uint32_t px = 0; px < pixels; ++px) {
            const uint64_t base = static_cast<uint64_t>(px) * channels;
            if (s0_all && s1_all) {
                F::prelu(out + base, in + base, p->min_threshold, p->max_threshold, min_off, mid_off, max_off, s0,
                         p->mid_scale, s1, p->quant_shift, f.clip_min, f.clip_max, static_cast<int32_t>(channels));
                continue;
            }
            // A one-element slope applies to every channel.
            for (uint32_t k = 0; k < channels; ++k) {
                F::prelu(out + base + k, in + base + k, p->min_threshold, p->max_threshold, min_off, mid_off,
                         max_off, s0 + (s0_all ? k : 0u), p->mid_scale, s1 + (s1_all ? k : 0u), p->quant_shift,
                         f.clip_min, f.clip_max, 1);
            }
        }
        return ORU_SUCCESS;
    }
    case ORU_FUSED_ACTIVATION_RELU:
    case ORU_FUSED_ACTIVATION_HARDTANH:
    case ORU_FUSED_ACTIVATION_RELU6:
        puts("Activation not supported");
        return ORU_FAIL;
    default:
        return F::quantize(out, in, p->quant_offset, p->quant_scale, p->quant_shift, f.clip_min, f.clip_max, len);
    }
}

}  // namespace

ORU_RESULT apply_quant_block(const oru_tensor *input, oru_tensor *destination, const oru_tensor *final_output,
                             const oru_tensor *scale_0, const oru_tensor *scale_1, const SuperLayerProps *props,
                             uint32_t offset, uint32_t num_elems)
{
    ORU_ENSURE(oru_op_tensor_usable(input) && oru_op_tensor_usable(destination) &&
               oru_op_tensor_usable(final_output), ORU_FAIL,
               "input or output tensor are empty\n");
    ORU_ENSURE(props != nullptr, ORU_FAIL, "SuperLayerProps is empty\n");
    OutputFormat f{};
    ORU_ENSURE(output_format(final_output, &f), ORU_FAIL, "Output quantization data type not supported");
    ORU_ENSURE(range_inside(input, 4, offset, num_elems) &&
               range_inside(destination, f.width, offset, num_elems), ORU_FAIL,
               "Post-processing range outside the tensors\n");
    const int32_t *in = reinterpret_cast<const int32_t *>(input->data) + offset;
    uint8_t *out = destination->data + static_cast<uint64_t>(offset) * f.width;
    switch (oru_op_tensor_data_type(final_output)) {
    case ORU_DATA_TYPE_U8:
        return quant_typed(in, reinterpret_cast<uint8_t *>(out), scale_0, scale_1, props, f, num_elems);
    case ORU_DATA_TYPE_S8:
        return quant_typed(in, reinterpret_cast<int8_t *>(out), scale_0, scale_1, props, f, num_elems);
    case ORU_DATA_TYPE_U16:
        return quant_typed(in, reinterpret_cast<uint16_t *>(out), scale_0, scale_1, props, f, num_elems);
    case ORU_DATA_TYPE_S16:
        return quant_typed(in, reinterpret_cast<int16_t *>(out), scale_0, scale_1, props, f, num_elems);
    default:
        return quant_typed(in, reinterpret_cast<int32_t *>(out), scale_0, scale_1, props, f, num_elems);
    }
}

// ---- inline pooling ---------------------------------------------------------------

void inline_maxpool_s8(int8_t *out, const int8_t *const *in, int32_t len, int32_t kernel_size)
{
    maxpool(out, in, len, kernel_size);
}
void inline_avgpool_s8(int8_t *out, const int8_t *const *in, int32_t len, int32_t kernel_size)
{
    avgpool(out, in, len, kernel_size);
}
void inline_maxpool_s16(int16_t *out, const int16_t *const *in, int32_t len, int32_t kernel_size)
{
    maxpool(out, in, len, kernel_size);
}
void inline_avgpool_s16(int16_t *out, const int16_t *const *in, int32_t len, int32_t kernel_size)
{
    avgpool(out, in, len, kernel_size);
}
void inline_maxpool_s32(int32_t *out, const int32_t *const *in, int32_t len, int32_t kernel_size)
{
    maxpool(out, in, len, kernel_size);
}
void inline_avgpool_s32(int32_t *out, const int32_t *const *in, int32_t len, int32_t kernel_size)
{
    avgpool(out, in, len, kernel_size);
}

ORU_RESULT apply_inline_pooling(const oru_tensor *input, oru_tensor *output, uint32_t mode)
{
    if (!oru_op_tensor_usable(input) || !oru_op_tensor_usable(output)) {
        return ORU_FAIL;
    }
    uint32_t fh = 0;
    uint32_t fw = 0;
    ORU_ENSURE(pool_factors(mode, &fh, &fw), ORU_FAIL, "Inline pooling mode not supported\n");
    const uint32_t out_type = oru_op_tensor_data_type(output);
    if (out_type != ORU_DATA_TYPE_S8 && out_type != ORU_DATA_TYPE_S16 && out_type != ORU_DATA_TYPE_S32) {
        return ORU_FAIL;
    }
    PoolGeometry gi{};
    PoolGeometry go{};
    const uint64_t e = oru_op_tensor_elem_bytes(output);
    if (!pool_geometry(input->offline_tensor, &gi) || !pool_geometry(output->offline_tensor, &go) ||
        !pool_geometry_matches(input->offline_tensor, output->offline_tensor, mode) ||
        gi.batch * gi.w * gi.h * gi.c * e > oru_tensor_offline_get_size_in_bytes(input->offline_tensor) ||
        go.batch * go.w * go.h * go.c * e > oru_tensor_offline_get_size_in_bytes(output->offline_tensor)) {
        puts("Inline pooling geometry mismatch");
        return ORU_FAIL;
    }
    const bool average = (mode % 2u) == 1u;
    switch (out_type) {
    case ORU_DATA_TYPE_S8:
        pool_walk<int8_t>(input->data, output->data, gi, go, fh, fw, average);
        break;
    case ORU_DATA_TYPE_S16:
        pool_walk<int16_t>(input->data, output->data, gi, go, fh, fw, average);
        break;
    default:
        pool_walk<int32_t>(input->data, output->data, gi, go, fh, fw, average);
        break;
    }
    return ORU_SUCCESS;
}

// ---- the chain -----------------------------------------------------------------------

ORU_RESULT apply_pp(oru_tensor *output, oru_tensor *output32, const oru_tensor *scale_0, const oru_tensor *scale_1,
                    const oru_tensor *bias, const SuperLayerProps *props, int32_t is_incremental, uint32_t offset,
                    uint32_t num_elems)
{
    ORU_ENSURE(props != nullptr, ORU_FAIL, "SuperLayerProps is empty\n");
    ORU_RESULT ret = apply_bn_block(output32, scale_1, bias, props, offset, num_elems);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    const uint32_t act = superlayer_props_activation_type(props);
    const uint32_t pool = superlayer_props_inline_pooling_mode(props);
    const bool inline_pool = pool != INLINE_POOL_NONE && is_incremental == 0;
    bool quantise = true;
    switch (act) {
    case ORU_FUSED_ACTIVATION_TANH:
    case ORU_FUSED_ACTIVATION_SIGMOID:
    case ORU_FUSED_ACTIVATION_SWISH:
    case ORU_FUSED_ACTIVATION_LUT_PROG:
    case ORU_FUSED_ACTIVATION_EXP:
    case ORU_FUSED_ACTIVATION_GELU:
    case ORU_FUSED_ACTIVATION_HARDSWISH:
    case ORU_FUSED_ACTIVATION_QUADRATIC:
    case ORU_FUSED_ACTIVATION_GENERIC_CUBIC:
        ret = apply_nonlinear_block(output32, props, offset, num_elems);
        if (ret != ORU_SUCCESS) {
            return ret;
        }
        quantise = superlayer_props_quant_en(props) != 0;
        break;
    case ORU_FUSED_ACTIVATION_DISABLED:
        quantise = superlayer_props_quant_en(props) != 0;
        break;
    default:
        break;
    }
    if (!inline_pool) {
        if (quantise) {
            return apply_quant_block(output32, output, output, scale_0, scale_1, props, offset, num_elems);
        }
        // Without quantisation the result lies in the accumulator. A separate
        // output still receives it, clipped to the output type's range: the
        // output is what the next layer reads, and the accelerator's
        // post-processing writes it in the same way.
        if (output != nullptr && output != output32) {
            return apply_convert_block(output32, output, output, offset, num_elems);
        }
        return ORU_SUCCESS;
    }
    // Pack the values in the output's element type over the accumulator, then
    // pool them into the output. Without quantisation they are packed too,
    // clipped to the output's range: the pooling reads elements of the
    // output's width, and int32 values read a byte or a half at a time would
    // pool the pieces of the numbers rather than the numbers.
    ret = quantise ? apply_quant_block(output32, output32, output, scale_0, scale_1, props, offset, num_elems)
                   : apply_convert_block(output32, output32, output, offset, num_elems);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    return apply_inline_pooling(output32, output, pool);
}

// ---- DIRECTPP ---------------------------------------------------------------------------

namespace {

// The DIRECTPP input widens into the accumulator by element type.
bool directpp_input_type_ok(uint32_t type)
{
    return type == ORU_DATA_TYPE_U8 || type == ORU_DATA_TYPE_S8 || type == ORU_DATA_TYPE_U16 ||
           type == ORU_DATA_TYPE_S16 || type == ORU_DATA_TYPE_S32;
}

const DirectPP_Offline *directpp_record(const oru_op_layer *layer)
{
    return reinterpret_cast<const DirectPP_Offline *>(oru_op_get_record(layer, sizeof(DirectPP_Offline)));
}

}  // namespace

uint32_t directpp_online_size(const oru_op_layer_offline *record, uint32_t input_count)
{
    (void)record;
    (void)input_count;
    return ORU_OP_OBJECT_SIZE(oru_op_layer);
}

ORU_RESULT directpp_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    layer->size = static_cast<int16_t>(directpp_online_size(layer->offline_layer_ptr, 0));
    ORU_ENSURE(directpp_record(layer) != nullptr, ORU_FAIL, "DIRECTPP record is too short\n");
    return ORU_SUCCESS;
}

ORU_RESULT directpp_init(oru_op_layer *layer)
{
    ORU_ENSURE(oru_op_layer_init_base(layer) == ORU_SUCCESS, ORU_FAIL, "Input or output tensor is null.\n");
    if ((layer->flags & ORU_LAYER_FLAG_OFFLOAD) != 0) {
        return ORU_SUCCESS;
    }
    const DirectPP_Offline *rec = directpp_record(layer);
    ORU_ENSURE(rec != nullptr, ORU_FAIL, "DIRECTPP record is too short\n");
    SuperLayerProps props;
    memcpy(&props, &rec->props, sizeof(props));
    oru_tensor *input = oru_op_layer_get_input(layer, DIRECTPP_INPUT);
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    oru_tensor *acc = superlayer_pick_accumulator(oru_op_layer_get_input(layer, DIRECTPP_OUTPUT32), output, &props);
    ORU_ENSURE(acc != nullptr, ORU_FAIL, "Output32 tensor is null.\n");
    if (check_superlayer_mode(&props, output, acc, oru_op_layer_get_input(layer, DIRECTPP_SCALE_0),
                              oru_op_layer_get_input(layer, DIRECTPP_SCALE_1),
                              oru_op_layer_get_input(layer, DIRECTPP_BIAS)) != ORU_SUCCESS) {
        puts("Unsupported superlayer.");
        return ORU_FAIL;
    }
    // The input is widened value by value into the accumulator, which the
    // chain then reads as the output's values.
    const bool pooling = superlayer_props_inline_pooling_mode(&props) != INLINE_POOL_NONE;
    ORU_ENSURE(directpp_input_type_ok(oru_op_tensor_data_type(input)) &&
               oru_op_tensor_elements(input) == oru_op_tensor_elements(acc) &&
               (pooling || oru_op_tensor_elements(acc) == oru_op_tensor_elements(output)), ORU_FAIL,
               "Invalid DIRECTPP input: type %u, %u elements for an accumulator of %u and an output of %u\n",
               oru_op_tensor_data_type(input), oru_op_tensor_elements(input), oru_op_tensor_elements(acc),
               oru_op_tensor_elements(output));
    return ORU_SUCCESS;
}

ORU_RESULT directpp_forward(oru_op_layer *layer)
{
    oru_tensor *input = oru_op_layer_get_input(layer, DIRECTPP_INPUT);
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    const DirectPP_Offline *rec = directpp_record(layer);
    if (!oru_op_tensor_usable(input) || !oru_op_tensor_usable(output) || rec == nullptr) {
        return ORU_FAIL;
    }
    SuperLayerProps props;
    memcpy(&props, &rec->props, sizeof(props));
    oru_tensor *acc = superlayer_pick_accumulator(oru_op_layer_get_input(layer, DIRECTPP_OUTPUT32), output, &props);
    if (!oru_op_tensor_usable(acc)) {
        return ORU_FAIL;
    }
    const uint32_t n = oru_op_tensor_elements(input);
    ORU_ENSURE(n <= oru_op_tensor_elements(acc), ORU_FAIL, "DIRECTPP input is larger than its accumulator\n");
    int32_t *dst = reinterpret_cast<int32_t *>(acc->data);
    const int32_t len = static_cast<int32_t>(n);
    switch (oru_op_tensor_data_type(input)) {
    // The input widens by its element width alone: 8- and 16-bit elements,
    // unsigned ones included, are sign-extended (a u8 200 becomes -56).
    case ORU_DATA_TYPE_S8:
    case ORU_DATA_TYPE_U8:
        q_vector_conv_x8_x32_default(reinterpret_cast<const int8_t *>(input->data), dst, len);
        break;
    case ORU_DATA_TYPE_S16:
    case ORU_DATA_TYPE_U16:
        q_vector_conv_x16_x32_default(reinterpret_cast<const int16_t *>(input->data), dst, len);
        break;
    case ORU_DATA_TYPE_S32:
        if (input->data != acc->data) {
            memscpy(dst, static_cast<size_t>(oru_op_tensor_elements(acc)) * 4u, input->data, static_cast<size_t>(n) * 4u);
        }
        break;
    default:
        printf("Invalid DIRECTPP input data type %u\n", oru_op_tensor_data_type(input));
        return ORU_FAIL;
    }
    const bool pooling = superlayer_props_inline_pooling_mode(&props) != INLINE_POOL_NONE;
    return apply_pp(output, acc, oru_op_layer_get_input(layer, DIRECTPP_SCALE_0),
                    oru_op_layer_get_input(layer, DIRECTPP_SCALE_1), oru_op_layer_get_input(layer, DIRECTPP_BIAS),
                    &props, 0, 0, pooling ? oru_op_tensor_elements(acc) : oru_op_tensor_elements(output));
}

// The post-processing chain of the fused layers, stage by stage, and the
// inline pooling kernels. Failure lines print the system's own texts, kept
// word for word (spelling included).
#include "oru_op_postproc.h"

#include <cstdio>
#include <cstring>

#include "oru_log.h"
#include "oru_op_common.h"
#include "oru_op_postproc_shared.h"
#include "q_vector_lib.h"

namespace oru_postproc {

// Reads the sizes from the end of the dims array: the last is w, then h, then c, and the product
// of whatever precedes them is the batch. Dims {2, 8, 4, 6} give batch 2, c 8, h 4, w 6. This is
// the order of the dims only; in memory pool_walk takes c as the fastest axis, then h, then w,
// then the batch.
bool pool_geometry(const oru_tensor_offline *t, PoolGeometry *g)
{
    const uint32_t n = oru_tensor_offline_get_ndim(t);
    // Keeps the indices below within the supported number of dimensions; g is left untouched when
    // this fails.
    if (n > ORU_TENSOR_MAX_DIMS) {
        return false;
    }
    // An axis the tensor lacks counts as 1, so a two-dimensional tensor has c = 1 and a scalar has
    // one element. The cast through uint32_t stops a large size from being sign-extended into the
    // 64-bit value.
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
    // fh and fw are not written here, so a caller must test the result before using them.
    default:
        return false;
    }
}

bool pool_fits(const PoolGeometry &gi, const PoolGeometry &go, uint32_t fh, uint32_t fw)
{
    // The input may be larger than the windows need, and the surplus is ignored: h = 5 with fh = 2
    // accepts an output h of 2, because 5 >= 4, and the fifth position is never read. Channels and
    // batch must be equal because pooling leaves them alone.
    return gi.c == go.c && gi.batch == go.batch && gi.h >= fh * go.h && gi.w >= fw * go.w;
}

// The pooled output must have the input's channels and batch and fit the
// windows inside the input.
bool pool_geometry_matches(const oru_tensor_offline *in, const oru_tensor_offline *out, uint32_t mode)
{
    PoolGeometry gi{};
    PoolGeometry go{};
    uint32_t fh = 0;
    uint32_t fw = 0;
    // The factors come first, so a mode that does not pool is answered with false before any
    // tensor is looked at. apply_inline_pooling makes the same tests through pool_fits, since it
    // needs the two geometries afterwards.
    if (!pool_factors(mode, &fh, &fw) || !pool_geometry(in, &gi) || !pool_geometry(out, &go)) {
        return false;
    }
    return pool_fits(gi, go, fh, fw);
}

// Channel count of a pair of channel vectors applied together: each must have
// one element or the common count. 0 when they disagree or one is empty.
uint32_t common_channels(const oru_tensor *a, const oru_tensor *b)
{
    // An absent vector counts as one element and so never restricts the other one. A vector that
    // is present but has no elements is a failure instead.
    const uint32_t ca = a != nullptr ? oru_op_tensor_elements(a) : 1u;
    const uint32_t cb = b != nullptr ? oru_op_tensor_elements(b) : 1u;
    if (ca == 0 || cb == 0) {
        return 0;
    }
    const uint32_t c = ca > cb ? ca : cb;
    // With counts 1 and 64 the result is 64, the single element being shared by all channels; 32
    // and 64 give 0, since neither rule covers 32.
    if ((ca != 1 && ca != c) || (cb != 1 && cb != c)) {
        return 0;
    }
    return c;
}

}  // namespace oru_postproc

using oru_postproc::common_channels;
using oru_postproc::pool_factors;
using oru_postproc::pool_geometry;
using oru_postproc::pool_fits;
using oru_postproc::PoolGeometry;

namespace {

constexpr int32_t kS32Min = INT32_MIN;
constexpr int32_t kS32Max = INT32_MAX;

// x -> clip(x) in the output's type, written densely from element `offset`:
// the conversion that brings a result left in the accumulator to the output.
template <typename TOut>
void convert_range(TOut *out, const int32_t *in, int32_t clip_min, int32_t clip_max, int32_t len)
{
    // Must run forwards: when the accumulator is packed onto itself, in and out share memory. An
    // output element is at most 4 bytes, so the write of element i ends no later than where
    // element i + 1 is read. Running backwards would overwrite values not yet read.
    for (int32_t i = 0; i < len; ++i) {
        const int32_t x = in[i];
        out[i] = static_cast<TOut>(x < clip_min ? clip_min : (x > clip_max ? clip_max : x));
    }
}

// Element width in bytes and clip limits of the final output, filled by output_format and used by
// both forms of the last stage.
struct OutputFormat {
    uint32_t width;
    int32_t clip_min;
    int32_t clip_max;
};

// Derives the format from the output tensor's data type. On an unsupported type it returns false
// and leaves f as it was.
bool output_format(const oru_tensor *final_output, OutputFormat *f)
{
    const oru_tensor_offline *d = final_output->offline_tensor;
    switch (oru_tensor_offline_get_data_type(d)) {
    case ORU_DATA_TYPE_U8:
    case ORU_DATA_TYPE_S8:
        *f = OutputFormat{1, d->min, d->max};
        return true;
    // The limits are fixed to the full range here, as for S32 below; the 8-bit types and S16 take
    // theirs from the tensor's own min and max.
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
    // The sum is formed in 64 bits, so an offset and count near the 32-bit limit cannot wrap round
    // and pass. Offset 100 with 28 elements of 4 bytes needs 512 bytes.
    return (static_cast<uint64_t>(offset) + n) * width <= bytes;
}

// Writes the accumulator's values unchanged but clipped to the output type's
// range (the "no quantisation" form of the last stage).
ORU_RESULT apply_convert_block(const oru_tensor *input, oru_tensor *destination, const oru_tensor *final_output,
                               uint32_t offset, uint32_t n)
{
    // The destination supplies the memory and final_output the type and limits. They differ when
    // apply_pp packs values over the accumulator ahead of pooling: the destination is then
    // output32 while the format is still that of the real output.
    ORU_ENSURE(oru_op_tensor_usable(input) && oru_op_tensor_usable(destination) &&
               oru_op_tensor_usable(final_output), ORU_FAIL,
               "input or output tensor are empty\n");
    OutputFormat f{};
    ORU_ENSURE(output_format(final_output, &f), ORU_FAIL, "Output quantization data type not supported");
    // The same element offset is scaled by 4 for the input and by the output width for the
    // destination, so both ranges need their own check.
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
        // Four-byte output has the full int32 range, so there is nothing to clip and a copy is
        // enough. memmove allows the two ranges to overlap, and nothing is done when they start at
        // the same address.
        if (reinterpret_cast<const uint8_t *>(in) != out) {
            memmove(out, in, static_cast<size_t>(n) * 4u);
        }
        break;
    }
    return ORU_SUCCESS;
}

// Per-channel maximum over kernel_size pointers, each to len consecutive channel values. The first
// window element seeds the result, so at least one pointer is required.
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

// Per-channel rounded mean over the same layout as maxpool, with a shift in place of a division.
template <typename T>
void avgpool(T *out, const T *const *in, int32_t len, int32_t kernel_size)
{
    // Half the kernel size equals its base-2 logarithm for 2 and 4, the sizes pool_walk passes: 2
    // gives a shift of 1, 4 a shift of 2. Another window size would need a different way to get
    // the divisor.
    const int32_t shift = kernel_size / 2;
    // Half of the divisor, added before the shift so that the mean is rounded and ties go upwards:
    // 3 and 4 give (7 + 1) >> 1 = 4, while -3 and -4 give (-7 + 1) >> 1 = -3.
    const int64_t round = shift > 0 ? (int64_t{1} << (shift - 1)) : 0;
    for (int32_t c = 0; c < len; ++c) {
        // 64 bits wide because four int32 values can exceed the int32 range.
        int64_t sum = 0;
        for (int32_t k = 0; k < kernel_size; ++k) {
            sum += in[k][c];
        }
        out[c] = static_cast<T>((sum + round) >> shift);
    }
}

// Visits each output pixel, collects pointers to the input pixels of its window and reduces them
// channel by channel. It checks nothing itself: the caller must have matched the geometries and
// sizes. It starts at the first element of both tensors and covers the whole output.
template <typename T>
void pool_walk(const uint8_t *in, uint8_t *out, const PoolGeometry &gi, const PoolGeometry &go, uint32_t fh,
               uint32_t fw, bool average)
{
    const uint64_t e = sizeof(T);
    // Strides are in bytes. For int16 with c = 8, h = 4, w = 6 a pixel is 16 bytes, a row 64 and
    // an image 384. The input strides use the input's own sizes, so unused surplus positions are
    // stepped over correctly.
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
                // With the strides above and a 2x2 window, output w = 1, h = 1 starts at 2 * 64 +
                // 2 * 16 = 160, and the window's pixels lie at 160, 176, 224 and 240.
                const uint8_t *base = in + b * b_in + w * fw * r + h * fh * p;
                // Four entries hold the largest window, 2x2. The number filled below must equal k,
                // the count the kernels read.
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

// ---- stage 1 -------------------------------------------------------------------

void batchnormalize(int32_t *data, const int16_t *scale, const int32_t *bias, int32_t shift, int32_t groups,
                    int32_t channels)
{
    // The data is a run of groups with one value per channel. Each group is scaled in place first
    // and the bias added after, so the bias is in the units of the scaled result. A null bias
    // leaves out the addition.
    for (int32_t g = 0; g < groups; ++g) {
        int32_t *d = data + static_cast<int64_t>(g) * channels;
        q_vector_mul_vector_s32_s32_s16_default(d, d, scale, shift, channels);
        if (bias != nullptr) {
            q_vector_add_s32_vector_s32_inplace_default(d, bias, channels);
        }
    }
}

// Adds the same per-channel vector to every group, in place. The bias needs one element per
// channel; the single-element case is handled by add_channel_bias.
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
    // Channels must not be zero, which the callers check. Only whole groups are processed: the
    // range is expected to start at channel 0 and to hold a multiple of the channel count, since
    // the bias index restarts with each group.
    const int32_t groups = static_cast<int32_t>(n / channels);
    if (oru_op_tensor_elements(bias) == 1) {
        q_vector_add_s32_scalar_s32_inplace_default(data, b[0], groups * static_cast<int32_t>(channels));
    } else {
        bias_compensation(data, b, groups, static_cast<int32_t>(channels));
    }
}

// Shared check of the in-place stages, which see the accumulator as 4-byte elements; prints the
// failure, so callers just return.
bool range_ok_s32(const oru_tensor *t, uint32_t offset, uint32_t n)
{
    ORU_ENSURE(range_inside(t, 4, offset, n), false, "Post-processing range outside output32\n");
    return true;
}

}  // namespace

// Scales the range by the int16 batch-norm scale, then adds the bias if there is a usable one.
// Unlike apply_bias_compensation, it treats a bias that is present but not usable as no bias at
// all.
ORU_RESULT apply_bn(oru_tensor *output32, const oru_tensor *scale, const oru_tensor *bias,
                    const SuperLayerProps *props, uint32_t offset, uint32_t num_elems)
{
    ORU_ENSURE(oru_op_tensor_usable(output32) && oru_op_tensor_usable(scale), ORU_FAIL,
               "output32 or bn scale is empty\n");
    // Scale and bias may differ in length if one of them has a single element: a scale of 1 and a
    // bias of 64 work on groups of 64.
    const uint32_t channels = common_channels(scale, oru_op_tensor_usable(bias) ? bias : nullptr);
    ORU_ENSURE(channels != 0, ORU_FAIL, "invalide channel size of SCALE_1 for BN\n");
    if (!range_ok_s32(output32, offset, num_elems)) {
        return ORU_FAIL;
    }
    int32_t *data = reinterpret_cast<int32_t *>(output32->data) + offset;
    const int16_t *s = reinterpret_cast<const int16_t *>(scale->data);
    const int32_t groups = static_cast<int32_t>(num_elems / channels);
    // Without props the product is not shifted.
    const int32_t shift = props != nullptr ? props->dequant_shift : 0;
    // The bias is withheld from batchnormalize by passing null, because it may be a single
    // element, whereas that function reads one per channel. add_channel_bias below deals with both
    // lengths.
    if (oru_op_tensor_elements(scale) == channels) {
        batchnormalize(data, s, nullptr, shift, groups, static_cast<int32_t>(channels));
    } else {
        // One scale for every value.
        q_vector_mul_s32_s16_scalar_s32_rnd_default(data, data, s[0], shift, groups * static_cast<int32_t>(channels));
    }
    if (oru_op_tensor_usable(bias)) {
        add_channel_bias(data, bias, channels, num_elems);
    }
    return ORU_SUCCESS;
}

// Rescales the accumulator with the one dequantisation scale and shift from props, then adds the
// bias. No scale tensor takes part.
ORU_RESULT apply_dequant(oru_tensor *output32, const oru_tensor *bias, const SuperLayerProps *props, uint32_t offset,
                         uint32_t num_elems)
{
    ORU_ENSURE(oru_op_tensor_usable(output32) && props != nullptr, ORU_FAIL, "output32 is empty\n");
    if (!range_ok_s32(output32, offset, num_elems)) {
        return ORU_FAIL;
    }
    int32_t *data = reinterpret_cast<int32_t *>(output32->data) + offset;
    // Zero offset and the full int32 limits make this a pure rescale in place; narrowing to the
    // output's type is left to the last stage.
    q_vector_quantize_s32_s32_default(data, data, 0, props->dequant_scale, props->dequant_shift, kS32Min, kS32Max,
                                      static_cast<int32_t>(num_elems));
    return apply_bias_compensation(output32, bias, offset, num_elems);
}

// A null bias means there is nothing to add and is a success, whereas a bias that is given but not
// usable is an error. The bias length itself sets the channel count, so a single element makes
// each value its own group.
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

// Chooses the form of stage 1 from the dequantisation mode. Only the batch-norm modes use the
// scale; in the default branch the accumulator is at most shifted by the bias.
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
    // These activations have no routine here. Refusing them stops the chain, where the default
    // branch of the switch below would pass the values on unchanged and report success.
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
    // An activation without a curve of its own leaves the data as it is and still counts as
    // success.
    default:
        break;
    }
    return ORU_SUCCESS;
}

// ---- stage 3 -------------------------------------------------------------------

ORU_RESULT q_vector_quantize_common_s32_s8(int8_t *out, const int32_t *in, int32_t offset_out, int32_t scale,
                                           int32_t shift, int32_t clip_min, int32_t clip_max, int32_t len)
{
    // This wrapper and the four after it only add a status to the library call. They check neither
    // pointers nor lengths, so a caller has to do that first, as apply_quant_block does.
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

// Binds an output type to its three routines by pasting the suffix into their names, so
// quant_typed can be written once. The primary template has no definition: a type not listed below
// fails to compile. A new type needs the quantise, prelu and min_max routines under the same
// naming pattern.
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
    // The programmable activations are applied together with the quantisation, in one pass over
    // the values, which is why they have no step in stage 2.
    switch (act) {
    case ORU_FUSED_ACTIVATION_LIN_PROG:
        F::min_max(out, in, p->min_threshold, p->max_threshold, p->min_offset, p->mid_offset, p->max_offset,
                   p->min_scale, p->mid_scale, p->max_scale, p->quant_shift, f.clip_min, f.clip_max, len);
        return ORU_SUCCESS;
    case ORU_FUSED_ACTIVATION_PRELU:
    case ORU_FUSED_ACTIVATION_PRELU_PROG: {
        // scale_0 and scale_1 take the places that min_scale and max_scale have in the linear
        // case; the middle scale still comes from props. Both are read as int16 vectors.
        ORU_ENSURE(oru_op_tensor_usable(scale_0) && oru_op_tensor_usable(scale_1), ORU_FAIL,
                   "scale_0 or scale_1 tensor are empty for QUANT_MODE_PERCHANNEL\n");
        const uint32_t channels = common_channels(scale_0, scale_1);
        ORU_ENSURE(channels != 0, ORU_FAIL, "invalide channel size of SCALE_1 for per-channel Quant\n");
        // Only the programmable form uses the offsets in props. Plain PRELU forces them to zero,
        // whatever props holds.
        const bool prog = act == ORU_FUSED_ACTIVATION_PRELU_PROG;
        const int32_t min_off = prog ? p->min_offset : 0;
        const int32_t mid_off = prog ? p->mid_offset : 0;
        const int32_t max_off = prog ? p->max_offset : 0;
        const int16_t *s0 = reinterpret_cast<const int16_t *>(scale_0->data);
        const int16_t *s1 = reinterpret_cast<const int16_t *>(scale_1->data);
        const bool s0_all = oru_op_tensor_elements(scale_0) == channels;
        const bool s1_all = oru_op_tensor_elements(scale_1) == channels;
        // Whole pixels only, so n is expected to be a multiple of the channel count and to start
        // at channel 0; otherwise slopes and values would not line up.
        const uint32_t pixels = n / channels;
        for (uint32_t px = 0; px < pixels; ++px) {
            const uint64_t base = static_cast<uint64_t>(px) * channels;
            // When both vectors are full length a pixel is done in one call. Otherwise the routine
            // is called per value so each slope can be picked: with 64 elements in scale_0 and 1
            // in scale_1, channel 5 uses s0[5] and s1[0].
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
    // Rejected here, at the last stage, so the accumulator has already been changed by stage 1
    // when the failure is returned.
    case ORU_FUSED_ACTIVATION_RELU:
    case ORU_FUSED_ACTIVATION_HARDTANH:
    case ORU_FUSED_ACTIVATION_RELU6:
        puts("Activation not supported");
        return ORU_FAIL;
    // Plain quantisation with one offset, scale and shift. Activations computed in stage 2 also
    // arrive here, since their curve has already been applied.
    default:
        return F::quantize(out, in, p->quant_offset, p->quant_scale, p->quant_shift, f.clip_min, f.clip_max, len);
    }
}

}  // namespace

// Quantises a range of the accumulator into the destination, in the type of final_output. As in
// apply_convert_block, the destination may be the accumulator itself, which is how values are
// packed for pooling.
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
    // Can only be S32, because output_format has already refused every type without a case here.
    default:
        return quant_typed(in, reinterpret_cast<int32_t *>(out), scale_0, scale_1, props, f, num_elems);
    }
}

// ---- inline pooling ---------------------------------------------------------------

void inline_maxpool_s8(int8_t *out, const int8_t *const *in, int32_t len, int32_t kernel_size)
{
    // This and the five wrappers below expose the kernels for a fixed type. The second argument is
    // an array of kernel_size pointers, one per window position, each to len values.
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

// Pools the complete input into the output. The input must already hold values packed in the
// output's element type, whatever its own declared type is; apply_pp does this packing before it
// calls.
ORU_RESULT apply_inline_pooling(const oru_tensor *input, oru_tensor *output, uint32_t mode)
{
    if (!oru_op_tensor_usable(input) || !oru_op_tensor_usable(output)) {
        return ORU_FAIL;
    }
    uint32_t fh = 0;
    uint32_t fw = 0;
    ORU_ENSURE(pool_factors(mode, &fh, &fw), ORU_FAIL, "Inline pooling mode not supported\n");
    const uint32_t out_type = oru_op_tensor_data_type(output);
    // Unsigned outputs have no pooling kernel and are refused.
    if (out_type != ORU_DATA_TYPE_S8 && out_type != ORU_DATA_TYPE_S16 && out_type != ORU_DATA_TYPE_S32) {
        return ORU_FAIL;
    }
    PoolGeometry gi{};
    PoolGeometry go{};
    // The output's width is used for both size checks below, because the input is read at that
    // width. A packed int8 accumulator therefore needs only a quarter of its int32 size.
    const uint64_t e = oru_op_tensor_elem_bytes(output);
    if (!pool_geometry(input->offline_tensor, &gi) || !pool_geometry(output->offline_tensor, &go) ||
        !pool_fits(gi, go, fh, fw) ||
        gi.batch * gi.w * gi.h * gi.c * e > oru_tensor_offline_get_size_in_bytes(input->offline_tensor) ||
        go.batch * go.w * go.h * go.c * e > oru_tensor_offline_get_size_in_bytes(output->offline_tensor)) {
        puts("Inline pooling geometry mismatch");
        return ORU_FAIL;
    }
    // Relies on the mode numbering: average modes must have odd values and maximum modes even
    // ones. Renumbering the enumeration would silently swap the two.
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
    // Stage 1 works in place, so running the chain twice over the same range would scale and bias
    // it twice, and a later failure does not restore the accumulator. scale_1 is the batch-norm
    // scale here and also a PRELU slope vector in the last stage.
    ORU_RESULT ret = apply_bn_block(output32, scale_1, bias, props, offset, num_elems);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    const uint32_t act = superlayer_props_activation_type(props);
    const uint32_t pool = superlayer_props_inline_pooling_mode(props);
    // Incremental calls are written to the output unpooled. Pooling takes no offset and reads the
    // accumulator from its first element, so a call that pools has to cover the whole tensor.
    const bool inline_pool = pool != INLINE_POOL_NONE && is_incremental == 0;
    // Stays true for activations that reach the default branch, such as PRELU or the linear one:
    // the last stage is what applies them, so the enable flag in props is not consulted.
    bool quantise = true;
    switch (act) {
    case ORU_FUSED_ACTIVATION_TANH:
    case ORU_FUSED_ACTIVATION_SIGMOID:
    case ORU_FUSED_ACTIVATION_SWISH:
    // Listed although no routine exists, so that apply_nonlinear_block can refuse it; the same
    // holds for the quadratic and cubic activations. In the default branch they would be quantised
    // as if no activation had been asked for.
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
    // Without pooling the output has the same element positions as the accumulator, so the same
    // offset serves both.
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
    // From here output32 no longer holds int32 values: with an int8 output, 1024 results now fill
    // its first 1024 bytes. Nothing may read it as an accumulator until it has been written
    // afresh.
    return apply_inline_pooling(output32, output, pool);
}

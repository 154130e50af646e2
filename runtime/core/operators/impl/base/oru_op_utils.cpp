// Utility routines shared by several host operators.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "oru_op_common.h"
#include "oru_log.h"
#include "oru_os.h"
#include "q_basic_ops.h"
#include "q_vector_lib.h"

namespace {

// The only narrowing step for 64-bit products here: a bare cast would wrap, turning 2^31 into
// INT32_MIN, while this returns INT32_MAX.
int32_t sat32(int64_t v)
{
    if (v > INT32_MAX) {
        return INT32_MAX;
    }
    if (v < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

// True when [byte_offset, byte_offset + count * elem_bytes) lies inside the
// tensor's data.
bool range_inside(const oru_tensor *t, uint64_t byte_offset, uint64_t count, uint32_t elem_bytes)
{
    // The limit is the size the descriptor reports, not the size of whatever buffer `data` points
    // at.
    const uint64_t bytes = oru_tensor_offline_get_size_in_bytes(t->offline_tensor);
    // The sum is formed in 64 bits, so the 32-bit offsets and counts the callers pass cannot wrap
    // it into a small, passing value. A count of 0 passes even at an offset equal to the size; one
    // byte further fails.
    return byte_offset + count * elem_bytes <= bytes;
}

// Tests an address against an element size or a vector width. A width of 0 answers false, and
// testing it first also keeps the modulo from dividing by zero.
bool aligned_to(const void *p, uint32_t bytes)
{
    return bytes != 0 && reinterpret_cast<uintptr_t>(p) % bytes == 0;
}

// The dims and byte strides of a tensor's last four logical dimensions
// (N, C, H, W); missing leading dimensions count 1 with stride 0.
void nchw_view(const oru_tensor_offline *t, int32_t dims4[4], uint32_t strides4[4])
{
    uint32_t strides[ORU_TENSOR_MAX_DIMS] = {};
    const int32_t n = static_cast<int32_t>(oru_tensor_offline_get_ndim(t));
    oru_tensor_offline_get_strides(t, strides);
    // Dimensions are aligned from the back. A rank-2 tensor {5, 7} has n = 2, so i runs -2, -1, 0,
    // 1 and dims4 becomes {1, 1, 5, 7}. For rank 5, i starts at 1 and dims[0] is left to
    // outer_view.
    for (int32_t k = 0; k < 4; ++k) {
        const int32_t i = n - 4 + k;
        dims4[k] = i >= 0 ? t->dims[i] : 1;
        strides4[k] = i >= 0 ? strides[i] : 0;
    }
}

// The size and byte stride of a rank-5 tensor's outermost dimension (the one
// before N); 1 and 0 for lower ranks.
void outer_view(const oru_tensor_offline *t, int32_t *dim, uint32_t *stride)
{
    uint32_t strides[ORU_TENSOR_MAX_DIMS] = {};
    oru_tensor_offline_get_strides(t, strides);
    // A size of 1 with stride 0 lets prelu run the same outer loop once for lower ranks without
    // moving any offset.
    const bool rank5 = oru_tensor_offline_get_ndim(t) == 5;
    *dim = rank5 ? t->dims[0] : 1;
    *stride = rank5 ? strides[0] : 0;
}

int32_t prelu_one(int32_t x, int32_t slope, int32_t shift)
{
    // The multiply helper takes its shift relative to 16, so a slope in Q15 passes 1 and one in Q8
    // passes 8. With x = -100, slope 8192 and shift 15 the result is -25. The helper's 64-bit
    // result must go through sat32 before it is stored.
    return sat32(q_s64_mult_s32_s16_shift_default(x, slope, 16 - shift));
}

}  // namespace

ORU_RESULT clip_vector_core(const oru_tensor *input, oru_tensor *output, int32_t min_val, int32_t max_val)
{
    if (!oru_op_tensor_usable(input) || !oru_op_tensor_usable(output)) {
        return ORU_FAIL;
    }
    ORU_ENSURE(oru_op_tensor_elem_bytes(input) == 4 && oru_op_tensor_elem_bytes(output) == 4, ORU_FAIL,
               "clip needs 32-bit elements, got types %u and %u\n", oru_op_tensor_data_type(input),
               oru_op_tensor_data_type(output));
    const uint32_t n = oru_op_tensor_elements(input);
    // A larger output is accepted; its elements past n are left as they were.
    ORU_ENSURE(oru_op_tensor_elements(output) >= n, ORU_FAIL,
               "clip output holds %u elements, input %u\n", oru_op_tensor_elements(output), n);
    const int32_t *src = reinterpret_cast<const int32_t *>(input->data);
    int32_t *dst = reinterpret_cast<int32_t *>(output->data);
    // Each element is read before its own slot is written, so clipping a tensor onto itself works.
    for (uint32_t i = 0; i < n; ++i) {
        int32_t x = src[i];
        if (x > max_val) {
            x = max_val;
        }
        // This test must stay second and act on the already limited x. With min_val 10 and max_val
        // 5, x = 7 becomes 5 above and then 10 here.
        if (x < min_val) {
            x = min_val;
        }
        dst[i] = x;
    }
    return ORU_SUCCESS;
}

// Scalar form of relu with the same argument order and null checks. A count of 0 or less writes
// nothing and still succeeds.
ORU_RESULT relu_generic_impl(int32_t *dst, const int32_t *src, int32_t num_elems, int32_t zero)
{
    if (dst == nullptr || src == nullptr) {
        return ORU_FAIL;
    }
    for (int32_t i = 0; i < num_elems; ++i) {
        dst[i] = src[i] > zero ? src[i] : zero;
    }
    return ORU_SUCCESS;
}

ORU_RESULT relu(int32_t *dst, const int32_t *src, int32_t num_elems, int32_t zero)
{
    if (dst == nullptr || src == nullptr) {
        return ORU_FAIL;
    }
    // The library call takes the scalar before the length, the reverse of this function's own
    // parameter order; both are int32_t, so a swap would compile silently.
    q_vector_max_scalar_default(dst, src, zero, num_elems);
    return ORU_SUCCESS;
}

// Checks everything first, then takes one of two routes: a flat loop for a single slope pair, or a
// strided walk that computes separate byte offsets for input, output and slope. Each refusal comes
// before the first output write, so a failed call leaves the output untouched.
ORU_RESULT prelu(const oru_tensor *input, const oru_tensor *slope, oru_tensor *output, int16_t shift)
{
    // The walks view each tensor's last four dims by its rank.
    ORU_ENSURE(oru_op_tensor_usable(input) && oru_op_tensor_usable(output) && oru_op_tensor_usable(slope) &&
                   oru_tensor_offline_rank_is_usable(input->offline_tensor) &&
                   oru_tensor_offline_rank_is_usable(output->offline_tensor) &&
                   oru_tensor_offline_rank_is_usable(slope->offline_tensor),
               ORU_FAIL, "Invalid tensor params: %p, %p, %p.\n", static_cast<const void *>(input),
               static_cast<const void *>(output), static_cast<const void *>(slope));
    const uint32_t in_type = oru_op_tensor_data_type(input);
    ORU_ENSURE(in_type == ORU_DATA_TYPE_S32 || in_type == ORU_DATA_TYPE_FLOAT32, ORU_FAIL,
               "Prelu only supports int32 or float32\n");
    const oru_tensor_offline *out_d = output->offline_tensor;
    if (oru_tensor_offline_get_ndim(out_d) == 0) {
        return ORU_FAIL;
    }
    // The walks below read int32 inputs, int16 slopes and write int32 outputs
    // of the output's shape: anything else would read or write past a tensor.
    ORU_ENSURE(oru_op_tensor_elem_bytes(output) == 4 && oru_op_tensor_elem_bytes(slope) == 2 &&
               oru_tensor_offline_is_same_shape(input->offline_tensor, out_d), ORU_FAIL,
               "Prelu needs 32-bit input and output of one shape and 16-bit slopes\n");
    // The zero point only decides which slope applies; it is not subtracted from x before the
    // multiplication.
    const int32_t zero = input->offline_tensor->zero;
    const int16_t *s = reinterpret_cast<const int16_t *>(slope->data);

    // The test is on the slope's total element count, whatever its rank, so a lone pair skips the
    // broadcast checks below. s[0] serves values below the zero point and s[1] the rest, including
    // values equal to it.
    if (oru_op_tensor_elements(slope) == 2) {
        const uint32_t n = oru_op_tensor_elements(input);
        const int32_t *x = reinterpret_cast<const int32_t *>(input->data);
        int32_t *y = reinterpret_cast<int32_t *>(output->data);
        for (uint32_t i = 0; i < n; ++i) {
            y[i] = prelu_one(x[i], x[i] < zero ? s[0] : s[1], shift);
        }
        return ORU_SUCCESS;
    }

    int32_t od[4];
    uint32_t os[4];
    int32_t id[4];
    uint32_t is[4];
    int32_t sd[4];
    uint32_t ss[4];
    nchw_view(out_d, od, os);
    nchw_view(input->offline_tensor, id, is);
    nchw_view(slope->offline_tensor, sd, ss);
    const int32_t channels = od[1];
    // Dimension 1 is the one slope dimension that never equals the output's, as it stores both
    // signs. For 3 output channels it must be 2 or 6. With one channel the two forms coincide and
    // give the same offsets.
    ORU_ENSURE(sd[1] == 2 || sd[1] == 2 * channels, ORU_FAIL,
               "Prelu slope has %d channels for %d output channels\n", sd[1], channels);
    // Index 1 is left out because the channel rule above covers it. Zeroing the stride is what
    // broadcasts a dimension: the loop index still advances, but the slope offset stays put.
    for (int32_t k : {0, 2, 3}) {
        if (sd[k] == 1) {
            ss[k] = 0;
        } else if (sd[k] != od[k]) {
            printf("Prelu slope dimension %d is %d, output %d\n", k, sd[k], od[k]);
            return ORU_FAIL;
        }
    }
    // A rank-5 tensor walks its outermost dimension around the four above;
    // the slope is broadcast along it or matches it like N, H and W.
    int32_t oz, iz, sz;
    uint32_t osz, isz, ssz;
    outer_view(out_d, &oz, &osz);
    outer_view(input->offline_tensor, &iz, &isz);
    outer_view(slope->offline_tensor, &sz, &ssz);
    if (sz == 1) {
        ssz = 0;
    } else if (sz != oz) {
        printf("Prelu slope outer dimension is %d, output %d\n", sz, oz);
        return ORU_FAIL;
    }
    // Byte distance from a negative slope to its positive partner. With 3 channels, 6 slope
    // channels and a channel stride of 2 bytes, it is 6: channel 1 reads its negative slope at
    // byte 2 and its positive one at byte 8.
    const uint32_t pos_step = (sd[1] == 2) ? ss[1] : static_cast<uint32_t>(channels) * ss[1];
    // With just two slope channels every output channel shares the pair, so the channel index must
    // not move the slope offset.
    const uint32_t ch_step = (sd[1] == 2) ? 0u : ss[1];
    for (int32_t z = 0; z < oz; ++z) {
        for (int32_t n = 0; n < od[0]; ++n) {
            for (int32_t c = 0; c < od[1]; ++c) {
                for (int32_t h = 0; h < od[2]; ++h) {
                    for (int32_t w = 0; w < od[3]; ++w) {
                        // The strides are widened to 64 bits before multiplying, so no product
                        // wraps at 32 bits. Input and output get separate offsets because equal
                        // shapes do not imply equal strides.
                        const uint64_t io = z * uint64_t{isz} + n * uint64_t{is[0]} + c * uint64_t{is[1]} +
                                            h * uint64_t{is[2]} + w * uint64_t{is[3]};
                        const uint64_t oo = z * uint64_t{osz} + n * uint64_t{os[0]} + c * uint64_t{os[1]} +
                                            h * uint64_t{os[2]} + w * uint64_t{os[3]};
                        const uint64_t so = z * uint64_t{ssz} + n * uint64_t{ss[0]} + c * uint64_t{ch_step} +
                                            h * uint64_t{ss[2]} + w * uint64_t{ss[3]};
                        int32_t x;
                        // memcpy keeps these accesses valid at any byte offset, since the strides
                        // are not checked for element alignment. x is also loaded before y is
                        // stored.
                        memcpy(&x, input->data + io, sizeof(x));
                        int16_t neg;
                        int16_t pos;
                        memcpy(&neg, slope->data + so, sizeof(neg));
                        memcpy(&pos, slope->data + so + pos_step, sizeof(pos));
                        const int32_t y = prelu_one(x, x < zero ? neg : pos, shift);
                        memcpy(output->data + oo, &y, sizeof(y));
                    }
                }
            }
        }
    }
    return ORU_SUCCESS;
}

int32_t get_pooling_size(int32_t input, int32_t kernel, int32_t stride, int32_t padding, int32_t dilation)
{
    // Covers division by zero as well as negative strides; callers see a size of 0 rather than an
    // error code.
    if (stride <= 0) {
        return 0;
    }
    // Widened so that large inputs or dilations do not overflow before the division. Input 7,
    // kernel 3, stride 2, padding 2 and dilation 1 give a span of 6 and a size of 4. Input 1 with
    // the same kernel and stride but no padding gives a span of -2 and a size of 0.
    const int64_t span = static_cast<int64_t>(input) + padding - static_cast<int64_t>(dilation) * (kernel - 1) - 1;
    return static_cast<int32_t>(span / stride + 1);
}

ORU_RESULT copy_tensor(oru_tensor *dst, uint32_t dst_byte_offset, const oru_tensor *src, uint32_t src_byte_offset,
                       uint32_t num_elems)
{
    ORU_ENSURE(oru_op_tensor_usable(dst) && oru_op_tensor_usable(src), ORU_FAIL,
               "copy_tensor: missing tensor or data\n");
    const uint32_t dst_bytes = oru_op_tensor_elem_bytes(dst);
    const uint32_t src_bytes = oru_op_tensor_elem_bytes(src);
    // Element sizes must be equal, while the types themselves may differ because the bytes are
    // copied unconverted. The test against 0 refuses sub-byte and unknown types, for which a byte
    // count cannot be formed.
    ORU_ENSURE(dst_bytes != 0 && dst_bytes == src_bytes, ORU_FAIL,
               "oru_tensor_get_elem_size(dst) is not equal to or larger than oru_tensor_get_elem_size(src)!\n");
    ORU_ENSURE(range_inside(dst, dst_byte_offset, num_elems, dst_bytes), ORU_FAIL,
               "dst num_elems < (dst_offset + num_elems)\n");
    ORU_ENSURE(range_inside(src, src_byte_offset, num_elems, src_bytes), ORU_FAIL,
               "src num_elems < (src_offset + num_elems)\n");
    // Offsets are already in bytes and only the count is scaled: 4 elements of 4 bytes at offset
    // 16 cover bytes 16 to 31.
    const size_t n = static_cast<size_t>(num_elems) * dst_bytes;
    // Both size arguments are n because the two ranges were checked above, so neither limit
    // shortens the copy.
    memscpy(dst->data + dst_byte_offset, n, src->data + src_byte_offset, n);
    return ORU_SUCCESS;
}

ORU_RESULT requantize(oru_tensor *dst, uint32_t dst_byte_offset, const oru_tensor *src, uint32_t src_byte_offset,
                      int32_t scale, int32_t shift, int16_t src_offset, int16_t dst_offset, uint32_t num_elems)
{
    ORU_ENSURE(oru_op_tensor_usable(dst) && oru_op_tensor_usable(src), ORU_FAIL,
               "requantize: missing tensor or data\n");
    const uint32_t a = oru_op_tensor_data_type(src);
    const uint32_t b = oru_op_tensor_data_type(dst);
    // The conversion is picked once, before any pointer is formed, so an unsupported type pair is
    // refused with nothing written.
    enum class Path { invalid, shift_s32, from_s32, s8_to_s32, s16_to_s32 };
    Path path = Path::invalid;
    // This case must be tested before the next one, which also accepts s32 to s32 and would
    // otherwise take it.
    if (src_offset == 0 && dst_offset == 0 && scale == 1 && a == ORU_DATA_TYPE_S32 && b == ORU_DATA_TYPE_S32) {
        path = Path::shift_s32;
    } else if (a == ORU_DATA_TYPE_S32 && (b == ORU_DATA_TYPE_U8 || b == ORU_DATA_TYPE_S8 || b == ORU_DATA_TYPE_U16 ||
                                          b == ORU_DATA_TYPE_S16 || b == ORU_DATA_TYPE_S32)) {
        // src_offset is not passed on this path. For an s32 to s32 pair, a nonzero value merely
        // steers the call here instead of to the plain shift.
        path = Path::from_s32;
    } else if (b == ORU_DATA_TYPE_S32 && a == ORU_DATA_TYPE_S8) {
        path = Path::s8_to_s32;
    } else if (b == ORU_DATA_TYPE_S32 && a == ORU_DATA_TYPE_S16) {
        path = Path::s16_to_s32;
    }
    ORU_ENSURE(path != Path::invalid, ORU_FAIL, "invalid requantization data_type combination: from %u to %u \n", a, b);
    const uint32_t src_bytes = oru_op_tensor_elem_bytes(src);
    const uint32_t dst_bytes = oru_op_tensor_elem_bytes(dst);
    ORU_ENSURE(range_inside(src, src_byte_offset, num_elems, src_bytes) &&
               range_inside(dst, dst_byte_offset, num_elems, dst_bytes), ORU_FAIL,
               "requantize: %u elements do not fit the tensors at offsets %u and %u\n", num_elems, src_byte_offset,
               dst_byte_offset);
    uint8_t *out = dst->data + dst_byte_offset;
    const uint8_t *in = src->data + src_byte_offset;
    // Byte offsets can be arbitrary, so the final addresses are tested before the casts to wider
    // element pointers. An s16 destination at an odd address is refused, for example.
    ORU_ENSURE(aligned_to(out, dst_bytes) && aligned_to(in, src_bytes), ORU_FAIL,
               "requantize: data at offsets %u and %u is not element aligned\n", src_byte_offset, dst_byte_offset);
    const int32_t len = static_cast<int32_t>(num_elems);
    const int32_t *in32 = reinterpret_cast<const int32_t *>(in);
    switch (path) {
    case Path::shift_s32:
        q_vector_shift_s32_rnd_default(reinterpret_cast<int32_t *>(out), in32, shift, len);
        break;
    case Path::from_s32: {
        const oru_tensor_offline *d = dst->offline_tensor;
        switch (b) {
        case ORU_DATA_TYPE_U8:
            q_vector_quantize_s32_u8_default(out, in32, dst_offset, scale, shift, d->min, d->max, len);
            break;
        case ORU_DATA_TYPE_S8:
            q_vector_quantize_s32_s8_default(reinterpret_cast<int8_t *>(out), in32, dst_offset, scale, shift, d->min,
                                             d->max, len);
            break;
        case ORU_DATA_TYPE_U16:
            // The bounds are the full unsigned 16-bit range, whereas the u8, s8 and s16 calls take
            // theirs from the destination's descriptor.
            q_vector_quantize_s32_u16_default(reinterpret_cast<uint16_t *>(out), in32, dst_offset, scale, shift, 0,
                                              0xFFFF, len);
            break;
        case ORU_DATA_TYPE_S16:
            q_vector_quantize_s32_s16_default(reinterpret_cast<int16_t *>(out), in32, dst_offset, scale, shift, d->min,
                                              d->max, len);
            break;
        // Only s32 reaches this branch, because the path selection admits no destination type
        // besides the five handled here.
        default:
            q_vector_quantize_s32_s32_default(reinterpret_cast<int32_t *>(out), in32, dst_offset, scale, shift,
                                              INT32_MIN, INT32_MAX, len);
            break;
        }
        break;
    }
    case Path::s8_to_s32:
        // The offsets go in as destination first, then source, opposite to this function's
        // parameter order. Both are int16_t, so the compiler would not catch a swap.
        q_vector_quantize_offset_s8_s32_default(reinterpret_cast<int32_t *>(out), reinterpret_cast<const int8_t *>(in),
                                                dst_offset, src_offset, scale, shift, INT32_MIN, INT32_MAX, len);
        break;
    case Path::s16_to_s32:
        q_vector_quantize_offset_s16_s32_default(reinterpret_cast<int32_t *>(out),
                                                 reinterpret_cast<const int16_t *>(in), dst_offset, src_offset, scale,
                                                 shift, INT32_MIN, INT32_MAX, len);
        break;
    // Refused earlier; listed so that the switch names each Path value.
    case Path::invalid:
        break;
    }
    return ORU_SUCCESS;
}

// Rewrites the input data but not the descriptors, so a second call on the same data would scale
// it again. Call it once each time an input has been filled. Inputs are handled in order: if
// input2 is refused, input1 may already have been changed.
ORU_RESULT adjust_step_size(const oru_tensor *output, oru_tensor *input1, oru_tensor *input2)
{
    if (output == nullptr || output->offline_tensor == nullptr) {
        return ORU_FAIL;
    }
    const int32_t out_q = static_cast<int32_t>(oru_tensor_offline_get_step_size_q(output->offline_tensor));
    for (oru_tensor *in : {input1, input2}) {
        // An absent input is skipped rather than refused, which lets callers pass null for an
        // operand they lack.
        if (in == nullptr || in->offline_tensor == nullptr) {
            continue;
        }
        const oru_tensor_offline *d = in->offline_tensor;
        const int32_t in_q = static_cast<int32_t>(oru_tensor_offline_get_step_size_q(d));
        // This skip comes before the type check, so an input already at the output's step passes
        // whatever its type and even without data.
        if (d->step_size == 1 && in_q == out_q) {
            continue;
        }
        ORU_ENSURE(oru_tensor_offline_get_data_type(d) == ORU_DATA_TYPE_S32 && in->data != nullptr, ORU_FAIL,
                   "adjust_step_size needs bound s32 inputs, got type %u\n", oru_tensor_offline_get_data_type(d));
        // The Q values were cast to signed so that this can go negative: input Q 12 against output
        // Q 8 gives 4, and the reverse gives -4.
        const int32_t shift = out_q == 0 ? 0 : in_q - out_q;
        q_vector_mul_s32_scalar_s32_inplace_default(reinterpret_cast<int32_t *>(in->data), d->step_size, shift,
                                                    static_cast<int32_t>(oru_tensor_offline_get_elements(d)));
    }
    return ORU_SUCCESS;
}

void set_loop_info(oru_single_loop_info_t *info, int32_t cnt, int32_t stride_in, int32_t stride_out)
{
    if (info == nullptr) {
        return;
    }
    // Only the count and strides are set. The iter, ptr_in and ptr_out fields keep their old
    // contents, so the caller has to initialise them.
    info->count = cnt;
    info->stride_in = stride_in;
    info->stride_out = stride_out;
}

// Chooses between three ways of adding the same bias: element by element, one vector call per row,
// or one vector call per group of rows. Data is updated in place, with rows packed dim_c values
// apart.
ORU_RESULT add_bias_s32(int32_t *data, const int32_t *bias, int32_t dim_c, int32_t num_elems)
{
    if (data == nullptr || bias == nullptr || dim_c <= 0 || num_elems <= 0) {
        // A null pointer fails even when there is nothing to add; an empty size with valid
        // pointers succeeds untouched.
        return (data == nullptr || bias == nullptr) ? ORU_FAIL : ORU_SUCCESS;
    }
    // The vector routes run only when both pointers are 8-byte aligned.
    const bool unaligned = !aligned_to(data, 8) || !aligned_to(bias, 8);
    // Both limits must hold. Eight channels by 31 rows is 248 values and stays scalar, while 32
    // rows reach 256 and go on to the vector code.
    const bool small = dim_c < 16 && static_cast<int64_t>(dim_c) * num_elems < 256;
    // An odd dim_c breaks the alignment from row to row: with 5 channels, row 1 starts 20 bytes
    // in, which is not a multiple of 8.
    if (unaligned || (dim_c & 1) != 0 || small) {
        for (int32_t r = 0; r < num_elems; ++r) {
            int32_t *row = data + static_cast<int64_t>(r) * dim_c;
            for (int32_t c = 0; c < dim_c; ++c) {
                row[c] = q_s32_add_s32_s32_sat_default(row[c], bias[c]);
            }
        }
        return ORU_SUCCESS;
    }
    // Above 32 channels a 64-value block could not hold two copies of the bias, so each row gets
    // its own call. An even dim_c keeps each row start 8-byte aligned.
    if (dim_c > 32) {
        for (int32_t r = 0; r < num_elems; ++r) {
            int32_t *row = data + static_cast<int64_t>(r) * dim_c;
            q_vector_add_s32_s32_vector_s32_default(row, row, bias, dim_c);
        }
        return ORU_SUCCESS;
    }
    // dim_c is even and at most 32: add groups of rows against a block that
    // repeats the bias 64 / dim_c times.
    alignas(8) int32_t block[64];
    // Whole copies only: 12 channels give 5 repeats and a block_len of 60, leaving the last 4
    // slots of the block unset and unused.
    const int32_t reps = 64 / dim_c;
    const int32_t block_len = reps * dim_c;
    for (int32_t k = 0; k < reps; ++k) {
        memcpy(block + static_cast<ptrdiff_t>(k) * dim_c, bias, static_cast<size_t>(dim_c) * sizeof(int32_t));
    }
    const int32_t groups = num_elems / reps;
    int32_t *p = data;
    // Advancing by block_len, not 64, keeps p on a row boundary, so block[0] always meets channel
    // 0.
    for (int32_t g = 0; g < groups; ++g, p += block_len) {
        q_vector_add_s32_s32_vector_s32_default(p, p, block, block_len);
    }
    // Finishes the rows that do not fill a group. With 12 channels and 23 rows, four groups cover
    // rows 0 to 19 and this loop adds rows 20 to 22. When there are fewer rows than repeats,
    // groups is 0 and it handles them all.
    for (int32_t r = groups * reps; r < num_elems; ++r) {
        int32_t *row = data + static_cast<int64_t>(r) * dim_c;
        for (int32_t c = 0; c < dim_c; ++c) {
            row[c] = q_s32_add_s32_s32_sat_default(row[c], bias[c]);
        }
    }
    return ORU_SUCCESS;
}

ORU_RESULT add_bias(int32_t *data, const int32_t *bias, int32_t dim_inner, int32_t num_elems)
{
    return add_bias_s32(data, bias, dim_inner, num_elems);
}

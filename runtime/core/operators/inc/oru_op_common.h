// Shared pieces of the host operators: object sizing, the default init, the
// operator library's assertion, record access and the small utility routines
// several operators share (clip, ReLU, PReLU, tensor copy, requantisation,
// step-size adjustment, bias addition, loop descriptors, pooled sizes).
//
// Everything runs on the caller's thread and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_result.h"
#include "oru_tensor.h"

// Byte size of an operator object as the framework lays it out: the object's
// own size rounded up to 8, so the next layer's pointer arrays stay aligned.
constexpr uint32_t oru_op_object_size(size_t bytes)
{
    return static_cast<uint32_t>((bytes + 7u) & ~static_cast<size_t>(7u));
}
#define ORU_OP_OBJECT_SIZE(type) oru_op_object_size(sizeof(type))

// The default init: 1 for a NULL layer or when input 0 or output 0 is
// missing, else 0.
ORU_RESULT oru_op_layer_init_base(oru_op_layer *layer);

// The operator library's assertion: prints "assert(<condition>) FAILED" and
// carries on; it changes neither the result nor the control flow.
void oru_op_assert_failed(const char *condition_text);
#define ORU_OP_ASSERT(cond)                  \
    do {                                     \
        if (!(cond)) {                       \
            oru_op_assert_failed(#cond);     \
        }                                    \
    } while (0)

// The layer's record when it is present and its head claims at least
// `min_size` bytes; NULL otherwise.
const oru_op_layer_offline *oru_op_get_record(const oru_op_layer *layer, size_t min_size);

// ---- tensor accessors the operators share ------------------------------------

// A tensor together with its descriptor and data.
inline bool oru_op_tensor_usable(const oru_tensor *t)
{
    return t != nullptr && t->offline_tensor != nullptr && t->data != nullptr;
}

// The descriptor's data type; 0 for a NULL tensor or descriptor.
inline uint32_t oru_op_tensor_data_type(const oru_tensor *t)
{
    return (t == nullptr || t->offline_tensor == nullptr) ? 0u : oru_tensor_offline_get_data_type(t->offline_tensor);
}

// Rank of a tensor with a descriptor.
inline uint32_t oru_op_tensor_ndim(const oru_tensor *t)
{
    return oru_tensor_offline_get_ndim(t->offline_tensor);
}

// dims[n - back] of a tensor with a descriptor, 1 where the tensor has fewer dims.
inline int32_t oru_op_tensor_dim_from_back(const oru_tensor *t, uint32_t back)
{
    const uint32_t n = oru_op_tensor_ndim(t);
    return (back <= n && n <= ORU_TENSOR_MAX_DIMS) ? t->offline_tensor->dims[n - back] : 1;
}

// Byte stride of dims[n - back] of a tensor with a descriptor, from its
// layout; 0 where the tensor has fewer dims.
inline int64_t oru_op_tensor_stride_from_back(const oru_tensor *t, uint32_t back)
{
    uint32_t s[ORU_TENSOR_MAX_DIMS] = {0, 0, 0, 0, 0};
    oru_tensor_offline_get_strides(t->offline_tensor, s);
    const uint32_t n = oru_op_tensor_ndim(t);
    return (back >= 1 && back <= n && n <= ORU_TENSOR_MAX_DIMS) ? s[n - back] : 0;
}

// A tensor with a descriptor whose data is part of the model.
inline bool oru_op_tensor_is_constant(const oru_tensor *t)
{
    return (t->offline_tensor->flags & ORU_TENSOR_FLAG_CONSTANT) != 0;
}

// Whole bytes per element of a tensor's type; 0 for sub-byte or unknown types.
uint32_t oru_op_tensor_elem_bytes(const oru_tensor *t);
// Element count of a bound tensor (0 for a NULL tensor or descriptor).
uint32_t oru_op_tensor_elements(const oru_tensor *t);

// True when the tensor's own layout (oru_tensor_offline_get_non_csf_strides,
// the one the ports and the accelerator's nodes follow) puts every element
// where the packed strides of its dims form (oru_tensor_offline_get_strides,
// by which the host walks address it) do: no row stride that spreads its
// rows, not channel-sliced.
bool oru_op_tensor_packed_layout(const oru_tensor *t);
// A host row walk (softmax, log-softmax, layer norm) steps through its
// input and output row after row, densely, where the accelerator's nodes
// step by the tensors' row strides: ORU_FAIL, with a line naming the layer,
// when the layer runs on the host and either tensor is laid out otherwise (a
// row stride, rows over each other as a window's view, channel slices),
// whose bytes the walk would take for other elements; ORU_SUCCESS otherwise.
ORU_RESULT oru_op_host_rows_packed(const oru_op_layer *layer, const oru_tensor *in, const oru_tensor *out);
// True when `t` stores its elements in the same order as `ref`: the same
// dims with more than one element, right-aligned to ref's rank, in the same
// memory order (oru_tensor_offline_same_order of their descriptors, by which
// the accelerator's element-wise translation judges its operands too).
bool oru_op_tensors_same_order(const oru_tensor *t, const oru_tensor *ref);

// One level of a nested copy loop.
typedef struct oru_single_loop_info_t {
    int32_t iter;
    uint8_t *ptr_in;
    uint8_t *ptr_out;
    int32_t count;
    int32_t stride_in;
    int32_t stride_out;
} oru_single_loop_info_t;

// Clips each of the input's int32 elements into [min_val, max_val] (max first,
// so min_val wins when min_val > max_val) and writes them to the output.
// 1 for missing tensors, non-32-bit elements or an output smaller than the input.
ORU_RESULT clip_vector_core(const oru_tensor *input, oru_tensor *output, int32_t min_val, int32_t max_val);

// dst[i] = max(src[i], zero); relu goes through the vector library.
ORU_RESULT relu_generic_impl(int32_t *dst, const int32_t *src, int32_t num_elems, int32_t zero);
ORU_RESULT relu(int32_t *dst, const int32_t *src, int32_t num_elems, int32_t zero);

// PReLU over int32 data with int16 slopes in Q `shift`: y = x * s >> shift,
// saturated to int32; s is the negative slope below the input's zero point,
// else the positive one. A 2-element slope applies one pair to every element;
// otherwise the slope's channel dimension holds 2*C values (negative slopes,
// then positive ones), or 2 for one pair per channel, and its N, H, W
// dimensions are 1 (broadcast) or the output's.
ORU_RESULT prelu(const oru_tensor *input, const oru_tensor *slope, oru_tensor *output, int16_t shift);

// (input + padding - dilation*(kernel-1) - 1) / stride + 1, truncating;
// `padding` is the total of both sides. 0 for a stride of 0 or less.
int32_t get_pooling_size(int32_t input, int32_t kernel, int32_t stride, int32_t padding, int32_t dilation);

// Copies num_elems elements from src data + src_byte_offset to dst data +
// dst_byte_offset. Refuses (1, nothing copied) missing tensors, different
// element sizes and ranges that do not lie inside both tensors.
ORU_RESULT copy_tensor(oru_tensor *dst, uint32_t dst_byte_offset, const oru_tensor *src, uint32_t src_byte_offset,
                       uint32_t num_elems);

// Requantises num_elems elements from src to dst (byte offsets into each
// tensor's data): s32 to any of u8, s8, u16, s16, s32 by the runtime's
// quantisation; s8 or s16 to s32 with an input offset; with zero offsets and
// scale 1, s32 to s32 is a rounding shift. Other type pairs, missing tensors
// and ranges outside either tensor are refused with 1 and nothing written.
ORU_RESULT requantize(oru_tensor *dst, uint32_t dst_byte_offset, const oru_tensor *src, uint32_t src_byte_offset,
                      int32_t scale, int32_t shift, int16_t src_offset, int16_t dst_offset, uint32_t num_elems);

// Brings each present s32 input to the output's step: an input whose
// step_size is not 1 or whose Q differs from the output's is multiplied in
// place by its step_size, shifted by (input Q - output Q) (0 when the output
// Q is 0). 1 for a missing output or an input that is not s32.
ORU_RESULT adjust_step_size(const oru_tensor *output, oru_tensor *input1, oru_tensor *input2);

void set_loop_info(oru_single_loop_info_t *info, int32_t cnt, int32_t stride_in, int32_t stride_out);

// Adds bias[c] to element c of each of num_elems rows of dim_inner int32
// values, with 32-bit saturation.
ORU_RESULT add_bias(int32_t *data, const int32_t *bias, int32_t dim_inner, int32_t num_elems);
ORU_RESULT add_bias_s32(int32_t *data, const int32_t *bias, int32_t dim_c, int32_t num_elems);

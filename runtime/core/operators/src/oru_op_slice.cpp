// SLICE: keeps a range of every dimension (with a step on the strided form).
// One sliced dimension is copied as a plan of equal memcpy runs; anything
// else is a strided walk over the input in memory order.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstring>

#include "oru_log.h"
#include "oru_op_layout.h"
#include "oru_os.h"

namespace {

// Cuts a range, optionally with a step, out of a tensor's dimensions. slice_load picks the record
// form by version and points the attributes at the record's lists; slice_init resolves them to a
// start, end and stride per dimension, checks the output shape and picks a path in s->impl;
// slice_forward copies. They must run in that order, since each uses what the one before left in
// the Slice object. When exactly one dimension shrinks and every stride is 1, forward reads a
// memcpy plan from attrOrImpl, otherwise the attributes.
constexpr uint32_t kMaxDims = ORU_TENSOR_MAX_DIMS;

// Distance from one list to the next in the record: the list header plus 4 bytes per entry, passed
// through oru_op_object_size. The cast would turn a negative count into a huge span, so load_lists
// tests the count first.
uint32_t list_span(int32_t count)
{
    return oru_op_object_size(sizeof(Int32List) + 4u * static_cast<uint32_t>(count));
}

// Points the attribute lists at the record (strides only when `with_strides`);
// refuses lists that do not lie inside the record.
ORU_RESULT load_lists(oru_op_layer *layer, bool with_strides)
{
    const oru_op_layer_offline *head = layer->offline_layer_ptr;
    ORU_ENSURE((layer->flags & ORU_LAYER_FLAG_INCREMENTAL) == 0 && head != nullptr, ORU_FAIL,
               "Invalid slice params: %p %p.\n", static_cast<const void *>(layer), static_cast<const void *>(head));
    Slice *s = reinterpret_cast<Slice *>(layer);
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(Slice));
    const uint8_t *base = reinterpret_cast<const uint8_t *>(head);
    const int64_t record_size = head->size;
    int64_t at = sizeof(Slice_Offline);
    int32_t count = 0;
    // A record too short for even one list header leaves count at 0, which the range check below
    // refuses.
    if (record_size >= at + static_cast<int64_t>(sizeof(Int32List))) {
        memcpy(&count, base + at, sizeof(count));
    }
    // An empty axes list would space the other lists by nothing while one
    // entry per dimension is read from them.
    const uint32_t lists = with_strides ? 4u : 3u;
    // The order of the tests matters: list_span runs only once count is known to be in range, and
    // the sum is done in 64 bits so that it cannot wrap past record_size.
    ORU_ENSURE(count >= 1 && count <= static_cast<int32_t>(kMaxDims) &&
                   at + static_cast<int64_t>(lists) * list_span(count) <= record_size,
               ORU_FAIL, "Invalid slice axes list (count %d) in layer %u.\n", count, layer->layer_index);
    const Int32List *ptrs[4] = {};
    for (uint32_t i = 0; i < lists; ++i) {
        ptrs[i] = reinterpret_cast<const Int32List *>(base + at);
        int32_t c = 0;
        memcpy(&c, base + at, sizeof(c));
        // Every list must repeat the axes count, because slice_init reads that one count and
        // indexes all the lists with it.
        ORU_ENSURE(c == count, ORU_FAIL, "Invalid slice axes list (count %d) in layer %u.\n", c, layer->layer_index);
        at += list_span(count);
    }
    // These point into the offline record and copy nothing, so the record must stay in place until
    // slice_init has read them.
    s->attrOrImpl.attr.attr_axes = ptrs[0];
    s->attrOrImpl.attr.attr_starts = ptrs[1];
    s->attrOrImpl.attr.attr_ends = ptrs[2];
    s->attrOrImpl.attr.attr_strides = with_strides ? ptrs[3] : nullptr;
    return ORU_SUCCESS;
}

// Reads entry i with memcpy, so the list may sit at any alignment. There is no bounds check: i
// must be below the count that load_lists accepted.
int32_t list_entry(const Int32List *l, int32_t i)
{
    int32_t v;
    memcpy(&v, reinterpret_cast<const uint8_t *>(l) + sizeof(Int32List) + 4u * static_cast<uint32_t>(i), sizeof(v));
    return v;
}

// Number of elements kept. An upward range rounds up: start 1, end 8, stride 3 gives (7 + 2) / 3 =
// 3, the indices 1, 4 and 7. The downward branch ignores the size of the stride and is right only
// for -1, which slice_init enforces. Empty ranges give 0.
int64_t extent(int32_t start, int32_t end, int32_t stride)
{
    if (stride > 0) {
        return end > start ? (static_cast<int64_t>(end) - start + stride - 1) / stride : 0;
    }
    return start > end ? static_cast<int64_t>(start) - end : 0;
}

}  // namespace

uint32_t slice_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(Slice);
}

ORU_RESULT load_from_slice_offline(oru_op_layer *layer)
{
    return load_lists(layer, true);
}

ORU_RESULT load_from_slice_offline_legacy(oru_op_layer *layer)
{
    return load_lists(layer, false);
}

ORU_RESULT slice_load(oru_op_layer *layer)
{
    if (layer == nullptr || layer->offline_layer_ptr == nullptr) {
        return ORU_FAIL;
    }
    // The versions differ in the number of lists: version 1 carries strides as a fourth list,
    // while version 0 has three and leaves attr_strides null, which slice_init takes as a step of
    // 1.
    switch (layer->offline_layer_ptr->version) {
    case OFFLINE_LAYER_VERSION_1:
        return load_from_slice_offline(layer);
    case OFFLINE_LAYER_VERSION_0:
        return load_from_slice_offline_legacy(layer);
    default:
        printf("invalid slice offline struct, layer ID: %u.\n", layer->layer_index);
        return ORU_FAIL;
    }
}

ORU_RESULT slice_init(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    const oru_tensor *output = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(input != nullptr && output != nullptr && input->offline_tensor != nullptr &&
                   output->offline_tensor != nullptr,
               ORU_FAIL, "Input or output is null.");
    const oru_tensor_offline *in = input->offline_tensor;
    const oru_tensor_offline *out = output->offline_tensor;
    const uint32_t rank = oru_tensor_offline_get_ndim(in);
    ORU_ENSURE(rank >= 1 && rank <= kMaxDims && oru_tensor_offline_get_ndim(out) == rank &&
                   oru_op_tensor_elem_bytes(input) != 0 &&
                   oru_op_tensor_elem_bytes(input) == oru_op_tensor_elem_bytes(output),
               ORU_FAIL, "Invalid slice input or output tensor.\n");
    Slice *s = reinterpret_cast<Slice *>(layer);
    SliceAttr &a = s->attrOrImpl.attr;
    if (a.attr_axes == nullptr || a.attr_starts == nullptr || a.attr_ends == nullptr) {
        return ORU_FAIL;
    }
    int32_t count = 0;
    memcpy(&count, a.attr_axes, sizeof(count));
    int32_t impl = SLICE_SW_DEAULT_IMPL;
    for (uint32_t d = 0; d < rank; ++d) {
        const int32_t dim = in->dims[d];
        int32_t start = 0;
        int32_t end = dim;
        int32_t stride = 1;
        // Dimensions not named in the axes list keep their full range. If an axis appears twice,
        // the later entry wins.
        for (int32_t i = 0; i < count; ++i) {
            if (list_entry(a.attr_axes, i) == static_cast<int32_t>(d)) {
                start = list_entry(a.attr_starts, i);
                end = list_entry(a.attr_ends, i);
                stride = a.attr_strides != nullptr ? list_entry(a.attr_strides, i) : 1;
            }
        }
        ORU_ENSURE(stride >= -1, ORU_FAIL, "not support slice with negative stride other than -1.");
        ORU_ENSURE(stride != 0, ORU_FAIL, "Slice stride of 0 on dimension %u is not supported.\n", d);
        // Starts lie in [0, dim] (a downward walk starts at dim - 1 at most).
        start = start >= 0 ? start : start + dim;
        // Negative starts count from the back: with dim 10, -1 becomes 9 and -20 is clamped to 0.
        start = start < 0 ? 0 : (start > dim ? dim : start);
        if (stride < 0 && start > dim - 1) {
            start = dim - 1;
        }
        // An end of -1 depends on direction. Walking down, it is kept as the stop just before
        // index 0, so start 9 to end -1 on dim 10 keeps all 10 elements; walking up, it becomes
        // dim - 1 = 9. Other negative ends below -dim are clamped to -1.
        if (end >= 0 || (end == -1 && stride < 0)) {
            end = end > dim ? dim : end;
        } else {
            end += dim;
            end = end < -1 ? -1 : end;
        }
        if (stride != 1) {
            impl = SLICE_SW_STRIDED_SLICE_IMPL;
        }
        const int64_t size = extent(start, end, stride);
        // The output shape is fixed in its descriptor, so a range that yields another size is
        // refused here rather than copied wrongly later.
        ORU_ENSURE(out->dims[d] == size, ORU_FAIL, "Slice output dimension %u is %d, expected %lld.\n", d,
                   out->dims[d], static_cast<long long>(size));
        a.starts[d] = start;
        a.ends[d] = end;
        a.strides[d] = stride;
    }
    if (oru_tensor_offline_is_csf(in)) {
        // Channels are cut by whole slices, without a step.
        const uint32_t group = oru_tensor_offline_get_csf_group(in);
        const uint32_t c = rank - 3;
        // For rank below 3, c has wrapped around, so the rank test must come first to keep it from
        // indexing the arrays. With a group of 16, a start of 16 passes and a start of 8 fails.
        const bool whole = rank >= 3 && group != 0 && a.strides[c] == 1 && a.starts[c] % group == 0 &&
                           out->dims[c] % group == 0 && impl != SLICE_SW_STRIDED_SLICE_IMPL;
        ORU_ENSURE(whole && out->dims_form == in->dims_form, ORU_FAIL,
                   "Slice of a channel-sliced tensor must keep whole slices.\n");
    } else {
        ORU_ENSURE(out->dims_form == in->dims_form, ORU_FAIL, "Slice output layout differs from its input.\n");
    }
    uint32_t smaller = 0;
    uint32_t sliced_dim = 0;
    for (uint32_t d = 0; d < rank; ++d) {
        if (out->dims[d] < in->dims[d]) {
            ++smaller;
            sliced_dim = d;
        }
    }
    // With no dimension smaller, or with several, the default implementation stays and forward
    // takes the general walk.
    if (smaller == 1 && impl != SLICE_SW_STRIDED_SLICE_IMPL) {
        impl = SLICE_SW_SINGLE_AIXS_OPT;
        const uint32_t elem = oru_op_tensor_elem_bytes(input);
        const int32_t start = a.starts[sliced_dim];
        uint64_t num_copies = 1;
        uint64_t unit = 0;
        // In this layout H steps over one csf C run, and a channel step covers H elements. Cutting
        // channels 16 to 48 out of 64, with H 8 and 1-byte elements, gives unit 8, offset 128,
        // copy size 256 and input stride 512.
        if (oru_tensor_offline_is_csf(in) && (sliced_dim == rank - 2 || sliced_dim == rank - 3)) {
            uint32_t csf[CSF_TENSOR_DIM_NUM] = {};
            oru_tensor_offline_get_csf_dims(in, csf);
            num_copies = static_cast<uint64_t>(csf[CSF_TENSOR_DIM_N]) * csf[CSF_TENSOR_DIM_W];
            if (sliced_dim == rank - 2) {
                num_copies *= csf[CSF_TENSOR_DIM_S];  // H within every slice
                unit = static_cast<uint64_t>(csf[CSF_TENSOR_DIM_C]) * elem;
            } else {
                unit = static_cast<uint64_t>(csf[CSF_TENSOR_DIM_H]) * elem;  // whole slices of C
            }
        } else {
            uint8_t inv[kMaxDims] = {};
            uint32_t strides[kMaxDims] = {};
            oru_tensor_offline_get_inv_slots(in, inv);
            oru_tensor_offline_get_strides(in, strides);
            const uint32_t n = rank;
            // Slots are numbered as if there were five dimensions, so 5 - n is taken off both the
            // index and the result. Each dimension stored ahead of the sliced one multiplies the
            // number of runs.
            const uint32_t pos = oru_tensor_offline_get_slot(in, 5u - n + sliced_dim) - (5u - n);
            // A slot nibble outside the tensor's positions names none of them.
            for (uint32_t p = 0; p < pos && p < n; ++p) {
                num_copies *= static_cast<uint32_t>(in->dims[inv[p]]);
            }
            unit = strides[sliced_dim];
        }
        // For a packed 2x3x4 tensor of 1-byte elements in dimension order, keeping indices 1 and 2
        // of the middle dimension gives 2 copies of 8 bytes, from offset 4, with an input stride
        // of 12.
        SliceMemCpyImpl plan;
        plan.input_offset = static_cast<uint32_t>(unit * static_cast<uint32_t>(start));
        plan.copy_size = static_cast<uint32_t>(unit * static_cast<uint32_t>(out->dims[sliced_dim]));
        plan.input_stride = static_cast<uint32_t>(unit * static_cast<uint32_t>(in->dims[sliced_dim]));
        plan.num_copies = static_cast<uint32_t>(num_copies);
        // Stored last, after the resolved starts have been used; from here on s->impl tells
        // forward to read the plan instead of the attributes.
        s->attrOrImpl.impl = plan;
    }
    s->impl = impl;
    return ORU_SUCCESS;
}

namespace {

// The kept range of every memory position, walked with its step; the output
// is written densely in the same order.
ORU_RESULT slice_walk(const Slice *s, const oru_tensor *input, oru_tensor *output)
{
    const oru_tensor_offline *in = input->offline_tensor;
    const oru_tensor_offline *out = output->offline_tensor;
    const SliceAttr &a = s->attrOrImpl.attr;
    oru_copy_level levels[ORU_TENSOR_MAX_DIMS];
    int64_t src = 0;
    int64_t dst = 0;
    // Uses the starts and strides that slice_init resolved, not the record's lists, so negative
    // indices are already gone and a stride of -1 walks downward from its start.
    const uint32_t n = oru_op_layout_levels(out, in, out, a.starts, a.strides, nullptr, levels, &src, &dst);
    const bool ok = oru_op_strided_copy(output->data, oru_tensor_offline_get_size_in_bytes(out), dst, input->data,
                                        oru_tensor_offline_get_size_in_bytes(in), src, levels, n,
                                        oru_op_tensor_elem_bytes(input));
    return ok ? ORU_SUCCESS : ORU_FAIL;
}

}  // namespace

ORU_RESULT slice_forward(oru_op_layer *layer)
{
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    if (!oru_op_tensor_usable(input) || !oru_op_tensor_usable(output)) {
        return ORU_FAIL;
    }
    const Slice *s = reinterpret_cast<const Slice *>(layer);
    if (s->impl != SLICE_SW_SINGLE_AIXS_OPT) {
        return slice_walk(s, input, output);
    }
    const SliceMemCpyImpl &plan = s->attrOrImpl.impl;
    // One level is enough: the whole run acts as the element. The source advances by input_stride
    // and the output by copy_size, which leaves no gaps between runs in the output.
    const oru_copy_level level = {plan.num_copies, plan.input_stride, plan.copy_size};
    const bool ok = oru_op_strided_copy(output->data, oru_tensor_offline_get_size_in_bytes(output->offline_tensor), 0,
                                        input->data, oru_tensor_offline_get_size_in_bytes(input->offline_tensor),
                                        plan.input_offset, &level, 1, plan.copy_size);
    return ok ? ORU_SUCCESS : ORU_FAIL;
}

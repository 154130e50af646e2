// TRANSPOSE: a general permutation of up to five dimensions, and moves
// between a plain layout and the channel-sliced layout (with or without a
// permutation). Every implementation is one strided walk of the input.
// Failure lines print the system's own texts, kept word for word.
#include <cstdio>
#include <cstring>

#include "oru_log.h"
#include "oru_op_layout.h"
#include "oru_os.h"

namespace {

// Prepares and runs a transpose in four steps: size the object, load the permutation from the
// record, validate it and choose an implementation, then copy the data. The steps share the
// Transpose object, whose permute list is set by load and whose impl is set by init. Forward
// relies on init having checked the ranks and list entries, so the order load, init, forward is
// required. Both copy routines turn the permutation into a table of counts and strides for
// oru_op_strided_copy, and differ in how they derive it.
constexpr uint32_t kMaxDims = ORU_TENSOR_MAX_DIMS;

// The permutation list behind a record, when the record holds it whole.
bool record_list(const oru_op_layer_offline *head, Int32List *list_head, const uint8_t **entries)
{
    // The cast makes this a signed comparison, so a negative size is refused instead of passing as
    // a huge unsigned one.
    if (head == nullptr || head->size < static_cast<int32_t>(sizeof(Transpose_Offline) + sizeof(Int32List))) {
        return false;
    }
    const uint8_t *base = reinterpret_cast<const uint8_t *>(head) + sizeof(Transpose_Offline);
    // Copied bytewise because the record gives no promise that the list is aligned for Int32List.
    memcpy(list_head, base, sizeof(*list_head));
    const int64_t room = head->size - static_cast<int64_t>(sizeof(Transpose_Offline) + sizeof(Int32List));
    // The product is formed in 64 bits so that a large count can't wrap and appear to fit; a count
    // of 5 needs 20 bytes of room. The cap of 64 limits the entries to 256 bytes, which also
    // bounds the object size that load narrows to int16_t.
    if (list_head->count < 0 || static_cast<int64_t>(list_head->count) * 4 > room || list_head->count > 64) {
        return false;
    }
    *entries = base + sizeof(Int32List);
    return true;
}

// The count must have passed record_list first, since a negative one would become a very large
// unsigned size here. A count of 4 asks for the list head plus 16 bytes.
uint32_t list_bytes(int32_t count)
{
    return oru_op_object_size(sizeof(Int32List) + 4u * static_cast<uint32_t>(count));
}

// True when a list reorders some dimension.
bool is_shape_change(const Int32List *perm)
{
    // A missing list means that no reordering was asked for, and an empty one gives the same
    // answer by skipping the loop. {0, 1, 2} returns false, {0, 2, 1} returns true at i = 1.
    if (perm == nullptr) {
        return false;
    }
    for (int32_t i = 0; i < perm->count; ++i) {
        if (perm->list[i] != i) {
            return true;
        }
    }
    return false;
}

// Input dimension feeding output dimension i (right-aligned identity without a list).
int32_t source_dim(const Int32List *perm, uint32_t in_rank, uint32_t out_rank, uint32_t i)
{
    // The entry is returned unchecked, so callers have to test its range before using it as an
    // index.
    if (perm != nullptr && perm->count > 0) {
        return perm->list[i];
    }
    // Negative results mark output dimensions with no source. With input rank 2 and output rank 4,
    // outputs 0 to 3 map to -2, -1, 0 and 1.
    return static_cast<int32_t>(i) - static_cast<int32_t>(out_rank - in_rank);
}

}  // namespace

// The size must cover what load writes: the object and the list right behind it. A record that
// can't be read gives the bare object size instead of an error, and load then rejects that same
// record through the same record_list check.
uint32_t transpose_online_size(const oru_op_layer_offline *record, uint32_t)
{
    Int32List head{};
    const uint8_t *entries = nullptr;
    if (!record_list(record, &head, &entries)) {
        return ORU_OP_OBJECT_SIZE(Transpose);
    }
    return ORU_OP_OBJECT_SIZE(Transpose) + list_bytes(head.count);
}

ORU_RESULT transpose_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    const oru_tensor *output = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(input != nullptr && output != nullptr && input->offline_tensor != nullptr &&
                   output->offline_tensor != nullptr,
               ORU_FAIL, "Input or output tensor is null.");
    const oru_op_layer_offline *head = layer->offline_layer_ptr;
    Int32List list_head{};
    const uint8_t *entries = nullptr;
    // Must come before the record is copied below, because this check is what proves that the
    // record is long enough to hold a Transpose_Offline.
    ORU_ENSURE(record_list(head, &list_head, &entries), ORU_FAIL, "Invalid transpose record for layer %u.\n",
               layer->layer_index);
    Transpose_Offline rec;
    memcpy(&rec, head, sizeof(rec));
    Transpose *t = reinterpret_cast<Transpose *>(layer);
    // Uses the same function that sized the object, so the stored size and the reserved bytes
    // agree.
    layer->size = static_cast<int16_t>(transpose_online_size(head, 0));
    t->stride_per_frame = rec.stride_per_frame;
    // The list lives directly behind the object.
    Int32List *copy = reinterpret_cast<Int32List *>(reinterpret_cast<uint8_t *>(layer) + ORU_OP_OBJECT_SIZE(Transpose));
    copy->count = list_head.count;
    copy->padding = 0;
    // The entries are copied out of the record, bounded by the count that record_list accepted; a
    // count of 0 copies nothing.
    memcpy(copy->list, entries, 4u * static_cast<uint32_t>(list_head.count));
    // When the output has more dimensions than the input, the list is set aside and the shapes are
    // matched right-aligned. The list is still stored behind the object, so the object's size does
    // not depend on this.
    const bool grows = oru_op_tensor_ndim(input) < oru_op_tensor_ndim(output);
    // This points into the layer's own memory, so the layer must not be moved after loading. An
    // empty list leaves a non-null pointer with count 0, which is why later code tests both.
    t->permute = grows ? nullptr : copy;
    return ORU_SUCCESS;
}

// Checks all that the copy routines take for granted and then records which of them forward will
// use. No tensor data is read here.
ORU_RESULT transpose_init(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    const oru_tensor *output = oru_op_layer_get_output(layer, 0);
    if (input == nullptr || output == nullptr || input->offline_tensor == nullptr || output->offline_tensor == nullptr) {
        return ORU_FAIL;
    }
    const oru_tensor_offline *in = input->offline_tensor;
    const oru_tensor_offline *out = output->offline_tensor;
    const uint32_t in_rank = oru_tensor_offline_get_ndim(in);
    const uint32_t out_rank = oru_tensor_offline_get_ndim(out);
    // These bounds protect the fixed arrays of kMaxDims entries used here and in the copy
    // routines.
    ORU_ENSURE(in_rank >= 1 && in_rank <= kMaxDims && out_rank >= 1 && out_rank <= kMaxDims, ORU_FAIL,
               "Invalid input or output ndim.");
    ORU_ENSURE((layer->flags & ORU_LAYER_FLAG_INCREMENTAL) == 0, ORU_FAIL, "Incremental not supported.");

    // The permutation must name every output dimension once, from an input
    // dimension of the same size; without a list the shapes match right-aligned.
    Transpose *t = reinterpret_cast<Transpose *>(layer);
    const Int32List *perm = t->permute;
    // Both sides must have the same non-zero element width because forward moves raw bytes and
    // takes the width from the input for both.
    bool valid = oru_tensor_offline_get_elements(in) == oru_tensor_offline_get_elements(out) &&
                 oru_op_tensor_elem_bytes(input) != 0 &&
                 oru_op_tensor_elem_bytes(input) == oru_op_tensor_elem_bytes(output);
    if (perm != nullptr && perm->count > 0) {
        bool seen[kMaxDims] = {};
        // Equal ranks limit the list to kMaxDims entries; when this fails, the loop below does not
        // start and no entry is read.
        valid = valid && static_cast<uint32_t>(perm->count) == out_rank && in_rank == out_rank;
        for (int32_t i = 0; valid && i < perm->count; ++i) {
            const int32_t src = perm->list[i];
            // The order of the tests matters: the range is checked before src indexes seen or the
            // input dims. Input {2, 3, 4} with list {2, 0, 1} needs output {4, 2, 3}, and a
            // repeated entry fails on seen.
            valid = src >= 0 && static_cast<uint32_t>(src) < in_rank && !seen[src] && out->dims[i] == in->dims[src];
            if (valid) {
                seen[src] = true;
            }
        }
    } else {
        // Tested first because source_dim subtracts the ranks as unsigned values, which would wrap
        // if the input had more dimensions.
        valid = valid && out_rank >= in_rank;
        for (uint32_t i = 0; valid && i < out_rank; ++i) {
            const int32_t src = source_dim(nullptr, in_rank, out_rank, i);
            // An output dimension without a source must have size 1: input {3, 4} fits output {1,
            // 1, 3, 4} but not {2, 1, 3, 4}.
            valid = src < 0 ? out->dims[i] == 1 : out->dims[i] == in->dims[src];
        }
    }
    ORU_ENSURE(valid, ORU_FAIL, "Invalid transpose permutation for layer %u.\n", layer->layer_index);

    const bool in_sliced = oru_tensor_offline_is_csf(in);
    const bool out_sliced = oru_tensor_offline_is_csf(out);
    // Stays in force when neither side is channel-sliced, and sends forward to the general copy.
    t->impl = ORU_TRANSPOSE_DEFAULT;
    // The sliced copy handles one sliced and one plain side, so this pair is refused even when the
    // permutation changes nothing.
    if (in_sliced && out_sliced) {
        printf("Transpose from channel slice to channel slice is not supported");
        return ORU_FAIL;
    }
    if (in_sliced || out_sliced) {
        const uint32_t elem = oru_op_tensor_elem_bytes(input);
        const uint32_t s = oru_tensor_offline_get_csf_group(in_sliced ? in : out);
        const uint32_t slice_bytes = s * elem;
        // In channels per slice this means 8 for 4-byte elements (8 * 4 = 32), 8 for 1-byte
        // elements and 4 for 2-byte elements.
        if (elem == 4) {
            ORU_ENSURE(slice_bytes == 32, ORU_FAIL,
                       "Channel slice must be 32 bytes for 32 bit activation, the actual bytes requested is %d\n",
                       static_cast<int>(slice_bytes));
        } else {
            ORU_ENSURE(slice_bytes == 8, ORU_FAIL,
                       "Channel slice must be 8 bytes for 8/16 bit activation, the actual bytes requested is %d\n",
                       static_cast<int>(slice_bytes));
        }
        // A list that spells out the identity counts as no change, the same as having no list.
        const bool change = is_shape_change(perm);
        if (out_sliced) {
            // The NWHC and OTHER values lead to the same copy routine, which reads from impl just
            // the direction of the move; the strides and the list supply the rest.
            t->impl = (in->dims_form == ORU_DIMS_FORM_NWHC && !change) ? ORU_TRANSPOSE_NWHC_TO_SLICE
                                                                        : ORU_TRANSPOSE_OTHER_TO_SLICE;
        } else {
            t->impl = (out->dims_form == ORU_DIMS_FORM_NWHC && !change) ? ORU_TRANSPOSE_SLICE_TO_NWHC
                                                                         : ORU_TRANSPOSE_SLICE_TO_OTHER;
        }
    }
    return ORU_SUCCESS;
}

namespace {

// The general permutation: the input walked in its memory order, each element
// written at the output position of the dimension it becomes.
ORU_RESULT transpose_general(const Transpose *t, const oru_tensor *input, oru_tensor *output)
{
    const oru_tensor_offline *in = input->offline_tensor;
    const oru_tensor_offline *out = output->offline_tensor;
    const uint32_t in_rank = oru_tensor_offline_get_ndim(in);
    const uint32_t out_rank = oru_tensor_offline_get_ndim(out);
    const uint32_t elem = oru_op_tensor_elem_bytes(input);
    const uint64_t in_bytes = oru_tensor_offline_get_size_in_bytes(in);
    const uint64_t out_bytes = oru_tensor_offline_get_size_in_bytes(out);
    if (in_rank > kMaxDims || out_rank > kMaxDims) {
        printf("Invalid ndim: %u", in_rank);
        return ORU_FAIL;
    }
    // Effective rank: trailing 1s of a row-major input do not count.
    uint32_t effective = in_rank;
    // {5, 1, 1} gives 1, {1, 5} stays at 2 and all ones give 0. The result decides on the shortcut
    // alone; the strided copy below still uses the full rank.
    if (in->dims_form == ORU_DIMS_FORM_DEFAULT) {
        while (effective > 0 && in->dims[effective - 1] == 1) {
            --effective;
        }
    }
    // With at most the first dimension longer than 1, no element changes its place in order, so
    // one block copy is enough. An input and output sharing a buffer need no copy at all. memscpy
    // limits the copy to the output's size, and the data type test below does not apply on this
    // path.
    if (effective <= 1) {
        if (input->data != output->data) {
            memscpy(output->data, out_bytes, input->data, static_cast<uint64_t>(in->dims[0]) * elem);
        }
        return ORU_SUCCESS;
    }
    const uint32_t type = oru_tensor_offline_get_data_type(in);
    // Written as a range test, so it depends on the supported types having consecutive codes from
    // U8 to S32.
    if (type < ORU_DATA_TYPE_U8 || type > ORU_DATA_TYPE_S32) {
        printf("Unsupported data type");
        return ORU_FAIL;
    }
    // Output dimension fed by each input dimension.
    int32_t target[kMaxDims] = {-1, -1, -1, -1, -1};
    // Inverts the map, since the walk follows the input while the list is indexed by output. List
    // {2, 0, 1} gives target {1, 2, 0}; an input dimension that feeds nothing keeps -1.
    for (uint32_t i = 0; i < out_rank; ++i) {
        const int32_t src = source_dim(t->permute, in_rank, out_rank, i);
        if (src >= 0 && static_cast<uint32_t>(src) < in_rank) {
            target[src] = static_cast<int32_t>(i);
        }
    }
    uint32_t in_strides[kMaxDims] = {};
    uint32_t out_strides[kMaxDims] = {};
    uint8_t inv[kMaxDims] = {};
    oru_tensor_offline_get_strides(in, in_strides);
    oru_tensor_offline_get_strides(out, out_strides);
    oru_tensor_offline_get_inv_slots(in, inv);
    oru_copy_level levels[kMaxDims];
    // For packed one-byte row-major data, input {2, 3, 4} with list {2, 0, 1} has input strides
    // {12, 4, 1} and output strides {6, 3, 1}. The levels become (2, 12, 3), (3, 4, 1) and (4, 1,
    // 6), as count, input stride and output stride.
    for (uint32_t p = 0; p < in_rank; ++p) {
        const uint32_t d = inv[p];
        levels[p].count = static_cast<uint32_t>(in->dims[d]);
        levels[p].in_stride = in_strides[d];
        // A stride of 0 keeps the output position still for a dimension that has no target, and
        // avoids indexing with -1.
        levels[p].out_stride = target[d] < 0 ? 0 : out_strides[target[d]];
    }
    return oru_op_strided_copy(output->data, out_bytes, 0, input->data, in_bytes, 0, levels, in_rank, elem) ? ORU_SUCCESS
                                                                                                              : ORU_FAIL;
}

// Moves into or out of the channel-sliced layout: the sliced side's
// [N, C, H, W] is walked as N, W, S, H, c; the plain side's element of the
// same logical position is found through the permutation.
ORU_RESULT transpose_sliced(const Transpose *t, const oru_tensor *input, oru_tensor *output)
{
    const bool to_slice = t->impl == ORU_TRANSPOSE_NWHC_TO_SLICE || t->impl == ORU_TRANSPOSE_OTHER_TO_SLICE;
    const oru_tensor_offline *sliced = to_slice ? output->offline_tensor : input->offline_tensor;
    const oru_tensor_offline *plain = to_slice ? input->offline_tensor : output->offline_tensor;
    const uint32_t rank = oru_tensor_offline_get_ndim(sliced);
    const uint32_t elem = oru_op_tensor_elem_bytes(input);
    const uint32_t s = oru_tensor_offline_get_csf_group(sliced);
    // by_logical has four slots, and 4 - rank would wrap for a higher rank, so such tensors are
    // refused here although init accepts them.
    if (rank < 1 || rank > 4 || s == 0) {
        return ORU_FAIL;
    }
    uint32_t dims[CSF_TENSOR_DIM_NUM] = {};
    uint32_t strides[CSF_TENSOR_DIM_NUM] = {};
    oru_tensor_offline_get_csf_dims(sliced, dims);
    oru_tensor_offline_get_csf_strides(sliced, strides);
    const uint64_t h = dims[CSF_TENSOR_DIM_H];
    // These two strides are worked out here to match the walk: a row holds s channels and a slice
    // holds h rows. With s = 8, h = 10 and one-byte elements, a row step is 8 bytes and a slice
    // step is 80.
    strides[CSF_TENSOR_DIM_S] = static_cast<uint32_t>(s * h * elem);
    strides[CSF_TENSOR_DIM_H] = s * elem;

    // Plain-side stride of each logical dimension k of the sliced side: the
    // input dimension list[k] feeds output dimension k.
    uint32_t plain_strides[kMaxDims] = {};
    oru_tensor_offline_get_strides(plain, plain_strides);
    int64_t by_logical[4] = {0, 0, 0, 0};  // N, C, H, W
    const uint32_t plain_rank = oru_tensor_offline_get_ndim(plain);
    for (uint32_t k = 0; k < rank; ++k) {
        int32_t pk = static_cast<int32_t>(k);
        if (t->permute != nullptr && t->permute->count > 0) {
            if (to_slice) {
                // The plain side is the input here, so the list gives its dimension directly.
                pk = t->permute->list[k];
            } else {
                // The plain side is the output here, so the list has to be searched backwards for
                // the entry that names k. With list {0, 2, 3, 1}, channel dimension 1 is found at
                // output dimension 3.
                for (int32_t i = 0; i < t->permute->count; ++i) {
                    if (t->permute->list[i] == static_cast<int32_t>(k)) {
                        pk = i;
                    }
                }
            }
        } else {
            // Lines up the last dimensions of both sides. Adding before subtracting keeps the
            // unsigned part from wrapping: plain rank 2 against sliced rank 4 gives -2, -1, 0, 1.
            pk = static_cast<int32_t>(k + plain_rank) - static_cast<int32_t>(rank);
        }
        const uint32_t slot = 4 - rank + k;  // right-aligned into N, C, H, W
        // A logical dimension missing on the plain side gets stride 0, so stepping along it stays
        // on the same plain element.
        by_logical[slot] = (pk >= 0 && static_cast<uint32_t>(pk) < plain_rank) ? plain_strides[pk] : 0;
    }
    // Written as if the sliced side were the input. A channel is split into slice and position, so
    // the slice level steps s channels at once and the last level steps one: with s = 8, channel
    // 19 is slice 2, position 3.
    oru_copy_level levels[CSF_TENSOR_DIM_NUM] = {
        {dims[CSF_TENSOR_DIM_N], strides[CSF_TENSOR_DIM_N], by_logical[0]},
        {dims[CSF_TENSOR_DIM_W], strides[CSF_TENSOR_DIM_W], by_logical[3]},
        {dims[CSF_TENSOR_DIM_S], strides[CSF_TENSOR_DIM_S], by_logical[1] * s},
        {dims[CSF_TENSOR_DIM_H], strides[CSF_TENSOR_DIM_H], by_logical[2]},
        {s, elem, by_logical[1]},
    };
    // Swapping the strides reverses the direction of the copy while the walk keeps following the
    // sliced side's order.
    if (to_slice) {
        for (auto &l : levels) {
            const int64_t sliced_stride = l.in_stride;
            l.in_stride = l.out_stride;
            l.out_stride = sliced_stride;
        }
    }
    // The whole sizes of both buffers go to the copy along with the levels, and a false result
    // from it becomes ORU_FAIL.
    const uint64_t in_bytes = oru_tensor_offline_get_size_in_bytes(input->offline_tensor);
    const uint64_t out_bytes = oru_tensor_offline_get_size_in_bytes(output->offline_tensor);
    return oru_op_strided_copy(output->data, out_bytes, 0, input->data, in_bytes, 0, levels, CSF_TENSOR_DIM_NUM, elem)
               ? ORU_SUCCESS
               : ORU_FAIL;
}

}  // namespace

// Runs the implementation that init stored and repeats none of the permutation checks, so init
// must have succeeded on this layer first.
ORU_RESULT transpose_forward(oru_op_layer *layer)
{
    ORU_ENSURE(layer != nullptr, ORU_FAIL, "Layer pointer is NULL.");
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    if (!oru_op_tensor_usable(input) || !oru_op_tensor_usable(output)) {
        return ORU_FAIL;
    }
    const Transpose *t = reinterpret_cast<const Transpose *>(layer);
    // The four other values all involve one sliced side and share a single routine, so one
    // comparison is enough to choose.
    if (t->impl == ORU_TRANSPOSE_DEFAULT) {
        return transpose_general(t, input, output);
    }
    return transpose_sliced(t, input, output);
}

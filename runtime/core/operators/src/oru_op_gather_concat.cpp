// GATHER copies whole blocks of its input selected by an index tensor;
// CONCAT appends its inputs along one logical dimension, in plain and
// channel-sliced layouts.
// Failure lines print the system's own texts, kept word for word.
#include <cstdio>
#include <cstring>

#include "oru_log.h"
#include "oru_op_shape.h"
#include "oru_os.h"

namespace {

// Memory position (0 outermost) of logical dimension d of a tensor.
uint32_t memory_position(const oru_tensor_offline *t, uint32_t d)
{
    // Slots are numbered as if the tensor had five dimensions, with lower ranks aligned to the
    // end. For rank 3 and d 1 the lookup asks for entry 3, and a slot of 3 gives position 1. The
    // rank must not exceed 5, or the unsigned subtraction wraps.
    const uint32_t n = oru_tensor_offline_get_ndim(t);
    return oru_tensor_offline_get_slot(t, 5u - n + d) - (5u - n);
}

// Reads index entry i of an index tensor of `elem` bytes per entry; 64-bit
// entries are read by their low 32 bits.
int32_t read_index(const uint8_t *data, uint32_t elem, uint64_t i)
{
    // Entries are located by their full width, so 64-bit ones are still 8 bytes apart though only
    // 4 bytes are read.
    const uint8_t *p = data + i * elem;
    switch (elem) {
    case 1:
        // The signed cast keeps negative indices: a byte of 0xFF reads as -1.
        return static_cast<int8_t>(*p);
    case 2: {
        // Copied bytewise because the entry's address need not be aligned for its type.
        int16_t v;
        memcpy(&v, p, sizeof(v));
        return v;
    }
    default: {
        int32_t v;
        memcpy(&v, p, sizeof(v));
        return v;
    }
    }
}

}  // namespace

// ---- GATHER -----------------------------------------------------------------------

uint32_t gather_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(Gather);
}

// Copies the record's fields unchecked; the axis can only be judged against the input's rank,
// which gather_init does.
ORU_RESULT gather_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const oru_op_layer_offline *head = oru_op_get_record(layer, sizeof(Gather_Offline));
    if (head == nullptr) {
        return ORU_FAIL;
    }
    Gather_Offline rec;
    memcpy(&rec, head, sizeof(rec));
    Gather *g = reinterpret_cast<Gather *>(layer);
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(Gather));
    g->axis = rec.axis;
    g->keepdims = rec.keepdims;
    g->padding1 = rec.padding1;
    g->padding2 = rec.padding2;
    return ORU_SUCCESS;
}

// Checks that the shapes, element sizes and index width agree, so that gather_forward can address
// the output through its strides. The index values themselves are left to forward, which reads
// them on each call.
ORU_RESULT gather_init(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    ORU_ENSURE((layer->flags & ORU_LAYER_FLAG_INCREMENTAL) == 0, ORU_FAIL, "Layer shouldn't be incremental.");
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    const oru_tensor *indices = oru_op_layer_get_input(layer, 1);
    const oru_tensor *output = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(input != nullptr && output != nullptr && indices != nullptr && input->offline_tensor != nullptr &&
                   output->offline_tensor != nullptr && indices->offline_tensor != nullptr,
               ORU_FAIL, "Input, output or indices is null.");
    const Gather *g = reinterpret_cast<const Gather *>(layer);
    const int32_t rank = static_cast<int32_t>(oru_op_tensor_ndim(input));
    // A negative axis counts from the end, so with rank 4 an axis of -1 means 3. The upper bound
    // on the rank keeps the dims lookups within their array.
    ORU_ENSURE(-rank <= g->axis && g->axis < rank && rank <= ORU_TENSOR_MAX_DIMS, ORU_FAIL,
               "Invalid axis %i rank %d\n", g->axis, rank);
    // The output holds one input block per index and outer position; the
    // copies are addressed through its strides, so its shape must agree.
    const uint32_t axis = static_cast<uint32_t>(g->axis < 0 ? g->axis + rank : g->axis);
    const uint32_t idx_rank = oru_op_tensor_ndim(indices);
    const int32_t axis_dim = input->offline_tensor->dims[axis];
    const uint64_t expected = axis_dim > 0 ? static_cast<uint64_t>(oru_op_tensor_elements(input)) / axis_dim *
                                                 oru_op_tensor_elements(indices)
                                           : 0;
    // These are the widths read_index handles; the shape test below refuses others.
    const uint32_t idx_elem = oru_op_tensor_elem_bytes(indices);
    // The index dimensions replace the gathered one, so the output rank is the input rank minus 1
    // plus the index rank; adding 1 on the left avoids an unsigned subtraction. For a 2x5x3 input
    // gathered on axis 1 by 4 indices, the output has rank 3 and 30 / 5 * 4 = 24 elements.
    const bool shape_ok = axis_dim > 0 && idx_rank <= ORU_TENSOR_MAX_DIMS &&
                          oru_op_tensor_ndim(output) + 1 == static_cast<uint32_t>(rank) + idx_rank &&
                          oru_op_tensor_elements(output) == expected &&
                          oru_op_tensor_elem_bytes(output) == oru_op_tensor_elem_bytes(input) &&
                          (idx_elem == 1 || idx_elem == 2 || idx_elem == 4 || idx_elem == 8);
    ORU_ENSURE(shape_ok, ORU_FAIL, "Gather output does not match input %d and indices %d dimensions.\n", rank,
               static_cast<int>(idx_rank));
    return ORU_SUCCESS;
}

// Checks the indices first, then copies one block for each index and outer position. Index entries
// are walked as rows along their last dimension, each row having its own offset in the output.
ORU_RESULT gather_forward(oru_op_layer *layer)
{
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    const oru_tensor *indices = oru_op_layer_get_input(layer, 1);
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    if (!oru_op_tensor_usable(input) || !oru_op_tensor_usable(indices) || !oru_op_tensor_usable(output)) {
        return ORU_FAIL;
    }
    const Gather *g = reinterpret_cast<const Gather *>(layer);
    const oru_tensor_offline *in = input->offline_tensor;
    const int32_t rank = static_cast<int32_t>(oru_op_tensor_ndim(input));
    if (g->axis < -rank || g->axis >= rank) {
        return ORU_FAIL;
    }
    const uint32_t axis = static_cast<uint32_t>(g->axis < 0 ? g->axis + rank : g->axis);
    // Counts the positions in front of the axis; each index is applied once at each of them.
    uint64_t outer = 1;
    for (uint32_t d = 0; d < axis; ++d) {
        outer *= static_cast<uint32_t>(in->dims[d]);
    }
    const uint32_t idx_rank = oru_op_tensor_ndim(indices);
    const uint32_t idx_elem = oru_op_tensor_elem_bytes(indices);
    const uint64_t idx_count = oru_op_tensor_elements(indices);
    // An index tensor of rank 0 is treated as a single row with one entry.
    const uint64_t row_len = idx_rank > 0 ? static_cast<uint32_t>(indices->offline_tensor->dims[idx_rank - 1]) : 1;
    // Nothing to gather counts as success and leaves the output as it was. It also protects the
    // division below.
    if (row_len == 0 || idx_count == 0) {
        return ORU_SUCCESS;
    }
    const uint64_t rows = idx_count / row_len;
    const int32_t axis_dim = in->dims[axis];

    // Every index is checked before anything is written, so a bad one leaves
    // the output untouched.
    for (uint64_t i = 0; i < idx_count; ++i) {
        const int32_t v = read_index(indices->data, idx_elem, i);
        // A dimension of 5 accepts -5 to 4.
        ORU_ENSURE(v >= -axis_dim && v < axis_dim, ORU_FAIL, "Gather index %d out of range for dimension %d\n", v,
                   axis_dim);
    }

    uint32_t in_strides[ORU_TENSOR_MAX_DIMS] = {};
    uint32_t out_strides[ORU_TENSOR_MAX_DIMS] = {};
    oru_tensor_offline_get_strides(in, in_strides);
    oru_tensor_offline_get_strides(output->offline_tensor, out_strides);
    // Strides serve as byte counts here: the stride of the axis is the size of one entry along it,
    // and so of one copy.
    const uint64_t block = in_strides[axis];
    // The dimensions in front of the axis are walked as one, in steps of the nearest one's stride.
    // With one-byte elements in plain order, a 2x5x3 input steps by 15 and its 2x4x3 output by 12.
    // On axis 0 there is a single outer position, so 0 serves.
    const uint64_t in_outer_stride = axis > 0 ? in_strides[axis - 1] : 0;
    const uint64_t out_outer_stride = axis > 0 ? out_strides[axis - 1] : 0;
    // The output dimension that matches the index tensor's last but one, whose stride separates
    // two rows. With axis 0 and index rank 1 the unsigned result wraps, but there is then just one
    // row, so the next line uses 0.
    const uint32_t row_dim = axis + idx_rank - 2;
    const uint64_t out_row_stride = (rows > 1 && row_dim < ORU_TENSOR_MAX_DIMS) ? out_strides[row_dim] : 0;
    const uint64_t in_bytes = oru_tensor_offline_get_size_in_bytes(in);
    const uint64_t out_bytes = oru_tensor_offline_get_size_in_bytes(output->offline_tensor);

    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t j = 0; j < row_len; ++j) {
            int32_t v = read_index(indices->data, idx_elem, r * row_len + j);
            // Turns an index counted from the end into a plain one: -1 in a dimension of 5 becomes
            // 4.
            if (v < 0) {
                v += axis_dim;
            }
            for (uint64_t o = 0; o < outer; ++o) {
                // Continuing the 2x5x3 example with one-byte elements, index 4 at outer position 1
                // reads from 4 * 3 + 15 = 27, and its block ends at byte 30, the input's size. As
                // the third index it is written at 2 * 3 + 12 = 18.
                const uint64_t src = static_cast<uint64_t>(v) * block + o * in_outer_stride;
                const uint64_t dst = r * out_row_stride + j * block + o * out_outer_stride;
                // Tests the end of each block against the tensor's byte size, so a stride that
                // disagrees with the size stops the copy.
                if (src + block > in_bytes || dst + block > out_bytes) {
                    return ORU_FAIL;
                }
                memscpy(output->data + dst, block, input->data + src, block);
            }
        }
    }
    return ORU_SUCCESS;
}

// ---- CONCAT -----------------------------------------------------------------------

uint32_t concat_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(Concat);
}

// Stores the axis as recorded; concat_init decides whether it fits the tensors.
ORU_RESULT concat_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const oru_op_layer_offline *head = oru_op_get_record(layer, sizeof(Concat_Offline));
    if (head == nullptr) {
        return ORU_FAIL;
    }
    Concat_Offline rec;
    memcpy(&rec, head, sizeof(rec));
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(Concat));
    reinterpret_cast<Concat *>(layer)->axis = rec.axis;
    return ORU_SUCCESS;
}

// Checks types, layouts and sizes across the inputs before the base initialisation runs, because
// concat_forward picks one copy scheme for them all.
ORU_RESULT concat_init(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const oru_tensor *output = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(output != nullptr && output->offline_tensor != nullptr, ORU_FAIL, "Output tensor is null.");
    const int32_t axis = reinterpret_cast<const Concat *>(layer)->axis;
    // The unsigned cast also refuses negative axes, since -1 becomes the largest 32-bit value.
    ORU_ENSURE(static_cast<uint32_t>(axis) <= 4, ORU_FAIL, "Invalid axis (value: %d) for concat.\n", axis);
    const oru_tensor_offline *out = output->offline_tensor;
    const uint32_t out_type = oru_tensor_offline_get_data_type(out);
    ORU_ENSURE(out_type >= ORU_DATA_TYPE_U8 && out_type <= ORU_DATA_TYPE_S32, ORU_FAIL, "Invalid datatype: %d\n",
               static_cast<int>(out_type));
    const int32_t count = oru_op_layer_get_input_count(layer);
    const uint32_t out_rank = oru_tensor_offline_get_ndim(out);
    bool saw_sliced = false;
    bool saw_plain = false;
    // Starts false for an axis outside the output's rank or an empty input list. The loop still
    // runs, so a more specific fault in an input is reported first.
    bool adds_up = static_cast<uint32_t>(axis) < out_rank && count > 0;
    int64_t axis_sum = 0;
    uint64_t byte_sum = 0;
    for (int32_t j = 0; j < count; ++j) {
        const oru_tensor *input = oru_op_layer_get_input(layer, j);
        ORU_ENSURE(input != nullptr && input->offline_tensor != nullptr, ORU_FAIL, "Invalid input pointers %d: %p\n", j,
                   static_cast<const void *>(input));
        const oru_tensor_offline *in = input->offline_tensor;
        ORU_ENSURE(oru_tensor_offline_get_data_type(in) == out_type, ORU_FAIL,
                   "Data type mismatch between input %d and output\n", j);
        const bool sliced = oru_tensor_offline_is_csf(in);
        // Inputs must be all sliced or all plain. Either order of mixing fails at the first input
        // that differs from those before it.
        ORU_ENSURE(sliced ? !saw_plain : !saw_sliced, ORU_FAIL, "Not all inputs are in channel slice format");
        saw_sliced = saw_sliced || sliced;
        saw_plain = saw_plain || !sliced;
        // Sliced inputs are exempt from this comparison; plain ones are copied by the output's
        // memory order and so must share its form.
        ORU_ENSURE(sliced || in->dims_form == out->dims_form, ORU_FAIL,
                   "Dims form mismatch between input %d and output\n", j);
        // Skips the sums, because dims[axis] may not exist for this rank; the shared message after
        // the loop reports the failure.
        if (oru_tensor_offline_get_ndim(in) != out_rank || static_cast<uint32_t>(axis) >= out_rank) {
            adds_up = false;
            continue;
        }
        axis_sum += in->dims[axis];
        byte_sum += oru_tensor_offline_get_size_in_bytes(in);
    }
    // The inputs must fill the output exactly: their sizes along the axis add
    // up to the output's, and their bytes to its bytes.
    adds_up = adds_up && axis_sum == out->dims[axis] && byte_sum == oru_tensor_offline_get_size_in_bytes(out);
    // Inputs of 2x3 and 2x5 bytes fit a 2x8 output along axis 1: 3 + 5 = 8 and 6 + 10 = 16 bytes.
    // A second input of 1x5 would still add up to 8 along the axis, but its 11 bytes in total give
    // the mismatch away.
    ORU_ENSURE(adds_up, ORU_FAIL, "Concat inputs do not add up to the output along axis %d\n", axis);
    return oru_op_layer_init_base(layer);
}

namespace {

// Appends, for each of `outer` steps, block j of every input j in input
// order. The loop order changes with the amount of work, the bytes do not:
// with many outer steps each input is copied whole before the next (long
// runs over one input), otherwise the output is filled step by step.
ORU_RESULT concat_copy_blocks(oru_op_layer *layer, oru_tensor *output, uint64_t outer, const uint64_t *blocks,
                              int32_t count)
{
    // Bytes one outer step takes in the output, which is one block from each input.
    uint64_t out_step = 0;
    for (int32_t j = 0; j < count; ++j) {
        out_step += blocks[j];
    }
    const uint64_t out_bytes = oru_tensor_offline_get_size_in_bytes(output->offline_tensor);
    // This and the loop below compare whole extents before the first copy, so a refusal here
    // leaves the output unwritten. The inputs are dereferenced without a null test, because
    // concat_forward has already tested each one.
    if (outer * out_step > out_bytes) {
        return ORU_FAIL;
    }
    for (int32_t j = 0; j < count; ++j) {
        const oru_tensor *input = oru_op_layer_get_input(layer, j);
        if (outer * blocks[j] > oru_tensor_offline_get_size_in_bytes(input->offline_tensor)) {
            return ORU_FAIL;
        }
    }
    // With 2 steps and blocks of 3 and 5 bytes, a step is 8 bytes: the first input lands at 0 and
    // 8, the second at 3 and 11. Both loop orders produce these positions.
    if (outer > 31) {
        uint64_t offset = 0;
        for (int32_t j = 0; j < count; ++j) {
            const uint8_t *src = oru_op_layer_get_input(layer, j)->data;
            for (uint64_t o = 0; o < outer; ++o) {
                memscpy(output->data + o * out_step + offset, blocks[j], src + o * blocks[j], blocks[j]);
            }
            // Moves to where the next input's block begins within each step.
            offset += blocks[j];
        }
    } else {
        // Filled in order without gaps, so one running pointer is enough.
        uint8_t *dst = output->data;
        for (uint64_t o = 0; o < outer; ++o) {
            for (int32_t j = 0; j < count; ++j) {
                memscpy(dst, blocks[j], oru_op_layer_get_input(layer, j)->data + o * blocks[j], blocks[j]);
                dst += blocks[j];
            }
        }
    }
    return ORU_SUCCESS;
}

}  // namespace

// Reduces the concatenation to a number of outer steps and a block size in bytes for each input,
// then lets concat_copy_blocks do the copying. The cases differ only in how the layout places the
// axis in memory.
ORU_RESULT concat_forward(oru_op_layer *layer)
{
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    const int32_t count = oru_op_layer_get_input_count(layer);
    if (!oru_op_tensor_usable(output) || count <= 0) {
        return ORU_FAIL;
    }
    uint64_t blocks[ORU_LAYER_TYPE_NUM_LAYERS];  // one per input; layers have far fewer
    // The block sizes live in a fixed array on the stack, so a longer input list is refused before
    // anything is stored.
    if (count > static_cast<int32_t>(sizeof(blocks) / sizeof(blocks[0]))) {
        return ORU_FAIL;
    }
    // Done for all inputs up front, as the code below and the copy helper use their tensors
    // directly.
    for (int32_t j = 0; j < count; ++j) {
        if (!oru_op_tensor_usable(oru_op_layer_get_input(layer, j))) {
            return ORU_FAIL;
        }
    }
    const uint32_t axis = static_cast<uint32_t>(reinterpret_cast<const Concat *>(layer)->axis);
    const oru_tensor_offline *out = output->offline_tensor;
    const uint32_t n = oru_tensor_offline_get_ndim(out);
    // A negative axis has become a large unsigned value and fails here as well.
    if (axis >= n || n > ORU_TENSOR_MAX_DIMS) {
        return ORU_FAIL;
    }
    const oru_tensor_offline *first = oru_op_layer_get_input(layer, 0)->offline_tensor;
    // The first input speaks for all, since concat_init refuses a mix of sliced and plain ones.
    const bool sliced = oru_tensor_offline_is_csf(first);
    const uint32_t elem = oru_op_tensor_elem_bytes(output);
    uint64_t outer = 1;

    // Axes are counted from the end, so in rank 4 this is axis 1 and the next case is axis 2. A
    // sliced concat along another axis takes the general path at the end.
    if (sliced && n >= 3 && axis == n - 3) {
        // Along C: each input contributes all its slices of one (n, w).
        for (uint32_t d = 0; d < n; ++d) {
            // Leaves out C and H, which belong to the block. For 2x16x5x7 the outer count is 2 * 7
            // = 14.
            if (d != n - 3 && d != n - 2) {
                outer *= static_cast<uint32_t>(first->dims[d]);
            }
        }
        for (int32_t j = 0; j < count; ++j) {
            uint32_t csf_strides[CSF_TENSOR_DIM_NUM] = {};
            oru_tensor_offline_get_csf_strides(oru_op_layer_get_input(layer, j)->offline_tensor, csf_strides);
            // The stride of W is the distance in bytes from one w to the next, and so spans all
            // the slices and rows this input has there.
            blocks[j] = csf_strides[CSF_TENSOR_DIM_W];
        }
    } else if (sliced && n >= 2 && axis == n - 2) {
        // Along H: each input contributes its H rows of one slice.
        const uint32_t s = oru_tensor_offline_get_csf_group(out);
        // Taken from the output, whose N, W and S counts give the number of separate runs of rows.
        uint32_t out_dims[CSF_TENSOR_DIM_NUM] = {};
        oru_tensor_offline_get_csf_dims(out, out_dims);
        // A group of zero would make each block empty, so it is refused.
        if (s == 0) {
            return ORU_FAIL;
        }
        outer = static_cast<uint64_t>(out_dims[CSF_TENSOR_DIM_N]) * out_dims[CSF_TENSOR_DIM_W] *
                out_dims[CSF_TENSOR_DIM_S];
        for (int32_t j = 0; j < count; ++j) {
            const oru_tensor_offline *in = oru_op_layer_get_input(layer, j)->offline_tensor;
            // Rows times channels per slice times element size: 3 rows with a group of 8 and
            // 2-byte elements make 48 bytes.
            blocks[j] = static_cast<uint64_t>(static_cast<uint32_t>(in->dims[n - 2])) * s * elem;
        }
    } else {
        // In this general case, whatever is stored outside the axis is stepped over, and the axis
        // with everything inside it forms the block.
        uint8_t inv[ORU_TENSOR_MAX_DIMS] = {};
        oru_tensor_offline_get_inv_slots(out, inv);
        const uint32_t d = memory_position(out, axis);
        for (uint32_t p = 0; p < d && p < n; ++p) {
            // Multiplies in memory order, not logical order. For a 2x3x4 output in plain order
            // joined on axis 1, only the 2 lies outside, so outer is 2.
            outer *= static_cast<uint32_t>(out->dims[inv[p]]);
        }
        for (int32_t j = 0; j < count; ++j) {
            const oru_tensor_offline *in = oru_op_layer_get_input(layer, j)->offline_tensor;
            // The stride and dimension lookups below use the output's axis, which means the same
            // thing only at equal rank.
            if (oru_tensor_offline_get_ndim(in) != n) {
                return ORU_FAIL;
            }
            uint32_t strides[ORU_TENSOR_MAX_DIMS] = {};
            oru_tensor_offline_get_strides(in, strides);
            // Bytes of this input in one outer step. A 2x3x4 input of 2-byte elements in plain
            // order has a stride of 8 on axis 1, so its block is 8 * 3 = 24 bytes.
            blocks[j] = static_cast<uint64_t>(strides[axis]) * static_cast<uint32_t>(in->dims[axis]);
        }
    }
    return concat_copy_blocks(layer, output, outer, blocks, count);
}

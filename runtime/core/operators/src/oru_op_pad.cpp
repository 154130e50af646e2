// PAD: surrounds the input with a constant (CONSTANT) or with copies of its
// border elements along the last two logical dimensions (EDGE).
// Failure lines print the system's own texts, kept word for word.
#include <cstdio>
#include <cstring>

#include "oru_log.h"
#include "oru_op_layout.h"
#include "oru_os.h"

namespace {

constexpr uint32_t kMaxDims = ORU_TENSOR_MAX_DIMS;

// pad_dims holds one pair per dimension, last dimension first, with the end pad before the begin
// pad. At rank 4, dimension 3 has its begin pad in entry 1 and dimension 0 in entry 7.
int32_t begin_pad(const Pad *p, uint32_t rank, uint32_t d)
{
    return p->pad_dims[2 * (rank - 1 - d) + 1];
}

// The even entry of the pair: at rank 4, dimension 2 has its end pad in entry 2 and its begin pad
// in entry 3.
int32_t end_pad(const Pad *p, uint32_t rank, uint32_t d)
{
    return p->pad_dims[2 * (rank - 1 - d)];
}

// Fills every element of the output with the pad value, cut to the element
// width of the output (its low byte or low 16 bits for 8- and 16-bit data).
void fill_output(oru_tensor *output, int32_t value)
{
    const uint32_t elements = oru_op_tensor_elements(output);
    switch (oru_op_tensor_data_type(output)) {
    case ORU_DATA_TYPE_U8:
        // memset counts bytes, so the element count is the right length only for one-byte
        // elements. A pad value of -1 fills with 0xFF.
        memset(output->data, value & 0xFF, elements);
        break;
    case ORU_DATA_TYPE_U16:
        // The low 16 bits are kept, so 0x12345 fills with 0x2345. Going through int16_t does not
        // change the stored bits.
        q_vector_set_s16(reinterpret_cast<int16_t *>(output->data), static_cast<int16_t>(value & 0xFFFF), elements);
        break;
    default:
        oru_tensor_set_value(output, value);
        break;
    }
}

}  // namespace

uint32_t pad_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(Pad);
}

// Copies the pad type, value and amounts from the layer's record into the online object. The
// record lists begin then end for the first dimension onward; the object keeps them in the
// reversed order that begin_pad and end_pad expect.
ORU_RESULT pad_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    if (input == nullptr || input->offline_tensor == nullptr) {
        return ORU_FAIL;
    }
    const oru_op_layer_offline *head = oru_op_get_record(layer, sizeof(Pad_Offline));
    const uint32_t rank = oru_op_tensor_ndim(input);
    // The record holds a begin and an end pad per input dimension.
    ORU_ENSURE(head != nullptr && rank <= kMaxDims &&
                   static_cast<uint64_t>(head->size) >= sizeof(Pad_Offline) + 8u * rank,
               ORU_FAIL, "Invalid pad record for layer %u.\n", layer->layer_index);
    Pad_Offline rec;
    memcpy(&rec, head, sizeof(rec));
    Pad *p = reinterpret_cast<Pad *>(layer);
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(Pad));
    p->pad_type = rec.pad_type;
    p->pad_value = rec.pad_value;
    // The loop below does not run for a rank of 0, so the first pair is cleared here.
    p->pad_dims[0] = 0;
    p->pad_dims[1] = 0;
    const uint8_t *pads = reinterpret_cast<const uint8_t *>(head) + sizeof(Pad_Offline);
    // For rank 2 with record pairs {1, 2} and {3, 4}, pad_dims becomes {4, 3, 2, 1}: the last
    // dimension's end and begin, then the first dimension's.
    for (uint32_t d = 0; d < rank; ++d) {
        int32_t begin, end;
        // The pads are copied bytewise, so they need no particular alignment behind the record
        // header.
        memcpy(&begin, pads + 8u * d, sizeof(begin));
        memcpy(&end, pads + 8u * d + 4u, sizeof(end));
        p->pad_dims[2 * (rank - 1 - d) + 1] = begin;
        p->pad_dims[2 * (rank - 1 - d)] = end;
    }
    return ORU_SUCCESS;
}

// Refuses pads that the forward functions cannot carry out, then chooses how pad_constant copies.
// pad_edge repeats none of these checks: it relies on a rank of at most 4, matching element widths
// and unpadded outer dimensions.
ORU_RESULT pad_init(oru_op_layer *layer)
{
    if (oru_op_layer_init_base(layer) != ORU_SUCCESS) {
        printf("Invalid input or output tensor");
        return ORU_FAIL;
    }
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    const oru_tensor *output = oru_op_layer_get_output(layer, 0);
    const oru_tensor_offline *in = input->offline_tensor;
    const oru_tensor_offline *out = output->offline_tensor;
    ORU_ENSURE(in != nullptr && out != nullptr, ORU_FAIL, "Invalid input or output tensor");
    const uint32_t rank = oru_tensor_offline_get_ndim(in);
    ORU_ENSURE(rank >= 1 && rank <= 4 && oru_tensor_offline_get_ndim(out) >= 1, ORU_FAIL,
               "Invalid input or output tensor");
    Pad *p = reinterpret_cast<Pad *>(layer);
    const bool sliced = oru_tensor_offline_is_csf(in);
    // rank - 3 is the channel dimension; below rank 3 there is none to check.
    if (sliced && rank >= 3) {
        ORU_ENSURE(begin_pad(p, rank, rank - 3) == 0 && end_pad(p, rank, rank - 3) == 0, ORU_FAIL,
                   "Padding on channel dimension is not supported for inputs with channel sliced layout");
    }
    // RANDOM would leave whatever the output held in its borders.
    ORU_ENSURE(p->pad_type == CONSTANT || p->pad_type == EDGE, ORU_FAIL, "Pad type not supported");
    if (p->pad_type == EDGE) {
        const bool layout = in->dims_form == ORU_DIMS_FORM_NWHC || in->dims_form == ORU_DIMS_FORM_NHWC ||
                            in->dims_form == ORU_DIMS_FORM_NCWH;
        ORU_ENSURE(layout, ORU_FAIL, "Unsupported layout for edge padding %u", in->dims_form);
        // Written as d + 2 < rank because rank - 2 would wrap for an unsigned rank of 1. At rank 4
        // it covers dimensions 0 and 1.
        for (uint32_t d = 0; d + 2 < rank; ++d) {
            ORU_ENSURE(begin_pad(p, rank, d) == 0 && end_pad(p, rank, d) == 0, ORU_FAIL,
                       "Edge padding is supported on the last two dimensions only, not on dimension %u.\n", d);
        }
    }
    // The output is the input grown by its pads, in the same layout and width.
    bool shape_ok = oru_tensor_offline_get_ndim(out) == rank && out->dims_form == in->dims_form &&
                    oru_op_tensor_elem_bytes(input) != 0 &&
                    oru_op_tensor_elem_bytes(input) == oru_op_tensor_elem_bytes(output);
    // The loop is entered only when both ranks agree, so dims[d] exists on both sides. An input
    // dim of 5 with pads 1 and 2 needs an output dim of exactly 8; the sum is taken in 64 bits so
    // large pads cannot overflow it.
    for (uint32_t d = 0; shape_ok && d < rank; ++d) {
        const int64_t b = begin_pad(p, rank, d);
        const int64_t e = end_pad(p, rank, d);
        shape_ok = b >= 0 && e >= 0 && out->dims[d] == in->dims[d] + b + e;
    }
    ORU_ENSURE(shape_ok, ORU_FAIL, "Pad output does not match the padded input.\n");

    // One padded dimension with nothing but 1s outside it: one piece.
    uint32_t padded = 0;
    // Holds the last padded dimension found, so it is meaningful only when the count ends at 1.
    uint32_t padded_dim = 0;
    for (uint32_t d = 0; d < rank; ++d) {
        if (begin_pad(p, rank, d) != 0 || end_pad(p, rank, d) != 0) {
            ++padded;
            padded_dim = d;
        }
    }
    p->impl = PAD_SW_DEAULT_IMPL;
    // With several padded dimensions, or a sliced input padded along its second-last dimension,
    // the input does not land in the output as one piece, so the default copy stays.
    if (padded == 1 && !(sliced && padded_dim == rank - 2)) {
        // inv maps a storage position back to its logical dimension, because "outside" means
        // earlier in storage, not earlier in dims.
        uint8_t inv[kMaxDims] = {};
        oru_tensor_offline_get_inv_slots(in, inv);
        // Slots are numbered as if the tensor had five dimensions, so 5 - rank is added to ask and
        // taken off the answer. At rank 4, dimension 2 is looked up as 3 and the result lowered by
        // 1.
        const uint32_t pos = oru_tensor_offline_get_slot(in, 5u - rank + padded_dim) - (5u - rank);
        bool ones = true;
        // A slot nibble outside the tensor's positions names none of them.
        for (uint32_t q = 0; q < pos && q < rank; ++q) {
            // A dim of 2 outside the padded one would mean two separate blocks with padding
            // between them, which a single copy cannot produce.
            ones = ones && in->dims[inv[q]] == 1;
        }
        if (ones) {
            p->impl = PAD_SW_SINGLE_DIM_OPT;
        }
    }
    return ORU_SUCCESS;
}

namespace {

// Copies the input into the output at its begin pads.
ORU_RESULT pad_constant(const Pad *p, const oru_tensor *input, oru_tensor *output)
{
    const oru_tensor_offline *in = input->offline_tensor;
    const oru_tensor_offline *out = output->offline_tensor;
    const uint32_t rank = oru_tensor_offline_get_ndim(in);
    const uint64_t in_bytes = oru_tensor_offline_get_size_in_bytes(in);
    const uint64_t out_bytes = oru_tensor_offline_get_size_in_bytes(out);
    int32_t begins[ORU_TENSOR_MAX_DIMS] = {};
    // The begin pads serve as the input's starting index inside the output.
    for (uint32_t d = 0; d < rank; ++d) {
        begins[d] = begin_pad(p, rank, d);
    }
    oru_copy_level levels[ORU_TENSOR_MAX_DIMS];
    int64_t src = 0;
    int64_t dst = 0;
    uint32_t n = oru_op_layout_levels(in, in, out, nullptr, nullptr, begins, levels, &src, &dst);
    uint64_t elem = oru_op_tensor_elem_bytes(input);
    // A sliced input keeps the computed levels even when pad_init chose the single-piece path.
    if (p->impl == PAD_SW_SINGLE_DIM_OPT && !oru_tensor_offline_is_csf(in)) {
        // Everything outside the padded dimension is 1: the input is one piece.
        levels[0] = {1, 0, 0};
        n = 1;
        // With one level of count 1, the copy unit becomes the whole input, placed at dst.
        elem = in_bytes;
    }
    return oru_op_strided_copy(output->data, out_bytes, dst, input->data, in_bytes, src, levels, n, elem) ? ORU_SUCCESS
                                                                                                          : ORU_FAIL;
}

// Every output element of the last two logical dimensions takes the input
// element nearest to it.
ORU_RESULT pad_edge(const Pad *p, const oru_tensor *input, oru_tensor *output)
{
    const oru_tensor_offline *in = input->offline_tensor;
    const oru_tensor_offline *out = output->offline_tensor;
    const uint32_t rank = oru_tensor_offline_get_ndim(in);
    const uint32_t elem = oru_op_tensor_elem_bytes(input);
    int32_t in_dims[4];
    int32_t out_dims[4];
    uint32_t in_st[kMaxDims] = {};
    uint32_t out_st[kMaxDims] = {};
    oru_tensor_offline_get_strides(in, in_st);
    oru_tensor_offline_get_strides(out, out_st);
    uint64_t in_s[4] = {0, 0, 0, 0};
    uint64_t out_s[4] = {0, 0, 0, 0};
    int32_t begins[4] = {0, 0, 0, 0};
    // Right-aligns the dimensions to four. At rank 2, k 2 and 3 map to dimensions 0 and 1, while k
    // 0 and 1 keep dim 1 and stride 0, so their loops run once.
    for (uint32_t k = 0; k < 4; ++k) {
        const int32_t d = static_cast<int32_t>(k + rank) - 4;
        in_dims[k] = d >= 0 ? in->dims[d] : 1;
        out_dims[k] = d >= 0 ? out->dims[d] : 1;
        if (d >= 0) {
            in_s[k] = in_st[d];
            out_s[k] = out_st[d];
            begins[k] = begin_pad(p, rank, static_cast<uint32_t>(d));
        }
    }
    // An input with an empty plane has no border element to repeat, and clamp would yield -1 for
    // an upper bound of 0. The output is left as it was.
    if (in_dims[2] <= 0 || in_dims[3] <= 0) {
        return ORU_SUCCESS;
    }
    // Limits an index to 0 .. hi - 1. For an input width of 3 with 2 pads on each side, output
    // columns 0 to 6 read input columns 0, 0, 0, 1, 2, 2, 2.
    auto clamp = [](int64_t v, int32_t hi) { return v < 0 ? 0 : (v >= hi ? hi - 1 : v); };
    for (int32_t a = 0; a < out_dims[0]; ++a) {
        for (int32_t b = 0; b < out_dims[1]; ++b) {
            for (int32_t h = 0; h < out_dims[2]; ++h) {
                const int64_t ih = clamp(static_cast<int64_t>(h) - begins[2], in_dims[2]);
                for (int32_t w = 0; w < out_dims[3]; ++w) {
                    const int64_t iw = clamp(static_cast<int64_t>(w) - begins[3], in_dims[3]);
                    // Indexes a and b go to both tensors unchanged, since pad_init refuses edge
                    // pads outside the last two dimensions.
                    memcpy(output->data + a * out_s[0] + b * out_s[1] + h * out_s[2] + w * out_s[3],
                           input->data + a * in_s[0] + b * in_s[1] + ih * in_s[2] + iw * in_s[3], elem);
                }
            }
        }
    }
    return ORU_SUCCESS;
}

}  // namespace

// EDGE computes each output element directly, while CONSTANT works in two passes over the output.
ORU_RESULT pad_forward(oru_op_layer *layer)
{
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    if (!oru_op_tensor_usable(input) || !oru_op_tensor_usable(output)) {
        return ORU_FAIL;
    }
    const Pad *p = reinterpret_cast<const Pad *>(layer);
    if (p->pad_type == EDGE) {
        return pad_edge(p, input, output);
    }
    if (p->pad_type != CONSTANT) {
        return ORU_FAIL;
    }
    // The fill covers the whole output, including the area the input will occupy, so it must run
    // before pad_constant; the other order would wipe out the copied input.
    fill_output(output, p->pad_value);
    return pad_constant(p, input, output);
}

// SOFTMAX and LOGSOFTMAX over rows of the input: the rows are the product of
// the dimensions before the record's axis, each row the product of the rest.
#include <cstdio>

#include "oru_log.h"
#include "oru_op_qmath.h"
#include "oru_op_superelem.h"
#include "q_basic_ops.h"
#include "q_vector_lib.h"

namespace {

// Probabilities come out scaled by 2^30.
constexpr int64_t kProbabilityOne = 0x40000000;
// Largest whole-number normaliser.
constexpr int64_t kNormaliserMax = 0xFFFF;

// Dereferences the descriptor unchecked, so both init functions run qmath_has_descriptor on a
// tensor before asking this.
bool default_layout(const oru_tensor *t) { return t->offline_tensor->dims_form == ORU_DIMS_FORM_DEFAULT; }

// Rows before `axis` and the length of each row (all dims from `axis` on).
void split_rows(const oru_tensor *t, uint32_t axis, uint32_t *rows, uint32_t *len)
{
    // For dims {2, 3, 4} and axis 1 this gives 2 rows of 12 elements; axis 0 gives a single row
    // holding the whole tensor, because the empty product r stays 1. The loop stops at
    // ORU_TENSOR_MAX_DIMS so a larger rank cannot index past dims.
    const uint32_t n = oru_op_tensor_ndim(t);
    uint64_t r = 1;
    uint64_t l = 1;
    for (uint32_t i = 0; i < n && i < ORU_TENSOR_MAX_DIMS; ++i) {
        (i < axis ? r : l) *= static_cast<uint64_t>(static_cast<uint32_t>(t->offline_tensor->dims[i]));
    }
    *rows = static_cast<uint32_t>(r);
    *len = static_cast<uint32_t>(l);
}

// output[i] = input[i] - max(input row), picked by the input type.
typedef void (*sub_max_fn)(const uint8_t *row, int32_t *out, int32_t len);

// Adapts a typed vector routine to the byte-pointer signature of sub_max_fn, so the forward
// functions choose the element type once and then make the same call for each row.
template <typename T, void (*Routine)(const T *, int32_t *, int32_t)>
void sub_max(const uint8_t *row, int32_t *out, int32_t len)
{
    Routine(reinterpret_cast<const T *>(row), out, len);
}

// Returns nullptr for a type that has no routine. Both forward functions turn that into a failure,
// and logsoftmax_init uses the same lookup as its input type check, so a type added here is
// accepted there too.
sub_max_fn pick_sub_max(uint32_t data_type)
{
    switch (data_type) {
    case ORU_DATA_TYPE_S8:
        return sub_max<int8_t, q_vector_sub_max_s8_out_s32_wrapper>;
    case ORU_DATA_TYPE_S16:
        return sub_max<int16_t, q_vector_sub_max_s16_out_s32_wrapper>;
    case ORU_DATA_TYPE_S32:
        return sub_max<int32_t, q_vector_sub_max_s32_out_s32_wrapper>;
    default:
        return nullptr;
    }
}

// A null result means that no work buffer was supplied; softmax_forward then computes in the
// output itself. Init and forward both ask here, so they agree on which of the two cases applies.
const oru_tensor *softmax_work_tensor(const oru_op_layer *layer)
{
    const oru_tensor *work = oru_op_layer_get_input(layer, SOFTMAX_OUTPUT_32);
    return qmath_has_descriptor(work) ? work : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- SOFTMAX

ORU_RESULT softmax_load(oru_op_layer *layer) { return qmath_load_fixed_size(layer, ORU_OP_OBJECT_SIZE(Softmax)); }

// Checks what softmax_forward relies on but does not test again: the axis range, the layouts, the
// element counts and the bound on a row's sum. Forward itself repeats only the tests on the
// record, the tensors and the input type.
ORU_RESULT softmax_init(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const auto *rec = reinterpret_cast<const Softmax_Offline *>(oru_op_get_record(layer, sizeof(Softmax_Offline)));
    const oru_tensor *in = oru_op_layer_get_input(layer, SOFTMAX_INPUT_TENSOR);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (rec == nullptr || !qmath_has_descriptor(in) || !qmath_has_descriptor(out)) {
        return ORU_FAIL;
    }
    // The rows and the row length are products over the input's dims.
    ORU_ENSURE(oru_op_layer_ranks_usable(layer), ORU_FAIL, "Invalid tensor dimensions.\n");
    const oru_tensor *work = softmax_work_tensor(layer);
    // Without a work buffer the int32 intermediates land directly in the output, so a host layer
    // then needs an s32 output. Offloaded layers are exempt.
    if ((layer->flags & ORU_LAYER_FLAG_OFFLOAD) == 0 && work == nullptr &&
        oru_op_tensor_data_type(out) != ORU_DATA_TYPE_S32) {
        return ORU_FAIL;
    }
    // An axis below the rank leaves at least one dimension in the row product. The default layout
    // matters because split_rows multiplies the dims in their listed order and forward walks the
    // rows as consecutive memory.
    if (rec->axis >= oru_op_tensor_ndim(in) || !default_layout(in) || !default_layout(out)) {
        return ORU_FAIL;
    }
    // Forward finds row r at element r * len and never looks at strides, so the elements have to
    // lie without gaps.
    if (oru_op_host_rows_packed(layer, in, out) != ORU_SUCCESS) {
        return ORU_FAIL;
    }
    // The rows are computed in the work buffer and then written to the
    // output: both must hold every input element, and the output no more
    // than those (the rest would never be written).
    const uint32_t elements = oru_op_tensor_elements(in);
    ORU_ENSURE(oru_op_tensor_elements(out) == elements, ORU_FAIL, "Softmax output holds %u elements, input %u\n",
               oru_op_tensor_elements(out), elements);
    ORU_ENSURE(work == nullptr ||
                   (oru_op_tensor_data_type(work) == ORU_DATA_TYPE_S32 && oru_op_tensor_elements(work) >= elements),
               ORU_FAIL, "Softmax work buffer must be s32 with %u elements (type %u, %u elements)\n", elements,
               oru_op_tensor_data_type(work), oru_op_tensor_elements(work));
    // The normaliser floor(2^30 / S) is 0 once a row's sum S of exponentials
    // passes 2^30, and the row comes out as zeros. The largest sum is a row
    // of equal values: n times exp(0).
    uint32_t rows = 0;
    uint32_t len = 0;
    split_rows(in, rec->axis, &rows, &len);
    // The bound depends on the row length: if exp(0) comes out as 32768, a row may have up to
    // 32768 elements, since 32768 * 32768 is exactly 2^30. The product is taken in 64 bits so that
    // it cannot wrap before the comparison.
    const int64_t exp_zero = q_exp_compute_scalar_default(nullptr, 0, rec->exp_in_q, rec->exp_out_q);
    ORU_ENSURE(static_cast<int64_t>(len) * exp_zero <= kProbabilityOne, ORU_FAIL,
               "Softmax exp_out_q %u is too large for rows of %u elements: their sum can pass 2^30 and "
               "normalise to zeros\n",
               static_cast<unsigned>(rec->exp_out_q), len);
    return ORU_SUCCESS;
}

// Handles each row in place in the work buffer: subtract the maximum, rescale, exponentiate, sum,
// then multiply by the normaliser. Only after all rows are done is the buffer requantized into the
// output, or left as it is when it already is the output.
ORU_RESULT softmax_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const auto *rec = reinterpret_cast<const Softmax_Offline *>(oru_op_get_record(layer, sizeof(Softmax_Offline)));
    const oru_tensor *in = oru_op_layer_get_input(layer, SOFTMAX_INPUT_TENSOR);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (rec == nullptr || !oru_op_tensor_usable(in) || !oru_op_tensor_usable(out)) {
        return ORU_FAIL;
    }
    const sub_max_fn subtract_max = pick_sub_max(oru_op_tensor_data_type(in));
    if (subtract_max == nullptr) {
        return ORU_FAIL;
    }
    oru_tensor *work = const_cast<oru_tensor *>(softmax_work_tensor(layer));
    if (work == nullptr) {
        work = out;
    }
    if (!oru_op_tensor_usable(work)) {
        return ORU_FAIL;
    }
    uint32_t rows = 0;
    uint32_t len = 0;
    split_rows(in, rec->axis, &rows, &len);
    const uint32_t elem_bytes = oru_op_tensor_elem_bytes(in);
    const int32_t n = static_cast<int32_t>(len);
    for (uint32_t r = 0; r < rows; ++r) {
        // The offset is widened to 64 bits before multiplying. The input advances by its own
        // element size while the work pointer always advances by int32 values.
        const uint8_t *x = in->data + static_cast<uint64_t>(r) * len * elem_bytes;
        int32_t *w = reinterpret_cast<int32_t *>(work->data) + static_cast<uint64_t>(r) * len;
        // After this step the largest value of the row is 0 and the others are negative, so no
        // exponential exceeds exp(0). The sum check in softmax_init rests on that.
        subtract_max(x, w, n);
        q_vector_mul_s32_s16_scalar_s32_rnd_default(w, w, rec->exp_in_requant_scale, rec->exp_in_requant_shift, n);
        q_vector_exp_inplace_default(w, rec->exp_in_q, rec->exp_out_q, n);
        const int64_t sum = q_vector_sum_s32_s64_default(w, n);
        // A sum of 2^32 or more (or none at all) gives a normaliser of 0.
        int64_t k = 0;
        if (sum > 0 && sum <= static_cast<int64_t>(UINT32_MAX)) {
            // A sum of 65536 gives k = 16384. A sum of 10000 would give 107374 and is cut to
            // 65535, so such a row adds up to 655350000, somewhat less than 2^30.
            k = kProbabilityOne / sum;
            if (k > kNormaliserMax) {
                k = kNormaliserMax;
            }
        }
        // Because k is at most 2^30 / sum, the products of a row add up to no more than 2^30 and
        // each fits in an int32. The floor in k can leave the total slightly below 2^30.
        q_vector_mul_s32_s32_scalar_s32_rnd_default(w, w, static_cast<int32_t>(k), 0, n);
    }
    const bool identity =
        rec->mul_out_requant_scale == 1 && rec->mul_out_requant_offset == 0 && rec->mul_out_requant_shift == 0;
    // The finished values already sit in the output here. With a separate work buffer even
    // identity values must go through requantize, since nothing has been written to the output
    // yet.
    if (identity && work == out) {
        return ORU_SUCCESS;
    }
    // With identity values this is a plain copy of the work buffer.
    return requantize(out, 0, work, 0, rec->mul_out_requant_scale, rec->mul_out_requant_shift, 0,
                      rec->mul_out_requant_offset, rows * len);
}

// ---------------------------------------------------------------- LOGSOFTMAX

ORU_RESULT logsoftmax_load(oru_op_layer *layer) { return qmath_load_fixed_size(layer, ORU_OP_OBJECT_SIZE(LogSoftmax)); }

// There is no work buffer in this operator: forward keeps its int32 differences in the output,
// which is why the output must be s32 whatever the input type is.
ORU_RESULT logsoftmax_init(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const auto *rec =
        reinterpret_cast<const LogSoftmax_Offline *>(oru_op_get_record(layer, sizeof(LogSoftmax_Offline)));
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (rec == nullptr || !qmath_has_descriptor(in) || !qmath_has_descriptor(out)) {
        return ORU_FAIL;
    }
    ORU_ENSURE(oru_op_layer_ranks_usable(layer), ORU_FAIL, "Invalid tensor dimensions.\n");
    if (oru_op_tensor_data_type(out) != ORU_DATA_TYPE_S32 || rec->axis >= oru_op_tensor_ndim(in) ||
        !default_layout(in) || !default_layout(out)) {
        return ORU_FAIL;
    }
    ORU_ENSURE(pick_sub_max(oru_op_tensor_data_type(in)) != nullptr, ORU_FAIL,
               "Logsoftmax input must be s8, s16 or s32, not type %u\n", oru_op_tensor_data_type(in));
    ORU_ENSURE(oru_op_tensor_elements(out) == oru_op_tensor_elements(in), ORU_FAIL,
               "Logsoftmax output holds %u elements, input %u\n", oru_op_tensor_elements(out),
               oru_op_tensor_elements(in));
    return oru_op_host_rows_packed(layer, in, out);
}

// Uses log(softmax(x)) = (x - max) - log(sum of exp(x - max)). The differences are written to the
// output first, the exponentials are only summed, and the log of that sum is then taken off every
// element of the row.
ORU_RESULT logsoftmax_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const auto *rec =
        reinterpret_cast<const LogSoftmax_Offline *>(oru_op_get_record(layer, sizeof(LogSoftmax_Offline)));
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (rec == nullptr || !oru_op_tensor_usable(in) || !oru_op_tensor_usable(out)) {
        return ORU_FAIL;
    }
    const sub_max_fn subtract_max = pick_sub_max(oru_op_tensor_data_type(in));
    if (subtract_max == nullptr) {
        return ORU_FAIL;
    }
    uint32_t rows = 0;
    uint32_t len = 0;
    split_rows(in, rec->axis, &rows, &len);
    const uint32_t elem_bytes = oru_op_tensor_elem_bytes(in);
    const int32_t n = static_cast<int32_t>(len);
    const int32_t in_q = rec->input_q;
    const int32_t out_q = rec->output_q;
    for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t *x = in->data + static_cast<uint64_t>(r) * len * elem_bytes;
        int32_t *d = reinterpret_cast<int32_t *>(out->data) + static_cast<uint64_t>(r) * len;
        subtract_max(x, d, n);
        int64_t total = 0;
        int32_t pair[2];
        int32_t i = 0;
        // The exponentials go to a two-element scratch pair and not over d, because the
        // differences are needed again for the final subtraction. With n = 5 the loop covers
        // elements 0 to 3 and the branch below it handles element 4.
        for (; i + 1 < n; i += 2) {
            q_vector_exp_default(pair, d + i, in_q, out_q, 2);
            total += static_cast<int64_t>(pair[0]) + pair[1];
        }
        if (i < n) {
            q_vector_exp_default(pair, d + i, in_q, out_q, 1);
            total += pair[0];
        }
        // The total is gathered in 64 bits but the logarithm takes an int32, so a larger total
        // saturates at INT32_MAX instead of wrapping to a negative number.
        const int32_t total32 = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
        const int32_t log_total = q_scalar_log_default(total32, out_q, out_q);
        q_vector_sub_scalar_default(d, d, log_total, n);
    }
    return ORU_SUCCESS;
}

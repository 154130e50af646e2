// LAYERNORM_v5: each row of the input is centred (or, in RMS mode, taken as
// is), scaled by the inverse of its deviation, optionally multiplied by gamma
// and offset by beta in an int32 work row, and quantised into the output.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "oru_log.h"
#include "oru_op_qmath.h"
#include "oru_op_superelem.h"
#include "q_basic_ops.h"
#include "q_vector_lib.h"

namespace {

constexpr uint64_t kInverseOne = 0x40000000;

int32_t sat32(__int128 v)
{
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

// (sum x inv_m) >> shift, an arithmetic shift without rounding (a negative
// shift shifts left), saturated to int32.
int32_t q_multiply_u16_s64_compute_s32_rnd(int64_t sum, uint16_t inv_m, int32_t shift)
{
    const __int128 p = static_cast<__int128>(sum) * inv_m;
    if (shift >= 0) {
        return sat32(p >> (shift > 100 ? 100 : shift));
    }
    const int32_t left = -shift > 62 ? 62 : -shift;
    return sat32(p * (static_cast<__int128>(1) << left));
}

// 2^30 / root in 64-bit unsigned division; 0xFFFFFFFF for a root of 0.
uint64_t reciprocal_div(uint32_t root) { return root == 0 ? 0xFFFFFFFFu : kInverseOne / root; }

uint16_t scalar_saturate_u64_to_u16(uint64_t v) { return v > 0xFFFFu ? 0xFFFFu : static_cast<uint16_t>(v); }

template <typename T>
int32_t wrapping_sum(const T *vec, int32_t len)
{
    uint32_t s = 0;
    for (int32_t i = 0; i < len; ++i) {
        s += static_cast<uint32_t>(static_cast<int32_t>(vec[i]));
    }
    return static_cast<int32_t>(s);
}

template <typename T>
void quantize_row(T *out, const int32_t *w, int32_t zero, int32_t scale, int32_t shift, int32_t len);

template <>
void quantize_row<int8_t>(int8_t *out, const int32_t *w, int32_t zero, int32_t scale, int32_t shift, int32_t len)
{
    q_vector_quantize_s32_s8_default(out, w, zero, scale, shift, INT8_MIN, INT8_MAX, len);
}

template <>
void quantize_row<int16_t>(int16_t *out, const int32_t *w, int32_t zero, int32_t scale, int32_t shift, int32_t len)
{
    q_vector_quantize_s32_s16_default(out, w, zero, scale, shift, INT16_MIN, INT16_MAX, len);
}

// T is the input's element type and TO the output's, at least as wide: the
// centred values are kept in T at the start of each output row (which holds
// them whole) until the work row has taken them, then the row is quantised
// over them in TO.
template <typename T, typename TO>
void layernorm_rows(const Layernorm *op, const Layernorm_Kernels<T> &k, const Layernorm_Offline *rec,
                    const oru_tensor *in, const oru_tensor *gamma, const oru_tensor *beta, int32_t *w, oru_tensor *out)
{
    static_assert(sizeof(TO) >= sizeof(T), "the output row must hold the centred values");
    const int32_t len = static_cast<int32_t>(op->hidden_size);
    const bool rms = (rec->norm_flags & LAYERNORM_RMS_NORM_EN) != 0;
    const int32_t zero = out->offline_tensor->zero;
    for (uint32_t r = 0; r < op->seq_size; ++r) {
        const uint64_t offset = static_cast<uint64_t>(r) * op->hidden_size;
        const T *x = reinterpret_cast<const T *>(in->data) + offset;
        TO *row = reinterpret_cast<TO *>(out->data) + offset;
        T *y = reinterpret_cast<T *>(row);
        // 1. The centred values d (in the output row, in its type) and their
        //    squares; RMS mode squares x itself.
        const T *d = x;
        if (!rms) {
            const int32_t s = k._vector_sum(x, len);
            // The mean of values of T lies in T's range; an inv_m larger than
            // 1/len can carry it past, and it is then held at the range's end
            // (as the accelerator's mean unit does). It is subtracted in 32
            // bits and the difference saturated to T: its negation, -128 for
            // an s8 mean of -128, would not fit T and would wrap round.
            const int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
            const int32_t mean = std::clamp(q_dw_s32_multiply_s32_s32_default(s, rec->inv_m, rec->shift_m), lo, hi);
            for (int32_t i = 0; i < len; ++i) y[i] = static_cast<T>(std::clamp(int32_t{x[i]} - mean, lo, hi));
            d = y;
        }
        const auto *bytes = reinterpret_cast<const uint8_t *>(d);
        k._vector_mul_vector(bytes, bytes, reinterpret_cast<uint8_t *>(w), 0, 0, rec->shift_square, len);
        // 2. Variance; 3. inverse deviation.
        const int32_t var = q_multiply_u16_s64_compute_s32_rnd(q_vector_sum_s32_s64_default(w, len), rec->inv_m,
                                                               rec->shift_m);
        const uint32_t root = static_cast<uint32_t>(q_dw_sqrt_basic_default(var, 0, 0));
        const uint16_t inv_dev = scalar_saturate_u64_to_u16(reciprocal_div(root) >> 15);
        // 4. Scale, gamma, beta.
        k._vector_mul_scalar(d, &inv_dev, w, 0, len);
        if (gamma != nullptr) {
            q_vector_mul_vector_s32_s32_s16_default(w, w, reinterpret_cast<const int16_t *>(gamma->data),
                                                    rec->shift_gamma, len);
        }
        if (beta != nullptr) {
            q_vector_add_s32_vector_s32_inplace_default(w, reinterpret_cast<const int32_t *>(beta->data), len);
        }
        // 5. Quantise into the output row.
        quantize_row<TO>(row, w, zero, rec->scale_requant, rec->shift_requant, len);
    }
}

// An optional tensor: NULL when absent, else it must be of `type` with one
// value per row element.
ORU_RESULT check_row_tensor(const oru_tensor *t, uint32_t type, uint32_t row_len)
{
    if (t == nullptr) {
        return ORU_SUCCESS;
    }
    if (oru_op_tensor_data_type(t) != type) {
        printf("Unsupported inputs data_type.\n");
        return ORU_FAIL;
    }
    ORU_ENSURE(oru_op_tensor_elements(t) >= row_len, ORU_FAIL,
               "Layernorm tensor of %u elements is shorter than the row of %u\n", oru_op_tensor_elements(t),
               row_len);
    return ORU_SUCCESS;
}

const oru_tensor *optional_input(const oru_op_layer *layer, int32_t index)
{
    const oru_tensor *t = oru_op_layer_get_input(layer, index);
    return qmath_has_descriptor(t) ? t : nullptr;
}

}  // namespace

int32_t vector_sum_s8_s32(const int8_t *vec, int32_t len) { return wrapping_sum(vec, len); }
int32_t vector_sum_s16_s32(const int16_t *vec, int32_t len) { return wrapping_sum(vec, len); }

uint32_t layernorm_online_size(const oru_op_layer_offline *record, uint32_t input_count)
{
    (void)record;
    (void)input_count;
    return ORU_OP_OBJECT_SIZE(Layernorm);
}

ORU_RESULT layernorm_load(oru_op_layer *layer) { return qmath_load_fixed_size(layer, ORU_OP_OBJECT_SIZE(Layernorm)); }

ORU_RESULT layernorm_init(oru_op_layer *layer)
{
    ORU_RESULT ret = oru_op_layer_init_base(layer);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    const auto *rec =
        reinterpret_cast<const Layernorm_Offline *>(oru_op_get_record(layer, sizeof(Layernorm_Offline)));
    ORU_ENSURE(rec != nullptr, ORU_FAIL, "layernorm offline_layer_ptr is null.\n");
    const oru_tensor *in = oru_op_layer_get_input(layer, LAYERNORM_INPUT);
    const oru_tensor *out = oru_op_layer_get_output(layer, LAYERNORM_OUTPUT);
    const oru_tensor *work = optional_input(layer, LAYERNORM_OUTPUT_32);
    ORU_ENSURE(qmath_has_descriptor(in) && qmath_has_descriptor(out) && work != nullptr, ORU_FAIL,
               "Input or output tensor is null.\n");
    // The rows and the row length are products over the input's dims.
    ORU_ENSURE(oru_op_layer_ranks_usable(layer), ORU_FAIL, "Invalid tensor dimensions.\n");
    ORU_ENSURE(in->offline_tensor->dims_form == ORU_DIMS_FORM_DEFAULT &&
                   out->offline_tensor->dims_form == ORU_DIMS_FORM_DEFAULT,
               ORU_FAIL, "Dims form or hidden tensor axis is not supported\n");
    if (oru_op_host_rows_packed(layer, in, out) != ORU_SUCCESS) {
        return ORU_FAIL;
    }
    const uint32_t in_type = oru_op_tensor_data_type(in);
    const uint32_t out_type = oru_op_tensor_data_type(out);
    ORU_ENSURE((in_type == ORU_DATA_TYPE_S8 || in_type == ORU_DATA_TYPE_S16) &&
                   (out_type == ORU_DATA_TYPE_S8 || out_type == ORU_DATA_TYPE_S16),
               ORU_FAIL, "Unsupported inputs data_type.\n");
    // The centred values live in the output row in the input's element type,
    // so the output must be at least as wide as the input.
    ORU_ENSURE(in_type == out_type || (in_type == ORU_DATA_TYPE_S8 && out_type == ORU_DATA_TYPE_S16), ORU_FAIL,
               "Layernorm input type %u and output type %u differ\n", in_type, out_type);
    // A negative axis counts from the last dimension; |axis| must be below the rank.
    const int32_t rank = static_cast<int32_t>(oru_op_tensor_ndim(in));
    const int32_t axis = rec->axis < 0 ? rec->axis + rank : rec->axis;
    ORU_ENSURE(rec->axis > -rank && rec->axis < rank, ORU_FAIL, "Layernorm axis %d is outside the input's %d dimensions\n",
               rec->axis, rank);
    uint64_t rows = 1;
    uint64_t len = 1;
    for (int32_t i = 0; i < rank; ++i) {
        (i < axis ? rows : len) *= static_cast<uint64_t>(static_cast<uint32_t>(in->offline_tensor->dims[i]));
    }
    ORU_ENSURE(oru_op_tensor_elements(out) == oru_op_tensor_elements(in), ORU_FAIL,
               "Layernorm output holds %u elements, input %u\n", oru_op_tensor_elements(out),
               oru_op_tensor_elements(in));
    const uint32_t row_len = static_cast<uint32_t>(len);
    ret = check_row_tensor(optional_input(layer, LAYERNORM_GAMMA), ORU_DATA_TYPE_S16, row_len);
    if (ret == ORU_SUCCESS) {
        ret = check_row_tensor(optional_input(layer, LAYERNORM_BETA), ORU_DATA_TYPE_S32, row_len);
    }
    if (ret == ORU_SUCCESS) {
        ret = check_row_tensor(work, ORU_DATA_TYPE_S32, row_len);
    }
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    auto *op = reinterpret_cast<Layernorm *>(layer);
    op->seq_size = static_cast<uint32_t>(rows);
    op->hidden_size = row_len;
    return ORU_SUCCESS;
}

ORU_RESULT layernorm_load2(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    auto *op = reinterpret_cast<Layernorm *>(layer);
    const oru_tensor *in = oru_op_layer_get_input(layer, LAYERNORM_INPUT);
    switch (oru_op_tensor_data_type(in)) {
    case ORU_DATA_TYPE_S8:
        op->helpers.s8 = {vector_sum_s8_s32, q_vector_mul_vector_offset_s8_s8_wrapper,
                          q_vector_mul_scalar_s8_u16_s32_wrapper, q_vector_add_scalar_s8_s8_s8_wrapper};
        break;
    case ORU_DATA_TYPE_S16:
        op->helpers.s16 = {vector_sum_s16_s32, q_vector_mul_vector_offset_s16_s16_wrapper,
                           q_vector_mul_scalar_s16_u16_s32_wrapper, q_vector_add_scalar_s16_s16_s16_wrapper};
        break;
    default:
        break;
    }
    return ORU_SUCCESS;
}

ORU_RESULT layernorm_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const auto *rec =
        reinterpret_cast<const Layernorm_Offline *>(oru_op_get_record(layer, sizeof(Layernorm_Offline)));
    const oru_tensor *in = oru_op_layer_get_input(layer, LAYERNORM_INPUT);
    oru_tensor *out = oru_op_layer_get_output(layer, LAYERNORM_OUTPUT);
    const oru_tensor *work = optional_input(layer, LAYERNORM_OUTPUT_32);
    ORU_ENSURE(in != nullptr && out != nullptr && work != nullptr, ORU_FAIL, "Input or output tensor is null.\n");
    if (rec == nullptr || !oru_op_tensor_usable(in) || !oru_op_tensor_usable(out) || !oru_op_tensor_usable(work)) {
        return ORU_FAIL;
    }
    const oru_tensor *gamma = optional_input(layer, LAYERNORM_GAMMA);
    const oru_tensor *beta = optional_input(layer, LAYERNORM_BETA);
    if ((gamma != nullptr && gamma->data == nullptr) || (beta != nullptr && beta->data == nullptr)) {
        return ORU_FAIL;
    }
    const auto *op = reinterpret_cast<const Layernorm *>(layer);
    auto *w = reinterpret_cast<int32_t *>(work->data);
    switch (oru_op_tensor_data_type(in)) {
    case ORU_DATA_TYPE_S8:
        if (op->helpers.s8._vector_sum == nullptr) {
            return ORU_FAIL;
        }
        if (oru_op_tensor_data_type(out) == ORU_DATA_TYPE_S16) {
            layernorm_rows<int8_t, int16_t>(op, op->helpers.s8, rec, in, gamma, beta, w, out);
        } else {
            layernorm_rows<int8_t, int8_t>(op, op->helpers.s8, rec, in, gamma, beta, w, out);
        }
        return ORU_SUCCESS;
    case ORU_DATA_TYPE_S16:
        if (op->helpers.s16._vector_sum == nullptr) {
            return ORU_FAIL;
        }
        if (oru_op_tensor_data_type(out) != ORU_DATA_TYPE_S16) {
            return ORU_FAIL;
        }
        layernorm_rows<int16_t, int16_t>(op, op->helpers.s16, rec, in, gamma, beta, w, out);
        return ORU_SUCCESS;
    default:
        return ORU_FAIL;
    }
}

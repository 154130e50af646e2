// Reductions, arg-min/max, global average pool, max-out and the element-wise
// MAX and MIN of several inputs. Tensors are walked by their logical indexes
// with byte strides taken from each tensor's layout. Failure lines print the
// system's own texts, kept word for word (spelling included).
#include "oru_op_reduce.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "oru_log.h"
#include "oru_op_common.h"
#include "q_basic_ops.h"
#include "q_vector_lib.h"

namespace {

constexpr uint32_t kMaxDims = ORU_TENSOR_MAX_DIMS;

// Logical dims and byte strides of a tensor.
struct Shape {
    uint32_t n = 0;
    int32_t dims[kMaxDims] = {1, 1, 1, 1, 1};
    uint32_t strides[kMaxDims] = {0, 0, 0, 0, 0};
};

Shape shape_of(const oru_tensor *t)
{
    Shape s;
    s.n = oru_op_tensor_ndim(t);
    if (s.n > kMaxDims) {
        s.n = 0;
        return s;
    }
    for (uint32_t i = 0; i < s.n; ++i) {
        s.dims[i] = t->offline_tensor->dims[i];
    }
    oru_tensor_offline_get_strides(t->offline_tensor, s.strides);
    return s;
}

int64_t count_of(uint32_t n, const int32_t *dims)
{
    int64_t c = 1;
    for (uint32_t i = 0; i < n; ++i) {
        c *= dims[i] < 0 ? 0 : dims[i];
    }
    return c;
}

// Calls visit(idx) for every index of an n-dim box, last dim fastest.
template <typename F>
void walk(uint32_t n, const int32_t *dims, F &&visit)
{
    if (count_of(n, dims) == 0) {
        return;
    }
    int32_t idx[kMaxDims] = {0, 0, 0, 0, 0};
    for (;;) {
        visit(idx);
        int32_t d = static_cast<int32_t>(n) - 1;
        for (; d >= 0; --d) {
            if (++idx[d] < dims[d]) {
                break;
            }
            idx[d] = 0;
        }
        if (d < 0) {
            return;
        }
    }
}

int64_t offset_of(uint32_t n, const int32_t *idx, const int64_t *strides)
{
    int64_t o = 0;
    for (uint32_t i = 0; i < n; ++i) {
        o += idx[i] * strides[i];
    }
    return o;
}

bool reduced(int32_t axes_flags, uint32_t d)
{
    return axes_flags == 0 || (d < 32 && ((static_cast<uint32_t>(axes_flags) >> d) & 1u) != 0);
}

// Output byte step per input dim of a reduction: 0 for reduced dims, else
// the running product of 4 and the kept dims' sizes, innermost outwards.
void reduction_out_strides(const Shape &in, int32_t axes_flags, int64_t *out_strides, int64_t *kept_count)
{
    int64_t run = 4;
    int64_t kept = 1;
    for (int32_t d = static_cast<int32_t>(in.n) - 1; d >= 0; --d) {
        if (reduced(axes_flags, static_cast<uint32_t>(d))) {
            out_strides[d] = 0;
        } else {
            out_strides[d] = run;
            run *= in.dims[d];
            kept *= in.dims[d];
        }
    }
    *kept_count = kept;
}

// The int32 reductions need 4-byte elements on both sides and an output that
// holds exactly one element per kept position.
ORU_RESULT check_reduction_tensors(const oru_tensor *in, const oru_tensor *out, int32_t axes_flags)
{
    const Shape s = shape_of(in);
    int64_t strides[kMaxDims];
    int64_t kept = 0;
    reduction_out_strides(s, axes_flags, strides, &kept);
    ORU_ENSURE(oru_op_tensor_elem_bytes(in) == 4 && oru_op_tensor_elem_bytes(out) == 4 && s.n >= 1 &&
                   kept == oru_op_tensor_elements(out),
               ORU_FAIL, "Invalid reduction tensors: %u, %u bytes per element, %lld kept and %u output elements.\n",
               oru_op_tensor_elem_bytes(in), oru_op_tensor_elem_bytes(out), static_cast<long long>(kept),
               oru_op_tensor_elements(out));
    return ORU_SUCCESS;
}

// Adds every input element into its output element through `combine`.
template <typename F>
void reduce_walk(const oru_tensor *in, oru_tensor *out, int32_t axes_flags, F &&combine)
{
    const Shape s = shape_of(in);
    int64_t in_strides[kMaxDims];
    int64_t out_strides[kMaxDims];
    int64_t kept = 0;
    for (uint32_t i = 0; i < kMaxDims; ++i) {
        in_strides[i] = s.strides[i];
    }
    reduction_out_strides(s, axes_flags, out_strides, &kept);
    const uint8_t *src = in->data;
    uint8_t *dst = out->data;
    walk(s.n, s.dims, [&](const int32_t *idx) {
        int32_t x;
        int32_t a;
        memcpy(&x, src + offset_of(s.n, idx, in_strides), 4);
        uint8_t *p = dst + offset_of(s.n, idx, out_strides);
        memcpy(&a, p, 4);
        a = combine(a, x);
        memcpy(p, &a, 4);
    });
}

int32_t wrap_add(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

// ---- REDUCE --------------------------------------------------------------------

uint32_t reduce_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(Reduce);
}

ORU_RESULT reduce_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    Reduce *op = reinterpret_cast<Reduce *>(layer);
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(Reduce));
    const oru_op_layer_offline *head = oru_op_get_record(layer, sizeof(Reduce_Offline));
    ORU_ENSURE(head != nullptr, ORU_FAIL, "Unsupported reduce layer version\n");
    if (head->version == OFFLINE_LAYER_VERSION_1) {
        const Reduce_Offline *rec = reinterpret_cast<const Reduce_Offline *>(head);
        op->type = rec->type;
        op->keepdims = rec->keepdims;
        op->axes_flags = rec->axes_flags;
        op->inQ = rec->inQ;
        op->outQ = rec->outQ;
        op->accumQ = rec->accumQ;
        return ORU_SUCCESS;
    }
    if (head->version == OFFLINE_LAYER_VERSION_0) {
        const Reduce_Offline_Legacy *rec = reinterpret_cast<const Reduce_Offline_Legacy *>(head);
        const oru_tensor *in = oru_op_layer_get_input(layer, 0);
        const oru_tensor *out = oru_op_layer_get_output(layer, 0);
        ORU_ENSURE(in != nullptr && in->offline_tensor != nullptr && out != nullptr && out->offline_tensor != nullptr,
                   ORU_FAIL, "Input or output is null.\n");
        op->type = static_cast<uint8_t>(rec->type);
        op->keepdims = static_cast<uint8_t>(rec->keepdims);
        op->axes_flags = rec->axes_flags;
        op->inQ = static_cast<uint8_t>(oru_tensor_offline_get_step_size_q(in->offline_tensor));
        op->outQ = static_cast<uint8_t>(oru_tensor_offline_get_step_size_q(out->offline_tensor));
        op->accumQ = op->outQ;
        return ORU_SUCCESS;
    }
    puts("Unsupported reduce layer version");
    return ORU_FAIL;
}

ORU_RESULT reduce_init(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(oru_op_tensor_usable(in) && oru_op_tensor_usable(out), ORU_FAIL, "Input or output is null.\n");
    const Reduce *op = reinterpret_cast<const Reduce *>(layer);
    ORU_ENSURE(op->type >= REDUCE_L1 && op->type <= REDUCE_MAX, ORU_FAIL, "Unsupported reduce type: %u.\n", op->type);
    const ORU_RESULT r = check_reduction_tensors(in, out, op->axes_flags);
    if (r != ORU_SUCCESS) {
        return r;
    }
    return oru_op_layer_init_base(layer);
}

ORU_RESULT reduce_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const Reduce *op = reinterpret_cast<const Reduce *>(layer);
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (!oru_op_tensor_usable(in) || !oru_op_tensor_usable(out) || oru_op_tensor_ndim(out) > kMaxDims) {
        return ORU_FAIL;
    }
    const uint32_t count = oru_op_tensor_elements(out);
    int32_t *acc = reinterpret_cast<int32_t *>(out->data);
    const int32_t start = op->type == REDUCE_MAX   ? std::numeric_limits<int32_t>::min()
                          : op->type == REDUCE_MIN ? std::numeric_limits<int32_t>::max()
                                                   : out->offline_tensor->zero;
    q_vector_set_s32(acc, start, count);
    const int32_t square_shift = 2 * op->inQ - op->accumQ;
    switch (op->type) {
    case REDUCE_L1:
        reduce_walk(in, out, op->axes_flags, [](int32_t a, int32_t x) {
            return wrap_add(a, static_cast<int32_t>(x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x)));
        });
        break;
    case REDUCE_L2:
    case REDUCE_SUM_SQUARE:
        reduce_walk(in, out, op->axes_flags, [square_shift](int32_t a, int32_t x) {
            return wrap_add(a, q_dw_s32_multiply_s32_s32_default(x, x, square_shift));
        });
        break;
    case REDUCE_SUM:
        reduce_walk(in, out, op->axes_flags, [](int32_t a, int32_t x) { return wrap_add(a, x); });
        break;
    case REDUCE_MIN:
        reduce_walk(in, out, op->axes_flags, [](int32_t a, int32_t x) { return x < a ? x : a; });
        break;
    case REDUCE_MAX:
        reduce_walk(in, out, op->axes_flags, [](int32_t a, int32_t x) { return x > a ? x : a; });
        break;
    default:
        return ORU_FAIL;
    }
    if (op->type == REDUCE_L2) {
        for (uint32_t i = 0; i < count; ++i) {
            acc[i] = q_dw_sqrt_default(acc[i], op->accumQ, op->outQ);
        }
    }
    return ORU_SUCCESS;
}

// ---- REDUCEMEAN ------------------------------------------------------------------

uint32_t reducemean_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(ReduceMean);
}

ORU_RESULT reducemean_load(oru_op_layer *layer)
{
    const oru_op_layer_offline *head = oru_op_get_record(layer, sizeof(ReduceMean_Offline));
    ORU_ENSURE(head != nullptr, ORU_FAIL, "Bad pointers reducemean_offline %p layer %p\n",
               static_cast<const void *>(layer == nullptr ? nullptr : layer->offline_layer_ptr),
               static_cast<void *>(layer));
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(in != nullptr && in->offline_tensor != nullptr && out != nullptr && out->offline_tensor != nullptr,
               ORU_FAIL, "Input or output is null.");
    ReduceMean *op = reinterpret_cast<ReduceMean *>(layer);
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(ReduceMean));
    if (head->version == OFFLINE_LAYER_VERSION_1) {
        const ReduceMean_Offline *rec = reinterpret_cast<const ReduceMean_Offline *>(head);
        op->keepdims = rec->keepdims;
        op->axes_flags = rec->axes_flags;
        op->Q_diff = static_cast<int8_t>(rec->outQ - rec->inQ);
        return ORU_SUCCESS;
    }
    if (head->version == OFFLINE_LAYER_VERSION_0) {
        const ReduceMean_Offline_Legacy *rec = reinterpret_cast<const ReduceMean_Offline_Legacy *>(head);
        op->keepdims = static_cast<uint8_t>(rec->keepdims);
        op->axes_flags = rec->axes_flags;
        op->Q_diff = static_cast<int8_t>(static_cast<int32_t>(oru_tensor_offline_get_step_size_q(out->offline_tensor)) -
                                         static_cast<int32_t>(oru_tensor_offline_get_step_size_q(in->offline_tensor)));
        return ORU_SUCCESS;
    }
    return ORU_FAIL;
}

ORU_RESULT reducemean_init(oru_op_layer *layer)
{
    const ORU_RESULT base = oru_op_layer_init_base(layer);
    if (base != ORU_SUCCESS) {
        return base;
    }
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(oru_op_tensor_usable(in) && oru_op_tensor_usable(out), ORU_FAIL, "Input or output is null.");
    const ReduceMean *op = reinterpret_cast<const ReduceMean *>(layer);
    const ORU_RESULT r = check_reduction_tensors(in, out, op->axes_flags);
    if (r != ORU_SUCCESS) {
        return r;
    }
    // An empty reduced dimension would leave nothing to divide by.
    ORU_ENSURE(oru_op_tensor_elements(in) > 0, ORU_FAIL, "Input has no elements to average.\n");
    return ORU_SUCCESS;
}

ORU_RESULT reducemean_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const ReduceMean *op = reinterpret_cast<const ReduceMean *>(layer);
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (!oru_op_tensor_usable(in) || !oru_op_tensor_usable(out)) {
        return ORU_FAIL;
    }
    const Shape s = shape_of(in);
    int64_t divisor = 1;
    for (uint32_t d = 0; d < s.n; ++d) {
        if (reduced(op->axes_flags, d)) {
            divisor *= s.dims[d];
        }
    }
    if (divisor <= 0 || divisor > std::numeric_limits<int32_t>::max()) {
        return ORU_FAIL;
    }
    const uint32_t count = oru_op_tensor_elements(out);
    int32_t *acc = reinterpret_cast<int32_t *>(out->data);
    q_vector_set_s32(acc, out->offline_tensor->zero, count);
    reduce_walk(in, out, op->axes_flags, [](int32_t a, int32_t x) { return wrap_add(a, x); });
    for (uint32_t i = 0; i < count; ++i) {
        acc[i] = q_divide_qx_default(acc[i], static_cast<int32_t>(divisor), op->Q_diff);
    }
    return ORU_SUCCESS;
}

// ---- ARGMAX and ARGMIN -----------------------------------------------------------

namespace {

template <typename T, bool kMax>
int32_t arg_scan(const uint8_t *data, int32_t count, int32_t stride)
{
    int32_t best_index = 0;
    T best;
    memcpy(&best, data, sizeof(T));
    for (int32_t i = 1; i < count; ++i) {
        T v;
        memcpy(&v, data + static_cast<int64_t>(i) * stride, sizeof(T));
        if (kMax ? v > best : v < best) {
            best = v;
            best_index = i;
        }
    }
    return best_index;
}

ORU_RESULT arg_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(ArgMax));
    const oru_op_layer_offline *head = oru_op_get_record(layer, sizeof(ArgMax_Offline));
    ORU_ENSURE(head != nullptr, ORU_FAIL, "Invalid layer parameters.\n");
    const ArgMax_Offline *rec = reinterpret_cast<const ArgMax_Offline *>(head);
    ArgMax *op = reinterpret_cast<ArgMax *>(layer);
    op->axis = rec->axis;
    op->keepdims = rec->keepdims;
    op->fptr.scan = nullptr;
    return ORU_SUCCESS;
}

ORU_RESULT arg_init(oru_op_layer *layer, const char *null_text)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(oru_op_tensor_usable(in) && oru_op_tensor_usable(out), ORU_FAIL, "%s", null_text);
    const uint32_t rank = oru_op_tensor_ndim(in);
    ORU_ENSURE(rank != 0 && oru_op_tensor_ndim(out) != 0 && rank <= kMaxDims && oru_op_tensor_ndim(out) <= kMaxDims,
               ORU_FAIL, "Input or output has invalid dimension.");
    // A negative axis counts from the back; one outside the input's rank is
    // refused rather than read beyond the dims.
    ArgMax *op = reinterpret_cast<ArgMax *>(layer);
    const int32_t axis = op->axis < 0 ? op->axis + static_cast<int32_t>(rank) : op->axis;
    ORU_ENSURE(axis >= 0 && axis < static_cast<int32_t>(rank), ORU_FAIL, "Invalid axis %d for rank %u.\n", op->axis,
               rank);
    op->axis = axis;
    const int32_t along = in->offline_tensor->dims[axis];
    const int64_t positions = along > 0 ? oru_op_tensor_elements(in) / along : 0;
    ORU_ENSURE(along > 0 && oru_op_tensor_elem_bytes(out) == 4 && positions == oru_op_tensor_elements(out), ORU_FAIL,
               "Invalid output for axis %d: %u elements of %u bytes.\n", axis, oru_op_tensor_elements(out),
               oru_op_tensor_elem_bytes(out));
    // An output of the walk's rank is written through its own strides, so
    // each of its dims must be the input's (the axis dim 1 with keepdims, or
    // dropped); a right count in another shape would be written past its end.
    const uint32_t out_rank = oru_op_tensor_ndim(out);
    if (out_rank == (op->keepdims != 0 ? rank : rank - 1)) {
        uint32_t k = 0;
        for (uint32_t d = 0; d < rank; ++d) {
            if (d == static_cast<uint32_t>(axis) && op->keepdims == 0) {
                continue;
            }
            const int32_t want = d == static_cast<uint32_t>(axis) ? 1 : in->offline_tensor->dims[d];
            ORU_ENSURE(out->offline_tensor->dims[k] == want, ORU_FAIL,
                       "Invalid output shape for axis %d: dim %u is %d, expected %d.\n", axis, k,
                       out->offline_tensor->dims[k], want);
            ++k;
        }
    }
    return oru_op_layer_init_base(layer);
}

ORU_RESULT arg_load2(oru_op_layer *layer, arg_scan_fn s8, arg_scan_fn s16, arg_scan_fn s32)
{
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    if (layer == nullptr || in == nullptr) {
        return ORU_FAIL;
    }
    ArgMax *op = reinterpret_cast<ArgMax *>(layer);
    switch (oru_op_tensor_data_type(in)) {
    case ORU_DATA_TYPE_S8:
        op->fptr.scan = s8;
        return ORU_SUCCESS;
    case ORU_DATA_TYPE_S16:
        op->fptr.scan = s16;
        return ORU_SUCCESS;
    case ORU_DATA_TYPE_S32:
        op->fptr.scan = s32;
        return ORU_SUCCESS;
    default:
        return ORU_FAIL;
    }
}

ORU_RESULT arg_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const ArgMax *op = reinterpret_cast<const ArgMax *>(layer);
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (!oru_op_tensor_usable(in) || !oru_op_tensor_usable(out) || op->fptr.scan == nullptr) {
        return ORU_FAIL;
    }
    const Shape s = shape_of(in);
    const Shape o = shape_of(out);
    const uint32_t axis = static_cast<uint32_t>(op->axis);
    if (axis >= s.n) {
        return ORU_FAIL;
    }
    int32_t outer_dims[kMaxDims];
    int64_t in_strides[kMaxDims];
    for (uint32_t i = 0; i < kMaxDims; ++i) {
        outer_dims[i] = (i == axis) ? 1 : s.dims[i];
        in_strides[i] = s.strides[i];
    }
    // The output is walked by the input's positions with the axis kept as a
    // size-1 dimension (keepdims) or dropped; when the output's rank is that
    // of the walk its own strides place each index, else it is filled in
    // order.
    const uint32_t walk_rank = op->keepdims != 0 ? s.n : s.n - 1;
    const bool by_strides = o.n == walk_rank;
    const int32_t count = s.dims[axis];
    const int32_t step = static_cast<int32_t>(s.strides[axis]);
    int64_t linear = 0;
    walk(s.n, outer_dims, [&](const int32_t *idx) {
        const int32_t best = op->fptr.scan(in->data + offset_of(s.n, idx, in_strides), count, step);
        int64_t out_offset = linear * 4;
        if (by_strides) {
            out_offset = 0;
            uint32_t k = 0;
            for (uint32_t d = 0; d < s.n; ++d) {
                if (d == axis && op->keepdims == 0) {
                    continue;
                }
                out_offset += static_cast<int64_t>(idx[d]) * o.strides[k++];
            }
        }
        memcpy(out->data + out_offset, &best, 4);
        ++linear;
    });
    return ORU_SUCCESS;
}

}  // namespace

int32_t argmax_value_s8(const uint8_t *d, int32_t c, int32_t s) { return arg_scan<int8_t, true>(d, c, s); }
int32_t argmax_value_s16(const uint8_t *d, int32_t c, int32_t s) { return arg_scan<int16_t, true>(d, c, s); }
int32_t argmax_value_s32(const uint8_t *d, int32_t c, int32_t s) { return arg_scan<int32_t, true>(d, c, s); }
int32_t argmin_value_s8(const uint8_t *d, int32_t c, int32_t s) { return arg_scan<int8_t, false>(d, c, s); }
int32_t argmin_value_s16(const uint8_t *d, int32_t c, int32_t s) { return arg_scan<int16_t, false>(d, c, s); }
int32_t argmin_value_s32(const uint8_t *d, int32_t c, int32_t s) { return arg_scan<int32_t, false>(d, c, s); }

uint32_t argmax_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(ArgMax);
}

ORU_RESULT argmax_load(oru_op_layer *layer) { return arg_load(layer); }
ORU_RESULT argmin_load(oru_op_layer *layer) { return arg_load(layer); }
ORU_RESULT argmax_init(oru_op_layer *layer) { return arg_init(layer, "Input or outputis null."); }
ORU_RESULT argmin_init(oru_op_layer *layer) { return arg_init(layer, "Input or output is null."); }
ORU_RESULT argmax_load2(oru_op_layer *layer)
{
    return arg_load2(layer, argmax_value_s8, argmax_value_s16, argmax_value_s32);
}
ORU_RESULT argmin_load2(oru_op_layer *layer)
{
    return arg_load2(layer, argmin_value_s8, argmin_value_s16, argmin_value_s32);
}
ORU_RESULT argmax_forward(oru_op_layer *layer) { return arg_forward(layer); }
ORU_RESULT argmin_forward(oru_op_layer *layer) { return arg_forward(layer); }

// ---- GLOBAL_AVERAGE_POOL ------------------------------------------------------------

namespace {

template <typename TI, typename TO>
void globalavgpool_calc(void *output, const void *input, const globalavgpool_geometry *g, int32_t inverse_norm,
                        int32_t skip_div)
{
    const TI *in = static_cast<const TI *>(input);
    TO *out = static_cast<TO *>(output);
    const int64_t plane = static_cast<int64_t>(g->h) * g->w;
    for (int32_t n = 0; n < g->n; ++n) {
        for (int32_t c = 0; c < g->ch; ++c) {
            const TI *base = in + n * g->in_n + c * g->in_c;
            int64_t sum = 0;
            for (int32_t y = 0; y < g->h; ++y) {
                for (int32_t x = 0; x < g->w; ++x) {
                    sum += base[y * g->in_h + x * g->in_w];
                }
            }
            int64_t v = sum;
            if (skip_div == 0) {
                if (inverse_norm > 0) {
                    v = (sum * inverse_norm) >> 16;
                } else {
                    // Floor, as the inverse-norm product does.
                    v = sum >= 0 ? sum / plane : -((-sum + plane - 1) / plane);
                }
            }
            const int64_t lo = std::numeric_limits<TO>::min();
            const int64_t hi = std::numeric_limits<TO>::max();
            out[n * g->out_n + c * g->out_c] = static_cast<TO>(v < lo ? lo : (v > hi ? hi : v));
        }
    }
}

}  // namespace

void globalavgpool_calc_sum_s8_s8(void *o, const void *i, const globalavgpool_geometry *g, int32_t inv, int32_t sd)
{
    globalavgpool_calc<int8_t, int8_t>(o, i, g, inv, sd);
}
void globalavgpool_calc_sum_s16_s16(void *o, const void *i, const globalavgpool_geometry *g, int32_t inv, int32_t sd)
{
    globalavgpool_calc<int16_t, int16_t>(o, i, g, inv, sd);
}
void globalavgpool_calc_sum_s32_s32(void *o, const void *i, const globalavgpool_geometry *g, int32_t inv, int32_t sd)
{
    globalavgpool_calc<int32_t, int32_t>(o, i, g, inv, sd);
}
void globalavgpool_calc_sum_s8_s32(void *o, const void *i, const globalavgpool_geometry *g, int32_t inv, int32_t sd)
{
    globalavgpool_calc<int8_t, int32_t>(o, i, g, inv, sd);
}
void globalavgpool_calc_sum_s16_s32(void *o, const void *i, const globalavgpool_geometry *g, int32_t inv, int32_t sd)
{
    globalavgpool_calc<int16_t, int32_t>(o, i, g, inv, sd);
}

ORU_RESULT assign_global_averagepool_fptrs(uint32_t input_type, uint32_t output_type, Globalavgpool_Helpers *helpers)
{
    globalavgpool_fn f = nullptr;
    if (input_type == ORU_DATA_TYPE_S16 && output_type == ORU_DATA_TYPE_S16) {
        f = globalavgpool_calc_sum_s16_s16;
    } else if (input_type == ORU_DATA_TYPE_S16 && output_type == ORU_DATA_TYPE_S32) {
        f = globalavgpool_calc_sum_s16_s32;
    } else if (input_type == ORU_DATA_TYPE_S32 && output_type == ORU_DATA_TYPE_S32) {
        f = globalavgpool_calc_sum_s32_s32;
    } else if (input_type == ORU_DATA_TYPE_S8 && output_type == ORU_DATA_TYPE_S8) {
        f = globalavgpool_calc_sum_s8_s8;
    } else if (input_type == ORU_DATA_TYPE_S8 && output_type == ORU_DATA_TYPE_S32) {
        f = globalavgpool_calc_sum_s8_s32;
    }
    if (f == nullptr || helpers == nullptr) {
        return ORU_FAIL;
    }
    helpers->_calc_globalavgpool = f;
    return ORU_SUCCESS;
}

int32_t globalavgpool_inverse_norm(int64_t plane)
{
    return (plane > 0 && plane <= 65536) ? static_cast<int32_t>(65536 / plane) : 0;
}

uint32_t globalavgpool_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(GlobalAveragePool);
}

ORU_RESULT globalavgpool_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(GlobalAveragePool));
    return ORU_SUCCESS;
}

namespace {

// n, C, H, W of a global pool's input (1 where the rank has no such dim).
void globalavgpool_dims(const oru_tensor *in, int32_t *n, int32_t *c, int32_t *h, int32_t *w)
{
    const uint32_t rank = oru_op_tensor_ndim(in);
    *n = rank >= 4 ? oru_op_tensor_dim_from_back(in, 4) : 1;
    *c = rank >= 3 ? oru_op_tensor_dim_from_back(in, 3) : 1;
    *h = rank >= 2 ? oru_op_tensor_dim_from_back(in, 2) : 1;
    *w = oru_op_tensor_dim_from_back(in, 1);
}

}  // namespace

ORU_RESULT globalavgpool_init(oru_op_layer *layer)
{
    const ORU_RESULT base = oru_op_layer_init_base(layer);
    if (base != ORU_SUCCESS) {
        return base;
    }
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(oru_op_tensor_usable(in) && oru_op_tensor_usable(out) && oru_op_tensor_ndim(in) != 0 &&
                   oru_op_tensor_ndim(in) <= kMaxDims,
               ORU_FAIL, "Input or output is null, or input has 0 ndim.");
    ORU_ENSURE((layer->flags & ORU_LAYER_FLAG_OFFLOAD) != 0 || !oru_tensor_offline_is_csf(in->offline_tensor), ORU_FAIL,
               "CSF format not supported for sw pooling");
    const uint32_t ti = oru_op_tensor_data_type(in);
    const uint32_t to = oru_op_tensor_data_type(out);
    ORU_ENSURE((ti == ORU_DATA_TYPE_FLOAT32 || ti == ORU_DATA_TYPE_S8 || ti == ORU_DATA_TYPE_S16 ||
                ti == ORU_DATA_TYPE_S32) &&
                   ti == to,
               ORU_FAIL, "Unsupported data_type: %d, %d\n", ti, to);
    int32_t n, c, h, w;
    globalavgpool_dims(in, &n, &c, &h, &w);
    const int64_t plane = static_cast<int64_t>(h) * w;
    // An empty plane has no average; refused rather than divided by.
    ORU_ENSURE(plane > 0 && n > 0 && c > 0, ORU_FAIL, "Invalid pooling size: %d x %d.\n", h, w);
    ORU_ENSURE(oru_op_tensor_elements(out) == static_cast<int64_t>(n) * c, ORU_FAIL,
               "Invalid output size: %u elements for %d x %d.\n", oru_op_tensor_elements(out), n, c);
    GlobalAveragePool *op = reinterpret_cast<GlobalAveragePool *>(layer);
    op->inverse_norm = globalavgpool_inverse_norm(plane);
    return ORU_SUCCESS;
}

ORU_RESULT globalavgpool_load2(oru_op_layer *layer)
{
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (layer == nullptr || in == nullptr || out == nullptr) {
        return ORU_FAIL;
    }
    GlobalAveragePool *op = reinterpret_cast<GlobalAveragePool *>(layer);
    return assign_global_averagepool_fptrs(oru_op_tensor_data_type(in), oru_op_tensor_data_type(out), &op->fptr);
}

ORU_RESULT globalavgpool_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const GlobalAveragePool *op = reinterpret_cast<const GlobalAveragePool *>(layer);
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (!oru_op_tensor_usable(in) || !oru_op_tensor_usable(out) || op->fptr._calc_globalavgpool == nullptr) {
        return ORU_FAIL;
    }
    // Every step comes from the input's own layout, so channels-innermost,
    // channel-planar and width-major inputs are all read where they lie; the
    // outputs follow channel after channel, image after image.
    globalavgpool_geometry g{};
    globalavgpool_dims(in, &g.n, &g.ch, &g.h, &g.w);
    const uint32_t rank = oru_op_tensor_ndim(in);
    const int64_t eb = oru_op_tensor_elem_bytes(in);
    if (eb == 0) {
        return ORU_FAIL;
    }
    uint32_t strides[kMaxDims] = {0, 0, 0, 0, 0};
    oru_tensor_offline_get_strides(in->offline_tensor, strides);
    auto step = [&](uint32_t back) -> int64_t { return back <= rank ? strides[rank - back] / eb : 0; };
    g.in_n = step(4);
    g.in_c = step(3);
    g.in_h = step(2);
    g.in_w = step(1);
    g.out_n = g.ch;
    g.out_c = 1;
    op->fptr._calc_globalavgpool(out->data, in->data, &g, op->inverse_norm, 0);
    return ORU_SUCCESS;
}

// ---- MAX_OUT ------------------------------------------------------------------------

namespace {

// C (dims[rank-3]), H and W of a max-out tensor, by the rank rules.
void maxout_dims(const oru_tensor *t, int32_t *c, int32_t *h, int32_t *w)
{
    const uint32_t rank = oru_op_tensor_ndim(t);
    *c = rank >= 3 ? oru_op_tensor_dim_from_back(t, 3) : 1;
    if (rank >= 2) {
        *h = oru_op_tensor_dim_from_back(t, 2);
        *w = oru_op_tensor_dim_from_back(t, 1);
    } else {
        *h = 1;
        *w = t->offline_tensor->dims[0];
    }
}

}  // namespace

uint32_t maxout_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(MaxOut);
}

ORU_RESULT maxout_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(MaxOut));
    return ORU_SUCCESS;
}

ORU_RESULT maxout_init(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(oru_op_tensor_usable(in) && oru_op_tensor_usable(out), ORU_FAIL, "Input or output is null.");
    ORU_ENSURE(oru_op_tensor_ndim(in) != 0 && oru_op_tensor_ndim(out) != 0 && oru_op_tensor_ndim(in) <= kMaxDims &&
                   oru_op_tensor_ndim(out) <= kMaxDims,
               ORU_FAIL, "Input has 0 ndim.");
    int32_t ci, hi, wi, co, ho, wo;
    maxout_dims(in, &ci, &hi, &wi);
    maxout_dims(out, &co, &ho, &wo);
    ORU_ENSURE(oru_op_tensor_elem_bytes(in) == 4 && 2 * co == ci, ORU_FAIL, "Invalid parameters: %d, %d, %d.\n",
               oru_op_tensor_elem_bytes(in), co, ci);
    // The output takes int32 values at every pixel the input has.
    ORU_ENSURE(oru_op_tensor_elem_bytes(out) == 4 && ho == hi && wo == wi &&
                   oru_op_tensor_elements(out) == static_cast<int64_t>(co) * ho * wo &&
                   oru_op_tensor_elements(in) == static_cast<int64_t>(ci) * hi * wi,
               ORU_FAIL, "Invalid parameters: %d, %d, %d.\n", oru_op_tensor_elem_bytes(out), ho * wo, hi * wi);
    reinterpret_cast<MaxOut *>(layer)->frame_index = 0;
    return oru_op_layer_init_base(layer);
}

ORU_RESULT maxout_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    MaxOut *op = reinterpret_cast<MaxOut *>(layer);
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (!oru_op_tensor_usable(in) || !oru_op_tensor_usable(out)) {
        return ORU_FAIL;
    }
    int32_t c_out, h, w;
    maxout_dims(out, &c_out, &h, &w);
    const int64_t pixels = static_cast<int64_t>(h) * w;
    const int32_t *src = reinterpret_cast<const int32_t *>(in->data);
    int32_t *dst = reinterpret_cast<int32_t *>(out->data);
    const bool inner = (layer->flags & ORU_LAYER_FLAG_MAXOUT_CHANNELS_INNER) != 0;
    const bool incremental = (layer->flags & ORU_LAYER_FLAG_INCREMENTAL) != 0;
    const int32_t x_first = incremental && w > 0 ? op->frame_index % w : 0;
    const int32_t x_end = incremental ? x_first + 1 : w;
    for (int32_t c = 0; c < c_out; ++c) {
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = x_first; x < x_end && x < w; ++x) {
                const int64_t p = static_cast<int64_t>(y) * w + x;
                const int32_t a = inner ? src[p * 2 * c_out + c] : src[c * pixels + p];
                const int32_t b = inner ? src[p * 2 * c_out + c_out + c] : src[(c_out + c) * pixels + p];
                dst[c * pixels + p] = b > a ? b : a;
            }
        }
    }
    ++op->frame_index;
    return ORU_SUCCESS;
}

// ---- MAX and MIN --------------------------------------------------------------------

namespace {

constexpr uint32_t kListEntries = 5;

uint32_t min_max_strides_bytes(uint32_t num_inputs)
{
    return oru_op_object_size(sizeof(int32_t) * kListEntries * num_inputs);
}

uint32_t min_max_size(uint32_t num_inputs)
{
    return ORU_OP_OBJECT_SIZE(MinMax) + min_max_strides_bytes(num_inputs) +
           oru_op_object_size(sizeof(const uint8_t *) * kListEntries * num_inputs);
}

// The record's input count, or -1 when the record is short or the count is
// outside what an object can hold.
int32_t min_max_inputs(const oru_op_layer_offline *record)
{
    if (record == nullptr || record->size < static_cast<int32_t>(sizeof(MinMax_Offline))) {
        return -1;
    }
    const int32_t n = reinterpret_cast<const MinMax_Offline *>(record)->num_inputs;
    if (n < 1 || min_max_size(static_cast<uint32_t>(n)) > static_cast<uint32_t>(std::numeric_limits<int16_t>::max())) {
        return -1;
    }
    return n;
}

template <bool kMax>
ORU_RESULT min_max_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    MinMax *op = reinterpret_cast<MinMax *>(layer);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (!oru_op_tensor_usable(out) || op->num_inputs < 1 || op->num_inputs > layer->input_count) {
        return ORU_FAIL;
    }
    const Shape o = shape_of(out);
    for (int32_t i = 0; i < op->num_inputs; ++i) {
        const oru_tensor *t = oru_op_layer_get_input(layer, static_cast<uint32_t>(i));
        if (!oru_op_tensor_usable(t)) {
            return ORU_FAIL;
        }
        uint32_t b[kMaxDims] = {0, 0, 0, 0, 0};
        oru_tensor_offline_get_broadcast_strides(t->offline_tensor, o.n, b);
        for (uint32_t d = 0; d < kListEntries; ++d) {
            op->strides[i * kListEntries + d] = d < o.n ? static_cast<int32_t>(b[d]) : 0;
            op->data[i * kListEntries + d] = t->data;
        }
    }
    int64_t out_strides[kMaxDims];
    for (uint32_t d = 0; d < kMaxDims; ++d) {
        out_strides[d] = o.strides[d];
    }
    walk(o.n, o.dims, [&](const int32_t *idx) {
        int32_t best = 0;
        for (int32_t i = 0; i < op->num_inputs; ++i) {
            int64_t off = 0;
            for (uint32_t d = 0; d < o.n; ++d) {
                off += static_cast<int64_t>(idx[d]) * op->strides[i * kListEntries + d];
            }
            int32_t v;
            memcpy(&v, op->data[i * kListEntries] + off, 4);
            if (i == 0 || (kMax ? v > best : v < best)) {
                best = v;
            }
        }
        memcpy(out->data + offset_of(o.n, idx, out_strides), &best, 4);
    });
    return ORU_SUCCESS;
}

}  // namespace

uint32_t min_max_online_size(const oru_op_layer_offline *record, uint32_t)
{
    const int32_t n = min_max_inputs(record);
    return min_max_size(n < 0 ? 0u : static_cast<uint32_t>(n));
}

ORU_RESULT min_max_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    MinMax *op = reinterpret_cast<MinMax *>(layer);
    const int32_t n = min_max_inputs(layer->offline_layer_ptr);
    const uint32_t lists = n < 0 ? 0u : static_cast<uint32_t>(n);
    layer->size = static_cast<int16_t>(min_max_size(lists));
    uint8_t *after = reinterpret_cast<uint8_t *>(layer) + ORU_OP_OBJECT_SIZE(MinMax);
    op->strides = reinterpret_cast<int32_t *>(after);
    op->data = reinterpret_cast<const uint8_t **>(after + min_max_strides_bytes(lists));
    op->num_inputs = static_cast<int32_t>(lists);
    ORU_ENSURE(n > 0 && n == layer->input_count, ORU_FAIL, "Invalid layer parameters.");
    return ORU_SUCCESS;
}

ORU_RESULT min_max_init(oru_op_layer *layer)
{
    const ORU_RESULT base = oru_op_layer_init_base(layer);
    if (base != ORU_SUCCESS) {
        return base;
    }
    const MinMax *op = reinterpret_cast<const MinMax *>(layer);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(oru_op_tensor_usable(out) && oru_op_tensor_elem_bytes(out) == 4 && oru_op_tensor_ndim(out) <= kMaxDims,
               ORU_FAIL, "Invalid output tensor.\n");
    const uint32_t r = oru_op_tensor_ndim(out);
    // Each input must broadcast to the output: right-aligned, every dim 1
    // or the output's, and no dims beyond the output's rank.
    for (int32_t i = 0; i < op->num_inputs; ++i) {
        const oru_tensor *t = oru_op_layer_get_input(layer, static_cast<uint32_t>(i));
        ORU_ENSURE(oru_op_tensor_usable(t) && oru_op_tensor_elem_bytes(t) == 4 && oru_op_tensor_ndim(t) <= r, ORU_FAIL,
                   "Invalid input tensor %d.\n", i);
        const uint32_t n = oru_op_tensor_ndim(t);
        for (uint32_t k = 1; k <= n; ++k) {
            const int32_t d = t->offline_tensor->dims[n - k];
            ORU_ENSURE(d == 1 || d == out->offline_tensor->dims[r - k], ORU_FAIL,
                       "Input %d does not broadcast to the output.\n", i);
        }
    }
    return ORU_SUCCESS;
}

ORU_RESULT max_forward(oru_op_layer *layer) { return min_max_forward<true>(layer); }
ORU_RESULT min_forward(oru_op_layer *layer) { return min_max_forward<false>(layer); }

// Reductions along chosen axes (REDUCE, REDUCEMEAN) and arg-min/max. Tensors
// are walked by their logical indexes with byte strides taken from each
// tensor's layout. Failure lines print the system's own texts, kept word for
// word (spelling included).
#include "oru_op_reduce.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "oru_log.h"
#include "oru_op_common.h"
#include "oru_op_tensor_walk.h"
#include "q_basic_ops.h"
#include "q_vector_lib.h"

using oru_walk::kMaxDims;
using oru_walk::offset_of;
using oru_walk::Shape;
using oru_walk::shape_of;
using oru_walk::walk;

namespace {

// Reduces int32 tensors over chosen axes by sum, norm, minimum, maximum or mean, and finds the
// index of the largest or smallest value along one axis. Load copies the record's settings into
// the layer object, init checks the tensors against them, and forward does the arithmetic relying
// on those checks, so the order matters. The reductions share reduce_walk, which folds input
// elements directly into output memory; that memory must hold a start value first. The arg layers
// also need load2, which picks a scan function by the input's element type, and their forward
// fails while none is set.
bool reduced(int32_t axes_flags, uint32_t d)
{
    // Flags of 0 mean that every axis is reduced. Otherwise bit d selects axis d, so 5 reduces
    // axes 0 and 2. The test d < 32 keeps the shift within the width of the word.
    return axes_flags == 0 || (d < 32 && ((static_cast<uint32_t>(axes_flags) >> d) & 1u) != 0);
}

// Output byte step per input dim of a reduction: 0 for reduced dims, else
// the running product of 4 and the kept dims' sizes, innermost outwards.
void reduction_out_strides(const Shape &in, int32_t axes_flags, int64_t *out_strides, int64_t *kept_count)
{
    // For dims [2, 3, 4] with axis 1 reduced the strides come out as [16, 0, 4] and 8 elements are
    // kept. They describe a dense output of 4-byte elements in logical order; the output tensor's
    // own strides are not consulted.
    int64_t run = 4;
    // Starts at 1, so reducing over all axes still leaves one output element.
    int64_t kept = 1;
    for (int32_t d = static_cast<int32_t>(in.n) - 1; d >= 0; --d) {
        if (reduced(axes_flags, static_cast<uint32_t>(d))) {
            // With stride 0, positions that differ only along this dimension land on the same
            // output element, which is what accumulates them.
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
    // The count ties the output's size to the offsets reduce_walk will form. Only the count is
    // compared, not the shape: [2, 3, 4] over axis 1 accepts [2, 4] as well as [2, 1, 4].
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
    // Each input element reads its output element, combines and writes it back, so the result
    // depends on what the output held before the walk. memcpy spares the byte offsets from having
    // to be aligned for int32.
    walk(s.n, s.dims, [&](const int32_t *idx) {
        int32_t x;
        int32_t a;
        memcpy(&x, src + offset_of(s.n, idx, in_strides), 4);
        uint8_t *p = dst + offset_of(s.n, idx, out_strides);
        memcpy(&a, p, 4);
        // The accumulator is the first argument and the input value the second; the lambdas of the
        // callers rely on that order.
        a = combine(a, x);
        memcpy(p, &a, 4);
    });
}

// Adds in unsigned arithmetic because signed overflow is undefined in C++. The largest int32 plus
// 1 wraps to the smallest.
int32_t wrap_add(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

// ---- REDUCE --------------------------------------------------------------------

uint32_t reduce_online_size(const oru_op_layer_offline *, uint32_t)
{
    // The object has a fixed size, so neither the record nor the second argument matters.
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
    // A current record states its Q values itself, so this path does not look at the tensors.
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
        // The legacy path takes its Q values from the tensor descriptors, so both must exist
        // already at load.
        ORU_ENSURE(in != nullptr && in->offline_tensor != nullptr && out != nullptr && out->offline_tensor != nullptr,
                   ORU_FAIL, "Input or output is null.\n");
        op->type = static_cast<uint8_t>(rec->type);
        op->keepdims = static_cast<uint8_t>(rec->keepdims);
        op->axes_flags = rec->axes_flags;
        op->inQ = static_cast<uint8_t>(oru_tensor_offline_get_step_size_q(in->offline_tensor));
        op->outQ = static_cast<uint8_t>(oru_tensor_offline_get_step_size_q(out->offline_tensor));
        // With the accumulator in the output's Q, the square shift in reduce_forward becomes 2 *
        // inQ - outQ and the root of L2 starts and ends in the same Q.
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
    // The range test relies on REDUCE_L1 being the lowest type value and REDUCE_MAX the highest; a
    // new type outside that range would be refused here.
    ORU_ENSURE(op->type >= REDUCE_L1 && op->type <= REDUCE_MAX, ORU_FAIL, "Unsupported reduce type: %u.\n", op->type);
    const ORU_RESULT r = check_reduction_tensors(in, out, op->axes_flags);
    if (r != ORU_SUCCESS) {
        return r;
    }
    return ORU_SUCCESS;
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
    // Maximum starts from the smallest int32 and minimum from the largest, so any input value can
    // replace the start. The sums start from the output's zero point instead.
    const int32_t start = op->type == REDUCE_MAX   ? std::numeric_limits<int32_t>::min()
                          : op->type == REDUCE_MIN ? std::numeric_limits<int32_t>::max()
                                                   : out->offline_tensor->zero;
    // The fill has to come before the walk, which reads these elements back as accumulators.
    q_vector_set_s32(acc, start, count);
    // Squaring a value with inQ fractional bits doubles them, and the shift brings the product to
    // accumQ. With inQ 10 and accumQ 12 it is 20 - 12 = 8.
    const int32_t square_shift = 2 * op->inQ - op->accumQ;
    switch (op->type) {
    case REDUCE_L1:
        reduce_walk(in, out, op->axes_flags, [](int32_t a, int32_t x) {
            // The magnitude is taken in unsigned arithmetic: -5 gives 5, and the smallest int32,
            // which has no positive counterpart, keeps its bit pattern without undefined
            // behaviour.
            return wrap_add(a, static_cast<int32_t>(x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x)));
        });
        break;
    // L2 gathers the same sum of squares as SUM_SQUARE; its root follows after the walk.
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
    // The root needs the finished sum, so it is taken once per output element, going from accumQ
    // to outQ.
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
    // The failure line reads the record pointer only from a non-null layer, since a missing layer
    // can be reported here too.
    ORU_ENSURE(head != nullptr, ORU_FAIL, "Bad pointers reducemean_offline %p layer %p\n",
               static_cast<const void *>(layer == nullptr ? nullptr : layer->offline_layer_ptr),
               static_cast<void *>(layer));
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    // Both tensors are required for either record version, although only the legacy branch reads
    // their descriptors.
    ORU_ENSURE(in != nullptr && in->offline_tensor != nullptr && out != nullptr && out->offline_tensor != nullptr,
               ORU_FAIL, "Input or output is null.");
    ReduceMean *op = reinterpret_cast<ReduceMean *>(layer);
    layer->size = static_cast<int16_t>(ORU_OP_OBJECT_SIZE(ReduceMean));
    if (head->version == OFFLINE_LAYER_VERSION_1) {
        const ReduceMean_Offline *rec = reinterpret_cast<const ReduceMean_Offline *>(head);
        op->keepdims = rec->keepdims;
        op->axes_flags = rec->axes_flags;
        // Only the difference is kept, since the forward pass needs no more: inQ 12 and outQ 8
        // give -4.
        op->Q_diff = static_cast<int8_t>(rec->outQ - rec->inQ);
        return ORU_SUCCESS;
    }
    if (head->version == OFFLINE_LAYER_VERSION_0) {
        const ReduceMean_Offline_Legacy *rec = reinterpret_cast<const ReduceMean_Offline_Legacy *>(head);
        op->keepdims = static_cast<uint8_t>(rec->keepdims);
        op->axes_flags = rec->axes_flags;
        // Forms the same difference from the descriptors' step sizes, widened to int32 first so
        // that the subtraction is signed.
        op->Q_diff = static_cast<int8_t>(static_cast<int32_t>(oru_tensor_offline_get_step_size_q(out->offline_tensor)) -
                                         static_cast<int32_t>(oru_tensor_offline_get_step_size_q(in->offline_tensor)));
        return ORU_SUCCESS;
    }
    return ORU_FAIL;
}

ORU_RESULT reducemean_init(oru_op_layer *layer)
{
    // The base checks come first, and their failure is passed on unchanged.
    const ORU_RESULT base = oru_op_layer_init_base(layer);
    if (base != ORU_SUCCESS) {
        return base;
    }
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    ORU_ENSURE(oru_op_tensor_usable(in) && oru_op_tensor_usable(out), ORU_FAIL, "Input or output is null.");
    const ReduceMean *op = reinterpret_cast<const ReduceMean *>(layer);
    // Keeps the offsets of the later walk inside the output, as for REDUCE.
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
    // Number of input elements behind one output element. For dims [2, 3, 4] it is 3 over axis 1
    // and 24 when the flags are 0.
    int64_t divisor = 1;
    for (uint32_t d = 0; d < s.n; ++d) {
        if (reduced(op->axes_flags, d)) {
            divisor *= s.dims[d];
        }
    }
    // The division takes an int32 divisor, so a larger product is refused rather than cut by the
    // cast, and zero never reaches the division.
    if (divisor <= 0 || divisor > std::numeric_limits<int32_t>::max()) {
        return ORU_FAIL;
    }
    const uint32_t count = oru_op_tensor_elements(out);
    int32_t *acc = reinterpret_cast<int32_t *>(out->data);
    // The sum starts at the output's zero point, which is therefore part of the value that is
    // divided.
    q_vector_set_s32(acc, out->offline_tensor->zero, count);
    reduce_walk(in, out, op->axes_flags, [](int32_t a, int32_t x) { return wrap_add(a, x); });
    for (uint32_t i = 0; i < count; ++i) {
        // Divides once per output element, after its sum is complete. Q_diff goes along so that
        // the same call also moves the result from the input's Q to the output's.
        acc[i] = q_divide_qx_default(acc[i], static_cast<int32_t>(divisor), op->Q_diff);
    }
    return ORU_SUCCESS;
}

// ---- ARGMAX and ARGMIN -----------------------------------------------------------

namespace {

// Returns the index of the largest (kMax) or smallest value in a line of count elements, stride
// bytes apart. The first element is read before any test, so count must be at least 1; arg_init
// ensures this by refusing an axis of length 0.
template <typename T, bool kMax>
int32_t arg_scan(const uint8_t *data, int32_t count, int32_t stride)
{
    int32_t best_index = 0;
    T best;
    memcpy(&best, data, sizeof(T));
    for (int32_t i = 1; i < count; ++i) {
        T v;
        // The product is formed in 64 bits, so a long line with a large stride does not overflow
        // int32.
        memcpy(&v, data + static_cast<int64_t>(i) * stride, sizeof(T));
        // The strict comparison keeps the first of equal values: the maximum of 3, 7, 7 is
        // reported at index 1.
        if (kMax ? v > best : v < best) {
            best = v;
            best_index = i;
        }
    }
    return best_index;
}

// Serves both ARGMAX and ARGMIN, which share the ArgMax object and record layout; nothing stored
// here tells them apart.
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
    // Cleared so that arg_forward can tell when arg_load2 has not chosen a function yet.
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
    // The text is passed as an argument to "%s", never as the format itself, and lets each layer
    // type print its own wording.
    ORU_ENSURE(oru_op_tensor_usable(in) && oru_op_tensor_usable(out), ORU_FAIL, "%s", null_text);
    const uint32_t rank = oru_op_tensor_ndim(in);
    ORU_ENSURE(rank != 0 && oru_op_tensor_ndim(out) != 0 && rank <= kMaxDims && oru_op_tensor_ndim(out) <= kMaxDims,
               ORU_FAIL, "Input or output has invalid dimension.");
    // A negative axis counts from the back; one outside the input's rank is
    // refused rather than read beyond the dims.
    ArgMax *op = reinterpret_cast<ArgMax *>(layer);
    // For rank 4, axis -1 becomes 3, while -5 becomes -1 and is refused below.
    const int32_t axis = op->axis < 0 ? op->axis + static_cast<int32_t>(rank) : op->axis;
    ORU_ENSURE(axis >= 0 && axis < static_cast<int32_t>(rank), ORU_FAIL, "Invalid axis %d for rank %u.\n", op->axis,
               rank);
    // The resolved axis replaces the recorded one, because arg_forward uses it as an index.
    // Running init again leaves it unchanged, as it is no longer negative.
    op->axis = axis;
    const int32_t along = in->offline_tensor->dims[axis];
    // Number of lines along the axis, one result each: 24 elements with an axis of length 3 give
    // 8. The length is tested first so that zero is never a divisor.
    const int64_t positions = along > 0 ? oru_op_tensor_elements(in) / along : 0;
    // Results are int32 indexes copied as 4 bytes, hence the element size asked of the output
    // whatever the input's type.
    ORU_ENSURE(along > 0 && oru_op_tensor_elem_bytes(out) == 4 && positions == oru_op_tensor_elements(out), ORU_FAIL,
               "Invalid output for axis %d: %u elements of %u bytes.\n", axis, oru_op_tensor_elements(out),
               oru_op_tensor_elem_bytes(out));
    // An output of the walk's rank is written through its own strides, so
    // each of its dims must be the input's (the axis dim 1 with keepdims, or
    // dropped); a right count in another shape would be written past its end.
    const uint32_t out_rank = oru_op_tensor_ndim(out);
    // This is the condition under which arg_forward uses the output's strides, so the two must
    // change together. An output of another rank is filled in order, for which the matching
    // element count is enough.
    if (out_rank == (op->keepdims != 0 ? rank : rank - 1)) {
        uint32_t k = 0;
        for (uint32_t d = 0; d < rank; ++d) {
            // The dropped axis has no counterpart in the output, so k stays behind and the next
            // input dimension is compared with the same output dimension.
            if (d == static_cast<uint32_t>(axis) && op->keepdims == 0) {
                continue;
            }
            // For input [2, 3, 4] and axis 1 the output must be [2, 1, 4] with keepdims and [2, 4]
            // without.
            const int32_t want = d == static_cast<uint32_t>(axis) ? 1 : in->offline_tensor->dims[d];
            ORU_ENSURE(out->offline_tensor->dims[k] == want, ORU_FAIL,
                       "Invalid output shape for axis %d: dim %u is %d, expected %d.\n", axis, k,
                       out->offline_tensor->dims[k], want);
            ++k;
        }
    }
    return ORU_SUCCESS;
}

ORU_RESULT arg_load2(oru_op_layer *layer, arg_scan_fn s8, arg_scan_fn s16, arg_scan_fn s32)
{
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    if (layer == nullptr || in == nullptr) {
        return ORU_FAIL;
    }
    ArgMax *op = reinterpret_cast<ArgMax *>(layer);
    // The element type fixes how many bytes the scan reads per value and that they compare as
    // signed. Any other type fails and leaves the stored function as it was.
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
    // A null scan means that load2 has not run or did not accept the input's type.
    if (!oru_op_tensor_usable(in) || !oru_op_tensor_usable(out) || op->fptr.scan == nullptr) {
        return ORU_FAIL;
    }
    const Shape s = shape_of(in);
    const Shape o = shape_of(out);
    const uint32_t axis = static_cast<uint32_t>(op->axis);
    // A negative axis that init has not resolved turns into a huge unsigned number, such as
    // 4294967295 for -1, and is caught here too.
    if (axis >= s.n) {
        return ORU_FAIL;
    }
    int32_t outer_dims[kMaxDims];
    int64_t in_strides[kMaxDims];
    for (uint32_t i = 0; i < kMaxDims; ++i) {
        // Giving the axis size 1 makes the walk stop once at the start of each line, and the scan
        // then covers the line itself. Dims [2, 3, 4] with axis 1 make 2 * 1 * 4 = 8 stops, each
        // scanning 3 values.
        outer_dims[i] = (i == axis) ? 1 : s.dims[i];
        in_strides[i] = s.strides[i];
    }
    // The output is walked by the input's positions with the axis kept as a
    // size-1 dimension (keepdims) or dropped; when the output's rank is that
    // of the walk its own strides place each index, else it is filled in
    // order.
    const uint32_t walk_rank = op->keepdims != 0 ? s.n : s.n - 1;
    // In this case arg_init has compared the output's dims one by one, so the offsets built from
    // its strides match its shape.
    const bool by_strides = o.n == walk_rank;
    const int32_t count = s.dims[axis];
    const int32_t step = static_cast<int32_t>(s.strides[axis]);
    int64_t linear = 0;
    walk(s.n, outer_dims, [&](const int32_t *idx) {
        const int32_t best = op->fptr.scan(in->data + offset_of(s.n, idx, in_strides), count, step);
        // Used when the ranks differ: the third position visited writes at byte 8.
        int64_t out_offset = linear * 4;
        if (by_strides) {
            out_offset = 0;
            uint32_t k = 0;
            for (uint32_t d = 0; d < s.n; ++d) {
                if (d == axis && op->keepdims == 0) {
                    continue;
                }
                // k counts output dimensions and falls behind d after a dropped axis. With axis 1
                // dropped from rank 3, idx[0] uses output stride 0 and idx[2] uses stride 1. A
                // kept axis adds nothing, since its index is 0.
                out_offset += static_cast<int64_t>(idx[d]) * o.strides[k++];
            }
        }
        memcpy(out->data + out_offset, &best, 4);
        // Advances on each visit, whichever way the offset was formed, so it stays equal to the
        // number of results written.
        ++linear;
    });
    return ORU_SUCCESS;
}

}  // namespace

// The named wrappers give each instantiation an ordinary function that arg_load2 can store as an
// arg_scan_fn. The stride is in bytes, not elements.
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

// Loading clears the scan function, so load2 has to follow it; in the reverse order the choice
// would be lost.
ORU_RESULT argmax_load(oru_op_layer *layer) { return arg_load(layer); }
ORU_RESULT argmin_load(oru_op_layer *layer) { return arg_load(layer); }
// The two init functions differ in their failure text alone.
ORU_RESULT argmax_init(oru_op_layer *layer) { return arg_init(layer, "Input or outputis null."); }
ORU_RESULT argmin_init(oru_op_layer *layer) { return arg_init(layer, "Input or output is null."); }
// This is where maximum and minimum part ways: the functions chosen here carry the direction of
// the comparison.
ORU_RESULT argmax_load2(oru_op_layer *layer)
{
    return arg_load2(layer, argmax_value_s8, argmax_value_s16, argmax_value_s32);
}
ORU_RESULT argmin_load2(oru_op_layer *layer)
{
    return arg_load2(layer, argmin_value_s8, argmin_value_s16, argmin_value_s32);
}
// Both forwards run the same code, and the scan function stored by load2 decides which extreme is
// found.
ORU_RESULT argmax_forward(oru_op_layer *layer) { return arg_forward(layer); }
ORU_RESULT argmin_forward(oru_op_layer *layer) { return arg_forward(layer); }

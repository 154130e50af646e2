// Pool-like layers: global average pool, max-out and the element-wise MAX and
// MIN of several inputs. Tensors are walked by their logical indexes with byte
// strides taken from each tensor's layout. Failure lines print the system's
// own texts, kept word for word (spelling included).
#include "oru_op_poollike.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "oru_log.h"
#include "oru_op_common.h"
#include "oru_op_tensor_walk.h"

using oru_walk::kMaxDims;
using oru_walk::offset_of;
using oru_walk::Shape;
using oru_walk::shape_of;
using oru_walk::walk;

// ---- GLOBAL_AVERAGE_POOL ------------------------------------------------------------

namespace {

// Sums each channel's plane, scales the sum to an average unless skip_div is set, and writes one
// clamped value per channel. The steps in the geometry count elements, not bytes, because they
// index typed pointers.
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
            // 64 bits are needed because just two large int32 inputs can already exceed an int32
            // sum.
            int64_t sum = 0;
            for (int32_t y = 0; y < g->h; ++y) {
                for (int32_t x = 0; x < g->w; ++x) {
                    sum += base[y * g->in_h + x * g->in_w];
                }
            }
            int64_t v = sum;
            // A non-zero skip_div passes the raw sum on to the clamp.
            if (skip_div == 0) {
                if (inverse_norm > 0) {
                    // Multiplies by the 16.16 fixed-point inverse from globalavgpool_inverse_norm.
                    // For a plane of 4 the inverse is 16384: a sum of 10 gives 163840 >> 16 = 2,
                    // and a sum of -10 gives -3.
                    v = (sum * inverse_norm) >> 16;
                } else {
                    // Floor, as the inverse-norm product does.
                    v = sum >= 0 ? sum / plane : -((-sum + plane - 1) / plane);
                }
            }
            // An average already fits the input's type; the clamp matters for raw sums. An int8
            // sum of 300 is stored as 127 instead of wrapping.
            const int64_t lo = std::numeric_limits<TO>::min();
            const int64_t hi = std::numeric_limits<TO>::max();
            out[n * g->out_n + c * g->out_c] = static_cast<TO>(v < lo ? lo : (v > hi ? hi : v));
        }
    }
}

}  // namespace

// These wrappers give each type pair a plain function with one shared signature, so that
// assign_global_averagepool_fptrs can store any of them in the same pointer.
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
// The wider output lets a raw sum of int8 values through without cutting it to the int8 range.
void globalavgpool_calc_sum_s8_s32(void *o, const void *i, const globalavgpool_geometry *g, int32_t inv, int32_t sd)
{
    globalavgpool_calc<int8_t, int32_t>(o, i, g, inv, sd);
}
void globalavgpool_calc_sum_s16_s32(void *o, const void *i, const globalavgpool_geometry *g, int32_t inv, int32_t sd)
{
    globalavgpool_calc<int16_t, int32_t>(o, i, g, inv, sd);
}

// Finds the function for an input and output type pair. A pair without an entry, float32 among
// them, leaves f null, and the call fails with the helpers unchanged.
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

// Returns 65536 / plane, truncated: 49 gives 1337 and 65536 gives 1. A larger plane would truncate
// to 0, and 0 is the value that makes globalavgpool_calc divide by the plane instead.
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
    // Dimensions are taken from the back, so a {7, 7} input is one image with one 7 x 7 channel.
    const uint32_t rank = oru_op_tensor_ndim(in);
    *n = rank >= 4 ? oru_op_tensor_dim_from_back(in, 4) : 1;
    *c = rank >= 3 ? oru_op_tensor_dim_from_back(in, 3) : 1;
    *h = rank >= 2 ? oru_op_tensor_dim_from_back(in, 2) : 1;
    *w = oru_op_tensor_dim_from_back(in, 1);
}

}  // namespace

// Checks layout, types and sizes, then stores the inverse norm that globalavgpool_forward hands to
// the calculation. The forward step does not compare the output size again, so it depends on this
// check.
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
    // The forward step below uses a single stride per dimension, so a sliced input is accepted
    // only for layers flagged as offloaded.
    ORU_ENSURE((layer->flags & ORU_LAYER_FLAG_OFFLOAD) != 0 || !oru_tensor_offline_is_csf(in->offline_tensor), ORU_FAIL,
               "CSF format not supported for sw pooling");
    const uint32_t ti = oru_op_tensor_data_type(in);
    const uint32_t to = oru_op_tensor_data_type(out);
    // Input and output types must be equal here, so the widening pairs in the function table are
    // not reached through a layer that passed this check.
    ORU_ENSURE((ti == ORU_DATA_TYPE_FLOAT32 || ti == ORU_DATA_TYPE_S8 || ti == ORU_DATA_TYPE_S16 ||
                ti == ORU_DATA_TYPE_S32) &&
                   ti == to,
               ORU_FAIL, "Unsupported data_type: %d, %d\n", ti, to);
    int32_t n, c, h, w;
    globalavgpool_dims(in, &n, &c, &h, &w);
    const int64_t plane = static_cast<int64_t>(h) * w;
    // An empty plane has no average; refused rather than divided by.
    ORU_ENSURE(plane > 0 && n > 0 && c > 0, ORU_FAIL, "Invalid pooling size: %d x %d.\n", h, w);
    // Only the element count is compared, not the shape: for n 2 and c 3, both {2, 3} and {2, 3,
    // 1, 1} are accepted.
    ORU_ENSURE(oru_op_tensor_elements(out) == static_cast<int64_t>(n) * c, ORU_FAIL,
               "Invalid output size: %u elements for %d x %d.\n", oru_op_tensor_elements(out), n, c);
    GlobalAveragePool *op = reinterpret_cast<GlobalAveragePool *>(layer);
    op->inverse_norm = globalavgpool_inverse_norm(plane);
    return ORU_SUCCESS;
}

// Chooses the calculation from the two tensors' types and stores it in op->fptr;
// globalavgpool_forward refuses to run while that pointer is null.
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
    // The element size is a divisor in step, so 0 has to be refused first.
    if (eb == 0) {
        return ORU_FAIL;
    }
    uint32_t strides[kMaxDims] = {0, 0, 0, 0, 0};
    oru_tensor_offline_get_strides(in->offline_tensor, strides);
    // Turns byte strides into element steps, with 0 for dimensions the input lacks. A dense planar
    // s16 input of 3 x 7 x 7 has byte strides 98, 14 and 2, which become 49, 7 and 1.
    auto step = [&](uint32_t back) -> int64_t { return back <= rank ? strides[rank - back] / eb : 0; };
    g.in_n = step(4);
    g.in_c = step(3);
    g.in_h = step(2);
    g.in_w = step(1);
    // The output is written densely: with 3 channels, the second image's averages start at value
    // 3.
    g.out_n = g.ch;
    g.out_c = 1;
    // The final 0 is skip_div, so this path produces averages and not raw sums.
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

// Accepts 4-byte tensors whose output has half the input's channels and the same height and width,
// and resets the frame counter used by incremental runs.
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
    // Only the last three dimensions are read. The element counts below must equal their product,
    // so a leading batch dimension above 1 is refused.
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
    // Makes the first incremental run after init start at column 0.
    reinterpret_cast<MaxOut *>(layer)->frame_index = 0;
    return ORU_SUCCESS;
}

// Each output channel c is the larger of input channels c and c + c_out at the same pixel. An
// incremental layer handles one column per call; other layers handle the full width each time.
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
    // The flag changes only how the input is indexed; the output is written channel by channel in
    // either case.
    const bool inner = (layer->flags & ORU_LAYER_FLAG_MAXOUT_CHANNELS_INNER) != 0;
    const bool incremental = (layer->flags & ORU_LAYER_FLAG_INCREMENTAL) != 0;
    // Successive calls go through the columns and start over at the end: with w 4, frame index 5
    // selects column 1. The test on w keeps the remainder from dividing by zero.
    const int32_t x_first = incremental && w > 0 ? op->frame_index % w : 0;
    const int32_t x_end = incremental ? x_first + 1 : w;
    for (int32_t c = 0; c < c_out; ++c) {
        for (int32_t y = 0; y < h; ++y) {
            // The second bound is for an incremental run with w 0, where x_end is 1 although there
            // is no column.
            for (int32_t x = x_first; x < x_end && x < w; ++x) {
                const int64_t p = static_cast<int64_t>(y) * w + x;
                // Take c_out 2, c 1, pixel 3 of 6. Channels-inner input is read at 3 * 4 + 1 = 13
                // and two further at 15; planar input at 1 * 6 + 3 = 9 and 3 * 6 + 3 = 21.
                const int32_t a = inner ? src[p * 2 * c_out + c] : src[c * pixels + p];
                const int32_t b = inner ? src[p * 2 * c_out + c_out + c] : src[(c_out + c) * pixels + p];
                dst[c * pixels + p] = b > a ? b : a;
            }
        }
    }
    // Advances only after a completed pass, so a call refused above leaves the same column for the
    // next one.
    ++op->frame_index;
    return ORU_SUCCESS;
}

// ---- MAX and MIN --------------------------------------------------------------------

namespace {

// Entries reserved per input in both lists behind the object; those of input i begin at i *
// kListEntries.
constexpr uint32_t kListEntries = 5;

// Rounded size of the strides list. min_max_load also uses it as the distance to the pointer list,
// so the size and the placement must keep sharing this function.
uint32_t min_max_strides_bytes(uint32_t num_inputs)
{
    return oru_op_object_size(sizeof(int32_t) * kListEntries * num_inputs);
}

// Total for the object, then the strides list, then the data pointer list, in the order
// min_max_load lays them out.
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
    // layer->size is an int16_t, so a count whose object would be larger than 32767 is refused
    // rather than stored as a wrong size.
    if (n < 1 || min_max_size(static_cast<uint32_t>(n)) > static_cast<uint32_t>(std::numeric_limits<int16_t>::max())) {
        return -1;
    }
    return n;
}

// Shared body of MAX and MIN, where kMax only selects the comparison. It first records each
// input's strides and data pointer in the lists behind the object, then visits every output index
// and keeps the best value among the inputs.
template <bool kMax>
ORU_RESULT min_max_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    MinMax *op = reinterpret_cast<MinMax *>(layer);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    // The count from the record sized the lists, and the layer's own count bounds the inputs that
    // can be fetched, so the loop must respect both.
    if (!oru_op_tensor_usable(out) || op->num_inputs < 1 || op->num_inputs > layer->input_count) {
        return ORU_FAIL;
    }
    const Shape o = shape_of(out);
    // The lists are refilled on each call, so data pointers left from an earlier run are not
    // reused.
    for (int32_t i = 0; i < op->num_inputs; ++i) {
        const oru_tensor *t = oru_op_layer_get_input(layer, static_cast<uint32_t>(i));
        if (!oru_op_tensor_usable(t)) {
            return ORU_FAIL;
        }
        uint32_t b[kMaxDims] = {0, 0, 0, 0, 0};
        // Strides are aligned to the output's rank, with 0 along broadcast dimensions. A 4-byte
        // input of dims {3} against an output of {2, 3} gets 0 and 4, so its three values serve
        // both rows.
        oru_tensor_offline_get_broadcast_strides(t->offline_tensor, o.n, b);
        for (uint32_t d = 0; d < kListEntries; ++d) {
            // Entries past the output's rank are set to 0, leaving no stale strides in the list.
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
            // Values are compared as int32 whatever the tensor's declared type; min_max_init
            // guarantees the 4-byte width read here.
            memcpy(&v, op->data[i * kListEntries] + off, 4);
            // The first input always sets best, so its starting 0 never competes. Otherwise a MAX
            // over -5 and -3 would give 0 instead of -3.
            if (i == 0 || (kMax ? v > best : v < best)) {
                best = v;
            }
        }
        memcpy(out->data + offset_of(o.n, idx, out_strides), &best, 4);
    });
    return ORU_SUCCESS;
}

}  // namespace

// A bad record is sized as an object with empty lists. min_max_load derives its size from the same
// count, so the two agree even for a layer that is then refused.
uint32_t min_max_online_size(const oru_op_layer_offline *record, uint32_t)
{
    const int32_t n = min_max_inputs(record);
    return min_max_size(n < 0 ? 0u : static_cast<uint32_t>(n));
}

// Places both lists directly behind the object in the same block and points op->strides and
// op->data at them. The block must therefore be at least as large as min_max_online_size reports.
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
    // Tested after the object has been filled in, so a layer with a bad record still has
    // num_inputs 0, a count that min_max_forward refuses.
    ORU_ENSURE(n > 0 && n == layer->input_count, ORU_FAIL, "Invalid layer parameters.");
    return ORU_SUCCESS;
}

// Checks everything the forward walk takes for granted: 4-byte elements, an output rank that fits
// the lists, and inputs that broadcast to the output.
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
        // The rank limit also keeps r - k below from wrapping, as k runs up to the input's rank.
        ORU_ENSURE(oru_op_tensor_usable(t) && oru_op_tensor_elem_bytes(t) == 4 && oru_op_tensor_ndim(t) <= r, ORU_FAIL,
                   "Invalid input tensor %d.\n", i);
        const uint32_t n = oru_op_tensor_ndim(t);
        // k counts dimensions from the last one. For an output of {2, 3, 4}, an input of {3, 1}
        // passes, while {2, 4} fails because its 2 meets the output's 3.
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

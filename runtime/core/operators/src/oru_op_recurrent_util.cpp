// Shared pieces of the recurrent layers (oru_op_recurrent_util.h).
#include "oru_op_recurrent_util.h"

#include <algorithm>
#include <cstdio>

#include "brell_ctx.h"
#include "oru_adaptor.h"
#include "oru_log.h"
#include "oru_model_info.h"
#include "oru_op_common.h"
#include "oru_records_recurrent.h"
#include "q_vector_lib.h"

namespace oru_recurrent {

// Decides whether an LSTM or GRU keeps its state between calls, checks the layer's tensors, forms
// the gate products and moves the carried state between Y and the layer's own memory. The checks
// turn shapes into byte spans with dim_stride, pos_stride and span_fits, so the steps can address
// raw data by offset afterwards. Sizing, checking and copying the carried state share one layout,
// state_slots, and have to stay in agreement with it. The area is sized with state_area_size and
// handed over with bind_state; carry_state silently does nothing when the area is too small.
bool stateful_by_builder(const oru_model_header *header, uint32_t layer_flags)
{
    uint32_t major = 0;
    uint32_t minor = 0;
    // Without a header the version stays 0.0, which counts as an old builder, so the layer is
    // stateful whatever its flags say.
    if (header != nullptr) {
        get_compiler_version(header, &major, &minor);
    }
    // 5.5 gives false here, 5.6 and 6.0 give true. The minor number matters only when the major
    // one is exactly 5.
    const bool new_builder = major > 5 || (major == 5 && minor > 5);
    return !new_builder || (layer_flags & ORU_LAYER_FLAG_STATEFUL) != 0;
}

bool default_stateful(const oru_op_layer *layer)
{
    // A layer without a context is treated like one without a header and so comes out stateful.
    return stateful_by_builder(layer->oru_context != nullptr ? layer->oru_context->oru_model.oru_header : nullptr,
                               layer->flags);
}

// The null test has to stay first, since type, version and flags are read from the record; a null
// record carries no state.
bool record_carries_state(const oru_op_layer_offline *record, const oru_model_header *header)
{
    // Only a current record can be stateful; a legacy one never is.
    return record != nullptr && (record->type == ORU_LAYER_TYPE_LSTM || record->type == ORU_LAYER_TYPE_GRU) &&
           record->version == OFFLINE_LAYER_VERSION_1 && stateful_by_builder(header, record->flags);
}

int64_t dim_stride(const oru_tensor *t, uint32_t d)
{
    const uint32_t n = oru_op_tensor_ndim(t);
    // The local array has room for ORU_TENSOR_MAX_DIMS entries, so a larger claimed rank returns 0
    // before the array is filled or indexed.
    if (d >= n || n > ORU_TENSOR_MAX_DIMS) {
        return 0;
    }
    uint32_t strides[ORU_TENSOR_MAX_DIMS] = {};
    oru_tensor_offline_get_strides(t->offline_tensor, strides);
    return strides[d];
}

// Turns the memory position into the logical dimension stored there and returns that dimension's
// stride. If inv[0] is 1, position 0 yields the stride of logical dimension 1.
int64_t pos_stride(const oru_tensor *t, uint32_t pos)
{
    const uint32_t n = oru_op_tensor_ndim(t);
    if (pos >= n || n > ORU_TENSOR_MAX_DIMS) {
        return 0;
    }
    uint8_t inv[ORU_TENSOR_MAX_DIMS] = {};
    oru_tensor_offline_get_inv_slots(t->offline_tensor, inv);
    return dim_stride(t, inv[pos]);
}

int32_t dim(const oru_tensor *t, uint32_t d)
{
    const uint32_t n = oru_op_tensor_ndim(t);
    return (d < n && n <= ORU_TENSOR_MAX_DIMS) ? t->offline_tensor->dims[d] : 0;
}

bool span_fits(const oru_tensor *t, int64_t offset, int64_t rows, int64_t row_stride, int64_t row_bytes)
{
    if (!oru_op_tensor_usable(t) || offset < 0 || rows < 0 || row_stride < 0 || row_bytes < 0) {
        return false;
    }
    // No rows touch no bytes, so any non-negative offset passes, even one past the end. Without
    // this exit the sum below would count minus one stride.
    if (rows == 0) {
        return true;
    }
    // The last row needs only its own bytes, not a full stride. Offset 16 with 3 rows of 20 bytes,
    // 32 apart, ends at 16 + 64 + 20 = 100.
    return offset + (rows - 1) * row_stride + row_bytes <= data_bytes(t->offline_tensor);
}

int64_t data_bytes(const oru_tensor_offline *d)
{
    if (d == nullptr || !oru_tensor_offline_elements_fit(d)) {
        return 0;
    }
    const uint32_t bits = oru_tensor_offline_get_elem_size_in_bits(d);
    // Six 16-bit elements give 12 bytes. A sub-byte element size gives 0, which makes span_fits
    // refuse any span that covers a byte.
    return bits % 8u == 0 ? static_cast<int64_t>(oru_tensor_offline_get_elements(d)) * (bits / 8u) : 0;
}

// With 5 steps and an outermost stride of 64 bytes the forward direction reads from 4 * 64 = 256.
// The reverse direction reads from 0 when it runs alone, else from Y's stride of dimension 1.
int64_t first_state_at(const oru_tensor *y, int32_t seq, bool reverse, bool both)
{
    if (!reverse) {
        return static_cast<int64_t>(seq - 1) * pos_stride(y, 0);
    }
    return both ? dim_stride(y, 1) : 0;
}

// Reads the descriptor untested, so the caller must pass a tensor that has one.
void fill_zero_point(oru_tensor *t)
{
    oru_tensor_set_value(t, t->offline_tensor->zero);
}

ORU_RESULT gate_product(const GateProduct &p, const Gemm_Helpers *helpers)
{
    gemm_info_t g{};
    g.M = p.gates;
    g.N = p.batch;
    g.K = p.k;
    g.A = p.act;
    g.B = p.w;
    g.C = p.out;
    g.offset_a = p.act_offset;
    g.offset_b = p.w_offset;
    g.offset_c = 0;
    g.a_stride_h = static_cast<int32_t>(p.k * oru_op_tensor_elem_bytes(p.act));
    g.a_stride_w = static_cast<int32_t>(oru_op_tensor_elem_bytes(p.act));
    // The strides of w are swapped against those of act: the element size goes to h and the row
    // size to w. That expresses the transposed w without moving its data.
    g.b_stride_h = static_cast<int32_t>(oru_op_tensor_elem_bytes(p.w));
    g.b_stride_w = static_cast<int32_t>(p.k * oru_op_tensor_elem_bytes(p.w));
    // These two strides count int32 values, while those of act and w count bytes. With 8 gates, 8
    // here is the 32 bytes of product_row_bytes.
    g.c_stride_h = p.gates;
    g.c_stride_w = 1;
    const ORU_RESULT r = do_gemm_with_helpers(&g, helpers);
    // The bias and the scale work in place on the product, so they must not run over rows a failed
    // product left undefined.
    if (r != ORU_SUCCESS) {
        return r;
    }
    // bias_offset is in bytes: it is added to the data pointer before the cast to int32.
    const int32_t *bias =
        p.bias != nullptr ? reinterpret_cast<const int32_t *>(p.bias->data + p.bias_offset) : nullptr;
    for (int32_t b = 0; b < p.batch; ++b) {
        int32_t *row = reinterpret_cast<int32_t *>(p.out->data + b * product_row_bytes(p.gates));
        // The same bias row is added to each batch row, and before the scaling, so bias values are
        // in the scale of the raw product.
        if (bias != nullptr) {
            q_vector_add_s32_vector_s32_inplace_default(row, bias, p.gates);
        }
        q_vector_mul_s32_scalar_s32_inplace_default(row, p.scale, p.shift, p.gates);
    }
    return ORU_SUCCESS;
}

ORU_RESULT check_output32_type(const char *type, int layer, const oru_tensor *output32)
{
    const uint32_t dt = oru_op_tensor_data_type(output32);
    // The type is compared, not the element size, so another 4-byte type is refused too.
    ORU_ENSURE(dt == ORU_DATA_TYPE_S32, ORU_FAIL, "%s layer %d: output32 has data type %u; it holds signed 32-bit states\n",
               type, layer, dt);
    return ORU_SUCCESS;
}

ORU_RESULT check_shared_geometry(const char *type, int layer, const Geometry &g, const oru_tensor *x,
                                 const oru_tensor *w, const oru_tensor *r, const oru_tensor *bias_w,
                                 const oru_tensor *bias_r, const oru_tensor *y)
{
    // W and R may hold more directions than the call runs, hence >= on dimension 0, while the
    // other dimensions must match exactly. dim returns 0 for a missing dimension, so the failure
    // line can print them for a tensor of lower rank.
    ORU_ENSURE(g.hidden > 0 && g.in > 0 && oru_op_tensor_ndim(w) == 3 && oru_op_tensor_ndim(r) == 3 &&
                   dim(w, 0) >= g.dirs && dim(r, 0) >= g.dirs && dim(w, 1) == g.gates && dim(w, 2) == g.in &&
                   dim(r, 1) == g.gates && dim(r, 2) == g.hidden,
               ORU_FAIL,
               "%s layer %d: %d nodes and %d inputs in %d direction(s) do not match W [%d, %d, %d] and R [%d, %d, "
               "%d]\n",
               type, layer, g.hidden, g.in, g.dirs, dim(w, 0), dim(w, 1), dim(w, 2), dim(r, 0), dim(r, 1), dim(r, 2));
    ORU_ENSURE(oru_op_tensor_ndim(x) == 3 && dim(x, 2) == g.in && g.seq > 0 && g.batch > 0, ORU_FAIL,
               "%s layer %d: input must be [seq, batch, %d]\n", type, layer, g.in);
    ORU_ENSURE(recurrent_steps_agree(x, y), ORU_FAIL, "%s layer %d: Y holds %d steps, the input gives %d\n", type,
               layer, dim(y, 0), g.seq);
    const int64_t ex = oru_op_tensor_elem_bytes(x);
    const int64_t ey = oru_op_tensor_elem_bytes(y);
    const int64_t ew = oru_op_tensor_elem_bytes(w);
    const int64_t er = oru_op_tensor_elem_bytes(r);
    // Index of the last direction. The spans below are taken at the last step or direction only:
    // strides are never negative, so the earlier ones end no later.
    const int64_t d = g.dirs - 1;
    // An element size of 0 would turn the row sizes below into 0 and let their spans pass without
    // testing anything.
    bool ok = ex != 0 && ey != 0 && ew != 0 && er != 0;
    ok = ok && span_fits(x, (g.seq - 1) * pos_stride(x, 0), g.batch, g.in * ex, g.in * ex);
    ok = ok && span_fits(w, d * pos_stride(w, 0), g.gates, g.in * ew, g.in * ew);
    ok = ok && span_fits(r, d * pos_stride(r, 0), g.gates, g.hidden * er, g.hidden * er);
    // A missing bias is fine; one that is present needs 4-byte elements and a full row of gate
    // values for the last direction, because gate_product reads it as int32.
    for (const oru_tensor *b : {bias_w, bias_r}) {
        ok = ok && (b == nullptr || (oru_op_tensor_elem_bytes(b) == 4 &&
                                     span_fits(b, d * pos_stride(b, 0), 1, g.gates * 4, g.gates * 4)));
    }
    // run_directions places steps by the stride of Y's logical dimension 0, but finds the last
    // slot through the outermost memory position. Taking the larger stride covers both ways of
    // addressing.
    const int64_t y_step = std::max(dim_stride(y, 0), pos_stride(y, 0));
    ok = ok && span_fits(y, (g.seq - 1) * y_step + d * dim_stride(y, 1), g.batch, g.hidden * ey, g.hidden * ey);
    ORU_ENSURE(ok, ORU_FAIL, "%s layer %d: tensors do not hold %d steps of batch %d, %d nodes, %d direction(s)\n",
               type, layer, g.seq, g.batch, g.hidden, g.dirs);
    return ORU_SUCCESS;
}

ORU_RESULT check_outputs_whole(const char *type, int layer, const Geometry &g, const oru_tensor *y,
                               const oru_tensor *y_h)
{
    const int64_t ey = oru_op_tensor_elem_bytes(y);
    const int64_t block = static_cast<int64_t>(g.batch) * g.hidden * ey;
    // With 3 steps, 2 directions, batch 1, 4 nodes and 1-byte elements a block is 4 bytes: Y must
    // hold 24 bytes, with strides 8 and 4. The stride of a dimension with a single entry is not
    // compared, since nothing is multiplied by it. Y is dereferenced untested, so
    // check_shared_geometry has to pass first.
    const bool y_whole = data_bytes(y->offline_tensor) == static_cast<int64_t>(g.seq) * g.dirs * block &&
                         (g.seq == 1 || dim_stride(y, 0) == g.dirs * block) &&
                         (g.dirs == 1 || dim_stride(y, 1) == block);
    ORU_ENSURE(y_whole, ORU_FAIL,
               "%s layer %d: Y of %u elements is not %d steps of %d direction(s) of batch %d, %d nodes laid end to "
               "end\n",
               type, layer, oru_op_tensor_elements(y), g.seq, g.dirs, g.batch, g.hidden);
    if (y_h == nullptr) {
        return ORU_SUCCESS;
    }
    // Y_h receives copies of Y's final states, hence the demand for the same element size.
    const bool h_whole = oru_op_tensor_usable(y_h) && oru_op_tensor_elem_bytes(y_h) == ey &&
                         data_bytes(y_h->offline_tensor) == g.dirs * block && (g.dirs == 1 || pos_stride(y_h, 0) == block);
    ORU_ENSURE(h_whole, ORU_FAIL,
               "%s layer %d: Y_h of %u elements is not %d direction(s) of batch %d, %d nodes of Y's element size\n",
               type, layer, oru_op_tensor_elements(y_h), g.dirs, g.batch, g.hidden);
    return ORU_SUCCESS;
}

// Batch 2 with 12 gates needs two rows of 48 bytes, 96 in total.
bool scratch_fits(const oru_tensor *t, int32_t batch, int32_t gates)
{
    return oru_op_tensor_elem_bytes(t) == 4 &&
           span_fits(t, 0, batch, product_row_bytes(gates), product_row_bytes(gates));
}

void advance_frame(bool stateful, uint32_t *frame_index)
{
    if (stateful) {
        ++*frame_index;
        // The counter wraps to 1, not 0, because 0 is what reset_state sets to mark a layer that
        // starts afresh.
        if (*frame_index == 0) {
            *frame_index = 1;
        }
    }
}

namespace {

uint64_t round8(uint64_t v)
{
    // Rounds up to a multiple of 8: 13 becomes 16, while 8 and 0 stay.
    return (v + 7u) / 8u * 8u;
}

}  // namespace

StateSlots state_slots(const oru_tensor_offline *y)
{
    StateSlots s{};
    if (y == nullptr) {
        return s;
    }
    const uint32_t ndim = oru_tensor_offline_get_ndim(y);
    const int64_t bytes = data_bytes(y);
    // The zeroed result, with slot 0, is the sign for "no usable Y" that the callers test for.
    if (ndim == 0 || ndim > ORU_TENSOR_MAX_DIMS || y->dims[0] <= 0 || bytes <= 0) {
        return s;
    }
    // Rounds up, so 10 bytes over 3 steps give slots of 4. With an outermost stride of 4 the last
    // slot starts at 8 and is cut to the 2 bytes left; the area is 2 * 8 = 16.
    s.slot = (static_cast<uint64_t>(bytes) + static_cast<uint64_t>(y->dims[0]) - 1) /
             static_cast<uint64_t>(y->dims[0]);
    // Wraps the descriptor just so pos_stride can take it; the view has no data and must not be
    // used to reach any.
    const oru_tensor view{const_cast<oru_tensor_offline *>(y), nullptr};
    s.at[1] = static_cast<int64_t>(y->dims[0] - 1) * pos_stride(&view, 0);
    for (int k = 0; k < 2; ++k) {
        s.bytes[k] = s.at[k] >= 0 && s.at[k] < bytes
                         ? std::min<uint64_t>(s.slot, static_cast<uint64_t>(bytes - s.at[k]))
                         : 0;
    }
    // Reserves two full slots even when one is cut short, since carry_state places the second copy
    // at the rounded slot size.
    s.area = 2u * round8(s.slot);
    return s;
}

uint32_t state_area_size(const oru_tensor_offline *y)
{
    const uint64_t bytes = state_slots(y).area;
    // Saturates instead of truncating. An area that large can then never satisfy the 32-bit size
    // test in check_carried_state.
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

namespace {

// The LSTM and GRU objects keep their state area in fields of the same names.
template <typename Cell>
void bind_state_of(oru_op_layer *layer, uint8_t *area, uint32_t bytes)
{
    Cell *op = reinterpret_cast<Cell *>(layer);
    op->carried_state = area;
    // A null area is recorded with size 0, so the size never claims memory that is not there.
    op->carried_bytes = area != nullptr ? bytes : 0;
}

}  // namespace

void bind_state(oru_op_layer *layer, uint8_t *area, uint32_t bytes)
{
    if (layer == nullptr) {
        return;
    }
    // The type picks the object layout for the cast; a layer of another type is left untouched,
    // because the write would land in unrelated fields.
    if (layer->type == ORU_LAYER_TYPE_LSTM) {
        bind_state_of<Lstm>(layer, area, bytes);
    } else if (layer->type == ORU_LAYER_TYPE_GRU) {
        bind_state_of<Gru>(layer, area, bytes);
    }
}

ORU_RESULT check_carried_state(const char *type, int layer, const Geometry &g, bool forward, bool reverse,
                               const oru_tensor *y, uint32_t area_bytes)
{
    const StateSlots s = state_slots(y != nullptr ? y->offline_tensor : nullptr);
    ORU_ENSURE(s.slot != 0 && s.area <= area_bytes, ORU_FAIL,
               "%s layer %d: keeps its state across calls, but has no state area for Y's time slots (%llu bytes "
               "each, %u bytes of area)\n",
               type, layer, static_cast<unsigned long long>(s.slot), area_bytes);
    // Each direction's first step reads the state of the call before from
    // Y: those bytes must lie inside a slot the host carries over.
    const int64_t read = static_cast<int64_t>(g.batch) * g.hidden * oru_op_tensor_elem_bytes(y);
    for (int dir = 0; dir < 2; ++dir) {
        if (!(dir == 0 ? forward : reverse)) {
            continue;
        }
        // Uses the same offsets as run_directions, including the shift to the second direction's
        // block when both run.
        const int64_t at = first_state_at(y, g.seq, dir == 1, forward && reverse);
        bool held = false;
        for (int k = 0; k < 2; ++k) {
            // The whole read must lie in one slot. With slots of 64 bytes and a 32-byte state, the
            // reverse direction beside a forward one reads bytes 32 to 64, which the first slot
            // just holds.
            held = held || (at >= s.at[k] && at + read <= s.at[k] + static_cast<int64_t>(s.bytes[k]));
        }
        ORU_ENSURE(held, ORU_FAIL,
                   "%s layer %d: the %s direction reads its carried state from bytes %lld to %lld of Y, outside the "
                   "time slots the host keeps between calls (%llu bytes at %lld and %llu at %lld)\n",
                   type, layer, dir == 0 ? "forward" : "reverse", static_cast<long long>(at),
                   static_cast<long long>(at + read), static_cast<unsigned long long>(s.bytes[0]),
                   static_cast<long long>(s.at[0]), static_cast<unsigned long long>(s.bytes[1]),
                   static_cast<long long>(s.at[1]));
    }
    return ORU_SUCCESS;
}

void carry_state(uint8_t *area, uint32_t area_bytes, oru_tensor *y, bool save)
{
    if (area == nullptr || y == nullptr || y->offline_tensor == nullptr || y->data == nullptr) {
        return;
    }
    const StateSlots s = state_slots(y->offline_tensor);
    // The layout is derived again from Y, so an area too small for the present descriptor is
    // neither read nor written.
    if (s.slot == 0 || s.area > area_bytes) {
        return;
    }
    // The first time slot, where the reverse direction reads its state, and
    // the last, where the forward one does; each only as far as Y's data goes.
    for (int k = 0; k < 2; ++k) {
        if (s.bytes[k] == 0) {
            continue;
        }
        uint8_t *slot_at = y->data + s.at[k];
        // The second copy starts at the rounded slot size: slots of 13 bytes put it at 16.
        uint8_t *copy = area + static_cast<uint64_t>(k) * round8(s.slot);
        if (save) {
            memcpy(copy, slot_at, s.bytes[k]);
        } else {
            memcpy(slot_at, copy, s.bytes[k]);
        }
    }
}

ORU_RESULT reset_state(oru_op_layer *layer, bool stateful, uint32_t *frame_index)
{
    // A stateless layer's counter is left as it is.
    if (!stateful) {
        return ORU_SUCCESS;
    }
    *frame_index = 0;
    // The carried bytes are not cleared here; the zero counter is the mark of a fresh start. For
    // an offloaded layer the adaptor's result becomes the result of the reset.
    if ((layer->flags & ORU_LAYER_FLAG_OFFLOAD) != 0) {
        return oru_adaptor_reset_legacy(layer);
    }
    return ORU_SUCCESS;
}

}  // namespace oru_recurrent

// Builds LSTM and GRU layers on the operator bench from reference parameters:
// the record of either version, the tensors in the layer's input order, and
// the model header whose builder version decides the default statefulness.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "opbench.h"
#include "oru_model_format.h"
#include "oru_op_recurrent.h"
#include "recurrent_ref.h"

namespace recbench {

// Choices a test can make apart from the cell's reference parameters. Version 1 selects the
// current record, and any other value selects the legacy record with that number in its head.
// with_initial_c and with_y_c matter to make_lstm alone, linear_before_reset to make_gru alone.
struct Options {
    uint8_t version = 1;
    uint32_t layer_flags = 0;
    // Packed by finish as major << 16 | minor, so the default 5.5 becomes 0x00050005.
    uint32_t builder_major = 5;
    uint32_t builder_minor = 5;
    // A tensor switched off is not created; its pointer stays null and still occupies its slot in
    // the input or output list.
    bool with_initial_h = true;
    bool with_initial_c = true;
    bool with_bias = true;
    bool with_y_h = true;
    bool with_y_c = true;
    bool linear_before_reset = true;
    // A negative value means the sizes of the reference parameters are recorded; 0 or more is
    // written as given, even when it disagrees with the tensor shapes.
    int32_t record_nodes = -1;   // record sizes (used when the record names no direction)
    int32_t record_inputs = -1;
    bool record_directions = true;  // the record names its directions
    // -1 leaves the scales as they are. make_lstm honours 0 to 2 and ignores 3.
    int16_t zero_scale_at = -1;     // 0 scale, 1 scale_w, 2 scale_r, 3 GRU scale_init_h
    uint32_t output32_type = ORU_DATA_TYPE_S32;  // the element type output32 records
};

// A layer on its bench with named tensors.
struct Layer {
    // The bench, the header and the record bytes live in the Layer because raw pointers to them
    // are passed around. Keep the Layer alive while its tensors or its context are in use.
    std::unique_ptr<opbench::OpBench> bench = std::make_unique<opbench::OpBench>(4096);
    std::unique_ptr<oru_model_header> header = std::make_unique<oru_model_header>();
    oru_tensor *x = nullptr, *w = nullptr, *r = nullptr, *bias_w = nullptr, *bias_r = nullptr;
    oru_tensor *initial_h = nullptr, *initial_c = nullptr;
    oru_tensor *cell = nullptr, *scratch_w = nullptr, *scratch_r = nullptr, *output32 = nullptr;
    oru_tensor *y = nullptr, *y_h = nullptr, *y_c = nullptr;
    std::vector<oru_tensor *> inputs, outputs;
    std::vector<uint8_t> record;
};

// Copies sizeof(T) bytes, so T decides the width of the field and is spelled out at most calls.
// memcpy works at offsets not aligned for T. The record must already have its full size, as
// nothing checks the bounds.
template <typename T>
void put(std::vector<uint8_t> &rec, uint32_t offset, T v)
{
    memcpy(rec.data() + offset, &v, sizeof(v));
}

// T has to match the tensor's element type and the tensor must hold at least v.size() elements;
// neither is checked.
template <typename T>
void fill(oru_tensor *t, const std::vector<T> &v)
{
    memcpy(t->data, v.data(), v.size() * sizeof(T));
}

// Widens each element to 32 bits, so outputs of different types can be compared with the same kind
// of expected vector.
template <typename T>
std::vector<int32_t> read(const oru_tensor *t, size_t n)
{
    std::vector<int32_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = reinterpret_cast<const T *>(t->data)[i];
    }
    return out;
}

inline opbench::TensorDesc desc(uint32_t type, std::vector<int32_t> dims, uint32_t flags = ORU_TENSOR_FLAG_ACTIVATION)
{
    opbench::TensorDesc d;
    d.data_type = type;
    d.dims = std::move(dims);
    d.flags = flags;
    return d;
}

// Tensors shared by both cells, G gate blocks.
inline void add_common(Layer &l, const recref::Params &p, const recref::Weights &wt, int gates, const Options &o)
{
    opbench::OpBench &b = *l.bench;
    const int32_t dirs = p.dirs();
    // The gates' rows are stacked in one dimension: 4 gates of 3 nodes make 12 rows per direction
    // for the weights and the biases.
    const int32_t gh = gates * p.hidden;
    l.x = b.add_tensor(desc(ORU_DATA_TYPE_S8, {p.seq, p.batch, p.in}));
    l.w = b.add_tensor(desc(ORU_DATA_TYPE_S8, {dirs, gh, p.in}, ORU_TENSOR_FLAG_CONSTANT));
    l.r = b.add_tensor(desc(ORU_DATA_TYPE_S8, {dirs, gh, p.hidden}, ORU_TENSOR_FLAG_CONSTANT));
    fill(l.w, wt.w);
    fill(l.r, wt.r);
    if (o.with_bias) {
        l.bias_w = b.add_tensor(desc(ORU_DATA_TYPE_S32, {dirs, gh}, ORU_TENSOR_FLAG_CONSTANT));
        l.bias_r = b.add_tensor(desc(ORU_DATA_TYPE_S32, {dirs, gh}, ORU_TENSOR_FLAG_CONSTANT));
        fill(l.bias_w, wt.bias_w);
        fill(l.bias_r, wt.bias_r);
    }
    if (o.with_initial_h) {
        l.initial_h = b.add_tensor(desc(ORU_DATA_TYPE_S8, {dirs, p.batch, p.hidden}));
    }
    opbench::TensorDesc yd = desc(ORU_DATA_TYPE_S8, {p.seq, dirs, p.batch, p.hidden});
    yd.zero = static_cast<int16_t>(p.y_zero);
    yd.min = static_cast<int16_t>(p.y_min);
    yd.max = static_cast<int16_t>(p.y_max);
    l.y = b.add_tensor(yd);
    if (o.with_y_h) {
        // y_h reuses the description of y without the sequence dimension, so both carry the same
        // zero point and limits.
        yd.dims = {dirs, p.batch, p.hidden};
        l.y_h = b.add_tensor(yd);
    }
}

// Has to come last in the make functions: it passes on the record's address and size and the two
// tensor lists, so these must be complete. Resizing the record afterwards could move its bytes.
inline void finish(Layer &l, const Options &o)
{
    l.header->compiler_version = (o.builder_major << 16) | o.builder_minor;
    l.bench->ctx()->oru_model.oru_header = l.header.get();
    l.bench->set_record_bytes(l.record.data(), l.record.size());
    l.bench->set_io(l.inputs, l.outputs);
}

inline std::unique_ptr<Layer> make_lstm(const recref::Params &p, const recref::Weights &wt, const Options &o = {})
{
    auto l = std::make_unique<Layer>();
    add_common(*l, p, wt, 4, o);
    opbench::OpBench &b = *l->bench;
    const int32_t dirs = p.dirs();
    if (o.with_initial_c) {
        // The initial cell state is s32, while the initial hidden state made by add_common is s8.
        l->initial_c = b.add_tensor(desc(ORU_DATA_TYPE_S32, {dirs, p.batch, p.hidden}));
    }
    l->cell = b.add_tensor(desc(ORU_DATA_TYPE_S32, {dirs, p.batch, p.hidden}, ORU_TENSOR_FLAG_PERSISTENT));
    l->scratch_w = b.add_tensor(desc(ORU_DATA_TYPE_S32, {p.batch, 4 * p.hidden}));
    l->scratch_r = b.add_tensor(desc(ORU_DATA_TYPE_S32, {p.batch, 4 * p.hidden}));
    l->output32 = b.add_tensor(desc(o.output32_type, {p.seq, dirs, p.batch, p.hidden}));
    if (o.with_y_c) {
        l->y_c = b.add_tensor(desc(ORU_DATA_TYPE_S32, {dirs, p.batch, p.hidden}));
    }
    // The position in this list identifies the tensor to the layer, so the two unused slots, 7 and
    // 12, are held by nulls. The GRU order differs: there bias_w comes before r.
    l->inputs = {l->x,         l->w,         l->r,        l->bias_w,    l->bias_r,    l->initial_h, l->initial_c,
                 nullptr,      l->cell,      l->scratch_w, l->scratch_r, l->output32, nullptr};
    l->outputs = {l->y, l->y_h, l->y_c};
    const int32_t dir = (p.forward ? LSTM_DIR_FORWARD : 0) | (p.reverse ? LSTM_DIR_REVERSE : 0);
    const int32_t nodes = o.record_nodes >= 0 ? o.record_nodes : p.hidden;
    const int32_t inputs = o.record_inputs >= 0 ? o.record_inputs : p.in;
    int32_t scales[3] = {p.scale, p.scale_w, p.scale_r};
    // The scale is zeroed in the local copy, so the caller's parameters and any expectations
    // computed from them stay intact.
    if (o.zero_scale_at >= 0 && o.zero_scale_at < 3) {
        scales[o.zero_scale_at] = 0;
    }
    if (o.version == 1) {
        l->record.assign(LSTM_OFFLINE_SIZE, 0);
        put(l->record, 0, opbench::make_head(ORU_LAYER_TYPE_LSTM, LSTM_OFFLINE_SIZE, 1, o.layer_flags));
        put<uint16_t>(l->record, LSTM_OFFLINE_NUM_NODES, static_cast<uint16_t>(nodes));
        put<uint16_t>(l->record, LSTM_OFFLINE_NUM_INPUTS, static_cast<uint16_t>(inputs));
        // Five-bit fields from bit 0 upwards, with the direction bits at 25. The values are not
        // masked, so each shift and Q must be 0 to 31: a shift of 32 would spill into shift_w.
        // Shift 3 and shift_w 4 give 3 | 4 << 5 = 131 in the low bits.
        const uint32_t params = static_cast<uint32_t>(p.shift) | static_cast<uint32_t>(p.shift_w) << 5 |
                                static_cast<uint32_t>(p.shift_r) << 10 | static_cast<uint32_t>(p.q_accurate) << 15 |
                                static_cast<uint32_t>(p.q_nonlinear) << 20 |
                                static_cast<uint32_t>(o.record_directions ? dir : 0) << 25;
        put<uint32_t>(l->record, LSTM_OFFLINE_PARAMS, params);
        put<int16_t>(l->record, LSTM_OFFLINE_SCALE, static_cast<int16_t>(scales[0]));
        put<int16_t>(l->record, LSTM_OFFLINE_SCALE_W, static_cast<int16_t>(scales[1]));
        put<int16_t>(l->record, LSTM_OFFLINE_SCALE_R, static_cast<int16_t>(scales[2]));
    } else {
        l->record.assign(LSTM_LEGACY_SIZE, 0);
        put(l->record, 0, opbench::make_head(ORU_LAYER_TYPE_LSTM, LSTM_LEGACY_SIZE, o.version, o.layer_flags));
        put<int32_t>(l->record, LSTM_LEGACY_NUM_NODES, nodes);
        put<int32_t>(l->record, LSTM_LEGACY_NUM_INPUTS, inputs);
        put<int32_t>(l->record, LSTM_LEGACY_LAYOUT_TYPE, 1);
        put<int8_t>(l->record, LSTM_LEGACY_FLAGS, static_cast<int8_t>(o.record_directions ? dir : 0));
        put<uint32_t>(l->record, LSTM_LEGACY_SCALE, static_cast<uint32_t>(scales[0]));
        put<int32_t>(l->record, LSTM_LEGACY_SHIFT, p.shift);
        // The legacy record written here has just one scale and shift, so the scales for W and R
        // travel as the step sizes of the scratch tensors.
        l->scratch_w->offline_tensor->step_size = scales[1];
        l->scratch_r->offline_tensor->step_size = scales[2];
    }
    finish(*l, o);
    return l;
}

inline std::unique_ptr<Layer> make_gru(const recref::Params &p, const recref::Weights &wt, const Options &o = {})
{
    auto l = std::make_unique<Layer>();
    add_common(*l, p, wt, 3, o);
    opbench::OpBench &b = *l->bench;
    const int32_t dirs = p.dirs();
    l->scratch_w = b.add_tensor(desc(ORU_DATA_TYPE_S32, {p.batch, 3 * p.hidden}));
    l->scratch_r = b.add_tensor(desc(ORU_DATA_TYPE_S32, {p.batch, 3 * p.hidden}));
    // Unlike the LSTM's output32, which has a slot for each sequence step, this one has a single
    // step and is marked persistent.
    l->output32 = b.add_tensor(desc(o.output32_type, {1, dirs, p.batch, p.hidden}, ORU_TENSOR_FLAG_PERSISTENT));
    l->inputs = {l->x, l->w, l->bias_w, l->r, l->bias_r, l->initial_h, l->scratch_w, l->scratch_r, l->output32};
    l->outputs = {l->y, l->y_h};
    // Both directions map to one combined value, and forward is the fallback when the parameters
    // name neither.
    const uint32_t dir = p.forward && p.reverse ? GRU_DIR_BOTH : (p.reverse ? GRU_DIR_REVERSE : GRU_DIR_FORWARD);
    const uint32_t flags = (o.record_directions ? dir : 0u) | (o.linear_before_reset ? GRU_LINEAR_BEFORE_RESET : 0u);
    const int32_t nodes = o.record_nodes >= 0 ? o.record_nodes : p.hidden;
    const int32_t inputs = o.record_inputs >= 0 ? o.record_inputs : p.in;
    int32_t scales[4] = {p.scale, p.scale_w, p.scale_r, p.scale_init_h};
    if (o.zero_scale_at >= 0 && o.zero_scale_at < 4) {
        scales[o.zero_scale_at] = 0;
    }
    if (o.version == 1) {
        l->record.assign(GRU_OFFLINE_SIZE, 0);
        put(l->record, 0, opbench::make_head(ORU_LAYER_TYPE_GRU, GRU_OFFLINE_SIZE, 1, o.layer_flags));
        put<uint16_t>(l->record, GRU_OFFLINE_NUM_NODES, static_cast<uint16_t>(nodes));
        put<uint16_t>(l->record, GRU_OFFLINE_NUM_INPUTS, static_cast<uint16_t>(inputs));
        put<int16_t>(l->record, GRU_OFFLINE_SCALE, static_cast<int16_t>(scales[0]));
        put<int16_t>(l->record, GRU_OFFLINE_SCALE_W, static_cast<int16_t>(scales[1]));
        put<int16_t>(l->record, GRU_OFFLINE_SCALE_R, static_cast<int16_t>(scales[2]));
        put<uint16_t>(l->record, GRU_OFFLINE_SCALE_INIT_H, static_cast<uint16_t>(scales[3]));
        // The layout differs from the LSTM's: shift_init_h takes bits 15 to 19, which moves the
        // two Q fields up to 20 and 25. The directions go in the separate flags byte. The five-bit
        // limit applies here as well.
        const uint32_t params = static_cast<uint32_t>(p.shift) | static_cast<uint32_t>(p.shift_w) << 5 |
                                static_cast<uint32_t>(p.shift_r) << 10 |
                                static_cast<uint32_t>(p.shift_init_h) << 15 |
                                static_cast<uint32_t>(p.q_accurate) << 20 | static_cast<uint32_t>(p.q_nonlinear) << 25;
        put<uint32_t>(l->record, GRU_OFFLINE_PARAMS, params);
        put<uint8_t>(l->record, GRU_OFFLINE_FLAGS, static_cast<uint8_t>(flags));
    } else {
        l->record.assign(GRU_LEGACY_SIZE, 0);
        put(l->record, 0, opbench::make_head(ORU_LAYER_TYPE_GRU, GRU_LEGACY_SIZE, o.version, o.layer_flags));
        put<int32_t>(l->record, GRU_LEGACY_NUM_NODES, nodes);
        put<int32_t>(l->record, GRU_LEGACY_NUM_INPUTS, inputs);
        put<int32_t>(l->record, GRU_LEGACY_LAYOUT_TYPE, 1);
        put<int32_t>(l->record, GRU_LEGACY_FLAGS, static_cast<int32_t>(flags));
        put<uint32_t>(l->record, GRU_LEGACY_SCALE, static_cast<uint32_t>(scales[0]));
        put<int32_t>(l->record, GRU_LEGACY_SHIFT, p.shift);
        l->scratch_w->offline_tensor->step_size = scales[1];
        l->scratch_r->offline_tensor->step_size = scales[2];
        // The fourth scale rides on the initial_h tensor in the legacy form, so without that
        // tensor neither scale_init_h nor a zero_scale_at of 3 has any effect.
        if (l->initial_h != nullptr) {
            l->initial_h->offline_tensor->step_size = scales[3];
        }
    }
    finish(*l, o);
    return l;
}

}  // namespace recbench

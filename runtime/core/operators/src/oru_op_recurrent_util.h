// Pieces the LSTM and GRU share: record field reads, the statefulness rule,
// strides, the span checks that keep every access of a step inside its
// tensor, and the gate product (product, bias per row, scale).
#pragma once

#include <cstdint>
#include <cstring>

#include "oru_layer.h"
#include "oru_model_format.h"
#include "oru_op_common.h"
#include "oru_op_gemm.h"
#include "oru_result.h"
#include "oru_tensor.h"

namespace oru_recurrent {

template <typename T>
T read_field(const oru_op_layer_offline *record, uint32_t offset)
{
    T v;
    memcpy(&v, reinterpret_cast<const uint8_t *>(record) + offset, sizeof(v));
    return v;
}

// Bits [lo, lo + width) of a record word.
inline int8_t bits(uint32_t word, uint32_t lo, uint32_t width)
{
    return static_cast<int8_t>((word >> lo) & ((1u << width) - 1u));
}

// A current-record layer keeps its state across calls unless the model's
// builder is 5.6 or later and the layer does not carry the stateful flag.
bool stateful_by_builder(const oru_model_header *header, uint32_t layer_flags);
bool default_stateful(const oru_op_layer *layer);
// Whether the layer of `record` (an LSTM or GRU) loads stateful: a current
// record by the rule above, a legacy record never. The memory plan and the
// loader reserve a state area for exactly these layers.
bool record_carries_state(const oru_op_layer_offline *record, const oru_model_header *header);

// Byte stride of logical dimension `dim` (0 when the tensor has no such dim).
int64_t dim_stride(const oru_tensor *t, uint32_t dim);
// Byte stride of the dimension at memory position `pos` (0 outermost).
int64_t pos_stride(const oru_tensor *t, uint32_t pos);

// Logical dimension `dim` (0 when missing).
int32_t dim(const oru_tensor *t, uint32_t d);

// True when `rows` rows of `row_bytes`, `row_stride` apart from `offset`,
// lie inside the tensor's data.
bool span_fits(const oru_tensor *t, int64_t offset, int64_t rows, int64_t row_stride, int64_t row_bytes);

// The bytes of a tensor's data the layers may touch: its elements at their
// byte size, whatever size the descriptor records (a model port's buffer is
// held to no more). 0 for sub-byte elements or dims whose element count
// cannot be formed.
int64_t data_bytes(const oru_tensor_offline *d);

// Where in Y the first step of a direction reads the state of the call
// before: the forward direction from the last time slot, the reverse one
// from the first (in the second direction's place when `both` run).
int64_t first_state_at(const oru_tensor *y, int32_t seq, bool reverse, bool both);

// Fills a tensor with its zero point.
void fill_zero_point(oru_tensor *t);

// The gate products of a step are the layer's own working rows: batch rows
// of G x hidden int32 values, laid end to end. The product writes them so,
// the bias, the scale and the gate loops read them so, and the accelerator
// keeps them so, whatever dims or dims form the descriptor gives the scratch
// tensor: row b lies this many bytes times b from its start.
inline int64_t product_row_bytes(int32_t gates)
{
    return static_cast<int64_t>(gates) * 4;
}

// One gate product of a step: out rows (batch of them, product_row_bytes
// apart) = act x w-transposed (gates rows of w, k long), then the bias
// (when present) added per row with saturation, then every value multiplied
// by `scale` with the rounding shift `shift`, saturating.
struct GateProduct {
    oru_tensor *act;
    int64_t act_offset;
    oru_tensor *w;
    int64_t w_offset;
    const oru_tensor *bias;
    int64_t bias_offset;
    oru_tensor *out;
    int32_t gates;  // gate rows (G x hidden)
    int32_t batch;
    int32_t k;
    int32_t scale;
    int32_t shift;
};
ORU_RESULT gate_product(const GateProduct &p, const Gemm_Helpers *helpers);

// Sizes of one call.
struct Geometry {
    int32_t seq;
    int32_t batch;
    int32_t hidden;
    int32_t in;
    int32_t gates;  // G x hidden
    int32_t dirs;   // directions the call runs
};

// The int32 states a step keeps (output32 of either cell, the LSTM's cell)
// lie end to end: batch rows of hidden values, one block of batch rows per
// step or direction. The reset fills them, the requantization into Y and
// the copy into Y_c read them as one run of values, and the accelerator
// keeps them so; a step writes batch row b at this many bytes times b,
// whatever dimensions the descriptor gives the tensor.
inline int64_t state_row_bytes(int32_t hidden)
{
    return static_cast<int64_t>(hidden) * 4;
}

// output32 holds the signed 32-bit states the layer requantizes into Y (and
// the recurrent product reads back): a tensor recording another element type
// cannot take that path, so it is refused when the layer is prepared.
ORU_RESULT check_output32_type(const char *type, int layer, const oru_tensor *output32);

// The checks both cells share: the record's sizes against W [dirs, gates, in]
// and R [dirs, gates, hidden], x [seq, batch, in], the biases and every Y
// slot a step writes. `type` names the layer type in the failure line.
ORU_RESULT check_shared_geometry(const char *type, int layer, const Geometry &g, const oru_tensor *x,
                                 const oru_tensor *w, const oru_tensor *r, const oru_tensor *bias_w,
                                 const oru_tensor *bias_r, const oru_tensor *y);

// What a call writes of its outputs covers them whole: Y takes one block of
// batch x hidden elements per step and direction (the steps at Y's first
// stride, the second direction at its second), Y_h one such block per
// direction. Any byte beyond those blocks would keep what the caller or an
// earlier call left there, so Y and Y_h must be exactly that many blocks,
// laid end to end. `y_h` may be NULL.
ORU_RESULT check_outputs_whole(const char *type, int layer, const Geometry &g, const oru_tensor *y,
                               const oru_tensor *y_h);

// A scratch tensor that holds `batch` int32 rows of `gates` values end to
// end, as the product writes them and as the gate loops walk them.
bool scratch_fits(const oru_tensor *t, int32_t batch, int32_t gates);

// Where one step reads and writes (byte offsets), and which direction's
// weights and state it uses (0 first, 1 second).
struct StepAt {
    int32_t t;
    int64_t x;
    int64_t h_prev;
    int64_t h;
    int32_t part;
};

// Runs the steps of one call: forward from t = 0 (the previous hidden state
// of the first step is Y's last slot), then reverse from the last step (the
// previous hidden state of the first step is Y's first slot, in the second
// direction's place when both run); after each direction Y_h receives its
// final hidden state (n values).
template <typename Step>
ORU_RESULT run_directions(bool forward, bool reverse, int32_t seq, uint32_t n, const oru_tensor *x, oru_tensor *y,
                          oru_tensor *y_h, Step step)
{
    const int64_t xs = pos_stride(x, 0);
    const int64_t ys = dim_stride(y, 0);
    if (forward) {
        for (int32_t s = 0; s < seq; ++s) {
            const ORU_RESULT ret =
                step(StepAt{s, s * xs, s == 0 ? first_state_at(y, seq, false, false) : (s - 1) * ys, s * ys, 0});
            if (ret != ORU_SUCCESS) {
                return ret;
            }
        }
        if (y_h != nullptr && copy_tensor(y_h, 0, y, static_cast<uint32_t>((seq - 1) * pos_stride(y, 0)), n) != ORU_SUCCESS) {
            return ORU_FAIL;
        }
    }
    if (reverse) {
        const int32_t part = forward ? 1 : 0;
        const int64_t yd = part * dim_stride(y, 1);
        const int64_t first = first_state_at(y, seq, true, forward);
        for (int32_t s = seq - 1; s >= 0; --s) {
            const ORU_RESULT ret = step(StepAt{s, s * xs, s == seq - 1 ? first : (s + 1) * ys + yd, s * ys + yd, part});
            if (ret != ORU_SUCCESS) {
                return ret;
            }
        }
        if (y_h != nullptr && copy_tensor(y_h, static_cast<uint32_t>(part * pos_stride(y_h, 0)), y,
                                          static_cast<uint32_t>(yd), n) != ORU_SUCCESS) {
            return ORU_FAIL;
        }
    }
    return ORU_SUCCESS;
}

// A call that succeeded on a stateful layer: one more call since the state
// was initialised (past the counter's range the state still carries over).
void advance_frame(bool stateful, uint32_t *frame_index);

// The state a stateful layer carries between calls lives in its own memory:
// Y's state slots (the first and the last time slot) are copied there after
// each call and put back before the next, so a caller that pre-fills Y or
// binds a new buffer to it does not change the result. The area lies in the
// online layer area right behind the object (outside the object, whose 16-bit
// `size` could not hold it for a large batch or hidden size); the loader
// reserves it for a stateful layer only and hands it over with bind_state.
// Y's two carried slots as `y` describes them: one time slot of its data
// (data_bytes over the steps), at the first and at the last step, each cut
// to the bytes of Y's data from its offset; the area holds both, 8-aligned.
struct StateSlots {
    uint64_t slot;      // bytes of one time slot; 0 without a usable Y
    int64_t at[2];      // offsets of the first and the last time slot
    uint64_t bytes[2];  // bytes copied at each
    uint64_t area;      // bytes of the state area
};
StateSlots state_slots(const oru_tensor_offline *y);
// Bytes of that area for Y described by `y` (0 without a usable Y).
uint32_t state_area_size(const oru_tensor_offline *y);
// Gives a loaded LSTM or GRU its state area (NULL: none).
void bind_state(oru_op_layer *layer, uint8_t *area, uint32_t bytes);
// A stateful layer's init check: its area holds Y's slots and the state each
// running direction's first step reads lies inside one of them. `type` names
// the layer type in the failure line.
ORU_RESULT check_carried_state(const char *type, int layer, const Geometry &g, bool forward, bool reverse,
                               const oru_tensor *y, uint32_t area_bytes);
// Puts the carried slots back into Y (save = false) or copies them from Y
// (save = true); nothing without an area large enough for Y's two slots.
void carry_state(uint8_t *area, uint32_t area_bytes, oru_tensor *y, bool save);

// The reset entry of both cells: nothing for a stateless layer; else the
// next call starts from initial_h, and an offloaded layer is reset by the
// legacy adaptor.
ORU_RESULT reset_state(oru_op_layer *layer, bool stateful, uint32_t *frame_index);

}  // namespace oru_recurrent

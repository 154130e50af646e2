// LSTM: per time step the input and recurrent products go into the two int32
// scratch tensors, the gates (input, output, forget, cell) are formed in
// place, the cell state is updated in CELL and the int32 hidden state in
// OUTPUT32, which is requantised into Y. Forward, reverse or both directions.
#include <cstdio>

#include "oru_log.h"
#include "oru_op_common.h"
#include "oru_op_recurrent.h"
#include "oru_op_recurrent_util.h"
#include "q_vector_lib.h"

using namespace oru_recurrent;

namespace {

// Gate blocks in one product row. A row holds four blocks of num_nodes values in the order input,
// output, forget, cell, and lstm_step finds them by offset. With 64 nodes a row has 256 values and
// the cell block starts at 192.
constexpr int32_t kGates = 4;

// Plain pointers to the layer's tensors, not owned, collected anew on each call. A member may be
// NULL: the biases, initial_h, initial_c, y_h and y_c are optional in some or all configurations.
// cell, output_w, output_r and output32 are listed among the layer's inputs, yet a run writes to
// them.
struct LstmTensors {
    oru_tensor *x, *w, *r, *bias_w, *bias_r, *initial_h, *initial_c, *cell, *output_w, *output_r, *output32;
    oru_tensor *y, *y_h, *y_c;
};

// Only looks the tensors up and checks nothing, so a missing one comes back as NULL and has to be
// caught before its first use.
LstmTensors lstm_tensors(const oru_op_layer *layer)
{
    LstmTensors t{};
    t.x = oru_op_layer_get_input(layer, LSTM_VANILLA_INPUT);
    t.w = oru_op_layer_get_input(layer, LSTM_VANILLA_W);
    t.r = oru_op_layer_get_input(layer, LSTM_VANILLA_R);
    t.bias_w = oru_op_layer_get_input(layer, LSTM_VANILLA_BIAS_W);
    t.bias_r = oru_op_layer_get_input(layer, LSTM_VANILLA_BIAS_R);
    t.initial_h = oru_op_layer_get_input(layer, LSTM_VANILLA_INITIAL_H);
    t.initial_c = oru_op_layer_get_input(layer, LSTM_VANILLA_INITIAL_C);
    t.cell = oru_op_layer_get_input(layer, LSTM_VANILLA_CELL);
    t.output_w = oru_op_layer_get_input(layer, LSTM_VANILLA_OUTPUT_W);
    t.output_r = oru_op_layer_get_input(layer, LSTM_VANILLA_OUTPUT_R);
    t.output32 = oru_op_layer_get_input(layer, LSTM_VANILLA_OUTPUT32);
    t.y = oru_op_layer_get_output(layer, LSTM_OUTPUT_Y);
    t.y_h = oru_op_layer_get_output(layer, LSTM_OUTPUT_Y_H);
    t.y_c = oru_op_layer_get_output(layer, LSTM_OUTPUT_Y_C);
    return t;
}

// Direction bits and sizes: from W and R when the record names directions,
// else forward with the record's sizes.
ORU_RESULT lstm_directions(Lstm *op, int32_t dir, int32_t nodes, int32_t inputs)
{
    // A non-zero dir means the weights decide the sizes: dimension 2 of R is the node count and
    // dimension 2 of W the input count, and the nodes and inputs arguments are ignored. Both
    // loaders pass a two-bit value, so the narrowing to int8_t loses nothing.
    if (dir != 0) {
        const oru_tensor *w = oru_op_layer_get_input(&op->layer, LSTM_VANILLA_W);
        const oru_tensor *r = oru_op_layer_get_input(&op->layer, LSTM_VANILLA_R);
        ORU_ENSURE(w != nullptr && r != nullptr && w->offline_tensor != nullptr && r->offline_tensor != nullptr,
                   ORU_FAIL, "w or r is null.\n");
        op->flags = static_cast<int8_t>(dir);
        op->num_nodes = dim(r, 2);
        op->num_inputs = dim(w, 2);
    } else {
        op->flags = LSTM_DIR_FORWARD;
        op->num_nodes = nodes;
        op->num_inputs = inputs;
    }
    return ORU_SUCCESS;
}

// Number of state parts per step. A reverse-only layer counts as 1, so its state sits in the first
// part just as a forward-only layer's does; only with both bits set is there a second part.
int32_t lstm_dirs_needed(const Lstm *op)
{
    return (op->flags & LSTM_DIR_FORWARD) != 0 && (op->flags & LSTM_DIR_REVERSE) != 0 ? 2 : 1;
}

// Every access of a call inside its tensor: the record's sizes against the
// weights, the sequence against Y, the state and the scratch tensors.
ORU_RESULT lstm_check_geometry(const Lstm *op, const LstmTensors &t)
{
    // Uses the sizes lstm_directions stored, so a loader must have run before this check.
    const Geometry g{dim(t.x, 0), dim(t.x, 1), op->num_nodes, op->num_inputs, kGates * op->num_nodes,
                     lstm_dirs_needed(op)};
    const int layer = op->layer.layer_index;
    const ORU_RESULT shared = check_shared_geometry("LSTM", layer, g, t.x, t.w, t.r, t.bias_w, t.bias_r, t.y);
    if (shared != ORU_SUCCESS) {
        return shared;
    }
    const ORU_RESULT typed = check_output32_type("LSTM", layer, t.output32);
    if (typed != ORU_SUCCESS) {
        return typed;
    }
    // Byte offset of the last block lstm_step writes in OUTPUT32: last time step, last direction.
    // For 10 steps and two directions that is 9 strides of dimension 0 plus 1 stride of dimension
    // 1. If one batch of rows fits there, the blocks of earlier steps fit too.
    const int64_t d = g.dirs - 1;
    const int64_t out32_at = (g.seq - 1) * dim_stride(t.output32, 0) + d * dim_stride(t.output32, 1);
    // CELL and OUTPUT32 are accessed through int32 pointers, hence the 4-byte element test. CELL
    // needs one row per batch entry and direction but no time dimension, because each step updates
    // it in place.
    const bool ok =
        oru_op_tensor_elem_bytes(t.cell) == 4 && oru_op_tensor_elem_bytes(t.output32) == 4 &&
        span_fits(t.cell, 0, 1, 0, g.dirs * g.batch * state_row_bytes(g.hidden)) &&
        scratch_fits(t.output_w, g.batch, g.gates) && scratch_fits(t.output_r, g.batch, g.gates) &&
        span_fits(t.output32, out32_at, 1, 0, g.batch * state_row_bytes(g.hidden));
    ORU_ENSURE(ok, ORU_FAIL, "LSTM layer %d: cell, scratch or output32 do not hold batch %d, %d nodes, %d direction(s)\n",
               layer, g.batch, g.hidden, g.dirs);
    // Y_c takes a copy of the whole cell.
    ORU_ENSURE(t.y_c == nullptr || oru_op_tensor_elements(t.y_c) == oru_op_tensor_elements(t.cell), ORU_FAIL,
               "LSTM layer %d: Y_c of %u elements does not hold the cell's %u\n", layer,
               oru_op_tensor_elements(t.y_c), oru_op_tensor_elements(t.cell));
    return check_outputs_whole("LSTM", layer, g, t.y, t.y_h);
}

// The state at the start of a call: Y's initial slots and CELL.
ORU_RESULT lstm_init_state(const Lstm *op, const LstmTensors &t)
{
    ORU_ENSURE(t.x != nullptr && t.y != nullptr && t.cell != nullptr && t.output32 != nullptr, ORU_FAIL,
               "Failed initialize lstm h/c\n");
    // n is the hidden state of one direction, batch x nodes elements: 2 x 64 gives 128.
    const int32_t seq = dim(t.x, 0);
    const uint32_t n = static_cast<uint32_t>(dim(t.x, 1) * op->num_nodes);
    if (t.initial_h != nullptr) {
        // The fill has to come before the copies, or it would wipe the initial state. With a
        // single step it is skipped, since the copy for each direction already writes that step's
        // slot.
        if (seq > 1) {
            fill_zero_point(t.y);
        }
        if ((op->flags & LSTM_DIR_FORWARD) != 0) {
            // lstm_step reads the previous hidden state from Y, so the initial state is planted in
            // the Y slot that the first step of this direction reads. No separate first-step case
            // is then needed.
            const int64_t last = first_state_at(t.y, seq, false, false);
            if (copy_tensor(t.y, static_cast<uint32_t>(last), t.initial_h, 0, n) != ORU_SUCCESS) {
                return ORU_FAIL;
            }
        }
        if ((op->flags & LSTM_DIR_REVERSE) != 0) {
            const bool both = lstm_dirs_needed(op) == 2;
            // With both directions the reverse state is the second entry of initial_h; a
            // reverse-only layer has a single entry, at offset 0.
            const int64_t src = both ? pos_stride(t.initial_h, 0) : 0;
            const int64_t dst = first_state_at(t.y, seq, true, both);
            if (copy_tensor(t.y, static_cast<uint32_t>(dst), t.initial_h, static_cast<uint32_t>(src), n) !=
                ORU_SUCCESS) {
                return ORU_FAIL;
            }
        }
    } else {
        // Without initial_h the run starts from a hidden state of zero, which in quantised form is
        // Y's zero point.
        fill_zero_point(t.y);
    }
    // The copy length is initial_c's own element count, so one copy covers the directions it
    // holds.
    if (t.initial_c != nullptr) {
        return copy_tensor(t.cell, 0, t.initial_c, 0, oru_op_tensor_elements(t.initial_c));
    }
    fill_zero_point(t.cell);
    return ORU_SUCCESS;
}

// One step; OUTPUT32 keeps the int32 hidden state of every step.
ORU_RESULT lstm_step(Lstm *op, const LstmTensors &t, const StepAt &at)
{
    const int32_t hidden = op->num_nodes;
    const int32_t gates = kGates * hidden;
    const int32_t batch = dim(t.x, 1);
    const int64_t part = at.part;
    const int64_t gate_row = product_row_bytes(gates);

    // Recurrent product: previous hidden state times this direction's R, plus its bias, into
    // OUTPUT_R. It must be finished before requantize writes the new state, because in a one-step
    // sequence the previous and the new state share the same slot of Y.
    GateProduct rp{t.y, at.h_prev, t.r, part * pos_stride(t.r, 0), t.bias_r,
                   t.bias_r != nullptr ? part * pos_stride(t.bias_r, 0) : 0, t.output_r, gates, batch,
                   hidden, op->requant_scale_r, op->requant_shift_r};
    ORU_RESULT ret = gate_product(rp, &op->helper_1);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    // Input product into OUTPUT_W. helper_1 was chosen for Y with R and helper_2 for X with W in
    // lstm_load2, so the two must not be swapped.
    GateProduct wp{t.x, at.x, t.w, part * pos_stride(t.w, 0), t.bias_w,
                   t.bias_w != nullptr ? part * pos_stride(t.bias_w, 0) : 0, t.output_w, gates, batch,
                   op->num_inputs, op->requant_scale_w, op->requant_shift_w};
    ret = gate_product(wp, &op->helper_2);
    if (ret != ORU_SUCCESS) {
        return ret;
    }

    // qa is the fixed-point format of the gate sums and the cell state, qn that of the sigmoid
    // outputs. Multiplying a qa value by a qn gate and shifting by qn gives qa again. With 20 and
    // 15, a cell of 1.0 (1048576) times a gate of 0.5 (16384), shifted by 15, is 524288, which is
    // 0.5.
    const int32_t qa = op->Q_accurate;
    const int32_t qn = op->Q_nonlinear;
    const int64_t cell_row = state_row_bytes(hidden);
    const int64_t out32 = at.t * dim_stride(t.output32, 0) + part * dim_stride(t.output32, 1);
    const int64_t out32_row = state_row_bytes(hidden);
    // The cell rows of the second direction follow the whole batch of the first, so the directions
    // never touch each other's state.
    uint8_t *cell_base = t.cell->data + part * batch * cell_row;
    for (int32_t b = 0; b < batch; ++b) {
        int32_t *row = reinterpret_cast<int32_t *>(t.output_w->data + b * gate_row);
        int32_t *rec = reinterpret_cast<int32_t *>(t.output_r->data + b * gate_row);
        // Both products are added while still int32; the sum stays in the OUTPUT_W row and frees
        // the OUTPUT_R row for reuse below.
        q_vector_add_s32_vector_s32_inplace_default(row, rec, gates);
        int32_t *g = row + 3 * hidden;
        // The first three blocks become gates in qn. The cell block goes through tanh but stays in
        // qa, so that it can be added to the cell state without rescaling.
        q_vector_sigmoid_inplace_default(row, qa, qn, 3 * hidden);
        q_vector_tanh_inplace_default(g, qa, qa, hidden);
        // The recurrent row is spent: it holds the int16 input, output and
        // forget gates.
        int16_t *gates16 = reinterpret_cast<int16_t *>(rec);
        // Must follow the addition above, which still reads this row. The narrowed gates fit
        // easily: with 64 nodes they take 384 bytes of the 1024 that the int32 values occupied.
        q_vector_conv_x32_x16_default(row, gates16, 3 * hidden);
        const int16_t *i16 = gates16;
        const int16_t *o16 = gates16 + hidden;
        const int16_t *f16 = gates16 + 2 * hidden;
        int32_t *c = reinterpret_cast<int32_t *>(cell_base + b * cell_row);
        // New cell = old cell x forget gate + candidate x input gate. The old cell is scaled in
        // place first, so the order of these three calls matters.
        q_vector_mul_vector_s32_s32_s16_default(c, c, f16, qn, hidden);
        q_vector_mul_vector_s32_s32_s16_default(g, g, i16, qn, hidden);
        q_vector_add_s32_vector_s32_inplace_default(c, g, hidden);
        // The candidate is already part of the cell, so its block is reused for tanh of the new
        // cell. The cell itself must stay unsquashed for the next step.
        q_vector_tanh_default(g, c, qa, qa, hidden);
        int32_t *h32 = reinterpret_cast<int32_t *>(t.output32->data + out32 + b * out32_row);
        q_vector_mul_vector_s32_s32_s16_default(h32, g, o16, qn, hidden);
    }
    // Quantises the batch as one run of batch x nodes values, which relies on the int32 rows lying
    // without gaps. The result in Y is also the hidden state that a later step reads back.
    return requantize(t.y, static_cast<uint32_t>(at.h), t.output32, static_cast<uint32_t>(out32),
                      op->requant_scale, op->requant_shift, t.output32->offline_tensor->zero,
                      t.y->offline_tensor->zero, static_cast<uint32_t>(batch * hidden));
}

ORU_RESULT lstm_run_sequence(Lstm *op, const LstmTensors &t)
{
    const uint32_t n = static_cast<uint32_t>(dim(t.x, 1) * op->num_nodes);
    // run_directions supplies the offsets and the part for each step; the lambda only adds the
    // layer and its tensors.
    const ORU_RESULT ret =
        run_directions((op->flags & LSTM_DIR_FORWARD) != 0, (op->flags & LSTM_DIR_REVERSE) != 0, dim(t.x, 0), n, t.x,
                       t.y, t.y_h, [&](const StepAt &at) { return lstm_step(op, t, at); });
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    // Y_c may share CELL's memory, in which case the final state is already in place. Otherwise it
    // is copied once, after the last step, and not at all if a step failed.
    if (t.y_c != nullptr && t.y_c->data != t.cell->data) {
        return copy_tensor(t.y_c, 0, t.cell, 0, oru_op_tensor_elements(t.cell));
    }
    return ORU_SUCCESS;
}

}  // namespace

uint32_t lstm_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(Lstm);
}

// The two record versions have different layouts, so the version picks the loader before any other
// field is read. A NULL layer, a missing record or another version fails here.
ORU_RESULT lstm_load(oru_op_layer *layer)
{
    const oru_op_layer_offline *head = layer != nullptr ? layer->offline_layer_ptr : nullptr;
    if (head != nullptr && head->version == OFFLINE_LAYER_VERSION_1) {
        return lstm_load_vanilla(layer);
    }
    if (head != nullptr && head->version == OFFLINE_LAYER_VERSION_0) {
        return lstm_load_vanilla_legacy(layer);
    }
    puts("Invalid LSTM offline struct.");
    return ORU_FAIL;
}

ORU_RESULT lstm_load_vanilla(oru_op_layer *layer)
{
    const oru_op_layer_offline *rec = oru_op_get_record(layer, LSTM_OFFLINE_SIZE);
    ORU_ENSURE(rec != nullptr, ORU_FAIL, "Invalid LSTM offline struct.\n");
    Lstm *op = reinterpret_cast<Lstm *>(layer);
    layer->size = static_cast<int16_t>(lstm_online_size(rec, 0));
    // One word packs six fields: bits 0-4, 5-9 and 10-14 are the output, W and R shifts, 15-19
    // Q_accurate, 20-24 Q_nonlinear, 25-26 the direction. For example 0x00F60000 gives Q_accurate
    // 12, Q_nonlinear 15, shifts of 0 and direction 0, which means forward with the record's own
    // sizes.
    const uint32_t params = read_field<uint32_t>(rec, LSTM_OFFLINE_PARAMS);
    const ORU_RESULT ret = lstm_directions(op, bits(params, 25, 2), read_field<uint16_t>(rec, LSTM_OFFLINE_NUM_NODES),
                                           read_field<uint16_t>(rec, LSTM_OFFLINE_NUM_INPUTS));
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    op->requant_shift = bits(params, 0, 5);
    op->requant_shift_w = bits(params, 5, 5);
    op->requant_shift_r = bits(params, 10, 5);
    op->Q_accurate = bits(params, 15, 5);
    op->Q_nonlinear = bits(params, 20, 5);
    op->requant_scale = read_field<int16_t>(rec, LSTM_OFFLINE_SCALE);
    op->requant_scale_w = read_field<int16_t>(rec, LSTM_OFFLINE_SCALE_W);
    op->requant_scale_r = read_field<int16_t>(rec, LSTM_OFFLINE_SCALE_R);
    ORU_ENSURE(op->requant_scale != 0 && op->requant_scale_w != 0 && op->requant_scale_r != 0, ORU_FAIL,
               "LSTM requantization scale cannot be zero.\n");
    // Decides whether lstm_init demands initial tensors and whether lstm_forward continues from
    // the previous call.
    op->is_stateful = default_stateful(layer);
    return ORU_SUCCESS;
}

ORU_RESULT lstm_load_vanilla_legacy(oru_op_layer *layer)
{
    const oru_op_layer_offline *rec = oru_op_get_record(layer, LSTM_LEGACY_SIZE);
    ORU_ENSURE(rec != nullptr, ORU_FAIL, "Invalid LSTM offline struct.\n");
    ORU_ENSURE(read_field<int32_t>(rec, LSTM_LEGACY_LAYOUT_TYPE) == 1, ORU_FAIL, "Unexpected LSTM layout type.\n");
    Lstm *op = reinterpret_cast<Lstm *>(layer);
    layer->size = static_cast<int16_t>(lstm_online_size(rec, 0));
    // The mask keeps the two direction bits; flags of 0x7 would give 3.
    const ORU_RESULT ret = lstm_directions(op, read_field<int8_t>(rec, LSTM_LEGACY_FLAGS) & 0x3,
                                           read_field<int32_t>(rec, LSTM_LEGACY_NUM_NODES),
                                           read_field<int32_t>(rec, LSTM_LEGACY_NUM_INPUTS));
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    // A legacy record has no scales for the two products. They come from the step sizes of the
    // scratch tensors, so those descriptors must exist already at load.
    const oru_tensor *ow = oru_op_layer_get_input(layer, LSTM_VANILLA_OUTPUT_W);
    const oru_tensor *orr = oru_op_layer_get_input(layer, LSTM_VANILLA_OUTPUT_R);
    ORU_ENSURE(ow != nullptr && orr != nullptr && ow->offline_tensor != nullptr && orr->offline_tensor != nullptr,
               ORU_FAIL, "output_w or output_r is null.\n");
    // The cast keeps the low 16 bits, so a stored scale of 65536 becomes 0 and is refused by the
    // check below.
    op->requant_scale = static_cast<int16_t>(read_field<uint32_t>(rec, LSTM_LEGACY_SCALE));
    op->requant_shift = static_cast<int8_t>(read_field<int32_t>(rec, LSTM_LEGACY_SHIFT));
    op->requant_scale_w = static_cast<int16_t>(ow->offline_tensor->step_size);
    op->requant_scale_r = static_cast<int16_t>(orr->offline_tensor->step_size);
    op->requant_shift_w = 0;
    op->requant_shift_r = 0;
    // Fixed formats for legacy layers, where the current record carries them in its parameter
    // word.
    op->Q_accurate = 20;
    op->Q_nonlinear = 15;
    ORU_ENSURE(op->requant_scale != 0 && op->requant_scale_w != 0 && op->requant_scale_r != 0, ORU_FAIL,
               "LSTM requantization scale cannot be zero.\n");
    // A legacy record is stateless (is_stateful stays 0).
    return ORU_SUCCESS;
}

ORU_RESULT lstm_init(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    Lstm *op = reinterpret_cast<Lstm *>(layer);
    const LstmTensors t = lstm_tensors(layer);
    ORU_ENSURE(t.x != nullptr && t.y != nullptr, ORU_FAIL, "Input or output is null.\n");
    // A stateless layer restarts from its initial tensors on every call, so both are required. A
    // stateful one may lack them and then starts from zero points.
    ORU_ENSURE(op->is_stateful || (t.initial_h != nullptr && t.initial_c != nullptr), ORU_FAIL,
               "stateless LSTM initial_h or initial_c is null.\n");
    ORU_ENSURE(layer->input_count == LSTM_VANILLA_NUM_INPUTS, ORU_FAIL, "Invalid number of inputs.\n");
    ORU_ENSURE(t.cell != nullptr && t.output_w != nullptr && t.output_r != nullptr, ORU_FAIL,
               "cell, output_w or output_r is null.\n");
    ORU_ENSURE(t.y_h == nullptr || (oru_tensor_offline_get_elem_size(t.y_h->offline_tensor) ==
                                        oru_tensor_offline_get_elem_size(t.y->offline_tensor) &&
                                    t.y_h->offline_tensor->zero == t.y->offline_tensor->zero),
               ORU_FAIL, "Output and output_h have different quantization parameters\n");
    // Y_c receives the cell's values unconverted, so element size and zero point have to agree.
    ORU_ENSURE(t.y_c == nullptr || (oru_tensor_offline_get_elem_size(t.y_c->offline_tensor) ==
                                        oru_tensor_offline_get_elem_size(t.cell->offline_tensor) &&
                                    t.y_c->offline_tensor->zero == t.cell->offline_tensor->zero),
               ORU_FAIL, "Cell and output_c have different quantization parameters\n");
    ORU_ENSURE(t.output32 != nullptr, ORU_FAIL, "output32 is null.\n");
    ORU_ENSURE(t.w != nullptr && t.r != nullptr && oru_op_tensor_usable(t.x) && oru_op_tensor_usable(t.y), ORU_FAIL,
               "w or r is null.\n");
    // Comes after the NULL checks because the geometry check reads these tensors' dimensions.
    const ORU_RESULT geometry = lstm_check_geometry(op, t);
    if (geometry != ORU_SUCCESS) {
        return geometry;
    }
    // Only a stateful layer takes its hidden state from one call to the next through
    // carried_state, so a stateless one skips this check.
    if (op->is_stateful) {
        const Geometry g{dim(t.x, 0), dim(t.x, 1), op->num_nodes, op->num_inputs, kGates * op->num_nodes,
                         lstm_dirs_needed(op)};
        const ORU_RESULT carried =
            check_carried_state("LSTM", layer->layer_index, g, (op->flags & LSTM_DIR_FORWARD) != 0,
                                (op->flags & LSTM_DIR_REVERSE) != 0, t.y, op->carried_bytes);
        if (carried != ORU_SUCCESS) {
            return carried;
        }
    }
    // Index 0 makes the next lstm_forward set up the state afresh.
    op->frame_index = 0;
    return oru_op_layer_init_base(layer);
}

ORU_RESULT lstm_load2(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    Lstm *op = reinterpret_cast<Lstm *>(layer);
    const LstmTensors t = lstm_tensors(layer);
    // These pairs must match the operands of the two products in lstm_step: previous state with R,
    // then input with W. This has to run before lstm_forward, which uses the helpers without
    // checking them.
    ORU_ENSURE(get_gemm_helpers(t.y, t.r, &op->helper_1) == ORU_SUCCESS, ORU_FAIL, "Failed to get gemm 1 helpers\n");
    ORU_ENSURE(get_gemm_helpers(t.x, t.w, &op->helper_2) == ORU_SUCCESS, ORU_FAIL, "Failed to get gemm 2 helpers\n");
    return ORU_SUCCESS;
}

ORU_RESULT lstm_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    Lstm *op = reinterpret_cast<Lstm *>(layer);
    const LstmTensors t = lstm_tensors(layer);
    if (t.x == nullptr || t.y == nullptr || t.w == nullptr || t.r == nullptr || t.cell == nullptr ||
        t.output_w == nullptr || t.output_r == nullptr || t.output32 == nullptr) {
        return ORU_FAIL;
    }
    // Only the hidden state is restored. The cell state has no copy here: it continues from what
    // the last call left in CELL, so that tensor must keep its contents between calls.
    if (op->is_stateful && op->frame_index != 0) {
        // The state the last call left, whatever the caller left in Y.
        carry_state(op->carried_state, op->carried_bytes, t.y, false);
    }
    if (!op->is_stateful || op->frame_index == 0) {
        const ORU_RESULT ret = lstm_init_state(op, t);
        if (ret != ORU_SUCCESS) {
            return ret;
        }
    }
    const ORU_RESULT ret = lstm_run_sequence(op, t);
    // The frame index and the carried copy change only after a complete run, so a failed call does
    // not replace the saved hidden state.
    if (ret == ORU_SUCCESS) {
        advance_frame(op->is_stateful, &op->frame_index);
        if (op->is_stateful) {
            carry_state(op->carried_state, op->carried_bytes, t.y, true);
        }
    }
    return ret;
}

ORU_RESULT lstm_reset(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    // With the frame index back at 0, the next lstm_forward goes through lstm_init_state instead
    // of restoring the carried state.
    Lstm *op = reinterpret_cast<Lstm *>(layer);
    return reset_state(layer, op->is_stateful, &op->frame_index);
}

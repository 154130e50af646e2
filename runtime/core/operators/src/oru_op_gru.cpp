// GRU (linear-before-reset): per time step the input and recurrent products
// go into g_x and g_h, the update, reset and hidden gates are formed in place
// and the int32 hidden state in output32 (one per direction) is blended and
// requantised into Y. Forward, reverse or both directions.
#include <cstdio>

#include "oru_log.h"
#include "oru_op_common.h"
#include "oru_op_recurrent.h"
#include "oru_op_recurrent_util.h"
#include "q_vector_lib.h"

using namespace oru_recurrent;

namespace {

// Each row of g_x and g_h holds three blocks of num_nodes int32 values in the order update, reset,
// hidden. With 4 nodes a row has 12 values: update from 0, reset from 4, hidden from 8.
constexpr int32_t kGates = 3;

// Pointers looked up from the layer, not owned. The biases, initial_h and y_h may be null. g_x,
// g_h and output32 are attached as inputs, yet gru_step writes to them.
struct GruTensors {
    oru_tensor *x, *w, *bias_w, *r, *bias_r, *initial_h, *g_x, *g_h, *output32;
    oru_tensor *y, *y_h;
};

// Only looks the tensors up and checks nothing, so each caller has to test the entries it
// dereferences.
GruTensors gru_tensors(const oru_op_layer *layer)
{
    GruTensors t{};
    t.x = oru_op_layer_get_input(layer, GRU_INPUT_X);
    t.w = oru_op_layer_get_input(layer, GRU_INPUT_W);
    t.bias_w = oru_op_layer_get_input(layer, GRU_INPUT_BIAS_W);
    t.r = oru_op_layer_get_input(layer, GRU_INPUT_R);
    t.bias_r = oru_op_layer_get_input(layer, GRU_INPUT_BIAS_R);
    t.initial_h = oru_op_layer_get_input(layer, GRU_INPUT_INITIAL_H);
    t.g_x = oru_op_layer_get_input(layer, GRU_INPUT_G_X);
    t.g_h = oru_op_layer_get_input(layer, GRU_INPUT_G_H);
    t.output32 = oru_op_layer_get_input(layer, GRU_INPUT_OUTPUT32);
    t.y = oru_op_layer_get_output(layer, GRU_OUTPUT_Y);
    t.y_h = oru_op_layer_get_output(layer, GRU_OUTPUT_Y_H);
    return t;
}

// Tests for "not reverse" rather than "forward", so a dir_flags value that is neither single
// direction makes both this and gru_runs_reverse true. That is how a two-direction layer is
// recognised.
bool gru_runs_forward(const Gru *op)
{
    return op->dir_flags != GRU_DIR_REVERSE;
}

bool gru_runs_reverse(const Gru *op)
{
    return op->dir_flags != GRU_DIR_FORWARD;
}

// The count sizes the geometry checks and tells gru_init_state whether the reverse pass has a
// second state block or uses the first one.
int32_t gru_dirs_needed(const Gru *op)
{
    return gru_runs_forward(op) && gru_runs_reverse(op) ? 2 : 1;
}

// linear_before_reset, direction and sizes from the flags: from W and R when
// the flags name directions, else forward with the record's sizes.
ORU_RESULT gru_directions(Gru *op, uint32_t flags, int32_t nodes, int32_t inputs)
{
    op->linear_before_reset = static_cast<int8_t>(flags & GRU_LINEAR_BEFORE_RESET);
    // The direction sits in bits 1 to 3; other bits are masked off. Flags of 0x5, for example,
    // give a dir of 4.
    const uint32_t dir = flags & 0xEu;
    if (dir != 0) {
        const oru_tensor *w = oru_op_layer_get_input(&op->layer, GRU_INPUT_W);
        const oru_tensor *r = oru_op_layer_get_input(&op->layer, GRU_INPUT_R);
        ORU_ENSURE(w != nullptr && r != nullptr && w->offline_tensor != nullptr && r->offline_tensor != nullptr,
                   ORU_FAIL, "w or r is null.\n");
        op->dir_flags = static_cast<int8_t>(dir);
        // With a direction named, the record's sizes are ignored: the node count comes from axis 2
        // of R and the input count from axis 2 of W.
        op->num_nodes = dim(r, 2);
        op->num_inputs = dim(w, 2);
    } else {
        op->dir_flags = GRU_DIR_FORWARD;
        op->num_nodes = nodes;
        op->num_inputs = inputs;
    }
    // Only the linear-before-reset cell has a fixed-point form: refuse the
    // other here rather than fail every call.
    ORU_ENSURE(op->linear_before_reset != 0, ORU_FAIL, "No fixed-point support for linear-after-reset case.\n");
    return ORU_SUCCESS;
}

// A zero multiplier would wipe out the value it scales. The initial_h scale is tested only when
// that tensor is attached, because only gru_init_state uses it, and only in that case.
ORU_RESULT gru_check_scales(const Gru *op)
{
    const bool init_h = oru_op_layer_get_input(&op->layer, GRU_INPUT_INITIAL_H) != nullptr;
    ORU_ENSURE(op->requant_scale != 0 && op->requant_scale_w != 0 && op->requant_scale_r != 0 &&
                   (!init_h || op->requant_scale_init_h != 0),
               ORU_FAIL, "GRU requantization scale cannot be zero, layer ID: %u.\n",
               static_cast<unsigned>(op->layer.layer_index));
    return ORU_SUCCESS;
}

// Compares the attached buffers with the sizes the step will use. gru_step then works through raw
// int32 pointers with no bounds checks of its own, so this has to pass first.
ORU_RESULT gru_check_geometry(const Gru *op, const GruTensors &t)
{
    // X has time steps on axis 0 and batch on axis 1. The gate width is the full row of three
    // blocks, so 4 nodes give 12.
    const Geometry g{dim(t.x, 0), dim(t.x, 1), op->num_nodes, op->num_inputs, kGates * op->num_nodes,
                     gru_dirs_needed(op)};
    const int layer = op->layer.layer_index;
    const ORU_RESULT shared = check_shared_geometry("GRU", layer, g, t.x, t.w, t.r, t.bias_w, t.bias_r, t.y);
    if (shared != ORU_SUCCESS) {
        return shared;
    }
    // Byte offset of the last direction's state: 0 for one direction, one stride along axis 1 for
    // two. If the batch rows fit from there, the earlier direction's block starts in range too.
    const int64_t out32_at = (g.dirs - 1) * dim_stride(t.output32, 1);
    const bool ok = scratch_fits(t.g_x, g.batch, g.gates) && scratch_fits(t.g_h, g.batch, g.gates) &&
                    oru_op_tensor_elem_bytes(t.output32) == 4 &&
                    span_fits(t.output32, out32_at, 1, 0, g.batch * state_row_bytes(g.hidden));
    ORU_ENSURE(ok, ORU_FAIL, "GRU layer %d: g_x, g_h or output32 do not hold batch %d, %d nodes, %d direction(s)\n",
               layer, g.batch, g.hidden, g.dirs);
    return check_outputs_whole("GRU", layer, g, t.y, t.y_h);
}

// The state at the start of a call: Y's initial slots and the int32 state of
// each direction in output32, both from initial_h (or the zero points).
ORU_RESULT gru_init_state(const Gru *op, const GruTensors &t)
{
    ORU_ENSURE(t.x != nullptr && t.y != nullptr && t.output32 != nullptr, ORU_FAIL, "Failed initialize gru h\n");
    const int32_t seq = dim(t.x, 0);
    // Elements in one direction's state over the whole batch: batch 2 with 8 nodes gives 16.
    const uint32_t n = static_cast<uint32_t>(dim(t.x, 1) * op->num_nodes);
    // A quantised zero is stored as the tensor's zero point, so filling both tensors with theirs
    // starts every direction from a zero state.
    if (t.initial_h == nullptr) {
        fill_zero_point(t.y);
        fill_zero_point(t.output32);
        return ORU_SUCCESS;
    }
    // This has to come before the seeding loop, since filling Y afterwards would erase the copied
    // initial state.
    if (seq > 1) {
        fill_zero_point(t.y);
    }
    const int16_t h_zero = t.initial_h->offline_tensor->zero;
    const int16_t o_zero = t.output32->offline_tensor->zero;
    // (source offset in initial_h, Y offset, output32 offset) per direction.
    struct Seed {
        int64_t src, y, out32;
    };
    // One entry per direction that runs, so two are enough.
    Seed seeds[2];
    int32_t count = 0;
    if (gru_runs_forward(op)) {
        seeds[count++] = Seed{0, first_state_at(t.y, seq, false, false), 0};
    }
    if (gru_runs_reverse(op)) {
        const bool both = gru_dirs_needed(op) == 2;
        const int64_t y_at = first_state_at(t.y, seq, true, both);
        // When both directions run, reverse takes the second block of initial_h (axis 0) and of
        // output32 (axis 1). When it runs alone, its state is in the first block, at offset 0.
        seeds[count++] = both ? Seed{pos_stride(t.initial_h, 0), y_at, dim_stride(t.output32, 1)} : Seed{0, y_at, 0};
    }
    for (int32_t i = 0; i < count; ++i) {
        const Seed &s = seeds[i];
        // The state is kept twice: in Y, where the recurrent product reads it, and as int32 in
        // output32, where the blend reads it. Both are seeded from the same source elements so
        // that they describe the same state.
        if (copy_tensor(t.y, static_cast<uint32_t>(s.y), t.initial_h, static_cast<uint32_t>(s.src), n) !=
                ORU_SUCCESS ||
            requantize(t.output32, static_cast<uint32_t>(s.out32), t.initial_h, static_cast<uint32_t>(s.src),
                       op->requant_scale_init_h, op->requant_shift_init_h, h_zero, o_zero, n) != ORU_SUCCESS) {
            return ORU_FAIL;
        }
    }
    return ORU_SUCCESS;
}

// One step; output32 holds one int32 state per direction, updated in place.
ORU_RESULT gru_step(Gru *op, const GruTensors &t, const StepAt &at)
{
    // The order in this step is fixed: both products first, then the gates, then the blend in
    // output32, and last the requantised copy in Y.
    const int32_t hidden = op->num_nodes;
    const int32_t gates = kGates * hidden;
    const int32_t batch = dim(t.x, 1);
    const int64_t part = at.part;
    const int64_t gate_row = product_row_bytes(gates);

    // part selects the direction's block in W and in the bias. The bias stride is taken only when
    // a bias exists, because that tensor may be null.
    GateProduct wp{t.x, at.x, t.w, part * pos_stride(t.w, 0), t.bias_w,
                   t.bias_w != nullptr ? part * pos_stride(t.bias_w, 0) : 0, t.g_x, gates, batch,
                   op->num_inputs, op->requant_scale_w, op->requant_shift_w};
    ORU_RESULT ret = gate_product(wp, &op->helpers_1);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    ORU_ENSURE(op->linear_before_reset != 0, ORU_FAIL, "No fixed-point support for linear-after-reset case.\n");
    // The previous state is read from Y at h_prev, not from output32, so it must already have been
    // seeded there or written by an earlier step.
    GateProduct rp{t.y, at.h_prev, t.r, part * pos_stride(t.r, 0), t.bias_r,
                   t.bias_r != nullptr ? part * pos_stride(t.bias_r, 0) : 0, t.g_h, gates, batch, hidden,
                   op->requant_scale_r, op->requant_shift_r};
    ret = gate_product(rp, &op->helpers_2);
    if (ret != ORU_SUCCESS) {
        return ret;
    }

    const int32_t qa = op->Q_accurate;
    // qn is given to the sigmoid and to every multiplication by z16 or r16. These must stay in
    // agreement, or the gates would be applied at the wrong scale.
    const int32_t qn = op->Q_nonlinear;
    const int64_t out32_row = state_row_bytes(hidden);
    const int64_t out32 = part * dim_stride(t.output32, 1);
    for (int32_t b = 0; b < batch; ++b) {
        int32_t *zx = reinterpret_cast<int32_t *>(t.g_x->data + b * gate_row);
        int32_t *zh = reinterpret_cast<int32_t *>(t.g_h->data + b * gate_row);
        int32_t *n = zx + 2 * hidden;
        int32_t *nh = zh + 2 * hidden;
        // The update and reset blocks are adjacent, so one call covers both. The hidden block is
        // left out because its recurrent part must first be multiplied by the reset gate.
        q_vector_add_s32_vector_s32_inplace_default(zx, zh, 2 * hidden);
        q_vector_sigmoid_inplace_default(zx, qa, qn, 2 * hidden);
        // The recurrent update and reset blocks are spent: they hold the
        // int16 z and r gates.
        int16_t *zr16 = reinterpret_cast<int16_t *>(zh);
        // The narrowed gates take half the space of the blocks they replace. With 4 nodes, 8 int16
        // values fill bytes 0 to 15 of the zh row, while nh starts at byte 32 and is still intact
        // for the next multiplication.
        q_vector_conv_x32_x16_default(zx, zr16, 2 * hidden);
        const int16_t *z16 = zr16;
        const int16_t *r16 = zr16 + hidden;
        // This is what linear-before-reset means: the reset gate scales the finished recurrent
        // product, bias included, instead of the state that went into it.
        q_vector_mul_vector_s32_s32_s16_default(nh, nh, r16, qn, hidden);
        q_vector_add_s32_vector_s32_inplace_default(n, nh, hidden);
        q_vector_tanh_inplace_default(n, qa, qa, hidden);
        int32_t *h32 = reinterpret_cast<int32_t *>(t.output32->data + out32 + b * out32_row);
        // The next four calls compute z * h + (1 - z) * n without forming 1 - z. With z = 0.25, h
        // = 8 and n = 4, h32 becomes 2, then 6, n becomes 1, and the result is 5.
        q_vector_mul_vector_s32_s32_s16_default(h32, h32, z16, qn, hidden);
        q_vector_add_s32_vector_s32_inplace_default(h32, n, hidden);
        // Overwrites n, so it must follow the addition of the unscaled n to h32.
        q_vector_mul_vector_s32_s32_s16_default(n, n, z16, qn, hidden);
        q_vector_sub_vector_sat_inplace_default(h32, n, hidden);
    }
    // Y receives the rounded state, while output32 keeps the int32 one for the next blend.
    // Rounding in Y therefore reaches later steps only through the recurrent product.
    return requantize(t.y, static_cast<uint32_t>(at.h), t.output32, static_cast<uint32_t>(out32),
                      op->requant_scale, op->requant_shift, t.output32->offline_tensor->zero,
                      t.y->offline_tensor->zero, static_cast<uint32_t>(batch * hidden));
}

}  // namespace

uint32_t gru_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(Gru);
}

ORU_RESULT gru_load(oru_op_layer *layer)
{
    const oru_op_layer_offline *head = layer != nullptr ? layer->offline_layer_ptr : nullptr;
    // The version picks the record layout. A null layer or record, or an unknown version, falls
    // through to the error below.
    if (head != nullptr && head->version == OFFLINE_LAYER_VERSION_1) {
        return load_from_gru_offline(layer);
    }
    if (head != nullptr && head->version == OFFLINE_LAYER_VERSION_0) {
        return load_from_gru_offline_legacy(layer);
    }
    printf("invalid GRU offline struct, layer ID: %u.\n", layer != nullptr ? layer->layer_index : 0u);
    return ORU_FAIL;
}

ORU_RESULT load_from_gru_offline(oru_op_layer *layer)
{
    const oru_op_layer_offline *rec = oru_op_get_record(layer, GRU_OFFLINE_SIZE);
    ORU_ENSURE(rec != nullptr, ORU_FAIL, "invalid GRU offline struct, layer ID: %u.\n",
               layer != nullptr ? layer->layer_index : 0u);
    // The Gru object starts with its layer, so the same pointer serves both views. The memory
    // behind it must span gru_online_size bytes, not just the base layer.
    Gru *op = reinterpret_cast<Gru *>(layer);
    layer->size = static_cast<int16_t>(gru_online_size(rec, 0));
    const ORU_RESULT ret = gru_directions(op, read_field<uint8_t>(rec, GRU_OFFLINE_FLAGS),
                                          read_field<uint16_t>(rec, GRU_OFFLINE_NUM_NODES),
                                          read_field<uint16_t>(rec, GRU_OFFLINE_NUM_INPUTS));
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    const uint32_t params = read_field<uint32_t>(rec, GRU_OFFLINE_PARAMS);
    op->requant_scale = read_field<int16_t>(rec, GRU_OFFLINE_SCALE);
    op->requant_scale_w = read_field<int16_t>(rec, GRU_OFFLINE_SCALE_W);
    op->requant_scale_r = read_field<int16_t>(rec, GRU_OFFLINE_SCALE_R);
    op->requant_scale_init_h = read_field<uint16_t>(rec, GRU_OFFLINE_SCALE_INIT_H);
    // params packs six 5-bit fields upwards from bit 0. A value of 0x1F400000, for example, gives
    // Q_accurate 20, Q_nonlinear 15 and four zero shifts.
    op->requant_shift = bits(params, 0, 5);
    op->requant_shift_w = bits(params, 5, 5);
    op->requant_shift_r = bits(params, 10, 5);
    op->requant_shift_init_h = bits(params, 15, 5);
    op->Q_accurate = bits(params, 20, 5);
    op->Q_nonlinear = bits(params, 25, 5);
    const ORU_RESULT scales = gru_check_scales(op);
    if (scales != ORU_SUCCESS) {
        return scales;
    }
    op->is_stateful = default_stateful(layer);
    return ORU_SUCCESS;
}

ORU_RESULT load_from_gru_offline_legacy(oru_op_layer *layer)
{
    const oru_op_layer_offline *rec = oru_op_get_record(layer, GRU_LEGACY_SIZE);
    ORU_ENSURE(rec != nullptr, ORU_FAIL, "invalid GRU offline struct, layer ID: %u.\n",
               layer != nullptr ? layer->layer_index : 0u);
    Gru *op = reinterpret_cast<Gru *>(layer);
    layer->size = static_cast<int16_t>(gru_online_size(rec, 0));
    const ORU_RESULT ret = gru_directions(op, static_cast<uint32_t>(read_field<int32_t>(rec, GRU_LEGACY_FLAGS)),
                                          read_field<int32_t>(rec, GRU_LEGACY_NUM_NODES),
                                          read_field<int32_t>(rec, GRU_LEGACY_NUM_INPUTS));
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    const oru_tensor *g_x = oru_op_layer_get_input(layer, GRU_INPUT_G_X);
    const oru_tensor *g_h = oru_op_layer_get_input(layer, GRU_INPUT_G_H);
    if (g_x == nullptr || g_h == nullptr || g_x->offline_tensor == nullptr || g_h->offline_tensor == nullptr) {
        return ORU_FAIL;
    }
    // The step sizes of g_x and g_h serve as the product scales in this layout, so a zero is
    // refused here with the tensor's index in the message.
    ORU_ENSURE(g_x->offline_tensor->step_size != 0, ORU_FAIL, "Invalid zero step size: type = %d, index = %d.\n",
               static_cast<int>(layer->type), static_cast<int>(GRU_INPUT_G_X));
    ORU_ENSURE(g_h->offline_tensor->step_size != 0, ORU_FAIL, "Invalid zero step size: type = %d, index = %d.\n",
               static_cast<int>(layer->type), static_cast<int>(GRU_INPUT_G_H));
    // These casts narrow the value, and gru_check_scales tests the results at the end, so a scale
    // that turns into zero here still fails the load.
    op->requant_scale_w = static_cast<int16_t>(g_x->offline_tensor->step_size);
    op->requant_scale_r = static_cast<int16_t>(g_h->offline_tensor->step_size);
    op->requant_scale = static_cast<int16_t>(read_field<uint32_t>(rec, GRU_LEGACY_SCALE));
    op->requant_shift = static_cast<int8_t>(read_field<int32_t>(rec, GRU_LEGACY_SHIFT));
    op->requant_shift_w = 0;
    op->requant_shift_r = 0;
    const oru_tensor *init_h = oru_op_layer_get_input(layer, GRU_INPUT_INITIAL_H);
    op->requant_scale_init_h =
        static_cast<uint16_t>(init_h != nullptr && init_h->offline_tensor != nullptr ? init_h->offline_tensor->step_size
                                                                                     : 1);
    op->requant_shift_init_h = 0;
    // Both Q values are constants here, whereas the newer layout reads them from params.
    op->Q_accurate = 20;
    op->Q_nonlinear = 15;
    // A legacy record is stateless (is_stateful stays 0).
    return gru_check_scales(op);
}

ORU_RESULT gru_init(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    Gru *op = reinterpret_cast<Gru *>(layer);
    const GruTensors t = gru_tensors(layer);
    ORU_ENSURE(t.x != nullptr && t.y != nullptr, ORU_FAIL, "Input or output is null.\n");
    ORU_ENSURE(t.g_x != nullptr && t.g_h != nullptr, ORU_FAIL, "g_x or g_h is null.\n");
    // A stateful layer may begin from zero points, but a stateless one needs initial_h because it
    // restarts from it on every call.
    ORU_ENSURE(op->is_stateful || t.initial_h != nullptr, ORU_FAIL, "stateless GRU initial_h is null.\n");
    ORU_ENSURE(t.output32 != nullptr || (layer->flags & ORU_LAYER_FLAG_OFFLOAD) != 0, ORU_FAIL,
               "output32 is null.\n");
    // An offloaded layer skips all the buffer checks below and may even lack output32.
    if ((layer->flags & ORU_LAYER_FLAG_OFFLOAD) == 0) {
        ORU_ENSURE(t.w != nullptr && t.r != nullptr && oru_op_tensor_usable(t.x) && oru_op_tensor_usable(t.y),
                   ORU_FAIL, "w or r is null.\n");
        const ORU_RESULT typed = check_output32_type("GRU", layer->layer_index, t.output32);
        if (typed != ORU_SUCCESS) {
            return typed;
        }
        const ORU_RESULT geometry = gru_check_geometry(op, t);
        if (geometry != ORU_SUCCESS) {
            return geometry;
        }
        // Only a stateful layer saves state between calls, so only then must the carried-state
        // buffer match the geometry.
        if (op->is_stateful) {
            const Geometry g{dim(t.x, 0), dim(t.x, 1), op->num_nodes, op->num_inputs, kGates * op->num_nodes,
                             gru_dirs_needed(op)};
            const ORU_RESULT carried = check_carried_state("GRU", layer->layer_index, g, gru_runs_forward(op),
                                                           gru_runs_reverse(op), t.y, op->carried_bytes);
            if (carried != ORU_SUCCESS) {
                return carried;
            }
        }
    }
    // Index 0 makes the next gru_forward seed the state instead of restoring a carried one.
    op->frame_index = 0;
    return oru_op_layer_init_base(layer);
}

ORU_RESULT gru_load2(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    Gru *op = reinterpret_cast<Gru *>(layer);
    const GruTensors t = gru_tensors(layer);
    // One helper set per product: X with W, and Y with R, since the recurrent product reads the
    // state from Y. get_gemm_helpers refuses null tensors and unsupported type pairs. gru_step
    // passes both sets to gate_product, so this must succeed before gru_forward runs.
    if (get_gemm_helpers(t.x, t.w, &op->helpers_1) != ORU_SUCCESS ||
        get_gemm_helpers(t.y, t.r, &op->helpers_2) != ORU_SUCCESS) {
        return ORU_FAIL;
    }
    return ORU_SUCCESS;
}

ORU_RESULT gru_forward(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    Gru *op = reinterpret_cast<Gru *>(layer);
    const GruTensors t = gru_tensors(layer);
    if (t.x == nullptr || t.y == nullptr || t.w == nullptr || t.r == nullptr || t.g_x == nullptr ||
        t.g_h == nullptr || t.output32 == nullptr) {
        return ORU_FAIL;
    }
    // A stateless layer starts every call from initial_h, in Y and in the
    // int32 state the blend reads.
    if (op->is_stateful && op->frame_index != 0) {
        // The state the last call left, whatever the caller left in Y.
        carry_state(op->carried_state, op->carried_bytes, t.y, false);
    }
    // Later calls of a stateful layer skip the seeding. Y's state has just been restored, but the
    // int32 state is used as it stands in output32, so that buffer must keep its contents between
    // calls.
    if (!op->is_stateful || op->frame_index == 0) {
        const ORU_RESULT ret = gru_init_state(op, t);
        if (ret != ORU_SUCCESS) {
            return ret;
        }
    }
    const uint32_t n = static_cast<uint32_t>(dim(t.x, 1) * op->num_nodes);
    // run_directions supplies the offsets for each step, and the lambda binds them to this layer's
    // tensors.
    const ORU_RESULT ret = run_directions(gru_runs_forward(op), gru_runs_reverse(op), dim(t.x, 0), n, t.x, t.y,
                                          t.y_h, [&](const StepAt &at) { return gru_step(op, t, at); });
    // The frame index and the carried copy change only after success, so a failed call leaves the
    // previously saved state in place.
    if (ret == ORU_SUCCESS) {
        advance_frame(op->is_stateful, &op->frame_index);
        if (op->is_stateful) {
            carry_state(op->carried_state, op->carried_bytes, t.y, true);
        }
    }
    return ret;
}

ORU_RESULT gru_reset(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    Gru *op = reinterpret_cast<Gru *>(layer);
    // gru_forward seeds again once frame_index is 0, which is why the reset is handed that field.
    return reset_state(layer, op->is_stateful, &op->frame_index);
}

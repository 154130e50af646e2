// Runtime layers of every type the legacy translation accepts, small and valid
// for the online HAL, and the table of what each becomes.
#pragma once

#include "oru_op_matmul.h"
#include "oru_op_qmath.h"
#include "oru_op_recurrent.h"
#include "oru_op_reduce.h"
#include "oru_op_superconv.h"
#include "oru_op_superdeconv.h"
#include "oru_op_superelem.h"
#include "oru_op_supergemm.h"
#include "oru_op_superpool.h"
#include "kesu_hal_legacy_conv.h"
#include "kesu_hal_legacy_rnn.h"
#include "kesu_hal_legacy_sm_ln.h"
#include "translate_fixture.h"

namespace adaptor_translate_test {

// One time step: multi-step LSTM ops place their context extension off its
// 8-byte alignment inside the online HAL (reported separately).
constexpr int32_t kH = 16, kI = 16, kS = 1;

// Puts c into kernel entry 0 and k into the two after it, although ndim is 2. Fields not written
// here keep the zero that Model::layer gave the object.
inline void set_window(PoolingParam &p, int32_t c, int32_t k, int32_t stride = 1) {
    p.ndim = 2;
    p.group = 1;
    p.kernel[0] = c, p.kernel[1] = p.kernel[2] = k;
    for (int i = 0; i < 3; i++) p.stride[i] = stride, p.dilation[i] = 1;
}

// Convolution weights behind their 12-byte metadata (channel-sliced, rows not padded).
inline oru_tensor *conv_weight(Model &m, const std::vector<int32_t> &dims) {
    oru_tensor *w = m.tensor(dims, ORU_DATA_TYPE_S8, kConst | 0x10000000u, ORU_DIMS_FORM_NWHC, 12);
    // Model::tensor puts data 64 bytes into its buffer. Going back 12 uses that front room: the
    // metadata begins at byte 52 and the first weight at byte 64. The 12 extra bytes requested
    // above keep the tensor's size covering both, 2304 + 12 = 2316 for dims of 16, 16, 3, 3.
    w->data -= 12;  // the weights behind the metadata start aligned
    auto *meta = reinterpret_cast<hal_legacy::kesu_hal_conv_wgt_metadata *>(w->data);
    meta->chan_slice_format = 1;
    return w;
}

// Inputs are set by position in a vector of nulls, so one not assigned here is absent. The initial
// states are left out this way, and a recurrent test adds them afterwards. Weights and biases have
// 4 * kH = 64 rows.
inline oru_op_layer *make_lstm(Model &m) {
    std::vector<oru_tensor *> in(LSTM_VANILLA_NUM_INPUTS, nullptr);
    in[LSTM_VANILLA_INPUT] = m.tensor({kS, 1, kI});
    in[LSTM_VANILLA_W] = m.tensor({4 * kH, kI}, ORU_DATA_TYPE_S8, kConst);
    in[LSTM_VANILLA_R] = m.tensor({4 * kH, kH}, ORU_DATA_TYPE_S8, kConst);
    in[LSTM_VANILLA_BIAS_W] = m.tensor({4 * kH}, ORU_DATA_TYPE_S32, kConst);
    in[LSTM_VANILLA_BIAS_R] = m.tensor({4 * kH}, ORU_DATA_TYPE_S32, kConst);
    in[LSTM_VANILLA_CELL] = m.tensor({1, kH}, ORU_DATA_TYPE_S32);
    in[LSTM_VANILLA_OUTPUT_W] = m.tensor({1, 4 * kH}, ORU_DATA_TYPE_S32);
    in[LSTM_VANILLA_OUTPUT_R] = m.tensor({1, 4 * kH}, ORU_DATA_TYPE_S32);
    in[LSTM_VANILLA_OUTPUT32] = m.tensor({kS, 1, 1, kH}, ORU_DATA_TYPE_S32);
    Lstm *l = m.layer<Lstm>(ORU_LAYER_TYPE_LSTM, in, {m.tensor({kS, 1, 1, kH})});
    l->num_nodes = kH, l->num_inputs = kI;
    // This is the Lstm object's own flags field; the offload flag set by Model::layer lies in
    // l->layer and stays as it is.
    l->flags = LSTM_DIR_FORWARD;
    l->requant_scale = 1, l->requant_scale_w = 4, l->requant_scale_r = 4;
    l->requant_shift = 8, l->requant_shift_w = 3, l->requant_shift_r = 2;
    l->Q_accurate = 16, l->Q_nonlinear = 15;
    return &l->layer;
}

// Works like make_lstm but with three groups of kH, so weights and biases have 48 rows. Eight of
// the nine entries are set; the initial state's stays null, and the test expects a null initial_h.
inline oru_op_layer *make_gru(Model &m) {
    std::vector<oru_tensor *> in(9, nullptr);
    in[GRU_INPUT_X] = m.tensor({kS, 1, kI});
    in[GRU_INPUT_W] = m.tensor({3 * kH, kI}, ORU_DATA_TYPE_S8, kConst);
    in[GRU_INPUT_BIAS_W] = m.tensor({3 * kH}, ORU_DATA_TYPE_S32, kConst);
    in[GRU_INPUT_R] = m.tensor({3 * kH, kH}, ORU_DATA_TYPE_S8, kConst);
    in[GRU_INPUT_BIAS_R] = m.tensor({3 * kH}, ORU_DATA_TYPE_S32, kConst);
    in[GRU_INPUT_G_X] = m.tensor({1, 3 * kH}, ORU_DATA_TYPE_S32);
    in[GRU_INPUT_G_H] = m.tensor({1, 3 * kH}, ORU_DATA_TYPE_S32);
    in[GRU_INPUT_OUTPUT32] = m.tensor({kS, 1, 1, kH}, ORU_DATA_TYPE_S32);
    Gru *l = m.layer<Gru>(ORU_LAYER_TYPE_GRU, in, {m.tensor({kS, 1, 1, kH})});
    l->num_nodes = kH, l->num_inputs = kI;
    l->dir_flags = GRU_DIR_FORWARD;
    l->requant_scale = 1, l->requant_scale_w = 4, l->requant_scale_r = 4, l->requant_scale_init_h = 1;
    l->requant_shift = 8, l->requant_shift_w = 3, l->requant_shift_r = 2, l->requant_shift_init_h = 1;
    l->Q_accurate = 16, l->Q_nonlinear = 15;
    return &l->layer;
}

// The quantisation values go into the GRAPH record, not the Softmax object. record() copies type
// and index from the layer, so the layer has to be built first.
inline oru_op_layer *make_softmax(Model &m) {
    Softmax *l = m.layer<Softmax>(ORU_LAYER_TYPE_SOFTMAX, {m.tensor({4, 16})}, {m.tensor({4, 16})});
    Softmax_Offline *r = m.record<Softmax_Offline>(&l->base);
    r->axis = 1;
    r->exp_in_q = 14, r->exp_out_q = 13;
    // Shifts 4 and 17 both fit 5 bits. The softmax shift test changes one and expects the other to
    // keep the value given here, so the two places must agree.
    r->exp_in_requant_scale = 3, r->exp_in_requant_shift = 4;
    r->mul_out_requant_scale = 5, r->mul_out_requant_shift = 17, r->mul_out_requant_offset = -3;
    return &l->base;
}

inline oru_op_layer *make_global_avgpool(Model &m) {
    GlobalAveragePool *l = m.layer<GlobalAveragePool>(
        ORU_LAYER_TYPE_GLOBAL_AVERAGE_POOL, {m.tensor({1, 16, 4, 6}, ORU_DATA_TYPE_S8, kAct, ORU_DIMS_FORM_CSF8)},
        {m.tensor({1, 16, 1, 1}, ORU_DATA_TYPE_S8, kAct, ORU_DIMS_FORM_CSF8)});
    return &l->layer;
}

// Used by the builders here that set props: no dequantisation and no fused activation, only
// quantisation with a small fixed scale and shift.
inline SuperLayerProps quant_props() {
    SuperLayerProps p = props_of(DEQUANT_MODE_NONE, 1, ORU_FUSED_ACTIVATION_DISABLED);
    p.quant_scale = 1, p.quant_shift = 4, p.quant_offset = 0;
    return p;
}

// A 3 by 3 window with stride 1 and no padding takes each side from 8 to 8 - 3 + 1 = 6. The bias
// has one S32 value for each of the 16 output channels; it is input 2, but the table expects no
// slot for it.
inline oru_op_layer *make_superconv(Model &m) {
    oru_tensor *in = m.tensor({1, 16, 8, 8}, ORU_DATA_TYPE_S8, kAct, ORU_DIMS_FORM_NWHC);
    oru_tensor *w = conv_weight(m, {16, 16, 3, 3});
    oru_tensor *bias = m.tensor({16}, ORU_DATA_TYPE_S32, kConst);
    SuperConv *l = m.layer<SuperConv>(ORU_LAYER_TYPE_SUPERCONV_v5, {in, w, bias},
                                      {m.tensor({1, 16, 6, 6}, ORU_DATA_TYPE_S8, kAct, ORU_DIMS_FORM_NWHC)});
    set_window(l->param, 16, 3);
    l->props = quant_props();
    return &l->layer;
}

// With a 2 by 2 window and stride 2 each side grows from 4 to (4 - 1) * 2 + 2 = 8.
inline oru_op_layer *make_superdeconv(Model &m) {
    oru_tensor *in = m.tensor({1, 16, 4, 4}, ORU_DATA_TYPE_S8, kAct, ORU_DIMS_FORM_NWHC);
    oru_tensor *w = conv_weight(m, {16, 16, 2, 2});
    SuperDeConv *l = m.layer<SuperDeConv>(ORU_LAYER_TYPE_SUPERDECONV_v5, {in, w, m.tensor({16}, ORU_DATA_TYPE_S32, kConst)},
                                          {m.tensor({1, 16, 8, 8}, ORU_DATA_TYPE_S8, kAct, ORU_DIMS_FORM_NWHC)});
    // Writes the same values as set_window(l->param, 16, 2, 2).
    l->param.ndim = 2, l->param.group = 1;
    l->param.kernel[0] = 16, l->param.kernel[1] = l->param.kernel[2] = 2;
    for (int i = 0; i < 3; i++) l->param.stride[i] = 2, l->param.dilation[i] = 1;
    l->props = quant_props();
    return &l->layer;
}

// The weight has one row per output column: 4 x 32 against 16 x 32 shares the 32 and gives 4 x 16,
// with 16 bias values.
inline oru_op_layer *make_supergemm(Model &m) {
    oru_tensor *a = m.tensor({4, 32});
    oru_tensor *w = m.tensor({16, 32}, ORU_DATA_TYPE_S8, kConst);
    SuperGemm *l = m.layer<SuperGemm>(ORU_LAYER_TYPE_SUPERGEMM_v5, {a, w, m.tensor({16}, ORU_DATA_TYPE_S32, kConst)},
                                      {m.tensor({4, 16})});
    l->props = quant_props();
    return &l->layer;
}

inline oru_op_layer *make_matmul(Model &m) {
    oru_tensor *a = m.tensor({4, 32});
    oru_tensor *w = m.tensor({16, 32}, ORU_DATA_TYPE_S8, kConst);
    Matmul *l = m.layer<Matmul>(ORU_LAYER_TYPE_MATMUL, {a, w}, {m.tensor({4, 16}, ORU_DATA_TYPE_S32)});
    // Repeats the sizes (16 output columns, 4 rows, 32 shared) and names both operands a second
    // time. A test that replaces an entry of input_tensors leaves the old tensor here.
    l->gemm_info = gemm_info_base_t{16, 4, 32, a, w};
    return &l->layer;
}

// Serves the five elementwise rows, which differ only in type. Both operands have the output's
// shape, so no broadcasting is involved.
inline oru_op_layer *make_elementwise(Model &m, uint32_t type) {
    SuperElem *l = m.layer<SuperElem>(type, {m.tensor({4, 16}), m.tensor({4, 16})}, {m.tensor({4, 16})});
    l->props = quant_props();
    return &l->layer;
}

// A type other than SUPERMAXPOOL_v5 ends in the average branch. Window 2 with stride 2 takes each
// side from 8 to (8 - 2) / 2 + 1 = 4.
inline oru_op_layer *make_pool(Model &m, uint32_t type) {
    oru_tensor *in = m.tensor({1, 16, 8, 8}, ORU_DATA_TYPE_S8, kAct, ORU_DIMS_FORM_CSF8);
    oru_tensor *out = m.tensor({1, 16, 4, 4}, ORU_DATA_TYPE_S8, kAct, ORU_DIMS_FORM_CSF8);
    if (type == ORU_LAYER_TYPE_SUPERMAXPOOL_v5) {
        SuperMaxPool *l = m.layer<SuperMaxPool>(type, {in}, {out});
        set_window(l->param, 1, 2, 2);
        l->pool_pad_value = -7;
        l->props = quant_props();
        return &l->layer;
    }
    SuperAvgPool *l = m.layer<SuperAvgPool>(type, {in}, {out});
    set_window(l->param, 1, 2, 2);
    l->props = quant_props();
    return &l->layer;
}

inline oru_op_layer *make_directpp(Model &m) {
    oru_op_layer *l = m.layer<oru_op_layer>(ORU_LAYER_TYPE_DIRECTPP,
                                            {m.tensor({1, 16, 4, 4}, ORU_DATA_TYPE_S32, kAct, ORU_DIMS_FORM_CSF8)},
                                            {m.tensor({1, 16, 4, 4}, ORU_DATA_TYPE_S8, kAct, ORU_DIMS_FORM_CSF8)});
    // The layer object is a bare head with no props of its own, so they go into the GRAPH record.
    m.record<DirectPP_Offline>(l)->props = quant_props();
    return l;
}

// The 32 columns need 64 gamma values, two each, and 32 of beta. The table expects slots for input
// 0 and the output only, not for the other three inputs.
inline oru_op_layer *make_layernorm(Model &m) {
    // The accelerator's gamma: a {mean, scale} pair of 16 bits per column.
    oru_tensor *gamma = m.tensor({64}, ORU_DATA_TYPE_S16, kConst);
    oru_tensor *beta = m.tensor({32}, ORU_DATA_TYPE_S32, kConst);
    oru_op_layer *l = m.layer<oru_op_layer>(ORU_LAYER_TYPE_LAYERNORM_v5,
                                            {m.tensor({4, 32}), gamma, beta, m.tensor({32}, ORU_DATA_TYPE_S32)},
                                            {m.tensor({4, 32})});
    Layernorm_Offline *r = m.record<Layernorm_Offline>(l);
    r->axis = -1;
    r->shift_m = 18, r->shift_square = 2, r->inv_m = 2048;
    r->scale_requant = 7, r->shift_requant = 9, r->shift_gamma = 12;
    return l;
}

// Stretches the third dimension from 8 to 16 and keeps the fourth at 8. table_rows wraps this
// function in a lambda because a default argument is not part of a function's type, so
// std::function could not call it with the model alone.
inline oru_op_layer *make_superscale(Model &m, const std::vector<int32_t> &wdims = {1, 16, 4, 1}) {
    oru_tensor *in = m.tensor({1, 16, 8, 8}, ORU_DATA_TYPE_S8, kAct, ORU_DIMS_FORM_NWHC);
    oru_tensor *w = m.tensor(wdims, ORU_DATA_TYPE_S8, kConst);
    oru_tensor *out = m.tensor({1, 16, 16, 8}, ORU_DATA_TYPE_S8, kAct, ORU_DIMS_FORM_NWHC);
    oru_op_layer *l = &m.layer<SuperScale>(ORU_LAYER_TYPE_SUPERSCALE, {in, w}, {out})->layer;
    SuperScale_Offline *r = m.record<SuperScale_Offline>(l);
    r->props = quant_props();
    r->scaling_mode = SUPERSCALE_HORIZONTAL;
    // A 16.16 fixed-point step that takes the last output column to the last source column: 7 *
    // 65536 / 15 is cut to 30583, and 15 steps give 458745, just under 7 * 65536 = 458752.
    r->scale_ratio = 7u * 65536u / 15u;  // 8 source columns spread over 16
    return l;
}

// One row of the translation table: the runtime layer, what it becomes and
// which input (or -1 for output 0) each named slot holds.
struct Row {
    const char *name;
    // Builds a new layer on each call; the given model owns it and must outlive its use.
    std::function<oru_op_layer *(Model &)> make;
    KESU_HAL_LAYER_TYPE hal_type;
    size_t record_size;
    // Counts empty slots too; with record_size it fixes the expected size of the block.
    uint32_t slots;
    // Order matters to the table test: main input first, input 1 second if it has a slot, output
    // last. Slots missing from this list are expected to be all zero.
    std::vector<std::pair<uint32_t, int32_t>> named;  // slot, input index (-1: output 0)
};

// Several tests loop over these rows, so a new one is also sized and built by the HAL in the round
// trip and tried with tensors of too many dims.
inline std::vector<Row> table_rows() {
    using namespace hal_legacy;
    // Layout shared by the fused GEMM and elementwise rows: two inputs in front, slots 2 to 6
    // empty, the output in slot 7.
    const std::vector<std::pair<uint32_t, int32_t>> in_w_out8 = {{0, 0}, {1, 1}, {7, -1}};
    // A named input sits in the slot of its own index and the output in the last one. lstm has 14
    // slots, so its output is in 13, and the unnamed 3 to 7 and 12 must be empty.
    std::vector<Row> rows = {
        {"lstm", make_lstm, KESU_HAL_LSTM, sizeof(kesu_hal_lstm), 14,
         {{0, 0}, {1, 1}, {2, 2}, {8, 8}, {9, 9}, {10, 10}, {11, 11}, {13, -1}}},
        {"gru", make_gru, KESU_HAL_GRU, sizeof(kesu_hal_gru), 10, {{0, 0}, {1, 1}, {3, 3}, {6, 6}, {7, 7}, {8, 8}, {9, -1}}},
        {"softmax", make_softmax, KESU_HAL_SOFTMAX, sizeof(kesu_hal_softmax), 2, {{0, 0}, {1, -1}}},
        {"global_avgpool", make_global_avgpool, KESU_HAL_GLOBAL_AVERAGE_POOL, sizeof(kesu_hal_super_op_conv), 2,
         {{0, 0}, {1, -1}}},
        {"superconv", make_superconv, KESU_HAL_CONVOLUTION_SUPER, sizeof(kesu_hal_super_op_conv), 10,
         {{0, 0}, {1, 1}, {9, -1}}},
        {"supergemm", make_supergemm, KESU_HAL_GEMM_SUPER, sizeof(kesu_hal_super_op), 8, in_w_out8},
        {"matmul", make_matmul, KESU_HAL_GEMM_SUPER, sizeof(kesu_hal_super_op), 4, {{0, 0}, {1, 1}, {3, -1}}},
        {"superadd", [](Model &m) { return make_elementwise(m, ORU_LAYER_TYPE_SUPERADD_v5); }, KESU_HAL_ADD_SUPER,
         sizeof(kesu_hal_super_op), 8, in_w_out8},
        {"supersub", [](Model &m) { return make_elementwise(m, ORU_LAYER_TYPE_SUPERSUB_v5); }, KESU_HAL_SUB_SUPER,
         sizeof(kesu_hal_super_op), 8, in_w_out8},
        {"supermul", [](Model &m) { return make_elementwise(m, ORU_LAYER_TYPE_SUPERMUL_v5); }, KESU_HAL_MUL_SUPER,
         sizeof(kesu_hal_super_op), 8, in_w_out8},
        {"supermin", [](Model &m) { return make_elementwise(m, ORU_LAYER_TYPE_SUPERMIN); }, KESU_HAL_MIN_SUPER,
         sizeof(kesu_hal_super_op), 8, in_w_out8},
        {"supermax", [](Model &m) { return make_elementwise(m, ORU_LAYER_TYPE_SUPERMAX); }, KESU_HAL_MAX_SUPER,
         sizeof(kesu_hal_super_op), 8, in_w_out8},
        {"superdeconv", make_superdeconv, KESU_HAL_CONVTRANSPOSE_SUPER, sizeof(kesu_hal_super_op_conv), 12,
         {{0, 0}, {1, 1}, {11, -1}}},
        {"supermaxpool", [](Model &m) { return make_pool(m, ORU_LAYER_TYPE_SUPERMAXPOOL_v5); }, KESU_HAL_MAX_POOL_SUPER,
         sizeof(kesu_hal_super_op_conv), 7, {{0, 0}, {6, -1}}},
        {"superavgpool", [](Model &m) { return make_pool(m, ORU_LAYER_TYPE_SUPERAVGPOOL_v5); },
         KESU_HAL_AVERAGE_POOL_SUPER, sizeof(kesu_hal_super_op_conv), 7, {{0, 0}, {6, -1}}},
        {"directpp", make_directpp, KESU_HAL_PER_CHAN_POST_PROC_SUPER, sizeof(kesu_hal_super_op_conv), 7,
         {{0, 0}, {6, -1}}},
        {"layernorm", make_layernorm, KESU_HAL_LAYERNORM, sizeof(kesu_hal_layernorm), 2, {{0, 0}, {1, -1}}},
        {"superscale", [](Model &m) { return make_superscale(m); }, KESU_HAL_CV_SCALING, sizeof(kesu_hal_super_op_cv),
         8, {{0, 0}, {1, 1}, {7, -1}}},
    };
    return rows;
}

}  // namespace adaptor_translate_test

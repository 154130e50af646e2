// Host layer cases: one small layer of every layer type that has a host
// operator, built on the operator bench with its record, inputs and
// outputs (several per type where the type has forms that write
// differently). Shared by the tests that run every type.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "../operators_recurrent/recurrent_bench.h"
#include "opbench.h"
#include "oru_op_conv1d.h"
#include "oru_op_directpp.h"
#include "oru_op_layout.h"
#include "oru_op_matmul.h"
#include "oru_op_poollike.h"
#include "oru_op_qmath.h"
#include "oru_op_reduce.h"
#include "oru_op_registry.h"
#include "oru_op_shape.h"
#include "oru_op_streaming.h"
#include "oru_op_superconv.h"
#include "oru_op_superdeconv.h"
#include "oru_op_superelem.h"
#include "oru_op_supergemm.h"
#include "oru_op_superpool.h"
#include "oru_op_superlayer.h"

namespace host_cases {

using opbench::OpBench;
using opbench::TensorDesc;

// Short names for the element types and the dims form that recur in the case table below.
constexpr uint32_t S8 = ORU_DATA_TYPE_S8, S16 = ORU_DATA_TYPE_S16, S32 = ORU_DATA_TYPE_S32;
constexpr uint32_t NWHC = ORU_DIMS_FORM_NWHC;

// Describes a tensor by element type, logical dims and dims form. The dims stay in logical order
// whatever the form: the superconv case lists {2, 3, 6, 8} as batch, channels and the two spatial
// sizes although its form is NWHC.
inline TensorDesc desc(uint32_t type, std::vector<int32_t> dims, uint32_t form = ORU_DIMS_FORM_DEFAULT)
{
    TensorDesc d;
    d.data_type = type;
    d.dims = std::move(dims);
    d.dims_form = form;
    // S16 tensors get the full 16-bit range as their limits, -32768 to 32767. Other types keep the
    // limits a fresh TensorDesc starts with.
    if (type == S16) {
        d.min = -32768;
        d.max = 32767;
    }
    return d;
}

// The description of a bench tensor's descriptor (to add a changed copy).
inline TensorDesc desc_of(const oru_tensor_offline *d)
{
    // Copies the type, dims, form, quantisation fields and flags, and nothing else. A row stride
    // set on the descriptor is not among them, so a caller that wants one has to set it again on
    // the tensor added from this copy.
    TensorDesc g;
    g.data_type = oru_tensor_offline_get_data_type(d);
    // Takes as many dims as the descriptor's rank, so unused entries of its dims array do not
    // become extra dimensions.
    g.dims.assign(d->dims, d->dims + oru_tensor_offline_get_ndim(d));
    g.dims_form = d->dims_form;
    g.zero = d->zero;
    g.min = d->min;
    g.max = d->max;
    g.step_size = d->step_size;
    g.step_size_q = oru_tensor_offline_get_step_size_q(d);
    g.flags = d->flags;
    return g;
}

// `d` marked as constant data (weights and biases).
inline TensorDesc constant(TensorDesc d)
{
    // Replaces the flags instead of adding to them, so any other flag already in the description
    // is lost. The argument is a copy, and the caller's description stays as it was.
    d.flags = ORU_TENSOR_FLAG_CONSTANT;
    return d;
}

// Small signed values, none repeated within 13 elements, in each element's
// width: every operator accepts them, and a write of its usual results
// (zeros, sums, maxima) shows against them.
inline void fill_pattern(oru_tensor *t, int seed)
{
    // The element count comes from the tensor's size in bytes divided by its element width, so the
    // loop runs over the stored elements and needs no knowledge of dims or form.
    const uint32_t es = oru_tensor_offline_get_elem_size(t->offline_tensor);
    const uint64_t n = oru_tensor_offline_get_size_in_bytes(t->offline_tensor) / (es == 0 ? 1 : es);
    for (uint64_t i = 0; i < n; ++i) {
        // The values run from -6 to 6 and fit the narrowest width. With seed 1 the first four are
        // -1, 6, 0 and -6: (0 + 5) % 13 - 6 = -1, then 12 - 6 = 6, and so on. Since 7 and 13 share
        // no factor, 13 elements in a row all differ. Seeds that are 13 apart give the same
        // pattern.
        const int32_t v = static_cast<int32_t>((i * 7 + static_cast<uint64_t>(seed) * 5) % 13) - 6;
        switch (es) {
        case 1: reinterpret_cast<int8_t *>(t->data)[i] = static_cast<int8_t>(v); break;
        case 2: reinterpret_cast<int16_t *>(t->data)[i] = static_cast<int16_t>(v); break;
        // Any width other than one or two bytes is written as 32-bit elements.
        default: reinterpret_cast<int32_t *>(t->data)[i] = v; break;
        }
    }
}

// Chain properties with no activation and no inline pool; fields not set here stay zero. In the
// table below, cases with an S8 output pass quant_en 1 and cases whose output is the S32 sum
// itself pass 0, so the flag and the output type have to change together.
inline SuperLayerProps raw_props(uint32_t quant_en = 0)
{
    SuperLayerProps p;
    memset(&p, 0, sizeof(p));
    p.quant_scale = 1;
    p.mode_bits = superlayer_props_make_mode_bits(0, quant_en, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_NONE);
    return p;
}

// One layer on the bench. `build` sets the record and the inputs and outputs
// and may give inputs values of their own (listed in `kept`); every other
// input is filled with the pattern before the layer is prepared.
struct Rig {
    // Owns the layer and, through it, the bench and its tensors. The pointers in inputs and
    // outputs then point into that layer, so the rig must outlive each use of them. It stays null
    // for cases built on the caller's bench.
    std::unique_ptr<recbench::Layer> layer;  // a layer built with its own bench
    // The position in this list is the layer's input number. An input the layer goes without is a
    // null entry, which keeps later inputs at their numbers; code that walks the list must skip
    // nulls.
    std::vector<oru_tensor *> inputs;
    std::vector<oru_tensor *> outputs;
    // Positions in `inputs`, not tensors, that fill_inputs must leave alone.
    std::set<uint32_t> kept;
};

// One row of the table. Exactly one of build and own_bench is set, and build_case picks by
// own_bench. Neither name nor type is a unique key: "unary" covers three types, while SUPERCONV_v5
// and SUPERDECONV_v5 each have two cases.
struct Case {
    const char *name;
    uint32_t type;
    std::function<void(OpBench &, Rig &)> build;
    // The null default lets a row end after its build function. The function takes the rig because
    // the layer it makes is stored there, and it returns that layer's bench.
    OpBench *(*own_bench)(Rig &) = nullptr;  // instead of build: a layer built on its own bench
};

// Both directions are on, so one small layer covers the forward and the reverse pass. The unequal
// input and hidden sizes, 4 and 3, keep the two weight matrices different in size.
inline recref::Params tiny_recurrent()
{
    recref::Params p;
    p.seq = 3;
    p.batch = 2;
    p.hidden = 3;
    p.in = 4;
    p.forward = true;
    p.reverse = true;
    return p;
}

// Makes weights and biases in short repeating cycles, sized from the parameters and the gate
// count. The bias lists have one entry per direction, gate and hidden unit; the weight lists
// multiply that by the input size or the hidden size.
inline recref::Weights small_weights(const recref::Params &p, int gates)
{
    recref::Weights w;
    // For two directions, four gates and a hidden size of 3 this is 24, which gives 96 input
    // weights, 72 recurrent weights and 24 entries in each bias list.
    const size_t gh = static_cast<size_t>(p.dirs() * gates * p.hidden);
    // Input weights cycle through -4 to 4 and recurrent weights through -3 to 3. The different
    // cycle lengths, 9 and 7, keep the two matrices from lining up.
    for (size_t i = 0; i < gh * static_cast<size_t>(p.in); ++i) w.w.push_back(static_cast<int8_t>(i % 9) - 4);
    for (size_t i = 0; i < gh * static_cast<size_t>(p.hidden); ++i) w.r.push_back(static_cast<int8_t>(i % 7) - 3);
    for (size_t i = 0; i < gh; ++i) {
        // The input biases cycle through -200, -100, 0, 100, 200 and the recurrent ones through
        // -50, 0, 50.
        w.bias_w.push_back(static_cast<int32_t>(i % 5) * 100 - 200);
        w.bias_r.push_back(static_cast<int32_t>(i % 3) * 50 - 50);
    }
    return w;
}

// Builds an LSTM or a GRU through the recurrent bench, stores the layer in the rig and copies out
// its input and output lists. The returned bench belongs to rig.layer, so it is gone once the rig
// is destroyed or given another layer.
inline OpBench *recurrent_bench(Rig &rig, bool lstm)
{
    const recref::Params p = tiny_recurrent();
    // The gate count must match the builder chosen on the next line: four for the LSTM, three for
    // the GRU.
    const recref::Weights wt = small_weights(p, lstm ? 4 : 3);
    rig.layer = lstm ? recbench::make_lstm(p, wt) : recbench::make_gru(p, wt);
    recbench::Layer &l = *rig.layer;
    rig.inputs = l.inputs;
    rig.outputs = l.outputs;
    // Weights and biases keep the builder's values.
    for (uint32_t i = 0; i < l.inputs.size(); ++i) {
        // Finds the weights and biases by comparing pointers, so the loop does not depend on the
        // input numbers, which may differ between the two layer types. A null entry that gets
        // matched does no harm, because fill_inputs skips nulls anyway.
        if (l.inputs[i] == l.w || l.inputs[i] == l.r || l.inputs[i] == l.bias_w || l.inputs[i] == l.bias_r) {
            rig.kept.insert(i);
        }
    }
    return l.bench.get();
}

// Starts a record of type R with all bytes zero and a head that carries the type and the size of
// R. Callers set just the fields that are not zero; the paddings of the deconvolution record, for
// example, stay at zero this way. R must be a plain struct, since it is cleared with memset.
template <typename R>
inline R super_record(uint32_t type)
{
    R rec;
    memset(&rec, 0, sizeof(rec));
    rec.layer = opbench::make_head(type, sizeof(R), 1, 0);
    return rec;
}

// Builds the case for an elementwise type: two S8 operands, an S32 accumulator and an S8 output,
// all 2 x 3. The type is captured by value because the lambda runs long after this function has
// returned.
inline Case superelem_case(const char *name, uint32_t type)
{
    return {name, type, [type](OpBench &b, Rig &r) {
                SuperElem_Offline rec = super_record<SuperElem_Offline>(type);
                rec.props = raw_props(1);
                b.set_record(rec);
                oru_tensor *acc = b.add_tensor(desc(S32, {2, 3}));
                // The four nulls put the accumulator at input 6. Removing one would shift it to
                // another input's number.
                r.inputs = {b.add_tensor(desc(S8, {2, 3})), b.add_tensor(desc(S8, {2, 3})), nullptr, nullptr,
                            nullptr, nullptr, acc};
                r.outputs = {b.add_tensor(desc(S8, {2, 3}))};
            }};
}

// Builds the case for a pooling type with a 2 x 2 window that moves by 2. The spatial sizes 2 and
// 4 become 1 and 2, which are the dims of both the accumulator and the output.
inline Case superpool_case(const char *name, uint32_t type)
{
    return {name, type, [type](OpBench &b, Rig &r) {
                SuperPool_Offline rec = super_record<SuperPool_Offline>(type);
                rec.props = raw_props(1);
                rec.ndim = 2;
                // Entry 0 is left at 1 and entries 1 and 2 belong to the two spatial axes. Each
                // array is copied as three bytes.
                const uint8_t k[3] = {1, 2, 2}, s[3] = {1, 2, 2}, d[3] = {1, 1, 1};
                memcpy(rec.kernel, k, 3);
                memcpy(rec.stride, s, 3);
                memcpy(rec.dilation, d, 3);
                b.set_record(rec);
                oru_tensor *acc = b.add_tensor(desc(S32, {2, 1, 1, 2}, NWHC));
                // Pooling has its accumulator at input 5, one earlier than the elementwise layers,
                // so the two input lists are not interchangeable.
                r.inputs = {b.add_tensor(desc(S8, {2, 1, 2, 4}, NWHC)), nullptr, nullptr, nullptr, nullptr, acc};
                r.outputs = {b.add_tensor(desc(S8, {2, 1, 1, 2}, NWHC))};
            }};
}

constexpr uint32_t kGemmForm = 0x21430u;  // H, W, N, C in memory

// A 2 x 2 deconvolution of stride 1 in the scatter form, its chain's
// quantisation `quant_en`.
inline SuperDeConv_Offline scatter_deconv_record(uint32_t quant_en)
{
    SuperDeConv_Offline rec = super_record<SuperDeConv_Offline>(ORU_LAYER_TYPE_SUPERDECONV_v5);
    rec.param.ndim = 2;
    rec.param.group = 1;
    // Entry 0 is the channel count of the weights, not a spatial size, as in the convolution
    // cases; entries 1 and 2 are the window. The output side is (2 - 1) * 1 + 2 = 3, hence the 3 x
    // 3 outputs of the two cases that use this record.
    rec.param.kernel[0] = 2;
    rec.param.kernel[1] = rec.param.kernel[2] = 2;
    rec.param.stride[1] = rec.param.stride[2] = 1;
    rec.param.dilation[1] = rec.param.dilation[2] = 1;
    rec.props = raw_props(quant_en);
    return rec;
}

// Returns a fresh table on each call. Nothing is put on a bench here: a layer comes into being
// when build_case runs its row. A new row needs dims that fit its record, since the outputs are
// sized by hand, and kept entries for inputs the pattern would make invalid.
inline std::vector<Case> cases()
{
    std::vector<Case> c;
    // The two recurrent rows leave build empty. Their lambdas capture nothing, which is what lets
    // them convert to the plain function pointer own_bench.
    c.push_back({"lstm", ORU_LAYER_TYPE_LSTM, nullptr, [](Rig &r) { return recurrent_bench(r, true); }});
    c.push_back({"gru", ORU_LAYER_TYPE_GRU, nullptr, [](Rig &r) { return recurrent_bench(r, false); }});
    c.push_back({"softmax", ORU_LAYER_TYPE_SOFTMAX, [](OpBench &b, Rig &r) {
                     Softmax_Offline rec = opbench::make_record<Softmax_Offline>(ORU_LAYER_TYPE_SOFTMAX);
                     rec.exp_in_requant_scale = 1;
                     rec.mul_out_requant_scale = 1;
                     rec.axis = 1;
                     rec.exp_in_q = 8;
                     rec.exp_out_q = 15;
                     b.set_record(rec);
                     // Input 1 is left out with a null, and input 2 is an S32 tensor of the same
                     // dims as the S16 input.
                     r.inputs = {b.add_tensor(desc(S16, {2, 4})), nullptr, b.add_tensor(desc(S32, {2, 4}))};
                     r.outputs = {b.add_tensor(desc(S16, {2, 4}))};
                 }});
    c.push_back({"logsoftmax", ORU_LAYER_TYPE_LOGSOFTMAX, [](OpBench &b, Rig &r) {
                     LogSoftmax_Offline rec = opbench::make_record<LogSoftmax_Offline>(ORU_LAYER_TYPE_LOGSOFTMAX);
                     rec.axis = 1;
                     rec.input_q = 8;
                     rec.output_q = 8;
                     b.set_record(rec);
                     r.inputs = {b.add_tensor(desc(S32, {2, 4}))};
                     r.outputs = {b.add_tensor(desc(S32, {2, 4}))};
                 }});
    c.push_back({"layernorm", ORU_LAYER_TYPE_LAYERNORM_v5, [](OpBench &b, Rig &r) {
                     Layernorm_Offline rec = opbench::make_record<Layernorm_Offline>(ORU_LAYER_TYPE_LAYERNORM_v5);
                     rec.axis = -1;
                     // inv_m and shift_m together divide by the length of the normalised axis:
                     // 16384 / 2^16 = 1/4 for the four elements of the last axis. A different last
                     // dimension needs a new inv_m as well as new dims for the other three inputs.
                     rec.shift_m = 16;
                     rec.inv_m = 16384;  // 1/4 in Q16
                     rec.scale_requant = 1;
                     rec.shift_requant = 8;
                     b.set_record(rec);
                     r.inputs = {b.add_tensor(desc(S16, {2, 4})), b.add_tensor(desc(S16, {4})),
                                 b.add_tensor(desc(S32, {4})), b.add_tensor(desc(S32, {4}))};
                     r.outputs = {b.add_tensor(desc(S16, {2, 4}))};
                 }});
    c.push_back({"conv1d im2col", ORU_LAYER_TYPE_CONV1D, [](OpBench &b, Rig &r) {
                     Conv1d_Offline rec = opbench::make_record<Conv1d_Offline>(ORU_LAYER_TYPE_CONV1D);
                     rec.kernel = 3;
                     rec.stride = 1;
                     rec.dilation = 1;
                     b.set_record(rec);
                     const TensorDesc w = constant(desc(S8, {4, 2, 3}, ORU_DIMS_FORM_NCWH));
                     const TensorDesc bias = constant(desc(S32, {4}));
                     // Without padding, six positions and a kernel of 3 give 6 - 3 + 1 = 4
                     // outputs. The last input is the patch matrix: 2 channels * 3 kernel
                     // positions = 6 rows, and one column for each of the 4 outputs.
                     r.inputs = {b.add_tensor(desc(S8, {1, 2, 6}, ORU_DIMS_FORM_NCWH)), b.add_tensor(w),
                                 b.add_tensor(bias), b.add_tensor(desc(S8, {6, 4}))};
                     r.outputs = {b.add_tensor(desc(S32, {1, 4, 4}, ORU_DIMS_FORM_NCWH))};
                 }});
    c.push_back({"directpp", ORU_LAYER_TYPE_DIRECTPP, [](OpBench &b, Rig &r) {
                     DirectPP_Offline rec = super_record<DirectPP_Offline>(ORU_LAYER_TYPE_DIRECTPP);
                     rec.props = raw_props(1);
                     b.set_record(rec);
                     // Input 1 has one S32 value per output column, and the accumulator sits at
                     // input 5 with the dims of the output.
                     r.inputs = {b.add_tensor(desc(S8, {2, 3})), b.add_tensor(desc(S32, {3})), nullptr, nullptr,
                                 nullptr, b.add_tensor(desc(S32, {2, 3}))};
                     r.outputs = {b.add_tensor(desc(S8, {2, 3}))};
                 }});
    c.push_back({"supergemm", ORU_LAYER_TYPE_SUPERGEMM_v5, [](OpBench &b, Rig &r) {
                     SuperGemm_Offline rec = super_record<SuperGemm_Offline>(ORU_LAYER_TYPE_SUPERGEMM_v5);
                     rec.props = raw_props(1);
                     b.set_record(rec);
                     // The weights are stored as outputs by inputs: 3 x 4 weights take the 2 x 4
                     // input to a 2 x 3 output. The bias has one entry for each of the 3 outputs.
                     const TensorDesc w = constant(desc(S8, {3, 4}));
                     r.inputs = {b.add_tensor(desc(S8, {2, 4})), b.add_tensor(w), b.add_tensor(desc(S32, {3})),
                                 nullptr, nullptr, nullptr, b.add_tensor(desc(S32, {2, 3}))};
                     r.outputs = {b.add_tensor(desc(S8, {2, 3}))};
                 }});
    c.push_back({"superconv", ORU_LAYER_TYPE_SUPERCONV_v5, [](OpBench &b, Rig &r) {
                     SuperConv_Offline rec = super_record<SuperConv_Offline>(ORU_LAYER_TYPE_SUPERCONV_v5);
                     rec.param.ndim = 2;
                     rec.param.group = 1;
                     // Entry 0 is the 3 input channels, entries 1 and 2 the 3 x 3 window.
                     rec.param.kernel[0] = 3, rec.param.kernel[1] = rec.param.kernel[2] = 3;
                     rec.param.stride[1] = rec.param.stride[2] = 1;
                     rec.param.dilation[1] = rec.param.dilation[2] = 1;
                     // One element of padding on each side keeps the spatial size: 6 + 2 - 3 + 1 =
                     // 6 and 8 + 2 - 3 + 1 = 8.
                     rec.param.padding_start[1] = rec.param.padding_end[1] = 1;
                     rec.param.padding_start[2] = rec.param.padding_end[2] = 1;
                     rec.props = raw_props(1);
                     b.set_record(rec);
                     const TensorDesc w = constant(desc(S8, {4, 3, 3, 3}, NWHC));
                     // The patch matrix (input 7) picks the im2col form.
                     r.inputs = {b.add_tensor(desc(S8, {2, 3, 6, 8}, NWHC)), b.add_tensor(w), nullptr, nullptr,
                                 nullptr, nullptr, b.add_tensor(desc(S32, {2, 4, 6, 8}, NWHC)),
                                 b.add_tensor(desc(S8, {27, 48}))};
                     r.outputs = {b.add_tensor(desc(S8, {2, 4, 6, 8}, NWHC))};
                 }});
    c.push_back({"superconv incremental", ORU_LAYER_TYPE_SUPERCONV_v5, [](OpBench &b, Rig &r) {
                     // One output column per call from a ring of five input columns.
                     SuperConv_Offline rec = super_record<SuperConv_Offline>(ORU_LAYER_TYPE_SUPERCONV_v5);
                     rec.layer.flags = ORU_LAYER_FLAG_INCREMENTAL;
                     rec.param.ndim = 2;
                     rec.param.group = 1;
                     rec.param.kernel[0] = 3, rec.param.kernel[1] = 2, rec.param.kernel[2] = 3;
                     rec.param.stride[1] = rec.param.stride[2] = 1;
                     rec.param.dilation[1] = rec.param.dilation[2] = 1;
                     rec.props = raw_props(0);
                     b.set_record(rec);
                     const TensorDesc w = constant(desc(S8, {4, 3, 2, 3}, NWHC));
                     // With no quantisation the output is S32 and input 6, the accumulator, is
                     // null. The patch matrix holds one output column: 3 channels * 2 * 3 = 18
                     // rows by 4 - 2 + 1 = 3 positions. The last input has 12 entries, 4 output
                     // channels times those 3 positions.
                     r.inputs = {b.add_tensor(desc(S8, {1, 3, 4, 5}, NWHC)), b.add_tensor(w), nullptr, nullptr,
                                 nullptr, nullptr, nullptr, b.add_tensor(desc(S8, {18, 3})),
                                 b.add_tensor(desc(S32, {12}))};
                     r.outputs = {b.add_tensor(desc(S32, {1, 4, 3, 4}, NWHC))};
                 }});
    c.push_back(superelem_case("superadd", ORU_LAYER_TYPE_SUPERADD_v5));
    c.push_back(superelem_case("supersub", ORU_LAYER_TYPE_SUPERSUB_v5));
    c.push_back(superelem_case("supermul", ORU_LAYER_TYPE_SUPERMUL_v5));
    c.push_back(superelem_case("supermin", ORU_LAYER_TYPE_SUPERMIN));
    c.push_back(superelem_case("supermax", ORU_LAYER_TYPE_SUPERMAX));
    c.push_back(superpool_case("superavgpool", ORU_LAYER_TYPE_SUPERAVGPOOL_v5));
    c.push_back(superpool_case("supermaxpool", ORU_LAYER_TYPE_SUPERMAXPOOL_v5));
    c.push_back({"superscale", ORU_LAYER_TYPE_SUPERSCALE, [](OpBench &b, Rig &r) {
                     SuperScale_Offline rec = super_record<SuperScale_Offline>(ORU_LAYER_TYPE_SUPERSCALE);
                     rec.props = raw_props(1);
                     rec.scale_ratio = 0x10000;
                     rec.accumulator_init_value = 0x8000;
                     rec.scaling_mode = SUPERSCALE_HORIZONTAL;
                     b.set_record(rec);
                     // The accumulator is at input 6 again, with the same dims as the input and
                     // the output. Input 1 is an S8 tensor of 64 elements.
                     r.inputs = {b.add_tensor(desc(S8, {1, 1, 3, 2}, NWHC)), b.add_tensor(desc(S8, {64})), nullptr,
                                 nullptr, nullptr, nullptr, b.add_tensor(desc(S32, {1, 1, 3, 2}, NWHC))};
                     r.outputs = {b.add_tensor(desc(S8, {1, 1, 3, 2}, NWHC))};
                 }});
    for (uint32_t type : {ORU_LAYER_TYPE_LOG, ORU_LAYER_TYPE_SQRT, ORU_LAYER_TYPE_EXP}) {
        // Three rows share this name, so a failure message that prints only the name does not tell
        // log, sqrt and exp apart. The type is captured by value because the loop variable changes
        // with each pass.
        c.push_back({"unary", type, [type](OpBench &b, Rig &r) {
                         QmnOp_Offline rec = opbench::make_record<QmnOp_Offline>(type);
                         rec.inQ = 8;
                         rec.outQ = 8;
                         b.set_record(rec);
                         r.inputs = {b.add_tensor(desc(S32, {6}))};
                         r.outputs = {b.add_tensor(desc(S32, {6}))};
                     }});
    }
    c.push_back({"pow", ORU_LAYER_TYPE_POW, [](OpBench &b, Rig &r) {
                     QmnOp_Offline rec = opbench::make_record<QmnOp_Offline>(ORU_LAYER_TYPE_POW);
                     rec.inQ = 8;
                     rec.outQ = 8;
                     b.set_record(rec);
                     r.inputs = {b.add_tensor(desc(S32, {6})), b.add_tensor(desc(S32, {6}))};
                     r.outputs = {b.add_tensor(desc(S32, {6}))};
                 }});
    c.push_back({"div", ORU_LAYER_TYPE_DIV, [](OpBench &b, Rig &r) {
                     Div_Offline rec = opbench::make_record<Div_Offline>(ORU_LAYER_TYPE_DIV);
                     rec.outQ = 8;
                     b.set_record(rec);
                     // Under fill_inputs these inputs get seeds 1 and 2. The second one then ends
                     // in a zero, (5 * 7 + 10) % 13 - 6 = 0, so the operator also meets a zero
                     // there, beside a first input of -5.
                     r.inputs = {b.add_tensor(desc(S32, {6})), b.add_tensor(desc(S32, {6}))};
                     r.outputs = {b.add_tensor(desc(S32, {6}))};
                 }});
    c.push_back({"prelu", ORU_LAYER_TYPE_PRELU, [](OpBench &b, Rig &r) {
                     b.set_record(opbench::make_head(ORU_LAYER_TYPE_PRELU, sizeof(oru_op_layer_offline)));
                     // The second input has one S16 value per channel, two in all, spread over the
                     // three elements of each channel.
                     r.inputs = {b.add_tensor(desc(S32, {1, 2, 1, 3})), b.add_tensor(desc(S16, {1, 2, 1, 1}))};
                     r.outputs = {b.add_tensor(desc(S32, {1, 2, 1, 3}))};
                 }});

    // Layout and shape types.
    c.push_back({"reshape", ORU_LAYER_TYPE_RESHAPE, [](OpBench &b, Rig &r) {
                     b.set_record(opbench::make_head(ORU_LAYER_TYPE_RESHAPE, 16));
                     // The second input is not kept, so fill_inputs gives it pattern values, 4 and
                     // -2 with seed 2, and not the output's dims. The output's own description
                     // carries the new shape; both shapes hold 24 elements.
                     r.inputs = {b.add_tensor(desc(S16, {2, 3, 4})), b.add_tensor(desc(S32, {2}))};
                     r.outputs = {b.add_tensor(desc(S16, {6, 4}))};
                 }});
    c.push_back({"shape", ORU_LAYER_TYPE_SHAPE, [](OpBench &b, Rig &r) {
                     b.set_record(opbench::make_head(ORU_LAYER_TYPE_SHAPE, 16));
                     r.inputs = {b.add_tensor(desc(S8, {2, 3, 4}))};
                     r.outputs = {b.add_tensor(desc(S32, {3}))};
                 }});
    c.push_back({"squeeze", ORU_LAYER_TYPE_SQUEEZE, [](OpBench &b, Rig &r) {
                     Squeeze_Offline rec = opbench::make_record<Squeeze_Offline>(ORU_LAYER_TYPE_SQUEEZE);
                     // One bit per axis: 0x5 has bits 0 and 2 set, the two axes of length 1, so
                     // {1, 4, 1, 3} becomes {4, 3}.
                     rec.axes_flags = 0x5;
                     b.set_record(rec);
                     r.inputs = {b.add_tensor(desc(S8, {1, 4, 1, 3}))};
                     r.outputs = {b.add_tensor(desc(S8, {4, 3}))};
                 }});
    c.push_back({"unsqueeze", ORU_LAYER_TYPE_UNSQUEEZE, [](OpBench &b, Rig &r) {
                     // The record names no axis; the added dimension shows just in the output's
                     // dims.
                     b.set_record(opbench::make_record<Unsqueeze_Offline>(ORU_LAYER_TYPE_UNSQUEEZE));
                     r.inputs = {b.add_tensor(desc(S32, {3, 5}))};
                     r.outputs = {b.add_tensor(desc(S32, {3, 1, 5}))};
                 }});
    c.push_back({"gather", ORU_LAYER_TYPE_GATHER, [](OpBench &b, Rig &r) {
                     Gather_Offline rec = opbench::make_record<Gather_Offline>(ORU_LAYER_TYPE_GATHER);
                     rec.axis = 1;
                     b.set_record(rec);
                     oru_tensor *idx = b.add_tensor(desc(S32, {3}));
                     // Indices must lie within 0 to 3 on an axis of length 4. The pattern goes
                     // from -6 to 6, so this input is written here and listed in kept. Each row a,
                     // b, c, d comes out as c, a, d.
                     const int32_t at[3] = {2, 0, 3};
                     memcpy(idx->data, at, sizeof(at));
                     r.inputs = {b.add_tensor(desc(S16, {2, 4})), idx};
                     r.outputs = {b.add_tensor(desc(S16, {2, 3}))};
                     r.kept = {1};  // indices inside the axis
                 }});
    c.push_back({"concat", ORU_LAYER_TYPE_CONCAT, [](OpBench &b, Rig &r) {
                     Concat_Offline rec = opbench::make_record<Concat_Offline>(ORU_LAYER_TYPE_CONCAT);
                     rec.axis = 1;
                     // Must agree with the number of inputs listed below. Along axis 1 the lengths
                     // add up, 3 + 2 = 5.
                     rec.num_inputs = 2;
                     b.set_record(rec);
                     r.inputs = {b.add_tensor(desc(S8, {2, 3})), b.add_tensor(desc(S8, {2, 2}))};
                     r.outputs = {b.add_tensor(desc(S8, {2, 5}))};
                 }});
    c.push_back({"transpose", ORU_LAYER_TYPE_TRANSPOSE, [](OpBench &b, Rig &r) {
                     // The permutation follows the fixed part of the record, so the record is
                     // built as bytes. The head has to give the full length, list included, and
                     // not just the size of the struct.
                     std::vector<uint8_t> rec(sizeof(Transpose_Offline) + 16, 0);
                     const oru_op_layer_offline head =
                         opbench::make_head(ORU_LAYER_TYPE_TRANSPOSE, static_cast<uint32_t>(rec.size()));
                     memcpy(rec.data(), &head, sizeof(head));
                     // Two entries, then the permutation {1, 0}, which swaps the axes and turns
                     // {3, 4} into {4, 3}.
                     const int32_t list[4] = {2, 0, 1, 0};  // count, padding, permutation
                     memcpy(rec.data() + sizeof(Transpose_Offline), list, sizeof(list));
                     b.set_record_bytes(rec.data(), rec.size());
                     r.inputs = {b.add_tensor(desc(S8, {3, 4}))};
                     r.outputs = {b.add_tensor(desc(S8, {4, 3}))};
                 }});
    c.push_back({"slice", ORU_LAYER_TYPE_SLICE, [](OpBench &b, Rig &r) {
                     // Axis 1 from 1 to 3 by 1: four lists of one entry each.
                     std::vector<uint8_t> rec(sizeof(Slice_Offline) + 4 * 16, 0);
                     const oru_op_layer_offline head =
                         opbench::make_head(ORU_LAYER_TYPE_SLICE, static_cast<uint32_t>(rec.size()));
                     memcpy(rec.data(), &head, sizeof(head));
                     const int32_t values[4] = {1, 1, 3, 1};
                     for (int i = 0; i < 4; ++i) {
                         // Each list is a count of 1, a padding word and its value: 12 bytes in a
                         // slot of 16, with the rest left zero. The third list holds the end, 3,
                         // and the end is exclusive: columns 1 and 2 are taken, which gives the 2
                         // x 2 output.
                         const int32_t list[3] = {1, 0, values[i]};
                         memcpy(rec.data() + sizeof(Slice_Offline) + 16 * i, list, sizeof(list));
                     }
                     b.set_record_bytes(rec.data(), rec.size());
                     r.inputs = {b.add_tensor(desc(S8, {2, 4}))};
                     r.outputs = {b.add_tensor(desc(S8, {2, 2}))};
                 }});
    c.push_back({"pad", ORU_LAYER_TYPE_PAD, [](OpBench &b, Rig &r) {
                     std::vector<uint8_t> rec(sizeof(Pad_Offline) + 16, 0);
                     const oru_op_layer_offline head =
                         opbench::make_head(ORU_LAYER_TYPE_PAD, static_cast<uint32_t>(rec.size()));
                     memcpy(rec.data(), &head, sizeof(head));
                     // Unlike the transpose list, these four values have no count in front. They
                     // add one row before the data and two columns after it, so {2, 3} becomes {3,
                     // 5}.
                     const int32_t pads[4] = {1, 0, 0, 2};
                     memcpy(rec.data() + sizeof(Pad_Offline), pads, sizeof(pads));
                     b.set_record_bytes(rec.data(), rec.size());
                     r.inputs = {b.add_tensor(desc(S16, {2, 3}))};
                     r.outputs = {b.add_tensor(desc(S16, {3, 5}))};
                 }});
    // Reductions and pooling.
    for (uint32_t type : {ORU_LAYER_TYPE_ARGMAX, ORU_LAYER_TYPE_ARGMIN}) {
        c.push_back({"argmax/argmin", type, [type](OpBench &b, Rig &r) {
                         ArgMax_Offline rec = super_record<ArgMax_Offline>(type);
                         // The searched axis disappears from the output: {2, 5} gives one S32
                         // index for each of the two rows.
                         rec.axis = 1;
                         b.set_record(rec);
                         r.inputs = {b.add_tensor(desc(S8, {2, 5}))};
                         r.outputs = {b.add_tensor(desc(S32, {2}))};
                     }});
    }
    for (uint32_t type : {ORU_LAYER_TYPE_MAX, ORU_LAYER_TYPE_MIN}) {
        c.push_back({"max/min", type, [type](OpBench &b, Rig &r) {
                         MinMax_Offline rec = super_record<MinMax_Offline>(type);
                         rec.num_inputs = 2;
                         b.set_record(rec);
                         r.inputs = {b.add_tensor(desc(S32, {2, 3})), b.add_tensor(desc(S32, {2, 3}))};
                         r.outputs = {b.add_tensor(desc(S32, {2, 3}))};
                     }});
    }
    c.push_back({"maxout", ORU_LAYER_TYPE_MAX_OUT, [](OpBench &b, Rig &r) {
                     b.set_record(opbench::make_head(ORU_LAYER_TYPE_MAX_OUT, 16));
                     r.inputs = {b.add_tensor(desc(S32, {1, 4, 2, 3}))};
                     // The four channels are halved to two, so each output channel takes the
                     // maximum over two input channels.
                     r.outputs = {b.add_tensor(desc(S32, {1, 2, 2, 3}))};
                 }});
    c.push_back({"global average pool", ORU_LAYER_TYPE_GLOBAL_AVERAGE_POOL, [](OpBench &b, Rig &r) {
                     b.set_record(opbench::make_head(ORU_LAYER_TYPE_GLOBAL_AVERAGE_POOL, 16));
                     r.inputs = {b.add_tensor(desc(S8, {1, 2, 3, 3}))};
                     r.outputs = {b.add_tensor(desc(S8, {1, 2, 1, 1}))};
                 }});
    c.push_back({"reduce", ORU_LAYER_TYPE_REDUCE, [](OpBench &b, Rig &r) {
                     Reduce_Offline rec = super_record<Reduce_Offline>(ORU_LAYER_TYPE_REDUCE);
                     rec.type = REDUCE_SUM;
                     // Bit 1 selects axis 1. With keepdims set the reduced axis stays with length
                     // 1, so {2, 4} becomes {2, 1} and not {2}.
                     rec.axes_flags = 0x2;
                     rec.keepdims = 1;
                     b.set_record(rec);
                     r.inputs = {b.add_tensor(desc(S32, {2, 4}))};
                     r.outputs = {b.add_tensor(desc(S32, {2, 1}))};
                 }});
    c.push_back({"reducemean", ORU_LAYER_TYPE_REDUCEMEAN, [](OpBench &b, Rig &r) {
                     ReduceMean_Offline rec = super_record<ReduceMean_Offline>(ORU_LAYER_TYPE_REDUCEMEAN);
                     rec.axes_flags = 0x2;
                     rec.keepdims = 1;
                     b.set_record(rec);
                     r.inputs = {b.add_tensor(desc(S32, {2, 4}))};
                     r.outputs = {b.add_tensor(desc(S32, {2, 1}))};
                 }});
    c.push_back({"matmul", ORU_LAYER_TYPE_MATMUL, [](OpBench &b, Rig &r) {
                     b.set_record(opbench::make_head(ORU_LAYER_TYPE_MATMUL, 16));
                     // The second input has a batch of 1 that serves both batches of the first: 3
                     // x 5 times 5 x 4 gives 3 x 4, twice.
                     r.inputs = {b.add_tensor(desc(S8, {2, 3, 5})), b.add_tensor(desc(S8, {1, 5, 4}))};
                     r.outputs = {b.add_tensor(desc(S32, {2, 3, 4}))};
                 }});
    c.push_back({"superdeconv scatter", ORU_LAYER_TYPE_SUPERDECONV_v5, [](OpBench &b, Rig &r) {
                     b.set_record(scatter_deconv_record(0));
                     // The output is S32 here, so the accumulator at input 6 is null. The S32
                     // tensor at input 7, with one entry per output channel, is still needed.
                     r.inputs = {b.add_tensor(desc(S8, {1, 2, 2, 2}, kGemmForm)),
                                 b.add_tensor(constant(desc(S8, {2, 2, 2, 2}, kGemmForm))), nullptr,
                                 nullptr, nullptr, nullptr, nullptr, b.add_tensor(desc(S32, {1, 2}))};
                     r.outputs = {b.add_tensor(desc(S32, {1, 2, 3, 3}, kGemmForm))};
                 }});
    c.push_back({"superdeconv scatter to s8", ORU_LAYER_TYPE_SUPERDECONV_v5, [](OpBench &b, Rig &r) {
                     b.set_record(scatter_deconv_record(1));
                     // With quantisation on, the sums need an S32 tensor of their own: input 6 has
                     // the dims of the S8 output.
                     r.inputs = {b.add_tensor(desc(S8, {1, 2, 2, 2}, kGemmForm)),
                                 b.add_tensor(constant(desc(S8, {2, 2, 2, 2}, kGemmForm))), nullptr,
                                 nullptr, nullptr, nullptr, b.add_tensor(desc(S32, {1, 2, 3, 3}, kGemmForm)),
                                 b.add_tensor(desc(S32, {1, 2}))};
                     r.outputs = {b.add_tensor(desc(S8, {1, 2, 3, 3}, kGemmForm))};
                 }});
    // Streaming types.
    c.push_back({"framer", ORU_LAYER_TYPE_FRAMER, [](OpBench &b, Rig &r) {
                     Framer_Offline rec = opbench::make_record<Framer_Offline>(ORU_LAYER_TYPE_FRAMER);
                     rec.frame_width = 3;
                     rec.stride = 1;
                     rec.block_mode = FRAMER_NO_BLOCK_LEFT;
                     rec.dim_index = 1;
                     b.set_record(rec);
                     // One frame of two values goes in, and the output holds a window of three
                     // such frames along axis 1.
                     r.inputs = {b.add_tensor(desc(S8, {1, 1, 2}))};
                     r.outputs = {b.add_tensor(desc(S8, {1, 3, 2}))};
                 }});
    c.push_back({"flow control", ORU_LAYER_TYPE_FLOW_CONTROL, [](OpBench &b, Rig &r) {
                     FlowControl_Offline rec = opbench::make_record<FlowControl_Offline>(ORU_LAYER_TYPE_FLOW_CONTROL);
                     rec.delay = 1;
                     rec.stride = 1;
                     b.set_record(rec);
                     // The layer passes its tensor on in place: its one input is its
                     // output, so the case shows only that it runs.
                     r.inputs = {b.add_tensor(desc(S8, {4}))};
                     r.outputs = r.inputs;
                 }});
    c.push_back({"no-op", ORU_LAYER_TYPE_NO_OP, [](OpBench &b, Rig &r) {
                     b.set_record(opbench::make_head(ORU_LAYER_TYPE_NO_OP, 16));
                     r.inputs = {b.add_tensor(desc(S16, {6}))};
                     r.outputs = {b.add_tensor(desc(S16, {4}))};
                 }});
    c.push_back({"cache operation", ORU_LAYER_TYPE_CACHE_OP, [](OpBench &b, Rig &r) {
                     // One flush over the first 64 bytes of relocation buffer 0,
                     // which is the input tensor's data.
                     std::vector<uint8_t> rec(sizeof(Cache_Op_Offline) + sizeof(oru_cache_operation_entry));
                     Cache_Op_Offline head = opbench::make_record<Cache_Op_Offline>(ORU_LAYER_TYPE_CACHE_OP);
                     // The size must cover the entry that follows the struct, so it is set to the
                     // length of the whole byte record.
                     head.base.size = static_cast<int32_t>(rec.size());
                     head.total_num_cache_ops = 1;
                     memcpy(rec.data(), &head, sizeof(head));
                     const oru_cache_operation_entry entry = {0, 0, 64, ORU_CACHE_OP_FLUSH};
                     memcpy(rec.data() + sizeof(head), &entry, sizeof(entry));
                     b.set_record_bytes(rec.data(), rec.size());
                     oru_tensor *in = b.add_tensor(desc(S8, {64}));
                     b.set_relocation_buffers({in->data});
                     // This row leaves outputs empty. Code that reads outputs[0] has to pass over
                     // it.
                     r.inputs = {in};
                 }});
    return c;
}

// The bench case `k` runs on: `local`, which its build fills, or the one
// the case builds its layer on. The layer's inputs and outputs are those of
// `rig` (its own bench has them already).
inline OpBench *build_case(const Case &k, Rig &rig, OpBench &local)
{
    // A case with its own bench leaves `local` untouched, so callers must go on with the returned
    // bench and not with the one they passed in.
    if (k.own_bench != nullptr) {
        return k.own_bench(rig);
    }
    k.build(local, rig);
    // Has to follow build, which fills the two lists. A caller that replaces a tensor in the rig
    // afterwards must call set_io again before it prepares the layer.
    local.set_io(rig.inputs, rig.outputs);
    return &local;
}

// Fills every input the case does not keep with the pattern, a seed of its
// own each.
inline void fill_inputs(const Rig &rig)
{
    // Call this after build_case and before prepare. The seed moves on just for inputs that are
    // filled, so it is not the input number: for an elementwise case inputs 0, 1 and 6 get seeds
    // 1, 2 and 3. Accumulators and constant weights are filled too unless kept.
    int seed = 1;
    for (uint32_t i = 0; i < rig.inputs.size(); ++i) {
        if (rig.inputs[i] != nullptr && rig.kept.count(i) == 0) {
            fill_pattern(rig.inputs[i], seed++);
        }
    }
}

}  // namespace host_cases

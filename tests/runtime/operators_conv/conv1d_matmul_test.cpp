// CONV1D and MATMUL through the dispatch tables on the operator bench: the
// four CONV1D forms against a naive one-dimensional convolution over a seeded
// table (bias and ReLU included), the padding and group refusals, and MATMUL
// of activations and constants with zero points, batches, broadcast and bias.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gemm_test_util.h"
#include "oru_op_conv1d.h"
#include "oru_op_matmul.h"

namespace {

using namespace gemmtest;
using opbench::OpBench;

// Runs conv1d and matmul layers on a bench and compares their int32 outputs, element by element,
// with slow 64-bit loops. For convolution, build turns a case into tensors, conv1d_record turns
// the same case into a layer record, and naive1d recomputes one output element from the tensors
// that build filled. A bench takes its record and its inputs and outputs first, is then prepared,
// and is run by forward before the outputs are read. The refusal tests stop at load or prepare and
// look for part of the message printed to stdout.
constexpr uint32_t S8 = ORU_DATA_TYPE_S8, S16 = ORU_DATA_TYPE_S16, S32 = ORU_DATA_TYPE_S32;

// The form is not written to the layer record. It reaches the layer only through what build makes
// of it (weight shape and layout, column buffer) and through the kernel, stride and pads of the
// case, so a case must carry values that fit its form.
enum class Form1d { Depthwise, OneByOne, Im2col, Direct };

struct Conv1dCase {
    Form1d form;
    // Pads may be negative. With stride and kernel 1, a left pad of -2 starts the window at input
    // position 2, and a right pad of -1 leaves the last input position unread.
    int32_t batch, cin, win, cout, k, stride, dil, pad_l, pad_r;
    bool bias, relu;
};

// Turns a three-axis position into the element index that read_elem takes, using the strides the
// tensor reports, so callers need not know its memory layout. Strides count bytes, hence the
// division: a stride of 16 on an S32 tensor moves 4 elements.
int64_t at3(const oru_tensor *t, int32_t i0, int32_t i1, int32_t i2)
{
    // The getter is passed no length, so the array has room for the highest rank although only
    // three strides are used.
    uint32_t s[ORU_TENSOR_MAX_DIMS] = {0, 0, 0, 0, 0};
    oru_tensor_offline_get_strides(t->offline_tensor, s);
    const int64_t es = oru_tensor_offline_get_elem_size(t->offline_tensor);
    return (static_cast<int64_t>(i0) * s[0] + static_cast<int64_t>(i1) * s[1] + static_cast<int64_t>(i2) * s[2]) /
           es;
}

// Holds only the window, pads and ReLU flag of the case. Batch, channel counts and input width
// reach the layer through the tensor shapes instead, so the record and the tensors must come from
// the same case.
Conv1d_Offline conv1d_record(const Conv1dCase &c)
{
    Conv1d_Offline rec = opbench::make_record<Conv1d_Offline>(ORU_LAYER_TYPE_CONV1D);
    rec.kernel = c.k;
    rec.stride = c.stride;
    rec.dilation = c.dil;
    rec.pad_left = c.pad_l;
    rec.pad_right = c.pad_r;
    rec.conv_flags = c.relu ? CONV1D_FLAG_RELU : 0;
    return rec;
}

struct Conv1dLayer {
    OpBench bench;
    // bias and col stay null unless build creates them, and naive1d uses a null bias to decide
    // that there is nothing to add.
    oru_tensor *x = nullptr, *w = nullptr, *y = nullptr, *bias = nullptr, *col = nullptr;
    // Order matters here: input, weight, bias, column buffer. Tests edit this list after build and
    // before handing it to set_io.
    std::vector<oru_tensor *> inputs;
    int32_t wout = 0;
};

// Creates and fills the tensors for one case and leaves the record and set_io to the caller. Data
// is drawn in the order input, weight, bias, so changing that order changes the values a seed
// produces.
void build(Conv1dLayer &L, const Conv1dCase &c, int16_t zx, int16_t zw, int16_t zy, std::mt19937 &rng)
{
    const bool dw = c.form == Form1d::Depthwise;
    // Counts the window positions that fit, rounding down. For width 8, pads 2 and 0, dilation 2,
    // kernel 3 and stride 2 this is (8 + 2 + 0 - 4 - 1) / 2 + 1 = 3.
    L.wout = (c.win + c.pad_l + c.pad_r - c.dil * (c.k - 1) - 1) / c.stride + 1;
    L.x = L.bench.add_tensor(desc(S8, {c.batch, c.cin, c.win}, zx, false, ORU_DIMS_FORM_NCWH));
    // A depth-wise weight has a second dimension of 1 because each output channel reads just its
    // own input channel; it also needs a different layout from the other forms.
    L.w = L.bench.add_tensor(desc(S8, {c.cout, dw ? 1 : c.cin, c.k}, zw, true,
                                  dw ? ORU_DIMS_FORM_NHWC : ORU_DIMS_FORM_NCWH));
    L.y = L.bench.add_tensor(desc(S32, {c.batch, c.cout, L.wout}, zy, false, ORU_DIMS_FORM_NCWH));
    fill(L.x, rng, 127);
    fill(L.w, rng, 127);
    L.inputs = {L.x, L.w};
    // The column buffer is the fourth input, so an im2col layer without a bias still pushes a null
    // into the third place to keep the buffer in position.
    if (c.bias || c.form == Form1d::Im2col) {
        if (c.bias) {
            L.bias = L.bench.add_tensor(desc(S32, {c.cout}, 0, true));
            fill(L.bias, rng, 100000);
        }
        L.inputs.push_back(L.bias);
    }
    if (c.form == Form1d::Im2col) {
        // One column buffer row holds k taps of cin channels, and there is one row per output
        // position; the batch size does not enlarge it.
        L.col = L.bench.add_tensor(desc(S8, {c.k * c.cin, L.wout}));
        L.inputs.push_back(L.col);
    }
}

// Recomputes one output element straight from the definition. The weight's zero point is
// subtracted but the input's is not: input values enter raw, so the expected sum still contains zx
// times the weights.
int64_t naive1d(const Conv1dLayer &L, const Conv1dCase &c, int32_t n, int32_t co, int32_t o, int64_t zx, int64_t zw,
                int64_t zy)
{
    const bool dw = c.form == Form1d::Depthwise;
    // Depth-wise and direct sums start from the output's zero point, while the 1x1 and im2col sums
    // start from 0, so the same data can give different expected values in different forms.
    const bool from_zero = dw || c.form == Form1d::Direct;
    int64_t s = from_zero ? zy : 0;
    for (int32_t t = 0; t < c.k; ++t) {
        // With a left pad of 1, output 0 and tap 0 land on position -1, which is outside the
        // input.
        const int32_t i = o * c.stride + t * c.dil - c.pad_l;
        const bool inside = i >= 0 && i < c.win;
        for (int32_t ci = dw ? co : 0; ci < (dw ? co + 1 : c.cin); ++ci) {
            // A tap outside the input counts as zx rather than 0, so it still contributes zx * (w
            // - zw) when zx is not zero.
            const int64_t xv = inside ? read_elem(L.x, at3(L.x, n, ci, i)) : zx;
            s += xv * (read_elem(L.w, at3(L.w, co, dw ? 0 : ci, t)) - zw);
        }
    }
    s = static_cast<int32_t>(s);  // the forms wrap to 32 bits
    // The bias joins after the wrap and goes through sat32, so the order of these two steps
    // decides the result once a sum leaves the 32-bit range.
    if (L.bias != nullptr) {
        s = sat32(s + OpBench::data<int32_t>(L.bias)[co]);
    }
    // ReLU clamps at the output's zero point, also for the forms whose sum did not start from it.
    if (c.relu) {
        s = std::max<int64_t>(s, zy);
    }
    return s;
}

TEST(Conv1d, EveryFormMatchesNaiveConvolution)
{
    // In the last two direct cases the pads cancel out, so 6 inputs still make 6 outputs, but each
    // window is shifted: pads 1,-1 read positions -1 to 4 and pads -2,2 read positions 2 to 7.
    const Conv1dCase cases[] = {
        // form batch cin win cout k stride dil pad_l pad_r bias relu
        {Form1d::Depthwise, 1, 4, 9, 4, 3, 1, 1, 1, 1, false, false},
        {Form1d::Depthwise, 2, 17, 8, 17, 3, 2, 2, 2, 0, true, true},
        {Form1d::Depthwise, 1, 70, 5, 70, 2, 1, 1, 0, 1, true, false},
        {Form1d::OneByOne, 1, 5, 7, 3, 1, 1, 1, 0, 0, false, false},
        {Form1d::OneByOne, 2, 33, 4, 9, 1, 1, 1, 0, 0, true, true},
        {Form1d::Im2col, 1, 3, 8, 4, 3, 1, 1, 1, 1, false, false},
        {Form1d::Im2col, 2, 70, 6, 5, 2, 2, 2, 1, 2, true, true},
        {Form1d::Im2col, 1, 16, 9, 16, 4, 3, 1, 2, 0, true, false},
        {Form1d::Direct, 1, 3, 8, 4, 3, 1, 1, 1, 1, false, false},
        {Form1d::Direct, 2, 9, 7, 5, 2, 2, 3, 2, 2, true, true},
        // A kernel of 1 with pads that shift the window: not the 1x1 form.
        {Form1d::Direct, 1, 4, 6, 3, 1, 1, 1, 1, -1, false, false},
        {Form1d::Direct, 1, 4, 6, 3, 1, 1, 1, -2, 2, true, false},
    };
    std::mt19937 rng(35);
    for (const Conv1dCase &c : cases) {
        // Variant 0 sets the three zero points to 0; variant 1 makes them nonzero and distinct, so
        // mixing one up with another changes the result.
        for (int variant = 0; variant < 2; ++variant) {
            const int16_t zx = variant == 0 ? 0 : 5;
            const int16_t zw = variant == 0 ? 0 : -3;
            const int16_t zy = variant == 0 ? 0 : 11;
            SCOPED_TRACE("form " + std::to_string(static_cast<int>(c.form)) + " cin " + std::to_string(c.cin) +
                         " k " + std::to_string(c.k) + " pads " + std::to_string(c.pad_l) + "," +
                         std::to_string(c.pad_r) + " variant " + std::to_string(variant));
            // A new layer is built for each variant while the generator runs on, so the two
            // variants also see different data.
            Conv1dLayer L;
            build(L, c, zx, zw, zy, rng);
            L.bench.set_record(conv1d_record(c));
            L.bench.set_io(L.inputs, {L.y});
            ASSERT_EQ(L.bench.prepare(), ORU_SUCCESS);
            ASSERT_EQ(L.bench.forward(), ORU_SUCCESS);
            for (int32_t n = 0; n < c.batch; ++n) {
                for (int32_t co = 0; co < c.cout; ++co) {
                    for (int32_t o = 0; o < L.wout; ++o) {
                        ASSERT_EQ(read_elem(L.y, at3(L.y, n, co, o)), naive1d(L, c, n, co, o, zx, zw, zy))
                            << "n " << n << " co " << co << " o " << o;
                    }
                }
            }
        }
    }
}

TEST(Conv1d, PaddedTapHoldsInputZeroPointInColumnBuffer)
{
    // Width 3, kernel 2 and a left pad of 1 give 3 outputs, with only output 0 touching the
    // padding. The input zero point is 5, so padded bytes differ from a zero fill.
    const Conv1dCase c{Form1d::Im2col, 1, 2, 3, 1, 2, 1, 1, 1, 0, false, false};
    std::mt19937 rng(2);
    Conv1dLayer L;
    build(L, c, 5, 0, 0, rng);
    L.bench.set_record(conv1d_record(c));
    L.bench.set_io(L.inputs, {L.y});
    ASSERT_EQ(L.bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(L.bench.forward(), ORU_SUCCESS);
    // Row 0 is tap 0 (left of the input: zero points) then tap 1 (position 0).
    const int8_t *col = OpBench::data<int8_t>(L.col);
    // Two entries per tap, one for each of the 2 input channels, so tap 0 fills bytes 0 and 1.
    EXPECT_EQ(col[0], 5);
    EXPECT_EQ(col[1], 5);
    EXPECT_EQ(col[2], OpBench::data<int8_t>(L.x)[0]);
    EXPECT_EQ(col[3], OpBench::data<int8_t>(L.x)[1]);
}

TEST(Conv1d, OneByOneFormTakenEvenWithColumnBuffer)
{
    // The product form leaves the output's zero point out; the direct forms
    // start from it, which tells the two apart.
    const Conv1dCase c{Form1d::OneByOne, 1, 3, 4, 2, 1, 1, 1, 0, 0, false, false};
    std::mt19937 rng(4);
    Conv1dLayer L;
    build(L, c, 0, 0, 100, rng);
    // The null stands in for the bias so that the column buffer becomes the fourth input, where
    // the im2col form has it.
    L.inputs.push_back(nullptr);
    L.inputs.push_back(L.bench.add_tensor(desc(S8, {3, 4})));
    L.bench.set_record(conv1d_record(c));
    L.bench.set_io(L.inputs, {L.y});
    ASSERT_EQ(L.bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(L.bench.forward(), ORU_SUCCESS);
    // The case is marked OneByOne, so the expected sum starts from 0; a sum started from the
    // output zero point would be 100 higher.
    EXPECT_EQ(read_elem(L.y, at3(L.y, 0, 1, 2)), naive1d(L, c, 0, 1, 2, 0, 0, 100));
}

TEST(Conv1d, Refusals)
{
    struct Refusal {
        const char *name;
        std::function<void(Conv1dLayer &)> setup;
        // Says which stage must refuse: load itself when true, otherwise prepare.
        bool at_load;
        const char *message;
    };
    // A direct layer that is valid until setup spoils one input. Its 4 input channels, 3 output
    // channels and 6 outputs are what the bad shapes are measured against: a weight with 2 input
    // channels means 4 / 2 = 2 groups, and a bias of 2 leaves the third output channel uncovered.
    const Conv1dCase c{Form1d::Direct, 1, 4, 6, 3, 3, 1, 1, 1, 1, false, false};
    const std::vector<Refusal> cases = {
        {"missing weight", [](Conv1dLayer &L) { L.inputs[1] = nullptr; }, true, "Input, output or weight is null."},
        {"zero group divisor",
         [](Conv1dLayer &L) { L.inputs[1] = L.bench.add_tensor(desc(S8, {3, 0, 3}, 0, true, ORU_DIMS_FORM_NCWH)); },
         true, "non-zero group size"},
        {"s16 input",
         [](Conv1dLayer &L) { L.inputs[0] = L.bench.add_tensor(desc(S16, {1, 4, 6}, 0, false, ORU_DIMS_FORM_NCWH)); },
         false, "Invalid activation weight data type mix for conv1d: 5, 3"},
        {"grouped",
         [](Conv1dLayer &L) { L.inputs[1] = L.bench.add_tensor(desc(S8, {3, 2, 3}, 0, true, ORU_DIMS_FORM_NCWH)); },
         false, "Invalid superconv type, group conv or depthwise conv with multiple multipliers are not supported."},
        {"layout",
         [](Conv1dLayer &L) { L.inputs[0] = L.bench.add_tensor(desc(S8, {1, 4, 6}, 0, false, ORU_DIMS_FORM_NHWC)); },
         false, "Input 32410, output 34210 or weight 34210 is in wrong layout."},
        {"column buffer too small",
         [](Conv1dLayer &L) {
             L.inputs.push_back(nullptr);
             // 12 is kernel 3 times 4 channels, which fits, but 5 positions are fewer than the 6
             // outputs.
             L.inputs.push_back(L.bench.add_tensor(desc(S8, {12, 5})));
         },
         false, "Conv1d column buffer must hold"},
        {"short bias",
         [](Conv1dLayer &L) { L.inputs.push_back(L.bench.add_tensor(desc(S32, {2}, 0, true))); }, false,
         "Conv1d bias does not cover"},
    };
    for (const Refusal &rc : cases) {
        SCOPED_TRACE(rc.name);
        std::mt19937 rng(6);
        Conv1dLayer L;
        build(L, c, 0, 0, 0, rng);
        // Must run after build, which assigns the input list, and before set_io, which receives
        // it.
        rc.setup(L);
        L.bench.set_record(conv1d_record(c));
        L.bench.set_io(L.inputs, {L.y});
        testing::internal::CaptureStdout();
        const ORU_RESULT r = rc.at_load ? L.bench.load() : L.bench.prepare();
        // Capture ends before the checks so that their own failure output is not swallowed.
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, ORU_FAIL);
        EXPECT_NE(printed.find(rc.message), std::string::npos) << printed;
    }
    // A depth-wise layer with its weight in the wrong layout.
    const Conv1dCase d{Form1d::Depthwise, 1, 4, 6, 4, 3, 1, 1, 1, 1, false, false};
    std::mt19937 rng(7);
    Conv1dLayer L;
    build(L, d, 0, 0, 0, rng);
    // Same shape as the weight that build makes for this case; only the layout differs, so the
    // layout alone causes the refusal.
    L.inputs[1] = L.bench.add_tensor(desc(S8, {4, 1, 3}, 0, true, ORU_DIMS_FORM_NCWH));
    L.bench.set_record(conv1d_record(d));
    L.bench.set_io(L.inputs, {L.y});
    testing::internal::CaptureStdout();
    EXPECT_EQ(L.bench.prepare(), ORU_FAIL);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Depthwise conv input 34210, output 34210 or weight 34210 is in wrong layout."),
              std::string::npos);
}

// ---- MATMUL -------------------------------------------------------------

// The MATMUL record is the bare head.
struct MatmulRecord {
    oru_op_layer_offline base;
};

// Flat reading of the product: C[n][m] = sum_k A[n*K + k] * B[m*K + k], less
// the other side's zero point times each non-constant operand's row sums.
int64_t naive_mm(const int8_t *act, const int8_t *wgt, int32_t n, int32_t m, int32_t K, int64_t za, int64_t zb,
                 bool act_const, bool wgt_const)
{
    // The row sums are gathered in the same pass because the zero-point corrections need sum(A)
    // and sum(B) over the same K elements.
    int64_t s = 0, sa = 0, sb = 0;
    for (int32_t k = 0; k < K; ++k) {
        s += static_cast<int64_t>(act[n * K + k]) * wgt[m * K + k];
        sa += act[n * K + k];
        sb += wgt[m * K + k];
    }
    // A constant operand's own row sum is not corrected for here, and neither is the K * za * zb
    // term of the full expansion. With K 5, za 3 and zb -2, that term would be -30 and is absent
    // from the expected value.
    if (!act_const) {
        s -= zb * sa;
    }
    if (!wgt_const) {
        s -= za * sb;
    }
    return s;
}

TEST(Matmul, TwoActivationsWithZeroPointsOverBroadcastBatches)
{
    // A [2, 3, 5] (N 3, K 5), B [1, 5, 4] read as 4 rows of 5, broadcast over
    // the batch; C [2, 3, 4] in the default layout.
    OpBench bench;
    std::mt19937 rng(17);
    oru_tensor *a = bench.add_tensor(desc(S8, {2, 3, 5}, 3));
    oru_tensor *b = bench.add_tensor(desc(S8, {1, 5, 4}, -2));
    oru_tensor *c = bench.add_tensor(desc(S32, {2, 3, 4}));
    fill(a, rng, 127);
    fill(b, rng, 127);
    bench.set_record(opbench::make_record<MatmulRecord>(ORU_LAYER_TYPE_MATMUL));
    bench.set_io({a, b}, {c});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    for (int32_t i = 0; i < 2; ++i) {
        for (int32_t n = 0; n < 3; ++n) {
            for (int32_t m = 0; m < 4; ++m) {
                // A moves on by 3 * 5 = 15 elements per batch while B stays at its start, which is
                // how its single batch is broadcast.
                EXPECT_EQ(OpBench::data<int32_t>(c)[(i * 3 + n) * 4 + m],
                          naive_mm(OpBench::data<int8_t>(a) + i * 15, OpBench::data<int8_t>(b), n, m, 5, 3, -2,
                                   false, false))
                    << i << " " << n << " " << m;
            }
        }
    }
}

TEST(Matmul, ConstantSquareWeightReadAsRowsAndBias)
{
    // A constant B of [K, M] with M = K is read as M rows of K; a per-column
    // bias is added by the element-wise core.
    for (bool const_first : {false, true}) {
        SCOPED_TRACE(const_first ? "constant A" : "constant B");
        OpBench bench;
        std::mt19937 rng(23);
        oru_tensor *act = bench.add_tensor(desc(S8, {3, 4}, 2));
        oru_tensor *wgt = bench.add_tensor(desc(S8, {4, 4}, 1, true));
        oru_tensor *c = bench.add_tensor(desc(S32, {3, 4}));
        oru_tensor *bias = bench.add_tensor(desc(S32, {4}, 0, true));
        fill(act, rng, 127);
        fill(wgt, rng, 127);
        fill(bias, rng, 1000);
        bench.set_record(opbench::make_record<MatmulRecord>(ORU_LAYER_TYPE_MATMUL));
        if (const_first) {
            // Swapping the operands leaves the expected values unchanged: the activation still
            // supplies the 3 output rows and the constant the 4 columns.
            bench.set_io({wgt, act, bias}, {c});
        } else {
            bench.set_io({act, wgt, bias}, {c});
        }
        ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
        ASSERT_EQ(bench.forward(), ORU_SUCCESS);
        for (int32_t n = 0; n < 3; ++n) {
            for (int32_t m = 0; m < 4; ++m) {
                // The constant's zero point 1 is multiplied by the activation's row sum and
                // subtracted; the activation's zero point 2 plays no part, since the weight is
                // marked constant.
                const int64_t want = naive_mm(OpBench::data<int8_t>(act), OpBench::data<int8_t>(wgt), n, m, 4, 2, 1,
                                              false, true) +
                                     OpBench::data<int32_t>(bias)[m];
                EXPECT_EQ(OpBench::data<int32_t>(c)[n * 4 + m], want) << n << " " << m;
            }
        }
    }
}

TEST(Matmul, FourDimBatchesAndMissingBias)
{
    OpBench bench;
    std::mt19937 rng(29);
    oru_tensor *a = bench.add_tensor(desc(S16, {2, 3, 2, 4}, 0));
    oru_tensor *b = bench.add_tensor(desc(S8, {2, 1, 3, 4}, 0, true));
    oru_tensor *c = bench.add_tensor(desc(S32, {2, 3, 2, 3}));
    fill(a, rng, 3000);
    fill(b, rng, 127);
    bench.set_record(opbench::make_record<MatmulRecord>(ORU_LAYER_TYPE_MATMUL));
    bench.set_io({a, b, nullptr}, {c});
    // The stages are called one by one instead of through prepare, because load and init must
    // succeed and only load2 must fail.
    ASSERT_EQ(bench.load(), ORU_SUCCESS);
    ASSERT_EQ(bench.init(), ORU_SUCCESS);
    // EXPECT rather than ASSERT, so the test goes on to run forward and inspect the products.
    EXPECT_EQ(bench.load2(), ORU_FAIL);  // three inputs and no bias
    EXPECT_EQ(bench.forward(), ORU_FAIL);
    // The products were computed before the missing bias was reported.
    const int16_t *ad = OpBench::data<int16_t>(a);
    const int8_t *bd = OpBench::data<int8_t>(b);
    for (int32_t i = 0; i < 2; ++i) {
        for (int32_t j = 0; j < 3; ++j) {
            for (int32_t n = 0; n < 2; ++n) {
                for (int32_t m = 0; m < 3; ++m) {
                    int64_t s = 0;
                    for (int32_t k = 0; k < 4; ++k) {
                        // B has size 1 on the second batch axis, so its index uses i but not j:
                        // the same 3 rows of 4 serve all three values of j.
                        s += static_cast<int64_t>(ad[((i * 3 + j) * 2 + n) * 4 + k]) * bd[(i * 3 + m) * 4 + k];
                    }
                    EXPECT_EQ(OpBench::data<int32_t>(c)[((i * 3 + j) * 2 + n) * 3 + m], s);
                }
            }
        }
    }
}

TEST(Matmul, Refusals)
{
    struct Refusal {
        const char *name;
        std::vector<int32_t> a_dims, b_dims, c_dims;
        bool drop_c;
        const char *message;
    };
    // A 2x3 by 3x4 product needs a 2x4 output, so 2x3 is too small; in the last row A has 3
    // batches where the output has 2.
    const std::vector<Refusal> cases = {
        {"missing output", {2, 3}, {3, 4}, {2, 4}, true, "a, b or c is null."},
        {"rank 5", {1, 1, 1, 2, 3}, {3, 4}, {2, 4}, false, "a or b has invalid ndim."},
        {"output too small", {2, 3}, {3, 4}, {2, 3}, false, "MATMUL operands do not fit the output"},
        {"batch mismatch", {3, 2, 3}, {3, 4}, {2, 2, 4}, false, "MATMUL operands do not fit the output"},
    };
    for (const Refusal &rc : cases) {
        SCOPED_TRACE(rc.name);
        OpBench bench;
        oru_tensor *a = bench.add_tensor(desc(S8, rc.a_dims));
        oru_tensor *b = bench.add_tensor(desc(S8, rc.b_dims));
        oru_tensor *c = bench.add_tensor(desc(S32, rc.c_dims));
        bench.set_record(opbench::make_record<MatmulRecord>(ORU_LAYER_TYPE_MATMUL));
        // The output tensor is created in any case, and only the pointer passed to the layer is
        // dropped.
        bench.set_io({a, b}, {rc.drop_c ? nullptr : c});
        testing::internal::CaptureStdout();
        const ORU_RESULT r = bench.prepare();
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, ORU_FAIL);
        EXPECT_NE(printed.find(rc.message), std::string::npos) << printed;
    }
}

}  // namespace

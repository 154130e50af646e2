// Matrix products on the legacy offload path at the parameter points where the
// cores' fields meet the host's arithmetic: a zero point of the activations
// with weights that are a model input, requantisation shifts outside the
// node's 5-bit field, MATMUL over two model inputs at several K, and seeded
// sweeps. Each case gives the host's bytes or is refused at load with its line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "gemm_models.h"
#include "legacy_exact.h"
#include "legacy_diff.h"

namespace gemm_exact {

using legacy_diff::Outcome;
using legacy_diff::sweep_seeds;
using legacy_diff::Tally;

using legacy_diff::run_pair;

using namespace gemm_models;

// A table row's outcome: without a line, both paths run and give the same
// varied bytes; with one, the model is refused with that line (at `call`,
// when given).
void expect_row(const Outcome &o, const char *line, const char *call = nullptr)
{
    if (line == nullptr) {
        EXPECT_FALSE(o.refused) << o.log;
        EXPECT_EQ(o.differing, 0u);
        EXPECT_GT(o.distinct, 3u);
        return;
    }
    EXPECT_TRUE(o.refused);
    if (call != nullptr) {
        EXPECT_EQ(o.failed_call, call);
    }
    EXPECT_NE(o.log.find(line), std::string::npos) << o.log;
}

// The host subtracts the activation zero point when the weights are a model
// input (Σ(a − za)·w); the cores correct only a weight zero point, and a term
// that depends on run-time weights cannot sit in a bias fixed at load: such a
// product is refused. With constant weights the zero point is left to the
// bias on both sides, and with zero point 0 both run.
TEST(SuperGemmExact, ActivationZeroPointWithModelInputWeightsAgreesOrIsRefused)
{
    struct Case {
        GemmCase c;
        const char *line;  // null: runs and agrees
    };
    const Case cases[] = {
        {{"za 3, model-input weight", kS8, kS8, kS8, {}, 16, 64, 32, false, false, 3, 0, Act::kNone, true, false},
         "activation zero point 3 cannot be corrected"},
        // Both operands model inputs, the builder's weight first: input 0 is the
        // product's activation, so its zero point is the one refused, and the
        // other operand's is a weight zero point the cores correct.
        {{"input 0 zero point -2, both model inputs", kS8, kS8, kS8, {}, 16, 64, 32, true, false, 0, -2, Act::kNone,
          false, false},
         "activation zero point -2 cannot be corrected"},
        {{"input 1 zero point -2, both model inputs", kS8, kS8, kS8, {}, 16, 64, 32, true, false, -2, 0, Act::kNone,
          false, false},
         nullptr},
        {{"za 3, s16, weight zero point too", kS16, kS16, kS16, {}, 8, 64, 16, false, false, 3, -5, Act::kNone, true,
          false},
         "activation zero point 3 cannot be corrected"},
        {{"za 3, constant weight", kS8, kS8, kS8, {}, 16, 64, 32, false, true, 3, 0, Act::kNone, true, false}, nullptr},
        {{"za 0, model-input weight, weight zero point", kS8, kS8, kS8, {}, 16, 64, 32, false, false, 0, 4, Act::kNone,
          true, false},
         nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.c.name);
        std::mt19937_64 g(3);
        std::vector<std::vector<uint8_t>> inputs;
        const Outcome o = run_pair(supergemm_model(k.c, g, &inputs), inputs);
        expect_row(o, k.line);
    }
}

// The requantisation shift of a node is a 5-bit field; the host shifts by the
// layer's value (a negative one to the left). Shifts the field cannot hold are
// refused, for the quantisation block and for the linear segments alike; the
// ends of the field run and agree.
TEST(SuperGemmExact, ShiftsOutsideTheFieldAreRefused)
{
    struct Case {
        int8_t shift;
        Act act;
        const char *line;  // null: runs and agrees
    };
    const Case cases[] = {
        {-5, Act::kNone, "quantisation shift -5 outside 0..31"},
        {-4, Act::kNone, "quantisation shift -4 outside 0..31"},
        {40, Act::kNone, "quantisation shift 40 outside 0..31"},
        {127, Act::kNone, "quantisation shift 127 outside 0..31"},
        {-4, Act::kLinear, "linear activation shift -4 outside 0..31"},
        {40, Act::kLinear, "linear activation shift 40 outside 0..31"},
        {0, Act::kNone, nullptr},
        {31, Act::kNone, nullptr},
        {10, Act::kLinear, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "shift " << int(k.shift) << (k.act == Act::kLinear ? " linear" : ""));
        const GemmCase c{"shift", kS8, kS8, kS16, {}, 16, 64, 32, false, true, 0, 0, k.act, true, false};
        std::mt19937_64 g(5);
        std::vector<std::vector<uint8_t>> inputs;
        const Outcome o = run_pair(supergemm_model(c, make_values(c, g), k.shift, &inputs), inputs);
        if (k.line == nullptr) {
            EXPECT_FALSE(o.refused) << o.log;
            EXPECT_EQ(o.differing, 0u);
        } else {
            EXPECT_TRUE(o.refused);
            EXPECT_NE(o.log.find(k.line), std::string::npos) << o.log;
        }
    }
}

// A transposed output (layer flag 0x8) writes the product's columns as rows:
// with an odd number of them (one image or a batch) every row must still be
// written, or the layer refused at load; even counts run. Each side's output
// starts as its own byte, so a row left unwritten differs.
TEST(SuperGemmExact, TransposedOutputWithOddColumnsIsExactOrRefusedAtInit)
{
    Tally odd, even;
    int i = 0;
    for (const int32_t M : {1, 3, 5, 7, 9, 15, 17, 33, 2, 4, 16, 32}) {
        for (const bool batched : {false, true}) {
            for (const bool weight_const : {true, false}) {
                GemmCase c{"transposed", kS8, kS8, kS8, {}, 16, 64, M, false, weight_const, 0, 0, Act::kNone, false,
                           true};
                if (batched) c.batch = {2};
                SCOPED_TRACE(testing::Message() << "M " << M << (batched ? " batch 2" : "")
                                                << (weight_const ? "" : " model-input weight"));
                std::mt19937_64 g(static_cast<uint64_t>(++i));
                std::vector<std::vector<uint8_t>> inputs;
                const Outcome o = run_pair(supergemm_model(c, g, &inputs), inputs);
                (M % 2 != 0 ? odd : even).add(o);
                EXPECT_FALSE(o.refused_late) << o.log;
                if (o.refused) {
                    EXPECT_NE(o.log.find("ayer 0"), std::string::npos) << o.log;
                } else {
                    EXPECT_EQ(o.differing, 0u);
                }
                if (M % 2 == 0 && M >= 8) {  // fewer than 8 weight rows are below the nodes' minimum
                    EXPECT_FALSE(o.refused) << o.log;
                }
            }
        }
    }
    odd.report("supergemm transposed, odd columns");
    even.report("supergemm transposed, even columns");
}

// The cores add one bias value per output column; the host adds the bias
// tensor's values (one value to every column). A bias of another count is
// refused at load, or gives the host's bytes.
TEST(SuperGemmExact, BiasOfAnyLengthIsExactOrRefusedAtInit)
{
    Tally t;
    for (const int32_t len : {1, 2, 8, 16, 31, 32, 33, 64}) {
        GemmCase c{"bias length", kS8, kS8, kS8, {}, 16, 64, 32, false, true, 0, 0, Act::kNone, true, false};
        c.bias_len = len;
        SCOPED_TRACE(testing::Message() << "bias of " << len << " over 32 columns");
        std::mt19937_64 g(static_cast<uint64_t>(len));
        std::vector<std::vector<uint8_t>> inputs;
        const Outcome o = run_pair(supergemm_model(c, g, &inputs), inputs, true);
        t.add(o);
        EXPECT_FALSE(o.refused_late) << o.log;
        if (!o.refused) {
            EXPECT_EQ(o.differing, 0u);
        }
        if (len == 32) {
            EXPECT_FALSE(o.refused) << o.log;
        }
    }
    t.report("supergemm bias lengths");
}

// MATMUL: a 32-bit product; the second operand may be a model input stored
// K x M, and either operand may carry a zero point.
struct MatmulCase {
    const char *name;
    uint32_t act_type, wgt_type;
    int32_t N, K, M;
    bool weight_first;
    bool two_activations;
    int16_t zero_act = 0;
    uint32_t layer_flags = 0;
    uint32_t out_type = kS32;
};

mw::ModelDesc matmul_model(const MatmulCase &c, std::mt19937_64 &g, std::vector<std::vector<uint8_t>> *inputs)
{
    Builder b;
    b.d.model_name = c.name;
    int lo, hi;
    value_range(c.act_type, lo, hi);
    const int16_t a = b.add(tensor(kFlagActivation | kFlagModelInput, {c.N, c.K}, c.act_type, c.zero_act),
                            encode(c.act_type, random_ints(size_t(c.N) * c.K, lo, hi, g)));
    value_range(c.wgt_type, lo, hi);
    const auto wvals = encode(c.wgt_type, random_ints(size_t(c.M) * c.K, lo, hi, g));
    const int16_t w = c.two_activations ? b.add(tensor(kFlagActivation | kFlagModelInput, {c.K, c.M}, c.wgt_type), wvals)
                                        : b.add(tensor(kFlagConstant, {c.M, c.K}, c.wgt_type), wvals);
    const int16_t out = b.add(tensor(kFlagActivation | kFlagModelOutput, {c.N, c.M}, c.out_type));
    mw::LayerSpec l;
    l.type = kLayerMatmul;
    l.flags = c.layer_flags;
    l.inputs = {c.weight_first ? w : a, c.weight_first ? a : w};
    l.outputs = {out};
    b.d.layers.push_back(std::move(l));
    *inputs = b.inputs;
    return b.d;
}

TEST(MatmulExact, ActivationZeroPointWithModelInputOperandIsRefused)
{
    const MatmulCase c{"za 3, two model inputs", kS8, kS8, 8, 64, 16, false, true, 3};
    std::mt19937_64 g(17);
    std::vector<std::vector<uint8_t>> inputs;
    const Outcome o = run_pair(matmul_model(c, g, &inputs), inputs);
    EXPECT_TRUE(o.refused);
    EXPECT_NE(o.log.find("activation zero point 3 cannot be corrected"), std::string::npos) << o.log;
}

// MATMUL has no transposed form: layer flag 0x8 (which the fused GEMM takes
// as "output transposed") leaves its product N rows of M, as the output's
// dims give it, on the host and on the cores alike. Each row is worked by
// hand from the operand values (C[n][m] = sum over k of a[n][k] x w[m][k];
// a second model input stored K x M is read as M rows of K) and both sides
// must give those bytes: the activation first or the weight first (operands
// exchanged), two model inputs, the flag alone or with 0x1000, N odd.
TEST(MatmulExact, OutputTransposedFlagLeavesTheProductRows)
{
    const MatmulCase cases[] = {
        {"s16, constant weight second", kS16, kS16, 8, 48, 16, false, false, 0, 0x8},
        {"s8, two model inputs", kS8, kS8, 8, 64, 16, false, true, 0, 0x8},
        {"s16, constant weight first, keep output B", kS16, kS16, 8, 48, 16, true, false, 0, 0x1008},
        {"s8, constant weight first, N odd", kS8, kS8, 5, 32, 24, true, false, 0, 0x8},
        {"s8, two model inputs, N odd", kS8, kS8, 7, 32, 16, false, true, 0, 0x8},
        {"s8, no flag", kS8, kS8, 8, 64, 16, false, false, 0, 0},
    };
    for (const MatmulCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 g(41);
        std::vector<std::vector<uint8_t>> inputs;
        const mw::ModelDesc d = matmul_model(c, g, &inputs);
        // The operand values again, drawn as matmul_model draws them.
        std::mt19937_64 again(41);
        int lo, hi;
        value_range(c.act_type, lo, hi);
        const std::vector<int> a = random_ints(size_t(c.N) * c.K, lo, hi, again);
        value_range(c.wgt_type, lo, hi);
        const std::vector<int> w = random_ints(size_t(c.M) * c.K, lo, hi, again);
        std::vector<int> product(size_t(c.N) * c.M, 0);
        for (int32_t n = 0; n < c.N; ++n)
            for (int32_t m = 0; m < c.M; ++m)
                for (int32_t k = 0; k < c.K; ++k)
                    product[size_t(n) * c.M + m] += a[size_t(n) * c.K + k] * w[size_t(m) * c.K + k];
        const std::vector<uint8_t> expected = encode(kS32, product);
        const Outcome o = run_pair(d, inputs);
        EXPECT_FALSE(o.refused) << o.log;
        EXPECT_EQ(o.host, expected);
        EXPECT_EQ(o.offload, expected);
    }
}

// MATMUL writes its sums as int32 values. The cores write an output of
// another 32-bit type in that type's own range (u32: a negative sum becomes
// 0), so only an s32 output gives the host's bytes: an offloaded MATMUL into
// any other output type is refused at load with its line (the sums here are
// of both signs; a float32 output has no type on the cores at all).
TEST(MatmulExact, OutputOtherThanS32IsRefusedAtLoad)
{
    struct Case {
        uint32_t out_type;
        bool weight_first;
        const char *line;  // null: runs and gives the host's bytes
    };
    const Case cases[] = {
        {kS32, false, nullptr},
        {kS32, true, nullptr},
        {12, false, "MATMUL layer 0: output data type 12; the product is written as s32 values"},
        {12, true, "MATMUL layer 0: output data type 12; the product is written as s32 values"},
        {1, false, "Invalid oru tensor datatype for translation to hal: 1"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "output type " << k.out_type << (k.weight_first ? ", weight first" : ""));
        MatmulCase c{"output type", kS16, kS16, 8, 48, 16, k.weight_first, false};
        c.out_type = k.out_type;
        std::mt19937_64 g(43);
        std::vector<std::vector<uint8_t>> inputs;
        const Outcome o = run_pair(matmul_model(c, g, &inputs), inputs, true);
        expect_row(o, k.line, "oru_init");
    }
}

// MATMUL over two model inputs at K other than 64: the second operand is read
// K x M, so its rows (of M) are not the product's weight rows (of K); the
// node's weight row stride must come from K.
TEST(MatmulExact, TwoModelInputsAtOtherKGiveTheHostBytes)
{
    for (const int32_t K : {32, 48, 128}) {
        SCOPED_TRACE(testing::Message() << "K " << K);
        const MatmulCase c{"two model inputs", kS8, kS8, 8, K, 16, false, true};
        std::mt19937_64 g(static_cast<uint64_t>(K));
        std::vector<std::vector<uint8_t>> inputs;
        const Outcome o = run_pair(matmul_model(c, g, &inputs), inputs);
        EXPECT_FALSE(o.refused) << o.log;
        EXPECT_EQ(o.differing, 0u);
        EXPECT_GT(o.distinct, 3u);
    }
}

// MATMUL over two model inputs whose output is not in the default layout:
// input 0 is the weight ([M, K] by its last two dims), input 1 the
// activation (N = its last dim). Operand and output shapes that are exactly
// the product's run to the host's bytes; shapes that are not (fewer or more
// values than N x K or M x K, an output of another extent, batches the nodes
// do not take) are refused at load or give the host's bytes, never other
// bytes, and a model the host refuses is refused at load.
TEST(MatmulExact, WeightFirstModelInputsOfAnyShapeAreExactOrRefusedAtInit)
{
    struct Shapes {
        std::vector<int32_t> w, a, out;
        bool conforming;
    };
    const Shapes cases[] = {
        {{16, 64}, {64, 8}, {8, 16}, true},   {{16, 64}, {8, 64}, {8, 16}, false},
        {{16, 64}, {128, 8}, {8, 16}, false}, {{16, 64}, {64, 8}, {16, 16}, false},
        {{32, 32}, {32, 16}, {16, 32}, true}, {{16, 32}, {96, 16}, {16, 16}, false},
        {{2, 16, 64}, {2, 64, 8}, {2, 8, 16}, true}, {{16, 64}, {2, 64, 8}, {2, 8, 16}, true},
        {{2, 16, 64}, {64, 8}, {2, 8, 16}, false},   {{2, 16, 64}, {2, 64, 16}, {2, 8, 16}, false},
    };
    Tally t;
    int seed = 0;
    for (const Shapes &k : cases) {
        SCOPED_TRACE(testing::Message() << "w " << k.w.size() << " dims, a " << k.a.size() << " dims, case "
                                        << seed);
        std::mt19937_64 g(static_cast<uint64_t>(++seed));
        Builder b;
        b.d.model_name = "matmul weight first";
        auto count = [](const std::vector<int32_t> &d) {
            size_t n = 1;
            for (int32_t v : d) n *= static_cast<size_t>(v);
            return n;
        };
        const int16_t w = b.add(tensor(kFlagActivation | kFlagModelInput, k.w, kS8),
                                encode(kS8, random_ints(count(k.w), -128, 127, g)));
        const int16_t a = b.add(tensor(kFlagActivation | kFlagModelInput, k.a, kS8),
                                encode(kS8, random_ints(count(k.a), -128, 127, g)));
        mw::TensorSpec o = tensor(kFlagActivation | kFlagModelOutput, k.out, kS32);
        o.dims_form = 0x34210u;  // not the default layout: input 0 is the weight
        const int16_t out = b.add(o);
        mw::LayerSpec l;
        l.type = kLayerMatmul;
        l.inputs = {w, a};
        l.outputs = {out};
        b.d.layers.push_back(std::move(l));
        const Outcome r = run_pair(b.d, b.inputs, true);
        t.add(r);
        EXPECT_FALSE(r.refused_late) << r.log;
        if (k.conforming) {
            EXPECT_FALSE(r.refused) << r.log;
        }
        if (!r.refused) {
            EXPECT_EQ(r.differing, 0u) << r.log;
        }
    }
    t.report("matmul weight first, model inputs");
}

// Seeded sweep over what the translation takes: 8- and 16-bit operands,
// every output type, shapes that force row blocks, weight splits and folded
// batches, any operand order, constant or model-input weights, zero points on
// either side, the linear segments, shifts in and out of the field, and
// transposed outputs of even and odd columns; each case gives the host's
// bytes or is refused at load.
TEST(SuperGemmExact, SeededSweepIsIdenticalOrRefused)
{
    const int seeds = sweep_seeds(8);
    Tally t;
    const uint32_t types[] = {kS8, kS16};
    const uint32_t outs[] = {kS8, kU8, kS16, kU16, kS32};
    for (int i = 0; i < seeds; ++i) {
        std::mt19937_64 g(0xE4AC7 + i);
        GemmCase c{};
        c.name = "sweep";
        c.act_type = types[g() % 2];
        c.wgt_type = types[g() % 2];
        c.out_type = outs[g() % 5];
        const bool big = g() % 4 == 0;
        c.N = static_cast<int32_t>(1 + g() % (big ? 500 : 48));
        c.K = static_cast<int32_t>(16 * (1 + g() % (big ? 200 : 12)));
        c.M = static_cast<int32_t>(16 * (1 + g() % 4));
        c.weight_first = g() % 2 == 0;
        c.weight_const = g() % 3 != 0;
        c.zero_act = static_cast<int16_t>(g() % 3 == 0 ? static_cast<int>(g() % 11) - 5 : 0);
        c.zero_wgt = static_cast<int16_t>(g() % 3 == 0 ? static_cast<int>(g() % 11) - 5 : 0);
        c.act = g() % 4 == 0 ? Act::kLinear : Act::kNone;
        c.bias = g() % 2 == 0;
        if (g() % 3 == 0) c.batch = {static_cast<int32_t>(2 + g() % 2)};
        if (!c.weight_const && c.weight_first) {
            c.batch.clear();
            c.N = (c.N + 15) / 16 * 16;
        }
        // A transposed output (no bias: the host refuses one there), of odd
        // columns at times.
        if (g() % 4 == 0) {
            c.transposed = true;
            c.bias = false;
            if (g() % 2 == 0) c.M += 1 + 2 * static_cast<int32_t>(g() % 4);
        }
        int8_t shift = quant_shift(c);
        if (g() % 6 == 0) shift = static_cast<int8_t>(g() % 2 ? -1 - static_cast<int>(g() % 8) : 32 + g() % 90);
        SCOPED_TRACE(testing::Message() << "seed " << i << ": N " << c.N << " K " << c.K << " M " << c.M << " types "
                                        << c.act_type << "/" << c.wgt_type << "/" << c.out_type << " za " << c.zero_act
                                        << " zw " << c.zero_wgt << (c.weight_const ? "" : " model-input weight")
                                        << (c.weight_first ? " weight first" : "")
                                        << (c.transposed ? " transposed" : "") << " shift " << int(shift));
        const GemmValues v = make_values(c, g);
        std::vector<std::vector<uint8_t>> inputs;
        const Outcome o = run_pair(supergemm_model(c, v, shift, &inputs), inputs);
        t.add(o);
        EXPECT_EQ(o.differing, 0u);
    }
    t.report("supergemm");
}

TEST(MatmulExact, SeededSweepIsIdenticalOrRefused)
{
    const int seeds = sweep_seeds(4);
    Tally t;
    const uint32_t types[] = {kS8, kS16};
    for (int i = 0; i < seeds; ++i) {
        std::mt19937_64 g(0x3A7 + i);
        MatmulCase c{"sweep", types[g() % 2], types[g() % 2], static_cast<int32_t>(1 + g() % 40),
                     static_cast<int32_t>(16 * (1 + g() % 8)), static_cast<int32_t>(16 * (1 + g() % 3)),
                     g() % 2 == 0, false};
        c.zero_act = static_cast<int16_t>(g() % 3 == 0 ? 3 : 0);
        SCOPED_TRACE(testing::Message() << "seed " << i << ": N " << c.N << " K " << c.K << " M " << c.M << " za "
                                        << c.zero_act);
        std::vector<std::vector<uint8_t>> inputs;
        const Outcome o = run_pair(matmul_model(c, g, &inputs), inputs);
        t.add(o);
        EXPECT_EQ(o.differing, 0u);
    }
    t.report("matmul");
}

}  // namespace gemm_exact

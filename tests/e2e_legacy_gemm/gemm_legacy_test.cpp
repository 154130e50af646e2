// Matrix products on the legacy offload path: SUPERGEMM (type 76) and MATMUL
// (type 17) layers run on the host operators and, flagged for the accelerator,
// through the adaptor's translation, the online HAL's GEMM configurator, the
// driver and the simulated cores; both runs give the same output bytes.
// A table of cases covers the operand orders, constant and non-constant
// weights, element types, odd sizes and the splits the planner makes; a few
// seeded random shapes follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "gemm_models.h"
#include "legacy_diff.h"

namespace {

using namespace gemm_models;

const GemmCase kSuperGemmCases[] = {
    {"s8 one node", kS8, kS8, kS8, {}, 16, 64, 32, false, true, 0, 0, Act::kNone, true, false},
    {"weight first", kS8, kS8, kS8, {}, 16, 64, 32, true, true, 0, 0, Act::kNone, true, false},
    {"no bias", kS8, kS8, kS8, {}, 8, 32, 16, false, true, 0, 0, Act::kNone, false, false},
    {"s16 activations", kS16, kS8, kS16, {}, 8, 64, 16, false, true, 0, 0, Act::kNone, true, false},
    {"s16 weights", kS8, kS16, kS16, {}, 8, 64, 16, false, true, 0, 0, Act::kNone, true, false},
    {"s16 both", kS16, kS16, kS16, {}, 8, 64, 16, false, true, 0, 0, Act::kNone, true, false},
    {"one row", kS8, kS8, kS8, {}, 1, 64, 16, false, true, 0, 0, Act::kNone, true, false},
    {"odd columns, one row", kS8, kS8, kS8, {}, 1, 32, 24, false, true, 0, 0, Act::kNone, true, false},
    {"batch folded into rows", kS8, kS8, kS8, {3}, 8, 32, 16, false, true, 0, 0, Act::kNone, true, false},
    {"row blocks", kS8, kS8, kS8, {}, 400, 32, 16, false, true, 0, 0, Act::kNone, true, false},
    {"weight split", kS8, kS8, kS8, {}, 16, 4096, 32, false, true, 0, 0, Act::kNone, true, false},
    {"non-constant weight", kS8, kS8, kS8, {}, 8, 64, 16, false, false, 0, 0, Act::kNone, true, false},
    {"non-constant weight first", kS8, kS8, kS8, {}, 16, 64, 32, true, false, 0, 0, Act::kNone, true, false},
    {"activation zero point", kS8, kS8, kS8, {}, 8, 64, 16, false, true, 5, 0, Act::kNone, true, false},
    {"weight zero point", kS8, kS8, kS8, {}, 8, 64, 16, false, true, 0, -3, Act::kNone, true, false},
    {"linear segments", kS8, kS8, kS8, {}, 8, 64, 16, false, true, 0, 0, Act::kLinear, true, false},
    {"K not a multiple of 16, 16-byte rows", kS16, kS16, kS16, {}, 8, 40, 16, false, true, 0, 0, Act::kNone, true,
     false},
    {"u8 output", kS8, kS8, kU8, {}, 8, 64, 16, false, true, 0, 0, Act::kNone, true, false},
    {"u16 output", kS16, kS8, kU16, {}, 8, 64, 16, false, true, 0, 0, Act::kNone, true, false},
    {"s32 output", kS8, kS16, kS32, {}, 8, 64, 16, false, true, 0, 0, Act::kNone, true, false},
    {"transposed", kS8, kS8, kS8, {}, 16, 64, 32, false, true, 0, 0, Act::kNone, false, true},
    {"transposed, weight first", kS16, kS8, kS16, {}, 16, 32, 16, true, true, 0, 0, Act::kNone, false, true},
    {"transposed row blocks", kS8, kS8, kS8, {}, 400, 16, 16, false, true, 0, 0, Act::kNone, false, true},
};

class SuperGemmLegacy : public testing::TestWithParam<GemmCase> {};

TEST_P(SuperGemmLegacy, GivesTheHostBytes)
{
    std::mt19937_64 g(76);
    std::vector<std::vector<uint8_t>> inputs;
    const mw::ModelDesc host = supergemm_model(GetParam(), g, &inputs);
    expect_same_bytes(host, inputs);
}

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case> &i)
{
    std::string s = i.param.name;
    for (char &ch : s)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Table, SuperGemmLegacy, testing::ValuesIn(kSuperGemmCases), case_name<GemmCase>);

// The non-linear activations after the product. The cores' activation unit
// shifts the accumulator by its 4-bit input shift into each table's own Q, so
// the accumulator's Q lies in the unit's range for each (tanh and GELU 16 to
// 31, sigmoid 15 to 30, exponential 13 to 28, swish 14 to 29, hard swish 7 to
// 22; GELU, swish and hard swish keep their Q); the Q factors below spread
// the cases' sums of products over each table's range.
const GemmCase kNonLinearCases[] = {
    {"tanh", kS16, kS16, kS8, {}, 16, 64, 32, false, true, 0, 0, Act::kTanh, true, false, 19, 12},
    {"sigmoid", kS16, kS16, kS16, {}, 16, 64, 32, false, true, 0, 0, Act::kSigmoid, true, false, 18, 14},
    {"sigmoid at Q15", kS16, kS8, kS8, {}, 8, 64, 16, false, true, 0, 0, Act::kSigmoid, false, false, 15, 12},
    {"exponential", kS16, kS16, kS16, {}, 8, 64, 16, false, true, 0, 0, Act::kExp, true, false, 20, 12},
    {"gelu", kS16, kS16, kS16, {}, 8, 64, 16, false, true, 0, 0, Act::kGelu, true, false, 18, 18},
    {"swish", kS16, kS16, kS16, {}, 8, 64, 16, false, true, 0, 0, Act::kSwish, true, false, 17, 17},
    {"hard swish", kS8, kS8, kS8, {}, 8, 64, 16, false, true, 0, 0, Act::kHardswish, true, false, 11, 11},
    {"tanh on 16-bit activations", kS16, kS8, kS16, {}, 8, 64, 16, false, true, 0, 0, Act::kTanh, true, false, 16, 15},
    {"sigmoid, weight split", kS8, kS8, kS8, {}, 16, 4096, 32, false, true, 0, 0, Act::kSigmoid, true, false, 15, 12},
    {"gelu, row blocks", kS16, kS16, kS8, {}, 400, 32, 16, false, true, 0, 0, Act::kGelu, true, false, 18, 18},
    {"tanh, transposed", kS16, kS16, kS8, {}, 16, 64, 32, false, true, 0, 0, Act::kTanh, false, true, 19, 12},
    {"sigmoid, non-constant weight", kS16, kS16, kS8, {}, 8, 64, 16, false, false, 0, 0, Act::kSigmoid, true, false,
     18, 12},
};

class SuperGemmLegacyNonLinear : public testing::TestWithParam<GemmCase> {};

TEST_P(SuperGemmLegacyNonLinear, GivesTheHostBytes)
{
    std::mt19937_64 g(71);
    std::vector<std::vector<uint8_t>> inputs;
    const mw::ModelDesc host = supergemm_model(GetParam(), g, &inputs);
    expect_same_bytes(host, inputs);
}

INSTANTIATE_TEST_SUITE_P(Table, SuperGemmLegacyNonLinear, testing::ValuesIn(kNonLinearCases), case_name<GemmCase>);

// An accumulator Q the unit's input shift cannot reach (tanh of a Q8
// accumulator would be read in Q24) is refused, cleanly; the host computes it.
TEST(SuperGemmLegacyRefusal, NonLinearInputQOutsideTheUnitsRangeIsRefused)
{
    const GemmCase c{"tanh at Q8", kS8, kS8, kS8, {}, 8, 64, 16, false, true, 0, 0, Act::kTanh, true, false, 8, 12};
    expect_offload_refused(c, 8, "activation input Q 8 outside 16..31");
}

// Element types the host product does not take (4-bit and unsigned operands):
// the same values written with types it takes (8-bit for 4-bit values, one
// size up for unsigned ones) give the expected bytes; the accelerator's
// arithmetic is the same integer product, bias and quantisation.
struct NarrowCase {
    GemmCase narrow;
    uint32_t host_act, host_wgt;
};

const NarrowCase kNarrowCases[] = {
    {{"s4 weights over three groups", kS8, kS4, kS8, {}, 8, 64, 48, false, true, 0, 0, Act::kNone, true, false},
     kS8, kS8},
    {{"s4 weights first", kS8, kS4, kS8, {}, 4, 64, 32, true, true, 0, 0, Act::kNone, true, false}, kS8, kS8},
    {{"s4 weights, weight split", kS8, kS4, kS8, {}, 16, 4096, 64, false, true, 0, 0, Act::kNone, true, false},
     kS8, kS8},
    {{"u4 weights", kS16, kU4, kS16, {}, 8, 64, 32, false, true, 0, 0, Act::kNone, true, false}, kS16, kS8},
    {{"s4 activations", kS4, kS8, kS8, {}, 8, 64, 16, false, true, 0, 0, Act::kNone, true, false}, kS8, kS8},
    {{"s4 activations and weights", kS4, kS4, kS8, {}, 8, 64, 32, false, true, 0, 0, Act::kNone, true, false},
     kS8, kS8},
    {{"u8 activations", kU8, kS8, kS8, {}, 8, 64, 16, false, true, 0, 0, Act::kNone, true, false}, kS16, kS8},
    {{"u8 weights", kS8, kU8, kS16, {}, 8, 64, 16, false, true, 0, 0, Act::kNone, true, false}, kS8, kS16},
    {{"u16 activations", kU16, kS8, kS16, {}, 8, 64, 16, false, true, 0, 0, Act::kNone, true, false}, kS32, kS8},
};

class SuperGemmLegacyNarrow : public testing::TestWithParam<NarrowCase> {};

TEST_P(SuperGemmLegacyNarrow, GivesTheBytesOfTheWiderHostProduct)
{
    const NarrowCase &nc = GetParam();
    std::mt19937_64 g(4);
    const GemmValues v = make_values(nc.narrow, g);
    const int8_t shift = quant_shift(nc.narrow);
    GemmCase wide = nc.narrow;
    wide.act_type = nc.host_act;
    wide.wgt_type = nc.host_wgt;
    std::vector<std::vector<uint8_t>> host_inputs, narrow_inputs;
    const mw::ModelDesc host = supergemm_model(wide, v, shift, &host_inputs);
    const mw::ModelDesc narrow = supergemm_model(nc.narrow, v, shift, &narrow_inputs);
    const legacy_diff::Run h = legacy_diff::run_model(mw::write_model(host).bytes, host_inputs);
    const legacy_diff::Run o = legacy_diff::run_model(mw::write_model(legacy_diff::offload_form(narrow)).bytes,
                                                      narrow_inputs);
    expect_equal_runs(h, o);
}

INSTANTIATE_TEST_SUITE_P(Table, SuperGemmLegacyNarrow, testing::ValuesIn(kNarrowCases),
                         [](const testing::TestParamInfo<NarrowCase> &i) {
                             std::string s = i.param.narrow.name;
                             for (char &ch : s)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return s;
                         });

// Rows of 40 bytes stored back to back: the node reads 48 samples a row (K
// rounded up to the weights' K granularity), which such rows cannot give, so
// the layer is refused before anything runs; the host computes it.
TEST(SuperGemmLegacyRefusal, PackedRowsShorterThanTheNodesRowAreRefused)
{
    const GemmCase c{"packed 40-byte rows", kS8, kS8, kS8, {}, 8, 40, 16, false, true, 0, 0, Act::kNone, true, false};
    expect_offload_refused(c, 40, "wgt Keffective (48) in bytes must fit in row_stride 40");
}

// A bias with the output transposed: the host chain refuses the layer
// ("Unsupported superlayer"); the accelerator adds one value per weight row,
// the output's rows, so its output is the host's product without the
// transpose, transposed.
TEST(SuperGemmLegacyTransposed, BiasPerWeightRowGivesTheTransposedHostBytes)
{
    const int32_t N = 16, M = 32;
    GemmCase c{"transposed with bias", kS8, kS8, kS8, {}, N, 64, M, false, true, 0, 0, Act::kNone, true, true};
    std::mt19937_64 g(8);
    const GemmValues v = make_values(c, g);
    GemmCase plain = c;
    plain.transposed = false;
    std::vector<std::vector<uint8_t>> inputs, plain_inputs;
    const mw::ModelDesc host = supergemm_model(plain, v, quant_shift(c), &plain_inputs);
    const mw::ModelDesc transposed = supergemm_model(c, v, quant_shift(c), &inputs);
    EXPECT_NE(legacy_diff::run_model(mw::write_model(transposed).bytes, inputs).result, 0);
    legacy_diff::Run h = legacy_diff::run_model(mw::write_model(host).bytes, plain_inputs);
    const legacy_diff::Run o = legacy_diff::run_model(mw::write_model(legacy_diff::offload_form(transposed)).bytes,
                                                      inputs);
    ASSERT_EQ(h.result, 0) << h.failed_call;
    ASSERT_EQ(h.outputs.size(), 1u);
    ASSERT_EQ(h.outputs[0].size(), size_t(N) * M);
    std::vector<uint8_t> t(h.outputs[0].size());
    for (int32_t n = 0; n < N; ++n)
        for (int32_t m = 0; m < M; ++m) t[size_t(m) * N + n] = h.outputs[0][size_t(n) * M + m];
    h.outputs[0] = t;
    expect_equal_runs(h, o);
}

// Seeded random shapes within what both sides take: 8- and 16-bit operands,
// K a whole number of 16-byte rows, weight rows a multiple of 16 (whole output
// rows), any operand order, constant or not, with or without bias.
TEST(SuperGemmLegacyRandom, SeededShapesGiveTheHostBytes)
{
    std::mt19937_64 g(0x5EED76);
    const uint32_t types[] = {kS8, kS16};
    for (int i = 0; i < 6; ++i) {
        GemmCase c{};
        c.name = "random";
        c.act_type = types[g() % 2];
        c.wgt_type = types[g() % 2];
        c.out_type = types[g() % 2];
        c.N = static_cast<int32_t>(1 + g() % 48);
        c.K = static_cast<int32_t>(16 * (1 + g() % 12));
        c.M = static_cast<int32_t>(16 * (1 + g() % 4));
        c.weight_first = g() % 2 == 0;
        c.weight_const = g() % 3 != 0;
        c.act = Act::kNone;
        c.bias = g() % 2 == 0;
        if (g() % 3 == 0) c.batch = {static_cast<int32_t>(2 + g() % 2)};
        if (!c.weight_const && c.weight_first) {
            // Input 0 is then the activation: the product's columns are the
            // other operand's rows, whole output rows too.
            c.batch.clear();
            c.N = (c.N + 15) / 16 * 16;
        }
        SCOPED_TRACE("case " + std::to_string(i) + ": N " + std::to_string(c.N) + " K " + std::to_string(c.K) +
                     " M " + std::to_string(c.M) + " types " + std::to_string(c.act_type) + "/" +
                     std::to_string(c.wgt_type) + "/" + std::to_string(c.out_type) +
                     (c.weight_first ? " weight first" : "") + (c.weight_const ? "" : " non-constant") +
                     (c.bias ? " bias" : "") + " batch " + std::to_string(c.batch.empty() ? 1 : c.batch[0]));
        std::vector<std::vector<uint8_t>> inputs;
        const mw::ModelDesc host = supergemm_model(c, g, &inputs);
        expect_same_bytes(host, inputs);
    }
}

// MATMUL: a 32-bit product of two operands with an optional bias; either
// operand may be the constant one.
struct MatmulCase {
    const char *name;
    uint32_t act_type, wgt_type;
    int32_t N, K, M;
    bool weight_first;
    bool bias;
    bool two_activations;  // the second operand is a model input too, stored K x M
};

mw::ModelDesc matmul_model(const MatmulCase &c, std::mt19937_64 &g, std::vector<std::vector<uint8_t>> *inputs)
{
    Builder b;
    b.d.model_name = c.name;
    int lo, hi;
    value_range(c.act_type, lo, hi);
    const int16_t a = b.add(tensor(kFlagActivation | kFlagModelInput, {c.N, c.K}, c.act_type),
                            encode(c.act_type, random_ints(size_t(c.N) * c.K, lo, hi, g)));
    value_range(c.wgt_type, lo, hi);
    const auto wvals = encode(c.wgt_type, random_ints(size_t(c.M) * c.K, lo, hi, g));
    const int16_t w = c.two_activations ? b.add(tensor(kFlagActivation | kFlagModelInput, {c.K, c.M}, c.wgt_type), wvals)
                                        : b.add(tensor(kFlagConstant, {c.M, c.K}, c.wgt_type), wvals);
    int16_t bias = -1;
    if (c.bias) bias = b.add(tensor(kFlagConstant, {c.M}, kS32), encode(kS32, random_ints(size_t(c.M), -3000, 3000, g)));
    const int16_t out = b.add(tensor(kFlagActivation | kFlagModelOutput, {c.N, c.M}, kS32));
    mw::LayerSpec l;
    l.type = kLayerMatmul;
    l.inputs = {c.weight_first ? w : a, c.weight_first ? a : w};
    if (c.bias) l.inputs.push_back(bias);
    l.outputs = {out};
    b.d.layers.push_back(std::move(l));
    *inputs = b.inputs;
    return b.d;
}

const MatmulCase kMatmulCases[] = {
    {"activation first", kS8, kS8, 16, 64, 32, false, false, false},
    {"weight first", kS8, kS8, 16, 64, 32, true, false, false},
    {"bias", kS8, kS8, 8, 64, 16, false, true, false},
    {"weight first with bias", kS8, kS8, 8, 64, 16, true, true, false},
    {"s16", kS16, kS16, 8, 48, 16, false, false, false},
    {"one row", kS8, kS8, 1, 32, 24, true, true, false},
    {"two activations", kS8, kS8, 8, 64, 16, false, false, true},
};

class MatmulLegacy : public testing::TestWithParam<MatmulCase> {};

TEST_P(MatmulLegacy, GivesTheHostBytes)
{
    std::mt19937_64 g(17);
    std::vector<std::vector<uint8_t>> inputs;
    expect_same_bytes(matmul_model(GetParam(), g, &inputs), inputs);
}

INSTANTIATE_TEST_SUITE_P(Table, MatmulLegacy, testing::ValuesIn(kMatmulCases), case_name<MatmulCase>);

}  // namespace

// DIV, POW, EXP, LOG, SQRT and PRELU through the dispatch tables: known
// answers worked by hand, plain integer references of the division and the
// broadcast walk, float references of the functions, and the refusals.
#include <cmath>
#include <climits>
#include <functional>

#include "qmath_test_util.h"
#include "transcend_ref.h"

namespace {

using namespace qmath_test;
using opbench::OpBench;

constexpr uint32_t S32 = ORU_DATA_TYPE_S32;

// floor(|a| 2^q / |b|) with the sign of the quotient, saturated; b = 0 gives
// the largest value whatever a is.
int32_t ref_div(int32_t a, int32_t b, int32_t q)
{
    // This test must stay ahead of the one for a: with the two swapped, 0 / 0 would give 0 instead
    // of INT32_MAX.
    if (b == 0) return INT32_MAX;
    if (a == 0) return 0;
    // Working on magnitudes makes the division truncate towards zero for either sign. llabs widens
    // first, so the magnitude 2^31 of INT32_MIN is representable, and the 128-bit type keeps the
    // shift by q from overflowing before the divide.
    const __int128 mag = (static_cast<__int128>(std::llabs(a)) << q) / std::llabs(b);
    // The clamp comes before the sign is put back, so a negative quotient saturates at -INT32_MAX,
    // one above INT32_MIN. For a = -2^30, b = 1 and q = 12 the magnitude is 2^42, and the result
    // is -2147483647.
    const int64_t m = mag > INT32_MAX ? INT32_MAX : static_cast<int64_t>(mag);
    return static_cast<int32_t>(((a < 0) != (b < 0)) ? -m : m);
}

// One broadcast shape triple. Shapes are right-aligned against c_dims, so an operand may have
// fewer dimensions than the output, and a dimension of 1 repeats along the output's.
struct DivCase {
    const char *name;
    std::vector<int32_t> a_dims, b_dims, c_dims;
};

class DivShapes : public testing::TestWithParam<DivCase> {};

// Runs the layer on generated operands and compares each output element with ref_div, locating the
// two operands through a coordinate walk written independently of the layer.
TEST_P(DivShapes, MatchesThePlainDivisionOverTheBroadcastWalk)
{
    const DivCase &c = GetParam();
    OpBench bench;
    oru_tensor *a = bench.add_tensor(desc(S32, c.a_dims));
    oru_tensor *b = bench.add_tensor(desc(S32, c.b_dims));
    oru_tensor *out = bench.add_tensor(desc(S32, c.c_dims));
    const size_t na = oru_op_tensor_elements(a), nb = oru_op_tensor_elements(b), nc = oru_op_tensor_elements(out);
    std::vector<int32_t> av(na), bv(nb);
    // The base values lie in -1000..1000. Every third one is moved down by 2^30, to no lower than
    // -1073742824, which still fits. Shifted by 12 bits and divided by at most 100, those
    // magnitudes exceed INT32_MAX, so the saturating path runs next to the ordinary one.
    for (size_t i = 0; i < na; ++i) av[i] = static_cast<int32_t>(i * 7919 % 2001) - 1000 + (i % 3 == 0 ? INT32_MIN / 2 : 0);
    for (size_t i = 0; i < nb; ++i) bv[i] = static_cast<int32_t>(i * 104729 % 201) - 100;  // holds zeros
    fill(a, av);
    fill(b, bv);
    auto rec = record<Div_Offline>(ORU_LAYER_TYPE_DIV);
    // The same Q must be passed to ref_div in the comparison below, or the two results differ by a
    // power of two.
    rec.outQ = 12;
    bench.set_record(rec);
    bench.set_io({a, b}, {out});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    // Reference: walk c's (right-aligned) coordinates, a and b broadcast.
    auto index = [&](const std::vector<int32_t> &dims, size_t flat) {
        std::vector<size_t> coord(c.c_dims.size());
        // The coordinates are peeled off from the last dimension, the fastest-moving one. The
        // index is unsigned, so it is tested before it is decremented; a condition of k >= 0 would
        // never end.
        for (size_t k = c.c_dims.size(); k-- > 0;) {
            coord[k] = flat % c.c_dims[k];
            flat /= c.c_dims[k];
        }
        size_t idx = 0;
        // The number of leading output dimensions the operand lacks. For scalar_b, {1} against {2,
        // 5}, it is 1, so the operand's only dimension lines up with the output's columns.
        const size_t off = c.c_dims.size() - dims.size();
        // Folds the coordinates into a row-major index, with coordinate 0 wherever the operand has
        // size 1. In column_a, output element 7 of {5, 3} is row 2, column 1: a of {5, 1} is read
        // at 2 x 1 + 0 = 2, and b of {5, 3} at 2 x 3 + 1 = 7.
        for (size_t k = 0; k < dims.size(); ++k) idx = idx * dims[k] + (dims[k] == 1 ? 0 : coord[off + k]);
        return idx;
    };
    const auto got = read<int32_t>(out, nc);
    for (size_t i = 0; i < nc; ++i) {
        const int32_t x = av[index(c.a_dims, i)], d = bv[index(c.b_dims, i)];
        ASSERT_EQ(got[i], ref_div(x, d, 12)) << c.name << " element " << i << ": " << x << " / " << d;
    }
}

// The shapes go from no broadcast, through one operand repeated as a scalar, row or column, to
// five_dims, where a (12 elements) and b (16) repeat along different dimensions of a 96-element
// output, so neither operand has the output's shape. The name field becomes the test's suffix, so
// it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Div, DivShapes,
    testing::Values(DivCase{"same", {2, 3, 4}, {2, 3, 4}, {2, 3, 4}},
                    DivCase{"scalar_b", {2, 5}, {1}, {2, 5}},
                    DivCase{"scalar_a", {1}, {3, 4}, {3, 4}},
                    DivCase{"row_b", {4, 6}, {1, 6}, {4, 6}},
                    DivCase{"column_a", {5, 1}, {5, 3}, {5, 3}},
                    DivCase{"five_dims", {2, 1, 3, 1, 2}, {1, 2, 1, 4, 2}, {2, 2, 3, 4, 2}}),
    [](const testing::TestParamInfo<DivCase> &i) { return std::string(i.param.name); });

// A zero divisor gives INT32_MAX even for a negative dividend, so the sign rule applies only to
// nonzero divisors. 100 / -3 shows the rounding: the result is -2184533, cut towards zero, where a
// floor of the signed quotient would be -2184534.
TEST(Div, KnownQuotientsAndDivisionByZero)
{
    OpBench bench;
    oru_tensor *a = bench.add_tensor(desc(S32, {6}));
    oru_tensor *b = bench.add_tensor(desc(S32, {6}));
    oru_tensor *c = bench.add_tensor(desc(S32, {6}));
    // Q16: 1.0 / 0, -1.0 / 0, 0 / 0, -3 / 2, 100 / -3, 7 / 7.
    fill<int32_t>(a, {65536, -65536, 0, -3, 100, 7});
    fill<int32_t>(b, {0, 0, 0, 2, -3, 7});
    auto rec = record<Div_Offline>(ORU_LAYER_TYPE_DIV);
    rec.outQ = 16;
    bench.set_record(rec);
    bench.set_io({a, b}, {c});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    // 3 x 65536 / 2 = 98304; 100 x 65536 / 3 = 2184533.3 -> 2184533.
    EXPECT_EQ(read<int32_t>(c, 6), (std::vector<int32_t>{INT32_MAX, INT32_MAX, INT32_MAX, -98304, -2184533, 65536}));
}

// A rank-0 operand is one element: the assertion reports it and the
// division goes on, the operand broadcast to every output element.
TEST(Div, RankZeroOperandIsReportedAndBroadcast)
{
    OpBench bench;
    oru_tensor *a = bench.add_tensor(desc(S32, {3}));
    oru_tensor *b = bench.add_tensor(desc(S32, {}));
    oru_tensor *c = bench.add_tensor(desc(S32, {3}));
    fill<int32_t>(a, {10, -20, 30});
    fill<int32_t>(b, {4});
    auto rec = record<Div_Offline>(ORU_LAYER_TYPE_DIV);
    rec.outQ = 2;
    bench.set_record(rec);
    bench.set_io({a, b}, {c});
    ORU_RESULT ret;
    // prepare runs inside the capture because the assertion text is compared in full below: an
    // extra line, or the same one printed twice, would fail the test.
    const std::string text = captured([&] { return bench.prepare(); }, &ret);
    ASSERT_EQ(ret, ORU_SUCCESS);
    EXPECT_EQ(text,
              "assert((oru_tensor_get_rank(a) > 0) && (oru_tensor_get_rank(b) > 0) && (oru_tensor_get_rank(c) > 0)) "
              "FAILED\n");
    // Output printed during forward is captured and dropped; this test checks only the text of
    // prepare.
    testing::internal::CaptureStdout();
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    testing::internal::GetCapturedStdout();
    // The factor 4 of Q2 cancels the divisor 4, so the stored results equal the dividends: 10 x 4
    // / 4 = 10. An operand read past its single element would most likely break this equality for
    // the later elements.
    EXPECT_EQ(read<int32_t>(c, 3), (std::vector<int32_t>{10, -20, 30}));  // x / 4 in Q2
}

// No outQ is set on this version 0 record; the scale comes from the Q of 4 in c's descriptor. 3 x
// 16 / 2 = 24 and -9 x 16 / 4 = -36.
TEST(Div, VersionZeroTakesTheOutputsQ)
{
    OpBench bench;
    oru_tensor *a = bench.add_tensor(desc(S32, {2}));
    oru_tensor *b = bench.add_tensor(desc(S32, {2}));
    oru_tensor *c = bench.add_tensor(desc(S32, {2}, 4));
    fill<int32_t>(a, {3, -9});
    fill<int32_t>(b, {2, 4});
    bench.set_record(record<Div_Offline>(ORU_LAYER_TYPE_DIV, 0));
    bench.set_io({a, b}, {c});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    EXPECT_EQ(read<int32_t>(c, 2), (std::vector<int32_t>{24, -36}));  // 1.5 and -2.25 in Q4
}

// A shape triple that must be refused, with a piece of the message that identifies which check
// fired.
struct DivRefusal {
    const char *name;
    std::vector<int32_t> a_dims, b_dims, c_dims;
    const char *printed;
};

class DivRefusals : public testing::TestWithParam<DivRefusal> {};

// Shapes the walk would read past a or b with are refused at init, with the
// assertion's text.
TEST_P(DivRefusals, InitRefusesShapesTheWalkWouldOverrun)
{
    const DivRefusal &r = GetParam();
    OpBench bench;
    oru_tensor *a = bench.add_tensor(desc(S32, r.a_dims));
    oru_tensor *b = bench.add_tensor(desc(S32, r.b_dims));
    oru_tensor *c = bench.add_tensor(desc(S32, r.c_dims));
    bench.set_record(record<Div_Offline>(ORU_LAYER_TYPE_DIV));
    bench.set_io({a, b}, {c});
    // Load has to succeed here, which pins the refusal to init, where the shapes are checked.
    ASSERT_EQ(bench.load(), ORU_SUCCESS);
    ORU_RESULT ret;
    const std::string text = captured([&] { return bench.init(); }, &ret);
    EXPECT_EQ(ret, ORU_FAIL);
    // A substring search, so other text printed around the expected message does not matter; the
    // full text is shown on failure.
    EXPECT_NE(text.find(r.printed), std::string::npos) << text;
    // A forward that was never initialised refuses as well.
    EXPECT_EQ(bench.forward(), ORU_FAIL);
}

// The first four cases differ in which operand has width 1, and each expects a different
// assertion: the operand that is not 1 wide must match c, two operands of width 1 need c to be 1
// wide, and with neither 1 wide both must match. In the last case the widths agree at 4 and the
// row counts, 3 against 2, cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    Div, DivRefusals,
    testing::Values(
        DivRefusal{"a_w1_b_w4_c_w3", {1}, {4}, {3}, "assert(oru_tensor_get_dim_w(b) == oru_tensor_get_dim_w(c)) FAILED\n"},
        DivRefusal{"b_w1_a_w2_c_w3", {2}, {1}, {3}, "assert(oru_tensor_get_dim_w(a) == oru_tensor_get_dim_w(c)) FAILED\n"},
        DivRefusal{"both_w1_c_w2", {1}, {1}, {2}, "assert(oru_tensor_get_dim_w(c) == 1) FAILED\n"},
        DivRefusal{"both_w3_c_w4", {3}, {3}, {4},
                   "assert(oru_tensor_get_dim_w(a) == oru_tensor_get_dim_w(c) && "
                   "oru_tensor_get_dim_w(b) == oru_tensor_get_dim_w(c)) FAILED\n"},
        DivRefusal{"b_rows_3_of_2", {2, 4}, {3, 4}, {2, 4}, "Div operands do not broadcast"}),
    [](const testing::TestParamInfo<DivRefusal> &i) { return std::string(i.param.name); });

TEST(Div, LoadRefusals)
{
    // Each case departs from a loadable layer in one respect: the type of b, the record version,
    // or a missing second input.
    struct Case {
        uint32_t b_type;
        uint8_t version;
        bool with_b;
        const char *printed;
    };
    const Case cases[] = {
        {ORU_DATA_TYPE_S16, 1, true, "Invalid datatype for div op!"},
        {S32, 2, true, "Invalid version on div layer: 2\n"},
        {S32, 1, false, "Input or output is null (in1: "},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.printed);
        OpBench bench;
        oru_tensor *a = bench.add_tensor(desc(S32, {4}));
        oru_tensor *b = bench.add_tensor(desc(k.b_type, {4}));
        oru_tensor *c = bench.add_tensor(desc(S32, {4}));
        bench.set_record(record<Div_Offline>(ORU_LAYER_TYPE_DIV, k.version));
        // b is created in each case, but the with_b = false case hands the layer a null pointer in
        // its place, so the input count stays 2 and the null check is what refuses.
        bench.set_io({a, k.with_b ? b : nullptr}, {c});
        ORU_RESULT ret;
        const std::string text = captured([&] { return bench.load(); }, &ret);
        EXPECT_EQ(ret, ORU_FAIL);
        EXPECT_NE(text.find(k.printed), std::string::npos) << text;
    }
}

// ---------------------------------------------------------------- EXP, LOG, SQRT

struct UnaryCase {
    const char *name;
    uint32_t type;
    // Raw integers stand for raw / 2^Q, so 32768 with in_q 16 is 0.5. The two Qs are independent
    // of each other.
    uint8_t in_q, out_q;
    std::vector<int32_t> x;
    std::function<double(double)> f;
    double tolerance;  // absolute, in real units
};

class Unary : public testing::TestWithParam<UnaryCase> {};

// Checks each result twice: bit for bit against the integer reference, then within a tolerance
// against the double function. The second check catches an error that the layer and the integer
// reference share.
TEST_P(Unary, FollowsThePlainReferenceAndTheFloatFunction)
{
    const UnaryCase &c = GetParam();
    OpBench bench;
    const int32_t n = static_cast<int32_t>(c.x.size());
    oru_tensor *in = bench.add_tensor(desc(S32, {n}));
    oru_tensor *out = bench.add_tensor(desc(S32, {n}));
    fill(in, c.x);
    auto rec = record<QmnOp_Offline>(c.type);
    rec.inQ = c.in_q;
    rec.outQ = c.out_q;
    bench.set_record(rec);
    bench.set_io({in}, {out});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    std::vector<int32_t> expected(c.x.size());
    // Expected values from the plain references of transcend_ref.h; LOG
    // gives 0 below its floor of 0.
    for (size_t i = 0; i < c.x.size(); ++i) {
        const int32_t x = c.x[i];
        // expected starts as zeros and exactly one of these lines fills it for the three types in
        // use. A case of another type would need its own line, or it would be compared with zeros.
        if (c.type == ORU_LAYER_TYPE_EXP) expected[i] = tref::exp(x, c.in_q, c.out_q);
        if (c.type == ORU_LAYER_TYPE_LOG) expected[i] = x < 0 ? 0 : tref::log(x, c.in_q, c.out_q);
        if (c.type == ORU_LAYER_TYPE_SQRT) expected[i] = tref::sqrt(x, c.in_q, c.out_q);
    }
    const auto got = read<int32_t>(out, c.x.size());
    EXPECT_EQ(got, expected);
    for (size_t i = 0; i < c.x.size(); ++i) {
        const double real = std::ldexp(c.x[i], -c.in_q);
        // f must be finite at every input of the case. The logarithm of 0 or of a negative value
        // is not, so such inputs have a test of their own below and stay out of the LOG case.
        EXPECT_NEAR(std::ldexp(got[i], -c.out_q), c.f(real), c.tolerance) << c.name << " x = " << real;
    }
}

// The inputs in real terms: exp at 0, 1, -1, 2, -5 and 0.5; log down to 2^-16, the smallest
// positive Q16 value; sqrt at exact squares such as 4 and 0.25, and at 2 and 0. The Q24 exp case
// uses inputs of 0 or less, so its results stay at or below 1.0. In sqrt_q20_q12 a tolerance of
// 0.002 is about 8 output steps.
INSTANTIATE_TEST_SUITE_P(
    Functions, Unary,
    testing::Values(
        UnaryCase{"exp_q16_q16", ORU_LAYER_TYPE_EXP, 16, 16, {0, 65536, -65536, 131072, -327680, 32768},
                  [](double v) { return std::exp(v); }, 0.02},
        UnaryCase{"exp_q10_q24", ORU_LAYER_TYPE_EXP, 10, 24, {0, -1024, -4096, -512}, [](double v) { return std::exp(v); },
                  0.002},
        UnaryCase{"log_q16_q16", ORU_LAYER_TYPE_LOG, 16, 16, {65536, 131072, 32768, 655360, 1},
                  [](double v) { return std::log(v); }, 0.002},
        UnaryCase{"sqrt_q16_q16", ORU_LAYER_TYPE_SQRT, 16, 16, {65536, 4 * 65536, 16384, 2 * 65536, 0},
                  [](double v) { return std::sqrt(v); }, 0.002},
        UnaryCase{"sqrt_q20_q12", ORU_LAYER_TYPE_SQRT, 20, 12, {1 << 20, 9 << 20, 1 << 18},
                  [](double v) { return std::sqrt(v); }, 0.002}),
    [](const testing::TestParamInfo<UnaryCase> &i) { return std::string(i.param.name); });

// This plain TEST can share the name Unary with the parameterised fixture because the instantiated
// suite is called Functions/Unary, so the two kinds of test do not mix in one suite.
TEST(Unary, LogOfZeroAndNegativeInputsIsZero)
{
    OpBench bench;
    oru_tensor *in = bench.add_tensor(desc(S32, {3}));
    oru_tensor *out = bench.add_tensor(desc(S32, {3}));
    fill<int32_t>(in, {0, -5, INT32_MIN});
    auto rec = record<QmnOp_Offline>(ORU_LAYER_TYPE_LOG);
    rec.inQ = 16;
    rec.outQ = 16;
    bench.set_record(rec);
    bench.set_io({in}, {out});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    // Below the floor of 0 the result is 0; the logarithm of 0 itself is the
    // most negative value, 0x80000000.
    const auto got = read<int32_t>(out, 3);
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(got[2], 0);
    EXPECT_EQ(got[0], INT32_MIN);
}

// Version 0 with a step size above 1: the values are first brought to the
// output's Q (x * step >> (inQ - outQ)), then the function runs there.
TEST(Unary, VersionZeroAppliesTheInputsStepFirst)
{
    OpBench bench;
    opbench::TensorDesc din = desc(S32, {3}, 12);
    din.step_size = 3;
    oru_tensor *in = bench.add_tensor(din);
    oru_tensor *out = bench.add_tensor(desc(S32, {3}, 10));
    fill<int32_t>(in, {4096, 8192, 1000});
    bench.set_record(record<QmnOp_Offline>(ORU_LAYER_TYPE_SQRT, 0));
    bench.set_io({in}, {out});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    const auto got = read<int32_t>(out, 3);
    // The shift by 2 is inQ - outQ = 12 - 10. The scaled inputs are 3072, 6144 and 750, which in
    // Q10 are 3.0, 6.0 and about 0.73.
    const int32_t scaled[3] = {4096 * 3 >> 2, 8192 * 3 >> 2, 1000 * 3 >> 2};
    for (int i = 0; i < 3; ++i) {
        // The input Q passed here is 10, not the tensor's 12, since the values have already been
        // brought to the output's Q when the root is taken.
        EXPECT_EQ(got[i], tref::sqrt(scaled[i], 10, 10));
        EXPECT_NEAR(std::ldexp(got[i], -10), std::sqrt(std::ldexp(scaled[i], -10)), 0.005);
    }
    // 4096 in Q12 with step 3 is 3.0: sqrt(3).
    EXPECT_NEAR(std::ldexp(got[0], -10), std::sqrt(3.0), 0.005);
}

struct UnaryRefusal {
    const char *name;
    uint32_t type;
    uint32_t out_type;
    std::vector<int32_t> out_dims;
    uint8_t version;
    // True when load alone must refuse the layer; otherwise the refusal is expected from prepare.
    bool at_load;
    const char *printed;
};

class UnaryRefusals : public testing::TestWithParam<UnaryRefusal> {};

// The input is fixed at 2 x 4 S32, so each case is described by its output tensor, the record
// version and the stage that refuses.
TEST_P(UnaryRefusals, AreRefusedWithTheirLine)
{
    const UnaryRefusal &r = GetParam();
    OpBench bench;
    oru_tensor *in = bench.add_tensor(desc(S32, {2, 4}));
    oru_tensor *out = bench.add_tensor(desc(r.out_type, r.out_dims));
    bench.set_record(record<QmnOp_Offline>(r.type, r.version));
    bench.set_io({in}, {out});
    ORU_RESULT ret;
    const std::string text = captured([&] { return r.at_load ? bench.load() : bench.prepare(); }, &ret);
    EXPECT_EQ(ret, ORU_FAIL);
    EXPECT_NE(text.find(r.printed), std::string::npos) << text;
}

// The outputs hold 6 and 12 elements against the input's 8, or have the right shape with a wrong
// type. The wrong type is expected from load for LOG, but from prepare, with the mismatch message,
// for SQRT. The version messages differ between LOG and SQRT too, so they cannot be merged into
// one expectation.
INSTANTIATE_TEST_SUITE_P(
    Unary, UnaryRefusals,
    testing::Values(
        UnaryRefusal{"exp_output_shorter", ORU_LAYER_TYPE_EXP, S32, {2, 3}, 1, false, "do not match"},
        UnaryRefusal{"log_output_longer", ORU_LAYER_TYPE_LOG, S32, {3, 4}, 1, false, "do not match"},
        UnaryRefusal{"sqrt_output_s8", ORU_LAYER_TYPE_SQRT, ORU_DATA_TYPE_S8, {2, 4}, 1, false, "do not match"},
        UnaryRefusal{"log_output_s16", ORU_LAYER_TYPE_LOG, ORU_DATA_TYPE_S16, {2, 4}, 1, true,
                     "Invalid input or output datatype\n"},
        UnaryRefusal{"log_version_2", ORU_LAYER_TYPE_LOG, S32, {2, 4}, 2, true, "Invalid offline layer version 2\n"},
        UnaryRefusal{"sqrt_version_2", ORU_LAYER_TYPE_SQRT, S32, {2, 4}, 2, true, "Unsupported layer version.\n"}),
    [](const testing::TestParamInfo<UnaryRefusal> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- POW

TEST(Pow, SameShapesFollowThePlainReferenceAndTheFloatPower)
{
    OpBench bench;
    oru_tensor *a = bench.add_tensor(desc(S32, {5}));
    oru_tensor *b = bench.add_tensor(desc(S32, {5}));
    oru_tensor *c = bench.add_tensor(desc(S32, {5}));
    // Q16 base; exponent in Q16: 2^2, 3^0.5, 0.5^3, (-2)^3, 0^2.
    const std::vector<int32_t> av = {2 << 16, 3 << 16, 1 << 15, -(2 << 16), 0};
    const std::vector<int32_t> bv = {2 << 16, 1 << 15, 3 << 16, 3 << 16, 2 << 16};
    fill(a, av);
    fill(b, bv);
    auto rec = record<QmnOp_Offline>(ORU_LAYER_TYPE_POW);
    rec.inQ = 16;
    rec.outQ = 16;
    bench.set_record(rec);
    bench.set_io({a, b}, {c});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    const auto got = read<int32_t>(c, 5);
    const double expected[5] = {4.0, std::sqrt(3.0), 0.125, -8.0, 0.0};
    for (int i = 0; i < 5; ++i) {
        // The exact match with the integer reference comes first; the float check after it guards
        // against a fault common to both.
        EXPECT_EQ(got[i], tref::pow(av[i], bv[i], 16, 16)) << i;
        // The tolerance is 1 per cent of the expected value but not less than 0.01: 0.08 for -8,
        // and 0.01 for 0.125 and for 0, where a purely relative bound would shrink to nothing.
        EXPECT_NEAR(std::ldexp(got[i], -16), expected[i], 0.01 * std::max(1.0, std::fabs(expected[i]))) << i;
    }
}

// b has one exponent per row and is repeated across the three columns. The base is in Q12 while
// the exponents stay in Q16, so inQ describes the base alone: 2 << 16 is the power 2 and 1 << 15
// is the power 0.5.
TEST(Pow, BroadcastExponentWalksTheOutput)
{
    OpBench bench;
    oru_tensor *a = bench.add_tensor(desc(S32, {2, 3}));
    oru_tensor *b = bench.add_tensor(desc(S32, {2, 1}));
    oru_tensor *c = bench.add_tensor(desc(S32, {2, 3}));
    const std::vector<int32_t> av = {1 << 12, 2 << 12, 3 << 12, 4 << 12, 5 << 12, 6 << 12};
    fill(a, av);
    fill<int32_t>(b, {2 << 16, 1 << 15});  // squares in row 0, roots in row 1
    auto rec = record<QmnOp_Offline>(ORU_LAYER_TYPE_POW);
    rec.inQ = 12;
    rec.outQ = 12;
    bench.set_record(rec);
    bench.set_io({a, b}, {c});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    const auto got = read<int32_t>(c, 6);
    for (int i = 0; i < 6; ++i) {
        // Elements 0 to 2 are row 0 and use the first exponent, 3 to 5 are row 1 and use the
        // second. A walk that advanced b with every element would take the wrong exponent from
        // element 1 on.
        const int32_t e = i < 3 ? (2 << 16) : (1 << 15);
        EXPECT_EQ(got[i], tref::pow(av[i], e, 12, 12)) << i;
        // The bases are i + 1, so the squares are 1, 4 and 9 with a tolerance of 1 per cent of
        // each, and the roots of 4, 5 and 6 use a flat 0.01.
        EXPECT_NEAR(std::ldexp(got[i], -12), std::pow(i + 1.0, i < 3 ? 2.0 : 0.5), 0.01 * (i < 3 ? (i + 1) * (i + 1) : 1));
    }
}

TEST(Pow, Refusals)
{
    struct Case {
        const char *name;
        std::vector<int32_t> a, b, c;
        // Number of inputs wired to the layer; with 1, b is still created but not passed.
        int inputs;
        uint8_t version;
        // Step size given to b's descriptor. Only the version 0 case uses a value other than 1,
        // and it must be refused.
        int32_t b_step;
        const char *printed;
    };
    const Case cases[] = {
        {"same_shape_output_shorter", {2, 4}, {2, 4}, {2, 3}, 2, 1, 1, "Pow output holds 6 elements, inputs 8"},
        {"b_does_not_broadcast", {2, 4}, {3, 1}, {2, 4}, 2, 1, 1, "Pow inputs do not broadcast"},
        {"one_input", {4}, {4}, {4}, 1, 1, 1, "Layer number of inputs is less than 2.\n"},
        {"version0_step", {4}, {4}, {4}, 2, 0, 2,
         "Invalid tensors of pow, step size of input, output, constant tensors have to be 1.\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        OpBench bench;
        oru_tensor *a = bench.add_tensor(desc(S32, k.a));
        opbench::TensorDesc db = desc(S32, k.b);
        db.step_size = k.b_step;
        oru_tensor *b = bench.add_tensor(db);
        oru_tensor *c = bench.add_tensor(desc(S32, k.c));
        bench.set_record(record<QmnOp_Offline>(ORU_LAYER_TYPE_POW, k.version));
        if (k.inputs == 2) {
            bench.set_io({a, b}, {c});
        } else {
            bench.set_io({a}, {c});
        }
        ORU_RESULT ret;
        // prepare covers both stages, so these cases do not say whether load or init refuses, only
        // that the message appears and the result is ORU_FAIL.
        const std::string text = captured([&] { return bench.prepare(); }, &ret);
        EXPECT_EQ(ret, ORU_FAIL);
        EXPECT_NE(text.find(k.printed), std::string::npos) << text;
    }
}

// ---------------------------------------------------------------- PRELU

TEST(Prelu, SlopeOfTwiceTheChannelsGivesEachChannelItsPair)
{
    OpBench bench;
    oru_tensor *x = bench.add_tensor(desc(S32, {1, 2, 1, 3}));
    // The four slopes are stored as both channels' negative-side slopes, then both positive-side
    // ones, so channel c uses entries c and c + 2. Channel 1 takes 512 and 768: -7 x 512 / 256 =
    // -14 and 50 x 768 / 256 = 150. Reading them as adjacent pairs would give channel 0 a positive
    // slope of 2.0 and fail on 100.
    oru_tensor *slope = bench.add_tensor(desc(ORU_DATA_TYPE_S16, {1, 4, 1, 1}, 8));
    oru_tensor *y = bench.add_tensor(desc(S32, {1, 2, 1, 3}));
    fill<int32_t>(x, {-100, 0, 100, -7, 50, INT32_MIN});
    // Q8: channel 0 negative 0.5, channel 1 negative 2.0; positive 1.0 and 3.0.
    fill<int16_t>(slope, {128, 512, 256, 768});
    // The record is the common layer header alone, with no Q fields, so the slope's Q of 8 is
    // given through its tensor descriptor.
    bench.set_record(opbench::make_head(ORU_LAYER_TYPE_PRELU, sizeof(oru_op_layer_offline)));
    bench.set_io({x, slope}, {y});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    // -100 * 0.5, 0 and 100 * 1.0; -7 * 2.0 = -14, 50 * 3.0, INT32_MIN * 2 saturates.
    EXPECT_EQ(read<int32_t>(y, 6), (std::vector<int32_t>{-50, 0, 100, -14, 150, INT32_MIN}));
}

// Each case breaks one rule. shapes_differ keeps 6 elements on both sides, so comparing element
// counts would miss it, and layouts_differ has equal dims and differs only in dims form. With 2
// output channels and a width of 3, a slope of 3 channels is neither 2 nor 4, and a slope width of
// 2 is neither 1 nor 3.
TEST(Prelu, InitRefusals)
{
    struct Case {
        const char *name;
        std::vector<int32_t> x, slope, y;
        uint32_t y_form;
        const char *printed;
    };
    const Case cases[] = {
        {"shapes_differ", {1, 2, 1, 3}, {1, 4, 1, 1}, {1, 2, 3, 1}, ORU_DIMS_FORM_DEFAULT,
         "Input and output are not in same dim.\n"},
        {"layouts_differ", {1, 2, 1, 3}, {1, 4, 1, 1}, {1, 2, 1, 3}, ORU_DIMS_FORM_NHWC,
         "Input and output dims form don't match.\n"},
        {"slope_channels", {1, 2, 1, 3}, {1, 3, 1, 1}, {1, 2, 1, 3}, ORU_DIMS_FORM_DEFAULT,
         "Slope channel has to be either 2 or double of output channel.\n"},
        {"slope_width", {1, 2, 1, 3}, {1, 4, 1, 2}, {1, 2, 1, 3}, ORU_DIMS_FORM_DEFAULT,
         "Slope dims other than channel have to be either one or match output dim for unidirectional broadcastable.\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        OpBench bench;
        oru_tensor *x = bench.add_tensor(desc(S32, k.x));
        oru_tensor *slope = bench.add_tensor(desc(ORU_DATA_TYPE_S16, k.slope));
        opbench::TensorDesc dy = desc(S32, k.y);
        // Only the output's form is overridden, which is what creates the mismatch with x in the
        // layouts_differ case.
        dy.dims_form = k.y_form;
        oru_tensor *y = bench.add_tensor(dy);
        bench.set_record(opbench::make_head(ORU_LAYER_TYPE_PRELU, sizeof(oru_op_layer_offline)));
        bench.set_io({x, slope}, {y});
        ORU_RESULT ret;
        const std::string text = captured([&] { return bench.prepare(); }, &ret);
        EXPECT_EQ(ret, ORU_FAIL);
        EXPECT_NE(text.find(k.printed), std::string::npos) << text;
    }
}

}  // namespace

// SOFTMAX and LOGSOFTMAX through the dispatch tables against a plain
// reference of their integer arithmetic (the exponential and logarithm from
// the plain references of transcend_ref.h) and against float softmax, with
// the identity-requantisation copy, saturation and the refusals.
#include <cmath>
#include <climits>

#include "qmath_test_util.h"
#include "transcend_ref.h"

namespace {

using namespace qmath_test;
using opbench::OpBench;

constexpr uint32_t S8 = ORU_DATA_TYPE_S8;
constexpr uint32_t S16 = ORU_DATA_TYPE_S16;
constexpr uint32_t S32 = ORU_DATA_TYPE_S32;

// Clamps in 64 bits before narrowing, so the cast cannot wrap: 2^31 becomes 2^31 - 1, where a bare
// cast would turn it negative.
int32_t sat32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// (p + 2^(q-1)) >> q for q > 0.
int64_t round_shift(int64_t p, int q) { return q > 0 ? (p + (int64_t{1} << (q - 1))) >> q : p; }

// One softmax row before requantisation, from the defined arithmetic.
std::vector<int32_t> ref_softmax_row(const std::vector<int64_t> &x, const Softmax_Offline &r)
{
    // Subtracting the row maximum leaves differences of at most 0, so no exponential exceeds
    // exp(0). The row must hold at least one element, since x[0] is read unconditionally.
    int64_t mx = x[0];
    for (int64_t v : x) mx = std::max(mx, v);
    std::vector<int32_t> w(x.size());
    int64_t sum = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        // Two s32 inputs can lie up to 2^32 - 1 apart, so the difference is taken in 64 bits and
        // then saturated.
        const int32_t d = sat32(x[i] - mx);
        // The scale is read as signed 16-bit, so a record value of 0x8000 or more acts as a
        // negative factor. With scale 3 and shift 2, d = -10 gives (-30 + 2) >> 2 = -7: -7.5 is
        // rounded half up.
        const int32_t s = sat32(round_shift(int64_t{d} * static_cast<int16_t>(r.exp_in_requant_scale),
                                            r.exp_in_requant_shift));
        w[i] = tref::exp(s, r.exp_in_q, r.exp_out_q);
        sum += w[i];
    }
    // The normaliser is a whole number, 2^30 / sum rounded down and capped at 0xFFFF, and 0 when
    // the sum is 0, exceeds 32 unsigned bits or is greater than 2^30. Two equal inputs at
    // exp_out_q 15 give 32770 each and a sum of 65540, so k = 16383 and each result is 536870910,
    // which is 2 below 2^29, or one half in Q30.
    const int64_t k = (sum > 0 && sum <= int64_t{UINT32_MAX}) ? std::min<int64_t>(0x40000000 / sum, 0xFFFF) : 0;
    for (int32_t &v : w) v = sat32(int64_t{v} * k);
    return w;
}

// Both requantisations start as the identity: scale 1 here, with shift and offset left 0 by the
// zeroed record. Tests override the fields they exercise before handing the record to the bench.
Softmax_Offline softmax_record(uint8_t exp_in_q, uint8_t exp_out_q, uint8_t axis = 1)
{
    auto rec = record<Softmax_Offline>(ORU_LAYER_TYPE_SOFTMAX);
    rec.exp_in_requant_scale = 1;
    rec.mul_out_requant_scale = 1;
    rec.axis = axis;
    rec.exp_in_q = exp_in_q;
    rec.exp_out_q = exp_out_q;
    return rec;
}

template <typename T>
void store_as(oru_tensor *t, const std::vector<int64_t> &v)
{
    // The range constructor narrows each value to T without clamping, so the values have to fit
    // the tensor's element type already.
    std::vector<T> typed(v.begin(), v.end());
    fill(t, typed);
}

// The element width comes from the tensor's own description, so one vector of 64-bit values can
// feed both the layer and the reference. Any type other than S8 or S16 is written as 32-bit
// elements; the callers here pass S8, S16 or S32 tensors.
void store(oru_tensor *t, const std::vector<int64_t> &v)
{
    switch (oru_tensor_offline_get_data_type(t->offline_tensor)) {
    case S8: store_as<int8_t>(t, v); break;
    case S16: store_as<int16_t>(t, v); break;
    default: store_as<int32_t>(t, v); break;
    }
}

// One parameter set for rows of len elements, each row normalised by itself along axis 1. The
// scale and shift requantise x - max before the exponential, which then reads its input in Q
// exp_in_q and returns Q exp_out_q.
struct SoftmaxCase {
    const char *name;
    uint32_t in_type;
    int32_t rows, len;
    uint8_t exp_in_q, exp_out_q;
    uint16_t scale;
    uint8_t shift;
};

class SoftmaxRows : public testing::TestWithParam<SoftmaxCase> {};

// Two checks per element: bit equality with the integer reference, then closeness to float
// softmax. The second catches an error that the layer and the reference might share.
TEST_P(SoftmaxRows, MatchesTheIntegerReferenceAndFloatSoftmax)
{
    const SoftmaxCase &c = GetParam();
    OpBench bench;
    oru_tensor *in = bench.add_tensor(desc(c.in_type, {c.rows, c.len}));
    oru_tensor *out = bench.add_tensor(desc(S32, {c.rows, c.len}));
    std::vector<int64_t> x(static_cast<size_t>(c.rows * c.len));
    // The inputs are scattered over a range centred near 0. For S8 they are (i * 7919) % 256 -
    // 127, starting -127, 112, 95. In s16_scaled a span of 4000 times 3/4 in Q10 is about 2.9, and
    // in s32_wide 100000 in Q14 is about 6.1, so small probabilities stay measurable beside the
    // largest.
    const int64_t span = c.in_type == S8 ? 255 : (c.in_type == S16 ? 4000 : 100000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int64_t>((i * 7919) % (span + 1)) - span / 2;
    store(in, x);
    auto rec = softmax_record(c.exp_in_q, c.exp_out_q);
    rec.exp_in_requant_scale = c.scale;
    rec.exp_in_requant_shift = c.shift;
    bench.set_record(rec);
    bench.set_io({in}, {out});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    const auto got = read<int32_t>(out, x.size());
    for (int32_t r = 0; r < c.rows; ++r) {
        const std::vector<int64_t> row(x.begin() + r * c.len, x.begin() + (r + 1) * c.len);
        const auto expected = ref_softmax_row(row, rec);
        // Float softmax of the values the exponential sees: x * scale / 2^(shift + exp_in_q).
        double mx = -1e300, total = 0;
        // The float sum needs the whole row before any probability can be formed, so the
        // exponentials are kept and divided by the total in the loop below.
        std::vector<double> e(row.size());
        for (int64_t v : row) mx = std::max(mx, static_cast<double>(v));
        for (size_t i = 0; i < row.size(); ++i) {
            // Subtracting the maximum first keeps each float exponential at or below 1 and leaves
            // the quotient unchanged.
            e[i] = std::exp((row[i] - mx) * c.scale / std::ldexp(1.0, c.shift + c.exp_in_q));
            total += e[i];
        }
        for (int32_t i = 0; i < c.len; ++i) {
            // An integer mismatch ends the test at once, while the float check below reports and
            // goes on. The output is in Q30 because the normaliser is 2^30 / sum, hence the ldexp
            // by -30.
            ASSERT_EQ(got[r * c.len + i], expected[i]) << c.name << " row " << r << " element " << i;
            EXPECT_NEAR(std::ldexp(got[r * c.len + i], -30), e[i] / total, 0.01) << c.name << " row " << r;
        }
    }
}

// The cases cover the three input types and differing row lengths. s16_scaled is the one with a
// requantisation that is not the identity, 3 / 2^2, and s8_two_classes has the shortest rows and
// the highest exp_out_q, where the rounded-down normaliser is coarsest.
INSTANTIATE_TEST_SUITE_P(
    Softmax, SoftmaxRows,
    testing::Values(SoftmaxCase{"s8_q4_q15", S8, 3, 10, 4, 15, 1, 0},
                    SoftmaxCase{"s16_scaled", S16, 2, 7, 10, 16, 3, 2},
                    SoftmaxCase{"s32_wide", S32, 4, 5, 14, 14, 1, 0},
                    SoftmaxCase{"s8_two_classes", S8, 6, 2, 3, 20, 1, 0}),
    [](const testing::TestParamInfo<SoftmaxCase> &i) { return std::string(i.param.name); });

// Two equal inputs: each exponential is exp(0) = e0, the sum 2 e0 and the
// factor min(2^30 / (2 e0), 0xFFFF); the probabilities are e0 times that.
TEST(Softmax, TwoEqualInputsFollowTheWholeNumberNormaliser)
{
    for (uint8_t q : {12, 13, 14, 16, 20}) {
        SCOPED_TRACE(static_cast<int>(q));
        OpBench bench;
        oru_tensor *in = bench.add_tensor(desc(S8, {1, 2}));
        oru_tensor *out = bench.add_tensor(desc(S32, {1, 2}));
        fill<int8_t>(in, {5, 5});
        bench.set_record(softmax_record(4, q));
        bench.set_io({in}, {out});
        ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
        ASSERT_EQ(bench.forward(), ORU_SUCCESS);
        const int64_t e0 = tref::exp(0, 4, q);
        // The sum 2 e0 stays below 2^30 for each Q in this list, so the quotient is at least 1 and
        // the reference's zero branch is not needed.
        const int64_t k = std::min<int64_t>(0x40000000 / (2 * e0), 0xFFFF);
        const auto got = read<int32_t>(out, 2);
        EXPECT_EQ(got[0], e0 * k);
        EXPECT_EQ(got[1], e0 * k);
        if (q == 12) {
            // 2^30 / 2^13 is clipped to 0xFFFF: the whole-number normaliser
            // keeps only about half of each probability at this Q.
            EXPECT_EQ(got[0], (1 << 12) * 0xFFFF);
            // At Q12 the result is 4096 * 65535 = 268431360, just under 2^28, so the comparison
            // with 2^29 below cannot hold and is skipped.
            continue;
        }
        if (q == 13) {
            // 2^30 / 2^14 = 65536 is clipped to 0xFFFF: one step of 2^13 short of 2^29.
            EXPECT_EQ(e0, 1 << 13);
            EXPECT_EQ(got[0], (1 << 29) - (1 << 13));
        }
        // The tolerance of 2^21 covers the rounding down of the normaliser, which is worst at Q20:
        // e0 = 1048640, k = 511 and the result 535855040 falls 1015872 short of 2^29.
        EXPECT_NEAR(got[0], 1 << 29, std::ldexp(1.0, 29 - 8));
    }
}

// Row extremes: x - max saturates, its exponential is 0.
TEST(Softmax, SaturatedDifferencesGiveZeroProbability)
{
    OpBench bench;
    oru_tensor *in = bench.add_tensor(desc(S32, {1, 3}));
    oru_tensor *out = bench.add_tensor(desc(S32, {1, 3}));
    // INT32_MIN - INT32_MAX saturates to INT32_MIN, while the two maxima have a difference of 0
    // and share the probability.
    fill<int32_t>(in, {INT32_MIN, INT32_MAX, INT32_MAX});
    bench.set_record(softmax_record(16, 16));
    bench.set_io({in}, {out});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    const auto got = read<int32_t>(out, 3);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], got[2]);
    // At Q16 e0 is 65540 and k is 2^30 / 131080 = 8191, so each maximum gets 536838140, 32772
    // below 2^29 and inside the allowance of 2^16.
    EXPECT_NEAR(got[1], 1 << 29, 1 << 16);
}

// A separate work buffer is always written to the output: requantised, or
// copied when the requantisation is the identity.
TEST(Softmax, WorkBufferReachesTheOutput)
{
    struct Case {
        const char *name;
        uint32_t out_type;
        uint16_t scale;
        uint8_t shift;
        int16_t offset;
    };
    // In to_s8 a Q30 probability of 1 maps to 127 - 5 = 122 and 0 maps to -5. In to_s16 the shift
    // by 15 turns Q30 into Q15, where a full 2^30 would reach 32768 + 100 and be clamped to 32767.
    const Case cases[] = {
        {"identity_s32", S32, 1, 0, 0},
        {"to_s8", S8, 127, 30, -5},
        {"to_s16", S16, 1, 15, 100},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        OpBench bench;
        oru_tensor *in = bench.add_tensor(desc(S16, {2, 4}));
        oru_tensor *out = bench.add_tensor(desc(k.out_type, {2, 4}));
        oru_tensor *work = bench.add_tensor(desc(S32, {2, 4}));
        const std::vector<int64_t> x = {100, 300, -200, 0, 7, 7, 7, 1000};
        store(in, x);
        auto rec = softmax_record(8, 15);
        rec.mul_out_requant_scale = k.scale;
        rec.mul_out_requant_shift = k.shift;
        rec.mul_out_requant_offset = k.offset;
        bench.set_record(rec);
        // The null entry keeps the work buffer at input index 2; without it the buffer would move
        // to index 1.
        bench.set_io({in, nullptr, work}, {out});
        ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
        ASSERT_EQ(bench.forward(), ORU_SUCCESS);
        for (int r = 0; r < 2; ++r) {
            const auto p = ref_softmax_row(std::vector<int64_t>(x.begin() + 4 * r, x.begin() + 4 * r + 4), rec);
            for (int i = 0; i < 4; ++i) {
                // The work buffer must still hold the Q30 row from before requantisation, whatever
                // type the output has.
                EXPECT_EQ(reinterpret_cast<int32_t *>(work->data)[4 * r + i], p[i]);
                const int64_t lo = k.out_type == S8 ? -128 : (k.out_type == S16 ? -32768 : INT32_MIN);
                const int64_t hi = k.out_type == S8 ? 127 : (k.out_type == S16 ? 32767 : INT32_MAX);
                // The product is formed in 64 bits since 2^30 * 127 does not fit in 32. The offset
                // is added after the rounding shift and the clamp comes last: in to_s8, p = 2^29
                // gives 63.5, rounded to 64, then 59.
                const int64_t q = std::clamp<int64_t>(round_shift(int64_t{p[i]} * k.scale, k.shift) + k.offset, lo, hi);
                int64_t got;
                if (k.out_type == S8) got = reinterpret_cast<int8_t *>(out->data)[4 * r + i];
                else if (k.out_type == S16) got = reinterpret_cast<int16_t *>(out->data)[4 * r + i];
                else got = reinterpret_cast<int32_t *>(out->data)[4 * r + i];
                EXPECT_EQ(got, q) << "row " << r << " element " << i;
            }
        }
    }
}

// Each case must make prepare fail, so forward is not reached. axis_at_rank uses the first index
// past the two dimensions. For exp_out_q 31, exp(0) is already 16385 << 16, above 2^30, and the
// sum of two leaves no whole-number normaliser.
TEST(Softmax, InitRefusals)
{
    struct Case {
        const char *name;
        std::vector<int32_t> dims;
        uint32_t out_type;
        bool work;
        uint32_t work_type;
        uint8_t axis, exp_out_q;
        uint32_t form;
        const char *printed;  // "" for the silent refusals
    };
    const Case cases[] = {
        {"s8_output_without_work", {2, 4}, S8, false, S32, 1, 15, ORU_DIMS_FORM_DEFAULT, ""},
        {"axis_at_rank", {2, 4}, S32, false, S32, 2, 15, ORU_DIMS_FORM_DEFAULT, ""},
        {"nhwc", {1, 2, 2, 4}, S32, false, S32, 3, 15, ORU_DIMS_FORM_NHWC, ""},
        {"work_s16", {2, 4}, S8, true, S16, 1, 15, ORU_DIMS_FORM_DEFAULT, "Softmax work buffer must be s32"},
        // 64 equal values of exp(0) = 2^25 sum to 2^31: the normaliser would be 0.
        {"exp_out_q_25_rows_64", {2, 64}, S32, false, S32, 1, 25, ORU_DIMS_FORM_DEFAULT,
         "Softmax exp_out_q 25 is too large for rows of 64 elements"},
        {"exp_out_q_31", {1, 2}, S32, false, S32, 1, 31, ORU_DIMS_FORM_DEFAULT,
         "Softmax exp_out_q 31 is too large for rows of 2 elements"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        OpBench bench;
        opbench::TensorDesc din = desc(S8, k.dims);
        din.dims_form = k.form;
        opbench::TensorDesc dout = desc(k.out_type, k.dims);
        dout.dims_form = k.form;
        oru_tensor *in = bench.add_tensor(din);
        oru_tensor *out = bench.add_tensor(dout);
        // The work tensor is created in each case but bound to the layer just when the case asks
        // for it.
        oru_tensor *work = bench.add_tensor(desc(k.work_type, k.dims));
        bench.set_record(softmax_record(4, k.exp_out_q, k.axis));
        if (k.work) {
            bench.set_io({in, nullptr, work}, {out});
        } else {
            bench.set_io({in}, {out});
        }
        ORU_RESULT ret;
        const std::string text = captured([&] { return bench.prepare(); }, &ret);
        EXPECT_EQ(ret, ORU_FAIL);
        // The message is searched for inside the captured text, so other output around it does not
        // matter.
        EXPECT_NE(text.find(k.printed), std::string::npos) << text;
    }
}

// The largest exp_out_q a row length allows is accepted, the next refused.
TEST(Softmax, NormaliserLimitFollowsTheRowLength)
{
    for (int32_t len : {2, 10, 400}) {
        int accepted = -1;
        // Each Q gets a fresh bench, and the loop runs on after a refusal. An acceptance above the
        // limit would therefore raise accepted and fail the first check below.
        for (uint8_t q = 0; q <= 31; ++q) {
            OpBench bench;
            oru_tensor *in = bench.add_tensor(desc(S8, {1, len}));
            oru_tensor *out = bench.add_tensor(desc(S32, {1, len}));
            bench.set_record(softmax_record(4, q));
            bench.set_io({in}, {out});
            // Refusals are expected here, so their printed text is captured and dropped.
            testing::internal::CaptureStdout();
            const ORU_RESULT ret = bench.prepare();
            testing::internal::GetCapturedStdout();
            if (ret == ORU_SUCCESS) accepted = q;
        }
        SCOPED_TRACE(len);
        const int64_t e0 = tref::exp(0, 4, accepted);
        // The limit is a row of exp(0) values summing to at most 2^30. For 10 elements Q26 gives
        // 671129600 and Q27 1342259200, so 26 is the last accepted. For 2 elements Q29 gives
        // 1073807360, just over 2^30 because the polynomial's constant is 16385 rather than 16384,
        // so the limit is 28.
        EXPECT_LE(len * e0, int64_t{1} << 30);
        EXPECT_GT(len * tref::exp(0, 4, accepted + 1), int64_t{1} << 30);
    }
}

TEST(Softmax, UnsupportedInputTypeFailsForward)
{
    OpBench bench;
    oru_tensor *in = bench.add_tensor(desc(ORU_DATA_TYPE_U8, {1, 4}));
    oru_tensor *out = bench.add_tensor(desc(S32, {1, 4}));
    bench.set_record(softmax_record(4, 15));
    bench.set_io({in}, {out});
    // Softmax accepts a U8 input in prepare and fails in forward, whereas LOGSOFTMAX refuses that
    // type in prepare.
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    EXPECT_EQ(bench.forward(), ORU_FAIL);
}

// ---------------------------------------------------------------- LOGSOFTMAX

LogSoftmax_Offline logsoftmax_record(uint8_t in_q, uint8_t out_q, uint8_t axis = 1)
{
    auto rec = record<LogSoftmax_Offline>(ORU_LAYER_TYPE_LOGSOFTMAX);
    rec.axis = axis;
    rec.input_q = in_q;
    rec.output_q = out_q;
    return rec;
}

// Computes (x - max) - ln(sum of exp(x - max)). The differences are in Q in_q and the logarithm in
// Q out_q, so the subtraction needs both to be equal, as they are in the tests here. Two equal
// inputs at Q8 give exponentials of 256, a total of 512 and a logarithm of 177, so both results
// are -177, about -0.691.
std::vector<int32_t> ref_logsoftmax_row(const std::vector<int64_t> &x, int in_q, int out_q)
{
    int64_t mx = x[0];
    for (int64_t v : x) mx = std::max(mx, v);
    std::vector<int32_t> d(x.size());
    int64_t total = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        d[i] = sat32(x[i] - mx);
        // The total is gathered in 64 bits and saturated once, when it is handed to the 32-bit
        // logarithm.
        total += tref::exp(d[i], in_q, out_q);
    }
    const int32_t l = tref::log(sat32(total), out_q, out_q);
    for (int32_t &v : d) v = sat32(int64_t{v} - l);
    return d;
}

// The single q serves as both the input and the output Q of the record.
struct LogSoftmaxCase {
    const char *name;
    uint32_t in_type;
    int32_t rows, len;
    uint8_t q;
};

class LogSoftmaxRows : public testing::TestWithParam<LogSoftmaxCase> {};

TEST_P(LogSoftmaxRows, MatchesTheIntegerReferenceAndFloatLogSoftmax)
{
    const LogSoftmaxCase &c = GetParam();
    OpBench bench;
    oru_tensor *in = bench.add_tensor(desc(c.in_type, {c.rows, c.len}));
    oru_tensor *out = bench.add_tensor(desc(S32, {c.rows, c.len}));
    std::vector<int64_t> x(static_cast<size_t>(c.rows * c.len));
    // S8 inputs lie in -100 to 100 and the wider types in -1500 to 1500, which at Q8 spreads a row
    // over at most about 11.7 in real terms.
    const int64_t span = c.in_type == S8 ? 200 : 3000;
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int64_t>((i * 6007) % (span + 1)) - span / 2;
    store(in, x);
    bench.set_record(logsoftmax_record(c.q, c.q));
    bench.set_io({in}, {out});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    const auto got = read<int32_t>(out, x.size());
    for (int32_t r = 0; r < c.rows; ++r) {
        const std::vector<int64_t> row(x.begin() + r * c.len, x.begin() + (r + 1) * c.len);
        const auto expected = ref_logsoftmax_row(row, c.q, c.q);
        double mx = -1e300, total = 0;
        for (int64_t v : row) mx = std::max(mx, static_cast<double>(v));
        for (int64_t v : row) total += std::exp(std::ldexp(v - mx, -c.q));
        for (int32_t i = 0; i < c.len; ++i) {
            ASSERT_EQ(got[r * c.len + i], expected[i]) << c.name << " row " << r << " element " << i;
            // Float log-softmax after scaling x - max by 2^-q. The tolerance of 0.02 is in
            // natural-log units and absorbs the fixed-point error of both the exponential and the
            // logarithm.
            const double want = std::ldexp(row[i] - mx, -c.q) - std::log(total);
            EXPECT_NEAR(std::ldexp(got[r * c.len + i], -c.q), want, 0.02) << c.name << " row " << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    LogSoftmax, LogSoftmaxRows,
    testing::Values(LogSoftmaxCase{"s8_odd_rows", S8, 3, 5, 8}, LogSoftmaxCase{"s16_even_rows", S16, 2, 8, 10},
                    LogSoftmaxCase{"s32_two", S32, 4, 2, 8}),
    [](const testing::TestParamInfo<LogSoftmaxCase> &i) { return std::string(i.param.name); });

// One element: d = 0, the total is exp(0) and the result is -log(exp(0)),
// which the approximations leave close to, not exactly at, 0.
TEST(LogSoftmax, OneElementGivesMinusTheLogOfExpZero)
{
    for (uint8_t q : {8, 12, 16}) {
        SCOPED_TRACE(static_cast<int>(q));
        OpBench bench;
        oru_tensor *in = bench.add_tensor(desc(S16, {3, 1}));
        oru_tensor *out = bench.add_tensor(desc(S32, {3, 1}));
        // The three rows differ widely but must give the same result, since a lone element is its
        // own maximum.
        fill<int16_t>(in, {-500, 0, 32767});
        bench.set_record(logsoftmax_record(q, q));
        bench.set_io({in}, {out});
        ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
        ASSERT_EQ(bench.forward(), ORU_SUCCESS);
        const int32_t e0 = tref::exp(0, q, q);
        const int32_t expected = -tref::log(e0, q, q);
        EXPECT_EQ(read<int32_t>(out, 3), (std::vector<int32_t>{expected, expected, expected}));
        EXPECT_NEAR(std::ldexp(expected, -q), 0.0, 0.01);
    }
}

// Type errors are refused in prepare with a message naming the type number. An S8 output is
// refused even for an S8 input, and axis 2 is one past the last dimension.
TEST(LogSoftmax, InitRefusals)
{
    struct Case {
        const char *name;
        uint32_t in_type, out_type;
        uint8_t axis;
        const char *printed;
    };
    const Case cases[] = {
        {"u8_input", ORU_DATA_TYPE_U8, S32, 1, "Logsoftmax input must be s8, s16 or s32, not type 2\n"},
        {"u16_input", ORU_DATA_TYPE_U16, S32, 1, "Logsoftmax input must be s8, s16 or s32, not type 4\n"},
        {"s8_output", S8, S8, 1, ""},
        {"axis_at_rank", S8, S32, 2, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        OpBench bench;
        oru_tensor *in = bench.add_tensor(desc(k.in_type, {2, 4}));
        oru_tensor *out = bench.add_tensor(desc(k.out_type, {2, 4}));
        bench.set_record(logsoftmax_record(8, 8, k.axis));
        bench.set_io({in}, {out});
        ORU_RESULT ret;
        const std::string text = captured([&] { return bench.prepare(); }, &ret);
        EXPECT_EQ(ret, ORU_FAIL);
        EXPECT_NE(text.find(k.printed), std::string::npos) << text;
    }
}

}  // namespace

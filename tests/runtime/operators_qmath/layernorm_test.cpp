// LAYERNORM_v5 through the dispatch tables against a plain reference of its
// integer arithmetic and against float normalisation, with the constant-row
// edge, RMS mode, gamma and beta, negative axes and the refusals.
#include <cmath>
#include <climits>

#include "qmath_test_util.h"

namespace {

using namespace qmath_test;
using opbench::OpBench;

constexpr uint32_t S8 = ORU_DATA_TYPE_S8;
constexpr uint32_t S16 = ORU_DATA_TYPE_S16;
constexpr uint32_t S32 = ORU_DATA_TYPE_S32;

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return std::clamp(v, lo, hi); }
// Each intermediate result is held at the 32-bit limits instead of wrapping, so the 64-bit
// reference saturates at the same steps as 32-bit arithmetic would.
int32_t sat32(int64_t v) { return static_cast<int32_t>(clamp64(v, INT32_MIN, INT32_MAX)); }
// Arithmetic shift right by s (left for a negative s).
int64_t shift_right(int64_t v, int s) { return s >= 0 ? v >> s : v * (int64_t{1} << -s); }
// Adding half before the arithmetic shift sends ties towards positive infinity: 6 by 2 gives 2,
// but -6 by 2 gives (-6 + 2) >> 2 = -1. A shift of 0 must take the multiply branch, since the
// rounding term would otherwise shift by -1.
int64_t round_shift(int64_t v, int s) { return s > 0 ? (v + (int64_t{1} << (s - 1))) >> s : v * (int64_t{1} << -s); }

uint32_t isqrt(uint32_t v)
{
    // The double root is only a first guess; the loops settle it on the floor. Their products are
    // 64-bit because for v near 2^32 the test of r + 1 = 65536 squares to 2^32, which would wrap
    // to 0 in 32 bits and keep the loop going.
    uint32_t r = static_cast<uint32_t>(std::sqrt(static_cast<double>(v)));
    while (uint64_t{r} * r > v) --r;
    while (uint64_t{r + 1} * (r + 1) <= v) ++r;
    return r;
}

// One set of parameters feeds both the layer record, through ln_record, and the reference, through
// ref_row, so the two sides cannot drift apart.
struct Params {
    int8_t shift_m = 16;
    int8_t shift_square = 0;
    // Reciprocal of the row length in fixed point with shift_m fraction bits: 8 elements at shift
    // 16 give 65536 / 8 = 8192. A length of 1 at shift 16 would need 65536, which does not fit.
    // Left at 0, it makes both mean and variance 0.
    uint16_t inv_m = 0;
    int16_t scale_requant = 1;
    int8_t shift_requant = 0;
    int8_t shift_gamma = 0;
    bool rms = false;
};

// One row of the normalisation, element type T, from the defined arithmetic.
template <typename T>
std::vector<int64_t> ref_row(const std::vector<int64_t> &x, const Params &p, const std::vector<int16_t> *gamma,
                             const std::vector<int32_t> *beta, int32_t zero)
{
    // The same bounds limit the mean, the centred values and the output, so this reference covers
    // only layers whose input and output types are equal.
    const int64_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    const size_t n = x.size();
    std::vector<int64_t> d(x);
    if (!p.rms) {
        int64_t s = 0;
        for (int64_t v : x) s += v;
        // The shift floors, so a small negative mean rounds away from zero: a sum of -3 with inv_m
        // 8192 gives -24576 >> 16 = -1.
        const int64_t mean = clamp64(sat32(shift_right(s * p.inv_m, p.shift_m)), lo, hi);
        // Centring can leave the range even when the mean is inside it: in s8, 100 - (-50) = 150
        // is held at 127.
        for (size_t i = 0; i < n; ++i) d[i] = clamp64(x[i] - mean, lo, hi);
    }
    int64_t sum = 0;
    // Each square is shifted before it is added, not the total afterwards, so small deviations
    // vanish: with shift_square 8, 15 * 15 = 225 contributes 0.
    for (int64_t v : d) sum += sat32(shift_right(v * v, p.shift_square));
    // The variance reuses the mean's reciprocal and shift. It comes out smaller by 2^shift_square,
    // which makes the inverse deviation larger by 2^(shift_square / 2).
    const int32_t var = sat32(shift_right(sum * p.inv_m, p.shift_m));
    const uint32_t root = var <= 0 ? 0 : isqrt(static_cast<uint32_t>(var));
    // A zero root gets an all-ones reciprocal instead of a division by zero. After >> 15 that is
    // 0x1FFFF, capped to 0xFFFF; the largest k from a nonzero root is 32768, at root 1. Otherwise
    // k is about 2^15 / root.
    const uint64_t r = root == 0 ? 0xFFFFFFFFu : 0x40000000u / root;
    const int64_t k = std::min<uint64_t>(r >> 15, 0xFFFF);
    std::vector<int64_t> y(n);
    for (size_t i = 0; i < n; ++i) {
        int64_t w = d[i] * k;
        // Gamma multiplies at full 64-bit width, and the product is rounded and saturated only
        // afterwards.
        if (gamma != nullptr) w = sat32(round_shift(w * (*gamma)[i], p.shift_gamma));
        // Beta is added after gamma's shift and before requantisation, so its units are those of d
        // * k, not of the output.
        if (beta != nullptr) w = sat32(w + (*beta)[i]);
        // The zero point is added after rounding and before the clamp, so it shifts the result but
        // cannot push it out of the type.
        y[i] = clamp64(round_shift(w * p.scale_requant, p.shift_requant) + zero, lo, hi);
    }
    return y;
}

// Tensor pointers come from the bench and are not released here. One left null is passed on as an
// absent input.
struct Layer {
    OpBench bench;
    oru_tensor *in = nullptr, *out = nullptr, *gamma = nullptr, *beta = nullptr, *work = nullptr;
};

Layernorm_Offline ln_record(int8_t axis, const Params &p)
{
    auto rec = record<Layernorm_Offline>(ORU_LAYER_TYPE_LAYERNORM_v5);
    rec.axis = axis;
    rec.shift_m = p.shift_m;
    rec.shift_square = p.shift_square;
    rec.inv_m = p.inv_m;
    rec.scale_requant = p.scale_requant;
    rec.shift_requant = p.shift_requant;
    rec.shift_gamma = p.shift_gamma;
    rec.norm_flags = p.rms ? LAYERNORM_RMS_NORM_EN : 0;
    return rec;
}

// Any type other than s8 is written as s16. Values are narrowed without a check, so callers must
// keep them in range.
void store(oru_tensor *t, const std::vector<int64_t> &v)
{
    if (oru_tensor_offline_get_data_type(t->offline_tensor) == S8) {
        fill(t, std::vector<int8_t>(v.begin(), v.end()));
    } else {
        fill(t, std::vector<int16_t>(v.begin(), v.end()));
    }
}

std::vector<int64_t> load_values(const oru_tensor *t, size_t n)
{
    if (oru_tensor_offline_get_data_type(t->offline_tensor) == S8) {
        const auto v = read<int8_t>(t, n);
        return std::vector<int64_t>(v.begin(), v.end());
    }
    const auto v = read<int16_t>(t, n);
    return std::vector<int64_t>(v.begin(), v.end());
}

struct LnCase {
    // Also used as the generated test's name suffix, so it must be unique and made of letters,
    // digits or underscores.
    const char *name;
    uint32_t type;
    std::vector<int32_t> dims;
    int8_t axis;
    Params p;
    bool gamma, beta;
    int16_t zero;
};

class LayernormRows : public testing::TestWithParam<LnCase> {};

TEST_P(LayernormRows, MatchesTheIntegerReference)
{
    const LnCase &c = GetParam();
    Layer l;
    l.in = l.bench.add_tensor(desc(c.type, c.dims));
    l.out = l.bench.add_tensor(desc(c.type, c.dims, 0, c.zero));
    const size_t total = oru_op_tensor_elements(l.in);
    const int32_t rank = static_cast<int32_t>(c.dims.size());
    // Resolved only to work out the row length; the record receives the axis as given, so the
    // layer has to handle negative values itself.
    const int32_t axis = c.axis < 0 ? c.axis + rank : c.axis;
    size_t len = 1;
    // Every dimension from the axis to the last forms one row: {2, 4, 4} with axis 1 gives rows of
    // 16, and so two rows.
    for (int32_t i = axis; i < rank; ++i) len *= c.dims[i];
    l.work = l.bench.add_tensor(desc(S32, {static_cast<int32_t>(len)}));
    std::vector<int16_t> g(len);
    std::vector<int32_t> b(len);
    for (size_t i = 0; i < len; ++i) {
        // Gamma and beta differ at every position, so a wrong index changes the result; beta also
        // covers both signs and zero.
        g[i] = static_cast<int16_t>(200 + 37 * i);
        b[i] = static_cast<int32_t>(i * 1000) - 3000;
    }
    if (c.gamma) {
        l.gamma = l.bench.add_tensor(desc(S16, {static_cast<int32_t>(len)}));
        fill(l.gamma, g);
    }
    if (c.beta) {
        l.beta = l.bench.add_tensor(desc(S32, {static_cast<int32_t>(len)}));
        fill(l.beta, b);
    }
    std::vector<int64_t> x(total);
    const int64_t span = c.type == S8 ? 255 : 20000;
    // For s8 a residue of 255 would give 128, which int8_t cannot hold. i * (7919 + 31 * i) is
    // always even, so the residue modulo 256 stops at 254 and values stay within -127 to 127.
    // Changing either constant can break this.
    for (size_t i = 0; i < total; ++i) x[i] = static_cast<int64_t>((i * 7919 + i * i * 31) % (span + 1)) - span / 2;
    store(l.in, x);
    Params p = c.p;
    // Replaces the 0 written in the case table: a row of 6 at shift 16 gets 65536 / 6, rounded to
    // 10923.
    p.inv_m = static_cast<uint16_t>(std::lround(std::ldexp(1.0, p.shift_m) / len));
    l.bench.set_record(ln_record(c.axis, p));
    // Inputs are positional: data, gamma, beta, work row. A null keeps the later ones in place.
    l.bench.set_io({l.in, l.gamma, l.beta, l.work}, {l.out});
    ASSERT_EQ(l.bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(l.bench.forward(), ORU_SUCCESS);
    const auto got = load_values(l.out, total);
    for (size_t r = 0; r < total / len; ++r) {
        const std::vector<int64_t> row(x.begin() + r * len, x.begin() + (r + 1) * len);
        const auto expected = c.type == S8 ? ref_row<int8_t>(row, p, c.gamma ? &g : nullptr, c.beta ? &b : nullptr, c.zero)
                                           : ref_row<int16_t>(row, p, c.gamma ? &g : nullptr, c.beta ? &b : nullptr, c.zero);
        for (size_t i = 0; i < len; ++i) {
            ASSERT_EQ(got[r * len + i], expected[i]) << c.name << " row " << r << " element " << i;
        }
    }
}

// Output scale follows from k being about 2^15 / deviation: in s8_plain a shift of 10 makes one
// deviation about 32 steps. In s8_rms_saturating the scale of 32767 with shift 8 multiplies by
// about 128, driving outputs to the clamp.
INSTANTIATE_TEST_SUITE_P(
    Layernorm, LayernormRows,
    testing::Values(
        LnCase{"s8_plain", S8, {3, 8}, 1, Params{16, 0, 0, 1, 10, 0, false}, false, false, 0},
        LnCase{"s8_axis_minus_one_zero_point", S8, {2, 2, 8}, -1, Params{16, 0, 0, 3, 11, 0, false}, false, false, -4},
        LnCase{"s8_two_dims_normalised", S8, {2, 4, 4}, 1, Params{14, 2, 0, 1, 9, 0, false}, true, true, 0},
        LnCase{"s16_gamma_beta", S16, {4, 6}, 1, Params{16, 8, 0, 1, 6, 12, false}, true, true, 5},
        LnCase{"s16_rms", S16, {3, 5}, -1, Params{16, 8, 0, 1, 4, 0, true}, false, true, 0},
        LnCase{"s8_rms_saturating", S8, {2, 16}, 1, Params{16, 0, 0, 32767, 8, 0, true}, false, false, 0}),
    [](const testing::TestParamInfo<LnCase> &i) { return std::string(i.param.name); });

// With 1/m exact and the output shift matched to the inverse deviation, the
// result is the normalised row (x - mean) / deviation in Q12.
TEST(Layernorm, ApproximatesFloatNormalisation)
{
    Layer l;
    l.in = l.bench.add_tensor(desc(S16, {2, 16}));
    l.out = l.bench.add_tensor(desc(S16, {2, 16}));
    l.work = l.bench.add_tensor(desc(S32, {16}));
    std::vector<int64_t> x(32);
    // The two rows have different offsets, so a mean carried over from one row to the other would
    // show.
    for (int i = 0; i < 32; ++i) x[i] = static_cast<int64_t>(std::lround(3000 * std::sin(i * 0.7) + (i < 16 ? 500 : -800)));
    store(l.in, x);
    Params p;
    p.shift_m = 16;
    p.inv_m = 4096;  // 2^16 / 16
    // The squares shifted by 8 make k = 2^19 / deviation (whole, so large
    // enough to be precise); shifting by 7 leaves Q12.
    p.shift_square = 8;
    p.scale_requant = 1;
    p.shift_requant = 7;
    l.bench.set_record(ln_record(-1, p));
    l.bench.set_io({l.in, nullptr, nullptr, l.work}, {l.out});
    ASSERT_EQ(l.bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(l.bench.forward(), ORU_SUCCESS);
    const auto got = load_values(l.out, 32);
    for (int r = 0; r < 2; ++r) {
        double mean = 0, var = 0;
        for (int i = 0; i < 16; ++i) mean += x[16 * r + i] / 16.0;
        // Divides by 16, not 15, to match inv_m, which is exactly 1/16.
        for (int i = 0; i < 16; ++i) var += (x[16 * r + i] - mean) * (x[16 * r + i] - mean) / 16.0;
        for (int i = 0; i < 16; ++i) {
            const double want = (x[16 * r + i] - mean) / std::sqrt(var);
            // 0.01 is about 41 steps of Q12. The slack is needed because the integer path floors
            // the mean, the root and k.
            EXPECT_NEAR(std::ldexp(got[16 * r + i], -12), want, 0.01) << "row " << r << " element " << i;
        }
    }
}

// A constant row: the centred values are 0, the variance 0 and the inverse
// deviation 0xFFFF, so every output is the zero point.
TEST(Layernorm, ConstantRowGivesTheZeroPoint)
{
    for (bool with_beta : {false, true}) {
        SCOPED_TRACE(with_beta);
        Layer l;
        l.in = l.bench.add_tensor(desc(S8, {1, 8}));
        l.out = l.bench.add_tensor(desc(S8, {1, 8}, 0, 3));
        l.work = l.bench.add_tensor(desc(S32, {8}));
        if (with_beta) {
            l.beta = l.bench.add_tensor(desc(S32, {8}));
            fill<int32_t>(l.beta, {0, 1024, -1024, 0, 0, 0, 0, 0});
        }
        // With a length of 8 the reciprocal is exact, so the mean is too: -616 * 8192 >> 16 = -77,
        // leaving no residue after centring.
        fill<int8_t>(l.in, std::vector<int8_t>(8, -77));
        Params p;
        p.inv_m = 8192;
        p.shift_requant = 10;
        l.bench.set_record(ln_record(1, p));
        l.bench.set_io({l.in, nullptr, l.beta, l.work}, {l.out});
        ASSERT_EQ(l.bench.prepare(), ORU_SUCCESS);
        ASSERT_EQ(l.bench.forward(), ORU_SUCCESS);
        // 0 * 0xFFFF = 0; beta 1024 >> 10 = 1.
        const std::vector<int8_t> want = with_beta ? std::vector<int8_t>{3, 4, 2, 3, 3, 3, 3, 3}
                                                   : std::vector<int8_t>(8, 3);
        EXPECT_EQ(read<int8_t>(l.out, 8), want);
        // Beta's first entry is 0, so the work row is expected to start with 0 in both passes.
        EXPECT_EQ(read<int32_t>(l.work, 8)[0], 0);
    }
}

// An inv_m far larger than 1/length carries the mean past the input type's
// range: it is held at the range's end and subtracted without wrapping.
TEST(Layernorm, MeanPastTheInputRangeIsHeldAtItsEnd)
{
    Layer l;
    l.in = l.bench.add_tensor(desc(S8, {2, 4}));
    l.out = l.bench.add_tensor(desc(S8, {2, 4}));
    l.work = l.bench.add_tensor(desc(S32, {4}));
    fill<int8_t>(l.in, {100, 100, 100, 100, -100, -100, -100, -100});
    Params p;
    // The variance grows by the same factor of four, so the root doubles. That is why row 0 ends
    // at -65 rather than near the -128 that a true variance of 729 would give.
    p.inv_m = 65535;  // almost 1, four times 1/length
    p.shift_requant = 8;
    l.bench.set_record(ln_record(1, p));
    l.bench.set_io({l.in, nullptr, nullptr, l.work}, {l.out});
    ASSERT_EQ(l.bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(l.bench.forward(), ORU_SUCCESS);
    // Row 0: sum 400, mean (400 * 65535) >> 16 = 399, held at 127; centred
    // -27; squares 2916, var (2916 * 65535) >> 16 = 2915, root 53,
    // k = (2^30 / 53) >> 15 = 618; -27 * 618 = -16686, rounded >> 8 = -65.
    // Row 1: mean -400 held at -128; centred +28 (not -128 - 100 wrapped);
    // var 3135, root 55, k = 595; 28 * 595 = 16660, rounded >> 8 = 65.
    EXPECT_EQ(read<int8_t>(l.out, 8), (std::vector<int8_t>{-65, -65, -65, -65, 65, 65, 65, 65}));
}

TEST(Layernorm, InitRefusals)
{
    struct Case {
        const char *name;
        uint32_t in_type, out_type, gamma_type;
        std::vector<int32_t> dims;
        int8_t axis;
        bool work;
        // The negative-axis refusals use 16, the size of the whole tensor, so a short work row
        // cannot be the reason they fail.
        int32_t work_len;
        uint32_t form;
        // Matched as a substring, so an entry may hold just the distinctive part of the message.
        const char *printed;
    };
    const Case cases[] = {
        {"u8_input", ORU_DATA_TYPE_U8, ORU_DATA_TYPE_U8, S16, {2, 8}, 1, true, 8, ORU_DIMS_FORM_DEFAULT,
         "Unsupported inputs data_type.\n"},
        {"s32_output", S8, S32, S16, {2, 8}, 1, true, 8, ORU_DIMS_FORM_DEFAULT, "Unsupported inputs data_type.\n"},
        {"gamma_s8", S8, S8, S8, {2, 8}, 1, true, 8, ORU_DIMS_FORM_DEFAULT, "Unsupported inputs data_type.\n"},
        {"mixed_types", S16, S8, S16, {2, 8}, 1, true, 8, ORU_DIMS_FORM_DEFAULT, "input type 5 and output type 3 differ"},
        {"no_work_row", S8, S8, S16, {2, 8}, 1, false, 8, ORU_DIMS_FORM_DEFAULT, "Input or output tensor is null.\n"},
        {"short_work_row", S8, S8, S16, {2, 8}, 1, true, 7, ORU_DIMS_FORM_DEFAULT, "shorter than the row of 8"},
        {"nhwc", S8, S8, S16, {1, 2, 2, 8}, 3, true, 8, ORU_DIMS_FORM_NHWC,
         "Dims form or hidden tensor axis is not supported\n"},
        {"axis_at_rank", S8, S8, S16, {2, 8}, 2, true, 8, ORU_DIMS_FORM_DEFAULT,
         "Layernorm axis 2 is outside the input's 2 dimensions"},
        {"axis_minus_rank", S8, S8, S16, {2, 8}, -2, true, 16, ORU_DIMS_FORM_DEFAULT,
         "Layernorm axis -2 is outside the input's 2 dimensions"},
        {"axis_minus_three", S8, S8, S16, {2, 8}, -3, true, 16, ORU_DIMS_FORM_DEFAULT,
         "Layernorm axis -3 is outside"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        OpBench bench;
        opbench::TensorDesc din = desc(k.in_type, k.dims);
        din.dims_form = k.form;
        opbench::TensorDesc dout = desc(k.out_type, k.dims);
        dout.dims_form = k.form;
        oru_tensor *in = bench.add_tensor(din);
        oru_tensor *out = bench.add_tensor(dout);
        oru_tensor *gamma = bench.add_tensor(desc(k.gamma_type, {8}));
        oru_tensor *work = bench.add_tensor(desc(S32, {k.work_len}));
        Params p;
        p.inv_m = 8192;
        bench.set_record(ln_record(k.axis, p));
        bench.set_io({in, gamma, nullptr, k.work ? work : nullptr}, {out});
        ORU_RESULT ret;
        // The call's result comes back through ret, while the returned string holds what it
        // printed; both are checked so that a failure for another reason does not pass.
        const std::string text = captured([&] { return bench.prepare(); }, &ret);
        EXPECT_EQ(ret, ORU_FAIL);
        EXPECT_NE(text.find(k.printed), std::string::npos) << text;
    }
}

TEST(Layernorm, ForwardRefusesMissingTensorsAndUnboundData)
{
    OpBench bench;
    oru_tensor *in = bench.add_tensor(desc(S8, {2, 8}));
    oru_tensor *out = bench.add_tensor(desc(S8, {2, 8}));
    // Passing false leaves the tensor without data. prepare() still succeeds, so the missing
    // buffer is only refused by forward().
    oru_tensor *work = bench.add_tensor(desc(S32, {8}), false);
    Params p;
    p.inv_m = 8192;
    bench.set_record(ln_record(1, p));
    bench.set_io({in, nullptr, nullptr, work}, {out});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    EXPECT_EQ(bench.forward(), ORU_FAIL);  // the work row has no data
    bench.set_io({in}, {out});
    // load() is used because prepare() refuses a layer without a work row, as no_work_row shows;
    // this way forward() is reached and its own check is tested.
    ASSERT_EQ(bench.load(), ORU_SUCCESS);
    ORU_RESULT ret;
    const std::string text = captured([&] { return bench.forward(); }, &ret);
    EXPECT_EQ(ret, ORU_FAIL);
    EXPECT_EQ(text, "Input or output tensor is null.\n");
}

}  // namespace

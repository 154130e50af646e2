// Cubic-spline activations: the shared coefficient tables, the evaluator worked
// by hand, each activation against its float function, symmetry and asymptotes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "cubic_tables.h"
#include "q_cubic.h"
#include "q_vector_lib.h"

namespace {

struct GivenRow {
    const char* table;
    const int16_t* data;
    size_t rows;
    size_t row;
    std::array<int16_t, 4> expected;  // cubic, quadratic, linear, constant
};

#define T(name) #name, name, sizeof(name) / sizeof(name[0]) / 4

TEST(CubicTables, ReproduceEveryPublishedRow) {
    const GivenRow rows[] = {
        {T(sigmoid_LUT_symmetric_range8_Q15_36), 0, {-611, -38, 8197, 0}},
        {T(sigmoid_LUT_symmetric_range8_Q15_36), 1, {-611, -496, 8064, 2037}},
        {T(sigmoid_LUT_symmetric_range8_Q15_36), 35, {1, -3, 5, 16379}},
        {T(tanh_LUT_0_to_4pt5_36), 0, {-4889, -152, 16395, 0}},
        {T(tanh_LUT_0_to_4pt5_36), 1, {-4889, -1986, 16127, 2037}},
        {T(tanh_LUT_0_to_4pt5_36), 35, {3, -5, 5, 16380}},
        {T(gelu_LUT_asym_range_m4_to_4_Q12_64), 0, {-7, -2, -1, 0}},
        {T(gelu_LUT_asym_range_m4_to_4_Q12_64), 32, {-68, 1638, 2048, 0}},
        {T(gelu_LUT_asym_range_m4_to_4_Q12_64), 63, {7, -5, 4098, 15871}},
        {T(swish_LUT_asym_range_m8_to_24_Q10_64), 0, {0, -1, -2, -3}},
        {T(swish_LUT_asym_range_m8_to_24_Q10_64), 16, {-21, 261, 512, 0}},
        {T(swish_LUT_asym_range_m8_to_24_Q10_64), 48, {0, 0, 1024, 16384}},
        {T(swish_LUT_range_m8_24_Q10_64), 63, {0, 0, 1024, 24064}},
        {T(gelu_LUT_range_m4_4_Q12_64), 0, {-7, -2, -1, 0}},
        {T(hardswish_LUT_asym_range_m3_to_3_Q14_1), 0, {0, 2731, -8191, 0}},
        {T(hardswish_LUT_M3_to_3_2_Q14), 0, {0, 2731, -8191, 0}},
        {T(expLUT_sQ14), 0, {1293, 3682, 11407, 16385}},
        {T(hardswish_LUT_M3_to_3_48_Q12), 0, {0, 683, -2048, 0}},
        {T(hardswish_LUT_M3_to_3_48_Q12), 47, {0, 683, 5973, 11531}},
        {T(elu_LUT_range_m8_0_Q11_32), 0, {0, 0, 1, -2047}},
        {T(elu_LUT_range_m8_0_Q11_32), 31, {248, 802, 1596, -453}},
        {T(inverse_mq_LUT_symmetric_range0_32_Q14_64), 0, {5889, -11411, -4270, 23170}},
        {T(inverse_mq_LUT_symmetric_range0_32_Q14_64), 63, {0, 1, -16, 520}},
        {T(softplus_LUT_range_minus7_25_Q10_64), 0, {0, 0, 1, 1}},
        {T(softplus_LUT_range_minus7_25_Q10_64), 63, {0, 0, 1024, 25088}},
    };
    for (const auto& g : rows) {
        ASSERT_LT(g.row, g.rows) << g.table;
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(g.data[4 * g.row + k], g.expected[k]) << g.table << " row " << g.row << " coefficient " << k;
    }
    EXPECT_EQ(sizeof(sigmoid_LUT_symmetric_range8_Q15_36), 36u * 8);
    EXPECT_EQ(sizeof(tanh_LUT_0_to_4pt5_36), 36u * 8);
    EXPECT_EQ(sizeof(gelu_LUT_asym_range_m4_to_4_Q12_64), 64u * 8);
    EXPECT_EQ(sizeof(swish_LUT_asym_range_m8_to_24_Q10_64), 64u * 8);
    EXPECT_EQ(sizeof(hardswish_LUT_M3_to_3_48_Q12), 48u * 8);
    EXPECT_EQ(sizeof(elu_LUT_range_m8_0_Q11_32), 32u * 8);
    EXPECT_EQ(swish_LUT_range_m8_24_Q10_64, swish_LUT_asym_range_m8_to_24_Q10_64);  // one table, two names
}
#undef T

// Evaluates a table row polynomial in doubles, in real units.
double row_value(const int16_t* table, int q, double width, double x0, double x) {
    const int r = static_cast<int>(std::floor((x - x0) / width));
    const double t = x - x0 - r * width;
    const int16_t* c = table + 4 * r;
    return std::ldexp(((c[0] * t + c[1]) * t + c[2]) * t + c[3], -q);
}

TEST(CubicTables, RowsFollowTheirFunctions) {
    // Each fitted row stays within about one unit of its table's last place of
    // the function it approximates.
    const struct {
        const char* name;
        const int16_t* table;
        int q;
        double x0, width;
        int rows;
        std::function<double(double)> fn;
        double lsb_bound;
    } tables[] = {
        {"sigmoid", sigmoid_LUT_symmetric_range8_Q15_36, 15, 0.0, 0.25, 36,
         [](double x) { return 1.0 / (1.0 + std::exp(-x)) - 0.5; }, 0.6},
        {"tanh", tanh_LUT_0_to_4pt5_36, 14, 0.0, 0.125, 36, [](double x) { return std::tanh(x); }, 1.25},
        {"swish", swish_LUT_asym_range_m8_to_24_Q10_64, 10, -8.0, 0.5, 64,
         [](double x) { return x / (1.0 + std::exp(-x)); }, 0.7},
        {"elu", elu_LUT_range_m8_0_Q11_32, 11, -8.0, 0.25, 32, [](double x) { return std::expm1(x); }, 0.7},
        {"softplus", softplus_LUT_range_minus7_25_Q10_64, 10, -7.0, 0.5, 64,
         [](double x) { return std::log1p(std::exp(x)); }, 0.8},
        {"hardswish48", hardswish_LUT_M3_to_3_48_Q12, 12, -3.0, 0.125, 48,
         [](double x) { return x * (x + 3.0) / 6.0; }, 0.4},
    };
    for (const auto& t : tables) {
        double worst = 0.0;
        for (double x = t.x0; x < t.x0 + t.rows * t.width; x += t.width / 64)
            worst = std::max(worst, std::fabs(row_value(t.table, t.q, t.width, t.x0, x) - t.fn(x)));
        EXPECT_LT(std::ldexp(worst, t.q), t.lsb_bound) << t.name;
    }
}

TEST(CubicSpline, EvaluatorWorkedByHand) {
    // f = x in Q16 (scale 1.0, no shifts); r = 0x8000 is t = 0.5.
    const int16_t linear[4] = {0, 0, 2, 5};  // 5 + 2t
    EXPECT_EQ(q_cubic_spline(0x8000, 0, linear, 1, 0, 8192, 0, 0, 0, 0, 0, -1, -2, 0, 0), 6 << 16);
    const int16_t cubic[4] = {8, 0, 0, 0};  // 8t^3
    EXPECT_EQ(q_cubic_spline(0x8000, 0, cubic, 1, 0, 8192, 0, 0, 0, 0, 0, -1, -2, 0, 0), 1 << 16);
    const int16_t quad[4] = {0, 4, 0, 0};  // 4t^2
    EXPECT_EQ(q_cubic_spline(0x8000, 0, quad, 1, 0, 8192, 0, 0, 0, 0, 0, -1, -2, 0, 0), 1 << 16);
    // Offset and output shift: (6.0 + 2.0) >> 1 in Q16.
    EXPECT_EQ(q_cubic_spline(0x8000, 0, linear, 1, 0, 8192, 0, 0, 0, 0, 2 << 16, -1, -2, 1, 0), 4 << 16);
    // Below the table: the minimum; above: the maximum, or with linearMax the
    // maximum returned as it stands (no offset, no shift).
    EXPECT_EQ(q_cubic_spline(-5, 0, linear, 1, 0, 8192, 0, 0, 0, 0, 100, 1000, 2000, 1, 0), 550);
    EXPECT_EQ(q_cubic_spline(1 << 16, 0, linear, 1, 0, 8192, 0, 0, 0, 0, 100, 1000, 2000, 1, 0), 1050);
    EXPECT_EQ(q_cubic_spline(1 << 16, 0, linear, 1, 0, 8192, 0, 0, 0, 0, 100, 1000, 2000, 1, 1), 2000);
    // Even symmetry mirrors without negating; odd symmetry (255) negates.
    EXPECT_EQ(q_cubic_spline(-0x8000, 0, linear, 1, 0, 8192, 1, 0, 0, 0, 0, 0, 0, 0, 0), 6 << 16);
    EXPECT_EQ(q_cubic_spline(-0x8000, 0, linear, 1, 0, 8192, 255, 0, 0, 0, 0, 0, 0, 0, 0), -(6 << 16));
    EXPECT_EQ(q_cubic_spline(-0x8000, 0, linear, 1, 0, 8192, -1, 0, 0, 0, 0, 0, 0, 0, 0), -(6 << 16));
    // Input scale, input shift both ways and the x offset in 1/256 of a row.
    EXPECT_EQ(q_cubic_spline(0x4000, 0, linear, 1, 0, 16384, 0, 0, 0, 0, 0, 0, 0, 0, 0), 6 << 16);
    EXPECT_EQ(q_cubic_spline(0x10000, 0, linear, 1, 1, 8192, 0, 0, 0, 0, 0, 0, 0, 0, 0), 6 << 16);
    EXPECT_EQ(q_cubic_spline(0x4000, 0, linear, 1, -1, 8192, 0, 0, 0, 0, 0, 0, 0, 0, 0), 6 << 16);
    EXPECT_EQ(q_cubic_spline(0, 0, linear, 1, 0, 8192, 0, 128, 0, 0, 0, 0, 0, 0, 0), 6 << 16);
    // Extreme parameters from a model stay defined.
    EXPECT_EQ(q_cubic_spline(INT32_MIN, 200, linear, 1, 127, 8192, 255, 0, 0, 0, 0, 0, 0, 0, 0), -(5 << 16));
    EXPECT_EQ(q_cubic_spline(INT32_MAX, 0, linear, 1, -128, -32768, 0, 0, 0, 0, 0, 7, 8, 99, 0), 7 >> 31);
}

TEST(CubicSpline, DualAndPairedRoutinesMatchSingleEvaluations) {
    std::vector<int32_t> in;
    for (int32_t x = -(12 << 24); x < (12 << 24); x += 1234567) in.push_back(x);
    if (in.size() % 2 == 0) in.push_back(3 << 20);  // odd count: the last element goes alone
    const int32_t n = static_cast<int32_t>(in.size());
    std::vector<int32_t> sig(n), th(n), ex(n);
    q_sigmoid_x32_o32_cubic(sig.data(), in.data(), 24, 1, n);
    q_tanh_x32_o32_cubic(th.data(), in.data(), 24, 0, n);
    q_exp_x32_o32_cubic(ex.data(), in.data(), 24, 4, n);
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(sig[i], q_cubic_spline(in[i], 2, sigmoid_LUT_symmetric_range8_Q15_36, 36, 6, 8192, 255, 0, 0, 0,
                                         0x40000000, static_cast<int32_t>(0xc0000000u), 0x3fffffff, 1, 0));
        ASSERT_EQ(th[i], q_cubic_spline(in[i], 3, tanh_LUT_0_to_4pt5_36, 36, 5, 8192, 255, 0, 0, 0, 0, 0,
                                        0x3fffffff, 0, 0));
        ASSERT_EQ(ex[i], q_exp_x32_o32_cubic_scalar(nullptr, in[i], 24, 4));
    }
    int32_t o1 = 0, o2 = 0;
    cubic_spline_dual(in[0], in[1], 3, tanh_LUT_0_to_4pt5_36, 36, 5, 8192, 255, 0, 0, 0, 0, 0, 0x3fffffff, 0, &o1,
                      &o2, 1);
    EXPECT_EQ(o1, th[0]);
    EXPECT_EQ(o2, th[1]);
    // In-place forms equal the out-of-place ones.
    std::vector<int32_t> v = in;
    q_vector_sigmoid_inplace_default(v.data(), 24, 30, n);
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(v[i], sig[i]);
}

struct Activation {
    const char* name;
    std::function<void(int32_t*, int32_t, int32_t, int32_t)> run;  // in place: vec, inQ, outQ, len
    std::function<double(double)> fn;
    double lo, hi;  // range checked
    int inQ, outQ;
    std::function<double(double)> bound;  // allowed absolute error at x
};

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double gelu_tanh(double x) { return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))); }

TEST(CubicActivations, FollowTheirFloatFunctionsWithinBounds) {
    const Activation acts[] = {
        // Beyond |x| = 9 the asymptote is 1.2e-4 away from the curve.
        {"sigmoid", q_vector_sigmoid_inplace_default, sigmoid, -12, 12, 24, 30,
         [](double x) { return std::fabs(x) < 9 ? 2e-5 : 1.3e-4; }},
        {"sigmoid Q31 out", q_vector_sigmoid_inplace_default, sigmoid, -8.99, 8.99, 20, 31,
         [](double) { return 2e-5; }},
        {"tanh in table", q_vector_tanh_inplace_default, [](double x) { return std::tanh(x); }, -4.49, 4.49, 24, 30,
         [](double) { return 8e-5; }},
        {"tanh with asymptotes", q_vector_tanh_inplace_default, [](double x) { return std::tanh(x); }, -8, 8, 24, 28,
         [](double) { return 2.6e-4; }},
        // Relative: the Q13 log2(e) (11818) errs by 5e-5 of the exponent.
        {"exp", q_vector_exp_inplace_default, [](double x) { return std::exp(x); }, -12, 2.0, 24, 28,
         [](double x) { return std::exp(x) * (2.6e-4 + 5e-5 * std::fabs(x)) + std::ldexp(1.0, -28); }},
        {"gelu", q_vector_gelu_inplace_default, gelu_tanh, -4, 4, 20, 20, [](double) { return 1.6e-4; }},
        {"gelu outside the table", q_vector_gelu_inplace_default, gelu_tanh, -7, 7, 16, 16,
         [](double) { return 1.6e-4; }},
        {"gelu (erf form)", q_vector_gelu_inplace_default,
         [](double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }, -6, 6, 20, 20,
         [](double) { return 6e-4; }},
        {"swish", q_vector_swish_inplace_default, [](double x) { return x * sigmoid(x); }, -8, 30, 20, 20,
         [](double) { return 1.1e-3; }},
        {"hard swish", q_vector_hardswish_inplace_default,
         [](double x) { return x * std::min(6.0, std::max(0.0, x + 3.0)) / 6.0; }, -6, 6, 20, 20,
         [](double) { return 1.2e-3; }},
    };
    for (const auto& a : acts) {
        std::vector<int32_t> v;
        for (double x = a.lo; x < a.hi; x += 1.0 / 512)
            v.push_back(static_cast<int32_t>(std::llround(std::ldexp(x, a.inQ))));
        std::vector<int32_t> y = v;
        a.run(y.data(), a.inQ, a.outQ, static_cast<int32_t>(y.size()));
        double worst_excess = -1.0, at = 0.0;
        for (size_t i = 0; i < v.size(); ++i) {
            const double x = std::ldexp(v[i], -a.inQ);
            const double err = std::fabs(std::ldexp(y[i], -a.outQ) - a.fn(x));
            if (err - a.bound(x) > worst_excess) {
                worst_excess = err - a.bound(x);
                at = x;
            }
        }
        EXPECT_LE(worst_excess, 0.0) << a.name << " worst at x = " << at;
    }
}

TEST(CubicActivations, SymmetryAndAsymptotes) {
    // With Q24 inputs both sigmoid and tanh keep bits 8 and up of x (input
    // shift, then residual shift), so multiples of 256 mirror exactly; other
    // inputs may differ by one step of the kept fraction, because the
    // arithmetic input shift rounds both signs down.
    for (int32_t x = 1; x < (10 << 24); x += 98765) {
        const int32_t xs = x & ~255;
        int32_t p[4] = {xs, -xs, x, -x};
        q_vector_sigmoid_default(p, p, 24, 30, 4);
        EXPECT_LE(std::abs(p[0] + p[1] - (1 << 30)), 1) << x;  // sigmoid(x) + sigmoid(-x) = 1
        EXPECT_LE(std::abs(p[2] + p[3] - (1 << 30)), 8197 / 2 + 2) << x;
        int32_t t[4] = {xs, -xs, x, -x};
        q_vector_tanh_default(t, t, 24, 30, 4);
        EXPECT_EQ(t[0], -t[1]) << x;  // odd, exactly, without an output shift
        EXPECT_LE(std::abs(t[2] + t[3]), 16395) << x;
    }
    int32_t s[6] = {0, 9 << 24, -(9 << 24), INT32_MAX, INT32_MIN, 1};
    q_vector_sigmoid_inplace_default(s, 24, 31, 6);
    EXPECT_EQ(s[0], 0x40000000);  // sigmoid(0) = 0.5 in Q31
    EXPECT_EQ(s[1], 0x7fffffff);
    EXPECT_EQ(s[2], 1);
    EXPECT_EQ(s[3], 0x7fffffff);
    EXPECT_EQ(s[4], 1);

    int32_t t[4] = {static_cast<int32_t>(4.5 * (1 << 24)), -static_cast<int32_t>(4.5 * (1 << 24)), INT32_MAX,
                    INT32_MIN};
    q_vector_tanh_inplace_default(t, 24, 30, 4);
    EXPECT_EQ(t[0], 0x3fffffff);
    EXPECT_EQ(t[1], -0x3fffffff);
    EXPECT_EQ(t[2], 0x3fffffff);
    EXPECT_EQ(t[3], -0x3fffffff);

    const int32_t q16 = 1 << 16;
    int32_t g[5] = {-4 * q16 - 1, 4 * q16, 100 * q16, -100 * q16, INT32_MIN};
    q_vector_gelu_inplace_default(g, 16, 16, 5);
    EXPECT_EQ(g[0], 0);
    EXPECT_EQ(g[1], 4 * q16);  // passes the input through unchanged
    EXPECT_EQ(g[2], 100 * q16);
    EXPECT_EQ(g[3], 0);
    EXPECT_EQ(g[4], 0);
    int32_t w[4] = {-8 * q16 - 1, 24 * q16, 1000 * q16, -1000 * q16};
    q_vector_swish_inplace_default(w, 16, 12, 4);  // the pass-through ignores the output Q
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(w[1], 24 * q16);
    EXPECT_EQ(w[2], 1000 * q16);
    EXPECT_EQ(w[3], 0);
    int32_t h[4] = {-3 * q16 - 64, 3 * q16, 50 * q16, 0};
    q_vector_hardswish_inplace_default(h, 16, 16, 4);
    EXPECT_EQ(h[0], 0);
    EXPECT_EQ(h[1], 3 * q16);
    EXPECT_EQ(h[2], 50 * q16);
    // hardswish(0) = u^2 x 2731 - u x 8191 at u = 3 (in Q10 and Q14): 6144 in
    // Q24, 24 in Q16 (3.7e-4), the rounding of the one-row table.
    EXPECT_EQ(h[3], 24);

    // exp(0) in Q30 is the table's constant: 16385 << 16 (1.00006).
    int32_t e = 0;
    q_scalar_exp_inplace_default(&e, 16, 30);
    EXPECT_EQ(e, 16385 << 16);
    EXPECT_EQ(q_exp_compute_scalar_default(nullptr, 0, 24, 30), 16385 << 16);
    // Large negative inputs go to 0 through the output shift.
    EXPECT_EQ(q_exp_compute_scalar_default(nullptr, -(60 << 24), 24, 30), 0);
}

TEST(CubicActivations, ExponentModeWithoutRowsTakesTheMaximum) {
    EXPECT_EQ(q_cubic_spline(5, 0, expLUT_sQ14, 0, 0, 11818, 0, 0, 1, 1, 0, 1, 77, 3, 0), 77 >> 3);
    EXPECT_NE(q_cubic_spline(5, 0, expLUT_sQ14, 1, 0, 11818, 0, 0, 1, 1, 0, 1, 77, 3, 0), 77 >> 3);
}

}  // namespace

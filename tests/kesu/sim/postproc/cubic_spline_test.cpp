// The cubic-spline activation unit: every coefficient table against the
// function it approximates, and the evaluator's edge cases.
#include <cmath>
#include <functional>

#include "../ops/ops_test_util.h"
#include "cubic_tables.h"
#include "npu_cubic_spline.h"

namespace {

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double gelu(double x) { return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))); }

struct TableCase {
    const char *name;
    std::function<s32(s32)> unit;  // the input in Q(in_q), the output in Q(out_q)
    std::function<double(double)> fn;
    int in_q, out_q;
    double lo, hi;  // inputs sampled
    double tol;     // largest error allowed, real units
};

// Each family member (or the evaluator on a table directly) over its range and
// beyond, against the function. The tolerance covers the table's coefficient
// rounding and the evaluator's truncations.
TEST(CubicSpline, EveryTableFollowsItsFunction)
{
    const TableCase cases[] = {
        {"tanh", [](s32 x) { return npu_tanh_x32_o32_cubic(x, 24, 0); }, [](double x) { return std::tanh(x); }, 24,
         30, -6, 6, 4e-4},
        {"sigmoid", [](s32 x) { return npu_sigmoid_x32_o32_cubic(x, 24, 0); }, sigmoid, 24, 31, -10, 10, 4e-4},
        {"swish", [](s32 x) { return npu_swish_x32_o32_cubic(x, 20, 6); }, [](double x) { return x * sigmoid(x); },
         20, 20, -12, 23.9, 4e-3},
        {"hardswish48", [](s32 x) { return npu_hardswish_x32_o32_cubic(x, 20, 8); },
         [](double x) { return x <= -3 ? 0.0 : (x >= 3 ? x : x * (x + 3) / 6); }, 20, 20, -5, 2.99, 2e-3},
        {"gelu", [](s32 x) { return npu_gelu_x32_o32_cubic(x, 20, 8); }, gelu, 20, 20, -3.99, 3.99, 2e-3},
        {"elu", [](s32 x) { return npu_elu_x32_o32_cubic(x, 20, 7); }, [](double x) { return std::expm1(x); }, 20,
         20, -7.99, -0.01, 2e-3},
        {"softplus", [](s32 x) { return npu_softplus_x32_o32_cubic(x, 20, 6); },
         [](double x) { return std::log1p(std::exp(x)); }, 20, 20, -6.9, 24.9, 4e-3},
        {"inverse_mq",
         [](s32 x) {
             return npu_cubic_spline(x, 1, inverse_mq_LUT_symmetric_range0_32_Q14_64, 64, 0, 8192, 1, 0, 0, 0, 0,
                                     23170, 0, 0, 0, 0, 0);
         },
         // The table's own fit is poor near the peak: 390 units of Q14 at worst.
         [](double x) { return 1.0 / std::sqrt(x * x + 0.5); }, 17, 30, -31.9, 31.9, 0.025},
        {"exp", [](s32 x) { return npu_exp_x32_o32_cubic_test(x, 20, 10); }, [](double x) { return std::exp(x); },
         20, 20, -8, 6, 2e-3},
        {"hardswish_poly", [](s32 x) { return npu_hardswish_x32_o32_poly_test(x, 16, 8); },
         [](double x) { return x <= -3 ? 0.0 : x * (x + 3) / 6; }, 16, 16, -5, 2.99, 2e-3},
    };
    for (const TableCase &c : cases) {
        SCOPED_TRACE(c.name);
        double worst = 0;
        for (int i = 0; i <= 4000; ++i) {
            const double x = c.lo + (c.hi - c.lo) * i / 4000.0;
            const s32 xi = s32(std::lround(std::ldexp(x, c.in_q)));
            const double xq = std::ldexp(double(xi), -c.in_q);
            const double y = std::ldexp(double(c.unit(xi)), -c.out_q);
            const double want = c.fn(xq);
            const double err = std::fabs(y - want) / std::max(1.0, std::fabs(want));
            worst = std::max(worst, err);
        }
        EXPECT_LE(worst, c.tol);
    }
}

TEST(CubicSpline, OddSymmetryAndAsymptotes)
{
    // Inputs on the table's grid (multiples of 2^5 in Q24): a negative input is
    // shifted arithmetically before its sign is taken.
    for (s32 x : {32, 4096, 123456, 1 << 20, 9 << 20}) {
        EXPECT_EQ(npu_tanh_x32_o32_cubic(-x, 24, 0), -npu_tanh_x32_o32_cubic(x, 24, 0)) << x;
    }
    // Beyond 4.5 the tanh unit gives its maximum shifted down.
    EXPECT_EQ(npu_tanh_x32_o32_cubic(5 << 24, 24, 6), 0x3FFFFFFF >> 6);
    // Sigmoid of 0 is one half in Q31; large negative inputs give 1.
    EXPECT_EQ(npu_sigmoid_x32_o32_cubic(0, 24, 0), 0x40000000);
    EXPECT_EQ(npu_sigmoid_x32_o32_cubic(-(20 << 24), 24, 0), 1);
    // Swish above its range returns the scaled input itself, unshifted.
    EXPECT_EQ(npu_swish_x32_o32_cubic(30 << 20, 20, 6), 30 << 20);
}

TEST(CubicSpline, ParameterLimitsWarnAndClamp)
{
    const s16 *t = tanh_LUT_0_to_4pt5_36;
    const s32 x = 3 << 22;
    opt::StdoutCapture out;
    const s32 at13 = npu_cubic_spline(x, 3, t, 36, 13, 8192, -1, 0, 0, 0, 0, 0, 0x3FFFFFFF, 0, 0, 0, 0);
    const s32 at12 = npu_cubic_spline(x, 3, t, 36, 12, 8192, -1, 0, 0, 0, 0, 0, 0x3FFFFFFF, 0, 0, 0, 0);
    const s32 rsf9 = npu_cubic_spline(x, 9, t, 36, 12, 8192, -1, 0, 0, 0, 0, 0, 0x3FFFFFFF, 0, 0, 0, 0);
    const s32 low = npu_cubic_spline(x, 3, t, 36, -7, 8192, -1, 0, 0, 0, 0, 0, 0x3FFFFFFF, 0, 0, 0, 0);
    const s32 m3 = npu_cubic_spline(x, 3, t, 36, -3, 8192, -1, 0, 0, 0, 0, 0, 0x3FFFFFFF, 0, 0, 0, 0);
    const std::string text = out.text();
    EXPECT_EQ(at13, at12);
    EXPECT_EQ(rsf9, at12);
    EXPECT_EQ(low, m3);
    EXPECT_NE(text.find("warn: inputShiftFactor > inputShiftFactor_MAX: 13\n"), std::string::npos);
    EXPECT_NE(text.find("warn: residualShiftFactor > residualShiftFactor_MAX\n"), std::string::npos);
    EXPECT_NE(text.find("warn: inputShiftFactor < inputShiftFactor_MIN: c00000, -7\n"), std::string::npos);
}

TEST(CubicSpline, ExponentBeyondTheOutputShiftWarnsAndReturnsUnshifted)
{
    // x = 10 in Q16 with the e^x scale: integer part 14 exceeds the output shift 5.
    opt::StdoutCapture out;
    const s32 y = npu_exp_x32_o32_cubic_test(10 << 16, 16, 5);
    EXPECT_NE(out.text().find("warning: outputShiftFactor < outputShiftFactor_MIN"), std::string::npos);
    // The unshifted value is 2^fraction in Q30: between 1 and 2.
    EXPECT_GE(y, 1 << 30);
    EXPECT_LE(u32(y), 0x7FFFFFFFu);
    // Within range the exponent reduces the shift: e^1 in Q20.
    EXPECT_NEAR(std::ldexp(double(npu_exp_x32_o32_cubic_test(1 << 16, 16, 10)), -20), std::exp(1.0), 2e-3);
}

TEST(CubicSpline, ProgrammableTableRangeIndexAtItsSize)
{
    s16 lut[5 * 4] = {};
    for (int i = 0; i < 20; ++i) lut[i] = s16(100 + i);
    const s32 x = (5 << 16) + 99;
    EXPECT_EQ(npu_cubic_spline(x, 0, lut, 5, 0, 8192, 0, 0, 0, 0, 0, -1, 4242, 1, 0, 0, 0), x);
    EXPECT_EQ(npu_cubic_spline(x, 0, lut, 5, 0, 8192, 0, 0, 0, 0, 0, -1, 4242, 0, 0, 0, 0), 4242);
    // Row 4, fraction 0: the constant term shifted up by 16.
    EXPECT_EQ(npu_cubic_spline(4 << 16, 0, lut, 5, 0, 8192, 0, 0, 0, 0, 0, -1, 4242, 0, 0, 0, 0), 119 << 16);
}

TEST(CubicSpline, Cube)
{
    EXPECT_EQ(npu_cube(-3), -27);
    EXPECT_EQ(npu_cube(2000), s32(u32(8000000000ull)));
    s32 v = 0;
    const s32 in = 7;
    npu_cube_vec(&in, &v);
    EXPECT_EQ(v, 343);
}

}  // namespace

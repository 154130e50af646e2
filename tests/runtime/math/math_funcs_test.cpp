// Square root, logarithm, division and power against libm and exact integer
// references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "q_basic_ops.h"

namespace {

TEST(SquareRoot, BasicIsTheExactIntegerRoot) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> any(1, INT32_MAX);
    for (int i = 0; i < 100000; ++i) {
        const int32_t x = i < 70000 ? i : any(rng);
        const int64_t r = q_sqrt_basic_compute_default(x, 0, 0);
        ASSERT_LE(r * r, x);
        ASSERT_GT((r + 1) * (r + 1), x) << x;
    }
    EXPECT_EQ(q_sqrt_basic_compute_default(0, 0, 0), 0);
    EXPECT_EQ(q_sqrt_basic_compute_default(-4, 0, 0), 0);
    // An even input Q: the root carries Qin / 2 fractional bits and is
    // brought to Q Qout: sqrt(9 / 4) = 1.5 -> 3 in Q1.
    EXPECT_EQ(q_sqrt_basic_compute_default(9, 2, 1), 3);
    // An odd input Q: x is halved and Qout reduced by Qin >> 1, giving Q Qout:
    // sqrt(32 / 8) = 2 -> floor(sqrt(16)) << (8 - 1) = 2 in Q8.
    EXPECT_EQ(q_sqrt_basic_compute_default(32, 3, 8), 2 << 8);
    EXPECT_EQ(q_dw_sqrt_basic_default(16, 0, 4), 4 << 4);
}

TEST(SquareRoot, BasicResultIsInTheOutputQForEveryInputQ) {
    // Worked by hand: value = x / 2^Qin, expected = floor of the root of the
    // (evened) integer, moved to Q Qout.
    const struct { int32_t x, Qin, Qout, want; } cases[] = {
        {36, 0, 0, 6},              // sqrt(36) = 6
        {9, 2, 1, 3},               // sqrt(2.25) = 1.5 -> 3 in Q1
        {100, 2, 0, 5},             // sqrt(25) = 5: root 10 in Q1, one bit dropped
        {16, 4, 0, 1},              // sqrt(1.0) = 1
        {1 << 20, 16, 8, 1024},     // sqrt(16.0) = 4 -> 1024 in Q8
        {131072, 16, 16, 92672},    // sqrt(2.0): root 362 in Q8 -> 362 << 8 in Q16
        {1 << 30, 30, 30, 1 << 30}, // sqrt(1.0) = 1 in Q30: root 32768 in Q15
        {32, 3, 8, 512},            // odd: sqrt(4.0) = 2 -> 512 in Q8
        {50, 1, 4, 80},             // odd: sqrt(25.0) = 5 -> 80 in Q4
        {4, -2, 0, 4},              // value 16 -> 4
    };
    for (const auto& c : cases) {
        EXPECT_EQ(q_sqrt_basic_compute_default(c.x, c.Qin, c.Qout), c.want)
            << c.x << " Q" << c.Qin << " -> Q" << c.Qout;
        EXPECT_EQ(q_dw_sqrt_basic_default(c.x, c.Qin, c.Qout), c.want);
    }
}

TEST(SquareRoot, PolynomialFollowsLibmWithinItsPrecision) {
    // The mantissa polynomial is good to about 0.2 %; allow that plus one unit
    // of the output format.
    const struct { int inQ, outQ; double lo, hi; } formats[] = {
        {16, 16, 1e-3, 30000.0}, {30, 30, 1e-6, 1.99}, {20, 24, 1e-4, 60.0}, {0, 8, 1.0, 2e9},
    };
    for (const auto& f : formats) {
        double worst = 0.0;
        for (double v = f.lo; v < f.hi; v *= 1.003) {
            const int32_t x = static_cast<int32_t>(std::llround(std::ldexp(v, f.inQ)));
            if (x < 1) continue;
            const double exact = std::sqrt(std::ldexp(x, -f.inQ));
            const double got = std::ldexp(q_dw_sqrt_default(x, f.inQ, f.outQ), -f.outQ);
            const double err = std::fabs(got - exact) - std::ldexp(1.0, -f.outQ);
            worst = std::max(worst, err / exact);
        }
        EXPECT_LT(worst, 0.0025) << "Q" << f.inQ << " -> Q" << f.outQ;
    }
    int32_t v[5] = {1 << 16, 4 << 16, 0, -5, 9 << 16};
    int32_t out[5];
    q_vector_sqrt_default(out, v, 16, 16, 5);
    EXPECT_NEAR(out[0], 1 << 16, 200);
    EXPECT_NEAR(out[1], 2 << 16, 400);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0);
    q_vector_sqrt_inplace_default(v, 16, 16, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i], out[i]);
}

TEST(Logarithm, FollowsLibmWithinItsPrecision) {
    const struct { int inQ, outQ; double lo, hi; } formats[] = {
        {16, 24, 1e-4, 30000.0}, {30, 26, 1e-8, 1.99}, {0, 16, 1.0, 2e9},
    };
    for (const auto& f : formats) {
        double worst = 0.0;
        for (double v = f.lo; v < f.hi; v *= 1.003) {
            const int32_t x = static_cast<int32_t>(std::llround(std::ldexp(v, f.inQ)));
            if (x < 1) continue;
            const double exact = std::log(std::ldexp(x, -f.inQ));
            const double got = std::ldexp(q_scalar_log_default(x, f.inQ, f.outQ), -f.outQ);
            worst = std::max(worst, std::fabs(got - exact));
        }
        EXPECT_LT(worst, 0.0025) << "Q" << f.inQ << " -> Q" << f.outQ;
    }
    EXPECT_EQ(q_scalar_log_default(0, 16, 16), INT32_MIN);
    EXPECT_EQ(q_scalar_log_default(-3, 16, 16), INT32_MIN);
    // Natural logarithm of 1 is 0, of e^2 about 2.
    EXPECT_NEAR(q_scalar_log_default(1 << 16, 16, 16), 0, 100);
    const int32_t in[3] = {100, 1 << 20, 5};
    int32_t out[3];
    q_vector_log_default(out, in, 16, 16, 50, 3);  // values below the floor give 0
    EXPECT_EQ(out[2], 0);
    EXPECT_NEAR(std::ldexp(out[1], -16), std::log(16.0), 0.002);
    EXPECT_NEAR(std::ldexp(out[0], -16), std::log(100.0 / 65536.0), 0.002);
}

TEST(Division, EdgeTable) {
    const struct { int32_t num, den, q, expected; } cases[] = {
        {7, 7, 31, 0x7fffffff},
        {7, 7, 10, 1024},
        {-7, 7, 10, -1024},
        {1, 2, 15, 16384},
        {-1, 2, 15, -16384},
        {1, -2, 15, -16384},
        {-1, -2, 15, 16384},
        {0, 0, 15, 0},
        {0, 5, 15, 0},
        {3, 0, 15, -1},           // a zero denominator: -1, negated for a negative numerator
        {-3, 0, 15, 1},
        {INT32_MIN, 0, 31, 1},
        {5, 1, 30, INT32_MAX},    // quotient saturates
        {1, 3, 0, 0},
        {10, 3, 0, 3},
        {INT32_MIN, 1, 0, -INT32_MAX},
        {1, INT32_MIN, 31, -1},   // |den| saturates to 0x7fffffff: floor(2^31 / (2^31 - 1)) = 1
    };
    for (const auto& c : cases)
        EXPECT_EQ(q_divide_qx_default(c.num, c.den, c.q), c.expected) << c.num << "/" << c.den << " Q" << c.q;
    EXPECT_EQ(q_divide_int32_qx_default(3, 0, 15), -1);
    EXPECT_EQ(q_divide_int32_qx_default(-3, 0, 15), -1);
    EXPECT_EQ(q_divide_int32_qx_default(0, 0, 15), 0);
    EXPECT_EQ(q_divide_int32_qx_default(7, 7, 31), 0x7fffffff);
    // The step count Q + norm(den) - norm(num) + 1 is taken as s16, formed
    // without overflow: for 7 / 3, Q = 2^31 - 1 gives 2^31 + 1, one step.
    EXPECT_EQ(q_divide_int32_qx_default(7, 3, INT32_MAX), 1);
    EXPECT_EQ(q_divide_int32_qx_default(7, 3, 0x10002), 9);  // 4 steps: floor(7 x 2^3 / 6)
}

TEST(Division, RandomisedIsTheFlooredExactQuotient) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int32_t> any(INT32_MIN + 1, INT32_MAX);
    std::uniform_int_distribution<int32_t> qd(0, 31);
    for (int i = 0; i < 100000; ++i) {
        const int32_t num = any(rng) >> (i % 31);
        const int32_t den = any(rng) >> ((i * 7) % 31);
        const int32_t q = qd(rng);
        if (den == 0 || num == 0) continue;
        const __int128 an = num < 0 ? -static_cast<__int128>(num) : num;
        const __int128 ad = den < 0 ? -static_cast<__int128>(den) : den;
        __int128 quot = (an << q) / ad;
        if (an == ad) quot = q == 31 ? INT32_MAX : (__int128{1} << q);
        if (quot > INT32_MAX) quot = INT32_MAX;
        const int32_t expected = static_cast<int32_t>((num < 0) != (den < 0) ? -quot : quot);
        ASSERT_EQ(q_divide_qx_default(num, den, q), expected) << num << "/" << den << " Q" << q;
    }
    int32_t a[5] = {10, -10, 0, 7, 1};
    const int32_t b[5] = {4, 4, 3, 0, 3};
    q_vector_div_vector_inplace_default(a, b, 2, 5);
    EXPECT_EQ(a[0], 10);
    EXPECT_EQ(a[1], -10);
    EXPECT_EQ(a[2], 0);
    EXPECT_EQ(a[3], -1);  // 7 / 0
    EXPECT_EQ(a[4], 1);
    int32_t c[3] = {9, -9, 2};
    q_vector_div_scalar_inplace_default(c, 2, 1, 3);
    EXPECT_EQ(c[0], 9);
    EXPECT_EQ(c[1], -9);
    EXPECT_EQ(c[2], 2);
}

TEST(Power, FollowsLibmAndHandlesSignsAndZero) {
    double worst = 0.0;
    for (double a = 0.05; a < 40.0; a *= 1.07) {
        for (double b = -3.0; b <= 3.0; b += 0.125) {
            const double exact = std::pow(a, b);
            if (exact > 16000.0 || exact < 0.05) continue;
            const int32_t r = q_scalar_pow_default(nullptr, static_cast<int32_t>(std::llround(a * 65536)),
                                                   static_cast<int32_t>(std::llround(b * 65536)), 16, 16);
            worst = std::max(worst, std::fabs(r / 65536.0 - exact) / exact);
        }
    }
    // The logarithm's error (2e-3) scaled by |b| dominates.
    EXPECT_LT(worst, 0.01);

    int32_t out = 12345;
    EXPECT_EQ(q_scalar_pow_default(&out, 0, 0, 16, 16), 0);  // a zero base gives 0, 0^0 included
    EXPECT_EQ(out, 0);
    EXPECT_EQ(q_scalar_pow_default(nullptr, 0, 0, 16, 31), 0);
    EXPECT_EQ(q_scalar_pow_default(nullptr, 0, 3 << 16, 16, 16), 0);
    EXPECT_EQ(q_scalar_pow_default(nullptr, -2 << 16, 0x8000, 16, 16), 0);  // negative base, fractional b
    EXPECT_NEAR(q_scalar_pow_default(nullptr, -2 << 16, 3 << 16, 16, 16), -8 << 16, 8 << 8);
    EXPECT_NEAR(q_scalar_pow_default(nullptr, -2 << 16, 2 << 16, 16, 16), 4 << 16, 4 << 8);
    EXPECT_EQ(q_scalar_pow_default(nullptr, 0, -1 << 16, 16, 16) > (1 << 30), true);  // 1/0 saturates high

    const int32_t a[3] = {2 << 16, 3 << 16, 4 << 16};
    const int32_t b[3] = {1 << 16, 2 << 16, 1 << 15};
    int32_t r[3];
    q_vector_pow_vector_default(r, a, b, 16, 16, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r[i], q_scalar_pow_default(nullptr, a[i], b[i], 16, 16));
    EXPECT_NEAR(r[2] / 65536.0, 2.0, 0.01);
}

}  // namespace

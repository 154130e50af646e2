// The recurrent references' sigmoid and tanh against answers worked by hand
// from the published table rows and the asymptotes, so the goldens built on
// them rest on known values.
#include <gtest/gtest.h>

#include "spline_ref.h"

namespace {

TEST(SplineReference, KnownAnswersOfSigmoidAndTanh)
{
    struct Case {
        bool is_sigmoid;
        int32_t x, qin, qout, want;
    };
    const Case cases[] = {
        // sigmoid(0) = 0.5: 0x40000000 >> 16 in Q15.
        {true, 0, 12, 15, 16384},
        // sigmoid(0.25): row 1 at t = 0 is its constant 2037 (Q15 of
        // sigmoid - 0.5), (2037 << 16 + 2^30) >> 16 = 18421 (0.56218).
        {true, 1024, 12, 15, 18421},
        // sigmoid(-0.25) = 1 - sigmoid(0.25) in the same arithmetic.
        {true, -1024, 12, 15, (-(2037 << 16) + 0x40000000) >> 16},
        // At or beyond 9 the asymptotes: 0x7fffffff and 1 before the shift.
        {true, 9 << 12, 12, 15, 32767},
        {true, -(9 << 12), 12, 15, 0},
        // tanh(0) = 0; tanh(0.125) = row 1's constant 2037 in Q14:
        // (2037 << 16) >> 18 = 509 in Q12 (0.12427).
        {false, 0, 12, 12, 0},
        {false, 512, 12, 12, 509},
        {false, -512, 12, 12, -510},  // the arithmetic shift floors the negated value
        // At or beyond 4.5: +-0x3fffffff in Q30.
        {false, 18432, 12, 12, 4095},
        {false, -18432, 12, 12, -4096},
    };
    for (const Case &c : cases) {
        const int32_t got = c.is_sigmoid ? splineref::sigmoid(c.x, c.qin, c.qout) : splineref::tanh(c.x, c.qin, c.qout);
        EXPECT_EQ(got, c.want) << (c.is_sigmoid ? "sigmoid " : "tanh ") << c.x;
    }
}

}  // namespace

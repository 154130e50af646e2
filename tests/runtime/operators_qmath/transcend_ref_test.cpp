// The plain exponential, logarithm, square root and power references against
// answers worked by hand from their defining rules, so the element-wise,
// softmax and log-softmax expectations built on them rest on known values.
#include <gtest/gtest.h>

#include <climits>

#include "transcend_ref.h"

namespace {

TEST(TranscendentalReference, KnownAnswers)
{
    // exp(0): 2^0 = the constant 16385 of the polynomial, (16385 << 16) in
    // Q30, 65540 in Q16.
    EXPECT_EQ(tref::exp(0, 16, 30), 16385 << 16);
    EXPECT_EQ(tref::exp(0, 16, 16), 65540);
    // exp(1): 1 x log2(e) = 94544 in Q16, whole part 1, fraction r = 29008;
    // m = (1293 r >> 16) + 3682 = 4254; w = 11407 r + (16385 << 16) =
    // 1404701616; y = (r^2 >> 16) m + w = 12839 x 4254 + w = 1459318722;
    // y >> (14 - 1) = 178139 (2.71819 in Q16).
    EXPECT_EQ(tref::exp(65536, 16, 16), 178139);
    // exp(-1): -94544, whole part -2, r = 36528, y = 1580102574, y >> 16 =
    // 24110 (0.36789 in Q16).
    EXPECT_EQ(tref::exp(-65536, 16, 16), 24110);
    // ln(1): mantissa 2^29 (h 8192), L = 2, exponent 0: (1 + 2048) >> 12 = 0.
    EXPECT_EQ(tref::log(65536, 16, 16), 0);
    // ln(2): the same mantissa, exponent 1 normalised by 29 to 2^29; c =
    // 2^29 x 11356 / 2^15 = 186056704; 186056704 >> 12 = 45424 (0.69312).
    EXPECT_EQ(tref::log(131072, 16, 16), 45424);
    EXPECT_EQ(tref::log(0, 16, 16), INT32_MIN);
    EXPECT_EQ(tref::log(-5, 16, 16), INT32_MIN);
    // sqrt(1) and sqrt(4) are exact; sqrt(2) = 92683 (1.41423 in Q16).
    EXPECT_EQ(tref::sqrt(65536, 16, 16), 65536);
    EXPECT_EQ(tref::sqrt(4 << 16, 16, 16), 2 << 16);
    EXPECT_EQ(tref::sqrt(2 << 16, 16, 16), 92683);
    EXPECT_EQ(tref::sqrt(0, 16, 16), 0);
    // 2^1 = exp(ln 2 x 1) = exp(45424 in Q16); 0^2 = 0; (-2)^0.5 = 0.
    EXPECT_EQ(tref::pow(131072, 65536, 16, 16), tref::exp(45424, 16, 16));
    EXPECT_EQ(tref::pow(0, 2 << 16, 16, 16), 0);
    EXPECT_EQ(tref::pow(-(2 << 16), 1 << 15, 16, 16), 0);
    EXPECT_EQ(tref::pow(-(2 << 16), 3 << 16, 16, 16), -tref::pow(2 << 16, 3 << 16, 16, 16));
}

}  // namespace

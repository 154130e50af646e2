// The per-row operand of a row-mode softmax or layer norm on a multiply whose
// weight width differs from the input width: the row maxima and means are
// values of the input's width, and each row is multiplied by its own value,
// whatever width the multiply kernel reads its operand at.
#include <algorithm>
#include <string>

#include "core_test_util.h"

namespace {

using namespace coretest;
using opt::Node;

// Little-endian bytes of `v` as elements of `bits` bits.
std::vector<u8> bytes_of(const std::vector<int64_t> &v, u32 bits)
{
    std::vector<u8> b(v.size() * bits / 8);
    for (size_t i = 0; i < v.size(); i++)
        for (u32 k = 0; k < bits / 8; k++) b[i * bits / 8 + k] = static_cast<u8>(static_cast<uint64_t>(v[i]) >> (8 * k));
    return b;
}

TEST(ElementwisePreparedWidth, RowMaximaOfBytesMultiplySixteenBitWeightRows)
{
    // Two rows of 16 signed bytes, all 3 and all -5, 16-bit signed weights:
    // the row maxima 3 and -5 give 9 and 25. Read as 16-bit elements the two
    // maxima made one value, 0xFB03.
    Harness h;
    Node n = ew_node(ELEMENTWISE_MUL, 2, 16, 8, true, 16, true, 32, true);
    h.place(n, false);
    n.set(KESU_CFG_softmax_en, 1).set(KESU_CFG_row_based_en, 1);
    std::vector<u8> in(32, 3);
    std::fill(in.begin() + 16, in.end(), static_cast<u8>(-5));
    h.put(kIn, in);
    opt::StdoutCapture cap;
    ASSERT_EQ(h.run(n), KESU_SUCCESS) << cap.text();
    for (u32 i = 0; i < 32; i++) EXPECT_EQ(h.out32(i), i < 16 ? 9 : 25) << i;
}

TEST(ElementwisePreparedWidth, EachRowTakesItsOwnMaximumOrMeanAtAnyWeightWidth)
{
    // Four rows of 32 samples; row r is multiplied by its maximum (softmax)
    // or its mean ((sum * 2^18 / 32) >> 18, floored), worked out here from
    // the input values. The values are chosen so that every maximum and mean
    // fits the weight's width.
    constexpr u32 RN = 4, RK = 32;
    struct Case {
        u32 in_bits;
        bool in_signed;
        u32 wgt_bits;
        bool wgt_signed;
        bool layer_norm;
        int64_t lo, hi;  // input value range
    };
    const Case cases[] = {
        {8, true, 16, true, false, -30, 30},     {8, true, 16, true, true, -30, 30},
        {8, false, 16, false, false, 0, 250},    {8, false, 16, false, true, 0, 250},
        {8, true, 16, false, false, 0, 120},     {16, true, 32, true, false, -3000, 3000},
        {16, true, 32, true, true, -3000, 3000}, {16, false, 32, false, false, 0, 40000},
        {16, true, 8, true, false, -100, 100},   {16, true, 8, true, true, -100, 100},
        {16, false, 8, false, false, 0, 250},    {32, true, 16, true, true, -20000, 20000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.in_signed ? "s" : "u") << c.in_bits << " x " << (c.wgt_signed ? "s" : "u")
                                        << c.wgt_bits << (c.layer_norm ? " layer norm" : " softmax"));
        std::vector<int64_t> x(RN * RK);
        const int64_t span = c.hi - c.lo + 1;
        for (u32 i = 0; i < RN * RK; i++) x[i] = c.lo + int64_t((i * 7919u + (i / RK) * 104729u) % uint64_t(span));
        // Row r holds the range's top value once (its maximum differs per row).
        for (u32 r = 0; r < RN; r++) x[r * RK + (r * 5) % RK] = c.hi - int64_t(r);

        Harness h;
        Node n = ew_node(ELEMENTWISE_MUL, RN, RK, c.in_bits, c.in_signed, c.wgt_bits, c.wgt_signed, 32, true);
        h.place(n, false);
        n.set(c.layer_norm ? KESU_CFG_Layer_norm_en : KESU_CFG_softmax_en, 1).set(KESU_CFG_row_based_en, 1);
        n.set(KESU_CFG_layerNorm_mean_scale, (1 << 18) / RK);
        h.put(kIn, bytes_of(x, c.in_bits));
        opt::StdoutCapture cap;
        ASSERT_EQ(h.run(n), KESU_SUCCESS) << cap.text();
        for (u32 r = 0; r < RN; r++) {
            int64_t v = INT64_MIN, sum = 0;
            for (u32 i = 0; i < RK; i++) v = std::max(v, x[r * RK + i]), sum += x[r * RK + i];
            if (c.layer_norm) {
                // Floor of sum / 32 (an arithmetic shift of the scaled sum).
                v = (sum * ((1 << 18) / RK)) >> 18;
            }
            for (u32 i = 0; i < RK; i++) ASSERT_EQ(h.out32(r * RK + i), v * x[r * RK + i]) << "row " << r << " " << i;
        }
    }
}

}  // namespace

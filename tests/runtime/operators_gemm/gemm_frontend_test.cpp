// The matrix-product front end: known answers, exactness at the extremes of
// every type pair against an int64 reference, the zero-point algebra over a
// seeded table of shapes and operand roles, helper selection and refusals,
// and the bias addition.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "gemm_test_util.h"
#include "oru_op_gemm.h"

namespace {

using namespace gemmtest;
using opbench::OpBench;

// One product over tensors A [N, ka], B [M, kb], C [N, M] (row strides of A
// and B may exceed K).
struct Product {
    OpBench bench;
    oru_tensor *A;
    oru_tensor *B;
    oru_tensor *C;
    gemm_info_t g{};

    Product(uint32_t ta, uint32_t tb, int32_t N, int32_t M, int32_t K, int32_t ka, int32_t kb, int16_t zA, int16_t zB,
            bool a_const, bool b_const)
    {
        A = bench.add_tensor(desc(ta, {N, ka}, zA, a_const));
        B = bench.add_tensor(desc(tb, {M, kb}, zB, b_const));
        C = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {N, M}));
        const int32_t ea = static_cast<int32_t>(oru_tensor_offline_get_elem_size(A->offline_tensor));
        const int32_t eb = static_cast<int32_t>(oru_tensor_offline_get_elem_size(B->offline_tensor));
        g.N = N;
        g.M = M;
        g.K = K;
        g.A = A;
        g.B = B;
        g.C = C;
        g.a_stride_h = ka * ea;
        g.a_stride_w = ea;
        g.b_stride_h = eb;
        g.b_stride_w = kb * eb;
        g.c_stride_h = M;
        g.c_stride_w = 1;
    }
    int64_t a(int32_t i, int32_t k) const { return read_elem(A, static_cast<int64_t>(i) * A->offline_tensor->dims[1] + k); }
    int64_t b(int32_t j, int32_t k) const { return read_elem(B, static_cast<int64_t>(j) * B->offline_tensor->dims[1] + k); }
    int32_t c(int32_t i, int32_t j) const { return reinterpret_cast<const int32_t *>(C->data)[i * g.M + j]; }
    int64_t raw(int32_t i, int32_t j) const
    {
        int64_t s = 0;
        for (int32_t k = 0; k < g.K; ++k) {
            s += a(i, k) * b(j, k);
        }
        return s;
    }
};

TEST(GemmFrontEnd, KnownAnswerWithRoundingShift)
{
    Product p(ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S8, 1, 1, 3, 3, 3, 0, 0, false, true);
    const int8_t a[] = {1, 2, 3};
    const int8_t b[] = {4, 5, 6};
    memcpy(p.A->data, a, 3);
    memcpy(p.B->data, b, 3);
    p.g.accum_r_shift = 2;
    ASSERT_EQ(do_gemm(&p.g), ORU_SUCCESS);
    EXPECT_EQ(p.c(0, 0), 8);  // (32 + 2) >> 2
    p.g.accum_r_shift = -3;
    ASSERT_EQ(do_gemm(&p.g), ORU_SUCCESS);
    EXPECT_EQ(p.c(0, 0), 256);
}

TEST(GemmFrontEnd, SumSaturatesBeforeStore)
{
    // 3e9 and -3e9 as s32 x s8 products.
    Product p(ORU_DATA_TYPE_S32, ORU_DATA_TYPE_S8, 2, 1, 2, 2, 2, 0, 0, false, true);
    const int32_t a[] = {1500000000, 1500000000, -1500000000, -1500000000};
    const int8_t b[] = {1, 1};
    memcpy(p.A->data, a, sizeof(a));
    memcpy(p.B->data, b, sizeof(b));
    ASSERT_EQ(do_gemm(&p.g), ORU_SUCCESS);
    EXPECT_EQ(p.c(0, 0), INT32_MAX);
    EXPECT_EQ(p.c(1, 0), INT32_MIN);
}

TEST(GemmFrontEnd, WeightZeroPointAndPerChannelZeroPoints)
{
    Product p(ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S8, 1, 2, 3, 3, 3, 0, 3, false, true);
    const int8_t a[] = {1, 2, 3};     // row sum 6
    const int8_t b[] = {1, 1, 1, 2, 2, 2};
    memcpy(p.A->data, a, 3);
    memcpy(p.B->data, b, 6);
    ASSERT_EQ(do_gemm(&p.g), ORU_SUCCESS);
    EXPECT_EQ(p.c(0, 0), 6 - 3 * 6);
    EXPECT_EQ(p.c(0, 1), 12 - 3 * 6);
    const int16_t nwz[] = {-3, -5};
    p.g.neg_wgt_zero = nwz;
    ASSERT_EQ(do_gemm(&p.g), ORU_SUCCESS);
    EXPECT_EQ(p.c(0, 0), 6 + 6 * -3);
    EXPECT_EQ(p.c(0, 1), 12 + 6 * -5);
}

// Two activations, worked by hand: A = [1 2] with zA 1, B rows [3 4] and
// [5 -1] with zB 2. Products 11 and 3; A's row sum 3 takes 2 x 3 off each;
// B's row sums 7 and 4 take 1 x 7 and 1 x 4 off. No K x zA x zB term comes
// back (it is the bias's), so the results are -2 and -7, not 2 and -3. With
// per-channel zero points [-2, -3] (indexed by columns for A's row sum and
// by rows for B's): 11 + 3 x -2 + 7 x -2 = -9 and 3 + 3 x -3 + 4 x -2 = -14.
TEST(GemmFrontEnd, TwoActivationsCorrectEachSideOnce)
{
    Product p(ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S8, 1, 2, 2, 2, 2, 1, 2, false, false);
    const int8_t a[] = {1, 2};
    const int8_t b[] = {3, 4, 5, -1};
    memcpy(p.A->data, a, sizeof(a));
    memcpy(p.B->data, b, sizeof(b));
    ASSERT_EQ(do_gemm(&p.g), ORU_SUCCESS);
    EXPECT_EQ(p.c(0, 0), -2);
    EXPECT_EQ(p.c(0, 1), -7);
    const int16_t nwz[] = {-2, -3};
    p.g.neg_wgt_zero = nwz;
    ASSERT_EQ(do_gemm(&p.g), ORU_SUCCESS);
    EXPECT_EQ(p.c(0, 0), -9);
    EXPECT_EQ(p.c(0, 1), -14);
}

// Full-range operands, no zero points: every pair equals the saturated exact
// sum, including sums at the edges of the 32-bit partial sums.
TEST(GemmFrontEnd, ExactAtTypeExtremes)
{
    struct Pair {
        uint32_t ta, tb;
    };
    const Pair pairs[] = {{ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S8},   {ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S16},
                          {ORU_DATA_TYPE_S16, ORU_DATA_TYPE_S8},  {ORU_DATA_TYPE_S16, ORU_DATA_TYPE_S16},
                          {ORU_DATA_TYPE_S32, ORU_DATA_TYPE_S8}};
    const int32_t ks[] = {1, 15, 17, 479, 480, 481, 500, 1000};
    for (const Pair &pr : pairs) {
        for (int32_t K : ks) {
            SCOPED_TRACE(type_name(pr.ta) + "x" + type_name(pr.tb) + " K " + std::to_string(K));
            // Rows 0 and 1 of A hold the type minimum, so against a B row of
            // minima every product is the largest positive one.
            Product p(pr.ta, pr.tb, 3, 5, K, K, K, 0, 0, false, true);
            std::mt19937 rng(static_cast<uint32_t>(K * 31 + pr.ta * 7 + pr.tb));
            fill(p.A, rng, INT64_MAX);
            fill(p.B, rng, INT64_MAX);
            for (int32_t k = 0; k < K; ++k) {
                write_elem(p.A, k, -type_max(pr.ta) - 1);
                write_elem(p.A, K + k, -type_max(pr.ta) - 1);
                write_elem(p.B, k, -type_max(pr.tb) - 1);
                write_elem(p.B, K + k, type_max(pr.tb));
            }
            ASSERT_EQ(do_gemm(&p.g), ORU_SUCCESS);
            for (int32_t i = 0; i < 3; ++i) {
                for (int32_t j = 0; j < 5; ++j) {
                    ASSERT_EQ(p.c(i, j), sat32(p.raw(i, j))) << "i " << i << " j " << j;
                }
            }
        }
    }
}

// A seeded table of shapes, type pairs, operand roles, zero points, padded
// rows and shifts against the int64 reference with the full zero-point
// algebra written from the correction steps: an operand that is not a
// constant has the other side's zero point corrected by its row sums (the
// per-channel negated zero points, when given, in place of the scalar one,
// indexed by the other operand's rows); nothing else is added, so for two
// activations the constant K * zA * zB term is left to the bias.
TEST(GemmFrontEnd, MatchesReferenceWithZeroPointAlgebra)
{
    struct Pair {
        uint32_t act, wgt;
    };
    const Pair pairs[] = {{ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S8},   {ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S16},
                          {ORU_DATA_TYPE_S16, ORU_DATA_TYPE_S8},  {ORU_DATA_TYPE_S16, ORU_DATA_TYPE_S16},
                          {ORU_DATA_TYPE_S32, ORU_DATA_TYPE_S8}};
    struct Shape {
        int32_t N, M, K;
    };
    const Shape shapes[] = {{1, 1, 1}, {3, 5, 7}, {4, 4, 16}, {7, 9, 33}, {65, 6, 40}, {5, 13, 481}, {2, 3, 1025}};
    // Roles: 0 weights B constant, 1 weights A constant (operands exchanged),
    // 2 both activations.
    std::mt19937 rng(20261214);
    int cases = 0;
    for (const Pair &pr : pairs) {
        for (const Shape &s : shapes) {
            for (int role = 0; role < 3; ++role) {
                for (int variant = 0; variant < 3; ++variant) {
                    const bool a_const = role == 1;
                    const bool b_const = role == 0;
                    const uint32_t ta = a_const ? pr.wgt : pr.act;
                    const uint32_t tb = a_const ? pr.act : pr.wgt;
                    const int32_t padA = (variant == 1) ? 3 : 0;
                    const int32_t padB = (variant == 2) ? 5 : 0;
                    std::uniform_int_distribution<int> zd(-9, 9);
                    const int16_t zA = static_cast<int16_t>(variant == 0 ? 0 : zd(rng));
                    const int16_t zB = static_cast<int16_t>(zd(rng));
                    const bool use_nwz = variant == 2 && role != 2 ? true : (variant == 1 && role == 2);
                    Product p(ta, tb, s.N, s.M, s.K, s.K + padA, s.K + padB, zA, zB, a_const, b_const);
                    // Magnitudes that keep every intermediate inside 32 bits.
                    const int64_t budget = (int64_t{1} << 28) / s.K;
                    const int64_t la = std::min<int64_t>(type_max(ta), std::max<int64_t>(1, budget / 128));
                    const int64_t lb = std::min<int64_t>(type_max(tb), std::max<int64_t>(1, budget / la));
                    fill(p.A, rng, la);
                    fill(p.B, rng, lb);
                    // Weight channels are B's rows, or A's when A is the constant;
                    // two activations index them by both (columns, then rows).
                    std::vector<int16_t> nwz(static_cast<size_t>(std::max(s.N, s.M)));
                    for (auto &v : nwz) {
                        v = static_cast<int16_t>(zd(rng));
                    }
                    p.g.neg_wgt_zero = use_nwz ? nwz.data() : nullptr;
                    SCOPED_TRACE(type_name(ta) + "x" + type_name(tb) + " N " + std::to_string(s.N) + " M " +
                                 std::to_string(s.M) + " K " + std::to_string(s.K) + " role " + std::to_string(role) +
                                 " variant " + std::to_string(variant));
                    ASSERT_EQ(do_gemm(&p.g), ORU_SUCCESS);
                    for (int32_t i = 0; i < s.N; ++i) {
                        for (int32_t j = 0; j < s.M; ++j) {
                            int64_t sa = 0;
                            int64_t sb = 0;
                            for (int32_t k = 0; k < s.K; ++k) {
                                sa += p.a(i, k);
                                sb += p.b(j, k);
                            }
                            int64_t want = p.raw(i, j);
                            if (role == 0) {
                                const int64_t zBj = use_nwz ? -nwz[j] : zB;
                                want -= zBj * sa;
                            } else if (role == 1) {
                                const int64_t zAi = use_nwz ? -nwz[i] : zA;
                                want -= zAi * sb;
                            } else {
                                // Step 3 on A's row sums, then step 4 on B's.
                                want -= (use_nwz ? -nwz[j] : zB) * sa;
                                want -= (use_nwz ? -nwz[i] : zA) * sb;
                            }
                            ASSERT_EQ(p.c(i, j), sat32(want)) << "i " << i << " j " << j;
                        }
                    }
                    ++cases;
                }
            }
        }
    }
    EXPECT_GT(cases, 0);
}

TEST(GemmFrontEnd, ShiftsMatchReferenceOverSeededShapes)
{
    std::mt19937 rng(7);
    const int shifts[] = {-2, 0, 1, 5, 13, 31, 40, 70};
    for (int shift : shifts) {
        SCOPED_TRACE("shift " + std::to_string(shift));
        Product p(ORU_DATA_TYPE_S16, ORU_DATA_TYPE_S8, 6, 7, 37, 37, 37, 0, 0, false, true);
        fill(p.A, rng, INT64_MAX);
        fill(p.B, rng, INT64_MAX);
        p.g.accum_r_shift = static_cast<int8_t>(shift);
        ASSERT_EQ(do_gemm(&p.g), ORU_SUCCESS);
        for (int32_t i = 0; i < 6; ++i) {
            for (int32_t j = 0; j < 7; ++j) {
                const int64_t s = p.raw(i, j);
                const int64_t want = shift > 62 ? 0 : round_shift(s, shift);
                ASSERT_EQ(p.c(i, j), sat32(want));
            }
        }
    }
}

TEST(GemmFrontEnd, HelperSelectionRefusesUnsupportedPairs)
{
    struct Case {
        uint32_t ta, tb;
        bool a_const;
        bool ok;
    };
    const Case cases[] = {
        {ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S8, false, true},    {ORU_DATA_TYPE_S32, ORU_DATA_TYPE_S8, false, true},
        {ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S32, true, true},    // constant s8 weights first
        {ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S32, false, false},  // s32 weights
        {ORU_DATA_TYPE_S32, ORU_DATA_TYPE_S16, false, false}, {ORU_DATA_TYPE_U8, ORU_DATA_TYPE_S8, false, false},
        {ORU_DATA_TYPE_S16, ORU_DATA_TYPE_U16, false, false}, {ORU_DATA_TYPE_FLOAT32, ORU_DATA_TYPE_S8, false, false},
    };
    for (const Case &c : cases) {
        OpBench bench;
        oru_tensor *A = bench.add_tensor(desc(c.ta, {2, 4}, 0, c.a_const));
        oru_tensor *B = bench.add_tensor(desc(c.tb, {2, 4}, 0, !c.a_const));
        Gemm_Helpers h{};
        testing::internal::CaptureStdout();
        const ORU_RESULT r = get_gemm_helpers(A, B, &h);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.ok ? ORU_SUCCESS : ORU_FAIL) << c.ta << " " << c.tb;
        if (!c.ok) {
            EXPECT_EQ(out, "Not supported GEMM inputs A:" + std::to_string(c.ta) + ", B:" + std::to_string(c.tb) + "!!!");
        } else {
            EXPECT_NE(h._dw_igemm, nullptr);
        }
    }
    Gemm_Helpers h{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_gemm_helpers(nullptr, nullptr, &h), ORU_FAIL);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Invalid parameters passed"), std::string::npos);
}

TEST(GemmFrontEnd, ProductRefusals)
{
    OpBench bench;
    oru_tensor *A = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {2, 4}));
    oru_tensor *B = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {2, 4}, 0, true));
    oru_tensor *C16 = bench.add_tensor(desc(ORU_DATA_TYPE_S16, {2, 2}));
    gemm_info_t g{};
    g.N = 2;
    g.M = 2;
    g.K = 4;
    g.A = A;
    g.B = B;
    g.C = C16;
    g.a_stride_h = 4;
    g.a_stride_w = 1;
    g.b_stride_h = 1;
    g.b_stride_w = 4;
    g.c_stride_h = 2;
    g.c_stride_w = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(do_gemm(&g), ORU_FAIL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid element size: 2.\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(do_gemm_with_helpers(&g, nullptr), ORU_FAIL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Gemm helpers are NULL\n");
    EXPECT_EQ(do_gemm_asm(), ORU_FAIL);
}

TEST(GemmFrontEnd, AddBiasShapes)
{
    OpBench bench;
    oru_tensor *out = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {2, 3}));
    oru_tensor *one = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {1}));
    oru_tensor *row = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {3}));
    oru_tensor *full = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {2, 3}));
    oru_tensor *bad = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {4}));
    int32_t *o = OpBench::data<int32_t>(out);
    const int32_t start[] = {INT32_MAX - 1, 0, 1, 2, 3, INT32_MIN};
    auto reset = [&] { memcpy(o, start, sizeof(start)); };

    reset();
    OpBench::data<int32_t>(one)[0] = 5;
    ASSERT_EQ(gemm_add_bias(out, one), ORU_SUCCESS);
    EXPECT_EQ(std::vector<int32_t>(o, o + 6), (std::vector<int32_t>{INT32_MAX, 5, 6, 7, 8, INT32_MIN + 5}));

    reset();
    const int32_t rb[] = {10, -20, 30};
    memcpy(row->data, rb, sizeof(rb));
    ASSERT_EQ(gemm_add_bias(out, row), ORU_SUCCESS);
    EXPECT_EQ(std::vector<int32_t>(o, o + 6), (std::vector<int32_t>{INT32_MAX, -20, 31, 12, -17, INT32_MIN + 30}));

    reset();
    const int32_t fb[] = {1, 2, 3, 4, 5, -6};
    memcpy(full->data, fb, sizeof(fb));
    ASSERT_EQ(gemm_add_bias(out, full), ORU_SUCCESS);
    EXPECT_EQ(std::vector<int32_t>(o, o + 6), (std::vector<int32_t>{INT32_MAX, 2, 4, 6, 8, INT32_MIN}));

    testing::internal::CaptureStdout();
    EXPECT_EQ(gemm_add_bias(out, bad), ORU_FAIL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid parameter passed: bias 4, output 2 3.\n");
}

}  // namespace

// Asymmetric-weight correction: both forms against a reference product over
// the true weights (stored weight plus zero point), and the worked edge cases.
#include <random>

#include "kesu_conv_op.h"
#include "pp_test_util.h"

namespace {

using ppt::Node;

// A post-processing object for a node of the given type and shape.
struct Asym {
    Node node;
    std::unique_ptr<Kesu_Operator> op;
    std::unique_ptr<Kesu_POSTPROC> pp;
    Asym(u32 type, u32 in_bits, bool in_signed, u32 wgt_bits, s16 zero, const Kesu_PP_Shape &s)
        : node(type, in_bits, in_signed, wgt_bits, true, 32, true)
    {
        node.set(KESU_CFG_asymmetric_wgt_en, 1).set(KESU_CFG_weight_zero_point, u16(zero));
        build(s);
    }
    void build(const Kesu_PP_Shape &s)
    {
        op = std::make_unique<Kesu_Operator>(node.ptr());
        pp = std::make_unique<Kesu_POSTPROC>(op.get(), s);
    }
};

Kesu_PP_Shape row_shape(u32 rows, u32 outs, u32 K)
{
    Kesu_PP_Shape s;
    s.dim_n = s.dim_input_n = rows;
    s.dim_m_c = s.dim_m_c_no_co_pad = outs;
    s.K = K;
    return s;
}

TEST(AsymmQuant, WorkedExamples)
{
    const s8 in[] = {1, -2, 4};
    struct Case {
        u32 wgt_bits;
        bool mac_shift;
        s64 acc;
        s32 expect;
    } cases[] = {{8, false, 100, 109}, {8, true, 1000, 3}, {4, true, 1000, 1009}};
    for (const Case &c : cases) {
        Asym a(GEMM_V2_OP, 8, true, c.wgt_bits, 3, row_shape(1, 1, 3));
        a.node.set(KESU_CFG_MAC_out_R_shift_On, c.mac_shift);
        a.build(row_shape(1, 1, 3));
        s64 acc = c.acc;
        ASSERT_EQ(a.pp->asymm_quant(&acc, in, nullptr), KESU_SUCCESS);
        s32 out;
        std::memcpy(&out, &acc, 4);
        EXPECT_EQ(out, c.expect);
    }
}

TEST(AsymmQuant, AllSkippedLeavesOnlyShiftAndSaturation)
{
    Asym a(GEMM_V2_OP, 8, true, 8, 3, row_shape(1, 1, 2));
    a.node.set(KESU_CFG_front_skip_cnt_in, 1).set(KESU_CFG_back_skip_cnt_in, 1);
    a.build(row_shape(1, 1, 2));
    ASSERT_EQ(a.pp->k_skip, 2);
    const s8 in[] = {100, 100};
    s64 acc = s64(1) << 35;
    ASSERT_EQ(a.pp->asymm_quant(&acc, in, nullptr), KESU_SUCCESS);
    s32 out;
    std::memcpy(&out, &acc, 4);
    EXPECT_EQ(out, INT32_MAX);
}

TEST(AsymmQuant, FourBitWeightTermSaturatesInsteadOfWrapping)
{
    // 8 inputs of 32767 with zero point 32767: the term is above 2^32.
    Asym a(GEMM_V2_OP, 16, true, 4, 32767, row_shape(1, 1, 8));
    std::vector<s16> in(8, 32767);
    s64 acc = 0;
    ASSERT_EQ(a.pp->asymm_quant(&acc, in.data(), nullptr), KESU_SUCCESS);
    s32 out;
    std::memcpy(&out, &acc, 4);
    EXPECT_EQ(out, INT32_MAX);
}

TEST(AsymmQuant, CircularInputRows)
{
    // Rows {1}, {10}, {100}; start row 2: output rows 0, 1, 2 take input rows 2, 0, 1.
    Asym a(GEMM_V2_OP, 8, true, 8, 1, row_shape(3, 1, 2));
    a.node.set(KESU_CFG_curr_row_idx_in, 2);
    a.build(row_shape(3, 1, 2));
    const s8 in[] = {1, 0, 10, 0, 100, 0};
    s64 acc[3] = {0, 0, 0};
    ASSERT_EQ(a.pp->asymm_quant(acc, in, nullptr), KESU_SUCCESS);
    s32 out[3];
    std::memcpy(out, acc, sizeof out);
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[2], 10);
}

// The matrix operator on stored weights w - z with 64-bit accumulators, then the
// correction, against the product over the true weights.
TEST(AsymmQuant, GemmWithZeroPointsMatchesTheTrueProduct)
{
    std::mt19937_64 g(29);
    for (int trial = 0; trial < 40; ++trial) {
        const u32 N = 1 + g() % 5, M = 2 * (1 + g() % 4), K = 2 * (1 + g() % 8);
        const bool in_signed = g() & 1, per_output = g() & 1, shift = g() & 1;
        s16 zero = s16(int(g() % 21) - 10);
        if (zero == 0) zero = 1;  // a zero point of 0 keeps 32-bit accumulators
        Node n(GEMM_V2_OP, 8, in_signed, 8, true, 32, true);
        n.dims(N, M, K).set(KESU_CFG_asymmetric_wgt_en, 1).set(KESU_CFG_weight_zero_point, u16(zero));
        n.set(KESU_CFG_MAC_out_R_shift_On, shift).set(KESU_CFG_BN_Scaling_mode, per_output ? 3 : 0);
        std::vector<u8> in(N * K);
        std::vector<s8> stored(M * K);
        std::vector<s32> scale(64);
        std::vector<s16> z(M);
        for (auto &v : in) v = u8(g());
        for (u32 m = 0; m < M; ++m) {
            z[m] = per_output ? s16(int(g() % 41) - 20) : zero;
            scale[m] = ppt::halves(1, z[m]);  // high half: the scale the next stage applies
        }
        std::vector<s64> truth(N * M);
        for (u32 m = 0; m < M; ++m) {
            for (u32 k = 0; k < K; ++k) stored[m * K + k] = s8(int(g() % 200) - 100);
        }
        for (u32 i = 0; i < N; ++i) {
            for (u32 m = 0; m < M; ++m) {
                s64 acc = 0;
                for (u32 k = 0; k < K; ++k) {
                    const s64 x = in_signed ? s64(s8(in[i * K + k])) : s64(in[i * K + k]);
                    acc += x * (s64(stored[m * K + k]) + z[m]);
                }
                // The kernel seeds the accumulator with the rounding half of its shift.
                truth[i * M + m] = shift ? (acc + 128) >> 8 : acc;
            }
        }
        Kesu_GEMM_Op op(n.ptr());
        std::vector<s64> acc(N * M);
        ASSERT_EQ(op.Process(in.data(), stored.data(), acc.data()), KESU_SUCCESS);
        Kesu_POSTPROC pp(&op);
        ASSERT_EQ(pp.asymm_quant(acc.data(), in.data(), reinterpret_cast<const u8 *>(scale.data())), KESU_SUCCESS);
        const s32 *out = reinterpret_cast<const s32 *>(acc.data());
        for (u32 e = 0; e < N * M; ++e) EXPECT_EQ(out[e], truth[e]) << "trial " << trial << " element " << e;
    }
}

// Depth-wise form: im2col rows of K kernel positions, each holding the channels
// in slices of 8 (8-bit) or 4 (16-bit) channels, against per-channel products.
TEST(AsymmQuantDw, ChannelSumsMatchTheTrueDepthwiseProduct)
{
    std::mt19937_64 g(1029);
    for (int trial = 0; trial < 24; ++trial) {
        const bool wide = g() & 1;
        const u32 per_slice = wide ? 4 : 8;
        const u32 C = per_slice * (1 + g() % 3), K = 1 + g() % 9, P = 1 + g() % 4, pad = g() % 3;
        const bool per_output = g() & 1;
        const s16 zero = s16(int(g() % 15) - 7);
        Kesu_PP_Shape s;
        s.dim_n = s.dim_input_n = P;
        s.dim_m_c = s.dim_m_c_no_co_pad = C;
        s.K = K;
        s.K_DW_Conv_zero_padding = pad;
        Asym a(CONV_DEPTHWISE_OP, wide ? 16 : 8, true, 8, zero, s);
        if (per_output) {
            a.node.set(KESU_CFG_BN_Scaling_mode, 3);
            a.build(s);
        }
        std::vector<s32> scale(64);
        std::vector<s16> z(C);
        for (u32 c = 0; c < C; ++c) {
            z[c] = per_output ? s16(int(g() % 31) - 15) : zero;
            scale[c] = ppt::halves(1, z[c]);
        }
        // act[p][c][k]: the value of channel c at kernel position k of pixel p.
        std::vector<s32> act(P * C * K);
        for (auto &v : act) v = wide ? s32(s16(g())) : s32(s8(g()));
        const u32 slices = C / per_slice;
        std::vector<u8> im2col;
        for (u32 p = 0; p < P; ++p) {
            for (u32 sl = 0; sl < slices; ++sl) {
                for (u32 k = 0; k < K; ++k) {
                    for (u32 c = 0; c < per_slice; ++c) {
                        const s32 v = act[(p * C + sl * per_slice + c) * K + k];
                        im2col.push_back(u8(v));
                        if (wide) im2col.push_back(u8(v >> 8));
                    }
                }
            }
            im2col.resize(im2col.size() + size_t(C) * pad * (wide ? 2 : 1), 0x55);
        }
        // Accumulators over stored weights (w - z) and the truth over w.
        std::vector<s64> acc(P * C);
        std::vector<s64> truth(P * C);
        for (u32 p = 0; p < P; ++p) {
            for (u32 c = 0; c < C; ++c) {
                s64 stored = 0, sum = 0;
                for (u32 k = 0; k < K; ++k) {
                    const s64 w = s64(int(g() % 100) - 50);
                    const s64 x = act[(p * C + c) * K + k];
                    stored += x * w;
                    sum += x * (w + z[c]);
                }
                acc[p * C + c] = stored;
                truth[p * C + c] = sum;
            }
        }
        ASSERT_EQ(a.pp->asymm_quant_dw(acc.data(), im2col.data(), reinterpret_cast<const u8 *>(scale.data())),
                  KESU_SUCCESS);
        const s32 *out = reinterpret_cast<const s32 *>(acc.data());
        for (u32 e = 0; e < P * C; ++e) EXPECT_EQ(out[e], truth[e]) << "trial " << trial << " element " << e;
    }
}

// An activation width the correction has no reader for fails the node (its
// job and the call with it) and leaves the accumulator as it was.
TEST(AsymmQuant, UnexpectedActivationWidthFailsAndAddsNothing)
{
    Asym a(GEMM_V2_OP, 32, true, 8, 5, row_shape(1, 1, 1));
    const s32 in[] = {1000};
    s64 acc = 7;
    opt::StdoutCapture out;
    ASSERT_EQ(a.pp->asymm_quant(&acc, in, nullptr), KESU_UNSUPPORTED_PARAMETER);
    EXPECT_NE(out.text().find("unexpected activation bitWidth in Bytes= 4"), std::string::npos);
    s32 r;
    std::memcpy(&r, &acc, 4);
    EXPECT_EQ(r, 7);
}

}  // namespace

namespace {

// The pipeline runs the correction on 64-bit accumulators before scaling.
TEST(AsymmQuantPipeline, MatrixNodeCorrectsBeforeTheLaterStages)
{
    Node n = ppt::gemm_node(1, 2, 32, true);
    n.set(KESU_CFG_asymmetric_wgt_en, 1).set(KESU_CFG_weight_zero_point, 3).set(KESU_CFG_bias_en, 1);
    const s8 in[] = {1, -2};
    const s64 acc64[] = {100, 200};
    std::vector<s32> acc(4);
    std::memcpy(acc.data(), acc64, sizeof acc64);
    // Sum of the row -1, term -3: 97 and 197, then the bias.
    ppt::GemmRun r(n, acc, {1000, -1000}, {}, nullptr, in);
    ASSERT_EQ(r.result, KESU_SUCCESS);
    EXPECT_EQ(acc[0], 1097);
    EXPECT_EQ(acc[1], -803);
}

TEST(AsymmQuantPipeline, ConvolutionWithoutIm2colMatrixIsRefused)
{
    Node n(CONV_OP, 8, true, 8, true, 32, true);
    n.set(KESU_CFG_asymmetric_wgt_en, 1).set(KESU_CFG_weight_zero_point, 3);
    Kesu_Conv_Op op(n.ptr());
    Kesu_POSTPROC pp(&op);
    std::vector<s32> acc(64), b(64), s(64);
    u32 regs[2] = {0, 0};
    u16 fifo[64] = {};
    opt::StdoutCapture out;
    EXPECT_EQ(pp.Process(&op, nullptr, acc.data(), regs, fifo, b.data(), s.data(), nullptr), KESU_FAIL);
    EXPECT_NE(out.text().find("no im2col matrix"), std::string::npos);
}

}  // namespace

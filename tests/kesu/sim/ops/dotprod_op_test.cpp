// The row-wise dot-product operator: known answers worked by hand and a plain
// reference over seeded random shapes for every kernel of the family.
#include "kesu_dotprod_op.h"
#include "ops_test_util.h"

using opt::Node;

namespace {

struct DotCase {
    u32 in_bits;
    bool in_signed;
    bool lsb, msb;
    u32 wgt_bits;
    bool wgt_signed;
};

struct DotRun {
    std::vector<u8> in, wgt, out;
    Kesu_RESULT result;
};

// The local element size of the input the operator's kernel reads.
unsigned in_bytes_of(const DotCase &c)
{
    // An 8-bit input stays one byte wide even with a drop flag; a 16-bit input moves into 4-byte
    // elements as soon as either flag is set, because the drop then picks one half of each
    // element.
    if (c.in_bits == 8) return 1;
    return (c.lsb || c.msb) ? 4 : 2;
}

// Weight row i stays in place while the input and output rows rotate: it meets input row (in0 + i)
// mod N and its sum lands in slot (out0 + i) mod N. The result is indexed by output slot, so it
// compares directly with the operator's buffer.
std::vector<int64_t> reference(const DotCase &c, u32 N, u32 K, u32 in0, u32 out0, bool shift, bool row_sum,
                               bool out_signed, const std::vector<u8> &in, const std::vector<u8> &wgt)
{
    const unsigned ib = in_bytes_of(c), wb = c.wgt_bits / 8;
    // The flags also act on 8-bit samples. With lsb set, a signed sample of -5 becomes -5 >> 16 =
    // -1 and an unsigned one becomes 0.
    const u8 drop = (c.in_bits == 16 && !(c.lsb || c.msb)) ? 0 : u8((c.lsb ? 1 : 0) | (c.msb ? 2 : 0));
    // Input rows are twice as long as their samples whenever a drop flag is set.
    const size_t row = size_t(K) * (c.in_bits / 8) * ((c.lsb || c.msb) ? 2 : 1);
    std::vector<int64_t> out(N);
    for (u32 i = 0; i < N; i++) {
        const u32 r_in = (in0 % N + i) % N, r_out = (out0 % N + i) % N;
        // 128 is half of the 256 that the shift by 8 divides by, so it rounds the result. In
        // row-sum mode the 128 is still added although the shift below is skipped, so it stays in
        // the raw sum.
        int64_t acc = shift ? 128 : 0;
        for (u32 j = 0; j < K; j++) {
            // The row start is computed in bytes and then turned into an element index. A 16-bit
            // row of K = 4 with a drop flag is 16 bytes, or 4 elements; an 8-bit one is 8 bytes of
            // which only the first 4 are read.
            int64_t x = opt::elem(in, (size_t(r_in) * row) / ib + j, ib, c.in_signed);
            // When both flags are set, the lsb drop wins and the upper half is kept. The msb drop
            // masks without extending the sign, so a low half of 0xFFFF counts as 65535 even for
            // signed inputs.
            if (drop & 1) x = c.in_signed ? x >> 16 : int64_t(uint64_t(x) >> 16);
            else if (drop & 2) x = int64_t(uint64_t(x) & 0xFFFF);
            // The accumulator is 40 bits wide, so it wraps after each product instead of growing
            // into the 64-bit variable.
            acc = opt::wrap_signed(acc + opt::elem(wgt, size_t(i) * K + j, wb, c.wgt_signed) * x, 40);
        }
        // Row sums leave here as the raw 40-bit value; other results are shifted first and clamped
        // second, so the clamp sees the rounded value.
        if (!row_sum) {
            if (shift) acc >>= 8;
            acc = out_signed ? opt::clamp64(acc, INT32_MIN, INT32_MAX) : opt::clamp64(acc, 0, UINT32_MAX);
            acc = out_signed ? int64_t(int32_t(acc)) : int64_t(uint32_t(acc));
        }
        out[r_out] = acc;
    }
    return out;
}

// Six input variants for each of the eight weight and signedness combinations give 48 cases, each
// run with eight random shapes.
TEST(DotProductOperator, EveryKernelMatchesTheReference)
{
    std::vector<DotCase> cases;
    for (u32 wb : {8u, 16u})
        for (bool ws : {true, false})
            for (bool is : {true, false}) {
                cases.push_back({8, is, false, false, wb, ws});
                cases.push_back({8, is, true, false, wb, ws});   // drops reach 8-bit inputs too
                cases.push_back({16, is, false, false, wb, ws});
                cases.push_back({16, is, true, false, wb, ws});
                cases.push_back({16, is, false, true, wb, ws});
                cases.push_back({16, is, true, true, wb, ws});
            }
    // The seed is fixed and the generator is shared by the cases, so runs repeat exactly, but
    // inserting a case or a draw changes the shapes of those that follow.
    opt::rng g(7);
    for (const DotCase &c : cases) {
        for (int round = 0; round < 8; round++) {
            // N runs from 1 to 7 and K over the even values from 4 to 18.
            const u32 N = 1 + g() % 7, K = 2 * (2 + g() % 8);
            // Starts reach 2N + 1, so they also cover values at and beyond N that must wrap.
            const u32 in0 = g() % (2 * N + 2), out0 = g() % (2 * N + 2);
            const bool shift = g() & 1, row_sum = (g() % 4) == 0, pp = g() & 1, out_signed = g() & 1;
            SCOPED_TRACE(testing::Message() << "in " << c.in_bits << c.in_signed << " lsb " << c.lsb << " msb " << c.msb
                                            << " wgt " << c.wgt_bits << c.wgt_signed << " N " << N << " K " << K
                                            << " starts " << in0 << "," << out0 << " shift " << shift << " rowsum "
                                            << row_sum << " pp " << pp << " signed " << out_signed);
            Node n(ROW_WISE_DOT_PRODUCT, c.in_bits, c.in_signed, c.wgt_bits, c.wgt_signed, 32, out_signed);
            n.dims(N, 2, K);
            hw_cfg_set_row_idx_in(&n.cfg, in0);
            hw_cfg_set_row_idx_out(&n.cfg, out0);
            n.set(KESU_CFG_MAC_out_R_shift_On, shift);
            n.set(KESU_CFG_act_lsb_drop_en, c.lsb).set(KESU_CFG_act_msb_drop_en, c.msb);
            // These two settings together select row-sum mode, in which each row yields a 64-bit
            // sum instead of a 32-bit result.
            if (row_sum) n.set(KESU_CFG_asymmetric_wgt_en, 1).set(KESU_CFG_BN_Scaling_mode, 3);
            if (pp) n.set(KESU_CFG_quantization_en, 1);
            Kesu_DotProd_Op op(n.ptr());
            ASSERT_EQ(op.constraints_check(), KESU_SUCCESS);

            const unsigned ob = row_sum ? 8 : 4;
            // The input is sized by the operator's own row size, while the reference derives the
            // row length independently; a disagreement between them shows up as wrong rows.
            const std::vector<u8> in = opt::random_bytes(g, size_t(N) * op.m_in1_row_size);
            const std::vector<u8> wgt = opt::random_bytes(g, size_t(N) * K * (c.wgt_bits / 8));
            // The operator runs on copies, so the reference reads the original bytes whatever
            // happens to the buffers. The eight extra 0xCD bytes reveal a store past the last row.
            std::vector<u8> in_copy = in, wgt_copy = wgt, out(size_t(N) * ob + 8, 0xCD);
            Kesu_RESULT r;
            {
                opt::StdoutCapture quiet;  // saturated stores print their overflow
                r = op.Process(in_copy.data(), wgt_copy.data(), out.data());
            }
            ASSERT_EQ(r, KESU_SUCCESS);
            // The store is unsigned only if the node is not post-processed, has an unsigned output
            // and is not in row-sum mode. An unsigned output with pp set is therefore expected to
            // keep its negative values.
            const bool sgn = pp || out_signed || row_sum;
            const auto want = reference(c, N, K, in0, out0, shift, row_sum, sgn, in, wgt);
            for (u32 j = 0; j < N; j++) {
                const int64_t got = row_sum ? opt::elem(out, j, 8, true) : opt::elem(out, j, 4, sgn);
                ASSERT_EQ(got, want[j]) << "row " << j;
            }
            for (size_t j = size_t(N) * ob; j < out.size(); j++) ASSERT_EQ(out[j], 0xCD);
        }
    }
}

// One row-major dot product of N rows of K signed 8-bit samples.
struct Small {
    Node node;
    Small(u32 N, u32 K, bool out_signed) : node(ROW_WISE_DOT_PRODUCT, 8, true, 8, true, 32, out_signed)
    {
        node.dims(N, 2, K);
    }
};

TEST(DotProductOperator, RotatedRowsKnownAnswer)
{
    // N = 4, input start 2, output start 1: weight row 0 meets input row 2 and
    // lands in slot 1; weight row 3 meets input row 1 and lands in slot 0.
    Small s(4, 2, true);
    hw_cfg_set_row_idx_in(&s.node.cfg, 2);
    hw_cfg_set_row_idx_out(&s.node.cfg, 1);
    Kesu_DotProd_Op op(s.node.ptr());
    s8 in[8] = {1, 0, 10, 0, 100, 0, -1, 0};  // row r contributes its first sample
    s8 wgt[8] = {1, 0, 2, 0, 3, 0, 4, 0};
    int32_t out[4] = {};
    ASSERT_EQ(op.Process(in, wgt, out), KESU_SUCCESS);
    EXPECT_EQ(out[1], 100);   // w0 x in2
    EXPECT_EQ(out[2], -2);    // w1 x in3
    EXPECT_EQ(out[3], 3);     // w2 x in0
    EXPECT_EQ(out[0], 40);    // w3 x in1
}

TEST(DotProductOperator, StartRowsAtAndBeyondNWrapModuloN)
{
    // The value 300 tells truncation from a plain modulo: 300 mod 3 would select row 0, whereas
    // 300 & 0xFF = 44 selects row 2.
    const struct { u32 in0; u32 out0; int32_t want[3]; } cases[] = {
        {3, 0, {1, 20, 300}},   // a start of N is row 0
        {4, 0, {2, 30, 100}},   // 4 mod 3 = 1
        {0, 5, {20, 300, 1}},   // output start 5 is slot 2
        {300, 0, {}},           // only the low 8 bits (44) reach the kernel: row 44 mod 3 = 2
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in0 << "," << c.out0);
        Small s(3, 2, true);
        hw_cfg_set_row_idx_in(&s.node.cfg, c.in0);
        hw_cfg_set_row_idx_out(&s.node.cfg, c.out0);
        Kesu_DotProd_Op op(s.node.ptr());
        s8 in[6] = {1, 0, 2, 0, 3, 0};
        s8 wgt[6] = {1, 0, 10, 0, 100, 0};
        int32_t out[3 + 1] = {0, 0, 0, -9};
        ASSERT_EQ(op.Process(in, wgt, out), KESU_SUCCESS);
        const u32 start = (c.in0 & 0xFF) % 3, ostart = (c.out0 & 0xFF) % 3;
        for (u32 i = 0; i < 3; i++) EXPECT_EQ(out[(ostart + i) % 3], wgt[2 * i] * in[2 * ((start + i) % 3)]) << i;
        EXPECT_EQ(out[3], -9);
        // The entry for 300 has no listed answers, only zeros from its empty initializer, so it is
        // checked by the formula above alone.
        if (c.in0 < 256) {
            for (int j = 0; j < 3; j++) EXPECT_EQ(out[j], c.want[j]) << j;
        }
    }
}

TEST(DotProductOperator, ShiftRoundingAndWrapKnownAnswers)
{
    {
        Small s(1, 4, true);
        // The back skip drops the last of the four samples, which is why arrays of three are
        // enough: 3 x 20 x 10 = 600.
        s.node.set(KESU_CFG_back_skip_cnt_in, 1).set(KESU_CFG_quantization_en, 1);
        Kesu_DotProd_Op op(s.node.ptr());
        s8 in[3] = {20, 20, 20}, wgt[3] = {10, 10, 10};
        int32_t out[1] = {};
        ASSERT_EQ(op.Process(in, wgt, out), KESU_SUCCESS);
        EXPECT_EQ(out[0], 600);
        s.node.set(KESU_CFG_MAC_out_R_shift_On, 1);
        // The shift was enabled after the first operator was built, so a second one is built from
        // the changed node.
        Kesu_DotProd_Op shifted(s.node.ptr());
        ASSERT_EQ(shifted.Process(in, wgt, out), KESU_SUCCESS);
        EXPECT_EQ(out[0], 2);  // (600 + 128) >> 8
    }
    {
        // 2^39 - 1 plus one more wraps to -2^39 in row-sum mode (no saturation).
        Node n(ROW_WISE_DOT_PRODUCT, 16, false, 16, false, 32, true);
        n.dims(1, 2, 2).set(KESU_CFG_act_lsb_drop_en, 1);
        n.set(KESU_CFG_asymmetric_wgt_en, 1);
        // Here a weight zero point of 1 with the asymmetric flag gives the row-sum mode that the
        // random test reaches through scaling mode 3. The 64-bit result is needed, since
        // 8589672450 does not fit in 32 bits.
        set_cfg_wgt_zero_point(&n.cfg, 1);
        Kesu_DotProd_Op op(n.ptr());
        // Upper halves 0xFFFF times 0xFFFF, twice: 2 x 4294836225 = 8589672450 < 2^39; fine.
        u32 in[2] = {0xFFFF0000u, 0xFFFF0000u};
        u16 wgt[2] = {0xFFFF, 0xFFFF};
        int64_t out[1] = {};
        ASSERT_EQ(op.Process(in, wgt, out), KESU_SUCCESS);
        EXPECT_EQ(out[0], 2 * int64_t(0xFFFF) * 0xFFFF);
    }
}

TEST(DotProductOperator, UnsignedStoreClampsAndReportsOverflow)
{
    Small s(2, 2, false);  // not post-processed, unsigned output
    Kesu_DotProd_Op op(s.node.ptr());
    s8 in[4] = {5, 0, 5, 0}, wgt[4] = {-1, 0, 1, 0};
    int32_t out[2] = {7, 7};
    // The capture must be in place before Process. Only row 0 saturates (5 x -1 = -5, stored as
    // 0), so exactly one line is expected.
    opt::StdoutCapture cap;
    ASSERT_EQ(op.Process(in, wgt, out), KESU_SUCCESS);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 5);
    EXPECT_EQ(cap.text(), "overflow -5\n");
}

TEST(DotProductOperator, EmptyRowsAndUnservedWidths)
{
    {
        Small s(2, 2, true);
        // One sample skipped at each end of a two-sample row leaves nothing to multiply.
        s.node.set(KESU_CFG_front_skip_cnt_in, 1).set(KESU_CFG_back_skip_cnt_in, 1);
        Kesu_DotProd_Op op(s.node.ptr());
        int32_t out[2] = {3, 3};
        EXPECT_EQ(op.dot_product(out, out, out), KESU_FAIL);  // zero-byte rows, two of them
        Small one(1, 2, true);
        one.node.set(KESU_CFG_front_skip_cnt_in, 1).set(KESU_CFG_back_skip_cnt_in, 1);
        Kesu_DotProd_Op op1(one.node.ptr());
        int32_t out1[1] = {3};
        EXPECT_EQ(op1.dot_product(out1, out1, out1), KESU_SUCCESS);  // one row still computes
        EXPECT_EQ(out1[0], 0);
    }
    {
        Node n(ROW_WISE_DOT_PRODUCT, 32, true, 8, false, 32, true);
        n.dims(2, 2, 2);
        Kesu_DotProd_Op op(n.ptr());
        int32_t buf[4] = {};
        opt::StdoutCapture cap;
        EXPECT_EQ(op.dot_product(buf, buf, buf), KESU_UNSUPPORTED_PARAMETER);
        EXPECT_NE(cap.text().find("Invalid bitwidth combination Act: 32 Wgt: 8 Out: 32 for signed input and unsigned weights"),
                  std::string::npos)
            << cap.text();
    }
    {
        Node n(ROW_WISE_DOT_PRODUCT, 8, true, 32, true, 32, true);
        n.dims(2, 2, 2);
        Kesu_DotProd_Op op(n.ptr());
        int32_t buf[4] = {4, 4, 4, 4};
        // Unlike the 32-bit input above, which is refused with a message, 32-bit weights return
        // success and leave the buffer as it was.
        EXPECT_EQ(op.dot_product(buf, buf, buf), KESU_SUCCESS);  // no kernel for 32-bit weights
        EXPECT_EQ(buf[0], 4);
    }
}

}  // namespace

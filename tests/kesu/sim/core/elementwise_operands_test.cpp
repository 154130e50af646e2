// Element-wise operands end to end through Process_job, worked out by hand:
// bias and scale words of rows with skipped front samples, and the per-row
// operand a row-mode softmax or layer norm prepares.
#include <algorithm>
#include <string>

#include "core_test_util.h"

namespace {

using namespace coretest;
using opt::Node;

void put32(Harness &h, u32 off, const std::vector<s32> &words)
{
    std::memcpy(h.mem + off, words.data(), 4 * words.size());
}

TEST(ElementwiseOperands, BiasAndScaleWordsOfAFrontSkippedRowFollowTheirColumns)
{
    // Memory holds one bias (and scale) word per column of the whole row; the
    // kept column j (after a front skip f) takes word f + j. The last kept
    // columns used to read past the words staged for them.
    struct Case {
        u32 K, front, back;
        bool scale;
    };
    const Case cases[] = {
        {64, 15, 0, true},
        {64, 3, 2, false},
        {2048, 15, 0, false},  // biases over the default staging capacity
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "K " << c.K << " front " << c.front << " scale " << c.scale);
        Harness h;
        Node n = ew_node(ELEMENTWISE_ADD, 1, c.K, 8, true, 8, true, 32, true);
        h.place(n, false);
        n.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_EW_scalar_const, 0);
        n.set(KESU_CFG_front_skip_cnt_in, c.front).set(KESU_CFG_back_skip_cnt_in, c.back);
        n.set(KESU_CFG_bias_en, 1);
        if (c.scale) {
            n.set(KESU_CFG_BN_Scaling_mode, 1).set(KESU_CFG_BN_shift_r, 0);
            n.set(KESU_CFG_scaleBufOffset, (kScale - kBias) / 32);
        }
        std::vector<u8> in(c.K);
        std::vector<s32> bias(c.K), scale(c.K);
        for (u32 k = 0; k < c.K; k++) {
            in[k] = static_cast<u8>(static_cast<s8>(int(k % 50) - 20));
            bias[k] = 1000 * s32(k + 1);
            scale[k] = s32(u32(k % 7 + 1) << 16);  // the scale is the high half-word
        }
        h.put(kIn, in);
        put32(h, kBias, bias);
        if (c.scale) put32(h, kScale, scale);
        opt::StdoutCapture cap;
        ASSERT_EQ(h.run(n), KESU_SUCCESS) << cap.text();
        const u32 kept = c.K - c.front - c.back;
        for (u32 j = 0; j < kept; j++) {
            const u32 col = c.front + j;
            const s32 x = s8(in[col]);
            const s32 want = x * (c.scale ? s32(col % 7 + 1) : 1) + bias[col];
            ASSERT_EQ(h.out32(col), want) << j;
        }
    }
}

TEST(ElementwiseOperands, RowModeSoftmaxAndLayerNormOperandIsOneValuePerRow)
{
    // Four rows of 32 samples; the operand of row r is its maximum (softmax)
    // or its mean (layer norm, (sum * 2^18 / 32) >> 18), whatever the node's
    // constant and broadcast flags say: never a full N x K array read from the
    // prepared values, never the node's constant.
    constexpr u32 RN = 4, RK = 32;
    std::vector<u8> in(RN * RK);
    for (u32 i = 0; i < RN * RK; i++) in[i] = static_cast<u8>(static_cast<s8>(int((i * 37 + i / RK * 11) % 61) - 30));
    struct Case {
        u32 type;
        bool layer_norm, const_flag;
    };
    std::vector<Case> cases;
    for (u32 type : {ELEMENTWISE_ADD, ELEMENTWISE_SUB, ELEMENTWISE_MUL, ELEMENTWISE_MIN, ELEMENTWISE_MAX})
        for (bool ln : {false, true})
            for (bool cst : {false, true}) cases.push_back({type, ln, cst});
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << (c.layer_norm ? " layer norm" : " softmax")
                                        << (c.const_flag ? " with constant" : ""));
        Harness h;
        Node n = ew_node(c.type, RN, RK, 8, true, 8, true, 32, true);
        h.place(n, false);
        n.set(c.layer_norm ? KESU_CFG_Layer_norm_en : KESU_CFG_softmax_en, 1).set(KESU_CFG_row_based_en, 1);
        n.set(KESU_CFG_layerNorm_mean_scale, (1 << 18) / RK);
        n.set(KESU_CFG_elementwise_const_enable, c.const_flag ? 1 : 0).set(KESU_CFG_EW_scalar_const, 1);
        h.put(kIn, in);
        opt::StdoutCapture cap;
        ASSERT_EQ(h.run(n), KESU_SUCCESS) << cap.text();
        for (u32 r = 0; r < RN; r++) {
            int64_t v = -128, sum = 0;
            for (u32 i = 0; i < RK; i++) v = std::max<int64_t>(v, s8(in[r * RK + i])), sum += s8(in[r * RK + i]);
            if (c.layer_norm) v = (sum * ((1 << 18) / RK)) >> 18;
            for (u32 i = 0; i < RK; i++) {
                const int64_t x = s8(in[r * RK + i]);
                int64_t want = 0;
                switch (c.type) {
                case ELEMENTWISE_ADD: want = v + x; break;
                case ELEMENTWISE_SUB: want = v - x; break;
                case ELEMENTWISE_MUL: want = v * x; break;
                case ELEMENTWISE_MIN: want = std::min(v, x); break;
                default: want = std::max(v, x); break;
                }
                ASSERT_EQ(h.out32(r * RK + i), want) << r << " " << i;
            }
        }
    }
}

TEST(ElementwiseOperands, MultiplyByRowMaximaIgnoresTheConstant)
{
    // Rows of 3s and 5s, constant 1: 9 and 25.
    Harness h;
    Node n = ew_node(ELEMENTWISE_MUL, 2, 16, 8, true, 8, true, 32, true);
    h.place(n, false);
    n.set(KESU_CFG_softmax_en, 1).set(KESU_CFG_row_based_en, 1);
    n.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_EW_scalar_const, 1);
    std::vector<u8> in(32, 3);
    std::fill(in.begin() + 16, in.end(), u8(5));
    h.put(kIn, in);
    ASSERT_EQ(h.run(n), KESU_SUCCESS);
    for (u32 i = 0; i < 32; i++) EXPECT_EQ(h.out32(i), i < 16 ? 9 : 25) << i;
}

TEST(ElementwiseOperands, InterleavedMultiplyWithRowModeOperandIsRefused)
{
    Harness h;
    Node n = ew_node(ELEMENTWISE_MUL, 4, 32, 8, true, 8, true, 32, true);
    h.place(n, false);
    n.set(KESU_CFG_softmax_en, 1).set(KESU_CFG_row_based_en, 1).set(KESU_CFG_input_interleave_en, 1);
    opt::StdoutCapture cap;
    EXPECT_EQ(h.run(n), KESU_HW_SPEC_VIOLATION);
    EXPECT_NE(cap.text().find("cannot be used with interleaved multiply"), std::string::npos) << cap.text();
}

TEST(ElementwiseOperands, PerRowOperandKeepsItsRowsUnderAColumnSkip)
{
    // One operand value per row and a front skip of 2 columns: row r adds
    // value r whether or not N equals K (the skip removes columns, not rows).
    for (u32 rows : {16u, 3u}) {
        SCOPED_TRACE(rows);
        constexpr u32 PK = 16, F = 2;
        Harness h;
        Node n = ew_node(ELEMENTWISE_ADD, rows, PK, 8, true, 8, true, 32, true);
        h.place(n);
        n.set(KESU_CFG_EW_wgt_broadcast_EN, 1).set(KESU_CFG_EW_wgt_rpt_row, 0);
        n.set(KESU_CFG_front_skip_cnt_in, F);
        std::vector<u8> in(rows * PK), w(rows);
        for (u32 i = 0; i < rows * PK; i++) in[i] = static_cast<u8>(i % 7);
        for (u32 r = 0; r < rows; r++) w[r] = static_cast<u8>(10 + 5 * r);
        h.put(kIn, in);
        h.put(kWgt, w);
        opt::StdoutCapture cap;
        ASSERT_EQ(h.run(n), KESU_SUCCESS) << cap.text();
        // 32-bit output rows of PK words, the kept samples after the front skip.
        for (u32 r = 0; r < rows; r++)
            for (u32 j = F; j < PK; j++)
                ASSERT_EQ(h.out32(r * PK + j), s32(in[r * PK + j]) + s32(w[r])) << r << " " << j;
    }
}

TEST(ElementwiseOperands, PackedOutputRowEndingInsideAByteZeroesTheRestOfIt)
{
    // 16 samples a row, the last one (or two, with 3-bit data) skipped: the
    // kept samples end inside a byte, whose remaining bits are written as 0;
    // the bytes after it keep memory's 0xFF.
    struct Case {
        u32 bits;
        u32 back;  // back skip count (3-bit data counts pairs of samples)
    };
    for (const Case &c : {Case{6, 1}, Case{12, 1}, Case{3, 1}, Case{6, 0}}) {
        SCOPED_TRACE(c.bits);
        constexpr u32 PN = 2, PK = 16;
        Harness h;
        Node n = ew_node(ELEMENTWISE_ADD, PN, PK, 8, false, 8, false, c.bits, false);
        h.place(n, false);
        n.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_EW_scalar_const, 1);
        n.set(KESU_CFG_back_skip_cnt_in, c.back);
        const u32 skipped = c.bits == 3 ? 2 * c.back : c.back, kept = PK - skipped;
        const u32 row = (PK * c.bits + 7) / 8;
        std::vector<u8> in(PN * PK);
        for (u32 i = 0; i < PN * PK; i++) in[i] = static_cast<u8>(i % 3);  // sums 1 to 3 fit 3 bits
        h.put(kIn, in);
        h.put(kOut, std::vector<u8>(PN * row + 8, 0xFF));
        opt::StdoutCapture cap;
        ASSERT_EQ(h.run(n), KESU_SUCCESS) << cap.text();
        const auto out = h.get(kOut, PN * row + 8);
        for (u32 r = 0; r < PN; r++) {
            // Reference: the kept samples packed from bit 0, zero bits up to
            // the end of the last byte they touch, the rest untouched.
            std::vector<u8> want(row, 0xFF);
            const u32 end = kept * c.bits, last = (end + 7) / 8;
            std::fill(want.begin(), want.begin() + last, u8(0));
            for (u32 j = 0; j < kept; j++) {
                const u32 v = in[r * PK + j] + 1u;
                for (u32 b = 0; b < c.bits; b++)
                    if ((v >> b) & 1) want[(j * c.bits + b) / 8] |= static_cast<u8>(1u << ((j * c.bits + b) % 8));
            }
            EXPECT_EQ(std::vector<u8>(out.begin() + r * row, out.begin() + (r + 1) * row), want) << r;
        }
    }
}

}  // namespace

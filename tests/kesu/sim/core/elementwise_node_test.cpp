// Element-wise nodes end to end through Process_job: every operation in every
// operand form against plain arithmetic, softmax and layer-norm preparation,
// skip masking, shift selection and direct output.
#include <algorithm>
#include <cstdint>
#include <functional>

#include "core_test_util.h"

namespace {

using namespace coretest;
using opt::Node;

constexpr u32 N = 3, K = 16;

enum Form { FULL, SCALAR, PER_ROW, REPEATED_ROW };

// Without post-processing the add and subtract kernels saturate to the input
// width (8 bits here), the 8-bit multiply to 16 bits.
int64_t apply(u32 type, int64_t x, int64_t w)
{
    switch (type) {
    case ELEMENTWISE_ADD: return std::clamp<int64_t>(w + x, -128, 127);
    case ELEMENTWISE_SUB: return std::clamp<int64_t>(w - x, -128, 127);
    case ELEMENTWISE_MIN: return std::min(x, w);
    case ELEMENTWISE_MAX: return std::max(x, w);
    default: return x * w;  // multiply, diagonal-weight multiply
    }
}

std::vector<u8> signed_ramp(u32 n, int start, int step)
{
    std::vector<u8> v(n);
    for (u32 i = 0; i < n; i++) v[i] = static_cast<u8>(static_cast<s8>(start + int(i) * step));
    return v;
}

TEST(ElementwiseNode, EveryOperationInEveryOperandFormMatchesArithmetic)
{
    const u32 types[] = {ELEMENTWISE_ADD, ELEMENTWISE_SUB, ELEMENTWISE_MUL, GEMM_DIAG_WGT_OP, ELEMENTWISE_MIN,
                         ELEMENTWISE_MAX};
    const std::vector<u8> in = signed_ramp(N * K, -40, 3);
    const std::vector<u8> wgt = signed_ramp(N * K, 50, -2);
    for (u32 type : types) {
        for (Form form : {FULL, SCALAR, PER_ROW, REPEATED_ROW}) {
            // The diagonal multiply takes one weight row for every row.
            if (type == GEMM_DIAG_WGT_OP && form != FULL) continue;
            SCOPED_TRACE(testing::Message() << "type " << type << " form " << form);
            Harness h;
            Node n = ew_node(type, N, K);
            h.place(n, form != SCALAR);
            h.put(kIn, in);
            h.put(kWgt, wgt);
            if (form == SCALAR) n.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_EW_scalar_const, 0xF0);
            if (form == PER_ROW || form == REPEATED_ROW) n.set(KESU_CFG_EW_wgt_broadcast_EN, 1);
            if (form == REPEATED_ROW) n.set(KESU_CFG_EW_wgt_rpt_row, 1);
            ASSERT_EQ(h.run(n), KESU_SUCCESS);
            for (u32 r = 0; r < N; r++) {
                for (u32 i = 0; i < K; i++) {
                    const int64_t x = s8(in[r * K + i]);
                    int64_t w = 0;
                    switch (form) {
                    case FULL: w = s8(wgt[(type == GEMM_DIAG_WGT_OP ? 0 : r) * K + i]); break;
                    case SCALAR: w = -16; break;  // 0xF0 as a signed 8-bit weight
                    case PER_ROW: w = s8(wgt[r]); break;
                    case REPEATED_ROW: w = s8(wgt[i]); break;
                    }
                    ASSERT_EQ(h.out32(r * K + i), apply(type, x, w)) << "row " << r << " col " << i;
                }
            }
        }
    }
}

TEST(ElementwiseNode, NarrowOutputSaturatesAndUnsignedScalarStaysPositive)
{
    Harness h;
    Node n = ew_node(ELEMENTWISE_ADD, 1, K, 8, false, 8, false, 8, true);
    h.place(n, false);
    n.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_EW_scalar_const, 0xF0);  // 240 unsigned
    std::vector<u8> in(K, 0);
    in[1] = 10;
    h.put(kIn, in);
    ASSERT_EQ(h.run(n), KESU_SUCCESS);
    const auto out = h.get(kOut, K);
    EXPECT_EQ(s8(out[0]), 127);  // 240 saturates to the signed 8-bit output
    EXPECT_EQ(s8(out[1]), 127);
}

TEST(ElementwiseNode, MultiplierShiftSelectsZeroSevenFifteenSixteen)
{
    const int shifts[] = {0, 7, 15, 16};
    for (u32 sel = 0; sel < 4; sel++) {
        SCOPED_TRACE(sel);
        Harness h;
        Node n = ew_node(ELEMENTWISE_MUL, 1, K, 16, true, 16, true, 32, true);
        h.place(n, false);
        n.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_EW_scalar_const, 30000);
        n.set(KESU_CFG_elewise_mult_shift_sel, sel);
        std::vector<u8> in(2 * K, 0);
        in[0] = 0x30, in[1] = 0x75;  // 30000
        h.put(kIn, in);
        ASSERT_EQ(h.run(n), KESU_SUCCESS);
        const int64_t p = int64_t(30000) * 30000;
        const int s = shifts[sel];
        const int64_t expect = s == 0 ? p : (p + (int64_t(1) << (s - 1))) >> s;
        EXPECT_EQ(h.out32(0), std::min<int64_t>(expect, INT32_MAX));
    }
}

TEST(ElementwiseNode, RowSoftmaxSubtractsEachRowsMaximum)
{
    Harness h;
    Node n = ew_node(ELEMENTWISE_SUB, N, K);
    h.place(n, false);
    n.set(KESU_CFG_softmax_en, 1).set(KESU_CFG_row_based_en, 1);
    n.set(KESU_CFG_weightAddr, 1);  // unreadable: the maxima come from the input, no weights are read
    const std::vector<u8> in = signed_ramp(N * K, -20, 5);
    h.put(kIn, in);
    ASSERT_EQ(h.run(n), KESU_SUCCESS);
    for (u32 r = 0; r < N; r++) {
        int64_t mx = INT64_MIN;
        for (u32 i = 0; i < K; i++) mx = std::max<int64_t>(mx, s8(in[r * K + i]));
        for (u32 i = 0; i < K; i++) ASSERT_EQ(h.out32(r * K + i), std::min<int64_t>(mx - s8(in[r * K + i]), 127)) << r << " " << i;
    }
}

TEST(ElementwiseNode, WholeSoftmaxOnAddUsesTheSingleMaximumAsScalar)
{
    Harness h;
    Node n = ew_node(ELEMENTWISE_ADD, N, K);
    h.place(n, false);
    n.set(KESU_CFG_softmax_en, 1);  // whole mode, no constant flag
    const std::vector<u8> in = signed_ramp(N * K, -60, 2);
    h.put(kIn, in);
    ASSERT_EQ(h.run(n), KESU_SUCCESS);
    const int64_t mx = s8(in[N * K - 1]);
    for (u32 i = 0; i < N * K; i++) ASSERT_EQ(h.out32(i), mx + s8(in[i])) << i;
}

TEST(ElementwiseNode, LayerNormMeansPerRowAndOverTheWhole)
{
    // mean = (sum * scale) >> 18 with scale = 2^18 / 16: the exact mean of a row of 16.
    const std::vector<u8> in = signed_ramp(N * K, -30, 4);
    for (bool row_mode : {true, false}) {
        SCOPED_TRACE(row_mode);
        Harness h;
        Node n = ew_node(ELEMENTWISE_SUB, N, K);
        h.place(n, false);
        n.set(KESU_CFG_Layer_norm_en, 1).set(KESU_CFG_row_based_en, row_mode ? 1 : 0);
        n.set(KESU_CFG_layerNorm_mean_scale, row_mode ? (1 << 18) / K : (1 << 18) / (N * K) + 1);
        h.put(kIn, in);
        ASSERT_EQ(h.run(n), KESU_SUCCESS);
        int64_t total = 0;
        for (u32 i = 0; i < N * K; i++) total += s8(in[i]);
        const int64_t whole_mean = (total * ((1 << 18) / (N * K) + 1)) >> 18;
        for (u32 r = 0; r < N; r++) {
            int64_t sum = 0;
            for (u32 i = 0; i < K; i++) sum += s8(in[r * K + i]);
            const int64_t mean = row_mode ? (sum * ((1 << 18) / K)) >> 18 : whole_mean;
            for (u32 i = 0; i < K; i++) ASSERT_EQ(h.out32(r * K + i), mean - s8(in[r * K + i])) << r << " " << i;
        }
    }
}

TEST(ElementwiseNode, SkippedSamplesAreNotComputedAndKeepMemory)
{
    // front skip 2, back skip 1 with 8-bit data: 13 samples kept per row.
    Harness h;
    Node n = ew_node(ELEMENTWISE_ADD, 2, K, 8, true, 8, true, 8, true);
    h.place(n, false);
    n.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_EW_scalar_const, 1);
    n.set(KESU_CFG_front_skip_cnt_in, 2).set(KESU_CFG_back_skip_cnt_in, 1);
    const std::vector<u8> in = signed_ramp(2 * K, 0, 1);
    h.put(kIn, in);
    std::vector<u8> before(2 * K, 0xAA);
    h.put(kOut, before);
    ASSERT_EQ(h.run(n), KESU_SUCCESS);
    const auto out = h.get(kOut, 2 * K);
    for (u32 r = 0; r < 2; r++) {
        for (u32 i = 0; i < K; i++) {
            if (i < 2 || i == K - 1) EXPECT_EQ(out[r * K + i], 0xAA) << r << " " << i;
            else EXPECT_EQ(out[r * K + i], in[r * K + i] + 1) << r << " " << i;
        }
    }
}

// The unit has no minimum of a signed input and an unsigned operand: the node
// fails (its job with it) and writes nothing.
TEST(ElementwiseNode, MinimumWithMixedSignednessFailsAndLeavesTheOutputAlone)
{
    Harness h;
    Node n = ew_node(ELEMENTWISE_MIN, 1, K, 8, true, 8, false, 32, true);
    h.place(n);
    h.put(kIn, signed_ramp(K, 1, 1));
    h.put(kOut, std::vector<u8>(4 * K, 0x5A));
    opt::StdoutCapture cap;
    EXPECT_EQ(h.run(n), KESU_UNSUPPORTED_PARAMETER);
    EXPECT_NE(cap.text().find("Invalid data type Act: 1 Wgt: 0"), std::string::npos);
    EXPECT_EQ(h.get(kOut, 4 * K), std::vector<u8>(4 * K, 0x5A));
}

TEST(ElementwiseNode, DirectOutputSaturatesToTheOutputType)
{
    Harness h;
    Node n = ew_node(ELEMENTWISE_MUL, 1, K, 8, true, 8, true, 8, true);
    h.place(n, false);
    n.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_EW_scalar_const, 100);
    n.set(KESU_CFG_elementwise_direct_output_en, 1).set(KESU_CFG_bias_en, 0);
    std::vector<u8> in(K, 0);
    in[0] = 2, in[1] = static_cast<u8>(-3), in[2] = 1;
    h.put(kIn, in);
    ASSERT_EQ(h.run(n), KESU_SUCCESS);
    const auto out = h.get(kOut, K);
    EXPECT_EQ(s8(out[0]), 127);
    EXPECT_EQ(s8(out[1]), -128);
    EXPECT_EQ(s8(out[2]), 100);
}

TEST(ElementwiseNode, ScalarAddOverTheLocalBufferTakesTheFifoPerRow)
{
    // Scalar mode over the local buffer without the local constant has no
    // scalar: the FIFO values are the operand, one per row with broadcast.
    Harness h;
    Node n = ew_node(ELEMENTWISE_ADD, 2, K, 16, true, 16, true, 32, true);
    h.place(n, false);
    n.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_local_buf_en, 1).set(KESU_CFG_EW_wgt_broadcast_EN, 1);
    h.core.reciprocal_fifo[0] = 1000;
    h.core.reciprocal_fifo[1] = static_cast<u16>(-7);
    std::vector<u8> in(2 * 2 * K, 0);
    for (u32 i = 0; i < 2 * K; i++) in[2 * i] = static_cast<u8>(i);
    h.put(kIn, in);
    ASSERT_EQ(h.run(n), KESU_SUCCESS);
    for (u32 i = 0; i < 2 * K; i++) EXPECT_EQ(h.out32(i), (i < K ? 1000 : -7) + s32(i)) << i;
}

TEST(ElementwiseNode, LocalConstantComesFromSavedRegisterZero)
{
    Harness h;
    Node n = ew_node(ELEMENTWISE_MUL, 1, K);
    h.place(n, false);
    n.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_use_local_const, 1).set(KESU_CFG_row_based_en, 1);
    h.put(kIn, signed_ramp(K, -8, 1));
    u32 saved[2] = {5, 0};
    ASSERT_EQ(h.run(n, saved), KESU_SUCCESS);
    // Row mode clears scalar mode, but the local constant is a value: it is
    // multiplied as a scalar, never read as an address.
    for (u32 i = 0; i < K; i++) EXPECT_EQ(h.out32(i), 5 * (int(i) - 8)) << i;
}

}  // namespace

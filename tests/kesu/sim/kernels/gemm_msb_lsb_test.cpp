// Tests of the npu_gemm_msb_lsb kernels: every member against a literal
// reference, the half selection of every input type, the 40- and 32-bit
// wraps, the signed and unsigned conversions, the circular row walk and the
// console messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kernel_test_util.h"
#include "kesu_gemm.h"
#include "npu_basic_op.h"

namespace {

using kt::rng;

// Widens v to 32 bits by its own signedness and returns one 16-bit half. The low half is
// zero-extended for signed types too, while the upper half keeps the sign: s8 -1 gives 65535 low
// and -1 high, and u16 40000 gives 40000 low and 0 high.
template <typename I>
int64_t ref_half(I v, bool upper)
{
    const int32_t v32 = std::is_signed_v<I> ? int32_t(int64_t(v)) : int32_t(uint32_t(v));
    if (!upper) return int64_t(uint32_t(v32) & 0xFFFFu);
    if (std::is_signed_v<I>) return int64_t(v32 >> 16);
    return int64_t(uint32_t(v32) >> 16);
}

// The clamp range follows sgn, not the signedness of O, and the result is then cast modulo the
// output width. A sum of -5 into u32 gives 4294967291 with sgn set and 0 with it clear. 64-bit
// outputs skip the clamp.
template <typename O>
O ref_convert(int64_t sum, bool sgn)
{
    if constexpr (std::is_same_v<O, s64>) return sum;
    else if constexpr (std::is_same_v<O, s32> || std::is_same_v<O, u32>)
        return static_cast<O>(sgn ? kt::clamp64(sum, INT32_MIN, INT32_MAX) : kt::clamp64(sum, 0, UINT32_MAX));
    else return static_cast<O>(sgn ? kt::clamp64(sum, INT16_MIN, INT16_MAX) : kt::clamp64(sum, 0, UINT16_MAX));
}

// Literal form: terms of the selected halves, wrap after every term, shift
// unless asymmetric, saturate signed or unsigned. rShift below 64; at least
// one drop flag set.
template <typename O, typename W, typename I>
void ref_msb_lsb(uint32_t M, uint32_t N, uint32_t K, const W *w, const I *x, O *out, uint8_t ctrl, uint8_t rShift,
                 uint8_t offs, bool sgn, uint16_t in0, uint16_t out0, uint8_t dropMsb, uint8_t dropLsb, uint8_t asym)
{
    // Must come before the loops, because the row indices are reduced modulo N.
    if (N == 0) return;
    // The start rows are used as given and reduced only after the first step, so a start of N or
    // more addresses a row past the first N.
    uint32_t in_idx = in0, out_idx = out0;
    for (uint32_t n = 0; n < N; ++n) {
        for (uint32_t j = 0; j < M; ++j) {
            // The rounding offset is half of 2^rShift and is loaded before any product, so it also
            // appears when K is 0. It is not wrapped until the first term is added.
            int64_t sum = ((ctrl & 1) && rShift) ? (int64_t(1) << (rShift - 1)) : 0;
            // With offs 16 the odd columns accumulate in 32 bits; the other columns, and every
            // column for other offs values, use 40.
            const int bits = (offs == 16 && (j & 1)) ? 32 : 40;
            for (uint32_t k = 0; k < K; ++k) {
                // dropLsb alone decides: if it is set, the upper half is taken even when dropMsb
                // is set too.
                const int64_t h = ref_half(x[size_t(in_idx) * K + k], dropLsb != 0);
                (void)dropMsb;
                sum = kt::wrap_signed(sum + int64_t(w[size_t(j) * K + k]) * h, bits);
            }
            // asym drops the shift but not the rounding offset already in the sum.
            if (rShift && !asym) sum >>= rShift;
            out[size_t(out_idx) * M + j] = ref_convert<O>(sum, sgn);
        }
        in_idx = (in_idx + 1) % N;
        out_idx = (out_idx + 1) % N;
    }
}

// Runs one kernel and the reference on the same random operands. The seed makes each run
// repeatable, and the output and the console text are both checked.
template <typename O, typename W, typename I, auto Fn>
void check_member(const char *name, uint64_t seed)
{
    rng g(seed);
    // The fourth shape has K = 0, which leaves just the rounding offset in each output.
    const uint32_t shapes[][3] = {{1, 1, 1}, {3, 2, 7}, {5, 3, 17}, {4, 2, 0}, {2, 1, 130}};
    for (const auto &s : shapes) {
        const uint32_t M = s[0], N = s[1], K = s[2];
        for (int rep = 0; rep < 4; ++rep) {
            // Every count is below 64, as the reference needs. A count of 40 gives the offset
            // 2^39, one past the largest signed 40-bit value, so the first product wraps it.
            const uint8_t rshifts[] = {0, 1, 8, 16, 40};
            const uint8_t ctrl = static_cast<uint8_t>(g());
            const uint8_t rShift = rshifts[g() % 5];
            const uint8_t offs = (g() & 1) ? 16 : 4;
            const bool sgn = g() & 1;
            // Drop flags as whole bytes: any non-zero value counts.
            const int sel = int(g() % 3);
            // sel 0 sets dropLsb alone, 1 sets dropMsb alone and 2 sets both, so the case with
            // neither flag cannot arise here.
            const uint8_t dropLsb = sel != 1 ? uint8_t(1 + g() % 255) : 0;
            const uint8_t dropMsb = sel != 0 ? uint8_t(1 + g() % 255) : 0;
            const uint8_t asym = (g() & 1) ? 1 : 0;
            // Starts run up to N + 1 to cover first rows outside the circular range.
            const uint16_t in0 = static_cast<uint16_t>(g() % (N + 2));
            const uint16_t out0 = static_cast<uint16_t>(g() % (N + 2));
            const auto w = kt::random_vec<W>(g, size_t(M) * K + 1);
            // There must be a row for an out-of-range start, hence the max. The extra element
            // keeps the vector non-empty when K is 0.
            const auto x = kt::random_vec<I>(g, std::max<size_t>(in0 + 1, N) * K + 1);
            // Both buffers begin with the same fill, so a write to a row outside the walk shows up
            // as a difference. With N = 2 and out0 = 3 rows 3 and 0 are written, and rows 1 and 2
            // must keep the fill.
            std::vector<O> got(std::max<size_t>(out0 + 1, N) * M, O(0x33)), want(got);
            kt::stdout_capture cap;
            Fn(M, N, K, w.data(), x.data(), got.data(), ctrl, rShift, offs, sgn, in0, out0, dropMsb, dropLsb, asym);
            const std::string printed = cap.take();
            ref_msb_lsb<O, W, I>(M, N, K, w.data(), x.data(), want.data(), ctrl, rShift, offs, sgn, in0, out0, dropMsb,
                                 dropLsb, asym);
            ASSERT_EQ(got, want) << name << " M=" << M << " N=" << N << " K=" << K << " rShift=" << int(rShift)
                                 << " lsb=" << int(dropLsb) << " msb=" << int(dropMsb);
            // Accumulators stay in range after any product: no message.
            if (K > 0) {
                ASSERT_EQ(printed, "") << name;
            }
        }
    }
}

// Pairs a kernel name with its instantiated check. The common function signature lets kernels of
// different element types share one array.
struct member {
    const char *name;
    void (*check)(const char *, uint64_t);
};

// The name string and the function are built from the same macro arguments, so a failure message
// cannot name the wrong kernel.
const member kMembers[] = {
#define X(O, W, I) {"npu_gemm_msb_lsb_" #O "_" #W "_" #I, &check_member<O, W, I, &npu_gemm_msb_lsb_##O##_##W##_##I>},
    KESU_GEMM_TYPE_TRIPLES(X)
#undef X
};

TEST(NpuGemmMsbLsb, EveryMemberMatchesLiteralReference)
{
    uint64_t seed = 5000;
    for (const member &m : kMembers) {
        SCOPED_TRACE(m.name);
        m.check(m.name, seed++);
        // A fatal assertion inside the check returns from that helper alone, so the loop has to
        // stop itself.
        if (HasFatalFailure()) return;
    }
}

// Rows longer than the gathered-halves buffer take the element-by-element
// path; both paths agree with the reference across the boundary.
TEST(NpuGemmMsbLsb, LongRowsMatchLiteralReference)
{
    rng g(77);
    // Lengths just below, at and just above 4096, and one more than twice as long.
    for (uint32_t K : {4095u, 4096u, 4097u, 9000u}) {
        const uint32_t M = 5, N = 2;
        const auto w = kt::random_vec<s8>(g, size_t(M) * K);
        const auto x = kt::random_vec<u32>(g, size_t(N) * K);
        const auto wu = kt::random_vec<u16>(g, size_t(M) * K);
        const auto xs = kt::random_vec<s32>(g, size_t(N) * K);
        for (int sel = 0; sel < 2; ++sel) {
            const uint8_t lsb = sel == 0, msb = sel == 1;
            std::vector<s64> got(size_t(N) * M), want(got.size());
            // Input row 1 goes to output row 0 and row 0 to row 1. offs 16 puts columns 1 and 3 on
            // the 32-bit wrap.
            npu_gemm_msb_lsb_s64_s8_u32(M, N, K, w.data(), x.data(), got.data(), 3, 8, 16, true, 1, 0, msb, lsb, 0);
            ref_msb_lsb<s64, s8, u32>(M, N, K, w.data(), x.data(), want.data(), 3, 8, 16, true, 1, 0, msb, lsb, 0);
            EXPECT_EQ(got, want) << K << " lsb=" << int(lsb);
            std::vector<s32> got2(size_t(N) * M), want2(got2.size());
            npu_gemm_msb_lsb_s32_u16_s32(M, N, K, wu.data(), xs.data(), got2.data(), 3, 8, 4, true, 0, 1, msb, lsb, 0);
            ref_msb_lsb<s32, u16, s32>(M, N, K, wu.data(), xs.data(), want2.data(), 3, 8, 4, true, 0, 1, msb, lsb, 0);
            EXPECT_EQ(got2, want2) << K << " lsb=" << int(lsb);
        }
    }
}

// One product: M = N = K = 1.
template <typename O, typename W, typename I, auto Fn>
O one(W w, I x, uint8_t dropMsb, uint8_t dropLsb, bool sgn = true)
{
    O out{};
    // No shift, no rounding and 40-bit accumulation, so the result shows the half selection and
    // the conversion alone.
    Fn(1, 1, 1, &w, &x, &out, 0, 0, 4, sgn, 0, 0, dropMsb, dropLsb, 0);
    return out;
}

TEST(NpuGemmMsbLsb, HalfSelectionKnownAnswers)
{
    // 305419896 is 0x12345678: the upper half 4660 times 3 is 13980, the low half 22136 times 3 is
    // 66408. Its negative is 0xEDCBA988, with halves -4661 and 43400.
    constexpr auto f = &npu_gemm_msb_lsb_s32_s8_s32;
    EXPECT_EQ((one<s32, s8, s32, f>(3, 305419896, 0, 1)), 13980);
    EXPECT_EQ((one<s32, s8, s32, f>(3, 305419896, 1, 1)), 13980);
    EXPECT_EQ((one<s32, s8, s32, f>(3, 305419896, 1, 0)), 66408);
    EXPECT_EQ((one<s32, s8, s32, f>(3, -305419896, 0, 1)), -13983);
    EXPECT_EQ((one<s32, s8, s32, f>(3, -305419896, 1, 0)), 130200);

    EXPECT_EQ((one<s64, s16, s8, &npu_gemm_msb_lsb_s64_s16_s8>(2, -1, 0, 1)), -2);
    EXPECT_EQ((one<s64, s16, s8, &npu_gemm_msb_lsb_s64_s16_s8>(2, -1, 1, 0)), 131070);
    EXPECT_EQ((one<s64, s16, s16, &npu_gemm_msb_lsb_s64_s16_s16>(2, -2, 0, 1)), -2);
    EXPECT_EQ((one<s64, s16, s16, &npu_gemm_msb_lsb_s64_s16_s16>(2, -2, 1, 0)), 131068);
    EXPECT_EQ((one<s64, u8, u16, &npu_gemm_msb_lsb_s64_u8_u16>(1, 40000, 0, 1)), 0);
    EXPECT_EQ((one<s64, u8, u16, &npu_gemm_msb_lsb_s64_u8_u16>(1, 40000, 1, 0)), 40000);
    // 4294901760 is 0xFFFF0000, whose unsigned upper half is 65535, and 65535 squared is
    // 4294836225.
    EXPECT_EQ((one<s64, u16, u32, &npu_gemm_msb_lsb_s64_u16_u32>(65535, 4294901760u, 0, 1)), 4294836225LL);
}

TEST(NpuGemmMsbLsb, FortyAndThirtyTwoBitWraps)
{
    // 128 products of 4294836225 stay just below 2^39. The 129th brings the sum to 554033873025,
    // which wraps by 2^40 to -545477754751.
    for (uint32_t K : {128u, 129u}) {
        std::vector<u32> x(K, 4294901760u);
        std::vector<u16> w(K, 65535);
        s64 out = 0;
        npu_gemm_msb_lsb_s64_u16_u32(1, 1, K, w.data(), x.data(), &out, 0, 0, 4, true, 0, 0, 0, 1, 0);
        EXPECT_EQ(out, K == 128 ? 549739036800LL : -545477754751LL);
    }
    const u16 w[2] = {65535, 65535};
    const u32 x = 65535;
    s64 out[2] = {};
    // Column 1 wraps at 32 bits: 4294836225 - 2^32 = -131071. The repeat with offs 4 leaves both
    // columns at 40 bits.
    npu_gemm_msb_lsb_s64_u16_u32(2, 1, 1, w, &x, out, 0, 0, 16, true, 0, 0, 1, 0, 0);
    EXPECT_EQ(out[0], 4294836225LL);
    EXPECT_EQ(out[1], -131071);
    npu_gemm_msb_lsb_s64_u16_u32(2, 1, 1, w, &x, out, 0, 0, 4, true, 0, 0, 1, 0, 0);
    EXPECT_EQ(out[0], 4294836225LL);
    EXPECT_EQ(out[1], 4294836225LL);
}

TEST(NpuGemmMsbLsb, NoHalfSelectedReportsEveryElementAndAddsNothing)
{
    const s8 w[6] = {1, 2, 3, 4, 5, 6};
    const s32 x[6] = {1 << 20, 1 << 20, 1 << 20, 7, 7, 7};
    s32 out[4] = {9, 9, 9, 9};
    kt::stdout_capture cap;
    npu_gemm_msb_lsb_s32_s8_s32(2, 2, 3, w, x, out, 3, 8, 4, true, 0, 0, 0, 0, 0);
    const std::string printed = cap.take();
    // One message per visited element: 2 rows times 2 columns times K = 3. The outputs are 0
    // because the offset 128 shifted right by 8 vanishes.
    EXPECT_EQ(kt::count_of(printed, "ZUDE: ERROR: npu_gemm_msb_lsb_s32_s8_s32:183 Drop MSB/LSB bits error\n\n"), 12u);
    for (s32 v : out) EXPECT_EQ(v, 0);

    // With K = 0 nothing is visited and nothing printed.
    s32 out0[2] = {9, 9};
    kt::stdout_capture cap0;
    npu_gemm_msb_lsb_s32_s8_s32(2, 1, 0, w, x, out0, 3, 8, 4, true, 0, 0, 0, 0, 0);
    EXPECT_EQ(cap0.take(), "");
    EXPECT_EQ(out0[0], 0);
    s64 out1[2] = {};
    // With asym set the shift is skipped and the offset 1 << 7 remains.
    npu_gemm_msb_lsb_s64_s8_s32(2, 1, 0, w, x, out1, 3, 8, 4, true, 0, 0, 0, 0, 1);
    EXPECT_EQ(out1[0], 128);
    EXPECT_EQ(out1[1], 128);
}

TEST(NpuGemmMsbLsb, RangeMessagesForTheBareRoundingOffset)
{
    s64 out[2] = {};
    {
        kt::stdout_capture cap;
        // K = 0 reads no operand, so null pointers are allowed. The offset 2^40 stays unwrapped
        // and is reported once for each of the two columns.
        npu_gemm_msb_lsb_s64_s8_s32(2, 1, 0, nullptr, nullptr, out, 1, 41, 4, true, 0, 0, 0, 1, 1);
        const std::string printed = cap.take();
        EXPECT_EQ(kt::count_of(printed, "ZUDE: ERROR: npu_gemm_msb_lsb_s64_s8_s32:215 40 Bit Accumualator Overflow "
                                        "occured, results wont be accurate\n"),
                  2u);
        EXPECT_EQ(out[0], 1099511627776LL);
        EXPECT_EQ(out[1], 1099511627776LL);
    }
    {
        kt::stdout_capture cap;
        // The offset 2^39 is the largest that passes without a message.
        npu_gemm_msb_lsb_s64_s8_s32(2, 1, 0, nullptr, nullptr, out, 1, 40, 4, true, 0, 0, 0, 1, 1);
        EXPECT_EQ(cap.take(), "");
        EXPECT_EQ(out[0], 549755813888LL);
    }
    {
        kt::stdout_capture cap;
        // 2^32 fits 40 bits but not 32, so column 1 reports and column 0 does not.
        npu_gemm_msb_lsb_s64_s8_s32(2, 1, 0, nullptr, nullptr, out, 1, 33, 16, true, 0, 0, 0, 1, 1);
        const std::string printed = cap.take();
        EXPECT_EQ(printed, "ZUDE: ERROR: npu_gemm_msb_lsb_s64_s8_s32:209  32 Bit Accumualator Overflow occured for 4 "
                           "bit wgts case, results wont be accurate\n");
        EXPECT_EQ(out[0], 4294967296LL);
        EXPECT_EQ(out[1], 4294967296LL);
    }
}

TEST(NpuGemmMsbLsb, RoundingRightShift)
{
    // Ties round towards positive infinity: 128 + 128 = 256 gives 1, while -128 + 128 gives 0. The
    // shift is arithmetic, so -129 + 128 = -1 gives -1.
    const int32_t sums[] = {384, 383, 128, 127, -1, -128, -129, -384};
    const int32_t want[] = {2, 1, 1, 0, 0, 0, -1, -1};
    for (size_t i = 0; i < std::size(sums); ++i) {
        const s8 w = 1;
        // Scaling by 65536 puts the wanted sum in the upper half, which the call selects.
        const s32 x = sums[i] * 65536;
        s32 out = 0;
        npu_gemm_msb_lsb_s32_s8_s32(1, 1, 1, &w, &x, &out, 3, 8, 4, true, 0, 0, 0, 1, 0);
        EXPECT_EQ(out, want[i]) << sums[i];
    }
}

TEST(NpuGemmMsbLsb, SignedAndUnsignedSaturation)
{
    const s16 w[3] = {-5, 1, -32768};
    // The upper half is 1, so each sum equals its weight.
    const s32 x = 65536;
    s32 o[3];
    npu_gemm_msb_lsb_s32_s16_s32(3, 1, 1, w, &x, o, 0, 0, 4, true, 0, 0, 0, 1, 0);
    EXPECT_EQ(o[0], -5);
    EXPECT_EQ(o[1], 1);
    EXPECT_EQ(o[2], -32768);
    // Cleared first so that the later check proves this call raised it.
    npu_saturate_flag = 0;
    npu_gemm_msb_lsb_s32_s16_s32(3, 1, 1, w, &x, o, 0, 0, 4, false, 0, 0, 0, 1, 0);
    EXPECT_EQ(o[0], 0);
    EXPECT_EQ(o[1], 1);
    EXPECT_EQ(o[2], 0);
    EXPECT_EQ(npu_saturate_flag, 1);

    u32 ou[3];
    npu_gemm_msb_lsb_u32_s16_s32(3, 1, 1, w, &x, ou, 0, 0, 4, true, 0, 0, 0, 1, 0);
    EXPECT_EQ(ou[0], 4294967291u);
    EXPECT_EQ(ou[1], 1u);
    EXPECT_EQ(ou[2], 4294934528u);
    npu_gemm_msb_lsb_u32_s16_s32(3, 1, 1, w, &x, ou, 0, 0, 4, false, 0, 0, 0, 1, 0);
    EXPECT_EQ(ou[0], 0u);
    EXPECT_EQ(ou[1], 1u);
    EXPECT_EQ(ou[2], 0u);

    const s16 w4[4] = {-5, 1, -2, 32767};
    // The bit pattern is 40000 * 65536, and its signed upper half is -25536. The four sums begin
    // with 127680, -25536 and 51072; signed clamping stores -25536 as 40000, unsigned clamping
    // stores 0.
    const s32 x4 = static_cast<s32>(2621440000u);
    u16 o16[4];
    const u16 want_signed[4] = {32767, 40000, 32767, 32768};
    const u16 want_unsigned[4] = {65535, 0, 51072, 0};
    for (bool sgn : {true, false}) {
        npu_saturate_flag = 0;
        npu_gemm_msb_lsb_u16_s16_s32(4, 1, 1, w4, &x4, o16, 0, 0, 4, sgn, 0, 0, 0, 1, 0);
        for (int j = 0; j < 4; ++j) EXPECT_EQ(o16[j], sgn ? want_signed[j] : want_unsigned[j]) << j << sgn;
        EXPECT_EQ(npu_saturate_flag, 1);
    }
}

TEST(NpuGemmMsbLsb, CircularRowWalkAndNoRows)
{
    const s8 w = 1;
    const s32 rows[4] = {10 << 16, 20 << 16, 30 << 16, 40 << 16};
    s64 out[3] = {-1, -1, -1};
    // Input rows 2, 0, 1 go to output rows 1, 2, 0.
    npu_gemm_msb_lsb_s64_s8_s32(1, 3, 1, &w, rows, out, 0, 0, 4, true, 2, 1, 0, 1, 0);
    EXPECT_EQ(out[0], 20);
    EXPECT_EQ(out[1], 30);
    EXPECT_EQ(out[2], 10);
    s64 out2[2] = {-1, -1};
    // Start row 3 with N = 2 is read once, then (3 + 1) % 2 continues at row 0.
    npu_gemm_msb_lsb_s64_s8_s32(1, 2, 1, &w, rows, out2, 0, 0, 4, true, 3, 0, 0, 1, 0);
    EXPECT_EQ(out2[0], 40);
    EXPECT_EQ(out2[1], 10);

    s64 untouched = 77;
    kt::stdout_capture cap;
    // N = 0 returns without touching the output, the null operands or the console, although no
    // half is selected.
    npu_gemm_msb_lsb_s64_s8_s32(3, 0, 3, nullptr, nullptr, &untouched, 1, 50, 16, true, 0, 0, 0, 0, 0);
    EXPECT_EQ(cap.take(), "");
    EXPECT_EQ(untouched, 77);
}

}  // namespace

// Tests of the npu_gemm kernels: every member against a literal reference
// that wraps its accumulator after every product, the long-sum shortcut on
// sums far beyond 40 bits, the dot-product engines against each other, the
// known answers of the accelerator's rounding, wrap and conversion rules, and
// the dispatch table.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "gemm_dot.h"
#include "kernel_test_util.h"
#include "kesu_gemm.h"
#include "npu_basic_op.h"

namespace {

using kt::rng;

// The accelerator's matrix multiply written out literally: the accumulator
// starts at 2^(rShift-1) when rounding, every product is added and the sum
// wrapped to 40 bits (32 on odd weight rows in the 4-bit-weight mode), then
// shifted right unless asymmetric, then converted. rShift below 64.
template <typename O, typename W, typename I>
void ref_npu_gemm(uint32_t M, uint32_t N, uint32_t K, const W *w, const I *x, O *out, uint8_t ctrl, uint8_t rShift,
                  uint8_t offs, uint16_t in0, uint16_t out0, uint8_t asym)
{
    if (N == 0) return;
    uint32_t in_idx = in0, out_idx = out0;
    for (uint32_t n = 0; n < N; ++n) {
        for (uint32_t j = 0; j < M; ++j) {
            int64_t sum = ((ctrl & 1) && rShift) ? (int64_t(1) << (rShift - 1)) : 0;
            const int bits = (offs == 16 && (j & 1)) ? 32 : 40;
            for (uint32_t k = 0; k < K; ++k) {
                sum += int64_t(w[size_t(j) * K + k]) * int64_t(x[size_t(in_idx) * K + k]);
                sum = kt::wrap_signed(sum, bits);
            }
            if (rShift && !asym) sum >>= rShift;
            O v;
            if constexpr (std::is_same_v<O, s64>) v = sum;
            else if constexpr (std::is_same_v<O, s32>) v = static_cast<s32>(kt::clamp64(sum, INT32_MIN, INT32_MAX));
            else if constexpr (std::is_same_v<O, u32>) v = static_cast<u32>(kt::clamp64(sum, INT32_MIN, INT32_MAX));
            else v = static_cast<u16>(static_cast<uint64_t>(sum) & 0xFFFF);
            out[size_t(out_idx) * M + j] = v;
        }
        in_idx = (in_idx + 1) % N;
        out_idx = (out_idx + 1) % N;
    }
}

struct gemm_shape {
    uint32_t M, N, K;
};

// Shapes with remainders of the 16- and 8-element vector steps, of the
// four-row blocks and of the passes over two input rows.
const gemm_shape kShapes[] = {{1, 1, 1},  {3, 2, 7},  {4, 1, 16}, {5, 3, 17}, {9, 2, 33},
                              {2, 4, 0},  {7, 1, 63}, {6, 2, 64}, {1, 3, 129}, {13, 2, 250},
                              {8, 5, 48}};

template <typename O, typename W, typename I, auto Fn>
void check_gemm_member(const char *name, uint64_t seed)
{
    rng g(seed);
    for (const gemm_shape &s : kShapes) {
        for (int rep = 0; rep < 3; ++rep) {
            const uint8_t rshifts[] = {0, 1, 8, 13, 40, 63};
            const uint8_t ctrl = static_cast<uint8_t>(g() & 0xFF);
            const uint8_t rShift = rshifts[g() % 6];
            const uint8_t offs = (g() & 1) ? 16 : 4;
            const uint8_t asym = static_cast<uint8_t>(g() % 3 == 0 ? 1 + g() % 200 : 0);
            const uint16_t in0 = static_cast<uint16_t>(g() % (s.N + 2));
            const uint16_t out0 = static_cast<uint16_t>(g() % (s.N + 2));
            const size_t in_rows = std::max<size_t>(in0 + 1, s.N);
            const size_t out_rows = std::max<size_t>(out0 + 1, s.N);
            const auto w = kt::random_vec<W>(g, size_t(s.M) * s.K + 1);
            const auto x = kt::random_vec<I>(g, in_rows * s.K + 1);
            std::vector<O> got(out_rows * s.M + 1, O(0x5A)), want(got);
            Fn(s.M, s.N, s.K, w.data(), x.data(), got.data(), ctrl, rShift, offs, true, in0, out0, asym);
            ref_npu_gemm<O, W, I>(s.M, s.N, s.K, w.data(), x.data(), want.data(), ctrl, rShift, offs, in0, out0,
                                  asym);
            ASSERT_EQ(got, want) << name << " M=" << s.M << " N=" << s.N << " K=" << s.K << " ctrl=" << int(ctrl)
                                 << " rShift=" << int(rShift) << " offs=" << int(offs) << " in0=" << in0
                                 << " out0=" << out0 << " asym=" << int(asym);
        }
    }
}

struct gemm_member {
    const char *name;
    void (*check)(const char *, uint64_t);
};

const gemm_member kGemmMembers[] = {
#define X(O, W, I) {"npu_gemm_" #O "_" #W "_" #I, &check_gemm_member<O, W, I, &npu_gemm_##O##_##W##_##I>},
    KESU_GEMM_TYPE_TRIPLES(X)
#undef X
};

TEST(NpuGemm, EveryMemberMatchesLiteralPerProductWrap)
{
    ASSERT_EQ(std::size(kGemmMembers), 96u);
    uint64_t seed = 1000;
    for (const gemm_member &m : kGemmMembers) {
        SCOPED_TRACE(m.name);
        m.check(m.name, seed++);
        if (HasFatalFailure()) return;
    }
}

// Sums of hundreds of thousands of extreme products leave the 40-bit range
// many times over; the single wrap of the exact sum must give the bits of the
// per-product wrap, on both the 40-bit and the 32-bit rows.
template <typename W, typename I, auto Fn>
void check_long_sum(W wv, I xv, uint64_t seed)
{
    rng g(seed);
    const uint32_t M = 5, N = 2, K = 300000 + 37;
    std::vector<W> w(size_t(M) * K);
    std::vector<I> x(size_t(N) * K);
    // Mostly the extreme value, so that the sum runs far out of range, with a
    // sprinkling of random elements.
    for (auto &e : w) e = (g() % 8) ? wv : kt::random_elem<W>(g);
    for (auto &e : x) e = (g() % 8) ? xv : kt::random_elem<I>(g);
    for (uint8_t offs : {uint8_t(4), uint8_t(16)}) {
        std::vector<s64> got(size_t(N) * M), want(got.size());
        Fn(M, N, K, w.data(), x.data(), got.data(), 3, 5, offs, true, 0, 0, 1);
        ref_npu_gemm<s64, W, I>(M, N, K, w.data(), x.data(), want.data(), 3, 5, offs, 0, 0, 1);
        EXPECT_EQ(got, want) << kt::type_name<W>() << " x " << kt::type_name<I>() << " offs " << int(offs);
        // The raw accumulators really did leave the 40-bit range on the way.
        __int128 exact = 0;
        for (uint32_t k = 0; k < K; ++k) exact += int64_t(w[k]) * int64_t(x[k]);
        EXPECT_TRUE(exact > (__int128(1) << 39) || exact < -(__int128(1) << 39));
    }
}

TEST(NpuGemm, SingleWrapOfExactSumEqualsPerProductWrapBeyondFortyBits)
{
    check_long_sum<s8, s16, &npu_gemm_s64_s8_s16>(-128, -32768, 1);
    check_long_sum<s8, u16, &npu_gemm_s64_s8_u16>(-128, 65535, 2);
    check_long_sum<u8, u16, &npu_gemm_s64_u8_u16>(255, 65535, 3);
    check_long_sum<u16, s8, &npu_gemm_s64_u16_s8>(65535, -128, 4);
    check_long_sum<u16, u8, &npu_gemm_s64_u16_u8>(65535, 255, 5);
    check_long_sum<s16, u8, &npu_gemm_s64_s16_u8>(-32768, 255, 6);
    check_long_sum<u8, s16, &npu_gemm_s64_u8_s16>(255, -32768, 7);
    check_long_sum<s16, s16, &npu_gemm_s64_s16_s16>(-32768, -32768, 8);
    check_long_sum<u16, u16, &npu_gemm_s64_u16_u16>(65535, 65535, 9);
    check_long_sum<s16, s32, &npu_gemm_s64_s16_s32>(-32768, INT32_MIN, 10);
    check_long_sum<u16, u32, &npu_gemm_s64_u16_u32>(65535, UINT32_MAX, 11);
}

// The vector engines give the bits of the plain 64-bit engine, across the
// points where their 32-bit lanes are emptied.
template <typename W, typename I>
void check_engines(uint64_t seed)
{
    using namespace kesu_kernels;
    rng g(seed);
    constexpr uint32_t F = madd16_flush_steps<W, I>();
    const uint32_t ks[] = {0, 1, 7, 8, 15, 16, 17, 31, 33, 400, 16 * std::min<uint32_t>(F, 70000) + 23};
    const auto plain = select_dot_block<W, I>(dot_engine::plain);
    const auto sse2 = select_dot_block<W, I>(dot_engine::madd16_sse2);
    const auto avx2 = select_dot_block<W, I>(dot_engine::madd16_avx2);
    for (uint32_t K : ks) {
        for (uint32_t rows : {1u, 3u, 4u}) {
            std::vector<W> w(size_t(rows) * K + 1);
            std::vector<I> x(size_t(K) + 1);
            const bool extreme = g() & 1;
            for (auto &e : w) e = extreme ? std::numeric_limits<W>::min() : kt::random_elem<W>(g);
            for (auto &e : x) e = extreme ? (std::is_signed_v<W> == std::is_signed_v<I> ? std::numeric_limits<I>::min()
                                                                                          : std::numeric_limits<I>::max())
                                          : kt::random_elem<I>(g);
            uint64_t a[4] = {}, b[4] = {1, 1, 1, 1}, c[4] = {2, 2, 2, 2};
            plain(w.data(), K, x.data(), rows, a);
            sse2(w.data(), K, x.data(), rows, b);
            avx2(w.data(), K, x.data(), rows, c);
            for (uint32_t r = 0; r < rows; ++r) {
                EXPECT_EQ(a[r], b[r]) << kt::type_name<W>() << "x" << kt::type_name<I>() << " K=" << K << " r=" << r;
                EXPECT_EQ(a[r], c[r]) << kt::type_name<W>() << "x" << kt::type_name<I>() << " K=" << K << " r=" << r;
            }
        }
    }
}

// The two-row engines give, for each of their two input rows, the bits of the
// plain engine on that row alone: random and extreme elements (every
// element at its type's extreme, so the 32-bit lanes run closest to their
// limit before they are emptied), with the input rows distinct.
template <typename W, typename I>
void check_pair_engines(uint64_t seed)
{
    using namespace kesu_kernels;
    rng g(seed);
    constexpr uint32_t F = madd16_flush_steps<W, I>();
    constexpr uint32_t F32 = madd16_hsum32_steps<W, I>();
    const uint32_t ks[] = {0,        1,   15,   16, 17, 64, 400, 1024, 16 * F32, 16 * F32 + 16,
                           16 * std::min<uint32_t>(F, 70000) + 23};
    const auto plain = select_dot_block<W, I>(dot_engine::plain);
    const dot_pair_fn<W, I> pairs[] = {select_dot_pair<W, I>(dot_engine::plain),
                                       select_dot_pair<W, I>(dot_engine::madd16_sse2),
                                       select_dot_pair<W, I>(dot_engine::madd16_avx2)};
    for (uint32_t K : ks) {
        for (uint32_t rows : {1u, 3u, 4u}) {
            for (int extreme = 0; extreme < 2; ++extreme) {
                std::vector<W> w(size_t(rows) * K + 1);
                std::vector<I> x0(size_t(K) + 1), x1(size_t(K) + 1);
                const I far = std::is_signed_v<W> == std::is_signed_v<I> ? std::numeric_limits<I>::min()
                                                                          : std::numeric_limits<I>::max();
                for (auto &e : w) e = extreme ? std::numeric_limits<W>::min() : kt::random_elem<W>(g);
                for (auto &e : x0) e = extreme ? far : kt::random_elem<I>(g);
                for (auto &e : x1) e = extreme ? std::numeric_limits<I>::max() : kt::random_elem<I>(g);
                uint64_t want0[4] = {}, want1[4] = {};
                plain(w.data(), K, x0.data(), rows, want0);
                plain(w.data(), K, x1.data(), rows, want1);
                for (const auto pair : pairs) {
                    uint64_t got0[4] = {7, 7, 7, 7}, got1[4] = {9, 9, 9, 9};
                    pair(w.data(), K, x0.data(), x1.data(), rows, got0, got1);
                    for (uint32_t r = 0; r < rows; ++r) {
                        EXPECT_EQ(want0[r], got0[r]) << kt::type_name<W>() << "x" << kt::type_name<I>() << " K=" << K
                                                     << " r=" << r << " extreme=" << extreme;
                        EXPECT_EQ(want1[r], got1[r]) << kt::type_name<W>() << "x" << kt::type_name<I>() << " K=" << K
                                                     << " r=" << r << " extreme=" << extreme;
                    }
                }
            }
        }
    }
}

TEST(NpuGemm, TwoRowEnginesMatchPlainEngineRowByRow)
{
    check_pair_engines<s8, s8>(21);
    check_pair_engines<s8, s16>(22);
    check_pair_engines<s8, u8>(23);
    check_pair_engines<s8, u16>(24);
    check_pair_engines<s16, s8>(25);
    check_pair_engines<s16, u8>(26);
    check_pair_engines<u8, s8>(27);
    check_pair_engines<u8, s16>(28);
    check_pair_engines<u8, u8>(29);
    check_pair_engines<u8, u16>(30);
    check_pair_engines<u16, s8>(31);
    check_pair_engines<u16, u8>(32);
    check_pair_engines<s16, s16>(33);
}

TEST(NpuGemm, VectorEnginesMatchPlainEngine)
{
    check_engines<s8, s8>(1);
    check_engines<s8, s16>(2);
    check_engines<s8, u8>(3);
    check_engines<s8, u16>(4);
    check_engines<s16, s8>(5);
    check_engines<s16, u8>(6);
    check_engines<u8, s8>(7);
    check_engines<u8, s16>(8);
    check_engines<u8, u8>(9);
    check_engines<u8, u16>(10);
    check_engines<u16, s8>(11);
    check_engines<u16, u8>(12);
}

// Known answers: M = N = K = 1, weight 1, the input is the sum.
struct rounding_case {
    int32_t sum;
    uint8_t ctrl;
    uint8_t asym;
    int32_t want;
};

TEST(NpuGemm, RoundingRightShiftAndAsymmetricOffset)
{
    const rounding_case cases[] = {
        {384, 3, 0, 2},  {383, 3, 0, 1},  {128, 3, 0, 1},   {127, 3, 0, 0},   {-1, 3, 0, 0},  {-128, 3, 0, 0},
        {-129, 3, 0, -1}, {-384, 3, 0, -1}, {384, 2, 0, 1},  {383, 2, 0, 1},  {128, 2, 0, 0}, {127, 2, 0, 0},
        {-1, 2, 0, -1},  {-128, 2, 0, -1}, {-129, 2, 0, -1}, {-384, 2, 0, -2}, {384, 3, 1, 512},
        // Bits 1 to 7 of the control byte are not read.
        {384, 0xFF, 0, 2}, {384, 0xFE, 0, 1},
    };
    for (const rounding_case &c : cases) {
        const s8 w = 1;
        const s32 x = c.sum;
        s32 out = 0x7777;
        npu_gemm_s32_s8_s32(1, 1, 1, &w, &x, &out, c.ctrl, 8, 4, true, 0, 0, c.asym);
        EXPECT_EQ(out, c.want) << "sum " << c.sum << " ctrl " << int(c.ctrl) << " asym " << int(c.asym);
    }
}

TEST(NpuGemm, EmptyDotProductKeepsTheRoundingOffset)
{
    s64 out[2] = {-1, -1};
    npu_gemm_s64_s8_s8(2, 1, 0, nullptr, nullptr, out, 3, 8, 4, true, 0, 0, 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    npu_gemm_s64_s8_s8(2, 1, 0, nullptr, nullptr, out, 3, 8, 4, true, 0, 0, 1);
    EXPECT_EQ(out[0], 128);
    EXPECT_EQ(out[1], 128);
}

TEST(NpuGemm, RoundingOffsetTakesPartInTheWrap)
{
    const s8 w = 1, x = 1;
    s64 out = 0;
    npu_gemm_s64_s8_s8(1, 1, 1, &w, &x, &out, 1, 40, 4, true, 0, 0, 1);
    EXPECT_EQ(out, -549755813887LL);
}

TEST(NpuGemm, FortyBitWrapAndSaturatedThirtyTwoBitOutput)
{
    const u16 w = 32768;
    const s32 x = 16777216;
    s64 o64 = 0;
    npu_gemm_s64_u16_s32(1, 1, 1, &w, &x, &o64, 0, 0, 4, true, 0, 0, 0);
    EXPECT_EQ(o64, -549755813888LL);
    npu_saturate_flag = 0;
    s32 o32 = 0;
    npu_gemm_s32_u16_s32(1, 1, 1, &w, &x, &o32, 0, 0, 4, true, 0, 0, 0);
    EXPECT_EQ(o32, INT32_MIN);
    EXPECT_EQ(npu_saturate_flag, 1);
}

TEST(NpuGemm, FourBitWeightModeWrapsOddRowsToThirtyTwoBits)
{
    const u16 w[2] = {32768, 32768};
    const s32 x = 65536;
    s64 out[2] = {};
    npu_gemm_s64_u16_s32(2, 1, 1, w, &x, out, 0, 0, 16, true, 0, 0, 0);
    EXPECT_EQ(out[0], 2147483648LL);
    EXPECT_EQ(out[1], -2147483648LL);
    npu_gemm_s64_u16_s32(2, 1, 1, w, &x, out, 0, 0, 4, true, 0, 0, 0);
    EXPECT_EQ(out[0], 2147483648LL);
    EXPECT_EQ(out[1], 2147483648LL);
}

TEST(NpuGemm, CircularRowWalk)
{
    const s8 w = 1;
    const s16 rows[4] = {10, 20, 30, 40};
    s32 out[3] = {-1, -1, -1};
    npu_gemm_s32_s8_s16(1, 3, 1, &w, rows, out, 0, 0, 4, true, 2, 1, 0);
    EXPECT_EQ(out[0], 20);
    EXPECT_EQ(out[1], 30);
    EXPECT_EQ(out[2], 10);
    // A start of N or more serves the first row only.
    s32 out2[2] = {-1, -1};
    npu_gemm_s32_s8_s16(1, 2, 1, &w, rows, out2, 0, 0, 4, true, 3, 0, 0);
    EXPECT_EQ(out2[0], 40);
    EXPECT_EQ(out2[1], 10);
}

TEST(NpuGemm, NoRowsTouchesNothing)
{
    s32 out = 99;
    npu_gemm_s32_s8_s16(4, 0, 4, nullptr, nullptr, &out, 3, 8, 4, true, 0, 0, 0);
    EXPECT_EQ(out, 99);
}

TEST(NpuGemm, NarrowUnsignedOutputs)
{
    const s8 w = 1;
    npu_saturate_flag = 0;
    const s32 sums16[2] = {-1, 70000};
    u16 o16[2] = {};
    npu_gemm_u16_s8_s32(1, 2, 1, &w, sums16, o16, 0, 0, 4, true, 0, 0, 0);
    EXPECT_EQ(o16[0], 65535);
    EXPECT_EQ(o16[1], 4464);
    EXPECT_EQ(npu_saturate_flag, 0);

    const s32 x = -5;
    u32 o32 = 0;
    npu_gemm_u32_s8_s32(1, 1, 1, &w, &x, &o32, 0, 0, 4, false, 0, 0, 0);
    EXPECT_EQ(o32, 4294967291u);
    const u16 w2 = 2;
    const u32 big = 2147483648u;
    npu_gemm_u32_u16_u32(1, 1, 1, &w2, &big, &o32, 0, 0, 4, true, 0, 0, 0);
    EXPECT_EQ(o32, 2147483647u);
    EXPECT_EQ(npu_saturate_flag, 1);
}

// Shift counts of 64 or more go through the 64-bit shifter, which counts
// modulo 64: with 64 the constant 2^63 vanishes in the first wrap and the
// final shift is by 0; with 65 the constant is 1 and the shift is by 1.
TEST(NpuGemm, ShiftCountsOfSixtyFourOrMoreCountModuloSixtyFour)
{
    const s8 w = 2;
    const s8 xs[2] = {3, -3};
    s64 out[2] = {};
    npu_gemm_s64_s8_s8(1, 2, 1, &w, xs, out, 1, 64, 4, true, 0, 0, 0);
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(out[1], -6);
    npu_gemm_s64_s8_s8(1, 2, 1, &w, xs, out, 1, 65, 4, true, 0, 0, 0);
    EXPECT_EQ(out[0], 3);   // (6 + 1) >> 1
    EXPECT_EQ(out[1], -3);  // (-6 + 1) >> 1
    npu_gemm_s64_s8_s8(1, 2, 1, &w, xs, out, 1, 64, 4, true, 0, 0, 1);
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(out[1], -6);
    npu_gemm_s64_s8_s8(1, 2, 1, &w, xs, out, 1, 255, 4, true, 0, 0, 1);
    EXPECT_EQ(out[0], 6);   // 2^62 vanishes in the wrap, no shift
    EXPECT_EQ(out[1], -6);
}

TEST(NpuGemm, DispatchTableHoldsEveryMemberAndNothingElse)
{
    unsigned found = 0;
    for (unsigned o = 0; o < KESU_ELEM_TYPE_COUNT; ++o)
        for (unsigned w = 0; w < KESU_ELEM_TYPE_COUNT; ++w)
            for (unsigned i = 0; i < KESU_ELEM_TYPE_COUNT; ++i) {
                const auto ot = kesu_elem_type(o), wt = kesu_elem_type(w), it = kesu_elem_type(i);
                const bool member = (ot == KESU_ELEM_S64 || ot == KESU_ELEM_S32 || ot == KESU_ELEM_U16 ||
                                     ot == KESU_ELEM_U32) &&
                                    (wt == KESU_ELEM_S8 || wt == KESU_ELEM_S16 || wt == KESU_ELEM_U8 ||
                                     wt == KESU_ELEM_U16) &&
                                    it != KESU_ELEM_S64;
                EXPECT_EQ(npu_gemm_kernel_lookup(ot, wt, it) != nullptr, member) << o << w << i;
                EXPECT_EQ(npu_gemm_msb_lsb_kernel_lookup(ot, wt, it) != nullptr, member) << o << w << i;
                found += member;
            }
    EXPECT_EQ(found, 96u);
    EXPECT_EQ(npu_gemm_kernel_lookup(KESU_ELEM_TYPE_COUNT, KESU_ELEM_S8, KESU_ELEM_S8), nullptr);

    // The table entry computes what the named entry point computes.
    const s8 w[2] = {3, -4};
    const u16 x[2] = {1000, 65535};
    s32 direct[1], via[1];
    npu_gemm_s32_s8_u16(1, 1, 2, w, x, direct, 3, 8, 4, true, 0, 0, 0);
    npu_gemm_kernel_lookup(KESU_ELEM_S32, KESU_ELEM_S8, KESU_ELEM_U16)(1, 1, 2, w, x, via, 3, 8, 4, true, 0, 0, 0);
    EXPECT_EQ(direct[0], via[0]);
    EXPECT_EQ(direct[0], (3000 - 4 * 65535 + 128) >> 8);
}

}  // namespace

// Tests of the byte-strided kernels: the two-row interleaved products against
// a plain product of the logical matrices packed by the test, the row-sum
// correction in both directions, and the region-of-interest products (whole
// and half activations) against a literal per-product wrap, with their walks,
// conversions and messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel_test_util.h"
#include "kesu_gemm_strided.h"
#include "npu_basic_op.h"

namespace {

using kt::rng;

// Copies bytes because the test buffers use odd offsets, where a typed store would be misaligned.
// The caller must keep off + sizeof(T) inside buf.
template <typename T>
void put(std::vector<uint8_t> &buf, int64_t off, T v)
{
    std::memcpy(buf.data() + off, &v, sizeof(T));
}

// Counterpart of put for reading an element at any byte offset.
template <typename T>
T get(const std::vector<uint8_t> &buf, int64_t off)
{
    T v;
    std::memcpy(&v, buf.data() + off, sizeof(T));
    return v;
}

// ---------------------------------------------------------------------------
// Interleaved products
// ---------------------------------------------------------------------------

template <typename TC, typename TA, typename TB, auto Fn>
void check_interleave(const char *name, uint64_t seed)
{
    rng g(seed);
    // Covers no rows, a lone last row, full pairs, and pairs followed by a lone row.
    const int Ms[] = {0, 1, 2, 3, 5};
    const int Ns[] = {0, 1, 3};
    // Covers empty, remainder-only, whole groups of four, and groups followed by one or two
    // leftover elements.
    const int Ks[] = {0, 1, 3, 4, 6, 9};
    for (int M : Ms)
        for (int N : Ns)
            for (int K : Ks) {
                // Logical A (M x K) and B (K x N).
                std::vector<TA> a(size_t(M) * K + 1);
                std::vector<TB> b(size_t(K) * N + 1);
                for (auto &e : a) e = kt::random_elem<TA>(g);
                for (auto &e : b) e = kt::random_elem<TB>(g);
                // Layout: odd base offsets and padded strides.
                const int asw = int(sizeof(TA)) + int(g() % 2);
                // A strides are in bytes. The element stride may exceed the element size by one
                // byte, and rows get up to four bytes of padding.
                const int ash = K * asw + int(g() % 5);
                const int bsh = int(sizeof(TB)) * (N + 1) + 1;  // rows of B, down a column
                const int bsw = int(sizeof(TB));
                // C strides count elements of TC, unlike the byte strides of A and B. A value of 2
                // leaves gaps between columns that must stay untouched.
                const int csw = 1 + int(g() % 2);
                const int csh = N * csw + 2;
                // Gaps hold 0xEE rather than zero, so a kernel that reads padding is likely to
                // give a wrong sum.
                std::vector<uint8_t> abuf(size_t(M + 1) * ash + 2 * size_t(K) * asw + 16, 0xEE);
                std::vector<uint8_t> bbuf(size_t(K + 1) * bsh + 16, 0xEE);
                // K2 is the part of K covered by whole groups of four; the remaining rem elements
                // of each row follow all the groups.
                const int K2 = K - K % 4, rem = K % 4;
                for (int p = 0; p < M / 2; ++p)
                    for (int k = 0; k < K; ++k) {
                        // Slot of element k of the even row, counted from the start of the pair.
                        // For K = 6, K2 is 4 and rem is 2: elements 0 to 3 take slots 0 to 3, and
                        // elements 4 and 5 take slots 8 and 9.
                        const int e0 = k < K2 ? 8 * (k / 4) + k % 4 : 2 * K2 + (k - K2);
                        // The odd row follows each group or remainder of the even row: for K = 6
                        // its elements take slots 4 to 7, then 10 and 11.
                        const int e1 = k < K2 ? 8 * (k / 4) + 4 + k % 4 : 2 * K2 + rem + (k - K2);
                        put(abuf, 1 + int64_t(2 * p) * ash + int64_t(e0) * asw, a[size_t(2 * p) * K + k]);
                        put(abuf, 1 + int64_t(2 * p) * ash + int64_t(e1) * asw, a[size_t(2 * p + 1) * K + k]);
                    }
                // The last row of an odd M has no partner and is stored plainly, with its elements
                // in order.
                if (M % 2)
                    for (int k = 0; k < K; ++k)
                        put(abuf, 1 + int64_t(M - 1) * ash + int64_t(k) * asw, a[size_t(M - 1) * K + k]);
                // B is not interleaved: k steps by bsh and j by bsw, from base offset 3.
                for (int k = 0; k < K; ++k)
                    for (int j = 0; j < N; ++j) put(bbuf, 3 + int64_t(k) * bsh + int64_t(j) * bsw, b[size_t(k) * N + j]);

                // The expected buffer starts as a copy of the output, so the comparison also
                // covers the gaps and the spare row that no product writes.
                std::vector<TC> c(size_t(M + 1) * csh + 4, TC(0x11)), want(c);
                for (int i = 0; i < M; ++i)
                    for (int j = 0; j < N; ++j) {
                        // Unsigned accumulation makes the wrap well defined where a signed sum
                        // could overflow.
                        uint64_t s = 0;
                        for (int k = 0; k < K; ++k) {
                            const int64_t pa = int64_t(a[size_t(i) * K + k]), pb = int64_t(b[size_t(k) * N + j]);
                            // For s32 outputs each product is reduced to 32 bits. For s64 the full
                            // product is kept, so the signedness of a 32-bit B element affects the
                            // result.
                            if (std::is_same_v<TC, s32>) s += uint32_t(uint32_t(pa) * uint32_t(pb));
                            else s += uint64_t(pa * pb);
                        }
                        want[size_t(i) * csh + size_t(j) * csw] = std::is_same_v<TC, s32> ? TC(int32_t(uint32_t(s)))
                                                                                          : TC(int64_t(s));
                    }
                // The base offsets 1 and 3 must match those used when packing the operands above.
                Fn(M, N, K, abuf.data() + 1, ash, asw, bbuf.data() + 3, bsh, bsw, c.data(), csh, csw);
                ASSERT_EQ(c, want) << name << " M=" << M << " N=" << N << " K=" << K;
            }
}

// The shared signature hides the element types, so the interleave and region-of-interest tables
// below can all use this type.
struct member {
    const char *name;
    void (*check)(const char *, uint64_t);
};

// One row per type triple. Name and function come from the same macro arguments, so the two cannot
// drift apart.
const member kInterleaveMembers[] = {
#define X(TC, TA, TB) \
    {"dw_igemm_interleave_" #TC "_" #TA "_" #TB, &check_interleave<TC, TA, TB, &dw_igemm_interleave_##TC##_##TA##_##TB>},
    KESU_STRIDED_GEMM_TYPE_TRIPLES(X)
#undef X
};

TEST(DwIgemmInterleave, EveryMemberMatchesPlainProductOfThePackedMatrices)
{
    // 48 is two C types times four A types times six B types. The check catches a list that lost
    // or gained a triple.
    ASSERT_EQ(std::size(kInterleaveMembers), 48u);
    uint64_t seed = 9000;
    for (const member &m : kInterleaveMembers) {
        SCOPED_TRACE(m.name);
        m.check(m.name, seed++);
        // ASSERT inside the check leaves just the helper, so the remaining kernels are skipped
        // here.
        if (HasFatalFailure()) return;
    }
}

TEST(DwIgemmInterleave, WrapAndExactProductKnownAnswers)
{
    const u16 a[2] = {65535, 65535};
    const u16 b[2] = {65535, 65535};
    s32 c32 = 0;
    // Each product 4294836225 is -131071 modulo 2^32, and two of them make -262142. The s64 kernel
    // below keeps the exact sum 8589672450.
    dw_igemm_interleave_s32_u16_u16(1, 1, 2, reinterpret_cast<const uint8_t *>(a), 4, 2,
                                    reinterpret_cast<const uint8_t *>(b), 2, 2, &c32, 1, 1);
    EXPECT_EQ(c32, -262142);
    s64 c64 = 0;
    dw_igemm_interleave_s64_u16_u16(1, 1, 2, reinterpret_cast<const uint8_t *>(a), 4, 2,
                                    reinterpret_cast<const uint8_t *>(b), 2, 2, &c64, 1, 1);
    EXPECT_EQ(c64, 8589672450LL);

    const uint8_t a8 = 0xFF;
    const u32 b32 = 4294967295u;
    // The byte 0xFF is -1 as s8. The 64-bit product with 4294967295 is -4294967295, while in 32
    // bits both factors are -1 and the product is 1.
    dw_igemm_interleave_s64_s8_u32(1, 1, 1, &a8, 1, 1, reinterpret_cast<const uint8_t *>(&b32), 4, 4, &c64, 1, 1);
    EXPECT_EQ(c64, -4294967295LL);
    dw_igemm_interleave_s32_s8_u32(1, 1, 1, &a8, 1, 1, reinterpret_cast<const uint8_t *>(&b32), 4, 4, &c32, 1, 1);
    EXPECT_EQ(c32, 1);

    // The layout example: M = 3, K = 6, B = identity-like column of ones.
    // Pair sequence 0.0 0.1 0.2 0.3 1.0 1.1 1.2 1.3 0.4 0.5 1.4 1.5, then row 2.
    const s8 seq[18] = {1, 2, 3, 4, 10, 20, 30, 40, 5, 6, 50, 60, 7, 7, 7, 7, 7, 7};
    const s8 ones[6] = {1, 1, 1, 1, 1, 1};
    s32 c[3] = {};
    // The pair takes 12 bytes, twice the row stride of 6, so row 2 starts at byte 12. With ones in
    // B, each output is the sum of one logical row.
    dw_igemm_interleave_s32_s8_s8(3, 1, 6, reinterpret_cast<const uint8_t *>(seq), 6, 1,
                                  reinterpret_cast<const uint8_t *>(ones), 1, 1, c, 1, 1);
    EXPECT_EQ(c[0], 21);
    EXPECT_EQ(c[1], 210);
    EXPECT_EQ(c[2], 42);
}

// ---------------------------------------------------------------------------
// Row-sum corrections
// ---------------------------------------------------------------------------

template <typename T, auto Fn>
void check_sum_row_col(const char *name, uint64_t seed)
{
    rng g(seed);
    for (int rep = 0; rep < 20; ++rep) {
        // Any of the three counts can be 0, in which case the destination must stay as it was.
        const int loop_1 = int(g() % 4), loop_2 = int(g() % 5), K = int(g() % 7);
        const bool by_column = g() & 1;
        // src: a matrix of loop_1 x K elements, walked by rows or by columns.
        const int elem = int(sizeof(T));
        // Source strides are in bytes: s1 leads to the next sum and s2 to the next term within it.
        // The column walk swaps their roles, and the extra 3 or 1 bytes break alignment.
        const int s1 = by_column ? elem : K * elem + 3;
        const int s2 = by_column ? loop_1 * elem + 1 : elem;
        std::vector<uint8_t> src(size_t(loop_1 + 1) * (K + 1) * (elem + 4) + 64);
        for (auto &e : src) e = uint8_t(g());
        // Destination strides count int32 elements. Each layout leaves one or two unused elements
        // between lines, which the final comparison also checks.
        const int d1 = by_column ? 1 : loop_2 + 1, d2 = by_column ? loop_1 + 2 : 1;
        std::vector<int32_t> dst(size_t(loop_1 + 2) * (loop_2 + 2) * 2 + 8);
        for (auto &e : dst) e = int32_t(g());
        std::vector<int32_t> want(dst);
        const int zero = kt::random_elem<int32_t>(g);
        for (int i = 0; i < loop_1; ++i) {
            uint32_t sum = 0;
            // Elements are widened by their own signedness and then summed modulo 2^32.
            for (int k = 0; k < K; ++k) sum += uint32_t(int32_t(get<T>(src, 1 + int64_t(i) * s1 + int64_t(k) * s2)));
            for (int j = 0; j < loop_2; ++j) {
                int32_t &d = want[size_t(i) * d1 + size_t(j) * d2];
                // The same correction, zero times the row sum, is taken from all loop_2 outputs of
                // the line. Unsigned arithmetic gives the wrap without signed overflow.
                d = int32_t(uint32_t(d) - uint32_t(zero) * sum);
            }
        }
        // The source pointer is const int8_t * for every element type, so the strides have to
        // carry the real element size.
        Fn(dst.data(), reinterpret_cast<const int8_t *>(src.data() + 1), loop_1, loop_2, K, d1, d2, s1, s2, zero);
        ASSERT_EQ(dst, want) << name;
    }
}

TEST(SumRowCol, EveryMemberMatchesPlainReference)
{
    check_sum_row_col<u8, &sum_row_col_u8>("sum_row_col_u8", 1);
    check_sum_row_col<s8, &sum_row_col_s8>("sum_row_col_s8", 2);
    check_sum_row_col<u16, &sum_row_col_u16>("sum_row_col_u16", 3);
    check_sum_row_col<s16, &sum_row_col_s16>("sum_row_col_s16", 4);
    check_sum_row_col<s32, &sum_row_col_s32>("sum_row_col_s32", 5);
}

TEST(SumRowCol, KnownAnswersAndNoOps)
{
    const int8_t line[3] = {0x01, 0x02, static_cast<int8_t>(0xFF)};
    int32_t dst[2] = {1000, 2000};
    // As u8 the bytes sum to 1 + 2 + 255 = 258, and 3 * 258 = 774. As s8 the last byte is -1, so
    // the sum is 2 and the correction 6.
    sum_row_col_u8(dst, line, 1, 2, 3, 2, 1, 3, 1, 3);
    EXPECT_EQ(dst[0], 1000 - 774);
    EXPECT_EQ(dst[1], 2000 - 774);
    int32_t dst2[2] = {1000, 2000};
    sum_row_col_s8(dst2, line, 1, 2, 3, 2, 1, 3, 1, 3);
    EXPECT_EQ(dst2[0], 994);
    EXPECT_EQ(dst2[1], 1994);
    int32_t keep[2] = {5, 6};
    // Four ways to change nothing: a zero factor, no terms, no outputs per line, and no lines.
    // With no lines the source may be null.
    sum_row_col_s8(keep, line, 1, 2, 3, 2, 1, 3, 1, 0);
    sum_row_col_s8(keep, line, 1, 2, 0, 2, 1, 3, 1, 3);
    sum_row_col_s8(keep, line, 1, 0, 3, 2, 1, 3, 1, 3);
    sum_row_col_s8(keep, nullptr, 0, 2, 3, 2, 1, 3, 1, 3);
    EXPECT_EQ(keep[0], 5);
    EXPECT_EQ(keep[1], 6);
}

// ---------------------------------------------------------------------------
// Region-of-interest products
// ---------------------------------------------------------------------------

struct roi_args {
    int M, N, K;
    // The starts may be N or more. r_shift also sets the rounding constant, and the reference
    // needs it below 64.
    uint8_t in0, out0, r_shift;
    // sgn picks the clamp range, w4 the 32-bit wrap on odd steps, and row_sum keeps the rounding
    // constant but skips the shift. lsb selects the upper half and overrides msb.
    bool sgn, w4, lsb, msb, row_sum;
};

// The upper half is sign-extended for signed types and the low half is zero-extended for all. An
// s8 of -1 gives -1 high and 65535 low; an s8 of 5 gives 0 and 5.
template <typename TB>
int64_t roi_half(TB v, bool upper)
{
    const int32_t v32 = std::is_signed_v<TB> ? int32_t(int64_t(v)) : int32_t(uint32_t(v));
    if (!upper) return int64_t(uint32_t(v32) & 0xFFFF);
    return std::is_signed_v<TB> ? int64_t(v32 >> 16) : int64_t(uint32_t(v32) >> 16);
}

// Literal reference of both families on plain row-major A (M x K) and B rows
// (K elements each); returns the number of "Overflow issue" notices expected.
template <typename TC, typename TA, typename TB, bool half>
int ref_roi(const roi_args &r, const std::vector<TA> &a, const std::vector<TB> &b, std::vector<TC> &c, int c_cols)
{
    int notices = 0;
    // The indices live outside the row loop, so the walk continues from one row of A to the next.
    // After N steps it is back at the start if the start was below N; otherwise the start serves
    // one output.
    uint16_t in_idx = r.in0, out_idx = r.out0;
    for (int i = 0; i < r.M; ++i)
        for (int j = 0; j < r.N; ++j) {
            // No control flag is involved: a non-zero r_shift is enough to add half of 2^r_shift.
            int64_t sum = r.r_shift ? (int64_t(1) << (r.r_shift - 1)) : 0;
            // The width depends on the step j, not on the C column written, and the two differ
            // when out0 is not 0.
            const int bits = (r.w4 && (j & 1)) ? 32 : 40;
            for (int k = 0; k < r.K; ++k) {
                const int64_t av = a[size_t(i) * r.K + k];
                // in_idx selects a full K-element row of the test's own B, whose rows cover the
                // larger of N and in0 + 1.
                const TB bv = b[size_t(in_idx) * r.K + k];
                int64_t term;
                if (!half) term = av * int64_t(bv);
                else if (r.lsb) term = av * roi_half(bv, true);
                else term = av * roi_half(bv, false);
                sum = kt::wrap_signed(sum + term, bits);
            }
            if (r.r_shift && !r.row_sum) sum >>= r.r_shift;
            TC v;
            // The unsigned clamp keeps values up to UINT32_MAX and stores their bit pattern in the
            // s32, so 3000000000 reads back as a negative number.
            if constexpr (std::is_same_v<TC, s32>)
                v = r.sgn ? s32(kt::clamp64(sum, INT32_MIN, INT32_MAX)) : s32(uint32_t(kt::clamp64(sum, 0, UINT32_MAX)));
            else v = sum;
            c[size_t(i) * c_cols + out_idx] = v;
            // Judged after the shift and before the clamp, against the signed 32-bit range, even
            // for s64 outputs and for unsigned clamping.
            notices += (sum < INT32_MIN || sum > INT32_MAX);
            // N cannot be 0 here, because the loop over j would not have been entered.
            in_idx = uint16_t((int32_t(in_idx) + 1) % r.N);
            out_idx = uint16_t((int32_t(out_idx) + 1) % r.N);
        }
    return notices;
}

// Runs one kernel of either family on random shapes. It compares the whole C buffer and requires
// the console to hold the expected notices and nothing else.
template <typename TC, typename TA, typename TB, bool half, auto Fn>
void check_roi(const char *name, uint64_t seed)
{
    rng g(seed);
    for (int rep = 0; rep < 40; ++rep) {
        roi_args r{};
        r.M = int(g() % 4);
        r.N = int(g() % 5);
        // K is at least 1, so a product always wraps the rounding constant into range and no
        // accumulator message can mix with the notices.
        r.K = int(1 + g() % 20);
        r.in0 = uint8_t(g() % (r.N + 3));
        r.out0 = uint8_t(g() % (r.N + 3));
        const uint8_t shifts[] = {0, 1, 8, 13, 31, 40};
        r.r_shift = shifts[g() % 6];
        r.sgn = g() & 1;
        r.w4 = g() & 1;
        r.lsb = g() & 1;
        // At least one half flag is set, since having neither would print an error for every
        // element.
        r.msb = !r.lsb || (g() & 1);
        r.row_sum = g() % 3 == 0;
        // Rows of B and columns of C must also cover a start index beyond N.
        const int rows_b = std::max<int>(r.in0 + 1, r.N);
        const int c_cols = std::max<int>(r.out0 + 1, r.N);
        std::vector<TA> a(size_t(r.M) * r.K + 1);
        std::vector<TB> b(size_t(rows_b) * r.K + 1);
        for (auto &e : a) e = kt::random_elem<TA>(g);
        for (auto &e : b) e = kt::random_elem<TB>(g);

        // Strided, unaligned copies: A rows padded, B stored column by column.
        const int asw = int(sizeof(TA)), ash = r.K * asw + 3;
        // Consecutive terms k lie bsh bytes apart and consecutive rows n lie bsw apart, so each
        // logical row runs down a column. The extra byte misaligns the wider types.
        const int bsh = int(sizeof(TB)) * rows_b + 1, bsw = int(sizeof(TB));
        std::vector<uint8_t> abuf(size_t(r.M + 1) * ash + 8), bbuf(size_t(r.K + 1) * bsh + 8);
        for (int i = 0; i < r.M; ++i)
            for (int k = 0; k < r.K; ++k) put(abuf, 1 + int64_t(i) * ash + int64_t(k) * asw, a[size_t(i) * r.K + k]);
        for (int n = 0; n < rows_b; ++n)
            for (int k = 0; k < r.K; ++k) put(bbuf, 1 + int64_t(n) * bsw + int64_t(k) * bsh, b[size_t(n) * r.K + k]);

        // At least one row is allocated, so the unchanged fill can be compared even when M is 0.
        std::vector<TC> c(size_t(std::max(r.M, 1)) * c_cols, TC(0x22)), want(c);
        const int notices = ref_roi<TC, TA, TB, half>(r, a, b, want, c_cols);
        kt::stdout_capture cap;
        // The families take different argument lists: the half products have lsb and msb before
        // row_sum. The branch is chosen at compile time, so the call that does not fit Fn is never
        // instantiated.
        if constexpr (half)
            Fn(r.M, r.N, r.K, abuf.data() + 1, ash, asw, bbuf.data() + 1, bsh, bsw, c.data(), c_cols, 1, r.in0, r.out0,
               r.r_shift, r.sgn, r.w4, r.lsb, r.msb, r.row_sum);
        else
            Fn(r.M, r.N, r.K, abuf.data() + 1, ash, asw, bbuf.data() + 1, bsh, bsw, c.data(), c_cols, 1, r.in0, r.out0,
               r.r_shift, r.sgn, r.w4, r.row_sum);
        const std::string printed = cap.take();
        ASSERT_EQ(c, want) << name << " M=" << r.M << " N=" << r.N << " K=" << r.K << " in0=" << int(r.in0)
                           << " out0=" << int(r.out0) << " r_shift=" << int(r.r_shift);
        ASSERT_EQ(kt::count_of(printed, "Overflow issue"), size_t(notices)) << name;
        // The exact length, together with the count above, shows that nothing but notices was
        // printed.
        ASSERT_EQ(printed.size(), notices * std::strlen("Overflow issue")) << name;
    }
}

// Whole-activation kernels, with half = false so that the reference multiplies full B elements.
const member kRoiMembers[] = {
#define X(TC, TA, TB) {"dw_igemm_roi_" #TC "_" #TA "_" #TB, &check_roi<TC, TA, TB, false, &dw_igemm_roi_##TC##_##TA##_##TB>},
    KESU_STRIDED_GEMM_TYPE_TRIPLES(X)
#undef X
};

// Half-activation kernels over the same type triples, with half = true.
const member kRoiHalfMembers[] = {
#define X(TC, TA, TB)                                   \
    {"dw_igemm_roi_lsb_msb_" #TC "_" #TA "_" #TB,       \
     &check_roi<TC, TA, TB, true, &dw_igemm_roi_lsb_msb_##TC##_##TA##_##TB>},
    KESU_STRIDED_GEMM_TYPE_TRIPLES(X)
#undef X
};

TEST(DwIgemmRoi, EveryMemberMatchesLiteralReference)
{
    uint64_t seed = 11000;
    for (const member &m : kRoiMembers) {
        SCOPED_TRACE(m.name);
        m.check(m.name, seed++);
        if (HasFatalFailure()) return;
    }
}

TEST(DwIgemmRoiLsbMsb, EveryMemberMatchesLiteralReference)
{
    uint64_t seed = 12000;
    for (const member &m : kRoiHalfMembers) {
        SCOPED_TRACE(m.name);
        m.check(m.name, seed++);
        if (HasFatalFailure()) return;
    }
}

// Lets operands of any element type be passed as the byte pointers the kernels take.
const uint8_t *bytes(const void *p) { return static_cast<const uint8_t *>(p); }

TEST(DwIgemmRoi, WalkUsesTheSameColumnsForEveryRow)
{
    // N = 4, in 2, out 1: every row of A uses B rows 2, 3, 0, 1 for C columns 1, 2, 3, 0.
    const s16 a[2] = {1, 10};
    const s16 b[4] = {100, 200, 300, 400};
    s32 c[8] = {};
    // Step 0 reads B row 2 and writes column 1, so c[1] is 300. The last step reads row 1 and
    // writes column 0, which is why c[0] is 200.
    dw_igemm_roi_s32_s16_s16(2, 4, 1, bytes(a), 2, 2, bytes(b), 2, 2, c, 4, 1, 2, 1, 0, true, false, false);
    const s32 want[8] = {200, 300, 400, 100, 2000, 3000, 4000, 1000};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c[i], want[i]) << i;

    // A start of N or more serves only the first output of the call.
    const s16 b6[6] = {100, 200, 300, 400, 500, 600};
    s32 c2[6] = {};
    // The first output reads row 5, then (5 + 1) % 3 gives row 0 and then row 1. The second row of
    // A carries on at row 2, so its outputs are 3000, 1000 and 2000.
    dw_igemm_roi_s32_s16_s16(2, 3, 1, bytes(a), 2, 2, bytes(b6), 2, 2, c2, 3, 1, 5, 0, 0, true, false, false);
    EXPECT_EQ(c2[0], 600);
    EXPECT_EQ(c2[1], 100);
    EXPECT_EQ(c2[2], 200);
    EXPECT_EQ(c2[3], 3000);
    EXPECT_EQ(c2[4], 1000);
    EXPECT_EQ(c2[5], 2000);
}

TEST(DwIgemmRoi, FortyBitWrapConversionsAndNotices)
{
    const u16 a = 256;
    const u32 b = 2147483648u;
    s64 c64 = 0;
    s32 c32 = 0;
    kt::stdout_capture cap;
    // 256 * 2147483648 is 2^39, which wraps to -2^39 in 40 bits. The s32 result then clamps to
    // INT32_MIN, or to 0 in the unsigned call.
    dw_igemm_roi_s64_u16_u32(1, 1, 1, bytes(&a), 2, 2, bytes(&b), 4, 4, &c64, 1, 1, 0, 0, 0, true, false, false);
    dw_igemm_roi_s32_u16_u32(1, 1, 1, bytes(&a), 2, 2, bytes(&b), 4, 4, &c32, 1, 1, 0, 0, 0, true, false, false);
    EXPECT_EQ(c64, -549755813888LL);
    EXPECT_EQ(c32, INT32_MIN);
    dw_igemm_roi_s32_u16_u32(1, 1, 1, bytes(&a), 2, 2, bytes(&b), 4, 4, &c32, 1, 1, 0, 0, 0, false, false, false);
    EXPECT_EQ(c32, 0);
    // All three calls give a notice, including the s64 one and the one clamped to 0.
    EXPECT_EQ(cap.take(), "Overflow issueOverflow issueOverflow issue");

    // K = 0: the bare rounding constant; r_shift 41 trips the 40-bit check.
    kt::stdout_capture cap2;
    // 2^40 trips the range check, but shifting it by 41 leaves 0, so no notice follows.
    dw_igemm_roi_s64_u8_u8(1, 1, 0, nullptr, 1, 1, nullptr, 1, 1, &c64, 1, 1, 0, 0, 41, true, false, false);
    EXPECT_EQ(c64, 0);
    EXPECT_EQ(cap2.take(), "ZUDE: ERROR: dw_igemm_roi_s64_u8_u8:247 40 Bit Accumualator Overflow occured, results "
                           "wont be accurate\n");
    kt::stdout_capture cap3;
    s64 c2[2] = {};
    // Row sums keep 2^32. Step 0 fits 40 bits and gives just the notice; step 1 is held to 32 bits
    // and prints the range message before its notice.
    dw_igemm_roi_s64_u8_u8(1, 2, 0, nullptr, 1, 1, nullptr, 1, 1, c2, 2, 1, 0, 0, 33, true, true, true);
    EXPECT_EQ(c2[0], 4294967296LL);
    EXPECT_EQ(c2[1], 4294967296LL);
    EXPECT_EQ(cap3.take(), "Overflow issueZUDE: ERROR: dw_igemm_roi_s64_u8_u8:241 32 Bit Accumualator Overflow occured "
                           "for 4 bit wgts, results wont be accurate\nOverflow issue");
}

TEST(DwIgemmRoi, RoundingAndRowSum)
{
    const u8 a = 2, b = 100;
    s32 c = 0;
    dw_igemm_roi_s32_u8_u8(1, 1, 1, &a, 1, 1, &b, 1, 1, &c, 1, 1, 0, 0, 8, true, false, false);
    EXPECT_EQ(c, 1);  // (200 + 128) >> 8
    // Row sums skip the shift, so the rounded value 200 + 128 is stored.
    dw_igemm_roi_s32_u8_u8(1, 1, 1, &a, 1, 1, &b, 1, 1, &c, 1, 1, 0, 0, 8, true, false, true);
    EXPECT_EQ(c, 328);
    // Nothing when M or N is 0.
    s32 untouched = 5;
    kt::stdout_capture cap;
    // With M or N at 0 the output must stay untouched and the console silent.
    dw_igemm_roi_s32_u8_u8(0, 3, 1, &a, 1, 1, &b, 1, 1, &untouched, 1, 1, 0, 0, 0, true, false, false);
    dw_igemm_roi_s32_u8_u8(3, 0, 1, &a, 1, 1, &b, 1, 1, &untouched, 1, 1, 0, 0, 0, true, false, false);
    EXPECT_EQ(cap.take(), "");
    EXPECT_EQ(untouched, 5);
}

TEST(DwIgemmRoiLsbMsb, HalfSelectionKnownAnswers)
{
    s32 c = 0;
    s64 d = 0;
    const u8 w200 = 200, act250 = 250;
    // An unsigned 8-bit activation has an empty upper half, so the product is 0.
    dw_igemm_roi_lsb_msb_s32_u8_u8(1, 1, 1, &w200, 1, 1, &act250, 1, 1, &c, 1, 1, 0, 0, 0, true, false, true, false,
                                   false);
    EXPECT_EQ(c, 0);
    const s8 m1 = -1, five = 5;
    // The low half of -1 is 65535, so -1 times it is -65535. With the upper half selected below,
    // -1 times -1 gives 1.
    dw_igemm_roi_lsb_msb_s64_s8_s8(1, 1, 1, bytes(&m1), 1, 1, bytes(&m1), 1, 1, &d, 1, 1, 0, 0, 0, true, false, false,
                                   true, false);
    EXPECT_EQ(d, -65535);
    dw_igemm_roi_lsb_msb_s64_s8_s8(1, 1, 1, bytes(&m1), 1, 1, bytes(&m1), 1, 1, &d, 1, 1, 0, 0, 0, true, false, true,
                                   false, false);
    EXPECT_EQ(d, 1);
    dw_igemm_roi_lsb_msb_s64_s8_s8(1, 1, 1, bytes(&m1), 1, 1, bytes(&five), 1, 1, &d, 1, 1, 0, 0, 0, true, false, true,
                                   false, false);
    EXPECT_EQ(d, 0);

    const u8 two = 2, three = 3;
    const s32 act = 0x12345678;
    // The upper half 0x1234 is 4660, doubled to 9320; the low half 0x5678 is 22136, doubled to
    // 44272. With both flags set the upper half is used.
    dw_igemm_roi_lsb_msb_s32_u8_s32(1, 1, 1, &two, 1, 1, bytes(&act), 4, 4, &c, 1, 1, 0, 0, 0, true, false, true, false,
                                    false);
    EXPECT_EQ(c, 9320);
    dw_igemm_roi_lsb_msb_s32_u8_s32(1, 1, 1, &two, 1, 1, bytes(&act), 4, 4, &c, 1, 1, 0, 0, 0, true, false, false, true,
                                    false);
    EXPECT_EQ(c, 44272);
    dw_igemm_roi_lsb_msb_s32_u8_s32(1, 1, 1, &two, 1, 1, bytes(&act), 4, 4, &c, 1, 1, 0, 0, 0, true, false, true, true,
                                    false);
    EXPECT_EQ(c, 9320);
    const s32 top = INT32_MIN;
    // The signed upper half of INT32_MIN is -32768, times 3 gives -98304.
    dw_igemm_roi_lsb_msb_s32_u8_s32(1, 1, 1, &three, 1, 1, bytes(&top), 4, 4, &c, 1, 1, 0, 0, 0, true, false, true,
                                    false, false);
    EXPECT_EQ(c, -98304);
    const u32 act2 = 0xFFFF0001u;
    // Here the activation is unsigned, so its upper half is 65535 and the result 196605. Its low
    // half is 1.
    dw_igemm_roi_lsb_msb_s32_u8_u32(1, 1, 1, &three, 1, 1, bytes(&act2), 4, 4, &c, 1, 1, 0, 0, 0, true, false, true,
                                    false, false);
    EXPECT_EQ(c, 196605);
    dw_igemm_roi_lsb_msb_s32_u8_u32(1, 1, 1, &three, 1, 1, bytes(&act2), 4, 4, &c, 1, 1, 0, 0, 0, true, false, false,
                                    true, false);
    EXPECT_EQ(c, 3);
}

TEST(DwIgemmRoiLsbMsb, WrapsRoundingAndConversions)
{
    kt::stdout_capture cap;
    for (int K : {128, 129}) {
        std::vector<u16> w(K, 65535);
        std::vector<u32> act(K, 0xFFFFFFFFu);
        s64 d = 0;
        s32 c = 0;
        // Each product is 65535 squared. 128 of them stay below 2^39 and the 129th wraps the sum
        // negative, so the s32 result jumps from INT32_MAX to INT32_MIN.
        dw_igemm_roi_lsb_msb_s64_u16_u32(1, 1, K, bytes(w.data()), 2, 2, bytes(act.data()), 4, 4, &d, 1, 1, 0, 0, 0,
                                         true, false, true, false, false);
        EXPECT_EQ(d, K == 128 ? 549739036800LL : -545477754751LL);
        dw_igemm_roi_lsb_msb_s32_u16_u32(1, 1, K, bytes(w.data()), 2, 2, bytes(act.data()), 4, 4, &c, 1, 1, 0, 0, 0,
                                         true, false, true, false, false);
        EXPECT_EQ(c, K == 128 ? INT32_MAX : INT32_MIN);
    }
    // Two values of K times two kernels, each with a sum outside 32 bits.
    EXPECT_EQ(kt::count_of(cap.take(), "Overflow issue"), 4u);

    // Odd steps wrap to 32 bits; the walk places step 0 in column 1 with out_row_start 1.
    const u16 w2[2] = {65535, 65535};
    const u16 b2[4] = {65535, 65535, 65535, 65535};
    s64 c2[2] = {};
    kt::stdout_capture cap2;
    // Step 0 keeps 2 * 4294836225 in 40 bits and lands in column 1. Step 1 wraps to -262142, which
    // fits 32 bits and therefore gives no notice.
    dw_igemm_roi_lsb_msb_s64_u16_u16(1, 2, 2, bytes(w2), 4, 2, bytes(b2), 2, 4, c2, 2, 1, 0, 1, 0, true, true, false,
                                     true, false);
    EXPECT_EQ(c2[1], 8589672450LL);
    EXPECT_EQ(c2[0], -262142);
    EXPECT_EQ(cap2.take(), "Overflow issue");

    s32 c = 0;
    const u8 two = 2, four = 4;
    // (2 * 4 + 8) >> 4 is 1; the row-sum call below skips the shift and returns 16.
    dw_igemm_roi_lsb_msb_s32_u8_u8(1, 1, 1, &two, 1, 1, &four, 1, 1, &c, 1, 1, 0, 0, 4, true, false, false, true, false);
    EXPECT_EQ(c, 1);
    dw_igemm_roi_lsb_msb_s32_u8_u8(1, 1, 1, &two, 1, 1, &four, 1, 1, &c, 1, 1, 0, 0, 4, true, false, false, true, true);
    EXPECT_EQ(c, 16);
    const s8 m3 = -3, five = 5;
    // (-15 + 1) >> 1 is -7: the shift is arithmetic.
    dw_igemm_roi_lsb_msb_s32_s8_s8(1, 1, 1, bytes(&m3), 1, 1, bytes(&five), 1, 1, &c, 1, 1, 0, 0, 1, true, false, false,
                                   true, false);
    EXPECT_EQ(c, -7);

    // The rounding constant 2^39 wraps with the first product.
    const u8 three = 3;
    s64 d = 0;
    // 2^39 + 6 wraps to -2^39 + 6, and the shift by 40 gives -1. With K = 0 nothing wraps, so 2^39
    // >> 40 is 0.
    dw_igemm_roi_lsb_msb_s64_u8_u8(1, 1, 1, &two, 1, 1, &three, 1, 1, &d, 1, 1, 0, 0, 40, true, false, false, true,
                                   false);
    EXPECT_EQ(d, -1);
    dw_igemm_roi_lsb_msb_s64_u8_u8(1, 1, 0, &two, 1, 1, &three, 1, 1, &d, 1, 1, 0, 0, 40, true, false, false, true,
                                   false);
    EXPECT_EQ(d, 0);

    // Shift counts of 64 or more go through the 64-bit shifter, which counts
    // modulo 64: with 64 the constant 2^63 vanishes in the first wrap and the
    // shift is by 0; with 65 the constant is 1 and the shift is by 1.
    dw_igemm_roi_lsb_msb_s64_u8_u8(1, 1, 1, &two, 1, 1, &three, 1, 1, &d, 1, 1, 0, 0, 64, true, false, false, true,
                                   false);
    EXPECT_EQ(d, 6);
    dw_igemm_roi_lsb_msb_s64_u8_u8(1, 1, 1, &two, 1, 1, &three, 1, 1, &d, 1, 1, 0, 0, 65, true, false, false, true,
                                   false);
    EXPECT_EQ(d, 3);
    dw_igemm_roi_lsb_msb_s64_u8_u8(1, 1, 1, &two, 1, 1, &three, 1, 1, &d, 1, 1, 0, 0, 65, true, false, false, true,
                                   true);
    EXPECT_EQ(d, 7);  // row sums keep the constant and skip the shift

    const s16 m5 = -5;
    const u16 seven = 7;
    kt::stdout_capture cap3;
    // -35 clamps to 0 in the unsigned range, but no notice appears because the sum itself fits the
    // signed 32-bit range.
    dw_igemm_roi_lsb_msb_s32_s16_u16(1, 1, 1, bytes(&m5), 2, 2, bytes(&seven), 2, 2, &c, 1, 1, 0, 0, 0, false, false,
                                     false, true, false);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(cap3.take(), "");
    kt::stdout_capture cap4;
    const u16 w6 = 60000;
    const u32 act5 = 50000;
    // 60000 * 50000 = 3000000000 fits the unsigned range and is stored as its bit pattern, while
    // the signed call below clamps to INT32_MAX. Both exceed INT32_MAX and give a notice.
    dw_igemm_roi_lsb_msb_s32_u16_u32(1, 1, 1, bytes(&w6), 2, 2, bytes(&act5), 4, 4, &c, 1, 1, 0, 0, 0, false, false,
                                     false, true, false);
    EXPECT_EQ(uint32_t(c), 3000000000u);
    dw_igemm_roi_lsb_msb_s32_u16_u32(1, 1, 1, bytes(&w6), 2, 2, bytes(&act5), 4, 4, &c, 1, 1, 0, 0, 0, true, false,
                                     false, true, false);
    EXPECT_EQ(c, INT32_MAX);
    EXPECT_EQ(cap4.take(), "Overflow issueOverflow issue");
}

TEST(DwIgemmRoiLsbMsb, WalkAndMessages)
{
    const u16 w[2] = {1, 10};
    const u16 b[5] = {100, 200, 300, 400, 500};
    s32 c[6] = {};
    // Step 0 reads row 1 and writes column 2, then the output wraps to column 0. The second row of
    // A repeats the same pattern.
    dw_igemm_roi_lsb_msb_s32_u16_u16(2, 3, 1, bytes(w), 2, 2, bytes(b), 2, 2, c, 3, 1, 1, 2, 0, true, false, false,
                                     true, false);
    const s32 want[6] = {300, 100, 200, 3000, 1000, 2000};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c[i], want[i]) << i;
    // Start 4 is read once, then the walk goes on at (4 + 1) % 3 = 2. The second row of A begins
    // at row 1, so its outputs are 2000, 3000 and 1000.
    dw_igemm_roi_lsb_msb_s32_u16_u16(2, 3, 1, bytes(w), 2, 2, bytes(b), 2, 2, c, 3, 1, 4, 0, 0, true, false, false,
                                     true, false);
    const s32 want2[6] = {500, 300, 100, 2000, 3000, 1000};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c[i], want2[i]) << i;

    const u8 two = 2, three = 3;
    s64 d = 0;
    {
        kt::stdout_capture cap;
        dw_igemm_roi_lsb_msb_s64_u8_u8(1, 1, 0, &two, 1, 1, &three, 1, 1, &d, 1, 1, 0, 0, 41, true, false, false, true,
                                       false);
        EXPECT_EQ(d, 0);
        EXPECT_EQ(cap.take(), "ZUDE: ERROR: dw_igemm_roi_lsb_msb_s64_u8_u8:346 40 Bit Accumualator Overflow occured, "
                              "results wont be accurate\n");
    }
    {
        kt::stdout_capture cap;
        // Without the shift 2^40 stays in the result, so the range message is followed by a
        // notice.
        dw_igemm_roi_lsb_msb_s64_u8_u8(1, 1, 0, &two, 1, 1, &three, 1, 1, &d, 1, 1, 0, 0, 41, true, false, false, true,
                                       true);
        EXPECT_EQ(d, 1099511627776LL);
        EXPECT_EQ(cap.take(), "ZUDE: ERROR: dw_igemm_roi_lsb_msb_s64_u8_u8:346 40 Bit Accumualator Overflow occured, "
                              "results wont be accurate\nOverflow issue");
    }
    {
        kt::stdout_capture cap;
        s64 d2[2] = {};
        dw_igemm_roi_lsb_msb_s64_u8_u8(1, 2, 0, &two, 1, 1, &three, 1, 1, d2, 2, 1, 0, 0, 33, true, true, false, true,
                                       true);
        EXPECT_EQ(d2[0], 4294967296LL);
        EXPECT_EQ(cap.take(), "Overflow issueZUDE: ERROR: dw_igemm_roi_lsb_msb_s64_u8_u8:340 32 Bit Accumualator "
                              "Overflow occured for 4 bit wgts, results wont be accurate\nOverflow issue");
    }
    {
        const u8 ab[2] = {1, 1};
        kt::stdout_capture cap;
        s32 c1 = 9;
        // With neither flag set each of the two elements prints an error and adds nothing, and the
        // rounding constant 4 shifted right by 3 leaves 0.
        dw_igemm_roi_lsb_msb_s32_u8_u8(1, 1, 2, ab, 1, 1, ab, 1, 1, &c1, 1, 1, 0, 0, 3, true, false, false, false,
                                       false);
        EXPECT_EQ(c1, 0);
        EXPECT_EQ(cap.take(), "ZUDE: ERROR: dw_igemm_roi_lsb_msb_s32_u8_u8:329 LSb / MSB drop bit error\n"
                              "ZUDE: ERROR: dw_igemm_roi_lsb_msb_s32_u8_u8:329 LSb / MSB drop bit error\n");
    }
}

// Walks every combination of element types and expects a kernel in all three tables exactly for
// the supported triples, and null for the rest.
TEST(StridedKernels, DispatchTablesHoldEveryMember)
{
    unsigned n = 0;
    for (unsigned c = 0; c < KESU_ELEM_TYPE_COUNT; ++c)
        for (unsigned a = 0; a < KESU_ELEM_TYPE_COUNT; ++a)
            for (unsigned b = 0; b < KESU_ELEM_TYPE_COUNT; ++b) {
                const auto ct = kesu_elem_type(c), at = kesu_elem_type(a), bt = kesu_elem_type(b);
                // C must be s32 or s64, A an 8- or 16-bit type, and B any listed type but s64.
                const bool member = (ct == KESU_ELEM_S32 || ct == KESU_ELEM_S64) &&
                                    (at == KESU_ELEM_S8 || at == KESU_ELEM_U8 || at == KESU_ELEM_S16 ||
                                     at == KESU_ELEM_U16) &&
                                    bt != KESU_ELEM_S64;
                EXPECT_EQ(dw_igemm_interleave_kernel_lookup(ct, at, bt) != nullptr, member);
                EXPECT_EQ(dw_igemm_roi_kernel_lookup(ct, at, bt) != nullptr, member);
                EXPECT_EQ(dw_igemm_roi_lsb_msb_kernel_lookup(ct, at, bt) != nullptr, member);
                n += member;
            }
    EXPECT_EQ(n, 48u);
    EXPECT_NE(sum_row_col_kernel_lookup(KESU_ELEM_S32), nullptr);
    // The row-sum table has no entry for u32 or s64, so callers must be ready for null.
    EXPECT_EQ(sum_row_col_kernel_lookup(KESU_ELEM_U32), nullptr);
    EXPECT_EQ(sum_row_col_kernel_lookup(KESU_ELEM_S64), nullptr);
}

}  // namespace

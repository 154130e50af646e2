// Exact dot products for the matrix-multiply kernels.
//
// The accelerator wraps its accumulator to 40 (or 32) bits after every
// product. Wrapping is reduction modulo 2^40, so the accumulator after the
// last product equals the whole sum of the products, taken modulo 2^64 and
// wrapped once: the engines here deliver that sum modulo 2^64 and the kernels
// wrap it once per output. That keeps the per-product loop free of the
// wrap and lets it run on vector units.
//
// Engines:
// - 16-bit multiply-add (SSE2 and AVX2): when one operand is 8 bits wide and the
//   other at most 16 bits, both fit a signed 16-bit lane (an unsigned 16-bit
//   operand after subtracting 32768, corrected with 32768 times the sum of
//   the other operand), pairs of products are summed into 32-bit lanes, and the
//   lanes are emptied into the 64-bit total before they can overflow.
// - Plain: 64-bit products summed modulo 2^64, for every other type pair.
// All engines give identical bits; the tests compare them with a literal
// per-product wrap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "kesu_sim_types.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESU_KERNELS_X86 1
#endif

namespace kesu_kernels {

// Rows of weights processed against one input row per engine call.
constexpr uint32 DOT_ROW_BLOCK = 4;

// Sum over k < K of w[k]·x[k] for `rows` consecutive weight rows (row r at
// w + r·K), modulo 2^64, into res[0 .. rows-1].
template <typename W, typename I>
using dot_block_fn = void (*)(const W *w, uint32 K, const I *x, uint32 rows, uint64 *res);

template <typename W, typename I>
void dot_block_plain(const W *w, uint32 K, const I *x, uint32 rows, uint64 *res)
{
    for (uint32 r = 0; r < rows; ++r) {
        const W *wr = w + static_cast<size_t>(r) * K;
        uint64 s = 0;
        for (uint32 k = 0; k < K; ++k) s += static_cast<uint64>(static_cast<int64>(wr[k]) * static_cast<int64>(x[k]));
        res[r] = s;
    }
}

// Whether a type pair can use the 16-bit multiply-add engines.
template <typename W, typename I>
constexpr bool madd16_eligible = std::is_integral_v<W> && std::is_integral_v<I> && sizeof(W) <= 2 &&
                                 sizeof(I) <= 2 && (sizeof(W) == 1 || sizeof(I) == 1);

// Largest magnitude of an element after it is mapped into a signed 16-bit lane.
template <typename T>
constexpr int64 lane16_magnitude()
{
    if constexpr (sizeof(T) == 1) return std::is_signed_v<T> ? 128 : 255;
    else return 32768;
}

// Multiply-add steps (each adds one pair of products to every 32-bit lane)
// after which the lanes must be emptied.
template <typename W, typename I>
constexpr uint32 madd16_flush_steps()
{
    const int64 pair = 2 * lane16_magnitude<W>() * lane16_magnitude<I>();
    return static_cast<uint32>(std::min<int64>(INT32_MAX / pair, 1 << 20));
}

template <typename T>
constexpr bool biased16 = std::is_same_v<T, u16>;

#if defined(KESU_KERNELS_X86)

// ---------------------------------------------------------------------------
// SSE2: 8 elements per step.
// ---------------------------------------------------------------------------

template <typename T>
inline __m128i load8_lane16_sse2(const T *p)
{
    if constexpr (std::is_same_v<T, s8>) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
    } else if constexpr (std::is_same_v<T, u8>) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        return _mm_unpacklo_epi8(v, _mm_setzero_si128());
    } else if constexpr (std::is_same_v<T, s16>) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    } else {
        static_assert(std::is_same_v<T, u16>);
        return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)),
                             _mm_set1_epi16(static_cast<short>(0x8000)));
    }
}

inline int64 hsum_epi32_sse2(__m128i v)
{
    alignas(16) int32 lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), v);
    return int64(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
}

template <typename W, typename I, uint32 R>
inline void dot_rows_madd16_sse2(const W *w, uint32 K, const I *x, uint64 *res)
{
    constexpr uint32 V = 8;
    constexpr uint32 F = madd16_flush_steps<W, I>();
    const uint32 Kv = K - K % V;
    const __m128i ones = _mm_set1_epi16(1);
    uint64 total[R] = {};
    uint32 k = 0;
    while (k < Kv) {
        const uint32 steps = std::min<uint32>((Kv - k) / V, F);
        __m128i acc[R], corr[R];
        for (uint32 r = 0; r < R; ++r) acc[r] = corr[r] = _mm_setzero_si128();
        for (uint32 s = 0; s < steps; ++s, k += V) {
            const __m128i xv = load8_lane16_sse2(x + k);
            for (uint32 r = 0; r < R; ++r) {
                const __m128i wv = load8_lane16_sse2(w + static_cast<size_t>(r) * K + k);
                acc[r] = _mm_add_epi32(acc[r], _mm_madd_epi16(wv, xv));
                if constexpr (biased16<I>) corr[r] = _mm_add_epi32(corr[r], _mm_madd_epi16(wv, ones));
                if constexpr (biased16<W>) corr[r] = _mm_add_epi32(corr[r], _mm_madd_epi16(xv, ones));
            }
        }
        for (uint32 r = 0; r < R; ++r) {
            total[r] += static_cast<uint64>(hsum_epi32_sse2(acc[r]));
            if constexpr (biased16<I> || biased16<W>) total[r] += static_cast<uint64>(hsum_epi32_sse2(corr[r]) * 32768);
        }
    }
    for (uint32 r = 0; r < R; ++r) {
        const W *wr = w + static_cast<size_t>(r) * K;
        for (uint32 kk = Kv; kk < K; ++kk) total[r] += static_cast<uint64>(int64(wr[kk]) * int64(x[kk]));
        res[r] = total[r];
    }
}

template <typename W, typename I>
void dot_block_madd16_sse2(const W *w, uint32 K, const I *x, uint32 rows, uint64 *res)
{
    if (rows == DOT_ROW_BLOCK) {
        dot_rows_madd16_sse2<W, I, DOT_ROW_BLOCK>(w, K, x, res);
        return;
    }
    for (uint32 r = 0; r < rows; ++r) dot_rows_madd16_sse2<W, I, 1>(w + static_cast<size_t>(r) * K, K, x, res + r);
}

// ---------------------------------------------------------------------------
// AVX2: 16 elements per step.
// ---------------------------------------------------------------------------

template <typename T>
__attribute__((target("avx2"))) inline __m256i load16_lane16_avx2(const T *p)
{
    if constexpr (std::is_same_v<T, s8>) {
        return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    } else if constexpr (std::is_same_v<T, u8>) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    } else if constexpr (std::is_same_v<T, s16>) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    } else {
        static_assert(std::is_same_v<T, u16>);
        return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)),
                                _mm256_set1_epi16(static_cast<short>(0x8000)));
    }
}

__attribute__((target("avx2"))) inline int64 hsum_epi32_avx2(__m256i v)
{
    alignas(32) int32 lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), v);
    int64 s = 0;
    for (int i = 0; i < 8; ++i) s += lanes[i];
    return s;
}

template <typename W, typename I, uint32 R>
__attribute__((target("avx2"))) inline void dot_rows_madd16_avx2(const W *w, uint32 K, const I *x, uint64 *res)
{
    constexpr uint32 V = 16;
    constexpr uint32 F = madd16_flush_steps<W, I>();
    const uint32 Kv = K - K % V;
    const __m256i ones = _mm256_set1_epi16(1);
    uint64 total[R] = {};
    uint32 k = 0;
    while (k < Kv) {
        const uint32 steps = std::min<uint32>((Kv - k) / V, F);
        __m256i acc[R], corr[R];
        for (uint32 r = 0; r < R; ++r) acc[r] = corr[r] = _mm256_setzero_si256();
        for (uint32 s = 0; s < steps; ++s, k += V) {
            const __m256i xv = load16_lane16_avx2(x + k);
            for (uint32 r = 0; r < R; ++r) {
                const __m256i wv = load16_lane16_avx2(w + static_cast<size_t>(r) * K + k);
                acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(wv, xv));
                if constexpr (biased16<I>) corr[r] = _mm256_add_epi32(corr[r], _mm256_madd_epi16(wv, ones));
                if constexpr (biased16<W>) corr[r] = _mm256_add_epi32(corr[r], _mm256_madd_epi16(xv, ones));
            }
        }
        for (uint32 r = 0; r < R; ++r) {
            total[r] += static_cast<uint64>(hsum_epi32_avx2(acc[r]));
            if constexpr (biased16<I> || biased16<W>) total[r] += static_cast<uint64>(hsum_epi32_avx2(corr[r]) * 32768);
        }
    }
    for (uint32 r = 0; r < R; ++r) {
        const W *wr = w + static_cast<size_t>(r) * K;
        for (uint32 kk = Kv; kk < K; ++kk) total[r] += static_cast<uint64>(int64(wr[kk]) * int64(x[kk]));
        res[r] = total[r];
    }
}

template <typename W, typename I>
__attribute__((target("avx2"))) void dot_block_madd16_avx2(const W *w, uint32 K, const I *x, uint32 rows, uint64 *res)
{
    if (rows == DOT_ROW_BLOCK) {
        dot_rows_madd16_avx2<W, I, DOT_ROW_BLOCK>(w, K, x, res);
        return;
    }
    for (uint32 r = 0; r < rows; ++r) dot_rows_madd16_avx2<W, I, 1>(w + static_cast<size_t>(r) * K, K, x, res + r);
}

// R weight rows against two input rows at once: every weight vector is loaded
// and widened once for both input rows, which halves the weight traffic of the
// single-row form. Types with a biased 16-bit lane (u16) keep the single-row
// form, whose correction sums would not fit the registers.
template <typename W, typename I, uint32 R>
__attribute__((target("avx2"))) inline void dot_rows2_madd16_avx2(const W *w, uint32 K, const I *x0, const I *x1,
                                                                  uint64 *res0, uint64 *res1)
{
    static_assert(!biased16<W> && !biased16<I>);
    constexpr uint32 V = 16;
    constexpr uint32 F = madd16_flush_steps<W, I>();
    const uint32 Kv = K - K % V;
    uint64 total0[R] = {}, total1[R] = {};
    uint32 k = 0;
    while (k < Kv) {
        const uint32 steps = std::min<uint32>((Kv - k) / V, F);
        __m256i acc0[R], acc1[R];
#pragma GCC unroll 8
        for (uint32 r = 0; r < R; ++r) acc0[r] = acc1[r] = _mm256_setzero_si256();
        for (uint32 s = 0; s < steps; ++s, k += V) {
            const __m256i xv0 = load16_lane16_avx2(x0 + k);
            const __m256i xv1 = load16_lane16_avx2(x1 + k);
            // Unrolled, so that the accumulators stay in registers.
#pragma GCC unroll 8
            for (uint32 r = 0; r < R; ++r) {
                const __m256i wv = load16_lane16_avx2(w + static_cast<size_t>(r) * K + k);
                acc0[r] = _mm256_add_epi32(acc0[r], _mm256_madd_epi16(wv, xv0));
                acc1[r] = _mm256_add_epi32(acc1[r], _mm256_madd_epi16(wv, xv1));
            }
        }
        for (uint32 r = 0; r < R; ++r) {
            total0[r] += static_cast<uint64>(hsum_epi32_avx2(acc0[r]));
            total1[r] += static_cast<uint64>(hsum_epi32_avx2(acc1[r]));
        }
    }
    for (uint32 r = 0; r < R; ++r) {
        const W *wr = w + static_cast<size_t>(r) * K;
        for (uint32 kk = Kv; kk < K; ++kk) {
            total0[r] += static_cast<uint64>(int64(wr[kk]) * int64(x0[kk]));
            total1[r] += static_cast<uint64>(int64(wr[kk]) * int64(x1[kk]));
        }
        res0[r] = total0[r];
        res1[r] = total1[r];
    }
}

// The lane sums of four accumulators, widened to 64 bits: lane r of the result
// is the sum of the eight 32-bit lanes of a[r]. Exact only while every such sum
// fits 32 bits; the pairwise additions never exceed the final sum's bound.
__attribute__((target("avx2"))) inline __m256i hsum4_epi32_to_epi64_avx2(__m256i a, __m256i b, __m256i c,
                                                                          __m256i d)
{
    const __m256i ab = _mm256_hadd_epi32(a, b);  // pair sums: a a b b | a a b b
    const __m256i cd = _mm256_hadd_epi32(c, d);
    const __m256i abcd = _mm256_hadd_epi32(ab, cd);  // a b c d in each 128-bit half
    const __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(abcd), _mm256_extracti128_si256(abcd, 1));
    return _mm256_cvtepi32_epi64(sum);
}

// Multiply-add steps after which the eight lanes of an accumulator still sum
// within 32 bits.
template <typename W, typename I>
constexpr uint32 madd16_hsum32_steps()
{
    return std::max<uint32>(madd16_flush_steps<W, I>() / 8, 1);
}

// The four-row, two-input-row block for short rows (at most
// madd16_hsum32_steps vector steps): one run of multiply-adds, then the lanes
// of all four accumulators are summed at once in 32 bits. Short-depth jobs
// spend as much on emptying the lanes as on the multiply-adds.
template <typename W, typename I>
__attribute__((target("avx2"))) inline void dot_rows2x4_short_madd16_avx2(const W *w, uint32 K, const I *x0,
                                                                          const I *x1, uint64 *res0, uint64 *res1)
{
    static_assert(!biased16<W> && !biased16<I>);
    constexpr uint32 V = 16;
    const uint32 Kv = K - K % V;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    __m256i b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    const W *w0 = w, *w1 = w + K, *w2 = w + 2 * size_t(K), *w3 = w + 3 * size_t(K);
    for (uint32 k = 0; k < Kv; k += V) {
        const __m256i xv0 = load16_lane16_avx2(x0 + k);
        const __m256i xv1 = load16_lane16_avx2(x1 + k);
        __m256i wv = load16_lane16_avx2(w0 + k);
        a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(wv, xv0));
        b0 = _mm256_add_epi32(b0, _mm256_madd_epi16(wv, xv1));
        wv = load16_lane16_avx2(w1 + k);
        a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(wv, xv0));
        b1 = _mm256_add_epi32(b1, _mm256_madd_epi16(wv, xv1));
        wv = load16_lane16_avx2(w2 + k);
        a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(wv, xv0));
        b2 = _mm256_add_epi32(b2, _mm256_madd_epi16(wv, xv1));
        wv = load16_lane16_avx2(w3 + k);
        a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(wv, xv0));
        b3 = _mm256_add_epi32(b3, _mm256_madd_epi16(wv, xv1));
    }
    alignas(32) int64 s0[4], s1[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(s0), hsum4_epi32_to_epi64_avx2(a0, a1, a2, a3));
    _mm256_store_si256(reinterpret_cast<__m256i *>(s1), hsum4_epi32_to_epi64_avx2(b0, b1, b2, b3));
    for (uint32 r = 0; r < 4; ++r) {
        const W *wr = w + static_cast<size_t>(r) * K;
        uint64 t0 = static_cast<uint64>(s0[r]), t1 = static_cast<uint64>(s1[r]);
        for (uint32 kk = Kv; kk < K; ++kk) {
            t0 += static_cast<uint64>(int64(wr[kk]) * int64(x0[kk]));
            t1 += static_cast<uint64>(int64(wr[kk]) * int64(x1[kk]));
        }
        res0[r] = t0;
        res1[r] = t1;
    }
}

template <typename W, typename I>
__attribute__((target("avx2"))) void dot_pair_madd16_avx2(const W *w, uint32 K, const I *x0, const I *x1,
                                                          uint32 rows, uint64 *res0, uint64 *res1)
{
    if constexpr (biased16<W> || biased16<I>) {
        dot_block_madd16_avx2<W, I>(w, K, x0, rows, res0);
        dot_block_madd16_avx2<W, I>(w, K, x1, rows, res1);
    } else if (rows == DOT_ROW_BLOCK && K / 16 <= madd16_hsum32_steps<W, I>()) {
        dot_rows2x4_short_madd16_avx2<W, I>(w, K, x0, x1, res0, res1);
    } else if (rows == DOT_ROW_BLOCK) {
        dot_rows2_madd16_avx2<W, I, DOT_ROW_BLOCK>(w, K, x0, x1, res0, res1);
    } else {
        for (uint32 r = 0; r < rows; ++r) {
            const size_t off = static_cast<size_t>(r) * K;
            dot_rows2_madd16_avx2<W, I, 1>(w + off, K, x0, x1, res0 + r, res1 + r);
        }
    }
}

inline bool cpu_has_avx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

#endif  // KESU_KERNELS_X86

// Sum over k < K of w[k]·x0[k] and of w[k]·x1[k] for `rows` consecutive
// weight rows, modulo 2^64, into res0 and res1: two input rows in one pass
// over the weights.
template <typename W, typename I>
using dot_pair_fn = void (*)(const W *w, uint32 K, const I *x0, const I *x1, uint32 rows, uint64 *res0,
                             uint64 *res1);

// Engine selection, once per kernel call.
enum class dot_engine { plain, madd16_sse2, madd16_avx2 };

template <typename W, typename I>
dot_block_fn<W, I> select_dot_block(dot_engine want = dot_engine::madd16_avx2)
{
#if defined(KESU_KERNELS_X86)
    if constexpr (madd16_eligible<W, I>) {
        if (want == dot_engine::madd16_avx2 && cpu_has_avx2()) return &dot_block_madd16_avx2<W, I>;
        if (want != dot_engine::plain) return &dot_block_madd16_sse2<W, I>;
    }
#else
    (void)want;
#endif
    return &dot_block_plain<W, I>;
}

// The two-row form of an engine: the AVX2 engine's own, else the chosen
// single-row engine run once per input row.
template <typename W, typename I, dot_block_fn<W, I> One>
void dot_pair_by_rows(const W *w, uint32 K, const I *x0, const I *x1, uint32 rows, uint64 *res0, uint64 *res1)
{
    One(w, K, x0, rows, res0);
    One(w, K, x1, rows, res1);
}

template <typename W, typename I>
dot_pair_fn<W, I> select_dot_pair(dot_engine want = dot_engine::madd16_avx2)
{
#if defined(KESU_KERNELS_X86)
    if constexpr (madd16_eligible<W, I>) {
        if (want == dot_engine::madd16_avx2 && cpu_has_avx2()) return &dot_pair_madd16_avx2<W, I>;
        if (want != dot_engine::plain) return &dot_pair_by_rows<W, I, &dot_block_madd16_sse2<W, I>>;
    }
#else
    (void)want;
#endif
    return &dot_pair_by_rows<W, I, &dot_block_plain<W, I>>;
}

}  // namespace kesu_kernels

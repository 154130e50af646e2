// Typed product kernels and row-sum corrections of the matrix-product front
// end.
//
// Exactness: every sum is the exact 64-bit sum of exact products. For operand
// pairs of at most 16 bits with one 8-bit side, a product is at most 2^22 in
// magnitude, so any 32-bit sum of at most kChunk (< 2^9) of them cannot
// overflow, whatever the order of the additions: every sum taken within a
// chunk (one lane of a vector, the pair sums of a packed multiply-add, the
// lanes added together at the end) is a sum of a subset of the chunk's
// products. Partial sums are widened into 64-bit totals after each chunk.
// Those kernels work on blocks of kColumns rows of B and up to kRows rows of
// A: the B rows of a chunk are widened to 16 bits once into a small stack
// block and then reused for every row of A. Pairs with wider products sum in
// 64 bits directly.
//
// On processors with 512-bit vectors (x86-64-v4) the narrow kernels compute
// register blocks of 4 rows of A by 4 rows of B: each vector of B is loaded
// once for 4 rows of A and each vector of A once for 4 rows of B, 16
// multiply-adds per 8 loads, and the 16 sums of a block are reduced together
// once per chunk; rows left over go one at a time against the same 4 rows of
// B. Elsewhere one row of A meets 4 rows of B in inner loops of fixed width
// that the compiler turns into packed multiply-adds.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "host_clones.h"
#include "oru_op_gemm.h"

// The narrow kernels are built for the host's vector units: one copy per
// instruction set below, the loader picking the widest the processor has.
// Integer sums are exact in any lane width, so every copy gives the same
// results. The loops are inlined into each copy so that they are compiled
// for its instruction set; the register-blocked kernel for 512-bit vectors is
// written with that instruction set's intrinsics, compiled for it alone and
// entered only when the processor has it. Builds without the copies take the
// plain loops.
#define ORU_GEMM_X86 HOST_CLONES_BUILT
#define ORU_GEMM_CLONES HOST_CLONES("arch=x86-64-v4", "avx2", "default")
#if ORU_GEMM_X86
#define ORU_GEMM_V4 __attribute__((target("arch=x86-64-v4")))
#define ORU_GEMM_V4_INLINE inline __attribute__((always_inline, target("arch=x86-64-v4")))
// GCC 12 warns of the deliberately undefined vectors inside the intrinsics'
// own definitions once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
#define ORU_GEMM_INLINE inline __attribute__((always_inline))

namespace {

constexpr int32_t kColumns = 4;  // rows of B computed together
constexpr int32_t kRows = 64;    // rows of A per block of 64-bit totals
constexpr int32_t kChunk = 480;  // elements per exact 32-bit partial sum
constexpr int32_t kLanes = 16;   // fixed width of the narrow inner loop
constexpr int32_t kWide = 64;    // fixed width of the wide inner loop

static_assert(static_cast<int64_t>(kChunk) * (int64_t{1} << 22) < (int64_t{1} << 31),
              "32-bit partial sums of 8x16-bit products stay exact");
static_assert(kChunk % kLanes == 0, "chunks hold whole inner blocks");

// The final step of every product: rounding shift, then saturation.
inline int32_t finish_sum(int64_t s, int32_t shift)
{
    if (shift > 0) {
        if (shift > 62) {
            s = static_cast<int64_t>((static_cast<__int128>(s) + (static_cast<__int128>(1) << (shift - 1))) >> shift);
        } else {
            s = (s + (int64_t{1} << (shift - 1))) >> shift;
        }
    } else if (shift < 0) {
        const int32_t left = -shift;
        if (s != 0) {
            if (left >= 32) {
                s = s > 0 ? INT64_MAX : INT64_MIN;
            } else {
                const int64_t limit = INT64_MAX >> left;
                if (s > limit) {
                    s = INT64_MAX;
                } else if (s < -limit) {
                    s = INT64_MIN;
                } else {
                    s = s * (int64_t{1} << left);
                }
            }
        }
    }
    if (s > INT32_MAX) {
        return INT32_MAX;
    }
    if (s < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(s);
}

template <typename T>
inline const T *row_at(const void *base, int64_t byte_offset)
{
    return reinterpret_cast<const T *>(static_cast<const uint8_t *>(base) + byte_offset);
}

// The four sums of a row and a block of columns, kept in one vector register.
typedef int32_t sums4_t __attribute__((vector_size(16)));
typedef int64_t totals4_t __attribute__((vector_size(32)));

// Adds the dot products of a[0..W) with four 16-bit rows into s. W is a
// compile-time width, so the loop vectorises without an epilogue and the
// lanes are reduced once per block.
template <int32_t W, typename TA>
ORU_GEMM_INLINE void dot4_block(const TA *__restrict a, const int16_t *__restrict b0, const int16_t *__restrict b1,
                       const int16_t *__restrict b2, const int16_t *__restrict b3, sums4_t &s)
{
    int32_t t0 = 0;
    int32_t t1 = 0;
    int32_t t2 = 0;
    int32_t t3 = 0;
    for (int32_t u = 0; u < W; ++u) {
        const int32_t av = a[u];
        t0 += av * b0[u];
        t1 += av * b1[u];
        t2 += av * b2[u];
        t3 += av * b3[u];
    }
    s += sums4_t{t0, t1, t2, t3};
}

// Four 32-bit dot products of one row of A against four 16-bit rows over len
// (<= kChunk) elements, added to the row's 64-bit totals: blocks of 256, 128
// and 64, then blocks of 16, then single elements, so the lanes are reduced a
// few times per chunk. The sums go straight into the totals: handing them
// back through a small array stored as scalars and reloaded as a vector
// stalls on store forwarding once per row and chunk.
template <typename TA>
ORU_GEMM_INLINE void dot4(const TA *a, const int16_t *b0, const int16_t *b1, const int16_t *b2, const int16_t *b3, int32_t len,
                 int64_t totals[kColumns])
{
    sums4_t s = {0, 0, 0, 0};
    int32_t k = 0;
    for (; k + 4 * kWide <= len; k += 4 * kWide) {
        dot4_block<4 * kWide>(a + k, b0 + k, b1 + k, b2 + k, b3 + k, s);
    }
    if (k + 2 * kWide <= len) {
        dot4_block<2 * kWide>(a + k, b0 + k, b1 + k, b2 + k, b3 + k, s);
        k += 2 * kWide;
    }
    if (k + kWide <= len) {
        dot4_block<kWide>(a + k, b0 + k, b1 + k, b2 + k, b3 + k, s);
        k += kWide;
    }
    for (; k + kLanes <= len; k += kLanes) {
        dot4_block<kLanes>(a + k, b0 + k, b1 + k, b2 + k, b3 + k, s);
    }
    for (; k < len; ++k) {
        const int32_t av = a[k];
        s += sums4_t{av * b0[k], av * b1[k], av * b2[k], av * b3[k]};
    }
    totals4_t t;
    memcpy(&t, totals, sizeof(t));
    t += __builtin_convertvector(s, totals4_t);
    memcpy(totals, &t, sizeof(t));
}

#if ORU_GEMM_X86
// The register-blocked kernel for 512-bit vectors. One vector holds 32
// 16-bit elements of a row; 8-bit rows of A are widened as they are loaded,
// the B rows of a chunk are widened (or copied) into a stack block padded
// with zeros to whole vectors, so the last vector of a chunk reads A through
// a mask and nothing past the row.
constexpr int32_t kVec = 32;       // 16-bit elements per vector
constexpr int32_t kBlockRows = 4;  // rows of A per register block
static_assert(kChunk % kVec == 0, "chunks hold whole vectors");
static_assert(kRows % kBlockRows == 0, "row blocks hold whole register blocks");

// One vector of 16-bit elements from 32 elements of 8 or 16 bits at p, those
// outside the mask zero (and not read).
template <typename TA>
ORU_GEMM_V4_INLINE __m512i load16_v4(const TA *p, __mmask32 m)
{
    if constexpr (sizeof(TA) == 1) {
        return _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(m, p));
    } else {
        return _mm512_maskz_loadu_epi16(m, p);
    }
}

// acc += the 16 pair sums of the products of a and b.
ORU_GEMM_V4_INLINE __m512i madd_v4(__m512i acc, __m512i a, __m512i b)
{
    return _mm512_add_epi32(acc, _mm512_madd_epi16(a, b));
}

// The permutations of the reductions, as generic shuffles of 16 lanes (the
// second operand's lanes numbered from 16).
typedef int32_t lanes16_t __attribute__((vector_size(64)));

ORU_GEMM_V4_INLINE __m512i shuffle_v4(__m512i a, __m512i b, lanes16_t order)
{
    return reinterpret_cast<__m512i>(
        __builtin_shuffle(reinterpret_cast<lanes16_t>(a), reinterpret_cast<lanes16_t>(b), order));
}

// Per 128-bit lane L of the result: the sums over lane L of c0, c1, c2, c3.
ORU_GEMM_V4_INLINE __m512i reduce4_lanes_v4(__m512i c0, __m512i c1, __m512i c2, __m512i c3)
{
    // Interleaved 32-bit elements, then interleaved pairs, within each lane.
    const lanes16_t lo32 = {0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29};
    const lanes16_t hi32 = {2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31};
    const lanes16_t lo64 = {0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29};
    const lanes16_t hi64 = {2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31};
    const __m512i c01 = _mm512_add_epi32(shuffle_v4(c0, c1, lo32), shuffle_v4(c0, c1, hi32));
    const __m512i c23 = _mm512_add_epi32(shuffle_v4(c2, c3, lo32), shuffle_v4(c2, c3, hi32));
    return _mm512_add_epi32(shuffle_v4(c01, c23, lo64), shuffle_v4(c01, c23, hi64));
}

// The lane sums L0 + L1 and L2 + L3 of a, then those of b.
ORU_GEMM_V4_INLINE __m512i reduce_pairs_of_lanes_v4(__m512i a, __m512i b)
{
    const lanes16_t even = {0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27};
    const lanes16_t odd = {4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31};
    return _mm512_add_epi32(shuffle_v4(a, b, even), shuffle_v4(a, b, odd));
}

// The mask of the first n (< kVec) elements of a vector.
ORU_GEMM_V4_INLINE __mmask32 head_mask_v4(int32_t n)
{
    return static_cast<__mmask32>((1u << n) - 1);
}

// One vector step of a register block: acc[r][c] += the products of rows[r]
// and wb[c] at element k (A's elements outside the mask read as zero).
template <typename TA>
ORU_GEMM_V4_INLINE void block_step_v4(__m512i (&acc)[kBlockRows][kColumns], const TA *const rows[kBlockRows],
                                      const int16_t (*wb)[kChunk], int32_t k, __mmask32 m)
{
    __m512i b[kColumns];
    #pragma GCC unroll 4
    for (int32_t c = 0; c < kColumns; ++c) {
        b[c] = _mm512_load_si512(wb[c] + k);
    }
    #pragma GCC unroll 4
    for (int32_t r = 0; r < kBlockRows; ++r) {
        const __m512i a = load16_v4(rows[r] + k, m);
        #pragma GCC unroll 4
        for (int32_t c = 0; c < kColumns; ++c) {
            acc[r][c] = madd_v4(acc[r][c], a, b[c]);
        }
    }
}

// The products of kBlockRows rows of A (from rows[r]) with the 4 widened B
// rows over kn elements: the 16 sums, lane 4r + c for row r of A and row c
// of B.
template <typename TA>
ORU_GEMM_V4_INLINE __m512i dot_block_v4(const TA *const rows[kBlockRows], const int16_t (*wb)[kChunk], int32_t kn)
{
    __m512i acc[kBlockRows][kColumns];
    #pragma GCC unroll 4
    for (int32_t r = 0; r < kBlockRows; ++r) {
        #pragma GCC unroll 4
        for (int32_t c = 0; c < kColumns; ++c) {
            acc[r][c] = _mm512_setzero_si512();
        }
    }
    int32_t k = 0;
    for (; k + kVec <= kn; k += kVec) {
        block_step_v4(acc, rows, wb, k, ~__mmask32{0});
    }
    if (k < kn) {
        block_step_v4(acc, rows, wb, k, head_mask_v4(kn - k));
    }
    __m512i x[kBlockRows];
    #pragma GCC unroll 4
    for (int32_t r = 0; r < kBlockRows; ++r) {
        x[r] = reduce4_lanes_v4(acc[r][0], acc[r][1], acc[r][2], acc[r][3]);
    }
    // Half sums of the lanes of two rows, then the whole of each row.
    const __m512i y01 = reduce_pairs_of_lanes_v4(x[0], x[1]);
    const __m512i y23 = reduce_pairs_of_lanes_v4(x[2], x[3]);
    return reduce_pairs_of_lanes_v4(y01, y23);
}

// One vector step of a single row: acc[c] += the products of row and wb[c].
template <typename TA>
ORU_GEMM_V4_INLINE void row_step_v4(__m512i (&acc)[kColumns], const TA *row, const int16_t (*wb)[kChunk], int32_t k,
                                    __mmask32 m)
{
    const __m512i a = load16_v4(row + k, m);
    #pragma GCC unroll 4
    for (int32_t c = 0; c < kColumns; ++c) {
        acc[c] = madd_v4(acc[c], a, _mm512_load_si512(wb[c] + k));
    }
}

// The same for a single row of A: the 4 sums, lane c for row c of B.
template <typename TA>
ORU_GEMM_V4_INLINE __m128i dot_row_v4(const TA *row, const int16_t (*wb)[kChunk], int32_t kn)
{
    __m512i acc[kColumns];
    #pragma GCC unroll 4
    for (int32_t c = 0; c < kColumns; ++c) {
        acc[c] = _mm512_setzero_si512();
    }
    int32_t k = 0;
    for (; k + kVec <= kn; k += kVec) {
        row_step_v4(acc, row, wb, k, ~__mmask32{0});
    }
    if (k < kn) {
        row_step_v4(acc, row, wb, k, head_mask_v4(kn - k));
    }
    const __m512i x = reduce4_lanes_v4(acc[0], acc[1], acc[2], acc[3]);
    const __m256i y = _mm256_add_epi32(_mm512_castsi512_si256(x), _mm512_extracti64x4_epi64(x, 1));
    return _mm_add_epi32(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1));
}

// Rounds, shifts and saturates a row's 4 totals and stores the first jn of
// them as C(i, j0 + c); the same results as finish_sum.
ORU_GEMM_V4_INLINE void finish_row_v4(const int64_t totals[kColumns], int32_t *crow, int32_t c_stride_w, int32_t jn,
                                      int32_t shift)
{
    alignas(16) int32_t out[kColumns];
    if (shift >= 0 && shift <= 62) {
        // |total| < 2^53, so adding the rounding term cannot overflow.
        __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(totals));
        if (shift > 0) {
            t = _mm256_add_epi64(t, _mm256_set1_epi64x(int64_t{1} << (shift - 1)));
            t = _mm256_sra_epi64(t, _mm_cvtsi32_si128(shift));
        }
        const __m128i v = _mm256_cvtsepi64_epi32(t);
        if (c_stride_w == 1) {
            _mm_mask_storeu_epi32(crow, static_cast<__mmask8>((1u << jn) - 1), v);
            return;
        }
        _mm_store_si128(reinterpret_cast<__m128i *>(out), v);
    } else {
        for (int32_t c = 0; c < jn; ++c) {
            out[c] = finish_sum(totals[c], shift);
        }
    }
    for (int32_t c = 0; c < jn; ++c) {
        crow[static_cast<int64_t>(c) * c_stride_w] = out[c];
    }
}

template <typename TA, typename TB>
ORU_GEMM_V4 void igemm_narrow_v4(int32_t N, int32_t M, int32_t K, const void *A, int32_t a_stride_h, const void *B,
                                 int32_t b_stride_w, int32_t *C, int32_t c_stride_h, int32_t c_stride_w,
                                 int8_t accum_r_shift)
{
    alignas(64) int16_t widened[kColumns][kChunk];
    alignas(64) int64_t totals[kRows][kColumns];
    for (int32_t j0 = 0; j0 < M; j0 += kColumns) {
        const int32_t jn = std::min(kColumns, M - j0);
        for (int32_t i0 = 0; i0 < N; i0 += kRows) {
            const int32_t in = std::min(kRows, N - i0);
            for (int32_t k0 = 0; k0 < K; k0 += kChunk) {
                const int32_t kn = std::min(kChunk, K - k0);
                for (int32_t c = 0; c < kColumns; ++c) {
                    // Missing columns of the last block repeat the block's
                    // first row; their sums are dropped.
                    const int32_t j = j0 + (c < jn ? c : 0);
                    const TB *src = row_at<TB>(B, static_cast<int64_t>(j) * b_stride_w) + k0;
                    int32_t k = 0;
                    for (; k + kVec <= kn; k += kVec) {
                        _mm512_store_si512(widened[c] + k, load16_v4(src + k, ~__mmask32{0}));
                    }
                    if (k < kn) {
                        _mm512_store_si512(widened[c] + k, load16_v4(src + k, head_mask_v4(kn - k)));
                    }
                }
                // The first chunk's sums start the totals.
                const bool first = k0 == 0;
                int32_t ii = 0;
                for (; ii + kBlockRows <= in; ii += kBlockRows) {
                    const TA *rows[kBlockRows];
                    for (int32_t r = 0; r < kBlockRows; ++r) {
                        rows[r] = row_at<TA>(A, static_cast<int64_t>(i0 + ii + r) * a_stride_h) + k0;
                    }
                    const __m512i s = dot_block_v4(rows, widened, kn);
                    __m512i lo = _mm512_cvtepi32_epi64(_mm512_castsi512_si256(s));
                    __m512i hi = _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(s, 1));
                    int64_t *t = totals[ii];
                    if (!first) {
                        lo = _mm512_add_epi64(lo, _mm512_load_si512(t));
                        hi = _mm512_add_epi64(hi, _mm512_load_si512(t + 8));
                    }
                    _mm512_store_si512(t, lo);
                    _mm512_store_si512(t + 8, hi);
                }
                for (; ii < in; ++ii) {
                    const TA *row = row_at<TA>(A, static_cast<int64_t>(i0 + ii) * a_stride_h) + k0;
                    __m256i s = _mm256_cvtepi32_epi64(dot_row_v4(row, widened, kn));
                    __m256i *t = reinterpret_cast<__m256i *>(totals[ii]);
                    if (!first) {
                        s = _mm256_add_epi64(s, _mm256_load_si256(t));
                    }
                    _mm256_store_si256(t, s);
                }
            }
            for (int32_t ii = 0; ii < in; ++ii) {
                int32_t *crow = C + static_cast<int64_t>(i0 + ii) * c_stride_h + static_cast<int64_t>(j0) * c_stride_w;
                finish_row_v4(totals[ii], crow, c_stride_w, jn, accum_r_shift);
            }
        }
    }
}
#endif

// Kernel for A of type TA (8 or 16 bits) and B of type TB (8 or 16 bits, not
// both 16).
template <typename TA, typename TB>
ORU_GEMM_INLINE void igemm_narrow(int32_t N, int32_t M, int32_t K, const void *A, int32_t a_stride_h, const void *B,
                  int32_t b_stride_w, int32_t *C, int32_t c_stride_h, int32_t c_stride_w, int8_t accum_r_shift)
{
    static_assert(sizeof(TA) <= 2 && sizeof(TB) <= 2 && (sizeof(TA) == 1 || sizeof(TB) == 1));
    if (N <= 0 || M <= 0 || K <= 0) {
        return;
    }
#if ORU_GEMM_X86
    if (__builtin_cpu_supports("x86-64-v4")) {
        igemm_narrow_v4<TA, TB>(N, M, K, A, a_stride_h, B, b_stride_w, C, c_stride_h, c_stride_w, accum_r_shift);
        return;
    }
#endif
    alignas(64) int16_t widened[kColumns][kChunk];
    int64_t totals[kRows][kColumns];
    for (int32_t j0 = 0; j0 < M; j0 += kColumns) {
        const int32_t jn = std::min(kColumns, M - j0);
        for (int32_t i0 = 0; i0 < N; i0 += kRows) {
            const int32_t in = std::min(kRows, N - i0);
            for (int32_t ii = 0; ii < in; ++ii) {
                for (int32_t jj = 0; jj < kColumns; ++jj) {
                    totals[ii][jj] = 0;
                }
            }
            for (int32_t k0 = 0; k0 < K; k0 += kChunk) {
                const int32_t kn = std::min(kChunk, K - k0);
                const int16_t *rows[kColumns];
                for (int32_t jj = 0; jj < kColumns; ++jj) {
                    // Missing columns of the last block repeat the block's
                    // first row; their sums are dropped.
                    const int32_t j = j0 + (jj < jn ? jj : 0);
                    const TB *src = row_at<TB>(B, static_cast<int64_t>(j) * b_stride_w) + k0;
                    if constexpr (sizeof(TB) == 2) {
                        rows[jj] = reinterpret_cast<const int16_t *>(src);
                    } else {
                        for (int32_t k = 0; k < kn; ++k) {
                            widened[jj][k] = src[k];
                        }
                        rows[jj] = widened[jj];
                    }
                }
                for (int32_t ii = 0; ii < in; ++ii) {
                    const TA *arow = row_at<TA>(A, static_cast<int64_t>(i0 + ii) * a_stride_h) + k0;
                    dot4(arow, rows[0], rows[1], rows[2], rows[3], kn, totals[ii]);
                }
            }
            for (int32_t ii = 0; ii < in; ++ii) {
                int32_t *crow = C + static_cast<int64_t>(i0 + ii) * c_stride_h;
                for (int32_t jj = 0; jj < jn; ++jj) {
                    crow[static_cast<int64_t>(j0 + jj) * c_stride_w] = finish_sum(totals[ii][jj], accum_r_shift);
                }
            }
        }
    }
}

// Kernel for pairs whose products need more than 32 bits of headroom: exact
// products summed in 64 bits.
template <typename TA, typename TB>
void igemm_wide(int32_t N, int32_t M, int32_t K, const void *A, int32_t a_stride_h, const void *B, int32_t b_stride_w,
                int32_t *C, int32_t c_stride_h, int32_t c_stride_w, int8_t accum_r_shift)
{
    for (int32_t i = 0; i < N; ++i) {
        const TA *arow = row_at<TA>(A, static_cast<int64_t>(i) * a_stride_h);
        int32_t *crow = C + static_cast<int64_t>(i) * c_stride_h;
        for (int32_t j = 0; j < M; ++j) {
            const TB *brow = row_at<TB>(B, static_cast<int64_t>(j) * b_stride_w);
            int64_t s = 0;
            for (int32_t k = 0; k < K; ++k) {
                s += static_cast<int64_t>(arow[k]) * brow[k];
            }
            crow[static_cast<int64_t>(j) * c_stride_w] = finish_sum(s, accum_r_shift);
        }
    }
}

// Row sums in 32 bits (wrapping), then the corrections of each row's
// destinations.
template <typename T>
void sum_row_col(int32_t *C, const void *src, int32_t loop_1, int32_t loop_2, int32_t K, int32_t dst_stride_1,
                 int32_t dst_stride_2, int32_t src_stride_1, int32_t src_stride_2, int32_t zero,
                 const int16_t *neg_wgt_zero)
{
    for (int32_t r = 0; r < loop_1; ++r) {
        const uint8_t *row = static_cast<const uint8_t *>(src) + static_cast<int64_t>(r) * src_stride_1;
        uint32_t sum = 0;
        for (int32_t k = 0; k < K; ++k) {
            T v;
            memcpy(&v, row + static_cast<int64_t>(k) * src_stride_2, sizeof(T));
            sum += static_cast<uint32_t>(static_cast<int32_t>(v));
        }
        int32_t *dst_row = C + static_cast<int64_t>(r) * dst_stride_1;
        if (neg_wgt_zero == nullptr) {
            const uint32_t correction = static_cast<uint32_t>(zero) * sum;
            for (int32_t l = 0; l < loop_2; ++l) {
                int32_t *d = dst_row + static_cast<int64_t>(l) * dst_stride_2;
                *d = static_cast<int32_t>(static_cast<uint32_t>(*d) - correction);
            }
        } else {
            for (int32_t l = 0; l < loop_2; ++l) {
                int32_t *d = dst_row + static_cast<int64_t>(l) * dst_stride_2;
                const uint32_t correction = sum * static_cast<uint32_t>(static_cast<int32_t>(neg_wgt_zero[l]));
                *d = static_cast<int32_t>(static_cast<uint32_t>(*d) + correction);
            }
        }
    }
}

}  // namespace

ORU_GEMM_CLONES void dw_igemm_s32_s8_s8_default(int32_t N, int32_t M, int32_t K, const void *A, int32_t a_stride_h, const void *B,
                                int32_t b_stride_w, int32_t *C, int32_t c_stride_h, int32_t c_stride_w,
                                int8_t accum_r_shift)
{
    igemm_narrow<int8_t, int8_t>(N, M, K, A, a_stride_h, B, b_stride_w, C, c_stride_h, c_stride_w, accum_r_shift);
}

ORU_GEMM_CLONES void dw_igemm_s32_s8_s16_default(int32_t N, int32_t M, int32_t K, const void *A, int32_t a_stride_h, const void *B,
                                 int32_t b_stride_w, int32_t *C, int32_t c_stride_h, int32_t c_stride_w,
                                 int8_t accum_r_shift)
{
    igemm_narrow<int8_t, int16_t>(N, M, K, A, a_stride_h, B, b_stride_w, C, c_stride_h, c_stride_w, accum_r_shift);
}

ORU_GEMM_CLONES void dw_igemm_s32_s16_s8_default(int32_t N, int32_t M, int32_t K, const void *A, int32_t a_stride_h, const void *B,
                                 int32_t b_stride_w, int32_t *C, int32_t c_stride_h, int32_t c_stride_w,
                                 int8_t accum_r_shift)
{
    igemm_narrow<int16_t, int8_t>(N, M, K, A, a_stride_h, B, b_stride_w, C, c_stride_h, c_stride_w, accum_r_shift);
}

void dw_igemm_s32_s16_s16_default(int32_t N, int32_t M, int32_t K, const void *A, int32_t a_stride_h,
                                  const void *B, int32_t b_stride_w, int32_t *C, int32_t c_stride_h,
                                  int32_t c_stride_w, int8_t accum_r_shift)
{
    igemm_wide<int16_t, int16_t>(N, M, K, A, a_stride_h, B, b_stride_w, C, c_stride_h, c_stride_w, accum_r_shift);
}

void dw_igemm_s32_s32_s8_default(int32_t N, int32_t M, int32_t K, const void *A, int32_t a_stride_h, const void *B,
                                 int32_t b_stride_w, int32_t *C, int32_t c_stride_h, int32_t c_stride_w,
                                 int8_t accum_r_shift)
{
    igemm_wide<int32_t, int8_t>(N, M, K, A, a_stride_h, B, b_stride_w, C, c_stride_h, c_stride_w, accum_r_shift);
}

void dw_igemm_s32_s8_s32_default(int32_t N, int32_t M, int32_t K, const void *A, int32_t a_stride_h, const void *B,
                                 int32_t b_stride_w, int32_t *C, int32_t c_stride_h, int32_t c_stride_w,
                                 int8_t accum_r_shift)
{
    igemm_wide<int8_t, int32_t>(N, M, K, A, a_stride_h, B, b_stride_w, C, c_stride_h, c_stride_w, accum_r_shift);
}

void sum_row_col_s8_default(int32_t *C, const void *src, int32_t loop_1, int32_t loop_2, int32_t K,
                            int32_t dst_stride_1, int32_t dst_stride_2, int32_t src_stride_1, int32_t src_stride_2,
                            int32_t zero, const int16_t *neg_wgt_zero)
{
    sum_row_col<int8_t>(C, src, loop_1, loop_2, K, dst_stride_1, dst_stride_2, src_stride_1, src_stride_2, zero,
                        neg_wgt_zero);
}

void sum_row_col_s16_default(int32_t *C, const void *src, int32_t loop_1, int32_t loop_2, int32_t K,
                             int32_t dst_stride_1, int32_t dst_stride_2, int32_t src_stride_1, int32_t src_stride_2,
                             int32_t zero, const int16_t *neg_wgt_zero)
{
    sum_row_col<int16_t>(C, src, loop_1, loop_2, K, dst_stride_1, dst_stride_2, src_stride_1, src_stride_2, zero,
                         neg_wgt_zero);
}

void sum_row_col_s32_default(int32_t *C, const void *src, int32_t loop_1, int32_t loop_2, int32_t K,
                             int32_t dst_stride_1, int32_t dst_stride_2, int32_t src_stride_1, int32_t src_stride_2,
                             int32_t zero, const int16_t *neg_wgt_zero)
{
    sum_row_col<int32_t>(C, src, loop_1, loop_2, K, dst_stride_1, dst_stride_2, src_stride_1, src_stride_2, zero,
                         neg_wgt_zero);
}

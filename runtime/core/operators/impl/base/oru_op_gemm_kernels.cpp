// Typed product kernels and row-sum corrections of the matrix-product front
// end.
//
// Exactness: every sum is the exact 64-bit sum of exact products. For operand
// pairs of at most 16 bits with one 8-bit side, a product is at most 2^22 in
// magnitude, so a 32-bit partial sum over kChunk (< 2^9) elements cannot
// overflow; partial sums are widened into 64-bit totals after each chunk.
// Those kernels work on blocks of kColumns rows of B and kRows rows of A: the
// B rows of a chunk are widened to 16 bits once into a small stack block and
// then reused for every row of A, and the inner loops have a fixed width so
// the compiler turns them into packed multiply-adds at the default
// optimisation level. Pairs with wider products sum in 64 bits directly.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "oru_op_gemm.h"

namespace {

// The narrow kernels are built for the host's vector units: one copy per
// instruction set below, the loader picking the widest the processor has.
// Integer sums are exact in any lane width, so every copy gives the same
// results. The loops are inlined into each copy so that they are compiled
// for its instruction set.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ORU_GEMM_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define ORU_GEMM_CLONES
#endif
#define ORU_GEMM_INLINE inline __attribute__((always_inline))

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

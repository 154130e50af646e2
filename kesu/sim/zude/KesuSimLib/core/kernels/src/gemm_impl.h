// Templates of the byte-strided matrix-multiply kernels and the row-sum
// correction; kesu_gemm_strided.cpp expands them under their entry-point names.
#pragma once

#include <cstdio>
#include <type_traits>

#include "kesu_kernel_common.h"

namespace kesu_kernels {

// Element at `base` + `offset` bytes, read at type T.
template <typename T>
inline T read_at(const uint8 *base, int64 offset)
{
    return load_unaligned<T>(byte_offset(base, offset));
}

// ---------------------------------------------------------------------------
// Interleaved product
// ---------------------------------------------------------------------------

// Product of two elements widened to the accumulator type: the low 32 bits for
// s32 accumulators, exact for s64; returned as the accumulator's bit pattern
// so that sums wrap.
template <typename TC, typename TA, typename TB>
inline uint64 interleave_product(TA a, TB b)
{
    // The factors are multiplied as unsigned 32-bit values, so an overflowing product wraps
    // instead of being undefined. For a = -1 and b = 2 the result is 0xFFFFFFFE, zero-extended
    // rather than sign-extended; interleave_result makes up for that by keeping only the low 32
    // bits.
    if constexpr (std::is_same_v<TC, s32>)
        return static_cast<uint32>(static_cast<uint32>(widen(a)) * static_cast<uint32>(widen(b)));
    else return static_cast<uint64>(widen(a) * widen(b));
}

// Reads the wrapped sum as a signed accumulator. For s32 the bits above the low 32 hold carries of
// zero-extended products and must be dropped.
template <typename TC>
inline TC interleave_result(uint64 sum)
{
    if constexpr (std::is_same_v<TC, s32>) return static_cast<s32>(static_cast<uint32>(sum));
    else return static_cast<s64>(sum);
}

// Rows of A come in pairs, stored as four entries of the first row, four of the second and so on,
// then the K % 4 leftovers of the first row followed by those of the second. With K = 6 the first
// row owns entries 0-3 and 8-9, the second 4-7 and 10-11. Strides of A and B count bytes, strides
// of C count elements.
template <typename TC, typename TA, typename TB>
void dw_igemm_interleave_impl(int M, int N, int K, const uint8 *A, int a_stride_h, int a_stride_w, const uint8 *B,
                              int b_stride_h, int b_stride_w, TC *C, int c_stride_h, int c_stride_w)
{
    if (M <= 0 || N <= 0) return;
    // A non-positive K counts as zero, so the outputs are still written, as zeros.
    const int64 Kc = K > 0 ? K : 0;
    const int64 K2 = Kc - Kc % 4;
    const int64 rem = Kc - K2;
    auto b_at = [&](int64 k, int64 j) { return read_at<TB>(B, k * b_stride_h + j * b_stride_w); };
    auto c_at = [&](int64 i, int64 j) { return byte_offset(C, (i * c_stride_h + j * c_stride_w) * int64(sizeof(TC))); };

    const int64 pairs = M / 2;
    for (int64 p = 0; p < pairs; ++p) {
        const int64 base = 2 * p * a_stride_h;
        auto a_entry = [&](int64 e) { return read_at<TA>(A, base + e * a_stride_w); };
        for (int64 j = 0; j < N; ++j) {
            uint64 sum = 0, sum2 = 0;
            for (int64 k = 0; k < K2; k += 4) {
                // Entry 2k starts a group of eight: at k = 4 the first row reads entries 8-11 and
                // the second 12-15, both against the same four elements of B.
                for (int64 l = 0; l < 4; ++l) {
                    const TB b = b_at(k + l, j);
                    sum += interleave_product<TC, TA, TB>(a_entry(2 * k + l), b);
                    sum2 += interleave_product<TC, TA, TB>(a_entry(2 * k + 4 + l), b);
                }
            }
            // The leftover groups are rem entries long instead of four, so the second row's part
            // starts rem entries after the first's.
            for (int64 k = K2; k < Kc; ++k) {
                const TB b = b_at(k, j);
                sum += interleave_product<TC, TA, TB>(a_entry(2 * K2 + (k - K2)), b);
                sum2 += interleave_product<TC, TA, TB>(a_entry(2 * K2 + rem + (k - K2)), b);
            }
            *c_at(2 * p, j) = interleave_result<TC>(sum);
            *c_at(2 * p + 1, j) = interleave_result<TC>(sum2);
        }
    }
    // An odd last row has no partner, so its K entries are read consecutively, without the pair
    // indexing.
    if (M % 2 != 0) {
        const int64 base = int64(M - 1) * a_stride_h;
        for (int64 j = 0; j < N; ++j) {
            uint64 sum = 0;
            for (int64 k = 0; k < Kc; ++k)
                sum += interleave_product<TC, TA, TB>(read_at<TA>(A, base + k * a_stride_w), b_at(k, j));
            *c_at(M - 1, j) = interleave_result<TC>(sum);
        }
    }
}

// ---------------------------------------------------------------------------
// Row-sum correction
// ---------------------------------------------------------------------------

template <typename T>
void sum_row_col_impl(int32 *dst, const int8 *src, int loop_1, int loop_2, int K, int dst_stride_1, int dst_stride_2,
                      int src_stride_1, int src_stride_2, int zero)
{
    // The source is addressed in bytes and read at type T, whatever the pointer type says; the
    // source strides are therefore byte counts, while the destination strides count int32
    // elements.
    const uint8 *s = reinterpret_cast<const uint8 *>(src);
    for (int64 i = 0; i < loop_1; ++i) {
        uint32 sum = 0;
        for (int64 k = 0; k < K; ++k)
            sum += static_cast<uint32>(static_cast<int32>(read_at<T>(s, i * src_stride_1 + k * src_stride_2)));
        // Unsigned arithmetic makes the sum, product and subtraction wrap modulo 2^32. With zero =
        // 3 and a row of 1, 2, -4 the sum is -1 and the correction -3, so each destination element
        // of that row grows by 3.
        const uint32 correction = static_cast<uint32>(zero) * sum;
        for (int64 j = 0; j < loop_2; ++j) {
            // The destination is updated in place, so it must already hold its values, and a
            // second call subtracts the correction again.
            int32 *d = byte_offset(dst, (i * dst_stride_1 + j * dst_stride_2) * int64(sizeof(int32)));
            *d = static_cast<int32>(static_cast<uint32>(*d) - correction);
        }
    }
}

// ---------------------------------------------------------------------------
// Region-of-interest products (whole or half activations)
// ---------------------------------------------------------------------------

enum class roi_activation { whole, half };

// One call of dw_igemm_roi (whole activations) or dw_igemm_roi_lsb_msb (half
// activations); `name` is the entry point's name for its messages.
template <typename TC, typename TA, typename TB, roi_activation mode>
void dw_igemm_roi_impl(const char *name, int M, int N, int K, const uint8 *A, int a_stride_h, int a_stride_w,
                       const uint8 *B, int b_stride_h, int b_stride_w, TC *C, int c_stride_h, int c_stride_w,
                       uint8 in_row_start, uint8 out_row_start, uint8 r_shift, bool is_out_signed, bool is_4bit_wgt,
                       bool act_lsb_drop_en, bool act_msb_drop_en, bool row_sum_en)
{
    constexpr bool half = mode == roi_activation::half;
    constexpr int line_drop = 329;
    constexpr int line_32 = half ? 340 : 241;
    constexpr int line_40 = half ? 346 : 247;

    // Both indices step once per column and wrap at N, so with N = 4 and a start of 2 they run 2,
    // 3, 0, 1 and are back at 2 for the next row of A. The start itself is used unreduced, so it
    // has to be below N for this cycle to hold.
    uint16 in_row_idx = in_row_start;
    uint16 out_row_idx = out_row_start;
    if (M <= 0 || N <= 0) return;
    const int64 rounding = r_shift != 0 ? rounding_constant(r_shift) : 0;
    // Row-sum mode suppresses only the shift; the rounding constant is still added to the sum.
    const bool shift = r_shift != 0 && !row_sum_en;

    for (int64 i = 0; i < M; ++i) {
        const int64 a_row = i * a_stride_h;
        for (int64 j = 0; j < N; ++j) {
            // The narrow accumulator follows the parity of the loop column j, not of the rotated
            // row index: with in_row_start = 1, column 0 reads row 1 of B and still uses the wide
            // one.
            const bool narrow = is_4bit_wgt && (j & 1);
            const int64 b_row = int64(in_row_idx) * b_stride_w;
            uint64 dot = 0;
            for (int64 k = 0; k < K; ++k) {
                const int64 a = widen(read_at<TA>(A, a_row + k * a_stride_w));
                const TB b = read_at<TB>(B, b_row + k * b_stride_h);
                if constexpr (!half) {
                    dot += static_cast<uint64>(a * widen(b));
                } else if (act_lsb_drop_en) {
                    dot += static_cast<uint64>(a * activation_upper_half(b));
                } else if (act_msb_drop_en) {
                    dot += static_cast<uint64>(a * activation_lower_half(b));
                } else {
                    printf("ZUDE: ERROR: %s:%d LSb / MSB drop bit error\n", name, line_drop);
                }
            }
            // The wrap comes once, after rounding is added and before the shift; shifting first
            // would bring bits above the accumulator width into the result.
            int64 sum = K > 0 ? wrap_to_bits(add_mod64(dot, rounding), narrow) : rounding;
            if (narrow) {
                if (sum < INT32_MIN || sum > INT32_MAX)
                    printf("ZUDE: ERROR: %s:%d 32 Bit Accumualator Overflow occured for 4 bit wgts, results wont be "
                           "accurate\n",
                           name, line_32);
            } else if (sum < -(int64(1) << 40) || sum > (int64(1) << 40) - 1) {
                printf("ZUDE: ERROR: %s:%d 40 Bit Accumualator Overflow occured, results wont be accurate\n", name,
                       line_40);
            }
            if (shift) sum = shift_right(sum, r_shift);

            TC *c = byte_offset(C, (i * c_stride_h + int64(out_row_idx) * c_stride_w) * int64(sizeof(TC)));
            // Only s32 outputs are saturated, and an unsigned result is stored as its bit pattern;
            // s64 outputs take the sum as it is and ignore is_out_signed.
            if constexpr (std::is_same_v<TC, s32>)
                *c = is_out_signed ? npu_l_saturate(sum) : static_cast<s32>(npu_l_unsigned_saturate(sum));
            else *c = sum;
            if (sum < INT32_MIN || sum > INT32_MAX) printf("Overflow issue");

            in_row_idx = static_cast<uint16>((int32(in_row_idx) + 1) % N);
            out_row_idx = static_cast<uint16>((int32(out_row_idx) + 1) % N);
        }
    }
}

}  // namespace kesu_kernels

// The accelerator's matrix-multiply kernels as templates over the output,
// weight and input element types: npu_gemm (whole activations) and
// npu_gemm_msb_lsb (one 16-bit half of each activation). kesu_gemm.cpp expands
// them under their entry-point names.
//
// Per input row (circular row walk from in_row_start / out_row_start) and per
// weight row: accumulator = rounding offset + all K products, wrapped to 40
// bits (32 bits on the odd weight rows in the 4-bit-weight mode), shifted
// right by rShift unless asymmetric_wgt_en, converted to the output type.
#pragma once

#include <cstdio>
#include <type_traits>

#include "gemm_dot.h"
#include "kesu_kernel_common.h"

namespace kesu_kernels {

// Conversion of the shifted accumulator to the output type, plain family:
// s64 unchanged, s32 and u32 through the signed 32-bit saturation (u32 keeps
// the bit pattern), u16 the low 16 bits.
template <typename O>
inline O gemm_convert(int64 sum)
{
    if constexpr (std::is_same_v<O, s64>) return sum;
    else if constexpr (std::is_same_v<O, s32>) return npu_l_saturate(sum);
    else if constexpr (std::is_same_v<O, u32>) return static_cast<u32>(npu_l_saturate(sum));
    else {
        static_assert(std::is_same_v<O, u16>);
        return static_cast<u16>(static_cast<uint64>(sum));
    }
}

// Conversion of the activation-half family: signed or unsigned saturation to
// the output width as isOutSigned says; s64 unchanged.
template <typename O>
inline O gemm_convert_signed_as(int64 sum, bool isOutSigned)
{
    if constexpr (std::is_same_v<O, s64>) return sum;
    else if constexpr (std::is_same_v<O, s32> || std::is_same_v<O, u32>)
        return isOutSigned ? static_cast<O>(npu_l_saturate(sum)) : static_cast<O>(npu_l_unsigned_saturate(sum));
    else {
        static_assert(std::is_same_v<O, u16>);
        return isOutSigned ? static_cast<u16>(npu_saturate(sum)) : npu_unsigned_saturate(sum);
    }
}

struct gemm_acc_params {
    bool round;        // the accumulator starts at 2^(rShift - 1)
    int64 offset;      // that starting value (0 without rounding)
    bool narrow_odd;   // 4-bit-weight mode: odd weight rows wrap to 32 bits
    bool shift;        // final arithmetic right shift by rShift
    u8 rShift;
};

// Accumulator of weight row j after the K products whose sum modulo 2^64 is
// `dot`, before the final shift. With K = 0 nothing is wrapped.
inline int64 gemm_accumulate(const gemm_acc_params &p, uint32 K, uint32 j, uint64 dot)
{
    if (K == 0) return p.offset;
    return wrap_to_bits(add_mod64(dot, p.offset), p.narrow_odd && (j & 1u));
}

inline int64 gemm_finish(const gemm_acc_params &p, int64 acc) { return p.shift ? shift_right(acc, p.rShift) : acc; }

// Whole-activation kernel (npu_gemm_<O>_<W>_<I>).
template <typename O, typename W, typename I>
void npu_gemm_impl(uint32 M, uint32 N, uint32 K, const W *pWgt, const I *pIn, O *pOut, uint8 outputRndSatCtrl,
                   uint8 rShift, uint8 offsetToNxtKrnlWgts, uint16 in_row_start, uint16 out_row_start,
                   uint8 asymmetric_wgt_en, dot_engine engine = dot_engine::madd16_avx2)
{
    if (N == 0) return;
    gemm_acc_params p{};
    p.round = (outputRndSatCtrl & 1u) && rShift != 0;
    p.offset = p.round ? rounding_constant(rShift) : 0;
    p.narrow_odd = offsetToNxtKrnlWgts == 16;
    p.shift = rShift != 0 && asymmetric_wgt_en == 0;
    p.rShift = rShift;

    const dot_block_fn<W, I> dot = select_dot_block<W, I>(engine);
    const dot_pair_fn<W, I> dot2 = select_dot_pair<W, I>(engine);
    // The common case, every row wrapped to 40 bits after at least one
    // product, skips the per-output tests of gemm_accumulate and gemm_finish:
    // the shift there counts modulo 64, as the one here does.
    const bool wide_rows = K != 0 && !p.narrow_odd;
    const int shift = p.shift ? p.rShift % 64 : 0;
    auto store = [&](O *out, uint32 j0, uint32 rows, const uint64 *res) {
        if (wide_rows) {
            for (uint32 r = 0; r < rows; ++r)
                out[j0 + r] = gemm_convert<O>(wrap_to<40>(add_mod64(res[r], p.offset)) >> shift);
            return;
        }
        for (uint32 r = 0; r < rows; ++r) {
            const uint32 j = j0 + r;
            out[j] = gemm_convert<O>(gemm_finish(p, gemm_accumulate(p, K, j, res[r])));
        }
    };
    uint32 in_row_idx = in_row_start;
    uint32 out_row_idx = out_row_start;
    uint32 n = 0;
    // Two input rows per pass over the weights while two remain; the rows
    // follow the circular walk as the single-row pass below does.
    for (; n + 1 < N; n += 2) {
        const uint32 in1 = (in_row_idx + 1) % N, out1 = (out_row_idx + 1) % N;
        const I *x0 = pIn + static_cast<size_t>(in_row_idx) * K;
        const I *x1 = pIn + static_cast<size_t>(in1) * K;
        O *o0 = pOut + static_cast<size_t>(out_row_idx) * M;
        O *o1 = pOut + static_cast<size_t>(out1) * M;
        uint64 res0[DOT_ROW_BLOCK], res1[DOT_ROW_BLOCK];
        for (uint32 j0 = 0; j0 < M; j0 += DOT_ROW_BLOCK) {
            const uint32 rows = std::min<uint32>(DOT_ROW_BLOCK, M - j0);
            dot2(pWgt + static_cast<size_t>(j0) * K, K, x0, x1, rows, res0, res1);
            store(o0, j0, rows, res0);
            store(o1, j0, rows, res1);
        }
        in_row_idx = (in1 + 1) % N;
        out_row_idx = (out1 + 1) % N;
    }
    if (n < N) {
        const I *x = pIn + static_cast<size_t>(in_row_idx) * K;
        O *out = pOut + static_cast<size_t>(out_row_idx) * M;
        uint64 res[DOT_ROW_BLOCK];
        for (uint32 j0 = 0; j0 < M; j0 += DOT_ROW_BLOCK) {
            const uint32 rows = std::min<uint32>(DOT_ROW_BLOCK, M - j0);
            dot(pWgt + static_cast<size_t>(j0) * K, K, x, rows, res);
            store(out, j0, rows, res);
        }
    }
}

template <typename W, typename I, bool upper>
inline uint64 dot_half(const W *w, const I *x, uint32 K)
{
    uint64 s = 0;
    for (uint32 k = 0; k < K; ++k) {
        const int64 h = upper ? activation_upper_half(x[k]) : activation_lower_half(x[k]);
        s += static_cast<uint64>(static_cast<int64>(w[k]) * h);
    }
    return s;
}

// Input rows up to this length have their selected halves gathered once per
// row into a 16-bit array on the stack, so that the dot-product engines run
// over them; longer rows take the element-by-element path.
constexpr uint32 HALF_ROW_CHUNK = 4096;

// Dot products of every weight row with the halves of one input row gathered
// as H (s16 for signed upper halves, u16 otherwise), handed to sink(j, dot)
// for every weight row j < M.
template <typename W, typename I, typename H, bool upper, typename Sink>
inline void dot_halves_row(const W *pWgt, uint32 M, uint32 K, const I *x, Sink &&sink)
{
    H halves[HALF_ROW_CHUNK];
    for (uint32 k = 0; k < K; ++k)
        halves[k] = static_cast<H>(upper ? activation_upper_half(x[k]) : activation_lower_half(x[k]));
    const dot_block_fn<W, H> dot = select_dot_block<W, H>();
    uint64 res[DOT_ROW_BLOCK];
    for (uint32 j0 = 0; j0 < M; j0 += DOT_ROW_BLOCK) {
        const uint32 rows = std::min<uint32>(DOT_ROW_BLOCK, M - j0);
        dot(pWgt + static_cast<size_t>(j0) * K, K, halves, rows, res);
        for (uint32 r = 0; r < rows; ++r) sink(j0 + r, res[r]);
    }
}

// Activation-half kernel (npu_gemm_msb_lsb_<O>_<W>_<I>); `name` is the entry
// point's name, which its messages carry.
template <typename O, typename W, typename I>
void npu_gemm_msb_lsb_impl(const char *name, uint32 M, uint32 N, uint32 K, const W *pWgt, const I *pIn, O *pOut,
                           uint8 outputRndSatCtrl, uint8 rShift, uint8 offsetToNxtKrnlWgts, bool isOutSigned,
                           uint16 in_row_start, uint16 out_row_start, uint8 dropMsb, uint8 dropLsb,
                           uint8 asymmetric_wgt_en)
{
    if (N == 0) return;
    gemm_acc_params p{};
    p.round = (outputRndSatCtrl & 1u) && rShift != 0;
    p.offset = p.round ? rounding_constant(rShift) : 0;
    p.narrow_odd = offsetToNxtKrnlWgts == 16;
    p.shift = rShift != 0 && asymmetric_wgt_en == 0;
    p.rShift = rShift;

    // The halves are 16-bit values: signed for the upper half of a signed
    // element, unsigned otherwise.
    using upper_half_t = std::conditional_t<std::is_signed_v<I>, s16, u16>;
    const bool gathered = (dropLsb != 0 || dropMsb != 0) && K <= HALF_ROW_CHUNK;

    uint32 in_row_idx = in_row_start;
    uint32 out_row_idx = out_row_start;
    for (uint32 n = 0; n < N; ++n) {
        const I *x = pIn + static_cast<size_t>(in_row_idx) * K;
        O *out = pOut + static_cast<size_t>(out_row_idx) * M;
        // Range check, shift, conversion and store of weight row j.
        auto emit = [&](uint32 j, uint64 dot) {
            const int64 acc = gemm_accumulate(p, K, j, dot);
            if (p.narrow_odd && (j & 1u)) {
                if (acc < INT32_MIN || acc > INT32_MAX)
                    printf("ZUDE: ERROR: %s:%d  32 Bit Accumualator Overflow occured for 4 bit wgts case, results "
                           "wont be accurate\n",
                           name, 209);
            } else if (acc < -(int64(1) << 40) || acc > (int64(1) << 40) - 1) {
                printf("ZUDE: ERROR: %s:%d 40 Bit Accumualator Overflow occured, results wont be accurate\n", name, 215);
            }
            out[j] = gemm_convert_signed_as<O>(gemm_finish(p, acc), isOutSigned);
        };
        if (gathered) {
            if (dropLsb != 0) dot_halves_row<W, I, upper_half_t, true>(pWgt, M, K, x, emit);
            else dot_halves_row<W, I, u16, false>(pWgt, M, K, x, emit);
        } else {
            for (uint32 j = 0; j < M; ++j) {
                const W *w = pWgt + static_cast<size_t>(j) * K;
                uint64 dot = 0;
                if (dropLsb != 0) {
                    dot = dot_half<W, I, true>(w, x, K);
                } else if (dropMsb != 0) {
                    dot = dot_half<W, I, false>(w, x, K);
                } else {
                    // No half selected: every element reports and contributes nothing.
                    for (uint32 k = 0; k < K; ++k)
                        printf("ZUDE: ERROR: %s:%d Drop MSB/LSB bits error\n\n", name, 183);
                }
                emit(j, dot);
            }
        }
        in_row_idx = (in_row_idx + 1) % N;
        out_row_idx = (out_row_idx + 1) % N;
    }
}

}  // namespace kesu_kernels

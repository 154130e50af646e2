// The 24 row-wise dot-product kernels: one template, expanded per weight and
// input element type.
#include "kesu_dotprod_kernels.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

// Sign-extends the low `bits` bits of v.
s64 wrap_to(s64 v, unsigned bits)
{
    // The kept bits move to the top as an unsigned value, and the signed shift back copies their
    // highest bit downwards. With bits = 40, up is 24 and 2^39 comes back as -2^39. `bits` must be
    // 1 to 64, since 0 would shift by the full width.
    const unsigned up = 64 - bits;
    return static_cast<s64>(static_cast<u64>(v) << up) >> up;
}

// Elements are read byte-wise: row strides need not be multiples of the element size.
template <typename T>
T load(const u8 *row, u32 j)
{
    T v;
    std::memcpy(&v, row + u64(j) * sizeof(T), sizeof(T));
    return v;
}

// Bit 0 of dropLsbMsb picks the upper half and wins over bit 1, which picks the lower 16 bits as
// an unsigned number. For a signed 32-bit -32768 the halves are -1 and 32768, and -1 * 65536 +
// 32768 gives the input back.
template <typename I>
s64 operand_of(I x, u8 dropLsbMsb)
{
    if (dropLsbMsb & 1) {
        if constexpr (std::is_signed_v<I>) return static_cast<s64>(x) >> 16;
        else return static_cast<s64>(static_cast<u64>(x) >> 16);
    }
    if (dropLsbMsb & 2) return static_cast<s64>(static_cast<u64>(static_cast<s64>(x)) & 0xFFFFu);
    return static_cast<s64>(x);
}

// Out-of-range values are reported in both modes, but only saturation clamps them. For unsigned
// output, -5 becomes 0 when saturating and 0xFFFFFFFB otherwise, because the low 32 bits are kept.
void store32(int32_t *out, u32 index, s64 v, bool saturate, bool is_signed)
{
    const s64 lo = is_signed ? INT32_MIN : 0;
    const s64 hi = is_signed ? INT32_MAX : s64(UINT32_MAX);
    if (v < lo || v > hi) {
        std::printf("overflow %lld\n", static_cast<long long>(v));
        if (saturate) v = v < lo ? lo : hi;
    }
    const uint32_t bits = static_cast<uint32_t>(static_cast<u64>(v));
    std::memcpy(reinterpret_cast<u8 *>(out) + u64(index) * sizeof(bits), &bits, sizeof(bits));
}

template <typename W, typename I>
void dot_product(const W *pWgt, const I *pIn, int32_t *pOut, u32 num_filters, u32 filter_size,
                 u32 outputRndSatCtrl, s8 is_out_signed, u32 in1_row_stride, u32 in2_row_stride, u8 in_row_start,
                 u8 out_row_start, u8 rShift, bool is_4bit_wgt, bool row_sun_en, u8 dropLsbMsb)
{
    // Leaving here also keeps the modulo operations below from dividing by zero.
    if (num_filters == 0) return;
    const auto *in_bytes = reinterpret_cast<const u8 *>(pIn);
    const auto *wgt_bytes = reinterpret_cast<const u8 *>(pWgt);
    u32 r_in = in_row_start % num_filters;
    u32 r_out = out_row_start % num_filters;
    // Half of the last kept bit is added before the shift: with rShift = 8 the sum starts at 128,
    // so 384 ends as 2 and 300 as 1. A shift of 0 has no half bit, and 64 or more would not fit
    // the accumulator.
    const bool round = (outputRndSatCtrl & 1) && rShift != 0 && rShift < 64;
    for (u32 i = 0; i < num_filters; i++) {
        const u8 *w = wgt_bytes + u64(i) * in2_row_stride;
        const u8 *x = in_bytes + u64(r_in) * in1_row_stride;
        // With 4-bit weights, odd rows accumulate in 32 bits and even rows in 40.
        const unsigned acc_bits = (is_4bit_wgt && (i & 1)) ? 32 : 40;
        s64 acc = round ? s64(1) << (rShift - 1) : 0;
        for (u32 j = 0; j < filter_size; j++) {
            acc = wrap_to(acc + s64(load<W>(w, j)) * operand_of(load<I>(x, j), dropLsbMsb), acc_bits);
        }
        // Raw sums take 8 bytes per row instead of 4 and skip the shift and saturation, yet still
        // contain the rounding constant.
        if (row_sun_en) {
            std::memcpy(reinterpret_cast<u8 *>(pOut) + u64(r_out) * sizeof(s64), &acc, sizeof(s64));
        } else {
            // Shifting an s64 by 64 or more is undefined, so the sign fill is written out.
            if (rShift != 0) acc = rShift < 64 ? acc >> rShift : (acc < 0 ? -1 : 0);
            store32(pOut, r_out, acc, (outputRndSatCtrl & 2) != 0, is_out_signed != 0);
        }
        r_in = (r_in + 1) % num_filters;
        r_out = (r_out + 1) % num_filters;
    }
}

}  // namespace

// The type names are pasted into the function name, so each must be a single identifier.
#define KESU_DOTPROD_DEFINE_(W, I)                                                                                \
    void audio_nn_dot_product_##W##_##I##_x32(const W *pWgt, const I *pIn, int32_t *pOut, u32 num_filters,        \
                                              u32 filter_size, u32 outputRndSatCtrl, s8 is_out_signed,            \
                                              u32 in1_row_stride, u32 in2_row_stride, u8 in_row_start,            \
                                              u8 out_row_start, u8 rShift, bool is_4bit_wgt, bool row_sun_en,    \
                                              u8 dropLsbMsb)                                                      \
    {                                                                                                             \
        dot_product<W, I>(pWgt, pIn, pOut, num_filters, filter_size, outputRndSatCtrl, is_out_signed,             \
                          in1_row_stride, in2_row_stride, in_row_start, out_row_start, rShift, is_4bit_wgt,       \
                          row_sun_en, dropLsbMsb);                                                                \
    }
KESU_DOTPROD_TYPE_PAIRS(KESU_DOTPROD_DEFINE_)

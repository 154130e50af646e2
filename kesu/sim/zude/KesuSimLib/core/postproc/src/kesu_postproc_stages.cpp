// Post-processing stages: scaling, bias, quantisation, saturating clip and
// transpose.
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kesu_postproc.h"
#include "kesu_ops_log.h"
#include "kesu_util.h"
#include "npu_basic_op.h"

namespace {

// saturate32((p + 2^(s-1)) >> s) for s > 0; for s <= 0 the product shifted
// left by -s without rounding, then saturated.
inline s32 shift_sat32(s64 p, int s)
{
    if (s > 0) return npu_s32_saturate_s64((p + (s64(1) << (s - 1))) >> s);
    const int n = -s;
    if (p == 0 || n == 0) return npu_s32_saturate_s64(p);
    if (n >= 32 || p > (std::numeric_limits<s64>::max() >> n) || p < (std::numeric_limits<s64>::min() >> n)) {
        return npu_s32_saturate_s64(p > 0 ? std::numeric_limits<s64>::max() : std::numeric_limits<s64>::min());
    }
    return npu_s32_saturate_s64(static_cast<s64>(static_cast<u64>(p) << n));
}

// The j-th 32-bit word of a scale or bias buffer.
s32 word(const u8 *buf, u64 j)
{
    s32 w;
    std::memcpy(&w, buf + 4 * j, 4);
    return w;
}

// The signed or unsigned range of an output width.
void out_range(u8 bits, bool is_signed, s64 *lo, s64 *hi)
{
    if (is_signed) {
        *lo = -(s64(1) << (bits - 1));
        *hi = (s64(1) << (bits - 1)) - 1;
    } else {
        *lo = 0;
        *hi = (s64(1) << bits) - 1;
    }
}

}  // namespace

Kesu_RESULT Kesu_POSTPROC::scaling(s32 *acc, const u8 *scaleBuf)
{
    KESU_OP_ENSURE(bn_mode == 2 || pp_sq_en || scaleBuf != nullptr, KESU_FAIL, "scaling", "no scale buffer\n");
    const bool clip_sq = is_direct_output() && !outputType && out_bit_width >= 16;
    // Members read once: the stores through `acc` could otherwise alias them.
    const u64 rows = dim_n, cols = dim_m_c;
    const bool square = pp_sq_en, dequant = bn_mode == 2;
    const s16 dequant_by = dequant_scale;
    const int shift = bn_q_fmt_shift;
    for (u64 i = 0; i < rows; ++i) {
        for (u64 j = 0; j < cols; ++j) {
            s32 &x = acc[i * cols + j];
            s16 scale;
            if (square) {
                scale = (clip_sq && u32(x) > 0x7FFFu) ? s16(0x7FFF) : npu_s16_saturate_s64(x);
            } else if (dequant) {
                scale = dequant_by;
            } else {
                scale = npu_s16_extract_s32_h(word(scaleBuf, j));
            }
            x = shift_sat32(npu_s64_mult_s32_s16(x, scale), shift);
        }
    }
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_POSTPROC::add_offset(s32 *acc, const u8 *biasBuf)
{
    KESU_OP_ENSURE(biasBuf != nullptr, KESU_FAIL, "add_offset", "no bias buffer\n");
    // The shape is read once: the stores through `acc` could otherwise alias it.
    const u64 rows = dim_n, cols = dim_m_c;
    for (u64 i = 0; i < rows; ++i) {
        s32 *row = acc + i * cols;
        u64 j = 0;
#if defined(__SSE2__)
        // Four sums at a time: the wrapped sum overflowed where it differs in
        // sign from both addends, and is replaced there by the bound on the
        // side of the accumulator; any such lane sets the saturation and
        // overflow flags, as the scalar saturation does.
        __m128i clipped = _mm_setzero_si128();
        const __m128i max32 = _mm_set1_epi32(MAX_32);
        for (; j + 4 <= cols; j += 4) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + j));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(biasBuf + 4 * j));
            const __m128i sum = _mm_add_epi32(a, b);
            const __m128i ovf =
                _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(a, sum), _mm_xor_si128(b, sum)), 31);
            const __m128i bound = _mm_xor_si128(_mm_srai_epi32(a, 31), max32);
            const __m128i r = _mm_or_si128(_mm_and_si128(ovf, bound), _mm_andnot_si128(ovf, sum));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(row + j), r);
            clipped = _mm_or_si128(clipped, ovf);
        }
        if (_mm_movemask_epi8(clipped) != 0) {
            npu_saturate_flag = 1;
            npu_giOverflow = 1;
        }
#endif
        for (; j < cols; ++j) row[j] = npu_s32_add_s32_s32_sat(row[j], word(biasBuf, j));
    }
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_POSTPROC::min_max_quant(Kesu_Operator *op, const s32 *in, void *out, const u8 *scaleBuf)
{
    const bool quant_en = (op->miscCtrlFlags & KESU_CTRL_QUANTIZATION_EN) != 0;
    if (!quant_en && !min_max_on) {
        if (is_direct_output()) return KESU_SUCCESS;
        return matrix_clip(op, in, out);
    }
    const bool prelu = actv_sel == PRELU || actv_sel == PROG_PRELU;
    KESU_OP_ENSURE(!prelu || scaleBuf != nullptr, KESU_FAIL, "min_max_quant", "no scale buffer for the PReLU slopes\n");
    // Copies, so that the stores to the output never make the loops reload them.
    const LinQuadActvCfgTypeV6 c = linearActCfg;
    const bool wide = out_bit_width == 32 || is_direct_output();
    s64 lo = 0, hi = 0;
    if (!wide) out_range(out_bit_width, outputType, &lo, &hi);
    // The segment choice and the store are fixed per node: each combination
    // gets its own loop, with nothing but the element's own tests inside.
    const bool fixed = quant_en_min_max_off;
    const int shift = quant_shift_r;
    const s16 fixed_slope = quant_scale;
    const s32 fixed_offset = quant_offset;
    u8 *out8 = static_cast<u8 *>(out);
    const u64 rows = dim_n, cols = dim_m_c;
    auto run = [&](auto store) {
        if (fixed) {
            for (u64 n = 0; n < rows * cols; ++n)
                store(n, s64(shift_sat32(npu_s64_mult_s32_s16(in[n], fixed_slope), shift)) + fixed_offset);
            return;
        }
        for (u64 i = 0; i < rows; ++i) {
            for (u64 j = 0; j < cols; ++j) {
                const u64 n = i * cols + j;
                const s32 x = in[n];
                s16 slope;
                s32 offset;
                if (x > c.maxInpValue) {
                    slope = prelu ? npu_s16_extract_s32_h(word(scaleBuf, j)) : c.maxSlope;
                    offset = c.maxYIntercept;
                } else if (x < c.minInpValue) {
                    slope = prelu ? npu_s16_extract_s32_l(word(scaleBuf, j)) : c.minSlope;
                    offset = c.minYIntercept;
                } else {
                    slope = c.midSlope;
                    offset = c.midYIntercept;
                }
                store(n, s64(shift_sat32(npu_s64_mult_s32_s16(x, slope), shift)) + offset);
            }
        }
    };
    if (wide) {
        if (out_bit_width == 32 && !outputType && !is_direct_output()) {
            run([&](u64 n, s64 v) {
                const s32 r = s32(npu_u32_saturate_s64(v));
                std::memcpy(out8 + 4 * n, &r, 4);
            });
        } else {
            run([&](u64 n, s64 v) {
                const s32 r = npu_s32_saturate_s64(v);
                std::memcpy(out8 + 4 * n, &r, 4);
            });
        }
    } else if (out_bit_width <= 8) {
        run([&](u64 n, s64 v) {
            out8[n] = u8(v < lo ? lo : (v > hi ? hi : v));
            if (v < lo || v > hi) npu_saturate_flag = 1;
        });
    } else if (out_bit_width <= 16) {
        run([&](u64 n, s64 v) {
            const u16 r = u16(v < lo ? lo : (v > hi ? hi : v));
            std::memcpy(out8 + 2 * n, &r, 2);
        });
    }
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_POSTPROC::matrix_clip(Kesu_Operator *op, const s32 *in, void *out)
{
    const u64 count = u64(dim_n) * dim_m_c;
    const bool nonlinear_clip = is_nonlinear_act() && !is_direct_output();
    const bool is_signed = op->outputType != 0;
    u8 *o = static_cast<u8 *>(out);
    switch (op->outBitwidthLocal) {
    case 32:
        for (u64 i = 0; i < count; ++i) {
            const s32 v = (!is_signed && nonlinear_clip && in[i] < 0) ? 0 : in[i];
            std::memcpy(o + 4 * i, &v, 4);
        }
        break;
    case 16:
        for (u64 i = 0; i < count; ++i) {
            // Unsigned outputs without a non-linear activation read the value as
            // unsigned: a negative accumulator gives 65535.
            const u16 v = is_signed ? u16(npu_s16_saturate_s64(in[i]))
                                    : (nonlinear_clip ? npu_u16_saturate_s64(in[i])
                                                      : npu_u16_saturate_u64(u32(in[i])));
            std::memcpy(o + 2 * i, &v, 2);
        }
        break;
    case 8:
        for (u64 i = 0; i < count; ++i) {
            o[i] = is_signed ? u8(npu_s8_saturate_s64(in[i]))
                             : (nonlinear_clip ? npu_u8_saturate_s64(in[i]) : npu_u8_saturate_u64(u32(in[i])));
        }
        break;
    default:
        break;
    }
    return KESU_SUCCESS;
}

void Kesu_POSTPROC::matrix_clip_u31(s32 *elems, u64 count)
{
    for (u64 i = 0; i < count; ++i) {
        if (elems[i] < 0) elems[i] = 0x7FFFFFFF;
    }
}

void Kesu_POSTPROC::gemm_transpose(Kesu_Operator *op, u8 *out)
{
    const u8 bits = op->outBitwidthLocal;
    const u64 bytes = u64(dim_n) * dim_m_c * bits / 8;
    u8 *tmp = m_allocator.allocate(bytes);
    Kesu_Util::matTranspose(out, tmp, dim_n, dim_m_c, bits);
    if (op->row_start_idx_out != 0 && op->row_stride_out != 0) {
        u32 rows = dim_m_c;
        if (co_m_padding != 0 && !(op->miscCtrlFlags & KESU_CTRL_WEIGHT_INTERLEAVE_DIS)) {
            rows = rows > co_m_padding ? rows - co_m_padding : 0;
        }
        Kesu_Util::circBuffArrange(out, tmp, op->row_start_idx_out, rows, dim_n, bits);
    } else {
        std::memcpy(out, tmp, bytes);
    }
}

void Kesu_POSTPROC::pack_unaligned_data(u8 width, u32 count, void *buf)
{
    if (width == 0 || width >= 16 || width == 8) return;
    u8 *b = static_cast<u8 *>(buf);
    const bool bytes_in = width < 8;
    const u32 mask = (1u << width) - 1u;
    u64 bitpos = 0;
    for (u32 i = 0; i < count; ++i) {
        u32 v;
        if (bytes_in) {
            v = b[i] & mask;
        } else {
            u16 w;
            std::memcpy(&w, b + 2 * u64(i), 2);
            v = w & mask;
        }
        // The stream never overtakes the samples still to be read.
        for (u32 k = 0; k < width; ++k, ++bitpos) {
            u8 &dst = b[bitpos / 8];
            const u8 bit = u8(1u << (bitpos % 8));
            dst = ((v >> k) & 1u) ? u8(dst | bit) : u8(dst & ~bit);
        }
    }
    // Free bits of the last partial byte are cleared; a final partial 16-bit
    // word with eight or more free bits keeps its old upper byte (never written).
    if (bitpos % 8 != 0) b[bitpos / 8] &= u8((1u << (bitpos % 8)) - 1u);
}

void Kesu_POSTPROC::sign_extendX_32bits(void *buf, u8 width)
{
    const u64 count = u64(dim_n) * dim_m_c;
    u8 *b = static_cast<u8 *>(buf);
    // Backwards, so the widened values never overwrite samples still to be read.
    for (u64 i = count; i-- > 0;) {
        s32 v;
        if (width == 8) {
            v = outputType ? s32(s8(b[i])) : s32(b[i]);
        } else if (width == 16) {
            u16 w;
            std::memcpy(&w, b + 2 * i, 2);
            v = outputType ? s32(s16(w)) : s32(w);
        } else {
            return;
        }
        std::memcpy(b + 4 * i, &v, 4);
    }
}

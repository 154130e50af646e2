// The non-linear activation unit: the cubic-spline evaluator and its family of
// fixed activations.
#include "npu_cubic_spline.h"

#include <cstdio>

#include "cubic_tables.h"
#include "npu_basic_op.h"

namespace {

// A negative input shift means a left shift, so the coordinate can be scaled up by at most 8 and
// down by at most 4096.
constexpr s8 kInputShiftMin = -3;
constexpr s8 kInputShiftMax = 12;
constexpr s8 kResidualShiftMax = 3;

}  // namespace

// Turns x into a 16.16 table coordinate whose integer part picks a row of four coefficients and
// whose fraction feeds the cubic. The sign, outputOffset and output shift are applied afterwards,
// in that order. Out-of-range parameters are clamped with a warning rather than refused.
s32 npu_cubic_spline(s32 x, s8 residualShiftFactor, const s16 *LUTable, s8 LUTSize, s8 inputShiftFactor,
                     s16 inputScaleQ13, s8 symmetry, s16 xoffset, s8 exponent, s8 cubicInterp, s32 outputOffset,
                     s32 asymtoticOutputValMin, s32 asymtoticOutputValMax, s8 variable_max,
                     s8 variable_max_source, s16 outputShiftFactor, u8 forceLutAddr)
{
    // 1. Parameter limits.
    if (inputShiftFactor < kInputShiftMin) {
        std::printf("warn: inputShiftFactor < inputShiftFactor_MIN: %0x, %d\n", static_cast<unsigned>(x),
                    inputShiftFactor);
        inputShiftFactor = kInputShiftMin;
    } else if (inputShiftFactor > kInputShiftMax) {
        std::printf("warn: inputShiftFactor > inputShiftFactor_MAX: %d\n", inputShiftFactor);
        inputShiftFactor = kInputShiftMax;
    }
    if (residualShiftFactor > kResidualShiftMax) {
        std::printf("warn: residualShiftFactor > residualShiftFactor_MAX\n");
        residualShiftFactor = kResidualShiftMax;
    }
    // A negative residual shift has no meaning for the 16-bit fraction.
    if (residualShiftFactor < 0) residualShiftFactor = 0;

    // 2. Scale (Q13).
    const s32 xs0 = npu_s32_saturate_s64((s64(x) * inputScaleQ13) >> 13);
    const s32 pass_through = variable_max_source ? x : xs0;

    // 3. Shift and offset into the table coordinate (16.16).
    s32 xs = inputShiftFactor > 0 ? (xs0 >> inputShiftFactor) : npu_s32_shl_s32_sat(xs0, s16(-inputShiftFactor));
    // One unit of xoffset is 1/256 of a table row: 4096 adds 16 << 16, which puts a zero input at
    // row 16.
    xs = npu_s32_saturate_s64(s64(xs) + s64(xoffset) * 256);

    // 4. Symmetry: odd functions negate the result, even ones only the input.
    bool negate = false;
    // The mirror comes after the offset, so it folds around coordinate 0 and not necessarily
    // around x = 0.
    if (xs < 0 && symmetry != 0) {
        xs = npu_s32_neg_s32_sat(xs);
        negate = symmetry == -1;
    }

    // 5. Row, range index and polynomial shift.
    const s32 index = xs >> 16;
    s32 exp_index = 0;
    s32 row = index;
    s32 range = index;
    int shift = 16;
    if (exponent > 0) {
        // In exponent mode the integer part is a power of two that adjusts the output shift in
        // step 9. With cubicInterp 1 row 0 serves every input, and only the fraction reaches the
        // polynomial.
        exp_index = index;
        if (cubicInterp == 1) row = range = 0;
    } else if (cubicInterp == 1) {
        row = 0;
        // The single-polynomial mode measures its range in steps of 1024: with LUTSize 6,
        // coordinates from 6144 on lie past the end.
        range = static_cast<s16>(xs >> 10);
        shift = 10;
    }

    // 6. Range; 7. polynomial.
    s32 value;
    if (range < 0) {
        value = asymtoticOutputValMin;
    } else if (range >= LUTSize) {
        // This return skips the sign, outputOffset and output shift; the asymptotic values still
        // go through all three.
        if (variable_max) return pass_through;
        value = asymtoticOutputValMax;
    } else {
        // Each row holds four coefficients, cubic term first and constant last.
        const s16 *c = LUTable + 4 * (forceLutAddr ? 0 : row);
        const s64 r = s64(xs & 0xFFFF) >> residualShiftFactor;
        const s64 a = npu_s16_saturate_s64(((s64(c[0]) * r) >> shift) + c[1]);
        const s64 q = s64((u64(r * r) >> shift) & 0x3FFFFu);
        const s64 b = npu_s32_saturate_s64(s64(c[2]) * r + s64(u64(s64(c[3])) << shift));
        // The result is the cubic scaled by 2^shift. With coefficients 0, 8, 4, 2, shift 16 and r
        // = 32768 (one half), a = 8, q = 16384 and b = 262144, so value = 393216, which is 6 x
        // 65536.
        value = npu_s32_saturate_s64(a * q + b);
    }

    // 8. Sign and offset.
    if (negate) value = npu_s32_neg_s32_sat(value);
    value = npu_s32_add_s32_s32_sat(value, outputOffset);

    // 9. Output shift, less the exponent's integer part.
    const s32 e = exp_index < -31 ? -31 : (exp_index > 31 ? 31 : exp_index);
    // An integer part of 3 with outputShiftFactor 20 shifts by 17, making the result 8 times
    // larger; -2 shifts by 22. Outside exponent mode e is 0.
    const s16 k = static_cast<s16>(outputShiftFactor - e);
    if (k < 0) {
        std::printf("warning: outputShiftFactor < outputShiftFactor_MIN: %0x, %d, outputShiftFact: %d, expIndex %d\n",
                    static_cast<unsigned>(x), x, k, e);
        return value;
    }
    if (k > 31) {
        std::printf("warning: outputShiftFactor > outputShiftFactor_MAX: %0x, %d, outputShiftFact: %d, expIndex %d\n",
                    static_cast<unsigned>(x), x, k, e);
        // Shifting by more than 31 is undefined for 32 bits, so only the sign is left: 0 or -1.
        return value >> 31;
    }
    if (k == 0) return value;
    return npu_s32_shr_s32_sat(value, k);
}

namespace {

// The constant part of one family member.
struct Member {
    const s16 *table;
    s8 rsf;
    s8 size;
    s16 d;  // inputShiftFactor = inputQFactor - d
    s16 scale;
    s8 symmetry;
    s16 xoffset;
    s8 exponent;
    s8 cubic;
    s32 out_offset;
    // Both limits are values before the sign, out_offset and output shift are applied.
    s32 min;
    s32 max;
    s8 var_max;
};

// For kTanh, q = 16 gives an input shift of -3, so x = 65536 becomes 524288, row 8 of 36. A q
// below 16 or above 31 would leave the shift limits there and be clamped with a warning.
s32 run(const Member &m, s32 x, s16 inputQFactor, s16 outputShiftFactor)
{
    return npu_cubic_spline(x, m.rsf, m.table, m.size, static_cast<s8>(inputQFactor - m.d), m.scale, m.symmetry,
                            m.xoffset, m.exponent, m.cubic, m.out_offset, m.min, m.max, m.var_max, 0,
                            outputShiftFactor, 0);
}

constexpr Member kTanh{tanh_LUT_0_to_4pt5_36, 3, 36, 19, 8192, -1, 0, 0, 0, 0, 0, 0x3FFFFFFF, 0};
// The offset centres the odd curve: the upper end is 0x3FFFFFFF + 0x40000000 = 0x7FFFFFFF and the
// lower end is -0x3FFFFFFF + 0x40000000 = 1.
constexpr Member kSigmoid{sigmoid_LUT_symmetric_range8_Q15_36, 2, 36, 18, 8192, -1, 0, 0, 0, 0x40000000,
                          s32(0xC0000000u), 0x3FFFFFFF, 0};
constexpr Member kSwish{swish_LUT_range_m8_24_Q10_64, 1, 64, 17, 8192, 0, 4096, 0, 0, 0, 0, 0x60000000, 1};
constexpr Member kHardswish{hardswish_LUT_M3_to_3_48_Q12, 3, 48, 19, 8192, 0, 6144, 0, 0, 0, 0, 0x30000000, 1};
constexpr Member kGelu{gelu_LUT_range_m4_4_Q12_64, 3, 64, 19, 8192, 0, 8192, 0, 0, 0, 0, 0x40000000, 1};
// The offset puts x = 0 at coordinate 32, the table size, so zero and positive inputs are passed
// through and the max of 0 is never used.
constexpr Member kElu{elu_LUT_range_m8_0_Q11_32, 2, 32, 18, 8192, 0, 8192, 0, 0, 0, s32(0xF8000000u), 0, 1};
constexpr Member kInverseMq{inverse_mq_LUT_symmetric_range0_32_Q14_64, 1, 64, 17, 8192, 1, -666, 0, 0, 0, 23170,
                            0, 0};
constexpr Member kSoftplus{softplus_LUT_range_minus7_25_Q10_64, 1, 64, 17, 8192, 0, 3584, 0, 0, 0, 0, 0x64000000, 0};
// One row covers the fraction of the scaled input, and each whole unit lowers the output shift by
// one, doubling the result.
constexpr Member kExp{expLUT_sQ14, 0, 1, 16, 11818, 0, 0, 1, 1, 0, 0x40000000, 0x7FFFFFFF, 0};
// The size of 6 counts steps of 1024, not rows. The offset of 12 adds 3072, so x = 0 falls in the
// middle of the range.
constexpr Member kHardswishPoly{hardswish_LUT_M3_to_3_2_Q14, 0, 6, 10, 8192, 0, 12, 0, 1, 0, 0, 0x3000000, 1};

}  // namespace

s32 npu_tanh_x32_o32_cubic(s32 x, s16 q, s16 o) { return run(kTanh, x, q, o); }
s32 npu_sigmoid_x32_o32_cubic(s32 x, s16 q, s16 o) { return run(kSigmoid, x, q, o); }
s32 npu_swish_x32_o32_cubic(s32 x, s16 q, s16 o) { return run(kSwish, x, q, o); }
s32 npu_hardswish_x32_o32_cubic(s32 x, s16 q, s16 o) { return run(kHardswish, x, q, o); }
s32 npu_gelu_x32_o32_cubic(s32 x, s16 q, s16 o) { return run(kGelu, x, q, o); }
s32 npu_elu_x32_o32_cubic(s32 x, s16 q, s16 o) { return run(kElu, x, q, o); }
s32 npu_inverse_mq_x32_o32_cubic(s32 x, s16 q, s16 o) { return run(kInverseMq, x, q, o); }
s32 npu_softplus_x32_o32_cubic(s32 x, s16 q, s16 o) { return run(kSoftplus, x, q, o); }

s32 npu_tanh_x32_o32_cubic_test(s32 x, s16 q, s16 o) { return npu_tanh_x32_o32_cubic(x, q, o); }
s32 npu_sigmoid_x32_o32_cubic_test(s32 x, s16 q, s16 o) { return npu_sigmoid_x32_o32_cubic(x, q, o); }
s32 npu_swish_x32_o32_cubic_test(s32 x, s16 q, s16 o) { return npu_swish_x32_o32_cubic(x, q, o); }
s32 npu_hardswish_x32_o32_cubic_test(s32 x, s16 q, s16 o) { return npu_hardswish_x32_o32_cubic(x, q, o); }
s32 npu_gelu_x32_o32_cubic_test(s32 x, s16 q, s16 o) { return npu_gelu_x32_o32_cubic(x, q, o); }
s32 npu_elu_x32_o32_cubic_test(s32 x, s16 q, s16 o) { return npu_elu_x32_o32_cubic(x, q, o); }
s32 npu_inverse_mq_x32_o32_cubic_test(s32 x, s16 q, s16 o) { return npu_inverse_mq_x32_o32_cubic(x, q, o); }
s32 npu_softplus_x32_o32_cubic_test(s32 x, s16 q, s16 o) { return npu_softplus_x32_o32_cubic(x, q, o); }
s32 npu_exp_x32_o32_cubic_test(s32 x, s16 q, s16 o) { return run(kExp, x, q, o); }
s32 npu_hardswish_x32_o32_poly_test(s32 x, s16 q, s16 o) { return run(kHardswishPoly, x, q, o); }

s32 npu_cube(s32 x)
{
    const u32 u = static_cast<u32>(x);
    // Unsigned arithmetic makes overflow wrap instead of being undefined: 2000 cubed is
    // 8000000000, returned as -589934592.
    return static_cast<s32>(u * u * u);
}

// Handles exactly one element, despite the pointer arguments.
void npu_cube_vec(const s32 *in, s32 *out) { *out = npu_cube(*in); }

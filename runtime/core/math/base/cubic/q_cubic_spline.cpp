// Piecewise-cubic evaluation: the input is scaled and offset into a 16.16 table
// coordinate whose integer part picks a row and whose fraction feeds the row's
// cubic; inputs outside the table take asymptotic values.
#include "q_cubic.h"

#include "../q_fxp_internal.h"
#include "cubic_tables.h"

using namespace q_fxp;

// The stages depend on their order, since each one works on the coordinate or value left by the
// one before. Three modes share them: one row per segment, one row for all segments, and one row
// plus a binary exponent.
int32_t q_cubic_spline(int32_t x, int32_t residualShiftFactor, const int16_t* LUTable, int32_t LUTSize,
                       int32_t inputShiftFactor, int32_t inputScaleQ13, int32_t symmetry, int32_t xoffset,
                       int32_t exponent, int32_t cubicInterp, int32_t outputOffset, int32_t asymtoticOutputValMin,
                       int32_t asymtoticOutputValMax, int32_t outputShiftFactor, int32_t linearMax) {
    // The narrowing limits a table to 127 rows: 128 would turn into -128 and put every
    // non-negative index past the end.
    const int32_t lut_size = static_cast<int8_t>(LUTSize);
    const int32_t in_shift = static_cast<int8_t>(inputShiftFactor);
    const int32_t scale = static_cast<int16_t>(inputScaleQ13);
    const uint8_t sym = static_cast<uint8_t>(symmetry);
    const int32_t x_off = static_cast<int16_t>(xoffset);
    const bool exp_mode = static_cast<int8_t>(exponent) != 0;
    const bool poly_mode = static_cast<int8_t>(cubicInterp) != 0;
    const bool linear_max = static_cast<int8_t>(linearMax) != 0;
    // The fraction has 16 bits; a larger residual shift leaves nothing of it.
    const int32_t rsf = residualShiftFactor < 0 ? 0 : (residualShiftFactor > 16 ? 16 : residualShiftFactor);

    // 1. Scale into the table coordinate.
    int32_t v = sat32((static_cast<int64_t>(x) * scale) >> 13);
    // The aim is 16 fraction bits. Sigmoid passes inputQ - 18, so with a Q18 input 1.0 is 262144 =
    // 4 x 65536 and lands on row 4 without a shift.
    v = in_shift > 0 ? asr32(v, in_shift) : shl_sat32(v, -in_shift);
    // 2. Offset, in 1/256 of a row.
    int32_t f = sat32(static_cast<int64_t>(v) + x_off * 256);
    // 3. Symmetry.
    bool negate = false;
    // With symmetry set, f is zero or more after this step, so the table needs the positive half
    // alone. Saturated negation covers INT32_MIN, which has no positive counterpart.
    if (f < 0 && sym != 0) {
        f = neg_sat32(f);
        negate = sym == 255;
    }
    // 4. Segment.
    int32_t s = 16;
    int32_t index;
    int32_t out_shift = outputShiftFactor;
    const int16_t* row = LUTable;
    bool range_checks = true;
    if (!poly_mode) {
        // The shift rounds down, so a coordinate just below zero gives index -1 and takes the
        // lower asymptote instead of row 0.
        index = f >> 16;
        if (index >= 0 && index < lut_size) row = LUTable + 4 * index;
    } else if (!exp_mode) {
        s = 10;
        index = static_cast<int16_t>(f >> 10);
    } else {
        // The integer part becomes a power of two: each step up in e takes one off the right shift
        // and so doubles the result. With outputShiftFactor 14 and e = 1 the shift is 13; the
        // clamp ends the growth at shift 0.
        const int32_t e = clamp_i32(f >> 16, -31, 31);
        out_shift = clamp_i32(static_cast<int32_t>(static_cast<int16_t>(outputShiftFactor)) - e, 0, 31);
        // Index 0 still meets the upper range test below, which range_checks does not switch off,
        // so the table size must be at least 1.
        index = 0;
        range_checks = false;
    }
    // 5. Range.
    int32_t y;
    if (range_checks && index < 0) {
        y = asymtoticOutputValMin;
    } else if (index >= lut_size) {
        // Returned as given, with no negation, offset or output shift; run_linear_max passes x
        // itself here.
        if (linear_max) return asymtoticOutputValMax;
        y = asymtoticOutputValMax;
    } else {
        // 6. Cubic in the fraction r: y / 2^s = c3 + c2 t + c1 t^2 + c0 t^3, t = r / 2^s.
        const int64_t r = (f & 0xffff) >> rsf;
        const int64_t c0 = row[0], c1 = row[1], c2 = row[2], c3 = row[3];
        const int32_t m = sat16(static_cast<int16_t>((c0 * r) >> s) + c1);
        const int64_t w = sat32(c2 * r + c3 * (int64_t{1} << s));
        // r squared is cut to 16 bits, which is enough for every r at s = 16 (0xffff gives
        // 0xfffe). At s = 10, r must stay below 8192; hard swish ends at 6143.
        const int64_t rr = static_cast<uint16_t>(static_cast<uint64_t>(r * r) >> s);
        y = sat32(rr * m + w);
    }
    // 7. Output.
    if (negate) y = neg_sat32(y);
    return shr_sat32(sat32(static_cast<int64_t>(y) + outputOffset), out_shift);
}

void cubic_spline_dual(int32_t x1, int32_t x2, int32_t residualShiftFactor, const int16_t* LUTable,
                       int32_t LUTSize, int32_t inputShiftFactor, int32_t inputScaleQ13, int32_t symmetry,
                       int32_t xoffset, int32_t exponent, int32_t cubicInterp, int32_t outputOffset,
                       int32_t asymtoticOutputValMin, int32_t asymtoticOutputValMax, int32_t outputShiftFactor,
                       int32_t* out1, int32_t* out2, int32_t /*unused*/) {
    *out1 = q_cubic_spline(x1, residualShiftFactor, LUTable, LUTSize, inputShiftFactor, inputScaleQ13, symmetry,
                           xoffset, exponent, cubicInterp, outputOffset, asymtoticOutputValMin,
                           asymtoticOutputValMax, outputShiftFactor, 0);
    *out2 = q_cubic_spline(x2, residualShiftFactor, LUTable, LUTSize, inputShiftFactor, inputScaleQ13, symmetry,
                           xoffset, exponent, cubicInterp, outputOffset, asymtoticOutputValMin,
                           asymtoticOutputValMax, outputShiftFactor, 0);
}

namespace {

// Parameters of one fixed activation, shared by every element.
struct SplineParams {
    // The initialisers below fill these fields by position, so their order must not change.
    // residual is log2 of the rows per unit of input: sigmoid has 4 rows per unit and passes 2,
    // tanh has 8 and passes 3.
    int32_t residual;
    const int16_t* table;
    int32_t size;
    int32_t in_shift;
    int32_t scale;
    int32_t symmetry;
    int32_t xoffset;
    int32_t exponent;
    int32_t cubic;
    int32_t out_offset;
    int32_t min;
    int32_t max;
    int32_t out_shift;
};

// Elements in pairs through the dual evaluator, an odd last one alone.
void run_pairs(int32_t* out, const int32_t* in, int32_t len, const SplineParams& p) {
    int32_t i = 0;
    // Both inputs are read before either output is written, so out may equal in. With len 5 the
    // loop handles elements 0 to 3 and the last call takes element 4.
    for (; i + 1 < len; i += 2) {
        int32_t y0, y1;
        cubic_spline_dual(in[i], in[i + 1], p.residual, p.table, p.size, p.in_shift, p.scale, p.symmetry,
                          p.xoffset, p.exponent, p.cubic, p.out_offset, p.min, p.max, p.out_shift, &y0, &y1, 0);
        out[i] = y0;
        out[i + 1] = y1;
    }
    if (i < len)
        out[i] = q_cubic_spline(in[i], p.residual, p.table, p.size, p.in_shift, p.scale, p.symmetry, p.xoffset,
                                p.exponent, p.cubic, p.out_offset, p.min, p.max, p.out_shift, 0);
}

// Per element, with linearMax set and the input itself as the upper asymptote.
void run_linear_max(int32_t* out, const int32_t* in, int32_t len, const SplineParams& p) {
    for (int32_t i = 0; i < len; ++i) {
        const int32_t x = in[i];
        out[i] = q_cubic_spline(x, p.residual, p.table, p.size, p.in_shift, p.scale, p.symmetry, p.xoffset,
                                p.exponent, p.cubic, p.out_offset, p.min, x, p.out_shift, 1);
    }
}

SplineParams exp_params(int32_t inQ, int32_t out_shift) {
    // 11818 in Q13 is about 1.4426, log2 of e, so exp becomes a power of two. For 1.0 in Q16 the
    // product is 94544 = 65536 + 29008: e is 1 and the fraction 0.4426 goes into the cubic. min
    // and max just fill their places, as exponent mode with one row reaches neither asymptote.
    return {0, expLUT_sQ14, 1, inQ - 16, 11818, 0, 0, 1, 1, 0, 0x40000000, 0x7fffffff, out_shift};
}

}  // namespace

void q_sigmoid_x32_o32_cubic(int32_t* out, const int32_t* in, int32_t inputQFactor, int32_t outputShiftFactor,
                             int32_t len) {
    run_pairs(out, in, len,
              {2, sigmoid_LUT_symmetric_range8_Q15_36, 36, inputQFactor - 18, 8192, 255, 0, 0, 0, 0x40000000,
               static_cast<int32_t>(0xc0000000u), 0x3fffffff, outputShiftFactor});
}

void q_tanh_x32_o32_cubic(int32_t* out, const int32_t* in, int32_t inputQFactor, int32_t outputShiftFactor,
                          int32_t len) {
    // There are 8 rows per unit, so the 36 rows end at 4.5 and larger inputs take 0x3fffffff.
    run_pairs(out, in, len,
              {3, tanh_LUT_0_to_4pt5_36, 36, inputQFactor - 19, 8192, 255, 0, 0, 0, 0, 0, 0x3fffffff,
               outputShiftFactor});
}

void q_exp_x32_o32_cubic(int32_t* out, const int32_t* in, int32_t inputQFactor, int32_t outputShiftFactor,
                         int32_t len) {
    run_pairs(out, in, len, exp_params(inputQFactor, outputShiftFactor));
}

int32_t q_exp_x32_o32_cubic_scalar(int32_t* out, int32_t x, int32_t inputQFactor, int32_t outputShiftFactor) {
    const SplineParams p = exp_params(inputQFactor, outputShiftFactor);
    const int32_t y = q_cubic_spline(x, p.residual, p.table, p.size, p.in_shift, p.scale, p.symmetry, p.xoffset,
                                     p.exponent, p.cubic, p.out_offset, p.min, p.max, p.out_shift, 0);
    if (out != nullptr) *out = y;
    return y;
}

void q_gelu_x32_o32_cubic(int32_t* out, const int32_t* in, int32_t inputQFactor, int32_t outputQFactor,
                          int32_t len) {
    // There are 8 rows per unit, and 8192 x 256 moves the coordinate up 32 rows, so -4 falls on
    // row 0 and +4 is the first input past the 64 rows. The cubic's result has 28 fraction bits,
    // hence the shift.
    run_linear_max(out, in, len,
                   {3, gelu_LUT_asym_range_m4_to_4_Q12_64, 64, inputQFactor - 19, 8192, 0, 8192, 0, 0, 0, 0, 0,
                    28 - outputQFactor});
}

void q_swish_x32_o32_cubic(int32_t* out, const int32_t* in, int32_t inputQFactor, int32_t outputQFactor,
                           int32_t len) {
    // With 2 rows per unit and an offset of 16 rows the table spans -8 up to 24; inputs below it
    // give 0.
    run_linear_max(out, in, len,
                   {1, swish_LUT_asym_range_m8_to_24_Q10_64, 64, inputQFactor - 17, 8192, 0, 4096, 0, 0, 0, 0, 0,
                    26 - outputQFactor});
}

void q_hardswish_x32_o32_cubic(int32_t* out, const int32_t* in, int32_t inputQFactor, int32_t outputQFactor,
                               int32_t len) {
    // One segment per unit, offset by 12 x 256 = 3 x 1024, so -3 is the start of segment 0 and six
    // segments reach +3.
    run_linear_max(out, in, len,
                   {0, hardswish_LUT_asym_range_m3_to_3_Q14_1, 6, inputQFactor - 10, 8192, 0, 12, 0, 1, 0, 0, 0,
                    24 - outputQFactor});
}

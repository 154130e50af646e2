// Post-processing: activation selection. Piecewise-linear selectors only set
// the segments the quantiser applies; the others run the cubic-spline unit on
// every accumulator in place.
#include <iterator>

#include "cubic_tables.h"
#include "kesu_postproc.h"
#include "kesu_ops_log.h"
#include "npu_cubic_spline.h"

namespace {

// 1.0 with 20 fraction bits, 2^20. The upper bound of RELU6_Q20 is thus 6 x 1048576 = 6291456.
constexpr s32 kQ20One = 1048576;

// Parameters of one run of the evaluator over the node.
struct Spline {
    // The built-in parameter sets are filled by position, so reordering or inserting a field here
    // shifts their values without a compile error in many cases.
    const s16 *table = nullptr;
    s32 table_rows = 0;  // rows the table holds (0: as many as asked)
    s8 rsf = 0;
    s32 size = 0;
    // 8192 is 1.0 with 13 fraction bits, so the default leaves the input unscaled.
    s16 scale = 8192;
    s8 symmetry = 0;
    s16 xoffset = 0;
    s8 exponent = 0;
    s8 cubic = 0;
    s32 out_offset = 0;
    s32 min = 0;
    s32 max = 0;
    s8 var_max = 0;
    s8 var_max_src = 0;
    // Set for the one-row tables. It is handed to the evaluator and also exempts the table from
    // the row limit in apply_activation.
    u8 force = 0;
};

// A table row is four coefficients, so 144 entries make 36 rows.
constexpr s32 rows_of(size_t entries) { return static_cast<s32>(entries / 4); }

Spline builtin_tanh()
{
    return {tanh_LUT_0_to_4pt5_36, rows_of(std::size(tanh_LUT_0_to_4pt5_36)), 3, 36, 8192, -1, 0, 0, 0, 0, 0,
            0x3FFFFFFF, 0, 0, 0};
}
Spline builtin_sigmoid()
{
    return {sigmoid_LUT_symmetric_range8_Q15_36, rows_of(std::size(sigmoid_LUT_symmetric_range8_Q15_36)), 2, 36,
            8192, -1, 0, 0, 0, 0x40000000, s32(0xC0000000u), 0x3FFFFFFF, 0, 0, 0};
}
Spline builtin_swish()
{
    return {swish_LUT_range_m8_24_Q10_64, rows_of(std::size(swish_LUT_range_m8_24_Q10_64)), 1, 64, 8192, 0, 4096,
            0, 0, 0, 0, 0x60000000, 1, 0, 0};
}
Spline builtin_exp()
{
    // The input scale 11818 / 8192 is about 1.4426, close to log2(e), which turns e^x into a power
    // of two. The table is a single row.
    return {expLUT_sQ14, 1, 0, 1, 11818, 0, 0, 1, 1, 0, 0x40000000, 0x7FFFFFFF, 0, 0, 1};
}
Spline builtin_gelu()
{
    return {gelu_LUT_range_m4_4_Q12_64, rows_of(std::size(gelu_LUT_range_m4_4_Q12_64)), 3, 64, 8192, 0, 8192, 0, 0,
            0, 0, 0x40000000, 1, 0, 0};
}
Spline builtin_hardswish()
{
    // Size 6 goes with a table of one row. That is no mismatch to be clamped, since force is set.
    return {hardswish_LUT_M3_to_3_2_Q14, 1, 0, 6, 8192, 0, 12, 0, 1, 0, 0, 0x3000000, 1, 0, 1};
}

// The configured parameters of selectors 4, 11 and 14 on a given table.
Spline configured(const NonlinearActvCFGTypeV5 &n, const s16 *table, s32 table_rows, u8 force)
{
    Spline s;
    s.table = table;
    s.table_rows = table_rows;
    s.rsf = s8(n.residualShiftFactor);
    // The field holds the row count less one: 63 means 64 rows.
    s.size = s32(n.LUTSize) + 1;
    s.scale = s16(n.inputScaleQ13);
    // A field value of 3 stands for -1, the symmetry the built-in tanh and sigmoid use.
    s.symmetry = n.symmetry == 3 ? s8(-1) : s8(n.symmetry);
    s.xoffset = n.xOffset;
    s.exponent = s8(n.exponent);
    s.cubic = s8(n.cubicMode);
    s.out_offset = n.outputOffset;
    s.min = n.outputValMin;
    s.max = n.outputValMax;
    s.var_max = s8(n.var_max_en);
    s.var_max_src = s8(n.var_max_src);
    s.force = force;
    return s;
}

}  // namespace

// Each accumulator is evaluated on its own and overwritten, so the order of elements does not
// matter.
void Kesu_POSTPROC::non_lin_activation(s32 *acc, s8 residualShiftFactor, const s16 *LUTable, s8 LUTSize,
                                       s8 inputShiftFactor, s16 inputScaleQ13, s8 symmetry, s16 xoffset, s8 exponent,
                                       s8 cubicInterp, s32 outputOffset, s32 outMin, s32 outMax, s8 variable_max,
                                       s8 variable_max_source, s16 outputShiftFactor, u64 count, u8 forceLutAddr)
{
    for (u64 i = 0; i < count; ++i) {
        acc[i] = npu_cubic_spline(acc[i], residualShiftFactor, LUTable, LUTSize, inputShiftFactor, inputScaleQ13,
                                  symmetry, xoffset, exponent, cubicInterp, outputOffset, outMin, outMax,
                                  variable_max, variable_max_source, outputShiftFactor, forceLutAddr);
    }
}

// Either adjusts the segments and returns, or fills one parameter set and runs it over the node. A
// missing table is its one failure, found before any accumulator changes.
Kesu_RESULT Kesu_POSTPROC::apply_activation(s32 *acc, const s16 *progLutPtr)
{
    LinQuadActvCfgTypeV6 &l = linearActCfg;
    const NonlinearActvCFGTypeV5 &n = nonLinearActCfg;
    // The one-row table of the configuration's own coefficients.
    const s16 cfg_row[4] = {n.cubic_coef_c3, n.cubic_coef_c2, n.cubic_coef_c1, n.cubic_coef_c0};
    Spline s;
    switch (actv_sel) {
    case RELU:
        // Negative inputs get slope 0 and intercept 0. The middle slope 2048 is 2^11, so positive
        // values pass unchanged when quant_shift_r is 11; other shifts rescale them.
        l = {0, 0x7FFFFFFF, 0, 2048, 0, 0, 0, 0x7FFFFFFF, l.reserved, l.extn_cfg_en};
        return KESU_SUCCESS;
    case HARD_TANH_Q20:
        // Outside the bounds the slope is 0 and the intercept alone remains: 2000000 gives
        // 1048576, and -2000000 gives -1048576.
        l = {-kQ20One, kQ20One, 0, 2048, 0, -kQ20One, 0, kQ20One, l.reserved, l.extn_cfg_en};
        return KESU_SUCCESS;
    case RELU6_Q20:
        l = {0, 6 * kQ20One, 0, 2048, 0, 0, 0, 6 * kQ20One, l.reserved, l.extn_cfg_en};
        return KESU_SUCCESS;
    case PRELU:
        // Both thresholds at zero split the inputs by sign. The quantiser takes the slope from the
        // column's scale word, the high half above zero and the low half below.
        l.minInpValue = l.maxInpValue = 0;
        l.minYIntercept = l.midYIntercept = l.maxYIntercept = 0;
        return KESU_SUCCESS;
    case LIN_PROG_MIN_MAX:
    // Unlike PRELU, this keeps the configured thresholds and intercepts; the slopes outside the
    // middle segment still come from the scale words.
    case PROG_PRELU:
    case DISABLE_ACT:
        return KESU_SUCCESS;
    case TANH:
        s = builtin_tanh();
        break;
    case SIGMOID:
        s = builtin_sigmoid();
        break;
    case SWISH:
        s = builtin_swish();
        break;
    case EXPONENT:
        s = builtin_exp();
        break;
    case GELU:
        s = builtin_gelu();
        break;
    case HARDSWISH_Q20:
        s = builtin_hardswish();
        break;
    case PROG_LUT:
        // The length of the caller's table is not known here, so its row count is 0 and no limit
        // applies.
        s = configured(n, progLutPtr, 0, 0);
        break;
    case QUADRATIC:
        // The table is a local array on the stack, which is enough because the evaluation ends
        // before this function returns.
        s = configured(n, cfg_row, 0, 1);
        break;
    case GEN_CUBIC_SEL_LUT_ACT: {
        // Carries the table address and row count of the chosen function. Its other built-in
        // parameters are dropped, as the configured ones replace them below.
        Spline table;
        u8 force = 0;
        switch (n.lut_sel) {
        case CUBIC_LUT_SEL_SIGMOID: table = builtin_sigmoid(); break;
        case CUBIC_LUT_SEL_TANH: table = builtin_tanh(); break;
        case CUBIC_LUT_SEL_SWISH: table = builtin_swish(); break;
        case CUBIC_LUT_SEL_GELU: table = builtin_gelu(); break;
        case CUBIC_LUT_SEL_PROG_LUT: table.table = progLutPtr; table.table_rows = 0; break;
        case CUBIC_LUT_SEL_EXP: table = builtin_exp(); force = 1; break;
        case CUBIC_LUT_SEL_HARDSWISH_Q20: table = builtin_hardswish(); force = 1; break;
        default: table.table = cfg_row; table.table_rows = 0; force = 1; break;
        }
        // For example, a configured size of 64 on the 36-row tanh table is cut to 36 by the next
        // check, while forced one-row tables keep their size.
        s = configured(n, table.table, table.table_rows, force);
        // A configured row count beyond a built-in table would address rows the
        // table does not have: inputs there take the asymptotic values instead.
        if (!force && s.table_rows > 0 && s.size > s.table_rows) s.size = s.table_rows;
        break;
    }
    // An unknown selector leaves the accumulators as they are and still reports success.
    default:
        return KESU_SUCCESS;
    }
    // Reached with a null table when a programmable table was selected but the caller passed none.
    KESU_OP_ENSURE(s.table != nullptr, KESU_FAIL, "apply_activation",
                   "no programmable activation table for activation %u\n", actv_sel);
    // The evaluator gets the input shift less 3, so it can be negative: a stored 5 becomes 2 and 0
    // becomes -3.
    non_lin_activation(acc, s.rsf, s.table, s8(s.size), s8(s32(actv_inp_shift_fac) - 3), s.scale, s.symmetry,
                       s.xoffset, s.exponent, s.cubic, s.out_offset, s.min, s.max, s.var_max, s.var_max_src,
                       s16(act_func_out_shft_fac), u64(dim_n) * dim_m_c, s.force);
    return KESU_SUCCESS;
}

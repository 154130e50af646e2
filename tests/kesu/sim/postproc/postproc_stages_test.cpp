// The post-processing pipeline stage by stage, with values worked by hand, in
// the order scale, saturate, bias, activation, quantisation.
#include <algorithm>
#include <climits>
#include <random>
#include <string>

#include "npu_basic_op.h"
#include "npu_cubic_spline.h"
#include "pp_test_util.h"

namespace {

using ppt::GemmRun;
using ppt::Node;
using ppt::staged;

// Each stage works on the previous one's result, so the expected values fix the order. Adding the
// bias before scaling would turn the first column into 110*3 = 330, (330+8)>>4 = 21, (105+2)>>2 =
// 26, +3 = 29 instead of 39.
TEST(PostprocOrder, ScalesThenAddsBiasThenQuantises)
{
    Node n = ppt::gemm_node(1, 2, 8, true);
    // BN_shift_r counts in steps of four bits, so 1 is a right shift by 4. Quant_shift_r below is
    // the shift itself.
    n.set(KESU_CFG_BN_Scaling_mode, 1).set(KESU_CFG_BN_shift_r, 1);  // shift 4
    n.set(KESU_CFG_bias_en, 1).set(KESU_CFG_quantization_en, 1);
    n.set(KESU_CFG_quantizationScale, 5).set(KESU_CFG_Quant_shift_r, 2).set(KESU_CFG_quantizationOffset, 3);
    std::vector<s32> acc = {100, -37};
    // 100*3 = 300, (300+8)>>4 = 19, +10 = 29, (29*5+2)>>2 = 36, +3 = 39;
    // -37*-2 = 74, (74+8)>>4 = 5, -7 = -2, (-10+2)>>2 = -2, +3 = 1.
    GemmRun r(n, acc, {10, -7}, {ppt::halves(3, 0), ppt::halves(-2, 0)});
    ASSERT_EQ(r.result, KESU_SUCCESS);
    EXPECT_EQ(staged(acc, 2, 1, true), (std::vector<int64_t>{39, 1}));
}

TEST(PostprocScaling, NegativeShiftGoesLeftWithoutRoundingAndSaturates)
{
    Node n = ppt::gemm_node(1, 4, 32, true);
    // The field is a signed count of four-bit steps, so 0xF is -1 and the product moves left by 4.
    n.set(KESU_CFG_BN_Scaling_mode, 1).set(KESU_CFG_BN_shift_r, 0xF);  // -4
    std::vector<s32> acc = {1000, 1 << 28, -(1 << 28), -1};
    const s32 three = ppt::halves(3, 0);
    GemmRun r(n, acc, {}, {three, three, three, three});
    ASSERT_EQ(r.result, KESU_SUCCESS);
    // 1000*3 = 3000, and 3000<<4 = 48000. (1<<28)*3 shifted left by 4 is 3*2^32, far past 32 bits,
    // so it clips to the bound of its sign. -1 gives exactly -48, with no rounding half added.
    EXPECT_EQ(acc, (std::vector<s32>{48000, INT_MAX, INT_MIN, -48}));
}

TEST(PostprocScaling, DequantisationModeUsesTheNodeScaleWithRounding)
{
    Node n = ppt::gemm_node(1, 4, 32, true);
    // The factor 7 comes from the node itself, and the run below passes no scale words. The input
    // -16 shows the shift rounding downwards: -104/16 is -6.5 and becomes -7, where a truncating
    // division would give -6.
    n.set(KESU_CFG_BN_Scaling_mode, 2).set(KESU_CFG_dequant_scale, 7).set(KESU_CFG_BN_shift_r, 1);
    std::vector<s32> acc = {16, -16, 5, 0};
    GemmRun r(n, acc);
    ASSERT_EQ(r.result, KESU_SUCCESS);
    // (112+8)>>4 = 7; (-112+8)>>4 = -7 (arithmetic); (35+8)>>4 = 2.
    EXPECT_EQ(acc, (std::vector<s32>{7, -7, 2, 0}));
}

TEST(PostprocScaling, SquaringUsesTheAccumulatorSaturatedTo16Bits)
{
    Node n = ppt::gemm_node(1, 2, 32, true);
    n.set(KESU_CFG_PP_sq_en, 1);
    std::vector<s32> acc = {-300, 60000};
    GemmRun r(n, acc);
    ASSERT_EQ(r.result, KESU_SUCCESS);
    // Only one factor is saturated. -300 fits in 16 bits and gives 90000, while 60000 is
    // multiplied by 32767, not by itself. That product, 1966020000, still fits in 32 bits.
    EXPECT_EQ(acc, (std::vector<s32>{90000, 60000 * 32767}));
}

TEST(PostprocBias, AddsPerColumnWithSaturation)
{
    Node n = ppt::gemm_node(2, 2, 32, true);
    n.set(KESU_CFG_bias_en, 1);
    // Two rows share the two bias entries, so column 0 adds 5 in both rows and column 1 adds -3.
    // INT_MAX + 5 stays at INT_MAX, while INT_MIN + 5 is in range and must come out exact.
    std::vector<s32> acc = {INT_MAX, 1, INT_MIN, -1};
    GemmRun r(n, acc, {5, -3});
    ASSERT_EQ(r.result, KESU_SUCCESS);
    EXPECT_EQ(acc, (std::vector<s32>{INT_MAX, -2, INT_MIN + 5, -4}));
}

// The bias stage against a plain saturating sum, row after row with a
// partial group of columns at each row's end: sums far inside the range leave
// the flags alone, sums past either bound clip and set both flags.
TEST(PostprocBias, MatchesPlainSaturatingSumAndFlagsOnEveryShape)
{
    struct bias_case {
        const char *name;
        bool extreme;  // accumulators and biases at the ends of the 32-bit range
    };
    const bias_case cases[] = {{"inside the range", false}, {"past both bounds", true}};
    // 14 is a multiple of neither 4 nor 8, so each row ends in a partial group. 5 rows of 14 make
    // 70 elements, and index 69 is the last.
    constexpr u32 N = 5, M = 14;
    std::mt19937 g(17);
    for (const bias_case &c : cases) {
        for (u32 clip_at : {0u, 3u, 13u, 69u}) {  // first vector lane, vector, last scalar column, last element
            SCOPED_TRACE(std::string(c.name) + " clip_at=" + std::to_string(clip_at));
            Node n = ppt::gemm_node(N, M, 32, true);
            n.set(KESU_CFG_bias_en, 1);
            std::vector<s32> acc(N * M), bias(M);
            // The shift by 4 keeps accumulators and biases within 2^27 in magnitude, so a sum of
            // two stays within 2^28 and cannot clip unless the extreme case below plants a value.
            for (auto &a : acc) a = s32(g()) >> 4;
            for (auto &b : bias) b = s32(g()) >> 4;
            if (c.extreme) {
                // The planted sum passes the bound by exactly one: INT32_MAX - 2 + 3 at even
                // positions, INT32_MIN + 2 - 3 at odd ones. The bias entry serves its whole
                // column, but the other rows there are far too small for 3 to matter.
                acc[clip_at] = (clip_at % 2) ? INT32_MIN + 2 : INT32_MAX - 2;
                bias[clip_at % M] = (clip_at % 2) ? -3 : 3;
                // The modulo wraps position 69 round to element 0. As 70 is a multiple of 14, the
                // accumulator and its zero bias still fall in the same column, which is never the
                // clipping one.
                acc[(clip_at + 1) % (N * M)] = INT32_MIN;  // on the bound, not past it, with a zero bias
                bias[(clip_at + 1) % M] = 0;
            }
            std::vector<int64_t> want(N * M);
            bool clips = false;
            for (u32 i = 0; i < N * M; ++i) {
                // The sum is taken in 64 bits, so it cannot overflow, and a difference between it
                // and its clamped value means that this element clips.
                const int64_t v = int64_t(acc[i]) + bias[i % M];
                want[i] = std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
                clips = clips || want[i] != v;
            }
            // Both flags are globals that other tests in the process can leave set, so they are
            // cleared right before the run. A value read afterwards then belongs to this run
            // alone.
            npu_saturate_flag = 0;
            npu_giOverflow = 0;
            GemmRun r(n, acc, bias);
            ASSERT_EQ(r.result, KESU_SUCCESS);
            EXPECT_EQ(staged(acc, N * M, 4, true), want);
            // This checks the test's own data: the extreme case must really clip and the other
            // must not, or the two flag checks below would prove nothing.
            EXPECT_EQ(clips, c.extreme);
            EXPECT_EQ(npu_saturate_flag, clips ? 1 : 0);
            EXPECT_EQ(npu_giOverflow, clips ? 1 : 0);
        }
    }
}

TEST(PostprocClip, NoActivationNoQuantisationClipsToTheLocalWidth)
{
    Node n = ppt::gemm_node(1, 4, 8, true);
    std::vector<s32> acc = {300, -300, 5, -5};
    GemmRun r(n, acc);
    ASSERT_EQ(r.result, KESU_SUCCESS);
    EXPECT_EQ(staged(acc, 4, 1, true), (std::vector<int64_t>{127, -128, 5, -5}));

    // 16-bit signed and unsigned outputs: an unsigned output reads the value as
    // unsigned, so a negative accumulator gives 65535.
    Node n16 = ppt::gemm_node(1, 2, 16, false);
    std::vector<s32> acc16 = {70000, -5};
    GemmRun r16(n16, acc16);
    EXPECT_EQ(staged(acc16, 2, 2, false), (std::vector<int64_t>{65535, 65535}));
}

TEST(PostprocClip, UnsignedNegativeGives255WithoutActivationAnd0AfterTanh)
{
    // The same unsigned 8-bit store treats negatives differently by path. Without an activation -5
    // is read as a huge unsigned number and clips to 255; after tanh the value is clamped as
    // signed and gives 0.
    Node plain = ppt::gemm_node(1, 2, 8, false);
    std::vector<s32> acc = {-5, 300};
    GemmRun r(plain, acc);
    EXPECT_EQ(staged(acc, 2, 1, false), (std::vector<int64_t>{255, 255}));

    Node tanh = ppt::gemm_node(1, 2, 8, false);
    tanh.set(KESU_CFG_actv_sel, TANH).set(KESU_CFG_actv_inp_shift_fac, 3);
    // The tanh output is in Q30, so even the small input 300 gives a value far above 255.
    std::vector<s32> acc2 = {-50000, 300};
    GemmRun r2(tanh, acc2);
    EXPECT_EQ(staged(acc2, 2, 1, false), (std::vector<int64_t>{0, 255}));
}

TEST(PostprocActivation, TanhIsOddAndSaturatesBeyondTheTable)
{
    Node n = ppt::gemm_node(1, 4, 32, true);
    n.set(KESU_CFG_actv_sel, TANH).set(KESU_CFG_actv_inp_shift_fac, 3);  // input shift 0
    // Each value is paired with its negation, and the results are compared with each other, so the
    // test needs no table values, only a positive result and exact odd symmetry.
    std::vector<s32> acc = {123456, -123456, 900000, -900000};
    GemmRun r(n, acc);
    ASSERT_EQ(r.result, KESU_SUCCESS);
    EXPECT_GT(acc[0], 0);
    EXPECT_EQ(acc[1], -acc[0]);
    EXPECT_EQ(acc[3], -acc[2]);

    // The copy keeps the activation settings and adds an output shift. It is then cut to two
    // columns to match its two accumulators.
    Node far = n;
    far.set(KESU_CFG_act_func_out_shft_fac, 14);
    // With this input shift one table row spans 2^16, so rows 0 to 35 end just below 36<<16, which
    // is 4.5 in Q19. The first input is thus the earliest one outside the table. Both give
    // 0x3FFFFFFF >> 14 = 65535.
    std::vector<s32> beyond = {36 << 16, 100 << 16};
    far.dims(1, 2, 2);
    GemmRun r2(far, beyond);
    EXPECT_EQ(beyond, (std::vector<s32>{0x3FFFFFFF >> 14, 0x3FFFFFFF >> 14}));
}

TEST(PostprocActivation, ReluWithShift11PassesPositivesAndZeroesNegatives)
{
    Node n = ppt::gemm_node(1, 4, 8, true);
    // The rectifier's slope above zero is 2048, which is 1.0 in Q11, so only a shift of 11 passes
    // positives unchanged: (7*2048+1024)>>11 = 7. 300 also passes, then clips to 127.
    n.set(KESU_CFG_actv_sel, RELU).set(KESU_CFG_Quant_shift_r, 11);
    std::vector<s32> acc = {-5, 7, 300, -300};
    GemmRun r(n, acc);
    ASSERT_EQ(r.result, KESU_SUCCESS);
    EXPECT_EQ(staged(acc, 4, 1, true), (std::vector<int64_t>{0, 7, 127, 0}));
}

TEST(PostprocActivation, PreluTakesUpperAndLowerSlopesFromTheScaleWord)
{
    Node n = ppt::gemm_node(1, 4, 16, true);
    n.set(KESU_CFG_actv_sel, PRELU).set(KESU_CFG_Quant_shift_r, 11);
    std::vector<s32> acc = {100, -100, 0, 50};
    // The high half is the slope for positive values, 64/2048 = 1/32, and the low half is the
    // slope for negative ones, 2048/2048 = 1. There is one word per column.
    const s32 w = ppt::halves(64, 2048);
    GemmRun r(n, acc, {}, {w, w, w, w});
    ASSERT_EQ(r.result, KESU_SUCCESS);
    // (6400+1024)>>11 = 3; (-204800+1024)>>11 = -100; 0; (3200+1024)>>11 = 2.
    EXPECT_EQ(staged(acc, 4, 2, true), (std::vector<int64_t>{3, -100, 0, 2}));
}

TEST(PostprocActivation, HardTanhAndRelu6ClampAtTheirQ20Bounds)
{
    const s32 one = 1 << 20;
    for (u32 sel : {u32(HARD_TANH_Q20), u32(RELU6_Q20)}) {
        SCOPED_TRACE(sel);
        Node n = ppt::gemm_node(1, 4, 32, true);
        n.set(KESU_CFG_actv_sel, sel).set(KESU_CFG_Quant_shift_r, 11);
        // The inputs lie below, inside and above both ranges. -7 separates the two functions: it
        // is a tiny negative inside the hard tanh range, but below the lower bound of 0 in the
        // other.
        std::vector<s32> acc = {-3 * one, one / 2, 7 * one, -7};
        GemmRun r(n, acc);
        if (sel == HARD_TANH_Q20) EXPECT_EQ(acc, (std::vector<s32>{-one, one / 2, one, -7}));
        else EXPECT_EQ(acc, (std::vector<s32>{0, one / 2, 6 * one, 0}));
    }
}

// The quantiser against a plain reference written here, on every output
// store and every rule that chooses the slope and offset: random
// accumulators and the extremes of the 32-bit range, several rows, so that
// the per-column PReLU slopes and the row-major order are both exercised.
struct quantiser_case {
    const char *name;
    u32 out_bits;
    bool out_signed;
    u32 actv_sel;   // DISABLE_ACT: the fixed quantisation scale and offset
};

// (p + 2^(s-1)) >> s saturated to 32 bits; s > 0.
int64_t ref_round_shift_sat32(int64_t p, int s)
{
    // Halves round upwards: with s = 11, p = 1024 gives 1, p = -1024 gives 0 and p = -1025 gives
    // -1. The products used here stay within 2^46, so adding the half cannot overflow.
    const int64_t r = (p + (int64_t(1) << (s - 1))) >> s;
    return std::clamp<int64_t>(r, INT32_MIN, INT32_MAX);
}

TEST(PostprocQuantiser, EveryStoreAndSegmentRuleMatchesThePlainReference)
{
    const quantiser_case cases[] = {
        {"fixed s8", 8, true, DISABLE_ACT},    {"fixed u8", 8, false, DISABLE_ACT},
        {"fixed s16", 16, true, DISABLE_ACT},  {"fixed u16", 16, false, DISABLE_ACT},
        {"fixed s32", 32, true, DISABLE_ACT},  {"fixed u32", 32, false, DISABLE_ACT},
        {"relu s8", 8, true, RELU},            {"relu u16", 16, false, RELU},
        {"relu s32", 32, true, RELU},          {"prelu s8", 8, true, PRELU},
        {"prelu s16", 16, true, PRELU},        {"prelu u32", 32, false, PRELU},
    };
    constexpr u32 N = 3, M = 6;
    constexpr int shift = 11;
    // The negative scale swaps the signs, so INT32_MIN ends up large and positive. The input -1
    // gives (1234+1024)>>11 = 1, then 78 with the offset.
    constexpr s16 fixed_scale = -1234, fixed_offset = 77;
    std::mt19937 g(5);
    for (const quantiser_case &c : cases) {
        SCOPED_TRACE(c.name);
        Node n = ppt::gemm_node(N, M, c.out_bits, c.out_signed);
        n.set(KESU_CFG_actv_sel, c.actv_sel).set(KESU_CFG_Quant_shift_r, shift);
        if (c.actv_sel == DISABLE_ACT) {
            n.set(KESU_CFG_quantization_en, 1)
                .set(KESU_CFG_quantizationScale, fixed_scale)
                .set(KESU_CFG_quantizationOffset, fixed_offset);
        }
        std::vector<s32> acc(N * M);
        for (size_t i = 0; i < acc.size(); ++i) acc[i] = s32(g());
        // Random draws would hardly hit the range ends, zero or -1, so they are planted in the
        // first row.
        acc[0] = INT32_MIN, acc[1] = INT32_MAX, acc[2] = 0, acc[3] = -1;
        std::vector<s32> scale(M);
        // The words are passed in every case, but the reference reads them only for PReLU. The
        // fixed and ReLU cases therefore also check that the slopes have no effect there.
        for (auto &w : scale) w = ppt::halves(s16(g()), s16(g()));
        // The run overwrites acc with its output, so the reference needs its own copy of the
        // inputs.
        const std::vector<s32> in = acc;
        GemmRun r(n, acc, {}, scale);
        ASSERT_EQ(r.result, KESU_SUCCESS);

        std::vector<int64_t> want(N * M);
        for (u32 i = 0; i < N; ++i) {
            for (u32 j = 0; j < M; ++j) {
                const int64_t x = in[i * M + j];
                int64_t slope = 0, offset = 0;
                if (c.actv_sel == DISABLE_ACT) {
                    slope = fixed_scale, offset = fixed_offset;
                } else if (c.actv_sel == RELU) {
                    slope = x < 0 ? 0 : 2048;   // the rectifier's segments: 0 below zero, 1.0 (Q11) above
                } else {
                    const u32 word = u32(scale[j]);
                    // The casts to s16 keep the sign of each half, so slopes may be negative. The
                    // word is chosen by column j alone and serves all rows. An input of exactly
                    // zero takes neither slope.
                    slope = x > 0 ? int64_t(s16(word >> 16)) : x < 0 ? int64_t(s16(word & 0xFFFF)) : 0;
                }
                // The order counts: the shifted product is saturated to 32 bits first, then the
                // offset is added in 64 bits, and only then is the sum clamped to the output's
                // range.
                const int64_t v = ref_round_shift_sat32(x * slope, shift) + offset;
                int64_t lo = INT32_MIN, hi = INT32_MAX;
                if (c.out_bits < 32) {
                    lo = c.out_signed ? -(int64_t(1) << (c.out_bits - 1)) : 0;
                    hi = c.out_signed ? (int64_t(1) << (c.out_bits - 1)) - 1 : (int64_t(1) << c.out_bits) - 1;
                } else if (!c.out_signed) {
                    // Negatives become 0. The upper bound is out of reach, since the product
                    // already stops at INT32_MAX and the offset adds at most 77.
                    lo = 0, hi = UINT32_MAX;
                }
                want[i * M + j] = std::clamp(v, lo, hi);
            }
        }
        EXPECT_EQ(staged(acc, N * M, c.out_bits / 8, c.out_signed), want);
    }
}

TEST(PostprocActivation, ProgrammableTableBeyondItsRowsTakesPassThroughOrMaximum)
{
    const s16 lut[64 * 4] = {};
    for (int var_max : {0, 1}) {
        Node n = ppt::gemm_node(1, 2, 32, true);
        n.set(KESU_CFG_actv_sel, PROG_LUT).set(KESU_CFG_actv_inp_shift_fac, 3);
        // LUTSize holds the last row's index, so 4 means rows 0 to 4. An input scale of 8192 is
        // 1.0 in Q13 and leaves the input as it is.
        n.set(KESU_CFG_LUTSize, 4).set(KESU_CFG_inputScaleQ13, 8192).set(KESU_CFG_outputValMax, 777);
        n.set(KESU_CFG_var_max_en, var_max);
        // The upper 16 bits select row 5, the first one past the table. var_max_en then decides
        // between returning x itself and the configured 777.
        const s32 x = (5 << 16) + 7;
        std::vector<s32> acc = {x, 3};
        GemmRun r(n, acc, {}, {}, lut);
        ASSERT_EQ(r.result, KESU_SUCCESS);
        EXPECT_EQ(acc[0], var_max ? x : 777);
        EXPECT_EQ(acc[1], 0);  // row 0 of the all-zero table
    }
}

TEST(PostprocActivation, GenericCubicOnA36RowTableNeverReadsPastIt)
{
    // LUTSize 63 asks for 64 rows of the 36-row tanh table: the rows beyond it
    // take the configured maximum.
    Node n = ppt::gemm_node(1, 2, 32, true);
    n.set(KESU_CFG_actv_sel, GEN_CUBIC_SEL_LUT_ACT).set(KESU_CFG_actv_inp_shift_fac, 3);
    n.set(KESU_CFG_lut_sel, CUBIC_LUT_SEL_TANH).set(KESU_CFG_LUTSize, 63).set(KESU_CFG_residualShiftFactor, 3);
    n.set(KESU_CFG_inputScaleQ13, 8192).set(KESU_CFG_symmetry, 3).set(KESU_CFG_outputValMax, 0x3FFFFFFF);
    // The first input selects row 50, inside the 64 rows asked for but past the 36 that exist. The
    // second has its magnitude in row 10 and is negative, so it takes the symmetric path.
    std::vector<s32> acc = {50 << 16, -(10 << 16) - 1234};
    GemmRun r(n, acc);
    ASSERT_EQ(r.result, KESU_SUCCESS);
    EXPECT_EQ(acc[0], 0x3FFFFFFF);
    // Inside the table the result is the built-in tanh.
    EXPECT_EQ(acc[1], npu_tanh_x32_o32_cubic(-(10 << 16) - 1234, 19, 0));
}

TEST(PostprocConfig, NonLinearViewIsUnpackedFromTheActivationBytes)
{
    Node n = ppt::gemm_node(1, 2, 32, true);
    // The values are chosen to expose unpacking errors: negatives need sign extension, and 40000
    // would turn negative if read as a signed 16-bit number.
    n.set(KESU_CFG_actv_sel, QUADRATIC).set(KESU_CFG_outputValMin, -123456789).set(KESU_CFG_outputValMax, 987654);
    n.set(KESU_CFG_xOffset, -300).set(KESU_CFG_outputOffset, -5).set(KESU_CFG_inputScaleQ13, 40000);
    n.set(KESU_CFG_cubic_coef_c0, -1).set(KESU_CFG_cubic_coef_c3, 31000).set(KESU_CFG_lut_sel, 6);
    n.set(KESU_CFG_var_max_src, 1).set(KESU_CFG_LUTSize, 45).set(KESU_CFG_symmetry, 2);
    // Nothing is processed in this test. The views are checked straight after construction, which
    // is where they are filled.
    Kesu_GEMM_Op op(n.ptr());
    Kesu_POSTPROC pp(&op);
    const NonlinearActvCFGTypeV5 &c = pp.nonLinearActCfg;
    EXPECT_EQ(c.outputValMin, -123456789);
    EXPECT_EQ(c.outputValMax, 987654);
    EXPECT_EQ(c.xOffset, -300);
    EXPECT_EQ(c.outputOffset, -5);
    EXPECT_EQ(c.inputScaleQ13, 40000);
    EXPECT_EQ(c.cubic_coef_c0, -1);
    EXPECT_EQ(c.cubic_coef_c3, 31000);
    EXPECT_EQ(c.lut_sel, 6);
    EXPECT_EQ(c.var_max_src, 1);
    EXPECT_EQ(c.LUTSize, 45);
    EXPECT_EQ(c.symmetry, 2);
    // Without quantisation the linear view is kept too; with it, it is cleared.
    EXPECT_EQ(pp.linearActCfg.minInpValue, s32(kesu_cfg_field_get(&n.cfg, KESU_CFG_minInpValue)));
    n.set(KESU_CFG_quantization_en, 1);
    // The changed node gets a new operator and a new post-processing object, because the views are
    // filled at construction.
    Kesu_GEMM_Op op2(n.ptr());
    Kesu_POSTPROC pp2(&op2);
    EXPECT_EQ(pp2.linearActCfg.minInpValue, 0);
    EXPECT_TRUE(pp2.quant_en_min_max_off);
}

TEST(PostprocTranspose, CircularPlacementStartsAtTheOutputStartRow)
{
    Node n = ppt::gemm_node(2, 4, 32, true);
    // Transposing gives four output rows: (1,5), (2,6), (3,7), (4,8). Starting at row 3, the first
    // pair lands in the last place and the others wrap round to rows 0, 1 and 2.
    n.set(KESU_CFG_gemm_out_tran, 1).set(KESU_CFG_curr_row_idx_out, 3).set(KESU_CFG_row_stride_out, 1);
    std::vector<s32> acc = {1, 2, 3, 4, 5, 6, 7, 8};
    GemmRun r(n, acc);
    ASSERT_EQ(r.result, KESU_SUCCESS);
    EXPECT_EQ(acc, (std::vector<s32>{2, 6, 3, 7, 4, 8, 1, 5}));

    Node plain = ppt::gemm_node(2, 4, 32, true);
    plain.set(KESU_CFG_gemm_out_tran, 1);
    std::vector<s32> acc2 = {1, 2, 3, 4, 5, 6, 7, 8};
    GemmRun r2(plain, acc2);
    EXPECT_EQ(acc2, (std::vector<s32>{1, 5, 2, 6, 3, 7, 4, 8}));
}

// An element-wise node of one row of `K` values.
struct Elementwise {
    Node node;
    explicit Elementwise(u32 out_bits, bool out_signed, u32 type = ELEMENTWISE_ADD)
        : node(type, 8, true, 8, true, out_bits, out_signed)
    {
        node.dims(1, 2, 4).set(KESU_CFG_elementwise_direct_output_en, 1);
    }
    // The shape is fixed at one row of four values, so acc must hold at least four. Pass regs to
    // read the saved parameters afterwards; without it they go to a local array and are lost.
    Kesu_RESULT run(std::vector<s32> &acc, u32 *regs = nullptr)
    {
        Kesu_Operator op(node.ptr());
        Kesu_POSTPROC pp(&op, Kesu_POSTPROC::elementwise_shape(op, 1, 4));
        std::vector<s32> b(64), s(64);
        u16 fifo[64] = {};
        u32 local[2] = {0, 0};
        return pp.Process(&op, nullptr, acc.data(), regs ? regs : local, fifo, b.data(), s.data(), nullptr);
    }
};

TEST(PostprocDirectOutput, UnalignedWidthFailsAndLeavesTheAccumulators)
{
    Elementwise ew(12, true);
    std::vector<s32> acc = {1, -2, 3000, -4000};
    // The capture has to exist before the run, as it collects only what is printed during its
    // lifetime up to the call of text().
    opt::StdoutCapture out;
    EXPECT_EQ(ew.run(acc), KESU_HW_SPEC_VIOLATION);
    EXPECT_NE(out.text().find("12 bits direct output(unaligned) is not supported"), std::string::npos);
    EXPECT_EQ(acc, (std::vector<s32>{1, -2, 3000, -4000}));
}

TEST(PostprocDirectOutput, ResultIsTheClippedRawSumWhileTheStagesFeedTheSavedParameters)
{
    Elementwise ew(8, false);
    // Quantisation with scale 0 would zero every value; the direct output ignores it.
    ew.node.set(KESU_CFG_quantization_en, 1).set(KESU_CFG_quantizationScale, 0).set(KESU_CFG_quantizationOffset, 9);
    // This turns on the saved parameter. The register tells the two paths apart: the raw values
    // sum to 302 and the clipped outputs to 517, while the quantised values give 36.
    ew.node.set(KESU_CFG_enable_out_max_or_sum, 1);
    std::vector<s32> acc = {300, -5, 7, 0};
    u32 regs[2] = {0, 0};
    ASSERT_EQ(ew.run(acc, regs), KESU_SUCCESS);
    EXPECT_EQ(staged(acc, 4, 1, false), (std::vector<int64_t>{255, 255, 7, 0}));
    // The quantiser wrote 32-bit values of 9 each: their sum is the register.
    EXPECT_EQ(regs[0], 36u);
}

TEST(PostprocDirectOutput, Unsigned32BitClearsTheSignOfNegativeValues)
{
    Elementwise ew(32, false);
    std::vector<s32> acc = {-1, 5, INT_MIN, 0};
    ASSERT_EQ(ew.run(acc), KESU_SUCCESS);
    // Both negative inputs give 0x7FFFFFFF. Masking off bit 31 alone would turn INT_MIN into 0, so
    // these values are those of an unsigned reading capped at INT32_MAX.
    EXPECT_EQ(acc, (std::vector<s32>{0x7FFFFFFF, 5, 0x7FFFFFFF, 0}));
}

TEST(PostprocDirectOutput, UnsignedMinimumWithNegatedConstantCutsToTheLowBits)
{
    Elementwise ew(8, false, ELEMENTWISE_MIN);
    ew.node.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_constant_neg_en, 1);
    // 0x100 is the telling input: its low eight bits are 0, where clipping would give 255. 0x1FF
    // and -1 come out as 0xFF either way.
    std::vector<s32> acc = {0x1FF, -1, 0x80, 0x100};
    ASSERT_EQ(ew.run(acc), KESU_SUCCESS);
    EXPECT_EQ(staged(acc, 4, 1, false), (std::vector<int64_t>{0xFF, 0xFF, 0x80, 0}));
}

}  // namespace

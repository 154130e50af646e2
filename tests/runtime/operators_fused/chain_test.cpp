// The post-processing chain, stage by stage, against hand-computed values.
#include <climits>

#include "fused_test_util.h"
#include "oru_op_common.h"
#include "q_vector_lib.h"

namespace {

using namespace fused_test;
using opbench::OpBench;

// Runs the chain over the whole accumulator.
ORU_RESULT run_pp(oru_tensor *out, oru_tensor *acc, const SuperLayerProps &p, const oru_tensor *s0 = nullptr,
                  const oru_tensor *s1 = nullptr, const oru_tensor *bias = nullptr, int32_t incremental = 0)
{
    // The range starts at element 0 and its length comes from the accumulator, not from the
    // output. A pooled output has fewer elements than acc, so counting those would leave part of
    // the accumulator unprocessed.
    return apply_pp(out, acc, s0, s1, bias, &p, incremental, 0, oru_op_tensor_elements(acc));
}

// The accumulator is also the output here, so the bias stage's own results can be read back from
// it. The bias holds one value for each position of the last dimension and is reused for every
// row.
TEST(ChainBias, ModeZeroAddsChannelBiasWithSaturation)
{
    OpBench b;
    oru_tensor *acc = b.add_tensor(desc(ORU_DATA_TYPE_S32, {2, 3}));
    oru_tensor *bias = b.add_tensor(desc(ORU_DATA_TYPE_S32, {3}));
    // The two extremes sit where the bias pushes them outwards: INT32_MAX + 1 and INT32_MIN - 2
    // must stay at the limits instead of wrapping round. The other values are plain sums, such as
    // -5 - 2 = -7.
    fill<int32_t>(acc, {10, INT32_MAX, -5, 0, 1, INT32_MIN});
    fill<int32_t>(bias, {1, 1, -2});
    ASSERT_EQ(run_pp(acc, acc, props_with(0, 0, ORU_FUSED_ACTIVATION_DISABLED), nullptr, nullptr, bias), 0);
    EXPECT_EQ(read<int32_t>(acc, 6), (std::vector<int32_t>{11, INT32_MAX, -7, 1, 2, INT32_MIN}));
}

// The length of the scale tensor sets the group size. Ten values with four scales make two whole
// groups, and the remaining two values get neither scale nor bias, which is why 9 and 10 come back
// without the 1000.
TEST(ChainBatchNorm, ScalesWithRoundingShiftAndLeavesAPartialGroupAlone)
{
    OpBench b;
    oru_tensor *acc = b.add_tensor(desc(ORU_DATA_TYPE_S32, {10}));
    oru_tensor *scale = b.add_tensor(desc(ORU_DATA_TYPE_S16, {4}));
    oru_tensor *bias = b.add_tensor(desc(ORU_DATA_TYPE_S32, {1}));
    fill<int32_t>(acc, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    fill<int16_t>(scale, {4, 2, -2, 6});
    fill<int32_t>(bias, {1000});
    SuperLayerProps p = props_with(DEQUANT_MODE_BN, 0, ORU_FUSED_ACTIVATION_DISABLED);
    // A positive shift goes right and rounds by adding half first. For negative products this
    // rounds a tie upwards but leaves exact halves exact: -6 gives (-6 + 1) >> 1 = -3.
    p.dequant_shift = 1;
    // x*s, +1, >>1: 4->2, 4->2, -6->-3, 24->12, 20->10, 12->6, -14->-7, 48->24; the one-element
    // bias goes to every scaled value; the last two values are not a whole group.
    ASSERT_EQ(run_pp(acc, acc, p, nullptr, scale, bias), 0);
    EXPECT_EQ(read<int32_t>(acc, 10), (std::vector<int32_t>{1002, 1002, 997, 1012, 1010, 1006, 993, 1024, 9, 10}));
}

// With a single scale the group size has to come from the bias, here two channels. Scale 2 and a
// left shift by one multiply by 4 in all, so 3 becomes 12 + 1 = 13 and 5 becomes 20 - 1 = 19.
TEST(ChainBatchNorm, OneElementScaleAppliesToEveryChannelOfTheBias)
{
    OpBench b;
    oru_tensor *acc = b.add_tensor(desc(ORU_DATA_TYPE_S32, {2, 2}));
    oru_tensor *scale = b.add_tensor(desc(ORU_DATA_TYPE_S16, {1}));
    oru_tensor *bias = b.add_tensor(desc(ORU_DATA_TYPE_S32, {2}));
    // INT32_MAX shows the order of the steps: the scaled value saturates at INT32_MAX first and
    // the bias of -1 is added afterwards, giving INT32_MAX - 1. Adding the bias before saturating
    // would give INT32_MAX.
    fill<int32_t>(acc, {3, INT32_MAX, -3, 5});
    fill<int16_t>(scale, {2});
    fill<int32_t>(bias, {1, -1});
    SuperLayerProps p = props_with(DEQUANT_MODE_BN_AND_WEIGHTMEAN_PERCHANNEL_ASYM, 0, ORU_FUSED_ACTIVATION_DISABLED);
    p.dequant_shift = -1;  // shifts left
    ASSERT_EQ(run_pp(acc, acc, p, nullptr, scale, bias), 0);
    EXPECT_EQ(read<int32_t>(acc, 4), (std::vector<int32_t>{13, INT32_MAX - 1, -11, 19}));
}

// One scale and one shift from the props serve the whole tensor, and no scale tensor is passed.
// The bias then alternates over the two channels: (15 + 1) >> 1 = 8, + 10 = 18; (-15 + 1) >> 1 =
// -7, + 20 = 13; (21 + 1) >> 1 = 11, + 10 = 21; 0 + 20 = 20.
TEST(ChainDequant, ScalesEveryValueThenAddsTheBias)
{
    OpBench b;
    oru_tensor *acc = b.add_tensor(desc(ORU_DATA_TYPE_S32, {4}));
    oru_tensor *bias = b.add_tensor(desc(ORU_DATA_TYPE_S32, {2}));
    fill<int32_t>(acc, {5, -5, 7, 0});
    fill<int32_t>(bias, {10, 20});
    SuperLayerProps p = props_with(DEQUANT_MODE_DEQUANT, 0, ORU_FUSED_ACTIVATION_DISABLED);
    p.dequant_scale = 3;
    p.dequant_shift = 1;
    ASSERT_EQ(run_pp(acc, acc, p, nullptr, nullptr, bias), 0);
    EXPECT_EQ(read<int32_t>(acc, 4), (std::vector<int32_t>{18, 13, 21, 20}));
}

// These calls go straight to the chain without check_superlayer_mode, so they test the checks that
// the stages make for themselves. Each failure must return 1 and also print its reason on standard
// output.
TEST(ChainStageErrors, MissingTensorsAndUnsupportedActivationsFail)
{
    OpBench b;
    oru_tensor *acc = b.add_tensor(desc(ORU_DATA_TYPE_S32, {4}));
    oru_tensor *out = b.add_tensor(desc(ORU_DATA_TYPE_S8, {4}));
    std::string text = captured([&] { EXPECT_EQ(apply_pp(out, acc, nullptr, nullptr, nullptr, nullptr, 0, 0, 4), 1); });
    EXPECT_NE(text.find("SuperLayerProps is empty"), std::string::npos);
    // Batch normalisation is selected but no scale tensor is passed, so the stage has to stop
    // before it reads through the null pointer.
    text = captured([&] { EXPECT_EQ(run_pp(out, acc, props_with(DEQUANT_MODE_BN, 1, 15)), 1); });
    EXPECT_NE(text.find("output32 or bn scale is empty"), std::string::npos);
    for (uint32_t act : {4u, 6u, 7u, 8u, 11u, 14u}) {
        SCOPED_TRACE(act);
        text = captured([&] { EXPECT_EQ(run_pp(out, acc, props_with(0, 1, act)), 1); });
        EXPECT_NE(text.find("Activation not supported"), std::string::npos);
    }
    const SuperLayerProps plain = props_with(0, 1, 15);
    // Start 2 with count 3 would end at element 5 of a four-element accumulator. The props are
    // valid, so the range alone causes the refusal.
    text = captured([&] { EXPECT_EQ(apply_pp(out, acc, nullptr, nullptr, nullptr, &plain, 0, 2, 3), 1); });
    EXPECT_NE(text.find("Post-processing range outside"), std::string::npos);
    oru_tensor *f32 = b.add_tensor(desc(ORU_DATA_TYPE_FLOAT32, {4}));
    text = captured([&] { EXPECT_EQ(run_pp(f32, acc, props_with(0, 1, 15)), 1); });
    // Equality instead of a search: this message must be the whole output, with no line break and
    // no message from another stage.
    EXPECT_EQ(text, "Output quantization data type not supported");
}

TEST(ChainActivation, ResultReachesASeparateOutputEvenWithoutQuantisation)
{
    OpBench b;
    oru_tensor *acc = b.add_tensor(desc(ORU_DATA_TYPE_S32, {6}));
    oru_tensor *out32 = b.add_tensor(desc(ORU_DATA_TYPE_S32, {6}));
    oru_tensor *out8 = b.add_tensor(desc(ORU_DATA_TYPE_S8, {6}));
    // x in Q10 is -4, -1, 0, 0.5, 2, 8; tanh of those in Q7 (x 128, rounded):
    // -0.99933 -> -128, -0.76159 -> -97, 0 -> 0, 0.46212 -> 59,
    // 0.96403 -> 123, 0.99999977 -> 128. The spline approximation lies
    // within one unit of them.
    const std::vector<int32_t> x = {-4096, -1024, 0, 512, 2048, 8192};
    // The last value, 128, fits an s32 output but lies just outside s8. It is what makes the
    // narrower output below clip to 127.
    const std::vector<int32_t> tanh_q7 = {-128, -97, 0, 59, 123, 128};
    SuperLayerProps p = props_with(0, 0, ORU_FUSED_ACTIVATION_TANH);
    p.non_linear_inQ = 10;
    p.non_linear_outQ = 7;

    fill(acc, x);
    ASSERT_EQ(run_pp(out32, acc, p), 0);
    // The activation writes its result back into the accumulator, so the reference values are read
    // from there. The separate output must then hold exactly the same numbers, while the
    // hand-computed table is matched only to within one unit.
    const std::vector<int32_t> expected = read<int32_t>(acc, 6);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(expected[i], tanh_q7[i], 1) << "x " << x[i];
    }
    EXPECT_EQ(read<int32_t>(out32, 6), expected);

    // A narrower output takes the values clipped to its range.
    fill(acc, x);
    ASSERT_EQ(run_pp(out8, acc, p), 0);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(read<int8_t>(out8, 6)[i], std::max(-128, std::min(127, expected[i])));
    }

    // With quant_en the output is quantised from the activation's result.
    p.mode_bits = superlayer_props_make_mode_bits(0, 1, ORU_FUSED_ACTIVATION_TANH, 0);
    // Scale 1, shift 1 and offset 3 turn an activation result of 123 into ((123 + 1) >> 1) + 3 =
    // 65, and one of -97 into -48 + 3 = -45.
    p.quant_scale = 1;
    p.quant_shift = 1;
    p.quant_offset = 3;
    // The previous run left Q7 results in the accumulator. Without the refill the tanh would be
    // applied to those as if they were Q10 inputs, and the comparison with expected would fail.
    fill(acc, x);
    ASSERT_EQ(run_pp(out8, acc, p), 0);
    for (size_t i = 0; i < 6; ++i) {
        const int32_t q = ((expected[i] + 1) >> 1) + 3;
        EXPECT_EQ(read<int8_t>(out8, 6)[i], std::max(-128, std::min(127, q)));
    }
}

// The limits go into the output tensor's description, not into the props, because the quantiser
// takes its clip range from the tensor. The expected values are int32 so that one vector type can
// hold every output type, including 65535 for u16.
struct QuantCase {
    uint32_t type;
    int16_t min;
    int16_t max;
    std::vector<int32_t> expected;
};

// One set of inputs runs through every output type, so the rows differ only by their clipping. The
// s32 row has the limits -5 and 7 and still expects 746 and -754: they have no effect on that
// type.
TEST(ChainQuantise, ScaleShiftOffsetAndClipPerOutputType)
{
    // The last input needs a product wider than 32 bits: 3 * 2^30 is 3221225472, above INT32_MAX.
    // Shifted right by 2 it is 805306368, and the offset makes it 805306364. A product cut to
    // int32 would come out negative.
    const std::vector<int32_t> x = {0, 10, -10, 1000, -1000, 7, 1 << 30};
    // round_shift(x*3, 2) - 4: 0->-4, 30->4, -30->-11, 3000->746, -3000->-754, 21->1, 3<<30 -> 805306364.
    const std::vector<QuantCase> cases = {
        {ORU_DATA_TYPE_S8, -100, 100, {-4, 4, -11, 100, -100, 1, 100}},
        {ORU_DATA_TYPE_U8, 0, 200, {0, 4, 0, 200, 0, 1, 200}},
        {ORU_DATA_TYPE_S16, -700, 700, {-4, 4, -11, 700, -700, 1, 700}},
        {ORU_DATA_TYPE_U16, -5, 7, {0, 4, 0, 746, 0, 1, 65535}},  // u16 ignores min and max
        {ORU_DATA_TYPE_S32, -5, 7, {-4, 4, -11, 746, -754, 1, 805306364}},
    };
    for (const QuantCase &c : cases) {
        SCOPED_TRACE(c.type);
        OpBench b;
        oru_tensor *acc = b.add_tensor(desc(ORU_DATA_TYPE_S32, {7}));
        opbench::TensorDesc d = desc(c.type, {7});
        d.min = c.min;
        d.max = c.max;
        oru_tensor *out = b.add_tensor(d);
        fill(acc, x);
        SuperLayerProps p = props_with(0, 1, ORU_FUSED_ACTIVATION_DISABLED);
        p.quant_scale = 3;
        p.quant_shift = 2;
        p.quant_offset = -4;
        ASSERT_EQ(run_pp(out, acc, p), 0);
        std::vector<int32_t> got;
        for (size_t i = 0; i < 7; ++i) {
            // The output buffer must be read at its own element width; each value is then widened
            // to int32 for the comparison.
            switch (c.type) {
            case ORU_DATA_TYPE_S8: got.push_back(read<int8_t>(out, 7)[i]); break;
            case ORU_DATA_TYPE_U8: got.push_back(read<uint8_t>(out, 7)[i]); break;
            case ORU_DATA_TYPE_S16: got.push_back(read<int16_t>(out, 7)[i]); break;
            case ORU_DATA_TYPE_U16: got.push_back(read<uint16_t>(out, 7)[i]); break;
            default: got.push_back(read<int32_t>(out, 7)[i]); break;
            }
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ChainQuantise, DisabledActivationWithoutQuantisationLeavesAnAccumulatorOutputAlone)
{
    OpBench b;
    oru_tensor *acc = b.add_tensor(desc(ORU_DATA_TYPE_S32, {3}));
    fill<int32_t>(acc, {1000, -1000, 5});
    SuperLayerProps p = props_with(0, 0, ORU_FUSED_ACTIVATION_DISABLED);
    // A scale other than 1 makes an unwanted quantisation visible: if the chain ran it with
    // quant_en at 0, 1000 would come back as 7000.
    p.quant_scale = 7;
    ASSERT_EQ(run_pp(acc, acc, p), 0);
    EXPECT_EQ(read<int32_t>(acc, 3), (std::vector<int32_t>{1000, -1000, 5}));
}

// The inputs lie on and just beyond both thresholds. -11 takes the lower segment, -11 * 2 - 1 =
// -23, and 11 the upper one, 11 * 3 + 5 = 38. At exactly -10 and 10 the middle segment applies;
// the outer ones would give -21 and 35.
TEST(ChainPiecewiseLinear, RunsWithoutQuantEnAndThresholdsTakeTheMidSegment)
{
    OpBench b;
    oru_tensor *acc = b.add_tensor(desc(ORU_DATA_TYPE_S32, {5}));
    oru_tensor *out = b.add_tensor(desc(ORU_DATA_TYPE_S8, {5}));
    fill<int32_t>(acc, {-11, -10, 0, 10, 11});
    SuperLayerProps p = props_with(0, 0, ORU_FUSED_ACTIVATION_LIN_PROG);
    p.min_threshold = -10;
    p.max_threshold = 10;
    p.min_scale = 2;
    p.mid_scale = 1;
    p.max_scale = 3;
    p.min_offset = -1;
    p.mid_offset = 0;
    p.max_offset = 5;
    ASSERT_EQ(run_pp(out, acc, p), 0);
    EXPECT_EQ(read<int8_t>(out, 5), (std::vector<int8_t>{-23, -10, 0, 10, 38}));
}

// The three rows cover the negative, positive and zero segments for two channels, with s0 holding
// the negative slopes and s1 the positive ones. Activation 12 gives -1 * 2 = -2 and 2 * 5 = 10;
// activation 13 adds the offsets, giving 98 and 1010.
TEST(ChainPrelu, PlainPreluIgnoresOffsetsProgrammableUsesThem)
{
    for (uint32_t act : {12u, 13u}) {
        SCOPED_TRACE(act);
        OpBench b;
        oru_tensor *acc = b.add_tensor(desc(ORU_DATA_TYPE_S32, {3, 2}));
        oru_tensor *out = b.add_tensor(desc(ORU_DATA_TYPE_S32, {3, 2}));
        oru_tensor *s0 = b.add_tensor(desc(ORU_DATA_TYPE_S16, {2}));
        oru_tensor *s1 = b.add_tensor(desc(ORU_DATA_TYPE_S16, {2}));
        fill<int32_t>(acc, {-1, -1, 2, 2, 0, 0});
        fill<int16_t>(s0, {2, 3});
        fill<int16_t>(s1, {5, 7});
        // The cleared props leave both thresholds at 0, so an input of 0 falls into the middle
        // segment. Activation 13 therefore returns mid_offset, 10, for it, and activation 12
        // returns 0.
        SuperLayerProps p = props_with(0, 0, act);
        p.mid_scale = 1;
        p.min_offset = 100;
        p.mid_offset = 10;
        p.max_offset = 1000;
        ASSERT_EQ(run_pp(out, acc, p, s0, s1), 0);
        const std::vector<int32_t> expected =
            act == 12 ? std::vector<int32_t>{-2, -3, 10, 14, 0, 0} : std::vector<int32_t>{98, 97, 1010, 1014, 10, 10};
        EXPECT_EQ(read<int32_t>(out, 6), expected);
    }
}

TEST(ChainPrelu, OneElementSlopeIsBroadcastNotReadPast)
{
    OpBench b;
    oru_tensor *acc = b.add_tensor(desc(ORU_DATA_TYPE_S32, {2, 2}));
    oru_tensor *out = b.add_tensor(desc(ORU_DATA_TYPE_S16, {2, 2}));
    oru_tensor *s0 = b.add_tensor(desc(ORU_DATA_TYPE_S16, {2}));
    oru_tensor *s1 = b.add_tensor(desc(ORU_DATA_TYPE_S16, {1}));
    fill<int32_t>(acc, {-4, 3, 5, -6});
    fill<int16_t>(s0, {1, 2});
    // The value 3 is in channel 1, so indexing this tensor by channel would read a second slope
    // that does not exist. The single slope must serve both channels: 3 * 4 = 12, and (12 + 1) >>
    // 1 = 6.
    fill<int16_t>(s1, {4});
    SuperLayerProps p = props_with(0, 1, ORU_FUSED_ACTIVATION_PRELU);
    p.quant_shift = 1;
    // min segment: x*s0[k] >> 1 rounded; max segment: x*4 >> 1.
    ASSERT_EQ(run_pp(out, acc, p, s0, s1), 0);
    EXPECT_EQ(read<int16_t>(out, 4), (std::vector<int16_t>{-2, 6, 10, -6}));
}

// ---- inline pooling ------------------------------------------------------------

struct PoolCase {
    const char *name;
    // Modes 1 and 2 pool pairs along H, 3 and 4 pairs along W, and 5 and 6 blocks of 2x2. The odd
    // modes average and the even ones take the maximum.
    uint32_t mode;
    uint32_t type;
    // The order of the dimensions is not the order in memory: C varies fastest, then H, then W,
    // then N. For [1, 1, 2, 2] the values {1, 7, 3, -2} are therefore (w0 h0), (w0 h1), (w1 h0),
    // (w1 h1), and a maximum over W gives {3, 7}.
    std::vector<int32_t> acc_dims;  // NWHC [N, C, H, W]
    std::vector<int32_t> out_dims;
    std::vector<int32_t> values;    // accumulator in memory order
    std::vector<int32_t> expected;  // output in memory order
};

// Averages add half the window size before an arithmetic shift: (10 + 2) >> 2 = 3 and (-7 + 2) >>
// 2 = -2. In the odd-extent case H and W are both 3, so one block of 0, 1, 3 and 4 remains and its
// maximum is 4.
TEST(ChainInlinePooling, PoolsQuantisedValuesByMode)
{
    const std::vector<PoolCase> cases = {
        {"2x2 avg rounds up", 5, ORU_DATA_TYPE_S8, {1, 1, 2, 2}, {1, 1, 1, 1}, {1, 2, 3, 4}, {3}},
        {"2x2 avg negative", 5, ORU_DATA_TYPE_S8, {1, 1, 2, 2}, {1, 1, 1, 1}, {-1, -2, -2, -2}, {-2}},
        {"2x1 max along the middle axis", 2, ORU_DATA_TYPE_S16, {1, 2, 4, 1}, {1, 2, 2, 1},
         {1, -1, 5, -7, -3, 2, -4, 9}, {5, -1, -3, 9}},
        {"1x2 avg along the outer axis", 3, ORU_DATA_TYPE_S32, {1, 1, 1, 4}, {1, 1, 1, 2}, {1, 2, 3, 6}, {2, 5}},
        {"1x2 max two rows of two pixels", 4, ORU_DATA_TYPE_S8, {1, 1, 2, 2}, {1, 1, 2, 1}, {1, 7, 3, -2}, {3, 7}},
        {"2x1 avg", 1, ORU_DATA_TYPE_S8, {1, 1, 2, 1}, {1, 1, 1, 1}, {-3, 0}, {-1}},
        {"every image of the batch", 6, ORU_DATA_TYPE_S8, {2, 1, 2, 2}, {2, 1, 1, 1}, {1, 2, 3, 4, 10, 20, 30, 40},
         {4, 40}},
        {"odd extents drop the last row and pixel", 6, ORU_DATA_TYPE_S16, {1, 1, 3, 3}, {1, 1, 1, 1},
         {0, 1, 2, 3, 4, 5, 6, 7, 8}, {4}},
    };
    for (const PoolCase &c : cases) {
        SCOPED_TRACE(c.name);
        OpBench b;
        oru_tensor *acc = b.add_tensor(desc(ORU_DATA_TYPE_S32, c.acc_dims, ORU_DIMS_FORM_NWHC));
        oru_tensor *out = b.add_tensor(desc(c.type, c.out_dims, ORU_DIMS_FORM_NWHC));
        fill(acc, c.values);
        // Identity quantisation leaves these small values as they are, so the results depend on
        // the pooling alone.
        const SuperLayerProps p = props_with(0, 1, ORU_FUSED_ACTIVATION_DISABLED, c.mode);
        ASSERT_EQ(check_superlayer_mode(&p, out, acc, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(run_pp(out, acc, p), 0);
        std::vector<int32_t> got;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            switch (c.type) {
            case ORU_DATA_TYPE_S8: got.push_back(read<int8_t>(out, c.expected.size())[i]); break;
            case ORU_DATA_TYPE_S16: got.push_back(read<int16_t>(out, c.expected.size())[i]); break;
            default: got.push_back(read<int32_t>(out, c.expected.size())[i]); break;
            }
        }
        EXPECT_EQ(got, c.expected);
    }
}

// Two channels are pooled over H, so 400 is paired with 1000 and -40 with 8. The first run takes
// the maximum of 100 and 127 for channel 0, and of -10 and 2 for channel 1.
TEST(ChainInlinePooling, QuantisesBeforePoolingAndPoolsWithoutQuantEnToo)
{
    OpBench b;
    oru_tensor *acc = b.add_tensor(desc(ORU_DATA_TYPE_S32, {1, 2, 2, 1}, ORU_DIMS_FORM_NWHC));
    oru_tensor *out = b.add_tensor(desc(ORU_DATA_TYPE_S8, {1, 2, 1, 1}, ORU_DIMS_FORM_NWHC));
    SuperLayerProps p = props_with(0, 1, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_2x1_MAXPOOL);
    p.quant_scale = 1;
    p.quant_shift = 2;
    // 400 -> 100, 1000 -> 250 clipped to 127, -40 -> -10, 8 -> 2
    fill<int32_t>(acc, {400, -40, 1000, 8});
    ASSERT_EQ(run_pp(out, acc, p), 0);
    EXPECT_EQ(read<int8_t>(out, 2), (std::vector<int8_t>{127, 2}));
    // Without quantisation the accumulator values are clipped to s8 and pooled.
    p.mode_bits = superlayer_props_make_mode_bits(0, 0, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_2x1_MAXPOOL);
    // The props still hold shift 2, but with quant_en at 0 it must not be applied: 8 stays 8
    // instead of becoming 2, and 400 is merely clipped to 127.
    fill<int32_t>(acc, {400, -40, 100, 8});
    ASSERT_EQ(run_pp(out, acc, p), 0);
    EXPECT_EQ(read<int8_t>(out, 2), (std::vector<int8_t>{127, 8}));
}

// With the incremental argument at 1 the output has the accumulator's full shape and receives all
// four values. Had the 2x2 maximum been applied, a single 4 would have been produced.
TEST(ChainInlinePooling, IncrementalLayersSkipThePooling)
{
    OpBench b;
    oru_tensor *acc = b.add_tensor(desc(ORU_DATA_TYPE_S32, {1, 1, 2, 2}, ORU_DIMS_FORM_NWHC));
    oru_tensor *out = b.add_tensor(desc(ORU_DATA_TYPE_S8, {1, 1, 2, 2}, ORU_DIMS_FORM_NWHC));
    fill<int32_t>(acc, {1, 2, 3, 4});
    ASSERT_EQ(run_pp(out, acc, props_with(0, 1, 15, INLINE_POOL_2x2_MAXPOOL), nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(read<int8_t>(out, 4), (std::vector<int8_t>{1, 2, 3, 4}));
}

// The u8 and u16 outputs have the right pooled shape, so their element type alone causes the
// refusal, and it is a silent one. The geometry refusals do print: one output has a channel too
// many, the other keeps H at 2 where pooling leaves 1.
TEST(ChainInlinePooling, RefusesUnpoolableOutputsAndGeometry)
{
    OpBench b;
    oru_tensor *acc = b.add_tensor(desc(ORU_DATA_TYPE_S32, {1, 1, 2, 2}, ORU_DIMS_FORM_NWHC));
    oru_tensor *u8 = b.add_tensor(desc(ORU_DATA_TYPE_U8, {1, 1, 1, 1}, ORU_DIMS_FORM_NWHC));
    oru_tensor *u16 = b.add_tensor(desc(ORU_DATA_TYPE_U16, {1, 1, 1, 1}, ORU_DIMS_FORM_NWHC));
    oru_tensor *two_channels = b.add_tensor(desc(ORU_DATA_TYPE_S8, {1, 2, 1, 1}, ORU_DIMS_FORM_NWHC));
    oru_tensor *too_tall = b.add_tensor(desc(ORU_DATA_TYPE_S8, {1, 1, 2, 1}, ORU_DIMS_FORM_NWHC));
    EXPECT_EQ(captured([&] { EXPECT_EQ(apply_inline_pooling(acc, u8, INLINE_POOL_2x2_MAXPOOL), 1); }), "");
    EXPECT_EQ(captured([&] { EXPECT_EQ(apply_inline_pooling(acc, u16, INLINE_POOL_2x2_AVGPOOL), 1); }), "");
    EXPECT_NE(captured([&] { EXPECT_EQ(apply_inline_pooling(acc, two_channels, 6), 1); }).find("geometry"),
              std::string::npos);
    EXPECT_NE(captured([&] { EXPECT_EQ(apply_inline_pooling(acc, too_tall, 5), 1); }).find("geometry"),
              std::string::npos);
    // Modes 0 and 7 lie just outside the range of 1 to 6. The output's shape is wrong as well, yet
    // the message names the mode, so the mode must be examined before the geometry.
    for (uint32_t mode : {0u, 7u}) {
        EXPECT_NE(captured([&] { EXPECT_EQ(apply_inline_pooling(acc, too_tall, mode), 1); })
                      .find("Inline pooling mode not supported"),
                  std::string::npos);
    }
}

// Narrowing in place works from the front because the write position stays behind the read
// position: int16 element i starts at byte 2i, its int32 source at byte 4i.
TEST(ChainQuantBlock, PacksNarrowValuesOverTheAccumulatorInPlace)
{
    OpBench b;
    oru_tensor *acc = b.add_tensor(desc(ORU_DATA_TYPE_S32, {6}));
    oru_tensor *out = b.add_tensor(desc(ORU_DATA_TYPE_S16, {6}));
    fill<int32_t>(acc, {1, -2, 3, -4, 5, -6});
    const SuperLayerProps p = props_with(0, 1, 15);
    // Start 2 and count 4 cover the last four values. They land at int16 positions 2 to 5 of the
    // accumulator's buffer, that is from byte 4 on, so the start index counts elements of the
    // output's width.
    ASSERT_EQ(apply_quant_block(acc, acc, out, nullptr, nullptr, &p, 2, 4), 0);
    const int16_t *packed = reinterpret_cast<const int16_t *>(acc->data);
    EXPECT_EQ((std::vector<int16_t>(packed + 2, packed + 6)), (std::vector<int16_t>{3, -4, 5, -6}));
}

}  // namespace

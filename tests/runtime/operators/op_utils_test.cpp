// The default init, the assertion and the shared utility routines, against
// hand-computed values and plain references.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "opbench.h"
#include "oru_op_common.h"

namespace {

using opbench::OpBench;
using opbench::TensorDesc;

// Makes an s32 descriptor with the given zero point; the other fields keep their defaults.
TensorDesc s32(std::vector<int32_t> dims, int16_t zero = 0)
{
    TensorDesc d;
    d.data_type = ORU_DATA_TYPE_S32;
    d.dims = std::move(dims);
    d.zero = zero;
    return d;
}

// The default clip range is that of int8 for every type, so a test that depends on the range of
// another type has to pass its own.
TensorDesc typed(uint32_t type, std::vector<int32_t> dims, int16_t min = -128, int16_t max = 127)
{
    TensorDesc d;
    d.data_type = type;
    d.dims = std::move(dims);
    d.min = min;
    d.max = max;
    return d;
}

// Changes one condition at a time on a single layer: null layer, empty layer, complete layer, then
// a null output slot.
TEST(OpInitBase, NeedsInputZeroAndOutputZero)
{
    OpBench bench;
    oru_tensor *a = bench.add_tensor(s32({4}));
    oru_tensor *b = bench.add_tensor(s32({4}));
    oru_tensor *in[1] = {a};
    oru_tensor *out[1] = {b};
    oru_tensor *none[1] = {nullptr};
    // Value-initialised, so both counts are 0 and both tensor lists are null.
    oru_op_layer layer{};
    EXPECT_EQ(oru_op_layer_init_base(nullptr), ORU_FAIL);
    EXPECT_EQ(oru_op_layer_init_base(&layer), ORU_FAIL);  // input_count 0
    layer.input_tensors = in;
    layer.output_tensors = out;
    layer.input_count = 1;
    layer.output_count = 1;
    EXPECT_EQ(oru_op_layer_init_base(&layer), ORU_SUCCESS);
    // The counts stay at 1, so this failure can come only from the null pointer in output slot 0.
    layer.output_tensors = none;
    EXPECT_EQ(oru_op_layer_init_base(&layer), ORU_FAIL);
}

// The macro reports and does not abort. That after reaches 1 shows execution went on past the
// failed condition, and the second, true condition must print nothing, because the captured text
// is compared as a whole.
TEST(OpAssert, PrintsTheConditionAndCarriesOn)
{
    int after = 0;
    testing::internal::CaptureStdout();
    ORU_OP_ASSERT(1 + 1 == 3);
    after = 1;
    ORU_OP_ASSERT(after == 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "assert(1 + 1 == 3) FAILED\n");
    EXPECT_EQ(after, 1);
}

TEST(OpUtils, ClipAppliesMaxFirstSoMinWins)
{
    OpBench bench;
    oru_tensor *in = bench.add_tensor(s32({5}));
    oru_tensor *out = bench.add_tensor(s32({5}));
    const int32_t x[5] = {-100, -5, 0, 5, 100};
    memcpy(in->data, x, sizeof(x));
    ASSERT_EQ(clip_vector_core(in, out, -10, 10), ORU_SUCCESS);
    EXPECT_EQ(std::vector<int32_t>(OpBench::data<int32_t>(out), OpBench::data<int32_t>(out) + 5),
              (std::vector<int32_t>{-10, -5, 0, 5, 10}));
    // Each value goes through min(x, 3) and then max(..., 7): 100 becomes 3 and then 7, -100 stays
    // and then becomes 7. The opposite order would leave 3 everywhere.
    ASSERT_EQ(clip_vector_core(in, out, 7, 3), ORU_SUCCESS);  // min above max: min wins everywhere
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(OpBench::data<int32_t>(out)[i], 7);
    }
    oru_tensor *small = bench.add_tensor(s32({4}));
    oru_tensor *narrow = bench.add_tensor(typed(ORU_DATA_TYPE_S8, {5}));
    // Three refusals: 4 elements against 5, s8 against s32, and a null input. The output is
    // captured only to keep it out of the test log; its text is not checked.
    testing::internal::CaptureStdout();
    EXPECT_EQ(clip_vector_core(in, small, 0, 1), ORU_FAIL);
    EXPECT_EQ(clip_vector_core(in, narrow, 0, 1), ORU_FAIL);
    EXPECT_EQ(clip_vector_core(nullptr, out, 0, 1), ORU_FAIL);
    testing::internal::GetCapturedStdout();
}

// Both routines take the lower bound as an argument, here -3 and not 0, and must match each other
// as well as std::max. The odd length of 37 leaves a remainder for any loop that works in blocks
// of 2, 4 or 8. The fixed seed repeats the same values on every run.
TEST(OpUtils, ReluRoutinesAgree)
{
    std::mt19937 rng(7);
    std::vector<int32_t> src(37);
    for (int32_t &v : src) {
        v = static_cast<int32_t>(rng());
    }
    std::vector<int32_t> a(37), b(37);
    ASSERT_EQ(relu_generic_impl(a.data(), src.data(), 37, -3), ORU_SUCCESS);
    ASSERT_EQ(relu(b.data(), src.data(), 37, -3), ORU_SUCCESS);
    EXPECT_EQ(a, b);
    for (size_t i = 0; i < src.size(); ++i) {
        EXPECT_EQ(a[i], std::max(src[i], -3));
    }
}

TEST(OpUtils, PoolingSize)
{
    // (10 + 2 - 3) / 2 + 1 = 4 + 1 = 5: the division rounds down, and the 2 is the total padding
    // of both sides.
    EXPECT_EQ(get_pooling_size(10, 3, 2, 2, 1), 5);
    // With dilation 2 a kernel of 3 spans (3 - 1) * 2 + 1 = 5 elements, so (7 - 5) / 1 + 1 = 3.
    EXPECT_EQ(get_pooling_size(7, 3, 1, 0, 2), 3);
    EXPECT_EQ(get_pooling_size(10, 3, 0, 2, 1), 0);  // no stride: no output
}

// The reference for one element: multiply in 64 bits, shift without rounding, then clamp to int32.
// The shift rounds towards minus infinity, so -1 with slope 1 and shift 1 gives -1, not 0.
int32_t prelu_ref(int32_t x, int16_t s, int shift)
{
    const int64_t p = (static_cast<int64_t>(x) * s) >> shift;
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(p, INT32_MIN), INT32_MAX));
}

// The zero point 10 only decides which slope applies; it is not subtracted from the value. 10
// itself takes the positive slope, 10 * 256 >> 8 = 10, where the negative one would give 10 * 64
// >> 8 = 2.
TEST(OpPrelu, PairSlopeUsesPositiveSlopeAtTheZeroPoint)
{
    OpBench bench;
    oru_tensor *in = bench.add_tensor(s32({4}, 10));
    oru_tensor *slope = bench.add_tensor(typed(ORU_DATA_TYPE_S16, {2}));
    oru_tensor *out = bench.add_tensor(s32({4}));
    const int32_t x[4] = {9, 10, 11, -400};
    memcpy(in->data, x, sizeof(x));
    // The negative slope comes first, the positive one second.
    const int16_t s[2] = {64, 256};  // 0.25 and 1.0 in Q8
    memcpy(slope->data, s, sizeof(s));
    ASSERT_EQ(prelu(in, slope, out, 8), ORU_SUCCESS);
    const int32_t *y = OpBench::data<int32_t>(out);
    EXPECT_EQ(y[0], 2);     // 9 * 64 >> 8 = 2 (truncated)
    EXPECT_EQ(y[1], 10);    // at the zero point: positive slope
    EXPECT_EQ(y[2], 11);
    EXPECT_EQ(y[3], -100);
}

TEST(OpPrelu, SaturatesToInt32)
{
    OpBench bench;
    oru_tensor *in = bench.add_tensor(s32({2}));
    oru_tensor *slope = bench.add_tensor(typed(ORU_DATA_TYPE_S16, {2}));
    oru_tensor *out = bench.add_tensor(s32({2}));
    const int32_t x[2] = {INT32_MIN, INT32_MAX};
    memcpy(in->data, x, sizeof(x));
    // With shift 0 the products are about 2^46 in size, far outside int32, so they have to be
    // formed in 64 bits and clamped. Both slopes are equal, so the result does not depend on which
    // one is picked.
    const int16_t s[2] = {32767, 32767};
    memcpy(slope->data, s, sizeof(s));
    ASSERT_EQ(prelu(in, slope, out, 0), ORU_SUCCESS);
    EXPECT_EQ(OpBench::data<int32_t>(out)[0], INT32_MIN);
    EXPECT_EQ(OpBench::data<int32_t>(out)[1], INT32_MAX);
}

TEST(OpPrelu, PerChannelSlopesWithBroadcastMatchReference)
{
    // Output [2, 3, 2, 4]; slope [1, 6, 2, 1]: negative slopes for channels
    // 0..2, then positive ones, per H row, broadcast over N and W.
    OpBench bench;
    oru_tensor *in = bench.add_tensor(s32({2, 3, 2, 4}, 0));
    oru_tensor *slope = bench.add_tensor(typed(ORU_DATA_TYPE_S16, {1, 6, 2, 1}));
    oru_tensor *out = bench.add_tensor(s32({2, 3, 2, 4}));
    std::mt19937 rng(3);
    int32_t *x = OpBench::data<int32_t>(in);
    for (int i = 0; i < 48; ++i) {
        // The remainder is cast to signed before the subtraction, which gives values from -10000
        // to 10000.
        x[i] = static_cast<int32_t>(rng() % 20001) - 10000;
    }
    int16_t *s = OpBench::data<int16_t>(slope);
    for (int i = 0; i < 12; ++i) {
        // Runs from -200 to 11 * 37 - 200 = 207, so slopes of both signs occur.
        s[i] = static_cast<int16_t>(i * 37 - 200);
    }
    ASSERT_EQ(prelu(in, slope, out, 6), ORU_SUCCESS);
    const int32_t *y = OpBench::data<int32_t>(out);
    for (int n = 0; n < 2; ++n) {
        for (int c = 0; c < 3; ++c) {
            for (int h = 0; h < 2; ++h) {
                for (int w = 0; w < 4; ++w) {
                    // Row-major index into [2, 3, 2, 4]. The last element, n=1 c=2 h=1 w=3, gives
                    // ((3 + 2) * 2 + 1) * 4 + 3 = 47.
                    const int i = ((n * 3 + c) * 2 + h) * 4 + w;
                    // n and w do not appear in the slope index, which is the broadcast under test.
                    // The positive slopes start 3 channels further on: c=2, h=1 reads s[5] when
                    // negative and s[11] otherwise. Comparing with 0 is right only because the
                    // input was made with zero point 0.
                    const int16_t sl = x[i] < 0 ? s[c * 2 + h] : s[(c + 3) * 2 + h];
                    EXPECT_EQ(y[i], prelu_ref(x[i], sl, 6)) << n << c << h << w;
                }
            }
        }
    }
}

// slope_bad has 3 channels where 2 * 2 = 4 are needed, yet it is also used in the cases for the
// input type and for differing shapes. Those cases expect their own line, so these checks have to
// report whatever the slope looks like.
TEST(OpPrelu, Refusals)
{
    OpBench bench;
    oru_tensor *in = bench.add_tensor(s32({1, 2, 1, 1}));
    oru_tensor *in8 = bench.add_tensor(typed(ORU_DATA_TYPE_S8, {1, 2, 1, 1}));
    oru_tensor *slope_bad = bench.add_tensor(typed(ORU_DATA_TYPE_S16, {1, 3, 1, 1}));
    oru_tensor *slope_h = bench.add_tensor(typed(ORU_DATA_TYPE_S16, {1, 4, 2, 1}));
    oru_tensor *out = bench.add_tensor(s32({1, 2, 1, 1}));
    oru_tensor *rank0 = bench.add_tensor(s32({}));
    oru_tensor *wide = bench.add_tensor(s32({1, 2, 1, 2}));
    struct Case {
        const char *what;
        const oru_tensor *in, *slope;
        oru_tensor *out;
        const char *line;
    };
    // An empty line is found in any text, so the rank-0 case checks only that the call fails.
    // slope_h has the right 4 channels, but its H of 2 is neither 1 nor the output's H of 1.
    const Case cases[] = {
        {"null slope", in, nullptr, out, "Invalid tensor params"},
        {"s8 input", in8, slope_bad, out, "Prelu only supports int32 or float32"},
        {"rank-0 output", in, slope_bad, rank0, ""},
        {"slope channels", in, slope_bad, out, "slope has 3 channels"},
        {"slope H not broadcast", in, slope_h, out, "slope dimension"},
        {"shapes differ", in, slope_bad, wide, "one shape"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(prelu(c.in, c.slope, c.out, 0), ORU_FAIL) << c.what;
        const std::string out_text = testing::internal::GetCapturedStdout();
        EXPECT_NE(out_text.find(c.line), std::string::npos) << c.what << ": " << out_text;
    }
}

TEST(OpUtils, CopyTensorCopiesInsideBothTensorsOnly)
{
    OpBench bench;
    oru_tensor *src = bench.add_tensor(typed(ORU_DATA_TYPE_S16, {8}));
    oru_tensor *dst = bench.add_tensor(typed(ORU_DATA_TYPE_S16, {6}));
    oru_tensor *dst8 = bench.add_tensor(typed(ORU_DATA_TYPE_S8, {16}));
    for (int i = 0; i < 8; ++i) {
        OpBench::data<int16_t>(src)[i] = static_cast<int16_t>(100 + i);
    }
    // Offsets are in bytes and the count is in elements. With 2-byte elements, 4 means destination
    // element 2 and 6 means source element 3, so 103 to 106 land in elements 2 to 5 and the first
    // two stay 0.
    ASSERT_EQ(copy_tensor(dst, 4, src, 6, 4), ORU_SUCCESS);
    const int16_t *d = OpBench::data<int16_t>(dst);
    EXPECT_EQ(std::vector<int16_t>(d, d + 6), (std::vector<int16_t>{0, 0, 103, 104, 105, 106}));

    struct Case {
        oru_tensor *dst;
        uint32_t dst_off, src_off, n;
        const char *line;
    };
    // The first case needs 2 + 5 = 7 of 6 destination elements. The second needs 5 + 4 = 9 of 8
    // source elements, while its destination would fit. The third has room enough, but its s8
    // elements are narrower than the s16 source.
    const Case refusals[] = {
        {dst, 4, 0, 5, "dst num_elems < (dst_offset + num_elems)"},
        {dst, 0, 10, 4, "src num_elems < (src_offset + num_elems)"},
        {dst8, 0, 0, 2, "is not equal to or larger than"},
    };
    for (const Case &c : refusals) {
        // 12 bytes are all of dst and lie inside the 16 of dst8. Comparing them afterwards shows
        // that a refused copy has not written a part of its data.
        std::vector<uint8_t> before(c.dst->data, c.dst->data + 12);
        testing::internal::CaptureStdout();
        EXPECT_EQ(copy_tensor(c.dst, c.dst_off, src, c.src_off, c.n), ORU_FAIL);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(c.line), std::string::npos) << c.line;
        EXPECT_EQ(std::vector<uint8_t>(c.dst->data, c.dst->data + 12), before);
    }
}

TEST(OpRequantize, KnownAnswersPerTypePair)
{
    OpBench bench;
    oru_tensor *src32 = bench.add_tensor(s32({4}));
    const int32_t x[4] = {1000, -1000, 5, 100000};
    memcpy(src32->data, x, sizeof(x));

    // s32 -> s8 with the destination's clip range: (x * 3 + 8) >> 4, + 2.
    oru_tensor *d8 = bench.add_tensor(typed(ORU_DATA_TYPE_S8, {4}, -100, 100));
    // After the two tensors with their byte offsets come scale, shift, source offset, destination
    // offset and element count. The 8 added before the shift is half of 1 << 4 and makes it round
    // to nearest.
    ASSERT_EQ(requantize(d8, 0, src32, 0, 3, 4, 0, 2, 4), ORU_SUCCESS);
    const int8_t *y8 = OpBench::data<int8_t>(d8);
    EXPECT_EQ(y8[0], 100);   // 189 clipped
    EXPECT_EQ(y8[1], -100);  // -185 clipped
    EXPECT_EQ(y8[2], 3);     // (15 + 8) >> 4 = 1, + 2
    EXPECT_EQ(y8[3], 100);

    // s32 -> u16 uses 0..0xFFFF whatever the descriptor says.
    oru_tensor *d16 = bench.add_tensor(typed(ORU_DATA_TYPE_U16, {4}, 0, 10));
    // The descriptor's range of 0 to 10 would cut 1000 down to 10. It comes through whole, and
    // only -1000 and 100000 are clipped, to 0 and 0xFFFF.
    ASSERT_EQ(requantize(d16, 0, src32, 0, 1, 0, 0, 0, 4), ORU_SUCCESS);
    const uint16_t *yu = OpBench::data<uint16_t>(d16);
    EXPECT_EQ(yu[0], 1000);
    EXPECT_EQ(yu[1], 0);
    EXPECT_EQ(yu[3], 0xFFFF);

    // s32 -> s32 with scale 1 and no offsets: a rounding shift, byte offsets applied.
    oru_tensor *d32 = bench.add_tensor(s32({4}));
    // Byte offset 4 skips one s32 element on both sides, so element 0 of the destination keeps its
    // 0. (-1000 + 4) >> 3 is -124.5 rounded down to -125, and (100000 + 4) >> 3 is 12500.
    ASSERT_EQ(requantize(d32, 4, src32, 4, 1, 3, 0, 0, 3), ORU_SUCCESS);
    const int32_t *y32 = OpBench::data<int32_t>(d32);
    EXPECT_EQ(y32[0], 0);
    EXPECT_EQ(y32[1], -125);
    EXPECT_EQ(y32[2], 1);  // (5 + 4) >> 3
    EXPECT_EQ(y32[3], 12500);

    // s8 -> s32 subtracts the source offset first: ((x - 10) * 5 + 1) >> 1, + 7.
    oru_tensor *s8 = bench.add_tensor(typed(ORU_DATA_TYPE_S8, {3}));
    const int8_t x8[3] = {10, -128, 127};
    memcpy(s8->data, x8, sizeof(x8));
    oru_tensor *w32 = bench.add_tensor(s32({3}));
    // A source value equal to its offset becomes 0 before scaling, (0 + 1) >> 1 = 0, and so ends
    // up as the destination offset 7.
    ASSERT_EQ(requantize(w32, 0, s8, 0, 5, 1, 10, 7, 3), ORU_SUCCESS);
    const int32_t *w = OpBench::data<int32_t>(w32);
    EXPECT_EQ(w[0], 7);
    EXPECT_EQ(w[1], -345 + 7);  // (-138 * 5 + 1) >> 1 = -345
    EXPECT_EQ(w[2], 293 + 7);   // (117 * 5 + 1) >> 1 = 293
}

TEST(OpRequantize, RefusesOtherPairsAndRangesOutsideTheTensors)
{
    OpBench bench;
    oru_tensor *s16 = bench.add_tensor(typed(ORU_DATA_TYPE_S16, {4}));
    oru_tensor *u8 = bench.add_tensor(typed(ORU_DATA_TYPE_U8, {4}, 0, 255));
    // A fill pattern that shows whether a refused call has written anything to the destination.
    memset(u8->data, 0x5A, 4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(requantize(u8, 0, s16, 0, 1, 0, 0, 0, 4), ORU_FAIL);
    // The numbers are the codes of the source and destination types, in that order. The text is
    // compared whole, including the space before the line break.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid requantization data_type combination: from 5 to 2 \n");
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(u8->data[i], 0x5A);
    }
    oru_tensor *s32t = bench.add_tensor(s32({4}));
    testing::internal::CaptureStdout();
    // 1 + 4 = 5 bytes are needed and the destination has 4.
    EXPECT_EQ(requantize(u8, 1, s32t, 0, 1, 0, 0, 0, 4), ORU_FAIL);   // past the destination
    // Byte offset 8 is element 2, and 2 + 4 = 6 is more than the 4 source elements.
    EXPECT_EQ(requantize(u8, 0, s32t, 8, 1, 0, 0, 0, 4), ORU_FAIL);   // past the source
    // Bytes 2 to 5 lie inside the 16-byte tensor, so this is refused for its alignment alone: 2 is
    // not a multiple of the 4-byte element.
    EXPECT_EQ(requantize(s32t, 2, s32t, 0, 1, 0, 0, 0, 1), ORU_FAIL); // misaligned element
    testing::internal::GetCapturedStdout();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(u8->data[i], 0x5A);
    }
}

// The inputs are rescaled in place, so a caller loses their old values. The output supplies only
// the target step; its data is not checked here.
TEST(OpUtils, AdjustStepSizeScalesInputsToTheOutputStep)
{
    OpBench bench;
    TensorDesc od = s32({3});
    od.step_size_q = 4;
    oru_tensor *out = bench.add_tensor(od);
    TensorDesc ad = s32({3});
    ad.step_size = 3;
    ad.step_size_q = 6;
    oru_tensor *a = bench.add_tensor(ad);
    TensorDesc bd = s32({3});
    bd.step_size_q = 4;  // already at the output's step: untouched
    oru_tensor *b = bench.add_tensor(bd);
    const int32_t va[3] = {8, -8, 100};
    memcpy(a->data, va, sizeof(va));
    memcpy(b->data, va, sizeof(va));
    ASSERT_EQ(adjust_step_size(out, a, b), ORU_SUCCESS);
    // x * 3 >> (6 - 4)
    EXPECT_EQ(OpBench::data<int32_t>(a)[0], 6);
    EXPECT_EQ(OpBench::data<int32_t>(a)[1], -6);
    EXPECT_EQ(OpBench::data<int32_t>(a)[2], 75);
    EXPECT_EQ(OpBench::data<int32_t>(b)[2], 100);

    TensorDesc nd = typed(ORU_DATA_TYPE_S8, {3});
    nd.step_size = 2;
    oru_tensor *narrow = bench.add_tensor(nd);
    testing::internal::CaptureStdout();
    EXPECT_EQ(adjust_step_size(out, narrow, nullptr), ORU_FAIL);
    testing::internal::GetCapturedStdout();
}

TEST(OpUtils, AddBiasLoopsAgreeWithPlainSaturatingReference)
{
    struct Case {
        int32_t dim_c, rows;
        size_t misalign;  // elements
    };
    // The row widths include multiples of 32, 16, 8 and 4 as well as 17, 6 and 2, so both
    // block-wise and leftover handling is reached whichever loop a width selects. A misalign of 1
    // moves the data start by one element, 4 bytes.
    const Case cases[] = {{17, 5, 0}, {16, 20, 0}, {16, 20, 1}, {8, 40, 0}, {6, 50, 0},
                          {40, 3, 0}, {4, 10, 0},  {32, 9, 0},  {2, 129, 0}};
    std::mt19937 rng(11);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dim_c << "x" << c.rows << "+" << c.misalign);
        const size_t n = static_cast<size_t>(c.dim_c) * c.rows;
        // The two spare elements leave room for the shifted start.
        std::vector<int32_t> storage(n + 2), bias(c.dim_c + 2);
        int32_t *data = storage.data() + c.misalign;
        for (size_t i = 0; i < n; ++i) {
            data[i] = static_cast<int32_t>(rng());
        }
        for (int32_t i = 0; i < c.dim_c; ++i) {
            // Every third bias is INT32_MAX, beginning with the first, so any positive value in
            // those columns has to saturate.
            bias[i] = (i % 3 == 0) ? INT32_MAX : static_cast<int32_t>(rng());
        }
        // The copy must be taken before the call, because add_bias writes its result over data.
        std::vector<int32_t> expect(data, data + n);
        for (size_t i = 0; i < n; ++i) {
            // The bias repeats for each row of dim_c elements. The sum is formed in 64 bits, so 5
            // + INT32_MAX does not wrap and is clamped to INT32_MAX on the next line.
            const int64_t v = static_cast<int64_t>(expect[i]) + bias[i % c.dim_c];
            expect[i] = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(v, INT32_MIN), INT32_MAX));
        }
        ASSERT_EQ(add_bias(data, bias.data(), c.dim_c, c.rows), ORU_SUCCESS);
        EXPECT_EQ(std::vector<int32_t>(data, data + n), expect);
    }
}

}  // namespace

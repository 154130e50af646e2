// Fused convolutions on the legacy path: each layer of a table (plain,
// point-wise, strided, dilated, padded with an input zero point, grouped and
// depth-wise) plus seeded random shapes runs on the host operator and through
// the translation, the online HAL and the simulated cores; the output bytes
// are identical.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "conv_models.h"
#include "oru_op_superconv.h"

namespace {

using namespace convmodels;

// The rows of the tables fill this struct by position, so a field added or moved in the middle
// shifts the values of the rows that reach past it. In the row "5x1 pad 2x0" the last two numbers
// land in ph and pw, after four ones for the strides and dilations.
struct ConvCase {
    std::string name;
    int32_t cin, h, w, cout, group, kh, kw;
    int32_t sh = 1, sw = 1, dh = 1, dw = 1, ph = 0, pw = 0;
    int16_t zx = 0;
    uint32_t act = ORU_FUSED_ACTIVATION_DISABLED;
};

// The padding counts twice because the record carries the same value at the start and the end of
// an axis. With 9 rows, 3 taps, stride 2, no dilation and no padding this gives (9 - 2 - 1) / 2 +
// 1 = 4 rows.
int32_t out_extent(int32_t in, int32_t k, int32_t s, int32_t d, int32_t p)
{
    return (in + 2 * p - d * (k - 1) - 1) / s + 1;
}

struct ConvModels {
    mw::ModelDesc host, offload;
    std::vector<uint8_t> input;
};

// Weights, biases and input come from one generator in that order, and both models share them.
// Another draw in between would change the data of the cases that use this function.
ConvModels conv_models(const ConvCase &c, uint32_t seed)
{
    std::mt19937 g(seed);
    const int32_t ho = out_extent(c.h, c.kh, c.sh, c.dh, c.ph), wo = out_extent(c.w, c.kw, c.sw, c.dw, c.pw);
    const int32_t cg = c.cin / c.group;
    // Depth-wise means one input and one output channel per group, so cg is 1 here. Other grouped
    // shapes, such as 16 to 16 in 2 groups, keep the ordinary weight layout.
    const bool depthwise = c.group > 1 && c.group == c.cin && c.group == c.cout;
    const std::vector<int32_t> wdims = {c.cout, cg, c.kh, c.kw};
    const std::vector<uint8_t> w = random_values(count(wdims), kS8, -16, 15, g);
    std::vector<int32_t> bias(static_cast<size_t>(c.cout));
    for (auto &b : bias) b = static_cast<int32_t>(g() % 4001) - 2000;
    const int32_t taps = c.kh * c.kw * cg;
    // The shift grows with the root of the tap count, about how a sum of random products grows, to
    // keep outputs within the byte's range without flattening them. For 3x3 over 8 channels there
    // are 72 taps: log2(16 x 8.49) is about 7.1, rounded to 7, plus 6 gives 13. The 6 is log2 of
    // the 64 passed to quant_props.
    const auto shift = static_cast<int8_t>(std::lround(std::log2(16.0 * std::sqrt(double(taps)))) + 6);
    SuperConv_Offline rec;
    // The record is copied out as raw bytes below, so fields not set here must be zero rather than
    // stack contents.
    std::memset(&rec, 0, sizeof(rec));
    rec.param.ndim = 2;
    rec.param.group = static_cast<int16_t>(c.group);
    // Entry 0 holds the input channels of one group, not of the whole input; entries 1 and 2 are H
    // and W, as in the stride, dilation and padding arrays.
    rec.param.kernel[0] = cg;
    rec.param.kernel[1] = c.kh, rec.param.kernel[2] = c.kw;
    rec.param.stride[1] = c.sh, rec.param.stride[2] = c.sw;
    rec.param.dilation[1] = c.dh, rec.param.dilation[2] = c.dw;
    rec.param.padding_start[1] = rec.param.padding_end[1] = c.ph;
    rec.param.padding_start[2] = rec.param.padding_end[2] = c.pw;
    rec.props = quant_props(64, shift, 3, c.act);
    if (c.act == ORU_FUSED_ACTIVATION_LIN_PROG) {
        // The piecewise-linear stage in place of quantisation: a flat 0
        // segment below 0, the scaled value with an offset above.
        rec.props.mode_bits = superlayer_props_make_mode_bits(0, 0, c.act, 0);
        rec.props.min_threshold = 0, rec.props.max_threshold = 1 << 30;
        // The middle and upper segments share scale and offset, so it makes no difference to the
        // result which of them a value above 0 falls in.
        rec.props.mid_scale = rec.props.max_scale = 64;
        rec.props.mid_offset = rec.props.max_offset = 3;
    }
    const std::vector<uint8_t> body(reinterpret_cast<const uint8_t *>(&rec) + 16,
                                    reinterpret_cast<const uint8_t *>(&rec) + sizeof(rec));

    ConvModels m;
    m.input = random_values(static_cast<uint32_t>(c.cin * c.h * c.w), kS8, -128, 127, g);
    // Both passes make the same tensors in the same order and use the same record body; only the
    // weight constant differs.
    for (bool hw : {false, true}) {
        Builder b;
        const int16_t x = b.port_in({1, c.cin, c.h, c.w}, kS8, c.zx);
        int16_t wt;
        if (!hw) {
            // The host's depth-wise kernel reads output channels innermost.
            if (depthwise) {
                std::vector<uint8_t> t(w.size());
                for (int32_t co = 0; co < c.cout; ++co)
                    for (int32_t i = 0; i < c.kh * c.kw; ++i) {
                        const int32_t y = i / c.kh, xx = i % c.kh;  // kw outer, kh inner
                        // This turns [co][tap] into [tap][co]. With 8 channels of 3x3, channel 2
                        // and tap 5 are read at 2 x 9 + 5 = 23 and written at 5 x 8 + 2 = 42.
                        t[static_cast<size_t>(y * c.kh + xx) * c.cout + co] = w[static_cast<size_t>(co) * c.kh * c.kw + i];
                    }
                wt = b.constant(wdims, kS8, t, 0x23140);
            } else {
                wt = b.constant(wdims, kS8, w, kFormNwhc);
            }
        } else {
            // The packing starts from w in its NWHC order, for depth-wise cases too, never from
            // the host's reordered copy.
            const HwWeights hw_w = hw_conv_weights(w, c.cout, cg, c.kh, c.kw);
            wt = b.constant(wdims, kS8, hw_w.bytes, kFormNwhc, kFlagWeightMeta, 64 - 12);
        }
        const int16_t bs = b.constant({c.cout}, kS32, s32_bytes(bias));
        // The accumulator takes the output's extents; a record that makes other extents than its
        // accumulator is refused at load.
        const int16_t acc = b.scratch({1, c.cout, ho, wo}, kS32);
        const int16_t out = b.port_out({1, c.cout, ho, wo}, kS8);
        // The accumulator has to stay at index 6, so the three unused inputs before it are filled
        // with -1.
        mw::ModelDesc d = b.finish(75, body, {x, wt, bs, -1, -1, -1, acc}, {out});
        (hw ? m.offload : m.host) = std::move(d);
    }
    return m;
}

void expect_same(const ConvCase &c, uint32_t seed)
{
    const ConvModels m = conv_models(c, seed);
    expect_same_output(c.name, run_pair(m.host, m.offload, {m.input}));
}

TEST(SuperConvLegacy, TableOfShapesGivesTheHostBytes)
{
    const std::vector<ConvCase> cases = {
        {"3x3", 8, 6, 5, 8, 1, 3, 3},
        {"1x1", 16, 4, 4, 16, 1, 1, 1},
        {"3x3 two input slices", 16, 6, 5, 8, 1, 3, 3},
        {"3x2 stride 2x1", 8, 9, 6, 16, 1, 3, 2, 2, 1},
        {"3x3 stride 1x2", 8, 6, 9, 8, 1, 3, 3, 1, 2},
        {"3x3 dilation 2", 8, 9, 8, 8, 1, 3, 3, 1, 1, 2, 2},
        {"3x3 pad 1 zero point 0", 8, 5, 6, 8, 1, 3, 3, 1, 1, 1, 1, 1, 1},
        {"3x3 pad 1 zero point 5", 8, 5, 6, 8, 1, 3, 3, 1, 1, 1, 1, 1, 1, 5},
        {"5x1 pad 2x0", 8, 7, 4, 8, 1, 5, 1, 1, 1, 1, 1, 2, 0},
        {"grouped 2x(8 to 8)", 16, 5, 5, 16, 2, 3, 3},
        {"depthwise 8", 8, 6, 5, 8, 8, 3, 3},
        {"depthwise 16 pad 1", 16, 5, 5, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1},
        {"piecewise linear", 8, 6, 5, 8, 1, 3, 3, 1, 1, 1, 1, 0, 0, 0, ORU_FUSED_ACTIVATION_LIN_PROG},
        {"4 input channels", 4, 6, 5, 8, 1, 3, 3},
        {"1 input channel", 1, 8, 6, 8, 1, 3, 3},
    };
    // The seed follows the row's position, so a row inserted in the middle gives the later rows
    // other data.
    uint32_t seed = 1;
    for (const ConvCase &c : cases) expect_same(c, seed++);
}

}  // namespace

namespace {

TEST(SuperConvLegacy, SeededRandomShapesGiveTheHostBytes)
{
    // The engine's sequence is fixed by the C++ standard, so a failing shape comes back on the
    // next run.
    std::mt19937 g(2024);
    auto pick = [&](std::vector<int32_t> v) { return v[g() % v.size()]; };
    int ran = 0;
    for (int i = 0; i < 10; ++i) {
        ConvCase c;
        c.name = "random " + std::to_string(i);
        c.cin = pick({1, 2, 4, 8, 16, 24});
        c.cout = pick({8, 16, 24});
        c.group = 1;
        c.kh = pick({1, 2, 3}), c.kw = pick({1, 2, 3});
        c.sh = pick({1, 2}), c.sw = pick({1, 2});
        c.dh = pick({1, 2}), c.dw = pick({1, 2});
        c.ph = pick({0, 1}), c.pw = pick({0, 1});
        // Zero is listed twice so that about half of the shapes have no input zero point.
        c.zx = static_cast<int16_t>(pick({-3, 0, 0, 4}));
        c.h = 3 + static_cast<int32_t>(g() % 6), c.w = 3 + static_cast<int32_t>(g() % 6);
        // The value is overwritten after its draw, so the draws that follow stay the same whatever
        // cin is. H is the axis the cores call X, which is why dw stays free.
        if (c.cin < 8) c.dh = 1;  // the cores dilate X only on channel-sliced inputs (refused below)
        if (out_extent(c.h, c.kh, c.sh, c.dh, c.ph) < 1 || out_extent(c.w, c.kw, c.sw, c.dw, c.pw) < 1) continue;
        SCOPED_TRACE(testing::Message() << c.name << ": cin " << c.cin << " " << c.h << "x" << c.w << " cout "
                                        << c.cout << " k " << c.kh << "x" << c.kw << " s " << c.sh << "," << c.sw
                                        << " d " << c.dh << "," << c.dw << " p " << c.ph << "," << c.pw << " zx "
                                        << c.zx);
        // The seed depends on i and not on ran, so a skipped shape leaves the data of later ones
        // alone.
        expect_same(c, 5000 + static_cast<uint32_t>(i));
        ++ran;
    }
    // At most four of the ten shapes may be skipped; without this floor the test could pass having
    // compared nothing.
    EXPECT_GE(ran, 6);
}

// Output channels are padded up to 8 from 1 to 4; 6 is refused by the HAL's
// own rules, as are 5 to 7 input channels and an X dilation of fewer than 8
// input channels: the model is refused cleanly.
TEST(SuperConvLegacy, ChannelCountsTheCoresCannotTakeAreRefused)
{
    const ConvModels padded = conv_models({"3 outputs", 8, 5, 5, 3, 1, 3, 3}, 77);
    const legacy_diff::Pair p = run_pair(padded.host, padded.offload, {padded.input});
    // A failed run ends the test here, before its first output is indexed.
    ASSERT_EQ(p.offload.result, 0) << p.offload.failed_call;
    expect_bytes("3 outputs", p.host.outputs[0], p.offload.outputs[0]);

    struct Refusal {
        ConvCase c;
        const char *line;
    };
    // The third shape is possible in itself: 7 rows under 3 taps at dilation 2 give 3 output rows.
    // Only the dilation with 4 input channels causes the refusal.
    const std::vector<Refusal> refusals = {
        {{"6 outputs", 8, 5, 5, 6, 1, 3, 3}, "ERR get_conv_dims_op(): Co 6, not supported"},
        {{"6 inputs", 6, 5, 5, 8, 1, 3, 3}, "In channels 6 not supported"},
        {{"4 inputs dilated along X", 4, 7, 5, 8, 1, 3, 3, 1, 1, 2, 1}, "conv need dilation in channel slice mode"},
    };
    for (const Refusal &r : refusals) {
        const ConvModels m = conv_models(r.c, 78);
        expect_offload_refused(r.c.name, m.offload, m.input, r.line);
    }
}

}  // namespace

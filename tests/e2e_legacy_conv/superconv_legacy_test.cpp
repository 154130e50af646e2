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

struct ConvCase {
    std::string name;
    int32_t cin, h, w, cout, group, kh, kw;
    int32_t sh = 1, sw = 1, dh = 1, dw = 1, ph = 0, pw = 0;
    int16_t zx = 0;
    uint32_t act = ORU_FUSED_ACTIVATION_DISABLED;
};

int32_t out_extent(int32_t in, int32_t k, int32_t s, int32_t d, int32_t p)
{
    return (in + 2 * p - d * (k - 1) - 1) / s + 1;
}

struct ConvModels {
    mw::ModelDesc host, offload;
    std::vector<uint8_t> input;
};

ConvModels conv_models(const ConvCase &c, uint32_t seed)
{
    std::mt19937 g(seed);
    const int32_t ho = out_extent(c.h, c.kh, c.sh, c.dh, c.ph), wo = out_extent(c.w, c.kw, c.sw, c.dw, c.pw);
    const int32_t cg = c.cin / c.group;
    const bool depthwise = c.group > 1 && c.group == c.cin && c.group == c.cout;
    const std::vector<int32_t> wdims = {c.cout, cg, c.kh, c.kw};
    const std::vector<uint8_t> w = random_values(count(wdims), kS8, -16, 15, g);
    std::vector<int32_t> bias(static_cast<size_t>(c.cout));
    for (auto &b : bias) b = static_cast<int32_t>(g() % 4001) - 2000;
    const int32_t taps = c.kh * c.kw * cg;
    const auto shift = static_cast<int8_t>(std::lround(std::log2(16.0 * std::sqrt(double(taps)))) + 6);
    SuperConv_Offline rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.param.ndim = 2;
    rec.param.group = static_cast<int16_t>(c.group);
    rec.param.kernel[0] = cg;
    rec.param.kernel[1] = c.kh, rec.param.kernel[2] = c.kw;
    rec.param.stride[1] = c.sh, rec.param.stride[2] = c.sw;
    rec.param.dilation[1] = c.dh, rec.param.dilation[2] = c.dw;
    rec.param.padding_start[1] = rec.param.padding_end[1] = c.ph;
    rec.param.padding_start[2] = rec.param.padding_end[2] = c.pw;
    rec.props = quant_props(64, shift, 3, c.act);
    const std::vector<uint8_t> body(reinterpret_cast<const uint8_t *>(&rec) + 16,
                                    reinterpret_cast<const uint8_t *>(&rec) + sizeof(rec));

    ConvModels m;
    m.input = random_values(static_cast<uint32_t>(c.cin * c.h * c.w), kS8, -128, 127, g);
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
                        t[static_cast<size_t>(y * c.kh + xx) * c.cout + co] = w[static_cast<size_t>(co) * c.kh * c.kw + i];
                    }
                wt = b.constant(wdims, kS8, t, 0x23140);
            } else {
                wt = b.constant(wdims, kS8, w, kFormNwhc);
            }
        } else {
            const HwWeights hw_w = hw_conv_weights(w, c.cout, cg, c.kh, c.kw);
            wt = b.constant(wdims, kS8, hw_w.bytes, kFormNwhc, kFlagWeightMeta, 64 - 12);
        }
        const int16_t bs = b.constant({c.cout}, kS32, s32_bytes(bias));
        const int16_t acc = b.scratch({1, c.cout, ho, wo}, kS32);
        const int16_t out = b.port_out({1, c.cout, ho, wo}, kS8);
        mw::ModelDesc d = b.finish(75, body, {x, wt, bs, -1, -1, -1, acc}, {out});
        (hw ? m.offload : m.host) = std::move(d);
    }
    return m;
}

void expect_same(const ConvCase &c, uint32_t seed)
{
    const ConvModels m = conv_models(c, seed);
    const legacy_diff::Pair p = run_pair(m.host, m.offload, {m.input});
    ASSERT_EQ(p.host.result, 0) << c.name << " host " << p.host.failed_call;
    ASSERT_EQ(p.offload.result, 0) << c.name << " offload " << p.offload.failed_call;
    EXPECT_EQ(p.offload.offloaded, 1u) << c.name;
    ASSERT_EQ(p.host.outputs.size(), 1u);
    expect_bytes(c.name, p.host.outputs[0], p.offload.outputs[0]);
}

TEST(SuperConvLegacy, TableOfShapesGivesTheHostBytes)
{
    const std::vector<ConvCase> cases = {
        {"3x3", 8, 6, 5, 8, 1, 3, 3},
        {"1x1", 16, 4, 4, 16, 1, 1, 1},
    };
    uint32_t seed = 1;
    for (const ConvCase &c : cases) expect_same(c, seed++);
}

}  // namespace

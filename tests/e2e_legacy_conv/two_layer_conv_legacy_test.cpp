// Two point-wise convolutions one after the other on the legacy path, the
// second reading the first's output (a model scratch tensor): the adaptor
// links them into one chain, whose seam rows lie in the process scratch when
// the middle rows are off the 16-byte grid (for example 4 channels x 35
// columns). Seeded shapes run on the host operators and through the
// translation, the online HAL and the simulated cores over several
// executions; every model runs and gives the host's bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "conv_models.h"
#include "oru_op_superconv.h"

namespace {

using namespace convmodels;

struct TwoLayerCase {
    int32_t cin, cmid, cout, h, w;
};

std::vector<uint8_t> conv_body(int32_t cg, int32_t taps)
{
    SuperConv_Offline rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.param.ndim = 2;
    rec.param.group = 1;
    rec.param.kernel[0] = cg;
    rec.param.kernel[1] = rec.param.kernel[2] = 1;
    rec.param.stride[1] = rec.param.stride[2] = 1;
    rec.param.dilation[1] = rec.param.dilation[2] = 1;
    const auto shift = static_cast<int8_t>(std::lround(std::log2(16.0 * std::sqrt(double(taps)))) + 6);
    rec.props = quant_props(64, shift, 3);
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(&rec) + 16,
                                reinterpret_cast<const uint8_t *>(&rec) + sizeof(rec));
}

struct TwoLayerModels {
    mw::ModelDesc host, offload;
    std::vector<uint8_t> input;
};

TwoLayerModels two_layer_models(const TwoLayerCase &c, uint32_t seed)
{
    std::mt19937 g(seed);
    const std::vector<uint8_t> w1 = random_values(static_cast<uint32_t>(c.cmid * c.cin), kS8, -16, 15, g);
    const std::vector<uint8_t> w2 = random_values(static_cast<uint32_t>(c.cout * c.cmid), kS8, -16, 15, g);
    std::vector<int32_t> b1(static_cast<size_t>(c.cmid)), b2(static_cast<size_t>(c.cout));
    for (auto &b : b1) b = static_cast<int32_t>(g() % 4001) - 2000;
    for (auto &b : b2) b = static_cast<int32_t>(g() % 4001) - 2000;
    TwoLayerModels m;
    m.input = random_values(static_cast<uint32_t>(c.cin * c.h * c.w), kS8, -128, 127, g);
    for (bool hw : {false, true}) {
        Builder b;
        const auto weights = [&](const std::vector<uint8_t> &w, int32_t co, int32_t ci) {
            if (!hw) return b.constant({co, ci, 1, 1}, kS8, w, kFormNwhc);
            return b.constant({co, ci, 1, 1}, kS8, hw_conv_weights(w, co, ci, 1, 1).bytes, kFormNwhc, kFlagWeightMeta,
                              64 - 12);
        };
        const int16_t x = b.port_in({1, c.cin, c.h, c.w}, kS8);
        const int16_t wt1 = weights(w1, c.cmid, c.cin), bs1 = b.constant({c.cmid}, kS32, s32_bytes(b1));
        const int16_t acc1 = b.scratch({1, c.cmid, c.h, c.w}, kS32);
        const int16_t mid = b.scratch({1, c.cmid, c.h, c.w}, kS8);
        const int16_t wt2 = weights(w2, c.cout, c.cmid), bs2 = b.constant({c.cout}, kS32, s32_bytes(b2));
        const int16_t acc2 = b.scratch({1, c.cout, c.h, c.w}, kS32);
        const int16_t out = b.port_out({1, c.cout, c.h, c.w}, kS8);
        b.finish(75, conv_body(c.cin, c.cin), {x, wt1, bs1, -1, -1, -1, acc1}, {mid});
        mw::ModelDesc d = b.finish(75, conv_body(c.cmid, c.cmid), {mid, wt2, bs2, -1, -1, -1, acc2}, {out});
        (hw ? m.offload : m.host) = std::move(d);
    }
    return m;
}

// The reported shape (8 -> 4 -> 8 channels of 5 x 35) and seeded ones whose
// middle rows fall on and off the 16-byte grid.
TEST(TwoLayerConvLegacy, LinkedPointWiseConvolutionsGiveTheHostBytes)
{
    std::vector<TwoLayerCase> cases = {{8, 4, 8, 5, 35}, {8, 2, 8, 5, 34}, {8, 1, 8, 6, 34}, {8, 4, 8, 4, 36}};
    std::mt19937 g(96);
    auto pick = [&](std::vector<int32_t> v) { return v[g() % v.size()]; };
    for (int i = 0; i < 24; ++i)
        cases.push_back({pick({8, 16}), pick({1, 2, 3, 4, 8}), pick({8, 16}), 2 + static_cast<int32_t>(g() % 5),
                         17 + static_cast<int32_t>(g() % 24)});
    uint32_t seed = 1;
    for (const TwoLayerCase &c : cases) {
        const std::string name = std::to_string(c.cin) + " -> " + std::to_string(c.cmid) + " -> " +
                                 std::to_string(c.cout) + " channels of " + std::to_string(c.h) + " x " +
                                 std::to_string(c.w);
        SCOPED_TRACE(name);
        const TwoLayerModels m = two_layer_models(c, seed++);
        const legacy_diff::Pair p = run_pair(m.host, m.offload, {m.input}, 3);
        ASSERT_EQ(p.host.result, 0) << p.host.failed_call;
        ASSERT_EQ(p.offload.result, 0) << p.offload.failed_call;
        EXPECT_EQ(p.offload.offloaded, 2u);
        ASSERT_EQ(p.offload.outputs.size(), 3u);
        for (size_t e = 0; e < 3; ++e) expect_bytes(name + ", execution " + std::to_string(e), p.host.outputs[e],
                                                     p.offload.outputs[e]);
    }
}

}  // namespace

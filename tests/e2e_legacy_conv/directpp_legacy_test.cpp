// The post-processing chain alone (DIRECTPP) on the legacy path: with bias
// and quantisation only (no PP tensor: the values are handed to the cores as
// channels of a plane), and with per-channel batch normalisation, where the
// host reads the scales from scale_1 and the cores from the PP tensor (pairs
// of 16-bit values per channel, the scale in the upper half). One model
// serves both sides.
#include <gtest/gtest.h>

#include <string>

#include "conv_models.h"

namespace {

using namespace convmodels;

struct PpCase {
    std::string name;
    int32_t c, h, w;
    uint32_t in_type, out_type;
    bool bn;
};

void expect_same(const PpCase &c, uint32_t seed)
{
    std::mt19937 g(seed);
    const std::vector<int32_t> dims = {1, c.c, c.h, c.w};
    const uint32_t n = count(dims);
    const int32_t lim = c.in_type == kS16 ? 30000 : 127;
    const std::vector<uint8_t> input = random_values(n, c.in_type, -lim, lim, g);
    SuperLayerProps props = quant_props(64, c.in_type == kS16 ? 10 : 6, 5);
    Builder b;
    const int16_t x = b.port_in(dims, c.in_type);
    // Without a PP tensor the cores see P channels (8, or 4 for 16-bit
    // outputs) whatever the layer's shape: the bias then has P values, which
    // the host applies cyclically to the same values.
    const int32_t P = c.out_type == kS16 ? 4 : 8;
    std::vector<int32_t> bias(static_cast<size_t>(c.bn ? c.c : P));
    for (auto &v : bias) v = static_cast<int32_t>(g() % 201) - 100;
    const int16_t bs = b.constant({static_cast<int32_t>(bias.size())}, kS32, s32_bytes(bias));
    int16_t pp = -1, scale_1 = -1;
    if (c.bn) {
        props.mode_bits = superlayer_props_make_mode_bits(1, 1, ORU_FUSED_ACTIVATION_DISABLED, 0);
        props.dequant_shift = 4;
        std::vector<int16_t> scales(static_cast<size_t>(c.c)), pairs(2 * static_cast<size_t>(c.c), 0);
        for (size_t k = 0; k < scales.size(); ++k) {
            scales[k] = static_cast<int16_t>(static_cast<int>(g() % 41) - 20);
            pairs[2 * k + 1] = scales[k];
        }
        pp = b.constant({2 * c.c}, kS16, bytes_of(pairs.data(), pairs.size() * 2));
        scale_1 = b.constant({c.c}, kS16, bytes_of(scales.data(), scales.size() * 2));
    }
    const int16_t acc = b.scratch(dims, kS32);
    const int16_t out = b.port_out(dims, c.out_type);
    const mw::ModelDesc d = b.finish(74, bytes_of(&props, sizeof(props)), {x, bs, pp, -1, scale_1, acc}, {out});
    expect_same_output(c.name, run_pair(d, d, {input}));
}

TEST(DirectPpLegacy, WithoutPpTensorGivesTheHostBytes)
{
    const std::vector<PpCase> cases = {
        {"s8 to s8, 8 channels", 8, 4, 6, kS8, kS8, false},
        {"s16 to s16, 4 channels", 4, 6, 5, kS16, kS16, false},
        {"s8 to s16, 4 channels", 4, 8, 5, kS8, kS16, false},
    };
    uint32_t seed = 300;
    for (const PpCase &c : cases) expect_same(c, seed++);
}

TEST(DirectPpLegacy, BatchNormFromPpTensorGivesTheHostBytes)
{
    const std::vector<PpCase> cases = {
        {"bn s8, 8 channels", 8, 4, 6, kS8, kS8, true},
        {"bn s8, 16 channels", 16, 3, 5, kS8, kS8, true},
    };
    uint32_t seed = 400;
    for (const PpCase &c : cases) expect_same(c, seed++);
}

}  // namespace

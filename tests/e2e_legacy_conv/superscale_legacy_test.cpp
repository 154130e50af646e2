// Image scaling (SUPERSCALE) on the legacy path: a 16-phase, 3-tap filter
// bank resamples the X (H) axis of an NWHC tensor, starting half a step in.
// Inside the input both sides agree; at the edges the host clamps the taps
// to the first and last input positions, while the cores read the padding,
// which the translation leaves at the input's zero point. Each side is
// checked against a reference of its own edge rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "conv_models.h"
#include "oru_op_superelem.h"

namespace {

using namespace convmodels;

struct ScaleCase {
    std::string name;
    int32_t c, h, w, ho;
};

// The resampled output with taps outside the input clamped to the edge (the
// host) or read as the input's zero point, 0 here (the cores pad with it).
std::vector<uint8_t> scale_reference(const ScaleCase &c, const std::vector<uint8_t> &in, const std::vector<uint8_t> &bank,
                                     uint32_t ratio, bool clamp)
{
    std::vector<uint8_t> out(static_cast<size_t>(c.c) * c.ho * c.w);
    for (int32_t k = 0; k < c.ho; ++k) {
        const uint32_t p = 0x8000u + static_cast<uint32_t>(k) * ratio;
        const int32_t phase = static_cast<int32_t>((p >> 12) & 15), first = static_cast<int32_t>(p >> 16) - 1;
        for (int32_t w = 0; w < c.w; ++w)
            for (int32_t ch = 0; ch < c.c; ++ch) {
                int64_t acc = 0;
                for (int32_t j = 0; j < 3; ++j) {
                    int32_t s = first + j;
                    if (clamp) s = std::clamp(s, 0, c.h - 1);
                    if (s < 0 || s >= c.h) continue;
                    acc += int64_t(int8_t(bank[4 * phase + j])) * int8_t(in[(size_t(w) * c.h + s) * c.c + ch]);
                }
                const int64_t q = (acc * 64 + (int64_t(1) << 11)) >> 12;
                out[(size_t(w) * c.ho + k) * c.c + ch] = uint8_t(int8_t(std::clamp<int64_t>(q, -128, 127)));
            }
    }
    return out;
}

TEST(SuperScaleLegacy, HorizontalScalingClampsOnTheHostAndPadsOnTheCores)
{
    const std::vector<ScaleCase> cases = {
        {"8 channels, 6 to 11", 8, 6, 4, 11},
        {"16 channels, 9 to 5", 16, 9, 3, 5},
    };
    uint32_t seed = 700;
    for (const ScaleCase &c : cases) {
        std::mt19937 g(seed++);
        SuperScale_Offline rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.props = quant_props(64, 12, 0);
        rec.scale_ratio = static_cast<uint32_t>((int64_t(c.h - 1) * 65536) / (c.ho - 1));
        rec.accumulator_init_value = 0x8000;  // the cores start half a step in
        rec.scaling_mode = SUPERSCALE_HORIZONTAL;
        const std::vector<uint8_t> body(reinterpret_cast<const uint8_t *>(&rec) + 16,
                                        reinterpret_cast<const uint8_t *>(&rec) + sizeof(rec));
        // 16 phases of 4 taps (the fourth unused by a 3-tap window).
        std::vector<uint8_t> bank = random_values(64, kS8, -40, 100, g);
        const std::vector<uint8_t> input = random_values(static_cast<uint32_t>(c.c * c.h * c.w), kS8, -128, 127, g);
        Builder b;
        const int16_t x = b.port_in({1, c.c, c.h, c.w}, kS8);
        const int16_t wt = b.constant({16, 1, 4, 1}, kS8, bank, kFormNwhc);
        const int16_t acc = b.scratch({1, c.c, c.ho, c.w}, kS32);
        const int16_t out = b.port_out({1, c.c, c.ho, c.w}, kS8);
        const mw::ModelDesc d = b.finish(84, body, {x, wt, -1, -1, -1, -1, acc}, {out});
        const legacy_diff::Pair p = run_pair(d, d, {input});
        ASSERT_EQ(p.host.result, 0) << c.name << " host " << p.host.failed_call;
        ASSERT_EQ(p.offload.result, 0) << c.name << " offload " << p.offload.failed_call;
        EXPECT_EQ(p.offload.offloaded, 1u) << c.name;
        expect_bytes(c.name + " host", scale_reference(c, input, bank, rec.scale_ratio, true), p.host.outputs[0]);
        expect_bytes(c.name + " cores", scale_reference(c, input, bank, rec.scale_ratio, false), p.offload.outputs[0]);
        EXPECT_NE(p.host.outputs[0], p.offload.outputs[0]) << c.name << ": no edge output showed the difference";
    }
}

}  // namespace

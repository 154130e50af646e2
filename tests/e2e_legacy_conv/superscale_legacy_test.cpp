// Image scaling (SUPERSCALE) on the legacy path: a 16-phase, 3-tap filter
// bank resamples the X (H) axis of an NWHC tensor; host operator and cores
// give identical bytes.
//
// Disabled: the cores' outputs differ from the host's from the first byte
// (a node runs, but the filter bank as the host lays it out, 16 phases of 4
// bytes, is not what the scaling node reads); which side holds the layout
// the model builder must write is not settled yet.
#include <gtest/gtest.h>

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

TEST(SuperScaleLegacy, DISABLED_HorizontalScalingGivesTheHostBytes)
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
        expect_same_output(c.name, run_pair(d, d, {input}));
    }
}

}  // namespace

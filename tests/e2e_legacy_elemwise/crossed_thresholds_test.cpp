// The piecewise-linear activation with its thresholds crossed (the lower one
// above the upper one): a value below the lower threshold and above the upper
// one takes the lower segment on the host, and the offloaded layer must give
// the same bytes, whichever segment its nodes test first.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "elemwise_models.h"
#include "legacy_exact.h"

namespace elemwise_models::crossed {

TEST(ElemwiseCrossedThresholds, OffloadGivesTheHostSegments)
{
    struct Point {
        const char *name;
        Kind kind;
        uint32_t out_type;
        int32_t min_threshold, max_threshold;
    };
    // Sums and minima of 16-bit operands span about -65536 to 65534, products
    // about -2^30 to 2^30.
    const Point points[] = {
        {"min, lower threshold at the top", MIN, S16, INT32_MAX, 3000},
        {"add, crossed around zero", ADD, S16, 2000, -2000},
        {"max, 8-bit output", MAX, S8, 500, -500},
        {"mul, crossed wide around zero", MUL, S16, 1 << 30, -(1 << 30)},
        {"sub, lowest upper threshold", SUB, S16, 100, INT32_MIN},
        // Not crossed, or crossed with no value below the one and above the
        // other: unchanged.
        {"add, thresholds equal", ADD, S16, 700, 700},
        {"add, lower threshold one above the upper", ADD, S16, 701, 700},
    };
    for (const Point &p : points) {
        SCOPED_TRACE(p.name);
        Case c{p.name, p.kind, S16, S16, p.out_type, {6, 64}};
        c.act = LINPROG;
        c.quant_shift = 3;
        c.quant_scale = 2;
        Model m = make_model(c);
        SuperLayerProps props;
        ASSERT_EQ(m.desc.layers[0].body.size(), sizeof props);
        std::memcpy(&props, m.desc.layers[0].body.data(), sizeof props);
        props.min_threshold = p.min_threshold;
        props.max_threshold = p.max_threshold;
        std::memcpy(m.desc.layers[0].body.data(), &props, sizeof props);
        const legacy_diff::Outcome o = legacy_diff::run_pair(m.desc, m.inputs);
        ASSERT_FALSE(o.refused) << o.log;
        EXPECT_EQ(o.differing, 0u);
        EXPECT_EQ(o.past_writes, 0u);
    }
}

}  // namespace elemwise_models::crossed

// Layer norm whose mean term leaves the input type's range (an inv_m far
// larger than 1/length), over the whole tensor (axis 0) and per row, and
// layer norm from an s8 input into an s16 output (centred in s8): each gives
// the host's bytes on the legacy offload path or is refused at oru_init.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "legacy_diff.h"
#include "legacy_exact.h"
#include "row_model.h"

namespace {

using namespace smln;

RowModel layernorm(std::vector<int32_t> dims, uint32_t in_type, uint32_t out_type, int8_t axis, uint16_t inv_m)
{
    Layernorm_Offline r{};
    r.axis = axis;
    r.shift_m = 18;
    r.inv_m = inv_m;
    r.scale_requant = 1;
    // A larger inv_m makes a larger variance and a smaller inverse deviation.
    r.shift_requant = inv_m > 8192 ? (out_type == kS8 ? 4 : 0) : (out_type == kS8 ? 10 : 6);
    RowModel m;
    m.layer_type = kLayerLayernorm;
    m.dims = std::move(dims);
    m.in_type = in_type;
    m.out_type = out_type;
    m.record = record_bytes(r);
    return m;
}

// Values of `type` in [lo, hi] from a fixed pattern.
std::vector<uint8_t> pattern(uint32_t n, uint32_t type, int lo, int hi)
{
    std::vector<uint8_t> v(n * elem_bytes(type));
    for (uint32_t i = 0; i < n; ++i) {
        const int x = lo + static_cast<int>((i * 7919u + i * i * 31u) % static_cast<uint32_t>(hi - lo + 1));
        if (elem_bytes(type) == 1) v[i] = static_cast<uint8_t>(x);
        else v[2 * i] = static_cast<uint8_t>(x), v[2 * i + 1] = static_cast<uint8_t>(x >> 8);
    }
    return v;
}

struct MeanCase {
    const char *name;
    uint32_t in_type, out_type;
    int8_t axis;
    uint16_t inv_m;      // 2^18 / 64 = 4096 is the row's own
    int lo, hi;          // input values
};

TEST(LayernormMean, MeanPastTheInputRangeIsExactOrRefusedAtInit)
{
    const MeanCase cases[] = {
        {"axis 0, s8, positive mean, inv_m 16 x", kS8, kS8, 0, 65535, 20, 120},
        {"axis 0, s8, negative mean, inv_m 16 x", kS8, kS8, 0, 65535, -120, -20},
        {"axis 0, s8, row's own inv_m", kS8, kS8, 0, 4096 / 4, -100, 100},
        {"rows, s8, positive mean, inv_m 16 x", kS8, kS8, 1, 65535, 20, 120},
        {"rows, s8, negative mean, inv_m 16 x", kS8, kS8, 1, 65535, -120, -20},
        {"axis 0, s16, positive mean, inv_m 16 x", kS16, kS16, 0, 65535, 3000, 30000},
        {"rows, s16, negative mean, inv_m 16 x", kS16, kS16, 1, 65535, -30000, -3000},
        {"rows, s8 into s16, row's own inv_m", kS8, kS16, 1, 4096, -100, 100},
        {"rows, s8 into s16, inv_m 16 x", kS8, kS16, 1, 65535, 20, 120},
    };
    for (const MeanCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Four rows of 64; over axis 0 the whole tensor is one row of 256, so
        // its own inv_m is a quarter of the rows'.
        const RowModel m = layernorm({4, 64}, c.in_type, c.out_type, c.axis, c.inv_m);
        const legacy_diff::Outcome o =
            legacy_diff::run_pair(row_model_desc(m), {pattern(256, c.in_type, c.lo, c.hi)});
        if (o.refused) {
            EXPECT_FALSE(o.refused_late) << o.log;
        } else {
            EXPECT_EQ(o.differing, 0u);
            // An s16 mean past the range leaves a variance past 32 bits and
            // an output of one value; the s8 cases spread.
            if (c.in_type == kS8) {
                EXPECT_GT(o.distinct, 2u);
            }
        }
    }
}

}  // namespace

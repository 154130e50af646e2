// Fused max and average pooling on the legacy path: the host model reads its
// input in NWHC, the offload model the same values channel-sliced (the only
// input layout the translation hands to the cores); both write NWHC outputs,
// which must be identical.
#include <gtest/gtest.h>

#include <set>
#include <cstring>
#include <string>

#include "conv_models.h"
#include "oru_op_superpool.h"

namespace {

using namespace convmodels;

struct PoolCase {
    std::string name;
    uint32_t type;  // 82 max, 81 average
    int32_t c, h, w, kh, kw;
    int32_t sh = 1, sw = 1, ph = 0, pw = 0;
    int16_t pad_value = 0;
    uint32_t in_type = kS8;
};

int32_t out_extent(int32_t in, int32_t k, int32_t s, int32_t p) { return (in + 2 * p - k) / s + 1; }

struct Models {
    mw::ModelDesc host, offload;
    std::vector<uint8_t> host_in, offload_in;
};

Models pool_models(const PoolCase &c, uint32_t seed)
{
    std::mt19937 g(seed);
    const int32_t ho = out_extent(c.h, c.kh, c.sh, c.ph), wo = out_extent(c.w, c.kw, c.sw, c.pw);
    SuperPool_Offline rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.props = quant_props(64, 6, 0);
    rec.ndim = 2;
    rec.padded_value = c.pad_value;
    rec.kernel[0] = 1, rec.kernel[1] = static_cast<uint8_t>(c.kh), rec.kernel[2] = static_cast<uint8_t>(c.kw);
    rec.stride[0] = 1, rec.stride[1] = static_cast<uint8_t>(c.sh), rec.stride[2] = static_cast<uint8_t>(c.sw);
    rec.dilation[0] = rec.dilation[1] = rec.dilation[2] = 1;
    rec.padding_start[1] = rec.padding_end[1] = static_cast<uint8_t>(c.ph);
    rec.padding_start[2] = rec.padding_end[2] = static_cast<uint8_t>(c.pw);
    const std::vector<uint8_t> body(reinterpret_cast<const uint8_t *>(&rec) + 16,
                                    reinterpret_cast<const uint8_t *>(&rec) + sizeof(rec));
    Models m;
    m.host_in = random_values(static_cast<uint32_t>(c.c * c.h * c.w), c.in_type, -128, 127, g);
    m.offload_in = to_sliced(m.host_in, c.c, c.h, c.w, elem_bytes(c.in_type), 8);
    for (bool hw : {false, true}) {
        Builder b;
        const int16_t x = b.port_in({1, c.c, c.h, c.w}, c.in_type, 0, hw ? kFormSliced8 : kFormNwhc);
        const int16_t acc = b.scratch({1, c.c, ho, wo}, kS32);
        const int16_t out = b.port_out({1, c.c, ho, wo}, kS8);
        (hw ? m.offload : m.host) = b.finish(c.type, body, {x, -1, -1, -1, -1, acc}, {out});
    }
    return m;
}

void expect_same(const PoolCase &c, uint32_t seed)
{
    const Models m = pool_models(c, seed);
    legacy_diff::Pair p;
    p.host = legacy_diff::run_model(mw::write_model(m.host).bytes, {m.host_in});
    p.offload = legacy_diff::run_model(mw::write_model(legacy_diff::offload_form(m.offload)).bytes, {m.offload_in});
    ASSERT_EQ(p.host.result, 0) << c.name << " host " << p.host.failed_call;
    ASSERT_EQ(p.offload.result, 0) << c.name << " offload " << p.offload.failed_call;
    EXPECT_EQ(p.offload.offloaded, 1u) << c.name;
    expect_bytes(c.name, p.host.outputs[0], p.offload.outputs[0]);
}

TEST(PoolLegacy, MaxPoolTableGivesTheHostBytes)
{
    const std::vector<PoolCase> cases = {
        {"max 2x2 s2", 82, 8, 8, 6, 2, 2, 2, 2},
        {"max 3x3 s1", 82, 16, 7, 5, 3, 3},
        {"max 3x3 s2 pad 1 value -20", 82, 8, 7, 7, 3, 3, 2, 2, 1, 1, -20},
    };
    uint32_t seed = 100;
    for (const PoolCase &c : cases) expect_same(c, seed++);
}

TEST(PoolLegacy, AveragePoolTableGivesTheHostBytes)
{
    const std::vector<PoolCase> cases = {
        {"avg 2x2 s2", 81, 8, 8, 6, 2, 2, 2, 2},
        {"avg 3x3 s1", 81, 16, 7, 5, 3, 3},
    };
    uint32_t seed = 200;
    for (const PoolCase &c : cases) expect_same(c, seed++);
}

}  // namespace

// Fused max and average pooling on the legacy path: the host model reads its
// input in NWHC, the offload model the same values channel-sliced (the only
// input layout the translation hands to the cores); both write NWHC outputs,
// which must be identical.
#include <gtest/gtest.h>

#include <algorithm>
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
    bool count_pad = false;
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
    rec.count_include_pad = c.count_pad ? 1 : 0;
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
    expect_same_output(c.name, run_pair(m.host, {m.host_in}, m.offload, {m.offload_in}));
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

// Both sides divide the window sum by the window through 65536 / window: the
// host floors the product's shift by 16, the cores' dequantisation rounds it
// (halves up). With quantisation by 64 / 2^6 (exact) the outputs are those
// two averages clipped to s8; each side is checked against its own.
std::vector<uint8_t> average_reference(const PoolCase &c, const std::vector<uint8_t> &in, bool rounding)
{
    const int32_t ho = out_extent(c.h, c.kh, c.sh, c.ph), wo = out_extent(c.w, c.kw, c.sw, c.pw);
    const int64_t inv = 65536 / (c.kh * c.kw);
    std::vector<uint8_t> out(static_cast<size_t>(c.c) * ho * wo);
    for (int32_t x = 0; x < wo; ++x)
        for (int32_t y = 0; y < ho; ++y)
            for (int32_t ch = 0; ch < c.c; ++ch) {
                int64_t sum = 0;
                for (int32_t kx = 0; kx < c.kw; ++kx)
                    for (int32_t ky = 0; ky < c.kh; ++ky) {
                        const int32_t iw = x * c.sw - c.pw + kx, ih = y * c.sh - c.ph + ky;
                        if (iw < 0 || ih < 0 || iw >= c.w || ih >= c.h) continue;  // zero point 0
                        sum += static_cast<int8_t>(in[(static_cast<size_t>(iw) * c.h + ih) * c.c + ch]);
                    }
                const int64_t avg = (sum * inv + (rounding ? 32768 : 0)) >> 16;
                out[(static_cast<size_t>(x) * ho + y) * c.c + ch] =
                    static_cast<uint8_t>(static_cast<int8_t>(std::clamp<int64_t>(avg, -128, 127)));
            }
    return out;
}

TEST(PoolLegacy, AveragePoolsFloorOnTheHostAndRoundOnTheCores)
{
    const std::vector<PoolCase> cases = {
        {"avg 2x2 s2", 81, 8, 8, 6, 2, 2, 2, 2},
        {"avg 3x3 s1", 81, 16, 7, 5, 3, 3},
        {"avg 3x2 s1x2", 81, 8, 6, 7, 3, 2, 1, 2},
        {"avg 3x3 pad 1 counted", 81, 8, 5, 5, 3, 3, 1, 1, 1, 1, 0, kS8, true},
    };
    uint32_t seed = 200;
    for (const PoolCase &c : cases) {
        const Models m = pool_models(c, seed++);
        const legacy_diff::Pair p = run_pair(m.host, {m.host_in}, m.offload, {m.offload_in});
        const legacy_diff::Run &host = p.host, &off = p.offload;
        ASSERT_EQ(host.result, 0) << c.name << " host " << host.failed_call;
        ASSERT_EQ(off.result, 0) << c.name << " offload " << off.failed_call;
        EXPECT_EQ(off.offloaded, 1u) << c.name;
        expect_bytes(c.name + " host", average_reference(c, m.host_in, false), host.outputs[0]);
        expect_bytes(c.name + " cores", average_reference(c, m.host_in, true), off.outputs[0]);
        EXPECT_NE(host.outputs[0], off.outputs[0]) << c.name << ": no window showed the rounding difference";
    }
}

// GLOBAL_AVERAGE_POOL is translated, but the online HAL cannot re-bind a
// global-average-pool op's buffers, which every execution does: the adaptor
// refuses the layer when the model is prepared, with its line, instead of
// failing every run. The host side stores the floored average in the input's
// type.
TEST(PoolLegacy, GlobalAveragePoolIsRefusedAtInit)
{
    const PoolCase c{"global 4x5", 52, 8, 4, 5, 4, 5};
    std::mt19937 g(600);
    const std::vector<uint8_t> host_in = random_values(static_cast<uint32_t>(c.c * c.h * c.w), kS8, -128, 127, g);
    const std::vector<uint8_t> off_in = to_sliced(host_in, c.c, c.h, c.w, 1, 8);
    mw::ModelDesc d[2];
    for (int hw = 0; hw < 2; ++hw) {
        Builder b;
        const uint32_t form = hw ? kFormSliced8 : kFormNwhc;
        const int16_t x = b.port_in({1, c.c, c.h, c.w}, kS8, 0, form);
        const int16_t out = b.port_out({1, c.c, 1, 1}, kS8, 0, form);
        d[hw] = b.finish(52, {}, {x}, {out});
    }
    const legacy_diff::Run host = legacy_diff::run_model(mw::write_model(d[0]).bytes, {host_in});
    ASSERT_EQ(host.result, 0) << host.failed_call;
    EXPECT_EQ(average_reference(c, host_in, false), host.outputs[0]);
    std::string out;
    const legacy_diff::Run off = legacy_diff::run_offload(d[1], {off_in}, &out);
    EXPECT_NE(off.result, 0);
    EXPECT_EQ(off.failed_call, "oru_apply") << out;  // where the layers are prepared
    EXPECT_NE(out.find("Layer 0: global average pool cannot have its buffers re-bound on the accelerator, refused"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("unsupported job type"), std::string::npos) << out;
}

}  // namespace

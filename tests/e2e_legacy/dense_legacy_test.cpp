// The speech model's dense layers (fused matrix products) on the legacy path:
// the host model and its offload form give identical output bytes.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "dense_model.h"
#include "vad_mlp.h"
#include "legacy_diff.h"

namespace {

using namespace vadmodel;

// Keeps the low byte of each 64-bit draw, so a given seed yields the same bytes on every run.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed)
{
    std::mt19937_64 g(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(g());
    return v;
}

TEST(DenseLegacy, TwoLayerNetworkGivesTheHostBytes)
{
    std::mt19937_64 g(7);
    DenseNet net;
    net.name = "dense";
    net.rows = 16;
    net.K = 64;
    net.in_type = kElemS8;
    net.in_scale = make_qscale(0.01);
    for (uint32_t M : {32u, 16u}) {
        DenseLayer l;
        l.M = M;
        l.wgt_type = kElemS8;
        // Each layer's K is the M of the layer pushed before it: 64 then 32, so the weights number
        // 32 * 64 = 2048 and 16 * 32 = 512.
        const uint32_t K = net.layers.empty() ? net.K : net.layers.back().M;
        // The subtraction wraps in unsigned arithmetic and the cast keeps the two's complement
        // byte: a remainder of 0 gives 0xE0, which is -32, and 63 gives 31.
        for (uint32_t i = 0; i < M * K; ++i) l.weights.push_back(static_cast<uint8_t>(g() % 64 - 32));
        l.wgt_scale = make_qscale(0.02);
        for (uint32_t i = 0; i < M; ++i) l.bias.push_back(static_cast<int32_t>(g() % 2000) - 1000);
        l.acc_scale = make_qscale(0.0002);
        l.props.assign(40, 0);
        l.props[28] = 0x40;  // quant_scale 64
        // 4 | 120 = 0x7C fits this byte, so the part carried into the next one is 0.
        l.props[32] = static_cast<uint8_t>((1u << 2) | (15u << 3));  // quantisation on, activation disabled
        l.props[33] = static_cast<uint8_t>(15u >> 5);
        l.props[35] = 12;    // quant_shift
        l.out_type = kElemS8;
        l.out_scale = make_qscale(0.1);
        net.layers.push_back(std::move(l));
    }
    const auto input = random_bytes(net.rows * net.K, 11);
    const legacy_diff::Pair p = legacy_diff::run_both(host_model_desc(net), {input});
    ASSERT_EQ(p.host.result, 0) << p.host.failed_call;
    ASSERT_EQ(p.offload.result, 0) << p.offload.failed_call;
    // Without this count, equal bytes could come from layers that stayed on the host.
    EXPECT_EQ(p.offload.offloaded, 2u);
    ASSERT_EQ(p.host.outputs.size(), 1u);
    EXPECT_EQ(p.host.outputs, p.offload.outputs);
    // Rules out a match between outputs that are constant or almost so.
    EXPECT_GT(std::set<uint8_t>(p.host.outputs[0].begin(), p.host.outputs[0].end()).size(), 3u);
}

}  // namespace

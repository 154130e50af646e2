// Differential tests of the fused matrix product: a seeded random dense
// network is written twice by the model tool, its host twin runs on the host
// operators through the runtime, and the accelerator model runs through the
// runtime, the adaptor, the HAL, the driver and the simulated cores (and its
// node configurations straight through the HAL as well); the output bytes
// must be identical.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "e2e_harness.h"
#include "vad_model_file.h"

namespace {

using namespace vadmodel;
using e2e::NetShape;

struct DiffCase {
    const char *name;
    NetShape shape;
};

// Each case names the planner rule it exercises.
const DiffCase kCases[] = {
    {"bundled shape: three row blocks per layer", {128, 400, kElemS16, {32, 248}, {kElemS8, kElemS8}, {kElemS16, kElemS16}}},
    {"bundled shape of two hidden layers: one row block in the middle",
     {128, 400, kElemS16, {128, 64, 248}, {kElemS8, kElemS8, kElemS8}, {kElemS16, kElemS16, kElemS16}}},
    {"K of 24, an odd column count, packed output rows", {40, 24, kElemS16, {17}, {kElemS8}, {kElemS8}}},
    {"one row, K of 50, odd columns, unsigned output", {1, 50, kElemS8, {33}, {kElemS8}, {kElemU8}}},
    {"s8 activations with s16 weights, odd second layer", {24, 40, kElemS8, {16, 7}, {kElemS16, kElemS8}, {kElemS8, kElemS16}}},
    {"s16 activations with s16 weights", {16, 200, kElemS16, {48}, {kElemS16}, {kElemU16}}},
    {"two weight splits, one row block", {12, 3000, kElemS8, {64}, {kElemS8}, {kElemS16}}},
    {"weight splits and row blocks", {40, 2048, kElemS8, {96}, {kElemS8}, {kElemS16}}},
    {"plain quantisation only (no activation)", {9, 16, kElemS16, {2}, {kElemS8}, {kElemS16}, false}},
};

// The first differing byte of two outputs, or their size when they agree.
size_t first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return i;
    return std::min(a.size(), b.size());
}

// The host twin through the runtime on the host operators, the accelerator
// model through the runtime (adaptor, HAL, driver, simulated cores) and its
// ops straight on the HAL: three identical outputs. A network over past rows
// needs its FRAMER between the ops, which the HAL alone has not: the two
// runtime paths only.
void expect_same_bytes(const DenseNet &net, const std::vector<uint8_t> &input, const char *what)
{
    SCOPED_TRACE(what);
    std::vector<uint8_t> host, accel, hal;
    ASSERT_EQ(e2e::run_runtime(oru_model_writer::write_model(host_model_desc(net)).bytes, input, &host), 0);
    oru_model_writer::ModelDesc d;
    ASSERT_EQ(accel_model_desc(net, &d), 0);
    const oru_model_writer::ModelImage image = oru_model_writer::write_model(d);
    {
        e2e::RuntimeRunner r;
        ASSERT_EQ(r.init(image.bytes), 0);
        // Every layer goes through the adaptor.
        EXPECT_EQ(r.offloaded_layers(), net.layers.size());
        ASSERT_EQ(r.run(input, &accel), 0);
        ASSERT_EQ(r.deinit(), 0);
    }
    const bool windowed = std::any_of(net.layers.begin(), net.layers.end(),
                                      [](const DenseLayer &l) { return l.past_rows > 1; });
    if (windowed) {
        hal = accel;
    } else {
        ASSERT_EQ(e2e::run_hal(net, image, input, &hal), 0);
    }
    ASSERT_EQ(host.size(), accel.size());
    ASSERT_EQ(host.size(), hal.size());
    EXPECT_EQ(first_difference(host, accel), host.size())
        << "runtime: first differing output byte " << first_difference(host, accel) << " of " << host.size();
    EXPECT_EQ(first_difference(host, hal), host.size())
        << "HAL: first differing output byte " << first_difference(host, hal) << " of " << host.size();
    // The outputs are not degenerate: several distinct byte values.
    EXPECT_GT(std::set<uint8_t>(host.begin(), host.end()).size(), host.size() > 8 ? 3u : 1u);
}

TEST(GemmDifferential, TableOfShapesGivesTheHostBytes)
{
    std::mt19937_64 g(20261214);
    for (const DiffCase &c : kCases) {
        const DenseNet net = e2e::random_net(c.shape, g);
        expect_same_bytes(net, e2e::random_input(net, g), c.name);
    }
}

TEST(GemmDifferential, SeededRandomShapesGiveTheHostBytes)
{
    std::mt19937_64 g(77);
    const uint32_t pairs[][2] = {{kElemS8, kElemS8}, {kElemS8, kElemS16}, {kElemS16, kElemS8}, {kElemS16, kElemS16}};
    const uint32_t outs[] = {kElemS8, kElemU8, kElemS16, kElemU16};
    int ran = 0;
    for (int trial = 0; trial < 24; ++trial) {
        NetShape s;
        const auto &pair = pairs[trial % 4];
        s.in_type = pair[0];
        s.N = trial % 5 == 0 ? 1 : 1 + uint32_t(g() % 90);
        s.K = 16 + 2 * uint32_t(g() % 120);
        s.M = {1 + uint32_t(g() % 70)};
        s.wgt_type = {pair[1]};
        s.out_type = {outs[g() % 4]};
        s.relu_first = (g() & 1) != 0;
        const DenseNet net = e2e::random_net(s, g);
        GemmShape shape{s.N, s.K, s.M[0], s.in_type, pair[1], s.out_type[0], true, net.layers[0].props};
        oru_model_writer::HalOpSpec op;
        std::string why;
        if (plan_gemm_op(shape, &op, nullptr, &why) != 0) continue;   // stays on the host
        char name[96];
        std::snprintf(name, sizeof name, "trial %d: N %u K %u M %u types %u/%u/%u", trial, s.N, s.K, s.M[0], s.in_type,
                      pair[1], s.out_type[0]);
        expect_same_bytes(net, e2e::random_input(net, g), name);
        ++ran;
    }
    EXPECT_GE(ran, 16) << "most random shapes fit the accelerator";
}

TEST(GemmPlanner, CutsTheBundledLayersIntoBalancedRowBlocks)
{
    const std::vector<uint8_t> props = [] {
        std::vector<uint8_t> p(40, 0);
        p[32] = 1u << 2 | 15u << 3;   // quantisation, no activation
        return p;
    }();
    struct Row {
        GemmShape s;
        uint32_t rows_per_node, row_blocks, cols_per_split, col_splits, in_stride, out_stride;
    } rows[] = {
        {{128, 400, 32, kElemS16, kElemS8, kElemS16, true, props}, 48, 3, 32, 1, 800, 64},
        {{128, 32, 248, kElemS16, kElemS8, kElemS16, true, props}, 48, 3, 248, 1, 64, 496},
        // The network of two hidden layers, 400 -> 128 -> 64 -> 248.
        {{128, 400, 128, kElemS16, kElemS8, kElemS16, true, props}, 48, 3, 128, 1, 800, 256},
        {{128, 128, 64, kElemS16, kElemS8, kElemS16, true, props}, 128, 1, 64, 1, 256, 128},
        {{128, 64, 248, kElemS16, kElemS8, kElemS16, true, props}, 48, 3, 248, 1, 128, 496},
        {{1, 50, 33, kElemS8, kElemS8, kElemU8, true, props}, 1, 1, 33, 1, 0, 0},
        {{40, 2048, 96, kElemS8, kElemS8, kElemS16, true, props}, 24, 2, 48, 2, 2048, 192},
        // The second hidden layer over 16 past rows: 128 rows of 16 x 128
        // s16 inputs 256 bytes apart (overlapping), 48 KB of input take 12
        // rows of 4 KB (blocks of 8), 96 KB of weights 48 rows of 2 KB.
        {{128, 2048, 64, kElemS16, kElemS8, kElemS16, true, props, 256}, 8, 16, 48, 2, 256, 128},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.s.N << "x" << r.s.K << "x" << r.s.M);
        oru_model_writer::HalOpSpec op;
        GemmPlan plan;
        std::string why;
        ASSERT_EQ(plan_gemm_op(r.s, &op, &plan, &why), 0) << why;
        EXPECT_EQ(plan.rows_per_node, r.rows_per_node);
        EXPECT_EQ(plan.row_blocks, r.row_blocks);
        EXPECT_EQ(plan.cols_per_split, r.cols_per_split);
        EXPECT_EQ(plan.col_splits, r.col_splits);
        EXPECT_EQ(plan.in_stride, r.in_stride);
        EXPECT_EQ(plan.out_stride, r.out_stride);
        EXPECT_EQ(op.cfgs.size(), size_t(plan.row_blocks) * plan.col_splits);
    }
}

TEST(GemmPlanner, KeepsOnTheHostWhatTheAcceleratorCannotTake)
{
    std::vector<uint8_t> props(40, 0);
    props[32] = 1u << 2 | 15u << 3;
    std::vector<uint8_t> bn = props, tanh = props, noquant = props;
    bn[32] |= 1;                 // batch normalisation
    tanh[32] = 1u << 2 | 1u << 3;
    noquant[32] = 15u << 3;
    const struct {
        GemmShape s;
        const char *reason;
    } rows[] = {
        {{8, 33, 16, kElemS16, kElemS8, kElemS16, true, props}, "odd row length"},
        {{8, 8, 16, kElemS16, kElemS8, kElemS16, true, props}, "K minimum"},
        {{8, 64, 16, kElemS32, kElemS8, kElemS16, true, props}, "activations other than"},
        {{8, 512, 16, kElemS16, kElemS16, kElemS16, true, props}, "40-bit accumulator"},
        {{8, 4000, 16, kElemS16, kElemS8, kElemS16, true, props}, "longer than one node"},
        {{8, 64, 16, kElemS16, kElemS8, kElemS32, true, props}, "output other than"},
        {{8, 64, 16, kElemS16, kElemS8, kElemS16, true, bn}, "batch normalisation"},
        {{8, 64, 16, kElemS16, kElemS8, kElemS16, true, tanh}, "activation other than"},
        {{8, 64, 16, kElemS16, kElemS8, kElemS16, true, noquant}, "without quantisation"},
        {{8, 64, 16, kElemS16, kElemS8, kElemS16, false, props}, "no bias"},
        {{400, 50, 16, kElemS8, kElemS8, kElemS8, true, props}, "several row blocks"},
        {{8, 64, 16, kElemS16, kElemS8, kElemS16, true, props, 40}, "input row stride that is no multiple"},
    };
    for (const auto &r : rows) {
        oru_model_writer::HalOpSpec op;
        std::string why;
        EXPECT_EQ(plan_gemm_op(r.s, &op, nullptr, &why), -1) << r.reason;
        EXPECT_NE(why.find(r.reason), std::string::npos) << why;
    }
}

TEST(VadAcceleratorModel, CommittedWeightsGiveTheHostTwinsBytes)
{
    FloatNet f;
    QuantNet q;
    ASSERT_EQ(load_float_net(std::string(ORU_SOURCE_DIR) + "/tools/vadmodel/vad_encoder_weights.bin", &f), 0);
    ASSERT_EQ(quantise_net(f, &q), 0);
    const DenseNet net = dense_net(q);
    std::mt19937_64 g(5);
    // Feature-like rows: mostly moderate values, some saturating.
    std::vector<uint8_t> input;
    for (uint32_t i = 0; i < net.rows * net.K; ++i) {
        const int v = int(g() % 40001) - 20000;
        const int16_t x = int16_t(i % 97 == 0 ? (v < 0 ? -32768 : 32767) : v);
        input.push_back(uint8_t(x));
        input.push_back(uint8_t(uint16_t(x) >> 8));
    }
    expect_same_bytes(net, input, "bundled weights, feature-like rows");
}

}  // namespace

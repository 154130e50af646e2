// Dense layers linked by loopback without write-back (link type 3), where
// the intermediate is still read from memory past the consumer's first node:
// a layer of one node looped into a layer split into several nodes (each
// weight split reads the whole input). Every form is refused at load with a
// line or gives the host twin's bytes, four executions into pre-filled
// output buffers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "oru_api_types.h"
#include "ubuf_runs.h"

namespace {

using namespace vadmodel;
namespace mw = oru_model_writer;

// The accelerator model of `net`, op i linked to op i + 1 by `link`.
mw::ModelDesc looped_model(const DenseNet &net, uint8_t link)
{
    mw::ModelDesc d;
    EXPECT_EQ(accel_model_desc(net, &d), 0);
    std::vector<mw::HalOpSpec> &ops = d.hal->ops;
    const size_t n = ops.size();
    for (size_t i = 0; i < n; ++i)
        ops[i].link_bits = static_cast<uint8_t>((i > 0 ? link : 0) | (i + 1 < n ? link << 3 : 0));
    uint32_t op = 0;
    for (mw::LayerSpec &l : d.layers) {
        if (l.type != kLayerHwJob) continue;
        l.body = mw::hw_job_layer_body(*d.hal, op, kLayerSuperGemmV5, op + 1 < n ? link : 0);
        ++op;
    }
    return d;
}

struct LoopShape {
    const char *name;
    e2e::NetShape shape;
    std::vector<size_t> nodes;  // per op
};

TEST(LoopbackChain, ConsumersOfSeveralNodesGetTheIntermediateInMemory)
{
    const LoopShape shapes[] = {
        {"1 -> 2 nodes", {8, 48, kElemS16, {64, 2048}, {kElemS8, kElemS8}, {kElemS16, kElemS16}}, {1, 2}},
        {"1 -> 2 -> 1 nodes",
         {8, 48, kElemS16, {64, 2048, 32}, {kElemS8, kElemS8, kElemS8}, {kElemS16, kElemS16, kElemS16}},
         {1, 2, 1}},
    };
    int accepted = 0, refused = 0;
    for (const LoopShape &s : shapes) {
        std::mt19937_64 g(0x1007 + s.nodes.size());
        const DenseNet net = e2e::random_net(s.shape, g);
        std::vector<std::vector<uint8_t>> inputs;
        for (int i = 0; i < 4; ++i) inputs.push_back(e2e::random_input(net, g));
        const auto want = ubuf_runs::host_outputs(net, inputs);
        for (uint8_t link = 1; link <= 4; ++link) {
            for (uint32_t flags : {0u, ORU_INIT_FLAG_NO_LAYER_LINKING}) {
                SCOPED_TRACE(std::string(s.name) + ", link type " + std::to_string(link) +
                             (flags ? ", linking off" : ", linked"));
                const mw::ModelDesc d = looped_model(net, link);
                std::vector<size_t> nodes;
                for (const mw::HalOpSpec &op : d.hal->ops) nodes.push_back(op.cfgs.size());
                ASSERT_EQ(nodes, s.nodes);
                e2e::RuntimeRunner accel;
                testing::internal::CaptureStdout();
                const int r = accel.init(mw::write_model(d).bytes, flags);
                const std::string console = testing::internal::GetCapturedStdout();
                if (r != 0) {
                    ++refused;
                    EXPECT_FALSE(flags != 0 || link == 1 || link == 4) << console;
                    EXPECT_NE(console.find("ERR "), std::string::npos) << console;
                    continue;
                }
                ++accepted;
                for (size_t i = 0; i < inputs.size(); ++i) {
                    std::vector<uint8_t> got;
                    ASSERT_EQ(accel.run(inputs[i], &got), 0);
                    EXPECT_EQ(got, want[i]) << "input " << i;
                }
                EXPECT_EQ(accel.deinit(), 0);
            }
        }
    }
    std::printf("loopback into consumers of several nodes: %d accepted, %d refused\n", accepted, refused);
}

}  // namespace

// Legacy models whose layers keep their intermediates in a core's scratch
// buffer (scratch-buffer sessions), and output buffers the accelerator cannot
// address: a session run unlinked by several instances at once gives the host
// twin's bytes (the layers then keep nothing on the core between their jobs);
// linked it does as well. A buffer misaligned for the accelerator is refused
// with a line at every execution, and the instance runs right again once it
// is given an aligned one.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "ubuf_runs.h"

namespace {

using namespace vadmodel;
namespace mw = oru_model_writer;
using ubuf_runs::enable_dumps;
using ubuf_runs::host_outputs;
using ubuf_runs::Mode;

// Layer flags of a scratch-buffer session (start, middle, end) and the
// tensor flag of a tensor kept in the scratch buffer.
constexpr uint32_t kLayerSessionStart = 0x4000, kLayerSessionMiddle = 0x8000, kLayerSessionEnd = 0x10000;
constexpr uint32_t kTensorInScratchBuffer = 0x8;

// The legacy model of `net` with all its layers in one scratch-buffer
// session: the first starts it, the last ends it, and every intermediate
// tensor is marked as kept in the scratch buffer.
mw::ModelDesc legacy_session_model(const DenseNet &net)
{
    mw::ModelDesc d = legacy_model_desc(net);
    std::vector<mw::LayerSpec *> layers;
    for (mw::LayerSpec &l : d.layers) layers.push_back(&l);
    for (size_t i = 0; i < layers.size(); ++i) {
        layers[i]->flags |= i == 0 ? kLayerSessionStart : i + 1 < layers.size() ? kLayerSessionMiddle : kLayerSessionEnd;
        if (i + 1 < layers.size()) {
            for (int16_t t : layers[i]->outputs) d.tensors[static_cast<size_t>(t)].flags |= kTensorInScratchBuffer;
        }
    }
    return d;
}

e2e::NetShape three_layers()
{
    return {8, 64, kElemS16, {64, 32, 32}, {kElemS8, kElemS8, kElemS8}, {kElemS16, kElemS16, kElemS16}};
}

// A legacy model in one scratch-buffer session, run by four threads with an
// instance each: unlinked (no-linking flag, layer dumps) and linked (the
// control), every execution equals the host twin.
TEST(UbufSession, SessionRunByInstancesAtOnceGivesTheHostTwinsBytes)
{
    const Mode modes[] = {{"no layer linking", ORU_INIT_FLAG_NO_LAYER_LINKING, false},
                          {"layer dumps", 0, true},
                          {"linked", 0, false}};
    constexpr int kThreads = 4, kRuns = 30, kInputs = 4;
    std::mt19937_64 g(0x5E55);
    const DenseNet net = e2e::random_net(three_layers(), g);
    std::vector<std::vector<uint8_t>> inputs;
    for (int i = 0; i < kInputs; ++i) inputs.push_back(e2e::random_input(net, g));
    const auto want = host_outputs(net, inputs);
    const std::vector<uint8_t> model = mw::write_model(legacy_session_model(net)).bytes;
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.name);
        const ubuf_runs::Tally n = ubuf_runs::run_at_once(model, m, kThreads, kRuns, inputs, want);
        EXPECT_EQ(n.failed, 0);
        EXPECT_EQ(n.wrong, 0) << "of " << kThreads * kRuns;
    }
}

// A session broken up by a layer that runs on the host (it cannot read what
// the layer before it left on the core) is refused at load with a line naming
// both layers; with the scratch buffer off for the instance (layer dumps) the
// same model runs and gives the host twin's bytes.
TEST(UbufSession, SessionBrokenByAHostLayerIsRefusedAtLoad)
{
    std::mt19937_64 g(0x4057);
    const DenseNet net = e2e::random_net(three_layers(), g);
    const std::vector<uint8_t> input = e2e::random_input(net, g);
    const std::vector<uint8_t> want = host_outputs(net, {input})[0];
    mw::ModelDesc d = legacy_session_model(net);
    d.layers[1].flags &= ~0x80u;  // no longer prepared by the offload adaptor: runs on the host
    const std::vector<uint8_t> model = mw::write_model(d).bytes;
    {
        e2e::RuntimeRunner r;
        testing::internal::CaptureStdout();
        const int rc = r.init(model);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(rc, 0);
        EXPECT_STREQ(r.failed_call(), "oru_apply");
        EXPECT_NE(out.find("Layer 0 keeps its output in a scratch-buffer session but layer 1 does not run in its job"),
                  std::string::npos)
            << out;
    }
    e2e::RuntimeRunner r;
    ASSERT_EQ(r.init(model, 0, enable_dumps), 0);
    std::vector<uint8_t> got;
    ASSERT_EQ(r.run(input, &got), 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.deinit(), 0);
}

// A session whose first layer's output, kept on the core for the next
// layer, is also a model output port: its bytes in memory are never written
// (the port kept the caller's fill and the run returned 0 before). The pair
// is not linked, and the instance is refused at load with a line naming the
// layer.
TEST(UbufSession, OutputKeptInTheSessionButReadFromMemoryIsRefused)
{
    std::mt19937_64 g(0x5E55);
    const DenseNet net = e2e::random_net(three_layers(), g);
    mw::ModelDesc d = legacy_session_model(net);
    const int16_t mid = d.layers.front().outputs.at(0);
    d.tensors.at(static_cast<size_t>(mid)).flags |= 0x80000000u;  // a model output port as well
    d.model_outputs.push_back(mid);
    const std::vector<uint8_t> model = mw::write_model(d).bytes;
    ASSERT_FALSE(model.empty());
    e2e::RuntimeRunner r;
    testing::internal::CaptureStdout();
    const int rc = r.init(model);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("Layer 0 keeps its output in a scratch-buffer session, but its output is read from memory "
                       "as well"),
              std::string::npos)
        << out;
}

// An output buffer 8-byte but not 16-byte aligned, on the legacy and on the
// precompiled path: refused with a line at this and at the next execution,
// nothing written to it; the aligned buffer given again runs right.
TEST(UbufSession, OutputBufferMisalignedForTheAcceleratorIsRefusedEveryTime)
{
    std::mt19937_64 g(0xA11);
    const DenseNet net = e2e::random_net({8, 64, kElemS16, {64, 32}, {kElemS8, kElemS8}, {kElemS16, kElemS16}}, g);
    const std::vector<uint8_t> input = e2e::random_input(net, g);
    const std::vector<uint8_t> want = host_outputs(net, {input})[0];
    mw::ModelDesc accel;
    ASSERT_EQ(accel_model_desc(net, &accel), 0);
    const struct {
        const char *name;
        std::vector<uint8_t> model;
    } paths[] = {{"legacy", mw::write_model(legacy_model_desc(net)).bytes},
                 {"precompiled", mw::write_model(accel).bytes}};
    for (const auto &p : paths) {
        SCOPED_TRACE(p.name);
        e2e::RuntimeRunner r;
        ASSERT_EQ(r.init(p.model), 0);
        e2e::LowMem in(input.size() + 64), out(want.size() + 64);
        std::memcpy(in.bytes(), input.data(), input.size());
        oru_buffer_info_t ports[2] = {
            {0, in.p, static_cast<uint32_t>(input.size()), 0, ORU_MEM_TYPE_DDR},
            {0, out.p, static_cast<uint32_t>(want.size()), 0, ORU_MEM_TYPE_DDR},
        };
        oru_batch_info_t batch{&ports[0], 1, &ports[1], 1};
        ASSERT_EQ(oru_execute(r.handle(), &batch, 1), ORU_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(out.bytes(), out.bytes() + want.size()), want);
        std::memset(out.p, 0xCD, out.size);
        ports[1].addr = out.bytes() + 8;
        for (int call = 0; call < 2; ++call) {
            SCOPED_TRACE(call);
            testing::internal::CaptureStdout();
            EXPECT_NE(oru_execute(r.handle(), &batch, 1), ORU_SUCCESS);
            const std::string line = testing::internal::GetCapturedStdout();
            EXPECT_NE(line.find("is not 16-byte aligned as the accelerator needs"), std::string::npos) << line;
            EXPECT_EQ(std::vector<uint8_t>(out.bytes(), out.bytes() + out.size), std::vector<uint8_t>(out.size, 0xCD));
        }
        ports[1].addr = out.p;
        ASSERT_EQ(oru_execute(r.handle(), &batch, 1), ORU_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(out.bytes(), out.bytes() + want.size()), want);
        EXPECT_EQ(r.deinit(), 0);
    }
}

}  // namespace

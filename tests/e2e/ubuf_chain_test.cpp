// Chains of dense layers whose intermediates may stay in a core's unified
// buffer: linked into one job they give the host twin's bytes; run as jobs of
// their own (no-linking flag, layer dumps) by several instances at once they
// still do, with every intermediate written to memory where a layer dump
// reads it; and an op that would leave data on the core for nobody, or take
// data from it that no op of its job put there, is refused at load.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "e2e_harness.h"
#include "oru_event_interface.h"
#include "ubuf_runs.h"

namespace {

using namespace vadmodel;
namespace mw = oru_model_writer;
using ubuf_runs::host_outputs;
using ubuf_runs::Mode;

// Place of an op in a unified-buffer session (the HAL's ubuf_layer_type).
enum : uint8_t { kSessionNone = 0, kSessionStart = 1, kSessionMiddle = 2, kSessionEnd = 3 };

// An op's unified-buffer bits: its input read from the buffer, its output
// kept there, and its place in the session.
void set_ubuf(mw::HalOpSpec &op, bool in, bool out, uint8_t session)
{
    op.ubuf_bits[0] = in ? 0x01 : 0x00;                   // input_ubuf_en bit 0
    op.ubuf_bits[1] = out ? 0x10 : 0x00;                  // output_ubuf_en bit 0
    op.ubuf_bits[2] = static_cast<uint8_t>(session << 4);  // ubuf_layer_type
    op.ubuf_bits[3] = 0;
}

// Rewrites the HW_JOB layer records after the ops changed; op i links to the
// next with `link_type[i]` (0: not linkable).
void rewrite_hw_jobs(mw::ModelDesc &d, const std::vector<uint8_t> &link_type)
{
    uint32_t op = 0;
    for (mw::LayerSpec &l : d.layers) {
        if (l.type != kLayerHwJob) continue;
        l.body = mw::hw_job_layer_body(*d.hal, op, kLayerSuperGemmV5, link_type[op]);
        ++op;
    }
}

// The accelerator model of `net` with consecutive ops linked by `link_type`;
// with `ubuf`, every intermediate stays in the unified buffer (a session from
// the first op to the last).
mw::ModelDesc linked_model(const DenseNet &net, uint8_t link_type, bool ubuf)
{
    mw::ModelDesc d;
    EXPECT_EQ(accel_model_desc(net, &d), 0);
    std::vector<mw::HalOpSpec> &ops = d.hal->ops;
    const size_t n = ops.size();
    std::vector<uint8_t> links(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const bool has_prev = i > 0, has_next = i + 1 < n;
        ops[i].link_bits = static_cast<uint8_t>((has_prev ? link_type : 0) | (has_next ? link_type << 3 : 0));
        links[i] = has_next ? link_type : 0;
        if (ubuf) {
            set_ubuf(ops[i], has_prev, has_next, !has_prev ? kSessionStart : has_next ? kSessionMiddle : kSessionEnd);
        }
    }
    rewrite_hw_jobs(d, links);
    return d;
}

e2e::NetShape shape_of(size_t layers)
{
    if (layers == 2) return {8, 48, kElemS16, {40, 24}, {kElemS8, kElemS8}, {kElemS16, kElemS16}};
    return {8, 48, kElemS16, {40, 32, 24}, {kElemS8, kElemS8, kElemS8}, {kElemS16, kElemS16, kElemS16}};
}

struct ChainCase {
    const char *name;
    size_t layers;
    uint8_t link_type;
    bool ubuf;
};

const ChainCase kChains[] = {
    {"two layers, link type 1, unified buffer", 2, 1, true},
    {"two layers, link type 1, memory", 2, 1, false},
    {"two layers, link type 4, unified buffer", 2, 4, true},
    {"two layers, link type 4, memory", 2, 4, false},
    {"three layers, link type 1, unified buffer", 3, 1, true},
    {"three layers, link type 1, memory", 3, 1, false},
    {"three layers, link type 4, unified buffer", 3, 4, true},
    {"three layers, link type 4, memory", 3, 4, false},
};

// Valid linked chains, run linked (one job each): the host twin's bytes on
// several inputs, with exact-size output buffers pre-filled by the runner.
TEST(UbufChain, LinkedChainsGiveTheHostTwinsBytes)
{
    for (const ChainCase &c : kChains) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 g(0x11AA + c.layers * 7 + c.link_type);
        const DenseNet net = e2e::random_net(shape_of(c.layers), g);
        std::vector<std::vector<uint8_t>> inputs;
        for (int i = 0; i < 3; ++i) inputs.push_back(e2e::random_input(net, g));
        const auto want = host_outputs(net, inputs);
        e2e::RuntimeRunner accel;
        ASSERT_EQ(accel.init(mw::write_model(linked_model(net, c.link_type, c.ubuf)).bytes), 0);
        for (size_t i = 0; i < inputs.size(); ++i) {
            std::vector<uint8_t> got;
            ASSERT_EQ(accel.run(inputs[i], &got), 0);
            EXPECT_EQ(got, want[i]) << "input " << i;
        }
        EXPECT_EQ(accel.deinit(), 0);
    }
}

// Chains with their intermediates in the unified buffer, run unlinked (each
// op its own job) by several threads, each with its own instance, so that
// jobs of the instances interleave on the cores: every output is the host
// twin's.
TEST(UbufChain, UnlinkedChainsOfSeveralInstancesGiveTheHostTwinsBytes)
{
    const Mode modes[] = {{"no layer linking", ORU_INIT_FLAG_NO_LAYER_LINKING, false},
                          {"layer dumps", 0, true}};
    constexpr int kThreads = 4, kRuns = 40, kInputs = 4;
    for (const Mode &m : modes) {
        for (uint8_t link_type : {uint8_t(1), uint8_t(4)}) {
            SCOPED_TRACE(std::string(m.name) + ", link type " + std::to_string(link_type));
            std::mt19937_64 g(0x5EED + link_type);
            const DenseNet net = e2e::random_net(shape_of(3), g);
            std::vector<std::vector<uint8_t>> inputs;
            for (int i = 0; i < kInputs; ++i) inputs.push_back(e2e::random_input(net, g));
            const auto want = host_outputs(net, inputs);
            const std::vector<uint8_t> model = mw::write_model(linked_model(net, link_type, true)).bytes;
            const ubuf_runs::Tally n = ubuf_runs::run_at_once(model, m, kThreads, kRuns, inputs, want);
            EXPECT_EQ(n.failed, 0);
            EXPECT_EQ(n.wrong, 0) << "of " << kThreads * kRuns;
        }
    }
}

// Layer dumps by layer (each layer here has one output; the two twins number
// their tensors differently) -> bytes of the last execution.
struct DumpLog {
    std::map<uint32_t, std::vector<uint8_t>> dumps;
    static ORU_RESULT on_event(uint32_t event, const void *data, void *user)
    {
        if (event != ORU_EVENT_LAYER_DUMP || data == nullptr) return ORU_SUCCESS;
        const auto *info = static_cast<const oru_layer_dump_info_t *>(data);
        auto &bytes = static_cast<DumpLog *>(user)->dumps[info->layer_index];
        bytes.assign(info->data, info->data + info->tensor_size);
        return ORU_SUCCESS;
    }
};

// The layer dumps of one execution, with dumps enabled before apply or, with
// `after_apply`, only once the instance is applied (its layers linked).
std::map<uint32_t, std::vector<uint8_t>> dumps_of(const std::vector<uint8_t> &model,
                                                  const std::vector<uint8_t> &input, bool after_apply = false)
{
    DumpLog log;
    e2e::RuntimeRunner r;
    const auto enable = [&log](oruh_t h) {
        int rc = oru_event_register(h, DumpLog::on_event, &log);
        return rc != ORU_SUCCESS ? rc : oru_event_enable(h, ORU_EVENT_LAYER_DUMP);
    };
    if (after_apply) {
        EXPECT_EQ(r.init(model), 0);
        EXPECT_EQ(enable(r.handle()), 0);
    } else {
        EXPECT_EQ(r.init(model, 0, enable), 0);
    }
    std::vector<uint8_t> out;
    EXPECT_EQ(r.run(input, &out), 0);
    EXPECT_EQ(r.deinit(), 0);
    return log.dumps;
}

// With layer dumps on, every layer of an on-core chain delivers its real
// output: the host twin's dump of the same layer.
TEST(UbufChain, DumpsOfOnCoreLayersAreTheirRealOutputs)
{
    for (uint8_t link_type : {uint8_t(1), uint8_t(4)}) {
        SCOPED_TRACE(link_type);
        std::mt19937_64 g(0xD0D0 + link_type);
        const DenseNet net = e2e::random_net(shape_of(3), g);
        const std::vector<uint8_t> input = e2e::random_input(net, g);
        const auto host = dumps_of(mw::write_model(host_model_desc(net)).bytes, input);
        const auto accel = dumps_of(mw::write_model(linked_model(net, link_type, true)).bytes, input);
        ASSERT_EQ(host.size(), 3u);
        EXPECT_EQ(accel.size(), host.size());
        for (const auto &[key, bytes] : host) {
            SCOPED_TRACE("layer " + std::to_string(key));
            const auto it = accel.find(key);
            ASSERT_NE(it, accel.end());
            EXPECT_EQ(it->second, bytes);
        }
        // Enabled after apply, the chain stays one job: a layer whose output
        // is handed on inside the job delivers no dump; whatever is delivered
        // is the layer's real output.
        const auto late = dumps_of(mw::write_model(linked_model(net, link_type, true)).bytes, input, true);
        EXPECT_EQ(late.count(0), 0u);
        for (const auto &[key, bytes] : late) {
            SCOPED_TRACE("late dump of layer " + std::to_string(key));
            EXPECT_EQ(bytes, host.at(key));
        }
    }
}

// Ops that would leave data in the unified buffer that no op of the same job
// reads, or read data no op of the same job put there, are refused at load
// with a line naming the layer.
TEST(UbufChain, DataOnTheCoreWithoutWriterOrReaderIsRefusedAtLoad)
{
    struct Case {
        const char *name;
        size_t layers;
        uint8_t link_type;
        // Per op: input from the buffer, output kept there, session place.
        std::vector<std::tuple<bool, bool, uint8_t>> ubuf;
        const char *line;
    };
    const Case cases[] = {
        {"one op keeps its output", 2, 0, {{false, true, kSessionStart}, {false, false, kSessionNone}},
         "Layer 0 keeps its output in the unified buffer but no later op of its job reads it"},
        {"the last op of a linked chain keeps its output", 2, 1, {{false, true, kSessionStart}, {true, true, kSessionMiddle}},
         "Layer 1 keeps its output in the unified buffer but no later op of its job reads it"},
        {"a linked reader reads from memory", 2, 1, {{false, true, kSessionStart}, {false, false, kSessionEnd}},
         "Layer 0 keeps its output in the unified buffer but the next op of its job does not read it from there"},
        {"the first op reads from the buffer", 2, 1, {{true, true, kSessionStart}, {true, false, kSessionEnd}},
         "Layer 0 reads its input from the unified buffer but no earlier op of its job puts it there"},
        {"a reader in a job of its own", 2, 0, {{false, false, kSessionNone}, {true, false, kSessionEnd}},
         "Layer 1 reads its input from the unified buffer but no earlier op of its job puts it there"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 g(0xBAD);
        const DenseNet net = e2e::random_net(shape_of(c.layers), g);
        mw::ModelDesc d = linked_model(net, c.link_type, false);
        for (size_t i = 0; i < c.layers; ++i) {
            const auto &[in, out, session] = c.ubuf[i];
            set_ubuf(d.hal->ops[i], in, out, session);
        }
        e2e::RuntimeRunner r;
        testing::internal::CaptureStdout();
        const int rc = r.init(mw::write_model(d).bytes);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(rc, 0);
        EXPECT_STREQ(r.failed_call(), "oru_apply");
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    // The two bits (output kept in the buffer, session start) on any one op
    // of a network of the bundled shape, nothing else changed.
    std::mt19937_64 g(0xB0B);
    const DenseNet net = e2e::random_net(
        {128, 400, kElemS16, {128, 64, 248}, {kElemS8, kElemS8, kElemS8}, {kElemS16, kElemS16, kElemS16}}, g);
    for (size_t op = 0; op < 3; ++op) {
        SCOPED_TRACE("bundled shape, op " + std::to_string(op));
        mw::ModelDesc d;
        ASSERT_EQ(accel_model_desc(net, &d), 0);
        set_ubuf(d.hal->ops[op], false, true, kSessionStart);
        e2e::RuntimeRunner r;
        testing::internal::CaptureStdout();
        const int rc = r.init(mw::write_model(d).bytes);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(rc, 0);
        const std::string line = "Layer " + std::to_string(op) + " keeps its output in the unified buffer";
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
}

// ---- The chain table ------------------------------------------------------------------

// How the ops of a chain use the unified buffer.
enum class Scheme {
    kMemory,         // nothing on the core
    kSession,        // every intermediate kept on the core, one session
    kEverySessionStarts,  // the same flags, every op marked as a session start
    kLastKeeps,      // the session, and the last op keeps its output too
    kMiddleClears,   // the session, the middle ops marked as session ends
};

const char *scheme_name(Scheme s)
{
    switch (s) {
    case Scheme::kMemory: return "memory";
    case Scheme::kSession: return "session";
    case Scheme::kEverySessionStarts: return "every op starts a session";
    case Scheme::kLastKeeps: return "last op keeps its output";
    case Scheme::kMiddleClears: return "middle ops end the session";
    }
    return "";
}

mw::ModelDesc table_model(const DenseNet &net, uint8_t link_type, Scheme scheme)
{
    mw::ModelDesc d = linked_model(net, link_type, scheme != Scheme::kMemory);
    std::vector<mw::HalOpSpec> &ops = d.hal->ops;
    const size_t n = ops.size();
    for (size_t i = 0; i < n; ++i) {
        const bool has_prev = i > 0, has_next = i + 1 < n;
        switch (scheme) {
        case Scheme::kEverySessionStarts: set_ubuf(ops[i], has_prev, has_next, kSessionStart); break;
        case Scheme::kLastKeeps: if (!has_next) set_ubuf(ops[i], has_prev, true, kSessionEnd); break;
        case Scheme::kMiddleClears: if (has_prev && has_next) set_ubuf(ops[i], true, true, kSessionEnd); break;
        default: break;
        }
    }
    return d;
}

// The same model with a host layer between the first two accelerator ops: a
// NO_OP that copies op 0's output into a tensor of its own, which op 1 reads.
mw::ModelDesc with_host_layer_between(mw::ModelDesc d)
{
    size_t first = d.layers.size();
    for (size_t i = 0; i < d.layers.size() && first == d.layers.size(); ++i)
        if (d.layers[i].type == kLayerHwJob) first = i;
    size_t second = first + 1;
    while (second < d.layers.size() && d.layers[second].type != kLayerHwJob) ++second;
    EXPECT_LT(second, d.layers.size());
    if (second >= d.layers.size()) return d;
    const int16_t from = d.layers[first].outputs.at(0);
    mw::TensorSpec copy = d.tensors.at(static_cast<size_t>(from));
    copy.index.reset();
    copy.mem_offset = (d.scratch_mem_size + 63u) & ~63u;
    d.scratch_mem_size = copy.mem_offset + copy.size;
    d.tensors.push_back(copy);
    const int16_t to = static_cast<int16_t>(d.tensors.size() - 1);
    d.layers[second].inputs.at(0) = to;
    mw::LayerSpec no_op;
    no_op.type = 20;  // NO_OP: copies its input to its output on the host
    no_op.flags = 0;
    no_op.inputs = {from};
    no_op.outputs = {to};
    d.layers.insert(d.layers.begin() + static_cast<std::ptrdiff_t>(first + 1), no_op);
    EXPECT_FALSE(d.exec_order.has_value());
    return d;
}

struct TableShape {
    const char *name;
    e2e::NetShape shape;
};

// One-node ops, and ops the plan cuts into several nodes (rows and columns).
const TableShape kTableShapes[] = {
    {"one-node ops", {8, 48, kElemS16, {40, 32, 24}, {kElemS8, kElemS8, kElemS8}, {kElemS16, kElemS16, kElemS16}}},
    {"multi-node ops",
     {413, 320, kElemS16, {96, 48, 200}, {kElemS8, kElemS8, kElemS8}, {kElemS16, kElemS16, kElemS16}}},
};

// Every chain of the table, linked, with linking off (init flag 0x8) and with
// a host layer between its first two ops, two executions into exact-size
// output buffers the runner pre-fills: either refused at apply with a line
// naming a layer, or the host twin's bytes at both executions. Chains that keep nothing on the core without loopback, and
// the session linked by type 1 with no host layer in it, run.
TEST(UbufChainTable, EveryChainRunsRightOrIsRefusedWithALine)
{
    const Scheme schemes[] = {Scheme::kMemory, Scheme::kSession, Scheme::kEverySessionStarts, Scheme::kLastKeeps,
                              Scheme::kMiddleClears};
    int accepted = 0, refused = 0;
    for (const TableShape &sh : kTableShapes) {
        std::mt19937_64 g(0x7AB1E + sh.shape.N);
        const DenseNet net = e2e::random_net(sh.shape, g);
        std::vector<std::vector<uint8_t>> inputs = {e2e::random_input(net, g), e2e::random_input(net, g)};
        const auto want = host_outputs(net, inputs);
        for (uint8_t link_type = 1; link_type <= 4; ++link_type) {
            for (Scheme scheme : schemes) {
                for (int variant = 0; variant < 3; ++variant) {
                    const bool host_between = variant == 2;
                    const uint32_t flags = variant == 1 ? ORU_INIT_FLAG_NO_LAYER_LINKING : 0u;
                    SCOPED_TRACE(std::string(sh.name) + ", link type " + std::to_string(link_type) + ", " +
                                 scheme_name(scheme) +
                                 (host_between ? ", host layer between" : flags ? ", linking off" : ", linked"));
                    mw::ModelDesc desc = table_model(net, link_type, scheme);
                    if (host_between) desc = with_host_layer_between(desc);
                    const std::vector<uint8_t> model = mw::write_model(desc).bytes;
                    e2e::RuntimeRunner r;
                    testing::internal::CaptureStdout();
                    const int rc = r.init(model, flags);
                    const std::string out = testing::internal::GetCapturedStdout();
                    const bool must_run = (scheme == Scheme::kMemory && (link_type == 1 || link_type == 4)) ||
                                          (scheme == Scheme::kSession && link_type == 1 && !host_between);
                    if (rc != 0) {
                        ++refused;
                        EXPECT_FALSE(must_run) << out;
                        EXPECT_STREQ(r.failed_call(), "oru_apply");
                        EXPECT_NE(out.find("Layer "), std::string::npos) << out;
                        continue;
                    }
                    ++accepted;
                    for (size_t e = 0; e < inputs.size(); ++e) {
                        std::vector<uint8_t> got;
                        ASSERT_EQ(r.run(inputs[e], &got), 0) << "execution " << e;
                        EXPECT_EQ(got, want[e]) << "execution " << e;
                    }
                    EXPECT_EQ(r.deinit(), 0);
                }
            }
        }
    }
    std::printf("chain table: %d accepted, %d refused\n", accepted, refused);
}

// Under link type 4 an op marked as a session start runs in a job of its own:
// data the op before it keeps on the core would cross the job boundary, where
// another client's job may run in between. Refused at apply, naming the layer.
TEST(UbufChainTable, DataKeptOnTheCoreAcrossAJobBoundaryIsRefused)
{
    std::mt19937_64 g(0x10B);
    const DenseNet net = e2e::random_net(kTableShapes[0].shape, g);
    for (size_t starts = 1; starts < 3; ++starts) {
        SCOPED_TRACE("op " + std::to_string(starts) + " starts a session");
        mw::ModelDesc d = linked_model(net, 4, true);
        set_ubuf(d.hal->ops[starts], true, starts + 1 < d.hal->ops.size(), kSessionStart);
        e2e::RuntimeRunner r;
        testing::internal::CaptureStdout();
        const int rc = r.init(mw::write_model(d).bytes);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(rc, 0);
        EXPECT_STREQ(r.failed_call(), "oru_apply");
        const std::string line = "Layer " + std::to_string(starts - 1) +
                                 " keeps its output in the unified buffer but no later op of its job reads it";
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
}

// Loopback (link types 2 and 3) hands the producer's last node's output to the
// consumer's first node: between ops of several nodes that is not the whole
// tensor. The link is refused at apply with a line naming both layers, and the
// layers run as jobs of their own: the host twin's bytes at every execution.
TEST(UbufChainTable, LoopbackBetweenMultiNodeOpsIsRefusedNamingBothLayers)
{
    std::mt19937_64 g(0x100B);
    const DenseNet net = e2e::random_net(kTableShapes[1].shape, g);
    std::vector<std::vector<uint8_t>> inputs = {e2e::random_input(net, g), e2e::random_input(net, g)};
    const auto want = host_outputs(net, inputs);
    for (uint8_t link_type : {uint8_t(2), uint8_t(3)}) {
        SCOPED_TRACE(link_type);
        e2e::RuntimeRunner r;
        testing::internal::CaptureStdout();
        const int rc = r.init(mw::write_model(linked_model(net, link_type, false)).bytes);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 0) << out;
        for (const char *line : {"Layer 0 cannot loop its output back into layer 1",
                                 "Layer 1 cannot loop its output back into layer 2"}) {
            EXPECT_NE(out.find(line), std::string::npos) << out;
        }
        for (size_t e = 0; e < inputs.size(); ++e) {
            std::vector<uint8_t> got;
            ASSERT_EQ(r.run(inputs[e], &got), 0);
            EXPECT_EQ(got, want[e]) << "execution " << e;
        }
        EXPECT_EQ(r.deinit(), 0);
    }
}

// A linked chain whose first op keeps its output in the unified buffer while
// that output is also read from memory, here as a model output port of its
// own (another layer or another input of the next op reading it are found
// the same way). Its bytes in memory are never written (the port kept the
// caller's fill and the run returned 0 before): refused at apply with a line
// naming the layer.
TEST(UbufChain, OutputKeptOnTheCoreButReadFromMemoryIsRefused)
{
    std::mt19937_64 g(0x11AA + 2 * 7 + 1);
    const DenseNet net = e2e::random_net(shape_of(2), g);
    mw::ModelDesc d = linked_model(net, 1, true);
    const int16_t mid = d.layers.front().outputs.at(0);
    d.tensors.at(static_cast<size_t>(mid)).flags |= 0x80000000u;  // a model output port as well
    d.model_outputs.push_back(mid);
    const std::vector<uint8_t> bytes = mw::write_model(d).bytes;
    ASSERT_FALSE(bytes.empty());
    e2e::RuntimeRunner r;
    testing::internal::CaptureStdout();
    const int rc = r.init(bytes);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("Layer 0 keeps its output in the unified buffer, but its output is read from memory as well"),
              std::string::npos)
        << out;
}

}  // namespace

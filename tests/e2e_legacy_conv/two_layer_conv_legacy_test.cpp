// Two point-wise convolutions one after the other on the legacy path, the
// second reading the first's output (a model scratch tensor): the adaptor
// links them into one chain, whose seam rows lie in the process scratch when
// the middle rows are off the 16-byte grid (for example 4 channels x 35
// columns). Seeded shapes run on the host operators and through the
// translation, the online HAL and the simulated cores over several
// executions; every model runs and gives the host's bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "accmem.h"
#include "conv_models.h"
#include "oru_api.h"
#include "oru_op_superconv.h"
#include "oru_property.h"

namespace {

using namespace convmodels;

struct TwoLayerCase {
    int32_t cin, cmid, cout, h, w;
};

struct TwoLayerModels {
    mw::ModelDesc host, offload;
    std::vector<uint8_t> input;
};

TwoLayerModels two_layer_models(const TwoLayerCase &c, uint32_t seed)
{
    std::mt19937 g(seed);
    const std::vector<uint8_t> w1 = random_values(static_cast<uint32_t>(c.cmid * c.cin), kS8, -16, 15, g);
    const std::vector<uint8_t> w2 = random_values(static_cast<uint32_t>(c.cout * c.cmid), kS8, -16, 15, g);
    std::vector<int32_t> b1(static_cast<size_t>(c.cmid)), b2(static_cast<size_t>(c.cout));
    for (auto &b : b1) b = static_cast<int32_t>(g() % 4001) - 2000;
    for (auto &b : b2) b = static_cast<int32_t>(g() % 4001) - 2000;
    TwoLayerModels m;
    m.input = random_values(static_cast<uint32_t>(c.cin * c.h * c.w), kS8, -128, 127, g);
    for (bool hw : {false, true}) {
        Builder b;
        const auto weights = [&](const std::vector<uint8_t> &w, int32_t co, int32_t ci) {
            if (!hw) return b.constant({co, ci, 1, 1}, kS8, w, kFormNwhc);
            return b.constant({co, ci, 1, 1}, kS8, hw_conv_weights(w, co, ci, 1, 1).bytes, kFormNwhc, kFlagWeightMeta,
                              64 - 12);
        };
        const int16_t x = b.port_in({1, c.cin, c.h, c.w}, kS8);
        const int16_t wt1 = weights(w1, c.cmid, c.cin), bs1 = b.constant({c.cmid}, kS32, s32_bytes(b1));
        const int16_t acc1 = b.scratch({1, c.cmid, c.h, c.w}, kS32);
        const int16_t mid = b.scratch({1, c.cmid, c.h, c.w}, kS8);
        const int16_t wt2 = weights(w2, c.cout, c.cmid), bs2 = b.constant({c.cout}, kS32, s32_bytes(b2));
        const int16_t acc2 = b.scratch({1, c.cout, c.h, c.w}, kS32);
        const int16_t out = b.port_out({1, c.cout, c.h, c.w}, kS8);
        b.finish(75, pointwise_conv_body(c.cin, c.cin), {x, wt1, bs1, -1, -1, -1, acc1}, {mid});
        mw::ModelDesc d = b.finish(75, pointwise_conv_body(c.cmid, c.cmid), {mid, wt2, bs2, -1, -1, -1, acc2}, {out});
        (hw ? m.offload : m.host) = std::move(d);
    }
    return m;
}

// The reported shape (8 -> 4 -> 8 channels of 5 x 35) and seeded ones whose
// middle rows fall on and off the 16-byte grid.
TEST(TwoLayerConvLegacy, LinkedPointWiseConvolutionsGiveTheHostBytes)
{
    std::vector<TwoLayerCase> cases = {{8, 4, 8, 5, 35}, {8, 2, 8, 5, 34}, {8, 1, 8, 6, 34}, {8, 4, 8, 4, 36}};
    std::mt19937 g(96);
    auto pick = [&](std::vector<int32_t> v) { return v[g() % v.size()]; };
    for (int i = 0; i < 24; ++i)
        cases.push_back({pick({8, 16}), pick({1, 2, 3, 4, 8}), pick({8, 16}), 2 + static_cast<int32_t>(g() % 5),
                         17 + static_cast<int32_t>(g() % 24)});
    uint32_t seed = 1;
    for (const TwoLayerCase &c : cases) {
        const std::string name = std::to_string(c.cin) + " -> " + std::to_string(c.cmid) + " -> " +
                                 std::to_string(c.cout) + " channels of " + std::to_string(c.h) + " x " +
                                 std::to_string(c.w);
        SCOPED_TRACE(name);
        const TwoLayerModels m = two_layer_models(c, seed++);
        const legacy_diff::Pair p = run_pair(m.host, m.offload, {m.input}, 3);
        ASSERT_EQ(p.host.result, 0) << p.host.failed_call;
        ASSERT_EQ(p.offload.result, 0) << p.offload.failed_call;
        EXPECT_EQ(p.offload.offloaded, 2u);
        ASSERT_EQ(p.offload.outputs.size(), 3u);
        for (size_t e = 0; e < 3; ++e) expect_bytes(name + ", execution " + std::to_string(e), p.host.outputs[e],
                                                     p.offload.outputs[e]);
    }
}

// ---- Two instances of one model buffer on two threads ----------------------------------------

struct Low {
    void *p;
    explicit Low(size_t n) : p(accmem_alloc(n == 0 ? 1 : n, 256)) { std::memset(p, 0, n == 0 ? 1 : n); }
    ~Low() { accmem_free(p); }
    Low(const Low &) = delete;
    Low &operator=(const Low &) = delete;
};

// One instance of the model in `buffer`: its own scratch, persistent memory
// and port buffers of exactly the sizes the runtime asks for.
struct Instance {
    oruh_t h = nullptr;
    std::vector<std::unique_ptr<Low>> owned;
    oru_buffer_info_t in{}, out{};
    uint32_t out_size = 0;

    bool open(mw::ModelBuffer &buffer)
    {
        oru_memory_info_t info{buffer.data(), buffer.size(), ORU_MEM_TYPE_DDR};
        if (oru_init(&h, &info, 0) != ORU_SUCCESS) return false;
        for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
            oru_memory_info_t m{};
            if (oru_get_property(h, id, &m) != ORU_SUCCESS) return false;
            if (m.memory_size == 0) continue;
            owned.push_back(std::make_unique<Low>(m.memory_size));
            m = {owned.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
            if (oru_set_property(h, id, &m) != ORU_SUCCESS) return false;
        }
        if (oru_apply(h) != ORU_SUCCESS) return false;
        for (uint32_t dir : {uint32_t(ORU_TENSOR_MODEL_INPUT), uint32_t(ORU_TENSOR_MODEL_OUTPUT)}) {
            oru_tensor_info_t t{};
            t.index = 0;
            t.input_or_output = dir;
            if (oru_get_property(h, ORU_PROP_TENSOR_INFO, &t) != ORU_SUCCESS) return false;
            owned.push_back(std::make_unique<Low>(t.aligned_size));
            oru_buffer_info_t b{0, owned.back()->p, t.aligned_size, t.element_type, ORU_MEM_TYPE_DDR};
            (dir == ORU_TENSOR_MODEL_INPUT ? in : out) = b;
            if (dir != ORU_TENSOR_MODEL_INPUT) out_size = t.tensor_size;
        }
        return true;
    }
    // One execution over `input`; the output's bytes, or none when it fails.
    std::vector<uint8_t> execute(const std::vector<uint8_t> &input, uint8_t fill)
    {
        std::memset(in.addr, 0, in.buffer_size);
        std::memcpy(in.addr, input.data(), std::min<size_t>(input.size(), in.buffer_size));
        std::memset(out.addr, fill, out.buffer_size);
        oru_batch_info_t batch{&in, 1, &out, 1};
        if (oru_execute(h, &batch, 1) != ORU_SUCCESS) return {};
        const auto *o = static_cast<const uint8_t *>(out.addr);
        return std::vector<uint8_t>(o, o + out_size);
    }
    ~Instance()
    {
        if (h != nullptr) oru_deinit(h);
    }
};

// Two instances of one model buffer, each running the model's linked chain
// on a thread of its own over inputs of its own, give the bytes the same two
// instances give when one thread runs them in turn (and the host's).
TEST(TwoLayerConvLegacy, TwoInstancesOfOneModelBufferRunTheirChainsOnTwoThreads)
{
    const TwoLayerCase cases[] = {{8, 4, 8, 5, 35}, {8, 2, 8, 5, 34}, {8, 8, 16, 4, 36}};
    constexpr int kRuns = 6;
    uint32_t seed = 40;
    for (const TwoLayerCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.cin) + " -> " + std::to_string(c.cmid) + " -> " + std::to_string(c.cout) +
                     " channels of " + std::to_string(c.h) + " x " + std::to_string(c.w));
        const TwoLayerModels m = two_layer_models(c, seed++);
        std::mt19937 g(seed);
        const std::vector<uint8_t> inputs[2] = {m.input,
                                                random_values(static_cast<uint32_t>(c.cin * c.h * c.w), kS8, -128, 127, g)};
        const std::vector<uint8_t> bytes = mw::write_model(legacy_diff::offload_form(m.offload)).bytes;
        mw::ModelBuffer buffer(bytes, 0, 256);
        Instance inst[2];
        ASSERT_TRUE(inst[0].open(buffer));
        ASSERT_TRUE(inst[1].open(buffer));
        // One thread, the two instances in turn.
        std::vector<uint8_t> want[2];
        for (int i = 0; i < 2; i++) {
            const legacy_diff::Run host = legacy_diff::run_model(mw::write_model(m.host).bytes, {inputs[i]});
            ASSERT_EQ(host.result, 0) << host.failed_call;
            want[i] = inst[i].execute(inputs[i], 0x3C);
            ASSERT_FALSE(want[i].empty());
            ASSERT_EQ(want[i], host.outputs[0]) << "instance " << i << " differs from the host";
        }
        // Two threads, one instance each, several runs.
        size_t wrong[2] = {0, 0};
        int failed[2] = {0, 0};
        std::thread t[2];
        for (int i = 0; i < 2; i++)
            t[i] = std::thread([&, i] {
                for (int r = 0; r < kRuns; r++) {
                    const std::vector<uint8_t> got = inst[i].execute(inputs[i], (uint8_t)(0x11 * (r + 1)));
                    if (got.empty()) failed[i]++;
                    else if (got != want[i]) wrong[i]++;
                }
            });
        for (auto &th : t) th.join();
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(failed[i], 0) << "thread " << i;
            EXPECT_EQ(wrong[i], 0u) << "thread " << i << ": runs with other bytes";
        }
    }
}

}  // namespace

// The state of LSTM and GRU layers from call to call, on the host operators
// and on the legacy offload path: seeded layers, stateful and stateless,
// forward and reverse, one step and several, with initial states that are
// not the zero point, run three times. Before every call the output buffer
// is filled with a new pattern, and a stateful layer gets a new output buffer
// at the second call: a stateless layer starts every call from its initial
// states, a stateful one from the state its last call left, whatever the
// caller leaves in (or binds to) its output. Every call gives the bytes of
// the host layer run with one untouched output buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "accmem.h"
#include "legacy_diff.h"
#include "oru_api.h"
#include "oru_layer.h"
#include "oru_op_recurrent.h"
#include "oru_property.h"
#include "oru_tensor.h"
#include "rnn_models.h"

namespace rnn_state {
namespace {

namespace mw = oru_model_writer;

using rnn_models::Case;
using rnn_models::kB;

constexpr int kCalls = 3;

struct LowMem {
    void *p;
    size_t n;
    explicit LowMem(size_t bytes) : p(accmem_alloc(bytes == 0 ? 1 : bytes, 256)), n(bytes) {}
    ~LowMem() { accmem_free(p); }
    LowMem(const LowMem &) = delete;
    LowMem &operator=(const LowMem &) = delete;
};

struct Calls {
    std::string failed;
    std::vector<std::vector<uint8_t>> outputs;
};

// kCalls calls over the same input. `hostile`: before each call the output
// buffer is filled with a pattern of the call, and at call `fresh_at` (or
// none, -1) a new output buffer is bound.
Calls run(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &input, bool hostile, int fresh_at)
{
    Calls c;
    mw::ModelBuffer buffer(bytes, 0, 256);
    std::vector<std::unique_ptr<LowMem>> owned;
    oruh_t h = nullptr;
    oru_memory_info_t info{buffer.data(), buffer.size(), ORU_MEM_TYPE_DDR};
    if (oru_init(&h, &info, 0) != ORU_SUCCESS) {
        c.failed = "oru_init";
        return c;
    }
    auto fail = [&](const char *call) {
        c.failed = call;
        oru_deinit(h);
        return c;
    };
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        oru_memory_info_t m{};
        if (oru_get_property(h, id, &m) != ORU_SUCCESS) return fail("oru_get_property");
        if (m.memory_size == 0) continue;
        owned.push_back(std::make_unique<LowMem>(m.memory_size));
        m = {owned.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
        if (oru_set_property(h, id, &m) != ORU_SUCCESS) return fail("oru_set_property");
    }
    if (oru_apply(h) != ORU_SUCCESS) return fail("oru_apply");
    oru_tensor_info_t ti{}, to{};
    ti.index = 0, ti.input_or_output = ORU_TENSOR_MODEL_INPUT;
    to.index = 0, to.input_or_output = ORU_TENSOR_MODEL_OUTPUT;
    if (oru_get_property(h, ORU_PROP_TENSOR_INFO, &ti) != ORU_SUCCESS ||
        oru_get_property(h, ORU_PROP_TENSOR_INFO, &to) != ORU_SUCCESS)
        return fail("tensor info");
    LowMem in(ti.aligned_size);
    std::memset(in.p, 0, in.n);
    std::memcpy(in.p, input.data(), std::min<size_t>(input.size(), in.n));
    std::unique_ptr<LowMem> out = std::make_unique<LowMem>(to.aligned_size);
    std::memset(out->p, 0, out->n);
    for (int k = 0; k < kCalls; k++) {
        if (k == fresh_at) out = std::make_unique<LowMem>(to.aligned_size);
        if (hostile || k == fresh_at) std::memset(out->p, 0x5A + 0x21 * k, out->n);
        oru_buffer_info_t ib{0, in.p, ti.aligned_size, ti.element_type, ORU_MEM_TYPE_DDR};
        oru_buffer_info_t ob{0, out->p, to.aligned_size, to.element_type, ORU_MEM_TYPE_DDR};
        oru_batch_info_t batch{&ib, 1, &ob, 1};
        if (oru_execute(h, &batch, 1) != ORU_SUCCESS) return fail("oru_execute");
        const uint8_t *o = static_cast<const uint8_t *>(out->p);
        c.outputs.emplace_back(o, o + to.tensor_size);
    }
    if (oru_deinit(h) != ORU_SUCCESS) c.failed = "oru_deinit";
    return c;
}

class RnnState : public testing::TestWithParam<Case> {};

TEST_P(RnnState, EveryCallGivesTheUntouchedHostBytes)
{
    const Case &c = GetParam();
    std::mt19937_64 g(c.seed + 1);
    std::vector<uint8_t> input(static_cast<size_t>(c.S) * kB * c.I);
    for (auto &v : input) v = static_cast<uint8_t>(static_cast<int8_t>(-60 + static_cast<int>(g() % 121)));
    const mw::ModelDesc d = rnn_models::model(c);
    const std::vector<uint8_t> host_bytes = mw::write_model(d).bytes;
    const std::vector<uint8_t> off_bytes = mw::write_model(legacy_diff::offload_form(d)).bytes;
    const int fresh = c.stateful ? 1 : -1;
    const Calls twin = run(host_bytes, input, false, -1);
    ASSERT_EQ(twin.failed, "");
    ASSERT_EQ(twin.outputs.size(), static_cast<size_t>(kCalls));
    const Calls host = run(host_bytes, input, true, fresh);
    const Calls off = run(off_bytes, input, true, fresh);
    ASSERT_EQ(host.failed, "");
    ASSERT_EQ(off.failed, "");
    for (int k = 0; k < kCalls; k++) {
        SCOPED_TRACE(testing::Message() << "call " << k);
        EXPECT_EQ(host.outputs[k], twin.outputs[k]) << "host, output pre-filled";
        EXPECT_EQ(off.outputs[k], twin.outputs[k]) << "legacy offload path";
        EXPECT_GT(std::set<uint8_t>(twin.outputs[k].begin(), twin.outputs[k].end()).size(), 4u);
    }
    // The same input every call: a stateless layer repeats itself, a stateful
    // one moves on from the state it carries.
    if (c.stateful) {
        EXPECT_NE(twin.outputs[0], twin.outputs[1]);
        EXPECT_NE(twin.outputs[1], twin.outputs[2]);
    } else {
        EXPECT_EQ(twin.outputs[0], twin.outputs[1]);
        EXPECT_EQ(twin.outputs[0], twin.outputs[2]);
    }
}

std::vector<Case> cases()
{
    std::vector<Case> v;
    uint64_t seed = 100;
    for (bool lstm : {true, false})
        for (bool stateful : {true, false})
            for (bool reverse : {false, true})
                for (int32_t S : {1, 3})
                    v.push_back({std::string(lstm ? "lstm" : "gru") + (stateful ? "_stateful" : "_stateless") +
                                     (reverse ? "_rev" : "_fwd") + "_s" + std::to_string(S),
                                 lstm, stateful, reverse, S, seed++});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Layers, RnnState, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

}  // namespace
}  // namespace rnn_state

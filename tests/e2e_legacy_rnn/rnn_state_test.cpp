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

namespace rnn_state {
namespace {

namespace mw = oru_model_writer;

constexpr uint32_t kAlign = 64;
constexpr int kCalls = 3;

struct Case {
    const char *name;
    bool lstm, stateful, reverse;
    int32_t S;
    uint64_t seed;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

uint32_t up(uint32_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

template <typename T>
void put(std::vector<uint8_t> &rec, uint32_t offset, T v)
{
    std::memcpy(rec.data() + offset, &v, sizeof(v));
}

struct Builder {
    mw::ModelDesc d;
    uint32_t scratch = 0, persistent = 0;
    std::mt19937_64 g;
    explicit Builder(uint64_t seed) : g(seed) {}

    int16_t add(mw::TensorKind kind, uint32_t flags, std::vector<int32_t> dims, uint32_t type, int16_t zero = 0)
    {
        mw::TensorSpec t;
        t.kind = kind;
        t.flags = flags;
        t.dims = dims;
        t.data_type = type;
        t.zero = zero;
        if (type == ORU_DATA_TYPE_S32) t.min = -32768, t.max = 32767;
        uint64_t n = 1;
        for (int32_t v : dims) n *= static_cast<uint64_t>(v);
        t.size = static_cast<uint32_t>(n * (type == ORU_DATA_TYPE_S32 ? 4 : 1));
        if (kind == mw::TensorKind::kScratch) {
            t.mem_offset = scratch = up(scratch);
            scratch += t.size;
        } else if (kind == mw::TensorKind::kPersistent) {
            t.mem_offset = persistent = up(persistent);
            persistent += t.size;
        }
        if (flags & (ORU_TENSOR_FLAG_MODEL_IO_A | ORU_TENSOR_FLAG_MODEL_IO_B)) t.padding_size = kAlign;
        d.tensors.push_back(t);
        return static_cast<int16_t>(d.tensors.size() - 1);
    }
    int16_t constant(std::vector<int32_t> dims, uint32_t type, const std::vector<uint8_t> &bytes, int16_t zero = 0)
    {
        const int16_t i = add(mw::TensorKind::kConstant, ORU_TENSOR_FLAG_CONSTANT, dims, type, zero);
        mw::place_constant(d, d.tensors[i], bytes, kAlign);
        return i;
    }
    std::vector<uint8_t> s8(uint64_t n, int lim)
    {
        std::vector<uint8_t> v(n);
        for (auto &e : v) e = static_cast<uint8_t>(static_cast<int8_t>(-lim + static_cast<int>(g() % (2 * lim + 1))));
        return v;
    }
    std::vector<uint8_t> s32(uint64_t n, int32_t lim)
    {
        std::vector<uint8_t> v(4 * n);
        for (uint64_t i = 0; i < n; i++)
            put<int32_t>(v, static_cast<uint32_t>(4 * i), -lim + static_cast<int32_t>(g() % (2u * lim + 1u)));
        return v;
    }
};

constexpr int32_t kB = 1, kH = 16, kI = 16;
constexpr int16_t kYZero = 3;

// One layer: x the model input, Y the model output; initial states given
// (drawn away from the zero point), stateful by the layer flag.
mw::ModelDesc model(const Case &c)
{
    Builder m(c.seed);
    const int32_t G = (c.lstm ? 4 : 3) * kH;
    const int16_t x = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION | ORU_TENSOR_FLAG_MODEL_IO_A,
                            {c.S, kB, kI}, ORU_DATA_TYPE_S8);
    const int16_t w = m.constant({1, G, kI}, ORU_DATA_TYPE_S8, m.s8(static_cast<uint64_t>(G) * kI, 40));
    const int16_t r = m.constant({1, G, kH}, ORU_DATA_TYPE_S8, m.s8(static_cast<uint64_t>(G) * kH, 40));
    const int16_t bw = m.constant({1, G}, ORU_DATA_TYPE_S32, m.s32(G, 3000));
    const int16_t br = m.constant({1, G}, ORU_DATA_TYPE_S32, m.s32(G, 3000));
    // Initial h around 40 above Y's zero point: none of it is the zero point.
    std::vector<uint8_t> h0 = m.s8(kB * kH, 20);
    for (auto &v : h0) v = static_cast<uint8_t>(static_cast<int8_t>(v) + 40 + (static_cast<int8_t>(v) == -40));
    const int16_t init_h = m.constant({1, kB, kH}, ORU_DATA_TYPE_S8, h0, kYZero);
    const int16_t y = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION | ORU_TENSOR_FLAG_MODEL_IO_B,
                            {c.S, 1, kB, kH}, ORU_DATA_TYPE_S8, kYZero);
    mw::LayerSpec l;
    l.flags = c.stateful ? ORU_LAYER_FLAG_STATEFUL : 0;
    std::vector<uint8_t> rec;
    const int32_t scale = 3, shift = 15, scale_w = 300, scale_r = 300, q_acc = 20, q_nl = 15;
    if (c.lstm) {
        std::vector<uint8_t> c0 = m.s32(kB * kH, 1 << 19);
        for (size_t i = 0; i < c0.size(); i += 4) c0[i] |= 1;  // odd: never 0
        const int16_t init_c = m.constant({1, kB, kH}, ORU_DATA_TYPE_S32, c0);
        const int16_t cell =
            m.add(mw::TensorKind::kPersistent, ORU_TENSOR_FLAG_PERSISTENT, {1, kB, kH}, ORU_DATA_TYPE_S32);
        const int16_t sw = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {kB, G}, ORU_DATA_TYPE_S32);
        const int16_t sr = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {kB, G}, ORU_DATA_TYPE_S32);
        const int16_t o32 =
            m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {c.S, 1, kB, kH}, ORU_DATA_TYPE_S32);
        l.type = ORU_LAYER_TYPE_LSTM;
        l.inputs = {x, w, r, bw, br, init_h, init_c, -1, cell, sw, sr, o32, -1};
        l.outputs = {y, -1, -1};
        rec.assign(LSTM_OFFLINE_SIZE, 0);
        put<uint16_t>(rec, LSTM_OFFLINE_NUM_NODES, static_cast<uint16_t>(kH));
        put<uint16_t>(rec, LSTM_OFFLINE_NUM_INPUTS, static_cast<uint16_t>(kI));
        const uint32_t dir = c.reverse ? LSTM_DIR_REVERSE : LSTM_DIR_FORWARD;
        put<uint32_t>(rec, LSTM_OFFLINE_PARAMS,
                      static_cast<uint32_t>(shift) | static_cast<uint32_t>(q_acc) << 15 |
                          static_cast<uint32_t>(q_nl) << 20 | dir << 25);
        put<int16_t>(rec, LSTM_OFFLINE_SCALE, static_cast<int16_t>(scale));
        put<int16_t>(rec, LSTM_OFFLINE_SCALE_W, static_cast<int16_t>(scale_w));
        put<int16_t>(rec, LSTM_OFFLINE_SCALE_R, static_cast<int16_t>(scale_r));
    } else {
        const int16_t gx = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {kB, G}, ORU_DATA_TYPE_S32);
        const int16_t gh = m.add(mw::TensorKind::kScratch, ORU_TENSOR_FLAG_ACTIVATION, {kB, G}, ORU_DATA_TYPE_S32);
        const int16_t o32 =
            m.add(mw::TensorKind::kPersistent, ORU_TENSOR_FLAG_PERSISTENT, {1, 1, kB, kH}, ORU_DATA_TYPE_S32);
        l.type = ORU_LAYER_TYPE_GRU;
        l.inputs = {x, w, bw, r, br, init_h, gx, gh, o32};
        l.outputs = {y, -1};
        rec.assign(GRU_OFFLINE_SIZE, 0);
        put<uint16_t>(rec, GRU_OFFLINE_NUM_NODES, static_cast<uint16_t>(kH));
        put<uint16_t>(rec, GRU_OFFLINE_NUM_INPUTS, static_cast<uint16_t>(kI));
        put<int16_t>(rec, GRU_OFFLINE_SCALE, static_cast<int16_t>(scale));
        put<int16_t>(rec, GRU_OFFLINE_SCALE_W, static_cast<int16_t>(scale_w));
        put<int16_t>(rec, GRU_OFFLINE_SCALE_R, static_cast<int16_t>(scale_r));
        // The initial h in the 32-bit state's Q (20): 2^20 per step of h, over 2^7.
        put<uint16_t>(rec, GRU_OFFLINE_SCALE_INIT_H, 8192);
        put<uint32_t>(rec, GRU_OFFLINE_PARAMS,
                      static_cast<uint32_t>(shift) | 0u << 15 | static_cast<uint32_t>(q_acc) << 20 |
                          static_cast<uint32_t>(q_nl) << 25);
        put<uint8_t>(rec, GRU_OFFLINE_FLAGS,
                     static_cast<uint8_t>((c.reverse ? GRU_DIR_REVERSE : GRU_DIR_FORWARD) | GRU_LINEAR_BEFORE_RESET));
    }
    l.body.assign(rec.begin() + mw::kLayerHeadSize, rec.end());
    m.d.layers.push_back(l);
    m.d.model_inputs = {x};
    m.d.model_outputs = {y};
    m.d.scratch_mem_size = up(m.scratch);
    m.d.persistent_mem_size = up(m.persistent);
    return m.d;
}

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
    std::vector<uint8_t> input(static_cast<size_t>(c.S) * kB * kI);
    for (auto &v : input) v = static_cast<uint8_t>(static_cast<int8_t>(-60 + static_cast<int>(g() % 121)));
    const mw::ModelDesc d = model(c);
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
    static const char *names[] = {"lstm", "gru"};
    std::vector<Case> v;
    static std::vector<std::string> keep;
    uint64_t seed = 100;
    for (bool lstm : {true, false})
        for (bool stateful : {true, false})
            for (bool reverse : {false, true})
                for (int32_t S : {1, 3}) {
                    keep.push_back(std::string(names[lstm ? 0 : 1]) + (stateful ? "_stateful" : "_stateless") +
                                   (reverse ? "_rev" : "_fwd") + "_s" + std::to_string(S));
                    v.push_back({nullptr, lstm, stateful, reverse, S, seed++});
                }
    for (size_t i = 0; i < v.size(); i++) v[i].name = keep[i].c_str();
    return v;
}

INSTANTIATE_TEST_SUITE_P(Layers, RnnState, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace rnn_state

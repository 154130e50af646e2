// The cores' memory guard seen from the public API: a dense network applied
// through oru_init / oru_apply with every buffer from the low-memory allocator
// at exactly its size runs once; then one committed node configuration of its
// first layer (with the per-node address record the driver's translation
// reads) is pointed at a canary block the test owns and nobody registered, as
// a fault that got past the load-time checks would. The next oru_execute must
// fail with the layer's line, the canary must be untouched byte for byte, and
// the run's other buffers (input and output ports, the model with its
// weights) must be as they were. The node is found in the caller's memory,
// where the HAL carved it: no test hook in the runtime, adaptor or HAL.
// The same node's output pointed into the instance's own memory that its jobs
// may only read or must not touch (the model's constants, the node
// configurations, the model's runtime block, the HAL's per-node records) is
// refused in the same way, with the model buffer unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "accmem.h"
#include "e2e_harness.h"
#include "kesu_driver_types.h"
#include "kesu_hw_cfg_intf.h"
#include "oru_model_format.h"
#include "oru_property.h"

namespace {

namespace mw = oru_model_writer;
using namespace vadmodel;

constexpr uint8_t kCanary = 0xA5;
constexpr size_t kCanaryBytes = 8192;
constexpr uint32_t kInitNoLayerLinking = 1u << 3;

uint32_t addr32(const void *p)
{
    uint32_t a = 0;
    EXPECT_EQ(accmem_to_addr32(p, &a), 0);
    return a;
}

// One instance with every buffer its own exactly-sized low-memory block.
struct Instance {
    std::unique_ptr<mw::ModelBuffer> model;
    oruh_t h = nullptr;
    std::vector<std::unique_ptr<e2e::LowMem>> mem;  // scratch, persistent
    std::unique_ptr<e2e::LowMem> in, out;
    oru_buffer_info_t ports[2] = {};

    ~Instance()
    {
        if (h != nullptr) oru_deinit(h);
    }

    void init(const std::vector<uint8_t> &bytes, uint32_t init_flags)
    {
        model = std::make_unique<mw::ModelBuffer>(bytes, 0, 256);
        oru_memory_info_t info{model->data(), model->size(), ORU_MEM_TYPE_DDR};
        ASSERT_EQ(oru_init(&h, &info, init_flags), ORU_SUCCESS);
        for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
            oru_memory_info_t m{};
            ASSERT_EQ(oru_get_property(h, id, &m), ORU_SUCCESS);
            if (m.memory_size == 0) continue;
            mem.push_back(std::make_unique<e2e::LowMem>(m.memory_size, 64));
            m = {mem.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
            ASSERT_EQ(oru_set_property(h, id, &m), ORU_SUCCESS);
        }
        ASSERT_EQ(oru_apply(h), ORU_SUCCESS);
        for (uint32_t dir : {uint32_t(ORU_TENSOR_MODEL_INPUT), uint32_t(ORU_TENSOR_MODEL_OUTPUT)}) {
            oru_tensor_info_t t{};
            t.input_or_output = dir;
            ASSERT_EQ(oru_get_property(h, ORU_PROP_TENSOR_INFO, &t), ORU_SUCCESS);
            auto &b = dir == ORU_TENSOR_MODEL_INPUT ? in : out;
            b = std::make_unique<e2e::LowMem>(t.aligned_size, 64);
            ports[dir] = {0, b->p, t.aligned_size, t.element_type, ORU_MEM_TYPE_DDR};
        }
    }

    ORU_RESULT execute()
    {
        oru_batch_info_t batch{&ports[0], 1, &ports[1], 1};
        return oru_execute(h, &batch, 1);
    }
};

// A per-node address record in the caller's memory: its configuration
// pointer names a 64-byte aligned node configuration whose address fields
// hold the record's addresses (the driver's translation wrote them there).
struct FoundNode {
    kesu_config_virt_addr_info_t *rec = nullptr;
    Kesu_HW_Config_V6 *cfg = nullptr;
};

bool inside(const void *p, size_t n, const uint8_t *base, size_t size)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return b >= base && b < base + size && n <= size_t(base + size - b);
}

// The record of the node that reads the model input from its first byte (the
// first node of the first layer), searched for in `areas`.
FoundNode find_first_node(const std::vector<std::pair<uint8_t *, size_t>> &areas, uint32_t input_addr)
{
    for (const auto &[base, size] : areas) {
        for (size_t at = 0; at + sizeof(kesu_config_virt_addr_info_t) <= size; at += 8) {
            auto *rec = reinterpret_cast<kesu_config_virt_addr_info_t *>(base + at);
            Kesu_HW_Config_V6 *cfg = rec->config_ptr;
            if (reinterpret_cast<uintptr_t>(cfg) % 64 != 0) continue;
            if (rec->inputAddr != input_addr) continue;
            bool known = false;
            for (const auto &[b, s] : areas) known = known || inside(cfg, sizeof(*cfg), b, s);
            if (!known) continue;
            if (hw_cfg_get_in_addr(cfg) != rec->inputAddr || hw_cfg_get_out_addr(cfg) != rec->outputAddr) continue;
            return {rec, cfg};
        }
    }
    return {};
}

struct Redirect {
    const char *name;
    uint32_t (*get)(const Kesu_HW_Config_V6 *);
    HAL_RESULT (*set)(hw_cfg_t, uint64_t);
    uint32_t kesu_config_virt_addr_info_t::*addr;
    const char *transfer;  // the walker's name of the refused transfer
};

const Redirect kRedirects[] = {
    {"output", hw_cfg_get_out_addr, hw_cfg_set_out_addr, &kesu_config_virt_addr_info_t::outputAddr, "output transfer"},
    {"input", hw_cfg_get_in_addr, hw_cfg_set_in_addr, &kesu_config_virt_addr_info_t::inputAddr, "input transfer"},
    {"weights", hw_cfg_get_wgt_addr, hw_cfg_set_wgt_addr, &kesu_config_virt_addr_info_t::weightAddr,
     "weight transfer"},
};

// Runs the model once, redirects one address of its first node into the
// canary, and checks that the next run fails and touches nothing; then puts
// the address back and checks that the instance runs as before.
void expect_guarded(const std::vector<uint8_t> &model, const std::vector<uint8_t> &input, const char *layer_line,
                    uint32_t init_flags = 0)
{
    for (const Redirect &r : kRedirects) {
        SCOPED_TRACE(r.name);
        Instance inst;
        inst.init(model, init_flags);
        if (testing::Test::HasFatalFailure()) return;
        ASSERT_LE(input.size(), inst.ports[0].buffer_size);
        std::memcpy(inst.in->p, input.data(), input.size());
        ASSERT_EQ(inst.execute(), ORU_SUCCESS);
        const std::vector<uint8_t> good(inst.out->bytes(), inst.out->bytes() + inst.out->size);

        std::vector<std::pair<uint8_t *, size_t>> areas = {{inst.model->data(), inst.model->size()}};
        for (const auto &m : inst.mem) areas.emplace_back(m->bytes(), m->size);
        const FoundNode node = find_first_node(areas, addr32(inst.in->p));
        ASSERT_NE(node.rec, nullptr) << "no committed node reads the model input";
        if (r.addr == &kesu_config_virt_addr_info_t::weightAddr) {
            ASSERT_NE(node.rec->weightAddr, 0u) << "the node has no weights";
        }

        e2e::LowMem canary(kCanaryBytes, 64);
        std::memset(canary.p, kCanary, kCanaryBytes);
        const uint32_t stray = addr32(canary.bytes() + kCanaryBytes / 4);
        const uint32_t old_rec = node.rec->*r.addr;
        const uint32_t old_cfg = r.get(node.cfg);
        ASSERT_EQ(old_cfg, old_rec);
        node.rec->*r.addr = stray;
        ASSERT_EQ(r.set(node.cfg, stray), HAL_SUCCESS);

        // Everything the run may not change, after the change.
        std::memset(inst.out->p, 0x5A, inst.out->size);
        const std::vector<uint8_t> in_before(inst.in->bytes(), inst.in->bytes() + inst.in->size);
        const std::vector<uint8_t> model_before(inst.model->data(), inst.model->data() + inst.model->size());

        testing::internal::CaptureStdout();
        const ORU_RESULT rc = inst.execute();
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(rc, ORU_SUCCESS) << log;
        EXPECT_NE(log.find(layer_line), std::string::npos) << log;
        EXPECT_NE(log.find(std::string(r.transfer) + " of"), std::string::npos) << log;
        EXPECT_NE(log.find("lies outside the job's memory"), std::string::npos) << log;
        size_t touched = 0;
        for (size_t i = 0; i < kCanaryBytes; ++i) touched += canary.bytes()[i] != kCanary;
        EXPECT_EQ(touched, 0u) << "canary bytes changed";
        EXPECT_TRUE(std::equal(in_before.begin(), in_before.end(), inst.in->bytes())) << "input port changed";
        for (size_t i = 0; i < inst.out->size; ++i) {
            ASSERT_EQ(inst.out->bytes()[i], 0x5A) << "output port byte " << i << " changed";
        }
        EXPECT_TRUE(std::equal(model_before.begin(), model_before.end(), inst.model->data())) << "model changed";

        // Put back, the same instance runs as before.
        node.rec->*r.addr = old_rec;
        ASSERT_EQ(r.set(node.cfg, old_cfg), HAL_SUCCESS);
        std::memcpy(inst.in->p, input.data(), input.size());
        testing::internal::CaptureStdout();
        const ORU_RESULT again = inst.execute();
        const std::string log2 = testing::internal::GetCapturedStdout();
        EXPECT_EQ(again, ORU_SUCCESS) << log2;
        EXPECT_TRUE(std::equal(good.begin(), good.end(), inst.out->bytes())) << "the restored run differs";
    }
}

// Where a redirected output is pointed in the instance's own memory: places
// the jobs may read or that the runtime and the HAL keep for themselves.
enum class Target { kConstants, kNodeConfigs, kRuntimeBlock, kHalRecords };

struct TargetCase {
    const char *name;
    Target target;
};

const TargetCase kTargets[] = {
    {"the model's constant data", Target::kConstants},
    {"the node configurations", Target::kNodeConfigs},
    {"the model's runtime block", Target::kRuntimeBlock},
    {"the HAL's per-node records", Target::kHalRecords},
};

uint8_t *align_down16(uint8_t *p) { return reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(15)); }

// Runs the model once, then points the output of its first node at each
// target in turn: the next run fails with the layer's line, refused by the
// guard before a byte moves, and the model buffer (constants, node
// configurations, runtime block) is unchanged byte for byte.
void expect_own_memory_guarded(const std::vector<uint8_t> &model, const std::vector<uint8_t> &input,
                               const char *layer_line, uint32_t init_flags = 0)
{
    for (const TargetCase &tc : kTargets) {
        SCOPED_TRACE(tc.name);
        Instance inst;
        inst.init(model, init_flags);
        if (testing::Test::HasFatalFailure()) return;
        std::memcpy(inst.in->p, input.data(), input.size());
        ASSERT_EQ(inst.execute(), ORU_SUCCESS);

        std::vector<std::pair<uint8_t *, size_t>> areas = {{inst.model->data(), inst.model->size()}};
        for (const auto &m : inst.mem) areas.emplace_back(m->bytes(), m->size);
        const FoundNode node = find_first_node(areas, addr32(inst.in->p));
        ASSERT_NE(node.rec, nullptr) << "no committed node reads the model input";

        uint8_t *target = nullptr;
        const auto section = [&](uint32_t type) -> uint8_t * {
            // The model lies at the start of its buffer; walk its section table.
            const uint8_t *m = inst.model->data();
            uint32_t n = 0;
            std::memcpy(&n, m + offsetof(oru_model_header, section_num), 4);
            for (uint32_t i = 0; i < n; ++i) {
                oru_section_header h{};
                std::memcpy(&h, m + sizeof(oru_model_header) + i * sizeof(h), sizeof(h));
                if (h.type == type && h.data_size != 0) return inst.model->data() + h.data_offset;
            }
            return nullptr;
        };
        switch (tc.target) {
        case Target::kConstants: target = section(ORU_SECTION_TYPE_TENSOR_DATA); break;
        case Target::kNodeConfigs: target = reinterpret_cast<uint8_t *>(node.cfg); break;
        case Target::kRuntimeBlock: target = section(ORU_SECTION_TYPE_RUNTIME_INFO); break;
        case Target::kHalRecords: target = reinterpret_cast<uint8_t *>(node.rec); break;
        }
        ASSERT_NE(target, nullptr);
        target = align_down16(target);
        const uint32_t stray = addr32(target);
        node.rec->outputAddr = stray;
        ASSERT_EQ(hw_cfg_set_out_addr(node.cfg, stray), HAL_SUCCESS);

        std::memcpy(inst.in->p, input.data(), input.size());
        std::memset(inst.out->p, 0x5A, inst.out->size);
        const std::vector<uint8_t> model_before(inst.model->data(), inst.model->data() + inst.model->size());
        const std::vector<uint8_t> cfg_before(reinterpret_cast<uint8_t *>(node.cfg),
                                              reinterpret_cast<uint8_t *>(node.cfg) + sizeof(*node.cfg));
        testing::internal::CaptureStdout();
        const ORU_RESULT rc = inst.execute();
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(rc, ORU_SUCCESS) << log;
        EXPECT_NE(log.find(layer_line), std::string::npos) << log;
        EXPECT_NE(log.find("output transfer of"), std::string::npos) << log;
        const bool refused = log.find("lies outside the job's memory") != std::string::npos ||
                             log.find("would write memory the job may only read") != std::string::npos;
        EXPECT_TRUE(refused) << log;
        EXPECT_TRUE(std::equal(model_before.begin(), model_before.end(), inst.model->data())) << "model changed";
        EXPECT_TRUE(std::equal(cfg_before.begin(), cfg_before.end(), reinterpret_cast<uint8_t *>(node.cfg)))
            << "node configuration changed";
        for (size_t i = 0; i < inst.out->size; ++i) {
            ASSERT_EQ(inst.out->bytes()[i], 0x5A) << "output port byte " << i << " changed";
        }
    }
}

// A two-layer dense network: s16 input, s8 weights.
DenseNet guard_net(std::mt19937_64 &g)
{
    e2e::NetShape s;
    s.N = 8;
    s.K = 64;
    s.in_type = kElemS16;
    s.M = {32, 16};
    s.wgt_type = {kElemS8, kElemS8};
    s.out_type = {kElemS16, kElemS16};
    return e2e::random_net(s, g);
}

TEST(MemoryGuardApi, PrecompiledNodeOutsideEveryBufferFailsTheRunAndTouchesNothing)
{
    std::mt19937_64 g(4242);
    const DenseNet net = guard_net(g);
    mw::ModelDesc d;
    ASSERT_EQ(accel_model_desc(net, &d), 0);
    expect_guarded(mw::write_model(d).bytes, e2e::random_input(net, g), "Failed to execute layer 0 on kesu");
}

TEST(MemoryGuardApi, LegacyNodeOutsideEveryBufferFailsTheRunAndTouchesNothing)
{
    std::mt19937_64 g(4243);
    const DenseNet net = guard_net(g);
    // Without layer linking: a linked first layer hands its output to the
    // next through the core's unified buffer, with no output address at all.
    expect_guarded(mw::write_model(legacy_model_desc(net)).bytes, e2e::random_input(net, g),
                   "Failed to execute layer 0 on kesu", kInitNoLayerLinking);
}

TEST(MemoryGuardApi, PrecompiledNodeWritingTheInstancesOwnMemoryFailsTheRunAndTouchesNothing)
{
    std::mt19937_64 g(4244);
    const DenseNet net = guard_net(g);
    mw::ModelDesc d;
    ASSERT_EQ(accel_model_desc(net, &d), 0);
    expect_own_memory_guarded(mw::write_model(d).bytes, e2e::random_input(net, g), "Failed to execute layer 0 on kesu");
}

TEST(MemoryGuardApi, LegacyNodeWritingTheInstancesOwnMemoryFailsTheRunAndTouchesNothing)
{
    std::mt19937_64 g(4245);
    const DenseNet net = guard_net(g);
    expect_own_memory_guarded(mw::write_model(legacy_model_desc(net)).bytes, e2e::random_input(net, g),
                              "Failed to execute layer 0 on kesu", kInitNoLayerLinking);
}

}  // namespace

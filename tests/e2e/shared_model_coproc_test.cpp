// Two live instances of a precompiled model on one model buffer, one asking
// for a coprocessor and one not. The instance that owns the model buffer runs
// the model's own node configurations, and its HAL client writes into them the
// addresses of what it carves (its coprocessor packets among them); an
// instance started later copies those configurations as its own. Each must
// apply and give the same bytes as an instance alone, in either order (the
// second instance used to inherit the first's completion-record enable bit
// and be refused at apply: "[0]CoProc write va==0").
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "oru_api.h"
#include "oru_property.h"

namespace shared_model_coproc {
namespace {

namespace mw = oru_model_writer;
using namespace vadmodel;

constexpr uint32_t kAllocCoproc = 0x100;  // ORU_INIT_FLAG_ALLOC_COPROC

// One instance on a model buffer it may share, every buffer its own
// exactly-sized low-memory block.
struct SharedInstance {
    oruh_t h = nullptr;
    std::vector<std::unique_ptr<e2e::LowMem>> mem;
    std::unique_ptr<e2e::LowMem> in, out;
    oru_buffer_info_t ports[2] = {};

    ~SharedInstance()
    {
        if (h != nullptr) oru_deinit(h);
    }

    // oru_init .. oru_apply; the first result that is not ORU_SUCCESS.
    int start(mw::ModelBuffer &model, uint32_t flags)
    {
        oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
        int r = oru_init(&h, &info, flags);
        if (r != ORU_SUCCESS) return r;
        for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
            oru_memory_info_t m{};
            if ((r = oru_get_property(h, id, &m)) != ORU_SUCCESS) return r;
            if (m.memory_size == 0) continue;
            mem.push_back(std::make_unique<e2e::LowMem>(m.memory_size, 64));
            m = {mem.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
            if ((r = oru_set_property(h, id, &m)) != ORU_SUCCESS) return r;
        }
        if ((r = oru_apply(h)) != ORU_SUCCESS) return r;
        for (uint32_t dir : {uint32_t(ORU_TENSOR_MODEL_INPUT), uint32_t(ORU_TENSOR_MODEL_OUTPUT)}) {
            oru_tensor_info_t t{};
            t.input_or_output = dir;
            if ((r = oru_get_property(h, ORU_PROP_TENSOR_INFO, &t)) != ORU_SUCCESS) return r;
            auto &b = dir == ORU_TENSOR_MODEL_INPUT ? in : out;
            b = std::make_unique<e2e::LowMem>(t.aligned_size, 64);
            ports[dir] = {0, b->p, t.aligned_size, t.element_type, ORU_MEM_TYPE_DDR};
        }
        return ORU_SUCCESS;
    }

    int run(const std::vector<uint8_t> &input, std::vector<uint8_t> *output)
    {
        std::memset(in->p, 0, in->size);
        std::memcpy(in->p, input.data(), std::min(input.size(), in->size));
        std::memset(out->p, 0x5A, out->size);
        oru_batch_info_t batch{&ports[0], 1, &ports[1], 1};
        const int r = oru_execute(h, &batch, 1);
        output->assign(out->bytes(), out->bytes() + out->size);
        return r;
    }
};

TEST(SharedModelCoproc, InstancesWithAndWithoutACoprocessorShareOneModelBuffer)
{
    std::mt19937_64 g(95);
    const DenseNet net = e2e::random_net({8, 48, kElemS16, {40, 24}, {kElemS8, kElemS8}, {kElemS16, kElemU8}}, g);
    mw::ModelDesc d;
    std::string why;
    ASSERT_EQ(accel_model_desc(net, &d, &why), 0) << why;
    const std::vector<uint8_t> bytes = mw::write_model(d).bytes;
    const std::vector<uint8_t> input = e2e::random_input(net, g);
    std::vector<uint8_t> want;
    ASSERT_EQ(e2e::run_runtime(bytes, input, &want), 0);
    const uint32_t orders[][2] = {{kAllocCoproc, 0}, {0, kAllocCoproc}};
    for (const auto &flags : orders) {
        SCOPED_TRACE("first instance's flags " + std::to_string(flags[0]) + ", second's " + std::to_string(flags[1]));
        mw::ModelBuffer model(bytes, 0, 256);
        SharedInstance a, b;
        ASSERT_EQ(a.start(model, flags[0]), ORU_SUCCESS);
        ASSERT_EQ(b.start(model, flags[1]), ORU_SUCCESS);
        for (SharedInstance *i : {&a, &b, &a}) {
            std::vector<uint8_t> got;
            ASSERT_EQ(i->run(input, &got), ORU_SUCCESS);
            got.resize(want.size());
            EXPECT_TRUE(got == want);
        }
    }
}

}  // namespace
}  // namespace shared_model_coproc

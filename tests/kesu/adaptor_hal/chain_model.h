// Models of precompiled accelerator layers for the adaptor's HAL-call tests,
// written by the model writer: a chain of HW_JOB layers (each its own op of one
// node), optionally with NO_OP layers between them, from the model input to
// the model output through one scratch tensor per layer;
// the adaptor state of an instance's layer; the tests' common fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kesu_fake_driver.h"
#include "kesu_fake_hal.h"
#include "oru_hw_layer.h"
#include "oru_model_writer.h"
#include "oru_test_instance.h"

namespace chain_model {

namespace mw = oru_model_writer;

constexpr uint32_t kTensorBytes = 256;
constexpr uint32_t kLayerNoOp = 20;
constexpr uint32_t kLayerHwJob = 72;

enum class Kind { kHw, kNoOp, kSkippableNoOp };

struct Item {
    Kind kind = Kind::kHw;
    // Linking rule of a HW_JOB layer's record (0: never the first of a pair).
    uint32_t link_type = FLAG_HW_LINKING_WITHOUT_LOOPBACK;
};

inline mw::TensorSpec tensor(mw::TensorKind kind, uint32_t flags, uint32_t offset)
{
    mw::TensorSpec t;
    t.kind = kind;
    t.flags = flags;
    t.dims = {4, 64};
    t.mem_offset = offset;
    t.size = kTensorBytes;
    return t;
}

// Layer i reads tensor i (0: the model input) and writes tensor i + 1 (the last:
// the model output), which lies on tensor i's bytes behind a skippable NO_OP;
// each HW_JOB layer also reads its constant weights.
inline mw::ModelDesc model(const std::vector<Item> &items)
{
    mw::HalSpec hal;
    for (const Item &it : items) {
        if (it.kind == Kind::kHw) {
            hal.ops.push_back(mw::HalOpSpec{});
        }
    }
    mw::VotingCycles v;
    v.mac_counts = {512};
    v.bus_util = {0.5f};
    v.cycles = {2.5e6f};
    hal.voting = v;

    mw::ModelDesc d;
    d.kesu_version = 6;
    d.model_name = "adaptor_chain";
    const uint32_t n = static_cast<uint32_t>(items.size());
    d.scratch_mem_size = kTensorBytes * (n + 1);
    d.platform_info = oru_test::platform_512();
    for (uint32_t i = 0; i <= n; ++i) {
        uint32_t flags = 0x4;
        flags |= i == 0 ? ORU_TENSOR_FLAG_MODEL_IO_A : 0u;
        flags |= i == n ? ORU_TENSOR_FLAG_MODEL_IO_B : 0u;
        // The loop skips a skippable NO_OP, so its output is a view of its
        // input: the same bytes.
        const bool view = i > 0 && items[i - 1].kind == Kind::kSkippableNoOp;
        const uint32_t offset = view ? d.tensors.back().mem_offset : kTensorBytes * i;
        d.tensors.push_back(tensor(mw::TensorKind::kScratch, flags, offset));
    }
    uint32_t op = 0;
    for (uint32_t i = 0; i < n; ++i) {
        mw::LayerSpec l;
        l.inputs = {static_cast<int16_t>(i)};
        l.outputs = {static_cast<int16_t>(i + 1)};
        if (items[i].kind == Kind::kHw) {
            const auto weights = static_cast<int16_t>(d.tensors.size());
            d.tensors.push_back(tensor(mw::TensorKind::kConstant, 0x1, kTensorBytes * op));
            l.type = kLayerHwJob;
            l.flags = ORU_LAYER_FLAG_OFFLOAD;
            l.body = mw::hw_job_layer_body(hal, op, 50 /* GEMM */, items[i].link_type);
            l.inputs.push_back(weights);
            ++op;
        } else {
            l.type = kLayerNoOp;
            l.flags = items[i].kind == Kind::kSkippableNoOp ? ORU_LAYER_FLAG_OFFLOAD | ORU_LAYER_FLAG_NO_OP_SKIPPABLE
                                                            : 0u;
        }
        d.layers.push_back(l);
    }
    d.tensor_data.assign(kTensorBytes * op + 64, 0);
    d.model_inputs = {0};
    d.model_outputs = {static_cast<int16_t>(n)};
    d.runtime_info_size = 1024;
    d.section_alignment = 64;  // the accelerator reads the constants from a 64-byte boundary
    d.hal = hal;
    return d;
}

using oru_test::Instance;

// The adaptor state of accelerator layer `i` of an instance.
inline const adaptor_op_ctx_new_t &op_ctx(const Instance &inst, int32_t i)
{
    return reinterpret_cast<const HwOp *>(inst.layer(i))->adaptor_context;
}

// Tests over the recording HAL and the fake driver: both start and end clean.
class FakeHalTest : public testing::Test {
protected:
    void SetUp() override
    {
        kesu_fake_driver::reset();
        kesu_fake_hal::reset();
    }
    void TearDown() override
    {
        kesu_fake_driver::reset();
        kesu_fake_hal::reset();
    }
};

}  // namespace chain_model

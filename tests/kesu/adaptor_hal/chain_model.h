// Models of precompiled accelerator layers for the adaptor's HAL-call tests,
// written by the model writer: a chain of HW_JOB layers (each its own op of one
// node), optionally with NO_OP layers between them, from the model input to
// the model output through one scratch tensor per layer; and an instance of
// such a model with its buffers in low memory, run through the Oru API.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "accmem.h"
#include "brell_ctx.h"
#include "oru_api.h"
#include "oru_handle.h"
#include "oru_hw_layer.h"
#include "oru_model_writer.h"
#include "oru_property.h"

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
// the model output); each HW_JOB layer also reads its constant weights.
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
    mw::PlatformInfo p;
    p.kesu_version = 6;
    p.mac_count = 512;
    p.input_tcm_size = 16;
    p.weight_tcm_size = 16;
    p.output_tcm_size = 16;
    d.platform_info = p;
    for (uint32_t i = 0; i <= n; ++i) {
        uint32_t flags = 0x4;
        flags |= i == 0 ? ORU_TENSOR_FLAG_MODEL_IO_A : 0u;
        flags |= i == n ? ORU_TENSOR_FLAG_MODEL_IO_B : 0u;
        d.tensors.push_back(tensor(mw::TensorKind::kScratch, flags, kTensorBytes * i));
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

struct LowBuffer {
    void *ptr;
    explicit LowBuffer(uint32_t n) : ptr(accmem_alloc(n == 0 ? 1 : n, 256)) { memset(ptr, 0, n == 0 ? 1 : n); }
    ~LowBuffer() { accmem_free(ptr); }
    LowBuffer(const LowBuffer &) = delete;
    LowBuffer &operator=(const LowBuffer &) = delete;
};

// The model in low memory and one instance on it; the buffers outlive the
// instance (the HAL client lives in the persistent buffer until deinit).
struct Instance {
    mw::ModelImage image;
    std::unique_ptr<mw::ModelBuffer> model;
    oruh_t handle = nullptr;
    std::unique_ptr<LowBuffer> scratch, persistent;
    std::vector<std::unique_ptr<LowBuffer>> io;

    explicit Instance(const mw::ModelDesc &desc) : image(mw::write_model(desc))
    {
        model = std::make_unique<mw::ModelBuffer>(image.bytes, 0, 256);
    }
    ORU_RESULT init(uint32_t flags = 0)
    {
        oru_memory_info_t info{model->data(), model->size(), ORU_MEM_TYPE_DDR};
        return oru_init(&handle, &info, flags);
    }
    // Sizes and hands over the scratch and persistent buffers.
    ORU_RESULT set_buffers()
    {
        for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
            oru_memory_info_t m{};
            ORU_RESULT ret = oru_get_property(handle, id, &m);
            if (ret != ORU_SUCCESS) {
                return ret;
            }
            auto &owned = id == ORU_PROP_SCRATCH_MEM ? scratch : persistent;
            owned = std::make_unique<LowBuffer>(m.memory_size);
            m = {owned->ptr, m.memory_size, ORU_MEM_TYPE_DDR};
            ret = oru_set_property(handle, id, &m);
            if (ret != ORU_SUCCESS) {
                return ret;
            }
        }
        return ORU_SUCCESS;
    }
    ORU_RESULT apply()
    {
        const ORU_RESULT ret = set_buffers();
        return ret != ORU_SUCCESS ? ret : oru_apply(handle);
    }
    // A new low buffer for a model input or output.
    void *new_io_buffer()
    {
        io.push_back(std::make_unique<LowBuffer>(4096));
        return io.back()->ptr;
    }
    // One batch from `in` to `out`.
    ORU_RESULT execute(void *in, void *out)
    {
        oru_buffer_info_t in_info = {0, in, 4096, ORU_DATA_TYPE_S8, ORU_MEM_TYPE_DDR};
        oru_buffer_info_t out_info = {0, out, 4096, ORU_DATA_TYPE_S8, ORU_MEM_TYPE_DDR};
        oru_batch_info_t batch = {&in_info, 1, &out_info, 1};
        return oru_execute(handle, &batch, 1);
    }
    ORU_RESULT deinit()
    {
        const ORU_RESULT ret = oru_deinit(handle);
        handle = nullptr;
        return ret;
    }
    ~Instance()
    {
        if (handle != nullptr) {
            oru_deinit(handle);
        }
    }
    brell_ctx_t *ctx() const { return oruh_manager_get_oru_instance(handle); }
    oru_op_layer *layer(int32_t i) const { return ctx()->layers->layers[i]; }
    const adaptor_op_ctx_new_t &op_ctx(int32_t i) const { return reinterpret_cast<const HwOp *>(layer(i))->adaptor_context; }
};

}  // namespace chain_model

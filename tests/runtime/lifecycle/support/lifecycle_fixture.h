// Model descriptions, caller buffers and a test fixture shared by the
// lifecycle, memory-plan, relocation and event tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "accmem.h"
#include "brell_ctx.h"
#include "lifecycle_fakes.h"
#include "oru_api.h"
#include "oru_handle.h"
#include "oru_instance.h"
#include "oru_internal.h"
#include "oru_mem_buffer.h"
#include "oru_mem_plan.h"
#include "oru_model_writer.h"

namespace mw = oru_model_writer;

// Sizes of the records the plan lays out, as this build lays them out.
constexpr uint32_t kPtr = sizeof(void *);
constexpr uint32_t kListHead = sizeof(oru_list_interface_t);
constexpr uint32_t kLayerObject = (sizeof(oru_op_layer) + 7u) & ~7u;
constexpr uint32_t kOnlineTensor = sizeof(oru_tensor_online);

inline uint32_t round_up(uint32_t v, uint32_t a)
{
    return (v + a - 1) / a * a;
}

// Two host layers over five tensors, builder 5.5 (host-only), accelerator
// version 6 (alignment unit 64):
//   t0 constant [4] at TENSOR_DATA 0, t1 model input (scratch 0),
//   t2 scratch 64, t3 persistent 0, t4 model output (scratch 128).
//   layer 0 NO_OP  (t1, t0) -> t2
//   layer 1 RELU   (t2, t3) -> t4, absent, t3
inline mw::ModelDesc host_model()
{
    mw::ModelDesc d;
    d.builder_major = 5;
    d.builder_minor = 5;
    d.kesu_version = 6;
    d.model_name = "host_two_layers";
    d.scratch_mem_size = 256;
    d.persistent_mem_size = 64;
    auto tensor = [](mw::TensorKind kind, uint32_t flags, std::vector<int32_t> dims, uint32_t offset,
                     uint32_t size) {
        mw::TensorSpec t;
        t.kind = kind;
        t.flags = flags;
        t.dims = std::move(dims);
        t.mem_offset = offset;
        t.size = size;
        return t;
    };
    d.tensors = {
        tensor(mw::TensorKind::kConstant, 0x1, {4}, 0, 4),
        tensor(mw::TensorKind::kScratch, 0x4 | 0x40000000, {1, 16}, 0, 16),
        tensor(mw::TensorKind::kScratch, 0x4, {1, 16}, 64, 16),
        tensor(mw::TensorKind::kPersistent, 0x80, {1, 8}, 0, 8),
        tensor(mw::TensorKind::kScratch, 0x4 | 0x80000000, {1, 16}, 128, 16),
    };
    d.tensor_data = {1, 2, 3, 4, 5, 6, 7, 8};
    d.layers.resize(2);
    d.layers[0].type = 20;
    d.layers[0].inputs = {1, 0};
    d.layers[0].outputs = {2};
    d.layers[1].type = 2;
    d.layers[1].inputs = {2, 3};
    d.layers[1].outputs = {4, -1, 3};
    d.model_inputs = {1};
    d.model_outputs = {4};
    d.runtime_info_size = 512;
    return d;
}

// The same network flagged for the accelerator (builder 5.5, platform flag bit 0).
inline mw::ModelDesc accelerator_model()
{
    mw::ModelDesc d = host_model();
    d.platform_flag = 0x1;
    return d;
}

// Caller buffers from the low-memory allocator.
struct LowBuffer {
    void *ptr = nullptr;
    uint32_t size = 0;
    LowBuffer() = default;
    explicit LowBuffer(uint32_t n) : ptr(accmem_alloc(n, 64)), size(n) {}
    ~LowBuffer() { accmem_free(ptr); }
    LowBuffer(const LowBuffer &) = delete;
    LowBuffer &operator=(const LowBuffer &) = delete;
    uint8_t *bytes() { return static_cast<uint8_t *>(ptr); }
};

// One model buffer and the instances built on it.
struct ModelUnderTest {
    mw::ModelImage image;
    std::unique_ptr<mw::ModelBuffer> buffer;
    oru_memory_info_t info{};

    explicit ModelUnderTest(const mw::ModelDesc &desc, uint32_t alignment = 256)
        : image(mw::write_model(desc)), buffer(std::make_unique<mw::ModelBuffer>(image.bytes, 0, alignment))
    {
        info.addr = buffer->data();
        info.memory_size = buffer->size();
        info.memory_type = ORU_MEM_TYPE_DDR;
    }
    uint8_t *section(uint32_t type) { return buffer->model() + image.section_offset(type); }
    oru_model_ctx_t *runtime_block() { return reinterpret_cast<oru_model_ctx_t *>(section(mw::kRuntimeInfo)); }
    oruh_manager_t *table() { return runtime_block()->handle_manager; }
};

struct Instance {
    oruh_t handle = nullptr;
    std::unique_ptr<LowBuffer> scratch;
    std::unique_ptr<LowBuffer> persistent;

    brell_ctx_t *ctx() const { return oruh_manager_get_oru_instance(handle); }

    // Gives both buffers at exactly the size asked for.
    ORU_RESULT give_buffers()
    {
        scratch = std::make_unique<LowBuffer>(oru_get_caller_buffer_size(ctx(), ORU_MEM_BUFFER_TYPE_SCRATCH));
        persistent = std::make_unique<LowBuffer>(oru_get_caller_buffer_size(ctx(), ORU_MEM_BUFFER_TYPE_PERSISTENT));
        oru_memory_info_t s{scratch->ptr, scratch->size, ORU_MEM_TYPE_DDR};
        oru_memory_info_t p{persistent->ptr, persistent->size, ORU_MEM_TYPE_DDR};
        ORU_RESULT ret = oru_set_caller_buffer(ctx(), ORU_MEM_BUFFER_TYPE_SCRATCH, &s);
        if (ret != ORU_SUCCESS) {
            return ret;
        }
        return oru_set_caller_buffer(ctx(), ORU_MEM_BUFFER_TYPE_PERSISTENT, &p);
    }
};

// Installs the fake operator rows and checks that every test leaves the
// registry as it found it.
class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_install();
        registry_before_ = brell_contexts_count();
    }
    void TearDown() override
    {
        fake_uninstall();
        EXPECT_EQ(brell_contexts_count(), registry_before_) << "an instance was left registered";
    }

private:
    uint32_t registry_before_ = 0;
};

// Runs `fn` with standard output captured and returns what it printed.
template <typename Fn>
std::string captured_stdout(Fn fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

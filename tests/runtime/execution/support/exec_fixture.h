// Models, applied instances and caller buffers for the execution and
// property tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "accmem.h"
#include "brell_ctx.h"
#include "exec_fakes.h"
#include "oru_api.h"
#include "oru_event.h"
#include "oru_event_interface.h"
#include "oru_execution.h"
#include "oru_handle.h"
#include "oru_internal.h"
#include "oru_mem_buffer.h"
#include "oru_model_writer.h"
#include "oru_property.h"

namespace mw = oru_model_writer;

inline mw::TensorSpec scratch_tensor(uint32_t flags, std::vector<int32_t> dims, uint32_t offset, uint32_t size)
{
    mw::TensorSpec t;
    t.kind = mw::TensorKind::kScratch;
    t.flags = flags;
    t.dims = std::move(dims);
    t.mem_offset = offset;
    t.size = size;
    return t;
}

inline mw::LayerSpec layer(uint32_t type, std::vector<int16_t> inputs, std::vector<int16_t> outputs,
                           uint32_t flags = 0)
{
    mw::LayerSpec l;
    l.type = type;
    l.flags = flags;
    l.inputs = std::move(inputs);
    l.outputs = std::move(outputs);
    return l;
}

constexpr uint32_t kInputFlags = 0x4 | 0x40000000;
constexpr uint32_t kOutputFlags = 0x4 | 0x80000000;

// Four host layers over s8 [1, 16] tensors in scratch, builder 5.5, accelerator
// version 6 (alignment unit 64), executed in the order 2, 0, 1, 3:
//   t0 model input (scratch 0), t1 (64), t2 (128), t3 model output (192)
//   L0 RELU t0 -> t1; L1 NO_OP flagged skippable t1 -> t2; L2 RELU t0 -> t2;
//   L3 RELU t2 -> t3. Every layer reads only what the caller gives or a layer
//   run before it writes.
inline mw::ModelDesc exec_model()
{
    mw::ModelDesc d;
    d.builder_major = 5;
    d.builder_minor = 5;
    d.kesu_version = 6;
    d.model_name = "exec_four_layers";
    d.scratch_mem_size = 256;
    d.tensors = {
        scratch_tensor(kInputFlags, {1, 16}, 0, 16),
        scratch_tensor(0x4, {1, 16}, 64, 16),
        scratch_tensor(0x4, {1, 16}, 128, 16),
        scratch_tensor(kOutputFlags, {1, 16}, 192, 16),
    };
    d.layers = {
        layer(2, {0}, {1}),
        layer(20, {1}, {2}, 0x100),
        layer(2, {0}, {2}),
        layer(2, {2}, {3}),
    };
    d.model_inputs = {0};
    d.model_outputs = {3};
    d.exec_order = std::vector<int16_t>{2, 0, 1, 3};
    d.runtime_info_size = 512;
    return d;
}

// Caller memory from the low-memory allocator, or from the heap at exactly
// the size asked for (AddressSanitizer then sees any access past its end).
struct LowBuffer {
    void *ptr = nullptr;
    uint32_t size = 0;
    bool heap = false;
    LowBuffer() = default;
    explicit LowBuffer(uint32_t n, uint32_t align = 64, bool from_heap = false)
        : ptr(from_heap ? calloc(1, n == 0 ? 1 : n) : accmem_alloc(n == 0 ? 1 : n, align)), size(n), heap(from_heap)
    {
    }
    ~LowBuffer()
    {
        if (heap) {
            free(ptr);
        } else {
            accmem_free(ptr);
        }
    }
    LowBuffer(const LowBuffer &) = delete;
    LowBuffer &operator=(const LowBuffer &) = delete;
    uint8_t *bytes() { return static_cast<uint8_t *>(ptr); }
};

// A model in its buffer, one instance on it with planned buffers set through
// the buffer properties, applied unless asked otherwise.
struct Applied {
    mw::ModelImage image;
    std::unique_ptr<mw::ModelBuffer> buffer;
    oru_memory_info_t info{};
    oruh_t handle = nullptr;
    std::unique_ptr<LowBuffer> scratch;
    std::unique_ptr<LowBuffer> persistent;

    explicit Applied(const mw::ModelDesc &desc, bool apply = true, bool heap_buffers = false)
        : image(mw::write_model(desc)), buffer(std::make_unique<mw::ModelBuffer>(image.bytes, 0, 256))
    {
        info = {buffer->data(), buffer->size(), ORU_MEM_TYPE_DDR};
        EXPECT_EQ(oru_init(&handle, &info, 0), ORU_SUCCESS);
        if (handle == nullptr) {
            return;
        }
        for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
            oru_memory_info_t m{};
            EXPECT_EQ(oru_get_property(handle, id, &m), ORU_SUCCESS);
            auto &owned = id == ORU_PROP_SCRATCH_MEM ? scratch : persistent;
            owned = std::make_unique<LowBuffer>(m.memory_size, 64, heap_buffers);
            m = {owned->ptr, m.memory_size, ORU_MEM_TYPE_DDR};
            EXPECT_EQ(oru_set_property(handle, id, &m), ORU_SUCCESS);
        }
        if (apply) {
            EXPECT_EQ(oru_apply(handle), ORU_SUCCESS);
        }
    }
    ~Applied()
    {
        if (handle != nullptr) {
            EXPECT_EQ(oru_deinit(handle), ORU_SUCCESS);
        }
    }
    brell_ctx_t *ctx() const { return oruh_manager_get_oru_instance(handle); }
    oru_op_layer *layer_at(int i) const { return ctx()->layers->layers[i]; }
    oru_tensor_online *tensor(uint32_t n) const { return online_tensor_list_get_element_ptr(ctx()->online_tensors, n); }
    uint8_t *model_section(uint32_t type) { return buffer->model() + image.section_offset(type); }
    const oru_event_interface_t *events() const
    {
        return reinterpret_cast<const oru_event_interface_t *>(oru_get_interface(handle, ORU_INTERFACE_EVENT));
    }
    void enable(std::initializer_list<uint32_t> ids) const
    {
        ASSERT_EQ(events()->register_callback(handle, trace_event, nullptr), ORU_SUCCESS);
        for (uint32_t id : ids) {
            ASSERT_EQ(events()->enable_event(handle, id), ORU_SUCCESS);
        }
    }
};

// One batch over caller buffers of the given sizes (one input, one output by
// default), each in its own low-memory block.
struct Batch {
    std::vector<std::unique_ptr<LowBuffer>> owned;
    std::vector<oru_buffer_info_t> inputs;
    std::vector<oru_buffer_info_t> outputs;
    oru_batch_info_t info{};

    Batch() : Batch({16}, {16}) {}
    Batch(std::vector<uint32_t> in_sizes, std::vector<uint32_t> out_sizes)
    {
        for (uint32_t i = 0; i < in_sizes.size(); ++i) {
            owned.push_back(std::make_unique<LowBuffer>(in_sizes[i] + 64));
            inputs.push_back({i, owned.back()->ptr, in_sizes[i], 3, ORU_MEM_TYPE_DDR});
        }
        for (uint32_t i = 0; i < out_sizes.size(); ++i) {
            owned.push_back(std::make_unique<LowBuffer>(out_sizes[i] + 64));
            outputs.push_back({i, owned.back()->ptr, out_sizes[i], 3, ORU_MEM_TYPE_DDR});
        }
        refresh();
    }
    void refresh()
    {
        info = {inputs.data(), static_cast<uint32_t>(inputs.size()), outputs.data(),
                static_cast<uint32_t>(outputs.size())};
    }
    uint8_t *in(size_t i = 0) { return static_cast<uint8_t *>(inputs[i].addr); }
    uint8_t *out(size_t i = 0) { return static_cast<uint8_t *>(outputs[i].addr); }
};

class ExecTest : public ::testing::Test {
protected:
    void SetUp() override { fake_install(); }
    void TearDown() override { fake_uninstall(); }
};

template <typename Fn>
std::string captured_stdout(Fn fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

inline bool contains(const std::string &haystack, const std::string &needle)
{
    return haystack.find(needle) != std::string::npos;
}

inline std::vector<std::string> trace_without(const std::vector<std::string> &trace, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &s : trace) {
        if (s.rfind(prefix, 0) != 0) {
            out.push_back(s);
        }
    }
    return out;
}

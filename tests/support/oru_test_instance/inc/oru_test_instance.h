// One runtime instance of a model written by the model writer, driven through
// the Oru API: the model in low memory, the scratch and persistent buffers
// sized from the instance's properties and allocated low, fresh model I/O
// buffers, and release at the end. The buffers outlive the instance (an
// accelerator client may live in the persistent buffer until deinit).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "accmem.h"
#include "brell_ctx.h"
#include "oru_api.h"
#include "oru_handle.h"
#include "oru_model_writer.h"
#include "oru_property.h"

namespace oru_test {

// Zeroed memory below 4 GB, freed with its owner.
struct LowBuffer {
    void *ptr;
    explicit LowBuffer(uint32_t n) : ptr(accmem_alloc(n == 0 ? 1 : n, 256)) { memset(ptr, 0, n == 0 ? 1 : n); }
    ~LowBuffer() { accmem_free(ptr); }
    LowBuffer(const LowBuffer &) = delete;
    LowBuffer &operator=(const LowBuffer &) = delete;
};

// The accelerator the fake driver describes: one 512-MAC core size with 16 KB
// of each TCM.
inline oru_model_writer::PlatformInfo platform_512()
{
    oru_model_writer::PlatformInfo p;
    p.kesu_version = 6;
    p.mac_count = 512;
    p.input_tcm_size = 16;
    p.weight_tcm_size = 16;
    p.output_tcm_size = 16;
    return p;
}

struct Instance {
    oru_model_writer::ModelImage image;
    std::unique_ptr<oru_model_writer::ModelBuffer> model;
    oruh_t handle = nullptr;
    std::unique_ptr<LowBuffer> scratch, persistent;
    std::vector<std::unique_ptr<LowBuffer>> io;

    explicit Instance(const oru_model_writer::ModelDesc &desc) : image(oru_model_writer::write_model(desc))
    {
        model = std::make_unique<oru_model_writer::ModelBuffer>(image.bytes, 0, 256);
    }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
    ~Instance()
    {
        if (handle != nullptr) {
            oru_deinit(handle);
        }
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
    // A new low buffer of 4096 bytes for a model input or output.
    void *new_io_buffer()
    {
        io.push_back(std::make_unique<LowBuffer>(kIoBytes));
        return io.back()->ptr;
    }
    // One batch of s8 data from `in` to `out` (buffers of new_io_buffer).
    ORU_RESULT execute(void *in, void *out)
    {
        oru_buffer_info_t in_info = {0, in, kIoBytes, ORU_DATA_TYPE_S8, ORU_MEM_TYPE_DDR};
        oru_buffer_info_t out_info = {0, out, kIoBytes, ORU_DATA_TYPE_S8, ORU_MEM_TYPE_DDR};
        oru_batch_info_t batch = {&in_info, 1, &out_info, 1};
        return oru_execute(handle, &batch, 1);
    }
    ORU_RESULT deinit()
    {
        const ORU_RESULT ret = oru_deinit(handle);
        handle = nullptr;
        return ret;
    }
    brell_ctx_t *ctx() const { return oruh_manager_get_oru_instance(handle); }
    oru_op_layer *layer(int32_t i) const { return ctx()->layers->layers[i]; }

    static constexpr uint32_t kIoBytes = 4096;
};

}  // namespace oru_test

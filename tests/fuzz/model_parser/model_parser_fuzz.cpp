// libFuzzer target: arbitrary bytes as a model buffer through the whole public
// API with the real operator tables: init, the buffer sizes and other
// properties, apply with exactly-sized low-memory buffers, the port queries,
// execute twice (the second time over new buffers, so the I/O tensors are
// rebound and the relocation table re-applied), reset and deinit.
//
// Every caller buffer comes from the low-memory allocator at exactly the size
// asked for; the rest of its mapping is poisoned, so AddressSanitizer reports
// any access past the end. Accelerator models meet the test fake of the
// offload manager's driver connection (two cores), in-process.
// Built with -DORU_FUZZ=ON (clang only); scripts/fuzz-model-parser.sh runs it.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "accmem.h"
#include "fake_adaptor.h"
#include "oru_api.h"
#include "oru_event_interface.h"
#include "oru_property.h"

namespace {

// Caller buffers above this are not given: the fuzzer looks for faults, not
// for the largest scratch a header can ask for.
constexpr uint32_t kMaxCallerBuffer = 16u << 20;
constexpr uint32_t kMaxPorts = 16;

// A low-memory block of exactly `size` usable bytes at `align`; the tail of
// its mapping is poisoned until the block is released.
class LowBlock {
public:
    LowBlock(uint32_t size, uint32_t align) : size_(size)
    {
        const size_t mapped = (static_cast<size_t>(size) + 4095u) & ~static_cast<size_t>(4095u);
        ptr_ = static_cast<uint8_t *>(accmem_alloc(mapped == 0 ? 4096 : mapped, align));
        tail_ = (mapped == 0 ? 4096 : mapped) - size;
        if (ptr_ != nullptr) {
            ASAN_POISON_MEMORY_REGION(ptr_ + size, tail_);
        }
    }
    ~LowBlock()
    {
        if (ptr_ != nullptr) {
            ASAN_UNPOISON_MEMORY_REGION(ptr_ + size_, tail_);
            accmem_free(ptr_);
        }
    }
    LowBlock(const LowBlock &) = delete;
    LowBlock &operator=(const LowBlock &) = delete;
    uint8_t *data() const { return ptr_; }
    uint32_t size() const { return size_; }

private:
    uint8_t *ptr_ = nullptr;
    uint32_t size_ = 0;
    size_t tail_ = 0;
};

ORU_RESULT ignore_event(uint32_t, const void *, void *)
{
    return ORU_SUCCESS;
}

// The caller's scratch and persistent buffers at exactly the sizes asked for.
bool give_buffers(oruh_t h, std::vector<std::unique_ptr<LowBlock>> &owned)
{
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        oru_memory_info_t m{};
        if (oru_get_property(h, id, &m) != ORU_SUCCESS || m.memory_size > kMaxCallerBuffer) {
            return false;
        }
        if (m.memory_size == 0) {
            continue;
        }
        owned.push_back(std::make_unique<LowBlock>(m.memory_size, 64));
        if (owned.back()->data() == nullptr) {
            return false;
        }
        m = {owned.back()->data(), m.memory_size, ORU_MEM_TYPE_DDR};
        if (oru_set_property(h, id, &m) != ORU_SUCCESS) {
            return false;
        }
    }
    return true;
}

// Properties a client reads before apply; results are not needed.
void query_properties(oruh_t h)
{
    oru_rt_info_t rt{};
    oru_get_property(h, ORU_PROP_ORURT_INFO, &rt);
    uint32_t alignment = 0;
    oru_get_property(h, ORU_PROP_MODEL_ALIGNMENT, &alignment);
    oru_model_meta_info_t meta{};
    oru_get_property(h, ORU_PROP_MODEL_META_INFO, &meta);
    // The name points into the model: reading it whole catches a name that
    // runs past the buffer.
    const char *name = nullptr;
    if (oru_get_property(h, ORU_PROP_MODEL_NAME, &name) == ORU_SUCCESS && name != nullptr) {
        volatile size_t length = strlen(name);
        (void)length;
    }
    oru_client_perf_config_t perf{10, 1, ORU_CLIENT_PRIORITY_DEFAULT, 0};
    oru_set_property(h, ORU_PROP_CLIENT_PERF_CFG, &perf);
    oru_mla_affinity_t affinity{1, ORU_MLA_AFFINITY_HARD};
    oru_set_property(h, ORU_PROP_MLA_AFFINITY, &affinity);
}

// One batch: a buffer of exactly the reported size per port, inputs filled
// from `fill`. False when the ports cannot be given.
bool make_batch(oruh_t h, const uint8_t *fill, size_t fill_size, std::vector<std::unique_ptr<LowBlock>> &owned,
                std::vector<oru_buffer_info_t> (&entries)[2])
{
    const uint32_t directions[2] = {ORU_TENSOR_MODEL_INPUT, ORU_TENSOR_MODEL_OUTPUT};
    for (int side = 0; side < 2; ++side) {
        oru_ports_info_t ports{directions[side], 0};
        if (oru_get_property(h, ORU_PROP_PORTS_NUM, &ports) != ORU_SUCCESS || ports.size > kMaxPorts) {
            return false;
        }
        for (uint32_t i = 0; i < ports.size; ++i) {
            oru_tensor_info_t t{};
            t.index = i;
            t.input_or_output = directions[side];
            if (oru_get_property(h, ORU_PROP_TENSOR_INFO, &t) != ORU_SUCCESS || t.aligned_size > kMaxCallerBuffer) {
                return false;
            }
            oru_tensor_size_info_t sizes{i, directions[side], 0};
            oru_get_property(h, ORU_PROP_LEGACY_TENSOR_SIZE_INFO, &sizes);
            owned.push_back(std::make_unique<LowBlock>(t.aligned_size, 64));
            LowBlock &b = *owned.back();
            if (b.data() == nullptr) {
                return false;
            }
            for (uint32_t k = 0; k < b.size() && fill_size > 0; ++k) {
                b.data()[k] = fill[k % fill_size];
            }
            entries[side].push_back({i, b.data(), b.size(), t.element_type, ORU_MEM_TYPE_DDR});
        }
    }
    return true;
}

// `owned` keeps every caller buffer; they must outlive the instance.
void run_instance(oruh_t h, const uint8_t *data, size_t size, std::vector<std::unique_ptr<LowBlock>> &owned)
{
    query_properties(h);
    if (!give_buffers(h, owned)) {
        return;
    }
    const auto *events = reinterpret_cast<const oru_event_interface_t *>(oru_get_interface(h, ORU_INTERFACE_EVENT));
    if (events != nullptr && events->register_callback(h, ignore_event, nullptr) == ORU_SUCCESS) {
        events->enable_event(h, ORU_EVENT_LAYER_END);
        events->enable_event(h, ORU_EVENT_EXEC_END);
    }
    if (oru_apply(h) != ORU_SUCCESS) {
        return;
    }
    for (int run = 0; run < 2; ++run) {
        std::vector<oru_buffer_info_t> entries[2];
        if (!make_batch(h, data, size, owned, entries)) {
            return;
        }
        oru_batch_info_t batch{entries[0].data(), static_cast<uint32_t>(entries[0].size()), entries[1].data(),
                               static_cast<uint32_t>(entries[1].size())};
        oru_execute(h, &batch, 1);
    }
    oru_mla_offload_summary_t summary{};
    oru_get_property(h, ORU_PROP_LEGACY_MLA_OFFLOAD_SUMMARY, &summary);
    oru_layer_reset_t all{ORU_RESET_FLAG_ALL_LAYERS, 0};
    oru_reset(h, &all);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fake_adaptor_reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 20)) {
        return 0;
    }
    // The model at a 256-byte boundary, its buffer exactly the input's size.
    LowBlock model(static_cast<uint32_t>(size), 256);
    if (model.data() == nullptr) {
        return 0;
    }
    memcpy(model.data(), data, size);
    oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
    oruh_t h = nullptr;
    std::vector<std::unique_ptr<LowBlock>> owned;
    if (oru_init(&h, &info, 0) == ORU_SUCCESS) {
        run_instance(h, data, size, owned);
        oru_deinit(h);
    }
    return 0;
}

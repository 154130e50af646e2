// libFuzzer target: accelerator models through the whole stack that runs them,
// the public API, the real offload adaptor, both HAL paths, the driver and the
// two simulated cores: init, exactly-sized low-memory scratch and persistent
// buffers, apply, execute twice over exactly-sized port buffers, deinit.
//
// The mutator knows the model's records (model_mutator.h): most of its
// mutations pick a node configuration of HW_CFGS, a record of an op's HAL_META
// chain, a layer record, a tensor descriptor or PLATFORM_INFO and give one of
// its fields a new value (an edge of its range or a random one), so that
// fuzzed models get past the parser and reach the HAL and the cores; the rest
// are libFuzzer's own byte mutations.
// Built with -DORU_FUZZ=ON (clang only); scripts/fuzz-accel-models.sh runs it.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "accmem.h"
#include "model_mutator.h"
#include "oru_api.h"
#include "oru_property.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

constexpr uint32_t kMaxCallerBuffer = 16u << 20;
constexpr uint32_t kMaxPorts = 16;

// A low-memory block of exactly `size` usable bytes; the tail of its mapping
// is poisoned until the block is released.
class LowBlock {
public:
    LowBlock(uint32_t size, uint32_t align) : size_(size)
    {
        const size_t mapped = (static_cast<size_t>(size) + 4095u) & ~static_cast<size_t>(4095u);
        ptr_ = static_cast<uint8_t *>(accmem_alloc(mapped == 0 ? 4096 : mapped, align));
        tail_ = (mapped == 0 ? 4096 : mapped) - size;
        if (ptr_ != nullptr) ASAN_POISON_MEMORY_REGION(ptr_ + size, tail_);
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

bool give_buffers(oruh_t h, std::vector<std::unique_ptr<LowBlock>> &owned)
{
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        oru_memory_info_t m{};
        if (oru_get_property(h, id, &m) != ORU_SUCCESS || m.memory_size > kMaxCallerBuffer) return false;
        if (m.memory_size == 0) continue;
        owned.push_back(std::make_unique<LowBlock>(m.memory_size, 64));
        if (owned.back()->data() == nullptr) return false;
        m = {owned.back()->data(), m.memory_size, ORU_MEM_TYPE_DDR};
        if (oru_set_property(h, id, &m) != ORU_SUCCESS) return false;
    }
    return true;
}

bool make_batch(oruh_t h, const uint8_t *fill, size_t fill_size, std::vector<std::unique_ptr<LowBlock>> &owned,
                std::vector<oru_buffer_info_t> (&entries)[2])
{
    const uint32_t directions[2] = {ORU_TENSOR_MODEL_INPUT, ORU_TENSOR_MODEL_OUTPUT};
    for (int side = 0; side < 2; ++side) {
        oru_ports_info_t ports{directions[side], 0};
        if (oru_get_property(h, ORU_PROP_PORTS_NUM, &ports) != ORU_SUCCESS || ports.size > kMaxPorts) return false;
        for (uint32_t i = 0; i < ports.size; ++i) {
            oru_tensor_info_t t{};
            t.index = i;
            t.input_or_output = directions[side];
            if (oru_get_property(h, ORU_PROP_TENSOR_INFO, &t) != ORU_SUCCESS || t.aligned_size > kMaxCallerBuffer)
                return false;
            owned.push_back(std::make_unique<LowBlock>(t.aligned_size, 64));
            LowBlock &b = *owned.back();
            if (b.data() == nullptr) return false;
            for (uint32_t k = 0; k < b.size() && fill_size > 0; ++k) b.data()[k] = fill[(k * 7) % fill_size];
            entries[side].push_back({i, b.data(), b.size(), t.element_type, ORU_MEM_TYPE_DDR});
        }
    }
    return true;
}

void run_instance(oruh_t h, const uint8_t *data, size_t size, std::vector<std::unique_ptr<LowBlock>> &owned)
{
    if (!give_buffers(h, owned) || oru_apply(h) != ORU_SUCCESS) return;
    for (int run = 0; run < 2; ++run) {
        std::vector<oru_buffer_info_t> entries[2];
        if (!make_batch(h, data, size, owned, entries)) return;
        oru_batch_info_t batch{entries[0].data(), static_cast<uint32_t>(entries[0].size()), entries[1].data(),
                               static_cast<uint32_t>(entries[1].size())};
        oru_execute(h, &batch, 1);
    }
}

}  // namespace

// Structured mutations in five of eight calls (node configurations twice as
// often as the other records), libFuzzer's byte mutations otherwise and
// whenever the model lacks the record picked.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    using accel_fuzz::RecordKind;
    static constexpr RecordKind kKinds[8] = {RecordKind::kNodeConfig, RecordKind::kNodeConfig, RecordKind::kHalMeta,
                                             RecordKind::kLayer,      RecordKind::kTensor,     RecordKind::kHalMeta,
                                             RecordKind::kLayer,      RecordKind::kPlatform};
    const uint32_t pick = seed % 16;
    if (pick < 10) {
        const RecordKind kind = kKinds[pick % 8];
        if (accel_fuzz::mutate_record(data, size, kind, seed / 16)) return size;
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 20)) return 0;
    LowBlock model(static_cast<uint32_t>(size), 256);
    if (model.data() == nullptr) return 0;
    std::memcpy(model.data(), data, size);
    oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
    oruh_t h = nullptr;
    std::vector<std::unique_ptr<LowBlock>> owned;
    if (oru_init(&h, &info, 0) == ORU_SUCCESS) {
        run_instance(h, data, size, owned);
        oru_deinit(h);
    }
    return 0;
}

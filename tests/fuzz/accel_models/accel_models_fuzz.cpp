// libFuzzer target: accelerator models through the whole stack that runs them,
// the public API, the real offload adaptor, both HAL paths, the driver and the
// two simulated cores: init, exactly-sized low-memory scratch and persistent
// buffers, apply, execute twice over exactly-sized port buffers, deinit.
//
// The mutator knows the model's node records: half of its mutations pick a
// 128-byte node configuration of the HW_CFGS section and give one field of the
// field table a new value (an edge of its range or a random one), so that
// fuzzed nodes get past the parser and reach the cores; the other half are
// libFuzzer's own byte mutations.
// Built with -DORU_FUZZ=ON (clang only); scripts/fuzz-accel-models.sh runs it.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "accmem.h"
#include "oru_api.h"
#include "oru_property.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

constexpr uint32_t kMaxCallerBuffer = 16u << 20;
constexpr uint32_t kMaxPorts = 16;
constexpr uint32_t kHeaderBytes = 40;
constexpr uint32_t kSectionHeaderBytes = 16;
constexpr uint32_t kSectionHwCfgs = 12;
constexpr uint32_t kCfgBytes = 128;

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

uint32_t get_u32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Offset and size of the HW_CFGS section's data, or false.
bool find_hw_cfgs(const uint8_t *data, size_t size, size_t *offset, size_t *bytes)
{
    for (size_t h = 0; h + kHeaderBytes <= size; h += 4) {
        if (std::memcmp(data + h, "oru2", 4) != 0) continue;
        const uint32_t sections = get_u32(data + h + 28);
        for (uint64_t s = 0; s < sections; ++s) {
            const uint64_t at = h + kHeaderBytes + s * kSectionHeaderBytes;
            if (at + kSectionHeaderBytes > size) return false;
            if (get_u32(data + at) != kSectionHwCfgs) continue;
            const uint64_t off = h + uint64_t(get_u32(data + at + 8)), len = get_u32(data + at + 4);
            if (off >= size || len < kCfgBytes || len > size - off) return false;
            *offset = size_t(off);
            *bytes = size_t(len);
            return true;
        }
        return false;
    }
    return false;
}

// One field of one node record takes a new value.
bool mutate_node_field(uint8_t *data, size_t size, unsigned seed)
{
    size_t offset = 0, bytes = 0;
    if (!find_hw_cfgs(data, size, &offset, &bytes)) return false;
    std::mt19937 g(seed);
    const size_t node = g() % (bytes / kCfgBytes);
    Kesu_HW_Config_V6 cfg;
    std::memcpy(&cfg, data + offset + node * kCfgBytes, sizeof cfg);
    const auto f = static_cast<kesu_cfg_field>(g() % KESU_CFG_FIELD_COUNT);
    const kesu_cfg_field_desc &d = kesu_cfg_field_info(f);
    const uint64_t mask = d.width >= 64 ? ~0ull : (1ull << d.width) - 1;
    const uint64_t old = kesu_cfg_field_get_bits(&cfg, f);
    uint64_t v;
    switch (g() % 6) {
    case 0: v = 0; break;
    case 1: v = mask; break;                 // the field's largest value
    case 2: v = old + 1; break;
    case 3: v = old - 1; break;
    case 4: v = old ^ (1ull << (g() % (d.width ? d.width : 1))); break;
    default: v = (uint64_t(g()) << 32 | g()); break;
    }
    kesu_cfg_field_set(&cfg, f, static_cast<int64_t>(v & mask));
    std::memcpy(data + offset + node * kCfgBytes, &cfg, sizeof cfg);
    return true;
}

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

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    if ((seed & 1u) != 0 && mutate_node_field(data, size, seed >> 1)) return size;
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

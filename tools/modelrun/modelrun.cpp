// modelrun FILE...: each model file through the public API, as a caller runs
// it: init (flags 0, then 0x8), scratch and persistent buffers of exactly the
// sizes asked, apply, two executions over seeded inputs, a reset of all
// layers, a third execution; every caller buffer filled with one byte before
// apply (persistent, scratch) and before each run (outputs), once with 0x5A
// and once with 0xA5. Prints one line per file, flags and fill: the result of
// each call and an FNV-1a hash of every output port's tensor bytes after each
// execution. Two builds of the runtime that print the same lines for a set of
// files gave the same bytes for them. Gzipped files are not read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "accmem.h"
#include "oru_api.h"
#include "oru_property.h"

namespace {

struct Low {
    void *p;
    explicit Low(size_t n) : p(accmem_alloc(n == 0 ? 1 : n, 256)) {}
    ~Low() { accmem_free(p); }
    Low(const Low &) = delete;
    Low &operator=(const Low &) = delete;
};

uint64_t fnv(const uint8_t *p, size_t n, uint64_t h)
{
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

std::string run(const std::vector<uint8_t> &bytes, uint32_t flags, uint8_t fill)
{
    std::string line;
    Low model(bytes.size());
    if (model.p == nullptr) return "no memory";
    std::memcpy(model.p, bytes.data(), bytes.size());
    oru_memory_info_t info{model.p, static_cast<uint32_t>(bytes.size()), ORU_MEM_TYPE_DDR};
    oruh_t h = nullptr;
    ORU_RESULT r = oru_init(&h, &info, flags);
    line += "init " + std::to_string(r);
    if (r != ORU_SUCCESS) return line;
    std::vector<std::unique_ptr<Low>> owned;
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        oru_memory_info_t m{};
        if (oru_get_property(h, id, &m) != ORU_SUCCESS || m.memory_size > (256u << 20)) {
            oru_deinit(h);
            return line + " buffers refused";
        }
        owned.push_back(std::make_unique<Low>(m.memory_size));
        std::memset(owned.back()->p, fill, m.memory_size);
        m = {owned.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
        oru_set_property(h, id, &m);
    }
    r = oru_apply(h);
    line += " apply " + std::to_string(r);
    std::vector<oru_buffer_info_t> ports[2];
    std::vector<uint32_t> sizes;
    std::mt19937 g(20261217);
    const uint32_t directions[2] = {ORU_TENSOR_MODEL_INPUT, ORU_TENSOR_MODEL_OUTPUT};
    for (int side = 0; r == ORU_SUCCESS && side < 2; ++side) {
        oru_ports_info_t count{directions[side], 0};
        oru_get_property(h, ORU_PROP_PORTS_NUM, &count);
        for (uint32_t i = 0; i < count.size && i < 64; ++i) {
            oru_tensor_info_t t{};
            t.index = i;
            t.input_or_output = directions[side];
            oru_get_property(h, ORU_PROP_TENSOR_INFO, &t);
            owned.push_back(std::make_unique<Low>(t.aligned_size));
            auto *b = static_cast<uint8_t *>(owned.back()->p);
            for (uint32_t k = 0; side == 0 && k < t.aligned_size; ++k) b[k] = static_cast<uint8_t>(g() & 0x3F);
            if (side == 1) sizes.push_back(std::min(t.tensor_size, t.aligned_size));
            ports[side].push_back({i, b, t.aligned_size, t.element_type, ORU_MEM_TYPE_DDR});
        }
    }
    for (int k = 0; r == ORU_SUCCESS && k < 3; ++k) {
        if (k == 2) {
            oru_layer_reset_t all{ORU_RESET_FLAG_ALL_LAYERS, 0};
            line += " reset " + std::to_string(oru_reset(h, &all));
        }
        for (const oru_buffer_info_t &p : ports[1]) std::memset(p.addr, fill, p.buffer_size);
        oru_batch_info_t batch{ports[0].data(), static_cast<uint32_t>(ports[0].size()), ports[1].data(),
                               static_cast<uint32_t>(ports[1].size())};
        const ORU_RESULT e = oru_execute(h, &batch, 1);
        uint64_t hash = 14695981039346656037ull;
        for (size_t i = 0; i < ports[1].size(); ++i) hash = fnv(static_cast<const uint8_t *>(ports[1][i].addr), sizes[i], hash);
        char text[64];
        std::snprintf(text, sizeof text, " run %d %016llx", e, static_cast<unsigned long long>(hash));
        line += text;
    }
    oru_deinit(h);
    return line;
}

}  // namespace

int main(int argc, char **argv)
{
    for (int a = 1; a < argc; ++a) {
        std::ifstream in(argv[a], std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (uint32_t flags : {0u, 0x8u}) {
            for (uint8_t fill : {uint8_t(0x5A), uint8_t(0xA5)}) {
                // What the runtime prints goes to stdout; the verdict to stderr.
                const std::string line = bytes.empty() ? "unreadable" : run(bytes, flags, fill);
                std::fprintf(stderr, "%s flags 0x%x fill 0x%02x: %s\n", argv[a], flags, fill, line.c_str());
            }
        }
    }
    return 0;
}

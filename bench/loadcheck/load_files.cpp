// load_files [--flags F] FILE...: each model file through the public API on
// the simulated cores: oru_init, exactly-sized scratch and persistent buffers
// (filled with 0x11), oru_apply, then two executions over seeded inputs, a
// reset of all layers and a third, each with its output ports filled with
// 0x5A first. Prints, per file, every call's result and a hash of each run's
// output bytes (the runtime's own lines in between), so two builds' verdicts
// on a set of files can be compared with diff; on stderr, the processor time
// and the peak resident memory of init and apply.
#include <sys/resource.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
    void *p = nullptr;
    explicit Low(size_t n) : p(accmem_alloc(n == 0 ? 1 : n, 256)) {}
    ~Low() { accmem_free(p); }
    Low(const Low &) = delete;
    Low &operator=(const Low &) = delete;
};

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long peak_kb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

uint64_t fnv(const uint8_t *p, size_t n, uint64_t h)
{
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 0x100000001b3ull;
    }
    return h;
}

void run(const std::string &path, uint32_t flags)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    printf("== %s flags 0x%x (%zu bytes)\n", path.c_str(), flags, bytes.size());
    fflush(stdout);
    Low model(bytes.size());
    memcpy(model.p, bytes.data(), bytes.size());
    // Only the runtime's calls are timed, not this tool's fills of the
    // caller's buffers.
    double t0 = cpu_seconds();
    oru_memory_info_t info{model.p, static_cast<uint32_t>(bytes.size()), ORU_MEM_TYPE_DDR};
    oruh_t h = nullptr;
    ORU_RESULT r = oru_init(&h, &info, flags);
    const double init_s = cpu_seconds() - t0;
    fflush(stdout);
    printf("init %d\n", static_cast<int>(r));
    if (r != ORU_SUCCESS) {
        fprintf(stderr, "%s: init %.3f s, peak %ld KB\n", path.c_str(), init_s, peak_kb());
        return;
    }
    std::vector<std::unique_ptr<Low>> owned;
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        oru_memory_info_t m{};
        if (oru_get_property(h, id, &m) != ORU_SUCCESS) {
            printf("property %u refused\n", id);
            continue;
        }
        printf("buffer %u: %u bytes\n", id, m.memory_size);
        owned.push_back(std::make_unique<Low>(m.memory_size));
        memset(owned.back()->p, 0x11, m.memory_size);
        m = {owned.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
        printf("set %u: %d\n", id, static_cast<int>(oru_set_property(h, id, &m)));
    }
    t0 = cpu_seconds();
    r = oru_apply(h);
    const double apply_s = cpu_seconds() - t0;
    fflush(stdout);
    printf("apply %d\n", static_cast<int>(r));
    fprintf(stderr, "%s: init %.3f s, apply %.3f s, peak %ld KB\n", path.c_str(), init_s, apply_s, peak_kb());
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
            auto *p = static_cast<uint8_t *>(owned.back()->p);
            for (uint32_t k = 0; side == 0 && k < t.aligned_size; ++k) {
                p[k] = static_cast<uint8_t>(g() & 0x3F);
            }
            if (side == 1) {
                sizes.push_back(t.tensor_size < t.aligned_size ? t.tensor_size : t.aligned_size);
            }
            ports[side].push_back({i, owned.back()->p, t.aligned_size, t.element_type, ORU_MEM_TYPE_DDR});
        }
    }
    for (int n = 0; r == ORU_SUCCESS && n < 3; ++n) {
        if (n == 2) {
            oru_layer_reset_t all{ORU_RESET_FLAG_ALL_LAYERS, 0};
            const ORU_RESULT rr = oru_reset(h, &all);
            fflush(stdout);
            printf("reset %d\n", static_cast<int>(rr));
        }
        for (const oru_buffer_info_t &p : ports[1]) {
            memset(p.addr, 0x5A, p.buffer_size);
        }
        oru_batch_info_t batch{ports[0].data(), static_cast<uint32_t>(ports[0].size()), ports[1].data(),
                               static_cast<uint32_t>(ports[1].size())};
        const ORU_RESULT er = oru_execute(h, &batch, 1);
        fflush(stdout);
        uint64_t hash = 0xcbf29ce484222325ull;
        for (size_t i = 0; i < ports[1].size(); ++i) {
            hash = fnv(static_cast<const uint8_t *>(ports[1][i].addr), sizes[i], hash);
        }
        printf("execute %d output %016" PRIx64 "\n", static_cast<int>(er), hash);
    }
    oru_deinit(h);
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    uint32_t flags = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--flags") == 0 && i + 1 < argc) {
            flags = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0));
            continue;
        }
        run(argv[i], flags);
    }
    return 0;
}

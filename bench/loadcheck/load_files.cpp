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
#include <string>
#include <vector>

#include "model_ports.h"
#include "oru_api.h"
#include "oru_property.h"

namespace {

using Low = model_ports::LowBuffer;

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
    // Released after oru_deinit, like the other buffers.
    model_ports::Ports ports;
    if (r == ORU_SUCCESS) {
        model_ports::bind(h, ports, 20261217, 64);
        model_ports::run_three(
            h, ports, 0x5A,
            [](ORU_RESULT rr) {
                fflush(stdout);
                printf("reset %d\n", static_cast<int>(rr));
            },
            [](ORU_RESULT er, const std::vector<uint8_t> &out) {
                fflush(stdout);
                printf("execute %d output %016" PRIx64 "\n", static_cast<int>(er),
                       fnv(out.data(), out.size(), 0xcbf29ce484222325ull));
            });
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

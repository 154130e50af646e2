// oru_init and oru_apply (then oru_deinit) of models at the parser's limits,
// so that the load's cost stays in proportion to what the file holds. Host
// models whose layers name as many tensors as the execution-order check
// judges (65,536 uses of tensors by layers):
//   - Chain/N: N NO_OP layers copying a 64-byte tensor through scratch, each
//     reading the one before's output (two uses per layer; 16,000 layers use
//     32,000 of the tensor numbers a layer io entry can name);
//   - Alias/L: one layer copying the input into persistent bytes, L layers
//     each reading and writing 128 persistent tensors that all lie over those
//     64 bytes, then one copying them to the output.
// Further limits:
//   - Ports/D: 65,535 model input ports on the last of D descriptors;
//   - Relocated/L: Chain/L with 30,000 relocation entries binding a
//     constant no layer writes into the model's constant data;
//   - NodeLists/L: L accelerator layers naming one op of 65,535 node lists
//     (refused at init, after the order check has located the op);
//   - Declared/MB: two NO_OPs over one 64-byte persistent tensor at the end
//     of a persistent buffer declared MB megabytes long;
//   - Nodes/N: six precompiled GEMM ops of N nodes of 1,023 rows each;
//   - Rows/R: six precompiled GEMM ops of 1,023 nodes of R rows each (nodes
//     per op and rows per node at the parser's limits: 1,023 and 1,023).
// The caller's buffers are mapped untouched, so the resident memory is what
// the runtime touches. Each row reports the file's bytes and the peak
// resident memory of the row (peak_kb, the process's high-water mark reset
// before the row). Every row is under a second and follows the file.
// Baseline: a plain sort of as many 64-bit keys as the model has uses of
// tensors, the least a check that orders the accesses by place does.
// The check is near-linear when Chain/16000 takes about 16 times Chain/1000.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "load_models.h"
#include "oru_api.h"
#include "oru_model_writer.h"
#include "oru_property.h"

namespace {

namespace mw = oru_model_writer;

std::vector<uint8_t> chain_model(int32_t layers) { return mw::write_model(load_models::chain(layers)).bytes; }

// Layer counts as the benchmark names them: the copy in from the input and
// `layers` layers over the persistent bytes.
std::vector<uint8_t> alias_model(int32_t layers) { return mw::write_model(load_models::alias(layers + 1)).bytes; }

// Resets the process's resident high-water mark (where the kernel allows it).
void reset_peak()
{
    if (FILE *f = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", f);
        fclose(f);
    }
}

// The process's resident high-water mark in KB.
double peak_kb()
{
    if (FILE *f = fopen("/proc/self/status", "r")) {
        char line[256];
        long kb = -1;
        while (fgets(line, sizeof line, f) != nullptr) {
            if (sscanf(line, "VmHWM: %ld kB", &kb) == 1) {
                break;
            }
        }
        fclose(f);
        if (kb >= 0) {
            return static_cast<double>(kb);
        }
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss);
}

// A caller's buffer mapped untouched below 4 GB.
struct Mapped {
    void *p = nullptr;
    size_t n = 0;
    explicit Mapped(size_t size) : n(size)
    {
        if (n != 0) {
            void *m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
            p = m == MAP_FAILED ? nullptr : m;
        }
    }
    ~Mapped()
    {
        if (p != nullptr) {
            munmap(p, n);
        }
    }
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;
};

// oru_init, the scratch and persistent buffers of the sizes asked for, and
// oru_apply; `refused`: the model is refused at init, which is then all
// that runs.
void run_load(benchmark::State &state, const std::vector<uint8_t> &bytes, uint64_t uses = 0, bool refused = false)
{
    if (bytes.empty()) {
        state.SkipWithError("the model writer refused the model");
        return;
    }
    mw::ModelBuffer model(bytes, 0, 256);
    reset_peak();
    for (auto _ : state) {
        oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
        oruh_t h = nullptr;
        const ORU_RESULT ret = oru_init(&h, &info, 0);
        if (refused) {
            if (ret == ORU_SUCCESS) {
                oru_deinit(h);
                state.SkipWithError("oru_init accepted the model");
                break;
            }
            continue;
        }
        if (ret != ORU_SUCCESS) {
            state.SkipWithError("oru_init refused the model");
            break;
        }
        std::unique_ptr<Mapped> bufs[2];
        const uint32_t ids[2] = {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM};
        for (int i = 0; i < 2; ++i) {
            oru_memory_info_t m{};
            oru_get_property(h, ids[i], &m);
            bufs[i] = std::make_unique<Mapped>(m.memory_size);
            m.addr = bufs[i]->p;
            oru_set_property(h, ids[i], &m);
        }
        const ORU_RESULT applied = oru_apply(h);
        oru_deinit(h);
        if (applied != ORU_SUCCESS) {
            state.SkipWithError("oru_apply refused the model");
            break;
        }
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    state.counters["peak_kb"] = peak_kb();
    if (uses != 0) {
        state.counters["uses"] = static_cast<double>(uses);
        state.counters["ns_per_use"] = benchmark::Counter(static_cast<double>(uses) * state.iterations(),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
}

void Chain(benchmark::State &state)
{
    const auto layers = static_cast<int32_t>(state.range(0));
    run_load(state, chain_model(layers), 2u * static_cast<uint64_t>(layers));
}
BENCHMARK(Chain)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

void Alias(benchmark::State &state)
{
    const auto layers = static_cast<int32_t>(state.range(0));
    run_load(state, alias_model(layers), 256u * static_cast<uint64_t>(layers) + 4);
}
BENCHMARK(Alias)->Arg(32)->Arg(255)->Unit(benchmark::kMillisecond);

void Ports(benchmark::State &state)
{
    const auto descriptors = static_cast<int32_t>(state.range(0));
    run_load(state, mw::write_model(load_models::ports(descriptors, 65535)).bytes, 65535);
}
BENCHMARK(Ports)->Arg(600)->Arg(6000)->Arg(10500)->Unit(benchmark::kMillisecond);

void Relocated(benchmark::State &state)
{
    const auto layers = static_cast<int32_t>(state.range(0));
    run_load(state, mw::write_model(load_models::relocated_chain(layers, 30000)).bytes, 30000);
}
BENCHMARK(Relocated)->Arg(470)->Arg(4700)->Unit(benchmark::kMillisecond);

void NodeLists(benchmark::State &state)
{
    const auto layers = static_cast<int32_t>(state.range(0));
    run_load(state, mw::write_model(load_models::hw_jobs_on_one_op(layers, 65535)).bytes, 0, true);
}
BENCHMARK(NodeLists)->Arg(1600)->Arg(16000)->Unit(benchmark::kMillisecond);

void Declared(benchmark::State &state)
{
    const auto declared = static_cast<uint32_t>(state.range(0)) << 20;
    run_load(state, mw::write_model(load_models::persistent_at_end(declared)).bytes);
}
BENCHMARK(Declared)->Arg(1)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

void Nodes(benchmark::State &state)
{
    const auto nodes = static_cast<uint32_t>(state.range(0));
    run_load(state, mw::write_model(load_models::strided_gemm(6, nodes, 1023)).bytes);
}
BENCHMARK(Nodes)->Arg(1)->Arg(32)->Arg(1023)->Unit(benchmark::kMillisecond);

void Rows(benchmark::State &state)
{
    const auto rows = static_cast<uint32_t>(state.range(0));
    run_load(state, mw::write_model(load_models::strided_gemm(6, 1023, rows)).bytes);
}
BENCHMARK(Rows)->Arg(1)->Arg(32)->Arg(1023)->Unit(benchmark::kMillisecond);

void BaselineSort(benchmark::State &state)
{
    std::mt19937_64 g(1);
    std::vector<uint64_t> keys(static_cast<size_t>(state.range(0)));
    for (uint64_t &k : keys) {
        k = g();
    }
    std::vector<uint64_t> work;
    for (auto _ : state) {
        work = keys;
        std::sort(work.begin(), work.end());
        benchmark::DoNotOptimize(work.data());
    }
}
BENCHMARK(BaselineSort)->Arg(32000)->Arg(65282)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

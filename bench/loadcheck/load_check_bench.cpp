// oru_init (then oru_deinit) of host models whose layers name as many tensors
// as the execution-order check judges (65,536 uses of tensors by layers), so
// that its cost stays in proportion to the accesses:
//   - Chain/N: N NO_OP layers copying a 64-byte tensor through scratch, each
//     reading the one before's output (two uses per layer; 16,000 layers use
//     32,000 of the tensor numbers a layer io entry can name);
//   - Alias/L: one layer copying the input into persistent bytes, L layers
//     each reading and writing 128 persistent tensors that all lie over those
//     64 bytes, then one copying them to the output.
//   - Ports/D: 65,535 model input ports on the last of D descriptors;
//   - Relocated/L: Chain/L with 30,000 relocation entries binding a
//     constant no layer writes into the model's constant data;
//   - NodeLists/L: L accelerator layers naming one op of 65,535 node lists;
//   - Declared/MB: oru_init and oru_apply of two NO_OPs over one 64-byte
//     persistent tensor at the end of a persistent buffer declared MB
//     megabytes long (the caller's buffer mapped untouched).
// Each row reports the file's bytes and the peak resident memory of the
// process so far (peak_kb). Every row is under a second and follows the file.
// Baseline: a plain sort of as many 64-bit keys as the model has uses of
// tensors, the least a check that orders the accesses by place does.
// The check is near-linear when Chain/16000 takes about 16 times Chain/1000.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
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

double peak_kb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss);
}

void run_init(benchmark::State &state, const std::vector<uint8_t> &bytes, uint64_t uses)
{
    mw::ModelBuffer model(bytes, 0, 256);
    for (auto _ : state) {
        oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
        oruh_t h = nullptr;
        const ORU_RESULT ret = oru_init(&h, &info, 0);
        if (ret != ORU_SUCCESS) {
            state.SkipWithError("oru_init refused the model");
            break;
        }
        oru_deinit(h);
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    state.counters["peak_kb"] = peak_kb();
    state.counters["uses"] = static_cast<double>(uses);
    state.counters["ns_per_use"] = benchmark::Counter(static_cast<double>(uses) * state.iterations(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Chain(benchmark::State &state)
{
    const auto layers = static_cast<int32_t>(state.range(0));
    run_init(state, chain_model(layers), 2u * static_cast<uint64_t>(layers));
}
BENCHMARK(Chain)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

void Alias(benchmark::State &state)
{
    const auto layers = static_cast<int32_t>(state.range(0));
    run_init(state, alias_model(layers), 256u * static_cast<uint64_t>(layers) + 4);
}
BENCHMARK(Alias)->Arg(32)->Arg(255)->Unit(benchmark::kMillisecond);

void Ports(benchmark::State &state)
{
    const auto descriptors = static_cast<int32_t>(state.range(0));
    run_init(state, mw::write_model(load_models::ports(descriptors, 65535)).bytes, 65535);
}
BENCHMARK(Ports)->Arg(600)->Arg(6000)->Arg(10500)->Unit(benchmark::kMillisecond);

void Relocated(benchmark::State &state)
{
    const auto layers = static_cast<int32_t>(state.range(0));
    run_init(state, mw::write_model(load_models::relocated_chain(layers, 30000)).bytes, 30000);
}
BENCHMARK(Relocated)->Arg(470)->Arg(4700)->Unit(benchmark::kMillisecond);

// The op does not add up (its lists hold more nodes than it has): init
// refuses nothing, the order check still locates every layer's op.
void NodeLists(benchmark::State &state)
{
    const auto layers = static_cast<int32_t>(state.range(0));
    const std::vector<uint8_t> bytes = mw::write_model(load_models::hw_jobs_on_one_op(layers, 65535)).bytes;
    mw::ModelBuffer model(bytes, 0, 256);
    for (auto _ : state) {
        oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
        oruh_t h = nullptr;
        if (oru_init(&h, &info, 0) == ORU_SUCCESS) {
            oru_deinit(h);
        }
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    state.counters["peak_kb"] = peak_kb();
}
BENCHMARK(NodeLists)->Arg(1600)->Arg(16000)->Unit(benchmark::kMillisecond);

void Declared(benchmark::State &state)
{
    const auto declared = static_cast<uint32_t>(state.range(0)) << 20;
    const std::vector<uint8_t> bytes = mw::write_model(load_models::persistent_at_end(declared)).bytes;
    mw::ModelBuffer model(bytes, 0, 256);
    for (auto _ : state) {
        oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
        oruh_t h = nullptr;
        if (oru_init(&h, &info, 0) != ORU_SUCCESS) {
            state.SkipWithError("oru_init refused the model");
            break;
        }
        void *maps[2] = {nullptr, nullptr};
        const uint32_t ids[2] = {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM};
        oru_memory_info_t m[2] = {};
        for (int i = 0; i < 2; ++i) {
            oru_get_property(h, ids[i], &m[i]);
            maps[i] = mmap(nullptr, m[i].memory_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                           -1, 0);
            m[i].addr = maps[i];
            oru_set_property(h, ids[i], &m[i]);
        }
        if (oru_apply(h) != ORU_SUCCESS) {
            state.SkipWithError("oru_apply refused the model");
        }
        oru_deinit(h);
        for (int i = 0; i < 2; ++i) {
            munmap(maps[i], m[i].memory_size);
        }
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    state.counters["peak_kb"] = peak_kb();
}
BENCHMARK(Declared)->Arg(1)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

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

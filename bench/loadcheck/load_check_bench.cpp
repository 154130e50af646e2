// oru_init (then oru_deinit) of host models whose layers name as many tensors
// as the execution-order check judges (65,536 uses of tensors by layers), so
// that its cost stays in proportion to the accesses:
//   - Chain/N: N NO_OP layers copying a 64-byte tensor through scratch, each
//     reading the one before's output (two uses per layer; 16,000 layers use
//     32,000 of the tensor numbers a layer io entry can name);
//   - Alias/L: one layer copying the input into persistent bytes, L layers
//     each reading and writing 128 persistent tensors that all lie over those
//     64 bytes, then one copying them to the output.
// Baseline: a plain sort of as many 64-bit keys as the model has uses of
// tensors, the least a check that orders the accesses by place does.
// The check is near-linear when Chain/16000 takes about 16 times Chain/1000.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "load_models.h"
#include "oru_api.h"
#include "oru_model_writer.h"

namespace {

namespace mw = oru_model_writer;

std::vector<uint8_t> chain_model(int32_t layers) { return mw::write_model(load_models::chain(layers)).bytes; }

// Layer counts as the benchmark names them: the copy in from the input and
// `layers` layers over the persistent bytes.
std::vector<uint8_t> alias_model(int32_t layers) { return mw::write_model(load_models::alias(layers + 1)).bytes; }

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

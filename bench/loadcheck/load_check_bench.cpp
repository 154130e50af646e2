// oru_init (then oru_deinit) of host models whose layers name as many tensors
// as the execution-order check judges (65,536 uses of tensors by layers), so
// that its cost stays in proportion to the accesses:
//   - Chain/N: N NO_OP layers copying a 64-byte tensor through scratch, each
//     reading the one before's output (two uses per layer; 16,000 layers use
//     32,000 of the tensor numbers a layer io entry can name);
//   - Alias/L: L layers each reading and writing 128 persistent tensors that
//     all lie over the same 64 bytes, then one copying them to the output.
// Baseline: a plain sort of as many 64-bit keys as the model has uses of
// tensors, the least a check that orders the accesses by place does.
// The check is near-linear when Chain/16000 takes about 16 times Chain/1000.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "oru_api.h"
#include "oru_model_writer.h"

namespace {

namespace mw = oru_model_writer;

mw::TensorSpec tensor(mw::TensorKind kind, uint32_t flags, uint32_t offset)
{
    mw::TensorSpec t;
    t.kind = kind;
    t.flags = flags;
    t.dims = {1, 64};
    t.mem_offset = offset;
    t.size = 64;
    return t;
}

constexpr uint32_t kModelInput = 0x4 | 0x40000000u, kModelOutput = 0x4 | 0x80000000u;

std::vector<uint8_t> chain_model(int32_t layers)
{
    mw::ModelDesc d;
    d.scratch_mem_size = 256;
    d.tensors.push_back(tensor(mw::TensorKind::kScratch, kModelInput, 0));
    for (int32_t i = 1; i < layers; ++i) {
        d.tensors.push_back(tensor(mw::TensorKind::kScratch, 0x4, 64 + 64 * static_cast<uint32_t>(i % 2)));
    }
    d.tensors.push_back(tensor(mw::TensorKind::kScratch, kModelOutput, 192));
    d.layers.resize(static_cast<size_t>(layers));
    for (int32_t i = 0; i < layers; ++i) {
        d.layers[i].inputs = {static_cast<int16_t>(i)};
        d.layers[i].outputs = {static_cast<int16_t>(i + 1)};
    }
    d.model_inputs = {0};
    d.model_outputs = {static_cast<int16_t>(layers)};
    return mw::write_model(d).bytes;
}

std::vector<uint8_t> alias_model(int32_t layers)
{
    constexpr int16_t kTensors = 128;
    mw::ModelDesc d;
    d.scratch_mem_size = 128;
    d.persistent_mem_size = 64;
    d.tensors.push_back(tensor(mw::TensorKind::kScratch, kModelInput, 0));
    d.tensors.push_back(tensor(mw::TensorKind::kScratch, kModelOutput, 64));
    for (int16_t k = 0; k < kTensors; ++k) {
        d.tensors.push_back(tensor(mw::TensorKind::kPersistent, 0x80, 0));
    }
    d.layers.resize(static_cast<size_t>(layers) + 1);
    for (int32_t i = 0; i < layers; ++i) {
        for (int16_t k = 0; k < kTensors; ++k) {
            d.layers[i].inputs.push_back(static_cast<int16_t>(2 + k));
            d.layers[i].outputs.push_back(static_cast<int16_t>(2 + k));
        }
    }
    d.layers[layers].inputs = {2};
    d.layers[layers].outputs = {1};
    d.model_inputs = {0};
    d.model_outputs = {1};
    return mw::write_model(d).bytes;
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
    run_init(state, alias_model(layers), 256u * static_cast<uint64_t>(layers) + 2);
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

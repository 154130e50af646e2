// Multiply-accumulate rate of npu_gemm_s32_s8_s16 on the encoder's typical
// product (128 activation rows of 400 elements against 256 weight rows), beside
// two loops over the same data in the same run: a plain loop with a 32-bit
// accumulator that the compiler vectorises (what the hardware's arithmetic
// costs without its wrap), and the literal form of the accelerator's
// accumulator, wrapped to 40 bits after every product. Then the kernel on the
// speech encoder's job shapes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kesu_gemm.h"

namespace {

constexpr uint32_t kRows = 128;     // N: activation rows
constexpr uint32_t kDepth = 400;    // K
constexpr uint32_t kChannels = 256; // M: weight rows

struct operands {
    std::vector<int8_t> w;
    std::vector<int16_t> x;
    std::vector<int32_t> out;
    operands() : w(size_t(kChannels) * kDepth), x(size_t(kRows) * kDepth), out(size_t(kRows) * kChannels)
    {
        std::mt19937 g(7);
        for (auto &v : w) v = static_cast<int8_t>(g());
        for (auto &v : x) v = static_cast<int16_t>(g());
    }
};

void report(benchmark::State &state)
{
    state.counters["MAC/s"] = benchmark::Counter(double(kRows) * kChannels * kDepth, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_npu_gemm_s32_s8_s16(benchmark::State &state)
{
    operands o;
    for (auto _ : state) {
        npu_gemm_s32_s8_s16(kChannels, kRows, kDepth, o.w.data(), o.x.data(), o.out.data(), 3, 8, 4, true, 0, 0, 0);
        benchmark::DoNotOptimize(o.out.data());
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_npu_gemm_s32_s8_s16)->Unit(benchmark::kMillisecond);

// The same kernel on the speech encoder's own job shapes (weight rows, input
// rows, depth): short products, where the per-output work weighs most.
void BM_npu_gemm_s32_s8_s16_encoder_shapes(benchmark::State &state)
{
    const uint32_t M = uint32_t(state.range(0)), N = uint32_t(state.range(1)), K = uint32_t(state.range(2));
    std::mt19937 g(11);
    std::vector<int8_t> w(size_t(M) * K);
    std::vector<int16_t> x(size_t(N) * K);
    std::vector<int32_t> out(size_t(N) * M);
    for (auto &v : w) v = static_cast<int8_t>(g());
    for (auto &v : x) v = static_cast<int16_t>(g());
    for (auto _ : state) {
        npu_gemm_s32_s8_s16(M, N, K, w.data(), x.data(), out.data(), 3, 8, 4, true, 0, 0, 0);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["MAC/s"] = benchmark::Counter(double(M) * N * K, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_npu_gemm_s32_s8_s16_encoder_shapes)
    ->Args({248, 48, 64})
    ->Args({64, 24, 1024})
    ->Args({64, 48, 400})
    ->Unit(benchmark::kMicrosecond);

// The activation-half variant on 32-bit activations (upper halves).
void BM_npu_gemm_msb_lsb_s32_s8_s32(benchmark::State &state)
{
    operands o;
    std::vector<int32_t> x32(o.x.size());
    for (size_t i = 0; i < x32.size(); ++i) x32[i] = int32_t(uint32_t(uint16_t(o.x[i])) << 16);
    for (auto _ : state) {
        npu_gemm_msb_lsb_s32_s8_s32(kChannels, kRows, kDepth, o.w.data(), x32.data(), o.out.data(), 3, 8, 4, true, 0,
                                    0, 0, 1, 0);
        benchmark::DoNotOptimize(o.out.data());
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_npu_gemm_msb_lsb_s32_s8_s32)->Unit(benchmark::kMillisecond);

__attribute__((noinline)) void plain_loop(const int8_t *w, const int16_t *x, int32_t *out)
{
    for (uint32_t r = 0; r < kRows; ++r)
        for (uint32_t j = 0; j < kChannels; ++j) {
            const int8_t *wr = w + size_t(j) * kDepth;
            const int16_t *xr = x + size_t(r) * kDepth;
            int32_t s = 0;
            for (uint32_t k = 0; k < kDepth; ++k) s += wr[k] * xr[k];
            out[size_t(r) * kChannels + j] = s;
        }
}

void BM_plain_int32_loop(benchmark::State &state)
{
    operands o;
    for (auto _ : state) {
        plain_loop(o.w.data(), o.x.data(), o.out.data());
        benchmark::DoNotOptimize(o.out.data());
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_plain_int32_loop)->Unit(benchmark::kMillisecond);

__attribute__((noinline)) void literal_wrap_loop(const int8_t *w, const int16_t *x, int32_t *out)
{
    for (uint32_t r = 0; r < kRows; ++r)
        for (uint32_t j = 0; j < kChannels; ++j) {
            const int8_t *wr = w + size_t(j) * kDepth;
            const int16_t *xr = x + size_t(r) * kDepth;
            int64_t s = 128;
            for (uint32_t k = 0; k < kDepth; ++k) {
                s += int64_t(wr[k]) * xr[k];
                s = static_cast<int64_t>(static_cast<uint64_t>(s) << 24) >> 24;
            }
            s >>= 8;
            out[size_t(r) * kChannels + j] = s > INT32_MAX ? INT32_MAX : (s < INT32_MIN ? INT32_MIN : int32_t(s));
        }
}

void BM_literal_40bit_wrap_loop(benchmark::State &state)
{
    operands o;
    for (auto _ : state) {
        literal_wrap_loop(o.w.data(), o.x.data(), o.out.data());
        benchmark::DoNotOptimize(o.out.data());
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_literal_40bit_wrap_loop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

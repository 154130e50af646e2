// Multiply-accumulates per second of a 128x400 by 400x256 product with s16
// activations and s8 weights: the plain triple loop with a 32-bit accumulator,
// the product kernel of the front end, and a whole SUPERGEMM layer through
// its forward entry (product, bias and quantisation to s16). Then the three
// products the speech-activity encoder runs per block of 128 frames, each
// through the three narrow kernels, and the block's three s16 x s8 products
// together.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "opbench.h"
#include "oru_op_gemm.h"
#include "oru_op_supergemm.h"

namespace {

constexpr int32_t kN = 128;  // activation rows
constexpr int32_t kK = 400;  // inner length
constexpr int32_t kM = 256;  // weight rows (output columns)
constexpr double kMacs = static_cast<double>(kN) * kK * kM;

struct Operands {
    std::vector<int16_t> a;
    std::vector<int8_t> b;
    std::vector<int32_t> c;
    Operands() : a(static_cast<size_t>(kN) * kK), b(static_cast<size_t>(kM) * kK), c(static_cast<size_t>(kN) * kM)
    {
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> da(-32768, 32767);
        std::uniform_int_distribution<int> db(-128, 127);
        for (auto &v : a) {
            v = static_cast<int16_t>(da(rng));
        }
        for (auto &v : b) {
            v = static_cast<int8_t>(db(rng));
        }
    }
};

// The plain baseline: one 32-bit accumulator per output, inner loop over K.
__attribute__((noinline)) void plain_gemm(const int16_t *a, const int8_t *b, int32_t *c)
{
    for (int32_t i = 0; i < kN; ++i) {
        for (int32_t j = 0; j < kM; ++j) {
            int32_t s = 0;
            for (int32_t k = 0; k < kK; ++k) {
                s += a[i * kK + k] * b[j * kK + k];
            }
            c[i * kM + j] = s;
        }
    }
}

void BM_PlainTripleLoop(benchmark::State &state)
{
    Operands op;
    for (auto _ : state) {
        plain_gemm(op.a.data(), op.b.data(), op.c.data());
        benchmark::DoNotOptimize(op.c.data());
        benchmark::ClobberMemory();
    }
    state.counters["MAC/s"] = benchmark::Counter(kMacs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlainTripleLoop);

void BM_ProductKernel(benchmark::State &state)
{
    Operands op;
    for (auto _ : state) {
        dw_igemm_s32_s16_s8_default(kN, kM, kK, op.a.data(), kK * 2, op.b.data(), kK, op.c.data(), kM, 1, 0);
        benchmark::DoNotOptimize(op.c.data());
        benchmark::ClobberMemory();
    }
    state.counters["MAC/s"] = benchmark::Counter(kMacs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ProductKernel);

// The whole layer through its forward entry: product into the accumulator,
// bias, quantisation to s16 by the post-processing chain.
void BM_SuperGemmLayer(benchmark::State &state)
{
    Operands op;
    opbench::OpBench bench;
    auto tensor = [&](uint32_t type, std::vector<int32_t> dims, bool constant) {
        opbench::TensorDesc d;
        d.data_type = type;
        d.dims = std::move(dims);
        d.min = -32768;
        d.max = 32767;
        d.flags = constant ? ORU_TENSOR_FLAG_CONSTANT : ORU_TENSOR_FLAG_ACTIVATION;
        return bench.add_tensor(d);
    };
    oru_tensor *a = tensor(ORU_DATA_TYPE_S16, {kN, kK}, false);
    oru_tensor *b = tensor(ORU_DATA_TYPE_S8, {kM, kK}, true);
    oru_tensor *bias = tensor(ORU_DATA_TYPE_S32, {kM}, true);
    oru_tensor *acc = tensor(ORU_DATA_TYPE_S32, {kN, kM}, false);
    oru_tensor *out = tensor(ORU_DATA_TYPE_S16, {kN, kM}, false);
    memcpy(a->data, op.a.data(), op.a.size() * sizeof(int16_t));
    memcpy(b->data, op.b.data(), op.b.size());
    for (int32_t j = 0; j < kM; ++j) {
        reinterpret_cast<int32_t *>(bias->data)[j] = j * 1000 - 100000;
    }
    SuperGemm_Offline rec;
    memset(&rec, 0, sizeof(rec));
    rec.layer = opbench::make_head(ORU_LAYER_TYPE_SUPERGEMM_v5, sizeof(rec));
    rec.props.mode_bits =
        superlayer_props_make_mode_bits(DEQUANT_MODE_NONE, 1, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_NONE);
    rec.props.quant_scale = 20000;
    rec.props.quant_shift = 28;
    bench.set_record(rec);
    bench.set_io({a, b, bias, nullptr, nullptr, nullptr, acc}, {out});
    if (bench.prepare() != ORU_SUCCESS) {
        state.SkipWithError("SUPERGEMM layer did not initialise");
        return;
    }
    for (auto _ : state) {
        if (bench.forward() != ORU_SUCCESS) {
            state.SkipWithError("SUPERGEMM forward failed");
            return;
        }
        benchmark::DoNotOptimize(out->data);
        benchmark::ClobberMemory();
    }
    state.counters["MAC/s"] = benchmark::Counter(kMacs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SuperGemmLayer);

// The encoder's products per block of 128 frames (strides in bytes of the
// s16 activations, for 8-bit activations the same number of elements). The
// second reads a sliding window: each A row starts 64 values after the
// previous one, so consecutive rows overlap.
struct EncoderShape {
    const char *name;
    int32_t N, M, K;
    int32_t a_step;  // elements between A rows
    int32_t b_step;  // elements between B rows
};
constexpr EncoderShape kEncoderShapes[] = {
    {"128x64x400", 128, 64, 400, 400, 400},
    {"128x64x1024_window", 128, 64, 1024, 64, 1024},
    {"128x248x64", 128, 248, 64, 64, 64},
};

// Operands of one encoder product with activations TA and weights TB.
template <typename TA, typename TB>
struct ShapeOperands {
    const EncoderShape &s;
    std::vector<TA> a;
    std::vector<TB> b;
    std::vector<int32_t> c;
    explicit ShapeOperands(const EncoderShape &shape)
        : s(shape), a(static_cast<size_t>(shape.N - 1) * shape.a_step + shape.K),
          b(static_cast<size_t>(shape.M - 1) * shape.b_step + shape.K), c(static_cast<size_t>(shape.N) * shape.M)
    {
        std::mt19937 rng(2);
        fill(a, rng);
        fill(b, rng);
    }
    template <typename T>
    static void fill(std::vector<T> &v, std::mt19937 &rng)
    {
        std::uniform_int_distribution<int> d(INT16_MIN, INT16_MAX);
        for (auto &x : v) {
            x = static_cast<T>(d(rng));  // the low bits for 8-bit elements
        }
    }
    void run(dw_igemm_intf kernel)
    {
        kernel(s.N, s.M, s.K, a.data(), s.a_step * static_cast<int32_t>(sizeof(TA)), b.data(),
               s.b_step * static_cast<int32_t>(sizeof(TB)), c.data(), s.M, 1, 0);
    }
    double macs() const { return static_cast<double>(s.N) * s.M * s.K; }
};

template <typename TA, typename TB>
void encoder_shape(benchmark::State &state, dw_igemm_intf kernel)
{
    ShapeOperands<TA, TB> op(kEncoderShapes[state.range(0)]);
    state.SetLabel(op.s.name);
    for (auto _ : state) {
        op.run(kernel);
        benchmark::DoNotOptimize(op.c.data());
        benchmark::ClobberMemory();
    }
    state.counters["MAC/s"] = benchmark::Counter(op.macs(), benchmark::Counter::kIsIterationInvariantRate);
}
void BM_EncoderShape_s16xs8(benchmark::State &state)
{
    encoder_shape<int16_t, int8_t>(state, dw_igemm_s32_s16_s8_default);
}
void BM_EncoderShape_s8xs8(benchmark::State &state)
{
    encoder_shape<int8_t, int8_t>(state, dw_igemm_s32_s8_s8_default);
}
void BM_EncoderShape_s8xs16(benchmark::State &state)
{
    encoder_shape<int8_t, int16_t>(state, dw_igemm_s32_s8_s16_default);
}
BENCHMARK(BM_EncoderShape_s16xs8)->DenseRange(0, 2);
BENCHMARK(BM_EncoderShape_s8xs8)->DenseRange(0, 2);
BENCHMARK(BM_EncoderShape_s8xs16)->DenseRange(0, 2);

// One encoder block: its three s16 x s8 products in turn.
void BM_EncoderBlock(benchmark::State &state)
{
    ShapeOperands<int16_t, int8_t> p0(kEncoderShapes[0]);
    ShapeOperands<int16_t, int8_t> p1(kEncoderShapes[1]);
    ShapeOperands<int16_t, int8_t> p2(kEncoderShapes[2]);
    for (auto _ : state) {
        p0.run(dw_igemm_s32_s16_s8_default);
        p1.run(dw_igemm_s32_s16_s8_default);
        p2.run(dw_igemm_s32_s16_s8_default);
        benchmark::DoNotOptimize(p0.c.data());
        benchmark::DoNotOptimize(p1.c.data());
        benchmark::DoNotOptimize(p2.c.data());
        benchmark::ClobberMemory();
    }
    state.counters["MAC/s"] =
        benchmark::Counter(p0.macs() + p1.macs() + p2.macs(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EncoderBlock);

}  // namespace

BENCHMARK_MAIN();

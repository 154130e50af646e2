// Convolution and pooling layers on the host operators beside plain loops over
// the same tensors. Pooling: a 3x3 window, stride 1, padding 1 over 32
// channels of 96x96 s16 into the s32 accumulator. Convolution (the direct
// kernel): 32 to 32 channels of 48x48 s16 by s8 weights, 3x3, padding 1.
// Each baseline is the arithmetic alone, written as a compiler sees it best:
// the window's maximum, sum or dot product kept in a register, one store per
// output element. The layer must be at least as fast as its baseline; both
// give the same bytes (checked once before timing).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "opbench.h"
#include "oru_op_superconv.h"
#include "oru_op_superpool.h"

namespace {

using opbench::OpBench;

// With a 3-wide window, stride 1 and padding 1, an output has as many positions as its input: (96
// + 2 - 3) / 1 + 1 = 96. The plain pooling loops rely on this to use kH and kW as bounds for both
// input and output. kK and kPad also shape the convolution below.
constexpr int32_t kC = 32, kH = 96, kW = 96, kK = 3, kPad = 1;

// Sets only type, extents and the channels-first form. Value range and flags keep their defaults
// unless the caller changes them, as ConvLayer does.
opbench::TensorDesc desc(uint32_t type, std::vector<int32_t> dims)
{
    opbench::TensorDesc d;
    d.data_type = type;
    d.dims = std::move(dims);
    d.dims_form = ORU_DIMS_FORM_NCWH;
    return d;
}

// The memset comes first so that every field not assigned here is 0, the pad value among them.
SuperPool_Offline pool_record(uint32_t type)
{
    SuperPool_Offline rec;
    memset(&rec, 0, sizeof(rec));
    rec.layer = opbench::make_head(type, sizeof(rec));
    rec.props.quant_scale = 1;
    rec.props.mode_bits = superlayer_props_make_mode_bits(0, 0, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_NONE);
    rec.ndim = 2;
    // Padded taps count in the divisor, so a corner window is divided by 9 like an inner one.
    // plain_avgpool depends on this, since it uses one inverse for all windows.
    rec.count_include_pad = 1;
    // Entry 0 is neutral (a 1-wide window, no padding), and the two spatial axes follow it.
    const uint8_t k[3] = {1, kK, kK}, one[3] = {1, 1, 1}, p[3] = {0, kPad, kPad};
    memcpy(rec.kernel, k, 3);
    memcpy(rec.stride, one, 3);
    memcpy(rec.dilation, one, 3);
    memcpy(rec.padding_start, p, 3);
    memcpy(rec.padding_end, p, 3);
    return rec;
}

// Element strides of a 4-D tensor, in logical dimension order.
std::vector<int64_t> strides(const oru_tensor *t)
{
    uint32_t s[ORU_TENSOR_MAX_DIMS] = {};
    oru_tensor_offline_get_strides(t->offline_tensor, s);
    const int64_t es = oru_tensor_offline_get_elem_size(t->offline_tensor);
    // The runtime gives strides in bytes, and dividing by the element size lets the plain loops
    // index typed pointers. They use entries 1 to 3 only, the batch being 1.
    return {s[0] / es, s[1] / es, s[2] / es, s[3] / es};
}

// One pooling layer ready to run: record, tensors and io slots are set before prepare(), whose
// result is kept in ok because a constructor cannot return it. Callers must test ok before calling
// forward().
struct PoolLayer {
    OpBench bench;
    oru_tensor *in = nullptr;
    oru_tensor *out = nullptr;
    bool ok = false;

    PoolLayer(uint32_t type, uint32_t out_type)
    {
        bench.set_record(pool_record(type));
        in = bench.add_tensor(desc(ORU_DATA_TYPE_S16, {1, kC, kH, kW}));
        out = bench.add_tensor(desc(out_type, {1, kC, kH, kW}));
        bench.set_io({in, nullptr, nullptr, nullptr, nullptr, nullptr}, {out});
        std::mt19937 rng(7);
        int16_t *x = OpBench::data<int16_t>(in);
        // The remainder is cast to a signed type before the subtraction, giving values from -10000
        // to 10000. Subtracting in the generator's unsigned type would wrap instead. The fixed
        // seed repeats the same input in every benchmark.
        for (int64_t i = 0; i < int64_t(kC) * kH * kW; ++i) x[i] = int16_t(int32_t(rng() % 20001) - 10000);
        ok = bench.prepare() == ORU_SUCCESS;
    }
};

// Max over the window, padded taps holding 0 (the record's pad value).
void plain_maxpool(const int16_t *in, const std::vector<int64_t> &is, int32_t *out, const std::vector<int64_t> &os)
{
    for (int32_t c = 0; c < kC; ++c)
        for (int32_t oh = 0; oh < kH; ++oh)
            for (int32_t ow = 0; ow < kW; ++ow) {
                int32_t m = INT16_MIN;
                for (int32_t kh = 0; kh < kK; ++kh)
                    for (int32_t kw = 0; kw < kK; ++kw) {
                        const int32_t ih = oh + kh - kPad, iw = ow + kw - kPad;
                        // A padded tap takes part in the maximum as 0, so a border window holding
                        // only negative values gives 0, not its largest element.
                        const int16_t v =
                            ih < 0 || ih >= kH || iw < 0 || iw >= kW ? 0 : in[c * is[1] + ih * is[2] + iw * is[3]];
                        m = std::max(m, int32_t(v));
                    }
                // Results are placed by the layer's own output strides, so the expected buffer has
                // the layer's layout and can be compared byte by byte.
                out[c * os[1] + oh * os[2] + ow * os[3]] = m;
            }
}

// Sum over the window (padded taps count as the zero point 0), times the
// 16-bit inverse of the window size, shifted down by 16.
void plain_avgpool(const int16_t *in, const std::vector<int64_t> &is, int32_t *out, const std::vector<int64_t> &os)
{
    // The inverse is truncated: 65536 / 9 gives 7281. Nine taps of 100 sum to 900, and 900 * 7281
    // >> 16 is 99, not 100. A sum of -900 gives -100, because the shift rounds down. An exact
    // division by 9 would therefore fail the comparison with the layer.
    const int32_t inverse = (1 << 16) / (kK * kK);
    for (int32_t c = 0; c < kC; ++c)
        for (int32_t oh = 0; oh < kH; ++oh)
            for (int32_t ow = 0; ow < kW; ++ow) {
                int32_t s = 0;
                for (int32_t kh = 0; kh < kK; ++kh)
                    for (int32_t kw = 0; kw < kK; ++kw) {
                        const int32_t ih = oh + kh - kPad, iw = ow + kw - kPad;
                        if (ih >= 0 && ih < kH && iw >= 0 && iw < kW) s += in[c * is[1] + ih * is[2] + iw * is[3]];
                    }
                out[c * os[1] + oh * os[2] + ow * os[3]] = int32_t((int64_t(s) * inverse) >> 16);
            }
}

// Builds the layer, checks it once against the plain loop, then times whichever of the two `layer`
// selects. TO must be the C++ type of out_type, as it sizes both the expected buffer and the
// comparison.
template <typename TO, typename Plain>
void run(benchmark::State &state, uint32_t type, uint32_t out_type, bool layer, Plain plain)
{
    PoolLayer L(type, out_type);
    if (!L.ok) {
        state.SkipWithError("the layer is refused");
        return;
    }
    const std::vector<int64_t> is = strides(L.in), os = strides(L.out);
    std::vector<TO> expect(size_t(kC) * kH * kW);
    // This untimed pass fills the output tensor that the comparison below reads.
    if (L.bench.forward() != ORU_SUCCESS) {
        state.SkipWithError("forward failed");
        return;
    }
    plain(OpBench::data<int16_t>(L.in), is, expect.data(), os);
    if (memcmp(expect.data(), L.out->data, expect.size() * sizeof(TO)) != 0) {
        state.SkipWithError("the layer and the plain loop differ");
        return;
    }
    for (auto _ : state) {
        if (layer) {
            if (L.bench.forward() != ORU_SUCCESS) state.SkipWithError("forward failed");
        } else {
            plain(OpBench::data<int16_t>(L.in), is, expect.data(), os);
        }
        // Makes the result buffer and its stores observable, so the compiler cannot drop the plain
        // loop's repeated work.
        benchmark::DoNotOptimize(expect.data());
        benchmark::ClobberMemory();
    }
    // The value is per iteration and the library scales it by the iteration count: 32 * 96 * 96 =
    // 294,912 outputs a pass.
    state.counters["outputs_per_s"] =
        benchmark::Counter(double(kC) * kH * kW, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SuperMaxPool(benchmark::State &s)
{
    run<int32_t>(s, ORU_LAYER_TYPE_SUPERMAXPOOL_v5, ORU_DATA_TYPE_S32, true, plain_maxpool);
}
// The baseline also builds and checks the layer, so both rows work on the same input and strides.
void BM_PlainMaxPoolLoop(benchmark::State &s)
{
    run<int32_t>(s, ORU_LAYER_TYPE_SUPERMAXPOOL_v5, ORU_DATA_TYPE_S32, false, plain_maxpool);
}
void BM_SuperAvgPool(benchmark::State &s)
{
    run<int32_t>(s, ORU_LAYER_TYPE_SUPERAVGPOOL_v5, ORU_DATA_TYPE_S32, true, plain_avgpool);
}
void BM_PlainAvgPoolLoop(benchmark::State &s)
{
    run<int32_t>(s, ORU_LAYER_TYPE_SUPERAVGPOOL_v5, ORU_DATA_TYPE_S32, false, plain_avgpool);
}

BENCHMARK(BM_SuperMaxPool)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainMaxPoolLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SuperAvgPool)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainAvgPoolLoop)->Unit(benchmark::kMicrosecond);

// ---- convolution ------------------------------------------------------------------

constexpr int32_t kCin = 32, kCout = 32, kCH = 48, kCW = 48;

// The convolution counterpart of PoolLayer, with the same order of setup and the same need to test
// ok first.
struct ConvLayer {
    OpBench bench{2048};
    oru_tensor *x = nullptr, *w = nullptr, *out = nullptr;
    bool ok = false;

    ConvLayer()
    {
        SuperConv_Offline rec;
        memset(&rec, 0, sizeof(rec));
        rec.layer = opbench::make_head(ORU_LAYER_TYPE_SUPERCONV_v5, sizeof(rec));
        rec.param.ndim = 2;
        rec.param.group = 1;
        // Entry 0 of the kernel is the input channel count, unlike the 1 in the pooling record.
        // Entry 0 of stride, dilation and padding stays 0 from the memset.
        rec.param.kernel[0] = kCin, rec.param.kernel[1] = kK, rec.param.kernel[2] = kK;
        rec.param.stride[1] = rec.param.stride[2] = 1;
        rec.param.dilation[1] = rec.param.dilation[2] = 1;
        rec.param.padding_start[1] = rec.param.padding_start[2] = kPad;
        rec.param.padding_end[1] = rec.param.padding_end[2] = kPad;
        rec.props.mode_bits = superlayer_props_make_mode_bits(0, 0, ORU_FUSED_ACTIVATION_DISABLED, 0);
        bench.set_record(rec);
        opbench::TensorDesc xd = desc(ORU_DATA_TYPE_S16, {1, kCin, kCH, kCW});
        opbench::TensorDesc wd = desc(ORU_DATA_TYPE_S8, {kCout, kCin, kK, kK});
        opbench::TensorDesc od = desc(ORU_DATA_TYPE_S32, {1, kCout, kCH, kCW});
        // Replaces the form chosen by desc(). plain_conv computes dense channels-last offsets
        // without asking for strides, so all three tensors need this form.
        xd.dims_form = wd.dims_form = od.dims_form = ORU_DIMS_FORM_NWHC;
        xd.min = -32768, xd.max = 32767;
        wd.flags = ORU_TENSOR_FLAG_CONSTANT;
        x = bench.add_tensor(xd);
        w = bench.add_tensor(wd);
        out = bench.add_tensor(od);
        bench.set_io({x, w, nullptr, nullptr, nullptr, nullptr, nullptr}, {out});
        std::mt19937 rng(11);
        int16_t *xv = OpBench::data<int16_t>(x);
        for (int64_t i = 0; i < int64_t(kCin) * kCH * kCW; ++i) xv[i] = int16_t(int32_t(rng() % 2001) - 1000);
        int8_t *wv = OpBench::data<int8_t>(w);
        // Weights lie in -127 to 127 and activations in -1000 to 1000. A full window of 32 * 9
        // products stays within 36,576,000, well inside the 32-bit accumulator.
        for (int64_t i = 0; i < int64_t(kCout) * kCin * kK * kK; ++i) wv[i] = int8_t(int32_t(rng() % 255) - 127);
        ok = bench.prepare() == ORU_SUCCESS;
    }
};

// Extents of the plain convolution, read at run time as the layer reads its
// own; BM_PlainConvLoopFixedExtents times the same loop with the extents
// fixed at compile time (a loop no layer can run, the stricter baseline).
struct ConvDims {
    // run_conv fills these by position, so their order must match its initialiser. One k and one
    // pad serve both spatial axes.
    int32_t cin, cout, h, w, k, pad;
};

// x: [W][H][C], w: [Cout][kw][kh][Cin], y: [W][H][Cout] (the channels-last
// layout of the layer's tensors); padded taps read 0.
template <typename Dims>
void plain_conv(const Dims &d, const int16_t *x, const int8_t *w, int32_t *y)
{
    // The loops run in the order of the output layout, so y is written sequentially.
    for (int32_t ow = 0; ow < d.w; ++ow)
        for (int32_t oh = 0; oh < d.h; ++oh)
            for (int32_t co = 0; co < d.cout; ++co) {
                int32_t acc = 0;
                for (int32_t kw = 0; kw < d.k; ++kw)
                    for (int32_t kh = 0; kh < d.k; ++kh) {
                        const int32_t ih = oh + kh - d.pad, iw = ow + kw - d.pad;
                        // A tap outside the input would add only zeros, so its whole channel run
                        // is skipped.
                        if (ih < 0 || ih >= d.h || iw < 0 || iw >= d.w) continue;
                        // Both offsets lead to the first channel of a tap. At iw 2, ih 5 the input
                        // offset is (2 * 48 + 5) * 32 = 3232; for co 1, kw 2, kh 0 the weight
                        // offset is ((1 * 3 + 2) * 3 + 0) * 32 = 480. The channels then lie side
                        // by side in both arrays.
                        const int16_t *xp = x + (int64_t(iw) * d.h + ih) * d.cin;
                        const int8_t *wp = w + ((int64_t(co) * d.k + kw) * d.k + kh) * d.cin;
                        for (int32_t ci = 0; ci < d.cin; ++ci) acc += int32_t(xp[ci]) * int32_t(wp[ci]);
                    }
                y[(int64_t(ow) * d.h + oh) * d.cout + co] = acc;
            }
}

// Has the member names of ConvDims, so plain_conv accepts either type, but here each extent is a
// constant in the instantiated loop.
struct FixedConvDims {
    static constexpr int32_t cin = kCin, cout = kCout, h = kCH, w = kCW, k = kK, pad = kPad;
};

// `fixed` matters only when `layer` is false.
void run_conv(benchmark::State &state, bool layer, bool fixed = false)
{
    ConvLayer L;
    // forward() runs only if prepare() succeeded, and its output is what the check below compares.
    if (!L.ok || L.bench.forward() != ORU_SUCCESS) {
        state.SkipWithError("the layer is refused");
        return;
    }
    std::vector<int32_t> expect(size_t(kCout) * kCH * kCW);
    const int16_t *x = OpBench::data<int16_t>(L.x);
    const int8_t *w = OpBench::data<int8_t>(L.w);
    // Tensor extents stay in the order given to desc() (batch, channels, height, width), even
    // though the data is stored channels-last.
    const int32_t *xd = L.x->offline_tensor->dims;
    const ConvDims d = {xd[1], L.out->offline_tensor->dims[1], xd[2], xd[3], kK, kPad};
    plain_conv(d, x, w, expect.data());
    if (memcmp(expect.data(), L.out->data, expect.size() * sizeof(int32_t)) != 0) {
        state.SkipWithError("the layer and the plain loop differ");
        return;
    }
    for (auto _ : state) {
        if (layer) {
            if (L.bench.forward() != ORU_SUCCESS) state.SkipWithError("forward failed");
        } else {
            if (fixed) {
                plain_conv(FixedConvDims{}, x, w, expect.data());
            } else {
                plain_conv(d, x, w, expect.data());
            }
        }
        benchmark::DoNotOptimize(expect.data());
        benchmark::ClobberMemory();
    }
    // Counts all nine taps at the borders too, 21,233,664 per pass, although the plain loop skips
    // padded ones. The three rows thus share one scale.
    state.counters["macs_per_s"] = benchmark::Counter(double(kCout) * kCH * kCW * kCin * kK * kK,
                                                      benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SuperConvDirect(benchmark::State &s) { run_conv(s, true); }
void BM_PlainConvLoop(benchmark::State &s) { run_conv(s, false); }
void BM_PlainConvLoopFixedExtents(benchmark::State &s) { run_conv(s, false, true); }

BENCHMARK(BM_SuperConvDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainConvLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainConvLoopFixedExtents)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// SUPERCONV with inline 2x1, 1x2 and 2x2 pooling, against a plain reference
// written here: a convolution loop over NWHC tensors, the bias, the output
// quantisation and the pooling windows. Every host form (direct, depth-wise,
// point-wise, im2col) and the s8, s16 and s32 outputs; buffers are exactly
// the tensors' sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "opbench.h"
#include "oru_op_superconv.h"

namespace {

using opbench::OpBench;

// Checks pooled convolution by recomputing each output value from the layer's own input, weight
// and bias buffers. PoolConvLayer supplies a bench and tensors with buffers of their own, and the
// main test crosses four geometries with the pooling modes and three output types. For each
// combination it fills in a record, attaches and fills the tensors, prepares and runs the layer,
// then compares it with nested reference lambdas. The reference quantises and clips each
// convolution result before pooling, so pooling works on output values, not on raw accumulators. A
// second test only prepares the layer, to see which output shapes are accepted.
enum class PoolForm { Direct, Depthwise, Pointwise, Im2col };

struct PoolConvCase {
    PoolForm form;
    // pad applies to the height of 2-tap and 3-tap kernels but to the width of 3-tap kernels only.
    int32_t batch, cin, hi, wi, cout, kh, kw, pad;
};

// Element offset of (n, c, h, w) in an NWHC tensor of dims [N, C, H, W].
int64_t nwhc(int32_t C, int32_t H, int32_t W, int32_t n, int32_t c, int32_t h, int32_t w)
{
    // Channels vary fastest, then height, then width, then batch. With C 3, H 6 and W 8, element
    // (1, 2, 3, 4) is at ((1 * 8 + 4) * 6 + 3) * 3 + 2 = 227.
    return ((static_cast<int64_t>(n) * W + w) * H + h) * C + c;
}

struct PoolConvLayer {
    OpBench bench{2048};
    // Owns the tensor buffers, so the layer object must outlive the run and the reading of
    // results. Growing the vector moves the pointers but not the arrays, so data pointers set
    // earlier stay valid.
    std::vector<std::unique_ptr<uint8_t[]>> blocks;

    // Adds a tensor and points it at a zeroed heap block of exactly its reported size, so that an
    // access past the end leaves the allocation instead of landing in a neighbouring tensor.
    oru_tensor *exact(uint32_t type, std::vector<int32_t> dims, uint32_t form, int16_t zero, bool constant)
    {
        opbench::TensorDesc d;
        d.data_type = type;
        d.dims = std::move(dims);
        d.dims_form = form;
        d.zero = zero;
        d.flags = constant ? ORU_TENSOR_FLAG_CONSTANT : ORU_TENSOR_FLAG_ACTIVATION;
        // S16 tensors are given their full value range explicitly; the other types keep the
        // descriptor's defaults.
        if (type == ORU_DATA_TYPE_S16) {
            d.min = -32768;
            d.max = 32767;
        }
        oru_tensor *t = bench.add_tensor(d);
        const uint64_t bytes = oru_tensor_offline_get_size_in_bytes(t->offline_tensor);
        blocks.emplace_back(new uint8_t[bytes]());
        t->data = blocks.back().get();
        return t;
    }
};

// Needs lo <= hi; values outside the range become the nearer bound.
int64_t clip(int64_t v, int64_t lo, int64_t hi) { return std::min(hi, std::max(lo, v)); }

// Every image of a batch is pooled (the batch-2 geometries below check the
// second image against the reference too).
TEST(SuperConvInlinePooling, MatchesConvolutionThenQuantisationThenPooling)
{
    const PoolConvCase geometries[] = {
        {PoolForm::Direct, 2, 3, 6, 8, 4, 3, 3, 1},
        {PoolForm::Depthwise, 1, 4, 6, 4, 4, 3, 3, 1},
        {PoolForm::Pointwise, 2, 5, 4, 6, 3, 1, 1, 0},
        {PoolForm::Im2col, 1, 2, 7, 6, 3, 2, 3, 1},
    };
    const uint32_t out_types[] = {ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S16, ORU_DATA_TYPE_S32};
    const int16_t xz = 3, wz = -2;
    // Seeded once for the whole test, so each combination gets different data but a full run
    // repeats exactly.
    std::mt19937 rng(110);
    for (const PoolConvCase &g : geometries) {
        const bool depthwise = g.form == PoolForm::Depthwise;
        // Depth-wise makes one group per input channel, which leaves cg at 1; the other forms have
        // a single group and cg equal to cin.
        const int32_t group = depthwise ? g.cin : 1;
        const int32_t cg = g.cin / group;
        // Stride 1 and symmetric padding of the 3-tap axes: the accumulator
        // keeps the input's extent along each padded axis.
        const int32_t ph = g.kh == 3 ? g.pad : (g.kh == 2 ? g.pad : 0);
        const int32_t pw = g.kw == 3 ? g.pad : 0;
        // A 2-tap height with pad 1 grows by one: 7 + 2 - 2 + 1 = 8. The four accumulators are
        // 6x8, 6x4, 4x6 and 8x6, even on both axes, so pooling leaves no row or column over.
        const int32_t ho = g.hi + 2 * ph - g.kh + 1;
        const int32_t wo = g.wi + 2 * pw - g.kw + 1;
        // Relies on the pooling modes being consecutive values from the first to the last one
        // named here.
        for (uint32_t mode = INLINE_POOL_2x1_AVGPOOL; mode <= INLINE_POOL_2x2_MAXPOOL; ++mode) {
            // The first number in a mode's name is the window height and the second its width, so
            // 2x1 pools two rows of one column.
            const int32_t fh = (mode == INLINE_POOL_1x2_AVGPOOL || mode == INLINE_POOL_1x2_MAXPOOL) ? 1 : 2;
            const int32_t fw = (mode == INLINE_POOL_2x1_AVGPOOL || mode == INLINE_POOL_2x1_MAXPOOL) ? 1 : 2;
            // Odd mode values are averages and even ones maxima; the reference depends on this
            // when it picks sum or best.
            const bool average = mode % 2 == 1;
            for (uint32_t out_type : out_types) {
                SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(g.form) << " mode " << mode
                                                << " output type " << out_type);
                PoolConvLayer L;
                SuperConv_Offline rec;
                // Fields not set below must be zero, including index 0 of stride, dilation and
                // padding; for those arrays index 1 is height and index 2 is width.
                memset(&rec, 0, sizeof(rec));
                rec.layer = opbench::make_head(ORU_LAYER_TYPE_SUPERCONV_v5, sizeof(rec), 1, 0);
                rec.param.ndim = 2;
                rec.param.group = static_cast<int16_t>(group);
                rec.param.kernel[0] = cg;
                rec.param.kernel[1] = g.kh;
                rec.param.kernel[2] = g.kw;
                rec.param.stride[1] = rec.param.stride[2] = 1;
                rec.param.dilation[1] = rec.param.dilation[2] = 1;
                rec.param.padding_start[1] = rec.param.padding_end[1] = ph;
                rec.param.padding_start[2] = rec.param.padding_end[2] = pw;
                // These three numbers appear again as literals in the quantised lambda, so they
                // must change together.
                rec.props.quant_scale = 3;
                rec.props.quant_shift = 6;
                rec.props.quant_offset = 2;
                rec.props.mode_bits = superlayer_props_make_mode_bits(0, 1, ORU_FUSED_ACTIVATION_DISABLED, mode);
                L.bench.set_record(rec);

                oru_tensor *x = L.exact(ORU_DATA_TYPE_S8, {g.batch, g.cin, g.hi, g.wi}, ORU_DIMS_FORM_NWHC, xz, false);
                oru_tensor *w = L.exact(ORU_DATA_TYPE_S8, {g.cout, cg, g.kh, g.kw},
                                        depthwise ? 0x23140u : ORU_DIMS_FORM_NWHC, wz, true);
                oru_tensor *bias = L.exact(ORU_DATA_TYPE_S32, {g.cout}, ORU_DIMS_FORM_DEFAULT, 0, true);
                oru_tensor *acc =
                    L.exact(ORU_DATA_TYPE_S32, {g.batch, g.cout, ho, wo}, ORU_DIMS_FORM_NWHC, 0, false);
                oru_tensor *out =
                    L.exact(out_type, {g.batch, g.cout, ho / fh, wo / fw}, ORU_DIMS_FORM_NWHC, 0, false);
                // Position matters: the accumulator is the seventh input, with nulls holding the
                // unused places, and the column buffer, when there is one, follows it as the
                // eighth.
                std::vector<oru_tensor *> inputs = {x, w, bias, nullptr, nullptr, nullptr, acc};
                if (g.form == PoolForm::Im2col) {
                    // One row per accumulator position, each with the whole kernel window: 2
                    // channels * 2 * 3 = 12 values for 8 * 6 = 48 positions.
                    inputs.push_back(L.exact(ORU_DATA_TYPE_S8, {cg * g.kh * g.kw, ho * wo}, ORU_DIMS_FORM_DEFAULT, 0,
                                             false));
                }
                L.bench.set_io(inputs, {out});

                const int64_t x_count = static_cast<int64_t>(g.batch) * g.cin * g.hi * g.wi;
                const int64_t w_count = static_cast<int64_t>(g.cout) * cg * g.kh * g.kw;
                // Drawn as int and narrowed, because the standard distribution does not support
                // 8-bit character types.
                std::uniform_int_distribution<int> v8(-128, 127);
                for (int64_t i = 0; i < x_count; ++i) reinterpret_cast<int8_t *>(x->data)[i] = static_cast<int8_t>(v8(rng));
                for (int64_t i = 0; i < w_count; ++i) reinterpret_cast<int8_t *>(w->data)[i] = static_cast<int8_t>(v8(rng));
                // Gives channels 0, 1 and 2 the biases -777, 0 and 777, so both signs and zero
                // occur; the reference repeats the formula instead of reading the buffer.
                for (int32_t c = 0; c < g.cout; ++c) reinterpret_cast<int32_t *>(bias->data)[c] = (c - 1) * 777;

                ASSERT_EQ(L.bench.prepare(), ORU_SUCCESS);
                ASSERT_EQ(L.bench.forward(), ORU_SUCCESS);

                // Reference: convolution (padded taps hold the input's zero
                // point), bias, quantisation, then the pooling windows.
                auto xv = [&](int32_t n, int32_t c, int32_t h, int32_t ww) -> int64_t {
                    // Returns the raw zero point, matching the raw values returned for real
                    // positions, since the input zero point is not subtracted anywhere in the
                    // reference.
                    if (h < 0 || h >= g.hi || ww < 0 || ww >= g.wi) return xz;
                    return reinterpret_cast<const int8_t *>(x->data)[nwhc(g.cin, g.hi, g.wi, n, c, h, ww)];
                };
                auto wv = [&](int32_t co, int32_t ci, int32_t kh, int32_t kw) -> int64_t {
                    // The depth-wise weight stores its output channels fastest, whereas nwhc puts
                    // them slowest, so the two need separate offsets.
                    const int64_t o = depthwise ? (static_cast<int64_t>(kw) * g.kh + kh) * g.cout + co
                                                : nwhc(cg, g.kh, g.kw, co, ci, kh, kw);
                    return reinterpret_cast<const int8_t *>(w->data)[o] - wz;
                };
                // The S32 output is clipped as well, at the int32 limits, because the sums here
                // are 64-bit.
                const int64_t lo = out_type == ORU_DATA_TYPE_S8 ? -128 : out_type == ORU_DATA_TYPE_S16 ? -32768 : INT32_MIN;
                const int64_t hi = out_type == ORU_DATA_TYPE_S8 ? 127 : out_type == ORU_DATA_TYPE_S16 ? 32767 : INT32_MAX;
                auto quantised = [&](int32_t n, int32_t co, int32_t oh, int32_t ow) -> int64_t {
                    int64_t s = 0;
                    // Finds the group of an output channel: co itself for depth-wise, where each
                    // group has one output, and 0 when there is a single group.
                    const int32_t g0 = co / (g.cout / group);
                    for (int32_t ci = 0; ci < cg; ++ci) {
                        for (int32_t kh = 0; kh < g.kh; ++kh) {
                            for (int32_t kw = 0; kw < g.kw; ++kw) {
                                s += xv(n, g0 * cg + ci, oh + kh - ph, ow + kw - pw) * wv(co, ci, kh, kw);
                            }
                        }
                    }
                    s += (co - 1) * 777;
                    // Adding 32, half of 64, before the shift rounds to nearest, and the offset
                    // follows. A sum of 100 gives (300 + 32) >> 6 = 5, then 7; a sum of -100 gives
                    // (-300 + 32) >> 6 = -5, then -3.
                    return clip(((s * 3 + 32) >> 6) + 2, lo, hi);
                };
                const int32_t po_h = ho / fh, po_w = wo / fw;
                for (int32_t n = 0; n < g.batch; ++n) {
                    for (int32_t co = 0; co < g.cout; ++co) {
                        for (int32_t oh = 0; oh < po_h; ++oh) {
                            for (int32_t ow = 0; ow < po_w; ++ow) {
                                // Starting from the lowest 64-bit value lets the first element
                                // replace it even when the whole window is negative.
                                int64_t sum = 0, best = INT64_MIN;
                                for (int32_t a = 0; a < fh; ++a) {
                                    for (int32_t b = 0; b < fw; ++b) {
                                        // Windows do not overlap: output row oh starts at
                                        // accumulator row oh * fh, and columns work the same way.
                                        const int64_t v = quantised(n, co, oh * fh + a, ow * fw + b);
                                        sum += v;
                                        best = std::max(best, v);
                                    }
                                }
                                const int32_t k = fh * fw;
                                // Averages round to nearest with halves going up: a two-element
                                // sum of -5 gives (-5 + 1) >> 1 = -2, and a four-element sum of 6
                                // gives (6 + 2) >> 2 = 2.
                                const int64_t want = average ? (sum + (k == 2 ? 1 : 2)) >> (k == 2 ? 1 : 2) : best;
                                const int64_t at = nwhc(g.cout, po_h, po_w, n, co, oh, ow);
                                // The offset counts elements, so the buffer has to be read through
                                // a pointer of the output's own type.
                                const int64_t got = out_type == ORU_DATA_TYPE_S8 ? reinterpret_cast<int8_t *>(out->data)[at]
                                                    : out_type == ORU_DATA_TYPE_S16
                                                        ? reinterpret_cast<int16_t *>(out->data)[at]
                                                        : reinterpret_cast<int32_t *>(out->data)[at];
                                ASSERT_EQ(got, want) << n << " " << co << " " << oh << " " << ow;
                            }
                        }
                    }
                }
            }
        }
    }
}

// The pooled output holds the whole 2 x 2 windows of the accumulator the
// record makes: 3 x 4 over a 6 x 8 accumulator. An output one column short
// (3 x 3), which pooling alone would fill in part, is refused at init with
// the layer and both shapes.
TEST(SuperConvInlinePooling, OutputOtherThanTheWholeWindowsIsRefused)
{
    // Width 4 is the control: it must pass with the same record and inputs, which shows that the
    // refusal at 3 comes from the output shape alone.
    for (const int32_t ow : {4, 3}) {
        SCOPED_TRACE(ow);
        PoolConvLayer L;
        SuperConv_Offline rec;
        memset(&rec, 0, sizeof(rec));
        rec.layer = opbench::make_head(ORU_LAYER_TYPE_SUPERCONV_v5, sizeof(rec), 1, 0);
        rec.param.ndim = 2;
        rec.param.group = 1;
        rec.param.kernel[0] = 3, rec.param.kernel[1] = rec.param.kernel[2] = 3;
        rec.param.stride[1] = rec.param.stride[2] = 1;
        rec.param.dilation[1] = rec.param.dilation[2] = 1;
        // Pad 1 with 3 taps and stride 1 keeps the 6 x 8 input size, and 2 x 2 windows then halve
        // it to 3 x 4.
        rec.param.padding_start[1] = rec.param.padding_end[1] = 1;
        rec.param.padding_start[2] = rec.param.padding_end[2] = 1;
        rec.props.quant_scale = 1;
        rec.props.mode_bits =
            superlayer_props_make_mode_bits(0, 1, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_2x2_MAXPOOL);
        L.bench.set_record(rec);
        oru_tensor *x = L.exact(ORU_DATA_TYPE_S8, {2, 3, 6, 8}, ORU_DIMS_FORM_NWHC, 0, false);
        oru_tensor *w = L.exact(ORU_DATA_TYPE_S8, {4, 3, 3, 3}, ORU_DIMS_FORM_NWHC, 0, true);
        oru_tensor *acc = L.exact(ORU_DATA_TYPE_S32, {2, 4, 6, 8}, ORU_DIMS_FORM_NWHC, 0, false);
        oru_tensor *out = L.exact(ORU_DATA_TYPE_S8, {2, 4, 3, ow}, ORU_DIMS_FORM_NWHC, 0, false);
        // The bias is left null here, and the accumulator still has to sit in the seventh place.
        L.bench.set_io({x, w, nullptr, nullptr, nullptr, nullptr, acc}, {out});
        testing::internal::CaptureStdout();
        const ORU_RESULT r = L.bench.prepare();
        const std::string printed = testing::internal::GetCapturedStdout();
        if (ow == 4) {
            // Printed text is attached on this path too, so an unexpected refusal shows its reason
            // despite the capture.
            EXPECT_EQ(r, ORU_SUCCESS) << printed;
        } else {
            EXPECT_EQ(r, ORU_FAIL);
            EXPECT_NE(printed.find("SUPERCONV layer 0: its window over a 6 x 8 input makes 6 x 8 outputs (3 x 4 after "
                                   "inline pooling), its accumulator holds 6 x 8 and its output 3 x 3"),
                      std::string::npos)
                << printed;
        }
    }
}

}  // namespace

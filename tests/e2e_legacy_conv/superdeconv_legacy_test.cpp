// Fused transposed convolutions on the legacy path: the host runs the
// scattered-product form (weights H, W, N, C in memory, an update tensor for
// one product), the cores a stride-1 convolution over the zero-inserted,
// padded input with the window turned round (hw_deconv_weights). A table of
// strides, paddings, kernels and channel counts plus seeded random shapes
// give identical output bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "conv_models.h"
#include "oru_op_superdeconv.h"

namespace {

using namespace convmodels;

constexpr uint32_t kFormHwnc = 0x21430;  // the host scatter form's weights: H, W, N, C in memory

struct DeconvCase {
    std::string name;
    int32_t cin, h, w, cout, kh, kw;
    int32_t sh = 1, sw = 1, ph = 0, pw = 0;
    int32_t oph = 0, opw = 0;  // extra output rows / columns past the last tap (padding_end smaller by as much)
    int16_t zx = 0;
    int32_t dh = 1, dw = 1;
};

int32_t out_extent(int32_t in, int32_t k, int32_t s, int32_t d, int32_t p, int32_t op)
{
    return (in - 1) * s + (k - 1) * d + 1 - 2 * p + op;
}

// The host's two forms. The scattered products subtract the input zero
// point from every real input pixel; the gather form over index maps keeps
// it in, as the cores do, whose inserted and padded positions hold the zero
// point and take part in every window. The two therefore differ by
// zx x (sum of all weights of the output channel), a per-channel constant
// the cores leave to the bias: `kScatterBiased` adds it to the host's bias.
enum class HostForm { kScatter, kScatterBiased, kGather };

struct DeconvModels {
    mw::ModelDesc host, offload;
    std::vector<uint8_t> input;
};

// Extended-input index map of the gather form: entry e names the input row
// (column) at position e of the zero-inserted input padded by
// (k - 1) x d - p in front, or -1 for an inserted or padded position.
std::vector<int32_t> ext_map(int32_t len, int32_t in, int32_t k, int32_t d, int32_t s, int32_t p)
{
    std::vector<int32_t> m(static_cast<size_t>(len));
    for (int32_t e = 0; e < len; ++e) {
        const int32_t v = e - ((k - 1) * d - p);
        m[static_cast<size_t>(e)] = (v >= 0 && v % s == 0 && v / s < in) ? v / s : -1;
    }
    return m;
}

// Where a point-wise convolution joins the transposed one: none, in front of
// it (writing its input) or behind it (reading its output), so that the
// adaptor links the two at a seam.
enum class Seam { kNone, kConvBefore, kConvAfter };

DeconvModels deconv_models(const DeconvCase &c, uint32_t seed, HostForm form, Seam seam = Seam::kNone)
{
    std::mt19937 g(seed);
    const int32_t ho = out_extent(c.h, c.kh, c.sh, c.dh, c.ph, c.oph);
    const int32_t wo = out_extent(c.w, c.kw, c.sw, c.dw, c.pw, c.opw);
    const std::vector<int32_t> wdims = {c.cout, c.cin, c.kh, c.kw};
    // Weights in NWHC order: [co][kw][kh][c].
    const std::vector<uint8_t> w = random_values(count(wdims), kS8, -16, 15, g);
    std::vector<int32_t> bias(static_cast<size_t>(c.cout));
    for (auto &b : bias) b = static_cast<int32_t>(g() % 4001) - 2000;
    // Taps landing on one output pixel: about (kh / sh) x (kw / sw) x cin.
    const double taps = std::max(1.0, double(c.kh) / c.sh) * std::max(1.0, double(c.kw) / c.sw) * c.cin;
    const auto shift = static_cast<int8_t>(std::lround(std::log2(16.0 * std::sqrt(taps))) + 6);
    SuperDeConv_Offline rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.param.ndim = 2;
    rec.param.group = 1;
    rec.param.kernel[0] = c.cin;
    rec.param.kernel[1] = c.kh, rec.param.kernel[2] = c.kw;
    rec.param.stride[1] = c.sh, rec.param.stride[2] = c.sw;
    rec.param.dilation[1] = c.dh, rec.param.dilation[2] = c.dw;
    rec.param.padding_start[1] = c.ph, rec.param.padding_start[2] = c.pw;
    rec.param.padding_end[1] = c.ph - c.oph, rec.param.padding_end[2] = c.pw - c.opw;
    rec.param.output_padding[1] = c.oph, rec.param.output_padding[2] = c.opw;
    rec.props = quant_props(64, shift, 3);
    const std::vector<uint8_t> body(reinterpret_cast<const uint8_t *>(&rec) + 16,
                                    reinterpret_cast<const uint8_t *>(&rec) + sizeof(rec));

    // The window turned round, NWHC: what the cores and the gather form read.
    const std::vector<uint8_t> turned = turned_window(w, c.cout, c.cin, c.kh, c.kw);

    DeconvModels m;
    m.input = random_values(static_cast<uint32_t>(c.cin * c.h * c.w), kS8, -128, 127, g);
    const int32_t pw_ch = seam == Seam::kConvBefore ? c.cin : c.cout;
    const std::vector<uint8_t> pw = random_values(static_cast<uint32_t>(pw_ch * pw_ch), kS8, -16, 15, g);
    std::vector<int32_t> pw_bias(static_cast<size_t>(pw_ch));
    for (auto &b : pw_bias) b = static_cast<int32_t>(g() % 4001) - 2000;
    for (bool hw : {false, true}) {
        Builder b;
        const auto pointwise = [&](int16_t in, int32_t h, int32_t w, int16_t out) {
            const int16_t wt = hw ? b.constant({pw_ch, pw_ch, 1, 1}, kS8, hw_conv_weights(pw, pw_ch, pw_ch, 1, 1).bytes,
                                               kFormNwhc, kFlagWeightMeta, 64 - 12)
                                  : b.constant({pw_ch, pw_ch, 1, 1}, kS8, pw, kFormNwhc);
            const int16_t bs = b.constant({pw_ch}, kS32, s32_bytes(pw_bias));
            const int16_t acc = b.scratch({1, pw_ch, h, w}, kS32);
            return b.finish(75, pointwise_conv_body(pw_ch, pw_ch), {in, wt, bs, -1, -1, -1, acc}, {out});
        };
        int16_t x = b.port_in({1, c.cin, c.h, c.w}, kS8, c.zx);
        if (seam == Seam::kConvBefore) {
            const int16_t mid = b.scratch({1, c.cin, c.h, c.w}, kS8);  // zero point 0: seam cases keep zx 0
            pointwise(x, c.h, c.w, mid);
            x = mid;
        }
        std::vector<int32_t> host_bias = bias;
        int16_t wt;
        if (hw) {
            const HwWeights hw_w = hw_deconv_weights(w, c.cout, c.cin, c.kh, c.kw);
            wt = b.constant(wdims, kS8, hw_w.bytes, kFormNwhc, kFlagWeightMeta, 64 - 12);
        } else if (form == HostForm::kGather) {
            wt = b.constant(wdims, kS8, turned, kFormNwhc);
        } else {
            std::vector<uint8_t> t(w.size());
            for (int32_t co = 0; co < c.cout; ++co) {
                int32_t sum = 0;
                for (int32_t y = 0; y < c.kw; ++y)
                    for (int32_t xx = 0; xx < c.kh; ++xx)
                        for (int32_t ch = 0; ch < c.cin; ++ch) {
                            const uint8_t v = w[((static_cast<size_t>(co) * c.kw + y) * c.kh + xx) * c.cin + ch];
                            t[((static_cast<size_t>(xx) * c.kw + y) * c.cout + co) * c.cin + ch] = v;
                            sum += static_cast<int8_t>(v);
                        }
                if (form == HostForm::kScatterBiased) host_bias[static_cast<size_t>(co)] += c.zx * sum;
            }
            wt = b.constant(wdims, kS8, t, kFormHwnc);
        }
        const int16_t bs = b.constant({c.cout}, kS32, s32_bytes(hw ? bias : host_bias));
        const int16_t acc = b.scratch({1, c.cout, ho, wo}, kS32);
        const int16_t out =
            seam == Seam::kConvAfter ? b.scratch({1, c.cout, ho, wo}, kS8) : b.port_out({1, c.cout, ho, wo}, kS8);
        std::vector<int16_t> ins = {x, wt, bs, -1, -1, -1, acc};
        if (!hw && form == HostForm::kGather) {
            std::vector<int32_t> wsum(static_cast<size_t>(c.cout * c.kh * c.kw));
            for (int32_t co = 0; co < c.cout; ++co)
                for (int32_t y = 0; y < c.kw; ++y)
                    for (int32_t xx = 0; xx < c.kh; ++xx)
                        for (int32_t ch = 0; ch < c.cin; ++ch)
                            wsum[(static_cast<size_t>(co) * c.kw + y) * c.kh + xx] += static_cast<int8_t>(
                                turned[((static_cast<size_t>(co) * c.kw + y) * c.kh + xx) * c.cin + ch]);
            const int32_t len_w = wo + (c.kw - 1) * c.dw, len_h = ho + (c.kh - 1) * c.dh;
            ins.push_back(-1);  // no update tensor
            ins.push_back(b.constant({len_w}, kS32, s32_bytes(ext_map(len_w, c.w, c.kw, c.dw, c.sw, c.pw))));
            ins.push_back(b.constant({len_h}, kS32, s32_bytes(ext_map(len_h, c.h, c.kh, c.dh, c.sh, c.ph))));
            ins.push_back(b.constant({c.cout, 1, c.kh, c.kw}, kS32, s32_bytes(wsum), kFormNwhc));
        } else if (!hw) {
            ins.push_back(b.scratch({1, c.cout}, kS32));  // the scattered form's one-product update
        }
        mw::ModelDesc d = b.finish(80, body, ins, {out});
        if (seam == Seam::kConvAfter) d = pointwise(out, ho, wo, b.port_out({1, c.cout, ho, wo}, kS8));
        (hw ? m.offload : m.host) = std::move(d);
    }
    return m;
}

std::string describe(const DeconvCase &c)
{
    std::ostringstream o;
    o << c.name << ": cin " << c.cin << " " << c.h << "x" << c.w << " cout " << c.cout << " k " << c.kh << "x" << c.kw
      << " s " << c.sh << "," << c.sw << " p " << c.ph << "," << c.pw << " op " << c.oph << "," << c.opw << " zx "
      << c.zx << " d " << c.dh << "," << c.dw;
    return o.str();
}

// Both host forms (the scattered one with the zero-point term in its bias)
// give the cores' bytes.
void expect_same(const DeconvCase &c, uint32_t seed)
{
    SCOPED_TRACE(describe(c));
    for (HostForm f : {HostForm::kScatterBiased, HostForm::kGather}) {
        const DeconvModels m = deconv_models(c, seed, f);
        expect_same_output(c.name + (f == HostForm::kGather ? " gather" : " scatter"),
                           run_pair(m.host, m.offload, {m.input}));
    }
}

TEST(SuperDeconvLegacy, TableOfShapesGivesTheHostBytes)
{
    const std::vector<DeconvCase> cases = {
        {"3x3 stride 1", 8, 5, 4, 8, 3, 3},
        {"2x2 stride 2", 8, 4, 5, 8, 2, 2, 2, 2},
        {"3x3 stride 2 pad 1", 8, 4, 4, 8, 3, 3, 2, 2, 1, 1},
        {"3x3 stride 2 pad 1 output padding 1", 8, 4, 3, 8, 3, 3, 2, 2, 1, 1, 1, 1},
        {"4x4 stride 3", 8, 3, 4, 16, 4, 4, 3, 3},
        {"3x2 stride 3x1 pad 1x0", 8, 3, 5, 8, 3, 2, 3, 1, 1, 0},
        {"1x1 stride 2", 16, 4, 3, 8, 1, 1, 2, 2},
        {"5x3 stride 2x3 pad 2x1", 8, 3, 3, 8, 5, 3, 2, 3, 2, 1},
        {"two input slices", 16, 4, 4, 8, 3, 3, 2, 2, 1, 1},
        {"24 outputs", 8, 3, 4, 24, 3, 3, 2, 1},
        {"input zero point 5", 8, 4, 4, 8, 3, 3, 2, 2, 1, 1, 0, 0, 5},
        {"input zero point -7 stride 1 pad 1", 8, 5, 4, 8, 3, 3, 1, 1, 1, 1, 0, 0, -7},
        {"4 input channels", 4, 4, 4, 8, 3, 3, 2, 2},
        {"1 input channel", 1, 5, 4, 8, 3, 3, 2, 2, 1, 1},
        {"3 outputs, padded to 8", 8, 4, 4, 3, 3, 3, 2, 2},
        {"3x3 dilation 2 stride 2", 8, 4, 4, 8, 3, 3, 2, 2, 1, 1, 0, 0, 0, 2, 2},
        {"3x2 dilation 1x3 pad 2x1", 16, 3, 4, 8, 3, 2, 1, 2, 2, 1, 0, 0, 3, 1, 3},
        {"stride 8", 8, 2, 3, 8, 2, 2, 8, 8},
    };
    uint32_t seed = 300;
    for (const DeconvCase &c : cases) expect_same(c, seed++);
}

// A point-wise convolution linked in front of or behind the transposed one:
// the chain gives the host's bytes over three executions, whether the seam's
// rows lie on the 16-byte grid or off it.
TEST(SuperDeconvLegacy, LinkedSeamsWithAPointWiseConvolutionGiveTheHostBytes)
{
    const std::vector<DeconvCase> cases = {
        {"3x3 stride 1", 8, 5, 4, 8, 3, 3},
        {"2x2 stride 2", 8, 4, 5, 8, 2, 2, 2, 2},
        {"3x3 stride 2 pad 1", 8, 4, 4, 8, 3, 3, 2, 2, 1, 1},
        {"4 input channels, width 35", 4, 3, 35, 8, 3, 3},
        {"16 channels, 3 outputs", 16, 4, 4, 3, 3, 3, 2, 2},
    };
    uint32_t seed = 900;
    for (const DeconvCase &c : cases)
        for (Seam seam : {Seam::kConvBefore, Seam::kConvAfter}) {
            const std::string name =
                c.name + (seam == Seam::kConvBefore ? ", convolution in front" : ", convolution behind");
            SCOPED_TRACE(describe(c) + (seam == Seam::kConvBefore ? " convolution in front" : " convolution behind"));
            const DeconvModels m = deconv_models(c, seed++, HostForm::kGather, seam);
            const legacy_diff::Pair p = run_pair(m.host, m.offload, {m.input}, 3);
            ASSERT_EQ(p.host.result, 0) << p.host.failed_call;
            ASSERT_EQ(p.offload.result, 0) << p.offload.failed_call;
            EXPECT_EQ(p.offload.offloaded, 2u);
            ASSERT_EQ(p.offload.outputs.size(), 3u);
            for (size_t e = 0; e < 3; ++e)
                expect_bytes(name + ", execution " + std::to_string(e), p.host.outputs[e], p.offload.outputs[e]);
        }
}

TEST(SuperDeconvLegacy, SeededRandomShapesGiveTheHostBytes)
{
    std::mt19937 g(8080);
    auto pick = [&](std::vector<int32_t> v) { return v[g() % v.size()]; };
    for (int i = 0; i < 10; ++i) {
        DeconvCase c;
        c.name = "random " + std::to_string(i);
        c.cin = pick({1, 2, 4, 8, 16, 24});
        c.cout = pick({8, 16, 24});
        c.kh = pick({1, 2, 3, 4}), c.kw = pick({1, 2, 3, 4});
        c.sh = pick({1, 2, 3}), c.sw = pick({1, 2, 3});
        c.ph = static_cast<int32_t>(g() % static_cast<uint32_t>(c.kh));
        c.pw = static_cast<int32_t>(g() % static_cast<uint32_t>(c.kw));
        c.zx = static_cast<int16_t>(pick({-3, 0, 0, 4}));
        c.h = 2 + static_cast<int32_t>(g() % 5), c.w = 2 + static_cast<int32_t>(g() % 5);
        c.dw = pick({1, 1, 2});
        c.dh = c.cin >= 8 ? pick({1, 1, 2}) : 1;  // X dilation needs a channel-sliced input
        if (out_extent(c.h, c.kh, c.sh, c.dh, c.ph, 0) < 1 || out_extent(c.w, c.kw, c.sw, c.dw, c.pw, 0) < 1) continue;
        expect_same(c, 9000 + static_cast<uint32_t>(i));
    }
}

}  // namespace

namespace {

// Strides above 8 and a padding past the dilated window (which would leave a
// negative padding around the zero-inserted input) are refused by the
// configurator: the model fails cleanly with its line.
TEST(SuperDeconvLegacy, ShapesTheCoresCannotTakeAreRefused)
{
    struct Refusal {
        DeconvCase c;
        const char *line;
    };
    const std::vector<Refusal> refusals = {
        {{"stride 9", 8, 2, 3, 8, 2, 2, 9, 1}, "Convolution Transpose cannot support stride more than 7."},
        {{"padding 3 past a 3-tap window", 8, 4, 4, 8, 3, 3, 2, 2, 3, 0},
         "Padding value in x -1 and -1 not supported for conv/deconv op"},
    };
    for (const Refusal &r : refusals) {
        const DeconvModels m = deconv_models(r.c, 41, HostForm::kGather);
        expect_offload_refused(r.c.name, m.offload, m.input, r.line);
    }
}

// With an input zero point the plain scattered form differs from the cores by
// zx x (sum of the channel's weights) before quantisation; with that term in
// the host's bias the bytes agree (checked above), without it they do not.
TEST(SuperDeconvLegacy, InputZeroPointTermIsLeftToTheBias)
{
    const DeconvCase c{"zero point 6", 8, 4, 4, 8, 3, 3, 2, 2, 1, 1, 0, 0, 6};
    const DeconvModels m = deconv_models(c, 77, HostForm::kScatter);
    const legacy_diff::Pair p = run_pair(m.host, m.offload, {m.input});
    ASSERT_EQ(p.host.result, 0) << p.host.failed_call;
    ASSERT_EQ(p.offload.result, 0) << p.offload.failed_call;
    EXPECT_NE(p.host.outputs[0], p.offload.outputs[0]);
}

}  // namespace

// SUPERDECONV through the dispatch tables on the operator bench: the scatter
// form and the gather form over index maps against a naive transposed
// convolution with zero points, over a seeded table of geometries; the
// scatter known answer; the refusals of init and load2.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gemm_test_util.h"
#include "oru_op_superdeconv.h"

namespace {

using namespace gemmtest;
using opbench::OpBench;

// Runs the layer on generated tensors and compares the s32 output with sums worked out by a direct
// loop. build makes the tensors for one geometry, deconv_record derives the matching parameter
// record, and the bench prepares and runs the layer before the output is read back. Elements are
// addressed by logical N, C, H, W indices through at4, so one check serves both memory layouts.
// The random engine is passed along by reference and advances with each draw, so the order of
// draws fixes the data. The refusal cases spoil one part of a setup and expect prepare to fail
// with a given message.
constexpr uint32_t kGemmForm = 0x21430u;  // H, W, N, C in memory

// One transposed-convolution shape. The output extent ho x wo is stated rather than derived, and
// deconv_record works out the end padding that yields it. The test tables fill the fields by
// position, so their order must not change.
struct Geometry {
    int32_t batch, cin, hi, wi, cout, kh, kw;
    int32_t stride_h, stride_w, dil_h, dil_w, pad_h, pad_w;
    int32_t ho, wo;
};

// In the kernel array, entry 0 holds the input channels and entries 1 and 2 the height and width.
// Stride, dilation and padding use the same positions for height and width, and their entry 0
// keeps the zero from memset.
SuperDeConv_Offline deconv_record(const Geometry &g, uint32_t dequant_mode)
{
    SuperDeConv_Offline rec;
    memset(&rec, 0, sizeof(rec));
    rec.layer = opbench::make_head(ORU_LAYER_TYPE_SUPERDECONV_v5, sizeof(rec));
    rec.param.ndim = 2;
    rec.param.group = 1;
    rec.param.kernel[0] = g.cin;
    rec.param.kernel[1] = g.kh;
    rec.param.kernel[2] = g.kw;
    rec.param.stride[1] = g.stride_h;
    rec.param.stride[2] = g.stride_w;
    rec.param.dilation[1] = g.dil_h;
    rec.param.dilation[2] = g.dil_w;
    rec.param.padding_start[1] = g.pad_h;
    rec.param.padding_start[2] = g.pad_w;
    // The end paddings crop the full extent (hi - 1) * s + d * (k - 1) + 1 - pad
    // to the geometry's output, which the record must make.
    rec.param.padding_end[1] = (g.hi - 1) * g.stride_h + g.dil_h * (g.kh - 1) + 1 - g.pad_h - g.ho;
    // In the first geometry of the table wi 5, stride 2, kw 3, dilation 1, pad 1 and wo 9 give 8 +
    // 2 + 1 - 1 - 9 = 1.
    rec.param.padding_end[2] = (g.wi - 1) * g.stride_w + g.dil_w * (g.kw - 1) + 1 - g.pad_w - g.wo;
    // The accumulator is the s32 output: no activation, no quantisation; mode 3
    // scales by 1 (the per-channel weight zero points are its scale_0).
    rec.props.mode_bits = superlayer_props_make_mode_bits(dequant_mode, 0, ORU_FUSED_ACTIVATION_DISABLED, 0);
    rec.props.dequant_shift = 0;
    return rec;
}

// Byte offset of logical element (i0, i1, i2, i3) of a 4-dim tensor.
int64_t at4(const oru_tensor *t, int32_t i0, int32_t i1, int32_t i2, int32_t i3)
{
    // The strides are in bytes, one per logical dimension. The array has room for the largest
    // dimension count, since the call is given no length, but only the first four entries are
    // used.
    uint32_t s[ORU_TENSOR_MAX_DIMS] = {0, 0, 0, 0, 0};
    oru_tensor_offline_get_strides(t->offline_tensor, s);
    return static_cast<int64_t>(i0) * s[0] + static_cast<int64_t>(i1) * s[1] + static_cast<int64_t>(i2) * s[2] +
           static_cast<int64_t>(i3) * s[3];
}

int64_t get4(const oru_tensor *t, int32_t i0, int32_t i1, int32_t i2, int32_t i3)
{
    const int64_t es = oru_tensor_offline_get_elem_size(t->offline_tensor);
    // The byte offset divided by the element size is the element index that read_elem expects;
    // put4 does the same for writes.
    return read_elem(t, at4(t, i0, i1, i2, i3) / es);
}

void put4(oru_tensor *t, int32_t i0, int32_t i1, int32_t i2, int32_t i3, int64_t v)
{
    const int64_t es = oru_tensor_offline_get_elem_size(t->offline_tensor);
    write_elem(t, at4(t, i0, i1, i2, i3) / es, v);
}

// Naive transposed convolution of (x - zx) with (w - zw[co]) for batch n:
// every input pixel and tap adds into the output pixel it lands on.
std::vector<int64_t> naive(const oru_tensor *x, const oru_tensor *w, const Geometry &g, int32_t n, int64_t zx,
                           const std::vector<int64_t> &zw, bool flipped)
{
    // Laid out by output channel, row and column, with index (co * ho + oh) * wo + ow.
    // check_against_naive reads it back with the same formula.
    std::vector<int64_t> y(static_cast<size_t>(g.cout) * g.ho * g.wo, 0);
    for (int32_t i = 0; i < g.hi; ++i) {
        for (int32_t j = 0; j < g.wi; ++j) {
            for (int32_t kh = 0; kh < g.kh; ++kh) {
                for (int32_t kw = 0; kw < g.kw; ++kw) {
                    // With stride 2, dilation 1 and pad 1, input 0 and tap 0 land at -1 and are
                    // dropped, while input 1 and tap 2 land at 2 + 2 - 1 = 3.
                    const int32_t oh = i * g.stride_h + kh * g.dil_h - g.pad_h;
                    const int32_t ow = j * g.stride_w + kw * g.dil_w - g.pad_w;
                    if (oh < 0 || oh >= g.ho || ow < 0 || ow >= g.wo) {
                        continue;
                    }
                    // The gather form applies its weights in reversed spatial order, so its caller
                    // asks for mirrored taps: with kh 3, tap 0 reads weight row 2. The landing
                    // position above is not mirrored, only the weight that is read.
                    const int32_t th = flipped ? g.kh - 1 - kh : kh;
                    const int32_t tw = flipped ? g.kw - 1 - kw : kw;
                    for (int32_t co = 0; co < g.cout; ++co) {
                        int64_t s = 0;
                        for (int32_t c = 0; c < g.cin; ++c) {
                            s += (get4(x, n, c, i, j) - zx) * (get4(w, co, c, th, tw) - zw[co]);
                        }
                        y[(static_cast<size_t>(co) * g.ho + oh) * g.wo + ow] += s;
                    }
                }
            }
        }
    }
    return y;
}

// One layer under test, with plain pointers to the tensors its bench made. Pointers that the
// chosen form does not need stay null. inputs is the positional list given to set_io, so a test
// may still change it after build, as the refusal cases do.
struct DeconvLayer {
    OpBench bench{2048};
    oru_tensor *x = nullptr;
    oru_tensor *w = nullptr;
    oru_tensor *out = nullptr;
    oru_tensor *update = nullptr;
    oru_tensor *map_w = nullptr;
    oru_tensor *map_h = nullptr;
    oru_tensor *wsum = nullptr;
    oru_tensor *scale_0 = nullptr;
    oru_tensor *scale_1 = nullptr;
    std::vector<oru_tensor *> inputs;
};

// The extended-input maps of the gather form: entry e names the input index
// whose zero-inserted, padded position is e, or -1.
std::vector<int32_t> ext_map(int32_t len, int32_t in, int32_t k, int32_t dil, int32_t stride, int32_t pad)
{
    // With k 3, dilation 1, stride 2 and pad 1, v is e - 1: entry 0 is -1, entry 1 names input 0,
    // entry 2 falls between two inputs and is -1, and entry 3 names input 1.
    std::vector<int32_t> m(static_cast<size_t>(len));
    for (int32_t e = 0; e < len; ++e) {
        const int32_t v = e - (k - 1) * dil + pad;
        // The sign test has to stand beside the remainder test: a v of -4 with stride 2 leaves no
        // remainder and would give -2 instead of -1.
        m[e] = (v >= 0 && v % stride == 0 && v / stride < in) ? v / stride : -1;
    }
    return m;
}

void build(DeconvLayer &L, const Geometry &g, bool gather, uint32_t in_type, bool per_channel, int16_t zx, int16_t zw,
           int16_t acc_zero, std::mt19937 &rng)
{
    // The gather form uses one layout, while a scatter build with a single image picks one of two
    // at random. The engine is drawn from only in that last case, so changing this condition
    // changes all the data generated after it.
    const uint32_t form = gather ? ORU_DIMS_FORM_NWHC : (g.batch == 1 && (rng() & 1) ? ORU_DIMS_FORM_NWHC : kGemmForm);
    L.x = L.bench.add_tensor(desc(in_type, {g.batch, g.cin, g.hi, g.wi}, zx, false, form));
    L.w = L.bench.add_tensor(desc(ORU_DATA_TYPE_S8, {g.cout, g.cin, g.kh, g.kw}, zw, true,
                                  gather ? ORU_DIMS_FORM_NWHC : kGemmForm));
    opbench::TensorDesc od = desc(ORU_DATA_TYPE_S32, {g.batch, g.cout, g.ho, g.wo}, acc_zero, false, form);
    L.out = L.bench.add_tensor(od);
    // The limit of 3000 keeps s16 sums far from saturation. The largest kernel in the table has 17
    // channels and 16 taps, so a sum stays below 3006 * 135 * 272, about 110 million.
    fill(L.x, rng, in_type == ORU_DATA_TYPE_S8 ? 127 : 3000);
    fill(L.w, rng, 127);
    // Slots are positional. These seven are the input, the weights and five that stay null unless
    // the scales are set below. Index 7 is the update tensor, or null for the gather form, which
    // then adds its two maps at 8 and 9 and the weight sums at 10.
    L.inputs = {L.x, L.w, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (per_channel) {
        L.scale_0 = L.bench.add_tensor(desc(ORU_DATA_TYPE_S16, {g.cout}, 0, true));
        L.scale_1 = L.bench.add_tensor(desc(ORU_DATA_TYPE_S16, {g.cout}, 0, true));
        for (int32_t co = 0; co < g.cout; ++co) {
            // Draws from -7 to 7. The cast to int comes before the subtraction because rng() % 15
            // is unsigned and would wrap below zero.
            OpBench::data<int16_t>(L.scale_0)[co] = static_cast<int16_t>(static_cast<int>(rng() % 15) - 7);
            OpBench::data<int16_t>(L.scale_1)[co] = 1;
        }
        L.inputs[SUPERDECONV_TENSOR_SCALE_0] = L.scale_0;
        L.inputs[SUPERDECONV_TENSOR_SCALE_1] = L.scale_1;
    }
    if (!gather) {
        // The scatter form needs one s32 value per image and output channel here; the refusal
        // cases show that a smaller tensor is turned down.
        L.update = L.bench.add_tensor(desc(ORU_DATA_TYPE_S32, {g.batch, g.cout}));
        L.inputs.push_back(L.update);
        return;
    }
    // A map covers each position the dilated kernel touches while it slides over the output: wo 9,
    // kw 3 and dilation 1 need 9 + 2 = 11 entries.
    const int32_t len_w = g.wo + (g.kw - 1) * g.dil_w;
    const int32_t len_h = g.ho + (g.kh - 1) * g.dil_h;
    L.map_w = L.bench.add_tensor(desc(ORU_DATA_TYPE_S32, {len_w}, 0, true));
    L.map_h = L.bench.add_tensor(desc(ORU_DATA_TYPE_S32, {len_h}, 0, true));
    const std::vector<int32_t> mw = ext_map(len_w, g.wi, g.kw, g.dil_w, g.stride_w, g.pad_w);
    const std::vector<int32_t> mh = ext_map(len_h, g.hi, g.kh, g.dil_h, g.stride_h, g.pad_h);
    memcpy(L.map_w->data, mw.data(), mw.size() * 4);
    memcpy(L.map_h->data, mh.data(), mh.size() * 4);
    L.wsum = L.bench.add_tensor(desc(ORU_DATA_TYPE_S32, {g.cout, 1, g.kh, g.kw}, 0, true, ORU_DIMS_FORM_NWHC));
    for (int32_t co = 0; co < g.cout; ++co) {
        for (int32_t kh = 0; kh < g.kh; ++kh) {
            for (int32_t kw = 0; kw < g.kw; ++kw) {
                int64_t s = 0;
                for (int32_t c = 0; c < g.cin; ++c) {
                    // Sums the raw weights over the input channels, one sum per output channel and
                    // tap, with no zero point taken off. They are stored in the same tap order as
                    // the weights, not mirrored.
                    s += get4(L.w, co, c, kh, kw);
                }
                put4(L.wsum, co, 0, kh, kw, s);
            }
        }
    }
    L.inputs.push_back(nullptr);  // no update tensor
    L.inputs.push_back(L.map_w);
    L.inputs.push_back(L.map_h);
    L.inputs.push_back(L.wsum);
}

void check_against_naive(bool gather)
{
    const Geometry geos[] = {
        // batch cin hi wi cout kh kw sh sw dh dw ph pw ho wo
        {1, 3, 4, 5, 2, 3, 3, 2, 2, 1, 1, 1, 1, 7, 9},
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1},
        {1, 5, 3, 3, 4, 2, 3, 1, 2, 2, 1, 0, 1, 5, 6},
        {2, 4, 3, 2, 3, 3, 2, 3, 1, 1, 2, 2, 0, 7, 4},
        {1, 17, 2, 3, 6, 4, 4, 2, 3, 1, 1, 1, 2, 6, 8},
    };
    std::mt19937 rng(gather ? 80 : 8);
    for (const Geometry &g0 : geos) {
        if (gather && g0.batch != 1) {
            continue;  // the gather form computes one image
        }
        for (uint32_t in_type : {ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S16}) {
            // Variant 0 has no zero points, variant 1 draws one for the input and one for the
            // weights, and variant 2 takes the weight zero points per channel from scale_0.
            for (int variant = 0; variant < 3; ++variant) {
                const Geometry &g = g0;
                const bool per_channel = variant == 2;
                const int16_t zx = variant == 0 ? 0 : static_cast<int16_t>(static_cast<int>(rng() % 11) - 5);
                const int16_t zw = variant == 0 ? 0 : static_cast<int16_t>(static_cast<int>(rng() % 7) - 3);
                // Scatter runs start their accumulator at 0, 7 and 14 for the three variants, and
                // the reference adds the same value to each pixel. Gather runs keep it at 0.
                const int16_t acc_zero = gather ? 0 : static_cast<int16_t>(variant * 7);
                SCOPED_TRACE(std::string(gather ? "gather" : "scatter") + " cin " + std::to_string(g.cin) + " k " +
                             std::to_string(g.kh) + "x" + std::to_string(g.kw) + " stride " +
                             std::to_string(g.stride_h) + " type " + type_name(in_type) + " variant " +
                             std::to_string(variant));
                DeconvLayer L;
                build(L, g, gather, in_type, per_channel, zx, zw, acc_zero, rng);
                L.bench.set_record(deconv_record(g, per_channel ? 3u : 0u));
                L.bench.set_io(L.inputs, {L.out});
                ASSERT_EQ(L.bench.prepare(), ORU_SUCCESS);
                ASSERT_EQ(L.bench.forward(), ORU_SUCCESS);
                std::vector<int64_t> zws(static_cast<size_t>(g.cout), zw);
                if (per_channel) {
                    for (int32_t co = 0; co < g.cout; ++co) {
                        // The per-channel value enters with its sign turned: a scale_0 of 4 stands
                        // for a weight zero point of -4, so the reference adds 4 to each weight of
                        // that channel. It replaces the tensor-wide zw filled in above.
                        zws[co] = -OpBench::data<int16_t>(L.scale_0)[co];
                    }
                }
                for (int32_t n = 0; n < g.batch; ++n) {
                    // Scatter: sum (x - zx)(w - zw) over the taps landing on
                    // each pixel, from the accumulator's zero. Gather: the
                    // activation zero point stays in, so each pixel carries
                    // zx * sum of all its taps' (w - zw) on top.
                    const std::vector<int64_t> y = naive(L.x, L.w, g, n, zx, zws, gather);
                    for (int32_t co = 0; co < g.cout; ++co) {
                        int64_t extra = acc_zero;
                        if (gather) {
                            int64_t taps = 0;
                            for (int32_t kh = 0; kh < g.kh; ++kh) {
                                for (int32_t kw = 0; kw < g.kw; ++kw) {
                                    for (int32_t c = 0; c < g.cin; ++c) {
                                        taps += get4(L.w, co, c, kh, kw) - zws[co];
                                    }
                                }
                            }
                            // naive took zx off at the taps that meet an input pixel. Adding zx
                            // times all taps restores x there and leaves zx at the taps that meet
                            // a gap or the border, which is what the layer computes when it fills
                            // those places with the zero point.
                            extra = zx * taps;
                        }
                        for (int32_t oh = 0; oh < g.ho; ++oh) {
                            for (int32_t ow = 0; ow < g.wo; ++ow) {
                                const int64_t want = y[(static_cast<size_t>(co) * g.ho + oh) * g.wo + ow] + extra;
                                ASSERT_EQ(get4(L.out, n, co, oh, ow), sat32(want))
                                    << "n " << n << " co " << co << " oh " << oh << " ow " << ow;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(SuperDeConv, ScatterFormMatchesNaiveTransposedConvolution)
{
    check_against_naive(false);
}

TEST(SuperDeConv, GatherFormMatchesNaiveTransposedConvolution)
{
    check_against_naive(true);
}

// A single 1 in the input corner with all weights 1. Tap (kh, kw) lands at (kh - 1, kw - 1), so
// tap 0 of either axis is cropped and taps 1 and 2 reach pixels 0 and 1.
TEST(SuperDeConv, StrideTwoScattersCornerPixelToTwoByTwo)
{
    const Geometry g{1, 1, 3, 3, 1, 3, 3, 2, 2, 1, 1, 1, 1, 5, 5};
    std::mt19937 rng(1);
    DeconvLayer L;
    build(L, g, false, ORU_DATA_TYPE_S8, false, 0, 0, 0, rng);
    memset(L.x->data, 0, 9);
    put4(L.x, 0, 0, 0, 0, 1);
    // Setting bytes is enough because the weights are s8: nine bytes are the nine weights, each
    // equal to 1. This must follow build, which fills both tensors with random values.
    memset(L.w->data, 1, 9);
    L.bench.set_record(deconv_record(g, 0));
    L.bench.set_io(L.inputs, {L.out});
    ASSERT_EQ(L.bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(L.bench.forward(), ORU_SUCCESS);
    for (int32_t oh = 0; oh < 5; ++oh) {
        for (int32_t ow = 0; ow < 5; ++ow) {
            EXPECT_EQ(get4(L.out, 0, 0, oh, ow), (oh < 2 && ow < 2) ? 1 : 0) << oh << " " << ow;
        }
    }
}

// setup runs after build and before set_io, so it can replace an input, shorten the list or edit
// tensor data in place. message is a fragment to be found in what prepare prints, not the whole
// text.
struct Refusal {
    const char *name;
    bool gather;
    std::function<void(DeconvLayer &)> setup;
    const char *message;
};

TEST(SuperDeConv, Refusals)
{
    // Some limits below follow from these numbers: a map needs 5 + 2 = 7 entries, so 6 is too
    // short, and with 3 input rows index 3 is the first one outside.
    const Geometry g{1, 2, 3, 3, 2, 3, 3, 2, 2, 1, 1, 1, 1, 5, 5};
    const std::vector<Refusal> cases = {
        {"missing weight", false, [](DeconvLayer &L) { L.inputs[1] = nullptr; }, "Input, weight or output is null."},
        {"scatter layout", false,
         [&](DeconvLayer &L) {
             L.inputs[0] = L.bench.add_tensor(desc(ORU_DATA_TYPE_S8, {1, 2, 3, 3}, 0, false, ORU_DIMS_FORM_DEFAULT));
         },
         "Dims form is not supported for deconv s/w using gemm impl."},
        {"gather layout", true,
         [&](DeconvLayer &L) {
             // Only the weights are replaced, with the scatter layout, while the input and output
             // keep the layout that the gather form takes.
             L.inputs[1] = L.bench.add_tensor(desc(ORU_DATA_TYPE_S8, {2, 2, 3, 3}, 0, true, kGemmForm));
         },
         "Dims form is not supported for deconv s/w using conv impl."},
        {"scalar input", false,
         [&](DeconvLayer &L) { L.inputs[0] = L.bench.add_tensor(desc(ORU_DATA_TYPE_S8, {}, 0, false, kGemmForm)); },
         "Invalid input ndim"},
        {"no update tensor", false, [](DeconvLayer &L) { L.inputs.resize(7); }, "scatter form does not fit"},
        {"update too small", false,
         [&](DeconvLayer &L) { L.inputs[7] = L.bench.add_tensor(desc(ORU_DATA_TYPE_S32, {1})); },
         "scatter form does not fit"},
        {"weights for other channels", false,
         [&](DeconvLayer &L) {
             // The weights now have 3 input channels where the input has 2.
             L.inputs[1] = L.bench.add_tensor(desc(ORU_DATA_TYPE_S8, {2, 3, 3, 3}, 0, true, kGemmForm));
         },
         "scatter form does not fit"},
        {"map too short", true,
         [&](DeconvLayer &L) { L.inputs[8] = L.bench.add_tensor(desc(ORU_DATA_TYPE_S32, {6}, 0, true)); },
         "index maps too short"},
        {"map index outside the input", true,
         [&](DeconvLayer &L) { OpBench::data<int32_t>(L.map_h)[2] = 3; }, "outside the input height"},
        {"maps without weight sums", false,
         [&](DeconvLayer &L) {
             // Eight entries are more than the 7 needed, so the length is not what gets refused.
             // The same tensor fills slots 8 and 9, and slot 10 for the weight sums is left off.
             oru_tensor *m = L.bench.add_tensor(desc(ORU_DATA_TYPE_S32, {8}, 0, true));
             L.inputs.push_back(m);
             L.inputs.push_back(m);
         },
         "index maps without weight sums"},
        {"unsupported input type", false,
         [&](DeconvLayer &L) { L.inputs[0] = L.bench.add_tensor(desc(ORU_DATA_TYPE_S32, {1, 2, 3, 3}, 0, false, kGemmForm)); },
         "Unspported input type for super deconv"},
        {"unsupported weight type", false,
         [&](DeconvLayer &L) {
             L.inputs[1] = L.bench.add_tensor(desc(ORU_DATA_TYPE_S16, {2, 2, 3, 3}, 0, true, kGemmForm));
         },
         "Unspported weight type for super deconv"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(3);
        DeconvLayer L;
        build(L, g, c.gather, ORU_DATA_TYPE_S8, false, 0, 0, 0, rng);
        if (!c.gather) {
            // A fixed scatter layout, so the layout refusal is the only one.
            L.inputs[0] = L.bench.add_tensor(desc(ORU_DATA_TYPE_S8, {1, 2, 3, 3}, 0, false, kGemmForm));
            L.out = L.bench.add_tensor(desc(ORU_DATA_TYPE_S32, {1, 2, 5, 5}, 0, false, kGemmForm));
        }
        // Comes after the replacements above, so that a case which sets its own input is not
        // overwritten.
        c.setup(L);
        L.bench.set_record(deconv_record(g, 0));
        L.bench.set_io(L.inputs, {L.out});
        // Capture spans prepare alone and ends before the checks, so text holds only what prepare
        // printed and a failed check can still report.
        testing::internal::CaptureStdout();
        const ORU_RESULT r = L.bench.prepare();
        const std::string text = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, ORU_FAIL);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

}  // namespace

namespace {

// Interleaved weight rows (pairs in blocks of four, K mod 4 tails, an odd
// last row plain) give the same corrections as plain row sums.
TEST(SuperDeConv, InterleavedWeightSumsMatchPlainRows)
{
    // M 1 has no pair of rows, 4 has two pairs and 5 leaves an odd last row. K 1 is only a tail, 4
    // has no tail, and 7 and 9 have both a block and a tail.
    for (int32_t M : {1, 4, 5}) {
        for (int32_t K : {1, 4, 7, 9}) {
            SCOPED_TRACE("M " + std::to_string(M) + " K " + std::to_string(K));
            std::mt19937 rng(static_cast<uint32_t>(M * 100 + K));
            std::uniform_int_distribution<int> d(-128, 127);
            std::vector<int8_t> rows(static_cast<size_t>(M) * K);
            for (auto &v : rows) {
                v = static_cast<int8_t>(d(rng));
            }
            std::vector<int8_t> packed(rows.size());
            size_t at = 0;
            int32_t r = 0;
            for (; r + 1 < M; r += 2) {
                // For K 7 a pair is stored as four values of row r, four of row r + 1, then the
                // three left over from row r and the three from row r + 1.
                for (int32_t b = 0; b + 4 <= K; b += 4) {
                    for (int32_t u = 0; u < 4; ++u) packed[at++] = rows[r * K + b + u];
                    for (int32_t u = 0; u < 4; ++u) packed[at++] = rows[(r + 1) * K + b + u];
                }
                // K / 4 * 4 is the first index past the whole blocks: 4 for K 7 and 8 for K 9. For
                // K 4 the tail loops do nothing.
                for (int32_t u = K / 4 * 4; u < K; ++u) packed[at++] = rows[r * K + u];
                for (int32_t u = K / 4 * 4; u < K; ++u) packed[at++] = rows[(r + 1) * K + u];
            }
            // Runs at most once, for the unpaired last row when M is odd.
            for (; r < M; ++r) {
                for (int32_t u = 0; u < K; ++u) packed[at++] = rows[r * K + u];
            }
            const int32_t N = 2;
            // A start value of 1000 shows that the call adjusts what is already in the result
            // instead of overwriting it.
            std::vector<int32_t> got(static_cast<size_t>(N) * M, 1000);
            sum_interleave_weight_s32_s8(got.data(), packed.data(), N, M, K, M, 1, K, 1, 3);
            for (int32_t i = 0; i < N; ++i) {
                for (int32_t j = 0; j < M; ++j) {
                    int32_t s = 0;
                    for (int32_t k = 0; k < K; ++k) s += rows[j * K + k];
                    // Both result rows take the same correction, since it depends only on the
                    // weight row of column j: a row sum of 10 turns 1000 into 970.
                    EXPECT_EQ(got[i * M + j], 1000 - 3 * s) << i << " " << j;
                }
            }
        }
    }
}

}  // namespace

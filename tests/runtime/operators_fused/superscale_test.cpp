// SUPERSCALE through the dispatch tables: the polyphase resampling against a
// hand-computed case and a plain reference (both modes, batches, up- and
// down-scaling), the chain behind it, and the refusals.
#include <algorithm>
#include <random>

#include "fused_test_util.h"
#include "oru_op_superelem.h"

namespace {

using namespace fused_test;
using opbench::OpBench;

// Positions are 16.16 fixed point, judging by how the reference splits them. The defaults
// therefore step exactly one source per output and start half a source in, which selects phase 8
// (0x8000 >> 12) at every position.
struct ScaleParams {
    uint32_t scale_ratio = 0x10000;
    uint32_t init = 0x8000;
    uint8_t mode = SUPERSCALE_HORIZONTAL;
    uint32_t flags = 0;
};

// Builds a one-layer bench from a record, an input, a filter bank and an output. Without
// out32_desc there is no separate accumulator, so the output itself has to hold the S32 sums; with
// it, the sums go to out32 and out receives the processed result.
struct ScaleBench {
    OpBench bench;
    oru_tensor *in = nullptr;
    oru_tensor *wgt = nullptr;
    oru_tensor *out = nullptr;
    oru_tensor *out32 = nullptr;

    ScaleBench(const ScaleParams &sp, const SuperLayerProps &props, const opbench::TensorDesc &in_desc,
               const opbench::TensorDesc &out_desc, const opbench::TensorDesc *out32_desc = nullptr,
               int32_t wgt_elems = 64, int16_t wgt_zero = 0)
    {
        SuperScale_Offline rec = fused_record<SuperScale_Offline>(ORU_LAYER_TYPE_SUPERSCALE, sp.flags);
        rec.props = props;
        rec.scale_ratio = sp.scale_ratio;
        rec.accumulator_init_value = sp.init;
        rec.scaling_mode = sp.mode;
        bench.set_record(rec);
        in = bench.add_tensor(in_desc);
        // The default of 64 elements is 16 phases of four entries each, the layout that
        // reference() indexes as phase * 4 + j.
        opbench::TensorDesc w = desc(ORU_DATA_TYPE_S8, {wgt_elems});
        w.zero = wgt_zero;
        wgt = bench.add_tensor(w);
        out = bench.add_tensor(out_desc);
        if (out32_desc != nullptr) {
            out32 = bench.add_tensor(*out32_desc);
        }
        // The accumulator is passed as the seventh input, not as an output, so the empty slots
        // between must stay to keep its index. It is null when no out32_desc was given.
        bench.set_io({in, wgt, nullptr, nullptr, nullptr, nullptr, out32}, {out});
    }
};

// Dims are listed logically as N, C, H, W although the form is NWHC; the form changes the memory
// order, not the order of this list.
opbench::TensorDesc nwhc(uint32_t type, std::vector<int32_t> dims, int16_t zero = 0)
{
    opbench::TensorDesc d = desc(type, std::move(dims), ORU_DIMS_FORM_NWHC);
    d.zero = zero;
    return d;
}

const SuperLayerProps kRaw = props_with(0, 0, ORU_FUSED_ACTIVATION_DISABLED);

TEST(SuperScale, FirstPositionUsesPhaseEightAndClampsTheLeftTap)
{
    // Input [1, 1, 3, 1] (three positions on dims[2]); phase 8 taps 1, 2, 3.
    ScaleBench s({}, kRaw, nwhc(ORU_DATA_TYPE_S8, {1, 1, 3, 1}), nwhc(ORU_DATA_TYPE_S32, {1, 1, 3, 1}));
    ASSERT_EQ(s.bench.prepare(), ORU_SUCCESS);
    std::vector<int8_t> w(64, 0);
    // Phase 8 starts at entry 8 * 4 = 32 of the bank.
    w[32] = 1;
    w[33] = 2;
    w[34] = 3;
    // A kernel that did read it would add 100 * 30 at k=0 and give 3090 instead of 90.
    w[35] = 100;  // the fourth tap is never used
    fill(s.wgt, w);
    fill<int8_t>(s.in, {10, 20, 30});
    ASSERT_EQ(s.bench.forward(), ORU_SUCCESS);
    // k=0: sources -1(->0), 0, 1: 10 + 20 + 60; k=1: 0, 1, 2: 10 + 40 + 90; k=2: 1, 2, 3(->2): 20 + 60 + 90
    EXPECT_EQ(read<int32_t>(s.out, 3), (std::vector<int32_t>{90, 140, 170}));
}

// Plain reference over logical [N, C, H, W] indexes of NWHC tensors.
std::vector<int32_t> reference(const std::vector<int8_t> &in, const std::vector<int32_t> &in_dims,
                               const std::vector<int32_t> &out_dims, const std::vector<int8_t> &w, int32_t z,
                               int32_t acc_zero, const ScaleParams &sp)
{
    // Channels vary fastest in memory, then H, then W, then N, while d keeps the logical order:
    // d[1] is C, d[2] is H and d[3] is W.
    auto at = [](const std::vector<int32_t> &d, int32_t n, int32_t c, int32_t h, int32_t ww) {
        return ((static_cast<size_t>(n) * d[3] + ww) * d[2] + h) * d[1] + c;
    };
    // Each sum starts from the output zero point, so it is added once per element and not once per
    // tap.
    std::vector<int32_t> acc(static_cast<size_t>(out_dims[0]) * out_dims[1] * out_dims[2] * out_dims[3], acc_zero);
    const int resized = sp.mode == SUPERSCALE_HORIZONTAL ? 2 : 3;
    // The walked axis is copied across unscaled. Its index l addresses input and output alike, so
    // both must have the same extent there.
    const int walked = sp.mode == SUPERSCALE_HORIZONTAL ? 3 : 2;
    for (int32_t n = 0; n < out_dims[0]; ++n) {
        // The position restarts for every batch; carrying it over would shift the sources of the
        // second image.
        uint32_t p = sp.init;
        for (int32_t k = 0; k < out_dims[resized]; ++k) {
            // The top four fraction bits pick the phase and the integer part picks the middle tap.
            // From 0x8000 with ratio 0xAAAA, the second position is 0x12AAA: phase 2, sources 0, 1
            // and 2.
            const int32_t phase = (p >> 12) & 15;
            const int32_t t0 = static_cast<int32_t>(p >> 16) - 1;
            for (int32_t l = 0; l < out_dims[walked]; ++l) {
                for (int32_t j = 0; j < 3; ++j) {
                    // Taps beyond either end repeat the edge element. At position 0x3F000 with
                    // four sources the taps are 2, 3 and 4, and the last becomes 3.
                    const int32_t src = std::clamp(t0 + j, 0, in_dims[resized] - 1);
                    for (int32_t c = 0; c < out_dims[1]; ++c) {
                        const int32_t oh = resized == 2 ? k : l, ow = resized == 2 ? l : k;
                        const int32_t ih = resized == 2 ? src : l, iw = resized == 2 ? l : src;
                        // Only the weight zero point is subtracted; the input is used raw, which
                        // fits because these tests leave the input zero point at 0.
                        acc[at(out_dims, n, c, oh, ow)] += (w[phase * 4 + j] - z) * in[at(in_dims, n, c, ih, iw)];
                    }
                }
            }
            p += sp.scale_ratio;
        }
    }
    return acc;
}

struct ScaleCase {
    uint8_t mode;
    uint32_t ratio;
    uint32_t init;
    std::vector<int32_t> in_dims;
    std::vector<int32_t> out_dims;
};

TEST(SuperScale, MatchesTheReferenceInBothModesOverBatches)
{
    // The ratios give 4 to 6 and 4 to 2 horizontally, then 3 to 5 and 7 to 4 vertically. The
    // starts also vary: init 0 begins at phase 0 with its left tap clamped, and 0x1F000 begins at
    // phase 15.
    const std::vector<ScaleCase> cases = {
        {SUPERSCALE_HORIZONTAL, 0xAAAA, 0x8000, {2, 3, 4, 3}, {2, 3, 6, 3}},
        {SUPERSCALE_HORIZONTAL, 0x20000, 0x1F000, {2, 3, 4, 3}, {2, 3, 2, 3}},
        {SUPERSCALE_VERTICAL, 0xAAAA, 0, {2, 3, 4, 3}, {2, 3, 4, 5}},
        {SUPERSCALE_VERTICAL, 0x18000, 0x4000, {1, 2, 2, 7}, {1, 2, 2, 4}},
    };
    // One fixed-seed generator runs through all cases, so failures repeat, but adding or
    // reordering cases changes the data of those after.
    std::mt19937 rng(84u);
    for (const ScaleCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " ratio " << c.ratio);
        ScaleParams sp;
        sp.mode = c.mode;
        sp.scale_ratio = c.ratio;
        sp.init = c.init;
        // The output zero point 7 and weight zero point -3 must match the values handed to
        // reference() below.
        ScaleBench s(sp, kRaw, nwhc(ORU_DATA_TYPE_S8, c.in_dims), nwhc(ORU_DATA_TYPE_S32, c.out_dims, 7), nullptr, 64,
                     -3);
        ASSERT_EQ(s.bench.prepare(), ORU_SUCCESS);
        // The distribution is over int32_t because the standard does not allow int8_t as its type.
        std::uniform_int_distribution<int32_t> byte(-128, 127);
        std::vector<int8_t> w(64), in(static_cast<size_t>(c.in_dims[0]) * c.in_dims[1] * c.in_dims[2] * c.in_dims[3]);
        for (auto &v : w) v = static_cast<int8_t>(byte(rng));
        for (auto &v : in) v = static_cast<int8_t>(byte(rng));
        fill(s.wgt, w);
        fill(s.in, in);
        ASSERT_EQ(s.bench.forward(), ORU_SUCCESS);
        const std::vector<int32_t> expected = reference(in, c.in_dims, c.out_dims, w, -3, 7, sp);
        EXPECT_EQ(read<int32_t>(s.out, expected.size()), expected);
    }
}

TEST(SuperScale, ChainQuantisesTheAccumulatorIntoTheOutput)
{
    // The data is that of the first test, whose sums are 90, 140 and 170. A shift of 1 halves them
    // to 45, 70 and 85; all are even, so this does not exercise rounding.
    SuperLayerProps p = props_with(0, 1, ORU_FUSED_ACTIVATION_DISABLED);
    p.quant_shift = 1;
    const opbench::TensorDesc acc = nwhc(ORU_DATA_TYPE_S32, {1, 1, 3, 1});
    ScaleBench s({}, p, nwhc(ORU_DATA_TYPE_S8, {1, 1, 3, 1}), nwhc(ORU_DATA_TYPE_S8, {1, 1, 3, 1}), &acc);
    ASSERT_EQ(s.bench.prepare(), ORU_SUCCESS);
    std::vector<int8_t> w(64, 0);
    w[32] = 1;
    w[33] = 2;
    w[34] = 3;
    fill(s.wgt, w);
    fill<int8_t>(s.in, {10, 20, 30});
    ASSERT_EQ(s.bench.forward(), ORU_SUCCESS);
    EXPECT_EQ(read<int8_t>(s.out, 3), (std::vector<int8_t>{45, 70, 85}));
}

TEST(SuperScale, InlinePoolingPoolsTheWholeAccumulator)
{
    // The accumulator has four positions and the output two, so scaling must follow the
    // accumulator's extent. Pairs (1, 5) and (-2, -7) give 5 and -2; the negative pair would
    // expose a maximum that starts from zero.
    const opbench::TensorDesc acc = nwhc(ORU_DATA_TYPE_S32, {1, 1, 4, 1});
    ScaleBench s({}, props_with(0, 1, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_2x1_MAXPOOL),
                 nwhc(ORU_DATA_TYPE_S8, {1, 1, 4, 1}), nwhc(ORU_DATA_TYPE_S8, {1, 1, 2, 1}), &acc);
    ASSERT_EQ(s.bench.prepare(), ORU_SUCCESS);
    std::vector<int8_t> w(64, 0);
    w[33] = 1;  // phase 8 middle tap: position k reads source k
    fill(s.wgt, w);
    fill<int8_t>(s.in, {1, 5, -2, -7});
    ASSERT_EQ(s.bench.forward(), ORU_SUCCESS);
    EXPECT_EQ(read<int8_t>(s.out, 2), (std::vector<int8_t>{5, -2}));
}

// Each change edits a configuration in place: parameters, input, output, filter element count, and
// a flag that drops the weights. The message need only appear somewhere in the captured text.
struct ScaleRefusal {
    const char *name;
    std::function<void(ScaleParams &, opbench::TensorDesc &, opbench::TensorDesc &, int32_t &, bool &)> change;
    const char *message;
};

TEST(SuperScale, RefusesWhatTheKernelCannotRun)
{
    const std::vector<ScaleRefusal> cases = {
        {"three-dim input", [](ScaleParams &, opbench::TensorDesc &in, opbench::TensorDesc &, int32_t &, bool &) { in.dims = {1, 3, 1}; },
         "Invalid input. ndim is 3."},
        {"row-major layouts",
         [](ScaleParams &, opbench::TensorDesc &in, opbench::TensorDesc &out, int32_t &, bool &) {
             // Both sides change together so that the layouts still agree and the unsupported form
             // itself is what gets reported.
             in.dims_form = ORU_DIMS_FORM_DEFAULT;
             out.dims_form = ORU_DIMS_FORM_DEFAULT;
         },
         "Dims form is not supported for s/w scaling: 43210, 43210\nInvalid layout."},
        {"layouts differ", [](ScaleParams &, opbench::TensorDesc &, opbench::TensorDesc &out, int32_t &, bool &) { out.dims_form = ORU_DIMS_FORM_NHWC; },
         "Invalid layout."},
        {"narrow output without accumulator",
         [](ScaleParams &, opbench::TensorDesc &, opbench::TensorDesc &out, int32_t &, bool &) { out.data_type = ORU_DATA_TYPE_S8; },
         "output32 is null for not offloaded op."},
        {"short filter bank", [](ScaleParams &, opbench::TensorDesc &, opbench::TensorDesc &, int32_t &w, bool &) { w = 16; },
         "Invalid layout or data type\nUnsupported superlayer."},
        {"s16 input", [](ScaleParams &, opbench::TensorDesc &in, opbench::TensorDesc &, int32_t &, bool &) { in.data_type = ORU_DATA_TYPE_S16; },
         "Invalid layout or data type"},
        {"scaling mode 2", [](ScaleParams &sp, opbench::TensorDesc &, opbench::TensorDesc &, int32_t &, bool &) { sp.mode = 2; },
         "Invalid scaling mode 2."},
        {"channels differ", [](ScaleParams &, opbench::TensorDesc &, opbench::TensorDesc &out, int32_t &, bool &) { out.dims = {1, 2, 3, 2}; },
         "Invalid input or output dims"},
        {"walked axis differs", [](ScaleParams &, opbench::TensorDesc &, opbench::TensorDesc &out, int32_t &, bool &) { out.dims = {1, 1, 3, 3}; },
         "Invalid input or output dims"},
        {"no weights", [](ScaleParams &, opbench::TensorDesc &, opbench::TensorDesc &, int32_t &, bool &no_w) { no_w = true; },
         "Input, weight or output is null."},
    };
    // Every case starts from fresh defaults, so its single change is what the refusal is tied to.
    for (const ScaleRefusal &c : cases) {
        SCOPED_TRACE(c.name);
        ScaleParams sp;
        opbench::TensorDesc in = nwhc(ORU_DATA_TYPE_S8, {1, 1, 3, 2});
        opbench::TensorDesc out = nwhc(ORU_DATA_TYPE_S32, {1, 1, 3, 2});
        int32_t wgt = 64;
        bool no_weights = false;
        c.change(sp, in, out, wgt, no_weights);
        ScaleBench s(sp, kRaw, in, out, nullptr, wgt);
        // The weights are removed by wiring the inputs again, since the constructor always adds a
        // weight tensor.
        if (no_weights) {
            s.bench.set_io({s.in, nullptr}, {s.out});
        }
        const std::string text = captured([&] { EXPECT_EQ(s.bench.prepare(), ORU_FAIL); });
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

TEST(SuperScale, OffloadedLayerOnlyNeedsMatchingLayouts)
{
    ScaleParams sp;
    sp.flags = ORU_LAYER_FLAG_OFFLOAD;
    // An S8 output without an accumulator is refused in the table above; here the offload flag
    // lets it through.
    ScaleBench s(sp, kRaw, desc(ORU_DATA_TYPE_S8, {1, 1, 3, 2}), desc(ORU_DATA_TYPE_S8, {1, 1, 3, 2}));
    ASSERT_EQ(s.bench.load(), ORU_SUCCESS);
    EXPECT_EQ(superscale_init(s.bench.layer()), ORU_SUCCESS);
    // The expected size is rounded up to a multiple of 8: 61 would become 64, and 64 would stay
    // 64.
    EXPECT_EQ(s.bench.layer()->size, static_cast<int16_t>((sizeof(SuperScale) + 7) & ~size_t{7}));
}

TEST(SuperScale, LoadRefusesAShortRecord)
{
    ScaleBench s({}, kRaw, nwhc(ORU_DATA_TYPE_S8, {1, 1, 3, 2}), nwhc(ORU_DATA_TYPE_S32, {1, 1, 3, 2}));
    // The size is patched in the stored record bytes after construction and before load(), leaving
    // the rest of the record intact.
    reinterpret_cast<oru_op_layer_offline *>(s.bench.record_bytes().data())->size = 64;
    const std::string text = captured([&] { EXPECT_EQ(s.bench.load(), ORU_FAIL); });
    EXPECT_NE(text.find("too short"), std::string::npos) << text;
}

}  // namespace

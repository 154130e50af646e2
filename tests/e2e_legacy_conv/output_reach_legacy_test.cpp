// Layers of the convolution family whose output tensor is smaller than the
// layer's window, stride and input make it: the host operators refuse them;
// on the legacy path the online HAL checks the output's extent against the
// record when the model is loaded, before it plans any node (behind it, the
// adaptor still checks every planned node's reach against the layer's
// tensors when the model is prepared).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "conv_models.h"
#include "oru_op_superconv.h"
#include "oru_op_superdeconv.h"
#include "oru_op_superpool.h"

namespace output_reach {

using namespace convmodels;

struct ReachCase {
    std::string name;
    uint32_t type;             // 75 convolution, 80 transposed convolution, 81 average pool, 82 max pool
    int32_t c, h, w, k, s;     // channels (in and out), input rows and columns, square window and stride
    int32_t ho, wo;            // the output tensor's rows and columns
};

int32_t conv_out(int32_t in, int32_t k, int32_t s) { return (in - k) / s + 1; }
int32_t deconv_out(int32_t in, int32_t k, int32_t s) { return (in - 1) * s + k; }

// The layer in its accelerator form (channel-sliced input for the pools,
// weights reformatted for the cores) or, `host`, in the host operators' form
// (NWHC input and weights); NWHC output of the given extent.
mw::ModelDesc layer_model(const ReachCase &c, std::vector<uint8_t> *input, bool host = false)
{
    std::mt19937 g(11);
    Builder b;
    const bool pool = c.type == 81 || c.type == 82;
    const int16_t x = b.port_in({1, c.c, c.h, c.w}, kS8, 0, pool && !host ? kFormSliced8 : kFormNwhc);
    *input = random_values(static_cast<uint32_t>(c.c * c.h * c.w), kS8, -100, 100, g);
    if (pool && !host) *input = to_sliced(*input, c.c, c.h, c.w, 1, 8);
    const int16_t acc = b.scratch({1, c.c, c.ho, c.wo}, kS32);
    const int16_t out = b.port_out({1, c.c, c.ho, c.wo}, kS8);
    std::vector<uint8_t> body;
    std::vector<int16_t> ins;
    if (pool) {
        SuperPool_Offline rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.props = quant_props(64, 6, 0);
        rec.ndim = 2;
        rec.kernel[0] = 1, rec.kernel[1] = static_cast<uint8_t>(c.k), rec.kernel[2] = static_cast<uint8_t>(c.k);
        rec.stride[0] = 1, rec.stride[1] = static_cast<uint8_t>(c.s), rec.stride[2] = static_cast<uint8_t>(c.s);
        rec.dilation[0] = rec.dilation[1] = rec.dilation[2] = 1;
        body = bytes_of(reinterpret_cast<const uint8_t *>(&rec) + 16, sizeof(rec) - 16);
        ins = {x, -1, -1, -1, -1, acc};
    } else {
        const std::vector<int32_t> wdims = {c.c, c.c, c.k, c.k};
        const std::vector<uint8_t> w = random_values(count(wdims), kS8, -16, 15, g);
        int16_t wt;
        if (host) {
            wt = b.constant(wdims, kS8, w, kFormNwhc);
        } else {
            const HwWeights hw = c.type == 75 ? hw_conv_weights(w, c.c, c.c, c.k, c.k)
                                              : hw_deconv_weights(w, c.c, c.c, c.k, c.k);
            wt = b.constant(wdims, kS8, hw.bytes, kFormNwhc, kFlagWeightMeta, 64 - 12);
        }
        const int16_t bs = b.constant({c.c}, kS32, s32_bytes(std::vector<int32_t>(static_cast<size_t>(c.c), 7)));
        if (c.type == 75) {
            SuperConv_Offline rec;
            std::memset(&rec, 0, sizeof(rec));
            rec.param.ndim = 2, rec.param.group = 1, rec.param.kernel[0] = c.c;
            rec.param.kernel[1] = rec.param.kernel[2] = c.k;
            rec.param.stride[1] = rec.param.stride[2] = c.s;
            rec.param.dilation[1] = rec.param.dilation[2] = 1;
            // Sums of k x k x c products of values up to 100 and 16 into s8.
            const double taps = double(c.k) * c.k * c.c;
            rec.props = quant_props(64, static_cast<int8_t>(std::lround(std::log2(1000.0 * std::sqrt(taps)))), 0);
            body = bytes_of(reinterpret_cast<const uint8_t *>(&rec) + 16, sizeof(rec) - 16);
        } else {
            SuperDeConv_Offline rec;
            std::memset(&rec, 0, sizeof(rec));
            rec.param.ndim = 2, rec.param.group = 1, rec.param.kernel[0] = c.c;
            rec.param.kernel[1] = rec.param.kernel[2] = c.k;
            rec.param.stride[1] = rec.param.stride[2] = c.s;
            rec.param.dilation[1] = rec.param.dilation[2] = 1;
            rec.props = quant_props(64, 10, 0);
            body = bytes_of(reinterpret_cast<const uint8_t *>(&rec) + 16, sizeof(rec) - 16);
        }
        ins = {x, wt, bs, -1, -1, -1, acc};
    }
    return b.finish(c.type, body, ins, {out});
}

TEST(LegacyReach, OutputSmallerThanTheRecordMakesIsRefusedAtLoad)
{
    const std::vector<ReachCase> cases = {
        {"max pool 2x2 s2, output rows 4 -> 1", 82, 8, 8, 6, 2, 2, 1, 3},
        {"max pool 3x3 s1, output columns 5 -> 2", 82, 16, 7, 7, 3, 1, 5, 2},
        {"average pool 2x2 s2, output 4x3 -> 2x2", 81, 8, 8, 6, 2, 2, 2, 2},
        {"convolution 3x3, output 4x4 -> 4x1", 75, 8, 6, 6, 3, 1, 4, 1},
        {"transposed convolution 2x2 s2, output 8x8 -> 3x8", 80, 8, 4, 4, 2, 2, 3, 8},
    };
    for (const ReachCase &c : cases) {
        // The shape the record gives is larger than the output tensor.
        const bool deconv = c.type == 80;
        const int32_t ho = deconv ? deconv_out(c.h, c.k, c.s) : conv_out(c.h, c.k, c.s);
        const int32_t wo = deconv ? deconv_out(c.w, c.k, c.s) : conv_out(c.w, c.k, c.s);
        ASSERT_LT(c.ho * c.wo, ho * wo) << c.name;
        std::vector<uint8_t> input;
        const mw::ModelDesc d = layer_model(c, &input);
        std::string out;
        const legacy_diff::Run run = legacy_diff::run_offload(d, {input}, &out);
        // The accumulator's and the output's extents are checked against the
        // record when the model is loaded, before any node is planned; the
        // line names the layer and the extents the record makes.
        EXPECT_NE(run.result, 0) << c.name;
        EXPECT_EQ(run.failed_call, "oru_init") << c.name << ":\n" << out;
        EXPECT_NE(out.find("layer 0"), std::string::npos) << c.name << ":\n" << out;
        EXPECT_NE(out.find(std::to_string(ho) + " x " + std::to_string(wo) + " that its"), std::string::npos)
            << c.name << ":\n" << out;
        EXPECT_NE(out.find("is not the "), std::string::npos) << c.name << ":\n" << out;
    }
}

// The same layers with the output their record makes are not refused by the
// check (their bytes against the host's are the other tests' subject).
TEST(LegacyReach, OutputOfThePlannedShapeIsAccepted)
{
    const std::vector<ReachCase> cases = {
        {"max pool 2x2 s2", 82, 8, 8, 6, 2, 2, 4, 3},
        {"average pool 2x2 s2", 81, 8, 8, 6, 2, 2, 4, 3},
        {"convolution 3x3", 75, 8, 6, 6, 3, 1, 4, 4},
        {"transposed convolution 2x2 s2", 80, 8, 4, 4, 2, 2, 8, 8},
    };
    for (const ReachCase &c : cases) {
        std::vector<uint8_t> input;
        const mw::ModelDesc d = layer_model(c, &input);
        const legacy_diff::Run run =
            legacy_diff::run_model(mw::write_model(legacy_diff::offload_form(d)).bytes, {input});
        EXPECT_EQ(run.result, 0) << c.name << " " << run.failed_call;
        EXPECT_EQ(run.offloaded, 1u) << c.name;
    }
}

// One output column and row at a stride above 16: a node holds at most 16,
// at which a 40 x 40 input gives three 3 x 3 windows a side, not one; the
// layer is refused when the model is loaded. A window that leaves no room
// for a second one at stride 16 runs and gives the host's bytes.
TEST(LegacyReach, StrideAboveSixteenForOneOutputIsHeldOnlyWhenTheNodeGivesOne)
{
    const ReachCase refused{"3x3 stride 255 over 40 x 40", 75, 8, 40, 40, 3, 255, 1, 1};
    std::vector<uint8_t> input;
    const mw::ModelDesc d = layer_model(refused, &input);
    std::string out;
    const legacy_diff::Run run = legacy_diff::run_offload(d, {input}, &out);
    EXPECT_NE(run.result, 0);
    EXPECT_EQ(run.failed_call, "oru_init") << out;
    EXPECT_NE(out.find("stride X 255 over 40 input columns cannot be held by a node (at stride 16 it gives 3 output "
                       "columns, not 1)"),
              std::string::npos)
        << out;

    const std::vector<ReachCase> runs = {
        {"30x30 stride 255 over 40 x 40", 75, 16, 40, 40, 30, 255, 1, 1},
        {"3x3 stride 100 over 10 x 10", 75, 16, 10, 10, 3, 100, 1, 1},
    };
    for (const ReachCase &c : runs) {
        std::vector<uint8_t> host_in, off_in;
        const mw::ModelDesc host = layer_model(c, &host_in, true), off = layer_model(c, &off_in);
        expect_same_output(c.name, run_pair(host, {host_in}, off, {off_in}));
    }
}

}  // namespace output_reach

namespace conv_limits {

using namespace convmodels;

struct LimitCase {
    std::string name;
    int32_t cin, h, w, cout, kh, kw;
    const char *line;
};

// A plain convolution in its accelerator form.
mw::ModelDesc conv_model(const LimitCase &c, std::vector<uint8_t> *input)
{
    std::mt19937 g(3);
    Builder b;
    const int16_t x = b.port_in({1, c.cin, c.h, c.w}, kS8);
    *input = random_values(static_cast<uint32_t>(c.cin * c.h * c.w), kS8, -100, 100, g);
    const std::vector<int32_t> wdims = {c.cout, c.cin, c.kh, c.kw};
    const HwWeights hw = hw_conv_weights(random_values(count(wdims), kS8, -16, 15, g), c.cout, c.cin, c.kh, c.kw);
    const int16_t wt = b.constant(wdims, kS8, hw.bytes, kFormNwhc, kFlagWeightMeta, 64 - 12);
    const int32_t ho = c.h - c.kh + 1, wo = c.w - c.kw + 1;
    const int16_t acc = b.scratch({1, c.cout, ho, wo}, kS32);
    const int16_t out = b.port_out({1, c.cout, ho, wo}, kS8);
    SuperConv_Offline rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.param.ndim = 2, rec.param.group = 1, rec.param.kernel[0] = c.cin;
    rec.param.kernel[1] = c.kh, rec.param.kernel[2] = c.kw;
    rec.param.stride[1] = rec.param.stride[2] = 1;
    rec.param.dilation[1] = rec.param.dilation[2] = 1;
    rec.props = quant_props(64, 14, 0);
    return b.finish(75, bytes_of(reinterpret_cast<const uint8_t *>(&rec) + 16, sizeof(rec) - 16),
                    {x, wt, -1, -1, -1, -1, acc}, {out});
}

// Convolutions past the cores' size limits are refused when the model is
// loaded with the limit that failed, not only the stride and dilation.
TEST(LegacyConvLimits, SizeLimitsAreNamedWhenRefused)
{
    const std::vector<LimitCase> cases = {
        {"window 66 x 1", 8, 70, 1, 8, 66, 1, "dilation [1, 1]: window 66 x 1 above 64"},
        {"4104 input channels", 4104, 1, 1, 8, 1, 1, "dilation [1, 1]: input channels 4104 above 2048"},
        {"input 4100 x 1", 8, 4100, 1, 8, 1, 1, "dilation [1, 1]: input 4100 x 1 above 4096 x 2048"},
        {"2056 kernels", 8, 1, 1, 2056, 1, 1, "dilation [1, 1]: kernels 2056 above 2048"},
    };
    for (const LimitCase &c : cases) {
        std::vector<uint8_t> input;
        const mw::ModelDesc d = conv_model(c, &input);
        std::string out;
        const legacy_diff::Run run = legacy_diff::run_offload(d, {input}, &out);
        EXPECT_NE(run.result, 0) << c.name;
        EXPECT_EQ(run.failed_call, "oru_init") << c.name << ":\n" << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.name << ":\n" << out;
    }
}

}  // namespace conv_limits

namespace subslice {

using namespace convmodels;

constexpr uint32_t kFormHwnc = 0x21430;  // the host's transposed-convolution weights: H, W, N, C in memory

struct SubSliceCase {
    std::string name;
    uint32_t type;  // 75 convolution, 80 transposed convolution (stride 1)
    int32_t cin, hw, cout;
};

// A 3 x 3 layer over a square input of fewer channels than a slice, in the
// host's form or the accelerator's.
mw::ModelDesc subslice_model(const SubSliceCase &c, bool hw, std::vector<uint8_t> *input)
{
    std::mt19937 g(static_cast<uint32_t>(c.cin * 131 + c.cout * 7 + c.hw));
    Builder b;
    const int16_t x = b.port_in({1, c.cin, c.hw, c.hw}, kS8);
    *input = random_values(static_cast<uint32_t>(c.cin * c.hw * c.hw), kS8, -100, 100, g);
    const std::vector<int32_t> wdims = {c.cout, c.cin, 3, 3};
    const std::vector<uint8_t> w = random_values(count(wdims), kS8, -16, 15, g);
    std::vector<int32_t> bias(static_cast<size_t>(c.cout));
    for (auto &v : bias) v = static_cast<int32_t>(g() % 2001) - 1000;
    const bool deconv = c.type == 80;
    int16_t wt;
    if (hw) {
        const HwWeights t = deconv ? hw_deconv_weights(w, c.cout, c.cin, 3, 3) : hw_conv_weights(w, c.cout, c.cin, 3, 3);
        wt = b.constant(wdims, kS8, t.bytes, kFormNwhc, kFlagWeightMeta, 64 - 12);
    } else if (deconv) {
        // [co][kw][kh][c] to [kh][kw][co][c].
        std::vector<uint8_t> t(w.size());
        for (int32_t co = 0; co < c.cout; ++co)
            for (int32_t y = 0; y < 3; ++y)
                for (int32_t xx = 0; xx < 3; ++xx)
                    for (int32_t ch = 0; ch < c.cin; ++ch)
                        t[((static_cast<size_t>(xx) * 3 + y) * c.cout + co) * c.cin + ch] =
                            w[((static_cast<size_t>(co) * 3 + y) * 3 + xx) * c.cin + ch];
        wt = b.constant(wdims, kS8, t, kFormHwnc);
    } else {
        wt = b.constant(wdims, kS8, w, kFormNwhc);
    }
    const int16_t bs = b.constant({c.cout}, kS32, s32_bytes(bias));
    const int32_t o = deconv ? c.hw + 2 : c.hw - 2;
    const int16_t acc = b.scratch({1, c.cout, o, o}, kS32);
    const int16_t out = b.port_out({1, c.cout, o, o}, kS8);
    const auto shift = static_cast<int8_t>(std::lround(std::log2(1000.0 * std::sqrt(9.0 * c.cin))));
    std::vector<uint8_t> body;
    if (deconv) {
        SuperDeConv_Offline rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.param.ndim = 2, rec.param.group = 1, rec.param.kernel[0] = c.cin;
        rec.param.kernel[1] = rec.param.kernel[2] = 3;
        rec.param.stride[1] = rec.param.stride[2] = 1;
        rec.param.dilation[1] = rec.param.dilation[2] = 1;
        rec.props = quant_props(64, shift, 0);
        body = bytes_of(reinterpret_cast<const uint8_t *>(&rec) + 16, sizeof(rec) - 16);
    } else {
        SuperConv_Offline rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.param.ndim = 2, rec.param.group = 1, rec.param.kernel[0] = c.cin;
        rec.param.kernel[1] = rec.param.kernel[2] = 3;
        rec.param.stride[1] = rec.param.stride[2] = 1;
        rec.param.dilation[1] = rec.param.dilation[2] = 1;
        rec.props = quant_props(64, shift, 0);
        body = bytes_of(reinterpret_cast<const uint8_t *>(&rec) + 16, sizeof(rec) - 16);
    }
    std::vector<int16_t> ins = {x, wt, bs, -1, -1, -1, acc};
    if (deconv && !hw) ins.push_back(b.scratch({1, c.cout}, kS32));  // the host's one-product update
    return b.finish(c.type, body, ins, {out});
}

// One to three output channels over an input of fewer channels than a slice,
// large enough to be split: the rows of both pass through the process
// scratch, the output's after the input's. An input part of an odd number of
// 8-byte rows put the output 8 bytes off a 16-byte boundary, which the driver
// refused when the model was prepared; the layers now run and give the
// host's bytes.
TEST(LegacySubSlice, FewOutputChannelsOverSubSliceInputsGiveTheHostBytes)
{
    const std::vector<SubSliceCase> cases = {
        {"convolution 4 -> 1 channels, 157 x 157", 75, 4, 157, 1},
        {"convolution 4 -> 3 channels, 157 x 157", 75, 4, 157, 3},
        {"convolution 2 -> 2 channels, 157 x 157", 75, 2, 157, 2},
        {"transposed convolution 4 -> 2 channels, 157 x 157", 80, 4, 157, 2},
        {"transposed convolution 4 -> 3 channels, 157 x 157", 80, 4, 157, 3},
    };
    for (const SubSliceCase &c : cases) {
        std::vector<uint8_t> host_in, off_in;
        const mw::ModelDesc host = subslice_model(c, false, &host_in), off = subslice_model(c, true, &off_in);
        expect_same_output(c.name, run_pair(host, {host_in}, off, {off_in}));
    }
}

}  // namespace subslice

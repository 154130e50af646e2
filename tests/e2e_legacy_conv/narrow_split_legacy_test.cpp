// Convolutions and transposed convolutions of one to four output channels
// (the cores pad them to 8) whose inputs are too large for one node, so the
// planner cuts the input rows into columns run as several jobs. Each job
// starts its output where the job before it stopped, and a node can start
// its output only on an 8-byte boundary: the plan must keep every job's
// output start there, and its input start on the layer's stride.
//
// Stored model pairs (a layer on the host operators and the same layer in its
// legacy form) run to the same bytes or the legacy form is refused at init;
// the same layers rebuilt with the model writer are held against a
// convolution computed here from the host model's own constants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "family_models.h"
#include "legacy_diff.h"

namespace narrow_split {

using namespace convmodels;

std::vector<uint8_t> read_file(const std::filesystem::path &p)
{
    std::ifstream f(p, std::ios::binary);
    EXPECT_TRUE(f.good()) << p;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// What a legacy form must do: give the host's bytes, or be refused while the
// model is initialised with the line that says why.
struct Expect {
    bool refused = false;
    const char *line = "";
};

constexpr const char *kNoAlignedSplit = "no column split that fits a node starts each job's output on an 8-byte boundary";

// ---- Stored pairs ------------------------------------------------------------------------------

struct StoredPair {
    const char *dir;
    uint32_t input_bytes;  // C x H x W of the s8 input
    Expect expect;
};

// Wrong before the plan kept the job starts aligned: the first, a
// 64 x 78 x 61 convolution (kernel 5 x 5, stride 2, 1, dilation 1, 2,
// padding 1, 2), started its second job one input column late; the second,
// 256 x 255 x 17 (kernel 16 x 1, stride 2, 1), cut its rows into a middle
// column split one column too long, so the third started one column late;
// the third, a transposed convolution over 256 x 127 x 5 (kernel 5 x 4,
// stride 4, 8, dilation 1, 3, padding 2, 3), started every job after the
// first 2 bytes before its outputs. Its outputs start 2 columns past a
// multiple of 4 wherever a job begins, so no column split keeps them on the
// grid: the legacy form is refused.
TEST(LegacyNarrowSplit, StoredModelPairsGiveTheSameBytesOrAreRefusedAtInit)
{
    const std::filesystem::path root = std::filesystem::path(ORU_SOURCE_DIR) / "tests/e2e_legacy_conv/fixtures/narrow_split";
    const StoredPair pairs[] = {
        {"conv_16268", 64u * 78u * 61u, {}},
        {"convlim_413450", 256u * 255u * 17u, {}},
        {"deconvlim_400159", 256u * 127u * 5u, {true, kNoAlignedSplit}},
    };
    for (const StoredPair &p : pairs) {
        SCOPED_TRACE(p.dir);
        std::mt19937 g(0x5EED0000u + p.input_bytes);
        const std::vector<uint8_t> input = random_values(p.input_bytes, kS8, -128, 127, g);
        const legacy_diff::Run host = legacy_diff::run_model(read_file(root / p.dir / "host.oru"), {input}, 1, 0, 0x5A);
        legacy_diff::Console console;
        const legacy_diff::Run legacy =
            legacy_diff::run_model(read_file(root / p.dir / "legacy.oru"), {input}, 1, 0, 0x5A);
        const std::string log = console.finish();
        ASSERT_EQ(host.result, 0) << host.failed_call;
        ASSERT_EQ(host.outputs.size(), 1u);
        EXPECT_EQ(host.past_writes + legacy.past_writes, 0u);
        if (p.expect.refused) {
            EXPECT_EQ(legacy.failed_call, "oru_init") << log;
            EXPECT_NE(log.find(p.expect.line), std::string::npos) << log;
            continue;
        }
        ASSERT_EQ(legacy.result, 0) << legacy.failed_call << "\n" << log;
        ASSERT_EQ(legacy.outputs.size(), 1u);
        expect_bytes(p.dir, host.outputs[0], legacy.outputs[0]);
    }
}

// ---- Rebuilt layers --------------------------------------------------------------------------------

// The constant bytes of input `slot` of the host model's one layer.
std::vector<uint8_t> host_constant(const mw::ModelDesc &d, size_t slot)
{
    const mw::TensorSpec &t = d.tensors.at(static_cast<size_t>(d.layers.at(0).inputs.at(slot)));
    return std::vector<uint8_t>(d.tensor_data.begin() + t.mem_offset, d.tensor_data.begin() + t.mem_offset + t.size);
}

int32_t s32_at(const std::vector<uint8_t> &b, size_t i)
{
    int32_t v;
    std::memcpy(&v, b.data() + 4 * i, 4);
    return v;
}

// The layer of `l` over the host model's input, weights and bias: for each
// output the sum of input times weight over its window (the input is 0
// outside) plus the bias, times 64 / 2^shift, plus 3, clamped to s8. All
// tensors are [N, C, H, W] with C fastest, then H, then W; the host's
// transposed weights are [kH][kW][Cout][Cin].
std::vector<int32_t> reference(const FamilyLayer &l, const FamilyModels &m)
{
    const int32_t oh_n = static_cast<int32_t>(record_extent(l, 0)), ow_n = static_cast<int32_t>(record_extent(l, 1));
    const std::vector<uint8_t> &x = m.host_input;
    const std::vector<uint8_t> w = host_constant(m.host, 1), bias = host_constant(m.host, 2);
    const bool trans = l.type == 80;
    auto in_at = [&](int32_t c, int32_t h, int32_t ww) {
        return static_cast<int8_t>(x[(static_cast<size_t>(ww) * l.h + h) * l.cin + c]);
    };
    auto w_at = [&](int32_t co, int32_t c, int32_t kh, int32_t kw) {
        const size_t i = trans ? ((static_cast<size_t>(kh) * l.kw + kw) * l.cout + co) * l.cin + c
                               : ((static_cast<size_t>(co) * l.kw + kw) * l.kh + kh) * l.cin + c;
        return static_cast<int8_t>(w[i]);
    };
    std::vector<int64_t> acc(static_cast<size_t>(oh_n) * ow_n * l.cout, 0);
    auto acc_at = [&](int32_t co, int32_t oh, int32_t ow) -> int64_t & {
        return acc[(static_cast<size_t>(ow) * oh_n + oh) * l.cout + co];
    };
    for (int32_t co = 0; co < l.cout; ++co)
        for (int32_t oh = 0; oh < oh_n; ++oh)
            for (int32_t ow = 0; ow < ow_n; ++ow) acc_at(co, oh, ow) = s32_at(bias, static_cast<size_t>(co));
    if (trans) {
        // Each input scatters its window: input (ih, iw) reaches output
        // (ih sh + kh dh - ph0, iw sw + kw dw - pw0).
        for (int32_t ih = 0; ih < l.h; ++ih)
            for (int32_t iw = 0; iw < l.w; ++iw)
                for (int32_t kh = 0; kh < l.kh; ++kh)
                    for (int32_t kw = 0; kw < l.kw; ++kw) {
                        const int32_t oh = ih * l.sh + kh * l.dh - l.ph0, ow = iw * l.sw + kw * l.dw - l.pw0;
                        if (oh < 0 || oh >= oh_n || ow < 0 || ow >= ow_n) continue;
                        for (int32_t co = 0; co < l.cout; ++co) {
                            int64_t s = 0;
                            for (int32_t c = 0; c < l.cin; ++c) s += int64_t{in_at(c, ih, iw)} * w_at(co, c, kh, kw);
                            acc_at(co, oh, ow) += s;
                        }
                    }
    } else {
        for (int32_t co = 0; co < l.cout; ++co)
            for (int32_t oh = 0; oh < oh_n; ++oh)
                for (int32_t ow = 0; ow < ow_n; ++ow)
                    for (int32_t kh = 0; kh < l.kh; ++kh)
                        for (int32_t kw = 0; kw < l.kw; ++kw) {
                            const int32_t ih = oh * l.sh - l.ph0 + kh * l.dh, iw = ow * l.sw - l.pw0 + kw * l.dw;
                            if (ih < 0 || ih >= l.h || iw < 0 || iw >= l.w) continue;
                            int64_t s = 0;
                            for (int32_t c = 0; c < l.cin; ++c) s += int64_t{in_at(c, ih, iw)} * w_at(co, c, kh, kw);
                            acc_at(co, oh, ow) += s;
                        }
    }
    std::vector<int32_t> out(acc.size());
    for (size_t i = 0; i < acc.size(); ++i) {
        const double v = std::round(static_cast<double>(acc[i]) * 64.0 / std::ldexp(1.0, l.quant_shift)) + 3.0;
        out[i] = static_cast<int32_t>(std::clamp(v, -128.0, 127.0));
    }
    return out;
}

struct Rebuilt {
    const char *name;
    uint32_t type;
    int32_t cin, cout, h, w, kh, kw, sh, sw, dh, dw, ph, pw, shift;
    Expect expect;
};

// The three stored layers, and layers of the sweep that gave other bytes than
// the host before: transposed ones with 1 or 3 output channels over 384 and
// 512 input channels (each job after the first started its output 2 to 6
// bytes early), and convolutions of 2 and 4 output channels whose odd last
// column split, moved to the front so the rest repeat, started the second
// job off the 8-byte grid.
TEST(LegacyNarrowSplit, RebuiltLayersAgreeWithAReferenceOnBothPaths)
{
    const Rebuilt cases[] = {
        {"conv 64 x 78 x 61, k 5 x 5, s 2, 1, d 1, 2", 75, 64, 1, 78, 61, 5, 5, 2, 1, 1, 2, 1, 2, 15, {}},
        {"conv 256 x 255 x 17, k 16 x 1, s 2, 1", 75, 256, 1, 255, 17, 16, 1, 2, 1, 1, 1, 0, 0, 16, {}},
        {"transposed 256 x 127 x 5, k 5 x 4, s 4, 8, d 1, 3", 80, 256, 1, 127, 5, 5, 4, 4, 8, 1, 3, 2, 3, 14,
         {true, kNoAlignedSplit}},
        {"transposed 384 x 85 x 3 to 1, k 3 x 2, s 6, 3, d 2, 1", 80, 384, 1, 85, 3, 3, 2, 6, 3, 2, 1, 0, 0, 14, {}},
        {"transposed 512 x 113 x 2 to 3, k 1 x 3, s 3, 4, d 1, 2", 80, 512, 3, 113, 2, 1, 3, 3, 4, 1, 2, 0, 1, 14, {}},
        {"conv 40 x 1303 x 11 to 2, k 3 x 1, s 2, 1", 75, 40, 2, 1303, 11, 3, 1, 2, 1, 1, 1, 0, 0, 14, {}},
        {"conv 256 x 246 x 22 to 4, k 1 x 1, s 2, 1", 75, 256, 4, 246, 22, 1, 1, 2, 1, 1, 2, 0, 0, 14, {}},
    };
    for (const Rebuilt &r : cases) {
        SCOPED_TRACE(r.name);
        FamilyLayer l;
        l.type = r.type, l.cin = r.cin, l.cout = r.cout, l.h = r.h, l.w = r.w;
        l.kh = r.kh, l.kw = r.kw, l.sh = r.sh, l.sw = r.sw, l.dh = r.dh, l.dw = r.dw;
        l.ph0 = l.ph1 = r.ph, l.pw0 = l.pw1 = r.pw;
        l.quant_shift = r.shift;
        const FamilyModels m = family_models(l, 0xA11Cu + static_cast<uint32_t>(r.h));
        const FamilyOutcome o = run_family(l, 0xA11Cu + static_cast<uint32_t>(r.h));
        ASSERT_EQ(o.host.result, 0) << o.host.failed_call;
        ASSERT_EQ(o.host.outputs.size(), 1u);
        EXPECT_EQ(o.host.past_writes + o.offload.past_writes, 0u);

        // The host against the reference, within one step of rounding; the
        // case must exercise the output range.
        const std::vector<int32_t> ref = reference(l, m);
        const std::vector<uint8_t> &host = o.host.outputs[0];
        ASSERT_EQ(host.size(), ref.size());
        size_t off = 0, distinct = 0;
        std::vector<bool> seen(256, false);
        for (size_t i = 0; i < ref.size(); ++i) {
            const int32_t v = static_cast<int8_t>(host[i]);
            off += std::abs(v - ref[i]) > 1;
            if (!seen[host[i]]) seen[host[i]] = true, ++distinct;
        }
        EXPECT_EQ(off, 0u) << "host values more than 1 from the reference";
        EXPECT_GE(distinct, 32u);

        if (r.expect.refused) {
            EXPECT_EQ(o.kind, FamilyOutcome::kRefusedAtInit) << o.log;
            EXPECT_NE(o.log.find(r.expect.line), std::string::npos) << o.log;
            continue;
        }
        EXPECT_EQ(o.kind, FamilyOutcome::kIdentical)
            << o.offload.failed_call << ", " << o.differing << " bytes differ\n" << o.log;
    }
}

}  // namespace narrow_split

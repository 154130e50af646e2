// Convolution-family nodes through the core model: operands read from memory,
// computed, post-processed, inline-pooled and written back; a convolution
// output looped back into the next convolution.
#include "../../../support/stream_encoders.h"
#include "../ops/conv_ref.h"
#include "core_test_util.h"
#include "kesu_util.h"

using convref::Geo;
using coretest::Harness;
using opt::Node;

namespace {

// A node with 8-bit signed input, weights and output, channel-interleaved
// input, weights stored row by row, rows back to back.
Node conv_node(Harness &h, const Geo &g)
{
    Node n = convref::node(g);
    hw_cfg_set_out_bw(&n.cfg, 8, true);
    n.set(KESU_CFG_weight_interleave_dis, 1);
    h.place(n);
    return n;
}

std::vector<u8> small_bytes(opt::rng &r, size_t n, int lo, int hi)
{
    std::vector<u8> v(n);
    for (auto &b : v) b = static_cast<u8>(lo + int(r() % unsigned(hi - lo + 1)));
    return v;
}

convref::Tensor tensor_of(const std::vector<u8> &b, u32 Y, u32 X, u32 C)
{
    convref::Tensor t{Y, X, C, std::vector<int64_t>(size_t(Y) * X * C)};
    for (size_t i = 0; i < t.v.size(); i++) t.v[i] = s8(b[i]);
    return t;
}

TEST(ConvNode, ConvolutionThroughTheCoreModel)
{
    opt::rng r(4110);
    for (int round = 0; round < 20; round++) {
        Harness h;
        Geo g;
        g.Ci = 8, g.Co = 8, g.Xi = 4 + r() % 5, g.Yi = 3 + r() % 4, g.Kx = g.Ky = 2;
        g.sx = 1 + r() % 2, g.pl = r() % 2, g.pt = r() % 2;
        g.dw = r() % 3 == 0;
        if (g.dw) g.Co = 8;
        Node n = conv_node(h, g);
        const std::vector<u8> in = small_bytes(r, size_t(g.Yi) * g.Xi * g.Ci, -3, 3);
        const u32 row = convref::kernel_row(g);
        const std::vector<u8> w = small_bytes(r, size_t(g.Co) * row, -1, 1);
        h.put(coretest::kIn, in);
        h.put(coretest::kWgt, w);
        std::vector<int64_t> wv(w.size());
        for (size_t i = 0; i < w.size(); i++) wv[i] = s8(w[i]);
        u32 Xo = 0, Yo = 0;
        const auto want = convref::conv(g, tensor_of(in, g.Yi, g.Xi, g.Ci), wv, Xo, Yo);
        opt::StdoutCapture cap;
        ASSERT_EQ(h.run(n), KESU_SUCCESS) << cap.text();
        const std::vector<u8> out = h.get(coretest::kOut, Xo * Yo * g.Co);
        for (u32 p = 0; p < Xo * Yo; p++)
            for (u32 k = 0; k < g.Co; k++)
                ASSERT_EQ(s8(out[p * g.Co + k]), want[p * g.Co + k]) << "round " << round << " pixel " << p;
    }
}

TEST(ConvNode, InlinePoolingAfterAConvolution)
{
    opt::rng r(4111);
    for (u32 mode : {1u, 2u, 3u}) {
        for (u32 type : {0u, 1u}) {
            Geo g;
            g.Ci = 8, g.Co = 8, g.Xi = 7, g.Yi = 6, g.Kx = g.Ky = 2;
            const std::vector<u8> in = small_bytes(r, size_t(g.Yi) * g.Xi * g.Ci, -3, 3);
            const std::vector<u8> w = small_bytes(r, size_t(g.Co) * convref::kernel_row(g), -1, 1);
            Harness plain;
            Node a = conv_node(plain, g);
            plain.put(coretest::kIn, in);
            plain.put(coretest::kWgt, w);
            ASSERT_EQ(plain.run(a), KESU_SUCCESS);
            const u32 Xo = 6, Yo = 5;
            const std::vector<u8> full = plain.get(coretest::kOut, Xo * Yo * 8);

            Harness pooled;
            g.inline_mode = mode, g.inline_type = type;
            Node b = conv_node(pooled, g);
            pooled.put(coretest::kIn, in);
            pooled.put(coretest::kWgt, w);
            ASSERT_EQ(pooled.run(b), KESU_SUCCESS);
            const u32 x = mode == 2 ? 1 : 2, y = mode == 1 ? 1 : 2;
            const u32 Xp = Xo / x, Yp = Yo / y;
            const std::vector<u8> got = pooled.get(coretest::kOut, Xp * Yp * 8 + 8);
            for (u32 i = 0; i < Yp; i++)
                for (u32 j = 0; j < Xp; j++)
                    for (u32 c = 0; c < 8; c++) {
                        int64_t best = INT32_MIN, sum = 0;
                        for (u32 dy = 0; dy < y; dy++)
                            for (u32 dx = 0; dx < x; dx++) {
                                const int64_t v = s8(full[((i * y + dy) * Xo + j * x + dx) * 8 + c]);
                                best = std::max(best, v);
                                sum += v;
                            }
                        const int64_t scale = int64_t(1) << (16 - (mode == 3 ? 2 : 1));
                        const int64_t want = type == 0 ? best : (sum * scale + 0x8000) >> 16;
                        ASSERT_EQ(s8(got[(i * Xp + j) * 8 + c]), want) << "mode " << mode << " type " << type;
                    }
            // Nothing beyond the pooled output was written.
            for (u32 k = Xp * Yp * 8; k < Xp * Yp * 8 + 8; k++) EXPECT_EQ(got[k], 0);
        }
    }
}

TEST(ConvNode, ConvolutionOutputLoopsBackIntoTheNextConvolution)
{
    opt::rng r(4112);
    Harness h;
    Geo g;
    g.Ci = 8, g.Co = 8, g.Xi = 6, g.Yi = 5, g.Kx = g.Ky = 2;
    Node a = conv_node(h, g);
    a.set(KESU_CFG_loopback_en, 1).set(KESU_CFG_output_en, 1);
    const std::vector<u8> in = small_bytes(r, size_t(g.Yi) * g.Xi * 8, -3, 3);
    const std::vector<u8> w = small_bytes(r, size_t(8) * convref::kernel_row(g), -1, 1);
    h.put(coretest::kIn, in);
    h.put(coretest::kWgt, w);
    ASSERT_EQ(h.run(a), KESU_SUCCESS);
    const std::vector<u8> first = h.get(coretest::kOut, 5 * 4 * 8);

    Geo g2 = g;
    g2.Xi = 5, g2.Yi = 4;
    Node b = conv_node(h, g2);
    b.set(KESU_CFG_inputAddr, 0);  // the input comes from the loop-back, not memory
    ASSERT_EQ(h.run(b), KESU_SUCCESS);
    std::vector<int64_t> wv(w.size());
    for (size_t i = 0; i < w.size(); i++) wv[i] = s8(w[i]);
    u32 Xo = 0, Yo = 0;
    auto want = convref::conv(g2, tensor_of(first, 4, 5, 8), wv, Xo, Yo);
    for (auto &v : want) v = std::clamp<int64_t>(v, -128, 127);
    const std::vector<u8> second = h.get(coretest::kOut, Xo * Yo * 8);
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(s8(second[i]), want[i]) << i;
}

TEST(ConvNode, LoopedBackSlicesThatReachPastTheInputFailTheNode)
{
    // The previous convolution leaves 2 rows of 10 pixels of 16 channels
    // (160-byte rows); the next one takes a 1 x 2 input of 16 channels. Cut
    // into slices at the previous row stride, the rows land 160 bytes apart,
    // far past the next node's input of 2 x 16 bytes: the node fails before
    // anything is cut (it used to write past the loop-back temporary).
    opt::rng r(4113);
    Harness h;
    Geo g;
    g.Ci = 8, g.Co = 16, g.Xi = 11, g.Yi = 3, g.Kx = g.Ky = 2;
    Node a = conv_node(h, g);
    a.set(KESU_CFG_loopback_en, 1).set(KESU_CFG_output_en, 1);
    a.set(KESU_CFG_chan_slice_stride_out, 10);  // slices of 10 pixels of 8 bytes
    h.put(coretest::kIn, small_bytes(r, size_t(g.Yi) * g.Xi * g.Ci, -3, 3));
    h.put(coretest::kWgt, small_bytes(r, size_t(g.Co) * convref::kernel_row(g), -1, 1));
    ASSERT_EQ(h.run(a), KESU_SUCCESS);

    Geo g2;
    g2.Ci = 16, g2.Co = 8, g2.Xi = 1, g2.Yi = 2, g2.Kx = g2.Ky = 1, g2.sliced = true;
    Node b = conv_node(h, g2);
    b.set(KESU_CFG_inputAddr, 0);
    h.put(coretest::kOut, std::vector<u8>(64, 0xEE));
    opt::StdoutCapture cap;
    EXPECT_NE(h.run(b), KESU_SUCCESS);
    EXPECT_NE(cap.text().find("Loopback copy buf size mismatch"), std::string::npos) << cap.text();
    EXPECT_EQ(h.get(coretest::kOut, 64), std::vector<u8>(64, 0xEE));  // nothing written back
}

TEST(ConvNode, SlicedInputPastTheStagedFootprintFailsTheNode)
{
    // A channel-sliced input of 16 channels, 33 pixels, one row whose stride
    // field says 8 bytes and no slice stride: each slice of the row holds
    // 33 x 8 bytes, far more than the footprint the walker stages. The node
    // fails instead of reading past the staged copy.
    Harness h;
    Geo g;
    g.Ci = 16, g.Co = 8, g.Xi = 33, g.Yi = 1, g.Kx = g.Ky = 1, g.sliced = true;
    Node n = conv_node(h, g);
    n.set(KESU_CFG_row_stride_in, 1);
    tensor_sizes_bytes_t sz;
    ASSERT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
    ASSERT_LT(sz.inSize, 33u * 8);
    std::vector<u8> in(sz.inSize, 1), wgt(sz.wgtSize, 1), out(sz.outSize, 0xEE);
    localTensorPtrs local;
    local.inPtr = in.data();
    local.wgtPtr = wgt.data();
    local.outPtr = out.data();
    Kesu_RESULT rc;
    std::string text;
    {
        opt::StdoutCapture cap;
        rc = h.run(n, nullptr, &local);
        text = cap.text();
    }
    EXPECT_NE(rc, KESU_SUCCESS) << text;
    EXPECT_NE(text.find("input extends past its footprint"), std::string::npos) << text;
    EXPECT_EQ(out, std::vector<u8>(sz.outSize, 0xEE));
}

// A convolution over 16 channels in two input slices of 4 pixels (32 bytes),
// 48 bytes apart, rows `row_stride` bytes apart; with `compressed`, every slice
// of the input is stored as its own compressed stream at the slice's place.
Node sliced_input_node(Harness &h, u32 row_stride, bool compressed)
{
    Geo g;
    g.Ci = 16, g.Co = 8, g.Xi = 4, g.Yi = 2, g.Kx = g.Ky = 1, g.sliced = true;
    Node n = conv_node(h, g);
    n.set(KESU_CFG_row_stride_in, row_stride / 8).set(KESU_CFG_chan_slice_stride_in, 48 / 8);
    if (compressed) n.set(KESU_CFG_act_decmprs_en, 1);
    return n;
}

TEST(ConvNode, CompressedInputSlicesPastTheirRowFailTheNode)
{
    // Rows of 32 bytes cannot hold two slices 48 bytes apart: the second
    // slice's stream would start past its row's end (the decoder used to read
    // past the staged input looking for it). The node fails with its line and
    // writes nothing.
    opt::rng r(4120);
    Harness h;
    Node n = sliced_input_node(h, 32, true);
    // Bytes of 0xFF are raw super-frames: 33 stream bytes per 32 plain bytes,
    // so a stream read from byte 48 runs past the staged input.
    h.put(coretest::kIn, std::vector<u8>(256, 0xFF));
    h.put(coretest::kWgt, small_bytes(r, 8 * 32, -1, 1));
    h.put(coretest::kOut, std::vector<u8>(64, 0xEE));
    opt::StdoutCapture cap;
    EXPECT_NE(h.run(n), KESU_SUCCESS);
    EXPECT_NE(cap.text().find("2 channel slices 48 bytes apart do not fit in the input row stride 32"),
              std::string::npos)
        << cap.text();
    EXPECT_EQ(h.get(coretest::kOut, 64), std::vector<u8>(64, 0xEE));
}

TEST(ConvNode, CompressedInputSlicesGiveThePlainResult)
{
    // The same convolution over plain slices and over the slices stored as
    // compressed streams (written by the test-side encoder) gives the same
    // output bytes.
    opt::rng r(4121);
    const u32 stride = 96;
    std::vector<u8> plain_in(2 * stride, 0), packed_in(2 * stride, 0);
    for (u32 y = 0; y < 2; y++)
        for (u32 s = 0; s < 2; s++) {
            const std::vector<u8> slice = small_bytes(r, 32, -3, 3);
            const u32 at = y * stride + s * 48;
            std::copy(slice.begin(), slice.end(), plain_in.begin() + at);
            const std::vector<u8> enc = streamenc::bfmc_encode(slice);
            ASSERT_LE(enc.size(), 48u);
            std::copy(enc.begin(), enc.end(), packed_in.begin() + at);
        }
    const std::vector<u8> w = small_bytes(r, 8 * 32, -1, 1);
    std::vector<u8> outs[2];
    for (int compressed = 0; compressed < 2; compressed++) {
        Harness h;
        Node n = sliced_input_node(h, stride, compressed != 0);
        h.put(coretest::kIn, compressed ? packed_in : plain_in);
        h.put(coretest::kWgt, w);
        h.put(coretest::kOut, std::vector<u8>(128, 0xEE));
        opt::StdoutCapture cap;
        ASSERT_EQ(h.run(n), KESU_SUCCESS) << cap.text();
        outs[compressed] = h.get(coretest::kOut, 128);
    }
    EXPECT_EQ(outs[1], outs[0]);
    EXPECT_NE(outs[0], std::vector<u8>(128, 0xEE));
}

TEST(ConvNode, DepthwiseTypeTenIsRefused)
{
    Harness h;
    Geo g;
    g.type = CONV_DEPTHWISE_OP;
    Node n = conv_node(h, g);
    opt::StdoutCapture cap;
    EXPECT_EQ(h.run(n), KESU_UNSUPPORTED_OP);
    EXPECT_NE(cap.text().find("depthwise conv"), std::string::npos);
}

}  // namespace

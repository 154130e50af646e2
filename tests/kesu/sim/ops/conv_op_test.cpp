// The convolution operator's processing against plain references written from
// its description, over seeded geometries: convolution (strides, dilation,
// padding modes, channel slices, groups, depth-wise), transposed convolution,
// pooling, inline pooling and direct post-processing; known answers worked by
// hand; every refusal of the check table.
#include <functional>
#include <memory>

#include "conv_ref.h"
#include "kesu_deconv_op.h"
#include "kesu_interface.h"

using convref::Geo;
using opt::Node;

namespace {

// Transposed convolution needs the derived operator, since that one expands the input by its
// strides. The other types, pooling and direct post-processing included, run on the base class, so
// callers can handle them all through one base pointer.
std::unique_ptr<Kesu_Conv_Op> make(const Node &n, u32 type)
{
    if (type == TRANS_CONV_OP) return std::make_unique<Kesu_Deconv_Op>(n.ptr());
    return std::make_unique<Kesu_Conv_Op>(n.ptr());
}

// Draws rows x row weights, one row per kernel, over the full range of the weight width. The raw
// draw lies in 0 .. 2^bits - 1; for signed weights the same bit pattern is read as two's
// complement, so 200 at 8 bits becomes -56.
std::vector<int64_t> random_weights(opt::rng &r, const Geo &g, u32 rows, u32 row)
{
    std::vector<int64_t> w(size_t(rows) * row);
    const u32 bits = g.wgt_bits;
    for (auto &e : w) {
        const int64_t raw = static_cast<int64_t>(r() % (uint64_t(1) << bits));
        e = g.wgt_signed ? opt::wrap_signed(raw, bits) : raw;
    }
    return w;
}

// Stores each value as B little-endian bytes, negative ones in two's complement: -2 with B = 2
// becomes FE FF. The 64 zero bytes at the end also give an empty vector, as pooling passes, a real
// buffer to point to.
std::vector<u8> to_bytes(const std::vector<int64_t> &v, u32 B)
{
    std::vector<u8> out(v.size() * B + 64, 0);
    for (size_t i = 0; i < v.size(); i++)
        for (u32 b = 0; b < B; b++) out[i * B + b] = static_cast<u8>(static_cast<uint64_t>(v[i]) >> (8 * b));
    return out;
}

// Runs Process on a staged tensor and compares every accumulator.
void expect_process(const Geo &g, opt::rng &r, bool dw_direct = true)
{
    // The operator is built from the node and the reference from the Geo, so both must describe
    // the same geometry. An ASSERT here leaves only this helper; the calling loop goes on with its
    // next round.
    const Node n = convref::node(g);
    auto op = make(n, g.type);
    {
        opt::StdoutCapture quiet;
        ASSERT_EQ(op->constraints_check(), KESU_SUCCESS) << quiet.text();
    }
    // Set after construction and before Process, so that the depth-wise test can send one geometry
    // through both ways of computing it.
    op->m_dw_direct_en = dw_direct;
    const convref::Tensor in = convref::random_tensor(r, g.Yi, g.Xi, g.Ci, g.in_bits, g.in_signed);
    std::vector<u8> staged = convref::stage(in, g.in_bits, g.sliced);
    const bool pool = g.type == MAXPOOL_OP || g.type == AVGPOOL_OP;
    const u32 row = convref::kernel_row(g);
    // One row for each of the Co kernels, as long as the reference's kernel_row says. Pooling has
    // no weights and leaves the vector empty.
    const std::vector<int64_t> w = pool ? std::vector<int64_t>{} : random_weights(r, g, g.Co, row);
    std::vector<u8> wb = to_bytes(w, convref::local_bytes(g.wgt_bits));
    u32 Xo = 0, Yo = 0;
    // The reference also returns its own output extents. They are compared before Process runs
    // because the output buffer is sized from the reference: an operator with larger extents would
    // write beyond it.
    const std::vector<int64_t> want = pool ? convref::pool(g, in, Xo, Yo) : convref::conv(g, in, w, Xo, Yo);
    ASSERT_EQ(op->Xo, Xo);
    ASSERT_EQ(op->Yo, Yo);
    const u32 ob = g.acc64 && !pool ? 8 : 4;  // pooling writes 32-bit values
    // The 0xEE fill marks bytes that were not written. The 64 bytes behind the expected values act
    // as a guard zone, which the loop after the comparison checks.
    std::vector<u8> out(want.size() * ob + 64, 0xEE);
    ASSERT_EQ(op->Process(staged.data(), wb.data(), out.data()), KESU_SUCCESS);
    // Accumulators are packed with the channel running fastest, so with Co = 8 index 19 is pixel
    // 2, channel 3. The first mismatch ends the comparison, which keeps one wrong geometry from
    // flooding the log.
    for (size_t i = 0; i < want.size(); i++) {
        const int64_t got = opt::elem(out, i, ob, true);
        if (got != want[i]) {
            ADD_FAILURE() << "accumulator " << i << " (pixel " << i / g.Co << ", channel " << i % g.Co << "): got "
                          << got << ", want " << want[i];
            return;
        }
    }
    for (size_t i = want.size() * ob; i < out.size(); i++) ASSERT_EQ(out[i], 0xEE) << "written past the output";
    // A grouped node restores its totals after the last group.
    EXPECT_EQ(op->Co, g.Co);
    EXPECT_EQ(op->Ci, g.Ci);
}

// A seeded convolution geometry that passes the checks.
Geo random_conv(opt::rng &r, u32 type)
{
    Geo g;
    g.type = type;
    g.in_bits = (r() & 1) ? 8 : 16;
    g.in_signed = r() & 1;
    g.wgt_bits = (r() % 3 == 0) ? 16 : 8;
    g.wgt_signed = r() & 1;
    // S is the number of channels in a slice: 4 at 16 bits, 8 at 8 bits. Ci is a whole number of
    // slices, so 16-bit inputs get 4, 8 or 12 channels and 8-bit ones 8, 16 or 24.
    const u32 S = g.in_bits == 16 ? 4 : 8;
    g.Ci = S * (1 + r() % 3);
    if (g.in_bits == 8 && g.Ci % 8 != 0) g.Ci = 8;
    g.Co = 8 * (1 + r() % 3);
    g.Xi = 3 + r() % 7, g.Yi = 3 + r() % 6;
    g.Kx = 1 + r() % 3, g.Ky = 1 + r() % 3;
    g.sx = 1 + r() % 3, g.sy = 1 + r() % 3;
    g.dx = 1 + r() % 2, g.dy = 1 + r() % 2;
    g.pl = r() % 3, g.pr = r() % 3, g.pt = r() % 3, g.pb = r() % 3;
    g.pad_value = static_cast<u16>(r());
    g.rpt = r() % 3 == 0;
    g.sliced = r() & 1;
    g.mac_shift = r() & 1;
    g.acc64 = r() % 4 == 0;
    if (type == TRANS_CONV_OP) {
        // The window must fit the expanded, padded input.
        g.dx = 1, g.dy = 1;
    }
    // A dilated kernel spans K + (K - 1)(d - 1) samples: 3 taps with dilation 2 span 5. If that
    // exceeds the padded input, the input grows to the whole span, so at least one window fits: Xi
    // = 3 with padding 1 + 0 gives 4 < 5, and Xi becomes 5.
    const u32 ext_x = g.Kx + (g.Kx - 1) * (g.dx - 1), ext_y = g.Ky + (g.Ky - 1) * (g.dy - 1);
    if (ext_x > g.Xi + g.pl + g.pr) g.Xi = ext_x;
    if (ext_y > g.Yi + g.pt + g.pb) g.Yi = ext_y;
    return g;
}

// Geometry, input and weights come from the same generator, so a failing round depends on the
// draws of the rounds before it. To reproduce it, run the loop from the start rather than that
// round alone.
TEST(ConvProcess, ConvolutionMatchesTheReference)
{
    opt::rng r(4101);
    for (int round = 0; round < 200; round++) {
        const Geo g = random_conv(r, CONV_OP);
        SCOPED_TRACE(testing::Message() << "round " << round << " in " << g.in_bits << " Ci " << g.Ci << " Co "
                                        << g.Co << " K " << g.Kx << "x" << g.Ky << " s " << g.sx << "," << g.sy
                                        << " d " << g.dx << "," << g.dy << " rpt " << g.rpt << " sliced "
                                        << g.sliced);
        expect_process(g, r);
    }
}

TEST(ConvProcess, GroupedConvolutionMatchesTheReference)
{
    opt::rng r(4102);
    for (int round = 0; round < 80; round++) {
        Geo g = random_conv(r, CONV_OP);
        // The totals are derived from the group sizes so that they divide evenly: 3 groups of 16
        // channels and 8 kernels give Ci = 48 and Co = 24. A single group is drawn too, where
        // group sizes and totals coincide.
        g.grp_in = 8 * (1 + r() % 2);
        g.grp_k = 8 * (1 + r() % 2);
        const u32 groups = 1 + r() % 4;
        g.Ci = g.grp_in * groups;
        g.Co = g.grp_k * groups;
        g.sliced = true;
        SCOPED_TRACE(testing::Message() << "round " << round << " groups " << groups << " of " << g.grp_in
                                        << " channels, " << g.grp_k << " kernels");
        expect_process(g, r);
    }
}

TEST(ConvProcess, DepthwiseConvolutionDirectAndExpandedMatchTheReference)
{
    opt::rng r(4103);
    for (int round = 0; round < 120; round++) {
        Geo g = random_conv(r, (r() & 1) ? CONV_OP : TRANS_CONV_OP);
        g.dw = true;
        // Depth-wise has one kernel per channel, so both counts must be equal; the values
        // random_conv drew for them are replaced together.
        g.Co = g.Ci = 8 * (1 + r() % 3);
        SCOPED_TRACE(testing::Message() << "round " << round << " type " << g.type << " in " << g.in_bits << " Ci "
                                        << g.Ci << " acc64 " << g.acc64);
        // The generator moves on between the two calls, so each run has its own samples and
        // weights. The direct and the expanded way are each held against the reference, not
        // against each other.
        expect_process(g, r, true);
        expect_process(g, r, false);
    }
}

TEST(ConvProcess, TransposedConvolutionMatchesTheReference)
{
    opt::rng r(4104);
    for (int round = 0; round < 150; round++) {
        Geo g = random_conv(r, TRANS_CONV_OP);
        g.rpt = r() % 2 == 0;
        // Padding up to 6 reaches two strides out at stride 3, so repeat padding has more than one
        // replica to place. Replacing the padding cannot push the window outside the input:
        // without dilation the kernel spans at most 3 samples, and Xi and Yi are at least 3.
        g.pl = r() % 7, g.pr = r() % 7, g.pt = r() % 7, g.pb = r() % 7;
        SCOPED_TRACE(testing::Message() << "round " << round << " s " << g.sx << "," << g.sy << " pad " << g.pl << ","
                                        << g.pr << "," << g.pt << "," << g.pb << " rpt " << g.rpt << " sliced "
                                        << g.sliced << " in " << g.in_bits << " Ci " << g.Ci);
        expect_process(g, r);
    }
}

TEST(ConvProcess, PoolingMatchesTheReference)
{
    opt::rng r(4105);
    for (int round = 0; round < 200; round++) {
        Geo g = random_conv(r, (r() & 1) ? MAXPOOL_OP : AVGPOOL_OP);
        // Pooling works channel by channel, so the output has as many channels as the input.
        g.Co = g.Ci = 8 * (1 + r() % 2);
        g.global = r() % 5 == 0;
        // The commas keep all these assignments under the condition; with semicolons, the dilation
        // would be redrawn for ordinary pooling as well. In global mode the dilation sets the
        // spacing of the taps across the whole input.
        if (g.global) g.pl = g.pr = g.pt = g.pb = 0, g.dx = 1 + r() % 3, g.dy = 1 + r() % 3;
        SCOPED_TRACE(testing::Message() << "round " << round << " type " << g.type << " global " << g.global
                                        << " in " << g.in_bits << " signed " << g.in_signed << " sliced " << g.sliced);
        expect_process(g, r);
    }
}

TEST(ConvProcess, PoolingKnownAnswers)
{
    // Type 6, 2 x 2 of the unsigned samples 1, 2, 3, 4: the window sum 10.
    u8 window[4] = {1, 2, 3, 4}, out[4] = {};
    // The expected value is the plain sum, not divided by the four samples. It fits in the low
    // byte of the 32-bit accumulator, so one byte is enough to check it.
    Kesu_Conv_Op::pool_a_kernel(window, out, 2, 1, 4, false, 1, 2, 2, 1, 0);
    EXPECT_EQ(out[0], 10);
    // Signed maximum of -5 and -3; unsigned maximum of 0xFF and 0x01.
    u8 neg[2] = {0xFB, 0xFD};
    // 0xFB and 0xFD are -5 and -3. All four result bytes are read as signed, so a maximum that was
    // not sign-extended would show up as 253.
    Kesu_Conv_Op::pool_a_kernel(neg, out, 2, 1, 4, true, 1, 2, 1, 0, 0);
    EXPECT_EQ(opt::elem(std::vector<u8>(out, out + 4), 0, 4, true), -3);
    u8 pos[2] = {0xFF, 0x01};
    // Taken as signed, 0xFF would be -1 and lose to 1; the result 255 shows that the unsigned
    // order is used.
    Kesu_Conv_Op::pool_a_kernel(pos, out, 2, 1, 4, false, 1, 2, 1, 0, 0);
    EXPECT_EQ(opt::elem(std::vector<u8>(out, out + 4), 0, 4, false), 255);

    // Global max pooling of a 9 x 1 input with dilation 2 uses columns 0, 2, 4, 6, 8.
    Geo g;
    g.type = MAXPOOL_OP, g.in_signed = false, g.Ci = g.Co = 8, g.Xi = 9, g.Yi = 1, g.global = true, g.dx = 2;
    Node n = convref::node(g);
    Kesu_Conv_Op op(n.ptr());
    ASSERT_EQ(op.constraints_check(), KESU_SUCCESS);
    std::vector<u8> in(9 * 8, 0);
    // Only channel 0 of each pixel is filled. Even columns hold 10 + x, at most 18 at column 8,
    // and odd columns hold 200, so a single wrong tap would win the maximum.
    for (u32 x = 0; x < 9; x++) in[x * 8] = static_cast<u8>(x % 2 == 0 ? 10 + x : 200);
    std::vector<u8> res(8 * 4 + 64, 0);
    ASSERT_EQ(op.Xo, 1);
    ASSERT_EQ(op.pooling(in.data(), res.data()), KESU_SUCCESS);
    EXPECT_EQ(res[0], 18);  // the odd columns (200) are not taps
}

TEST(ConvProcess, InlinePoolingKnownAnswers)
{
    struct Case {
        u32 mode, type;
        bool is_signed;
        std::vector<int> in;  // Xo x Yo samples of one... channel, row-major
        u32 Xo, Yo;
        std::vector<int> want;
    };
    const Case cases[] = {
        {3, 1, false, {1, 2, 3, 4}, 2, 2, {3}},
        {3, 1, false, {1, 2, 3, 5}, 2, 2, {3}},
        {3, 1, false, {1, 1, 1, 2}, 2, 2, {1}},
        {1, 1, false, {1, 2}, 2, 1, {2}},
        {1, 1, true, {-1, -2}, 2, 1, {-1}},
        {2, 0, true, {-7, -3}, 1, 2, {-3}},
        // 5 x 3 in mode 3: 2 x 1, the last column and row dropped.
        {3, 0, false, {1, 9, 2, 3, 77, 4, 5, 6, 7, 88, 99, 99, 99, 99, 99}, 5, 3, {9, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " first " << c.in[0]);
        Node n(CONV_OP, 8, true, 8, true, 8, c.is_signed);
        n.set(KESU_CFG_inline_pooling_mode, c.mode).set(KESU_CFG_inline_pooling_type, c.type);
        Kesu_Conv_Op op(n.ptr());
        // The extents are overwritten after construction, so that a few hand-written samples of
        // one channel form the whole local output.
        op.Co = 1, op.Xo = static_cast<u16>(c.Xo), op.Yo = static_cast<u16>(c.Yo);
        std::vector<u8> buf(c.in.size());
        for (size_t i = 0; i < c.in.size(); i++) buf[i] = static_cast<u8>(c.in[i]);
        u16 xu = 0, yu = 0;
        // Must come before inline_pooling, which itself changes op.Xo and op.Yo: the helper has to
        // see the extents before pooling for its prediction to be comparable.
        op.update_conv_inline_output_dims(&xu, &yu);
        // Pools in place: the results end up packed at the front of the same buffer, where the
        // loop below reads them.
        ASSERT_EQ(op.inline_pooling(buf.data()), KESU_SUCCESS);
        EXPECT_EQ(op.Xo, xu);
        EXPECT_EQ(op.Yo, yu);
        ASSERT_EQ(size_t(op.Xo) * op.Yo, c.want.size());
        for (size_t i = 0; i < c.want.size(); i++)
            EXPECT_EQ(c.is_signed ? int(s8(buf[i])) : int(buf[i]), c.want[i]) << i;
        // With one channel of one byte per sample, the packed row stride in bytes equals the new
        // width.
        EXPECT_EQ(op.row_stride_out_local, op.Xo);
    }
    // A 32-bit local output is refused and left as it was.
    Node n(CONV_OP, 8, true, 8, true, 32, true);
    n.set(KESU_CFG_inline_pooling_mode, 3);
    Kesu_Conv_Op op(n.ptr());
    const u16 Xo = op.Xo;
    u8 buf[64] = {};
    opt::StdoutCapture cap;
    EXPECT_EQ(op.inline_pooling(buf), KESU_UNSUPPORTED_PARAMETER);
    EXPECT_NE(cap.text().find("Output bitwidth 32 invalid for inline pooling"), std::string::npos);
    EXPECT_EQ(op.Xo, Xo);
}

TEST(ConvProcess, WindowsPastTheLastPaddedRowWrapToTheFirst)
{
    Node n(CONV_OP, 8, true, 8, true, 32, true);
    Kesu_Conv_Op op(n.ptr());
    // A 3-row image of one 8-channel pixel per row; a 2-row window from row 2.
    u8 image[3 * 8];
    for (int i = 0; i < 24; i++) image[i] = static_cast<u8>(i);
    u8 dst[16] = {};
    // The window covers rows 2 and 3 of a 3-row image. Row 3 wraps to row 0, so the copy holds
    // bytes 16 to 23 followed by 0 to 7.
    op.copy_a_kernel_chan_slice(dst, image, 3, 8, 1, 2, 1, 1, 0, 2, 8, 1);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(dst[i], 16 + i);
        EXPECT_EQ(dst[8 + i], i);
    }
    u8 pdst[16] = {};
    // With 8 channels of 8 bits a pixel is exactly one slice, so the packed copy and the slice
    // copy must give the same bytes.
    op.copy_a_kernel(pdst, image, 3, 8, 1, 2, 1, 1, 0, 2, 8, 1);
    EXPECT_EQ(0, std::memcmp(dst, pdst, 16));
}

TEST(ConvProcess, DirectPostProcessingWidensBySignedness)
{
    for (bool sgn : {true, false}) {
        Node n(DIRECT_POST_PROC_OP, 8, sgn, 8, true, 8, true);
        // Two pixels of 8 channels give 16 input bytes, which widen to 16 values of 4 bytes, the
        // first 64 bytes of out.
        n.set(KESU_CFG_in_channels, convref::ci_code(8)).set(KESU_CFG_in_x, 1).set(KESU_CFG_in_y, 0);
        n.set(KESU_CFG_no_channel_slicing_in, 1);
        Kesu_Conv_Op op(n.ptr());
        EXPECT_EQ(op.constraints_check(), KESU_SUCCESS);
        std::vector<u8> in(16, 0), out(64 + 64, 0);
        // The first and the last sample have the top bit set, so both ends of the tensor show
        // whether the widening copies the sign or fills with zeros.
        in[0] = 0xFF, in[15] = 0x80;
        ASSERT_EQ(op.Process(in.data(), nullptr, out.data()), KESU_SUCCESS);
        // Read back as unsigned to compare bit patterns: 0xFF widens to 0xFFFFFFFF when signed and
        // to 0x000000FF when not.
        EXPECT_EQ(opt::elem(out, 0, 4, false), sgn ? 0xFFFFFFFFll : 0xFFll);
        EXPECT_EQ(opt::elem(out, 15, 4, false), sgn ? 0xFFFFFF80ll : 0x80ll);
    }
}

TEST(ConvProcess, TransposedConvolutionZeroInsertionAndRepeatPadding)
{
    // The output buffer starts at zero, so a filler of 0 could not be told from bytes never
    // written; the filler 7 can.
    for (u16 fill : {u16(0), u16(7)}) {
        // 3 x 2 pixels a b c / d e f, strides 2 and 2: a f b f c / f f f f f / d f e f f.
        Geo g;
        g.type = TRANS_CONV_OP, g.Ci = 1, g.Co = 8, g.Xi = 3, g.Yi = 2, g.sx = 2, g.sy = 2, g.pad_value = fill;
        g.Kx = g.Ky = 1;
        Node n = convref::node(g);
        n.set(KESU_CFG_force_slice_mode, 1);
        Kesu_Deconv_Op op(n.ptr());
        // Inserting stride - 1 fillers between neighbours gives (3 - 1) x 2 + 1 = 5 columns and (2
        // - 1) x 2 + 1 = 3 rows.
        ASSERT_EQ(op.Xi, 5);
        ASSERT_EQ(op.Yi, 3);
        u8 in[6] = {1, 2, 3, 4, 5, 6};
        u8 out[15] = {};
        op.deconv_activation_zero_insertion(in, out);
        const u8 f = static_cast<u8>(fill);
        const u8 want[15] = {1, f, 2, f, 3, f, f, f, f, f, 4, f, 5, f, 6};
        EXPECT_EQ(0, std::memcmp(out, want, 15));
    }
    // Repeat padding, stride 3 horizontally, left padding 7: replicas at distances 6 and 3.
    Geo g;
    g.type = TRANS_CONV_OP, g.Ci = 1, g.Co = 8, g.Xi = 2, g.Yi = 2, g.sx = 3, g.sy = 3, g.pl = 7, g.pb = 7,
    g.rpt = true, g.pad_value = 9;
    Node n = convref::node(g);
    Kesu_Deconv_Op op(n.ptr());
    // The expanded input is (2 - 1) x 3 + 1 = 4 samples each way. Padding is on the left and at
    // the bottom only, so 7 is added once to each extent and the padded image is 11 x 11.
    const u16 H = op.Yi + 7, W = op.Xi + 7;
    std::vector<u8> expanded(size_t(op.Yi) * op.Xi, 9), padded(size_t(H) * W, 0);
    // The four real samples sit one stride apart, at rows and columns 0 and 3; the rest of the
    // expanded image is filler 9.
    expanded[0] = 1, expanded[3] = 2, expanded[3 * op.Xi] = 3, expanded[3 * op.Xi + 3] = 4;
    u8 *built = nullptr;
    op.deconv_activation_rpt_pad(expanded.data(), padded.data(), op.Yi, op.Xi, H, W, 1, 8, &built, 9);
    ASSERT_EQ(built, padded.data());
    // Input column 0 lands at padded column 7, so distances 6 and 3 are columns 1 and 4. Both
    // repeat the sample 1, and the columns between them stay filler.
    const u8 left[7] = {9, 1, 9, 9, 1, 9, 9};
    EXPECT_EQ(0, std::memcmp(padded.data(), left, 7));
    // Bottom rows 3 and 6 below the last input row replicate it, the other five are filler.
    for (u16 k = 1; k <= 7; k++) {
        // Row Yi - 1 + k lies k rows below the last input row, as there is no top padding. Column
        // 7 is the first input column, whose last sample is 3.
        const u8 *row = padded.data() + size_t(op.Yi - 1 + k) * W;
        EXPECT_EQ(row[7], (k % 3 == 0) ? 3 : 9) << "bottom row " << k;
    }
}

TEST(ConvProcess, TransposedConvolutionStrideLimit)
{
    Geo g;
    // One stride over the limit is enough for the refusal, but the message reports both.
    g.type = TRANS_CONV_OP, g.sx = 9, g.sy = 1, g.Kx = g.Ky = 1, g.Xi = 2, g.Yi = 2;
    Node n = convref::node(g);
    Kesu_Deconv_Op op(n.ptr());
    opt::StdoutCapture cap;
    EXPECT_EQ(op.constraints_check(), KESU_HW_SPEC_VIOLATION);
    EXPECT_NE(cap.text().find("Deconv stride Sx=9 or Sy=1 exceeds max support stride of 8"), std::string::npos);
}

TEST(ConvProcess, DepthwiseTypeTenIsRefused)
{
    Geo g;
    g.type = CONV_DEPTHWISE_OP;
    Node n = convref::node(g);
    Kesu_Conv_Op op(n.ptr());
    std::vector<u8> buf(4096, 0);
    opt::StdoutCapture cap;
    // Process is called without constraints_check, so the refusal tested here is its own. One
    // buffer can serve as input, weights and output because no result is expected.
    EXPECT_EQ(op.Process(buf.data(), buf.data(), buf.data()), KESU_UNSUPPORTED_OP);
    EXPECT_NE(cap.text().find("depthwise conv"), std::string::npos);
}

TEST(ConvProcess, OversizedIm2colMatrixFailsBeforeWriting)
{
    Geo g;
    // A 1 x 1 kernel over 4096 x 2048 pixels of 2048 channels needs 2^34 matrix elements.
    g.Ci = 2048, g.Co = 8, g.Xi = 4096, g.Yi = 2048, g.Kx = g.Ky = 1;
    Node n = convref::node(g);
    Kesu_Conv_Op op(n.ptr());
    u8 out[16] = {};
    opt::StdoutCapture cap;
    // The 16-byte array stands in for input, weights and output alike, so the call has to fail on
    // the size before it touches any tensor data.
    EXPECT_EQ(op.Process(out, out, out), KESU_FAIL);
    EXPECT_NE(cap.text().find("actv_matrix malloc is too big"), std::string::npos);
    for (u8 b : out) EXPECT_EQ(b, 0);
}

TEST(ConvProcess, DepthwiseKernelsExpandToTheirOwnChannel)
{
    // 8 kernels of 3 x 3, no kernel padding... (8-bit weights pad to 16): kernel j
    // holds its 9 weights in channel j and zeros elsewhere.
    Geo g;
    g.dw = true, g.Ci = g.Co = 8, g.Kx = g.Ky = 3;
    Node n = convref::node(g);
    Kesu_Conv_Op op(n.ptr());
    const u32 row = op.kernel_size + op.kernel_padding;
    ASSERT_EQ(op.kernel_size, 9u);
    // The buffer already has the expanded size, 8 kernels x 8 channels x row, because the
    // expansion works in place on weights packed at its front.
    std::vector<u8> w(size_t(8) * 8 * row, 0);
    for (u32 j = 0; j < 8; j++)
        for (u32 t = 0; t < 9; t++) w[j * row + t] = static_cast<u8>(10 * j + t + 1);
    // Kernel j moves from j * row to j * 8 * row, and its weight t to channel j of tap t. With
    // rows of 16, weight 4 of kernel 2 (value 25) goes from byte 36 to byte 290. The values are
    // non-zero and distinct, so a misplaced one is noticed.
    Kesu_Interface::DW_Conv_expand_weights(&op, w.data());
    for (u32 j = 0; j < 8; j++)
        for (u32 t = 0; t < 9; t++)
            for (u32 c = 0; c < 8; c++)
                EXPECT_EQ(w[j * 8 * row + t * 8 + c], c == j ? 10 * j + t + 1 : 0) << j << " " << t << " " << c;
}

TEST(ConvChecks, EveryRefusalOfTheTable)
{
    // Each case breaks a node that otherwise passes. All of them return the same error code, so
    // the message text is what proves which rule refused the node; a new case must get past the
    // checks that run before its own.
    struct Case {
        const char *what;
        std::function<void(Geo &, Node &)> tweak;
        const char *text;
    };
    const auto plain = [](Geo &, Node &) {};
    const Case cases[] = {
        {"activation width", [](Geo &, Node &n) { n.set(KESU_CFG_inputBitWidth, 5); },
         "Activation bitwidth 32 is invalid"},
        {"channels 5", [](Geo &g, Node &n) { g.Ci = 5, n.set(KESU_CFG_in_channels, convref::ci_code(5)); },
         "In channels 5 not supported"},
        {"channels 12", [](Geo &, Node &n) { n.set(KESU_CFG_in_channels, convref::ci_code(12)); },
         "In channels 12 not supported"},
        {"pooling in sub-slice mode",
         [](Geo &, Node &n) { n.set(KESU_CFG_operationType, MAXPOOL_OP).set(KESU_CFG_in_channels, convref::ci_code(4)); },
         "Force slice mode is not enabled for sub slice mode"},
        {"weight width", [](Geo &, Node &n) { n.set(KESU_CFG_weightBitWidth, 5); }, "Weight bitwidth 32 is invalid"},
        {"4-bit kernels", [](Geo &, Node &n) { hw_cfg_set_wgt_bw(&n.cfg, 4, true); },
         "Number of kernels 8 is not a multiple of 16 for 4-bit weight"},
        {"4-bit not interleaved",
         [](Geo &, Node &n) {
             hw_cfg_set_wgt_bw(&n.cfg, 4, true);
             // Code 1 stands for 16 kernels, a multiple of 16, so the 4-bit kernel count rule is
             // met and the interleaving rule is the one that refuses.
             n.set(KESU_CFG_num_kernels, 1).set(KESU_CFG_weight_interleave_dis, 1);
         },
         "4-bit weight not in interleaved format"},
        {"dilated extent", [](Geo &, Node &n) { n.set(KESU_CFG_kernel_x, 63).set(KESU_CFG_dilation_x, 2); },
         "Invalid Conv dimenions dilation_x 3 dilation_y 1"},
        {"4-bit group kernels",
         [](Geo &, Node &n) {
             hw_cfg_set_wgt_bw(&n.cfg, 4, true);
             // Again 16 kernels in total, so that the 8 kernels per group are what the 4-bit rule
             // rejects.
             n.set(KESU_CFG_num_kernels, 1).set(KESU_CFG_wgt_channels, 1).set(KESU_CFG_num_kernels_grp, 0);
         },
         "Invalid num_kernels_grp 8"},
        {"4-bit depthwise",
         [](Geo &, Node &n) {
             hw_cfg_set_wgt_bw(&n.cfg, 4, true);
             n.set(KESU_CFG_num_kernels, 1).set(KESU_CFG_wgt_channels, 0);
         },
         "Weight bitwidth 4 invalid for depthwise convolution"},
        {"depthwise in sub-slice mode",
         [](Geo &, Node &n) { n.set(KESU_CFG_wgt_channels, 0).set(KESU_CFG_in_channels, convref::ci_code(4)); },
         "Force slice mode is not enabled for sub slice mode"},
        {"packed output over the TCM",
         [](Geo &, Node &n) { n.set(KESU_CFG_packed_row_wr, 1).set(KESU_CFG_in_x, 999).set(KESU_CFG_in_y, 99); },
         "For BFMC output packed compression, output size should fit TCM size"},
        {"pooling channels",
         [](Geo &, Node &n) {
             n.set(KESU_CFG_operationType, AVGPOOL_OP).set(KESU_CFG_in_channels, convref::ci_code(2));
             n.set(KESU_CFG_force_slice_mode, 0);
             hw_cfg_set_in_bw(&n.cfg, 16, true);
         },
         "Force slice mode is not enabled for sub slice mode"},
        {"average window", [](Geo &, Node &n) {
             // The fields hold the size less one: a 17 x 16 window has 272 samples, over the limit
             // of 256. The input is enlarged to 41 x 41 so that the window fits and the extent
             // check does not refuse first.
             n.set(KESU_CFG_operationType, AVGPOOL_OP).set(KESU_CFG_kernel_x, 16).set(KESU_CFG_kernel_y, 15);
             n.set(KESU_CFG_in_x, 40).set(KESU_CFG_in_y, 40);
         },
         "Kernel size Kx*Ky exceeds 256 for avg pooling"},
        {"inline pooling of 32-bit outputs", [](Geo &, Node &n) { n.set(KESU_CFG_inline_pooling_mode, 1); },
         "Output bitwidth 32 invalid for inline pooling"},
        {"window beyond the padded input", [](Geo &, Node &n) { n.set(KESU_CFG_kernel_x, 9); },
         "Kernel extent 10 x 3 exceeds the padded input"},
        {"groups that do not give the kernels",
         [](Geo &, Node &n) {
             n.set(KESU_CFG_in_channels, convref::ci_code(16)).set(KESU_CFG_wgt_channels, 1);
             // Code 1 means 16 kernels per group, so even one group would give more than the
             // node's 8 kernels.
             n.set(KESU_CFG_num_in_chans_grp, 0).set(KESU_CFG_num_kernels_grp, 1);
         },
         "does not give 8 kernels"},
        {"depthwise kernels", [](Geo &, Node &n) { n.set(KESU_CFG_wgt_channels, 0).set(KESU_CFG_num_kernels, 1); },
         "Depthwise conv of 8 input channels has 16 kernels"},
    };
    (void)plain;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Geo g;
        g.Xi = 6, g.Yi = 5;
        Node n = convref::node(g);
        c.tweak(g, n);
        // The type is read from the node, not from g, because some cases change it in the node
        // alone.
        auto op = make(n, n.get(KESU_CFG_operationType));
        opt::StdoutCapture cap;
        EXPECT_EQ(op->constraints_check(), KESU_HW_SPEC_VIOLATION);
        EXPECT_NE(cap.text().find(c.text), std::string::npos) << cap.text();
    }
    // The plain node itself, 4 channels in sub-slice mode, 16 channels and type 14 pass.
    Geo g;
    g.Xi = 6, g.Yi = 5;
    // 4 channels pass here, although the same count is refused above for pooling and depth-wise
    // nodes; 16 channels are two full slices.
    for (u32 ci : {4u, 16u}) {
        Node n = convref::node(g);
        n.set(KESU_CFG_in_channels, convref::ci_code(ci));
        Kesu_Conv_Op op(n.ptr());
        EXPECT_EQ(op.constraints_check(), KESU_SUCCESS) << ci;
    }
    Node pp = convref::node(g);
    // This is the 32-bit activation width that the first case of the table sees refused for
    // convolution.
    pp.set(KESU_CFG_operationType, DIRECT_POST_PROC_OP).set(KESU_CFG_inputBitWidth, 5);
    Kesu_Conv_Op op(pp.ptr());
    EXPECT_EQ(op.constraints_check(), KESU_SUCCESS);
}

TEST(ConvChecks, DecodingEdgeCases)
{
    // in_channels codes.
    const struct { u32 code, ci; } codes[] = {{0, 1}, {2, 2}, {510, 256}, {1, 8}, {3, 16}, {511, 2048}};
    // Bit 0 of the code selects the unit, single channels or groups of eight, and the other bits
    // hold the count less one: 510 gives 255 + 1 = 256 channels, 511 gives (255 + 1) x 8 = 2048.
    for (auto c : codes) {
        Geo g;
        Node n = convref::node(g);
        n.set(KESU_CFG_in_channels, c.code);
        EXPECT_EQ(Kesu_Conv_Op(n.ptr()).Ci, c.ci) << c.code;
    }
    // Max pooling of 8-bit Ci 4 with force-slice mode: 4 channels of padding, Co 8.
    Geo g;
    g.type = MAXPOOL_OP;
    Node n = convref::node(g);
    n.set(KESU_CFG_in_channels, convref::ci_code(4)).set(KESU_CFG_force_slice_mode, 1);
    Kesu_Conv_Op pool(n.ptr());
    EXPECT_EQ(pool.m_Ci_force_padding, 4);
    EXPECT_EQ(pool.Co, 8);
    // The 4 padding channels are added to Ci by this call, and kernel_size has to follow, since it
    // counts the samples of a window over all channels.
    pool.apply_Cin_force_slice_padding();
    EXPECT_EQ(pool.Ci, 8);
    EXPECT_EQ(pool.kernel_size, u64(pool.Kx) * pool.Ky * 8);
    // Transposed convolution of 5 x 5 with stride 2 and a 3 x 3 kernel: 9 x 9 expanded, 7 x 7 out.
    Geo t;
    t.type = TRANS_CONV_OP, t.Xi = t.Yi = 5, t.sx = t.sy = 2;
    Kesu_Deconv_Op d(convref::node(t).ptr());
    EXPECT_EQ(d.Xi, 9);
    // The stride is already used up by the zero insertion, (5 - 1) x 2 + 1 = 9, so the window
    // moves by 1 and gives 9 - 3 + 1 = 7 positions.
    EXPECT_EQ(d.strd_x, 1);
    EXPECT_EQ(d.Xo, 7);
    EXPECT_EQ(d.Yo, 7);
    u16 x = 0, y = 0;
    // Undoes the expansion: (9 - 1) / 2 + 1 = 5.
    d.get_original_deconv_dim(&x, &y);
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 5);
    // kernel_size 27 with 8-bit weights: Kxfac 16, padding 5; with 4-bit weights Kxfac 32, padding 5.
    Geo k;
    k.Ci = 3;
    Node kn = convref::node(k);
    kn.set(KESU_CFG_in_channels, convref::ci_code(3));
    Kesu_Conv_Op k8(kn.ptr());
    EXPECT_EQ(k8.kernel_size, 27u);
    EXPECT_EQ(k8.Kxfac, 16);
    EXPECT_EQ(k8.kernel_padding, 5);
    // The 27 weights round up to 32 at a granule of 16 as well as of 32, so the padding is 5 both
    // times and Kxfac alone tells the two widths apart.
    hw_cfg_set_wgt_bw(&kn.cfg, 4, true);
    Kesu_Conv_Op k4(kn.ptr());
    EXPECT_EQ(k4.Kxfac, 32);
    EXPECT_EQ(k4.kernel_padding, 5);
}

TEST(ConvChecks, ActivationMemoryFootprints)
{
    // Static input: 10 x 5 (6 rows), 16 channels of 8 bits: align16(80) x 2 slices x 6.
    EXPECT_EQ(Kesu_Conv_Op::get_conv_actv_in_HW_TCM_size_actv_static(10, 5, 16, 8, 0), 80u * 2 * 6);
    // An odd left padding adds 8 bytes to the row: align16(88) = 96.
    EXPECT_EQ(Kesu_Conv_Op::get_conv_actv_in_HW_TCM_size_actv_static(10, 5, 16, 8, 1), 96u * 2 * 6);
    // Below one slice: align16(4 x 10 x 8 / 8) x 6.
    EXPECT_EQ(Kesu_Conv_Op::get_conv_actv_in_HW_TCM_size_actv_static(10, 5, 4, 8, 0), 48u * 6);
    // Streaming: kernel 3 dilated by 2 spans 5 rows; min(20, 6) = 6 rows.
    EXPECT_EQ(Kesu_Conv_Op::get_conv_actv_in_HW_TCM_min_size_actv_streaming(10, 20, 3, 2, 16, 8, 0), 80u * 2 * 6);
    // Output: 64 channels of 8 bits, 10 wide: 8 slices capped at 4 (8 with 4-bit weights).
    EXPECT_EQ(Kesu_Conv_Op::get_conv_actv_out_HW_TCM_size(10, 64, 8, 8), 80u * 4);
    EXPECT_EQ(Kesu_Conv_Op::get_conv_actv_out_HW_TCM_size(10, 64, 8, 4), 80u * 8);
    // 4 channels are less than a slice, so the row is packed: 4 x 10 = 40 bytes, aligned to 48.
    EXPECT_EQ(Kesu_Conv_Op::get_conv_actv_out_HW_TCM_size(10, 4, 8, 8), 48u);
}

TEST(ConvChecks, ChannelSliceRoundTrip)
{
    opt::rng r(4106);
    for (u8 bits : {u8(8), u8(16)}) {
        const u16 C = 16, X = 5, Y = 3;
        // A slice row takes 40 bytes at both widths, 8 x 5 x 1 and 4 x 5 x 2, so a row of pixels
        // splits into two slices at 8 bits and four at 16.
        const u32 B = bits / 8, S = bits == 16 ? 4 : 8, row = C * X * B, slice = S * X * B;
        std::vector<u8> src = opt::random_bytes(r, size_t(row) * Y), sliced(src.size()), back(src.size());
        Kesu_Conv_Op::conv_actv_channel_slice(sliced.data(), src.data(), C, X, Y, bits, row, slice, row);
        // Slice i of pixel k holds channels i*S .. i*S+S-1 of that pixel.
        EXPECT_EQ(0, std::memcmp(sliced.data() + slice + 2 * S * B, src.data() + (2 * C + S) * B, S * B));
        // The round trip alone would also pass if both functions were plain copies, which is why
        // the check above fixes one position: at 8 bits, byte 40 of the source must be at byte 56
        // of the sliced buffer.
        Kesu_Conv_Op::conv_actv_channel_deslice(back.data(), sliced.data(), C, X, Y, bits, row, slice, row);
        EXPECT_EQ(src, back);
    }
}

}  // namespace

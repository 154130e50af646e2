// The vision operator: the three-dimensional tensor and the typed kernels on
// hand-worked cases; flips and rotations against index arithmetic; scaling
// against a plain polyphase reference over seeded geometries; the scaling
// tables, output sizes and flip skip; every row of the limit table with both
// polarities.
#include <functional>
#include <stdexcept>

#include "kesu_CVOp_Process_impl.h"
#include "kesu_cv_op.h"
#include "ops_test_util.h"

using opt::Node;

namespace {

// ---- three-dimensional tensor ------------------------------------------

three_d_tensor<s32> tensor_2x3(u32 C = 1)
{
    // Elements are numbered from 1 with the channel running fastest, then the column, then the
    // row. With C = 2, pixel (0, 0) holds 1 and 2 and pixel (0, 1) holds 3 and 4, so an expected
    // list shows at once where each sample went.
    three_d_tensor<s32> t(2, 3, C);
    s32 v = 1;
    for (u32 y = 0; y < 2; y++)
        for (u32 x = 0; x < 3; x++)
            for (u32 c = 0; c < C; c++) t(y, x, c) = v++;
    return t;
}

// The flat element list, in row, column, channel order; it drops the extents, so a test that
// changes the shape has to check rows() and cols() as well.
std::vector<s32> rows_of(const three_d_tensor<s32> &t) { return t.data(); }

TEST(ThreeDTensor, MirrorsAndTransposeOfATwoByThreeImage)
{
    EXPECT_EQ(rows_of(tensor_2x3().flip_lr()), (std::vector<s32>{3, 2, 1, 6, 5, 4}));
    EXPECT_EQ(rows_of(tensor_2x3().flip_tb()), (std::vector<s32>{4, 5, 6, 1, 2, 3}));
    three_d_tensor<s32> t = tensor_2x3();
    // The transpose works in place and swaps the extents with the elements: the first column, 1
    // and 4, becomes the first row of a 3 x 2 image.
    t.transpose();
    EXPECT_EQ(t.rows(), 3u);
    EXPECT_EQ(t.cols(), 2u);
    EXPECT_EQ(rows_of(t), (std::vector<s32>{1, 4, 2, 5, 3, 6}));
    // Two channels per pixel: the pixel order reverses, each pixel's channels stay.
    EXPECT_EQ(rows_of(tensor_2x3(2).flip_lr()), (std::vector<s32>{5, 6, 3, 4, 1, 2, 11, 12, 9, 10, 7, 8}));
}

TEST(ThreeDTensor, ScaledCopiesAndViews)
{
    const three_d_tensor<s32> t = tensor_2x3();
    // The factor scales the copy and not the tensor: row 1 is 4, 5, 6 and times -2 gives -8, -10,
    // -12; column 2 is 3, 6 and times 3 gives 9, 18.
    EXPECT_EQ(t.get_row_copy(1, -2), (std::vector<s32>{-8, -10, -12}));
    EXPECT_EQ(t.get_col_copy(2, 3), (std::vector<s32>{9, 18}));
    three_d_tensor<u32> u(1, 2, 1);
    // 5 times 2^32 - 1 is -5 modulo 2^32, that is 0xFFFFFFFB, while 0x80000000 is its own negative
    // and comes back unchanged.
    u(0, 0, 0) = 5, u(0, 1, 0) = 0x80000000u;
    // Multiplying by 0xFFFFFFFF negates in two's complement, wrapping.
    EXPECT_EQ(u.get_row_copy(0, 0xFFFFFFFFu), (std::vector<u32>{0xFFFFFFFBu, 0x80000000u}));
    three_d_tensor<s32> big(1, 1, 1);
    // Signed elements wrap as well: twice 0x7FFFFFFF is 0xFFFFFFFE, which reads as -2 and is not
    // saturated.
    big(0, 0, 0) = 0x7FFFFFFF;
    EXPECT_EQ(big.get_row_copy(0, 2), (std::vector<s32>{-2}));
    // A transposed column view addresses the column-major reading.
    three_d_tensor<s32> tall(4, 3, 1);
    // Index 3 lies past the three columns (0 to 2) but inside the four rows, so it is accepted
    // just because the flag selects the transposed reading. The same index with false raises in
    // the next test.
    EXPECT_NO_THROW(tall.get_col_gslice(3, true));
}

TEST(ThreeDTensor, OutOfRangeIndicesRaiseAndLeaveTheTensor)
{
    three_d_tensor<s32> t = tensor_2x3();
    // Turns a call into its error text, so that the wording is checked along with the fact that it
    // raised. Another exception type is not caught here and fails the test, and a call that
    // returns normally yields "no error", which matches none of the expected texts.
    auto message = [](auto &&f) {
        try {
            f();
        } catch (const std::runtime_error &e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // Columns run from 0 to 2 and rows from 0 to 1, so these indices are the first ones past the
    // end, where an off-by-one in the range check would show.
    EXPECT_EQ(message([&] { t.get_col_gslice(3, false); }), "Invalid index!");
    EXPECT_EQ(message([&] { t.get_row_gslice(2, false); }), "Invalid index!");
    EXPECT_EQ(message([&] { t.get_row_chan_gslice(1, 0, false); }), "Invalid index!");
    EXPECT_EQ(message([&] { t(2, 0, 0); }), "Matrix subscript out of bounds");
    EXPECT_EQ(message([&] { t(0, 0, 1); }), "Matrix subscript out of bounds");
    // The refused calls must not have changed an element, the subscript included, although it
    // hands out a writable reference when the index is valid.
    EXPECT_EQ(rows_of(t), (std::vector<s32>{1, 2, 3, 4, 5, 6}));
    // An empty dimension: mirrors do nothing, a transpose swaps the extents.
    three_d_tensor<s32> e(0, 4, 2);
    // The mirrors return the tensor itself, not a copy, so the transpose at the end of the chain
    // changes e. Its extents go from 0 x 4 to 4 x 0 with no element to move.
    e.flip_lr().flip_tb().transpose();
    EXPECT_EQ(e.rows(), 4u);
    EXPECT_EQ(e.cols(), 0u);
    // Assignment takes the source's elements and extents.
    three_d_tensor<s32> a(3, 3, 2);
    // The target starts larger, with 18 elements, so leftovers of the old contents would show in
    // the size. The sum below packs the three extents into one number: 2, 2 and 1 read as 221.
    a = three_d_tensor<s32>(2, 2, 1);
    EXPECT_EQ(a.data().size(), 4u);
    EXPECT_EQ(a.rows() * 100 + a.cols() * 10 + a.chans(), 221u);
}

// ---- typed kernels ------------------------------------------------------

TEST(VisionKernel, ConstantAndRepeatPadding)
{
    const s8 row[2] = {5, 6};
    // The arguments begin with the input's rows, columns and channels, then the output's; here one
    // row of two samples gets one padding column on each side. The pad value -1 lands in an
    // unsigned working tensor and therefore reads as 0xFFFFFFFF.
    Kesu_CV_Op_Impl<u32, s8, s32, s8> c(1, 2, 1, 1, 4, 1, 0, 0, 1, 1, -1, 1, 1, 0);
    c.read_with_row_stride(row, 2);
    EXPECT_EQ(c.tensor_in().data(), (std::vector<u32>{0xFFFFFFFFu, 5, 6, 0xFFFFFFFFu}));

    const s8 img[4] = {1, 2, 3, 4};
    // The last argument turns on repeat padding, one sample on all four sides. The corners take
    // the nearest corner sample, so the first padded row is 1, 1, 2, 2, the same as the row below
    // it.
    Kesu_CV_Op_Impl<s32, s8, s32, s8> r(2, 2, 1, 4, 4, 1, 1, 1, 1, 1, 0, 1, 1, 1);
    r.read_with_row_stride(img, 2);
    EXPECT_EQ(r.tensor_in().data(), (std::vector<s32>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
}

TEST(VisionKernel, HorizontalScalingReusesTheLastKernelThatFits)
{
    const u8 img[4] = {10, 20, 30, 40};
    u8 w[64] = {};
    // The weights hold four bytes per phase, so phase 8 starts at byte 32. Phase 0 averages two
    // neighbours with 50 and 50, phase 8 takes the first sample times 100.
    w[0] = 50, w[1] = 50, w[4 * 8] = 100;
    const std::vector<u32> centers{0, 1, 2, 3};
    const std::vector<u8> phases{8, 0, 0, 0};
    s32 out[4] = {};
    // Two taps over four columns: output 0 is 10 x 100 = 1000, output 1 is 20 x 50 + 30 x 50 =
    // 2500, output 2 is 30 x 50 + 40 x 50 = 3500. Center 3 would need a fifth column, so output 3
    // repeats the kernel at center 2.
    Kesu_CV_Op_Impl<u32, u8, s32, u8> k(1, 4, 1, 1, 4, 1, 0, 0, 0, 0, 0, 2, 1, 0);
    // The input stride 4 and the output stride 16 are in bytes: four u8 samples in and four s32
    // results out per row.
    EXPECT_EQ(k.Process(img, w, out, 4, 16, SCALE_HORIZONTAL, centers, phases), 0u);
    EXPECT_EQ(std::vector<s32>(out, out + 4), (std::vector<s32>{1000, 2500, 3500, 3500}));
}

TEST(VisionKernel, ExtensionAndOutputWidth)
{
    // A u8 input of 255 times an s8 weight of -128: zero- and sign-extended.
    const u8 in = 255;
    u8 w[64] = {};
    // Byte 0x80 is -128 as an s8 weight but would be 128 unsigned, and the input 255 would be -1
    // if it were sign-extended. The expected product of -32640 therefore fails if either extension
    // is wrong.
    w[0] = 0x80;
    const std::vector<u32> centers{0};
    const std::vector<u8> phases{0};
    s32 out32 = 0;
    Kesu_CV_Op_Impl<u32, u8, s32, s8> k(1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0);
    k.Process(&in, w, &out32, 1, 4, SCALE_HORIZONTAL, centers, phases);
    EXPECT_EQ(out32, 255 * -128);
    // An 8-bit output keeps the low byte: 300 stores 44.
    const u8 hundred = 100;
    // The byte is now read through a u8 weight type: 3 x 100 = 300 = 0x12C, of which 0x2C = 44 is
    // stored, with no saturation to 255.
    w[0] = 3;
    u8 out8 = 0;
    Kesu_CV_Op_Impl<u32, u8, u8, u8> k8(1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0);
    k8.Process(&hundred, w, &out8, 1, 1, SCALE_HORIZONTAL, centers, phases);
    EXPECT_EQ(out8, 44);
}

TEST(VisionKernel, EveryMirrorAndTransposeOfTheFamily)
{
    // 2 rows x 3 columns x 1 channel, the written part sized to the result.
    const s8 img[6] = {1, 2, 3, 4, 5, 6};
    struct Case {
        CV_OP_TYPE_T op;
        // The extents are given per case because the transposing sub-operations turn the 2 x 3
        // input into a 3 x 2 output.
        u32 Yo, Xo;
        std::vector<s32> want;
    };
    // The rotations can be read off the columns: clockwise starts with the first column from
    // bottom to top (4, 1), counter-clockwise with the last column from top to bottom (3, 6).
    // INVALID_OP is expected to copy, just like NO_OP.
    const Case cases[] = {
        {NO_OP, 2, 3, {1, 2, 3, 4, 5, 6}},        {LR_FLIP, 2, 3, {3, 2, 1, 6, 5, 4}},
        {TB_FLIP, 2, 3, {4, 5, 6, 1, 2, 3}},      {LR_TB_FLIP, 2, 3, {6, 5, 4, 3, 2, 1}},
        {ROT_TRANSPOSE, 3, 2, {1, 4, 2, 5, 3, 6}}, {ROT_CW_90, 3, 2, {4, 1, 5, 2, 6, 3}},
        {ROT_CCW_90, 3, 2, {3, 6, 2, 5, 1, 4}},   {INVALID_OP, 2, 3, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case &c : cases) {
        s32 out[6] = {};
        Kesu_CV_Op_Impl<s32, s8, s32, s8> k(2, 3, 1, c.Yo, c.Xo, 1, 0, 0, 0, 0, 0, 1, 1, 0);
        // No kernel is applied in these sub-operations, so the weights may be null and both
        // scaling tables empty. The output stride is in bytes, four per s32 element.
        EXPECT_EQ(k.Process(img, nullptr, out, 3, 4 * c.Xo, c.op, {}, {}), 0u);
        EXPECT_EQ(std::vector<s32>(out, out + 6), c.want) << "sub-operation " << int(c.op);
    }
}

// ---- the operator on node records ---------------------------------------

struct CvGeo {
    // The defaults alone already make a node that passes the constraints check, so a test sets
    // just the fields it is about.
    u32 type = CV_FLIP_OP;
    // For flips and scaling the low bit decides: a flip mirrors left-right when it is set, and
    // scaling runs vertically. A rotation transposes in all four modes.
    u32 mode = 0;
    u32 Ci = 8, Xi = 5, Yi = 4;
    u32 Kx = 1, Ky = 1, sx = 1, sy = 1;
    u32 pl = 0, pr = 0, pt = 0, pb = 0;
    // Signed here, but the record field takes its 16-bit pattern, so -4 is stored as 0xFFFC.
    s16 pad_value = 0;
    bool rpt = false;
    u32 in_bits = 8, wgt_bits = 8, out_bits = 8;
    bool in_signed = true, wgt_signed = true, out_signed = true;
    u32 n = 0;                 // scaled output size minus 1
    u32 ratio = 0x10000;       // 16 fraction bits
    bool mac_shift = false;
    // 0 is no pooling, 1 is 2x1, 2 is 1x2 and 3 is 2x2. Scaling accepts just the shape that
    // belongs to its own axis, as the limit table shows.
    u32 inline_mode = 0;
    // Needed for inputs such as 2 or 4 channels, which are less than a slice of 8; a single
    // channel passes the check without it.
    bool force = false;
};

// Two encodings share the field and the low bit tells them apart: multiples of 8 give odd codes (8
// gives 1, 16 gives 3), other counts give even ones (1 gives 0, 4 gives 6). Ci must be at least 1,
// since 0 would wrap around.
u32 ci_code(u32 Ci) { return Ci % 8 == 0 ? Ci / 4 - 1 : 2 * (Ci - 1); }

Node cv_node(const CvGeo &g)
{
    Node n(g.type, g.in_bits, g.in_signed, g.wgt_bits, g.wgt_signed, g.out_bits, g.out_signed);
    // Extents, kernel sizes and strides are stored minus one, so a zero in the geometry would
    // wrap; the paddings below are stored as they are.
    n.set(KESU_CFG_in_x, g.Xi - 1).set(KESU_CFG_in_y, g.Yi - 1).set(KESU_CFG_in_channels, ci_code(g.Ci));
    n.set(KESU_CFG_kernel_x, g.Kx - 1).set(KESU_CFG_kernel_y, g.Ky - 1);
    n.set(KESU_CFG_stride_x, g.sx - 1).set(KESU_CFG_stride_y, g.sy - 1);
    n.set(KESU_CFG_conv_padding_l_val, g.pl).set(KESU_CFG_conv_padding_r_val, g.pr);
    n.set(KESU_CFG_conv_padding_t_val, g.pt).set(KESU_CFG_conv_padding_b_val, g.pb);
    n.set(KESU_CFG_conv_Padding_zero, static_cast<u16>(g.pad_value)).set(KESU_CFG_rpt_padding, g.rpt ? 1 : 0);
    n.set(KESU_CFG_no_channel_slicing_in, 1).set(KESU_CFG_CV_cfg_param, g.mode);
    n.set(KESU_CFG_MAC_out_R_shift_On, g.mac_shift ? 1 : 0).set(KESU_CFG_inline_pooling_mode, g.inline_mode);
    n.set(KESU_CFG_force_slice_mode, g.force ? 1 : 0).set(KESU_CFG_weight_interleave_dis, 1);
    // The two scaling fields are written for scaling nodes alone, so flips and rotations keep
    // whatever the record starts with.
    if (g.type == CV_SCALING_OP) n.set(KESU_CFG_scale_Xo_Yo, g.n).set(KESU_CFG_scale_ratio, g.ratio);
    return n;
}

// A natural image [y][x][c] of extended samples, and its padded reading.
struct Image {
    u32 Y, X, C;
    std::vector<u8> bytes;
    bool is_signed;
    s64 at(u32 y, u32 x, u32 c) const
    {
        // The bytes are stored raw and the signedness is applied on reading: 0xFF gives -1 or 255.
        // There is no range check, so callers go through padded() for positions outside the image.
        const u8 b = bytes[(size_t(y) * X + x) * C + c];
        return is_signed ? s64(s8(b)) : s64(b);
    }
};

s64 padded(const CvGeo &g, const Image &im, s64 y, s64 x, u32 c)
{
    // y and x count from the top-left corner of the padded image, so the paddings are taken off
    // first and the result may be negative. That is why the coordinates are signed 64-bit.
    const s64 iy = y - g.pt, ix = x - g.pl;
    const bool inside = iy >= 0 && iy < s64(im.Y) && ix >= 0 && ix < s64(im.X);
    // The pad value is returned as it stands, not cut to the input's width or signedness, so -3
    // stays -3 around an unsigned image.
    if (!inside && !g.rpt) return g.pad_value;
    // Repeat padding is a clamp to the nearest edge sample: with pl = 2, columns 0 to 2 all read
    // column 0 of the image. The image must not be empty, or the upper limit would wrap.
    return im.at(u32(std::clamp<s64>(iy, 0, im.Y - 1)), u32(std::clamp<s64>(ix, 0, im.X - 1)), c);
}

Image random_image(opt::rng &r, u32 Y, u32 X, u32 C, bool is_signed)
{
    return Image{Y, X, C, opt::random_bytes(r, size_t(Y) * X * C), is_signed};
}

// Going through the unsigned types drops the upper half modulo 2^32: 0x100000005 becomes 5.
s32 wrap32(s64 v) { return static_cast<s32>(static_cast<u32>(static_cast<u64>(v))); }

// Output element k of a buffer of 8- or 32-bit elements, as stored.
s64 stored(const std::vector<u8> &out, size_t k, u32 bits, bool is_signed)
{
    // k counts elements, not bytes, and a width other than 8 is read as four bytes.
    return opt::elem(out, k, bits == 8 ? 1 : 4, is_signed);
}

TEST(VisionOp, FlipsAndRotationsAgainstIndexArithmetic)
{
    // A fixed seed makes each round repeatable. The draws are taken in sequence, so adding or
    // moving one changes the geometries of the later rounds.
    opt::rng r(9120);
    for (int round = 0; round < 60; round++) {
        CvGeo g;
        g.type = round % 2 ? CV_ROTATION_OP : CV_FLIP_OP;
        g.mode = r() % 4;
        g.Ci = r() % 2 ? 1 : 8;
        g.Xi = 1 + r() % 9, g.Yi = 1 + r() % 7;
        g.pl = r() % 3, g.pr = r() % 3, g.pt = r() % 3, g.pb = r() % 3;
        g.pad_value = static_cast<s16>(int(r() % 9) - 4);
        g.rpt = r() % 2;
        g.in_signed = r() % 2, g.out_bits = r() % 2 ? 8 : 32, g.out_signed = r() % 2;
        // A mirrored single-channel row starts at a 16-byte boundary: a skip
        // that 32-bit outputs cannot express.
        if (g.type == CV_FLIP_OP && g.Ci == 1) g.out_bits = 8;
        const Node n = cv_node(g);
        Kesu_CV_Op op(n.ptr());
        {
            opt::StdoutCapture quiet;
            ASSERT_EQ(op.constraints_check(), KESU_SUCCESS) << quiet.text();
        }
        const bool rot = g.type == CV_ROTATION_OP;
        // Modes 2 and 3 of a flip add no top-bottom mirror here: mode 2 copies and mode 3 acts
        // like mode 1.
        ASSERT_EQ(op.m_cv_op_param, rot ? ROT_TRANSPOSE : ((g.mode & 1) ? LR_FLIP : NO_OP));
        // The output keeps the unpadded extents, swapped for a rotation. Padding thus shifts what
        // is visible instead of enlarging the result.
        ASSERT_EQ(op.Xo, rot ? g.Yi : g.Xi);
        ASSERT_EQ(op.Yo, rot ? g.Xi : g.Yi);
        const Image im = random_image(r, g.Yi, g.Xi, g.Ci, g.in_signed);
        // The 64 extra bytes hold 0xEE and act as a guard zone, checked at the end of the round.
        std::vector<u8> out(size_t(op.Yo) * op.row_stride_out_local + 64, 0xEE);
        ASSERT_EQ(op.Process(const_cast<u8 *>(im.bytes.data()), nullptr, out.data()), KESU_SUCCESS);
        // The mirror runs over the padded width. With pl = 1, Xi = 5 and pr = 2 it is 8, so output
        // column 0 reads padded column 7, which is right padding.
        const u32 Xp = g.pl + g.Xi + g.pr;
        for (u32 y = 0; y < op.Yo; y++)
            for (u32 x = 0; x < op.Xo; x++)
                for (u32 c = 0; c < g.Ci; c++) {
                    // Flip: the padded row mirrored (mode 1 or 3) or copied;
                    // rotation: the padded image transposed. The top-left
                    // Yo x Xo part is written.
                    s64 want;
                    if (rot) want = padded(g, im, x, y, c);
                    else want = padded(g, im, y, (g.mode & 1) ? Xp - 1 - x : x, c);
                    // An 8-bit output keeps the low byte without saturating. Both sides are
                    // compared as signed numbers whatever out_signed says, so a stored 255 is
                    // expected as -1.
                    want = g.out_bits == 8 ? opt::wrap_signed(want, 8) : wrap32(want);
                    // The row stride is in bytes and is turned into elements first: 160 bytes of
                    // 32-bit output are 40 elements.
                    const size_t k = size_t(y) * op.row_stride_out_local * 8 / g.out_bits + size_t(x) * g.Ci + c;
                    ASSERT_EQ(stored(out, k, g.out_bits, true), want)
                        << "round " << round << " type " << g.type << " mode " << g.mode << " at (" << y << ", "
                        << x << ", " << c << ")";
                }
        const size_t end = size_t(op.Yo) * op.row_stride_out_local;
        for (size_t i = end; i < out.size(); i++) ASSERT_EQ(out[i], 0xEE) << "written past the output";
    }
}

// Scaling: per output line the kernel at 0.5 + i x ratio (phase: the top
// four fraction bits); a kernel that would pass the padded edge keeps the
// last one that fit; taps summed modulo 2^32; then the unscaled axis
// decimated by its stride and, with the MAC shift, rounded by 8 bits.
std::vector<s32> scale_reference(const CvGeo &g, const Image &im, const std::vector<u8> &w, u32 &Xo, u32 &Yo)
{
    const bool vert = g.mode & 1;
    const u32 Xp = g.pl + g.Xi + g.pr, Yp = g.pt + g.Yi + g.pb, C = g.Ci;
    // Only the scaled axis is limited by its kernel, and the limit is the padded extent. The other
    // axis keeps its full padded size in the intermediate result.
    const u32 lines = g.n + 1, K = vert ? g.Ky : g.Kx, extent = vert ? Yp : Xp;
    const u32 X = vert ? Xp : lines, Y = vert ? lines : Yp;
    std::vector<s64> full(size_t(Y) * X * C);
    s64 center = 0, phase = 0;
    for (u32 i = 0; i < lines; i++) {
        const u64 pos = 0x8000 + u64(i) * g.ratio;
        if (s64(pos >> 16) + K <= extent) center = s64(pos >> 16), phase = (pos >> 12) & 15;
        for (u32 a = 0; a < (vert ? X : Y); a++)
            for (u32 c = 0; c < C; c++) {
                s64 sum = 0;
                for (u32 t = 0; t < K; t++) {
                    // Each phase owns four weight bytes, so tap 1 of phase 8 is byte 33, and K
                    // must not exceed 4.
                    const s64 wt = g.wgt_signed ? s64(s8(w[4 * phase + t])) : s64(w[4 * phase + t]);
                    sum += wt * (vert ? padded(g, im, center + t, a, c) : padded(g, im, a, center + t, c));
                }
                const u32 y = vert ? i : a, x = vert ? a : i;
                full[(size_t(y) * X + x) * C + c] = wrap32(sum);
            }
    }
    // Rounded up, since element 0 is kept: 7 columns with stride 2 leave columns 0, 2, 4 and 6, so
    // 4.
    Xo = (X + g.sx - 1) / g.sx, Yo = (Y + g.sy - 1) / g.sy;
    std::vector<s32> out(size_t(Yo) * Xo * C);
    for (u32 y = 0; y < Yo; y++)
        for (u32 x = 0; x < Xo; x++)
            for (u32 c = 0; c < C; c++) {
                const s64 v = full[(size_t(y) * g.sy * X + size_t(x) * g.sx) * C + c];
                // Adding 128 before the shift rounds to nearest: 300 gives 1 and 384 gives 2. The
                // sum is formed in 64 bits, so a value near the 32-bit maximum does not wrap.
                out[(size_t(y) * Xo + x) * C + c] = static_cast<s32>(g.mac_shift ? (v + 128) >> 8 : v);
            }
    return out;
}

TEST(VisionOp, ScalingAgainstAPolyphaseReference)
{
    opt::rng r(9122);
    for (int round = 0; round < 80; round++) {
        CvGeo g;
        g.type = CV_SCALING_OP;
        g.mode = r() % 4;
        const bool vert = g.mode & 1;
        g.Ci = std::vector<u32>{1, 8, 16}[r() % 3];
        g.Xi = 1 + r() % 8, g.Yi = 1 + r() % 6;
        g.pl = r() % 2, g.pr = r() % 3, g.pt = r() % 2, g.pb = r() % 3;
        g.pad_value = static_cast<s16>(int(r() % 7) - 3);
        g.rpt = r() % 2;
        // Computed before the kernel is drawn, because the kernel size is limited to both 4 taps
        // and this extent; a longer one would be refused by the constraints check.
        const u32 extent = vert ? g.pt + g.Yi + g.pb : g.pl + g.Xi + g.pr;
        (vert ? g.Ky : g.Kx) = 1 + r() % std::min<u32>(4, extent);
        (vert ? g.Kx : g.Ky) = 1 + r() % 3;  // the unscaled axis's kernel is not used
        g.n = r() % 12;
        // Ratios run from 0.25 to just under 2.25, so the rounds cover enlarging, shrinking and
        // kernels that run into the padded edge.
        g.ratio = 0x4000 + r() % 0x20000;
        (vert ? g.sx : g.sy) = 1 + r() % 3;
        g.mac_shift = r() % 2;
        g.in_signed = r() % 2, g.wgt_signed = r() % 2, g.out_bits = r() % 2 ? 8 : 32, g.out_signed = r() % 2;
        // Each direction draws just the pooling modes it accepts. The reference has no pooling
        // step, so the results of Process must be the same with and without it.
        g.inline_mode = vert ? (r() % 2 ? 1 : 0) : (r() % 2 ? 2 : 0);
        const Node n = cv_node(g);
        Kesu_CV_Op op(n.ptr());
        {
            opt::StdoutCapture quiet;
            ASSERT_EQ(op.constraints_check(), KESU_SUCCESS) << quiet.text();
        }
        const Image im = random_image(r, g.Yi, g.Xi, g.Ci, g.in_signed);
        // Sixteen phases of four bytes each, enough for whichever phase a line selects.
        const std::vector<u8> w = opt::random_bytes(r, 64);
        u32 Xo = 0, Yo = 0;
        const std::vector<s32> want = scale_reference(g, im, w, Xo, Yo);
        std::vector<u8> out(size_t(op.Co) * op.Xo * op.Yo * 4 + 64, 0xEE);
        // Four bytes per element even for 8-bit outputs, because the raw results are 32-bit. It is
        // taken before Process runs, so the guard check does not depend on what the call leaves in
        // the extents.
        const size_t staged = size_t(op.Co) * op.Xo * op.Yo * 4;
        ASSERT_EQ(op.Process(const_cast<u8 *>(im.bytes.data()), const_cast<u8 *>(w.data()), out.data()),
                  KESU_SUCCESS);
        ASSERT_EQ(op.Xo, Xo) << "round " << round;
        ASSERT_EQ(op.Yo, Yo) << "round " << round;
        // The results stay 32-bit for post-processing, which then narrows them.
        EXPECT_EQ(op.outBitwidthLocal, g.out_bits);
        EXPECT_EQ(op.row_stride_out_local, op.Co * Xo * g.out_bits / 8);
        for (size_t k = 0; k < want.size(); k++)
            ASSERT_EQ(s32(opt::elem(out, k, 4, true)), want[k])
                << "round " << round << (vert ? " vertical" : " horizontal") << " element " << k;
        for (size_t i = staged; i < out.size(); i++) ASSERT_EQ(out[i], 0xEE) << "written past the output";
    }
}

TEST(VisionOp, ScalingTablesAndOutputSizes)
{
    CvGeo g;
    // The padded image is 7 columns by 6 rows (1 + 6 and 1 + 3 + 2), and three horizontal taps
    // leave centers 0 to 4 usable.
    g.type = CV_SCALING_OP, g.Xi = 6, g.Yi = 3, g.pt = 1, g.pb = 2, g.pl = 1, g.Kx = 3;
    g.n = 0;
    {
        Kesu_CV_Op op(cv_node(g).ptr());
        // A single line sits at position 0.5: center 0 and fraction 8/16.
        EXPECT_EQ(op.m_kernel_centers, std::vector<u32>{0});
        EXPECT_EQ(op.m_kernel_phase, std::vector<u8>{8});
        EXPECT_EQ(op.num_kernels, 16);
        EXPECT_EQ(op.kernel_padding, 1);
    }
    g.n = 4, g.ratio = 0x10000;
    {
        Kesu_CV_Op op(cv_node(g).ptr());
        // Ratio 1 keeps the fraction at one half throughout. The last center, 4, still fits
        // exactly, as 4 + 3 taps reach the padded width of 7.
        EXPECT_EQ(op.m_kernel_centers, (std::vector<u32>{0, 1, 2, 3, 4}));
        EXPECT_EQ(op.m_kernel_phase, (std::vector<u8>{8, 8, 8, 8, 8}));
        EXPECT_EQ(op.m_cv_op_param, SCALE_HORIZONTAL);
        EXPECT_EQ(op.Xo, 5);
        EXPECT_EQ(op.Yo, 1 + 3 + 2);  // the unscaled axis keeps its padded size
    }
    g.mode = 3, g.ratio = 0x18000, g.n = 2;  // odd modes scale vertically
    {
        Kesu_CV_Op op(cv_node(g).ptr());
        EXPECT_EQ(op.m_cv_op_param, SCALE_VERTICAL);
        // The positions are 0.5, 2.0 and 3.5. Ky is 1, so all three fit into the 6 padded rows and
        // no kernel is repeated.
        EXPECT_EQ(op.m_kernel_centers, (std::vector<u32>{0, 2, 3}));
        EXPECT_EQ(op.m_kernel_phase, (std::vector<u8>{8, 0, 8}));
        EXPECT_EQ(op.Yo, 3);
        EXPECT_EQ(op.Xo, 1 + 6);
    }
    struct Dims {
        u16 X, sx;
        u8 shift;
        u16 want;
    };
    // Each row is extent, stride, shift and result. The values agree with (X - 1) / stride + 1 in
    // truncating signed division, then shifted: 5 by 2 gives 3, an extent of 0 gives 1 with stride
    // 2 but 0 with stride 1, and 3 shifted by one gives 1.
    for (const Dims &d : {Dims{5, 2, 0, 3}, Dims{1, 4, 0, 1}, Dims{0, 2, 0, 1}, Dims{0, 1, 0, 0}, Dims{3, 1, 1, 1}}) {
        u16 X = d.X, Y = d.X;
        Kesu_CV_Op::update_CV_scale_out_dims(&X, &Y, static_cast<u8>(d.sx), static_cast<u8>(d.sx), d.shift, d.shift);
        EXPECT_EQ(X, d.want) << d.X << " / " << d.sx << " >> " << int(d.shift);
        EXPECT_EQ(Y, d.want);
    }
}

TEST(VisionOp, FlipOutputFrontSkip)
{
    CvGeo g;
    g.Ci = 1, g.Xi = 20, g.mode = 1;
    Node n = cv_node(g);
    n.set(KESU_CFG_front_skip_cnt_in, 3);
    // The row ends at 3 skipped bytes plus 20 samples, so at 23, which is 7 past a 16-byte
    // boundary; the mirrored row therefore starts 9 bytes in.
    EXPECT_EQ(Kesu_CV_Op(n.ptr()).m_front_skip_out_bytes, 9);  // (16 - 23 mod 16) mod 16
    n.set(KESU_CFG_CV_cfg_param, 2);
    EXPECT_EQ(Kesu_CV_Op(n.ptr()).m_front_skip_out_bytes, 3);  // top-bottom: the skipped bytes
    n.set(KESU_CFG_CV_cfg_param, 0);
    EXPECT_EQ(Kesu_CV_Op(n.ptr()).m_front_skip_out_bytes, 0);
    // Four-bit samples whose skipped row does not end on a byte: computed
    // without a word here; the node's constraints check refuses it.
    Node q = cv_node(g);
    hw_cfg_set_in_bw(&q.cfg, 4, true);
    q.set(KESU_CFG_front_skip_cnt_in, 1).set(KESU_CFG_in_x, 20);  // s = 2 samples, Xi = 21
    opt::StdoutCapture cap;
    // Evaluates to 10. The capture is opened before the construction so that the check below
    // covers the constructor's own printing.
    EXPECT_EQ(Kesu_CV_Op(q.ptr()).m_front_skip_out_bytes, (16 - (21 + 1) % 16) % 16);
    EXPECT_EQ(cap.text(), "");
    // Two channels: the convolution's value stays.
    CvGeo two = g;
    two.Ci = 2, two.force = true;
    Node m = cv_node(two);
    m.set(KESU_CFG_front_skip_cnt_in, 3);
    // The expected value comes from a convolution operator built on the same record, so this holds
    // whatever value the convolution computes.
    EXPECT_EQ(Kesu_CV_Op(m.ptr()).m_front_skip_out_bytes, Kesu_Conv_Op(m.ptr()).m_front_skip_out_bytes);
}

TEST(VisionOp, LimitTableWithBothPolarities)
{
    struct Case {
        const char *what;
        // The geometry is edited before the record is built and node_edit changes the finished
        // record, for settings that CvGeo has no field for.
        std::function<void(CvGeo &)> edit;
        std::function<void(Node &)> node_edit;
        Kesu_RESULT want;
        // Null means the check must print nothing at all; otherwise the text has to occur in the
        // output.
        const char *text;
    };
    auto flip = [](CvGeo &g) { g.type = CV_FLIP_OP; };
    auto rot = [](CvGeo &g) { g.type = CV_ROTATION_OP; };
    auto hscale = [](CvGeo &g) { g.type = CV_SCALING_OP, g.mode = 0, g.n = 3; };
    auto vscale = [](CvGeo &g) { g.type = CV_SCALING_OP, g.mode = 1, g.n = 3; };
    // Does nothing but must exist, since node_edit is called for each case and calling an empty
    // std::function throws.
    auto none = [](Node &) {};
    const Case cases[] = {
        {"flip of 8-bit data", flip, none, KESU_SUCCESS, nullptr},
        {"flip of 16-bit data", [&](CvGeo &g) { flip(g), g.Ci = 1, g.in_bits = 16; }, none, KESU_HW_SPEC_VIOLATION,
         "Activation bitwidth 16 invalid"},
        {"flip of 4 channels", [&](CvGeo &g) { flip(g), g.Ci = 4, g.force = true; }, none, KESU_SUCCESS, nullptr},
        {"flip of 16 channels", [&](CvGeo &g) { flip(g), g.Ci = 16; }, none, KESU_HW_SPEC_VIOLATION,
         "Activation Ci 16 invalid"},
        {"flip in mode 2", [&](CvGeo &g) { flip(g), g.mode = 2; }, none, KESU_SUCCESS, nullptr},
        {"rotation in mode 3", [&](CvGeo &g) { rot(g), g.mode = 3; }, none, KESU_SUCCESS, nullptr},
        {"rotation of 16-bit data", [&](CvGeo &g) { rot(g), g.Ci = 1, g.in_bits = 16; }, none,
         KESU_HW_SPEC_VIOLATION, "Activation bitwidth 16 invalid"},
        {"rotation of 16 channels", [&](CvGeo &g) { rot(g), g.Ci = 16; }, none, KESU_HW_SPEC_VIOLATION,
         "Activation Ci 16 invalid"},
        {"rotation with output compression", rot, [](Node &n) { n.set(KESU_CFG_out_cmprs_en, 1); },
         KESU_UNSUPPORTED_PARAMETER, "CV Rotation does not support output compression"},
        {"rotation 384 wide", [&](CvGeo &g) { rot(g), g.Xi = 384; }, none, KESU_SUCCESS, nullptr},
        {"rotation 385 wide", [&](CvGeo &g) { rot(g), g.Xi = 385; }, none, KESU_HW_SPEC_VIOLATION,
         "Activation Xi 385 invalid"},
        {"scaling of 16-bit data", [&](CvGeo &g) { hscale(g), g.Ci = 1, g.in_bits = 16; }, none,
         KESU_HW_SPEC_VIOLATION, "Activation bitwidth 16 invalid"},
        {"horizontal scaling, 1x2 pooling", [&](CvGeo &g) { hscale(g), g.inline_mode = 2; }, none, KESU_SUCCESS,
         nullptr},
        {"horizontal scaling, 2x1 pooling", [&](CvGeo &g) { hscale(g), g.inline_mode = 1; }, none,
         KESU_HW_SPEC_VIOLATION, "inline_pooling_mode 1 invalid"},
        {"horizontal scaling, 2x2 pooling", [&](CvGeo &g) { hscale(g), g.inline_mode = 3; }, none,
         KESU_HW_SPEC_VIOLATION, "inline_pooling_mode 3 invalid"},
        {"horizontal scaling, x stride 2", [&](CvGeo &g) { hscale(g), g.sx = 2; }, none, KESU_HW_SPEC_VIOLATION,
         "inline_pooling_mode 0 invalid"},
        {"horizontal scaling, y stride 2", [&](CvGeo &g) { hscale(g), g.sy = 2; }, none, KESU_SUCCESS, nullptr},
        {"vertical scaling, 2x1 pooling", [&](CvGeo &g) { vscale(g), g.inline_mode = 1; }, none, KESU_SUCCESS,
         nullptr},
        {"vertical scaling, 1x2 pooling", [&](CvGeo &g) { vscale(g), g.inline_mode = 2; }, none,
         KESU_HW_SPEC_VIOLATION, "inline_pooling_mode 2 invalid"},
        {"vertical scaling, 2x2 pooling", [&](CvGeo &g) { vscale(g), g.inline_mode = 3; }, none,
         KESU_HW_SPEC_VIOLATION, "inline_pooling_mode 3 invalid"},
        {"vertical scaling, y stride 2", [&](CvGeo &g) { vscale(g), g.sy = 2; }, none, KESU_HW_SPEC_VIOLATION,
         "inline_pooling_mode 0 invalid"},
        {"vertical scaling, x stride 3", [&](CvGeo &g) { vscale(g), g.sx = 3; }, none, KESU_SUCCESS, nullptr},
        {"horizontal scaling, 4 taps", [&](CvGeo &g) { hscale(g), g.Kx = 4; }, none, KESU_SUCCESS, nullptr},
        {"horizontal scaling, 5 taps", [&](CvGeo &g) { hscale(g), g.Kx = 5; }, none, KESU_HW_SPEC_VIOLATION,
         "Scaling kernel of 5 taps exceeds 4"},
        {"vertical scaling, 16 taps", [&](CvGeo &g) { vscale(g), g.Ky = 16; }, none, KESU_HW_SPEC_VIOLATION,
         "Scaling kernel of 16 taps exceeds 4"},
        {"vertical scaling, 5 unused column taps", [&](CvGeo &g) { vscale(g), g.Kx = 5; }, none, KESU_SUCCESS,
         nullptr},
        {"horizontal scaling, 4 taps over 3 columns", [&](CvGeo &g) { hscale(g), g.Xi = 3, g.Kx = 4; }, none,
         KESU_HW_SPEC_VIOLATION, "Scaling kernel of 4 taps exceeds the padded scaled axis of 3"},
        {"horizontal scaling, 4 taps over 3 columns and 1 padding",
         [&](CvGeo &g) { hscale(g), g.Xi = 3, g.Kx = 4, g.pr = 1; }, none, KESU_SUCCESS, nullptr},
        {"vertical scaling, 3 taps over 2 rows", [&](CvGeo &g) { vscale(g), g.Yi = 2, g.Ky = 3; }, none,
         KESU_HW_SPEC_VIOLATION, "Scaling kernel of 3 taps exceeds the padded scaled axis of 2"},
        {"vertical scaling, 3 taps over 2 rows and 1 padding",
         [&](CvGeo &g) { vscale(g), g.Yi = 2, g.Ky = 3, g.pt = 1; }, none, KESU_SUCCESS, nullptr},
        {"vertical scaling, 4 unused column taps over 3 columns", [&](CvGeo &g) { vscale(g), g.Xi = 3, g.Kx = 4; },
         none, KESU_SUCCESS, nullptr},
        {"sub-slice vision input without force slice", [&](CvGeo &g) { flip(g), g.Ci = 2; }, none,
         KESU_HW_SPEC_VIOLATION, "Force slice mode is not enabled for sub slice mode"},
        // A left-right flip of 4-bit samples whose skipped row does not end on
        // a byte has no output front skip: the node fails.
        {"flip of 4-bit samples, skipped row off a byte", [&](CvGeo &g) { flip(g), g.Ci = 1, g.Xi = 20, g.mode = 1; },
         [](Node &n) {
             hw_cfg_set_in_bw(&n.cfg, 4, true);
             // One skipped byte is 2 four-bit samples and the row has 21, so it ends after 23
             // samples or 92 bits, in the middle of a byte.
             n.set(KESU_CFG_front_skip_cnt_in, 1).set(KESU_CFG_in_x, 20);
         },
         KESU_HW_SPEC_VIOLATION, "skip_count * bit-width is not multiple of 8-bits for FLIP op"},
        {"flip of 4-bit samples, skipped row on a byte", [&](CvGeo &g) { flip(g), g.Ci = 1, g.Xi = 20, g.mode = 1; },
         [](Node &n) {
             hw_cfg_set_in_bw(&n.cfg, 4, true);
             // With 20 samples the skipped row ends after 22 samples or 88 bits, which is exactly
             // 11 bytes.
             n.set(KESU_CFG_front_skip_cnt_in, 1).set(KESU_CFG_in_x, 19);
         },
         KESU_SUCCESS, nullptr},
    };
    for (const Case &c : cases) {
        CvGeo g;
        c.edit(g);
        Node n = cv_node(g);
        c.node_edit(n);
        Kesu_CV_Op op(n.ptr());
        // Opened after the construction, so the text compared below comes from the constraints
        // check alone.
        opt::StdoutCapture cap;
        EXPECT_EQ(op.constraints_check(), c.want) << c.what;
        const std::string text = cap.text();
        if (c.text == nullptr) {
            EXPECT_EQ(text, "") << c.what;
        } else {
            EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
            // Searching backwards from position 0 can match only at the start, so this requires
            // the output to begin with the error prefix.
            EXPECT_EQ(text.rfind("ZUDE: ERROR: ", 0), 0u) << c.what << ": " << text;
        }
    }
}

TEST(VisionOp, UnservedWidthsFailWithoutTouchingTheOutput)
{
    CvGeo g;
    // The 16-bit weights are what makes the combination unserved; the remaining settings describe
    // an ordinary horizontal scaling with 2 taps and 3 output columns.
    g.type = CV_SCALING_OP, g.Ci = 8, g.wgt_bits = 16, g.n = 2, g.Kx = 2;
    Kesu_CV_Op op(cv_node(g).ptr());
    std::vector<u8> in(size_t(g.Xi) * g.Yi * g.Ci, 1), w(128, 1), out(4096, 0xEE);
    opt::StdoutCapture cap;
    EXPECT_EQ(op.Process(in.data(), w.data(), out.data()), KESU_FAIL);
    EXPECT_NE(cap.text().find("Invalid bitwidth combination "), std::string::npos);
    // The whole buffer is compared, not just the part the output would occupy, so a partial write
    // before the failure would also show.
    for (u8 b : out) ASSERT_EQ(b, 0xEE);
    // Steps after the kernel still run: the output width is the post-processing one.
    EXPECT_EQ(op.outBitwidthLocal, 8);
}

TEST(VisionOp, SlicesOfAChannelFirstOutputFollowTheFinalWidth)
{
    CvGeo g;
    g.type = CV_ROTATION_OP, g.Xi = 6, g.Yi = 3;
    Node n = cv_node(g);
    n.set(KESU_CFG_channel_first_out_en, 1);
    // The rotation makes the 3 input rows the output width, so a slice of 8 one-byte channels
    // takes 24 bytes per row.
    EXPECT_EQ(Kesu_CV_Op(n.ptr()).slice_stride_out, 8u * 3);  // 8-bit: 8 x Xo, Xo = Yi
    CvGeo s = g;
    s.type = CV_SCALING_OP, s.n = 9, s.out_bits = 32;
    Node m = cv_node(s);
    m.set(KESU_CFG_channel_first_out_en, 1);
    // Ten scaled columns (n = 9) of 8 channels with four bytes each give 320 bytes per row.
    EXPECT_EQ(Kesu_CV_Op(m.ptr()).slice_stride_out, 32u * 10);
}

}  // namespace

// Vision nodes through the core model: operands read from memory, the
// kernel, post-processing for scaling, and the write-back.
#include "core_test_util.h"

using coretest::Harness;
using opt::Node;

namespace {

u32 ci_code(u32 Ci) { return Ci % 8 == 0 ? Ci / 4 - 1 : 2 * (Ci - 1); }

std::vector<u8> small_bytes(opt::rng &r, size_t n, int lo, int hi)
{
    std::vector<u8> v(n);
    for (auto &b : v) b = static_cast<u8>(lo + int(r() % unsigned(hi - lo + 1)));
    return v;
}

Node vision_node(Harness &h, u32 type, u32 Ci, u32 Xi, u32 Yi)
{
    Node n(type, 8, true, 8, true, 8, true);
    n.set(KESU_CFG_in_x, Xi - 1).set(KESU_CFG_in_y, Yi - 1).set(KESU_CFG_in_channels, ci_code(Ci));
    n.set(KESU_CFG_weight_interleave_dis, 1);
    h.place(n, type == CV_SCALING_OP);
    return n;
}

// A 16-channel input in two channel slices per row is gathered back to
// interleaved pixels before the kernel filters the columns; the 32-bit
// results are narrowed by post-processing and written in two output slices.
TEST(VisionNode, ScalingOfAChannelSlicedInput)
{
    opt::rng r(9201);
    const u32 C = 16, Xi = 5, Yi = 3, n_out = 7, ratio = 0xA000, Kx = 2;
    Harness h;
    Node n = vision_node(h, CV_SCALING_OP, C, Xi, Yi);
    n.set(KESU_CFG_kernel_x, Kx - 1).set(KESU_CFG_scale_Xo_Yo, n_out - 1).set(KESU_CFG_scale_ratio, ratio);
    n.set(KESU_CFG_no_channel_slicing_in, 0).set(KESU_CFG_chan_slice_stride_in, Xi).set(KESU_CFG_row_stride_in, 2 * Xi);
    n.set(KESU_CFG_chan_slice_stride_out, n_out).set(KESU_CFG_row_stride_out, 2 * n_out);

    // image[y][x][c], stored as slice s = c / 8 of row y.
    const std::vector<u8> image = small_bytes(r, size_t(Yi) * Xi * C, -3, 3);
    std::vector<u8> mem(size_t(Yi) * 2 * Xi * 8);
    for (u32 y = 0; y < Yi; y++)
        for (u32 x = 0; x < Xi; x++)
            for (u32 c = 0; c < C; c++) mem[y * 16 * Xi + (c / 8) * 8 * Xi + x * 8 + c % 8] = image[(y * Xi + x) * C + c];
    h.put(coretest::kIn, mem);
    const std::vector<u8> w = small_bytes(r, 64, -1, 1);
    h.put(coretest::kWgt, w);

    opt::StdoutCapture cap;
    ASSERT_EQ(h.run(n), KESU_SUCCESS) << cap.text();
    const std::vector<u8> out = h.get(coretest::kOut, Yi * 16 * n_out);
    u32 center = 0, phase = 0;
    for (u32 i = 0; i < n_out; i++) {
        const u32 pos = 0x8000 + i * ratio;
        if ((pos >> 16) + Kx <= Xi) center = pos >> 16, phase = (pos >> 12) & 15;
        for (u32 y = 0; y < Yi; y++)
            for (u32 c = 0; c < C; c++) {
                int want = 0;
                for (u32 t = 0; t < Kx; t++) want += s8(w[4 * phase + t]) * s8(image[(y * Xi + center + t) * C + c]);
                const u8 got = out[y * 16 * n_out + (c / 8) * 8 * n_out + i * 8 + c % 8];
                ASSERT_EQ(s8(got), want) << "column " << i << " row " << y << " channel " << c;
            }
    }
}

// A three-channel flip in force-slice mode: the read pads every pixel to
// eight channels, the kernel mirrors the rows, post-processing is skipped.
TEST(VisionNode, FlipWithForcePaddedChannels)
{
    opt::rng r(9202);
    const u32 C = 3, Xi = 4, Yi = 3;
    Harness h;
    Node n = vision_node(h, CV_FLIP_OP, C, Xi, Yi);
    n.set(KESU_CFG_force_slice_mode, 1).set(KESU_CFG_CV_cfg_param, 3);
    // A large value would be clipped if post-processing ran.
    const std::vector<u8> image = opt::random_bytes(r, size_t(Yi) * Xi * C);
    h.put(coretest::kIn, image);
    opt::StdoutCapture cap;
    ASSERT_EQ(h.run(n), KESU_SUCCESS) << cap.text();
    const std::vector<u8> out = h.get(coretest::kOut, Yi * Xi * 8);
    for (u32 y = 0; y < Yi; y++)
        for (u32 x = 0; x < Xi; x++)
            for (u32 c = 0; c < 8; c++) {
                const u8 want = c < C ? image[(y * Xi + (Xi - 1 - x)) * C + c] : 0;
                ASSERT_EQ(out[(y * Xi + x) * 8 + c], want) << "(" << y << ", " << x << ", " << c << ")";
            }
}

// A rotation of an 8-channel image: element (y, x, c) moves to (x, y, c).
TEST(VisionNode, RotationTransposesTheImage)
{
    opt::rng r(9203);
    const u32 C = 8, Xi = 6, Yi = 4;
    Harness h;
    Node n = vision_node(h, CV_ROTATION_OP, C, Xi, Yi);
    const std::vector<u8> image = opt::random_bytes(r, size_t(Yi) * Xi * C);
    h.put(coretest::kIn, image);
    opt::StdoutCapture cap;
    ASSERT_EQ(h.run(n), KESU_SUCCESS) << cap.text();
    const std::vector<u8> out = h.get(coretest::kOut, Yi * Xi * C);
    for (u32 y = 0; y < Yi; y++)
        for (u32 x = 0; x < Xi; x++)
            for (u32 c = 0; c < C; c++)
                ASSERT_EQ(out[(x * Yi + y) * C + c], image[(y * Xi + x) * C + c]) << "(" << y << ", " << x << ")";
}

}  // namespace

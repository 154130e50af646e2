// Convolution-family outputs whose kept channels are not a whole number of
// output slices (12 channels in slices of 8): written channel-sliced, the
// last 4 channels have no slice, so the node is refused before anything is
// written; written channel-first, or in slices that the channels fill, every
// kept channel reaches memory.
#include <string>

#include "../ops/conv_ref.h"
#include "core_test_util.h"

using convref::Geo;
using coretest::Harness;
using opt::Node;

namespace {

constexpr u8 kFill = 0xA5;

// A 2x2 max pooling of one 2x2 window of 12 channels of signed 16-bit input
// (channel-interleaved) to one pixel of 12 signed channels of `out_bits`.
Node pool12(Harness &h, u32 out_bits, bool channel_first)
{
    Geo g;
    g.type = MAXPOOL_OP, g.in_bits = 16, g.Ci = 12, g.Xi = 2, g.Yi = 2, g.Kx = g.Ky = 2;
    Node n = convref::node(g);
    hw_cfg_set_out_bw(&n.cfg, out_bits, true);
    n.set(KESU_CFG_channel_first_out_en, channel_first ? 1 : 0);
    EXPECT_EQ(hw_cfg_set_conv_slice_strides(&n.cfg, 0, 64), HAL_SUCCESS);
    h.place(n, false);
    return n;
}

// Input pixel p, channel c: 10 * c - 40 + 3 * p, so the window's maximum of
// channel c is pixel 3's value, 10 * c - 31.
std::vector<u8> pool_input()
{
    std::vector<u8> in;
    for (int p = 0; p < 4; p++)
        for (int c = 0; c < 12; c++) {
            const s16 v = static_cast<s16>(10 * c - 40 + 3 * p);
            in.push_back(static_cast<u8>(v & 0xFF));
            in.push_back(static_cast<u8>((v >> 8) & 0xFF));
        }
    return in;
}

TEST(ConvKeptSlices, TwelveChannelsInSlicesOfEightAreRefusedBeforeAnythingIsWritten)
{
    struct Case {
        std::string name;
        bool pool;  // else a convolution of 16 kernels keeping 12 (channel padding 4)
    };
    for (const Case &c : {Case{"max pool s16 -> s8", true}, Case{"conv 16 kernels, padding 4", false}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        Node n(CONV_OP, 8, true, 8, true, 8, true);
        if (c.pool) {
            n = pool12(h, 8, false);
            h.put(coretest::kIn, pool_input());
        } else {
            Geo g;
            g.Ci = 8, g.Co = 16, g.Xi = 2, g.Yi = 2, g.Kx = g.Ky = 1;
            n = convref::node(g);
            hw_cfg_set_out_bw(&n.cfg, 8, true);
            n.set(KESU_CFG_weight_interleave_dis, 1).set(KESU_CFG_co_m_padding, 4);
            n.set(KESU_CFG_channel_first_out_en, 0);
            EXPECT_EQ(hw_cfg_set_conv_slice_strides(&n.cfg, 0, 64), HAL_SUCCESS);
            h.place(n);
        }
        std::memset(h.mem + coretest::kOut, kFill, 4096);
        opt::StdoutCapture cap;
        EXPECT_EQ(h.run(n), KESU_HW_SPEC_VIOLATION);
        EXPECT_NE(cap.text().find("ZUDE: ERROR: constraints_check:"), std::string::npos) << cap.text();
        EXPECT_NE(cap.text().find("12 kept output channels are not whole slices of 8 channels"), std::string::npos)
            << cap.text();
        EXPECT_EQ(h.get(coretest::kOut, 4096), std::vector<u8>(4096, kFill));
    }
}

TEST(ConvKeptSlices, TwelveChannelsWrittenChannelFirstOrInWholeSlicesAreAllWritten)
{
    // Channel-first 8-bit: one block of the 12 maxima. Sliced 16-bit (slices
    // of 4): three slices of 4 maxima, 64 bytes apart.
    for (u32 out_bits : {8u, 16u}) {
        SCOPED_TRACE(out_bits);
        Harness h;
        Node n = pool12(h, out_bits, out_bits == 8);
        h.put(coretest::kIn, pool_input());
        std::memset(h.mem + coretest::kOut, kFill, 4096);
        opt::StdoutCapture cap;
        ASSERT_EQ(h.run(n), KESU_SUCCESS) << cap.text();
        for (u32 ch = 0; ch < 12; ch++) {
            const int want = 10 * int(ch) - 31;
            if (out_bits == 8) {
                EXPECT_EQ(s8(h.mem[coretest::kOut + ch]), want) << ch;
            } else {
                s16 got;
                std::memcpy(&got, h.mem + coretest::kOut + (ch / 4) * 64 + (ch % 4) * 2, 2);
                EXPECT_EQ(got, want) << ch;
            }
        }
    }
}

}  // namespace

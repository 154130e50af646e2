// Convolution geometry: getOutDim against the operator's own output geometry,
// row sizes and footprints worked by hand.
#include "kesu_conv_op.h"
#include "kesu_interface.h"
#include "kesu_util.h"
#include "ops_test_util.h"

using opt::Node;

namespace {

TEST(ConvGeometry, OutDimMatchesTheOperatorsOwnGeometry)
{
    opt::rng g(99);
    const u32 types[] = {CONV_OP, MAXPOOL_OP, AVGPOOL_OP, CONV_DEPTHWISE_OP, TRANS_CONV_OP, DIRECT_POST_PROC_OP,
                         CV_FLIP_OP, CV_ROTATION_OP};
    for (u32 type : types) {
        for (int round = 0; round < 60; round++) {
            const u32 in_bits = (g() & 1) ? 8 : 16;
            Node n(type, in_bits, true, 8, true, 8, true);
            const u32 in_x = 8 + g() % 56, in_y = 8 + g() % 24;
            n.set(KESU_CFG_in_x, in_x).set(KESU_CFG_in_y, in_y);
            n.set(KESU_CFG_kernel_x, g() % 4).set(KESU_CFG_kernel_y, g() % 4);
            n.set(KESU_CFG_stride_x, g() % 3).set(KESU_CFG_stride_y, g() % 3);
            n.set(KESU_CFG_dilation_x, g() % 2).set(KESU_CFG_dilation_y, g() % 2);
            n.set(KESU_CFG_conv_padding_l_val, g() % 3).set(KESU_CFG_conv_padding_r_val, g() % 3);
            n.set(KESU_CFG_conv_padding_t_val, g() % 3).set(KESU_CFG_conv_padding_b_val, g() % 3);
            n.set(KESU_CFG_in_channels, g() % 8).set(KESU_CFG_num_kernels, g() % 4);
            n.set(KESU_CFG_co_m_padding, g() % 4).set(KESU_CFG_force_slice_mode, g() & 1);
            n.set(KESU_CFG_wgt_channels, (type == CONV_OP || type == TRANS_CONV_OP) && (g() & 1) ? 0 : 3);
            if (type == MAXPOOL_OP || type == AVGPOOL_OP) n.set(KESU_CFG_global_pooling_mode, (g() % 4) == 0);
            const u32 pool = (type == CONV_OP || type == CONV_DEPTHWISE_OP) ? g() % 4 : 0;
            n.set(KESU_CFG_inline_pooling_mode, pool);
            SCOPED_TRACE(testing::Message() << "type " << type << " round " << round);

            opt::StdoutCapture quiet;  // padding lines of getOutDim
            const Kesu_Conv_Op op(n.ptr());
            u16 dims[3] = {0, 0, 0};
            Kesu_Util::getOutDim(dims, n.ptr());
            quiet.text();
            EXPECT_EQ(dims[0], op.m_Co_no_padding);
            // The operator's own extents are before inline pooling, which halves them.
            EXPECT_EQ(dims[1], op.Xo >> (pool & 1));
            EXPECT_EQ(dims[2], op.Yo >> ((pool >> 1) & 1));
        }
    }
}

TEST(ConvGeometry, OutDimKnownAnswers)
{
    {
        // 16 kernels less 3 padding channels; a 10 x 6 input, 3 x 3 kernel, stride 2, padding 1 + 1.
        Node n(CONV_OP, 8, true, 8, true, 8, true);
        n.set(KESU_CFG_in_channels, 1).set(KESU_CFG_num_kernels, 1).set(KESU_CFG_co_m_padding, 3);
        n.set(KESU_CFG_wgt_channels, 3).set(KESU_CFG_in_x, 9).set(KESU_CFG_in_y, 5);
        n.set(KESU_CFG_kernel_x, 2).set(KESU_CFG_kernel_y, 2).set(KESU_CFG_stride_x, 1).set(KESU_CFG_stride_y, 1);
        n.set(KESU_CFG_conv_padding_l_val, 1).set(KESU_CFG_conv_padding_r_val, 1);
        u16 dims[3] = {};
        opt::StdoutCapture cap;
        Kesu_Util::getOutDim(dims, n.ptr());
        EXPECT_EQ(dims[0], 13);
        EXPECT_EQ(dims[1], 5);  // (10 + 2 - 2 - 1) / 2 + 1
        EXPECT_EQ(dims[2], 2);  // (6 - 2 - 1) / 2 + 1
        EXPECT_EQ(cap.text(), "process_CFF_inputs(): co_m_padding = 3");
    }
    {
        Node gemm(GEMM_V2_OP, 8, true, 8, true, 8, true);
        u16 dims[3] = {7, 8, 9};
        Kesu_Util::getOutDim(dims, gemm.ptr());
        EXPECT_EQ(dims[0], 7);
        EXPECT_EQ(dims[1], 8);
        EXPECT_EQ(dims[2], 9);
    }
    {
        // Vision scaling along x: Xo = scale_Xo_Yo + 1, then halved by stride 2.
        Node n(CV_SCALING_OP, 8, false, 8, false, 8, false);
        n.set(KESU_CFG_in_channels, 1).set(KESU_CFG_in_x, 9).set(KESU_CFG_in_y, 3);
        n.set(KESU_CFG_scale_Xo_Yo, 4).set(KESU_CFG_stride_x, 1);
        u16 dims[3] = {};
        Kesu_Util::getOutDim(dims, n.ptr());
        EXPECT_EQ(dims[0], 8);
        EXPECT_EQ(dims[1], 3);  // ceil(5 / 2)
        EXPECT_EQ(dims[2], 4);
    }
}

TEST(ConvGeometry, InputRowSizes)
{
    // 16 input channels of 8 bits, 10 pixels per row, slice stride 96: one
    // slice at the stride and the last packed, 96 + 80 bytes.
    Node n(CONV_OP, 8, true, 8, true, 8, true);
    n.set(KESU_CFG_in_channels, 3).set(KESU_CFG_in_x, 9).set(KESU_CFG_chan_slice_stride_in, 12);
    n.set(KESU_CFG_wgt_channels, 3);
    const Kesu_Conv_Op op(n.ptr());
    EXPECT_EQ(get_conv_last_in_row_size(&op, 10, true), 176u);
    EXPECT_EQ(Kesu_Util::get_conv_in_row_size(&op, true), 176u);
    n.set(KESU_CFG_in_channels, 6);  // 4 channels: below one slice
    const Kesu_Conv_Op op4(n.ptr());
    EXPECT_EQ(get_conv_last_in_row_size(&op4, 10, true), 40u);
}

TEST(ConvGeometry, FootprintsWorkedByHand)
{
    // 8 channels of 10 x 4 pixels, 3 x 3 kernel, 16 kernels of 8-bit outputs.
    Node n(CONV_OP, 8, true, 8, true, 8, true);
    n.set(KESU_CFG_in_channels, 1).set(KESU_CFG_in_x, 9).set(KESU_CFG_in_y, 3).set(KESU_CFG_wgt_channels, 3);
    n.set(KESU_CFG_kernel_x, 2).set(KESU_CFG_kernel_y, 2).set(KESU_CFG_num_kernels, 1);
    n.set(KESU_CFG_weightMatrixSize, 1234).set(KESU_CFG_bias_en, 1);
    tensor_sizes_bytes_t s;
    ASSERT_EQ(Kesu_Util::opMemSizes(n.ptr(), &s, nullptr), 0);
    EXPECT_EQ(s.inSize, 320u);    // 4 rows of 80 bytes
    EXPECT_EQ(s.outSize, 256u);   // 2 rows of two 64-byte slices
    EXPECT_EQ(s.wgtSize, 1234u);  // no weight row stride: the stored size
    EXPECT_EQ(s.biasSize, 64u);

    const Kesu_Conv_Op op(n.ptr());
    EXPECT_EQ(Kesu_Interface::getOutputSize(&op), 4u * 16 * 8 * 2);
    EXPECT_EQ(Kesu_Interface::getInputSize(&op), 320u);
    // 72 samples per kernel padded to the 16-sample granule: 80 per kernel.
    EXPECT_EQ(Kesu_Interface::getWgtSize(&op, false), 16u * 80);

    Node pp(DIRECT_POST_PROC_OP, 8, true, 8, true, 8, true);
    pp.set(KESU_CFG_row_stride_wgt, 4).set(KESU_CFG_weight_interleave_dis, 1);
    ASSERT_EQ(Kesu_Util::opMemSizes(pp.ptr(), &s, nullptr), 0);
    EXPECT_EQ(s.wgtSize, 0u);

    Node sc(CV_SCALING_OP, 8, false, 8, false, 8, false);
    sc.set(KESU_CFG_row_stride_wgt, 4).set(KESU_CFG_weight_interleave_dis, 1);
    ASSERT_EQ(Kesu_Util::opMemSizes(sc.ptr(), &s, nullptr), 0);
    EXPECT_EQ(s.wgtSize, 64u);
}

}  // namespace

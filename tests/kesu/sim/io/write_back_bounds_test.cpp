// Convolution-family write-back against the output's footprint: the node
// walker stages a copy of exactly the footprint, so every row the write-back
// writes must lie inside it, or the node fails before anything is written.
#include <gtest/gtest.h>

#include <cstring>

#include "guard_band_harness.h"
#include "kesu_conv_write.h"
#include "kesu_cv_op.h"
#include "kesu_tensor_operand_io.h"
#include "kesu_util.h"
#include "ops_test_util.h"

using opt::Node;

namespace {

std::vector<u8> samples(size_t n)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<u8>(1 + i % 251);
    return v;
}

// A node record as the model file stores it: `hex` gives its first bytes, the
// rest are zero.
Node record(const char *hex)
{
    Node n(CONV_OP, 8, true, 8, true, 8, true);
    std::memset(&n.cfg, 0, sizeof n.cfg);
    auto *p = reinterpret_cast<u8 *>(&n.cfg);
    for (size_t i = 0; hex[2 * i] != 0 && hex[2 * i + 1] != 0; i++) {
        auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        p[i] = static_cast<u8>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
    }
    return n;
}

}  // namespace

// One output row and no row stride: the row takes its bytes, which the
// footprint holds (it once gave such an output 0 bytes while the write-back
// wrote the whole row into the staged copy).
TEST(ConvWriteBackFootprint, SingleRowWithoutAStrideIsInsideTheFootprint)
{
    struct Case {
        const char *name;
        Node node;
        u32 row;        // bytes of the row, worked by hand
        u32 footprint;  // the row rounded up to 16
    };
    // Direct post-processing of 2 channels over 33 pixels of 8 bits, the
    // node record of a model that overflowed the staged output.
    Node dpp = record("0e00000000000000020440000000000000000000000000000000000000db0e");
    // A 1 x 1 convolution of 8 channels to 8 over 5 x 1 pixels.
    Node conv(CONV_OP, 8, true, 8, true, 8, true);
    conv.set(KESU_CFG_in_channels, 1).set(KESU_CFG_num_kernels, 0).set(KESU_CFG_wgt_channels, 3);
    conv.set(KESU_CFG_in_x, 4).set(KESU_CFG_in_y, 0);
    // Max pooling of 8 channels over 7 x 1 pixels, kernel 1.
    Node pool(MAXPOOL_OP, 8, true, 8, true, 8, true);
    pool.set(KESU_CFG_in_channels, 1).set(KESU_CFG_in_x, 6).set(KESU_CFG_in_y, 0);
    const Case cases[] = {
        {"direct post-processing, 2 channels x 33", dpp, 66, 80},
        {"convolution, 8 channels x 5", conv, 40, 48},
        {"max pooling, 8 channels x 7", pool, 56, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Node n = c.node;
        tensor_sizes_bytes_t sz;
        ASSERT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
        EXPECT_EQ(sz.outSize, c.footprint);
        gb::Harness h(5);
        gb::Region &out = h.add("output", sz.outSize);
        ASSERT_EQ(hw_cfg_set_out_addr(&n.cfg, out.addr()), HAL_SUCCESS);
        std::unique_ptr<Kesu_Conv_Op> op = kesu_make_conv_family_op(n.ptr());
        ASSERT_EQ(op->Yo, 1);
        const std::vector<u8> local = samples(c.row);
        Kesu_TensorOperandIO io(h.port);
        ASSERT_EQ(io.write_output(*op, local.data()), KESU_SUCCESS);
        h.expect_within({{&out, true}});
        EXPECT_EQ(std::vector<u8>(out.base(), out.base() + c.row), local);
    }
}

// A write-back whose rows reach past the output's footprint (here the record
// changed after the operator was decoded, rows 64 bytes apart against a
// footprint of rows 8 bytes apart) fails the node and writes nothing.
TEST(ConvWriteBackFootprint, RowsPastTheFootprintFailTheNodeUntouched)
{
    Node n(CONV_OP, 8, true, 8, true, 8, true);
    n.set(KESU_CFG_in_channels, 1).set(KESU_CFG_num_kernels, 0).set(KESU_CFG_wgt_channels, 3);
    n.set(KESU_CFG_in_x, 0).set(KESU_CFG_in_y, 2).set(KESU_CFG_row_stride_out, 8);
    std::unique_ptr<Kesu_Conv_Op> op = kesu_make_conv_family_op(n.ptr());
    ASSERT_EQ(op->row_stride_out, 64u);
    n.set(KESU_CFG_row_stride_out, 1);
    tensor_sizes_bytes_t sz;
    ASSERT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
    ASSERT_LT(sz.outSize, 2u * 64 + 8);
    gb::Harness h(6);
    gb::Region &out = h.add("output", sz.outSize);
    op->outputBuf = out.base();
    const std::vector<u8> before(out.base(), out.base() + out.size());
    Kesu_TensorOperandIO io(h.port);
    opt::StdoutCapture cap;
    EXPECT_EQ(io.write_output(*op, samples(3 * 8).data()), KESU_MEMORY_BOUND_ERROR);
    EXPECT_NE(cap.text().find("output rows reach 136 bytes"), std::string::npos) << cap.text();
    EXPECT_TRUE(h.port.log.empty());
    EXPECT_EQ(std::vector<u8>(out.base(), out.base() + out.size()), before);
}

// Slices of a row that reach past the row stride: the last row's last slice
// ends past whole rows, and the footprint reaches there (it once stopped at
// whole rows while the write-back wrote the slice in full).
TEST(ConvWriteBackFootprint, SlicesPastTheRowStrideAreInsideTheFootprint)
{
    // 16 channels of 8 bits in two slices of 4 pixels x 8 channels (32
    // bytes), slices 32 bytes apart, rows 32 bytes apart, 2 rows: the last
    // slice ends at 32 + 32 + 32 = 96 bytes.
    Node n(CONV_OP, 8, true, 8, true, 8, true);
    n.set(KESU_CFG_in_channels, 1).set(KESU_CFG_num_kernels, 1).set(KESU_CFG_wgt_channels, 3);
    n.set(KESU_CFG_in_x, 3).set(KESU_CFG_in_y, 1).set(KESU_CFG_row_stride_out, 4).set(KESU_CFG_chan_slice_stride_out, 4);
    tensor_sizes_bytes_t sz;
    ASSERT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
    EXPECT_EQ(sz.outSize, 96u);
    gb::Harness h(7);
    gb::Region &out = h.add("output", sz.outSize);
    ASSERT_EQ(hw_cfg_set_out_addr(&n.cfg, out.addr()), HAL_SUCCESS);
    std::unique_ptr<Kesu_Conv_Op> op = kesu_make_conv_family_op(n.ptr());
    ASSERT_EQ(op->Co, 16);
    ASSERT_EQ(op->Yo, 2);
    const std::vector<u8> local = samples(2 * 4 * 16);
    Kesu_TensorOperandIO io(h.port);
    ASSERT_EQ(io.write_output(*op, local.data()), KESU_SUCCESS);
    h.expect_exact({{&out, true}});
    // The last slice written: channels 8 to 15 of row 1, at byte 64.
    for (u32 x = 0; x < 4; x++)
        for (u32 c = 0; c < 8; c++) ASSERT_EQ(out.base()[64 + x * 8 + c], local[(4 + x) * 16 + 8 + c]);
}

// One output row whose slices reach past the row stride, after a front skip
// of 8 bytes: the walker puts back the bytes up to the last slice's end, the
// skip counted (the window once stopped 8 bytes short, so the last slice
// the write-back wrote never reached memory). A row of 32 channels of 8 bits
// over one pixel in four slices of 8 bytes; ends worked by hand.
TEST(ConvWriteBackFootprint, OneRowsSlicesAfterAFrontSkipAreWrittenBack)
{
    struct Case {
        const char *name;
        u32 num_kernels, row_units, slice_units, front;
        u32 end;  // where the last slice ends: front + (slices - 1) x slice stride + 8
    };
    const Case cases[] = {
        {"slices 32 apart, rows of 112, skip 8", 3, 14, 4, 1, 8 + 3 * 32 + 8},
        {"slices 32 apart, rows of 112, no skip", 3, 14, 4, 0, 3 * 32 + 8},
        {"slices 32 apart, no row stride, skip 8", 3, 0, 4, 1, 8 + 3 * 32 + 8},
        {"24 channels, slices 48 apart, rows of 64, skip 8", 2, 8, 6, 1, 8 + 2 * 48 + 8},
        {"slices packed, no row stride, skip 8", 3, 0, 1, 1, 8 + 3 * 8 + 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Node n(CONV_OP, 8, true, 8, true, 8, true);
        n.set(KESU_CFG_in_channels, 1).set(KESU_CFG_num_kernels, c.num_kernels).set(KESU_CFG_wgt_channels, 3);
        n.set(KESU_CFG_in_x, 0).set(KESU_CFG_in_y, 0).set(KESU_CFG_row_stride_out, c.row_units);
        n.set(KESU_CFG_chan_slice_stride_out, c.slice_units).set(KESU_CFG_front_skip_mode_out, c.front);
        tensor_sizes_bytes_t sz;
        ASSERT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
        ASSERT_GE(sz.outSize, c.end);
        u32 first = 0, end = 0;
        Kesu_Util::opOutWindow(n.ptr(), sz.outSize, &first, &end);
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(end, c.end);
        // The write-back stores the last slice's last byte just before the
        // window's end.
        gb::Harness h(8);
        gb::Region &out = h.add("output", sz.outSize);
        ASSERT_EQ(hw_cfg_set_out_addr(&n.cfg, out.addr()), HAL_SUCCESS);
        std::unique_ptr<Kesu_Conv_Op> op = kesu_make_conv_family_op(n.ptr());
        ASSERT_EQ(op->Yo, 1);
        const u32 Co = 8 * (c.num_kernels + 1);
        ASSERT_EQ(op->Co, Co);
        const std::vector<u8> local = samples(Co);
        Kesu_TensorOperandIO io(h.port);
        ASSERT_EQ(io.write_output(*op, local.data()), KESU_SUCCESS);
        EXPECT_EQ(out.base()[c.end - 8], local[Co - 8]);
        EXPECT_EQ(out.base()[c.end - 1], local[Co - 1]);
    }
}

// Convolution-family write-back: channel slices at their stride, zeroed slice
// tails, circular rows, padding channels dropped, compressed rows, the
// slice-stride refusal, and guard bands around the output footprint.
#include <gtest/gtest.h>

#include <cstring>

#include "../../../support/stream_encoders.h"
#include "codec_test_encoders.h"
#include "guard_band_harness.h"
#include "kesu_conv_write.h"
#include "kesu_interface.h"
#include "kesu_tensor_operand_io.h"
#include "kesu_util.h"
#include "ops_test_util.h"

using opt::Node;

namespace {

// A 1 x 1 convolution of 8 input channels over a 4 x Y input: Co output
// channels (a multiple of 8) of `out_bits` bits, Xo 4, Yo = Y.
Node conv_node(u32 out_bits, u32 Co, u32 Y)
{
    Node n(CONV_OP, 8, true, 8, true, out_bits, true);
    n.set(KESU_CFG_in_channels, 1).set(KESU_CFG_num_kernels, Co / 8 - 1).set(KESU_CFG_wgt_channels, 3);
    n.set(KESU_CFG_in_x, 3).set(KESU_CFG_in_y, Y - 1);
    return n;
}

struct Written {
    Kesu_RESULT rc;
    std::vector<u8> before, after;
    size_t size;
};

// Writes `local` (channel-interleaved samples, one byte each) for the node and
// checks every access stays inside the output footprint.
Written write(Node n, const std::vector<u8> &local)
{
    tensor_sizes_bytes_t sz;
    EXPECT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
    gb::Harness h(77);
    gb::Region &out = h.add("output", sz.outSize);
    hw_cfg_set_out_addr(&n.cfg, out.addr());
    Kesu_Conv_Op op(n.ptr());
    Written w{KESU_SUCCESS, std::vector<u8>(out.base(), out.base() + out.size()), {}, out.size()};
    Kesu_TensorOperandIO io(h.port);
    w.rc = io.write_output(op, local.data());
    w.after.assign(out.base(), out.base() + out.size());
    h.expect_within({});
    for (const auto &a : h.port.log) EXPECT_TRUE(a.write);
    return w;
}

std::vector<u8> samples(size_t n)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<u8>(1 + i % 251);
    return v;
}

}  // namespace

TEST(ConvWriteOutput, SlicesLieAtTheirStride)
{
    // 16 channels of 8 bits, Xo 4: two slices of 32 bytes per row, 48 apart.
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed rows" : "plain rows");
        Node n = conv_node(8, 16, 2);
        const u32 S = 128;
        hw_cfg_set_out_row_stride(&n.cfg, &S);
        n.set(KESU_CFG_chan_slice_stride_out, 6).set(KESU_CFG_packed_row_wr, packed ? 1 : 0);
        {
            Kesu_Conv_Op op(n.ptr());
            ASSERT_EQ(op.Xo, 4);
            ASSERT_EQ(op.Yo, 2);
            ASSERT_EQ(op.Co, 16);
        }
        const auto local = samples(2 * 4 * 16);
        const Written w = write(n, local);
        ASSERT_EQ(w.rc, KESU_SUCCESS);
        for (u32 y = 0; y < 2; y++)
            for (u32 s = 0; s < 2; s++) {
                for (u32 x = 0; x < 4; x++)
                    for (u32 c = 0; c < 8; c++)
                        ASSERT_EQ(w.after[y * S + s * 48 + x * 8 + c], local[(y * 4 + x) * 16 + s * 8 + c]);
                for (u32 b = 32; b < 48 && y * S + s * 48 + b < w.size; b++)
                    EXPECT_EQ(w.after[y * S + s * 48 + b], packed ? 0 : w.before[y * S + s * 48 + b]);
            }
    }
}

TEST(ConvWriteOutput, ASliceStrideBelowTheSliceFailsTheNode)
{
    Node n = conv_node(8, 16, 2);
    const u32 S = 128;
    hw_cfg_set_out_row_stride(&n.cfg, &S);
    n.set(KESU_CFG_chan_slice_stride_out, 2);  // 16 bytes for 32-byte slices
    opt::StdoutCapture cap;
    const Written w = write(n, samples(2 * 4 * 16));
    EXPECT_EQ(w.rc, KESU_HW_SPEC_VIOLATION);
    EXPECT_NE(cap.text().find("slice_stride_out 16 is greater than slice_size_out 32"), std::string::npos);
    EXPECT_EQ(w.after, w.before);
}

TEST(ConvWriteOutput, CircularRowsWrapAround)
{
    // Yo 2 from row 3 of a buffer of 4 rows: rows 3 and 0.
    Node n = conv_node(8, 8, 2);
    const u32 S = 32;
    hw_cfg_set_out_row_stride(&n.cfg, &S);
    n.set(KESU_CFG_curr_row_idx_out, 3).set(KESU_CFG_out_circ_buf_rows_delta, 2);
    const auto local = samples(2 * 4 * 8);
    const Written w = write(n, local);
    ASSERT_EQ(w.rc, KESU_SUCCESS);
    ASSERT_GE(w.size, 4u * S);
    for (u32 b = 0; b < 32; b++) {
        EXPECT_EQ(w.after[3 * S + b], local[b]);
        EXPECT_EQ(w.after[0 * S + b], local[32 + b]);
        EXPECT_EQ(w.after[1 * S + b], w.before[1 * S + b]);
    }
}

TEST(ConvWriteOutput, PaddingChannelsAreDropped)
{
    // 16 computed channels of which 13 are kept, channel-first rows.
    Node n = conv_node(8, 16, 2);
    n.set(KESU_CFG_co_m_padding, 3).set(KESU_CFG_channel_first_out_en, 1);
    const u32 S = 64;
    hw_cfg_set_out_row_stride(&n.cfg, &S);
    const auto local = samples(2 * 4 * 16);
    const Written w = write(n, local);
    ASSERT_EQ(w.rc, KESU_SUCCESS);
    for (u32 y = 0; y < 2; y++)
        for (u32 x = 0; x < 4; x++)
            for (u32 c = 0; c < 13; c++) ASSERT_EQ(w.after[y * S + x * 13 + c], local[(y * 4 + x) * 16 + c]);
}

TEST(ConvWriteOutput, CompressedRowsDecodeToTheirData)
{
    Node n = conv_node(8, 8, 3);
    const u32 S = 64;
    hw_cfg_set_out_row_stride(&n.cfg, &S);
    n.set(KESU_CFG_out_cmprs_en, 1);
    std::vector<u8> local(3 * 4 * 8, 0);
    for (size_t i = 0; i < local.size(); i += 3) local[i] = static_cast<u8>(i + 1);
    const Written w = write(n, local);
    ASSERT_EQ(w.rc, KESU_SUCCESS);
    for (u32 y = 0; y < 3; y++) {
        const auto row = codec_test::bfmc_decode(w.after.data() + y * S, std::min<size_t>(S, w.size - y * S), 32);
        EXPECT_EQ(row, std::vector<u8>(local.begin() + y * 32, local.begin() + (y + 1) * 32)) << y;
    }
}

TEST(ConvWriteOutput, CompressedRowsGoToTheirCircularRows)
{
    // Compressed rows take the same circular rows as plain ones: Yo 2 from
    // row 3 of a buffer of 4 rows writes rows 3 and 0; written downward from
    // row 0 (reversed), rows 1 and 0. The rows between keep their bytes; the
    // rows written hold their streams and zeros, never what memory held.
    // Each row's stream decodes (test-side reader) to the row written plain.
    struct Case {
        u32 start, delta, reverse;
        u32 rows[2];
    } cases[] = {{3, 2, 0, {3, 0}}, {0, 0, 1, {1, 0}}, {2, 2, 1, {3, 2}}};
    std::vector<u8> local(2 * 4 * 8, 0);
    for (size_t i = 0; i < local.size(); i += 3) local[i] = static_cast<u8>(i + 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.delta << " " << c.reverse);
        Node n = conv_node(8, 8, 2);
        const u32 S = 64;
        hw_cfg_set_out_row_stride(&n.cfg, &S);
        n.set(KESU_CFG_curr_row_idx_out, c.start).set(KESU_CFG_out_circ_buf_rows_delta, c.delta);
        n.set(KESU_CFG_dma_wr_row_reverse, c.reverse);
        const Written plain = write(n, local);
        ASSERT_EQ(plain.rc, KESU_SUCCESS);
        n.set(KESU_CFG_out_cmprs_en, 1);
        const Written w = write(n, local);
        ASSERT_EQ(w.rc, KESU_SUCCESS);
        for (u32 r = 0; r < 2 + c.delta; r++) {
            const bool written = r == c.rows[0] || r == c.rows[1];
            ASSERT_LT(r * S, w.size);
            const size_t end = std::min<size_t>((r + 1) * S, w.size);  // the footprint ends after the last row's data
            const std::vector<u8> was(w.before.begin() + r * S, w.before.begin() + end);
            const std::vector<u8> now(w.after.begin() + r * S, w.after.begin() + end);
            if (!written) {
                EXPECT_EQ(now, was) << "row " << r;
                continue;
            }
            // The stream, then zeros up to the next row (the last buffer
            // row: to the end of the footprint), whatever memory held.
            std::vector<u8> back;
            size_t len = std::min<size_t>(33, now.size());
            while (!streamenc::bfmc_decode_all(now.data(), len, back)) len--;
            ASSERT_GE(back.size(), 32u) << "row " << r;
            EXPECT_EQ(std::vector<u8>(now.begin() + len, now.end()), std::vector<u8>(now.size() - len, 0))
                << "row " << r;
            EXPECT_EQ(std::vector<u8>(back.begin(), back.begin() + 32),
                      std::vector<u8>(plain.after.begin() + r * S, plain.after.begin() + r * S + 32))
                << "row " << r;
        }
    }
}

TEST(ConvWriteOutput, OneCompressedStreamCannotHoldCircularRows)
{
    // A packed output of one slice is one stream from the buffer's first
    // row: rows 3 and 0 of a circular buffer cannot be written into it. The
    // node fails and writes nothing; from row 0 upward it is written.
    for (u32 start : {3u, 0u}) {
        Node n = conv_node(8, 8, 2);
        const u32 S = 32;
        hw_cfg_set_out_row_stride(&n.cfg, &S);
        n.set(KESU_CFG_curr_row_idx_out, start).set(KESU_CFG_out_circ_buf_rows_delta, 2);
        n.set(KESU_CFG_out_cmprs_en, 1).set(KESU_CFG_packed_row_wr, 1);
        const auto local = samples(2 * 4 * 8);
        opt::StdoutCapture cap;
        const Written w = write(n, local);
        if (start == 0) {
            ASSERT_EQ(w.rc, KESU_SUCCESS) << cap.text();
            std::vector<u8> back;
            size_t len = w.size;
            while (!streamenc::bfmc_decode_all(w.after.data(), len, back)) len--;
            ASSERT_GE(back.size(), 64u);
            EXPECT_EQ(std::vector<u8>(back.begin(), back.begin() + 64), local);
            continue;
        }
        EXPECT_EQ(w.rc, KESU_FAIL);
        EXPECT_NE(cap.text().find("output row 0 goes to circular row 3, which one compressed stream for the whole "
                                  "output cannot hold"),
                  std::string::npos)
            << cap.text();
        EXPECT_EQ(w.after, w.before);
    }
}

TEST(ConvWriteOutput, SubByteSlicesArePacked)
{
    // 4-bit output, 16 channels: slices of 4 pixels x 8 channels = 16 bytes.
    Node n = conv_node(4, 16, 1);
    const u32 S = 64;
    hw_cfg_set_out_row_stride(&n.cfg, &S);
    n.set(KESU_CFG_chan_slice_stride_out, 3);
    std::vector<u8> local(4 * 16);
    for (size_t i = 0; i < local.size(); i++) local[i] = static_cast<u8>(i % 16);
    const Written w = write(n, local);
    ASSERT_EQ(w.rc, KESU_SUCCESS);
    for (u32 s = 0; s < 2; s++)
        for (u32 i = 0; i < 32; i++) {
            const u32 x = i / 8, c = i % 8;
            const u8 v = (w.after[s * 24 + i / 2] >> (4 * (i % 2))) & 15;
            ASSERT_EQ(v, local[x * 16 + s * 8 + c]) << s << "," << i;
        }
}

TEST(ConvWriteOutput, RowStrideZeroPacksRows)
{
    // One slice of 8 channels, 4 pixels, 3 rows back to back.
    Node n = conv_node(8, 8, 3);
    const auto local = samples(3 * 4 * 8);
    const Written w = write(n, local);
    ASSERT_EQ(w.rc, KESU_SUCCESS);
    ASSERT_GE(w.size, 96u);
    EXPECT_EQ(std::vector<u8>(w.after.begin(), w.after.begin() + 96), local);
}

TEST(ConvWriteOutput, KeptChannelsBetweenOneAndTwoSlicesWriteTheWholeSlice)
{
    // 16 computed channels of which 12 are kept, sliced rows of 8 channels:
    // one whole slice (channels 0 to 7 of each pixel) per row, the rest of
    // the row untouched. 24 pixels, so the 12 kept channels of every pixel
    // are more than one slice's buffer holds.
    Node n = conv_node(8, 16, 6);
    n.set(KESU_CFG_co_m_padding, 4);
    const u32 S = 64;
    hw_cfg_set_out_row_stride(&n.cfg, &S);
    {
        Kesu_Conv_Op op(n.ptr());
        ASSERT_EQ(op.m_Co_no_padding, 12);
        ASSERT_EQ(op.Yo, 6);
    }
    const auto local = samples(6 * 4 * 16);
    const Written w = write(n, local);
    ASSERT_EQ(w.rc, KESU_SUCCESS);
    for (u32 y = 0; y < 6; y++) {
        for (u32 x = 0; x < 4; x++)
            for (u32 c = 0; c < 8; c++)
                ASSERT_EQ(w.after[y * S + x * 8 + c], local[(y * 4 + x) * 16 + c]) << y << "," << x << "," << c;
        for (u32 b = 32; b < S && y * S + b < w.size; b++) EXPECT_EQ(w.after[y * S + b], w.before[y * S + b]);
    }
}

TEST(ConvWriteOutput, ANodeWithNoOutputColumnsWritesNothing)
{
    // A 3-wide kernel over 2 input columns leaves no output column: the node
    // keeps no bytes, and the write-back copies nothing (no copy from an
    // empty buffer) and leaves the output as it was.
    Node n = conv_node(8, 8, 2);
    n.set(KESU_CFG_in_x, 1).set(KESU_CFG_kernel_x, 2);
    {
        Kesu_Conv_Op op(n.ptr());
        ASSERT_EQ(op.Xo, 0);
        ASSERT_EQ(op.Yo, 2);
    }
    const Written w = write(n, samples(64));
    EXPECT_EQ(w.rc, KESU_SUCCESS);
    EXPECT_EQ(w.after, w.before);
    // Through the cores' own port, with the output at no address at all: its
    // transfers of no bytes are not performed.
    hw_cfg_set_out_addr(&n.cfg, 0);
    Kesu_Conv_Op op(n.ptr());
    Kesu_HostMemPort host;
    Kesu_TensorOperandIO io(host);
    const auto local = samples(64);
    EXPECT_EQ(io.write_output(op, local.data()), KESU_SUCCESS);
}

// The core writes a node's output through a host copy whose address has no
// tie to the node's output address. A compressed stream lays its blocks out
// by the address it is written to: the bytes written must be the same
// whether the copy lies on a 32-byte boundary or 16 bytes past one.
TEST(ConvWriteOutput, CompressedRowsDoNotDependOnWhereTheOutputIsStaged)
{
    Node n = conv_node(8, 8, 3);
    const u32 S = 32;
    hw_cfg_set_out_row_stride(&n.cfg, &S);
    n.set(KESU_CFG_out_cmprs_en, 1);
    std::vector<u8> local(3 * 4 * 8, 0);
    for (size_t i = 0; i < local.size(); i += 5) local[i] = static_cast<u8>(i + 1);
    tensor_sizes_bytes_t sz;
    ASSERT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
    std::vector<u8> written[2];
    for (u32 skew : {0u, 16u}) {
        SCOPED_TRACE(testing::Message() << "copy " << skew << " bytes past a 32-byte boundary");
        gb::Harness h(79);
        gb::Region &out = h.add("output", sz.outSize);
        gb::Region &copy = h.add("staged copy", sz.outSize + 32);
        hw_cfg_set_out_addr(&n.cfg, out.addr());
        Kesu_Conv_Op op(n.ptr());
        op.outputBuf = copy.base() + skew;
        std::memset(op.outputBuf, 0x5A, sz.outSize);
        Kesu_TensorOperandIO io(h.port);
        ASSERT_EQ(io.write_output(op, local.data()), KESU_SUCCESS);
        written[skew != 0].assign(op.outputBuf, op.outputBuf + sz.outSize);
    }
    EXPECT_EQ(written[0], written[1]);
}

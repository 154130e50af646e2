// Convolution input reads: circular rows, channel-interleaved and sliced
// layouts, sub-byte expansion, force padding and loop-back, each read through
// the memory port inside the input footprint.
#include <gtest/gtest.h>

#include "bfmc_v3_compression.h"
#include "guard_band_harness.h"
#include "kesu_conv_read.h"
#include "kesu_tensor_operand_io.h"
#include "kesu_util.h"
#include "ops_test_util.h"

using opt::Node;

namespace {

// A 1 x 1 convolution over an X x Y input of `ci_code` input channels.
Node conv_node(u32 in_bits, u32 ci_code, u32 X, u32 Y, u32 type = CONV_OP)
{
    // Sizes go into the node less one, so a 3 x 2 input is stored as 2 and 1. The channel code is
    // not a channel count: with 8-bit samples code 1 gives 8 channels and code 3 gives 16, while
    // the 16-bit pooling test passes 6 for 4 channels.
    Node n(type, in_bits, false, 8, true, 8, true);
    n.set(KESU_CFG_in_channels, ci_code).set(KESU_CFG_num_kernels, 0).set(KESU_CFG_wgt_channels, 3);
    n.set(KESU_CFG_in_x, X - 1).set(KESU_CFG_in_y, Y - 1);
    return n;
}

// `mem` is the input region as it was before the read, `staged` the buffer the read filled; tests
// compare the two by index.
struct Read {
    Kesu_RESULT rc;
    std::vector<u8> mem, staged;
};

// Takes the node by value, so the address set here stays out of the caller's copy. The order
// matters: the footprint sizes the region, the region gives the address, and the operator is built
// from the node once it holds that address. Pass `exact` as false where the read need only stay
// inside the footprint.
Read read(Node n, bool exact = true)
{
    tensor_sizes_bytes_t sz;
    EXPECT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
    gb::Harness h(5);
    gb::Region &in = h.add("input", sz.inSize);
    hw_cfg_set_in_addr(&n.cfg, in.addr());
    Kesu_Conv_Op op(n.ptr());
    Read r{KESU_SUCCESS, std::vector<u8>(in.base(), in.base() + in.size()), {}};
    // The fill makes a staged byte the read skipped differ from its source, unless the source
    // happens to hold 0xEE too.
    r.staged.assign(kesu_conv_input_staging_size(op), 0xEE);
    Kesu_TensorOperandIO io(h.port);
    r.rc = io.read_input(op, r.staged.data());
    if (exact) h.expect_exact({{&in, false}});
    else h.expect_within({{&in, false}});
    return r;
}

}  // namespace

TEST(ConvReadInput, ChannelInterleavedRowsAtTheirStride)
{
    // 8 channels of 8 bits, 3 x 2 pixels, rows 32 bytes apart.
    Node n = conv_node(8, 1, 3, 2);
    const u32 S = 32;
    hw_cfg_set_in_row_stride(&n.cfg, &S);
    const Read r = read(n);
    ASSERT_EQ(r.rc, KESU_SUCCESS);
    // Staging drops the 8-byte gap after each 24-byte row: byte 0 of row 1 comes from memory byte
    // 32 and lands at staged byte 24.
    for (u32 y = 0; y < 2; y++)
        for (u32 b = 0; b < 24; b++) ASSERT_EQ(r.staged[y * 24 + b], r.mem[y * S + b]);
}

TEST(ConvReadInput, ReversedCircularRows)
{
    // 3 rows from a buffer of 5 starting at row 4, read downward: rows 1, 0, 4.
    Node n = conv_node(8, 1, 1, 3);
    const u32 S = 8;
    hw_cfg_set_in_row_stride(&n.cfg, &S);
    // The delta counts the buffer rows beyond the 3 that are read, hence 3 + 2 = 5. Upward from
    // row 4 the rows would be 4, 0, 1; reversing swaps that order. Rows 2 and 3 are not wanted,
    // which is why the check below is not the exact one.
    n.set(KESU_CFG_curr_row_idx_in, 4).set(KESU_CFG_activ_circ_buf_rows_delta, 2).set(KESU_CFG_dma_rd_row_reverse, 1);
    const Read r = read(n, false);
    ASSERT_EQ(r.rc, KESU_SUCCESS);
    const u32 rows[3] = {1, 0, 4};
    for (u32 i = 0; i < 3; i++)
        for (u32 b = 0; b < 8; b++) ASSERT_EQ(r.staged[i * 8 + b], r.mem[rows[i] * S + b]) << i;
}

TEST(ConvReadInput, ChannelSlicesGatheredBackToBack)
{
    // 16 channels of 8 bits (two slices), 2 pixels, slices 24 bytes apart.
    Node n = conv_node(8, 3, 2, 2);
    const u32 S = 64;
    hw_cfg_set_in_row_stride(&n.cfg, &S);
    // The slice stride is in units of 8 bytes, so 3 means 24. A slice holds 2 pixels x 8 channels
    // = 16 bytes, leaving 8 unused bytes before the next.
    n.set(KESU_CFG_chan_slice_stride_in, 3);
    {
        Kesu_Conv_Op op(n.ptr());
        ASSERT_EQ(op.Ci, 16);
        ASSERT_EQ(op.in_chan_slice_first, 1);
    }
    const Read r = read(n);
    ASSERT_EQ(r.rc, KESU_SUCCESS);
    // For y = 1, s = 1, b = 0, memory byte 64 + 24 = 88 lands at staged byte 32 + 16 = 48.
    for (u32 y = 0; y < 2; y++)
        for (u32 s = 0; s < 2; s++)
            for (u32 b = 0; b < 16; b++) ASSERT_EQ(r.staged[y * 32 + s * 16 + b], r.mem[y * S + s * 24 + b]);
}

TEST(ConvReadInput, SubByteRowsExpand)
{
    // 8 channels of 4 bits (unsigned), 3 pixels: 12 bytes a row expand to 24;
    // a row stride of 0 means rows back to back.
    Node n = conv_node(4, 1, 3, 2);
    const Read r = read(n);
    ASSERT_EQ(r.rc, KESU_SUCCESS);
    // The low half of a byte is the earlier sample: sample 5 of a row is the high half of its byte
    // 2. Samples are unsigned, so the upper four bits of each staged byte are zero.
    for (u32 y = 0; y < 2; y++)
        for (u32 i = 0; i < 24; i++)
            ASSERT_EQ(r.staged[y * 24 + i], (r.mem[y * 12 + i / 2] >> (4 * (i % 2))) & 15) << y << "," << i;
}

TEST(ConvReadInput, ForcePaddingRepeatsFourSixteenBitChannels)
{
    Node n = conv_node(16, 6, 2, 1, MAXPOOL_OP);  // 4 channels
    {
        Kesu_Conv_Op op(n.ptr());
        ASSERT_EQ(op.Ci, 4);
        ASSERT_EQ(op.m_Ci_force_padding, 4);
    }
    const Read r = read(n, false);
    ASSERT_EQ(r.rc, KESU_SUCCESS);
    // A pixel takes 8 bytes in memory and 16 when staged, its four channels written twice: memory
    // byte 8, the start of pixel 1, appears at staged bytes 16 and 24.
    for (u32 x = 0; x < 2; x++)
        for (u32 b = 0; b < 8; b++) {
            EXPECT_EQ(r.staged[x * 16 + b], r.mem[x * 8 + b]);
            EXPECT_EQ(r.staged[x * 16 + 8 + b], r.mem[x * 8 + b]);
        }
}

TEST(ConvReadInput, LoopedBackInputIsCopied)
{
    Node n = conv_node(8, 1, 2, 2);
    tensor_sizes_bytes_t sz;
    ASSERT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
    Kesu_Conv_Op op(n.ptr());
    std::vector<u8> loop(32);
    for (size_t i = 0; i < loop.size(); i++) loop[i] = static_cast<u8>(i * 3);
    std::vector<u8> staged(kesu_conv_input_staging_size(op), 0);
    gb::RecordingPort port;
    Kesu_TensorOperandIO io(port);
    io.set_loopback_input(loop.data());
    ASSERT_EQ(io.read_input(op, staged.data()), KESU_SUCCESS);
    // The node was given no input address; the data must come from the loop-back buffer alone,
    // with no access through the port.
    EXPECT_TRUE(port.log.empty());
    EXPECT_EQ(std::vector<u8>(staged.begin(), staged.begin() + 32), loop);
}

TEST(ConvReadInput, CompressedInputReadsAsItsPlainTwin)
{
    struct Case {
        const char *name;
        u32 ci_code, X, S, slice_stride_units;
    } cases[] = {
        {"one stream per row", 1, 3, 64, 0},
        {"one stream per channel slice", 3, 2, 64, 4},
    };
    opt::rng g(17);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const u32 Y = 2;
        Node plain = conv_node(8, c.ci_code, c.X, Y);
        hw_cfg_set_in_row_stride(&plain.cfg, &c.S);
        plain.set(KESU_CFG_chan_slice_stride_in, c.slice_stride_units);
        Kesu_Conv_Op shape(plain.ptr());
        // The number of streams in a row follows the operator's own layout decision: 1 in the
        // first case, 16 / 8 = 2 in the second.
        const u32 slices = shape.in_chan_slice_first && !shape.sub_slice_mode ? shape.Ci / 8 : 1;
        const u32 unit = slices > 1 ? c.X * 8 : c.X * shape.Ci;  // plain bytes of one stream
        const u32 unit_stride = slices > 1 ? c.slice_stride_units * 8 : c.S;

        // Memory images: plain units at their places, and each unit compressed in place.
        std::vector<u8> image(size_t(c.S) * Y, 0), packed(size_t(c.S) * Y, 0);
        for (u32 y = 0; y < Y; y++)
            for (u32 s = 0; s < slices; s++) {
                std::vector<u8> data(unit);
                // About two thirds of the bytes are zero, so the streams shrink enough to fit
                // their stride, which is asserted below.
                for (auto &b : data) b = g() % 3 == 0 ? static_cast<u8>(g()) : 0;
                const size_t at = size_t(y) * c.S + size_t(s) * unit_stride;
                std::copy(data.begin(), data.end(), image.begin() + at);
                // The encoder is fed blocks of 32 bytes, so units of 24 and 16 bytes are both
                // padded to 32 with zeros. The buffer allows 33 stream bytes per block.
                data.resize((unit + 31) / 32 * 32, 0);
                BFMC_v3_Compression enc;
                std::vector<u8> stream(data.size() / 32 * 33);
                size_t n = 0;
                for (size_t b = 0; b < data.size(); b += 32)
                    n += enc.compress_bitfield_masking_v3(data.data() + b, 32, 8, stream.data() + n, 0, 0, {0});
                ASSERT_LE(n, unit_stride);
                std::copy(stream.begin(), stream.begin() + n, packed.begin() + at);
            }

        auto stage = [&](Node n, const std::vector<u8> &mem) {
            tensor_sizes_bytes_t sz;
            EXPECT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
            gb::Harness h(3);
            gb::Region &in = h.add("input", sz.inSize);
            // The footprint can end before the last row's full stride, so the copy is clipped to
            // the smaller of the two sizes.
            std::copy(mem.begin(), mem.begin() + std::min(mem.size(), in.size()), in.base());
            hw_cfg_set_in_addr(&n.cfg, in.addr());
            Kesu_Conv_Op op(n.ptr());
            std::vector<u8> staged(kesu_conv_input_staging_size(op), 0);
            Kesu_TensorOperandIO io(h.port);
            EXPECT_EQ(io.read_input(op, staged.data()), KESU_SUCCESS);
            h.expect_within({{&in, false}});
            return staged;
        };
        // The twins differ only in the decompression flag; strides and shape stay equal, so their
        // staged bytes must match in full.
        Node compressed = plain;
        compressed.set(KESU_CFG_act_decmprs_en, 1);
        EXPECT_EQ(stage(compressed, packed), stage(plain, image));
    }
}

TEST(ConvReadInput, BiasesOfTheKeptChannels)
{
    // 16 kernels of which 3 are padding, weights stored row-major: the
    // operator computes 13 channels and memory holds their 13 biases.
    Node n = conv_node(8, 1, 2, 1);
    n.set(KESU_CFG_num_kernels, 1).set(KESU_CFG_co_m_padding, 3);
    set_cfg_weight_interleave_dis(&n.cfg, 1);
    hw_cfg_set_bias_en(&n.cfg);
    tensor_sizes_bytes_t sz;
    {
        opt::StdoutCapture quiet;  // the decoder's padding lines
        ASSERT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
    }
    ASSERT_EQ(sz.biasSize, 4u * 13);
    gb::Harness h(4);
    gb::Region &bias = h.add("bias", sz.biasSize);
    ASSERT_EQ(hw_cfg_set_bias_addr(&n.cfg, bias.addr()), HAL_SUCCESS);
    Kesu_Conv_Op op(n.ptr());
    ASSERT_EQ(op.Co, 13);
    // The biases start `m_bias_tcm_offset` bytes into the staging buffer, so it needs that room on
    // top of the 52 bytes for 13 biases of 4 bytes.
    std::vector<u8> staged(4 * 13 + op.m_bias_tcm_offset, 0xEE), scales(staged.size());
    Kesu_TensorOperandIO io(h.port);
    ASSERT_EQ(io.read_bias_scales(op, staged.data(), scales.data()), KESU_SUCCESS);
    h.expect_exact({{&bias, false}});
    const u8 *b = staged.data() + op.m_bias_tcm_offset;
    EXPECT_EQ(std::vector<u8>(b, b + 52), std::vector<u8>(bias.base(), bias.base() + 52));
}

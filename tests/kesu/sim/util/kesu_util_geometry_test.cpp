// Width codes, skip counts and tensor sizes: tables of hand-worked cases.
#include <gtest/gtest.h>

#include <string>

#include "kesu_util.h"

namespace {

// Channel codes of the in_channels field.
constexpr u16 kChannels4 = 6;   // even: 6 / 2 + 1
// Integer division gives 3 / 2 = 1, so the code stands for 8 * 2 = 16 channels.
constexpr u16 kChannels16 = 3;  // odd: 8 * (3 / 2 + 1)

// The arguments run input, weight, output, unlike width_word, which takes the weight code last.
// The other fields keep the values the struct starts with, and the circular-buffer test counts on
// the start row and the packed flag being zero there.
Kesu_Util_Node_Fields node(u8 type, u8 in_code, u8 wgt_code, u8 out_code)
{
    Kesu_Util_Node_Fields f;
    f.operationType = type;
    f.inputBitWidth = in_code;
    f.weightBitWidth = wgt_code;
    f.outputBitWidth = out_code;
    return f;
}

// Packs three 3-bit codes: input in bits 0 to 2, output in bits 3 to 5, weight in bits 6 to 8.
// Codes are not masked, so a value above 7 would spill into the next field. Input 3, output 3 and
// weight 2 give 3 + 24 + 128 = 155.
u16 width_word(u8 in_code, u8 out_code, u8 wgt_code)
{
    return static_cast<u16>(in_code | (out_code << 3) | (wgt_code << 6));
}

TEST(KesuUtilWidth, DecodesEveryCodeOutOfWidthOrder)
{
    // The index is the code. Codes do not grow with the width: code 1 is 6 bits but code 2 is 4,
    // so comparing codes does not compare widths.
    const u8 expected[8] = {3, 6, 4, 8, 16, 32, 10, 12};
    for (u8 code = 0; code < 8; ++code) EXPECT_EQ(Kesu_Util::decode_hw_cfg_bit_width(code), expected[code]) << int(code);
    // Codes past the table must give 0. Masking to three bits instead would turn 8 into code 0 and
    // report 3 bits.
    EXPECT_EQ(Kesu_Util::decode_hw_cfg_bit_width(8), 0);
    EXPECT_EQ(Kesu_Util::decode_hw_cfg_bit_width(255), 0);
}

TEST(KesuUtilWidth, DecodesChannelCodes)
{
    EXPECT_EQ(Kesu_Util::decode_in_channels(0), 1u);
    EXPECT_EQ(Kesu_Util::decode_in_channels(kChannels4), 4u);
    EXPECT_EQ(Kesu_Util::decode_in_channels(1), 8u);
    EXPECT_EQ(Kesu_Util::decode_in_channels(kChannels16), 16u);
    // The largest nine-bit code is odd: 8 * (511 / 2 + 1) = 8 * 256 = 2048.
    EXPECT_EQ(Kesu_Util::decode_in_channels(511), 2048u);
}

TEST(KesuUtilSkip, InputSkipShiftPerOperationFamily)
{
    struct Case {
        u8 in, wgt, out, type, expect;
    };
    // The expected value is a left shift for the skip count: 1 where a width that matters to the
    // operation is 3 or 4 bits, so that a count stands for pairs of samples. This overload takes
    // real widths, which is why 6 bits gives 0 in the last row.
    const Case cases[] = {
        {8, 4, 8, GEMM_V2_OP, 1},           // matrix: weights count
        {8, 8, 8, GEMM_V2_OP, 0},
        {8, 4, 8, CONV_OP, 0},              // convolution: only the input width
        {4, 8, 8, CONV_OP, 1},
        {3, 8, 8, CV_ROTATION_OP, 1},
        {8, 4, 8, DIRECT_POST_PROC_OP, 1},  // 14 follows the matrix rule
        {8, 8, 3, DIRECT_POST_PROC_OP, 0},
        {8, 8, 3, ELEMENTWISE_ADD, 1},      // element-wise: any operand
        {8, 8, 3, ELEMENTWISE_MAX, 1},
        {16, 8, 8, GEMM_DIAG_WGT_OP, 0},
        {8, 3, 8, ROW_WISE_DOT_PRODUCT, 1},
        {8, 3, 8, 40, 1},                   // types of 20 or more: matrix rule
        {8, 8, 4, 63, 0},
        {6, 8, 8, ELEMENTWISE_MUL, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Kesu_Util::get_in_skip_cnt_lshift(c.in, c.wgt, c.out, c.type), c.expect)
            << int(c.in) << "/" << int(c.wgt) << "/" << int(c.out) << " type " << int(c.type);
    }
}

// This overload takes the packed word of codes, and its answer for 6 bits differs from that of the
// overload taking real widths. A caller that swaps one for the other changes the skip of 6-bit
// tensors.
TEST(KesuUtilSkip, WidthWordRulesUseCodes)
{
    // The input rule applies to 1 << code: the 6-bit code 1 counts as narrow.
    EXPECT_EQ(Kesu_Util::get_in_skip_cnt_lshift(width_word(SIX_BITS, EIGHT_BITS, EIGHT_BITS), CONV_OP), 1);
    EXPECT_EQ(Kesu_Util::get_in_skip_cnt_lshift(width_word(EIGHT_BITS, EIGHT_BITS, FOUR_BITS), GEMM_V2_OP), 1);
    EXPECT_EQ(Kesu_Util::get_in_skip_cnt_lshift(width_word(EIGHT_BITS, EIGHT_BITS, FOUR_BITS), CONV_OP), 0);
    // Ten, twelve and sixteen bits are codes 6, 7 and 4, so 1 << code gives 64, 128 and 16, none
    // of them narrow.
    EXPECT_EQ(Kesu_Util::get_in_skip_cnt_lshift(width_word(TEN_BITS, TWELVE_BITS, SIXTEEN_BITS), ELEMENTWISE_SUB), 0);
    EXPECT_EQ(Kesu_Util::get_in_skip_cnt_lshift(width_word(EIGHT_BITS, THREE_BITS, EIGHT_BITS), ELEMENTWISE_SUB), 1);

    // Output shift: element-wise only, exactly 4 bits only.
    EXPECT_EQ(Kesu_Util::get_out_skip_cnt_lshift(width_word(EIGHT_BITS, THREE_BITS, EIGHT_BITS), ELEMENTWISE_ADD), 0);
    // Four bits is code 2, and 1 << 2 is 4. Three bits is code 0, which gives 1 and so misses the
    // exact match.
    EXPECT_EQ(Kesu_Util::get_out_skip_cnt_lshift(width_word(EIGHT_BITS, FOUR_BITS, EIGHT_BITS), ELEMENTWISE_ADD), 1);
    // An operand other than the output is enough: here the input alone has 4 bits.
    EXPECT_EQ(Kesu_Util::get_out_skip_cnt_lshift(width_word(FOUR_BITS, EIGHT_BITS, EIGHT_BITS), ELEMENTWISE_MIN), 1);
    EXPECT_EQ(Kesu_Util::get_out_skip_cnt_lshift(width_word(EIGHT_BITS, EIGHT_BITS, FOUR_BITS), GEMM_DIAG_WGT_OP), 1);
    EXPECT_EQ(Kesu_Util::get_out_skip_cnt_lshift(width_word(FOUR_BITS, FOUR_BITS, FOUR_BITS), GEMM_V2_OP), 0);
    EXPECT_EQ(Kesu_Util::get_out_skip_cnt_lshift(width_word(FOUR_BITS, FOUR_BITS, FOUR_BITS), CONV_OP), 0);
}

TEST(KesuUtilSkip, FrontAndBackInputSkipInBytes)
{
    struct Case {
        const char *what;
        Kesu_Util_Node_Fields cfg;
        u32 front, back;
    };
    // The node is taken by value, so each table row changes its own copy.
    auto with = [](Kesu_Util_Node_Fields f, u16 ch, u8 front, u8 back) {
        f.in_channels = ch;
        f.front_skip_cnt_in = front;
        f.back_skip_cnt_in = back;
        return f;
    };
    // With a full slice or more of channels, a convolution's front count is in slices: 8 samples
    // at 8 bits or 4 at 16 bits, both 8 bytes. Below that it counts samples, or pairs when narrow:
    // 3 pairs of 4 bits are 3 bytes. The back count gives 0 for convolutions. One pair of 3-bit
    // samples is 6 bits, expected as 1 byte for a convolution but 0 for element-wise, where 3
    // pairs, 18 bits, give 2.
    const Case cases[] = {
        {"conv 16ch 8-bit count 1", with(node(CONV_OP, EIGHT_BITS, EIGHT_BITS, EIGHT_BITS), kChannels16, 1, 5), 8, 0},
        {"conv 16ch 8-bit count 0", with(node(CONV_OP, EIGHT_BITS, EIGHT_BITS, EIGHT_BITS), kChannels16, 0, 0), 0, 0},
        {"conv 4ch 4-bit count 3", with(node(CONV_OP, FOUR_BITS, EIGHT_BITS, EIGHT_BITS), kChannels4, 3, 3), 3, 0},
        {"conv 4ch 3-bit count 1", with(node(CONV_OP, THREE_BITS, EIGHT_BITS, EIGHT_BITS), kChannels4, 1, 0), 1, 0},
        {"eltwise 3-bit count 1", with(node(ELEMENTWISE_ADD, THREE_BITS, EIGHT_BITS, EIGHT_BITS), 0, 1, 1), 0, 0},
        {"eltwise 3-bit count 3", with(node(ELEMENTWISE_ADD, THREE_BITS, EIGHT_BITS, EIGHT_BITS), 0, 3, 2), 2, 1},
        {"gemm 16-bit count 5", with(node(GEMM_V2_OP, SIXTEEN_BITS, EIGHT_BITS, EIGHT_BITS), 0, 5, 15), 10, 30},
        {"gemm 8-bit in 4-bit wgt", with(node(GEMM_V2_OP, EIGHT_BITS, FOUR_BITS, EIGHT_BITS), 0, 3, 1), 6, 2},
        {"conv 4ch 16-bit (slice of 4)", with(node(CONV_OP, SIXTEEN_BITS, EIGHT_BITS, EIGHT_BITS), kChannels4, 1, 0), 8, 0},
        {"conv 3ch 16-bit count 3", with(node(CONV_OP, SIXTEEN_BITS, EIGHT_BITS, EIGHT_BITS), 4, 3, 0), 6, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Kesu_Util::get_front_skip_cnt_in(c.cfg), c.front) << c.what;
        EXPECT_EQ(Kesu_Util::get_back_skip_cnt_in(c.cfg), c.back) << c.what;
    }
}

// Sixteen channels at 8 bits make two slices, where the front count may be 0 or 1. A count of 2
// must return the error value and not a byte count.
TEST(KesuUtilSkip, SlicedInputRefusesAFrontSkipAboveOneUnit)
{
    Kesu_Util_Node_Fields f = node(CONV_OP, EIGHT_BITS, EIGHT_BITS, EIGHT_BITS);
    f.in_channels = kChannels16;
    f.front_skip_cnt_in = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Kesu_Util::get_front_skip_cnt_in(f), KESU_UTIL_BAD_SIZE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ZUDE: ERROR: get_front_skip_cnt_in:520 Conv front_skip_cnt_in is greater than given 2 \n\n");
}

TEST(KesuUtilSize, MatrixSize)
{
    struct Case {
        u32 rows, cols;
        u16 bits;
        u32 stride;
        u8 skip;
        u32 expect;
    };
    // The size is the last row's bytes plus rows - 1 steps, where a step is the larger of stride
    // and row. For 3 rows of 10 4-bit samples a row is 5 bytes, so stride 16 gives 5 + 32 = 37,
    // while stride 4 is too small and gives 3 * 5 = 15. Zero rows must give 0 before rows - 1 can
    // wrap.
    const Case cases[] = {
        {3, 10, 4, 16, 0, 37},     // 5 + 16 * 2
        {3, 10, 4, 4, 0, 15},      // stride not larger than a row
        {3, 10, 4, 0, 0, 15},      // packed rows
        {1, 5, 3, 0, 0, 2},        // 15 bits
        {2, 5, 3, 8, 0, 10},
        {4, 8, 8, 16, 2, 6 + 48},  // skipped bytes shorten every row
        {2, 4, 8, 0, 4, 0},        // the skip takes the whole row
        {0, 10, 8, 16, 0, 0},
        {2, 3, 32, 100, 0, 112},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Kesu_Util::get_matrix_size(c.rows, c.cols, c.bits, c.stride, c.skip), c.expect)
            << c.rows << "x" << c.cols << "x" << c.bits << " stride " << c.stride << " skip " << int(c.skip);
    }
}

TEST(KesuUtilSize, MatrixSizeRefusesWrapsAndOversizes)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(Kesu_Util::get_matrix_size(2, 4, 8, 0, 5), KESU_UTIL_BAD_SIZE);     // skip beyond the row
    // The true size is 2^16 * 2^16 * 4 = 2^34 bytes, whose low 32 bits are 0. Without the check a
    // huge matrix would pass as an empty one.
    EXPECT_EQ(Kesu_Util::get_matrix_size(0x10000, 0x10000, 32, 0, 0), KESU_UTIL_BAD_SIZE);
    EXPECT_EQ(Kesu_Util::get_matrix_size(3, 1, 8, 0xFFFFFFF0u, 0), KESU_UTIL_BAD_SIZE);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ZUDE: ERROR: get_matrix_size:"), std::string::npos);
    // Large but representable.
    EXPECT_EQ(Kesu_Util::get_matrix_size(2, 8, 8, 0x7FFFFFF0u, 0), 0x7FFFFFF0u + 8);
}

TEST(KesuUtilSize, ConvolutionLastOutputRow)
{
    struct Case {
        const char *what;
        u8 out_code;
        u8 channel_first;
        u16 slice_stride;  // 8-byte units
        u8 co_m_padding;
        u32 X, ch, expect;
    };
    // Slices hold 8 channels, or 4 at 16 bits. The size is one slice's row plus a stride for each
    // further slice: 10 pixels of 16 channels give 80 + 20 * 8 = 240. A stride below one pixel of
    // a slice is replaced by the slice's row size, as in 40 + 40. Channel-first rows are one bit
    // stream rounded up: 5 * 3 * 3 = 45 bits, 6 bytes.
    const Case cases[] = {
        {"channel-first 8-bit", EIGHT_BITS, 1, 20, 0, 10, 3, 30},
        {"channel-first 3-bit", THREE_BITS, 1, 0, 0, 5, 3, 6},               // 45 bits
        {"two slices at a stride", EIGHT_BITS, 0, 20, 0, 10, 16, 80 + 160},
        {"two slices back to back", EIGHT_BITS, 0, 0, 0, 10, 16, 80 + 80},
        {"one full slice", EIGHT_BITS, 0, 20, 0, 10, 8, 80},
        {"one slice, padded", EIGHT_BITS, 0, 20, 2, 10, 8, 80},
        {"part of a slice", EIGHT_BITS, 0, 20, 0, 10, 4, 40},
        {"16-bit slices of 4", SIXTEEN_BITS, 0, 1, 0, 5, 8, 40 + 8},          // stride equals one pixel
        {"16-bit stride below a pixel", SIXTEEN_BITS, 0, 0, 0, 5, 8, 40 + 40},
        {"4-bit back to back", FOUR_BITS, 0, 0, 0, 3, 16, 12 + 12},
        {"4-bit stride of one pixel", FOUR_BITS, 0, 1, 0, 3, 24, 12 + 8 * 2},
        {"32-bit three slices", THIRTY_TWO_BITS, 0, 64, 0, 2, 24, 64 + 512 * 2},
    };
    for (const auto &c : cases) {
        Kesu_Util_Node_Fields f = node(CONV_OP, EIGHT_BITS, EIGHT_BITS, c.out_code);
        f.channel_first_out_en = c.channel_first;
        f.chan_slice_stride_out = c.slice_stride;
        f.co_m_padding = c.co_m_padding;
        EXPECT_EQ(get_conv_last_out_row_size(f, c.X, c.ch), c.expect) << c.what;
    }

    Kesu_Util_Node_Fields f = node(CONV_OP, EIGHT_BITS, EIGHT_BITS, THIRTY_TWO_BITS);
    f.channel_first_out_en = 1;
    testing::internal::CaptureStdout();
    // The bit count is near 2^69, so it overflows even 64-bit arithmetic.
    EXPECT_EQ(get_conv_last_out_row_size(f, 0xFFFFFFFFu, 0xFFFFFFFFu), KESU_UTIL_BAD_SIZE);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ZUDE: ERROR: get_conv_last_out_row_size:"),
              std::string::npos);
}

TEST(KesuUtilSize, SliceStrideAndCircularDelta)
{
    Kesu_Util_Node_Fields f = node(CONV_OP, EIGHT_BITS, EIGHT_BITS, EIGHT_BITS);
    f.chan_slice_stride_in = 0x1FFF;
    // The field counts 8-byte units: 8191 * 8 = 65528. The arguments 7 and 9 do not enter the
    // expected value.
    EXPECT_EQ(Kesu_Util::get_conv_slice_stride_in(f, 7, 9), 0x1FFFu * 8);

    // The delta is rebuilt as (high part << 1) | low bit, here 255 * 2 + 1 = 511. The same node is
    // changed step by step from here on, so the order of the checks matters.
    f.out_circ_buf_rows_delta_bit0 = 1;
    f.out_circ_buf_rows_delta_bit1to8 = 0xFF;  // delta 511
    EXPECT_EQ(Kesu_Util::get_conv_out_circ_buf_row_delta(f, 4), 0);  // no start row, not packed
    f.packed_row_wr = 1;
    EXPECT_EQ(Kesu_Util::get_conv_out_circ_buf_row_delta(f, 1), 0);  // packed, a single row
    EXPECT_EQ(Kesu_Util::get_conv_out_circ_buf_row_delta(f, 2), 511);
    f.packed_row_wr = 0;
    f.curr_row_idx_out = 3;
    f.out_circ_buf_rows_delta_bit0 = 0;
    f.out_circ_buf_rows_delta_bit1to8 = 5;
    // A nonzero start row makes the delta count even for one unpacked row: 5 * 2 + 0 = 10.
    EXPECT_EQ(Kesu_Util::get_conv_out_circ_buf_row_delta(f, 1), 10);
    // Start row and delta are still set, so the 0 comes from the operation type alone.
    for (u8 type : {CV_FLIP_OP, CV_SCALING_OP, CV_ROTATION_OP}) {
        f.operationType = type;
        EXPECT_EQ(Kesu_Util::get_conv_out_circ_buf_row_delta(f, 1), 0);
    }
    f.operationType = GEMM_V2_OP;
    EXPECT_EQ(Kesu_Util::get_conv_out_circ_buf_row_delta(f, 1), 10);
}

}  // namespace

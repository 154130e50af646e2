// Sub-byte packing, weight interleaving and the layout utilities: known answers,
// round trips, and a bit-by-bit reference of the packed stream.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kesu_interface.h"
#include "kesu_util.h"

namespace {

// Reference packer: sample i occupies stream bits i*w .. i*w+w-1, LSB first.
std::vector<u8> reference_pack(const std::vector<u32> &samples, u32 w)
{
    // Rounded up to whole bytes, and zeroed because the loop only sets bits. Three 3-bit samples
    // are 9 bits and take 2 bytes.
    std::vector<u8> out((samples.size() * w + 7) / 8, 0);
    for (size_t i = 0; i < samples.size(); ++i) {
        for (u32 b = 0; b < w; ++b) {
            if ((samples[i] >> b) & 1) {
                // The stream position runs on across byte borders. In {7, 0, 5} at width 3, sample
                // 2 starts at bit 6, so its bits 0 and 2 land on stream bits 6 and 8: bytes 0x47,
                // 0x01.
                const size_t k = i * w + b;
                out[k / 8] |= static_cast<u8>(1u << (k % 8));
            }
        }
    }
    return out;
}

// Expanded form: one byte per sample up to 8 bits, one 16-bit word up to 16.
std::vector<u8> expand(const std::vector<u32> &samples, u32 w)
{
    // Callers pass widths up to 16 only; a wider sample would lose its high bits in the 16-bit
    // word below.
    const size_t e = w <= 8 ? 1 : 2;
    std::vector<u8> out(samples.size() * e);
    for (size_t i = 0; i < samples.size(); ++i) {
        const u16 v = static_cast<u16>(samples[i]);
        // For one-byte samples this copies the first byte of the word, which is the low one on a
        // little-endian host.
        std::memcpy(out.data() + i * e, &v, e);
    }
    return out;
}

TEST(KesuPack, KnownAnswers)
{
    // The 0xEE fill marks bytes the packer has not touched, so a write past the stream shows up.
    u8 out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const u8 four[] = {1, 2, 3};
    Kesu_Interface::pack_unaligned_data(4, 3, four, out);
    // The first sample goes in the low nibble: 1 | 2 << 4 = 0x21. The last byte is written whole,
    // its unused high nibble cleared to 0, which is why 0x03 follows and not 0xE3.
    EXPECT_EQ(out[0], 0x21);
    EXPECT_EQ(out[1], 0x03);
    EXPECT_EQ(out[2], 0xEE);

    const u8 three[] = {7, 0, 5};
    std::memset(out, 0xEE, sizeof out);
    Kesu_Interface::pack_unaligned_data(3, 3, three, out);
    EXPECT_EQ(out[0], 0x47);
    EXPECT_EQ(out[1], 0x01);
    EXPECT_EQ(out[2], 0xEE);

    // The stream is 0x3FF | 1 << 10 = 0x7FF, stored low byte first as FF 07 00. The third byte is
    // all zero but still belongs to the 20 bits.
    const u16 ten[] = {0x3FF, 0x001};
    std::memset(out, 0xEE, sizeof out);
    Kesu_Interface::pack_unaligned_data(10, 2, ten, out);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0x07);
    EXPECT_EQ(out[2], 0x00);
    EXPECT_EQ(out[3], 0xEE);  // 20 bits: exactly 3 bytes written

    // Samples are masked to their width.
    const u8 dirty[] = {0xF1, 0x32};
    Kesu_Interface::pack_unaligned_data(4, 2, dirty, out);
    EXPECT_EQ(out[0], 0x21);

    u8 packed[2] = {0x21, 0x03};
    u8 expanded[3];
    // The values 1, 2 and 3 have bit 3 clear, so sign extension leaves them alone. The 0x0F below
    // has it set and becomes -1, 0xFF, when read as signed.
    Kesu_Util::unpack_unaligned_data(4, 3, packed, expanded, true);
    EXPECT_EQ(expanded[0], 1);
    EXPECT_EQ(expanded[1], 2);
    EXPECT_EQ(expanded[2], 3);
    u8 neg = 0x0F, one;
    Kesu_Util::unpack_unaligned_data(4, 1, &neg, &one, true);
    EXPECT_EQ(one, 0xFF);
    Kesu_Util::unpack_unaligned_data(4, 1, &neg, &one, false);
    EXPECT_EQ(one, 0x0F);
}

TEST(KesuPack, RoundTripsEveryWidthFrom3To32)
{
    std::mt19937 rng(2024);
    for (u32 w = 3; w <= 32; ++w) {
        SCOPED_TRACE("width " + std::to_string(w));
        // Eight samples end on a byte border at any width, while the other counts leave a
        // part-filled last byte at many widths. One sample tests the tail with no full group
        // before it.
        for (u32 n : {1u, 2u, 7u, 8u, 33u, 100u}) {
            std::vector<u32> samples(n);
            // Shifting a 32-bit value by 32 is undefined, so the full mask is a case of its own.
            for (auto &s : samples) s = rng() & (w >= 32 ? 0xFFFFFFFFu : ((1u << w) - 1));
            // Widths 8 and 16 are already whole bytes and need no packing. For them the packer
            // must write nothing at all.
            const bool packs = (w < 8) || (w >= 9 && w <= 15);
            const size_t packed_bytes = (size_t(n) * w + 7) / 8;

            if (w <= 16) {
                const std::vector<u8> in = expand(samples, w);
                // Four spare bytes past the stream catch an overrun.
                std::vector<u8> out(packed_bytes + 4, 0xEE);
                Kesu_Interface::pack_unaligned_data(static_cast<u8>(w), n, in.data(), out.data());
                if (packs) {
                    const std::vector<u8> ref = reference_pack(samples, w);
                    ASSERT_TRUE(std::equal(ref.begin(), ref.end(), out.begin())) << "n " << n;
                    for (size_t i = packed_bytes; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "wrote past the stream";
                } else {
                    for (u8 b : out) ASSERT_EQ(b, 0xEE) << "whole-byte widths are copied by the caller";
                }
            }

            // Expand from a heap block of exactly the stream's size, so a reader
            // that runs past it is caught by the address sanitizer.
            const std::vector<u8> stream = reference_pack(samples, w);
            const auto exact = std::make_unique<u8[]>(stream.size());
            std::memcpy(exact.get(), stream.data(), stream.size());
            const size_t e = w <= 8 ? 1 : 2;
            for (bool is_signed : {false, true}) {
                // Room for two bytes per sample plus a guard, whatever the width. Widths above 16
                // must leave the whole buffer as filled.
                std::vector<u8> back(n * 2 + 4, 0xEE);
                Kesu_Util::unpack_unaligned_data(static_cast<u8>(w), n, exact.get(), back.data(), is_signed);
                if (w > 16) {
                    for (u8 b : back) ASSERT_EQ(b, 0xEE);
                    continue;
                }
                for (u32 i = 0; i < n; ++i) {
                    // Zeroed first because a one-byte sample fills only part of it.
                    u16 got = 0;
                    std::memcpy(&got, back.data() + i * e, e);
                    u32 want = samples[i];
                    // Repeats the sign bit upwards: at width 4, 0xF | ~0xF is all ones, which the
                    // next line cuts to 0xFF. The width is at most 16 here, so the shift is
                    // defined.
                    if (is_signed && ((want >> (w - 1)) & 1)) want |= ~((1u << w) - 1);
                    want &= (e == 1 ? 0xFFu : 0xFFFFu);
                    ASSERT_EQ(got, want) << "sample " << i << (is_signed ? " signed" : " unsigned");
                }
                ASSERT_EQ(back[n * e], 0xEE);
            }
        }
    }
}

TEST(KesuPack, TruncateToFinalWidth)
{
    u8 b = 0x1C;
    // The arguments after the buffer are container bits, final bits, signed flag and sample count.
    // The low nibble of 0x1C is 0xC with its top bit set, so the signed result is 0xFC and the
    // unsigned one 0x0C. Equal widths leave the value as it is.
    Kesu_Util::truncate_to_final_bitwidth(&b, 8, 4, 1, 1);
    EXPECT_EQ(b, 0xFC);
    b = 0x1C;
    Kesu_Util::truncate_to_final_bitwidth(&b, 8, 4, 0, 1);
    EXPECT_EQ(b, 0x0C);
    b = 0x1C;
    Kesu_Util::truncate_to_final_bitwidth(&b, 8, 8, 1, 1);
    EXPECT_EQ(b, 0x1C);

    // In 3 bits 0x04 is -4 and becomes 0xFC, 0x03 stays 3, and 0xFF is -1 before and after.
    u8 three[3] = {0x04, 0x03, 0xFF};
    Kesu_Util::truncate_to_final_bitwidth(three, 8, 3, 1, 3);
    EXPECT_EQ(three[0], 0xFC);
    EXPECT_EQ(three[1], 0x03);
    EXPECT_EQ(three[2], 0xFF);

    u16 words[3] = {0x0A00, 0x01FF, 0x1234};
    Kesu_Util::truncate_to_final_bitwidth(words, 16, 10, 1, 2);
    EXPECT_EQ(words[0], 0xFE00);  // 10-bit 0x200 is -512
    EXPECT_EQ(words[1], 0x01FF);
    EXPECT_EQ(words[2], 0x1234);  // beyond n: untouched
    // Works on the 0xFE00 left by the call above: its low 12 bits are 0xE00.
    Kesu_Util::truncate_to_final_bitwidth(words, 16, 12, 0, 1);
    EXPECT_EQ(words[0], 0x0E00);
    u16 w16 = 0xFFFF;
    Kesu_Util::truncate_to_final_bitwidth(&w16, 16, 16, 1, 1);
    EXPECT_EQ(w16, 0xFFFF);
}

// ---------------------------------------------------------------------------
// Weight interleaving
// ---------------------------------------------------------------------------

TEST(KesuInterleave, EightBitImageIsChunksOfEightBytesRowByRow)
{
    const u32 rows = 8, cols = 16;
    std::vector<u8> rowmajor(rows * cols);
    // The values 0 to 127 are all different, so a byte in the wrong place cannot match by chance.
    for (u32 r = 0; r < rows; ++r)
        for (u32 c = 0; c < cols; ++c) rowmajor[r * cols + c] = static_cast<u8>(r * 16 + c);
    std::vector<u8> image(rows * cols);
    ASSERT_EQ(Kesu_Util::weights_interleave(rowmajor.data(), image.data(), rows, cols, 8), 0);
    // Each run of 8 columns becomes a 64-byte block holding 8 bytes of every row in turn. For k =
    // 1, r = 2, b = 3 the byte at 64 + 16 + 3 = 83 must be 32 + 8 + 3 = 43, row 2, column 11.
    for (u32 k = 0; k < 2; ++k)
        for (u32 r = 0; r < rows; ++r)
            for (u32 b = 0; b < 8; ++b) EXPECT_EQ(image[k * 64 + r * 8 + b], r * 16 + k * 8 + b);

    std::vector<u8> back(rows * cols, 0);
    // The last argument is the distance between groups in bytes: one group of 8 rows of 16 bytes
    // is 128.
    ASSERT_EQ(Kesu_Util::weights_deinterleave(image.data(), back.data(), rows, cols, 8, 128), 0);
    EXPECT_EQ(back, rowmajor);
}

TEST(KesuInterleave, RoundTripsEveryWeightWidthWithAGroupStride)
{
    std::mt19937 rng(7);
    for (u16 w : {3, 4, 6, 8, 10, 12, 16, 32}) {
        SCOPED_TRACE("width " + std::to_string(w));
        // Rows are interleaved in groups of 16 for widths up to 4 bits and of 8 above that. The
        // row count must be a multiple of this.
        const u32 G = w <= 4 ? 16 : 8;
        const u32 rows = 3 * G, cols = 16;  // rows of 2w bytes: whole chunks
        const u32 R = cols * w / 8;
        std::vector<u8> rowmajor(size_t(rows) * R);
        for (auto &b : rowmajor) b = static_cast<u8>(rng());
        const u32 group_bytes = G * R;
        std::vector<u8> image(size_t(rows) * R);
        ASSERT_EQ(Kesu_Util::weights_interleave(rowmajor.data(), image.data(), rows, cols, w), 0);
        // A plain copy in both directions would pass the round trip, so the image must differ from
        // its input.
        EXPECT_NE(image, rowmajor);

        // Groups laid out with a gap between them.
        const u32 stride = group_bytes + 24;
        // The gaps hold 0x5A, so a reader that ignores the stride picks up filler from the second
        // group on. At 8 bits a group is 128 bytes and the groups start at 0, 152 and 304.
        std::vector<u8> spaced(size_t(stride) * (rows / G), 0x5A);
        for (u32 g = 0; g < rows / G; ++g)
            std::memcpy(spaced.data() + size_t(g) * stride, image.data() + size_t(g) * group_bytes, group_bytes);
        std::vector<u8> back(rowmajor.size(), 0);
        ASSERT_EQ(Kesu_Util::weights_deinterleave(spaced.data(), back.data(), rows, cols, w, stride), 0);
        EXPECT_EQ(back, rowmajor);
    }
}

TEST(KesuInterleave, RefusesRowCountsThatAreNotWholeGroups)
{
    std::vector<u8> in(16 * 32), out(16 * 32);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Kesu_Util::weights_deinterleave(in.data(), out.data(), 12, 16, 8, 128), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ZUDE: ERROR: weights_deinterleave:65 ROWS or Number of kernels needs to be a multiple of 8, for 8 bit "
              "weights interleaving\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Kesu_Util::weights_interleave(in.data(), out.data(), 8, 16, 4), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ZUDE: ERROR: weights_interleave:138 ROWS or Number of kernels needs to be a multiple of 16, for 4 bit "
              "weights interleaving\n");
    testing::internal::CaptureStdout();
    // Eight rows would suit an 8-row group, so these two calls are refused for their widths, 0 and
    // 7.
    EXPECT_EQ(Kesu_Util::weights_deinterleave(in.data(), out.data(), 8, 16, 0, 128), 1);
    EXPECT_EQ(Kesu_Util::weights_interleave(in.data(), out.data(), 8, 16, 7), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("unsupported weight bit width"), std::string::npos);
}

// ---------------------------------------------------------------------------
// 4-bit remaps, fill, strided copy
// ---------------------------------------------------------------------------

TEST(KesuRemap, FourBitSplitsAndPacks)
{
    const u8 in[] = {0x21, 0xF8};
    u8 out[4];
    // The count is in input bytes, so two bytes fill four outputs, low nibble first. With the
    // signed flag 0x8 and 0xF become 0xF8 and 0xFF.
    Kesu_Util::remap_4bit_acts(out, in, 2, false);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x02);
    EXPECT_EQ(out[2], 0x08);
    EXPECT_EQ(out[3], 0x0F);
    Kesu_Util::remap_4bit_acts(out, in, 2, true);
    EXPECT_EQ(out[2], 0xF8);
    EXPECT_EQ(out[3], 0xFF);

    // Region of 2 rows of 4 samples (2 bytes), rows 3 bytes apart.
    const u8 roi[] = {0x21, 0x43, 0xAA, 0x65, 0x87, 0xBB};
    u8 roi_out[8];
    // Takes rows, samples per row and the row distance in bytes. The bytes 0xAA and 0xBB lie
    // between the rows' data and must not reach the output.
    Kesu_Util::remap_4bit_acts_roi(roi_out, roi, 2, 4, false, 3);
    const u8 want[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, std::memcmp(roi_out, want, 8));

    const s8 wgts[] = {static_cast<s8>(0x9E)};
    s8 wout[2] = {0, 0};
    // The low nibble 0xE is -2 and the high nibble 9 is -7; read unsigned they are 14 and 9. The
    // width is passed as a code, and the 8-bit code below leaves the output alone.
    Kesu_Util::remap_4bit_wgts(wout, wgts, 1, FOUR_BITS, true);
    EXPECT_EQ(wout[0], -2);
    EXPECT_EQ(wout[1], -7);
    Kesu_Util::remap_4bit_wgts(wout, wgts, 1, FOUR_BITS, false);
    EXPECT_EQ(wout[0], 14);
    EXPECT_EQ(wout[1], 9);
    s8 untouched[2] = {42, 42};
    Kesu_Util::remap_4bit_wgts(untouched, wgts, 1, EIGHT_BITS, true);
    EXPECT_EQ(untouched[0], 42);

    // 8-bit samples back to nibbles, in place; an odd last sample is dropped.
    u8 buf[5] = {1, 2, 0xF3, 4, 9};
    // In-place use works because output byte i depends on samples 2i and 2i + 1, which lie at or
    // after it. Samples are cut to 4 bits, so 0xF3 and 4 give 0x43.
    Kesu_Util::remap_8bit_to_4bit(buf, buf, 5);
    EXPECT_EQ(buf[0], 0x21);
    EXPECT_EQ(buf[1], 0x43);
    EXPECT_EQ(buf[2], 0xF3);  // untouched

    // Split then pack is the identity.
    std::vector<u8> bytes(64), split(128), packed(64);
    std::mt19937 rng(1);
    for (auto &b : bytes) b = static_cast<u8>(rng());
    // Sign extension fills the high nibbles, which packing drops again, so the signed flag does
    // not disturb the round trip.
    Kesu_Util::remap_4bit_acts(split.data(), bytes.data(), 64, true);
    Kesu_Util::remap_8bit_to_4bit(packed.data(), split.data(), 128);
    EXPECT_EQ(packed, bytes);
}

TEST(KesuRemap, FillAndStridedCopy)
{
    u8 buf[8];
    std::memset(buf, 0, sizeof buf);
    // The last two arguments are the element count and the element size in bytes. Size 1 uses the
    // low byte of the value, size 2 writes both, low byte first, and size 4 writes nothing.
    Kesu_Util::bufset_var_bw(buf, 0x1234, 3, 1);
    EXPECT_EQ(buf[0], 0x34);
    EXPECT_EQ(buf[2], 0x34);
    EXPECT_EQ(buf[3], 0);
    Kesu_Util::bufset_var_bw(buf, 0x1234, 3, 2);
    const u8 want[] = {0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0, 0};
    EXPECT_EQ(0, std::memcmp(buf, want, 8));
    Kesu_Util::bufset_var_bw(buf, 0xFFFF, 3, 4);
    EXPECT_EQ(0, std::memcmp(buf, want, 8));

    // 3 rows of 2 bytes from a source 4 + 1 bytes apart into a destination 2 + 1 apart.
    u8 src[15];
    for (int i = 0; i < 15; ++i) src[i] = static_cast<u8>(i);
    u8 dst[9];
    std::memset(dst, 0xEE, sizeof dst);
    // Source rows start at 0, 5 and 10, destination rows at 0, 3 and 6. The byte after each
    // destination row keeps its 0xEE, and a negative row count copies nothing.
    Kesu_Interface::copy_matrix(dst, src, 3, 2, 2, 4, 1, 1);
    const u8 want_dst[] = {0, 1, 0xEE, 5, 6, 0xEE, 10, 11, 0xEE};
    EXPECT_EQ(0, std::memcmp(dst, want_dst, 9));
    Kesu_Interface::copy_matrix(dst, src, -1, 2, 2, 4, 1, 1);
    EXPECT_EQ(0, std::memcmp(dst, want_dst, 9));
}

// ---------------------------------------------------------------------------
// Circular arrangement, transpose, row maximum
// ---------------------------------------------------------------------------

TEST(KesuLayout, CircularArrangementRotatesRows)
{
    const u16 in[4][2] = {{0, 1}, {10, 11}, {20, 21}, {30, 31}};
    u16 out[4][2] = {};
    // Input row r goes to output row (r + 3) % 4, so row 0 lands in row 3 and row 1 wraps round to
    // row 0.
    Kesu_Util::circBuffArrange(out, in, 3, 4, 2, 16);
    EXPECT_EQ(out[3][0], 0);
    EXPECT_EQ(out[0][0], 10);
    EXPECT_EQ(out[1][1], 21);
    EXPECT_EQ(out[2][0], 30);
    Kesu_Util::circBuffArrange(out, in, 0, 0, 2, 16);  // no rows: nothing to do
}

TEST(KesuLayout, TransposeOfWholeAndHalfByteSamples)
{
    const u16 m16[] = {1, 2, 3, 4, 5, 6};
    u16 t16[6];
    // Element (r, c) moves to index c * rows + r: the 4 at row 1, column 0 goes to index 1.
    Kesu_Util::matTranspose(m16, t16, 2, 3, 16);
    const u16 want16[] = {1, 4, 2, 5, 3, 6};
    EXPECT_EQ(0, std::memcmp(t16, want16, sizeof want16));

    const u8 m8[] = {1, 2, 3, 4, 5, 6};
    u8 t8[6];
    Kesu_Util::matTranspose(m8, t8, 3, 2, 8);
    const u8 want8[] = {1, 3, 5, 2, 4, 6};
    EXPECT_EQ(0, std::memcmp(t8, want8, 6));

    const u32 m32[] = {7, 8};
    u32 t32[2];
    Kesu_Util::matTranspose(m32, t32, 1, 2, 32);
    EXPECT_EQ(t32[0], 7u);
    EXPECT_EQ(t32[1], 8u);

    // 4 bits: 2 rows of one byte (samples a b / c d) become 2 rows a c / b d.
    const u8 m4[] = {0xBA, 0xDC};
    u8 t4[2];
    // At 4 bits the column count is in bytes, so 1 means two samples. The low nibbles A and C form
    // the first output row, 0xCA, and the high nibbles the second, 0xDB.
    Kesu_Util::matTranspose(m4, t4, 2, 1, 4);
    EXPECT_EQ(t4[0], 0xCA);
    EXPECT_EQ(t4[1], 0xDB);

    // Differential: 4-bit transpose equals expand, 8-bit transpose, pack.
    std::mt19937 rng(11);
    // Odd row counts make the output rows start in the middle of a byte: 3 x 2 bytes are 3 rows of
    // 4 samples and become 4 rows of 3. The reference packs them as one stream with no padding
    // between rows.
    for (auto [rows, cols] : {std::pair<u32, u32>{3, 2}, {5, 4}, {8, 3}, {1, 7}}) {
        std::vector<u8> packed(rows * cols);
        for (auto &b : packed) b = static_cast<u8>(rng());
        std::vector<u8> expanded(rows * cols * 2), transposed(rows * cols * 2), ref(rows * cols), got(rows * cols);
        Kesu_Util::remap_4bit_acts(expanded.data(), packed.data(), rows * cols, false);
        Kesu_Util::matTranspose(expanded.data(), transposed.data(), rows, cols * 2, 8);
        Kesu_Interface::pack_unaligned_data(4, rows * cols * 2, transposed.data(), ref.data());
        Kesu_Util::matTranspose(packed.data(), got.data(), rows, cols, 4);
        EXPECT_EQ(got, ref) << rows << "x" << cols;
    }
}

TEST(KesuLayout, RowMaximum)
{
    const s8 data[] = {-1, -5, 3, 2};
    u8 out[4] = {};
    // The third argument asks for one maximum per row rather than one for the whole matrix, and
    // the last for signed comparison. The rows are {-1, -5} and {3, 2}; read unsigned, -1 is 0xFF
    // and still the largest of its row.
    ASSERT_EQ(Kesu_Util::inline_max_row(data, out, true, 8, 2, 2, true), 0);
    EXPECT_EQ(static_cast<s8>(out[0]), -1);
    EXPECT_EQ(out[1], 3);
    ASSERT_EQ(Kesu_Util::inline_max_row(data, out, true, 8, 2, 2, false), 0);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0x03);
    std::memset(out, 0, sizeof out);
    ASSERT_EQ(Kesu_Util::inline_max_row(data, out, false, 8, 2, 2, true), 0);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 0);  // one maximum only

    const s16 d16[] = {-300, -200, 1000, -32768, 5, 7};
    s16 o16[3];
    ASSERT_EQ(Kesu_Util::inline_max_row(d16, o16, true, 16, 3, 2, true), 0);
    EXPECT_EQ(o16[0], -200);
    EXPECT_EQ(o16[1], 1000);
    EXPECT_EQ(o16[2], 7);
    u16 u16o[1];
    // Read unsigned, -300, -200 and -32768 are 0xFED4, 0xFF38 and 0x8000, so -200 beats 1000.
    ASSERT_EQ(Kesu_Util::inline_max_row(d16, u16o, false, 16, 3, 2, false), 0);
    EXPECT_EQ(u16o[0], 0xFF38);  // -200 read unsigned

    u8 none[2] = {0x5A, 0x5A};
    ASSERT_EQ(Kesu_Util::inline_max_row(data, none, true, 8, 0, 2, true), 0);
    EXPECT_EQ(none[0], 0x5A);

    testing::internal::CaptureStdout();
    // With two rows, the per-row call reports the bad width once for each row, so four calls print
    // five lines. A refused width must also leave the output as it was.
    EXPECT_EQ(Kesu_Util::inline_max_row(data, none, true, 32, 2, 1, true), 1);
    EXPECT_EQ(Kesu_Util::inline_max_row(data, none, false, 32, 2, 1, false), 1);
    EXPECT_EQ(Kesu_Util::inline_max_row(data, none, false, 4, 2, 1, true), 1);
    EXPECT_EQ(Kesu_Util::inline_max_row(data, none, false, 12, 2, 1, false), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ZUDE: ERROR: inline_max_row:1475 Inline max 32 bitwidth not supported \n"
              "ZUDE: ERROR: inline_max_row:1475 Inline max 32 bitwidth not supported \n"
              "ZUDE: ERROR: inline_max_row:1509 Inline max 32 bitwidth not supported \n"
              "ZUDE: ERROR: inline_max_row:1479 Inline max 4 bitwidth not supported \n"
              "ZUDE: ERROR: inline_max_row:1513 Inline max 12 bitwidth not supported\n");
    EXPECT_EQ(none[0], 0x5A);
}

}  // namespace

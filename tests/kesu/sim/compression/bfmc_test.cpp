// BFMC v3: the encoder's known answers, the decoder fed streams built mode by
// mode, the bit-plane transposition, and encode-then-decode round trips at
// every chunk size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "bfmc_v3_compression.h"
#include "bfmc_v3_decompression.h"
#include "codec_test_encoders.h"

using codec_test::SuperFrame;

namespace {

// Compresses block by block and joins the results. The block is 32 bytes, or 64 when transposed,
// since the encoder refuses a transposed block of another size with -1. Bytes after the last whole
// block are left out, so callers pass data in whole blocks to get all of it back.
std::vector<u8> encode(const std::vector<u8> &data, u8 V, bool transpose = false, bool sign = false)
{
    BFMC_v3_Compression enc;
    const int block = transpose ? 64 : 32;
    // The worst case is an all-raw super-frame: one header byte and 32 data bytes, thus 33 per 32
    // or 66 per 64. The extra 66 keeps the buffer non-empty for short input.
    std::vector<u8> out(data.size() / block * 66 + 66);
    int n = 0;
    for (size_t at = 0; at + block <= data.size(); at += block) {
        const int r = enc.compress_bitfield_masking_v3(data.data() + at, block, 8, out.data() + n, sign, transpose,
                                                       {V});
        // Even an all-zero block costs its header byte, so a result of 0 here would mean that
        // nothing was encoded.
        EXPECT_GT(r, 0);
        n += r;
    }
    out.resize(n);
    return out;
}

// Decodes a whole stream fed `chunk` bytes at a time.
std::vector<u8> decode(const std::vector<u8> &stream, size_t chunk, u8 V, bool transpose = false, bool sign = false)
{
    BFMC_v3_Decompression dec;
    // One context serves the whole stream: a chunk may end inside a super-frame, and the next call
    // carries on from what the context holds.
    BFMC_v3_context ctx;
    dec.init_BFMC_v3_decompressor(&ctx, 0, 8, sign, transpose, V);
    // A single zero header byte expands to 32 plain bytes, so the output is sized by the stream
    // length times a factor above that, not by the stream length alone.
    std::vector<u8> out(stream.size() * 64 + 64);
    size_t n = 0;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        const size_t len = std::min(chunk, stream.size() - at);
        const int r = dec.BFMC_v3_decompress_payload_with_transpose(stream.data() + at, static_cast<int>(len),
                                                                     out.data() + n, &ctx);
        EXPECT_GE(r, 0);
        n += static_cast<size_t>(r);
    }
    out.resize(n);
    return out;
}

}  // namespace

TEST(BfmcEncoder, KnownAnswers)
{
    // An empty `stream` marks a case checked by mode and size only. In the second case the modes
    // are 0, 1, 3, 0, two bits each from the low end: 1 << 2 | 3 << 4 = 0x34. Its mask 0x21 has
    // bits 0 and 5 set, for the kept bytes 0x11 and 0x22.
    struct Case {
        const char *name;
        std::vector<u8> data;
        u8 V;
        std::vector<u8> stream;
    } cases[] = {
        {"zero super-frame", std::vector<u8>(32, 0), 0, {0x00}},
        {"masked and raw sub-frames",
         {0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0, 0, 0, 0, 0x22, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         {0x34, 0x21, 0x11, 0x22, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"masked against V", {0x80, 0x80, 0x80, 5, 0x80, 0x80, 0x80, 0x80, 0, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0x80, {0x02, 0x08, 0x05}},
        {"one zero and one V stay raw", {0, 7, 7, 7, 9, 7, 7, 7}, 9, {}},
        {"two zeros are masked", {0, 0, 1, 2, 3, 4, 5, 6}, 9, {}},
        {"a tie masks against zero", {0, 0, 9, 9, 1, 2, 3, 4}, 9, {}},
    };
    BFMC_v3_Compression enc;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stream.empty()) {
            // One sub-frame of interest, the rest zero: check its mode and size.
            std::vector<u8> d(32, 0);
            std::copy(c.data.begin(), c.data.end(), d.begin());
            u8 s1 = 0;
            // The low two bits of the stage 1 header are the mode of sub-frame 0: 1 masks against
            // zero, 2 against V, 3 is raw. The other three sub-frames are zero and add no bytes.
            enc.bfmc_v3_create_stage1_header(d.data(), 32, 8, &s1, {c.V});
            std::vector<u8> out(40);
            const int n = enc.compress_bitfield_masking_v3(d.data(), 32, 8, out.data(), 0, 0, {c.V});
            if (std::string(c.name).find("raw") != std::string::npos) {
                // Dropping one byte only pays for the mask: 1 + 7 equals the 8 raw bytes, so the
                // sub-frame stays raw and the total is 1 + 8 = 9.
                EXPECT_EQ(s1 & 3, 3);
                EXPECT_EQ(n, 9);
            } else if (std::string(c.name).find("tie") != std::string::npos) {
                EXPECT_EQ(s1 & 3, 1);
                EXPECT_EQ(n, 8);  // stage 1, mask, six kept bytes (the two 9s included)
            } else {
                EXPECT_EQ(s1 & 3, 1);
                EXPECT_EQ(n, 8);  // stage 1, mask, six kept bytes
            }
            continue;
        }
        std::vector<u8> out(40);
        const int n = enc.compress_bitfield_masking_v3(c.data.data(), 32, 8, out.data(), 0, 0, {c.V});
        out.resize(n < 0 ? 0 : n);
        EXPECT_EQ(out, c.stream);
    }
    std::vector<u8> out(80), block(64);
    // A block shorter than a super-frame gives 0 and no error, unlike the transposed block of 32
    // below, which gives -1 and a message.
    EXPECT_EQ(enc.compress_bitfield_masking_v3(block.data(), 31, 8, out.data(), 0, 0, {0}), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(enc.compress_bitfield_masking_v3(block.data(), 32, 8, out.data(), 0, 1, {0}), -1);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::MatchesRegex("ZUDE: ERROR: compress_bitfield_masking_v3:[0-9]+ BFMC_v3 compression error: "
                                      "Block size needs to be 64, for transposed mode\n\n"));
    u8 hdr[2] = {0xFF, 0x00};
    // The index counts bits across the header bytes, low bit first: bit 10 is bit 2 of the second
    // byte (0x04), and clearing bit 3 of 0xFF leaves 0xF7. Neighbouring bits must survive both
    // calls.
    enc.bfmc_v3_encode_bfmc_stage2_header(hdr, 10, true);
    enc.bfmc_v3_encode_bfmc_stage2_header(hdr, 3, false);
    EXPECT_EQ(hdr[0], 0xF7);
    EXPECT_EQ(hdr[1], 0x04);
}

TEST(BfmcTranspose, KnownGroupAndSignedInverse)
{
    std::vector<u8> group;
    for (int r = 0; r < 8; r++) group.insert(group.end(), {0x00, 0x01, 0x02, 0x03, 0xFF, 0xFE, 0x00, 0x00});
    u8 t[64], back[64];
    traspose_bit_plane(t, group.data(), 1, 0);
    std::vector<u8> want(64, 0);
    // Output byte 8 * plane + row holds one bit of each of the row's eight bytes. Signed input
    // folds negatives by flipping the low seven bits, so 0xFF becomes 0x80 and 0xFE becomes 0x81.
    // Plane 0 is then set for bytes 1, 3 and 5 (0x2A), plane 1 for bytes 2 and 3 (0x0C), plane 7
    // for bytes 4 and 5 (0x30).
    for (int j = 0; j < 8; j++) want[j] = 0x2A, want[8 + j] = 0x0C, want[56 + j] = 0x30;
    EXPECT_EQ(std::vector<u8>(t, t + 64), want);
    traspose_bit_plane(back, t, 1, 1);
    EXPECT_EQ(std::vector<u8>(back, back + 64), group);
    // 0xFF and 0x80 fold to 0x80 and 0xFF and come back exactly.
    u8 edge[64] = {0xFF, 0x80, 0x7F, 0x00};
    traspose_bit_plane(t, edge, 1, 0);
    traspose_bit_plane(back, t, 1, 1);
    EXPECT_EQ(back[0], 0xFF);
    EXPECT_EQ(back[1], 0x80);
    EXPECT_EQ(back[2], 0x7F);
    u8 keep[64] = {1};
    traspose_bit_plane(keep, group.data(), 0, 2);  // other modes leave the output alone
    EXPECT_EQ(keep[0], 1);
}

TEST(BfmcDecoder, HandBuiltStreams)
{
    // Four zero masks: the decoder completes the super-frame right after the
    // last mask, even when it ends the chunk.
    const auto s55 = codec_test::bfmc_build({{{1, 1, 1, 1}, {0, 0, 0, 0}, {}}, {{3, 0, 0, 0}, {}, {1, 2, 3, 4, 5, 6, 7, 8}}});
    ASSERT_EQ(s55.size(), 14u);
    {
        BFMC_v3_Decompression dec;
        BFMC_v3_context ctx;
        dec.init_BFMC_v3_decompressor(&ctx, 0, 8, 0, 0, 0);
        std::vector<u8> out(64, 0xEE);
        // The five bytes are the header 0x55 and its four masks. With no kept bytes to wait for,
        // the 32 zeros must come out now and not with the next chunk.
        EXPECT_EQ(dec.BFMC_v3_decompress_payload_with_transpose(s55.data(), 5, out.data(), &ctx), 32);
        EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + 32), std::vector<u8>(32, 0));
    }
    // Mode 2 fills with V; zero headers give 32 zeros each.
    const auto s = codec_test::bfmc_build({{{2, 0, 3, 1}, {0x81, 0x02}, {9, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0x55}},
                                           {{0, 0, 0, 0}, {}, {}}});
    // Both masks precede the payload. Mask 0x81 keeps bytes 0 and 7, which take 9 and 8, and V
    // fills the six between; mask 0x02 puts 0x55 at byte 1 of the last sub-frame, with zeros
    // around it.
    std::vector<u8> want = {9, 0x70, 0x70, 0x70, 0x70, 0x70, 0x70, 8};
    want.insert(want.end(), 8, 0);
    want.insert(want.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    want.insert(want.end(), {0, 0x55, 0, 0, 0, 0, 0, 0});
    want.insert(want.end(), 32, 0);
    for (size_t chunk : {1, 5, 12}) EXPECT_EQ(decode(s, chunk, 0x70), want) << chunk;
    // A chunk larger than the decoder's frame is refused.
    BFMC_v3_Decompression dec;
    BFMC_v3_context ctx;
    dec.init_BFMC_v3_decompressor(&ctx, 0, 8, 0, 0, 0);
    std::vector<u8> big(13), out(600);
    // Twelve bytes is the largest chunk used elsewhere in these tests; one more must give -1.
    EXPECT_EQ(dec.BFMC_v3_decompress_payload_with_transpose(big.data(), 13, out.data(), &ctx), -1);
}

TEST(BfmcDecoder, TransposedStreamsReleaseWholeGroups)
{
    std::vector<u8> data(128);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<u8>(i % 5 == 0 ? 0x80 + i : i % 3);
    const auto stream = encode(data, 0, true, true);
    BFMC_v3_Decompression dec;
    BFMC_v3_context ctx;
    dec.init_BFMC_v3_decompressor(&ctx, 0, 8, 1, 1, 0);
    std::vector<u8> out(256);
    size_t n = 0;
    // Undoing the bit planes needs all 64 bytes, two super-frames, so feeding single bytes must
    // yield 0 until a group is complete and never a lone 32.
    for (size_t at = 0; at < stream.size(); at++) {
        const int r = dec.BFMC_v3_decompress_payload_with_transpose(stream.data() + at, 1, out.data() + n, &ctx);
        ASSERT_TRUE(r == 0 || r == 64) << r;
        n += r;
    }
    out.resize(n);
    EXPECT_EQ(out, data);
}

TEST(BfmcCodec, RoundTripsAtEveryChunkSize)
{
    std::mt19937 g(11);
    for (int trial = 0; trial < 24; trial++) {
        const u8 V = trial % 3 == 0 ? 0 : static_cast<u8>(g());
        // Transposed trials are also signed, as trial % 4 == 1 implies an odd trial; trials with
        // trial % 4 == 3 cover signed data without transposition.
        const bool transpose = trial % 4 == 1, sign = trial % 2 == 1;
        const unsigned density = trial % 5;  // 0: mostly zeros ... 4: dense
        // Sizes are multiples of 64, so either block size divides them and `encode` drops no tail
        // that the comparison would miss.
        std::vector<u8> data(64 * (1 + g() % 6));
        for (auto &b : data) {
            const unsigned r = g() % 8;
            // Density 0 zeroes four of the eight draws and density 4 none. One draw in eight gives
            // V, so that masking against V gets exercised as well.
            b = r < 4 - std::min(density, 4u) ? 0 : (r == 7 ? V : static_cast<u8>(g()));
        }
        const auto stream = encode(data, V, transpose, sign);
        // Incompressible data may grow by no more than one header byte per 32, the bound that the
        // buffer in `encode` relies on.
        EXPECT_LE(stream.size(), data.size() / 32 * 33);
        for (size_t chunk = 1; chunk <= 12; chunk++) {
            ASSERT_EQ(decode(stream, chunk, V, transpose, sign), data) << "trial " << trial << " chunk " << chunk;
        }
    }
}

// DBNC weight streams: known answers worked by hand, streams from the test
// encoder decoded back, and malformed streams that must be refused without
// reading or writing outside their buffers.
#include <gtest/gtest.h>

#include <random>

#include "DBNC_decompression.h"
#include "codec_test_encoders.h"

using codec_test::DbncParams;

namespace {

std::vector<u8> decode(const std::vector<u8> &stream, u32 out_size, int32_t *rc)
{
    std::vector<u8> out(out_size);
    *rc = DBNC_decompress_stream(stream.data(), static_cast<u32>(stream.size()), out.data(), out_size);
    return out;
}

}  // namespace

TEST(DbncDecoder, HeaderFields)
{
    const u8 h[9] = {0x10, 0x02, 0, 0, 0x2C, 0x80, 0xFF, 0x05, 0x00};  // code 4, 2-byte headers, signed
    u16 B = 0, hs = 0, sign = 0;
    s16 off[2];
    u32 size = 0;
    EXPECT_EQ(DBNC_decode_header(h, &B, &hs, off, &sign, &size), 0);
    EXPECT_EQ(size, 0x210u);
    EXPECT_EQ(B, 2);
    EXPECT_EQ(hs, 2);
    EXPECT_EQ(sign, 1);
    EXPECT_EQ(off[0], -128);
    EXPECT_EQ(off[1], 5);
    u8 bad[9] = {0, 0, 0, 0, 5, 0, 0, 0, 0};  // width code 5: byte width untouched
    B = 0;
    DBNC_decode_header(bad, &B, &hs, off, &sign, &size);
    EXPECT_EQ(B, 0);
}

TEST(DbncDecoder, BlockHeaderLayouts)
{
    struct Case {
        u8 h[2];
        u16 W, bits;
        u16 norm, len, idx;
        int32_t payload;
    } cases[] = {
        {{0xBF, 0}, 8, 8, 3, 256, 1, 160},    // 8-bit, 1 byte: idx 1, norm 3, L 15: 256 x 5 bits
        {{0x70, 0}, 8, 8, 7, 16, 0, 0},       // constant block
        {{0x47, 0}, 16, 8, 8, 64, 0, 64},     // 16-bit, 1 byte: norm 8, L 7: 64 x 8 bits
        {{0x00, 31}, 16, 16, 0, 256, 0, 512}, // 16-bit, 2 bytes, L 31, full-width fields
        {{0xC8, 0}, 8, 16, 2, 16, 3, 12},     // 2-byte header: idx 3, norm 2
    };
    for (const auto &c : cases) {
        u16 norm = 0, len = 0, idx = 0;
        EXPECT_EQ(DBNC_decode_block_header(c.h, c.W, c.bits, &norm, &len, &idx), c.payload);
        EXPECT_EQ(norm, c.norm);
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(idx, c.idx);
    }
    u16 norm = 0, len = 9, idx = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(DBNC_decode_block_header(cases[0].h, 8, 24, &norm, &len, &idx), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "decode_block_header: ERROR header size\n");
    EXPECT_EQ(len, 0);
}

TEST(DbncDecoder, PayloadKnownAnswers)
{
    u8 out[32];
    // Unsigned 8-bit fields 200 with offset -128 wrap to 72; signed 0xC8 is -56, -184 wraps to 72 too.
    std::vector<u8> payload(16, 200);
    for (u16 sign : {0, 1}) {
        ASSERT_EQ(DBNC_decompress_payload(payload.data(), out, 8, -128, sign, 8, 0, 16), 16);
        for (int i = 0; i < 16; i++) EXPECT_EQ(out[i], 72);
    }
    // 16-bit fields read low byte first.
    const u8 p16[16] = {0x34, 0x12, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(DBNC_decompress_payload(p16, out, 16, 1, 0, 8, 0, 8), 8);
    EXPECT_EQ(out[0], 0x35);
    EXPECT_EQ(out[1], 0x12);
    EXPECT_EQ(out[2], 0x00);  // 0xFFFF + 1 wraps
    EXPECT_EQ(out[3], 0x00);
    // 3-bit signed fields straddling bytes: 1, -1, 2, -4, 3, 0, -2, 1 then zeros.
    const int f[8] = {1, -1, 2, -4, 3, 0, -2, 1};
    u8 p3[6] = {};
    for (int i = 0; i < 8; i++)
        for (int b = 0; b < 3; b++)
            if ((f[i] >> b) & 1) p3[(3 * i + b) / 8] |= static_cast<u8>(1 << ((3 * i + b) % 8));
    ASSERT_EQ(DBNC_decompress_payload(p3, out, 8, 10, 1, 8, 5, 16), 16);
    for (int i = 0; i < 8; i++) EXPECT_EQ(static_cast<s8>(out[i]), 10 + f[i]) << i;
    // Constant block: the offset, every sample.
    ASSERT_EQ(DBNC_decompress_payload(nullptr, out, 16, -2, 0, 8, 15, 8), 8);
    for (int i = 0; i < 8; i++) EXPECT_EQ(out[2 * i] | out[2 * i + 1] << 8, 0xFFFE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DBNC_decompress_payload(p3, out, 8, 0, 0, 8, 0, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "decompress_payload: ERROR\n");
}

TEST(DbncDecoder, EncodedStreamsRoundTrip)
{
    std::mt19937 g(7);
    struct Case {
        const char *name;
        DbncParams p;
        size_t n;
        unsigned spread;  // samples drawn around the offsets within +-spread
    } cases[] = {
        {"8-bit, 1-byte headers, short last block", {1, 1, false, {-128, 40}, 0}, 100, 20},
        {"8-bit signed, 2-byte headers, 256-sample blocks", {1, 2, true, {3, -90}, 15}, 600, 200},
        {"16-bit, 1-byte headers", {2, 1, false, {1000, -1000}, 2}, 77, 3000},
        {"16-bit signed, 2-byte headers, full width", {2, 2, true, {0, 0}, 31}, 300, 70000},
        {"constant runs", {1, 1, false, {9, -9}, 1}, 64, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u32> samples(c.n);
        for (size_t i = 0; i < c.n; i++) {
            const s32 base = c.p.offsets[(i / 40) % 2];
            const s32 d = c.spread ? static_cast<s32>(g() % (2 * c.spread + 1)) - static_cast<s32>(c.spread) : 0;
            samples[i] = static_cast<u32>(base + d);
        }
        const auto stream = codec_test::dbnc_encode(samples, c.p);
        int32_t rc = 0;
        const auto out = decode(stream, static_cast<u32>(c.n * c.p.bytes), &rc);
        ASSERT_EQ(rc, 0);
        for (size_t i = 0; i < c.n; i++) {
            u32 v = out[i * c.p.bytes];
            if (c.p.bytes == 2) v |= u32(out[i * 2 + 1]) << 8;
            ASSERT_EQ(v, samples[i] & (c.p.bytes == 1 ? 0xFFu : 0xFFFFu)) << "sample " << i;
        }
    }
}

TEST(DbncDecoder, MalformedStreamsAreRefusedInsideTheirBuffers)
{
    DbncParams p{1, 2, false, {0, 0}, 0};
    std::vector<u32> samples(16, 5);
    samples[3] = 200;
    const auto good = codec_test::dbnc_encode(samples, p);
    int32_t rc = 0;

    // A stream cut short inside its payload or its block header.
    for (size_t cut : {good.size() - 1, size_t(10), size_t(9), size_t(4)}) {
        std::vector<u8> s(good.begin(), good.begin() + cut);  // exact-size copy: ASan sees any overread
        testing::internal::CaptureStdout();
        decode(s, 16, &rc);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, -1) << cut;
    }
    // Offset index 2 in a 2-byte header: there is no third offset.
    auto s = good;
    s[9] = static_cast<u8>(2 << 6 | (s[9] & 0x3F));
    testing::internal::CaptureStdout();
    decode(s, 16, &rc);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    // A norm of 8 or more for 8-bit samples (only a 2-byte header can say so).
    s = good;
    s[9] = static_cast<u8>(8 << 2);
    testing::internal::CaptureStdout();
    decode(s, 16, &rc);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    // A last block that runs past the output writes only what the output holds.
    DbncParams big{1, 1, false, {0, 0}, 15};  // 256-sample blocks
    std::vector<u32> few(20, 7);
    const auto st = codec_test::dbnc_encode(few, big);
    const auto out = decode(st, 20, &rc);  // exact-size output: ASan sees any overrun
    EXPECT_EQ(rc, 0);
    for (u8 b : out) EXPECT_EQ(b, 7);
}

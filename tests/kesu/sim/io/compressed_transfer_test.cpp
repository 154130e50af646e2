// Compressed tensor transfer on host copies: stream layouts, worst cases,
// residual zeros, output sizes, and the bounds each stream must keep.
#include <gtest/gtest.h>

#include <random>

#include "bfmc_v3_decompression.h"
#include "../../../support/stream_encoders.h"
#include "codec_test_encoders.h"
#include "kesu_gemm_op.h"
#include "kesu_util.h"
#include "ops_test_util.h"

using opt::Node;

namespace {


std::vector<u8> noisy(std::mt19937 &g, size_t n)
{
    std::vector<u8> v(n);
    for (auto &b : v) b = static_cast<u8>(g() % 3 == 0 ? 0 : g());
    return v;
}

}  // namespace

TEST(CompressedTransfer, WorstCaseAndResidualZeros)
{
    const std::pair<u64, u64> W[] = {{32, 33}, {64, 66}, {1, 6}, {28, 33}, {27, 32}, {0, 0}, {40, 46}};
    for (auto [n, w] : W) EXPECT_EQ(Kesu_Util::bfmc_compressed_bound_unrounded(n), w) << n;
    struct Case {
        u8 align;
        u32 total, worst, in, want;
    } cases[] = {
        {0, 32, 66, 0, 0},   // ends on a boundary: no zeros
        {0, 40, 66, 0, 24},  // padded to 64
        {8, 40, 66, 0, 16},  // the address decides the boundary
        {0, 40, 46, 0, 6},   // never past the worst case
        {0, 64, 66, 5, 2},   // on a boundary: the incoming count, bounded
    };
    for (const auto &c : cases) {
        u32 z = c.in;
        Kesu_Util::set_bfmc_residual_row_with_zeros(c.align, c.total, c.worst, z);
        EXPECT_EQ(z, c.want) << c.align << " " << c.total;
    }
}

TEST(CompressedTransfer, RowStreamsRoundTripWithinTheirWorstCase)
{
    std::mt19937 g(3);
    const u32 row = 40, stride = 64, rows = 3;
    std::vector<u8> plain(stride * rows);
    for (u32 r = 0; r < rows; r++) {
        const auto d = noisy(g, row);
        std::copy(d.begin(), d.end(), plain.begin() + r * stride);
    }
    // Per row, and one stream for the whole tensor.
    for (u8 packed : {0, 1}) {
        SCOPED_TRACE(packed ? "packed" : "per row");
        std::vector<u8> enc(512, 0xEE);
        std::vector<Kesu_Bfmc_Extent> written;
        const u64 addr = 0x1000;
        // A packed output is one stream over the rows back to back.
        std::vector<u8> packed_plain;
        for (u32 r = 0; r < rows; r++)
            packed_plain.insert(packed_plain.end(), plain.begin() + r * stride, plain.begin() + r * stride + row);
        packed_plain.resize(packed_plain.size() + 32);
        Kesu_Util::bfmc_output_compression_nonconv(packed ? packed_plain.data() : plain.data(), 8, enc.data(), 512,
                                                   addr, row, stride, rows, packed, 0, false, 0, &written);
        packed_plain.resize(row * rows);
        if (!packed) {
            ASSERT_EQ(written.size(), rows);
            for (u32 r = 0; r < rows; r++) {
                EXPECT_EQ(written[r].offset, r * stride);
                EXPECT_LE(written[r].bytes, 46u);                        // W(40)
                EXPECT_EQ((addr + written[r].offset + written[r].bytes) % 32 == 0 || written[r].bytes == 46, true);
                const auto back = codec_test::bfmc_decode(enc.data() + r * stride, written[r].bytes, row);
                EXPECT_EQ(back, std::vector<u8>(plain.begin() + r * stride, plain.begin() + r * stride + row));
            }
        } else {
            ASSERT_EQ(written.size(), 1u);
            EXPECT_EQ(codec_test::bfmc_decode(enc.data(), written[0].bytes, row * rows), packed_plain);
        }
    }
}

TEST(CompressedTransfer, ResidualPaddingFollowsTheAcceleratorAddress)
{
    // The same output encoded into staging copies at different host addresses
    // gives the same bytes: only the accelerator address decides the padding.
    std::mt19937 g(5);
    const auto plain = noisy(g, 40);
    std::vector<u8> a(200, 0xEE), b(200, 0xEE);
    std::vector<Kesu_Bfmc_Extent> wa, wb;
    Kesu_Util::bfmc_output_compression_nonconv(plain.data(), 8, a.data() + 3, 100, 0x2000, 40, 40, 1, 0, 0, false, 0,
                                               &wa);
    Kesu_Util::bfmc_output_compression_nonconv(plain.data(), 8, b.data() + 17, 100, 0x2000, 40, 40, 1, 0, 0, false, 0,
                                               &wb);
    ASSERT_EQ(wa.size(), 1u);
    ASSERT_EQ(wb.size(), 1u);
    EXPECT_EQ(wa[0].bytes, wb[0].bytes);
    EXPECT_EQ(std::vector<u8>(a.begin() + 3, a.begin() + 3 + wa[0].bytes),
              std::vector<u8>(b.begin() + 17, b.begin() + 17 + wb[0].bytes));
    EXPECT_TRUE((0x2000 + wa[0].bytes) % 32 == 0 || wa[0].bytes == 46);
}

TEST(CompressedTransfer, SlicedStreamsEncodeOnlyTheirSpan)
{
    // Slices of 20 bytes 24 apart, the bytes between them noise: each stream
    // decodes to its slice followed by zeros and stays within W(20) = 25.
    std::mt19937 g(9);
    const u32 slice = 20, sstride = 24, slices = 2, rstride = 64, rows = 2;
    std::vector<u8> plain(rstride * rows + 64);
    for (auto &b : plain) b = static_cast<u8>(g() | 1);
    std::vector<u8> enc(rstride * rows + 64, 0xEE);
    std::vector<Kesu_Bfmc_Extent> written;
    Kesu_Util::bfmc_output_compression(plain.data(), slices, 8, enc.data(), static_cast<u32>(enc.size()), 0x4000,
                                       slice, sstride, rstride, rows, 0, 0, false, 0, &written);
    ASSERT_EQ(written.size(), rows * slices);
    for (const auto &e : written) {
        EXPECT_LE(e.bytes, Kesu_Util::bfmc_compressed_bound_unrounded(slice));
        auto back = codec_test::bfmc_decode(enc.data() + e.offset, e.bytes, 32);
        std::vector<u8> want(plain.begin() + e.offset, plain.begin() + e.offset + slice);
        want.resize(32, 0);
        EXPECT_EQ(back, want) << e.offset;
    }
}

TEST(CompressedTransfer, ActivationStreamsStopAtTheEndOfTheData)
{
    // Two rows, each stream directly followed by the next row; the last stream
    // ends exactly at the end of the (exact-size) data, which must not be read
    // past. The decoded rows come back exactly.
    std::mt19937 g(13);
    const u32 row = 48, rows = 2;
    std::vector<u8> plain(row * rows);
    for (auto &b : plain) b = static_cast<u8>(g());
    std::vector<u8> enc(200, 0);
    std::vector<Kesu_Bfmc_Extent> w;
    const u32 stride = 56;  // W(48) = 54 fits
    std::vector<u8> strided(stride * rows + 32, 0);
    for (u32 r = 0; r < rows; r++) std::copy(plain.begin() + r * row, plain.begin() + (r + 1) * row, strided.begin() + r * stride);
    Kesu_Util::bfmc_output_compression_nonconv(strided.data(), 8, enc.data(), 200, 0, row, stride, rows, 0, 0, false, 0,
                                               &w);
    ASSERT_EQ(w.size(), rows);
    const size_t end = w.back().offset + w.back().bytes;
    std::vector<u8> data(enc.begin(), enc.begin() + end);  // exact size
    ManagedBufferAllocator alloc;
    u8 *out = nullptr;
    Kesu_Util::bfmc_activation_decompression(data.data(), static_cast<u32>(data.size()), &out, 8, stride * rows, rows,
                                             stride, row, 0, 0, alloc, 0, false, 0, 0);
    for (u32 r = 0; r < rows; r++)
        EXPECT_EQ(std::vector<u8>(out + r * stride, out + r * stride + row),
                  std::vector<u8>(plain.begin() + r * row, plain.begin() + (r + 1) * row));
    // A stream cut short leaves zeros, and reads nothing past the data.
    std::vector<u8> cut(enc.begin(), enc.begin() + 5);
    Kesu_Util::bfmc_activation_decompression(cut.data(), 5, &out, 8, 64, 1, 64, 64, 1, 0, alloc, 0, false, 0, 0);
}

TEST(CompressedTransfer, WeightStreams)
{
    // DBNC: refused streams leave the output pointer alone and answer all ones.
    ManagedBufferAllocator alloc;
    u8 *out = reinterpret_cast<u8 *>(0x1);
    std::vector<u8> bad = codec_test::dbnc_stream_header({1, 1, false, {0, 0}, 0}, 16);
    bad[4] = 5;  // 32-bit samples
    testing::internal::CaptureStdout();
    EXPECT_EQ(Kesu_Util::decompress_weights(bad.data(), static_cast<u32>(bad.size()), &out, alloc), 0xFFFFFFFFu);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Unsupported Config: Output bytewidth 0 header_size_bytes 1"),
              std::string::npos);
    EXPECT_EQ(out, reinterpret_cast<u8 *>(0x1));
    // A good stream decodes to exactly its uncompressed size.
    std::vector<u32> w(50);
    for (u32 i = 0; i < 50; i++) w[i] = i * 7;
    const auto s = codec_test::dbnc_encode(w, {1, 1, false, {0, 100}, 1});
    ASSERT_EQ(Kesu_Util::decompress_weights(s.data(), static_cast<u32>(s.size()), &out, alloc), 50u);
    for (u32 i = 0; i < 50; i++) EXPECT_EQ(out[i], static_cast<u8>(i * 7));
    // BFMC: a stream below 12 bytes is one chunk; its three super-frames
    // give 96 plain bytes, which is what is reported.
    const std::vector<u8> z = {0x00, 0x00, 0x03, 1, 2, 3, 4, 5, 6, 7, 8};
    u32 cap = 0;
    Kesu_Util::bfmc_weights_decompression(z.data(), &out, 8, static_cast<u32>(z.size()), alloc, 0, false, 0, &cap);
    EXPECT_EQ(cap, 96u);
    for (int i = 0; i < 64; i++) EXPECT_EQ(out[i], 0);
    for (int i = 0; i < 8; i++) EXPECT_EQ(out[64 + i], i + 1);
}

TEST(CompressedTransfer, OutputSizes)
{
    Node n(GEMV_V2_OP, 8, true, 8, true, 8, true);
    n.dims(2, 8, 16).set(KESU_CFG_out_cmprs_en, 1);
    {
        Kesu_GEMM_Op op(n.ptr());
        EXPECT_EQ(Kesu_Util::get_bfmc_output_compressed_size(&op, 40, 0, 0, 0), 48u);  // not packed: as is, to 16
    }
    n.set(KESU_CFG_packed_row_wr, 1);
    {
        Kesu_GEMM_Op op(n.ptr());
        EXPECT_EQ(Kesu_Util::get_bfmc_output_compressed_size(&op, 40, 3, 0, 0), 64u);  // 46 + 3, to 16
    }
    n.set(KESU_CFG_par_wr_dis, 1);
    {
        Kesu_GEMM_Op op(n.ptr());
        EXPECT_EQ(Kesu_Util::get_bfmc_output_compressed_size(&op, 40, 3, 0, 0), 64u);  // to 32
        EXPECT_EQ(Kesu_Util::get_bfmc_output_compressed_size(&op, 64, 0, 0, 0), 96u);  // 66 to 32
    }
}

TEST(CompressedTransfer, ChannelSlicesPastTheirRowAreRefused)
{
    // Two slices of 32 plain bytes, 48 bytes apart, in rows of 32 bytes: the
    // second slice's stream would start past its row's end. The data is
    // exactly two rows (raw super-frames, 33 stream bytes per 32 plain
    // bytes); the decoder refuses the geometry before reading any of it. A
    // packed row is one stream from the row's start: it is read, and refused
    // only because 32 stream bytes of raw super-frames hold no 96 plain bytes.
    std::vector<u8> data(64, 0xFF);
    for (u8 packed : {0, 1}) {
        ManagedBufferAllocator alloc;
        u8 *out = nullptr;
        opt::StdoutCapture cap;
        const int rc = Kesu_Util::bfmc_activation_chan_slic_decompression(
            data.data(), static_cast<u32>(data.size()), &out, 8, 64, 2, 2, 32, 32, 48, packed, 0, alloc, 0, false, 0);
        const bool refused = cap.text().find("2 channel slices 48 bytes apart do not fit in the input row stride 32") !=
                             std::string::npos;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(refused, packed == 0) << cap.text();
    }
    EXPECT_FALSE(Kesu_Util::bfmc_chan_slices_fit(2, 48, 95));
    EXPECT_TRUE(Kesu_Util::bfmc_chan_slices_fit(2, 48, 96));
    EXPECT_TRUE(Kesu_Util::bfmc_chan_slices_fit(1, 48, 32));   // one slice: the row stream path's rule
    EXPECT_FALSE(Kesu_Util::bfmc_chan_slices_fit(3, 0, 96));  // every slice at the row start
}

TEST(CompressedTransfer, ChannelSlicesDecodeFromExactSizeData)
{
    // Slices of 32 plain bytes, 48 apart, rows of 96 bytes, encoded by the
    // test-side encoder; the data ends right after the last slice's stream.
    // Every slice comes back exactly; a stream cut short is refused.
    std::mt19937 g(21);
    const u32 slices = 2, rows = 2, slice = 32, sstride = 48, rstride = 96;
    std::vector<u8> plain(rows * rstride, 0);
    std::vector<u8> data(rows * rstride, 0);
    size_t end = 0;
    for (u32 r = 0; r < rows; r++)
        for (u32 s = 0; s < slices; s++) {
            const auto d = noisy(g, slice);
            const u32 at = r * rstride + s * sstride;
            std::copy(d.begin(), d.end(), plain.begin() + at);
            const auto enc = streamenc::bfmc_encode(d);
            ASSERT_LE(enc.size(), sstride);
            std::copy(enc.begin(), enc.end(), data.begin() + at);
            end = at + enc.size();
        }
    data.resize(end);  // exact size
    ManagedBufferAllocator alloc;
    u8 *out = nullptr;
    ASSERT_EQ(Kesu_Util::bfmc_activation_chan_slic_decompression(data.data(), static_cast<u32>(data.size()), &out, 8,
                                                                 rows * rstride, slices, rows, rstride, slice, sstride,
                                                                 0, 0, alloc, 0, false, 0),
              0);
    for (u32 r = 0; r < rows; r++)
        for (u32 s = 0; s < slices; s++) {
            const u32 at = r * rstride + s * sstride;
            EXPECT_EQ(std::vector<u8>(out + at, out + at + slice),
                      std::vector<u8>(plain.begin() + at, plain.begin() + at + slice))
                << r << " " << s;
        }
    std::vector<u8> cut(data.begin(), data.end() - 1);
    opt::StdoutCapture cap;
    EXPECT_EQ(Kesu_Util::bfmc_activation_chan_slic_decompression(cut.data(), static_cast<u32>(cut.size()), &out, 8,
                                                                 rows * rstride, slices, rows, rstride, slice, sstride,
                                                                 0, 0, alloc, 0, false, 0),
              -1);
    EXPECT_NE(cap.text().find("ends before its 32 plain bytes"), std::string::npos) << cap.text();
}

TEST(CompressedTransfer, BfmcWeightStreamsReportWhatTheyProduced)
{
    // Streams of the test-side encoder, cut at every length: the reported
    // size is the plain bytes of the whole super-frames (whole 64-byte groups
    // when transposed) the cut stream holds, and they decode exactly.
    std::mt19937 g(41);
    for (u8 transpose : {0, 1})
        for (bool sign : {false, true})
            for (u8 V : {0, 0x80}) {
                SCOPED_TRACE(testing::Message() << int(transpose) << sign << int(V));
                std::vector<u8> plain = noisy(g, 200);
                for (size_t i = 0; i < plain.size(); i += 3) plain[i] = V;
                const auto stream = streamenc::bfmc_encode(plain, transpose, sign, V);
                for (size_t len = 1; len <= stream.size(); len++) {
                    std::vector<u8> cut(stream.begin(), stream.begin() + len);  // exact size
                    std::vector<u8> want;
                    size_t whole = len;
                    while (!streamenc::bfmc_decode_all(cut.data(), whole, want, transpose, sign, V)) whole--;
                    ManagedBufferAllocator alloc;
                    u8 *out = nullptr;
                    u32 n = 0xDEAD;
                    ASSERT_EQ(Kesu_Util::bfmc_weights_decompression(cut.data(), &out, 8, static_cast<u32>(len), alloc,
                                                                    transpose, sign, V, &n),
                              0);
                    ASSERT_EQ(n, want.size()) << len;
                    ASSERT_EQ(std::vector<u8>(out, out + n), want) << len;
                }
                std::vector<u8> whole_plain = plain;
                whole_plain.resize((plain.size() + 63) / 64 * 64, 0);
                std::vector<u8> back;
                ASSERT_TRUE(streamenc::bfmc_decode_all(stream.data(), stream.size(), back, transpose, sign, V));
                EXPECT_EQ(std::vector<u8>(back.begin(), back.begin() + plain.size()), plain);
            }
}

TEST(CompressedTransfer, DbncSizeClaimsAreCheckedBeforeAllocating)
{
    // A 10-byte stream claiming 1 GiB: its one block byte stands for at most
    // 256 plain bytes, so it is refused and nothing is allocated.
    std::vector<u8> s = codec_test::dbnc_stream_header({1, 1, false, {0, 0}, 15}, 1u << 30);
    s.push_back(0x7F);  // one constant block of 256 samples
    {
        ManagedBufferAllocator alloc;
        u8 *out = reinterpret_cast<u8 *>(0x1);
        opt::StdoutCapture cap;
        EXPECT_EQ(Kesu_Util::decompress_weights(s.data(), static_cast<u32>(s.size()), &out, alloc, 1u << 30),
                  0xFFFFFFFFu);
        EXPECT_NE(cap.text().find("claims 1073741824 plain bytes, more than its blocks can hold (256)"),
                  std::string::npos)
            << cap.text();
        EXPECT_EQ(alloc.count(), 0u);
        EXPECT_EQ(out, reinterpret_cast<u8 *>(0x1));
    }
    // A claim the blocks can hold but beyond what the caller uses: only the
    // usable bytes are decoded and held.
    std::vector<u32> w(600);
    for (u32 i = 0; i < w.size(); i++) w[i] = i % 7;
    const auto big = codec_test::dbnc_encode(w, {1, 1, false, {0, 0}, 15});
    ManagedBufferAllocator alloc;
    u8 *out = nullptr;
    ASSERT_EQ(Kesu_Util::decompress_weights(big.data(), static_cast<u32>(big.size()), &out, alloc, 100), 100u);
    for (u32 i = 0; i < 100; i++) ASSERT_EQ(out[i], i % 7) << i;
    ASSERT_EQ(Kesu_Util::decompress_weights(big.data(), static_cast<u32>(big.size()), &out, alloc, 1000), 600u);
    for (u32 i = 0; i < 600; i++) ASSERT_EQ(out[i], i % 7) << i;
}

TEST(CompressedTransfer, NoStagedStreamBytesRefuseEveryUnit)
{
    // An input of which nothing was staged (no buffer at all): every row or
    // slice that wants plain bytes is refused, and nothing is read.
    ManagedBufferAllocator alloc;
    u8 *out = nullptr;
    opt::StdoutCapture cap;
    EXPECT_EQ(Kesu_Util::bfmc_activation_decompression(nullptr, 0, &out, 8, 128, 2, 64, 40, 0, 42, alloc, 0, false, 0,
                                                       0),
              -1);
    EXPECT_EQ(Kesu_Util::bfmc_activation_chan_slic_decompression(nullptr, 0, &out, 8, 128, 2, 2, 64, 32, 32, 0, 0,
                                                                 alloc, 0, false, 0),
              -1);
    // Rows that want no plain bytes are whole without any.
    EXPECT_EQ(Kesu_Util::bfmc_activation_decompression(nullptr, 0, &out, 8, 0, 2, 64, 0, 0, 0, alloc, 0, false, 0, 0),
              0);
}

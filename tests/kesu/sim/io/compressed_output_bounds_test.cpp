// Compressed outputs of incompressible data: every stream either decodes back
// to its plain bytes or the write-back fails. A stream that does not fit in
// the room before the next stream (or the end of the output) is never cut
// short while success is reported.
#include <gtest/gtest.h>

#include <memory>

#include "codec_test_encoders.h"
#include "guard_band_harness.h"
#include "kesu_gemm_op.h"
#include "kesu_tensor_operand_io.h"
#include "kesu_util.h"
#include "ops_test_util.h"

using opt::Node;

namespace {

// Uniform random bytes without zeros: every 32-byte block encodes raw (a
// stage-1 byte and 32 data bytes), the most a block can take.
std::vector<u8> incompressible(opt::rng &g, size_t n)
{
    std::vector<u8> v(n);
    for (auto &b : v) b = static_cast<u8>(1 + g() % 255);
    return v;
}

// Encoded size of `n` such bytes zero-padded to whole blocks, worked by
// hand from the stream format: 33 per full block; a partial block of r bytes
// takes a stage-1 byte, 8 raw bytes per full sub-frame, and for a sub-frame
// of d < 8 data bytes d bytes plus a mask (d <= 6) or 8 raw bytes (d = 7).
u64 raw_stream_bytes(u64 n)
{
    const u64 r = n % 32;
    if (r == 0) return 33 * (n / 32);
    const u64 d = r % 8;
    return 33 * (n / 32) + 1 + 8 * (r / 8) + (d == 0 ? 0 : d + 1);
}

}  // namespace

TEST(CompressedOutputBounds, PartialBlockOfEveryLengthRoundTripsWithinItsWorstCase)
{
    opt::rng g(5);
    // A stream of one or two full blocks and r leftover bytes, r = 0 to 31,
    // given exactly its worst case W(n) of room.
    for (u32 full : {0u, 1u, 2u}) {
        for (u32 r = 0; r < 32; r++) {
            const u32 n = 32 * full + r;
            if (n == 0) continue;
            SCOPED_TRACE(testing::Message() << "n=" << n);
            const auto plain = incompressible(g, n);
            std::vector<u8> src(plain);
            src.resize(n + 32, 0);
            const u32 cap = static_cast<u32>(Kesu_Util::bfmc_compressed_bound_unrounded(n));
            std::vector<u8> enc(cap, 0xEE);
            std::vector<Kesu_Bfmc_Extent> written;
            ASSERT_EQ(Kesu_Util::bfmc_output_compression_nonconv(src.data(), 8, enc.data(), cap, 0x1000, n, n, 1, 1,
                                                                 0, false, 0, &written),
                      0);
            ASSERT_EQ(written.size(), 1u);
            EXPECT_LE(written[0].bytes, cap);
            EXPECT_GE(written[0].bytes, raw_stream_bytes(n));
            EXPECT_EQ(codec_test::bfmc_decode(enc.data(), written[0].bytes, n), plain);
        }
    }
}

TEST(CompressedOutputBounds, StreamOneByteShortOfItsEncodingFails)
{
    opt::rng g(6);
    // Exactly the encoded size succeeds; one byte less fails rather than
    // reporting a stream whose tail was dropped.
    for (u32 n : {1u, 7u, 8u, 15u, 31u, 32u, 40u, 63u}) {
        SCOPED_TRACE(testing::Message() << "n=" << n);
        auto src = incompressible(g, n);
        src.resize(n + 32, 0);
        const u32 need = static_cast<u32>(raw_stream_bytes(n));
        for (u32 cap : {need, need - 1}) {
            std::vector<u8> enc(cap, 0);
            testing::internal::CaptureStdout();
            const int rc = Kesu_Util::bfmc_output_compression_nonconv(src.data(), 8, enc.data(), cap, 0x1000, n, n, 1,
                                                                      1, 0, false, 0);
            const std::string out = testing::internal::GetCapturedStdout();
            if (cap == need) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(out, "");
                EXPECT_EQ(codec_test::bfmc_decode(enc.data(), cap, n), std::vector<u8>(src.begin(), src.begin() + n));
            } else {
                EXPECT_NE(rc, 0);
                EXPECT_NE(out.find("ZUDE: ERROR: encode_stream"), std::string::npos) << out;
            }
        }
    }
}

TEST(CompressedOutputBounds, StreamsThatWouldRunIntoTheNextOneFail)
{
    opt::rng g(7);
    // 40-byte rows of random data encode to 42 bytes: with a 64-byte stride
    // they fit; rows back to back would overlap the next row's stream, and the
    // last row of a tight output would run past its end.
    struct Case {
        const char *name;
        u32 row, stride, rows, capacity;
        bool fits;
    } cases[] = {
        {"room to spare", 40, 64, 3, 192, true},
        {"rows back to back", 40, 40, 3, 400, false},
        {"last row past the output", 40, 64, 3, 168, false},
        {"last row exactly fits", 40, 64, 3, 170, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> plain(u64(c.stride) * c.rows + 32, 0);
        for (u32 r = 0; r < c.rows; r++) {
            const auto d = incompressible(g, c.row);
            std::copy(d.begin(), d.end(), plain.begin() + r * c.stride);
        }
        std::vector<u8> enc(c.capacity, 0);
        std::vector<Kesu_Bfmc_Extent> written;
        testing::internal::CaptureStdout();
        const int rc = Kesu_Util::bfmc_output_compression_nonconv(plain.data(), 8, enc.data(), c.capacity, 0x1000,
                                                                  c.row, c.stride, c.rows, 0, 0, false, 0, &written);
        testing::internal::GetCapturedStdout();
        if (!c.fits) {
            EXPECT_NE(rc, 0);
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(written.size(), c.rows);
        for (u32 r = 0; r < c.rows; r++)
            EXPECT_EQ(codec_test::bfmc_decode(enc.data() + r * c.stride, written[r].bytes, c.row),
                      std::vector<u8>(plain.begin() + r * c.stride, plain.begin() + r * c.stride + c.row))
                << r;
    }
}

TEST(CompressedOutputBounds, SlicedStreamsThatWouldRunIntoTheNextOneFail)
{
    opt::rng g(8);
    // Two 24-byte slices per row (random data: 25 bytes each), two rows.
    struct Case {
        const char *name;
        u32 slice_stride, row_stride, capacity;
        bool fits;
    } cases[] = {
        {"slices 32 apart", 32, 64, 128, true},
        {"slices 24 apart", 24, 64, 128, false},
        {"last slice past the output", 32, 64, 64 + 32 + 24, false},
        {"last slice exactly fits", 32, 64, 64 + 32 + 25, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const u32 slice = 24, slices = 2, rows = 2;
        std::vector<u8> plain(u64(c.row_stride) * rows + 32, 0);
        for (u32 r = 0; r < rows; r++)
            for (u32 s = 0; s < slices; s++) {
                const auto d = incompressible(g, slice);
                std::copy(d.begin(), d.end(), plain.begin() + r * c.row_stride + s * c.slice_stride);
            }
        std::vector<u8> enc(c.capacity, 0);
        std::vector<Kesu_Bfmc_Extent> written;
        testing::internal::CaptureStdout();
        const int rc = Kesu_Util::bfmc_output_compression(plain.data(), slices, 8, enc.data(), c.capacity, 0x1000,
                                                          slice, c.slice_stride, c.row_stride, rows, 0, 0, false, 0,
                                                          &written);
        testing::internal::GetCapturedStdout();
        if (!c.fits) {
            EXPECT_NE(rc, 0);
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(written.size(), size_t(rows) * slices);
        for (u32 r = 0; r < rows; r++)
            for (u32 s = 0; s < slices; s++) {
                const u64 at = u64(r) * c.row_stride + u64(s) * c.slice_stride;
                EXPECT_EQ(codec_test::bfmc_decode(enc.data() + at, written[r * slices + s].bytes, slice),
                          std::vector<u8>(plain.begin() + at, plain.begin() + at + slice));
            }
    }
}

TEST(CompressedOutputBounds, WriteBackOfIncompressibleRowsRoundTripsOrFailsTheNode)
{
    opt::rng g(9);
    // A matrix node with 40-byte output rows of random data. As one stream
    // the output has its worst case reserved and decodes back. One stream per
    // row keeps the plain footprint: the last row's 42 encoded bytes do not
    // fit in its 40, nor (rows back to back) does any row fit before the next,
    // so the write-back fails instead of dropping the tail.
    struct Case {
        const char *name;
        u32 stride;
        bool packed, fits;
    } cases[] = {
        {"one stream", 0, true, true},
        {"one stream per row", 64, false, false},
        {"one stream per row, rows back to back", 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const u32 N = 4, M = 40;
        Node node(GEMV_V2_OP, 8, true, 8, true, 8, true);
        node.dims(N, M, 16);
        set_cfg_weight_interleave_dis(&node.cfg, 1);
        hw_cfg_set_out_row_stride(&node.cfg, &c.stride);
        node.set(KESU_CFG_out_cmprs_en, 1).set(KESU_CFG_packed_row_wr, c.packed ? 1 : 0);
        tensor_sizes_bytes_t sz{};
        ASSERT_EQ(Kesu_Util::opMemSizes(node.ptr(), &sz, nullptr), 0);
        gb::Harness h(11);
        gb::Region &out = h.add("output", sz.outSize);
        hw_cfg_set_out_addr(&node.cfg, out.addr());
        Kesu_GEMM_Op op(node.ptr());
        const auto local = incompressible(g, size_t(N) * M);
        Kesu_TensorOperandIO io(h.port);
        testing::internal::CaptureStdout();
        const Kesu_RESULT rc = io.write_output(op, local.data());
        const std::string msg = testing::internal::GetCapturedStdout();
        h.expect_within({{&out, true}});
        if (!c.fits) {
            EXPECT_EQ(rc, KESU_FAIL);
            EXPECT_NE(msg.find("output encoding issue"), std::string::npos) << msg;
            continue;
        }
        ASSERT_EQ(rc, KESU_SUCCESS) << msg;
        EXPECT_EQ(codec_test::bfmc_decode(out.base(), out.size(), local.size()), local);
    }
}

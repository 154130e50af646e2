// Row compaction and the loop-back layout casts, against layouts worked by hand.
#include <gtest/gtest.h>

#include <numeric>

#include "kesu_interface.h"
#include "ops_test_util.h"

TEST(LayoutCasts, RemoveKSkipKeepsTheMiddleOfEachRow)
{
    // Two rows of 32 expanded 4-bit samples, 4 skipped in front and 4 behind.
    std::vector<u8> buf(64);
    std::iota(buf.begin(), buf.end(), 0);
    Kesu_Interface::remove_k_skip(buf.data(), 4, 4, 8, 2, 24);
    for (u32 r = 0; r < 2; r++)
        for (u32 k = 0; k < 24; k++) EXPECT_EQ(buf[r * 24 + k], r * 32 + 4 + k);
    // 16-bit samples: bytes move in pairs.
    std::vector<u8> w(2 * 2 * 5);
    std::iota(w.begin(), w.end(), 0);
    Kesu_Interface::remove_k_skip(w.data(), 1, 1, 16, 2, 3);
    const std::vector<u8> want = {2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17};
    EXPECT_EQ(std::vector<u8>(w.begin(), w.begin() + 12), want);
}

TEST(LayoutCasts, TensorToMatrixSlicesOrRefuses)
{
    // 2 rows of 2 pixels of 16 channels (8-bit): two slices of 16 bytes a row.
    std::vector<u8> tensor(2 * 32);
    std::iota(tensor.begin(), tensor.end(), 0);
    std::vector<u8> matrix(64, 0xEE);
    ASSERT_EQ(Kesu_Interface::conv_tensor2matrix(tensor.data(), matrix.data(), 2, 2, 16, 8, 32, 32, 16, 0), 0);
    for (u32 y = 0; y < 2; y++)
        for (u32 s = 0; s < 2; s++)
            for (u32 x = 0; x < 2; x++)
                for (u32 c = 0; c < 8; c++)
                    EXPECT_EQ(matrix[y * 32 + s * 16 + x * 8 + c], tensor[y * 32 + x * 16 + s * 8 + c]);
    opt::StdoutCapture cap;
    EXPECT_EQ(Kesu_Interface::conv_tensor2matrix(tensor.data(), matrix.data(), 2, 2, 16, 8, 32, 40, 16, 0), 1);
    EXPECT_NE(cap.text().find("row_stride_dst_bytes 40 don't match with slice_stride_bytes * num_chan_slices 32"),
              std::string::npos);
    // Channel-first: rows copied as they are.
    std::vector<u8> plain(80, 0);
    ASSERT_EQ(Kesu_Interface::conv_tensor2matrix(tensor.data(), plain.data(), 2, 2, 16, 8, 32, 40, 16, 1), 0);
    EXPECT_EQ(std::vector<u8>(plain.begin() + 40, plain.begin() + 72),
              std::vector<u8>(tensor.begin() + 32, tensor.end()));
}

TEST(LayoutCasts, MatrixToTensorInSlices)
{
    std::vector<u8> m(2 * 20);
    std::iota(m.begin(), m.end(), 0);
    // Rows of 20 bytes in slices of 8: 8, 8 and 4 bytes, each row taking 24.
    std::vector<u8> t(48, 0xEE);
    ASSERT_EQ(Kesu_Interface::conv_matrix2tensor(m.data(), t.data(), 2, 0, 0, 8, 20, 8, 20, 24), 0);
    for (u32 r = 0; r < 2; r++) {
        for (u32 b = 0; b < 20; b++) EXPECT_EQ(t[r * 24 + b], m[r * 20 + b]);
        for (u32 b = 20; b < 24; b++) EXPECT_EQ(t[r * 24 + b], 0xEE);
    }
    // One slice: rows of min(source stride, row size) at the destination stride.
    std::vector<u8> u(64, 0xEE);
    ASSERT_EQ(Kesu_Interface::conv_matrix2tensor(m.data(), u.data(), 2, 0, 0, 8, 20, 0, 16, 32), 0);
    EXPECT_EQ(std::vector<u8>(u.begin() + 32, u.begin() + 48), std::vector<u8>(m.begin() + 20, m.begin() + 36));
    EXPECT_EQ(u[48], 0xEE);
}

TEST(LayoutCasts, PaddingChannelsRemovedInPlace)
{
    std::vector<u8> t(3 * 2 * 8);  // 6 pixels of 8 channels
    std::iota(t.begin(), t.end(), 0);
    ASSERT_EQ(Kesu_Interface::remove_Co_pad_local_output(t.data(), 8, 8, 5, 3, 2), 0);
    for (u32 p = 0; p < 6; p++)
        for (u32 c = 0; c < 5; c++) EXPECT_EQ(t[p * 5 + c], p * 8 + c);
    std::vector<u8> same(16, 7);
    ASSERT_EQ(Kesu_Interface::remove_Co_pad_local_output(same.data(), 8, 8, 8, 2, 1), 0);
    EXPECT_EQ(same, std::vector<u8>(16, 7));
}

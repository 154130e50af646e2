// The element bytes of an output tensor that the HAL's output checks ask the
// nodes to write, worked by hand from the descriptor: a matrix of 4 rows of
// 32 8-bit elements (128 bytes dense).
#include <gtest/gtest.h>

#include <cstdint>

#include "oru_adaptor_tensor_grid.h"

namespace {

oru_tensor_offline matrix(uint32_t dims_form, uint32_t row_stride_units)
{
    oru_tensor_offline t{};
    t.flags = ORU_TENSOR_FLAG_ACTIVATION;
    oru_tensor_offline_set_ndim(&t, 2);
    oru_tensor_offline_set_data_type(&t, ORU_DATA_TYPE_U8);
    oru_tensor_offline_set_row_stride(&t, row_stride_units);
    t.dims_form = dims_form;
    t.dims[0] = 4;
    t.dims[1] = 32;
    t.size = 128;
    return t;
}

kesu_hal_byte_grid rows(uint64_t piece, uint64_t count, uint64_t stride)
{
    return {0, piece, {count, 1, 1}, {stride, 0, 0}};
}

// Rows back to back or padded apart give their own bytes; rows laid over
// each other (a row stride shorter than a row, or a layout that gives both
// dims one place) give every byte of the tensor, so that nodes following
// that layout, which write fewer, are refused.
TEST(OutputElementGrid, KnownAnswersForAMatrixOfFourRows)
{
    const struct {
        const char *name;
        uint32_t dims_form, row_stride_units;
        kesu_hal_byte_grid want;
    } cases[] = {
        {"rows back to back", ORU_DIMS_FORM_DEFAULT, 0, rows(128, 1, 0)},
        {"rows 48 bytes apart", ORU_DIMS_FORM_DEFAULT, 6, rows(32, 4, 48)},
        {"rows 32 bytes apart", ORU_DIMS_FORM_DEFAULT, 4, rows(128, 1, 0)},
        {"rows 16 bytes apart: they overlap", ORU_DIMS_FORM_DEFAULT, 2, rows(128, 1, 0)},
        {"both dims in one place", 0x1u, 0, rows(128, 1, 0)},
        {"both dims in one place, rows 16 bytes apart", 0x1u, 2, rows(128, 1, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const oru_tensor_offline t = matrix(c.dims_form, c.row_stride_units);
        kesu_hal_byte_grid g{};
        ASSERT_TRUE(oru_adaptor_element_grid(&t, &g));
        EXPECT_EQ(g.first, c.want.first);
        EXPECT_EQ(g.piece, c.want.piece);
        for (int d = 0; d < 3; ++d) {
            EXPECT_EQ(g.count[d], c.want.count[d]) << d;
            if (g.count[d] > 1) {
                EXPECT_EQ(g.stride[d], c.want.stride[d]) << d;
            }
        }
    }
}

// Pieces that share a byte, by the levels' strides, counts and order;
// levels that interleave without sharing a byte do not overlap.
TEST(OutputElementGrid, GridOverlapsOnlyWhereTwoPiecesShareAByte)
{
    const struct {
        const char *name;
        kesu_hal_byte_grid g;
        bool overlaps;
    } cases[] = {
        {"one piece", rows(128, 1, 0), false},
        {"rows that abut", rows(32, 4, 32), false},
        {"rows one byte short of abutting", rows(32, 4, 31), true},
        {"outer level first, apart", {0, 4, {2, 3, 1}, {64, 8, 0}}, false},
        {"outer level first, its second row on the first", {0, 4, {2, 3, 1}, {16, 8, 0}}, true},
        // Bytes 0, 2, 4 and 3, 5, 7: interleaved, each its own.
        {"interleaved single bytes", {0, 1, {3, 2, 1}, {2, 3, 0}}, false},
        // Pieces 0-1, 2-3, 4-5 and 3-4, 5-6, 7-8.
        {"interleaved pairs", {0, 2, {3, 2, 1}, {2, 3, 0}}, true},
        {"a repeated level of stride 0", rows(8, 2, 0), true},
        {"no pieces", {0, 8, {0, 1, 1}, {8, 0, 0}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kesu_hal_grid_overlaps(c.g), c.overlaps);
    }
}

}  // namespace

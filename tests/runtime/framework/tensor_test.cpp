// Tensor descriptor arithmetic, lists, fills and layer accessors, against
// values worked out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "brell_ctx.h"
#include "model_fixture.h"
#include "oru_layer.h"
#include "oru_tensor.h"

namespace {

// Builds a descriptor by value for the tests below. Rank, type and form go in as given, and a list
// longer than five dims would keep its full rank but store only the first five. No data is
// attached, so only the tests that fill or list tensors add a pointer.
oru_tensor_offline make_tensor(std::vector<int32_t> dims, uint32_t data_type, uint32_t form = ORU_DIMS_FORM_DEFAULT)
{
    oru_tensor_offline t;
    // Every field not set below must read as zero. A stray row or slice stride would replace the
    // strides the dims give, which the stride tests work out by hand.
    memset(&t, 0, sizeof(t));
    oru_tensor_offline_set_ndim(&t, static_cast<uint32_t>(dims.size()));
    for (size_t i = 0; i < dims.size() && i < 5; ++i) {
        t.dims[i] = dims[i];
    }
    t.dims_form = form;
    oru_tensor_offline_set_data_type(&t, data_type);
    return t;
}

// One row of the size table. The bytes column is the total bit count rounded up once for the whole
// tensor, not element by element: three 4-bit values are 12 bits, so 2 bytes.
struct SizeCase {
    const char *name;
    std::vector<int32_t> dims;
    uint32_t data_type;
    uint32_t elements;
    uint32_t bits_per_element;
    uint64_t bytes;
};

// The element count is the product of the dims, so a scalar with no dims counts 1. A type with no
// known width still counts its elements but has 0 bits and 0 bytes, as the last row shows.
TEST(TensorArithmetic, ElementsWidthsAndBytes)
{
    const SizeCase cases[] = {
        {"scalar s8", {}, 3, 1, 8, 1},
        {"s16 2x3x4", {2, 3, 4}, 5, 24, 16, 48},
        {"s4 of 3 rounds up half a byte", {3}, 14, 3, 4, 2},
        {"u4 of 5", {5}, 15, 5, 4, 3},
        {"u8 4", {4}, 2, 4, 8, 4},
        {"u16 3", {3}, 4, 3, 16, 6},
        {"s32 2x3", {2, 3}, 6, 6, 32, 24},
        {"float 7", {7}, 1, 7, 32, 28},
        {"u32 2", {2}, 12, 2, 32, 8},
        {"64-bit type 7", {2}, 7, 2, 64, 16},
        {"64-bit type 13", {1, 1, 1, 1, 3}, 13, 3, 64, 24},
        {"unsupported type", {2, 2}, 9, 4, 0, 0},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const oru_tensor_offline t = make_tensor(c.dims, c.data_type);
        EXPECT_EQ(oru_tensor_offline_get_elements(&t), c.elements);
        EXPECT_EQ(oru_tensor_offline_get_elem_size_in_bits(&t), c.bits_per_element);
        EXPECT_EQ(oru_tensor_offline_get_size_in_bits(&t), static_cast<uint64_t>(c.bits_per_element) * c.elements);
        EXPECT_EQ(oru_tensor_offline_get_size_in_bytes(&t), c.bytes);
    }
}

// Covers the two ways the arithmetic gives up: an unknown element type is printed to stdout, and a
// rank above five yields zero elements and zero strides instead of reading beyond the five stored
// dims.
TEST(TensorArithmetic, UnsupportedTypeIsReportedAndMoreThanFiveDimsHaveNoElements)
{
    const oru_tensor_offline bad = make_tensor({2}, 9);
    EXPECT_NE(captured_stdout([&] { oru_tensor_offline_get_elem_size_in_bits(&bad); }).find("Unsupported data type"),
              std::string::npos);
    // All five dims are filled with 2 before the rank is raised to 6. The zero count therefore
    // comes from the rank alone, since five dims of 2 would count 32.
    oru_tensor_offline six = make_tensor({2, 2, 2, 2, 2}, 3);
    oru_tensor_offline_set_ndim(&six, 6);
    EXPECT_EQ(oru_tensor_offline_get_elements(&six), 0u);
    // The nines show that the call really writes the zeros. An early return that left the array
    // alone would fail the loop below.
    uint32_t strides[5] = {9, 9, 9, 9, 9};
    oru_tensor_offline_get_strides(&six, strides);
    for (uint32_t s : strides) {
        EXPECT_EQ(s, 0u);
    }
}

// One row of the stride table. The strides are in bytes and listed by dim, not by memory position,
// so entry i is the step between neighbours along dim i.
struct StrideCase {
    const char *name;
    std::vector<int32_t> dims;
    uint32_t data_type;
    uint32_t form;
    std::vector<uint32_t> strides;
};

// A dim's stride is the size of everything that lies inside it in memory. For NWHC s8 [2, 3, 4, 5]
// the channels step 1, H steps 3, W steps 3 * 4 = 12 and N steps 12 * 5 = 60. In the s4 row the
// outer stride is 12 bits rounded to 2 bytes; building it from the already rounded inner stride
// would give 3.
TEST(TensorArithmetic, StridesFollowTheSlotOrder)
{
    const StrideCase cases[] = {
        {"row-major s16", {2, 3, 4}, 5, ORU_DIMS_FORM_DEFAULT, {24, 8, 2}},
        {"NWHC s8 [N2 C3 H4 W5]", {2, 3, 4, 5}, 3, ORU_DIMS_FORM_NWHC, {60, 1, 3, 12}},
        {"NHWC s8", {2, 3, 4, 5}, 3, ORU_DIMS_FORM_NHWC, {60, 1, 15, 3}},
        {"NCWH s16", {2, 3, 4, 5}, 5, ORU_DIMS_FORM_NCWH, {120, 40, 2, 8}},
        {"s4 rounds each stride once", {3, 3}, 14, ORU_DIMS_FORM_DEFAULT, {2, 1}},
        {"five dims s32", {2, 1, 3, 1, 2}, 6, ORU_DIMS_FORM_DEFAULT, {24, 24, 8, 8, 4}},
    };
    for (const StrideCase &c : cases) {
        SCOPED_TRACE(c.name);
        const oru_tensor_offline t = make_tensor(c.dims, c.data_type, c.form);
        uint32_t strides[5] = {0, 0, 0, 0, 0};
        oru_tensor_offline_get_strides(&t, strides);
        EXPECT_EQ(std::vector<uint32_t>(strides, strides + c.dims.size()), c.strides);
        // get_stride by memory position gives the stride of the dim in that slot.
        uint8_t inv[5] = {0, 0, 0, 0, 0};
        // The inverse slots translate a memory position to a dim, which links the two ways of
        // asking for a stride. In the NWHC row position 1 holds dim 3, so get_stride at 1 must
        // return 12, the stride listed for dim 3.
        oru_tensor_offline_get_inv_slots(&t, inv);
        for (size_t pos = 0; pos < c.dims.size(); ++pos) {
            EXPECT_EQ(oru_tensor_offline_get_stride(&t, static_cast<int32_t>(pos)), c.strides[inv[pos]]) << pos;
        }
    }
}

// Inverse slots list the dims from outermost to innermost. Dims that share a slot keep their own
// order, which the all-zero form below relies on.
TEST(TensorArithmetic, InverseSlotsMapMemoryPositionsToDims)
{
    const oru_tensor_offline nwhc = make_tensor({2, 3, 4, 5}, 3, ORU_DIMS_FORM_NWHC);
    uint8_t inv[5] = {9, 9, 9, 9, 9};
    oru_tensor_offline_get_inv_slots(&nwhc, inv);
    // Memory order N, W, H, C: positions hold dims 0, 3, 2, 1.
    EXPECT_EQ(std::vector<uint8_t>(inv, inv + 4), (std::vector<uint8_t>{0, 3, 2, 1}));
    // Forms whose slots are not the tensor's last ones: positions follow the
    // slots' order, each dim at one position, outermost (largest stride)
    // first. [2, 3] in slots 2 and 3 is row-major; [2, 3, 4] in slots 4, 0
    // and 2 lies dim 1, dim 2, dim 0 in memory (s8 strides 1, 8, 2).
    struct GapCase {
        std::vector<int32_t> dims;
        uint32_t form;
        std::vector<uint8_t> inv;
    };
    // Written in hex, a form gives the last dim its highest digit and the earlier dims the digits
    // below it. With three dims, 0x20410 gives dim 2 slot 2, dim 1 slot 0 and dim 0 slot 4;
    // sorting by slot yields 1, 2, 0.
    for (const GapCase &c : {GapCase{{2, 3}, 0x32410u, {0, 1}}, GapCase{{2, 3, 4}, 0x20410u, {1, 2, 0}},
                             GapCase{{5, 4}, 0x00000u, {0, 1}}}) {
        SCOPED_TRACE(c.form);
        const oru_tensor_offline t = make_tensor(c.dims, 3, c.form);
        // Nine is no valid dim index, so a position the call leaves unwritten cannot pass for a
        // right answer.
        uint8_t gap[5] = {9, 9, 9, 9, 9};
        oru_tensor_offline_get_inv_slots(&t, gap);
        EXPECT_EQ(std::vector<uint8_t>(gap, gap + c.dims.size()), c.inv);
    }
    // A null descriptor is reported before the output is touched: the output pointer here is null
    // as well, so any write through it would crash.
    EXPECT_NE(captured_stdout([] { oru_tensor_offline_get_inv_slots(nullptr, nullptr); }).find("tensor is NULL"),
              std::string::npos);
    EXPECT_EQ(oru_tensor_offline_get_stride(nullptr, 0), 0u);
}

// A tensor is in dims order when its dims above one lie in memory in ascending order. Dims of one
// never matter: [2, 1, 1, 5] in NWHC lies N then W, dims 0 and 3, and counts as in order although
// its form swaps the dims between them.
TEST(TensorArithmetic, InDimsOrderJudgesTheDimsAboveOne)
{
    struct Case {
        std::vector<int32_t> dims;
        uint32_t form;
        bool in_order;
    };
    // NWHC on two dims puts dim 1 outermost: [6, 64] lies column by column.
    const Case cases[] = {
        {{6, 64}, ORU_DIMS_FORM_DEFAULT, true},  {{6, 64}, ORU_DIMS_FORM_NWHC, false},
        {{1, 64}, ORU_DIMS_FORM_NWHC, true},     {{6, 1}, ORU_DIMS_FORM_NWHC, true},
        {{2, 3, 4, 5}, ORU_DIMS_FORM_NWHC, false}, {{2, 1, 1, 5}, ORU_DIMS_FORM_NWHC, true},
        {{2, 3}, 0x32410u, true},                {{2, 3}, 0x00000u, true},
        {{2, 3, 4}, 0x20410u, false},            {{}, ORU_DIMS_FORM_NWHC, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dims.size() << " dims, form 0x" << std::hex << c.form);
        const oru_tensor_offline t = make_tensor(c.dims, 3, c.form);
        EXPECT_EQ(oru_tensor_offline_in_dims_order(&t), c.in_order);
    }
    // A rank past the dims array is never judged in order.
    oru_tensor_offline wide = make_tensor({2, 3}, 3);
    oru_tensor_offline_set_ndim(&wide, 6);
    EXPECT_FALSE(oru_tensor_offline_in_dims_order(&wide));
}

// Ties the three order functions together: memory_order lists the dims, in_dims_order tells
// whether that list ascends, and same_order compares two tensors. A tensor must always share its
// own order.
TEST(TensorArithmetic, MemoryOrderFollowsTheSlotsAndSkipsDimsOfOne)
{
    // Dims with more than one element, outermost first, worked from the
    // slots by hand; in dims order when they ascend.
    struct OrderCase {
        std::vector<int32_t> dims;
        uint32_t form;
        std::vector<int32_t> order;
        bool in_dims_order;
    };
    for (const OrderCase &c : {
             OrderCase{{2, 60000}, ORU_DIMS_FORM_DEFAULT, {0, 1}, true},
             OrderCase{{2, 60000}, ORU_DIMS_FORM_NCWH, {1, 0}, false},  // slots 4, 3: column after column
             OrderCase{{1, 60000}, ORU_DIMS_FORM_NCWH, {1}, true},       // the swapped dim holds one element
             OrderCase{{2, 3, 4, 5}, ORU_DIMS_FORM_NWHC, {0, 3, 2, 1}, false},
             OrderCase{{2, 3}, ORU_DIMS_FORM_NHWC, {0, 1}, true},        // slots 2, 3
             OrderCase{{2, 3, 4}, 0x20410u, {1, 2, 0}, false},           // slots 4, 0, 2
             OrderCase{{5, 4}, 0x00000u, {0, 1}, true},                  // one slot: dim order
         }) {
        SCOPED_TRACE(c.form);
        const oru_tensor_offline t = make_tensor(c.dims, 3, c.form);
        int32_t order[5] = {9, 9, 9, 9, 9};
        // The return value is the number of dims listed, which is below the rank when some dims
        // are one. [1, 60000] gives n = 1, so only the first n entries may be read.
        const uint32_t n = oru_tensor_offline_memory_order(&t, static_cast<uint32_t>(c.dims.size()), order);
        EXPECT_EQ(std::vector<int32_t>(order, order + n), c.order);
        EXPECT_EQ(oru_tensor_offline_in_dims_order(&t), c.in_dims_order);
        EXPECT_TRUE(oru_tensor_offline_same_order(&t, &t));
    }
    // The same dims with and without the column form differ in order, whichever is passed first.
    // With a single row, the column form leaves only dim 1 to order, so it matches the default
    // form despite the different form value.
    const oru_tensor_offline rows = make_tensor({2, 60000}, 3);
    const oru_tensor_offline cols = make_tensor({2, 60000}, 3, ORU_DIMS_FORM_NCWH);
    const oru_tensor_offline one_row_cols = make_tensor({1, 60000}, 3, ORU_DIMS_FORM_NCWH);
    EXPECT_FALSE(oru_tensor_offline_same_order(&cols, &rows));
    EXPECT_FALSE(oru_tensor_offline_same_order(&rows, &cols));
    const oru_tensor_offline one_row = make_tensor({1, 60000}, 3);
    EXPECT_TRUE(oru_tensor_offline_same_order(&one_row_cols, &one_row));
    // A rank past five, or no descriptor, is in no order.
    oru_tensor_offline six = rows;
    oru_tensor_offline_set_ndim(&six, 6);
    EXPECT_FALSE(oru_tensor_offline_in_dims_order(&six));
    EXPECT_FALSE(oru_tensor_offline_same_order(&six, &rows));
    EXPECT_FALSE(oru_tensor_offline_same_order(nullptr, &rows));
    EXPECT_FALSE(oru_tensor_offline_in_dims_order(nullptr));
}

// The tensor is right-aligned against the wanted rank. A missing or unit dim gets stride 0, so
// stepping along it rereads the same element: [3, 1, 5] s8 at rank 4 gives 0, 5, 0, 1. When the
// wanted rank is smaller, the leading dims are dropped, as [4, 2] at rank 1 gives just 1.
TEST(TensorArithmetic, BroadcastStridesZeroUnitAndMissingDims)
{
    struct Case {
        std::vector<int32_t> dims;
        uint32_t data_type;
        uint32_t ndim;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {{1, 4}, 6, 3, {0, 0, 4}},
        {{3, 1, 5}, 3, 4, {0, 5, 0, 1}},
        {{2, 3}, 5, 2, {6, 2}},
        {{4, 2}, 3, 1, {1}},
    };
    for (const Case &c : cases) {
        const oru_tensor_offline t = make_tensor(c.dims, c.data_type);
        // The filler 77 is no expected stride, so an entry left unwritten shows up in the
        // comparison.
        std::vector<uint32_t> out(c.ndim, 77);
        oru_tensor_offline_get_broadcast_strides(&t, c.ndim, out.data());
        EXPECT_EQ(out, c.expected);
    }
    // Neither a null tensor nor a wanted rank of zero writes to the output, and the caller's
    // values stay. One array serves both calls, so the check after them covers both.
    uint32_t untouched[2] = {7, 7};
    oru_tensor_offline_get_broadcast_strides(nullptr, 2, untouched);
    const oru_tensor_offline t = make_tensor({2}, 3);
    oru_tensor_offline_get_broadcast_strides(&t, 0, untouched);
    EXPECT_EQ(untouched[0], 7u);
}

// An explicit row stride replaces the stride of one dim only, and which dim that is depends on the
// rank. For these s8 tensors it counts in units of 8 bytes: a row stride of 2 becomes 16 where the
// dims alone would give 6.
TEST(TensorArithmetic, RowStrideOverridesTheRowDim)
{
    oru_tensor_offline two = make_tensor({4, 6}, 3);
    EXPECT_EQ(oru_tensor_offline_get_non_csf_row_dim_idx(&two), 0);
    oru_tensor_offline_set_row_stride(&two, 2);
    uint32_t s2[5] = {};
    oru_tensor_offline_get_non_csf_strides(&two, s2);
    EXPECT_EQ(s2[0], 16u);
    EXPECT_EQ(s2[1], 1u);

    // At rank three the row index is 2, while the row dim used for a GEMM region is 1, so the two
    // calls are not interchangeable.
    oru_tensor_offline three = make_tensor({2, 4, 6}, 3);
    EXPECT_EQ(oru_tensor_offline_get_non_csf_row_dim_idx(&three), 2);
    EXPECT_EQ(oru_tensor_offline_get_gemm_roi_row_dim(&three), 1);
    uint32_t plain[5] = {};
    oru_tensor_offline_get_non_csf_strides(&three, plain);
    EXPECT_EQ(std::vector<uint32_t>(plain, plain + 3), (std::vector<uint32_t>{24, 6, 1}));
    // Only entry 2 changes, from 1 to 3 * 8 = 24. The outer strides stay at 24 and 6 because they
    // are not rebuilt from the replaced one.
    oru_tensor_offline_set_row_stride(&three, 3);
    uint32_t s3[5] = {};
    oru_tensor_offline_get_non_csf_strides(&three, s3);
    EXPECT_EQ(std::vector<uint32_t>(s3, s3 + 3), (std::vector<uint32_t>{24, 6, 24}));

    // A one-dim tensor has row index -1: nothing is overridden.
    oru_tensor_offline one = make_tensor({5}, 3);
    oru_tensor_offline_set_row_stride(&one, 4);
    EXPECT_EQ(oru_tensor_offline_get_non_csf_row_dim_idx(&one), -1);
    uint32_t s1[5] = {};
    oru_tensor_offline_get_non_csf_strides(&one, s1);
    EXPECT_EQ(s1[0], 1u);
}

// In a channel-sliced layout C is split into S slices of a fixed number of channels, so 16
// channels in slices of 8 give S = 2 and C = 8. From the innermost outwards the order is C, H, S,
// W, N.
TEST(TensorArithmetic, ChannelSlicedDimsAndStrides)
{
    // [N 1, C 16, H 3, W 5] s8 in slices of 8 channels.
    oru_tensor_offline t = make_tensor({1, 16, 3, 5}, 3, ORU_DIMS_FORM_CSF8);
    EXPECT_TRUE(oru_tensor_offline_is_csf(&t));
    uint32_t dims[5] = {};
    oru_tensor_offline_get_csf_dims(&t, dims);
    EXPECT_EQ(dims[CSF_TENSOR_DIM_N], 1u);
    EXPECT_EQ(dims[CSF_TENSOR_DIM_W], 5u);
    EXPECT_EQ(dims[CSF_TENSOR_DIM_S], 2u);
    EXPECT_EQ(dims[CSF_TENSOR_DIM_H], 3u);
    EXPECT_EQ(dims[CSF_TENSOR_DIM_C], 8u);

    // Each stride is the one inside it times that dim: C 1, H 1 * 8 = 8, S 8 * 3 = 24, W 24 * 2 =
    // 48, N 48 * 5 = 240.
    uint32_t strides[5] = {};
    oru_tensor_offline_get_csf_strides(&t, strides);
    EXPECT_EQ(strides[CSF_TENSOR_DIM_N], 240u);
    EXPECT_EQ(strides[CSF_TENSOR_DIM_W], 48u);
    EXPECT_EQ(strides[CSF_TENSOR_DIM_C], 1u);
    EXPECT_EQ(strides[CSF_TENSOR_DIM_H], 8u);
    EXPECT_EQ(strides[CSF_TENSOR_DIM_S], 24u);

    // Explicit row and slice strides replace W and S; N follows W.
    oru_tensor_offline_set_row_stride(&t, 10);
    oru_tensor_offline_set_slice_stride(&t, 4);
    oru_tensor_offline_get_csf_strides(&t, strides);
    EXPECT_EQ(strides[CSF_TENSOR_DIM_W], 80u);
    EXPECT_EQ(strides[CSF_TENSOR_DIM_S], 32u);
    EXPECT_EQ(strides[CSF_TENSOR_DIM_N], 400u);

    // Short tensors: missing positions count 1, S of a two-dim tensor is 1 / C.
    const oru_tensor_offline two = make_tensor({3, 5}, 3, ORU_DIMS_FORM_CSF4);
    oru_tensor_offline_get_csf_dims(&two, dims);
    EXPECT_EQ(std::vector<uint32_t>(dims, dims + 5), (std::vector<uint32_t>{1, 5, 0, 3, 4}));
    // A form without channel slices can still be asked for these dims and then reports a single
    // slice. Use is_csf, not the slice count, to tell the layouts apart.
    const oru_tensor_offline no_group = make_tensor({1, 16, 3, 5}, 3, ORU_DIMS_FORM_NWHC);
    EXPECT_FALSE(oru_tensor_offline_is_csf(&no_group));
    oru_tensor_offline_get_csf_dims(&no_group, dims);
    EXPECT_EQ(dims[CSF_TENSOR_DIM_S], 1u);
}

// Padding with ones goes in front. A target rank below the tensor's keeps the last dims and drops
// the leading ones even when they are not one, so [2, 3, 4] at rank 2 becomes [3, 4] and loses a
// factor of 2.
TEST(TensorArithmetic, ExpandDimsRightAligns)
{
    const oru_tensor_offline t = make_tensor({3, 4}, 3);
    int32_t four[4];
    oru_tensor_offline_expand_dims(&t, 4, four);
    EXPECT_EQ(std::vector<int32_t>(four, four + 4), (std::vector<int32_t>{1, 1, 3, 4}));
    const oru_tensor_offline t3 = make_tensor({2, 3, 4}, 3);
    int32_t two[2];
    oru_tensor_offline_expand_dims(&t3, 2, two);
    EXPECT_EQ(std::vector<int32_t>(two, two + 2), (std::vector<int32_t>{3, 4}));
}

// Shapes are compared from the last dim backwards, and leading dims without a partner must be one,
// whichever side is longer. An empty dims list therefore matches [1, 1].
TEST(TensorArithmetic, SameShapeAndLayout)
{
    struct Case {
        std::vector<int32_t> a, b;
        int same;
    };
    const Case cases[] = {
        {{1, 1, 3}, {1, 3}, 1},
        {{1, 3}, {1, 1, 3}, 1},
        {{2, 3}, {3, 2}, 0},
        {{2, 3}, {2, 3}, 1},
        // A leading dim without a partner must be 1: 6 elements are not 3.
        {{2, 1, 3}, {1, 3}, 0},
        {{}, {1, 1}, 1},
    };
    for (const Case &c : cases) {
        const oru_tensor_offline a = make_tensor(c.a, 3);
        const oru_tensor_offline b = make_tensor(c.b, 3);
        EXPECT_EQ(oru_tensor_offline_is_same_shape(&a, &b), c.same) << testing::PrintToString(c.a) << " vs "
                                                                    << testing::PrintToString(c.b);
    }
    // The three tensors share dims and type, so the form alone decides the layout. Both
    // comparisons answer 0 for a null partner.
    const oru_tensor_offline a = make_tensor({2}, 3, ORU_DIMS_FORM_NWHC);
    const oru_tensor_offline b = make_tensor({2}, 3, ORU_DIMS_FORM_NWHC);
    const oru_tensor_offline c = make_tensor({2}, 3, ORU_DIMS_FORM_NHWC);
    EXPECT_EQ(oru_tensor_offline_is_same_layout(&a, &b), 1);
    EXPECT_EQ(oru_tensor_offline_is_same_layout(&a, &c), 0);
    EXPECT_EQ(oru_tensor_offline_is_same_layout(&a, nullptr), 0);
    EXPECT_EQ(oru_tensor_offline_is_same_shape(&a, nullptr), 0);
}

// A rank of zero or below multiplies nothing and returns 1, the same count a scalar has.
TEST(TensorArithmetic, DimsSize)
{
    const int32_t dims[] = {2, 3, 4};
    EXPECT_EQ(dims_size(3, dims), 24);
    EXPECT_EQ(dims_size(0, dims), 1);
    EXPECT_EQ(dims_size(-1, dims), 1);
}

// The fills write aligned 8-byte groups: every element must get the value
// whatever the start alignment and length, and nothing outside may change.
TEST(TensorFill, MatchesAnElementwiseFillAtEveryAlignment)
{
    for (uint32_t offset = 0; offset < 8; ++offset) {
        for (uint32_t len = 0; len < 23; ++len) {
            alignas(8) uint8_t buf32[128];
            // The guard byte 0x5A occurs in neither fill value, so a write one byte outside the
            // range always changes what the checks see.
            memset(buf32, 0x5A, sizeof(buf32));
            // The offset picks one of two 4-byte alignments within an 8-byte group. The extra 8
            // keeps a guard byte in front, and the longest run ends at byte 4 + 8 + 22 * 4 = 100,
            // inside the buffer.
            int32_t *p32 = reinterpret_cast<int32_t *>(buf32 + 4 * (offset % 2) + 8);
            q_vector_set_s32(p32, -123456, len);
            for (uint32_t i = 0; i < len; ++i) {
                ASSERT_EQ(p32[i], -123456);
            }
            EXPECT_EQ(reinterpret_cast<uint8_t *>(p32 + len)[0], 0x5A);
            EXPECT_EQ(reinterpret_cast<uint8_t *>(p32)[-1], 0x5A);

            alignas(8) uint8_t buf16[128];
            memset(buf16, 0x5A, sizeof(buf16));
            // Two-byte elements can start at four places within an 8-byte group, hence the
            // remainder by 4. A length of 0 must leave the guards on both sides untouched.
            int16_t *p16 = reinterpret_cast<int16_t *>(buf16 + 2 * (offset % 4) + 8);
            q_vector_set_s16(p16, -3, len);
            for (uint32_t i = 0; i < len; ++i) {
                ASSERT_EQ(p16[i], -3);
            }
            EXPECT_EQ(reinterpret_cast<uint8_t *>(p16 + len)[0], 0x5A);
            EXPECT_EQ(reinterpret_cast<uint8_t *>(p16)[-1], 0x5A);
        }
    }
}

// The descriptor's type picks the fill and its dims give the number of elements, so the buffer
// must hold as many elements as the descriptor counts.
TEST(TensorFill, SetValueByDataType)
{
    alignas(8) int32_t words[9] = {};
    oru_tensor_offline t32 = make_tensor({3, 3}, 6);
    oru_tensor online{&t32, reinterpret_cast<uint8_t *>(words)};
    oru_tensor_set_value(&online, -7);
    for (int32_t w : words) {
        EXPECT_EQ(w, -7);
    }

    int8_t bytes[6] = {};
    oru_tensor_offline t8 = make_tensor({6}, 3);
    oru_tensor online8{&t8, reinterpret_cast<uint8_t *>(bytes)};
    oru_tensor_set_value(&online8, 0x1FF);  // low byte
    for (int8_t b : bytes) {
        EXPECT_EQ(b, -1);
    }

    uint8_t u8[4] = {1, 2, 3, 4};
    oru_tensor_offline tu8 = make_tensor({4}, 2);
    oru_tensor onlineu8{&tu8, u8};
    oru_tensor_set_value(&onlineu8, 9);  // type without a fill: unchanged
    EXPECT_EQ(u8[3], 4);

    // The offline form writes through the descriptor's own pointer slot.
    int16_t halves[5] = {};
    oru_tensor_offline t16 = make_tensor({5}, 5);
    // The descriptor stores its pointer as two 32-bit halves, low in data and high in
    // padding_pointer_data. Both must be set, or a 64-bit address loses its upper part. Widening
    // to 64 bits first keeps the shift by 32 defined where pointers are 32 bits.
    const uint64_t address = reinterpret_cast<uintptr_t>(halves);
    t16.data = static_cast<uint32_t>(address);
    t16.padding_pointer_data = static_cast<uint32_t>(address >> 32);
    oru_tensor_offline_set_value(&t16, -300);
    for (int16_t h : halves) {
        EXPECT_EQ(h, -300);
    }
}

// A list is a head plus elements of a size given at init, found by index times that size. The
// element size passed to init must therefore match the type of the accessor used afterwards.
TEST(TensorLists, HeadThenElements)
{
    EXPECT_EQ(oru_list_calculate_total_size(3, sizeof(oru_tensor_online)),
              3 * sizeof(oru_tensor_online) + sizeof(oru_list_interface_t));
    // Head and elements share one block, with the elements directly after the head. The 8-byte
    // alignment is needed because both are accessed through struct pointers.
    alignas(8) uint8_t memory[sizeof(oru_list_interface_t) + 4 * sizeof(oru_tensor_online)] = {};
    auto *list = reinterpret_cast<oru_list_interface_t *>(memory);
    EXPECT_EQ(oru_list_init(list, 4, sizeof(oru_tensor_online), memory + sizeof(oru_list_interface_t)), list);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(online_tensor_list_get_element_ptr(list, 2)),
              memory + sizeof(oru_list_interface_t) + 2 * sizeof(oru_tensor_online));
    uint8_t data = 0;
    online_tensor_list_get_element_ptr(list, 3)->data = &data;
    EXPECT_EQ(online_tensor_list_get_element(list, 3).data, &data);

    // This list stores pointers, so its element size is that of a pointer. Its get_element returns
    // the stored pointer, while get_element_ptr returns the address of the slot, which stays valid
    // even though slot 0 holds null.
    oru_tensor_online *slots[2] = {nullptr, online_tensor_list_get_element_ptr(list, 1)};
    oru_list_interface_t ptrs;
    oru_list_init(&ptrs, 2, sizeof(oru_tensor_online *), reinterpret_cast<uint8_t *>(slots));
    EXPECT_EQ(online_tensor_ptr_list_get_element(&ptrs, 1), slots[1]);
    EXPECT_EQ(online_tensor_ptr_list_get_element_ptr(&ptrs, 0), &slots[0]);

    oru_tensor_offline descs[2];
    memset(descs, 0, sizeof(descs));
    descs[1].index = 42;
    oru_list_interface_t offline;
    oru_list_init(&offline, 2, sizeof(oru_tensor_offline), reinterpret_cast<uint8_t *>(descs));
    EXPECT_EQ(offline_tensor_list_get_element(&offline, 1).index, 42);
    EXPECT_EQ(offline_tensor_list_get_element_ptr(&offline, 1), &descs[1]);
}

// Counts and skippable answer -1 when there is no layer, while the tensor getters answer null. A
// null entry within the count is a legal absent tensor, so null alone does not tell the caller
// that the index was out of range.
TEST(LayerAccessors, CountsInputsOutputsAndSkippable)
{
    brell_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    oru_tensor_online tensors[3] = {};
    oru_tensor_online *inputs[2] = {&tensors[0], nullptr};
    oru_tensor_online *outputs[1] = {&tensors[2]};
    oru_op_layer layer;
    memset(&layer, 0, sizeof(layer));
    layer.input_count = 2;
    layer.output_count = 1;
    layer.input_tensors = inputs;
    layer.output_tensors = outputs;
    layer.oru_context = &ctx;

    EXPECT_EQ(oru_op_layer_get_input_count(&layer), 2);
    EXPECT_EQ(oru_op_layer_get_output_count(&layer), 1);
    EXPECT_EQ(oru_op_layer_get_input_count(nullptr), -1);
    EXPECT_EQ(oru_op_layer_get_output_count(nullptr), -1);
    EXPECT_EQ(oru_op_layer_get_input(&layer, 0), &tensors[0]);
    EXPECT_EQ(oru_op_layer_get_input(&layer, 1), nullptr);
    EXPECT_EQ(oru_op_layer_get_input(&layer, 2), nullptr);  // index equal to the count
    EXPECT_EQ(oru_op_layer_get_output(&layer, 0), &tensors[2]);
    EXPECT_EQ(oru_op_layer_get_output(&layer, 1), nullptr);
    EXPECT_EQ(oru_op_layer_get_input(nullptr, 0), nullptr);

    // Each flag bit counts only for its own layer type: 0x100 makes a NO_OP skippable but not a
    // RESHAPE, which needs 0x200.
    struct Case {
        uint32_t type;
        uint32_t flags;
        int32_t skippable;
    };
    const Case cases[] = {
        {ORU_LAYER_TYPE_NO_OP, 0x100, 1},
        {ORU_LAYER_TYPE_RESHAPE, 0x100, 0},
        {ORU_LAYER_TYPE_RESHAPE, 0x200, 1},
        {ORU_LAYER_TYPE_NO_OP, 0x0, 0},
        {ORU_LAYER_TYPE_GEMM, 0x400, 0},
    };
    for (const Case &c : cases) {
        layer.type = c.type;
        layer.flags = c.flags;
        EXPECT_EQ(oru_op_layer_is_skippable(&layer), c.skippable) << c.type << " " << c.flags;
    }
    EXPECT_EQ(oru_op_layer_is_skippable(nullptr), -1);
    // The layer still holds the last case, GEMM with 0x400, which answered 0 a moment ago. The -1
    // can thus only come from the missing context.
    layer.oru_context = nullptr;
    EXPECT_EQ(oru_op_layer_is_skippable(&layer), -1);
}

}  // namespace

// PAD through the dispatch tables: constant pads against a reference over
// seeded shapes, layouts and element types (the pad value cut to the element
// width), channel-sliced inputs, edge replication worked by hand, and the
// refusals.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "opbench.h"
#include "oru_op_layout.h"
#include "shape_test_util.h"

namespace {

using opbench::OpBench;
using namespace shape_test;

// pads: begin and end of each input dimension in logical order.
std::vector<uint8_t> pad_record(int32_t type, int32_t value, const std::vector<int32_t> &pads)
{
    // Each pad value adds four bytes to the fixed part, so a rank 2 input with its four pads adds
    // 16. The copies below use fixed byte offsets, and the list written at byte 24 fits only while
    // sizeof(Pad_Offline) is at least 24.
    const size_t bytes = sizeof(Pad_Offline) + 4 * pads.size();
    std::vector<uint8_t> rec(bytes, 0);
    const oru_op_layer_offline head = opbench::make_head(ORU_LAYER_TYPE_PAD, static_cast<uint32_t>(bytes));
    memcpy(rec.data(), &head, sizeof(head));
    memcpy(rec.data() + 16, &type, 4);
    memcpy(rec.data() + 20, &value, 4);
    memcpy(rec.data() + 24, pads.data(), 4 * pads.size());
    return rec;
}

// One PAD layer with its input and output, wired up but not yet loaded. A test may still change
// the tensors, the record or the wiring before it calls load or prepare.
struct PadSetup {
    OpBench bench;
    oru_tensor *in = nullptr;
    oru_tensor *out = nullptr;
    std::vector<int32_t> in_dims, out_dims, pads;

    PadSetup(uint32_t data_type, std::vector<int32_t> dims, std::vector<int32_t> p, int32_t pad_type = CONSTANT,
             int32_t value = 0, uint32_t form = ORU_DIMS_FORM_DEFAULT)
        : in_dims(std::move(dims)), pads(std::move(p))
    {
        // Each output dimension is input plus begin plus end: {2, 3} with pads {0, 0, 1, 1} gives
        // {2, 5}. Pads must hold two entries per dimension. A negative pad is summed like the
        // others, so {0, 0, 2, -1} gives {2, 4} and the output size alone does not give it away.
        for (size_t d = 0; d < in_dims.size(); ++d) {
            out_dims.push_back(in_dims[d] + pads[2 * d] + pads[2 * d + 1]);
        }
        in = bench.add_tensor(tensor(data_type, in_dims, form));
        out = bench.add_tensor(tensor(data_type, out_dims, form));
        const auto rec = pad_record(pad_type, value, pads);
        bench.set_record_bytes(rec.data(), rec.size());
        bench.set_io({in}, {out});
    }
    // Reads the choice from the layer object, so call it after prepare, once init has run.
    int32_t impl() { return bench.object<Pad>()->impl; }
};

// Covers just the types these tests use: any type not named here counts as one byte wide.
uint32_t elem_of(uint32_t type)
{
    return type == ORU_DATA_TYPE_S32 ? 4 : (type == ORU_DATA_TYPE_S16 || type == ORU_DATA_TYPE_U16) ? 2 : 1;
}

// Rebuilds the expected output element by element: a position that maps back into the input must
// hold that input element, and any other must hold the pad value.
TEST(Pad, ConstantMatchesTheReferenceWithTheValueCutToTheElementWidth)
{
    std::mt19937 rng(58);
    const uint32_t types[] = {ORU_DATA_TYPE_U8, ORU_DATA_TYPE_S8, ORU_DATA_TYPE_U16, ORU_DATA_TYPE_S16,
                              ORU_DATA_TYPE_S32};
    const uint32_t forms4[] = {ORU_DIMS_FORM_DEFAULT, ORU_DIMS_FORM_NWHC, ORU_DIMS_FORM_NHWC, ORU_DIMS_FORM_NCWH};
    // The four bytes all differ, so a wrong cut shows: one-byte types expect 5F, two-byte types
    // DE5F, and S32 the whole value.
    const int32_t value = static_cast<int32_t>(0x9ABCDE5Fu);
    // Indexed by the implementation that init picks, so both constants must be 0 or 1.
    int seen[2] = {0, 0};
    for (int iter = 0; iter < 300; ++iter) {
        const int rank = 1 + iter % 4;
        std::vector<int32_t> dims(rank);
        for (auto &d : dims) d = 1 + static_cast<int32_t>(rng() % 4);
        std::vector<int32_t> pads(2 * rank, 0);
        const int padded = static_cast<int>(rng() % rank);
        for (int d = 0; d < rank; ++d) {
            // Even iterations may pad every dimension, odd ones just the dimension drawn above.
            // The draws can be zero, so some cases pad nothing at all.
            if (d == padded || iter % 2 == 0) {
                pads[2 * d] = static_cast<int32_t>(rng() % 3);
                pads[2 * d + 1] = static_cast<int32_t>(rng() % 3);
            }
        }
        if (iter % 5 == 0) {
            std::fill(dims.begin(), dims.end() - 1, 1);  // one piece when only the last is padded
        }
        const uint32_t type = types[rng() % 5];
        // The other layouts are defined over four dimensions here, so lower ranks stay in the
        // default one.
        const uint32_t form = rank == 4 ? forms4[rng() % 4] : ORU_DIMS_FORM_DEFAULT;
        SCOPED_TRACE(iter);
        PadSetup p(type, dims, pads, CONSTANT, value, form);
        fill_random(p.in, rng);
        // Random bytes in the output make an element that forward leaves unwritten very likely to
        // fail the comparison.
        fill_random(p.out, rng);
        ASSERT_EQ(p.bench.prepare(), ORU_SUCCESS);
        ++seen[p.impl()];
        ASSERT_EQ(p.bench.forward(), ORU_SUCCESS);
        const uint32_t e = elem_of(type);
        // k counts logical positions, not memory order; layout_offset turns each position into a
        // byte offset for the layout. With a dimension of 3 and a begin pad of 2, output index 1
        // maps to -1 and is border, while index 4 maps to 2, the last input entry.
        for (int64_t k = 0; k < product(p.out_dims); ++k) {
            const auto pos = position_of(p.out_dims, k);
            std::vector<int64_t> in_pos(pos.size());
            bool inside = true;
            for (size_t d = 0; d < pos.size(); ++d) {
                in_pos[d] = pos[d] - pads[2 * d];
                inside = inside && in_pos[d] >= 0 && in_pos[d] < dims[d];
            }
            const uint8_t *got = p.out->data + layout_offset(form, p.out_dims, pos, e);
            if (inside) {
                ASSERT_EQ(0, memcmp(got, p.in->data + layout_offset(form, dims, in_pos, e), e)) << k;
            } else {
                ASSERT_EQ(0, memcmp(got, &value, e)) << "border element " << k;  // the low bytes of the value
            }
        }
    }
    // Guards the test itself: if the shapes stopped reaching one of the two implementations, the
    // comparisons above would still pass.
    EXPECT_GT(seen[PAD_SW_DEAULT_IMPL], 10);
    EXPECT_GT(seen[PAD_SW_SINGLE_DIM_OPT], 10);
}

TEST(Pad, ChannelSlicedInputPadsWholeSlicesOfHAndW)
{
    std::mt19937 rng(59);
    const std::vector<int32_t> dims = {2, 16, 3, 2};
    // Pairs for N, C, H and W: the output is {3, 16, 6, 5}, and batch 0 is border throughout. C
    // stays at 16, two slices of 8, because channel padding is refused for sliced inputs.
    const std::vector<int32_t> pads = {1, 0, 0, 0, 2, 1, 1, 2};
    PadSetup p(ORU_DATA_TYPE_S8, dims, pads, CONSTANT, -3, ORU_DIMS_FORM_CSF8);
    fill_random(p.in, rng);
    ASSERT_EQ(p.bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(p.bench.forward(), ORU_SUCCESS);
    for (int64_t k = 0; k < product(p.out_dims); ++k) {
        const auto pos = position_of(p.out_dims, k);
        // Subtracts the begin pads to get the input position; c needs no shift.
        const int64_t n = pos[0] - 1, c = pos[1], h = pos[2] - 2, w = pos[3] - 1;
        const uint8_t got = p.out->data[csf_offset(p.out_dims, 8, pos[0], pos[1], pos[2], pos[3], 1)];
        if (n >= 0 && n < 2 && h >= 0 && h < 3 && w >= 0 && w < 2) {
            ASSERT_EQ(got, p.in->data[csf_offset(dims, 8, n, c, h, w, 1)]) << k;
        } else {
            // The data is unsigned, so without the cast the byte for -3 would read as 253.
            ASSERT_EQ(static_cast<int8_t>(got), -3) << k;
        }
    }
}

TEST(Pad, EdgeReplicatesTheBorderRowsAndColumns)
{
    // [1, 1, 2, 3] NWHC: H rows {1 2 3} and {4 5 6}, one row above, one
    // column before and two after.
    PadSetup p(ORU_DATA_TYPE_S16, {1, 1, 2, 3}, {0, 0, 0, 0, 1, 0, 1, 2}, EDGE, 0, ORU_DIMS_FORM_NWHC);
    const int16_t values[2][3] = {{1, 2, 3}, {4, 5, 6}};
    // Written by logical position, so the values land correctly whatever order the layout stores H
    // and W in.
    for (int h = 0; h < 2; ++h)
        for (int w = 0; w < 3; ++w)
            memcpy(p.in->data + layout_offset(ORU_DIMS_FORM_NWHC, p.in_dims, {0, 0, h, w}, 2), &values[h][w], 2);
    ASSERT_EQ(p.bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(p.bench.forward(), ORU_SUCCESS);
    // Row 0 repeats the first input row. Column 0 repeats the first value of its row and the last
    // two columns the last value, so the corner at 0,0 is 1.
    const int16_t expected[3][6] = {{1, 1, 2, 3, 3, 3}, {1, 1, 2, 3, 3, 3}, {4, 4, 5, 6, 6, 6}};
    for (int h = 0; h < 3; ++h) {
        for (int w = 0; w < 6; ++w) {
            int16_t got;
            memcpy(&got, p.out->data + layout_offset(ORU_DIMS_FORM_NWHC, p.out_dims, {0, 0, h, w}, 2), 2);
            EXPECT_EQ(got, expected[h][w]) << h << "," << w;
        }
    }
}

// The reference clamps H and W back into the input, which covers borders and corners with one
// rule.
TEST(Pad, EdgeMatchesTheReferenceInEveryEdgeLayout)
{
    std::mt19937 rng(60);
    for (uint32_t form : {ORU_DIMS_FORM_NWHC, ORU_DIMS_FORM_NHWC, ORU_DIMS_FORM_NCWH}) {
        for (int iter = 0; iter < 20; ++iter) {
            const std::vector<int32_t> dims = {1 + static_cast<int32_t>(rng() % 2), 1 + static_cast<int32_t>(rng() % 3),
                                               1 + static_cast<int32_t>(rng() % 3), 1 + static_cast<int32_t>(rng() % 3)};
            // N and C stay unpadded because edge mode refuses them; the loop appends the begin and
            // end pads of H and W.
            std::vector<int32_t> pads = {0, 0, 0, 0};
            for (int i = 0; i < 4; ++i) pads.push_back(static_cast<int32_t>(rng() % 3));
            SCOPED_TRACE(form + iter);
            PadSetup p(ORU_DATA_TYPE_S8, dims, pads, EDGE, 0, form);
            fill_random(p.in, rng);
            ASSERT_EQ(p.bench.prepare(), ORU_SUCCESS);
            ASSERT_EQ(p.bench.forward(), ORU_SUCCESS);
            for (int64_t k = 0; k < product(p.out_dims); ++k) {
                auto pos = position_of(p.out_dims, k);
                std::vector<int64_t> in_pos = pos;
                // With three rows and a begin pad of 2, output rows 0 to 2 read input row 0, row 3
                // reads row 1, and row 4 and beyond read row 2.
                in_pos[2] = std::clamp<int64_t>(pos[2] - pads[4], 0, dims[2] - 1);
                in_pos[3] = std::clamp<int64_t>(pos[3] - pads[6], 0, dims[3] - 1);
                ASSERT_EQ(p.out->data[layout_offset(form, p.out_dims, pos, 1)],
                          p.in->data[layout_offset(form, dims, in_pos, 1)]) << k;
            }
        }
    }
}

TEST(Pad, Refusals)
{
    struct Case {
        const char *name;
        std::vector<int32_t> dims, pads;
        int32_t type;
        uint32_t form;
        // Applied after construction for faults the constructor arguments cannot express; null
        // when the arguments are already the fault.
        std::function<void(PadSetup &)> spoil;
        const char *message;
    } cases[] = {
        {"random", {2, 3}, {0, 0, 1, 1}, RANDOM, ORU_DIMS_FORM_DEFAULT, nullptr, "Pad type not supported"},
        {"type 3", {2, 3}, {0, 0, 1, 1}, 3, ORU_DIMS_FORM_DEFAULT, nullptr, "Pad type not supported"},
        {"edge on row-major", {1, 1, 2, 3}, {0, 0, 0, 0, 1, 1, 0, 0}, EDGE, ORU_DIMS_FORM_DEFAULT, nullptr,
         "Unsupported layout for edge padding 274960"},
        {"edge on C", {1, 2, 2, 3}, {0, 0, 1, 0, 1, 1, 0, 0}, EDGE, ORU_DIMS_FORM_NWHC, nullptr,
         "Edge padding is supported on the last two dimensions only, not on dimension 1."},
        {"edge on N", {1, 2, 2, 3}, {0, 1, 0, 0, 0, 0, 0, 0}, EDGE, ORU_DIMS_FORM_NWHC, nullptr,
         "not on dimension 0."},
        {"C of a sliced input", {1, 8, 2, 3}, {0, 0, 0, 8, 0, 0, 0, 0}, CONSTANT, ORU_DIMS_FORM_CSF8, nullptr,
         "Padding on channel dimension is not supported for inputs with channel sliced layout"},
        {"rank 5", {1, 1, 1, 2, 3}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1}, CONSTANT, ORU_DIMS_FORM_DEFAULT, nullptr,
         "Invalid input or output tensor"},
        {"output too small", {2, 3}, {0, 0, 1, 1}, CONSTANT, ORU_DIMS_FORM_DEFAULT,
         [](PadSetup &p) { p.out->offline_tensor->dims[1] = 4; }, "Pad output does not match the padded input."},
        {"negative pad", {2, 3}, {0, 0, 2, -1}, CONSTANT, ORU_DIMS_FORM_DEFAULT, nullptr,
         "Pad output does not match the padded input."},
        {"no output", {2, 3}, {0, 0, 1, 1}, CONSTANT, ORU_DIMS_FORM_DEFAULT,
         [](PadSetup &p) { p.bench.set_io({p.in}, {nullptr}); }, "Invalid input or output tensor"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PadSetup p(ORU_DATA_TYPE_S8, c.dims, c.pads, c.type, 0, c.form);
        if (c.spoil) c.spoil(p);
        // Load must accept every case in the table, which pins the refusal to init.
        ASSERT_EQ(p.bench.load(), ORU_SUCCESS);
        std::string text = captured_run([&] { EXPECT_EQ(p.bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    // Load: a record without a pad pair per dimension, and a missing input.
    PadSetup p(ORU_DATA_TYPE_S8, {2, 3}, {0, 0, 1, 1});
    // Leaves room for two pad values where rank 2 needs four.
    p.bench.record_bytes().resize(sizeof(Pad_Offline) + 8);
    const int32_t short_size = sizeof(Pad_Offline) + 8;
    // The length in the header is changed to match the shortened record, so the missing pads are
    // the reason for the refusal and not a length mismatch.
    memcpy(p.bench.record_bytes().data() + 4, &short_size, 4);
    captured_run([&] { EXPECT_EQ(p.bench.load(), ORU_FAIL); });
    PadSetup q(ORU_DATA_TYPE_S8, {2, 3}, {0, 0, 1, 1});
    // A null input is already refused by load, unlike the null output in the table, which gets as
    // far as init.
    q.bench.set_io({nullptr}, {q.out});
    EXPECT_EQ(q.bench.load(), ORU_FAIL);
}

}  // namespace

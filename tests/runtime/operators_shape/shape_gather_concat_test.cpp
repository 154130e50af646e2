// RESHAPE, SHAPE, SQUEEZE, UNSQUEEZE, GATHER and CONCAT through the dispatch
// tables: results against row-major and channel-sliced references over seeded
// shapes of ranks 1 to 5, and the refusals of each init and forward.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "opbench.h"
#include "oru_op_shape.h"
#include "shape_test_util.h"

namespace {

using opbench::OpBench;
using namespace shape_test;

// Every dimension lies in 1 to max_dim, so no tensor is empty. The same generator state gives the
// same shape, which keeps failures repeatable.
std::vector<int32_t> random_dims(std::mt19937 &rng, int rank, int max_dim = 4)
{
    std::vector<int32_t> dims(rank);
    for (auto &d : dims) {
        d = 1 + static_cast<int32_t>(rng() % max_dim);
    }
    return dims;
}

// The types span element widths of one, two and four bytes, so copies are tried with each.
uint32_t random_type(std::mt19937 &rng)
{
    static const uint32_t types[] = {ORU_DATA_TYPE_U8, ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S16, ORU_DATA_TYPE_U16,
                                     ORU_DATA_TYPE_S32};
    return types[rng() % 5];
}

// ---- RESHAPE, SQUEEZE, UNSQUEEZE, SHAPE -------------------------------------

TEST(Reshape, CopiesTheBytesAndRefusesWhatItCannotRelabel)
{
    // Both shapes hold 24 two-byte elements, 48 bytes, so the layer can copy them straight across.
    // The test never writes values into the shape tensor: the target shape is the one in the
    // output's descriptor.
    OpBench b;
    auto *in = b.add_tensor(tensor(ORU_DATA_TYPE_S16, {2, 3, 4}));
    auto *shape = b.add_tensor(tensor(ORU_DATA_TYPE_S32, {2}));
    auto *out = b.add_tensor(tensor(ORU_DATA_TYPE_S16, {6, 4}));
    std::mt19937 rng(1);
    fill_random(in, rng);
    // The record is a bare 16-byte header, with no parameters of its own.
    b.set_record(opbench::make_head(ORU_LAYER_TYPE_RESHAPE, 16));
    b.set_io({in, shape}, {out});
    ASSERT_EQ(b.prepare(), ORU_SUCCESS);
    ASSERT_EQ(b.forward(), ORU_SUCCESS);
    EXPECT_EQ(bytes_of(out), bytes_of(in));

    // The sliced output holds 24 elements like the input, so only its layout can be refused. The
    // two size cases miss the 48 input bytes on either side, with 40 and 56.
    struct Case {
        const char *name;
        std::vector<int32_t> out_dims;
        uint32_t out_form;
        bool with_shape;
        const char *message;
    } cases[] = {
        {"sliced output", {1, 8, 1, 3}, ORU_DIMS_FORM_CSF8, true, "Doesn't support channel slice"},
        {"no shape tensor", {6, 4}, ORU_DIMS_FORM_DEFAULT, false, "Shape tensor is null."},
        {"fewer bytes", {5, 4}, ORU_DIMS_FORM_DEFAULT, true, "Reshape size mismatch"},
        {"more bytes", {7, 4}, ORU_DIMS_FORM_DEFAULT, true, "Reshape size mismatch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OpBench bb;
        auto *i = bb.add_tensor(tensor(ORU_DATA_TYPE_S16, {2, 3, 4}));
        auto *s = bb.add_tensor(tensor(ORU_DATA_TYPE_S32, {2}));
        auto *o = bb.add_tensor(tensor(ORU_DATA_TYPE_S16, c.out_dims, c.out_form));
        bb.set_record(opbench::make_head(ORU_LAYER_TYPE_RESHAPE, 16));
        // Without a shape tensor the input list is one entry long; it does not carry a null in
        // second place.
        bb.set_io(c.with_shape ? std::vector<oru_tensor *>{i, s} : std::vector<oru_tensor *>{i}, {o});
        // Load has to pass, so that the failure and its message come from init.
        ASSERT_EQ(bb.load(), ORU_SUCCESS);
        std::string text = captured_run([&] { EXPECT_EQ(bb.init(), ORU_FAIL); });
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

// One squeeze of the fixed input shape {1, 4, 1, 3}, with the output's layout label before and
// after init.
struct SqueezeCase {
    uint32_t in_form;
    std::vector<int32_t> out_dims;
    // A bit mask in which bit d removes dimension d: 0x5 drops dimensions 0 and 2 and leaves {4,
    // 3}.
    int32_t axes;
    uint32_t out_form;       // as the model gives it
    uint32_t expected_form;  // after init
};

TEST(Squeeze, RelabelsTheRankTwoOutputOnceAtInit)
{
    // The first two cases start from a label that differs from the expected one, so an init that
    // changed nothing would fail. The last two start from the expected label and catch an init
    // that changes too much.
    const SqueezeCase cases[] = {
        {ORU_DIMS_FORM_NWHC, {4, 3}, 0x5, ORU_DIMS_FORM_DEFAULT, ORU_DIMS_FORM_NCWH},
        {ORU_DIMS_FORM_NHWC, {4, 3}, 0x5, ORU_DIMS_FORM_NCWH, ORU_DIMS_FORM_DEFAULT},
        {ORU_DIMS_FORM_NCWH, {4, 3}, 0x5, ORU_DIMS_FORM_NCWH, ORU_DIMS_FORM_NCWH},  // other layouts keep the label
        {ORU_DIMS_FORM_NWHC, {4, 1, 3}, 0x1, ORU_DIMS_FORM_NWHC, ORU_DIMS_FORM_NWHC},  // rank 3: kept
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected_form);
        OpBench b;
        auto *in = b.add_tensor(tensor(ORU_DATA_TYPE_S8, {1, 4, 1, 3}, c.in_form));
        auto *out = b.add_tensor(tensor(ORU_DATA_TYPE_S8, c.out_dims, c.out_form));
        auto rec = opbench::make_record<Squeeze_Offline>(ORU_LAYER_TYPE_SQUEEZE);
        rec.axes_flags = c.axes;
        b.set_record(rec);
        b.set_io({in}, {out});
        std::mt19937 rng(2);
        fill_random(in, rng);
        ASSERT_EQ(b.prepare(), ORU_SUCCESS);
        // Checked between prepare and forward, since the label has to be settled by init.
        EXPECT_EQ(out->offline_tensor->dims_form, c.expected_form);
        // Execution copies the data and leaves the shared descriptor alone.
        out->offline_tensor->dims_form = 0x12345u;
        // The descriptor now holds a marker that matches none of the expected labels, so any write
        // to it during forward would show.
        ASSERT_EQ(b.forward(), ORU_SUCCESS);
        EXPECT_EQ(out->offline_tensor->dims_form, 0x12345u);
        EXPECT_EQ(bytes_of(out), bytes_of(in));
        // A second init (another instance on the same model) gives the same label.
        out->offline_tensor->dims_form = c.expected_form;
        // The label has to follow from the input layout and not from its own previous value. An
        // init that swapped labels would pass the first time and turn the result back here.
        ASSERT_EQ(b.init(), ORU_SUCCESS);
        EXPECT_EQ(out->offline_tensor->dims_form, c.expected_form);
    }
}

TEST(Squeeze, RefusesRemovingADimensionThatIsNotOne)
{
    // On {1, 4, 1, 3}, 0x2 names a dimension of size 4, while 0x10 and 0x20 name dimensions 4 and
    // 5, past the rank. The last value sets just the sign bit, so the mask must also be checked
    // when it is negative as an int32_t.
    const int32_t bad_axes[] = {0x2, 0x10, 0x20, static_cast<int32_t>(0x80000000u)};
    for (int32_t axes : bad_axes) {
        SCOPED_TRACE(axes);
        OpBench b;
        auto *in = b.add_tensor(tensor(ORU_DATA_TYPE_S8, {1, 4, 1, 3}));
        auto *out = b.add_tensor(tensor(ORU_DATA_TYPE_S8, {4, 3}));
        auto rec = opbench::make_record<Squeeze_Offline>(ORU_LAYER_TYPE_SQUEEZE);
        rec.axes_flags = axes;
        b.set_record(rec);
        b.set_io({in}, {out});
        // The mask is not judged at load; init compares it with the input's dimensions.
        ASSERT_EQ(b.load(), ORU_SUCCESS);
        std::string text = captured_run([&] { EXPECT_EQ(b.init(), ORU_FAIL); });
        EXPECT_NE(text.find("Invalid params:"), std::string::npos) << text;
    }
    // A null output also passes load and is refused by init, with a message of its own.
    OpBench b;
    auto *in = b.add_tensor(tensor(ORU_DATA_TYPE_S8, {1, 4}));
    b.set_record(opbench::make_record<Squeeze_Offline>(ORU_LAYER_TYPE_SQUEEZE));
    b.set_io({in}, {nullptr});
    ASSERT_EQ(b.load(), ORU_SUCCESS);
    std::string text = captured_run([&] { EXPECT_EQ(b.init(), ORU_FAIL); });
    EXPECT_NE(text.find("Input or output is null."), std::string::npos);
}

// The data order is the same with or without the extra dimension of 1, so a plain byte comparison
// is enough.
TEST(Unsqueeze, CopiesInPlaceOrApart)
{
    OpBench b;
    auto *in = b.add_tensor(tensor(ORU_DATA_TYPE_S32, {3, 5}));
    auto *out = b.add_tensor(tensor(ORU_DATA_TYPE_S32, {3, 1, 5}));
    std::mt19937 rng(3);
    fill_random(in, rng);
    b.set_record(opbench::make_record<Unsqueeze_Offline>(ORU_LAYER_TYPE_UNSQUEEZE));
    b.set_io({in}, {out});
    ASSERT_EQ(b.prepare(), ORU_SUCCESS);
    ASSERT_EQ(b.forward(), ORU_SUCCESS);
    EXPECT_EQ(bytes_of(out), bytes_of(in));
    // The pointer is changed after prepare and without a second init, so forward itself has to
    // cope with source and destination being the same buffer.
    out->data = in->data;  // in place: nothing to do
    EXPECT_EQ(b.forward(), ORU_SUCCESS);
}

TEST(Shape, WritesTheDimensionsAs32Or64BitValues)
{
    // Each rank is run with both output widths, and the output has exactly one entry per input
    // dimension.
    for (int rank = 1; rank <= 5; ++rank) {
        for (uint32_t type : {ORU_DATA_TYPE_S32, ORU_DATA_TYPE_64_A}) {
            SCOPED_TRACE(rank * 100 + type);
            // Seeding inside the inner loop gives both widths the same dimensions for a given
            // rank.
            std::mt19937 rng(rank);
            const auto dims = random_dims(rng, rank, 9);
            OpBench b;
            auto *in = b.add_tensor(tensor(ORU_DATA_TYPE_S8, dims));
            auto *out = b.add_tensor(tensor(type, {rank}));
            memset(out->data, 0xAB, tensor_bytes(out));  // sign extension must clear the high words
            b.set_record(opbench::make_head(ORU_LAYER_TYPE_SHAPE, 16));
            b.set_io({in}, {out});
            ASSERT_EQ(b.prepare(), ORU_SUCCESS);
            ASSERT_EQ(b.forward(), ORU_SUCCESS);
            for (int d = 0; d < rank; ++d) {
                // The output must be read at the width it was written: viewed as 32-bit values, a
                // 64-bit result would show its high words in between.
                if (type == ORU_DATA_TYPE_S32) {
                    EXPECT_EQ(OpBench::data<int32_t>(out)[d], dims[d]);
                } else {
                    EXPECT_EQ(OpBench::data<int64_t>(out)[d], dims[d]);
                }
            }
        }
    }
    // One entry per dimension, each wide enough for a dimension.
    const std::pair<uint32_t, std::vector<int32_t>> bad[] = {{ORU_DATA_TYPE_S32, {3}}, {ORU_DATA_TYPE_S8, {2}}};
    // The first output has three entries for a rank 2 input. The second has the right count, but
    // its entries are one byte wide.
    for (const auto &c : bad) {
        OpBench b;
        auto *in = b.add_tensor(tensor(ORU_DATA_TYPE_S8, {4, 5}));
        auto *out = b.add_tensor(tensor(c.first, c.second));
        b.set_record(opbench::make_head(ORU_LAYER_TYPE_SHAPE, 16));
        b.set_io({in}, {out});
        ASSERT_EQ(b.load(), ORU_SUCCESS);
        std::string text = captured_run([&] { EXPECT_EQ(b.init(), ORU_FAIL); });
        EXPECT_NE(text.find("Invalid input/output tensors."), std::string::npos);
    }
}

// ---- GATHER -------------------------------------------------------------------

struct GatherSetup {
    // One GATHER layer with its input, indices and output. The index values are left to the test,
    // which sets them with set_index before forward.
    OpBench bench;
    oru_tensor *in = nullptr;
    oru_tensor *idx = nullptr;
    oru_tensor *out = nullptr;
    std::vector<int32_t> in_dims, idx_dims, out_dims;
    // Kept as given, so it may be negative; code that indexes dimensions has to add the rank
    // first.
    int32_t axis = 0;

    GatherSetup(uint32_t type, std::vector<int32_t> in_d, std::vector<int32_t> idx_d, int32_t ax, uint32_t idx_type,
                uint32_t flags = 0)
        : in_dims(std::move(in_d)), idx_dims(std::move(idx_d)), axis(ax)
    {
        const int32_t rank = static_cast<int32_t>(in_dims.size());
        // The axis must lie in -rank to rank - 1, because the iterators below are built from it.
        // Tests of a bad axis therefore construct with a good one and change the record
        // afterwards.
        const int32_t a = axis < 0 ? axis + rank : axis;
        // The index dimensions take the place of the gathered one: {2, 3, 4} with indices {2} on
        // axis -1 gives a = 2 and an output of {2, 3, 2}.
        out_dims.assign(in_dims.begin(), in_dims.begin() + a);
        out_dims.insert(out_dims.end(), idx_dims.begin(), idx_dims.end());
        out_dims.insert(out_dims.end(), in_dims.begin() + a + 1, in_dims.end());
        in = bench.add_tensor(tensor(type, in_dims));
        idx = bench.add_tensor(tensor(idx_type, idx_dims));
        out = bench.add_tensor(tensor(type, out_dims));
        auto rec = opbench::make_record<Gather_Offline>(ORU_LAYER_TYPE_GATHER, 1, flags);
        // The record gets the axis before the rank is added, so turning a negative one into a
        // dimension is left to the layer under test.
        rec.axis = axis;
        bench.set_record(rec);
        bench.set_io({in, idx}, {out});
    }
    // Stores one index at the width of the index tensor, so tests need not care whether it is 32
    // or 64 bits. The position i is flat and is not checked against the tensor's size.
    void set_index(uint64_t i, int32_t v)
    {
        const uint32_t e = oru_tensor_offline_get_elem_size_in_bits(idx->offline_tensor) / 8;
        // Widening first extends the sign: -5 fills all eight bytes of a 64-bit index correctly,
        // and its low four bytes are still -5 for a 32-bit one.
        const int64_t wide = v;
        memcpy(idx->data + i * e, &wide, e);  // little-endian: the low bytes
    }
};

// The reference works backwards from each output element to the input element it should equal,
// through the index value chosen for it.
TEST(Gather, MatchesTheReferenceOverSeededShapes)
{
    std::mt19937 rng(41);
    for (int iter = 0; iter < 200; ++iter) {
        const int rank = 1 + iter % 5;
        const auto in_dims = random_dims(rng, rank);
        // The output has rank - 1 + idx_rank dimensions. The limit keeps that at five or fewer:
        // rank 4 may take two index dimensions, rank 5 just one.
        const int idx_rank = 1 + static_cast<int>(rng() % std::min(2, 6 - rank));
        const auto idx_dims = random_dims(rng, idx_rank, 3);
        int32_t axis = static_cast<int32_t>(rng() % rank);
        if (rng() % 2) {
            // For rank 3, axis 1 becomes -2, which names the same dimension.
            axis -= rank;  // negative axes count from the end
        }
        const uint32_t type = random_type(rng);
        const uint32_t idx_type = (rng() % 2) ? ORU_DATA_TYPE_S32 : ORU_DATA_TYPE_64_A;
        SCOPED_TRACE(iter);
        GatherSetup g(type, in_dims, idx_dims, axis, idx_type);
        const int32_t a = axis < 0 ? axis + rank : axis;
        const int64_t n_idx = product(idx_dims);
        std::vector<int32_t> values(n_idx);
        for (int64_t i = 0; i < n_idx; ++i) {
            // The values cover the whole valid range: with a dimension of 4 the draw is 0 to 7,
            // which gives -4 to 3. Duplicates are allowed and simply repeat a block.
            values[i] = static_cast<int32_t>(rng() % (2 * in_dims[a])) - in_dims[a];  // negatives add the dim
            g.set_index(i, values[i]);
        }
        fill_random(g.in, rng);
        ASSERT_EQ(g.bench.prepare(), ORU_SUCCESS);
        ASSERT_EQ(g.bench.forward(), ORU_SUCCESS);
        const uint32_t e = oru_tensor_offline_get_elem_size_in_bits(g.in->offline_tensor) / 8;
        const int64_t n_out = product(g.out_dims);
        for (int64_t o = 0; o < n_out; ++o) {
            const auto pos = position_of(g.out_dims, o);
            // An output position is made of the input coordinates before the axis, then the index
            // coordinates, then the input coordinates after it. For input {2, 3, 4}, axis 1 and
            // indices {2, 2}, output position 1,0,1,3 looks up index entry 0,1, which is flat
            // entry 1.
            std::vector<int64_t> idx_pos(pos.begin() + a, pos.begin() + a + idx_rank);
            int32_t v = values[row_major_index(idx_dims, idx_pos)];
            v = v < 0 ? v + in_dims[a] : v;
            std::vector<int64_t> in_pos(pos.begin(), pos.begin() + a);
            // The looked-up value replaces the index coordinates, so the example above reads input
            // position 1,v,3.
            in_pos.push_back(v);
            in_pos.insert(in_pos.end(), pos.begin() + a + idx_rank, pos.end());
            const int64_t src = row_major_index(in_dims, in_pos);
            ASSERT_EQ(0, memcmp(g.out->data + o * e, g.in->data + src * e, e)) << "output element " << o;
        }
    }
}

TEST(Gather, AxisMinusOneOfARankThreeInputIsDimensionTwo)
{
    // The two layers differ in the axis they are given, -1 against 2, and get the same data and
    // indices.
    GatherSetup neg(ORU_DATA_TYPE_S8, {2, 3, 4}, {2}, -1, ORU_DATA_TYPE_S32);
    GatherSetup pos(ORU_DATA_TYPE_S8, {2, 3, 4}, {2}, 2, ORU_DATA_TYPE_S32);
    for (auto *g : {&neg, &pos}) {
        for (int i = 0; i < 24; ++i) {
            g->in->data[i] = static_cast<uint8_t>(i);
        }
        // Index 3 comes before 0, so the result has to follow the order of the indices and not
        // that of the input.
        g->set_index(0, 3);
        g->set_index(1, 0);
        ASSERT_EQ(g->bench.prepare(), ORU_SUCCESS);
        ASSERT_EQ(g->bench.forward(), ORU_SUCCESS);
    }
    // Each input row of four gives its entry 3 and then its entry 0: the first row, 0 to 3, gives
    // 3, 0 and the last, 20 to 23, gives 23, 20.
    const std::vector<uint8_t> expected = {3, 0, 7, 4, 11, 8, 15, 12, 19, 16, 23, 20};
    EXPECT_EQ(bytes_of(neg.out), expected);
    EXPECT_EQ(bytes_of(pos.out), expected);
}

TEST(Gather, IndexOutsideTheAxisFailsTheForwardAndWritesNothing)
{
    // The axis has length 4, so valid indices run from -4 to 3. The values 4 and -5 lie just
    // outside, and the large ones would stay outside even with the length added.
    for (int32_t bad : {4, 5, -5, 1000, -1000}) {
        SCOPED_TRACE(bad);
        GatherSetup g(ORU_DATA_TYPE_S16, {3, 4}, {3}, 1, ORU_DATA_TYPE_S32);
        g.set_index(0, 1);
        // The bad index sits behind a valid one, so a forward that checked each index just before
        // copying its block would already have written something.
        g.set_index(1, bad);
        g.set_index(2, -4);  // the lowest valid value
        // Index values are runtime data, so prepare succeeds and the failure is expected from
        // forward.
        ASSERT_EQ(g.bench.prepare(), ORU_SUCCESS);
        // The pattern is laid down after prepare, so that any later change can be put down to
        // forward alone.
        memset(g.out->data, 0x5A, tensor_bytes(g.out));
        std::string text = captured_run([&] { EXPECT_EQ(g.bench.forward(), ORU_FAIL); });
        EXPECT_NE(text.find("out of range"), std::string::npos) << text;
        for (uint64_t i = 0; i < tensor_bytes(g.out); ++i) {
            ASSERT_EQ(g.out->data[i], 0x5A);
        }
    }
}

TEST(Gather, InitRefusals)
{
    {
        GatherSetup g(ORU_DATA_TYPE_S8, {3, 4}, {2}, 0, ORU_DATA_TYPE_S32, ORU_LAYER_FLAG_INCREMENTAL);
        ASSERT_EQ(g.bench.load(), ORU_SUCCESS);
        std::string text = captured_run([&] { EXPECT_EQ(g.bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find("Layer shouldn't be incremental."), std::string::npos);
    }
    // Rank 2 allows -2 to 1, which puts 2 and -3 right at the edges of the valid range.
    for (int32_t axis : {2, -3, 7}) {
        GatherSetup g(ORU_DATA_TYPE_S8, {3, 4}, {2}, 0, ORU_DATA_TYPE_S32);
        // The axis is changed in the stored record, before load reads it. The output was sized for
        // axis 0, but the message shows that the axis is what gets refused.
        auto *rec = reinterpret_cast<Gather_Offline *>(g.bench.record_bytes().data());
        rec->axis = axis;
        ASSERT_EQ(g.bench.load(), ORU_SUCCESS);
        std::string text = captured_run([&] { EXPECT_EQ(g.bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find("Invalid axis " + std::to_string(axis) + " rank 2"), std::string::npos) << text;
    }
    {
        GatherSetup g(ORU_DATA_TYPE_S8, {3, 4}, {2}, 0, ORU_DATA_TYPE_S32);
        // Wires in the data input alone, so there is no second input to take indices from.
        g.bench.set_io({g.in}, {g.out});
        ASSERT_EQ(g.bench.load(), ORU_SUCCESS);
        std::string text = captured_run([&] { EXPECT_EQ(g.bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find("Input, output or indices is null."), std::string::npos);
    }
    {
        // An output too small for the gathered blocks.
        GatherSetup g(ORU_DATA_TYPE_S8, {3, 4}, {2}, 0, ORU_DATA_TYPE_S32);
        // Cuts the output described from {2, 4} to {1, 4}, one row fewer than the two indices
        // produce.
        g.out->offline_tensor->dims[0] = 1;
        ASSERT_EQ(g.bench.load(), ORU_SUCCESS);
        std::string text = captured_run([&] { EXPECT_EQ(g.bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find("Gather output does not match"), std::string::npos);
    }
}

// ---- CONCAT -------------------------------------------------------------------

struct ConcatSetup {
    OpBench bench{4096};
    std::vector<oru_tensor *> ins;
    oru_tensor *out = nullptr;

    // Builds a concat that is valid by construction. It needs at least one input shape and an axis
    // from 0 to rank - 1, since both are used here without a check.
    ConcatSetup(uint32_t type, const std::vector<std::vector<int32_t>> &in_dims, int32_t axis,
                uint32_t form = ORU_DIMS_FORM_DEFAULT)
    {
        // All dimensions but the axis come from the first input, and the axis is summed from zero:
        // two inputs {2, 8, 1, 3} on axis 1 give {2, 16, 1, 3}. Inputs that disagree elsewhere
        // would not be noticed here.
        std::vector<int32_t> out_dims = in_dims[0];
        out_dims[axis] = 0;
        for (const auto &d : in_dims) {
            ins.push_back(bench.add_tensor(tensor(type, d, form)));
            out_dims[axis] += d[axis];
        }
        out = bench.add_tensor(tensor(type, out_dims, form));
        auto rec = opbench::make_record<Concat_Offline>(ORU_LAYER_TYPE_CONCAT);
        rec.axis = axis;
        // The record states the number of inputs as well, and it has to agree with the list wired
        // in below.
        rec.num_inputs = static_cast<int32_t>(in_dims.size());
        bench.set_record(rec);
        bench.set_io(ins, {out});
    }
};

// Checks every output element against the input element it comes from, with
// `offset_of` giving the byte offset of a logical position in a tensor.
void expect_concat(const ConcatSetup &c, int32_t axis,
                   const std::function<uint64_t(const oru_tensor *, const std::vector<int64_t> &)> &offset_of)
{
    // The shape is read back from the output's descriptor, so the check follows what the layer was
    // given.
    std::vector<int32_t> out_dims(c.out->offline_tensor->dims,
                                  c.out->offline_tensor->dims + oru_tensor_offline_get_ndim(c.out->offline_tensor));
    const uint32_t e = oru_tensor_offline_get_elem_size_in_bits(c.out->offline_tensor) / 8;
    for (int64_t o = 0; o < product(out_dims); ++o) {
        auto pos = position_of(out_dims, o);
        // Taken before the loop below changes pos from an output position into an input one.
        const uint64_t dst = offset_of(c.out, pos);
        size_t j = 0;
        // Finds the input that owns the position by taking off the axis length of each input
        // passed. With lengths 3 and 5, position 4 becomes position 1 of the second input. The
        // loop ends because the output's axis is the sum of the inputs'.
        while (pos[axis] >= c.ins[j]->offline_tensor->dims[axis]) {
            pos[axis] -= c.ins[j]->offline_tensor->dims[axis];
            ++j;
        }
        const uint64_t src = offset_of(c.ins[j], pos);
        // A failed assertion leaves this function but not the test that called it, so a caller's
        // loop goes on to its next case.
        ASSERT_EQ(0, memcmp(c.out->data + dst, c.ins[j]->data + src, e)) << "output element " << o;
    }
}

// Copies just the dimensions in use, as many as the rank says; the offset helpers take the shape
// as a vector.
std::vector<int32_t> dims_of(const oru_tensor *t)
{
    return std::vector<int32_t>(t->offline_tensor->dims, t->offline_tensor->dims + oru_tensor_offline_get_ndim(t->offline_tensor));
}

TEST(Concat, MatchesTheReferenceOverSeededShapesAndLayouts)
{
    std::mt19937 rng(30);
    const uint32_t forms4[] = {ORU_DIMS_FORM_DEFAULT, ORU_DIMS_FORM_NWHC, ORU_DIMS_FORM_NHWC, ORU_DIMS_FORM_NCWH};
    for (int iter = 0; iter < 200; ++iter) {
        const int rank = 1 + iter % 5;
        const int32_t axis = static_cast<int32_t>(rng() % rank);
        // Every third iteration allows dimensions up to 40 for ranks 1 and 2. This matters for
        // rank 2, where the dimension off the axis can then grow long; at rank 1 the axis is the
        // only dimension and is drawn again below.
        const auto base = random_dims(rng, rank, iter % 3 == 0 && rank <= 2 ? 40 : 4);
        const int count = 1 + static_cast<int>(rng() % 3);
        std::vector<std::vector<int32_t>> in_dims;
        for (int j = 0; j < count; ++j) {
            auto d = base;
            // The inputs differ along the axis alone, with lengths of 1 to 3. The count may be
            // one, in which case the concat is a plain copy.
            d[axis] = 1 + static_cast<int32_t>(rng() % 3);
            in_dims.push_back(d);
        }
        const uint32_t form = rank == 4 ? forms4[rng() % 4] : ORU_DIMS_FORM_DEFAULT;
        SCOPED_TRACE(iter);
        ConcatSetup c(random_type(rng), in_dims, axis, form);
        for (auto *t : c.ins) {
            fill_random(t, rng);
        }
        ASSERT_EQ(c.bench.prepare(), ORU_SUCCESS);
        ASSERT_EQ(c.bench.forward(), ORU_SUCCESS);
        // Input and output share one layout but not one shape, so the offset is worked out from
        // the dimensions of the tensor passed in.
        expect_concat(c, axis, [&](const oru_tensor *t, const std::vector<int64_t> &pos) {
            return layout_offset(form, dims_of(t), pos, oru_tensor_offline_get_elem_size_in_bits(t->offline_tensor) / 8);
        });
    }
}

TEST(Concat, ManyRowsTakeTheInputFirstOrderWithTheSameBytes)
{
    // 40 rows (input first) and 20 rows (output first) of the same inputs.
    for (int32_t rows : {40, 20}) {
        // Both row counts have to give the same arrangement, whatever order the copies are made
        // in.
        SCOPED_TRACE(rows);
        ConcatSetup c(ORU_DATA_TYPE_S8, {{rows, 3}, {rows, 5}}, 1);
        for (int r = 0; r < rows; ++r) {
            // Each byte names its input and its row: the first input holds r, the second 100 + r.
            // With at most 40 rows the values end at 139, which fits a byte, and the two ranges do
            // not overlap.
            for (int k = 0; k < 3; ++k) c.ins[0]->data[r * 3 + k] = static_cast<uint8_t>(r);
            for (int k = 0; k < 5; ++k) c.ins[1]->data[r * 5 + k] = static_cast<uint8_t>(100 + r);
        }
        ASSERT_EQ(c.bench.prepare(), ORU_SUCCESS);
        ASSERT_EQ(c.bench.forward(), ORU_SUCCESS);
        for (int r = 0; r < rows; ++r) {
            for (int k = 0; k < 8; ++k) {
                // An output row is three bytes of the first input followed by five of the second,
                // so a row taken from the wrong place shows up as a wrong number.
                ASSERT_EQ(c.out->data[r * 8 + k], k < 3 ? r : 100 + r) << r << " " << k;
            }
        }
    }
}

TEST(Concat, ChannelSlicedAlongCAndH)
{
    std::mt19937 rng(7);
    for (int iter = 0; iter < 40; ++iter) {
        // The axis changes on every iteration and the slice width on every second one, so each run
        // of four covers all four combinations.
        const bool along_c = iter % 2 == 0;
        const uint32_t s = (iter / 2) % 2 ? 8 : 4;
        const uint32_t type = s == 8 ? ORU_DATA_TYPE_S8 : ORU_DATA_TYPE_S16;  // 8-byte slices
        const int32_t N = 1 + rng() % 2, W = 1 + rng() % 40, H = 1 + rng() % 3;
        // Number of slices, used when joining along H, where both inputs must have the same
        // channel count.
        const int32_t S = 1 + rng() % 2;
        std::vector<std::vector<int32_t>> dims;
        for (int j = 0; j < 2; ++j) {
            // Along C each input has one or two whole slices, so the second input starts on a
            // slice boundary. Along H the channels are fixed and the heights vary from 1 to 3.
            dims.push_back(along_c ? std::vector<int32_t>{N, static_cast<int32_t>(s) * (1 + static_cast<int32_t>(rng() % 2)), H, W}
                                   : std::vector<int32_t>{N, static_cast<int32_t>(s) * S, 1 + static_cast<int32_t>(rng() % 3), W});
        }
        const int32_t axis = along_c ? 1 : 2;
        SCOPED_TRACE(iter);
        ConcatSetup c(type, dims, axis, s == 8 ? ORU_DIMS_FORM_CSF8 : ORU_DIMS_FORM_CSF4);
        for (auto *t : c.ins) {
            fill_random(t, rng);
        }
        ASSERT_EQ(c.bench.prepare(), ORU_SUCCESS);
        ASSERT_EQ(c.bench.forward(), ORU_SUCCESS);
        const uint32_t e = type == ORU_DATA_TYPE_S8 ? 1 : 2;
        // Offsets come from the sliced formula with each tensor's own shape, because the channel
        // count or height differs between the inputs and the output.
        expect_concat(c, axis, [&](const oru_tensor *t, const std::vector<int64_t> &p) {
            return csf_offset(dims_of(t), s, p[0], p[1], p[2], p[3], e);
        });
    }
}

TEST(Concat, InitRefusals)
{
    struct Case {
        const char *name;
        // Breaks one property of a valid setup through the record, a descriptor or the wiring.
        std::function<void(ConcatSetup &)> spoil;
        const char *message;
    } cases[] = {
        {"axis", [](ConcatSetup &c) { reinterpret_cast<Concat_Offline *>(c.bench.record_bytes().data())->axis = 5; },
         "Invalid axis (value: 5) for concat."},
        {"negative axis",
         [](ConcatSetup &c) { reinterpret_cast<Concat_Offline *>(c.bench.record_bytes().data())->axis = -1; },
         "Invalid axis (value: -1) for concat."},
        {"no output", [](ConcatSetup &c) { c.bench.set_io(c.ins, {nullptr}); }, "Output tensor is null."},
        {"float output", [](ConcatSetup &c) { oru_tensor_offline_set_data_type(c.out->offline_tensor, 1); },
         "Invalid datatype: 1"},
        {"null input", [](ConcatSetup &c) { c.bench.set_io({c.ins[0], nullptr}, {c.out}); }, "Invalid input pointers 1"},
        {"type", [](ConcatSetup &c) { oru_tensor_offline_set_data_type(c.ins[1]->offline_tensor, ORU_DATA_TYPE_U8); },
         "Data type mismatch between input 1 and output"},
        {"layout", [](ConcatSetup &c) { c.ins[1]->offline_tensor->dims_form = ORU_DIMS_FORM_NHWC; },
         "Dims form mismatch between input 1 and output"},
        {"sliced after plain", [](ConcatSetup &c) { c.ins[1]->offline_tensor->dims_form = ORU_DIMS_FORM_CSF8; },
         "Not all inputs are in channel slice format"},
        {"plain after sliced", [](ConcatSetup &c) { c.ins[0]->offline_tensor->dims_form = ORU_DIMS_FORM_CSF8; },
         "Not all inputs are in channel slice format"},
        {"output too long", [](ConcatSetup &c) { c.out->offline_tensor->dims[1] += 1; },
         "Concat inputs do not add up to the output along axis 1"},
        {"output too short", [](ConcatSetup &c) { c.out->offline_tensor->dims[1] -= 1; },
         "Concat inputs do not add up to the output along axis 1"},
        {"other dim differs", [](ConcatSetup &c) { c.ins[1]->offline_tensor->dims[0] = 1; },
         "Concat inputs do not add up to the output along axis 1"},
        {"rank differs", [](ConcatSetup &c) { oru_tensor_offline_set_ndim(c.ins[1]->offline_tensor, 3); },
         "Concat inputs do not add up to the output along axis 1"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Every case starts from the same valid pair, which gives an output of {2, 16, 1, 3}, so
        // the one change made by spoil is what init must object to.
        ConcatSetup c(ORU_DATA_TYPE_S8, {{2, 8, 1, 3}, {2, 8, 1, 3}}, 1);
        k.spoil(c);
        // Load passes for all of these cases, even with a null second input, so the checks belong
        // to init.
        ASSERT_EQ(c.bench.load(), ORU_SUCCESS);
        std::string text = captured_run([&] { EXPECT_EQ(c.bench.init(), ORU_FAIL); });
        // Looking for the message separates the cases: without it, a case refused for some other
        // reason would pass as well.
        EXPECT_NE(text.find(k.message), std::string::npos) << text;
    }
}

}  // namespace

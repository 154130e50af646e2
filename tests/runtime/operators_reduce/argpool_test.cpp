// ARGMAX, ARGMIN, GLOBAL_AVERAGE_POOL, MAX_OUT, MAX and MIN through the
// dispatch tables: worked answers, plain references over seeded shapes with
// batches and every layout, and the refusals.
#include <climits>

#include "reduce_test_util.h"

namespace {

using namespace reduce_test;
using opbench::OpBench;

// Places the values by layout: the n-th position that for_each_index visits takes logical[n], and
// element_offset says where the form keeps that position in memory. So logical must be built in
// the same visiting order, hold at least one value per position, and stay within T's range,
// because the cast narrows without a check.
template <typename T>
void put(oru_tensor *t, const std::vector<int32_t> &dims, uint32_t form, const std::vector<int32_t> &logical)
{
    int64_t k = 0;
    for_each_index(dims, [&](const std::vector<int32_t> &idx) {
        data<T>(t)[element_offset(dims, idx, form)] = static_cast<T>(logical[static_cast<size_t>(k++)]);
    });
}

// ---- ARGMAX / ARGMIN -------------------------------------------------------------

struct ArgBench {
    OpBench bench;
    oru_tensor *in = nullptr;
    oru_tensor *out = nullptr;

    // Builds the record first, then the tensors, then wires them up, and stops there. The test
    // runs the later stages itself, either all at once with prepare() or step by step with load(),
    // init() and load2() to pin down which of them refuses.
    ArgBench(uint32_t type, int32_t axis, int32_t keepdims, const opbench::TensorDesc &in_desc,
             const opbench::TensorDesc &out_desc)
    {
        ArgMax_Offline rec = record<ArgMax_Offline>(type);
        rec.axis = axis;
        rec.keepdims = keepdims;
        bench.set_record(rec);
        in = bench.add_tensor(in_desc);
        out = bench.add_tensor(out_desc);
        bench.set_io({in}, {out});
    }
};

// Both inputs hold their extreme twice, so the answer shows which of the equal values is reported.
TEST(ArgMinMax, FirstExtremeWins)
{
    {
        // Dropping the only axis of a rank 1 input leaves no dimensions, so the single result goes
        // into a {1} tensor.
        ArgBench b(ORU_LAYER_TYPE_ARGMAX, 0, 0, desc(ORU_DATA_TYPE_S8, {4}), desc(ORU_DATA_TYPE_S32, {1}));
        ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
        // The 7 sits at positions 1 and 2, and position 1 must be reported.
        const int8_t v[] = {3, 7, 7, 1};
        memcpy(b.in->data, v, sizeof(v));
        ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
        EXPECT_EQ(data<int32_t>(b.out)[0], 1);
    }
    {
        // Axis -1 counts from the end, which is axis 0 at rank 1. The minimum 0 sits at positions
        // 1 and 2, and 1 is expected again.
        ArgBench b(ORU_LAYER_TYPE_ARGMIN, -1, 1, desc(ORU_DATA_TYPE_S16, {3}), desc(ORU_DATA_TYPE_S32, {1}));
        ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
        const int16_t v[] = {2, 0, 0};
        memcpy(b.in->data, v, sizeof(v));
        ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
        EXPECT_EQ(data<int32_t>(b.out)[0], 1);
    }
}

TEST(ArgMinMax, MatchTheReferenceOverAxesTypesAndLayouts)
{
    // The seed is fixed, so a failing trial named in the trace comes back on the next run.
    std::mt19937 rng(54);
    const uint32_t types[] = {ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S16, ORU_DATA_TYPE_S32};
    std::uniform_int_distribution<int32_t> value(-6, 6);  // small range: many ties
    for (int trial = 0; trial < 96; ++trial) {
        const bool is_max = trial % 2 == 0;
        // The rank changes every second trial, so ARGMAX and ARGMIN both meet each rank: trials 0
        // and 1 have rank 1, trials 6 and 7 have rank 4.
        const uint32_t rank = 1 + static_cast<uint32_t>((trial / 2) % 4);
        std::vector<int32_t> dims = random_dims(rng, rank, 4);
        if (rank == 4) {
            // A leading dimension of 2 makes sure that more than one batch is walked.
            dims[0] = 2;
        }
        const int32_t axis = static_cast<int32_t>(rng() % rank);
        // The negative form names the same axis: axis 1 of rank 4 is passed as -3. The reference
        // below keeps using the non-negative one.
        const int32_t given_axis = (trial % 3 == 0) ? axis - static_cast<int32_t>(rank) : axis;  // negatives too
        const int32_t keepdims = (trial / 3) % 2;
        // Only rank 4 inputs vary their layout. The output is described without a form, so it can
        // be compared in plain order later.
        const uint32_t form = rank == 4 ? kForms4[trial % 4] : ORU_DIMS_FORM_DEFAULT;
        const uint32_t type = types[trial % 3];
        std::vector<int32_t> out_dims = dims;
        if (keepdims != 0) {
            // For dims {2, 3, 4} and axis 1, keepdims gives {2, 1, 4} and dropping the axis gives
            // {2, 4}. Both hold 8 results in the same order, so one reference serves both.
            out_dims[static_cast<size_t>(axis)] = 1;
        } else {
            out_dims.erase(out_dims.begin() + axis);
            if (out_dims.empty()) {
                out_dims = {1};
            }
        }
        SCOPED_TRACE(testing::Message() << "trial " << trial << " axis " << given_axis << " rank " << rank);
        ArgBench b(is_max ? ORU_LAYER_TYPE_ARGMAX : ORU_LAYER_TYPE_ARGMIN, given_axis, keepdims,
                   desc(type, dims, form), desc(ORU_DATA_TYPE_S32, out_dims));
        ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
        std::vector<int32_t> logical;
        // One value is drawn per position in visiting order. put() and the reference both read
        // this list, so the reference never depends on the layout under test.
        for_each_index(dims, [&](const std::vector<int32_t> &) { logical.push_back(value(rng)); });
        if (type == ORU_DATA_TYPE_S8) {
            put<int8_t>(b.in, dims, form, logical);
        } else if (type == ORU_DATA_TYPE_S16) {
            put<int16_t>(b.in, dims, form, logical);
        } else {
            put<int32_t>(b.in, dims, form, logical);
        }
        ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
        // Reference: positions in row-major order of the dims without the axis.
        std::vector<int32_t> outer = dims;
        // With the axis cut to length 1, the walk visits each reduced line once, at its position
        // 0. The inner loop then moves along the axis itself.
        outer[static_cast<size_t>(axis)] = 1;
        std::vector<int32_t> want;
        for_each_index(outer, [&](const std::vector<int32_t> &idx) {
            std::vector<int32_t> at = idx;
            int32_t best = 0;
            int32_t best_v = 0;
            for (int32_t i = 0; i < dims[static_cast<size_t>(axis)]; ++i) {
                at[static_cast<size_t>(axis)] = i;
                int64_t lin = 0;
                for (size_t d = 0; d < dims.size(); ++d) {
                    // Folds the index into a row-major position: for dims {2, 3, 4} and index {1,
                    // 2, 3} it goes 1, then 1 * 3 + 2 = 5, then 5 * 4 + 3 = 23.
                    lin = lin * dims[d] + at[d];
                }
                const int32_t v = logical[static_cast<size_t>(lin)];
                // The first element always seeds the result, so the initial 0 in best_v never
                // competes. The strict comparison then keeps the earliest of equal values.
                if (i == 0 || (is_max ? v > best_v : v < best_v)) {
                    best_v = v;
                    best = i;
                }
            }
            want.push_back(best);
        });
        const std::vector<int32_t> got(data<int32_t>(b.out), data<int32_t>(b.out) + want.size());
        EXPECT_EQ(got, want);
    }
}

// Each bad setup must fail at a particular stage: axis and shape errors at init, an unsupported
// element type only at load2.
TEST(ArgMinMax, Refusals)
{
    struct Case {
        uint32_t type;
        int32_t axis;
        std::vector<int32_t> in_dims;
        std::vector<int32_t> out_dims;
        const char *text;
    };
    // At rank 2 the valid axes run from -2 to 1, so 2 and -3 lie just outside on either side.
    const Case cases[] = {
        {ORU_LAYER_TYPE_ARGMAX, 2, {2, 3}, {2}, "Invalid axis"},
        {ORU_LAYER_TYPE_ARGMIN, -3, {2, 3}, {2}, "Invalid axis"},
        {ORU_LAYER_TYPE_ARGMAX, 0, {}, {1}, "Input or output has invalid dimension."},
        {ORU_LAYER_TYPE_ARGMIN, 1, {2, 3}, {3}, "Invalid output"},  // 2 positions, 3 outputs
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ArgBench b(c.type, c.axis, 0, desc(ORU_DATA_TYPE_S8, c.in_dims), desc(ORU_DATA_TYPE_S32, c.out_dims));
        ASSERT_EQ(b.bench.load(), ORU_SUCCESS);
        // The message is collected while init runs, and the return code is checked inside the same
        // call, so both belong to one attempt.
        std::string text = captured([&] { EXPECT_EQ(b.bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
    {
        ArgBench b(ORU_LAYER_TYPE_ARGMAX, 0, 0, desc(ORU_DATA_TYPE_S8, {3}), desc(ORU_DATA_TYPE_S32, {1}));
        // Wires the layer again with a null input in place of the one the constructor set. This
        // has to happen before load.
        b.bench.set_io({nullptr}, {b.out});
        ASSERT_EQ(b.bench.load(), ORU_SUCCESS);
        std::string text = captured([&] { EXPECT_EQ(b.bench.init(), ORU_FAIL); });
        // The search is letter for letter, so the expected text has to follow the runtime's
        // spelling and spacing exactly.
        EXPECT_NE(text.find("Input or outputis null."), std::string::npos);
    }
    {
        ArgBench b(ORU_LAYER_TYPE_ARGMIN, 0, 0, desc(ORU_DATA_TYPE_U8, {3}), desc(ORU_DATA_TYPE_S32, {1}));
        ASSERT_EQ(b.bench.load(), ORU_SUCCESS);
        // init accepts the u8 input, so this case must go one stage further than the others to see
        // the refusal.
        ASSERT_EQ(b.bench.init(), ORU_SUCCESS);
        EXPECT_EQ(b.bench.load2(), ORU_FAIL);  // no scanner for u8
    }
}

// ---- GLOBAL_AVERAGE_POOL ------------------------------------------------------------

struct GapBench {
    OpBench bench;
    oru_tensor *in = nullptr;
    oru_tensor *out = nullptr;

    // This layer has no parameters of its own, so the bare layer head serves as the whole record.
    GapBench(const opbench::TensorDesc &in_desc, const opbench::TensorDesc &out_desc, uint32_t flags = 0)
    {
        oru_op_layer_offline head = opbench::make_head(ORU_LAYER_TYPE_GLOBAL_AVERAGE_POOL, 16, 1, flags);
        bench.set_record(head);
        in = bench.add_tensor(in_desc);
        out = bench.add_tensor(out_desc);
        bench.set_io({in}, {out});
    }
};

// Division rounded towards minus infinity, where C++ division rounds towards zero. It needs b > 0.
// For -7 and 2 it gives -((7 + 1) / 2) = -4, while -7 / 2 is -3.
int64_t floor_div(int64_t a, int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

TEST(GlobalAveragePool, InverseNormOfSevenBySevenPlanes)
{
    GapBench b(desc(ORU_DATA_TYPE_S8, {1, 2, 7, 7}), desc(ORU_DATA_TYPE_S8, {1, 2, 1, 1}));
    ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
    // 65536 / 49 is 1337.47, cut to 1337. The factor is therefore slightly small, which is why a
    // plane full of 10 averages to 9 below.
    EXPECT_EQ(b.bench.object<GlobalAveragePool>()->inverse_norm, 1337);
    for (int i = 0; i < 49; ++i) {
        data<int8_t>(b.in)[i] = 10;
        // The second channel's plane starts right after the 49 values of the first. Its sum is
        // -490, and -655130 / 65536 is about -9.997, which the shift takes down to -10.
        data<int8_t>(b.in)[49 + i] = -10;
    }
    ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
    EXPECT_EQ(data<int8_t>(b.out)[0], (490 * 1337) >> 16);       // 9
    EXPECT_EQ(data<int8_t>(b.out)[1], (-490 * 1337) >> 16);      // -10 (floors)
}

TEST(GlobalAveragePool, MatchesTheReferenceOverBatchesTypesAndLayouts)
{
    std::mt19937 rng(52);
    struct Types {
        uint32_t t;
        int32_t lo, hi;
    };
    // The S32 values stop at 100000 in size. Sum times inverse then stays within about 100000 *
    // 65536, or 6.6e9, which needs the 64-bit arithmetic used below.
    const Types types[] = {{ORU_DATA_TYPE_S8, -128, 127}, {ORU_DATA_TYPE_S16, -32768, 32767},
                           {ORU_DATA_TYPE_S32, -100000, 100000}};
    for (int trial = 0; trial < 48; ++trial) {
        // Three types and four forms share no common factor, so the 48 trials run through each
        // pairing of type and form four times.
        const Types &ty = types[trial % 3];
        const uint32_t form = kForms4[trial % 4];
        std::vector<int32_t> dims = random_dims(rng, 4, 6);
        // Two or three batches, so a result written to the wrong batch shows up.
        dims[0] = 2 + trial % 2;
        SCOPED_TRACE(testing::Message() << "trial " << trial << " form " << std::hex << form);
        GapBench b(desc(ty.t, dims, form), desc(ty.t, {dims[0], dims[1], 1, 1}, form));
        ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
        std::uniform_int_distribution<int32_t> value(ty.lo, ty.hi);
        std::vector<int32_t> logical;
        for_each_index(dims, [&](const std::vector<int32_t> &) { logical.push_back(value(rng)); });
        if (ty.t == ORU_DATA_TYPE_S8) {
            put<int8_t>(b.in, dims, form, logical);
        } else if (ty.t == ORU_DATA_TYPE_S16) {
            put<int16_t>(b.in, dims, form, logical);
        } else {
            put<int32_t>(b.in, dims, form, logical);
        }
        ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
        const int64_t plane = static_cast<int64_t>(dims[2]) * dims[3];
        // The inverse is truncated on purpose of matching fixed-point results, not the exact mean:
        // six values of 10 give 60 * 10922 >> 16 = 9. It would be 0 for planes above 65536
        // positions, so this formula only suits small planes.
        const int64_t inv = 65536 / plane;
        for (int32_t n = 0; n < dims[0]; ++n) {
            for (int32_t c = 0; c < dims[1]; ++c) {
                int64_t sum = 0;
                for (int64_t k = 0; k < plane; ++k) {
                    // logical is in N, C, H, W order whatever the tensor's form, so the plane of
                    // batch n and channel c is one unbroken run starting at (n * C + c) * plane.
                    sum += logical[static_cast<size_t>((n * dims[1] + c) * plane + k)];
                }
                const int64_t want = (sum * inv) >> 16;
                // The output planes are 1 x 1, so swapping channels with height and width moves
                // nothing, and n * C + c finds the result without element_offset.
                const size_t at = static_cast<size_t>(n * dims[1] + c);
                const int64_t got = ty.t == ORU_DATA_TYPE_S8    ? data<int8_t>(b.out)[at]
                                    : ty.t == ORU_DATA_TYPE_S16 ? data<int16_t>(b.out)[at]
                                                                : data<int32_t>(b.out)[at];
                EXPECT_EQ(got, want) << "n " << n << " c " << c;
            }
        }
    }
}

// In whole numbers 65536 / 90000 is 0, so scaling by that inverse would turn both averages into 0
// instead of 15 and -7.
TEST(GlobalAveragePool, PlanesAboveSixtyFiveThousandPositionsStillAverage)
{
    // 1 x 2 x 300 x 300: 90000 positions, beyond a 16-bit inverse norm.
    GapBench b(desc(ORU_DATA_TYPE_S8, {1, 2, 300, 300}), desc(ORU_DATA_TYPE_S8, {1, 2, 1, 1}));
    ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
    for (int i = 0; i < 90000; ++i) {
        // 45000 values of 20 and 45000 of 10 sum to 1350000, and 1350000 / 90000 is exactly 15, so
        // no rounding blurs the answer.
        data<int8_t>(b.in)[i] = static_cast<int8_t>(i % 2 == 0 ? 20 : 10);  // mean 15
        data<int8_t>(b.in)[90000 + i] = -7;
    }
    ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
    EXPECT_EQ(data<int8_t>(b.out)[0], 15);
    EXPECT_EQ(data<int8_t>(b.out)[1], -7);
    // Confirms the second expectation by plain division: 90000 values of -7 sum to -630000.
    EXPECT_EQ(floor_div(-630000, 90000), -7);
}

TEST(GlobalAveragePool, Refusals)
{
    struct Case {
        opbench::TensorDesc in, out;
        const char *text;
    };
    // Each row spoils one thing: an empty plane, differing types, an unsupported type, a CSF
    // input, an input without dimensions, and four averages for an output with room for two. The
    // numbers inside the messages are matched as well.
    const Case cases[] = {
        {desc(ORU_DATA_TYPE_S8, {1, 2, 0, 3}), desc(ORU_DATA_TYPE_S8, {1, 2, 1, 1}), "Invalid pooling size"},
        {desc(ORU_DATA_TYPE_S8, {1, 2, 3, 3}), desc(ORU_DATA_TYPE_S16, {1, 2, 1, 1}), "Unsupported data_type: 3, 5"},
        {desc(ORU_DATA_TYPE_U8, {1, 2, 3, 3}), desc(ORU_DATA_TYPE_U8, {1, 2, 1, 1}), "Unsupported data_type: 2, 2"},
        {desc(ORU_DATA_TYPE_S8, {1, 8, 3, 3}, ORU_DIMS_FORM_CSF4), desc(ORU_DATA_TYPE_S8, {1, 8, 1, 1}),
         "CSF format not supported for sw pooling"},
        {desc(ORU_DATA_TYPE_S8, {}), desc(ORU_DATA_TYPE_S8, {1}), "Input or output is null, or input has 0 ndim."},
        {desc(ORU_DATA_TYPE_S8, {2, 2, 3, 3}), desc(ORU_DATA_TYPE_S8, {1, 2, 1, 1}), "Invalid output size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        GapBench b(c.in, c.out);
        ASSERT_EQ(b.bench.load(), ORU_SUCCESS);
        std::string text = captured([&] { EXPECT_EQ(b.bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

// ---- MAX_OUT ------------------------------------------------------------------------

struct MaxOutBench {
    OpBench bench;
    oru_tensor *in = nullptr;
    oru_tensor *out = nullptr;

    // Everything that changes the behaviour travels in the head's flags: how the input channels
    // are laid out, and whether a call handles the whole frame or one column.
    MaxOutBench(uint32_t flags, const opbench::TensorDesc &in_desc, const opbench::TensorDesc &out_desc)
    {
        oru_op_layer_offline head = opbench::make_head(ORU_LAYER_TYPE_MAX_OUT, 16, 1, flags);
        bench.set_record(head);
        in = bench.add_tensor(in_desc);
        out = bench.add_tensor(out_desc);
        bench.set_io({in}, {out});
    }
};

// out[c][p] = max of the two halves, input planar or channels-innermost.
std::vector<int32_t> maxout_reference(const std::vector<int32_t> &in, int32_t c_out, int32_t pixels, bool inner)
{
    std::vector<int32_t> out(static_cast<size_t>(c_out * pixels));
    for (int32_t c = 0; c < c_out; ++c) {
        for (int32_t p = 0; p < pixels; ++p) {
            // Planar halves lie c_out * pixels apart, interleaved ones c_out apart within a pixel.
            // With c_out 2 and 6 pixels, channel 0 of pixel 1 compares in[1] with in[13] when
            // planar and in[4] with in[6] when interleaved.
            const int32_t a = inner ? in[p * 2 * c_out + c] : in[c * pixels + p];
            const int32_t b = inner ? in[p * 2 * c_out + c_out + c] : in[(c_out + c) * pixels + p];
            out[static_cast<size_t>(c * pixels + p)] = std::max(a, b);
        }
    }
    return out;
}

TEST(MaxOut, BothInputLayoutsMatchTheReference)
{
    std::mt19937 rng(4);
    // The tensors are described identically in both rounds. Only the flag tells the layer how to
    // read the same bytes.
    for (uint32_t flags : {0u, ORU_LAYER_FLAG_MAXOUT_CHANNELS_INNER}) {
        for (int trial = 0; trial < 10; ++trial) {
            const int32_t c = 1 + trial % 3, h = 1 + static_cast<int32_t>(rng() % 4), w = 1 + static_cast<int32_t>(rng() % 5);
            MaxOutBench b(flags, desc(ORU_DATA_TYPE_S32, {1, 2 * c, h, w}), desc(ORU_DATA_TYPE_S32, {1, c, h, w}));
            ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
            std::vector<int32_t> in(static_cast<size_t>(2 * c * h * w));
            for (auto &v : in) {
                v = static_cast<int32_t>(rng() % 2001) - 1000;
            }
            memcpy(b.in->data, in.data(), in.size() * 4);
            ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
            // The one nonzero flag in this loop is the channels-inner one, so flags != 0 is enough
            // to pick the reference's input order. The output is planar in both cases.
            const auto want = maxout_reference(in, c, h * w, flags != 0);
            EXPECT_EQ(std::vector<int32_t>(data<int32_t>(b.out), data<int32_t>(b.out) + want.size()), want);
        }
    }
}

// Width 3 and five calls make the column sequence 0, 1, 2, 0, 1, so the return to the first column
// is exercised too.
TEST(MaxOut, IncrementalFillsOneColumnPerCallCyclingThroughTheWidth)
{
    const int32_t c = 2, h = 2, w = 3;
    MaxOutBench b(ORU_LAYER_FLAG_INCREMENTAL, desc(ORU_DATA_TYPE_S32, {1, 2 * c, h, w}),
                  desc(ORU_DATA_TYPE_S32, {1, c, h, w}));
    ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
    std::vector<int32_t> in(static_cast<size_t>(2 * c * h * w));
    for (size_t i = 0; i < in.size(); ++i) {
        // Gives mixed values from 0 to 10, so the sentinel -12345 can never be mistaken for a
        // result.
        in[i] = static_cast<int32_t>((i * 7) % 11);
    }
    memcpy(b.in->data, in.data(), in.size() * 4);
    const auto full = maxout_reference(in, c, h * w, false);
    const int32_t sentinel = -12345;
    for (int call = 0; call < 5; ++call) {
        // The output is wiped before each call, otherwise columns from earlier calls would hide a
        // write outside the current one.
        std::fill(data<int32_t>(b.out), data<int32_t>(b.out) + full.size(), sentinel);
        ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
        const int32_t col = call % w;
        for (size_t i = 0; i < full.size(); ++i) {
            // Width is the innermost dimension of the planar output, so the remainder by w is the
            // column.
            const int32_t x = static_cast<int32_t>(i % static_cast<size_t>(w));
            EXPECT_EQ(data<int32_t>(b.out)[i], x == col ? full[i] : sentinel) << "call " << call << " at " << i;
        }
    }
    // The counter keeps the total number of calls and is not wrapped to the width: after five
    // calls it reads 5, not 2.
    EXPECT_EQ(b.bench.object<MaxOut>()->frame_index, 5);
}

TEST(MaxOut, Refusals)
{
    {
        // Three output channels would need six input channels, and there are only four.
        MaxOutBench b(0, desc(ORU_DATA_TYPE_S32, {1, 4, 2, 2}), desc(ORU_DATA_TYPE_S32, {1, 3, 2, 2}));
        ASSERT_EQ(b.bench.load(), ORU_SUCCESS);
        std::string text = captured([&] { EXPECT_EQ(b.bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find("Invalid parameters: 4, 3, 4."), std::string::npos) << text;
    }
    {
        // The shapes fit here, four channels into two, which leaves the S16 input against an S32
        // output as the mismatch.
        MaxOutBench b(0, desc(ORU_DATA_TYPE_S16, {1, 4, 2, 2}), desc(ORU_DATA_TYPE_S32, {1, 2, 2, 2}));
        ASSERT_EQ(b.bench.load(), ORU_SUCCESS);
        std::string text = captured([&] { EXPECT_EQ(b.bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find("Invalid parameters: 2, 2, 4."), std::string::npos) << text;
    }
    {
        // An output narrower than the input's pixels would be written past its end.
        MaxOutBench b(0, desc(ORU_DATA_TYPE_S32, {1, 4, 2, 3}), desc(ORU_DATA_TYPE_S32, {1, 2, 2, 2}));
        // Channels and types agree, but 6 input pixels face 4 output pixels. load does not object,
        // so the refusal has to come from init.
        ASSERT_EQ(b.bench.load(), ORU_SUCCESS);
        EXPECT_EQ(b.bench.init(), ORU_FAIL);
    }
    {
        MaxOutBench b(0, desc(ORU_DATA_TYPE_S32, {}), desc(ORU_DATA_TYPE_S32, {1}));
        ASSERT_EQ(b.bench.load(), ORU_SUCCESS);
        std::string text = captured([&] { EXPECT_EQ(b.bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find("Input has 0 ndim."), std::string::npos) << text;
    }
}

// ---- MAX and MIN --------------------------------------------------------------------

struct MinMaxBench {
    OpBench bench;
    std::vector<oru_tensor *> ins;
    oru_tensor *out = nullptr;

    // num_inputs is passed separately from the list of shapes so that a test can make the record
    // disagree with the layer.
    MinMaxBench(uint32_t type, int32_t num_inputs, const std::vector<std::vector<int32_t>> &in_dims,
                const std::vector<int32_t> &out_dims)
    {
        MinMax_Offline rec = record<MinMax_Offline>(type);
        rec.num_inputs = num_inputs;
        bench.set_record(rec);
        for (const auto &d : in_dims) {
            ins.push_back(bench.add_tensor(desc(ORU_DATA_TYPE_S32, d)));
        }
        out = bench.add_tensor(desc(ORU_DATA_TYPE_S32, out_dims));
        bench.set_io(ins, {out});
    }
};

// The single 4 is compared with both elements of the other input: max(1, 4) = 4 and max(5, 4) = 5.
TEST(MinMax, BroadcastWorkedAnswer)
{
    MinMaxBench b(ORU_LAYER_TYPE_MAX, 2, {{2}, {1}}, {2});
    ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
    data<int32_t>(b.ins[0])[0] = 1;
    data<int32_t>(b.ins[0])[1] = 5;
    data<int32_t>(b.ins[1])[0] = 4;
    ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
    EXPECT_EQ(data<int32_t>(b.out)[0], 4);
    EXPECT_EQ(data<int32_t>(b.out)[1], 5);
}

TEST(MinMax, ManyBroadcastInputsMatchTheReference)
{
    std::mt19937 rng(2960);
    for (int trial = 0; trial < 40; ++trial) {
        const bool is_max = trial % 2 == 0;
        const uint32_t rank = 1 + static_cast<uint32_t>(trial % 4);
        std::vector<int32_t> out_dims = random_dims(rng, rank, 4);
        if (rank == 4) {
            out_dims[0] = 2;
        }
        // Two to four inputs, so the result has to be carried across more than one pair.
        const int32_t k = 2 + static_cast<int32_t>(rng() % 3);
        std::vector<std::vector<int32_t>> in_dims;
        for (int32_t i = 0; i < k; ++i) {
            // Right-aligned, lower rank allowed, dims 1 or the output's.
            const uint32_t r = 1 + static_cast<uint32_t>(rng() % rank);
            // Takes the last r output dimensions: for {2, 3, 4} and r = 2 the input starts as {3,
            // 4}. About a third of the dimensions are then set to 1, which keeps each input
            // broadcastable by construction.
            std::vector<int32_t> d(out_dims.end() - r, out_dims.end());
            for (auto &x : d) {
                if (rng() % 3 == 0) {
                    x = 1;
                }
            }
            in_dims.push_back(d);
        }
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        MinMaxBench b(is_max ? ORU_LAYER_TYPE_MAX : ORU_LAYER_TYPE_MIN, k, in_dims, out_dims);
        ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
        std::vector<std::vector<int32_t>> values(static_cast<size_t>(k));
        for (int32_t i = 0; i < k; ++i) {
            int64_t n = 1;
            for (int32_t x : in_dims[static_cast<size_t>(i)]) {
                n *= x;
            }
            for (int64_t j = 0; j < n; ++j) {
                values[static_cast<size_t>(i)].push_back(static_cast<int32_t>(rng() % 201) - 100);
            }
            // The byte count comes from the input's own shape, not the broadcast one: n values of
            // four bytes each.
            memcpy(b.ins[static_cast<size_t>(i)]->data, values[static_cast<size_t>(i)].data(), n * 4);
        }
        ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
        int64_t at = 0;
        for_each_index(out_dims, [&](const std::vector<int32_t> &idx) {
            int32_t best = 0;
            for (int32_t i = 0; i < k; ++i) {
                const auto &d = in_dims[static_cast<size_t>(i)];
                int64_t lin = 0;
                for (size_t j = 0; j < d.size(); ++j) {
                    // Shapes line up at their last dimension. An input of rank 2 under an output
                    // of rank 3 starts at idx[1] and ignores idx[0].
                    const int32_t o = idx[idx.size() - d.size() + j];
                    // A dimension of 1 adds 0 for any output coordinate, which repeats its single
                    // element. For input {3, 1} and output index {1, 2, 3} the position is 2, then
                    // 2 * 1 + 0 = 2.
                    lin = lin * d[j] + (d[j] == 1 ? 0 : o);
                }
                const int32_t v = values[static_cast<size_t>(i)][static_cast<size_t>(lin)];
                // The first input seeds the result, so the initial 0 cannot win when all values
                // are negative for MAX or positive for MIN.
                if (i == 0 || (is_max ? v > best : v < best)) {
                    best = v;
                }
            }
            EXPECT_EQ(data<int32_t>(b.out)[at], best) << "at " << at;
            ++at;
        });
    }
}

TEST(MinMax, Refusals)
{
    {
        // The record's count must be the layer's input count.
        MinMaxBench b(ORU_LAYER_TYPE_MIN, 3, {{2}, {2}}, {2});
        // A record that claims three inputs while two are wired is refused at load already, before
        // any shape is looked at by init.
        std::string text = captured([&] { EXPECT_EQ(b.bench.load(), ORU_FAIL); });
        EXPECT_NE(text.find("Invalid layer parameters."), std::string::npos);
    }
    {
        // Here the count and the list agree on zero inputs, yet load still refuses, since there is
        // nothing to take an extreme of.
        MinMaxBench b(ORU_LAYER_TYPE_MAX, 0, {}, {2});
        EXPECT_EQ(b.bench.load(), ORU_FAIL);
    }
    {
        // An input that does not broadcast to the output would be read past its end.
        MinMaxBench b(ORU_LAYER_TYPE_MAX, 2, {{2, 3}, {3, 3}}, {2, 3});
        // The count is right, so load passes. The second input's leading 3 is neither 1 nor the
        // output's 2, and init must refuse it.
        ASSERT_EQ(b.bench.load(), ORU_SUCCESS);
        EXPECT_EQ(b.bench.init(), ORU_FAIL);
    }
}

}  // namespace

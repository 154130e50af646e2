// REDUCE and REDUCEMEAN through the dispatch tables: worked answers, every
// kind against a plain reference over seeded shapes and layouts, the legacy
// record and the refusals.
#include <climits>

#include "q_basic_ops.h"
#include "reduce_test_util.h"

namespace {

using namespace reduce_test;
using opbench::OpBench;

// Checks the fixed-point REDUCE and REDUCEMEAN operators by running them on a small bench and
// comparing their int32 outputs with hand-worked numbers or with a plain reference loop. A case
// becomes an offline record, the bench constructors bind that record to one input and one output
// tensor, and a test then calls prepare, fills the input and calls forward. Refusal tests call
// load and init separately instead, because the stage that refuses is part of what they check. The
// reference shares the axes mask convention with the records: bit d set means logical dim d is
// reduced, and a mask of 0 reduces everything.
struct ReduceCase {
    uint8_t kind;
    int32_t axes;
    uint8_t inQ = 0, outQ = 0, accumQ = 0;
};

// Kept dims of a reduction (all reduced when axes is 0).
std::vector<int32_t> kept_dims(const std::vector<int32_t> &dims, int32_t axes)
{
    // Stays empty both for a mask of 0 and for a mask with the bit of each dim set, so callers
    // must handle a result without dims. Example: dims {2, 3} with axes 0x2 keep {2}.
    std::vector<int32_t> kept;
    for (size_t d = 0; d < dims.size(); ++d) {
        if (axes != 0 && ((axes >> d) & 1) == 0) {
            kept.push_back(dims[d]);
        }
    }
    return kept;
}

int64_t count(const std::vector<int32_t> &dims)
{
    // Starting at 1 makes the count of an empty list 1, which is what a full reduction needs: one
    // output value.
    int64_t c = 1;
    for (int32_t d : dims) {
        c *= d;
    }
    return c;
}

// Plain reference: every input element folded into its kept position.
std::vector<int32_t> reference(const std::vector<int32_t> &in, const std::vector<int32_t> &dims, uint32_t form,
                               const ReduceCase &rc, int32_t zero)
{
    const std::vector<int32_t> kept = kept_dims(dims, rc.axes);
    // MIN and MAX begin at the opposite end of the int32 range so that the first element replaces
    // the start value. The other kinds begin at the output's zero point, which therefore ends up
    // inside the sum.
    const int32_t start = rc.kind == REDUCE_MAX ? INT32_MIN : rc.kind == REDUCE_MIN ? INT32_MAX : zero;
    std::vector<int32_t> out(static_cast<size_t>(count(kept)), start);
    for_each_index(dims, [&](const std::vector<int32_t> &idx) {
        // Builds the row-major position among the kept dims only. With dims {2, 3}, axes 0x1 and
        // idx {1, 2}, dim 0 is skipped and o = 0 * 3 + 2 = 2. The output position does not depend
        // on the input's layout.
        int64_t o = 0;
        for (size_t d = 0; d < dims.size(); ++d) {
            if (rc.axes != 0 && ((rc.axes >> d) & 1) == 0) {
                o = o * dims[d] + idx[d];
            }
        }
        // Only the read goes through the layout; idx itself is logical, so the axes mask means the
        // same dims in whichever form the input is stored.
        const int32_t x = in[static_cast<size_t>(element_offset(dims, idx, form))];
        int32_t &a = out[static_cast<size_t>(o)];
        // A square carries 2 * inQ fraction bits and is shifted down to accumQ before it is added,
        // so the rounding loss occurs per element and not once on the sum. With inQ 2 and accumQ 1
        // the shift is 3. The shift must not be negative, so a new case needs accumQ <= 2 * inQ.
        const int64_t sq = (static_cast<int64_t>(x) * x) >> (2 * rc.inQ - rc.accumQ);
        switch (rc.kind) {
        // Adding as uint32_t gives wraparound modulo 2^32, where a signed overflow would be
        // undefined. The negation of x still happens in int32, so INT32_MIN must not be used as an
        // input here.
        case REDUCE_L1: a = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(x < 0 ? -x : x)); break;
        case REDUCE_L2:
        case REDUCE_SUM_SQUARE: a = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(sq)); break;
        case REDUCE_SUM: a = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(x)); break;
        case REDUCE_MIN: a = x < a ? x : a; break;
        case REDUCE_MAX: a = x > a ? x : a; break;
        }
    });
    // The root is taken once per output, after all squares and the zero point are summed. It comes
    // from the library's own helper, so this reference is independent for the accumulation but not
    // for the root.
    if (rc.kind == REDUCE_L2) {
        for (auto &a : out) {
            a = q_dw_sqrt_default(a, rc.accumQ, rc.outQ);
        }
    }
    return out;
}

// Binds a ReduceCase to a bench without loading it, which leaves a test free to rebind the tensors
// or to check load and init one at a time.
struct ReduceBench {
    OpBench bench;
    oru_tensor *in = nullptr;
    oru_tensor *out = nullptr;

    ReduceBench(const ReduceCase &rc, const opbench::TensorDesc &in_desc, const opbench::TensorDesc &out_desc)
    {
        // The helper zeroes the record and fills its head with version 1, the layout that carries
        // its own Qs; the legacy test asks for version 0.
        Reduce_Offline rec = record<Reduce_Offline>(ORU_LAYER_TYPE_REDUCE);
        rec.type = rc.kind;
        rec.axes_flags = rc.axes;
        rec.inQ = rc.inQ;
        rec.outQ = rc.outQ;
        rec.accumQ = rc.accumQ;
        bench.set_record(rec);
        in = bench.add_tensor(in_desc);
        out = bench.add_tensor(out_desc);
        bench.set_io({in}, {out});
    }
};

TEST(Reduce, WorkedAnswers)
{
    {
        ReduceBench b({REDUCE_SUM, 0}, desc(ORU_DATA_TYPE_S32, {3}), desc(ORU_DATA_TYPE_S32, {1}));
        ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
        const int32_t v[] = {1, 2, 3};
        memcpy(b.in->data, v, sizeof(v));
        ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
        // The output's zero point is 0 by default, so the answer is the bare sum 1 + 2 + 3.
        EXPECT_EQ(data<int32_t>(b.out)[0], 6);
    }
    {
        // MAX starts from the smallest int32, not from the zero point.
        ReduceBench b({REDUCE_MAX, 0}, desc(ORU_DATA_TYPE_S32, {3}), desc(ORU_DATA_TYPE_S32, {1}, 0, 5));
        ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
        // All inputs lie below the output's zero point 5. A reduction that started from the zero
        // point would answer 5 and hide the true maximum of -4.
        const int32_t v[] = {-9, -4, -7};
        memcpy(b.in->data, v, sizeof(v));
        ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
        EXPECT_EQ(data<int32_t>(b.out)[0], -4);
    }
    {
        // Sum over axis 1 of [[1, 2, 3], [4, 5, 6]] with zero point 10 in the output.
        ReduceBench b({REDUCE_SUM, 0x2}, desc(ORU_DATA_TYPE_S32, {2, 3}), desc(ORU_DATA_TYPE_S32, {2, 1}, 0, 10));
        ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
        const int32_t v[] = {1, 2, 3, 4, 5, 6};
        memcpy(b.in->data, v, sizeof(v));
        ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
        // The zero point is added once per output: 10 + 1 + 2 + 3 = 16 and 10 + 4 + 5 + 6 = 25.
        // The output here keeps the reduced dim as a 1, while the seeded test below drops it, so
        // both shapes must stay accepted.
        EXPECT_EQ(data<int32_t>(b.out)[0], 16);
        EXPECT_EQ(data<int32_t>(b.out)[1], 25);
    }
}

TEST(Reduce, EveryKindMatchesTheReferenceOverSeededShapesAndLayouts)
{
    // A fixed seed repeats the same run. The raw mt19937 sequence is set by the C++ standard, but
    // uniform_int_distribution is not, so another standard library may draw other shapes and
    // values.
    std::mt19937 rng(38);
    // Fields are kind, axes, inQ, outQ, accumQ; the axes are overwritten in each trial. L2 shifts
    // its squares by 2 * 2 - 2 = 2 and SUM_SQUARE by 2 * 2 - 1 = 3. The remaining kinds leave
    // their Qs at 0.
    const ReduceCase kinds[] = {
        {REDUCE_L1, 0}, {REDUCE_L2, 0, 2, 3, 2}, {REDUCE_SUM, 0}, {REDUCE_SUM_SQUARE, 0, 2, 0, 1},
        {REDUCE_MIN, 0}, {REDUCE_MAX, 0},
    };
    // The bound keeps sums far from wrapping: a square is at most 1000000, or 250000 after the L2
    // shift, and the shapes drawn below stay under 256 elements.
    std::uniform_int_distribution<int32_t> value(-1000, 1000);
    for (int trial = 0; trial < 40; ++trial) {
        for (const ReduceCase &base : kinds) {
            ReduceCase rc = base;
            const uint32_t rank = 1 + static_cast<uint32_t>(trial % 4);
            std::vector<int32_t> dims = random_dims(rng, rank, 4);
            if (rank == 4) {
                dims[0] = 2 + trial % 2;  // batches above 1
            }
            // The draw covers 0 to 2^rank - 1, so both ways of asking for a full reduction can
            // occur, the empty mask and the full one, and no bit beyond the rank is set.
            rc.axes = static_cast<int32_t>(rng() % (1u << rank));
            const uint32_t form = rank == 4 ? kForms4[trial % 4] : ORU_DIMS_FORM_DEFAULT;
            std::vector<int32_t> out_dims = kept_dims(dims, rc.axes);
            // A full reduction has no kept dims, but its single value still needs a tensor with
            // one dim to live in.
            if (out_dims.empty()) {
                out_dims = {1};
            }
            // The cast to int makes the one-byte kind print as a number and not as a character.
            // std::hex stays in force for the rest of the stream, so the form has to come last.
            SCOPED_TRACE(testing::Message() << "kind " << int(rc.kind) << " axes " << rc.axes << " rank " << rank
                                            << " form " << std::hex << form);
            ReduceBench b(rc, desc(ORU_DATA_TYPE_S32, dims, form), desc(ORU_DATA_TYPE_S32, out_dims, 0, 3));
            ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
            std::vector<int32_t> in(static_cast<size_t>(count(dims)));
            for (auto &v : in) {
                v = value(rng);
            }
            // The values are copied in memory order, not logical order. That works because the
            // reference reads the same buffer through element_offset with the same form.
            memcpy(b.in->data, in.data(), in.size() * 4);
            ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
            // The last argument must equal the zero point given to the output tensor above, here
            // 3.
            const std::vector<int32_t> want = reference(in, dims, form, rc, 3);
            const std::vector<int32_t> got(data<int32_t>(b.out), data<int32_t>(b.out) + want.size());
            EXPECT_EQ(got, want);
        }
    }
}

TEST(Reduce, LegacyRecordTakesTheQsFromTheTensors)
{
    OpBench bench;
    // Version 0 selects the older record, for which the test sets only a kind and axes. The Qs
    // must then come from the tensors' step_size_q.
    Reduce_Offline_Legacy rec = record<Reduce_Offline_Legacy>(ORU_LAYER_TYPE_REDUCE, 0);
    rec.type = REDUCE_SUM_SQUARE;
    rec.axes_flags = 0;
    bench.set_record(rec);
    opbench::TensorDesc din = desc(ORU_DATA_TYPE_S32, {2});
    din.step_size_q = 3;
    opbench::TensorDesc dout = desc(ORU_DATA_TYPE_S32, {1});
    dout.step_size_q = 2;
    oru_tensor *in = bench.add_tensor(din);
    oru_tensor *out = bench.add_tensor(dout);
    bench.set_io({in}, {out});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    const Reduce *op = bench.object<Reduce>();
    EXPECT_EQ(op->inQ, 3);
    EXPECT_EQ(op->outQ, 2);
    // The accumulator takes the output's Q, not the input's; the shift of 6 - 2 worked below
    // depends on it.
    EXPECT_EQ(op->accumQ, 2);
    const int32_t v[] = {16, -16};  // each square 256 >> (6 - 2) = 16
    memcpy(in->data, v, sizeof(v));
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    EXPECT_EQ(data<int32_t>(out)[0], 32);
}

TEST(Reduce, Refusals)
{
    {
        OpBench bench;
        // No tensors are bound, so the version has to be refused during load, before any input or
        // output is needed.
        Reduce_Offline rec = record<Reduce_Offline>(ORU_LAYER_TYPE_REDUCE, 2);
        bench.set_record(rec);
        std::string text = captured([&] { EXPECT_EQ(bench.load(), ORU_FAIL); });
        EXPECT_NE(text.find("Unsupported reduce layer version"), std::string::npos);
    }
    {
        ReduceBench b({REDUCE_SUM, 0}, desc(ORU_DATA_TYPE_S32, {3}), desc(ORU_DATA_TYPE_S32, {1}));
        // Replaces the input bound by the constructor with null. Load still succeeds, since REDUCE
        // looks at its tensors in init; REDUCEMEAN below already refuses missing ones at load.
        b.bench.set_io({nullptr}, {b.out});
        ASSERT_EQ(b.bench.load(), ORU_SUCCESS);
        std::string text = captured([&] { EXPECT_EQ(b.bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find("Input or output is null."), std::string::npos);
    }
    {
        // An output smaller than the kept positions would be written past its end.
        ReduceBench b({REDUCE_SUM, 0x1}, desc(ORU_DATA_TYPE_S32, {2, 3}), desc(ORU_DATA_TYPE_S32, {2}));
        // Reducing dim 0 of {2, 3} leaves three positions, one more than the output of two holds.
        ASSERT_EQ(b.bench.load(), ORU_SUCCESS);
        EXPECT_EQ(b.bench.init(), ORU_FAIL);
    }
    {
        // The int32 reductions refuse narrower elements.
        ReduceBench b({REDUCE_SUM, 0}, desc(ORU_DATA_TYPE_S8, {3}), desc(ORU_DATA_TYPE_S32, {1}));
        ASSERT_EQ(b.bench.load(), ORU_SUCCESS);
        EXPECT_EQ(b.bench.init(), ORU_FAIL);
    }
}

// ---- REDUCEMEAN -------------------------------------------------------------------

struct MeanBench {
    OpBench bench;
    oru_tensor *in = nullptr;
    oru_tensor *out = nullptr;

    MeanBench(int32_t axes, uint8_t inQ, uint8_t outQ, const opbench::TensorDesc &in_desc,
              const opbench::TensorDesc &out_desc)
    {
        // This record has neither a kind nor an accumulator Q, only the axes and the two Qs.
        ReduceMean_Offline rec = record<ReduceMean_Offline>(ORU_LAYER_TYPE_REDUCEMEAN);
        rec.axes_flags = axes;
        rec.inQ = inQ;
        rec.outQ = outQ;
        bench.set_record(rec);
        in = bench.add_tensor(in_desc);
        out = bench.add_tensor(out_desc);
        bench.set_io({in}, {out});
    }
};

TEST(ReduceMean, DividesTheSumPlusZeroPointByTheReducedCount)
{
    MeanBench b(0, 0, 0, desc(ORU_DATA_TYPE_S32, {4}), desc(ORU_DATA_TYPE_S32, {1}, 0, 2));
    ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
    const int32_t v[] = {3, 5, 7, 9};
    memcpy(b.in->data, v, sizeof(v));
    ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
    // The zero point joins the sum before the division, giving 26 / 4 = 6 after truncation. Added
    // after the division it would give 24 / 4 + 2 = 8.
    EXPECT_EQ(data<int32_t>(b.out)[0], (24 + 2) / 4);
}

TEST(ReduceMean, MatchesTheReferenceOverSeededShapesAndLayouts)
{
    std::mt19937 rng(3805);
    std::uniform_int_distribution<int32_t> value(-500, 500);
    for (int trial = 0; trial < 60; ++trial) {
        const uint32_t rank = 1 + static_cast<uint32_t>(trial % 4);
        std::vector<int32_t> dims = random_dims(rng, rank, 4);
        if (rank == 4) {
            dims[0] = 2;
        }
        const int32_t axes = static_cast<int32_t>(rng() % (1u << rank));
        const uint32_t form = rank == 4 ? kForms4[trial % 4] : ORU_DIMS_FORM_DEFAULT;
        // With inQ fixed at 0, outQ is the number of fraction bits gained, so trials scale the
        // mean by 1, 2 or 4.
        const uint8_t outQ = static_cast<uint8_t>(trial % 3);
        std::vector<int32_t> out_dims = kept_dims(dims, axes);
        if (out_dims.empty()) {
            out_dims = {1};
        }
        SCOPED_TRACE(testing::Message() << "axes " << axes << " rank " << rank << " trial " << trial);
        MeanBench b(axes, 0, outQ, desc(ORU_DATA_TYPE_S32, dims, form), desc(ORU_DATA_TYPE_S32, out_dims));
        ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
        std::vector<int32_t> in(static_cast<size_t>(count(dims)));
        for (auto &v : in) {
            v = value(rng);
        }
        memcpy(b.in->data, in.data(), in.size() * 4);
        ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
        // The mean reuses the SUM reference and scales it afterwards. The zero point is 0 because
        // the output tensor above is described without one.
        std::vector<int32_t> want = reference(in, dims, form, {REDUCE_SUM, axes}, 0);
        // Elements folded into each output: dims {2, 3} with axes 0x2 give 6 / 2 = 3. A mask of 0
        // gives the whole element count, as the kept count is then 1.
        const int64_t divisor = count(dims) / count(kept_dims(dims, axes));
        for (auto &a : want) {
            // floor(|a| * 2^Q / divisor) with a's sign.
            const int64_t m = (static_cast<int64_t>(a < 0 ? -a : a) << outQ) / divisor;
            // Working on the magnitude rounds toward zero. For a = -7, outQ 1 and divisor 3, m =
            // 14 / 3 = 4 and the answer is -4, where flooring the signed quotient would give -5.
            a = static_cast<int32_t>(a < 0 ? -m : m);
        }
        const std::vector<int32_t> got(data<int32_t>(b.out), data<int32_t>(b.out) + want.size());
        EXPECT_EQ(got, want);
    }
}

TEST(ReduceMean, LoadAndInitRefusals)
{
    {
        OpBench bench;
        ReduceMean_Offline rec = record<ReduceMean_Offline>(ORU_LAYER_TYPE_REDUCEMEAN);
        // Neither add_tensor nor set_io is called, so load itself has to notice the missing input
        // and output.
        bench.set_record(rec);
        std::string text = captured([&] { EXPECT_EQ(bench.load(), ORU_FAIL); });
        EXPECT_NE(text.find("Input or output is null."), std::string::npos);
    }
    {
        MeanBench b(0, 0, 0, desc(ORU_DATA_TYPE_S32, {4}), desc(ORU_DATA_TYPE_S32, {1}));
        // Patches one byte of a record that is otherwise valid and has its tensors bound, so the
        // refusal can only come from that byte.
        b.bench.record_bytes()[14] = 3;  // unknown version
        EXPECT_EQ(b.bench.load(), ORU_FAIL);
    }
    {
        // Legacy record: Q_diff from the tensors' Qs.
        OpBench bench;
        ReduceMean_Offline_Legacy rec = record<ReduceMean_Offline_Legacy>(ORU_LAYER_TYPE_REDUCEMEAN, 0);
        bench.set_record(rec);
        opbench::TensorDesc din = desc(ORU_DATA_TYPE_S32, {2});
        din.step_size_q = 1;
        opbench::TensorDesc dout = desc(ORU_DATA_TYPE_S32, {1});
        dout.step_size_q = 4;
        // C++ leaves the order of the two add_tensor calls open. A tensor's role comes from the
        // list its pointer lands in, not from the order of adding.
        bench.set_io({bench.add_tensor(din)}, {bench.add_tensor(dout)});
        ASSERT_EQ(bench.load(), ORU_SUCCESS);
        // Output Q minus input Q, 4 - 1 = 3. The value is already set after load, without init.
        EXPECT_EQ(bench.object<ReduceMean>()->Q_diff, 3);
    }
}

}  // namespace

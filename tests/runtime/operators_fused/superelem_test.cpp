// The fused element-wise layers through the dispatch tables: every kind and
// type pair over a table of broadcast shapes with seeded values, against a
// plain integer reference; the operand exchange; and the refusals.
#include <algorithm>
#include <climits>
#include <cstring>
#include <random>

#include "fused_test_util.h"
#include "oru_op_superelem.h"

namespace {

using namespace fused_test;
using opbench::OpBench;

// A trace prints these as plain numbers, so a failing MUL case shows up as kind 2.
enum Kind { ADD, SUB, MUL, MIN, MAX };

uint32_t layer_type(Kind k)
{
    // MAX goes through the default branch; a kind added to the enum would silently run as a
    // maximum until it gets a case here.
    switch (k) {
    case ADD: return ORU_LAYER_TYPE_SUPERADD_v5;
    case SUB: return ORU_LAYER_TYPE_SUPERSUB_v5;
    case MUL: return ORU_LAYER_TYPE_SUPERMUL_v5;
    case MIN: return ORU_LAYER_TYPE_SUPERMIN;
    default: return ORU_LAYER_TYPE_SUPERMAX;
    }
}

// Takes 64 bits so that the sum or difference of two s32 values is exact before it is clamped:
// INT32_MAX + 1 gives INT32_MAX instead of wrapping to INT32_MIN.
int32_t sat32(int64_t v)
{
    return static_cast<int32_t>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, v)));
}

bool is32(uint32_t t) { return t == ORU_DATA_TYPE_S32; }

// Plain integer reference of one element.
int32_t reference(Kind k, uint32_t ta, uint32_t tb, int64_t a, int64_t b, int32_t shift)
{
    // Operands arrive widened to int64_t, so the arithmetic here is exact and narrowing happens
    // once, at the end. The two type arguments matter for products only.
    switch (k) {
    case ADD: return sat32(a + b);
    case SUB: return sat32(a - b);
    // Minimum and maximum need no clamp, since the result is one of the operands and both already
    // fit in 32 bits.
    case MIN: return static_cast<int32_t>(std::min(a, b));
    case MAX: return static_cast<int32_t>(std::max(a, b));
    default:
        // One s32 operand is enough to select the rounding and saturating path; s16 times s32
        // takes it as well.
        if (is32(ta) || is32(tb)) {
            // Half of the divisor, added before the shift. The test for zero avoids a shift by -1,
            // which is undefined.
            const int64_t round = shift > 0 ? (int64_t{1} << (shift - 1)) : 0;
            // With shift 3 a product of 20 becomes (20 + 4) >> 3 = 3, where the narrow path below
            // gives 20 >> 3 = 2. The largest s32 product is 2^62, so adding the rounding term
            // cannot overflow 64 bits.
            return sat32((a * b + round) >> shift);
        }
        // No clamp is needed for the narrow pairs used here: the largest product, -32768 times
        // -32768, is 2^30.
        return static_cast<int32_t>((a * b) >> shift);  // arithmetic, no rounding
    }
}

// Covers the full range of the type, both ends included. The generator is passed by reference so
// that successive calls continue one sequence instead of repeating the same value.
int64_t random_value(std::mt19937 &rng, uint32_t type)
{
    switch (type) {
    case ORU_DATA_TYPE_S8: return std::uniform_int_distribution<int32_t>(-128, 127)(rng);
    case ORU_DATA_TYPE_U8: return std::uniform_int_distribution<int32_t>(0, 255)(rng);
    case ORU_DATA_TYPE_S16: return std::uniform_int_distribution<int32_t>(-32768, 32767)(rng);
    case ORU_DATA_TYPE_U16: return std::uniform_int_distribution<int32_t>(0, 65535)(rng);
    // S32 comes here. The first draw only decides between the small and the full range, and a
    // second one makes the value.
    default:
        // Half small values, half anywhere in the range (to reach saturation).
        return (rng() & 1) ? std::uniform_int_distribution<int32_t>(-1000, 1000)(rng)
                           : static_cast<int32_t>(rng());
    }
}

void store(oru_tensor *t, size_t i, int64_t v)
{
    // The element width comes from the tensor's own descriptor, so i counts elements and not
    // bytes. The value is cast without a range check and i is not checked either; callers pass
    // values that fit the type.
    switch (oru_tensor_offline_get_data_type(t->offline_tensor)) {
    case ORU_DATA_TYPE_S8: reinterpret_cast<int8_t *>(t->data)[i] = static_cast<int8_t>(v); break;
    case ORU_DATA_TYPE_U8: reinterpret_cast<uint8_t *>(t->data)[i] = static_cast<uint8_t>(v); break;
    case ORU_DATA_TYPE_S16: reinterpret_cast<int16_t *>(t->data)[i] = static_cast<int16_t>(v); break;
    case ORU_DATA_TYPE_U16: reinterpret_cast<uint16_t *>(t->data)[i] = static_cast<uint16_t>(v); break;
    default: reinterpret_cast<int32_t *>(t->data)[i] = static_cast<int32_t>(v); break;
    }
}

int64_t product(const std::vector<int32_t> &dims)
{
    // Starting from 1 makes an empty shape count as one element, while a dim of 0 makes the whole
    // count 0.
    int64_t n = 1;
    for (int32_t d : dims) n *= d;
    return n;
}

// The broadcast shape of two row-major shapes.
std::vector<int32_t> broadcast(std::vector<int32_t> a, std::vector<int32_t> b)
{
    // Shapes are aligned at their last dim, so the shorter one is padded with ones on the left:
    // [2, 3, 4] with [3, 1] becomes [1, 3, 1] and gives [2, 3, 4]. Both vectors are taken by
    // value, so the padding stays local.
    const size_t d = std::max(a.size(), b.size());
    a.insert(a.begin(), d - a.size(), 1);
    b.insert(b.begin(), d - b.size(), 1);
    std::vector<int32_t> c(d);
    // Taking the larger size is right only when the two are equal or one of them is 1.
    // Incompatible sizes such as 2 and 3 are not detected and would give 3, so the shape table
    // must hold compatible pairs.
    for (size_t i = 0; i < d; ++i) c[i] = std::max(a[i], b[i]);
    return c;
}

// Flat row-major index into `dims` (right-aligned, size-1 dims broadcast) of
// the accumulator position `idx`.
int64_t operand_index(const std::vector<int32_t> &dims, const std::vector<int32_t> &acc, int64_t flat)
{
    std::vector<int64_t> coord(acc.size());
    // Peels coordinates off from the last dim, the one that varies fastest: flat 7 in [2, 3, 4]
    // gives 7 % 4 = 3, then 1 % 3 = 1, then 0. Testing i before the decrement lets the unsigned
    // counter stop at 0 without wrapping.
    for (size_t i = acc.size(); i-- > 0;) {
        coord[i] = flat % acc[i];
        flat /= acc[i];
    }
    int64_t index = 0;
    // Requires acc to have at least as many dims as the operand, otherwise this difference wraps
    // around.
    const size_t off = acc.size() - dims.size();
    for (size_t i = 0; i < dims.size(); ++i) {
        // A dim of size 1 contributes coordinate 0, so its one element is reused along that axis.
        // For coordinate (0, 1, 3) and dims [3, 1] the index goes 0 * 3 + 1 = 1 and then 1 * 1 + 0
        // = 1.
        index = index * dims[i] + (dims[i] == 1 ? 0 : coord[off + i]);
    }
    return index;
}

// Only the operands are listed; the accumulator's shape follows from them through broadcast().
struct Shapes {
    std::vector<int32_t> a;
    std::vector<int32_t> b;
};

struct Pair {
    Kind kind;
    uint32_t ta;
    uint32_t tb;
};

TEST(SuperElem, EveryKindAndTypePairMatchesTheReferenceOverBroadcastShapes)
{
    // The shapes cover equal operands, a row repeated over the other operand from either side,
    // single elements on either side, and both operands stretched at once. [4, 1] with [1, 5]
    // gives 20 elements, and the five-dim pair gives [2, 3, 4, 2, 2], or 96.
    const std::vector<Shapes> shapes = {
        {{2, 3}, {2, 3}},       {{2, 3}, {3}},        {{3}, {2, 3}},           {{4, 1}, {1, 5}},
        {{1}, {2, 3}},          {{2, 3}, {1}},        {{2, 1, 3}, {1, 4, 1}},  {{2, 3, 4}, {3, 1}},
        {{1, 1}, {5}},          {{2, 2, 2, 2}, {2, 1, 2, 1}}, {{1, 3, 1, 2, 2}, {2, 1, 4, 1, 1}},
    };
    constexpr uint32_t S8 = ORU_DATA_TYPE_S8, S16 = ORU_DATA_TYPE_S16, S32 = ORU_DATA_TYPE_S32;
    // Mixed types appear for MUL only. Type pairs that a kind cannot run belong in the refusal
    // table further down, not here, because this test asserts that prepare succeeds.
    const std::vector<Pair> pairs = {
        {ADD, S8, S8},   {ADD, S16, S16}, {ADD, S32, S32}, {SUB, S8, S8},   {SUB, S16, S16}, {SUB, S32, S32},
        {MUL, S8, S8},   {MUL, S16, S16}, {MUL, S32, S32}, {MUL, S16, S32}, {MUL, S32, S16}, {MUL, S32, S8},
        {MUL, S16, S8},  {MIN, S8, S8},   {MIN, S16, S16}, {MIN, S32, S32}, {MAX, S8, S8},   {MAX, S16, S16},
        {MAX, S32, S32},
    };
    // A fixed seed makes a failure repeatable with the same standard library. One generator serves
    // the whole test, so adding, removing or reordering a case changes the values of the cases
    // after it.
    std::mt19937 rng(20261214u);
    for (const Pair &pr : pairs) {
        for (const Shapes &sh : shapes) {
            // A single s32 element times an s8 vector has no routine (refused at init, tested below).
            if (pr.kind == MUL && pr.ta == S32 && pr.tb == S8 && product(sh.a) == 1) {
                // The condition counts elements and not dims, so it leaves out both [1] and [1, 1]
                // as first operand.
                continue;
            }
            for (int32_t shift : {0, 3}) {
                // The shift acts on products alone in the reference, so a second pass would only
                // repeat the other kinds.
                if (pr.kind != MUL && shift != 0) {
                    continue;
                }
                SCOPED_TRACE(testing::Message() << "kind " << pr.kind << " types " << pr.ta << "," << pr.tb
                                                << " shapes " << sh.a.size() << "/" << sh.b.size() << " a0 "
                                                << sh.a[0] << " b0 " << sh.b[0] << " shift " << shift);
                const std::vector<int32_t> acc_dims = broadcast(sh.a, sh.b);
                OpBench bench;
                SuperElem_Offline rec = fused_record<SuperElem_Offline>(layer_type(pr.kind));
                // With no quantisation, no activation and an s32 output, the output takes the
                // place of the accumulator and the raw element-wise result can be compared.
                rec.props = props_with(0, 0, ORU_FUSED_ACTIVATION_DISABLED);
                rec.props.cu_out_r_shift = static_cast<int8_t>(shift);
                bench.set_record(rec);
                oru_tensor *a = bench.add_tensor(desc(pr.ta, sh.a));
                oru_tensor *b = bench.add_tensor(desc(pr.tb, sh.b));
                oru_tensor *out = bench.add_tensor(desc(S32, acc_dims));
                bench.set_io({a, b}, {out});
                // The operands are written after prepare and before forward, an order that the
                // running tests in this file share.
                ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
                std::vector<int64_t> av(product(sh.a)), bv(product(sh.b));
                // The assignment inside the call keeps the same value in av that goes into the
                // tensor, so the reference works from the original numbers and not from a read of
                // tensor memory.
                for (size_t i = 0; i < av.size(); ++i) store(a, i, av[i] = random_value(rng, pr.ta));
                for (size_t i = 0; i < bv.size(); ++i) store(b, i, bv[i] = random_value(rng, pr.tb));
                ASSERT_EQ(bench.forward(), ORU_SUCCESS);
                const int64_t n = product(acc_dims);
                for (int64_t i = 0; i < n; ++i) {
                    // Works backwards from the output: each position i is mapped to the one
                    // element of either operand that feeds it, independently of the order in which
                    // the layer walks them.
                    const int64_t x = av[operand_index(sh.a, acc_dims, i)];
                    const int64_t y = bv[operand_index(sh.b, acc_dims, i)];
                    // Stops at the first wrong element, since one fault in a broadcast walk would
                    // otherwise print a message for a large part of the tensor.
                    ASSERT_EQ(reinterpret_cast<int32_t *>(out->data)[i], reference(pr.kind, pr.ta, pr.tb, x, y, shift))
                        << "element " << i << " a " << x << " b " << y;
                }
            }
        }
    }
}

// An accumulator whose dims form keeps its dims in slots 2 and 3 (0x32410
// for two dims) is row-major all the same: the broadcast walk takes each dim
// once, so [2, 40] minus a broadcast [40] gives each of the 80 elements once,
// in one pass (before, the walk took dim 1 twice: 40 passes over 40 elements
// each, writing rows over one another and never the second row's tail).
TEST(SuperElem, AccumulatorFormWithSlotsBeforeTheLastTwoWalksEachDimOnce)
{
    constexpr uint32_t S8 = ORU_DATA_TYPE_S8, S32 = ORU_DATA_TYPE_S32;
    OpBench bench;
    SuperElem_Offline rec = fused_record<SuperElem_Offline>(ORU_LAYER_TYPE_SUPERSUB_v5);
    rec.props = props_with(0, 0, ORU_FUSED_ACTIVATION_DISABLED);
    bench.set_record(rec);
    oru_tensor *a = bench.add_tensor(desc(S8, {2, 40}));
    oru_tensor *b = bench.add_tensor(desc(S8, {40}));
    oru_tensor *out = bench.add_tensor(desc(S32, {2, 40}, 0x32410u));
    bench.set_io({a, b}, {out});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    std::vector<int8_t> av(80), bv(40);
    std::vector<int32_t> want(80);
    // Values pass 127 from i = 33 on, where 131 wraps to -125, so both signs occur in the row.
    for (int i = 0; i < 40; ++i) bv[i] = static_cast<int8_t>(i * 7 - 100);
    for (int i = 0; i < 80; ++i) {
        av[i] = static_cast<int8_t>(i * 13 + 3);
        // The index i % 40 repeats b for the second row. Element 47 is av[47] - bv[7], that is 102
        // - (-51) = 153, which also shows that the difference has to be held in more than 8 bits.
        want[i] = av[i] - bv[i % 40];
    }
    fill<int8_t>(a, av);
    fill<int8_t>(b, bv);
    // Marks each output element as unwritten. An element the walk misses keeps 0x5a5a5a5a, far
    // outside the -255 to 255 that a difference of two s8 values can take, so it cannot pass by
    // chance.
    std::memset(out->data, 0x5a, 80 * sizeof(int32_t));
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    EXPECT_EQ(read<int32_t>(out, 80), want);
}

TEST(SuperElem, UnsignedAdditionWithAScalarOperand)
{
    for (uint32_t type : {ORU_DATA_TYPE_U8, ORU_DATA_TYPE_U16}) {
        // Runs each type with the single element on either side. The expected sums are the same
        // both ways, because addition allows the operands to be exchanged.
        for (bool a_single : {false, true}) {
            SCOPED_TRACE(testing::Message() << type << " " << a_single);
            OpBench bench;
            SuperElem_Offline rec = fused_record<SuperElem_Offline>(ORU_LAYER_TYPE_SUPERADD_v5);
            rec.props = props_with(0, 0, ORU_FUSED_ACTIVATION_DISABLED);
            bench.set_record(rec);
            oru_tensor *a = bench.add_tensor(desc(type, {a_single ? 1 : 3}));
            oru_tensor *b = bench.add_tensor(desc(type, {a_single ? 3 : 1}));
            oru_tensor *out = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {3}));
            bench.set_io({a, b}, {out});
            ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
            // The exchange is settled by prepare: it is asked for when the single element comes
            // first and not when it already comes second.
            EXPECT_EQ(bench.object<SuperElem>()->helpers.swap_inputs_required, a_single ? 1 : 0);
            // Names the tensors by role, so the values and the expected result below do not depend
            // on which side is single.
            oru_tensor *vec = a_single ? b : a;
            oru_tensor *one = a_single ? a : b;
            // In the u8 case 250 would read as -6 if taken as signed, and 250 + 200 = 450 does not
            // fit in 8 bits. The first element therefore checks both the unsigned read and the
            // widening.
            store(vec, 0, 250);
            store(vec, 1, 0);
            store(vec, 2, 7);
            store(one, 0, 200);
            ASSERT_EQ(bench.forward(), ORU_SUCCESS);
            EXPECT_EQ(read<int32_t>(out, 3), (std::vector<int32_t>{450, 200, 207}));
        }
    }
}

TEST(SuperElem, SubtractionWithAScalarFirstOperandKeepsTheOrder)
{
    OpBench bench;
    SuperElem_Offline rec = fused_record<SuperElem_Offline>(ORU_LAYER_TYPE_SUPERSUB_v5);
    rec.props = props_with(0, 0, ORU_FUSED_ACTIVATION_DISABLED);
    bench.set_record(rec);
    oru_tensor *a = bench.add_tensor(desc(ORU_DATA_TYPE_S16, {1}));
    oru_tensor *b = bench.add_tensor(desc(ORU_DATA_TYPE_S16, {3}));
    oru_tensor *out = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {3}));
    bench.set_io({a, b}, {out});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    // Subtraction must not take the exchange used for addition, since 10 - b and b - 10 differ in
    // sign. The layer keeps the order and handles the single first operand through its broadcast
    // mode, checked next.
    EXPECT_EQ(bench.object<SuperElem>()->helpers.swap_inputs_required, 0);
    EXPECT_EQ(bench.object<SuperElem>()->helpers.broadcasting, SUPERELEM_BROADCAST_VECTOR_SCALAR);
    fill<int16_t>(a, {10});
    // The last element gives 10 + 32768 = 32778, one that a 16-bit subtraction would wrap.
    fill<int16_t>(b, {1, 2, -32768});
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    EXPECT_EQ(read<int32_t>(out, 3), (std::vector<int32_t>{9, 8, 32778}));
}

TEST(SuperElem, ProductShiftTruncatesNarrowAndRoundsWide)
{
    // Both passes use the same numbers and the same shift, so the element type alone explains the
    // different results.
    for (uint32_t type : {ORU_DATA_TYPE_S16, ORU_DATA_TYPE_S32}) {
        OpBench bench;
        SuperElem_Offline rec = fused_record<SuperElem_Offline>(ORU_LAYER_TYPE_SUPERMUL_v5);
        rec.props = props_with(0, 0, ORU_FUSED_ACTIVATION_DISABLED);
        rec.props.cu_out_r_shift = 1;
        bench.set_record(rec);
        oru_tensor *a = bench.add_tensor(desc(type, {2}));
        oru_tensor *b = bench.add_tensor(desc(type, {2}));
        oru_tensor *out = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {2}));
        bench.set_io({a, b}, {out});
        ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
        // Products of -3 and 5 are odd, so a shift by 1 falls exactly on a half and separates the
        // two kinds of rounding.
        store(a, 0, -3);
        store(a, 1, 5);
        store(b, 0, 1);
        store(b, 1, 1);
        ASSERT_EQ(bench.forward(), ORU_SUCCESS);
        // For s16, -3 >> 1 is -2 and 5 >> 1 is 2, both rounded down. For s32 one is added first:
        // (-3 + 1) >> 1 is -1 and (5 + 1) >> 1 is 3.
        EXPECT_EQ(read<int32_t>(out, 2), type == ORU_DATA_TYPE_S16 ? (std::vector<int32_t>{-2, 2})
                                                                  : (std::vector<int32_t>{-1, 3}));
    }
}

TEST(SuperElem, AccumulatorInputFeedsTheChainIntoANarrowOutput)
{
    OpBench bench;
    SuperElem_Offline rec = fused_record<SuperElem_Offline>(ORU_LAYER_TYPE_SUPERADD_v5);
    rec.props = props_with(0, 1, ORU_FUSED_ACTIVATION_DISABLED);
    // The chain divides by 2 on its way to s8, which brings a sum of 201 back into the range of
    // the output.
    rec.props.quant_shift = 1;
    bench.set_record(rec);
    oru_tensor *a = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {2, 2}));
    oru_tensor *b = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {2}));
    oru_tensor *bias = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {2}));
    oru_tensor *acc = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {2, 2}));
    oru_tensor *out = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {2, 2}));
    // Slots go by position: the bias is input 2 and the accumulator input 6, so the three empty
    // slots between them must be passed as null to keep it in place.
    bench.set_io({a, b, bias, nullptr, nullptr, nullptr, acc}, {out});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    fill<int8_t>(a, {100, -100, 3, 4});
    fill<int8_t>(b, {100, 1});
    fill<int32_t>(bias, {1, -1});
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    // The accumulator holds the sums with the bias already added and not yet shifted: 100 + 100 +
    // 1 = 201, -100 + 1 - 1 = -100, 3 + 100 + 1 = 104 and 4 + 1 - 1 = 4. Both b and the bias
    // repeat for the second row.
    EXPECT_EQ(read<int32_t>(acc, 4), (std::vector<int32_t>{201, -100, 104, 4}));
    // Halving rounds 100.5 up to 101; the other three sums are even and come out exact.
    EXPECT_EQ(read<int8_t>(out, 4), (std::vector<int8_t>{101, -50, 52, 2}));
}

// A layer description that prepare must turn down, together with a part of the line it prints.
struct Refusal {
    const char *name;
    Kind kind;
    uint32_t ta;
    uint32_t tb;
    std::vector<int32_t> a_dims;
    std::vector<int32_t> b_dims;
    std::vector<int32_t> out_dims;
    uint32_t out_type;
    uint32_t pooling;
    const char *message;
    // Applied to both operands, despite the name; the output keeps the default form. That is how
    // the last row gets operands in one storage order and an accumulator in another.
    uint32_t a_form;
};

TEST(SuperElem, RefusesTypeShapeAndLayoutCombinationsItCannotRun)
{
    constexpr uint32_t S8 = ORU_DATA_TYPE_S8, S16 = ORU_DATA_TYPE_S16, S32 = ORU_DATA_TYPE_S32;
    constexpr uint32_t U8 = ORU_DATA_TYPE_U8, U16 = ORU_DATA_TYPE_U16;
    constexpr uint32_t DEF = ORU_DIMS_FORM_DEFAULT;
    // Numbers in the messages are the type codes of the operands and the output, so u8, u8 into
    // s32 prints 2, 2, 6. The unsigned additions use more than one element on both sides, because
    // a single-element operand is supported and tested above. The row with [4] and [2, 2] has
    // equal element counts, which shows that the shapes themselves are compared.
    const std::vector<Refusal> cases = {
        {"u8 vectors have no addition", ADD, U8, U8, {3}, {3}, {3}, S32, 0, "Invalid data type mix: 2, 2, 6", DEF},
        {"u16 vectors have no addition", ADD, U16, U16, {2, 3}, {3}, {2, 3}, S32, 0, "Invalid data type mix: 4, 4, 6", DEF},
        {"mixed addition", ADD, S8, S16, {3}, {3}, {3}, S32, 0, "Invalid data type mix: 3, 5, 6", DEF},
        {"unsigned subtraction", SUB, U8, U8, {3}, {3}, {3}, S32, 0, "Invalid input datatype 2.", DEF},
        {"s8 times s16", MUL, S8, S16, {3}, {3}, {3}, S32, 0, "Input datatype not supported", DEF},
        {"scalar s32 times s8", MUL, S32, S8, {1}, {3}, {3}, S32, 0, "Datatype not supported for scalar input", DEF},
        {"min of mixed types", MIN, S8, S16, {3}, {3}, {3}, S32, 0, "Invalid a datatype 3.", DEF},
        {"max of u8", MAX, U8, U8, {3}, {3}, {3}, S32, 0, "Invalid a datatype 2.", DEF},
        {"add pooling", ADD, S8, S8, {3}, {3}, {3}, S32, 2, "Unsupported pooling mode.", DEF},
        {"min pooling", MIN, S8, S8, {3}, {3}, {3}, S32, 2, "Unsupported pooling mode.", DEF},
        {"mul pooling", MUL, S8, S8, {3}, {3}, {3}, S32, 2, "Inline pooling not supported.", DEF},
        {"sub pooling", SUB, S8, S8, {3}, {3}, {3}, S32, 2, "Inline poooling not supported.", DEF},
        {"accumulator larger than the broadcast", ADD, S8, S8, {2, 3}, {3}, {3, 3}, S32, 0,
         "The accumulator is not the broadcast of the inputs.", DEF},
        {"accumulator of another shape", SUB, S8, S8, {4}, {4}, {2, 2}, S32, 0,
         "The accumulator is not the broadcast of the inputs.", DEF},
        {"narrow output without accumulator", ADD, S8, S8, {3}, {3}, {3}, S8, 0, "Unsupported superlayer.", DEF},
        {"operand stored in another order", ADD, S8, S8, {1, 2, 2, 3}, {1, 2, 2, 3}, {1, 2, 2, 3}, S32, 0,
         "Inputs and accumulator layouts differ.", ORU_DIMS_FORM_NWHC},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        OpBench bench;
        SuperElem_Offline rec = fused_record<SuperElem_Offline>(layer_type(c.kind));
        rec.props = props_with(0, 1, ORU_FUSED_ACTIVATION_DISABLED, c.pooling);
        bench.set_record(rec);
        oru_tensor *a = bench.add_tensor(desc(c.ta, c.a_dims, c.a_form));
        oru_tensor *b = bench.add_tensor(desc(c.tb, c.b_dims, c.a_form));
        oru_tensor *out = bench.add_tensor(desc(c.out_type, c.out_dims));
        // No accumulator is passed in any row. An s32 output can stand in for it, but the row with
        // an s8 output has nowhere to keep the wide sums and is refused for that.
        bench.set_io({a, b}, {out});
        // Refusals have to come from prepare, so forward is not called and the operands need no
        // values.
        const std::string text = captured([&] { EXPECT_EQ(bench.prepare(), ORU_FAIL); });
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

// A host layer walks its tensors by the packed strides of their dims forms
// and maps accumulator element i to output element i: a tensor whose layout
// puts its rows further apart or slices its channels, or an accumulator that
// stores its elements in another order than the output, is refused at init
// (before, the layer wrote its output back to back where the next layer, on
// the host or the cores, read it at the tensor's own stride, or took the
// accumulator's elements in the wrong order). A row stride equal to the
// packed one changes nothing and runs.
TEST(SuperElem, RefusesTensorsLaidOutOtherwiseThanTheHostWalkAddressesThem)
{
    constexpr uint32_t S8 = ORU_DATA_TYPE_S8, S32 = ORU_DATA_TYPE_S32, DEF = ORU_DIMS_FORM_DEFAULT;
    constexpr uint32_t kSliced = 0x823410u, kColumns = 0x34210u;
    const char *const kInputLine = "Layer 0: an input has a row stride or channel slices the host element-wise walk";
    const char *const kChainLine = "The accumulator or the output has a row stride or channel slices the "
                                   "post-processing chain does not follow";
    const char *const kOrderLine = "The accumulator and the output store their elements in different orders";
    struct Row {
        const char *name;
        // Also the index into t below, where the accumulator is entry 2 although it is passed to
        // the layer as input 6.
        int which;            // 0 A, 1 B, 2 accumulator, 3 output
        uint32_t form;        // of that tensor
        uint32_t row_stride;  // of that tensor, 8-byte units (0: none)
        const char *line;     // nullptr: runs and gives the reference
    };
    // Packed rows of 48 elements take 48 bytes in s8 and 192 in s32. Strides of 8 and 32 units, 64
    // and 256 bytes, therefore spread them, while 6 units are exactly the 48 bytes of the last
    // row, which must run.
    const std::vector<Row> rows = {
        {"output rows 64 bytes apart", 3, DEF, 8, kChainLine},
        {"output channel-sliced", 3, kSliced, 0, kChainLine},
        {"accumulator rows 256 bytes apart", 2, DEF, 32, kChainLine},
        {"first operand rows 64 bytes apart", 0, DEF, 8, kInputLine},
        {"second operand channel-sliced", 1, kSliced, 0, kInputLine},
        {"accumulator stored by columns", 2, kColumns, 0, kOrderLine},
        {"output stored by columns", 3, kColumns, 0, kOrderLine},
        {"output rows at their packed stride", 3, DEF, 6, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        OpBench bench;
        SuperElem_Offline rec = fused_record<SuperElem_Offline>(ORU_LAYER_TYPE_SUPERADD_v5);
        rec.props = props_with(0, 1, ORU_FUSED_ACTIVATION_DISABLED);
        bench.set_record(rec);
        // [4, 48] plus [4, 48] (same shapes: the flat walk) into an s32
        // accumulator, quantised with scale 1 into an s8 output.
        const std::vector<int32_t> dims{4, 48};
        oru_tensor *t[4] = {
            bench.add_tensor(desc(S8, dims, r.which == 0 ? r.form : DEF)),
            bench.add_tensor(desc(S8, dims, r.which == 1 ? r.form : DEF)),
            bench.add_tensor(desc(S32, dims, r.which == 2 ? r.form : DEF)),
            bench.add_tensor(desc(S8, dims, r.which == 3 ? r.form : DEF)),
        };
        // Set for each row of the table, also with 0 where the dims form alone makes the
        // difference, and before prepare, which is where the layout is judged.
        oru_tensor_offline_set_row_stride(t[r.which]->offline_tensor, r.row_stride);
        bench.set_io({t[0], t[1], nullptr, nullptr, nullptr, nullptr, t[2]}, {t[3]});
        if (r.line != nullptr) {
            const std::string text = captured([&] { EXPECT_EQ(bench.prepare(), ORU_FAIL); });
            EXPECT_NE(text.find(r.line), std::string::npos) << text;
            // A refused layer has no result to compare, so the row ends here.
            continue;
        }
        ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
        std::vector<int8_t> a(192), b(192), want(192);
        for (size_t i = 0; i < a.size(); ++i) {
            // The products wrap when cast to s8, which spreads both operands over positive and
            // negative values.
            a[i] = static_cast<int8_t>(i * 37 + 5);
            b[i] = static_cast<int8_t>(i * 11 + 90);
            // a + b is computed as int and clamped before the cast. At i = 1 it is 42 + 101 = 143,
            // so 127 is expected, not the wrapped -113.
            want[i] = static_cast<int8_t>(std::max(-128, std::min(127, a[i] + b[i])));
        }
        fill<int8_t>(t[0], a);
        fill<int8_t>(t[1], b);
        ASSERT_EQ(bench.forward(), ORU_SUCCESS);
        EXPECT_EQ(read<int8_t>(t[3], 192), want);
    }
}

// The record and tensors would be turned down on the host twice over: BN is chosen without a
// scale_1, and an s8 output comes without an accumulator. Success from init therefore shows that
// the offload flag bypasses those checks.
TEST(SuperElem, OffloadedLayerSkipsTheHostChecksAndLoadCopiesProps)
{
    OpBench bench;
    SuperElem_Offline rec = fused_record<SuperElem_Offline>(ORU_LAYER_TYPE_SUPERADD_v5, ORU_LAYER_FLAG_OFFLOAD);
    rec.props = props_with(DEQUANT_MODE_BN, 1, ORU_FUSED_ACTIVATION_DISABLED);
    // A distinctive value, so that props left at their defaults would not match.
    rec.props.quant_offset = -17;
    bench.set_record(rec);
    oru_tensor *a = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {3}));
    oru_tensor *b = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {3}));
    oru_tensor *out = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {3}));
    bench.set_io({a, b}, {out});
    // Load has to come first, as it sets up the object whose props are read below. Init is then
    // called directly, without prepare.
    ASSERT_EQ(bench.load(), ORU_SUCCESS);
    EXPECT_EQ(superadd_init(bench.layer()), ORU_SUCCESS);
    EXPECT_EQ(bench.object<SuperElem>()->props.quant_offset, -17);
    // Compares the whole block byte for byte, which also covers the fields that this test does not
    // set itself.
    EXPECT_EQ(memcmp(&bench.object<SuperElem>()->props, &rec.props, sizeof(SuperLayerProps)), 0);
}

TEST(SuperElem, LoadRefusesAShortRecord)
{
    OpBench bench;
    SuperElem_Offline rec = fused_record<SuperElem_Offline>(ORU_LAYER_TYPE_SUPERMAX);
    // Only the size in the head shrinks; the record object keeps all its bytes. 40 is below the 16
    // + 40 = 56 bytes that the head and the props need.
    rec.layer.size = 40;
    bench.set_record(rec);
    // The refusal is expected from load already, before any init could use props that were not
    // fully read.
    const std::string text = captured([&] { EXPECT_EQ(bench.load(), ORU_FAIL); });
    EXPECT_NE(text.find("too short"), std::string::npos) << text;
}

}  // namespace

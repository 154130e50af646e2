// Tests of the element-wise kernels: every member of the add and subtract,
// multiply and minimum and maximum families against a plain reference over
// all four operand forms with circular row addressing and values at both
// ends of their ranges, then the known answers of each family and the
// dispatch tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel_test_util.h"
#include "kesu_elemwise_kernels.h"
#include "npu_basic_op.h"

namespace {

using kt::rng;

// One call's arguments and buffers, laid out as the kernels read them.
template <typename I, typename W>
struct ew_case {
    // Rows to process and elements in a row. Either may be 0, and the reference loops then leave
    // the expected output at its fill value.
    int32_t N = 0, K = 0;
    // Distances between rows in bytes, not elements. They may exceed the K elements of a row,
    // which leaves padding between rows.
    uint32_t in1_stride = 0, in2_stride = 0;
    // First input and output row. Either may be N or more, up to N + 2, which walk() uses as it is
    // for the first row and wraps from the second on.
    uint16_t in0 = 0, out0 = 0;
    // cst takes the operand from wgt and outranks bc and rpt. Without it, bc alone reads one value
    // per row, bc with rpt reads one row of K values for every row, and neither reads full rows
    // in2_stride apart. inv negates the operand in some forms only, and pp keeps the 32-bit result
    // instead of narrowing it to the output type.
    bool cst = false, bc = false, rpt = false, inv = false, pp = false;
    W wgt{};
    std::vector<uint8_t> in;   // input rows (bytes)
    std::vector<uint8_t> wb;   // weight array (bytes)
    // Rows the output buffer must hold, counted from row 0. Output rows are packed, K int32 values
    // each, with no stride of their own.
    size_t out_rows = 0;

    // Reads through memcpy because the buffer is a plain byte array, and computes the offset in
    // size_t so that the product isn't limited to 32 bits.
    I x(uint32_t row, int32_t i) const
    {
        I v;
        std::memcpy(&v, in.data() + size_t(row) * in1_stride + size_t(i) * sizeof(I), sizeof(I));
        return v;
    }
    // Takes a byte offset, not a row and column, because each operand form indexes the same array
    // in its own way.
    W w_at(size_t byte_off) const
    {
        W v;
        std::memcpy(&v, wb.data() + byte_off, sizeof(W));
        return v;
    }
};

// Draws the sizes, starts, flags and data from g alone, so a seed always replays the same case.
// The order of the draws is part of that: adding or moving one changes every case after it.
template <typename I, typename W>
ew_case<I, W> random_case(rng &g)
{
    ew_case<I, W> c;
    const int32_t Ns[] = {0, 1, 3, 4, 5};
    const int32_t Ks[] = {0, 1, 5, 16, 17};
    c.N = Ns[g() % 5];
    c.K = Ks[g() % 5];
    // The modulus N + 3 also yields starts of N, N + 1 and N + 2, and stays nonzero when N is 0.
    c.in0 = uint16_t(g() % (c.N + 3));
    c.out0 = uint16_t(g() % (c.N + 3));
    // Pads each row by 0 to 2 whole elements, so a kernel that steps by K elements instead of by
    // the stride reads wrong values.
    c.in1_stride = uint32_t(c.K * sizeof(I) + sizeof(I) * (g() % 3));
    c.in2_stride = uint32_t(c.K * sizeof(W) + sizeof(W) * (g() % 3));
    // Form 0 is the scalar, 1 per-row values, 2 one repeated row and 3 full rows. The flags a form
    // should ignore are drawn at random: bc and rpt under the scalar, rpt alone under full rows.
    const int form = int(g() % 4);
    c.cst = form == 0;
    c.bc = form == 1 || form == 2 || (form == 0 && (g() & 1));
    c.rpt = form == 2 || ((form == 0 || form == 3) && (g() & 1));
    c.inv = g() & 1;
    c.pp = g() & 1;
    c.wgt = kt::random_elem<W>(g);
    // A start past N is read unwrapped, so the buffer has to reach it: N = 3 with in0 = 5 needs 6
    // rows, not 3.
    const size_t in_rows = std::max<size_t>(c.in0 + 1, c.N);
    c.in.resize(in_rows * c.in1_stride + 8);
    // Fills the padding with random values too, so that a read from the wrong place shows up in
    // the result.
    for (size_t i = 0; i + sizeof(I) <= c.in.size(); i += sizeof(I)) {
        const I v = kt::random_elem<I>(g);
        std::memcpy(c.in.data() + i, &v, sizeof(I));
    }
    // One array serves every form, so it has room for N strided rows, for N packed per-row values
    // and for one row of K values. The last two terms keep it from being empty when K, and with it
    // perhaps the stride, is 0.
    c.wb.resize(size_t(std::max(c.N, 1)) * c.in2_stride + size_t(std::max(c.N, c.K)) * sizeof(W) + 8);
    for (size_t i = 0; i + sizeof(W) <= c.wb.size(); i += sizeof(W)) {
        const W v = kt::random_elem<W>(g);
        std::memcpy(c.wb.data() + i, &v, sizeof(W));
    }
    // Same reasoning as for the input rows: the first output row is written at out0 even when that
    // is N or more.
    c.out_rows = std::max<size_t>(c.out0 + 1, c.N);
    return c;
}

// Input and output row indices of the r-th processed row of the circular walk.
inline uint32_t walk(uint32_t start, uint32_t r, int32_t N) { return r == 0 ? start : (start + r) % uint32_t(N); }

// Turns an exact 64-bit result into the stored 32-bit word. With pp it is clamped to the int32
// range only; otherwise it is saturated to O and then widened. For O = s8 a result of 200 is
// stored as 200 with pp and as 127 without. A u32 result above INT32_MAX keeps its bits and reads
// as negative.
template <typename O>
int32_t ref_store(int64_t v, bool pp)
{
    if (pp) return int32_t(kt::clamp64(v, INT32_MIN, INT32_MAX));
    return int32_t(static_cast<O>(kt::sat_to<O>(v)));
}

// ---------------------------------------------------------------------------
// Add and subtract
// ---------------------------------------------------------------------------

template <typename I, typename W, typename O, auto Fn>
void check_add_sub(const char *name, uint64_t seed)
{
    rng g(seed);
    for (int rep = 0; rep < 60; ++rep) {
        auto c = random_case<I, W>(g);
        const bool add = g() & 1;
        // Both buffers start with the same fill and are compared whole, so a write to a row the
        // walk doesn't visit, or to the spare element at the end, fails the test just as a wrong
        // value does.
        std::vector<int32_t> got(c.out_rows * std::max(c.K, 1) + 1, 0x5A5A5A5A), want(got);
        for (int32_t r = 0; r < c.N; ++r) {
            const uint32_t ir = walk(c.in0, r, c.N), orow = walk(c.out0, r, c.N);
            for (int32_t i = 0; i < c.K; ++i) {
                // The operand is widened before it is negated, so an s8 value of -128 becomes 128
                // and doesn't wrap. Full rows are the one form that inv leaves alone.
                int64_t w;
                if (c.cst) w = c.inv ? -int64_t(c.wgt) : int64_t(c.wgt);
                else if (c.bc && !c.rpt) w = (c.inv ? -1 : 1) * int64_t(c.w_at(size_t(r) * sizeof(W)));
                else if (c.bc) w = (c.inv ? -1 : 1) * int64_t(c.w_at(size_t(i) * sizeof(W)));
                else w = int64_t(c.w_at(size_t(r) * c.in2_stride + size_t(i) * sizeof(W)));
                const int64_t x = int64_t(c.x(ir, i));
                // Subtraction is operand minus input, not the reverse: input 3 and operand 5 give
                // 2.
                want[size_t(orow) * c.K + i] = ref_store<O>(add ? w + x : w - x, c.pp);
            }
        }
        Fn(reinterpret_cast<const I *>(c.in.data()), reinterpret_cast<const W *>(c.wb.data()), c.wgt, got.data(), c.N,
           c.K, c.in1_stride, c.in2_stride, c.in0, c.out0, c.cst, c.inv, c.pp, add, c.bc, c.rpt);
        ASSERT_EQ(got, want) << name << " N=" << c.N << " K=" << c.K << " in0=" << c.in0 << " out0=" << c.out0
                             << " cst=" << c.cst << " bc=" << c.bc << " rpt=" << c.rpt << " inv=" << c.inv
                             << " pp=" << c.pp << " add=" << add;
    }
}

// Pairs a kernel's name with its instantiated check. The checks differ in their template arguments
// but share one signature, which lets a single table hold them all.
struct member {
    const char *name;
    void (*check)(const char *, uint64_t);
};

// X expands once for each type triple in the list, building the name, the check and the kernel's
// address from the same three tokens so that they can't disagree.
const member kAddSub[] = {
#define X(I, W, O) {"audio_nn_add_sub_" #I "_" #W "_" #O, &check_add_sub<I, W, O, &audio_nn_add_sub_##I##_##W##_##O>},
    KESU_ADD_SUB_TYPE_TRIPLES(X)
#undef X
};

TEST(AddSubKernels, EveryMemberMatchesReferenceInEveryOperandForm)
{
    // The loop below would quietly test less if the list lost a triple, so the count is pinned. A
    // change to the list needs the same change here and in the dispatch table test.
    ASSERT_EQ(std::size(kAddSub), 24u);
    uint64_t seed = 100;
    for (const member &m : kAddSub) {
        SCOPED_TRACE(m.name);
        m.check(m.name, seed++);
        // A failed ASSERT in a check returns from that check only. Without this line the loop
        // would go on to the next member.
        if (HasFatalFailure()) return;
    }
}

// Runs a member on one element (N = K = 1) in scalar or full-row form.
template <typename I, typename W, auto Fn>
int32_t add_sub1(I x, W w, bool scalar, bool inv, bool pp, bool add)
{
    // A value none of the callers expects, so a kernel that writes nothing is noticed.
    int32_t out = 0x7777;
    // The scalar form passes a null weight pointer, so it works only if the kernel takes the
    // operand from w. The other form has bc and rpt off and reads w as a full row of one element.
    Fn(&x, scalar ? nullptr : &w, w, &out, 1, 1, sizeof(I), sizeof(W), 0, 0, scalar, inv, pp, add, false, false);
    return out;
}

// Fixes by hand the rules the random comparison shares with its reference: operand minus input,
// inv ignored for full rows, and saturation to the output type unless pp is set.
TEST(AddSubKernels, KnownAnswers)
{
    constexpr auto s8k = &audio_nn_add_sub_s8_s8_s8;
    EXPECT_EQ((add_sub1<s8, s8, s8k>(3, 5, true, false, false, false)), 2);
    EXPECT_EQ((add_sub1<s8, s8, s8k>(3, 5, true, true, false, true)), -2);
    EXPECT_EQ((add_sub1<s8, s8, s8k>(3, 5, true, true, false, false)), -8);
    EXPECT_EQ((add_sub1<s8, s8, s8k>(3, 5, false, true, false, true)), 8);
    EXPECT_EQ((add_sub1<s8, s8, s8k>(3, 5, false, false, false, true)), 8);
    // The flag is global and earlier calls may have set it, so it is cleared to tie the 1 below to
    // the sum 100 + 100.
    npu_saturate_flag = 0;
    EXPECT_EQ((add_sub1<s8, s8, s8k>(100, 100, true, false, false, true)), 127);
    EXPECT_EQ(npu_saturate_flag, 1);
    EXPECT_EQ((add_sub1<s8, s8, s8k>(100, 100, true, false, true, true)), 200);
    // The exact result is -128 - 127 = -255, which s8 saturates to -128 and the pp call below
    // stores unchanged.
    EXPECT_EQ((add_sub1<s8, s8, s8k>(127, -128, true, false, false, false)), -128);
    EXPECT_EQ((add_sub1<s8, s8, s8k>(127, -128, true, false, true, false)), -255);
    EXPECT_EQ((add_sub1<u8, u8, &audio_nn_add_sub_u8_u8_u8>(255, 0, true, false, false, false)), 0);
    EXPECT_EQ((add_sub1<u8, u8, &audio_nn_add_sub_u8_u8_u8>(255, 0, true, false, true, false)), -255);
    // The sum is 4294967296. Without pp it saturates to 4294967295, whose bits read as -1, and
    // npu_giOverflow stays 0. With pp it is clamped to INT32_MAX and npu_giOverflow becomes 1.
    npu_giOverflow = 0;
    EXPECT_EQ((add_sub1<u32, u32, &audio_nn_add_sub_u32_u32_u32>(1, 4294967295u, true, false, false, true)), -1);
    EXPECT_EQ(npu_giOverflow, 0);
    EXPECT_EQ((add_sub1<u32, u32, &audio_nn_add_sub_u32_u32_u32>(1, 4294967295u, true, false, true, true)), INT32_MAX);
    EXPECT_EQ(npu_giOverflow, 1);
    EXPECT_EQ((add_sub1<s8, u8, &audio_nn_add_sub_s8_u8_s8>(-1, 255, true, false, true, true)), 254);
    EXPECT_EQ((add_sub1<s8, u8, &audio_nn_add_sub_s8_u8_s8>(-1, 255, true, false, false, true)), 127);
}

TEST(AddSubKernels, CircularRowsPairWithProcessingCount)
{
    // N = 4, input rows 2, 3, 0, 1 into output rows 0 .. 3, per-row values 1000 .. 4000.
    const s16 in[4] = {10, 20, 30, 40};
    // Indexed by how many rows have been processed, not by input row: the first value, 1000, meets
    // input row 2, which holds 30, and gives 1030.
    const s16 per_row[4] = {1000, 2000, 3000, 4000};
    int32_t out[4] = {};
    audio_nn_add_sub_s16_s16_s16(in, per_row, 0, out, 4, 1, 2, 0, 2, 0, false, false, true, true, true, false);
    EXPECT_EQ(out[0], 1030);
    EXPECT_EQ(out[1], 2040);
    EXPECT_EQ(out[2], 3010);
    EXPECT_EQ(out[3], 4020);
    // A start of N or more: used for the first row only.
    const s16 in6[6] = {10, 20, 30, 40, 50, 60};
    int32_t out2[6] = {};
    audio_nn_add_sub_s16_s16_s16(in6, nullptr, 0, out2, 3, 1, 2, 0, 5, 4, true, false, true, true, false, false);
    // Input rows run 5, then 6 % 3 = 0 and 7 % 3 = 1; output rows run 4, then 5 % 3 = 2 and 6 % 3
    // = 0. The scalar is 0, so each output is the input it came from.
    EXPECT_EQ(out2[4], 60);
    EXPECT_EQ(out2[2], 10);
    EXPECT_EQ(out2[0], 20);
    // Nothing for N or K of 0 or less.
    int32_t untouched = 9;
    // Calls with N = 0 and then K = -1. The scalar is 1 and the first input 10, so a stray write
    // would leave 11 in place of the 9.
    audio_nn_add_sub_s16_s16_s16(in, per_row, 1, &untouched, 0, 1, 2, 2, 0, 0, true, false, true, true, false, false);
    audio_nn_add_sub_s16_s16_s16(in, per_row, 1, &untouched, 2, -1, 2, 2, 0, 0, true, false, true, true, false, false);
    EXPECT_EQ(untouched, 9);
}

// ---------------------------------------------------------------------------
// Multiply
// ---------------------------------------------------------------------------

template <typename I, typename W, typename O, auto Fn>
void check_mpy(const char *name, uint64_t seed)
{
    rng g(seed);
    for (int rep = 0; rep < 60; ++rep) {
        auto c = random_case<I, W>(g);
        // Includes 0, which skips rounding altogether, and 31, the largest shift used here.
        const int32_t shifts[] = {0, 7, 15, 16, 1, 31};
        const int32_t shift = shifts[g() % 6];
        const bool diag = g() % 3 == 0;
        const bool intv = g() % 4 == 0;
        std::vector<int32_t> got(c.out_rows * std::max(c.K, 1) + 1, 0x5A5A5A5A), want(got);
        // Unlike in add and subtract, the negated scalar is cut back to W: a u8 value of 1 becomes
        // 255, and an s8 value of -128 stays -128.
        const int64_t scalar = c.inv ? int64_t(W(-int64_t(c.wgt))) : int64_t(c.wgt);
        bool message = false;
        // Interleaving needs input and weight of equal width. Otherwise the kernel should print a
        // message and write nothing, so the expected output keeps its fill.
        if (intv && sizeof(I) != sizeof(W)) {
            message = true;
        } else {
            for (int32_t r = 0; r < c.N; ++r) {
                const uint32_t ir = walk(c.in0, r, c.N), orow = walk(c.out0, r, c.N);
                for (int32_t i = 0; i < c.K; ++i) {
                    const int64_t x = int64_t(c.x(ir, i));
                    // Computed for every form, even those that don't use it. This stays in bounds
                    // because the weight array is always sized for N full rows.
                    const int64_t full = int64_t(c.w_at(size_t(r) * c.in2_stride + size_t(i) * sizeof(W)));
                    int32_t v;
                    if (intv) {
                        // Interleaving knows only the scalar and full rows: bc, rpt, diag, shift
                        // and pp have no effect, and inv reaches only the scalar.
                        const int64_t w = c.cst ? scalar : full;
                        // The operand goes above the input's bits. The mask drops the sign
                        // extension of a negative input, which would otherwise overwrite the
                        // operand: s8 input -1 with operand 1 gives 0x1FF, or 511.
                        const uint64_t packed = (uint64_t(w) << (8 * sizeof(I))) |
                                                (uint64_t(x) & ((uint64_t(1) << (8 * sizeof(I))) - 1));
                        // The packed word is truncated to O, not saturated: u8 input 200 under
                        // operand 77 is 19912, and its low byte read as s8 is -56.
                        v = int32_t(O(packed));
                    } else {
                        // diag shares one row of weights among all rows, as bc with rpt does, but
                        // it yields to the scalar and to per-row values, and inv negates that row
                        // only if bc is set.
                        int64_t w;
                        if (c.cst) w = scalar;
                        else if (c.bc && !c.rpt) w = (c.inv ? -1 : 1) * int64_t(c.w_at(size_t(r) * sizeof(W)));
                        else if (c.bc || diag) w = (c.inv && c.bc ? -1 : 1) * int64_t(c.w_at(size_t(i) * sizeof(W)));
                        else w = full;
                        int64_t p = x * w;
                        // Adds half before an arithmetic shift, so ties round upward: with shift
                        // 7, 64 gives 1 and -64 gives 0. Shift 0 must be left out, since shift - 1
                        // would be negative.
                        if (shift) p = (p + (int64_t(1) << (shift - 1))) >> shift;
                        v = ref_store<O>(p, c.pp);
                    }
                    want[size_t(orow) * c.K + i] = v;
                }
            }
        }
        // Captures standard output around the call alone, so that the text can be checked and a
        // supported combination can be shown to print nothing.
        kt::stdout_capture cap;
        Fn(reinterpret_cast<const I *>(c.in.data()), reinterpret_cast<const W *>(c.wb.data()), c.wgt, got.data(), c.N,
           c.K, c.in1_stride, c.in2_stride, c.in0, c.out0, c.cst, shift, c.pp, c.inv, intv, diag, c.bc, c.rpt);
        const std::string printed = cap.take();
        ASSERT_EQ(got, want) << name << " N=" << c.N << " K=" << c.K << " cst=" << c.cst << " bc=" << c.bc
                             << " rpt=" << c.rpt << " inv=" << c.inv << " pp=" << c.pp << " shift=" << shift
                             << " diag=" << diag << " intv=" << intv;
        if (message) {
            ASSERT_EQ(printed, "ERROR Interling model is not supported in bw(" + std::to_string(sizeof(I)) +
                                   ") and out bw (" + std::to_string(sizeof(W)) + ")");
        } else {
            ASSERT_EQ(printed, "");
        }
    }
}

const member kMpy[] = {
#define X(I, W, O) {"audio_nn_mpy_" #I "_" #W "_" #O, &check_mpy<I, W, O, &audio_nn_mpy_##I##_##W##_##O>},
    KESU_MPY_TYPE_TRIPLES(X)
#undef X
};

TEST(MpyKernels, EveryMemberMatchesReferenceInEveryOperandForm)
{
    // Pinned for the same reason as the add and subtract count.
    ASSERT_EQ(std::size(kMpy), 80u);
    uint64_t seed = 300;
    for (const member &m : kMpy) {
        SCOPED_TRACE(m.name);
        m.check(m.name, seed++);
        if (HasFatalFailure()) return;
    }
}

// One element, scalar (pWgt null, never read) or full-row form.
template <typename I, typename W, auto Fn>
int32_t mpy1(I x, W w, bool scalar, int32_t shift, bool pp, bool inv, bool intv = false, bool bc = false)
{
    // As in add_sub1, the preset value exposes a missing write. With bc set and scalar off, w is
    // read as a per-row value, the form in which inv applies.
    int32_t out = 0x7777;
    Fn(&x, scalar ? nullptr : &w, w, &out, 1, 1, sizeof(I), sizeof(W), 0, 0, scalar, shift, pp, inv, intv, false, bc,
       false);
    return out;
}

TEST(MpyKernels, KnownAnswers)
{
    constexpr auto s8k = &audio_nn_mpy_s8_s8_s8;
    EXPECT_EQ((mpy1<s8, s8, s8k>(100, 100, true, 0, false, false)), 127);
    EXPECT_EQ((mpy1<s8, s8, s8k>(100, 100, true, 0, true, false)), 10000);
    // (10000 + 64) >> 7 is 78: the rounded shift comes before saturation, so the result fits s8
    // although the product doesn't.
    EXPECT_EQ((mpy1<s8, s8, s8k>(100, 100, true, 7, false, false)), 78);

    constexpr auto s16k = &audio_nn_mpy_s16_s16_s32;
    EXPECT_EQ((mpy1<s16, s16, s16k>(64, 1, true, 7, false, false)), 1);
    EXPECT_EQ((mpy1<s16, s16, s16k>(192, 1, true, 7, false, false)), 2);
    EXPECT_EQ((mpy1<s16, s16, s16k>(-64, 1, true, 7, false, false)), 0);
    EXPECT_EQ((mpy1<s16, s16, s16k>(-192, 1, true, 7, false, false)), -1);
    EXPECT_EQ((mpy1<s16, s16, s16k>(-3, 1, true, 0, false, false)), -3);

    // A scalar is negated within its type; a broadcast value exactly.
    EXPECT_EQ((mpy1<s8, u8, &audio_nn_mpy_s8_u8_s8>(2, 1, true, 0, false, true)), 127);
    EXPECT_EQ((mpy1<s8, u8, &audio_nn_mpy_s8_u8_s8>(2, 1, true, 0, true, true)), 510);
    EXPECT_EQ((mpy1<s8, u8, &audio_nn_mpy_s8_u8_s8>(2, 1, false, 0, true, true, false, true)), -2);
    // Negating -128 within s8 gives -128 again, so the product with -1 is 128: saturated to 127
    // here, kept as 128 with pp below.
    EXPECT_EQ((mpy1<s8, s8, s8k>(-1, -128, true, 0, false, true)), 127);
    EXPECT_EQ((mpy1<s8, s8, s8k>(-1, -128, true, 0, true, true)), 128);

    constexpr auto u16k = &audio_nn_mpy_u16_u16_u32;
    // Full rows ignore inv, so both calls give 15. With bc the product is -15, which u32 saturates
    // to 0 and pp keeps.
    EXPECT_EQ((mpy1<u16, u16, u16k>(3, 5, false, 0, false, true)), 15);
    EXPECT_EQ((mpy1<u16, u16, u16k>(3, 5, false, 0, false, false)), 15);
    EXPECT_EQ((mpy1<u16, u16, u16k>(3, 5, false, 0, false, true, false, true)), 0);
    EXPECT_EQ((mpy1<u16, u16, u16k>(3, 5, false, 0, true, true, false, true)), -15);
    // 65535 x 65535 = 4294836225 fits u32, and its bits read as int32 are -131071. With pp the
    // same product is clamped to INT32_MAX.
    EXPECT_EQ((mpy1<u16, u16, u16k>(65535, 65535, true, 0, false, false)), -131071);
    EXPECT_EQ((mpy1<u16, u16, u16k>(65535, 65535, true, 0, true, false)), INT32_MAX);
    EXPECT_EQ((mpy1<s32, s16, &audio_nn_mpy_s32_s16_s32>(2147483647, 32767, true, 16, false, false)), 1073709056);
}

TEST(MpyKernels, InterleavePacksOperandAboveInput)
{
    EXPECT_EQ((mpy1<s8, s8, &audio_nn_mpy_s8_s8_s16>(-1, 1, true, 7, true, false, true)), 511);
    // Operand -1 above input 0x34 packs to 0xFF34, which is -204 as s16 and 65332 as u16 in the
    // next check. The shift of 7 changes nothing.
    EXPECT_EQ((mpy1<s8, s8, &audio_nn_mpy_s8_s8_s16>(0x34, -1, false, 7, true, false, true)), -204);
    EXPECT_EQ((mpy1<s8, s8, &audio_nn_mpy_s8_s8_u16>(0x34, -1, false, 0, false, false, true)), 65332);
    EXPECT_EQ((mpy1<s16, s16, &audio_nn_mpy_s16_s16_s32>(-2, 3, false, 0, false, false, true)), 262142);
    // The scalar 3 is negated before packing: -3 x 65536 + 65534 = -131074.
    EXPECT_EQ((mpy1<s16, s16, &audio_nn_mpy_s16_s16_s32>(-2, 3, true, 0, false, true, true)), -131074);
    EXPECT_EQ((mpy1<u8, s8, &audio_nn_mpy_u8_s8_s8>(200, 77, false, 0, false, false, true)), -56);

    // Different input and weight widths: a message, nothing written, whatever N is.
    int32_t out[2] = {11, 12};
    const s16 x[2] = {1, 2};
    const s8 w[2] = {3, 4};
    kt::stdout_capture cap;
    audio_nn_mpy_s16_s8_s16(x, w, 1, out, 2, 1, 2, 1, 0, 0, false, 0, true, false, true, false, false, false);
    audio_nn_mpy_s16_s8_s16(x, w, 1, out, 0, 1, 2, 1, 0, 0, false, 0, true, false, true, false, false, false);
    // The two messages follow each other with no newline between them; the second comes from the
    // call with N = 0.
    EXPECT_EQ(cap.take(), "ERROR Interling model is not supported in bw(2) and out bw (1)"
                          "ERROR Interling model is not supported in bw(2) and out bw (1)");
    EXPECT_EQ(out[0], 11);
    EXPECT_EQ(out[1], 12);
}

TEST(MpyKernels, DiagonalWeightsServeEveryRow)
{
    const s16 in[4] = {1, 2, 3, 4};  // two rows of two
    const s16 diag[2] = {10, 100};
    int32_t out[4] = {};
    // The weight stride of 4 bytes is passed but must not be applied, since a second row would lie
    // past the two weights. inv is set as well and has no effect without bc.
    audio_nn_mpy_s16_s16_s32(in, diag, 0, out, 2, 2, 4, 4, 0, 0, false, 0, true, true, false, true, false, false);
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[1], 200);
    EXPECT_EQ(out[2], 30);
    EXPECT_EQ(out[3], 400);
}

// ---------------------------------------------------------------------------
// Minimum and maximum
// ---------------------------------------------------------------------------

template <typename T, auto Fn>
void check_min_max(const char *name, uint64_t seed)
{
    rng g(seed);
    for (int rep = 0; rep < 80; ++rep) {
        auto c = random_case<T, T>(g);
        const bool is_min = g() & 1;
        std::vector<int32_t> got(c.out_rows * std::max(c.K, 1) + 1, 0x5A5A5A5A), want(got);
        for (int32_t r = 0; r < c.N; ++r) {
            const uint32_t ir = walk(c.in0, r, c.N), orow = walk(c.out0, r, c.N);
            for (int32_t i = 0; i < c.K; ++i) {
                // Only the scalar is negated here. Per-row values and the repeated row keep their
                // sign, unlike in add and subtract or multiply.
                int64_t w;
                if (c.cst) w = c.inv ? -int64_t(c.wgt) : int64_t(c.wgt);
                else if (c.bc && !c.rpt) w = int64_t(c.w_at(size_t(r) * sizeof(T)));
                else if (c.bc) w = int64_t(c.w_at(size_t(i) * sizeof(T)));
                else w = int64_t(c.w_at(size_t(r) * c.in2_stride + size_t(i) * sizeof(T)));
                const int64_t x = int64_t(c.x(ir, i));
                const int64_t v = is_min ? std::min(x, w) : std::max(x, w);
                // Without pp the low 32 bits are kept and there is no saturation to T, so a u8
                // minimum can be negative: input 0 against a negated 5 stores -5.
                want[size_t(orow) * c.K + i] = c.pp ? int32_t(kt::clamp64(v, INT32_MIN, INT32_MAX))
                                                    : int32_t(uint32_t(uint64_t(v)));
            }
        }
        // The flags come in a different order than in the other families, with inv last. They are
        // all plain booleans at this call, so a swap would still compile.
        Fn(reinterpret_cast<const T *>(c.in.data()), reinterpret_cast<const T *>(c.wb.data()), c.wgt, got.data(), c.N,
           c.K, c.in1_stride, c.in2_stride, c.in0, c.out0, c.cst, c.pp, is_min, c.bc, c.rpt, c.inv);
        ASSERT_EQ(got, want) << name << " N=" << c.N << " K=" << c.K << " cst=" << c.cst << " bc=" << c.bc
                             << " rpt=" << c.rpt << " inv=" << c.inv << " pp=" << c.pp << " min=" << is_min;
    }
}

TEST(MinMaxKernels, EveryMemberMatchesReferenceInEveryOperandForm)
{
    check_min_max<s8, &audio_nn_min_max_s8_s8_s8>("s8", 1);
    check_min_max<s16, &audio_nn_min_max_s16_s16_s16>("s16", 2);
    check_min_max<s32, &audio_nn_min_max_s32_s32_s32>("s32", 3);
    check_min_max<u8, &audio_nn_min_max_u8_u8_u8>("u8", 4);
    check_min_max<u16, &audio_nn_min_max_u16_u16_u16>("u16", 5);
    check_min_max<u32, &audio_nn_min_max_u32_u32_u32>("u32", 6);
}

template <typename T, auto Fn>
int32_t mm1(T x, T w, bool scalar, bool pp, bool is_min, bool inv, bool bc = false)
{
    // Same preset as in the other one-element helpers.
    int32_t out = 0x7777;
    Fn(&x, scalar ? nullptr : &w, w, &out, 1, 1, sizeof(T), sizeof(T), 0, 0, scalar, pp, is_min, bc, false, inv);
    return out;
}

TEST(MinMaxKernels, KnownAnswers)
{
    constexpr auto s8k = &audio_nn_min_max_s8_s8_s8;
    EXPECT_EQ((mm1<s8, s8k>(-128, 5, true, false, false, true)), -5);
    EXPECT_EQ((mm1<s8, s8k>(3, 5, true, false, false, true)), 3);
    constexpr auto u8k = &audio_nn_min_max_u8_u8_u8;
    EXPECT_EQ((mm1<u8, u8k>(0, 5, true, false, true, true)), -5);
    EXPECT_EQ((mm1<u8, u8k>(200, 5, true, false, true, true)), -5);
    EXPECT_EQ((mm1<u8, u8k>(200, 5, true, false, false, true)), 200);
    EXPECT_EQ((mm1<u8, u8k>(7, 0, true, false, true, true)), 0);
    constexpr auto s32k = &audio_nn_min_max_s32_s32_s32;
    // Negating INT32_MIN gives 2147483648, the larger of the two values. pp clamps it to
    // INT32_MAX, while the next call keeps its low 32 bits, which are INT32_MIN again.
    EXPECT_EQ((mm1<s32, s32k>(1, INT32_MIN, true, true, false, true)), INT32_MAX);
    EXPECT_EQ((mm1<s32, s32k>(1, INT32_MIN, true, false, false, true)), INT32_MIN);
    constexpr auto u32k = &audio_nn_min_max_u32_u32_u32;
    EXPECT_EQ((mm1<u32, u32k>(0, 4294967295u, false, false, false, false)), -1);
    EXPECT_EQ((mm1<u32, u32k>(0, 4294967295u, false, true, false, false)), INT32_MAX);
    // A per-row value is never negated.
    EXPECT_EQ((mm1<s8, s8k>(3, 5, false, false, false, true, true)), 5);
}

TEST(MinMaxKernels, FullRowsAdvanceWhateverRepeatedRowSays)
{
    const u16 in[4] = {1, 1, 1, 1};
    const u16 w[4] = {5, 6, 7, 8};
    int32_t out[4] = {};
    // rpt is set while bc is off. If rpt counted on its own, the second row would reuse the first
    // one's weights and give 5 and 6.
    audio_nn_min_max_u16_u16_u16(in, w, 0, out, 2, 2, 4, 4, 0, 0, false, false, false, false, true, false);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 6);
    EXPECT_EQ(out[2], 7);
    EXPECT_EQ(out[3], 8);
}

// Tries every type combination, so the counts cover both missing entries and extra ones. The
// single lookups after them check that particular combinations are present or absent, which a
// total can't show.
TEST(ElementwiseKernels, DispatchTablesHoldEveryMember)
{
    unsigned add_sub = 0, mpy = 0;
    for (unsigned a = 0; a < KESU_ELEM_TYPE_COUNT; ++a)
        for (unsigned b = 0; b < KESU_ELEM_TYPE_COUNT; ++b)
            for (unsigned c = 0; c < KESU_ELEM_TYPE_COUNT; ++c) {
                add_sub += audio_nn_add_sub_kernel_lookup(kesu_elem_type(a), kesu_elem_type(b), kesu_elem_type(c)) !=
                           nullptr;
                mpy += audio_nn_mpy_kernel_lookup(kesu_elem_type(a), kesu_elem_type(b), kesu_elem_type(c)) != nullptr;
            }
    EXPECT_EQ(add_sub, 24u);
    EXPECT_EQ(mpy, 80u);
    EXPECT_NE(audio_nn_add_sub_kernel_lookup(KESU_ELEM_S16, KESU_ELEM_U16, KESU_ELEM_S16), nullptr);
    EXPECT_EQ(audio_nn_add_sub_kernel_lookup(KESU_ELEM_S16, KESU_ELEM_U8, KESU_ELEM_S16), nullptr);
    EXPECT_NE(audio_nn_mpy_kernel_lookup(KESU_ELEM_U16, KESU_ELEM_S8, KESU_ELEM_S32), nullptr);
    EXPECT_EQ(audio_nn_mpy_kernel_lookup(KESU_ELEM_S32, KESU_ELEM_S32, KESU_ELEM_S32), nullptr);
    for (kesu_elem_type t : {KESU_ELEM_S8, KESU_ELEM_S16, KESU_ELEM_S32, KESU_ELEM_U8, KESU_ELEM_U16, KESU_ELEM_U32})
        EXPECT_NE(audio_nn_min_max_kernel_lookup(t), nullptr);
    EXPECT_EQ(audio_nn_min_max_kernel_lookup(KESU_ELEM_S64), nullptr);
    // The count itself is one past the last type, and the lookup must answer null for it as well.
    EXPECT_EQ(audio_nn_min_max_kernel_lookup(KESU_ELEM_TYPE_COUNT), nullptr);

    // The scalar arrives as the operand word, narrowed to the weight type:
    // 0x1F0 narrowed to s8 is -16.
    const s8 x = 3;
    int32_t out = 0;
    // 3 + (-16) = -13; without the narrowing the sum would be 3 + 496 = 499.
    audio_nn_add_sub_kernel_lookup(KESU_ELEM_S8, KESU_ELEM_S8, KESU_ELEM_S8)(&x, nullptr, 0x1F0u, &out, 1, 1, 1, 1, 0,
                                                                             0, true, false, true, true, false, false);
    EXPECT_EQ(out, -13);
    audio_nn_mpy_kernel_lookup(KESU_ELEM_S8, KESU_ELEM_S8, KESU_ELEM_S16)(&x, nullptr, 0x1F0u, &out, 1, 1, 1, 1, 0, 0,
                                                                          true, 0, true, false, false, false, false,
                                                                          false);
    EXPECT_EQ(out, -48);
    // The minimum of 3 and -16 is -16. An operand left at 496 would give 3 instead.
    audio_nn_min_max_kernel_lookup(KESU_ELEM_S8)(&x, nullptr, 0x1F0u, &out, 1, 1, 1, 1, 0, 0, true, true, true, false,
                                                 false, false);
    EXPECT_EQ(out, -16);
}

}  // namespace

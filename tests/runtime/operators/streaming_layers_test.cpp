// The streaming and hand-off layers run through the dispatch tables on the
// operator bench: FRAMER windows and schedules, FLOW_CONTROL, NO_OP, CACHE_OP
// against the recording adaptor fake, HW_JOB binding and reset, and the
// refusals of each.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "opbench.h"
#include "oru_op_streaming.h"

namespace {

using opbench::OpBench;
using opbench::TensorDesc;

// Runs fn and returns what it printed to stdout, which also keeps expected error lines out of the
// test log. Calls must not be nested, because gtest allows one stdout capture at a time.
std::string captured_run(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// The zero point matters to the framer tests, which expect unfilled window slots to hold the
// output's zero; the layout form matters to the init refusals.
TensorDesc tensor(uint32_t type, std::vector<int32_t> dims, int16_t zero = 0, uint32_t form = ORU_DIMS_FORM_DEFAULT)
{
    TensorDesc d;
    d.data_type = type;
    d.dims = std::move(dims);
    d.zero = zero;
    d.dims_form = form;
    return d;
}

// The defaults describe a valid blocking framer with a window of 3 and a stride of 1 along dim 1,
// so a test states only what it changes.
struct FramerParams {
    int32_t frame_width = 3;
    int32_t stride = 1;
    int32_t transpose = 0;
    int32_t block_mode = FRAMER_BLOCK;
    int16_t prefilled = 0;
    int8_t dim_index = 1;
    uint32_t flags = 0;
    uint8_t version = 1;
};

// A framer layer on the bench with input `in` and output `out`.
struct FramerBench {
    OpBench bench;
    oru_tensor *in = nullptr;
    oru_tensor *out = nullptr;

    // Only builds the layer. Load and init are left to the test, so that a refusal can be tied to
    // the step that gives it.
    FramerBench(const FramerParams &p, const TensorDesc &in_desc, const TensorDesc &out_desc)
    {
        Framer_Offline rec = opbench::make_record<Framer_Offline>(ORU_LAYER_TYPE_FRAMER, p.version, p.flags);
        rec.frame_width = p.frame_width;
        rec.stride = p.stride;
        rec.transpose = p.transpose;
        rec.block_mode = p.block_mode;
        rec.prefilled_entries = p.prefilled;
        rec.dim_index = p.dim_index;
        bench.set_record(rec);
        in = bench.add_tensor(in_desc);
        out = bench.add_tensor(out_desc);
        bench.set_io({in}, {out});
    }
    // Overwrites the input and runs one forward call. The values must fit the input tensor, as the
    // length is not checked: an S8 input {1, 1, 2} takes two int8_t values.
    template <typename T>
    ORU_RESULT push(const std::vector<T> &values)
    {
        memcpy(in->data, values.data(), values.size() * sizeof(T));
        return bench.forward();
    }
    // Returns a copy of the first n output elements, so later pushes do not change it. T must
    // match the output's data type and n must not exceed its element count.
    template <typename T>
    std::vector<T> window(size_t n)
    {
        return std::vector<T>(OpBench::data<T>(out), OpBench::data<T>(out) + n);
    }
};

TEST(Framer, BlockingWindowOfThreeFillsThenSlidesByOne)
{
    FramerBench f({}, tensor(ORU_DATA_TYPE_S8, {1, 1, 2}), tensor(ORU_DATA_TYPE_S8, {1, 3, 2}));
    ASSERT_EQ(f.bench.prepare(), ORU_SUCCESS);
    // The first two entries leave the window one or two short, so these calls report
    // ORU_NEED_MORE; the third completes it.
    EXPECT_EQ(f.push<int8_t>({1, 2}), ORU_NEED_MORE);
    EXPECT_EQ(f.push<int8_t>({3, 4}), ORU_NEED_MORE);
    EXPECT_EQ(f.push<int8_t>({5, 6}), ORU_SUCCESS);
    EXPECT_EQ(f.window<int8_t>(6), (std::vector<int8_t>{1, 2, 3, 4, 5, 6}));
    // From here each call drops the oldest pair and appends the new one: 1, 2 leave at the front
    // and 7, 8 arrive at the end.
    EXPECT_EQ(f.push<int8_t>({7, 8}), ORU_SUCCESS);
    EXPECT_EQ(f.window<int8_t>(6), (std::vector<int8_t>{3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(f.push<int8_t>({9, 10}), ORU_SUCCESS);
    EXPECT_EQ(f.window<int8_t>(6), (std::vector<int8_t>{5, 6, 7, 8, 9, 10}));
}

TEST(Framer, NoBlockRightStartsFullOfZeroPoints)
{
    FramerParams p;
    p.block_mode = FRAMER_NO_BLOCK_RIGHT;
    FramerBench f(p, tensor(ORU_DATA_TYPE_S16, {1, 1, 2}), tensor(ORU_DATA_TYPE_S16, {1, 3, 2}, -7));
    ASSERT_EQ(f.bench.prepare(), ORU_SUCCESS);
    // Read before the first push: the fill comes from init or load and uses the output's zero
    // point of -7; the input descriptor keeps 0.
    EXPECT_EQ(f.window<int16_t>(6), (std::vector<int16_t>(6, -7)));
    // The window already counts as full, so the first call succeeds, with the new entry in the
    // last two places and four zero points ahead of it.
    EXPECT_EQ(f.push<int16_t>({100, 200}), ORU_SUCCESS);
    EXPECT_EQ(f.window<int16_t>(6), (std::vector<int16_t>{-7, -7, -7, -7, 100, 200}));
}

TEST(Framer, ResetRestoresPrefilledLevelAndZeroPoints)
{
    FramerParams p;
    // Two of the three slots count as filled from the start, so one pushed entry is enough for a
    // full window.
    p.prefilled = 2;
    FramerBench f(p, tensor(ORU_DATA_TYPE_S32, {1, 1, 1}), tensor(ORU_DATA_TYPE_S32, {1, 3, 1}, 9));
    ASSERT_EQ(f.bench.prepare(), ORU_SUCCESS);
    EXPECT_EQ(f.push<int32_t>({1}), ORU_SUCCESS);  // 2 prefilled + 1 completes the window
    EXPECT_EQ(f.push<int32_t>({2}), ORU_SUCCESS);
    // The window was {9, 9, 1} after the first push; the second shifts out one prefilled 9.
    EXPECT_EQ(f.window<int32_t>(3), (std::vector<int32_t>{9, 1, 2}));
    ASSERT_EQ(f.bench.reset(), ORU_SUCCESS);
    // Reset goes back to the prefilled level of 2, not to 0, and refills the whole window with 9,
    // including the slot that had held pushed data.
    EXPECT_EQ(f.bench.object<Framer>()->frame_pos, 2);
    EXPECT_EQ(f.window<int32_t>(3), (std::vector<int32_t>{9, 9, 9}));
    EXPECT_EQ(f.push<int32_t>({5}), ORU_SUCCESS);
    EXPECT_EQ(f.window<int32_t>(3), (std::vector<int32_t>{9, 9, 5}));
}

TEST(Framer, SeveralEntriesPerCallAndOuterBlocksKeepTheirOwnWindows)
{
    // Input [2, 2, 1]: two outer blocks of two entries; window 4, stride 2.
    FramerParams p;
    p.frame_width = 4;
    p.stride = 2;
    FramerBench f(p, tensor(ORU_DATA_TYPE_S8, {2, 2, 1}), tensor(ORU_DATA_TYPE_S8, {2, 4, 1}));
    ASSERT_EQ(f.bench.prepare(), ORU_SUCCESS);
    // Each outer block receives two of its four entries. The input lists block 0 first (1, 2) and
    // then block 1 (51, 52).
    EXPECT_EQ(f.push<int8_t>({1, 2, 51, 52}), ORU_NEED_MORE);
    EXPECT_EQ(f.push<int8_t>({3, 4, 53, 54}), ORU_SUCCESS);
    EXPECT_EQ(f.window<int8_t>(8), (std::vector<int8_t>{1, 2, 3, 4, 51, 52, 53, 54}));
    // A stride of 2 moves each block by two entries: block 0 loses 1, 2 and block 1 loses 51, 52,
    // with no value crossing between them.
    EXPECT_EQ(f.push<int8_t>({5, 6, 55, 56}), ORU_SUCCESS);
    EXPECT_EQ(f.window<int8_t>(8), (std::vector<int8_t>{3, 4, 5, 6, 53, 54, 55, 56}));
}

TEST(Framer, TransposedWindowHoldsEntriesDownColumns)
{
    // Each call brings one entry of 3 values; the output [1, 3, 4] holds the
    // last four entries as its columns.
    FramerParams p;
    p.frame_width = 4;
    p.transpose = 1;
    FramerBench f(p, tensor(ORU_DATA_TYPE_S16, {1, 1, 3}), tensor(ORU_DATA_TYPE_S16, {1, 3, 4}));
    ASSERT_EQ(f.bench.prepare(), ORU_SUCCESS);
    // A plain model of the expected window: the deque keeps the last four entries, oldest first,
    // and is compared with the layer's output once it is full.
    std::deque<std::vector<int16_t>> entries;
    for (int16_t call = 1; call <= 7; ++call) {
        std::vector<int16_t> e = {static_cast<int16_t>(call * 10), static_cast<int16_t>(call * 10 + 1),
                                  static_cast<int16_t>(call * 10 + 2)};
        entries.push_back(e);
        if (entries.size() > 4) {
            entries.pop_front();
        }
        EXPECT_EQ(f.push<int16_t>(e), call < 4 ? ORU_NEED_MORE : ORU_SUCCESS) << call;
        if (call >= 4) {
            std::vector<int16_t> expect(12);
            for (int line = 0; line < 3; ++line) {
                for (int col = 0; col < 4; ++col) {
                    // Each row of the output holds one value position across the four entries,
                    // oldest at the left. Value 1 of the third entry lands at 1 * 4 + 2 = 6.
                    expect[line * 4 + col] = entries[col][line];
                }
            }
            EXPECT_EQ(f.window<int16_t>(12), expect) << call;
        }
    }
}

TEST(Framer, IncrementalRingFollowsWindowAndStrideSchedule)
{
    FramerParams p;
    p.frame_width = 3;
    p.stride = 2;
    p.flags = ORU_LAYER_FLAG_INCREMENTAL;
    FramerBench f(p, tensor(ORU_DATA_TYPE_S8, {1, 1, 2}), tensor(ORU_DATA_TYPE_S8, {1, 3, 2}));
    ASSERT_EQ(f.bench.prepare(), ORU_SUCCESS);
    // The window of 3 first fills at call 3, and a stride of 2 then makes every second call
    // succeed: calls 3 and 5 here, at indexes 2 and 4.
    const ORU_RESULT expect[] = {ORU_NEED_MORE, ORU_NEED_MORE, ORU_SUCCESS, ORU_NEED_MORE, ORU_SUCCESS, ORU_NEED_MORE};
    for (int call = 0; call < 6; ++call) {
        // An entry is the pair (n, -n) for call n, so the final check shows which entry each row
        // holds and that its values stayed together.
        EXPECT_EQ(f.push<int8_t>({static_cast<int8_t>(call + 1), static_cast<int8_t>(-call - 1)}), expect[call])
            << call;
    }
    // Six entries in a ring of three rows: rows hold entries 4, 5, 6.
    EXPECT_EQ(f.window<int8_t>(6), (std::vector<int8_t>{4, -4, 5, -5, 6, -6}));
    // The index counts entries written since init and does not wrap at the ring size of 3.
    EXPECT_EQ(f.bench.object<Framer>()->frame_index, 6);
}

TEST(Framer, LegacyRecordFramesDimensionOne)
{
    FramerParams p;
    // Version 0 is the legacy layout: load has to supply dimension 1 itself, whatever dim_index in
    // the record says.
    p.version = 0;
    p.dim_index = 0;  // not read from a legacy record
    FramerBench f(p, tensor(ORU_DATA_TYPE_S8, {1, 1, 1}), tensor(ORU_DATA_TYPE_S8, {1, 3, 1}));
    ASSERT_EQ(f.bench.load(), ORU_SUCCESS);
    EXPECT_EQ(f.bench.object<Framer>()->dim_index, 1);
}

TEST(Framer, Load2PicksKernelAndRefusesTransposedTypeWithoutOne)
{
    FramerParams p;
    FramerBench plain(p, tensor(ORU_DATA_TYPE_U8, {1, 1, 1}), tensor(ORU_DATA_TYPE_U8, {1, 3, 1}));
    // A plain U8 window has no kernel to pick. That is reported on stdout, yet prepare succeeds
    // because forward can copy the entries without one.
    std::string out = captured_run([&] { EXPECT_EQ(plain.bench.prepare(), ORU_SUCCESS); });
    EXPECT_NE(out.find("Invalid switch value: 2."), std::string::npos);
    EXPECT_EQ(plain.push<uint8_t>({200}), ORU_NEED_MORE);  // copies without a kernel

    p.transpose = 1;
    FramerBench transposed(p, tensor(ORU_DATA_TYPE_U8, {1, 1, 2}), tensor(ORU_DATA_TYPE_U8, {1, 2, 3}));
    // The steps are run one at a time here, to show that load and init accept the layer and that
    // load2 is the one to refuse it.
    ASSERT_EQ(transposed.bench.load(), ORU_SUCCESS);
    ASSERT_EQ(transposed.bench.init(), ORU_SUCCESS);
    out = captured_run([&] { EXPECT_EQ(transposed.bench.load2(), ORU_FAIL); });
    EXPECT_NE(out.find("Invalid switch value: 2."), std::string::npos);
    // A transposed window cannot fall back to a plain copy, so forward has to fail as well once
    // load2 has found no kernel.
    captured_run([&] { EXPECT_EQ(transposed.bench.forward(), ORU_FAIL); });

    // p still asks for transposing, so this is the same layer with a type that does have a kernel.
    FramerBench s32(p, tensor(ORU_DATA_TYPE_S32, {1, 1, 2}), tensor(ORU_DATA_TYPE_S32, {1, 2, 3}));
    ASSERT_EQ(s32.bench.prepare(), ORU_SUCCESS);
    EXPECT_EQ(s32.bench.object<Framer>()->fptr._framer_copy_data, &framer_copy_data_s32);
}

TEST(Framer, LoadRefusesParametersAndGeometryThatWouldWritePastTheWindow)
{
    struct Case {
        const char *what;
        FramerParams p;
        std::vector<int32_t> in_dims, out_dims;
    };
    auto params = [](int32_t fw, int32_t stride, int16_t prefilled = 0, int32_t transpose = 0) {
        FramerParams p;
        p.frame_width = fw;
        p.stride = stride;
        p.prefilled = prefilled;
        p.transpose = transpose;
        return p;
    };
    FramerParams bad_version = params(3, 1);
    bad_version.version = 2;
    FramerParams bad_dim = params(3, 1);
    // The tensors have rank 3, so the valid dimension indexes are 0 to 2.
    bad_dim.dim_index = 3;
    // Each row breaks one relation between window, stride and entries per call. In the overshoot
    // row two entries arrive per call, so a second call would bring 4 entries to a window of 3,
    // although the stride of 2 fits the entries.
    const Case cases[] = {
        {"window 0", params(0, 1), {1, 1, 1}, {1, 0, 1}},
        {"stride 0", params(3, 0), {1, 1, 1}, {1, 3, 1}},
        {"stride above window", params(3, 4), {1, 1, 1}, {1, 3, 1}},
        {"prefilled beyond window", params(3, 1, 4), {1, 1, 1}, {1, 3, 1}},
        {"entries above stride", params(4, 1), {1, 2, 1}, {1, 4, 1}},
        {"stride not a multiple of entries", params(6, 3), {1, 2, 1}, {1, 6, 1}},
        {"entries overshoot the window", params(3, 2), {1, 2, 1}, {1, 3, 1}},
        {"output smaller than window", params(3, 1), {1, 1, 2}, {1, 2, 2}},
        {"transposed output not window wide", params(3, 1, 0, 1), {1, 1, 2}, {1, 3, 2}},
        {"version 2", bad_version, {1, 1, 1}, {1, 3, 1}},
        {"dim index past rank", bad_dim, {1, 1, 1}, {1, 3, 1}},
    };
    for (const Case &c : cases) {
        FramerBench f(c.p, tensor(ORU_DATA_TYPE_S8, c.in_dims), tensor(ORU_DATA_TYPE_S8, c.out_dims));
        captured_run([&] { EXPECT_EQ(f.bench.load(), ORU_FAIL) << c.what; });
    }
    // A record shorter than its type, or none.
    OpBench bench;
    bench.set_record(opbench::make_head(ORU_LAYER_TYPE_FRAMER, 36));
    EXPECT_EQ(bench.load(), ORU_FAIL);
}

TEST(Framer, InitRefusals)
{
    struct Case {
        const char *what;
        FramerParams p;
        TensorDesc in, out;
        const char *line;
    };
    // With a window of 1 the dims {1, 1, 1, 1} are enough for input and output, which leaves the
    // layout as the thing to refuse.
    FramerParams transposed;
    transposed.transpose = 1;
    transposed.frame_width = 1;
    // dim_index keeps its default of 1, which is the dimension of 8 in the channel-sliced shape
    // {1, 8, 1, 1}.
    FramerParams csf;
    csf.frame_width = 1;
    FramerParams incremental;
    incremental.flags = ORU_LAYER_FLAG_INCREMENTAL;
    const Case cases[] = {
        {"layouts differ", {}, tensor(ORU_DATA_TYPE_S8, {1, 1, 1, 1}), tensor(ORU_DATA_TYPE_S8, {1, 3, 1, 1}, 0, ORU_DIMS_FORM_NWHC),
         "Input or output tensor is null or invalid tensor layout."},
        {"transposed non-default layout", transposed, tensor(ORU_DATA_TYPE_S8, {1, 1, 1, 1}, 0, ORU_DIMS_FORM_NWHC),
         tensor(ORU_DATA_TYPE_S8, {1, 1, 1, 1}, 0, ORU_DIMS_FORM_NWHC), "unsupported layout for transposed framer"},
        {"channel-sliced along C", csf, tensor(ORU_DATA_TYPE_S8, {1, 8, 1, 1}, 0, ORU_DIMS_FORM_CSF8),
         tensor(ORU_DATA_TYPE_S8, {1, 8, 1, 1}, 0, ORU_DIMS_FORM_CSF8), "Input or output tensor is null or invalid tensor layout."},
        {"incremental with two entries", incremental, tensor(ORU_DATA_TYPE_S8, {1, 2, 1}), tensor(ORU_DATA_TYPE_S8, {1, 3, 1}),
         "Incremental framer with accumulated dim larger than 1 is not supported."},
    };
    for (const Case &c : cases) {
        FramerBench f(c.p, c.in, c.out);
        // Load's output is captured apart from init's, so the expected line has to be printed by
        // init itself.
        captured_run([&] { f.bench.load(); });
        const std::string out = captured_run([&] { EXPECT_EQ(f.bench.init(), ORU_FAIL) << c.what; });
        EXPECT_NE(out.find(c.line), std::string::npos) << c.what << ": " << out;
    }
    // No output at all.
    OpBench bench;
    bench.set_record(opbench::make_record<Framer_Offline>(ORU_LAYER_TYPE_FRAMER));
    Framer_Offline rec = opbench::make_record<Framer_Offline>(ORU_LAYER_TYPE_FRAMER);
    // Load refuses a window or stride of 0, so both are set to 1 to get as far as init.
    rec.frame_width = 1;
    rec.stride = 1;
    bench.set_record(rec);
    bench.set_io({bench.add_tensor(tensor(ORU_DATA_TYPE_S8, {1}))}, {});
    // Load accepts the layer without an output, so init has to notice it, and reset has to fail
    // too instead of filling a window that is not there.
    ASSERT_EQ(bench.load(), ORU_SUCCESS);
    captured_run([&] { EXPECT_EQ(bench.init(), ORU_FAIL); });
    EXPECT_EQ(bench.reset(), ORU_FAIL);
}

// ---- FLOW_CONTROL ------------------------------------------------------------

struct FlowBench {
    OpBench bench;
    // With in_place the same tensor is passed as input and output, which is the form init accepts.
    // The layer only decides which calls go through.
    FlowBench(int32_t delay, int32_t stride, bool in_place = true)
    {
        FlowControl_Offline rec = opbench::make_record<FlowControl_Offline>(ORU_LAYER_TYPE_FLOW_CONTROL);
        rec.delay = delay;
        rec.stride = stride;
        bench.set_record(rec);
        oru_tensor *in = bench.add_tensor(tensor(ORU_DATA_TYPE_S8, {4}));
        oru_tensor *out = in;
        if (!in_place) {
            out = bench.add_tensor(tensor(ORU_DATA_TYPE_S8, {4}));
        }
        bench.set_io({in}, {out});
    }
};

TEST(FlowControl, DelayThreeStrideTwoLetsOddCallsFromThreeThrough)
{
    FlowBench f(3, 2);
    ASSERT_EQ(f.bench.prepare(), ORU_SUCCESS);
    for (int call = 1; call <= 9; ++call) {
        // A call passes when it has reached the delay and the distance from it is a multiple of
        // the stride: call 5 gives 5 - 3 = 2 and passes, call 6 gives 3 and does not.
        const bool through = call >= 3 && (call - 3) % 2 == 0;
        EXPECT_EQ(f.bench.forward(), through ? ORU_SUCCESS : ORU_NEED_MORE) << call;
    }
    // Reset restarts the count. Without it the next three would be calls 10, 11 and 12, of which
    // only the middle one passes, instead of the last.
    ASSERT_EQ(f.bench.reset(), ORU_SUCCESS);
    EXPECT_EQ(f.bench.forward(), ORU_NEED_MORE);
    EXPECT_EQ(f.bench.forward(), ORU_NEED_MORE);
    EXPECT_EQ(f.bench.forward(), ORU_SUCCESS);
}

TEST(FlowControl, CallCountNeverOverflows)
{
    FlowBench f(1, 3);
    ASSERT_EQ(f.bench.prepare(), ORU_SUCCESS);
    // The counter is set directly, since reaching this point by calling forward would take over
    // two billion calls. The next call is number INT32_MAX.
    f.bench.object<FlowControl>()->frame_index = INT32_MAX - 1;
    // Calls INT32_MAX, INT32_MAX + 1, ... keep the schedule (k - 1) mod 3.
    std::vector<ORU_RESULT> got;
    for (int i = 0; i < 6; ++i) {
        got.push_back(f.bench.forward());
    }
    std::vector<ORU_RESULT> expect;
    // The expected results are worked out in 64 bits so that they do not overflow themselves.
    // INT32_MAX - 1 is divisible by 3, so the first and fourth of the six calls pass.
    for (int64_t k = INT32_MAX; k < int64_t{INT32_MAX} + 6; ++k) {
        expect.push_back((k - 1) % 3 == 0 ? ORU_SUCCESS : ORU_NEED_MORE);
    }
    EXPECT_EQ(got, expect);
}

TEST(FlowControl, Refusals)
{
    OpBench none;
    none.set_record(opbench::make_head(ORU_LAYER_TYPE_FLOW_CONTROL, 16));
    std::string out = captured_run([&] { EXPECT_EQ(none.load(), ORU_FAIL); });
    EXPECT_NE(out.find("Bad pointer in flowcontrol_load: flowcontrol_offline"), std::string::npos);

    // The stride is the divisor of the schedule, so 0 has to be stopped at load, before forward
    // could use it.
    FlowBench stride0(3, 0);
    captured_run([&] { EXPECT_EQ(stride0.bench.load(), ORU_FAIL); });
    FlowBench negative_delay(-1, 2);
    captured_run([&] { EXPECT_EQ(negative_delay.bench.load(), ORU_FAIL); });

    // Separate tensors are no fault in the record, so load accepts them and init gives the
    // refusal. The exact comparison also shows that nothing else is printed.
    FlowBench separate(3, 2, false);
    ASSERT_EQ(separate.bench.load(), ORU_SUCCESS);
    out = captured_run([&] { EXPECT_EQ(separate.bench.init(), ORU_FAIL); });
    EXPECT_EQ(out, "Invalid input or output pointer.\n");
}

// ---- NO_OP -------------------------------------------------------------------

TEST(NoOp, CopiesTheOutputSizeFromInputUnlessSkippable)
{
    for (uint32_t flags : {0u, ORU_LAYER_FLAG_NO_OP_SKIPPABLE}) {
        OpBench bench;
        bench.set_record(opbench::make_head(ORU_LAYER_TYPE_NO_OP, 16, 1, flags));
        oru_tensor *in = bench.add_tensor(tensor(ORU_DATA_TYPE_S16, {6}));
        // The output is shorter than the input, so the test can tell that the copy is sized by the
        // output: four of the six values arrive.
        oru_tensor *out = bench.add_tensor(tensor(ORU_DATA_TYPE_S16, {4}));
        for (int i = 0; i < 6; ++i) {
            OpBench::data<int16_t>(in)[i] = static_cast<int16_t>(i + 1);
        }
        bench.set_io({in}, {out});
        ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
        // The bench reports the size of the layer object that load built; the cast matches the
        // 16-bit size field.
        EXPECT_EQ(bench.layer()->size, static_cast<int16_t>(no_op_online_size(nullptr, 0)));
        ASSERT_EQ(bench.forward(), ORU_SUCCESS);
        // With the skippable flag forward still returns success but copies nothing, so the output
        // keeps its initial zeros.
        const std::vector<int16_t> expect = flags == 0 ? std::vector<int16_t>{1, 2, 3, 4} : std::vector<int16_t>(4, 0);
        EXPECT_EQ(std::vector<int16_t>(OpBench::data<int16_t>(out), OpBench::data<int16_t>(out) + 4), expect);
        EXPECT_EQ(OpBench::data<int16_t>(out)[4], 0);  // nothing past the output
    }
}

TEST(NoOp, InitRunsEvenForOffloadedLayers)
{
    OpBench bench;
    bench.set_record(opbench::make_head(ORU_LAYER_TYPE_NO_OP, 16, 1, ORU_LAYER_FLAG_OFFLOAD));
    // With no tensors the default init has to fail, and that failure is the sign that init was
    // run. Had the offload flag skipped it, the result would be success.
    bench.set_io({}, {});
    ASSERT_EQ(bench.load(), ORU_SUCCESS);
    EXPECT_EQ(bench.init(), ORU_FAIL);  // the default init sees no tensors
}

TEST(NoOp, Refusals)
{
    OpBench bench;
    bench.set_record(opbench::make_head(ORU_LAYER_TYPE_NO_OP, 16));
    // Two elements of input cannot fill three of output, and load compares the sizes so that
    // forward does not read past the input.
    oru_tensor *small = bench.add_tensor(tensor(ORU_DATA_TYPE_S8, {2}));
    oru_tensor *large = bench.add_tensor(tensor(ORU_DATA_TYPE_S8, {3}));
    bench.set_io({small}, {large});
    std::string out = captured_run([&] { EXPECT_EQ(bench.load(), ORU_FAIL); });
    EXPECT_NE(out.find("larger than its input"), std::string::npos);

    // A null input gives load no size to compare, so it succeeds and forward has to refuse the
    // layer.
    bench.set_io({nullptr}, {large});
    ASSERT_EQ(bench.load(), ORU_SUCCESS);
    out = captured_run([&] { EXPECT_EQ(bench.forward(), ORU_FAIL); });
    // Searching backwards from position 0 makes this a prefix test; the text after the prefix is
    // left open.
    EXPECT_EQ(out.rfind("Invalid tensors: ", 0), 0u) << out;
}

// ---- CACHE_OP ----------------------------------------------------------------

struct CacheOpBench {
    OpBench bench;
    // Entries name their buffer by its place in the relocation list. Only places 0 and 4 have
    // memory, 256 bytes each; 1 to 3 are null and 5 is past the end.
    std::vector<uint8_t> buf0 = std::vector<uint8_t>(256);
    std::vector<uint8_t> buf4 = std::vector<uint8_t>(256);

    // The default count_override of UINT32_MAX means the real number of entries. size_cut lowers
    // only the size the header claims; the bytes handed to the bench stay complete.
    explicit CacheOpBench(const std::vector<oru_cache_operation_entry> &entries, uint32_t count_override = UINT32_MAX,
                          uint32_t size_cut = 0)
    {
        // The record has no fixed length: the entries follow directly after the header, so it is
        // put together as raw bytes.
        std::vector<uint8_t> rec(sizeof(Cache_Op_Offline) + entries.size() * sizeof(oru_cache_operation_entry));
        Cache_Op_Offline head = opbench::make_record<Cache_Op_Offline>(ORU_LAYER_TYPE_CACHE_OP);
        head.base.size = static_cast<int32_t>(rec.size() - size_cut);
        head.total_num_cache_ops = count_override == UINT32_MAX ? static_cast<uint32_t>(entries.size()) : count_override;
        memcpy(rec.data(), &head, sizeof(head));
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // a length of 0.
        if (!entries.empty()) {
            memcpy(rec.data() + sizeof(head), entries.data(), entries.size() * sizeof(entries[0]));
        }
        bench.set_record_bytes(rec.data(), rec.size());
        bench.set_relocation_buffers({buf0.data(), nullptr, nullptr, nullptr, buf4.data()});
        // The fake is shared by the tests, so its recorded calls and planned results are cleared
        // for each bench. A test must set its planned results after building the bench.
        opbench::fake_adaptor_reset();
    }
};

TEST(CacheOp, EachEntryBecomesOneOperationOnItsBufferRange)
{
    // An entry gives buffer, offset, size and operation: {4, 128, 32, ORU_CACHE_OP_INVALIDATE}
    // becomes one call at buf4 + 128 for 32 bytes.
    CacheOpBench c({{0, 16, 64, ORU_CACHE_OP_FLUSH},
                    {4, 128, 32, ORU_CACHE_OP_INVALIDATE},
                    {0, 0, 8, ORU_CACHE_OP_FLUSH | ORU_CACHE_OP_INVALIDATE}});
    ASSERT_EQ(c.bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(c.bench.forward(), ORU_SUCCESS);
    const auto &calls = opbench::fake_adaptor().cache_ops;
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].address, c.buf0.data() + 16);
    EXPECT_EQ(calls[0].size, 64u);
    EXPECT_TRUE(calls[0].flush);
    EXPECT_FALSE(calls[0].invalidate);
    EXPECT_EQ(calls[1].address, c.buf4.data() + 128);
    EXPECT_EQ(calls[1].size, 32u);
    EXPECT_FALSE(calls[1].flush);
    EXPECT_TRUE(calls[1].invalidate);
    // Both bits in one entry make a single call with both operations, not two calls, which is why
    // three entries give three records.
    EXPECT_TRUE(calls[2].flush && calls[2].invalidate);
    for (const auto &call : calls) {
        EXPECT_FALSE(call.validate);
    }
}

TEST(CacheOp, FirstFailingEntryEndsTheWalkWithItsCode)
{
    CacheOpBench c({{0, 0, 8, ORU_CACHE_OP_FLUSH}, {0, 8, 8, ORU_CACHE_OP_FLUSH}, {0, 16, 8, ORU_CACHE_OP_FLUSH}});
    ASSERT_EQ(c.bench.prepare(), ORU_SUCCESS);
    // One result is used up per call. The third differs from the second, so the returned code
    // shows which entry ended the walk.
    opbench::fake_adaptor().cache_op_results = {ORU_SUCCESS, ORU_RESOURCE_FAILURE, ORU_FAIL};
    captured_run([&] { EXPECT_EQ(c.bench.forward(), ORU_RESOURCE_FAILURE); });
    EXPECT_EQ(opbench::fake_adaptor().cache_ops.size(), 2u);
}

TEST(CacheOp, BufferWithoutAddressFailsBeforeLaterEntries)
{
    // Ids 1 and 2 are null places in the relocation list; 5 and 1000 lie beyond its five places.
    // Both kinds must fail alike.
    for (uint32_t missing_id : {1u, 2u, 5u, 1000u}) {
        CacheOpBench c({{0, 0, 8, ORU_CACHE_OP_FLUSH}, {missing_id, 0, 8, ORU_CACHE_OP_FLUSH}, {0, 8, 8, ORU_CACHE_OP_FLUSH}});
        // Prepare does not look at the buffers, so the missing address shows up only when forward
        // reaches the second entry. By then the first operation has been carried out, hence one
        // recorded call.
        ASSERT_EQ(c.bench.prepare(), ORU_SUCCESS);
        captured_run([&] { EXPECT_EQ(c.bench.forward(), ORU_FAIL) << missing_id; });
        EXPECT_EQ(opbench::fake_adaptor().cache_ops.size(), 1u) << missing_id;
    }
}

TEST(CacheOp, LoadAndInitRefuseEmptyOrMalformedLists)
{
    struct Case {
        const char *what;
        std::vector<oru_cache_operation_entry> entries;
        uint32_t count_override;
        uint32_t size_cut;
        const char *line;
    };
    // The last two rows make the header disagree with the entries: a count of 2 with bytes for one
    // entry, and a claimed size 4 bytes short of the single entry's end.
    const Case cases[] = {
        {"no entries", {}, UINT32_MAX, 0, "Invalid offline data of cache op: layer 0."},
        {"entry of size 0", {{0, 0, 8, 1}, {0, 0, 0, 1}}, UINT32_MAX, 0, "Invalid parameter of cache op: layer 0, entry 1."},
        {"entry without operation", {{0, 0, 8, 4}}, UINT32_MAX, 0, "Invalid parameter of cache op: layer 0, entry 0."},
        {"count past the record", {{0, 0, 8, 1}}, 2, 0, "Invalid offline data of cache op: layer 0."},
        {"record cut short", {{0, 0, 8, 1}}, UINT32_MAX, 4, "Invalid offline data of cache op: layer 0."},
    };
    for (const Case &c : cases) {
        CacheOpBench b(c.entries, c.count_override, c.size_cut);
        const std::string load_out = captured_run([&] { EXPECT_EQ(b.bench.load(), ORU_FAIL) << c.what; });
        EXPECT_NE(load_out.find(c.line), std::string::npos) << c.what << ": " << load_out;
        // Init is called although load has failed, and must find the same fault and print the same
        // line without relying on load's check.
        const std::string init_out = captured_run([&] { EXPECT_EQ(b.bench.init(), ORU_FAIL) << c.what; });
        EXPECT_NE(init_out.find(c.line), std::string::npos) << c.what << ": " << init_out;
    }
}

// ---- HW_JOB ------------------------------------------------------------------

struct HwJobBench {
    OpBench bench;
    // The section has room for four configurations and the metadata section for 64 bytes; the
    // tests choose their offsets against these sizes.
    std::vector<uint8_t> cfgs = std::vector<uint8_t>(4 * ORU_HW_CFG_SIZE);
    std::vector<uint8_t> meta = std::vector<uint8_t>(64);

    // Both offsets count bytes from the start of their section. With sections set to false the
    // bench gets no sections at all, so even valid offsets have nothing to refer to.
    HwJobBench(uint32_t offset_cfgs, uint32_t num_cfgs, uint32_t offset_meta, bool sections = true)
    {
        oru_op_layer_hw_offline rec = opbench::make_record<oru_op_layer_hw_offline>(
            ORU_LAYER_TYPE_HW_JOB, 1, ORU_LAYER_FLAG_ADAPTOR_EXEC);
        rec.original_type = ORU_LAYER_TYPE_SUPERGEMM_v5;
        rec.num_hw_cfgs = num_cfgs;
        rec.offset_to_hw_cfgs = offset_cfgs;
        rec.offset_to_hal_op_meta = offset_meta;
        bench.set_record(rec);
        if (sections) {
            bench.set_hw_sections(cfgs.data(), static_cast<uint32_t>(cfgs.size()), meta.data(),
                                  static_cast<uint32_t>(meta.size()));
        }
        opbench::fake_adaptor_reset();
    }
};

TEST(HwJob, LoadBindsConfigurationsAndMetadata)
{
    // Skipping one configuration and taking three ends exactly at the end of the four-slot
    // section, the largest run that fits from this offset.
    HwJobBench h(ORU_HW_CFG_SIZE, 3, 16);
    ASSERT_EQ(h.bench.prepare(), ORU_SUCCESS);  // no init entry: success
    HwOp *op = h.bench.object<HwOp>();
    // The layer points into the sections instead of copying them, so their memory has to outlive
    // it.
    EXPECT_EQ(op->hw_cfgs, h.cfgs.data() + ORU_HW_CFG_SIZE);
    EXPECT_EQ(op->hal_meta, h.meta.data() + 16);
    EXPECT_EQ(h.bench.layer()->size, static_cast<int16_t>(hw_op_online_size(nullptr, 0)));
    // The adaptor runs the layer: there is no forward entry.
    captured_run([&] { EXPECT_EQ(h.bench.forward(), ORU_FAIL); });
}

TEST(HwJob, ResetGoesToTheAdaptor)
{
    HwJobBench h(0, 1, 0);
    ASSERT_EQ(h.bench.load(), ORU_SUCCESS);
    // An unusual code is planned so that the adaptor's own result can be told apart from a general
    // ORU_FAIL. It is set after the bench is built, since building clears the fake.
    opbench::fake_adaptor().reset_result = ORU_INVALID_HANDLE;
    EXPECT_EQ(h.bench.reset(), ORU_INVALID_HANDLE);
    ASSERT_EQ(opbench::fake_adaptor().resets.size(), 1u);
    EXPECT_EQ(opbench::fake_adaptor().resets[0], h.bench.layer());
}

TEST(HwJob, LoadRefusesLayersOutsideTheirSections)
{
    struct Case {
        const char *what;
        uint32_t offset_cfgs, num_cfgs, offset_meta;
        bool sections;
    };
    // Starting at slot 3, two configurations would need five slots of the four. The offset
    // 0xFFFFFF80 is 128 below 2^32, so an end computed in 32 bits could wrap to a small value.
    // Metadata at 64 starts where its 64-byte section ends.
    const Case cases[] = {
        {"no sections", 0, 1, 0, false},
        {"no configurations", 0, 0, 0, true},
        {"configurations past HW_CFGS", 3 * ORU_HW_CFG_SIZE, 2, 0, true},
        {"offset past HW_CFGS", 0xFFFFFF80u, 1, 0, true},
        {"metadata past HAL_META", 0, 1, 64, true},
    };
    for (const Case &c : cases) {
        HwJobBench h(c.offset_cfgs, c.num_cfgs, c.offset_meta, c.sections);
        const std::string out = captured_run([&] { EXPECT_EQ(h.bench.load(), ORU_FAIL) << c.what; });
        EXPECT_NE(out.find("invalid hw op parameters, layer ID: 0."), std::string::npos) << c.what << ": " << out;
    }
}

}  // namespace

// SLICE through the dispatch tables: every implementation against a
// logical-position reference over seeded shapes of ranks 1 to 5, known
// answers for the clamping rules, channel-sliced inputs and the refusals.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "opbench.h"
#include "oru_op_layout.h"
#include "shape_test_util.h"

namespace {

using opbench::OpBench;
using namespace shape_test;

// Builds a SLICE record and two tensors from one spec, runs the layer on a bench and compares the
// result with ranges worked out separately. The spec passes through slice_record to become record
// bytes and through reference_range to give the output shape, and SliceSetup holds both beside the
// bench. A test then fills the input, calls prepare and forward, and either compares bytes
// directly or lets expect_sliced trace output elements back to their source. The refusal cases
// spoil a finished setup and call load and init separately, because it matters which of the two
// fails.
struct SliceSpec {
    std::vector<int32_t> axes, starts, ends, strides;  // strides empty: legacy record
};

std::vector<uint8_t> slice_record(const SliceSpec &s, uint32_t flags = 0)
{
    const size_t n = s.axes.size();
    // A list is a 4-byte count, 4 bytes left at zero and n 4-byte values, rounded up to a multiple
    // of 8: one axis needs 12 bytes and takes 16, three need 20 and take 24. The offsets patched
    // in the refusal cases depend on this.
    const size_t list = ((8 + 4 * n + 7) / 8) * 8;
    // Without strides the fourth list is left out entirely, and SliceSetup then uses a step of 1
    // for the reference.
    const size_t lists = s.strides.empty() ? 3 : 4;
    const size_t bytes = sizeof(Slice_Offline) + lists * list;
    std::vector<uint8_t> rec(bytes, 0);
    const oru_op_layer_offline head = opbench::make_head(ORU_LAYER_TYPE_SLICE, static_cast<uint32_t>(bytes),
                                                         s.strides.empty() ? 0 : 1, flags);
    memcpy(rec.data(), &head, sizeof(head));
    const std::vector<int32_t> *all[] = {&s.axes, &s.starts, &s.ends, &s.strides};
    for (size_t i = 0; i < lists; ++i) {
        const int32_t count = static_cast<int32_t>(n);
        uint8_t *at = rec.data() + sizeof(Slice_Offline) + i * list;
        memcpy(at, &count, 4);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n > 0) {
            memcpy(at + 8, all[i]->data(), 4 * n);
        }
    }
    return rec;
}

// The kept range of one dimension under the layer's rules.
struct Range {
    int64_t start, count, step;
};

Range reference_range(int32_t dim, int32_t start, int32_t end, int32_t step)
{
    // A negative start counts from the end once and is then limited to 0..dim: on 5, -2 becomes 3,
    // -10 becomes -5 and then 0, and 7 becomes 5.
    int64_t s = start < 0 ? start + dim : start;
    s = std::max<int64_t>(0, std::min<int64_t>(s, dim));
    // Going downwards the first element read must exist, so a start of 10 on 5 is cut to 5 and
    // then to 4.
    if (step < 0) s = std::min<int64_t>(s, dim - 1);
    int64_t e = end;
    // With a negative step an end of -1 stays as it is, one before element 0, so that element 0
    // can be kept. With a positive step the same -1 counts from the end and gives 4 on a dimension
    // of 5.
    if (end >= 0 || (end == -1 && step < 0)) {
        e = std::min<int64_t>(end, dim);
    } else {
        e = std::max<int64_t>(end + dim, -1);
    }
    // The upward count rounds up, since a partial last step still keeps one element: 0 to 5 by 2
    // gives (5 + 1) / 2 = 3. The downward count s - e is exact for a step of -1 only. Empty and
    // reversed ranges give 0.
    const int64_t count = step > 0 ? std::max<int64_t>(0, (e - s + step - 1) / step) : std::max<int64_t>(0, s - e);
    return {s, count, step};
}

struct SliceSetup {
    OpBench bench;
    oru_tensor *in = nullptr;
    oru_tensor *out = nullptr;
    std::vector<Range> ranges;

    // Dimensions without an axis keep their full range, and if an axis is listed twice the last
    // entry wins. Both tensors get the same form, which expect_sliced relies on when it takes the
    // output's form for both offsets.
    SliceSetup(uint32_t type, const std::vector<int32_t> &dims, const SliceSpec &spec,
               uint32_t form = ORU_DIMS_FORM_DEFAULT, uint32_t flags = 0)
    {
        std::vector<int32_t> out_dims;
        for (size_t d = 0; d < dims.size(); ++d) {
            Range r{0, dims[d], 1};
            for (size_t i = 0; i < spec.axes.size(); ++i) {
                if (spec.axes[i] == static_cast<int32_t>(d)) {
                    r = reference_range(dims[d], spec.starts[i], spec.ends[i],
                                        spec.strides.empty() ? 1 : spec.strides[i]);
                }
            }
            ranges.push_back(r);
            out_dims.push_back(static_cast<int32_t>(r.count));
        }
        in = bench.add_tensor(tensor(type, dims, form));
        out = bench.add_tensor(tensor(type, out_dims, form));
        const auto rec = slice_record(spec, flags);
        bench.set_record_bytes(rec.data(), rec.size());
        bench.set_io({in}, {out});
    }
    int32_t impl() { return bench.object<Slice>()->impl; }

    // A failing ASSERT leaves this method only, so the calling loop goes on to its next case. With
    // csf set the tensors must have four dimensions.
    void expect_sliced(uint32_t elem, bool csf = false)
    {
        const oru_tensor_offline *o = out->offline_tensor;
        std::vector<int32_t> out_dims(o->dims, o->dims + oru_tensor_offline_get_ndim(o));
        std::vector<int32_t> in_dims(in->offline_tensor->dims,
                                     in->offline_tensor->dims + oru_tensor_offline_get_ndim(in->offline_tensor));
        const uint32_t s = oru_tensor_offline_get_csf_group(o);
        // A dimension of 0 makes the product 0, so the loop is skipped and position_of never
        // divides by it.
        for (int64_t k = 0; k < product(out_dims); ++k) {
            const auto pos = position_of(out_dims, k);
            std::vector<int64_t> in_pos(pos.size());
            for (size_t d = 0; d < pos.size(); ++d) {
                in_pos[d] = ranges[d].start + pos[d] * ranges[d].step;
            }
            const uint64_t dst = csf ? csf_offset(out_dims, s, pos[0], pos[1], pos[2], pos[3], elem)
                                     : layout_offset(o->dims_form, out_dims, pos, elem);
            const uint64_t src = csf ? csf_offset(in_dims, s, in_pos[0], in_pos[1], in_pos[2], in_pos[3], elem)
                                     : layout_offset(o->dims_form, in_dims, in_pos, elem);
            ASSERT_EQ(0, memcmp(out->data + dst, in->data + src, elem)) << "output element " << k;
        }
    }
};

TEST(Slice, MatchesTheReferenceOverSeededShapes)
{
    std::mt19937 rng(24);
    const uint32_t types[] = {ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S16, ORU_DATA_TYPE_S32};
    const uint32_t forms4[] = {ORU_DIMS_FORM_DEFAULT, ORU_DIMS_FORM_NWHC, ORU_DIMS_FORM_NHWC, ORU_DIMS_FORM_NCWH};
    int seen[3] = {0, 0, 0};
    for (int iter = 0; iter < 400; ++iter) {
        const int rank = 1 + iter % 5;
        std::vector<int32_t> dims(rank);
        for (auto &d : dims) d = 1 + static_cast<int32_t>(rng() % 6);
        SliceSpec spec;
        const bool strided = iter % 3 == 0;
        const bool legacy = !strided && iter % 4 == 1;
        for (int d = 0; d < rank; ++d) {
            // Drops an axis about half of the time, but keeps the last one if none was taken,
            // because load refuses an empty axes list.
            if (rng() % 2 == 0 && !(d == rank - 1 && spec.axes.empty())) continue;
            spec.axes.push_back(d);
            // Starts run from -7 to 7 and ends from -7 to 9 on dimensions of 1 to 6, which reaches
            // the clamps and empty ranges. The cast comes before the subtraction to keep it
            // signed.
            spec.starts.push_back(static_cast<int32_t>(rng() % 15) - 7);
            spec.ends.push_back(static_cast<int32_t>(rng() % 17) - 7);
            spec.strides.push_back(strided ? static_cast<int32_t>(rng() % 4) - 1 : 1);
            // The draw gives -1, 0, 1 or 2. Init refuses 0, so it becomes 2.
            if (spec.strides.back() == 0) spec.strides.back() = 2;
        }
        if (legacy) spec.strides.clear();
        const uint32_t type = types[rng() % 3];
        const uint32_t form = rank == 4 ? forms4[rng() % 4] : ORU_DIMS_FORM_DEFAULT;
        SCOPED_TRACE(iter);
        SliceSetup s(type, dims, spec, form);
        fill_random(s.in, rng);
        ASSERT_EQ(s.bench.prepare(), ORU_SUCCESS);
        // The implementation number is used as an index and must lie in 0..2; a further
        // implementation needs a larger array and a higher bound in the closing loop.
        ++seen[s.impl()];
        memset(s.out->data, 0, tensor_bytes(s.out));
        ASSERT_EQ(s.bench.forward(), ORU_SUCCESS);
        s.expect_sliced(type == ORU_DATA_TYPE_S32 ? 4 : type == ORU_DATA_TYPE_S16 ? 2 : 1);
    }
    // Without this check, a change in the draws or in the choice of implementation could leave one
    // of them untried while the test still passes.
    for (int impl = 0; impl < 3; ++impl) {
        EXPECT_GT(seen[impl], 10) << "implementation " << impl;
    }
}

TEST(Slice, ClampsStartsAndEndsAsKnownAnswers)
{
    struct Case {
        int32_t start, end, step;
        std::vector<uint8_t> expected;
    } cases[] = {
        {-2, 10, 1, {3, 4}},          // start -2 on 5 starts at 3; end 10 is limited to 5
        {-10, 2, 1, {0, 1}},          // a start still below 0 is clamped to 0
        {7, 10, 1, {}},               // a start beyond the dimension keeps nothing
        {4, -1, -1, {4, 3, 2, 1, 0}}, // -1 walks the innermost dimension downwards
        {10, 1, -1, {4, 3, 2}},
        {0, 5, 2, {0, 2, 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start * 1000 + c.end * 10 + c.step);
        SliceSetup s(ORU_DATA_TYPE_U8, {2, 5}, SliceSpec{{1}, {c.start}, {c.end}, {c.step}});
        // Holds reference_range against the handwritten answer before the layer runs.
        ASSERT_EQ(s.out->offline_tensor->dims[1], static_cast<int32_t>(c.expected.size()));
        // Row 0 holds 0 to 4 and row 1 holds 10 to 14, so element 7 is 12 and a mixed-up row shows
        // in the tens.
        for (int i = 0; i < 10; ++i) s.in->data[i] = static_cast<uint8_t>(i % 5 + 10 * (i / 5));
        ASSERT_EQ(s.bench.prepare(), ORU_SUCCESS);
        ASSERT_EQ(s.bench.forward(), ORU_SUCCESS);
        std::vector<uint8_t> expected = c.expected;
        for (uint8_t v : c.expected) expected.push_back(static_cast<uint8_t>(v + 10));
        EXPECT_EQ(std::vector<uint8_t>(s.out->data, s.out->data + expected.size()), expected);
    }
}

// The 24 channels form three slices of 8, so channels 8 to 16 are one whole slice and 8 to 24 are
// two. One sliced axis must select the single-axis implementation, two axes the default one.
TEST(Slice, ChannelSlicedInputsKeepWholeSlices)
{
    std::mt19937 rng(25);
    struct Case {
        SliceSpec spec;
        int32_t impl;
    } cases[] = {
        {{{2}, {1}, {3}, {1}}, SLICE_SW_SINGLE_AIXS_OPT},           // H within every slice
        {{{1}, {8}, {16}, {1}}, SLICE_SW_SINGLE_AIXS_OPT},          // the second slice of C
        {{{3}, {1}, {4}, {1}}, SLICE_SW_SINGLE_AIXS_OPT},           // W
        {{{2, 3}, {1, 0}, {3, 2}, {1, 1}}, SLICE_SW_DEAULT_IMPL},   // H and W
        {{{1, 2}, {8, 0}, {24, 2}, {1, 1}}, SLICE_SW_DEAULT_IMPL},  // C and H
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.impl);
        SliceSetup s(ORU_DATA_TYPE_S8, {2, 24, 4, 5}, c.spec, ORU_DIMS_FORM_CSF8);
        fill_random(s.in, rng);
        ASSERT_EQ(s.bench.prepare(), ORU_SUCCESS);
        EXPECT_EQ(s.impl(), c.impl);
        ASSERT_EQ(s.bench.forward(), ORU_SUCCESS);
        s.expect_sliced(1, true);
    }
}

TEST(Slice, Refusals)
{
    struct Case {
        const char *name;
        std::vector<int32_t> dims;
        SliceSpec spec;
        std::function<void(SliceSetup &)> spoil;
        // Tells which call must fail: load itself, or init after a load that succeeds.
        bool at_load;
        const char *message;
    } cases[] = {
        {"stride -2", {5}, {{0}, {4}, {0}, {-2}}, nullptr, false, "not support slice with negative stride other than -1."},
        {"stride 0", {5}, {{0}, {0}, {5}, {1}},
         [](SliceSetup &s) {
             const int32_t zero = 0;
             auto &r = s.bench.record_bytes();
             // With one axis a list takes 16 bytes, so this is the first value of the fourth list,
             // the strides.
             memcpy(r.data() + sizeof(Slice_Offline) + 3 * 16 + 8, &zero, 4);
         },
         false, "Slice stride of 0"},
        {"output longer", {5}, {{0}, {1}, {3}, {1}}, [](SliceSetup &s) { s.out->offline_tensor->dims[0] = 3; }, false,
         "Slice output dimension 0 is 3, expected 2."},
        {"output shorter", {4, 5}, {{0}, {0}, {4}, {1}}, [](SliceSetup &s) { s.out->offline_tensor->dims[1] = 4; },
         false, "Slice output dimension 1 is 4, expected 5."},
        {"sliced channels off a slice", {1, 16, 2, 2}, {{1}, {8}, {16}, {1}},
         [](SliceSetup &s) {
             s.in->offline_tensor->dims_form = ORU_DIMS_FORM_CSF8;
             s.out->offline_tensor->dims_form = ORU_DIMS_FORM_CSF8;
             const int32_t four = 4;
             // Moves the start, the first value of the second list, from 8 to 4. The range 4 to 16
             // keeps 12 channels, and the output dimension is set to 12 as well, so the shapes
             // agree and the cut through a slice is what remains to refuse.
             memcpy(s.bench.record_bytes().data() + sizeof(Slice_Offline) + 16 + 8, &four, 4);
             s.out->offline_tensor->dims[1] = 12;
         },
         false, "must keep whole slices"},
        {"empty axes list", {5}, {{}, {}, {}, {}}, nullptr, true, "Invalid slice axes list (count 0)"},
        {"incremental", {5}, {{0}, {0}, {5}, {1}}, [](SliceSetup &s) { s.bench.record_bytes()[8] = 1; }, true,
         "Invalid slice params:"},
        {"version 2", {5}, {{0}, {0}, {5}, {1}}, [](SliceSetup &s) { s.bench.record_bytes()[14] = 2; }, true,
         "invalid slice offline struct, layer ID: 0."},
        {"lists beyond the record", {5}, {{0}, {0}, {5}, {1}},
         [](SliceSetup &s) {
             // The four lists alone take 64 bytes, so a stated size of 40 cannot hold them. The
             // buffer itself keeps its length.
             const int32_t size = 40;
             memcpy(s.bench.record_bytes().data() + 4, &size, 4);
         },
         true, "Invalid slice axes list"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SliceSetup s(ORU_DATA_TYPE_S8, c.dims, c.spec);
        if (c.spoil) c.spoil(s);
        std::string text;
        if (c.at_load) {
            text = captured_run([&] { EXPECT_EQ(s.bench.load(), ORU_FAIL); });
        } else {
            ASSERT_EQ(s.bench.load(), ORU_SUCCESS);
            text = captured_run([&] { EXPECT_EQ(s.bench.init(), ORU_FAIL); });
        }
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

}  // namespace

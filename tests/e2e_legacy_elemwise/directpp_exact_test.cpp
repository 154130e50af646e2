// DIRECTPP (the post-processing chain alone) on the legacy offload path
// against the host operator: biases of every length, with and without the
// batch-normalisation parameters, over shapes that do and do not fill the
// channels the cores compute in. Each case gives the host's bytes or is
// refused at oru_init with the layer's line; nothing is refused later, and
// nothing is written past the caller's exact-size buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "directpp_models.h"
#include "legacy_exact.h"

namespace elemwise_models::exact {

using legacy_diff::Outcome;
using legacy_diff::sweep_seeds;
using legacy_diff::Tally;

namespace {

Outcome run_pp(const PpCase &c)
{
    const Model m = make_directpp_model(c);
    return legacy_diff::run_pair(m.desc, m.inputs);
}

// Every case of a family: identical bytes or a refusal at init; at apply
// only by the rule that needs the bound buffers (how far the planned nodes
// reach into them), with the layer's line.
void expect_exact_or_refused_at_init(const Outcome &o)
{
    if (o.refused) {
        if (o.refused_late) {
            EXPECT_NE(o.log.find("ERR Layer 0: node "), std::string::npos) << o.log;
            EXPECT_NE(o.log.find(" bytes into its "), std::string::npos) << o.log;
        }
    } else {
        EXPECT_EQ(o.differing, 0u);
    }
}

}  // namespace

// Without a PP tensor the cores see the values as P channels of a plane
// (8, or 4 for 16-bit outputs) and add a bias per channel of that plane; the
// host adds a bias of C values per channel of the tensor's C innermost
// values. The two agree only when C is P; any other length is refused at
// load with its reason.
TEST(DirectPpExact, BiasOfAnyLengthWithoutPpTensorIsExactOrRefusedAtInit)
{
    struct Point {
        uint32_t in, out;
        bool nwhc;  // [1, C, 4, 2] stored channels innermost, else [2, 4, C]
    };
    const Point points[] = {
        {S8, S8, false},
        {S16, S16, true},
        {S8, S16, false},
        {S16, S8, true},
    };
    for (const Point &p : points) {
        const int32_t P = p.out == S16 ? 4 : 8;
        for (int32_t len = 1; len <= 24; ++len) {
            SCOPED_TRACE(testing::Message() << "bias " << len << " out " << p.out);
            PpCase c;
            c.name = "bias length";
            c.in_type = p.in, c.out_type = p.out;
            c.dims = p.nwhc ? std::vector<int32_t>{1, len, 4, 2} : std::vector<int32_t>{2, 4, len};
            if (p.nwhc) c.form = kFormNwhc;
            c.bias_len = len;
            c.quant_scale = 3;
            c.quant_shift = static_cast<int8_t>(p.in == S16 ? 9 : 3);
            c.seed = len;
            const Outcome o = run_pp(c);
            expect_exact_or_refused_at_init(o);
            if (len == P) {
                EXPECT_FALSE(o.refused) << o.log;
                EXPECT_GT(o.distinct, 2u);
            } else {
                EXPECT_TRUE(o.refused);
                EXPECT_NE(o.log.find("bias of " + std::to_string(len) + " values"), std::string::npos) << o.log;
            }
        }
    }
}

// Without a PP tensor the values go to the cores as rows of P channels; a
// count that leaves the last row short is refused at load (its nodes would
// read past the input and write past the output), a full one runs.
TEST(DirectPpExact, ValuesThatDoNotFillTheRowsAreRefusedAtInit)
{
    struct Point {
        uint32_t out;
        std::vector<int32_t> dims;
        const char *line;  // null: runs and agrees
    };
    const Point points[] = {
        {S8, {3, 5}, "15 values without a PP tensor do not fill whole rows of the accelerator's 8 channels"},
        {S16, {2, 3, 3}, "18 values without a PP tensor do not fill whole rows of the accelerator's 4 channels"},
        {S8, {4, 8}, nullptr},
        {S16, {4, 4}, nullptr},
    };
    for (const Point &p : points) {
        SCOPED_TRACE(testing::Message() << count_of(p.dims) << " values, out " << p.out);
        PpCase c;
        c.name = "rows";
        c.in_type = S16, c.out_type = p.out;
        c.dims = p.dims;
        c.quant_scale = 3;
        c.quant_shift = static_cast<int8_t>(p.out == S8 ? 9 : 1);
        const Outcome o = run_pp(c);
        expect_exact_or_refused_at_init(o);
        if (p.line != nullptr) {
            EXPECT_TRUE(o.refused);
            EXPECT_NE(o.log.find(p.line), std::string::npos) << o.log;
        } else {
            EXPECT_FALSE(o.refused) << o.log;
        }
    }
}

// Values enough to be planned as more than one node (a split of the plane):
// every node gets its buffers' addresses when the layer is prepared and the
// run gives the host's bytes.
TEST(DirectPpExact, PlanesSplitIntoSeveralNodesGiveTheHostBytes)
{
    struct Point {
        uint32_t in, out;
        int32_t values;
    };
    const Point points[] = {{S32, S32, 10560}, {S32, S32, 8000}, {S32, S8, 9600}, {S16, S16, 12000},
                            {S8, S8, 16000},   {S16, S8, 20000}};
    for (const Point &p : points) {
        SCOPED_TRACE(testing::Message() << p.values << " values, types " << p.in << "/" << p.out);
        PpCase c;
        c.name = "split plane";
        c.in_type = p.in, c.out_type = p.out;
        c.dims = {p.values / 8, 8};
        c.quant_scale = 3;
        c.quant_shift = static_cast<int8_t>(p.in == S8 ? 1 : 9);
        c.seed = p.values;
        const Outcome o = run_pp(c);
        EXPECT_FALSE(o.refused) << o.log;
        EXPECT_EQ(o.differing, 0u);
        EXPECT_GT(o.distinct, 2u);
    }
}

// With a PP tensor the cores compute one image of [N, C, H, W]: a batch of
// two is refused at load (its second image would be left unwritten), one
// image runs. Without a PP tensor the values form one plane, whatever the
// batch. Each side's output starts as its own byte.
TEST(DirectPpExact, BatchOfTwoImagesIsExactOrRefusedAtInit)
{
    for (const bool bn : {true, false}) {
        for (const int32_t batch : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "batch " << batch << (bn ? " batch norm" : ""));
            PpCase c;
            c.name = "batch";
            c.in_type = S16, c.out_type = S8;
            c.form = kFormNwhc;
            c.bn = bn;
            c.dims = {batch, 8, 4, 2};
            c.bias_len = 8;
            c.quant_scale = 3;
            c.quant_shift = 9;
            c.seed = batch;
            const Outcome o = run_pp(c);
            expect_exact_or_refused_at_init(o);
            if (bn && batch > 1) {
                EXPECT_TRUE(o.refused);
                EXPECT_NE(o.log.find("layer 0 has a batch of " + std::to_string(batch)), std::string::npos) << o.log;
            } else {
                EXPECT_FALSE(o.refused) << o.log;
                EXPECT_GT(o.distinct, 2u);
            }
        }
    }
}

// Without a PP tensor a bias of exactly P values (8, or 4 for 16-bit
// outputs) runs only where the host applies it per channel of P values too:
// over innermost channels of another count the host refuses the layer, and
// the accelerator must not compute it either (refused at init).
TEST(DirectPpExact, BiasOfPValuesOverOtherChannelsIsRefusedLikeTheHost)
{
    struct Point {
        uint32_t out;
        std::vector<int32_t> dims;
        bool runs;
    };
    const Point points[] = {
        {S8, {2, 8, 3}, false}, {S8, {4, 8}, true},     {S8, {8, 2}, false},     {S8, {2, 2, 16}, false},
        {S16, {4, 6}, false},   {S16, {4, 4}, true},    {S16, {2, 4, 2}, false}, {S8, {1, 2, 2, 8}, true},
    };
    for (const Point &p : points) {
        SCOPED_TRACE(testing::Message() << count_of(p.dims) << " values, out " << p.out << ", innermost "
                                        << p.dims.back());
        PpCase c;
        c.name = "bias of P";
        c.in_type = S16, c.out_type = p.out;
        c.dims = p.dims;
        c.bias_len = p.out == S16 ? 4 : 8;
        c.quant_scale = 3;
        c.quant_shift = static_cast<int8_t>(p.out == S8 ? 9 : 1);
        const Outcome o = legacy_diff::run_pair(make_directpp_model(c).desc, make_directpp_model(c).inputs, true);
        EXPECT_EQ(o.host_refused, !p.runs) << o.log;
        if (p.runs) {
            EXPECT_FALSE(o.refused) << o.log;
            EXPECT_EQ(o.differing, 0u);
        } else {
            EXPECT_TRUE(o.refused);
            EXPECT_FALSE(o.refused_late) << o.log;
            EXPECT_NE(o.log.find("DIRECTPP layer 0: a bias of"), std::string::npos) << o.log;
        }
    }
}

// Seeded sweep: input and output types, shapes of one to four dims whose
// element count does or does not fill whole channel groups, biases of every
// length or none, batch normalisation with its PP tensor, the linear
// activations. LEGACY_SWEEP_SEEDS sets the count.
TEST(DirectPpExact, SeededSweepIsExactOrRefusedAtInit)
{
    const int seeds = sweep_seeds(24);
    Tally bias_family, bn_family, batch_family, p_family;
    const uint32_t in_types[] = {S8, S16, U8, S32};
    const uint32_t out_types[] = {S8, S16, S32};
    for (int i = 0; i < seeds; ++i) {
        std::mt19937 g(0xD1B7u + static_cast<uint32_t>(i) * 31u);
        PpCase c;
        c.name = "directpp sweep";
        c.in_type = in_types[g() % 4];
        c.out_type = out_types[g() % 3];
        c.bn = g() % 4 == 0;
        if (c.bn) {
            c.form = kFormNwhc;
            c.dims = {1, static_cast<int32_t>(1 + g() % 24), static_cast<int32_t>(1 + g() % 9),
                      static_cast<int32_t>(1 + g() % 9)};
        } else {
            const uint32_t rank = 1 + g() % 4;
            for (uint32_t k = 0; k < rank; ++k) c.dims.push_back(static_cast<int32_t>(1 + g() % (rank == 1 ? 300 : 12)));
            if (rank == 4 && g() % 2 == 0) c.form = kFormNwhc;
        }
        // A bias of one value per channel: the innermost dimension (C of an
        // NWHC tensor), which the host requires.
        const bool nwhc = c.form == kFormNwhc;
        if (g() % 3 != 0) {
            int32_t &channels = nwhc ? c.dims[1] : c.dims.back();
            if (channels == 1) channels = 2;
            c.bias_len = channels;
        }
        c.act = c.out_type == S32 ? NONE : static_cast<Act>(g() % 3);
        const int in_bits = c.in_type == S16 ? 16 : c.in_type == S32 ? 20 : 8;
        const int out_bits = c.out_type == S16 ? 16 : c.out_type == S32 ? 32 : 8;
        c.quant_scale = static_cast<int16_t>(1 + g() % 7);
        c.quant_shift = static_cast<int8_t>(std::max(0, in_bits - out_bits + 3 + static_cast<int>(g() % 3)));
        c.quant_offset = static_cast<int16_t>(static_cast<int>(g() % 9) - 4);
        c.seed = i;
        SCOPED_TRACE(testing::Message() << "seed " << i << ": types " << c.in_type << "/" << c.out_type << " elems "
                                        << count_of(c.dims) << " rank " << c.dims.size() << " bias " << c.bias_len
                                        << (c.bn ? " bn" : "") << " act " << c.act);
        const Outcome o = run_pp(c);
        (c.bn ? bn_family : bias_family).add(o);
        expect_exact_or_refused_at_init(o);

        // The same case as a batch of two images, and without a PP tensor
        // with a bias of exactly P values over whatever channels it has (the
        // host may refuse it; then so must the offload, at init).
        PpCase b = c;
        b.dims.insert(b.dims.begin(), 2);
        if (b.dims.size() > 4) b.dims.erase(b.dims.begin() + 1);
        const Outcome ob = run_pp(b);
        batch_family.add(ob);
        expect_exact_or_refused_at_init(ob);
        if (!c.bn) {
            PpCase p = c;
            p.bias_len = p.out_type == S16 || p.out_type == U16 ? 4 : 8;
            const Model m = make_directpp_model(p);
            const Outcome op = legacy_diff::run_pair(m.desc, m.inputs, true);
            p_family.add(op);
            expect_exact_or_refused_at_init(op);
        }
    }
    bias_family.report("directpp (bias, no PP tensor)");
    bn_family.report("directpp (batch norm, PP tensor)");
    batch_family.report("directpp (batch of 2 images)");
    p_family.report("directpp (bias of P values over any channels, no PP tensor)");
}

}  // namespace elemwise_models::exact

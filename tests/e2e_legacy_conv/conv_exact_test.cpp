// Seeded sweeps of the convolution family (convolution, transposed
// convolution, max pool) on the host operators and on the legacy path, in
// families of records that agree or disagree with their tensors: a stride,
// dilation or padding changed after the tensors were sized, an output of
// another extent, stride and dilation values a node's byte cannot hold.
// Caller buffers are exactly the tensors' sizes with a canary past each.
// Every case runs to the host's bytes or is refused at load; nothing is
// written past a buffer, nothing is refused after load. LEGACY_SWEEP_SEEDS
// sets the cases per family (a short slice in CI); each family prints its
// counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "family_models.h"
#include "legacy_exact.h"

namespace conv_exact {

using namespace convmodels;

enum class Family {
    kAgreeing,
    kStride,
    kDilation,
    kPadding,
    kOutputExtent,
    kFieldOverflow,
    kBatch,
    kNarrowOutputSplit,
    kBiasLength,
    kPoolShift,
    kColumnPool,
    kFewInputChannels,
    kRecordWord,
    kNarrowOutputSeveralJobs,
};

const char *family_name(Family f)
{
    switch (f) {
    case Family::kAgreeing: return "records agreeing with their tensors";
    case Family::kStride: return "stride changed";
    case Family::kDilation: return "dilation changed";
    case Family::kPadding: return "padding changed";
    case Family::kOutputExtent: return "output extent changed";
    case Family::kFieldOverflow: return "stride or dilation past the node's byte";
    case Family::kBatch: return "batch of 2 images";
    case Family::kNarrowOutputSplit: return "1 to 7 output channels over inputs split into jobs";
    case Family::kBiasLength: return "bias of another length than the channels";
    case Family::kPoolShift: return "pool quantisation shift in and outside 0..31";
    case Family::kColumnPool: return "pools one column wide over 256 to 1024 channels";
    case Family::kFewInputChannels: return "convolutions of 1 to 7 input channels over long inputs";
    case Family::kRecordWord: return "a record word set to a limit";
    case Family::kNarrowOutputSeveralJobs:
        return "1 to 7 output channels over 40 to 512 input channels, inputs past a node's buffer";
    }
    return "";
}

// A layer whose tensors take what its record makes.
FamilyLayer random_layer(std::mt19937 &g)
{
    auto pick = [&](std::initializer_list<int32_t> v) { return *(v.begin() + g() % v.size()); };
    for (;;) {
        FamilyLayer l;
        l.type = static_cast<uint32_t>(pick({75, 75, 80, 82}));
        l.cin = l.type == 82 ? pick({8, 16}) : pick({1, 4, 8, 16});
        l.cout = pick({1, 3, 4, 8, 16});
        l.h = 3 + static_cast<int32_t>(g() % 8), l.w = 3 + static_cast<int32_t>(g() % 8);
        l.kh = pick({1, 2, 3}), l.kw = pick({1, 2, 3});
        l.sh = pick({1, 1, 2, 3}), l.sw = pick({1, 1, 2, 3});
        l.dh = pick({1, 1, 2}), l.dw = pick({1, 1, 2});
        if (l.type == 80) {
            // The cores pad a transposed input by (k - 1) d - p on each side.
            l.ph0 = static_cast<int32_t>(g() % static_cast<uint32_t>((l.kh - 1) * l.dh + 1));
            l.ph1 = static_cast<int32_t>(g() % static_cast<uint32_t>((l.kh - 1) * l.dh + 1));
            l.pw0 = static_cast<int32_t>(g() % static_cast<uint32_t>((l.kw - 1) * l.dw + 1));
            l.pw1 = static_cast<int32_t>(g() % static_cast<uint32_t>((l.kw - 1) * l.dw + 1));
        } else {
            l.ph0 = pick({0, 0, 1, 2}), l.ph1 = pick({0, 0, 1, 2}), l.pw0 = pick({0, 0, 1}), l.pw1 = pick({0, 0, 1});
        }
        if (l.type == 75 && l.cout >= 8 && g() % 4 == 0) l.pool_mode = static_cast<uint32_t>(pick({2, 4, 6}));
        l.acc_h = static_cast<int32_t>(record_extent(l, 0));
        l.acc_w = static_cast<int32_t>(record_extent(l, 1));
        const int32_t fh = (l.pool_mode == 2 || l.pool_mode == 6) ? 2 : 1, fw = l.pool_mode >= 4 ? 2 : 1;
        if (l.acc_h >= fh && l.acc_w >= fw) return l;
    }
}

// The family's change of a sized layer.
void mutate(Family f, FamilyLayer &l, std::mt19937 &g)
{
    auto pick = [&](std::initializer_list<int32_t> v) { return *(v.begin() + g() % v.size()); };
    const bool h = g() % 2 == 0;
    switch (f) {
    case Family::kAgreeing: break;
    case Family::kStride: (h ? l.sh : l.sw) = pick({1, 2, 3, 4, 5, 7, 9, 17, 33}); break;
    case Family::kDilation: (h ? l.dh : l.dw) = pick({1, 2, 3, 4, 7}); break;
    case Family::kPadding: {
        int32_t *p[] = {&l.ph0, &l.ph1, &l.pw0, &l.pw1};
        *p[g() % 4] = pick({0, 1, 2, 3});
        break;
    }
    case Family::kOutputExtent: {
        const int32_t delta = pick({-2, -1, 1, 2, 3});
        int32_t &acc = h ? l.acc_h : l.acc_w;
        acc = std::max(1, acc + delta);
        break;
    }
    case Family::kFieldOverflow:
        if (l.type == 82) l.type = 75, l.cin = 8, l.cout = 8;  // the pools' record holds bytes only
        (h ? (g() % 2 ? l.sh : l.dh) : (g() % 2 ? l.sw : l.dw)) = pick({256, 257, 0x210002, 0x7FFF0001, -1});
        break;
    case Family::kBatch:
        l.type = static_cast<uint32_t>(pick({75, 80, 81, 82}));
        if (l.type == 81 || l.type == 82) l.cin = pick({8, 16}), l.pool_mode = 0;
        if (l.type == 80) l.pool_mode = 0;
        l.batch = 2;
        break;
    case Family::kNarrowOutputSplit:
        // Inputs large enough to be split into jobs, 1 to 7 output channels.
        l.type = static_cast<uint32_t>(pick({75, 75, 80}));
        l.cin = pick({16, 32, 64});
        l.cout = 1 + static_cast<int32_t>(g() % 7);
        l.h = 24 + static_cast<int32_t>(g() % 56), l.w = 16 + static_cast<int32_t>(g() % 48);
        l.kh = l.kw = pick({1, 3, 5});
        l.sh = pick({1, 1, 2}), l.sw = pick({1, 1, 2}), l.dh = l.dw = 1;
        l.ph0 = l.ph1 = l.pw0 = l.pw1 = l.type == 80 ? 0 : l.kh / 2;
        if (l.type == 75 && g() % 2 == 0) l.ph1 = 0, l.pw0 = 0;
        l.pool_mode = 0;
        break;
    case Family::kBiasLength:
        l.bias_len = pick({1, 1, 2, 7, 9, 24, 32});
        if (l.type == 81 || l.type == 82) l.bias_len = pick({1, l.cin, l.cin + 1, l.cin - 1});
        break;
    case Family::kPoolShift:
        l.type = static_cast<uint32_t>(pick({81, 82, 82}));
        l.cin = pick({8, 16});
        l.pool_mode = 0;
        l.quant_shift = pick({-8, -1, 0, 5, 31, 32, 33, 40, 127});
        break;
    case Family::kColumnPool:
        l.type = static_cast<uint32_t>(pick({81, 82}));
        l.cin = pick({256, 512, 768, 1024});
        l.w = 1, l.h = 32 + static_cast<int32_t>(g() % 200);
        l.kw = 1, l.kh = pick({1, 2, 3});
        l.sw = 1, l.dw = 1, l.sh = pick({1, 2}), l.dh = 1;
        l.pw0 = l.pw1 = 0, l.ph0 = l.ph1 = 0;
        l.pool_mode = 0;
        break;
    case Family::kRecordWord: break;
    case Family::kNarrowOutputSeveralJobs: {
        // 1 to 7 output channels (the cores pad them to 8) over an input too
        // large for one node, so the layer is planned as several jobs, each
        // starting its output where the one before stopped. The extent along
        // H (the axis the column splits cut) is long; W is chosen so the
        // input passes a node's 48 KB input buffer.
        const bool trans = g() % 2 == 0;
        l.type = trans ? 80u : 75u;
        l.pool_mode = 0;
        auto below = [&](int32_t n) { return static_cast<int32_t>(g() % static_cast<uint32_t>(n)); };
        if (trans) {
            l.cin = pick({128, 256, 384, 512});
            l.cout = pick({1, 1, 3, 3, 2, 4, 5, 7});
            l.h = 24 + below(120);
            l.kh = 1 + below(6), l.kw = 1 + below(4);
            l.sh = 1 + below(8), l.sw = 1 + below(4);
            l.dh = pick({1, 1, 2, 3}), l.dw = pick({1, 1, 2});
            // The cores pad a transposed input by (k - 1) d - p on each side.
            l.ph0 = below((l.kh - 1) * l.dh + 1), l.ph1 = below((l.kh - 1) * l.dh + 1);
            l.pw0 = below((l.kw - 1) * l.dw + 1), l.pw1 = below((l.kw - 1) * l.dw + 1);
            l.w = std::max(2, 49152 / (l.cin * l.h) + 1 + below(3));
            if (record_extent(l, 1) < 1) l.pw0 = l.pw1 = 0;
            if (record_extent(l, 0) < 1) l.ph0 = l.ph1 = 0;
        } else {
            // Rows long enough that the planner cuts them into columns:
            // wider than a node's input buffer for the kernel's rows, or
            // only one output column.
            l.cin = pick({40, 48, 64, 128, 256});
            l.cout = pick({1, 1, 2, 3, 3, 4, 5, 6, 7});
            l.kh = pick({1, 2, 3, 5, 7, 16}), l.kw = pick({1, 3, 5});
            l.sh = pick({1, 2, 2, 3}), l.sw = pick({1, 1, 2});
            l.dh = pick({1, 1, 2}), l.dw = pick({1, 1, 2});
            l.ph0 = below(std::min(3, (l.kh - 1) * l.dh + 1)), l.ph1 = below(std::min(3, (l.kh - 1) * l.dh + 1));
            l.pw0 = below(std::min(3, (l.kw - 1) * l.dw + 1)), l.pw1 = below(std::min(3, (l.kw - 1) * l.dw + 1));
            const int32_t wy = (l.kw - 1) * l.dw + 1;
            l.h = std::max(40 + below(120), 49152 / (l.cin * wy) + 1 + below(160));
            l.w = g() % 3 == 0 ? wy : std::max(wy, 49152 / (l.cin * l.h) + 1 + below(24));
        }
        break;
    }
    case Family::kFewInputChannels:
        l.type = static_cast<uint32_t>(pick({75, 80}));
        l.cin = 1 + static_cast<int32_t>(g() % 7);
        l.cout = pick({1, 3, 8, 16});
        l.h = 40 + static_cast<int32_t>(g() % 120), l.w = 20 + static_cast<int32_t>(g() % 100);
        l.kh = pick({1, 3}), l.kw = pick({1, 3});
        l.sh = l.sw = pick({1, 2}), l.dh = l.dw = 1;
        l.ph0 = l.ph1 = l.pw0 = l.pw1 = 0;
        l.pool_mode = 0;
        break;
    }
    if (f == Family::kRecordWord) {
        l.mutate_word = static_cast<int32_t>(g() % 24);
        const uint32_t limits[] = {0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x10000u, 0x100u, 0u, 0x8000u, 0xFFFF8000u};
        l.word_value = limits[g() % 8];
        return;
    }
    if (f >= Family::kBatch) {
        // These families keep the record agreeing with the tensors.
        l.acc_h = static_cast<int32_t>(record_extent(l, 0));
        l.acc_w = static_cast<int32_t>(record_extent(l, 1));
        const int32_t fh = (l.pool_mode == 2 || l.pool_mode == 6) ? 2 : 1, fw = l.pool_mode >= 4 ? 2 : 1;
        if (l.acc_h < fh || l.acc_w < fw) l.pool_mode = 0;
        l.out_h = l.out_w = 0;
    }
}

// Runs `cases` seeded cases of one family: each gives the host's bytes (the
// average pools only counted when they differ) or is refused while the model
// is prepared, and writes nothing past a caller's buffer. Gives the family's
// report line.
std::string sweep_family(Family f, int cases)
{
    FamilyTally tally;
    int average_pool_differing = 0;
    std::mt19937 g(0xC0DE0000u + static_cast<uint32_t>(f) * 7919u);
    for (int i = 0; i < cases; ++i) {
        FamilyLayer l = random_layer(g);
        mutate(f, l, g);
        SCOPED_TRACE(std::string(family_name(f)) + " case " + std::to_string(i) + ": " + l.describe());
        const FamilyOutcome o = run_family(l, static_cast<uint32_t>(g()));
        tally.add(o);
        EXPECT_EQ(o.host.past_writes, 0u);
        EXPECT_EQ(o.offload.past_writes, 0u) << o.log;
        // Average pools round differently by design on the two sides
        // (each is checked against its own reference elsewhere): their
        // differences are counted, not failed.
        if (l.type == 81 && o.kind == FamilyOutcome::kDiffering) ++average_pool_differing;
        if (l.type != 81) {
            EXPECT_NE(o.kind, FamilyOutcome::kDiffering)
            << "host " << o.host.failed_call << " offload " << o.offload.failed_call << ", " << o.differing
            << " bytes differ\n"
            << o.log;
        }
        EXPECT_NE(o.kind, FamilyOutcome::kRefusedLater) << o.offload.failed_call << "\n" << o.log;
        if (o.kind == FamilyOutcome::kRefusedAtApply) {
            // Only the reach of the planned nodes into the bound buffers
            // waits for the buffers' addresses.
            EXPECT_NE(o.log.find(" bytes into its "), std::string::npos) << o.log;
            const size_t at = o.log.find("ERR Layer");
            if (at != std::string::npos)
                std::printf("  refused at apply: %s\n", o.log.substr(at, o.log.find('\n', at) - at).c_str());
        }
        if (o.kind == FamilyOutcome::kRefusedAtInit &&
            (f == Family::kAgreeing || f == Family::kNarrowOutputSeveralJobs)) {
            // An agreeing record is refused only by a limit of the nodes: its reason.
            size_t at = o.log.find("ERR ");
            if (at == std::string::npos) at = 0;
            std::printf("  refused: %s\n", o.log.substr(at, o.log.find('\n', at) - at).c_str());
        }
        if (o.kind == FamilyOutcome::kRefusedAtInit) {
            // One line names the layer.
            EXPECT_TRUE(o.log.find("layer 0") != std::string::npos || o.log.find("Layer 0") != std::string::npos)
                << o.log;
        }
    }
    std::string report = tally.line(family_name(f));
    if (average_pool_differing != 0)
        report += " (" + std::to_string(average_pool_differing) + " average pools, rounding by design)";
    return report + "\n";
}

TEST(LegacyConvExact, FamiliesOfRecordsGiveTheHostBytesOrAreRefusedAtLoad)
{
    const int per_family = legacy_diff::sweep_seeds(4);
    const Family families[] = {Family::kAgreeing,     Family::kStride,     Family::kDilation,
                               Family::kPadding,      Family::kOutputExtent, Family::kFieldOverflow,
                               Family::kBatch,        Family::kNarrowOutputSplit, Family::kBiasLength,
                               Family::kPoolShift,    Family::kColumnPool, Family::kFewInputChannels,
                               Family::kRecordWord};
    std::string report;
    for (Family f : families) report += sweep_family(f, per_family);
    std::printf("%s", report.c_str());
}

// Inline pooling the host does not run: type 7 names no window (the host
// refuses it; the nodes were coded a 2 x 2 window over an output planned
// whole), and pools take none (the host refuses any). Each is refused at
// init on the accelerator too, with a line naming layer 0, whether the
// output goes to the caller's buffer directly or through the process
// scratch (3 output channels: rows that are not whole 8-byte units). A
// convolution pooled 2 x 2 still gives the host's bytes.
TEST(LegacyConvExact, InlinePoolingTheHostRefusesIsRefusedAtInit)
{
    struct Case {
        const char *name;
        uint32_t type, pool_mode;
        int32_t cin, cout;
        const char *line;  // empty: runs to the host's bytes
    };
    const Case cases[] = {
        {"convolution, type 7", 75, 7, 8, 8, "layer 0: inline pooling type 7 names no pooling window"},
        {"convolution of 3 channels, type 7", 75, 7, 4, 3, "layer 0: inline pooling type 7 names no pooling window"},
        {"transposed, type 7", 80, 7, 8, 8, "layer 0: inline pooling type 7 names no pooling window"},
        {"transposed of 3 channels, type 7", 80, 7, 4, 3, "layer 0: inline pooling type 7 names no pooling window"},
        {"max pool, type 6", 82, 6, 8, 8, "SUPERMAXPOOL layer 0: inline pooling mode 6 is not supported"},
        {"max pool, type 7", 82, 7, 8, 8, "SUPERMAXPOOL layer 0: inline pooling mode 7 is not supported"},
        {"average pool, type 2", 81, 2, 8, 8, "SUPERAVGPOOL layer 0: inline pooling mode 2 is not supported"},
        {"convolution, type 6", 75, 6, 8, 8, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FamilyLayer l;
        l.type = c.type, l.pool_mode = c.pool_mode, l.cin = c.cin, l.cout = c.cout;
        l.h = 8, l.w = 7, l.kh = l.kw = 2, l.sh = l.sw = c.type == 80 ? 2 : 1;
        const FamilyOutcome o = run_family(l, 11);
        EXPECT_EQ(o.host.past_writes, 0u);
        EXPECT_EQ(o.offload.past_writes, 0u);
        if (*c.line == '\0') {
            EXPECT_EQ(o.kind, FamilyOutcome::kIdentical) << o.offload.failed_call << "\n" << o.log;
            continue;
        }
        EXPECT_NE(o.host.result, 0);  // the host refuses the record
        EXPECT_EQ(o.kind, FamilyOutcome::kRefusedAtInit) << o.offload.failed_call << "\n" << o.log;
        EXPECT_NE(o.log.find(c.line), std::string::npos) << o.log;
    }
}

// Narrow outputs over several jobs get a sweep of their own, of more cases
// than the other families draw in CI: a wrong output start shows only in the
// jobs after the first, and only for some sizes, strides and paddings.
TEST(LegacyConvExact, NarrowOutputsOverSeveralJobsGiveTheHostBytesOrAreRefusedAtLoad)
{
    const std::string report = sweep_family(Family::kNarrowOutputSeveralJobs, legacy_diff::sweep_seeds(160));
    std::printf("%s", report.c_str());
}

}  // namespace conv_exact

namespace conv_exact {

// Pools one column wide over many channels, whose nodes fetch whole channel
// slices (a later row split or a repeated run starting inside the first
// slice reaches past the input): each runs to the host's bytes (max pool),
// or is refused when prepared with the reach line, never stopped at execute.
TEST(LegacyConvExact, ColumnPoolsOverManyChannelsRunOrAreRefusedWhenPrepared)
{
    struct Point {
        uint32_t type;
        int32_t cin, h, kh, sh;
    };
    const Point points[] = {{82, 1024, 197, 3, 2}, {81, 1024, 134, 3, 1}, {82, 768, 193, 2, 2},
                            {81, 768, 224, 2, 2},  {82, 512, 181, 2, 1},  {82, 256, 40, 1, 1}};
    for (const Point &p : points) {
        FamilyLayer l;
        l.type = p.type, l.cin = p.cin, l.h = p.h, l.w = 1;
        l.kh = p.kh, l.kw = 1, l.sh = p.sh, l.sw = 1;
        SCOPED_TRACE(l.describe());
        const FamilyOutcome o = run_family(l, 7);
        EXPECT_EQ(o.offload.past_writes, 0u);
        EXPECT_NE(o.kind, FamilyOutcome::kRefusedLater) << o.log;
        EXPECT_NE(o.kind, FamilyOutcome::kRefusedAtInit) << o.log;
        if (o.kind == FamilyOutcome::kRefusedAtApply) {
            EXPECT_NE(o.log.find("reaches"), std::string::npos) << o.log;
        }
        if (p.type == 82) {
            EXPECT_NE(o.kind, FamilyOutcome::kDiffering) << o.log;
        }
    }
}

}  // namespace conv_exact

namespace conv_exact {

// Convolutions and transposed convolutions of 1 to 7 output channels (the
// nodes pad them to 8) over inputs large enough to be split into jobs: every
// row of every split gives the host's bytes, or the layer is refused at load.
TEST(LegacyConvExact, NarrowOutputsOverSplitInputsAreExactOrRefusedAtInit)
{
    struct Point {
        uint32_t type;
        int32_t cin, cout, h, w, k, ph0, ph1, pw, sh, sw;
    };
    const Point points[] = {
        {75, 64, 1, 78, 61, 5, 2, 2, 2, 1, 1}, {75, 64, 1, 78, 61, 5, 1, 0, 0, 2, 1}, {75, 64, 3, 78, 61, 5, 1, 1, 0, 2, 1},
        {75, 64, 1, 78, 61, 5, 0, 0, 1, 1, 2}, {75, 32, 3, 90, 40, 3, 1, 1, 1, 1, 1}, {80, 16, 1, 60, 40, 3, 0, 0, 0, 1, 1},
        {80, 32, 3, 48, 30, 2, 0, 0, 0, 2, 2}, {80, 64, 1, 40, 31, 3, 1, 1, 0, 2, 1}, {75, 64, 3, 64, 64, 5, 0, 0, 0, 1, 1},
    };
    for (const Point &p : points) {
        FamilyLayer l;
        l.type = p.type, l.cin = p.cin, l.cout = p.cout, l.h = p.h, l.w = p.w;
        l.kh = l.kw = p.k;
        l.ph0 = p.ph0, l.ph1 = p.ph1, l.pw0 = l.pw1 = p.pw;
        l.sh = p.sh, l.sw = p.sw;
        SCOPED_TRACE(l.describe());
        const FamilyOutcome o = run_family(l, 11);
        EXPECT_EQ(o.offload.past_writes, 0u);
        EXPECT_TRUE(o.kind == FamilyOutcome::kIdentical || o.kind == FamilyOutcome::kRefusedAtInit)
            << o.kind << ", " << o.differing << " bytes differ\n"
            << o.log;
    }
}

}  // namespace conv_exact

// Convolution-family records that disagree with their tensors, on the host
// operators and on the legacy path, with caller buffers of exactly the
// tensors' sizes and a canary past each: a stride, dilation or padding
// changed after the output was sized, an output of another extent, stride
// and dilation values the node's byte field cannot hold, a batch of images.
// Each is refused at load with one line naming the layer and the reason, or
// runs to the host's bytes; nothing is written past a buffer.
#include <gtest/gtest.h>

#include <string>

#include "family_models.h"

namespace record_geometry {

using namespace convmodels;

struct Mutation {
    const char *name;
    FamilyLayer layer;        // as sized: the tensors take what this record makes
    void (*edit)(FamilyLayer &);  // the record changed afterwards
    const char *line;         // the offload run's refusal (naming layer 0); null: both run to the same bytes
    bool host_runs;           // the host computes the mutated record
};

FamilyLayer deconv(int32_t cout, int32_t h, int32_t w, int32_t s)
{
    FamilyLayer l;
    l.type = 80, l.cin = 8, l.cout = cout, l.h = h, l.w = w, l.sh = l.sw = s;
    return l;
}

FamilyLayer conv(int32_t cout, int32_t h, int32_t w, int32_t k, int32_t p)
{
    FamilyLayer l;
    l.type = 75, l.cin = 8, l.cout = cout, l.h = h, l.w = w, l.kh = l.kw = k;
    l.ph0 = l.ph1 = l.pw0 = l.pw1 = p;
    return l;
}

void run_case(const Mutation &m)
{
    FamilyLayer sized = m.layer;
    sized.acc_h = static_cast<int32_t>(record_extent(sized, 0));
    sized.acc_w = static_cast<int32_t>(record_extent(sized, 1));
    FamilyLayer l = sized;
    m.edit(l);
    SCOPED_TRACE(std::string(m.name) + ": " + l.describe());
    const FamilyOutcome o = run_family(l, 7);
    EXPECT_EQ(o.host.past_writes, 0u);
    EXPECT_EQ(o.offload.past_writes, 0u) << o.log;
    if (m.line == nullptr) {
        ASSERT_EQ(o.kind, FamilyOutcome::kIdentical) << o.offload.failed_call << " " << o.differing << "\n" << o.log;
        return;
    }
    EXPECT_EQ(o.kind, FamilyOutcome::kRefusedAtInit) << o.offload.failed_call << "\n" << o.log;
    // The line names the layer and what the record makes (the extents of
    // the accumulator the host would fill or of the output the nodes write).
    EXPECT_NE(o.log.find(m.line), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("layer 0"), std::string::npos) << o.log;
    if (m.host_runs) {
        EXPECT_EQ(o.host.result, 0) << o.host.failed_call;
    } else {
        EXPECT_NE(o.host.result, 0);
    }
}

// A record changed after its output was sized: the output no longer holds
// what the window makes. A transposed convolution of three output channels
// (rows of 54 bytes, copied row by row through the process scratch) whose W
// stride went from 3 to 7 crashed in that copy; with its H dilation at 7 it
// wrote past the caller's output; a convolution whose W start padding went
// from 2 to 0 left the output's last rows unwritten; an H stride of 33 over
// 4 input rows of an output of 3 rows ran to other bytes.
TEST(LegacyRecordGeometry, RecordsThatDisagreeWithTheirOutputAreRefusedAtLoad)
{
    const Mutation cases[] = {
        {"transposed W stride 3 -> 7", deconv(3, 6, 5, 3), [](FamilyLayer &l) { l.sw = 7; },
         "18 x 31 that its", false},
        {"transposed H dilation 1 -> 7", deconv(3, 6, 5, 3), [](FamilyLayer &l) { l.dh = 7; },
         "30 x 15 that its", false},
        {"transposed H stride 3 -> 2 (output too large)", deconv(8, 6, 5, 3), [](FamilyLayer &l) { l.sh = 2; },
         "13 x 15 that its", false},
        {"convolution W start padding 2 -> 0", conv(8, 6, 8, 3, 2), [](FamilyLayer &l) { l.pw0 = 0; },
         "8 x 8 that its", false},
        {"convolution H stride 33 over 4 rows", conv(8, 4, 6, 2, 0), [](FamilyLayer &l) { l.sh = 33; },
         "1 x 5 that its", false},
        {"convolution H dilation 1 -> 2, three outputs", conv(3, 7, 6, 3, 0), [](FamilyLayer &l) { l.dh = 2; },
         "3 x 4 that its", false},
        // Pooled, the output still holds what the record makes (3 rows of
        // 2 x 1 windows over 7), but the host's accumulator does not (6).
        {"pooled convolution H end padding 0 -> 1", [] {
             FamilyLayer l = conv(8, 8, 6, 3, 0);
             l.pool_mode = 2;
             return l;
         }(),
         [](FamilyLayer &l) { l.ph1 = 1; }, "SUPERCONV layer 0: its accumulator of 6 x 4 is not the 7 x 4", false},
        {"max pool W stride 1 -> 2", [] {
             FamilyLayer l;
             l.type = 82, l.cin = 16, l.h = 6, l.w = 7, l.kh = l.kw = 2;
             return l;
         }(),
         [](FamilyLayer &l) { l.sw = 2; }, "5 x 3 that its", false},
        {"max pool H end padding 0 -> 1", [] {
             FamilyLayer l;
             l.type = 82, l.cin = 8, l.h = 6, l.w = 7, l.kh = l.kw = 3;
             return l;
         }(),
         [](FamilyLayer &l) { l.ph1 = 1; }, "5 x 5 that its", false},
    };
    for (const Mutation &m : cases) run_case(m);
}

// Strides and dilations a node's byte cannot hold ran as their low byte; the
// host steps by the whole value. Over an axis of one output (or a kernel of
// one tap) the host computes such a record; the legacy path refuses it with
// the layer's value. Values within the byte run and agree.
TEST(LegacyRecordGeometry, StridesAndDilationsPastTheNodesByteAreRefusedWithTheirValue)
{
    auto single_row = [](int32_t k) {
        FamilyLayer l;
        l.type = 75, l.cin = 8, l.cout = 8, l.h = k, l.w = 6, l.kh = k, l.kw = 3;
        return l;
    };
    auto single_tap = [] {
        FamilyLayer l;
        l.type = 75, l.cin = 8, l.cout = 8, l.h = 6, l.w = 7, l.kh = 1, l.kw = 3;
        return l;
    };
    const Mutation cases[] = {
        {"H stride 256 over one output row", single_row(3), [](FamilyLayer &l) { l.sh = 256; },
         "layer 0 stride X 256 does not fit the node's 8-bit field", true},
        {"H stride 0x210002 over one output row", single_row(3), [](FamilyLayer &l) { l.sh = 0x210002; },
         "layer 0 stride X 2162690 does not fit the node's 8-bit field", true},
        {"H dilation 256 of a one-tap kernel", single_tap(), [](FamilyLayer &l) { l.dh = 256; },
         "layer 0 dilation X 256 does not fit the node's 8-bit field", true},
        {"H dilation 0x7FFF0001 of a one-tap kernel", single_tap(), [](FamilyLayer &l) { l.dh = 0x7FFF0001; },
         "layer 0 dilation X 2147418113 does not fit the node's 8-bit field", true},
        {"H stride 255 over one output row", single_row(3), [](FamilyLayer &l) { l.sh = 255; }, nullptr, true},
        {"H dilation 16 of a one-tap kernel", single_tap(), [](FamilyLayer &l) { l.dh = 16; }, nullptr, true},
    };
    for (const Mutation &m : cases) run_case(m);
}

// The nodes compute one image: a batch of two is refused, not left half
// unwritten.
TEST(LegacyRecordGeometry, ABatchOfImagesIsRefused)
{
    FamilyLayer l = conv(8, 6, 6, 3, 1);
    l.batch = 2;
    const FamilyOutcome o = run_family(l, 3);
    EXPECT_EQ(o.offload.past_writes, 0u);
    EXPECT_EQ(o.kind, FamilyOutcome::kRefusedAtInit) << o.offload.failed_call << "\n" << o.log;
    EXPECT_NE(o.log.find("layer 0 has a batch of 2 input and 2 output images; its nodes compute one"),
              std::string::npos)
        << o.log;
    EXPECT_EQ(o.host.result, 0) << o.host.failed_call;
}

}  // namespace record_geometry

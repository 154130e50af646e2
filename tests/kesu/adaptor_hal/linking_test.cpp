// Which consecutive accelerator layers the runtime offers the adaptor for
// linking, and what a link makes of them: skippable NO_OPs are transparent,
// layer dumping and the instance's no-linking flag link nothing, a layer whose
// record has link type 0 never heads a pair, the adaptor keeps one group per
// chain headed by its first layer (the HAL links each newcomer to the head), and
// only heads and unlinked layers are committed and run.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "chain_model.h"
#include "oru_adaptor.h"
#include "oru_event_interface.h"

namespace {

namespace fd = kesu_fake_driver;
namespace fh = kesu_fake_hal;
using chain_model::Instance;
using chain_model::Item;
using chain_model::Kind;

// Takes the default link type, so it can head a pair; the next constant differs from it only in
// that record.
constexpr Item kHw{Kind::kHw};
constexpr Item kHwLinkType0{Kind::kHw, FLAG_HW_NOT_LINKABLE};
constexpr Item kNoOp{Kind::kNoOp};
constexpr Item kSkipNoOp{Kind::kSkippableNoOp};

using Pair = std::pair<int32_t, int32_t>;

// One model with its settings and the grouping expected of it. The rows name the fields they set
// and rely on these defaults for the rest; designated initialisers must follow the declaration
// order, so moving a field here breaks the table.
struct Case {
    const char *name;
    std::vector<Item> items;
    uint32_t init_flags = 0;
    bool dump_layers = false;
    uint8_t decision = KESU_HAL_LINK_MERGED;
    bool link_fails = false;
    // Both numbers are layer positions with NO_OPs counted: accelerator, skippable NO_OP,
    // accelerator gives {0, 2}, not {0, 1}.
    std::vector<Pair> links;     // (head op, newcomer op) offered to the HAL
    // Per layer: H group head, M member, L last member, '-' alone (or not an
    // accelerator layer).
    std::string roles;
    // One list serves both checks, because a layer that is committed on its own is also processed
    // on its own.
    std::vector<int32_t> run;    // ops committed and processed
    // Flag word expected on every link call of the row.
    uint32_t link_bits = 0;
};

// Layer dumping is enabled with a callback registered; the event's content does not matter here.
ORU_RESULT ignore_event(uint32_t, const void *, void *)
{
    return ORU_SUCCESS;
}

// Pairs in call order, so comparing them also checks the order in which the newcomers were
// offered.
std::vector<Pair> links()
{
    std::vector<Pair> out;
    for (const fh::Call &c : fh::calls()) {
        if (c.step == fh::Step::kLink) {
            out.push_back({c.op, c.op2});
        }
    }
    return out;
}

// Keeps repeats and call order: an op committed or processed twice makes the comparison fail.
std::vector<int32_t> ops_of(fh::Step s)
{
    std::vector<int32_t> out;
    for (const fh::Call &c : fh::calls()) {
        if (c.step == s) {
            out.push_back(c.op);
        }
    }
    return out;
}

class Linking : public chain_model::FakeHalTest, public testing::WithParamInterface<Case> {};

// Linking happens inside apply, so the HAL's answer, the init flags and the dump event are all set
// up before it. The test then compares the link calls, the state left in each layer, and finally
// what is committed and run.
TEST_P(Linking, OffersPairsAndGroupsLayers)
{
    const Case &c = GetParam();
    fh::set_link_decision(c.decision);
    if (c.link_fails) {
        fh::fail_always(fh::Step::kLink);
    }
    Instance inst(chain_model::model(c.items));
    ASSERT_EQ(inst.init(c.init_flags), ORU_SUCCESS);
    if (c.dump_layers) {
        ASSERT_EQ(oru_event_register(inst.handle, ignore_event, &inst), ORU_SUCCESS);
        ASSERT_EQ(oru_event_enable(inst.handle, ORU_EVENT_LAYER_DUMP), ORU_SUCCESS);
    }
    testing::internal::CaptureStdout();
    const ORU_RESULT applied = inst.apply();
    const std::string out = testing::internal::GetCapturedStdout();
    // The link's result is not looked at: a failing link leaves the pair unlinked.
    ASSERT_EQ(applied, ORU_SUCCESS) << out;
    // Every newcomer is paired with the head, not with its neighbour: three layers in a row give
    // {0, 1} and {0, 2}.
    EXPECT_EQ(links(), c.links);
    for (const fh::Call &call : fh::calls()) {
        if (call.step == fh::Step::kLink) {
            EXPECT_EQ(call.word, c.link_bits);
        }
    }

    // The loop below indexes roles by layer, so a string of another length must stop the test
    // here.
    ASSERT_EQ(c.roles.size(), c.items.size());
    // Head of the latest group met; the members that follow are checked against it.
    const adaptor_op_ctx_new_t *head = nullptr;
    // Groups met so far, which is also the number the next head must carry: "HL-HL" expects groups
    // 0 and 1, and a final count of 2.
    int32_t groups = 0;
    for (int32_t i = 0; i < static_cast<int32_t>(c.items.size()); ++i) {
        SCOPED_TRACE("layer " + std::to_string(i));
        const uint32_t flags = inst.layer(i)->flags;
        const char role = c.roles[static_cast<size_t>(i)];
        // Each flag is compared both ways, so a flag set on the wrong layer fails as surely as a
        // missing one.
        EXPECT_EQ((flags & ORU_LAYER_FLAG_GROUP_HEAD) != 0, role == 'H');
        EXPECT_EQ((flags & ORU_LAYER_FLAG_GROUP_LAST) != 0, role == 'L');
        // Members are passed over at run time because the head's process call covers them. A
        // skippable NO_OP has a flag of its own and must not gain this one.
        EXPECT_EQ((flags & ORU_LAYER_FLAG_SKIPPABLE) != 0, role == 'M' || role == 'L');
        // A NO_OP layer is not a HwOp, so its adaptor state must not be read; the loop moves on
        // before op_ctx casts the layer.
        if (c.items[static_cast<size_t>(i)].kind != Kind::kHw) {
            EXPECT_EQ(flags & ORU_LAYER_FLAG_ADAPTOR_EXEC, 0u);
            continue;
        }
        EXPECT_NE(flags & ORU_LAYER_FLAG_ADAPTOR_EXEC, 0u);
        const adaptor_op_ctx_new_t &octx = chain_model::op_ctx(inst, i);
        if (role == 'H') {
            head = &octx;
            EXPECT_EQ(octx.head_ctx, nullptr);
            EXPECT_EQ(octx.merged_group, static_cast<uint32_t>(groups));
            ++groups;
        } else if (role == 'M' || role == 'L') {
            // Guards the dereference below against a row whose roles name a member before any
            // head.
            ASSERT_NE(head, nullptr);
            EXPECT_EQ(octx.head_ctx, head);
            EXPECT_EQ(octx.merged_group, head->merged_group);
        } else {
            EXPECT_EQ(octx.head_ctx, nullptr);
        }
        // The offload information the runtime reports follows the flags.
        oru_mla_offload_info_t info{};
        ASSERT_EQ(oru_adaptor_get_offload_info(&inst.ctx()->adaptor_handle, inst.layer(i), &info), ORU_SUCCESS);
        // For "HML" all three layers report being linked, but only the first reports being the
        // first merged op.
        EXPECT_EQ(info.is_linked != 0, role != '-');
        EXPECT_EQ(info.is_first_merged_op != 0, role == 'H');
    }
    EXPECT_EQ(inst.ctx()->adaptor_handle.ctx_common.merged_group_count, static_cast<uint32_t>(groups));

    // Apply has made the commits by now, and the single run below makes the process calls, so each
    // op of the list must appear exactly once in both logs.
    EXPECT_EQ(ops_of(fh::Step::kOpCommit), c.run);
    ASSERT_EQ(inst.execute(inst.new_io_buffer(), inst.new_io_buffer()), ORU_SUCCESS);
    EXPECT_EQ(ops_of(fh::Step::kProcess), c.run);
    EXPECT_TRUE(fh::violations().empty());
}

// Roles and run follow from the links. With link type 0 in the middle, layer 1 may join layer 0
// but cannot be the first of a pair with layer 2, so the group ends there: "HL-", and ops 0 and 2
// run.
const Case kCases[] = {
    {.name = "AdjacentPair", .items = {kHw, kHw}, .links = {{0, 1}}, .roles = "HL", .run = {0}},
    {.name = "ThreeInOneGroupLinkedToTheHead",
     .items = {kHw, kHw, kHw},
     .links = {{0, 1}, {0, 2}},
     .roles = "HML",
     .run = {0}},
    {.name = "SkippableNoOpIsTransparent",
     .items = {kHw, kSkipNoOp, kHw},
     .links = {{0, 2}},
     .roles = "H-L",
     .run = {0}},
    {.name = "PlainNoOpEndsTheChain", .items = {kHw, kNoOp, kHw}, .links = {}, .roles = "---", .run = {0, 2}},
    {.name = "TwoGroups",
     .items = {kHw, kHw, kNoOp, kHw, kHw},
     .links = {{0, 1}, {3, 4}},
     .roles = "HL-HL",
     .run = {0, 3}},
    {.name = "LayerDumpingLinksNothing",
     .items = {kHw, kHw},
     .dump_layers = true,
     .links = {},
     .roles = "--",
     .run = {0, 1}},
    {.name = "InstanceFlagLinksNothing",
     .items = {kHw, kHw},
     .init_flags = ORU_INIT_FLAG_NO_LAYER_LINKING,
     .links = {},
     .roles = "--",
     .run = {0, 1}},
    {.name = "LinkTypeZeroNeverHeadsAPair",
     .items = {kHwLinkType0, kHw, kHw},
     .links = {{1, 2}},
     .roles = "-HL",
     .run = {0, 1}},
    {.name = "LinkTypeZeroMayJoinAsLast", .items = {kHw, kHwLinkType0}, .links = {{0, 1}}, .roles = "HL", .run = {0}},
    {.name = "LinkTypeZeroInTheMiddleEndsTheGroupAfterIt",
     .items = {kHw, kHwLinkType0, kHw},
     .links = {{0, 1}},
     .roles = "HL-",
     .run = {0, 2}},
    {.name = "HalDeclines",
     .items = {kHw, kHw},
     .decision = KESU_HAL_LINK_NONE,
     .links = {{0, 1}},
     .roles = "--",
     .run = {0, 1}},
    {.name = "FailedLinkLeavesThePairApart",
     .items = {kHw, kHw},
     .link_fails = true,
     .links = {{0, 1}},
     .roles = "--",
     .run = {0, 1}},
    {.name = "ForcedOutputWriteBackReachesTheLink",
     .items = {kHw, kHw},
     .init_flags = ORU_INIT_FLAG_FORCE_OUTPUT_WRITE_BACK,
     .links = {{0, 1}},
     .roles = "HL",
     .run = {0},
     .link_bits = LINK_PROP_OUTPUT_WRITE_EN},
};

// The row's name becomes part of the test's name, so gtest needs it to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, Linking, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace

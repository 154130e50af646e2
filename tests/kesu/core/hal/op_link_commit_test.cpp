// Op initialisation, linking, commit and job hand-over of the offline path,
// over the fake driver.
#include <gtest/gtest.h>

#include <cstring>

#include "hal_op_fixture.h"
#include "hal_test_util.h"

namespace {

using namespace hal_op_fixture;
namespace fake = kesu_fake_driver;

class HalOp : public FakeDriverTest {};

// An op without per-type offsets (softmax) with the given lists.
mw::HalOpSpec plain_op(std::vector<uint16_t> lists, std::vector<uint8_t> repeats = {}) {
    // The sum is taken here because lists is moved into the spec on the last line. For {3, 2} it
    // gives five nodes.
    uint32_t total = 0;
    for (uint16_t n : lists) total += n;
    std::vector<mw::HwCfgSpec> cfgs;
    for (uint32_t i = 0; i < total; i++) {
        // A repeats vector shorter than the node count leaves the remaining nodes at 0, so {1} on
        // two nodes repeats only the first.
        cfgs.push_back(node(7, 2, 2, 2, i < repeats.size() ? repeats[i] : 0));  // element-wise nodes
        // This filler differs from the small numbers the tests expect after commit, so a node that
        // commit skipped would show up as 1023.
        cfgs.back().node_id = 1023;  // commit numbers the nodes
    }
    return op_spec(KESU_HAL_SOFTMAX, std::move(lists), {mw::encode_softmax_meta()}, std::move(cfgs));
}

// Binds every node to a low buffer so that the driver's translation accepts it.
void bind_low(kesu_hal_client_op_list *op, void *buf) {
    // Call this after the op list is built and before commit. A failing ASSERT here leaves only
    // this helper, which is why it returns void; the calling test carries on.
    uint32_t a = 0;
    ASSERT_EQ(accmem_to_addr32(buf, &a), 0);
    for (auto *n : nodes_of(op)) {
        // Input and output share one address for every node, since the tests look at addresses and
        // records and never at computed data.
        n->inputAddr = a;
        n->outputAddr = a;
    }
}

TEST_F(HalOp, JobSetsFollowListsOrTheUnifiedBuffer) {
    struct Case {
        const char *name;
        uint8_t ubuf_layer_type;
        // Extra client flags of the case; the core selection flags are added to them when the
        // harness is built.
        uint32_t flags;
        // Node count of each job set in chain order. The op has lists of 3 and 2 nodes: they stay
        // two sets without the unified buffer and become one set of 5 with it.
        std::vector<uint16_t> expect_sets;
    } cases[] = {
        {"no unified buffer", 0, 0, {3, 2}},
        {"unified buffer in use", 1, 0, {5}},
        {"unified buffer disabled by the client", 1, HAL_CLIENT_CFG_DISABLE_UBUF, {3, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is set up once per test, not once per case, so the fake is reset here. The
        // client id follows the reset and precedes the build, as the configurations are expected
        // to carry it as 9.
        fake::reset();
        fake::set_client_id(9);
        mw::HalSpec hal;
        hal.ops.push_back(plain_op({3, 2}));
        set_ubuf_layer_type(&hal.ops[0], c.ubuf_layer_type);
        Harness h;
        // Core id 2 is shifted into its place in the flags and affinity is switched on; the loop
        // below reads them back as coresel 2 and affinity 1.
        h.build_all(hal, c.flags | HAL_CLIENT_CFG_CORE_AFFINITY | (2u << HAL_CLIENT_CFG_CORE_ID_SHIFT));
        kesu_hal_client_op_list *op = h.ops[0];
        EXPECT_EQ(op->num_jobs, 5);
        EXPECT_EQ(op->layer_type, KESU_HAL_SOFTMAX);
        std::vector<uint16_t> sets;
        // Unlike i, which restarts in each set, index runs on through the op. The first node of
        // the second set has i 0 but index 3, so its configuration must lie 384 bytes after the
        // first one.
        uint32_t index = 0;
        for (kesu_hal_job_set_t *s = op->job_set; s != nullptr; s = s->next) {
            sets.push_back(s->num_jobs);
            kesu_config_virt_addr_info_t *n = s->virt_addrs;
            // The walk is bounded by num_jobs and not by the null pointer, so that the check after
            // the loop can tell whether the count and the record chain agree.
            for (uint32_t i = 0; i < s->num_jobs; i++, n = n->next_virt_addr_info_ptr, index++) {
                const Kesu_HW_Config_V6 *cfg = n->config_ptr;
                EXPECT_EQ(reinterpret_cast<uintptr_t>(cfg) % 64, 0u);
                // Configurations are taken 128 bytes apart from the op's first.
                EXPECT_EQ(reinterpret_cast<const uint8_t *>(cfg) -
                              reinterpret_cast<const uint8_t *>(op->job_set->virt_addrs->config_ptr),
                          128 * (ptrdiff_t)index);
                // With sets {3, 2} the first nodes are 0 and 3 and the last ones 2 and 4; with the
                // single set {5} they are 0 and 4. Sync and gate open a set, last_node and the
                // interrupt close it.
                const bool first = i == 0, last = i + 1 == s->num_jobs;
                EXPECT_EQ(field(cfg, KESU_CFG_sync), first ? 1u : 0u);
                EXPECT_EQ(field(cfg, KESU_CFG_gate), first ? 1u : 0u);
                EXPECT_EQ(field(cfg, KESU_CFG_last_node), last ? 1u : 0u);
                EXPECT_EQ(field(cfg, KESU_CFG_IRQ_enable), last ? 1u : 0u);
                EXPECT_EQ(field(cfg, KESU_CFG_clientID), 9u);
                EXPECT_EQ(field(cfg, KESU_CFG_coresel), 2u);
                EXPECT_EQ(field(cfg, KESU_CFG_affinity), 1u);
            }
            EXPECT_EQ(n, nullptr) << "each set's record chain ends with the set";
        }
        EXPECT_EQ(sets, c.expect_sets);
    }
}

TEST_F(HalOp, CoprocessorPacketsPerRepetitionAndFullOffloadMarks) {
    mw::HalSpec hal;
    // Two sets of two nodes; node 2, the head of the second set, has a repeat count of 2 and so
    // runs three times.
    hal.ops.push_back(plain_op({2, 2}, {0, 0, 2, 0}));
    Harness h;
    h.build_all(hal, HAL_CLIENT_CFG_COPROC_PROFILING);
    auto nodes = nodes_of(h.ops[0]);
    ASSERT_EQ(nodes.size(), 4u);
    // The section's mem pointer stands behind the bytes already handed out, so stepping back by
    // used_size gives the start of the first packet.
    const uint8_t *section = h.pre->smm[HAL_MEM_SECTION_COPROC].mem - h.pre->smm[HAL_MEM_SECTION_COPROC].used_size;
    // Each run takes a 32-byte packet, so node 2 with its three runs needs 96. The nodes' packets
    // therefore start at offsets 0, 32, 64 and 160, and the section ends at 192.
    const uint32_t expect_bytes[] = {32, 32, 96, 32};
    uint32_t at = 0;
    for (size_t i = 0; i < nodes.size(); i++) {
        SCOPED_TRACE(i);
        const Kesu_HW_Config_V6 *cfg = nodes[i]->config_ptr;
        EXPECT_EQ(nodes[i]->coprocWrAddr, (uint32_t)reinterpret_cast<uintptr_t>(section + at));
        // The configuration holds the packet address in units of 32 bytes, so it has to be scaled
        // before it can be compared with the record's byte address.
        EXPECT_EQ(field(cfg, KESU_CFG_jobCompCoProcTcmAddr) * 32u, nodes[i]->coprocWrAddr);
        EXPECT_EQ(field(cfg, KESU_CFG_jobCompCoProcWrEnable), 1u);
        // Only the repeated node steps its address, by one packet per run, so that its runs do not
        // write over each other.
        EXPECT_EQ(hw_cfg_get_coproc_addr_incr(cfg), i == 2 ? 32u : 0u);
        at += expect_bytes[i];
        // Only the set holding a repeated node starts with a full-offload mark.
        EXPECT_EQ(field(cfg, KESU_CFG_full_offload), i == 2 ? 1u : 0u);
    }
    // After the loop at is 192, which shows that nothing beyond the nodes' own packets was
    // reserved.
    EXPECT_EQ((uint32_t)h.pre->smm[HAL_MEM_SECTION_COPROC].used_size, at);
}

// The completion-record fields of the nodes are the client's: a client that
// asks for no coprocessor clears what the configurations hold (here what a
// client with one left there, as a model owner's client leaves them in the
// model buffer another instance copies), so that translation does not find
// an enabled record without an address.
TEST_F(HalOp, CompletionRecordFieldsOfAnotherClientAreCleared) {
    mw::HalSpec hal;
    hal.ops.push_back(plain_op({2, 2}, {0, 0, 2, 0}));
    Harness with;
    with.build_all(hal, HAL_CLIENT_CFG_COPROC_PROFILING);
    kesu_hal_op_src_t from;
    ASSERT_EQ(with.model->locate(0, &from), HAL_SUCCESS);
    // Makes sure the source really holds an enabled record. Without that the copy would carry
    // nothing to clear and the checks at the end would prove nothing.
    ASSERT_EQ(field(from.first_cfg + 2, KESU_CFG_jobCompCoProcWrEnable), 1u);
    Harness without;
    // Uses build and not build_all, because the op must not be initialised until its
    // configurations have been overwritten below.
    without.build(hal, 0);
    kesu_hal_op_src_t to;
    ASSERT_EQ(without.model->locate(0, &to), HAL_SUCCESS);
    // locate hands out a const pointer, hence the cast. All four configurations of the op (2 + 2
    // nodes) are replaced before init_op, which is the step expected to clear the fields.
    std::memcpy(const_cast<Kesu_HW_Config_V6 *>(to.first_cfg), from.first_cfg, 4 * sizeof(Kesu_HW_Config_V6));
    kesu_hal_client_op_list *op = nullptr;
    ASSERT_EQ(without.init_op(0, &op), HAL_SUCCESS);
    const auto nodes = nodes_of(op);
    ASSERT_EQ(nodes.size(), 4u);
    for (size_t i = 0; i < nodes.size(); i++) {
        SCOPED_TRACE(i);
        const Kesu_HW_Config_V6 *cfg = nodes[i]->config_ptr;
        EXPECT_EQ(nodes[i]->coprocWrAddr, 0u);
        EXPECT_EQ(field(cfg, KESU_CFG_jobCompCoProcWrEnable), 0u);
        EXPECT_EQ(field(cfg, KESU_CFG_jobCompCoProcTcmAddr), 0u);
        EXPECT_EQ(hw_cfg_get_coproc_addr_incr(cfg), 0u);
    }
}

TEST_F(HalOp, OpInitRefusals) {
    struct Case {
        const char *name;
        // Turns a valid two-node softmax spec into the refused one, so each case differs from a
        // working op only in what its edit changes.
        std::function<void(mw::HalOpSpec *)> edit;
        uint32_t flags;
        HAL_RESULT expect;
        // Text expected in the output; with nullptr only the result code and the op pointer are
        // checked.
        const char *text;
    } cases[] = {
        {"global average pool on the unified buffer",
         [](mw::HalOpSpec *o) {
             o->layer_type = KESU_HAL_GLOBAL_AVERAGE_POOL;
             mw::ConvMeta cm;
             o->records = {mw::encode_conv_meta(cm)};
             set_ubuf_layer_type(o, 1);
         },
         0, HAL_UNSUPPORTED_FEATURE, nullptr},
        {"LSTM without sequences",
         [](mw::HalOpSpec *o) {
             o->layer_type = KESU_HAL_LSTM;
             mw::RecurrentMeta rm;
             // The zero sequence count is the value under test; the other fields and the second
             // record only complete the LSTM metadata.
             rm.num_seq = 0;
             rm.core_op_metadata_size = 28;
             o->records = {mw::encode_lstm_meta(rm), mw::encode_elemwise_meta({})};
         },
         0, HAL_UNSUPPORTED_PARAMETER, "ERR "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mw::HalOpSpec spec = plain_op({2});
        c.edit(&spec);
        Harness h;
        kesu_hal_client_op_list *op = nullptr;
        std::string out;
        EXPECT_EQ(h.init_only_op(spec, &op, &out, c.flags), c.expect);
        // A refused init must leave the caller's pointer null, so that no partly built op list can
        // be picked up.
        EXPECT_EQ(op, nullptr);
        if (c.text) {
            EXPECT_NE(out.find(c.text), std::string::npos) << out;
        }
    }
}

// An op that ends a unified-buffer session clears the buffer on its last
// node. A repeated node clears it at its first run, so when the last node
// lies in a repetition (alone or as the end of a repeated node list) whose
// nodes read or write the scratch buffer, the later repetitions would find it
// empty: refused at init with a line naming the layer. Softmax groups of a
// row node (input from the buffer) and a column node (in place on the output).
TEST_F(HalOp, SessionEndOnARepeatedNodeThatUsesTheScratchBufferIsRefused) {
    struct Case {
        const char *name;
        // The count is of runs after the first. Start and end marks bracket nodes that repeat
        // together: repeats {0, 0, 2, 2} with a start on node 2 and an end on node 3 make that
        // pair one repeated list.
        std::vector<uint8_t> repeats;            // per node
        std::vector<uint8_t> list_start, list_end;  // per node
        // Decides whether the row nodes read the scratch buffer. The first two cases differ in
        // nothing else, which pins the refusal on the buffer use and not on the repetition alone.
        bool input_from_buffer;
        bool refused;
    } cases[] = {
        {"last group repeated as a list, its row node reads the buffer", {0, 0, 2, 2}, {0, 0, 1, 0}, {0, 0, 0, 1},
         true, true},
        {"last group repeated as a list, nothing read from the buffer", {0, 0, 2, 2}, {0, 0, 1, 0}, {0, 0, 0, 1},
         false, false},
        {"first group repeated, the last runs once", {2, 2, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, true, false},
        {"last node repeated alone, the repetition does not use the buffer", {0, 0, 0, 2}, {0, 0, 0, 0},
         {0, 0, 0, 0}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mw::HalOpSpec spec = plain_op({4}, c.repeats);
        for (size_t i = 0; i < spec.cfgs.size(); i++) {
            // node() may have installed a callback of its own. It is kept and run first, so the
            // list marks are added to its settings. Everything is captured by value because the
            // loop's locals are gone once the iteration ends.
            auto extra = spec.cfgs[i].extra;
            const uint32_t start = c.list_start[i], end = c.list_end[i];
            spec.cfgs[i].extra = [extra, start, end](Kesu_HW_Config_V6 *cfg, uint32_t index) {
                if (extra) extra(cfg, index);
                kesu_cfg_field_set(cfg, KESU_CFG_rpt_list_start, start);
                kesu_cfg_field_set(cfg, KESU_CFG_rpt_list_end, end);
            };
        }
        spec.ubuf_bits[0] = c.input_from_buffer ? 0x01 : 0x00;  // input bit 0
        set_ubuf_layer_type(&spec, 3);                         // the session ends here
        Harness h;
        kesu_hal_client_op_list *op = nullptr;
        std::string out;
        const HAL_RESULT r = h.init_only_op(spec, &op, &out);
        // A refusal must leave no op list and must name the layer in its message; such a case has
        // no nodes to inspect, so the loop moves on.
        if (c.refused) {
            EXPECT_EQ(r, HAL_FAIL);
            EXPECT_EQ(op, nullptr);
            EXPECT_NE(out.find("ERR Layer 0 ends its unified-buffer session on a repeated node"), std::string::npos)
                << out;
            continue;
        }
        // In the accepted cases the clear must sit on node 3 alone. Where the first group is
        // repeated, its runs are over before node 3 clears the buffer; where node 3 repeats alone,
        // it works on the output and does not miss the buffer.
        ASSERT_EQ(r, HAL_SUCCESS) << out;
        const auto nodes = nodes_of(op);
        ASSERT_EQ(nodes.size(), 4u);
        for (size_t i = 0; i < nodes.size(); i++)
            EXPECT_EQ(field(nodes[i]->config_ptr, KESU_CFG_scratch_buf_clear), i == 3 ? 1u : 0u) << "node " << i;
    }
}

TEST_F(HalOp, OpInitRefusesAnUnfinalisedClientAndMissingArguments) {
    mw::HalSpec hal;
    hal.ops.push_back(plain_op({1}));
    Harness h;
    h.build(hal);
    kesu_hal_op_src_t src;
    // A valid source is fetched first, so that the second refusal below can only come from the
    // client's state.
    ASSERT_EQ(h.model->locate(0, &src), HAL_SUCCESS);
    kesu_hal_client_op_list *op = nullptr;
    // The null source is tried while the client is still finalised, so this error is about the
    // argument and not about the state.
    std::string out = capture_stdout([&] { EXPECT_EQ(kesu_hal_op_init(h.client, nullptr, 0, &op), HAL_FAIL); });
    EXPECT_NE(out.find("ERR Invalid address passed"), std::string::npos);
    // Puts the built client back into an unfinalised state by hand; the arguments of the next call
    // are all valid.
    h.pre->state = HAL_CLIENT_STATE_PREINIT_INIT;
    out = capture_stdout([&] { EXPECT_EQ(kesu_hal_op_init(h.client, &src, 0, &op), HAL_FAIL); });
    EXPECT_NE(out.find("ERR Invalid preinit state"), std::string::npos);
    EXPECT_EQ(op, nullptr);
}

// ---- Linking ------------------------------------------------------------------

struct LinkCase {
    const char *name;
    // The next type is set on the first op and the previous type on the second. A link needs both
    // sides to agree: 1 against 2 is refused.
    uint8_t next_type, prev_type;
    uint8_t prop;
    bool ubuf_both;
    uint8_t second_ubuf_type;
    HAL_RESULT expect;
    // The type reported by the link, which may differ from the one asked for: type 3 with output
    // write reports 2. A refused link leaves the caller's 0xFF in place.
    uint8_t expect_type;
    // Merged means that the second op's nodes join the first op's set; chained means that the
    // first op's next points to the second. Type 0 gives neither, type 4 off the unified buffer is
    // chained only.
    bool merged, chained;
    uint32_t loopback, output_en;
    // Several nodes by default. The plain type 3 case overrides it with 1, the only consumer size
    // here for which the output write is dropped.
    uint16_t second_nodes = 3;
};

TEST_F(HalOp, LinkTypes) {
    const uint8_t WR = LINK_PROP_OUTPUT_WRITE_EN, NOLB = LINK_PROP_DISABLE_LOOPBACK;
    const LinkCase cases[] = {
        {"type 0 runs separately", 0, 0, 0, false, 0, HAL_SUCCESS, 0, false, false, 0, 1},
        {"type 1 merges", 1, 1, 0, false, 0, HAL_SUCCESS, 1, true, true, 0, 1},
        {"type 1 on the unified buffer", 1, 1, 0, true, 2, HAL_SUCCESS, 1, true, true, 0, 1},
        {"type 1 unified buffer, second of ubuf type 1", 1, 1, 0, true, 1, HAL_SUCCESS, 1, true, true, 0, 1},
        {"type 2 loops back and writes", 2, 2, 0, false, 0, HAL_SUCCESS, 2, true, true, 1, 1},
        {"type 3 loops back without writing", 3, 3, 0, false, 0, HAL_SUCCESS, 3, true, true, 1, 0, 1},
        // Its nodes past the first read the output from memory: it is written.
        {"type 3 into a consumer of several nodes writes", 3, 3, 0, false, 0, HAL_SUCCESS, 2, true, true, 1, 1},
        {"type 3 with output write", 3, 3, WR, false, 0, HAL_SUCCESS, 2, true, true, 1, 1},
        {"type 3 with loopback disabled", 3, 3, NOLB, false, 0, HAL_SUCCESS, 1, true, true, 0, 1},
        {"type 2 with loopback disabled", 2, 2, NOLB | WR, false, 0, HAL_SUCCESS, 1, true, true, 0, 1},
        {"type 4 follows as a separate job", 4, 4, 0, false, 0, HAL_SUCCESS, 4, false, true, 0, 1},
        {"type 4 on the unified buffer merges", 4, 4, 0, true, 2, HAL_SUCCESS, 1, true, true, 0, 1},
        {"mismatching types", 1, 2, 0, false, 0, HAL_FAIL, 0xFF, false, false, 0, 1},
        {"unrecognised type 5", 5, 5, 0, false, 0, HAL_FAIL, 0xFF, false, false, 0, 1},
        {"unrecognised type 7", 7, 7, 0, false, 0, HAL_FAIL, 0xFF, false, false, 0, 1},
    };
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        mw::HalSpec hal;
        hal.ops.push_back(plain_op({2}));
        hal.ops.push_back(plain_op({c.second_nodes}));
        set_link_bits(&hal.ops[0], 0, c.next_type);
        set_link_bits(&hal.ops[1], c.prev_type, 0);
        if (c.ubuf_both) {
            set_ubuf_layer_type(&hal.ops[0], 2);
            set_ubuf_layer_type(&hal.ops[1], c.second_ubuf_type);
        }
        Harness h;
        h.build_all(hal);
        kesu_hal_client_op_list *a = h.ops[0], *b = h.ops[1];
        kesu_hal_job_set_t *a_set = a->job_set, *b_set = b->job_set;
        // The first op has one set of two nodes, so the record after the head is its last one, the
        // node at which the two ops are joined.
        kesu_config_virt_addr_info_t *a_last = a_set->virt_addrs->next_virt_addr_info_ptr;
        // Output writing is switched on before the link, so a 0 found afterwards is the link's
        // doing. It also precedes the snapshot, which would otherwise differ after a refused link.
        hw_cfg_set_output_write_en(a_last->config_ptr, 1);
        // Copies of the two configurations that meet at the join, compared byte for byte after a
        // refusal to show that it changed neither.
        Kesu_HW_Config_V6 before[2];
        std::memcpy(&before[0], a_last->config_ptr, 128);
        std::memcpy(&before[1], b_set->virt_addrs->config_ptr, 128);
        b_set->job_list = 0x1234;  // stands in for a translated address
        link_prop_in prop{c.prop};
        // A value that no link type uses, so that a type left unwritten can be told from one that
        // was reported.
        uint8_t type = 0xFF;
        HAL_RESULT r = HAL_SUCCESS;
        const std::string out = capture_stdout([&] { r = kesu_hal_link(a, b, &prop, &type); });
        EXPECT_EQ(r, c.expect);
        EXPECT_EQ(type, c.expect_type);
        Kesu_HW_Config_V6 *join = a_last->config_ptr;
        if (c.expect != HAL_SUCCESS) {
            EXPECT_EQ(count_err_lines(out), 1) << out;
            // Both chains are as they were.
            EXPECT_EQ(a->next, nullptr);
            EXPECT_EQ(a_set->next, nullptr);
            EXPECT_EQ(a_set->num_jobs, 2);
            EXPECT_EQ(a_last->next_virt_addr_info_ptr, nullptr);
            EXPECT_EQ(std::memcmp(join, &before[0], 128), 0);
            EXPECT_EQ(std::memcmp(b_set->virt_addrs->config_ptr, &before[1], 128), 0);
            continue;
        }
        EXPECT_EQ(a->next, c.chained ? b : nullptr);
        if (c.merged) {
            // The first set grows by the second op's nodes, 2 + 3 = 5 by default. The join loses
            // its last-node mark and its interrupt, because the job now runs on past it.
            EXPECT_EQ(a_set->num_jobs, 2 + c.second_nodes);
            EXPECT_EQ(a_last->next_virt_addr_info_ptr, b_set->virt_addrs);
            EXPECT_EQ(a_set->next, nullptr);
            EXPECT_EQ(field(join, KESU_CFG_last_node), 0u);
            EXPECT_EQ(field(join, KESU_CFG_IRQ_enable), 0u);
            // The join's configuration must point to the second set's translated head, which is
            // the 0x1234 planted in job_list above.
            EXPECT_EQ(field(join, KESU_CFG_nextCfgPtr), 0x1234u);
        } else {
            EXPECT_EQ(a_set->num_jobs, 2);
            EXPECT_EQ(a_last->next_virt_addr_info_ptr, nullptr);
            // Type 4 keeps two jobs but strings their sets together; type 0 succeeds as well and
            // leaves even the sets apart.
            EXPECT_EQ(a_set->next, c.chained ? b_set : nullptr);
            EXPECT_EQ(field(join, KESU_CFG_last_node), 1u);
        }
        EXPECT_EQ(field(join, KESU_CFG_loopback_en), c.loopback);
        EXPECT_EQ(field(join, KESU_CFG_output_en), c.output_en);
    }
}

TEST_F(HalOp, LinkFollowsTheChainToItsLastOpAndRefusesCycles) {
    mw::HalSpec hal;
    for (int i = 0; i < 3; i++) {
        hal.ops.push_back(plain_op({1}));
        // Type 1 on both sides of each op lets any two of them be linked, so the refusal further
        // down is not a type mismatch.
        set_link_bits(&hal.ops.back(), 1, 1);
    }
    Harness h;
    h.build_all(hal);
    uint8_t type = 0;
    ASSERT_EQ(kesu_hal_link(h.ops[0], h.ops[1], nullptr, &type), HAL_SUCCESS);
    // The head of the chain is passed again, yet the third op must be attached behind the second.
    // All three nodes end up in the first op's set.
    ASSERT_EQ(kesu_hal_link(h.ops[0], h.ops[2], nullptr, &type), HAL_SUCCESS);
    EXPECT_EQ(h.ops[0]->job_set->num_jobs, 3);
    EXPECT_EQ(h.ops[1]->next, h.ops[2]);
    // The second op is already in the chain, and attaching it once more would close a loop that no
    // walk could leave. The refusal must not touch the node count.
    const std::string out =
        capture_stdout([&] { EXPECT_EQ(kesu_hal_link(h.ops[0], h.ops[1], nullptr, &type), HAL_FAIL); });
    EXPECT_EQ(count_err_lines(out), 1);
    EXPECT_EQ(h.ops[0]->job_set->num_jobs, 3);
}

// ---- Commit ------------------------------------------------------------------------

TEST_F(HalOp, CommitNumbersNodesAcrossTheChainAndWraps) {
    // Eleven sets of 100 nodes make 1100, more than the 1024 node ids, so the numbering has to
    // wrap. Node 1099 gets 1099 - 1024 = 75.
    std::vector<uint16_t> lists(11, 100);
    mw::HalSpec hal;
    hal.ops.push_back(plain_op(lists));
    Harness h;
    h.build_all(hal);
    void *buf = accmem_alloc(4096, 64);
    bind_low(h.ops[0], buf);
    ASSERT_EQ(kesu_hal_op_commit(h.ops[0]), HAL_SUCCESS);
    auto nodes = nodes_of(h.ops[0]);
    ASSERT_EQ(nodes.size(), 1100u);
    // Numbering does not restart at a set: the wrap to 0 falls inside the eleventh set, on its
    // 25th node.
    for (size_t i = 0; i < nodes.size(); i++) EXPECT_EQ(field(nodes[i]->config_ptr, KESU_CFG_nodeID), i % 1024) << i;
    EXPECT_EQ(field(nodes[1099]->config_ptr, KESU_CFG_nodeID), 75u);
    EXPECT_EQ(h.ops[0]->is_op_committed, 1);
    // Every set was translated in default mode; ids count the sets.
    EXPECT_EQ(fake::count(fake::Service::kTranslateCfgs), 11u);
    int16_t id = 0;
    for (kesu_hal_job_set_t *s = h.ops[0]->job_set; s != nullptr; s = s->next, id++) {
        EXPECT_EQ(s->jobset_id, id);
        // Translation leaves the address of the set's first configuration in job_list, in units of
        // 16 bytes.
        EXPECT_EQ(s->job_list, (uint32_t)reinterpret_cast<uintptr_t>(s->virt_addrs->config_ptr) / 16);
    }
    // The client's counter ends one past the last id given out, so the next op committed would go
    // on from 11.
    EXPECT_EQ(h.client->p_cb_info->curr_linked_list_id, 11);
    for (const auto &c : fake::calls_of(fake::Service::kTranslateCfgs)) EXPECT_EQ(c.b, 0u) << "default mode";
    accmem_free(buf);
}

TEST_F(HalOp, CommitOfARecurrentOpAdvancesTheSetIdOnce) {
    mw::HalSpec hal;
    hal.ops.push_back(plain_op({1, 1, 1}));
    Harness h;
    h.build_all(hal);
    void *buf = accmem_alloc(4096, 64);
    bind_low(h.ops[0], buf);
    // The type is changed after init, so a plain softmax op with three one-node sets is enough and
    // no recurrent metadata is needed.
    h.ops[0]->layer_type = KESU_HAL_GRU;  // the id rule is the recurrent ops'
    // A start other than zero shows that ids continue from the client's counter.
    h.client->p_cb_info->curr_linked_list_id = 7;
    ASSERT_EQ(kesu_hal_op_commit(h.ops[0]), HAL_SUCCESS);
    std::vector<uint16_t> ids;
    for (kesu_hal_job_set_t *s = h.ops[0]->job_set; s != nullptr; s = s->next) ids.push_back(s->jobset_id);
    // The first set takes 7, then the counter moves on once and the remaining sets share 8. The
    // counter stays at 8, the id last used, whereas other ops leave it one past their last set.
    EXPECT_EQ(ids, (std::vector<uint16_t>{7, 8, 8}));
    EXPECT_EQ(h.client->p_cb_info->curr_linked_list_id, 8);
    accmem_free(buf);
}

TEST_F(HalOp, CommitMarksEveryOpOfTheChainAndReportsTranslationFailure) {
    mw::HalSpec hal;
    hal.ops.push_back(plain_op({2}));
    hal.ops.push_back(plain_op({2}));
    set_link_bits(&hal.ops[0], 0, 4);
    set_link_bits(&hal.ops[1], 4, 0);
    Harness h;
    h.build_all(hal);
    void *buf = accmem_alloc(4096, 64);
    bind_low(h.ops[0], buf);
    bind_low(h.ops[1], buf);
    uint8_t type = 0;
    // Only the head is passed to commit below, so the second op can be reached through this link
    // alone.
    ASSERT_EQ(kesu_hal_link(h.ops[0], h.ops[1], nullptr, &type), HAL_SUCCESS);
    ASSERT_EQ(type, KESU_HAL_LINK_CHAINED);

    // Only the next translation fails, so the first commit is refused and the repeated one below
    // succeeds on the same op list. A failed commit must leave the op unmarked.
    fake::fail_next(fake::Service::kTranslateCfgs, kesu_sts_invalid_value);
    std::string out = capture_stdout([&] { EXPECT_EQ(kesu_hal_op_commit(h.ops[0]), HAL_FAIL); });
    EXPECT_NE(out.find("ERR translate cfgs returned error : 4"), std::string::npos) << out;
    EXPECT_NE(out.find("ERR Failed to translate addr"), std::string::npos) << out;
    EXPECT_EQ(h.ops[0]->is_op_committed, 0);

    ASSERT_EQ(kesu_hal_op_commit(h.ops[0]), HAL_SUCCESS);
    EXPECT_EQ(h.ops[0]->is_op_committed, 1);
    EXPECT_EQ(h.ops[1]->is_op_committed, 1);
    // The second op's set follows as its own job, numbered on.
    EXPECT_EQ(field(h.ops[1]->job_set->virt_addrs->config_ptr, KESU_CFG_nodeID), 2u);
    EXPECT_NE(h.ops[1]->job_set->job_list, 0u);

    out = capture_stdout([&] { EXPECT_EQ(kesu_hal_op_commit(nullptr), HAL_FAIL); });
    EXPECT_NE(out.find("ERR op_list is null. Failed to commit op"), std::string::npos);
    accmem_free(buf);
}

// ---- Hand-over and cache maintenance -----------------------------------------------

TEST_F(HalOp, OffloadFillsTheExecuteRecord) {
    mw::HalSpec hal;
    hal.ops.push_back(plain_op({3}));
    Harness h;
    h.build_all(hal);
    void *buf = accmem_alloc(4096, 64);
    bind_low(h.ops[0], buf);
    ASSERT_EQ(kesu_hal_op_commit(h.ops[0]), HAL_SUCCESS);
    kesu_hal_job_set_t *set = h.ops[0]->job_set;
    kesu_cmd_execute_job_info_t seen{};
    // The record is copied inside the callback, so the checks can look at it after the call has
    // returned.
    fake::on_execute([&](const kesu_cmd_execute_job_info_t *job) { seen = *job; });
    kesu_hal_profile_info prof{};
    ASSERT_EQ(offload_hw_jobs(h.client->kesu_drv_ptr, set, &prof, nullptr), HAL_SUCCESS);
    EXPECT_EQ(seen.opCount, 3u);
    EXPECT_EQ(seen.kesu_config_head_phys_addr, set->job_list);
    EXPECT_EQ(seen.virt_addr_info_head_ptr, set->virt_addrs);
    // The driver is handed the address inside the caller's own profile, so what it records there
    // reaches the caller without a copy.
    EXPECT_EQ(seen.job_debug_info_ptr, &prof.driver_info);
    EXPECT_EQ(seen.next_job_info, nullptr);
    EXPECT_EQ(seen.job_info_private.job_id, set->driver_job_id);
    // The sequencer setting is taken from byte 2 of the set's first configuration.
    EXPECT_EQ(seen.job_info_private.sequencer_cfg, set->virt_addrs->config_ptr->bytes[2]);
    EXPECT_EQ(prof.node_cnt, 3u);
    EXPECT_EQ(fake::count(fake::Service::kExecuteSync), 1u);

    // The same set is handed over again with a failing driver and no profile, which shows that the
    // profile is optional.
    fake::fail_next(fake::Service::kExecuteSync, kesu_sts_timeout);
    const std::string out =
        capture_stdout([&] { EXPECT_EQ(offload_hw_jobs(h.client->kesu_drv_ptr, set, nullptr, nullptr), HAL_FAIL); });
    EXPECT_NE(out.find("ERR driver execute returned error : 8"), std::string::npos) << out;
    accmem_free(buf);
}

TEST_F(HalOp, CacheMaintenanceZeroesPacketsAndFlushesChangingConfigurations) {
    mw::HalSpec hal;
    // Node 0 runs twice and node 1 once, which gives packets of 64 and 32 bytes.
    hal.ops.push_back(plain_op({2}, {1, 0}));
    Harness h;
    h.build_all(hal, HAL_CLIENT_CFG_COPROC_PROFILING);
    auto nodes = nodes_of(h.ops[0]);
    // The record keeps a 32-bit address, so it is widened to pointer size before the cast.
    auto *packet = reinterpret_cast<uint8_t *>((uintptr_t)nodes[0]->coprocWrAddr);
    // Fills both of node 0's packets with a non-zero pattern, so the zeroes found later must come
    // from the cache operation.
    std::memset(packet, 0xAB, 64);
    // Node 0 is left unmarked, so its configuration must not be flushed. That is why three calls
    // are expected below and not four.
    kesu_bits_set(&nodes[1]->flags, 6, 2, 1);  // the second configuration changes between runs
    kesu_hal_profile_info prof{};
    ASSERT_EQ(kesu_hal_perform_cache_op(h.ops[0]->job_set, &prof, KESU_HAL_CACHE_FLUSH_INVALIDATE), HAL_SUCCESS);
    for (int i = 0; i < 64; i++) ASSERT_EQ(packet[i], 0) << i;
    const auto calls = fake::calls_of(fake::Service::kPerformCacheOps);
    // One call for each node's packets and one for the marked configuration, in that order. The
    // packets go out with operation 3 but the configuration with 1, although a single request
    // started them all.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].ptr, packet);
    EXPECT_EQ(calls[0].a, 64u);
    EXPECT_EQ(calls[0].b, 3u);
    EXPECT_EQ(calls[1].a, 32u);
    EXPECT_EQ(calls[2].ptr, nodes[1]->config_ptr);
    EXPECT_EQ(calls[2].a, 128u);
    EXPECT_EQ(calls[2].b, 1u);
    EXPECT_EQ(prof.flush_time, 0u);

    fake::fail_next(fake::Service::kPerformCacheOps, kesu_sts_failure);
    const std::string out = capture_stdout(
        [&] { EXPECT_EQ(kesu_hal_perform_cache_op(h.ops[0]->job_set, nullptr, KESU_HAL_CACHE_FLUSH), HAL_FAIL); });
    EXPECT_NE(out.find("ERR Error in cache flush op."), std::string::npos) << out;
}

// ---- Walking ---------------------------------------------------------------------------

TEST_F(HalOp, AdvanceNodesInJobSet) {
    mw::HalSpec hal;
    hal.ops.push_back(plain_op({3, 2}));
    Harness h;
    h.build_all(hal);
    kesu_hal_job_set_t *first = h.ops[0]->job_set;
    auto nodes = nodes_of(h.ops[0]);
    struct Case {
        // Nodes to skip, counted across the sets {3, 2}. Skipping 3 lands on the first node of the
        // second set with 2 left; 5 lands just past the end, which is an empty success; 6 goes
        // beyond it and fails.
        uint32_t skip;
        HAL_RESULT expect;
        int node;  // -1: empty
        uint16_t left;
    } cases[] = {{0, HAL_SUCCESS, 0, 3}, {2, HAL_SUCCESS, 2, 1}, {3, HAL_SUCCESS, 3, 2},
                 {4, HAL_SUCCESS, 4, 1}, {5, HAL_SUCCESS, -1, 0}, {6, HAL_FAIL, -1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.skip);
        // Left unset on purpose of the check: whatever is compared below has to be written by the
        // call. After a failure its fields are not read.
        kesu_hal_job_set_t dest;
        HAL_RESULT r = HAL_SUCCESS;
        const std::string out = capture_stdout([&] { r = kesu_hal_advance_nodes_in_jobset(first, c.skip, &dest); });
        EXPECT_EQ(r, c.expect);
        if (r != HAL_SUCCESS) {
            // The number in the text can be fixed, since skipping 6 is the only case expected to
            // fail.
            EXPECT_NE(out.find("ERR kesu_hal_advance_virt_addr_list: Failed to advance by 6 nodes"), std::string::npos);
            continue;
        }
        EXPECT_EQ(dest.num_jobs, c.left);
        if (c.node < 0) {
            EXPECT_EQ(dest.virt_addrs, nullptr);
            continue;
        }
        EXPECT_EQ(dest.virt_addrs, nodes[c.node]);
        // No commit has run here, so this address comes from the advance itself: the
        // configuration's address in units of 64 bytes.
        EXPECT_EQ(dest.job_list, (uint32_t)(reinterpret_cast<uintptr_t>(nodes[c.node]->config_ptr) / 64));
        // Nodes 0 to 2 lie in the first set, so the second set still follows them; from node 3 on
        // nothing does.
        EXPECT_EQ(dest.next, c.node < 3 ? first->next : nullptr);
    }
    EXPECT_EQ(kesu_hal_get_hw_cfg_ptr(first), nodes[0]->config_ptr);
    EXPECT_EQ(kesu_hal_advance_virt_addr_list_by(nodes[0], 2), nodes[2]);
    // This helper follows the records of one set only. Three steps from the head of a three-node
    // set give null, not the second set's first node.
    EXPECT_EQ(kesu_hal_advance_virt_addr_list_by(nodes[0], 3), nullptr);
}

TEST(HalQueries, DataTypeSizes) {
    // The size depends on the low three bits, so types 8 to 15 repeat the table: type 13 is looked
    // up at 5 and takes 2 bytes.
    const uint32_t expect[] = {1, 1, 1, 1, 2, 2, 2, 4};
    for (uint32_t t = 0; t < 16; t++) EXPECT_EQ(get_data_type_size(t), expect[t & 7]) << t;
    // The first value beyond four bits has no size and yields 0.
    EXPECT_EQ(get_data_type_size(16), 0u);
}

}  // namespace

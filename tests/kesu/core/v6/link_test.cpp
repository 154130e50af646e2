// Linking: every refusal leaves both chains unchanged; the joins.
#include "v6_fixture.h"

namespace hal_legacy::v6_test {
namespace {

// Bytes of everything a link may touch: both static memories.
struct Snapshot {
    // The constructor copies the bytes of both memories, so take it after both ops are built and
    // before the link call. A refused link must then leave every byte equal, pointers and counts
    // held there included.
    std::vector<uint8_t> a, b;
    Snapshot(const Op &x, const Op &y) : a(x.mem->p, x.mem->p + x.mem->n), b(y.mem->p, y.mem->p + y.mem->n) {}
    bool same(const Op &x, const Op &y) const {
        // The lengths come from the copies, so both ops must still own their memories, no smaller
        // than at construction, when this runs.
        return std::memcmp(a.data(), x.mem->p, a.size()) == 0 && std::memcmp(b.data(), y.mem->p, b.size()) == 0;
    }
};

// Answers the replaced table callbacks give in the current test. The trailing digit is the layer
// index of the op concerned, and with all flags false no callback objects to a link.
struct Seam {
    bool inc1 = false, inc2 = false, in_align2 = false, out_align1 = false, lstm_refuses = false;
};
// The callbacks capture nothing, so they reach the current answers through this single static
// object.
Seam &seam() {
    static Seam s;
    return s;
}

class V6Link : public V6Test {
protected:
    void SetUp() override {
        V6Test::SetUp();
        // The static object outlives a test, so it is reset here; otherwise one test's refusals
        // would carry into the next.
        seam() = Seam{};
        // Entries of op 1 have layer index 1, of op 2 index 2.
        table_.chain.conv_is_incremental = [](const kesu_hal_client_op_list_legacy *e) {
            // Any layer index other than 1 gets op 2's answer, so the tests number their layers 1
            // and 2.
            return e->layer_index == 1 ? seam().inc1 : seam().inc2;
        };
        // Answers only for op 2, whose input lies at the seam; for op 1 it is false whatever the
        // flag says. The output callback below mirrors this for op 1.
        table_.chain.conv_in_buf_need_align = [](const kesu_hal_client_op_list_legacy *e) {
            return e->layer_index == 2 && seam().in_align2;
        };
        table_.chain.conv_out_buf_need_align = [](const kesu_hal_client_op_list_legacy *e) {
            return e->layer_index == 1 && seam().out_align1;
        };
        table_.rows[KESU_HAL_LSTM].is_linking_possible = [](const kesu_hal_client_op_list_legacy *, uint32_t) {
            return !seam().lstm_refuses;
        };
    }
};

TEST_F(V6Link, RefusalsLeaveBothChainsUnchanged) {
    struct Case {
        const char *name;
        KESU_HAL_LAYER_TYPE t1, t2;
        // Filled by position: {false, false, true, false, false} sets in_align2 alone, so only op
        // 2's input rows ask for alignment.
        Seam s;
        // Bit 0 becomes save_op1_outputs; the last case alone sets it.
        uint32_t flags;
        // Scratch sizes planned for op 1 and op 2. The layer norm case uses 64 and 128, so the
        // larger scratch belongs to op 2 and op 1 would have to move to it.
        uint32_t scratch1, scratch2;
    } cases[] = {
        {"conv after gemm, input needs alignment", KESU_HAL_GEMM_SUPER, KESU_HAL_CONVOLUTION_SUPER, {false, false, true, false, false}, 0, 0, 0},
        {"incremental conv after gemm", KESU_HAL_GEMM_SUPER, KESU_HAL_CONVOLUTION_SUPER, {false, true, false, false, false}, 0, 0, 0},
        {"gemm after conv, output needs alignment", KESU_HAL_CONVOLUTION_SUPER, KESU_HAL_GEMM_SUPER, {false, false, false, true, false}, 0, 0, 0},
        {"lstm refuses", KESU_HAL_LSTM, KESU_HAL_GEMM_SUPER, {false, false, false, false, true}, 0, 0, 0},
        {"two convs, first incremental", KESU_HAL_CONVOLUTION_SUPER, KESU_HAL_MAX_POOL_SUPER, {true, false, false, false, false}, 0, 0, 0},
        {"two convs, other buffers needing alignment", KESU_HAL_CONVOLUTION_SUPER, KESU_HAL_MAX_POOL_SUPER, {false, false, true, false, false}, 0, 0, 0},
        {"scratch cannot move to layer norm", KESU_HAL_LAYERNORM, KESU_HAL_GEMM_SUPER, {}, 0, 64, 128},
        // Rows off the 16-byte grid at a seam with an element-wise op.
        {"addition after a convolution whose output rows need alignment", KESU_HAL_CONVOLUTION_SUPER,
         KESU_HAL_ADD_SUPER, {false, false, false, true, false}, 0, 0, 0},
        {"convolution after an addition, input rows need alignment", KESU_HAL_ADD_SUPER, KESU_HAL_CONVOLUTION_SUPER,
         {false, false, true, false, false}, 0, 0, 0},
        {"op 1's output kept, its rows in the scratch", KESU_HAL_CONVOLUTION_SUPER, KESU_HAL_MAX_POOL_SUPER,
         {false, false, true, true, false}, 1, 0, 0},
    };
    for (const Case &c : cases) {
        seam() = c.s;
        Layer l1(true, 1), l2(true, 2);
        Op o1, o2;
        // The plan is read while an op is built, so each size has to be set just before its own
        // build.
        plan().scratch = c.scratch1;
        ASSERT_EQ(o1.build(l1, c.t1), HAL_SUCCESS) << c.name;
        plan().scratch = c.scratch2;
        ASSERT_EQ(o2.build(l2, c.t2), HAL_SUCCESS) << c.name;
        const Snapshot before(o1, o2);
        kesu_hal_link_info info{};
        kesu_hal_link_flags flags{};
        flags.save_op1_outputs = c.flags & 1u;
        // A refusal must also say so: the printed text is captured and has to contain "not
        // linked", besides the error code.
        const std::string line =
            out_of([&] { EXPECT_EQ(kesu_hal_link_legacy(o1.h, o2.h, flags, &info), HAL_LINKING_ERROR) << c.name; });
        EXPECT_NE(line.find("not linked"), std::string::npos) << c.name << ": refused without a line: " << line;
        EXPECT_TRUE(before.same(o1, o2)) << c.name;
    }
}

TEST_F(V6Link, HardwareSetsShareOneNodeChain) {
    plan().sets = {2};
    Layer l1(true, 1), l2(true, 2);
    Op o1, o2;
    ASSERT_EQ(o1.build(l1, KESU_HAL_GEMM_SUPER), HAL_SUCCESS);
    plan().sets = {3};
    ASSERT_EQ(o2.build(l2, KESU_HAL_GEMM_SUPER), HAL_SUCCESS);
    kesu_hal_link_info info{};
    ASSERT_EQ(kesu_hal_link_legacy(o1.h, o2.h, kesu_hal_link_flags{}, &info), HAL_SUCCESS);
    EXPECT_EQ(info.op_idx, 1u);
    EXPECT_EQ(o1.h->num_layers, 2u);
    EXPECT_EQ(o1.h->num_job_sets, 1u);
    EXPECT_EQ(o1.h->job_set->num_jobs, 5u);
    EXPECT_EQ(o1.h->job_set->next, nullptr);
    kesu_hal_client_op_list_legacy *e2 = o1.h->op_list->next;
    ASSERT_EQ(e2, o2.h->op_list);
    EXPECT_EQ(e2->job_set_idx, 0u);
    // Op 2's first node follows op 1's two nodes in the shared set, hence job index 2 in set 0,
    // and 2 + 3 = 5 jobs in all.
    EXPECT_EQ(e2->job_idx, 2u);
    auto nodes = nodes_of(o1.h->job_set);
    ASSERT_EQ(nodes.size(), 5u);
    // Node 1 is op 1's last and node 2 is op 2's first: the join must write the low 32 bits of the
    // next node's address and clear the last-node mark.
    EXPECT_EQ(hw_cfg_get_nextCfg(nodes[1]->config_ptr), (uint32_t)reinterpret_cast<uintptr_t>(nodes[2]->config_ptr));
    EXPECT_EQ(kesu_cfg_field_get_bits(nodes[1]->config_ptr, KESU_CFG_last_node), 0u);
}

TEST_F(V6Link, RepeatedLastNodeJoinsTheListsOnly) {
    plan().sets = {2};
    plan().last_repeat = 3;
    Layer l1(true, 1), l2(true, 2);
    Op o1, o2;
    ASSERT_EQ(o1.build(l1, KESU_HAL_GEMM_SUPER), HAL_SUCCESS);
    // The plan persists between builds, so the repeat is cleared to keep it off op 2's node.
    plan().last_repeat = 0;
    plan().sets = {1};
    ASSERT_EQ(o2.build(l2, KESU_HAL_GEMM_SUPER), HAL_SUCCESS);
    Kesu_HW_Config_V6 *s2_head = o2.h->job_set->virt_addrs->config_ptr;
    // Both bits start at 0, so the ones expected below can only come from the link.
    hw_cfg_set_sync_gate_bits(s2_head, 0, 0);
    kesu_hal_link_info info{};
    ASSERT_EQ(kesu_hal_link_legacy(o1.h, o2.h, kesu_hal_link_flags{}, &info), HAL_SUCCESS);
    EXPECT_EQ(o1.h->num_job_sets, 2u);
    EXPECT_EQ(o1.h->job_set->next, o2.h->job_set);
    EXPECT_EQ(o2.h->op_list->job_set_idx, 1u);
    EXPECT_EQ(kesu_cfg_field_get_bits(s2_head, KESU_CFG_gate), 1u);
    EXPECT_EQ(kesu_cfg_field_get_bits(s2_head, KESU_CFG_sync), 1u);
    // Op 1's repeated last node still points nowhere: the job sets are joined as a list, but the
    // hardware node chain is not.
    EXPECT_EQ(hw_cfg_get_nextCfg(nodes_of(o1.h->job_set)[1]->config_ptr), 0u);
}

TEST_F(V6Link, TheLargerScratchServesTheChain) {
    // Accepts the scratch move without touching any node, so the convolution can change scratch
    // and the test sees only which buffer is kept.
    table_.rows[KESU_HAL_CONVOLUTION_SUPER].reinit_scratch = [](kesu_hal_cfg *, kesu_hal_client_op_list_legacy *,
                                                                kesu_hal_job_set_t *) { return HAL_SUCCESS; };
    for (bool first_smaller : {true, false}) {
        Layer l1(true, 1), l2(true, 2);
        Op o1, o2;
        plan().scratch = first_smaller ? 100 : 200;
        ASSERT_EQ(o1.build(l1, KESU_HAL_CONVOLUTION_SUPER), HAL_SUCCESS);
        plan().scratch = first_smaller ? 200 : 100;
        ASSERT_EQ(o2.build(l2, KESU_HAL_GEMM_SUPER), HAL_SUCCESS);
        // Picked before linking: with sizes 100 and 200 the chain must end up with the 200-byte
        // buffer, and the other op's scratch is the one reported as free.
        void *big = first_smaller ? o2.scratch->p : o1.scratch->p;
        kesu_hal_link_info info{};
        ASSERT_EQ(kesu_hal_link_legacy(o1.h, o2.h, kesu_hal_link_flags{}, &info), HAL_SUCCESS);
        EXPECT_EQ(info.free_op1_scratch, first_smaller ? 1u : 0u);
        EXPECT_EQ(info.free_op2_scratch, first_smaller ? 0u : 1u);
        EXPECT_EQ(o1.h->process_scratch_mem, big);
        EXPECT_EQ(o1.h->process_scratch_mem_size, 200u);
    }
}

TEST_F(V6Link, SoftwareSetsMerge) {
    SW_JOB_base_t j1{SW_JOB_GRU_DATA_ALIGNMENT, 0, nullptr}, j2{SW_JOB_GRU_DATA_ALIGNMENT, 0, nullptr};
    plan().sets = {1, 1};
    // Op 1 ends in a software set and op 2 is a single software set. They merge, so the chain
    // keeps two sets instead of three, and op 2's job comes second in set 1.
    plan().software = {false, true};
    plan().sw_list = &j1;
    Layer l1(true, 1), l2(true, 2);
    Op o1, o2;
    ASSERT_EQ(o1.build(l1, KESU_HAL_GEMM_SUPER), HAL_SUCCESS);
    plan().sets = {1};
    plan().software = {true};
    plan().sw_list = &j2;
    ASSERT_EQ(o2.build(l2, KESU_HAL_GEMM_SUPER), HAL_SUCCESS);
    kesu_hal_link_info info{};
    ASSERT_EQ(kesu_hal_link_legacy(o1.h, o2.h, kesu_hal_link_flags{}, &info), HAL_SUCCESS);
    EXPECT_EQ(o1.h->num_job_sets, 2u);
    EXPECT_EQ(j1.next, &j2);
    EXPECT_EQ(o2.h->op_list->job_idx, 1u);
    EXPECT_EQ(o2.h->op_list->job_set_idx, 1u);
}

}  // namespace
}  // namespace hal_legacy::v6_test

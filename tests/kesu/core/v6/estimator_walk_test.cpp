// The estimator's walk over online-configured chains of hand-written nodes:
// which ops and nodes it visits, the counters it fills, the bus row and
// utilisation of each op, the node events and their once-per-op rule, and
// its refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kesu_hal_bw.h"
#include "kesu_hal_legacy_estimator.h"
#include "v6_nodes.h"

namespace hal_legacy::v6_test {
namespace {

struct Event {
    uint32_t id;
    hal_event_kesu_node_info_t node;
    hal_event_offline_clk_bw_calc_info_t clk;
};

int32_t record_event(uint32_t id, void *data, void *user) {
    auto *log = static_cast<std::vector<Event> *>(user);
    Event e{};
    e.id = id;
    if (id == HAL_EVENT_KESU_NODE_INFO) std::memcpy(&e.node, data, sizeof(e.node));
    if (id == HAL_EVENT_OFFLINE_CLK_BW_CALC_INFO) std::memcpy(&e.clk, data, sizeof(e.clk));
    log->push_back(e);
    return 0;
}

// Bytes of one node as the byte counter defines them, for a node without
// repeats, weight reuse or loopback.
uint64_t plain_bytes(const Kesu_HW_Config_V6 *c) {
    return hw_cfg_get_input_size(c) + hw_cfg_get_output_size(c) + hw_cfg_get_weight_size(c) +
           hw_cfg_get_bias_size(c) + hw_cfg_get_bn_size(c);
}

class EstimatorWalk : public testing::Test {
protected:
    kesu_hal_cycle_clk_info_t *cyc = nullptr;
    std::vector<Event> events;
    kesu_hal_event_cb cb{};
    kesu_hal_per_client_legacy ctx{};
    void SetUp() override {
        kesu_hal_core_info_forget_for_test();
        ASSERT_EQ(kesu_hal_init_cycle_calc_handle(&cyc, calloc, free), ::HAL_SUCCESS);
        cb.callback = record_event;
        cb.user_ptr = &events;
        ctx.p_cb_info = &cb;
    }
    void TearDown() override { kesu_hal_deinit_cycle_calc_handle(cyc); }

    // Cycles of one node at the bus row of its op, through the node models.
    uint64_t node_cycles(const Kesu_HW_Config_V6 *c, bool tcm, float u) {
        const uint32_t D = tcm ? 30 : 100, T = tcm ? 128 : 256;
        const float cr = std::min(0.25f, u), cw = std::min(tcm ? 0.125f : 0.25f, u);
        const uint8_t lb = hw_cfg_is_loopback_en(c);
        const kesu_hal_core_type core = hw_cfg_get_core_type(c, nullptr);
        uint64_t r = 0;
        const uint32_t t = hw_cfg_get_op_type(c);
        if (hw_cfg_is_elemwise_op_type(c))
            EXPECT_EQ(kesu_hal_get_core_cycles_elemwise(c, D, D, u, cr, cw, T, &r, lb, core, nullptr), ::HAL_SUCCESS);
        else if (t == GEMM_V2_OP || t == GEMV_V2_OP)
            EXPECT_EQ(kesu_hal_get_core_cycles_gemm(c, D, D, u, cr, cw, T, &r, lb, core, nullptr), ::HAL_SUCCESS);
        else
            EXPECT_EQ(kesu_hal_get_core_cycles_conv(c, D, D, u, cr, cw, T, &r, lb, &cyc->conv_ctx, core, nullptr),
                      ::HAL_SUCCESS);
        return r;
    }
};

// Op 0: two GEMM nodes in DDR (job sets of 1 and 1); op 1: one element-wise
// node wholly in TCM, sharing the second job set.
struct TwoOps {
    Chain ch{3};
    TwoOps() {
        matrix_node(ch.cfg(0), GEMM_V2_OP, 4, 16, 8);
        matrix_node(ch.cfg(1), GEMM_V2_OP, 8, 32, 16);
        EXPECT_EQ(hw_cfg_set_bias_addr(ch.cfg(1), 0x2000), ::HAL_SUCCESS);
        matrix_node(ch.cfg(2), ELEMENTWISE_ADD, 2, 64, 2);
        ch.cut({1, 2});
        ch.sets[0].jobset_id = 11;
        ch.sets[1].jobset_id = 12;
        ch.entries_of({2, 1});
        auto &e1 = ch.entries[1];
        e1.job_set_idx = 1;
        e1.job_idx = 1;
        e1.layer_index = 9;
        e1.in_mem_type = e1.wgt_mem_type = e1.out_mem_type = MEMORY_TYPE_TCM;
        ch.entries[0].layer_index = 4;
    }
};

TEST_F(EstimatorWalk, BytesGoToTheMemoryTypeOfEachOp) {
    TwoOps t;
    const uint64_t op0 = plain_bytes(t.ch.cfg(0)) + plain_bytes(t.ch.cfg(1));
    const uint64_t op1 = plain_bytes(t.ch.cfg(2));
    ASSERT_GT(op0, 0u);
    ASSERT_GT(op1, 0u);
    uint64_t BW[TOTAL_MEM_TYPES] = {7, 7, 7};  // cleared first
    ASSERT_EQ(kesu_hal_calc_bw(&t.ch.op, -1, BW), HAL_SUCCESS);
    EXPECT_EQ(BW[MEMORY_TYPE_DDR], op0);
    EXPECT_EQ(BW[MEMORY_TYPE_TCM], op1);
    EXPECT_EQ(BW[MEMORY_TYPE_UBUF_SB], 0u);
    ASSERT_EQ(kesu_hal_calc_bw(&t.ch.op, 1, BW), HAL_SUCCESS);
    EXPECT_EQ(BW[MEMORY_TYPE_DDR], 0u);
    EXPECT_EQ(BW[MEMORY_TYPE_TCM], op1);
    ASSERT_EQ(kesu_hal_calc_bw(&t.ch.op, 0, BW), HAL_SUCCESS);
    EXPECT_EQ(BW[MEMORY_TYPE_DDR], op0);
    EXPECT_EQ(BW[MEMORY_TYPE_TCM], 0u);
    // Past the op list: nothing, and success.
    ASSERT_EQ(kesu_hal_calc_bw(&t.ch.op, 2, BW), HAL_SUCCESS);
    EXPECT_EQ(BW[0] + BW[1] + BW[2], 0u);
    // The byte pass raises no events and leaves the node-information bits alone.
    t.ch.op.hal_ctx_ptr = &ctx;
    ASSERT_EQ(kesu_hal_calc_bw(&t.ch.op, -1, BW), HAL_SUCCESS);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(t.ch.entries[0].node_info_sent, 0);
}

// The same nodes counted through the offline path's op handle and through the
// online chain give the same bytes, per memory type.
TEST_F(EstimatorWalk, BytesAgreeWithTheOfflineOpHandle) {
    TwoOps t;
    const uint8_t repeat = 2;
    ASSERT_EQ(hw_cfg_set_repeat_cnt(t.ch.cfg(1), &repeat), ::HAL_SUCCESS);
    t.ch.entries[0].offset_mem_type = MEMORY_TYPE_TCM;  // bias bytes of op 0 go to TCM
    kesu_hal_client_op_list off{};
    off.job_set = t.ch.op.job_set;
    off.num_jobs = 2;
    off.mem_types = 1u << 3;
    uint64_t want[TOTAL_MEM_TYPES] = {}, got[TOTAL_MEM_TYPES] = {};
    ASSERT_EQ(kesu_hal_op_calc_bw(&off, want), ::HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_calc_bw(&t.ch.op, 0, got), HAL_SUCCESS);
    ASSERT_GT(want[MEMORY_TYPE_TCM], 0u);
    for (uint32_t i = 0; i < TOTAL_MEM_TYPES; i++) EXPECT_EQ(got[i], want[i]) << i;
}

TEST_F(EstimatorWalk, RepeatsCountActivationsEveryTimeAndWeightsUnlessKept) {
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        Chain ch(1);
        matrix_node(ch.cfg(0), GEMM_V2_OP, 4, 16, 8);
        const uint8_t three = 3;
        ASSERT_EQ(hw_cfg_set_repeat_cnt(ch.cfg(0), &three), ::HAL_SUCCESS);
        hw_cfg_set_rpt_wgt_reuse(ch.cfg(0), keep ? 1 : 0);
        ch.cut({1});
        ch.entries_of({1});
        uint64_t BW[TOTAL_MEM_TYPES] = {};
        ASSERT_EQ(kesu_hal_calc_bw(&ch.op, -1, BW), HAL_SUCCESS);
        // 4 x 64 input bytes (4 x 16), 4 x 32 output bytes (4 x 8), and the
        // 8 x 16 weight bytes with the 8 x 4 bias bytes a GEMM node always counts.
        EXPECT_EQ(BW[MEMORY_TYPE_DDR], 4u * 64u + 4u * 32u + (keep ? 1u : 4u) * (128u + 32u));
    }
}

TEST_F(EstimatorWalk, SoftwareJobSetsAreCountedOffAndSkipped) {
    Chain ch(3);
    for (uint32_t i = 0; i < 3; i++) matrix_node(ch.cfg(i), GEMM_V2_OP, 2, 16, 8);
    ch.cut({2, 1});
    // A software set of one job between the two hardware sets.
    kesu_hal_job_set_t sw{};
    sw.job_list_type = 1;
    sw.num_jobs = 1;
    sw.next = &ch.sets[1];
    ch.sets[0].next = &sw;
    ch.entries_of({4});
    ch.op.hal_ctx_ptr = &ctx;
    uint64_t BW[TOTAL_MEM_TYPES] = {};
    ASSERT_EQ(kesu_hal_calc_bw(&ch.op, -1, BW), HAL_SUCCESS);
    EXPECT_EQ(BW[MEMORY_TYPE_DDR], 3u * plain_bytes(ch.cfg(0)));
    const float util[3] = {0.5f, 0.5f, 0.5f};
    uint64_t cyc3[3][2] = {};
    ASSERT_EQ(kesu_hal_calc_cycle(&ch.op, -1, util, cyc3, cyc), HAL_SUCCESS);
    EXPECT_EQ(cyc3[0][0], 3u * node_cycles(ch.cfg(0), false, 0.5f));
    std::vector<uint16_t> idx;
    for (const Event &e : events)
        if (e.id == HAL_EVENT_KESU_NODE_INFO) idx.push_back(e.node.node_idx);
    EXPECT_EQ(idx, (std::vector<uint16_t>{0, 1, 2}));
}

TEST_F(EstimatorWalk, CyclesGoToTheMemoryClassAndCoreAtTheOpsBusRow) {
    TwoOps t;
    // The second GEMM node is pinned to core id 2.
    hw_cfg_set_core_sel_affinity(t.ch.cfg(1), KESU_CORE_1, 1);
    const float util[3] = {0.4f, 0.8f, 0.0f};
    uint64_t c[3][2];
    std::memset(c, 0xff, sizeof(c));  // cleared first
    ASSERT_EQ(kesu_hal_calc_cycle(&t.ch.op, -1, util, c, cyc), HAL_SUCCESS);
    const uint64_t n0 = node_cycles(t.ch.cfg(0), false, 0.4f);
    const uint64_t n1 = node_cycles(t.ch.cfg(1), false, 0.4f);
    const uint64_t n2 = node_cycles(t.ch.cfg(2), true, 0.8f);
    ASSERT_GT(n0 * n1 * n2, 0u);
    EXPECT_EQ(c[0][0], n0);
    EXPECT_EQ(c[0][1], n1);
    EXPECT_EQ(c[1][0], n2);
    EXPECT_EQ(c[1][1], 0u);
    EXPECT_EQ(c[2][0] + c[2][1], 0u);
    // The TCM op's row differs from the default row: its estimate does too.
    EXPECT_NE(n2, node_cycles(t.ch.cfg(2), false, 0.8f));
    // One op alone.
    ASSERT_EQ(kesu_hal_calc_cycle(&t.ch.op, 1, util, c, cyc), HAL_SUCCESS);
    EXPECT_EQ(c[0][0] + c[0][1], 0u);
    EXPECT_EQ(c[1][0], n2);
}

TEST_F(EstimatorWalk, NodeEventsOncePerOpClockEventsEveryNode) {
    TwoOps t;
    hw_cfg_set_loopback_params(t.ch.cfg(0), 1, 1, 0);
    t.ch.op.hal_ctx_ptr = &ctx;
    const float util[3] = {0.4f, 0.8f, 0.0f};
    uint64_t c[3][2];
    ASSERT_EQ(kesu_hal_calc_cycle(&t.ch.op, -1, util, c, cyc), HAL_SUCCESS);
    // Per node: 4096 then 4097.
    ASSERT_EQ(events.size(), 6u);
    const uint32_t ids[] = {4096, 4097, 4096, 4097, 4096, 4097};
    for (size_t i = 0; i < 6; i++) EXPECT_EQ(events[i].id, ids[i]) << i;

    const hal_event_kesu_node_info_t &a = events[0].node, &b = events[2].node, &e = events[4].node;
    EXPECT_EQ(a.layer_index, 4);
    EXPECT_EQ(a.node_idx, 0);
    EXPECT_EQ(a.total_nodes, 2);
    EXPECT_EQ(a.linked_list_id, 11);
    EXPECT_EQ(a.is_linked_to_prev_op, 0);  // first node of the op's first set, job index 0
    EXPECT_EQ(a.loopback, 1);
    EXPECT_EQ(a.in_mem_type + a.wgt_mem_type + a.out_mem_type, 0);
    EXPECT_EQ(a.info_type, 1);
    EXPECT_EQ(a.N, 4u);
    EXPECT_EQ(a.M, 8u);
    EXPECT_EQ(a.K, 16u);
    EXPECT_EQ(b.node_idx, 1);
    EXPECT_EQ(b.linked_list_id, 12);
    EXPECT_EQ(b.is_linked_to_prev_op, 0);  // first node of its job set
    EXPECT_EQ(b.bias, 1);
    EXPECT_EQ(e.layer_index, 9);
    EXPECT_EQ(e.node_idx, 0);
    EXPECT_EQ(e.total_nodes, 1);
    EXPECT_EQ(e.is_linked_to_prev_op, 1);  // the op starts inside a job set
    EXPECT_EQ(e.in_mem_type & e.wgt_mem_type & e.out_mem_type, 1);

    const hal_event_offline_clk_bw_calc_info_t &k0 = events[1].clk, &k2 = events[5].clk;
    EXPECT_EQ(k0.layer_index, 4);
    EXPECT_EQ(k0.node_idx, 0);
    EXPECT_EQ(k0.total_nodes + k0.linked_list_id, 0);
    EXPECT_FLOAT_EQ(k0.rd_only_bus_utilization, 0.4f);
    EXPECT_FLOAT_EQ(k0.wr_only_bus_utilization, 0.4f);
    EXPECT_FLOAT_EQ(k0.concurrent_rd_utilization, 0.25f);
    EXPECT_FLOAT_EQ(k0.concurrent_wr_utilization, 0.25f);
    EXPECT_EQ(k0.msf_transaction_size_bytes, 256);
    EXPECT_EQ(k0.msf_rd_delay_cycles, 100);
    EXPECT_EQ(k0.msf_done_delay_cycles, 100);
    EXPECT_EQ(k0.kesu_core_cycles, node_cycles(t.ch.cfg(0), false, 0.4f));
    uint64_t b0[TOTAL_MEM_TYPES] = {};
    ASSERT_EQ(kesu_hal_get_bw_mem_types(&t.ch.rec(0), 0, b0, 1), ::HAL_SUCCESS);
    EXPECT_EQ(k0.bw_cycles[0], b0[0]);
    EXPECT_EQ(k0.bw_cycles[1], 0u);
    EXPECT_EQ(k2.layer_index, 9);
    EXPECT_FLOAT_EQ(k2.concurrent_rd_utilization, 0.25f);
    EXPECT_FLOAT_EQ(k2.concurrent_wr_utilization, 0.125f);
    EXPECT_EQ(k2.msf_transaction_size_bytes, 128);
    EXPECT_EQ(k2.msf_rd_delay_cycles, 30);
    EXPECT_EQ(k2.bw_cycles[0], 0u);
    EXPECT_EQ(k2.bw_cycles[1], plain_bytes(t.ch.cfg(2)));
    EXPECT_EQ(t.ch.entries[0].node_info_sent, 1);
    EXPECT_EQ(t.ch.entries[1].node_info_sent, 1);

    // Again: only the clock events.
    events.clear();
    ASSERT_EQ(kesu_hal_calc_cycle(&t.ch.op, -1, util, c, cyc), HAL_SUCCESS);
    ASSERT_EQ(events.size(), 3u);
    for (const Event &ev : events) EXPECT_EQ(ev.id, 4097u);
}

TEST_F(EstimatorWalk, NodeInformationIsSentPerOpNotPerChain) {
    TwoOps t;
    t.ch.op.hal_ctx_ptr = &ctx;
    const float util[3] = {0.5f, 0.5f, 0.5f};
    uint64_t c[3][2];
    ASSERT_EQ(kesu_hal_calc_cycle(&t.ch.op, 1, util, c, cyc), HAL_SUCCESS);
    EXPECT_EQ(t.ch.entries[0].node_info_sent, 0);
    EXPECT_EQ(t.ch.entries[1].node_info_sent, 1);
    events.clear();
    ASSERT_EQ(kesu_hal_calc_cycle(&t.ch.op, -1, util, c, cyc), HAL_SUCCESS);
    int node_events = 0;
    for (const Event &e : events) node_events += e.id == 4096u;
    EXPECT_EQ(node_events, 2);  // the two nodes of op 0 only
}

TEST_F(EstimatorWalk, UncoveredOperationTypesAreRefusedAfterEarlierNodesCount) {
    for (const uint32_t bad : {(uint32_t)CONV_DEPTHWISE_OP, 0u, 21u}) {
        SCOPED_TRACE(bad);
        Chain ch(2);
        matrix_node(ch.cfg(0), GEMM_V2_OP, 4, 16, 8);
        kesu_hw_cfg_init(ch.cfg(1), 1);
        kesu_cfg_field_set(ch.cfg(1), KESU_CFG_operationType, bad);
        ch.cut({2});
        ch.entries_of({2});
        const float util[3] = {0.5f, 0.5f, 0.5f};
        uint64_t c[3][2];
        const std::string out = out_of([&] { EXPECT_EQ(kesu_hal_calc_cycle(&ch.op, -1, util, c, cyc), HAL_FAIL); });
        EXPECT_NE(out.find("ERR Invalid opType " + std::to_string(bad)), std::string::npos) << out;
        EXPECT_EQ(c[0][0], node_cycles(ch.cfg(0), false, 0.5f));
        EXPECT_EQ(ch.entries[0].node_info_sent, 0);
        // Bytes do not depend on the node's family.
        uint64_t BW[TOTAL_MEM_TYPES];
        EXPECT_EQ(kesu_hal_calc_bw(&ch.op, -1, BW), HAL_SUCCESS);
    }
}

TEST_F(EstimatorWalk, MissingPiecesAreRefused) {
    TwoOps t;
    const float util[3] = {0.5f, 0.5f, 0.5f};
    uint64_t c[3][2];
    uint64_t BW[TOTAL_MEM_TYPES];
    const std::string out = out_of([&] {
        EXPECT_EQ(kesu_hal_calc_bw(&t.ch.op, -1, nullptr), HAL_FAIL);
        EXPECT_EQ(kesu_hal_calc_cycle(&t.ch.op, -1, util, nullptr, cyc), HAL_FAIL);
        EXPECT_EQ(kesu_hal_calc_cycle(&t.ch.op, -1, util, c, nullptr), HAL_FAIL);
        EXPECT_EQ(kesu_hal_calc_cycle(&t.ch.op, -1, nullptr, c, cyc), HAL_FAIL);
        EXPECT_EQ(kesu_hal_calc_cycle(nullptr, -1, util, c, cyc), HAL_FAIL);
        EXPECT_EQ(kesu_hal_calc_cycle_bw(&t.ch.op, -1, util, c, BW, (call_type_t)2, cyc), HAL_FAIL);
    });
    EXPECT_NE(out.find("ERR "), std::string::npos);
    // A chain without ops has nothing to count.
    kesu_hal_cfg empty{};
    EXPECT_EQ(kesu_hal_calc_bw(&empty, -1, BW), HAL_SUCCESS);
    EXPECT_EQ(kesu_hal_calc_cycle(&empty, -1, util, c, nullptr), HAL_SUCCESS);
    // A per-node record missing inside a job set.
    t.ch.rec(1).next_virt_addr_info_ptr = nullptr;
    t.ch.entries[0].num_jobs = 3;  // claims a node past the chain's end
    const std::string out2 = out_of([&] { EXPECT_EQ(kesu_hal_calc_bw(&t.ch.op, 0, BW), HAL_FAIL); });
    EXPECT_NE(out2.find("ERR "), std::string::npos);
}

}  // namespace
}  // namespace hal_legacy::v6_test

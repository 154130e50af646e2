// LSTM and GRU layouts beyond one node per sub-operation: the repeat list
// (per-step rows at every node group, the count of steps), the multi-sequence
// GEMM option with its process scratch, sub-operations of several nodes laid
// out from their records (in the two-job-set layout and through the step
// loop), and the scratch-buffer flags.
#include <gtest/gtest.h>

#include "hal_test_util.h"
#include "kesu_hal_recurrent.h"
#include "recurrent_fixture.h"

namespace {

using namespace recurrent_fixture;
namespace fake = kesu_fake_driver;

class HalRecurrentLayout : public FakeDriverTest {};

uint32_t n_in(bool gru) { return gru ? 7 : 9; }
uint32_t n_out(bool gru) { return gru ? 4 : 3; }

// Repeat list of 4 steps in two node groups of 2 steps each (by repetition),
// LSTM and GRU, stateful or not: every group gets the rows of its first step.
TEST_F(HalRecurrentLayout, RepeatListAppliesThePerStepRowsAtEveryNodeGroup) {
    for (bool gru : {false, true}) {
        for (bool stateful : {false, true}) {
            SCOPED_TRACE(testing::Message() << (gru ? "GRU" : "LSTM") << (stateful ? " stateful" : ""));
            fake::reset();
            RecSpec s;
            s.gru = gru;
            s.num_seq = 4;
            s.rpt_ll = true;
            s.stateful = stateful;
            s.group_repeat = {1, 1};
            mw::HalSpec hal;
            hal.ops.push_back(recurrent_op(s));
            Harness h;
            h.build_all(hal);
            if (HasFatalFailure()) return;
            kesu_hal_client_op_list *op = h.ops[0];
            Buffers b(n_in(gru), n_out(gru));
            ASSERT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
            auto nodes = nodes_of(op);
            const uint32_t n = s.num_nodes, group = gru ? 10 : 9;
            ASSERT_EQ(nodes.size(), 2u * group);
            // Stateful: step 0 reads the h the previous run left in the last
            // step's slot; otherwise the initial h (and c).
            const uint32_t h0 = stateful ? b.o(0) + 3 * n : b.i(gru ? 5 : 6);
            const uint32_t t_of_group[2] = {0, 2};
            for (uint32_t g = 0; g < 2; g++) {
                SCOPED_TRACE(testing::Message() << "group " << g);
                const uint32_t t = t_of_group[g];
                auto rows = gru ? gru_rows(b, n, s.num_input, t, h0, false)
                                : lstm_rows(b, n, s.num_input, t, h0, stateful ? b.i(5) : b.i(7), false);
                expect_group(nodes, g * group, core_of(s), 0, rows);
            }
            if (stateful) {
                // The initialisation jobs write the slot that step 0 reads.
                auto *init = gru ? static_cast<kesu_hal_gru_ctx *>(op->op_info)->init_jobset
                                 : static_cast<kesu_hal_lstm_ctx *>(op->op_info)->init_jobset;
                ASSERT_NE(init, nullptr);
                EXPECT_EQ(init->virt_addrs->outputAddr, h0);
            }
            // One job set: one synchronous run, whatever the layout (after
            // the initialisation jobs of a GRU that is not stateful).
            ASSERT_EQ(kesu_hal_op_commit(op), HAL_SUCCESS);
            ASSERT_EQ(kesu_hal_process(op, nullptr), HAL_SUCCESS);
            EXPECT_EQ(fake::count(fake::Service::kExecuteSync), gru && !stateful ? 2u : 1u);
        }
    }
}

// Node groups that cover more or fewer steps than the layer has, or nodes that
// end inside a group, are refused before any address moves.
TEST_F(HalRecurrentLayout, RepeatListStepCountMustMatch) {
    struct Case {
        std::vector<uint8_t> groups;
        uint16_t num_seq;
        const char *text;
    } cases[] = {
        {{0, 1, 1}, 4, "Invalide state curr_seq_num 5 num_seq = 4"},
        {{0, 1}, 4, "Invalide state curr_seq_num 3 num_seq = 4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        fake::reset();
        RecSpec s;
        s.num_seq = c.num_seq;
        s.rpt_ll = true;
        s.group_repeat = c.groups;
        mw::HalSpec hal;
        hal.ops.push_back(recurrent_op(s));
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        Buffers b(9, 3);
        std::vector<uint32_t> before;
        for (auto *nd : nodes_of(h.ops[0])) before.push_back(nd->inputAddr);
        const std::string out = capture_stdout([&] { EXPECT_EQ(kesu_hal_op_set_io(h.ops[0], &b.ins, &b.outs), HAL_FAIL); });
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        std::vector<uint32_t> after;
        for (auto *nd : nodes_of(h.ops[0])) after.push_back(nd->inputAddr);
        EXPECT_EQ(before, after) << "nothing moved";
    }
    // A group cut short by the end of the nodes.
    RecSpec s;
    s.num_seq = 2;
    s.rpt_ll = true;
    s.group_repeat = {0, 0};
    mw::HalOpSpec spec = recurrent_op(s);
    spec.cfgs.pop_back();
    spec.nodes_per_list = {17};
    mw::HalSpec hal;
    hal.ops.push_back(spec);
    Harness h;
    h.build_all(hal);
    if (HasFatalFailure()) return;
    Buffers b(9, 3);
    const std::string out = capture_stdout([&] { EXPECT_EQ(kesu_hal_op_set_io(h.ops[0], &b.ins, &b.outs), HAL_FAIL); });
    EXPECT_NE(out.find("ends inside the node group"), std::string::npos) << out;
}

// The multi-sequence option: the input product of all 3 steps (a GEMM of two
// nodes) is bound onto x and the process scratch; each step's nodes read their
// product from the scratch.
TEST_F(HalRecurrentLayout, MultiSequenceOptionReadsEachStepsProductFromTheScratch) {
    for (bool gru : {false, true}) {
        SCOPED_TRACE(gru ? "GRU" : "LSTM");
        fake::reset();
        RecSpec s;
        s.gru = gru;
        s.num_seq = 3;
        s.rpt_ll = true;
        s.opt = true;
        s.core = core_of(s);
        s.core[0] = 2;
        s.group_repeat = {0, 0, 0};
        mw::HalSpec hal;
        hal.ops.push_back(recurrent_op(s));
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        kesu_hal_client_op_list *op = h.ops[0];
        const uint32_t scratch = gru ? 6 : 8;
        {
            Buffers none(scratch, n_out(gru));  // no scratch buffer
            const std::string out =
                capture_stdout([&] { EXPECT_EQ(kesu_hal_op_set_io(op, &none.ins, &none.outs), HAL_FAIL); });
            EXPECT_NE(out.find("Process scratch memory is not provided"), std::string::npos) << out;
        }
        Buffers b(n_in(gru), n_out(gru));
        ASSERT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
        auto nodes = nodes_of(op);
        const uint32_t group = gru ? 9 : 8;
        ASSERT_EQ(nodes.size(), 2u + 3 * group);
        for (uint32_t i = 0; i < 2; i++) {
            EXPECT_EQ(nodes[i]->inputAddr, b.i(0) + sub_node_offset(0, i));
            EXPECT_EQ(nodes[i]->weightAddr, b.i(1));
            EXPECT_EQ(nodes[i]->outputAddr, b.i(scratch) + sub_node_offset(0, i));
        }
        const uint32_t n = s.num_nodes;
        const uint32_t h0 = b.i(gru ? 5 : 6);
        for (uint32_t t = 0; t < 3; t++) {
            SCOPED_TRACE(testing::Message() << "step " << t);
            auto rows = gru ? gru_rows(b, n, s.num_input, t, h0, true)
                            : lstm_rows(b, n, s.num_input, t, h0, b.i(7), true);
            expect_group(nodes, 2 + t * group, s.core, 1, rows);
        }
    }
}

TEST_F(HalRecurrentLayout, MultiSequenceOptionWithoutRepeatListIsRefused) {
    RecSpec s;
    s.num_seq = 2;
    s.opt = true;
    mw::HalSpec hal;
    mw::HalOpSpec spec = recurrent_op(s);
    hal.ops.push_back(spec);
    Harness h;
    h.build(hal);
    if (HasFatalFailure()) return;
    kesu_hal_client_op_list *op = nullptr;
    const std::string out = capture_stdout([&] { EXPECT_EQ(h.init_op(0, &op), HAL_UNSUPPORTED_FEATURE); });
    EXPECT_NE(out.find("needs the repeat-list layout"), std::string::npos) << out;
}

// Sub-operations of several nodes in the two-job-set layout: the x product
// (GEMM, 2 nodes), the first element-wise sub-operation (3 nodes) and the h
// output (2 nodes) keep their record-given layout at binding, in the second
// job set's copy, and through every step of the loop.
TEST_F(HalRecurrentLayout, SubOperationsOfSeveralNodesKeepTheirLayoutThroughTheSteps) {
    for (bool gru : {false, true}) {
        SCOPED_TRACE(gru ? "GRU" : "LSTM");
        fake::reset();
        RecSpec s;
        s.gru = gru;
        s.num_seq = 3;
        s.direction = true;  // steps from the last time position to the first
        s.core = core_of(s);
        s.core[0] = 2;
        s.core[2] = 3;
        s.core[gru ? 9 : 8] = 2;
        mw::HalSpec hal;
        hal.ops.push_back(recurrent_op(s));
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        kesu_hal_client_op_list *op = h.ops[0];
        const uint32_t group = gru ? 14 : 13;
        EXPECT_EQ(op->num_jobs, 2 * group);
        Buffers b(n_in(gru), n_out(gru));
        ASSERT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
        auto nodes = nodes_of(op);
        const uint32_t n = s.num_nodes;
        const uint32_t h0 = b.i(gru ? 5 : 6);
        auto rows = gru ? gru_rows(b, n, s.num_input, 0, h0, false) : lstm_rows(b, n, s.num_input, 0, h0, b.i(7), false);
        if (gru) {
            // The two-job-set layout's step-0 rows of the GRU keep the gate
            // sums in the W product (the repeat list keeps them in the R product).
            const uint32_t Q = b.o(1), R = b.o(2);
            rows[2] = {Q, R, Q}, rows[3] = {R + 8 * n, Q + 2 * n, R + 8 * n};
            rows[4] = {Q + 8 * n, R + 8 * n, Q + 8 * n}, rows[5] = {b.o(3), Q, b.o(3)};
            rows[6] = {b.o(3), Q + 8 * n, b.o(3)}, rows[7] = {Q + 8 * n, Q, Q + 8 * n};
            rows[8] = {Q + 8 * n, b.o(3), b.o(3)};
        }
        expect_group(nodes, 0, s.core, 0, rows);
        for (uint32_t k = 0; k < group; k++) {
            EXPECT_EQ(nodes[group + k]->inputAddr, nodes[k]->inputAddr) << "the second job set copies the first";
            EXPECT_EQ(nodes[group + k]->outputAddr, nodes[k]->outputAddr);
        }
        ASSERT_EQ(kesu_hal_op_commit(op), HAL_SUCCESS);

        // Each step as the accelerator sees it: both x nodes and both h nodes.
        const uint32_t h_at = group - 2;  // the h sub-operation's first node
        struct Seen {
            uint32_t x[2], h_out[2], h_in;
        };
        std::vector<Seen> seen;
        fake::on_execute([&](const kesu_cmd_execute_job_info_t *job) {
            std::vector<const kesu_config_virt_addr_info_t *> v;
            for (auto *p = job->virt_addr_info_head_ptr; p && v.size() < group; p = p->next_virt_addr_info_ptr)
                v.push_back(p);
            if (gru && job->opCount == 2) return;  // the GRU's initialisation jobs
            ASSERT_EQ(v.size(), group);
            EXPECT_EQ(hw_cfg_get_in_addr(v[1]->config_ptr), v[1]->inputAddr) << "configuration re-aimed too";
            EXPECT_EQ(hw_cfg_get_out_addr(v[h_at + 1]->config_ptr), v[h_at + 1]->outputAddr);
            seen.push_back({{v[0]->inputAddr, v[1]->inputAddr},
                            {v[h_at]->outputAddr, v[h_at + 1]->outputAddr},
                            v[2]->inputAddr});
        });
        ASSERT_EQ(kesu_hal_process(op, nullptr), HAL_SUCCESS);
        ASSERT_EQ(seen.size(), 3u);
        for (uint32_t i = 0; i < 3; i++) {
            SCOPED_TRACE(testing::Message() << "step " << i);
            const uint32_t p = 2 - i;
            for (uint32_t k = 0; k < 2; k++) {
                EXPECT_EQ(seen[i].x[k], b.i(0) + p * s.num_input + sub_node_offset(0, k));
                EXPECT_EQ(seen[i].h_out[k], b.o(0) + p * n + kStride * k);
            }
            EXPECT_EQ(seen[i].h_in, i == 0 ? h0 : b.o(0) + (p + 1) * n);
        }
        nodes = nodes_of(op);
        EXPECT_EQ(nodes[1]->inputAddr, b.i(0) + sub_node_offset(0, 1)) << "step-0 addresses restored";
        EXPECT_EQ(nodes[h_at + 1]->outputAddr, b.o(0) + kStride);
    }
}

// A sub-operation of several nodes needs its record, of its own kind.
TEST_F(HalRecurrentLayout, MissingOrWrongSubOperationRecordIsRefused) {
    RecSpec s;
    s.num_seq = 1;
    s.sets = 1;
    s.core = core_of(s);
    s.core[0] = 2;
    s.core[3] = 2;
    struct Case {
        std::vector<std::vector<uint8_t>> records;
        const char *text;
    } cases[] = {
        {{sub_record(3, 2)}, "no record for sub-operation 0"},
        {{sub_record(0, 2), sub_record(3, 2)}, "sub-operation 3 needs a element-wise record"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        s.core_records = c.records;
        s.records_given = true;
        mw::HalSpec hal;
        hal.ops.push_back(recurrent_op(s));
        Harness h;
        h.build(hal);
        if (HasFatalFailure()) return;
        kesu_hal_client_op_list *op = nullptr;
        const std::string out = capture_stdout([&] { EXPECT_EQ(h.init_op(0, &op), HAL_FAIL); });
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
}

// Stateful initialisation sub-operations of several nodes are laid out from
// the records after the core records and rebound as a whole.
TEST_F(HalRecurrentLayout, InitialisationSubOperationsOfSeveralNodes) {
    RecSpec s;
    s.num_seq = 2;
    s.stateful = true;
    s.init = {2, 1};
    mw::HalSpec hal;
    hal.ops.push_back(recurrent_op(s));
    Harness h;
    h.build_all(hal);
    if (HasFatalFailure()) return;
    kesu_hal_client_op_list *op = h.ops[0];
    auto *ctx = static_cast<kesu_hal_lstm_ctx *>(op->op_info);
    ASSERT_NE(ctx->init_jobset, nullptr);
    EXPECT_EQ(ctx->init_jobset->num_jobs, 3u);
    Buffers b(9, 3);
    ASSERT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
    kesu_config_virt_addr_info_t *i0 = ctx->init_jobset->virt_addrs, *i1 = i0->next_virt_addr_info_ptr,
                                  *i2 = i1->next_virt_addr_info_ptr;
    const uint32_t slot = b.o(0) + s.num_nodes;  // the last step's h
    EXPECT_EQ(i0->inputAddr, b.i(6));
    EXPECT_EQ(i0->outputAddr, slot);
    EXPECT_EQ(i1->inputAddr, b.i(6) + kStride);
    EXPECT_EQ(i1->outputAddr, slot + kStride);
    EXPECT_EQ(i2->inputAddr, b.i(7));
    EXPECT_EQ(i2->outputAddr, b.i(5));
}

// ---- Scratch-buffer flags ---------------------------------------------------------

// The flag bits of the op's inputs and outputs, unified buffer in use.
void set_ubuf(RecSpec *s, uint16_t in_bits, uint8_t out_bits) {
    s->ubuf_bits[0] = (uint8_t)in_bits;
    s->ubuf_bits[1] = (uint8_t)(((in_bits >> 8) & 0xF) | ((out_bits & 0xF) << 4));
    s->ubuf_bits[2] = (uint8_t)(((out_bits >> 4) & 0xF) | (1u << 4));  // ubuf layer type 1
}

struct Flags {
    uint32_t in, wgt, out;
};
Flags flags_of(const kesu_config_virt_addr_info_t *n) {
    return {field(n->config_ptr, KESU_CFG_scratch_buf_rd_en), field(n->config_ptr, KESU_CFG_scratch_buf_wgt_rd_en),
            field(n->config_ptr, KESU_CFG_scratch_buf_wr_en)};
}

TEST_F(HalRecurrentLayout, ScratchFlagsFollowEachSubOperationsBuffers) {
    // in bits: 0 (x), 5 (LSTM cell state), 8 (LSTM product scratch); out bit 1 (W product).
    const uint16_t in_bits = (1u << 0) | (1u << 5) | (1u << 8);
    // LSTM sub-operations, by the buffers they read and write.
    const Flags lstm[9] = {{1, 0, 1}, {1, 0, 0}, {1, 0, 1}, {1, 0, 1}, {1, 1, 0},
                           {1, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
    // With the option (and out bit 1 clear) the step reads its product from the scratch.
    const Flags lstm_opt[9] = {{1, 0, 1}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0},
                               {0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 0, 0}};
    const Flags gru[10] = {{1, 0, 1}, {1, 0, 0}, {1, 0, 1}, {0, 1, 0}, {1, 1, 1},
                           {0, 1, 0}, {0, 1, 0}, {1, 1, 1}, {1, 0, 0}, {0, 0, 0}};
    struct Case {
        bool gru, opt;
        uint8_t out_bits;
        const Flags *want;
    } cases[] = {{false, false, 1u << 1, lstm}, {false, true, 0, lstm_opt}, {true, false, 1u << 1, gru}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.gru ? "GRU" : "LSTM") << (c.opt ? " option" : ""));
        fake::reset();
        RecSpec s;
        s.gru = c.gru;
        s.num_seq = 2;
        s.rpt_ll = true;
        s.opt = c.opt;
        s.core = core_of(s);
        s.core[4] = 2;  // flags reach every node of a sub-operation
        s.group_repeat = {0, 0};
        set_ubuf(&s, in_bits, c.out_bits);
        mw::HalSpec hal;
        hal.ops.push_back(recurrent_op(s));
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        auto nodes = nodes_of(h.ops[0]);
        uint32_t at = 0;
        if (c.opt) {
            const Flags f = flags_of(nodes[at++]);
            EXPECT_EQ(f.out, 1u) << "the input product is written to the scratch (input bit 8)";
        }
        for (uint32_t g = 0; g < 2; g++) {
            for (uint32_t k = c.opt ? 1 : 0; k < s.core.size(); k++) {
                for (uint32_t i = 0; i < s.core[k]; i++, at++) {
                    SCOPED_TRACE(testing::Message() << "group " << g << " sub-operation " << k << " node " << i);
                    const Flags f = flags_of(nodes[at]);
                    EXPECT_EQ(f.in, c.want[k].in);
                    EXPECT_EQ(f.wgt, c.want[k].wgt);
                    EXPECT_EQ(f.out, c.want[k].out);
                    EXPECT_EQ(field(nodes[at]->config_ptr, KESU_CFG_affinity), 1u);
                }
            }
        }
        EXPECT_EQ(at, nodes.size());
        EXPECT_TRUE(hw_cfg_is_full_offload_set(nodes[0]->config_ptr));
    }
}

// A stateful layer's initialisation copies read the initial state's flag once
// an initial state is bound, the flag of the state they write before.
TEST_F(HalRecurrentLayout, InitialisationFlagsFollowTheBoundInitialState) {
    RecSpec s;
    s.num_seq = 1;
    s.sets = 1;
    s.stateful = true;
    set_ubuf(&s, (1u << 5) | (1u << 6), 1u << 0);  // cell state, initial h, h output
    mw::HalSpec hal;
    hal.ops.push_back(recurrent_op(s));
    Harness h;
    h.build_all(hal);
    if (HasFatalFailure()) return;
    kesu_hal_client_op_list *op = h.ops[0];
    auto *ctx = static_cast<kesu_hal_lstm_ctx *>(op->op_info);
    ASSERT_NE(ctx->init_jobset, nullptr);
    kesu_config_virt_addr_info_t *i0 = ctx->init_jobset->virt_addrs, *i1 = i0->next_virt_addr_info_ptr;
    // No initial state: sub-operation 0 reads and writes the h slot (output bit
    // 0), sub-operation 1 the cell state (input bit 5).
    EXPECT_EQ(flags_of(i0).in, 1u);
    EXPECT_EQ(flags_of(i0).out, 1u);
    EXPECT_EQ(flags_of(i1).in, 1u);
    EXPECT_EQ(flags_of(i1).out, 1u);
    // Initial h bound (input bit 6 set), initial c bound (input bit 7 clear).
    Buffers b(9, 3);
    ASSERT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
    EXPECT_EQ(flags_of(i0).in, 1u);
    EXPECT_EQ(flags_of(i1).in, 0u) << "reads the initial c, not in the scratch";
    EXPECT_EQ(flags_of(i1).out, 1u);
}

}  // namespace

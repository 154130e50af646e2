// The time-step order of the recurrent layouts against `direction`, and the
// state the first step of a stateful layer reads: for each layout, direction
// and cell, the steps as the accelerator runs them after a reset.
#include <gtest/gtest.h>

#include "hal_test_util.h"
#include "kesu_hal_recurrent.h"
#include "recurrent_fixture.h"

namespace {

using namespace recurrent_fixture;
namespace fake = kesu_fake_driver;

class HalRecurrentDirection : public FakeDriverTest {};

struct Case {
    bool gru, rpt_ll, direction, stateful;
};

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (bool gru : {false, true})
        for (bool rpt_ll : {false, true})
            for (bool direction : {false, true})
                for (bool stateful : {false, true}) cases.push_back({gru, rpt_ll, direction, stateful});
    return cases;
}

RecSpec spec_of(const Case &c) {
    RecSpec s;
    s.gru = c.gru;
    s.num_seq = 4;
    s.rpt_ll = c.rpt_ll;
    s.direction = c.direction;
    s.stateful = c.stateful;
    if (c.rpt_ll) s.group_repeat = {0, 0, 0, 0};  // one step per node group: every step's nodes visible
    return s;
}

// Forward layers run their steps from the first to the last in both layouts,
// reverse layers from the last to the first over the two job sets; the repeat
// list, whose node groups only step forward, refuses a reverse layer. A
// stateful layer's first step reads the h slot its initialisation jobs wrote
// (and the cell state they wrote, or the 32-bit state of the GRU), and its last
// step writes that slot again for the next run.
TEST_F(HalRecurrentDirection, StepOrderAndFirstStateFollowTheDirection) {
    for (const Case &c : all_cases()) {
        SCOPED_TRACE(testing::Message() << (c.gru ? "GRU" : "LSTM") << (c.rpt_ll ? " repeat list" : " two job sets")
                                        << (c.direction ? " reverse" : " forward")
                                        << (c.stateful ? " stateful" : ""));
        fake::reset();
        const RecSpec s = spec_of(c);
        mw::HalSpec hal;
        hal.ops.push_back(recurrent_op(s));
        Harness h;
        h.build(hal);
        if (HasFatalFailure()) return;
        kesu_hal_client_op_list *op = nullptr;
        if (c.rpt_ll && c.direction) {
            const std::string out = capture_stdout([&] { EXPECT_EQ(h.init_op(0, &op), HAL_UNSUPPORTED_FEATURE); });
            EXPECT_NE(out.find("cannot run as a repeat list"), std::string::npos) << out;
            continue;
        }
        ASSERT_EQ(h.init_op(0, &op), HAL_SUCCESS);
        Buffers b(c.gru ? 7 : 9, c.gru ? 4 : 3);
        ASSERT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_commit(op), HAL_SUCCESS);

        std::vector<std::vector<StepSeen>> jobs;
        // The addresses of a stateful layer's two initialisation nodes as
        // they ran: in and out of each.
        std::vector<uint32_t> init_nodes;
        uint32_t init_runs = 0, reset_runs = 0;
        fake::on_execute([&](const kesu_cmd_execute_job_info_t *job) {
            const kesu_config_virt_addr_info_t *n = job->virt_addr_info_head_ptr;
            EXPECT_EQ(hw_cfg_get_in_addr(n->config_ptr), n->inputAddr) << "configuration and record agree";
            if (job->opCount == 2 && c.stateful) {
                // A reset's initialisation jobs, at the start of the run
                // after it, over that run's buffers.
                EXPECT_TRUE(jobs.empty()) << "the initial state loaded before the steps";
                for (; n != nullptr && init_nodes.size() < 4; n = n->next_virt_addr_info_ptr) {
                    init_nodes.push_back((uint32_t)n->inputAddr);
                    init_nodes.push_back((uint32_t)n->outputAddr);
                }
                reset_runs++;
                return;
            }
            if (job->opCount == 2) {
                // A GRU that is not stateful loads its initial state before
                // its steps: the initial h into the 32-bit state they read.
                EXPECT_TRUE(c.gru && !c.stateful && jobs.empty());
                const kesu_config_virt_addr_info_t *second = n->next_virt_addr_info_ptr;
                EXPECT_EQ(n->inputAddr, b.i(5));
                ASSERT_NE(second, nullptr);
                EXPECT_EQ(second->inputAddr, b.i(5));
                EXPECT_EQ(second->outputAddr, b.o(3));
                init_runs++;
                return;
            }
            jobs.push_back(steps_in(n, s));
        });
        uint32_t h_first = b.i(c.gru ? 5 : 6), c_first = b.i(7);
        if (c.stateful) {
            const size_t execs = fake::count(fake::Service::kExecuteSync);
            ASSERT_EQ(kesu_hal_op_reset(op), HAL_SUCCESS);
            EXPECT_EQ(fake::count(fake::Service::kExecuteSync), execs) << "the reset itself runs nothing";
        }
        ASSERT_EQ(kesu_hal_process(op, nullptr), HAL_SUCCESS);
        if (c.stateful) {
            ASSERT_EQ(reset_runs, 1u);
            ASSERT_EQ(init_nodes.size(), 4u);
            // The slot a run starts from: the last step's forward, slot 0 reverse.
            h_first = init_nodes[1];
            EXPECT_EQ(h_first, b.o(0) + (c.direction ? 0u : 3u * s.num_nodes));
            EXPECT_EQ(init_nodes[0], b.i(c.gru ? 5 : 6));
            c_first = init_nodes[3];
            EXPECT_EQ(c_first, c.gru ? b.o(3) : b.i(5)) << "the state the steps read";
        }
        std::vector<StepSeen> steps;
        for (auto &j : jobs) steps.insert(steps.end(), j.begin(), j.end());
        EXPECT_EQ(jobs.size(), c.rpt_ll ? 1u : 4u) << "one job set per step, or the whole repeat list";
        expect_steps(steps, b, s, h_first, c_first);
        if (c.stateful && steps.size() == 4) {
            EXPECT_EQ(steps.back().h_out, h_first) << "the last step leaves the next run's state";
        }
        // A second run starts from the same state slot.
        jobs.clear();
        ASSERT_EQ(kesu_hal_process(op, nullptr), HAL_SUCCESS);
        steps.clear();
        for (auto &j : jobs) steps.insert(steps.end(), j.begin(), j.end());
        expect_steps(steps, b, s, h_first, c_first);
        EXPECT_EQ(init_runs, c.gru && !c.stateful ? 2u : 0u) << "the initial state loaded at every run";
        EXPECT_EQ(reset_runs, c.stateful ? 1u : 0u) << "a reset's initialisation jobs run once";
    }
}

// A one-step layer has a single h slot, so either direction runs it alike.
TEST_F(HalRecurrentDirection, OneStepLayerOfEitherDirection) {
    for (bool rpt_ll : {false, true}) {
        for (bool direction : {false, true}) {
            SCOPED_TRACE(testing::Message() << (rpt_ll ? "repeat list" : "job set") << (direction ? " reverse" : ""));
            fake::reset();
            RecSpec s = spec_of({false, rpt_ll, direction, true});
            s.num_seq = 1;
            s.sets = 1;
            s.group_repeat = {0};
            mw::HalSpec hal;
            hal.ops.push_back(recurrent_op(s));
            Harness h;
            h.build_all(hal);
            if (HasFatalFailure()) return;
            kesu_hal_client_op_list *op = h.ops[0];
            Buffers b(9, 3);
            ASSERT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
            auto *ctx = static_cast<kesu_hal_lstm_ctx *>(op->op_info);
            ASSERT_NE(ctx->init_jobset, nullptr);
            EXPECT_EQ(ctx->init_jobset->virt_addrs->outputAddr, b.o(0));
            EXPECT_EQ(nodes_of(op)[1]->inputAddr, b.o(0)) << "the step reads the slot the initialisation writes";
        }
    }
}

}  // namespace

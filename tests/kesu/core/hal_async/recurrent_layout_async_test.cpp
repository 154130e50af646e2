// Recurrent layouts through the job queue: a repeat list over two job sets,
// and the step loop with sub-operations of several nodes, each step seen by
// the accelerator at its own addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "hal_test_util.h"
#include "kesu_hal_recurrent.h"
#include "recurrent_fixture.h"

namespace {

using namespace recurrent_fixture;
namespace fake = kesu_fake_driver;

// Checks the addresses that queued recurrent jobs carry when the accelerator runs them, for repeat
// lists and for the step loop. Each test builds an operation from a RecSpec, binds buffers,
// commits, and installs a hook that copies node addresses under a mutex while process runs. Since
// jobs may be recorded in any order, the results are sorted or chained before they are compared
// with the expected time positions. The copies must be made inside the hook, because the loop
// re-aims the same nodes for later steps.
class HalRecurrentLayoutAsync : public FakeDriverTest {
protected:
    void TearDown() override {
        fake::wait_async_idle();
        FakeDriverTest::TearDown();
    }
};

// Repeat list of 4 steps over two job sets (one node group of 2 steps each).
mw::HalSpec two_set_repeat_list() {
    RecSpec s;
    s.num_seq = 4;
    s.rpt_ll = true;
    s.group_repeat = {1, 1};
    mw::HalOpSpec op = recurrent_op(s);
    // Splitting the nodes into two lists of nine produces the two job sets; the two submissions
    // counted in the test follow from this.
    op.nodes_per_list = {9, 9};
    mw::HalSpec hal;
    hal.ops.push_back(op);
    return hal;
}

TEST_F(HalRecurrentLayoutAsync, RepeatListJobSetsRunThroughTheQueue) {
    Harness h;
    h.build_all(two_set_repeat_list(), HAL_CLIENT_CFG_ENABLE_ASYNC);
    if (HasFatalFailure()) return;
    kesu_hal_client_op_list *op = h.ops[0];
    Buffers b(9, 3);
    ASSERT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_op_commit(op), HAL_SUCCESS);
    std::mutex mu;
    std::vector<uint32_t> x_seen;
    fake::set_async_delay_us(200);
    fake::on_execute([&](const kesu_cmd_execute_job_info_t *job) {
        std::lock_guard<std::mutex> lock(mu);
        x_seen.push_back(job->virt_addr_info_head_ptr->inputAddr);
    });
    ASSERT_EQ(kesu_hal_process(op, nullptr), HAL_SUCCESS);
    EXPECT_EQ(fake::count(fake::Service::kExecuteAsync), 2u);
    EXPECT_EQ(fake::count(fake::Service::kExecuteSync), 0u);
    EXPECT_EQ(h.client->jobQ->q_pushed_jobs, 0u);
    {
        // The lock is confined to this block because the second process call below runs the same
        // hook, which takes the mutex again; holding it there would stall the jobs being waited
        // for.
        std::lock_guard<std::mutex> lock(mu);
        std::sort(x_seen.begin(), x_seen.end());
        ASSERT_EQ(x_seen.size(), 2u);
        EXPECT_EQ(x_seen[0], b.i(0));
        // Each group covers 2 steps of 16 input bytes, so the second job set starts 32 bytes into
        // the input.
        EXPECT_EQ(x_seen[1], b.i(0) + 2 * 16) << "the second group starts at step 2";
    }

    // A failed completion fails the run and leaves the queue empty.
    fake::set_exec_result(6);
    capture_stdout([&] { EXPECT_EQ(kesu_hal_process(op, nullptr), HAL_FAIL); });
    EXPECT_EQ(h.client->jobQ->q_pushed_jobs, 0u);
}

TEST_F(HalRecurrentLayoutAsync, StepLoopReaimsEveryNodeOfASubOperation) {
    RecSpec s;
    s.num_seq = 5;
    // Start from the fixture's node counts and change only the first and last sub-operations.
    s.core = core_of(s);
    s.core[0] = 2;  // x product over two nodes
    s.core[8] = 3;  // h output over three nodes
    mw::HalSpec hal;
    hal.ops.push_back(recurrent_op(s));
    Harness h;
    h.build_all(hal, HAL_CLIENT_CFG_ENABLE_ASYNC);
    if (HasFatalFailure()) return;
    kesu_hal_client_op_list *op = h.ops[0];
    Buffers b(9, 3);
    ASSERT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_op_commit(op), HAL_SUCCESS);
    // Two x nodes, seven single nodes and three h nodes make 2 + 7 + 3 = 12; the h nodes follow
    // the first 2 + 7 = 9, so they start at index 9.
    const uint32_t group = 12, h_at = 9;
    std::mutex mu;
    struct Seen {
        uint32_t x0, x1, h0, h2;
    };
    std::vector<Seen> seen;
    fake::set_async_delay_us(300);
    fake::on_execute([&](const kesu_cmd_execute_job_info_t *job) {
        std::vector<const kesu_config_virt_addr_info_t *> v;
        // The walk ends at the end of the list or after one group, whichever comes first.
        for (auto *p = job->virt_addr_info_head_ptr; p && v.size() < group; p = p->next_virt_addr_info_ptr)
            v.push_back(p);
        std::lock_guard<std::mutex> lock(mu);
        // A list that is too short is not recorded; it then shows up as a wrong number of entries
        // in the size check after the run.
        if (v.size() == group)
            seen.push_back({v[0]->inputAddr, v[1]->inputAddr, v[h_at]->outputAddr, v[h_at + 2]->outputAddr});
    });
    ASSERT_EQ(kesu_hal_process(op, nullptr), HAL_SUCCESS);
    EXPECT_EQ(fake::count(fake::Service::kExecuteAsync), 5u);
    EXPECT_EQ(h.client->jobQ->q_pushed_jobs, 0u);
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(seen.size(), 5u);
    // Input addresses grow with the time position, so sorting by x0 makes the index p equal to the
    // step.
    std::sort(seen.begin(), seen.end(), [](const Seen &a, const Seen &c) { return a.x0 < c.x0; });
    for (uint32_t p = 0; p < 5; p++) {
        SCOPED_TRACE(testing::Message() << "time position " << p);
        EXPECT_EQ(seen[p].x0, b.i(0) + p * s.num_input);
        EXPECT_EQ(seen[p].x1, seen[p].x0 + sub_node_offset(0, 1)) << "the x product's second node moves with the first";
        EXPECT_EQ(seen[p].h0, b.o(0) + p * s.num_nodes);
        // Index h_at + 2 is the third h node, two strides after the first, and it must keep that
        // distance at every step.
        EXPECT_EQ(seen[p].h2, seen[p].h0 + 2 * kStride);
    }
}

// The step loop through the queue, either direction, stateful or not: the
// steps, put in the order of their data flow (completions come on threads of
// their own), take the time positions in the layer's direction, and the first
// reads the state slot the reset's initialisation jobs wrote.
TEST_F(HalRecurrentLayoutAsync, StepLoopThroughTheQueueFollowsTheDirection) {
    for (bool gru : {false, true}) {
        for (bool direction : {false, true}) {
            for (bool stateful : {false, true}) {
                SCOPED_TRACE(testing::Message() << (gru ? "GRU" : "LSTM") << (direction ? " reverse" : " forward")
                                                << (stateful ? " stateful" : ""));
                // Clears the fake driver's counts from the previous combination, so the five
                // submissions expected below belong to this one alone.
                fake::reset();
                RecSpec s;
                s.gru = gru;
                s.num_seq = 5;
                s.direction = direction;
                s.stateful = stateful;
                mw::HalSpec hal;
                hal.ops.push_back(recurrent_op(s));
                Harness h;
                h.build_all(hal, HAL_CLIENT_CFG_ENABLE_ASYNC);
                if (HasFatalFailure()) return;
                kesu_hal_client_op_list *op = h.ops[0];
                // The two layer kinds bind different numbers of buffers: 7 inputs and 4 outputs
                // for GRU, 9 and 3 for LSTM.
                Buffers b(gru ? 7 : 9, gru ? 4 : 3);
                ASSERT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
                ASSERT_EQ(kesu_hal_op_commit(op), HAL_SUCCESS);
                uint32_t h_first = b.i(gru ? 5 : 6), c_first = b.i(7);
                if (stateful) {
                    // The reset comes after commit, when the buffers are bound, and before
                    // process, whose first step reads the state that the reset prepares. From here
                    // the expected starting address is the output of the initialisation job, not
                    // the input buffer.
                    ASSERT_EQ(kesu_hal_op_reset(op), HAL_SUCCESS);
                    auto *init = gru ? static_cast<kesu_hal_gru_ctx *>(op->op_info)->init_jobset
                                     : static_cast<kesu_hal_lstm_ctx *>(op->op_info)->init_jobset;
                    h_first = (uint32_t)init->virt_addrs->outputAddr;
                    c_first = (uint32_t)init->virt_addrs->next_virt_addr_info_ptr->outputAddr;
                    // The state slot lies at the position the layer handles last. A forward layer
                    // of 5 steps ends at position 4, hence 4 * num_nodes bytes into output 0; a
                    // reverse layer ends at position 0.
                    EXPECT_EQ(h_first, b.o(0) + (direction ? 0u : 4u * s.num_nodes));
                }
                std::mutex mu;
                std::vector<StepSeen> seen;
                fake::set_async_delay_us(200);
                fake::on_execute([&](const kesu_cmd_execute_job_info_t *job) {
                    // The steps are decoded into a local list before locking, so the mutex guards
                    // only the shared vector.
                    auto st = steps_in(job->virt_addr_info_head_ptr, s);
                    std::lock_guard<std::mutex> lock(mu);
                    seen.insert(seen.end(), st.begin(), st.end());
                });
                ASSERT_EQ(kesu_hal_process(op, nullptr), HAL_SUCCESS);
                // The count is five in the stateful cases too: the jobs run by the reset do not go
                // through the asynchronous service.
                EXPECT_EQ(fake::count(fake::Service::kExecuteAsync), 5u);
                EXPECT_EQ(h.client->jobQ->q_pushed_jobs, 0u);
                std::lock_guard<std::mutex> lock(mu);
                // Starting from h_first, the recorded steps are put in order by their state
                // addresses, so the check does not depend on which thread recorded its step first.
                expect_steps(chain_order(seen, h_first), b, s, h_first, c_first);
            }
        }
    }
}

}  // namespace

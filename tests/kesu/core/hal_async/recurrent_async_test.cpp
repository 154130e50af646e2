// The multi-step LSTM loop through the job queue: the steps of a forward layer
// over two alternating job sets, at most two in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "hal_op_fixture.h"
#include "hal_test_util.h"
#include "kesu_hal_recurrent.h"

namespace {

using namespace hal_op_fixture;
namespace fake = kesu_fake_driver;

// Runs a five-step LSTM operation through the HAL's process call and watches the jobs from a hook
// in the fake driver. The operation has two job sets of nine nodes, which the loop reuses with new
// addresses for successive steps. The hook records each job's input address and the highest number
// of jobs running at once; the test then checks that each time position was seen once and that the
// first node is back at its starting address.
class HalRecurrentAsync : public FakeDriverTest {
protected:
    void TearDown() override {
        fake::wait_async_idle();
        FakeDriverTest::TearDown();
    }
};

constexpr uint16_t kN = 16, kInputs = 16, kSeq = 5;

mw::HalOpSpec lstm_op() {
    mw::RecurrentMeta m;
    m.num_seq = kSeq;
    m.num_nodes = kN;
    m.num_input = kInputs;
    m.batch_word = 1;
    m.num_cfg_core_ops.assign(9, 1);
    m.num_cfg_init_ops = {1, 1};
    std::vector<mw::HwCfgSpec> cfgs;
    // Two groups of nine nodes, one per job set; s % 9 is the node's place in its group, so s = 1
    // and s = 10 are both sub-operation 1.
    for (uint32_t s = 0; s < 18; s++) {
        // The products (sub-operations 0 and 1) write the step's 16n bytes of
        // working memory that the element-wise sub-operations read.
        cfgs.push_back(node(7, s % 9 < 2 ? 16 : 2, 2, 16, 0, 16, 16, 16));
        if (s % 9 != 7) continue;
        // The existing hook is copied before it is replaced, so the new one can still call it to
        // set the strides.
        auto strides = cfgs.back().extra;
        cfgs.back().extra = [strides](Kesu_HW_Config_V6 *cfg, uint32_t i) {
            strides(cfg, i);
            const uint8_t on = 1;
            hw_cfg_set_elem_const_enable(cfg, &on);
        };
    }
    return op_spec(KESU_HAL_LSTM, {9, 9}, {mw::encode_lstm_meta(m)}, std::move(cfgs));
}

TEST_F(HalRecurrentAsync, StepsRunThroughTheQueueTwoAtATime) {
    mw::HalSpec hal;
    hal.ops.push_back(lstm_op());
    Harness h;
    h.build_all(hal, HAL_CLIENT_CFG_ENABLE_ASYNC);
    // A fatal assertion inside build_all returns only from the function it is in, so the test has
    // to stop itself.
    if (HasFatalFailure()) return;
    kesu_hal_client_op_list *op = h.ops[0];
    std::vector<void *> mem;
    std::vector<io_buff> ib, ob;
    for (int i = 0; i < 8; i++) mem.push_back(accmem_alloc(4096, 64)), ib.push_back({mem.back(), 0});
    for (int i = 0; i < 3; i++) mem.push_back(accmem_alloc(4096, 64)), ob.push_back({mem.back(), 0});
    io_buffs ins = {8, ib.data()}, outs = {3, ob.data()};
    ASSERT_EQ(kesu_hal_op_set_io(op, &ins, &outs), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_op_commit(op), HAL_SUCCESS);
    // Node addresses are 32 bits wide, so the buffer's address is cut to the same width for
    // comparison.
    const uint32_t x0 = (uint32_t)reinterpret_cast<uintptr_t>(ib[0].mem_ptr);

    std::mutex mu;
    std::vector<uint32_t> x_seen;
    std::atomic<int> running{0}, most{0};
    fake::set_async_delay_us(300);
    fake::on_execute([&](const kesu_cmd_execute_job_info_t *job) {
        const int now = ++running;
        // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
        // once the stored value is at least now.
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            x_seen.push_back(job->virt_addr_info_head_ptr->inputAddr);
        }
        // Holding the job here gives a second one time to start, so that overlap can show in the
        // maximum.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        --running;
    });
    ASSERT_EQ(kesu_hal_process(op, nullptr), HAL_SUCCESS);
    EXPECT_EQ(fake::count(fake::Service::kExecuteAsync), (size_t)kSeq);
    EXPECT_EQ(fake::count(fake::Service::kExecuteSync), 0u);
    EXPECT_LE(most.load(), 2) << "at most two steps in flight";
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(x_seen.size(), (size_t)kSeq);
    // The two job sets alternate, so every step still sees its own x when it
    // runs, whatever order the completions come in.
    std::vector<uint32_t> sorted = x_seen;
    // Arrival order is not fixed, so the addresses are sorted first. With 16 bytes per step they
    // must lie at offsets 0, 16, 32, 48 and 64 from x0.
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t p = 0; p < kSeq; p++) EXPECT_EQ(sorted[p], x0 + p * kInputs);
    EXPECT_EQ(h.client->jobQ->q_pushed_jobs, 0u);
    EXPECT_EQ(nodes_of(op)[0]->inputAddr, x0) << "step-0 address restored";
    fake::wait_async_idle();
    for (void *p : mem) accmem_free(p);
}

}  // namespace

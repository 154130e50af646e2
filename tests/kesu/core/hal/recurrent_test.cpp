// LSTM and GRU ops of the offline path: step-0 buffer tables, the multi-step
// loop without a job queue, the initialisation job set of stateful layers and
// reset.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "hal_op_fixture.h"
#include "recurrent_fixture.h"
#include "hal_test_util.h"
#include "kesu_hal_recurrent.h"

namespace {

using namespace hal_op_fixture;
namespace fake = kesu_fake_driver;

class HalRecurrent : public FakeDriverTest {};

constexpr uint16_t kN = 16;  // hidden size
constexpr uint16_t kInputs = 16;

// An LSTM (9 sub-operations) or GRU (10) op: `sets` core job sets of one node
// per sub-operation (16 rows for the products, 2 for the others), plus the initialisation set of 2 nodes when stateful (a
// GRU has it either way).
mw::HalOpSpec recurrent_op(bool gru, uint16_t num_seq, bool stateful, uint32_t sets) {
    const bool init = stateful || gru;
    const uint16_t core = gru ? 10 : 9;
    mw::RecurrentMeta m;
    m.num_seq = num_seq;
    m.num_nodes = kN;
    m.num_input = kInputs;
    m.batch_word = 1;
    m.flags = stateful ? 2 : 0;
    m.num_cfg_core_ops.assign(core, 1);
    m.num_cfg_init_ops = {1, 1};
    std::vector<uint16_t> lists(sets, core);
    if (init) lists.push_back(2);
    std::vector<mw::HwCfgSpec> cfgs;
    const uint32_t core_nodes = sets * core;
    for (uint32_t s = 0; s < core_nodes + (init ? 2u : 0u); s++) {
        // The products (sub-operations 0 and 1) write the step's 16n bytes
        // of working memory that the other sub-operations read.
        const bool product = s < core_nodes && s % core < 2;
        cfgs.push_back(node(7, product ? recurrent_fixture::kProductRows : 2, 2, 16, 0, 16, 16, 16));
        // Sub-operations without a weight (and the copies of the
        // initialisation jobs) take a constant second operand.
        const bool no_wgt = s >= core_nodes || s % core == (gru ? 9u : 7u);
        if (!no_wgt) continue;
        auto strides = cfgs.back().extra;
        cfgs.back().extra = [strides](Kesu_HW_Config_V6 *cfg, uint32_t i) {
            strides(cfg, i);
            const uint8_t on = 1;
            hw_cfg_set_elem_const_enable(cfg, &on);
        };
    }
    return op_spec(gru ? KESU_HAL_GRU : KESU_HAL_LSTM, std::move(lists),
                   {gru ? mw::encode_gru_meta(m) : mw::encode_lstm_meta(m)}, std::move(cfgs));
}

using recurrent_fixture::Buffers;

TEST_F(HalRecurrent, LstmStepZeroTableAndSecondJobSetCopy) {
    mw::HalSpec hal;
    hal.ops.push_back(recurrent_op(false, 3, false, 2));
    Harness h;
    h.build_all(hal);
    if (HasFatalFailure()) return;
    kesu_hal_client_op_list *op = h.ops[0];
    EXPECT_EQ(op->num_jobs, 18u);
    Buffers b(8, 3);
    ASSERT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
    auto nodes = nodes_of(op);
    const uint32_t n = kN, g = 12 * n;
    struct Row {
        uint32_t in, out;
    } expect[9] = {
        {b.i(0), b.o(1)},         {b.i(6), b.o(2)},           {b.o(1), b.o(1)},
        {b.o(1) + g, b.o(1) + g}, {b.i(7), b.o(2)},           {b.o(1) + g, b.o(2) + 4 * n},
        {b.o(2), b.i(5)},         {b.i(5), b.o(2)},           {b.o(2), b.o(0)},
    };
    for (uint32_t k = 0; k < 9; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(nodes[k]->inputAddr, expect[k].in);
        EXPECT_EQ(nodes[k]->outputAddr, expect[k].out);
        EXPECT_EQ(nodes[9 + k]->inputAddr, expect[k].in) << "the second job set copies the first";
        EXPECT_EQ(nodes[9 + k]->outputAddr, expect[k].out);
    }
    EXPECT_EQ(nodes[1]->weightAddr, b.i(2));
    EXPECT_EQ(nodes[5]->weightAddr, b.o(1));
    EXPECT_EQ(op->in_tensor_data, b.i(0));

    // Too many buffers; a 0 keeps the earlier address.
    Buffers many(10, 1);
    capture_stdout([&] { EXPECT_EQ(kesu_hal_op_set_io(op, &many.ins, &b.outs), HAL_FAIL); });
    b.ib[6].mem_ptr = nullptr;
    ASSERT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
    EXPECT_EQ(nodes[1]->inputAddr, b.i(6));
}

// A first binding without a buffer some node needs is refused (the node would
// keep its initialisation offset as an address); a later complete binding
// goes through. A stateful layer needs no initial h: its initialisation copy
// then keeps the state slot as it is.
TEST_F(HalRecurrent, BufferNeverBoundIsRefused) {
    struct Case {
        bool gru, stateful, output;
        uint32_t index;
        const char *line;
    } cases[] = {
        {false, false, false, 0, "needs a input buffer"},   // x
        {false, false, false, 2, "needs a weight buffer"},  // R
        {false, false, false, 5, "needs a input buffer"},   // the cell state
        {false, false, false, 6, "needs a input buffer"},   // initial h of a layer without state
        {false, false, true, 0, "needs a output buffer"},   // h
        {true, false, false, 5, "needs a input buffer"},    // GRU initial h
        {true, false, true, 3, "needs a input buffer"},     // the 32-bit hidden state
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.gru ? "GRU " : "LSTM ") << (c.output ? "output " : "input ") << c.index);
        fake::reset();
        mw::HalSpec hal;
        hal.ops.push_back(recurrent_op(c.gru, 3, c.stateful, 2));
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        kesu_hal_client_op_list *op = h.ops[0];
        Buffers b(c.gru ? 7 : 8, c.gru ? 4 : 3);
        io_buff &gap = c.output ? b.ob[c.index] : b.ib[c.index];
        void *kept = gap.mem_ptr;
        gap.mem_ptr = nullptr;
        const std::string out = capture_stdout([&] { EXPECT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_FAIL); });
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        gap.mem_ptr = kept;
        EXPECT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
    }
    // Stateful without initial h and c.
    fake::reset();
    mw::HalSpec hal;
    hal.ops.push_back(recurrent_op(false, 3, true, 2));
    Harness h;
    h.build_all(hal);
    if (HasFatalFailure()) return;
    Buffers b(8, 3);
    b.ib[6].mem_ptr = b.ib[7].mem_ptr = nullptr;
    ASSERT_EQ(kesu_hal_op_set_io(h.ops[0], &b.ins, &b.outs), HAL_SUCCESS);
    auto *ctx = static_cast<kesu_hal_lstm_ctx *>(h.ops[0]->op_info);
    EXPECT_EQ(ctx->init_jobset->virt_addrs->inputAddr, b.o(0) + 2 * kN) << "the copy reads its own slot";
    EXPECT_EQ(ctx->init_jobset->virt_addrs->next_virt_addr_info_ptr->inputAddr, b.i(5));
}

// Each step of the loop as the accelerator sees it: the re-aimed addresses.
struct StepSeen {
    uint32_t x_in, h_in, c_in, h_out;
};

std::vector<StepSeen> run_steps(Harness &h, kesu_hal_client_op_list *op, bool gru) {
    std::vector<StepSeen> seen;
    fake::on_execute([&seen, gru](const kesu_cmd_execute_job_info_t *job) {
        std::vector<const kesu_config_virt_addr_info_t *> n;
        for (const kesu_config_virt_addr_info_t *p = job->virt_addr_info_head_ptr; p && n.size() < 10;
             p = p->next_virt_addr_info_ptr)
            n.push_back(p);
        // The initialisation jobs (2 nodes) are no step: a GRU that is not
        // stateful runs them before its steps.
        if (n.size() < 9) {
            EXPECT_TRUE(gru && seen.empty()) << "initialisation jobs run before the steps";
            return;
        }
        // The configuration carries the same addresses as the record.
        EXPECT_EQ(hw_cfg_get_in_addr(n[0]->config_ptr), n[0]->inputAddr);
        seen.push_back({n[0]->inputAddr, n[1]->inputAddr, gru ? 0u : n[4]->inputAddr,
                        n[gru ? 9 : 8]->outputAddr});
    });
    EXPECT_EQ(kesu_hal_process(op, nullptr), HAL_SUCCESS);
    (void)h;
    return seen;
}

TEST_F(HalRecurrent, MultiStepLoopWithoutAQueueRunsEachStepSynchronously) {
    for (bool gru : {false, true}) {
        SCOPED_TRACE(gru ? "GRU" : "LSTM");
        fake::reset();
        mw::HalSpec hal;
        hal.ops.push_back(recurrent_op(gru, 3, false, 2));
        Harness h;
        h.build_all(hal);  // no queue
        if (HasFatalFailure()) return;
        kesu_hal_client_op_list *op = h.ops[0];
        Buffers b(gru ? 7 : 8, gru ? 4 : 3);
        ASSERT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_commit(op), HAL_SUCCESS);
        auto seen = run_steps(h, op, gru);
        // Three steps, after the GRU's initialisation jobs.
        EXPECT_EQ(fake::count(fake::Service::kExecuteSync), gru ? 4u : 3u);
        EXPECT_EQ(fake::count(fake::Service::kExecuteAsync), 0u);
        ASSERT_EQ(seen.size(), 3u);
        // x and h widths are 8 bits: x_stride = 16 inputs, h_stride = 16 nodes.
        const uint32_t xs = kInputs, hs = kN;
        const uint32_t h_init = gru ? b.i(5) : b.i(6);
        // A forward layer: time position i at step i, each reading the h before.
        for (uint32_t i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(seen[i].x_in, b.i(0) + i * xs);
            EXPECT_EQ(seen[i].h_out, b.o(0) + i * hs);
            EXPECT_EQ(seen[i].h_in, i == 0 ? h_init : b.o(0) + (i - 1) * hs);
            if (!gru) {
                EXPECT_EQ(seen[i].c_in, i == 0 ? b.i(7) : b.i(5));
            }
        }
        // The first job set gets back its step-0 addresses and the chain is whole.
        auto nodes = nodes_of(op);
        EXPECT_EQ(nodes[0]->inputAddr, b.i(0));
        EXPECT_EQ(nodes[gru ? 9 : 8]->outputAddr, b.o(0));
        ASSERT_NE(op->job_set->next, nullptr);
        EXPECT_EQ(op->job_set->next->next, nullptr);
    }
}

TEST_F(HalRecurrent, OneStepLstmRunsAsAnOrdinaryJobSet) {
    mw::HalSpec hal;
    hal.ops.push_back(recurrent_op(false, 1, false, 1));
    Harness h;
    h.build_all(hal);
    if (HasFatalFailure()) return;
    Buffers b(8, 3);
    ASSERT_EQ(kesu_hal_op_set_io(h.ops[0], &b.ins, &b.outs), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_process(h.ops[0], nullptr), HAL_SUCCESS);
    EXPECT_EQ(fake::count(fake::Service::kExecuteSync), 1u);
}

TEST_F(HalRecurrent, StatefulResetRunsTheInitialisationJobsOnce) {
    mw::HalSpec hal;
    hal.ops.push_back(recurrent_op(false, 3, true, 2));
    Harness h;
    h.build_all(hal);
    if (HasFatalFailure()) return;
    kesu_hal_client_op_list *op = h.ops[0];
    EXPECT_EQ(op->num_jobs, 18u) << "the initialisation nodes are not counted";
    auto *ctx = static_cast<kesu_hal_lstm_ctx *>(op->op_info);
    ASSERT_NE(ctx->init_jobset, nullptr);
    EXPECT_EQ(ctx->init_jobset->num_jobs, 2u);
    EXPECT_EQ(op->job_set->next->next, nullptr) << "detached from the chain";
    auto first = std::make_unique<Buffers>(8, 3);
    ASSERT_EQ(kesu_hal_op_set_io(op, &first->ins, &first->outs), HAL_SUCCESS);
    // Initialisation jobs: initial h into the last step's slot, initial c into the cell state.
    kesu_config_virt_addr_info_t *i0 = ctx->init_jobset->virt_addrs, *i1 = i0->next_virt_addr_info_ptr;
    EXPECT_EQ(i0->inputAddr, first->i(6));
    EXPECT_EQ(i0->outputAddr, first->o(0) + 2 * kN);
    EXPECT_EQ(i1->inputAddr, first->i(7));
    EXPECT_EQ(i1->outputAddr, first->i(5));
    // Stateful: step-0 reads h from out[0] and c from the cell state.
    EXPECT_EQ(nodes_of(op)[1]->inputAddr, first->o(0));
    EXPECT_EQ(nodes_of(op)[4]->inputAddr, first->i(5));
    ASSERT_EQ(kesu_hal_op_commit(op), HAL_SUCCESS);

    // The caller releases the buffers it bound, then resets: the reset runs
    // nothing on the core and touches no buffer (a read of the released
    // output would fault).
    Buffers b(8, 3);
    first.reset();
    const size_t execs = fake::count(fake::Service::kExecuteSync), caches = fake::count(fake::Service::kPerformCacheOps);
    ASSERT_EQ(kesu_hal_op_reset(op), HAL_SUCCESS);
    EXPECT_EQ(fake::count(fake::Service::kExecuteSync), execs);
    EXPECT_EQ(fake::count(fake::Service::kPerformCacheOps), caches);

    // The next run, over the buffers bound for it, starts with the
    // initialisation jobs, once, before its three steps.
    struct Job {
        uint32_t nodes;
        const void *head;
        uint32_t in0, out0, in1, out1;
    };
    std::vector<Job> jobs;
    fake::on_execute([&jobs](const kesu_cmd_execute_job_info_t *job) {
        const kesu_config_virt_addr_info_t *n = job->virt_addr_info_head_ptr, *m = n->next_virt_addr_info_ptr;
        jobs.push_back({job->opCount, n, (uint32_t)n->inputAddr, (uint32_t)n->outputAddr,
                        m ? (uint32_t)m->inputAddr : 0u, m ? (uint32_t)m->outputAddr : 0u});
    });
    ASSERT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_process(op, nullptr), HAL_SUCCESS);
    ASSERT_EQ(jobs.size(), 4u) << "the initialisation jobs and three steps";
    EXPECT_EQ(jobs[0].nodes, 2u);
    EXPECT_EQ(jobs[0].head, ctx->init_jobset->virt_addrs);
    EXPECT_EQ(jobs[0].in0, b.i(6));
    EXPECT_EQ(jobs[0].out0, b.o(0) + 2 * kN);
    EXPECT_EQ(jobs[0].in1, b.i(7));
    EXPECT_EQ(jobs[0].out1, b.i(5));
    for (size_t k = 1; k < jobs.size(); k++) EXPECT_EQ(jobs[k].nodes, 9u) << "step " << k - 1;
    // A second run carries the state on: no initialisation jobs.
    jobs.clear();
    ASSERT_EQ(kesu_hal_process(op, nullptr), HAL_SUCCESS);
    ASSERT_EQ(jobs.size(), 3u);
    for (const Job &j : jobs) EXPECT_EQ(j.nodes, 9u);
}

// A repeat list over two job sets of one step each: the node groups cover the
// layer's two steps, and each set runs as an ordinary job set.
TEST_F(HalRecurrent, RepeatListOverTwoJobSetsRunsAsOrdinaryJobSets) {
    mw::HalSpec hal;
    mw::HalOpSpec op = recurrent_op(false, 2, false, 2);
    mw::RecurrentMeta m;
    m.num_seq = 2;
    m.num_nodes = kN;
    m.num_input = kInputs;
    m.batch_word = 1 | (1u << 14);  // repeat list
    m.num_cfg_core_ops.assign(9, 1);
    m.num_cfg_init_ops = {1, 1};
    op.records[0] = mw::encode_lstm_meta(m);
    hal.ops.push_back(op);
    Harness h;
    h.build_all(hal);
    if (HasFatalFailure()) return;
    Buffers b(8, 3);
    ASSERT_EQ(kesu_hal_op_set_io(h.ops[0], &b.ins, &b.outs), HAL_SUCCESS);
    auto nodes = nodes_of(h.ops[0]);
    EXPECT_EQ(nodes[9]->inputAddr, b.i(0) + kInputs) << "step 1 reads its own x";
    EXPECT_EQ(nodes[10]->inputAddr, b.o(0)) << "and the h of step 0";
    EXPECT_EQ(nodes[17]->outputAddr, b.o(0) + kN);
    ASSERT_EQ(kesu_hal_op_commit(h.ops[0]), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_process(h.ops[0], nullptr), HAL_SUCCESS);
    EXPECT_EQ(fake::count(fake::Service::kExecuteSync), 2u);
}

}  // namespace

namespace {

// A stateful layer's state does not live in the output buffer: what the
// caller leaves in the state slot, or a new output buffer, does not change
// what the next run's first step reads. The last run's state is put back
// into the slot of the buffer bound for the run; a reset starts over from
// the initialisation jobs.
TEST_F(HalRecurrent, StatefulRunReadsTheCarriedStateNotTheCallersSlot) {
    for (bool gru : {false, true}) {
        SCOPED_TRACE(gru ? "GRU" : "LSTM");
        fake::reset();
        mw::HalSpec hal;
        hal.ops.push_back(recurrent_op(gru, 3, true, 2));
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        kesu_hal_client_op_list *op = h.ops[0];
        Buffers b(gru ? 7 : 8, gru ? 4 : 3);
        ASSERT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_commit(op), HAL_SUCCESS);
        // x and h of 8 bits, batch 1: the forward state slot is step 2's h.
        auto slot = [&](void *out0) { return static_cast<uint8_t *>(out0) + 2 * kN; };
        // The fake cores: the initialisation jobs write 0x44 as the initial
        // h, each step writes the run's tag as its h; the first step's h
        // input is noted.
        uint8_t tag = 0;
        std::vector<uint8_t> seen;
        fake::on_execute([&](const kesu_cmd_execute_job_info_t *job) {
            const kesu_config_virt_addr_info_t *n = job->virt_addr_info_head_ptr;
            if (job->opCount == 2) {
                std::memset(reinterpret_cast<void *>((uintptr_t)n->outputAddr), 0x44, kN);
                return;
            }
            std::vector<const kesu_config_virt_addr_info_t *> v;
            for (; n != nullptr && v.size() < 10; n = n->next_virt_addr_info_ptr) v.push_back(n);
            if (seen.empty()) {
                const uint8_t *h = reinterpret_cast<const uint8_t *>((uintptr_t)v[1]->inputAddr);
                seen.assign(h, h + kN);
            }
            std::memset(reinterpret_cast<void *>((uintptr_t)v[gru ? 9 : 8]->outputAddr), tag, kN);
        });
        auto run = [&](uint8_t t) {
            tag = t;
            seen.clear();
            EXPECT_EQ(kesu_hal_process(op, nullptr), HAL_SUCCESS);
            return seen;
        };
        auto bytes = [](uint8_t v) { return std::vector<uint8_t>(kN, v); };
        ASSERT_EQ(kesu_hal_op_reset(op), HAL_SUCCESS);
        EXPECT_EQ(run(0x21), bytes(0x44)) << "the initial h";
        // The caller pre-fills its buffer: the run still reads the state.
        std::memset(b.out[0], 0x7E, 3 * kN);
        EXPECT_EQ(run(0x22), bytes(0x21));
        // A new output buffer: the state goes to its slot.
        void *fresh = accmem_alloc(4096, 64);
        std::memset(fresh, 0x55, 4096);
        io_buff o0{fresh, 0};
        io_buffs outs{1, &o0};
        io_buffs none{0, nullptr};
        ASSERT_EQ(kesu_hal_op_set_io(op, &none, &outs), HAL_SUCCESS);
        EXPECT_EQ(run(0x23), bytes(0x22));
        EXPECT_EQ(std::vector<uint8_t>(slot(fresh), slot(fresh) + kN), bytes(0x23)) << "the last step's h";
        // A reset loads the initial h, which the next run starts from even
        // in a buffer bound after the reset.
        ASSERT_EQ(kesu_hal_op_reset(op), HAL_SUCCESS);
        void *third = accmem_alloc(4096, 64);
        std::memset(third, 0x66, 4096);
        o0.mem_ptr = third;
        ASSERT_EQ(kesu_hal_op_set_io(op, &none, &outs), HAL_SUCCESS);
        EXPECT_EQ(run(0x24), bytes(0x44));
        accmem_free(fresh);
        accmem_free(third);
    }
}

// A GRU that is not stateful and carries no initialisation jobs could not
// load its 32-bit state from the initial h: refused when the op is set up.
TEST_F(HalRecurrent, GruWithoutStateAndWithoutInitialisationJobsIsRefused) {
    mw::HalOpSpec spec = recurrent_op(true, 1, false, 1);
    spec.nodes_per_list.pop_back();
    spec.cfgs.resize(10);
    mw::HalSpec hal;
    hal.ops.push_back(spec);
    Harness h;
    h.build(hal);
    if (HasFatalFailure()) return;
    kesu_hal_client_op_list *op = nullptr;
    const std::string out = capture_stdout([&] { EXPECT_NE(h.init_op(0, &op), HAL_SUCCESS); });
    EXPECT_NE(out.find("needs the initialisation job set that loads its 32-bit state"), std::string::npos) << out;
}

}  // namespace

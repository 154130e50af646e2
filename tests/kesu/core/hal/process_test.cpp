// Set-I/O, synchronous process, profiling events and reset of the offline
// path, over the fake driver.
#include <gtest/gtest.h>

#include <cstring>

#include "hal_op_fixture.h"
#include "hal_test_util.h"
#include "kesu_hal_process.h"

namespace {

using namespace hal_op_fixture;
namespace fake = kesu_fake_driver;

// Checks how a HAL operator is bound to buffers, run synchronously and profiled, using a fake
// driver that records service calls and can be told to fail one. Apart from the bit helper test,
// the tests build an operator from a small spec through Harness and take it from h.ops. Where
// buffers matter they are bound with kesu_hal_op_set_io, and kesu_hal_op_commit and
// kesu_hal_process follow when the test needs them. Results are read in two places: the addresses
// held in the operator's nodes, and the calls logged by the fake. An on_execute hook stands in for
// the accelerator when a test needs profiling packets in memory.
class HalProcess : public FakeDriverTest {};

constexpr uint32_t GEMM = 2;
// Bytes from one row to the next, so a node 4 rows further on starts 4 * 64 = 256 bytes later in
// the input and 4 * 32 = 128 bytes later in the output.
constexpr uint32_t S_in = 64, S_out = 32;

// A GEMM op of two row splits (4 rows each): node 1 sits 4 rows after node 0.
mw::HalOpSpec gemm_op(bool bias) {
    mw::GemmMeta g;
    g.flags = 1;
    g.b = 1;
    // The 8 rows are shared by the 2 splits set below, which gives the 4 rows each node is
    // configured with; the three values have to change together.
    g.n = 8;
    g.m = 16;
    g.k = 64;
    g.n_splits = 2;
    std::vector<mw::HwCfgSpec> cfgs = {node(GEMM, 4, 16, 64, 0, S_in, 64, S_out),
                                       node(GEMM, 4, 16, 64, 0, S_in, 64, S_out)};
    if (bias) {
        for (auto &c : cfgs) {
            // Copy the hook that node() installed before replacing it. The new lambda calls the
            // copy first, so the strides are still written and the bias bit is added on top.
            auto strides = c.extra;
            c.extra = [strides](Kesu_HW_Config_V6 *cfg, uint32_t i) {
                strides(cfg, i);
                hw_cfg_set_bias_en(cfg);
            };
        }
    }
    // The list {2} puts both nodes into one job set, unlike softmax_op, where a list such as {1,
    // 1} gives two sets.
    return op_spec(KESU_HAL_GEMM_SUPER, {2}, {mw::encode_gemm_meta(g)}, std::move(cfgs));
}

// A softmax op of `lists` one-node job sets.
mw::HalOpSpec softmax_op(std::vector<uint16_t> lists, uint8_t repeat = 0) {
    // The number of configurations has to equal the sum of the list entries: {1, 1, 1} needs three
    // nodes.
    uint32_t total = 0;
    for (uint16_t n : lists) total += n;
    std::vector<mw::HwCfgSpec> cfgs;
    for (uint32_t i = 0; i < total; i++) cfgs.push_back(node(7, 2, 2, 2, repeat, 16, 16, 16));  // element-wise nodes
    return op_spec(KESU_HAL_SOFTMAX, std::move(lists), {mw::encode_softmax_meta()}, std::move(cfgs));
}

// Owns a zeroed block of accelerator memory for the length of a scope. Pass it by reference, as
// bind_in_out does, because the destructor frees the block.
struct LowBuf {
    void *p;
    explicit LowBuf(size_t n) : p(accmem_alloc(n, 64)) { std::memset(p, 0, n); }
    ~LowBuf() { accmem_free(p); }
    uint32_t a32() const {
        uint32_t a = 0;
        // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that
        // yields a value. If the translation fails, the test is marked as failed and execution
        // goes on.
        EXPECT_EQ(accmem_to_addr32(p, &a), 0);
        return a;
    }
};

// Binds one input and one output buffer.
HAL_RESULT bind_in_out(kesu_hal_client_op_list *op, const LowBuf &in, const LowBuf &out) {
    io_buff ib[1] = {{in.p, 0}};
    io_buff ob[1] = {{out.p, 0}};
    io_buffs ins = {1, ib}, outs = {1, ob};
    return kesu_hal_op_set_io(op, &ins, &outs);
}

TEST_F(HalProcess, RebindingMovesEveryNodeRelativeToTheFirst) {
    mw::HalSpec hal;
    hal.ops.push_back(gemm_op(true));
    Harness h;
    h.build_all(hal);
    // A fatal assertion inside build_all leaves only that helper, so the test has to stop here
    // itself before it uses h.ops.
    if (HasFatalFailure()) return;
    kesu_hal_client_op_list *op = h.ops[0];
    auto nodes = nodes_of(op);
    ASSERT_EQ(nodes.size(), 2u);
    LowBuf in(4096), wgt(4096), bias(256), out(4096);
    // The position in the array decides the role: 0 is the input, 1 the weight, 2 the bias. Mixing
    // DDR and TCM lets the mem_types check below tell the buffers apart.
    io_buff ib[3] = {{in.p, MEMORY_TYPE_DDR}, {wgt.p, MEMORY_TYPE_TCM}, {bias.p, MEMORY_TYPE_DDR}};
    io_buff ob[1] = {{out.p, MEMORY_TYPE_TCM}};
    io_buffs ins = {3, ib}, outs = {1, ob};
    ASSERT_EQ(kesu_hal_op_set_io(op, &ins, &outs), HAL_SUCCESS);
    EXPECT_EQ(nodes[0]->inputAddr, in.a32());
    EXPECT_EQ(nodes[1]->inputAddr, in.a32() + 4 * S_in);
    EXPECT_EQ(nodes[0]->outputAddr, out.a32());
    EXPECT_EQ(nodes[1]->outputAddr, out.a32() + 4 * S_out);
    // Both splits read the same weights, so node 1 gets the plain buffer address with no row
    // offset.
    EXPECT_EQ(nodes[1]->weightAddr, wgt.a32());
    EXPECT_EQ(nodes[0]->biasAddr, bias.a32());
    EXPECT_EQ(op->in_tensor_data, in.a32());
    EXPECT_EQ(op->out_tensor_data, out.a32());
    // Bit 1 stands for the weight and bit 2 for the output, giving 0x6; the input in DDR leaves
    // bit 0 clear.
    EXPECT_EQ(op->mem_types, (1u << 1) | (1u << 2));  // weight and output in TCM

    // A second binding of the input only moves the inputs and keeps the rest.
    LowBuf in2(4096);
    io_buff ib2[1] = {{in2.p, MEMORY_TYPE_DDR}};
    io_buffs ins2 = {1, ib2};
    // A count of 1 leaves weight and bias alone, and a null output list leaves the output alone.
    ASSERT_EQ(kesu_hal_op_set_io(op, &ins2, nullptr), HAL_SUCCESS);
    EXPECT_EQ(nodes[1]->inputAddr, in2.a32() + 4 * S_in);
    EXPECT_EQ(nodes[1]->outputAddr, out.a32() + 4 * S_out);
    EXPECT_EQ(nodes[0]->weightAddr, wgt.a32());
}

TEST_F(HalProcess, SetIoRefusesBuffersNeverBound) {
    // A false give_ flag passes a null pointer in that slot while the count stays at 3. The last
    // two rows differ in bias_en alone, which shows that a missing bias matters only when a node
    // has bias enabled.
    struct Case {
        const char *name;
        bool bias_en;
        bool give_in, give_wgt, give_bias, give_out;
        const char *missing;  // nullptr: accepted
    } cases[] = {
        {"all given", true, true, true, true, true, nullptr},
        {"no input", false, false, true, false, true, "input"},
        {"no output", false, true, true, false, false, "output"},
        {"no weight", false, true, false, false, true, "weight"},
        {"bias enabled but not given", true, true, true, false, true, "bias"},
        {"bias not enabled, not given", false, true, true, false, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is set up once per test, not once per table row, so every row resets the
        // fake itself.
        fake::reset();
        mw::HalSpec hal;
        hal.ops.push_back(gemm_op(c.bias_en));
        Harness h;
        h.build_all(hal);
    if (HasFatalFailure()) return;
        kesu_hal_client_op_list *op = h.ops[0];
        auto nodes = nodes_of(op);
        // Node 1 is sampled before the binding so that a refusal can be shown to leave its address
        // alone.
        const uint32_t before = nodes[1]->inputAddr;
        LowBuf in(4096), wgt(4096), bias(256), out(4096);
        io_buff ib[3] = {{c.give_in ? in.p : nullptr, 0}, {c.give_wgt ? wgt.p : nullptr, 0},
                         {c.give_bias ? bias.p : nullptr, 0}};
        io_buff ob[1] = {{c.give_out ? out.p : nullptr, 0}};
        io_buffs ins = {3, ib}, outs = {1, ob};
        HAL_RESULT r = HAL_SUCCESS;
        const std::string text = capture_stdout([&] { r = kesu_hal_op_set_io(op, &ins, &outs); });
        if (c.missing == nullptr) {
            EXPECT_EQ(r, HAL_SUCCESS) << text;
            continue;
        }
        EXPECT_EQ(r, HAL_FAIL);
        EXPECT_NE(text.find(std::string("needs a ") + c.missing + " buffer"), std::string::npos) << text;
        EXPECT_EQ(nodes[1]->inputAddr, before) << "nothing moves on a refusal";
        // A refusal is all or nothing: in the "no output" row the input and weight were valid, yet
        // neither is recorded as bound.
        EXPECT_EQ(op->bound_bufs, 0u);
    }
}

TEST_F(HalProcess, BufferBoundOnceStaysBound) {
    mw::HalSpec hal;
    hal.ops.push_back(softmax_op({1}));
    Harness h;
    h.build_all(hal);
    if (HasFatalFailure()) return;
    kesu_hal_client_op_list *op = h.ops[0];
    LowBuf in(256), out(256);
    io_buff ib[1] = {{in.p, 0}};
    io_buff ob[1] = {{out.p, 0}};
    io_buffs ins = {1, ib}, outs = {1, ob}, none = {0, nullptr};
    // The output has never been bound at this point, so giving the input alone is refused.
    capture_stdout([&] { EXPECT_EQ(kesu_hal_op_set_io(op, &ins, &none), HAL_FAIL); });
    ASSERT_EQ(kesu_hal_op_set_io(op, &ins, &outs), HAL_SUCCESS);
    // Later bindings may leave out what was bound before.
    ASSERT_EQ(kesu_hal_op_set_io(op, &none, &none), HAL_SUCCESS);
    EXPECT_EQ(nodes_of(op)[0]->inputAddr, in.a32());
    EXPECT_EQ(nodes_of(op)[0]->outputAddr, out.a32());
}

TEST_F(HalProcess, SubWithSwappedOperandsLeavesTheCallersArray) {
    mw::ElemwiseMeta m;
    m.n = 2;
    m.k = 16;
    m.n_max = 2;
    m.k_max = 16;
    m.max_jobs_per_cfg = 1;
    m.flags1 = 0x02 | 0x20;
    mw::HalSpec hal;
    hal.ops.push_back(op_spec(KESU_HAL_SUB_SUPER, {1}, {mw::encode_elemwise_meta(m)}, {node(7, 2, 2, 16, 0, 16, 16, 16)}));
    Harness h;
    h.build_all(hal);
    if (HasFatalFailure()) return;
    kesu_hal_client_op_list *op = h.ops[0];
    LowBuf a(256), b(256), out(256);
    // Different memory types on the two operands make it visible if a type were swapped away from
    // its buffer.
    io_buff ib[2] = {{a.p, MEMORY_TYPE_DDR}, {b.p, MEMORY_TYPE_TCM}};
    io_buff ob[1] = {{out.p, 0}};
    io_buffs ins = {2, ib}, outs = {1, ob};
    ASSERT_EQ(kesu_hal_op_set_io(op, &ins, &outs), HAL_SUCCESS);
    // The swap must not happen in the caller's array. A caller that reuses it would otherwise have
    // the operands swapped back on the next call, and the nodes would read them the wrong way
    // round.
    EXPECT_EQ(ib[0].mem_ptr, a.p);
    EXPECT_EQ(ib[1].mem_ptr, b.p);
    EXPECT_EQ(ib[1].mem_type, (uint32_t)MEMORY_TYPE_TCM);
    auto *n = nodes_of(op)[0];
    EXPECT_EQ(n->inputAddr, b.a32()) << "the nodes read the operands swapped";
    EXPECT_EQ(n->weightAddr, a.a32());
}

TEST_F(HalProcess, SetIoOfACommittedOpRetranslatesPartially) {
    mw::HalSpec hal;
    hal.ops.push_back(softmax_op({1, 1}));
    Harness h;
    h.build_all(hal);
    if (HasFatalFailure()) return;
    kesu_hal_client_op_list *op = h.ops[0];
    LowBuf in(256), out(256);
    ASSERT_EQ(bind_in_out(op, in, out), HAL_SUCCESS);
    EXPECT_EQ(fake::count(fake::Service::kTranslateCfgs), 0u) << "not committed yet";
    ASSERT_EQ(kesu_hal_op_commit(op), HAL_SUCCESS);
    // Taken as a baseline, so the check below does not depend on how many translations the commit
    // itself makes.
    const size_t after_commit = fake::count(fake::Service::kTranslateCfgs);
    // The buffers are the same as before, yet the translation still runs: one call for each of the
    // two job sets, hence the + 2.
    ASSERT_EQ(bind_in_out(op, in, out), HAL_SUCCESS);
    auto calls = fake::calls_of(fake::Service::kTranslateCfgs);
    ASSERT_EQ(calls.size(), after_commit + 2);
    EXPECT_EQ(calls.back().b, (uint64_t)KESU_JOB_TRANSLATE_MODE_PARTIAL);
    // A failing re-translation is reported.
    fake::fail_next(fake::Service::kTranslateCfgs, kesu_sts_failure);
    capture_stdout([&] { EXPECT_EQ(bind_in_out(op, in, out), HAL_FAIL); });
}

TEST_F(HalProcess, SynchronousProcessRunsEverySetInOrder) {
    mw::HalSpec hal;
    hal.ops.push_back(softmax_op({1, 1, 1}));
    Harness h;
    h.build_all(hal);  // no queue: synchronous
    kesu_hal_client_op_list *op = h.ops[0];
    LowBuf in(256), out(256);
    ASSERT_EQ(bind_in_out(op, in, out), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_op_commit(op), HAL_SUCCESS);
    kesu_hal_profile_info prof;
    // Fill the struct with a non-zero pattern, so that the zero execution time and the node count
    // below can only come from kesu_hal_process writing them.
    std::memset(&prof, 0xAB, sizeof(prof));
    ASSERT_EQ(kesu_hal_process(op, &prof), HAL_SUCCESS);
    auto runs = fake::calls_of(fake::Service::kExecuteSync);
    ASSERT_EQ(runs.size(), 3u);
    uint32_t i = 0;
    // Each submission is matched to its job set by the head of the set's node list, which proves
    // the order and not just the count.
    for (kesu_hal_job_set_t *s = op->job_set; s != nullptr; s = s->next, i++) EXPECT_EQ(runs[i].ptr, s->virt_addrs);
    EXPECT_EQ(fake::count(fake::Service::kExecuteAsync), 0u);
    EXPECT_EQ(prof.node_cnt, 3u);
    EXPECT_EQ(prof.hal_execution_time, 0u);  // the tick counter stands still
}

TEST_F(HalProcess, FailuresMakeProcessFail) {
    enum Step { kSubmit, kResult, kCache };
    for (Step step : {kSubmit, kResult, kCache}) {
        SCOPED_TRACE(step);
        fake::reset();
        mw::HalSpec hal;
        hal.ops.push_back(softmax_op({1, 1}));
        Harness h;
        h.build_all(hal, HAL_CLIENT_CFG_COPROC_PROFILING);  // packets make cache operations
        if (HasFatalFailure()) return;
        kesu_hal_client_op_list *op = h.ops[0];
        // kSubmit makes the submission call itself fail, whereas kResult lets the call go through
        // and reports a non-zero execution result.
        if (step == kSubmit) fake::fail_next(fake::Service::kExecuteSync, kesu_sts_timeout);
        if (step == kResult) fake::set_exec_result(1);
        // The cache operation comes ahead of the first submission, so this step expects 0 runs.
        // The other two fail on the first of the two job sets and expect 1.
        if (step == kCache) fake::fail_next(fake::Service::kPerformCacheOps, kesu_sts_failure);
        const std::string text = capture_stdout([&] { EXPECT_EQ(kesu_hal_process(op, nullptr), HAL_FAIL); });
        EXPECT_NE(text.find("ERR "), std::string::npos);
        // Nothing after the failure is submitted.
        EXPECT_EQ(fake::count(fake::Service::kExecuteSync), step == kCache ? 0u : 1u);
    }
}

TEST_F(HalProcess, CoprocessorEventsSumRepetitions) {
    mw::HalSpec hal;
    // A repeat of 2 means three executions of each node, so three packets per node have to be
    // summed.
    hal.ops.push_back(softmax_op({1, 1}, 2));
    struct Seen {
        std::vector<hal_event_runtime_coproc_info> events;
    } seen;
    Harness h;
    // The lambda captures nothing and reaches the event list through user_ptr. It copies each
    // event instead of keeping the data pointer.
    h.cfg.callback = [](uint32_t id, void *data, void *user) -> int32_t {
        EXPECT_EQ(id, (uint32_t)HAL_EVENT_RUNTIME_COPROC_INFO);
        static_cast<Seen *>(user)->events.push_back(*static_cast<hal_event_runtime_coproc_info *>(data));
        return 0;
    };
    h.cfg.user_ptr = &seen;
    h.build_all(hal, HAL_CLIENT_CFG_COPROC_PROFILING);
    if (HasFatalFailure()) return;
    kesu_hal_client_op_list *op = h.ops[0];
    LowBuf in(256), out(256);
    ASSERT_EQ(bind_in_out(op, in, out), HAL_SUCCESS);
    ASSERT_EQ(kesu_hal_op_commit(op), HAL_SUCCESS);
    // Play the accelerator: node k of the job writes its three packets, with
    // done cycles 100 k + r + 1 and wait cycles 10 (k + 1) on core k.
    fake::on_execute([](const kesu_cmd_execute_job_info_t *job) {
        const kesu_config_virt_addr_info_t *n = job->virt_addr_info_head_ptr;
        // The core is derived from the packet address, in units of 32 bytes, and the checks below
        // repeat the same expression. Two nodes whose packets start 96 bytes apart land on
        // different cores: 0x1000 / 32 = 128 gives 0, 0x1060 / 32 = 131 gives 1.
        const uint32_t core = n->config_ptr == nullptr ? 0 : (n->coprocWrAddr / 32) % 2;
        for (uint32_t r = 0; r < 3; r++) {
            uint8_t *p = reinterpret_cast<uint8_t *>((uintptr_t)n->coprocWrAddr) + 32 * r;
            // The 0x10000 makes the third byte of the done count non-zero, so a reader that
            // dropped that byte would give a wrong sum.
            const uint32_t done = 0x10000 + 100 * core + r + 1, wait = 10 * (core + 1);
            // Low byte first, over three bytes: core 1 with r = 0 gives 0x10065, stored as 65 00
            // 01.
            p[2] = done & 0xFF, p[3] = (done >> 8) & 0xFF, p[4] = (done >> 16) & 0xFF;
            p[5] = wait & 0xFF, p[6] = 0, p[7] = 0;
            // The core id sits in the top two bits of the last byte, so core 1 is written as 0x40.
            p[31] = (uint8_t)(core << 6);
        }
    });
    ASSERT_EQ(kesu_hal_process(op, nullptr), HAL_SUCCESS);
    ASSERT_EQ(seen.events.size(), 2u);
    auto nodes = nodes_of(op);
    uint32_t i = 0;
    for (kesu_hal_job_set_t *s = op->job_set; s != nullptr; s = s->next, i++) {
        const hal_event_runtime_coproc_info &e = seen.events[i];
        // Node i belongs to set i because every set here holds exactly one node.
        const uint32_t core = (nodes[i]->coprocWrAddr / 32) % 2;
        EXPECT_EQ(e.layer_index, 0u);
        // The index runs on across job sets instead of restarting at 0 in the second one.
        EXPECT_EQ(e.node_idx, i);
        EXPECT_EQ(e.total_nodes, 2u);
        EXPECT_EQ(e.linked_list_id, s->jobset_id);
        EXPECT_EQ(e.num_repeat, 2u);
        EXPECT_EQ(e.hw_op_type, 0u);
        // The r + 1 parts add up to 1 + 2 + 3 = 6, and the base counts three times: 196614 for
        // core 0, 196914 for core 1.
        EXPECT_EQ(e.total_node_done_cycle[core], 3u * (0x10000 + 100 * core) + 6);
        EXPECT_EQ(e.total_node_done_cycle[1 - core], 0u);
        EXPECT_EQ(e.total_dma_rd_wait_cycle[core], 30u * (core + 1));
    }
    // The per-job-set accumulation counts every repetition on its core.
    kesu_job_coproc_profile_info totals{};
    uint32_t done[20] = {}, wait[20] = {};
    // Only the first job set is passed, so the node count of 3 below comes from one node's three
    // repetitions. It reads the packets left in memory by the run above.
    ASSERT_EQ(kesu_hal_op_accum_coproc_data(op->job_set, &totals, nullptr, done, wait), HAL_SUCCESS);
    const uint32_t core0 = (nodes[0]->coprocWrAddr / 32) % 2;
    EXPECT_EQ(totals.node_count[core0], 3u);
    // The array holds ten entries per core, so core 1 would start at done[10].
    EXPECT_EQ(done[core0 * 10], 3u * (0x10000 + 100 * core0) + 6);
}

TEST_F(HalProcess, CoprocessorPassStopsAtABadCoreId) {
    mw::HalSpec hal;
    hal.ops.push_back(softmax_op({1}));
    int events = 0;
    Harness h;
    h.cfg.callback = [](uint32_t, void *, void *user) -> int32_t {
        ++*static_cast<int *>(user);
        return 0;
    };
    h.cfg.user_ptr = &events;
    h.build_all(hal, HAL_CLIENT_CFG_COPROC_PROFILING);
    if (HasFatalFailure()) return;
    fake::on_execute([](const kesu_cmd_execute_job_info_t *job) {
        // Puts core id 2 into the top two bits of the packet's last byte; the run only accepts the
        // ids it has cores for.
        reinterpret_cast<uint8_t *>((uintptr_t)job->virt_addr_info_head_ptr->coprocWrAddr)[31] = 2u << 6;
    });
    // A bad packet ends the profiling pass with a message and no event, but the operator did run,
    // so the process call still succeeds.
    const std::string text = capture_stdout([&] { EXPECT_EQ(kesu_hal_process(h.ops[0], nullptr), HAL_SUCCESS); });
    EXPECT_NE(text.find("failed to get core id [2]"), std::string::npos) << text;
    EXPECT_EQ(events, 0);
}

TEST_F(HalProcess, BitHelpersAndZeroFill) {
    // Index 0 is the most significant bit, so index 1 is 0x80000000 >> 1.
    EXPECT_EQ(kesu_hal_jobQ_idx_to_bitmask(1), 0x40000000u);
    // With no bit set the result is 32, one past the last valid index, and callers have to check
    // for it.
    EXPECT_EQ(kesu_hal_bitmast_to_idx(0), 32u);
    // The highest set bit wins: bits 29 and 28 are set, and bit 29 has two zeros above it.
    EXPECT_EQ(kesu_hal_bitmast_to_idx(0x30000000u), 2u);
    EXPECT_EQ(kesu_hal_cl1(0x80000000u), 1u);
    // Counts the ones from the top bit down to the first zero.
    EXPECT_EQ(kesu_hal_cl1(0xF0000000u), 4u);
    EXPECT_EQ(kesu_hal_cl1(0xFFFFFFFFu), 32u);
    uint8_t b[8];
    // The last argument selects the element width: 3 fills bytes here, 6 fills 16-bit and 15 fills
    // 32-bit values. As a byte, -128 is 0x80.
    kesu_hal_data_set_zero(b, 8, -128, 3);
    for (uint8_t v : b) EXPECT_EQ(v, 0x80);
    uint16_t s[3];
    // The count is in elements, not bytes; 3 bytes would not reach s[2].
    kesu_hal_data_set_zero(s, 3, 0x1234, 6);
    for (uint16_t v : s) EXPECT_EQ(v, 0x1234);
    int32_t w[2];
    kesu_hal_data_set_zero(w, 2, -5, 15);
    for (int32_t v : w) EXPECT_EQ(v, -5);
    const std::string text = capture_stdout([&] { kesu_hal_data_set_zero(b, 8, 0, 9); });
    EXPECT_NE(text.find("Invalid tensor data type: 9."), std::string::npos);
}

}  // namespace

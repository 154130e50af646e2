// LSTM and GRU configurators on the fake driver: what sizing refuses, the job
// structure of one step (one node per job, each element-wise node on the step
// buffers' gate blocks) and re-binding with unchanged addresses.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "kesu_hal_legacy_rnn.h"
#include "v6_fixture.h"

namespace hal_legacy::v6_test {
namespace {

struct Shape {
    uint32_t S = 1, H = 16, I = 16;
    uint8_t in_type = NPU_HAL_DATATYPE_INT8;
    uint8_t q_accurate = 20, q_nonlinear = 15;
};

// Buffers and tensors of one LSTM or GRU layer (step buffers of 4H values).
struct Rnn {
    LowMem x, w, r, bw, br, out, sw, sr, st, ht;
    kesu_hal_tensor_t tin, tw, tr, tout, tsw, tsr, tst, tht;
    kesu_hal_lstm lstm{};
    kesu_hal_gru gru{};
    explicit Rnn(const Shape &s)
        : x(s.S * s.I + 64), w(4 * s.H * s.I + 64), r(4 * s.H * s.H + 64), bw(16 * s.H), br(16 * s.H), out(s.S * s.H + 64),
          sw(16 * s.H + 64), sr(16 * s.H + 64), st(4 * s.H + 64), ht(4 * s.S * s.H + 64),
          tin(tensor_on(s.in_type, {s.S, 1, s.I}, x.p)), tw(tensor_on(NPU_HAL_DATATYPE_INT8, {4 * s.H, s.I}, w.p)),
          tr(tensor_on(NPU_HAL_DATATYPE_INT8, {4 * s.H, s.H}, r.p)), tout(tensor_on(NPU_HAL_DATATYPE_INT8, {s.S, 1, 1, s.H}, out.p)),
          tsw(tensor_on(NPU_HAL_DATATYPE_INT32, {1, 4 * s.H}, sw.p)), tsr(tensor_on(NPU_HAL_DATATYPE_INT32, {1, 4 * s.H}, sr.p)),
          tst(tensor_on(NPU_HAL_DATATYPE_INT32, {1, 1, s.H}, st.p)), tht(tensor_on(NPU_HAL_DATATYPE_INT32, {s.S, 1, 1, s.H}, ht.p)) {
        for (kesu_hal_base_layer *b : {&lstm.layer, &gru.layer}) {
            b->in_tensor = &tin;
            b->weight_tensor = &tw;
            b->out_tensor = &tout;
        }
        lstm.weight_R = gru.weight_R = &tr;
        lstm.bias_W = gru.bias_W = reinterpret_cast<int32_t *>(bw.p);
        lstm.bias_R = gru.bias_R = reinterpret_cast<int32_t *>(br.p);
        lstm.output_W = gru.g_x = &tsw;
        lstm.output_R = gru.g_h = &tsr;
        lstm.cell = &tst;
        gru.Ht = &tht;
        lstm.requant_scale = lstm.requant_scale_w = lstm.requant_scale_r = 1;
        gru.requant_scale = gru.requant_scale_w = gru.requant_scale_r = gru.requant_scale_init_h = 1;
        lstm.q_accurate = gru.q_accurate = s.q_accurate;
        lstm.q_nonlinear = gru.q_nonlinear = s.q_nonlinear;
    }
    void *desc(KESU_HAL_LAYER_TYPE t) { return t == KESU_HAL_LSTM ? (void *)&lstm : (void *)&gru; }
};

class RnnCfg : public V6Test {
protected:
    void SetUp() override {
        V6Test::SetUp();
        kesu_hal_legacy_set_dispatch(nullptr);  // the real configurators
    }
};

TEST_F(RnnCfg, SizingRefusesWhatTheStepChainCannotRun) {
    struct Case {
        const char *name;
        Shape s;
        HAL_RESULT want;
        const char *msg;  // a part of the line, for both types
    } cases[] = {
        {"activation Q below the shift field", {1, 16, 16, NPU_HAL_DATATYPE_INT8, 12, 15}, HAL_UNSUPPORTED_PARAMETER,
         "q_accurate = 12"},
        {"activation Q above the shift field", {1, 16, 16, NPU_HAL_DATATYPE_INT8, 31, 15}, HAL_UNSUPPORTED_PARAMETER,
         "q_accurate = 31"},
        {"gates not Q 15", {1, 16, 16, NPU_HAL_DATATYPE_INT8, 20, 14}, HAL_FAIL, "nonlinear q-factor = 14"},
        {"hidden size not a multiple of 8", {1, 20, 16}, HAL_FAIL, "supported in HAL"},
        {"multi-sequence input size not a multiple of 16", {2, 16, 40}, HAL_FAIL, "input size = 40"},
        {"multi-sequence 4-bit steps of 8 bytes", {3, 16, 16, NPU_HAL_DATATYPE_INT4}, HAL_FAIL, "not 16-byte aligned"},
    };
    for (KESU_HAL_LAYER_TYPE type : {KESU_HAL_LSTM, KESU_HAL_GRU})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (type == KESU_HAL_LSTM ? " (LSTM)" : " (GRU)"));
            Rnn l(c.s);
            kesu_hal_op_req req{};
            HAL_RESULT r = HAL_SUCCESS;
            const std::string out = out_of([&] { r = kesu_hal_get_req(l.desc(type), type, &req, kDrv, nullptr); });
            EXPECT_EQ(r, c.want);
            EXPECT_NE(out.find(c.msg), std::string::npos) << out;
            // The caller's descriptions are unchanged.
            EXPECT_EQ(l.tin.dims[0], c.s.S);
            EXPECT_EQ(l.tout.dims[0], c.s.S);
        }
}

// One step: a node per job, and each node on its operands (byte offsets into
// the step buffers of 16 values per gate block).
// The step jobs' addresses are a step buffer's plus a gate block's offset: a
// step buffer whose later gate blocks would lie past the 4 GB the cores
// address is refused with a line, and no node takes a wrapped, low address.
TEST_F(RnnCfg, StepBuffersPastTheCoreSpaceAreRefused) {
    const Shape s{1, 16, 16};
    for (KESU_HAL_LAYER_TYPE type : {KESU_HAL_LSTM, KESU_HAL_GRU}) {
        SCOPED_TRACE(type == KESU_HAL_LSTM ? "LSTM" : "GRU");
        Rnn l(s);
        kesu_hal_op_req req{};
        ASSERT_EQ(kesu_hal_get_req(l.desc(type), type, &req, kDrv, nullptr), HAL_SUCCESS);
        LowMem mem(req.static_mem_size);
        kesu_hal_t h = nullptr;
        ASSERT_EQ(kesu_hal_op_init_legacy(&h, l.desc(type), type, mem.p, &req, nullptr, kDrv), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_init_complete(h, l.desc(type), type, &req, nullptr, 0), HAL_SUCCESS);
        // The step buffer (LSTM output_W, GRU g_x) 128 bytes below the top:
        // its gate blocks at +128 (GRU) and +192 (LSTM) lie past it.
        void *top = reinterpret_cast<void *>((uintptr_t)((uint64_t{1} << 32) - 128));
        void *ins[2] = {nullptr, nullptr}, *outs[2] = {nullptr, top};
        kesu_hal_update_in_out_buffers u{};
        u.num_in_bufs = 2, u.num_out_bufs = 2, u.in_tensor_data_buf = ins, u.out_tensor_data_buf = outs;
        HAL_RESULT r = HAL_SUCCESS;
        const std::string line = out_of([&] {
            r = type == KESU_HAL_LSTM ? kesu_hal_lstm_reinit(h->op_list, h->job_set, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u)
                                      : kesu_hal_gru_reinit(h->op_list, h->job_set, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u);
        });
        EXPECT_NE(r, HAL_SUCCESS);
        EXPECT_NE(line.find("ERR"), std::string::npos) << line;
        const auto nodes = nodes_of(h->job_set);
        for (size_t i = 0; i < nodes.size(); i++)
            for (uint32_t a : {nodes[i]->inputAddr, nodes[i]->weightAddr, nodes[i]->outputAddr})
                EXPECT_TRUE(a == 0 || a >= 0x10000u) << "job " << i + 1 << " at 0x" << std::hex << a;
    }
}

TEST_F(RnnCfg, OneStepJobsAreOneNodeEachOnTheGateBlocks) {
    const Shape s{1, 16, 16};
    for (KESU_HAL_LAYER_TYPE type : {KESU_HAL_LSTM, KESU_HAL_GRU}) {
        SCOPED_TRACE(type == KESU_HAL_LSTM ? "LSTM" : "GRU");
        Rnn l(s);
        const uint32_t X = l.x.a32(), W = l.sw.a32(), R = l.sr.a32(), C = l.st.a32(), OUT = l.out.a32(), HT = l.ht.a32();
        struct Row {
            uint32_t in, wgt, out;  // wgt 0: not checked
        };
        const std::vector<Row> want =
            type == KESU_HAL_LSTM
                ? std::vector<Row>{{X, 0, W},          {OUT, 0, R},          {W, R, W},
                                   {W + 192, R + 192, W + 192}, {C, W + 64, R}, {W + 192, W, R + 64},
                                   {R, R + 64, C},     {C, 0, R},            {R, W + 32, OUT}}
                : std::vector<Row>{{X, 0, W},          {OUT, 0, R},          {W, R, W},
                                   {R + 128, W + 32, R + 128}, {W + 128, R + 128, W + 128}, {HT, W, HT},
                                   {HT, W + 128, HT},  {W + 128, W, W + 128}, {W + 128, HT, HT},
                                   {HT, 0, OUT}};
        kesu_hal_op_req req{};
        ASSERT_EQ(kesu_hal_get_req(l.desc(type), type, &req, kDrv, nullptr), HAL_SUCCESS);
        LowMem mem(req.static_mem_size);
        kesu_hal_t h = nullptr;
        ASSERT_EQ(kesu_hal_op_init_legacy(&h, l.desc(type), type, mem.p, &req, nullptr, kDrv), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_init_complete(h, l.desc(type), type, &req, nullptr, 0), HAL_SUCCESS);
        const auto nodes = nodes_of(h->job_set);
        ASSERT_EQ(nodes.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(nodes[i]->inputAddr, want[i].in) << "job " << i + 1;
            if (want[i].wgt != 0) {
                EXPECT_EQ(nodes[i]->weightAddr, want[i].wgt) << "job " << i + 1;
            }
            EXPECT_EQ(nodes[i]->outputAddr, want[i].out) << "job " << i + 1;
        }
        // Re-binding with the addresses the op already has changes nothing and
        // is no error; too many buffers are refused.
        void *ins[7] = {l.x.p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        void *outs[1] = {l.out.p};
        kesu_hal_update_in_out_buffers u{};
        u.num_in_bufs = 1;
        u.num_out_bufs = 1;
        u.in_tensor_data_buf = ins;
        u.out_tensor_data_buf = outs;
        auto reinit = [&] {
            return type == KESU_HAL_LSTM ? kesu_hal_lstm_reinit(h->op_list, h->job_set, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u)
                                         : kesu_hal_gru_reinit(h->op_list, h->job_set, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u);
        };
        HAL_RESULT r = HAL_FAIL;
        std::string out = out_of([&] { r = reinit(); });
        EXPECT_EQ(r, HAL_SUCCESS);
        EXPECT_EQ(out.find("ERR"), std::string::npos) << out;
        u.num_in_bufs = 7;
        out = out_of([&] { r = reinit(); });
        EXPECT_EQ(r, HAL_FAIL);
        EXPECT_NE(out.find("wrong io buf nums 7, 1"), std::string::npos) << out;
        // The op-level entry takes one output buffer down the input/output
        // re-binding path, which must refuse the count as well.
        out = out_of([&] { r = kesu_hal_op_reinit(h, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u); });
        EXPECT_EQ(r, HAL_FAIL);
        EXPECT_NE(out.find("wrong io buf nums 7, 1"), std::string::npos) << out;
        EXPECT_EQ(h->op_list->in_tensor_data, l.x.a32());
    }
}

// The host loop over the steps of a multi-sequence op on the fake driver:
// which input, previous state and output slot each submitted step uses, and
// a failure at a step's cache maintenance, submission or completion stops the
// loop, is returned, and leaves the chain on its configured addresses.
struct StepAddrs {
    uint32_t x, h_prev, h_out;
};

class RnnLoop : public RnnCfg {
protected:
    static constexpr uint32_t S = 3, H = 16, I = 16;
    struct Built {
        std::unique_ptr<Rnn> l;
        std::unique_ptr<LowMem> mem, scratch;
        std::unique_ptr<Ctx> ctx;
        kesu_hal_op_req req{};
        kesu_hal_t h = nullptr;
    };
    // An op of `type` over S steps in `dir`; the LSTM with its asynchronous
    // loop when `async` (on a HAL context), else the synchronous one.
    void build(Built &b, KESU_HAL_LAYER_TYPE type, uint8_t dir, bool async, uint32_t steps = S) {
        b.l = std::make_unique<Rnn>(Shape{steps, H, I});
        b.l->lstm.direction = b.l->gru.direction = dir;
        b.l->lstm.layer.flags.disable_async = async ? 0 : 1;
        ASSERT_EQ(kesu_hal_get_req(b.l->desc(type), type, &b.req, kDrv, nullptr), HAL_SUCCESS);
        b.mem = std::make_unique<LowMem>(b.req.static_mem_size);
        ASSERT_EQ(kesu_hal_op_init_legacy(&b.h, b.l->desc(type), type, b.mem->p, &b.req, nullptr, kDrv), HAL_SUCCESS);
        if (b.req.process_scratch_size != 0) b.scratch = std::make_unique<LowMem>(b.req.process_scratch_size);
        ASSERT_EQ(kesu_hal_op_init_complete(b.h, b.l->desc(type), type, &b.req, b.scratch ? b.scratch->p : nullptr, 0),
                  HAL_SUCCESS);
        if (async) {
            b.ctx = std::make_unique<Ctx>(1);
            ASSERT_EQ(kesu_hal_set_hal_ctx(b.h, b.ctx->h), HAL_SUCCESS);
        }
        ASSERT_EQ(kesu_hal_op_register(b.h), HAL_SUCCESS);
    }
    // x read by the first node, h(t-1) by the second, h(t) written by the last.
    static StepAddrs addrs_of(const kesu_config_virt_addr_info_t *head) {
        StepAddrs a{head->inputAddr, head->next_virt_addr_info_ptr->inputAddr, 0};
        const kesu_config_virt_addr_info_t *r = head;
        while (r->next_virt_addr_info_ptr != nullptr) r = r->next_virt_addr_info_ptr;
        a.h_out = r->outputAddr;
        return a;
    }
};

TEST_F(RnnLoop, EachStepReadsItsInputAndThePreviousStateAndWritesItsSlot) {
    struct Case {
        KESU_HAL_LAYER_TYPE type;
        uint8_t dir;
        bool async;
    } cases[] = {{KESU_HAL_LSTM, DIR_REVERSE, false}, {KESU_HAL_LSTM, DIR_REVERSE, true},
                 {KESU_HAL_GRU, DIR_FORWARD, false},  {KESU_HAL_GRU, DIR_REVERSE, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type == KESU_HAL_LSTM ? "LSTM" : "GRU") + (c.dir == DIR_FORWARD ? " forward" : " reverse") +
                     (c.async ? " async" : ""));
        fake::reset();
        Built b;
        build(b, c.type, c.dir, c.async);
        if (HasFatalFailure()) return;
        const uint32_t X = b.l->x.a32(), OUT = b.l->out.a32();
        const StepAddrs before = addrs_of(b.h->job_set->virt_addrs);
        std::mutex mu;
        std::vector<StepAddrs> seen;
        fake::on_execute([&](const kesu_cmd_execute_job_info_t *job) {
            std::lock_guard<std::mutex> lock(mu);
            seen.push_back(addrs_of(job->virt_addr_info_head_ptr));
        });
        ASSERT_EQ(kesu_hal_process_legacy(b.h, nullptr), HAL_SUCCESS);
        fake::wait_async_idle();
        fake::on_execute(nullptr);
        ASSERT_EQ(seen.size(), S);
        uint32_t prev = c.dir == DIR_FORWARD ? S - 1 : 0;  // the slot the state reset fills
        for (uint32_t i = 0; i < S; i++) {
            const uint32_t k = c.dir == DIR_FORWARD ? i : S - 1 - i;
            EXPECT_EQ(seen[i].x, X + k * I) << "step " << i;
            EXPECT_EQ(seen[i].h_prev, OUT + prev * H) << "step " << i;
            EXPECT_EQ(seen[i].h_out, OUT + k * H) << "step " << i;
            prev = k;
        }
        const StepAddrs after = addrs_of(b.h->job_set->virt_addrs);
        EXPECT_EQ(after.x, before.x);
        EXPECT_EQ(after.h_prev, before.h_prev);
        EXPECT_EQ(after.h_out, before.h_out);
    }
}

TEST_F(RnnLoop, AFailureInTheLoopIsReturnedAndTheChainGoesBack) {
    enum Where { kCache, kSubmit, kCompletion };
    struct Case {
        KESU_HAL_LAYER_TYPE type;
        bool async;
        Where where;
    } cases[] = {{KESU_HAL_LSTM, false, kCache}, {KESU_HAL_LSTM, false, kSubmit}, {KESU_HAL_LSTM, false, kCompletion},
                 {KESU_HAL_LSTM, true, kCache},  {KESU_HAL_LSTM, true, kSubmit},  {KESU_HAL_LSTM, true, kCompletion},
                 {KESU_HAL_GRU, false, kCache},  {KESU_HAL_GRU, false, kSubmit},  {KESU_HAL_GRU, false, kCompletion}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type == KESU_HAL_LSTM ? "LSTM" : "GRU") + (c.async ? " async" : "") + " failure " +
                     std::to_string((int)c.where));
        fake::reset();
        Built b;
        // A forward LSTM runs as repeat lists, not as a host loop.
        build(b, c.type, c.type == KESU_HAL_LSTM ? DIR_REVERSE : DIR_FORWARD, c.async);
        if (HasFatalFailure()) return;
        const StepAddrs before = addrs_of(b.h->job_set->virt_addrs);
        std::atomic<int> runs{0};
        // The first step runs; the failure hits the second.
        fake::on_execute([&](const kesu_cmd_execute_job_info_t *) {
            if (runs++ != 0) return;
            if (c.where == kCache) fake::fail_next(fake::Service::kPerformCacheOps, kesu_sts_failure);
            if (c.where == kSubmit)
                fake::fail_next(c.async ? fake::Service::kExecuteAsync : fake::Service::kExecuteSync, kesu_sts_failure);
            if (c.where == kCompletion) fake::set_exec_result(1);
        });
        HAL_RESULT r = HAL_SUCCESS;
        const std::string out = out_of([&] { r = kesu_hal_process_legacy(b.h, nullptr); });
        fake::wait_async_idle();
        fake::on_execute(nullptr);
        fake::set_exec_result(0);
        EXPECT_NE(r, HAL_SUCCESS) << out;
        EXPECT_LE(runs.load(), 2) << "steps ran after the failure";
        const StepAddrs after = addrs_of(b.h->job_set->virt_addrs);
        EXPECT_EQ(after.x, before.x);
        EXPECT_EQ(after.h_prev, before.h_prev);
        EXPECT_EQ(after.h_out, before.h_out);
        // The op runs again once the driver answers.
        EXPECT_EQ(kesu_hal_process_legacy(b.h, nullptr), HAL_SUCCESS);
        fake::wait_async_idle();
    }
}

// A forward multi-sequence LSTM: step 0's chain, then one chain per group of
// up to 256 steps that the cores repeat, moving x, h(t-1) and h(t) by one step
// per repeat (with the all-steps input product, the gate jobs' scratch rows
// instead of x). One process call submits every job set once; no host loop.
TEST_F(RnnLoop, ForwardLstmRunsAsRepeatListChains) {
    struct Case {
        uint32_t steps;
        bool gemm_opt;
        std::vector<uint16_t> set_nodes;
        std::vector<uint32_t> first_steps;  // of the chains after step 0's
        std::vector<uint8_t> repeats;
    } cases[] = {{3, true, {1 + 8 + 8}, {1}, {1}},
                 {200, false, {18}, {1}, {198}},
                 {257, false, {18}, {1}, {255}},
                 {300, false, {18, 9}, {1, 257}, {255, 42}}};
    for (const Case &c : cases) {
        SCOPED_TRACE("S=" + std::to_string(c.steps));
        fake::reset();
        Built b;
        build(b, KESU_HAL_LSTM, DIR_FORWARD, false, c.steps);
        if (HasFatalFailure()) return;
        auto *ctx = static_cast<kesu_hal_lstm_ctx_t *>(b.h->op_list->op_info);
        EXPECT_EQ(ctx->is_using_rpt_ll, 1u);
        EXPECT_EQ(ctx->is_using_multi_seq_gemm_opt, c.gemm_opt ? 1u : 0u);
        EXPECT_FALSE(kesu_hal_is_multi_seq_lstm_wo_rpt_ll_legacy(b.h->op_list));
        EXPECT_EQ(b.req.process_scratch_size, c.gemm_opt ? c.steps * H * 16 : 0u);
        std::vector<kesu_config_virt_addr_info_t *> recs;
        std::vector<uint16_t> sets;
        for (kesu_hal_job_set_t *s = b.h->job_set; s != nullptr; s = s->next) {
            sets.push_back(s->num_jobs);
            kesu_config_virt_addr_info_t *r = s->virt_addrs;
            for (uint32_t i = 0; i < s->num_jobs; i++, r = r->next_virt_addr_info_ptr) {
                ASSERT_NE(r, nullptr);
                recs.push_back(r);
                EXPECT_EQ(kesu_cfg_field_get_bits(r->config_ptr, KESU_CFG_last_node), i + 1 == s->num_jobs ? 1u : 0u) << "node " << i;
            }
        }
        EXPECT_EQ(sets, c.set_nodes);
        const uint32_t J = c.gemm_opt ? 8 : 9, lead = c.gemm_opt ? 1 : 0;
        const uint32_t X = b.l->x.a32(), OUT = b.l->out.a32();
        const uint32_t SCR = (uint32_t)reinterpret_cast<uintptr_t>(b.scratch ? b.scratch->p : nullptr);
        ASSERT_EQ(recs.size(), lead + J * (1 + c.first_steps.size()));
        for (uint32_t g = 0; g < c.first_steps.size(); g++) {
            SCOPED_TRACE("group " + std::to_string(g));
            const uint32_t k = c.first_steps[g], base = lead + J * (g + 1);
            for (uint32_t n = 0; n < J; n++) {
                const Kesu_HW_Config_V6 *cfg = recs[base + n]->config_ptr;
                EXPECT_EQ(hw_cfg_get_repeat_cnt(cfg), c.repeats[g]) << "node " << n;
                uint8_t start = 0, end = 0;
                hw_cfg_get_repeat_start_end_params(cfg, &start, &end);
                EXPECT_EQ(start, n == 0 ? 1 : 0) << "node " << n;
                EXPECT_EQ(end, n == J - 1 ? 1 : 0) << "node " << n;
            }
            const kesu_config_virt_addr_info_t *hr = recs[base + (c.gemm_opt ? 0 : 1)], *last = recs[base + J - 1];
            EXPECT_EQ(hr->inputAddr, OUT + (k - 1) * H);
            EXPECT_EQ(hw_cfg_get_in_addr_incr(hr->config_ptr), H);
            EXPECT_EQ(last->outputAddr, OUT + k * H);
            EXPECT_EQ(hw_cfg_get_out_addr_incr(last->config_ptr), H);
            if (c.gemm_opt) {
                EXPECT_EQ(recs[base + 1]->inputAddr, SCR + k * H * 16);
                EXPECT_EQ(hw_cfg_get_in_addr_incr(recs[base + 1]->config_ptr), H * 16);
            } else {
                EXPECT_EQ(recs[base]->inputAddr, X + k * I);
                EXPECT_EQ(hw_cfg_get_in_addr_incr(recs[base]->config_ptr), I);
            }
        }
        // Step 0 reads the state slot S-1 and writes slot 0.
        EXPECT_EQ(recs[lead + (c.gemm_opt ? 0 : 1)]->inputAddr, OUT + (c.steps - 1) * H);
        EXPECT_EQ(recs[lead + J - 1]->outputAddr, OUT);
        if (c.gemm_opt) {
            EXPECT_EQ(recs[0]->inputAddr, X);
            EXPECT_EQ(recs[0]->outputAddr, SCR);
        }
        std::atomic<int> submitted{0};
        fake::on_execute([&](const kesu_cmd_execute_job_info_t *) { submitted++; });
        ASSERT_EQ(kesu_hal_process_legacy(b.h, nullptr), HAL_SUCCESS);
        fake::wait_async_idle();
        EXPECT_EQ(submitted.load(), (int)c.set_nodes.size());
        // A failed submission is returned; the op runs again afterwards.
        fake::fail_next(fake::Service::kExecuteSync, kesu_sts_failure);
        HAL_RESULT r = HAL_SUCCESS;
        const std::string out = out_of([&] { r = kesu_hal_process_legacy(b.h, nullptr); });
        fake::wait_async_idle();
        EXPECT_NE(r, HAL_SUCCESS) << out;
        EXPECT_EQ(kesu_hal_process_legacy(b.h, nullptr), HAL_SUCCESS);
        fake::wait_async_idle();
        fake::on_execute(nullptr);
    }
}

// With coprocessor packets (a driver with HALDRA), every run of every node
// takes a packet of 32 bytes from the region the sizing reserved: the
// packets of every node lie inside it, none overlapping another. A forward
// LSTM of several steps runs steps 1 to S-1 in repeated copies of its step
// chain, so its nodes take (input product) + J + J * (S - 1) packets, with J
// the step chain's 8 jobs (9 past 160 steps, where the input product runs in
// every chain). Before the sizing counted the copies' packets, init ran out
// of the region from 3 steps on.
TEST_F(RnnLoop, CoprocPacketsOfEveryNodeFitTheSizedRegion) {
    struct Case {
        KESU_HAL_LAYER_TYPE type;
        uint8_t dir;
        uint32_t steps;
        uint32_t packets;  // worked by hand; 0: not worked out
    } cases[] = {{KESU_HAL_LSTM, DIR_FORWARD, 2, 1 + 8 + 8},
                 {KESU_HAL_LSTM, DIR_FORWARD, 3, 1 + 8 + 8 * 2},
                 {KESU_HAL_LSTM, DIR_FORWARD, 160, 1 + 8 + 8 * 159},
                 {KESU_HAL_LSTM, DIR_FORWARD, 161, 9 + 9 * 160},
                 {KESU_HAL_LSTM, DIR_FORWARD, 257, 9 + 9 * 256},
                 {KESU_HAL_LSTM, DIR_FORWARD, 258, 9 + 9 * 257},
                 {KESU_HAL_LSTM, DIR_FORWARD, 300, 9 + 9 * 299},
                 {KESU_HAL_LSTM, DIR_REVERSE, 5, 9},
                 {KESU_HAL_LSTM, DIR_FORWARD, 1, 9},
                 {KESU_HAL_GRU, DIR_FORWARD, 5, 0},
                 {KESU_HAL_GRU, DIR_REVERSE, 3, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type == KESU_HAL_LSTM ? "LSTM" : "GRU") + (c.dir == DIR_FORWARD ? " fwd" : " rev") +
                     " S=" + std::to_string(c.steps));
        fake::reset();
        fake::set_driver_flags(1);
        Built b;
        build(b, c.type, c.dir, false, c.steps);
        if (HasFatalFailure()) return;
        ASSERT_EQ(b.req.alloc_coproc_mem, 1u);
        const uintptr_t lo = reinterpret_cast<uintptr_t>(b.mem->p) + b.req.cfg_mem_size, hi = lo + b.req.coproc_mem_size;
        std::vector<std::pair<uintptr_t, uintptr_t>> taken;
        uint32_t packets = 0;
        for (kesu_hal_job_set_t *s = b.h->job_set; s != nullptr; s = s->next) {
            kesu_config_virt_addr_info_t *r = s->virt_addrs;
            for (uint32_t i = 0; i < s->num_jobs; i++, r = r->next_virt_addr_info_ptr) {
                ASSERT_NE(r, nullptr);
                const uint32_t n = hw_cfg_get_repeat_cnt(r->config_ptr) + 1u;
                packets += n;
                const uintptr_t at = r->coprocWrAddr;
                EXPECT_TRUE(at >= lo && at + 32u * n <= hi) << "node " << i << " packets past the region";
                taken.emplace_back(at, at + 32u * n);
            }
        }
        if (c.packets != 0) {
            EXPECT_EQ(packets, c.packets);
        }
        std::sort(taken.begin(), taken.end());
        for (size_t k = 1; k < taken.size(); k++) EXPECT_LE(taken[k - 1].second, taken[k].first) << "packets overlap";
    }
}

}  // namespace
}  // namespace hal_legacy::v6_test

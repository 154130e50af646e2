// Repeat-list chains of a forward multi-sequence LSTM on records built in
// memory: the start addresses each group's chain gets, the all-steps input
// product with its scratch, refusal of chains that do not cover the sequence,
// and the process-scratch move that puts the chains back when it fails.
#include <string>

#include "kesu_hal_legacy_rnn.h"
#include "v6_nodes.h"

namespace hal_legacy::v6_test {
namespace {

constexpr uint32_t kIn = 0x10000, kCell = 0x20000, kOut = 0x30000, kW = 0x40000, kR = 0x50000, kScr = 0x60000;
constexpr uint32_t H = 16, I = 32, B = 1;

kesu_hal_lstm_ctx_t ctx_of(uint32_t S, bool gemm_opt) {
    kesu_hal_lstm_ctx_t c{};
    c.num_nodes = H;
    c.num_input = I;
    c.num_seq = (uint16_t)S;
    c.num_batch = B;
    c.input_dtype = NPU_HAL_DATATYPE_INT8;
    c.out_dtype = NPU_HAL_DATATYPE_INT8;
    c.cell_dtype = NPU_HAL_DATATYPE_INT32;
    c.is_using_rpt_ll = 1;
    c.is_using_multi_seq_gemm_opt = gemm_opt ? 1 : 0;
    c.num_jobs_list[0].num_hw_jobs = 1;
    c.lstm_bufs.in[LSTM_IN] = kIn;
    c.lstm_bufs.in[LSTM_CELL] = kCell;
    c.lstm_bufs.out[LSTM_OUT] = kOut;
    c.lstm_bufs.out[LSTM_OUT_W] = kW;
    c.lstm_bufs.out[LSTM_OUT_R] = kR;
    c.lstm_bufs.out[LSTM_OUT_SCRATCH_BUF] = kScr;
    return c;
}

// Nodes of the layout: [job 1 over all steps] step 0's chain, then the
// first group's chain in the same job set, later chains in job sets of their own.
std::vector<uint16_t> layout(uint32_t chains, bool gemm_opt) {
    const uint16_t J = gemm_opt ? 8 : 9;
    std::vector<uint16_t> sets{(uint16_t)((gemm_opt ? 1 : 0) + J * (chains >= 2 ? 2 : 1))};
    for (uint32_t c = 2; c < chains; c++) sets.push_back(J);
    return sets;
}

TEST(LstmRepeatLists, EachChainStartsAtItsGroupsFirstStep) {
    const uint32_t xs = I * B, hs = H * B, ws = H * B * 16;
    const struct Case {
        uint32_t S;
        bool gemm_opt;
        std::vector<uint32_t> first_steps;  // of the chains in order
    } cases[] = {{5, true, {0, 1}},      {160, true, {0, 1}},     {2, false, {0, 1}},
                 {257, false, {0, 1}},   {300, false, {0, 1, 257}}, {600, false, {0, 1, 257, 513}}};
    for (const Case &c : cases) {
        SCOPED_TRACE("S=" + std::to_string(c.S) + (c.gemm_opt ? " gemm-opt" : ""));
        const uint32_t chains = (uint32_t)c.first_steps.size();
        const uint32_t J = c.gemm_opt ? 8 : 9, lead = c.gemm_opt ? 1 : 0;
        Chain ch(lead + J * chains);
        ch.cut(layout(chains, c.gemm_opt));
        kesu_hal_lstm_ctx_t ctx = ctx_of(c.S, c.gemm_opt);
        ch.rec(0).weightAddr = 0x70000;  // job 1's weight stays
        ASSERT_EQ(kesu_hal_multi_seq_rpt_ll_lstm_update_buf(&ctx, ch.op.job_set, &ctx.lstm_bufs), HAL_SUCCESS);
        if (c.gemm_opt) {
            EXPECT_EQ(ch.rec(0).inputAddr, kIn);
            EXPECT_EQ(ch.rec(0).weightAddr, 0x70000u);
            EXPECT_EQ(ch.rec(0).outputAddr, kScr);
        }
        for (uint32_t g = 0; g < chains; g++) {
            const uint32_t k = c.first_steps[g], base = lead + g * J;
            const uint32_t h_prev = kOut + hs * (k == 0 ? c.S - 1 : k - 1);
            SCOPED_TRACE("chain " + std::to_string(g));
            if (c.gemm_opt) {
                EXPECT_EQ(ch.rec(base).inputAddr, h_prev);
                EXPECT_EQ(ch.rec(base).outputAddr, kR);
                EXPECT_EQ(ch.rec(base + 1).inputAddr, kScr + k * ws);
                EXPECT_EQ(ch.rec(base + 1).weightAddr, kR);
                EXPECT_EQ(ch.rec(base + 1).outputAddr, kW);
                EXPECT_EQ(ch.rec(base + 2).inputAddr, kScr + k * ws + 12 * H);
            } else {
                EXPECT_EQ(ch.rec(base).inputAddr, kIn + k * xs);
                EXPECT_EQ(ch.rec(base).outputAddr, kW);
                EXPECT_EQ(ch.rec(base + 1).inputAddr, h_prev);
                EXPECT_EQ(ch.rec(base + 2).inputAddr, kW);
            }
            // The cell job and the h(t) writer, the last two nodes of a chain.
            EXPECT_EQ(ch.rec(base + J - 2).inputAddr, kCell);
            EXPECT_EQ(ch.rec(base + J - 1).outputAddr, kOut + k * hs);
            EXPECT_EQ(ch.rec(base + J - 1).weightAddr, kW + 2 * H);
        }
    }
}

TEST(LstmRepeatLists, RefusesChainsThatDoNotCoverTheSequence) {
    // 300 steps need three chains; only two are there.
    Chain ch(18);
    ch.cut(layout(2, false));
    kesu_hal_lstm_ctx_t ctx = ctx_of(300, false);
    EXPECT_EQ(kesu_hal_multi_seq_rpt_ll_lstm_update_buf(&ctx, ch.op.job_set, &ctx.lstm_bufs), HAL_FAIL);
    EXPECT_EQ(kesu_hal_multi_seq_rpt_ll_lstm_update_buf(nullptr, ch.op.job_set, &ctx.lstm_bufs), HAL_FAIL);
}

// A step whose address, summed from a buffer and its offset, would lie past
// the 4 GB the cores address is refused; no node is left on a wrapped, low
// address. Outputs whose later steps pass the top (h(t) of step 257 on), and
// step buffers whose second half does (W + 12 H).
TEST(LstmRepeatLists, StepsPastTheCoreSpaceAreRefused) {
    const struct Case {
        const char *what;
        uint32_t S;
        bool gemm_opt;
        uint32_t chains;
        uint8_t side, idx;  // 0: in[idx], 1: out[idx]
        uint32_t addr;
    } cases[] = {
        {"output, 300 steps", 300, false, 3, 1, LSTM_OUT, 0xFFFFF000u},
        {"output, 5 steps, all-steps product", 5, true, 2, 1, LSTM_OUT, 0xFFFFFFD0u},
        {"step buffer W", 300, false, 3, 1, LSTM_OUT_W, 0xFFFFFF80u},
        {"scratch of the all-steps product", 5, true, 2, 1, LSTM_OUT_SCRATCH_BUF, 0xFFFFFF00u},
        {"input, 300 steps", 300, false, 3, 0, LSTM_IN, 0xFFFFE000u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Chain ch((c.gemm_opt ? 1 : 0) + (c.gemm_opt ? 8 : 9) * c.chains);
        ch.cut(layout(c.chains, c.gemm_opt));
        kesu_hal_lstm_ctx_t ctx = ctx_of(c.S, c.gemm_opt);
        lstm_io_bufs_t b = ctx.lstm_bufs;
        (c.side == 0 ? b.in : b.out)[c.idx] = c.addr;
        testing::internal::CaptureStdout();
        const auto r = kesu_hal_multi_seq_rpt_ll_lstm_update_buf(&ctx, ch.op.job_set, &b);
        const std::string line = testing::internal::GetCapturedStdout();
        EXPECT_NE(r, HAL_SUCCESS);
        EXPECT_NE(line.find("ERR"), std::string::npos) << line;
        for (size_t i = 0; i < ch.recs.size(); i++)
            for (uint32_t a : {ch.recs[i].inputAddr, ch.recs[i].weightAddr, ch.recs[i].outputAddr})
                EXPECT_TRUE(a == 0 || a >= kIn) << "node " << i << " at 0x" << std::hex << a;
    }
}

struct ScratchOp {
    Chain ch;
    kesu_hal_lstm_ctx_t ctx;
    kesu_hal_client_op_list_legacy entry{};
    ScratchOp(uint32_t S, uint32_t chains, bool gemm_opt)
        : ch((gemm_opt ? 1 : 0) + (gemm_opt ? 8 : 9) * chains), ctx(ctx_of(S, gemm_opt)) {
        ch.cut(layout(chains, gemm_opt));
        entry.layer_type = KESU_HAL_LSTM;
        entry.op_info = &ctx;
        (void)kesu_hal_multi_seq_rpt_ll_lstm_update_buf(&ctx, ch.op.job_set, &ctx.lstm_bufs);
    }
    std::vector<uint32_t> addrs() {
        std::vector<uint32_t> v;
        for (auto &r : ch.recs) v.insert(v.end(), {r.inputAddr, r.weightAddr, r.outputAddr});
        return v;
    }
};

TEST(LstmRepeatLists, ProcessScratchMoveReaimsTheStepChains) {
    LowMem scratch(kesu_hal_lstm_scratch_size_gemm_opt(H, 5, B));
    uint32_t a = 0;
    a = (uint32_t)reinterpret_cast<uintptr_t>(scratch.p);  // low memory: the address as is
    ScratchOp op(5, 2, true);
    const uint32_t need = kesu_hal_lstm_scratch_size_gemm_opt(H, 5, B);
    EXPECT_EQ(need, 5u * B * H * 16);
    // Too small: refused, nothing moves.
    const std::vector<uint32_t> before = op.addrs();
    EXPECT_EQ(kesu_hal_lstm_reinit_process_scratch(op.ch.op.job_set, &op.entry, scratch.p, need - 16), HAL_FAIL);
    EXPECT_EQ(op.addrs(), before);
    ASSERT_EQ(kesu_hal_lstm_reinit_process_scratch(op.ch.op.job_set, &op.entry, scratch.p, need), HAL_SUCCESS);
    EXPECT_EQ(op.ctx.lstm_bufs.out[LSTM_OUT_SCRATCH_BUF], a);
    EXPECT_EQ(op.ch.rec(0).outputAddr, a);
    EXPECT_EQ(op.ch.rec(2).inputAddr, a);                 // step 0's gate job
    EXPECT_EQ(op.ch.rec(1 + 8 + 1).inputAddr, a + H * B * 16);  // step 1's
    // Without the all-steps product the scratch is not the layer's.
    ScratchOp plain(300, 3, false);
    const std::vector<uint32_t> p0 = plain.addrs();
    EXPECT_EQ(kesu_hal_lstm_reinit_process_scratch(plain.ch.op.job_set, &plain.entry, nullptr, 0), HAL_SUCCESS);
    EXPECT_EQ(plain.addrs(), p0);
}

TEST(LstmRepeatLists, FailedScratchMovePutsTheChainsBack) {
    // Five steps need two chains; the second is missing, so re-aiming fails
    // after step 0's chain has moved: it must get its old addresses back and
    // the failure must be the result.
    LowMem scratch(kesu_hal_lstm_scratch_size_gemm_opt(H, 5, B));
    ScratchOp op(5, 1, true);
    const std::vector<uint32_t> before = op.addrs();
    EXPECT_EQ(kesu_hal_lstm_reinit_process_scratch(op.ch.op.job_set, &op.entry, scratch.p,
                                                   kesu_hal_lstm_scratch_size_gemm_opt(H, 5, B)),
              HAL_FAIL);
    EXPECT_EQ(op.addrs(), before);
    EXPECT_EQ(op.ctx.lstm_bufs.out[LSTM_OUT_SCRATCH_BUF], kScr);
}

}  // namespace
}  // namespace hal_legacy::v6_test

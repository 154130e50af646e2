// Nodes whose weights the walker does not stage, or whose weights the core
// refuses, run by the real core model behind the node walker: the node and
// its job fail (no read from address 0, no success on stale weights).
#include <string>

#include "../ops/ops_test_util.h"
#include "sim_fixture.h"

namespace {

using namespace simtest;

constexpr uint32_t kStIn = 0x8000, kStWgt = 0x9000, kStOut = 0xA000;

struct StagingWalkerTest : testing::Test {
    Core c;
    LowMem mem;
    StagingWalkerTest() { c.w->setNodeRunner(Kesu_makeCoreNodeRunner(0)); }

    // A 2 x 2 x 16 GEMM of 8-bit samples at offset 0, weights not interleaved.
    opt::Node gemm() {
        opt::Node n(GEMM_V2_OP, 8, true, 8, true, 32, true);
        n.dims(2, 2, 16).set(KESU_CFG_weight_interleave_dis, 1);
        n.set(KESU_CFG_nodeID, 1).set(KESU_CFG_IRQ_enable, 1);
        n.set(KESU_CFG_inputAddr, static_cast<int64_t>(mem.addr(kStIn) / 16));
        n.set(KESU_CFG_weightAddr, static_cast<int64_t>(mem.addr(kStWgt) / 16));
        n.set(KESU_CFG_outputAddr, static_cast<int64_t>(mem.addr(kStOut) / 16));
        n.set(KESU_CFG_biasAddr, static_cast<int64_t>(mem.addr(0xB000) / 32));
        n.set(KESU_CFG_bias_en, 0);
        return n;
    }
    // Runs the node as job 1; returns the interrupt status and the output.
    uint32_t run(const opt::Node &n, std::string &text) {
        std::memcpy(mem.cfgAt(0), &n.cfg, sizeof(n.cfg));
        std::memset(mem.base + kStIn, 1, 32);
        std::memset(mem.base + kStWgt, 2, 32);
        std::memset(mem.base + kStOut, 0xEE, 16);
        testing::internal::CaptureStdout();
        c.program(0, mem.units64(0));
        c.master.runAll();
        text = testing::internal::GetCapturedStdout();
        const uint32_t s = c.rd(INTR_STATUS);
        c.wr(INTR_CLEAR, s);
        return s;
    }
};

TEST_F(StagingWalkerTest, UnstagedOrRefusedWeightsFailTheJob) {
    struct Case {
        const char *what;
        void (*edit)(opt::Node &);
        const char *text;
    };
    const Case cases[] = {
        {"plain GEMM", [](opt::Node &) {}, nullptr},
        {"element-wise constant flag on a GEMM",
         [](opt::Node &n) { n.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_weightAddr, 0); },
         "weights were never staged"},
        {"weights kept as stored without a stored size", [](opt::Node &n) { n.set(KESU_CFG_wgt_compress_mode, 3); },
         "weights were never staged"},
        // The job before (the plain GEMM) left its weights in the core's
        // staging buffer; a new job cannot reuse them.
        {"reused weights on the job's first node", [](opt::Node &n) { n.set(KESU_CFG_reuse_wgts, 1); },
         "node reuses weights that no earlier node of its job staged"},
        {"DBNC stream the decoder refuses",
         [](opt::Node &n) { n.set(KESU_CFG_wgt_compress_mode, 1).set(KESU_CFG_weightMatrixSize, 16); },
         "DBNC weights refused"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        opt::Node n = gemm();
        k.edit(n);
        std::string text;
        const uint32_t s = run(n, text);
        EXPECT_EQ(c.master.doneIds().back(), 1u);
        if (k.text == nullptr) {
            EXPECT_EQ(s & (INTR_JOB_FAIL_MASK | INTR_NODE_FAIL_MASK), 0u) << text;
            int32_t v;
            std::memcpy(&v, mem.base + kStOut, 4);
            EXPECT_EQ(v, 32);  // 16 x 1 x 2
            continue;
        }
        EXPECT_NE(s & INTR_NODE_FAIL_MASK, 0u) << text;
        EXPECT_NE(text.find(k.text), std::string::npos) << text;
    }
}

} // namespace

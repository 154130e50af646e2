// Weights the core cannot stage: nodes whose weights were never copied in
// (no staged copy, or a flag that leaves them out), weights kept as stored
// that reach past their stored size, and compressed weights the decoder
// refuses. Each fails its node; none reads from address 0 or computes on the
// previous node's weights.
#include <string>

#include "core_test_util.h"

namespace {

using namespace coretest;
using opt::Node;

// A 2 x 2 x 16 GEMM of 8-bit samples, weights not interleaved.
Node gemm_node(Harness &h)
{
    Node n(GEMM_V2_OP, 8, true, 8, true, 32, true);
    n.dims(2, 2, 16).set(KESU_CFG_weight_interleave_dis, 1);
    h.place(n);
    return n;
}

std::vector<u8> ones(size_t n) { return std::vector<u8>(n, 1); }

TEST(WeightStaging, UnstagedWeightsFailTheNode)
{
    struct Case {
        const char *what;
        u32 compress_mode;
        bool const_flag;
    };
    const Case cases[] = {
        {"GEMM with the element-wise constant flag", 0, true},
        {"GEMM with weights kept as stored and no stored size", 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        Node n = gemm_node(h);
        // The weight address is 0: a read through it would fault.
        n.set(KESU_CFG_weightAddr, 0).set(KESU_CFG_wgt_compress_mode, c.compress_mode);
        n.set(KESU_CFG_elementwise_const_enable, c.const_flag ? 1 : 0);
        // The walker's view: input and output staged, the weights not.
        std::vector<u8> in = ones(32), out(2 * 2 * 4, 0xEE);
        localTensorPtrs local;
        local.inPtr = in.data();
        local.outPtr = out.data();
        opt::StdoutCapture cap;
        EXPECT_EQ(h.run(n, nullptr, &local), KESU_MEMORY_BOUND_ERROR);
        EXPECT_NE(cap.text().find("weights were never staged"), std::string::npos) << cap.text();
        EXPECT_EQ(out, std::vector<u8>(16, 0xEE));  // nothing written back
    }
}

TEST(WeightStaging, ElementwiseWeightsNeverStagedFailTheNode)
{
    // An add reads N x K weights; the caller staged none. Before, the node ran
    // on whatever the weight staging buffer held.
    Harness h;
    Node n = ew_node(ELEMENTWISE_ADD, 1, 16);
    h.place(n);
    std::vector<u8> in(16, 2), out(16 * 4, 0xEE);
    localTensorPtrs local;
    local.inPtr = in.data();
    local.outPtr = out.data();
    opt::StdoutCapture cap;
    EXPECT_EQ(h.run(n, nullptr, &local), KESU_MEMORY_BOUND_ERROR);
    EXPECT_NE(cap.text().find("weights were never staged"), std::string::npos) << cap.text();
    EXPECT_EQ(out, std::vector<u8>(64, 0xEE));
}

TEST(WeightStaging, WeightsKeptAsStoredReadOnlyTheirStoredSize)
{
    // Mode 3 reads the weights as stored; the walker stages the stored size.
    // Two rows of 16 bytes need 32 bytes: with 32 the node computes as an
    // uncompressed one, with 20 the second row lies past the staged copy.
    for (u32 stored : {32u, 20u}) {
        SCOPED_TRACE(stored);
        Harness h;
        Node n = gemm_node(h);
        n.set(KESU_CFG_wgt_compress_mode, 3).set(KESU_CFG_weightMatrixSize, stored);
        std::vector<u8> in(32), wgt(stored), out(16, 0);  // exactly the staged size: ASan sees an overrun
        for (u32 k = 0; k < 16; k++) in[k] = static_cast<u8>(k), in[16 + k] = 1;
        for (u32 i = 0; i < stored; i++) wgt[i] = i < 16 ? 1 : 2;
        localTensorPtrs local;
        local.inPtr = in.data();
        local.wgtPtr = wgt.data();
        local.outPtr = out.data();
        opt::StdoutCapture cap;
        const Kesu_RESULT rc = h.run(n, nullptr, &local);
        if (stored == 32) {
            ASSERT_EQ(rc, KESU_SUCCESS) << cap.text();
            // row 0: sum k = 120, times 1 and 2; row 1: 16 ones times 1 and 2.
            const s32 want[4] = {120, 240, 16, 32};
            for (u32 i = 0; i < 4; i++) {
                s32 v;
                std::memcpy(&v, out.data() + 4 * i, 4);
                EXPECT_EQ(v, want[i]) << i;
            }
        } else {
            EXPECT_EQ(rc, KESU_MEMORY_BOUND_ERROR);
            EXPECT_NE(cap.text().find("weights extend past their stored size"), std::string::npos) << cap.text();
            EXPECT_EQ(out, std::vector<u8>(16, 0));
        }
    }
}

TEST(WeightStaging, RefusedDbncWeightsFailTheNode)
{
    // A first node stages weights; a second one whose DBNC stream the decoder
    // refuses must not compute on them.
    Harness h;
    Node a = gemm_node(h);
    h.put(kIn, ones(32));
    h.put(kWgt, ones(32));
    ASSERT_EQ(h.run(a), KESU_SUCCESS);
    ASSERT_EQ(h.out32(0), 16);

    Node b = gemm_node(h);
    // 16 zero bytes: a header naming no supported sample width.
    b.set(KESU_CFG_wgt_compress_mode, 1).set(KESU_CFG_weightMatrixSize, 16);
    h.put(kWgt, std::vector<u8>(16, 0));
    h.put(kOut, std::vector<u8>(16, 0xEE));
    opt::StdoutCapture cap;
    EXPECT_NE(h.run(b), KESU_SUCCESS);
    EXPECT_NE(cap.text().find("DBNC weights refused"), std::string::npos) << cap.text();
    EXPECT_EQ(h.get(kOut, 16), std::vector<u8>(16, 0xEE));
}

}  // namespace

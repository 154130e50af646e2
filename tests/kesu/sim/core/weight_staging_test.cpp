// Weights the core cannot stage: nodes whose weights were never copied in
// (no staged copy, or a flag that leaves them out), weights kept as stored
// that reach past their stored size, and compressed weights the decoder
// refuses. Each fails its node; none reads from address 0 or computes on the
// previous node's weights.
#include <string>

#include "../ops/conv_ref.h"
#include "core_test_util.h"
#include "kesu_util.h"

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

TEST(WeightStaging, ElementwiseWeightRowsStayInsideTheirFootprint)
{
    // An add of 2 rows of 16 samples whose second operand rows lie `field` x 16
    // bytes apart (back to back with 0), whatever the interleave flag says:
    // element-wise weights are read row by row. The walker stages exactly the
    // weight footprint; every row the core reads must lie inside it (4-bit
    // rows with the interleave flag clear were read 16 bytes a unit apart
    // from a footprint that counted 8).
    struct Case {
        u32 bits, field;
        bool interleave_dis;
    };
    const Case cases[] = {
        {4, 0, false}, {4, 1, false}, {4, 2, false}, {4, 3, true}, {8, 0, false}, {8, 1, false}, {8, 3, false},
        {8, 2, true},
    };
    constexpr u32 N = 2, K = 16;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << "-bit weights, stride field " << c.field << ", interleave_dis "
                                        << c.interleave_dis);
        Harness h;
        Node n = ew_node(ELEMENTWISE_ADD, N, K, 8, true, c.bits, true, 32, true);
        h.place(n);
        n.set(KESU_CFG_row_stride_wgt, c.field).set(KESU_CFG_weight_interleave_dis, c.interleave_dis ? 1 : 0);
        tensor_sizes_bytes_t sz;
        ASSERT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
        const u32 row = K * c.bits / 8, stride = c.field != 0 ? 16 * c.field : row;
        ASSERT_EQ(sz.wgtSize, stride * (N - 1) + row);
        // Row r holds the value r + 1 in every sample; the bytes between rows 7s.
        std::vector<u8> wgt(sz.wgtSize, c.bits == 4 ? 0x77 : 7);  // exactly the staged size: ASan sees an overrun
        for (u32 r = 0; r < N; r++)
            for (u32 b = 0; b < row; b++) wgt[r * stride + b] = static_cast<u8>(c.bits == 4 ? 0x11 * (r + 1) : r + 1);
        std::vector<u8> in(N * K), out(N * K * 4, 0);
        for (u32 i = 0; i < N * K; i++) in[i] = static_cast<u8>(static_cast<s8>(int(i % 9) - 4));
        localTensorPtrs local;
        local.inPtr = in.data();
        local.wgtPtr = wgt.data();
        local.outPtr = out.data();
        opt::StdoutCapture cap;
        ASSERT_EQ(h.run(n, nullptr, &local), KESU_SUCCESS) << cap.text();
        for (u32 r = 0; r < N; r++)
            for (u32 k = 0; k < K; k++) {
                s32 v;
                std::memcpy(&v, out.data() + 4 * (r * K + k), 4);
                ASSERT_EQ(v, s8(in[r * K + k]) + s32(r + 1)) << "row " << r << " sample " << k;
            }
    }
}

TEST(WeightStaging, WeightRowsPastTheStagedCopyFailTheNode)
{
    // A convolution of 8 kernels of 3 x 3 x 8 weights (72-byte rows) whose
    // row-stride field says 16 bytes: its footprint is 8 x 16 = 128 bytes,
    // while its rows, read 16 bytes apart, reach 7 x 16 + 72 = 184. The
    // walker stages the 128 bytes; the node fails instead of reading past
    // them.
    Harness h;
    convref::Geo g;
    g.Ci = 8, g.Co = 8, g.Xi = 5, g.Yi = 4, g.Kx = g.Ky = 3;
    Node n = convref::node(g);
    hw_cfg_set_out_bw(&n.cfg, 8, true);
    n.set(KESU_CFG_weight_interleave_dis, 1).set(KESU_CFG_row_stride_wgt, 1);
    h.place(n);
    tensor_sizes_bytes_t sz;
    ASSERT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
    ASSERT_EQ(sz.wgtSize, 128u);
    std::vector<u8> in = ones(5 * 4 * 8), wgt = ones(sz.wgtSize), out(sz.outSize, 0xEE);
    localTensorPtrs local;
    local.inPtr = in.data();
    local.wgtPtr = wgt.data();
    local.outPtr = out.data();
    opt::StdoutCapture cap;
    EXPECT_EQ(h.run(n, nullptr, &local), KESU_MEMORY_BOUND_ERROR);
    EXPECT_NE(cap.text().find("weights extend past their footprint"), std::string::npos) << cap.text();
    EXPECT_EQ(out, std::vector<u8>(sz.outSize, 0xEE));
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

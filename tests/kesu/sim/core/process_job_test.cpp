// Process_job over whole nodes: a matrix multiply worked by hand, loop-back
// chains of two nodes, reused weights, saved registers, the caller's local
// operand copies, and the nodes the core refuses.
#include <functional>
#include <string>

#include "core_test_util.h"
#include "kesu_elementwise_op.h"
#include "kesu_gemm_op.h"

namespace {

using namespace coretest;
using opt::Node;

TEST(ProcessJob, GemmNodeKnownAnswer)
{
    // Two input rows times two weight rows over 16 samples, 8-bit signed in,
    // 32-bit out: out[n][m] = sum_k in[n][k] * w[m][k].
    Harness h;
    Node n(GEMM_V2_OP, 8, true, 8, true, 32, true);
    n.dims(2, 2, 16).set(KESU_CFG_weight_interleave_dis, 1);
    h.place(n);
    std::vector<u8> in(32), w(32);
    for (int k = 0; k < 16; k++) {
        in[k] = static_cast<u8>(k), in[16 + k] = static_cast<u8>(-k);
        w[k] = 1, w[16 + k] = static_cast<u8>(k % 2 ? 2 : -1);
    }
    h.put(kIn, in);
    h.put(kWgt, w);
    ASSERT_EQ(h.run(n), KESU_SUCCESS);
    // sum k = 120; odd k sum to 64, even k to 56: 2*64 - 56 = 72.
    EXPECT_EQ(h.out32(0), 120);
    EXPECT_EQ(h.out32(1), 72);
    EXPECT_EQ(h.out32(2), -120);
    EXPECT_EQ(h.out32(3), -72);
}

// An 8-bit add of N x K with a scalar: the links of the chains below.
Node add_const(Harness &h, u32 N, u32 K, u32 c, u32 out_bits = 8)
{
    Node n = ew_node(ELEMENTWISE_ADD, N, K, 8, true, 8, true, out_bits, true);
    h.place(n, false);
    n.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_EW_scalar_const, c);
    return n;
}

TEST(ProcessJob, LoopBackChainFeedsTheFirstOutputToTheSecondNode)
{
    Harness h;
    std::vector<u8> in(32);
    for (u32 i = 0; i < 32; i++) in[i] = static_cast<u8>(i);
    h.put(kIn, in);
    Node a = add_const(h, 2, 16, 3);
    a.set(KESU_CFG_loopback_en, 1);  // output kept in the core, not written
    Node b = add_const(h, 2, 16, 10);
    b.set(KESU_CFG_inputAddr, static_cast<int64_t>(h.addr(0x4000) / 16));  // nothing there: the input loops back
    std::vector<u8> marker(32, 0x5A);
    h.put(kOut, marker);
    ASSERT_EQ(h.run(a), KESU_SUCCESS);
    EXPECT_EQ(h.get(kOut, 32), marker);
    EXPECT_EQ(h.core.inter_node_param.loopback_on, 1);
    EXPECT_EQ(h.core.inter_node_param.prev_op.matrix_state.rows, 2u);
    EXPECT_EQ(h.core.inter_node_param.prev_op.matrix_state.cols, 16u);
    ASSERT_EQ(h.run(b), KESU_SUCCESS);
    const auto out = h.get(kOut, 32);
    for (u32 i = 0; i < 32; i++) EXPECT_EQ(out[i], i + 13) << i;
    EXPECT_EQ(h.core.inter_node_param.loopback_on, 0);
}

// Loopback and the parameters a node hands on stay inside a job: a job that
// ends after a looping node (the next node failed, or none followed) leaves
// the next job's first node reading its input from memory.
TEST(ProcessJob, ANewJobTakesNothingHandedOnByTheLastOne)
{
    Harness h;
    std::vector<u8> in(32);
    for (u32 i = 0; i < 32; i++) in[i] = static_cast<u8>(i);
    h.put(kIn, in);
    Node a = add_const(h, 2, 16, 3);
    a.set(KESU_CFG_loopback_en, 1);
    ASSERT_EQ(h.run(a), KESU_SUCCESS);
    ASSERT_EQ(h.core.inter_node_param.loopback_on, 1);
    h.core.begin_job();
    Node c = add_const(h, 2, 16, 10);
    ASSERT_EQ(h.run(c), KESU_SUCCESS);
    const auto out = h.get(kOut, 32);
    for (u32 i = 0; i < 32; i++) EXPECT_EQ(out[i], i + 10) << i;
}

TEST(ProcessJob, LoopBackIntoGemmAndIntoSoftmax)
{
    // An add whose 16 outputs become a GEMM's input row.
    Harness h;
    std::vector<u8> in(16, 1);
    h.put(kIn, in);
    Node a = add_const(h, 1, 16, 1);
    a.set(KESU_CFG_loopback_en, 1);
    ASSERT_EQ(h.run(a), KESU_SUCCESS);
    Node g(GEMM_V2_OP, 8, true, 8, true, 32, true);
    g.dims(1, 2, 16).set(KESU_CFG_weight_interleave_dis, 1);
    h.place(g);
    std::vector<u8> w(32, 1);
    for (u32 k = 0; k < 16; k++) w[16 + k] = static_cast<u8>(k);
    h.put(kWgt, w);
    ASSERT_EQ(h.run(g), KESU_SUCCESS);
    EXPECT_EQ(h.out32(0), 32);       // 16 x 2
    EXPECT_EQ(h.out32(1), 2 * 120);  // 2 x sum k

    // A softmax node cannot take a looped-back input.
    ASSERT_EQ(h.run(a), KESU_SUCCESS);
    Node s = ew_node(ELEMENTWISE_SUB, 1, 16);
    h.place(s, false);
    s.set(KESU_CFG_softmax_en, 1).set(KESU_CFG_row_based_en, 1);
    opt::StdoutCapture cap;
    EXPECT_EQ(h.run(s), KESU_FAIL);
    EXPECT_NE(cap.text().find("Incoming loopback to softmax/layernorm OP not supported"), std::string::npos);
}

TEST(ProcessJob, LoopBackCastToAnUnsupportedSuccessorFails)
{
    Harness h;
    Node a = add_const(h, 1, 16, 1);
    a.set(KESU_CFG_loopback_en, 1).set(KESU_CFG_lb_format_cast_en, 1);
    ASSERT_EQ(h.run(a), KESU_SUCCESS);
    Node b = add_const(h, 1, 16, 1);
    opt::StdoutCapture cap;
    EXPECT_EQ(h.run(b), KESU_FAIL);
    EXPECT_NE(cap.text().find("lb_format_cast_en set for unsupported next job"), std::string::npos);
}

TEST(ProcessJob, ReusedWeightsComeFromThePreviousNode)
{
    Harness h;
    Node a = ew_node(ELEMENTWISE_ADD, 1, 16);
    h.place(a);
    std::vector<u8> w(16), in(16, 0);
    for (u32 i = 0; i < 16; i++) w[i] = static_cast<u8>(i * 3);
    h.put(kWgt, w);
    h.put(kIn, in);
    ASSERT_EQ(h.run(a), KESU_SUCCESS);
    // The weights in memory change; the reusing node still sees the staged ones.
    h.put(kWgt, std::vector<u8>(16, 0x7F));
    Node b = a;
    b.set(KESU_CFG_reuse_wgts, 1);
    ASSERT_EQ(h.run(b), KESU_SUCCESS);
    for (u32 i = 0; i < 16; i++) EXPECT_EQ(h.out32(i), s32(i * 3)) << i;
    ASSERT_EQ(h.run(a), KESU_SUCCESS);
    EXPECT_EQ(h.out32(1), 0x7F);
}

// Reused weights are those an earlier node of the same job staged: on a
// fresh core, or as the first node of a new job, the staging buffers hold no
// weights of the job (another job's, or none), and the node fails before it
// computes or writes anything.
TEST(ProcessJob, ReusingWeightsNoNodeOfTheJobStagedFailsTheNode)
{
    Harness h;
    Node a = ew_node(ELEMENTWISE_ADD, 1, 16);
    h.place(a);
    std::vector<u8> w(16);
    for (u32 i = 0; i < 16; i++) w[i] = static_cast<u8>(i * 3);
    h.put(kWgt, w);
    h.put(kIn, std::vector<u8>(16, 0));
    Node b = a;
    b.set(KESU_CFG_reuse_wgts, 1);
    struct Step {
        const char *name;
        bool new_job;
        const Node *node;
        Kesu_RESULT expect;
    };
    const Step steps[] = {
        {"reusing node on a fresh core", false, &b, KESU_HW_SPEC_VIOLATION},
        {"the staging node", false, &a, KESU_SUCCESS},
        {"reusing node after it in the same job", false, &b, KESU_SUCCESS},
        {"reusing node first in the next job", true, &b, KESU_HW_SPEC_VIOLATION},
        {"the staging node of the next job", false, &a, KESU_SUCCESS},
        {"reusing node after it", false, &b, KESU_SUCCESS},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.name);
        if (st.new_job) h.core.begin_job();
        if (st.expect == KESU_SUCCESS) {
            ASSERT_EQ(h.run(*st.node), KESU_SUCCESS);
            for (u32 i = 0; i < 16; i++) EXPECT_EQ(h.out32(i), s32(i * 3)) << i;
            continue;
        }
        // Nothing written: the output keeps what it held.
        const std::vector<u8> held = h.get(kOut, 64);
        opt::StdoutCapture cap;
        EXPECT_EQ(h.run(*st.node), st.expect);
        EXPECT_NE(cap.text().find("node reuses weights that no earlier node of its job staged"), std::string::npos)
            << cap.text();
        EXPECT_EQ(h.get(kOut, 64), held);
    }
}

TEST(ProcessJob, SavedRegistersReachTheCallerAndTheNextNode)
{
    // A node with the saved-sum bit hands its registers to the caller; the
    // next node then takes the caller's words as its local constant.
    Harness h;
    Node a = add_const(h, 1, 16, 2, 32);
    a.set(KESU_CFG_enable_out_max_or_sum, 1);
    h.put(kIn, std::vector<u8>(16, 1));
    u32 saved[2] = {0, 0};
    ASSERT_EQ(h.run(a, saved), KESU_SUCCESS);
    EXPECT_EQ(h.core.inter_node_param.saved_param_internal_set, 0);  // nothing handed on inside the core
    const u32 word0 = saved[0];
    EXPECT_NE(word0, 0u);

    Node b = ew_node(ELEMENTWISE_MUL, 1, 16);
    h.place(b, false);
    b.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_use_local_const, 1);
    ASSERT_EQ(h.run(b, saved), KESU_SUCCESS);
    EXPECT_EQ(h.out32(0), s32(s8(u8(word0))));
}

TEST(ProcessJob, LocalCopiesReplaceOnlyTheOperandsTheCallerRead)
{
    Harness h;
    Node n = add_const(h, 1, 16, 4);
    // The decoded input address points nowhere readable: with the caller's
    // copies given and no input copy, it must not be dereferenced.
    n.set(KESU_CFG_inputAddr, 1);
    std::vector<u8> out(16, 0xEE);
    localTensorPtrs local;
    local.outPtr = out.data();
    ASSERT_EQ(h.run(n, nullptr, &local), KESU_SUCCESS);
    for (u32 i = 0; i < 16; i++) EXPECT_EQ(out[i], 4) << i;

    // With an input copy the node reads it.
    std::vector<u8> in(16, 7);
    local.inPtr = in.data();
    ASSERT_EQ(h.run(n, nullptr, &local), KESU_SUCCESS);
    for (u32 i = 0; i < 16; i++) EXPECT_EQ(out[i], 11) << i;
}

TEST(ProcessJob, RefusedNodes)
{
    struct Case {
        const char *what;
        std::function<Node(Harness &)> make;
        Kesu_RESULT rc;
        const char *text;
    };
    const Case cases[] = {
        {"unsupported type", [](Harness &) { return Node(ELEMENTWISE_ADD, 8, true, 8, true, 8, true).set(KESU_CFG_operationType, 20); }, KESU_UNSUPPORTED_OP,
         "Unsupported Op 20"},
        {"row layer norm over 64 rows",
         [](Harness &h) {
             Node n = ew_node(ELEMENTWISE_SUB, 65, 16);
             h.place(n, false);
             return n.set(KESU_CFG_Layer_norm_en, 1).set(KESU_CFG_row_based_en, 1);
         },
         KESU_HW_SPEC_VIOLATION, "For row based layernorm mode N cannot be greater than 64"},
        {"row softmax over 64 rows",
         [](Harness &h) {
             Node n = ew_node(ELEMENTWISE_SUB, 65, 16);
             h.place(n, false);
             return n.set(KESU_CFG_softmax_en, 1).set(KESU_CFG_row_based_en, 1);
         },
         KESU_HW_SPEC_VIOLATION, "For row based softmax mode N cannot be greater than 64"},
        {"shift select 4",
         [](Harness &h) {
             Node n = add_const(h, 1, 16, 1);
             return n.set(KESU_CFG_operationType, ELEMENTWISE_MUL).set(KESU_CFG_elewise_mult_shift_sel, 4);
         },
         KESU_HW_SPEC_VIOLATION, "multiplier shift select 4"},
        {"skip swallows the row",
         [](Harness &h) {
             Node n = add_const(h, 1, 16, 1);
             return n.set(KESU_CFG_front_skip_cnt_in, 8).set(KESU_CFG_back_skip_cnt_in, 8);
         },
         KESU_HW_SPEC_VIOLATION, "leaves nothing of the row"},
        {"first input row beyond N",
         [](Harness &h) { return add_const(h, 2, 16, 1).set(KESU_CFG_curr_row_idx_in, 2); },
         KESU_MEMORY_BOUND_ERROR, "first input row 2"},
        {"first output row beyond N",
         [](Harness &h) { return add_const(h, 2, 16, 1).set(KESU_CFG_curr_row_idx_out, 5); },
         KESU_MEMORY_BOUND_ERROR, "output row 5"},
        {"K not a multiple of 16", [](Harness &h) { return add_const(h, 1, 24, 1); }, KESU_HW_SPEC_VIOLATION,
         "invalid K 24"},
        {"add of different widths",
         [](Harness &h) {
             Node n = ew_node(ELEMENTWISE_ADD, 1, 16, 8, true, 16, true, 32, true);
             h.place(n);
             return n;
         },
         KESU_HW_SPEC_VIOLATION, "Inputs and weight bitwidth must be same for 7"},
        // The unit has no kernel for these operands: the node fails (its
        // output holds nothing of them), the job with it.
        {"maximum of an unsigned input and a signed operand",
         [](Harness &h) {
             Node n = ew_node(ELEMENTWISE_MAX, 1, 16, 8, false, 8, true, 32, true);
             h.place(n);
             return n;
         },
         KESU_UNSUPPORTED_PARAMETER, "elementwise_min_max"},
        {"minimum of a signed input and an unsigned operand",
         [](Harness &h) {
             Node n = ew_node(ELEMENTWISE_MIN, 2, 16, 16, true, 16, false, 32, true);
             h.place(n);
             return n;
         },
         KESU_UNSUPPORTED_PARAMETER, "Invalid data type"},
        {"convolution with weight channel code 2",
         [](Harness &h) {
             Node n(CONV_OP, 8, true, 8, true, 8, true);
             h.place(n);
             return n.set(KESU_CFG_wgt_channels, 2);
         },
         KESU_HW_SPEC_VIOLATION, "Weight channel code 2 has no weight layout"},
        {"input over the TCM",
         [](Harness &h) { return add_const(h, 1000, 64, 1); }, KESU_MEMORY_BOUND_ERROR,
         "Input size 64000 or out_size 64000 is greater than TCM size of 49152"},
        {"depth-wise convolution in sub-slice mode",
         [](Harness &h) {
             Node n(CONV_OP, 8, true, 8, true, 8, true);
             h.place(n);
             return n;
         },
         KESU_HW_SPEC_VIOLATION, "Force slice mode is not enabled for sub slice mode"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        Node n = c.make(h);
        const auto before = h.core.inter_node_param.loopback_on;
        opt::StdoutCapture cap;
        const Kesu_RESULT rc = h.run(n);
        if (c.text == nullptr) {
            EXPECT_NE(rc, KESU_SUCCESS);
            continue;
        }
        EXPECT_EQ(rc, c.rc);
        EXPECT_NE(cap.text().find(c.text), std::string::npos) << cap.text();
        EXPECT_EQ(h.core.inter_node_param.loopback_on, before);
    }
}

TEST(ProcessJob, TypesZeroAndOneBuildTheMatrixOperator)
{
    for (u32 type : {0u, 1u, 2u, 3u}) {
        Node n(type, 8, true, 8, true, 8, true);
        EXPECT_NE(dynamic_cast<Kesu_GEMM_Op *>(Kesu_Core::create_op(n.ptr()).get()), nullptr) << type;
    }
    for (u32 type : {7u, 8u, 9u, 13u, 18u, 19u}) {
        Node n(type, 8, true, 8, true, 8, true);
        EXPECT_NE(dynamic_cast<Kesu_Elementwise_Op *>(Kesu_Core::create_op(n.ptr()).get()), nullptr) << type;
    }
}

TEST(ProcessJob, StagingBuffersGrowKeepingTheirContents)
{
    Harness h;
    h.core.weightTCMBuf[5] = 0x42;
    Node n = ew_node(ELEMENTWISE_ADD, 1000, 64, 16, true, 16, true, 32, true);
    n.set(KESU_CFG_streaming_mode, 1);
    Kesu_Elementwise_Op op(n.ptr());
    const memory_buffer_sizes s = h.core.prepare_buffers(&op);
    EXPECT_GE(h.core.outputTCMBuf.size(), s.outSize);
    EXPECT_GT(s.wgtSize, Kesu_Core::wgtTCMSize);
    EXPECT_EQ(h.core.weightTCMBuf.size(), s.wgtSize);
    EXPECT_EQ(h.core.weightTCM[5], 0x42);
    EXPECT_EQ(h.core.wgtBufCore, h.core.weightTCMBuf.data());
}

}  // namespace

// Extents of matrix nodes: how far each node of a GEMM or element-wise op
// reaches into the op's buffers, worked by hand; nodes whose rows, columns,
// strides or repeats reach past the tensors the op's record describes are
// refused at op initialisation; buffers smaller than the nodes' reach are
// refused before binding.
#include <gtest/gtest.h>

#include <functional>

#include "hal_op_fixture.h"
#include "hal_test_util.h"
#include "kesu_hal_process.h"

namespace {

using namespace hal_op_fixture;
namespace fake = kesu_fake_driver;

class HalExtent : public FakeDriverTest {};

constexpr uint32_t GEMM = 2, EW_ADD = 7;
constexpr uint32_t S_in = 64, S_w = 64, S_out = 32;

// N = 8, M = 16, K = 64 (8-bit), repeats within a batch: two nodes of 4 rows,
// rows 64 bytes apart on the input and weights (not interleaved), 32 on the
// output; bias on.
// Worked by hand: node 1 starts at input 256 and output 128; the input ends at
// 256 + 3 x 64 + 64 = 512, the weights at 15 x 64 + 64 = 1024, the output at
// 128 + 3 x 32 + 16 = 240, the biases at 16 x 4 = 64: the record's tensors
// exactly.
mw::GemmMeta gemm_meta() {
    mw::GemmMeta g;
    g.flags = 2;
    g.n = 8;
    g.m = 16;
    g.k = 64;
    return g;
}

mw::HwCfgSpec gemm_node(uint32_t n = 4, uint32_t m = 16, uint32_t k = 64, uint32_t s_in = S_in, uint32_t s_w = S_w,
                        uint32_t s_out = S_out) {
    mw::HwCfgSpec c = node(GEMM, n, m, k, 0, s_in, s_w, s_out);
    auto strides = c.extra;
    c.extra = [strides](Kesu_HW_Config_V6 *cfg, uint32_t i) {
        strides(cfg, i);
        set_cfg_weight_interleave_dis(cfg, 1);  // weight rows one after the other
        hw_cfg_set_bias_en(cfg);
    };
    return c;
}

mw::HwCfgSpec with(mw::HwCfgSpec c, std::function<void(Kesu_HW_Config_V6 *)> f) {
    auto prev = c.extra;
    c.extra = [prev, f](Kesu_HW_Config_V6 *cfg, uint32_t i) {
        if (prev) prev(cfg, i);
        f(cfg);
    };
    return c;
}

mw::HalOpSpec gemm_op(std::vector<mw::HwCfgSpec> cfgs, mw::GemmMeta g = gemm_meta()) {
    const uint16_t n = (uint16_t)cfgs.size();
    return op_spec(KESU_HAL_GEMM_SUPER, {n}, {mw::encode_gemm_meta(g)}, std::move(cfgs));
}

// N = 8, K = 16 (8-bit) in row blocks of 4 (M1 a-section down the rows), rows
// 32 bytes apart.
mw::HalOpSpec elemwise_op(uint8_t layer_type, std::vector<mw::HwCfgSpec> cfgs) {
    mw::ElemwiseMeta e;
    e.n = 8;
    e.k = 16;
    e.n_max = 4;
    e.k_max = 16;
    e.max_jobs_per_cfg = 1;
    e.flags1 = 0x02;
    const uint16_t n = (uint16_t)cfgs.size();
    return op_spec(layer_type, {n}, {mw::encode_elemwise_meta(e)}, std::move(cfgs));
}

mw::HwCfgSpec ew_node(uint32_t k = 16, uint32_t s_out = 32) { return node(EW_ADD, 4, 4, k, 0, 32, 32, s_out); }

TEST_F(HalExtent, MatrixOpsReachExactlyTheirRecordsTensors) {
    struct Case {
        const char *name;
        mw::HalOpSpec op;
        uint64_t ext[KESU_HAL_NUM_BUFS];
    } cases[] = {
        {"GEMM", gemm_op({gemm_node(), gemm_node()}), {512, 1024, 240, 64, 0}},
        // Node 1 at row 4: input and weights to 4 x 32 + 3 x 32 + 16 = 240,
        // output likewise.
        {"element-wise add", elemwise_op(KESU_HAL_ADD_SUPER, {ew_node(), ew_node()}), {240, 240, 240, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        mw::HalSpec hal;
        hal.ops.push_back(c.op);
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        const kesu_hal_client_op_list *op = h.ops[0];
        ASSERT_EQ(op->extents_known, 1);
        for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++) EXPECT_EQ(op->buf_extent[b], c.ext[b]) << "buffer " << b;
    }
}

TEST_F(HalExtent, NodesReachingPastTheRecordAreRefusedAtOpInit) {
    struct Case {
        const char *name;
        mw::HalOpSpec op;
        const char *line;
    } cases[] = {
        {"GEMM node of more rows than the op", gemm_op({gemm_node(9), gemm_node()}),
         "ERR Node 0 covers N 9, M 16, K 64, beyond the op's N 8, M 16, K 64"},
        {"GEMM node of a longer K", gemm_op({gemm_node(), gemm_node(4, 16, 66)}), "ERR Node 1 covers N 4, M 16, K 66"},
        {"GEMM node of more weight rows", gemm_op({gemm_node(4, 18), gemm_node()}), "ERR Node 0 covers N 4, M 18"},
        {"second GEMM node one row longer", gemm_op({gemm_node(), gemm_node(5)}),
         "ERR Node 1 reaches 576 bytes into the op's input, which holds 512"},
        {"second GEMM node's input rows further apart", gemm_op({gemm_node(), gemm_node(4, 16, 64, 2 * S_in)}),
         "ERR Node 1 reaches 704 bytes into the op's input, which holds 512"},
        {"second GEMM node's weight rows further apart", gemm_op({gemm_node(), gemm_node(4, 16, 64, S_in, 2 * S_w)}),
         "ERR Node 1 reaches 1984 bytes into the op's weight, which holds 1024"},
        {"second GEMM node's output rows further apart",
         gemm_op({gemm_node(), gemm_node(4, 16, 64, S_in, S_w, 2 * S_out)}),
         "ERR Node 1 reaches 336 bytes into the op's output, which holds 240"},
        {"repeated GEMM node moving its input past the rows",
         gemm_op({with(gemm_node(),
                       [](Kesu_HW_Config_V6 *cfg) {
                           kesu_cfg_field_set(cfg, KESU_CFG_job_rpt_cnt, 1);
                           const uint32_t incr = 512;
                           hw_cfg_set_in_addr_incr(cfg, &incr);
                       }),
                  gemm_node()}),
         "ERR Node 0 reaches 768 bytes into the op's input, which holds 512"},
        {"element-wise node of a longer K", elemwise_op(KESU_HAL_ADD_SUPER, {ew_node(), ew_node(18)}),
         "ERR Node 1 covers N 4, K 18, beyond the op's N 8, K 16"},
        {"element-wise node's output rows further apart", elemwise_op(KESU_HAL_ADD_SUPER, {ew_node(), ew_node(16, 64)}),
         "ERR Node 1 reaches 336 bytes into the op's output, which holds 240"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        mw::HalSpec hal;
        hal.ops.push_back(c.op);
        Harness h;
        h.build(hal);
        kesu_hal_client_op_list *op = nullptr;
        HAL_RESULT r = HAL_SUCCESS;
        const std::string out = capture_stdout([&] { r = h.init_op(0, &op); });
        EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER);
        EXPECT_EQ(count_err_lines(out), 1) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(op, nullptr);
    }
}

TEST_F(HalExtent, BuffersSmallerThanTheNodesReachAreRefused) {
    mw::HalSpec hal;
    hal.ops.push_back(gemm_op({gemm_node(), gemm_node()}));
    // Subtract with the operands swapped at binding: the input size is
    // checked against the second operand's reach and the reverse.
    hal.ops.push_back(elemwise_op(KESU_HAL_SUB_SUPER, {ew_node(), ew_node()}));
    Harness h;
    h.build_all(hal);
    if (HasFatalFailure()) return;
    const kesu_hal_client_op_list *gemm = h.ops[0];
    // Binding order: input, weight, bias, post-processing; output.
    const uint64_t in[4] = {512, 1024, 64, 0}, out[1] = {240};
    EXPECT_EQ(kesu_hal_op_check_buffer_sizes(gemm, in, 4, out, 1), HAL_SUCCESS);
    const uint64_t unknown[4] = {};
    EXPECT_EQ(kesu_hal_op_check_buffer_sizes(gemm, unknown, 4, unknown, 1), HAL_SUCCESS);
    const char *names[5] = {"input", "weight", "bias", "post-processing", "output"};
    for (uint32_t i = 0; i < 5; i++) {
        if (i == 3) continue;  // no post-processing buffer
        SCOPED_TRACE(names[i]);
        uint64_t a[4] = {512, 1024, 64, 0}, o[1] = {240};
        uint64_t &size = i < 4 ? a[i] : o[0];
        size -= 1;
        HAL_RESULT r = HAL_SUCCESS;
        const std::string log = capture_stdout([&] { r = kesu_hal_op_check_buffer_sizes(gemm, a, 4, o, 1); });
        EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER);
        EXPECT_NE(log.find(std::string("ERR Layer 0 reaches ") + std::to_string(size + 1) + " bytes into its " +
                           names[i] + " buffer of " + std::to_string(size) + " bytes"),
                  std::string::npos)
            << log;
    }
    const kesu_hal_client_op_list *sub = h.ops[1];
    const uint64_t fits[2] = {240, 240}, small_first[2] = {100, 240}, small_second[2] = {240, 100};
    EXPECT_EQ(kesu_hal_op_check_buffer_sizes(sub, fits, 2, out, 1), HAL_SUCCESS);
    const std::string log = capture_stdout([&] {
        EXPECT_EQ(kesu_hal_op_check_buffer_sizes(sub, small_first, 2, out, 1), HAL_UNSUPPORTED_PARAMETER);
        EXPECT_EQ(kesu_hal_op_check_buffer_sizes(sub, small_second, 2, out, 1), HAL_UNSUPPORTED_PARAMETER);
    });
    EXPECT_NE(log.find("into its weight buffer of 100 bytes"), std::string::npos) << log;
    EXPECT_NE(log.find("into its input buffer of 100 bytes"), std::string::npos) << log;
}

}  // namespace

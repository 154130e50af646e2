// Extents of accelerator nodes: how far each node of a GEMM, element-wise,
// convolution-family, softmax or layer-norm op reaches into the op's buffers,
// worked by hand; matrix nodes whose rows, columns, strides or repeats reach
// past the tensors the op's record describes are refused at op
// initialisation; buffers smaller than the nodes' reach are refused before
// binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hal_op_fixture.h"
#include "hal_test_util.h"
#include "kesu_hal_node_spans.h"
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

// Builds `spec` as the only op of a model and checks how far its nodes reach
// into each buffer.
void expect_extents(Harness &h, const mw::HalOpSpec &spec, const uint64_t (&ext)[KESU_HAL_NUM_BUFS]) {
    fake::reset();
    mw::HalSpec hal;
    hal.ops.push_back(spec);
    h.build_all(hal);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(h.ops[0]->extents_known, 1);
    for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++) EXPECT_EQ(h.ops[0]->buf_extent[b], ext[b]) << "buffer " << b;
}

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
        Harness h;
        ASSERT_NO_FATAL_FAILURE(expect_extents(h, c.op, c.ext));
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
        Harness h;
        kesu_hal_client_op_list *op = nullptr;
        std::string out;
        EXPECT_EQ(h.init_only_op(c.op, &op, &out), HAL_UNSUPPORTED_PARAMETER);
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

// An op whose record asks for a scratch-buffer clear node runs its last node
// in place on its output (binding points that node's input and output at the
// output's start). Its rows count in the output's reach, it stores elements
// like the other nodes, and it may read only output bytes the nodes before it
// wrote, in rows the checks can follow. The other nodes write 8 rows of 16 bytes, 32 apart (bytes 0-15,
// 32-47, ..., 224-239); worked by hand per case below.
// The cover of what an op's nodes write against a byte map written in the
// test: random grids (levels back to back, over each other, apart, and
// interleaved, in and out of order) added at random offsets, then random
// wanted grids: the same verdict and the same first byte left unwritten.
TEST(HalCover, GivesTheVerdictsOfAByteMap) {
    std::mt19937 g(0xC0);
    const auto draw = [&](uint64_t span) {
        kesu_hal_byte_grid grid{};
        grid.first = g() % span;
        grid.piece = 1 + g() % 12;
        for (int d = 0; d < 3; d++) {
            grid.count[d] = 1 + g() % 4;
            const uint32_t kind = g() % 4;  // back to back, over each other, apart, any
            grid.stride[d] = kind == 0 ? grid.piece : kind == 1 ? 0 : kind == 2 ? grid.piece + g() % 9 : g() % 40;
        }
        return grid;
    };
    const auto each = [](const kesu_hal_byte_grid &grid, const std::function<void(uint64_t)> &fn) {
        for (uint64_t k = 0; k < grid.count[2]; k++)
            for (uint64_t j = 0; j < grid.count[1]; j++)
                for (uint64_t i = 0; i < grid.count[0]; i++)
                    for (uint64_t b = 0; b < grid.piece; b++)
                        fn(grid.first + i * grid.stride[0] + j * grid.stride[1] + k * grid.stride[2] + b);
    };
    int gaps = 0, whole = 0;
    for (int trial = 0; trial < 400; trial++) {
        kesu_hal_cover cover;
        std::vector<bool> map(2048, false);
        const int grids = 1 + static_cast<int>(g() % 6);
        for (int k = 0; k < grids; k++) {
            const kesu_hal_byte_grid grid = draw(200);
            const uint64_t at = g() % 300;
            ASSERT_TRUE(cover.add(at, grid));
            each(grid, [&](uint64_t b) { map[at + b] = true; });
        }
        for (int w = 0; w < 4; w++) {
            kesu_hal_byte_grid want = draw(300);
            uint64_t first = UINT64_MAX;
            each(want, [&](uint64_t b) {
                if (!map[b]) first = std::min(first, b);
            });
            uint64_t gap = 0;
            SCOPED_TRACE("trial " + std::to_string(trial) + " want " + std::to_string(w));
            EXPECT_EQ(cover.covers(want, &gap), first == UINT64_MAX);
            if (first != UINT64_MAX) {
                EXPECT_EQ(gap, first);
                ++gaps;
            } else {
                ++whole;
            }
        }
    }
    EXPECT_GT(gaps, 100);
    EXPECT_GT(whole, 100);
}

TEST_F(HalExtent, AClearNodeWorksInPlaceOnTheOutputTheNodesBeforeItWrote) {
    const auto clearing = [](mw::HalOpSpec op, bool out_ubuf_mark) {
        op.ubuf_bits[2] |= 0x40;                    // the last node clears the scratch buffer
        if (out_ubuf_mark) op.ubuf_bits[1] |= 0x10;  // output 0 marked for the unified buffer (no session)
        return op;
    };
    const auto clear_node = [](uint32_t s_in, uint32_t s_out) {
        return with(node(EW_ADD, 4, 4, 16, 0, s_in, 0, s_out),
                    [](Kesu_HW_Config_V6 *cfg) { kesu_cfg_field_set(cfg, KESU_CFG_elementwise_const_enable, 1); });
    };
    struct Case {
        const char *name;
        mw::HalOpSpec op;
        uint64_t out_reach;  // how far the op reaches into its output
        const char *line;    // what the output check says (null: nothing)
    } cases[] = {
        // Rows 0-3 read and stored again, all written before.
        {"over rows the nodes wrote", clearing(elemwise_op(KESU_HAL_ADD_SUPER, {ew_node(), ew_node(), clear_node(32, 32)}), false),
         240, nullptr},
        // Stores 4 rows 128 apart: 3 x 128 + 16 = 400 bytes into the output.
        {"storing past the rows the nodes wrote",
         clearing(elemwise_op(KESU_HAL_ADD_SUPER, {ew_node(), ew_node(), clear_node(32, 128)}), false), 400, nullptr},
        // Reads rows 48 apart: the second (bytes 48-63) lies between the
        // nodes' rows.
        {"reading between the rows the nodes wrote",
         clearing(elemwise_op(KESU_HAL_ADD_SUPER, {ew_node(), ew_node(), clear_node(48, 48)}), false), 240,
         "ERR Layer 0: its clear node (node 2) reads byte 48 of its output before any node writes it"},
        // The op's only node: nothing wrote the output before it reads it.
        {"as the only node", clearing(elemwise_op(KESU_HAL_SUB_SUPER, {clear_node(32, 32)}), false), 112,
         "ERR Layer 0: its clear node (node 0) reads byte 0 of its output before any node writes it"},
        // A softmax row node: what it reads is not plain rows.
        {"reading as a softmax node",
         clearing(elemwise_op(KESU_HAL_ADD_SUPER,
                              {ew_node(), ew_node(), with(clear_node(32, 32), [](Kesu_HW_Config_V6 *cfg) {
                                   kesu_cfg_field_set(cfg, KESU_CFG_softmax_en, 1);
                               })}),
                  false),
         240, "ERR Layer 0: its clear node (node 2) reads its output in a form the checks cannot follow"},
        // The record's unified-buffer mark for the output, on an op of no
        // session: its nodes store into memory all the same.
        {"as the only node, output marked for the unified buffer",
         clearing(elemwise_op(KESU_HAL_SUB_SUPER, {clear_node(32, 32)}), true), 112,
         "ERR Layer 0: its clear node (node 0) reads byte 0 of its output before any node writes it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        mw::HalSpec hal;
        hal.ops.push_back(c.op);
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        ASSERT_EQ(h.ops[0]->extents_known, 1);
        EXPECT_EQ(h.ops[0]->buf_extent[KESU_HAL_BUF_OUT], c.out_reach);
        // The output: 8 rows of 16 signed 8-bit elements, 32 bytes apart.
        kesu_hal_out_tensor out{};
        out.size = 240;
        out.elem_bits = 8;
        out.is_signed = 1;
        out.in_memory = 1;
        out.elems.piece = 16;
        out.elems.count[0] = 8;
        out.elems.stride[0] = 32;
        out.elems.count[1] = out.elems.count[2] = 1;
        HAL_RESULT r = HAL_SUCCESS;
        const std::string log = capture_stdout([&] { r = kesu_hal_op_check_output(h.ops[0], &out); });
        if (c.line == nullptr) {
            EXPECT_EQ(r, HAL_SUCCESS) << log;
        } else {
            EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER);
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
    }
}

// The output checks of one client's ops walk at most KESU_HAL_COVER_ROWS rows
// in all: an op whose check would walk past the allowance is refused with a
// line, taking nothing; a refused op gives back the rows it took, so trying
// it again gives the same verdict.
TEST_F(HalExtent, OutputChecksOfOneClientShareTheirRows) {
    mw::HalSpec hal;
    hal.ops.push_back(elemwise_op(KESU_HAL_ADD_SUPER, {ew_node(), ew_node()}));
    Harness h;
    h.build_all(hal);
    if (HasFatalFailure()) return;
    ASSERT_EQ(h.ops[0]->extents_known, 1);
    ASSERT_EQ(h.client->cover_rows_left, KESU_HAL_COVER_ROWS);
    // The nodes write 8 rows of 16 bytes 32 apart; the tensor wants 9.
    kesu_hal_out_tensor out{};
    out.size = 272;
    out.elem_bits = 8;
    out.is_signed = 1;
    out.in_memory = 1;
    out.elems = kesu_hal_byte_grid{0, 16, {9, 1, 1}, {32, 0, 0}};
    for (int attempt = 0; attempt < 2; attempt++) {
        HAL_RESULT r = HAL_SUCCESS;
        const std::string log = capture_stdout([&] { r = kesu_hal_op_check_output(h.ops[0], &out); });
        EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER) << log;
        EXPECT_NE(log.find("leave byte 256 of its 272-byte output unwritten"), std::string::npos) << log;
        EXPECT_EQ(h.client->cover_rows_left, KESU_HAL_COVER_ROWS) << "attempt " << attempt;
    }
    // Fewer rows left than the walk takes: refused with a line, nothing taken.
    h.client->cover_rows_left = 3;
    HAL_RESULT spent = HAL_SUCCESS;
    const std::string over = capture_stdout([&] { spent = kesu_hal_op_check_output(h.ops[0], &out); });
    EXPECT_EQ(spent, HAL_UNSUPPORTED_PARAMETER);
    EXPECT_NE(over.find("past the 4194304 rows the output checks of one model may walk in all"), std::string::npos)
        << over;
    EXPECT_EQ(h.client->cover_rows_left, 3u);
    // Every other row of the 8 the nodes write: a pattern no written one
    // holds, so both are walked (8 rows and 4) and their rows taken.
    h.client->cover_rows_left = KESU_HAL_COVER_ROWS;
    out.size = 208;
    out.elems = kesu_hal_byte_grid{0, 16, {4, 1, 1}, {64, 0, 0}};
    EXPECT_EQ(kesu_hal_op_check_output(h.ops[0], &out), HAL_SUCCESS);
    EXPECT_EQ(h.client->cover_rows_left, KESU_HAL_COVER_ROWS - 12);
}

// ---- Convolution, softmax and layer-norm nodes --------------------------------------

namespace more {

constexpr uint32_t CONV = 4, MAXPOOL = 5, CV_SCALING = 16;

void set(Kesu_HW_Config_V6 *cfg, std::initializer_list<std::pair<kesu_cfg_field, uint32_t>> fields) {
    for (const auto &f : fields) kesu_cfg_field_set(cfg, f.first, f.second);
}

// A 10 x 6 input of 16 8-bit channels in two slices of 8 (80 bytes apart,
// rows 160 bytes apart); a 3 x 3 convolution with a pixel of padding on every
// side into 16 channels, 10 x 6, written likewise; weight rows of 9 x 16 = 144
// bytes back to back; bias on. Input and output are 6 x 160 = 960 bytes, the
// weights 16 x 144 = 2304, the biases 64.
mw::HwCfgSpec conv_node(std::function<void(Kesu_HW_Config_V6 *)> more = nullptr, uint32_t type = CONV) {
    mw::HwCfgSpec c;
    c.op_type = type;
    c.extra = [more](Kesu_HW_Config_V6 *cfg, uint32_t) {
        set(cfg, {{KESU_CFG_in_x, 9}, {KESU_CFG_in_y, 5}, {KESU_CFG_in_channels, 3}, {KESU_CFG_kernel_x, 2},
                  {KESU_CFG_kernel_y, 2}, {KESU_CFG_conv_padding_l_val, 1}, {KESU_CFG_conv_padding_r_val, 1},
                  {KESU_CFG_conv_padding_t_val, 1}, {KESU_CFG_conv_padding_b_val, 1}, {KESU_CFG_num_kernels, 1},
                  {KESU_CFG_wgt_channels, 3}, {KESU_CFG_weight_interleave_dis, 1}, {KESU_CFG_chan_slice_stride_in, 10},
                  {KESU_CFG_row_stride_in, 20}, {KESU_CFG_chan_slice_stride_out, 10}, {KESU_CFG_row_stride_out, 20}});
        hw_cfg_set_bias_en(cfg);
        if (more) more(cfg);
    };
    return c;
}

mw::HalOpSpec conv_op(std::vector<mw::HwCfgSpec> cfgs, uint8_t layer_type = KESU_HAL_CONVOLUTION_SUPER) {
    const uint16_t n = (uint16_t)cfgs.size();
    return op_spec(layer_type, {n}, {mw::encode_conv_meta(mw::ConvMeta{})}, std::move(cfgs));
}

// Rows of N = 4 8-bit values, 32 bytes apart: a row node of K = 32 reading
// the input, then `k` column nodes of 32 / k columns in place on the output
// (layer norm: beta and gamma at 4 bytes per column). `groups` groups, each
// four rows after the previous one.
mw::HwCfgSpec smln_node(bool layernorm, uint32_t K, bool column, uint32_t s_out = 32) {
    mw::HwCfgSpec c = node(EW_ADD, 4, 4, K, 0, 32, 0, s_out);
    auto strides = c.extra;
    c.extra = [strides, layernorm, column](Kesu_HW_Config_V6 *cfg, uint32_t i) {
        strides(cfg, i);
        kesu_cfg_field_set(cfg, layernorm ? KESU_CFG_Layer_norm_en : KESU_CFG_softmax_en, 1);
        kesu_cfg_field_set(cfg, KESU_CFG_elementwise_const_enable, 1);
        if (layernorm && column) {
            hw_cfg_set_bias_en(cfg);
            kesu_cfg_field_set(cfg, KESU_CFG_BN_Scaling_mode, 1);
        }
    };
    return c;
}

mw::HalOpSpec smln_op(bool layernorm, uint32_t k, uint32_t groups, uint32_t last_s_out = 32) {
    std::vector<mw::HwCfgSpec> cfgs;
    for (uint32_t g = 0; g < groups; g++) {
        cfgs.push_back(smln_node(layernorm, 32, false));
        for (uint32_t j = 0; j < k; j++)
            cfgs.push_back(smln_node(layernorm, 32 / k, true, g + 1 == groups && j + 1 == k ? last_s_out : 32));
    }
    const uint16_t n = (uint16_t)cfgs.size();
    if (!layernorm) return op_spec(KESU_HAL_SOFTMAX, {n}, {mw::encode_softmax_meta()}, std::move(cfgs));
    mw::LayerNormMeta ln;
    ln.n = 4 * groups;
    ln.k = 32;
    ln.flags = k << 1;
    return op_spec(KESU_HAL_LAYERNORM, {n}, {mw::encode_layernorm_meta(ln)}, std::move(cfgs));
}

}  // namespace more

// Each case: the op's reach into input, weight, output, bias and
// post-processing buffers, worked by hand. Buffers of exactly that size are
// accepted before binding; one byte less in any of them is refused.
TEST_F(HalExtent, ConvolutionSoftmaxAndLayerNormOpsFitTheirTensorsExactly) {
    using namespace more;
    struct Case {
        const char *name;
        mw::HalOpSpec op;
        uint64_t ext[KESU_HAL_NUM_BUFS];
    } cases[] = {
        {"convolution, sliced input and output", conv_op({conv_node()}), {960, 2304, 960, 64, 0}},
        // Input rows from the front skip of 8 bytes: 8 + 160 = 168 bytes, 176
        // apart, over a circular buffer of 6 + 2 rows: 7 x 176 + 168.
        {"convolution, interleaved input, front skip, circular rows",
         conv_op({conv_node([](Kesu_HW_Config_V6 *c) {
             set(c, {{KESU_CFG_no_channel_slicing_in, 1}, {KESU_CFG_front_skip_cnt_in, 1}, {KESU_CFG_row_stride_in, 22},
                     {KESU_CFG_activ_circ_buf_rows_delta, 2}});
         })}),
         {1400, 2304, 960, 64, 0}},
        // Four channels (fewer than a slice) of 10 pixels with one skipped
        // sample in front: rows of 41 bytes, 40 apart: 5 x 40 + 41.
        {"convolution, fewer input channels than a slice",
         conv_op({conv_node([](Kesu_HW_Config_V6 *c) {
             set(c, {{KESU_CFG_in_channels, 6}, {KESU_CFG_front_skip_cnt_in, 1}, {KESU_CFG_row_stride_in, 0}});
         })}),
         {241, 16 * 48, 960, 64, 0}},
        // Output rows of 160 bytes after an 8-byte front skip, 168 apart (the
        // default stride), over 6 + 1 circular rows: 8 + 6 x 168 + 160.
        {"convolution, channel-first output, front skip, circular rows",
         conv_op({conv_node([](Kesu_HW_Config_V6 *c) {
             set(c, {{KESU_CFG_channel_first_out_en, 1}, {KESU_CFG_front_skip_mode_out, 1},
                     {KESU_CFG_row_stride_out, 0}, {KESU_CFG_out_circ_buf_rows_delta, 1}});
         })}),
         {960, 2304, 1176, 64, 0}},
        // Two groups of 8 weight rows (1152 bytes), 8 x 160 bytes apart.
        {"convolution, interleaved weights",
         conv_op({conv_node([](Kesu_HW_Config_V6 *c) {
             set(c, {{KESU_CFG_weight_interleave_dis, 0}, {KESU_CFG_row_stride_wgt, 10}});
         })}),
         {960, 2432, 960, 64, 0}},
        // 2 x 2 inline pooling: a 5 x 3 output, rows 160 apart, slices 80.
        {"convolution, inline pooling",
         conv_op({conv_node([](Kesu_HW_Config_V6 *c) { set(c, {{KESU_CFG_inline_pooling_mode, 3}}); })}),
         {960, 2304, 2 * 160 + 80 + 40, 64, 0}},
        // 2 x 2 max pooling, stride 2, no padding: 5 x 3 of the 16 input
        // channels, no weights, rows 80 apart, slices 40.
        {"max pool",
         conv_op({conv_node([](Kesu_HW_Config_V6 *c) {
                      set(c, {{KESU_CFG_kernel_x, 1}, {KESU_CFG_kernel_y, 1}, {KESU_CFG_stride_x, 1},
                              {KESU_CFG_stride_y, 1}, {KESU_CFG_conv_padding_l_val, 0},
                              {KESU_CFG_conv_padding_r_val, 0}, {KESU_CFG_conv_padding_t_val, 0},
                              {KESU_CFG_conv_padding_b_val, 0}, {KESU_CFG_chan_slice_stride_out, 5},
                              {KESU_CFG_row_stride_out, 10}, {KESU_CFG_bias_en, 0}});
                  },
                  MAXPOOL)},
                 KESU_HAL_MAX_POOL_SUPER),
         {960, 0, 240, 0, 0}},
        // Two groups of a row node (4 rows of 32 bytes, 32 apart) and a column
        // node in place: the input and the output end at 2 x 128.
        {"softmax", smln_op(false, 1, 2), {256, 0, 256, 0, 0}},
        // Two column nodes of 16 columns: the second starts 16 bytes in; beta
        // and gamma 64 bytes per column node.
        {"layer norm", smln_op(true, 2, 2), {256, 0, 256, 128, 128}},
        // The last column node's rows 64 apart: 128 + 16 + 3 x 64 + 16.
        {"layer norm, last rows further apart", smln_op(true, 2, 2, 64), {256, 0, 352, 128, 128}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        ASSERT_NO_FATAL_FAILURE(expect_extents(h, c.op, c.ext));
        const kesu_hal_client_op_list *op = h.ops[0];
        // Binding order: super ops input, weight, bias, post-processing;
        // softmax and layer norm input, gamma, beta.
        const bool smln = op->layer_type == KESU_HAL_SOFTMAX || op->layer_type == KESU_HAL_LAYERNORM;
        const std::vector<uint32_t> order =
            smln ? std::vector<uint32_t>{KESU_HAL_BUF_IN, KESU_HAL_BUF_PP, KESU_HAL_BUF_BIAS}
                 : std::vector<uint32_t>{KESU_HAL_BUF_IN, KESU_HAL_BUF_WGT, KESU_HAL_BUF_BIAS, KESU_HAL_BUF_PP};
        std::vector<uint64_t> in;
        for (uint32_t b : order) in.push_back(c.ext[b]);
        const uint64_t out[1] = {c.ext[KESU_HAL_BUF_OUT]};
        EXPECT_EQ(kesu_hal_op_check_buffer_sizes(op, in.data(), (uint32_t)in.size(), out, 1), HAL_SUCCESS);
        for (uint32_t i = 0; i <= in.size(); i++) {
            std::vector<uint64_t> a = in;
            uint64_t o[1] = {out[0]};
            uint64_t &size = i < in.size() ? a[i] : o[0];
            if (size == 0) continue;  // no such buffer
            size -= 1;
            HAL_RESULT r = HAL_SUCCESS;
            const std::string log =
                capture_stdout([&] { r = kesu_hal_op_check_buffer_sizes(op, a.data(), (uint32_t)a.size(), o, 1); });
            EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER) << "buffer " << i;
            EXPECT_NE(log.find("ERR Layer 0 reaches " + std::to_string(size + 1) + " bytes into its"), std::string::npos)
                << log;
        }
    }
}

// A node whose transfers follow rules the HAL does not model (a scaling
// kernel of a mode above 1) leaves its op's extents unknown: the size check before
// binding refuses the op instead of letting it run unchecked. Compressed and
// packed output rows have a reach, and buffers short of it are refused. A
// softmax node inside an element-wise op is refused at op init.
TEST_F(HalExtent, UncoveredNodesLeaveTheExtentsUnknownAndAreRefusedAtBinding) {
    using namespace more;
    struct Row {
        mw::HalOpSpec spec;
        bool known;
    };
    const Row rows[] = {
        // Compressed output slices 88 bytes apart, rows 176: room for each
        // slice's largest stream (87 bytes of an 80-byte slice).
        {conv_op({conv_node(), conv_node([](Kesu_HW_Config_V6 *c) {
                      set(c, {{KESU_CFG_out_cmprs_en, 1}, {KESU_CFG_chan_slice_stride_out, 11},
                              {KESU_CFG_row_stride_out, 22}});
                  })}),
         true},
        {conv_op({conv_node([](Kesu_HW_Config_V6 *c) { set(c, {{KESU_CFG_packed_row_wr, 1}}); })}), true},
        // A scaling node of mode 0 or 1 has a reach; one of a higher mode does not.
        {conv_op({conv_node([](Kesu_HW_Config_V6 *c) { set(c, {{KESU_CFG_CV_cfg_param, 2}}); }, CV_SCALING)},
                 KESU_HAL_CV_SCALING),
         false},
    };
    for (const Row &row : rows) {
        fake::reset();
        mw::HalSpec hal;
        hal.ops.push_back(row.spec);
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        EXPECT_EQ(h.ops[0]->extents_known, row.known ? 1 : 0);
        const uint64_t tiny[4] = {1, 1, 1, 1}, out[1] = {1};
        HAL_RESULT r = HAL_SUCCESS;
        const std::string log = capture_stdout([&] { r = kesu_hal_op_check_buffer_sizes(h.ops[0], tiny, 4, out, 1); });
        EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER);
        const char *want = row.known ? "ERR Layer 0 reaches " : "ERR Layer 0: how far its nodes reach into its buffers is unknown";
        EXPECT_NE(log.find(want), std::string::npos) << log;
    }
    Harness h;
    kesu_hal_client_op_list *op = nullptr;
    std::string out;
    EXPECT_EQ(h.init_only_op(elemwise_op(KESU_HAL_ADD_SUPER, {ew_node(), smln_node(false, 16, false)}), &op, &out),
              HAL_UNSUPPORTED_PARAMETER);
    EXPECT_NE(out.find("ERR Node 1 of type 7 does not belong to a matrix op"), std::string::npos) << out;
}

// A signed 8-bit output of `size` bytes whose elements are its first `elems`.
kesu_hal_out_tensor s8_output(uint64_t size, uint64_t elems) {
    kesu_hal_out_tensor out{};
    out.size = size;
    out.elem_bits = 8;
    out.is_signed = 1;
    out.in_memory = 1;
    out.elems = kesu_hal_byte_grid{0, elems, {1, 1, 1}, {0, 0, 0}};
    return out;
}

// A node whose stored bytes the cover cannot place (the rows of a circular
// buffer, packed rows, a packed stream) leaves part of its output unknown:
// the op is refused with a line, unless what it leaves is judged elsewhere (a
// circular buffer in a window output the caller keeps from one execution to
// the next, a packed compressed stream in a tensor flagged compressed).
// Packed rows stored plain are plain elements in any tensor. Every node type of the
// convolution walker, direct post-processing among them, gives the same
// verdicts; the same node storing plain rows is judged whole.
TEST_F(HalExtent, NodesWhoseStoredBytesCannotBePlacedAreRefused) {
    using namespace more;
    constexpr uint32_t DIRECT_PP = 14, MAXPOOL_T = MAXPOOL;
    const auto circular = [](Kesu_HW_Config_V6 *c) { set(c, {{KESU_CFG_out_circ_buf_rows_delta, 1}}); };
    const auto packed = [](Kesu_HW_Config_V6 *c) { set(c, {{KESU_CFG_packed_row_wr, 1}}); };
    // Rows 168 bytes apart: room for the largest stream of a 160-byte row.
    const auto packed_stream = [](Kesu_HW_Config_V6 *c) {
        set(c, {{KESU_CFG_packed_row_wr, 1}, {KESU_CFG_out_cmprs_en, 1}, {KESU_CFG_row_stride_out, 21}});
    };
    struct Case {
        const char *name;
        std::function<void(Kesu_HW_Config_V6 *)> form;
        uint8_t window, compressed;
        const char *line;  // null: accepted
    } cases[] = {
        {"plain rows", nullptr, 0, 0, nullptr},
        {"circular rows", circular, 0, 0, "ERR Layer 0: node 0 stores the rows of a circular buffer, whose bytes"},
        {"circular rows of a window output", circular, 1, 0, nullptr},
        {"circular rows in a compressed tensor", circular, 0, 1,
         "ERR Layer 0: node 0 stores the rows of a circular buffer, whose bytes"},
        {"packed rows", packed, 0, 0, "ERR Layer 0: node 0 stores packed rows, whose bytes"},
        {"packed rows of a window output", packed, 1, 0, "ERR Layer 0: node 0 stores packed rows, whose bytes"},
        {"packed rows in a compressed tensor", packed, 0, 1, "ERR Layer 0: node 0 stores packed rows, whose bytes"},
        {"packed stream", packed_stream, 0, 0, "ERR Layer 0: node 0 writes a compressed stream into its output of plain elements"},
        {"packed stream in a compressed tensor", packed_stream, 0, 1, nullptr},
    };
    for (const uint32_t type : {CONV, MAXPOOL_T, DIRECT_PP}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", node type " + std::to_string(type));
            fake::reset();
            mw::HalSpec hal;
            hal.ops.push_back(conv_op({conv_node(c.form, type)}));
            Harness h;
            h.build_all(hal);
            if (HasFatalFailure()) return;
            ASSERT_EQ(h.ops[0]->extents_known, 1);
            // What the node's plain rows would hold, from the buffer's start.
            kesu_hal_out_tensor out = s8_output(h.ops[0]->buf_extent[KESU_HAL_BUF_OUT], 960);
            out.window = c.window;
            out.compressed = c.compressed;
            HAL_RESULT r = HAL_SUCCESS;
            const std::string log = capture_stdout([&] { r = kesu_hal_op_check_output(h.ops[0], &out); });
            if (c.line == nullptr) {
                EXPECT_EQ(r, HAL_SUCCESS) << log;
            } else {
                EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER);
                EXPECT_NE(log.find(c.line), std::string::npos) << log;
            }
        }
    }
}

// An output whose element bytes lie in a layout the check cannot follow
// (more strided levels than a grid holds) cannot be judged: the op is
// refused with a line, whatever its nodes store; an output kept in the
// unified buffer is judged on its elements alone, as before.
TEST_F(HalExtent, OutputsOfAnUnfollowedLayoutAreRefused) {
    using namespace more;
    fake::reset();
    mw::HalSpec hal;
    hal.ops.push_back(conv_op({conv_node()}));
    Harness h;
    h.build_all(hal);
    if (HasFatalFailure()) return;
    kesu_hal_out_tensor out = s8_output(960, 960);
    EXPECT_EQ(kesu_hal_op_check_output(h.ops[0], &out), HAL_SUCCESS);
    out.in_memory = 0;
    HAL_RESULT r = HAL_SUCCESS;
    const std::string log = capture_stdout([&] { r = kesu_hal_op_check_output(h.ops[0], &out); });
    EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER);
    EXPECT_NE(log.find("ERR Layer 0: its output's element bytes lie in a layout the output check cannot follow"),
              std::string::npos)
        << log;
}

// Whether two pieces of a grid share a byte, against a map of the bytes
// counted piece by piece: tied levels (two of one stride) and levels that
// step by less than a piece are found from their strides, interleaved
// levels from the differences of their indices, and grids of a million
// pieces are answered without walking them.
TEST(GridOverlap, AnswersAsAByteMapAndFindsTiedLevelsAtOnce) {
    const auto by_map = [](const kesu_hal_byte_grid &g) {
        std::vector<uint8_t> seen(kesu_hal_grid_end(g) + 1, 0);
        for (uint64_t k = 0; k < g.count[2]; k++)
            for (uint64_t j = 0; j < g.count[1]; j++)
                for (uint64_t i = 0; i < g.count[0]; i++)
                    for (uint64_t b = 0; b < g.piece; b++)
                        if (seen[g.first + i * g.stride[0] + j * g.stride[1] + k * g.stride[2] + b]++ != 0) return true;
        return false;
    };
    std::mt19937 rng(20261217);
    for (int t = 0; t < 3000; t++) {
        kesu_hal_byte_grid g{0, 1 + rng() % 6, {1 + rng() % 5, 1 + rng() % 5, 1 + rng() % 4}, {}};
        for (uint64_t &s : g.stride) s = rng() % 24;
        if (t % 3 == 0) g.stride[1] = g.stride[0];  // tied levels
        SCOPED_TRACE(testing::Message() << "piece " << g.piece << ", counts " << g.count[0] << " " << g.count[1] << " "
                                        << g.count[2] << ", strides " << g.stride[0] << " " << g.stride[1] << " "
                                        << g.stride[2]);
        EXPECT_EQ(kesu_hal_grid_overlaps(g), by_map(g));
    }
    // Levels that each step past a piece, of distinct strides: interleaved,
    // overlapping or apart only by their combinations.
    for (int t = 0; t < 3000; t++) {
        kesu_hal_byte_grid g{0, 1 + rng() % 4, {2 + rng() % 11, 2 + rng() % 11, 1 + rng() % 6}, {}};
        for (uint64_t &st : g.stride) st = g.piece + rng() % (t % 2 ? 40 : g.piece + 2);
        if (g.stride[1] == g.stride[0] || g.stride[2] == g.stride[0] || g.stride[2] == g.stride[1]) continue;
        SCOPED_TRACE(testing::Message() << "piece " << g.piece << ", counts " << g.count[0] << " " << g.count[1] << " "
                                        << g.count[2] << ", strides " << g.stride[0] << " " << g.stride[1] << " "
                                        << g.stride[2]);
        EXPECT_EQ(kesu_hal_grid_overlaps(g), by_map(g));
    }
    // A million pieces each: both levels 2,000 bytes apart (dims of one
    // place), overlapping; single bytes 2 and 2,001 apart, interleaved
    // without meeting. Answered without walking the pieces: the tied grid
    // from its strides alone (no index difference tried), the interleaved
    // one by one difference of the smaller level's at most 1,999 (not a
    // million pieces, nor their pairs).
    const kesu_hal_byte_grid tied{0, 2, {1000, 1000, 1}, {2000, 2000, 0}};
    const kesu_hal_byte_grid interleaved{0, 1, {1000, 1000, 1}, {2, 2001, 0}};
    uint64_t steps = kesu_hal_grid_overlap_steps();
    EXPECT_TRUE(kesu_hal_grid_overlaps(tied));
    EXPECT_EQ(kesu_hal_grid_overlap_steps() - steps, 0u);
    steps = kesu_hal_grid_overlap_steps();
    EXPECT_FALSE(kesu_hal_grid_overlaps(interleaved));
    EXPECT_LE(kesu_hal_grid_overlap_steps() - steps, 1999u);
    EXPECT_FALSE(by_map(interleaved));
}

// A cover answers as a map of the bytes it was given would, whether the
// grids come as single elements or as runs: pieces that follow one another
// are joined, so an output of millions of elements is judged in proportion
// to its runs of bytes. The first gap is the lowest byte no grid wrote.
TEST(ByteCover, AnswersAsAByteMapWhateverThePieces) {
    std::mt19937_64 g(20261216);
    const auto random_grid = [&]() {
        kesu_hal_byte_grid grid{};
        grid.first = g() % 16;
        grid.piece = 1 + g() % 4;
        for (int d = 0; d < 3; d++) {
            grid.count[d] = 1 + g() % 4;
            // Strides of the piece's length (runs) as often as others.
            grid.stride[d] = g() % 2 ? grid.piece * (d == 0 ? 1 : grid.count[d - 1]) : 1 + g() % 24;
        }
        return grid;
    };
    const auto mark = [](std::vector<bool> &map, uint64_t at, const kesu_hal_byte_grid &grid) {
        for (uint64_t k = 0; k < grid.count[2]; k++)
            for (uint64_t j = 0; j < grid.count[1]; j++)
                for (uint64_t i = 0; i < grid.count[0]; i++)
                    for (uint64_t b = 0; b < grid.piece; b++) {
                        const uint64_t x = at + grid.first + i * grid.stride[0] + j * grid.stride[1] +
                                           k * grid.stride[2] + b;
                        if (x >= map.size()) map.resize(x + 1, false);
                        map[x] = true;
                    }
    };
    for (int trial = 0; trial < 400; trial++) {
        SCOPED_TRACE(trial);
        kesu_hal_cover cover;
        std::vector<bool> written;
        for (int n = 0, grids = 1 + int(g() % 4); n < grids; n++) {
            const uint64_t at = g() % 32;
            const kesu_hal_byte_grid grid = random_grid();
            ASSERT_TRUE(cover.add(at, grid));
            mark(written, at, grid);
        }
        const kesu_hal_byte_grid want = random_grid();
        std::vector<bool> wanted;
        mark(wanted, 0, want);
        uint64_t expected_gap = UINT64_MAX;
        for (uint64_t x = 0; x < wanted.size() && expected_gap == UINT64_MAX; x++)
            if (wanted[x] && (x >= written.size() || !written[x])) expected_gap = x;
        uint64_t gap = UINT64_MAX;
        EXPECT_EQ(cover.covers(want, &gap), expected_gap == UINT64_MAX);
        if (expected_gap != UINT64_MAX) {
            EXPECT_EQ(gap, expected_gap);
        }
    }
    // Eight million one-byte elements in rows of 4096 written as 2048 rows:
    // covered, and one row short leaves its first byte as the gap.
    kesu_hal_byte_grid rows{0, 4096, {2048, 1, 1}, {4096, 0, 0}};
    kesu_hal_byte_grid elements{0, 1, {4096, 2048, 1}, {1, 4096, 0}};
    kesu_hal_cover whole, short_one;
    ASSERT_TRUE(whole.add(0, rows));
    rows.count[0] = 2047;
    ASSERT_TRUE(short_one.add(0, rows));
    uint64_t gap = 0;
    EXPECT_TRUE(whole.covers(elements, &gap));
    EXPECT_FALSE(short_one.covers(elements, &gap));
    EXPECT_EQ(gap, 2047u * 4096u);
    // The limit on what a cover walks counts the pieces as given.
    const kesu_hal_byte_grid too_many{0, 1, {4096, 1024, 1}, {1, 4096, 0}};
    kesu_hal_cover unknown;
    EXPECT_FALSE(unknown.add(0, too_many));
}

// Strided rows from many grids whose rows interleave (grid k writes rows of
// `piece` bytes `stride` apart from byte k * piece, or from its own block),
// judged against a byte map: every grid missing, or one row of one grid
// missing, gives the map's first unwritten byte.
TEST(ByteCover, JudgesInterleavedStridedRowsAsAByteMap) {
    struct Case {
        uint64_t grids, rows, piece, stride;
        bool blocks;  // grid k writes its own block of rows instead of interleaving
    } cases[] = {{2, 9, 8, 16, false}, {3, 5, 2, 6, false}, {4, 7, 1, 5, false}, {5, 3, 8, 16, true},
                 {6, 4, 3, 3, false}, {2, 6, 4, 7, false}};
    for (const Case &c : cases) {
        for (uint64_t drop_grid = 0; drop_grid <= c.grids; drop_grid++) {
            for (int drop_row = -1; drop_row < 2; drop_row++) {
                SCOPED_TRACE(::testing::Message() << c.grids << "x" << c.rows << " piece " << c.piece << " stride "
                                                  << c.stride << " dropped grid " << drop_grid << " row "
                                                  << drop_row);
                kesu_hal_cover cover;
                std::vector<bool> map;
                for (uint64_t k = 0; k < c.grids; k++) {
                    if (k == drop_grid && drop_row < 0) continue;
                    const uint64_t at = c.blocks ? k * c.rows * c.stride : k * c.piece;
                    // A dropped row splits the grid in two.
                    for (uint64_t part = 0; part < 2; part++) {
                        const uint64_t skip = k == drop_grid && drop_row >= 0 ? (uint64_t)drop_row : c.rows;
                        const uint64_t first = part == 0 ? 0 : skip + 1;
                        const uint64_t last = part == 0 ? std::min(skip, c.rows) : c.rows;
                        if (first >= last) continue;
                        const kesu_hal_byte_grid g{first * c.stride, c.piece, {last - first, 1, 1}, {c.stride, 0, 0}};
                        ASSERT_TRUE(cover.add(at, g));
                        for (uint64_t r = first; r < last; r++)
                            for (uint64_t b = 0; b < c.piece; b++) {
                                const uint64_t x = at + r * c.stride + b;
                                if (x >= map.size()) map.resize(x + 1, false);
                                map[x] = true;
                            }
                    }
                }
                const uint64_t span = c.blocks ? c.grids * c.rows * c.stride : c.rows * c.stride;
                const kesu_hal_byte_grid want{0, 1, {span, 1, 1}, {1, 0, 0}};
                uint64_t expected = UINT64_MAX;
                for (uint64_t x = 0; x < span && expected == UINT64_MAX; x++)
                    if (x >= map.size() || !map[x]) expected = x;
                uint64_t gap = UINT64_MAX;
                EXPECT_EQ(cover.covers(want, &gap), expected == UINT64_MAX);
                if (expected != UINT64_MAX) {
                    EXPECT_EQ(gap, expected);
                }
                // Wanted rows of the same stride, at each place within a
                // stride and of each length that fits there: judged by their
                // pattern where one written pattern holds them.
                for (uint64_t at = 0; at < c.stride; at++)
                    for (uint64_t len = 1; at + len <= c.stride; len++) {
                        const uint64_t n = span / c.stride;
                        const kesu_hal_byte_grid rows{at, len, {n, 1, 1}, {c.stride, 0, 0}};
                        uint64_t first = UINT64_MAX;
                        for (uint64_t r = 0; r < n && first == UINT64_MAX; r++)
                            for (uint64_t b = 0; b < len && first == UINT64_MAX; b++) {
                                const uint64_t x = at + r * c.stride + b;
                                if (x >= map.size() || !map[x]) first = x;
                            }
                        uint64_t row_gap = UINT64_MAX;
                        EXPECT_EQ(cover.covers(rows, &row_gap), first == UINT64_MAX) << "rows at " << at << ", " << len;
                        if (first != UINT64_MAX) {
                            EXPECT_EQ(row_gap, first) << "rows at " << at << ", " << len;
                        }
                    }
            }
        }
    }
}

// 1,023 grids of 1,023 rows of 8 bytes 16 apart, two grids sharing each
// row pair's 16 bytes, against the rows of a tensor of the same stride: the
// rows follow on in one pattern, so the cover and its check take
// milliseconds, not the half second a walk per row with a search per wanted
// row took. The dense bytes, which only a walk can judge, are checked once.
TEST(ByteCover, ManyStridedGridsAreJudgedInTimeWithTheirRows) {
    constexpr uint64_t kGrids = 1023, kRows = 1023;
    const auto build = [](kesu_hal_cover &cover) {
        for (uint64_t k = 0; k < kGrids; k++) {
            const uint64_t block = (k / 2) * kRows * 16 + (k % 2) * 8;
            if (!cover.add(block, kesu_hal_byte_grid{0, 8, {kRows, 1, 1}, {16, 0, 0}})) return false;
        }
        return true;
    };
    // Rows of the tensor: every grid's rows, 8 bytes 16 apart.
    const kesu_hal_byte_grid rows{0, 8, {kRows * 511, 1, 1}, {16, 0, 0}};
    timespec t0{}, t1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
    for (int rep = 0; rep < 3; rep++) {
        kesu_hal_cover cover;
        ASSERT_TRUE(build(cover));
        uint64_t gap = 0;
        EXPECT_TRUE(cover.covers(rows, &gap));
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
    const double seconds = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) * 1e-9;
    EXPECT_LT(seconds, 0.15) << "three covers of a million rows each";
    // The dense bytes up to the last, unpaired grid's first gap.
    kesu_hal_cover cover;
    ASSERT_TRUE(build(cover));
    const kesu_hal_byte_grid dense{0, 1, {kRows * 16 * 512, 1, 1}, {1, 0, 0}};
    uint64_t gap = 0;
    EXPECT_FALSE(cover.covers(dense, &gap));
    EXPECT_EQ(gap, 511 * kRows * 16 + 8);
}

}  // namespace

namespace {

// The largest stream BFMC v3 can make of `n` plain bytes, worked apart from
// the code under test: 33 bytes per whole 32, a partial block a stage-1 byte,
// four masks and its bytes (at most 33).
uint64_t stream_bound(uint64_t n) {
    const uint64_t r = n % 32;
    return 33 * (n / 32) + (r == 0 ? 0 : std::min<uint64_t>(r + 5, 33));
}

mw::HwCfgSpec ew_cmpr_node(uint32_t s_out) {
    return with(ew_node(16, s_out), [](Kesu_HW_Config_V6 *cfg) { kesu_cfg_field_set(cfg, KESU_CFG_out_cmprs_en, 1); });
}

}  // namespace

// Element-wise nodes writing their rows (16 bytes of 8-bit samples) as one
// compressed stream each: a row's stream may take the stream bound of the row
// (21 bytes), so rows closer than that are refused when the op is built,
// whatever the data, and the op's output reaches the core's footprint of the
// streams (each row's stride): 8 rows 32 bytes apart take 256 bytes.
TEST_F(HalExtent, CompressedRowsAreJudgedOnTheRoomOfTheirLargestStreams) {
    ASSERT_EQ(stream_bound(16), 21u);
    {
        SCOPED_TRACE("rows 32 bytes apart");
        Harness h;
        ASSERT_NO_FATAL_FAILURE(expect_extents(
            h, elemwise_op(KESU_HAL_ADD_SUPER, {ew_cmpr_node(32), ew_cmpr_node(32)}), {240, 240, 256, 0, 0}));
    }
    for (uint32_t s_out : {16u, 0u}) {
        SCOPED_TRACE("rows " + std::to_string(s_out) + " bytes apart");
        Harness h;
        kesu_hal_client_op_list *op = nullptr;
        std::string out;
        EXPECT_EQ(h.init_only_op(elemwise_op(KESU_HAL_ADD_SUPER, {ew_cmpr_node(s_out), ew_cmpr_node(s_out)}), &op,
                                 &out),
                  HAL_UNSUPPORTED_PARAMETER);
        EXPECT_EQ(count_err_lines(out), 1) << out;
        const std::string line = "ERR Layer 0: node 0 writes compressed rows of 16 bytes " + std::to_string(s_out) +
                                 " bytes apart; a row's stream may need 21 bytes, more than its room";
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        EXPECT_EQ(op, nullptr);
    }
}

// An element-wise op whose input holds compressed streams: every node reads
// the op's input from memory, so every node must decode it; one that reads
// it plain (the second here) would take the stream bytes for samples.
TEST_F(HalExtent, EveryNodeReadingACompressedOpInputDecodesIt) {
    const auto decoding = [](mw::HwCfgSpec n) {
        return with(n, [](Kesu_HW_Config_V6 *cfg) { kesu_cfg_field_set(cfg, KESU_CFG_act_decmprs_en, 1); });
    };
    {
        SCOPED_TRACE("both nodes decode");
        Harness h;
        h.input_compressed = 1;
        kesu_hal_client_op_list *op = nullptr;
        std::string out;
        EXPECT_EQ(h.init_only_op(elemwise_op(KESU_HAL_ADD_SUPER, {decoding(ew_node()), decoding(ew_node())}), &op, &out),
                  HAL_SUCCESS)
            << out;
    }
    {
        SCOPED_TRACE("the second node reads plain");
        Harness h;
        h.input_compressed = 1;
        kesu_hal_client_op_list *op = nullptr;
        std::string out;
        EXPECT_EQ(h.init_only_op(elemwise_op(KESU_HAL_ADD_SUPER, {decoding(ew_node()), ew_node()}), &op, &out),
                  HAL_UNSUPPORTED_PARAMETER);
        EXPECT_EQ(count_err_lines(out), 1) << out;
        EXPECT_NE(out.find("ERR Layer 0: node 1 reads the op's input, which holds compressed streams, as plain rows"),
                  std::string::npos)
            << out;
    }
}

// Convolution-family nodes writing one compressed stream per channel slice
// (two slices of 80 bytes): each slice's largest stream (87 bytes) must end
// before the next slice, the last before the next row.
TEST_F(HalExtent, CompressedSlicesAreJudgedOnTheRoomOfTheirLargestStreams) {
    using namespace more;
    const struct {
        uint32_t slice_units, row_units;  // 8-byte units
        const char *line;                 // nullptr: accepted
    } cases[] = {
        {11, 22, nullptr},
        {10, 22, "ERR Layer 0: node 0 writes compressed channel slices of 80 bytes 80 bytes apart; a slice's stream may "
                 "need 87 bytes, more than its room"},
        {11, 21, "ERR Layer 0: node 0 writes compressed channel slices of 80 bytes 80 bytes apart; a slice's stream may "
                 "need 87 bytes, more than its room"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.slice_units << " " << c.row_units);
        Harness h;
        kesu_hal_client_op_list *op = nullptr;
        std::string out;
        const uint32_t slice = c.slice_units, row = c.row_units;
        const HAL_RESULT r = h.init_only_op(conv_op({conv_node([slice, row](Kesu_HW_Config_V6 *cfg) {
                                                set(cfg, {{KESU_CFG_out_cmprs_en, 1},
                                                          {KESU_CFG_chan_slice_stride_out, slice},
                                                          {KESU_CFG_row_stride_out, row}});
                                            })}),
                                            &op, &out);
        if (c.line == nullptr) {
            EXPECT_EQ(r, HAL_SUCCESS) << out;
            continue;
        }
        EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

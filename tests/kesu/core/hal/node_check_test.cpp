// Op init refuses precompiled nodes and records that do not belong together
// (a node the op's layer type cannot run, node flags the core cannot run, a
// softmax or layer-norm op with the other one's record, a GEMM record whose
// transpose differs from its nodes'); matrix rows longer than their stride
// reach rows x row bytes; split type 1 advances by the last node visited.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "hal_op_fixture.h"
#include "hal_test_util.h"
#include "kesu_hal_process.h"

namespace {

using namespace hal_op_fixture;

class HalNodeCheck : public FakeDriverTest {};

constexpr uint32_t kGemm = 2, kEwAdd = 7;

// A GEMM record of one batch: N x K activations against M weight rows, cut
// into n_splits row splits and m_splits weight splits.
mw::GemmMeta gemm_meta(uint8_t flags, uint32_t n, uint32_t m, uint32_t k, uint16_t n_splits, uint16_t m_splits = 1) {
    mw::GemmMeta g;
    g.flags = flags;
    g.b = 1;
    g.n = n;
    g.m = m;
    g.k = k;
    g.n_splits = n_splits;
    g.m_splits = m_splits;
    return g;
}

// Two GEMM row splits of 4 rows (8-bit, K 64, M 16), the record matching.
mw::HalOpSpec nc_gemm_op() {
    mw::GemmMeta g = gemm_meta(1, 8, 16, 64, 2);
    return op_spec(KESU_HAL_GEMM_SUPER, {2}, {mw::encode_gemm_meta(g)},
                   {node(kGemm, 4, 16, 64, 0, 64, 64, 32), node(kGemm, 4, 16, 64, 0, 64, 64, 32)});
}

void field_set(Kesu_HW_Config_V6 *c, kesu_cfg_field f, int64_t v) { kesu_cfg_field_set(c, f, v); }

// Adds `edit` to node `i` of `spec` after its own writer.
void edit_node(mw::HalOpSpec *spec, size_t i, std::function<void(Kesu_HW_Config_V6 *)> edit) {
    auto prev = spec->cfgs[i].extra;
    spec->cfgs[i].extra = [prev, edit](Kesu_HW_Config_V6 *cfg, uint32_t n) {
        if (prev) prev(cfg, n);
        edit(cfg);
    };
}

// Initialises the one op `spec` on `h` and expects it accepted (`line`
// nullptr) or refused as unsupported with `line` among what it printed.
void expect_init(Harness &h, const mw::HalOpSpec &spec, const char *line) {
    kesu_hal_client_op_list *op = nullptr;
    std::string out;
    const HAL_RESULT r = h.init_only_op(spec, &op, &out);
    if (testing::Test::HasFatalFailure()) return;
    if (line == nullptr) {
        EXPECT_EQ(r, HAL_SUCCESS) << out;
        return;
    }
    EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER);
    EXPECT_NE(out.find(line), std::string::npos) << out;
}

TEST_F(HalNodeCheck, OpInitRefusesNodesAndRecordsThatDoNotBelongTogether) {
    struct Case {
        const char *name;
        std::function<void(mw::HalOpSpec *)> edit;
        const char *line;  // nullptr: accepted
    };
    const Case cases[] = {
        {"sound GEMM op", [](mw::HalOpSpec *) {}, nullptr},
        {"GEMM node with the element-wise constant",
         [](mw::HalOpSpec *o) {
             edit_node(o, 1, [](Kesu_HW_Config_V6 *c) { kesu_cfg_field_set(c, KESU_CFG_elementwise_const_enable, 1); });
         },
         "ERR Layer 0: node 1 of operation type 2 has elementwise_const_enable set"},
        {"weight compression mode 3",
         [](mw::HalOpSpec *o) {
             edit_node(o, 0, [](Kesu_HW_Config_V6 *c) { kesu_cfg_field_set(c, KESU_CFG_wgt_compress_mode, 3); });
         },
         "ERR Layer 0: node 0 has weight compression mode 3"},
        {"compressed weights of 0 bytes",
         [](mw::HalOpSpec *o) {
             edit_node(o, 0, [](Kesu_HW_Config_V6 *c) { kesu_cfg_field_set(c, KESU_CFG_wgt_compress_mode, 1); });
         },
         "ERR Layer 0: node 0 has compressed weights (mode 1) of 0 bytes"},
        {"GEMM op relabelled as a convolution",
         [](mw::HalOpSpec *o) { o->layer_type = KESU_HAL_CONVOLUTION_SUPER; },
         "ERR Layer 0: node 0 of operation type 2 cannot run in an op of layer type 4"},
        {"GEMM op relabelled as a max pool",
         [](mw::HalOpSpec *o) { o->layer_type = KESU_HAL_MAX_POOL_SUPER; },
         "ERR Layer 0: node 0 of operation type 2 cannot run in an op of layer type 8"},
        {"GEMM record transposed, nodes not",
         [](mw::HalOpSpec *o) {
             mw::GemmMeta g = gemm_meta(1 | 4, 8, 16, 64, 2);
             o->records = {mw::encode_gemm_meta(g)};
         },
         "ERR Layer 0: GEMM record has gemm_out_trans 1 but node 0 has 0"},
        {"GEMM op relabelled as an element-wise add",
         [](mw::HalOpSpec *o) {
             o->layer_type = KESU_HAL_ADD_SUPER;
             o->records = {mw::encode_elemwise_meta({})};
         },
         "ERR Layer 0: node 0 of operation type 2 cannot run in an op of layer type 6"},
        {"GEMM op relabelled as a diagonal GEMM",
         [](mw::HalOpSpec *o) {
             o->layer_type = KESU_HAL_DIAG_GEMM;
             o->records = {mw::encode_elemwise_meta({})};
         },
         "ERR Layer 0: node 0 of operation type 2 cannot run in an op of layer type 19"},
        {"softmax op of GEMM nodes",
         [](mw::HalOpSpec *o) {
             o->layer_type = KESU_HAL_SOFTMAX;
             o->records = {mw::encode_softmax_meta()};
         },
         "ERR Layer 0: node 0 of operation type 2 cannot run in an op of layer type 2"},
        {"layer-norm op of GEMM nodes",
         [](mw::HalOpSpec *o) {
             o->layer_type = KESU_HAL_LAYERNORM;
             o->records = {mw::encode_layernorm_meta({})};
         },
         "ERR Layer 0: node 0 of operation type 2 cannot run in an op of layer type 13"},
        {"softmax op with a layer-norm record",
         [](mw::HalOpSpec *o) {
             o->layer_type = KESU_HAL_SOFTMAX;
             o->records = {mw::encode_layernorm_meta({})};
         },
         "ERR Layer 0: op of layer type 2 carries metadata record 4, not 3"},
        {"layer-norm op with a softmax record",
         [](mw::HalOpSpec *o) {
             o->layer_type = KESU_HAL_LAYERNORM;
             o->records = {mw::encode_softmax_meta()};
         },
         "ERR Layer 0: op of layer type 13 carries metadata record 3, not 4"},
        // One field of a node against the product the record describes.
        {"K field 0", [](mw::HalOpSpec *o) { edit_node(o, 1, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_K, 0); }); },
         "ERR Layer 0: node 1 computes an empty product (N 4, M 16, K 0)"},
        {"K field 1 (K 2)",
         [](mw::HalOpSpec *o) { edit_node(o, 0, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_K, 1); }); },
         "ERR GEMM node computes over 2 of its 2 row samples, the op's K is 64"},
        {"M field 0", [](mw::HalOpSpec *o) { edit_node(o, 0, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_M, 0); }); },
         "ERR Layer 0: node 0 computes an empty product (N 4, M 0, K 64)"},
        {"N 0", [](mw::HalOpSpec *o) { edit_node(o, 1, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_N, 0); }); },
         "ERR Layer 0: node 1 computes an empty product (N 0, M 16, K 64)"},
        // Rows 0 to 0 and 1 to 4: rows 5 to 7 of the output are never written.
        {"N 1 on the first row split",
         [](mw::HalOpSpec *o) { edit_node(o, 0, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_N, 1); }); },
         "ERR GEMM row splits of weight split 0 cover 5 rows, the op has 8"},
        // The convolution view's fields over the matrix fields: num_kernels
        // clears M's low seven bits (M field 8), in_x K's (K field 32).
        {"num_kernels 0",
         [](mw::HalOpSpec *o) { edit_node(o, 0, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_num_kernels, 0); }); },
         "ERR Layer 0: node 0 computes an empty product (N 4, M 0, K 64)"},
        {"in_x 0", [](mw::HalOpSpec *o) { edit_node(o, 0, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_in_x, 0); }); },
         "ERR Layer 0: node 0 computes an empty product (N 4, M 16, K 0)"},
        {"row_stride_in 0 on the second node",
         [](mw::HalOpSpec *o) {
             edit_node(o, 1, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_row_stride_in, 0); });
         },
         "ERR Layer 0: node 1 has input row stride field 0, the op's first node 8"},
        {"weight width code 0 (3 bits) on the second node",
         [](mw::HalOpSpec *o) {
             edit_node(o, 1, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_weightBitWidth, 0); });
         },
         "ERR Layer 0: node 1 has weight width field 0, the op's first node 3"},
        {"weight width code 1 (6 bits) on the first node",
         [](mw::HalOpSpec *o) {
             edit_node(o, 0, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_weightBitWidth, 1); });
         },
         "ERR Layer 0: node 1 has weight width field 3, the op's first node 1"},
        {"input skip counts inside the row",
         [](mw::HalOpSpec *o) {
             edit_node(o, 0, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_front_skip_cnt_in, 2); });
         },
         "ERR GEMM node computes over 62 of its 64 row samples, the op's K is 64"},
        {"output skip on a GEMM node",
         [](mw::HalOpSpec *o) {
             edit_node(o, 1, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_back_skip_mode_out, 1); });
         },
         "ERR Layer 0: node 1 skips bytes of its output rows"},
        // A record of K 16: 15 + 15 skipped samples leave none of the row.
        {"input skip counts past the row",
         [](mw::HalOpSpec *o) {
             mw::GemmMeta g = gemm_meta(1, 8, 16, 16, 2);
             o->records = {mw::encode_gemm_meta(g)};
             for (size_t i = 0; i < 2; i++)
                 edit_node(o, i, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_K, 8); });
             edit_node(o, 0, [](Kesu_HW_Config_V6 *c) {
                 field_set(c, KESU_CFG_front_skip_cnt_in, 15);
                 field_set(c, KESU_CFG_back_skip_cnt_in, 15);
             });
         },
         "ERR Layer 0: node 0 skips 30 of the 16 samples of its input rows"},
        // Fields the core refuses when it runs the node.
        {"operation type 34 on the second node",
         [](mw::HalOpSpec *o) { edit_node(o, 1, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_operationType, 34); }); },
         "ERR Layer 0: node 1 has operation type 34, which no core runs"},
        {"operation type 63 on the first node",
         [](mw::HalOpSpec *o) { edit_node(o, 0, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_operationType, 63); }); },
         "ERR Layer 0: node 0 has operation type 63, which no core runs"},
        {"compressed output of a GEMM node",
         [](mw::HalOpSpec *o) { edit_node(o, 0, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_out_cmprs_en, 1); }); },
         "ERR Layer 0: node 0 of operation type 2 compresses its output, which the core cannot do for it"},
        {"weight storage flipped on the second node",
         [](mw::HalOpSpec *o) {
             edit_node(o, 1, [](Kesu_HW_Config_V6 *c) {
                 field_set(c, KESU_CFG_weight_interleave_dis, 1 - field(c, KESU_CFG_weight_interleave_dis));
             });
         },
         "ERR Layer 0: node 1 has weight interleave disable field"},
        // A max pool of one column halved by its inline pooling: no column left.
        {"pool node that keeps no output column",
         [](mw::HalOpSpec *o) {
             o->layer_type = KESU_HAL_MAX_POOL_SUPER;
             edit_node(o, 0, [](Kesu_HW_Config_V6 *c) {
                 field_set(c, KESU_CFG_operationType, MAXPOOL_OP);
                 for (kesu_cfg_field f : {KESU_CFG_in_x, KESU_CFG_kernel_x, KESU_CFG_stride_x, KESU_CFG_conv_padding_l_val,
                                          KESU_CFG_conv_padding_r_val})
                     field_set(c, f, 0);
                 field_set(c, KESU_CFG_inline_pooling_mode, 1);
             });
         },
         "ERR Layer 0: node 0 of operation type 5 stores its output but keeps no bytes of it"},
        // Flags a node cannot honour.
        {"reuse_wgts on the op's first node",
         [](mw::HalOpSpec *o) { edit_node(o, 0, [](Kesu_HW_Config_V6 *c) { set_cfg_reuse_wgts(c, 1); }); },
         "ERR Layer 0: node 0 reuses weights, but it starts its job: no node before it staged any"},
        {"reuse_wgts on the second node of the job",
         [](mw::HalOpSpec *o) { edit_node(o, 1, [](Kesu_HW_Config_V6 *c) { set_cfg_reuse_wgts(c, 1); }); }, nullptr},
        {"reuse_wgts on the first node of the second job",
         [](mw::HalOpSpec *o) {
             o->nodes_per_list = {1, 1};
             edit_node(o, 1, [](Kesu_HW_Config_V6 *c) { set_cfg_reuse_wgts(c, 1); });
         },
         "ERR Layer 0: node 1 reuses weights, but it starts its job: no node before it staged any"},
        {"act_decmprs_en on an input that is not compressed",
         [](mw::HalOpSpec *o) { edit_node(o, 1, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_act_decmprs_en, 1); }); },
         "ERR Layer 0: node 1 decompresses its input, but the op's input is not compressed"},
        {"loopback_en on a node whose successor reads the op's input",
         [](mw::HalOpSpec *o) { edit_node(o, 0, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_loopback_en, 1); }); },
         "ERR Layer 0: node 0 loops its output back, but no node after it in its job takes it as input"},
        {"loopback_en on the last node of its job",
         [](mw::HalOpSpec *o) {
             o->nodes_per_list = {1, 1};
             edit_node(o, 0, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_loopback_en, 1); });
         },
         "ERR Layer 0: node 0 loops its output back, but no node after it in its job takes it as input"},
        // The link to a next op of loop-back type writes the flag there.
        {"loopback_en on the op's last node, the next op looped back to",
         [](mw::HalOpSpec *o) {
             set_link_bits(o, 0, 3);
             edit_node(o, 1, [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_loopback_en, 1); });
         },
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mw::HalOpSpec spec = nc_gemm_op();
        c.edit(&spec);
        Harness h;
        expect_init(h, spec, c.line);
        if (HasFatalFailure()) return;
    }
}

// A node that decompresses a channel-sliced input reads each slice's stream
// from the slice's place in its row: the slices must fit in the row stride.
// A convolution of a 10 x 6 input of 16 8-bit channels (two slices of 80
// bytes) into 8 channels, 1 x 1 kernels.
TEST_F(HalNodeCheck, CompressedInputSlicesMustFitInTheirRows) {
    struct Case {
        uint32_t row_stride, slice_stride;  // 8-byte units
        uint32_t channels_code;
        bool compressed;
        const char *line;  // nullptr: accepted
        bool packed = false;
    };
    const Case cases[] = {
        {20, 10, 3, true, nullptr},  // 2 x 80 = 160: exactly the row
        {19, 10, 3, true, "node 0 decompresses 2 input channel slices 80 bytes apart, which do not fit in its input "
                          "rows of 152 bytes"},
        {4, 6, 3, true, "2 input channel slices 48 bytes apart, which do not fit in its input rows of 32 bytes"},
        {20, 0, 3, true, "2 input channel slices 0 bytes apart"},
        // The op's input holds streams: a node reading it plain is refused.
        {19, 10, 3, false, "node 0 reads the op's input, which holds compressed streams, as plain rows"},
        {4, 10, 1, true, nullptr},    // 8 channels: one slice, read as a row stream
        {19, 10, 3, true, nullptr, true},  // packed rows: one stream from each row's start
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.row_stride << " " << c.slice_stride << " " << c.compressed);
        mw::HwCfgSpec n;
        n.op_type = CONV_OP;
        n.extra = [c](Kesu_HW_Config_V6 *cfg, uint32_t) {
            for (auto f : std::initializer_list<std::pair<kesu_cfg_field, uint32_t>>{
                     {KESU_CFG_in_x, 9}, {KESU_CFG_in_y, 5}, {KESU_CFG_in_channels, c.channels_code},
                     {KESU_CFG_num_kernels, 0}, {KESU_CFG_wgt_channels, 3}, {KESU_CFG_weight_interleave_dis, 1},
                     {KESU_CFG_chan_slice_stride_in, c.slice_stride}, {KESU_CFG_row_stride_in, c.row_stride},
                     {KESU_CFG_row_stride_out, 10}, {KESU_CFG_act_decmprs_en, c.compressed ? 1u : 0u},
                     {KESU_CFG_packed_row_rd, c.packed ? 1u : 0u}})
                kesu_cfg_field_set(cfg, f.first, f.second);
        };
        mw::HalOpSpec spec = op_spec(KESU_HAL_CONVOLUTION_SUPER, {1}, {mw::encode_conv_meta(mw::ConvMeta{})}, {n});
        Harness h;
        h.input_compressed = 1;
        expect_init(h, spec, c.line);
        if (HasFatalFailure()) return;
    }
}

// Weight rows longer than their stride are read back to back: the reach is
// rows x row, the core's footprint rule, never (rows - 1) x stride + row.
TEST_F(HalNodeCheck, RowsLongerThanTheirStrideReachRowsTimesRow) {
    struct Case {
        uint32_t wgt_bits, s_w;
        uint64_t expect;
    };
    // 16 weight rows of K = 64 samples.
    const Case cases[] = {
        {8, 64, 16 * 64},         // row = stride: back to back
        {8, 128, 15 * 128 + 64},  // row shorter: a stride apart
        {16, 64, 16 * 128},       // row of 128 bytes, stride 64: back to back
        {32, 128, 16 * 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.wgt_bits << " bits, stride " << c.s_w);
        alignas(64) Kesu_HW_Config_V6 cfg{};
        kesu_cfg_field_set(&cfg, KESU_CFG_operationType, kGemm);
        ASSERT_EQ(hw_cfg_set_N(&cfg, 4), HAL_SUCCESS);
        ASSERT_EQ(hw_cfg_set_M(&cfg, 16), HAL_SUCCESS);
        ASSERT_EQ(hw_cfg_set_K(&cfg, 64), HAL_SUCCESS);
        ASSERT_EQ(hw_cfg_set_wgt_bw(&cfg, c.wgt_bits, 1), HAL_SUCCESS);
        kesu_cfg_field_set(&cfg, KESU_CFG_weight_interleave_dis, 1);
        ASSERT_EQ(hw_cfg_set_wgt_row_stride(&cfg, &c.s_w), HAL_SUCCESS);
        kesu_hal_buf_span s;
        ASSERT_EQ(kesu_hal_node_spans(&cfg, &s), HAL_SUCCESS);
        EXPECT_EQ(s.span[KESU_HAL_BUF_WGT], c.expect);
    }
}

// Split type 1: after a row split the bases move by the N of the last node
// visited, after a weight split the output columns and weights by its M.
TEST_F(HalNodeCheck, SplitTypeOneAdvancesByTheLastNodeVisited) {
    constexpr uint32_t S_in = 64, S_w = 64, S_out = 64;
    mw::GemmMeta g = gemm_meta(1, 8, 32, 64, 2, 2);
    // Each weight split: a row split of 4 rows by 16 weight rows, then one of
    // 4 rows by 8 weight rows. The splits' first nodes add up to M = 32.
    const mw::HalOpSpec spec =
        op_spec(KESU_HAL_GEMM_SUPER, {4}, {mw::encode_gemm_meta(g)},
                {node(kGemm, 4, 16, 64, 0, S_in, S_w, S_out), node(kGemm, 4, 8, 64, 0, S_in, S_w, S_out),
                 node(kGemm, 4, 16, 64, 0, S_in, S_w, S_out), node(kGemm, 4, 8, 64, 0, S_in, S_w, S_out)});
    Harness h;
    kesu_hal_client_op_list *op = nullptr;
    std::string out;
    ASSERT_EQ(h.init_only_op(spec, &op, &out), HAL_SUCCESS) << out;
    auto nodes = nodes_of(op);
    ASSERT_EQ(nodes.size(), 4u);
    struct Expect {
        uint32_t in, wgt, out;
    };
    // 8-bit output: a weight split of 8 rows (the last node's M) moves the
    // output by 8 bytes and the weights by 8 rows.
    const Expect e[4] = {{0, 0, 0}, {4 * S_in, 0, 4 * S_out}, {0, 8 * S_w, 8}, {4 * S_in, 8 * S_w, 8 + 4 * S_out}};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nodes[i]->inputAddr, e[i].in);
        EXPECT_EQ(nodes[i]->weightAddr, e[i].wgt);
        EXPECT_EQ(nodes[i]->outputAddr, e[i].out);
    }
}

}  // namespace

namespace {

// Split types 2 and 3 are one walk (repeats within a batch): a record of
// either places the same nodes at the same offsets, so neither is refused in
// favour of the other.
TEST_F(HalNodeCheck, SplitTypesTwoAndThreePlaceTheNodesAlike) {
    constexpr uint32_t S_in = 64, S_w = 64, S_out = 32;
    std::vector<std::vector<uint64_t>> placed;
    for (uint8_t split : {2, 3}) {
        SCOPED_TRACE(testing::Message() << "split type " << unsigned(split));
        mw::GemmMeta g = gemm_meta(split, 8, 32, 64, 2, 2);
        // Two weight splits of 16 rows, each a column of two row blocks of 4.
        const mw::HalOpSpec spec =
            op_spec(KESU_HAL_GEMM_SUPER, {4}, {mw::encode_gemm_meta(g)},
                    {node(kGemm, 4, 16, 64, 0, S_in, S_w, S_out), node(kGemm, 4, 16, 64, 0, S_in, S_w, S_out),
                     node(kGemm, 4, 16, 64, 0, S_in, S_w, S_out), node(kGemm, 4, 16, 64, 0, S_in, S_w, S_out)});
        Harness h;
        kesu_hal_client_op_list *op = nullptr;
        std::string out;
        ASSERT_EQ(h.init_only_op(spec, &op, &out), HAL_SUCCESS) << out;
        std::vector<uint64_t> at;
        for (const auto *n : nodes_of(op)) at.insert(at.end(), {n->inputAddr, n->weightAddr, n->outputAddr});
        placed.push_back(at);
    }
    ASSERT_EQ(placed.size(), 2u);
    // Worked by hand: rows advance the input by 4 x 64 and the output by
    // 4 x 32; the second weight split starts at weight row 16, output byte 16.
    const std::vector<uint64_t> expect = {0, 0, 0, 4 * S_in, 0, 4 * S_out, 0, 16 * S_w, 16, 4 * S_in, 16 * S_w,
                                          16 + 4 * S_out};
    EXPECT_EQ(placed[0], expect);
    EXPECT_EQ(placed[1], expect);
}

}  // namespace

namespace {

// Split type 0 locates each weight split through its tile: a tile smaller
// than the split's weights would start the next split inside them, a tile
// larger than them rounded to 64 bytes means the node reads its weights in
// another width than the builder laid out. Two weight splits of 16 rows of
// 64 8-bit samples (1,024 bytes each), each a column of two row blocks of 4.
TEST_F(HalNodeCheck, GemmWeightTilesHoldTheirSplitsWeights) {
    constexpr uint32_t S_in = 64, S_w = 64, S_out = 32;
    struct Case {
        std::vector<uint32_t> tiles;
        const char *line;  // nullptr: accepted
    };
    const Case cases[] = {
        {{1024, 1024}, nullptr},
        {{512, 1536}, "ERR GEMM node's weights reach 1024 bytes, past its split's tile of 512 bytes"},
        {{1024, 992}, "ERR GEMM node's weights reach 1024 bytes, past its split's tile of 992 bytes"},
        {{1088, 1024}, "ERR GEMM node's weights take 1024 bytes of its split's tile of 1088 bytes"},
        {{1024, 2048}, "ERR GEMM node's weights take 1024 bytes of its split's tile of 2048 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.tiles[0] << ", " << c.tiles[1]);
        mw::GemmMeta g = gemm_meta(0, 8, 32, 64, 2, 2);
        g.tile_sizes = c.tiles;
        const mw::HalOpSpec spec =
            op_spec(KESU_HAL_GEMM_SUPER, {4}, {mw::encode_gemm_meta(g)},
                    {node(kGemm, 4, 16, 64, 0, S_in, S_w, S_out), node(kGemm, 4, 16, 64, 0, S_in, S_w, S_out),
                     node(kGemm, 4, 16, 64, 0, S_in, S_w, S_out), node(kGemm, 4, 16, 64, 0, S_in, S_w, S_out)});
        Harness h;
        kesu_hal_client_op_list *op = nullptr;
        std::string out;
        const HAL_RESULT r = h.init_only_op(spec, &op, &out);
        if (c.line == nullptr) {
            EXPECT_EQ(r, HAL_SUCCESS) << out;
            // The second split's weights start where the first tile ends.
            const auto nodes = nodes_of(op);
            ASSERT_EQ(nodes.size(), 4u);
            EXPECT_EQ(nodes[2]->weightAddr, c.tiles[0]);
            continue;
        }
        EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

// A flip (or rotation) node of `chans` 8-bit channels over `x` x `y` pixels,
// interleaved input, channel-first output rows back to back.
mw::HwCfgSpec vision_node(uint32_t type, uint32_t chans, uint32_t x, uint32_t y, uint32_t bits = 8,
                          uint32_t out_bits = 0) {
    mw::HwCfgSpec c;
    c.op_type = type;
    c.in_bits = bits;
    c.out_bits = out_bits ? out_bits : bits;
    c.extra = [chans, x, y](Kesu_HW_Config_V6 *cfg, uint32_t) {
        field_set(cfg, KESU_CFG_in_x, x - 1);
        field_set(cfg, KESU_CFG_in_y, y - 1);
        field_set(cfg, KESU_CFG_in_channels, chans > 4 && chans % 4 == 0 ? chans / 4 - 1 : 2 * chans - 2);
        field_set(cfg, KESU_CFG_num_kernels, chans > 8 ? chans / 8 - 1 : 0);
        if (chans < 8) field_set(cfg, KESU_CFG_co_m_padding, 8 - chans);
        field_set(cfg, KESU_CFG_no_channel_slicing_in, 1);
        field_set(cfg, KESU_CFG_channel_first_out_en, 1);
        field_set(cfg, KESU_CFG_weight_interleave_dis, 1);
    };
    return c;
}

mw::HalOpSpec vision_op(uint32_t type, std::vector<mw::HwCfgSpec> nodes) {
    const uint16_t n = (uint16_t)nodes.size();
    return op_spec(type == CV_FLIP_OP ? KESU_HAL_CV_FLIP : KESU_HAL_CV_ROTATE, {n},
                   {mw::encode_conv_meta(mw::ConvMeta{})}, std::move(nodes));
}

// What the core refuses of a flip or rotation node when it runs it (input
// channels other than 1, 2, 3, 4 or 8, samples wider than 8 bits, results
// neither bytes nor 32-bit words, a rotation of more than 384 columns) and inline pooling, which these nodes never do,
// are refused when the op is initialised, with a line naming the layer.
TEST_F(HalNodeCheck, FlipAndRotationNodesTheCoreRefusesAreRefusedAtInit) {
    struct Case {
        const char *name;
        mw::HalOpSpec spec;
        const char *line;  // nullptr: accepted
    };
    auto pooled = [](uint32_t type, uint32_t mode) {
        mw::HalOpSpec o = vision_op(type, {vision_node(type, 8, 6, 4)});
        edit_node(&o, 0, [mode](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_inline_pooling_mode, mode); });
        return o;
    };
    const Case cases[] = {
        {"flip of 8 channels", vision_op(CV_FLIP_OP, {vision_node(CV_FLIP_OP, 8, 6, 4)}), nullptr},
        {"flip of one channel", vision_op(CV_FLIP_OP, {vision_node(CV_FLIP_OP, 1, 6, 4)}), nullptr},
        {"flip of 4-bit samples", vision_op(CV_FLIP_OP, {vision_node(CV_FLIP_OP, 8, 6, 4, 4)}), nullptr},
        {"rotation of 384 columns", vision_op(CV_ROTATION_OP, {vision_node(CV_ROTATION_OP, 1, 384, 2)}), nullptr},
        {"flip of 16 channels", vision_op(CV_FLIP_OP, {vision_node(CV_FLIP_OP, 16, 6, 4)}),
         "ERR Layer 0: node 0 of operation type 15 has 16 input channels; the core flips and rotates 1, 2, 3, 4 or 8"},
        {"rotation of 5 channels", vision_op(CV_ROTATION_OP, {vision_node(CV_ROTATION_OP, 5, 6, 4)}),
         "ERR Layer 0: node 0 of operation type 17 has 5 input channels"},
        {"flip of 16-bit samples", vision_op(CV_FLIP_OP, {vision_node(CV_FLIP_OP, 8, 6, 4, 16)}),
         "ERR Layer 0: node 0 of operation type 15 reads 16-bit samples; the core flips and rotates samples of 8 bits "
         "or fewer"},
        {"flip into 32-bit samples", vision_op(CV_FLIP_OP, {vision_node(CV_FLIP_OP, 8, 6, 4, 8, 32)}), nullptr},
        {"rotation into 16-bit samples", vision_op(CV_ROTATION_OP, {vision_node(CV_ROTATION_OP, 8, 6, 4, 8, 16)}),
         "ERR Layer 0: node 0 of operation type 17 writes 16-bit samples; the core flips and rotates into samples of "
         "8 bits or fewer, or 32 bits"},
        {"rotation of 385 columns", vision_op(CV_ROTATION_OP, {vision_node(CV_ROTATION_OP, 1, 385, 2)}),
         "ERR Layer 0: node 0 rotates 385 columns; the core rotates at most 384"},
        {"flip, inline pooling 2 x 1", pooled(CV_FLIP_OP, 1),
         "ERR Layer 0: node 0 of operation type 15 has inline_pooling_mode 1; flips and rotations pool nothing"},
        {"flip, inline pooling 2 x 2", pooled(CV_FLIP_OP, 3),
         "ERR Layer 0: node 0 of operation type 15 has inline_pooling_mode 3"},
        {"rotation, inline pooling 1 x 2", pooled(CV_ROTATION_OP, 2),
         "ERR Layer 0: node 0 of operation type 17 has inline_pooling_mode 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        expect_init(h, c.spec, c.line);
        if (HasFatalFailure()) return;
    }
}

// Rows are reversed only in a node's transfers to and from memory, and
// loopback hands the next node the rows as computed: a node whose output
// loops back cannot write its rows reversed, nor a node fed by loopback read
// them reversed. Within an op at init; between two ops at the link.
TEST_F(HalNodeCheck, RowReversalOnALoopedBackSideIsRefused) {
    auto flip = [](std::function<void(Kesu_HW_Config_V6 *)> edit) {
        mw::HwCfgSpec n = vision_node(CV_FLIP_OP, 8, 6, 4);
        auto prev = n.extra;
        n.extra = [prev, edit](Kesu_HW_Config_V6 *c, uint32_t i) {
            prev(c, i);
            if (edit) edit(c);
        };
        return n;
    };
    auto loop = [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_loopback_en, 1); };
    auto wr = [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_dma_wr_row_reverse, 1); };
    auto rd = [](Kesu_HW_Config_V6 *c) { field_set(c, KESU_CFG_dma_rd_row_reverse, 1); };
    struct Case {
        const char *name;
        mw::HalOpSpec spec;
        const char *line;
    };
    const Case cases[] = {
        {"looped back, rows in order", vision_op(CV_FLIP_OP, {flip(loop), flip(nullptr)}), nullptr},
        {"reversed rows written to memory, not looped back", vision_op(CV_FLIP_OP, {flip(wr), flip(rd)}), nullptr},
        {"a top-bottom flip looping back",
         vision_op(CV_FLIP_OP, {flip([&](Kesu_HW_Config_V6 *c) { loop(c), wr(c); }), flip(nullptr)}),
         "ERR Layer 0: node 0 writes its rows reversed, but its output loops back, which keeps their order"},
        {"rows read reversed from loopback", vision_op(CV_FLIP_OP, {flip(loop), flip(rd)}),
         "ERR Layer 0: node 1 reads its rows reversed, but its input is looped back, which keeps their order"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        expect_init(h, c.spec, c.line);
        if (HasFatalFailure()) return;
    }

    // Two ops linked by loopback (link type 3): the seam's two nodes.
    struct Seam {
        const char *name;
        std::function<void(Kesu_HW_Config_V6 *)> first, second;
        uint8_t prop;
        HAL_RESULT want;
        const char *line;
    };
    const Seam seams[] = {
        {"rows in order", nullptr, nullptr, 0, HAL_SUCCESS, nullptr},
        {"the first op writes its rows reversed", wr, nullptr, 0, HAL_UNSUPPORTED_PARAMETER,
         "ERR Layer 0 loops its output back into layer 1, but layer 0 writes its rows reversed"},
        {"the second op reads its rows reversed", nullptr, rd, 0, HAL_UNSUPPORTED_PARAMETER,
         "ERR Layer 0 loops its output back into layer 1, but layer 1 reads its rows reversed"},
        {"reversed rows, loopback disabled", wr, rd, LINK_PROP_DISABLE_LOOPBACK, HAL_SUCCESS, nullptr},
    };
    for (const Seam &c : seams) {
        SCOPED_TRACE(c.name);
        mw::HalSpec hal;
        hal.ops.push_back(vision_op(CV_FLIP_OP, {flip(c.first)}));
        hal.ops.push_back(vision_op(CV_FLIP_OP, {flip(c.second)}));
        set_link_bits(&hal.ops[0], 0, 3);
        set_link_bits(&hal.ops[1], 3, 0);
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        link_prop_in prop{c.prop};
        uint8_t type = 0xFF;
        HAL_RESULT r = HAL_SUCCESS;
        const std::string out = capture_stdout([&] { r = kesu_hal_link(h.ops[0], h.ops[1], &prop, &type); });
        EXPECT_EQ(r, c.want) << out;
        if (c.line != nullptr) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
            EXPECT_EQ(h.ops[0]->next, nullptr) << "the chains were touched";
        }
    }
}

// Loopback hands the consumer's first node the bytes of the producer's last
// node's output, which it reads at its own width and signedness as it would
// from memory: a pair of one width links whatever their signedness, a pair of
// other widths does not. The producer's last node names the form the bytes
// take on the way, which the consumer must take: a cast to matrix rows into
// a flip is refused at the link, not at every run. A refusal names both
// layers and leaves the chains untouched.
TEST_F(HalNodeCheck, LoopbackLinksPairsOfOneWidthInAFormTheConsumerTakes) {
    auto flip = [](uint32_t out_bits, std::function<void(Kesu_HW_Config_V6 *)> edit) {
        mw::HwCfgSpec n = vision_node(CV_FLIP_OP, 8, 6, 4, 8, out_bits);
        auto prev = n.extra;
        n.extra = [prev, edit](Kesu_HW_Config_V6 *c, uint32_t i) {
            prev(c, i);
            if (edit) edit(c);
        };
        return n;
    };
    auto type = [](uint32_t in, uint32_t out) {
        return [in, out](Kesu_HW_Config_V6 *c) {
            field_set(c, KESU_CFG_inputType, in);
            field_set(c, KESU_CFG_outputType, out);
        };
    };
    auto cast = [](uint32_t format) {
        return [format](Kesu_HW_Config_V6 *c) {
            field_set(c, KESU_CFG_lb_format_cast_en, 1);
            field_set(c, KESU_CFG_loopback_format, format);
        };
    };
    struct Seam {
        const char *name;
        uint32_t first_out_bits;
        std::function<void(Kesu_HW_Config_V6 *)> first, second;
        HAL_RESULT want;
        const char *line;
    };
    const Seam seams[] = {
        {"8-bit unsigned into 8-bit signed", 8, type(1, 0), type(1, 1), HAL_SUCCESS, nullptr},
        {"8-bit signed into 8-bit unsigned", 8, type(1, 1), type(0, 1), HAL_SUCCESS, nullptr},
        {"32-bit into 8-bit", 32, type(1, 1), type(1, 1), HAL_FAIL,
         "ERR Layer 0 cannot loop its output back into layer 1: the first node of layer 1 reads 8-bit signed "
         "elements, the last node of layer 0 writes 32-bit signed ones"},
        {"cast to matrix rows into a flip", 8, cast(1), nullptr, HAL_FAIL,
         "ERR Layer 0 cannot loop its output back into layer 1: the last node of layer 0 (type 15) hands it over "
         "cast (format 1), which the first node of layer 1 (type 15) cannot take"},
    };
    for (const Seam &c : seams) {
        SCOPED_TRACE(c.name);
        mw::HalSpec hal;
        hal.ops.push_back(vision_op(CV_FLIP_OP, {flip(c.first_out_bits, c.first)}));
        hal.ops.push_back(vision_op(CV_FLIP_OP, {flip(0, c.second)}));
        set_link_bits(&hal.ops[0], 0, 3);
        set_link_bits(&hal.ops[1], 3, 0);
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        link_prop_in prop{0};
        uint8_t link = 0xFF;
        HAL_RESULT r = HAL_SUCCESS;
        const std::string out = capture_stdout([&] { r = kesu_hal_link(h.ops[0], h.ops[1], &prop, &link); });
        EXPECT_EQ(r, c.want) << out;
        if (c.line == nullptr) {
            EXPECT_EQ(link, KESU_HAL_LINK_LOOPBACK) << out;
            EXPECT_EQ(h.ops[0]->next, h.ops[1]);
        } else {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
            EXPECT_EQ(h.ops[0]->next, nullptr) << "the chains were touched";
        }
    }
}

}  // namespace

namespace {

// An element-wise add of one node: 4 rows of 16 8-bit samples 32 bytes apart.
mw::HalOpSpec one_node_add() {
    mw::ElemwiseMeta e;
    e.n = 4;
    e.k = 16;
    e.n_max = 4;
    e.k_max = 16;
    e.max_jobs_per_cfg = 1;
    e.flags1 = 0x02;
    return op_spec(KESU_HAL_ADD_SUPER, {1}, {mw::encode_elemwise_meta(e)},
                   {node(kEwAdd, 4, 4, 16, 0, 32, 32, 32)});
}

}  // namespace

// Every address the host gives a node lies below 4 GB, so a stored node whose
// address-space bits (the address bits past 32) are set names memory the
// accelerator is never given: binding rewrites them only for the buffers it
// binds (not the output of a node that loops it back unstored), and the core
// refuses the node at every run where they are left. Each field the core
// reads is refused at init; a node of a constant second operand holds its
// constant, not an address, in the weight field and its bits.
TEST_F(HalNodeCheck, AddressSpaceBitsOfAStoredNodeAreRefusedAtInit) {
    struct Case {
        const char *name;
        bool add;  // the element-wise add (else the GEMM op)
        kesu_cfg_field field;
        int64_t value;
        bool constant;     // the node's second operand is its constant
        const char *line;  // nullptr: accepted
    };
    const Case cases[] = {
        {"input, bits 32-33", false, KESU_CFG_in_csid, 1, false,
         "ERR Layer 0: node 1 names its input at address-space bits 1, past the 4 GB the accelerator is given"},
        {"input, bits 34-35", false, KESU_CFG_act_csid_upper, 2, false,
         "ERR Layer 0: node 1 names its input at address-space bits 8"},
        {"output, bits 32-33", false, KESU_CFG_out_csid, 3, false,
         "ERR Layer 0: node 1 names its output at address-space bits 3"},
        {"output, bits 34-35", false, KESU_CFG_out_csid_upper, 2, false,
         "ERR Layer 0: node 1 names its output at address-space bits 8"},
        {"weights, bits 32-33", false, KESU_CFG_wgt_csid, 1, false,
         "ERR Layer 0: node 1 names its weights at address-space bits 1"},
        {"weights, bits 34-35", false, KESU_CFG_wgt_csid_upper, 1, false,
         "ERR Layer 0: node 1 names its weights at address-space bits 4"},
        {"bias, bits 32-33", false, KESU_CFG_bias_csid, 2, false,
         "ERR Layer 0: node 1 names its bias at address-space bits 2"},
        {"bias, bits 34-35", false, KESU_CFG_bias_csid_upper, 3, false,
         "ERR Layer 0: node 1 names its bias at address-space bits 12"},
        {"element-wise output, bits 34-35", true, KESU_CFG_out_csid_upper, 2, false,
         "ERR Layer 0: node 0 names its output at address-space bits 8"},
        {"element-wise weights, bits 32-33", true, KESU_CFG_wgt_csid, 3, false,
         "ERR Layer 0: node 0 names its weights at address-space bits 3"},
        {"element-wise constant's bits in the weight field", true, KESU_CFG_wgt_csid, 3, true, nullptr},
        {"element-wise constant, output bits 32-33", true, KESU_CFG_out_csid, 1, true,
         "ERR Layer 0: node 0 names its output at address-space bits 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kesu_fake_driver::reset();
        mw::HalOpSpec spec = c.add ? one_node_add() : nc_gemm_op();
        const size_t at = c.add ? 0 : 1;
        const kesu_cfg_field f = c.field;
        const int64_t v = c.value;
        const bool constant = c.constant;
        edit_node(&spec, at, [f, v, constant](Kesu_HW_Config_V6 *cfg) {
            if (constant) kesu_cfg_field_set(cfg, KESU_CFG_elementwise_const_enable, 1);
            kesu_cfg_field_set(cfg, f, v);
        });
        Harness h;
        expect_init(h, spec, c.line);
    }
    // The node that clears the unified buffer runs on the core as well.
    mw::HalOpSpec spec = one_node_add();
    spec.cfgs.push_back(spec.cfgs[0]);
    spec.nodes_per_list = {2};
    spec.ubuf_bits[2] |= 0x40;  // the last node clears the scratch buffer
    edit_node(&spec, 1, [](Kesu_HW_Config_V6 *cfg) { kesu_cfg_field_set(cfg, KESU_CFG_in_csid, 2); });
    Harness h;
    expect_init(h, spec, "ERR Layer 0: node 1 names its input at address-space bits 2");
}

// The offline HAL's reach of matrix and element-wise rows against the core's
// per-node footprints (the bytes the node walker brings in and writes back)
// for the same node configurations: rows shorter than, as long as and longer
// than their stride (overlapping rows, a window over past rows), rows back to
// back, sub-byte rows and skipped output bytes. A footprint past the HAL's
// reach would move bytes of a neighbouring buffer; one short of it would let
// the operand readers run past the staged copy.
#include <gtest/gtest.h>

#include <functional>

#include "kesu_hal_node_spans.h"
#include "kesu_hal_op.h"
#include "kesu_util.h"
#include "ops_test_util.h"

namespace {

using opt::Node;

struct RowsCase {
    const char *name;
    u32 type;
    u32 in_bits, wgt_bits, out_bits;
    u32 N, M, K;
    u32 s_in, s_out, s_wgt;  // row strides in bytes (0: back to back)
    std::function<void(Node &)> more;
    uint64_t in_by_hand;  // input bytes worked by hand: (N - 1) x stride + row
};

TEST(HalRowsRule, MatrixAndElementwiseReachEqualsTheCoreFootprint) {
    const RowsCase cases[] = {
        // GEMM input rows of 64 bytes.
        {"GEMM rows shorter than the stride", GEMM_V2_OP, 8, 8, 8, 4, 16, 64, 128, 32, 64, nullptr, 3 * 128 + 64},
        {"GEMM rows as long as the stride", GEMM_V2_OP, 8, 8, 8, 4, 16, 64, 64, 16, 64, nullptr, 4 * 64},
        {"GEMM rows longer than the stride (overlapping window)", GEMM_V2_OP, 8, 8, 8, 4, 16, 64, 32, 8, 32, nullptr,
         3 * 32 + 64},
        {"GEMM rows back to back", GEMM_V2_OP, 8, 8, 8, 4, 16, 64, 0, 0, 0, nullptr, 4 * 64},
        // 22 4-bit samples: rows of 11 bytes.
        {"GEMM 4-bit rows longer than the stride", GEMM_V2_OP, 4, 8, 8, 3, 16, 22, 8, 8, 32, nullptr, 2 * 8 + 11},
        {"GEMM 4-bit rows shorter than the stride", GEMM_V2_OP, 4, 8, 8, 3, 16, 22, 16, 16, 32, nullptr, 2 * 16 + 11},
        {"GEMM output with skipped bytes, rows longer than the stride", GEMM_V2_OP, 8, 8, 8, 4, 32, 64, 32, 8, 64,
         [](Node &n) { n.set(KESU_CFG_front_skip_mode_out, 1); }, 3 * 32 + 64},
        {"GEMM transposed output, rows longer than the stride", GEMM_V2_OP, 8, 8, 8, 8, 16, 32, 32, 8, 32,
         [](Node &n) { n.set(KESU_CFG_gemm_out_tran, 1); }, 7 * 32 + 32},
        {"GEMM activations with a dropped half", GEMM_V2_OP, 16, 8, 8, 2, 16, 16, 32, 16, 16,
         [](Node &n) { n.set(KESU_CFG_act_msb_drop_en, 1); }, 1 * 32 + 64},
        {"GEMV one row", GEMV_V2_OP, 8, 8, 8, 1, 16, 64, 8, 0, 64, nullptr, 64},
        {"row-wise dot product, rows longer than the stride", ROW_WISE_DOT_PRODUCT, 8, 8, 8, 4, 2, 32, 16, 0, 32,
         nullptr, 3 * 16 + 32},
        // Element-wise rows of K 8-bit samples.
        {"element-wise rows shorter than the stride", ELEMENTWISE_ADD, 8, 8, 8, 4, 2, 32, 48, 64, 48, nullptr,
         3 * 48 + 32},
        {"element-wise rows longer than the stride", ELEMENTWISE_ADD, 8, 8, 8, 4, 2, 32, 16, 8, 32, nullptr,
         3 * 16 + 32},
        {"element-wise rows back to back", ELEMENTWISE_MUL, 8, 8, 8, 5, 2, 16, 0, 0, 0, nullptr, 5 * 16},
        {"element-wise 4-bit rows longer than the stride", ELEMENTWISE_ADD, 4, 4, 4, 3, 2, 22, 8, 8, 16, nullptr,
         2 * 8 + 11},
        {"element-wise with a front skip", ELEMENTWISE_SUB, 8, 8, 8, 3, 2, 32, 24, 24, 32,
         [](Node &n) { n.set(KESU_CFG_front_skip_cnt_in, 2); }, 2 * 24 + 32},
        // Compressed operands: one stream per row may fill the last row's
        // stride; one stream for the whole tensor takes the stream bound
        // (33 bytes per 32, a partial block 5 more, rounded up to 16).
        {"GEMM input compressed per row", GEMM_V2_OP, 8, 8, 8, 4, 16, 64, 128, 32, 64,
         [](Node &n) { n.set(KESU_CFG_act_decmprs_en, 1); }, 3 * 128 + 64 + 128 - 64},
        {"GEMM input compressed as one stream", GEMM_V2_OP, 8, 8, 8, 4, 16, 64, 128, 32, 64,
         [](Node &n) { n.set(KESU_CFG_act_decmprs_en, 1).set(KESU_CFG_packed_row_rd, 1); }, 464},
        {"GEMV output compressed as one stream", GEMV_V2_OP, 8, 8, 8, 1, 16, 64, 0, 0, 64,
         [](Node &n) { n.set(KESU_CFG_out_cmprs_en, 1).set(KESU_CFG_packed_row_wr, 1); }, 64},
        {"dot product output compressed as one stream", ROW_WISE_DOT_PRODUCT, 8, 8, 8, 4, 2, 32, 32, 0, 32,
         [](Node &n) { n.set(KESU_CFG_out_cmprs_en, 1).set(KESU_CFG_packed_row_wr, 1); }, 3 * 32 + 32},
        {"element-wise single row compressed, no stride", ELEMENTWISE_ADD, 8, 8, 8, 1, 2, 32, 0, 0, 0,
         [](Node &n) { n.set(KESU_CFG_act_decmprs_en, 1); }, 48},
        {"element-wise single row compressed, a longer stride", ELEMENTWISE_ADD, 8, 8, 8, 1, 2, 32, 64, 0, 0,
         [](Node &n) { n.set(KESU_CFG_act_decmprs_en, 1); }, 64},
        {"element-wise rows compressed in and out", ELEMENTWISE_ADD, 8, 8, 8, 3, 2, 32, 48, 48, 48,
         [](Node &n) { n.set(KESU_CFG_act_decmprs_en, 1).set(KESU_CFG_out_cmprs_en, 1); }, 2 * 48 + 32 + 48 - 32},
        // Rows back to back or longer than their stride: the streams end
        // with the plain rows (the last row's stride once was added less a
        // row, which fell short of the rows the core moves).
        {"GEMM input compressed per row, rows back to back", GEMM_V2_OP, 8, 8, 8, 4, 16, 64, 0, 32, 64,
         [](Node &n) { n.set(KESU_CFG_act_decmprs_en, 1); }, 4 * 64},
        {"GEMM input compressed per row, rows longer than the stride", GEMM_V2_OP, 8, 8, 8, 4, 16, 64, 32, 32, 64,
         [](Node &n) { n.set(KESU_CFG_act_decmprs_en, 1); }, 3 * 32 + 64},
        {"element-wise rows compressed in and out, back to back", ELEMENTWISE_ADD, 8, 8, 8, 2, 2, 32, 0, 0, 0,
         [](Node &n) { n.set(KESU_CFG_act_decmprs_en, 1).set(KESU_CFG_out_cmprs_en, 1); }, 2 * 32},
        {"element-wise rows compressed in and out, longer than the stride", ELEMENTWISE_ADD, 8, 8, 8, 4, 2, 32, 16, 16,
         32, [](Node &n) { n.set(KESU_CFG_act_decmprs_en, 1).set(KESU_CFG_out_cmprs_en, 1); }, 3 * 16 + 32},
        {"element-wise output compressed as one stream", ELEMENTWISE_MUL, 8, 8, 8, 3, 2, 32, 48, 48, 48,
         [](Node &n) { n.set(KESU_CFG_out_cmprs_en, 1).set(KESU_CFG_packed_row_wr, 1); }, 2 * 48 + 32},
    };
    for (const RowsCase &c : cases) {
        SCOPED_TRACE(c.name);
        Node n(c.type, c.in_bits, true, c.wgt_bits, true, c.out_bits, true);
        n.dims(c.N, c.M, c.K);
        n.set(KESU_CFG_row_stride_in, c.s_in / 8).set(KESU_CFG_row_stride_out, c.s_out / 8);
        n.set(KESU_CFG_row_stride_wgt, c.s_wgt / 16).set(KESU_CFG_weight_interleave_dis, 1);
        if (c.more) c.more(n);
        kesu_hal_buf_span s;
        ASSERT_EQ(kesu_hal_node_spans(&n.cfg, &s), HAL_SUCCESS);
        tensor_sizes_bytes_t f{};
        ASSERT_EQ(Kesu_Util::opMemSizes(&n.cfg, &f, nullptr), 0);
        EXPECT_EQ(s.span[KESU_HAL_BUF_IN], c.in_by_hand);
        EXPECT_EQ(f.inSize, c.in_by_hand);
        // Compressed rows whose largest streams do not fit their rows are
        // refused when the node is planned; the HAL's reach of them is the
        // room those streams take: the stream bound of a row past the last
        // row's place (back to back: 32 + 33; a 16-byte stride: 3 x 16 + 33).
        kesu_hal_stream_rows sr;
        if (kesu_hal_node_stream_rows(&n.cfg, &sr) && !sr.fit) {
            EXPECT_EQ(s.span[KESU_HAL_BUF_OUT], (sr.rows - 1) * (sr.stride ? sr.stride : sr.row) + 33);
            EXPECT_GE(s.span[KESU_HAL_BUF_OUT], f.outSize);
        } else {
            EXPECT_EQ(s.span[KESU_HAL_BUF_OUT], f.outSize);
        }
        EXPECT_EQ(s.span[KESU_HAL_BUF_WGT], f.wgtSize);
    }
}

}  // namespace

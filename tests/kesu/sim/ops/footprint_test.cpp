// Per-node memory footprints and local operand sizes: known answers, and the
// guard-band harness proving that footprints are exactly what the operand
// transfers touch.
#include <functional>
#include <memory>

#include <gtest/gtest-spi.h>

#include "guard_band_harness.h"
#include "kesu_dotprod_op.h"
#include "kesu_gemm_op.h"
#include "kesu_interface.h"
#include "kesu_util.h"
#include "ops_test_util.h"

using opt::Node;

namespace {

// A helper that returns a value cannot use the ASSERT macros, so a wrong result code is recorded
// as a failure and the test goes on. Callers that expect a refusal pass the code in want_result.
tensor_sizes_bytes_t sizes_of(const Node &n, const Node *prev = nullptr, int want_result = 0)
{
    tensor_sizes_bytes_t s;
    EXPECT_EQ(Kesu_Util::opMemSizes(n.ptr(), &s, prev ? prev->ptr() : nullptr), want_result);
    return s;
}

TEST(Footprint, CompressedBounds)
{
    EXPECT_EQ(Kesu_Util::bfmc_compressed_bound(0), 0u);
    EXPECT_EQ(Kesu_Util::bfmc_compressed_bound(1), 16u);
    // A full group of 32 bytes takes 33 in the worst case, and 33 rounds up to the next multiple
    // of 16, which is 48.
    EXPECT_EQ(Kesu_Util::bfmc_compressed_bound(32), 48u);
    EXPECT_EQ(Kesu_Util::bfmc_compressed_bound(33), 48u);
    // The unrounded variant returns 46, which is not a multiple of 16; the rounding belongs to the
    // other function.
    EXPECT_EQ(Kesu_Util::bfmc_compressed_bound_unrounded(40), 46u);
    EXPECT_EQ(Kesu_Util::bfmc_compressed_bound(448), 464u);  // 14 x 33 = 462, + 15, down to 16
}

TEST(Footprint, KnownAnswers)
{
    const uint32_t s128 = 128, s64 = 64;
    {
        Node n(GEMM_V2_OP, 8, true, 8, true, 8, true);
        n.dims(4, 2, 64);
        hw_cfg_set_in_row_stride(&n.cfg, &s128);
        // The last row counts only its own 64 bytes, not a full stride, so four rows take 3 x 128
        // + 64 = 448.
        EXPECT_EQ(sizes_of(n).inSize, 64u + 3 * 128);
        hw_cfg_set_in_row_stride(&n.cfg, &s64);
        EXPECT_EQ(sizes_of(n).inSize, 256u);
        // Compressed input: one extra row stride less the row, or the stream bound when packed.
        hw_cfg_set_in_row_stride(&n.cfg, &s128);
        n.set(KESU_CFG_act_decmprs_en, 1);
        // With decompression the last row counts a whole stride as well: 448 + 64 = 512, or 4 x
        // 128.
        EXPECT_EQ(sizes_of(n).inSize, 448u + 128 - 64);
        n.set(KESU_CFG_packed_row_rd, 1);
        // Packed reading replaces that with the compressed bound of 448 bytes, the 464 checked in
        // the test above.
        EXPECT_EQ(sizes_of(n).inSize, 464u);
    }
    {
        // Padding rows: not interleaved, 20 - 3 rows are stored and written.
        Node n(GEMM_V2_OP, 8, true, 8, true, 8, true);
        n.dims(2, 20, 8);
        n.set(KESU_CFG_co_m_padding, 3).set(KESU_CFG_weight_interleave_dis, 1).set(KESU_CFG_bias_en, 1);
        tensor_sizes_bytes_t s = sizes_of(n);
        // Two output rows of 20 - 3 = 17 bytes. The bias takes 4 bytes for each of the 17
        // remaining rows, and the scales take none while the scaling mode is 0.
        EXPECT_EQ(s.outSize, 34u);
        EXPECT_EQ(s.wgtSize, 17u * 8);
        EXPECT_EQ(s.biasSize, 68u);
        EXPECT_EQ(s.bnSize, 0u);
        // Interleaved: all 20 rows stored; the output rounds up to 16 after the padding.
        n.set(KESU_CFG_weight_interleave_dis, 0).set(KESU_CFG_BN_Scaling_mode, 1);
        s = sizes_of(n);
        EXPECT_EQ(s.outSize, 48u);  // (40 + 15 - 3) rounded down to 16
        EXPECT_EQ(s.wgtSize, 20u * 8);
        // Bias and scales still leave out the padding rows when the weights are interleaved, 17 x
        // 4 = 68, although the weights now include them.
        EXPECT_EQ(s.biasSize, 68u);
        EXPECT_EQ(s.bnSize, 68u);
    }
    {
        // 16-bit activations held in 32-bit elements are twice as wide in memory.
        Node n(GEMM_V2_OP, 16, false, 8, true, 32, true);
        n.dims(2, 2, 8).set(KESU_CFG_act_msb_drop_en, 1);
        // 2 rows x 8 samples x 4 bytes = 64; without the drop flag the samples would take 2 bytes
        // each.
        EXPECT_EQ(sizes_of(n).inSize, 64u);
        n.set(KESU_CFG_wgt_compress_mode, 2).set(KESU_CFG_weightMatrixSize, 0x123456);
        // For compressed weights the size comes straight from the configured matrix size, not from
        // M and K.
        EXPECT_EQ(sizes_of(n).wgtSize, 0x123456u);
    }
    {
        Node n(ROW_WISE_DOT_PRODUCT, 8, true, 8, true, 4, true);
        n.dims(5, 2, 16).set(KESU_CFG_bias_en, 1).set(KESU_CFG_actv_sel, PRELU);
        const tensor_sizes_bytes_t s = sizes_of(n);
        EXPECT_EQ(s.outSize, 3u);  // 5 samples of 4 bits
        EXPECT_EQ(s.wgtSize, 80u);
        // A dot product has one result per row, so the bias follows N and not M: 5 x 4 = 20 bytes.
        EXPECT_EQ(s.biasSize, 20u);
        EXPECT_EQ(s.bnSize, 20u);  // PReLU with scaling mode 0 uses the scale buffer
    }
    {
        Node n(ELEMENTWISE_ADD, 8, true, 8, true, 8, true);
        n.dims(3, 2, 16);
        // The second operand of an elementwise node is counted as weights, 3 x 16 bytes, and
        // disappears once softmax is enabled.
        EXPECT_EQ(sizes_of(n).wgtSize, 48u);
        n.set(KESU_CFG_softmax_en, 1);
        EXPECT_EQ(sizes_of(n).wgtSize, 0u);
    }
}

TEST(Footprint, LoopedBackInputReadsNothing)
{
    Node n(GEMM_V2_OP, 8, true, 8, true, 8, true);
    n.dims(4, 2, 64);
    Node prev(GEMM_V2_OP, 8, true, 8, true, 8, true);
    EXPECT_EQ(sizes_of(n, &prev).inSize, 256u);
    // The loopback setting sits on the previous node, yet it is this node's input size that drops
    // to zero.
    hw_cfg_set_loopback_params(&prev.cfg, 1, 0, 0);
    EXPECT_EQ(sizes_of(n, &prev).inSize, 0u);
}

TEST(Footprint, TypesWithoutFootprint)
{
    Node high(GEMM_V2_OP, 8, true, 8, true, 8, true);
    // Enabling the bias shows that the type decides first: the call succeeds and even an enabled
    // operand gets no size.
    high.set(KESU_CFG_operationType, 20).set(KESU_CFG_bias_en, 1);
    const tensor_sizes_bytes_t s = sizes_of(high);
    EXPECT_EQ(s.inSize + s.outSize + s.wgtSize + s.biasSize + s.bnSize, 0u);

    // A channel-sliced input cannot skip more than one 8-byte unit: no sizes are
    // formed from such a skip.
    Node conv(CONV_OP, 8, true, 8, true, 8, true);
    conv.set(KESU_CFG_in_channels, 3).set(KESU_CFG_front_skip_cnt_in, 2);
    opt::StdoutCapture cap;
    // The refusal is signalled twice, by the result code 1 and by a printed message; the captured
    // text is checked next.
    sizes_of(conv, nullptr, 1);
    EXPECT_NE(cap.text().find("front skip of operation type 4 cannot be expressed"), std::string::npos);
}

TEST(LocalSizes, MatrixAndDotProduct)
{
    Node n(GEMM_V2_OP, 8, true, 8, true, 16, true);
    n.dims(3, 6, 10).set(KESU_CFG_bias_en, 1);
    {
        const Kesu_GEMM_Op op(n.ptr());
        // Locally a 10-byte matrix input row occupies 16 bytes, whereas the weights below stay at
        // 10 bytes per row.
        EXPECT_EQ(Kesu_Interface::getInputSize(&op), 3u * 16);
        EXPECT_EQ(Kesu_Interface::getOutputSize(&op), 3u * 6 * 2);
        EXPECT_EQ(Kesu_Interface::getWgtSize(&op, true), 6u * 10);
        EXPECT_EQ(Kesu_Interface::getBiasSize(&op), 24u);
        EXPECT_EQ(Kesu_Interface::getBnSize(&op), 0u);
        // The row size in memory is not padded: ten samples of 4 bits take 5 bytes.
        EXPECT_EQ(Kesu_Util::get_GEMM_in_row_size(&op, 4), 5u);
    }
    n.set(KESU_CFG_act_lsb_drop_en, 1).set(KESU_CFG_co_m_padding, 2);
    {
        const Kesu_GEMM_Op op(n.ptr());
        // The drop flag doubles the local row from 16 to 32 bytes, and the row in memory from 10
        // to 20.
        EXPECT_EQ(Kesu_Interface::getInputSize(&op), 3u * 32);
        EXPECT_EQ(Kesu_Interface::getWgtSize(&op, false), 6u * 10);  // M 4 plus 2 padding rows, interleaved
        EXPECT_EQ(Kesu_Util::get_GEMM_in_row_size(&op, 8), 20u);
    }
    Node d(ROW_WISE_DOT_PRODUCT, 16, true, 8, true, 8, true);
    d.dims(7, 2, 6);
    const Kesu_DotProd_Op dop(d.ptr());
    // Dot-product rows are not padded as matrix rows are: 6 samples of 2 bytes stay at 12.
    EXPECT_EQ(Kesu_Interface::getInputSize(&dop), 7u * 12);
    // One output byte per row; the M of 2 does not enter.
    EXPECT_EQ(Kesu_Interface::getOutputSize(&dop), 7u);
    EXPECT_EQ(Kesu_Interface::getWgtSize(&dop, false), 7u * 6);
}

// ---- guard bands ------------------------------------------------------------

struct GuardCase {
    const char *name;
    u32 type;
    u32 in_bits, wgt_bits, out_bits;
    u32 N, M, K;
    // Applied after the dimensions and before the sizes are computed, so strides, skips and flags
    // set here shape the footprint under test.
    std::function<void(Node &)> setup;
};

// Runs one node through the operand transfers against memory regions cut to exactly the computed
// footprint. The sizes must come first because the regions depend on them, then the region
// addresses go into the configuration, and only then is the operator built from it. No kernel
// runs, as only the bytes touched matter.
void run_guard_case(const GuardCase &c, uint64_t seed)
{
    SCOPED_TRACE(c.name);
    Node n(c.type, c.in_bits, true, c.wgt_bits, true, c.out_bits, true);
    n.dims(c.N, c.M, c.K);
    c.setup(n);
    tensor_sizes_bytes_t sz;
    ASSERT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);

    gb::Harness h(seed);
    gb::Region &in = h.add("input", sz.inSize);
    gb::Region &out = h.add("output", sz.outSize);
    gb::Region &wgt = h.add("weights", sz.wgtSize);
    gb::Region &bias = h.add("bias", sz.biasSize);
    gb::Region &bn = h.add("scales", sz.bnSize);
    ASSERT_EQ(hw_cfg_set_in_addr(&n.cfg, in.addr()), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_out_addr(&n.cfg, out.addr()), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_wgt_addr(&n.cfg, wgt.addr()), HAL_SUCCESS);
    // Bias and scale addresses are set only when the node has such operands; otherwise the fields
    // are left alone.
    if (sz.biasSize) {
        ASSERT_EQ(hw_cfg_set_bias_addr(&n.cfg, bias.addr()), HAL_SUCCESS);
    }
    if (sz.bnSize) {
        ASSERT_EQ(hw_cfg_set_pp_buf_addr(&n.cfg, bn.addr()), HAL_SUCCESS);
    }

    std::unique_ptr<Kesu_Operator> op;
    // Every type other than the row-wise dot product goes to the matrix operator, including the
    // GEMV_V2_OP case.
    if (c.type == ROW_WISE_DOT_PRODUCT) op = std::make_unique<Kesu_DotProd_Op>(n.ptr());
    else op = std::make_unique<Kesu_GEMM_Op>(n.ptr());
    ASSERT_EQ(op->constraints_check_common(n.ptr()), KESU_SUCCESS);
    ASSERT_EQ(op->constraints_check(), KESU_SUCCESS);

    // The staging buffers follow the local operand sizes, which can differ from the footprint in
    // memory: a 10-byte matrix row takes 16 bytes locally. The weight, bias and scale buffers also
    // make room for the operator's local offsets, and each has 64 bytes to spare.
    std::vector<u8> in_stage(Kesu_Interface::getInputSize(op.get()) + 64);
    std::vector<u8> wgt_stage(Kesu_Interface::getWgtSize(op.get(), true) + op->m_wgt_tcm_offset + 64);
    std::vector<u8> bias_stage(Kesu_Interface::getBiasSize(op.get()) + op->m_bias_tcm_offset + 64);
    std::vector<u8> bn_stage(Kesu_Interface::getBnSize(op.get()) + op->m_bias_tcm_offset + 64);
    std::vector<u8> out_stage(Kesu_Interface::getOutputSize(op.get()) + 64, 0x11);

    // The transfers go through the harness port, which lets the harness compare their accesses
    // with the regions.
    Kesu_MatrixOperandIO io(h.port);
    ASSERT_EQ(io.read_input(*op, in_stage.data()), KESU_SUCCESS);
    if (sz.wgtSize) {
        ASSERT_EQ(io.read_weights(*op, wgt_stage.data()), KESU_SUCCESS);
    }
    // One call reads both bias and scales, so it is needed when either of them is present.
    if (sz.biasSize || sz.bnSize) {
        ASSERT_EQ(io.read_bias_scales(*op, bias_stage.data(), bn_stage.data()), KESU_SUCCESS);
    }
    ASSERT_EQ(io.write_output(*op, out_stage.data()), KESU_SUCCESS);
    // The flag beside each region says whether it is expected to be written; only the output is.
    h.expect_exact({{&in, false}, {&wgt, false}, {&bias, false}, {&bn, false}, {&out, true}});
}

TEST(GuardBands, MatrixFootprintsEqualTheBytesTransferred)
{
    // The setup lambdas capture these strides by reference, so they have to stay alive until the
    // loop at the end of the test has run.
    const uint32_t s16 = 16, s48 = 48, s64 = 64, s96 = 96, s160 = 160;
    const GuardCase cases[] = {
        {"GEMM 8-bit packed rows", GEMM_V2_OP, 8, 8, 8, 3, 8, 16, [](Node &) {}},
        {"GEMM strided input and output", GEMM_V2_OP, 8, 8, 32, 4, 6, 16,
         [&](Node &n) {
             hw_cfg_set_in_row_stride(&n.cfg, &s48);
             hw_cfg_set_out_row_stride(&n.cfg, &s64);
             set_cfg_weight_interleave_dis(&n.cfg, 1);
         }},
        {"GEMM strided weights, bias and scales", GEMM_V2_OP, 8, 16, 16, 2, 10, 8,
         [&](Node &n) {
             set_cfg_weight_interleave_dis(&n.cfg, 1);
             // A weight row here is 8 x 2 = 16 bytes, far less than the stride of 96, so a size
             // computed from packed rows would be too small.
             hw_cfg_set_wgt_row_stride(&n.cfg, &s96);
             hw_cfg_set_bias_en(&n.cfg);
             n.set(KESU_CFG_BN_Scaling_mode, 1);
         }},
        {"GEMM interleaved 8-bit weights", GEMM_V2_OP, 8, 8, 8, 2, 16, 24, [](Node &) {}},
        {"GEMM interleaved 4-bit weights", GEMM_V2_OP, 8, 4, 8, 2, 16, 32, [](Node &) {}},
        {"GEMM 4-bit input with skips, 4-bit output", GEMM_V2_OP, 4, 8, 4, 3, 6, 32,
         [&](Node &n) {
             set_cfg_weight_interleave_dis(&n.cfg, 1);
             hw_cfg_set_skip_cnt_in(&n.cfg, 4, 2);
             hw_cfg_set_in_row_stride(&n.cfg, &s64);
         }},
        {"GEMM 3-bit input", GEMM_V2_OP, 3, 8, 8, 2, 4, 16,
         [](Node &n) { set_cfg_weight_interleave_dis(&n.cfg, 1); }},
        {"GEMM 6-bit input, 12-bit output", GEMM_V2_OP, 6, 8, 12, 2, 4, 16,
         [&](Node &n) {
             // Four 12-bit results make a 6-byte output row, placed at a stride of 16.
             set_cfg_weight_interleave_dis(&n.cfg, 1);
             hw_cfg_set_out_row_stride(&n.cfg, &s16);
         }},
        {"GEMM 10-bit input", GEMM_V2_OP, 10, 8, 8, 2, 4, 8,
         [](Node &n) { set_cfg_weight_interleave_dis(&n.cfg, 1); }},
        {"GEMM 16-bit input held in 32-bit elements", GEMM_V2_OP, 16, 8, 16, 3, 4, 8,
         [&](Node &n) {
             set_cfg_weight_interleave_dis(&n.cfg, 1);
             // The lsb drop widens each sample to 4 bytes, so a row is 32 bytes within a stride of
             // 160.
             n.set(KESU_CFG_act_lsb_drop_en, 1);
             hw_cfg_set_in_row_stride(&n.cfg, &s160);
         }},
        {"GEMM transposed output", GEMM_V2_OP, 8, 8, 8, 5, 4, 8,
         [&](Node &n) {
             set_cfg_weight_interleave_dis(&n.cfg, 1);
             set_cfg_gemm_out_trans(&n.cfg, 1);
             hw_cfg_set_out_row_stride(&n.cfg, &s16);
         }},
        {"GEMM padding rows not stored", GEMV_V2_OP, 8, 8, 8, 2, 12, 8,
         [](Node &n) {
             set_cfg_weight_interleave_dis(&n.cfg, 1);
             // Three of the twelve rows are padding and not interleaved, so weights and bias cover
             // 9 rows.
             n.set(KESU_CFG_co_m_padding, 3).set(KESU_CFG_bias_en, 1);
         }},
        {"dot product 8-bit", ROW_WISE_DOT_PRODUCT, 8, 8, 8, 5, 2, 16,
         [](Node &n) { set_cfg_weight_interleave_dis(&n.cfg, 1); }},
        {"dot product strided, 4-bit output, bias and scales", ROW_WISE_DOT_PRODUCT, 8, 16, 4, 7, 2, 12,
         [&](Node &n) {
             set_cfg_weight_interleave_dis(&n.cfg, 1);
             // Rows and strides differ for both operands: 12 of 16 bytes for the input and 24 of
             // 48 for the 16-bit weights. The seven 4-bit results share 4 bytes.
             hw_cfg_set_in_row_stride(&n.cfg, &s16);
             hw_cfg_set_wgt_row_stride(&n.cfg, &s48);
             hw_cfg_set_bias_en(&n.cfg);
             n.set(KESU_CFG_actv_sel, PROG_PRELU);
         }},
        {"dot product 16-bit input held in 32-bit elements", ROW_WISE_DOT_PRODUCT, 16, 8, 32, 3, 2, 6,
         [](Node &n) {
             set_cfg_weight_interleave_dis(&n.cfg, 1);
             n.set(KESU_CFG_act_msb_drop_en, 1);
         }},
        {"dot product 12-bit input with skips", ROW_WISE_DOT_PRODUCT, 12, 8, 16, 4, 2, 20,
         [](Node &n) {
             set_cfg_weight_interleave_dis(&n.cfg, 1);
             hw_cfg_set_skip_cnt_in(&n.cfg, 2, 3);
         }},
    };
    uint64_t seed = 1;
    for (const GuardCase &c : cases) run_guard_case(c, seed++);
}

TEST(GuardBands, HarnessCatchesReadsAndWritesOffTheFootprint)
{
    // The region is 32 bytes long. The first entry leaves byte 31 unread, the second leaves out
    // byte 0 and touches the byte behind the region, and the third writes one byte too many.
    const struct { const char *name; size_t offset, bytes; bool write; } misses[] = {
        {"read one byte short", 0, 31, false},
        {"read past the end", 1, 32, false},
        {"write past the end", 0, 33, true},
    };
    {
        // The exact access passes.
        gb::Harness h(3);
        gb::Region &r = h.add("operand", 32);
        u8 buf[32] = {};
        h.port.read(buf, r.base(), 32);
        h.expect_exact({{&r, false}});
    }
    for (const auto &m : misses) {
        SCOPED_TRACE(m.name);
        // The access and its check sit in a lambda so that the expected failure is raised while
        // the reporter below is intercepting.
        const auto miss = [&m] {
            gb::Harness h(3);
            gb::Region &r = h.add("operand", 32);
            // Larger than the region, so that the 33-byte write reads its source within bounds.
            u8 buf[40] = {};
            if (m.write) h.port.write(r.base() + m.offset, buf, m.bytes);
            else h.port.read(buf, r.base() + m.offset, m.bytes);
            h.expect_exact({{&r, m.write}});
        };
        testing::TestPartResultArray failures;
        {
            // The interception ends with this block. The check after it must stand outside, or its
            // own failure would be swallowed as well.
            testing::ScopedFakeTestPartResultReporter intercept(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            miss();
        }
        EXPECT_GT(failures.size(), 0) << "the harness let an access off the footprint pass";
    }
}

}  // namespace

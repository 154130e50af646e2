// Decoding of node records written with the HAL's accessors, and the common
// and per-operator constraint checks.
#include <functional>
#include <memory>
#include <type_traits>

#include "kesu_dotprod_op.h"
#include "kesu_gemm_op.h"
#include "ops_test_util.h"

using opt::Node;

namespace {

// Turns a decoded pointer into a number to compare with the address written to the record. The
// pointers are made-up addresses and are not dereferenced.
uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// `setup` edits the record before the operator is built and `check` looks at the finished
// operator, so a case tests what the constructor decodes.
struct DecodeCase {
    const char *name;
    std::function<void(Node &)> setup;
    std::function<void(const Kesu_GEMM_Op &)> check;
};

// The base record of the decode cases has N = 4, M = 16, K = 32, 8-bit signed input and weights
// and 32-bit output. Expected row sizes below rest on these numbers unless a case overrides them.
Node gemm_node() { return Node(GEMM_V2_OP, 8, true, 8, true, 32, true).dims(4, 16, 32); }

TEST(OperatorDecode, TableOfRecordsFromHalSetters)
{
    const DecodeCase cases[] = {
        {"widths decode to external and local bits",
         [](Node &n) {
             // The last argument is the signedness, which comes back as the type member. Local
             // widths are the element sizes used after unpacking: 4 becomes 8, while 12 and 10
             // become 16.
             hw_cfg_set_in_bw(&n.cfg, 4, 0);
             hw_cfg_set_wgt_bw(&n.cfg, 12, 1);
             hw_cfg_set_out_bw(&n.cfg, 10, 0);
         },
         [](const Kesu_GEMM_Op &op) {
             EXPECT_EQ(op.actBitwidth, 4);
             EXPECT_EQ(op.actBitwidthLocal, 8);
             EXPECT_EQ(op.wgtBitwidth, 12);
             EXPECT_EQ(op.wgtBitwidthLocal, 16);
             EXPECT_EQ(op.outBitwidth, 10);
             EXPECT_EQ(op.outBitwidthLocal, 16);
             EXPECT_EQ(op.inputType, 0);
             EXPECT_EQ(op.weightType, 1);
             EXPECT_EQ(op.outputType, 0);
         }},
        {"row strides in bytes",
         [](Node &n) {
             // The stride setters take a pointer, hence the named values. Three different strides
             // make a mix-up between operands visible.
             const uint32_t in = 128, out = 64, wgt = 48;
             hw_cfg_set_in_row_stride(&n.cfg, &in);
             hw_cfg_set_out_row_stride(&n.cfg, &out);
             hw_cfg_set_wgt_row_stride(&n.cfg, &wgt);
         },
         [](const Kesu_GEMM_Op &op) {
             EXPECT_EQ(op.row_stride_in, 128u);
             EXPECT_EQ(op.row_stride_in_local, 128u);
             EXPECT_EQ(op.row_stride_out, 64u);
             EXPECT_EQ(op.row_stride_wgt, 48u);
         }},
        {"operand addresses become host pointers",
         [](Node &n) {
             hw_cfg_set_in_addr(&n.cfg, 0x123450);
             hw_cfg_set_out_addr(&n.cfg, 0x200010);
             // This address has bit 31 set, so a decode through a signed 32-bit value would extend
             // the sign and give a different pointer.
             hw_cfg_set_wgt_addr(&n.cfg, 0xFFFFFFF0ull);
             hw_cfg_set_bias_addr(&n.cfg, 0x4000);
             // The scale buffer is located relative to the bias in steps of 32 bytes. Here it lies
             // 64 steps above, at 0x4000 + 2048 = 0x4800.
             hw_cfg_set_pp_buf_addr(&n.cfg, 0x4000 + 64 * 32);
         },
         [](const Kesu_GEMM_Op &op) {
             EXPECT_EQ(addr(op.inputBuf), 0x123450u);
             EXPECT_EQ(addr(op.outputBuf), 0x200010u);
             EXPECT_EQ(addr(op.weightBuf), 0xFFFFFFF0u);
             EXPECT_EQ(addr(op.biasBuf), 0x4000u);
             EXPECT_EQ(addr(op.scaleBuf), 0x4000u + 64 * 32);
             EXPECT_EQ(op.bias_on, 1);
             EXPECT_EQ(op.m_bad_address, nullptr);
         }},
        {"a negative scale offset lies below the bias",
         [](Node &n) {
             // One step of 32 bytes below the bias gives 0x7FE0, so the offset field has to be
             // read as signed.
             hw_cfg_set_bias_addr(&n.cfg, 0x8000);
             n.set(KESU_CFG_scaleBufOffset, -1);
         },
         [](const Kesu_GEMM_Op &op) { EXPECT_EQ(addr(op.scaleBuf), 0x8000u - 32); }},
        {"loop-back without output write",
         [](Node &n) { hw_cfg_set_loopback_params(&n.cfg, 1, 0, 0); },
         [](const Kesu_GEMM_Op &op) {
             EXPECT_EQ(op.loopback_on, 1);
             // The sense is inverted between record and operator: the setter's second flag enables
             // the write, the member disables it. A 0 there gives 1 here, and the 1 of the next
             // case gives 0.
             EXPECT_EQ(op.output_write_dis, 1);
             EXPECT_EQ(op.miscCtrlFlags & KESU_CTRL_LOOPBACK_EN, KESU_CTRL_LOOPBACK_EN);
         }},
        {"loop-back with output write",
         [](Node &n) { hw_cfg_set_loopback_params(&n.cfg, 1, 1, 0); },
         [](const Kesu_GEMM_Op &op) { EXPECT_EQ(op.output_write_dis, 0); }},
        {"signed 4-bit batch-norm shift times 4",
         [](Node &n) { n.set(KESU_CFG_BN_shift_r, 0xF); },
         [](const Kesu_GEMM_Op &op) { EXPECT_EQ(op.bn_q_fmt_shift, -4); }},
        {"positive batch-norm shift",
         [](Node &n) { n.set(KESU_CFG_BN_shift_r, 0x7); },
         [](const Kesu_GEMM_Op &op) { EXPECT_EQ(op.bn_q_fmt_shift, 28); }},
        {"padding rows leave the weight rows and the output row size",
         [](Node &n) {
             // The record counts padding rows in M, but the operator takes them off: 20 - 3 = 17
             // rows remain, and an output row is 17 * 4 = 68 bytes.
             hw_cfg_set_M(&n.cfg, 20);
             n.set(KESU_CFG_co_m_padding, 3);
         },
         [](const Kesu_GEMM_Op &op) {
             EXPECT_EQ(op.M, 17u);
             EXPECT_EQ(op.m_padding, 3);
             EXPECT_EQ(op.row_stride_out_local, 17u * 4);
         }},
        {"skip counts of 4-bit weights count pairs",
         [](Node &n) {
             // Skips of 4 and 2 samples show up as 2 and 1 pairs in the count members. The members
             // in samples are 4 in front and 4 + 2 = 6 in all.
             hw_cfg_set_wgt_bw(&n.cfg, 4, 1);
             hw_cfg_set_skip_cnt_in(&n.cfg, 4, 2);
         },
         [](const Kesu_GEMM_Op &op) {
             EXPECT_EQ(op.front_skip_cnt_in, 2);
             EXPECT_EQ(op.back_skip_cnt_in, 1);
             EXPECT_EQ(op.front_K_skip, 4u);
             EXPECT_EQ(op.K_skip, 6u);
             EXPECT_EQ(op.k_skip_gemm, 6);
         }},
        {"transposed output starts at row 0",
         [](Node &n) {
             // Only the effective output start is forced to 0 by the transposition. The index from
             // the record stays readable as 7, and the input start of 5 is untouched.
             hw_cfg_set_row_idx_in(&n.cfg, 5);
             hw_cfg_set_row_idx_out(&n.cfg, 7);
             set_cfg_gemm_out_trans(&n.cfg, 1);
         },
         [](const Kesu_GEMM_Op &op) {
             EXPECT_EQ(op.in_row_start, 5);
             EXPECT_EQ(op.out_row_start, 0);
             EXPECT_EQ(op.row_start_idx_out, 7);
             EXPECT_EQ(op.gemm_trans_en, 1);
             EXPECT_EQ(op.row_stride_out_local, 4u * 4);  // N outputs of 32 bits per row
         }},
        {"staging offsets and quantisation",
         [](Node &n) {
             // The two staging offsets scale differently: 3 decodes to 288, while 2 decodes to 64.
             // The negative scale and zero point check that these fields keep their sign.
             n.set(KESU_CFG_wgt_tcm_offset, 3).set(KESU_CFG_bias_tcm_offset, 2);
             n.set(KESU_CFG_quantizationScale, -3).set(KESU_CFG_quantizationOffset, 7);
             set_cfg_wgt_zero_point(&n.cfg, -2);
             n.set(KESU_CFG_Quant_shift_r, 17).set(KESU_CFG_MAC_out_R_shift_On, 1);
         },
         [](const Kesu_GEMM_Op &op) {
             EXPECT_EQ(op.m_wgt_tcm_offset, 288u);
             EXPECT_EQ(op.m_bias_tcm_offset, 64u);
             EXPECT_EQ(op.quant_scale, -3);
             EXPECT_EQ(op.quant_offset, 7);
             EXPECT_EQ(op.weight_zero_point, -2);
             EXPECT_EQ(op.quant_shift_r, 17);
             EXPECT_EQ(op.MAC_out_R_shift_On, 1);
         }},
        {"control flags keep their bit positions",
         [](Node &n) {
             hw_cfg_set_bias_en(&n.cfg);
             n.set(KESU_CFG_asymmetric_wgt_en, 1);
             set_cfg_reuse_wgts(&n.cfg, 1);
             set_cfg_weight_interleave_dis(&n.cfg, 1);
         },
         [](const Kesu_GEMM_Op &op) {
             // The whole flag word is compared, so a stray extra bit fails the case as well as a
             // missing one.
             EXPECT_EQ(op.miscCtrlFlags, KESU_CTRL_BIAS_EN | KESU_CTRL_ASYMMETRIC_WGT_EN | KESU_CTRL_REUSE_WGTS |
                                             KESU_CTRL_WEIGHT_INTERLEAVE_DIS);
             EXPECT_EQ(op.asymmetric_wgt_en, 1);
             EXPECT_EQ(op.reuse_weights, 1);
             EXPECT_EQ(op.weight_interleave_on, 0);
         }},
        {"activation drop flags",
         [](Node &n) {
             // The drop flags concern 16-bit activations held in wider elements, so the width is
             // raised from the base record's 8 bits.
             hw_cfg_set_in_bw(&n.cfg, 16, 0);
             n.set(KESU_CFG_act_msb_drop_en, 1);
         },
         [](const Kesu_GEMM_Op &op) {
             EXPECT_TRUE(op.is_act_msb_drop_en);
             EXPECT_FALSE(op.is_act_lsb_drop_en);
             EXPECT_EQ(op.misc_ctrl_param, KESU_MISC_ACT_MSB_DROP_EN);
         }},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new record, so no setting leaks into the next one.
        Node n = gemm_node();
        c.setup(n);
        const Kesu_GEMM_Op op(n.ptr());
        c.check(op);
    }
}

TEST(OperatorDecode, VisionScalingIgnoresRowIndicesAndDeltas)
{
    Node n(CV_SCALING_OP, 8, false, 8, false, 8, false);
    // Both indices are non-zero in the record, so the zeros expected below show that the operator
    // type overrides them.
    n.set(KESU_CFG_curr_row_idx_in, 5).set(KESU_CFG_curr_row_idx_out, 9);
    const Kesu_Operator op(n.ptr());
    EXPECT_EQ(op.row_start_idx_in, 0);
    EXPECT_EQ(op.row_start_idx_out, 0);
    EXPECT_EQ(op.circ_buf_rows_delta_in, 0);
    EXPECT_EQ(op.circ_buf_rows_delta_out, 0);

    Node g = gemm_node();
    // Both deltas need nine bits: kept in eight, 0x1FF would come back as 0xFF and 0x155 as 0x55.
    g.set(KESU_CFG_activ_circ_buf_rows_delta, 0x1FF).set(KESU_CFG_out_circ_buf_rows_delta, 0x155);
    const Kesu_GEMM_Op gop(g.ptr());
    EXPECT_EQ(gop.circ_buf_rows_delta_in, 0x1FF);
    EXPECT_EQ(gop.circ_buf_rows_delta_out, 0x155);
}

TEST(OperatorDecode, DotProductMembers)
{
    Node n(ROW_WISE_DOT_PRODUCT, 16, true, 8, true, 32, true);
    // The M of 2 given here does not survive decoding. The dot product sets M to N, so both read 6
    // and an output row is 6 * 4 = 24 bytes.
    n.dims(6, 2, 40);
    n.set(KESU_CFG_act_lsb_drop_en, 1);
    hw_cfg_set_skip_cnt_in(&n.cfg, 2, 4);
    hw_cfg_set_row_idx_in(&n.cfg, 300);
    hw_cfg_set_row_idx_out(&n.cfg, 3);
    const Kesu_DotProd_Op op(n.ptr());
    EXPECT_EQ(op.K, 40u);
    EXPECT_EQ(op.N, 6u);
    EXPECT_EQ(op.M, 6u);
    EXPECT_EQ(op.K_skip, 6u);
    EXPECT_EQ(op.front_K_skip, 2u);
    // The skips leave 40 - 6 = 34 samples per row, which take 34 * 4 = 136 bytes for the first
    // input and 34 bytes for the 8-bit second one.
    EXPECT_EQ(op.m_in1_row_size, 34u * 2 * 2);  // 16-bit samples held in 32-bit elements
    EXPECT_EQ(op.m_in2_row_size, 34u);
    EXPECT_EQ(op.m_dropLsbMsbCntrl, 1);
    EXPECT_FALSE(op.m_is_pp_enabled);
    // 300 - 256 = 44. The matrix operator differs: it takes a start of 300 in full and reduces it
    // modulo N.
    EXPECT_EQ(op.m_in_row_start, 44);  // the low 8 bits of 300
    EXPECT_EQ(op.m_out_row_start, 3);
    EXPECT_EQ(op.row_stride_out_local, 6u * 4);
}

// ---- constraint checks ---------------------------------------------------

struct CheckCase {
    const char *name;
    u32 type;
    std::function<void(Node &)> setup;
    // `common` is the result expected from constraints_check_common and `own` the one from
    // constraints_check. They are independent, so a record may pass one and fail the other.
    Kesu_RESULT common;
    Kesu_RESULT own;
    const char *message;  // printed by the failing check ("" for none)
};

TEST(OperatorChecks, TableOfRefusals)
{
    const CheckCase cases[] = {
        {"plain GEMM passes", GEMM_V2_OP, [](Node &) {}, KESU_SUCCESS, KESU_SUCCESS, ""},
        {"loop-back with output compression", GEMM_V2_OP,
         [](Node &n) {
             // Both checks refuse this record: the common one for the combination, the GEMM one
             // because it rejects output compression even without loop-back.
             hw_cfg_set_loopback_params(&n.cfg, 1, 1, 0);
             n.set(KESU_CFG_out_cmprs_en, 1);
         },
         KESU_HW_SPEC_VIOLATION, KESU_HW_SPEC_VIOLATION, "HW does not support encoding and loopback together"},
        {"input address-space bits", GEMM_V2_OP, [](Node &n) { n.set(KESU_CFG_in_csid, 1); }, KESU_HW_SPEC_VIOLATION,
         KESU_SUCCESS, "input address lies outside"},
        {"upper input address bits", GEMM_V2_OP, [](Node &n) { n.set(KESU_CFG_act_csid_upper, 2); },
         KESU_HW_SPEC_VIOLATION, KESU_SUCCESS, "input address lies outside"},
        {"output address-space bits", GEMM_V2_OP, [](Node &n) { n.set(KESU_CFG_out_csid_upper, 1); },
         KESU_HW_SPEC_VIOLATION, KESU_SUCCESS, "output address lies outside"},
        {"weight address-space bits", ROW_WISE_DOT_PRODUCT, [](Node &n) { n.set(KESU_CFG_wgt_csid, 3); },
         KESU_HW_SPEC_VIOLATION, KESU_SUCCESS, "weight address lies outside"},
        {"bias address-space bits", GEMM_V2_OP, [](Node &n) { n.set(KESU_CFG_bias_csid_upper, 1); },
         KESU_HW_SPEC_VIOLATION, KESU_SUCCESS, "bias address lies outside"},
        {"scale buffer below address 0", GEMM_V2_OP,
         [](Node &n) {
             // The offset reaches 64 - 3 * 32 = -32, below address 0. Scaling mode 1 is set so
             // that the scale buffer is in use and its address gets checked.
             hw_cfg_set_bias_addr(&n.cfg, 0x40);
             n.set(KESU_CFG_scaleBufOffset, -3).set(KESU_CFG_BN_Scaling_mode, 1);
         },
         KESU_HW_SPEC_VIOLATION, KESU_SUCCESS, "scale address lies outside"},
        {"scale buffer at 4 GB", GEMM_V2_OP,
         [](Node &n) {
             // 0xFFFFFFE0 + 32 is exactly 0x100000000, the first address that no longer fits 32
             // bits. Here the PRELU activation is what brings the scale buffer into use.
             hw_cfg_set_bias_addr(&n.cfg, 0xFFFFFFE0ull);
             n.set(KESU_CFG_scaleBufOffset, 1).set(KESU_CFG_actv_sel, PRELU);
         },
         KESU_HW_SPEC_VIOLATION, KESU_SUCCESS, "scale address lies outside"},
        {"unused scale offset is not checked", GEMM_V2_OP,
         [](Node &n) {
             // The same offset as in the case below address 0, but scaling mode 2 does not use the
             // buffer, so the record has to pass.
             hw_cfg_set_bias_addr(&n.cfg, 0x40);
             n.set(KESU_CFG_scaleBufOffset, -3).set(KESU_CFG_BN_Scaling_mode, 2);
         },
         KESU_SUCCESS, KESU_SUCCESS, ""},
        {"32-bit activations", GEMM_V2_OP, [](Node &n) { hw_cfg_set_in_bw(&n.cfg, 32, 1); }, KESU_SUCCESS,
         KESU_UNSUPPORTED_PARAMETER, "Activation bitwidth 32 is invalid"},
        {"4-bit weights stored row-major", GEMM_V2_OP,
         [](Node &n) {
             // Both settings are needed for the refusal: the next case keeps the 4-bit width with
             // interleaving left on and passes.
             hw_cfg_set_wgt_bw(&n.cfg, 4, 1);
             set_cfg_weight_interleave_dis(&n.cfg, 1);
         },
         KESU_SUCCESS, KESU_HW_SPEC_VIOLATION, "4-bit weight not in interleaved format"},
        {"4-bit interleaved weights pass", GEMM_V2_OP, [](Node &n) { hw_cfg_set_wgt_bw(&n.cfg, 4, 1); },
         KESU_SUCCESS, KESU_SUCCESS, ""},
        {"GEMM output compression", GEMM_V2_OP, [](Node &n) { n.set(KESU_CFG_out_cmprs_en, 1); }, KESU_SUCCESS,
         KESU_HW_SPEC_VIOLATION, "GEMM does not support output compression"},
        {"GEMV output compression passes", GEMV_V2_OP, [](Node &n) { n.set(KESU_CFG_out_cmprs_en, 1); },
         KESU_SUCCESS, KESU_SUCCESS, ""},
        {"skips longer than the row", GEMM_V2_OP,
         [](Node &n) {
             // The skips add up to 3 + 2 = 5 samples in a row of 4. Unchecked, the unsigned K -
             // K_skip would wrap to a huge count.
             hw_cfg_set_K(&n.cfg, 4);
             n.set(KESU_CFG_front_skip_cnt_in, 3).set(KESU_CFG_back_skip_cnt_in, 2);
         },
         KESU_SUCCESS, KESU_HW_SPEC_VIOLATION, "exceeds the row"},
        {"dot product with 4-bit weights", ROW_WISE_DOT_PRODUCT, [](Node &n) { hw_cfg_set_wgt_bw(&n.cfg, 4, 0); },
         KESU_SUCCESS, KESU_HW_SPEC_VIOLATION, "4-bit weight not support for RWDP"},
        {"dot product with 32-bit activations", ROW_WISE_DOT_PRODUCT,
         [](Node &n) { hw_cfg_set_in_bw(&n.cfg, 32, 0); }, KESU_SUCCESS, KESU_UNSUPPORTED_PARAMETER,
         "Activation bitwidth 32 is invalid"},
        {"dot product skips longer than the row", ROW_WISE_DOT_PRODUCT,
         [](Node &n) {
             // The front skip alone is enough here, 3 samples against a row of 2.
             hw_cfg_set_K(&n.cfg, 2);
             n.set(KESU_CFG_front_skip_cnt_in, 3);
         },
         KESU_SUCCESS, KESU_HW_SPEC_VIOLATION, "exceeds the row"},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        Node n(c.type, 8, true, 8, true, 32, true);
        n.dims(4, 16, 32);
        c.setup(n);
        std::unique_ptr<Kesu_Operator> op;
        // The checks are called through the base pointer, so the right constraints_check is
        // reached by virtual dispatch. A new operator type in the table needs its own branch here.
        if (c.type == ROW_WISE_DOT_PRODUCT) op = std::make_unique<Kesu_DotProd_Op>(n.ptr());
        else op = std::make_unique<Kesu_GEMM_Op>(n.ptr());
        // The capture starts after construction, so the text compared below holds only what the
        // two checks print.
        opt::StdoutCapture out;
        const Kesu_RESULT common = op->constraints_check_common(n.ptr());
        // This runs even when the common check has failed, because the table states a result for
        // each. Messages of both end up in the same text.
        const Kesu_RESULT own = op->constraints_check();
        const std::string text = out.text();
        EXPECT_EQ(common, c.common);
        EXPECT_EQ(own, c.own);
        if (*c.message) {
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
            // Searching backwards from position 0 can only match at the very start, so this tests
            // for a prefix.
            EXPECT_EQ(text.rfind("ZUDE: ERROR: ", 0), 0u) << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

TEST(OperatorChecks, UnalignedInputAndBiasPointers)
{
    Node n = gemm_node();
    Kesu_GEMM_Op op(n.ptr());
    // 0x1008 is a multiple of 8 but not of 16. The member is overwritten after decoding, which
    // leaves the record itself unchanged.
    op.inputBuf = reinterpret_cast<u8 *>(uintptr_t(0x1008));
    {
        // The inner scope ends this capture before the second one starts, so each message is
        // looked for in its own text.
        opt::StdoutCapture out;
        EXPECT_EQ(op.constraints_check_common(n.ptr()), KESU_MEMORY_NOT_ALIGNED);
        EXPECT_NE(out.text().find("constraints_check_common:"), std::string::npos);
        EXPECT_NE(out.text().find("Input pointer 0x1008 is not aligned"), std::string::npos);
    }
    // The input pointer is cleared so that the check gets past it and reaches the bias. A null
    // pointer is not reported as unaligned.
    op.inputBuf = nullptr;
    // 0x1010 is a multiple of 16 but not of 32 and is still refused, so the bias needs a coarser
    // alignment than 16 bytes.
    op.biasBuf = reinterpret_cast<u8 *>(uintptr_t(0x1010));
    opt::StdoutCapture out;
    EXPECT_EQ(op.constraints_check_common(n.ptr()), KESU_MEMORY_NOT_ALIGNED);
    EXPECT_NE(out.text().find("Bias pointer 0x1010 is not aligned"), std::string::npos);
}

TEST(OperatorChecks, ChannelSlicedFrontSkipAboveOneIsAConstraintFailure)
{
    // 16 input channels of 8 bits: a channel-sliced input, which can skip one
    // 8-byte unit at most.
    Node n(CONV_OP, 8, true, 8, true, 8, true);
    n.set(KESU_CFG_in_channels, 3).set(KESU_CFG_front_skip_cnt_in, 2);
    // Unlike in the table test, the capture starts before construction, so a message printed while
    // decoding would be caught too.
    opt::StdoutCapture out;
    Kesu_Operator op(n.ptr());
    EXPECT_EQ(op.constraints_check_common(n.ptr()), KESU_HW_SPEC_VIOLATION);
    EXPECT_NE(out.text().find("Conv front_skip_cnt_in is greater than given 2"), std::string::npos);

    Node ok(CONV_OP, 8, true, 8, true, 8, true);
    ok.set(KESU_CFG_in_channels, 3).set(KESU_CFG_front_skip_cnt_in, 1);
    Kesu_Operator op_ok(ok.ptr());
    // One skip unit is the largest accepted value, and it decodes to 8 bytes.
    EXPECT_EQ(op_ok.front_skip_bytes, 8u);
    EXPECT_EQ(op_ok.constraints_check_common(ok.ptr()), KESU_SUCCESS);
}

// ---- lifetime ------------------------------------------------------------

struct DestructionProbe {
    // The flag belongs to the test and must outlive the probe, whose destructor writes through
    // this pointer.
    bool *flag;
    ~DestructionProbe() { *flag = true; }
};

class ProbeOp : public Kesu_Operator {
public:
    // The braces build the probe in place. A temporary would set the flag when it died, before the
    // operator was destroyed. The allocation gives the base class something to release as well.
    ProbeOp(const void *cfg, bool *flag) : Kesu_Operator(cfg), probe{flag} { m_allocator.allocate(256); }
    DestructionProbe probe;
};

TEST(OperatorLifetime, DestroyedThroughTheBaseReleasesTheDerivedParts)
{
    // The requirement is checked at compile time too, because deleting a derived object through a
    // base without a virtual destructor is undefined behaviour.
    static_assert(std::has_virtual_destructor_v<Kesu_Operator>);
    Node n = gemm_node();
    bool destroyed = false;
    std::unique_ptr<Kesu_Operator> op = std::make_unique<ProbeOp>(n.ptr(), &destroyed);
    EXPECT_EQ(op->m_allocator.count(), 1u);
    // This deletes a ProbeOp through a base pointer. The flag turns true only if the derived
    // destructor runs and destroys its probe member.
    op.reset();
    EXPECT_TRUE(destroyed);
}

TEST(OperatorLifetime, BaseOperationsAcceptAndComputeNothing)
{
    Node n(DIRECT_POST_PROC_OP, 8, true, 8, true, 8, true);
    Kesu_Operator op(n.ptr());
    // One buffer serves as input, weights and output, so a base operation that wrote a result
    // would write into it. The last byte is checked at the end.
    u8 buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(op.constraints_check(), KESU_SUCCESS);
    EXPECT_EQ(op.Process(buf, buf, buf), KESU_SUCCESS);
    EXPECT_EQ(op.inline_pooling(buf), KESU_SUCCESS);
    EXPECT_EQ(buf[3], 4);
}

}  // namespace

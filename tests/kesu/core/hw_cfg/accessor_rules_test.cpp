// Accessors that carry rules: post-processing offset, skip scale, repeat
// parameters, last node and chaining, packing, arbiter lock, core type, shifts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "kesu_hw_cfg_intf.h"

namespace {

// Gives each test an initialised record with short access to its fields. Writes through set and
// reads through [] are raw: they apply no rule and use the field's units, which lets a test plant
// states the hw_cfg_ setters would not produce.
struct Cfg {
    Kesu_HW_Config_V6 rec;
    Cfg() { kesu_hw_cfg_init(&rec, 1); }
    // With this overload &c is the record handle that the accessors take, not the address of the
    // wrapper. Where the record type itself is needed, the tests write &c.rec.
    hw_cfg_t operator&() { return &rec; }
    int64_t operator[](kesu_cfg_field f) const { return kesu_cfg_field_get(&rec, f); }
    void set(kesu_cfg_field f, int64_t v) { kesu_cfg_field_set(&rec, f, v); }
};

// Runs fn with stdout captured and returns the text, so results of the call have to come out
// through variables captured by reference. fn must not start a capture of its own, since gtest
// does not nest them.
std::string quietly(const std::function<void()> &fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(KesuCfgRules, FreshRecordIsAllZero) {
    Cfg c;
    // ASSERT stops at the first nonzero byte and so avoids a failure line for each of the others.
    // The defaults below rest on this state.
    for (uint8_t b : c.rec.bytes) ASSERT_EQ(b, 0);
    EXPECT_EQ(hw_cfg_get_op_type(&c), 0);
    EXPECT_EQ(hw_cfg_is_act_enabled(&c), 1);    // selector 0 is LIN_PROG_MIN_MAX, not "none"
    EXPECT_EQ(hw_cfg_is_quant_enabled(&c), 1);  // scale 0 is not the identity
    EXPECT_EQ(hw_cfg_get_cfg_size(0), 128u);
    EXPECT_EQ(kesu_hal_get_cfg_size(&c), 128u);
    EXPECT_EQ(hw_cfg_is_extn_cfg_set(&c), 1);
    EXPECT_EQ(kesu_hw_get_coproc_size(), 32u);
    // A scale of 1 is the identity, so quantisation now counts as off; the all-zero record above
    // counts as having it on.
    c.set(KESU_CFG_quantizationScale, 1);
    EXPECT_EQ(hw_cfg_is_quant_enabled(&c), 0);
}

// --- post-processing buffer ---------------------------------------------------

TEST(KesuCfgRules, PpBufferWithoutBiasTakesTheBiasField) {
    Cfg c;
    // The getter reports a buffer only for nodes that use one, so the scaling mode has to be on
    // for the 0x8000 to be read back below.
    c.set(KESU_CFG_BN_Scaling_mode, 1);
    ASSERT_EQ(hw_cfg_set_pp_buf_addr(&c, 0x8000), HAL_SUCCESS);
    // 0x8000 / 32 = 0x400. With no bias in the record the buffer address occupies the bias field
    // itself and the offset stays 0.
    EXPECT_EQ(c[KESU_CFG_biasAddr], 0x400);
    EXPECT_EQ(c[KESU_CFG_bias_en], 0);
    EXPECT_EQ(c[KESU_CFG_scaleBufOffset], 0);
    // The bias field is not zero at this point, yet the bias address reads as 0: with bias_en
    // clear, the field's content is not reported as a bias.
    EXPECT_EQ(hw_cfg_get_bias_addr(&c), 0u);
    EXPECT_EQ(hw_cfg_get_pp_buf_addr(&c), 0x8000u);
    EXPECT_EQ(hw_cfg_is_pp_buf_set(&c), 1);
}

TEST(KesuCfgRules, PpBufferIsASignedOffsetFromTheBias) {
    Cfg c;
    c.set(KESU_CFG_BN_Scaling_mode, 3);
    // The bias must be set before the buffer, because the buffer is stored as a distance from it.
    // In the other order the buffer address would go into the bias field, as in the test above.
    ASSERT_EQ(hw_cfg_set_bias_addr(&c, 0x20000000), HAL_SUCCESS);
    // 256 MB below the bias: the most negative offset, -8388608 units.
    ASSERT_EQ(hw_cfg_set_pp_buf_addr(&c, 0x10000000), HAL_SUCCESS);
    // In 32-byte units the buffer is at 0x800000 and the bias at 0x1000000; the difference,
    // -0x800000 = -8388608, is the lowest signed 24-bit value. One unit further is the
    // PpBufOffsetBeyond24Bits refusal.
    EXPECT_EQ(c[KESU_CFG_scaleBufOffset], -8388608);
    EXPECT_EQ(hw_cfg_get_pp_buf_addr(&c), 0x10000000u);
    // 0x40 bytes above the bias are 2 units. Setting the buffer again replaces the old offset and,
    // as the last check shows, does not move the bias.
    ASSERT_EQ(hw_cfg_set_pp_buf_addr(&c, 0x20000040), HAL_SUCCESS);
    EXPECT_EQ(c[KESU_CFG_scaleBufOffset], 2);
    EXPECT_EQ(hw_cfg_get_pp_buf_addr(&c), 0x20000040u);
    EXPECT_EQ(hw_cfg_get_bias_addr(&c), 0x20000000u);
}

// The address is stored in each case, and the activation selector and scaling mode decide whether
// it is reported. Modes 1 and 3, or a PReLU selector with mode 0, give 0x8000; mode 2 hides the
// buffer even with PRELU.
TEST(KesuCfgRules, PpBufferIsReadOnlyWhenTheNodeHasOne) {
    struct {
        uint32_t sel, mode, expect;
    } cases[] = {
        {DISABLE_ACT, 1, 0x8000}, {DISABLE_ACT, 3, 0x8000}, {DISABLE_ACT, 0, 0},
        {DISABLE_ACT, 2, 0},  // dequantisation: the bytes hold the scale
        {PRELU, 0, 0x8000},       {PROG_PRELU, 0, 0x8000},  {PRELU, 2, 0}, {RELU, 0, 0},
    };
    for (const auto &tc : cases) {
        Cfg c;
        ASSERT_EQ(hw_cfg_set_pp_buf_addr(&c, 0x8000), HAL_SUCCESS);
        c.set(KESU_CFG_actv_sel, tc.sel);
        c.set(KESU_CFG_BN_Scaling_mode, tc.mode);
        EXPECT_EQ(hw_cfg_get_pp_buf_addr(&c), tc.expect) << "sel " << tc.sel << " mode " << tc.mode;
    }
}

// Address 0 is a legal value and not a way to switch the bias off: an enable set before survives,
// and a record without it does not gain it.
TEST(KesuCfgRules, BiasAddressZeroKeepsBiasEnable) {
    Cfg c;
    hw_cfg_set_bias_en(&c);
    ASSERT_EQ(hw_cfg_set_bias_addr(&c, 0), HAL_SUCCESS);
    EXPECT_EQ(hw_cfg_is_bias_en(&c), 1);
    Cfg d;
    ASSERT_EQ(hw_cfg_set_bias_addr(&d, 0), HAL_SUCCESS);
    EXPECT_EQ(hw_cfg_is_bias_en(&d), 0);
}

// The address alone controls the write enable. 0x40 is stored as 2 units of 32 bytes and turns the
// write on; 0 turns it off again, so a later clear needs no second call.
TEST(KesuCfgRules, CoprocAddressSetsItsWriteEnable) {
    Cfg c;
    ASSERT_EQ(hw_cfg_set_coproc_addr(&c, 0x40), HAL_SUCCESS);
    EXPECT_EQ(c[KESU_CFG_jobCompCoProcTcmAddr], 2);
    EXPECT_EQ(c[KESU_CFG_jobCompCoProcWrEnable], 1);
    ASSERT_EQ(hw_cfg_set_coproc_addr(&c, 0), HAL_SUCCESS);
    EXPECT_EQ(c[KESU_CFG_jobCompCoProcWrEnable], 0);
}

// --- skip counts ------------------------------------------------------------------

TEST(KesuCfgRules, SkipCountsScaleByTheNarrowOperandsThatCount) {
    // Front and back are the counts passed in, stored_ the raw field values, and read_ what the
    // getter returns after scaling back. If an operand that counts is narrow, 6 is stored as 3 and
    // read as 6, while 7 is also stored as 3 and so reads as 6.
    struct {
        const char *name;
        uint32_t op, in, wgt, out, front, back, stored_front, stored_back, read_front, read_back;
    } cases[] = {
        {"ElementwiseNarrowOutput", ELEMENTWISE_ADD, 8, 8, 4, 6, 4, 3, 2, 6, 4},
        {"ElementwiseOddLosesLowBit", ELEMENTWISE_ADD, 8, 8, 4, 7, 5, 3, 2, 6, 4},
        {"ElementwiseAllWide", ELEMENTWISE_MUL, 8, 16, 8, 6, 4, 6, 4, 6, 4},
        {"ConvCountsOnlyInput", CONV_OP, 8, 4, 4, 6, 4, 6, 4, 6, 4},
        {"ConvNarrowInput", CONV_OP, 4, 8, 8, 6, 4, 3, 2, 6, 4},
        {"GemmNarrowWeights", GEMM_V2_OP, 8, 4, 8, 6, 4, 3, 2, 6, 4},
        {"GemmIgnoresOutput", GEMM_V2_OP, 8, 8, 4, 6, 4, 6, 4, 6, 4},
        {"RowWiseDotThreeBitInput", ROW_WISE_DOT_PRODUCT, 3, 8, 8, 6, 4, 3, 2, 6, 4},
        {"CountsKeepFourBits", GEMM_V2_OP, 8, 8, 8, 17, 0, 1, 0, 1, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Cfg c;
        // Type and widths have to be in place before the skip counts, since they decide whether a
        // count is halved. A width changed afterwards would leave counts stored at the old scale.
        ASSERT_EQ(hw_cfg_set_op_type(&c, tc.op), HAL_SUCCESS);
        ASSERT_EQ(hw_cfg_set_in_bw(&c, tc.in, 1), HAL_SUCCESS);
        ASSERT_EQ(hw_cfg_set_wgt_bw(&c, tc.wgt, 1), HAL_SUCCESS);
        ASSERT_EQ(hw_cfg_set_out_bw(&c, tc.out, 1), HAL_SUCCESS);
        // Counts are cut to four bits, not refused: in CountsKeepFourBits, 17 becomes 17 - 16 = 1.
        hw_cfg_set_skip_cnt_in(&c, tc.front, tc.back);
        EXPECT_EQ(c[KESU_CFG_front_skip_cnt_in], tc.stored_front);
        // Reads the back count by position, four bits from bit 21 x 8 + 4 = 172, so this check
        // also fixes where the count lies in the record.
        EXPECT_EQ(kesu_cfg_bits_get(&c.rec, 21 * 8 + 4, 4), tc.stored_back);
        uint32_t f = 0, b = 0;
        hw_cfg_get_skip_cnt_in(&c, &f, &b);
        EXPECT_EQ(f, tc.read_front);
        EXPECT_EQ(b, tc.read_back);
    }
}

// --- repeat parameters ------------------------------------------------------------

TEST(KesuCfgRules, RepeatParametersStoreOnlyExpressibleBatchNormRatios) {
    // bias_field is in 32-byte units and code stands for the ratio of the two increments: 0, 1, 2
    // and 4 times are codes 0, 1, 2 and 3. For FourTimesTheBias, 64 gives field 2 and 256 / 64 = 4
    // gives code 3.
    struct {
        const char *name;
        uint32_t sel, mode, bias, bn, bias_field, code, bn_back;
    } cases[] = {
        {"NoBatchNormIncrement", DISABLE_ACT, 1, 64, 0, 2, 0, 0},
        {"OnceTheBias", DISABLE_ACT, 1, 64, 64, 2, 1, 64},
        {"TwiceTheBias", DISABLE_ACT, 1, 64, 128, 2, 2, 128},
        {"FourTimesTheBias", DISABLE_ACT, 3, 64, 256, 2, 3, 256},
        {"ZeroBiasCarriesBatchNorm", DISABLE_ACT, 1, 0, 96, 3, 1, 96},
        {"ZeroBoth", DISABLE_ACT, 1, 0, 0, 0, 3, 0},
        {"ProgPreluSelector", PROG_PRELU, 0, 32, 128, 1, 3, 128},
        {"BatchNormNotInUseIsIgnored", RELU, 2, 32, 96, 1, 0, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Cfg c;
        // The selector and mode are set first because they decide whether the batch-norm increment
        // is used. BatchNormNotInUseIsIgnored passes 96 for a bias of 32, a ratio of 3 that would
        // be refused on a node using it, and gets success with code 0.
        c.set(KESU_CFG_actv_sel, tc.sel);
        c.set(KESU_CFG_BN_Scaling_mode, tc.mode);
        ASSERT_EQ(set_cfg_repeat_job_params(&c, 4, 0x30, 0x40, 0x50, tc.bias, tc.bn, 1, 0), HAL_SUCCESS);
        EXPECT_EQ(c[KESU_CFG_bias_addr_incr], tc.bias_field);
        EXPECT_EQ(c[KESU_CFG_BNAddr_increment_bias_incr_scale], tc.code);
        // The increment is rebuilt from the other two fields and not stored by itself: 2 x 32
        // bytes x 4 = 256. In ZeroBiasCarriesBatchNorm the bias field holds 96 / 32 = 3 with a
        // ratio of 1, which gives 96 again.
        EXPECT_EQ(hw_cfg_get_bn_addr_incr(&c), tc.bn_back);
        EXPECT_EQ(hw_cfg_get_repeat_cnt(&c), 4);
        EXPECT_EQ(hw_cfg_get_in_addr_incr(&c), 0x30u);
        EXPECT_EQ(hw_cfg_get_wgt_addr_incr(&c), 0x40u);
        EXPECT_EQ(hw_cfg_get_out_addr_incr(&c), 0x50u);
        EXPECT_EQ(c[KESU_CFG_rpt_list_start], 1);
        EXPECT_EQ(c[KESU_CFG_rpt_list_end], 0);
    }
}

TEST(KesuCfgRules, RepeatListFlagsOnlyOnRepeatedNodes) {
    Cfg c;
    // Start and end are both requested, but with a repeat count of 0 the node is not part of a
    // repeat list, so neither flag is stored.
    ASSERT_EQ(set_cfg_repeat_job_params(&c, 0, 0, 0, 0, 0, 0, 1, 1), HAL_SUCCESS);
    EXPECT_EQ(c[KESU_CFG_rpt_list_start], 0);
    EXPECT_EQ(c[KESU_CFG_rpt_list_end], 0);
    // 9 is not a valid flag value, so a getter that left its outputs untouched would be noticed.
    uint8_t s = 9, e = 9;
    c.set(KESU_CFG_rpt_list_start, 1);  // a stale flag on a node that is not repeated
    hw_cfg_get_repeat_start_end_params(&c, &s, &e);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e, 0);
}

// The lock over the whole list needs two things: the node already holds the arbiter lock, and it
// is the end of the list. The three records have both, only the end, and only the lock.
TEST(KesuCfgRules, RepeatParametersExtendTheArbiterLockToTheList) {
    Cfg locked;
    // Must come before the repeat parameters, which look at the lock as it stands when they are
    // set.
    hw_cfg_set_arb_lock(&locked);
    ASSERT_EQ(set_cfg_repeat_job_params(&locked, 2, 16, 0, 16, 0, 0, 1, 1), HAL_SUCCESS);
    EXPECT_EQ(locked[KESU_CFG_rpt_ARB_lock_en], 1);
    Cfg free_node;
    ASSERT_EQ(set_cfg_repeat_job_params(&free_node, 2, 16, 0, 16, 0, 0, 1, 1), HAL_SUCCESS);
    EXPECT_EQ(free_node[KESU_CFG_rpt_ARB_lock_en], 0);
    Cfg not_end;
    hw_cfg_set_arb_lock(&not_end);
    ASSERT_EQ(set_cfg_repeat_job_params(&not_end, 2, 16, 0, 16, 0, 0, 1, 0), HAL_SUCCESS);
    EXPECT_EQ(not_end[KESU_CFG_rpt_ARB_lock_en], 0);
}

TEST(KesuCfgRules, BatchNormIncrementSetter) {
    // Not a batch-norm or PReLU node: nothing changes.
    Cfg plain;
    // 128 is used on all three records, so the different results come from the scaling mode and
    // the bias increment alone.
    const uint32_t bn = 128;
    ASSERT_EQ(hw_cfg_set_bn_addr_incr(&plain, &bn), HAL_SUCCESS);
    EXPECT_EQ(plain[KESU_CFG_BNAddr_increment_bias_incr_scale], 0);
    EXPECT_EQ(plain[KESU_CFG_bias_addr_incr], 0);
    // Zero bias increment: the batch-norm increment goes through the bias field.
    Cfg nobias;
    nobias.set(KESU_CFG_BN_Scaling_mode, 1);
    ASSERT_EQ(hw_cfg_set_bn_addr_incr(&nobias, &bn), HAL_SUCCESS);
    // 128 / 32 = 4 units in the bias field, read with a ratio of 1. This works because a zero bias
    // increment leaves that field free.
    EXPECT_EQ(nobias[KESU_CFG_bias_addr_incr], 4);
    EXPECT_EQ(nobias[KESU_CFG_BNAddr_increment_bias_incr_scale], 1);
    EXPECT_EQ(hw_cfg_get_bn_addr_incr(&nobias), 128u);
    // Four times the bias increment.
    Cfg withbias;
    withbias.set(KESU_CFG_BN_Scaling_mode, 1);
    const uint32_t bias = 32;
    // The bias increment has to be stored first. Otherwise it would still be 0 when the batch-norm
    // increment arrives, and that call would take the path of the record above; here 128 / 32 = 4
    // gives code 3.
    ASSERT_EQ(hw_cfg_set_bias_addr_incr(&withbias, &bias), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_bn_addr_incr(&withbias, &bn), HAL_SUCCESS);
    EXPECT_EQ(withbias[KESU_CFG_BNAddr_increment_bias_incr_scale], 3);
    EXPECT_EQ(hw_cfg_get_bn_addr_incr(&withbias), 128u);
}

// --- last node and chaining ---------------------------------------------------

TEST(KesuCfgRules, LastNodeClearsTheNextPointerButKeepsItsAccessBits) {
    Cfg c;
    const uint64_t next = 0x1000;
    ASSERT_EQ(hw_cfg_set_nextCfg(&c, &next, 0), HAL_SUCCESS);
    // The access bits are planted as nonzero values next to the pointer, so that clearing more
    // than the pointer itself would show.
    c.set(KESU_CFG_nextCfgPtr_csid, 3);
    c.set(KESU_CFG_nextCfgPtr_csid_upper, 1);
    // An argument of 0 leaves the chain alone; it is not a request to undo anything. With 1 the
    // pointer is cleared and the last-node and interrupt flags go on together.
    hw_cfg_set_last_node(&c, 0);
    EXPECT_EQ(hw_cfg_get_nextCfg(&c), 0x1000u);
    hw_cfg_set_last_node(&c, 1);
    EXPECT_EQ(hw_cfg_get_nextCfg(&c), 0u);
    EXPECT_EQ(c[KESU_CFG_last_node], 1);
    EXPECT_EQ(c[KESU_CFG_IRQ_enable], 1);
    EXPECT_EQ(c[KESU_CFG_nextCfgPtr_csid], 3);
    EXPECT_EQ(c[KESU_CFG_nextCfgPtr_csid_upper], 1);
    // Chaining again makes it an inner node.
    const uint64_t encoded = 0x40;
    // An encoded pointer counts in 64-byte units, so 0x40 reads back as 0x1000. Setting a next
    // record also removes the last-node and interrupt flags, so a node can be appended without
    // clearing them by hand.
    ASSERT_EQ(hw_cfg_set_nextCfg(&c, &encoded, 1), HAL_SUCCESS);
    EXPECT_EQ(hw_cfg_get_nextCfg(&c), 0x1000u);
    EXPECT_EQ(c[KESU_CFG_last_node], 0);
    EXPECT_EQ(c[KESU_CFG_IRQ_enable], 0);
    set_cfg_last_node(&c);
    EXPECT_EQ(c[KESU_CFG_nextCfgPtr], 0);
    // Each is a single flag, so a sum of 2 means both are set.
    EXPECT_EQ(c[KESU_CFG_last_node] + c[KESU_CFG_IRQ_enable], 2);
}

// --- packing --------------------------------------------------------------------

TEST(KesuCfgRules, PackingFollowsTheRowLayout) {
    // Where the layout can be measured it overrides the request: GEMM rows of 64 8-bit samples
    // with a stride of 64 are packed although rd_req says disable. Padding or skipped elements
    // rule packing out. Compressed data follows the request, as do convolution and row-wise dot
    // product nodes.
    struct {
        const char *name;
        uint32_t op, n, k, in_bw, out_bw, in_stride, out_stride, skip;
        uint8_t in_cmp, out_cmp;
        packed_row_format_t rd_req, wr_req;
        uint8_t rd, wr;
    } cases[] = {
        {"GemmContiguousInput", GEMM_V2_OP, 4, 64, 8, 8, 64, 64, 0, 0, 0, PACKED_ROW_FMT_DISABLE,
         PACKED_ROW_FMT_ENABLE, 1, 0},
        {"GemmPaddedRows", GEMM_V2_OP, 4, 64, 8, 8, 128, 64, 0, 0, 0, PACKED_ROW_FMT_ENABLE, PACKED_ROW_FMT_ENABLE,
         0, 0},
        {"GemmSkippedElements", GEMM_V2_OP, 4, 64, 8, 8, 64, 64, 1, 0, 0, PACKED_ROW_FMT_ENABLE,
         PACKED_ROW_FMT_NONE, 0, 0},
        {"GemmCompressedInputFollowsRequest", GEMM_V2_OP, 4, 64, 8, 8, 128, 64, 0, 1, 0, PACKED_ROW_FMT_ENABLE,
         PACKED_ROW_FMT_NONE, 1, 0},
        {"GemmCompressedInputRequestNone", GEMM_V2_OP, 4, 64, 8, 8, 64, 64, 0, 1, 0, PACKED_ROW_FMT_NONE,
         PACKED_ROW_FMT_NONE, 0, 0},
        {"ElementwiseContiguousOutput", ELEMENTWISE_ADD, 4, 64, 8, 16, 64, 128, 0, 0, 0, PACKED_ROW_FMT_NONE,
         PACKED_ROW_FMT_DISABLE, 1, 1},
        {"ElementwiseOutputBeyondTcm", ELEMENTWISE_ADD, 400, 64, 8, 16, 64, 128, 0, 0, 0, PACKED_ROW_FMT_NONE,
         PACKED_ROW_FMT_ENABLE, 1, 0},
        {"ElementwiseCompressedOutput", ELEMENTWISE_MAX, 4, 64, 8, 16, 64, 256, 0, 0, 1, PACKED_ROW_FMT_NONE,
         PACKED_ROW_FMT_ENABLE, 1, 1},
        {"ConvTakesTheRequests", CONV_OP, 0, 0, 8, 8, 64, 64, 0, 0, 0, PACKED_ROW_FMT_ENABLE,
         PACKED_ROW_FMT_DISABLE, 1, 0},
        {"RowWiseDotTakesTheRequests", ROW_WISE_DOT_PRODUCT, 4, 64, 8, 8, 64, 64, 0, 0, 0, PACKED_ROW_FMT_DISABLE,
         PACKED_ROW_FMT_ENABLE, 0, 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Cfg c;
        ASSERT_EQ(hw_cfg_set_op_type(&c, tc.op), HAL_SUCCESS);
        // The N, M and K setters refuse convolution types, so the dimensions are left out for that
        // row.
        if (tc.op != CONV_OP) hw_cfg_set_matrix_dims(&c, tc.n, tc.k, 0);
        ASSERT_EQ(hw_cfg_set_in_bw(&c, tc.in_bw, 0), HAL_SUCCESS);
        ASSERT_EQ(hw_cfg_set_wgt_bw(&c, 8, 0), HAL_SUCCESS);
        ASSERT_EQ(hw_cfg_set_out_bw(&c, tc.out_bw, 0), HAL_SUCCESS);
        // Strides come after the operation type, because the type sets which multiples are
        // accepted: a GEMM input stride needs 16, a convolution output stride 8.
        ASSERT_EQ(hw_cfg_set_in_row_stride(&c, &tc.in_stride), HAL_SUCCESS);
        ASSERT_EQ(hw_cfg_set_out_row_stride(&c, &tc.out_stride), HAL_SUCCESS);
        c.set(KESU_CFG_front_skip_cnt_in, tc.skip);
        c.set(KESU_CFG_act_decmprs_en, tc.in_cmp);
        c.set(KESU_CFG_out_cmprs_en, tc.out_cmp);
        c.set(KESU_CFG_packed_row_rd, 1);  // stale bits are cleared first
        c.set(KESU_CFG_packed_row_wr, 1);
        // Goes last, since the result depends on the type, dimensions, widths, strides, skip and
        // compression set above. In ElementwiseOutputBeyondTcm the rows are contiguous, but 400 x
        // 64 x 2 = 51200 bytes exceed 49152, so the write is not packed.
        ASSERT_EQ(hw_cfg_set_packing_mode(&c, tc.rd_req, tc.wr_req), HAL_SUCCESS);
        uint8_t rd = 9, wr = 9;
        hw_cfg_get_packing_mode(&c, &rd, &wr);
        EXPECT_EQ(rd, tc.rd);
        EXPECT_EQ(wr, tc.wr);
    }
}

// --- arbiter lock, loopback, scratch buffer ----------------------------------------

TEST(KesuCfgRules, ScratchFlagsAlwaysTakeTheArbiterLock) {
    Cfg c;
    ASSERT_EQ(hw_cfg_set_op_type(&c, GEMM_V2_OP), HAL_SUCCESS);
    // All three flags are 0, and the lock is still taken: the call itself does it, not the flags.
    ASSERT_EQ(hw_cfg_set_ubuf_sb_flags(&c, 0, 0, 0), HAL_SUCCESS);
    EXPECT_EQ(c[KESU_CFG_arb_lock_en], 1);
    ASSERT_EQ(hw_cfg_set_ubuf_sb_flags(&c, 1, 1, 1), HAL_SUCCESS);
    EXPECT_EQ(c[KESU_CFG_scratch_buf_rd_en] + c[KESU_CFG_scratch_buf_wgt_rd_en] + c[KESU_CFG_scratch_buf_wr_en], 3);
    // A clear on a node that is not repeated is fine.
    ASSERT_EQ(hw_cfg_set_ubuf_sb_clear_flag(&c, 1), HAL_SUCCESS);
    EXPECT_EQ(c[KESU_CFG_scratch_buf_clear], 1);
}

TEST(KesuCfgRules, ArbiterLockOnRepeatedListEnd) {
    Cfg c;
    // The node ends a repeat list but does not hold the arbiter lock yet, so the list lock starts
    // at 0. This makes its change below the work of the loopback call.
    ASSERT_EQ(set_cfg_repeat_job_params(&c, 3, 16, 0, 16, 0, 0, 0, 1), HAL_SUCCESS);
    EXPECT_EQ(c[KESU_CFG_rpt_ARB_lock_en], 0);
    // Loopback on, output off. Turning loopback on takes the arbiter lock and, because the node
    // already ends a list, the list lock too, so the lock rule holds whichever of the two calls
    // comes first.
    hw_cfg_set_loopback_params(&c, 1, 0, 1);
    EXPECT_EQ(c[KESU_CFG_loopback_en], 1);
    EXPECT_EQ(c[KESU_CFG_output_en], 0);
    EXPECT_EQ(c[KESU_CFG_loopback_format], 1);
    EXPECT_EQ(c[KESU_CFG_arb_lock_en], 1);
    EXPECT_EQ(c[KESU_CFG_rpt_ARB_lock_en], 1);

    Cfg d;
    hw_cfg_set_loopback_params(&d, 0, 1, 0);
    EXPECT_EQ(d[KESU_CFG_arb_lock_en], 0);
    EXPECT_EQ(d[KESU_CFG_output_en], 1);

    Cfg r;
    // Planted directly so that the record has the end flag without a repeat count or a lock from
    // another call; the list lock then comes from the weight reuse alone.
    r.set(KESU_CFG_rpt_list_end, 1);
    hw_cfg_set_rpt_wgt_reuse(&r, 1);
    EXPECT_EQ(r[KESU_CFG_rpt_wgt_reuse], 1);
    EXPECT_EQ(r[KESU_CFG_rpt_ARB_lock_en], 1);
}

TEST(KesuCfgRules, SavedParameters) {
    // Out values 1 and 2 both enable the output statistic and take the lock, and sel tells them
    // apart. 0 and 3 select nothing. An in value of 2 turns on the constant and makes it the local
    // one.
    struct {
        uint8_t out, in;
        int max_or_sum, sel, arb, konst, local;
    } cases[] = {
        {1, 0, 1, 1, 1, 0, 0}, {2, 0, 1, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0},
        {3, 0, 0, 0, 0, 0, 0}, {0, 2, 0, 0, 0, 1, 1},
    };
    for (const auto &tc : cases) {
        Cfg c;
        const saved_param_config_t s{tc.out, tc.in};
        hw_cfg_set_saved_param(&c, &s);
        EXPECT_EQ(c[KESU_CFG_enable_out_max_or_sum], tc.max_or_sum) << (int)tc.out;
        EXPECT_EQ(c[KESU_CFG_output_max_sum_sel], tc.sel) << (int)tc.out;
        EXPECT_EQ(c[KESU_CFG_arb_lock_en], tc.arb) << (int)tc.out;
        EXPECT_EQ(c[KESU_CFG_elementwise_const_enable], tc.konst);
        EXPECT_EQ(c[KESU_CFG_use_local_const], tc.local);
    }
}

TEST(KesuCfgRules, ControlParametersCopyEveryComputeUnitFlag) {
    Cfg c;
    // The type has to be element-wise, because the broadcast predicates at the end return 0 for
    // other nodes.
    ASSERT_EQ(hw_cfg_set_op_type(&c, ELEMENTWISE_MUL), HAL_SUCCESS);
    elemwise_cu_params_t p;
    // Fills each byte-sized member with 1, so a member that is not copied shows up as a 0 in its
    // field. mean_scale is wider than a byte and gets its own value after this fill.
    std::memset(&p, 1, sizeof(p));
    p.mean_scale = 0xBEEF;
    hw_cfg_set_ctrl_param(&c, &p);
    for (kesu_cfg_field f : {KESU_CFG_EW_wgt_broadcast_EN, KESU_CFG_EW_wgt_rpt_row, KESU_CFG_input_interleave_en,
                             KESU_CFG_Layer_norm_en, KESU_CFG_local_buf_en, KESU_CFG_row_based_en, KESU_CFG_softmax_en,
                             KESU_CFG_elementwise_direct_output_en, KESU_CFG_reciprocal_shift_sel, KESU_CFG_mean_en,
                             KESU_CFG_sqrt_en, KESU_CFG_mean_shift_sel, KESU_CFG_param_div_en, KESU_CFG_streaming_mode,
                             KESU_CFG_elementwise_const_enable, KESU_CFG_constant_neg_en, KESU_CFG_PP_sq_en})
        EXPECT_EQ(c[f], 1) << kesu_cfg_field_name(f);
    EXPECT_EQ(c[KESU_CFG_layerNorm_mean_scale], 0xBEEF);
    // Compression and packed-row members are not copied here.
    EXPECT_EQ(c[KESU_CFG_act_decmprs_en] + c[KESU_CFG_out_cmprs_en], 0);
    EXPECT_EQ(c[KESU_CFG_packed_row_rd] + c[KESU_CFG_packed_row_wr], 0);
    EXPECT_EQ(hw_cfg_is_softmax_enabled(&c), 1);
    EXPECT_EQ(hw_cfg_is_layernorm_enabled(&c), 1);
    // With the broadcast on, the repeat-row flag chooses the direction: 1 means row and not
    // column. The next test passes 0 and expects the opposite pair.
    EXPECT_EQ(hw_cfg_is_elem_row_bcast_enable(&c), 1);
    EXPECT_EQ(hw_cfg_is_elem_col_bcast_enable(&c), 0);
}

TEST(KesuCfgRules, BroadcastPredicatesOnlyForElementwiseNodes) {
    Cfg c;
    ASSERT_EQ(hw_cfg_set_op_type(&c, ELEMENTWISE_SUB), HAL_SUCCESS);
    hw_cfg_set_broadcast_params(&c, 0);
    EXPECT_EQ(hw_cfg_is_elem_col_bcast_enable(&c), 1);
    EXPECT_EQ(hw_cfg_is_elem_row_bcast_enable(&c), 0);
    // Only the type changes; nothing in the test clears the broadcast bits. The predicate now
    // gives 0 because it takes the type into account, so stale bits on a GEMM node are harmless to
    // its callers.
    ASSERT_EQ(hw_cfg_set_op_type(&c, GEMM_V2_OP), HAL_SUCCESS);
    EXPECT_EQ(hw_cfg_is_elem_col_bcast_enable(&c), 0);
    const uint8_t on = 1;
    hw_cfg_set_elem_const_enable(&c, &on);
    // The two predicates differ on the same record: this one also asks for an element-wise type,
    // while hw_cfg_is_elemwise_wgt_scalar gives 1 on the GEMM node.
    EXPECT_EQ(hw_cfg_is_elem_const_enabled(&c), 0);
    EXPECT_EQ(hw_cfg_is_elemwise_wgt_scalar(&c), 1);
}

TEST(KesuCfgRules, CompressionParametersWriteBfmcFieldsOnlyForBfmcWeights) {
    Cfg c;
    // A convolution, because output compression is refused for GEMM and the calls below switch it
    // on.
    ASSERT_EQ(hw_cfg_set_op_type(&c, CONV_OP), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_wgt_compress_mode(&c, DBNC_COMPRESSION), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_compression_params(&c, 1, 1, 1, 0x5A), HAL_SUCCESS);
    // With DBNC weights the last two arguments, 1 and 0x5A, are dropped without an error. The same
    // arguments are stored once the weight mode is BFMC V3, so the mode has to be set before the
    // parameters.
    EXPECT_EQ(c[KESU_CFG_BFMC_transpose_en] + c[KESU_CFG_BFMC_sparsity_value_1], 0);
    ASSERT_EQ(hw_cfg_set_wgt_compress_mode(&c, BFMC_V3_COMPRESSION), HAL_SUCCESS);
    EXPECT_EQ(c[KESU_CFG_wgt_compress_mode], KESU_BFMC_V3_COMPRESSION);
    ASSERT_EQ(hw_cfg_set_compression_params(&c, 0, 1, 1, 0x5A), HAL_SUCCESS);
    EXPECT_EQ(c[KESU_CFG_BFMC_transpose_en], 1);
    EXPECT_EQ(c[KESU_CFG_BFMC_sparsity_value_1], 0x5A);
    uint8_t in = 9, out = 9;
    hw_cfg_get_compression_params(&c, &in, &out);
    EXPECT_EQ(in, 0);
    EXPECT_EQ(out, 1);
}

// --- core selection -------------------------------------------------------------

TEST(KesuCfgRules, CoreTypeFromAffinityAndCoreInformation) {
    // The first member must be nonzero for the information to be used, as the unqueried record
    // below shows. The second limits how many of the listed types count: with 1, even core 2
    // resolves to the first entry.
    const kesu_hal_core_type_info two{1, 2, {KESU_CORE_MID, KESU_CORE_BIG}};
    const kesu_hal_core_type_info one{1, 1, {KESU_CORE_MID, KESU_CORE_BIG}};
    struct {
        uint32_t core, affinity;
        const kesu_hal_core_type_info *info;
        kesu_hal_core_type expect;
        uint8_t id;
    } cases[] = {
        {2, 1, nullptr, KESU_CORE_BIG, 2}, {2, 0, nullptr, KESU_CORE_SMALL, 1}, {1, 1, nullptr, KESU_CORE_SMALL, 1},
        {2, 1, &two, KESU_CORE_BIG, 2},    {1, 1, &two, KESU_CORE_MID, 1},      {2, 0, &two, KESU_CORE_MID, 1},
        {2, 1, &one, KESU_CORE_MID, 2},
    };
    for (const auto &tc : cases) {
        Cfg c;
        // The core number counts only with affinity on: core 2 with affinity 0 gives core id 1 and
        // the type of the first core.
        hw_cfg_set_core_sel_affinity(&c, tc.core, tc.affinity);
        EXPECT_EQ(hw_cfg_get_core_type(&c, tc.info), tc.expect) << tc.core << " " << tc.affinity;
        EXPECT_EQ(hw_cfg_get_core_id(&c), tc.id);
    }
    Cfg c;
    hw_cfg_set_core_sel_affinity(&c, 2, 1);
    const kesu_hal_core_type_info unqueried{0, 2, {KESU_CORE_BIG, KESU_CORE_BIG}};
    // Preset to a value the call is not expected to return. Both entries of the unqueried record
    // are BIG, so the SMALL result shows that neither was used.
    kesu_hal_core_type t = KESU_CORE_MAX;
    EXPECT_EQ(quietly([&] { t = hw_cfg_get_core_type(&c, &unqueried); }),
              "ERR get_core_type. core info is not updated\n");
    EXPECT_EQ(t, KESU_CORE_SMALL);
}

// --- shifts, widths, dimensions ---------------------------------------------------

TEST(KesuCfgRules, ComputeUnitShift) {
    // Element-wise nodes and the diagonal type map the shifts 0, 7, 15 and 16 to the codes 0 to 3,
    // while GEMM and convolution have one flag for a shift of 8. The last two types accept a
    // shift, even 99, and store nothing.
    struct {
        uint32_t op, shift;
        kesu_cfg_field f;
        int64_t stored;
    } cases[] = {
        {ELEMENTWISE_ADD, 0, KESU_CFG_elewise_mult_shift_sel, 0}, {ELEMENTWISE_MUL, 7, KESU_CFG_elewise_mult_shift_sel, 1},
        {GEMM_DIAG_WGT_OP, 15, KESU_CFG_elewise_mult_shift_sel, 2}, {ELEMENTWISE_MAX, 16, KESU_CFG_elewise_mult_shift_sel, 3},
        {GEMM_V2_OP, 8, KESU_CFG_MAC_out_R_shift_On, 1},          {CONV_OP, 8, KESU_CFG_MAC_out_R_shift_On, 1},
        {ROW_WISE_DOT_PRODUCT, 99, KESU_CFG_MAC_out_R_shift_On, 0}, {DIRECT_POST_PROC_OP, 8, KESU_CFG_MAC_out_R_shift_On, 0},
    };
    for (const auto &tc : cases) {
        Cfg c;
        ASSERT_EQ(hw_cfg_set_op_type(&c, tc.op), HAL_SUCCESS);
        // 8-bit weights are needed for the GEMM row, since a shift of 8 with 4-bit weights is
        // refused.
        ASSERT_EQ(hw_cfg_set_wgt_bw(&c, 8, 1), HAL_SUCCESS);
        EXPECT_EQ(hw_cfg_set_cu_r_shift_on(&c, tc.shift), HAL_SUCCESS) << tc.op;
        EXPECT_EQ(c[tc.f], tc.stored) << tc.op;
    }
    Cfg g;
    ASSERT_EQ(hw_cfg_set_op_type(&g, GEMM_V2_OP), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_wgt_bw(&g, 4, 1), HAL_SUCCESS);
    g.set(KESU_CFG_MAC_out_R_shift_On, 1);
    // A shift of 0 is allowed with 4-bit weights and clears the flag planted above, so going back
    // to no shift needs no change of width.
    ASSERT_EQ(hw_cfg_set_cu_r_shift_on(&g, 0), HAL_SUCCESS);
    EXPECT_EQ(g[KESU_CFG_MAC_out_R_shift_On], 0);
    Cfg bad;
    bad.set(KESU_CFG_operationType, 40);  // invalid types: nothing to set
    EXPECT_EQ(hw_cfg_set_cu_r_shift_on(&bad, 3), HAL_SUCCESS);
}

TEST(KesuCfgRules, BitWidthCodes) {
    // The index of each width is its code in the record, so the order of this list is part of the
    // check: 3 bits is code 0, 8 bits code 3, 12 bits code 7.
    const uint32_t widths[] = {3, 6, 4, 8, 16, 32, 10, 12};
    for (uint32_t code = 0; code < 8; code++) {
        Cfg c;
        ASSERT_EQ(hw_cfg_set_out_bw(&c, widths[code], 1), HAL_SUCCESS);
        EXPECT_EQ(c[KESU_CFG_outputBitWidth], code);
        EXPECT_EQ(hw_cfg_get_out_bw(&c), widths[code]);
        EXPECT_EQ(hw_cfg_get_out_type(&c), 1);
    }
    uint8_t bw = 0;
    // hw_cfg_get_bw takes a code, not a width, so 8 is one past the last code. It prints an error
    // and falls back to 4 bits.
    EXPECT_EQ(quietly([&] { bw = hw_cfg_get_bw(8); }), "ERR hw_cfg_get_bw() ERROR: unsupported bit width 8 \n\n");
    EXPECT_EQ(bw, 4);
    Cfg m;
    ASSERT_EQ(hw_cfg_set_op_type(&m, ELEMENTWISE_MUL), HAL_SUCCESS);
    // The 16-bit input has to be set before the weights, because MUL accepts 32-bit weights only
    // together with it.
    ASSERT_EQ(hw_cfg_set_in_bw(&m, 16, 1), HAL_SUCCESS);
    ASSERT_EQ(hw_cfg_set_wgt_bw(&m, 32, 1), HAL_SUCCESS);
    EXPECT_EQ(m[KESU_CFG_weightBitWidth], THIRTY_TWO_BITS);
    // The widths stand in the order input, output, weight, which is not the order of the arguments
    // in most calls here. Three different widths make a mix-up visible.
    const Data_BitWidth_Type t{TWELVE_BITS, FOUR_BITS, SIX_BITS, 1, 0, 1, 1};
    Cfg p;
    set_cfg_bw_param(&p, &t);
    EXPECT_EQ(hw_cfg_get_in_bw(&p), 12);
    EXPECT_EQ(hw_cfg_get_out_bw(&p), 4);
    EXPECT_EQ(hw_cfg_get_wgt_bw(&p), 6);
    EXPECT_EQ(p[KESU_CFG_MAC_out_R_shift_On], 0);  // gemm_out_r_shift_on is not copied
    // The mask keeps the low 15 bits of the packed word, so the comparison leaves out what lies
    // above them.
    EXPECT_EQ(kesu_cfg_get_bw_word(&p.rec), Data_BitWidth_Type_to_word(t) & 0x7FFF);
}

TEST(KesuCfgRules, MatrixDimensions) {
    Cfg g;
    ASSERT_EQ(hw_cfg_set_op_type(&g, GEMM_V2_OP), HAL_SUCCESS);
    // The arguments are N, K, M and not N, M, K: the getters give 16, 64 and 32.
    hw_cfg_set_matrix_dims(&g, 16, 64, 32);
    EXPECT_EQ(hw_cfg_get_N(&g), 16);
    EXPECT_EQ(hw_cfg_get_K(&g), 64u);
    EXPECT_EQ(hw_cfg_get_M(&g), 32u);
    Cfg e;
    ASSERT_EQ(hw_cfg_set_op_type(&e, ELEMENTWISE_ADD), HAL_SUCCESS);
    // Element-wise nodes ignore the M argument. The field gets 1 for a single row and 2 for five,
    // so the 32 passed in appears in neither case.
    hw_cfg_set_matrix_dims(&e, 1, 64, 32);
    EXPECT_EQ(e[KESU_CFG_M], 1);
    hw_cfg_set_matrix_dims(&e, 5, 64, 32);
    EXPECT_EQ(e[KESU_CFG_M], 2);
    Cfg conv;
    ASSERT_EQ(hw_cfg_set_op_type(&conv, AVGPOOL_OP), HAL_SUCCESS);
    uint16_t n = 9;
    // Pooling counts as a convolution type here, so reading N prints an error and returns 0. The
    // preset 9 shows that the 0 really came from the call.
    EXPECT_EQ(quietly([&] { n = hw_cfg_get_N(&conv); }), "ERR Cannot get N, M, K params for CONV op\n");
    EXPECT_EQ(n, 0);
}

TEST(KesuCfgRules, ConvolutionGetters) {
    Cfg c;
    ASSERT_EQ(hw_cfg_set_op_type(&c, MAXPOOL_OP), HAL_SUCCESS);
    // Sizes are stored less one: kernel fields 2 and 1 mean 3 x 2, a dilation field of 1 means 2,
    // and the input fields 9 and 4 mean 10 x 5.
    c.set(KESU_CFG_in_x, 9);
    c.set(KESU_CFG_in_y, 4);
    c.set(KESU_CFG_kernel_x, 2);
    c.set(KESU_CFG_kernel_y, 1);
    c.set(KESU_CFG_dilation_x, 1);
    uint32_t kx = 0, ky = 0, dx = 0;
    hw_cfg_conv_get_kernel_x_y(&c, &kx, &ky);
    EXPECT_EQ(kx, 3u);
    EXPECT_EQ(ky, 2u);
    // In global pooling the kernel covers the whole input, so the getter returns the input size,
    // 10 x 5, and disregards the kernel fields.
    c.set(KESU_CFG_global_pooling_mode, 1);
    hw_cfg_conv_get_kernel_x_y(&c, &kx, &ky);
    EXPECT_EQ(kx, 10u);
    EXPECT_EQ(ky, 5u);
    ASSERT_EQ(hw_cfg_set_op_type(&c, CONV_OP), HAL_SUCCESS);  // the pool flag means nothing here
    // Either output pointer may be null when the caller needs one dimension only.
    hw_cfg_conv_get_kernel_x_y(&c, &kx, nullptr);
    EXPECT_EQ(kx, 3u);
    hw_cfg_conv_get_dilation_x_y(&c, &dx, nullptr);
    EXPECT_EQ(dx, 2u);
    c.set(KESU_CFG_inline_pooling_mode, 3);
    EXPECT_EQ(hw_cfg_conv_get_inline_pooling_mode(&c), 3);
}

TEST(KesuCfgRules, ScaleShiftIsSigned) {
    // The field is a signed four-bit count of steps of 4: 0xF is -1 and gives -4, 0xE is -2 and
    // gives -8, while 0x7, the largest positive value, gives 28.
    struct {
        uint32_t stored;
        int16_t shift;
    } cases[] = {{0x0, 0}, {0x5, 20}, {0xF, -4}, {0xE, -8}, {0x7, 28}};
    for (const auto &tc : cases) {
        Cfg c;
        c.set(KESU_CFG_BN_shift_r, tc.stored);
        int16_t s = 99;
        hw_cfg_conv_get_scale_shift(&c, &s);
        EXPECT_EQ(s, tc.shift) << tc.stored;
    }
}

TEST(KesuCfgRules, SkipModeOutByOperationFamily) {
    Cfg conv;
    // The same setter behaves in three ways: convolution types store the flag, GEMM accepts 0 but
    // refuses 1, and element-wise nodes return success while the field stays 0. The back-skip
    // setter has no status to check and leaves a GEMM node unchanged.
    ASSERT_EQ(hw_cfg_set_op_type(&conv, TRANS_CONV_OP), HAL_SUCCESS);
    EXPECT_EQ(hw_cfg_set_front_skip_mode_out(&conv, 1), HAL_SUCCESS);
    hw_cfg_set_back_skip_mode_out(&conv, 1);
    EXPECT_EQ(conv[KESU_CFG_front_skip_mode_out] + conv[KESU_CFG_back_skip_mode_out], 2);
    hw_cfg_set_back_skip_mode_out(&conv, 0);
    EXPECT_EQ(conv[KESU_CFG_back_skip_mode_out], 0);
    Cfg gemm;
    ASSERT_EQ(hw_cfg_set_op_type(&gemm, GEMM_V2_OP), HAL_SUCCESS);
    hw_cfg_set_back_skip_mode_out(&gemm, 1);
    EXPECT_EQ(gemm[KESU_CFG_back_skip_mode_out], 0);
    EXPECT_EQ(hw_cfg_set_front_skip_mode_out(&gemm, 0), HAL_SUCCESS);
    Cfg ew;
    ASSERT_EQ(hw_cfg_set_op_type(&ew, ELEMENTWISE_ADD), HAL_SUCCESS);
    EXPECT_EQ(hw_cfg_set_front_skip_mode_out(&ew, 1), HAL_SUCCESS);
    EXPECT_EQ(ew[KESU_CFG_front_skip_mode_out], 0);
}

TEST(KesuCfgRules, CircularBufferDeltasHiddenOnScalingNodes) {
    Cfg c;
    // 300 and 257 do not fit in eight bits, so a getter that narrowed its result to a byte would
    // return 44 or 1.
    c.set(KESU_CFG_activ_circ_buf_rows_delta, 300);
    c.set(KESU_CFG_out_circ_buf_rows_delta, 257);
    EXPECT_EQ(hw_cfg_get_in_circ_buf_rows_delta(&c), 300);
    EXPECT_EQ(hw_cfg_get_out_circ_buf_rows_delta(&c), 257);
    ASSERT_EQ(hw_cfg_set_op_type(&c, CV_SCALING_OP), HAL_SUCCESS);
    EXPECT_EQ(hw_cfg_get_in_circ_buf_rows_delta(&c), 0);
    EXPECT_EQ(hw_cfg_get_out_circ_buf_rows_delta(&c), 0);
}

TEST(KesuCfgRules, MemoryTypesPrintTheirDebugLine) {
    Cfg c;
    // The first and last flags are on, which gives 8 + 1 = 9 in the debug line. The read-back
    // below matches members by name and so fixes the order of this initialiser.
    const hw_cfg_mem_type m{1, 0, 0, 1};
    EXPECT_EQ(quietly([&] { kesu_hw_cfg_set_mem_type(&c, m); }),
              "DBG kesu_hw_cfg_set_mem_type(): client burst sel = 9\n");
    const hw_cfg_mem_type back = kesu_hw_cfg_get_mem_type(&c);
    EXPECT_EQ(back.in_mem_type, 1);
    EXPECT_EQ(back.wgt_mem_type, 0);
    EXPECT_EQ(back.bn_bias_mem_type, 0);
    EXPECT_EQ(back.out_mem_type, 1);
}

TEST(KesuCfgRules, OperationFamilies) {
    // 19 is the highest type the setter accepts; 20 is among the refusals.
    for (uint32_t t = 0; t < 20; t++) {
        Cfg c;
        ASSERT_EQ(hw_cfg_set_op_type(&c, t), HAL_SUCCESS);
        // Written out as numbers, so that the test does not lean on the predicates or enumerators
        // it checks. Types 0 to 3 are the GEMM family, and 11 and 14 belong to none of the three
        // families.
        const bool conv = t == 4 || t == 5 || t == 6 || t == 10 || t == 12 || t == 15 || t == 16 || t == 17;
        const bool ew = t == 7 || t == 8 || t == 9 || t == 13 || t == 18 || t == 19;
        EXPECT_EQ(hw_cfg_is_gemm_op_type(&c), t < 4) << t;
        EXPECT_EQ(hw_cfg_is_conv_op_type(&c), conv) << t;
        EXPECT_EQ(hw_cfg_is_elemwise_op_type(&c), ew) << t;
        EXPECT_EQ(hw_cfg_is_elemwise_op_mul(&c), t == 8 || t == 13) << t;
        EXPECT_EQ(hw_cfg_is_op_gemm_diag(&c), t == 13) << t;
        EXPECT_EQ(hw_cfg_is_rwdp_op_type(&c), t == 13) << t;
    }
}

TEST(KesuCfgRules, HardwareLimits) {
    // The size limits used in the streaming and packing cases: 49152 bytes for input and output,
    // and twice that for weights.
    EXPECT_EQ(get_tcm_input_size(KESU_CORE_SMALL), 49152u);
    EXPECT_EQ(get_tcm_weight_size(KESU_CORE_BIG), 98304u);
    EXPECT_EQ(get_tcm_output_size(KESU_CORE_MID), 49152u);
    EXPECT_EQ(get_gemm_k_max(KESU_CORE_BIG, 4), 6144);
    EXPECT_EQ(get_gemm_k_max(KESU_CORE_BIG, 8), 6144);
    EXPECT_EQ(get_gemm_k_max(KESU_CORE_BIG, 16), 3072);
    EXPECT_EQ(get_gemv_k_max(KESU_CORE_BIG, 4), 8192);
    EXPECT_EQ(get_gemv_k_max(KESU_CORE_BIG, 8), 8192);
    EXPECT_EQ(get_gemv_k_max(KESU_CORE_BIG, 16), 6144);
    // The input size divided by the bytes per sample: 49152 at 8 bits, 24576 at 12 bits, which
    // take two bytes, and 12288 at 32. Widths below 8 gain nothing over 8.
    EXPECT_EQ(get_elemwise_k_max(8), 49152);
    EXPECT_EQ(get_elemwise_k_max(3), 49152);
    EXPECT_EQ(get_elemwise_k_max(12), 24576);
    EXPECT_EQ(get_elemwise_k_max(32), 12288);
    // Odd widths round up to the next of 4, 8, 16 and 32, which is why 10-bit samples count as 16.
    EXPECT_EQ(round_bitwidth(3), 4);
    EXPECT_EQ(round_bitwidth(6), 8);
    EXPECT_EQ(round_bitwidth(10), 16);
    EXPECT_EQ(round_bitwidth(32), 32);
    // The factor is 128 divided by the sample width, so one step of K always fills 16 bytes.
    EXPECT_EQ(get_gemm_k_factor(4), 32);
    EXPECT_EQ(get_gemm_k_factor(8), 16);
    EXPECT_EQ(get_gemm_k_factor(16), 8);
    EXPECT_EQ(get_gemm_k_min(4), 32);
    EXPECT_EQ(get_gemm_k_min(8), 16);
    EXPECT_EQ(get_gemm_n_max(KESU_CORE_SMALL), 384);
    EXPECT_EQ(get_gemm_n_fac_by_tcm_size(KESU_CORE_BIG), 16);
    EXPECT_EQ(get_gemm_n_fac_by_tcm_size(KESU_CORE_MID), 8);
    EXPECT_EQ(get_gemm_n_fac_by_actv_bw(4), 16);
    EXPECT_EQ(get_gemm_m_min(4), 16);
    // M is limited to 8190 by its field and must also be a multiple of a step. The largest
    // multiples below that are 16 x 511 = 8176 for 4 bits and 8 x 1023 = 8184 for 8 bits.
    EXPECT_EQ(get_gemm_m_max(4), 8176);
    EXPECT_EQ(get_gemm_m_max(8), 8184);
    // 1023 is the limit of the ten-bit N field; at 32 bits a smaller limit, 768, takes over.
    EXPECT_EQ(get_elemwise_n_max(6), 1023);
    EXPECT_EQ(get_elemwise_n_max(32), 768);
    // The narrowest width sets the step: 128 / 4 = 32. With the last argument at 1 the result is
    // 128 / 8 = 16, so the 4 no longer counts. At 128 bits the result is 2 and not 1, in keeping
    // with the rule that K is even.
    EXPECT_EQ(get_elemwise_k_factor(8, 4, 16, 0), 32);
    EXPECT_EQ(get_elemwise_k_factor(8, 4, 16, 1), 16);
    EXPECT_EQ(get_elemwise_k_factor(128, 128, 128, 0), 2);
    EXPECT_EQ(get_k_max_by_row_stride(8, 32, 16), 32760u);
    // Again 128 divided by the width, after rounding it: 3 counts as 4 and gives 32, 12 counts as
    // 16 and gives 8.
    EXPECT_EQ(get_row_size_factor(3), 32);
    EXPECT_EQ(get_row_size_factor(8), 16);
    EXPECT_EQ(get_row_size_factor(12), 8);
    EXPECT_EQ(get_row_size_factor(32), 4);
}

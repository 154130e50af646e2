// Encoders of batch norm, dequantisation, activation and output quantisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "hal_test_util.h"
#include "kesu_hw_cfg_rules.h"

namespace {

// Checks the encoders that write batch norm, dequantisation, activation and output quantisation
// settings into a 128-byte hardware configuration. A Node holds one initialised configuration with
// its operation, bit widths and activation selector; a test passes it to an encoder and reads the
// fields back, signed through get() or as raw bits. The tests share no state, but the encoders
// meet in the same record: quantisation looks at the selector, widths, bias and scaling mode
// already there, so those must be set first. Refusals are checked by result and printed text, and
// often by what is left in the record.
struct Node {
    Kesu_HW_Config_V6 c{};
    // The defaults describe a signed 8-bit node with signed 8-bit weights and selector 15, the
    // value that means no activation. Tests override only what their case depends on.
    Node(uint32_t type, uint32_t in_bits = 8, uint32_t out_bits = 8, uint32_t out_signed = 1, uint32_t sel = 15) {
        kesu_hw_cfg_init(&c, 1);
        kesu_cfg_field_set(&c, KESU_CFG_operationType, type);
        hw_cfg_set_in_bw(&c, in_bits, 1);
        hw_cfg_set_out_bw(&c, out_bits, out_signed);
        hw_cfg_set_wgt_bw(&c, 8, 1);
        kesu_cfg_field_set(&c, KESU_CFG_actv_sel, sel);
    }
    int64_t get(kesu_cfg_field f) const { return kesu_cfg_field_get(&c, f); }
};

TEST(Encoders, BatchNormAndDequantShifts) {
    // A valid shift is a multiple of 4 from -8 to 20 and is stored divided by 4, so 12 becomes 3
    // and -8 becomes -2. The limits are narrower than the signed 4-bit field: 24 would be stored
    // as 6, which fits, and is still refused.
    struct {
        int32_t shift;
        bool ok;
        int64_t stored;
    } cases[] = {{-8, true, -2}, {-4, true, -1}, {0, true, 0}, {4, true, 1}, {8, true, 2}, {12, true, 3},
                 {16, true, 4},  {20, true, 5},  {2, false, 0}, {24, false, 0}, {-12, false, 0}, {-1, false, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shift);
        Node n(GEMM_V2_OP);
        HAL_RESULT r = HAL_SUCCESS;
        std::string out = capture_stdout([&] { r = kesu_hal_set_bn_params(&n.c, 3, c.shift); });
        EXPECT_EQ(r, c.ok ? HAL_SUCCESS : HAL_FAIL);
        EXPECT_EQ(count_err_lines(out), c.ok ? 0 : 1);
        if (c.ok) {
            EXPECT_EQ(n.get(KESU_CFG_BN_Scaling_mode), 3);
            EXPECT_EQ(n.get(KESU_CFG_BN_shift_r), c.stored);
        } else {
            EXPECT_NE(out.find("ERR invalid BN/dequant shift shift = ["), std::string::npos);
            // The mode is still 0 after a refusal, so the shift is checked before the mode is
            // written.
            EXPECT_EQ(n.get(KESU_CFG_BN_Scaling_mode), 0);
        }
        // A fresh node, so that nothing the batch norm call wrote can satisfy the dequantisation
        // checks. Both encoders use the same shift field and the same limits, but dequantisation
        // picks mode 2 itself.
        Node d(GEMM_V2_OP);
        const hal_dequant_param dq{-1234, (int8_t)c.shift, 0};
        out = capture_stdout([&] { r = kesu_hal_set_dequant_param(&d.c, &dq); });
        EXPECT_EQ(r, c.ok ? HAL_SUCCESS : HAL_FAIL);
        if (c.ok) {
            EXPECT_EQ(d.get(KESU_CFG_BN_Scaling_mode), 2);
            EXPECT_EQ(d.get(KESU_CFG_dequant_scale), -1234);
            EXPECT_EQ(d.get(KESU_CFG_BN_shift_r), c.stored);
        }
    }
    // -4 is stored as the 4-bit pattern 15.
    Node n(GEMM_V2_OP);
    // The read through get() extends the sign, so only the raw bits show how -4 / 4 = -1 is really
    // held.
    ASSERT_EQ(kesu_hal_set_bn_params(&n.c, 1, -4), HAL_SUCCESS);
    EXPECT_EQ(kesu_cfg_field_get_bits(&n.c, KESU_CFG_BN_shift_r), 15u);
}

TEST(Encoders, NonLinearActivationTable) {
    struct {
        int32_t type;
        uint8_t in_q, out_q;
        // The input shift is the input Q less the lowest Q the activation takes, and the output
        // shift is a base less the output Q. For tanh these are 16 and 30: input Q 19 gives 3, and
        // output Q 5 gives 25.
        uint32_t sel, in_shift, out_shift;
    } cases[] = {
        {HAL_ACT_SIGMOID, 15, 15, 2, 0, 16},  // 15 + 1 wraps in 4 bits: the unit's shift -3
        {HAL_ACT_SIGMOID, 30, 31, 2, 15, 0},  // shift 12 and no output shift
        {HAL_ACT_TANH, 19, 5, 1, 3, 25},
        {HAL_ACT_TANH, 31, 30, 1, 15, 0},
        {HAL_ACT_EXP, 14, 0, 5, 1, 30},
        {HAL_ACT_EXP, 28, 30, 5, 15, 0},
        {HAL_ACT_GELU, 18, 28, 9, 2, 0},
        {HAL_ACT_SWISH, 17, 1, 3, 3, 25},
        {HAL_ACT_SWISH, 14, 26, 3, 0, 0},
        {HAL_ACT_HARDSWISH, 10, 0, 10, 3, 24},
        {HAL_ACT_HARDSWISH, 22, 24, 10, 15, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        Node n(GEMM_V2_OP);
        // Fills bytes 64 to 90 with ones, so that the check for zeros below proves the encoder
        // cleared them. The selector and both shifts read back non-zero in some rows while these
        // bytes are zero, so they lie outside this block.
        std::memset(n.c.bytes + 64, 0xFF, 27);
        hal_activation_param p{};
        p.activation_type = c.type;
        p.non_linear_act = {c.in_q, c.out_q};
        ASSERT_EQ(kesu_hal_set_activation_params(&n.c, &p), HAL_SUCCESS);
        EXPECT_EQ(kesu_cfg_field_get_bits(&n.c, KESU_CFG_actv_sel), c.sel);
        EXPECT_EQ(kesu_cfg_field_get_bits(&n.c, KESU_CFG_actv_inp_shift_fac), c.in_shift);
        EXPECT_EQ(kesu_cfg_field_get_bits(&n.c, KESU_CFG_act_func_out_shft_fac), c.out_shift);
        for (int b = 64; b <= 90; b++) EXPECT_EQ(n.c.bytes[b], 0) << b;  // block cleared
        EXPECT_EQ(kesu_hal_get_activation_type(&n.c), 2);
    }
}

TEST(Encoders, LinearActivationsAndRefusals) {
    hal_activation_param p{};
    // Every value differs from the others, so two fields written in the wrong order cannot pass.
    // The same record serves all the activations below; only the type changes.
    p.linear_act = {-100, 200, 3, -4, 5, -6000, 7000, -8000, 37};
    Node mm(GEMM_V2_OP);
    p.activation_type = HAL_ACT_MIN_MAX;
    ASSERT_EQ(kesu_hal_set_activation_params(&mm.c, &p), HAL_SUCCESS);
    EXPECT_EQ(mm.get(KESU_CFG_actv_sel), 0);
    EXPECT_EQ(mm.get(KESU_CFG_minInpValue), -100);
    EXPECT_EQ(mm.get(KESU_CFG_maxInpValue), 200);
    EXPECT_EQ(mm.get(KESU_CFG_minSlope), 3);
    EXPECT_EQ(mm.get(KESU_CFG_midSlope), -4);
    EXPECT_EQ(mm.get(KESU_CFG_maxSlope), 5);
    EXPECT_EQ(mm.get(KESU_CFG_minYIntercept), -6000);
    EXPECT_EQ(mm.get(KESU_CFG_midYIntercept), 7000);
    EXPECT_EQ(mm.get(KESU_CFG_maxYIntercept), -8000);
    // The shift field has 5 bits, so 37 is stored as 37 - 32 = 5 without a refusal.
    EXPECT_EQ(mm.get(KESU_CFG_Quant_shift_r), 37 & 31);
    EXPECT_EQ(kesu_hal_get_activation_type(&mm.c), 1);

    // PReLU takes the limits and intercepts from the record but not the slopes, although the
    // record holds 3, -4 and 5.
    Node prelu(GEMM_V2_OP);
    p.activation_type = HAL_ACT_PRELU;
    ASSERT_EQ(kesu_hal_set_activation_params(&prelu.c, &p), HAL_SUCCESS);
    EXPECT_EQ(prelu.get(KESU_CFG_actv_sel), 13);
    EXPECT_EQ(prelu.get(KESU_CFG_minInpValue), -100);
    EXPECT_EQ(prelu.get(KESU_CFG_midYIntercept), 7000);
    EXPECT_EQ(prelu.get(KESU_CFG_minSlope), 0);  // slopes stay 0
    EXPECT_EQ(prelu.get(KESU_CFG_maxSlope), 0);

    Node relu(GEMM_V2_OP);
    p.activation_type = HAL_ACT_RELU;
    ASSERT_EQ(kesu_hal_set_activation_params(&relu.c, &p), HAL_SUCCESS);
    EXPECT_EQ(relu.get(KESU_CFG_actv_sel), 6);
    EXPECT_EQ(relu.get(KESU_CFG_Quant_shift_r), 5);

    // Starts from selector 2, so that 15 must have been written by the call. Byte 70 is a marker
    // inside the block the other activations clear.
    Node none(GEMM_V2_OP, 8, 8, 1, 2);
    none.c.bytes[70] = 0x5A;
    p.activation_type = HAL_NO_ACTIVATION;
    ASSERT_EQ(kesu_hal_set_activation_params(&none.c, &p), HAL_SUCCESS);
    EXPECT_EQ(none.get(KESU_CFG_actv_sel), 15);
    EXPECT_EQ(none.c.bytes[70], 0x5A);  // nothing else written

    // An unsupported activation is not free of effects: the call fails, yet the selector is turned
    // off and the block cleared. A caller cannot count on the old activation surviving a failure.
    Node elu(GEMM_V2_OP, 8, 8, 1, 2);
    elu.c.bytes[70] = 0x5A;
    p.activation_type = HAL_ACT_ELU;
    HAL_RESULT r = HAL_SUCCESS;
    const std::string out = capture_stdout([&] { r = kesu_hal_set_activation_params(&elu.c, &p); });
    EXPECT_EQ(r, HAL_FAIL);
    EXPECT_NE(out.find("ERR Invalid activation function 10"), std::string::npos);
    EXPECT_EQ(elu.get(KESU_CFG_actv_sel), 15);
    EXPECT_EQ(elu.c.bytes[70], 0);  // the block stays cleared
}

// Over each activation's whole input range the field counts up from 0 at the
// lowest Q: the unit's input shift (field - 3) is inQ less the table's own Q.
TEST(Encoders, NonLinearInputShiftOverTheWholeRange) {
    // The lowest input Q is the table's Q less 3, for example 19 - 3 = 16 for tanh.
    const struct {
        int32_t type;
        int table_q, lo;
    } acts[] = {{HAL_ACT_TANH, 19, 16},  {HAL_ACT_SIGMOID, 18, 15}, {HAL_ACT_EXP, 16, 13},
                {HAL_ACT_GELU, 19, 16},  {HAL_ACT_SWISH, 17, 14},   {HAL_ACT_HARDSWISH, 10, 7}};
    for (const auto &a : acts) {
        // Sixteen values, because the field has 4 bits: tanh runs from input Q 16, stored as 0, to
        // 31, stored as 15.
        for (int q = a.lo; q < a.lo + 16; q++) {
            SCOPED_TRACE(testing::Message() << a.type << " inQ " << q);
            Node n(GEMM_V2_OP);
            hal_activation_param p{};
            p.activation_type = a.type;
            // The output Q is held at 24, the lowest output base of all (hard swish), so no row is
            // refused for its output while the input is under test.
            p.non_linear_act = {uint8_t(q), uint8_t(std::min(q, 24))};
            ASSERT_EQ(kesu_hal_set_activation_params(&n.c, &p), HAL_SUCCESS);
            EXPECT_EQ(int(kesu_cfg_field_get_bits(&n.c, KESU_CFG_actv_inp_shift_fac)) - 3, q - a.table_q);
        }
    }
}

// The unit shifts its input by the 4-bit field less 3 into the table's own Q;
// an input Q the field cannot hold (it would wrap onto one sixteen away) and
// an output Q above the output base (it would wrap onto a shift near 31) are
// refused, with the selector disabled and the block cleared.
TEST(Encoders, NonLinearQFactorsTheFieldsCannotHoldAreRefused) {
    // An input range is the lowest Q and the 15 above it. Tanh at 15 would give -1, which 4 bits
    // hold as 15, the same as input Q 31. Swish at 30 and 30 breaks both limits, and the expected
    // text shows that the input is checked first.
    struct {
        int32_t type;
        uint8_t in_q, out_q;
        const char *message;
    } cases[] = {
        {HAL_ACT_TANH, 15, 12, "ERR activation input Q 15 outside 16..31 for activation 3"},
        {HAL_ACT_TANH, 32, 12, "ERR activation input Q 32 outside 16..31 for activation 3"},
        {HAL_ACT_SIGMOID, 8, 12, "ERR activation input Q 8 outside 15..30 for activation 4"},
        {HAL_ACT_SIGMOID, 31, 12, "ERR activation input Q 31 outside 15..30 for activation 4"},
        {HAL_ACT_EXP, 12, 12, "ERR activation input Q 12 outside 13..28 for activation 6"},
        {HAL_ACT_GELU, 3, 3, "ERR activation input Q 3 outside 16..31 for activation 7"},
        {HAL_ACT_SWISH, 30, 30, "ERR activation input Q 30 outside 14..29 for activation 8"},
        {HAL_ACT_HARDSWISH, 6, 6, "ERR activation input Q 6 outside 7..22 for activation 9"},
        {HAL_ACT_TANH, 20, 31, "ERR activation output Q 31 above 30 for activation 3"},
        {HAL_ACT_GELU, 30, 30, "ERR activation output Q 30 above 28 for activation 7"},
        {HAL_ACT_HARDSWISH, 20, 25, "ERR activation output Q 25 above 24 for activation 9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Node n(GEMM_V2_OP);
        std::memset(n.c.bytes + 64, 0xFF, 27);
        hal_activation_param p{};
        p.activation_type = c.type;
        p.non_linear_act = {c.in_q, c.out_q};
        HAL_RESULT r = HAL_SUCCESS;
        const std::string out = capture_stdout([&] { r = kesu_hal_set_activation_params(&n.c, &p); });
        EXPECT_EQ(r, HAL_FAIL);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(n.get(KESU_CFG_actv_sel), 15);
        for (int b = 64; b <= 90; b++) EXPECT_EQ(n.c.bytes[b], 0) << b;
    }
}

TEST(Encoders, ActivationClassOfEverySelector) {
    // Indexed by selector: 0 is no activation, 1 linear and 2 non-linear. Selectors 0, 6 and 13
    // (min-max, ReLU, PReLU) are linear, and 11, 14 and 15 count as none.
    const uint8_t expect[16] = {1, 2, 2, 2, 2, 2, 1, 2, 1, 2, 2, 0, 1, 1, 0, 0};
    for (uint32_t sel = 0; sel < 16; sel++) {
        Node n(GEMM_V2_OP, 8, 8, 1, sel);
        EXPECT_EQ(kesu_hal_get_activation_type(&n.c), expect[sel]) << sel;
    }
}

TEST(Encoders, QuantisationTable) {
    struct Case {
        const char *name;
        Node node;
        bool with_param;
        HAL_RESULT result;
        // When it is not -1, quantisation must be switched on with the scale, offset and shift
        // that follow.
        int enabled;  // -1: the record is left as it was
        int64_t scale, offset, shift;
    };
    // These three nodes need fields the Node constructor does not set, so they are prepared before
    // the table copies them.
    Node add_bias(ELEMENTWISE_ADD);
    kesu_cfg_field_set(&add_bias.c, KESU_CFG_bias_en, 1);
    Node add_bn(ELEMENTWISE_ADD);
    kesu_cfg_field_set(&add_bn.c, KESU_CFG_BN_Scaling_mode, 2);
    Node scaling_unsigned(CV_SCALING_OP);
    hw_cfg_set_wgt_bw(&scaling_unsigned.c, 8, 0);
    // Without a record, a GEMM gets the identity (scale 1, offset 0, shift 0) unless its output is
    // signed 32 bits. Add and subtract get it when the widths differ or when bias, dequantisation
    // or a non-linear activation is in use. A record together with a linear activation is refused;
    // both write the same field, Quant_shift_r. Scaling chooses its shift by the sign of the
    // weights, 6 for signed and 8 for unsigned.
    const Case cases[] = {
        {"record with a linear activation", Node(GEMM_V2_OP, 8, 8, 1, 6), true, HAL_FAIL, -1, 0, 0, 0},
        {"no record with a linear activation", Node(GEMM_V2_OP, 8, 8, 1, 0), false, HAL_SUCCESS, -1, 0, 0, 0},
        {"record on a GEMM", Node(GEMM_V2_OP), true, HAL_SUCCESS, 1, -300, 17, 9},
        {"GEMM without a record: identity", Node(GEMM_V2_OP), false, HAL_SUCCESS, 1, 1, 0, 0},
        {"GEMM to signed 32 bits: none", Node(GEMM_V2_OP, 8, 32, 1), false, HAL_SUCCESS, -1, 0, 0, 0},
        {"GEMM to unsigned 32 bits: identity", Node(GEMM_V2_OP, 8, 32, 0), false, HAL_SUCCESS, 1, 1, 0, 0},
        {"add 8 to 8 bits: none", Node(ELEMENTWISE_ADD), false, HAL_SUCCESS, -1, 0, 0, 0},
        {"add 8 to 16 bits: identity", Node(ELEMENTWISE_ADD, 8, 16), false, HAL_SUCCESS, 1, 1, 0, 0},
        {"subtract 16 to 8 bits: identity", Node(ELEMENTWISE_SUB, 16, 8), false, HAL_SUCCESS, 1, 1, 0, 0},
        {"multiply 8 to 16 bits: none", Node(ELEMENTWISE_MUL, 8, 16), false, HAL_SUCCESS, -1, 0, 0, 0},
        {"add with bias: identity", add_bias, false, HAL_SUCCESS, 1, 1, 0, 0},
        {"add with dequantisation: identity", add_bn, false, HAL_SUCCESS, 1, 1, 0, 0},
        {"add with tanh: identity", Node(ELEMENTWISE_ADD, 8, 8, 1, 1), false, HAL_SUCCESS, 1, 1, 0, 0},
        {"add with tanh to signed 32 bits: identity, input and output widths differ", Node(ELEMENTWISE_ADD, 8, 32, 1, 1), false, HAL_SUCCESS, 1, 1, 0,
         0},
        {"flip with identity record", Node(CV_FLIP_OP), true, HAL_SUCCESS, -1, 0, 0, 0},
        {"scaling, signed weights", Node(CV_SCALING_OP), false, HAL_SUCCESS, 1, 1, 0, 6},
        {"scaling, unsigned weights", scaling_unsigned, false, HAL_SUCCESS, 1, 1, 0, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Node n = c.node;
        const Kesu_HW_Config_V6 before = n.c;
        // The record is picked by the row's name, so only a row that wants the identity record may
        // have "flip" in its name. The members run scale, shift, one more, offset, which is not
        // the order of the table's columns.
        const hal_quant_param rec = std::string(c.name).find("flip") != std::string::npos
                                        ? hal_quant_param{1, 0, 0, 0}
                                        : hal_quant_param{-300, 9, 0, 17};
        HAL_RESULT r = HAL_SUCCESS;
        const std::string out = capture_stdout([&] { r = kesu_hal_set_quant_params(&n.c, c.with_param ? &rec : nullptr); });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(count_err_lines(out), r == HAL_FAIL ? 1 : 0) << out;
        if (c.enabled < 0) {
            // Compares all 128 bytes, so both a refusal and a case that needs no quantisation must
            // leave the whole configuration as it was.
            EXPECT_EQ(std::memcmp(before.bytes, n.c.bytes, 128), 0);
        } else {
            EXPECT_EQ(n.get(KESU_CFG_quantization_en), 1);
            EXPECT_EQ(n.get(KESU_CFG_quantizationScale), c.scale);
            EXPECT_EQ(n.get(KESU_CFG_quantizationOffset), c.offset);
            EXPECT_EQ(n.get(KESU_CFG_Quant_shift_r), c.shift);
        }
    }
    Node rot(CV_ROTATION_OP);
    // Scale 2 is not the identity, so it is refused here, while flip accepted an identity record
    // above and wrote nothing.
    const hal_quant_param other{2, 0, 0, 0};
    const std::string out = capture_stdout([&] { EXPECT_EQ(kesu_hal_set_quant_params(&rot.c, &other), HAL_FAIL); });
    EXPECT_NE(out.find("ERR Quantization block cannot be enabled for CV flip and rotation Ops"), std::string::npos);
}

}  // namespace

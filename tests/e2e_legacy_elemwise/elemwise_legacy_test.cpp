// The fused element-wise layers (add, subtract, multiply, minimum, maximum)
// on the legacy path: one-layer models run on the host operators and, flagged
// for the accelerator, through the adaptor's translation, the online HAL's
// element-wise configurator and the simulated cores, give identical output
// bytes. Cases cover full-size and scalar second operands, the per-column
// bias with its {N, 16} view, the activations of the chain (disabled, the
// piecewise-linear program and ReLU written as one; tanh, sigmoid, the
// exponential, GELU, swish and hard swish), quantisation, 8-, 16-
// and 32-bit types and odd sizes; a few seeded random shapes follow.
//
// Two differences are the arithmetic's own and are tested as such: the cores
// round a product shifted by cu_out_r_shift, the host shifts 8- and 16-bit
// products without rounding; and the host has no ReLU code of its own (the
// chain refuses it), so a ReLU is the piecewise-linear program with a zero
// lower segment, as the bundled encoder writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "elemwise_models.h"

namespace elemwise_models {
namespace {

void expect_same_bytes(const Case &c)
{
    SCOPED_TRACE(c.name);
    const Model m = make_model(c);
    const legacy_diff::Pair p = legacy_diff::run_both(m.desc, m.inputs);
    ASSERT_EQ(p.host.result, 0) << "host: " << p.host.failed_call;
    ASSERT_EQ(p.offload.result, 0) << "offload: " << p.offload.failed_call;
    EXPECT_EQ(p.offload.offloaded, 1u);
    ASSERT_EQ(p.host.outputs.size(), 1u);
    ASSERT_EQ(p.offload.outputs.size(), 1u);
    const std::vector<uint8_t> &h = p.host.outputs[0], &o = p.offload.outputs[0];
    ASSERT_EQ(h.size(), o.size());
    const uint32_t eb = bytes_of(c.out_type);
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < h.size(); i += eb) {
        if (std::memcmp(h.data() + i, o.data() + i, eb) != 0 && bad++ == 0) first = i / eb;
    }
    if (bad != 0) {
        int64_t hv = 0, ov = 0;
        std::memcpy(&hv, h.data() + first * eb, eb);
        std::memcpy(&ov, o.data() + first * eb, eb);
        ADD_FAILURE() << bad << " of " << h.size() / eb << " elements differ; first " << first << ": host 0x"
                      << std::hex << hv << " offload 0x" << ov;
    }
    // The case exercises something: the outputs take several values.
    std::set<std::vector<uint8_t>> values;
    for (size_t i = 0; i < h.size() && values.size() < 4; i += eb) values.insert({h.begin() + i, h.begin() + i + eb});
    EXPECT_GT(values.size(), 2u);
}

// A product of 8- or 16-bit operands shifted by cu_out_r_shift: the host
// shifts it arithmetically without rounding, the cores round it (half up).
// With a 32-bit output (no quantisation) each side's bytes are its own
// arithmetic exactly, and the two differ wherever a dropped bit was 1.
TEST(ElemwiseLegacyArithmetic, ShiftedProductsRoundOnTheCoresAndTruncateOnTheHost)
{
    for (const uint32_t type : {S8, S16}) {
        for (const bool scalar : {false, true}) {
            Case c{"mul_shift", MUL, type, type, S32, {6, 80}, scalar, true, false, NONE, int8_t(type == S8 ? 7 : 15)};
            c.seed = scalar ? 3 : 4;
            SCOPED_TRACE(testing::Message() << "type " << type << (scalar ? " scalar" : " full"));
            const Model m = make_model(c);
            const legacy_diff::Pair p = legacy_diff::run_both(m.desc, m.inputs);
            ASSERT_EQ(p.host.result, 0) << p.host.failed_call;
            ASSERT_EQ(p.offload.result, 0) << p.offload.failed_call;
            const uint32_t n = count_of(c.dims), eb = bytes_of(type);
            const std::vector<uint8_t> &a = m.inputs[0];
            const std::vector<uint8_t> &bb = m.desc.tensor_data;  // B is the only constant, at offset 0
            ASSERT_EQ(p.host.outputs[0].size(), 4u * n);
            ASSERT_EQ(p.offload.outputs[0].size(), 4u * n);
            uint32_t differ = 0;
            for (uint32_t i = 0; i < n; ++i) {
                const int64_t prod =
                    signed_elem(a.data() + i * eb, eb) * signed_elem(bb.data() + (scalar ? 0 : i * eb), eb);
                const int32_t host = int32_t(prod >> c.cu_shift);
                const int32_t cores = int32_t((prod + (int64_t(1) << (c.cu_shift - 1))) >> c.cu_shift);
                int32_t h, o;
                std::memcpy(&h, p.host.outputs[0].data() + 4 * i, 4);
                std::memcpy(&o, p.offload.outputs[0].data() + 4 * i, 4);
                ASSERT_EQ(h, host) << "element " << i;
                ASSERT_EQ(o, cores) << "element " << i;
                differ += h != o;
            }
            EXPECT_GT(differ, n / 4);
        }
    }
}

// Settings the cores cannot take are refused cleanly, with the HAL's line
// when the model is loaded (never later, when a node would run); the host
// model of the same layer runs.
TEST(ElemwiseLegacyRefusals, RefusedCleanlyAtLoad)
{
    struct Refusal {
        Case c;
        const char *call;
        const char *line;
    };
    const Refusal refusals[] = {
        // The cores shift products by 0, 7, 15 or 16 bits only.
        {{"mul_shift_5", MUL, S16, S16, S32, {4, 64}, false, true, false, NONE, 5}, "oru_init",
         "ERR Invalid cu_shift 5\n"},
        // The cores multiply 32-bit operands only by 16-bit ones.
        {{"mul_s32_s32", MUL, S32, S32, S32, {4, 64}, false, true, false, NONE, 16}, "oru_init",
         "a pair of operand widths the cores do not run"},
        // A one-element operand goes into the node as its constant: a model input has no value at load.
        {{"add_scalar_input", ADD, S8, S8, S8, {4, 64}, true, false, false, NONE, 0, 1, 1, 0}, "oru_init",
         "scalar operand without a value of at most 4 bytes"},
        // The cores subtract the constant from the tensor, not the tensor from the constant.
        {{"sub_scalar_first", SUB, S8, S8, S8, {4, 64}, true, true, false, NONE, 0, 1, 1, 0, 1, true}, "oru_init",
         "element-wise layer 11 refused"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.c.name);
        const Model m = make_model(r.c);
        EXPECT_EQ(legacy_diff::run_model(mw::write_model(m.desc).bytes, m.inputs).result, 0);
        std::string text;
        const legacy_diff::Run run = legacy_diff::run_offload(m.desc, m.inputs, &text);
        EXPECT_NE(run.result, 0);
        EXPECT_EQ(run.failed_call, r.call);
        EXPECT_TRUE(run.outputs.empty());
        EXPECT_NE(text.find(r.line), std::string::npos) << text;
    }
}

// A 4-bit output: the host chain has no 4-bit output and refuses the layer
// when it runs; on the cores the requantised values are clipped to [-8, 7]
// and packed two to a byte, the first in the low half. With a bias the
// translation views the tensors as rows of 32 (the bias's 32 channels).
TEST(ElemwiseLegacyArithmetic, FourBitOutputOnTheCoresPacksTheRequantisedValues)
{
    const Case cases[] = {
        {"add_s8_s4_out", ADD, S8, S8, S4, {4, 32}, false, true, false, NONE, 0, 4, 1, 0},
        {"sub_s8_s4_out_bias", SUB, S8, S8, S4, {5, 32}, false, true, true, NONE, 0, 8, 1, 1},
        {"max_s16_s4_out_scalar_bias", MAX, S16, S16, S4, {3, 2, 32}, true, true, true, NONE, 0, 12, 1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Model m = make_model(c);
        testing::internal::CaptureStdout();
        const legacy_diff::Run host = legacy_diff::run_model(mw::write_model(m.desc).bytes, m.inputs);
        const std::string text = testing::internal::GetCapturedStdout();
        EXPECT_EQ(host.failed_call, "oru_execute");
        EXPECT_NE(text.find("Output quantization data type not supported"), std::string::npos) << text;
        const legacy_diff::Run off =
            legacy_diff::run_model(mw::write_model(legacy_diff::offload_form(m.desc)).bytes, m.inputs);
        ASSERT_EQ(off.result, 0) << off.failed_call;
        const uint32_t n = count_of(c.dims), eb = bytes_of(c.a_type);
        ASSERT_EQ(off.outputs[0].size(), (n + 1) / 2);
        // The constants: B at offset 0 (one element when scalar), the bias on the next 64-byte boundary.
        const std::vector<uint8_t> &data = m.desc.tensor_data;
        const size_t bias_at = align_up((c.scalar_b ? 1 : n) * eb, 64);
        std::set<int> seen;
        for (uint32_t i = 0; i < n; ++i) {
            const int64_t a = signed_elem(m.inputs[0].data() + i * eb, eb);
            const int64_t b = signed_elem(data.data() + (c.scalar_b ? 0 : i * eb), eb);
            int64_t acc = c.kind == ADD ? a + b : c.kind == SUB ? a - b : std::max(a, b);
            if (c.bias) {
                int32_t bias;
                std::memcpy(&bias, data.data() + bias_at + 4 * (i % 32), 4);
                acc += bias;
            }
            const int64_t q = ((acc * c.quant_scale + (int64_t(1) << (c.quant_shift - 1))) >> c.quant_shift) +
                              c.quant_offset;
            const int want = int(std::clamp<int64_t>(q, -8, 7));
            const uint8_t byte = off.outputs[0][i / 2];
            const int got = int(int8_t(uint8_t((i % 2 ? byte >> 4 : byte & 0xF) << 4)) >> 4);
            ASSERT_EQ(got, want) << "element " << i << " accumulator " << acc;
            seen.insert(got);
        }
        EXPECT_GT(seen.size(), 4u);
    }
}

// Fixed cases over the configurator's paths.
std::vector<Case> fixed_cases()
{
    std::vector<Case> v;
    auto add = [&](Case c) { v.push_back(std::move(c)); };
    // Each kind, 8- and 16-bit, full-size second operand, requantised.
    for (Kind k : {ADD, SUB, MUL, MIN, MAX}) {
        const std::string kn = k == ADD ? "add" : k == SUB ? "sub" : k == MUL ? "mul" : k == MIN ? "min" : "max";
        add({kn + "_s8_full", k, S8, S8, S8, {8, 64}, false, true, false, NONE, 0, int8_t(k == MUL ? 8 : 1), 1, 0});
        add({kn + "_s16_full", k, S16, S16, S16, {6, 96}, false, true, false, NONE, 0, int8_t(k == MUL ? 16 : 1), 1, 0});
        add({kn + "_s8_scalar", k, S8, S8, S8, {4, 48}, true, true, false, NONE, 0, int8_t(k == MUL ? 6 : 1), 1, 0});
        add({kn + "_s16_scalar", k, S16, S16, S16, {3, 200}, true, true, false, NONE, 0, int8_t(k == MUL ? 14 : 1), 1, 0});
        add({kn + "_s8_full_s32_out", k, S8, S8, S32, {5, 32}});
    }
    // Second operand a model input (not a constant).
    add({"add_s8_input_operand", ADD, S8, S8, S8, {4, 64}, false, false, false, NONE, 0, 1, 1, 0});
    add({"mul_s16_input_operand", MUL, S16, S16, S16, {4, 80}, false, false, false, NONE, 0, 15, 1, 0});
    // Fused post-processing: bias (16 per row: the innermost dimension is the
    // bias's channel), ReLU, the piecewise-linear program, scale/shift/offset.
    add({"add_s8_bias_relu", ADD, S8, S8, S8, {8, 16}, false, true, true, RELU, 0, 4, 3, -2});
    add({"sub_s16_bias_linprog", SUB, S16, S16, S16, {12, 16}, false, true, true, LINPROG, 0, 6, 5, 7});
    add({"mul_s8_bias_scalar", MUL, S8, S8, S8, {20, 16}, true, true, true, NONE, 0, 9, 3, 1});
    add({"max_s8_bias_three_dims", MAX, S8, S8, S8, {3, 5, 16}, false, true, true, NONE, 0, 1, 1, 0});
    add({"add_s16_bias_one_row", ADD, S16, S16, S16, {1, 16}, false, true, true, RELU, 0, 2, 1, 0});
    add({"max_s8_relu_offset", MAX, S8, S8, S8, {4, 32}, false, true, false, RELU, 0, 2, 3, 4});
    add({"min_s16_linprog", MIN, S16, S16, S16, {3, 64}, false, true, false, LINPROG, 0, 3, 1, 0});
    add({"add_s8_s16_out", ADD, S8, S8, S16, {4, 64}, false, true, false, NONE, 0, 0, 3, 100});
    add({"add_s16_s8_out_saturating", ADD, S16, S16, S8, {4, 64}, false, true, false, NONE, 0, 4, 1, 0});
    // Products' shift.
    // 16-bit by 32-bit products: the host rounds these as the cores do.
    add({"mul_s16_s32_cu_shift", MUL, S16, S32, S32, {4, 64}, false, true, false, NONE, 16});
    add({"mul_s32_s16_cu_shift", MUL, S32, S16, S32, {4, 64}, false, true, false, NONE, 15});
    add({"mul_s8_s16_mixed", MUL, S16, S8, S16, {4, 64}, false, true, false, NONE, 0, 7, 1, 0});
    // The one-element operand first: the commutative kinds exchange the operands.
    for (Kind k : {ADD, MUL, MIN, MAX}) {
        add({std::string("scalar_first_") + (k == ADD ? "add" : k == MUL ? "mul" : k == MIN ? "min" : "max"), k, S8,
             S8, S8, {4, 64}, true, true, false, NONE, 0, int8_t(k == MUL ? 3 : 1), 1, 0, 1, true});
    }
    // Unsigned scalar additions.
    add({"add_u8_scalar", ADD, U8, U8, U8, {4, 64}, true, true, false, NONE, 0, 1, 1, 0});
    add({"add_u16_scalar", ADD, U16, U16, U16, {4, 64}, true, true, false, NONE, 0, 1, 1, 0});
    // Odd sizes: rows not a multiple of 16, a single row, a three-dimensional tensor.
    add({"add_s8_odd_rows", ADD, S8, S8, S8, {3, 37}, false, true, false, NONE, 0, 1, 1, 0});
    add({"sub_s16_one_row", SUB, S16, S16, S16, {1, 1001}, false, true, false, NONE, 0, 1, 1, 0});
    add({"max_s8_three_dims", MAX, S8, S8, S8, {5, 1, 40}, false, true, false, NONE, 0, 0, 1, 0});
    add({"min_s8_scalar_odd", MIN, S8, S8, S8, {7, 13}, true, true, false, NONE, 0, 0, 1, 0});
    add({"add_s16_bias_odd_rows", ADD, S16, S16, S16, {37, 16}, false, true, true, NONE, 0, 2, 1, 0});
    // Larger: row blocks and column blocks of the section plan.
    add({"add_s8_row_blocks", ADD, S8, S8, S8, {700, 96}, false, true, false, NONE, 0, 1, 1, 0});
    add({"sub_s8_long_rows", SUB, S8, S8, S8, {2, 60000}, false, true, false, NONE, 0, 1, 1, 0});
    add({"mul_s16_bias_many_rows", MUL, S16, S16, S16, {40, 40, 16}, false, true, true, RELU, 0, 15, 1, 0});
    return v;
}

// The non-linear activations (tanh, sigmoid) after an element-wise product
// do not yet give the host bytes: the host evaluates them with its cubic
// tables, the cores with their activation unit, and the two disagree far
// beyond rounding: a sigmoid (in Q8, out Q12) of sums from -4.0 to 3.5 gives
// 73 .. 3975 on the host (the right values) and only 2047 or 2048 on the
// cores, as if the activation unit saw its input scaled almost to 0. The
// node's input shift field holds inQ (sigmoid inQ + 1) and the unit shifts
// right by that less 3, while its tables need the input at 19 (sigmoid 18)
// fraction bits: an accumulator at inQ reaches them only through a scaling
// stage that adds 16 bits. Kept disabled until that convention is settled.
// The non-linear activations: the cores' activation unit shifts the
// accumulator by its 4-bit input shift into each table's own Q, which reaches
// accumulators in Q16 to Q31 for tanh and GELU, Q15 to Q30 for sigmoid, Q13
// to Q28 for the exponential, Q14 to Q29 for swish and Q7 to Q22 for hard
// swish. Within those ranges the cores give the host's bytes; the cases read
// the accumulators in Q factors that spread them over each table's range.
TEST(ElemwiseLegacyArithmetic, NonLinearActivationsGiveTheHostBytes)
{
    const Case cases[] = {
        {"add_s16_tanh", ADD, S16, S16, S8, {4, 64}, false, true, false, TANH, 0, 6, 1, 0, 1, false, 16, 12},
        {"sub_s16_sigmoid", SUB, S16, S16, S16, {4, 64}, false, true, false, SIGMOID, 0, 0, 1, 0, 2, false, 15, 12},
        {"mul_s16_tanh_bias", MUL, S16, S16, S16, {6, 16}, false, true, true, TANH, 0, 0, 1, 0, 3, false, 28, 14},
        {"mul_s8_sigmoid_q15", MUL, S8, S8, S8, {3, 50}, false, false, false, SIGMOID, 0, 5, 1, 0, 4, false, 15, 12},
        {"sigmoid_q30", MUL, S16, S16, S16, {2, 40}, false, true, false, SIGMOID, 0, 0, 1, 0, 5, false, 30, 15},
        {"add_s16_exp", ADD, S16, S16, S16, {4, 32}, false, true, false, EXP, 0, 2, 1, 0, 6, false, 16, 12},
        {"mul_s16_exp_q28", MUL, S16, S16, S16, {4, 32}, false, true, false, EXP, 0, 4, 1, 0, 7, false, 28, 10},
        {"mul_s16_gelu", MUL, S16, S16, S16, {4, 32}, false, true, false, GELU, 0, 16, 1, 0, 8, false, 26, 26},
        {"mul_s16_swish", MUL, S16, S16, S16, {4, 32}, false, true, false, SWISH, 0, 16, 1, 0, 9, false, 24, 24},
        {"add_s16_hardswish", ADD, S16, S16, S16, {4, 32}, false, true, false, HARDSWISH, 0, 2, 1, 0, 10, false, 14,
         14},
        {"add_s8_hardswish_q7", ADD, S8, S8, S8, {4, 32}, true, true, false, HARDSWISH, 0, 0, 1, 0, 11, false, 7, 7},
    };
    for (const Case &c : cases) expect_same_bytes(c);
}

// An accumulator Q the activation unit's input shift cannot reach (sigmoid of
// a Q8 accumulator would be read sixteen Q factors away): the accelerator
// refuses the layer with the Q and its range, cleanly; the host computes it.
TEST(ElemwiseLegacyArithmetic, NonLinearInputQOutsideTheUnitsRangeIsRefused)
{
    const struct {
        Case c;
        const char *message;
    } cases[] = {
        {{"sigmoid_q8", ADD, S8, S8, S8, {4, 64}, false, true, false, SIGMOID, 0, 5, 1, 0, 1, false, 8, 12},
         "activation input Q 8 outside 15..30"},
        {{"tanh_out_q31", ADD, S16, S16, S16, {4, 64}, false, true, false, TANH, 0, 0, 1, 0, 1, false, 20, 31},
         "activation output Q 31 above 30"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.c.name);
        const Model m = make_model(k.c);
        testing::internal::CaptureStdout();
        const legacy_diff::Pair p = legacy_diff::run_both(m.desc, m.inputs);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(p.host.result, 0) << p.host.failed_call;
        EXPECT_NE(p.offload.result, 0);
        EXPECT_NE(out.find(k.message), std::string::npos) << out;
    }
}

class ElemwiseLegacy : public testing::TestWithParam<Case> {};

TEST_P(ElemwiseLegacy, OffloadGivesTheHostBytes) { expect_same_bytes(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Fixed, ElemwiseLegacy, testing::ValuesIn(fixed_cases()),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

// Seeded random shapes, kinds, types and post-processing.
std::vector<Case> random_cases()
{
    std::vector<Case> v;
    std::mt19937 g(20261214u);
    const Kind kinds[] = {ADD, SUB, MUL, MIN, MAX};
    for (int i = 0; i < 12; ++i) {
        Case c;
        c.kind = kinds[g() % 5];
        c.a_type = c.b_type = (g() & 1) ? S8 : S16;
        c.out_type = (g() % 3 == 0) ? S16 : S8;
        c.bias = g() % 3 == 0;
        const int32_t rows = static_cast<int32_t>(1 + g() % 40);
        const int32_t cols = static_cast<int32_t>(1 + g() % 300);
        c.dims = c.bias ? std::vector<int32_t>{rows, 1 + cols % 7, 16} : std::vector<int32_t>{rows, cols};
        c.scalar_b = g() % 4 == 0;
        c.act = static_cast<Act>(g() % 3);
        // The shift brings the accumulator's range near the output's.
        const int in_bits = c.a_type == S16 ? 16 : 8, out_bits = c.out_type == S16 ? 16 : 8;
        const int acc_bits = c.kind == MUL ? 2 * in_bits - 1 : in_bits + 1;
        c.quant_scale = static_cast<int16_t>(1 + g() % 7);
        c.quant_shift = static_cast<int8_t>(std::max(0, acc_bits - out_bits + 1 + static_cast<int>(g() % 3)));
        c.quant_offset = static_cast<int16_t>(static_cast<int>(g() % 9) - 4);
        c.seed = i + 100;
        c.name = "random_" + std::to_string(i);
        v.push_back(c);
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Seeded, ElemwiseLegacy, testing::ValuesIn(random_cases()),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

}  // namespace
}  // namespace elemwise_models

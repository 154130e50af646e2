// Softmax and layer-norm layers: the host operators against the legacy
// offload path (translation, online HAL, driver, simulated cores).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>

#include "legacy_diff.h"
#include "row_model.h"

namespace {

using namespace smln;

std::vector<uint8_t> random_input(uint32_t count, uint32_t type, uint64_t seed, int lo, int hi)
{
    std::mt19937_64 g(seed);
    std::vector<uint8_t> v(count * elem_bytes(type));
    for (uint32_t i = 0; i < count; ++i) {
        const int x = lo + static_cast<int>(g() % static_cast<uint64_t>(hi - lo + 1));
        if (elem_bytes(type) == 1) v[i] = static_cast<uint8_t>(x);
        else v[2 * i] = static_cast<uint8_t>(x), v[2 * i + 1] = static_cast<uint8_t>(x >> 8);
    }
    return v;
}

int value_at(const std::vector<uint8_t> &b, uint32_t type, size_t i)
{
    switch (type) {
    case kU8: return b[i];
    case kS8: return static_cast<int8_t>(b[i]);
    default: return static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    }
}

struct SmCase {
    const char *name;
    std::vector<int32_t> dims;
    uint8_t axis;
    uint32_t in_type, out_type;
    uint16_t in_scale;
    uint8_t in_shift, in_q, out_q;
    uint16_t out_scale;
    uint8_t out_shift;
    int16_t out_offset;
};

std::vector<uint8_t> softmax_record(const SmCase &c)
{
    Softmax_Offline r{};
    r.exp_in_requant_scale = c.in_scale;
    r.exp_in_requant_shift = c.in_shift;
    r.exp_in_q = c.in_q;
    r.exp_out_q = c.out_q;
    r.mul_out_requant_scale = c.out_scale;
    r.mul_out_requant_shift = c.out_shift;
    r.mul_out_requant_offset = c.out_offset;
    r.axis = c.axis;
    return record_bytes(r);
}

RowModel softmax_model(const SmCase &c)
{
    RowModel m;
    m.dims = c.dims;
    m.in_type = c.in_type;
    m.out_type = c.out_type;
    m.record = softmax_record(c);
    return m;
}

uint32_t element_count(const std::vector<int32_t> &dims)
{
    uint32_t n = 1;
    for (int32_t d : dims) n *= static_cast<uint32_t>(d);
    return n;
}

std::vector<uint8_t> softmax_input(const SmCase &c)
{
    const uint32_t n = element_count(c.dims);
    return c.in_type == kS8 ? random_input(n, kS8, n * 31 + c.axis, -100, 100)
                            : random_input(n, c.in_type, n * 31 + c.axis, -2000, 2000);
}

// The host's softmax and the accelerator's two jobs compute the same thing
// whenever the exponent's input Q is one the cores take (13 to 28): row
// maximum subtracted, rounding requantisation by the input scale and shift,
// the same base-2 exponent polynomial, 2^30 / row sum capped at 0xFFFF as the
// row's factor, and the output requantisation.
class SoftmaxLegacy : public testing::TestWithParam<SmCase> {};

// Both runs succeed with the layer offloaded and give the same bytes; the
// largest difference and the count of differing values name a mismatch; the
// outputs are not degenerate (many distinct values).
void expect_same_values(const legacy_diff::Pair &p, uint32_t n, uint32_t out_type, const char *name)
{
    ASSERT_EQ(p.host.result, 0) << p.host.failed_call;
    ASSERT_EQ(p.offload.result, 0) << p.offload.failed_call;
    EXPECT_EQ(p.offload.offloaded, 1u);
    int worst = 0, diff = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const int d = std::abs(value_at(p.host.outputs[0], out_type, i) - value_at(p.offload.outputs[0], out_type, i));
        worst = std::max(worst, d);
        diff += d != 0;
    }
    EXPECT_EQ(p.host.outputs, p.offload.outputs) << name << ": worst " << worst << ", " << diff << " of " << n;
    std::set<int> seen;
    for (uint32_t i = 0; i < n; ++i) seen.insert(value_at(p.host.outputs[0], out_type, i));
    EXPECT_GT(seen.size(), 8u) << name;
}

TEST_P(SoftmaxLegacy, GivesTheHostBytes)
{
    const SmCase c = GetParam();
    const uint32_t n = element_count(c.dims);
    expect_same_values(legacy_diff::run_both(row_model_desc(softmax_model(c)), {softmax_input(c)}), n, c.out_type,
                       c.name);
}

// s8 inputs of step 1/16 scaled by 512 into Q13 (or by 16384 >> 4 into Q14),
// exponentials in Q15, probabilities (2^30 scale) requantised to u8 of step
// 1/256 (scale 1, shift 22) unless a case says otherwise.
const SmCase kSm[] = {
    {"rows_s8_u8", {4, 32}, 1, kS8, kU8, 512, 0, 13, 15, 1, 22, 0},
    {"scale_and_shift_q14", {4, 32}, 1, kS8, kU8, 16384, 4, 14, 15, 1, 22, 0},
    {"matrix_axis0", {4, 32}, 0, kS8, kU8, 16384, 4, 16, 15, 1, 18, 0},
    {"last_axis_of_rank3", {2, 3, 32}, 2, kS8, kU8, 512, 0, 13, 15, 1, 22, 0},
    {"rows_of_96_on_rank3", {2, 3, 32}, 1, kS8, kU8, 512, 0, 13, 15, 1, 22, 0},
    {"s8_out_with_offset", {6, 48}, 1, kS8, kS8, 512, 0, 13, 15, 1, 22, -128},
    {"exp_out_q10", {4, 32}, 1, kS8, kU8, 512, 0, 13, 10, 1, 17, 0},
    // exp_out_q 16 is refused (1.0 does not fit the 16-bit exponentials).
    {"exp_out_q14", {4, 32}, 1, kS8, kU8, 512, 0, 13, 14, 1, 21, 0},
    {"out_scale_3_shift_23", {4, 64}, 1, kS8, kU8, 512, 0, 13, 15, 3, 23, 0},
    {"s16_u8", {4, 64}, 1, kS16, kU8, 16, 0, 13, 15, 1, 22, 0},
    {"s16_s16", {4, 64}, 1, kS16, kS16, 1, 0, 13, 15, 1, 15, 0},
    {"s16_rows_of_40", {3, 40}, 1, kS16, kS16, 1, 0, 13, 15, 1, 15, 0},
    {"s16_matrix", {3, 40}, 0, kS16, kS16, 1, 0, 13, 15, 1, 15, 0},
    {"s16_q24", {4, 32}, 1, kS16, kU8, 32767, 0, 24, 15, 1, 22, 0},
    // 100 rows: one 64-row job and a residual job of 36 rows.
    {"residual_rows", {100, 64}, 1, kS8, kU8, 512, 0, 13, 15, 1, 22, 0},
    // Rows of 1024: 24 rows a job, repeated, then residual rows.
    {"repeated_long_rows", {60, 1024}, 1, kS8, kS8, 16384, 4, 14, 15, 1, 20, -128},
    // Identity requantisation: both sides write the probabilities saturated
    // to the output type.
    {"identity_requant_s16", {4, 32}, 1, kS8, kS16, 512, 0, 13, 15, 1, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, SoftmaxLegacy, testing::ValuesIn(kSm),
                         [](const testing::TestParamInfo<SmCase> &i) { return std::string(i.param.name); });

// Seeded random shapes and parameters inside what the cores take: rows of
// whole 16-byte lines, any of the accepted exponent input Qs with a scale
// that keeps the inputs in a useful range.
TEST(SoftmaxLegacyRandom, SeededShapesGiveTheHostBytes)
{
    std::mt19937 g(2024);
    for (int i = 0; i < 6; ++i) {
        const bool wide = g() % 2 == 0;
        const int32_t K = static_cast<int32_t>(wide ? 8 * (2 + g() % 30) : 16 * (1 + g() % 20));
        const int32_t R = static_cast<int32_t>(1 + g() % 90);
        const uint8_t in_q = static_cast<uint8_t>(13 + g() % 6);
        SmCase c{"random", {R, K}, static_cast<uint8_t>(g() % 4 == 0 ? 0 : 1), wide ? kS16 : kS8, wide ? kS16 : kU8,
                 static_cast<uint16_t>(wide ? 1u << (in_q - 13) : 1u << (in_q - 4)), 0, in_q, 15, 1,
                 static_cast<uint8_t>(wide ? 15 : 22), 0};
        if (c.axis == 0 && static_cast<uint32_t>(R * K) * 2 > 49152) c.axis = 1;
        SCOPED_TRACE(testing::Message() << "case " << i << ": " << R << " x " << K << (wide ? " s16" : " s8")
                                        << " axis " << int(c.axis) << " Q" << int(in_q));
        const legacy_diff::Pair p = legacy_diff::run_both(row_model_desc(softmax_model(c)), {softmax_input(c)});
        ASSERT_EQ(p.host.result, 0) << p.host.failed_call;
        ASSERT_EQ(p.offload.result, 0) << p.offload.failed_call;
        EXPECT_EQ(p.offload.offloaded, 1u);
        EXPECT_EQ(p.host.outputs, p.offload.outputs);
    }
}

// What the cores cannot compute is refused while the model is prepared, with
// the line that says why, and nothing runs:
// - the exponent's input shift is a 4-bit field (exp_in_q + 3, less 3 when
//   applied), so only Q13 to Q28 reach it unchanged; the host takes any Q;
// - the exponentials cross between the jobs as u16, so at most Q16;
// - the input dequantisation shifts by multiples of 4 only;
// - rows are read in whole 16-byte lines.
TEST(SoftmaxLegacyRefusals, WhatTheCoresCannotComputeIsRefusedCleanly)
{
    struct Case {
        SmCase c;
        const char *line;
    };
    const Case cases[] = {
        {{"in_q 11", {4, 32}, 1, kS8, kU8, 128, 0, 11, 15, 1, 22, 0},
         "Softmax exp_in_q 11 of layer 0 is outside what the accelerator's exponent takes (13 to 28)"},
        {{"in_q 29", {4, 32}, 1, kS16, kU8, 1, 0, 29, 15, 1, 22, 0},
         "Softmax exp_in_q 29 of layer 0 is outside what the accelerator's exponent takes (13 to 28)"},
        {{"out_q 17", {4, 32}, 1, kS8, kU8, 512, 0, 13, 17, 1, 24, 0},
         "Softmax exp_out_q 17 of layer 0 is above 16, the most the accelerator's 16-bit exponentials hold"},
        {{"shift 3", {4, 32}, 1, kS8, kU8, 512, 3, 13, 15, 1, 22, 0}, "ERR invalid BN/dequant shift shift = [3]"},
        {{"rows of 24 bytes", {5, 24}, 1, kS8, kU8, 512, 0, 13, 15, 1, 22, 0},
         "row_stride(in: 24) must be a multiple of 16"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.c.name);
        // The host runs every one of them.
        const legacy_diff::Run host =
            legacy_diff::run_model(mw::write_model(row_model_desc(softmax_model(k.c))).bytes, {softmax_input(k.c)});
        EXPECT_EQ(host.result, 0) << host.failed_call;
        testing::internal::CaptureStdout();
        const legacy_diff::Run off = legacy_diff::run_model(
            mw::write_model(legacy_diff::offload_form(row_model_desc(softmax_model(k.c)))).bytes, {softmax_input(k.c)});
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(off.result, 0);
        EXPECT_EQ(off.failed_call, "oru_init");
        EXPECT_NE(log.find(k.line), std::string::npos) << log;
    }
}

struct LnCase {
    const char *name;
    std::vector<int32_t> dims;
    int8_t axis;
    uint32_t in_type, out_type;
    bool gamma, beta, rms;
    int8_t shift_m, shift_square, shift_requant, shift_gamma;
    int16_t scale_requant;
};

class LayernormLegacy : public testing::TestWithParam<LnCase> {};

TEST_P(LayernormLegacy, GivesTheHostBytes)
{
    const LnCase c = GetParam();
    const int32_t K = c.dims.back();
    Layernorm_Offline r{};
    r.axis = c.axis;
    r.shift_m = c.shift_m;
    r.shift_square = c.shift_square;
    r.inv_m = static_cast<uint16_t>((1u << c.shift_m) / static_cast<uint32_t>(K));
    r.scale_requant = c.scale_requant;
    r.shift_requant = c.shift_requant;
    r.shift_gamma = c.shift_gamma;
    r.norm_flags = c.rms ? 1 : 0;
    RowModel m;
    m.layer_type = kLayerLayernorm;
    m.dims = c.dims;
    m.in_type = c.in_type;
    m.out_type = c.out_type;
    m.record = record_bytes(r);
    for (int32_t k = 0; k < K; ++k) {
        if (c.gamma) m.gamma.push_back(static_cast<int16_t>(192 + 64 * (k % 3)));
        if (c.beta) m.beta.push_back((k % 4 - 2) * 64);
    }
    uint32_t n = 1;
    for (int32_t d : c.dims) n *= d;
    const auto in = random_input(n, c.in_type, n * 17 + K, c.in_type == kS8 ? -48 : -3000, c.in_type == kS8 ? 48 : 3000);
    expect_same_values(legacy_diff::run_both(row_model_desc(m), {in}), n, c.out_type, c.name);
}

const LnCase kLn[] = {
    {"plain_s8", {4, 64}, 1, kS8, kS8, false, false, false, 18, 0, 10, 0, 1},
    {"rms_s8", {4, 64}, 1, kS8, kS8, false, false, true, 18, 0, 10, 0, 1},
    {"shift_m_23_last_axis", {4, 256}, -1, kS8, kS8, false, false, false, 23, 0, 10, 0, 1},
    {"beta_only", {6, 48}, 1, kS8, kS8, false, true, false, 18, 0, 10, 0, 1},
    {"matrix", {4, 64}, 0, kS8, kS8, false, false, false, 18, 0, 10, 0, 1},
    {"rank3_axis2", {2, 3, 64}, 2, kS8, kS8, false, false, false, 18, 0, 10, 0, 1},
    {"rank3_axis1", {2, 4, 32}, 1, kS8, kS8, false, false, false, 18, 0, 10, 0, 1},
    {"rank3_axis_m1", {2, 3, 64}, -1, kS8, kS8, false, true, false, 18, 0, 10, 0, 1},
    {"rank3_axis2_s16", {2, 3, 64}, 2, kS16, kS16, false, true, true, 18, 2, 6, 0, 1},
    {"rank3_axis2_long", {2, 3, 1024}, 2, kS8, kS8, false, false, false, 18, 0, 10, 0, 1},
    {"rank3_axis0", {2, 4, 32}, 0, kS8, kS8, false, false, false, 18, 0, 10, 0, 1},
    // shift_square 2: the shifts where the cores' rounded squares equal the
    // layer's truncated ones (0 and 2; the others are refused).
    {"s16", {4, 64}, 1, kS16, kS16, false, false, false, 18, 2, 6, 0, 1},
    {"s16_rms", {3, 96}, 1, kS16, kS16, false, false, true, 18, 2, 6, 0, 1},
    // 100 rows of 128: one 64-row job and a residual job of 36 rows.
    {"residual_rows", {100, 128}, 1, kS8, kS8, false, false, false, 18, 0, 10, 0, 1},
    // Rows of 1024: 24 rows a job, repeated, then residual rows.
    {"repeated_long_rows", {60, 1024}, 1, kS8, kS8, false, false, false, 18, 0, 10, 0, 1},
};
INSTANTIATE_TEST_SUITE_P(Cases, LayernormLegacy, testing::ValuesIn(kLn),
                         [](const testing::TestParamInfo<LnCase> &i) { return std::string(i.param.name); });

// Gamma: the host reads one 16-bit scale per column, the accelerator a {mean,
// scale} pair per column; the same scales in either form give the same bytes.
TEST(LayernormLegacyGamma, PairsOnTheAcceleratorGiveTheHostBytes)
{
    for (const bool beta : {false, true}) {
        SCOPED_TRACE(beta ? "with beta" : "without beta");
        const int32_t R = 6, K = 64;
        Layernorm_Offline r{};
        r.axis = 1, r.shift_m = 18, r.inv_m = (1u << 18) / K, r.scale_requant = 1, r.shift_requant = 3;
        r.shift_gamma = 8;
        RowModel m;
        m.layer_type = kLayerLayernorm;
        m.dims = {R, K};
        m.in_type = m.out_type = kS8;
        m.record = record_bytes(r);
        for (int32_t k = 0; k < K; ++k) {
            m.gamma.push_back(static_cast<int16_t>(192 + 64 * (k % 3)));
            if (beta) m.beta.push_back((k % 4 - 2) * 64);
        }
        const auto in = random_input(R * K, kS8, 77, -48, 48);
        const legacy_diff::Run host = legacy_diff::run_model(mw::write_model(row_model_desc(m)).bytes, {in});
        m.gamma_pairs = true;
        const legacy_diff::Run off =
            legacy_diff::run_model(mw::write_model(legacy_diff::offload_form(row_model_desc(m))).bytes, {in});
        ASSERT_EQ(host.result, 0) << host.failed_call;
        ASSERT_EQ(off.result, 0) << off.failed_call;
        EXPECT_EQ(off.offloaded, 1u);
        int worst = 0;
        for (int32_t i = 0; i < R * K; ++i)
            worst = std::max(worst, std::abs(value_at(host.outputs[0], kS8, i) - value_at(off.outputs[0], kS8, i)));
        EXPECT_EQ(host.outputs, off.outputs) << "worst " << worst;
    }
}

// Refused by the translation, cleanly: a mean shift the cores do not have,
// and a gamma of one 16-bit value per column (the cores would read twice its
// size).
TEST(LayernormLegacyRefusals, ShiftsAndGammaTheCoresCannotTakeAreRefused)
{
    struct Case {
        const char *name;
        int8_t shift_m;
        bool gamma;
        const char *line;
    };
    const Case cases[] = {
        {"shift_m 16", 16, false, "Layernorm shift_m 16 of layer 0 is not one the accelerator has (18 or 23)"},
        {"host-form gamma", 18, true, "Layernorm gamma of layer 0 holds 128 bytes, the accelerator reads 256"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Layernorm_Offline r{};
        r.axis = 1, r.shift_m = c.shift_m, r.inv_m = 1024, r.scale_requant = 1, r.shift_requant = 3;
        RowModel m;
        m.layer_type = kLayerLayernorm;
        m.dims = {4, 64};
        m.in_type = m.out_type = kS8;
        m.record = record_bytes(r);
        if (c.gamma) m.gamma.assign(64, 256);
        testing::internal::CaptureStdout();
        const legacy_diff::Run off = legacy_diff::run_model(
            mw::write_model(legacy_diff::offload_form(row_model_desc(m))).bytes, {std::vector<uint8_t>(256, 1)});
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(off.result, 0);
        EXPECT_EQ(off.failed_call, "oru_init");
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
}

// The marks of a linked group belong to the adaptor's linking, not to the
// model. An offloaded softmax whose record carries the last-member mark
// (alone, or with the head mark) has the marks cleared at load: it runs on its
// own as an unlinked layer, registered and translated like the same model
// without the marks, and gives the same bytes.
TEST(LegacyGroupMarks, RecordMarksOfALinkedGroupAreClearedAtLoad)
{
    const SmCase &c = kSm[0];
    struct Case {
        const char *name;
        uint32_t marks;
    } cases[] = {
        {"last member", 0x20000000u},
        {"head", 0x10000000u},
        {"head and last member", 0x30000000u},
    };
    const mw::ModelDesc plain = legacy_diff::offload_form(row_model_desc(softmax_model(c)));
    ASSERT_EQ(plain.layers.size(), 1u);
    testing::internal::CaptureStdout();
    const legacy_diff::Run want = legacy_diff::run_model(mw::write_model(plain).bytes, {softmax_input(c)});
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(want.result, 0) << want.failed_call << log;
    ASSERT_EQ(want.offloaded, 1u);
    ASSERT_EQ(want.outputs.size(), 1u);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        mw::ModelDesc d = plain;
        d.layers[0].flags |= k.marks;
        testing::internal::CaptureStdout();
        const legacy_diff::Run run = legacy_diff::run_model(mw::write_model(d).bytes, {softmax_input(c)});
        log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(run.result, 0) << run.failed_call << log;
        EXPECT_EQ(run.offloaded, 1u);
        EXPECT_EQ(run.outputs, want.outputs);
    }
}

}  // namespace

// Softmax and layer-norm parameter points where the cores' fixed widths meet
// the host's arithmetic: each either gives the host's bytes on the legacy
// offload path or is refused while the model is prepared, with its line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "legacy_diff.h"
#include "legacy_exact.h"
#include "row_model.h"

namespace smln_exact {

using namespace smln;
using legacy_diff::Outcome;
using legacy_diff::sweep_seeds;
using legacy_diff::Tally;

// Host run and offload run of one row model.
Outcome run_pair(const RowModel &m, const std::vector<uint8_t> &in)
{
    return legacy_diff::run_pair(row_model_desc(m), {in});
}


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

RowModel softmax_rows(std::vector<int32_t> dims, uint32_t in_type, uint32_t out_type, uint16_t in_scale,
                      uint8_t in_shift, uint8_t in_q, uint8_t out_q, uint8_t out_shift)
{
    Softmax_Offline r{};
    r.exp_in_requant_scale = in_scale;
    r.exp_in_requant_shift = in_shift;
    r.exp_in_q = in_q;
    r.exp_out_q = out_q;
    r.mul_out_requant_scale = 1;
    r.mul_out_requant_shift = out_shift;
    r.axis = 1;
    RowModel m;
    m.dims = std::move(dims);
    m.in_type = in_type;
    m.out_type = out_type;
    m.record = record_bytes(r);
    return m;
}

RowModel layernorm_rows(std::vector<int32_t> dims, uint32_t type, int8_t shift_square, bool rms)
{
    const int32_t K = dims.back();
    Layernorm_Offline r{};
    r.axis = 1;
    r.shift_m = 18;
    r.shift_square = shift_square;
    r.inv_m = static_cast<uint16_t>((1u << 18) / static_cast<uint32_t>(K));
    r.scale_requant = 1;
    r.shift_requant = type == kS8 ? 10 : 6;
    r.norm_flags = rms ? 1 : 0;
    RowModel m;
    m.layer_type = kLayerLayernorm;
    m.dims = std::move(dims);
    m.in_type = m.out_type = type;
    m.record = record_bytes(r);
    return m;
}

// shift_square: the cores round the shifted squares, the host truncates
// them; 0 and 2 agree for every square (squares are 0 or 1 modulo 4), every
// other shift (a negative one included) is refused. Narrow rows make the
// variance small enough that one unit of a square shows in the output.
TEST(LayernormExact, ShiftSquareAgreesOrIsRefused)
{
    for (const int8_t shift : {0, 1, 2, 3, 4, 5, 6, 7, -1})
        for (const bool rms : {false, true}) {
            SCOPED_TRACE(testing::Message() << "shift_square " << int(shift) << (rms ? " rms" : ""));
            const RowModel m = layernorm_rows({64, 64}, kS8, shift, rms);
            const Outcome o = run_pair(m, random_input(64 * 64, kS8, 5 + shift, -48, 48));
            if (shift == 0 || shift == 2) {
                EXPECT_FALSE(o.refused) << o.log;
                EXPECT_EQ(o.differing, 0u);
            } else {
                EXPECT_TRUE(o.refused);
                EXPECT_NE(o.log.find("Layernorm shift_square " + std::to_string(shift)), std::string::npos) << o.log;
            }
        }
}

// The rounding the cores apply to a shifted square, against the layer's
// truncation, over every square of an s8 or s16 centred value: they differ
// for each shift but 0 and 2 (a worked check of the refusal's premise).
TEST(LayernormExact, RoundedAndTruncatedSquaresDifferForAllButShifts0And2)
{
    for (int s = 0; s <= 8; ++s) {
        bool differ = false;
        for (int64_t d = 0; d <= 65535 && !differ; ++d) {
            const int64_t sq = d * d;
            const int64_t rounded = s > 0 ? (sq + (int64_t(1) << (s - 1))) >> s : sq;
            differ = rounded != (sq >> s);
        }
        EXPECT_EQ(differ, s != 0 && s != 2) << "shift " << s;
    }
}

// Softmax: Q16 exponentials (1.0 is 65536) do not fit the 16-bit values
// between the jobs; a scale of 0x8000 or more is negative as the 16-bit
// factor both sides use and makes the exponentials exceed 1.0. Both are
// refused; the largest positive scale runs and agrees.
TEST(SoftmaxExact, Q16AndNegativeScalesAreRefused)
{
    struct Case {
        const char *name;
        uint32_t out_type;
        uint16_t in_scale;
        uint8_t in_shift, out_q, out_shift;
        const char *line;  // null: runs and agrees
    };
    const Case cases[] = {
        {"q16, s16 out", kS16, 512, 0, 16, 15, "Softmax exp_out_q 16"},
        {"q16, u8 out", kU8, 512, 0, 16, 23, "Softmax exp_out_q 16"},
        {"scale 0x8000", kU8, 0x8000, 16, 15, 22, "Softmax exp_in_requant_scale 0x8000"},
        {"scale 0xc000", kS16, 0xC000, 16, 15, 15, "Softmax exp_in_requant_scale 0xc000"},
        {"scale 0xffff", kU8, 0xFFFF, 16, 15, 22, "Softmax exp_in_requant_scale 0xffff"},
        {"scale 0x7fff", kS16, 0x7FFF, 16, 15, 15, nullptr},
        {"q15, s16 out", kS16, 512, 0, 15, 15, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RowModel m = softmax_rows({64, 64}, kS8, c.out_type, c.in_scale, c.in_shift, 13, c.out_q, c.out_shift);
        const Outcome o = run_pair(m, random_input(64 * 64, kS8, 9, -100, 100));
        if (c.line == nullptr) {
            EXPECT_FALSE(o.refused) << o.log;
            EXPECT_EQ(o.differing, 0u);
        } else {
            EXPECT_TRUE(o.refused);
            EXPECT_NE(o.log.find(c.line), std::string::npos) << o.log;
        }
    }
}

// Seeded sweep over what the translation takes: shapes that force row jobs,
// repeats and residual rows (and long rows), 8- and 16-bit data, every
// exponent Q and scale form; byte-identical or refused at load.
TEST(SoftmaxExact, SeededSweepIsIdenticalOrRefused)
{
    const int seeds = sweep_seeds(6);
    Tally t;
    for (int i = 0; i < seeds; ++i) {
        std::mt19937 g(static_cast<uint32_t>(0x50F7 + i));
        const bool wide = g() % 2 == 0;
        const int32_t K = static_cast<int32_t>(wide ? 8 * (2 + g() % 40) : 16 * (1 + g() % 24));
        const int32_t R = static_cast<int32_t>(1 + g() % 140);
        const uint8_t in_q = static_cast<uint8_t>(13 + g() % 16);
        const uint8_t out_q = static_cast<uint8_t>(10 + g() % 7);
        const uint8_t in_shift = static_cast<uint8_t>(4 * (g() % 5));
        uint16_t scale = static_cast<uint16_t>(g() % 8 == 0 ? 0x8000u + g() % 0x8000u : 1u + g() % 0x7FFFu);
        const uint32_t out_types[] = {kU8, kS8, kS16};
        const uint32_t out = out_types[g() % 3];
        const uint8_t out_shift = static_cast<uint8_t>(out == kS16 ? 14 + g() % 3 : 21 + g() % 3);
        RowModel m = softmax_rows({R, K}, wide ? kS16 : kS8, out, scale, in_shift, in_q, out_q, out_shift);
        SCOPED_TRACE(testing::Message() << "seed " << i << ": " << R << " x " << K << " Q" << int(in_q) << "/"
                                        << int(out_q) << " scale " << scale << " shift " << int(in_shift));
        const uint32_t n = static_cast<uint32_t>(R * K);
        const Outcome o = run_pair(m, wide ? random_input(n, kS16, i, -2000, 2000) : random_input(n, kS8, i, -100, 100));
        t.add(o);
        EXPECT_EQ(o.differing, 0u);
    }
    t.report("softmax");
}

TEST(LayernormExact, SeededSweepIsIdenticalOrRefused)
{
    const int seeds = sweep_seeds(6);
    Tally t;
    for (int i = 0; i < seeds; ++i) {
        std::mt19937 g(static_cast<uint32_t>(0x1A7E + i));
        const bool wide = g() % 2 == 0;
        // Two draws in a fixed order: the same seed gives the same shape in every build.
        const bool long_rows = g() % 4 == 0;
        const int32_t K = static_cast<int32_t>(16 * (1 + g() % (long_rows ? 80 : 16)));
        const int32_t R = static_cast<int32_t>(1 + g() % 110);
        const int8_t shift = static_cast<int8_t>(g() % 4 == 0 ? g() % 7 : 2 * (g() % 2));
        RowModel m = layernorm_rows({R, K}, wide ? kS16 : kS8, shift, g() % 3 == 0);
        Layernorm_Offline r{};
        std::memcpy(&r, m.record.data(), sizeof(r));
        if (g() % 2 == 0) {
            r.shift_m = 23;
            r.inv_m = static_cast<uint16_t>(std::min<uint32_t>(0xFFFFu, (1u << 23) / static_cast<uint32_t>(K)));
        }
        if (g() % 2 == 0) {
            r.shift_gamma = 8;
            m.gamma_pairs = true;
            for (int32_t k = 0; k < K; ++k) m.gamma.push_back(static_cast<int16_t>(128 + 32 * (k % 5)));
        }
        if (g() % 2 == 0)
            for (int32_t k = 0; k < K; ++k) m.beta.push_back((k % 4 - 2) * 64);
        m.record = record_bytes(r);
        SCOPED_TRACE(testing::Message() << "seed " << i << ": " << R << " x " << K << (wide ? " s16" : " s8")
                                        << " shift_square " << int(shift) << " shift_m " << int(r.shift_m)
                                        << (m.gamma.empty() ? "" : " gamma") << (m.beta.empty() ? "" : " beta"));
        const uint32_t n = static_cast<uint32_t>(R * K);
        // The host reads gamma as one value per column; the pairs are for the
        // accelerator only, so the host runs the plain form.
        RowModel host = m;
        host.gamma_pairs = false;
        const auto in = wide ? random_input(n, kS16, i, -3000, 3000) : random_input(n, kS8, i, -48, 48);
        Outcome o;
        {
            const legacy_diff::Run h = legacy_diff::run_model(mw::write_model(row_model_desc(host)).bytes, {in});
            EXPECT_EQ(h.result, 0) << h.failed_call;
            const legacy_diff::Run off = legacy_diff::run_offload(row_model_desc(m), {in}, &o.log);
            o.refused = off.result != 0;
            // Refused while the model is prepared (init, or apply where the
            // HAL completes a layer's node chain), before anything runs.
            if (o.refused) {
                EXPECT_TRUE(off.failed_call == "oru_init" || off.failed_call == "oru_apply") << off.failed_call;
            } else if (h.result == 0) {
                for (size_t j = 0; j < h.outputs[0].size(); ++j) o.differing += h.outputs[0][j] != off.outputs[0][j];
            }
        }
        t.add(o);
        EXPECT_EQ(o.differing, 0u);
    }
    t.report("layernorm");
}

}  // namespace smln_exact

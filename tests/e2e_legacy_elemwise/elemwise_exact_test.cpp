// Fused element-wise layers on the legacy offload path at the points where
// the node's fields meet the host's arithmetic: requantisation shifts outside
// the 5-bit field, second operands broadcast along rows or columns, and a
// seeded sweep; each case gives the host's bytes or is refused at load.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "elemwise_models.h"
#include "legacy_exact.h"

namespace elemwise_models::exact {

using legacy_diff::Outcome;
using legacy_diff::sweep_seeds;
using legacy_diff::Tally;

Outcome run_pair(const Case &c)
{
    const Model m = make_model(c);
    return legacy_diff::run_pair(m.desc, m.inputs);
}

// The output bytes of a MUL case of the sweep (8- or 16-bit operands of one
// type; a full, scalar, row or column second operand; an optional bias of 16
// columns; no activation, the ReLU form or the linear program), written apart
// from both sides: the products shifted by cu_out_r_shift truncated (the
// host) or rounded half up (the cores), then the same post-processing.
std::vector<uint8_t> mul_reference(const Case &c, const Model &m, bool rounded)
{
    const mw::ModelDesc &d = m.desc;
    const mw::LayerSpec &l = d.layers[0];
    const uint32_t eb = bytes_of(c.a_type), n = count_of(c.dims);
    const uint32_t cols = static_cast<uint32_t>(c.dims.back());
    const uint8_t *a = m.inputs[0].data();
    const uint8_t *b = c.b_constant ? d.tensor_data.data() + d.tensors[l.inputs[1]].mem_offset : m.inputs[1].data();
    const uint8_t *bias = l.inputs[2] >= 0 ? d.tensor_data.data() + d.tensors[l.inputs[2]].mem_offset : nullptr;
    const auto round_shift = [](int64_t v, int s) { return s > 0 ? (v + (int64_t{1} << (s - 1))) >> s : v << -s; };
    const int64_t lo = c.out_type == S8 ? -128 : -32768, hi = c.out_type == S8 ? 127 : 32767;
    std::vector<uint8_t> out(n * bytes_of(c.out_type));
    for (uint32_t i = 0; i < n; ++i) {
        // A second operand of one value (a scalar, or a [1, 1] row or
        // column) is that value everywhere; a row repeats for every row, a
        // column holds one value per row.
        uint32_t bi = i;
        const bool one_value = c.scalar_b || (c.b_shape.size() == 2 && c.b_shape[0] == 1 && c.b_shape[1] == 1);
        if (one_value) bi = 0;
        else if (c.b_shape.size() == 2 && c.b_shape[0] == 1) bi = i % cols;
        else if (c.b_shape.size() == 2 && c.b_shape[1] == 1) bi = i / cols;
        const int64_t prod = signed_elem(a + i * eb, eb) * signed_elem(b + bi * eb, eb);
        int64_t acc = rounded ? round_shift(prod, c.cu_shift) : prod >> c.cu_shift;
        if (bias != nullptr) {
            int32_t v;
            std::memcpy(&v, bias + 4 * (i % 16), 4);
            acc = std::clamp<int64_t>(acc + v, INT32_MIN, INT32_MAX);
        }
        if (c.out_type == S32) {
            const int32_t v = static_cast<int32_t>(acc);
            std::memcpy(out.data() + 4 * i, &v, 4);
            continue;
        }
        int64_t scale = c.quant_scale, offset = c.quant_offset;
        if (c.act == RELU && acc < 0) scale = 0, offset = 0;
        if (c.act == LINPROG && acc < -1000) scale = c.quant_scale / 4, offset = -3;
        if (c.act == LINPROG && acc > 3000) scale = c.quant_scale * 2, offset = 5;
        const int64_t y = std::clamp<int64_t>(round_shift(acc * scale, c.quant_shift) + offset, lo, hi);
        std::memcpy(out.data() + i * bytes_of(c.out_type), &y, bytes_of(c.out_type));
    }
    return out;
}

// The requantisation shift of a node is a 5-bit field; the host shifts by the
// layer's value (a negative one to the left). Shifts the field cannot hold are
// refused, for the quantisation block and for the linear segments alike.
TEST(ElemwiseExact, ShiftsOutsideTheFieldAreRefused)
{
    struct Refusal {
        int8_t shift;
        Act act;
        const char *line;  // null: runs and agrees
    };
    const Refusal cases[] = {
        {-5, NONE, "quantisation shift -5 outside 0..31"},
        {-4, NONE, "quantisation shift -4 outside 0..31"},
        {40, NONE, "quantisation shift 40 outside 0..31"},
        {127, NONE, "quantisation shift 127 outside 0..31"},
        {-4, LINPROG, "linear activation shift -4 outside 0..31"},
        {40, RELU, "linear activation shift 40 outside 0..31"},
        {1, NONE, nullptr},
        {2, LINPROG, nullptr},
    };
    for (const Refusal &r : cases) {
        SCOPED_TRACE(testing::Message() << "shift " << int(r.shift) << " act " << r.act);
        Case c{"shift", ADD, S16, S16, S8, {4, 64}};
        c.act = r.act;
        c.quant_shift = r.shift;
        c.quant_scale = 1;
        const Outcome o = run_pair(c);
        if (r.line == nullptr) {
            EXPECT_FALSE(o.refused) << o.log;
            EXPECT_EQ(o.differing, 0u);
        } else {
            EXPECT_TRUE(o.refused);
            EXPECT_NE(o.log.find(r.line), std::string::npos) << o.log;
        }
    }
}

// A second operand of one row (1 x K) or one column (R x 1), constant or a
// model input: the host reads it through its broadcast strides, the node
// repeats it along the rows or the columns, at the tensors' real row strides.
// A 1-D [K] operand, and rows that are not whole 16-byte lines, are refused at
// load: the element-wise configuration has no form for them.
TEST(ElemwiseExact, BroadcastSecondOperandsGiveTheHostBytes)
{
    struct Point {
        const char *name;
        Kind kind;
        std::vector<int32_t> dims, b_shape;
        bool b_constant;
        bool refused;
    };
    const Point points[] = {
        {"add row", ADD, {8, 64}, {1, 64}, true, false},
        {"add column", ADD, {8, 64}, {8, 1}, true, false},
        {"mul row, model input", MUL, {6, 48}, {1, 48}, false, false},
        {"max column, model input", MAX, {6, 48}, {6, 1}, false, false},
        {"sub 1-D row of a rank-3 tensor", SUB, {2, 5, 32}, {32}, true, true},
        // Rows of 243 16-bit values (486 bytes, not whole 16-byte lines): the
        // node reads and writes whole lines, so the layer is refused.
        {"add row of 243", ADD, {4, 243}, {1, 243}, true, true},
    };
    for (const Point &p : points) {
        SCOPED_TRACE(p.name);
        Case c{p.name, p.kind, S16, S16, S32, p.dims};
        c.b_shape = p.b_shape;
        c.b_constant = p.b_constant;
        const Outcome o = run_pair(c);
        EXPECT_EQ(o.refused, p.refused) << o.log;
        if (!o.refused) {
            EXPECT_EQ(o.differing, 0u);
        }
    }
}

// A MUL shift outside the node's 5-bit field is refused at load with the
// layer's own value, not the field's wrap (-1 is not 31).
TEST(ElemwiseExact, MulShiftOutsideTheFieldIsNamedAsGiven)
{
    for (const int8_t cu : {int8_t(-1), int8_t(-16), int8_t(33)}) {
        SCOPED_TRACE(int(cu));
        Case c{"mul shift", MUL, S16, S16, S32, {4, 64}};
        c.cu_shift = cu;
        const Outcome o = run_pair(c);
        EXPECT_TRUE(o.refused);
        EXPECT_FALSE(o.refused_late) << o.log;
        EXPECT_NE(o.log.find("MUL cu_out_r_shift " + std::to_string(cu) + " is not one"), std::string::npos) << o.log;
        EXPECT_EQ(o.log.find("Invalid cu_shift"), std::string::npos) << o.log;
    }
}

// s16 operands of the same shape into an s8 output: rows of every length,
// one to three dims. Each case gives the host's bytes or is refused at
// load; at apply only by the reach of the planned nodes, with its line.
TEST(ElemwiseExact, S16IntoS8FullOperandIsExactOrRefusedAtInit)
{
    const int seeds = sweep_seeds(16);
    Tally t;
    const Kind kinds[] = {ADD, SUB, MUL, MIN, MAX};
    for (int i = 0; i < seeds; ++i) {
        std::mt19937 g(0x516E8u + static_cast<uint32_t>(i) * 17u);
        Case c;
        c.name = "s16 into s8";
        c.kind = kinds[g() % 5];
        c.a_type = c.b_type = S16;
        c.out_type = S8;
        const uint32_t rank = 1 + g() % 3;
        for (uint32_t k = 0; k < rank; ++k) c.dims.push_back(static_cast<int32_t>(1 + g() % (k + 1 == rank ? 200 : 9)));
        c.b_constant = g() % 2 == 0;
        c.quant_scale = static_cast<int16_t>(1 + g() % 7);
        c.quant_shift = static_cast<int8_t>(c.kind == MUL ? 22 + g() % 3 : 9 + g() % 3);
        c.seed = i;
        SCOPED_TRACE(testing::Message() << "seed " << i << ": kind " << c.kind << " elems " << count_of(c.dims)
                                        << " last dim " << c.dims.back() << " rank " << rank);
        const Outcome o = run_pair(c);
        t.add(o);
        if (o.refused_late) {
            EXPECT_NE(o.log.find("ERR Layer 0: node "), std::string::npos) << o.log;
        }
        EXPECT_EQ(o.differing, 0u);
    }
    t.report("elemwise s16 into s8, full second operand");
}

// The rounded-product MUL reference over second operands of every form,
// the [1, 1] ones (a row or a column of one row) included: each side gives
// its own reference's bytes.
TEST(ElemwiseExact, MulReferenceCoversEverySecondOperandForm)
{
    struct Form {
        int32_t rows, cols;
        std::vector<int32_t> b_shape;
        bool scalar;
    };
    const Form forms[] = {{1, 40, {1, 1}, false}, {5, 1, {1, 1}, false}, {1, 40, {}, true},
                          {6, 40, {1, 40}, false}, {6, 40, {6, 1}, false}, {6, 40, {}, false}};
    int seed = 0;
    for (const Form &f : forms) {
        Case c{"mul form", MUL, S8, S8, S16, {f.rows, f.cols}};
        c.b_shape = f.b_shape;
        c.scalar_b = f.scalar;
        c.b_constant = true;
        c.cu_shift = 7;
        c.quant_scale = 3;
        c.quant_shift = 2;
        c.seed = ++seed;
        SCOPED_TRACE(testing::Message() << f.rows << " x " << f.cols << " b " << f.b_shape.size() << " dims"
                                        << (f.scalar ? " scalar" : ""));
        const Model m = make_model(c);
        const Outcome o = legacy_diff::run_pair(m.desc, m.inputs);
        if (!o.host.empty()) {
            EXPECT_EQ(o.host, mul_reference(c, m, false)) << "host";
        }
        if (!o.offload.empty()) {
            EXPECT_EQ(o.offload, mul_reference(c, m, true)) << "cores";
        }
        EXPECT_FALSE(o.host.empty());
    }
}

// Seeded sweep over what the translation takes: every kind, 8- and 16-bit
// operands and outputs (32-bit sums), full, scalar and broadcast second
// operands, constant or model inputs, bias, the linear activations, shifts
// in and out of the field, shapes that split into column tiles and repeats.
TEST(ElemwiseExact, SeededSweepIsIdenticalOrRefused)
{
    const int seeds = sweep_seeds(8);
    Tally t;
    int by_design = 0;
    const Kind kinds[] = {ADD, SUB, MUL, MIN, MAX};
    for (int i = 0; i < seeds; ++i) {
        std::mt19937 g(0xE1E3u + static_cast<uint32_t>(i));
        Case c;
        c.name = "sweep";
        c.kind = kinds[g() % 5];
        c.a_type = c.b_type = (g() & 1) ? S8 : S16;
        const uint32_t outs[] = {S8, S16, S32};
        c.out_type = outs[g() % 3];
        c.bias = c.out_type != S32 && g() % 4 == 0;
        const int32_t rows = static_cast<int32_t>(1 + g() % 60);
        // Two draws in a fixed order: the same seed gives the same shape in every build.
        const bool wide = g() % 4 == 0;
        const int32_t cols = static_cast<int32_t>(1 + g() % (wide ? 3000 : 300));
        c.dims = c.bias ? std::vector<int32_t>{rows, 1 + cols % 7, 16} : std::vector<int32_t>{rows, cols};
        const uint32_t form = g() % 6;
        c.scalar_b = !c.bias && form == 0;
        if (!c.bias && form == 1) c.b_shape = {1, cols};
        if (!c.bias && form == 2) c.b_shape = {rows, 1};
        c.b_constant = c.scalar_b || g() % 3 != 0;
        c.act = c.out_type == S32 ? NONE : static_cast<Act>(g() % 3);
        if (c.kind == MUL) c.cu_shift = static_cast<int8_t>(c.a_type == S16 ? 15 : 7) * static_cast<int8_t>(g() % 2);
        const int in_bits = c.a_type == S16 ? 16 : 8, out_bits = c.out_type == S16 ? 16 : 8;
        const int acc_bits = c.kind == MUL ? 2 * in_bits - 1 - c.cu_shift : in_bits + 1;
        c.quant_scale = static_cast<int16_t>(1 + g() % 7);
        c.quant_shift = static_cast<int8_t>(std::max(0, acc_bits - out_bits + 1 + static_cast<int>(g() % 3)));
        if (g() % 6 == 0) c.quant_shift = static_cast<int8_t>(g() % 2 ? -1 - static_cast<int>(g() % 6) : 32 + g() % 60);
        c.quant_offset = static_cast<int16_t>(static_cast<int>(g() % 9) - 4);
        c.seed = i;
        SCOPED_TRACE(testing::Message() << "seed " << i << ": kind " << c.kind << " " << rows << " x " << cols
                                        << " types " << c.a_type << "/" << c.out_type << " form " << form
                                        << (c.b_constant ? "" : " model-input b") << " act " << c.act << " shift "
                                        << int(c.quant_shift) << " cu " << int(c.cu_shift));
        const Model m = make_model(c);
        const Outcome o = legacy_diff::run_pair(m.desc, m.inputs);
        t.add(o);
        // Products shifted by cu_out_r_shift round on the cores and truncate
        // on the host by design: each side is checked against its own
        // reference, and the differences are counted.
        if (c.kind == MUL && c.cu_shift != 0) {
            if (o.differing != 0) ++by_design;
            // The reference models the shifts the nodes hold (0..31): the
            // host side is checked where the offload ran too.
            if (!o.host.empty() && !o.refused) {
                EXPECT_EQ(o.host, mul_reference(c, m, false)) << "host";
            }
            if (!o.offload.empty()) {
                EXPECT_EQ(o.offload, mul_reference(c, m, true)) << "cores";
            }
        } else {
            EXPECT_EQ(o.differing, 0u);
        }
    }
    t.report("elemwise");
    std::printf("  of the differing, %d by design (rounded products)\n", by_design);
}

}  // namespace elemwise_models::exact

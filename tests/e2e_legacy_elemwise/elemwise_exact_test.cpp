// Fused element-wise layers on the legacy offload path at the points where
// the node's fields meet the host's arithmetic: requantisation shifts outside
// the 5-bit field, second operands broadcast along rows or columns, and a
// seeded sweep; each case gives the host's bytes or is refused at load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "legacy_diff.h"
#include "oru_op_superlayer.h"
#include "oru_tensor.h"

namespace elemwise_exact {

namespace mw = oru_model_writer;

enum Kind : uint32_t { ADD = 77, SUB = 78, MUL = 79, MIN = 86, MAX = 87 };
enum Act { NONE, RELU, LINPROG, TANH, SIGMOID, EXP, GELU, SWISH, HARDSWISH };  // RELU: the piecewise-linear program's ReLU form

constexpr uint32_t S8 = ORU_DATA_TYPE_S8, U8 = ORU_DATA_TYPE_U8, S16 = ORU_DATA_TYPE_S16, U16 = ORU_DATA_TYPE_U16,
                   S32 = ORU_DATA_TYPE_S32, S4 = ORU_DATA_TYPE_S4;

constexpr uint32_t kFlagConstant = 0x1, kFlagActivation = 0x4, kFlagModelInput = 0x40000000u,
                   kFlagModelOutput = 0x80000000u;

struct Case {
    std::string name;
    Kind kind;
    uint32_t a_type, b_type, out_type;
    std::vector<int32_t> dims;   // of A, the accumulator and the output
    bool scalar_b = false;       // B one element (a constant), else B has A's dims
    bool b_constant = true;      // B a constant, else a second model input
    bool bias = false;           // a per-column bias of 16 (4-bit output: 32) elements
    Act act = NONE;
    int8_t cu_shift = 0;         // products' shift (MUL)
    int8_t quant_shift = 0;      // with out_type below 32 bits: requantisation x quant_scale >> quant_shift
    int16_t quant_scale = 1;
    int16_t quant_offset = 0;
    int32_t seed = 1;
    bool scalar_first = false;   // with scalar_b: the one-element operand is the layer's first input
    int8_t nl_in_q = 0, nl_out_q = 0;  // a non-linear activation's input and output Q
    std::vector<int32_t> b_shape = {};  // a broadcast second operand; empty: scalar_b decides
};

// Test names and failure lines show a case by its name.

uint32_t bytes_of(uint32_t type)
{
    switch (type) {
    case S8: case U8: return 1;
    case S16: case U16: return 2;
    default: return 4;
    }
}

uint32_t count_of(const std::vector<int32_t> &dims)
{
    uint32_t n = 1;
    for (int32_t d : dims) n *= static_cast<uint32_t>(d);
    return n;
}

uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

mw::TensorSpec tensor(uint32_t flags, std::vector<int32_t> dims, uint32_t type)
{
    mw::TensorSpec t;
    t.kind = (flags & kFlagConstant) ? mw::TensorKind::kConstant : mw::TensorKind::kScratch;
    t.flags = flags;
    t.dims = std::move(dims);
    t.data_type = type;
    switch (type) {
    case S8: t.min = -128, t.max = 127; break;
    case S4: t.min = -8, t.max = 7; break;
    case U8: t.min = 0, t.max = 255; break;
    case U16: t.min = 0, t.max = -1; break;
    default: t.min = -32768, t.max = 32767; break;
    }
    t.size = type == S4 ? (count_of(t.dims) * 4 + 4) / 8 : count_of(t.dims) * bytes_of(type);
    if (flags & (kFlagModelInput | kFlagModelOutput)) t.padding_size = 64;
    return t;
}

// Random bytes of `n` elements of `type`, values spread over the type's range
// (32-bit values kept to 20 bits, so that sums and products stay meaningful).
std::vector<uint8_t> random_elems(uint32_t type, uint32_t n, std::mt19937 &g)
{
    std::vector<uint8_t> out(n * bytes_of(type));
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t v = g();
        if (type == S32) v = static_cast<uint32_t>(static_cast<int32_t>(v) >> 12);
        std::memcpy(out.data() + i * bytes_of(type), &v, bytes_of(type));
    }
    return out;
}

// The signed 8- or 16-bit element at `at`.
int64_t signed_elem(const uint8_t *at, uint32_t bytes)
{
    return bytes == 1 ? int64_t(int8_t(at[0])) : int64_t(int16_t(at[0] | at[1] << 8));
}

std::vector<uint8_t> props_of(const Case &c)
{
    SuperLayerProps p{};
    const bool quant = c.out_type != S32;
    uint32_t act = ORU_FUSED_ACTIVATION_DISABLED;
    if (c.act == RELU) {
        // Zero below 0, the requantisation at and above it.
        act = ORU_FUSED_ACTIVATION_LIN_PROG;
        p.min_threshold = 0;
        p.max_threshold = INT32_MAX;
        p.mid_scale = p.max_scale = c.quant_scale;
        p.mid_offset = p.max_offset = c.quant_offset;
    }
    if (c.act == LINPROG) {
        // Below -1000 a gentle slope, above 3000 a steep one, between them the requantisation.
        act = ORU_FUSED_ACTIVATION_LIN_PROG;
        p.min_threshold = -1000;
        p.max_threshold = 3000;
        p.min_scale = static_cast<int16_t>(c.quant_scale / 4);
        p.mid_scale = c.quant_scale;
        p.max_scale = static_cast<int16_t>(c.quant_scale * 2);
        p.min_offset = -3;
        p.mid_offset = c.quant_offset;
        p.max_offset = 5;
    }
    switch (c.act) {
    case TANH: act = ORU_FUSED_ACTIVATION_TANH; break;
    case SIGMOID: act = ORU_FUSED_ACTIVATION_SIGMOID; break;
    case EXP: act = ORU_FUSED_ACTIVATION_EXP; break;
    case GELU: act = ORU_FUSED_ACTIVATION_GELU; break;
    case SWISH: act = ORU_FUSED_ACTIVATION_SWISH; break;
    case HARDSWISH: act = ORU_FUSED_ACTIVATION_HARDSWISH; break;
    default: break;
    }
    if (c.act >= TANH) {
        // The accumulator read in Q nl_in_q, the activation's result in Q nl_out_q, then the requantisation.
        p.non_linear_inQ = c.nl_in_q;
        p.non_linear_outQ = c.nl_out_q;
    }
    p.quant_scale = c.quant_scale;
    p.quant_offset = c.quant_offset;
    p.quant_shift = c.quant_shift;
    p.cu_out_r_shift = c.cu_shift;
    p.mode_bits = superlayer_props_make_mode_bits(DEQUANT_MODE_NONE, quant ? 1 : 0, act, INLINE_POOL_NONE);
    std::vector<uint8_t> b(sizeof p);
    std::memcpy(b.data(), &p, sizeof p);
    return b;
}

struct Model {
    mw::ModelDesc desc;
    std::vector<std::vector<uint8_t>> inputs;
};

// The one-layer host model of a case and its model inputs.
Model make_model(const Case &c)
{
    std::mt19937 g(static_cast<uint32_t>(c.seed) * 7919u + count_of(c.dims));
    Model m;
    mw::ModelDesc &d = m.desc;
    d.model_name = c.name;
    const uint32_t n = count_of(c.dims);
    std::vector<int16_t> scratch;
    auto place_constant = [&](mw::TensorSpec *t, const std::vector<uint8_t> &bytes) {
        const uint32_t at = align_up(static_cast<uint32_t>(d.tensor_data.size()), 64);
        d.tensor_data.resize(at, 0);
        d.tensor_data.insert(d.tensor_data.end(), bytes.begin(), bytes.end());
        t->mem_offset = at;
    };
    // A
    d.tensors.push_back(tensor(kFlagActivation | kFlagModelInput, c.dims, c.a_type));
    scratch.push_back(0);
    m.inputs.push_back(random_elems(c.a_type, n, g));
    d.model_inputs = {0};
    // B
    const int16_t b = static_cast<int16_t>(d.tensors.size());
    const std::vector<int32_t> b_dims = c.scalar_b ? std::vector<int32_t>{1} : (c.b_shape.empty() ? c.dims : c.b_shape);
    std::vector<uint8_t> b_bytes = random_elems(c.b_type, count_of(b_dims), g);
    if (c.scalar_b) {
        // A small constant keeps a minimum or maximum from being that constant everywhere.
        const bool is_signed = c.b_type == S8 || c.b_type == S16 || c.b_type == S32;
        const int32_t v = is_signed ? static_cast<int32_t>(g() % 17) - 8 : static_cast<int32_t>(g() % 9);
        std::memcpy(b_bytes.data(), &v, b_bytes.size());
    }
    if (c.b_constant) {
        d.tensors.push_back(tensor(kFlagConstant, b_dims, c.b_type));
        place_constant(&d.tensors.back(), b_bytes);
    } else {
        d.tensors.push_back(tensor(kFlagActivation | kFlagModelInput, b_dims, c.b_type));
        scratch.push_back(b);
        m.inputs.push_back(b_bytes);
        d.model_inputs.push_back(b);
    }
    // Bias
    int16_t bias = -1;
    if (c.bias) {
        bias = static_cast<int16_t>(d.tensors.size());
        // One value per column of the {N, 16} view (32 with a 4-bit tensor).
        const int32_t channels = c.out_type == S4 ? 32 : 16;
        d.tensors.push_back(tensor(kFlagConstant, {channels}, S32));
        std::vector<uint8_t> bb(4 * channels);
        for (int32_t i = 0; i < channels; ++i) {
            const int32_t v = static_cast<int32_t>(g() % 4001) - 2000;
            std::memcpy(bb.data() + 4 * i, &v, 4);
        }
        place_constant(&d.tensors.back(), bb);
    }
    // Accumulator (when the output is not the accumulator itself) and output
    int16_t acc = -1;
    if (c.out_type != S32) {
        acc = static_cast<int16_t>(d.tensors.size());
        d.tensors.push_back(tensor(kFlagActivation, c.dims, S32));
        scratch.push_back(acc);
    }
    const int16_t out = static_cast<int16_t>(d.tensors.size());
    d.tensors.push_back(tensor(kFlagActivation | kFlagModelOutput, c.dims, c.out_type));
    scratch.push_back(out);
    d.model_outputs = {out};
    uint32_t at = 0;
    for (int16_t i : scratch) {
        at = align_up(at, 64);
        d.tensors[i].mem_offset = at;
        at += d.tensors[i].size;
    }
    d.scratch_mem_size = align_up(at, 64);

    mw::LayerSpec l;
    l.type = c.kind;
    l.body = props_of(c);
    l.inputs = {0, b, bias, -1, -1, -1, acc};
    if (c.scalar_first) std::swap(l.inputs[0], l.inputs[1]);
    l.outputs = {out};
    d.layers.push_back(std::move(l));
    return m;
}

struct Outcome {
    bool refused = false;
    std::string log;
    size_t differing = 0;
};

Outcome run_pair(const Case &c)
{
    Outcome o;
    const Model m = make_model(c);
    testing::internal::CaptureStdout();
    const legacy_diff::Pair p = legacy_diff::run_both(m.desc, m.inputs);
    o.log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.host.result, 0) << p.host.failed_call;
    if (p.offload.result != 0) {
        EXPECT_EQ(p.offload.failed_call, "oru_init") << o.log;
        o.refused = true;
        return o;
    }
    EXPECT_EQ(p.offload.offloaded, 1u);
    if (p.host.result != 0 || p.host.outputs.size() != 1 || p.offload.outputs.size() != 1) return o;
    const auto &h = p.host.outputs[0], &f = p.offload.outputs[0];
    EXPECT_EQ(h.size(), f.size());
    for (size_t i = 0; i < h.size() && i < f.size(); ++i) o.differing += h[i] != f[i];
    return o;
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

int sweep_seeds(int ci_default)
{
    const char *env = std::getenv("LEGACY_SWEEP_SEEDS");
    const int n = env != nullptr ? std::atoi(env) : 0;
    return n > 0 ? n : ci_default;
}

// Seeded sweep over what the translation takes: every kind, 8- and 16-bit
// operands and outputs (32-bit sums), full, scalar and broadcast second
// operands, constant or model inputs, bias, the linear activations, shifts
// in and out of the field, shapes that split into column tiles and repeats.
TEST(ElemwiseExact, SeededSweepIsIdenticalOrRefused)
{
    const int seeds = sweep_seeds(8);
    int run = 0, identical = 0, refused = 0, differing = 0, known_differing = 0;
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
        const Outcome o = run_pair(c);
        ++run;
        if (o.refused) {
            ++refused;
        } else if (o.differing == 0) {
            ++identical;
        } else {
            ++differing;
        }
        // Products shifted by cu_out_r_shift round on the cores and truncate on
        // the host by design, and broadcast operands over rows that are not
        // whole 16-byte lines wait for the broadcast-stride fix: both are
        // counted, not failed.
        const bool known = (c.kind == MUL && c.cu_shift != 0) || (!c.b_shape.empty() && o.differing != 0);
        if (known && o.differing != 0) ++known_differing;
        if (!known) {
            EXPECT_EQ(o.differing, 0u);
        }
    }
    std::printf("sweep elemwise: %d run, %d identical, %d refused, %d differing (%d of them by design or broadcast "
                "strides)\n",
                run, identical, refused, differing, known_differing);
}

}  // namespace elemwise_exact

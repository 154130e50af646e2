// Element-wise layers whose operands store their elements in another order
// than their dims (a [R, C] tensor of dims form 0x34210 holds column after
// column) on the legacy path. The host walks every tensor by its dims form;
// the cores walk the operands and the output together, element by element,
// and a broadcast operand by rows of the last dim. (The host's flat walk,
// without broadcasting, also takes full operands only in the output's order.) A layer whose operands
// the cores would take in another order than the host is refused when the
// model is loaded, with a line naming the tensor; one they walk in step (all
// in one order, without broadcasting) runs and gives the bytes of a
// reference that places each element by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "legacy_diff.h"
#include "oru_op_superlayer.h"
#include "oru_tensor.h"

namespace operand_order_legacy {

namespace mw = oru_model_writer;

constexpr uint32_t kConstant = 0x1, kActivation = 0x4, kModelIn = 0x40000000u, kModelOut = 0x80000000u;
constexpr uint32_t kRows = 0x43210;  // element (r, c) at r * C + c
constexpr uint32_t kCols = 0x34210;  // element (r, c) at c * R + r
enum Kind : uint32_t { ADD = 77, SUB = 78, MUL = 79, MIN = 86, MAX = 87 };

const char *const kOtherOrder = "stores its elements in another order than its output";
const char *const kOutOfDimsOrder = "stores its elements out of its dims' order";

struct Operand {
    std::vector<int32_t> dims;  // [R, C], [1, C], or [1] (one value)
    uint32_t form;
};

struct Case {
    const char *name;
    Kind kind;
    int32_t R, C;               // of the first input and the output
    uint32_t a_form, out_form;
    Operand b;
    const char *refusal;        // nullptr: runs with the reference's bytes
    const char *tensor;         // the tensor the refusal names
    bool host_refuses = false;  // the host's flat walk too takes full operands in one order only
};

uint32_t count(const std::vector<int32_t> &dims)
{
    uint32_t n = 1;
    for (int32_t d : dims) n *= static_cast<uint32_t>(d);
    return n;
}

// Byte position (in elements) of element (r, c) of a [R, C] tensor of the form.
uint32_t at(uint32_t form, int32_t R, int32_t C, int32_t r, int32_t c)
{
    return static_cast<uint32_t>(form == kCols ? c * R + r : r * C + c);
}

struct Model {
    mw::ModelDesc d;
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<uint8_t> b_bytes;
};

// A (s8 model input) op B (s8 constant) into an s32 output: the output is
// the accumulator, so its bytes are the sums, products or extremes alone.
Model make_model(const Case &c, uint32_t seed)
{
    std::mt19937 g(seed);
    auto values = [&](uint32_t n) {
        std::vector<uint8_t> v(n);
        for (uint8_t &x : v) x = static_cast<uint8_t>(static_cast<int8_t>(static_cast<int32_t>(g() % 201) - 100));
        return v;
    };
    Model m;
    auto add = [&](uint32_t flags, const std::vector<int32_t> &dims, uint32_t form, uint32_t type) {
        mw::TensorSpec t;
        t.kind = (flags & kConstant) ? mw::TensorKind::kConstant : mw::TensorKind::kScratch;
        t.flags = flags;
        t.dims = dims;
        t.dims_form = form;
        t.data_type = type;
        t.min = type == ORU_DATA_TYPE_S8 ? -128 : -32768;
        t.max = type == ORU_DATA_TYPE_S8 ? 127 : 32767;
        t.size = count(dims) * (type == ORU_DATA_TYPE_S8 ? 1 : 4);
        if (flags & (kModelIn | kModelOut)) t.padding_size = 64;
        if (flags & kConstant) {
            t.mem_offset = (static_cast<uint32_t>(m.d.tensor_data.size()) + 63) / 64 * 64;
            m.b_bytes = values(count(dims));
            m.d.tensor_data.resize(t.mem_offset, 0);
            m.d.tensor_data.insert(m.d.tensor_data.end(), m.b_bytes.begin(), m.b_bytes.end());
        } else {
            t.mem_offset = (m.d.scratch_mem_size + 63) / 64 * 64;
            m.d.scratch_mem_size = (t.mem_offset + t.size + 63) / 64 * 64;
        }
        m.d.tensors.push_back(t);
        const auto i = static_cast<int16_t>(m.d.tensors.size() - 1);
        if (flags & kModelIn) m.d.model_inputs.push_back(i), m.inputs.push_back(values(count(dims)));
        if (flags & kModelOut) m.d.model_outputs.push_back(i);
        return i;
    };
    const int16_t a = add(kActivation | kModelIn, {c.R, c.C}, c.a_form, ORU_DATA_TYPE_S8);
    const int16_t b = add(kConstant, c.b.dims, c.b.form, ORU_DATA_TYPE_S8);
    const int16_t out = add(kActivation | kModelOut, {c.R, c.C}, c.out_form, ORU_DATA_TYPE_S32);
    SuperLayerProps p{};
    p.quant_scale = 1;
    p.mode_bits = superlayer_props_make_mode_bits(DEQUANT_MODE_NONE, 0, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_NONE);
    mw::LayerSpec l;
    l.type = c.kind;
    l.body.resize(sizeof p);
    std::memcpy(l.body.data(), &p, sizeof p);
    l.inputs = {a, b, -1, -1, -1, -1, -1};
    l.outputs = {out};
    m.d.layers.push_back(std::move(l));
    return m;
}

// The output bytes, each element placed and computed by hand.
std::vector<uint8_t> reference(const Case &c, const Model &m)
{
    const std::vector<uint8_t> &a = m.inputs[0];
    std::vector<uint8_t> out(4u * static_cast<uint32_t>(c.R * c.C));
    for (int32_t r = 0; r < c.R; ++r) {
        for (int32_t k = 0; k < c.C; ++k) {
            const int32_t x = static_cast<int8_t>(a[at(c.a_form, c.R, c.C, r, k)]);
            uint32_t bi = 0;  // one value
            if (c.b.dims.size() == 2) {
                const int32_t br = c.b.dims[0] == 1 ? 0 : r, bc = c.b.dims[1] == 1 ? 0 : k;
                bi = at(c.b.form, c.b.dims[0], c.b.dims[1], br, bc);
            }
            const int32_t y = static_cast<int8_t>(m.b_bytes[bi]);
            int32_t v = 0;
            switch (c.kind) {
            case ADD: v = x + y; break;
            case SUB: v = x - y; break;
            case MUL: v = x * y; break;
            case MIN: v = std::min(x, y); break;
            case MAX: v = std::max(x, y); break;
            }
            std::memcpy(out.data() + 4u * at(c.out_form, c.R, c.C, r, k), &v, 4);
        }
    }
    return out;
}

TEST(ElemwiseLegacyOperandOrder, OperandsTheCoresWalkInAnotherOrderAreRefusedAtLoad)
{
    const std::vector<Case> cases = {
        // A stored by columns, B one row for every row (the fuzz finding's form): every kind.
        {"add A by columns, B [1,32]", ADD, 4, 32, kCols, kRows, {{1, 32}, kRows}, kOutOfDimsOrder, "first input"},
        {"sub A by columns, B [1,32]", SUB, 4, 32, kCols, kRows, {{1, 32}, kRows}, kOutOfDimsOrder, "first input"},
        {"mul A by columns, B [1,32]", MUL, 4, 32, kCols, kRows, {{1, 32}, kRows}, kOutOfDimsOrder, "first input"},
        {"min A by columns, B [1,32]", MIN, 4, 32, kCols, kRows, {{1, 32}, kRows}, kOutOfDimsOrder, "first input"},
        {"max A by columns, B [1,32]", MAX, 4, 32, kCols, kRows, {{1, 32}, kRows}, kOutOfDimsOrder, "first input"},
        // One value per row, A by columns.
        {"sub A by columns, B [4,1]", SUB, 4, 32, kCols, kRows, {{4, 1}, kRows}, kOutOfDimsOrder, "first input"},
        // A and the output in one order by columns: a broadcast row still meets the rows in dims order.
        {"sub A and output by columns, B [1,32]", SUB, 4, 32, kCols, kCols, {{1, 32}, kRows}, kOutOfDimsOrder,
         "first input"},
        // Full operands: each in the output's order.
        {"sub A by columns, B full by rows", SUB, 4, 32, kCols, kRows, {{4, 32}, kRows}, kOtherOrder, "first input",
         true},
        {"sub A by rows, B full by columns", SUB, 4, 32, kRows, kRows, {{4, 32}, kCols}, kOtherOrder, "second input",
         true},
        {"add A and B by rows, output by columns", ADD, 4, 32, kRows, kCols, {{4, 32}, kRows}, kOtherOrder,
         "first input", true},
        // Walked in step: all in one order, no broadcast row.
        {"add all by columns", ADD, 4, 32, kCols, kCols, {{4, 32}, kCols}, nullptr, nullptr},
        {"max all by columns", MAX, 4, 32, kCols, kCols, {{4, 32}, kCols}, nullptr, nullptr},
        {"sub all by columns, [2,6000] over several nodes", SUB, 2, 6000, kCols, kCols, {{2, 6000}, kCols}, nullptr,
         nullptr},
        {"sub A and output by columns, B one value", SUB, 4, 32, kCols, kCols, {{1}, kRows}, nullptr, nullptr},
        // A form that only swaps a dim of one: the same order as by rows.
        {"add A [1,32] by columns, B by rows", ADD, 1, 32, kCols, kRows, {{1, 32}, kRows}, nullptr, nullptr},
    };
    uint32_t seed = 70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Model m = make_model(c, seed++);
        const std::vector<uint8_t> want = reference(c, m);
        testing::internal::CaptureStdout();
        const legacy_diff::Pair p = legacy_diff::run_both(m.d, m.inputs);
        const std::string log = testing::internal::GetCapturedStdout();
        // The host walks a broadcast operand by its dims form.
        if (c.host_refuses) {
            EXPECT_NE(p.host.result, 0);
            EXPECT_NE(log.find("Inputs and accumulator layouts differ."), std::string::npos) << log;
        } else {
            ASSERT_EQ(p.host.result, 0) << p.host.failed_call << ":\n" << log;
            ASSERT_EQ(p.host.outputs.size(), 1u);
            EXPECT_TRUE(p.host.outputs[0] == want);
        }
        if (c.refusal != nullptr) {
            EXPECT_NE(p.offload.result, 0);
            EXPECT_EQ(p.offload.failed_call, "oru_init") << log;
            EXPECT_NE(log.find(std::string("Layer 0: its ") + c.tensor + " " + c.refusal), std::string::npos) << log;
            continue;
        }
        ASSERT_EQ(p.offload.result, 0) << p.offload.failed_call << ":\n" << log;
        EXPECT_EQ(p.offload.offloaded, 1u);
        ASSERT_EQ(p.offload.outputs.size(), 1u);
        EXPECT_TRUE(p.offload.outputs[0] == want);
    }
}

}  // namespace operand_order_legacy

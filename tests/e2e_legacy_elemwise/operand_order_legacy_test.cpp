// Element-wise layers whose operands store their elements in another order
// than their dims (a [R, C] tensor of dims form 0x34210 holds column after
// column) on the legacy path. The host walks every tensor by its dims form;
// the cores walk the operands and the output together, element by element,
// and a broadcast operand by rows of the last dim. A layer whose operands
// the cores would take in another order than the host is refused when the
// model is loaded, with a line naming the tensor; one they walk in step (all
// in one order, without broadcasting) runs and gives the bytes of a
// reference that places each element by hand. (The host's flat walk, without
// broadcasting, takes full operands only in the output's order too.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "elemwise_models.h"
#include "legacy_diff.h"

namespace operand_order_legacy {

constexpr uint32_t kRows = 0x43210;  // element (r, c) at r * C + c
constexpr uint32_t kCols = 0x34210;  // element (r, c) at c * R + r
using elemwise_models::ADD;
using elemwise_models::Kind;
using elemwise_models::MAX;
using elemwise_models::MIN;
using elemwise_models::MUL;
using elemwise_models::SUB;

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

// Byte position (in elements) of element (r, c) of a [R, C] tensor of the form.
uint32_t at(uint32_t form, int32_t R, int32_t C, int32_t r, int32_t c)
{
    return static_cast<uint32_t>(form == kCols ? c * R + r : r * C + c);
}

// A (s8 model input) op B (s8 constant) into an s32 output, which is the
// accumulator: its bytes are the sums, products or extremes alone. The
// shared one-layer builder, with each tensor's dims form set after.
elemwise_models::Model make_model(const Case &c, int32_t seed)
{
    elemwise_models::Case e{c.name, c.kind, elemwise_models::S8, elemwise_models::S8, elemwise_models::S32,
                            {c.R, c.C}};
    e.seed = seed;
    e.scalar_b = c.b.dims.size() == 1;
    if (!e.scalar_b) e.b_shape = c.b.dims;
    elemwise_models::Model m = elemwise_models::make_model(e);
    m.desc.tensors[0].dims_form = c.a_form;
    m.desc.tensors[1].dims_form = c.b.form;
    m.desc.tensors.back().dims_form = c.out_form;
    return m;
}

// The output bytes, each element placed and computed by hand.
std::vector<uint8_t> reference(const Case &c, const elemwise_models::Model &m)
{
    const std::vector<uint8_t> &a = m.inputs[0];
    const uint8_t *b = m.desc.tensor_data.data() + m.desc.tensors[1].mem_offset;
    std::vector<uint8_t> out(4u * static_cast<uint32_t>(c.R * c.C));
    for (int32_t r = 0; r < c.R; ++r) {
        for (int32_t k = 0; k < c.C; ++k) {
            const int32_t x = static_cast<int8_t>(a[at(c.a_form, c.R, c.C, r, k)]);
            uint32_t bi = 0;  // one value
            if (c.b.dims.size() == 2) {
                const int32_t br = c.b.dims[0] == 1 ? 0 : r, bc = c.b.dims[1] == 1 ? 0 : k;
                bi = at(c.b.form, c.b.dims[0], c.b.dims[1], br, bc);
            }
            const int32_t y = static_cast<int8_t>(b[bi]);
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
    int32_t seed = 70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const elemwise_models::Model m = make_model(c, seed++);
        const std::vector<uint8_t> want = reference(c, m);
        testing::internal::CaptureStdout();
        const legacy_diff::Pair p = legacy_diff::run_both(m.desc, m.inputs);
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

// A broadcast element-wise layer whose tensors store their dims in another
// order than they are given (a dims form that transposes them): the host
// walks each tensor by its form, the accelerator's nodes in the dims' order.
// The offload must give the host's bytes or be refused while the model is
// prepared, with its line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "elemwise_models.h"
#include "legacy_exact.h"

namespace elemwise_models::dims_form {

constexpr uint32_t kDefault = ORU_DIMS_FORM_DEFAULT, kTransposed = ORU_DIMS_FORM_NWHC;
constexpr const char *kRefusal = "stores its elements out of its dims' order";

TEST(ElemwiseBroadcastDimsForm, TransposedTensorsRefusedOthersGiveHostBytes)
{
    struct Row {
        const char *name;
        Kind kind;
        uint32_t out_type;
        std::vector<int32_t> b_shape;  // empty: B has A's dims
        uint32_t form_a, form_b, form_out;
        bool refused;  // else the host's bytes
    };
    // A is [6, 64]: the transposed form stores it column by column.
    const Row rows[] = {
        {"max, A transposed, B one row", MAX, S8, {1, 64}, kTransposed, kTransposed, kDefault, true},
        {"min, A transposed, B one row", MIN, S16, {1, 64}, kTransposed, kDefault, kDefault, true},
        {"add, A transposed, B one row", ADD, S16, {1, 64}, kTransposed, kDefault, kDefault, true},
        {"sub, A transposed, B one column", SUB, S16, {6, 1}, kTransposed, kDefault, kDefault, true},
        {"max, B one row in the transposed form", MAX, S8, {1, 64}, kDefault, kTransposed, kDefault, false},
        {"min, B one column in the transposed form", MIN, S16, {6, 1}, kDefault, kTransposed, kDefault, false},
        {"max, all in the dims' order", MAX, S8, {1, 64}, kDefault, kDefault, kDefault, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Case c{r.name, r.kind, S16, S16, r.out_type, {6, 64}};
        c.b_shape = r.b_shape;
        c.act = LINPROG;
        c.quant_shift = 3;
        c.quant_scale = 2;
        Model m = make_model(c);
        m.desc.tensors[0].dims_form = r.form_a;
        m.desc.tensors[1].dims_form = r.form_b;
        m.desc.tensors.back().dims_form = r.form_out;
        const legacy_diff::Outcome o = legacy_diff::run_pair(m.desc, m.inputs);
        if (r.refused) {
            EXPECT_TRUE(o.refused);
            EXPECT_NE(o.log.find(kRefusal), std::string::npos) << o.log;
        } else {
            ASSERT_FALSE(o.refused) << o.log;
            EXPECT_EQ(o.differing, 0u);
        }
        EXPECT_EQ(o.past_writes, 0u);
    }
}

}  // namespace elemwise_models::dims_form

// An element-wise layer whose first operand is a constant whose descriptor
// records front and back skips, the model input second: the translation
// binds the constant where it lies, and the re-binding of the layer's
// buffers before each run must hand the nodes that same address (the
// constant's skips describe no bytes in front of it). The run gives the
// host's bytes, on the first execution and the next.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "elemwise_models.h"
#include "legacy_exact.h"

namespace elemwise_models::constant_first {

TEST(ElemwiseConstantFirstSkips, RunsAndGivesHostBytes)
{
    struct Row {
        const char *name;
        Kind kind;
        uint32_t in_type, out_type;
        std::vector<int32_t> dims;
        uint32_t front_skip, back_skip;  // of the constant, in bytes
        uint32_t layer_flags;            // besides the offload flag
    };
    const Row rows[] = {
        // Output transposed and keep output A, as the layer the fuzz target found.
        {"min, 8-bit, skips 2 and 14, flags 0x808", MIN, S8, S16, {15, 263}, 2, 14, 0x808},
        {"max, 8-bit, skips 2 and 14", MAX, S8, S16, {15, 263}, 2, 14, 0},
        {"add, 16-bit, skip 4 in front", ADD, S16, S16, {6, 64}, 4, 0, 0},
        {"max, 16-bit, front skip 14", MAX, S16, S8, {6, 64}, 14, 0, 0},
        {"min, 8-bit, no skips", MIN, S8, S16, {15, 263}, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Case c{r.name, r.kind, r.in_type, r.in_type, r.out_type, r.dims};
        Model m = make_model(c);
        // The constant B becomes the first operand, the model input the second.
        std::swap(m.desc.layers[0].inputs[0], m.desc.layers[0].inputs[1]);
        m.desc.layers[0].flags |= r.layer_flags;
        m.desc.tensors[1].front_skip_cnt = r.front_skip;
        m.desc.tensors[1].back_skip_cnt = r.back_skip;
        const legacy_diff::Outcome o = legacy_diff::run_pair(m.desc, m.inputs);
        ASSERT_FALSE(o.refused) << o.failed_call << "\n" << o.log;
        EXPECT_EQ(o.differing, 0u);
        EXPECT_EQ(o.past_writes, 0u);
    }
}

}  // namespace elemwise_models::constant_first

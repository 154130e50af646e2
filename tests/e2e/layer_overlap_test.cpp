// A host layer's written input (its 32-bit accumulator) placed over bytes
// the layer reads: the layer overwrote its data input while it read it and
// every run gave the same other bytes. Refused at oru_apply with its line;
// the in-place form the fused element-wise types do have, the s32 output
// serving as the accumulator, runs whole. (Files in the fuzz target's
// regression inputs.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "oru_api.h"
#include "oru_filled_runs.h"
#include "oru_layer.h"
#include "oru_model_format.h"
#include "regression_files.h"

namespace layer_overlap {
namespace {

using oru_test::expect_sound;
using oru_test::Filled;
using oru_test::occurrences;
using oru_test::run_filled;

// The model with the type of its first layer record changed.
std::vector<uint8_t> with_first_layer_type(std::vector<uint8_t> b, uint32_t type)
{
    const size_t record = regression_files::section_at(b, ORU_SECTION_TYPE_GRAPH) + 8;
    memcpy(b.data() + record + offsetof(oru_op_layer_offline, type), &type, sizeof(type));
    return b;
}

// A dense pair (layer 2, SUPERGEMM) whose accumulator has the bytes of its
// own data input (tensor 6): refused at apply under both init flags; its
// base, the accumulator apart, runs whole.
TEST(LayerOverlap, AnAccumulatorOverItsLayersDataInputIsRefusedAtApply)
{
    const std::vector<uint8_t> bytes = regression_files::read("overlap_host_acc_over_input.oru");
    ASSERT_FALSE(bytes.empty());
    for (uint32_t flags : {0u, 0x8u}) {
        SCOPED_TRACE("init flags " + std::to_string(flags));
        const Filled f = run_filled(bytes, flags, 0x5A, 0x11);
        EXPECT_EQ(f.init, ORU_SUCCESS) << f.printed;
        EXPECT_EQ(f.apply, ORU_INVALID_MODEL) << f.printed;
        EXPECT_EQ(occurrences(f.printed, "Layer 2 (type 76): its input 6 (tensor 9), which it writes, and its input 0 "
                                         "(tensor 6) share bytes, which the layer cannot compute in place\n"),
                  1u)
            << f.printed;
        expect_sound(regression_files::read("unjudged_host_relocmid_base.oru"), flags);
    }
}

// The fused element-wise types with no accumulator given and an s32 output,
// which the chain then transforms in place as the accumulator: [5, 24] s8
// plus (minus, times, min, max) a [1, 24] s8 row broadcast over it. Each runs
// whole under both init flags, every output byte written.
TEST(LayerOverlap, TheOutputServingAsTheAccumulatorRunsForEveryElementWiseType)
{
    const std::vector<uint8_t> add = regression_files::read("promise_superadd_s32_twin_host.oru");
    ASSERT_FALSE(add.empty());
    for (uint32_t type : {ORU_LAYER_TYPE_SUPERADD_v5, ORU_LAYER_TYPE_SUPERSUB_v5, ORU_LAYER_TYPE_SUPERMUL_v5,
                          ORU_LAYER_TYPE_SUPERMIN, ORU_LAYER_TYPE_SUPERMAX}) {
        for (uint32_t flags : {0u, 0x8u}) {
            SCOPED_TRACE("type " + std::to_string(type) + ", init flags " + std::to_string(flags));
            const Filled f = expect_sound(with_first_layer_type(add, type), flags);
            ASSERT_EQ(f.outputs.size(), 3u);
            EXPECT_EQ(f.outputs[0].size(), 5u * 24u * 4u);
        }
    }
}

}  // namespace
}  // namespace layer_overlap

// The family tables of the node operation types and the HAL layer types: each
// question the HAL and the simulator ask of a type gives exactly the set of
// types listed here by hand.
#include <gtest/gtest.h>

#include <set>

#include "kesu_hal_layer_types.h"
#include "kesu_hw_cfg_types.h"

namespace {

using Set = std::set<uint32_t>;

// Every type value a 6-bit field can hold, and then some.
constexpr uint32_t kProbe = 80;

// Turns a predicate into the set of values it accepts, so that one comparison catches both a
// missing type and an extra one.
template <typename Pred>
Set members(Pred pred) {
    Set s;
    // Running past 63 makes a predicate that accepts an out-of-range value show up as an extra
    // member.
    for (uint32_t t = 0; t < kProbe; t++)
        if (pred(t)) s.insert(t);
    return s;
}

struct OpCase {
    const char *name;
    bool (*pred)(uint32_t);
    Set expected;
};

// The sets overlap on purpose: 4 has kernels, takes a tensor and is windowed, while 14 takes a
// tensor but is not windowed.
TEST(OpTypeTraits, PredicatesGiveTheListedTypes) {
    const OpCase cases[] = {
        {"gemm", kesu_op_is_gemm, {2, 3}},
        {"kernels", kesu_op_has_kernels, {4, 10, 12}},
        {"pool", kesu_op_is_pool, {5, 6}},
        {"vision", kesu_op_is_vision, {15, 16, 17}},
        {"elemwise", kesu_op_is_elemwise, {7, 8, 9, 13, 18, 19}},
        {"tensor_in", kesu_op_is_tensor_in, {4, 5, 6, 10, 12, 14, 15, 16, 17}},
        {"windowed", kesu_op_is_windowed, {4, 5, 6, 10, 12, 15, 16, 17}},
    };
    for (const OpCase &c : cases) EXPECT_EQ(members(c.pred), c.expected) << c.name;
}

TEST(OpTypeTraits, FamiliesPartitionTheTypes) {
    EXPECT_EQ(members([](uint32_t t) { return kesu_op_family_of(t) == KESU_OP_FAMILY_POST_PROC; }), Set{14});
    // The bound keeps unassigned values from 20 up out of the answer. Sets of several values stand
    // in parentheses because the macro would split its arguments at their commas.
    EXPECT_EQ(members([](uint32_t t) { return t < 20 && kesu_op_family_of(t) == KESU_OP_FAMILY_NONE; }),
              (Set{0, 1, 11}));
}

// Layer types are numbered apart from operation types: pooling is 3, 8 and 9 here, but 5 and 6
// there.
struct LayerCase {
    const char *name;
    bool (*pred)(uint32_t);
    Set expected;
};

// "weightless" is "tensor" without 4 and 7, and "conv_set" is "tensor" without 3 and 10, so a type
// added to one list may belong in the others.
TEST(LayerTypeTraits, PredicatesGiveTheListedTypes) {
    const LayerCase cases[] = {
        {"pool", kesu_hal_layer_is_pool, {3, 8, 9}},
        {"vision", kesu_hal_layer_is_vision, {14, 15, 16}},
        {"elemwise", kesu_hal_layer_is_elemwise, {6, 11, 12, 17, 18, 19}},
        {"sm_ln", kesu_hal_layer_is_sm_ln, {2, 13}},
        {"tensor", kesu_hal_layer_is_tensor, {3, 4, 7, 8, 9, 10, 14, 15, 16}},
        {"weightless", kesu_hal_layer_is_weightless_tensor, {3, 8, 9, 10, 14, 15, 16}},
        {"conv_set", kesu_hal_layer_is_conv_set, {4, 7, 8, 9, 14, 15, 16}},
    };
    for (const LayerCase &c : cases) EXPECT_EQ(members(c.pred), c.expected) << c.name;
}

TEST(LayerTypeTraits, FamiliesOfTheOtherTypes) {
    EXPECT_EQ(members([](uint32_t t) { return kesu_hal_layer_family_of(t) == KESU_HAL_FAMILY_RECURRENT; }),
              (Set{0, 1}));
    EXPECT_EQ(members([](uint32_t t) { return kesu_hal_layer_family_of(t) == KESU_HAL_FAMILY_GEMM; }), Set{5});
    EXPECT_EQ(members([](uint32_t t) { return kesu_hal_layer_family_of(t) == KESU_HAL_FAMILY_CONV; }), (Set{4, 7}));
    EXPECT_EQ(members([](uint32_t t) { return kesu_hal_layer_family_of(t) == KESU_HAL_FAMILY_NONE; }).count(19), 0u);
    // A set iterates in ascending order, so a first member of 20 means that each type from 0 to 19
    // has a family.
    EXPECT_EQ(*members([](uint32_t t) { return kesu_hal_layer_family_of(t) == KESU_HAL_FAMILY_NONE; }).begin(), 20u);
}

}  // namespace

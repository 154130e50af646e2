// Element types of a fused layer's companion tensors: the chain reads the
// bias as int32 and the scales as int16, so the validation refuses other
// types instead of letting the chain read them past their ends. The accepted
// case runs the chain on buffers of exactly the tensors' sizes.
#include <memory>

#include "fused_test_util.h"

namespace {

using namespace fused_test;

// The struct owns the buffers that its tensors point to, so the tensors may be used only while it
// lives.
struct Companions {
    opbench::OpBench bench;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;

    // The bench's data pointer is replaced by a zeroed heap block of exactly the described size.
    // With no slack behind the last element, a read at too wide a type leaves the block, where a
    // memory checker can catch it.
    oru_tensor *exact(const opbench::TensorDesc &d)
    {
        oru_tensor *t = bench.add_tensor(d);
        const uint64_t bytes = oru_tensor_offline_get_size_in_bytes(t->offline_tensor);
        blocks.emplace_back(new uint8_t[bytes]());
        // The pointer stays valid when the vector grows, since moving a unique_ptr does not move
        // the array it owns.
        t->data = blocks.back().get();
        return t;
    }
};

// Each case has exactly one tensor of the wrong type and correct types for the rest, so the
// message can only come from the tensor it names. The number in the message is the refused type.
TEST(CompanionTypes, RefusesBiasOrScalesOfAnotherType)
{
    struct Case {
        const char *name;
        uint32_t dequant_mode;
        uint32_t activation;
        // An absent tensor is passed as null, so a case supplies just the tensors that its mode or
        // activation reads.
        uint32_t bias_type, scale0_type, scale1_type;  // 0: absent
        const char *message;
    };
    const Case cases[] = {
        {"s8 bias, bias only", 0, ORU_FUSED_ACTIVATION_DISABLED, ORU_DATA_TYPE_S8, 0, 0, "Invalid bias data type 3"},
        {"s16 bias, BN", 1, ORU_FUSED_ACTIVATION_DISABLED, ORU_DATA_TYPE_S16, 0, ORU_DATA_TYPE_S16,
         "Invalid bias data type 5"},
        {"s32 scale_1, BN", 1, ORU_FUSED_ACTIVATION_DISABLED, ORU_DATA_TYPE_S32, 0, ORU_DATA_TYPE_S32,
         "Invalid scale_1 data type 6"},
        {"s8 scale_0, PReLU", 0, ORU_FUSED_ACTIVATION_PRELU, 0, ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S16,
         "Invalid scale_0 data type 3"},
        {"s8 scale_0, asymmetric weights", 3, ORU_FUSED_ACTIVATION_DISABLED, 0, ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S16,
         "Invalid scale_0 data type 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Companions t;
        oru_tensor *out = t.exact(desc(ORU_DATA_TYPE_S8, {1, 4, 2, 2}, ORU_DIMS_FORM_NWHC));
        oru_tensor *acc = t.exact(desc(ORU_DATA_TYPE_S32, {1, 4, 2, 2}, ORU_DIMS_FORM_NWHC));
        oru_tensor *bias = c.bias_type != 0 ? t.exact(desc(c.bias_type, {4})) : nullptr;
        oru_tensor *s0 = c.scale0_type != 0 ? t.exact(desc(c.scale0_type, {4})) : nullptr;
        oru_tensor *s1 = c.scale1_type != 0 ? t.exact(desc(c.scale1_type, {4})) : nullptr;
        const SuperLayerProps p = props_with(c.dequant_mode, 1, c.activation);
        ORU_RESULT r = ORU_SUCCESS;
        // The result is carried out of the lambda by reference and checked after the capture has
        // ended, so a failure report is not swallowed with the captured text.
        const std::string text = captured([&] { r = check_superlayer_mode(&p, out, acc, s0, s1, bias); });
        EXPECT_EQ(r, ORU_INVALID_PARAMETER);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

// The accumulator is two pixels of four channels, matching the four scales and biases, so both
// groups are whole. The output is s16 because sums such as 80 + 400 = 480 do not fit s8.
TEST(CompanionTypes, BatchNormWithS16ScaleAndS32BiasStaysInsideItsTensors)
{
    Companions t;
    oru_tensor *out = t.exact(desc(ORU_DATA_TYPE_S16, {1, 4, 1, 2}, ORU_DIMS_FORM_NWHC));
    oru_tensor *acc = t.exact(desc(ORU_DATA_TYPE_S32, {1, 4, 1, 2}, ORU_DIMS_FORM_NWHC));
    oru_tensor *bias = t.exact(desc(ORU_DATA_TYPE_S32, {4}));
    oru_tensor *s1 = t.exact(desc(ORU_DATA_TYPE_S16, {4}));
    SuperLayerProps p = props_with(DEQUANT_MODE_BN, 1, ORU_FUSED_ACTIVATION_DISABLED);
    p.dequant_shift = 1;
    ASSERT_EQ(check_superlayer_mode(&p, out, acc, nullptr, s1, bias), ORU_SUCCESS);
    fill<int32_t>(acc, {10, 20, 30, 40, -10, -20, -30, -40});
    fill<int16_t>(s1, {1, 2, 3, 4});
    fill<int32_t>(bias, {100, 200, 300, 400});
    ASSERT_EQ(apply_pp(out, acc, nullptr, s1, bias, &p, 0, 0, 8), ORU_SUCCESS);
    // (x * s + 1) >> 1 plus the bias, channel by channel: 5 + 100, 20 + 200,
    // 45 + 300, 80 + 400; then -5 + 100 (rounds up), -20 + 200, -45 + 300, -80 + 400.
    EXPECT_EQ(read<int16_t>(out, 8), (std::vector<int16_t>{105, 220, 345, 480, 95, 180, 255, 320}));
}

}  // namespace

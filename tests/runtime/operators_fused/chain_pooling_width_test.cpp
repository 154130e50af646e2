// Inline pooling without quantisation: the accumulator's int32 values are
// packed into the output's width (clipped to its range) before the pooling,
// which reads elements of that width; an s32 output pools the values as they
// are. Worked by hand; buffers are exactly the tensors' sizes.
#include <memory>

#include "fused_test_util.h"

namespace {

using namespace fused_test;

struct PoolChain {
    opbench::OpBench bench;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    oru_tensor *exact(const opbench::TensorDesc &d)
    {
        oru_tensor *t = bench.add_tensor(d);
        const uint64_t bytes = oru_tensor_offline_get_size_in_bytes(t->offline_tensor);
        blocks.emplace_back(new uint8_t[bytes]());
        t->data = blocks.back().get();
        return t;
    }
};

TEST(ChainPoolingWidth, UnquantisedValuesArePooledAsNumbersInEveryOutputWidth)
{
    struct Case {
        uint32_t type;
        std::vector<int32_t> want;
    };
    // Accumulator NWHC [1, 2, 2, 1]: (h 0: c0 1000, c1 -3000), (h 1: c0
    // 70000, c1 5); 2x1 average over h. s16: 70000 clips to 32767, so c0 is
    // (1000 + 32767 + 1) >> 1 = 16884; s32: (1000 + 70000 + 1) >> 1 = 35500;
    // c1 is (-3000 + 5 + 1) >> 1 = -1497 in both.
    const Case cases[] = {
        {ORU_DATA_TYPE_S16, {16884, -1497}},
        {ORU_DATA_TYPE_S32, {35500, -1497}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        PoolChain t;
        oru_tensor *acc = t.exact(desc(ORU_DATA_TYPE_S32, {1, 2, 2, 1}, ORU_DIMS_FORM_NWHC));
        oru_tensor *out = t.exact(desc(c.type, {1, 2, 1, 1}, ORU_DIMS_FORM_NWHC));
        const SuperLayerProps p = props_with(0, 0, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_2x1_AVGPOOL);
        ASSERT_EQ(check_superlayer_mode(&p, out, acc, nullptr, nullptr, nullptr), ORU_SUCCESS);
        fill<int32_t>(acc, {1000, -3000, 70000, 5});
        ASSERT_EQ(apply_pp(out, acc, nullptr, nullptr, nullptr, &p, 0, 0, 4), ORU_SUCCESS);
        std::vector<int32_t> got;
        for (int i = 0; i < 2; ++i) {
            got.push_back(c.type == ORU_DATA_TYPE_S16 ? read<int16_t>(out, 2)[static_cast<size_t>(i)]
                                                      : read<int32_t>(out, 2)[static_cast<size_t>(i)]);
        }
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace

// PRELU over rank-5 tensors with a per-channel slope: every index of the
// outermost dimension is walked, with the slope broadcast along it or
// matching it. Buffers are exactly the tensors' sizes.
#include <memory>

#include "qmath_test_util.h"

namespace {

using namespace qmath_test;
using opbench::OpBench;

struct Rank5Prelu {
    OpBench bench;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    oru_tensor *x = nullptr, *slope = nullptr, *y = nullptr;

    Rank5Prelu(const std::vector<int32_t> &dims, const std::vector<int32_t> &slope_dims)
    {
        x = exact(desc(ORU_DATA_TYPE_S32, dims));
        slope = exact(desc(ORU_DATA_TYPE_S16, slope_dims, 8));
        y = exact(desc(ORU_DATA_TYPE_S32, dims));
        bench.set_record(opbench::make_head(ORU_LAYER_TYPE_PRELU, sizeof(oru_op_layer_offline)));
        bench.set_io({x, slope}, {y});
    }
    oru_tensor *exact(const opbench::TensorDesc &d)
    {
        oru_tensor *t = bench.add_tensor(d);
        const uint64_t bytes = oru_tensor_offline_get_size_in_bytes(t->offline_tensor);
        blocks.emplace_back(new uint8_t[bytes]());
        t->data = blocks.back().get();
        return t;
    }
};

TEST(PreluRank5, EveryOuterIndexTakesItsChannelSlopes)
{
    // x [2, 1, 2, 1, 2]: outer index z, channel c, column w; value
    // (z * 4 + c * 2 + w) * 16 - 40, so both signs occur in every slice.
    // Slope Q8 [1, 1, 4, 1, 1]: negative 0.5 and 2.0, positive 1.0 and 3.0.
    Rank5Prelu l({2, 1, 2, 1, 2}, {1, 1, 4, 1, 1});
    ASSERT_EQ(l.bench.prepare(), ORU_SUCCESS);
    fill<int32_t>(l.x, {-40, -24, -8, 8, 24, 40, 56, 72});
    fill<int16_t>(l.slope, {128, 512, 256, 768});
    // Hand-worked: c 0: -40 * 0.5 = -20, -24 * 0.5 = -12; c 1: -8 * 2 = -16,
    // 8 * 3 = 24; second outer index: c 0: 24, 40; c 1: 56 * 3 = 168, 216.
    fill<int32_t>(l.y, {7, 7, 7, 7, 7, 7, 7, 7});
    ASSERT_EQ(l.bench.forward(), ORU_SUCCESS);
    EXPECT_EQ(read<int32_t>(l.y, 8), (std::vector<int32_t>{-20, -12, -16, 24, 24, 40, 168, 216}));
}

TEST(PreluRank5, SlopeMatchingTheOuterDimension)
{
    // x [2, 1, 1, 1, 2] with a slope [2, 1, 2, 1, 1]: outer index 0 uses
    // negative 0.5 / positive 1.0, outer index 1 negative 2.0 / positive 3.0.
    Rank5Prelu l({2, 1, 1, 1, 2}, {2, 1, 2, 1, 1});
    ASSERT_EQ(l.bench.prepare(), ORU_SUCCESS);
    fill<int32_t>(l.x, {-10, 10, -10, 10});
    fill<int16_t>(l.slope, {128, 256, 512, 768});
    ASSERT_EQ(l.bench.forward(), ORU_SUCCESS);
    EXPECT_EQ(read<int32_t>(l.y, 4), (std::vector<int32_t>{-5, 10, -20, 30}));
}

TEST(PreluRank5, RefusesOuterSlopeDimensionOfAnotherSize)
{
    Rank5Prelu l({2, 1, 1, 1, 2}, {3, 1, 2, 1, 1});
    ASSERT_EQ(l.bench.load(), ORU_SUCCESS);
    ORU_RESULT r = ORU_SUCCESS;
    const std::string text = captured([&] { return l.bench.init(); }, &r);
    EXPECT_EQ(r, ORU_FAIL);
    EXPECT_NE(text.find("Slope dims other than channel"), std::string::npos) << text;
}

}  // namespace

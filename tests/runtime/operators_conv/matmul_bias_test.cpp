// MATMUL bias element type: the bias is added as int32 values, so init
// refuses a bias of any other type instead of reading it past its end. The
// accepted case runs on buffers of exactly the tensors' sizes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gemm_test_util.h"
#include "oru_op_matmul.h"

namespace {

using namespace gemmtest;
using opbench::OpBench;

struct BiasMatmulRecord {
    oru_op_layer_offline base;
};

struct BiasLayer {
    OpBench bench;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    oru_tensor *a = nullptr, *b = nullptr, *bias = nullptr, *c = nullptr;

    // A [2, 4] activation times a constant B [4, 3] (M = 3 columns), C [2, 3].
    explicit BiasLayer(uint32_t bias_type)
    {
        a = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {2, 4}));
        b = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {4, 3}, 0, true));
        bias = bench.add_tensor(desc(bias_type, {3}));
        c = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {2, 3}));
        for (oru_tensor *t : {a, b, bias, c}) {
            const uint64_t bytes = oru_tensor_offline_get_size_in_bytes(t->offline_tensor);
            blocks.emplace_back(new uint8_t[bytes]());
            t->data = blocks.back().get();
        }
        bench.set_record(opbench::make_record<BiasMatmulRecord>(ORU_LAYER_TYPE_MATMUL));
        bench.set_io({a, b, bias}, {c});
    }
};

TEST(MatmulBias, RefusesBiasThatIsNotS32)
{
    for (uint32_t type : {ORU_DATA_TYPE_S8, ORU_DATA_TYPE_U8, ORU_DATA_TYPE_S16, ORU_DATA_TYPE_U16}) {
        SCOPED_TRACE(type);
        BiasLayer l(type);
        ASSERT_EQ(l.bench.load(), ORU_SUCCESS);
        testing::internal::CaptureStdout();
        const ORU_RESULT r = l.bench.init();
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, ORU_FAIL);
        EXPECT_NE(printed.find("MATMUL bias must be s32"), std::string::npos) << printed;
    }
}

TEST(MatmulBias, S32BiasAddsPerOutputColumn)
{
    BiasLayer l(ORU_DATA_TYPE_S32);
    ASSERT_EQ(l.bench.prepare(), ORU_SUCCESS);
    // A = [[1, 2, 3, 4], [-1, 0, 2, 5]]; B read as 3 rows of 4 from its
    // memory: [[1, 0, -1, 2], [0, 1, 1, 0], [3, -2, 0, 1]]; bias [10, -20, 30].
    const int8_t av[] = {1, 2, 3, 4, -1, 0, 2, 5};
    const int8_t bv[] = {1, 0, -1, 2, 0, 1, 1, 0, 3, -2, 0, 1};
    const int32_t biasv[] = {10, -20, 30};
    memcpy(l.a->data, av, sizeof(av));
    memcpy(l.b->data, bv, sizeof(bv));
    memcpy(l.bias->data, biasv, sizeof(biasv));
    ASSERT_EQ(l.bench.forward(), ORU_SUCCESS);
    // Row 0: 1 - 3 + 8 = 6, 2 + 3 = 5, 3 - 4 + 4 = 3; row 1: -1 - 2 + 10 = 7,
    // 0 + 2 = 2, -3 + 5 = 2; plus the bias.
    const int32_t want[] = {16, -15, 33, 17, -18, 32};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(OpBench::data<int32_t>(l.c)[i], want[i]) << i;
    }
}

}  // namespace

// Init refusals of outputs whose element count is right but whose shape the
// kernels would walk past: ARGMAX/ARGMIN writing through the output's own
// strides, and SUPERMAXPOOL walking the accumulator's images over the input.
// The accepted cases run on buffers of exactly the tensors' sizes, so an
// overrun shows under AddressSanitizer.
#include <algorithm>
#include <memory>

#include "oru_op_superpool.h"

#include "reduce_test_util.h"

namespace {

using namespace reduce_test;
using opbench::OpBench;

// Rebinds a tensor's data to a heap block of exactly its byte size.
struct ExactBuffers {
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    void bind(oru_tensor *t)
    {
        const uint64_t bytes = oru_tensor_offline_get_size_in_bytes(t->offline_tensor);
        blocks.emplace_back(new uint8_t[bytes]());
        t->data = blocks.back().get();
    }
};

struct ArgLayer {
    OpBench bench;
    ExactBuffers buffers;
    oru_tensor *in = nullptr;
    oru_tensor *out = nullptr;

    ArgLayer(uint32_t type, int32_t axis, int32_t keepdims, const std::vector<int32_t> &in_dims,
             const std::vector<int32_t> &out_dims)
    {
        ArgMax_Offline rec = record<ArgMax_Offline>(type);
        rec.axis = axis;
        rec.keepdims = keepdims;
        bench.set_record(rec);
        in = bench.add_tensor(desc(ORU_DATA_TYPE_S8, in_dims));
        out = bench.add_tensor(desc(ORU_DATA_TYPE_S32, out_dims));
        buffers.bind(in);
        buffers.bind(out);
        bench.set_io({in}, {out});
    }
};

TEST(ArgMinMaxShape, RefusesOutputOfRightCountInAnotherShape)
{
    struct Case {
        uint32_t type;
        int32_t axis;
        int32_t keepdims;
        std::vector<int32_t> in_dims;
        std::vector<int32_t> out_dims;
    };
    const Case cases[] = {
        // 128 positions each; walked by strides these would land 256 bytes past.
        {ORU_LAYER_TYPE_ARGMAX, 1, 1, {2, 3, 64}, {1, 2, 64}},
        {ORU_LAYER_TYPE_ARGMIN, 1, 1, {2, 3, 64}, {2, 64, 1}},
        {ORU_LAYER_TYPE_ARGMAX, 1, 0, {2, 3, 64}, {64, 2}},
        {ORU_LAYER_TYPE_ARGMIN, -1, 0, {4, 2, 5}, {2, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " axis " << c.axis << " keepdims " << c.keepdims);
        ArgLayer l(c.type, c.axis, c.keepdims, c.in_dims, c.out_dims);
        ASSERT_EQ(l.bench.load(), ORU_SUCCESS);
        const std::string text = captured([&] { EXPECT_EQ(l.bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find("Invalid output shape"), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

TEST(ArgMinMaxShape, MatchingShapeRunsInsideTheOutput)
{
    // s8 [2, 3, 64], axis 1: the index of the largest of the three rows of
    // each image at every column; worked with row r holding (r * 7 + w) % 5.
    for (int32_t keepdims = 0; keepdims < 2; ++keepdims) {
        const std::vector<int32_t> out_dims = keepdims != 0 ? std::vector<int32_t>{2, 1, 64}
                                                            : std::vector<int32_t>{2, 64};
        ArgLayer l(ORU_LAYER_TYPE_ARGMAX, 1, keepdims, {2, 3, 64}, out_dims);
        ASSERT_EQ(l.bench.prepare(), ORU_SUCCESS);
        for (int32_t n = 0; n < 2; ++n) {
            for (int32_t r = 0; r < 3; ++r) {
                for (int32_t w = 0; w < 64; ++w) {
                    data<int8_t>(l.in)[(n * 3 + r) * 64 + w] = static_cast<int8_t>((r * 7 + w + n) % 5);
                }
            }
        }
        ASSERT_EQ(l.bench.forward(), ORU_SUCCESS);
        for (int32_t n = 0; n < 2; ++n) {
            for (int32_t w = 0; w < 64; ++w) {
                int32_t best = 0;
                for (int32_t r = 1; r < 3; ++r) {
                    if ((r * 7 + w + n) % 5 > (best * 7 + w + n) % 5) {
                        best = r;
                    }
                }
                EXPECT_EQ(data<int32_t>(l.out)[n * 64 + w], best) << n << " " << w;
            }
        }
    }
}

SuperPool_Offline maxpool_2x2()
{
    SuperPool_Offline rec = record<SuperPool_Offline>(ORU_LAYER_TYPE_SUPERMAXPOOL_v5);
    memset(&rec.props, 0, sizeof(rec.props));
    rec.props.quant_scale = 1;
    rec.props.mode_bits = superlayer_props_make_mode_bits(0, 0, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_NONE);
    rec.ndim = 2;
    const uint8_t one[3] = {1, 1, 1}, two[3] = {1, 2, 2};
    memcpy(rec.kernel, two, 3);
    memcpy(rec.stride, two, 3);
    memcpy(rec.dilation, one, 3);
    return rec;
}

TEST(SuperMaxPoolShape, RefusesBatchOrChannelsOtherThanTheInputs)
{
    struct Case {
        std::vector<int32_t> in_dims;
        std::vector<int32_t> out_dims;
    };
    const Case cases[] = {
        {{1, 4, 8, 8}, {2, 4, 4, 4}},     // the second image would be read from behind the input
        {{2, 4, 8, 8}, {1, 4, 4, 4}},     // the second image would never be pooled
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "input batch " << c.in_dims[0] << ", output batch " << c.out_dims[0]);
        OpBench bench;
        ExactBuffers buffers;
        bench.set_record(maxpool_2x2());
        oru_tensor *in = bench.add_tensor(desc(ORU_DATA_TYPE_S8, c.in_dims, ORU_DIMS_FORM_NWHC));
        oru_tensor *out = bench.add_tensor(desc(ORU_DATA_TYPE_S32, c.out_dims, ORU_DIMS_FORM_NWHC));
        buffers.bind(in);
        buffers.bind(out);
        bench.set_io({in, nullptr, nullptr, nullptr, nullptr, nullptr}, {out});
        ASSERT_EQ(bench.load(), ORU_SUCCESS);
        const std::string text = captured([&] { EXPECT_EQ(bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find("Input and output differ in batch or channels"), std::string::npos) << text;
    }
}

TEST(SuperMaxPoolShape, BatchOfTwoPoolsBothImagesInsideTheBuffers)
{
    OpBench bench;
    ExactBuffers buffers;
    bench.set_record(maxpool_2x2());
    const std::vector<int32_t> in_dims = {2, 4, 8, 8}, out_dims = {2, 4, 4, 4};
    oru_tensor *in = bench.add_tensor(desc(ORU_DATA_TYPE_S8, in_dims, ORU_DIMS_FORM_NWHC));
    oru_tensor *out = bench.add_tensor(desc(ORU_DATA_TYPE_S32, out_dims, ORU_DIMS_FORM_NWHC));
    buffers.bind(in);
    buffers.bind(out);
    bench.set_io({in, nullptr, nullptr, nullptr, nullptr, nullptr}, {out});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    // Value of (n, c, h, w) = n * 64 + c * 16 + h * 2 - w, inside s8: the
    // maximum of a 2x2 window is at its larger h and smaller w.
    auto value = [](int32_t n, int32_t c, int32_t h, int32_t w) { return n * 64 + c * 16 + h * 2 - w - 60; };
    for_each_index(in_dims, [&](const std::vector<int32_t> &i) {
        data<int8_t>(in)[element_offset(in_dims, i, ORU_DIMS_FORM_NWHC)] =
            static_cast<int8_t>(value(i[0], i[1], i[2], i[3]));
    });
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    for_each_index(out_dims, [&](const std::vector<int32_t> &o) {
        EXPECT_EQ(data<int32_t>(out)[element_offset(out_dims, o, ORU_DIMS_FORM_NWHC)],
                  value(o[0], o[1], 2 * o[2] + 1, 2 * o[3]));
    });
}

}  // namespace

// Cache maintenance over tensors and layers against a recording adaptor:
// the ranges for dense, row-strided and channel-sliced tensors.
#include "support/exec_fixture.h"

namespace {

// A descriptor of s8 data (widths are bytes).
oru_tensor_offline descriptor(std::vector<int32_t> dims, uint32_t form, uint32_t row_stride8, uint32_t slice_stride8,
                              uint32_t front_skip, uint32_t size)
{
    // Both strides are given as multiples of 8 bytes, so a row_stride8 of 4 puts rows 32 bytes
    // apart. Value-initialising the descriptor leaves the fields not set here, and the unused
    // entries of dims, at zero.
    oru_tensor_offline d{};
    // The low four bits hold the number of dimensions and the bits above them the front skip: two
    // dimensions with a skip of 4 give 0x42.
    d.dim_info = static_cast<uint32_t>(dims.size()) | (front_skip << 4);
    // Slice stride in the low half, row stride in the high half: the channel-slice case, rows 8
    // and slices 4, packs to 0x00080004. The dense case leaves both at zero.
    d.stride_info = slice_stride8 | (row_stride8 << 16);
    d.dims_form = form;
    for (size_t i = 0; i < dims.size(); ++i) {
        d.dims[i] = dims[i];
    }
    d.size = size;
    d.type_info = ORU_DATA_TYPE_S8 << 4;
    // A fixed index that the failure tests look for in the log, as "id 7".
    d.index = 7;
    return d;
}

constexpr uintptr_t A = 0x10000;  // never dereferenced

uint8_t *at(uintptr_t a)
{
    return reinterpret_cast<uint8_t *>(a);
}

// One expected cache call: its start relative to the tensor's data pointer and its length in
// bytes, so the cases do not depend on A.
struct Range {
    uintptr_t offset;
    uint32_t size;
};

// Gaps between rows or slices must stay out of the ranges: the row-strided case touches 3 x 20 =
// 60 of its 96 recorded bytes, in address order from the front skip of 4.
TEST_F(ExecTest, OneOperationPerContiguousRunOfTheTensor)
{
    struct Case {
        const char *name;
        oru_tensor_offline d;
        std::vector<Range> ranges;
    };
    const Case cases[] = {
        {"dense: the recorded size at once", descriptor({4, 25}, 0x43210, 0, 0, 0, 100), {{0, 100}}},
        // Rows of 20 bytes, 32 apart, after a front skip of 4 bytes.
        {"row-strided rows", descriptor({3, 20}, 0x43210, 4, 0, 4, 96), {{4, 20}, {36, 20}, {68, 20}}},
        // NWHC [N 1, C 8, H 2, W 5]: each W row holds H x C = 16 bytes, rows 24 apart.
        {"NWHC rows", descriptor({1, 8, 2, 5}, 0x23410, 3, 0, 0, 120),
         {{0, 16}, {24, 16}, {48, 16}, {72, 16}, {96, 16}}},
        // Channel slices of 8 over [N 1, C 16, H 2, W 3]: 2 slices per W step,
        // each H x 8 = 16 bytes; W steps 64 bytes, slices 32 bytes apart.
        {"channel slices", descriptor({1, 16, 2, 3}, 0x823410, 8, 4, 0, 192),
         {{0, 16}, {32, 16}, {64, 16}, {96, 16}, {128, 16}, {160, 16}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (oru_cache_op_t op : {ORU_CACHE_OP_FLUSH, ORU_CACHE_OP_INVALIDATE}) {
            g_adaptor.cache_ops.clear();
            // The tensor takes a pointer to a mutable descriptor and the cases are const, so each
            // pass works on a copy.
            oru_tensor_offline d = c.d;
            oru_tensor t{&d, at(A)};
            ASSERT_EQ(perform_cache_op_for_tensor(&t, op), ORU_SUCCESS);
            std::vector<CacheOp> expected;
            for (const Range &r : c.ranges) {
                // Flush and invalidate must walk the same ranges and differ only in which of the
                // first two flags is set; the third stays false.
                expected.push_back({A + r.offset, r.size, op == ORU_CACHE_OP_FLUSH, op == ORU_CACHE_OP_INVALIDATE,
                                    false});
            }
            EXPECT_EQ(g_adaptor.cache_ops, expected);
        }
    }
}

// cache_fail_at is the zero-based index of the adaptor call that fails, counted from an empty
// cache_ops. The three descriptors used here take three different paths, told apart by their
// messages.
TEST_F(ExecTest, TensorCacheOperationStopsAtTheFirstFailure)
{
    oru_tensor_offline csf = descriptor({1, 16, 2, 3}, 0x823410, 8, 4, 0, 192);
    oru_tensor t{&csf, at(A)};
    g_adaptor.cache_fail_at = 1;
    std::string out =
        captured_stdout([&] { EXPECT_EQ(perform_cache_op_for_tensor(&t, ORU_CACHE_OP_INVALIDATE), ORU_FAIL); });
    // The failing call is recorded too, so index 1 leaves two entries; without the early stop the
    // six slices would give six.
    EXPECT_EQ(g_adaptor.cache_ops.size(), 2u);
    EXPECT_TRUE(contains(out, "Failed at cache invalidate for addr")) << out;
    EXPECT_TRUE(contains(out, "perform_cache_op_for_tensor failed on csf roi tensor, id 7")) << out;

    struct Case {
        oru_tensor_offline d;
        const char *message;
    };
    const Case cases[] = {
        {descriptor({4, 25}, 0x43210, 0, 0, 0, 100), "failed on non-roi tensor, id 7"},
        {descriptor({3, 20}, 0x43210, 4, 0, 0, 96), "failed on non-csf roi tensor, id 7"},
    };
    for (const Case &c : cases) {
        g_adaptor.cache_ops.clear();
        g_adaptor.cache_fail_at = 0;
        oru_tensor_offline d = c.d;
        oru_tensor u{&d, at(A)};
        out = captured_stdout([&] { EXPECT_EQ(perform_cache_op_for_tensor(&u, ORU_CACHE_OP_FLUSH), ORU_FAIL); });
        // The row-strided tensor would have made three calls had the first one succeeded.
        EXPECT_EQ(g_adaptor.cache_ops.size(), 1u);
        EXPECT_TRUE(contains(out, "Failed at cache flush for addr")) << out;
        EXPECT_TRUE(contains(out, c.message)) << out;
    }

    // No tensor; a tensor without data (nothing cached); a row stride on a
    // one-dimensional tensor, which has no row dimension.
    g_adaptor.cache_ops.clear();
    // -1 matches no call and so turns the injected failure off.
    g_adaptor.cache_fail_at = -1;
    out = captured_stdout([&] { EXPECT_EQ(perform_cache_op_for_tensor(nullptr, ORU_CACHE_OP_FLUSH), ORU_FAIL); });
    EXPECT_TRUE(contains(out, "perform_cache_op_for_tensor: tensor is null")) << out;
    oru_tensor_offline dense = descriptor({4, 25}, 0x43210, 0, 0, 0, 100);
    oru_tensor unbound{&dense, nullptr};
    EXPECT_EQ(perform_cache_op_for_tensor(&unbound, ORU_CACHE_OP_FLUSH), ORU_SUCCESS);
    oru_tensor_offline line = descriptor({40}, 0x43210, 1, 0, 0, 40);
    oru_tensor l{&line, at(A)};
    captured_stdout([&] { EXPECT_EQ(perform_cache_op_for_tensor(&l, ORU_CACHE_OP_FLUSH), ORU_FAIL); });
    // cache_ops was cleared before these three calls, so none of them, the successful one
    // included, reached the adaptor.
    EXPECT_TRUE(g_adaptor.cache_ops.empty());
}

// The null entry counts towards input_count yet is passed over. Ranges follow the order of the
// input array, and the rows of the second tensor follow each other 0x20 bytes apart.
TEST_F(ExecTest, LayerCacheOperationsCoverEveryPresentTensor)
{
    oru_tensor_offline dense = descriptor({4, 25}, 0x43210, 0, 0, 0, 100);
    oru_tensor_offline rows = descriptor({3, 20}, 0x43210, 4, 0, 0, 96);
    oru_tensor a{&dense, at(A)};
    oru_tensor b{&rows, at(A + 0x1000)};
    oru_tensor c{&dense, at(A + 0x2000)};
    oru_tensor *inputs[3] = {&a, nullptr, &b};
    oru_tensor *outputs[1] = {&c};
    oru_op_layer layer{};
    layer.layer_index = 7;
    layer.input_count = 3;
    layer.output_count = 1;
    layer.input_tensors = inputs;
    layer.output_tensors = outputs;

    ASSERT_EQ(cache_flush_layer_inputs(&layer), ORU_SUCCESS);
    ASSERT_EQ(cache_invalidate_layer_outputs(&layer), ORU_SUCCESS);
    const std::vector<CacheOp> expected = {
        {A, 100, true, false, false},          {A + 0x1000, 20, true, false, false},
        {A + 0x1020, 20, true, false, false},  {A + 0x1040, 20, true, false, false},
        {A + 0x2000, 100, false, true, false},
    };
    EXPECT_EQ(g_adaptor.cache_ops, expected);

    // The first failing tensor ends the walk with its result.
    g_adaptor.cache_ops.clear();
    // Call 0 is the whole of a, call 1 the first row of b. Two entries therefore mean that the
    // null input between them made no call and that b's other two rows were dropped.
    g_adaptor.cache_fail_at = 1;
    std::string out = captured_stdout([&] { EXPECT_EQ(cache_flush_layer_inputs(&layer), ORU_FAIL); });
    EXPECT_EQ(g_adaptor.cache_ops.size(), 2u);
    EXPECT_TRUE(contains(out, "perform_cache_op_for_layer_inputs failed on layer's inputs, id 7")) << out;
    g_adaptor.cache_ops.clear();
    g_adaptor.cache_fail_at = 0;
    out = captured_stdout([&] { EXPECT_EQ(cache_invalidate_layer_outputs(&layer), ORU_FAIL); });
    EXPECT_TRUE(contains(out, "perform_cache_op_for_layer_outputs failed on layer's outputs, id 7")) << out;

    // A null layer gives ORU_INVALID_PARAMETER, whereas a null tensor gives ORU_FAIL.
    out = captured_stdout([&] {
        EXPECT_EQ(cache_flush_layer_inputs(nullptr), ORU_INVALID_PARAMETER);
        EXPECT_EQ(cache_invalidate_layer_outputs(nullptr), ORU_INVALID_PARAMETER);
    });
    EXPECT_TRUE(contains(out, "perform_cache_op_for_layer_inputs: layer is null")) << out;
    EXPECT_TRUE(contains(out, "perform_cache_op_for_layer_outputs: layer is null")) << out;
}

}  // namespace

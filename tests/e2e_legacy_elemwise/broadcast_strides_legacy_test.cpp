// Element-wise layers with a broadcast second operand (one row [1, K] for
// every row, or one value per row [N, 1]) on the legacy path. The cores walk
// the rows of the input and output at the row strides the configurator is
// given; packed rows that are whole 16-byte units run and give the host's
// bytes, packed rows of any other length are refused when the model is
// loaded (the cores cannot walk them), and a one-dimensional [K] operand is
// refused because a broadcast operand must say by its shape how it meets
// the rows.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "legacy_diff.h"
#include "oru_op_superlayer.h"
#include "oru_tensor.h"

namespace broadcast_strides {

namespace mw = oru_model_writer;

constexpr uint32_t kConstant = 0x1, kActivation = 0x4, kModelIn = 0x40000000u, kModelOut = 0x80000000u;

uint32_t elem_bytes(uint32_t type)
{
    return type == ORU_DATA_TYPE_S8 || type == ORU_DATA_TYPE_U8 ? 1 : type == ORU_DATA_TYPE_S32 ? 4 : 2;
}

uint32_t count(const std::vector<int32_t> &dims)
{
    uint32_t n = 1;
    for (int32_t d : dims) n *= static_cast<uint32_t>(d);
    return n;
}

struct Case {
    const char *name;
    uint32_t kind;                  // 77 add, 79 multiply, 87 maximum
    uint32_t type;                  // of both operands; the output is s32 (no requantisation)
    std::vector<int32_t> dims;      // of the input and the output
    std::vector<int32_t> b_dims;    // of the broadcast operand
    const char *refusal;            // nullptr: the host's bytes
};

struct Model {
    mw::ModelDesc d;
    std::vector<std::vector<uint8_t>> inputs;
};

Model make_model(const Case &c, uint32_t seed)
{
    std::mt19937 g(seed);
    auto values = [&](uint32_t n) {
        std::vector<uint8_t> b(n * elem_bytes(c.type));
        for (uint32_t i = 0; i < n; ++i) {
            const int32_t v = static_cast<int32_t>(g() % 201) - 100;
            std::memcpy(b.data() + i * elem_bytes(c.type), &v, elem_bytes(c.type));
        }
        return b;
    };
    Model m;
    auto add = [&](uint32_t flags, const std::vector<int32_t> &dims, uint32_t type) {
        mw::TensorSpec t;
        t.kind = (flags & kConstant) ? mw::TensorKind::kConstant : mw::TensorKind::kScratch;
        t.flags = flags;
        t.dims = dims;
        t.data_type = type;
        t.min = type == ORU_DATA_TYPE_S8 ? -128 : -32768;
        t.max = type == ORU_DATA_TYPE_S8 ? 127 : 32767;
        t.size = count(dims) * elem_bytes(type);
        if (flags & (kModelIn | kModelOut)) t.padding_size = 64;
        if (flags & kConstant) {
            t.mem_offset = (static_cast<uint32_t>(m.d.tensor_data.size()) + 63) / 64 * 64;
            const std::vector<uint8_t> bytes = values(count(dims));
            m.d.tensor_data.resize(t.mem_offset, 0);
            m.d.tensor_data.insert(m.d.tensor_data.end(), bytes.begin(), bytes.end());
        } else {
            t.mem_offset = (m.d.scratch_mem_size + 63) / 64 * 64;
            m.d.scratch_mem_size = (t.mem_offset + t.size + 63) / 64 * 64;
        }
        m.d.tensors.push_back(t);
        const auto i = static_cast<int16_t>(m.d.tensors.size() - 1);
        if (flags & kModelIn) m.d.model_inputs.push_back(i), m.inputs.push_back(values(count(dims)));
        if (flags & kModelOut) m.d.model_outputs.push_back(i);
        return i;
    };
    const int16_t a = add(kActivation | kModelIn, c.dims, c.type);
    const int16_t b = add(kConstant, c.b_dims, c.type);
    const int16_t out = add(kActivation | kModelOut, c.dims, ORU_DATA_TYPE_S32);
    SuperLayerProps p{};
    p.quant_scale = 1;
    p.mode_bits = superlayer_props_make_mode_bits(DEQUANT_MODE_NONE, 0, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_NONE);
    mw::LayerSpec l;
    l.type = c.kind;
    l.body.resize(sizeof p);
    std::memcpy(l.body.data(), &p, sizeof p);
    l.inputs = {a, b, -1, -1, -1, -1, -1};
    l.outputs = {out};
    m.d.layers.push_back(std::move(l));
    return m;
}

TEST(ElemwiseLegacyBroadcast, WholeRowsRunAndOtherPackedRowsAreRefusedAtLoad)
{
    const uint32_t S8 = ORU_DATA_TYPE_S8, S16 = ORU_DATA_TYPE_S16;
    const std::vector<Case> cases = {
        // Rows that are whole 16-byte units.
        {"add s8 [8,48] + [1,48]", 77, S8, {8, 48}, {1, 48}, nullptr},
        {"add s16 [5,24] + [1,24]", 77, S16, {5, 24}, {1, 24}, nullptr},
        {"mul s8 [6,32] * [6,1]", 79, S8, {6, 32}, {6, 1}, nullptr},
        {"max s16 [3,2,16] with [1,16]", 87, S16, {3, 2, 16}, {1, 16}, nullptr},
        // Packed rows of other lengths: the cores read and write 16-byte rows.
        {"add s16 [136,215] + [1,215]", 77, S16, {136, 215}, {1, 215},
         "row_stride(in: 430) must be a multiple of 16"},
        {"add s8 [8,40] + [8,1]", 77, S8, {8, 40}, {8, 1}, "row_stride(in: 40) must be a multiple of 16"},
        {"mul s8 [4,20] * [1,20]", 79, S8, {4, 20}, {1, 20}, "row_stride(in: 20) must be a multiple of 16"},
        // A one-dimensional operand.
        {"add s8 [8,48] + [48]", 77, S8, {8, 48}, {48}, "second operand of 48 elements has 1 dimension(s)"},
        {"add s16 [136,215] + [215]", 77, S16, {136, 215}, {215}, "second operand of 215 elements has 1 dimension(s)"},
    };
    uint32_t seed = 40;
    for (const Case &c : cases) {
        const Model m = make_model(c, seed++);
        testing::internal::CaptureStdout();
        const legacy_diff::Pair p = legacy_diff::run_both(m.d, m.inputs);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(p.host.result, 0) << c.name << " host " << p.host.failed_call;
        if (c.refusal != nullptr) {
            EXPECT_NE(p.offload.result, 0) << c.name;
            EXPECT_EQ(p.offload.failed_call, "oru_init") << c.name << ":\n" << log;
            EXPECT_NE(log.find(c.refusal), std::string::npos) << c.name << ":\n" << log;
            continue;
        }
        ASSERT_EQ(p.offload.result, 0) << c.name << " offload " << p.offload.failed_call << ":\n" << log;
        EXPECT_EQ(p.offload.offloaded, 1u) << c.name;
        ASSERT_EQ(p.host.outputs.size(), 1u);
        ASSERT_EQ(p.offload.outputs.size(), 1u);
        EXPECT_TRUE(p.host.outputs[0] == p.offload.outputs[0]) << c.name;
        EXPECT_EQ(p.host.outputs[0].size(), 4u * count(c.dims)) << c.name;
    }
}

}  // namespace broadcast_strides

// DIRECTPP through the dispatch tables: widening of each input type into the
// accumulator, the chain behind it, and the refusals of load and init.
#include <climits>

#include "fused_test_util.h"
#include "oru_op_common.h"

namespace {

using namespace fused_test;
using opbench::OpBench;

// Builds a one-layer bench from props and two tensor descriptions. A test then calls prepare,
// fills the inputs and calls forward; the refusal tests stop at load or prepare.
struct DirectPP {
    OpBench bench;
    oru_tensor *in = nullptr;
    oru_tensor *out = nullptr;
    oru_tensor *out32 = nullptr;
    oru_tensor *bias = nullptr;

    DirectPP(const SuperLayerProps &p, const opbench::TensorDesc &in_desc, const opbench::TensorDesc &out_desc,
             bool with_out32, bool with_bias = false)
    {
        DirectPP_Offline rec = fused_record<DirectPP_Offline>(ORU_LAYER_TYPE_DIRECTPP);
        rec.props = p;
        bench.set_record(rec);
        in = bench.add_tensor(in_desc);
        out = bench.add_tensor(out_desc);
        if (with_out32) {
            // The accumulator copies the output's shape, which suits layers without pooling. A
            // pooled layer needs one as large as its input and has to supply it itself.
            out32 = bench.add_tensor(desc(ORU_DATA_TYPE_S32, out_desc.dims, out_desc.dims_form));
        }
        if (with_bias) {
            bias = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {out_desc.dims.back()}));
        }
        // Inputs are found by position, so absent tensors must keep their places as null: the bias
        // is second and the accumulator sixth.
        bench.set_io({in, bias, nullptr, nullptr, nullptr, out32}, {out});
    }
};

// The input is kept as raw bytes so that a single struct can describe every element type.
struct WidenCase {
    uint32_t type;
    std::vector<uint8_t> bytes;
    std::vector<int32_t> expected;
};

// The chain has no bias, activation or quantisation here, so the output shows the widening alone.
// The byte of 200 reads as 200 - 256 = -56, and the u16 value 40000 as 40000 - 65536 = -25536.
TEST(DirectPP, WidensEachInputTypeByItsWidthAlone)
{
    auto bytes_of = [](auto values) {
        std::vector<uint8_t> b(values.size() * sizeof(values[0]));
        memcpy(b.data(), values.data(), b.size());
        return b;
    };
    const std::vector<WidenCase> cases = {
        // Unsigned elements are sign-extended like signed ones of their width.
        {ORU_DATA_TYPE_U8, bytes_of(std::vector<uint8_t>{200, 0, 255, 1}), {-56, 0, -1, 1}},
        {ORU_DATA_TYPE_S8, bytes_of(std::vector<int8_t>{-56, 0, 127, -128}), {-56, 0, 127, -128}},
        {ORU_DATA_TYPE_U16, bytes_of(std::vector<uint16_t>{65535, 40000, 0, 7}), {-1, 40000 - 65536, 0, 7}},
        {ORU_DATA_TYPE_S16, bytes_of(std::vector<int16_t>{-32768, 32767, -1, 0}), {-32768, 32767, -1, 0}},
        {ORU_DATA_TYPE_S32, bytes_of(std::vector<int32_t>{INT32_MIN, INT32_MAX, -1, 5}), {INT32_MIN, INT32_MAX, -1, 5}},
    };
    for (const WidenCase &c : cases) {
        SCOPED_TRACE(c.type);
        // An s32 output is its own accumulator.
        DirectPP d(props_with(0, 0, ORU_FUSED_ACTIVATION_DISABLED), desc(c.type, {4}), desc(ORU_DATA_TYPE_S32, {4}),
                   false);
        ASSERT_EQ(d.bench.prepare(), ORU_SUCCESS);
        memcpy(d.in->data, c.bytes.data(), c.bytes.size());
        ASSERT_EQ(d.bench.forward(), ORU_SUCCESS);
        EXPECT_EQ(read<int32_t>(d.out, 4), c.expected);
    }
}

// The two bias values follow the last dimension, so each row gets +10 and -10. The third value
// shows the clipping: (310 + 1) >> 1 = 155, and 156 after the offset is cut to 127.
TEST(DirectPP, RunsTheChainIntoANarrowOutput)
{
    SuperLayerProps p = props_with(0, 1, ORU_FUSED_ACTIVATION_DISABLED);
    p.quant_scale = 1;
    p.quant_shift = 1;
    p.quant_offset = 1;
    DirectPP d(p, desc(ORU_DATA_TYPE_S16, {2, 2}), desc(ORU_DATA_TYPE_S8, {2, 2}), true, true);
    ASSERT_EQ(d.bench.prepare(), ORU_SUCCESS);
    fill<int16_t>(d.in, {100, -100, 300, 5});
    fill<int32_t>(d.bias, {10, -10});
    ASSERT_EQ(d.bench.forward(), ORU_SUCCESS);
    // (x + bias + 1) >> 1, + 1, clipped: 110 -> 56, -110 -> -54, 310 -> 127, -5 -> -1
    EXPECT_EQ(read<int8_t>(d.out, 4), (std::vector<int8_t>{56, -54, 127, -1}));
    // The layer object has the size of the plain oru_op_layer, so this layer type keeps no fields
    // of its own.
    EXPECT_EQ(d.bench.layer()->size, static_cast<int16_t>(ORU_OP_OBJECT_SIZE(oru_op_layer)));
}

// Each block breaks one condition and checks the message as well as the result, because prepare
// returns ORU_FAIL for all of them.
TEST(DirectPP, InitRefusals)
{
    {
        // An s8 output cannot serve as its own int32 accumulator, so this layer cannot do without
        // out32; the s32 outputs of the widening test can.
        DirectPP d(props_with(0, 1, 15), desc(ORU_DATA_TYPE_S8, {4}), desc(ORU_DATA_TYPE_S8, {4}), false);
        const std::string text = captured([&] { EXPECT_EQ(d.bench.prepare(), ORU_FAIL); });
        EXPECT_NE(text.find("Output32 tensor is null."), std::string::npos) << text;
    }
    {
        DirectPP d(props_with(0, 1, 15), desc(ORU_DATA_TYPE_S8, {4}), desc(ORU_DATA_TYPE_S8, {4}), true);
        d.bench.set_io({d.in}, {});
        const std::string text = captured([&] { EXPECT_EQ(d.bench.prepare(), ORU_FAIL); });
        EXPECT_NE(text.find("Input or output tensor is null."), std::string::npos) << text;
    }
    {
        DirectPP d(props_with(DEQUANT_MODE_BN, 1, 15), desc(ORU_DATA_TYPE_S8, {4}), desc(ORU_DATA_TYPE_S8, {4}), true);
        const std::string text = captured([&] { EXPECT_EQ(d.bench.prepare(), ORU_FAIL); });
        // Searching for both messages as one string also checks their order: first the detail
        // about the missing scale, then the general refusal.
        EXPECT_NE(text.find("empty SCALE_1 for BN\nUnsupported superlayer."), std::string::npos) << text;
    }
    {
        DirectPP d(props_with(0, 1, 15), desc(ORU_DATA_TYPE_FLOAT32, {4}), desc(ORU_DATA_TYPE_S8, {4}), true);
        const std::string text = captured([&] { EXPECT_EQ(d.bench.prepare(), ORU_FAIL); });
        EXPECT_NE(text.find("Invalid DIRECTPP input"), std::string::npos) << text;
    }
    {
        // An input larger than the accumulator would be widened past its end.
        DirectPP d(props_with(0, 1, 15), desc(ORU_DATA_TYPE_S8, {8}), desc(ORU_DATA_TYPE_S8, {4}), true);
        // Eight s8 values would need 32 bytes once widened, but the accumulator has room for four
        // int32 values, 16 bytes.
        const std::string text = captured([&] { EXPECT_EQ(d.bench.prepare(), ORU_FAIL); });
        EXPECT_NE(text.find("Invalid DIRECTPP input"), std::string::npos) << text;
    }
}

TEST(DirectPP, LoadRefusesAShortRecord)
{
    DirectPP d(props_with(0, 1, 15), desc(ORU_DATA_TYPE_S8, {4}), desc(ORU_DATA_TYPE_S8, {4}), true);
    d.bench.record_bytes().resize(40);
    // The size in the head is changed along with the buffer, so the two agree and the record is
    // refused for being too short, not for a mismatch.
    reinterpret_cast<oru_op_layer_offline *>(d.bench.record_bytes().data())->size = 40;
    const std::string text = captured([&] { EXPECT_EQ(d.bench.load(), ORU_FAIL); });
    EXPECT_NE(text.find("DIRECTPP record is too short"), std::string::npos) << text;
}

// The constructor is told not to create out32, since it would copy the pooled output's two
// elements. The accumulator must hold all eight widened inputs before the pooling reduces them.
TEST(DirectPP, InlinePoolingPoolsTheWholeAccumulator)
{
    DirectPP d(props_with(0, 1, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_2x2_MAXPOOL),
               desc(ORU_DATA_TYPE_S8, {1, 2, 2, 2}, ORU_DIMS_FORM_NWHC), desc(ORU_DATA_TYPE_S8, {1, 2, 1, 1}, ORU_DIMS_FORM_NWHC),
               false);
    d.out32 = d.bench.add_tensor(desc(ORU_DATA_TYPE_S32, {1, 2, 2, 2}, ORU_DIMS_FORM_NWHC));
    d.bench.set_io({d.in, nullptr, nullptr, nullptr, nullptr, d.out32}, {d.out});
    ASSERT_EQ(d.bench.prepare(), ORU_SUCCESS);
    // Four pixels of two channels: the maxima are 4 for channel 0 and 9 for channel 1.
    fill<int8_t>(d.in, {1, -1, 2, -2, 3, -3, 4, 9});
    ASSERT_EQ(d.bench.forward(), ORU_SUCCESS);
    EXPECT_EQ(read<int8_t>(d.out, 2), (std::vector<int8_t>{4, 9}));
}

}  // namespace

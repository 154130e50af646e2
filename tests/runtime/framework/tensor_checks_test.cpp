// The checks of tensor descriptors against their layers and the model's I/O
// list made at parse: dims that form a 32-bit element count, the tensor
// positions a layer type defines, the recorded
// size of a dense tensor against its dims, and the marks of the model's
// inputs and outputs. A refused model names its reason in one line; a model
// whose descriptors agree parses.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "model_fixture.h"

namespace {

struct Case {
    const char *name;
    std::function<void(mw::ModelDesc &)> describe;
    const char *message;  // nullptr: the model parses
};

void run_cases(const Case *cases, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        mw::ModelDesc d = three_layer_model();
        c.describe(d);
        const mw::ModelImage image = mw::write_model(d);
        ASSERT_FALSE(image.bytes.empty()) << image.error;
        std::unique_ptr<Parsed> p;
        const std::string out = captured_stdout([&] { p = parse_image(image); });
        ASSERT_EQ(p->validate_result, ORU_SUCCESS) << out;
        if (c.message == nullptr) {
            EXPECT_EQ(p->setup_result, ORU_SUCCESS) << out;
        } else {
            EXPECT_EQ(p->setup_result, ORU_INVALID_MODEL) << out;
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
    }
}

// A scratch descriptor without data that no layer names (tensor 5 of the
// three-layer model).
mw::TensorSpec spare_without_data(std::vector<int32_t> dims, uint32_t size)
{
    mw::TensorSpec t;
    t.dims = std::move(dims);
    t.size = size;
    return t;
}

// t2 is the scratch tensor [1, 4] between layers 0 and 1, 4 bytes of s8 at
// offset 64.
TEST(TensorChecks, RecordedSizeOfADenseTensorIsItsDimsAtItsElementSize)
{
    const Case cases[] = {
        {"sound model", [](mw::ModelDesc &) {}, nullptr},
        {"s16 with its size", [](mw::ModelDesc &d) { d.tensors[2].data_type = 5, d.tensors[2].size = 8; }, nullptr},
        {"typed s8 with the size of s16 left",
         [](mw::ModelDesc &d) { d.tensors[2].size = 8; },
         "Tensor 2 records 8 bytes; its dims hold 4 bytes of element type 3"},
        {"s32 typed s16 with its size left",
         [](mw::ModelDesc &d) { d.tensors[2].data_type = 5, d.tensors[2].size = 16; }, "Tensor 2 records 16 bytes"},
        {"a dim set to 1 with the size left", [](mw::ModelDesc &d) { d.tensors[2].dims = {1, 1}; },
         "Tensor 2 records 4 bytes; its dims hold 1 bytes"},
        {"a dim set to 0 with the size left", [](mw::ModelDesc &d) { d.tensors[2].dims = {1, 0}; },
         "Tensor 2 records 4 bytes; its dims hold 0 bytes"},
        {"constant one byte longer", [](mw::ModelDesc &d) { d.tensors[0].size = 5, d.tensor_data.push_back(0); },
         "Tensor 0 records 5 bytes"},
        // (12 + 4) / 8: the last half byte rounds up.
        {"three 4-bit values in 2 bytes",
         [](mw::ModelDesc &d) { d.tensors[2].data_type = 14, d.tensors[2].dims = {1, 3}, d.tensors[2].size = 2; },
         nullptr},
        {"three 4-bit values in 3 bytes",
         [](mw::ModelDesc &d) { d.tensors[2].data_type = 15, d.tensors[2].dims = {1, 3}, d.tensors[2].size = 3; },
         "Tensor 2 records 3 bytes; its dims hold 2 bytes of element type 15"},
        // The buffer alignment of the tensor's caller buffer rounds the size up.
        {"model output rounded up to its 64-byte alignment",
         [](mw::ModelDesc &d) { d.tensors[4].padding_size = 64, d.tensors[4].size = 64; }, nullptr},
        {"model output past its 64-byte alignment",
         [](mw::ModelDesc &d) { d.tensors[4].padding_size = 64, d.tensors[4].size = 65; }, "Tensor 4 records 65"},
        // Layouts whose size is not the dims' are not judged by it.
        {"row-strided tensor", [](mw::ModelDesc &d) { d.tensors[2].row_stride = 2, d.tensors[2].size = 16; }, nullptr},
        {"front skip in its rows", [](mw::ModelDesc &d) { d.tensors[2].front_skip_cnt = 2, d.tensors[2].size = 8; },
         nullptr},
        {"compressed model output", [](mw::ModelDesc &d) { d.tensors[4].flags |= 0x20000u, d.tensors[4].size = 40; },
         nullptr},
        {"weight metadata in front",
         [](mw::ModelDesc &d) { d.tensors[2].flags |= 0x10000000u, d.tensors[2].size = 16; }, nullptr},
        // A tensor without data (one no layer names: a layer may name none)
        // is not judged by its size.
        {"no data", [](mw::ModelDesc &d) { d.tensors.push_back(spare_without_data({1, 4}, 1000)); }, nullptr},
        // A size short of the dims is bound at the dims' extent (or refused)
        // by the relocation, with its own line.
        {"size short of the dims", [](mw::ModelDesc &d) { d.tensors[2].size = 2; }, nullptr},
    };
    run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// Every descriptor's dims form an element count that fits 32 bits, whatever
// its layout and whether it has data: none negative, no product that wraps
// (here back to the recorded 4 bytes, [1, 4] of s8, which no size check would
// notice). A rank above 5 counts no elements and is not judged here.
TEST(TensorChecks, DimsFormAnElementCountOf32Bits)
{
    const Case cases[] = {
        {"count 2^32 wrapping to 4", [](mw::ModelDesc &d) { d.tensors[2].dims = {1 + (1 << 30), 4}; },
         "Tensor 2 has dims [1073741825, 4] whose element count does not fit 32 bits"},
        {"count 2^32 + 4 of three dims", [](mw::ModelDesc &d) { d.tensors[1].dims = {2, 2, 0x40000001}; },
         "Tensor 1 has dims [2, 2, 1073741825] whose element count does not fit 32 bits"},
        {"negative dim", [](mw::ModelDesc &d) { d.tensors[3].dims = {-1, -4}; },
         "Tensor 3 has dims [-1, -4] whose element count does not fit 32 bits"},
        {"negative dim of a constant", [](mw::ModelDesc &d) { d.tensors[0].dims = {INT32_MIN}; },
         "Tensor 0 has dims [-2147483648] whose element count does not fit 32 bits"},
        {"count 2^32 without data",
         [](mw::ModelDesc &d) { d.tensors.push_back(spare_without_data({65536, 65536}, 4)); },
         "Tensor 5 has dims [65536, 65536] whose element count does not fit 32 bits"},
        {"count 2^32 - 1 without data",
         [](mw::ModelDesc &d) { d.tensors.push_back(spare_without_data({65535, 65537}, 4)); }, nullptr},
        {"row-strided, count wrapping",
         [](mw::ModelDesc &d) { d.tensors[2].row_stride = 2, d.tensors[2].dims = {1 + (1 << 30), 4}; },
         "Tensor 2 has dims [1073741825, 4] whose element count does not fit 32 bits"},
    };
    run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(TensorChecks, ModelInputsAndOutputsAreMarkedAsSuch)
{
    const Case cases[] = {
        {"sound model", [](mw::ModelDesc &) {}, nullptr},
        {"input with the other I/O flag", [](mw::ModelDesc &d) { d.tensors[1].flags = 0x4 | 0x80000000u; }, nullptr},
        {"input's I/O flag cleared", [](mw::ModelDesc &d) { d.tensors[1].flags = 0x4; },
         "Tensor 1 is the model's input 0 but not marked as one (flags 0x4)"},
        {"output's I/O flag cleared", [](mw::ModelDesc &d) { d.tensors[4].flags = 0x4; },
         "Tensor 4 is the model's output 0 but not marked as one"},
        // Layer 0 reads the new model input in place of tensor 1, layer 2
        // in place of tensor 3 (no layer writes it: that is the caller's).
        {"input's activation flag cleared",
         [](mw::ModelDesc &d) {
             d.tensors[3].flags = 0x80 | 0x40000000u, d.model_inputs = {3};
             d.layers[0].inputs = {3, 0};
             d.layers[1].outputs = {-1};
         },
         "Tensor 3 is the model's input 0 but not marked as one"},
        {"absent output", [](mw::ModelDesc &d) { d.model_outputs = {-1}; }, nullptr},
    };
    run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// Layer 1 as a SUPERGEMM (seven inputs and one output defined): the record is
// judged here only by its tensor positions.
TEST(TensorChecks, LayerNamesNoTensorPastItsTypesPositions)
{
    auto gemm = [](std::vector<int16_t> inputs, std::vector<int16_t> outputs) {
        return [inputs, outputs](mw::ModelDesc &d) {
            d.layers[1].type = 76;
            d.layers[1].body.assign(40, 0);
            d.layers[1].inputs = inputs;
            d.layers[1].outputs = outputs;
        };
    };
    const Case cases[] = {
        {"seven inputs", gemm({2, 0, -1, -1, -1, -1, -1}, {3}), nullptr},
        {"an absent eighth input", gemm({2, 0, -1, -1, -1, -1, -1, -1}, {3}), nullptr},
        {"an eighth input", gemm({2, 0, -1, -1, -1, -1, -1, 0}, {3}),
         "Layer 1 (type 76) names tensor 0 as its input 7; its type defines 7 inputs"},
        {"a second output", gemm({2, 0}, {3, 2}),
         "Layer 1 (type 76) names tensor 2 as its output 1; its type defines 1 outputs"},
        // NO_OP takes any list.
        {"NO_OP with many inputs", [](mw::ModelDesc &d) { d.layers[1].inputs = {2, 0, 0, 0, 0, 0, 0, 0, 0}; }, nullptr},
    };
    run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

}  // namespace

// The checks of tensor descriptors against their layers and the model's I/O
// list made at parse: the tensor positions a layer type defines, the recorded
// size of a dense tensor against its dims, and the marks of the model's
// inputs and outputs. A refused model names its reason in one line; a model
// whose descriptors agree parses.
#include <gtest/gtest.h>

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

// Tensors flagged compressed hold streams that only the accelerator's
// decoders read and its encoders write. At parse, on every path, a layer that
// would take such a tensor as plain elements (a host operator's input) is
// refused with one line naming the layer and the tensor. A flagged tensor
// that a host layer writes holds the plain elements it writes, which every
// reader reads as such (a model output, a scratch or persistent tensor
// between host layers), and a tensor flagged compressed that no layer names
// is nobody's. (The paths that decode, the accelerator layers' first input,
// are run end to end by the legacy element-wise and precompiled tests.)
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "model_fixture.h"

namespace {

constexpr uint32_t kCompressed = 0x20000u;

// The three NO_OP layers of the fixture: t1 (model input) and t0 (constant)
// -> layer 0 -> t2 -> layer 1 -> t3 (persistent) -> layer 2 -> t4 (model
// output).
TEST(CompressedUsers, HostLayersReadNoStreamsAndWritePlainElements)
{
    const struct {
        const char *name;
        std::function<void(mw::ModelDesc &)> describe;
        const char *message;  // nullptr: the model parses
    } cases[] = {
        {"no tensor flagged", [](mw::ModelDesc &) {}, nullptr},
        {"model output written by a host layer", [](mw::ModelDesc &d) { d.tensors[4].flags |= kCompressed; }, nullptr},
        {"model input read by a host layer", [](mw::ModelDesc &d) { d.tensors[1].flags |= kCompressed; },
         "Layer 0 (type 20) reads tensor 1, flagged compressed, as its input 0, which it takes as plain elements: it "
         "cannot decode the streams"},
        {"constant read by a host layer", [](mw::ModelDesc &d) { d.tensors[0].flags |= kCompressed; },
         "Layer 0 (type 20) reads tensor 0, flagged compressed, as its input 1"},
        {"scratch tensor between host layers", [](mw::ModelDesc &d) { d.tensors[2].flags |= kCompressed; }, nullptr},
        {"persistent tensor between host layers", [](mw::ModelDesc &d) { d.tensors[3].flags |= kCompressed; },
         nullptr},
        {"every activation between host layers",
         [](mw::ModelDesc &d) {
             for (int i : {2, 3, 4}) d.tensors[i].flags |= kCompressed;
         },
         nullptr},
    };
    for (const auto &c : cases) {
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
            continue;
        }
        EXPECT_EQ(p->setup_result, ORU_INVALID_MODEL) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

}  // namespace

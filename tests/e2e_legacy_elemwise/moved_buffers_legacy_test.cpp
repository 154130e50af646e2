// Element-wise layers run again after the caller gives a new scratch buffer
// and new port buffers: the layers' buffers are bound again, and each run
// after the move must give the host's bytes exactly as the run before it. A
// two-layer chain keeps its intermediate in the scratch buffer, so the move
// changes the address both layers' nodes use for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "elemwise_models.h"
#include "legacy_diff.h"

namespace elemwise_models::moved_buffers {

namespace ld = legacy_diff;

// A second layer `kind` reading the first layer's output (then an
// intermediate in the scratch buffer) with a constant, writing a new model
// output of the same dims and type.
void chain_second_layer(Model &m, Kind kind, uint32_t type, const std::vector<int32_t> &dims)
{
    mw::ModelDesc &d = m.desc;
    const int16_t mid = d.model_outputs[0];
    d.tensors[static_cast<size_t>(mid)].flags &= ~kFlagModelOutput;
    std::mt19937 g(77);
    const int16_t c = static_cast<int16_t>(d.tensors.size());
    d.tensors.push_back(tensor(kFlagConstant, dims, type));
    mw::place_constant(d, d.tensors.back(), random_elems(type, count_of(dims), g), 64);
    // Its accumulator, then its output, laid after the scratch tensors.
    const auto lay = [&d](mw::TensorSpec t) {
        t.mem_offset = align_up(d.scratch_mem_size, 64);
        d.scratch_mem_size = align_up(t.mem_offset + t.size, 64);
        d.tensors.push_back(std::move(t));
        return static_cast<int16_t>(d.tensors.size() - 1);
    };
    const int16_t acc = lay(tensor(kFlagActivation, dims, S32));
    const int16_t out = lay(tensor(kFlagActivation | kFlagModelOutput, dims, type));
    d.model_outputs = {out};
    Case c2{"second", kind, type, type, type, dims};
    mw::LayerSpec l;
    l.type = kind;
    l.body = props_of(c2);
    l.inputs = {mid, c, -1, -1, -1, -1, acc};
    l.outputs = {out};
    d.layers.push_back(std::move(l));
}

TEST(ElemwiseMovedBuffers, RunsAfterMoveGiveHostBytes)
{
    struct Row {
        const char *name;
        Kind kind;
        uint32_t type;
        std::vector<int32_t> dims;
        bool chain;  // a second layer reads the first's output from scratch
    };
    const Row rows[] = {
        {"max, 8-bit, one layer", MAX, S8, {15, 263}, false},
        {"add then max, 16-bit", ADD, S16, {6, 64}, true},
        {"min then add, 8-bit", MIN, S8, {15, 263}, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Case c{r.name, r.kind, r.type, r.type, r.type == S8 ? S16 : r.type, r.dims};
        Model m = make_model(c);
        if (r.chain) chain_second_layer(m, r.kind == ADD ? MAX : ADD, c.out_type, r.dims);
        const std::vector<uint8_t> host = mw::write_model(m.desc).bytes;
        const std::vector<uint8_t> off = mw::write_model(ld::offload_form(m.desc)).bytes;
        ASSERT_FALSE(host.empty());
        ASSERT_FALSE(off.empty());
        // Two fills each side, alternating, so a byte either run leaves unwritten shows.
        const auto hooks_of = [](int a, int b) {
            ld::RunHooks h;
            h.output_fill = [a, b](int e) { return e % 2 == 0 ? a : b; };
            h.move_buffers = [](int e) { return e == 1 || e == 2; };
            h.buffer_fill = 0x3C;
            return h;
        };
        testing::internal::CaptureStdout();
        const ld::Run hr = ld::run_model(host, m.inputs, 4, 0, hooks_of(0x5C, 0x11));
        const ld::Run orun = ld::run_model(off, m.inputs, 4, 0, hooks_of(0xE7, 0x82));
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(hr.result, 0) << hr.failed_call << "\n" << log;
        ASSERT_EQ(orun.result, 0) << orun.failed_call << "\n" << log;
        EXPECT_EQ(orun.offloaded, m.desc.layers.size());
        ASSERT_EQ(hr.outputs.size(), 4u);
        ASSERT_EQ(orun.outputs.size(), 4u);
        for (int e = 0; e < 4; ++e) {
            EXPECT_EQ(hr.outputs[e], hr.outputs[0]) << "host execution " << e;
            EXPECT_EQ(orun.outputs[e], hr.outputs[0]) << "offload execution " << e;
        }
        EXPECT_EQ(hr.past_writes + orun.past_writes, 0u);
    }
}

}  // namespace elemwise_models::moved_buffers

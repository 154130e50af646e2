// Every tensor a layer names must have bytes to bind: a home of its own, a
// caller's port, or an address the relocation table gives it. One layer of
// every host operator type, each of its slots in turn given a tensor without
// data, is refused at parse with the line naming the layer, the slot and the
// tensor; the same slot as a model port, or bound by the relocation table,
// is not.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "model_fixture.h"
#include "oru_op_registry.h"
#include "oru_records_slots.h"

namespace {

constexpr uint32_t kNoData = 0xFFFFFFFFu;

struct Slots {
    uint32_t inputs;
    uint32_t outputs;
};

// The positions a layer of `type` may name: its type's own, or two inputs
// and one output for the types with a list of their own length.
Slots slots_of(uint32_t type)
{
    const oru_layer_slots *s = oru_layer_slots_of(type);
    return s != nullptr ? Slots{s->inputs, s->outputs} : Slots{2, 1};
}

bool written_input(const oru_op_row *row, uint32_t k)
{
    for (uint32_t i = 0; i < row->writes.count; ++i) {
        if (row->writes.positions[i] == k) {
            return true;
        }
    }
    return false;
}

// One layer of `type`, every slot named: input 0 the model input, output 0
// the model output, the inputs the type writes and the other outputs in
// scratch, the other inputs constant data. Tensor n + 1 is the tensor of slot
// n (inputs first).
mw::ModelDesc one_layer(uint32_t type, const oru_op_row *row)
{
    const Slots s = slots_of(type);
    mw::ModelDesc d;
    d.model_name = "one_layer";
    d.scratch_mem_size = 64 * (s.inputs + s.outputs);
    mw::TensorSpec spare;  // tensor 0, named by no layer
    spare.dims = {1, 4};
    d.tensors.push_back(spare);
    mw::LayerSpec layer;
    layer.type = type;
    layer.body.assign(64, 0);
    for (uint32_t n = 0; n < s.inputs + s.outputs; ++n) {
        const bool input = n < s.inputs;
        const uint32_t k = input ? n : n - s.inputs;
        mw::TensorSpec t;
        t.dims = {1, 4};
        t.size = 4;
        if (input && k == 0) {
            t.flags = 0x4 | 0x40000000;  // the model input
            t.mem_offset = 0;
        } else if (!input && k == 0) {
            t.flags = 0x4 | 0x80000000;  // the model output
            t.mem_offset = 0;
        } else if (input && !written_input(row, k)) {
            t.kind = mw::TensorKind::kConstant;
            t.flags = 0x1;
            t.mem_offset = static_cast<uint32_t>(d.tensor_data.size());
            d.tensor_data.insert(d.tensor_data.end(), {1, 2, 3, 4});
        } else {
            t.mem_offset = 64 * n;
        }
        d.tensors.push_back(t);
        (input ? layer.inputs : layer.outputs).push_back(static_cast<int16_t>(n + 1));
    }
    d.layers = {layer};
    d.model_inputs = {1};
    d.model_outputs = {static_cast<int16_t>(s.inputs + 1)};
    return d;
}

std::string parse_printed(const mw::ModelDesc &d, ORU_RESULT *setup)
{
    const mw::ModelImage image = mw::write_model(d);
    EXPECT_FALSE(image.bytes.empty()) << image.error;
    std::unique_ptr<Parsed> p;
    const std::string out = captured_stdout([&] { p = parse_image(image); });
    EXPECT_EQ(p->validate_result, ORU_SUCCESS) << out;
    *setup = p->setup_result;
    return out;
}

TEST(TensorBytes, EverySlotOfEveryHostTypeWithoutDataIsRefusedWithItsLine)
{
    uint32_t judged_types = 0;
    for (uint32_t type = 0; type < ORU_LAYER_TYPE_NUM_LAYERS; ++type) {
        const oru_op_row *row = oru_op_registry_row(type);
        if (row == nullptr || row->forward == nullptr) {
            continue;  // no host operator: the accelerator or nothing runs it
        }
        ++judged_types;
        const Slots s = slots_of(type);
        const mw::ModelDesc base = one_layer(type, row);
        ORU_RESULT setup = ORU_FAIL;
        EXPECT_EQ(parse_printed(base, &setup).find("no data to bind"), std::string::npos) << "type " << type;
        for (uint32_t n = 0; n < s.inputs + s.outputs; ++n) {
            const bool input = n < s.inputs;
            const uint32_t k = input ? n : n - s.inputs;
            SCOPED_TRACE(testing::Message() << "type " << type << (input ? " input " : " output ") << k);
            mw::ModelDesc d = base;
            d.tensors[n + 1].mem_offset = kNoData;
            const std::string line = "Layer 0 (type " + std::to_string(type) + ") names tensor " +
                                     std::to_string(n + 1) + " as its " + (input ? "input " : "output ") +
                                     std::to_string(k) + ", which has no data to bind\n";
            const std::string out = parse_printed(d, &setup);
            if (k == 0) {
                // A model port: the caller's buffer is bound to it at every run.
                EXPECT_EQ(out.find("no data to bind"), std::string::npos) << out;
                continue;
            }
            EXPECT_EQ(setup, ORU_INVALID_MODEL) << out;
            EXPECT_NE(out.find(line), std::string::npos) << out;
            // Bound by the relocation table to the scratch buffer, it has bytes.
            d.relocation = mw::Relocation{};
            d.relocation->entries = {{3, n + 1, 0, 64 * n}};
            EXPECT_EQ(parse_printed(d, &setup).find("no data to bind"), std::string::npos);
        }
    }
    EXPECT_GE(judged_types, 40u);
}

// The rule is the same for a layer the offload adaptor runs (its nodes would
// be handed address 0) and for a HW_JOB layer, whose nodes are bound to its
// tensors' addresses.
TEST(TensorBytes, AcceleratorLayersWithoutDataAreRefusedAlike)
{
    for (uint32_t type : {uint32_t{ORU_LAYER_TYPE_SUPERADD_v5}, uint32_t{ORU_LAYER_TYPE_HW_JOB}}) {
        SCOPED_TRACE(type);
        mw::ModelDesc d = three_layer_model();
        d.builder_minor = 5;
        d.platform_flag = 0x1;  // the model uses the accelerator
        d.layers[0].type = type;
        d.layers[0].flags = 0x80;
        d.tensors[2].mem_offset = kNoData;
        ORU_RESULT setup = ORU_FAIL;
        const std::string out = parse_printed(d, &setup);
        EXPECT_EQ(setup, ORU_INVALID_MODEL) << out;
        EXPECT_NE(out.find("Layer 0 (type " + std::to_string(type) +
                           ") names tensor 2 as its output 0, which has no data to bind\n"),
                  std::string::npos)
            << out;
    }
}

}  // namespace

// An offloaded LSTM or GRU whose slot names the model's input or output
// port. Each run binds the accelerator's nodes anew to the caller's buffers
// only at the layer's input 0 and output 0 (never at the weight W, even when
// W is an activation); a port tensor at any other slot is refused when the
// model is loaded, with the line naming the layer, the tensor and the slot.
// The offloaded LSTM with the port as its initial h used to return 0 with an
// output that followed the caller's scratch and persistent bytes.
#include <gtest/gtest.h>

#include <string>

#include "legacy_diff.h"
#include "rnn_models.h"

namespace port_slots {

namespace mw = oru_model_writer;

struct Outcome {
    int result = 0;
    std::string call, line;
    std::vector<std::vector<uint8_t>> outputs;
};

Outcome run(const std::vector<uint8_t> &bytes, const std::vector<std::vector<uint8_t>> &inputs, uint32_t flags,
            int fill)
{
    legacy_diff::RunHooks hooks;
    hooks.buffer_fill = fill;
    hooks.output_fill = [fill](int) { return fill ^ 0xFF; };
    legacy_diff::Console cap;
    const legacy_diff::Run r = legacy_diff::run_model(bytes, inputs, 2, flags, hooks);
    Outcome o;
    o.line = cap.finish();
    o.result = r.result;
    o.call = r.failed_call;
    o.outputs = r.outputs;
    return o;
}

// The line each slot's model is refused with at oru_init (the offload form,
// under init flags 0 and 0x8 and two fills of the caller's buffers), or
// nullptr where it runs whole with the host twin's bytes (the model as
// built: x at input 0, Y at output 0).
//  - a port at a slot the runs do not bind anew: the line of this check;
//  - the model output at a slot the layer reads before anything writes it:
//    the execution-order check's line (the caller's output buffer is read);
//  - the model input at a slot the layer writes (its state, its outputs):
//    the line of a write into the caller's input buffer.
// The weight W (input 1) is never bound anew: a port there is refused by
// this check too.
std::string expected_line(bool lstm, bool output_side, size_t k, bool model_input, int16_t port)
{
    const bool written = output_side || (lstm ? (k >= 8 && k <= 11) : (k >= 6 && k <= 8));
    const std::string mine = "Layer 0 (type " + std::to_string(lstm ? 8 : 10) + ") names model port tensor " +
                             std::to_string(port) + " as its " + (output_side ? "output " : "input ") +
                             std::to_string(k) + ", which the accelerator does not bind to the caller's buffer at each run";
    if (model_input) {
        if (written) return "Layer 0 writes tensor 0, which lies in the caller's buffer of model input 0";
        return mine;
    }
    if (!written) return "Layer 0 (execution table entry 0) reads tensor 6, whose byte 0 (the caller's output buffer)";
    return mine;
}

TEST(RnnPortSlots, PortsAtSlotsNotBoundEachRunAreRefusedAtInit)
{
    int rows = 0;
    for (bool lstm : {true, false}) {
        rnn_models::Case c{lstm ? "lstm" : "gru", lstm, false, false, 1, 77};
        const mw::ModelDesc base = rnn_models::model(c);
        const std::vector<std::vector<uint8_t>> inputs = {rnn_models::seeded_input(c)};
        const int16_t x = base.model_inputs[0], y = base.model_outputs[0];
        const size_t n_in = base.layers[0].inputs.size(), n_out = base.layers[0].outputs.size();
        for (bool output_side : {false, true}) {
            for (size_t k = 0; k < (output_side ? n_out : n_in); ++k) {
                for (int16_t port : {x, y}) {
                    mw::ModelDesc d = base;
                    auto &slot = output_side ? d.layers[0].outputs[k] : d.layers[0].inputs[k];
                    const bool as_built = slot == port;
                    slot = port;
                    SCOPED_TRACE(testing::Message() << c.name << (output_side ? " output " : " input ") << k
                                                    << (port == x ? " = model input" : " = model output"));
                    const Outcome host = run(mw::write_model(d).bytes, inputs, 0, 0x11);
                    const std::vector<uint8_t> off = mw::write_model(legacy_diff::offload_form(d)).bytes;
                    const std::string line = as_built ? "" : expected_line(lstm, output_side, k, port == x, port);
                    for (uint32_t flags : {0u, 0x8u}) {
                        for (int fill : {0x11, 0xEE}) {
                            SCOPED_TRACE(testing::Message() << "init flags " << flags << ", fill " << fill);
                            const Outcome o = run(off, inputs, flags, fill);
                            if (as_built) {
                                ASSERT_EQ(host.result, 0) << host.call << "\n" << host.line;
                                EXPECT_EQ(o.result, 0) << o.call << "\n" << o.line;
                                EXPECT_EQ(o.outputs, host.outputs);
                                continue;
                            }
                            EXPECT_NE(o.result, 0);
                            EXPECT_EQ(o.call, "oru_init");
                            EXPECT_NE(o.line.find(line), std::string::npos) << line << "\n" << o.line;
                        }
                    }
                    ++rows;
                }
            }
        }
    }
    EXPECT_EQ(rows, 2 * (13 + 3 + 9 + 2));
}

// The weight W (input 1) as a model input port of its own shape, the
// caller giving W's bytes: the recurrent ops re-bind their input and output
// at each run, never W, so the port is refused at oru_init with the line of
// the port check (a run would read W at its place at apply). The rows above
// with x or Y at input 1 draw the port check on a port of another shape
// (Y: the execution-order check refuses it first).
TEST(RnnPortSlots, WeightAsAModelInputIsRefusedAtInit)
{
    for (bool lstm : {true, false}) {
        rnn_models::Case c{lstm ? "lstm" : "gru", lstm, false, false, 1, 77};
        SCOPED_TRACE(c.name);
        mw::ModelDesc d = rnn_models::model(c);
        const auto w = static_cast<size_t>(d.layers[0].inputs[1]);
        mw::TensorSpec port = d.tensors[w];
        const std::vector<uint8_t> wbytes(d.tensor_data.begin() + port.mem_offset,
                                          d.tensor_data.begin() + port.mem_offset + port.size);
        port.kind = mw::TensorKind::kScratch;
        port.flags = 0x4u | 0x40000000u;
        port.index.reset();
        d.tensors.push_back(port);
        const auto id = static_cast<int16_t>(d.tensors.size() - 1);
        d.layers[0].inputs[1] = id;
        d.model_inputs.push_back(id);
        std::vector<int16_t> scratch;
        for (size_t i = 0; i < d.tensors.size(); ++i)
            if (d.tensors[i].kind == mw::TensorKind::kScratch) scratch.push_back(static_cast<int16_t>(i));
        mw::lay_out_scratch(d, scratch, 64);
        const std::vector<std::vector<uint8_t>> inputs = {rnn_models::seeded_input(c), wbytes};
        const Outcome host = run(mw::write_model(d).bytes, inputs, 0, 0x11);
        ASSERT_EQ(host.result, 0) << host.call << "\n" << host.line;
        const std::vector<uint8_t> off = mw::write_model(legacy_diff::offload_form(d)).bytes;
        const std::string line = "Layer 0 (type " + std::to_string(lstm ? 8 : 10) + ") names model port tensor " +
                                 std::to_string(id) +
                                 " as its input 1, which the accelerator does not bind to the caller's buffer at "
                                 "each run";
        for (uint32_t flags : {0u, 0x8u}) {
            SCOPED_TRACE(testing::Message() << "init flags " << flags);
            const Outcome o = run(off, inputs, flags, 0xEE);
            EXPECT_NE(o.result, 0);
            EXPECT_EQ(o.call, "oru_init");
            EXPECT_NE(o.line.find(line), std::string::npos) << line << "\n" << o.line;
        }
    }
}

// The model input x (input 0) or the model output Y (output 0), the slots
// each run binds anew, with a front skip in the port's descriptor: the nodes
// would take the port at its data less the skip, before the caller's buffer.
// Refused at oru_init with the line naming the layer, the slot, the port
// tensor and the skip.
TEST(RnnPortSlots, PortWithAFrontSkipIsRefusedAtInit)
{
    for (bool lstm : {true, false}) {
        for (bool output_side : {false, true}) {
            for (uint32_t skip : {2u, 15u}) {
                rnn_models::Case c{lstm ? "lstm" : "gru", lstm, false, false, 1, 77};
                mw::ModelDesc d = rnn_models::model(c);
                const int16_t port = output_side ? d.model_outputs[0] : d.model_inputs[0];
                SCOPED_TRACE(testing::Message() << c.name << (output_side ? " output" : " input") << ", skip " << skip);
                d.tensors[static_cast<size_t>(port)].front_skip_cnt = skip;
                const std::string line = std::string("Layer 0: its ") + (output_side ? "output" : "input") +
                                         " 0 is model port tensor " + std::to_string(port) + " with a front skip of " +
                                         std::to_string(skip) + " bytes";
                const Outcome o = run(mw::write_model(legacy_diff::offload_form(d)).bytes,
                                      {rnn_models::seeded_input(c)}, 0, 0x11);
                EXPECT_EQ(o.call, "oru_init");
                EXPECT_NE(o.line.find(line), std::string::npos) << line << "\n" << o.line;
            }
        }
    }
}

}  // namespace port_slots

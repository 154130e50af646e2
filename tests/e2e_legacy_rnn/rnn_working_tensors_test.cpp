// Where and as what an LSTM or GRU layer keeps its 32-bit working values, on
// the host operators and on the legacy offload path.
//
// A stateful layer reads, at its next call, the cell state (LSTM) or the
// 32-bit hidden state (GRU) its last call left in that input: only the
// persistent buffer keeps bytes from one call to the next. The same layer
// with that input in scratch would start every call but the first from
// whatever the caller's scratch then holds; it is refused when the model is
// loaded, in both forms, with a line naming the layer and the tensor. A
// stateless layer starts every call afresh and may keep the input anywhere.
//
// The layer computes its gate products as signed 32-bit integers in whatever
// 4-byte element type the model declares for their scratch tensors (the host
// operators write them as such): declared unsigned, the offloaded layer gives
// the bytes of the same model with signed ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy_diff.h"
#include "oru_op_recurrent.h"
#include "oru_tensor.h"
#include "rnn_calls.h"
#include "rnn_models.h"

namespace rnn_working_tensors {
namespace {

namespace mw = oru_model_writer;

using rnn_calls::Calls;
using rnn_calls::kCalls;
using rnn_calls::run;
using rnn_models::Case;

// Input `slot` of the model's one layer moved to a new tensor at the end of
// the scratch buffer (the same dims and type).
void move_to_scratch(mw::ModelDesc &d, size_t slot)
{
    const int32_t id = d.layers[0].inputs[slot];
    mw::TensorSpec t = d.tensors[static_cast<size_t>(id)];
    t.kind = mw::TensorKind::kScratch;
    t.flags = ORU_TENSOR_FLAG_ACTIVATION;
    t.mem_offset = d.scratch_mem_size;
    d.scratch_mem_size = rnn_models::up(d.scratch_mem_size + t.size);
    d.tensors.push_back(t);
    d.layers[0].inputs[slot] = static_cast<int16_t>(d.tensors.size() - 1);
}

TEST(RnnWorkingTensors, RefusesAStatefulLayerThatKeepsItsStateInScratch)
{
    struct Row {
        bool lstm, stateful;
        const char *refusal;  // the line, or empty: loads and runs as the persistent form does
    };
    const Row rows[] = {
        {true, true,
         "Layer 0 (type 8) is stateful and keeps its state in tensor 12, its input 8, from one execution to the "
         "next, but that tensor lies in the scratch buffer, which does not keep it"},
        {false, true,
         "Layer 0 (type 10) is stateful and keeps its state in tensor 10, its input 8, from one execution to the "
         "next, but that tensor lies in the scratch buffer, which does not keep it"},
        {true, false, ""},
        {false, false, ""},
    };
    uint64_t seed = 700;
    for (const Row &row : rows) {
        for (bool reverse : {false, true}) {
            for (int32_t S : {1, 3}) {
                const Case c{"", row.lstm, row.stateful, reverse, S, seed++};
                SCOPED_TRACE(testing::Message() << (c.lstm ? "LSTM" : "GRU") << (c.stateful ? " stateful" : " stateless")
                                                << (reverse ? " reverse" : " forward") << " S " << S);
                const std::vector<uint8_t> input = rnn_models::seeded_input(c);
                const mw::ModelDesc kept = rnn_models::model(c);
                mw::ModelDesc lost = kept;
                move_to_scratch(lost, c.lstm ? size_t{LSTM_VANILLA_CELL} : size_t{GRU_INPUT_OUTPUT32});
                const Calls want = run(mw::write_model(kept).bytes, input, false, -1);
                ASSERT_EQ(want.failed, "");
                for (bool offloaded : {false, true}) {
                    SCOPED_TRACE(offloaded ? "offloaded" : "host");
                    const mw::ModelDesc d = offloaded ? legacy_diff::offload_form(lost) : lost;
                    const Calls got = run(mw::write_model(d).bytes, input, true, -1, true);
                    if (row.refusal[0] != '\0') {
                        EXPECT_EQ(got.failed, "oru_init");
                        EXPECT_NE(got.console.find(row.refusal), std::string::npos) << got.console;
                        continue;
                    }
                    ASSERT_EQ(got.failed, "") << got.console;
                    for (int k = 0; k < kCalls; ++k) EXPECT_EQ(got.outputs[k], want.outputs[k]) << "call " << k;
                }
            }
        }
    }
}

TEST(RnnWorkingTensors, OffloadedLayerWritesItsProductsAsSigned32Bit)
{
    struct Row {
        const char *name;
        bool lstm;
        std::vector<size_t> slots;  // inputs declared unsigned
    };
    const Row rows[] = {
        {"LSTM input product", true, {LSTM_VANILLA_OUTPUT_W}},
        {"LSTM recurrent product", true, {LSTM_VANILLA_OUTPUT_R}},
        {"LSTM both products", true, {LSTM_VANILLA_OUTPUT_W, LSTM_VANILLA_OUTPUT_R}},
        {"GRU input product", false, {GRU_INPUT_G_X}},
        {"GRU recurrent product", false, {GRU_INPUT_G_H}},
        {"GRU both products", false, {GRU_INPUT_G_X, GRU_INPUT_G_H}},
    };
    uint64_t seed = 800;
    for (const Row &row : rows) {
        for (bool stateful : {false, true}) {
            for (int32_t S : {1, 3}) {
                const Case c{"", row.lstm, stateful, false, S, seed++};
                SCOPED_TRACE(testing::Message() << row.name << (stateful ? " stateful" : " stateless") << " S " << S);
                const std::vector<uint8_t> input = rnn_models::seeded_input(c);
                const mw::ModelDesc d = rnn_models::model(c);
                mw::ModelDesc u = d;
                for (size_t slot : row.slots)
                    u.tensors[static_cast<size_t>(u.layers[0].inputs[slot])].data_type = ORU_DATA_TYPE_U32;
                const Calls want = run(mw::write_model(d).bytes, input, false, -1);
                ASSERT_EQ(want.failed, "");
                for (bool offloaded : {false, true}) {
                    SCOPED_TRACE(offloaded ? "offloaded" : "host");
                    const Calls got =
                        run(mw::write_model(offloaded ? legacy_diff::offload_form(u) : u).bytes, input, true, -1);
                    ASSERT_EQ(got.failed, "");
                    for (int k = 0; k < kCalls; ++k) EXPECT_EQ(got.outputs[k], want.outputs[k]) << "call " << k;
                }
            }
        }
    }
}

// A product scratch of another element width than 32 bits is refused by both
// forms (the host when it initialises the layer, the offload path when it
// translates it).
TEST(RnnWorkingTensors, RefusesAProductScratchOfAnotherWidth)
{
    for (bool lstm : {true, false}) {
        const Case c{"", lstm, false, false, 1, 900};
        SCOPED_TRACE(lstm ? "LSTM" : "GRU");
        mw::ModelDesc d = rnn_models::model(c);
        mw::TensorSpec &t = d.tensors[static_cast<size_t>(d.layers[0].inputs[lstm ? size_t{LSTM_VANILLA_OUTPUT_W} : size_t{GRU_INPUT_G_X}])];
        t.data_type = ORU_DATA_TYPE_S16;
        for (bool offloaded : {false, true}) {
            SCOPED_TRACE(offloaded ? "offloaded" : "host");
            const Calls got = run(mw::write_model(offloaded ? legacy_diff::offload_form(d) : d).bytes,
                                  rnn_models::seeded_input(c), false, -1, true);
            EXPECT_NE(got.failed, "");
            EXPECT_TRUE(got.outputs.empty());
        }
    }
}

// output32 holds the layer's signed 32-bit states, which the host
// requantizes into Y: declared with another 4-byte type the host had no path
// for it and failed at every execute after a successful apply. The host now
// refuses it at apply with the layer's line. The offloaded layer keeps its
// forms: declared u32 it runs the states as s32 and gives the bytes of the
// model with s32; declared float its translation refuses it at init.
TEST(RnnWorkingTensors, HostRefusesAnOutput32OfAnotherTypeAtApply)
{
    for (bool lstm : {true, false}) {
        for (bool stateful : {false, true}) {
            for (uint32_t type : {uint32_t{ORU_DATA_TYPE_U32}, uint32_t{ORU_DATA_TYPE_FLOAT32}}) {
                const Case c{"", lstm, stateful, false, 3, 950};
                SCOPED_TRACE(testing::Message() << (lstm ? "LSTM" : "GRU") << (stateful ? " stateful" : " stateless")
                                                << " type " << type);
                mw::ModelDesc d = rnn_models::model(c);
                const size_t slot = lstm ? size_t{LSTM_VANILLA_OUTPUT32} : size_t{GRU_INPUT_OUTPUT32};
                d.tensors[static_cast<size_t>(d.layers[0].inputs[slot])].data_type = type;
                const std::vector<uint8_t> input = rnn_models::seeded_input(c);
                const Calls host = run(mw::write_model(d).bytes, input, false, -1, true);
                EXPECT_EQ(host.failed, "oru_apply");
                EXPECT_NE(host.console.find("output32 has data type " + std::to_string(type) +
                                            "; it holds signed 32-bit states"),
                          std::string::npos)
                    << host.console;
                EXPECT_TRUE(host.outputs.empty());
                const Calls want = run(mw::write_model(rnn_models::model(c)).bytes, input, false, -1);
                ASSERT_EQ(want.failed, "");
                const Calls off = run(mw::write_model(legacy_diff::offload_form(d)).bytes, input, false, -1, true);
                if (type == ORU_DATA_TYPE_U32) {
                    EXPECT_EQ(off.failed, "") << off.console;
                    ASSERT_EQ(off.outputs.size(), want.outputs.size());
                    for (size_t k = 0; k < off.outputs.size(); ++k)
                        EXPECT_EQ(off.outputs[k], want.outputs[k]) << "call " << k;
                } else {
                    EXPECT_EQ(off.failed, "oru_init");
                    EXPECT_NE(off.console.find("Error translating layer 0 to hal layer"), std::string::npos)
                        << off.console;
                }
            }
        }
    }
}

// The product nodes hold the negated zero point of their weights in 16 signed
// bits: a recurrent weight zero point of -32768 has no negation they hold,
// and the offloaded layer is refused where the host runs it; -32767, the
// most they hold, gives the host's bytes.
TEST(RnnWorkingTensors, RefusesAWeightZeroPointTheNodesCannotHold)
{
    for (bool lstm : {true, false}) {
        for (int16_t zero : {int16_t{-32768}, int16_t{-32767}}) {
            const Case c{"", lstm, true, false, 3, 950};
            SCOPED_TRACE(testing::Message() << (lstm ? "LSTM" : "GRU") << " R zero point " << zero);
            const std::vector<uint8_t> input = rnn_models::seeded_input(c);
            mw::ModelDesc d = rnn_models::model(c);
            d.tensors[static_cast<size_t>(d.layers[0].inputs[lstm ? size_t{LSTM_VANILLA_R} : size_t{GRU_INPUT_R}])]
                .zero = zero;
            const Calls host = run(mw::write_model(d).bytes, input, false, -1);
            ASSERT_EQ(host.failed, "");
            const Calls off = run(mw::write_model(legacy_diff::offload_form(d)).bytes, input, true, -1, true);
            if (zero == -32768) {
                EXPECT_NE(off.failed, "");
                EXPECT_TRUE(off.outputs.empty());
                EXPECT_NE(off.console.find("Invalid weight zero point - 32768 does not fit in 16 bits"),
                          std::string::npos)
                    << off.console;
                continue;
            }
            ASSERT_EQ(off.failed, "") << off.console;
            for (int k = 0; k < kCalls; ++k) EXPECT_EQ(off.outputs[k], host.outputs[k]) << "call " << k;
        }
    }
}

// The gate products are the layer's own working rows: one row of gate values
// per batch row, laid end to end as the product writes them, whatever dims
// form the model gives their scratch tensor. A [batch, gates] scratch whose
// form stores it column after column once had the host add the bias to, and
// form the gates from, rows 8 bytes apart while the product had written them
// a whole row apart: batch row 1 came out of other values than the
// accelerator's; declared [1, batch, gates] the host refused it at apply,
// taking its rows to lie a whole tensor apart. Each row of the table gives
// the bytes of the model with plain [batch, gates] scratch tensors, on the
// host and offloaded.
TEST(RnnWorkingTensors, ProductScratchOfAnyDimsFormGivesThePlainBytes)
{
    constexpr uint32_t kPlain = 0x43210, kColumnsFirst = 0x13240;
    struct Row {
        const char *name;
        bool lstm;
        size_t slot;
        uint32_t form;
        bool leading_one = false;  // declared [1, batch, gates]
    };
    const Row rows[] = {
        {"LSTM input product, plain", true, LSTM_VANILLA_OUTPUT_W, kPlain},
        {"LSTM input product, columns first", true, LSTM_VANILLA_OUTPUT_W, kColumnsFirst},
        {"LSTM recurrent product, plain", true, LSTM_VANILLA_OUTPUT_R, kPlain},
        {"LSTM recurrent product, columns first", true, LSTM_VANILLA_OUTPUT_R, kColumnsFirst},
        {"LSTM recurrent product, [1, batch, gates]", true, LSTM_VANILLA_OUTPUT_R, kPlain, true},
        {"GRU input product, plain", false, GRU_INPUT_G_X, kPlain},
        {"GRU input product, columns first", false, GRU_INPUT_G_X, kColumnsFirst},
        {"GRU recurrent product, plain", false, GRU_INPUT_G_H, kPlain},
        {"GRU recurrent product, columns first", false, GRU_INPUT_G_H, kColumnsFirst},
        {"GRU recurrent product, [1, batch, gates]", false, GRU_INPUT_G_H, kPlain, true},
    };
    uint64_t seed = 1000;
    for (const Row &row : rows) {
        for (bool stateful : {false, true}) {
            Case c{"", row.lstm, stateful, false, 3, seed++};
            c.B = 2;
            SCOPED_TRACE(testing::Message() << row.name << (stateful ? ", stateful" : ", stateless"));
            const std::vector<uint8_t> input = rnn_models::seeded_input(c);
            const mw::ModelDesc plain = rnn_models::model(c);
            mw::ModelDesc d = plain;
            mw::TensorSpec &t = d.tensors[static_cast<size_t>(d.layers[0].inputs[row.slot])];
            ASSERT_EQ(t.dims.size(), 2u);
            t.dims_form = row.form;
            if (row.leading_one) t.dims.insert(t.dims.begin(), 1);
            const Calls want = run(mw::write_model(plain).bytes, input, false, -1);
            ASSERT_EQ(want.failed, "");
            for (bool offloaded : {false, true}) {
                SCOPED_TRACE(offloaded ? "offloaded" : "host");
                const Calls got =
                    run(mw::write_model(offloaded ? legacy_diff::offload_form(d) : d).bytes, input, true, -1, true);
                ASSERT_EQ(got.failed, "") << got.console;
                for (int k = 0; k < kCalls; ++k) EXPECT_EQ(got.outputs[k], want.outputs[k]) << "call " << k;
            }
        }
    }
}

}  // namespace
}  // namespace rnn_working_tensors

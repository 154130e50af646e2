// An offloaded LSTM or GRU layer whose tensors are stored out of their dims'
// order. The cores read every tensor of the layer by its dims alone, the
// last dim innermost, while the host walks x, Y and the states by the memory
// order of their dims form: a stateful LSTM whose input x was stored
// channel-sliced ([2, 1, 16] kept with its steps innermost) ran offloaded and
// returned other bytes than the host. Such a layer is now refused when the
// model is loaded, with a line naming the layer and the tensor. A form that
// only moves dims of one element keeps the elements in dims order and runs,
// giving the bytes of the plain model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy_diff.h"
#include "oru_op_recurrent.h"
#include "oru_tensor.h"
#include "rnn_calls.h"
#include "rnn_models.h"

namespace rnn_tensor_orders {
namespace {

namespace mw = oru_model_writer;

using rnn_calls::Calls;
using rnn_calls::kCalls;
using rnn_calls::run;
using rnn_models::Case;

// Swaps the last two dims of a tensor of rank 2 to 5 in memory.
constexpr uint32_t kLastTwoSwapped = 0x34210;
constexpr uint32_t kChannelSliced8 = ORU_DIMS_FORM_CSF8;
constexpr int kOutput = -1;  // the row's tensor is the layer's output Y
// The row's tensor is a final state output (Y_h, or the LSTM's Y_c) of
// [1, batch, hidden] the row adds to the layer.
constexpr int kFinalH = -2, kFinalC = -3;

struct Row {
    const char *name;
    bool lstm;
    int slot;  // input slot, or kOutput
    uint32_t form;
    // Empty: runs and gives the plain model's bytes. Otherwise the line the
    // offloaded model is refused with when it is loaded.
    const char *refused;
    int32_t S = 3, B = 2;
};

TEST(RnnTensorOrders, TensorsOutOfTheirDimsOrderAreRefusedOffloaded)
{
    const Row rows[] = {
        // The finding: x [2, 1, 16] channel-sliced, batch 1.
        {"LSTM x channel-sliced, batch 1", true, LSTM_VANILLA_INPUT, kChannelSliced8,
         "LSTM layer 0: its input 0 stores its elements out of its dims' order (dims form 0x823410)", 2, 1},
        {"LSTM x, batch and input swapped", true, LSTM_VANILLA_INPUT, kLastTwoSwapped,
         "LSTM layer 0: its input 0 stores its elements out of its dims' order (dims form 0x34210)"},
        {"LSTM W", true, LSTM_VANILLA_W, kLastTwoSwapped,
         "LSTM layer 0: its input 1 stores its elements out of its dims' order"},
        {"LSTM R", true, LSTM_VANILLA_R, kLastTwoSwapped,
         "LSTM layer 0: its input 2 stores its elements out of its dims' order"},
        {"LSTM initial h", true, LSTM_VANILLA_INITIAL_H, kLastTwoSwapped,
         "LSTM layer 0: its input 5 stores its elements out of its dims' order"},
        {"LSTM initial c", true, LSTM_VANILLA_INITIAL_C, kLastTwoSwapped,
         "LSTM layer 0: its input 6 stores its elements out of its dims' order"},
        {"LSTM cell", true, LSTM_VANILLA_CELL, kLastTwoSwapped,
         "LSTM layer 0: its input 8 stores its elements out of its dims' order"},
        {"LSTM output32", true, LSTM_VANILLA_OUTPUT32, kLastTwoSwapped,
         "LSTM layer 0: its input 11 stores its elements out of its dims' order"},
        {"LSTM Y", true, kOutput, kLastTwoSwapped,
         "LSTM layer 0: its output 0 stores its elements out of its dims' order"},
        {"LSTM Y_h", true, kFinalH, kLastTwoSwapped,
         "LSTM layer 0: its output 1 stores its elements out of its dims' order"},
        {"LSTM Y_c", true, kFinalC, kLastTwoSwapped,
         "LSTM layer 0: its output 2 stores its elements out of its dims' order"},
        // [1, gates]: the moved dim has one element, the order is the dims'.
        {"LSTM bias W, only a dim of one moved", true, LSTM_VANILLA_BIAS_W, kLastTwoSwapped, ""},
        {"LSTM bias R, only a dim of one moved", true, LSTM_VANILLA_BIAS_R, kLastTwoSwapped, ""},
        {"LSTM x plain", true, LSTM_VANILLA_INPUT, ORU_DIMS_FORM_DEFAULT, ""},
        {"LSTM x plain, batch 1", true, LSTM_VANILLA_INPUT, ORU_DIMS_FORM_DEFAULT, "", 2, 1},
        {"GRU x channel-sliced, batch 1", false, GRU_INPUT_X, kChannelSliced8,
         "GRU layer 0: its input 0 stores its elements out of its dims' order (dims form 0x823410)", 2, 1},
        {"GRU x, batch and input swapped", false, GRU_INPUT_X, kLastTwoSwapped,
         "GRU layer 0: its input 0 stores its elements out of its dims' order (dims form 0x34210)"},
        {"GRU W", false, GRU_INPUT_W, kLastTwoSwapped,
         "GRU layer 0: its input 1 stores its elements out of its dims' order"},
        {"GRU R", false, GRU_INPUT_R, kLastTwoSwapped,
         "GRU layer 0: its input 3 stores its elements out of its dims' order"},
        {"GRU initial h", false, GRU_INPUT_INITIAL_H, kLastTwoSwapped,
         "GRU layer 0: its input 5 stores its elements out of its dims' order"},
        {"GRU output32", false, GRU_INPUT_OUTPUT32, kLastTwoSwapped,
         "GRU layer 0: its input 8 stores its elements out of its dims' order"},
        {"GRU Y", false, kOutput, kLastTwoSwapped,
         "GRU layer 0: its output 0 stores its elements out of its dims' order"},
        {"GRU Y_h", false, kFinalH, kLastTwoSwapped,
         "GRU layer 0: its output 1 stores its elements out of its dims' order"},
        {"GRU bias W, only a dim of one moved", false, GRU_INPUT_BIAS_W, kLastTwoSwapped, ""},
        {"GRU bias R, only a dim of one moved", false, GRU_INPUT_BIAS_R, kLastTwoSwapped, ""},
        {"GRU x plain", false, GRU_INPUT_X, ORU_DIMS_FORM_DEFAULT, ""},
    };
    uint64_t seed = 2000;
    for (const Row &row : rows) {
        for (bool stateful : {true, false}) {
            Case c{"", row.lstm, stateful, false, row.S, seed++};
            c.B = row.B;
            SCOPED_TRACE(testing::Message() << row.name << (stateful ? ", stateful" : ", stateless"));
            const std::vector<uint8_t> input = rnn_models::seeded_input(c);
            const mw::ModelDesc plain = rnn_models::model(c);
            mw::ModelDesc d = plain;
            int16_t id = row.slot == kOutput ? d.layers[0].outputs[0] : -1;
            if (row.slot >= 0) id = d.layers[0].inputs[static_cast<size_t>(row.slot)];
            if (row.slot == kFinalH || row.slot == kFinalC) {
                mw::TensorSpec t = d.tensors[static_cast<size_t>(d.layers[0].outputs[0])];
                t.flags = ORU_TENSOR_FLAG_ACTIVATION;
                t.dims = {1, c.B, c.H};
                t.data_type = row.slot == kFinalC ? ORU_DATA_TYPE_S32 : ORU_DATA_TYPE_S8;
                if (row.slot == kFinalC) t.zero = 0, t.min = -32768, t.max = 32767;
                t.size = rnn_models::bytes_of(static_cast<uint64_t>(c.B) * c.H, t.data_type);
                t.padding_size = 0;
                t.mem_offset = d.scratch_mem_size;
                d.scratch_mem_size += rnn_models::up(t.size);
                d.tensors.push_back(t);
                id = static_cast<int16_t>(d.tensors.size() - 1);
                d.layers[0].outputs[row.slot == kFinalH ? 1 : 2] = id;
            }
            d.tensors[static_cast<size_t>(id)].dims_form = row.form;
            const Calls got = run(mw::write_model(legacy_diff::offload_form(d)).bytes, input, true, -1, true);
            if (*row.refused != '\0') {
                EXPECT_EQ(got.failed, "oru_init") << got.console;
                EXPECT_NE(got.console.find(row.refused), std::string::npos) << got.console;
                continue;
            }
            const Calls want = run(mw::write_model(plain).bytes, input, false, -1);
            ASSERT_EQ(want.failed, "");
            ASSERT_EQ(got.failed, "") << got.console;
            for (int k = 0; k < kCalls; ++k) EXPECT_EQ(got.outputs[k], want.outputs[k]) << "call " << k;
        }
    }
}

}  // namespace
}  // namespace rnn_tensor_orders

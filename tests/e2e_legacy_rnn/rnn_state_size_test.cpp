// The state reset of an LSTM or GRU on the legacy offload path copies whole
// states on the host: the initial h into Y's state slot, an LSTM's initial
// c into its cell state, a GRU's initial h into its 32-bit state. The bytes
// it copies follow the layer's nodes, batch and steps; a tensor that holds
// fewer (its dims cut short, its recorded size with them) is refused at
// load with one line, before any copy reads or writes past it. The model
// with every tensor whole runs.
#include <gtest/gtest.h>

#include <string>

#include "legacy_diff.h"
#include "oru_layer.h"
#include "oru_tensor.h"
#include "rnn_calls.h"
#include "rnn_models.h"

namespace rnn_state_size {
namespace {

namespace mw = oru_model_writer;
using rnn_models::Case;

// The model with tensor `tensor` cut to `keep` elements of its last dim.
mw::ModelDesc cut(mw::ModelDesc d, int16_t tensor, int32_t keep)
{
    mw::TensorSpec &t = d.tensors[static_cast<size_t>(tensor)];
    uint64_t rest = 1;
    for (size_t k = 0; k + 1 < t.dims.size(); ++k) rest *= static_cast<uint64_t>(t.dims[k]);
    const uint32_t elem = t.size / static_cast<uint32_t>(rest * static_cast<uint64_t>(t.dims.back()));
    t.dims.back() = keep;
    t.size = static_cast<uint32_t>(rest * static_cast<uint64_t>(keep)) * elem;
    return d;
}

// The position of the layer's input `slot` among the model's tensors.
int16_t input_tensor(const mw::ModelDesc &d, size_t slot) { return d.layers[0].inputs.at(slot); }

TEST(RnnStateSize, TensorsShortOfWhatTheResetCopiesAreRefused)
{
    struct Cut {
        const char *name;
        bool lstm;
        size_t slot;  // layer input, or SIZE_MAX for Y
        const char *what;
    };
    const Cut cuts[] = {
        {"lstm initial h", true, 5, "initial h"},
        {"lstm initial c", true, 6, "initial c"},
        {"lstm cell", true, 8, "cell state"},
        {"gru initial h", false, 5, "initial h"},
        {"gru 32-bit state", false, 8, "32-bit state"},
    };
    for (const Cut &k : cuts) {
        for (bool stateful : {true, false}) {
            for (int32_t S : {1, 3}) {
                const Case c{"cut", k.lstm, stateful, false, S, 11};
                SCOPED_TRACE(std::string(k.name) + (stateful ? " stateful" : " stateless") + " S " +
                             std::to_string(S));
                const mw::ModelDesc d = legacy_diff::offload_form(rnn_models::model(c));
                const std::vector<uint8_t> input = rnn_models::seeded_input(c);
                const rnn_calls::Calls whole = rnn_calls::run(mw::write_model(d).bytes, input, true, -1, true);
                ASSERT_EQ(whole.failed, "") << whole.console;
                const int16_t t = input_tensor(d, k.slot);
                ASSERT_GE(t, 0);
                const rnn_calls::Calls cut_short =
                    rnn_calls::run(mw::write_model(cut(d, t, c.H / 2)).bytes, input, true, -1, true);
                EXPECT_TRUE(cut_short.failed == "oru_init" || cut_short.failed == "oru_apply")
                    << cut_short.failed << "\n" << cut_short.console;
                EXPECT_NE(cut_short.console.find(std::string(k.lstm ? "LSTM" : "GRU") + ": the state reset copies"),
                          std::string::npos)
                    << cut_short.console;
                EXPECT_NE(cut_short.console.find(k.what), std::string::npos) << cut_short.console;
            }
        }
    }
}

}  // namespace
}  // namespace rnn_state_size

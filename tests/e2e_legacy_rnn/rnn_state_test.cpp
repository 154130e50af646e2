// The state of LSTM and GRU layers from call to call, on the host operators
// and on the legacy offload path: seeded layers, stateful and stateless,
// forward and reverse, one step and several, with initial states that are
// not the zero point, run three times. Before every call the output buffer
// is filled with a new pattern, and a stateful layer gets a new output buffer
// at the second call: a stateless layer starts every call from its initial
// states, a stateful one from the state its last call left, whatever the
// caller leaves in (or binds to) its output. Every call gives the bytes of
// the host layer run with one untouched output buffer.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "legacy_diff.h"
#include "oru_layer.h"
#include "oru_op_recurrent.h"
#include "oru_tensor.h"
#include "rnn_calls.h"
#include "rnn_models.h"

namespace rnn_state {
namespace {

namespace mw = oru_model_writer;

using rnn_models::Case;

using rnn_calls::Calls;
using rnn_calls::kCalls;
using rnn_calls::run;

class RnnState : public testing::TestWithParam<Case> {};

TEST_P(RnnState, EveryCallGivesTheUntouchedHostBytes)
{
    const Case &c = GetParam();
    const std::vector<uint8_t> input = rnn_models::seeded_input(c);
    const mw::ModelDesc d = rnn_models::model(c);
    const std::vector<uint8_t> host_bytes = mw::write_model(d).bytes;
    const std::vector<uint8_t> off_bytes = mw::write_model(legacy_diff::offload_form(d)).bytes;
    const int fresh = c.stateful ? 1 : -1;
    const Calls twin = run(host_bytes, input, false, -1);
    ASSERT_EQ(twin.failed, "");
    ASSERT_EQ(twin.outputs.size(), static_cast<size_t>(kCalls));
    const Calls host = run(host_bytes, input, true, fresh);
    const Calls off = run(off_bytes, input, true, fresh);
    ASSERT_EQ(host.failed, "");
    ASSERT_EQ(off.failed, "");
    for (int k = 0; k < kCalls; k++) {
        SCOPED_TRACE(testing::Message() << "call " << k);
        EXPECT_EQ(host.outputs[k], twin.outputs[k]) << "host, output pre-filled";
        EXPECT_EQ(off.outputs[k], twin.outputs[k]) << "legacy offload path";
        EXPECT_GT(std::set<uint8_t>(twin.outputs[k].begin(), twin.outputs[k].end()).size(), 4u);
    }
    // The same input every call: a stateless layer repeats itself, a stateful
    // one moves on from the state it carries.
    if (c.stateful) {
        EXPECT_NE(twin.outputs[0], twin.outputs[1]);
        EXPECT_NE(twin.outputs[1], twin.outputs[2]);
    } else {
        EXPECT_EQ(twin.outputs[0], twin.outputs[1]);
        EXPECT_EQ(twin.outputs[0], twin.outputs[2]);
    }
}

std::vector<Case> cases()
{
    uint64_t seed = 100;
    return rnn_models::layer_sweep(&seed);
}

INSTANTIATE_TEST_SUITE_P(Layers, RnnState, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

}  // namespace
}  // namespace rnn_state

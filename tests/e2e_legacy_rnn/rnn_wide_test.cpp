// Host LSTM and GRU layers whose batch times hidden size is 16,384 (a time
// slot of Y of 16 KB), stateless and stateful: they load and run, and every
// batch row gives the bytes of the same layer run on that row alone (batch
// 1, the same weights and that row's initial states), call after call. The
// rows of a batch are independent, so the one-row models are the reference.
// Small layers whose output32 is declared without its direction dimension
// ([S, batch, hidden], [1, batch, hidden]), or whose LSTM cell is ([batch,
// hidden]), hold their batch rows to the same reference. A stateful layer also gets a pre-filled output before every call and a new
// output buffer at the second, and still moves on from the state it carries.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "oru_layer.h"
#include "oru_model_writer.h"
#include "rnn_calls.h"
#include "rnn_models.h"

namespace rnn_wide {
namespace {

namespace mw = oru_model_writer;

using rnn_calls::Calls;
using rnn_calls::kCalls;
using rnn_calls::run;
using rnn_models::Case;

class RnnWide : public testing::TestWithParam<Case> {};

TEST_P(RnnWide, EveryBatchRowGivesTheBytesOfItsOneRowModel)
{
    const Case &c = GetParam();
    const std::vector<uint8_t> bytes = mw::write_model(rnn_models::model(c)).bytes;
    const Calls wide = run(bytes, rnn_models::seeded_input(c), true, c.stateful ? 1 : -1, true);
    ASSERT_EQ(wide.failed, "") << wide.console;
    ASSERT_EQ(wide.outputs.size(), static_cast<size_t>(kCalls));
    for (int32_t row : {0, c.B / 2, c.B - 1}) {
        SCOPED_TRACE(testing::Message() << "batch row " << row);
        const Calls one = run(mw::write_model(rnn_models::model(c, row)).bytes, rnn_models::seeded_input(c, row),
                              false, -1);
        ASSERT_EQ(one.failed, "");
        for (int k = 0; k < kCalls; k++) {
            SCOPED_TRACE(testing::Message() << "call " << k);
            const std::vector<uint8_t> mine = rnn_models::rows_of(wide.outputs[k], c.B, row, c.H);
            ASSERT_EQ(mine.size(), one.outputs[k].size());
            EXPECT_EQ(mine, one.outputs[k]);
            EXPECT_GT(std::set<uint8_t>(mine.begin(), mine.end()).size(), 4u);
        }
    }
    // The same input every call: a stateless layer repeats itself, a stateful
    // one moves on from the state it carries.
    if (c.stateful) {
        EXPECT_NE(wide.outputs[0], wide.outputs[1]);
        EXPECT_NE(wide.outputs[1], wide.outputs[2]);
    } else {
        EXPECT_EQ(wide.outputs[0], wide.outputs[1]);
        EXPECT_EQ(wide.outputs[0], wide.outputs[2]);
    }
}

std::vector<Case> cases()
{
    std::vector<Case> v;
    uint64_t seed = 900;
    for (bool lstm : {true, false})
        for (bool stateful : {false, true})
            for (auto [H, B] : {std::pair{512, 32}, std::pair{256, 64}, std::pair{1024, 16}}) {
                Case c{std::string(lstm ? "lstm" : "gru") + (stateful ? "_stateful" : "_stateless") + "_h" +
                           std::to_string(H) + "_b" + std::to_string(B),
                       lstm, stateful, false, 2, seed++};
                c.H = H;
                c.B = B;
                v.push_back(c);
            }
    for (bool lstm : {true, false})
        for (bool stateful : {false, true})
            for (auto [H, B, reverse] : {std::tuple{48, 2, false}, std::tuple{16, 3, true}}) {
                Case c{std::string(lstm ? "lstm" : "gru") + (stateful ? "_stateful" : "_stateless") +
                           (reverse ? "_rev" : "_fwd") + "_h" + std::to_string(H) + "_b" + std::to_string(B) +
                           "_out32_3d",
                       lstm, stateful, reverse, 2, seed++};
                c.H = H;
                c.B = B;
                c.out32_3d = true;
                v.push_back(c);
            }
    for (bool stateful : {false, true}) {
        Case c{std::string("lstm") + (stateful ? "_stateful" : "_stateless") + "_fwd_h48_b3_cell_2d", true, stateful,
               false, 2, seed++};
        c.H = 48;
        c.B = 3;
        c.cell_2d = true;
        v.push_back(c);
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Layers, RnnWide, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

}  // namespace
}  // namespace rnn_wide

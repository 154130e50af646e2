// LSTM and GRU layers on the accelerator with coprocessor packets (init flag
// 0x100, alone and with 0x1): every node the op runs, and every repeat of a
// repeated node, takes one packet from the memory its requirements reserved.
// Each row inits, applies and runs, and gives the bytes of the same model on
// the host operators, call after call. A forward LSTM of several steps runs
// its steps in repeat lists (one repeated copy of the step chain per group of
// up to 256 steps), whose packets the requirements must count too.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "legacy_diff.h"
#include "oru_layer.h"
#include "oru_model_writer.h"
#include "oru_tensor.h"
#include "rnn_models.h"

namespace rnn_coproc {
namespace {

namespace mw = oru_model_writer;

using rnn_models::Case;

constexpr uint32_t kAllocCoproc = 0x100;
constexpr uint32_t kLpiClient = 0x1;
constexpr int kExecutions = 2;

struct Row {
    Case c;
    uint32_t init_flags;
    // The LSTM's input-product scratch (input slot 9) declared u32, as the
    // fuzz target's mutation left it; the translation keeps the products s32.
    bool product_u32 = false;
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.c.name; }

mw::ModelDesc host_model(const Row &r) {
    mw::ModelDesc d = rnn_models::model(r.c);
    if (r.product_u32) d.tensors[d.layers[0].inputs[9]].data_type = ORU_DATA_TYPE_U32;
    return d;
}

class RnnCoproc : public testing::TestWithParam<Row> {};

// Outcome of every row: oru_init, oru_apply and every execution succeed, and
// each execution gives the host model's bytes.
TEST_P(RnnCoproc, GivesTheHostBytes) {
    const Row &r = GetParam();
    const mw::ModelDesc host = host_model(r);
    const std::vector<uint8_t> input = rnn_models::seeded_input(r.c);
    const legacy_diff::Run h = legacy_diff::run_model(mw::write_model(host).bytes, {input}, kExecutions, 0,
                                                      legacy_diff::kHostOutputFill);
    ASSERT_EQ(h.result, 0) << h.failed_call;
    legacy_diff::Console console;
    const legacy_diff::Run off =
        legacy_diff::run_model(mw::write_model(legacy_diff::offload_form(host)).bytes, {input}, kExecutions,
                               r.init_flags, legacy_diff::kOffloadOutputFill);
    const std::string out = console.finish();
    ASSERT_EQ(off.result, 0) << off.failed_call << "\n" << out;
    EXPECT_EQ(off.offloaded, 1u);
    EXPECT_EQ(off.past_writes, 0u);
    ASSERT_EQ(off.outputs.size(), static_cast<size_t>(kExecutions));
    for (int e = 0; e < kExecutions; e++) {
        SCOPED_TRACE(testing::Message() << "execution " << e);
        EXPECT_EQ(off.outputs[e], h.outputs[e]);
        EXPECT_GT(std::set<uint8_t>(h.outputs[e].begin(), h.outputs[e].end()).size(), 8u);
    }
}

Row row(const char *name, bool lstm, bool stateful, bool reverse, int32_t S, int32_t B, int32_t H, int32_t I,
        uint32_t flags, uint64_t seed, bool product_u32 = false, bool out32_3d = false, bool cell_2d = false) {
    Case c{name, lstm, stateful, reverse, S, seed};
    c.out32_3d = out32_3d;
    c.cell_2d = cell_2d;
    c.B = B;
    c.H = H;
    c.I = I;
    return Row{c, flags, product_u32};
}

const Row kRows[] = {
    // The fuzz finding's shape: a stateless forward LSTM of 3 steps, input
    // and hidden 16, initial states given, the product scratch declared u32.
    row("lstm_fwd_s3_product_u32_0x101", true, false, false, 3, 1, 16, 16, kAllocCoproc | kLpiClient, 301, true),
    row("lstm_fwd_s3_product_u32_0x100", true, false, false, 3, 1, 16, 16, kAllocCoproc, 301, true),
    row("lstm_fwd_s1", true, false, false, 1, 1, 16, 16, kAllocCoproc, 302),
    row("lstm_fwd_s2", true, true, false, 2, 1, 16, 16, kAllocCoproc, 303),
    row("lstm_fwd_s3", true, false, false, 3, 1, 16, 16, kAllocCoproc, 304),
    row("lstm_fwd_s5_stateful_i32", true, true, false, 5, 1, 16, 32, kAllocCoproc, 305),
    row("lstm_fwd_s5_batch2_h32", true, false, false, 5, 2, 32, 16, kAllocCoproc | kLpiClient, 306),
    row("lstm_rev_s5", true, true, true, 5, 1, 16, 16, kAllocCoproc, 307),
    // 300 steps: a full group of 256 steps and a remainder group of 43.
    row("lstm_fwd_s300", true, false, false, 300, 1, 16, 16, kAllocCoproc, 308),
    // The fuzz finding's shape: a stateful reverse LSTM of one step, batch 2,
    // hidden 48, output32 declared [S, batch, hidden] (no direction dim).
    row("lstm_rev_s1_batch2_h48_out32_3d_0x169", true, true, true, 1, 2, 48, 16, 0x169, 309, false, true),
    row("lstm_fwd_s3_batch2_h48_out32_3d", true, false, false, 3, 2, 48, 16, kAllocCoproc, 310, false, true),
    // The LSTM's cell declared [batch, hidden].
    row("lstm_fwd_s3_batch3_h48_cell_2d", true, true, false, 3, 3, 48, 16, kAllocCoproc, 316, false, false, true),
    row("gru_fwd_s1", false, false, false, 1, 1, 16, 16, kAllocCoproc, 311),
    row("gru_fwd_s3", false, false, false, 3, 1, 16, 16, kAllocCoproc | kLpiClient, 312),
    row("gru_fwd_s5_stateful_i32", false, true, false, 5, 1, 16, 32, kAllocCoproc, 313),
    row("gru_rev_s5_batch2_h32", false, false, true, 5, 2, 32, 16, kAllocCoproc, 314),
    row("gru_rev_s2_batch2_h48_out32_3d", false, true, true, 2, 2, 48, 16, kAllocCoproc, 315, false, true),
};

INSTANTIATE_TEST_SUITE_P(Table, RnnCoproc, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &i) { return i.param.c.name; });

}  // namespace
}  // namespace rnn_coproc

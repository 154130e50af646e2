// An LSTM or GRU input the layer writes (the cell state, a product buffer,
// the 32-bit state) laid over the bytes of another of its inputs. On the
// accelerator such a layer ran: with the initial c on the cell's bytes, a
// reset copied the cell onto itself, so a run after a reset went on from the
// last run's cell and gave other bytes than the first run after a reset. The
// host operator is refused such a model at oru_apply; the offloaded form is
// judged by the same check and refused with the same line, under every init
// flag set the rows name (linked, unlinked, coprocessor packets with the
// low-power client and no asynchronous execution).
#include <gtest/gtest.h>

#include <string>

#include "legacy_diff.h"
#include "oru_result.h"
#include "rnn_models.h"

namespace rnn_state_overlap {
namespace {

namespace mw = oru_model_writer;

struct Row {
    const char *name;
    bool lstm;
    size_t slot;     // the input laid over ...
    size_t onto;     // ... this input's bytes
    size_t written;  // the written input the refusal line names
    size_t other;    // the input it shares bytes with
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

// The model with input `slot` of layer 0 given the kind, flags and place of
// input `onto`: the same bytes of the same buffer.
mw::ModelDesc laid_over(const Row &r)
{
    rnn_models::Case c{r.name, r.lstm, true, false, 1, 121};
    mw::ModelDesc d = rnn_models::model(c);
    const mw::TensorSpec &onto = d.tensors[static_cast<size_t>(d.layers[0].inputs[r.onto])];
    mw::TensorSpec &t = d.tensors[static_cast<size_t>(d.layers[0].inputs[r.slot])];
    t.kind = onto.kind;
    t.flags = onto.flags;
    t.mem_offset = onto.mem_offset;
    return d;
}

struct Outcome {
    int result = 0;
    std::string call, printed;
};

Outcome run(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &input, uint32_t flags)
{
    legacy_diff::Console console;
    const legacy_diff::Run r = legacy_diff::run_model(bytes, {input}, 2, flags, legacy_diff::kOffloadOutputFill);
    Outcome o;
    o.printed = console.finish();
    o.result = r.result;
    o.call = r.failed_call;
    return o;
}

class RnnStateOverlap : public testing::TestWithParam<Row> {};

// Every row: the host form and the offloaded form are both refused at
// oru_apply with the one line of the overlap check.
TEST_P(RnnStateOverlap, IsRefusedAtApplyOnHostAndAccelerator)
{
    const Row &r = GetParam();
    const mw::ModelDesc host = laid_over(r);
    const std::vector<uint8_t> input = rnn_models::seeded_input({r.name, r.lstm, true, false, 1, 121});
    const auto tensor = [&](size_t k) { return std::to_string(host.layers[0].inputs[k]); };
    const std::string line = "Layer 0 (type " + std::to_string(r.lstm ? 8 : 10) + "): its input " +
                             std::to_string(r.written) + " (tensor " + tensor(r.written) +
                             "), which it writes, and its input " + std::to_string(r.other) + " (tensor " +
                             tensor(r.other) + ") share bytes, which the layer cannot compute in place\n";
    const Outcome h = run(mw::write_model(host).bytes, input, 0);
    EXPECT_EQ(h.result, ORU_INVALID_MODEL) << h.printed;
    EXPECT_EQ(h.call, "oru_apply");
    EXPECT_NE(h.printed.find(line), std::string::npos) << line << h.printed;
    const std::vector<uint8_t> off = mw::write_model(legacy_diff::offload_form(host)).bytes;
    for (uint32_t flags : {0x0u, 0x8u, 0x121u}) {
        SCOPED_TRACE(testing::Message() << "init flags 0x" << std::hex << flags);
        const Outcome o = run(off, input, flags);
        EXPECT_EQ(o.result, ORU_INVALID_MODEL) << o.call << "\n" << o.printed;
        EXPECT_EQ(o.call, "oru_apply");
        EXPECT_NE(o.printed.find(line), std::string::npos) << line << o.printed;
    }
}

// LSTM inputs: 5 initial h, 6 initial c, 8 cell, 9 and 10 the products,
// 11 the 32-bit output. GRU: 5 initial h, 6 and 7 the gate products, 8 the
// 32-bit state.
const Row kRows[] = {
    // The fuzz finding: the initial c a persistent tensor on the cell's bytes.
    {"lstm_initial_c_on_cell", true, 6, 8, 8, 6},
    {"lstm_recurrent_product_on_input_product", true, 10, 9, 9, 10},
    {"gru_initial_h_on_state", false, 5, 8, 8, 5},
    {"gru_recurrent_product_on_input_product", false, 7, 6, 6, 7},
};

INSTANTIATE_TEST_SUITE_P(Table, RnnStateOverlap, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace rnn_state_overlap

// LSTM and GRU ops: how far their nodes reach into each input and output
// buffer (every step of the step loop, the initialisation jobs), worked out by
// hand from the cell's data flow; binding refuses a buffer one byte short of
// that reach and accepts one that holds it, and such an op runs.
#include <gtest/gtest.h>

#include <vector>

#include "hal_op_fixture.h"
#include "hal_test_util.h"
#include "recurrent_fixture.h"

namespace {

using namespace hal_op_fixture;
using recurrent_fixture::Buffers;
using recurrent_fixture::RecSpec;

class HalRecurrentReach : public FakeDriverTest {};

struct ReachCase {
    const char *name;
    RecSpec spec;
    std::vector<uint64_t> in, out;  // expected reach per buffer (0: not reached)
};

// Every node moves 2 rows of 16 bytes, 16 bytes apart: 32 bytes from its place.
// n = 16 hidden units, 16 inputs, batch 1, 8-bit x and h: a step moves x and h
// by 16 bytes; 3 steps put the last step's x and h at 32.
// LSTM: out[1] holds the gate products, the furthest read at 12 n = 192
// (sub-operations 3 and 5), out[2] likewise at 192 (the weight of 3).
// GRU: Q = out[1] and R = out[2] are read furthest at 8 n = 128.
std::vector<ReachCase> cases() {
    std::vector<ReachCase> v;
    RecSpec lstm;
    lstm.num_seq = 3;
    v.push_back({"lstm_two_job_sets", lstm, {64, 32, 32, 0, 0, 32, 32, 32, 0}, {64, 224, 224}});
    RecSpec stateful = lstm;
    stateful.stateful = true;
    // The initialisation jobs read initial h (in[6]) and c (in[7]) and write
    // the last step's h slot (32) and the cell state.
    v.push_back({"lstm_stateful", stateful, {64, 32, 32, 0, 0, 32, 32, 32, 0}, {64, 224, 224}});
    RecSpec two = lstm;
    two.core = {1, 1, 1, 2, 1, 1, 1, 1, 1};
    // Sub-operation 3's second node lies 16 bytes after its first.
    v.push_back({"lstm_two_node_sub_operation", two, {64, 32, 32, 0, 0, 32, 32, 32, 0}, {64, 240, 240}});
    RecSpec gru;
    gru.gru = true;
    gru.num_seq = 3;
    v.push_back({"gru_two_job_sets", gru, {64, 32, 32, 0, 0, 32, 0}, {64, 160, 160, 32}});
    RecSpec one = lstm;
    one.num_seq = 1;
    one.sets = 1;
    // One step: x and h at slot 0 only.
    v.push_back({"lstm_one_step", one, {32, 32, 32, 0, 0, 32, 32, 32, 0}, {32, 224, 224}});
    return v;
}

TEST_F(HalRecurrentReach, ReachPerBufferAndBindingRefusesAShortBuffer) {
    for (const ReachCase &c : cases()) {
        SCOPED_TRACE(c.name);
        mw::HalSpec hal;
        hal.ops.push_back(recurrent_fixture::recurrent_op(c.spec));
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        kesu_hal_client_op_list *op = h.ops[0];
        ASSERT_EQ(op->extents_known, 1);
        for (size_t i = 0; i < c.in.size(); i++) EXPECT_EQ(op->rec_in_extent[i], c.in[i]) << "input " << i;
        for (size_t o = 0; o < c.out.size(); o++) EXPECT_EQ(op->rec_out_extent[o], c.out[o]) << "output " << o;

        std::vector<uint64_t> in = c.in, out = c.out;
        EXPECT_EQ(kesu_hal_op_check_buffer_sizes(op, in.data(), (uint32_t)in.size(), out.data(), (uint32_t)out.size()),
                  HAL_SUCCESS);
        // Each reached buffer one byte short is refused with one line.
        for (size_t k = 0; k < in.size() + out.size(); k++) {
            std::vector<uint64_t> a = in, b = out;
            uint64_t &size = k < in.size() ? a[k] : b[k - in.size()];
            if (size == 0) continue;
            size -= 1;
            SCOPED_TRACE(testing::Message() << (k < in.size() ? "input " : "output ")
                                            << (k < in.size() ? k : k - in.size()));
            HAL_RESULT r = HAL_SUCCESS;
            const std::string log = capture_stdout(
                [&] { r = kesu_hal_op_check_buffer_sizes(op, a.data(), (uint32_t)a.size(), b.data(), (uint32_t)b.size()); });
            EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER);
            EXPECT_EQ(count_err_lines(log), 1) << log;
        }
    }
}

// A recurrent op is no longer let through unchecked: with its reach unknown
// (as before this check existed) binding refuses it.
TEST_F(HalRecurrentReach, UnknownReachIsRefused) {
    RecSpec s;
    s.num_seq = 3;
    mw::HalSpec hal;
    hal.ops.push_back(recurrent_fixture::recurrent_op(s));
    Harness h;
    h.build_all(hal);
    if (HasFatalFailure()) return;
    kesu_hal_client_op_list *op = h.ops[0];
    op->extents_known = 0;
    const uint64_t in[9] = {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096}, out[3] = {4096, 4096, 4096};
    HAL_RESULT r = HAL_SUCCESS;
    const std::string log = capture_stdout([&] { r = kesu_hal_op_check_buffer_sizes(op, in, 9, out, 3); });
    EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(count_err_lines(log), 1) << log;
}

// Buffers that hold the reach pass the check, bind and run (LSTM and GRU,
// one step and the step loop).
TEST_F(HalRecurrentReach, OpThatFitsItsBuffersRuns) {
    for (const ReachCase &c : cases()) {
        SCOPED_TRACE(c.name);
        mw::HalSpec hal;
        hal.ops.push_back(recurrent_fixture::recurrent_op(c.spec));
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        kesu_hal_client_op_list *op = h.ops[0];
        Buffers b((uint32_t)c.in.size(), (uint32_t)c.out.size());
        // x and Y hold what the op reads and writes, no more.
        std::vector<uint64_t> in(c.in.size(), 4096), out(c.out.size(), 4096);
        in[0] = c.in[0], out[0] = c.out[0];
        ASSERT_EQ(kesu_hal_op_check_buffer_sizes(op, in.data(), (uint32_t)in.size(), out.data(), (uint32_t)out.size()),
                  HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_set_io(op, &b.ins, &b.outs), HAL_SUCCESS);
        if (c.spec.stateful) {
            ASSERT_EQ(kesu_hal_op_reset(op), HAL_SUCCESS);
        }
        EXPECT_EQ(kesu_hal_process(op, nullptr), HAL_SUCCESS);
    }
}

}  // namespace

// LSTM and GRU ops: how far their nodes reach into each input and output
// buffer (every step of the step loop, the initialisation jobs), worked out by
// hand from the cell's data flow; binding refuses a buffer one byte short of
// that reach and accepts one that holds it, and such an op runs.
#include <gtest/gtest.h>

#include <vector>

#include "hal_op_fixture.h"
#include "hal_test_util.h"
#include "kesu_hal_process.h"
#include "kesu_hal_recurrent.h"
#include "recurrent_fixture.h"

namespace {

using namespace hal_op_fixture;
using recurrent_fixture::Buffers;
using recurrent_fixture::RecSpec;

class HalRecurrentReach : public FakeDriverTest {};

// A check's outcome: passed without a line (`line` null), or refused with the
// one line `line`.
void expect_outcome(HAL_RESULT r, const std::string &log, const char *line) {
    if (line == nullptr) {
        EXPECT_EQ(r, HAL_SUCCESS) << log;
        EXPECT_EQ(count_err_lines(log), 0) << log;
        return;
    }
    EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(count_err_lines(log), 1) << log;
    EXPECT_NE(log.find(line), std::string::npos) << log;
}

struct ReachCase {
    const char *name;
    RecSpec spec;
    std::vector<uint64_t> in, out;  // expected reach per buffer (0: not reached)
};

// Every element-wise node moves 2 rows of 16 bytes, 16 bytes apart: 32 bytes
// from its place; the product nodes (sub-operations 0 and 1) 16 rows: 256.
// n = 16 hidden units, 16 inputs, batch 1, 8-bit x and h: a step moves x and h
// by 16 bytes; 3 steps put the last step's x and h at 32 (the step loop is
// counted as reading h there too, for either direction).
// LSTM: out[1] holds the gate products (256 bytes written by sub-operation 0),
// read furthest at 12 n = 192 (sub-operations 3 and 5); out[2] likewise.
// GRU: Q = out[1] and R = out[2] are written whole (256) by the products and
// read furthest at 8 n = 128; the initialisation jobs load the 4n-byte
// 32-bit state out[3].
std::vector<ReachCase> cases() {
    std::vector<ReachCase> v;
    RecSpec lstm;
    lstm.num_seq = 3;
    v.push_back({"lstm_two_job_sets", lstm, {288, 256, 256, 0, 0, 32, 256, 32, 0}, {288, 256, 256}});
    RecSpec stateful = lstm;
    stateful.stateful = true;
    // The initialisation jobs read initial h (in[6]) and c (in[7]) and write
    // the last step's h slot (32) and the cell state; the first step's
    // product reads the h slot at 32.
    v.push_back({"lstm_stateful", stateful, {288, 256, 256, 0, 0, 32, 32, 32, 0}, {288, 256, 256}});
    RecSpec two = lstm;
    two.core = {1, 1, 1, 2, 1, 1, 1, 1, 1};
    // Sub-operation 3's second node lies 16 bytes after its first (to 240).
    v.push_back({"lstm_two_node_sub_operation", two, {288, 256, 256, 0, 0, 32, 256, 32, 0}, {288, 256, 256}});
    RecSpec gru;
    gru.gru = true;
    gru.num_seq = 3;
    v.push_back({"gru_two_job_sets", gru, {288, 256, 256, 0, 0, 256, 0}, {288, 256, 256, 64}});
    RecSpec one = lstm;
    one.num_seq = 1;
    one.sets = 1;
    // One step: x and h at slot 0 only.
    v.push_back({"lstm_one_step", one, {256, 256, 256, 0, 0, 32, 256, 32, 0}, {32, 256, 256}});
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

// What the steps store into Y must be placed to be judged: a node whose
// stored bytes cannot be (here one of a type the core has no operator for)
// leaves Y's cover unknown, and the op is refused with a line, unless Y is a
// tensor flagged compressed, whose streams are judged elsewhere.
TEST_F(HalRecurrentReach, UnplacedStoresIntoYAreRefused) {
    RecSpec s;
    s.num_seq = 3;
    mw::HalSpec hal;
    hal.ops.push_back(recurrent_fixture::recurrent_op(s));
    Harness h;
    h.build_all(hal);
    if (HasFatalFailure()) return;
    kesu_hal_client_op_list *op = h.ops[0];
    ASSERT_EQ(op->extents_known, 1);
    kesu_cfg_field_set(const_cast<Kesu_HW_Config_V6 *>(op->job_set->virt_addrs->config_ptr), KESU_CFG_operationType, 21);
    for (const uint8_t compressed : {0, 1}) {
        SCOPED_TRACE(compressed ? "Y flagged compressed" : "plain Y");
        kesu_hal_out_tensor out{};
        out.size = 288;
        out.elem_bits = 8;
        out.is_signed = 1;
        out.in_memory = 1;
        out.compressed = compressed;
        out.elems = kesu_hal_byte_grid{0, 288, {1, 1, 1}, {0, 0, 0}};
        HAL_RESULT r = HAL_SUCCESS;
        const std::string log = capture_stdout([&] { r = kesu_hal_op_check_output(op, &out); });
        if (compressed) {
            EXPECT_EQ(r, HAL_SUCCESS) << log;
        } else {
            EXPECT_EQ(r, HAL_UNSUPPORTED_PARAMETER);
            EXPECT_NE(log.find("ERR Layer 0: its nodes store into Y in a form the output check cannot place"),
                      std::string::npos)
                << log;
        }
    }
}

// The bytes of Y each run stores, as the output check takes them. Two steps
// (16-byte h slots, the state slot at 16): each step's h sub-operation stores
// 2 rows of 16 bytes at its slot, so the steps store bytes 0 to 47. The first
// initialisation node, given 6 rows, stores bytes 16 to 111 of Y. A stateful
// op runs its initialisation jobs after a reset alone, so the runs between
// resets store bytes 0 to 47 only: Y's cover ends at byte 48. A GRU that is
// not stateful runs them at every run: its cover holds all 112 bytes.
TEST_F(HalRecurrentReach, StatefulInitialisationJobsDoNotCountTowardsTheBytesEachRunStores) {
    const struct {
        const char *name;
        bool gru, stateful;
        uint64_t gap;  // first byte of Y's 112 that the cover lacks (112: none)
    } cases[] = {
        {"stateful LSTM", false, true, 48},
        {"stateful GRU", true, true, 48},
        {"GRU that is not stateful", true, false, 112},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RecSpec s;
        s.gru = c.gru;
        s.stateful = c.stateful;
        s.num_seq = 2;
        mw::HalOpSpec spec = recurrent_fixture::recurrent_op(s);
        // The first initialisation node follows the two job sets' nodes.
        const size_t init = 2 * recurrent_fixture::core_count(s);
        ASSERT_EQ(spec.cfgs.size(), init + 2);
        spec.cfgs[init].n = 6;
        mw::HalSpec hal;
        hal.ops.push_back(spec);
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        kesu_hal_cover cover;
        bool known = false;
        ASSERT_EQ(kesu_hal_recurrent_y_cover(h.ops[0], &cover, &known), HAL_SUCCESS);
        ASSERT_TRUE(known);
        uint64_t gap = 112;
        const bool whole = cover.covers(kesu_hal_byte_grid{0, 112, {1, 1, 1}, {0, 0, 0}}, &gap);
        EXPECT_EQ(whole, c.gap == 112);
        EXPECT_EQ(gap, c.gap);
    }
}

// A stateful op's first step reads h from Y's state slot, where the host
// carries one step's h between runs: 16 bytes here (16 hidden units, batch
// 1, 8-bit h), at byte 16 of Y for two forward steps, at byte 0 for reverse
// ones. The fixture's state product (node 1, the first step's h
// sub-operation) reads 16 rows of 16 bytes from there: byte 16 of the slot
// is the first it reads past the carried h (the caller's output bytes in a
// run without a reset), refused with one line. Given one row it reads the
// carried h alone and passes; that row compressed cannot be placed and is
// refused. An op that is not stateful reads its initial h elsewhere.
TEST_F(HalRecurrentReach, FirstStepReadingPastTheCarriedStateIsRefused) {
    const char *const kPast =
        "ERR LSTM op of layer 0: its first step reads byte 16 of Y's state slot, past the 16 bytes of h carried from "
        "one run to the next";
    const char *const kNotPlain =
        "ERR LSTM op of layer 0: its first step's node 1 reads h from Y's state slot in rows that are not plain, which "
        "cannot be held against the 16 bytes carried from one run to the next";
    const struct {
        const char *name;
        bool stateful, reverse;
        uint32_t rows;
        bool compressed;
        const char *line;  // null: passes
    } cases[] = {
        {"forward, 16 rows", true, false, 16, false, kPast},
        {"reverse, 16 rows", true, true, 16, false, kPast},
        {"forward, one row", true, false, 1, false, nullptr},
        {"reverse, one row", true, true, 1, false, nullptr},
        {"one compressed row", true, false, 1, true, kNotPlain},
        {"not stateful, 16 rows", false, false, 16, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RecSpec s;
        s.num_seq = 2;
        s.stateful = c.stateful;
        s.direction = c.reverse;
        mw::HalSpec hal;
        hal.ops.push_back(recurrent_fixture::recurrent_op(s));
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        kesu_hal_client_op_list *op = h.ops[0];
        auto *cfg = const_cast<Kesu_HW_Config_V6 *>(op->job_set->virt_addrs->next_virt_addr_info_ptr->config_ptr);
        ASSERT_EQ(kesu_cfg_field_get_bits(cfg, KESU_CFG_N), 16u);
        kesu_cfg_field_set(cfg, KESU_CFG_N, c.rows);
        kesu_cfg_field_set(cfg, KESU_CFG_act_decmprs_en, c.compressed ? 1 : 0);
        HAL_RESULT r = HAL_SUCCESS;
        const std::string log = capture_stdout([&] { r = kesu_hal_recurrent_check_carried_reads(op); });
        expect_outcome(r, log, c.line);
    }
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

namespace {

// A node of a recurrent op's step reads the working memory the op keeps in
// its outputs besides Y (gate products, the state product, a GRU's 32-bit
// state) only after an earlier node of the same run wrote those bytes:
// otherwise it reads whatever the caller's scratch held. Op init refuses such
// an op with one line naming the layer, the node and the first byte; the
// sound layouts (the products written whole first) initialise. Nodes are
// counted over the job sets in order (9 per LSTM set, 10 per GRU set).
TEST_F(HalRecurrentReach, WorkingMemoryReadBeforeTheRunWritesItIsRefused) {
    using Edit = void (*)(mw::HalOpSpec &);
    struct Case {
        const char *name;
        RecSpec spec;
        Edit edit;
        const char *line;  // null: initialises
    };
    RecSpec lstm, gru, rpt;
    lstm.num_seq = gru.num_seq = rpt.num_seq = 3;
    gru.gru = true;
    rpt.rpt_ll = true;
    rpt.sets = 1;
    rpt.group_repeat = {2};
    // With the multi-sequence option: node 0 is the input product of every
    // step (into the scratch input), then the step group from sub-operation 1.
    RecSpec opt = rpt;
    opt.opt = true;
    const Case cases[] = {
        {"sound LSTM", lstm, [](mw::HalOpSpec &) {}, nullptr},
        {"sound GRU", gru, [](mw::HalOpSpec &) {}, nullptr},
        {"sound repeat list", rpt, [](mw::HalOpSpec &) {}, nullptr},
        {"sound multi-sequence option", opt, [](mw::HalOpSpec &) {}, nullptr},
        // The input product writes 32 of its 256 bytes: the gate read at 12 n
        // (sub-operation 3) is the caller's.
        {"LSTM input product short", lstm, [](mw::HalOpSpec &op) { op.cfgs[0].n = 2; },
         "LSTM op of layer 0: node 3 reads byte 192 of its output 1 before any node of the run writes it"},
        {"LSTM state product short", lstm, [](mw::HalOpSpec &op) { op.cfgs[1].n = 2; },
         "LSTM op of layer 0: node 3 reads byte 192 of its output 2 before any node of the run writes it"},
        // Rows 32 bytes apart leave every second row of 16 bytes: the first
        // element-wise node's input (2 rows, 16 apart) meets the first gap.
        {"LSTM input product with gaps", lstm,
         [](mw::HalOpSpec &op) {
             auto before = op.cfgs[0].extra;
             op.cfgs[0].extra = [before](Kesu_HW_Config_V6 *cfg, uint32_t i) {
                 before(cfg, i);
                 const uint32_t stride = 32;
                 EXPECT_EQ(hw_cfg_set_out_row_stride(cfg, &stride), HAL_SUCCESS);
             };
         },
         "LSTM op of layer 0: node 2 reads byte 16 of its output 1 before any node of the run writes it"},
        {"GRU input product short", gru, [](mw::HalOpSpec &op) { op.cfgs[0].n = 2; },
         "GRU op of layer 0: node 3 reads byte 32 of its output 1 before any node of the run writes it"},
        // The initialisation jobs load 32 of the state's 64 bytes; the
        // 32-bit state is read by sub-operation 5 whole when it takes 4 rows.
        {"GRU state loaded short", gru,
         [](mw::HalOpSpec &op) {
             op.cfgs[21].n = 2;
             op.cfgs[5].n = 4;
         },
         "GRU op of layer 0: node 5 reads byte 32 of its output 3 before any node of the run writes it"},
        {"repeat list input product short", rpt, [](mw::HalOpSpec &op) { op.cfgs[0].n = 2; },
         "LSTM op of layer 0: node 3 reads byte 192 of its output 1 before any node of the run writes it"},
        // The option's gate sums (sub-operation 2) write 32 of their 192
        // bytes: sub-operation 4's second operand, read at 4 n, is not.
        {"multi-sequence option gate sums short", opt, [](mw::HalOpSpec &op) { op.cfgs[2].n = 2; },
         "LSTM op of layer 0: node 4 reads byte 64 of its output 1 before any node of the run writes it"},
        // The second job set's short product: the first step (the first set)
        // wrote the whole product earlier in the run.
        {"second job set product short", lstm, [](mw::HalOpSpec &op) { op.cfgs[9].n = 2; }, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mw::HalOpSpec op = recurrent_fixture::recurrent_op(c.spec);
        c.edit(op);
        Harness h;
        kesu_hal_client_op_list *o = nullptr;
        std::string log;
        const HAL_RESULT r = h.init_only_op(op, &o, &log);
        if (HasFatalFailure()) return;
        expect_outcome(r, log, c.line);
    }
}

}  // namespace

// LSTM and GRU layers on the precompiled path end to end. The node chain the
// legacy path plans for a seeded layer is captured as the cores receive it
// and written back by the model writer as a precompiled recurrent model: one
// HW_JOB layer whose op runs one step (once, or as two job sets re-aimed step
// by step) or, for a forward layer of several steps, the input product of all
// steps and node groups repeated over the steps (the LSTM's as the legacy path
// plans it, the GRU's made of one step's nodes); with the initialisation job
// set that loads the initial states (a stateful layer's at reset, a GRU's
// 32-bit state before every run of a layer that is not stateful). Three
// executions of that model through the runtime, the new adaptor, the HAL, the
// driver and the simulated cores, every output buffer pre-filled with a
// pattern of the call and, for a stateful layer, a new output buffer at the
// second call, give the bytes of the host twin run with one untouched output
// buffer; a form the HAL cannot run is refused at load with its line.
//
// ORU_PRECOMPILED_RNN_SEEDS (default 1) sets how many seeded layers of each
// case are run (the further ones with other sizes and step counts); the
// counts are printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "accmem.h"
#include "elemwise_models.h"
#include "chain.h"
#include "gemm_models.h"
#include "kesu_hal_layer_types.h"
#include "kesu_hw_cfg_intf.h"
#include "legacy_diff.h"
#include "oru_api.h"
#include "oru_api_types.h"
#include "oru_property.h"
#include "replay.h"
#include "rnn_calls.h"
#include "rnn_models.h"
#include "row_model.h"

namespace {

using rnn_calls::Calls;
using rnn_calls::kCalls;
using rnn_models::Case;
namespace mw = oru_model_writer;

constexpr uint32_t kLayerHwJob = 72, kLayerFlagOffload = 0x80;
constexpr uint32_t kAdd = 7;  // element-wise add node

int seeds()
{
    const char *e = std::getenv("ORU_PRECOMPILED_RNN_SEEDS");
    const int n = e != nullptr ? std::atoi(e) : 0;
    return n > 0 ? n : 1;
}

// Every call's bytes, what the calls printed.
Calls run(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &input, bool hostile, int fresh_at)
{
    return rnn_calls::run(bytes, input, hostile, fresh_at, true);
}

// An element-wise add of a constant that loads a state: from `in_bits` to
// `out_bits`, with the result scaled by `scale` when it is not 0. `like` is
// an element-wise node of the step (a row of H 32-bit elements).
mw::HwCfgSpec load_node(const Kesu_HW_Config_V6 &like, uint32_t in_bits, uint32_t out_bits, int32_t add,
                        int16_t scale)
{
    mw::HwCfgSpec c;
    c.op_type = kAdd;
    c.extra = [like, in_bits, out_bits, add, scale](Kesu_HW_Config_V6 *to, uint32_t index) {
        *to = like;
        (void)hw_cfg_set_node_id(to, index);
        (void)hw_cfg_set_op_type(to, kAdd);
        (void)hw_cfg_set_in_bw(to, in_bits, 1);
        (void)hw_cfg_set_wgt_bw(to, in_bits, 1);
        (void)hw_cfg_set_out_bw(to, out_bits, 1);
        const uint8_t on = 1;
        hw_cfg_set_elem_const_enable(to, &on);
        kesu_cfg_field_set(to, KESU_CFG_actv_sel, DISABLE_ACT);
        kesu_cfg_field_set(to, KESU_CFG_quantization_en, scale != 0);
        kesu_cfg_field_set(to, KESU_CFG_quantizationScale, scale);
        kesu_cfg_field_set(to, KESU_CFG_Quant_shift_r, 0);
        kesu_cfg_field_set(to, KESU_CFG_quantizationOffset, 0);
        kesu_cfg_field_set(to, KESU_CFG_bias_en, 0);
        for (kesu_cfg_field f : {KESU_CFG_inputAddr, KESU_CFG_outputAddr, KESU_CFG_biasAddr})
            kesu_cfg_field_set(to, f, 0);
        hw_cfg_set_scalar_const(to, static_cast<uint32_t>(add));
        const uint32_t in_row = hw_cfg_get_K(to) * in_bits / 8, out_row = hw_cfg_get_K(to) * out_bits / 8;
        (void)hw_cfg_set_in_row_stride(to, &in_row);
        (void)hw_cfg_set_out_row_stride(to, &out_row);
    };
    return c;
}

// A GRU of several steps as a repeat list, made of the nodes of one step:
// the input product over all steps first, then the other sub-operations once
// for step 0 and once repeated over the further steps, whose nodes move by a
// step: the h product's input and the last node's output by one h, the two
// reads of the input product by one step's product.
std::vector<Kesu_HW_Config_V6> gru_repeat_list(const Case &c, const std::vector<Kesu_HW_Config_V6> &step)
{
    std::vector<Kesu_HW_Config_V6> chain;
    Kesu_HW_Config_V6 all = step[0];
    kesu_cfg_field_set(&all, KESU_CFG_N, static_cast<int64_t>(c.S) * rnn_models::kB);
    chain.push_back(all);
    for (size_t k = 1; k < step.size(); k++) chain.push_back(step[k]);
    const uint32_t h = static_cast<uint32_t>(c.H * rnn_models::kB), product = 3u * h * 4u, none = 0;
    const uint8_t further = static_cast<uint8_t>(c.S - 2);  // repetitions after the first of the further steps
    for (size_t k = 1; k < step.size(); k++) {
        Kesu_HW_Config_V6 n = step[k];
        (void)hw_cfg_set_repeat_cnt(&n, &further);
        const uint32_t in = k == 1 ? h : (k == 2 || k == 4) ? product : none;
        const uint32_t out = k + 1 == step.size() ? h : none;
        (void)hw_cfg_set_in_addr_incr(&n, &in);
        (void)hw_cfg_set_out_addr_incr(&n, &out);
        // A group run more than once is a repeat list: its first and last
        // nodes say so.
        kesu_cfg_field_set(&n, KESU_CFG_rpt_list_start, further != 0 && k == 1);
        kesu_cfg_field_set(&n, KESU_CFG_rpt_list_end, further != 0 && k + 1 == step.size());
        chain.push_back(n);
    }
    return chain;
}

struct Precompiled {
    std::string why;  // empty: built
    mw::ModelDesc desc;
};

// The precompiled form of the host model `d` of case `c`: the legacy plan's
// nodes, the weights and biases as its GEMM nodes read them, and the
// initialisation nodes the legacy path does without (it loads the initial
// states on the host). Why not, when the plan has a form this cannot replay.
// `seq_delta` moves the record's step count away from the layer's (a record
// that disagrees with its tensors).
Precompiled precompile(const Case &c, const mw::ModelDesc &d, const std::vector<uint8_t> &input, int seq_delta = 0)
{
    Precompiled out;
    auto refuse = [&](const char *why) {
        out.why = why;
        return out;
    };
    // A layer of several steps as one job set: the nodes of one step of the
    // reverse layer, whose steps the legacy path runs one job set each. As a
    // repeat list: the forward LSTM's plan, the input product of all steps
    // then node groups repeated over the steps; the legacy path plans no
    // repeat list for a GRU, so one is made of the nodes of one step.
    Case plan_case = c;
    if (c.S > 1) plan_case.reverse = !(c.repeat_list && c.lstm);
    const mw::ModelDesc plan_model = rnn_models::model(plan_case);
    replay::Capture cap;
    std::vector<replay::Port> ports;
    const replay::Run r =
        replay::run(mw::write_model(legacy_diff::offload_form(plan_model)).bytes, {input}, 1, &cap, &ports);
    if (r.result != ORU_SUCCESS) {
        out.why = "the legacy run failed in " + r.failed_call;
        return out;
    }
    const size_t group = c.lstm ? 9 : 10;
    if (cap.sets.empty()) return refuse("no node reached the driver");
    const std::vector<replay::Node> &step = cap.sets[0];
    std::vector<Kesu_HW_Config_V6> chain;  // the op's step nodes, in order
    for (const replay::Node &n : step) chain.push_back(n.cfg);
    if (c.repeat_list && !c.lstm) {
        if (step.size() != group) return refuse("a legacy step of other than one node per sub-operation");
        chain = gru_repeat_list(c, chain);
    } else if (c.repeat_list) {
        // The product of all steps, then groups of the other sub-operations.
        if (!c.lstm || step.size() < group || (step.size() - 1) % (group - 1) != 0 ||
            hw_cfg_get_N(&step[0].cfg) != static_cast<uint32_t>(c.S) * rnn_models::kB)
            return refuse("a legacy plan other than the input product and repeated node groups");
        uint32_t steps = 0;
        for (size_t i = 1; i < step.size(); i += group - 1) steps += hw_cfg_get_repeat_cnt(&step[i].cfg) + 1u;
        if (steps != static_cast<uint32_t>(c.S)) return refuse("node groups of other than the layer's steps");
    } else {
        if (step.size() != group) return refuse("a legacy step of other than one node per sub-operation");
        for (const replay::Node &n : step)
            if (hw_cfg_get_repeat_cnt(&n.cfg) != 0) return refuse("a legacy step node repeated");
    }
    for (const replay::Node &n : step)
        if (n.span[KESU_HAL_BUF_PP] != 0) return refuse("a legacy node with post-processing parameters");
    for (int k = 0; k < 2; k++)
        if (step[k].bytes[KESU_HAL_BUF_WGT].empty() || step[k].bytes[KESU_HAL_BUF_BIAS].empty())
            return refuse("a product whose weights or bias were not captured");

    mw::ModelDesc m = legacy_diff::offload_form(d);
    const mw::LayerSpec &host = m.layers.at(0);
    auto constant = [&](const std::vector<uint8_t> &bytes, uint32_t type) {
        mw::TensorSpec t;
        t.kind = mw::TensorKind::kConstant;
        t.flags = 0x1;
        t.data_type = type;
        t.dims = {static_cast<int32_t>(bytes.size() / (type == ORU_DATA_TYPE_S32 ? 4 : 1))};
        t.size = static_cast<uint32_t>(bytes.size());
        mw::place_constant(m, t, bytes, 64);
        m.tensors.push_back(t);
        return static_cast<int16_t>(m.tensors.size() - 1);
    };
    const int16_t w = constant(step[0].bytes[KESU_HAL_BUF_WGT], ORU_DATA_TYPE_S8);
    const int16_t bw = constant(step[0].bytes[KESU_HAL_BUF_BIAS], ORU_DATA_TYPE_S32);
    const int16_t rr = constant(step[1].bytes[KESU_HAL_BUF_WGT], ORU_DATA_TYPE_S8);
    const int16_t br = constant(step[1].bytes[KESU_HAL_BUF_BIAS], ORU_DATA_TYPE_S32);

    mw::LayerSpec l;
    l.type = kLayerHwJob;
    l.flags = kLayerFlagOffload | (c.stateful ? ORU_LAYER_FLAG_STATEFUL : 0u);
    const int16_t x = host.inputs[0], y = host.outputs[0];
    if (c.lstm) {
        // x, W, R, bias W, bias R, cell, initial h, initial c; Y, x·W, h·R.
        l.inputs = {x, w, rr, bw, br, host.inputs[8], host.inputs[5], host.inputs[6]};
        l.outputs = {y, host.inputs[9], host.inputs[10]};
    } else {
        // x, W, R, bias W, bias R, initial h; Y, x·W, h·R, the 32-bit state.
        l.inputs = {x, w, rr, bw, br, host.inputs[5]};
        l.outputs = {y, host.inputs[6], host.inputs[7], host.inputs[8]};
    }
    if (c.repeat_list) {
        // The input products of all steps, in a scratch tensor of their own
        // (the input after the initial states).
        const int32_t gates = c.lstm ? 4 : 3;
        mw::TensorSpec t;
        t.kind = mw::TensorKind::kScratch;
        t.flags = ORU_TENSOR_FLAG_ACTIVATION;
        t.data_type = ORU_DATA_TYPE_S32;
        t.dims = {c.S, rnn_models::kB, gates * c.H};
        t.size = static_cast<uint32_t>(c.S * rnn_models::kB * gates * c.H * 4);
        t.mem_offset = rnn_models::up(m.scratch_mem_size);
        m.scratch_mem_size = rnn_models::up(t.mem_offset + t.size);
        m.tensors.push_back(t);
        l.inputs.push_back(static_cast<int16_t>(m.tensors.size() - 1));
    }

    const bool init = c.stateful || !c.lstm;
    mw::RecurrentMeta meta;
    meta.num_seq = static_cast<uint16_t>(c.S + seq_delta);
    meta.num_nodes = static_cast<uint16_t>(c.H);
    meta.num_input = static_cast<uint16_t>(c.I);
    // The batch, and for a repeat list its bit and the input product option.
    meta.batch_word = static_cast<uint16_t>(rnn_models::kB | (c.repeat_list ? 3u << 14 : 0u));
    meta.flags = static_cast<uint8_t>((c.reverse ? 1u : 0u) | (c.stateful ? 2u : 0u));
    meta.num_cfg_core_ops.assign(group, 1);
    meta.num_cfg_init_ops = init ? std::vector<uint8_t>{1, 1} : std::vector<uint8_t>{0, 0};
    mw::HalOpSpec op;
    op.layer_type = c.lstm ? KESU_HAL_LSTM : KESU_HAL_GRU;
    std::vector<uint8_t> product;  // the record of the input product of all steps
    if (c.repeat_list) {
        const Kesu_HW_Config_V6 &p = chain[0];
        mw::GemmMeta g;
        g.flags = 2;  // split type 2: a column of nodes per weight split
        g.b = 1, g.b_wgt = 1;
        g.n = hw_cfg_get_N(&p);
        const uint32_t m_cols = hw_cfg_get_M(&p), pad = kesu_cfg_field_get_bits(&p, KESU_CFG_co_m_padding);
        g.m = m_cols > pad ? m_cols - pad : m_cols;
        g.k = hw_cfg_get_K(&p);
        g.n_max = static_cast<uint16_t>(g.n), g.m_max = static_cast<uint16_t>(g.m);
        product = mw::encode_gemm_meta(g);
        meta.core_op_metadata_size = static_cast<uint16_t>(product.size());
    }
    op.records = {c.lstm ? mw::encode_lstm_meta(meta) : mw::encode_gru_meta(meta)};
    if (!product.empty()) op.records.push_back(product);
    op.nodes_per_list.clear();
    for (int s = 0; s < (c.S > 1 && !c.repeat_list ? 2 : 1); s++) {
        op.nodes_per_list.push_back(static_cast<uint16_t>(chain.size()));
        for (const Kesu_HW_Config_V6 &n : chain) op.cfgs.push_back(replay::compiled(n, false));
    }
    if (init) {
        // The initial h into the state slot; then the initial c into the cell
        // (LSTM), or the initial h, less its zero point and scaled as the host
        // scales it, into the 32-bit state (GRU).
        const Kesu_HW_Config_V6 &row = step[c.lstm ? 7 : 4].cfg;  // an element-wise node of 32-bit rows
        op.nodes_per_list.push_back(2);
        op.cfgs.push_back(load_node(row, 8, 8, 0, 0));
        if (c.lstm) op.cfgs.push_back(load_node(row, 32, 32, 0, 0));
        else op.cfgs.push_back(load_node(row, 8, 32, -rnn_models::kYZero, 8192));
    }
    mw::HalSpec hal;
    hal.ops.push_back(op);
    hal.voting = replay::voting_cycles();
    l.body = mw::hw_job_layer_body(hal, 0, host.type);
    m.layers[0] = l;
    m.hal = hal;
    out.desc = std::move(m);
    return out;
}

class PrecompiledRnn : public testing::TestWithParam<Case> {};

int g_runs = 0, g_identical = 0, g_not_replayed = 0;

TEST_P(PrecompiledRnn, EveryExecutionGivesTheHostBytes)
{
    const Case &base = GetParam();
    for (int s = 0; s < seeds(); s++) {
        // The first seed as listed; the further ones other sizes and lengths.
        Case c = base;
        c.seed = base.seed + 1000u * static_cast<uint64_t>(s);
        if (s > 0) {
            std::mt19937_64 pick(c.seed);
            static const int32_t sizes[] = {16, 32, 48, 64};
            c.H = sizes[pick() % 4];
            c.I = sizes[pick() % 4];
            if (c.S > 1) c.S = 2 + static_cast<int32_t>(pick() % 7);
        }
        SCOPED_TRACE(testing::Message() << c.name << " seed " << c.seed << " S " << c.S << " H " << c.H << " I "
                                        << c.I);
        const std::vector<uint8_t> input = rnn_models::seeded_input(c);
        const mw::ModelDesc d = rnn_models::model(c);
        const Calls twin = run(mw::write_model(d).bytes, input, false, -1);
        ASSERT_EQ(twin.failed, "") << twin.console;
        const Precompiled p = precompile(c, d, input);
        if (s > 0 && !p.why.empty()) {
            g_not_replayed++;  // a legacy plan the replay cannot express
            continue;
        }
        ASSERT_EQ(p.why, "");
        const Calls pre = run(mw::write_model(p.desc).bytes, input, true, c.stateful ? 1 : -1);
        ASSERT_EQ(pre.failed, "") << pre.console;
        ASSERT_EQ(pre.outputs.size(), static_cast<size_t>(kCalls));
        for (int k = 0; k < kCalls; k++) {
            g_runs++;
            g_identical += pre.outputs[k] == twin.outputs[k];
            EXPECT_EQ(pre.outputs[k], twin.outputs[k]) << "execution " << k;
            EXPECT_GT(std::set<uint8_t>(twin.outputs[k].begin(), twin.outputs[k].end()).size(), 4u);
        }
    }
}

// A repeat list runs its steps forward only: a reverse layer of several steps
// in that form is refused at load with its cause, never run in the wrong order.
TEST(PrecompiledRnnRefusal, ReverseRepeatListRefusedWithItsLine)
{
    for (bool stateful : {true, false}) {
        Case c{"lstm_reverse_repeat_list", true, stateful, true, 3, 900};
        c.repeat_list = true;
        SCOPED_TRACE(stateful ? "stateful" : "stateless");
        std::vector<uint8_t> input(static_cast<size_t>(c.S) * rnn_models::kB * c.I, 7);
        const Precompiled p = precompile(c, rnn_models::model(c), input);
        ASSERT_EQ(p.why, "");
        const Calls pre = run(mw::write_model(p.desc).bytes, input, true, -1);
        EXPECT_EQ(pre.failed, "oru_apply");
        EXPECT_NE(pre.console.find("LSTM op: a reverse layer of 3 steps cannot run as a repeat list"), std::string::npos)
            << pre.console;
        EXPECT_TRUE(pre.outputs.empty());
    }
}

std::vector<Case> cases()
{
    uint64_t seed = 300;
    std::vector<Case> v = rnn_models::layer_sweep(&seed);
    // Hidden and input sizes apart: the state a layer carries is sized from
    // its output, not from its input.
    v.push_back({"lstm_stateful_fwd_s3_h48_i32", true, true, false, 3, seed++, 48, 32});
    v.push_back({"gru_stateful_rev_s2_h48_i32", false, true, true, 2, seed++, 48, 32});
    for (bool lstm : {true, false})
        for (bool stateful : {true, false}) {
            v.push_back({std::string(lstm ? "lstm" : "gru") + (stateful ? "_stateful" : "_stateless") +
                             "_fwd_s3_repeat_list",
                         lstm, stateful, false, 3, seed++});
            v.back().repeat_list = true;
        }
    return v;
}

// The recurrent layers run with scratch flags: each flag word either is
// refused at load with a line naming the layer, or gives the host twin's bytes
// at every call (outputs pre-filled, a stateful layer's output buffer changed
// at the second call). Flag words: no flag, every input bit and every output
// bit alone as a session start, the internal gate buffers (output bits 1 and
// 2) and nothing at all as a session end (which clears the buffer).
// A scratch flag word of an op's common record: the input bits (12), the
// output bits (8) and the place in a unified-buffer session.
struct Word {
    uint16_t in;
    uint8_t out, session;
};
void set_word(mw::HalOpSpec &op, const Word &w)
{
    uint8_t *bits = op.ubuf_bits;
    bits[0] = static_cast<uint8_t>(w.in);
    bits[1] = static_cast<uint8_t>(((w.in >> 8) & 0xF) | ((w.out & 0xF) << 4));
    bits[2] = static_cast<uint8_t>(((w.out >> 4) & 0xF) | (w.session << 4));
    bits[3] = 0;
}

TEST(PrecompiledRnnScratch, EveryFlagWordIsRefusedOrRunsRight)
{
    std::vector<Word> words = {{0, 0, 1}, {0, 0, 3}, {0, 0x06, 3}, {0, 0x06, 1}};
    for (uint16_t i = 0; i < 12; i++) words.push_back({static_cast<uint16_t>(1u << i), 0, 1});
    for (uint8_t o = 0; o < 8; o++) words.push_back({0, static_cast<uint8_t>(1u << o), 1});
    const std::set<std::string> picked = {"lstm_stateful_fwd_s1", "lstm_stateless_rev_s3", "gru_stateless_fwd_s1",
                                          "gru_stateful_rev_s3", "lstm_stateless_fwd_s3_repeat_list",
                                          "gru_stateful_fwd_s3_repeat_list"};
    int ran = 0, refused = 0, layers = 0;
    for (const Case &c : cases()) {
        if (picked.count(c.name) == 0) continue;
        SCOPED_TRACE(c.name);
        layers++;
        const std::vector<uint8_t> input = rnn_models::seeded_input(c);
        const mw::ModelDesc d = rnn_models::model(c);
        const Calls twin = run(mw::write_model(d).bytes, input, false, -1);
        ASSERT_EQ(twin.failed, "") << twin.console;
        const Precompiled p = precompile(c, d, input);
        ASSERT_EQ(p.why, "");
        for (const Word &w : words) {
            SCOPED_TRACE(testing::Message() << "input bits 0x" << std::hex << w.in << ", output bits 0x" << int(w.out)
                                            << std::dec << ", session place " << int(w.session));
            mw::ModelDesc m = p.desc;
            set_word(m.hal->ops.at(0), w);
            const Calls pre = run(mw::write_model(m).bytes, input, true, c.stateful ? 1 : -1);
            if (!pre.failed.empty()) {
                refused++;
                // A layer whose steps run as job sets of their own cannot use
                // the buffer at all (its one job set is refused at load).
                const bool steps_apart = c.S > 1 && !c.repeat_list;
                EXPECT_FALSE(w.in == 0 && w.out == 0 && w.session == 1 && !steps_apart) << pre.console;
                EXPECT_EQ(pre.failed, "oru_apply");
                EXPECT_NE(pre.console.find("ERR "), std::string::npos) << pre.console;
                continue;
            }
            ran++;
            ASSERT_EQ(pre.outputs.size(), static_cast<size_t>(kCalls));
            for (int k = 0; k < kCalls; k++) EXPECT_EQ(pre.outputs[k], twin.outputs[k]) << "call " << k;
        }
    }
    EXPECT_EQ(layers, static_cast<int>(picked.size()));
    std::printf("recurrent layers with scratch flags: %d ran, %d refused\n", ran, refused);
}

// A GEMM of `n` rows of `k` into `m` columns (s8), replayed as a one-op
// precompiled model; its host model, its input, and the layer type it stands for.
struct GemmOp {
    mw::ModelDesc host;
    std::vector<uint8_t> input;
    replay::Replayed replayed;
    uint32_t original_type = 0;
};
GemmOp gemm_op(int32_t n, int32_t k, int32_t m, uint64_t seed)
{
    using namespace gemm_models;
    GemmCase c{"gemm", kS8, kS8, kS8, {}, n, k, m, false, true, 0, 0, Act::kNone, true, false};
    std::mt19937_64 g(seed);
    std::vector<std::vector<uint8_t>> inputs;
    GemmOp op;
    op.host = supergemm_model(c, g, &inputs);
    op.input = inputs.at(0);
    op.original_type = op.host.layers.at(0).type;
    const mw::ModelDesc off = legacy_diff::offload_form(op.host);
    replay::Capture cap;
    std::vector<replay::Port> ports;
    const replay::Run r = replay::run(mw::write_model(off).bytes, inputs, 1, &cap, &ports);
    EXPECT_EQ(r.result, 0) << r.console;
    if (r.result == 0) op.replayed = replay::replay(off, cap, ports, KESU_HAL_GEMM_SUPER);
    return op;
}

// The bytes of `model` run on the host over `input`.
std::vector<uint8_t> host_bytes(const mw::ModelDesc &model, const std::vector<uint8_t> &input)
{
    const replay::Run r = replay::run(mw::write_model(model).bytes, {input}, 1);
    EXPECT_EQ(r.result, 0) << r.failed_call << "\n" << r.console;
    return r.result == 0 ? r.outputs.at(0) : std::vector<uint8_t>{};
}

// Stateless recurrent layers (one step, or the steps as one repeat list) in
// chains with a GEMM before them (its output the layer's input steps) or
// after them (reading the layer's outputs): every form of the chain (link
// types 1 to 4, scratch flags kept on the core or not, linked, with linking
// off, with a host layer between) is refused at init or apply with a line,
// or gives the bytes of the same layers run one after the other on the host.
// The recurrent flag table gives input bit 0 and output bit 0 meanings of its
// own, so the plain session may be refused.
TEST(PrecompiledRnnChains, ChainsWithAGemmRunRightOrAreRefusedWithALine)
{
    const std::set<std::string> picked = {"lstm_stateless_fwd_s1", "gru_stateless_fwd_s1",
                                          "lstm_stateless_fwd_s3_repeat_list", "gru_stateless_fwd_s3_repeat_list"};
    int accepted = 0, refused = 0, layers = 0;
    chain::Outcomes outcomes(std::string(ORU_SOURCE_DIR) + "/tests/e2e_precompiled_rnn/rnn_chain_outcomes.txt");
    for (const Case &c : cases()) {
        if (picked.count(c.name) == 0) continue;
        layers++;
        for (bool gemm_first : {true, false}) {
            SCOPED_TRACE(c.name + (gemm_first ? ", GEMM before" : ", GEMM after"));
            const int32_t rows = c.S * c.B;
            const GemmOp gemm = gemm_first ? gemm_op(rows, 32, c.I, c.seed + 7) : gemm_op(rows, c.H, 16, c.seed + 7);
            ASSERT_TRUE(gemm.replayed.ok) << gemm.replayed.why;
            const mw::ModelDesc d = rnn_models::model(c);
            const std::vector<uint8_t> rnn_input = gemm_first ? host_bytes(gemm.host, gemm.input)
                                                              : rnn_models::seeded_input(c);
            ASSERT_EQ(rnn_input.size(), static_cast<size_t>(rows * c.I));
            const Precompiled p = precompile(c, d, rnn_input);
            ASSERT_EQ(p.why, "");
            const chain::Part g{&gemm.replayed.desc, gemm.original_type};
            const chain::Part r{&p.desc, d.layers.at(0).type};
            std::vector<uint8_t> want;
            std::vector<chain::Part> parts;
            std::vector<std::vector<uint8_t>> inputs;
            if (gemm_first) {
                want = host_bytes(d, rnn_input);
                parts = {g, r};
                inputs = {gemm.input};
            } else {
                want = host_bytes(gemm.host, host_bytes(d, rnn_input));
                parts = {r, g};
                inputs = {rnn_input};
            }
            ASSERT_FALSE(want.empty());
            chain::check_every_form(parts, inputs, want, chain::SessionRule::kRunsOrRefused, outcomes,
                                    c.name + (gemm_first ? ", GEMM before" : ", GEMM after"), &accepted, &refused);
            if (HasFatalFailure()) return;
            // The GEMM's intermediate on the core, the layer's flag word any
            // one input or output bit, linked by type 1 or 4: refused with a
            // line, or the host twin's bytes.
            const size_t rnn_op = gemm_first ? 1 : 0, gemm_at = 1 - rnn_op;
            std::vector<Word> words;
            for (uint16_t i = 0; i < 12; i++) words.push_back({static_cast<uint16_t>(1u << i), 0, 0});
            for (uint8_t o = 0; o < 8; o++) words.push_back({0, static_cast<uint8_t>(1u << o), 0});
            for (uint8_t link : {uint8_t(1), uint8_t(4)}) {
                for (Word w : words) {
                    SCOPED_TRACE(testing::Message() << "link type " << int(link) << ", layer input bits 0x" << std::hex
                                                    << w.in << ", output bits 0x" << int(w.out));
                    w.session = gemm_first ? 3 : 1;
                    mw::ModelDesc m = chain::join(parts, link, false);
                    set_word(m.hal->ops.at(rnn_op), w);
                    set_word(m.hal->ops.at(gemm_at), gemm_first ? Word{0, 1, 1} : Word{1, 0, 3});
                    const replay::Run run_ = replay::run(mw::write_model(m).bytes, inputs, 2);
                    if (run_.result != 0) {
                        ++refused;
                        EXPECT_TRUE(run_.failed_call == "oru_apply" || run_.failed_call == "oru_init");
                        EXPECT_NE(run_.console.find("ERR "), std::string::npos) << run_.console;
                        continue;
                    }
                    ++accepted;
                    EXPECT_EQ(run_.past_writes, 0u);
                    for (const std::vector<uint8_t> &got : run_.outputs) EXPECT_EQ(got, want) << run_.console;
                }
            }
        }
    }
    EXPECT_EQ(layers, static_cast<int>(picked.size()));
    std::printf("recurrent chains with a GEMM: %d accepted, %d refused\n", accepted, refused);
}

// Four executions of a model of one input, every output buffer of exactly
// the size its tensor information gives and pre-filled with a byte of the
// execution (0xC3, 0x3C, ...), `oru_reset` of every layer before the third:
// each execution's output ports concatenated, or the call that failed.
struct Series {
    std::string failed;
    std::string console;
    std::vector<std::vector<uint8_t>> outputs;
};
constexpr int kSeries = 4, kResetBefore = 2;
// Execution k takes inputs[k % inputs.size()].
Series run_series(const std::vector<uint8_t> &bytes, const std::vector<std::vector<uint8_t>> &inputs,
                  uint32_t init_flags = 0, uint32_t n_outputs = 1)
{
    Series s;
    mw::ModelBuffer buffer(bytes, 0, 256);
    std::vector<std::unique_ptr<rnn_calls::LowMem>> owned;
    oruh_t h = nullptr;
    oru_memory_info_t info{buffer.data(), buffer.size(), ORU_MEM_TYPE_DDR};
    testing::internal::CaptureStdout();
    auto done = [&](const char *failed) {
        s.failed = failed;
        if (h != nullptr && oru_deinit(h) != ORU_SUCCESS && s.failed.empty()) s.failed = "oru_deinit";
        s.console = testing::internal::GetCapturedStdout();
        return s;
    };
    if (oru_init(&h, &info, init_flags) != ORU_SUCCESS) {
        h = nullptr;
        return done("oru_init");
    }
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        oru_memory_info_t m{};
        if (oru_get_property(h, id, &m) != ORU_SUCCESS) return done("oru_get_property");
        if (m.memory_size == 0) continue;
        owned.push_back(std::make_unique<rnn_calls::LowMem>(m.memory_size));
        m = {owned.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
        if (oru_set_property(h, id, &m) != ORU_SUCCESS) return done("oru_set_property");
    }
    if (oru_apply(h) != ORU_SUCCESS) return done("oru_apply");
    oru_tensor_info_t ti{};
    ti.index = 0, ti.input_or_output = ORU_TENSOR_MODEL_INPUT;
    if (oru_get_property(h, ORU_PROP_TENSOR_INFO, &ti) != ORU_SUCCESS) return done("tensor info");
    std::vector<oru_tensor_info_t> to(n_outputs);
    std::vector<std::unique_ptr<rnn_calls::LowMem>> outs;
    for (uint32_t o = 0; o < n_outputs; o++) {
        to[o].index = o, to[o].input_or_output = ORU_TENSOR_MODEL_OUTPUT;
        if (oru_get_property(h, ORU_PROP_TENSOR_INFO, &to[o]) != ORU_SUCCESS) return done("tensor info");
        outs.push_back(std::make_unique<rnn_calls::LowMem>(to[o].aligned_size));
    }
    rnn_calls::LowMem in(ti.aligned_size);
    for (int k = 0; k < kSeries; k++) {
        const std::vector<uint8_t> &input = inputs.at(static_cast<size_t>(k) % inputs.size());
        std::memset(in.p, 0, in.n);
        std::memcpy(in.p, input.data(), std::min<size_t>(input.size(), in.n));
        if (k == kResetBefore) {
            oru_layer_reset_t all{ORU_RESET_FLAG_ALL_LAYERS, 0};
            if (oru_reset(h, &all) != ORU_SUCCESS) return done("oru_reset");
        }
        oru_buffer_info_t ib{0, in.p, ti.aligned_size, ti.element_type, ORU_MEM_TYPE_DDR};
        std::vector<oru_buffer_info_t> ob;
        for (uint32_t o = 0; o < n_outputs; o++) {
            std::memset(outs[o]->p, k % 2 == 0 ? 0xC3 : 0x3C, outs[o]->n);
            ob.push_back({o, outs[o]->p, to[o].aligned_size, to[o].element_type, ORU_MEM_TYPE_DDR});
        }
        oru_batch_info_t batch{&ib, 1, ob.data(), n_outputs};
        if (oru_execute(h, &batch, 1) != ORU_SUCCESS) return done("oru_execute");
        std::vector<uint8_t> got;
        for (uint32_t o = 0; o < n_outputs; o++) {
            const uint8_t *b = static_cast<const uint8_t *>(outs[o]->p);
            got.insert(got.end(), b, b + to[o].tensor_size);
        }
        s.outputs.push_back(std::move(got));
    }
    const int r = oru_deinit(h);
    h = nullptr;
    return done(r == ORU_SUCCESS ? "" : "oru_deinit");
}

// The host bytes of `model` over the series, execution k fed inputs[k % size].
std::vector<std::vector<uint8_t>> host_series(const mw::ModelDesc &model,
                                              const std::vector<std::vector<uint8_t>> &inputs)
{
    const Series s = run_series(mw::write_model(model).bytes, inputs);
    EXPECT_EQ(s.failed, "") << s.console;
    return s.outputs;
}

// Counts one form's run: refused at init or apply with a line, or every
// execution the host's bytes. `must_run`: a refusal fails.
void judge(const Series &s, const std::vector<std::vector<uint8_t>> &want, bool must_run, int *accepted,
           int *refused)
{
    if (!s.failed.empty()) {
        ++*refused;
        EXPECT_FALSE(must_run) << s.console;
        EXPECT_TRUE(s.failed == "oru_init" || s.failed == "oru_apply") << s.failed << "\n" << s.console;
        EXPECT_NE(s.console.find("ERR "), std::string::npos) << s.console;
        return;
    }
    ++*accepted;
    ASSERT_EQ(s.outputs.size(), want.size());
    for (size_t e = 0; e < want.size(); e++) {
        size_t diff = 0;
        for (size_t b = 0; b < want[e].size() && b < s.outputs[e].size(); b++) diff += want[e][b] != s.outputs[e][b];
        EXPECT_EQ(s.outputs[e], want[e]) << "execution " << e << ": " << diff << " of " << want[e].size()
                                         << " bytes differ\n" << s.console;
    }
}

// One op of a chain: its one-op precompiled model, the layer type it stands
// for, and the host model it was made from.
struct Piece {
    mw::ModelDesc desc;
    uint32_t original_type = 0;
    mw::ModelDesc host;
};

Piece piece_of(const GemmOp &g) { return {g.replayed.desc, g.original_type, g.host}; }

// A one-layer host model replayed as a precompiled op of HAL type `hal_type`.
std::optional<Piece> replayed_piece(const mw::ModelDesc &host, const std::vector<std::vector<uint8_t>> &inputs,
                                    uint8_t hal_type)
{
    const mw::ModelDesc off = legacy_diff::offload_form(host);
    replay::Capture cap;
    std::vector<replay::Port> ports;
    const replay::Run r = replay::run(mw::write_model(off).bytes, inputs, 1, &cap, &ports);
    EXPECT_EQ(r.result, 0) << r.console;
    if (r.result != 0) return std::nullopt;
    replay::Replayed rp = replay::replay(off, cap, ports, hal_type);
    EXPECT_TRUE(rp.ok) << rp.why;
    if (!rp.ok) return std::nullopt;
    return Piece{rp.desc, host.layers.at(0).type, host};
}

// A softmax over rows of `cols` s8 elements (u8 out), and its seeded input.
std::optional<Piece> softmax_piece(int32_t rows, int32_t cols, uint32_t seed, std::vector<uint8_t> *input)
{
    const smln::RowModel rm = smln::softmax_rows(rows, cols);
    std::mt19937 g(seed);
    input->resize(static_cast<size_t>(rows * cols));
    for (uint8_t &b : *input) b = static_cast<uint8_t>(static_cast<int>(g() % 201) - 100);
    return replayed_piece(smln::row_model_desc(rm), {*input}, KESU_HAL_SOFTMAX);
}

// An s8 addition of a constant over `bytes` bytes.
std::optional<Piece> addition_piece(int32_t bytes, uint32_t seed)
{
    elemwise_models::Case c;
    c.name = "addition";
    c.kind = elemwise_models::ADD;
    c.a_type = c.b_type = c.out_type = elemwise_models::S8;
    c.dims = {bytes / 16, 16};
    c.b_constant = true;
    c.quant_scale = 3;
    c.quant_shift = 3;
    c.quant_offset = 2;
    c.seed = static_cast<int32_t>(seed);
    const elemwise_models::Model m = elemwise_models::make_model(c);
    return replayed_piece(m.desc, m.inputs, KESU_HAL_ADD_SUPER);
}

// The recurrent layer of case `c` fed `input`, precompiled.
std::optional<Piece> recurrent_piece(const Case &c, const std::vector<uint8_t> &input)
{
    const mw::ModelDesc d = rnn_models::model(c);
    Precompiled p = precompile(c, d, input);
    EXPECT_EQ(p.why, "");
    if (!p.why.empty()) return std::nullopt;
    return Piece{std::move(p.desc), d.layers.at(0).type, d};
}

// Stateful layers and layers whose steps run as job sets of their own, in
// chains with a GEMM before or after them, a softmax before them, an
// addition after them, and an LSTM into a GRU; linked by types 1 to 4 and
// with linking off (init flag 0x8), with nothing on the core and with the
// intermediate kept on the core: four executions with a reset before the
// third, each refused at init or apply with a line, or giving the bytes of
// the same layers run one after the other on the host at every execution.
// With linking off, and linked by type 1 or 4 with nothing on the core, the
// chain runs.
TEST(PrecompiledRnnChains, StatefulAndSteppedLayersLinkedRunRightOrAreRefused)
{
    std::map<std::string, Case> by_name;
    for (const Case &c : cases()) by_name.emplace(c.name, c);
    const char *const picked[] = {"lstm_stateless_fwd_s3", "gru_stateful_rev_s3", "lstm_stateful_fwd_s1",
                                  "gru_stateful_fwd_s1", "lstm_stateful_fwd_s3_repeat_list"};
    enum Partner { kGemmBefore, kGemmAfter, kSoftmaxBefore, kAdditionAfter };
    struct Chain {
        std::string name;
        std::vector<Piece> pieces;
        std::vector<uint8_t> input;
    };
    std::vector<Chain> chains;
    for (const char *name : picked) {
        const Case &c = by_name.at(name);
        const int32_t rows = c.S * c.B;
        for (Partner partner : {kGemmBefore, kGemmAfter, kSoftmaxBefore, kAdditionAfter}) {
            static const char *const partner_names[] = {"GEMM before", "GEMM after", "softmax before",
                                                        "addition after"};
            Chain ch;
            ch.name = c.name + ", " + partner_names[partner];
            std::vector<uint8_t> rnn_input = rnn_models::seeded_input(c);
            std::optional<Piece> before, after;
            if (partner == kGemmBefore) {
                const GemmOp g = gemm_op(rows, 32, c.I, c.seed + 7);
                ASSERT_TRUE(g.replayed.ok) << g.replayed.why;
                before = piece_of(g);
                ch.input = g.input;
                rnn_input = host_bytes(g.host, g.input);
            } else if (partner == kSoftmaxBefore) {
                before = softmax_piece(rows, c.I, static_cast<uint32_t>(c.seed + 9), &ch.input);
                ASSERT_TRUE(before.has_value());
                rnn_input = host_bytes(before->host, ch.input);
            } else {
                ch.input = rnn_input;
            }
            ASSERT_EQ(rnn_input.size(), static_cast<size_t>(rows * c.I));
            std::optional<Piece> r = recurrent_piece(c, rnn_input);
            ASSERT_TRUE(r.has_value());
            if (partner == kGemmAfter) {
                const GemmOp g = gemm_op(rows, c.H, 16, c.seed + 7);
                ASSERT_TRUE(g.replayed.ok) << g.replayed.why;
                after = piece_of(g);
            } else if (partner == kAdditionAfter) {
                after = addition_piece(rows * c.H, static_cast<uint32_t>(c.seed + 11));
                ASSERT_TRUE(after.has_value());
            }
            if (before) ch.pieces.push_back(*before);
            ch.pieces.push_back(*r);
            if (after) ch.pieces.push_back(*after);
            chains.push_back(std::move(ch));
        }
    }
    // An LSTM into a GRU of as many steps.
    for (const auto &[first, second] : {std::pair<const char *, const char *>{"lstm_stateful_fwd_s1", "gru_stateful_fwd_s1"},
                                        {"lstm_stateless_fwd_s3", "gru_stateful_rev_s3"}}) {
        const Case &l = by_name.at(first), &g = by_name.at(second);
        ASSERT_EQ(l.S, g.S);
        ASSERT_EQ(l.H, g.I);
        Chain ch;
        ch.name = std::string(first) + " into " + second;
        ch.input = rnn_models::seeded_input(l);
        std::optional<Piece> a = recurrent_piece(l, ch.input);
        ASSERT_TRUE(a.has_value());
        std::optional<Piece> b = recurrent_piece(g, host_bytes(a->host, ch.input));
        ASSERT_TRUE(b.has_value());
        ch.pieces = {*a, *b};
        chains.push_back(std::move(ch));
    }
    int accepted = 0, refused = 0;
    for (const Chain &ch : chains) {
        SCOPED_TRACE(ch.name);
        std::vector<std::vector<uint8_t>> want = {ch.input};
        for (const Piece &p : ch.pieces) want = host_series(p.host, want);
        ASSERT_EQ(want.size(), static_cast<size_t>(kSeries));
        std::vector<chain::Part> parts;
        for (const Piece &p : ch.pieces) parts.push_back({&p.desc, p.original_type});
        for (uint8_t link = 1; link <= 4; link++) {
            for (bool session : {false, true}) {
                for (uint32_t flags : {0u, ORU_INIT_FLAG_NO_LAYER_LINKING}) {
                    SCOPED_TRACE(testing::Message() << "link type " << int(link)
                                                    << (session ? ", intermediate on the core" : "")
                                                    << (flags ? ", linking off" : ", linked"));
                    mw::ModelDesc m = chain::join(parts, link, false);
                    if (session) {
                        set_word(m.hal->ops.at(0), Word{0, 1, 1});
                        set_word(m.hal->ops.at(1), Word{1, 0, 3});
                    }
                    const bool must_run = !session && (flags != 0 || link == 1 || link == 4);
                    judge(run_series(mw::write_model(m).bytes, {ch.input}, flags), want, must_run, &accepted,
                          &refused);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
    std::printf("stateful and stepped recurrent chains: %d accepted, %d refused\n", accepted, refused);
}

// Loopback that drops the producer's write (link type 3) next to readers of
// the intermediate in memory: a GEMM of one node looped into a GEMM of
// several nodes (and on into a third GEMM), and two GEMMs whose intermediate
// is also a model output. Four executions, every form refused at init or
// apply with a line, or the bytes of the GEMMs run one after the other on the
// host (the intermediate's too, where it is an output).
TEST(PrecompiledLoopback, IntermediatesReadFromMemoryAreWrittenOrTheLinkRefused)
{
    constexpr uint32_t kPortOut = 0x80000000u;
    struct Shape {
        int32_t n, k, m, m2, m3;  // m3 0: two GEMMs
        bool intermediate_out;
    };
    const Shape shapes[] = {{224, 32, 256, 64, 0, false}, {224, 64, 256, 32, 0, false}, {224, 32, 256, 64, 256, false},
                            {4, 32, 64, 16, 0, true},    {16, 256, 32, 32, 0, true},   {64, 128, 16, 64, 0, true}};
    int accepted = 0, refused = 0, multi = 0;
    uint64_t seed = 5100;
    for (const Shape &sh : shapes) {
        SCOPED_TRACE(testing::Message() << "GEMMs " << sh.n << "x" << sh.k << "x" << sh.m << "x" << sh.m2 << "x"
                                        << sh.m3 << (sh.intermediate_out ? ", intermediate an output" : ""));
        std::vector<GemmOp> ops;
        ops.push_back(gemm_op(sh.n, sh.k, sh.m, seed++));
        ops.push_back(gemm_op(sh.n, sh.m, sh.m2, seed++));
        if (sh.m3 != 0) ops.push_back(gemm_op(sh.n, sh.m2, sh.m3, seed++));
        std::vector<chain::Part> parts;
        for (const GemmOp &g : ops) {
            ASSERT_TRUE(g.replayed.ok) << g.replayed.why;
            parts.push_back({&g.replayed.desc, g.original_type});
        }
        const size_t first_nodes = ops[0].replayed.desc.hal->ops.at(0).cfgs.size();
        const size_t second_nodes = ops[1].replayed.desc.hal->ops.at(0).cfgs.size();
        if (!sh.intermediate_out) {
            EXPECT_EQ(first_nodes, 1u);
            multi += second_nodes > 1;
        }
        std::vector<uint8_t> x = ops[0].input, mid;
        for (size_t i = 0; i < ops.size(); i++) {
            x = host_bytes(ops[i].host, x);
            if (i == 0) mid = x;
        }
        std::vector<uint8_t> one = x;
        if (sh.intermediate_out) one.insert(one.end(), mid.begin(), mid.end());
        const std::vector<std::vector<uint8_t>> want(kSeries, one);
        for (uint8_t link = 1; link <= 4; link++) {
            for (uint32_t flags : {0u, ORU_INIT_FLAG_NO_LAYER_LINKING}) {
                SCOPED_TRACE(testing::Message() << "link type " << int(link) << (flags ? ", linking off" : ", linked"));
                mw::ModelDesc m = chain::join(parts, link, false);
                if (sh.intermediate_out) {
                    const int16_t last = m.model_outputs.at(0);
                    const int16_t first_out = m.layers.at(0).outputs.at(0);
                    m.tensors.at(static_cast<size_t>(first_out)).flags |= kPortOut;
                    m.model_outputs = {last, first_out};
                }
                judge(run_series(mw::write_model(m).bytes, {ops[0].input}, flags, sh.intermediate_out ? 2u : 1u), want,
                      flags != 0 || link == 1 || link == 4, &accepted, &refused);
                if (HasFatalFailure()) return;
            }
        }
    }
    EXPECT_GT(multi, 0);
    std::printf("loopback next to readers in memory: %d accepted, %d refused\n", accepted, refused);
}

// The clear node that ends a unified-buffer session (flag word bit 22) has
// no place in a recurrent op's jobs: on every layer, stateful or not, one
// step, steps apart or a repeat list, it is refused at load with a line
// naming the layer.
TEST(PrecompiledRnnRefusal, SessionClearNodeRefusedWithItsLine)
{
    int layers = 0;
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        layers++;
        const std::vector<uint8_t> input = rnn_models::seeded_input(c);
        const Precompiled p = precompile(c, rnn_models::model(c), input);
        ASSERT_EQ(p.why, "");
        for (uint8_t out : {uint8_t(0), uint8_t(1)}) {
            mw::ModelDesc m = p.desc;
            set_word(m.hal->ops.at(0), {0, out, 3});
            m.hal->ops.at(0).ubuf_bits[2] |= 0x40;  // the clear node
            const Calls pre = run(mw::write_model(m).bytes, input, true, -1);
            EXPECT_EQ(pre.failed, "oru_apply");
            const std::string line = std::string(c.lstm ? "LSTM" : "GRU") +
                                     " layer 0: a recurrent op cannot end its unified-buffer session with a clear node";
            EXPECT_NE(pre.console.find(line), std::string::npos) << pre.console;
        }
    }
    EXPECT_EQ(layers, static_cast<int>(cases().size()));
}

// A record whose step count is one short of (or one past) the steps its x
// and Y tensors hold is refused at load with a line naming both counts,
// never run over part of the tensors.
TEST(PrecompiledRnnRefusal, StepCountOtherThanTheTensorsRefusedWithItsLine)
{
    int layers = 0;
    for (const Case &c : cases()) {
        if (c.S < 2) continue;
        layers++;
        for (int delta : {-1, 1}) {
            SCOPED_TRACE(testing::Message() << c.name << ", record steps " << c.S + delta);
            const std::vector<uint8_t> input = rnn_models::seeded_input(c);
            const Precompiled p = precompile(c, rnn_models::model(c), input, delta);
            ASSERT_EQ(p.why, "");
            const Calls pre = run(mw::write_model(p.desc).bytes, input, true, -1);
            EXPECT_EQ(pre.failed, "oru_apply");
            EXPECT_NE(pre.console.find("ERR "), std::string::npos) << pre.console;
            if (delta < 0 && !c.repeat_list) {
                const std::string line = std::string(c.lstm ? "LSTM" : "GRU") + " layer 0: its record's steps, batch " +
                                         "and input size take " + std::to_string((c.S + delta) * c.B * c.I) +
                                         " bytes of x, its tensor has " + std::to_string(c.S * c.B * c.I);
                EXPECT_NE(pre.console.find(line), std::string::npos) << pre.console;
            }
        }
    }
    EXPECT_GT(layers, 0);
}

// A stateful op keeps the LSTM's cell state (input 5) or the GRU's 32-bit
// state (output 3) from one run to the next: its initialisation jobs write it
// at reset only. In scratch, which keeps no bytes between runs, the next run
// would start from whatever the caller's scratch then holds, so such a model
// is refused at load with a line naming the tensor; a stateless GRU reloads
// its 32-bit state at every run and may keep it in scratch.
TEST(PrecompiledRnnRefusal, StateKeptInScratchRefusedWithItsLine)
{
    const std::set<std::string> picked = {"lstm_stateful_fwd_s1", "gru_stateful_rev_s3",
                                          "lstm_stateful_fwd_s3_repeat_list", "gru_stateful_fwd_s3_repeat_list",
                                          "gru_stateless_fwd_s3"};
    int layers = 0;
    for (const Case &c : cases()) {
        if (picked.count(c.name) == 0) continue;
        SCOPED_TRACE(c.name);
        layers++;
        const std::vector<uint8_t> input = rnn_models::seeded_input(c);
        const mw::ModelDesc d = rnn_models::model(c);
        const Precompiled p = precompile(c, d, input);
        ASSERT_EQ(p.why, "");
        mw::ModelDesc m = p.desc;
        const mw::LayerSpec &l = m.layers.at(0);
        const int16_t kept = c.lstm ? l.inputs.at(5) : l.outputs.at(3);
        mw::TensorSpec &t = m.tensors.at(kept);
        ASSERT_EQ(t.kind, mw::TensorKind::kPersistent);
        t.kind = mw::TensorKind::kScratch;
        t.flags = ORU_TENSOR_FLAG_ACTIVATION;
        t.mem_offset = rnn_models::up(m.scratch_mem_size);
        m.scratch_mem_size = rnn_models::up(t.mem_offset + t.size);
        const Calls pre = run(mw::write_model(m).bytes, input, true, c.stateful ? 1 : -1);
        if (!c.stateful) {
            const Calls twin = run(mw::write_model(d).bytes, input, false, -1);
            ASSERT_EQ(pre.failed, "") << pre.console;
            ASSERT_EQ(pre.outputs.size(), static_cast<size_t>(kCalls));
            for (int k = 0; k < kCalls; k++) EXPECT_EQ(pre.outputs[k], twin.outputs[k]) << "call " << k;
            continue;
        }
        EXPECT_EQ(pre.failed, "oru_init");
        const std::string line = "Layer 0 (type 72) is stateful and keeps its state in tensor " +
                                 std::to_string(kept) + (c.lstm ? ", its input 5," : ", its output 3,") +
                                 " from one execution to the next, but that tensor lies in the scratch buffer";
        EXPECT_NE(pre.console.find(line), std::string::npos) << pre.console;
    }
    EXPECT_EQ(layers, static_cast<int>(picked.size()));
}

INSTANTIATE_TEST_SUITE_P(Layers, PrecompiledRnn, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

class CountsPrinter : public testing::EmptyTestEventListener {
    void OnTestProgramEnd(const testing::UnitTest &) override
    {
        if (g_runs > 0)
            std::printf("precompiled LSTM/GRU executions: %d of %d identical to the host (%d layers not replayable)\n",
                        g_identical, g_runs, g_not_replayed);
    }
};
const bool g_listener = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new CountsPrinter);
    return true;
}();

}  // namespace

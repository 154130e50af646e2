// LSTM and GRU ops for the HAL tests: any layout (two job sets or a repeat
// list, the multi-sequence option), any node count per sub-operation with the
// records that lay them out, the buffers to bind, and the per-step rows worked
// out here from the cell's data flow (independently of the HAL's tables).
#pragma once

#include <algorithm>
#include <vector>

#include "hal_op_fixture.h"
#include "kesu_hal_process.h"

namespace recurrent_fixture {

using namespace hal_op_fixture;

inline constexpr uint32_t kStride = 16;  // row strides of every node (bytes)
// Rows of each node of the input and state products (sub-operations 0 and 1):
// a step's 16n bytes of products for the default 16 hidden units, all of which
// the step's element-wise nodes read (written before they are read).
inline constexpr uint32_t kProductRows = 16;

struct RecSpec {
    bool gru = false;
    uint16_t num_seq = 2, num_nodes = 16, num_input = 16;
    bool stateful = false, rpt_ll = false, opt = false, direction = false;
    std::vector<uint8_t> core;          // nodes per sub-operation (default one each)
    std::vector<uint8_t> init = {1, 1};
    uint32_t sets = 2;                  // two-job-set layout: step job sets
    std::vector<uint8_t> group_repeat;  // repeat list: repeat count of each node group's first node
    uint8_t ubuf_bits[4] = {0, 0, 0, 0};
    // Products of one node each as GEMM nodes (2 rows of x or h against 32
    // weight rows, 32-bit results): they read no more of x and Y than the
    // element-wise nodes and write the step's 256 bytes of products.
    bool gemm_products = false;
    // Record order override (otherwise the natural one).
    std::vector<std::vector<uint8_t>> core_records;
    bool records_given = false;
};

inline uint32_t core_count(const RecSpec &s) { return s.gru ? 10u : 9u; }
inline std::vector<uint8_t> core_of(const RecSpec &s) {
    return s.core.empty() ? std::vector<uint8_t>(core_count(s), 1) : s.core;
}

// Sub-operation k of `nodes` nodes: a GEMM record (k < 2) of a column of 2-row
// nodes, or an element-wise record of one row block per node.
inline std::vector<uint8_t> sub_record(uint32_t k, uint32_t nodes) {
    if (k < 2) {
        mw::GemmMeta g;
        g.flags = 2;  // repeats within a batch
        g.n = kProductRows * nodes;
        g.m = 2;
        g.k = 16;
        return mw::encode_gemm_meta(g);
    }
    mw::ElemwiseMeta e;
    e.flags1 = 0x02;  // M1 a-section, y direction
    e.n = nodes;
    e.k = 16;
    e.n_max = 1;
    e.k_max = 16;
    e.max_jobs_per_cfg = 1;
    return mw::encode_elemwise_meta(e);
}

// Node offset within its sub-operation as the records above lay it out.
inline uint32_t sub_node_offset(uint32_t k, uint32_t i) { return k < 2 ? kProductRows * kStride * i : kStride * i; }

inline mw::HalOpSpec recurrent_op(const RecSpec &s) {
    const uint32_t core_ops = core_count(s);
    const std::vector<uint8_t> core = core_of(s);
    const uint32_t first_sub = s.opt ? 1 : 0;
    uint32_t group = 0;
    for (uint32_t k = first_sub; k < core_ops; k++) group += core[k];
    const uint32_t no_wgt = s.gru ? 9 : 7;
    std::vector<mw::HwCfgSpec> cfgs;
    // Rows of a node: the products write a step's working memory whole; a
    // GRU's second initialisation sub-operation loads its 4n-byte 32-bit state.
    auto add = [&](uint32_t sub, uint8_t repeat, bool init) {
        if (s.gemm_products && !init && sub < 2) {
            cfgs.push_back(node(GEMM_V2_OP, 2, 32, 16, repeat, kStride, kStride, 32 * 4));
            auto strides = cfgs.back().extra;
            cfgs.back().extra = [strides](Kesu_HW_Config_V6 *cfg, uint32_t i) {
                strides(cfg, i);
                kesu_cfg_field_set(cfg, KESU_CFG_outputBitWidth, 5);  // 32 bits
            };
            return;
        }
        // (With the GEMM products Y holds the record's steps only: the state
        // load reads 2 rows of it, what the one-node sub-operations read.)
        const bool wide_state = s.gru && sub == 1 && !s.gemm_products;
        // With the multi-sequence option an LSTM's input product lies in the
        // scratch: sub-operation 2 writes the 12n bytes of out[1] that
        // sub-operations 4, 5 and 8 read.
        const bool opt_gates = s.opt && !s.gru && sub == 2;
        const uint32_t rows = init ? (wide_state ? 4 : 2) : sub < 2 ? kProductRows : opt_gates ? 12 : 2;
        cfgs.push_back(node(7, rows, 2, 16, repeat, kStride, kStride, kStride));
        if (!(init || sub == no_wgt)) return;
        auto strides = cfgs.back().extra;
        cfgs.back().extra = [strides](Kesu_HW_Config_V6 *cfg, uint32_t i) {
            strides(cfg, i);
            const uint8_t on = 1;
            hw_cfg_set_elem_const_enable(cfg, &on);
        };
    };
    std::vector<uint16_t> lists;
    if (s.rpt_ll) {
        uint32_t n = 0;
        if (s.opt)
            for (uint32_t i = 0; i < core[0]; i++, n++) add(0, 0, false);
        for (uint8_t rep : s.group_repeat)
            for (uint32_t k = first_sub; k < core_ops; k++)
                for (uint32_t i = 0; i < core[k]; i++, n++) add(k, k == first_sub && i == 0 ? rep : 0, false);
        lists.push_back((uint16_t)n);
    } else {
        for (uint32_t j = 0; j < s.sets; j++) {
            for (uint32_t k = 0; k < core_ops; k++)
                for (uint32_t i = 0; i < core[k]; i++) add(k, 0, false);
            lists.push_back((uint16_t)group);
        }
    }
    // A GRU keeps its initialisation jobs whether stateful or not.
    const bool init_jobs = s.stateful || s.gru;
    if (init_jobs) {
        for (uint32_t i = 0; i < (uint32_t)s.init[0] + s.init[1]; i++) add(i < s.init[0] ? 0 : 1, 0, true);
        lists.push_back((uint16_t)(s.init[0] + s.init[1]));
    }
    std::vector<std::vector<uint8_t>> core_recs = s.core_records;
    if (!s.records_given) {
        if (s.opt) core_recs.push_back(sub_record(0, core[0]));
        for (uint32_t k = 2; k < core_ops; k++)
            if (core[k] > 1) core_recs.push_back(sub_record(k, core[k]));
        for (uint32_t k = first_sub; k < 2; k++)
            if (core[k] > 1) core_recs.push_back(sub_record(k, core[k]));
    }
    std::vector<std::vector<uint8_t>> init_recs;
    if (init_jobs)
        for (uint32_t k = 0; k < 2; k++)
            if (s.init[k] > 1) init_recs.push_back(sub_record(2, s.init[k]));
    mw::RecurrentMeta m;
    m.num_seq = s.num_seq;
    m.num_nodes = s.num_nodes;
    m.num_input = s.num_input;
    m.batch_word = (uint16_t)(1 | (s.rpt_ll ? 1u << 14 : 0) | (s.opt ? 1u << 15 : 0));
    m.flags = (uint8_t)((s.direction ? 1 : 0) | (s.stateful ? 2 : 0));
    m.num_cfg_core_ops = core;
    m.num_cfg_init_ops = s.init;
    for (auto &r : core_recs) m.core_op_metadata_size = (uint16_t)(m.core_op_metadata_size + r.size());
    for (auto &r : init_recs) m.init_op_metadata_size = (uint16_t)(m.init_op_metadata_size + r.size());
    std::vector<std::vector<uint8_t>> records = {s.gru ? mw::encode_gru_meta(m) : mw::encode_lstm_meta(m)};
    records.insert(records.end(), core_recs.begin(), core_recs.end());
    records.insert(records.end(), init_recs.begin(), init_recs.end());
    mw::HalOpSpec op = op_spec(s.gru ? KESU_HAL_GRU : KESU_HAL_LSTM, std::move(lists), std::move(records),
                               std::move(cfgs));
    for (int i = 0; i < 4; i++) op.ubuf_bits[i] = s.ubuf_bits[i];
    return op;
}

// Buffers 0..n-1 of 4 KiB in low memory.
struct Buffers {
    std::vector<void *> in, out;
    std::vector<io_buff> ib, ob;
    io_buffs ins{}, outs{};
    Buffers(uint32_t n_in, uint32_t n_out) {
        for (uint32_t i = 0; i < n_in; i++) in.push_back(accmem_alloc(4096, 64));
        for (uint32_t i = 0; i < n_out; i++) out.push_back(accmem_alloc(4096, 64));
        for (void *p : in) ib.push_back({p, 0});
        for (void *p : out) ob.push_back({p, 0});
        ins = {(uint8_t)n_in, ib.data()};
        outs = {(uint8_t)n_out, ob.data()};
    }
    ~Buffers() {
        for (void *p : in) accmem_free(p);
        for (void *p : out) accmem_free(p);
    }
    uint32_t i(uint32_t k) const { return in[k] ? (uint32_t)reinterpret_cast<uintptr_t>(in[k]) : 0; }
    uint32_t o(uint32_t k) const { return (uint32_t)reinterpret_cast<uintptr_t>(out[k]); }
};

struct Row {
    uint32_t in, wgt, out;  // wgt 0: none
};

// The rows of step t as the cell's data flow needs them (n hidden units,
// batch 1, 8-bit x and h). `h_prev0` is what step 0 reads as the previous h.
inline std::vector<Row> lstm_rows(const Buffers &b, uint32_t n, uint32_t x_step, uint32_t t, uint32_t h_prev0,
                                  uint32_t c0, bool opt) {
    const uint32_t g = 12 * n, hs = n;
    const uint32_t P = opt ? b.i(8) + t * n * 16 : b.o(1);
    const uint32_t h_prev = t == 0 ? h_prev0 : b.o(0) + hs * (t - 1);
    return {{b.i(0) + t * x_step, b.i(1), b.o(1)}, {h_prev, b.i(2), b.o(2)},
            {P, b.o(2), b.o(1)},                   {P + g, b.o(2) + g, b.o(1) + g},
            {t == 0 ? c0 : b.i(5), b.o(1) + 4 * n, b.o(2)}, {b.o(1) + g, b.o(1), b.o(2) + 4 * n},
            {b.o(2), b.o(2) + 4 * n, b.i(5)},      {b.i(5), 0, b.o(2)},
            {b.o(2), b.o(1) + 2 * n, b.o(0) + hs * t}};
}

inline std::vector<Row> gru_rows(const Buffers &b, uint32_t n, uint32_t x_step, uint32_t t, uint32_t h_prev0,
                                 bool opt) {
    const uint32_t z = b.o(2), hs = n;
    const uint32_t P = opt ? b.i(6) + t * n * 12 : b.o(1);
    const uint32_t h_prev = t == 0 ? h_prev0 : b.o(0) + hs * (t - 1);
    return {{b.i(0) + t * x_step, b.i(1), b.o(1)}, {h_prev, b.i(2), z},
            {P, z, z},                             {z + 8 * n, z + 2 * n, z + 8 * n},
            {P + 8 * n, z + 8 * n, z + 8 * n},     {b.o(3), z, b.o(3)},
            {b.o(3), z + 8 * n, b.o(3)},           {z + 8 * n, z, z + 8 * n},
            {z + 8 * n, b.o(3), b.o(3)},           {b.o(3), 0, b.o(0) + hs * t}};
}

// Checks the nodes of one step group from node `base` against `rows`
// (sub-operations from `first_sub`), each node at its record-given offset.
inline void expect_group(const std::vector<kesu_config_virt_addr_info_t *> &nodes, uint32_t base,
                         const std::vector<uint8_t> &core, uint32_t first_sub, const std::vector<Row> &rows) {
    uint32_t at = base;
    for (uint32_t k = first_sub; k < core.size(); k++) {
        for (uint32_t i = 0; i < core[k]; i++, at++) {
            SCOPED_TRACE(testing::Message() << "sub-operation " << k << " node " << i);
            ASSERT_LT(at, nodes.size());
            const uint32_t off = core[k] > 1 ? sub_node_offset(k, i) : 0;
            EXPECT_EQ(nodes[at]->inputAddr, rows[k].in + off);
            EXPECT_EQ(nodes[at]->outputAddr, rows[k].out + off);
            if (rows[k].wgt != 0) {
                EXPECT_EQ(nodes[at]->weightAddr, rows[k].wgt + (k < 2 ? 0 : off));
            }
        }
    }
}

// What one time step reads and writes, as the accelerator sees it in a group
// of one node per sub-operation: x, the previous h, the cell state (LSTM), the
// 32-bit hidden state (GRU) and the h written.
struct StepSeen {
    uint32_t x_in = 0, h_in = 0, c_in = 0, ht_in = 0, h_out = 0;
};

// The steps in the node chain from `n`, one group of core_count(s) nodes each.
inline std::vector<StepSeen> steps_in(const kesu_config_virt_addr_info_t *n, const RecSpec &s) {
    std::vector<const kesu_config_virt_addr_info_t *> v;
    for (; n != nullptr && v.size() < 64; n = n->next_virt_addr_info_ptr) v.push_back(n);
    const uint32_t g = core_count(s);
    std::vector<StepSeen> out;
    for (uint32_t at = 0; at + g <= v.size(); at += g) {
        StepSeen st;
        st.x_in = (uint32_t)v[at]->inputAddr;
        st.h_in = (uint32_t)v[at + 1]->inputAddr;
        if (s.gru) st.ht_in = (uint32_t)v[at + 5]->inputAddr;
        else st.c_in = (uint32_t)v[at + 4]->inputAddr;
        st.h_out = (uint32_t)v[at + g - 1]->outputAddr;
        out.push_back(st);
    }
    return out;
}

// The steps put in the order their data flow gives: the first reads `h_first`,
// each next one the h the one before wrote (for steps seen out of order).
inline std::vector<StepSeen> chain_order(std::vector<StepSeen> seen, uint32_t h_first) {
    std::vector<StepSeen> out;
    uint32_t want = h_first;
    while (!seen.empty()) {
        auto it = std::find_if(seen.begin(), seen.end(), [want](const StepSeen &st) { return st.h_in == want; });
        if (it == seen.end()) break;
        out.push_back(*it);
        want = it->h_out;
        seen.erase(it);
    }
    return out;
}

// One run's steps in the order they ran, 8-bit x and h with batch 1: a forward
// layer takes the time positions from the first to the last, a reverse one
// (`direction`) from the last to the first; the first step reads `h_first`
// (and the cell state `c_first`), every later one the h of the step before.
inline void expect_steps(const std::vector<StepSeen> &seen, const Buffers &b, const RecSpec &s, uint32_t h_first,
                         uint32_t c_first) {
    ASSERT_EQ(seen.size(), (size_t)s.num_seq);
    for (uint32_t i = 0; i < s.num_seq; i++) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        const uint32_t p = s.direction ? s.num_seq - 1u - i : i;
        const uint32_t before = s.direction ? p + 1 : p - 1;
        EXPECT_EQ(seen[i].x_in, b.i(0) + p * s.num_input);
        EXPECT_EQ(seen[i].h_out, b.o(0) + p * s.num_nodes);
        EXPECT_EQ(seen[i].h_in, i == 0 ? h_first : b.o(0) + before * s.num_nodes);
        if (s.gru) {
            EXPECT_EQ(seen[i].ht_in, b.o(3)) << "one 32-bit state for every step";
        } else {
            EXPECT_EQ(seen[i].c_in, i == 0 ? c_first : b.i(5));
        }
    }
}

}  // namespace recurrent_fixture

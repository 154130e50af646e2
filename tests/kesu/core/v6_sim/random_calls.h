// Random call sequences over ops of the online-configured HAL run on the
// simulated cores: one or more chains (each a head with the ops linked behind
// it, or a single op) that run one after the other, the first op's input and
// the last op's output bound by the caller. A seeded sequence draws moves of
// that input (to a copy of its bytes or to a buffer of other bytes) and of
// that output to fresh low buffers, through kesu_hal_op_update_io_bufs and
// kesu_hal_op_reinit; refused re-bindings of a chain's input and of any op's
// output (ending past the 4 GB the cores address, starting 16 bytes below
// it, or the update made to refuse after its real work) through both
// entries; late links onto a registered chain; calls through a member's
// handle; moves of a seam (an op's output and the next op's input) to one
// fresh buffer; registrations; and processes. Every process that returns 0
// must leave the bytes the form's reference gives for the input bound at
// that time; every refusal prints a line and changes nothing a later call
// sees.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "refused_rebind.h"
#include "sim_fixture.h"

namespace hal_legacy::random_calls {

using refused_rebind::At;
using refused_rebind::Entry;
using v6_sim::LowBuf;

// One op of a chain: its layer type and the bytes of its output.
struct OpAt {
    KESU_HAL_LAYER_TYPE type;
    size_t out_bytes;
};

struct Chain {
    kesu_hal_t head = nullptr;
    std::vector<kesu_hal_t> members;  // handles of the ops linked behind the head
    std::vector<OpAt> ops;            // every op of the chain, the head's first
    bool registered = false;
};

struct Subject {
    std::vector<Chain> chains;  // run in order; each reads what the one before wrote
    uint8_t *in = nullptr, *out = nullptr;  // the first op's input and the last op's output
    size_t in_bytes = 0, out_bytes = 0;
    // The output bytes for the given input bytes, computed apart from the chains.
    std::function<std::vector<uint8_t>(const uint8_t *in)> want;
    // The ops keep a state from run to run: `want` gives the bytes of the
    // next run (and advances its own state); it is asked once per run.
    bool stateful = false;
    // Called on each head before it runs (recurrent ops start from their
    // initial state again).
    std::function<void(kesu_hal_t head)> before_run;
    kesu_hal_t late = nullptr;  // a configured op that a registered chain must not take
};

// What a test's sequences did, so that a test shows it exercised each kind of call.
struct Tally {
    int runs = 0, moves = 0, refusals = 0, taken_inside = 0, late_links = 0, member_calls = 0, unregistered = 0;
};

// Links each of `c.members` behind `c.head`. A refused link says why; the op
// then heads a chain of its own that runs after the others, and the return
// value counts the refusals.
inline int link_or_split(std::vector<Chain> &chains) {
    int refused = 0;
    for (size_t k = 0; k < chains.size(); k++) {
        Chain &c = chains[k];
        std::vector<kesu_hal_t> members = std::move(c.members);
        std::vector<OpAt> ops = std::move(c.ops);
        c.members.clear();
        c.ops.assign(1, ops[0]);
        for (size_t i = 0; i < members.size(); i++) {
            kesu_hal_link_info info{};
            testing::internal::CaptureStdout();
            const HAL_RESULT r = kesu_hal_link_legacy(c.head, members[i], kesu_hal_link_flags{}, &info);
            const std::string line = testing::internal::GetCapturedStdout();
            if (r == HAL_SUCCESS) {
                c.members.push_back(members[i]);
                c.ops.push_back(ops[i + 1]);
                continue;
            }
            refused++;
            EXPECT_NE(line.find("not linked"), std::string::npos) << "a link refused without a line: " << line;
            // The rest follow as a chain of their own, linked on its first op.
            Chain rest;
            rest.head = members[i];
            rest.ops.assign(ops.begin() + (long)i + 1, ops.end());
            rest.members.assign(members.begin() + (long)i + 1, members.end());
            chains.insert(chains.begin() + (long)k + 1, std::move(rest));
            break;
        }
    }
    return refused;
}

inline std::string capture_end() { return testing::internal::GetCapturedStdout(); }

// Runs `calls` random calls over `s`, then registers every chain and runs them once more.
inline void run_sequence(Subject &s, std::mt19937 &g, int calls, Tally &t) {
    std::vector<std::unique_ptr<LowBuf>> bufs;  // buffers once bound stay alive
    std::vector<uint8_t> want = s.stateful ? std::vector<uint8_t>{} : s.want(s.in);
    const auto all_registered = [&] {
        return std::all_of(s.chains.begin(), s.chains.end(), [](const Chain &c) { return c.registered; });
    };
    const auto expect_run = [&](const std::string &when) {
        for (uint8_t fill : {0x5A, 0xA5}) {
            std::memset(s.out, fill, s.out_bytes);
            for (Chain &c : s.chains) {
                if (s.before_run) s.before_run(c.head);
                ASSERT_EQ(kesu_hal_process_legacy(c.head, nullptr), HAL_SUCCESS) << when;
            }
            if (s.stateful) want = s.want(s.in);
            size_t wrong = 0;
            t.runs++;
            for (size_t i = 0; i < s.out_bytes; i++) wrong += s.out[i] != want[i];
            ASSERT_EQ(wrong, 0u) << when << ": wrong bytes of " << s.out_bytes;
        }
    };
    const auto rebind = [&](kesu_hal_t head, kesu_hal_update_in_out_buffers *u, bool through_update) {
        return through_update ? kesu_hal_op_update_io_bufs(head, u)
                              : kesu_hal_op_reinit(head, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, u);
    };
    for (int call = 0; call < calls; call++) {
        const uint32_t what = g() % 10;
        Chain &c = s.chains[g() % s.chains.size()];
        const std::string when = "call " + std::to_string(call) + " (" + std::to_string(what) + ")";
        SCOPED_TRACE(when);
        if (what == 0) {
            // The first op's input moves: to a copy of its bytes, or to the
            // same bytes shuffled (values of the input's own range).
            auto fresh = std::make_unique<LowBuf>(s.in_bytes);
            std::memcpy(fresh->p, s.in, s.in_bytes);
            const bool shuffled = g() % 2;
            if (shuffled) std::shuffle(fresh->p, fresh->p + s.in_bytes, g);
            void *ins[1] = {fresh->p};
            kesu_hal_update_in_out_buffers u{};
            u.op_idx = 0, u.num_in_bufs = 1, u.in_tensor_data_buf = ins;
            ASSERT_EQ(rebind(s.chains.front().head, &u, g() % 2), HAL_SUCCESS);
            std::memset(s.in, 0x77, s.in_bytes);  // the old input no longer counts
            s.in = fresh->p;
            bufs.push_back(std::move(fresh));
            t.moves++;
            if (shuffled && !s.stateful) want = s.want(s.in);
        } else if (what == 1) {
            // The last op's output moves.
            auto fresh = std::make_unique<LowBuf>(s.out_bytes);
            void *outs[1] = {fresh->p};
            Chain &last = s.chains.back();
            kesu_hal_update_in_out_buffers u{};
            u.op_idx = (uint16_t)(last.ops.size() - 1), u.num_out_bufs = 1, u.out_tensor_data_buf = outs;
            ASSERT_EQ(rebind(last.head, &u, g() % 2), HAL_SUCCESS);
            s.out = fresh->p;
            bufs.push_back(std::move(fresh));
            t.moves++;
        } else if (what == 2 || what == 3) {
            // A refused re-binding of the chain's input or of some op's
            // output. A chain's first op reads its input and its last op
            // writes its output: one that ends past 4 GB or starts 16 bytes
            // below it is refused. An op inside a chain whose output goes
            // straight to the next op writes no bytes of it, and may take
            // such a buffer; the runs after it show whether anything moved.
            const uint16_t idx = (uint16_t)(g() % c.ops.size());
            const At at = (At)(g() % 3);
            const Entry entry = g() % 2 ? Entry::UpdateIoBufs : Entry::Reinit;
            const size_t bytes = c.ops[idx].out_bytes;
            LowBuf moved(bytes, 0xEE);
            if (at != At::AfterTheNodesMoved && g() % 3 == 0) {
                // The chain's input, which its first op reads, near 4 GB.
                const size_t k = (size_t)(&c - s.chains.data());
                const uint64_t in_bytes = k == 0 ? s.in_bytes : s.chains[k - 1].ops.back().out_bytes;
                void *ins[1] = {refused_rebind::refused_out(at, in_bytes, nullptr)};
                kesu_hal_update_in_out_buffers u{};
                u.op_idx = 0, u.num_in_bufs = 1, u.in_tensor_data_buf = ins;
                testing::internal::CaptureStdout();
                const HAL_RESULT r = rebind(c.head, &u, entry == Entry::UpdateIoBufs);
                const std::string line = capture_end();
                ASSERT_NE(r, HAL_SUCCESS) << "an input of " << in_bytes << " bytes at " << ins[0] << " was bound";
                EXPECT_NE(line.find("ERR"), std::string::npos) << "refused without a line: " << line;
                t.refusals++;
            } else if (idx + 1u == c.ops.size() || at == At::AfterTheNodesMoved) {
                const refused_rebind::Call rc{c.head, idx, c.ops[idx].type, nullptr, moved.p};
                ASSERT_NO_FATAL_FAILURE(refused_rebind::refuse(rc, at, entry, bytes))
                    << "op " << idx << " at " << refused_rebind::name_of(at) << " through "
                    << refused_rebind::name_of(entry);
                t.refusals++;
            } else {
                void *outs[1] = {refused_rebind::refused_out(at, bytes, moved.p)};
                kesu_hal_update_in_out_buffers u{};
                u.op_idx = idx, u.num_out_bufs = 1, u.out_tensor_data_buf = outs;
                testing::internal::CaptureStdout();
                const HAL_RESULT r = rebind(c.head, &u, entry == Entry::UpdateIoBufs);
                const std::string line = capture_end();
                if (r != HAL_SUCCESS) {
                    EXPECT_NE(line.find("ERR"), std::string::npos) << "refused without a line: " << line;
                    t.refusals++;
                } else {
                    t.taken_inside++;
                }
            }
        } else if (what == 4) {
            // A late link: no registered chain takes another op.
            if (!c.registered || s.late == nullptr) continue;
            kesu_hal_link_info info{};
            testing::internal::CaptureStdout();
            const HAL_RESULT r = kesu_hal_link_legacy(c.head, s.late, kesu_hal_link_flags{}, &info);
            const std::string line = capture_end();
            ASSERT_NE(r, HAL_SUCCESS) << "a link onto a registered chain was taken";
            EXPECT_NE(line.find("not linked"), std::string::npos) << line;
            EXPECT_EQ(c.head->num_layers, c.ops.size());
            t.late_links++;
        } else if (what == 5) {
            ASSERT_EQ(kesu_hal_op_register(c.head), HAL_SUCCESS);
            c.registered = true;
        } else if (what == 9) {
            // A seam moves: op i's output and the input of the op after it
            // (in the chain, or heading the next chain) to one fresh buffer,
            // in either order.
            std::vector<std::pair<size_t, uint16_t>> seams;
            for (size_t k = 0; k < s.chains.size(); k++)
                for (uint16_t i = 0; i < s.chains[k].ops.size(); i++)
                    if (i + 1u < s.chains[k].ops.size() || k + 1 < s.chains.size()) seams.emplace_back(k, i);
            if (seams.empty()) continue;
            const auto [k, i] = seams[g() % seams.size()];
            const bool inside = i + 1u < s.chains[k].ops.size();
            auto fresh = std::make_unique<LowBuf>(s.chains[k].ops[i].out_bytes, 0x3C);
            void *list[1] = {fresh->p};
            kesu_hal_update_in_out_buffers out_u{}, in_u{};
            out_u.op_idx = i, out_u.num_out_bufs = 1, out_u.out_tensor_data_buf = list;
            in_u.op_idx = inside ? (uint16_t)(i + 1) : 0, in_u.num_in_bufs = 1, in_u.in_tensor_data_buf = list;
            kesu_hal_t in_head = inside ? s.chains[k].head : s.chains[k + 1].head;
            const bool out_first = g() % 2;
            ASSERT_EQ(out_first ? rebind(s.chains[k].head, &out_u, g() % 2) : rebind(in_head, &in_u, g() % 2),
                      HAL_SUCCESS)
                << "seam after op " << i << " of chain " << k;
            ASSERT_EQ(out_first ? rebind(in_head, &in_u, g() % 2) : rebind(s.chains[k].head, &out_u, g() % 2),
                      HAL_SUCCESS)
                << "seam after op " << i << " of chain " << k;
            bufs.push_back(std::move(fresh));
            t.moves++;
        } else if (what == 6) {
            // A member's handle neither runs nor takes buffers.
            if (c.members.empty()) continue;
            kesu_hal_t m = c.members[g() % c.members.size()];
            LowBuf moved(c.ops.back().out_bytes);
            void *outs[1] = {moved.p};
            kesu_hal_update_in_out_buffers u{};
            u.num_out_bufs = 1, u.out_tensor_data_buf = outs;
            testing::internal::CaptureStdout();
            const HAL_RESULT r = g() % 2 ? kesu_hal_process_legacy(m, nullptr) : rebind(m, &u, g() % 2);
            const std::string line = capture_end();
            EXPECT_NE(r, HAL_SUCCESS) << "a member's handle was taken";
            EXPECT_NE(line.find("ERR"), std::string::npos) << line;
            t.member_calls++;
        } else if (!all_registered()) {
            // A chain never registered has no translated nodes to run.
            Chain *u = nullptr;
            for (Chain &x : s.chains)
                if (!x.registered) u = &x;
            testing::internal::CaptureStdout();
            const HAL_RESULT r = kesu_hal_process_legacy(u->head, nullptr);
            const std::string line = capture_end();
            EXPECT_NE(r, HAL_SUCCESS) << "a chain never registered ran";
            EXPECT_NE(line.find("ERR"), std::string::npos) << line;
            t.unregistered++;
        } else {
            ASSERT_NO_FATAL_FAILURE(expect_run(when));
        }
    }
    for (Chain &c : s.chains) {
        ASSERT_EQ(kesu_hal_op_register(c.head), HAL_SUCCESS);
        c.registered = true;
    }
    ASSERT_NO_FATAL_FAILURE(expect_run("at the end"));
}

// Prints the tally and checks that every kind of call was made.
inline void expect_every_kind(const Tally &t, int refused_links) {
    std::printf("runs compared %d, moves %d, refusals %d, taken inside a chain %d, late links %d, member calls %d, "
                "unregistered runs %d, links refused at build %d\n",
                t.runs, t.moves, t.refusals, t.taken_inside, t.late_links, t.member_calls, t.unregistered,
                refused_links);
    EXPECT_GT(t.runs, 0);
    EXPECT_GT(t.moves, 0);
    EXPECT_GT(t.refusals, 0);
    EXPECT_GT(t.late_links, 0);
    EXPECT_GT(t.member_calls, 0);
    EXPECT_GT(t.unregistered, 0);
}

}  // namespace hal_legacy::random_calls

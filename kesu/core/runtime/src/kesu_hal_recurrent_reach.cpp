// LSTM and GRU ops: how far their nodes reach into the bound buffers, over
// every step the op runs.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hal_node_spans.h"
#include "kesu_hal_recurrent.h"
#include "kesu_hal_recurrent_internal.h"
#include "kesu_hw_cfg_intf.h"

using namespace kesu_hal_rec;

namespace {

constexpr uint32_t kNumNodeTypes = 20;  // node operation types 0 .. 19

struct RecReach {
    uint64_t in[9], out[4];
    bool known;
    // The first node that stores into Y, and the elements it writes.
    uint32_t y_node = UINT32_MAX;
    uint32_t y_bits = 0, y_signed = 0;
    // When set, the bytes the nodes store into Y are added here (offsets in
    // Y); y_cover_known turns false when what a node stores is not known.
    kesu_hal_cover *y_cover = nullptr;
    bool y_cover_known = true;
};

uint64_t *reach_of(RecReach &e, const Ref &ref) {
    if (ref.buf == kRefNone) return nullptr;
    if (ref.buf >= kRefOut) return ref.buf - kRefOut < 4 ? &e.out[ref.buf - kRefOut] : nullptr;
    return ref.buf < 9 ? &e.in[ref.buf] : nullptr;
}

// Adds the reach of `count` nodes from node `skip` of `chain` bound to `row`
// (`first`: the op's number of the chain's first node, counted over its job
// sets in order, then its initialisation jobs):
// binding (and the step loop) takes each buffer's first user among them to
// the row's place and moves the others with it. The post-processing
// parameters are not among the op's bound buffers.
HAL_RESULT add_sub_reach(const kesu_hal_client_op_list *op, kesu_hal_job_set_t *chain, uint32_t first, uint32_t skip,
                         uint32_t count, const RefRow &row, RecReach &e) {
    kesu_hal_job_set_t from;
    if (kesu_hal_advance_nodes_in_jobset(chain, skip, &from) != HAL_SUCCESS) return HAL_FAIL;
    uint64_t base[KESU_HAL_NUM_BUFS];
    kesu_hal_first_user_offsets(&from, count, base);
    const Ref refs[KESU_HAL_NUM_BUFS] = {row.in, row.wgt, row.out, row.bias, kNoRef};
    uint32_t idx = first + skip;
    for (kesu_hal_node_cursor cur(&from, count); !cur.done(); cur.next(), idx++) {
        const Kesu_HW_Config_V6 *cfg = cur.cfg();
        // A type the core has no operator for fails there before any
        // transfer: nothing is promised of Y then.
        if (hw_cfg_get_op_type(cfg) >= kNumNodeTypes) {
            e.y_cover_known = false;
            continue;
        }
        kesu_hal_buf_span s;
        if (kesu_hal_node_spans(cfg, &s) != HAL_SUCCESS) {
            e.known = false;
            return HAL_SUCCESS;
        }
        const uint32_t mask = kesu_hal_node_buf_mask(cfg);
        const kesu_config_virt_addr_info_t *n = cur.node;
        const uint64_t node_at[KESU_HAL_NUM_BUFS] = {n->inputAddr, n->weightAddr, n->outputAddr, n->biasAddr,
                                                     n->batchNormParamAddr};
        for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++) {
            uint64_t *reach = reach_of(e, refs[b]);
            // A buffer the row leaves unbound is refused at binding.
            if (!((mask >> b) & 1u) || s.span[b] == 0 || reach == nullptr) continue;
            KESU_HAL_ENSURE(node_at[b] >= base[b], HAL_UNSUPPORTED_PARAMETER,
                            "%s op of layer %u: a node starts %llu bytes before its sub-operation's buffer",
                            shape_of(op).name, op->layer_index, (unsigned long long)(base[b] - node_at[b]));
            *reach = std::max(*reach, refs[b].off + (node_at[b] - base[b]) + s.span[b]);
            if (b != KESU_HAL_BUF_OUT || reach != &e.out[0]) continue;
            // Every node that stores into Y writes elements of one width and
            // signedness: binding holds them against Y's type.
            const uint32_t bits = hw_cfg_get_out_bw(cfg), is_signed = hw_cfg_get_out_type(cfg);
            if (e.y_node == UINT32_MAX) {
                e.y_node = idx;
                e.y_bits = bits;
                e.y_signed = is_signed;
            }
            KESU_HAL_ENSURE(bits == e.y_bits && is_signed == e.y_signed, HAL_UNSUPPORTED_PARAMETER,
                            "%s op of layer %u: node %u stores %u-bit %s elements into Y, node %u %u-bit %s ones",
                            shape_of(op).name, op->layer_index, idx, bits, is_signed ? "signed" : "unsigned",
                            e.y_node, e.y_bits, e.y_signed ? "signed" : "unsigned");
            kesu_hal_byte_grid g;
            if (e.y_cover != nullptr &&
                (!kesu_hal_node_out_grid(cfg, &g) || !e.y_cover->add(refs[b].off + (node_at[b] - base[b]), g)))
                e.y_cover_known = false;
        }
    }
    return HAL_SUCCESS;
}

// The nodes of every step the op runs, as binding and the step loop place
// them, then its initialisation jobs (which store the state slot of Y before
// the steps run). With a Y cover, the steps of the two-job-set loop are
// walked as it runs them: step i on job set i % 2, its h stored in the slot of
// the step it computes.
HAL_RESULT walk_nodes(kesu_hal_client_op_list *op, const RecInfo &r, RecReach &e) {
    const CellShape &sh = shape_of(op);
    StepLayout l;
    step_layout(r, sh, &l);
    HAL_RESULT res = HAL_SUCCESS;
    auto add_group = [&](kesu_hal_job_set_t *chain, uint32_t first, uint32_t base, const RefRow *rows) {
        for (uint32_t k = l.first_sub; k < sh.core_ops && res == HAL_SUCCESS; k++)
            res = add_sub_reach(op, chain, first, base + l.start[k], l.count[k], rows[k], e);
    };
    // Every job set of the two-job-set layout takes the same rows. Linking
    // appends the next op's job sets to the chain: the op's own end after
    // its num_jobs nodes.
    auto add_sets = [&](const RefRow *rows) {
        uint32_t first = 0;
        for (kesu_hal_job_set_t *s = op->job_set; s != nullptr && res == HAL_SUCCESS && first < op->num_jobs;
             s = s->next) {
            kesu_hal_job_set_t one = *s;
            one.next = nullptr;
            add_group(&one, first, 0, rows);
            first += s->num_jobs;
        }
    };
    RefRow rows[kMaxCoreOps];
    if (r.rpt_ll) {
        // The input product of all steps, then each node group at its first
        // step; the group's repetitions move by the node increments, which
        // the node spans count.
        if (r.multi_gemm)
            res = add_sub_reach(op, op->job_set, 0, 0, l.lead,
                                {ref_in(0), ref_in(1), ref_in(3), ref_in((uint8_t)sh.scratch_in)}, e);
        uint64_t xs = 0, hs = 0;
        strides(op, r, l, &xs, &hs);
        uint64_t t = 0;
        for (uint32_t pos = l.lead; pos + l.group <= op->num_jobs && res == HAL_SUCCESS && t <= UINT32_MAX;
             pos += l.group) {
            step_refs(op, r, (uint32_t)t, xs, hs, rows);
            add_group(op->job_set, 0, pos, rows);
            const Kesu_HW_Config_V6 *cfg = cfg_at(op, pos);
            if (cfg == nullptr) return HAL_FAIL;
            t += hw_cfg_get_repeat_cnt(cfg) + 1ull;
        }
    } else if (e.y_cover != nullptr && has_extn(r)) {
        core_refs(op, r, rows);
        kesu_hal_job_set_t *sets[2] = {op->job_set, op->job_set != nullptr ? op->job_set->next : nullptr};
        if (sets[1] == nullptr) return HAL_FAIL;
        const uint32_t firsts[2] = {0, sets[0]->num_jobs};
        const uint64_t hs = *bufs_of(op, true).h_stride;
        for (uint32_t i = 0; i < r.num_seq && res == HAL_SUCCESS; i++) {
            const uint64_t p = r.direction ? r.num_seq - 1u - i : i;
            rows[sh.h_sub].out = ref_out(0, p * hs);
            kesu_hal_job_set_t one = *sets[i % 2];
            one.next = nullptr;
            add_group(&one, firsts[i % 2], 0, rows);
        }
    } else {
        core_refs(op, r, rows);
        add_sets(rows);
        if (has_extn(r) && res == HAL_SUCCESS) {
            // The step loop re-aims the x, h and c sub-operations' inputs and
            // the h output: the furthest step reads x and h and writes h in
            // the last slot; a stateful layer's first step reads the state
            // slot, a later c step the cell state in[5].
            Bufs b = bufs_of(op, true);
            const uint64_t last = r.num_seq - 1u;
            rows[sh.x_sub].in = ref_in(0, last * *b.x_stride);
            rows[sh.hs_sub].in = ref_out(0, last * *b.h_stride);
            rows[sh.h_sub].out = ref_out(0, last * *b.h_stride);
            if (sh.c_sub != kNone) rows[sh.c_sub].in = ref_in(5);
            add_sets(rows);
            if (r.stateful && res == HAL_SUCCESS) {
                rows[sh.hs_sub].in = ref_out(0, state_slot(op, r));
                add_sets(rows);
            }
        }
    }
    // The initialisation jobs copy the initial states, or the state buffers
    // onto themselves when none is bound: both are counted. A stateful op
    // runs them only at the first run after a reset; every other run starts
    // from the state the host carries, so what they store into Y counts
    // towards its reach but not towards the bytes each run writes.
    kesu_hal_job_set_t *init = *bufs_of(op, false).init_jobset;
    kesu_hal_cover *const steps_cover = e.y_cover;
    if (r.stateful) e.y_cover = nullptr;
    if (has_init_jobs(op, r) && init != nullptr && res == HAL_SUCCESS) {
        const Ref slot = ref_out(0, state_slot(op, r));
        const bool lstm = op->layer_type == KESU_HAL_LSTM;
        const RefRow init_rows[4] = {
            {lstm ? ref_in(6) : ref_in(5), kNoRef, kNoRef, slot},
            {slot, kNoRef, kNoRef, slot},
            {lstm ? ref_in(7) : ref_in(5), kNoRef, kNoRef, lstm ? ref_in(5) : ref_out(3)},
            {lstm ? ref_in(5) : slot, kNoRef, kNoRef, lstm ? ref_in(5) : ref_out(3)},
        };
        for (uint32_t v = 0; v < 4 && res == HAL_SUCCESS; v++) {
            const uint32_t k = v / 2;
            res = add_sub_reach(op, init, op->num_jobs, k ? r.init_ops[0] : 0, r.init_ops[k], init_rows[v], e);
        }
    }
    e.y_cover = steps_cover;
    return res;
}

// The op's working memory as its nodes run, in running order: a node may
// read a byte of a working buffer (the products and the other intermediate
// values a step keeps in the op's outputs besides Y, a GRU's 32-bit state)
// only after an earlier node of the same run wrote it; otherwise what it
// reads is whatever the caller's scratch held. Inputs, weights, Y and the
// states carried between runs come from outside the run and are not judged
// here.
struct WorkFlow {
    const kesu_hal_client_op_list *op;
    bool judged[2][9] = {};  // [0] inputs, [1] outputs
    kesu_hal_cover written[2][9];
    HAL_RESULT res = HAL_SUCCESS;

    bool *judge(const Ref &r) {
        if (r.buf == kRefNone) return nullptr;
        if (r.buf >= kRefOut) return r.buf - kRefOut < 4 ? &judged[1][r.buf - kRefOut] : nullptr;
        return r.buf < 9 ? &judged[0][r.buf] : nullptr;
    }
    kesu_hal_cover &cover(const Ref &r) {
        return r.buf >= kRefOut ? written[1][r.buf - kRefOut] : written[0][r.buf];
    }
};

const char *buf_name(const Ref &r, char *name, size_t size) {
    if (r.buf >= kRefOut) std::snprintf(name, size, "output %u", (unsigned)(r.buf - kRefOut));
    else std::snprintf(name, size, "input %u", (unsigned)r.buf);
    return name;
}

// Runs `count` nodes from node `skip` of `chain` bound to `row` through the
// working-memory walk (`first` as for add_sub_reach). A repeated node's first
// run is judged; the bytes of all its runs count as written after it.
void walk_sub(const kesu_hal_client_op_list *op, kesu_hal_job_set_t *chain, uint32_t first, uint32_t skip,
              uint32_t count, const RefRow &row, WorkFlow &w) {
    if (w.res != HAL_SUCCESS) return;
    kesu_hal_job_set_t from;
    if (kesu_hal_advance_nodes_in_jobset(chain, skip, &from) != HAL_SUCCESS) {
        w.res = HAL_FAIL;
        return;
    }
    uint64_t base[KESU_HAL_NUM_BUFS];
    kesu_hal_first_user_offsets(&from, count, base);
    uint32_t idx = first + skip;
    for (kesu_hal_node_cursor cur(&from, count); !cur.done(); cur.next(), idx++) {
        const Kesu_HW_Config_V6 *cfg = cur.cfg();
        if (hw_cfg_get_op_type(cfg) >= kNumNodeTypes) continue;
        const uint32_t mask = kesu_hal_node_buf_mask(cfg);
        const kesu_config_virt_addr_info_t *n = cur.node;
        const struct {
            uint32_t b;
            Ref ref;
            uint64_t node_at;
        } reads[2] = {{KESU_HAL_BUF_IN, row.in, n->inputAddr}, {KESU_HAL_BUF_WGT, row.wgt, n->weightAddr}};
        for (const auto &rd : reads) {
            bool *judged = w.judge(rd.ref);
            kesu_hal_byte_grid g;
            // Reads of rows that are not plain are not judged.
            if (judged == nullptr || !*judged || !((mask >> rd.b) & 1u) || rd.node_at < base[rd.b] ||
                !kesu_hal_node_read_grid(cfg, rd.b, &g))
                continue;
            g.count[2] = 1;
            g.first += rd.ref.off + (rd.node_at - base[rd.b]);
            uint64_t gap = 0;
            if (w.cover(rd.ref).covers(g, &gap)) continue;
            char name[16];
            kesu_hal_err("%s op of layer %u: node %u reads byte %llu of its %s before any node of the run writes it\n",
                         shape_of(op).name, (unsigned)op->layer_index, idx, (unsigned long long)gap,
                         buf_name(rd.ref, name, sizeof(name)));
            w.res = HAL_UNSUPPORTED_PARAMETER;
            return;
        }
        bool *judged = w.judge(row.out);
        if (judged == nullptr || !*judged || !((mask >> KESU_HAL_BUF_OUT) & 1u)) continue;
        kesu_hal_buf_span s;
        // A node that keeps its output on the core writes nothing here.
        if (kesu_hal_node_spans(cfg, &s) == HAL_SUCCESS && s.span[KESU_HAL_BUF_OUT] == 0) continue;
        kesu_hal_byte_grid g;
        // What a node writes as a stream is not known byte by byte: the
        // buffer is not judged further.
        const uint64_t at = n->outputAddr - base[KESU_HAL_BUF_OUT];
        if (n->outputAddr < base[KESU_HAL_BUF_OUT] || !kesu_hal_node_out_grid(cfg, &g) ||
            !w.cover(row.out).add(row.out.off + at, g))
            *judged = false;
    }
}

// Walks the op's nodes in the order a run takes them: the initialisation
// jobs (at every run, or at reset before the first), then the input product
// of every step and the step groups of the repeat list, or the job sets in
// turn. The working buffers take the same places in every step, so the first
// step of each job set shows every read that no earlier node wrote.
HAL_RESULT check_working_memory(kesu_hal_client_op_list *op, const RecInfo &r, const CellShape &sh,
                                const StepLayout &l) {
    WorkFlow w;
    w.op = op;
    const bool lstm = op->layer_type == KESU_HAL_LSTM;
    // The products out[1] and out[2]. With the multi-sequence option the
    // input product of every step goes to the scratch input (not judged: its
    // lead nodes write it once for all steps) and the step's element-wise
    // sub-operations fill out[1] from it.
    w.judged[1][1] = w.judged[1][2] = true;
    kesu_hal_job_set_t *init = *bufs_of(op, false).init_jobset;
    if (has_init_jobs(op, r) && init != nullptr) {
        // A GRU's 32-bit state: the initialisation jobs write it first.
        if (!lstm) w.judged[1][kGruStateOut] = true;
        const Ref slot = ref_out(0, state_slot(op, r));
        walk_sub(op, init, op->num_jobs, 0, r.init_ops[0], {lstm ? ref_in(6) : ref_in(5), kNoRef, kNoRef, slot}, w);
        walk_sub(op, init, op->num_jobs, r.init_ops[0], r.init_ops[1],
                 {lstm ? ref_in(7) : ref_in(5), kNoRef, kNoRef, lstm ? ref_in(kLstmInitCellIn) : ref_out(kGruStateOut)}, w);
    }
    RefRow rows[kMaxCoreOps];
    if (r.rpt_ll) {
        if (r.multi_gemm)
            walk_sub(op, op->job_set, 0, 0, l.lead, {ref_in(0), ref_in(1), ref_in(3), ref_in((uint8_t)sh.scratch_in)},
                     w);
        uint64_t xs = 0, hs = 0;
        strides(op, r, l, &xs, &hs);
        uint64_t t = 0;
        for (uint32_t pos = l.lead; pos + l.group <= op->num_jobs && w.res == HAL_SUCCESS && t <= UINT32_MAX;
             pos += l.group) {
            step_refs(op, r, (uint32_t)t, xs, hs, rows);
            for (uint32_t k = l.first_sub; k < sh.core_ops; k++)
                walk_sub(op, op->job_set, 0, pos + l.start[k], l.count[k], rows[k], w);
            const Kesu_HW_Config_V6 *cfg = cfg_at(op, pos);
            if (cfg == nullptr) return HAL_FAIL;
            t += hw_cfg_get_repeat_cnt(cfg) + 1ull;
        }
    } else {
        core_refs(op, r, rows);
        uint32_t first = 0;
        for (kesu_hal_job_set_t *s = op->job_set; s != nullptr && w.res == HAL_SUCCESS; s = s->next) {
            kesu_hal_job_set_t one = *s;
            one.next = nullptr;
            for (uint32_t k = l.first_sub; k < sh.core_ops; k++)
                walk_sub(op, &one, first, l.start[k], l.count[k], rows[k], w);
            first += s->num_jobs;
        }
    }
    return w.res;
}

// Calls `fn` (configuration, node record, the buffers' first-user offsets)
// for `count` nodes from node `skip` of `chain`, while it returns true.
// False when the chain holds fewer nodes or `fn` stopped.
template <typename Fn>
bool each_sub_node(kesu_hal_job_set_t *chain, uint32_t skip, uint32_t count, Fn fn) {
    kesu_hal_job_set_t from;
    if (kesu_hal_advance_nodes_in_jobset(chain, skip, &from) != HAL_SUCCESS) return false;
    uint64_t base[KESU_HAL_NUM_BUFS];
    kesu_hal_first_user_offsets(&from, count, base);
    for (kesu_hal_node_cursor cur(&from, count); !cur.done(); cur.next()) {
        const Kesu_HW_Config_V6 *cfg = cur.cfg();
        // A type the core has no operator for fails there before any transfer.
        if (hw_cfg_get_op_type(cfg) < kNumNodeTypes && !fn(cfg, cur.node, base)) return false;
    }
    return true;
}

// Adds to `cover` the bytes `count` nodes from node `skip` of `chain` store
// into their output, moved by `off` (the place binding gives the first of
// them). False when what a node stores is not known as plain rows: the
// node's place among the `count` in *unknown, and whether it writes
// compressed streams in *streams.
bool add_sub_bytes(kesu_hal_job_set_t *chain, uint32_t skip, uint32_t count, uint64_t off, kesu_hal_cover &cover,
                   uint32_t *unknown, bool *streams) {
    uint32_t idx = 0;
    *unknown = count;
    *streams = false;
    const bool walked =
        each_sub_node(chain, skip, count, [&](const Kesu_HW_Config_V6 *cfg, const kesu_config_virt_addr_info_t *n,
                                              const uint64_t *base) {
            const uint32_t at_idx = idx++;
            if (!((kesu_hal_node_buf_mask(cfg) >> KESU_HAL_BUF_OUT) & 1u)) return true;  // stores nothing here
            kesu_hal_byte_grid g;
            const uint64_t at = n->outputAddr;
            if (at >= base[KESU_HAL_BUF_OUT] && kesu_hal_node_out_grid(cfg, &g) &&
                cover.add(off + (at - base[KESU_HAL_BUF_OUT]), g))
                return true;
            *unknown = at_idx;
            *streams = kesu_cfg_field_get_bits(cfg, KESU_CFG_out_cmprs_en) != 0;
            return false;
        });
    return walked;
}

// The first byte of the input that `count` nodes from node `skip` of `chain`
// read (moved by `off`) and `cover` lacks, in *gap; false when all are
// there. Reads not known as plain rows are not judged.
bool sub_reads_outside(kesu_hal_job_set_t *chain, uint32_t skip, uint32_t count, uint64_t off, kesu_hal_cover &cover,
                       uint64_t *gap) {
    bool outside = false;
    each_sub_node(chain, skip, count, [&](const Kesu_HW_Config_V6 *cfg, const kesu_config_virt_addr_info_t *n,
                                          const uint64_t *base) {
        kesu_hal_byte_grid g;
        const uint64_t at = n->inputAddr;
        if (!((kesu_hal_node_buf_mask(cfg) >> KESU_HAL_BUF_IN) & 1u) || at < base[KESU_HAL_BUF_IN] ||
            !kesu_hal_node_read_grid(cfg, KESU_HAL_BUF_IN, &g))
            return true;
        g.first += off + (at - base[KESU_HAL_BUF_IN]);
        outside = !cover.covers(g, gap);
        return !outside;
    });
    return outside;
}

// A reset brings a stateful op back to its first state only when its
// initialisation jobs write the whole state the next run starts from: every
// byte of Y's state slot (which the host carries between runs) and, for an
// LSTM, every byte of the cell state that the first step's cell
// sub-operation reads. Bytes they leave keep what the run before the reset
// left there, and the run after the reset differs from the first.
HAL_RESULT check_reset_state(kesu_hal_client_op_list *op, const RecInfo &r, const CellShape &sh, const StepLayout &l) {
    kesu_hal_job_set_t *init = *bufs_of(op, false).init_jobset;
    if (!r.stateful || init == nullptr || op->job_set == nullptr) return HAL_SUCCESS;
    const uint64_t slot = state_slot(op, r);
    uint64_t xs = 0, hs = 0;
    strides(op, r, l, &xs, &hs);
    kesu_hal_cover h_cover, c_cover;
    uint32_t unknown = 0;
    bool streams = false;
    // What the initialisation jobs store must be known byte by byte: a node
    // that writes compressed streams (whose rows follow the data) or whose
    // bytes the checks cannot place leaves the state a reset brings back
    // unjudged, so the op is refused.
    const auto refuse_unknown = [&](const char *state) {
        if (streams)
            kesu_hal_err("%s op of layer %u: its initialisation node %u writes %s as compressed streams, not as the "
                         "plain rows the steps read, so a reset does not bring back the initial state",
                         sh.name, (unsigned)op->layer_index, unknown, state);
        else
            kesu_hal_err("%s op of layer %u: its initialisation node %u stores %s in a form the checks cannot follow, "
                         "so whether a reset brings back the initial state cannot be judged",
                         sh.name, (unsigned)op->layer_index, unknown, state);
        return HAL_UNSUPPORTED_PARAMETER;
    };
    if (!add_sub_bytes(init, 0, r.init_ops[0], slot, h_cover, &unknown, &streams))
        return refuse_unknown("Y's state slot");
    const kesu_hal_byte_grid want = {slot, hs, {1, 1, 1}, {0, 0, 0}};
    uint64_t gap = 0;
    KESU_HAL_ENSURE(hs == 0 || h_cover.covers(want, &gap), HAL_UNSUPPORTED_PARAMETER,
                    "%s op of layer %u: its initialisation jobs leave byte %llu of Y's state slot unwritten, so a "
                    "reset does not bring back the initial state",
                    sh.name, (unsigned)op->layer_index, (unsigned long long)(gap - slot));
    if (op->layer_type != KESU_HAL_LSTM || sh.c_sub == kNone) return HAL_SUCCESS;
    if (!add_sub_bytes(init, r.init_ops[0], r.init_ops[1], 0, c_cover, &unknown, &streams)) {
        unknown += r.init_ops[0];
        return refuse_unknown("the cell state");
    }
    // The first step's cell sub-operation: the first group of the repeat
    // list, or the first job set.
    const uint32_t first = r.rpt_ll ? l.lead + l.start[sh.c_sub] : l.start[sh.c_sub];
    kesu_hal_job_set_t one = *op->job_set;
    if (!r.rpt_ll) one.next = nullptr;
    KESU_HAL_ENSURE(!sub_reads_outside(&one, first, l.count[sh.c_sub], 0, c_cover, &gap), HAL_UNSUPPORTED_PARAMETER,
                    "%s op of layer %u: its initialisation jobs leave byte %llu of the cell state unwritten, so a "
                    "reset does not bring back the initial state",
                    sh.name, (unsigned)op->layer_index, (unsigned long long)gap);
    return HAL_SUCCESS;
}

}  // namespace

HAL_RESULT kesu_hal_recurrent_calc_extents(kesu_hal_client_op_list *op) {
    RecInfo r;
    if (op == nullptr || op->op_info == nullptr || !read_rec(op, &r)) return HAL_FAIL;
    const CellShape &sh = shape_of(op);
    StepLayout l;
    step_layout(r, sh, &l);
    {
        // x holds every step's input and Y every step's h.
        uint64_t xs = 0, hs = 0;
        strides(op, r, l, &xs, &hs);
        op->rec_x_bytes = (uint64_t)r.num_seq * xs;
        op->rec_y_bytes = (uint64_t)r.num_seq * hs;
    }
    op->rec_y_node = UINT32_MAX;
    RecReach e{};
    e.known = true;
    HAL_RESULT res = walk_nodes(op, r, e);
    if (res != HAL_SUCCESS) return res;
    if (!e.known) return HAL_SUCCESS;
    res = check_working_memory(op, r, sh, l);
    if (res == HAL_SUCCESS) res = check_reset_state(op, r, sh, l);
    if (res != HAL_SUCCESS) return res;
    if (r.stateful) {
        // Between runs the host copies the carried state out of Y's state
        // slot and back into it: one step's h from the slot's offset, as the
        // record's steps, batch and sizes give them, whatever the nodes reach.
        uint64_t xs = 0, hs = 0;
        strides(op, r, l, &xs, &hs);
        e.out[0] = std::max(e.out[0], state_slot(op, r) + hs);
    }
    std::memcpy(op->rec_in_extent, e.in, sizeof(e.in));
    std::memcpy(op->rec_out_extent, e.out, sizeof(e.out));
    op->rec_y_node = e.y_node;
    op->rec_y_bits = (uint8_t)e.y_bits;
    op->rec_y_signed = (uint8_t)e.y_signed;
    op->extents_known = 1;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_recurrent_y_cover(kesu_hal_client_op_list *op, kesu_hal_cover *cover, bool *known) {
    RecInfo r;
    if (op == nullptr || cover == nullptr || known == nullptr || op->op_info == nullptr || !read_rec(op, &r))
        return HAL_FAIL;
    RecReach e{};
    e.known = true;
    e.y_cover = cover;
    const HAL_RESULT res = walk_nodes(op, r, e);
    *known = e.known && e.y_cover_known;
    return res;
}

HAL_RESULT kesu_hal_recurrent_check_carried_reads(kesu_hal_client_op_list *op) {
    RecInfo r;
    if (op == nullptr || op->op_info == nullptr || !read_rec(op, &r)) return HAL_FAIL;
    if (!r.stateful || op->job_set == nullptr) return HAL_SUCCESS;
    const CellShape &sh = shape_of(op);
    StepLayout l;
    step_layout(r, sh, &l);
    const uint64_t slot = state_slot(op, r);
    uint64_t xs = 0, hs = 0;
    strides(op, r, l, &xs, &hs);
    kesu_hal_cover carried;
    if (hs != 0 && !carried.add(0, kesu_hal_byte_grid{slot, hs, {1, 1, 1}, {0, 0, 0}})) return HAL_FAIL;
    // The first step's h sub-operation: the first group of the repeat list,
    // or the first job set.
    const uint32_t first = r.rpt_ll ? l.lead + l.start[sh.hs_sub] : l.start[sh.hs_sub];
    kesu_hal_job_set_t one = *op->job_set;
    if (!r.rpt_ll) one.next = nullptr;
    bool outside = false;
    uint64_t gap = 0;
    uint32_t idx = 0, unplain = UINT32_MAX;
    each_sub_node(&one, first, l.count[sh.hs_sub],
                  [&](const Kesu_HW_Config_V6 *cfg, const kesu_config_virt_addr_info_t *n, const uint64_t *base) {
                      const uint32_t node = first + idx++;
                      kesu_hal_byte_grid g;
                      const uint64_t at = n->inputAddr;
                      if (!((kesu_hal_node_buf_mask(cfg) >> KESU_HAL_BUF_IN) & 1u) || at < base[KESU_HAL_BUF_IN])
                          return true;
                      if (!kesu_hal_node_read_grid(cfg, KESU_HAL_BUF_IN, &g)) {
                          unplain = node;  // cannot be held against the carried bytes
                          return false;
                      }
                      g.count[2] = 1;  // a repeated node's later runs read the later steps' h
                      g.first += slot + (at - base[KESU_HAL_BUF_IN]);
                      outside = !carried.covers(g, &gap);
                      return !outside;
                  });
    KESU_HAL_ENSURE(unplain == UINT32_MAX, HAL_UNSUPPORTED_PARAMETER,
                    "%s op of layer %u: its first step's node %u reads h from Y's state slot in rows that are not "
                    "plain, which cannot be held against the %llu bytes carried from one run to the next",
                    sh.name, (unsigned)op->layer_index, unplain, (unsigned long long)hs);
    KESU_HAL_ENSURE(!outside, HAL_UNSUPPORTED_PARAMETER,
                    "%s op of layer %u: its first step reads byte %llu of Y's state slot, past the %llu bytes of h "
                    "carried from one run to the next",
                    sh.name, (unsigned)op->layer_index, (unsigned long long)(gap - slot), (unsigned long long)hs);
    return HAL_SUCCESS;
}

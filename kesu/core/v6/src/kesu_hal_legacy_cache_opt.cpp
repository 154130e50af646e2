// The cache-flag optimisation of an op chain: the buffers the nodes read and
// write are collected as address ranges, overlapping ranges are merged, and only
// the first node touching a merged range keeps a cache operation for it (over
// the merged size). Each node's flags as its configurator set them are kept in
// init_flags, so the optimisation can run again after buffers were re-bound.
// The working set lives in the caller's scratch: no allocation.
#include <algorithm>
#include <cstring>

#include "kesu_hal_legacy_internal.h"
#include "kesu_hal_legacy_utils.h"
#include "kesu_hw_cfg_intf.h"

namespace hal_legacy {
namespace {

// The kind fills the low two bits of Range::tag. kOutput is 0 so that, among ranges of one node
// that start at the same address, the output sorts first and owns the merged range.
enum Kind : uint16_t { kOutput = 0, kInput = 1, kWeight = 2 };

// One buffer range in the scratch (12 bytes).
struct Range {
    uint32_t start;
    // Holds the buffer's own size while collecting and the size of the whole merged range after
    // merge_ranges().
    uint32_t size;
    // Set to 1 once an output range has been merged with an input or weight range; the owner then
    // gets operation 3 instead of 1.
    uint8_t mixed;
    uint8_t spare;
    // The index counts the nodes of one run from 0, so the weight of node 5 has tag 5 * 4 + 2 =
    // 22. Sorting by tag therefore gives node order, then kind order.
    uint16_t tag;  // node index * 4 + kind
};
// The capacity handed to optimise_run() is three ranges per node. If this struct grows,
// KESU_HAL_CACHE_OPT_BYTES_PER_NODE must still cover three of them.
static_assert(sizeof(Range) == 12);

// What a node of an op entry collects.
enum Mode { kNone, kOutputsOnly, kInputsWeights, kAll };

// A side whose update is enabled on the entry is left out of the optimisation: its buffers keep
// the flags from init_flags. Both sides enabled, or a multi-sequence LSTM or GRU, leaves the node
// out altogether, and a missing entry takes everything.
Mode mode_of_entry(const kesu_hal_client_op_list_legacy *e) {
    if (e == nullptr) return kAll;
    const kesu_hal_configurator *row = kesu_hal_legacy_row(e->layer_type);
    const bool recurrent = e->layer_type == KESU_HAL_LSTM || e->layer_type == KESU_HAL_GRU;
    if (recurrent && row != nullptr && row->is_multi_seq != nullptr && row->is_multi_seq(e)) return kNone;
    const bool in = e->enable_input_weight_update, out = e->enable_output_update;
    if (in && out) return kNone;
    if (in) return kOutputsOnly;
    if (out) return kInputsWeights;
    return kAll;
}

// Asked in both walks of optimise_run() with the same mode. The second walk may clear only the
// kinds that the first one collected, otherwise a buffer would lose its cache operation without
// any merged range taking it over.
bool collects(Mode m, Kind k) {
    switch (m) {
    case kAll: return true;
    case kOutputsOnly: return k == kOutput;
    case kInputsWeights: return k != kOutput;
    default: return false;
    }
}

uint32_t count_hw_nodes(kesu_hal_job_set_t *first) {
    uint32_t n = 0, k = 0;
    // The kMaxWalk bound ends the walk even if the job sets are linked in a circle.
    for (kesu_hal_job_set_t *s = first; s != nullptr && k < kMaxWalk; s = s->next, k++)
        if (is_hw_set(s)) n += s->num_jobs;
    return n;
}

// Follows the op entries by their job counts (software jobs count too).
struct EntryCursor {
    kesu_hal_client_op_list_legacy *e;
    // Jobs of the current entry that were already handed out.
    uint32_t used = 0;
    // The entry of the next job.
    kesu_hal_client_op_list_legacy *step() {
        // Moves on only when another job is asked for, and skips entries without jobs. With
        // entries of 2 and 3 jobs, calls 1 and 2 return the first and calls 3 to 5 the second; the
        // last entry is also returned for any surplus calls.
        while (e != nullptr && used >= e->num_jobs && e->next != nullptr) {
            e = e->next;
            used = 0;
        }
        used++;
        return e;
    }
};

// Calls fn(index, record) for every node of the run of hardware job sets that
// starts at `first`; false when a job set's node list does not end at its count.
template <typename Fn>
bool for_run(kesu_hal_job_set_t *first, Fn &&fn) {
    // idx runs on across the job sets of the run, so both walks give a node the same index and the
    // tags stay valid between them.
    uint32_t idx = 0, k = 0;
    for (kesu_hal_job_set_t *s = first; s != nullptr && is_hw_set(s) && k < kMaxWalk; s = s->next, k++) {
        kesu_config_virt_addr_info_t *rec = s->virt_addrs;
        for (uint32_t i = 0; i < s->num_jobs; i++, rec = rec->next_virt_addr_info_ptr) {
            // The list is shorter than num_jobs, or a record has no configuration to read from.
            if (rec == nullptr || rec->config_ptr == nullptr) return false;
            // A list may run on only into the next job set of the run.
            if (i + 1 == s->num_jobs && rec->next_virt_addr_info_ptr != nullptr &&
                (s->next == nullptr || !is_hw_set(s->next) || rec->next_virt_addr_info_ptr != s->next->virt_addrs))
                return false;
            // A callback that stops the walk does not make it a parse failure. The callback has to
            // report its own error through a captured variable.
            if (!fn(idx++, rec)) return true;
        }
    }
    return true;
}

// Merges the sorted ranges in place; the number of merged ranges, or 0 when a
// merged range does not fit 32 bits.
uint32_t merge_ranges(Range *ranges, uint32_t count) {
    // Needs at least one range, because the final close() reads ranges[merged - 1]. optimise_run()
    // returns early on small counts and so never passes zero.
    uint32_t merged = 0;
    // Kept in 64 bits: a buffer starting at 0xFFFFFF00 with size 0x200 ends beyond 32 bits and
    // would otherwise wrap to a low address.
    uint64_t end = 0;
    // Turns the running end into the size of the last merged range, which is not written while
    // ranges are still being added to it.
    auto close = [&]() {
        Range &m = ranges[merged - 1];
        if (end - m.start > UINT32_MAX) return false;
        m.size = (uint32_t)(end - m.start);
        return true;
    };
    for (uint32_t i = 0; i < count; i++) {
        // Copied because the merged ranges are written over the same array. merged never exceeds
        // i, so no unread range is overwritten.
        const Range cur = ranges[i];
        const uint64_t cur_end = (uint64_t)cur.start + cur.size;
        // Ranges that merely touch are merged too. 0x1000 with size 0x100 followed by 0x1100 with
        // size 0x80 becomes 0x1000 with size 0x180; a start of 0x1101 would open a new range.
        if (merged == 0 || cur.start > end) {
            if (merged != 0 && !close()) return 0;
            ranges[merged++] = cur;
            end = cur_end;
            continue;
        }
        Range &m = ranges[merged - 1];
        const uint16_t mk = m.tag & 3u, ck = cur.tag & 3u;
        // Input merged with weight is not mixed, as both are only read. It takes an output on one
        // of the two sides.
        if (mk != ck && (mk == kOutput || ck == kOutput)) m.mixed = 1;
        // A range lying wholly inside the merged one must not pull the end back.
        if (cur_end > end) end = cur_end;
    }
    return close() ? merged : 0;
}

// Collects, merges and re-assigns the cache operations of one run.
HAL_RESULT optimise_run(kesu_hal_job_set_t *run_first, EntryCursor *cursor, Range *ranges, uint32_t capacity,
                        uint32_t *nodes_out) {
    // The second walk has to see the same entries as the first, while the caller's cursor moves on
    // to the next run.
    const EntryCursor start = *cursor;
    uint32_t count = 0, n = 0;
    HAL_RESULT r = HAL_SUCCESS;
    const kesu_config_virt_addr_info_t *prev_out = nullptr;
    const bool parsed = for_run(run_first, [&](uint32_t i, kesu_config_virt_addr_info_t *rec) {
        // The snapshot is taken once per record, marked by bit 0 of flags_copied. Later calls
        // start from it rather than from flags, in which an earlier optimisation has already
        // cleared operations.
        if (!(rec->flags_copied & 1u)) {
            rec->init_flags = rec->flags;
            rec->flags_copied |= 1u;
        }
        rec->flags = rec->init_flags;
        // Has to precede the collecting: the ranges are built from the record's sizes, and an
        // earlier optimisation may have left a merged size in them.
        if ((r = kesu_hal_update_tensor_size(rec)) != HAL_SUCCESS) return false;
        rec->config_repeat_cnt = hw_cfg_get_repeat_cnt(rec->config_ptr);
        // Stepped for every node, even one that collects nothing, so that jobs and entries stay in
        // line.
        const Mode m = mode_of_entry(cursor->step());
        n++;
        // A node adds up to three ranges, so room for all three is checked before the first is
        // stored.
        if (count + 3 > capacity) {
            r = HAL_FAIL;
            return false;
        }
        // An input identical to the output just collected from the node before is already covered
        // by that range, so it is not recorded. If node 0 writes 256 bytes at 0x2000 and node 1
        // reads the same 256 bytes, only the output of node 0 is kept, and it does not count as
        // mixed.
        const bool in_is_prev = prev_out && rec->inputAddr == prev_out->outputAddr && rec->inputSize == prev_out->outputSize;
        const bool wgt_is_prev =
            prev_out && rec->weightAddr == prev_out->outputAddr && rec->weightSize == prev_out->outputSize;
        if (collects(m, kInput) && cache_field(rec->flags, KESU_CACHE_INPUT_SHIFT) && !in_is_prev)
            ranges[count++] = Range{rec->inputAddr, rec->inputSize, 0, 0, (uint16_t)(i * 4 + kInput)};
        if (collects(m, kWeight) && rec->weightSize != 0 && cache_field(rec->flags, KESU_CACHE_WEIGHT_SHIFT) &&
            !wgt_is_prev)
            ranges[count++] = Range{rec->weightAddr, rec->weightSize, 0, 0, (uint16_t)(i * 4 + kWeight)};
        // prev_out is set only when the output was really collected. Otherwise the next node's
        // input would be dropped with no range standing for it.
        if (collects(m, kOutput) && cache_field(rec->flags, KESU_CACHE_OUTPUT_SHIFT)) {
            ranges[count++] = Range{rec->outputAddr, rec->outputSize, 0, 0, (uint16_t)(i * 4 + kOutput)};
            prev_out = rec;
        } else {
            prev_out = nullptr;
        }
        return true;
    });
    *nodes_out = n;
    // Checked before r, because a broken node list leaves r at HAL_SUCCESS.
    KESU_HAL_ENSURE(parsed, HAL_FAIL, "ERROR in parsing merging jobsets");
    if (r != HAL_SUCCESS) return r;
    // With so few nodes or ranges the flags stay as restored from init_flags.
    if (n <= 2 || count <= 2) return HAL_SUCCESS;

    // By start; at equal starts the earlier node (and kind) owns the range.
    std::sort(ranges, ranges + count, [](const Range &a, const Range &b) {
        return a.start != b.start ? a.start < b.start : a.tag < b.tag;
    });
    const uint32_t merged = merge_ranges(ranges, count);
    KESU_HAL_ENSURE(merged != 0, HAL_FAIL, "kesu_hal_op_cache_flags_update(): merged buffer range larger than 4 GB");
    // Applied in node order.
    std::sort(ranges, ranges + merged, [](const Range &a, const Range &b) { return a.tag < b.tag; });
    EntryCursor again = start;
    // Both the ranges and the walk are in node order, so one index moving forward hands each range
    // to its owner.
    uint32_t next = 0;
    for_run(run_first, [&](uint32_t i, kesu_config_virt_addr_info_t *rec) {
        const Mode m = mode_of_entry(again.step());
        // The collected kinds are cleared first; only owners of a merged range get an operation
        // back below.
        if (collects(m, kInput)) set_cache_field(&rec->flags, KESU_CACHE_INPUT_SHIFT, 0);
        if (collects(m, kWeight) && rec->weightSize != 0) set_cache_field(&rec->flags, KESU_CACHE_WEIGHT_SHIFT, 0);
        if (collects(m, kOutput)) set_cache_field(&rec->flags, KESU_CACHE_OUTPUT_SHIFT, 0);
        for (; next < merged && ranges[next].tag / 4u == i; next++) {
            const Range &g = ranges[next];
            // Bit 0 of a cache field is flush and bit 1 invalidate, as kesu_hal_get_cache_flags()
            // builds them. A range that is only read is flushed; a mixed one is flushed and
            // invalidated.
            const uint32_t op = g.mixed ? 3 : 1;
            switch (g.tag & 3u) {
            case kInput:
                // The owner's size grows to the merged size so that its single operation covers
                // the buffers of the other nodes as well. The same holds for weights and outputs.
                rec->inputSize = g.size;
                set_cache_field(&rec->flags, KESU_CACHE_INPUT_SHIFT, op);
                break;
            case kWeight:
                rec->weightSize = g.size;
                set_cache_field(&rec->flags, KESU_CACHE_WEIGHT_SHIFT, op);
                break;
            default:
                rec->outputSize = g.size;
                set_cache_field(&rec->flags, KESU_CACHE_OUTPUT_SHIFT, 3);
                break;
            }
        }
        return true;
    });
    return HAL_SUCCESS;
}

}  // namespace

HAL_RESULT kesu_hal_get_scratch_size_cache_flags_update(kesu_hal_cfg *op, uint32_t *size) {
    if (op == nullptr || size == nullptr) return HAL_FAIL;
    // Counts the nodes of all hardware job sets, although the runs are optimised one at a time. An
    // op without hardware nodes needs 0 bytes.
    const uint32_t n = count_hw_nodes(op->job_set);
    KESU_HAL_ENSURE(n <= KESU_HAL_CACHE_OPT_MAX_NODES, HAL_FAIL,
                    "kesu_hal_get_scratch_size_cache_flags_update(): num jobs %ld > Limit", (long)n);
    *size = n * KESU_HAL_CACHE_OPT_BYTES_PER_NODE;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_op_cache_flags_update(kesu_hal_cfg *op, void *scratch, uint32_t scratch_size) {
    return kesu_hal_op_cache_flags_update_int(op, scratch, scratch_size, nullptr);
}

HAL_RESULT kesu_hal_op_cache_flags_update_int(kesu_hal_cfg *op, void *scratch, uint32_t scratch_size, int32_t *total) {
    KESU_HAL_ENSURE(op != nullptr && op->op_list != nullptr, HAL_FAIL, "ERROR: op_list can't be NULL");
    uint32_t need = 0;
    HAL_RESULT r = kesu_hal_get_scratch_size_cache_flags_update(op, &need);
    if (r != HAL_SUCCESS) return r;
    // The scratch is used directly as an array of Range, whose 32-bit members need the 4-byte
    // alignment. A null scratch is accepted when nothing is needed.
    KESU_HAL_ENSURE(
        scratch_size >= need && (need == 0 || (scratch != nullptr && reinterpret_cast<uintptr_t>(scratch) % 4 == 0)),
        HAL_FAIL, "kesu_hal_op_cache_flags_update(): scratch of %u bytes at %p given, %u bytes (4-byte aligned) needed",
        scratch_size, scratch, need);
    auto *ranges = static_cast<Range *>(scratch);
    // Derived from the needed size rather than the given one, so a larger scratch does not raise
    // the limit.
    const uint32_t capacity = need / KESU_HAL_CACHE_OPT_BYTES_PER_NODE * 3;
    // One cursor serves the whole chain, because the op entries span hardware and software job
    // sets alike.
    EntryCursor cur{op->op_list};
    kesu_hal_job_set_t *s = op->job_set;
    for (uint32_t guard = 0; s != nullptr && guard < kMaxWalk; guard++) {
        // Software jobs end a run. They still use up their places in the op entries, or the nodes
        // after them would be matched with the wrong entry.
        if (!is_hw_set(s)) {
            for (uint32_t j = 0; j < s->num_jobs; j++) cur.step();
            s = s->next;
            continue;
        }
        uint32_t n = 0;
        // optimise_run() handles all adjoining hardware job sets at once, so the loop after it
        // skips to the end of that run. An error returns at once and leaves the runs before it
        // updated.
        if ((r = optimise_run(s, &cur, ranges, capacity, &n)) != HAL_SUCCESS) return r;
        while (s != nullptr && is_hw_set(s)) s = s->next;
    }
    if (total != nullptr) {
        // Summed in 64 bits over the buffers that still have a cache operation, then capped at
        // INT32_MAX to fit the caller's signed result.
        int64_t sum = 0;
        for_each_hw_node(op->job_set, [&](kesu_hal_job_set_t *, uint32_t, kesu_config_virt_addr_info_t *rec) {
            if (cache_field(rec->flags, KESU_CACHE_INPUT_SHIFT)) sum += rec->inputSize;
            if (cache_field(rec->flags, KESU_CACHE_OUTPUT_SHIFT)) sum += rec->outputSize;
            if (cache_field(rec->flags, KESU_CACHE_WEIGHT_SHIFT)) sum += rec->weightSize;
            return true;
        });
        *total = sum > INT32_MAX ? INT32_MAX : (int32_t)sum;
    }
    return HAL_SUCCESS;
}

HAL_RESULT update_hw_buffer_sizes_op(kesu_hal_cfg *op) {
    if (op == nullptr) return HAL_FAIL;
    uint32_t nodes = 0;
    HAL_RESULT r = HAL_SUCCESS;
    const bool complete = for_each_hw_node(op->job_set, [&](kesu_hal_job_set_t *, uint32_t, kesu_config_virt_addr_info_t *rec) {
        r = kesu_hal_update_tensor_size(rec);
        rec->config_repeat_cnt = hw_cfg_get_repeat_cnt(rec->config_ptr);
        nodes++;
        return r == HAL_SUCCESS;
    });
    // The callback's own error is returned in preference to the general failure for a walk that
    // did not complete.
    if (r != HAL_SUCCESS) return r;
    if (!complete) return HAL_FAIL;
    const kesu_hal_client_op_list_legacy *e = op->op_list;
    // A single node has nothing to merge with. An op whose first entry is an LSTM or GRU gets its
    // sizes refreshed here but keeps its flags.
    if (nodes < 2 || e == nullptr || e->layer_type == KESU_HAL_LSTM || e->layer_type == KESU_HAL_GRU) return HAL_SUCCESS;
    const uint32_t need = nodes * KESU_HAL_CACHE_OPT_BYTES_PER_NODE;
    // An op too large for the stack scratch still succeeds: its sizes are updated and its flags
    // stay unmerged.
    KESU_HAL_ENSURE(need <= KESU_HAL_CACHE_OPT_INIT_SCRATCH, HAL_SUCCESS,
                    "update_hw_buffer_sizes_op(): scratch_buf_size %ld > 1024", (long)need);
    // The 8-byte alignment satisfies the 4-byte check in kesu_hal_op_cache_flags_update_int().
    alignas(8) uint8_t scratch[KESU_HAL_CACHE_OPT_INIT_SCRATCH];
    return kesu_hal_op_cache_flags_update(op, scratch, sizeof(scratch));
}

void kesu_hal_ubuf_sb_get_flags(const kesu_hal_base_layer_t *layer, uint8_t *input, uint8_t *weight, uint8_t *output) {
    // Outside a session every requested flag is written as 0, as it is for a missing tensor. Null
    // result pointers are skipped, so a caller may ask for one flag only.
    const bool on = layer != nullptr && layer->ubuf_sb_session_layer_type != UBUF_SB_SESSION_NONE_LAYER;
    if (input) *input = on && layer->in_tensor ? layer->in_tensor->use_ubuf_sb : 0;
    if (weight) *weight = on && layer->weight_tensor ? layer->weight_tensor->use_ubuf_sb : 0;
    if (output) *output = on && layer->out_tensor ? layer->out_tensor->use_ubuf_sb : 0;
}

}  // namespace hal_legacy

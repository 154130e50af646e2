// What the execution table leaves unwritten, judged by the bytes each tensor
// occupies (its home buffer and range in the memory plan, or the caller's
// buffer it is bound to at each run, over the extent the relocation binds),
// in running order. The places are in exec_order_places.cpp, what each layer
// reads and writes in exec_order_accesses.cpp, the judgement of the model
// outputs and written tensors in exec_order_outputs.cpp; here the writes are
// indexed by place and every read is judged.
//
// Two descriptors may name the same bytes (a window over a history buffer, a
// view of another layer's output), so a check by tensor number would miss a
// reader whose bytes come from a layer that never runs, or from one that runs
// after it. The rules:
//   - every byte of each model output is written by a layer that runs;
//   - a layer may read scratch bytes (and the caller's output buffer) that a
//     layer writes only once a layer that ran earlier in the same execution
//     wrote them;
//   - persistent bytes carry state from one execution to the next: a layer
//     may read them when one that ran earlier wrote them, when it writes them
//     itself or when a run layer keeps them as its state (an input its type
//     writes); bytes that only a layer running later writes as its output,
//     or only a layer that never runs, are refused;
//   - bytes no layer writes are refused, scratch and persistent alike: they
//     hold another execution's or the caller's leftovers, so the output
//     would follow the caller's memory (an accelerator layer's reads of
//     persistent bytes no layer writes aside: its nodes may not read them,
//     and apply zeroes the persistent tensors);
//   - an accelerator layer's inputs that its own nodes write before any of
//     them reads them (a recurrent op's cell state loaded by its
//     initialisation jobs, its scratch input of precomputed products; the HAL
//     says which from the op's metadata) count as written by that layer;
//   - an accelerator layer (other than a recurrent one) neither reads nor
//     writes the inputs its type's host operator writes (its accumulator and
//     working tensors): its nodes keep those values on the core;
//   - model inputs are the caller's; constant data is the model's;
//   - a layer lays out each tensor it writes by its dims form: a form that
//     puts two dims of more than one element in one slot lays elements over
//     one another, and is refused (unless the layer's writes do not follow
//     the form: a HW_JOB layer's nodes, an accelerator matrix product, a
//     NO_OP's copy);
//   - a layer that keeps its output from one execution to the next (a
//     framer's history, a window written per execution) may not write a
//     model output, which the caller's buffer replaces at every run;
//   - a layer of a type that streams when marked incremental writes one
//     window of its output per execution (a column of a convolution or a
//     pool, a framer's entry, the accelerator's rows of a circular buffer)
//     and keeps the rest from the executions before: its output must lie in
//     the persistent buffer. In the caller's output buffer or in scratch the
//     other windows are never written in that execution (the caller's bytes,
//     or another execution's scratch), so such a layer is refused.
// A NO_OP marked skippable is transparent, as the adaptor's linking treats
// it: the loop skips it, so it reads and writes nothing. Its output is whole
// only when it is its input's bytes in the same place (a view that passes its
// input on): the layers around it are judged as if it were not there, and an
// output of it anywhere else is written by no layer. A NO_OP that runs writes
// only its first output.
//
// The check sorts the writes by place once and answers each read in
// logarithmic time: its cost grows with the accesses, not their square.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exec_order.h"
#include "oru_log.h"

namespace exec_order {

namespace {

// Uses of tensors by layers (each layer's counted once) the check judges at
// most.
constexpr uint32_t kMostJudgedUses = 1u << 16;

bool key_less(const SpaceKey &a, const SpaceKey &b)
{
    return a.space < b.space || (a.space == b.space && a.id < b.id);
}

void free_index(SpaceIndex *x)
{
    free(x->keys);
    free(x->first);
    free(x->tree_at);
    free(x->leaves);
    free(x->bounds);
    free(x->trees);
    *x = SpaceIndex{};
}

// Value of a byte outside every write of a group.
uint64_t unwritten_value(uint32_t space, uint32_t kind)
{
    if (kind == kTreeRead && space == kSpaceOwn) {
        return 0;
    }
    if (kind == kTreeReadByNodes && (space == kSpaceOwn || space == kSpacePersistent)) {
        return 0;
    }
    return kValueNone;
}

int compare_u64(const void *x, const void *y)
{
    const uint64_t a = *static_cast<const uint64_t *>(x), b = *static_cast<const uint64_t *>(y);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Writes sorted by space, then by their first byte.
struct WriteRef {
    SpaceKey key;
    uint64_t lo, hi;
    uint64_t value;  // 1 + entry, or kValueNever
    bool state;      // kept as a run layer's state
};

int compare_writes(const void *x, const void *y)
{
    const WriteRef &a = *static_cast<const WriteRef *>(x), &b = *static_cast<const WriteRef *>(y);
    if (key_less(a.key, b.key)) {
        return -1;
    }
    if (key_less(b.key, a.key)) {
        return 1;
    }
    return a.lo < b.lo ? -1 : (a.lo > b.lo ? 1 : 0);
}

// Index of the last bound at or below `at` in sorted b[0, n).
uint32_t bound_at_or_below(const uint64_t *b, uint32_t n, uint64_t at)
{
    uint32_t lo = 0, hi = n;  // the answer is the last i with b[i] <= at; b[0] <= at is given
    while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (b[mid] <= at) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// A min-heap of (value, end) pairs: the writes that cover the span a sweep is at.
struct Live {
    uint64_t value, hi;
};

void heap_push(Live *h, uint32_t *n, Live v)
{
    uint32_t i = (*n)++;
    while (i > 0 && v.value < h[(i - 1) / 2].value) {
        h[i] = h[(i - 1) / 2];
        i = (i - 1) / 2;
    }
    h[i] = v;
}

void heap_pop(Live *h, uint32_t *n)
{
    const Live v = h[--(*n)];
    uint32_t i = 0;
    for (;;) {
        uint32_t c = 2 * i + 1;
        if (c >= *n) {
            break;
        }
        if (c + 1 < *n && h[c + 1].value < h[c].value) {
            ++c;
        }
        if (h[c].value >= v.value) {
            break;
        }
        h[i] = h[c];
        i = c;
    }
    if (*n > 0) {
        h[i] = v;
    }
}

ORU_RESULT build_index(const Access *acc, uint32_t n, SpaceIndex *x)
{
    uint32_t w = 0;
    for (uint32_t i = 0; i < n; ++i) {
        w += acc[i].write ? 1u : 0u;
    }
    auto *writes = static_cast<WriteRef *>(calloc(w == 0 ? 1 : w, sizeof(WriteRef)));
    auto *live = static_cast<Live *>(calloc(w == 0 ? 1 : w, sizeof(Live)));
    auto *state = static_cast<int32_t *>(calloc(2 * static_cast<uint64_t>(w) + 1, sizeof(int32_t)));
    // At most two bounds per write; at most as many groups as writes.
    x->keys = static_cast<SpaceKey *>(calloc(w == 0 ? 1 : w, sizeof(SpaceKey)));
    x->first = static_cast<uint32_t *>(calloc(w + 1, sizeof(uint32_t)));
    x->tree_at = static_cast<uint32_t *>(calloc(w == 0 ? 1 : w, sizeof(uint32_t)));
    x->leaves = static_cast<uint32_t *>(calloc(w == 0 ? 1 : w, sizeof(uint32_t)));
    x->bounds = static_cast<uint64_t *>(calloc(2 * static_cast<uint64_t>(w) + 1, sizeof(uint64_t)));
    // Each group's trees: kTrees x 2 x leaves, leaves below 2 x its bounds.
    x->trees =
        static_cast<uint64_t *>(calloc(8 * kTrees * static_cast<uint64_t>(w) + 2 * kTrees, sizeof(uint64_t)));
    if (writes == nullptr || live == nullptr || state == nullptr || x->keys == nullptr || x->first == nullptr ||
        x->tree_at == nullptr || x->leaves == nullptr || x->bounds == nullptr || x->trees == nullptr) {
        free(writes);
        free(live);
        free(state);
        free_index(x);
        printf("Failed to allocate execution table check\n");
        return ORU_RESOURCE_FAILURE;
    }
    uint32_t m = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const Access &a = acc[i];
        if (a.write) {
            writes[m++] = {{a.place.space, a.place.id}, a.place.lo, a.place.hi,
                           runs(a) ? static_cast<uint64_t>(a.pos) + 1 : kValueNever, runs(a) && a.state};
        }
    }
    qsort(writes, w, sizeof(WriteRef), compare_writes);
    uint32_t nb = 0;
    uint64_t nt = 0;
    for (uint32_t g0 = 0; g0 < w;) {
        uint32_t g1 = g0;
        while (g1 < w && !key_less(writes[g0].key, writes[g1].key)) {
            ++g1;
        }
        const uint32_t group = x->groups++;
        x->keys[group] = writes[g0].key;
        x->first[group] = nb;
        uint64_t *b = x->bounds + nb;
        uint32_t count = 0;
        for (uint32_t i = g0; i < g1; ++i) {
            b[count++] = writes[i].lo;
            b[count++] = writes[i].hi;
        }
        qsort(b, count, sizeof(uint64_t), compare_u64);
        uint32_t distinct = 0;
        for (uint32_t i = 0; i < count; ++i) {
            if (distinct == 0 || b[i] != b[distinct - 1]) {
                b[distinct++] = b[i];
            }
        }
        nb += distinct;
        const uint32_t spans = distinct - 1;  // at least one: every write has lo < hi
        uint32_t leaves = 1;
        while (leaves < spans) {
            leaves *= 2;
        }
        x->leaves[group] = leaves;
        x->tree_at[group] = static_cast<uint32_t>(nt);
        uint64_t *written = x->trees + nt;
        uint64_t *read = written + 2 * static_cast<uint64_t>(leaves);
        uint64_t *by_nodes = read + 2 * static_cast<uint64_t>(leaves);
        nt += 2 * kTrees * static_cast<uint64_t>(leaves);
        // State kept over each span: a difference count over the spans.
        for (uint32_t s = 0; s <= spans; ++s) {
            state[s] = 0;
        }
        for (uint32_t i = g0; i < g1; ++i) {
            if (writes[i].state) {
                ++state[bound_at_or_below(b, distinct, writes[i].lo)];
                --state[bound_at_or_below(b, distinct, writes[i].hi)];
            }
        }
        // Sweep the spans in order; the heap holds the writes begun so far,
        // those that ended dropped when they come to its top.
        const uint32_t space = writes[g0].key.space;
        uint32_t heap = 0, next = g0;
        int32_t kept = 0;
        for (uint32_t s = 0; s < leaves; ++s) {
            uint64_t v = unwritten_value(space, kTreeWritten), r = unwritten_value(space, kTreeRead);
            uint64_t rn = unwritten_value(space, kTreeReadByNodes);
            if (s < spans) {
                while (next < g1 && writes[next].lo <= b[s]) {
                    heap_push(live, &heap, {writes[next].value, writes[next].hi});
                    ++next;
                }
                while (heap > 0 && live[0].hi <= b[s]) {
                    heap_pop(live, &heap);
                }
                kept += state[s];
                if (heap > 0) {
                    v = live[0].value;
                    r = rn = space == kSpacePersistent && kept > 0 ? 0 : v;
                }
            } else {
                v = r = rn = 0;  // past the last span: never asked for
            }
            written[leaves + s] = v;
            read[leaves + s] = r;
            by_nodes[leaves + s] = rn;
        }
        for (uint32_t k = leaves; k-- > 1;) {
            written[k] = written[2 * k] > written[2 * k + 1] ? written[2 * k] : written[2 * k + 1];
            read[k] = read[2 * k] > read[2 * k + 1] ? read[2 * k] : read[2 * k + 1];
            by_nodes[k] = by_nodes[2 * k] > by_nodes[2 * k + 1] ? by_nodes[2 * k] : by_nodes[2 * k + 1];
        }
        g0 = g1;
    }
    x->first[x->groups] = nb;
    free(writes);
    free(live);
    free(state);
    return ORU_SUCCESS;
}

}  // namespace

// The first leaf in [l, r) of the tree (node `k` spans leaves [nl, nr))
// whose value reaches `t`; r when none.
static uint32_t first_reaching(const uint64_t *tree, uint32_t k, uint32_t nl, uint32_t nr, uint32_t l, uint32_t r,
                               uint64_t t)
{
    if (nr <= l || r <= nl || tree[k] < t) {
        return r;
    }
    if (nr - nl == 1) {
        return nl;
    }
    const uint32_t mid = nl + (nr - nl) / 2;
    const uint32_t left = first_reaching(tree, 2 * k, nl, mid, l, r, t);
    return left != r ? left : first_reaching(tree, 2 * k + 1, mid, nr, l, r, t);
}

// The first byte of `where` whose value (tree `kind`) reaches `t`; where.hi when none.
uint64_t first_reached(const SpaceIndex &x, const Place &where, uint32_t kind, uint64_t t)
{
    const uint64_t outside = unwritten_value(where.space, kind);
    const SpaceKey key = {where.space, where.id};
    uint32_t lo = 0, hi = x.groups;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (key_less(x.keys[mid], key)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == x.groups || key_less(key, x.keys[lo])) {
        return outside >= t ? where.lo : where.hi;  // nothing written in this space
    }
    const uint64_t *b = x.bounds + x.first[lo];
    const uint32_t nb = x.first[lo + 1] - x.first[lo];
    if (where.lo < b[0] && outside >= t) {
        return where.lo;
    }
    const uint64_t from = where.lo > b[0] ? where.lo : b[0];
    const uint64_t to = where.hi < b[nb - 1] ? where.hi : b[nb - 1];
    if (from < to) {
        const uint32_t l = bound_at_or_below(b, nb, from);
        const uint32_t r = bound_at_or_below(b, nb, to - 1) + 1;
        const uint32_t leaves = x.leaves[lo];
        const uint64_t *tree = x.trees + x.tree_at[lo] + 2 * static_cast<uint64_t>(leaves) * kind;
        const uint32_t s = first_reaching(tree, 1, 0, leaves, l, r, t);
        if (s != r) {
            return b[s] > where.lo ? b[s] : where.lo;
        }
    }
    if (where.hi > b[nb - 1] && outside >= t) {
        return b[nb - 1] > where.lo ? b[nb - 1] : where.lo;
    }
    return where.hi;
}

namespace {

ORU_RESULT refuse_read(const Access &r, uint64_t at, const Access *acc, uint32_t n)
{
    const unsigned long long byte = at - r.place.lo;
    const Access *later = writer_of(acc, n, r.place, at, runs);
    const Access *unrun = writer_of(acc, n, r.place, at, never_runs);
    if (later != nullptr) {
        printf("Layer %d (execution table entry %u) reads tensor %d, whose byte %llu (%s) layer %d writes only "
               "at entry %u, after it\n",
               r.layer, r.pos, r.tensor, byte, space_name(r.place.space), later->layer, later->pos);
    } else if (unrun != nullptr && unrun->why == kWritten) {
        printf("Layer %d (execution table entry %u) reads tensor %d, which only layer %d writes, and the execution "
               "table never runs layer %d (its byte %llu, %s)\n",
               r.layer, r.pos, r.tensor, unrun->layer, unrun->layer, byte, space_name(r.place.space));
    } else if (unrun != nullptr) {
        printf("Layer %d (execution table entry %u) reads tensor %d, whose byte %llu (%s) only layer %d names as "
               "written, ",
               r.layer, r.pos, r.tensor, byte, space_name(r.place.space), unrun->layer);
        print_not_written(*unrun);
        printf("\n");
    } else {
        printf("Layer %d (execution table entry %u) reads tensor %d, whose byte %llu (%s) no layer writes\n",
               r.layer, r.pos, r.tensor, byte, space_name(r.place.space));
    }
    return ORU_INVALID_MODEL;
}

// Every read of a run layer, in running order: each byte must be written at
// an earlier entry of the same execution. Persistent bytes also count when
// the reader writes them itself (its previous execution's value) or a run
// layer keeps them as its state; persistent bytes no layer writes hold only
// what the caller's buffer held, and a host layer reading them is refused
// like one reading such scratch bytes. An accelerator layer's nodes may leave
// bytes of an input unread (a recurrent op's state slots its plan does not
// use): for them such bytes are not judged, and apply zeroes them. The
// tensor's own bytes (a relocation the check does not place) are judged only
// where a layer writes them.
ORU_RESULT check_reads(const Access *acc, uint32_t n, const SpaceIndex &index)
{
    for (uint32_t i = 0; i < n; ++i) {
        const Access &r = acc[i];
        if (r.write || r.pos == kNeverRuns || r.place.space == kSpaceInput) {
            continue;
        }
        const uint64_t t = static_cast<uint64_t>(r.pos) + (r.place.space == kSpacePersistent ? 2 : 1);
        const uint64_t at = first_reached(index, r.place, r.accelerator ? kTreeReadByNodes : kTreeRead, t);
        if (at != r.place.hi) {
            return refuse_read(r, at, acc, n);
        }
    }
    return ORU_SUCCESS;
}

// Every tensor a layer names has an element type of the type table (a model
// input or output: validate_model_io_types). A type
// outside it has no element size: the host operators move none of its bytes
// (a NO_OP copies 0 of them), while the accelerator's nodes move what their
// configurations say, so whether its bytes are written cannot be judged.
ORU_RESULT check_named_types(const oru_model_info *model, uint32_t total)
{
    auto *by_number = static_cast<const oru_tensor_offline **>(calloc(total == 0 ? 1 : total, sizeof(void *)));
    ORU_ENSURE(by_number != nullptr, ORU_RESOURCE_FAILURE, "Failed to allocate execution table check\n");
    for (uint32_t i = 0; i < total; ++i) {
        const oru_tensor_offline *d = offline_tensor_list_get_element_ptr(&model->offline_tensor_list, i);
        by_number[d->index] = d;  // distinct and below the total: checked with the tensor metadata
    }
    const ORU_RESULT ret = for_each_record(model, [&](const oru_op_layer_offline *rec) {
        const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, rec->layer_index);
        for (uint32_t k = 0; io != nullptr && k < static_cast<uint32_t>(io->input_count) + io->output_count; ++k) {
            const int32_t id = io->index[k];
            const oru_tensor_offline *d = id >= 0 && static_cast<uint32_t>(id) < total ? by_number[id] : nullptr;
            // A model input or output is refused by the model I/O check, with
            // its own line.
            if (d == nullptr || oru_tensor_offline_type_is_known(d) || oru_tensor_offline_is_model_io(d)) {
                continue;
            }
            const bool output = k >= io->input_count;
            printf("Layer %d names tensor %d as its %s %u, whose element type %u has no element size\n",
                   rec->layer_index, id, output ? "output" : "input", output ? k - io->input_count : k,
                   oru_tensor_offline_get_data_type(d));
            return ORU_INVALID_MODEL;
        }
        return ORU_SUCCESS;
    });
    free(by_number);
    return ret;
}

}  // namespace

}  // namespace exec_order

namespace exec_order {

void free_uses(Uses *u)
{
    free(u->places);
    free(u->acc);
    free(u->first_pos);
    *u = Uses{};
}

// What every layer names, each at the first table entry that runs it, with
// the place of every tensor. A layer run again later reads what it read the
// first time and more, and its writes count from the first entry: the first
// entry decides.
ORU_RESULT gather_uses(const oru_model_info *model, Uses *u)
{
    *u = Uses{};
    const uint32_t total = model->offline_tensor_list.count;
    const oru_section_exec_table *exec = model->oru_exec_table;
    const uint32_t layer_num = model->oru_graph->layer_num;
    auto *record_of = static_cast<const oru_op_layer_offline **>(
        calloc(layer_num == 0 ? 1 : layer_num, sizeof(const oru_op_layer_offline *)));
    u->first_pos = static_cast<uint32_t *>(calloc(layer_num == 0 ? 1 : layer_num, sizeof(uint32_t)));
    u->places = static_cast<Place *>(calloc(total == 0 ? 1 : total, sizeof(Place)));
    auto *stamps = static_cast<uint32_t *>(calloc(total == 0 ? 2 : 2 * static_cast<uint64_t>(total), sizeof(uint32_t)));
    u->total = total;
    ORU_RESULT ret = ORU_SUCCESS;
    if (record_of == nullptr || u->first_pos == nullptr || u->places == nullptr || stamps == nullptr) {
        printf("Failed to allocate execution table check\n");
        ret = ORU_RESOURCE_FAILURE;
    }
    uint64_t names = 0;
    if (ret == ORU_SUCCESS) {
        for_each_record(model, [&](const oru_op_layer_offline *rec) {
            record_of[rec->layer_index] = rec;  // distinct and in range: checked with the records
            const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, rec->layer_index);
            if (io != nullptr) {
                names += static_cast<uint64_t>(io->input_count) + io->output_count;
            }
            return ORU_SUCCESS;
        });
        for (uint32_t l = 0; l < layer_num; ++l) {
            u->first_pos[l] = kNeverRuns;
        }
        for (uint32_t i = exec->layer_num; i > 0; --i) {
            u->first_pos[exec->layer_id[i - 1]] = i - 1;  // in range: checked with the table
        }
        ret = place_tensors(model, u->places, total);
    }
    // Room for one use past the most judged (a layer's uses are appended whole).
    const uint64_t room = names < kMostJudgedUses + 1 ? names : kMostJudgedUses + 1;
    if (ret == ORU_SUCCESS) {
        u->acc = static_cast<Access *>(calloc(room == 0 ? 1 : room, sizeof(Access)));
        if (u->acc == nullptr) {
            printf("Failed to allocate execution table check\n");
            ret = ORU_RESOURCE_FAILURE;
        }
    }
    OpMasks masks;
    const oru_tensor_offline **by_id = ret == ORU_SUCCESS ? descriptors_by_number(model) : nullptr;
    if (ret == ORU_SUCCESS && by_id == nullptr) {
        ret = ORU_RESOURCE_FAILURE;
    }
    if (ret == ORU_SUCCESS) {
        // In running order (a read is reported at the first entry it fails),
        // then the layers the table never runs.
        for (uint32_t i = 0; i < exec->layer_num + layer_num && u->n <= kMostJudgedUses; ++i) {
            const uint32_t l = i < exec->layer_num ? static_cast<uint32_t>(exec->layer_id[i]) : i - exec->layer_num;
            const oru_op_layer_offline *rec = record_of[l];
            const bool first = i < exec->layer_num ? u->first_pos[l] == i : u->first_pos[l] == kNeverRuns;
            if (rec == nullptr || !first) {
                continue;
            }
            add_accesses(model, rec, u->first_pos[l], u->places, by_id, total, stamps, static_cast<uint32_t>(room),
                         u->acc, &u->n, &masks);
        }
        // The bound keeps the check's memory and time in proportion to a
        // model of bounded size.
        if (u->n > kMostJudgedUses) {
            printf("Model layers name more than %u tensors (each layer's counted once), more than the execution "
                   "order check judges\n",
                   kMostJudgedUses);
            ret = ORU_INVALID_MODEL;
        }
    }
    free(by_id);
    free(stamps);
    free(record_of);
    if (ret != ORU_SUCCESS) {
        free_uses(u);
    }
    return ret;
}

}  // namespace exec_order

ORU_RESULT validate_exec_table_writes(const oru_model_info *model)
{
    using namespace exec_order;
    ORU_RESULT ret = check_named_types(model, model->offline_tensor_list.count);
    if (ret == ORU_SUCCESS) {
        ret = check_written_layouts(model);
    }
    Uses u;
    if (ret == ORU_SUCCESS) {
        ret = gather_uses(model, &u);
    }
    if (ret == ORU_SUCCESS) {
        ret = check_accelerator_port_relocations(model, u.total);
    }
    if (ret == ORU_SUCCESS) {
        ret = check_word_patches(model, u);
    }
    SpaceIndex index;
    if (ret == ORU_SUCCESS) {
        ret = check_input_writes(u.acc, u.n);
    }
    if (ret == ORU_SUCCESS) {
        ret = check_incremental_outputs(u.acc, u.n);
    }
    if (ret == ORU_SUCCESS) {
        ret = check_carried_outputs(u.acc, u.n);
    }
    if (ret == ORU_SUCCESS) {
        ret = build_index(u.acc, u.n, &index);
    }
    if (ret == ORU_SUCCESS) {
        ret = check_model_outputs(model, u.acc, u.n, u.total, index);
    }
    if (ret == ORU_SUCCESS) {
        ret = check_reads(u.acc, u.n, index);
    }
    if (ret == ORU_SUCCESS) {
        ret = check_kept_states(model, u);
    }
    free_index(&index);
    free_uses(&u);
    return ret;
}

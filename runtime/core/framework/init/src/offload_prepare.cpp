// Offload preparation: what init, the memory plan, apply, a new scratch buffer
// and deinit ask of the offload adaptor for a model that uses the accelerator.
// A model that does not (instance flag 0x8 clear) passes every step untouched.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include "oru_offload_prep.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "exec_order.h"
#include "oru_adaptor.h"
#include "oru_adaptor_paths.h"
#include "oru_handle.h"
#include "oru_event.h"
#include "oru_hw_layer.h"
#include "oru_log.h"
#include "oru_mem_buffer.h"
#include "oru_mem_plan.h"
#include "oru_model_parser.h"

namespace {

bool uses_mla(const brell_ctx_t *ctx)
{
    return ctx != nullptr && (ctx->flags & BRELL_FLAG_USES_MLA) != 0;
}

// An accelerator layer: prepared by the adaptor (flag 0x80), not a NO_OP.
bool is_accelerator_layer(const oru_op_layer *layer)
{
    return layer != nullptr && oru_layer_is_offloaded(layer->flags, layer->type);
}

// A layer the adaptor runs as itself or as the head of a linked group.
bool is_adaptor_run(const oru_op_layer *layer)
{
    return layer != nullptr &&
           (layer->flags & (ORU_LAYER_FLAG_ADAPTOR_EXEC | ORU_LAYER_FLAG_SKIPPABLE)) == ORU_LAYER_FLAG_ADAPTOR_EXEC;
}

int32_t layer_count(const brell_ctx_t *ctx)
{
    return ctx->layers == nullptr ? 0 : ctx->layers->count;
}

oru_op_layer *layer_at(const brell_ctx_t *ctx, int32_t i)
{
    return ctx->layers->layers[i];
}

uint32_t check_force_output_writeback(const brell_ctx_t *ctx)
{
    return (ctx->flags & BRELL_FLAG_FORCE_OUTPUT_WRITE_BACK) != 0 ? 1u : 0u;
}

ORU_RESULT validate_oru_memory_sections(brell_ctx_t *ctx)
{
    struct Area {
        void *addr;
        uint32_t size;
        const char *what;
    };
    const Area areas[] = {
        {get_oru_mem_buffer_addr(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH),
         get_oru_mem_buffer_size(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH), "Scratch memory validation error\n"},
        {get_oru_mem_buffer_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT),
         get_oru_mem_buffer_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT), "Persistent memory validation error\n"},
        {ctx->oru_model.tensor_data_start, ctx->oru_model.tensor_data_size, "Tensor data memory validation error\n"},
    };
    for (const Area &a : areas) {
        // A buffer the plan does not use has nothing the accelerator reads.
        if (a.addr == nullptr || a.size == 0) {
            continue;
        }
        const ORU_RESULT ret = oru_adaptor_offload_manager_validate_memory(a.addr, a.size);
        ORU_ENSURE(ret == ORU_SUCCESS, ret, "%s", a.what);
    }
    // The memory this instance's accelerator jobs may touch (with the I/O
    // buffers of each run and what the HAL carves for its nodes). They write
    // the scratch buffer (its tensors and the HAL's process scratch) and the
    // persistent tensors, each at the size the plan gives it, and only read
    // the model buffer (its constant data and node configurations; the cores
    // fetch whole units, which may reach past a section's last byte) and the
    // instance's copy of the node configurations. The runtime's own records in
    // the persistent buffer (its context, layers, tensor lists, the adaptor's
    // static memory) are registered nowhere.
    const uint32_t kRead = ADAPTOR_BUFFER_READ_ONLY;
    const uint32_t persistent_tensors =
        get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, ORU_PERSISTENT_MEM_SECTION_PERSISTENT_TENSOR);
    const struct {
        uint32_t type;
        const void *addr;
        uint64_t size;
    } regions[] = {
        {ORU_MEM_BUFFER_TYPE_SCRATCH, get_oru_mem_buffer_addr(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH),
         get_oru_mem_buffer_size(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH)},
        // The section's size is aligned to 64 bytes in the plan.
        {ORU_MEM_BUFFER_TYPE_PERSISTENT,
         get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, ORU_PERSISTENT_MEM_SECTION_PERSISTENT_TENSOR),
         (static_cast<uint64_t>(persistent_tensors) + 63) / 64 * 64},
        {ORU_MEM_BUFFER_TYPE_PERSISTENT | kRead,
         get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, ORU_PERSISTENT_MEM_SECTION_DUPLICATED_HW_CFG),
         get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, ORU_PERSISTENT_MEM_SECTION_DUPLICATED_HW_CFG)},
        {ORU_MEM_BUFFER_TYPE_MODEL | kRead, get_oru_mem_buffer_addr(ctx, ORU_MEM_BUFFER_TYPE_MODEL),
         get_oru_mem_buffer_size(ctx, ORU_MEM_BUFFER_TYPE_MODEL)},
    };
    for (uint32_t type = 0; type < ORU_MEM_BUFFER_TYPE_NUM; ++type) {
        oru_adaptor_offload_manager_release_client_buffers(&ctx->adaptor_handle, type);
    }
    for (const auto &r : regions) {
        if (r.addr == nullptr || r.size == 0) {
            continue;
        }
        const ORU_RESULT ret = oru_adaptor_offload_manager_register_client_buffer(&ctx->adaptor_handle, r.type,
                                                                                 const_cast<void *>(r.addr), r.size);
        if (ret != ORU_SUCCESS) {
            return ret;
        }
    }
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_ctx_prepare(brell_ctx_t *ctx)
{
    adaptor_ctx_t *handle = &ctx->adaptor_handle;
    adaptor_ctx_set_cfg_t cfg = {ADAPTOR_SET_HANDLE_OPTION_EVENT_CFG, &ctx->event_cfg};
    ORU_RESULT ret = oru_adaptor_set_handle(handle, &cfg);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to set adaptor event cfg\n");
    adaptor_buffer_mem_types_t types;
    types.scratch_mem_type = static_cast<ORU_MEM_TYPE>(get_oru_mem_buffer_mem_type(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH));
    types.persistent_mem_type =
        static_cast<ORU_MEM_TYPE>(get_oru_mem_buffer_mem_type(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT));
    types.model_mem_type = static_cast<ORU_MEM_TYPE>(get_oru_mem_buffer_mem_type(ctx, ORU_MEM_BUFFER_TYPE_MODEL));
    cfg = {ADAPTOR_SET_HANDLE_OPTION_BUFFER_MEM_TYPE, &types};
    ret = oru_adaptor_set_handle(handle, &cfg);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    const uint32_t static_size =
        get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, ORU_PERSISTENT_MEM_SECTION_ADAPTOR_STATIC_MEM);
    if (static_size != 0) {
        ret = oru_adaptor_set_memory(handle,
                                     get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT,
                                                              ORU_PERSISTENT_MEM_SECTION_ADAPTOR_STATIC_MEM),
                                     static_size);
        if (ret != ORU_SUCCESS) {
            return ret;
        }
    }
    ORU_ENSURE(oru_adaptor_init_hal_client(handle) == ORU_SUCCESS, ORU_FAIL, "fail to init hal ctx memory\n");
    return ORU_SUCCESS;
}

ORU_RESULT flush_constant_data(brell_ctx_t *ctx)
{
    const oru_model_header *header = ctx->oru_model.oru_header;
    ORU_ENSURE(header != nullptr, ORU_FAIL, "Model header is NULL\n");
    if (header->kesu_version == 0 || ctx->oru_model.tensor_data_start == nullptr ||
        ctx->oru_model.tensor_data_size == 0) {
        return ORU_SUCCESS;
    }
    return oru_adaptor_offload_manager_cache_op(ctx->oru_model.tensor_data_start, ctx->oru_model.tensor_data_size,
                                                true, false, false);
}

ORU_RESULT init_offloaded_layers_impl(brell_ctx_t *ctx)
{
    void *scratch = get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH, ORU_SCRATCH_MEM_SECTION_ADAPTOR_TENSOR);
    for (int32_t i = 0; i < layer_count(ctx); ++i) {
        oru_op_layer *layer = layer_at(ctx, i);
        if (!is_accelerator_layer(layer)) {
            continue;
        }
        const ORU_RESULT ret = oru_adaptor_init_layer(&ctx->adaptor_handle, layer, scratch);
        if (ret != ORU_SUCCESS) {
            printf("Failed to complete init for layer %u\n", static_cast<unsigned>(i));
            printf("failed to initialize offloaded layers\n");
            return ORU_FAIL;
        }
    }
    return ORU_SUCCESS;
}

bool is_skippable_op(const oru_op_layer *layer)
{
    return layer != nullptr && layer->type == ORU_LAYER_TYPE_NO_OP &&
           (layer->flags & ORU_LAYER_FLAG_NO_OP_SKIPPABLE) != 0;
}

// Linking of consecutive accelerator layers into one job is off for the
// whole instance: the no-linking flag, or layer dumps (each layer then runs as
// its own job so that its output can be delivered).
bool linking_disabled(const brell_ctx_t *ctx)
{
    return (ctx->flags & BRELL_FLAG_NO_LAYER_LINKING) != 0 || (ctx->event_cfg.flags & ORU_EVENT_FLAG_LAYER_DUMP) != 0;
}

bool is_layer_linkable(const brell_ctx_t *ctx, const oru_op_layer *prev, const oru_op_layer *cur)
{
    if (prev == nullptr || cur == nullptr || (prev->flags & ORU_LAYER_FLAG_ADAPTOR_EXEC) == 0 ||
        (cur->flags & ORU_LAYER_FLAG_ADAPTOR_EXEC) == 0) {
        return false;
    }
    if (prev->type == ORU_LAYER_TYPE_HW_JOB) {
        const auto *rec = reinterpret_cast<const oru_op_layer_hw_offline *>(prev->offline_layer_ptr);
        if (rec == nullptr || oru_op_layer_hw_offline_get_link_type(rec) == FLAG_HW_NOT_LINKABLE) {
            return false;
        }
    }
    return !linking_disabled(ctx);
}

// The reads and writes of the running layers as the execution-order check
// places them, for the linking's view rule: each sorted by place, with the
// longest, so that those touching a range are found by a search.
struct LinkFacts {
    exec_order::Uses uses;
    bool known = false;
    std::vector<uint32_t> reads, writes;  // indices into uses.acc
    uint64_t longest_read = 0, longest_write = 0;
};

bool place_before(const exec_order::Place &a, const exec_order::Place &b)
{
    if (a.space != b.space) {
        return a.space < b.space;
    }
    return a.id != b.id ? a.id < b.id : a.lo < b.lo;
}

void gather_link_facts(const brell_ctx_t *ctx, LinkFacts *f)
{
    f->known = exec_order::gather_uses(&ctx->oru_model, &f->uses) == ORU_SUCCESS;
    if (!f->known) {
        return;
    }
    for (uint32_t i = 0; i < f->uses.n; ++i) {
        const exec_order::Access &a = f->uses.acc[i];
        if (exec_order::never_runs(a) || a.place.space == exec_order::kSpaceNone) {
            continue;
        }
        (a.write ? f->writes : f->reads).push_back(i);
        uint64_t &longest = a.write ? f->longest_write : f->longest_read;
        longest = std::max(longest, a.place.hi - a.place.lo);
        // A carried output (a framer's history, a window) is read as well:
        // the layer keeps what the execution before left there.
        if (a.write && a.carried) {
            f->reads.push_back(i);
            f->longest_read = std::max(f->longest_read, a.place.hi - a.place.lo);
        }
    }
    const exec_order::Access *acc = f->uses.acc;
    const auto by_place = [acc](uint32_t x, uint32_t y) { return place_before(acc[x].place, acc[y].place); };
    std::sort(f->reads.begin(), f->reads.end(), by_place);
    std::sort(f->writes.begin(), f->writes.end(), by_place);
}

// Calls fn(access) for each access of `list` (sorted by place, none longer
// than `longest`) whose bytes meet [lo, hi) of `where`'s space.
template <typename Fn>
void for_each_touching(const LinkFacts &f, const std::vector<uint32_t> &list, uint64_t longest,
                       const exec_order::Place &where, uint64_t lo, uint64_t hi, Fn fn)
{
    const exec_order::Place from = {where.space, where.id, lo - std::min(lo, longest), 0};
    auto it = std::lower_bound(list.begin(), list.end(), from, [&f](uint32_t x, const exec_order::Place &p) {
        return place_before(f.uses.acc[x].place, p);
    });
    for (; it != list.end(); ++it) {
        const exec_order::Access &a = f.uses.acc[*it];
        if (!exec_order::same_space(a.place, where) || a.place.lo >= hi) {
            break;
        }
        if (a.place.hi > lo) {
            fn(a);
        }
    }
}

// Whether entry `at` lies after `from` and before `to` in running order,
// the table's end wrapping round to its start (a read at or before `from`
// reads what the execution before left).
bool runs_between(uint32_t from, uint32_t at, uint32_t to)
{
    return from < to ? (from < at && at < to) : (at > from || at < to);
}

// Whether a layer other than `prev`, or `cur` from its second input on,
// reads bytes of prev's first output through another descriptor (a view of
// those bytes) while prev is the last layer to write them before the read.
// Linked, the pair may never store that output (the adaptor keeps it only
// for the readers of the output's own descriptor): such a reader would find
// what the buffer held before. A read of bytes another layer wrote after
// prev (a place used again) reads that layer's bytes. Judged on the places,
// running order and writes of the execution-order check; where it could
// not gather them, every read of those bytes counts.
bool output_read_through_a_view(const LinkFacts &f, const oru_op_layer *prev, const oru_op_layer *cur)
{
    if (oru_adaptor_output_read_elsewhere(prev, cur)) {
        return false;  // the pair stores the output for its other readers
    }
    const oru_tensor *out = prev->output_tensors[0];
    if (!f.known) {
        return true;
    }
    const uint32_t id = out->offline_tensor->index;
    const uint32_t pp = f.uses.first_pos[prev->layer_index];
    if (id >= f.uses.total || pp == exec_order::kNeverRuns) {
        return false;
    }
    const exec_order::Place &x = f.uses.places[id];
    if (x.space == exec_order::kSpaceNone || x.hi <= x.lo) {
        return false;
    }
    const oru_tensor *cur_first = cur->input_count > 0 && cur->input_tensors != nullptr ? cur->input_tensors[0]
                                                                                         : nullptr;
    const int32_t cur_first_id =
        cur_first != nullptr && cur_first->offline_tensor != nullptr ? cur_first->offline_tensor->index : -1;
    bool found = false;
    for_each_touching(f, f.reads, f.longest_read, x, x.lo, x.hi, [&](const exec_order::Access &r) {
        if (found || r.tensor == static_cast<int32_t>(id) || r.layer == prev->layer_index ||
            (r.layer == cur->layer_index && r.tensor == cur_first_id)) {
            return;
        }
        // The bytes of the output it reads, and the writes of them that run
        // after prev and before the reader: together they must hold them all.
        const uint64_t lo = std::max(r.place.lo, x.lo), hi = std::min(r.place.hi, x.hi);
        std::vector<std::pair<uint64_t, uint64_t>> later;
        for_each_touching(f, f.writes, f.longest_write, x, lo, hi, [&](const exec_order::Access &w) {
            if (w.layer != prev->layer_index && runs_between(pp, w.pos, r.pos)) {
                later.emplace_back(std::max(w.place.lo, lo), std::min(w.place.hi, hi));
            }
        });
        std::sort(later.begin(), later.end());
        uint64_t held = lo;
        for (const auto &span : later) {
            if (span.first > held) {
                break;
            }
            held = std::max(held, span.second);
        }
        found = held < hi;
    });
    return found;
}

bool has_first_output(const oru_op_layer *l)
{
    return l->output_count > 0 && l->output_tensors != nullptr && l->output_tensors[0] != nullptr &&
           l->output_tensors[0]->data != nullptr && l->output_tensors[0]->offline_tensor != nullptr;
}

ORU_RESULT link_layers(brell_ctx_t *ctx)
{
    const oru_section_exec_table *table = ctx->oru_model.oru_exec_table;
    ORU_ENSURE(table != nullptr && ctx->layers != nullptr, ORU_FAIL, "Invalid execution table for layer linking\n");
    if (linking_disabled(ctx)) {
        return ORU_SUCCESS;  // no pair is linkable: the view reads are not needed
    }
    LinkFacts views;
    gather_link_facts(ctx, &views);
    oru_op_layer *prev = nullptr;
    for (uint32_t k = 0; k < table->layer_num; ++k) {
        const int32_t index = table->layer_id[k];
        if (index < 0 || index >= layer_count(ctx)) {
            continue;
        }
        oru_op_layer *cur = layer_at(ctx, index);
        if (cur == nullptr) {
            continue;
        }
        if (is_layer_linkable(ctx, prev, cur)) {
            if (has_first_output(prev) && output_read_through_a_view(views, prev, cur)) {
                printf("Layer %u is not linked to layer %u: its output is also read through a view of its bytes\n",
                       static_cast<unsigned>(prev->layer_index), static_cast<unsigned>(cur->layer_index));
            } else {
                oru_adaptor_link_layers(&ctx->adaptor_handle, prev, cur);
            }
        }
        if (!is_skippable_op(cur)) {
            prev = cur;
        }
    }
    exec_order::free_uses(&views.uses);
    return ORU_SUCCESS;
}

// A legacy layer that starts or continues a scratch-buffer session leaves its
// output on the core for the next layer of the session, which must therefore
// run in the same job: linked to it. A session the linking broke up (a layer
// on the host in between, a pair the HAL would not link) is refused here,
// before anything runs on the data it would lose.
ORU_RESULT check_sessions_linked(brell_ctx_t *ctx)
{
    if (ctx->is_new_path || (ctx->adaptor_handle.ctx_common.flags & ADAPTOR_FLAG_UBUF_DISABLED) != 0) {
        return ORU_SUCCESS;
    }
    const oru_section_exec_table *table = ctx->oru_model.oru_exec_table;
    if (table == nullptr || ctx->layers == nullptr) {
        return ORU_SUCCESS;
    }
    constexpr uint32_t kContinues = ORU_LAYER_FLAG_UBUF_SESSION_1 | ORU_LAYER_FLAG_UBUF_SESSION_2;
    const oru_op_layer *open = nullptr;
    for (uint32_t k = 0; k < table->layer_num; ++k) {
        const int32_t index = table->layer_id[k];
        if (index < 0 || index >= layer_count(ctx)) {
            continue;
        }
        const oru_op_layer *cur = layer_at(ctx, index);
        if (cur == nullptr || is_skippable_op(cur)) {
            continue;
        }
        ORU_ENSURE(open == nullptr || (cur->flags & ORU_LAYER_FLAG_SKIPPABLE) != 0, ORU_FAIL,
                   "Layer %u keeps its output in a scratch-buffer session but layer %u does not run in its job\n",
                   static_cast<unsigned>(open->layer_index), static_cast<unsigned>(cur->layer_index));
        open = is_accelerator_layer(cur) && (cur->flags & kContinues) != 0 ? cur : nullptr;
    }
    ORU_ENSURE(open == nullptr, ORU_FAIL, "Layer %u keeps its output in a scratch-buffer session that no layer ends\n",
               static_cast<unsigned>(open->layer_index));
    return ORU_SUCCESS;
}

ORU_RESULT evaluate_and_vote_new(brell_ctx_t *ctx)
{
    if (ctx->layers == nullptr) {
        printf("Invalid brell_ctx or layer list, ");
        printf("Failed to commit kesu cycles and bw\n");
        return ORU_FAIL;
    }
    uint64_t total = 0;
    for (int32_t i = 0; i < layer_count(ctx); ++i) {
        oru_op_layer *layer = layer_at(ctx, i);
        if (!is_accelerator_layer(layer)) {
            continue;
        }
        uint64_t bytes = 0;
        if (oru_adaptor_evaluate_layer_bw_new(&ctx->adaptor_handle, layer, &bytes) != ORU_SUCCESS) {
            printf("Failed to evaluate bw for layer %u\n", static_cast<unsigned>(i));
            printf("Failed to commit kesu cycles and bw\n");
            return ORU_FAIL;
        }
        total += bytes;
    }
    const ORU_RESULT ret = oru_adaptor_offload_manager_commit_cycles_bw_new(
        &ctx->adaptor_handle, total, brell_get_voting_cycles(ctx),
        oru_model_parser_get_section_size(ctx->oru_parser, ORU_SECTION_TYPE_VOTING_CYCLES));
    if (ret != ORU_SUCCESS) {
        printf("Failed to set kesu bw and core clock data for offline voting\n");
        printf("Failed to commit kesu cycles and bw\n");
        return ORU_FAIL;
    }
    return ORU_SUCCESS;
}

// The four vote steps of the legacy path; any failure prints the summary.
ORU_RESULT evaluate_and_vote_legacy(brell_ctx_t *ctx)
{
    constexpr const char *kSummary = "Failed to evaluate kesu cycles and bw\n";
    if (ctx->layers == nullptr) {
        printf("Invalid brell_ctx or layer list, ");
        printf("%s", kSummary);
        return ORU_FAIL;
    }
    adaptor_ctx_t *handle = &ctx->adaptor_handle;
    for (int32_t i = 0; i < layer_count(ctx); ++i) {
        oru_op_layer *layer = layer_at(ctx, i);
        if (is_accelerator_layer(layer) && oru_adaptor_evaluate_layer_bw_legacy(handle, layer) != ORU_SUCCESS) {
            printf("Failed to evaluate bw for layer %u\n", static_cast<unsigned>(i));
            printf("%s", kSummary);
            return ORU_FAIL;
        }
    }
    if (oru_adaptor_offload_manager_get_current_bus_utilization_legacy(handle) != ORU_SUCCESS) {
        printf("Failed to get current kesu bus utilization from driver\n");
        printf("%s", kSummary);
        return ORU_FAIL;
    }
    for (int32_t i = 0; i < layer_count(ctx); ++i) {
        oru_op_layer *layer = layer_at(ctx, i);
        if (is_accelerator_layer(layer) && oru_adaptor_evaluate_layer_cycles_legacy(handle, layer) != ORU_SUCCESS) {
            printf("Failed to evaluate cycles for layer %u\n", static_cast<unsigned>(i));
            printf("%s", kSummary);
            return ORU_FAIL;
        }
    }
    if (oru_adaptor_offload_manager_commit_cycles_bw_legacy(handle) != ORU_SUCCESS) {
        printf("Failed to set kesu bw and core clock data for offline voting\n");
        printf("%s", kSummary);
        return ORU_FAIL;
    }
    return ORU_SUCCESS;
}

// Cache-flag optimisation of every adaptor-run chain through one heap scratch
// block of the largest size any of them needs.
ORU_RESULT optimize_cache(brell_ctx_t *ctx)
{
    adaptor_ctx_t *handle = &ctx->adaptor_handle;
    uint32_t largest = 0;
    for (int32_t i = 0; i < layer_count(ctx); ++i) {
        oru_op_layer *layer = layer_at(ctx, i);
        if (!is_adaptor_run(layer)) {
            continue;
        }
        uint32_t size = 0;
        const ORU_RESULT ret = oru_adaptor_get_layer_cache_scratch_size_legacy(handle, layer, &size);
        if (ret != ORU_SUCCESS) {
            return ret;
        }
        largest = size > largest ? size : largest;
    }
    if (largest == 0) {
        return ORU_SUCCESS;
    }
    void *scratch = malloc(largest);
    ORU_ENSURE(scratch != nullptr, ORU_FAIL, "Failed to allocate memory for cache scratch\n");
    ORU_RESULT ret = ORU_SUCCESS;
    for (int32_t i = 0; i < layer_count(ctx) && ret == ORU_SUCCESS; ++i) {
        oru_op_layer *layer = layer_at(ctx, i);
        if (!is_adaptor_run(layer)) {
            continue;
        }
        ret = oru_adaptor_layer_cache_size_calc_legacy(handle, layer, largest, scratch);
        if (ret != ORU_SUCCESS) {
            printf("Fail to update layers cache for layer %u\n", static_cast<unsigned>(i));
        }
    }
    free(scratch);
    return ret;
}

// Every adaptor-run layer's jobs; any failure fails.
ORU_RESULT set_jobs(brell_ctx_t *ctx)
{
    for (int32_t i = 0; i < layer_count(ctx); ++i) {
        oru_op_layer *layer = layer_at(ctx, i);
        if (!is_adaptor_run(layer)) {
            continue;
        }
        if (oru_adaptor_set_jobs(&ctx->adaptor_handle, layer) != ORU_SUCCESS) {
            printf("Failed to set job for layer %u\n", static_cast<unsigned>(i));
            printf("Failed setting jobs\n");
            return ORU_FAIL;
        }
    }
    return ORU_SUCCESS;
}

// Steps 2 to 6 of both paths' preparation.
ORU_RESULT prepare_common(brell_ctx_t *ctx)
{
    ORU_RESULT ret = validate_oru_memory_sections(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "failed to validate memory sections\n");
    // Layers that run as jobs of their own keep nothing in a core's unified
    // buffer from one job to the next: another client's job may run on the
    // core in between and clear or overwrite it. Their intermediates go
    // through memory instead (the HAL client and the legacy translation read
    // this before any layer is initialised).
    if (linking_disabled(ctx)) {
        ret = oru_adaptor_disable_ubuf(&ctx->adaptor_handle);
        ORU_ENSURE(ret == ORU_SUCCESS, ret, "failed to keep unlinked layers off the unified buffer\n");
    }
    ORU_ENSURE(oru_adaptor_ctx_prepare(ctx) == ORU_SUCCESS, ORU_FAIL,
               "Failed at preparing adaptor handle, including mem types and event cfg settings\n");
    ret = flush_constant_data(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "failed to flush constant weights\n");
    ret = init_offloaded_layers_impl(ctx);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    link_layers(ctx);
    return check_sessions_linked(ctx);
}

ORU_RESULT commit_jobs(brell_ctx_t *ctx)
{
    ORU_RESULT ret = set_jobs(ctx);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    if (oru_adaptor_offload_manager_commit(&ctx->adaptor_handle) != ORU_SUCCESS) {
        printf("Failed to commit jobs for derva - closing driver handle\n");
        oru_adaptor_offload_manager_deinit(&ctx->adaptor_handle);
        return ORU_FAIL;
    }
    return ORU_SUCCESS;
}

ORU_RESULT rebind_layers(brell_ctx_t *ctx)
{
    ORU_RESULT ret = validate_oru_memory_sections(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "failed to validate memory sections\n");
    for (int32_t i = 0; i < layer_count(ctx); ++i) {
        oru_op_layer *layer = layer_at(ctx, i);
        if (!is_accelerator_layer(layer)) {
            continue;
        }
        ret = oru_adaptor_update_io_buffer(&ctx->adaptor_handle, layer);
        if (ret != ORU_SUCCESS) {
            printf("Failed to complete init for layer %u\n", static_cast<unsigned>(i));
            return ret;
        }
    }
    return ORU_SUCCESS;
}

}  // namespace

ORU_RESULT initialize_adaptor_ctx(brell_ctx_t *ctx)
{
    if (!uses_mla(ctx)) {
        return ORU_SUCCESS;
    }
    adaptor_ctx_init_cfg_t cfg = {0, nullptr};
    if ((ctx->flags & BRELL_FLAG_ALLOC_COPROC) != 0) {
        cfg.flags |= ADAPTOR_INIT_CFG_ALLOCATE_COPROC;
    }
    if ((ctx->flags & BRELL_FLAG_NO_ASYNC) != 0) {
        cfg.flags |= ADAPTOR_INIT_CFG_DISABLE_ASYNC;
    }
    if ((ctx->status_flags & BRELL_STATUS_LPI_CLIENT) != 0) {
        cfg.flags |= ADAPTOR_INIT_CFG_IS_LPI_CLIENT;
    }
    if (check_force_output_writeback(ctx) != 0) {
        cfg.flags |= ADAPTOR_INIT_CFG_FORCE_OUTPUT_WRITEBACK;
    }
    if (ctx->is_new_path) {
        cfg.flags |= ADAPTOR_INIT_CFG_IS_NEW_PATH;
    }
    const ORU_RESULT init_ret = oru_adaptor_handle_init(&ctx->adaptor_handle, &cfg);
    const oru_model_header *header = ctx->oru_model.oru_header;
    ORU_ENSURE(header != nullptr, ORU_INVALID_MODEL, "Model header is NULL\n");
    if (init_ret != ORU_SUCCESS) {
        printf("failed to set kesu context\n");
        return init_ret;
    }
    oru_mla_affinity_t affinity = {0, ORU_MLA_AFFINITY_SOFT};
    uint32_t major = 0;
    uint32_t minor = 0;
    get_compiler_version(header, &major, &minor);
    if (major == 5 && minor <= 5) {
        if ((ctx->flags & BRELL_FLAG_ADAPTOR_LAYERS) != 0) {
            uint32_t count = 0;
            ORU_RESULT ret =
                oru_adaptor_offload_manager_get_property(&ctx->adaptor_handle, OFFLOAD_PROPERTY_CORE_COUNT, &count);
            if (ret != ORU_SUCCESS) {
                printf("Cannot get number of cores\n");
                printf("failed to set kesu context\n");
                return ret;
            }
            bool found = false;
            for (uint32_t core = 0; core < count && !found; ++core) {
                oru_mla_core_info_ext_t info = {};
                info.id = core;
                if (oru_adaptor_offload_manager_get_property(&ctx->adaptor_handle, OFFLOAD_PROPERTY_CORE_INFO,
                                                             &info) != ORU_SUCCESS) {
                    printf("Cannot get core info\n");
                    break;
                }
                if (info.mac_count == 1024) {
                    affinity = {1u << core, ORU_MLA_AFFINITY_HARD};
                    found = true;
                }
            }
            if (!found) {
                printf("Big Core not available\n");
                printf("failed to set kesu context\n");
                return ORU_FAIL;
            }
        }
    } else if (ctx->oru_model.platform_info == nullptr) {
        // The adaptor handle's own result decides (success here).
        return init_ret;
    } else {
        affinity = ctx->default_affinity;
    }
    const ORU_RESULT ret = oru_adaptor_set_mla_affinity(&ctx->adaptor_handle, &affinity);
    if (ret != ORU_SUCCESS) {
        printf(" Failed to set default affinity\n");
        printf("failed to set kesu context\n");
    }
    return ret;
}

ORU_RESULT deinit_adaptor_ctx(brell_ctx_t *ctx)
{
    if (ctx == nullptr) {
        return ORU_SUCCESS;
    }
    if (uses_mla(ctx)) {
        // Releasing a layer gives the model's node configurations back their
        // own bits where this instance's linking edited them.
        const model_nodes_lock lock;
        if (!lock.held) {
            printf("Failed to lock the model's node configurations\n");
        }
        for (int32_t i = 0; i < layer_count(ctx); ++i) {
            oru_op_layer *layer = layer_at(ctx, i);
            if (layer != nullptr && (layer->flags & ORU_LAYER_FLAG_ADAPTOR_EXEC) != 0) {
                oru_adaptor_deinit_layer(&ctx->adaptor_handle, layer);
            }
        }
        oru_adaptor_deinit_hal_client(&ctx->adaptor_handle);
        oru_adaptor_offload_manager_release_client_buffers(&ctx->adaptor_handle, ADAPTOR_BUFFER_TYPE_ALL);
        oru_adaptor_handle_deinit(&ctx->adaptor_handle);
    }
    ctx->layers = nullptr;
    return ORU_SUCCESS;
}

void release_offloaded_layers(brell_ctx_t *ctx)
{
    if (ctx == nullptr || !uses_mla(ctx)) {
        return;
    }
    for (int32_t i = 0; i < layer_count(ctx); ++i) {
        oru_op_layer *layer = layer_at(ctx, i);
        if (layer != nullptr && (layer->flags & ORU_LAYER_FLAG_ADAPTOR_EXEC) != 0) {
            oru_adaptor_deinit_layer(&ctx->adaptor_handle, layer);
        }
    }
}

ORU_RESULT get_adaptor_memory_req_new(brell_ctx_t *ctx)
{
    if (!uses_mla(ctx)) {
        return ORU_SUCCESS;
    }
    // The first failing layer decides the result; later steps still run so
    // that every failure is reported.
    ORU_RESULT first = ORU_SUCCESS;
    for (int32_t i = 0; i < layer_count(ctx); ++i) {
        oru_op_layer *layer = layer_at(ctx, i);
        if (!is_accelerator_layer(layer)) {
            continue;
        }
        const ORU_RESULT ret = oru_adaptor_layer_preinit_new(&ctx->adaptor_handle, layer);
        if (ret != ORU_SUCCESS) {
            printf("fail to get hal memory req\n");
            first = ret;
            break;
        }
    }
    ORU_RESULT ret = oru_adaptor_preinit_finalize_new(&ctx->adaptor_handle);
    if (ret != ORU_SUCCESS) {
        printf("Fail to finalize preinit\n");
        return first != ORU_SUCCESS ? first : ret;
    }
    adaptor_mem_req_t req = {0, 0};
    ret = oru_adaptor_preinit_get_memory_req_new(&ctx->adaptor_handle, &req);
    if (ret != ORU_SUCCESS) {
        printf("Fail to retrieve adaptor mem req\n");
        return first != ORU_SUCCESS ? first : ret;
    }
    ORU_ENSURE(req.alignment <= UINT16_MAX, ORU_FAIL, "Adaptor memory alignment %u is too large\n", req.alignment);
    oru_mem_config_t *cfg = &ctx->mem_cfg;
    cfg->persistent_mem_section_size[ORU_PERSISTENT_MEM_SECTION_ADAPTOR_STATIC_MEM] = req.size;
    cfg->persistent_start_alignment[ORU_PERSISTENT_MEM_SECTION_ADAPTOR_STATIC_MEM] =
        static_cast<uint16_t>(req.alignment == 0 ? 1 : req.alignment);
    cfg->persistent_size_alignment[ORU_PERSISTENT_MEM_SECTION_ADAPTOR_STATIC_MEM] = 1;
    return first;
}

ORU_RESULT get_adaptor_memory_req_legacy(brell_ctx_t *ctx)
{
    if (!uses_mla(ctx)) {
        return ORU_SUCCESS;
    }
    oru_mem_config_t *cfg = &ctx->mem_cfg;
    uint32_t *static_size =
        &cfg->persistent_mem_section_size[ORU_PERSISTENT_MEM_SECTION_ADAPTOR_STATIC_MEM];
    uint32_t *scratch_size = &cfg->scratch_mem_section_size[ORU_SCRATCH_MEM_SECTION_ADAPTOR_TENSOR];
    cfg->scratch_start_alignment[ORU_SCRATCH_MEM_SECTION_ADAPTOR_TENSOR] = 1;
    cfg->scratch_size_alignment[ORU_SCRATCH_MEM_SECTION_ADAPTOR_TENSOR] = 64;
    cfg->persistent_start_alignment[ORU_PERSISTENT_MEM_SECTION_ADAPTOR_STATIC_MEM] = 1;
    cfg->persistent_size_alignment[ORU_PERSISTENT_MEM_SECTION_ADAPTOR_STATIC_MEM] = 1;
    // Sums in 64 bits: a total past the section's 32-bit size is refused.
    uint64_t total_static = 0;
    uint32_t largest_scratch = 0;
    for (int32_t i = 0; i < layer_count(ctx); ++i) {
        oru_op_layer *layer = layer_at(ctx, i);
        if (!is_accelerator_layer(layer)) {
            continue;
        }
        hal_mem_req req = {0, 0};
        const ORU_RESULT ret = oru_adaptor_layer_get_mem_req_legacy(&ctx->adaptor_handle, layer, &req);
        if (ret != ORU_SUCCESS) {
            printf("fail to get hal memory req\n");
            return ret;
        }
        total_static += req.static_size;
        largest_scratch = req.scratch_size > largest_scratch ? req.scratch_size : largest_scratch;
    }
    uint32_t ctx_size = 0;
    const ORU_RESULT ret = oru_adaptor_get_hal_ctx_size_legacy(&ctx->adaptor_handle, &ctx_size);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    total_static += ctx_size;
    ORU_ENSURE(total_static <= UINT32_MAX, ORU_FAIL, "Adaptor static memory of %llu bytes is too large\n",
               static_cast<unsigned long long>(total_static));
    *static_size = static_cast<uint32_t>(total_static);
    *scratch_size = largest_scratch;
    return ORU_SUCCESS;
}

ORU_RESULT offload_prepare_new(brell_ctx_t *ctx)
{
    if (!uses_mla(ctx)) {
        return ORU_SUCCESS;
    }
    ORU_RESULT ret = prepare_common(ctx);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    ret = evaluate_and_vote_new(ctx);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    return commit_jobs(ctx);
}

ORU_RESULT offload_prepare_legacy(brell_ctx_t *ctx)
{
    if (!uses_mla(ctx)) {
        return ORU_SUCCESS;
    }
    ORU_RESULT ret = prepare_common(ctx);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    ret = evaluate_and_vote_legacy(ctx);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    ret = commit_jobs(ctx);
    if (ret != ORU_SUCCESS) {
        return ret;
    }
    if ((ctx->flags & BRELL_FLAG_NO_CACHE_OPT) == 0 && optimize_cache(ctx) != ORU_SUCCESS) {
        // The chains keep their full cache maintenance: slower, still correct.
        printf("Failed cache optimization\n");
    }
    return ORU_SUCCESS;
}

ORU_RESULT oru_kesu_reset_scratch_buffer_new(brell_ctx_t *ctx)
{
    if (!uses_mla(ctx)) {
        return ORU_SUCCESS;
    }
    return rebind_layers(ctx);
}

ORU_RESULT oru_kesu_reset_scratch_buffer_legacy(brell_ctx_t *ctx)
{
    if (!uses_mla(ctx)) {
        return ORU_SUCCESS;
    }
    ORU_RESULT ret = validate_oru_memory_sections(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "failed to validate memory sections\n");
    void *scratch = get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH, ORU_SCRATCH_MEM_SECTION_ADAPTOR_TENSOR);
    for (int32_t i = 0; i < layer_count(ctx); ++i) {
        oru_op_layer *layer = layer_at(ctx, i);
        if (!is_accelerator_layer(layer)) {
            continue;
        }
        ret = oru_adaptor_reinit_layer_legacy(&ctx->adaptor_handle, layer, scratch);
        if (ret != ORU_SUCCESS) {
            printf("Failed to complete init for layer %u\n", static_cast<unsigned>(i));
            return ret;
        }
    }
    return optimize_cache(ctx);
}

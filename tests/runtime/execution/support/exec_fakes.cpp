/*
 * Stands in for the offload adaptor and two operator rows, so runtime tests can script failures
 * and read back what was called. A test sets answers in g_adaptor and the result maps, runs the
 * runtime, then checks g_trace, the counters and the recorded requests. All of this is global
 * state without locking, so a test that skips fake_reset sees leftovers of the previous one.
 * fake_install must come first and be paired with fake_uninstall, because the operator tables are
 * overwritten in place and only the saved copies bring the real rows back.
 */
#include "exec_fakes.h"

#include <cstring>

#include "brell_ctx.h"
#include "oru_adaptor_offload_manager.h"
#include "oru_event.h"
#include "oru_model_parser.h"
#include "oru_offload_prep.h"
#include "oru_op_sizes.h"
#include "oru_op_tables.h"

FakeAdaptor g_adaptor;
std::vector<std::string> g_trace;
std::map<int, std::vector<ORU_RESULT>> g_forward_results;
std::map<int, ORU_RESULT> g_load2_results;
ORU_RESULT g_reset_result = ORU_SUCCESS;

namespace {

// Filled only by fake_install. A second install without an uninstall between would save the test
// rows over the real ones.
oru_op_init_fptr_t saved_init[ORU_LAYER_TYPE_NUM_LAYERS];
oru_op_exec_fptr_t saved_exec[ORU_LAYER_TYPE_NUM_LAYERS];
// Counts forward calls per layer index, and only for layers that have scripted results.
std::map<int, size_t> forward_calls;

std::string layer_tag(const oru_op_layer *layer)
{
    return "L" + std::to_string(layer->layer_index);
}

ORU_RESULT row_load(oru_op_layer *layer)
{
    layer->size = static_cast<int16_t>(oru_op_layer_online_size(layer->offline_layer_ptr, layer->input_count));
    return ORU_SUCCESS;
}

ORU_RESULT row_init(oru_op_layer *)
{
    return ORU_SUCCESS;
}

// The trace entry is written before the result is looked up, so a load2 scripted to fail still
// shows in g_trace.
ORU_RESULT row_load2(oru_op_layer *layer)
{
    g_trace.push_back("load2 " + layer_tag(layer));
    auto it = g_load2_results.find(layer->layer_index);
    return it == g_load2_results.end() ? ORU_SUCCESS : it->second;
}

// The copy happens before the scripted result is chosen, so a forward that answers a failure has
// still written its output.
ORU_RESULT row_forward(oru_op_layer *layer)
{
    g_trace.push_back("fwd " + layer_tag(layer));
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    const oru_tensor *out = oru_op_layer_get_output(layer, 0);
    if (in != nullptr && out != nullptr && in->data != nullptr && out->data != nullptr) {
        // The output tensor sets the byte count, so the input must hold at least as much. memmove
        // keeps the copy correct if the two tensors overlap.
        memmove(out->data, in->data, oru_tensor_offline_get_size_in_bytes(out->offline_tensor));
    }
    auto it = g_forward_results.find(layer->layer_index);
    // An empty result list counts as unlisted; otherwise size() - 1 below would wrap around.
    if (it == g_forward_results.end() || it->second.empty()) {
        return ORU_SUCCESS;
    }
    size_t &n = forward_calls[layer->layer_index];
    // With results {FAIL, SUCCESS}, call 0 takes entry 0, call 1 takes entry 1, and call 2 finds n
    // = 2 not below the size and stays on entry 1.
    const ORU_RESULT r = it->second[n < it->second.size() ? n : it->second.size() - 1];
    ++n;
    return r;
}

ORU_RESULT row_reset(oru_op_layer *layer)
{
    g_trace.push_back("reset " + layer_tag(layer));
    return g_reset_result;
}

}  // namespace

// The type indexes both tables unchecked, so it must be below ORU_LAYER_TYPE_NUM_LAYERS.
void fake_install_row(uint32_t type)
{
    oru_op_init_fptr_table[type] = {row_init, row_load};
    oru_op_exec_fptr_table[type] = {row_forward, row_load2, row_reset};
}

void fake_install()
{
    memcpy(saved_init, oru_op_init_fptr_table, sizeof(saved_init));
    memcpy(saved_exec, oru_op_exec_fptr_table, sizeof(saved_exec));
    // Has to follow the two copies, since it already puts test rows into the tables.
    fake_reset();
}

// Rows a test added for other types through fake_install_row stay in place here; only
// fake_uninstall removes them.
void fake_reset()
{
    fake_install_row(ORU_LAYER_TYPE_RELU);
    fake_install_row(ORU_LAYER_TYPE_NO_OP);
    g_adaptor = FakeAdaptor{};
    g_adaptor.cores[0] = oru_mla_core_info_ext_t{0, 6, 512, 64, 64, 64, 128};
    g_adaptor.cores[1] = oru_mla_core_info_ext_t{1, 6, 1024, 128, 128, 128, 256};
    g_trace.clear();
    g_forward_results.clear();
    g_load2_results.clear();
    g_reset_result = ORU_SUCCESS;
    forward_calls.clear();
    // mla_info outlives a single test, so it is cleared to keep one case's core data out of the
    // next.
    memset(&mla_info, 0, sizeof(mla_info));
}

void fake_uninstall()
{
    memcpy(oru_op_init_fptr_table, saved_init, sizeof(saved_init));
    memcpy(oru_op_exec_fptr_table, saved_exec, sizeof(saved_exec));
    memset(&mla_info, 0, sizeof(mla_info));
}

// Events without data are logged by id alone, for example "ev1" instead of "ev1 L3".
ORU_RESULT trace_event(uint32_t id, const void *data, void *)
{
    std::string s = "ev" + std::to_string(id);
    if ((id == 1 || id == 2) && data != nullptr) {
        s += " L" + std::to_string(static_cast<const oru_layer_execution_info_t *>(data)->layer_index);
    } else if (id == 0 && data != nullptr) {
        const auto *d = static_cast<const oru_layer_dump_info_t *>(data);
        s += " L" + std::to_string(d->layer_index) + " t" + std::to_string(d->tensor_index);
    } else if (id == 9 && data != nullptr) {
        s += " p" + std::to_string(*static_cast<const uint32_t *>(data));
    }
    g_trace.push_back(s);
    return ORU_FAIL;  // ignored by the runtime
}

// ---- offload preparation: accelerator models apply without an adaptor ------------

ORU_RESULT initialize_adaptor_ctx(brell_ctx_t *)
{
    return ORU_SUCCESS;
}

ORU_RESULT deinit_adaptor_ctx(brell_ctx_t *ctx)
{
    ctx->layers = nullptr;
    return ORU_SUCCESS;
}

// Nothing to release, as the preparation fakes here allocate nothing.
void release_offloaded_layers(brell_ctx_t *) {}

ORU_RESULT get_adaptor_memory_req_new(brell_ctx_t *)
{
    return ORU_SUCCESS;
}

ORU_RESULT get_adaptor_memory_req_legacy(brell_ctx_t *)
{
    return ORU_SUCCESS;
}

ORU_RESULT offload_prepare_new(brell_ctx_t *)
{
    return ORU_SUCCESS;
}

ORU_RESULT offload_prepare_legacy(brell_ctx_t *)
{
    return ORU_SUCCESS;
}

ORU_RESULT oru_kesu_reset_scratch_buffer_new(brell_ctx_t *)
{
    return ORU_SUCCESS;
}

ORU_RESULT oru_kesu_reset_scratch_buffer_legacy(brell_ctx_t *)
{
    return ORU_SUCCESS;
}

// ---- offload manager -------------------------------------------------------------

ORU_RESULT oru_adaptor_offload_manager_init(adaptor_ctx_t *handle)
{
    // A refused open leaves the handle untouched: no driver handle and no open flag.
    if (g_adaptor.open_result != ORU_SUCCESS) {
        return g_adaptor.open_result;
    }
    // The address of g_adaptor serves as a non-null driver handle; the fakes never read it back.
    handle->ctx_common.driver_handle = &g_adaptor;
    handle->ctx_common.flags |= ADAPTOR_FLAG_DRIVER_OPEN;
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_deinit(adaptor_ctx_t *handle)
{
    ++g_adaptor.deinit_calls;
    handle->ctx_common.driver_handle = nullptr;
    handle->ctx_common.flags = 0;
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_commit(adaptor_ctx_t *)
{
    ++g_adaptor.commit_calls;
    return g_adaptor.commit_result;
}

ORU_RESULT oru_adaptor_offload_manager_uncommit(adaptor_ctx_t *)
{
    ++g_adaptor.uncommit_calls;
    return g_adaptor.uncommit_result;
}

ORU_RESULT oru_adaptor_offload_manager_set_power(adaptor_ctx_t *, bool enable)
{
    g_trace.push_back(enable ? "power on" : "power off");
    return g_adaptor.power_result;
}

// For the core info query the record is both input and output: its id picks the core, then the
// whole record is overwritten.
ORU_RESULT oru_adaptor_offload_manager_get_property(adaptor_ctx_t *handle, offload_manager_property property,
                                                    void *record)
{
    if (handle == nullptr || record == nullptr) {
        return ORU_FAIL;
    }
    switch (property) {
    case OFFLOAD_PROPERTY_CORE_COUNT:
        *static_cast<uint32_t *>(record) = g_adaptor.core_count;
        return ORU_SUCCESS;
    case OFFLOAD_PROPERTY_CORE_INFO: {
        auto *info = static_cast<oru_mla_core_info_ext_t *>(record);
        // Only the low two bits select the core: id 5 gives core 1, while id 2 is refused because
        // there are two records.
        const uint32_t core = info->id & 3u;
        if (core >= 2) {
            return ORU_FAIL;
        }
        *info = g_adaptor.cores[core];
        return ORU_SUCCESS;
    }
    // The value is written even when property_result is a failure; the same holds for the clock
    // query.
    case OFFLOAD_PROPERTY_CORE_CYCLES:
        *static_cast<uint32_t *>(record) = g_adaptor.core_cycles;
        return g_adaptor.property_result;
    case OFFLOAD_PROPERTY_CLOCK_INFO:
        *static_cast<oru_mla_clock_info_t *>(record) = g_adaptor.clock;
        return g_adaptor.property_result;
    }
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_offload_manager_cache_op(void *address, uint32_t size, bool flush, bool invalidate,
                                                bool validate)
{
    // Taken before the push, so it is the 0-based number of this request. With cache_fail_at = 1
    // only the second request fails, and the default -1 matches none.
    const int n = static_cast<int>(g_adaptor.cache_ops.size());
    g_adaptor.cache_ops.push_back({reinterpret_cast<uintptr_t>(address), size, flush, invalidate, validate});
    // A request with both flags is traced as "flush", and one with neither as "invalidate";
    // cache_ops keeps the exact flags.
    g_trace.push_back(flush ? "flush" : "invalidate");
    return n == g_adaptor.cache_fail_at ? ORU_FAIL : ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_config_kesu_debug_features(oru_kesu_debug_feature_cfg_t *)
{
    ++g_adaptor.debug_calls;
    return g_adaptor.debug_result;
}

// ---- adaptor entries -------------------------------------------------------------

ORU_RESULT oru_adaptor_execute(adaptor_ctx_t *, oru_op_layer *layer)
{
    g_trace.push_back("exec " + layer_tag(layer));
    return g_adaptor.execute_result;
}

// Failed calls are counted too, so one failure followed by a successful retry leaves
// update_io_calls at 2.
ORU_RESULT oru_adaptor_update_io_buffer(adaptor_ctx_t *, oru_op_layer *layer)
{
    ++g_adaptor.update_io_calls;
    g_trace.push_back("update " + layer_tag(layer));
    return g_adaptor.update_io_result;
}

// Sets just these two fields, whatever the result; the rest of the record stays as the caller
// passed it.
ORU_RESULT oru_adaptor_get_offload_info(adaptor_ctx_t *, oru_op_layer *, oru_mla_offload_info_t *info)
{
    info->is_linked = 1;
    info->merged_group = 7;
    return g_adaptor.offload_info_result;
}

ORU_RESULT oru_adaptor_disable_ubuf(adaptor_ctx_t *)
{
    ++g_adaptor.disable_ubuf_calls;
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_update_ubuf_size(adaptor_ctx_t *, uint32_t size_kb)
{
    g_adaptor.ubuf_sizes.push_back(size_kb);
    return g_adaptor.ubuf_result;
}

// Each request is recorded, but only an accepted one becomes the affinity that the getter reports.
ORU_RESULT oru_adaptor_set_mla_affinity(adaptor_ctx_t *, oru_mla_affinity_t *affinity)
{
    g_adaptor.affinity_requests.push_back(*affinity);
    if (g_adaptor.set_affinity_result == ORU_SUCCESS) {
        g_adaptor.affinity = *affinity;
    }
    return g_adaptor.set_affinity_result;
}

ORU_RESULT oru_adaptor_get_mla_affinity(adaptor_ctx_t *, oru_mla_affinity_t *affinity)
{
    *affinity = g_adaptor.affinity;
    return g_adaptor.get_affinity_result;
}

// perf_result answers both this setter and the getter below, so a test that makes one fail must
// change it back before expecting the other to succeed.
ORU_RESULT oru_adaptor_set_client_perf_cfg(adaptor_ctx_t *, offload_manager_client_config *cfg)
{
    g_adaptor.perf_requests.push_back(*cfg);
    if (g_adaptor.perf_result == ORU_SUCCESS) {
        g_adaptor.perf = *cfg;
    }
    return g_adaptor.perf_result;
}

ORU_RESULT oru_adaptor_get_client_perf_cfg(adaptor_ctx_t *, offload_manager_client_config *cfg)
{
    *cfg = g_adaptor.perf;
    return g_adaptor.perf_result;
}

// The execution loop: per batch, bind the caller's buffers and walk the
// execution table, handing each layer to the offload adaptor or to its
// type's forward entry.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>

#include "oru_adaptor.h"
#include "oru_event.h"
#include "oru_execution.h"
#include "oru_handle.h"
#include "oru_layer_dispatch.h"
#include "oru_log.h"

namespace {

// The first execution picks each host layer's kernels.
ORU_RESULT run_load2(brell_ctx_t *ctx)
{
    if (ctx->layers == nullptr) {
        return ORU_SUCCESS;
    }
    for (int32_t i = 0; i < ctx->layers->count; ++i) {
        oru_op_layer *layer = ctx->layers->layers[i];
        if (layer == nullptr || (layer->flags & ORU_LAYER_FLAG_OFFLOAD) != 0) {
            continue;
        }
        if (oru_op_layer_load2(layer) != ORU_SUCCESS) {
            printf("load2 function failed for layer %d, type %d\n", static_cast<int>(layer->layer_index),
                   static_cast<int>(layer->type));
            printf("oru_execute_load_internal function failed\n");
            return ORU_FAIL;
        }
    }
    return ORU_SUCCESS;
}

// Every model input and output must have a buffer before any layer runs.
ORU_RESULT check_model_io_bound(const brell_ctx_t *ctx)
{
    const oru_list_interface_t *lists[2] = {ctx->model_input_tensors, ctx->model_output_tensors};
    for (int k = 0; k < 2; ++k) {
        for (uint32_t port = 0; port < lists[k]->count; ++port) {
            const oru_tensor_online *t = online_tensor_ptr_list_get_element(lists[k], port);
            if (t == nullptr || t->data == nullptr) {
                printf("Model %s %u is not bound to a buffer\n", k == 0 ? "input" : "output", port);
                ORU_RUNTIME_ERROR("io_tensor->data == NULL", ORU_INVALID_PARAMETER);
                return ORU_INVALID_PARAMETER;
            }
        }
    }
    return ORU_SUCCESS;
}

// Outcome of one batch's walk.
struct walk_result {
    ORU_RESULT result;  // the batch's result
    bool abort;         // the call returns `result` at once
};

ORU_RESULT prepare_layer_dump(oru_op_layer *layer, int32_t index)
{
    ORU_RESULT ret = cache_flush_layer_inputs(layer);
    ORU_ENSURE(ret == ORU_SUCCESS, ret,
               "Failed at preparing dumping layer %u by flushing inputs\n", static_cast<unsigned>(index));
    ret = cache_invalidate_layer_outputs(layer);
    if (ret != ORU_SUCCESS) {
        printf("Failed at preparing dumping layer %u by invalidating outputs\n", static_cast<unsigned>(index));
    }
    return ret;
}

walk_result walk_layers(brell_ctx_t *ctx, uint32_t events)
{
    const oru_section_exec_table *table = ctx->oru_model.oru_exec_table;
    const bool dumping = (events & ORU_EVENT_FLAG_LAYER_DUMP) != 0;
    // While layers are dumped the walk goes on past a failing layer; the
    // batch still reports the first failure.
    ORU_RESULT dump_failure = ORU_SUCCESS;
    ctx->cur_layer_index = 0;
    for (uint32_t k = 0; k < table->layer_num; ++k) {
        const int32_t index = table->layer_id[k];
        oru_op_layer *layer = nullptr;
        if (ctx->layers != nullptr && index >= 0 && index < ctx->layers->count) {
            layer = ctx->layers->layers[index];
        }
        ctx->cur_layer_index = index;
        if (ctx->log_level != 0) {
            printf("+++++++++ LAYER : %u - START +++++++++++ %d\n", layer == nullptr ? 0u : layer->type,
                   static_cast<int>(index));
        }
        const int32_t skippable = oru_op_layer_is_skippable(layer);
        if (skippable < 0) {
            printf("Unexpected result:%d from layer[%d]\n", static_cast<int>(ORU_FAIL), static_cast<int>(index));
            return {ORU_FAIL, true};
        }
        if (skippable == 1) {
            continue;
        }
        if ((events & ORU_EVENT_FLAG_LAYER_START) != 0) {
            layer_callback_handler(layer, ORU_EVENT_LAYER_START, nullptr);
        }
        ORU_RESULT ret = ORU_SUCCESS;
        if ((layer->flags & ORU_LAYER_FLAG_ADAPTOR_EXEC) != 0) {
            if (dumping) {
                ret = prepare_layer_dump(layer, index);
                if (ret != ORU_SUCCESS) {
                    return {dump_failure != ORU_SUCCESS ? dump_failure : ret, false};
                }
            }
            ret = oru_adaptor_execute(&ctx->adaptor_handle, layer);
        } else {
            ret = oru_op_layer_forward(layer);
        }
        if ((events & ORU_EVENT_FLAG_LAYER_END) != 0) {
            layer_callback_handler(layer, ORU_EVENT_LAYER_END, nullptr);
        }
        if (dumping) {
            layer_callback_handler(layer, ORU_EVENT_LAYER_DUMP, nullptr);
            if (ret != ORU_SUCCESS && ret != ORU_NEED_MORE) {
                printf("Unexpected result:%d from layer[%d]\n", static_cast<int>(ret), static_cast<int>(index));
                if (dump_failure == ORU_SUCCESS) {
                    dump_failure = ret;
                }
            }
            continue;
        }
        if (ret == ORU_NEED_MORE) {
            return {ORU_NEED_MORE, false};
        }
        if (ret != ORU_SUCCESS) {
            printf("Unexpected result:%d from layer[%d]\n", static_cast<int>(ret), static_cast<int>(index));
            return {ORU_FAIL, true};
        }
    }
    return {dump_failure, false};
}

// Steps of the call between powering the accelerator on and off.
ORU_RESULT execute_batches(oruh_t handle, brell_ctx_t *ctx, oru_batch_info_t *batches, uint32_t batch_count,
                           const oru_io_batch_interface_t *iface)
{
    ctx->brell_debug_info.batches = batches;
    ctx->brell_debug_info.batch_count = batch_count;
    const uint32_t events = ctx->event_cfg.flags;
    if ((events & ORU_EVENT_FLAG_EXEC_START) != 0) {
        model_callback_handler(ctx, ORU_EVENT_EXEC_START, nullptr);
    }
    if (batch_count == 0 || batches == nullptr || ctx->model_input_tensors == nullptr ||
        ctx->model_output_tensors == nullptr) {
        ORU_RUNTIME_ERROR("((num_batches == 0) || (batch_inputs == NULL) || (brell_ctx->model_input_tensors == "
                          "NULL) || (brell_ctx->model_output_tensors == NULL))",
                          ORU_INVALID_PARAMETER);
        return ORU_INVALID_PARAMETER;
    }
    // On the precompiled path the first call after apply resets every layer,
    // once the first batch's buffers are bound: a reset loads the initial
    // states into the buffers the layers then run on, so it must land in the
    // caller's buffers of this call, not in those bound before.
    bool reset_pending = ctx->is_new_path && (ctx->status_flags & BRELL_STATUS_EXECUTED) == 0;
    const oru_io_tensor_interface_t *ti = &iface->tensor_interface;
    ORU_RESULT result = ORU_SUCCESS;
    ORU_RESULT first_failure = ORU_SUCCESS;
    for (uint32_t b = 0; b < batch_count; ++b) {
        if (ctx->log_level != 0) {
            printf("\n    batch %u\n", b);
        }
        const void *batch = iface->get_batch(batches, b);
        ORU_ENSURE(ti->get_num_inputs(batch) != 0 && ti->get_num_outputs(batch) != 0, ORU_INVALID_PARAMETER,
                   "Batch %u has no inputs or no outputs\n", b);
        ORU_RESULT ret = brell_update_io_tensors_execution(ctx, batch, ti);
        if (ret != ORU_SUCCESS) {
            ORU_RUNTIME_ERROR("ret", ret);
            return ret;
        }
        ret = check_model_io_bound(ctx);
        if (ret != ORU_SUCCESS) {
            return ret;
        }
        if (reset_pending) {
            reset_pending = false;
            ret = oru_reset_all_layers_internal(handle);
            if (ret != ORU_SUCCESS) {
                ORU_RUNTIME_ERROR("ret", ret);
                return ret;
            }
        }
        ORU_ENSURE(ctx->oru_model.oru_exec_table != nullptr, ORU_FAIL, "Invalid execution table\n");
        const walk_result walk = walk_layers(ctx, events);
        if (walk.abort) {
            return walk.result;
        }
        result = walk.result;
        // Batches after a failure still run (a failure here only comes from
        // preparing a layer dump or, while dumping, from a layer), but the
        // call reports the first one.
        if (result != ORU_SUCCESS && result != ORU_NEED_MORE && first_failure == ORU_SUCCESS) {
            first_failure = result;
        }
    }
    ctx->execution_count += 1;
    ctx->status_flags |= BRELL_STATUS_EXECUTED;
    if (result == ORU_NEED_MORE && ctx->log_level != 0) {
        printf("need more data\n");
    }
    if ((events & ORU_EVENT_FLAG_EXEC_END) != 0) {
        model_callback_handler(ctx, ORU_EVENT_EXEC_END, nullptr);
    }
    return first_failure != ORU_SUCCESS ? first_failure : result;
}

// Only an applied instance whose layers are whole runs: after a failed
// apply, a failed reset or a failed re-binding to a new scratch buffer its
// layers are partly set up, and running them would read and write through
// bindings nothing checked. Refused before anything runs (no load2, power,
// event or layer).
ORU_RESULT check_runnable(const brell_ctx_t *ctx)
{
    ORU_ENSURE((ctx->status_flags & BRELL_STATUS_APPLIED) != 0, ORU_INVALID_PARAMETER,
               "oru_execute: the instance is not applied (its apply failed or was never called); nothing runs\n");
    // On the precompiled path the first run after apply resets every layer
    // itself, which settles a failed reset.
    const bool resets_first = ctx->is_new_path && (ctx->status_flags & BRELL_STATUS_EXECUTED) == 0;
    ORU_ENSURE((ctx->status_flags & BRELL_STATUS_RESET_FAILED) == 0 || resets_first, ORU_FAIL,
               "oru_execute: a reset of the instance failed; nothing runs until every layer is reset\n");
    ORU_ENSURE((ctx->status_flags & BRELL_STATUS_SCRATCH_UNBOUND) == 0, ORU_FAIL,
               "oru_execute: the layers could not be bound to the new scratch buffer; nothing runs until a scratch "
               "buffer is bound\n");
    return ORU_SUCCESS;
}

}  // namespace

void toggle_power(brell_ctx_t *ctx, bool on)
{
    if (ctx == nullptr) {
        return;
    }
    const bool report = (ctx->event_cfg.flags & ORU_EVENT_FLAG_POWER_TOGGLE) != 0;
    uint32_t phase = on ? POWER_ENABLE_START : POWER_DISABLE_START;
    if (report) {
        model_callback_handler(ctx, ORU_INT_EVENT_POWER_TOGGLE, &phase);
    }
    if (oru_adaptor_offload_manager_set_power(&ctx->adaptor_handle, on) != ORU_SUCCESS) {
        return;
    }
    phase = on ? POWER_ENABLE_END : POWER_DISABLE_END;
    if (report) {
        model_callback_handler(ctx, ORU_INT_EVENT_POWER_TOGGLE, &phase);
    }
}

ORU_RESULT oru_execute_internal(oruh_t handle, oru_batch_info_t *batches, uint32_t batch_count,
                                const oru_io_batch_interface_t *batch_interface)
{
    brell_ctx_t *ctx = oruh_manager_get_oru_instance(handle);
    ORU_ENSURE(ctx != nullptr, ORU_INVALID_HANDLE, "oru_execute: invalid oru handle %p\n", static_cast<void *>(handle));
    const ORU_RESULT state = check_runnable(ctx);
    if (state != ORU_SUCCESS) {
        return state;
    }
    if (ctx->execution_count == 0) {
        const ORU_RESULT ret = run_load2(ctx);
        if (ret != ORU_SUCCESS) {
            return ret;
        }
    }
    const oru_io_batch_interface_t *iface =
        batch_interface != nullptr ? batch_interface : &oru_io_batch_default_interface;
    const bool uses_mla = (ctx->flags & BRELL_FLAG_USES_MLA) != 0;
    if (uses_mla) {
        toggle_power(ctx, true);
    }
    const ORU_RESULT ret = execute_batches(handle, ctx, batches, batch_count, iface);
    if (uses_mla) {
        toggle_power(ctx, false);
    }
    return ret;
}

// Delivery of an instance's events to its client's callback.
#include <cstdio>

#include "brell_ctx.h"
#include "oru_event.h"

namespace {

// Calls the callback when one is registered and the event is enabled.
void deliver(const oru_event_config_t *cfg, uint32_t event, const void *data)
{
    if (cfg->handler.callback == nullptr) {
        printf("callback is NULL, please register a callback oru events\n");
        return;
    }
    if ((cfg->flags & oru_event_enable_bit(event)) == 0) {
        return;
    }
    // The client's answer does not change what the runtime does.
    (void)cfg->handler.callback(event, data, cfg->handler.user_ptr);
}

void deliver_layer_dump(const brell_ctx_t *ctx, const oru_op_layer *layer)
{
    // The head of a linked group hands its outputs to the next layer inside
    // one job (they may never leave the core's unified buffer): it has no
    // output of its own to give. Groups are only formed when layer dumps were
    // off at apply.
    if ((layer->flags & ORU_LAYER_FLAG_GROUP_HEAD) != 0) {
        return;
    }
    for (int32_t n = 0; n < layer->output_count; ++n) {
        const oru_tensor_online *tensor = oru_op_layer_get_output(layer, n);
        if (tensor == nullptr || tensor->offline_tensor == nullptr) {
            continue;
        }
        oru_layer_dump_info_t info{};
        info.execution_count = ctx->execution_count;
        info.layer_index = layer->layer_index;
        info.tensor_size = static_cast<uint32_t>(oru_tensor_offline_get_size_in_bytes(tensor->offline_tensor));
        info.tensor_index = static_cast<uint32_t>(get_layer_nth_output_tensor_id(&ctx->oru_model, layer->layer_index, n));
        info.name = nullptr;
        info.data = tensor->data;
        deliver(&ctx->event_cfg, ORU_EVENT_LAYER_DUMP, &info);
    }
}

}  // namespace

uint32_t oru_event_enable_bit(uint32_t event_id)
{
    switch (event_id) {
    case ORU_EVENT_LAYER_DUMP:
        return ORU_EVENT_FLAG_LAYER_DUMP;
    case ORU_EVENT_LAYER_START:
        return ORU_EVENT_FLAG_LAYER_START;
    case ORU_EVENT_LAYER_END:
        return ORU_EVENT_FLAG_LAYER_END;
    case ORU_EVENT_EXEC_START:
        return ORU_EVENT_FLAG_EXEC_START;
    case ORU_EVENT_EXEC_END:
        return ORU_EVENT_FLAG_EXEC_END;
    case ORU_INT_EVENT_OFFLOAD_PROFILING:
        return ORU_EVENT_FLAG_OFFLOAD_PROFILING;
    case ORU_INT_EVENT_OFFLOAD_OP_INFO:
        return ORU_EVENT_FLAG_OFFLOAD_OP_INFO;
    case ORU_INT_EVENT_OFFLOAD_COPROC_INFO:
        return ORU_EVENT_FLAG_OFFLOAD_COPROC_INFO;
    case ORU_INT_EVENT_POWER_TOGGLE:
        return ORU_EVENT_FLAG_POWER_TOGGLE;
    default:
        return 0;
    }
}

void model_callback_handler(brell_ctx_t *ctx, uint32_t event, const void *data)
{
    if (ctx == nullptr) {
        return;
    }
    switch (event) {
    case ORU_EVENT_EXEC_START:
    case ORU_EVENT_EXEC_END:
    case ORU_INT_EVENT_POWER_TOGGLE:
        deliver(&ctx->event_cfg, event, data);
        break;
    default:
        printf("Unsupported callback event: %d\n", static_cast<int>(event));
        break;
    }
}

void layer_callback_handler(const oru_op_layer *layer, uint32_t event, const void *data)
{
    if (layer == nullptr || layer->oru_context == nullptr) {
        return;
    }
    const brell_ctx_t *ctx = layer->oru_context;
    switch (event) {
    case ORU_EVENT_LAYER_DUMP:
        deliver_layer_dump(ctx, layer);
        break;
    case ORU_EVENT_LAYER_START:
    case ORU_EVENT_LAYER_END: {
        oru_layer_execution_info_t info{};
        info.execution_count = ctx->execution_count;
        info.layer_index = static_cast<uint32_t>(ctx->cur_layer_index);
        info.layer_type = layer->type;
        deliver(&ctx->event_cfg, event, &info);
        break;
    }
    case ORU_INT_EVENT_OFFLOAD_PROFILING:
        if (data == nullptr) {
            printf("event_info is NULL for profiling event\n");
            break;
        }
        deliver(&ctx->event_cfg, event, data);
        break;
    case ORU_INT_EVENT_OFFLOAD_OP_INFO:
        if (data == nullptr) {
            printf("event_info is NULL for offload op event\n");
            break;
        }
        deliver(&ctx->event_cfg, event, data);
        break;
    default:
        printf("Unsported callback event: %d\n", static_cast<int>(event));
        break;
    }
}

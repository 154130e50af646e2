// Binding the caller's buffers of one batch to the model's input and output
// tensors.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>

#include "oru_adaptor.h"
#include "oru_execution.h"
#include "oru_log.h"
#include "oru_mem_buffer.h"
#include "oru_mem_plan.h"

namespace {

// One side of a batch: the model's tensor list for it and the accessors.
struct io_side {
    const oru_list_interface_t *tensors;
    uint32_t (*num)(const void *);
    uint32_t (*port)(const void *, uint32_t);
    void *(*data)(const void *, uint32_t);
    uint32_t (*size)(const void *, uint32_t);
    uint32_t relocation_id_offset;
    oru_relocation_id_kind kind;  // what the side's relocation ids name
};

bool has_relocation(const brell_ctx_t *ctx)
{
    return ctx->oru_model.oru_relocation_section != nullptr;
}

// The model tensor bound to `port`, or NULL when the port is not one of the
// model's (the runtime-error line is printed).
oru_tensor_online *port_tensor(const io_side &side, uint32_t port)
{
    const uint32_t count = side.tensors == nullptr ? 0 : side.tensors->count;
    if (port >= count) {
        ORU_RUNTIME_ERROR("port_index >= tensors_count", ORU_INVALID_PARAMETER);
        return nullptr;
    }
    oru_tensor_online *t = online_tensor_ptr_list_get_element(side.tensors, port);
    if (t == nullptr || t->offline_tensor == nullptr) {
        ORU_RUNTIME_ERROR("tensor == NULL", ORU_INVALID_PARAMETER);
        return nullptr;
    }
    return t;
}

constexpr unsigned kAcceleratorIoAlignment = 16;

ORU_RESULT check_side(const brell_ctx_t *ctx, const void *batch, const io_side &side)
{
    const uint32_t n = side.num(batch);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t port = side.port(batch, i);
        const oru_tensor_online *t = port_tensor(side, port);
        if (t == nullptr) {
            return ORU_INVALID_PARAMETER;
        }
        const ORU_RESULT ret = is_valid_tensor(side.data(batch, i), side.size(batch, i),
                                               oru_tensor_offline_get_size_in_bytes(t->offline_tensor));
        if (ret != ORU_SUCCESS) {
            return ret;
        }
        // The accelerator's nodes address their input and output buffers in
        // 16-byte units: a buffer the cores may read or write starts on one.
        const uintptr_t address = reinterpret_cast<uintptr_t>(side.data(batch, i));
        ORU_ENSURE((ctx->flags & BRELL_FLAG_USES_MLA) == 0 || address % kAcceleratorIoAlignment == 0,
                   ORU_INVALID_ALIGNMENT, "Buffer %p of port %u is not %u-byte aligned as the accelerator needs\n",
                   side.data(batch, i), port, kAcceleratorIoAlignment);
        if (has_relocation(ctx) && static_cast<uint64_t>(side.relocation_id_offset) + port >=
                                       brell_get_relocation_buffer_count(ctx)) {
            printf("Relocation buffer id %llu of port %u is outside the %u buffers\n",
                   static_cast<unsigned long long>(side.relocation_id_offset) + port, port,
                   brell_get_relocation_buffer_count(ctx));
            printf("Fail to set tensor relocation during execution\n");
            return ORU_INVALID_MODEL;
        }
    }
    return ORU_SUCCESS;
}

// Binds the checked entries; true in *changed when any address moved.
ORU_RESULT bind_side(brell_ctx_t *ctx, const void *batch, const io_side &side, bool *changed)
{
    const uint32_t n = side.num(batch);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t port = side.port(batch, i);
        oru_tensor_online *t = online_tensor_ptr_list_get_element(side.tensors, port);
        auto *address = static_cast<uint8_t *>(side.data(batch, i));
        if (t->data == address) {
            continue;
        }
        // The port's relocation buffer takes the address where the id names
        // this port alone: an id it shares with another range stays without
        // a buffer, as at apply (oru_relocation_check_ids refuses naming it).
        const uint32_t id = side.relocation_id_offset + port;
        const oru_relocation_id_target target =
            has_relocation(ctx) ? oru_relocation_resolve_id(&ctx->oru_model, id)
                                : oru_relocation_id_target{ORU_RELOCATION_ID_UNDEFINED, 0};
        if (target.kind == side.kind && target.port == port) {
            const ORU_RESULT ret = brell_set_buffer_addr(ctx, id, address);
            ORU_ENSURE(ret == ORU_SUCCESS, ret, "Fail to set tensor relocation during execution\n");
        }
        t->data = address;
        *changed = true;
    }
    return ORU_SUCCESS;
}

// After a failure past the checks the batch's ports are left unbound, so
// that no port keeps a binding the relocation table or the adaptor did not
// take, and the next batch binds them afresh.
void unbind_side(const void *batch, const io_side &side)
{
    const uint32_t n = side.num(batch);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t port = side.port(batch, i);
        if (side.tensors != nullptr && port < side.tensors->count) {
            oru_tensor_online *t = online_tensor_ptr_list_get_element(side.tensors, port);
            if (t != nullptr) {
                t->data = nullptr;
            }
        }
    }
}

// The batch's buffers are the I/O memory the instance's accelerator jobs may
// touch in this run: they read the inputs (sides[0]) and write the outputs.
ORU_RESULT register_io_buffers(brell_ctx_t *ctx, const void *batch, const io_side (&sides)[2])
{
    if ((ctx->flags & BRELL_FLAG_USES_MLA) == 0) {
        return ORU_SUCCESS;
    }
    oru_adaptor_offload_manager_release_client_buffers(&ctx->adaptor_handle, ADAPTOR_BUFFER_TYPE_IO);
    for (const io_side &side : sides) {
        const uint32_t type = &side == &sides[0] ? (ADAPTOR_BUFFER_TYPE_IO | ADAPTOR_BUFFER_READ_ONLY)
                                                 : ADAPTOR_BUFFER_TYPE_IO;
        const uint32_t n = side.num(batch);
        for (uint32_t i = 0; i < n; ++i) {
            if (side.size(batch, i) == 0) {
                continue;
            }
            const ORU_RESULT ret = oru_adaptor_offload_manager_register_client_buffer(
                &ctx->adaptor_handle, type, side.data(batch, i), side.size(batch, i));
            if (ret != ORU_SUCCESS) {
                return ret;
            }
        }
    }
    return ORU_SUCCESS;
}

ORU_RESULT update_adaptor_layers(brell_ctx_t *ctx)
{
    if (ctx->layers == nullptr) {
        return ORU_SUCCESS;
    }
    for (int32_t i = 0; i < ctx->layers->count; ++i) {
        oru_op_layer *layer = ctx->layers->layers[i];
        if (layer == nullptr || (layer->flags & ORU_LAYER_FLAG_MODEL_IO) == 0 ||
            !oru_layer_is_offloaded(layer->flags, layer->type)) {
            continue;
        }
        const ORU_RESULT ret = oru_adaptor_update_io_buffer(&ctx->adaptor_handle, layer);
        ORU_ENSURE(ret == ORU_SUCCESS, ret,
                   "Failed to update io buffer address for layer %u\n", static_cast<unsigned>(layer->layer_index));
    }
    return ORU_SUCCESS;
}

}  // namespace

ORU_RESULT is_valid_tensor(const void *address, uint32_t buffer_size, uint64_t expected_size)
{
    if (address == nullptr || buffer_size < expected_size) {
        ORU_RUNTIME_ERROR("(tensor_addr == NULL) || (tensor_size < expected_size)", ORU_INVALID_PARAMETER);
        return ORU_INVALID_PARAMETER;
    }
    if ((reinterpret_cast<uintptr_t>(address) & 7u) != 0) {
        ORU_RUNTIME_ERROR("!IS_ALIGNED(tensor_addr, 8)", ORU_INVALID_ALIGNMENT);
        return ORU_INVALID_ALIGNMENT;
    }
    return ORU_SUCCESS;
}

ORU_RESULT brell_update_io_tensors_execution(brell_ctx_t *ctx, const void *batch,
                                             const oru_io_tensor_interface_t *tensor_interface)
{
    ORU_ENSURE(ctx != nullptr && batch != nullptr && tensor_interface != nullptr, ORU_FAIL,
               "Brell ctx, io tensors, or tensor interface is NULL\n");
    const oru_io_tensor_interface_t &ti = *tensor_interface;
    const oru_section_relocation *reloc = ctx->oru_model.oru_relocation_section;
    const io_side sides[2] = {
        {ctx->model_input_tensors, ti.get_num_inputs, ti.get_input_port_index, ti.get_input_data, ti.get_input_size,
         reloc == nullptr ? 0u : reloc->input_id_offset, ORU_RELOCATION_ID_MODEL_INPUT},
        {ctx->model_output_tensors, ti.get_num_outputs, ti.get_output_port_index, ti.get_output_data,
         ti.get_output_size, reloc == nullptr ? 0u : reloc->output_id_offset, ORU_RELOCATION_ID_MODEL_OUTPUT},
    };
    // Every entry is checked before any binding changes.
    for (const io_side &side : sides) {
        const ORU_RESULT ret = check_side(ctx, batch, side);
        if (ret != ORU_SUCCESS) {
            return ret;
        }
    }
    bool changed = false;
    ORU_RESULT ret = register_io_buffers(ctx, batch, sides);
    for (const io_side &side : sides) {
        if (ret != ORU_SUCCESS) {
            break;
        }
        ret = bind_side(ctx, batch, side, &changed);
        if (ret != ORU_SUCCESS) {
            break;
        }
    }
    if (ret == ORU_SUCCESS && changed) {
        if (reloc != nullptr) {
            ret = relocate_tensors_from_table(ctx, ctx->relocation_table);
            if (ret != ORU_SUCCESS) {
                printf("Fail to relocate tensors during execution\n");
            }
        }
        if (ret == ORU_SUCCESS) {
            ret = update_adaptor_layers(ctx);
        }
    }
    if (ret != ORU_SUCCESS) {
        for (const io_side &side : sides) {
            unbind_side(batch, side);
        }
    }
    return ret;
}

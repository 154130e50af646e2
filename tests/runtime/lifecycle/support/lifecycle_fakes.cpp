/*
 * Replaces the offload functions and some operator table rows with fakes that count their calls
 * and return results a test chooses. The offload functions are linked in by name, while the
 * operator fakes take effect only between fake_install and fake_uninstall. Both groups share two
 * globals, which fake_install resets, so a test must set its results after installing.
 */
#include "lifecycle_fakes.h"

#include <cstring>

#include "brell_ctx.h"
#include "oru_adaptor_offload_manager.h"
#include "oru_offload_prep.h"
#include "oru_op_sizes.h"
#include "oru_op_tables.h"

FakeOffload g_fake_offload;
FakeOps g_fake_ops;

namespace {

// Filled by fake_install; installing twice without an uninstall between would save the fake rows
// as the originals.
oru_op_init_fptr_t saved_init[ORU_LAYER_TYPE_NUM_LAYERS];
oru_op_exec_fptr_t saved_exec[ORU_LAYER_TYPE_NUM_LAYERS];

ORU_RESULT fake_load(oru_op_layer *layer)
{
    ++g_fake_ops.load_calls;
    // The size is set even when load_result is a failure, and must fit in 16 signed bits (at most
    // 32767).
    layer->size = static_cast<int16_t>(oru_op_layer_online_size(layer->offline_layer_ptr, layer->input_count));
    return g_fake_ops.load_result;
}

ORU_RESULT fake_init(oru_op_layer *layer)
{
    ++g_fake_ops.init_calls;
    g_fake_ops.init_contexts.push_back(layer->oru_context);
    return g_fake_ops.init_result;
}

ORU_RESULT fake_reset(oru_op_layer *)
{
    ++g_fake_ops.reset_calls;
    return g_fake_ops.reset_result;
}

// Unlike the other offload fakes, this one counts contexts without the MLA flag too.
ORU_RESULT fake_mem_req(brell_ctx_t *ctx)
{
    ++g_fake_offload.mem_req_calls;
    g_fake_offload.trial_tensor_data.clear();
    // Keeps the data pointers as they stand during this call, replacing those of the previous
    // call; without online tensors the list stays empty.
    for (uint32_t i = 0; ctx->online_tensors != nullptr && i < ctx->online_tensors->count; ++i) {
        g_fake_offload.trial_tensor_data.push_back(online_tensor_list_get_element_ptr(ctx->online_tensors, i)->data);
    }
    ctx->mem_cfg.persistent_mem_section_size[ORU_PERSISTENT_MEM_SECTION_ADAPTOR_STATIC_MEM] =
        g_fake_offload.static_size;
    // Narrowed to 16 bits: an alignment of 65536 would arrive as 0.
    ctx->mem_cfg.persistent_start_alignment[ORU_PERSISTENT_MEM_SECTION_ADAPTOR_STATIC_MEM] =
        static_cast<uint16_t>(g_fake_offload.static_alignment);
    ctx->mem_cfg.scratch_mem_section_size[ORU_SCRATCH_MEM_SECTION_ADAPTOR_TENSOR] = g_fake_offload.scratch_size;
    return g_fake_offload.mem_req_result;
}

bool uses_mla(const brell_ctx_t *ctx)
{
    return ctx != nullptr && (ctx->flags & BRELL_FLAG_USES_MLA) != 0;
}

}  // namespace

void fake_install()
{
    memcpy(saved_init, oru_op_init_fptr_table, sizeof(saved_init));
    memcpy(saved_exec, oru_op_exec_fptr_table, sizeof(saved_exec));
    for (uint32_t type : {20u, 2u}) {
        oru_op_init_fptr_table[type] = {fake_init, fake_load};
    }
    // Only the reset pointer of this row changes; its other pointers stay real.
    oru_op_exec_fptr_table[2].reset = fake_reset;
    g_fake_offload = FakeOffload{};
    g_fake_ops = FakeOps{};
}

void fake_uninstall()
{
    // Restoring whole tables also undoes rows a test overwrote itself, as the relocation tests do.
    memcpy(oru_op_init_fptr_table, saved_init, sizeof(saved_init));
    memcpy(oru_op_exec_fptr_table, saved_exec, sizeof(saved_exec));
}

// ---- offload preparation ------------------------------------------------------

ORU_RESULT initialize_adaptor_ctx(brell_ctx_t *ctx)
{
    if (!uses_mla(ctx)) {
        return ORU_SUCCESS;
    }
    ++g_fake_offload.init_calls;
    return g_fake_offload.init_result;
}

ORU_RESULT deinit_adaptor_ctx(brell_ctx_t *ctx)
{
    if (uses_mla(ctx)) {
        ++g_fake_offload.deinit_calls;
    }
    // Cleared with or without the MLA flag, which decides only the counting.
    ctx->layers = nullptr;
    return ORU_SUCCESS;
}

void release_offloaded_layers(brell_ctx_t *) {}

ORU_RESULT get_adaptor_memory_req_new(brell_ctx_t *ctx)
{
    return fake_mem_req(ctx);
}

ORU_RESULT get_adaptor_memory_req_legacy(brell_ctx_t *ctx)
{
    return fake_mem_req(ctx);
}

ORU_RESULT offload_prepare_new(brell_ctx_t *ctx)
{
    // Forwarding makes both variants share one counter and one result.
    return offload_prepare_legacy(ctx);
}

ORU_RESULT offload_prepare_legacy(brell_ctx_t *ctx)
{
    if (!uses_mla(ctx)) {
        return ORU_SUCCESS;
    }
    ++g_fake_offload.prepare_calls;
    return g_fake_offload.prepare_result;
}

ORU_RESULT oru_kesu_reset_scratch_buffer_new(brell_ctx_t *ctx)
{
    return oru_kesu_reset_scratch_buffer_legacy(ctx);
}

ORU_RESULT oru_kesu_reset_scratch_buffer_legacy(brell_ctx_t *ctx)
{
    if (!uses_mla(ctx)) {
        return ORU_SUCCESS;
    }
    ++g_fake_offload.reset_scratch_calls;
    return g_fake_offload.reset_scratch_result;
}

// ---- offload manager (the driver connection; the core query never succeeds) ----

ORU_RESULT oru_adaptor_offload_manager_init(adaptor_ctx_t *)
{
    return ORU_FAIL;
}

ORU_RESULT oru_adaptor_offload_manager_deinit(adaptor_ctx_t *)
{
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_offload_manager_get_property(adaptor_ctx_t *, offload_manager_property, void *)
{
    // The output argument is left unwritten.
    return ORU_FAIL;
}

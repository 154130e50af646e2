// Instance initialisation and release.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oru_handle.h"
#include "oru_instance.h"
#include "oru_log.h"
#include "oru_mem_buffer.h"
#include "oru_mem_plan.h"
#include "oru_model_parser.h"
#include "oru_offload_prep.h"

namespace {

// Translates the caller's bits one by one; bits without a counterpart here are dropped.
// ORU_INIT_FLAG_LPI_CLIENT is handled apart, in oru_init_internal, because it lands in
// status_flags.
uint32_t map_init_flags(uint32_t init_flags)
{
    uint32_t flags = 0;
    if ((init_flags & ORU_INIT_FLAG_NO_LAYER_LINKING) != 0) {
        flags |= BRELL_FLAG_NO_LAYER_LINKING;
    }
    if ((init_flags & ORU_INIT_FLAG_FORCE_OUTPUT_WRITE_BACK) != 0) {
        flags |= BRELL_FLAG_FORCE_OUTPUT_WRITE_BACK;
    }
    if ((init_flags & ORU_INIT_FLAG_NO_CACHE_OPT) != 0) {
        flags |= BRELL_FLAG_NO_CACHE_OPT;
    }
    if ((init_flags & ORU_INIT_FLAG_ALLOC_COPROC) != 0) {
        flags |= BRELL_FLAG_ALLOC_COPROC;
    }
    if ((init_flags & ORU_INIT_FLAG_NO_ASYNC) != 0) {
        flags |= BRELL_FLAG_NO_ASYNC;
    }
    return flags;
}

// What init has taken so far, released in reverse on failure.
struct InitProgress {
    oruh_t handle = nullptr;
    // True only if this instance became the owner, so that a failed init does not try to clear
    // another instance's ownership.
    bool owner_set = false;
    bool registered = false;
    bool adaptor_set_up = false;
};

// Undoes only the steps recorded in p. The parser is freed after the ownership is cleared, because
// brell_get_model_ctx finds the block through it, and the context goes last since the other steps
// read it.
void release_failed_init(brell_ctx_t *ctx, const InitProgress &p)
{
    store_brell_ctx(ctx);
    if (p.adaptor_set_up) {
        deinit_adaptor_ctx(ctx);
    }
    if (p.registered) {
        remove_brell_ctx_from_container(ctx);
    }
    if (p.owner_set) {
        oru_model_ctx_try_clean_model_owner(brell_get_model_ctx(ctx), p.handle);
    }
    if (p.handle != nullptr) {
        oruh_manager_remove(ctx->handle_manager, p.handle);
    }
    oru_model_parser_free(ctx->oru_parser);
    free(ctx);
}

}  // namespace

// The runtime block holds pointers: it starts at the first pointer boundary
// of RUNTIME_INFO (a section of the file needs only 4-byte alignment).
uint32_t brell_get_model_ctx_size(const brell_ctx_t *ctx)
{
    // The usable size is the section's size less the bytes skipped to reach the boundary. With an
    // alignment of 8, a section at 0x1004 of 100 bytes skips 4 and leaves 96; at 0x1008 the outer
    // modulo turns 8 into 0, so nothing is lost.
    if (ctx == nullptr) {
        return 0;
    }
    const uint8_t *section = oru_model_parser_get_section_addr(ctx->oru_parser, ORU_SECTION_TYPE_RUNTIME_INFO);
    const uint32_t size = oru_model_parser_get_section_size(ctx->oru_parser, ORU_SECTION_TYPE_RUNTIME_INFO);
    const uintptr_t a = reinterpret_cast<uintptr_t>(section);
    const uint32_t skip = static_cast<uint32_t>((alignof(oru_model_ctx_t) - a % alignof(oru_model_ctx_t)) %
                                                alignof(oru_model_ctx_t));
    // A section smaller than the skip gives 0, where the unsigned subtraction would wrap to a huge
    // size.
    return section == nullptr || size < skip ? 0 : size - skip;
}

oru_model_ctx_t *brell_get_model_ctx(const brell_ctx_t *ctx)
{
    if (ctx == nullptr || ctx->oru_parser == nullptr) {
        return nullptr;
    }
    uint8_t *section = oru_model_parser_get_model_ctx(ctx->oru_parser);
    if (section == nullptr) {
        return nullptr;
    }
    const uintptr_t a = reinterpret_cast<uintptr_t>(section);
    // Rounds up to the boundary: with an alignment of 8, 0x1004 + 7 masked gives 0x1008. This must
    // agree with the skip in brell_get_model_ctx_size, or the block and its size would no longer
    // match.
    const uintptr_t aligned = (a + alignof(oru_model_ctx_t) - 1) & ~static_cast<uintptr_t>(alignof(oru_model_ctx_t) - 1);
    return reinterpret_cast<oru_model_ctx_t *>(section + (aligned - a));
}

ORU_RESULT do_init(brell_ctx_t *ctx, bool *adaptor_set_up)
{
    // The checks and the sizing read the model's node configurations, which
    // the instance owning the model may be editing.
    const model_nodes_lock lock;
    // The lock object lives until do_init returns, so it covers setup, adaptor initialisation and
    // planning together.
    ORU_ENSURE(lock.held, ORU_FAIL, "Failed to lock the model's node configurations\n");
    ORU_RESULT ret = setup_model_info(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "Error setting up oru model info %d\n", static_cast<int>(ret));
    // The path must be known before initialize_adaptor_ctx, which passes it on in the adaptor's
    // configuration. The out flag is raised before that call, so that an adaptor set up only in
    // part is also released.
    ctx->is_new_path = oru_model_parser_is_new_path(ctx->oru_parser);
    *adaptor_set_up = true;
    ret = initialize_adaptor_ctx(ctx);
    if (ret != ORU_SUCCESS) {
        ORU_RUNTIME_ERROR("result", ret);
        return ret;
    }
    // Planning follows the adaptor's initialisation because the adaptor's memory requests are made
    // through ctx->adaptor_handle.
    ret = plan_memory(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to get memory details\n");
    const oru_memory_info_t *model = &ctx->oru_mem_buffer[ORU_MEM_BUFFER_TYPE_MODEL];
    ORU_ENSURE(model->addr != nullptr, ORU_INVALID_PARAMETER, "model buffer addr is null\n");
    oru_save_user_buffer(ctx, ORU_MEM_BUFFER_TYPE_MODEL, model);
    ctx->status_flags |= BRELL_STATUS_INITIALISED;
    return ORU_SUCCESS;
}

// For callers that do not need to know whether the adaptor step was reached; the flag is dropped
// here.
ORU_RESULT do_init(brell_ctx_t *ctx)
{
    bool adaptor_set_up = false;
    return do_init(ctx, &adaptor_set_up);
}

// *oruh stays null until every step has succeeded. The arguments and the model are checked before
// the context is allocated, so those failures have nothing to undo; from the parser step on, each
// failure goes through release_failed_init.
ORU_RESULT oru_init_internal(oruh_t *oruh, oru_memory_info_t *oru_model, uint32_t init_flags)
{
    if (oruh == nullptr) {
        ORU_RUNTIME_ERROR("oruh == NULL", ORU_INVALID_HANDLE);
        return ORU_INVALID_HANDLE;
    }
    *oruh = nullptr;
    if (oru_model == nullptr) {
        ORU_RUNTIME_ERROR("oru_model == NULL", ORU_INVALID_PARAMETER);
        return ORU_INVALID_PARAMETER;
    }
    if (oru_model->addr == nullptr || oru_model->memory_size == 0) {
        ORU_RUNTIME_ERROR("oru_model->addr == NULL || oru_model->memory_size == 0", ORU_INVALID_PARAMETER);
        return ORU_INVALID_PARAMETER;
    }
    // The memory type comes from the caller as a plain integer: read its bits.
    int32_t mem_type = 0;
    static_assert(sizeof(mem_type) == sizeof(oru_model->memory_type));
    memcpy(&mem_type, &oru_model->memory_type, sizeof(mem_type));
    // An unknown memory type is only reported, and init goes on with it.
    if (mem_type < ORU_MEM_TYPE_DDR || mem_type > ORU_MEM_TYPE_TCM) {
        printf("WARNING: Invalid oru_model buffer mem type passed, model: %p, mem_type: %d\n", oru_model->addr,
               static_cast<int>(mem_type));
    }
    oru_model_header *header = nullptr;
    ORU_RESULT ret = validate_model(static_cast<uint8_t *>(oru_model->addr), oru_model->memory_size, &header);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "Model validation failed\n");
    auto *ctx = static_cast<brell_ctx_t *>(calloc(1, sizeof(brell_ctx_t)));
    ORU_ENSURE(ctx != nullptr, ORU_RESOURCE_FAILURE, "Unable to create brell ctx\n");
    // The zero left by calloc would be a valid layer index, so the field starts at -1.
    ctx->cur_layer_index = -1;
    ctx->oru_mem_buffer[ORU_MEM_BUFFER_TYPE_MODEL] = *oru_model;
    ctx->oru_model.oru_header = header;
    ctx->flags = map_init_flags(init_flags);
    if ((init_flags & ORU_INIT_FLAG_LPI_CLIENT) != 0) {
        ctx->status_flags |= BRELL_STATUS_LPI_CLIENT;
    }

    InitProgress progress;
    ctx->oru_parser = oru_model_parser_create(static_cast<uint8_t *>(oru_model->addr), oru_model->memory_size);
    if (ctx->oru_parser == nullptr) {
        printf("Failed to create model parser\n");
        printf("Unable to create brell ctx\n");
        release_failed_init(ctx, progress);
        return ORU_FAIL;
    }
    oru_model_ctx_t *block = brell_get_model_ctx(ctx);
    const uint32_t block_size = brell_get_model_ctx_size(ctx);
    if (block == nullptr || oru_model_ctx_init(block, block_size) != ORU_SUCCESS) {
        printf("fail to assign oru handle\n");
        release_failed_init(ctx, progress);
        return ORU_FAIL;
    }
    // The manager is reached through the block inside the model buffer, so oru_model_ctx_init must
    // have succeeded first.
    ctx->handle_manager = oru_model_ctx_get_oruh_manager(block);
    progress.handle = oruh_manager_add(ctx->handle_manager, ctx);
    if (progress.handle == nullptr) {
        printf("Failed to add oru instance\n");
        printf("fail to assign oru handle\n");
        release_failed_init(ctx, progress);
        return ORU_FAIL;
    }
    bool is_owner = false;
    if (oru_model_ctx_try_set_model_owner(block, progress.handle, &is_owner) != ORU_SUCCESS) {
        printf("fail to assign oru handle\n");
        release_failed_init(ctx, progress);
        return ORU_FAIL;
    }
    // Not becoming the owner is no failure: another instance may hold the model already, and this
    // one continues without BRELL_FLAG_MODEL_OWNER.
    progress.owner_set = is_owner;
    if (is_owner) {
        ctx->flags |= BRELL_FLAG_MODEL_OWNER;
    }
    if (add_brell_ctx_to_container(ctx) != ORU_SUCCESS) {
        printf("Failed to add oru instance\n");
        printf("fail to assign oru handle\n");
        release_failed_init(ctx, progress);
        return ORU_FAIL;
    }
    progress.registered = true;
    ret = do_init(ctx, &progress.adaptor_set_up);
    // do_init's lock object is gone by now, which matters because deinit_adaptor_ctx, called from
    // the release, takes the same kind of lock.
    if (ret != ORU_SUCCESS) {
        release_failed_init(ctx, progress);
        return ret;
    }
    *oruh = progress.handle;
    return ORU_SUCCESS;
}

ORU_RESULT do_deinit(oruh_t handle)
{
    brell_ctx_t *ctx = oruh_manager_get_oru_instance(handle);
    if (ctx == nullptr) {
        ORU_RUNTIME_ERROR("brell_ctx == NULL", ORU_FAIL);
        return ORU_FAIL;
    }
    // Every step runs even after a failure, so nothing is left behind; the
    // first failure is the result.
    ORU_RESULT first = ORU_SUCCESS;
    // If the second step fails with one code and the fourth with another, both are logged and the
    // second step's code is returned.
    auto step = [&first](ORU_RESULT ret) {
        if (ret != ORU_SUCCESS) {
            ORU_RUNTIME_ERROR("ret", ret);
            if (first == ORU_SUCCESS) {
                first = ret;
            }
        }
    };
    // The adaptor goes first, while the context still has its layers: deinit_adaptor_ctx releases
    // them one by one and then clears ctx->layers.
    step(deinit_adaptor_ctx(ctx));
    step(oruh_manager_remove(ctx->handle_manager, handle));
    // This has to precede freeing the parser, through which brell_get_model_ctx finds the block.
    step(oru_model_ctx_try_clean_model_owner(brell_get_model_ctx(ctx), handle));
    oru_model_parser_free(ctx->oru_parser);
    ctx->oru_parser = nullptr;
    ctx->oru_model.tensor_streams = nullptr;  // the parser owned it
    step(remove_brell_ctx_from_container(ctx));
    // After apply has moved the context, it lies in the persistent buffer and its heap original is
    // already freed, so only a context that was never moved is freed here.
    if ((ctx->status_flags & BRELL_STATUS_IN_PERSISTENT) == 0) {
        free(ctx);
    }
    return first;
}

ORU_RESULT oru_deinit_internal(oruh_t handle)
{
    ORU_ENSURE(handle != nullptr, ORU_INVALID_HANDLE, "Null handle passed\n");
    return do_deinit(handle);
}

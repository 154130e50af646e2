// Failure lines print the system's own texts, kept word for word (spelling included).
#include "oru_mem_buffer.h"
#include "oru_log.h"

#include <cstdio>

namespace {

// Stores and looks up the memory buffers of a context by buffer type, and the relocation addresses
// by id. Working buffers and the descriptions supplied by the user sit in separate arrays under
// the same type index, so setting one does not change the other. The getters answer 0 or null for
// a bad context or type. The number of relocation ids is derived from a persistent section's size,
// and both relocation accessors check against it.
bool valid_buffer_type(const brell_ctx_t *ctx, uint32_t buffer_type)
{
    return ctx != nullptr && buffer_type < ORU_MEM_BUFFER_TYPE_NUM;
}

}  // namespace

// A result of 0 can mean either a refused argument or a buffer whose recorded size is 0.
uint32_t get_oru_mem_buffer_size(const brell_ctx_t *ctx, uint32_t buffer_type)
{
    ORU_ENSURE(valid_buffer_type(ctx, buffer_type), 0,
               "Failed at getting size of oru memory buffer, invalid brell_ctx or buffer type: %d\n",
               static_cast<int>(buffer_type));
    return ctx->oru_mem_buffer[buffer_type].memory_size;
}

void *get_oru_mem_buffer_addr(const brell_ctx_t *ctx, uint32_t buffer_type)
{
    ORU_ENSURE(valid_buffer_type(ctx, buffer_type), nullptr,
               "Failed at getting address of oru memory buffer, invalid brell_ctx or buffer type: %d\n",
               static_cast<int>(buffer_type));
    return ctx->oru_mem_buffer[buffer_type].addr;
}

uint32_t get_oru_mem_buffer_mem_type(const brell_ctx_t *ctx, uint32_t buffer_type)
{
    ORU_ENSURE(valid_buffer_type(ctx, buffer_type), 0,
               "Failed at getting mem_type of oru memory buffer, invalid brell_ctx or buffer type: %d\n",
               static_cast<int>(buffer_type));
    return ctx->oru_mem_buffer[buffer_type].memory_type;
}

// Records the address and memory type but leaves memory_size as it was. The start may move up by
// as much as alignment - 1 bytes, so the caller's memory needs that much room to spare.
ORU_RESULT set_oru_mem_buffer(brell_ctx_t *ctx, uint32_t buffer_type, uint32_t alignment, ORU_MEM_TYPE memory_type,
                              void *address)
{
    ORU_ENSURE(ctx != nullptr && address != nullptr && buffer_type < ORU_MEM_BUFFER_TYPE_NUM && alignment != 0 &&
               (alignment & (alignment - 1)) == 0, ORU_FAIL,
               "Failed at setting oru memory buffer, invalid brell_ctx or address\n");
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    // The mask works only for powers of two, hence the check above. For address 0x1003 and
    // alignment 16 the result is 0x1010, 13 bytes further on.
    const uintptr_t aligned = (a + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
    ctx->oru_mem_buffer[buffer_type].addr = static_cast<uint8_t *>(address) + (aligned - a);
    ctx->oru_mem_buffer[buffer_type].memory_type = memory_type;
    return ORU_SUCCESS;
}

// Copies the description into the context, so info need not outlive the call. Bad arguments are
// ignored without a message.
void oru_save_user_buffer(brell_ctx_t *ctx, uint32_t buffer_type, const oru_memory_info_t *info)
{
    if (ctx != nullptr && info != nullptr && buffer_type < ORU_MEM_BUFFER_TYPE_NUM) {
        ctx->user_buffer[buffer_type] = *info;
    }
}

const oru_memory_info_t *oru_get_user_buffer(const brell_ctx_t *ctx, uint32_t buffer_type)
{
    // A null address counts as no buffer supplied, even if other fields of the entry are set.
    if (!valid_buffer_type(ctx, buffer_type) || ctx->user_buffer[buffer_type].addr == nullptr) {
        return nullptr;
    }
    return &ctx->user_buffer[buffer_type];
}

void *oru_get_user_buffer_addr(const brell_ctx_t *ctx, uint32_t buffer_type)
{
    const oru_memory_info_t *info = oru_get_user_buffer(ctx, buffer_type);
    return info == nullptr ? nullptr : info->addr;
}

uint32_t brell_get_relocation_buffer_count(const brell_ctx_t *ctx)
{
    if (ctx == nullptr) {
        return 0;
    }
    // The section holds one pointer per buffer: with 8-byte pointers, 24 bytes give 3 buffers,
    // with ids 0 to 2.
    return get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT,
                                    ORU_PERSISTENT_MEM_SECTION_RELOCATION_BUFFER_ARRAY) /
           static_cast<uint32_t>(sizeof(uint8_t *));
}

ORU_RESULT brell_set_buffer_addr(brell_ctx_t *ctx, uint32_t id, uint8_t *address)
{
    ORU_ENSURE(ctx != nullptr && ctx->relocation_buffer_array != nullptr, ORU_FAIL, "Failed to get buffer array\n");
    ORU_ENSURE(id < brell_get_relocation_buffer_count(ctx), ORU_INVALID_MODEL,
               "Relocation buffer id %u is outside the %u buffers\n", id, brell_get_relocation_buffer_count(ctx));
    ctx->relocation_buffer_array[id] = address;
    return ORU_SUCCESS;
}

uint8_t *brell_get_buffer_addr(const brell_ctx_t *ctx, uint32_t id)
{
    if (ctx == nullptr || ctx->relocation_buffer_array == nullptr || id >= brell_get_relocation_buffer_count(ctx)) {
        return nullptr;
    }
    return ctx->relocation_buffer_array[id];
}

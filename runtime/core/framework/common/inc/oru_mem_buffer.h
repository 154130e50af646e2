// The caller's scratch, persistent and model buffers as an instance keeps
// them, and the relocation buffer array that names them by buffer id.
#pragma once

#include <cstdint>

#include "brell_ctx.h"

// Alignment the runtime applies to the scratch and persistent bases; the
// buffer-size properties report the planned size plus this much.
#define ORU_MEM_BUFFER_BASE_ALIGNMENT 64u

// Fixed relocation buffer ids; model inputs and outputs follow from the
// RELOCATION section's input and output id offsets.
typedef enum ORU_RELOCATION_BUFFER_ID {
    ORU_RELOCATION_BUFFER_SCRATCH_TENSOR = 0,
    ORU_RELOCATION_BUFFER_PERSISTENT_TENSOR = 1,
    ORU_RELOCATION_BUFFER_NONE = 2,
    ORU_RELOCATION_BUFFER_ONLINE_TENSORS = 3,
    ORU_RELOCATION_BUFFER_TENSOR_DATA = 4,
    ORU_RELOCATION_BUFFER_FIXED_NUM = 5,
} ORU_RELOCATION_BUFFER_ID;

// Planned size, base and memory type of a buffer (0 for another type).
uint32_t get_oru_mem_buffer_size(const brell_ctx_t *ctx, uint32_t buffer_type);
void *get_oru_mem_buffer_addr(const brell_ctx_t *ctx, uint32_t buffer_type);
uint32_t get_oru_mem_buffer_mem_type(const brell_ctx_t *ctx, uint32_t buffer_type);
// base = address rounded up to `alignment`.
ORU_RESULT set_oru_mem_buffer(brell_ctx_t *ctx, uint32_t buffer_type, uint32_t alignment, ORU_MEM_TYPE memory_type,
                              void *address);

void oru_save_user_buffer(brell_ctx_t *ctx, uint32_t buffer_type, const oru_memory_info_t *info);
const oru_memory_info_t *oru_get_user_buffer(const brell_ctx_t *ctx, uint32_t buffer_type);
void *oru_get_user_buffer_addr(const brell_ctx_t *ctx, uint32_t buffer_type);

// Number of entries of the relocation buffer array (0 without RELOCATION).
uint32_t brell_get_relocation_buffer_count(const brell_ctx_t *ctx);
ORU_RESULT brell_set_buffer_addr(brell_ctx_t *ctx, uint32_t id, uint8_t *address);
uint8_t *brell_get_buffer_addr(const brell_ctx_t *ctx, uint32_t id);

// Bump allocator over a caller-provided block (oru_memory_manager_t, in
// oru_types.h): used for the per-model runtime block and the adaptor's
// static memory. Nothing is freed individually.
#pragma once

#include <cstdint>

#include "oru_types.h"

ORU_RESULT oru_memory_manager_init(oru_memory_manager_t *manager, void *buffer, uint32_t size);
void oru_memory_manager_deinit(oru_memory_manager_t *manager);
// `alignment` is a power of two; NULL when the block cannot hold the request.
void *oru_memory_manager_aligned_alloc(oru_memory_manager_t *manager, uint32_t size, uint32_t alignment);
void *oru_memory_manager_alloc(oru_memory_manager_t *manager, uint32_t size);
// Gives back the last `size` bytes handed out.
ORU_RESULT oru_memory_manager_free(oru_memory_manager_t *manager, uint32_t size);

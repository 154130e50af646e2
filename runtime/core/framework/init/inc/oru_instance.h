// Process-wide registry of live instance contexts, the copy of the last
// context whose init failed, and the steps of an instance's life.
#pragma once

#include <cstdint>

#include "brell_ctx.h"
#include "oru_api_types.h"
#include "oru_os.h"

#define ORU_MAX_INSTANCES 32u

// Pointer vector over caller-provided slots.
typedef struct oru_ptr_vector_t {
    uint32_t capacity;
    uint32_t size;
    void **data;
} oru_ptr_vector_t;

// Index of the slot now holding `entry`; -1 when full or NULL.
int32_t ptr_vector_add_entry(oru_ptr_vector_t *vector, void *entry);
// Empties the slot holding `entry`: 0, or 1 when absent (0 for NULL).
int32_t ptr_vector_remove_entry(oru_ptr_vector_t *vector, void *entry);

extern oru_ptr_vector_t brell_contexts_container;
extern oru_mutex_t brell_ctx_mutex;
extern brell_ctx_t oru_debug_info;

ORU_RESULT add_brell_ctx_to_container(brell_ctx_t *ctx);
ORU_RESULT remove_brell_ctx_from_container(brell_ctx_t *ctx);
// Live instances in the registry.
uint32_t brell_contexts_count(void);
void store_brell_ctx(const brell_ctx_t *ctx);

// The runtime block of the instance's model buffer (at the first pointer
// boundary of RUNTIME_INFO) and the bytes from there to the section's end.
struct oru_model_ctx_t *brell_get_model_ctx(const brell_ctx_t *ctx);
uint32_t brell_get_model_ctx_size(const brell_ctx_t *ctx);

ORU_RESULT do_init(brell_ctx_t *ctx);
ORU_RESULT do_apply(oruh_t handle);
ORU_RESULT do_deinit(oruh_t handle);

// The internal entries of an instance's life behind the public API.
ORU_RESULT oru_init_internal(oruh_t *handle, oru_memory_info_t *model, uint32_t init_flags);
ORU_RESULT oru_apply_internal(oruh_t handle);
ORU_RESULT oru_deinit_internal(oruh_t handle);

// Registry of live instance contexts.
#include <cstdio>
#include <cstring>

#include "oru_instance.h"

namespace {
void *brell_context_slots[ORU_MAX_INSTANCES];
}  // namespace

// The size field counts occupied slots, not the highest index in use. The two vector helpers take
// no lock themselves, so their callers here hold brell_ctx_mutex.
oru_ptr_vector_t brell_contexts_container = {ORU_MAX_INSTANCES, 0, brell_context_slots};
oru_mutex_t brell_ctx_mutex = ORU_MUTEX_INITIALIZER;
brell_ctx_t oru_debug_info;

int32_t ptr_vector_add_entry(oru_ptr_vector_t *vector, void *entry)
{
    if (vector == nullptr || entry == nullptr || vector->data == nullptr || vector->size >= vector->capacity) {
        return -1;
    }
    // Removal leaves holes: with slots 0 and 2 taken, size is 2 but the next entry goes into slot
    // 1. Duplicates are not looked for, so an entry added twice holds two slots.
    for (uint32_t i = 0; i < vector->capacity; ++i) {
        if (vector->data[i] == nullptr) {
            vector->data[i] = entry;
            ++vector->size;
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

int32_t ptr_vector_remove_entry(oru_ptr_vector_t *vector, void *entry)
{
    // Null marks an empty slot, so searching for it would match one and lower size with nothing
    // removed.
    if (entry == nullptr) {
        return 0;
    }
    if (vector == nullptr || vector->data == nullptr) {
        return 1;
    }
    for (uint32_t i = 0; i < vector->capacity; ++i) {
        if (vector->data[i] == entry) {
            vector->data[i] = nullptr;
            --vector->size;
            return 0;
        }
    }
    return 1;
}

ORU_RESULT add_brell_ctx_to_container(brell_ctx_t *ctx)
{
    if (oru_mutex_lock_os(&brell_ctx_mutex) != 0) {
        return ORU_FAIL;
    }
    const int32_t slot = ptr_vector_add_entry(&brell_contexts_container, ctx);
    if (oru_mutex_unlock_os(&brell_ctx_mutex) != 0) {
        return ORU_FAIL;
    }
    // Slot 0 is a valid position; only a negative value means failure.
    return slot < 0 ? ORU_FAIL : ORU_SUCCESS;
}

ORU_RESULT remove_brell_ctx_from_container(brell_ctx_t *ctx)
{
    if (oru_mutex_lock_os(&brell_ctx_mutex) != 0) {
        return ORU_FAIL;
    }
    const int32_t ret = ptr_vector_remove_entry(&brell_contexts_container, ctx);
    if (oru_mutex_unlock_os(&brell_ctx_mutex) != 0) {
        return ORU_FAIL;
    }
    return ret == 0 ? ORU_SUCCESS : ORU_FAIL;
}

// A result of 0 can also mean that the lock could not be taken.
uint32_t brell_contexts_count(void)
{
    if (oru_mutex_lock_os(&brell_ctx_mutex) != 0) {
        return 0;
    }
    const uint32_t size = brell_contexts_container.size;
    oru_mutex_unlock_os(&brell_ctx_mutex);
    return size;
}

void store_brell_ctx(const brell_ctx_t *ctx)
{
    if (ctx == nullptr || oru_mutex_lock_os(&brell_ctx_mutex) != 0) {
        return;
    }
    // Shallow copy: pointers inside the snapshot still refer to the instance's own memory, and
    // each call overwrites the previous snapshot.
    memcpy(&oru_debug_info, ctx, sizeof(oru_debug_info));
    oru_mutex_unlock_os(&brell_ctx_mutex);
}

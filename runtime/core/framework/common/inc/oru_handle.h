// The per-model runtime block kept at the start of the model buffer's
// RUNTIME_INFO section (status word, model owner, bump allocator, handle
// table) and the handle table whose slots are the clients' instance handles.
// Every instance on one model buffer shares the block and the table.
#pragma once

#include <cstdint>

#include "oru_api_types.h"
#include "oru_os.h"
#include "oru_types.h"

struct brell_ctx_t;

// Guards the runtime blocks and model ownership.
extern oru_mutex_t rt_info_mutex;
// Guards the handle tables.
extern oru_mutex_t manager_mutex;
// Guards the node configurations in model buffers: the instance owning a
// model edits them in place while it is set up, applied and released (op
// init, linking, commit, giving back the model's own bits), and every other
// instance on the buffer reads them then (its private copy at apply, its
// sizing at init). Held across each of those steps, so that no instance ever
// reads the configurations half edited.
extern oru_mutex_t model_nodes_mutex;

// Holds model_nodes_mutex for its lifetime; `held` is false when the lock
// could not be taken (the caller refuses to go on).
class model_nodes_lock {
public:
    model_nodes_lock() : held(oru_mutex_lock_os(&model_nodes_mutex) == 0) {}
    ~model_nodes_lock()
    {
        if (held) {
            oru_mutex_unlock_os(&model_nodes_mutex);
        }
    }
    model_nodes_lock(const model_nodes_lock &) = delete;
    model_nodes_lock &operator=(const model_nodes_lock &) = delete;
    const bool held;
};

#define ORU_MODEL_CTX_STATUS_READY 0xf90879feu

// Head of a handle table; the slot array follows at the next pointer boundary.
typedef struct oruh_manager_t {
    uint32_t capacity;
    uint32_t size;                       // slots in use
    struct brell_ctx_t **instances;      // capacity slots
} oruh_manager_t;

// Room left between the head and the slot array for alignment.
#define ORUH_MANAGER_ALIGNMENT_SLACK ((uint32_t)alignof(struct brell_ctx_t *))

typedef struct oru_model_ctx_t {
    uint32_t status_code;
    oruh_t oruh_model_onwer;
    oru_memory_manager_t memory_manager; // over the rest of the section
    oruh_manager_t *handle_manager;
} oru_model_ctx_t;

// Bytes a table of `capacity` slots needs; capacity that fits `size` bytes.
uint64_t oruh_manager_mem_req_size(uint32_t capacity);
uint32_t oruh_manager_get_capacity_from_size(uint32_t size);
// Builds an empty table in `memory`; NULL when `size` cannot hold `capacity` slots.
oruh_manager_t *oruh_manager_create(void *memory, uint32_t size, uint32_t capacity);
// The handle (slot address) now holding `instance`; NULL when the table is full.
oruh_t oruh_manager_add(oruh_manager_t *manager, struct brell_ctx_t *instance);
ORU_RESULT oruh_manager_remove(oruh_manager_t *manager, oruh_t handle);
ORU_RESULT oruh_manager_update(oruh_manager_t *manager, oruh_t handle, struct brell_ctx_t *instance);
// The instance a handle's slot holds (NULL for a NULL handle or an empty slot).
struct brell_ctx_t *oruh_manager_get_oru_instance(oruh_t handle);

// Sets the block up over a RUNTIME_INFO section of `section_size` bytes, or
// keeps it when it is already set up for this section.
ORU_RESULT oru_model_ctx_init(oru_model_ctx_t *block, uint32_t section_size);
bool oru_model_ctx_initialized(const oru_model_ctx_t *block);
oruh_manager_t *oru_model_ctx_get_oruh_manager(oru_model_ctx_t *block);
ORU_RESULT oru_model_ctx_try_set_model_owner(oru_model_ctx_t *block, oruh_t handle, bool *is_owner);
ORU_RESULT oru_model_ctx_try_clean_model_owner(oru_model_ctx_t *block, oruh_t handle);

// Runtime block and handle table in the model buffer.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include "oru_handle.h"

#include <cstdio>
#include <cstring>

#include "oru_log.h"
#include "oru_memory_manager.h"

// Keeps a runtime block at the start of a model buffer's section and, behind it, a table that maps
// handles to instances, so that instances on one buffer can share both. oru_model_ctx_init accepts
// a block already set up or carves the table out of the rest of the section, and must succeed
// before the table can be fetched. oruh_manager_add then hands out the address of a slot as the
// handle, which can also be used to claim ownership of the model. rt_info_mutex guards setup and
// owner; manager_mutex guards changes to slots and their count.
oru_mutex_t rt_info_mutex = ORU_MUTEX_INITIALIZER;
// One lock serves the tables of different model buffers. oru_model_ctx_init already holds
// rt_info_mutex when its section check takes this one, so code holding this lock must not go on to
// take rt_info_mutex, or two threads could wait on each other.
oru_mutex_t manager_mutex = ORU_MUTEX_INITIALIZER;
oru_mutex_t model_nodes_mutex = ORU_MUTEX_INITIALIZER;

namespace {

constexpr uint32_t kSlotSize = sizeof(struct brell_ctx_t *);

uint8_t *slot_array_start(oruh_manager_t *manager)
{
    const uintptr_t after_head = reinterpret_cast<uintptr_t>(manager) + sizeof(oruh_manager_t);
    // Rounding up moves the address by at most the slack less one byte, which is why the size
    // formulas below reserve one whole slack besides the head and the slots.
    const uintptr_t aligned = (after_head + ORUH_MANAGER_ALIGNMENT_SLACK - 1) &
                              ~static_cast<uintptr_t>(ORUH_MANAGER_ALIGNMENT_SLACK - 1);
    return reinterpret_cast<uint8_t *>(manager) + (aligned - reinterpret_cast<uintptr_t>(manager));
}

// The slot index of a handle, or -1 when the handle is not a slot of the table.
int64_t slot_of(const oruh_manager_t *manager, oruh_t handle)
{
    if (manager == nullptr || handle == nullptr || manager->instances == nullptr) {
        return -1;
    }
    const uintptr_t first = reinterpret_cast<uintptr_t>(manager->instances);
    const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
    // The h < first test has to come first, because the unsigned subtraction would wrap for a
    // lower address. With slots of 8 bytes starting at 0x1000, handle 0x1010 is slot 2, while
    // 0x1014 falls inside a slot and is refused.
    if (h < first || (h - first) % kSlotSize != 0 || (h - first) / kSlotSize >= manager->capacity) {
        return -1;
    }
    return static_cast<int64_t>((h - first) / kSlotSize);
}

// A block found already set up must describe this very section before its
// pointers are used: a model buffer that was copied or saved after use
// carries a block whose pointers lead elsewhere.
bool model_ctx_matches_section(const oru_model_ctx_t *block, uint32_t section_size)
{
    const uint8_t *start = reinterpret_cast<const uint8_t *>(block);
    const uint8_t *rest = start + sizeof(oru_model_ctx_t);
    const uint8_t *end = start + section_size;
    const oru_memory_manager_t &mm = block->memory_manager;
    // The subtraction cannot wrap, since oru_model_ctx_init has already refused sections smaller
    // than the block.
    if (mm.base != rest || mm.top != end || mm.total_size != section_size - sizeof(oru_model_ctx_t) ||
        mm.current < mm.base || mm.current > mm.top) {
        return false;
    }
    const auto *table = reinterpret_cast<const uint8_t *>(block->handle_manager);
    // The table's address is only compared here; its fields are read further down, once the whole
    // head is known to lie inside the section and to be aligned.
    if (table < rest || table > end || static_cast<uint64_t>(end - table) < sizeof(oruh_manager_t) ||
        reinterpret_cast<uintptr_t>(table) % alignof(oruh_manager_t) != 0) {
        return false;
    }
    const oruh_manager_t *m = block->handle_manager;
    const auto *slots = reinterpret_cast<const uint8_t *>(m->instances);
    // The product is formed in 64 bits, so a huge capacity read from the buffer cannot wrap to a
    // small number and pass.
    if (slots < table + sizeof(oruh_manager_t) || slots > end || reinterpret_cast<uintptr_t>(slots) % kSlotSize != 0 ||
        static_cast<uint64_t>(end - slots) < static_cast<uint64_t>(m->capacity) * kSlotSize) {
        return false;
    }
    // The slot count changes under the table's own lock.
    if (oru_mutex_lock_os(&manager_mutex) != 0) {
        return false;
    }
    const bool size_ok = m->size <= m->capacity;
    oru_mutex_unlock_os(&manager_mutex);
    if (!size_ok) {
        return false;
    }
    // An owner may be absent, but a recorded one must be a slot address of this table; whether
    // that slot is occupied is not tested.
    return block->oruh_model_onwer == nullptr || slot_of(m, block->oruh_model_onwer) >= 0;
}

}  // namespace

uint64_t oruh_manager_mem_req_size(uint32_t capacity)
{
    return sizeof(oruh_manager_t) + ORUH_MANAGER_ALIGNMENT_SLACK + static_cast<uint64_t>(capacity) * kSlotSize;
}

uint32_t oruh_manager_get_capacity_from_size(uint32_t size)
{
    const uint64_t fixed = sizeof(oruh_manager_t) + ORUH_MANAGER_ALIGNMENT_SLACK;
    // Rounds down, so a table of this capacity fits in the given size: with 8-byte slots, 20 bytes
    // past the fixed part give 2 slots. The guard keeps the unsigned subtraction from wrapping.
    return size < fixed ? 0 : static_cast<uint32_t>((size - fixed) / kSlotSize);
}

// Builds the table in place, so it lives exactly as long as the caller's memory, and nothing is
// allocated here.
oruh_manager_t *oruh_manager_create(void *memory, uint32_t size, uint32_t capacity)
{
    ORU_ENSURE(memory != nullptr && reinterpret_cast<uintptr_t>(memory) % alignof(oruh_manager_t) == 0 &&
               size >= oruh_manager_mem_req_size(capacity), nullptr,
               "Failed to create oRU handle manager of %u slots in %u bytes\n", capacity, size);
    auto *manager = static_cast<oruh_manager_t *>(memory);
    manager->capacity = capacity;
    manager->size = 0;
    manager->instances = reinterpret_cast<struct brell_ctx_t **>(slot_array_start(manager));
    // A null entry is what marks a slot as free, so stale bytes left here would look like occupied
    // slots.
    memset(manager->instances, 0, static_cast<size_t>(capacity) * kSlotSize);
    return manager;
}

// Takes the lowest free slot: with entries {A, null, B} the new instance goes to slot 1 and size
// becomes 3. Returns null when the table is full.
oruh_t oruh_manager_add(oruh_manager_t *manager, struct brell_ctx_t *instance)
{
    ORU_ENSURE(manager != nullptr && instance != nullptr, nullptr, "Failed to allocate oru handle\n");
    ORU_ENSURE(oru_mutex_lock_os(&manager_mutex) == 0, nullptr, "Failed to allocate oru handle\n");
    oruh_t handle = nullptr;
    if (manager->size < manager->capacity) {
        for (uint32_t i = 0; i < manager->capacity; ++i) {
            if (manager->instances[i] == nullptr) {
                manager->instances[i] = instance;
                ++manager->size;
                handle = reinterpret_cast<oruh_t>(&manager->instances[i]);
                break;
            }
        }
    }
    oru_mutex_unlock_os(&manager_mutex);
    if (handle == nullptr) {
        printf("Failed to allocate oru handle\n");
    }
    return handle;
}

// Empties the slot for reuse by oruh_manager_add. A handle kept after this reads null until the
// slot is given out again, and then reads the new instance.
ORU_RESULT oruh_manager_remove(oruh_manager_t *manager, oruh_t handle)
{
    const int64_t slot = slot_of(manager, handle);
    ORU_ENSURE(slot >= 0, ORU_FAIL, "Unknown oRU handle\n");
    if (oru_mutex_lock_os(&manager_mutex) != 0) {
        return ORU_FAIL;
    }
    ORU_RESULT ret = ORU_SUCCESS;
    if (manager->instances[slot] != nullptr && manager->size > 0) {
        manager->instances[slot] = nullptr;
        --manager->size;
    } else {
        ret = ORU_FAIL;
    }
    if (oru_mutex_unlock_os(&manager_mutex) != 0) {
        ret = ORU_FAIL;
    }
    if (ret != ORU_SUCCESS) {
        printf("No oRU instance to remove from oRU handle manager\n");
    }
    return ret;
}

ORU_RESULT oruh_manager_update(oruh_manager_t *manager, oruh_t handle, struct brell_ctx_t *instance)
{
    const int64_t slot = slot_of(manager, handle);
    ORU_ENSURE(slot >= 0, ORU_FAIL, "Unknown oRU handle\n");
    if (oru_mutex_lock_os(&manager_mutex) != 0) {
        return ORU_FAIL;
    }
    ORU_RESULT ret = ORU_SUCCESS;
    // A null instance is refused because storing it would free the slot without lowering size. On
    // success the handle stays the same and merely leads to another instance.
    if (manager->instances[slot] != nullptr && instance != nullptr) {
        manager->instances[slot] = instance;
    } else {
        ret = ORU_FAIL;
    }
    if (oru_mutex_unlock_os(&manager_mutex) != 0) {
        ret = ORU_FAIL;
    }
    if (ret != ORU_SUCCESS) {
        printf("Invalid oRU instance to update from oRU handle manager\n");
    }
    return ret;
}

// The handle is dereferenced as it is, with no table to check it against, so it must be one that
// oruh_manager_add returned and whose model buffer still exists.
struct brell_ctx_t *oruh_manager_get_oru_instance(oruh_t handle)
{
    if (handle == nullptr) {
        return nullptr;
    }
    return *reinterpret_cast<struct brell_ctx_t **>(handle);
}

ORU_RESULT oru_model_ctx_init(oru_model_ctx_t *block, uint32_t section_size)
{
    ORU_ENSURE(block != nullptr && section_size >= sizeof(oru_model_ctx_t), ORU_FAIL,
               "Runtime info section of %u bytes cannot hold the runtime block\n", section_size);
    ORU_ENSURE(reinterpret_cast<uintptr_t>(block) % alignof(oru_model_ctx_t) == 0, ORU_FAIL,
               "Runtime info section is not %zu-byte aligned\n", alignof(oru_model_ctx_t));
    if (oru_mutex_lock_os(&rt_info_mutex) != 0) {
        return ORU_FAIL;
    }
    ORU_RESULT ret = ORU_SUCCESS;
    if (block->status_code == ORU_MODEL_CTX_STATUS_READY && model_ctx_matches_section(block, section_size)) {
        // Set up by an earlier instance on this buffer: share it.
    } else {
        if (block->status_code == ORU_MODEL_CTX_STATUS_READY) {
            printf("Runtime block in the model buffer does not belong to this buffer, setting it up again\n");
        }
        block->status_code = 0;
        uint8_t *rest = reinterpret_cast<uint8_t *>(block) + sizeof(oru_model_ctx_t);
        const uint32_t rest_size = section_size - static_cast<uint32_t>(sizeof(oru_model_ctx_t));
        oruh_manager_t *manager = nullptr;
        // Without this test the subtraction that forms piece_size could wrap or give a size of
        // zero.
        if (rest_size > ORUH_MANAGER_ALIGNMENT_SLACK &&
            oru_memory_manager_init(&block->memory_manager, rest, rest_size) == ORU_SUCCESS) {
            // The table takes the whole block less the alignment slack.
            const uint32_t piece_size = rest_size - ORUH_MANAGER_ALIGNMENT_SLACK;
            void *piece = oru_memory_manager_aligned_alloc(&block->memory_manager, piece_size,
                                                           ORUH_MANAGER_ALIGNMENT_SLACK);
            if (piece != nullptr) {
                // If the piece is too small even for the table's head, the capacity comes out as 0
                // and oruh_manager_create refuses the size, which leads to the failure branch
                // below.
                manager = oruh_manager_create(piece, piece_size, oruh_manager_get_capacity_from_size(piece_size));
            }
        }
        if (manager == nullptr) {
            oru_memory_manager_deinit(&block->memory_manager);
            block->handle_manager = nullptr;
            ret = ORU_FAIL;
        } else {
            block->handle_manager = manager;
            block->oruh_model_onwer = nullptr;
            // Written last, after the table and the owner are in place, because
            // oru_model_ctx_initialized tests this field without taking the lock.
            block->status_code = ORU_MODEL_CTX_STATUS_READY;
        }
    }
    if (oru_mutex_unlock_os(&rt_info_mutex) != 0) {
        ret = ORU_FAIL;
    }
    return ret;
}

bool oru_model_ctx_initialized(const oru_model_ctx_t *block)
{
    return block != nullptr && block->status_code == ORU_MODEL_CTX_STATUS_READY;
}

oruh_manager_t *oru_model_ctx_get_oruh_manager(oru_model_ctx_t *block)
{
    return oru_model_ctx_initialized(block) ? block->handle_manager : nullptr;
}

// The first handle to arrive becomes owner and keeps the role until it is cleaned. If A claims and
// then B, both calls succeed but B gets is_owner false, so callers must read the flag and not just
// the result.
ORU_RESULT oru_model_ctx_try_set_model_owner(oru_model_ctx_t *block, oruh_t handle, bool *is_owner)
{
    ORU_ENSURE(block != nullptr && handle != nullptr && is_owner != nullptr, ORU_FAIL, "Failed setting model owner\n");
    ORU_ENSURE(oru_mutex_lock_os(&rt_info_mutex) == 0, ORU_FAIL, "Failed setting model owner\n");
    if (block->oruh_model_onwer == nullptr) {
        block->oruh_model_onwer = handle;
    }
    *is_owner = block->oruh_model_onwer == handle;
    if (oru_mutex_unlock_os(&rt_info_mutex) != 0) {
        return ORU_FAIL;
    }
    return ORU_SUCCESS;
}

// Succeeds without change when the handle is not the owner, so an instance can call it on its way
// out without knowing whether it held the role.
ORU_RESULT oru_model_ctx_try_clean_model_owner(oru_model_ctx_t *block, oruh_t handle)
{
    ORU_ENSURE(block != nullptr && handle != nullptr, ORU_FAIL, "Failed cleaning model owner\n");
    ORU_ENSURE(oru_mutex_lock_os(&rt_info_mutex) == 0, ORU_FAIL, "Failed cleaning model owner\n");
    if (block->oruh_model_onwer == handle) {
        block->oruh_model_onwer = nullptr;
    }
    if (oru_mutex_unlock_os(&rt_info_mutex) != 0) {
        return ORU_FAIL;
    }
    return ORU_SUCCESS;
}

// Client library: the operations of the execution path that need no driver
// call (cache maintenance, memory validation, address translation of single
// buffers, completion callbacks), the registry of the caller's accelerator
// buffers, and the secure-mode form of kesu_modify_cfg.
#include <pthread.h>

#include "kesu_client_interface.h"
#include "kesu_client_internal.h"
#include "sarn_mem.h"

namespace {

// Buffer types the caller may register (oru_buffer_type_t below 5).
constexpr uint32_t kBufferTypes = 5;
constexpr uint32_t kMaxRegistered = 64;

struct RegisteredBuffer {
    uint32_t type;
    uint64_t begin;
    uint64_t end;  // one past the last byte
};

// The live entries are the first g_num_buffers slots, shared by the whole process; both variables
// are touched only under g_buffers_lock.
RegisteredBuffer g_buffers[kMaxRegistered];
uint32_t g_num_buffers = 0;
pthread_mutex_t g_buffers_lock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

kesu_sts_t kesu_set_buffer_info(uint32_t type, void *ptr, uint32_t size)
{
    KESU_CLIENT_ENSURE(type < kBufferTypes && ptr != nullptr && size != 0, kesu_sts_invalid_value,
                       "Set buffer info, bufSize %u bufPtr %p\n", size, ptr);
    // Held in 64 bits so that adding the 32-bit size does not wrap for a buffer that ends at 4 GB.
    const uint64_t begin = (uintptr_t)ptr;
    pthread_mutex_lock(&g_buffers_lock);
    // The same type and start address replaces the old size instead of taking a second slot. The
    // search comes before the capacity test, so a known buffer can still be resized when the table
    // is full.
    for (uint32_t i = 0; i < g_num_buffers; i++) {
        if (g_buffers[i].type == type && g_buffers[i].begin == begin) {
            g_buffers[i].end = begin + size;
            pthread_mutex_unlock(&g_buffers_lock);
            return kesu_sts_success;
        }
    }
    if (g_num_buffers == kMaxRegistered) {
        pthread_mutex_unlock(&g_buffers_lock);
        KESU_CLIENT_LOG("Set buffer info, bufSize %u bufPtr %p\n", size, ptr);
        return kesu_sts_full;
    }
    g_buffers[g_num_buffers++] = {type, begin, begin + size};
    pthread_mutex_unlock(&g_buffers_lock);
    return kesu_sts_success;
}

kesu_sts_t kesu_clear_buffer_info(uint32_t type)
{
    pthread_mutex_lock(&g_buffers_lock);
    uint32_t kept = 0;
    // Compacts in place: kept never passes i, so no entry is overwritten before it has been read.
    // Removing the last entry makes kesu_client_addr_registered accept every address again.
    for (uint32_t i = 0; i < g_num_buffers; i++)
        if (g_buffers[i].type != type) g_buffers[kept++] = g_buffers[i];
    g_num_buffers = kept;
    pthread_mutex_unlock(&g_buffers_lock);
    return kesu_sts_success;
}

// True when nothing is registered or `addr` lies inside a registered buffer.
bool kesu_client_addr_registered(uint64_t addr)
{
    pthread_mutex_lock(&g_buffers_lock);
    bool ok = g_num_buffers == 0;
    // The end is exclusive: a buffer at 0x1000 of size 0x100 accepts 0x10FF and rejects 0x1100.
    for (uint32_t i = 0; i < g_num_buffers && !ok; i++)
        ok = addr >= g_buffers[i].begin && addr < g_buffers[i].end;
    pthread_mutex_unlock(&g_buffers_lock);
    return ok;
}

kesu_sts_t kesu_config_debug_features(void) { return kesu_sts_success; }

// A null argument is refused as well, so a callback that needs no argument must still be given
// some non-null pointer. exec_result is left as it was.
kesu_sts_t kesu_init_callback(kesu_async_data_t *data, void (*cb)(void *), void *arg)
{
    KESU_CLIENT_ENSURE(data != nullptr && cb != nullptr && arg != nullptr, kesu_sts_invalid_value,
                       "Invalid callback params");
    data->cb_data.cb_func = cb;
    data->cb_data.cb_arg = arg;
    return kesu_sts_success;
}

uint64_t kesu_translate_va_to_pa(uintptr_t va, uint32_t alignment)
{
    const uint64_t pa = sarn_lookup_physaddr_64(va);
    // An alignment of 0 skips the test, which also avoids a division by zero. A failed lookup (0)
    // passes the test and is returned as 0.
    KESU_CLIENT_ENSURE(alignment == 0 || ((uint32_t)pa % alignment) == 0, 0, "pa not aligned");
    return pa;
}

kesu_sts_t kesu_flush_hw_cfg(Kesu_HW_Config_V6 *cfg)
{
    const int rc = sarn_mem_cache_clean((uintptr_t)cfg, sizeof(*cfg), SARN_MEM_CACHE_FLUSH, SARN_MEM_DCACHE);
    KESU_CLIENT_ENSURE(rc == 0, (kesu_sts_t)rc, "CFG cache flush");
    return kesu_sts_success;
}

// Runs the operations in chain order and stops at the first failure, leaving the earlier ones
// done. A null head succeeds.
kesu_sts_t kesu_perform_cache_ops(kesu_cmd_cache_op_t *head)
{
    // Flush 1, invalidate 2, both 3 (index = flags bits 0-1).
    static const int kOps[4] = {0, SARN_MEM_CACHE_FLUSH, SARN_MEM_CACHE_INVALIDATE,
                                SARN_MEM_CACHE_FLUSH_INVALIDATE};
    uint32_t walked = 0;
    for (kesu_cmd_cache_op_t *op = head; op != nullptr; op = op->p_next) {
        KESU_CLIENT_ENSURE(++walked <= KESU_MAX_CHAIN_NODES, kesu_sts_failure, "cache op chain too long");
        // The mask keeps the index inside kOps; an entry with only the validate bit (4) gives 0
        // and is skipped.
        const uint32_t kind = op->flags & 3u;
        if (op->size == 0 || op->va == nullptr || kind == 0) continue;
        if (sarn_mem_cache_clean((uintptr_t)op->va, op->size, kOps[kind], SARN_MEM_DCACHE) != 0)
            return kesu_sts_failure;
    }
    return kesu_sts_success;
}

// Passes when the first byte has a physical address on a 64-byte boundary and the last byte lies
// exactly size - 1 above it. For a start of 0x1000 and size 0x100, the last byte must translate to
// 0x10FF. Sizes 0 and 1 need only the start.
kesu_sts_t kesu_validate_memory(uintptr_t va, uint32_t size)
{
    const uint64_t start = kesu_translate_va_to_pa(va, 64);
    uint64_t end = 0;
    bool ok = start != 0;
    if (ok && size >= 2) {
        // Alignment 1, since the last byte of a region is normally not on a 64-byte boundary.
        end = kesu_translate_va_to_pa(va + size - 1, 1);
        ok = end != 0 && end == start + size - 1;
    }
    KESU_CLIENT_ENSURE(ok, kesu_sts_failure, "validating va[0x%x]size[%u]startpa[0x%x]endpa[0x%x] \n", (unsigned)va,
                       size, (unsigned)start, (unsigned)end);
    return kesu_sts_success;
}

kesu_sts_t kesu_modify_cfg(kesu_ptr h, kesu_cmd_modify_config_t *cmd)
{
    // Outside secure mode the driver makes the change; in secure mode the configuration is edited
    // here, in the caller's memory.
    if (kesu_get_secure_mode(h) != KESU_SECURE_MODE_SECURE)
        return (kesu_sts_t)sarn_vyx_handle_invoke(kesu_handle_of(h), KESU_SET, KESU_MODIFY_CONFIG, cmd,
                                                  sizeof(*cmd));
    if (cmd == nullptr || cmd->secure_config_ptr == nullptr) return kesu_sts_invalid_value;
    Kesu_HW_Config_V6 *cfg = cmd->secure_config_ptr;
    const uint32_t in = kesu_cfg_field_get_bits(cfg, KESU_CFG_inputAddr);
    const uint32_t out = kesu_cfg_field_get_bits(cfg, KESU_CFG_outputAddr);
    // Unsigned addition lets a negative delta wrap, and the mask keeps the low 28 bits: 0x100 with
    // a delta of -1 gives 0xFF, 16 bytes lower.
    kesu_cfg_field_set(cfg, KESU_CFG_inputAddr, (int64_t)((in + (uint32_t)cmd->input_delta) & 0xFFFFFFFu));
    kesu_cfg_field_set(cfg, KESU_CFG_outputAddr, (int64_t)((out + (uint32_t)cmd->output_delta) & 0xFFFFFFFu));
    // The flush must follow both writes, otherwise the new addresses could remain in the CPU
    // cache.
    return kesu_flush_hw_cfg(cfg);
}

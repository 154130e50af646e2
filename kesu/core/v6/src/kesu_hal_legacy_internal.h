// Private helpers of the online-configured HAL.
#pragma once

#include <algorithm>
#include <cstdint>

#include "kesu_hal_log.h"
#include "kesu_hal_legacy.h"
#include "kesu_hal_legacy_dispatch.h"
#include "kesu_hal_legacy_utils.h"

namespace hal_legacy {

// Longest chain of ops, job sets or nodes a walk follows (a cycle ends there).
inline constexpr uint32_t kMaxWalk = 65535;

inline bool is_hw_set(const kesu_hal_job_set_t *s) { return s->job_list_type == 0; }

// The host address of an accelerator address held in a 32-bit record field.
inline void *host_ptr(uint32_t addr) { return reinterpret_cast<void *>((uintptr_t)addr); }

// Checked narrowing of a host address to an accelerator address.
inline HAL_RESULT addr32(const void *p, uint32_t *out) {
    return from_core(kesu_hal_addr32(reinterpret_cast<uintptr_t>(p), out));
}

// The first per-node record of every hardware job set, followed for its
// num_jobs nodes. `fn` returns false to stop; the walk returns false when a
// set's node list ends before its count.
template <typename Fn>
bool for_each_hw_node(kesu_hal_job_set_t *first, Fn &&fn) {
    uint32_t n = 0;
    for (kesu_hal_job_set_t *s = first; s != nullptr && n < kMaxWalk; s = s->next, n++) {
        if (!is_hw_set(s)) continue;
        kesu_config_virt_addr_info_t *rec = s->virt_addrs;
        for (uint32_t i = 0; i < s->num_jobs; i++, rec = rec->next_virt_addr_info_ptr) {
            if (rec == nullptr || rec->config_ptr == nullptr) return false;
            if (!fn(s, i, rec)) return true;
        }
    }
    return true;
}

// One past the last address the cores reach: their addresses are 32 bits wide.
inline constexpr uint64_t kCoreSpaceEnd = uint64_t{1} << 32;

// Whether the bytes [start, start + size) lie inside the space the cores
// address. Every buffer an init or a re-binding binds is judged by it.
inline bool fits_core_space(uint64_t start, uint64_t size) {
    return start <= kCoreSpaceEnd && size <= kCoreSpaceEnd - start;
}

// The bytes a tensor holds: its data_size, or, when that is 0, the bytes of
// its elements (the runtime's rule), counted from its dims when it records
// no element count either. Every check of a bound tensor's bytes takes them
// from here: a check never takes 0 for "nothing to judge".
inline uint64_t kesu_hal_tensor_bytes(const kesu_hal_tensor_t *t) {
    if (t->data_size != 0) return t->data_size;
    uint64_t elems = t->num_elems;
    if (elems == 0 && t->ndim > 0) {
        elems = 1;
        for (uint32_t i = 0; i < t->ndim && i < 5; i++) elems = std::min<uint64_t>(elems * t->dims[i], 1ull << 40);
    }
    return (elems * get_hal_data_type_bit_width(t->data_type) + 7u) / 8u;
}

// `addr` moved by `delta`, when the result is still a core address.
inline bool moved_addr(uint32_t addr, int64_t delta, uint32_t *out) {
    const int64_t v = (int64_t)addr + delta;
    if (v < 0 || !fits_core_space((uint64_t)v, 1)) return false;
    *out = (uint32_t)v;
    return true;
}

// Whether a node's access `buf` (KESU_HAL_BUF_IN, _WGT or _OUT) placed at
// `addr` stays inside that space: the address plus the bytes the node moves
// between it and the core over all its repetitions. `prev` is the node before
// it in its chain (null for none): a node after one that loops its output
// back takes its input from the core, not from memory. An address of 0
// (none) and an access the node does not make in memory pass.
bool kesu_hal_node_access_fits(const kesu_config_virt_addr_info_t *rec, const Kesu_HW_Config_V6 *prev, uint32_t buf,
                               uint64_t addr);

// Refuses, with one line naming `who`, a node (after `prev`, null for none)
// that placed at input `in` and output `out` would reach past the space the
// cores address.
HAL_RESULT kesu_hal_node_io_fits(const kesu_config_virt_addr_info_t *rec, const Kesu_HW_Config_V6 *prev, uint64_t in,
                                 uint64_t out, const char *who);

// Refuses, with one line naming `who`, an op whose `n` nodes from the view's
// first on (continuing into the following job sets) reach past the space the
// cores address with their input, weight or output: each access's address
// plus the bytes the node moves there over all its repetitions (an input a
// node takes from the loop-back of the node before it is not in memory).
HAL_RESULT kesu_hal_nodes_fit_core_space(kesu_hal_job_set_t *view, uint32_t n, const char *who);

// The op entry at `idx` of the chain, or none.
inline kesu_hal_client_op_list_legacy *entry_at(kesu_hal_cfg *op, uint32_t idx) {
    kesu_hal_client_op_list_legacy *e = op ? op->op_list : nullptr;
    for (uint32_t i = 0; e != nullptr && i < idx && i < kMaxWalk; i++) e = e->next;
    return e;
}

// Waits until any (or all) bits of `mask` are set on the signal, at most the
// wait timeout; *seen gets the signal's value. HAL_FAIL after the timeout line.
HAL_RESULT wait_signal_bits(sarn_signal_t *signal, uint32_t mask, bool all, uint32_t *seen);

// The first op from `first` on that cannot take a new process scratch, or none.
const kesu_hal_client_op_list_legacy *scratch_rebind_refused(const kesu_hal_client_op_list_legacy *first);

}  // namespace hal_legacy

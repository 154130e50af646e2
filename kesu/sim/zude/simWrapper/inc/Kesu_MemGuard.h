// The simulated cores' memory guard, in the role of a device's I/O memory unit:
// the driver tells it which host memory regions each client may have the
// accelerator touch, and which job chains belong to which client. While a job
// of a client with registered regions runs, the node walker admits only
// transfers that lie wholly inside one of that client's regions; any other
// transfer fails the node before a byte of it is read or written. A region
// registered read-only (node configurations, constant data, input ports) may
// be read but never written: a write must lie wholly inside one writable
// region and touch no read-only one.
//
// A job whose chain no client has claimed, or whose client registered nothing,
// runs unconfined (the simulator's own tools and tests drive cores that way).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <memory>
#include <vector>

extern "C" {
#endif

// Every region type of an owner, for kesu_derva_mem_guard_remove.
#define KESU_DERVA_MEM_GUARD_ALL_TYPES 0xFFFFFFFFu
// Set in the type given to kesu_derva_mem_guard_add: the jobs may read the
// region but not write it. The type itself is the value without this bit.
#define KESU_DERVA_MEM_GUARD_READ_ONLY 0x80000000u

// Adds region [begin, begin + size) of `type` for `owner`: 0, or -1 when the
// region is empty, wraps, reaches 4 GB or the owner has too many regions.
int kesu_derva_mem_guard_add(uint64_t owner, uint32_t type, uint64_t begin, uint64_t size);
// Drops the owner's regions of `type` (all types: also its chains).
void kesu_derva_mem_guard_remove(uint64_t owner, uint32_t type);
// The job chain whose first node configuration lies at `head` belongs to
// `owner` (a later claim of the same head replaces it).
void kesu_derva_mem_guard_bind_chain(uint64_t owner, uint64_t head);

#ifdef __cplusplus
}

// The regions one job may touch: a copy taken when the job starts, so the walk
// itself takes no lock.
class Kesu_MemScope {
public:
    struct Region {
        uint64_t begin;
        uint64_t end; // one past the last byte
        bool writable;
    };
    // Reads: true when the whole of [addr, addr + size) lies inside one
    // region. Writes: inside one writable region, and no byte of it in a
    // read-only one.
    bool admits(uint64_t addr, uint64_t size, bool write = false) const;
    std::vector<Region> regions;
};

// The scope of the job that starts at `head`: null when the job is unconfined.
std::unique_ptr<Kesu_MemScope> kesu_derva_mem_guard_scope(uint64_t head);
#endif

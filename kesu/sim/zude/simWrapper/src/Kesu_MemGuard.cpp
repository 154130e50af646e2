// The simulated cores' memory guard: regions per owner, chain heads per owner,
// and the per-job copy the node walker checks transfers against.
#include "Kesu_MemGuard.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace {

// An owner with more regions than this is refused further ones (a runtime
// instance registers its three buffers and its I/O ports).
constexpr size_t kMaxRegionsPerOwner = 256;
// Exclusive upper bound, 4 GB: a region may end exactly here, and the value needs 64 bits.
constexpr uint64_t kAddrLimit = 1ull << 32;

// A region together with the type it was registered under, by which it can later be removed. The
// type is stored without the read-only flag, which lives on in range.writable.
struct OwnedRegion {
    uint32_t type;
    Kesu_MemScope::Region range;
};

// Both maps are guarded by the one lock, since a scope lookup goes from chain head to owner to
// regions and must see the two in step.
struct Guard {
    std::mutex lock;
    std::unordered_map<uint64_t, std::vector<OwnedRegion>> regions; // by owner
    std::unordered_map<uint64_t, uint64_t> chains;                  // head -> owner
};

Guard &guard() {
    static Guard g;
    return g;
}

} // namespace

// A transfer must fit wholly inside a single region; two adjoining regions don't combine to admit
// one that spans them.
bool Kesu_MemScope::admits(uint64_t addr, uint64_t size, bool write) const {
    if (size == 0) {
        return true;
    }
    bool inside = false;
    for (const Region &r : regions) {
        // Comparing size with the room left avoids an addr + size that could wrap. In a region
        // 0x1000-0x2000, 0x20 bytes at 0x1FF0 are refused because only 0x10 remain.
        if ((r.writable || !write) && addr >= r.begin && addr < r.end && size <= r.end - addr) {
            inside = true;
            break;
        }
    }
    if (!inside || !write) {
        return inside;
    }
    // A writable region that overlaps a read-only one (an output port laid
    // over the model's constants) does not make the read-only bytes writable.
    for (const Region &r : regions) {
        // The sum can't wrap here: the first loop has shown that the transfer ends within a
        // region. Both ranges are half-open, so a read-only region that merely touches the
        // transfer doesn't block it.
        if (!r.writable && addr < r.end && r.begin < addr + size) {
            return false;
        }
    }
    return true;
}

int kesu_derva_mem_guard_add(uint64_t owner, uint32_t type, uint64_t begin, uint64_t size) {
    // Testing begin first keeps the subtraction from wrapping. A begin of 0xFFFFF000 passes with
    // size 0x1000 and fails with 0x1001.
    if (size == 0 || begin >= kAddrLimit || size > kAddrLimit - begin) {
        std::printf("ZUDE: ERROR: %s:%d region of %llu bytes at 0x%llx lies outside accelerator memory\n",
                    "kesu_derva_mem_guard_add", __LINE__, static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(begin));
        std::fflush(stdout);
        return -1;
    }
    Guard &g = guard();
    std::lock_guard<std::mutex> hold(g.lock);
    std::vector<OwnedRegion> &list = g.regions[owner];
    if (list.size() >= kMaxRegionsPerOwner) {
        std::printf("ZUDE: ERROR: %s:%d more than %zu regions for one client\n", "kesu_derva_mem_guard_add",
                    __LINE__, kMaxRegionsPerOwner);
        std::fflush(stdout);
        return -1;
    }
    const bool writable = (type & KESU_DERVA_MEM_GUARD_READ_ONLY) == 0;
    list.push_back({type & ~KESU_DERVA_MEM_GUARD_READ_ONLY, {begin, begin + size, writable}});
    return 0;
}

// Drops an owner's regions of one type, or everything it holds including its chain heads. Removing
// a single type leaves the chain heads bound.
void kesu_derva_mem_guard_remove(uint64_t owner, uint32_t type) {
    Guard &g = guard();
    std::lock_guard<std::mutex> hold(g.lock);
    if (type == KESU_DERVA_MEM_GUARD_ALL_TYPES) {
        g.regions.erase(owner);
        for (auto it = g.chains.begin(); it != g.chains.end();) {
            // erase returns the next valid iterator; advancing an erased one would be undefined.
            it = it->second == owner ? g.chains.erase(it) : std::next(it);
        }
        return;
    }
    auto it = g.regions.find(owner);
    if (it == g.regions.end()) {
        return;
    }
    std::vector<OwnedRegion> &list = it->second;
    // Stored types lack the flag, so the caller may pass the type with or without it.
    type &= ~KESU_DERVA_MEM_GUARD_READ_ONLY;
    std::erase_if(list, [type](const OwnedRegion &r) { return r.type == type; });
    if (list.empty()) {
        g.regions.erase(it);
    }
}

void kesu_derva_mem_guard_bind_chain(uint64_t owner, uint64_t head) {
    Guard &g = guard();
    std::lock_guard<std::mutex> hold(g.lock);
    // Binding a head again hands it to the new owner. Lookup is by exact address, so this must be
    // the address the walk starts from.
    g.chains[head] = owner;
}

// Copies the regions so that the walk can check transfers without taking the lock; later adds and
// removes don't affect a job already running. Null, for an unbound head or an owner without
// regions, leaves the job unconfined.
std::unique_ptr<Kesu_MemScope> kesu_derva_mem_guard_scope(uint64_t head) {
    Guard &g = guard();
    std::lock_guard<std::mutex> hold(g.lock);
    const auto chain = g.chains.find(head);
    if (chain == g.chains.end()) {
        return nullptr;
    }
    const auto owned = g.regions.find(chain->second);
    if (owned == g.regions.end() || owned->second.empty()) {
        return nullptr;
    }
    auto scope = std::make_unique<Kesu_MemScope>();
    scope->regions.reserve(owned->second.size());
    for (const OwnedRegion &r : owned->second) {
        scope->regions.push_back(r.range);
    }
    return scope;
}

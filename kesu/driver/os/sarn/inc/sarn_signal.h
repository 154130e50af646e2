// Emulated 32-bit signals of the real-time OS.
//
// A signal carries 32 independent bits. Waiters block until any (or all) of
// the bits they name are set; set and clear wake every waiter, and a set or
// clear does not go ahead until every waiter that was woken by the previous
// change has looked at the value, so a set followed at once by a clear still
// wakes a thread waiting for that bit.
#pragma once

#include <cstdint>

struct sarn_signal_internal;

// The 16-byte signal object, embedded in its user's records. Only the first
// eight bytes are used: they hold the pointer to the heap state made by
// sarn_signal_init (a full-width pointer on this host).
typedef union sarn_signal_t {
    uint64_t raw;
    sarn_signal_internal *internal;
    struct {
        uint32_t signals;
        uint32_t waiting;
        uint32_t queue;
        uint32_t attribute;
    };
} sarn_signal_t;

static_assert(sizeof(sarn_signal_t) == 16, "sarn_signal_t is 16 bytes");

// Wait attributes: any bit of the mask, or every bit of the mask.
enum {
    SARN_SIGNAL_ATTR_WAIT_ANY = 0,
    SARN_SIGNAL_ATTR_WAIT_ALL = 1,
};

// Creates the signal's state (all bits clear). 0, or -1 when out of memory.
int sarn_signal_init(sarn_signal_t *signal);

// Releases the state made by sarn_signal_init and zeroes the handle.
void sarn_signal_destroy(sarn_signal_t *signal);

// Blocks until any bit of `mask` (attribute 0) or every bit of it (attribute
// non-zero) is set. Returns the whole 32-bit value seen at that moment; clears
// nothing. An uninitialised signal, or an empty mask with attribute 0 (which
// could never be satisfied), is refused with a line and returns at once.
uint32_t sarn_signal_wait(sarn_signal_t *signal, uint32_t mask, uint32_t attribute);

// Sets the bits of `mask` and wakes every waiter. 0, or -1 for an uninitialised signal.
int sarn_signal_set(sarn_signal_t *signal, uint32_t mask);

// Clears the bits of `mask` and wakes every waiter. 0, or -1 for an uninitialised signal.
int sarn_signal_clear(sarn_signal_t *signal, uint32_t mask);

// The current value (0 for an uninitialised signal).
uint32_t sarn_signal_get(sarn_signal_t *signal);

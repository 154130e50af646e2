// Memory set-up of the program processes.
#pragma once

#include <cstddef>

// The programs allocate a few large buffers per stage (samples, feature
// matrices, encoder output) and free them before the next stage allocates the
// same sizes again. This keeps such buffers on the heap, so that a freed one
// is reused instead of being unmapped and faulted in afresh, and marks the
// first `reserve_bytes` of heap growth for huge pages where the system offers
// them on request, so that first touches cost one fault per 2 MiB instead of
// one per 4 KiB. Every thread allocates from that heap (no arena of its own).
// Nothing is touched here: untouched reserve costs no memory.
// Call once at the start of main; failures leave the defaults in place.
void program_memory_setup(size_t reserve_bytes);

// The reserve the programs ask for.
#define PROGRAM_MEMORY_RESERVE ((size_t)256 << 20)

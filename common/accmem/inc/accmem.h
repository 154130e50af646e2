// Memory that the simulated accelerator reads or writes.
//
// The accelerator addresses memory with 32-bit physical addresses, and on this
// host a host address below 4 GB serves unchanged as the physical address. Every
// buffer the accelerator touches (model buffer, scratch and persistent buffers,
// the caller's execution buffers) is therefore allocated here, mapped below 4 GB.
#pragma once

#include <cstddef>
#include <cstdint>

// Allocates `size` bytes (zero-filled) below 4 GB, aligned to `align` bytes
// (a power of two; 0 means the page size). Returns NULL and prints one line when
// the request is invalid or no low memory is left.
void *accmem_alloc(size_t size, size_t align);

// Releases a block from accmem_alloc. NULL is ignored; a pointer that did not come
// from accmem_alloc is reported and left alone.
void accmem_free(void *ptr);

// Size of a live block from accmem_alloc, or 0 for NULL or an unknown pointer.
size_t accmem_size(const void *ptr);

// Converts a host address to the accelerator's 32-bit address. Returns 0 and
// stores the address, or returns -1 (with one line printed) when the address
// lies at or above 4 GB and so cannot be expressed.
int accmem_to_addr32(const void *ptr, uint32_t *out);

// Same check for a raw address value (for example host address plus offset).
int accmem_addr_to_addr32(uint64_t addr, uint32_t *out);

// True when every byte of [ptr, ptr + size) lies below 4 GB.
bool accmem_is_low(const void *ptr, size_t size);

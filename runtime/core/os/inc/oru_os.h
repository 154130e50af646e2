// Operating-system shims of the runtime: mutexes and bounded memory copies.
#pragma once

#include <pthread.h>
#include <cstddef>
#include <cstdint>

typedef pthread_mutex_t oru_mutex_t;

// Static initialiser for the runtime's process-wide mutexes.
#define ORU_MUTEX_INITIALIZER PTHREAD_MUTEX_INITIALIZER

// Each returns the POSIX result (0 on success).
int oru_mutex_init_os(oru_mutex_t *mutex);
int oru_mutex_destroy_os(oru_mutex_t *mutex);
int oru_mutex_lock_os(oru_mutex_t *mutex);
int oru_mutex_unlock_os(oru_mutex_t *mutex);

// Copies min(dst_size, src_size) bytes from src to dst (the ranges must not
// overlap) and returns the count copied. NULL pointers copy nothing.
size_t memscpy(void *dst, size_t dst_size, const void *src, size_t src_size);

// Same as memscpy but the ranges may overlap.
size_t memsmove(void *dst, size_t dst_size, const void *src, size_t src_size);

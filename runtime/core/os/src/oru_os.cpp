/*
 * Passes mutex calls straight to pthreads and bounds each copy by the smaller size before calling
 * the C library.
 */
#include "oru_os.h"

#include <cstring>

int oru_mutex_init_os(oru_mutex_t *mutex)
{
    // Null attributes give a default mutex, so a thread must not relock one it already holds.
    return pthread_mutex_init(mutex, nullptr);
}

int oru_mutex_destroy_os(oru_mutex_t *mutex)
{
    return pthread_mutex_destroy(mutex);
}

int oru_mutex_lock_os(oru_mutex_t *mutex)
{
    return pthread_mutex_lock(mutex);
}

int oru_mutex_unlock_os(oru_mutex_t *mutex)
{
    return pthread_mutex_unlock(mutex);
}

size_t memscpy(void *dst, size_t dst_size, const void *src, size_t src_size)
{
    const size_t n = dst_size < src_size ? dst_size : src_size;
    if (dst == nullptr || src == nullptr || n == 0) {
        return 0;
    }
    memcpy(dst, src, n);
    // With dst_size 8 and src_size 12 this returns 8; a result below src_size means an incomplete
    // copy.
    return n;
}

size_t memsmove(void *dst, size_t dst_size, const void *src, size_t src_size)
{
    const size_t n = dst_size < src_size ? dst_size : src_size;
    if (dst == nullptr || src == nullptr || n == 0) {
        return 0;
    }
    memmove(dst, src, n);
    return n;
}

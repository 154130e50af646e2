// "User" copies, buffer locking and callback invocation of the
// device-invocation framework. Caller and driver share one address space, so
// the copies are plain memory copies.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sarn_internal.h"
#include "sarn_vyx.h"

namespace {

int copy_checked(void *dst, const void *src, size_t len)
{
    if (len == 0) return 0;
    if (dst == nullptr || src == nullptr) {
        sarn_vyx_log("ERROR: copy of %zu bytes with a null buffer", len);
        return -1;
    }
    memcpy(dst, src, len);
    return 0;
}

// Thread body of an asynchronous callback; owns its copy of the record.
void *invoke_async_func(void *arg)
{
    auto *cb = static_cast<sarn_cb_data_t *>(arg);
    cb->cb_func(cb->cb_arg);
    free(cb);
    return nullptr;
}

}  // namespace

int sarn_vyx_copy_to_user(int, void *dst, const void *src, size_t len)
{
    return copy_checked(dst, src, len);
}

int sarn_vyx_buffer_lock2(int handle, void *buf, size_t len, uint32_t, void **out_copy)
{
    if (out_copy == nullptr) return 0;
    if (buf == nullptr) {
        sarn_vyx_log("ERROR: invalid input buffer %d\n", handle);
        return 1;
    }
    void *copy = calloc(1, len > 0 ? len : 1);
    if (copy == nullptr) {
        sarn_vyx_log("ERROR: Failed to alloc local memory %d\n", handle);
        return 1;
    }
    memcpy(copy, buf, len);
    *out_copy = copy;
    return 0;
}

int sarn_vyx_buffer_unlock(int, void *buf, size_t len, void *copy)
{
    if (buf == nullptr) return 1;
    if (copy != nullptr) {
        memcpy(buf, copy, len);
        free(copy);
    }
    return 0;
}

int brisco_get_process_client_handle(void) { return 0; }

int sarn_vyx_cb_invoke_async(int, const sarn_cb_data_t *cb)
{
    if (cb == nullptr || cb->cb_func == nullptr) {
        sarn_vyx_log("ERROR: callback without a function");
        return -1;
    }
    auto *copy = static_cast<sarn_cb_data_t *>(malloc(sizeof(sarn_cb_data_t)));
    if (copy == nullptr) {
        sarn_vyx_log("ERROR: failed to allocate memory for a callback");
        return -1;
    }
    *copy = *cb;
    // The thread is created detached: once it exists it runs the callback,
    // so no later step may fail and leave the caller believing it does not.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        free(copy);
        sarn_vyx_log("ERROR: failed to start a callback thread");
        return -1;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        pthread_attr_destroy(&attr);
        free(copy);
        sarn_vyx_log("ERROR: detach thread failed");
        return -1;
    }
    pthread_t tid;
    const int rc = pthread_create(&tid, &attr, invoke_async_func, copy);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        free(copy);
        sarn_vyx_log("ERROR: failed to start a callback thread");
        return -1;
    }
    return 0;
}

int sarn_vyx_cb_invoke_sync(int, const sarn_cb_data_t *cb)
{
    if (cb == nullptr || cb->cb_func == nullptr) {
        sarn_vyx_log("ERROR: callback without a function");
        return -1;
    }
    cb->cb_func(cb->cb_arg);
    return 0;
}

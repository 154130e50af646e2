// The copy from "user" memory of the device-invocation framework, in a file of
// its own: a test program may link its own copy in its place (to stall a
// caller at a given record, say) without taking the rest of the framework's
// utilities with it.
#include <cstring>

#include "sarn_internal.h"
#include "sarn_vyx.h"

int sarn_vyx_copy_from_user(int, void *dst, const void *src, size_t len)
{
    if (len == 0) return 0;
    if (dst == nullptr || src == nullptr) {
        sarn_vyx_log("ERROR: copy of %zu bytes with a null buffer", len);
        return -1;
    }
    memcpy(dst, src, len);
    return 0;
}

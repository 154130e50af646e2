/*
 * Copies plain memory, calling any installed hook on the copying thread first; empty copies and
 * null pointers return before the hook.
 */
#include "copy_seam.h"

#include <atomic>
#include <cstddef>
#include <cstring>

namespace simdrv {
namespace {

std::atomic<CopyHook> g_hook{nullptr};
std::atomic<void *> g_arg{nullptr};

}  // namespace

void set_copy_hook(CopyHook hook, void *arg)
{
    // The argument is stored first, so a thread that sees a newly installed hook finds its
    // argument too.
    g_arg = arg;
    g_hook = hook;
}

}  // namespace simdrv

int sarn_vyx_copy_from_user(int, void *dst, const void *src, size_t len)
{
    if (len == 0) return 0;
    if (dst == nullptr || src == nullptr) return -1;
    const simdrv::CopyHook hook = simdrv::g_hook;
    if (hook != nullptr) hook(src, simdrv::g_arg);
    memcpy(dst, src, len);
    return 0;
}

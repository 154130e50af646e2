// A stand-in for the framework's copy from user memory: a plain copy that
// first calls the installed hook with the source address, so a test can stall
// the copying thread at a given record.
#pragma once

namespace simdrv {

using CopyHook = void (*)(const void *src, void *arg);

// Installs (or, with null, removes) the hook. The hook runs on the copying
// thread, before the copy.
void set_copy_hook(CopyHook hook, void *arg);

}  // namespace simdrv

// Failure injection for the driver's tests: the programs that link
// kesu_driver_fail_inject have the driver's calls of malloc, calloc, the
// nothrow operator new and pthread_create (those made from the project's
// static libraries and the test itself, not from the C++ runtime) routed
// through counters that can be told to fail one of them.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace failinject {

enum Kind { kAlloc = 0, kThread = 1 };

// Counts the calls of a kind (0: every thread; otherwise only the calls made
// on `thread`) from now on, without failing any.
void count(Kind kind, pthread_t thread = 0);
// The calls counted since count() or arm().
int64_t counted(Kind kind);
// The call number `nth` (0: the next) of the kind, counted as above, fails
// (a null pointer, or EAGAIN); the others go through.
void arm(Kind kind, int64_t nth, pthread_t thread = 0);
// Whether the armed call has failed.
bool fired(Kind kind);
// No counting and no failure any more.
void disarm();

}  // namespace failinject

// The runtime's failure lines.
#pragma once

#include <cstdio>

// "Runtime error: <condition> returned <code> at <file>:<line>" for a failed check.
#define ORU_RUNTIME_ERROR(cond_text, code) \
    printf("Runtime error: %s returned %d at %s:%d\n", (cond_text), static_cast<int>(code), __FILE__, __LINE__)

// The runtime's failure lines.
#pragma once

#include <cstdio>

// "Runtime error: <condition> returned <code> at <file>:<line>" for a failed check.
#define ORU_RUNTIME_ERROR(cond_text, code) \
    printf("Runtime error: %s returned %d at %s:%d\n", (cond_text), static_cast<int>(code), __FILE__, __LINE__)

// Check and return in one line: when `cond` does not hold, prints one line
// with printf's arguments (the arguments after `code`) and returns `code` from
// the calling function. The check and its text cannot drift apart.
#define ORU_ENSURE(cond, code, ...) \
    do {                            \
        if (!(cond)) {              \
            printf(__VA_ARGS__);    \
            return (code);          \
        }                           \
    } while (0)

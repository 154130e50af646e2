// Error lines of the simulated operators: "ZUDE: ERROR: <function>:<line> <text>".
#pragma once

#include <cstdio>

#define KESU_OP_ERROR(func, ...)                               \
    do {                                                       \
        std::printf("ZUDE: ERROR: %s:%d ", (func), __LINE__);  \
        std::printf(__VA_ARGS__);                              \
        std::fflush(stdout);                                   \
    } while (0)

// Check and return in one statement: when `cond` does not hold, prints the
// error line of KESU_OP_ERROR (function `func`, the source line of the check,
// then printf's arguments) and returns `code` from the calling function. The
// message's arguments are evaluated only on failure.
#define KESU_OP_ENSURE(cond, code, func, ...)       \
    do {                                            \
        if (!(cond)) {                              \
            KESU_OP_ERROR((func), __VA_ARGS__);     \
            return (code);                          \
        }                                           \
    } while (0)

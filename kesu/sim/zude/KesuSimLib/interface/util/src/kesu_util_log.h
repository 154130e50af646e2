// Error lines of the simulator's utilities: "ZUDE: ERROR: <function>:<line> <text>".
#pragma once

#include <cstdio>

#define KESU_UTIL_ERROR(func, line, ...)                      \
    do {                                                      \
        std::printf("ZUDE: ERROR: %s:%d ", (func), (line));   \
        std::printf(__VA_ARGS__);                             \
        std::fflush(stdout);                                  \
    } while (0)

// Check and return in one statement: when `cond` does not hold, prints the
// error line of KESU_UTIL_ERROR (function `func`, line number `line`, then
// printf's arguments) and returns `code` from the calling function. The
// message's arguments are evaluated only on failure.
#define KESU_UTIL_ENSURE(cond, code, func, line, ...)        \
    do {                                                     \
        if (!(cond)) {                                       \
            KESU_UTIL_ERROR((func), (line), __VA_ARGS__);    \
            return (code);                                   \
        }                                                    \
    } while (0)

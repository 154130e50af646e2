// Error lines of the simulator's utilities: "ZUDE: ERROR: <function>:<line> <text>".
#pragma once

#include <cstdio>

#define KESU_UTIL_ERROR(func, line, ...)                      \
    do {                                                      \
        std::printf("ZUDE: ERROR: %s:%d ", (func), (line));   \
        std::printf(__VA_ARGS__);                             \
        std::fflush(stdout);                                  \
    } while (0)

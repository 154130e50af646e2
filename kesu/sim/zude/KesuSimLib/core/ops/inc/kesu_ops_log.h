// Error lines of the simulated operators: "ZUDE: ERROR: <function>:<line> <text>".
#pragma once

#include <cstdio>

#define KESU_OP_ERROR(func, ...)                               \
    do {                                                       \
        std::printf("ZUDE: ERROR: %s:%d ", (func), __LINE__);  \
        std::printf(__VA_ARGS__);                              \
        std::fflush(stdout);                                   \
    } while (0)
